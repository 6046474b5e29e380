// The turned view's tile warp: grid cells found per row from the cuts of the grid lines, bilinear
// sampling in 16.16 fixed point (SSE2 on x86-64, a plain path elsewhere with the same arithmetic),
// source-over blending, and the rows shared out in small chunks among the calling thread and helpers.

#include "layer/tile_warp.h"

#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VT_WARP_SSE2 1
#endif

namespace vt {
// A namespace of its own: the library's sources are compiled together, one unit of several files.
namespace tile_warp {
namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
// Source images up to this many pixels a side keep their fixed-point coordinates within 32 bits.
constexpr int kMaxSourceSide = 16384;
constexpr int kRowsPerChunk = 4;

struct PlanTile {
    double column = 0;
    double row = 0;
    const std::uint32_t* bits = nullptr;
    qsizetype stride = 0;  // in pixels
    int width = 0;
    int height = 0;
    int firstRow = 0;  // device rows the tile can reach
    int lastRow = -1;
};

// Grid coordinates (cells of `side`) of the centre of device pixel (x, y): g = g0 + x * gx + y * gy.
struct PlanLevel {
    double x0 = 0, xx = 0, xy = 0;
    double y0 = 0, yx = 0, yy = 0;
    std::vector<PlanTile> tiles;
};

struct Plan {
    std::uint32_t* bits = nullptr;
    qsizetype stride = 0;
    int width = 0;
    int height = 0;
    std::uint32_t background = 0;
    bool portable = false;
    std::vector<PlanLevel> levels;
};

// Where a row crosses one grid line: the pixels of [0, width) whose coordinate a + x * b is at least
// k are [at, width) when `rising`, else [0, at). Both cells beside the line take their pixels from
// the same cut, so they share the row between them exactly.
struct Cut {
    int at = 0;
    bool rising = true;
};

Cut cutAt(double a, double b, double k, int width) {
    if (b == 0) return {a >= k ? 0 : width, true};
    double t = (k - a) / b;
    // Far outside the row (and NaN) clamps to just beyond its ends.
    t = t > -1 ? (t < width + 1.0 ? t : width + 1.0) : -1.0;
    if (b > 0) return {std::clamp(int(std::ceil(t)), 0, width), true};
    return {std::clamp(int(std::floor(t)) + 1, 0, width), false};
}

// Narrows [lo, hi) to the pixels at or above the cut's line, or to those below it.
void keepAbove(const Cut& cut, int& lo, int& hi) {
    if (cut.rising) {
        lo = std::max(lo, cut.at);
    } else {
        hi = std::min(hi, cut.at);
    }
}

void keepBelow(const Cut& cut, int& lo, int& hi) {
    if (cut.rising) {
        hi = std::min(hi, cut.at);
    } else {
        lo = std::max(lo, cut.at);
    }
}

// Per channel round((p × (256 − w) + q × w) / 256), two channels at a time.
inline std::uint32_t lerp(std::uint32_t p, std::uint32_t q, std::uint32_t w) {
    const std::uint32_t v = 256 - w;
    const std::uint32_t rb = ((((p & 0xff00ff) * v + (q & 0xff00ff) * w + 0x800080) >> 8) & 0xff00ff);
    const std::uint32_t ag = ((((p >> 8) & 0xff00ff) * v + ((q >> 8) & 0xff00ff) * w + 0x800080) & 0xff00ff00);
    return rb | ag;
}

// Per channel round(x × a / 255).
inline std::uint32_t byteMul(std::uint32_t x, std::uint32_t a) {
    std::uint32_t rb = (x & 0xff00ff) * a;
    rb = ((rb + ((rb >> 8) & 0xff00ff) + 0x800080) >> 8) & 0xff00ff;
    std::uint32_t ag = ((x >> 8) & 0xff00ff) * a;
    ag = (ag + ((ag >> 8) & 0xff00ff) + 0x800080) & 0xff00ff00;
    return rb | ag;
}

// Source-over onto the pixel, or onto the background where one is given (the pixel is then not
// read: it holds nothing yet).
inline void blend(std::uint32_t* d, std::uint32_t s, const std::uint32_t* background) {
    const std::uint32_t alpha = s >> 24;
    if (alpha == 255) {
        *d = s;
    } else if (alpha != 0) {
        *d = s + byteMul(background ? *background : *d, 255 - alpha);
    } else if (background) {
        *d = *background;
    }
}

struct Sampler {
    const std::uint32_t* bits;
    qsizetype stride;
    int maxX;
    int maxY;
};

// The sample's 2 x 2 neighbourhood, its top-left pixel at (x, y), and the weights of the right and
// the bottom pixels (0 to 255, of 256).
struct Neighbourhood {
    int x;
    int y;
    std::uint32_t wx;
    std::uint32_t wy;
};

inline Neighbourhood neighbourhood(std::uint32_t u, std::uint32_t v) {
    return {std::int32_t(u) >> 16, std::int32_t(v) >> 16, (u >> 8) & 0xff, (v >> 8) & 0xff};
}

// Wholly inside the image: no clamping needed.
inline bool inside(const Sampler& s, const Neighbourhood& n) {
    return unsigned(n.x) < unsigned(s.maxX) && unsigned(n.y) < unsigned(s.maxY);
}

// Down first (top to bottom by wy), then across (left to right by wx), each step rounded.
inline std::uint32_t samplePortable(const Sampler& s, const Neighbourhood& n) {
    const int x0 = std::clamp(n.x, 0, s.maxX);
    const int x1 = std::clamp(n.x + 1, 0, s.maxX);
    const std::uint32_t* r0 = s.bits + std::clamp(n.y, 0, s.maxY) * s.stride;
    const std::uint32_t* r1 = s.bits + std::clamp(n.y + 1, 0, s.maxY) * s.stride;
    return lerp(lerp(r0[x0], r1[x0], n.wy), lerp(r0[x1], r1[x1], n.wy), n.wx);
}

void spanPortable(const Sampler& s, std::uint32_t* d, int count, std::uint32_t u, std::uint32_t v, std::uint32_t du,
                  std::uint32_t dv, const std::uint32_t* background) {
    for (int i = 0; i < count; ++i, u += du, v += dv) blend(d + i, samplePortable(s, neighbourhood(u, v)), background);
}

#if defined(VT_WARP_SSE2)
// The same arithmetic as samplePortable, 16 bits a channel: the top pair and the bottom pair, left
// and right side by side, blended down, then the two halves blended across.
inline std::uint32_t blendSse2(__m128i top, __m128i bottom, const Neighbourhood& n) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(128);
    top = _mm_unpacklo_epi8(top, zero);
    bottom = _mm_unpacklo_epi8(bottom, zero);
    __m128i down = _mm_add_epi16(_mm_mullo_epi16(top, _mm_set1_epi16(short(256 - n.wy))),
                                 _mm_mullo_epi16(bottom, _mm_set1_epi16(short(n.wy))));
    down = _mm_srli_epi16(_mm_add_epi16(down, half), 8);
    const __m128i weights = _mm_unpacklo_epi64(_mm_set1_epi16(short(256 - n.wx)), _mm_set1_epi16(short(n.wx)));
    const __m128i weighted = _mm_mullo_epi16(down, weights);
    __m128i across = _mm_add_epi16(weighted, _mm_unpackhi_epi64(weighted, weighted));
    across = _mm_srli_epi16(_mm_add_epi16(across, half), 8);
    return std::uint32_t(_mm_cvtsi128_si32(_mm_packus_epi16(across, across)));
}

inline std::uint32_t sampleSse2(const Sampler& s, const Neighbourhood& n) {
    if (inside(s, n)) {
        const std::uint32_t* p = s.bits + n.y * s.stride + n.x;
        return blendSse2(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + s.stride)), n);
    }
    const int x0 = std::clamp(n.x, 0, s.maxX);
    const int x1 = std::clamp(n.x + 1, 0, s.maxX);
    const std::uint32_t* r0 = s.bits + std::clamp(n.y, 0, s.maxY) * s.stride;
    const std::uint32_t* r1 = s.bits + std::clamp(n.y + 1, 0, s.maxY) * s.stride;
    return blendSse2(_mm_unpacklo_epi32(_mm_cvtsi32_si128(int(r0[x0])), _mm_cvtsi32_si128(int(r0[x1]))),
                     _mm_unpacklo_epi32(_mm_cvtsi32_si128(int(r1[x0])), _mm_cvtsi32_si128(int(r1[x1]))), n);
}

