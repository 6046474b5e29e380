// The geometry clipper: Liang–Barsky per segment for polylines, rebuilding the runs in one shared
// buffer, and Sutherland–Hodgman against the four edges for rings, ping-ponging between two buffers.

#include "render/geometry_clipper.h"

#include <algorithm>
#include <cmath>

namespace vt {
namespace {

// The parametric interval of one segment that lies inside the rectangle; shared by all calls.
struct SegmentClip {
    // Fractions of the segment, 0 at its start and 1 at its end; they describe the kept part only
    // after clip has returned true, since a failed clip stops partway.
    double t0 = 0;
    double t1 = 1;

    // Narrows the interval by one rectangle side after another. With left 0 and right 10, a level
    // segment from x0 = -5 with dx = 20 gets t0 = 5/20 = 0.25 from the left side and t1 = 15/20 =
    // 0.75 from the right.
    bool clip(const ClipRect& rect, double x0, double y0, double dx, double dy) {
        t0 = 0;
        t1 = 1;
        return edge(-dx, x0 - rect.left) && edge(dx, rect.right - x0) && edge(-dy, y0 - rect.top) &&
               edge(dy, rect.bottom - y0);
    }

    // Negative p means the segment heads inwards across this side, so the crossing can only raise
    // t0; positive p means it heads outwards and can only lower t1.
    bool edge(double p, double q) {
        if (p == 0) return q >= 0;  // parallel: a segment on the edge line itself is inside
        const double r = q / p;
        if (p > 0) {
            if (r < t0) return false;
            t1 = std::min(t1, r);
        } else {
            if (r > t1) return false;
            t0 = std::max(t0, r);
        }
        return true;
    }
};

SegmentClip& segmentClip() {
    static SegmentClip clip;
    return clip;
}

std::vector<float>& runScratch() {
    static std::vector<float> scratch(512);
    return scratch;
}

// Doubles the buffer until it fits, so 514 floats asked of 512 give 1024. The copy keeps the
// points of the run being gathered, and the floor of 1 lets the doubling get away from zero.
void growRunScratch(std::size_t needed) {
    std::vector<float>& scratch = runScratch();
    if (needed <= scratch.size()) return;
    std::size_t capacity = std::max<std::size_t>(scratch.size() * 2, 1);
    while (capacity < needed) capacity *= 2;
    std::vector<float> grown(capacity);
    std::copy(scratch.begin(), scratch.end(), grown.begin());
    scratch.swap(grown);
}

}  // namespace

// Follows the line segment by segment, gathering the visible part in the shared buffer and copying
// it out whenever the line leaves the rectangle. The uncut length is summed in acc, hidden
// segments included, so that every run knows where it starts.
ClippedRuns clipPolyline(const std::vector<float>& run, const ClipRect& rect, bool closed) {
    ClippedRuns out;
    const std::size_t n = run.size() / 2;
    if (n < 2) return out;

    SegmentClip& seg = segmentClip();
    bool open = false;
    std::size_t count = 0;
    double runStart = 0;
    double acc = 0;
    bool reachedEnd = false;

    auto append = [&](double x, double y) {
        growRunScratch(count + 2);
        std::vector<float>& scratch = runScratch();
        scratch[count] = static_cast<float>(x);
        scratch[count + 1] = static_cast<float>(y);
        count += 2;
    };
    // A run needs two points, that is four floats; anything shorter is dropped. The buffer is
    // reset either way.
    auto flush = [&] {
        if (open && count >= 4) {
            const std::vector<float>& scratch = runScratch();
            out.runs.emplace_back(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(count));
            out.startDistances.push_back(runStart);
        }
        open = false;
        count = 0;
    };

    const std::size_t segments = closed ? n : n - 1;
    for (std::size_t i = 0; i < segments; ++i) {
        const std::size_t j = (i + 1) % n;
        const double x0 = run[2 * i];
        const double y0 = run[2 * i + 1];
        const double dx = double(run[2 * j]) - x0;
        const double dy = double(run[2 * j + 1]) - y0;
        const double length = std::sqrt(dx * dx + dy * dy);
        if (length == 0) continue;
        // The strict comparison turns away a segment that merely touches the rectangle at one
        // point.
        if (seg.clip(rect, x0, y0, dx, dy) && seg.t1 > seg.t0) {
            const double t0 = seg.t0;
            const double t1 = seg.t1;
            // With a run open and t0 at 0, the segment's start is already in the buffer as the
            // previous end, so only the new end is added.
            if (!open || t0 > 0) {
                flush();
                open = true;
                runStart = acc + t0 * length;
                append(x0 + t0 * dx, y0 + t0 * dy);
            }
            append(x0 + t1 * dx, y0 + t1 * dy);
            if (t1 < 1) {
                flush();
            } else if (closed && i == n - 1) {
                reachedEnd = true;
            }
        } else {
            flush();
        }
        acc += length;
    }
    flush();

    // The ring's first point lies inside and cut the visible line in two there: the last run ends
    // where the first begins. A single run means nothing was cut, so it is simply closed.
    if (closed && reachedEnd && !out.runs.empty() && out.startDistances.front() == 0) {
        if (out.runs.size() == 1) {
            out.closed.assign(1, true);
            return out;
        }
        std::vector<float> last = std::move(out.runs.back());
        const double lastStart = out.startDistances.back();
        out.runs.pop_back();
        out.startDistances.pop_back();
        const std::vector<float>& first = out.runs.front();
        // Skips the first run's opening point, which the last run already ends with.
        last.insert(last.end(), first.begin() + 2, first.end());
        out.runs.front() = std::move(last);
        // On a ring 40 long whose last run starts at 35, the joined run starts at -5, which puts
        // the ring's first point back at 0.
        out.startDistances.front() = lastStart - acc;
    }
    out.closed.assign(out.runs.size(), false);
    return out;
}

// Each side's output ring is the next side's input. A concave ring cut into several parts stays
// one ring, its parts linked by edges along the side.
std::optional<std::vector<float>> clipRing(const std::vector<float>& run, const ClipRect& rect) {
    std::size_t m = run.size() & ~std::size_t(1);
    if (m < 6) return std::nullopt;
    std::vector<float> a(m + 16);
    std::copy(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(m), a.begin());
    std::vector<float> b(m + 16);

    enum Edge { Left, Right, Top, Bottom };
    for (Edge edge : {Left, Right, Top, Bottom}) {
        // A vertex writes at most two points, the crossing and itself, so m input floats give at
        // most 2 * m output floats.
        if (b.size() < 2 * m + 8) b.assign(2 * m + 8, 0.0f);
        const double bound = edge == Left    ? rect.left
                             : edge == Right ? rect.right
                             : edge == Top   ? rect.top
                                             : rect.bottom;
        auto inside = [&](double x, double y) {
            switch (edge) {
            case Left:
                return x >= bound;
            case Right:
                return x <= bound;
            case Top:
                return y >= bound;
            case Bottom:
                return y <= bound;
            }
            return false;
        };
        std::size_t written = 0;
        auto write = [&](double x, double y) {
            b[written] = static_cast<float>(x);
            b[written + 1] = static_cast<float>(y);
            written += 2;
        };
        // Starting from the last vertex brings the closing edge into the loop.
        double px = a[m - 2];
        double py = a[m - 1];
        bool prevInside = inside(px, py);
        for (std::size_t k = 0; k < m; k += 2) {
            const double cx = a[k];
            const double cy = a[k + 1];
            const bool curInside = inside(cx, cy);
            // The ends lie on different sides of the bound, so the divisor below is not zero. With
            // left at 0, the edge from (-2, 0) to (2, 8) crosses at y = 0 + 8 * 2 / 4 = 4. The
            // crossing goes in before the vertex to keep the ring's order.
            if (curInside != prevInside) {
                if (edge == Left || edge == Right) {
                    write(bound, py + (cy - py) * (bound - px) / (cx - px));
                } else {
                    write(px + (cx - px) * (bound - py) / (cy - py), bound);
                }
            }
            if (curInside) write(cx, cy);
            px = cx;
            py = cy;
            prevInside = curInside;
        }
        if (written < 6) return std::nullopt;
        m = written;
        a.swap(b);
    }
    return std::vector<float>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(m));
}

namespace detail {
std::size_t runScratchCapacity() { return runScratch().size(); }
}  // namespace detail

}  // namespace vt
