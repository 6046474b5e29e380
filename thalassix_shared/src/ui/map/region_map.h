#pragma once
// The region map view: an opened offline region's basemap drawn by the vector tile layer with the
// built-in style, markers for the places inside the region, a status card, zoom buttons and the
// attribution footer; and the dialog of the region's sources and licences.

#include "core/json.h"
#include "map/region.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;

namespace platform {
class MapController;
class MapView;
class MarkerLayer;
}  // namespace platform

namespace vt {
class Theme;
class VectorTileLayer;
}  // namespace vt

namespace thalassix {

// The region map's camera limits.
inline constexpr double kRegionMapMinZoom = 9;
inline constexpr double kRegionMapMaxZoom = 15;
inline constexpr double kRegionMapInitialZoom = 10.5;

// The built-in style of the dive map, read from the application's resources.
std::shared_ptr<const vt::Theme> readBuiltinMapStyle();

// Shows one region; a different region needs a new view (the caller keys it by its region). The
// caller owns the region and disposes it after the view is gone.
class DiveRegionMap : public QWidget {
    Q_OBJECT
public:
    // `places`: maps read through latitude, longitude, name and features.
    DiveRegionMap(MapRegion& region, std::vector<Json> places, bool german, bool ownMode,
                  std::function<void(const Json&)> onPlace, std::function<void()> onAttribution,
                  std::optional<QString> statusText = std::nullopt, QWidget* parent = nullptr);
    ~DiveRegionMap() override;

    MapRegion& region() const { return region_; }
    const std::vector<Json>& places() const { return places_; }
    bool german() const { return german_; }
    bool ownMode() const { return ownMode_; }
    const std::optional<QString>& statusText() const { return statusText_; }

    void setPlaces(std::vector<Json> places);
    void setGerman(bool german);
    void setOwnMode(bool ownMode);
    void setStatusText(std::optional<QString> statusText);
    void setOnPlace(std::function<void(const Json&)> onPlace) { onPlace_ = std::move(onPlace); }
    void setOnAttribution(std::function<void()> onAttribution) { onAttribution_ = std::move(onAttribution); }

    // The places that get a marker: numeric coordinates inside the region, in order.
    std::vector<Json> visiblePlaces() const;

    platform::MapView* mapView() const { return view_; }
    vt::VectorTileLayer* tileLayer() const { return tileLayer_; }
    platform::MarkerLayer* markerLayer() const { return markers_; }
    QLabel* statusLabel() const { return status_; }
    QToolButton* zoomInButton() const { return zoomIn_; }
    QToolButton* zoomOutButton() const { return zoomOut_; }
    QPushButton* attributionButton() const { return attribution_; }

    // Moves the camera to its centre at the current zoom plus `step`, within the zoom limits.
    void zoomBy(double step);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void placeOverlays();

    MapRegion& region_;
    std::vector<Json> places_;
    bool german_;
    bool ownMode_;
    std::function<void(const Json&)> onPlace_;
    std::function<void()> onAttribution_;
    std::optional<QString> statusText_;

    std::shared_ptr<const vt::Theme> theme_;
    platform::MapController* controller_ = nullptr;
    platform::MapView* view_ = nullptr;
    vt::VectorTileLayer* tileLayer_ = nullptr;
    platform::MarkerLayer* markers_ = nullptr;
    QLabel* status_ = nullptr;
    QWidget* zoomCard_ = nullptr;
    QToolButton* zoomIn_ = nullptr;
    QToolButton* zoomOut_ = nullptr;
    QPushButton* attribution_ = nullptr;
};

// The region's sources and licences, as selectable text.
class MapAttributionDialog : public QDialog {
    Q_OBJECT
public:
    MapAttributionDialog(const MapRegion& region, bool german, QWidget* parent = nullptr);

    // The body's text, line by line.
    static QString bodyText(const MapRegion& region, bool german);
    QPlainTextEdit* body() const { return body_; }

private:
    QPlainTextEdit* body_ = nullptr;
};

}  // namespace thalassix