// Per channel lerp() of four pixels at once; w2 holds each pixel's weight in both 16-bit halves.
inline __m128i lerp4(__m128i p, __m128i q, __m128i w2) {
    const __m128i mask = _mm_set1_epi32(0x00ff00ff);
    const __m128i half = _mm_set1_epi16(128);
    const __m128i v2 = _mm_sub_epi16(_mm_set1_epi16(256), w2);
    __m128i rb =
        _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(p, mask), v2), _mm_mullo_epi16(_mm_and_si128(q, mask), w2));
    rb = _mm_srli_epi16(_mm_add_epi16(rb, half), 8);
    __m128i ag = _mm_add_epi16(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi32(p, 8), mask), v2),
                               _mm_mullo_epi16(_mm_and_si128(_mm_srli_epi32(q, 8), mask), w2));
    ag = _mm_andnot_si128(mask, _mm_add_epi16(ag, half));
    return _mm_or_si128(rb, ag);
}

// A pixel's weight (bits 8 to 15 of its coordinate) in both 16-bit halves of its lane.
inline __m128i weights(__m128i coordinate) {
    const __m128i w = _mm_and_si128(_mm_srli_epi32(coordinate, 8), _mm_set1_epi32(0xff));
    return _mm_or_si128(w, _mm_slli_epi32(w, 16));
}

