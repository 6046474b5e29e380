/*
 * Runs a SyncCoordinator against a hand-moved clock and scripted sync sessions, and checks which
 * runs start, at what time, and which status maps get published. The fixture passes two factories
 * to the coordinator: one turns its timers into entries of the fake clock, the other builds
 * sessions that read and write one shared script. A test sets the script, binds or triggers, then
 * advances the clock; due timers fire inside that call, so runs and published states can be
 * checked right after it. To look at a run halfway, a test sets the hold flag before the run
 * starts and later opens the gate. The last test leaves the fakes aside and checks the real Qt
 * timer on the event loop.
 */
#include "operations/sync_coordinator.h"

#include "account/account_gateway.h"
#include "core/errors.h"
#include "operations/sync_run.h"
#include "test_support.h"

#include "secure_store/session_vault.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace thalassix;
using std::chrono::milliseconds;

namespace {

// kOwner is both the bound owner and the account of the default session; the ineligible cases pair
// it with kOtherOwner to make the two disagree. The two logbooks share an owner, so switching
// between them changes the logbook and not the account.
const QString kOwner = QStringLiteral("6f1c2a34-8b7d-4e21-9a0f-3c5d7e9b1a24");
const QString kOtherOwner = QStringLiteral("0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b");
const QString kLogbook = QStringLiteral("/data/6f1c2a34/logbook.sqlite");
const QString kOtherLogbook = QStringLiteral("/data/6f1c2a34/other.sqlite");

// Timers on a clock that only moves when the test says so.
class FakeClock {
public:
    // A log entry per timer start, with times in milliseconds of the fake clock. Entries stay when
    // a timer fires or is cancelled, so the log tells what was asked for, not what is still armed.
    struct Started {
        std::int64_t at;
        std::int64_t delay;
        bool periodic;
    };

    // The returned function and its handles keep a pointer to this clock, so the clock has to
    // outlive the coordinator that uses them.
    SyncTimerFactory factory() {
        return [this](milliseconds delay, bool periodic, std::function<void()> fire) -> std::unique_ptr<SyncTimer> {
            const int id = nextId_++;
            // A period of 0 marks a one-shot timer. At clock time 1000 a one-shot of 800 gets due
            // 1800 and period 0, while a periodic one of 120'000 gets due 121'000 and period
            // 120'000.
            entries_[id] = Entry{now_ + delay.count(), periodic ? delay.count() : 0, std::move(fire)};
            started.push_back({now_, delay.count(), periodic});
            return std::make_unique<Handle>(this, id);
        };
    }

    // Moves the clock forward, firing every timer that falls due on the way, in order.
    void advance(std::int64_t ms) {
        // Fixed before anything fires, because callbacks may start new timers. The loop searches
        // afresh after each callback, so a timer started on the way fires in the same call if it
        // falls due by the target.
        const std::int64_t target = now_ + ms;
        for (;;) {
            auto next = entries_.end();
            for (auto it = entries_.begin(); it != entries_.end(); ++it) {
                // The inclusive bound lets advance(0) fire timers of zero delay. The strict
                // comparison between candidates leaves a tie to the lower id, which is the timer
                // started first.
                if (it->second.due <= target && (next == entries_.end() || it->second.due < next->second.due))
                    next = it;
            }
            if (next == entries_.end()) break;
            // The clock stands at the due time while the callback runs, so new delays count from
            // there. A run at 800 that fails during advance(500'000) gets its 10'000 backoff due
            // at 10'800, not at 510'000.
            now_ = next->second.due;
            // Copied because the callback may destroy its own handle, which erases the entry and
            // the function stored in it. For the same reason the entry is rescheduled or erased
            // before the call: the iterator may be invalid afterwards.
            auto fire = next->second.fire;
            if (next->second.period > 0) {
                next->second.due += next->second.period;
            } else {
                entries_.erase(next);
            }
            fire();
        }
        now_ = target;
    }

    std::int64_t now() const { return now_; }
    // Counts armed timers; a one-shot that has fired is gone from here even while its handle still
    // exists.
    std::size_t active() const { return entries_.size(); }

    // The one-shot delays started so far, leaving out the debounce and the manual start.
    std::vector<std::int64_t> waits() const {
        // What remains are the backoffs and the five-second follow-up. A delay that was cancelled
        // or replaced before it fell due is still listed.
        std::vector<std::int64_t> delays;
        for (const auto& s : started) {
            if (!s.periodic && s.delay != 800 && s.delay != 0) delays.push_back(s.delay);
        }
        return delays;
    }

