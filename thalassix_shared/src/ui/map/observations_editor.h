#pragma once
// The per-dive editor of what the map module records for one dive: its place, the species
// sighted and the buddies who dived along. It reads the dive's details, the earlier sightings and
// the installed region, and writes everything back in one "save_details" guarded by the expected
// base of the details it showed. Without the edit right it shows the same content read-only.

#include "core/json.h"
#include "ui/shell/guarded_dialog.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace thalassix {

class BusySpinner;
class MapPackageManager;
class MapRegion;
class SightingDialog;

struct DiveObservationsInputs {
    QString dbPath;
    QString ownerId;
    QString diveId;
    QString packagesDir;
    bool canEdit = false;
    bool german = true;
    std::function<QCoro::Task<Json>(std::string op, Json args)> mapOperation;
    // Lets the user pick a site (a place map) or nothing; without it there is no "Choose site".
    std::function<QCoro::Task<std::optional<Json>>()> choosePlace;
    // Opens the confirmed-buddy picker: {name_snapshot, peer_account_id} or nothing.
    std::function<QCoro::Task<std::optional<Json>>()> chooseConfirmedBuddy;
};

class DiveObservationsEditor : public GuardedDialog {
    Q_OBJECT
public:
    static constexpr int kWidth = 720;
    static constexpr int kHeight = 760;
    static constexpr int kMaxSightings = 50;

    // Starts loading at once.
    explicit DiveObservationsEditor(DiveObservationsInputs inputs, QWidget* parent = nullptr);
    ~DiveObservationsEditor() override;

    // Another logbook, owner, dive or edit right closes the sighting dialog and loads afresh;
    // other changes keep the state.
    void setInputs(DiveObservationsInputs inputs);
    const DiveObservationsInputs& inputs() const { return inputs_; }

    bool leavingBlocked() const override { return saving_; }
    void done(int result) override;

    bool loading() const { return loading_; }
    bool loaded() const { return loaded_; }
    bool saving() const { return saving_; }
    bool reloadOffered() const { return reloadOffered_; }
    // True once a save succeeded (the dialog then closes accepted).
    bool saved() const { return saved_; }
    const std::optional<QString>& errorText() const { return error_; }
    const std::optional<Json>& place() const { return place_; }
    bool clearPlace() const { return clearPlace_; }
    const Json& sightings() const { return sightings_; }
    const Json& previousSightings() const { return previous_; }
    const Json& personalSites() const { return personalSites_; }
    const Json& confirmedBuddies() const { return confirmed_; }
    QString buddyNames() const;
    const std::optional<std::string>& expectedBase() const { return expectedBase_; }
    const MapRegion* region() const { return region_.get(); }
    // The opened region when the place has coordinates inside it; none otherwise.
    const MapRegion* matchingRegion() const;
    SightingDialog* openChild() const;

    QCoro::Task<void> load();
    QCoro::Task<void> save();
    QCoro::Task<void> editSighting(std::optional<int> index = std::nullopt);
    QCoro::Task<void> choosePlace();
    QCoro::Task<void> chooseConfirmedBuddy();
    void removeAssignment();
    void removeSighting(int index);
    void removeConfirmedBuddy(int index);
    // Forgets the open sighting dialog and removes it after the current turn.
    void closeChild();

    // How the editor makes its package manager (tests use a folder of their own).
    std::function<std::shared_ptr<MapPackageManager>()> makeManager;

signals:
    // A dialog opened over the editor (the sighting dialog).
    void childShown(QDialog* dialog);

private:
    void build();
    void refresh();
    void rebuildSightings();
    void rebuildBuddies();
    QString pick(const char* de, const char* en) const;
    void disposeRegion();
    Json saveArguments() const;

    DiveObservationsInputs inputs_;
    std::optional<Json> place_;
    bool clearPlace_ = false;
    Json sightings_ = Json::array();
    Json previous_ = Json::array();
    Json personalSites_ = Json::array();
    Json confirmed_ = Json::array();
    std::optional<std::string> expectedBase_;
    std::unique_ptr<MapRegion> region_;
    bool loading_ = true;
    bool loaded_ = false;
    bool saving_ = false;
    bool reloadOffered_ = false;
    bool saved_ = false;
    std::optional<QString> error_;
    int generation_ = 0;
    QPointer<SightingDialog> child_;

    QLabel* title_ = nullptr;
    QToolButton* closeIcon_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* failure_ = nullptr;
    QLabel* failureText_ = nullptr;
    QPushButton* retry_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QLabel* readOnly_ = nullptr;
    QLabel* placeHeading_ = nullptr;
    QLabel* placeName_ = nullptr;
    QWidget* placeButtons_ = nullptr;
    QPushButton* choosePlace_ = nullptr;
    QPushButton* removePlace_ = nullptr;
    QLabel* seenHeading_ = nullptr;
    QLabel* regionHint_ = nullptr;
    QVBoxLayout* sightingCards_ = nullptr;
    QPushButton* addSighting_ = nullptr;
    QLabel* buddiesHeading_ = nullptr;
    QLabel* buddiesHelp_ = nullptr;
    QVBoxLayout* buddyCards_ = nullptr;
    QPushButton* chooseBuddy_ = nullptr;
    QLabel* namesLabel_ = nullptr;
    QPlainTextEdit* names_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QPushButton* reload_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* save_ = nullptr;
    BusySpinner* saveSpinner_ = nullptr;
};

// The site chooser of the editor: the personal sites first, then the public sites of the region,
// each with its name and region; the chosen place map, or nothing when closed.
QCoro::Task<std::optional<Json>> chooseMapPlace(QWidget* parent, Json personalSites, const MapRegion* region,
                                                bool german);

}  // namespace thalassix
