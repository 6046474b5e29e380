// The antialiased polygon filler: edges leave their signed area in a row of cells, a running sum over
// the row is the winding coverage of each pixel, clamped to one as the non-zero rule asks.

#include "render/coverage_filler.h"

#include <algorithm>
#include <cstring>
#include <bit>
#include <cmath>
#include <limits>

#include "render/coverage_rows.h"

#include <emmintrin.h>
#if THX_FILLER_AVX2
#include <immintrin.h>
#endif

namespace vt {

#if THX_FILLER_AVX2
// The AVX2 build of the row blenders (coverage_filler_avx2.cpp).
void fillRowsAvx2(const CoverageFiller::Rows& job, bool runs, bool fresh);
#endif

namespace {

// The SSE2 vector unit: four pixels (or cells) a step.
struct Sse2 {
    using Int = __m128i;
    static constexpr int kLanes = 4;
    static Int zero() { return _mm_setzero_si128(); }
    static Int set16(std::int16_t v) { return _mm_set1_epi16(v); }
    static Int set32(std::int32_t v) { return _mm_set1_epi32(v); }
    static Int load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static void store(void* p, Int v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static Int add16(Int a, Int b) { return _mm_add_epi16(a, b); }
    static Int sub16(Int a, Int b) { return _mm_sub_epi16(a, b); }
    static Int mul16(Int a, Int b) { return _mm_mullo_epi16(a, b); }
    static Int srl8(Int a) { return _mm_srli_epi16(a, 8); }
    static Int add32(Int a, Int b) { return _mm_add_epi32(a, b); }
    // Each lane plus the lanes before it.
    static Int prefixSum(Int c) {
        c = _mm_add_epi32(c, _mm_slli_si128(c, 4));
        return _mm_add_epi32(c, _mm_slli_si128(c, 8));
    }
    static Int broadcastLast(Int c) { return _mm_shuffle_epi32(c, _MM_SHUFFLE(3, 3, 3, 3)); }
    static std::int32_t first32(Int c) { return _mm_cvtsi128_si32(c); }
    // The alpha of each lane's winding area, as alphaOf computes it.
    static Int alphaOf(Int sums) {
        const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
        const __m128 area = _mm_mul_ps(_mm_cvtepi32_ps(sums), _mm_set1_ps(kAreaToCoverage));
        const __m128 coverage = _mm_min_ps(_mm_and_ps(area, magnitude), _mm_set1_ps(1.0f));
        return _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(coverage, _mm_set1_ps(255.0f)), _mm_set1_ps(0.5f)));
    }
    static bool allEqual32(Int a, Int b) { return _mm_movemask_epi8(_mm_cmpeq_epi32(a, b)) == 0xffff; }
    // The lanes' alphas (below 256) as 16-bit values, each twice: a0 a0 a1 a1 ...
    static Int expandAlpha(Int alpha) {
        const Int packed = _mm_packs_epi32(alpha, alpha);
        return _mm_unpacklo_epi16(packed, packed);
    }
    static Int low32(Int a, Int b) { return _mm_unpacklo_epi32(a, b); }
    static Int high32(Int a, Int b) { return _mm_unpackhi_epi32(a, b); }
    static Int low8(Int a, Int b) { return _mm_unpacklo_epi8(a, b); }
    static Int high8(Int a, Int b) { return _mm_unpackhi_epi8(a, b); }
    static Int packUnsigned(Int a, Int b) { return _mm_packus_epi16(a, b); }
    // Each pixel's 16-bit alpha channel in all four of its channels.
    static Int spreadAlpha16(Int a) { return _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xff), 0xff); }
};

// x rounded to the nearest integer.
inline std::int32_t roundArea(float x) {
#if defined(__SSE2__)
    return _mm_cvtss_si32(_mm_set_ss(x));
#else
    return std::int32_t(std::lrint(x));
#endif
}

// Grid coordinates in fixed point: x in 65536ths of a column (at least zero here), y in 256ths of a row.
inline std::int32_t fixedX(double x) { return std::int32_t(x * 65536.0 + 0.5); }
inline std::int32_t fixedY(double y) { return std::int32_t(y * 256.0 + 0.5); }

