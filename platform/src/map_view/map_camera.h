#pragma once
// The map view's camera and its spherical web-Mercator projection.
//
// World pixels: at zoom z the world is 256 * 2^z pixels wide and tall, x grows eastwards from
// the antimeridian and y southwards from the north edge. Screen coordinates are logical pixels of
// the view, origin at its top-left corner. A rotation of r degrees turns the map clockwise on
// screen about the view's centre.

#include <QPointF>
#include <QRectF>
#include <QSizeF>

namespace platform {

// Web Mercator stops at this latitude; the world is square there.
inline constexpr double kMaxLatitude = 85.0511287798;

struct LatLng {
    double latitude = 0;
    double longitude = 0;

    bool operator==(const LatLng&) const = default;
};

// A latitude/longitude box, edges included.
struct LatLngBounds {
    double south = 0;
    double west = 0;
    double north = 0;
    double east = 0;

    bool contains(const LatLng& point) const;
    // The nearest point inside the box.
    LatLng clamp(const LatLng& point) const;

    bool operator==(const LatLngBounds&) const = default;
};

// Side of the world square at a (fractional) zoom.
double worldSize(double zoom);
// Latitude/longitude to world pixels; the latitude is clamped to +-kMaxLatitude first.
QPointF project(const LatLng& point, double zoom);
// World pixels back to latitude/longitude; the latitude stays within +-kMaxLatitude.
LatLng unproject(const QPointF& world, double zoom);

// A value: two cameras are equal when every member is exactly equal.
struct MapCamera {
    LatLng centre;
    double zoom = 0;
    double rotation = 0;  // degrees, clockwise
    QSizeF viewportSize;  // the unrotated view, logical pixels

    bool operator==(const MapCamera& other) const;

    QPointF project(const LatLng& point) const { return platform::project(point, zoom); }
    LatLng unproject(const QPointF& world) const { return platform::unproject(world, zoom); }
    // The centre in world pixels at the camera's zoom.
    QPointF centrePoint() const { return project(centre); }

    // Size of the axis-aligned box around the rotated viewport.
    QSizeF rotatedSize() const;
    // World-pixel rectangle that the visible area covers: the rotated box around the centre.
    QRectF pixelBounds() const;

    QPointF worldToScreen(const QPointF& world) const;
    QPointF screenToWorld(const QPointF& screen) const;
    QPointF latLngToScreen(const LatLng& point) const { return worldToScreen(project(point)); }
    LatLng screenToLatLng(const QPointF& screen) const { return unproject(screenToWorld(screen)); }
};

}  // namespace platform
