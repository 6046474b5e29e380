/*
 * Turns a camera into a block of tile keys. The centre is projected to world pixels at a whole
 * zoom, the view's half sizes are scaled to that same zoom, and division by the 256-pixel tile
 * side gives the column and row range. The range can then be listed from its middle outwards, and
 * a key's rectangle is computed at the fractional zoom. No state is kept between calls.
 */
#include "grid/grid_layout.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>

namespace vt {

namespace {

// The latitude at which the Mercator square ends; beyond it the projection leaves the world.
constexpr double kMaxLatitude = 85.05112877980659;

std::int64_t toColumn(double value) {
    // Camera sizes are finite; the clamp keeps the conversion defined for absurd ones.
    return static_cast<std::int64_t>(std::clamp(value, -4.0e15, 4.0e15));
}

}  // namespace

double worldPixelX(double longitude, int zoom) {
    const double world = 256.0 * std::ldexp(1.0, zoom);
    return (longitude + 180.0) / 360.0 * world;
}

// Y grows southwards: the northern limit gives 0, the equator half the world. Without the clamp a
// pole would send the logarithm towards infinity.
double worldPixelY(double latitude, int zoom) {
    const double world = 256.0 * std::ldexp(1.0, zoom);
    const double lat = std::clamp(latitude, -kMaxLatitude, kMaxLatitude) * std::numbers::pi / 180.0;
    const double mercator = std::log(std::tan(std::numbers::pi / 4.0 + lat / 2.0));
    return (1.0 - mercator / std::numbers::pi) / 2.0 * world;
}

GridLayout GridLayout::forCamera(const GridCamera& camera) {
    double floored = std::floor(camera.zoom);
    if (!(floored >= 0.0)) floored = 0.0;  // also catches NaN
    // Past zoom 30 the tiles stay at level 30 and s takes up the rest: zoom 32 gives s = 4. Below
    // 0 it shrinks: zoom -1 gives z = 0 and s = 0.5.
    const int z = static_cast<int>(std::min(floored, 30.0));
    const double s = std::isfinite(camera.zoom) ? std::exp2(camera.zoom - z) : 1.0;
    const double cx = worldPixelX(camera.longitude, z);
    const double cy = worldPixelY(camera.latitude, z);
    const double hw = camera.width / (2.0 * s);
    const double hh = camera.height / (2.0 * s);
    const std::int64_t lastRow = (std::int64_t{1} << z) - 1;
    const auto minX = toColumn(std::floor((cx - hw) / 256.0)) - 1;
    // The first -1 turns the exclusive edge into the last column touched, the +1 adds the margin.
    // At zoom 1, longitude 0 and width 512 the box spans 0 to 512, so the columns run from -1 to
    // 2.
    const auto maxX = toColumn(std::ceil((cx + hw) / 256.0)) - 1 + 1;
    const auto minY = std::max<std::int64_t>(0, toColumn(std::floor((cy - hh) / 256.0)) - 1);
    const auto maxY = std::min<std::int64_t>(lastRow, toColumn(std::ceil((cy + hh) / 256.0)) - 1 + 1);
    return {z, minX, maxX, minY, maxY};
}

GridLayout GridLayout::forCamera(const platform::MapCamera& camera) {
    const auto size = camera.rotatedSize();
    return forCamera(
        GridCamera{camera.zoom, camera.centre.latitude, camera.centre.longitude, size.width(), size.height()});
}

std::vector<TileKey> GridLayout::keysByDistance() const {
    std::vector<TileKey> keys;
    if (maxX >= minX && maxY >= minY) keys.reserve(static_cast<std::size_t>((maxX - minX + 1) * (maxY - minY + 1)));
    for (auto y = minY; y <= maxY; ++y) {
        for (auto x = minX; x <= maxX; ++x) keys.emplace_back(zoom, x, y);
    }
    const double cx = (static_cast<double>(minX) + static_cast<double>(maxX)) / 2.0;
    const double cy = (static_cast<double>(minY) + static_cast<double>(maxY)) / 2.0;
    auto distance = [&](const TileKey& key) {
        const double dx = static_cast<double>(key.x) - cx;
        const double dy = static_cast<double>(key.y) - cy;
        return dx * dx + dy * dy;
    };
    // Keys at equal distance keep their row-by-row order, so the same grid gives the same list
    // each time.
    std::stable_sort(keys.begin(), keys.end(),
                     [&](const TileKey& a, const TileKey& b) { return distance(a) < distance(b); });
    return keys;
}

std::size_t GridLayoutHash::operator()(const GridLayout& grid) const noexcept {
    std::size_t seed = 0;
    hashMix(seed, grid.zoom);
    hashMix(seed, grid.minX);
    hashMix(seed, grid.maxX);
    hashMix(seed, grid.minY);
    hashMix(seed, grid.maxY);
    return seed;
}

QRectF displayTileRect(const TileKey& key, double zoom) {
    const double side = 256.0 * std::exp2(zoom - static_cast<double>(key.z));
    return {static_cast<double>(key.x) * side, static_cast<double>(key.y) * side, side, side};
}

}  // namespace vt
