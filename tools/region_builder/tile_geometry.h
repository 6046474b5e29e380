#pragma once
// Polygon geometry for the basemap tiles: web-Mercator tile coordinates, ring simplification
// per zoom and clipping of rings to a tile's square. Integer tile units throughout.

#include <cstdint>
#include <vector>

namespace region_builder {

struct Point {
    double x = 0;
    double y = 0;
};
using Ring = std::vector<Point>;  // open: the last point is not the first again

struct Polygon {
    std::vector<Ring> rings;  // outer ring first, then holes
};

struct TilePoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const TilePoint&) const = default;
};
using TileRing = std::vector<TilePoint>;

// Longitude/latitude in degrees to web-Mercator world coordinates in [0, 1) (y grows south).
Point toWorld(double longitude, double latitude);

// Douglas-Peucker on an open ring, with `tolerance` in the ring's units; keeps at least the
// ring's extreme points, so a ring shrinks to nothing only when it is smaller than the tolerance.
Ring simplifyRing(const Ring& ring, double tolerance);

// Clips an open ring (in tile units) to [min, max]², keeping its orientation.
Ring clipRing(const Ring& ring, double min, double max);

// Rounds to integer tile units and drops repeated and collinear points; fewer than three
// points afterwards gives an empty ring.
TileRing quantize(const Ring& ring);

// Twice the signed area in tile units (y down): positive for an outer ring in the tile encoding.
double signedArea(const TileRing& ring);

}  // namespace region_builder
