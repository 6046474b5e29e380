#pragma once
// A decoded tile reduced to the source layers and properties that the style uses, priced by
// an estimate of its memory. Immutable once built and shared read-only (PreparedTilePtr).

#include "core/tile_key.h"
#include "mvt/mvt_tile.h"

#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vt {

enum class PreparedGeomType { point, line, polygon };

// "PreparedGeomType.point" and so on.
QString toString(PreparedGeomType type);

using PropertyMapPtr = std::shared_ptr<const PropertyMap>;

struct PreparedFeature {
    std::optional<std::int64_t> id;
    PreparedGeomType type = PreparedGeomType::point;
    // Polygons: one run per ring (open; outer and inner not told apart). Lines: one per part.
    // Points: one run with every point.
    std::vector<Ring> rings;
    // Only the wanted keys; never null.
    PropertyMapPtr properties;
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;
};

struct PreparedSourceLayer {
    std::int64_t extent = 4096;
    std::vector<PreparedFeature> features;
};

struct PreparedTile {
    PreparedTile(TileKey key, std::vector<std::pair<QString, PreparedSourceLayer>> layers, std::int64_t cost)
        : key(key), layers(std::move(layers)), cost(cost) {}

    // The layer of that name, or null.
    const PreparedSourceLayer* layer(const QString& name) const;

    TileKey key;
    // Source-layer name to layer, in tile order; names are unique.
    std::vector<std::pair<QString, PreparedSourceLayer>> layers;
    std::int64_t cost;
};

using PreparedTilePtr = std::shared_ptr<const PreparedTile>;

// What preparation keeps: source-layer name to the property keys to keep, or to nullopt for
// every property. Names and keys are in ascending order (UTF-16 code units), which the
// prepared-tile store's signature relies on. Built by the map layer from the style.
using WantedLayers = std::map<QString, std::optional<PropertyKeySet>>;

}  // namespace vt
