#pragma once
// The input of one display tile's rendering, built by the map layer: its key, the prepared data tile
// of each style source, raster tiles, and finer tiles that stand in while a source's own tile is missing.
// Also the evaluation context of one prepared feature, shared by the rasterizer and the symbol layout.

#include "core/tile_key.h"
#include "pipeline/prepared_tile.h"
#include "results/raster_tile.h"
#include "style/expression.h"

#include <QString>

#include <map>
#include <vector>

namespace vt {

struct DisplayTileData {
    TileKey key;
    // Usually the data key of the display tile (one zoom coarser), per style source.
    std::map<QString, PreparedTilePtr> sources;
    std::map<QString, RasterTilePtr> rasters;
    // Used only for a source that has no entry in `sources`.
    std::map<QString, std::vector<PreparedTilePtr>> descendantSources;
    std::map<QString, std::vector<RasterTilePtr>> descendantRasters;
};

GeometryType geometryTypeOf(PreparedGeomType type);

// A feature's properties as expression values, in their order.
MapPtr featureProperties(const PropertyMap& properties);

}  // namespace vt
