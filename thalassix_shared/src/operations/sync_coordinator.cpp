/*
 * Keeps one sync session going for the bound account and logbook, and reports its progress as a
 * status map. Triggers, local changes and the periodic timer lead to one run timer; its run reads
 * the status, syncs, reads the status again and then schedules what follows. Until a bind has
 * accepted a session, triggers do nothing and a dive confirmation fails. The work lives in a
 * shared state object that running coroutines keep alive, so replacing the session or disposing
 * lets them end at their next currency check without publishing.
 */
#include "operations/sync_coordinator.h"

#include "core/errors.h"
#include "operations/sync_run.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <vector>

namespace thalassix {

namespace {

// The object's lifetime is the schedule: the constructor starts the timer and destroying the
// object cancels it, so resetting the owning pointer is enough to call off a run.
class QtSyncTimer final : public SyncTimer {
public:
    QtSyncTimer(std::chrono::milliseconds delay, bool periodic, std::function<void()> fire) : timer_(new QTimer) {
        timer_->setSingleShot(!periodic);
        timer_->setTimerType(Qt::CoarseTimer);
        // The timer is its own context object, so the connection and the callable it holds end
        // with it.
        QObject::connect(timer_, &QTimer::timeout, timer_, std::move(fire));
        timer_->start(delay);
    }

    // The timer may be cancelled from inside its own timeout (a run that ends at
    // once and schedules the next one), so it is stopped now and deleted later.
    ~QtSyncTimer() override {
        if (!timer_) return;
        timer_->stop();
        timer_->disconnect();
        timer_->deleteLater();
    }

private:
    QPointer<QTimer> timer_;
};

// Completes once; the coroutines waiting for it resume from the event loop, so
// that they never run inside the step that completed it.
class Completion {
public:
    void complete() {
        done_ = true;
        auto waiters = std::move(waiters_);
        waiters_.clear();
        for (auto handle : waiters) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
        }
    }