void spanSse2(const Sampler& s, std::uint32_t* d, int count, std::uint32_t u, std::uint32_t v, std::uint32_t du,
              std::uint32_t dv, const std::uint32_t* background) {
    int i = 0;
    // Four pixels at a time while their neighbourhoods lie inside the image, one at a time else.
    if (count >= 4 && s.stride <= 0x7fff) {
        __m128i us = _mm_set_epi32(int(u + 3 * du), int(u + 2 * du), int(u + du), int(u));
        __m128i vs = _mm_set_epi32(int(v + 3 * dv), int(v + 2 * dv), int(v + dv), int(v));
        const __m128i du4 = _mm_set1_epi32(int(4 * du));
        const __m128i dv4 = _mm_set1_epi32(int(4 * dv));
        const __m128i below = _mm_set1_epi32(-1);
        const __m128i maxX = _mm_set1_epi32(s.maxX);
        const __m128i maxY = _mm_set1_epi32(s.maxY);
        const __m128i stride = _mm_set1_epi32(int(s.stride));
        const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
        alignas(16) std::int32_t offsets[4];
        alignas(16) std::uint32_t out[4];
        for (; i + 4 <= count; i += 4, us = _mm_add_epi32(us, du4), vs = _mm_add_epi32(vs, dv4)) {
            const __m128i xs = _mm_srai_epi32(us, 16);
            const __m128i ys = _mm_srai_epi32(vs, 16);
            const __m128i in = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(xs, below), _mm_cmpgt_epi32(maxX, xs)),
                                             _mm_and_si128(_mm_cmpgt_epi32(ys, below), _mm_cmpgt_epi32(maxY, ys)));
            if (_mm_movemask_epi8(in) != 0xffff) {
                for (int k = 0; k < 4; ++k) {
                    const std::uint32_t step = std::uint32_t(i + k);
                    blend(d + i + k, sampleSse2(s, neighbourhood(u + step * du, v + step * dv)), background);
                }
                continue;
            }
            // y × stride + x: y and the stride are below 2^15, so 16-bit products make it.
            const __m128i low = _mm_mullo_epi16(ys, stride);
            const __m128i high = _mm_mulhi_epu16(ys, stride);
            _mm_store_si128(reinterpret_cast<__m128i*>(offsets),
                            _mm_add_epi32(_mm_or_si128(low, _mm_slli_epi32(high, 16)), xs));
            const std::uint32_t* p0 = s.bits + offsets[0];
            const std::uint32_t* p1 = s.bits + offsets[1];
            const std::uint32_t* p2 = s.bits + offsets[2];
            const std::uint32_t* p3 = s.bits + offsets[3];
            auto pair = [](const std::uint32_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); };
            const __m128 top01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(p0), pair(p1)));
            const __m128 top23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(p2), pair(p3)));
            const __m128 bottom01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(p0 + s.stride), pair(p1 + s.stride)));
            const __m128 bottom23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(p2 + s.stride), pair(p3 + s.stride)));
            const __m128i topLeft = _mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i topRight = _mm_castps_si128(_mm_shuffle_ps(top01, top23, _MM_SHUFFLE(3, 1, 3, 1)));
            const __m128i bottomLeft = _mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(2, 0, 2, 0)));
            const __m128i bottomRight = _mm_castps_si128(_mm_shuffle_ps(bottom01, bottom23, _MM_SHUFFLE(3, 1, 3, 1)));
            const __m128i wy = weights(vs);
            const __m128i result = lerp4(lerp4(topLeft, bottomLeft, wy), lerp4(topRight, bottomRight, wy), weights(us));
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(result, opaque), opaque)) == 0xffff) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), result);
            } else {
                _mm_store_si128(reinterpret_cast<__m128i*>(out), result);
                for (int k = 0; k < 4; ++k) blend(d + i + k, out[k], background);
            }
        }
    }
    for (; i < count; ++i) {
        const std::uint32_t step = std::uint32_t(i);
        blend(d + i, sampleSse2(s, neighbourhood(u + step * du, v + step * dv)), background);
    }
}
#endif

