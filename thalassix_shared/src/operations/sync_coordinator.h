#pragma once
// The single driver of background synchronisation. It owns the bound sync
// session, decides when a run starts (debounce after local changes, the
// periodic timer, the follow-up after a run that left changes pending, the
// backoff after failures), lets only one run go on at a time and publishes a
// fresh Sync status map after every change of state. Everything here runs on
// the user-interface thread; the work of a run happens in workers and at the
// service.
//
// Sync status map: "state" ("signed_out", "pending", "syncing", "current",
// "conflict", "rejected", "offline", "error"), then the members of the sync
// operation "status" ("wallet_limits", "map_refresh", "wallet_refresh",
// "pending", "last_success", "conflicts", "errors") and, after a failed run or
// status read, "error" with the failure's code.

#include "account/account_gateway.h"
#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace thalassix {

class CoreSync;

// A started timer of the coordinator; destroying it cancels it.
class SyncTimer {
public:
    virtual ~SyncTimer() = default;
};

// Starts a timer that calls `fire` once after `delay`, or every `delay` when `periodic`.
using SyncTimerFactory = std::function<std::unique_ptr<SyncTimer>(std::chrono::milliseconds delay, bool periodic,
                                                                  std::function<void()> fire)>;

// Creates the sync session of one binding.
using SyncSessionFactory = std::function<std::shared_ptr<CoreSync>(QString dbPath, std::string ownerId,
                                                                   std::shared_ptr<NativeAccountGateway> gateway,
                                                                   std::function<bool()> isCurrent)>;

// The desktop's timers: a QTimer on the calling thread.
std::unique_ptr<SyncTimer> startQtSyncTimer(std::chrono::milliseconds delay, bool periodic, std::function<void()> fire);

class SyncCoordinator {
public:
    using StatusCallback = std::function<void(const Json& status)>;
    using SyncedCallback = std::function<QCoro::Task<void>()>;

    // Replaceable parts; anything left empty gets the desktop's default (QTimer, CoreSync).
    struct Parts {
        SyncTimerFactory timers;
        SyncSessionFactory sessions;
    };

    static constexpr std::chrono::milliseconds kDebounce{800};
    static constexpr std::chrono::milliseconds kPeriodic{120'000};
    static constexpr std::chrono::milliseconds kFollowUp{5'000};

    // The wait after the n-th failed run in a row: 10, 20, 40, 80, 160, then 300 s.
    static std::chrono::milliseconds backoffDelay(int failures);

    // `onStatus` receives each new Sync status map; `onSynced` is awaited after each successful run.
    SyncCoordinator(StatusCallback onStatus, SyncedCallback onSynced, Parts parts = {});
    ~SyncCoordinator();  // disposes

    SyncCoordinator(const SyncCoordinator&) = delete;
    SyncCoordinator& operator=(const SyncCoordinator&) = delete;

    // Binds to the signed-in account and its logbook. Only the service gateway
    // syncs, and only when the session belongs to `ownerId`; an empty text
    // counts as absent. The same account and logbook again changes nothing.
    void bind(std::shared_ptr<AccountGateway> gateway, const QString& ownerId, const QString& dbPath,
              const OptionalSession& session);
    // Asks for a run: 800 ms after the last trigger, at once when manual (the
    // user's retry, which also retries the rejected operations).
    void trigger(bool manual = false);
    // A local change: the state becomes "pending" and a run follows. Never fails.
    QCoro::Task<void> localChanged();
    // The dive's row as the service has confirmed it, after a fresh run.
    // Fails with "unauthorized", "account_changed" or "dive_unavailable".
    QCoro::Task<Json> confirmedDive(QString diveId);
    // Ends everything: timers stop, a run going on stops at its next step.
    void dispose();

private:
    class State;
    std::shared_ptr<State> state_;
};

}  // namespace thalassix
