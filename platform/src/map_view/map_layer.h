#pragma once
// A layer drawn by a map view. The view hands every layer the current camera on each camera
// change and resize, its device pixel ratio and the application's lifecycle, and paints the
// layers bottom to top on the UI thread. Layers paint in unrotated widget coordinates: the
// painter arrives untransformed and each layer applies the camera's translation and rotation
// itself. A layer's configuration is its own: it is changed through the layer's own setters while
// attached, and the host goes on handing in the camera.

#include "map_view/map_camera.h"

#include <QObject>
#include <Qt>
#include <QPointF>
#include <QString>

class QPainter;

namespace platform {

class MapView;

// Resumed: a window of the application has focus; Inactive: none has; Hidden and Paused: the
// application is in the background. Qt reports no Detached state; it is there so that layers
// can name every state they react to.
enum class AppLifecycle { Resumed, Inactive, Hidden, Paused, Detached };

AppLifecycle appLifecycleOf(Qt::ApplicationState state);
// The application's lifecycle state as the toolkit reports it now.
AppLifecycle currentAppLifecycle();

class MapLayer : public QObject {
    Q_OBJECT
public:
    explicit MapLayer(QObject* parent = nullptr);
    ~MapLayer() override;

    // The host while attached, else null.
    MapView* view() const { return view_; }
    bool isAttached() const { return view_ != nullptr; }
    // The last values the host handed in.
    const MapCamera& camera() const { return camera_; }
    double devicePixelRatio() const { return devicePixelRatio_; }
    AppLifecycle lifecycle() const { return lifecycle_; }

    // Draws one frame; `painter` covers the whole view.
    virtual void paint(QPainter& painter) = 0;

    // Pointer input, in widget coordinates. A press where hitTest holds belongs to the layer
    // (it does not drag the map); the release of such a press comes to the same layer.
    virtual bool hitTest(const QPointF&) const { return false; }
    virtual void press(const QPointF&) {}
    virtual void release(const QPointF&) {}
    // A non-empty text is shown as the tooltip at that point.
    virtual QString toolTipAt(const QPointF&) const { return {}; }

    // Asks the host to paint again.
    void requestRepaint() { emit repaintRequested(); }

signals:
    void repaintRequested();

protected:
    // Hooks run by the host after it stored the new value. attached() comes after the camera,
    // ratio and lifecycle are in place; detached() while view() is still set.
    virtual void attached() {}
    virtual void detached() {}
    virtual void cameraChanged(const MapCamera&) {}
    virtual void devicePixelRatioChanged(double) {}
    virtual void lifecycleChanged(AppLifecycle) {}

private:
    friend class MapView;

    MapView* view_ = nullptr;
    MapCamera camera_;
    double devicePixelRatio_ = 1;
    AppLifecycle lifecycle_ = AppLifecycle::Resumed;
};

}  // namespace platform
