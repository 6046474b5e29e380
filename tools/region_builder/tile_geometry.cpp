// Polygon geometry for the basemap tiles: projection, simplification and clipping.

#include "tile_geometry.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace region_builder {

// The equator and the zero meridian meet at (0.5, 0.5): at latitude 0 the logarithm's argument is
// 0 + 1, so its term vanishes. North gives a smaller y. Latitudes beyond about 85.05 degrees
// either way fall outside the unit square, because the projection runs to infinity at the poles.
Point toWorld(double longitude, double latitude) {
    const double x = (longitude + 180.0) / 360.0;
    const double phi = latitude * std::numbers::pi / 180.0;
    const double y = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0;
    return {x, y};
}

namespace {

double distanceToSegment(const Point& p, const Point& a, const Point& b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    // A segment whose ends coincide has no direction, so t stays 0 and the result is the distance
    // to that single point.
    double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0;
    // Clamping measures to the segment, not to its infinite line. For p (13, 4) and the segment
    // (0, 0) to (10, 0), t falls from 1.3 to 1 and the distance is 5.
    t = std::clamp(t, 0.0, 1.0);
    const double ex = a.x + t * dx - p.x;
    const double ey = a.y + t * dy - p.y;
    return std::sqrt(ex * ex + ey * ey);
}

// Marks the interior points to keep between two indices; the ends are left to the caller, which
// must mark them itself. Both indices must be valid in `points`.
void douglasPeucker(const Ring& points, std::size_t first, std::size_t last, double tolerance,
                    std::vector<bool>& keep) {
    // Iterative, so a long coast cannot exhaust the stack.
    std::vector<std::pair<std::size_t, std::size_t>> spans{{first, last}};
    while (!spans.empty()) {
        const auto [from, to] = spans.back();
        spans.pop_back();
        // Starting below zero lets even a point at distance 0 become the candidate, while a span
        // without interior points stays at -1 and is not split.
        double worst = -1;
        std::size_t at = from;
        for (std::size_t i = from + 1; i < to; ++i) {
            const double d = distanceToSegment(points[i], points[from], points[to]);
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
        if (worst > tolerance) {
            keep[at] = true;
            spans.push_back({from, at});
            spans.push_back({at, to});
        }
    }
}

}  // namespace

// Rings of fewer than four points come back unchanged. Larger ones always keep the first point and
// the one farthest from it, so the result can have just two points; quantize() later empties such
// a ring.
Ring simplifyRing(const Ring& ring, double tolerance) {
    if (ring.size() < 4) return ring;
    // Split the closed ring at its first point and at the point farthest from it.
    std::size_t far = 0;
    double best = -1;
    for (std::size_t i = 1; i < ring.size(); ++i) {
        const double dx = ring[i].x - ring[0].x;
        const double dy = ring[i].y - ring[0].y;
        if (dx * dx + dy * dy > best) {
            best = dx * dx + dy * dy;
            far = i;
        }
    }
    Ring closed = ring;
    // The repeated first point turns the closing edge into part of the second span, so it is
    // simplified like the others.
    closed.push_back(ring[0]);
    std::vector<bool> keep(closed.size(), false);
    keep[0] = keep[far] = keep[closed.size() - 1] = true;
    douglasPeucker(closed, 0, far, tolerance, keep);
    douglasPeucker(closed, far, closed.size() - 1, tolerance, keep);
    Ring out;
    // Stops before the repeated first point, so the result is open again.
    for (std::size_t i = 0; i + 1 < closed.size(); ++i)
        if (keep[i]) out.push_back(closed[i]);
    return out;
}

namespace {

// One Sutherland-Hodgman pass against the half-plane `inside`.
template <typename Inside, typename Cross>
Ring clipEdge(const Ring& ring, Inside inside, Cross cross) {
    Ring out;
    if (ring.empty()) return out;
    // Starting from the last point makes the closing edge the first one tested.
    Point previous = ring.back();
    bool previousIn = inside(previous);
    for (const Point& current : ring) {
        const bool currentIn = inside(current);
        // The crossing goes in before the current point, which preserves the ring's order. `cross`
        // runs only for ends on opposite sides of the border, so their coordinates differ and its
        // division is never by zero.
        if (currentIn != previousIn) out.push_back(cross(previous, current));
        if (currentIn) out.push_back(current);
        previous = current;
        previousIn = currentIn;
    }
    return out;
}

}  // namespace

Ring clipRing(const Ring& ring, double min, double max) {
    // The border coordinate is copied exactly instead of interpolated. With x = 0, the edge (-2,
    // 0) to (2, 4) yields (0, 2).
    auto atX = [](double x) {
        return [x](const Point& a, const Point& b) { return Point{x, a.y + (b.y - a.y) * (x - a.x) / (b.x - a.x)}; };
    };
    auto atY = [](double y) {
        return [y](const Point& a, const Point& b) { return Point{a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y), y}; };
    };
    // Each pass clips what the previous one left; an empty ring passes through the rest unchanged.
    Ring out = clipEdge(
        ring, [min](const Point& p) { return p.x >= min; }, atX(min));
    out = clipEdge(
        out, [max](const Point& p) { return p.x <= max; }, atX(max));
    out = clipEdge(
        out, [min](const Point& p) { return p.y >= min; }, atY(min));
    out = clipEdge(
        out, [max](const Point& p) { return p.y <= max; }, atY(max));
    return out;
}

TileRing quantize(const Ring& ring) {
    TileRing out;
    for (const Point& p : ring) {
        const TilePoint q{static_cast<std::int32_t>(std::lround(p.x)), static_cast<std::int32_t>(std::lround(p.y))};
        // Distinct points can round to the same unit, for example 2.6 and 3.4 both to 3.
        if (!out.empty() && out.back() == q) continue;
        out.push_back(q);
    }
    while (out.size() > 1 && out.front() == out.back()) out.pop_back();
    // Drop points that lie on the line through their neighbours (clipping leaves many along the edges).
    bool changed = true;
    // Passes repeat until one removes nothing, since a removal gives the points beside it new
    // neighbours and may make them collinear too.
    while (changed && out.size() >= 3) {
        changed = false;
        for (std::size_t i = 0; i < out.size() && out.size() >= 3; ++i) {
            const TilePoint& a = out[(i + out.size() - 1) % out.size()];
            const TilePoint& b = out[i];
            const TilePoint& c = out[(i + 1) % out.size()];
            // Zero when a, b and c are collinear, including a spike that runs out and back. The
            // products are taken in 64 bits because two 32-bit differences can multiply beyond 32
            // bits.
            const std::int64_t cross = std::int64_t(b.x - a.x) * (c.y - a.y) - std::int64_t(b.y - a.y) * (c.x - a.x);
            if (cross == 0) {
                out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
                // Revisits the same index, which now holds the next point. At index 0 the unsigned
                // value wraps round and the loop's increment brings it back to 0.
                --i;
            }
        }
    }
    if (out.size() < 3) out.clear();
    return out;
}

// Shoelace sum, left undivided. The square (0, 0), (10, 0), (10, 10), (0, 10) gives 200, and the
// reverse order gives -200.
double signedArea(const TileRing& ring) {
    double sum = 0;
    for (std::size_t i = 0; i < ring.size(); ++i) {
        const TilePoint& a = ring[i];
        const TilePoint& b = ring[(i + 1) % ring.size()];
        sum += double(a.x) * b.y - double(b.x) * a.y;
    }
    return sum;
}

}  // namespace region_builder
