#pragma once
// What a map view starts with and what bounds its camera.

#include "map_view/map_camera.h"

#include <optional>

namespace platform {

// Keeps the camera's centre inside a box: the view may show more than the box, but its centre
// cannot leave it. The default constraint leaves the centre free.
class CameraConstraint {
public:
    CameraConstraint() = default;
    static CameraConstraint containCentre(const LatLngBounds& bounds);

    const std::optional<LatLngBounds>& centreBounds() const { return centreBounds_; }
    MapCamera constrain(const MapCamera& camera) const;

    bool operator==(const CameraConstraint&) const = default;

private:
    std::optional<LatLngBounds> centreBounds_;
};

struct MapOptions {
    LatLng initialCentre;
    double initialZoom = 0;
    double initialRotation = 0;  // degrees, clockwise
    double minZoom = 0;
    double maxZoom = 22;
    CameraConstraint constraint;
};

}  // namespace platform