    std::vector<Started> started;

private:
    struct Entry {
        std::int64_t due;
        std::int64_t period;
        std::function<void()> fire;
    };
    class Handle : public SyncTimer {
    public:
        Handle(FakeClock* clock, int id) : clock_(clock), id_(id) {}
        // Destroying the handle cancels the timer. For a one-shot that already fired the erase
        // finds nothing, and since ids are not reused it cannot hit a later timer.
        ~Handle() override { clock_->entries_.erase(id_); }

    private:
        FakeClock* clock_;
        int id_;
    };

    std::map<int, Entry> entries_;
    int nextId_ = 0;
    std::int64_t now_ = 0;
};

// Holds a run until the test lets it go on.
class Gate {
public:
    // Suspends even if open() was called earlier, since an opening is not remembered. There is one
    // slot, so a second waiter would overwrite the first and leave it suspended.
    auto wait() {
        struct Awaiter {
            Gate* gate;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle) noexcept { gate->waiting_ = handle; }
            void await_resume() const noexcept {}
        };
        return Awaiter{this};
    }
    bool holding() const { return static_cast<bool>(waiting_); }
    void open() {
        // The slot is emptied before resuming, so a coroutine that waits again at once keeps its
        // new handle. The resume runs inside open(), up to the next suspension, and with nobody
        // waiting nothing happens.
        if (auto handle = std::exchange(waiting_, {})) handle.resume();
    }

private:
    std::coroutine_handle<> waiting_;
};

// Builds a status as a session answers it, without "state", which the coordinator adds. The fixed
// last_success lets a test check that this member survives a change of state.
Json statusAnswer(std::int64_t pending, Json conflicts = Json::array(), Json errors = Json::array()) {
    return Json{{"wallet_limits", nullptr},
                {"map_refresh", nullptr},
                {"wallet_refresh", nullptr},
                {"pending", pending},
                {"last_success", "2026-12-15T10:00:00.000Z"},
                {"conflicts", conflicts},
                {"errors", errors}};
}

// What the fake sessions answer and what they saw.
struct Script {
    // Noted at the moment a run starts, before it can be held, so `at` is the start time even for
    // a run that ends much later.
    struct Run {
        std::int64_t at;
        bool manual;
        QString dbPath;
    };

    FakeClock* clock = nullptr;
    Json status = statusAnswer(0);
    // Stays in force for each status read until it is cleared, unlike an entry of `outcomes`,
    // which serves a single run.
    std::exception_ptr statusFailure;
    std::deque<std::exception_ptr> outcomes;  // one per run, from the front; none left: success
    // Looked at when a run reaches the gate. Clearing it does not free a run already held, which
    // takes gate.open(), but keeps the next run from being held too.
    bool hold = false;
    Gate gate;
    // What a run reports as it confirms batches, and the status it leaves behind.
    std::vector<Json> progress;
    std::optional<Json> statusAfterRun;
    std::vector<Run> runs;
    std::vector<Json> previews;
};

// A session whose answers come from the script. Sessions made by later binds share the same
// script, so the log of runs continues across them and dbPath tells them apart.
class FakeSync : public CoreSync {
public:
    FakeSync(Script* script, QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
             std::function<bool()> isCurrent)
        : CoreSync(std::move(dbPath), std::move(ownerId), std::move(gateway), std::move(isCurrent)), script_(script) {}

    QCoro::Task<Json> local(std::string op, Json args) override {
        if (op == "status") {
            if (script_->statusFailure) std::rethrow_exception(script_->statusFailure);
            co_return Json(script_->status);  // a copy: co_return moves from an lvalue
        }
        if (op == "share_preview") {
            script_->previews.push_back(args);
            co_return Json{{"id", args["id"]}, {"status", "completed"}};
        }
        co_return Json::object();
    }

    QCoro::Task<void> run(bool manual) override {
        script_->runs.push_back({script_->clock->now(), manual, dbPath()});
        std::exception_ptr outcome;
        // Taken before the gate, so a held run keeps its own outcome and a later session's run
        // cannot pick it up. A null entry is a success that uses up a place in the queue.
        if (!script_->outcomes.empty()) {
            outcome = script_->outcomes.front();
            script_->outcomes.pop_front();
        }
        if (script_->hold) co_await script_->gate.wait();
        // Placed behind the gate, so a run whose binding was replaced while it was held meets the
        // check before it can report progress, change the scripted status or raise its outcome.
        check();  // like every step of a real run
        for (const Json& status : script_->progress) report(status);
        if (script_->statusAfterRun) script_->status = *script_->statusAfterRun;
        if (outcome) std::rethrow_exception(outcome);
    }

private:
    Script* script_;
};

