#pragma once
// A web-Mercator map view: it paints its layers bottom to top under the controller's camera and
// turns pointer, wheel, gesture and key input into bounded camera moves. Child widgets of the
// view are overlays above the map.
//
// Input: drag with the left button pans, with a kinetic fling after a quick release; a drag with
// the right button, or with Ctrl and the left button, turns the map about the view's centre by the
// angle that the pointer sweeps around it; the wheel zooms about the cursor; a double click zooms
// in one level about the point, or, when the second press is dragged, zooms in (down) or out (up)
// about it; touchpad pinch and rotation gestures zoom and turn about their centre; the arrow keys
// pan. A turn (a drag or a touchpad gesture) that ends close to north snaps back to north.

#include "map_view/frame_ticker.h"
#include "map_view/map_controller.h"
#include "map_view/map_layer.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

namespace platform {

class MapView : public QWidget {
    Q_OBJECT
public:
    // Arrow keys move the map by this many logical pixels.
    static constexpr double kKeyPanStep = 80;
    // One wheel notch (120 eighths of a degree) zooms by this much.
    static constexpr double kWheelZoomStep = 0.5;
    // Dragging the second press of a double click by this many pixels zooms by one level.
    static constexpr double kZoomDragPixelsPerLevel = 120;
    // A turn that ends with the map within this many degrees of north snaps to north.
    static constexpr double kNorthSnapDegrees = 7;
    // Closer than this to the view's centre the pointer's direction is too unsteady to turn by.
    static constexpr double kTurnDeadRadius = 8;

    // Without a controller the view makes its own. The view applies the options' limits and
    // constraint to the controller and moves it to the options' initial camera.
    explicit MapView(const MapOptions& options, MapController* controller = nullptr, QWidget* parent = nullptr);
    ~MapView() override;

    MapController* controller() const { return controller_; }
    const MapCamera& camera() const { return controller_->camera(); }

    // Puts a layer on top of the others and attaches it; the view owns it from now on.
    MapLayer* addLayer(std::unique_ptr<MapLayer> layer);
    // Detaches a layer and hands it back to the caller; null when it is not one of ours.
    std::unique_ptr<MapLayer> takeLayer(MapLayer* layer);
    std::vector<MapLayer*> layers() const;

    // Moves the map's content by `offset` screen pixels, as a drag does.
    bool panBy(const QPointF& offset);
    // Zooms and turns about a screen point, which keeps its place on the map.
    bool transformAround(const QPointF& screenPos, double zoom, double rotation);

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    struct Sample {
        quint64 timestamp;
        QPointF pos;
    };

    void onCameraChanged(const MapCamera& camera);
    void onLifecycleChanged(Qt::ApplicationState state);
    void syncDevicePixelRatio();
    void detach(MapLayer* layer);
    MapLayer* layerHitAt(const QPointF& pos) const;
    QPointF releaseVelocity(quint64 releaseTime) const;
    void startFling(const QPointF& velocity);
    void flingFrame(std::chrono::milliseconds elapsed);
    void stopFling();
    bool isTurnPress(const QMouseEvent* event) const;
    void startTurn(const QMouseEvent* event);
    void turnTo(const QPointF& pos);
    void snapToNorth();

    MapController* controller_ = nullptr;
    std::vector<std::unique_ptr<MapLayer>> layers_;
    double devicePixelRatio_ = 0;

    QPointer<MapLayer> pressedLayer_;
    bool dragging_ = false;
    QPointF lastPos_;
    std::vector<Sample> samples_;

    // The second press of a double click, held down.
    struct ZoomDrag {
        QPointF origin;
        double startZoom = 0;
        bool moved = false;
    };
    std::optional<ZoomDrag> zoomDrag_;

    // A drag that turns the map, held with `button`; `angle` is the pointer's last direction from
    // the view's centre (degrees, clockwise from east), none while the pointer is near the centre.
    struct TurnDrag {
        Qt::MouseButton button = Qt::NoButton;
        std::optional<double> angle;
    };
    std::optional<TurnDrag> turnDrag_;
    // Whether the touchpad gesture under way has turned the map.
    bool gestureTurned_ = false;

    FrameTicker flingTicker_;
    QPointF flingVelocity_;
    QPointF flingTravelled_;
};

}  // namespace platform
