/*
 * Converts between latitude/longitude, world pixels and screen pixels. A point reaches the screen
 * through project and then worldToScreen, which takes off the camera's centre, rotates and adds
 * the view's centre; screenToWorld and unproject undo these steps in reverse order. Nothing is
 * stored, so a result depends on the camera and the arguments alone.
 */
#include "map_view/map_camera.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform {

namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// With y pointing down, a positive angle turns clockwise: (1, 0) by 90 degrees becomes (0, 1).
// Zero returns the point untouched, so an unrotated camera picks up no rounding from cos and sin.
QPointF rotated(const QPointF& p, double degrees) {
    if (degrees == 0) return p;
    const double c = std::cos(degrees * kDegToRad);
    const double s = std::sin(degrees * kDegToRad);
    return {p.x() * c - p.y() * s, p.x() * s + p.y() * c};
}

// std::clamp needs lo <= hi; a reversed range must not be undefined behaviour.
double clampTo(double v, double lo, double hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

bool LatLngBounds::contains(const LatLng& p) const {
    return p.latitude >= south && p.latitude <= north && p.longitude >= west && p.longitude <= east;
}

LatLng LatLngBounds::clamp(const LatLng& p) const {
    return {clampTo(p.latitude, south, north), clampTo(p.longitude, west, east)};
}

double worldSize(double zoom) { return 256.0 * std::exp2(zoom); }

// The latitude is clamped because the Mercator y runs off to infinity at the poles. At zoom 1 the
// world is 512 pixels wide, so latitude 0, longitude 0 lands at (256, 256).
QPointF project(const LatLng& point, double zoom) {
    const double size = worldSize(zoom);
    const double lat = clampTo(point.latitude, -kMaxLatitude, kMaxLatitude) * kDegToRad;
    const double x = (point.longitude + 180.0) / 360.0 * size;
    const double y = (1.0 - std::log(std::tan(lat) + 1.0 / std::cos(lat)) / std::numbers::pi) / 2.0 * size;
    return {x, y};
}

LatLng unproject(const QPointF& world, double zoom) {
    const double size = worldSize(zoom);
    // Not wrapped: x = 320 at zoom 0 gives 270 degrees, which MapController::bounded turns into
    // -90.
    const double longitude = world.x() / size * 360.0 - 180.0;
    const double n = std::numbers::pi * (1.0 - 2.0 * world.y() / size);
    const double latitude = std::atan(std::sinh(n)) / kDegToRad;
    return {clampTo(latitude, -kMaxLatitude, kMaxLatitude), longitude};
}

bool MapCamera::operator==(const MapCamera& o) const {
    // QSizeF's own comparison is fuzzy; a camera compares exactly.
    return centre == o.centre && zoom == o.zoom && rotation == o.rotation &&
           viewportSize.width() == o.viewportSize.width() && viewportSize.height() == o.viewportSize.height();
}

QSizeF MapCamera::rotatedSize() const {
    const double w = viewportSize.width();
    const double h = viewportSize.height();
    if (rotation == 0) return {w, h};
    // Absolute values keep the box's sides positive in every quadrant; 800 x 600 turned by 90
    // degrees needs 600 x 800.
    const double c = std::abs(std::cos(rotation * kDegToRad));
    const double s = std::abs(std::sin(rotation * kDegToRad));
    return {w * c + h * s, w * s + h * c};
}

QRectF MapCamera::pixelBounds() const {
    const QSizeF size = rotatedSize();
    const QPointF c = centrePoint();
    return {c.x() - size.width() / 2, c.y() - size.height() / 2, size.width(), size.height()};
}

QPointF MapCamera::worldToScreen(const QPointF& world) const {
    const QPointF viewCentre(viewportSize.width() / 2, viewportSize.height() / 2);
    return viewCentre + rotated(world - centrePoint(), rotation);
}

QPointF MapCamera::screenToWorld(const QPointF& screen) const {
    const QPointF viewCentre(viewportSize.width() / 2, viewportSize.height() / 2);
    return centrePoint() + rotated(screen - viewCentre, -rotation);
}

}  // namespace platform
