#pragma once
// Markers on the map: 36 x 36 px squares centred on their points that turn with the map, each
// drawn as an icon with a tooltip text and a press action.

#include "map_view/map_layer.h"

#include <QIcon>

#include <functional>
#include <vector>

namespace platform {

struct MapMarker {
    LatLng point;
    QIcon icon;
    QString toolTip;
    std::function<void()> onPress;
};

class MarkerLayer : public MapLayer {
    Q_OBJECT
public:
    static constexpr double kMarkerSize = 36;

    explicit MarkerLayer(QObject* parent = nullptr);

    void setMarkers(std::vector<MapMarker> markers);
    const std::vector<MapMarker>& markers() const { return markers_; }

    // Index of the topmost marker whose rotated square holds `pos` (widget coordinates), or -1.
    int markerAt(const QPointF& pos) const;

    void paint(QPainter& painter) override;
    bool hitTest(const QPointF& pos) const override { return markerAt(pos) >= 0; }
    void press(const QPointF& pos) override;
    void release(const QPointF& pos) override;
    QString toolTipAt(const QPointF& pos) const override;

protected:
    void cameraChanged(const MapCamera&) override { requestRepaint(); }

private:
    std::vector<MapMarker> markers_;
    int pressed_ = -1;
};

}  // namespace platform
