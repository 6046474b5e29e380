#pragma once
// Tile addresses and the mapping between display, data and style zooms.
// Display keys keep unwrapped columns (the world repeats horizontally); data keys are wrapped
// once, when they are formed from a display key.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace vt {

struct TileFraction {
    double xFraction = 0;
    double yFraction = 0;
    double scale = 1;
};

class TileKey {
public:
    constexpr TileKey(std::int64_t z, std::int64_t x, std::int64_t y) : z(z), x(x), y(y) {}

    // (z, x mod 2^z, y) with a Euclidean modulo; throws std::invalid_argument for z outside 0..62.
    static TileKey wrapped(std::int64_t z, std::int64_t x, std::int64_t y);

    // The coarser key at `zoom` (at most z) that contains this one; arithmetic shifts, not wrapped.
    TileKey ancestorAt(std::int64_t zoom) const;

    // Where this key lies inside the coarser `ancestor`, in units of the ancestor's width.
    TileFraction fractionOf(const TileKey& ancestor) const;

    QString toString() const;

    friend constexpr bool operator==(const TileKey& a, const TileKey& b) {
        return a.z == b.z && a.x == b.x && a.y == b.y;
    }

    std::int64_t z;
    std::int64_t x;
    std::int64_t y;
};

struct TileKeyHash {
    std::size_t operator()(const TileKey& key) const noexcept;
};

// Folds one integer into a running hash (the tile key's and the grid's).
inline void hashMix(std::size_t& seed, std::int64_t value) {
    seed ^= std::hash<std::int64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// The data tile drawn by a display tile: one zoom coarser, clamped to the source's range;
// absent when the display zoom lies below the range (or the range is empty).
std::optional<TileKey> dataKeyForDisplay(const TileKey& displayKey, std::int64_t minZoom, std::int64_t maxZoom);

// The zoom at which style properties are evaluated: max(zoom - 1, 0); NaN stays NaN.
double styleZoom(double zoom);

// The key itself and at most five ancestors, never coarser than minZoom nor above zoom 0;
// the first value that `lookup` gives.
template <typename Lookup>
auto findWithAncestors(TileKey key, std::int64_t minZoom, Lookup&& lookup)
    -> std::invoke_result_t<Lookup&, const TileKey&> {
    for (int step = 0; step < 6; ++step) {
        auto found = lookup(static_cast<const TileKey&>(key));
        if (found) return found;
        if (key.z == 0 || key.z <= minZoom) break;
        key = key.ancestorAt(key.z - 1);
    }
    return {};
}

namespace detail {
template <typename Lookup, typename Value>
void collectDescendants(const TileKey& key, std::int64_t maxZoom, Lookup& lookup, std::vector<Value>& out, int depth) {
    if (key.z >= maxZoom) return;
    const TileKey children[4] = {{key.z + 1, 2 * key.x, 2 * key.y},
                                 {key.z + 1, 2 * key.x + 1, 2 * key.y},
                                 {key.z + 1, 2 * key.x, 2 * key.y + 1},
                                 {key.z + 1, 2 * key.x + 1, 2 * key.y + 1}};
    for (const auto& child : children) {
        auto found = lookup(child);
        if (found) {
            out.push_back(std::move(*found));
        } else if (depth == 0) {
            collectDescendants(child, maxZoom, lookup, out, 1);
        }
    }
}
}  // namespace detail

// The values found among the children, and for each child not found among its own children:
// at most 16 values, depth first, children in the order NW, NE, SW, SE.
template <typename Lookup>
auto findDescendants(const TileKey& key, std::int64_t maxZoom, Lookup&& lookup) {
    using Found = std::invoke_result_t<Lookup&, const TileKey&>;
    using Value = typename std::remove_cvref_t<Found>::value_type;
    std::vector<Value> out;
    detail::collectDescendants(key, maxZoom, lookup, out, 0);
    return out;
}

}  // namespace vt

template <>
struct std::hash<vt::TileKey> {
    std::size_t operator()(const vt::TileKey& key) const noexcept { return vt::TileKeyHash{}(key); }
};