// Marks the blocks of four cells that hold a cell and the next one.
inline void markPair(std::uint64_t* touched, int cell) {
    const int b0 = cell >> 2, b1 = (cell + 1) >> 2;
    touched[b0 >> 6] |= std::uint64_t(1) << (b0 & 63);
    touched[b1 >> 6] |= std::uint64_t(1) << (b1 & 63);
}

// Marks the blocks of four cells that hold the cells first..last of a row.
[[gnu::always_inline]] inline void markBlocks(std::uint64_t* touched, int first, int last) {
    const int b0 = first >> 2, b1 = last >> 2;
    const int w0 = b0 >> 6, w1 = b1 >> 6;
    const std::uint64_t from = ~std::uint64_t(0) << (b0 & 63);
    const std::uint64_t upTo = ~std::uint64_t(0) >> (63 - (b1 & 63));
    if (w0 == w1) {
        touched[w0] |= from & upTo;
        return;
    }
    touched[w0] |= from;
    for (int w = w0 + 1; w < w1; ++w) touched[w] = ~std::uint64_t(0);
    touched[w1] |= upTo;
}

#if THX_FILLER_AVX2
bool hasAvx() {
    static const bool has = __builtin_cpu_supports("avx");
    return has;
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#else
bool hasAvx2() { return false; }
#endif

#if THX_FILLER_AVX2
[[gnu::target("avx"), gnu::noinline]] void zeroUpper() { _mm256_zeroupper(); }
#endif

// The painter's own fills (Qt's AVX2 helpers) may return with the upper halves of the 256-bit
// registers in use; the filler's SSE2 code would then pay for every instruction on some processors.
inline void clearUpperHalves() {
#if THX_FILLER_AVX2
    if (hasAvx()) zeroUpper();
#endif
}

}  // namespace

CoverageFiller::CoverageFiller() : wide_(hasAvx2()) {}

void CoverageFiller::setWideVectors(bool on) { wide_ = on && hasAvx2(); }

void CoverageFiller::begin(QImage& image) {
    unwritten_ = false;
    bits_ = image.bits();
    stride_ = image.bytesPerLine();
    const int width = image.width();
    const int height = std::max(image.height(), 0);
    const std::size_t cells = std::size_t(width + 2) * std::size_t(height);
    if (width != width_ || height != height_ || cells_.size() != cells) {
        width_ = width;
        height_ = height;
        cells_.assign(cells, 0);
        reach_.assign(std::size_t(height), RowReach{0, -1, 0});
        // One bit for each block of four of a row's width + 2 cells.
        touchedWords_ = std::size_t(width + 1) / 256 + 1;
        touched_.assign(touchedWords_ * std::size_t(height), 0);
    }
    columns_ = rows_ = 0;
    open_ = false;
    unclip();
}

void CoverageFiller::beginTransparent(QImage& image) {
    begin(image);
    unwritten_ = true;
}

void CoverageFiller::settle() {
    if (!unwritten_) return;
    clearRows(0, height_);
    unwritten_ = false;
}

void CoverageFiller::clearRows(int first, int end) {
    for (int r = first; r < end; ++r) std::memset(bits_ + r * stride_, 0, std::size_t(width_) * 4);
}

void CoverageFiller::clipTo(double left, double top, double right, double bottom) {
    closeRing();
    columns_ = rows_ = 0;
    const auto within = [](double v, int size) { return std::isfinite(v) ? std::clamp(v, 0.0, double(size)) : 0.0; };
    clipLeft_ = within(left, width_);
    clipTop_ = within(top, height_);
    clipRight_ = std::max(within(right, width_), clipLeft_);
    clipBottom_ = std::max(within(bottom, height_), clipTop_);
    pixelLeft_ = std::floor(clipLeft_);
    pixelTop_ = std::floor(clipTop_);
    pixelRight_ = std::ceil(clipRight_);
    pixelBottom_ = std::ceil(clipBottom_);
}

