/*
 * Does the integer arithmetic that relates tile addresses across zooms. A display key is shifted
 * down to its data zoom and its column wrapped there, whereas ancestorAt() leaves columns
 * unwrapped. fractionOf() therefore compares columns modulo the world's width, so either form can
 * be used.
 */
#include "core/tile_key.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace vt {

namespace {

// Arithmetic shift that stays defined for any distance.
std::int64_t shiftRight(std::int64_t value, std::int64_t distance) {
    // Shifting by the type's width or more is undefined; 0 and -1 are the values a long arithmetic
    // shift settles at.
    if (distance >= 63) return value < 0 ? -1 : 0;
    return value >> distance;
}

// Euclidean modulo by 2^z, z in 0..62.
std::int64_t wrapColumn(std::int64_t value, std::int64_t z) {
    // Masking the two's complement bits also wraps negative columns: at zoom 3, column -1 becomes
    // 7.
    const auto mask = (std::uint64_t{1} << z) - 1;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(value) & mask);
}

}  // namespace

TileKey TileKey::wrapped(std::int64_t z, std::int64_t x, std::int64_t y) {
    if (z < 0 || z > 62) throw std::invalid_argument("tile zoom outside 0..62");
    return {z, wrapColumn(x, z), y};
}

TileKey TileKey::ancestorAt(std::int64_t zoom) const {
    if (zoom > z) throw std::invalid_argument("ancestor zoom above the key's zoom");
    const auto d = z - zoom;
    return {zoom, shiftRight(x, d), shiftRight(y, d)};
}

TileFraction TileKey::fractionOf(const TileKey& ancestor) const {
    if (ancestor.z > z) throw std::invalid_argument("ancestor finer than the key");
    if (z > 62 || ancestor.z < 0) throw std::invalid_argument("tile zoom outside 0..62");
    const auto d = z - ancestor.z;
    const double n = std::ldexp(1.0, static_cast<int>(d));
    // Unsigned arithmetic: the column difference is taken modulo 2^z, where it is meaningful.
    const auto origin = static_cast<std::uint64_t>(ancestor.x) << d;
    // For 3/5/2 in 1/1/0, d is 2 and n is 4: the column is 5 - 4 = 1 and the row 2, giving
    // fractions 0.25 and 0.5 at scale 0.25.
    const auto column = wrapColumn(static_cast<std::int64_t>(static_cast<std::uint64_t>(x) - origin), z);
    const auto row = static_cast<double>(y) - static_cast<double>(ancestor.y) * n;
    return {static_cast<double>(column) / n, row / n, 1.0 / n};
}

QString TileKey::toString() const { return QStringLiteral("TileKey(%1/%2/%3)").arg(z).arg(x).arg(y); }

std::size_t TileKeyHash::operator()(const TileKey& key) const noexcept {
    std::size_t seed = 0;
    hashMix(seed, key.z);
    hashMix(seed, key.x);
    hashMix(seed, key.y);
    return seed;
}

std::optional<TileKey> dataKeyForDisplay(const TileKey& displayKey, std::int64_t minZoom, std::int64_t maxZoom) {
    // std::clamp requires ordered bounds, so an empty range must leave first.
    if (minZoom > maxZoom) return std::nullopt;
    const auto dataZoom = std::clamp<std::int64_t>(displayKey.z - 1, minZoom, maxZoom);
    // Clamping can raise the zoom above the display's: display zoom 2 with minZoom 4 gives 4, and
    // a finer tile cannot cover a coarser one.
    if (displayKey.z < dataZoom || dataZoom < 0 || dataZoom > 62) return std::nullopt;
    const auto d = displayKey.z - dataZoom;
    return TileKey::wrapped(dataZoom, shiftRight(displayKey.x, d), shiftRight(displayKey.y, d));
}

double styleZoom(double zoom) {
    if (std::isnan(zoom)) return zoom;
    return std::max(zoom - 1.0, 0.0);
}

}  // namespace vt
