#pragma once
// The root window and its state: it owns the account gateway, the sync
// coordinator and the buddies client, holds the open logbook's snapshot, the
// account binding and the session, and chooses the one screen that the window
// shows. The account gate (who is signed in, which logbook is open) and the
// operation routing (the callbacks the home screen gets) are members too.
//
// Generation rule: `generation` rises on every open, sign-in, assignment and
// lock; every asynchronous step remembers it (and the logbook path) before it
// waits and applies its result only while the window still exists and both
// are unchanged.

#include "account/account_gateway.h"
#include "core/json.h"
#include "core/strings.h"
#include "operations/repository.h"
#include "operations/sync_coordinator.h"
#include "ui/shell/home_context.h"
#include "ui/theme.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace thalassix {

class SocialClient;

// What the command line asks for.
struct StartArguments {
    std::optional<QString> databasePath;  // the root database file; its folder is the data folder
    bool signedOutSmokeTest = false;      // start without any account service (only with a database path)
    QString error;                        // not empty: start-up stops before any window, with this line
};

// Reads the command line (without the program name): every "--database-path="
// argument with a non-empty value counts, two or more of them are an error;
// "--signed-out-smoke-test" counts only together with a database path.
StartArguments parseStartArguments(const QStringList& arguments);

// What the platform prefers, read once at start-up (before the theme is applied).
struct PlatformPreferences {
    QString language;   // the platform locale's language code, e.g. "de" or "en"
    bool dark = false;  // the platform uses a dark colour scheme

    static PlatformPreferences current();
};

// Refuses with "account_assignment_required" unless `session` is signed in as `owner`:
// the map and wallet changes of the operation routing check it before they run.
void requireSessionOwns(const OptionalSession& session, const std::string& owner);

class ThalassixApp : public QMainWindow {
    Q_OBJECT
public:
    // Runs one core data operation (repositoryOperation unless replaced).
    using CoreOperation = std::function<QCoro::Task<Json>(QString path, std::string op, Json args)>;
    // The same operation answering what it changed for a window that shows `base` (repositoryUpdate).
    using CoreUpdate =
        std::function<QCoro::Task<SnapshotUpdate>(QString path, std::string op, Json args, SharedSnapshot base)>;

    // Replaceable parts; anything left empty gets the desktop's default.
    struct Parts {
        SyncCoordinator::Parts sync;
        CoreOperation core;
        // Opens addresses of the sign-in screen's links (the desktop's browser by default).
        std::function<bool(const QUrl&)> launcher;
    };

    // `gateway`: none builds the service gateway (NativeAccountGateway).
    explicit ThalassixApp(std::optional<QString> databasePath, std::shared_ptr<AccountGateway> gateway = nullptr,
                          PlatformPreferences platform = PlatformPreferences::current(), Parts parts = {},
                          QWidget* parent = nullptr);
    ~ThalassixApp() override;

    // The value of a setting of the open logbook; "system" while there is none.
    QString setting(const QString& key) const;
    // A session with an id is signed in and the binding's owner is that id.
    bool boundAccount() const;

    const Strings& strings() const { return strings_; }
    bool loading() const { return loading_; }
    const std::optional<QString>& rootPath() const { return rootPath_; }
    const std::exception_ptr& openError() const { return openError_; }
    const std::exception_ptr& accountError() const { return accountError_; }
    int generation() const { return generation_; }
    const OptionalSession& session() const { return session_; }
    const Json& binding() const { return binding_; }
    const std::optional<QString>& path() const { return path_; }
    const Json& data() const { return *data_; }
    const SharedSnapshot& snapshot() const { return data_; }
    // Sync runs whose end the window has taken in (its snapshot brought in line, or left alone).
    int syncsTakenIn() const { return syncsTakenIn_; }
    const Json& syncStatus() const { return syncStatus_; }
    const std::shared_ptr<AccountGateway>& accounts() const { return accounts_; }
    const std::shared_ptr<SocialClient>& social() const { return social_; }
    // The frame key: "account/<id or signed_out>/<product or entry>".
    QString applicationKey() const;