void CoverageFiller::bound(double minX, double minY, double maxX, double maxY) {
    closeRing();
    clearUpperHalves();
    columns_ = rows_ = 0;
    broken_ = false;
    if (!(minX <= maxX && minY <= maxY)) return;  // also NaN
    // The grid: the box in whole pixels, within the clip rectangle's pixels.
    const auto pixel = [](double v, double low, double high) { return int(std::clamp(v, low, high)); };
    originX_ = pixel(std::floor(minX), pixelLeft_, pixelRight_);
    originY_ = pixel(std::floor(minY), pixelTop_, pixelBottom_);
    columns_ = pixel(std::ceil(maxX), pixelLeft_, pixelRight_) - originX_;
    rows_ = pixel(std::ceil(maxY), pixelTop_, pixelBottom_) - originY_;
    if (columns_ <= 0 || rows_ <= 0) {  // wholly beside the image or the clip
        columns_ = rows_ = 0;
        return;
    }
    // Without a clip of its own (the whole image) the grid's borders are the clip's.
    gridLeft_ = std::max(clipLeft_ - originX_, 0.0);
    gridTop_ = std::max(clipTop_ - originY_, 0.0);
    gridRight_ = std::min(clipRight_ - originX_, double(columns_));
    gridBottom_ = std::min(clipBottom_ - originY_, double(rows_));
    if (!(gridLeft_ < gridRight_ && gridTop_ < gridBottom_)) {
        columns_ = rows_ = 0;
        return;
    }
#if defined(__SSE2__)
    // The shape's pixels are asked for while its edges accumulate: the features of a layer lie all
    // over the tile, so their rows are seldom in the cache yet. A large shape's rows come in order,
    // which the processor sees for itself.
    const int lines = (columns_ * 4 + 63) / 64 + 1;
    if (rows_ * lines <= 256) {
        for (int row = 0; row < rows_; ++row) {
            const auto* line = reinterpret_cast<const char*>(bits_ + (originY_ + row) * stride_) + originX_ * 4;
            for (int l = 0; l < lines; ++l) _mm_prefetch(line + 64 * l, _MM_HINT_T0);
        }
    }
#endif
    for (RowReach *row = reach_.data(), *end = row + rows_; row != end; ++row) row->left = columns_ + 2;
    runs_ = columns_ >= kRunsFrom;
}

void CoverageFiller::moveTo(double x, double y) {
    closeRing();
    startX_ = lastX_ = x;
    startY_ = lastY_ = y;
    open_ = true;
}

void CoverageFiller::closeRing() {
    if (open_) edge(lastX_, lastY_, startX_, startY_);
    open_ = false;
}

// What lies left of the clip's left side (at the latest the image's) counts as on it, and right of
// its right side as on that one: what lies left of a pixel decides its winding, so an edge out to
// the side is laid along the side instead (on the right, it still tells how far the row's winding
// reaches).
void CoverageFiller::edge(double x0, double y0, double x1, double y1) {
    if (y0 == y1 || rows_ == 0) return;
    x0 -= originX_, y0 -= originY_, x1 -= originX_, y1 -= originY_;
    const double lo = gridLeft_, hi = gridRight_;
    // (A sum of two finite values below the largest finite one tells both are finite.)
    if (x0 >= lo && x1 >= lo && x0 <= hi && x1 <= hi && std::fabs(y0 + y1) <= std::numeric_limits<double>::max()) {
        if (x0 == x1) {
            if (runs_) {
                along<true>(x0, y0, y1);
            } else {
                along<false>(x0, y0, y1);
            }
        } else if (runs_) {
            accumulate<true>(x0, y0, x1, y1);
        } else {
            accumulate<false>(x0, y0, x1, y1);
        }
        return;
    }
    layOnBorders(x0, y0, x1, y1);
}