std::exception_ptr coded(const char* code) {
    return std::make_exception_ptr(DataValidationException(QString::fromLatin1(code)));
}

// A failure without a code of its own; the coordinator has to choose the published code, and the
// tests expect "network_error" with the state "offline".
std::exception_ptr transportFailure() { return std::make_exception_ptr(std::runtime_error("connection refused")); }

struct Collected {
    bool finished = false;
    std::optional<Json> answer;
    QString error;
};

// Turns a task into a result a test can poll. `finished` is set last, so whoever sees it can read
// the answer or the error. Another exception type would leave it false, and the waiting test would
// fail.
QCoro::Task<void> collect(QCoro::Task<Json> task, std::shared_ptr<Collected> out) {
    try {
        out->answer = co_await std::move(task);
    } catch (const DataValidationException& error) {
        out->error = error.code();
    }
    out->finished = true;
}

class SyncCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder_.isValid());
        script_.clock = &clock_;
        // The coordinator runs for a NativeAccountGateway; the case with an
        // UnavailableAccountGateway below ends signed out. The vault is held in memory and the
        // logout marker lives in the temporary folder, so tests do not share state.
        gateway_ = std::make_shared<NativeAccountGateway>(NativeAccountGateway::Parts{
            std::make_shared<platform::MemoryVault>(),
            std::make_shared<FileLogoutMarker>(QStringLiteral("windows"), [this] { return folder_.path(); }),
            ServiceEndpoint{QStringLiteral("http://127.0.0.1:9")},
            {}});
        coordinator_ = std::make_unique<SyncCoordinator>(
            [this](const Json& status) { published_.push_back(status); },
            [this]() -> QCoro::Task<void> {
                ++synced_;
                co_return;
            },
            SyncCoordinator::Parts{
                clock_.factory(),
                [this](QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
                       std::function<bool()> isCurrent) -> std::shared_ptr<CoreSync> {
                    return std::make_shared<FakeSync>(&script_, std::move(dbPath), std::move(ownerId),
                                                      std::move(gateway), std::move(isCurrent));
                }});
    }

    // Destroys the coordinator while the clock and the script still exist, because its timer
    // handles erase their entries from the clock.
    void TearDown() override { coordinator_.reset(); }

    void bind(const QString& dbPath = kLogbook) {
        coordinator_->bind(gateway_, kOwner, dbPath, AccountSession{QStringLiteral("diver@example.org"), kOwner});
    }

    // Needs at least one published status, so a test has to bind or trigger something first.
    const Json& last() const { return published_.back(); }
    std::string lastState() const { return published_.back()["state"].get<std::string>(); }
    std::vector<std::int64_t> runTimes() const {
        std::vector<std::int64_t> times;
        for (const auto& run : script_.runs) times.push_back(run.at);
        return times;
    }

    std::shared_ptr<Collected> confirmed(const char* diveId) {
        auto out = std::make_shared<Collected>();
        // The task returned by collect() is dropped on purpose: a QCoro task starts at once and
        // goes on without its handle. The coroutine shares ownership of `out`, so the result has a
        // place to land however long it takes.
        collect(coordinator_->confirmedDive(QString::fromLatin1(diveId)), out);
        return out;
    }

    QTemporaryDir folder_;
    FakeClock clock_;
    Script script_;
    std::shared_ptr<NativeAccountGateway> gateway_;
    std::vector<Json> published_;
    int synced_ = 0;
    std::unique_ptr<SyncCoordinator> coordinator_;
};