    // Opens the data folder, the cached session and its logbook (start-up and the retry button).
    QCoro::Task<void> open();

    // ---- the account gate ----
    // Sign-in, registration (`registering`) or forced password change (`newPassword`).
    QCoro::Task<void> signIn(QString email, QString password, std::optional<QString> newPassword = std::nullopt,
                             bool registering = false);
    // Signed out locally at once, then at the service; never fails.
    QCoro::Task<void> signOut();
    // The local signed-out state; does not touch the gateway.
    void lockAccount();
    QCoro::Task<void> refreshAccount(bool quiet = false);
    // Binds the signed-in account to a logbook, taking the unassigned one over when `takeLegacy`.
    QCoro::Task<void> assignAccount(bool takeLegacy);
    // Binds the coordinator and the buddies client to the current session and logbook; idempotent.
    void updateSync();

    // ---- the operation routing ----
    // The state and callbacks for a home screen built for the current logbook.
    HomeContext homeContext();
    QCoro::Task<void> mutate(std::string op, Json args, QString path);
    QCoro::Task<Json> mapOperation(QString builtPath, std::string op, Json args);
    QCoro::Task<Json> walletOperation(QString builtPath, std::string op, Json args);
    QCoro::Task<void> resolveConflict(QString builtPath, Json conflict);
    QCoro::Task<QByteArray> backup(QString builtPath);

private:
    enum class Screen { Loading, SignIn, DataPending, Home, Binding };

    QCoro::Task<void> adoptAccount(OptionalSession session, int generation);
    QCoro::Task<void> loadBinding(Json binding, int generation);
    QCoro::Task<void> synced();
    // The window still exists and the generation is unchanged (never touches a window that is gone).
    static bool current(const QPointer<ThalassixApp>& self, int generation);
    std::string ownerId() const;
    std::set<std::string> confirmedPeerIds() const;

    // Brings the language, the theme and the shown screen in line with the state.
    void refresh();
    Screen screenFor() const;
    QWidget* makeScreen(Screen screen);
    platform::Brightness brightness() const;

    const std::optional<QString> databasePath_;
    const PlatformPreferences platform_;
    const CoreOperation backup_;  // the "backup" operation: repositoryOperation unless replaced
    // repositoryUpdate, or the replaced core operation with its answer taken as a whole snapshot.
    const CoreUpdate core_;
    const std::function<bool(const QUrl&)> launcher_;

    std::shared_ptr<AccountGateway> accounts_;
    std::shared_ptr<SyncCoordinator> sync_;
    SharedSnapshot
        data_;  // the open logbook's core snapshot, shared with the home screen; null until a logbook is open
    // Raised whenever a change of the window's own shows its snapshot; a sync's re-read compares it.
    int snapshotsShown_ = 0;
    // The core write serial taken before the read of the shown snapshot's logbook state, or the one
    // up to which a sync took in the pull's noted rows: while it stands, no core row has changed
    // since, and a sync's re-read has nothing to bring.
    std::optional<std::uint64_t> readSerial_;
    int syncsTakenIn_ = 0;
    std::optional<QString> path_;
    std::optional<QString> rootPath_;
    Json binding_ = Json::object();
    std::exception_ptr openError_;
    OptionalSession session_;
    std::exception_ptr accountError_;
    bool loading_ = true;
    int generation_ = 0;
    std::shared_ptr<SocialClient> social_;
    std::optional<QString> socialPath_;
    int socialGeneration_ = -1;
    Json syncStatus_;

    Strings strings_;
    std::optional<bool> shownGerman_;
    std::optional<platform::Brightness> shownBrightness_;
    std::optional<Screen> shownScreen_;
    QString shownKey_;
    std::optional<QString> shownPath_;
    bool shownOpenError_ = false;
};

}  // namespace thalassix