std::uint32_t fixed(double value) { return std::uint32_t(std::int32_t(std::lround(value * 65536.0))); }

// The row's pixels of one tile, [lo, hi), none when lo >= hi.
struct Span {
    int lo = 0;
    int hi = 0;
};

Span spanOf(const PlanTile& tile, double ax, double ay, double bx, double by, int width) {
    Span span{0, width};
    keepAbove(cutAt(ax, bx, tile.column, width), span.lo, span.hi);
    keepBelow(cutAt(ax, bx, tile.column + 1, width), span.lo, span.hi);
    keepAbove(cutAt(ay, by, tile.row, width), span.lo, span.hi);
    keepBelow(cutAt(ay, by, tile.row + 1, width), span.lo, span.hi);
    return span;
}

void drawSpan(const Plan& plan, const PlanTile& tile, std::uint32_t* line, Span span, double ax, double ay, double bx,
              double by, const std::uint32_t* background) {
    // Source pixel coordinates of the first pixel's centre, from the image's pixel centres.
    const double u = std::clamp((ax + span.lo * bx - tile.column) * tile.width - 0.5, -1.0, tile.width + 1.0);
    const double v = std::clamp((ay + span.lo * by - tile.row) * tile.height - 0.5, -1.0, tile.height + 1.0);
    const Sampler sampler{tile.bits, tile.stride, tile.width - 1, tile.height - 1};
    const std::uint32_t du = fixed(bx * tile.width);
    const std::uint32_t dv = fixed(by * tile.height);
#if defined(VT_WARP_SSE2)
    if (!plan.portable) {
        spanSse2(sampler, line + span.lo, span.hi - span.lo, fixed(u), fixed(v), du, dv, background);
        return;
    }
#endif
    spanPortable(sampler, line + span.lo, span.hi - span.lo, fixed(u), fixed(v), du, dv, background);
}