// An edge (grid coordinates) that reaches out beyond the clip's left or right side.
void CoverageFiller::layOnBorders(double x0, double y0, double x1, double y1) {
    const double lo = gridLeft_, w = gridRight_;
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) {
        broken_ = true;
        return;
    }
    auto cut = [&](double at, double& cx, double& cy) {
        const double t = (at - x0) / (x1 - x0);
        cx = at;
        cy = y0 + (y1 - y0) * t;
    };
    // Split at the grid's left and right borders, then lay the outer pieces on them.
    double xs[4] = {x0, 0, 0, x1};
    double ys[4] = {y0, 0, 0, y1};
    int n = 1;
    const double least = std::min(x0, x1), most = std::max(x0, x1);
    const bool crossLeft = least < lo && most > lo;
    const bool crossRight = least < w && most > w;
    if (x0 <= x1) {
        if (crossLeft) cut(lo, xs[n], ys[n]), ++n;
        if (crossRight) cut(w, xs[n], ys[n]), ++n;
    } else {
        if (crossRight) cut(w, xs[n], ys[n]), ++n;
        if (crossLeft) cut(lo, xs[n], ys[n]), ++n;
    }
    xs[n] = x1;
    ys[n] = y1;
    for (int i = 0; i < n; ++i) {
        const double ax = std::clamp(xs[i], lo, w), bx = std::clamp(xs[i + 1], lo, w);
        if (ys[i] == ys[i + 1]) continue;
        if (ax == bx) {
            // Laid along a side.
            if (runs_) {
                along<true>(ax, ys[i], ys[i + 1]);
            } else {
                along<false>(ax, ys[i], ys[i + 1]);
            }
        } else if (runs_) {
            accumulate<true>(ax, ys[i], bx, ys[i + 1]);
        } else {
            accumulate<false>(ax, ys[i], bx, ys[i + 1]);
        }
    }
}

// An upright edge at x within the clip's columns, in grid coordinates, not horizontal: the same
// pieces as accumulate lays, with the same area in each of its rows, row after row. An edge laid
// along the grid's right border reaches only cells that are never read (nor their blocks, past
// the row's last pixel): there it only tells how far its rows reach.
template <bool Marks>
void CoverageFiller::along(double x, double y0, double y1) {
    std::int32_t dir = 1;
    if (y0 > y1) {
        std::swap(y0, y1);
        dir = -1;
    }
    const double t = gridTop_, h = gridBottom_;
    if (y1 <= t || y0 >= h) return;
    const std::int32_t top = fixedY(std::max(y0, t)), bottom = fixedY(std::min(y1, h));
    if (top == bottom) return;
    const int rowStart = top >> 8;
    const int rowEnd = (bottom + 255) >> 8;
    const std::int32_t at = fixedX(x);
    const int ai = at >> 16;
    const std::int32_t middle = at - (ai << 16);
    const bool beyond = ai >= columns_;
    const std::size_t cellsPerRow = std::size_t(columns_) + 2;
    std::int32_t* cells = cells_.data() + std::size_t(rowStart) * cellsPerRow + ai;
    RowReach* reach = reach_.data() + rowStart;
    std::uint64_t* touched = Marks ? touched_.data() + std::size_t(rowStart) * touchedWords_ : nullptr;
    // Along the clip's left side on a pixel border the whole height lies in the row's first cell:
    // it is laid on the row's start instead, so that no cell or block of a row that only the clip's
    // sides bound is touched.
    const bool onLeftSide = x == gridLeft_ && middle == 0;
    const auto row = [&](std::int32_t d) {
        if (onLeftSide) {
            reach->base += d * 256;
        } else if (!beyond) {
            const std::int32_t right = (d * middle) >> 8;
            cells[0] += d * 256 - right;
            cells[1] += right;
            if constexpr (Marks) markPair(touched, ai);
        }
        reach->left = std::min(reach->left, ai);
        reach->right = std::max(reach->right, ai + 1);
        cells += cellsPerRow;
        ++reach;
        if constexpr (Marks) touched += touchedWords_;
    };
    if (rowEnd - rowStart == 1) {
        row((bottom - top) * dir);
        return;
    }
    row((((rowStart + 1) << 8) - top) * dir);
    for (int r = rowStart + 1; r < rowEnd - 1; ++r) row(256 * dir);
    row((bottom - ((rowEnd - 1) << 8)) * dir);
}

