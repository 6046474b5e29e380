#pragma once
// The buddies page: the relationships with their actions and confirmations,
// the stored change that still waits for the service, the feed of dives that
// confirmed friends share, and the user's own profile and friend code. Every
// change goes through the client's pending change; every failure shows as one
// of the buddies sentences.

#include "core/json.h"
#include "social/social_pending.h"
#include "ui/map/region_map.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QButtonGroup;
class QDialog;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace thalassix {

class MapRegion;
class SocialClient;

// The label of a relationship's state ("Friends", "Incoming request", …), the first rule that applies.
QString relationshipStateLabel(const Json& relationship, bool german);
// The actions a relationship card offers, in their order ("accept", "decline", "withdraw", "remove",
// then "block" or "unblock").
std::vector<QString> relationshipActions(const Json& relationship);
// The map's marker records of the feed: for every item with coordinates {latitude, longitude,
// name: contact name · site, share: the item}.
Json feedPlaces(const Json& feed, bool german);
// A number as the screens write coordinates: integers plainly, reals in their shortest form.
QString coordinateText(const Json& number);

class DiveSocialPage : public QWidget {
    Q_OBJECT
public:
    // `client` belongs to the shell; `packagesDir` is the offline region's folder beside the logbook.
    DiveSocialPage(std::shared_ptr<SocialClient> client, QString packagesDir, bool german, QWidget* parent = nullptr);
    ~DiveSocialPage() override;

    // New arguments from the home screen: another client closes the open dialogs, forgets the pending
    // change and the notice and loads again; another packages folder opens the region again.
    void setConfiguration(std::shared_ptr<SocialClient> client, QString packagesDir, bool german);

    const QString& tab() const { return tab_; }
    void setTab(const QString& tab);
    bool loading() const { return loading_; }
    // Loading, or the client runs a change.
    bool busy() const;
    // Busy, or a change is known to wait for the service.
    bool blocked() const;
    const std::optional<QString>& errorText() const { return error_; }
    const std::optional<QString>& notice() const { return notice_; }
    const std::optional<SocialIntent>& pendingIntent() const { return pending_; }
    const MapRegion* region() const { return region_.get(); }
    // The shared tab's region map, while one is shown.
    DiveRegionMap* regionMap() const { return map_.data(); }

    // Reads the stored change, then profile, relationships and the first feed page.
    QCoro::Task<void> reload();
    // Runs a change; without one, sends the stored change again.
    QCoro::Task<void> mutate(std::optional<SocialIntent> intent = std::nullopt);
    QCoro::Task<void> nextPage();
    // One action of a relationship card; "remove", "block" and "unblock" ask first.
    QCoro::Task<void> relationship(Json relationship, QString action);
    QCoro::Task<void> lookup();
    QCoro::Task<void> profile();
    QCoro::Task<void> shareDetails(Json item);

private:
    void refresh();
    void rebuildBody();
    QWidget* relationsTab();
    QWidget* sharedTab();
    QWidget* contactTab();
    QWidget* relationshipCard(const Json& relationship, QWidget* parent);
    QWidget* feedCard(const Json& item, QWidget* parent);
    QString pick(const char* de, const char* en) const;

    void listen();
    void stopListening();
    void closeDialogs();
    void openRegion();
    void dropMap();
    void applicationResumed();
    // Opens a dialog of this page and waits for it; true only for an accepted dialog whose answer still
    // counts (the page is shown, no reload started meanwhile and the client is the same).
    QCoro::Task<bool> runDialog(QDialog* dialog);
    QCoro::Task<bool> confirmAction(const Json& relationship, const QString& action);

    std::shared_ptr<SocialClient> client_;
    QString packagesDir_;
    bool german_;
    std::uint64_t listener_ = 0;
    bool listening_ = false;

    bool loading_ = true;
    QString tab_ = QStringLiteral("buddies");
    std::optional<QString> error_;
    std::optional<QString> notice_;
    std::optional<SocialIntent> pending_;
    std::unique_ptr<MapRegion> region_;
    int generation_ = 0;
    int regionGeneration_ = 0;
    std::vector<QPointer<QDialog>> dialogs_;
    bool refreshQueued_ = false;

    QButtonGroup* chips_;
    QPushButton* chipButtons_[3];
    QToolButton* reloadButton_;
    QProgressBar* progress_;
    QFrame* pendingCard_;
    QLabel* pendingText_;
    QPushButton* checkPending_;
    QLabel* errorLabel_;
    QLabel* noticeLabel_;
    QVBoxLayout* bodyHost_;
    QWidget* body_ = nullptr;
    // The map of the shared tab: kept across redraws, made anew for every newly opened region.
    QPointer<DiveRegionMap> map_;
    const MapRegion* mapRegion_ = nullptr;
};

}  // namespace thalassix
