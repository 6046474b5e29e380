/*
 * Turns mouse, wheel, key and gesture input into camera moves and paints the layers. Input
 * handlers call panBy, transformAround or the controller's rotate; the controller bounds the move
 * and signals back, and onCameraChanged hands the new camera to the layers and asks for a repaint.
 * A left press goes to a layer, drags the map or, as a double click, starts a zoom drag, while a
 * running turn drag comes before all of these. A released map drag may go on as a fling, which the
 * next left press, wheel step or arrow key stops.
 */
#include "map_view/map_view.h"

#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform {

namespace {

// Only the pointer's last moments before a release count towards a fling.
constexpr quint64 kVelocityWindowMs = 100;
constexpr double kMinFlingSpeed = 300;   // px/s
// With the time constant below, a fling at this speed glides at most 8000 * 0.325 = 2600 px.
constexpr double kMaxFlingSpeed = 8000;  // px/s
// From the top speed this is reached after 0.325 * ln(8000 / 20), about 1.95 s.
constexpr double kStopFlingSpeed = 20;   // px/s
// The fling's speed falls by a factor e every this many seconds.
constexpr double kFlingTimeConstant = 0.325;
// A held second press that moves less than this is a plain double click.
constexpr double kZoomDragSlop = 4;

double length(const QPointF& p) { return std::hypot(p.x(), p.y()); }

constexpr double kRadToDeg = 180.0 / std::numbers::pi;

}  // namespace

// A controller passed in stays the caller's, but its options and camera are overwritten here;
// without one the view makes its own child. The options go in before the initial camera so that
// their limits already bound it, and the signal is connected last so that this setup does not run
// onCameraChanged.
MapView::MapView(const MapOptions& options, MapController* controller, QWidget* parent)
    : QWidget(parent),
      controller_(controller ? controller : new MapController(this)),
      flingTicker_([this](std::chrono::milliseconds elapsed) { flingFrame(elapsed); }) {
    setFocusPolicy(Qt::StrongFocus);
    setMouseTracking(true);
    controller_->setOptions(options);
    controller_->setViewportSize(size());
    controller_->moveAndRotate(options.initialCentre, options.initialZoom, options.initialRotation);
    connect(controller_, &MapController::cameraChanged, this, &MapView::onCameraChanged);
    connect(qApp, &QGuiApplication::applicationStateChanged, this, &MapView::onLifecycleChanged);
    devicePixelRatio_ = devicePixelRatioF();
}

// The layers are detached here, while the view is still whole, so their detached() hooks can use
// view().
MapView::~MapView() {
    stopFling();
    for (auto& layer : layers_) detach(layer.get());
}

// The new layer goes on top: it is painted last and hit first. Its camera, ratio and lifecycle are
// filled in directly, without the change hooks, before attached() runs. A null layer is refused
// with null.
MapLayer* MapView::addLayer(std::unique_ptr<MapLayer> layer) {
    MapLayer* l = layer.get();
    if (!l) return nullptr;
    l->setParent(nullptr);  // owned by layers_, not by a QObject parent
    layers_.push_back(std::move(layer));
    l->view_ = this;
    l->camera_ = camera();
    l->devicePixelRatio_ = devicePixelRatio_;
    l->lifecycle_ = currentAppLifecycle();
    connect(l, &MapLayer::repaintRequested, this, qOverload<>(&QWidget::update));
    l->attached();
    update();
    return l;
}

// Hands ownership back to the caller, or null for a layer that is not in this view. The layer has
// left the list by the time its detached() hook runs, though its view() is still set.
std::unique_ptr<MapLayer> MapView::takeLayer(MapLayer* layer) {
    auto it = std::find_if(layers_.begin(), layers_.end(), [&](const auto& l) { return l.get() == layer; });
    if (it == layers_.end()) return nullptr;
    std::unique_ptr<MapLayer> taken = std::move(*it);
    layers_.erase(it);
    detach(taken.get());
    update();
    return taken;
}

std::vector<MapLayer*> MapView::layers() const {
    std::vector<MapLayer*> out;
    for (const auto& l : layers_) out.push_back(l.get());
    return out;
}

void MapView::detach(MapLayer* layer) {
    // Otherwise the coming release would go to a layer that is no longer here.
    if (pressedLayer_ == layer) pressedLayer_ = nullptr;
    layer->detached();
    disconnect(layer, nullptr, this, nullptr);
    layer->view_ = nullptr;
}

