/*
 * Turns raw tile bytes into a prepared tile: inflate if needed, decode, then keep only the wanted
 * layers, features of known geometry type and wanted properties, adding up a memory estimate on
 * the way. It keeps no state between calls except one shared empty property map, and exceptions
 * from inflating or decoding pass to the caller.
 */
#include "pipeline/tile_processor.h"

#include "mvt/mvt_decoder.h"
#include "pipeline/prepare_gunzip_io.h"

namespace vt {

namespace {

// One map serves every feature without properties, which saves an allocation each. Initialisation
// of a local static is thread-safe, which matters as workers may get here at once.
const PropertyMapPtr& sharedEmptyProperties() {
    static const PropertyMapPtr empty = std::make_shared<const PropertyMap>();
    return empty;
}

std::optional<PreparedGeomType> preparedType(MvtGeomType type) {
    switch (type) {
    case MvtGeomType::point:
        return PreparedGeomType::point;
    case MvtGeomType::lineString:
        return PreparedGeomType::line;
    case MvtGeomType::polygon:
        return PreparedGeomType::polygon;
    case MvtGeomType::unknown:
        break;
    }
    return std::nullopt;
}

}  // namespace

PreparedTile prepareTileSync(PrepareInput input) {
    MvtTile tile = decodeMvt(maybeGunzip(input.bytes));
    std::int64_t cost = 128;
    std::vector<std::pair<QString, PreparedSourceLayer>> layers;
    for (auto& layer : tile.layers) {
        const auto wantedIt = input.wanted.find(layer.name);
        if (wantedIt == input.wanted.end()) continue;
        const auto& props = wantedIt->second;
        // An empty key set means no properties, while nullopt means all of them; only the first
        // skips decoding tags.
        const bool noProperties = props && props->empty();
        std::vector<bool> mask;
        if (!noProperties) {
            mask.assign(layer.keys.size(), !props);
            if (props) {
                for (std::size_t i = 0; i < layer.keys.size(); ++i) mask[i] = props->count(layer.keys[i]) != 0;
            }
        }
        PreparedSourceLayer prepared;
        prepared.extent = layer.extent;
        prepared.features.reserve(layer.features.size());
        for (auto& feature : layer.features) {
            const auto type = preparedType(feature.type);
            if (!type) continue;
            PreparedFeature out;
            out.properties = noProperties ? sharedEmptyProperties()
                                          : std::make_shared<const PropertyMap>(feature.decodeProperties(layer, mask));
            // A ring of three points holds 6 floats and adds 4 * 6 + 16 = 40; two properties then
            // add 48 * 2 + 32 = 128.
            for (const auto& ring : feature.rings) cost += 4 * static_cast<std::int64_t>(ring.size()) + 16;
            cost += 48 * static_cast<std::int64_t>(out.properties->size()) + 32;
            // Id 0 is also the decoded feature's default, so it is passed on as no id.
            if (feature.id != 0) out.id = feature.id;
            out.type = *type;
            out.rings = std::move(feature.rings);
            out.minX = feature.minX;
            out.minY = feature.minY;
            out.maxX = feature.maxX;
            out.maxY = feature.maxY;
            prepared.features.push_back(std::move(out));
        }
        if (prepared.features.empty()) continue;
        bool replaced = false;
        // Keeps names unique: a later layer of the same name takes over the earlier one's
        // position.
        for (auto& [name, existing] : layers) {
            if (name == layer.name) {
                existing = std::move(prepared);
                replaced = true;
                break;
            }
        }
        if (!replaced) layers.emplace_back(layer.name, std::move(prepared));
    }
    return PreparedTile(TileKey(input.z, input.x, input.y), std::move(layers), cost);
}

}  // namespace vt
