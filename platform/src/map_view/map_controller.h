#pragma once
// The camera of one map view and the only way to move it. Every move is bounded by the zoom
// limits and the camera constraint of the options.

#include "map_view/map_options.h"

#include <QObject>

namespace platform {

class MapController : public QObject {
    Q_OBJECT
public:
    explicit MapController(QObject* parent = nullptr);

    const MapCamera& camera() const { return camera_; }
    const MapOptions& options() const { return options_; }

    // Takes the limits and the constraint of `options` and bounds the current camera by them;
    // the initial camera of the options is the view's to apply.
    void setOptions(const MapOptions& options);

    // Each answers whether the camera changed. Non-finite values leave the camera as it is.
    bool move(const LatLng& centre, double zoom);
    bool rotate(double degrees);
    bool moveAndRotate(const LatLng& centre, double zoom, double degrees);
    // Set by the view on every resize.
    bool setViewportSize(const QSizeF& size);

    // The camera that `candidate` becomes under the options: zoom clamped to the limits,
    // rotation in [0, 360), centre longitude wrapped to [-180, 180), then the constraint.
    MapCamera bounded(const MapCamera& candidate) const;

signals:
    void cameraChanged(const platform::MapCamera& camera);

private:
    bool apply(const MapCamera& candidate);

    MapOptions options_;
    MapCamera camera_;
};

}  // namespace platform
