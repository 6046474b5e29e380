#pragma once
// The filler's row blending, written once over a vector unit's width: the SSE2 build of the filler
// instantiates it with four pixels a step, its AVX2 build (a file of its own, compiled for that
// instruction set) with eight. Everything here has internal linkage, so that neither build's code
// can stand in for the other's.

#include "render/coverage_filler.h"

// Where the compiler can build code for an instruction set of its own choosing, the rows are also
// built for AVX2, taken where the processor has it.
#if defined(__GNUC__) && defined(__x86_64__)
#define THX_FILLER_AVX2 1
#else
#define THX_FILLER_AVX2 0
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vt {
namespace {

// x · a / 255, rounded, as Qt's raster blending computes it.
inline std::uint32_t byteMul(std::uint32_t x, std::uint32_t a) {
    std::uint32_t t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

// (x · a + y · b) / 255 a channel, rounded once, for a + b = 255.
inline std::uint32_t interpolate(std::uint32_t x, std::uint32_t a, std::uint32_t y, std::uint32_t b) {
    std::uint32_t t = (x & 0xff00ff) * a + (y & 0xff00ff) * b;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a + ((y >> 8) & 0xff00ff) * b;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

constexpr float kAreaToCoverage = 1.0f / 65536.0f;
// Shapes and rows narrower than this many cells are blended cell by cell: marking and looking up
// the blocks would cost more than the runs between them save.
constexpr int kRunsFrom = 128;

// The alpha of a pixel whose cell sum (winding area) is `sum`: its coverage, clamped to one as the
// non-zero rule asks, in 255ths, rounded.
inline int alphaOf(std::int32_t sum) {
    const float coverage = std::min(std::fabs(float(sum) * kAreaToCoverage), 1.0f);
    return int(coverage * 255.0f + 0.5f);
}

// One pixel of coverage `alpha` blended source-over in a premultiplied colour.
inline std::uint32_t blendPixel(std::uint32_t pixel, int alpha, std::uint32_t color) {
    if (alpha == 255 && (color >> 24) == 255) return color;
    if ((color >> 24) == 255) return interpolate(color, std::uint32_t(alpha), pixel, 255 - std::uint32_t(alpha));
    const std::uint32_t src = alpha == 255 ? color : byteMul(color, std::uint32_t(alpha));
    return src + byteMul(pixel, 255 - (src >> 24));
}

// The blends of one vector width V (V::kLanes pixels a step, see the two builds for its operations).
template <class V>
struct RowBlender {
    using I = typename V::Int;
    static constexpr int L = V::kLanes;

    // t / 255, rounded, for t up to 255 · 255, in each 16-bit channel.
    [[gnu::always_inline]] static I round255(I t) { return V::srl8(V::add16(V::add16(t, V::srl8(t)), V::set16(0x80))); }

    // The cells x..last of one row (and up to L − 1 beyond, which then must be zero or the next ones
    // to take), their running sum carried on from `sum`, blended as coverage; the cells are left zero.
    // Up to `limit` (at least last) the row has pixels, so L cells may be taken at once up to there.
    // Returns the first cell not taken. With `Fresh` the pixels count as transparent and are written
    // without being read, those of no coverage too.
    template <bool Fresh>
    [[gnu::always_inline]] static int cells(std::int32_t* cells, std::uint32_t* pixels, int x, int last, int limit,
                                            std::uint32_t color, std::int32_t& sum) {
        // L cells at a time: their running sum in the register, the blend at 16 bits a channel, with
        // the same rounding as byteMul.
        const I zero = V::zero();
        const I full = V::set16(255);
        const I colorWide = V::low8(V::set32(std::int32_t(color)), zero);
        const bool opaque = (color >> 24) == 255;
        const I opaqueAlpha = V::set32(255);
        const I solid = V::set32(std::int32_t(color));
        // The running sum is exact in integers; only the coverage is a float.
        I carry = V::set32(sum);
        for (; x <= last && x + L - 1 <= limit; x += L) {
            std::int32_t* cell = cells + x;
            I c = V::load(cell);
            V::store(cell, zero);
            c = V::add32(V::prefixSum(c), carry);
            carry = V::broadcastLast(c);
            const I alpha = V::alphaOf(c);
            std::uint32_t* target = pixels + x;
            // The inside of a large opaque shape is written as it is.
            if (opaque && V::allEqual32(alpha, opaqueAlpha)) {
                V::store(target, solid);
                continue;
            }
            const I alpha16 = V::expandAlpha(alpha);
            const I alphaLow = V::low32(alpha16, alpha16);
            const I alphaHigh = V::high32(alpha16, alpha16);
            const I dst = Fresh ? zero : V::load(target);
            if (opaque) {
                // An opaque colour replaces what lies below in proportion to its coverage, in one
                // rounding, as the painter's opaque solid fill does.
                const I low =
                    V::add16(V::mul16(colorWide, alphaLow), V::mul16(V::low8(dst, zero), V::sub16(full, alphaLow)));
                const I high =
                    V::add16(V::mul16(colorWide, alphaHigh), V::mul16(V::high8(dst, zero), V::sub16(full, alphaHigh)));
                V::store(target, V::packUnsigned(round255(low), round255(high)));
                continue;
            }
            const I srcLow = round255(V::mul16(colorWide, alphaLow));
            const I srcHigh = round255(V::mul16(colorWide, alphaHigh));
            const I inverseLow = V::sub16(full, V::spreadAlpha16(srcLow));
            const I inverseHigh = V::sub16(full, V::spreadAlpha16(srcHigh));
            const I outLow = V::add16(srcLow, round255(V::mul16(V::low8(dst, zero), inverseLow)));
            const I outHigh = V::add16(srcHigh, round255(V::mul16(V::high8(dst, zero), inverseHigh)));
            V::store(target, V::packUnsigned(outLow, outHigh));
        }
        sum = V::first32(carry);
        for (; x <= last; ++x) {
            sum += cells[x];
            cells[x] = 0;
            const int alpha = alphaOf(sum);
            if (Fresh)
                pixels[x] = alpha != 0 ? blendPixel(0, alpha, color) : 0;
            else if (alpha != 0)
                pixels[x] = blendPixel(pixels[x], alpha, color);
        }
        return x;
    }

    // `count` pixels set to one colour, 4 · L at a time where the run is long enough: the inside of a
    // large opaque shape.
    [[gnu::always_inline]] static void storeRun(std::uint32_t* pixels, int count, std::uint32_t color) {
        int i = 0;
        const I solid = V::set32(std::int32_t(color));
        for (; i + 4 * L <= count; i += 4 * L) {
            V::store(pixels + i, solid);
            V::store(pixels + i + L, solid);
            V::store(pixels + i + 2 * L, solid);
            V::store(pixels + i + 3 * L, solid);
        }
        for (; i + L <= count; i += L) V::store(pixels + i, solid);
        for (; i < count; ++i) pixels[i] = color;
    }

    // The pixels x..last, all of one coverage `alpha` (above zero): no edge crosses them, so the
    // winding holds from one edge to the next. The same blend as `cells`, a run at a time.
    template <bool Fresh>
    static void span(std::uint32_t* pixels, int x, int last, int alpha, std::uint32_t color) {
        const bool opaque = (color >> 24) == 255;
        if (opaque && alpha == 255) {
            storeRun(pixels + x, last + 1 - x, color);
            return;
        }
        const std::uint32_t src = opaque || alpha == 255 ? color : byteMul(color, std::uint32_t(alpha));
        // What is left of the pixel below: 255 − alpha for an opaque colour, 255 − the source's alpha
        // for a translucent one.
        const std::uint32_t keep = opaque ? 255 - std::uint32_t(alpha) : 255 - (src >> 24);
        const I zero = V::zero();
        const I keepWide = V::set16(std::int16_t(keep));
        // For an opaque colour the colour's share is added before the one rounding; a translucent
        // source is rounded on its own and then added.
        const I colorShare = V::mul16(V::low8(V::set32(std::int32_t(color)), zero), V::set16(std::int16_t(alpha)));
        const I srcWide = V::low8(V::set32(std::int32_t(src)), zero);
        for (; x + L - 1 <= last; x += L) {
            std::uint32_t* target = pixels + x;
            const I dst = Fresh ? zero : V::load(target);
            const I low = V::mul16(V::low8(dst, zero), keepWide);
            const I high = V::mul16(V::high8(dst, zero), keepWide);
            I outLow, outHigh;
            if (opaque) {
                outLow = round255(V::add16(colorShare, low));
                outHigh = round255(V::add16(colorShare, high));
            } else {
                outLow = V::add16(srcWide, round255(low));
                outHigh = V::add16(srcWide, round255(high));
            }
            V::store(target, V::packUnsigned(outLow, outHigh));
        }
        for (; x <= last; ++x) pixels[x] = blendPixel(Fresh ? 0 : pixels[x], alpha, color);
    }

    // The cells first..end of one row (their running sum, from `sum`) as coverage, blended
    // source-over in a premultiplied colour into the row's pixels; the cells are left zero. `touched`
    // marks the blocks of four cells that edges reached: between them the winding holds, so those
    // runs of pixels are filled at one coverage without reading their cells. Up to `limit` (at least
    // end) the row has pixels, zero cells and zero winding past end, so the last cells may be taken
    // at once, leaving the pixels past end as they are.
    template <bool Fresh>
    static void row(std::int32_t* cellRow, const std::uint64_t* touched, std::uint32_t* pixels, int first, int end,
                    int limit, std::uint32_t color, std::int32_t sum) {
        int x = first;
        while (x <= end) {
            const int block = x >> 2;
            const int bit = block & 63;
            const std::uint64_t word = touched[block >> 6] >> bit;
            if (word & 1) {
                // The touched blocks from here on within this word, cell by cell.
                const int blocks = std::min(std::countr_one(word), 64 - bit);
                x = cells<Fresh>(cellRow, pixels, x, std::min((block + blocks) * 4 - 1, end), limit, color, sum);
                continue;
            }
            // The untouched blocks from here on up to the next touched one, across as many words as
            // they fill, as one run: a row that only the clip's sides bound is one run.
            int next = block + std::countr_zero(word);
            if (!word) {
                const int lastWord = end >> 8;
                int w = (block >> 6) + 1;
                while (w <= lastWord && touched[w] == 0) ++w;
                next = w <= lastWord ? w * 64 + std::countr_zero(touched[w]) : (lastWord + 1) * 64;
            }
            const int last = std::min(next * 4 - 1, end);
            if (const int alpha = alphaOf(sum); alpha != 0)
                span<Fresh>(pixels, x, last, alpha, color);
            else if (Fresh)
                storeRun(pixels + x, last + 1 - x, 0);
            x = last + 1;
        }
    }

    // The rows of one shape blended and their cells cleared; with `Runs` (a shape whose blocks were
    // marked) its wide rows are filled by runs and their marks cleared. With `Fresh` the image counts
    // as transparent: the shape's rows are written whole, once, the pixels it leaves cleared.
    template <bool Runs, bool Fresh>
    static void rows(const CoverageFiller::Rows& job) {
        const int columns = job.columns;
        const std::size_t cellsPerRow = std::size_t(columns) + 2;
        const int lastCell = columns + 1;
        std::int32_t* cellRow = job.cells;
        std::uint64_t* touched = job.touched;
        std::uint8_t* line = job.line;
        CoverageFiller::RowReach* reach = job.reach;
        for (int r = 0; r < job.rows;
             ++r, ++reach, cellRow += cellsPerRow, touched += job.touchedWords, line += job.stride) {
            // Left of a row's first touched cell and right of its last the winding is zero, but for
            // what the clip's left side lays on the row's first cell.
            const int first = reach->left;
            const int last = std::min(reach->right, lastCell);
            const std::int32_t base = reach->base;
            reach->right = -1;
            reach->base = 0;
            auto* pixels = reinterpret_cast<std::uint32_t*>(line);
            const int end = std::min(last, columns - 1);
            if constexpr (Fresh) {
                // Left and right of what the row blends below, in the image's whole width.
                std::uint32_t* imageRow = pixels - job.left;
                const int from = std::clamp(job.left + first, 0, job.width);
                const int to = end >= first ? std::clamp(job.left + end + 1, from, job.width) : from;
                storeRun(imageRow, from, 0);
                storeRun(imageRow + to, job.width - to, 0);
            }
            if (last < first) continue;
            // The rings of a shape are closed, so a row's pieces add up to nothing and past its last
            // touched cell the winding is zero; not so where an edge was dropped.
            const int limit = job.broken ? end : columns - 1;
            if constexpr (Runs) {
                if (last - first >= kRunsFrom) {
                    row<Fresh>(cellRow, touched, pixels, first, end, limit, job.color, base);
                } else {
                    std::int32_t sum = base;
                    cells<Fresh>(cellRow, pixels, first, end, limit, job.color, sum);
                }
                std::fill(touched + (first >> 8), touched + (last >> 8) + 1, 0);
            } else {
                std::int32_t sum = base;
                cells<Fresh>(cellRow, pixels, first, end, limit, job.color, sum);
            }
            // The two cells beyond the grid take what lies on its right border (left of the row's
            // first touched cell all are zero already).
            if (last >= columns) {
                cellRow[columns] = 0;
                cellRow[columns + 1] = 0;
            }
        }
    }

    static void rows(const CoverageFiller::Rows& job, bool runs, bool fresh) {
        if (fresh) {
            if (runs)
                rows<true, true>(job);
            else
                rows<false, true>(job);
        } else if (runs) {
            rows<true, false>(job);
        } else {
            rows<false, false>(job);
        }
    }
};

}  // namespace
}  // namespace vt
