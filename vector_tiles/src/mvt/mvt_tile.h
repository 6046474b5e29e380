#pragma once
// The decoded form of one vector tile: layers of features whose geometry has already been run
// through the drawing commands. Properties stay as raw key/value index pairs until a caller asks
// for the keys it wants. Immutable once built.

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <set>
#include <utility>
#include <variant>
#include <vector>

namespace vt {

// A malformed tile; the text form is "MvtException: " + message.
class MvtException : public std::runtime_error {
public:
    explicit MvtException(const QString& message);
    const QString& message() const { return message_; }

private:
    QString message_;
};

enum class MvtGeomType { unknown = 0, point = 1, lineString = 2, polygon = 3 };

// "MvtGeomType.point" and so on.
QString toString(MvtGeomType type);

// Text, double, 64-bit integer or boolean; monostate is absent.
using PropertyValue = std::variant<std::monostate, QString, double, std::int64_t, bool>;

// Keys to values in the order they were first seen; a later value for a key replaces the earlier.
class PropertyMap {
public:
    using Entry = std::pair<QString, PropertyValue>;

    void set(const QString& key, PropertyValue value);
    // Null when the map has no such key.
    const PropertyValue* find(const QString& key) const;
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry>& entries() const { return entries_; }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }

private:
    std::vector<Entry> entries_;
};

using PropertyKeySet = std::set<QString>;
// One run of interleaved x, y in extent units.
using Ring = std::vector<float>;

struct MvtLayer;

struct MvtFeature {
    std::int64_t id = 0;
    MvtGeomType type = MvtGeomType::unknown;
    std::vector<std::uint32_t> tags;
    std::vector<Ring> rings;
    double minX = 0;
    double minY = 0;
    double maxX = 0;
    double maxY = 0;

    // The feature's properties; `wanted` null takes every key. `layer` is the feature's own layer.
    PropertyMap decodeProperties(const MvtLayer& layer, const PropertyKeySet* wanted) const;
    // The same with the wanted keys given per key index of the layer (see MvtLayer::keyMask).
    PropertyMap decodeProperties(const MvtLayer& layer, const std::vector<bool>& keyMask) const;
};

struct MvtLayer {
    QString name;
    std::int64_t extent = 4096;
    std::vector<QString> keys;
    std::vector<PropertyValue> values;
    std::vector<MvtFeature> features;

    // For every key index, whether its key is in `wanted` (every key when `wanted` is null).
    std::vector<bool> keyMask(const PropertyKeySet* wanted) const;
};

struct MvtTile {
    std::vector<MvtLayer> layers;
};

}  // namespace vt