// One edge within the clip's columns (left ≤ x ≤ right), in grid coordinates, not horizontal: the
// rows it crosses, each with the piece of the edge inside it.
template <bool Marks>
[[gnu::always_inline]] inline void CoverageFiller::accumulate(double x0, double y0, double x1, double y1) {
    std::int32_t dir = 1;
    if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
        dir = -1;
    }
    const double t = gridTop_, h = gridBottom_;
    if (y1 <= t || y0 >= h) return;
    const double lo = gridLeft_, w = gridRight_;
    const double dxdy = (x1 - x0) / (y1 - y0);
    // Only the clip's rows count.
    if (y0 < t) {
        x0 = std::clamp(x0 - (y0 - t) * dxdy, lo, w);
        y0 = t;
    }
    if (y1 > h) {
        x1 = std::clamp(x1 - (y1 - h) * dxdy, lo, w);
        y1 = h;
    }
    // Heights in 256ths of a row: the rows' pieces of one ring add up to zero exactly.
    const std::int32_t top = fixedY(y0), bottom = fixedY(y1);
    if (top == bottom) return;
    const int rowStart = top >> 8;
    const int rowEnd = (bottom + 255) >> 8;
    // Over a row it crosses, the edge moves |dxdy| columns per unit of height: where its piece of a row
    // spans several columns, each whole column it crosses takes dir / |dxdy| of the row's area.
    const float perColumn = dxdy != 0 ? float(dir * 65536.0 / std::fabs(dxdy)) : 0.0f;
    const std::size_t cellsPerRow = std::size_t(columns_) + 2;
    std::int32_t* cells = cells_.data() + std::size_t(rowStart) * cellsPerRow;
    RowReach* reach = reach_.data() + rowStart;
    const std::int32_t end = fixedX(x1);
    if (rowEnd - rowStart == 1) {
        span<Marks>(cells, *reach, fixedX(x0), end, (bottom - top) * dir, perColumn);
        return;
    }
    // The first and last rows take what part of them the edge spans; the last ends exactly at x1.
    std::int32_t x = fixedX(x0);
    std::int32_t xNext = fixedX(std::clamp(x0 + dxdy * (rowStart + 1 - y0), lo, w));
    span<Marks>(cells, *reach, x, xNext, (((rowStart + 1) << 8) - top) * dir, perColumn);
    x = xNext;
    if (rowEnd - rowStart > 2) {
        // Whole rows in between, one step of dxdy each (less than the grid's width, since the edge is
        // more than a row high). Rounding may carry a step a hair past the border the edge was laid on.
        const std::int32_t step = std::int32_t(dxdy * 65536.0 + (dxdy < 0 ? -0.5 : 0.5));
        const std::int32_t border = std::int32_t(columns_) << 16;
        const std::int32_t whole = 256 * dir;
        for (int row = rowStart + 1; row < rowEnd - 1; ++row) {
            cells += cellsPerRow, ++reach;
            xNext = std::clamp(x + step, 0, border);
            span<Marks>(cells, *reach, x, xNext, whole, perColumn);
            x = xNext;
        }
    }
    cells += cellsPerRow, ++reach;
    span<Marks>(cells, *reach, x, end, (bottom - ((rowEnd - 1) << 8)) * dir, perColumn);
}

