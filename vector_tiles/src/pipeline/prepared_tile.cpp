/*
 * Gives geometry types a text form and finds a prepared tile's layer by name.
 */
#include "pipeline/prepared_tile.h"

namespace vt {

QString toString(PreparedGeomType type) {
    switch (type) {
    case PreparedGeomType::point:
        return QStringLiteral("PreparedGeomType.point");
    case PreparedGeomType::line:
        return QStringLiteral("PreparedGeomType.line");
    case PreparedGeomType::polygon:
        break;
    }
    return QStringLiteral("PreparedGeomType.polygon");
}

// The pointer refers into this tile, so it is valid only while the tile lives.
const PreparedSourceLayer* PreparedTile::layer(const QString& name) const {
    for (const auto& [layerName, layer] : layers) {
        if (layerName == name) return &layer;
    }
    return nullptr;
}

}  // namespace vt
