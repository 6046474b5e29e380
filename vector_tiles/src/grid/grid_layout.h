#pragma once
// The display tiles (256 units wide) that cover a camera: one integer zoom and an inclusive
// column and row range, one tile beyond the visible box on every side. Columns are not wrapped.

#include "core/tile_key.h"
#include "map_view/map_camera.h"

#include <QRectF>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt {

// What the grid needs of the map view's camera: the fractional zoom, the centre, and the
// logical-pixel size of the axis-aligned box that holds the rotated viewport.
struct GridCamera {
    double zoom = 0;
    double latitude = 0;
    double longitude = 0;
    double width = 0;
    double height = 0;
};

class GridLayout {
public:
    GridLayout(int zoom, std::int64_t minX, std::int64_t maxX, std::int64_t minY, std::int64_t maxY)
        : zoom(zoom), minX(minX), maxX(maxX), minY(minY), maxY(maxY) {}

    static GridLayout forCamera(const GridCamera& camera);
    // The map view's camera: its zoom, centre and the box around its rotated viewport.
    static GridLayout forCamera(const platform::MapCamera& camera);

    // Every key of the grid, nearest the grid's centre first.
    std::vector<TileKey> keysByDistance() const;

    friend bool operator==(const GridLayout& a, const GridLayout& b) {
        return a.zoom == b.zoom && a.minX == b.minX && a.maxX == b.maxX && a.minY == b.minY && a.maxY == b.maxY;
    }

    int zoom;
    std::int64_t minX;
    std::int64_t maxX;
    std::int64_t minY;
    std::int64_t maxY;
};

struct GridLayoutHash {
    std::size_t operator()(const GridLayout& grid) const noexcept;
};

// A display tile's rectangle in world pixels at a fractional camera zoom.
QRectF displayTileRect(const TileKey& key, double zoom);

// Spherical web Mercator: world pixels at an integer zoom, 256 * 2^zoom per side.
double worldPixelX(double longitude, int zoom);
double worldPixelY(double latitude, int zoom);

}  // namespace vt