// The piece of an edge within one row, from xa to xb (fixed point), of signed height d (256ths of the
// row): the part of each cell right of it is covered. Several columns share d in proportion to the
// width of the piece in each, which is `perColumn` for a whole column. The row's touched cells widen
// to take it in, and their blocks are marked.
template <bool Marks>
[[gnu::always_inline]] inline void CoverageFiller::span(std::int32_t* cells, RowReach& reach, std::int32_t xa,
                                                        std::int32_t xb, std::int32_t d, float perColumn) {
    const std::int32_t a = std::min(xa, xb), b = std::max(xa, xb);
    const int ai = a >> 16;
    reach.left = std::min(reach.left, ai);
    const std::int32_t total = d * 256;
    if (b <= ((ai + 1) << 16)) {
        // Within one column: the part right of the edge's middle is covered.
        const std::int32_t middle = ((a + b) >> 1) - (ai << 16);
        const std::int32_t beyond = (d * middle) >> 8;
        cells[ai] += total - beyond;
        cells[ai + 1] += beyond;
        reach.right = std::max(reach.right, ai + 1);
        if constexpr (Marks) markPair(touchedRow(reach), ai);
        return;
    }
    const int bi = (b + 0xffff) >> 16;
    // The pieces left of the first column border and right of the last are triangles.
    constexpr float column = 1.0f / 65536.0f;
    const float af = float(((ai + 1) << 16) - a) * column;
    const float bf = float(b - ((bi - 1) << 16)) * column;
    const std::int32_t first = roundArea(0.5f * perColumn * af * af);
    const std::int32_t last = roundArea(0.5f * perColumn * bf * bf);
    cells[ai] += first;
    if (bi == ai + 2) {
        cells[ai + 1] += total - first - last;
    } else {
        // Past the first border, the piece's area grows by perColumn a column.
        const std::int32_t second = roundArea(perColumn * (af + 0.5f));
        const std::int32_t whole = roundArea(perColumn);
        cells[ai + 1] += second - first;
        for (int xi = ai + 2; xi < bi - 1; ++xi) cells[xi] += whole;
        const std::int32_t upToLast = second + (bi - ai - 3) * whole;
        cells[bi - 1] += total - upToLast - last;
    }
    cells[bi] += last;
    reach.right = std::max(reach.right, bi);
    if constexpr (Marks) markBlocks(touchedRow(reach), ai, bi);
}

void CoverageFiller::fill(std::uint32_t color) {
    closeRing();
    clearUpperHalves();
    const Rows job{columns_,        rows_,         cells_.data(), reach_.data(),
                   touched_.data(), touchedWords_, stride_,       bits_ + originY_ * stride_ + originX_ * 4,
                   broken_,         color,         originX_,      width_};
    const bool fresh = unwritten_;
#if THX_FILLER_AVX2
    if (wide_) {
        fillRowsAvx2(job, runs_, fresh);
    } else {
        RowBlender<Sse2>::rows(job, runs_, fresh);
    }
#else
    RowBlender<Sse2>::rows(job, runs_, fresh);
#endif
    if (fresh) {
        // The rows above and below the shape's box, which its blend did not reach.
        const int top = rows_ > 0 ? originY_ : height_;
        const int bottom = rows_ > 0 ? originY_ + rows_ : height_;
        clearRows(0, top);
        clearRows(bottom, height_);
        unwritten_ = false;
    }
    // The next shape declares its own box.
    columns_ = rows_ = 0;
    broken_ = false;
}

}  // namespace vt

