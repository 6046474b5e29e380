#pragma once
// The map section: the public sites of the installed offline region ("catalog"), the personal
// sites with every place visited on a completed dive ("own"), and the life list of species
// sighted on completed dives ("life"), as a list and, with a region, on the map. From here the
// place details, the personal site editor, the online catalog search and the region package
// dialog open. Everything is read through the map operation "read"; answers are applied only
// while the page is shown and its generation is unchanged.

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace thalassix {

class DiveRegionMap;
class MapPackageManager;
class MapRegion;

struct DiveMapInputs {
    QString dbPath;
    QString packagesDir;
    QString ownerId;
    bool canEdit = false;
    bool german = true;
    std::function<void(Json place)> onPlan;
    std::function<void(QString diveId)> onOpenDive;
    std::function<QCoro::Task<Json>(std::string op, Json args)> mapOperation;
    std::optional<std::string> mapRefresh;
};

class DiveMapPage : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWideWidth = 820;
    static constexpr int kListWidth = 330;
    static constexpr int kMapMinHeight = 520;
    static constexpr int kTallHeight = 650;

    enum class Layout { Loading, Error, Life, SideBySide, Column, ColumnWithoutMap };

    explicit DiveMapPage(DiveMapInputs inputs, QWidget* parent = nullptr);
    ~DiveMapPage() override;

    // New inputs from the home screen: another owner, logbook or edit right starts afresh; a new
    // map refresh token reloads (after the last open dialog); the language only redraws.
    void setInputs(DiveMapInputs inputs);
    const DiveMapInputs& inputs() const { return inputs_; }

    const QString& mode() const { return mode_; }
    void setMode(const QString& mode);
    void setSearch(const QString& text);
    void setWrecksOnly(bool on);
    bool loading() const { return loading_; }
    const MapRegion* region() const { return region_.get(); }
    std::int64_t generation() const { return generation_; }
    Layout layoutKind() const { return layout_; }
    int openDialogs() const;

    // The places of the list for the mode, the search and the wrecks filter.
    Json visiblePlaces() const;
    Json ownPlaces() const;
    // The life list's groups: {title, sightings: [{sighting, dive}]}.
    Json lifeGroups() const;
    static QString placeKey(const Json& place);
    static Json personalPlace(const Json& site);
    // The line under a sighting: its count as a whole number, the uncertainty and the notes,
    // each where it applies, joined by " · ".
    static QString sightingSummary(const Json& sighting, bool german);

    QCoro::Task<void> load();
    QCoro::Task<void> details(Json place);
    QCoro::Task<void> editSite(std::optional<Json> site = std::nullopt);
    QCoro::Task<void> packages();
    QCoro::Task<void> searchOnline();
    QCoro::Task<void> observations(std::optional<QString> diveId = std::nullopt);
    QCoro::Task<std::optional<QString>> chooseDive();

    // Replaces how the page's dialogs make their package manager (tests use a local asset reader).
    std::function<std::shared_ptr<MapPackageManager>()> makeManager;

signals:
    // A dialog of the page was shown (tests answer it).
    void dialogShown(QDialog* dialog);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<bool> dialog(QDialog* dialog);
    static QCoro::Task<void> saveSite(QPointer<DiveMapPage> self, std::int64_t generation, Json fields);
    // The map operation of an observations editor opened here: refused once the page moved on.
    static QCoro::Task<Json> editorCall(QPointer<DiveMapPage> self, std::int64_t generation, std::string op, Json args);
    void closeRoutes();
    void showError(std::exception_ptr failure, std::int64_t generation);
    QCoro::Task<Json> call(std::string op, Json args = Json::object());
    // Runs one change; a failure shows its text, a success reads the page's data again.
    QCoro::Task<void> changeAndReload(std::string op, Json args, std::int64_t generation);
    Json rows(const char* key) const;
    std::shared_ptr<MapPackageManager> manager();
    void disposeRegionLater();
    void refresh();
    Layout layoutFor() const;
    QWidget* placeList(QWidget* parent);
    QWidget* lifeList(QWidget* parent);
    QWidget* mapPane(QWidget* parent);
    // Deletes the region map view at once, before the region it shows is dropped.
    void dropMapView();
    QCoro::Task<void> attribution();

    DiveMapInputs inputs_;
    QString mode_ = QStringLiteral("catalog");
    QString search_;
    bool wrecksOnly_ = false;
    Json data_ = Json::object();
    std::unique_ptr<MapRegion> region_;
    std::optional<QString> errorText_;
    std::optional<QString> packageText_;
    bool loading_ = true;
    std::int64_t generation_ = 0;
    bool reloadPending_ = false;
    std::vector<QPointer<QDialog>> dialogs_;
    Layout layout_ = Layout::Loading;
    int mapHeight_ = 0;
    Json shown_ = Json::array();  // the places of the list, by row

    std::vector<QPushButton*> chips_;
    QToolButton* packagesButton_;
    QLineEdit* searchField_;
    QPushButton* online_;
    QPushButton* wrecks_;
    QPushButton* personal_;
    QPushButton* openDive_;
    QWidget* body_;
    QVBoxLayout* bodyLayout_;
    QLabel* notice_;
    QPointer<DiveRegionMap> mapView_;  // keyed by the region it shows
};

}  // namespace thalassix
