/*
 * Draws square icons at map points, finds which one the pointer is over and runs its action on a
 * click. Painting and hit testing both project points through the current camera, so they agree on
 * where a marker lies. A press stores an index into the list, and the release compares it with
 * what is then under the pointer.
 */
#include "map_view/marker_layer.h"

#include <QPainter>
#include <QTransform>

#include <cmath>

namespace platform {

MarkerLayer::MarkerLayer(QObject* parent) : MapLayer(parent) {}

void MarkerLayer::setMarkers(std::vector<MapMarker> markers) {
    markers_ = std::move(markers);
    // The stored index refers to the old list, so a press begun before the swap must not act on a
    // new marker.
    pressed_ = -1;
    requestRepaint();
}

int MarkerLayer::markerAt(const QPointF& pos) const {
    const double half = kMarkerSize / 2;
    // Undo the map's rotation about each marker's centre, then test the upright square.
    QTransform unrotate;
    unrotate.rotate(-camera().rotation);
    // Backwards, because paint draws later markers over earlier ones.
    for (int i = int(markers_.size()) - 1; i >= 0; --i) {
        // At a rotation of 45 degrees an offset of (24, 0) becomes about (17, -17), within the
        // half size of 18, so it hits; unrotated it would miss.
        const QPointF local = unrotate.map(pos - camera().latLngToScreen(markers_[i].point));
        if (std::abs(local.x()) <= half && std::abs(local.y()) <= half) return i;
    }
    return -1;
}

void MarkerLayer::paint(QPainter& painter) {
    const double half = kMarkerSize / 2;
    const QRectF square(-half, -half, kMarkerSize, kMarkerSize);
    const QRectF view(QPointF(0, 0), camera().viewportSize);
    // A marker within this distance of its centre may reach into the view.
    const double reach = half * std::sqrt(2.0);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const MapMarker& marker : markers_) {
        const QPointF at = camera().latLngToScreen(marker.point);
        if (!view.adjusted(-reach, -reach, reach, reach).contains(at)) continue;
        painter.save();
        painter.translate(at);
        painter.rotate(camera().rotation);
        marker.icon.paint(&painter, square.toRect());
        painter.restore();
    }
}

void MarkerLayer::press(const QPointF& pos) { pressed_ = markerAt(pos); }

void MarkerLayer::release(const QPointF& pos) {
    const int pressed = pressed_;
    // Cleared first, so that a release that misses also ends the press.
    pressed_ = -1;
    if (pressed < 0 || markerAt(pos) != pressed) return;
    // The action may replace the markers; run a copy.
    const std::function<void()> action = markers_[pressed].onPress;
    if (action) action();
}

QString MarkerLayer::toolTipAt(const QPointF& pos) const {
    const int i = markerAt(pos);
    return i < 0 ? QString() : markers_[i].toolTip;
}

}  // namespace platform
