#pragma once
// Cuts tile geometry to an axis-aligned rectangle before the rasterizer turns it into paths: polylines
// (with the distance along the uncut line at which each piece starts, so dashes continue across the cut)
// and polygon rings. Runs are flat lists of 32-bit floats x0, y0, x1, y1, … in source-layer units.
// Not re-entrant: one shared segment interval and run buffer serve every call (user-interface thread).

#include <cstddef>
#include <optional>
#include <vector>

namespace vt {

struct ClipRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

struct ClippedRuns {
    // Each with at least 2 points, in the order in which the line enters the rectangle.
    std::vector<std::vector<float>> runs;
    // Per run, the distance along the uncut line at which it begins; negative for the joined run of a
    // ring, measured backwards from the ring's first point.
    std::vector<double> startDistances;
    // Per run, whether it is to be closed: only a closed ring entirely inside, as one run.
    std::vector<bool> closed;
};

// With `closed` the segment from the last point back to the first belongs to the line.
ClippedRuns clipPolyline(const std::vector<float>& run, const ClipRect& rect, bool closed);

// The part of a ring inside the rectangle (Sutherland–Hodgman), without a repeated first point;
// absent when less than a triangle remains.
std::optional<std::vector<float>> clipRing(const std::vector<float>& run, const ClipRect& rect);

namespace detail {
// The capacity of the shared run buffer, in floats (it only grows).
std::size_t runScratchCapacity();
}  // namespace detail

}  // namespace vt