TEST_F(SyncCoordinatorTest, TenChangesWithinASecondCauseOneRunAfterTheLast) {
    bind();
    EXPECT_EQ(lastState(), "pending");
    clock_.advance(800);
    ASSERT_EQ(script_.runs.size(), 1u);
    EXPECT_EQ(lastState(), "current");
    EXPECT_EQ(synced_, 1);

    script_.status = statusAnswer(1);
    for (int i = 0; i < 10; ++i) {
        thxtest::runTask(coordinator_->localChanged());
        EXPECT_EQ(lastState(), "pending");
        EXPECT_EQ(last()["pending"], 1);
        // The changes come at 800, 900 and so on up to 1700, with no step after the last one. A
        // debounce that did not restart would have run at 1600, inside this loop; the expected run
        // is at 2500.
        if (i < 9) clock_.advance(100);
    }
    const std::int64_t lastChange = clock_.now();
    clock_.advance(799);
    EXPECT_EQ(script_.runs.size(), 1u);
    script_.status = statusAnswer(0);
    clock_.advance(1);
    ASSERT_EQ(script_.runs.size(), 2u);
    EXPECT_EQ(script_.runs[1].at, lastChange + 800);
    EXPECT_FALSE(script_.runs[1].manual);
    EXPECT_EQ(lastState(), "current");
}

TEST_F(SyncCoordinatorTest, ARunPublishesTheFallingCountAsItsBatchesAreConfirmed) {
    script_.status = statusAnswer(120);
    script_.progress = {statusAnswer(70), statusAnswer(20), statusAnswer(0), statusAnswer(0)};
    script_.statusAfterRun = statusAnswer(0);
    bind();
    clock_.advance(800);
    ASSERT_EQ(script_.runs.size(), 1u);
    // The first pair shows 0 although the script says 120, because bind() publishes "pending"
    // before a status has been read.
    std::vector<std::pair<std::string, std::int64_t>> shown;
    for (const Json& status : published_)
        shown.emplace_back(status["state"].get<std::string>(), status["pending"].get<std::int64_t>());
    // The report after the apply equals the one before it and is not published again.
    const std::vector<std::pair<std::string, std::int64_t>> expected{{"pending", 0},  {"syncing", 120}, {"syncing", 70},
                                                                     {"syncing", 20}, {"syncing", 0},   {"current", 0}};
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(synced_, 1);
}

TEST_F(SyncCoordinatorTest, ManualRetryDuringARunStartsAManualRunAfterIt) {
    bind();
    script_.hold = true;
    clock_.advance(800);
    ASSERT_TRUE(script_.gate.holding());
    EXPECT_EQ(lastState(), "syncing");

    coordinator_->trigger(true);
    thxtest::runTask(coordinator_->localChanged());  // a change during the run asks for the same re-run
    clock_.advance(200);
    EXPECT_EQ(script_.runs.size(), 1u);

    script_.hold = false;
    script_.gate.open();
    EXPECT_EQ(lastState(), "current");
    // The wait counts from the end of the held run, at 1000, not from the requests made at 800.
    // The follow-up therefore starts at 1800, and the plain change that came after the manual
    // trigger does not clear the manual flag.
    clock_.advance(799);
    EXPECT_EQ(script_.runs.size(), 1u);
    clock_.advance(1);
    ASSERT_EQ(script_.runs.size(), 2u);
    EXPECT_EQ(script_.runs[1].at, 1800);
    EXPECT_TRUE(script_.runs[1].manual);

    // The manual flag went with that run; a plain trigger is not manual again.
    coordinator_->trigger(true);
    clock_.advance(0);
    coordinator_->trigger();
    clock_.advance(800);
    ASSERT_EQ(script_.runs.size(), 4u);
    EXPECT_EQ(script_.runs[2].at, 1800);
    EXPECT_TRUE(script_.runs[2].manual);
    EXPECT_FALSE(script_.runs[3].manual);
}

