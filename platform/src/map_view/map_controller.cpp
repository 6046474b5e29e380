/*
 * Runs every camera change through one path: a setter copies the current camera, alters its fields
 * and hands it to apply, which rejects non-finite values, bounds the rest by the options and emits
 * cameraChanged if something differs. The returned flag tells the caller whether the camera moved.
 */
#include "map_view/map_controller.h"

#include <algorithm>
#include <cmath>

namespace platform {

namespace {

double wrapped(double value, double lo, double period) {
    // fmod keeps the sign of its first operand, so a negative rest is moved up by one period:
    // rotation -30 becomes 330. Longitude 190 with lo -180 becomes -170.
    double v = std::fmod(value - lo, period);
    if (v < 0) v += period;
    return v + lo;
}

bool finite(const MapCamera& c) {
    return std::isfinite(c.centre.latitude) && std::isfinite(c.centre.longitude) && std::isfinite(c.zoom) &&
           std::isfinite(c.rotation) && std::isfinite(c.viewportSize.width()) && std::isfinite(c.viewportSize.height());
}

}  // namespace

MapController::MapController(QObject* parent) : QObject(parent) { camera_ = bounded(camera_); }

void MapController::setOptions(const MapOptions& options) {
    options_ = options;
    apply(camera_);
}

MapCamera MapController::bounded(const MapCamera& candidate) const {
    MapCamera c = candidate;
    c.zoom = std::max(options_.minZoom, std::min(c.zoom, options_.maxZoom));
    c.rotation = wrapped(c.rotation, 0, 360);
    c.centre.longitude = wrapped(c.centre.longitude, -180, 360);
    c.centre.latitude = std::max(-kMaxLatitude, std::min(c.centre.latitude, kMaxLatitude));
    c.viewportSize = QSizeF(std::max(0.0, c.viewportSize.width()), std::max(0.0, c.viewportSize.height()));
    return options_.constraint.constrain(c);
}

bool MapController::apply(const MapCamera& candidate) {
    // NaN is unequal even to itself, so once stored it would defeat the comparison below.
    if (!finite(candidate)) return false;
    const MapCamera next = bounded(candidate);
    if (next == camera_) return false;
    // Stored before the signal, so slots that read camera() see the new value.
    camera_ = next;
    emit cameraChanged(camera_);
    return true;
}

bool MapController::move(const LatLng& centre, double zoom) { return moveAndRotate(centre, zoom, camera_.rotation); }

bool MapController::rotate(double degrees) {
    MapCamera c = camera_;
    c.rotation = degrees;
    return apply(c);
}

bool MapController::moveAndRotate(const LatLng& centre, double zoom, double degrees) {
    MapCamera c = camera_;
    c.centre = centre;
    c.zoom = zoom;
    c.rotation = degrees;
    return apply(c);
}

bool MapController::setViewportSize(const QSizeF& size) {
    MapCamera c = camera_;
    c.viewportSize = size;
    return apply(c);
}

}  // namespace platform