namespace vt {

namespace {

// i mod n for i below 2n, without a division: the stroker steps round a closed run point by point.
inline std::size_t wrapIndex(std::size_t i, std::size_t n) { return i >= n ? i - n : i; }

}  // namespace

void SegmentStroker::setPen(double width, bool squareCap, double miterLimit) {
    half_ = width / 2;
    square_ = squareCap;
    limit_ = miterLimit * width;
}

// The outer side of the join is the one away from the turn; its corner is the miter's tip, or the
// two points where the limit cuts the miter.
SegmentStroker::Join SegmentStroker::join(double px, double py, double d1x, double d1y, double d2x, double d2y) const {
    Join j;
    const double cross = d1x * d2y - d1y * d2x;
    const double dot = d1x * d2x + d1y * d2y;
    if (std::fabs(cross) < 1e-12 && dot > 0) return j;  // straight on: the sides meet
    const double side = cross > 0 ? -1 : 1;
    j.outerLeft = side > 0;
    const double ax = px + side * -d1y * half_, ay = py + side * d1x * half_;
    const double bx = px + side * -d2y * half_, by = py + side * d2x * half_;
    if (std::fabs(cross) >= 1e-12) {
        const double t = ((bx - ax) * d2y - (by - ay) * d2x) / cross;
        const double tipX = ax + d1x * t, tipY = ay + d1y * t;
        if ((tipX - px) * (tipX - px) + (tipY - py) * (tipY - py) <= limit_ * limit_) {
            j.corners = 1;
            j.xy[0] = tipX;
            j.xy[1] = tipY;
            return j;
        }
    }
    j.corners = 2;
    j.xy[0] = ax + d1x * limit_;
    j.xy[1] = ay + d1y * limit_;
    j.xy[2] = bx - d2x * limit_;
    j.xy[3] = by - d2y * limit_;
    return j;
}

void SegmentStroker::run(const double* xy, std::size_t count, bool closed) {
    // Repeated points carry no direction and are passed over, as the painter's stroker does.
    points_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const double x = xy[2 * i], y = xy[2 * i + 1];
        if (!points_.empty() && points_[points_.size() - 2] == x && points_.back() == y) continue;
        points_.push_back(x);
        points_.push_back(y);
    }
    std::size_t n = points_.size() / 2;
    if (closed && n > 1 && points_[0] == points_[2 * n - 2] && points_[1] == points_[2 * n - 1]) --n;
    if (n < 2) return;
    points_.resize(2 * n);
    const double* p = points_.data();
    // How far the outline reaches from its points: miter corners, square caps.
    const double reach = this->reach();
    const double width = filler_.width(), height = filler_.height();
    auto outside = [&](double minX, double minY, double maxX, double maxY) {
        return maxX + reach <= 0 || minX - reach >= width || maxY + reach <= 0 || minY - reach >= height;
    };
    // A run wholly outside the image adds nothing inside it.
    double minX = p[0], maxX = minX, minY = p[1], maxY = minY;
    for (std::size_t i = 1; i < n; ++i) {
        minX = std::min(minX, p[2 * i]);
        maxX = std::max(maxX, p[2 * i]);
        minY = std::min(minY, p[2 * i + 1]);
        maxY = std::max(maxY, p[2 * i + 1]);
    }
    if (outside(minX, minY, maxX, maxY)) return;

    segments_ = closed ? n : n - 1;
    directions_.resize(2 * segments_);
    visible_.resize(segments_);
    bool allVisible = true;
    for (std::size_t s = 0; s < segments_; ++s) {
        const std::size_t a = s, b = wrapIndex(s + 1, n);
        const double dx = p[2 * b] - p[2 * a], dy = p[2 * b + 1] - p[2 * a + 1];
        const double length = std::sqrt(dx * dx + dy * dy);
        directions_[2 * s] = dx / length;
        directions_[2 * s + 1] = dy / length;
        visible_[s] = !outside(std::min(p[2 * a], p[2 * b]), std::min(p[2 * a + 1], p[2 * b + 1]),
                               std::max(p[2 * a], p[2 * b]), std::max(p[2 * a + 1], p[2 * b + 1]));
        allVisible = allVisible && visible_[s];
    }
    const double* d = directions_.data();
    // joins_[s]: between segment s and the next, at the segment's end point.
    const std::size_t joins = closed ? segments_ : segments_ - 1;
    joins_.resize(joins);
    for (std::size_t s = 0; s < joins; ++s) {
        const std::size_t b = wrapIndex(s + 1, n), next = wrapIndex(s + 1, segments_);
        joins_[s] = join(p[2 * b], p[2 * b + 1], d[2 * s], d[2 * s + 1], d[2 * next], d[2 * next + 1]);
    }
    if (allVisible) {
        if (closed) {
            loops();
        } else {
            outline(0, segments_, square_, square_);
        }
        return;
    }
    // Stretches of segments wholly outside the image are left out: the outline is cut into the
    // stretches between them, each with flat ends out there, where no pixel sees them. A closed run
    // is cut open at a segment outside.
    std::size_t first = 0;
    if (closed) {
        while (visible_[first]) ++first;
        first = wrapIndex(first + 1, segments_);
    }
    std::size_t i = 0;
    while (i < segments_) {
        const std::size_t s = wrapIndex(first + i, segments_);
        if (!visible_[s]) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        while (i + length < segments_ && visible_[wrapIndex(s + length, segments_)]) ++length;
        const bool startsRun = !closed && s == 0;
        const bool endsRun = !closed && s + length == segments_;
        outline(s, length, square_ && startsRun, square_ && endsRun);
        i += length;
    }
}

