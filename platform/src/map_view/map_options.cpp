/*
 * Builds a constraint around a box and applies it by clamping the camera's centre; without a box
 * the camera passes through unchanged.
 */
#include "map_view/map_options.h"

namespace platform {

CameraConstraint CameraConstraint::containCentre(const LatLngBounds& bounds) {
    CameraConstraint c;
    c.centreBounds_ = bounds;
    return c;
}

MapCamera CameraConstraint::constrain(const MapCamera& camera) const {
    if (!centreBounds_) return camera;
    MapCamera bounded = camera;
    bounded.centre = centreBounds_->clamp(camera.centre);
    return bounded;
}

}  // namespace platform
