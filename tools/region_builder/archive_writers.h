#pragma once
// The encoders behind the region builder, all deterministic (same input, same bytes): vector
// tiles (protocol buffers), gzip, a PMTiles version 3 archive, and a ZIP of regular files.

#include "tile_geometry.h"

#include <QByteArray>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace region_builder {

struct TilePolygon {
    std::vector<TileRing> rings;  // outer ring first (positive area), then holes (negative area)
};

struct TileLayer {
    std::string name;
    std::vector<TilePolygon> polygons;
};

// One vector tile (version 2 layers, extent `extent`) with polygon features numbered from 1.
QByteArray encodeVectorTile(const std::vector<TileLayer>& layers, std::uint32_t extent);

// A gzip stream at the highest level, with no file name and a zero time stamp.
QByteArray gzip(const QByteArray& bytes);

struct ArchiveTile {
    int z = 0;
    int x = 0;
    int y = 0;
    QByteArray bytes;  // as stored (gzip-compressed)
};

struct ArchiveBounds {
    double west = 0;
    double south = 0;
    double east = 0;
    double north = 0;
};

// The PMTiles tile id of z/x/y.
std::uint64_t tileId(int z, std::uint32_t x, std::uint32_t y);

// A PMTiles v3 archive of gzip-compressed vector tiles with a gzip-compressed root directory
// and metadata; equal tiles are stored once, consecutive equal tiles share one run. `bounds` is
// the area the tiles cover, `center` (longitude, latitude) the place to show first.
QByteArray writePmTiles(std::vector<ArchiveTile> tiles, const QByteArray& metadataJson, const ArchiveBounds& bounds,
                        int minZoom, int maxZoom, std::pair<double, double> center, int centerZoom);

// A ZIP whose entries are regular files in the given order, deflated unless storing is smaller,
// all stamped with one fixed time.
QByteArray writeZip(const std::vector<std::pair<std::string, QByteArray>>& files);

}  // namespace region_builder