// The joint b between segment s and the next, on the side at +normal going forward: from the line
// of segment s's side to the next one's. On the outer side the miter's corners lie on both lines, so
// the sides run straight to them; on the inner one the outline goes back through the joint itself.
void SegmentStroker::forward(std::size_t s, std::size_t b) {
    const double* p = points_.data();
    const Join& j = joins_[s];
    if (j.corners == 0) {  // straight on: the two sides meet
        to(p[2 * b] + normalX(s), p[2 * b + 1] + normalY(s));
    } else if (j.outerLeft) {
        for (int c = 0; c < j.corners; ++c) to(j.xy[2 * c], j.xy[2 * c + 1]);
    } else {
        const std::size_t next = wrapIndex(s + 1, segments_);
        to(p[2 * b] + normalX(s), p[2 * b + 1] + normalY(s));
        to(p[2 * b], p[2 * b + 1]);
        to(p[2 * b] + normalX(next), p[2 * b + 1] + normalY(next));
    }
}

// The same joint on the side at −normal going backward, from the next segment's line to segment s's.
void SegmentStroker::backward(std::size_t s, std::size_t b) {
    const double* p = points_.data();
    const Join& j = joins_[s];
    if (j.corners == 0) {
        to(p[2 * b] - normalX(s), p[2 * b + 1] - normalY(s));
    } else if (!j.outerLeft) {
        for (int c = j.corners - 1; c >= 0; --c) to(j.xy[2 * c], j.xy[2 * c + 1]);
    } else {
        const std::size_t next = wrapIndex(s + 1, segments_);
        to(p[2 * b] - normalX(next), p[2 * b + 1] - normalY(next));
        to(p[2 * b], p[2 * b + 1]);
        to(p[2 * b] - normalX(s), p[2 * b + 1] - normalY(s));
    }
}

// The closed outline of `count` segments from segment `first` on (wrapping round a closed run):
// forward along one side, across the end, back along the other and across the start.
void SegmentStroker::outline(std::size_t first, std::size_t count, bool squareStart, bool squareEnd) {
    const double* p = points_.data();
    const double* d = directions_.data();
    const std::size_t points = points_.size() / 2;
    auto segment = [&](std::size_t i) { return wrapIndex(first + i, segments_); };
    const std::size_t head = segment(0), tail = segment(count - 1);
    double startX = p[2 * head], startY = p[2 * head + 1];
    const std::size_t endPoint = wrapIndex(tail + 1, points);
    double endX = p[2 * endPoint], endY = p[2 * endPoint + 1];
    if (squareStart) startX -= d[2 * head] * half_, startY -= d[2 * head + 1] * half_;
    if (squareEnd) endX += d[2 * tail] * half_, endY += d[2 * tail + 1] * half_;
    filler_.moveTo(startX + normalX(head), startY + normalY(head));
    moved_ = true;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        const std::size_t s = segment(i);
        forward(s, wrapIndex(s + 1, points));
    }
    to(endX + normalX(tail), endY + normalY(tail));
    to(endX - normalX(tail), endY - normalY(tail));
    for (std::size_t i = count; --i > 0;) {
        const std::size_t s = segment(i);
        backward(segment(i - 1), s);
    }
    to(startX - normalX(head), startY - normalY(head));
    filler_.closeRing();
}

// A closed run wholly drawn: one loop along each side, joined all round, with no ends. Each loop
// starts at the joint of the run's first point.
void SegmentStroker::loops() {
    const std::size_t last = segments_ - 1;
    moved_ = false;
    forward(last, 0);
    for (std::size_t s = 0; s < last; ++s) forward(s, s + 1);
    filler_.closeRing();
    moved_ = false;
    backward(last, 0);
    for (std::size_t s = last; s > 0; --s) backward(s - 1, s);
    filler_.closeRing();
}

}  // namespace vt