// A row crosses few tiles of a level; past this many the row is filled first and drawn over.
constexpr int kMaxSpans = 64;

void warpRow(const Plan& plan, int y) {
    std::uint32_t* line = plan.bits + y * plan.stride;
    const int width = plan.width;
    std::size_t first = 0;
    // The first level's spans go straight over the background, which fills only the pixels between
    // them: each pixel is written once where that level covers it.
    if (!plan.levels.empty()) {
        const PlanLevel& level = plan.levels.front();
        const double ax = level.x0 + y * level.xy;
        const double ay = level.y0 + y * level.yy;
        std::pair<Span, const PlanTile*> spans[kMaxSpans];
        int count = 0;
        bool many = false;
        for (const PlanTile& tile : level.tiles) {
            if (y < tile.firstRow || y > tile.lastRow) continue;
            const Span span = spanOf(tile, ax, ay, level.xx, level.yx, width);
            if (span.lo >= span.hi) continue;
            if (count == kMaxSpans) {
                many = true;
                break;
            }
            spans[count++] = {span, &tile};
        }
        if (!many) {
            std::sort(spans, spans + count, [](const auto& a, const auto& b) { return a.first.lo < b.first.lo; });
            int filled = 0;
            for (int i = 0; i < count; ++i) {
                Span span = spans[i].first;
                if (span.lo > filled) std::fill(line + filled, line + span.lo, plan.background);
                span.lo = std::max(span.lo, filled);
                if (span.lo < span.hi) {
                    drawSpan(plan, *spans[i].second, line, span, ax, ay, level.xx, level.yx, &plan.background);
                }
                filled = std::max(filled, span.hi);
            }
            if (filled < width) std::fill(line + filled, line + width, plan.background);
            first = 1;
        }
    }
    if (first == 0) std::fill_n(line, width, plan.background);
    for (std::size_t l = first; l < plan.levels.size(); ++l) {
        const PlanLevel& level = plan.levels[l];
        const double ax = level.x0 + y * level.xy;
        const double ay = level.y0 + y * level.yy;
        for (const PlanTile& tile : level.tiles) {
            if (y < tile.firstRow || y > tile.lastRow) continue;
            const Span span = spanOf(tile, ax, ay, level.xx, level.yx, width);
            if (span.lo < span.hi) drawSpan(plan, tile, line, span, ax, ay, level.xx, level.yx, nullptr);
        }
    }
}

// One warp's rows, claimed chunk by chunk by whichever thread comes first. A helper that starts
// after every chunk is claimed touches nothing but this record, which it keeps alive.
struct Job {
    const Plan* plan = nullptr;
    int chunks = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};

    void run() {
        for (int chunk = next.fetch_add(1); chunk < chunks; chunk = next.fetch_add(1)) {
            const int end = std::min(plan->height, (chunk + 1) * kRowsPerChunk);
            for (int y = chunk * kRowsPerChunk; y < end; ++y) warpRow(*plan, y);
            if (done.fetch_add(1) + 1 == chunks) done.notify_all();
        }
    }

    void wait() {
        for (int seen = done.load(); seen < chunks; seen = done.load()) done.wait(seen);
    }
};

bool finite(double value) { return std::isfinite(value); }

}  // namespace
}  // namespace tile_warp

TileWarper::TileWarper(int threads, Kernel kernel) : kernel_(kernel) {
    if (threads <= 0) threads = std::clamp(QThread::idealThreadCount(), 1, 4);
    threads_ = threads;
    if (threads_ > 1) {
        pool_ = std::make_unique<QThreadPool>();
        pool_->setMaxThreadCount(threads_ - 1);
        pool_->setObjectName(QStringLiteral("tile warp"));
    }
}