    auto operator co_await() noexcept {
        struct Awaiter {
            Completion& completion;
            // A waiter that comes after the completion goes straight on; suspended, it would join
            // a list that is not resumed again.
            bool await_ready() const noexcept { return completion.done_; }
            void await_suspend(std::coroutine_handle<> handle) { completion.waiters_.push_back(handle); }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    bool done_ = false;
    std::vector<std::coroutine_handle<>> waiters_;
};

Json initialStatus() {
    return Json{{"state", "signed_out"}, {"pending", 0}, {"conflicts", Json::array()}, {"errors", Json::array()}};
}

// A fresh map: "state" first, then every other member of `base`.
Json withState(const Json& base, const char* state) {
    Json map = Json::object();
    map["state"] = state;
    if (base.is_object()) {
        for (auto it = base.begin(); it != base.end(); ++it) {
            if (it.key() != "state") map[it.key()] = it.value();
        }
    }
    return map;
}

// An absent key or a value that is not an array counts as empty.
bool nonEmptyList(const Json& status, const char* key) {
    const auto it = status.find(key);
    return it != status.end() && it->is_array() && !it->empty();
}

// The state after a completed run, from the fresh status.
const char* settledState(const Json& status) {
    // Conflicts outrank errors, and both outrank the pending count: one conflict with pending 0
    // gives "conflict", not "current".
    if (nonEmptyList(status, "conflicts")) return "conflict";
    if (nonEmptyList(status, "errors")) return "rejected";
    const auto pending = status.find("pending");
    // A missing or non-integer count falls through to "pending", which makes the run schedule a
    // follow-up.
    if (pending != status.end() && pending->is_number_integer() && pending->get<std::int64_t>() == 0) return "current";
    return "pending";
}

// Maps a failure code to the state shown. Codes outside the two groups, such as
// "sync_response_invalid", become "error".
const char* failedState(const QString& code) {
    if (code == QLatin1String("unauthorized") || code == QLatin1String("invalid_refresh_token") ||
        code == QLatin1String("account_changed")) {
        return "signed_out";
    }
    if (code == QLatin1String("network_error")) return "offline";
    return "error";
}

// The code of a failure: a rule error's own, `fallback` for anything else.
QString failureCode(const std::exception_ptr& failure, const char* fallback) {
    try {
        std::rethrow_exception(failure);
    } catch (const DataValidationException& error) {
        return error.code();
    } catch (...) {
        return QString::fromLatin1(fallback);
    }
}

[[noreturn]] void fail(const char* code) { throw DataValidationException(QString::fromLatin1(code)); }

void requireStatus(const Json& status) {
    if (!status.is_object()) fail("sync_response_invalid");
}

// Operation names as std::string: GCC 12 rejects array temporaries inside coroutines.
const std::string kStatus = "status";
const std::string kSharePreview = "share_preview";

Json previewArgs(const QString& diveId) { return Json{{"id", diveId.toStdString()}}; }

std::string stateOf(const Json& status) {
    const auto it = status.find("state");
    return it != status.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Holds everything a run touches, apart from the coordinator, so that a coroutine can outlive it.
// Coroutines hold a strong reference, while timers and session callbacks hold weak ones and so
// neither keep the state alive nor form a cycle with it. No lock guards the members.
class SyncCoordinator::State : public std::enable_shared_from_this<State> {
public:
    State(StatusCallback onStatus, SyncedCallback onSynced, Parts parts)
        : onStatus_(std::move(onStatus)),
          onSynced_(std::move(onSynced)),
          timers_(std::move(parts.timers)),
          sessions_(std::move(parts.sessions)) {
        // A part the caller left empty gets the real implementation; a supplied one replaces it.
        if (!timers_) timers_ = startQtSyncTimer;
        if (!sessions_) {
            sessions_ = [](QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
                           std::function<bool()> isCurrent) {
                return std::make_shared<CoreSync>(std::move(dbPath), std::move(ownerId), std::move(gateway),
                                                  std::move(isCurrent));
            };
        }
    }

    // Replaces the session when the account or the logbook changes, or drops it when a condition
    // for syncing is missing. A run of the old session may still be suspended here: running_ stays
    // set, and that run's end starts the new session's first run.
    void bind(std::shared_ptr<AccountGateway> gateway, const QString& ownerId, const QString& dbPath,
              const OptionalSession& session) {
        if (disposed_) return;
        auto native = std::dynamic_pointer_cast<NativeAccountGateway>(std::move(gateway));
        const bool eligible = native && !ownerId.isEmpty() && !dbPath.isEmpty() && session && session->id == ownerId;
        const std::string owner = ownerId.toStdString();
        // Binding the same owner and logbook again leaves the session, its timers and its failure
        // count untouched.
        if (eligible && current_ && current_->dbPath() == dbPath && current_->ownerId() == owner) return;

        runTimer_.reset();
        periodicTimer_.reset();
        current_.reset();
        // From here on the old session's currency test and progress callback no longer match, so
        // its late reports are dropped.
        ++serial_;
        failures_ = 0;
        Json next = withState(status_, eligible ? "pending" : "signed_out");
        next["pending"] = 0;
        next["conflicts"] = Json::array();
        next["errors"] = Json::array();
        publish(std::move(next));
        if (!eligible) return;

        const std::uint64_t serial = serial_;
        std::weak_ptr<State> weak = weak_from_this();
        // The session asks this test whether it may go on. It answers no once the state is gone or
        // disposed, or another bind has raised the serial.
        current_ = sessions_(dbPath, owner, std::move(native), [weak, serial] {
            const auto state = weak.lock();
            return state && !state->disposed_ && state->current_ && state->serial_ == serial;
        });
        // A run shows its progress: the status after each confirmed batch and after the apply.
        current_->setProgress([weak, serial](const Json& status) {
            if (const auto state = weak.lock()) state->progress(serial, status);
        });
        periodicTimer_ = timers_(kPeriodic, true, [weak] {
            if (const auto state = weak.lock()) state->trigger(false);
        });
        trigger(false);
    }

    // Asks for a run soon. Each call replaces the waiting timer, so a burst of changes ends in one
    // run kDebounce after the last of them, and a waiting back-off is cut short too.
    void trigger(bool manual) {
        if (!current_ || disposed_) return;
        // Remembered apart from the timer: a later automatic trigger may replace the immediate
        // timer, yet the run that follows is still a manual one.
        if (manual) manual_ = true;
        if (running_) {
            rerun_ = true;
            return;
        }
        startRunTimer(manual ? std::chrono::milliseconds(0) : kDebounce);
    }

    QCoro::Task<void> localChanged() {
        if (!current_ || disposed_) co_return;
        const auto keep = shared_from_this();
        const auto session = current_;
        try {
            // Shows "pending" at once, with the old counts, before the session has read the new
            // ones.
            publish(withState(status_, "pending"));
            Json answer = co_await session->local(kStatus);
            if (isCurrent(session)) {
                requireStatus(answer);
                publish(withState(answer, "pending"));
            }
        } catch (...) {
            if (isCurrent(session)) {
                Json failed = withState(status_, "error");
                failed["error"] = failureCode(std::current_exception(), "sync_response_invalid").toStdString();
                publishQuietly(std::move(failed));
            }
        }
        // Runs after a failed status read as well: the local change still has to be synced.
        trigger(false);
    }

    // Completes a full run before asking the session for the dive's preview, so the answer rests
    // on a sync that began after this call.
    QCoro::Task<Json> confirmedDive(QString diveId) {
        const auto keep = shared_from_this();
        const auto session = current_;
        if (!session || disposed_) fail("unauthorized");
        // Another run may start between the end of one and this coroutine's
        // turn (a manual retry); it is waited for as well.
        while (running_) {
            // A copy of the pointer is needed, since the run moves the member away when it ends.
            const auto done = runDone_;
            co_await *done;
            if (!isCurrent(session)) fail("account_changed");
        }
        // This call starts the run itself, so a scheduled one would only repeat it.
        runTimer_.reset();
        co_await run();
        if (!isCurrent(session)) fail("account_changed");
        const std::string state = stateOf(status_);
        // These four states follow a completed run; "offline", "error" and "signed_out" mean that
        // it failed.
        if (state != "current" && state != "pending" && state != "conflict" && state != "rejected") {
            fail("dive_unavailable");
        }
        co_return co_await session->local(kSharePreview, previewArgs(diveId));
    }

    // Final: disposed_ is never cleared, so later binds and triggers return at once. A run going
    // on still wakes its waiters, which then fail with "account_changed".
    void dispose() {
        disposed_ = true;
        current_.reset();
        ++serial_;
        runTimer_.reset();
        periodicTimer_.reset();
    }

private:
    // A status from the run going on of the session `serial`; a listener's failure fails that run.
    // Only a status that differs from the one shown is published: a run that changes nothing costs no redraw.
    void progress(std::uint64_t serial, const Json& status) {
        if (disposed_ || serial != serial_ || !running_ || !status.is_object()) return;
        Json next = withState(status, "syncing");
        if (next != status_) publish(std::move(next));
    }

    // The status is stored before the listener is called, so it stands even when the listener
    // throws.
    void publish(Json map) {
        status_ = std::move(map);
        if (onStatus_) onStatus_(status_);
    }

    void publishQuietly(Json map) {
        try {
            publish(std::move(map));
        } catch (...) {
            // A failing listener has already had its chance; the state is kept.
        }
    }

    bool isCurrent(const std::shared_ptr<CoreSync>& session) const { return !disposed_ && current_ == session; }

    // A replaced or disposed session ends its run like its own currency check would.
    void ensureCurrent(const std::shared_ptr<CoreSync>& session) const {
        if (!isCurrent(session)) fail("account_changed");
    }

    // The callback drops the returned task; the run goes on by itself, because the coroutine holds
    // its own reference to the state.
    void startRunTimer(std::chrono::milliseconds delay) {
        runTimer_.reset();
        std::weak_ptr<State> weak = weak_from_this();
        runTimer_ = timers_(delay, false, [weak] {
            if (const auto state = weak.lock()) state->run();
        });
    }

    // One complete sync, never two at a time. Failures do not reach the caller: they end up in the
    // status and in the choice of the next timer.
    QCoro::Task<void> run() {
        if (!current_ || running_ || disposed_) co_return;
        const auto keep = shared_from_this();
        const auto session = current_;
        running_ = true;
        runDone_ = std::make_shared<Completion>();
        // Cleared at the start, so a trigger arriving at any later point of this run leads to
        // another one.
        rerun_ = false;
        bool failed = false;
        try {
            Json before = co_await session->local(kStatus);
            ensureCurrent(session);
            requireStatus(before);
            publish(withState(before, "syncing"));
            // Taken only after the status could be read; if that read fails, the wish for a manual
            // run stays for the next attempt.
            const bool manual = manual_;
            manual_ = false;
            co_await session->run(manual);
            ensureCurrent(session);
            Json after = co_await session->local(kStatus);
            ensureCurrent(session);
            requireStatus(after);
            failures_ = 0;
            publish(withState(after, settledState(after)));
            // Still part of the run: triggers meanwhile ask for a rerun, and a failure here
            // replaces the settled status and counts as a first failure.
            if (onSynced_) co_await onSynced_();
        } catch (...) {
            // A replaced session's failure is neither shown nor counted, as the status already
            // belongs to its successor.
            if (isCurrent(session)) {
                const QString code = failureCode(std::current_exception(), "network_error");
                failed = true;
                ++failures_;
                Json next = withState(status_, failedState(code));
                next["error"] = code.toStdString();
                publishQuietly(std::move(next));
            }
        }
        // Must precede the completion and the trigger below, which would otherwise only set rerun_
        // with no run left to act on it.
        running_ = false;
        const auto done = std::move(runDone_);
        done->complete();
        if (disposed_ || !current_) co_return;
        // A requested rerun or a new session goes before the back-off, even after a failure.
        if (rerun_ || current_ != session) {
            trigger(false);
        } else if (failed) {
            startRunTimer(backoffDelay(failures_));
        } else if (stateOf(status_) == "pending") {
            // Only "pending" gets a follow-up; "current", "conflict" and "rejected" wait for the
            // next trigger or the periodic timer.
            startRunTimer(kFollowUp);
        }
    }

    StatusCallback onStatus_;
    SyncedCallback onSynced_;
    SyncTimerFactory timers_;
    SyncSessionFactory sessions_;
    std::shared_ptr<CoreSync> current_;
    std::uint64_t serial_ = 0;  // raised whenever current_ changes; the sessions' currency test compares it
    std::unique_ptr<SyncTimer> runTimer_;
    std::unique_ptr<SyncTimer> periodicTimer_;
    bool running_ = false;
    bool rerun_ = false;
    bool manual_ = false;
    bool disposed_ = false;
    // Failed runs in a row; a completed sync or a new session sets it back to 0.
    int failures_ = 0;
    // Set while a run is going on; whoever waits for that run holds a copy.
    std::shared_ptr<Completion> runDone_;
    Json status_ = initialStatus();
};

std::unique_ptr<SyncTimer> startQtSyncTimer(std::chrono::milliseconds delay, bool periodic,
                                            std::function<void()> fire) {
    return std::make_unique<QtSyncTimer>(delay, periodic, std::move(fire));
}

std::chrono::milliseconds SyncCoordinator::backoffDelay(int failures) {
    const int exponent = std::clamp(failures, 0, 6);
    // Doubles from failure to failure within 10 to 300 seconds: 1 gives 10, 2 gives 20, 5 gives
    // 160, and 6 gives 320, cut to 300. The capped exponent keeps the shift in range for any
    // count.
    const std::int64_t seconds = std::clamp<std::int64_t>(5LL << exponent, 10, 300);
    return std::chrono::seconds(seconds);
}

SyncCoordinator::SyncCoordinator(StatusCallback onStatus, SyncedCallback onSynced, Parts parts)
    : state_(std::make_shared<State>(std::move(onStatus), std::move(onSynced), std::move(parts))) {}

// Disposing is needed as well as releasing the pointer, because a suspended coroutine may still
// hold the state.
SyncCoordinator::~SyncCoordinator() { state_->dispose(); }

void SyncCoordinator::bind(std::shared_ptr<AccountGateway> gateway, const QString& ownerId, const QString& dbPath,
                           const OptionalSession& session) {
    state_->bind(std::move(gateway), ownerId, dbPath, session);
}

void SyncCoordinator::trigger(bool manual) { state_->trigger(manual); }

QCoro::Task<void> SyncCoordinator::localChanged() {
    // The state outlives the coordinator while the change is reported.
    const auto state = state_;
    co_await state->localChanged();
}

QCoro::Task<Json> SyncCoordinator::confirmedDive(QString diveId) {
    const auto state = state_;
    co_return co_await state->confirmedDive(std::move(diveId));
}

void SyncCoordinator::dispose() { state_->dispose(); }

}  // namespace thalassix