// A layer's copy is stored before its own hook runs, but layers above it still hold the old camera
// at that moment. The hooks must not add or take layers, as the loop walks layers_ itself.
void MapView::onCameraChanged(const MapCamera& camera) {
    for (const auto& layer : layers_) {
        layer->camera_ = camera;
        layer->cameraChanged(camera);
    }
    update();
}

void MapView::onLifecycleChanged(Qt::ApplicationState qtState) {
    const AppLifecycle state = appLifecycleOf(qtState);
    for (const auto& layer : layers_) {
        if (layer->lifecycle_ == state) continue;
        layer->lifecycle_ = state;
        layer->lifecycleChanged(state);
    }
}

void MapView::syncDevicePixelRatio() {
    const double ratio = devicePixelRatioF();
    if (ratio == devicePixelRatio_) return;
    devicePixelRatio_ = ratio;
    for (const auto& layer : layers_) {
        layer->devicePixelRatio_ = ratio;
        layer->devicePixelRatioChanged(ratio);
    }
}

bool MapView::panBy(const QPointF& offset) {
    const MapCamera& c = camera();
    const QPointF viewCentre(c.viewportSize.width() / 2, c.viewportSize.height() / 2);
    // The offset is how far the content moves on screen, so the point that lies that far the other
    // way becomes the centre: dragging 10 px right centres what was 10 px left. Working in screen
    // coordinates keeps this true for a rotated map.
    return controller_->move(c.screenToLatLng(viewCentre - offset), c.zoom);
}

bool MapView::transformAround(const QPointF& screenPos, double zoom, double rotation) {
    const MapCamera& c = camera();
    MapCamera target = c;
    target.zoom = zoom;
    target.rotation = rotation;
    // Just the zoom is taken over from the bounded camera.
    target.zoom = controller_->bounded(target).zoom;  // at a zoom limit the point must not drift
    // Shift the centre so that the point under screenPos stays there in the target camera.
    const QPointF anchor = project(c.screenToLatLng(screenPos), target.zoom);
    // Example, unrotated, one level in, with screenPos 100 px right of the view's centre: a centre
    // at x = 1000 becomes 2000 and the anchor 1100 becomes 2200. The target camera would show 2100
    // under screenPos, so the centre moves by 100 to 2100. A centre constraint may still shift the
    // result.
    const QPointF centre = target.centrePoint() + anchor - target.screenToWorld(screenPos);
    return controller_->moveAndRotate(unproject(centre, target.zoom), target.zoom, target.rotation);
}

MapLayer* MapView::layerHitAt(const QPointF& pos) const {
    // Backwards, because the layer painted last lies on top.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        if ((*it)->hitTest(pos)) return it->get();
    }
    return nullptr;
}

bool MapView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        QString text;
        // The topmost layer with a non-empty text wins.
        for (auto it = layers_.rbegin(); it != layers_.rend() && text.isEmpty(); ++it) {
            text = (*it)->toolTipAt(help->pos());
        }
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
        } else {
            QToolTip::showText(help->globalPos(), text, this);
        }
        return true;
    }
    case QEvent::NativeGesture: {
        auto* gesture = static_cast<QNativeGestureEvent*>(event);
        const MapCamera& c = camera();
        // The value is a relative change of scale, and log2 turns the factor into zoom levels: 0.1
        // means 1.1 times, about 0.14 levels. A factor of zero or less has no logarithm.
        if (gesture->gestureType() == Qt::ZoomNativeGesture && 1 + gesture->value() > 0) {
            stopFling();
            transformAround(gesture->position(), c.zoom + std::log2(1 + gesture->value()), c.rotation);
        } else if (gesture->gestureType() == Qt::RotateNativeGesture) {
            stopFling();
            // Remembered so that the end of a pure pinch does not snap the map to north.
            if (transformAround(gesture->position(), c.zoom, c.rotation + gesture->value())) gestureTurned_ = true;
        } else if (gesture->gestureType() == Qt::BeginNativeGesture) {
            gestureTurned_ = false;
        } else if (gesture->gestureType() == Qt::EndNativeGesture) {
            if (gestureTurned_) snapToNorth();
            gestureTurned_ = false;
        }
        event->accept();
        return true;
    }
    case QEvent::ScreenChangeInternal:
        syncDevicePixelRatio();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void MapView::paintEvent(QPaintEvent*) {
    // Before the layers paint, so that they draw for the ratio of the screen they are on now.
    syncDevicePixelRatio();
    QPainter painter(this);
    for (const auto& layer : layers_) {
        // Whatever a layer does to the painter is undone before the next one paints.
        painter.save();
        layer->paint(painter);
        painter.restore();
    }
}

void MapView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The ratio goes first, so that layers already know it when the new size reaches them through
    // cameraChanged.
    syncDevicePixelRatio();
    controller_->setViewportSize(size());
}

