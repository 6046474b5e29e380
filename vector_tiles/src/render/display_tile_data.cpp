// Display tile data: the conversions from prepared features to what style expressions read.

#include "render/display_tile_data.h"

namespace vt {

GeometryType geometryTypeOf(PreparedGeomType type) {
    switch (type) {
    case PreparedGeomType::point:
        return GeometryType::Point;
    case PreparedGeomType::line:
        return GeometryType::LineString;
    case PreparedGeomType::polygon:
        return GeometryType::Polygon;
    }
    // A value that matches none of the cases falls through to None instead of leaving the result
    // undefined.
    return GeometryType::None;
}

// Copies each property into a new map in iteration order; an empty set takes the shared empty map
// and allocates nothing.
MapPtr featureProperties(const PropertyMap& properties) {
    if (properties.empty()) return ValueMap::emptyMap();
    std::vector<ValueMap::Entry> entries;
    entries.reserve(properties.size());
    for (const auto& [key, value] : properties) {
        ExpressionValue converted = std::visit(
            [](const auto& v) -> ExpressionValue {
                using V = std::decay_t<decltype(v)>;
                // A property without a value becomes a default-constructed expression value. The
                // other alternatives go to a constructor as they are, so a type newly added to the
                // variant must be one that ExpressionValue accepts.
                if constexpr (std::is_same_v<V, std::monostate>) {
                    return ExpressionValue();
                } else {
                    return ExpressionValue(v);
                }
            },
            value);
        entries.emplace_back(key, std::move(converted));
    }
    return std::make_shared<const ValueMap>(std::move(entries));
}

}  // namespace vt
