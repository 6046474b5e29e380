/*
 * Resolves a feature's tag pairs against its layer's key and value tables when properties are
 * asked for. A set of wanted keys is first turned into a mask with one flag per key index, so a
 * caller can build it once per layer and reuse it for each feature instead of comparing strings
 * per tag.
 */
#include "mvt/mvt_tile.h"

namespace vt {

MvtException::MvtException(const QString& message)
    : std::runtime_error((QStringLiteral("MvtException: ") + message).toStdString()), message_(message) {}

QString toString(MvtGeomType type) {
    switch (type) {
    case MvtGeomType::point:
        return QStringLiteral("MvtGeomType.point");
    case MvtGeomType::lineString:
        return QStringLiteral("MvtGeomType.lineString");
    case MvtGeomType::polygon:
        return QStringLiteral("MvtGeomType.polygon");
    case MvtGeomType::unknown:
        break;
    }
    return QStringLiteral("MvtGeomType.unknown");
}

void PropertyMap::set(const QString& key, PropertyValue value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(key, std::move(value));
}

const PropertyValue* PropertyMap::find(const QString& key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

std::vector<bool> MvtLayer::keyMask(const PropertyKeySet* wanted) const {
    std::vector<bool> mask(keys.size(), wanted == nullptr);
    if (wanted) {
        for (std::size_t i = 0; i < keys.size(); ++i) mask[i] = wanted->count(keys[i]) != 0;
    }
    return mask;
}

PropertyMap MvtFeature::decodeProperties(const MvtLayer& layer, const PropertyKeySet* wanted) const {
    return decodeProperties(layer, layer.keyMask(wanted));
}

PropertyMap MvtFeature::decodeProperties(const MvtLayer& layer, const std::vector<bool>& keyMask) const {
    PropertyMap out;
    // An odd trailing index has no partner and is dropped: tags {0, 2, 1} yield only the pair of
    // key 0 and value 2.
    for (std::size_t i = 0; i + 1 < tags.size(); i += 2) {
        const std::size_t key = tags[i];
        const std::size_t value = tags[i + 1];
        // A pair that points outside either table is skipped, so a bad index costs one property
        // and not the whole feature.
        if (key >= layer.keys.size() || value >= layer.values.size()) continue;
        if (key >= keyMask.size() || !keyMask[key]) continue;
        out.set(layer.keys[key], layer.values[value]);
    }
    return out;
}

}  // namespace vt