void MapView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    syncDevicePixelRatio();
}

bool MapView::isTurnPress(const QMouseEvent* event) const {
    return event->button() == Qt::RightButton ||
           (event->button() == Qt::LeftButton && event->modifiers().testFlag(Qt::ControlModifier));
}

void MapView::startTurn(const QMouseEvent* event) {
    stopFling();
    QToolTip::hideText();
    turnDrag_ = TurnDrag{event->button(), std::nullopt};
    // With no angle stored yet, this records where the turn begins and does not rotate.
    turnTo(event->position());
}

// Rotates the map by the angle the pointer has swept about the view's centre since the last call.
// turnDrag_ must be set.
void MapView::turnTo(const QPointF& pos) {
    const QSizeF view = camera().viewportSize;
    const QPointF fromCentre = pos - QPointF(view.width() / 2, view.height() / 2);
    // Close to the centre a tiny move swings the angle widely. Forgetting the angle makes the turn
    // start afresh outside, so crossing the centre does not spin the map by half a turn.
    if (length(fromCentre) < kTurnDeadRadius) {
        turnDrag_->angle.reset();
        return;
    }
    // y points down, so this angle grows clockwise, as the camera's rotation does.
    const double angle = std::atan2(fromCentre.y(), fromCentre.x()) * kRadToDeg;
    // The step is taken modulo a full turn: from 170 to -170 degrees the difference is -340, which
    // becomes +20.
    if (turnDrag_->angle) {
        // The shorter way round: the pointer cannot sweep half a turn between two moves.
        const double delta = std::remainder(angle - *turnDrag_->angle, 360.0);
        if (delta != 0) controller_->rotate(camera().rotation + delta);
    }
    turnDrag_->angle = angle;
}

void MapView::snapToNorth() {
    const double rotation = camera().rotation;  // in [0, 360)
    // North is approached from both ends of the range, just above 0 and just below 360.
    if (rotation != 0 && (rotation <= kNorthSnapDegrees || rotation >= 360 - kNorthSnapDegrees)) controller_->rotate(0);
}

void MapView::mousePressEvent(QMouseEvent* event) {
    // A turn whose release never came (the grab was lost) ends with the next press.
    if (turnDrag_ && !event->buttons().testFlag(turnDrag_->button)) turnDrag_.reset();
    // Other buttons pressed during a turn are swallowed.
    if (turnDrag_) return;
    // A turn does not start while another press is still being handled.
    if (isTurnPress(event) && !dragging_ && !zoomDrag_ && !pressedLayer_) return startTurn(event);
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    stopFling();
    zoomDrag_.reset();
    QToolTip::hideText();
    const QPointF pos = event->position();
    if (MapLayer* layer = layerHitAt(pos)) {
        // Set before press(), so that a layer taken out by its own press is cleared again in
        // detach.
        pressedLayer_ = layer;
        layer->press(pos);
        return;
    }
    dragging_ = true;
    lastPos_ = pos;
    // Starts the list afresh, so positions of an earlier drag do not count towards the fling.
    samples_ = {{event->timestamp(), pos}};
}

void MapView::mouseMoveEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    if (turnDrag_) return turnTo(pos);
    if (zoomDrag_) {
        // Measured from the press and its zoom, not from the last move, so returning to the origin
        // returns to the starting zoom. Dragging down zooms in. Once past the slop, the drag stays
        // a zoom even when the pointer comes back.
        const double dy = pos.y() - zoomDrag_->origin.y();
        if (std::abs(dy) >= kZoomDragSlop) zoomDrag_->moved = true;
        if (zoomDrag_->moved) {
            transformAround(zoomDrag_->origin, zoomDrag_->startZoom + dy / kZoomDragPixelsPerLevel, camera().rotation);
        }
        return;
    }
    if (dragging_) {
        panBy(pos - lastPos_);
        lastPos_ = pos;
        samples_.push_back({event->timestamp(), pos});
        return;
    }
    if (pressedLayer_) return;
    // Hovering: a hand over what can be pressed, and no stale tooltip.
    const bool overLayer = layerHitAt(pos) != nullptr;
    if (overLayer) {
        setCursor(Qt::PointingHandCursor);
    } else {
        unsetCursor();
        QToolTip::hideText();
    }
}