TEST_F(SyncCoordinatorTest, FailuresBackOffAndASuccessStartsTheCountAgain) {
    // Six failures, one success and one more failure for nine runs; the ninth finds the queue
    // empty and succeeds.
    for (int i = 0; i < 6; ++i) script_.outcomes.push_back(transportFailure());
    script_.outcomes.push_back(nullptr);
    script_.outcomes.push_back(transportFailure());
    bind();
    clock_.advance(500'000);

    // The periodic trigger at 120 s and 240 s replaces the scheduled backoff run with a debounced one.
    EXPECT_EQ(runTimes(),
              (std::vector<std::int64_t>{800, 10'800, 30'800, 70'800, 120'800, 240'800, 360'800, 480'800, 490'800}));
    // The delay doubles from 10'000 and stops at 300'000 where 320'000 would follow. The fourth,
    // 80'000 from 70'800, would fall due at 150'800, but the periodic trigger at 120'000 comes
    // first and its debounce gives the run at 120'800. The success at 360'800 brings the next
    // delay back to 10'000.
    EXPECT_EQ(clock_.waits(), (std::vector<std::int64_t>{10'000, 20'000, 40'000, 80'000, 160'000, 300'000, 10'000}));
    EXPECT_EQ(lastState(), "current");
    EXPECT_EQ(synced_, 2);

    std::vector<std::string> failed;
    for (const auto& status : published_) {
        if (status.contains("error"))
            failed.push_back(status["state"].get<std::string>() + "/" + status["error"].get<std::string>());
    }
    EXPECT_EQ(failed.size(), 7u);
    for (const auto& entry : failed) EXPECT_EQ(entry, "offline/network_error");
}

TEST_F(SyncCoordinatorTest, ARunThatLeavesChangesPendingIsFollowedUpFiveSecondsLater) {
    script_.status = statusAnswer(2);
    bind();
    clock_.advance(800);
    EXPECT_EQ(lastState(), "pending");
    EXPECT_EQ(last()["pending"], 2);
    script_.status = statusAnswer(0);
    clock_.advance(5'000);
    EXPECT_EQ(runTimes(), (std::vector<std::int64_t>{800, 5'800}));
    EXPECT_EQ(lastState(), "current");
    // This ends at 105'800, still short of the first periodic trigger at 120'000.
    clock_.advance(100'000);  // nothing more until the periodic trigger
    EXPECT_EQ(script_.runs.size(), 2u);
}

TEST_F(SyncCoordinatorTest, RunsEveryTwoMinutesWhileBoundAndNothingAfterDispose) {
    bind();
    clock_.advance(250'000);
    EXPECT_EQ(runTimes(), (std::vector<std::int64_t>{800, 120'800, 240'800}));

    // A run going on when the coordinator is disposed stops without a word.
    script_.hold = true;
    // Moves from 250'000 to 360'800, exactly the debounced start after the third periodic trigger,
    // so the fourth run is held when the coordinator is disposed.
    clock_.advance(110'800);
    ASSERT_TRUE(script_.gate.holding());
    const auto before = published_.size();
    coordinator_->dispose();
    EXPECT_EQ(clock_.active(), 0u);
    script_.gate.open();
    coordinator_->trigger(true);
    thxtest::runTask(coordinator_->localChanged());
    bind(kOtherLogbook);
    clock_.advance(1'000'000);
    EXPECT_EQ(script_.runs.size(), 4u);
    EXPECT_EQ(published_.size(), before);
    EXPECT_EQ(clock_.active(), 0u);
    const auto refused = confirmed("d1");
    ASSERT_TRUE(thxtest::waitUntil([&] { return refused->finished; }));
    EXPECT_EQ(refused->error, "unauthorized");
}

TEST_F(SyncCoordinatorTest, BindingTheSameAccountAndLogbookAgainChangesNothing) {
    bind();
    clock_.advance(800);
    clock_.advance(60'000);
    const auto published = published_.size();
    const auto started = clock_.started.size();
    bind();
    EXPECT_EQ(published_.size(), published);
    EXPECT_EQ(clock_.started.size(), started);
    // Reaches 120'800. Had the second bind at 60'800 restarted the periodic timer, it would not
    // fire before 180'800 and there would be one run here.
    clock_.advance(60'000);  // the periodic timer kept its phase: 120 s after the first bind
    EXPECT_EQ(runTimes(), (std::vector<std::int64_t>{800, 120'800}));

    // Another logbook is a new binding: a fresh session, fresh timers, a new first run.
    bind(kOtherLogbook);
    EXPECT_EQ(lastState(), "pending");
    clock_.advance(800);
    ASSERT_EQ(script_.runs.size(), 3u);
    EXPECT_EQ(script_.runs[2].dbPath, kOtherLogbook);
    EXPECT_EQ(script_.runs[2].at, 121'600);
}

TEST_F(SyncCoordinatorTest, IneligibleBindingsAreSignedOutAndNeverRun) {
    // Pending changes and a conflict give the signed-out checks something to clear; with an empty
    // status, the 0 and the empty lists would prove nothing.
    script_.status = statusAnswer(3, Json::array({Json{{"object_id", "d1"}}}));
    bind();
    clock_.advance(800);
    ASSERT_EQ(lastState(), "conflict");

    const AccountSession session{QStringLiteral("diver@example.org"), kOwner};
    const AccountSession otherSession{QStringLiteral("other@example.org"), kOtherOwner};
    struct Case {
        const char* name;
        std::shared_ptr<AccountGateway> gateway;
        QString ownerId;
        QString dbPath;
        OptionalSession session;
    };
    const std::vector<Case> cases = {
        {"smoke-test gateway", std::make_shared<UnavailableAccountGateway>(), kOwner, kLogbook, session},
        {"no gateway", nullptr, kOwner, kLogbook, session},
        {"another account's logbook", gateway_, kOwner, kLogbook, otherSession},
        {"no session", gateway_, kOwner, kLogbook, std::nullopt},
        {"no owner", gateway_, QString(), kLogbook, session},
        {"no logbook", gateway_, kOwner, QString(), session},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before left the coordinator signed out, so each case starts again from a
        // working binding with a completed run.
        bind();
        clock_.advance(800);
        const auto runs = script_.runs.size();
        coordinator_->bind(c.gateway, c.ownerId, c.dbPath, c.session);
        EXPECT_EQ(lastState(), "signed_out");
        EXPECT_EQ(last()["pending"], 0);
        EXPECT_EQ(last()["conflicts"], Json::array());
        EXPECT_EQ(last()["errors"], Json::array());
        EXPECT_EQ(last()["last_success"], "2026-12-15T10:00:00.000Z");  // other members stay
        EXPECT_EQ(clock_.active(), 0u);
        coordinator_->trigger(true);
        thxtest::runTask(coordinator_->localChanged());
        clock_.advance(300'000);
        EXPECT_EQ(script_.runs.size(), runs);
        EXPECT_EQ(lastState(), "signed_out");
    }
}

TEST_F(SyncCoordinatorTest, FailedRunsMapToStatesAndKeepTheirCode) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        const char* state;
        const char* code;
    };
    // Three account codes lead to "signed_out" and "network_error" to "offline"; the other coded
    // failures become "error" and keep their code. Exceptions of other types count as offline,
    // even the FormatError, whose own "invalid_json" is not shown. "signed_out" from a failed run
    // does not end the binding, as the following cases still run.
    const std::vector<Case> cases = {
        {"unauthorized", coded("unauthorized"), "signed_out", "unauthorized"},
        {"invalid_refresh_token", coded("invalid_refresh_token"), "signed_out", "invalid_refresh_token"},
        {"account_changed", coded("account_changed"), "signed_out", "account_changed"},
        {"network_error", coded("network_error"), "offline", "network_error"},
        {"transport failure", transportFailure(), "offline", "network_error"},
        {"storage failure", std::make_exception_ptr(StorageError("disk full")), "offline", "network_error"},
        {"format error", std::make_exception_ptr(FormatError(QStringLiteral("invalid_json"))), "offline",
         "network_error"},
        {"rule error", coded("sync_response_invalid"), "error", "sync_response_invalid"},
        {"cursor", coded("invalid_cursor"), "error", "invalid_cursor"},
    };
    bind();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_.outcomes.push_back(c.failure);
        coordinator_->trigger(true);
        // The clock stays at 0 through the loop, so neither the debounced first run nor a backoff
        // falls due and each case uses up exactly one outcome.
        clock_.advance(0);
        EXPECT_EQ(lastState(), c.state);
        EXPECT_EQ(last()["error"], c.code);
        EXPECT_EQ(last()["pending"], 0);  // the members of the last status stay
    }

    // The code stays through copies for later state changes, until a fresh status replaces the map.
    const auto before = published_.size();
    thxtest::runTask(coordinator_->localChanged());
    // A local change publishes twice: at once from the last known map, then again when the status
    // read has answered.
    ASSERT_EQ(published_.size(), before + 2);
    EXPECT_EQ(published_[before]["state"], "pending");
    EXPECT_EQ(published_[before]["error"], "invalid_cursor");
    EXPECT_FALSE(published_[before + 1].contains("error"));
    EXPECT_EQ(published_[before + 1]["state"], "pending");
}

TEST_F(SyncCoordinatorTest, CompletedRunsMapTheirStatusToAState) {
    const Json conflict = Json{{"entity_type", "dive"}, {"object_id", "d1"}};
    const Json error = Json{{"entity_type", "dive"}, {"object_id", "d2"}, {"error", "invalid_reference"}};
    struct Case {
        Json status;
        const char* state;
    };
    // The first row has a conflict, an error and pending changes together, which shows the order
    // of precedence: conflict before rejected, and rejected before pending.
    const std::vector<Case> cases = {
        {statusAnswer(2, Json::array({conflict}), Json::array({error})), "conflict"},
        {statusAnswer(1, Json::array({conflict})), "conflict"},
        {statusAnswer(0, Json::array(), Json::array({error})), "rejected"},
        {statusAnswer(0), "current"},
        {statusAnswer(4), "pending"},
    };
    bind();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        script_.status = c.status;
        const auto before = published_.size();
        coordinator_->trigger(true);
        clock_.advance(0);
        ASSERT_EQ(published_.size(), before + 2);
        EXPECT_EQ(published_[before]["state"], "syncing");
        Json expected = Json{{"state", c.state}};
        expected.update(c.status);
        EXPECT_EQ(last(), expected);
        // Relies on Json keeping insertion order; sorted by key, "conflicts" would come first.
        EXPECT_EQ(last().begin().key(), "state");
    }
    // The synced listener is called for a completed run whatever its state, including those that
    // end in "conflict" or "rejected".
    EXPECT_EQ(synced_, 5);
}

TEST_F(SyncCoordinatorTest, AFailingStatusReadOrListenerIsReportedNotThrown) {
    bind();
    script_.statusFailure = coded("storage_error");
    thxtest::runTask(coordinator_->localChanged());
    EXPECT_EQ(lastState(), "error");
    EXPECT_EQ(last()["error"], "storage_error");

    // Without a code, a failed read after a local change is shown as "sync_response_invalid". The
    // same exception inside a run, below, makes the state "offline" instead.
    script_.statusFailure = std::make_exception_ptr(std::runtime_error("broken"));
    thxtest::runTask(coordinator_->localChanged());
    EXPECT_EQ(last()["error"], "sync_response_invalid");

    // A run whose status read fails is a failed run with its backoff.
    clock_.advance(800);
    EXPECT_EQ(lastState(), "offline");
    EXPECT_EQ(clock_.waits(), (std::vector<std::int64_t>{10'000}));
    script_.statusFailure = nullptr;

    // A listener that fails after a run makes that run a failure.
    SyncCoordinator failing(
        [](const Json& status) {
            if (status["state"] == "current") throw DataValidationException(QStringLiteral("listener_failed"));
        },
        []() -> QCoro::Task<void> { co_return; },
        SyncCoordinator::Parts{
            clock_.factory(),
            [this](QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
                   std::function<bool()> isCurrent) -> std::shared_ptr<CoreSync> {
                return std::make_shared<FakeSync>(&script_, std::move(dbPath), std::move(ownerId), std::move(gateway),
                                                  std::move(isCurrent));
            }});
    // Both coordinators use the same clock, so the first one has to let go of its timers before
    // the delays of the second are counted.
    coordinator_->dispose();
    const auto waits = clock_.waits().size();
    failing.bind(gateway_, kOwner, kLogbook, AccountSession{QStringLiteral("diver@example.org"), kOwner});
    failing.trigger(true);
    clock_.advance(0);
    // The list already ends with a 10'000 from the first coordinator, so the last value alone
    // would prove nothing; the count shows that a new delay was started.
    ASSERT_EQ(clock_.waits().size(), waits + 1);
    EXPECT_EQ(clock_.waits().back(), 10'000);
}

TEST_F(SyncCoordinatorTest, ConfirmedDiveRunsFirstAndRefusesWhileOffline) {
    const auto unbound = confirmed("d1");
    ASSERT_TRUE(thxtest::waitUntil([&] { return unbound->finished; }));
    EXPECT_EQ(unbound->error, "unauthorized");

    bind();
    script_.outcomes.push_back(transportFailure());
    clock_.advance(800);
    EXPECT_EQ(lastState(), "offline");

    script_.outcomes.push_back(transportFailure());
    // The clock is not advanced here, so this run cannot come from a timer. The backoff of the
    // first failure would be due at 10'800.
    const auto offline = confirmed("d1");
    ASSERT_TRUE(thxtest::waitUntil([&] { return offline->finished; }));
    EXPECT_EQ(offline->error, "dive_unavailable");
    ASSERT_EQ(script_.runs.size(), 2u);
    EXPECT_EQ(script_.runs[1].at, 800);  // at once, not after the backoff
    EXPECT_TRUE(script_.previews.empty());

    const auto online = confirmed("d1");
    ASSERT_TRUE(thxtest::waitUntil([&] { return online->finished; }));
    ASSERT_TRUE(online->answer);
    EXPECT_EQ((*online->answer)["id"], "d1");
    EXPECT_EQ(script_.runs.size(), 3u);
    EXPECT_EQ(lastState(), "current");
}

TEST_F(SyncCoordinatorTest, ConfirmedDiveWaitsForTheRunGoingOn) {
    bind();
    script_.hold = true;
    clock_.advance(800);
    ASSERT_TRUE(script_.gate.holding());
    const auto waiting = confirmed("d7");
    // Gives queued Qt work a chance to run, so that "not finished" means the call is really
    // waiting for the held run.
    QCoreApplication::processEvents();
    EXPECT_FALSE(waiting->finished);
    EXPECT_EQ(script_.runs.size(), 1u);

    // Cleared before the gate opens, because the waiting call starts a run of its own that would
    // otherwise be held as well.
    script_.hold = false;
    script_.gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return waiting->finished; }));
    ASSERT_TRUE(waiting->answer) << waiting->error.toStdString();
    EXPECT_EQ((*waiting->answer)["id"], "d7");
    EXPECT_EQ(script_.runs.size(), 2u);  // its own fresh run after the one it waited for

    // A session switched while it waits ends the wait with "account_changed".
    script_.hold = true;
    coordinator_->trigger(true);
    clock_.advance(0);
    ASSERT_TRUE(script_.gate.holding());
    const auto switched = confirmed("d7");
    bind(kOtherLogbook);
    script_.hold = false;
    script_.gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return switched->finished; }));
    EXPECT_EQ(switched->error, "account_changed");
}

TEST_F(SyncCoordinatorTest, AFailureOfAReplacedSessionIsDropped) {
    bind();
    script_.hold = true;
    script_.outcomes.push_back(coded("sync_response_invalid"));
    clock_.advance(800);
    ASSERT_TRUE(script_.gate.holding());

    bind(kOtherLogbook);  // during the run: the old session ends at its next check
    const auto published = published_.size();
    EXPECT_EQ(lastState(), "pending");
    script_.hold = false;
    // Moves to 1800, past 1600 where the new binding's first run would be due. It does not start
    // beside the held run; it follows 800 after that one ends, at 2600.
    clock_.advance(1'000);
    script_.gate.open();
    EXPECT_EQ(published_.size(), published);  // neither its failure nor any state of it
    EXPECT_TRUE(clock_.waits().empty());      // and no backoff

    clock_.advance(800);
    ASSERT_EQ(script_.runs.size(), 2u);
    EXPECT_EQ(script_.runs[1].dbPath, kOtherLogbook);
    EXPECT_EQ(script_.runs[1].at, 2'600);
    EXPECT_EQ(lastState(), "current");
    EXPECT_FALSE(last().contains("error"));

    // The next failure is the first in a row again.
    script_.outcomes.push_back(transportFailure());
    coordinator_->trigger(true);
    clock_.advance(0);
    // A counted failure of the old session would have made this delay 20'000.
    EXPECT_EQ(clock_.waits(), (std::vector<std::int64_t>{10'000}));
}

}  // namespace

namespace {

TEST(SyncCoordinatorQtTimer, FiresRepeatsAndStopsWhenDestroyed) {
    int once = 0;
    auto single = startQtSyncTimer(milliseconds(0), false, [&] { ++once; });
    ASSERT_TRUE(thxtest::waitUntil([&] { return once == 1; }));

    // Dropping the timer from inside its own callback, as a run that ends at once does.
    int ticks = 0;
    // Declared before it is assigned because the callback refers to it; the first tick comes
    // later, from the event loop.
    std::unique_ptr<SyncTimer> periodic;
    periodic = startQtSyncTimer(milliseconds(1), true, [&] {
        if (++ticks == 3) periodic.reset();
    });
    ASSERT_TRUE(thxtest::waitUntil([&] { return ticks == 3; }));

    int cancelled = 0;
    auto dropped = startQtSyncTimer(milliseconds(5), false, [&] { ++cancelled; });
    dropped.reset();
    // Waits for something that must not happen: the cancelled one-shot firing, or a fourth tick of
    // the timer that dropped itself. The check after it shows that a one-shot does not repeat
    // while its handle is still alive.
    EXPECT_FALSE(thxtest::waitUntil([&] { return cancelled > 0 || ticks > 3; }, 100));
    EXPECT_EQ(once, 1);
}

}  // namespace