TileWarper::~TileWarper() {
    if (pool_) pool_->waitForDone();
}

void TileWarper::warp(const WarpView& view, const std::vector<WarpLevel>& levels, QImage& target) {
    using namespace tile_warp;
    if (target.isNull() || target.format() != QImage::Format_ARGB32_Premultiplied) return;
    Plan plan;
    plan.bits = reinterpret_cast<std::uint32_t*>(target.bits());
    plan.stride = target.bytesPerLine() / 4;
    plan.width = target.width();
    plan.height = target.height();
    plan.background = view.background;
    plan.portable = kernel_ == Kernel::portable;

    const double ratio = view.devicePixelRatio;
    const double angle = view.rotation * kDegreesToRadians;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const bool usable = finite(ratio) && ratio > 0 && finite(c) && finite(s) && finite(view.origin.x()) &&
                        finite(view.origin.y()) && finite(view.centre.x()) && finite(view.centre.y());
    // Images in another format are drawn from a converted copy that lives until the warp is done.
    std::vector<QImage> converted;
    for (const WarpLevel& level : levels) {
        if (!usable || !finite(level.side) || level.side <= 0) continue;
        PlanLevel planned;
        // A device pixel's centre (x + ½, y + ½) / ratio on the screen; turned back about the
        // centre by the rotation, it lies at origin + d in the world.
        const double k = 1 / (ratio * level.side);
        const double px = 0.5 / ratio - view.centre.x();
        const double py = 0.5 / ratio - view.centre.y();
        planned.xx = c * k;
        planned.xy = s * k;
        planned.x0 = (view.origin.x() + c * px + s * py) / level.side;
        planned.yx = -s * k;
        planned.yy = c * k;
        planned.y0 = (view.origin.y() - s * px + c * py) / level.side;
        for (const WarpTile& tile : level.tiles) {
            if (!tile.image || tile.image->isNull()) continue;
            const QImage* image = tile.image;
            if (image->width() > kMaxSourceSide || image->height() > kMaxSourceSide) continue;
            if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32) {
                converted.push_back(image->convertToFormat(QImage::Format_ARGB32_Premultiplied));
                image = &converted.back();
                if (image->isNull()) continue;
            }
            PlanTile planTile;
            planTile.column = double(tile.column);
            planTile.row = double(tile.row);
            planTile.bits = reinterpret_cast<const std::uint32_t*>(image->constBits());
            planTile.stride = image->bytesPerLine() / 4;
            planTile.width = image->width();
            planTile.height = image->height();
            // The device rows of the tile's turned square, a row more on each side.
            double top = 1e300;
            double bottom = -1e300;
            for (int corner = 0; corner < 4; ++corner) {
                const double wx = (planTile.column + (corner & 1)) * level.side - view.origin.x();
                const double wy = (planTile.row + (corner >> 1)) * level.side - view.origin.y();
                const double sy = (view.centre.y() + s * wx + c * wy) * ratio;
                top = std::min(top, sy);
                bottom = std::max(bottom, sy);
            }
            if (!finite(top) || !finite(bottom) || bottom < -1 || top > plan.height + 1) continue;
            planTile.firstRow = int(std::max(std::floor(top) - 1, -1.0));
            planTile.lastRow = int(std::min(std::ceil(bottom) + 1, double(plan.height)));
            planned.tiles.push_back(planTile);
        }
        if (!planned.tiles.empty()) plan.levels.push_back(std::move(planned));
    }

    auto job = std::make_shared<Job>();
    job->plan = &plan;
    job->chunks = (plan.height + kRowsPerChunk - 1) / kRowsPerChunk;
    if (pool_ && std::int64_t(plan.width) * plan.height >= kParallelPixels) {
        const int helpers = std::min(threads_ - 1, job->chunks - 1);
        for (int i = 0; i < helpers; ++i) pool_->start([job] { job->run(); });
    }
    job->run();
    job->wait();
}

}  // namespace vt