void MapView::mouseReleaseEvent(QMouseEvent* event) {
    const QPointF pos = event->position();
    if (turnDrag_) {
        // The turn goes on until the button that began it is released.
        if (event->button() != turnDrag_->button) return;
        turnTo(pos);
        turnDrag_.reset();
        snapToNorth();
        return;
    }
    if (event->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(event);
    if (zoomDrag_) {
        const ZoomDrag drag = *zoomDrag_;
        zoomDrag_.reset();
        // No drag followed the second press, so this is a plain double click: one level in.
        if (!drag.moved) transformAround(drag.origin, drag.startZoom + 1, camera().rotation);
        return;
    }
    if (dragging_) {
        dragging_ = false;
        // Covers the way from the last move event to the release.
        if (pos != lastPos_) panBy(pos - lastPos_);
        samples_.push_back({event->timestamp(), pos});
        startFling(releaseVelocity(event->timestamp()));
        samples_.clear();
        return;
    }
    if (QPointer<MapLayer> layer = pressedLayer_) {
        pressedLayer_ = nullptr;
        // Last thing we do: the layer's action may take or replace layers of this view.
        layer->release(pos);
    }
}

void MapView::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press of a quick right or Ctrl double click turns, as a single press does.
    if (turnDrag_ || isTurnPress(event)) return mousePressEvent(event);
    // The second press on a layer is dropped, so a double click there gives the layer one press
    // and one release.
    if (event->button() != Qt::LeftButton || layerHitAt(event->position())) return;
    stopFling();
    dragging_ = false;
    // The zoom waits for the release: a drag of the held press zooms continuously instead.
    zoomDrag_ = ZoomDrag{event->position(), camera().zoom, false};
}

void MapView::wheelEvent(QWheelEvent* event) {
    // Qt reports 120 units for one wheel notch; finer devices send less, so 30 is a quarter notch
    // and zooms by a quarter of the step.
    const double notches = event->angleDelta().y() / 120.0;
    event->accept();
    if (notches == 0) return;
    stopFling();
    transformAround(event->position(), camera().zoom + notches * kWheelZoomStep, camera().rotation);
}

void MapView::keyPressEvent(QKeyEvent* event) {
    // The content moves against the key: Left shows what lies west.
    QPointF offset;
    switch (event->key()) {
    case Qt::Key_Left:
        offset = {kKeyPanStep, 0};
        break;
    case Qt::Key_Right:
        offset = {-kKeyPanStep, 0};
        break;
    case Qt::Key_Up:
        offset = {0, kKeyPanStep};
        break;
    case Qt::Key_Down:
        offset = {0, -kKeyPanStep};
        break;
    default:
        return QWidget::keyPressEvent(event);
    }
    stopFling();
    panBy(offset);
    event->accept();
}

// Mean velocity in px/s from the oldest sample in the window to the release: 40 px in 80 ms gives
// 500. The release itself is already the last sample, so after holding still for longer than the
// window it is the one sample left, and the zero time span gives no velocity instead of a division
// by zero.
QPointF MapView::releaseVelocity(quint64 releaseTime) const {
    const auto first = std::find_if(samples_.begin(), samples_.end(),
                                    [&](const Sample& s) { return releaseTime - s.timestamp <= kVelocityWindowMs; });
    if (first == samples_.end() || releaseTime <= first->timestamp) return {};
    const double seconds = double(releaseTime - first->timestamp) / 1000.0;
    return (samples_.back().pos - first->pos) / seconds;
}

void MapView::startFling(const QPointF& velocity) {
    const double speed = length(velocity);
    if (speed < kMinFlingSpeed) return;
    // Scaled as a vector, so the direction is kept.
    flingVelocity_ = speed > kMaxFlingSpeed ? velocity * (kMaxFlingSpeed / speed) : velocity;
    flingTravelled_ = {};
    flingTicker_.start();
}

void MapView::flingFrame(std::chrono::milliseconds elapsed) {
    const double t = elapsed.count() / 1000.0;
    const double decay = std::exp(-t / kFlingTimeConstant);
    // The distance covered by time t is the integral of the decaying speed: 1000 px/s gives about
    // 205 px after 0.325 s and approaches 325 px. The step is the difference from what was already
    // travelled, so late or dropped frames do not change the path.
    const QPointF total = flingVelocity_ * (kFlingTimeConstant * (1 - decay));
    const QPointF step = total - flingTravelled_;
    flingTravelled_ = total;
    // A frame at elapsed 0 has a zero step and moves nothing; the test below asks for a non-zero
    // step so that this does not end the fling.
    const bool moved = panBy(step);
    // Stop once it has slowed down, or when the constraint holds the camera.
    if (length(flingVelocity_) * decay < kStopFlingSpeed || (!moved && length(step) > 0)) stopFling();
}

void MapView::stopFling() { flingTicker_.stop(); }

}  // namespace platform
