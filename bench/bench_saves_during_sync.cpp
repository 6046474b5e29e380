// bench_saves_during_sync: the user's saves while a new device takes in a long logbook. The account
// already holds 25,000 dives at the program thalassix-service (a state file written from a logbook
// built here with bench_logbook.h's dives, each record as the change capture assembles it); a root
// window on a fresh data folder signs in as that account, and while its first sync runs (from the
// sign-in until the window has taken the run in), dives are saved into the same logbook, one
// after another: in this process through the window's own operation routing (mutate "dive", as the
// dive editor's Save does), and from a second process of this program through the core operation
// "dive" on the same file, as a second window would run it (answering what it changed). Each save
// is timed from its call to its end; a failure counts with its first text on stderr ("database is
// locked" after the busy time-out).
//
// The saves begin once the run has staged its first pull page (before, they would be pushed first
// and, going on, keep the run pushing) and end once the window has taken the run in.
//
// Figures (counters): push_ms (sign-in done until the first page is staged), sync_ms (until the
// window has taken the first run in), listed_ms (until it lists every pulled dive, the saves
// stopped), and per side
// ("same" for this process, "other" for the second one): <side>_saves, <side>_failures,
// <side>_longest_ms, <side>_over_1s (saves that took longer than a second), <side>_median_ms.
//
//   bench_saves_during_sync [--service=<path of thalassix-service>] [benchmark flags]
//   THX_SAVES_DIVES=<n> takes n dives instead of 25,000.

#include "bench_logbook.h"
#include "bench_wait.h"
#include "fresh_process.h"
#include "service_program.h"
#include "window_child.h"

#include "account/account_gateway.h"
#include "core/errors.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "operations/repository.h"
#include "secure_store/session_vault.h"
#include "sync/sync_database.h"
#include "ui/shell/app.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/home_screen.h"
#include "ui/theme.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using thalassix::Json;

std::string servicePath = THX_SERVICE_PROGRAM;
const thxbench::StoredAccount kAccount{"2d7e4b1c-5a3f-4e8d-9c6b-1f2e3d4c5b6a", "diver@example.org",
                                       "correct horse battery"};
// The pause between two saves of one side: a diver saving often, not a loop that takes every turn.
constexpr int kPauseMs = 20;

double now() {
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return clock.nsecsElapsed() / 1e6;
}

// Runs the event loop until `done` holds, at most `timeoutMs`; whether it held.
bool spinUntil(const std::function<bool()>& done, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    }
    return true;
}

// The text of a failure as the window would have it reported.
std::string failureText(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const thalassix::DataValidationException& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The saves of one side: each one's time, the failures and the first failure's text.
struct Saves {
    std::vector<double> ms;
    int failures = 0;
    std::string firstFailure;

    void add(double took, const std::exception_ptr& failure) {
        ms.push_back(took);
        if (!failure) return;
        if (failures++ == 0) firstFailure = failureText(failure);
    }
    void report(thxbench::Figures& figures, const std::string& side) const {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        figures[side + "_saves"] = double(sorted.size());
        figures[side + "_failures"] = failures;
        figures[side + "_longest_ms"] = sorted.empty() ? 0 : sorted.back();
        figures[side + "_median_ms"] = sorted.empty() ? 0 : sorted[sorted.size() / 2];
        figures[side + "_over_1s"] =
            double(std::count_if(sorted.begin(), sorted.end(), [](double v) { return v > 1000; }));
    }
};

// The payload of a new dive as the dive editor saves it.
Json newDive(int i, const char* side) {
    Json dive = thalassix::bench::diveRecord(i);
    dive["title"] = std::string("Saved beside the sync (") + side + ") " + std::to_string(i);
    return Json{{"dive", dive}, {"values", Json::object()}};
}

// ---- the second process: saves into the logbook until the stop file exists ----

thxbench::Figures saverWork(const std::vector<std::string>& arguments) {
    const QString path = QString::fromStdString(arguments.at(0));
    const QString stop = QString::fromStdString(arguments.at(1));
    static int argc = 1;
    static char name[] = "bench_saves_during_sync";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // As the app does at its start: every save records its change for the outbox.
    thalassix::installChangeCapture();
    // The second window's snapshot, read at its start: each save answers what it changed in it, as
    // the window's own saves do.
    std::optional<thalassix::SnapshotUpdate> read =
        bench::wait(thalassix::repositoryUpdate(path, "read", Json::object(), thalassix::CoreSnapshot()));
    if (!read || !read->whole) return {{"other_failed", 1}};
    const thalassix::CoreSnapshot shown = *read->whole;
    Saves saves;
    for (int i = 0; !QFile::exists(stop); ++i) {
        std::optional<std::exception_ptr> outcome;
        auto save = [&]() -> QCoro::Task<void> {
            try {
                auto saving = thalassix::repositoryUpdate(path, "dive", newDive(i, "other"), shown);
                co_await saving;
                outcome = std::exception_ptr();
            } catch (...) {
                outcome = std::current_exception();
            }
        };
        const double began = now();
        auto running = save();
        if (!spinUntil([&] { return outcome.has_value(); }, 120000)) {
            std::fprintf(stderr, "second process: a save did not end within 120 s\n");
            return {{"other_failed", 1}};
        }
        saves.add(now() - began, *outcome);
        QDeadlineTimer pause(kPauseMs);
        while (!pause.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (saves.failures) std::fprintf(stderr, "second process: first failure: %s\n", saves.firstFailure.c_str());
    thxbench::Figures figures;
    saves.report(figures, "other");
    return figures;
}

// ---- the account at the service: the records of a logbook of `dives` dives ----

// Every synchronised object of a bound logbook of `dives` dives, as the capture assembles it.
std::vector<Json> accountRecords(int dives) {
    thalassix::bench::Logbook lb;
    thalassix::bench::fillLogbook(lb, dives);
    thalassix::installChangeCapture();
    thalassix::DiveStore store = thalassix::DiveStore::open(lb.path);
    store.transaction([&] {
        store.db().exec(
            "CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL UNIQUE)");
        store.db().execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({kAccount.id}));
    });
    std::vector<Json> records;
    for (const Json& row : store.db().query("SELECT entity_type, object_id, local_payload FROM sync_objects"))
        records.push_back(Json{{"entity_type", row["entity_type"]},
                               {"object_id", row["object_id"]},
                               {"payload", thalassix::parseJson(row["local_payload"].get<std::string>())}});
    store.close();
    return records;
}

thxbench::Figures syncWork(const std::vector<std::string>& arguments) {
    const int dives = std::stoi(arguments.at(0));
    const thxbench::WindowChild app("bench_saves_during_sync");
    thxbench::Figures figures;
    auto fail = [&figures](const char* what) { return thxbench::failed(figures, what); };

    QTemporaryDir folder;
    const QString serviceData = folder.filePath(QStringLiteral("service"));
    {
        const std::vector<Json> records = accountRecords(dives);
        thxbench::writeStateFile(serviceData, {kAccount}, long(records.size()),
                                 [&records](long n) { return records[std::size_t(n - 1)]; });
        std::fprintf(stderr, "the account holds %zu records (%d dives)\n", records.size(), dives);
    }
    thxbench::Program service;
    service.start(servicePath, serviceData);
    const QString baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(service.port());

    // The new device: a fresh data folder, signed in from the window.
    const QString root = folder.filePath(QStringLiteral("device/thalassix.sqlite"));
    auto vault = std::make_shared<platform::MemoryVault>();
    auto marker = std::make_shared<thalassix::FileLogoutMarker>(
        QStringLiteral("windows"), [&folder] { return folder.filePath(QStringLiteral("support")); });
    auto gateway = std::make_shared<thalassix::NativeAccountGateway>(
        thalassix::NativeAccountGateway::Parts{vault, marker, thalassix::ServiceEndpoint{baseUrl}, {}});
    thalassix::ThalassixApp window(root, gateway, thalassix::PlatformPreferences{"en", false});
    window.resize(1200, 820);
    window.show();
    if (!spinUntil([&] { return !window.loading(); }, 60000)) return fail("the window did not open");
    std::optional<bool> signedIn;
    auto signingIn = [](thalassix::ThalassixApp* w, std::optional<bool>* done) -> QCoro::Task<void> {
        try {
            auto running = w->signIn(QString::fromStdString(kAccount.email), QString::fromStdString(kAccount.password));
            co_await running;
            *done = true;
        } catch (...) {
            *done = false;
        }
    };
    auto running = signingIn(&window, &signedIn);
    if (!spinUntil([&] { return signedIn.has_value(); }, 120000) || !*signedIn || !window.boundAccount() ||
        !window.path())
        return fail("sign-in");
    const double signedInAt = now();
    const QString path = *window.path();
    // The saves begin with the pull: saves before it would be pushed first, and saves that go on
    // through the push keep the run pushing.
    auto pulling = [&path] {
        try {
            thalassix::sql::Database db(path, thalassix::sql::OpenMode::ReadOnly);
            return !db.scalar("SELECT 1 FROM sync_pull_stage LIMIT 1").is_null();
        } catch (const std::exception&) {
            return false;  // no sync tables yet
        }
    };
    if (!spinUntil(pulling, 600000)) return fail("the first sync did not begin its pull");
    figures["push_ms"] = now() - signedInAt;

    // The second process saves from now on, until the stop file exists.
    const QString stop = folder.filePath(QStringLiteral("stop"));
    thxbench::Figures other;
    std::atomic<bool> otherDone{false};
    std::thread second([&] {
        try {
            other = thxbench::freshProcess("saver", {path.toStdString(), stop.toStdString()});
        } catch (const std::exception& e) {
            std::fprintf(stderr, "second process: %s\n", e.what());
            other["other_failed"] = 1;
        }
        otherDone = true;
    });

    // This process saves through the window, one save after another, until the sync is taken in.
    Saves same;
    bool synced = false;
    bool stalled = false;
    auto saving = [&]() -> QCoro::Task<void> {
        for (int i = 0; !synced; ++i) {
            const double began = now();
            std::exception_ptr failure;
            try {
                auto mutating = window.mutate("dive", newDive(i, "same"), path);
                co_await mutating;
            } catch (...) {
                failure = std::current_exception();
            }
            same.add(now() - began, failure);
            co_await QCoro::sleepFor(std::chrono::milliseconds(kPauseMs));
        }
    };
    auto savingTask = saving();
    // The first run has ended once the window has taken it in.
    if (!spinUntil([&] { return window.syncsTakenIn() > 0; }, 1800000)) stalled = true;
    figures["sync_ms"] = now() - signedInAt;
    synced = true;
    // The save under way ends first.
    spinUntil([&] { return savingTask.isReady(); }, 120000);
    QFile stopFile(stop);
    stopFile.open(QIODevice::WriteOnly);
    stopFile.close();
    while (!otherDone) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    second.join();
    if (stalled) return fail("the first sync did not end within 30 minutes");
    if (other.count("other_failed")) return fail("the second process");
    // Without saves beside it, the window's next look at the logbook lists every pulled dive.
    auto pulledListed = [&] {
        const auto* home = window.findChild<thalassix::HomeScreen*>();
        return home && home->diveList()->diveCount() >= dives;
    };
    if (!spinUntil(pulledListed, 600000)) return fail("the pulled dives were not listed");
    figures["listed_ms"] = now() - signedInAt;

    same.report(figures, "same");
    if (same.failures) std::fprintf(stderr, "this process: first failure: %s\n", same.firstFailure.c_str());
    for (const auto& [key, value] : other) figures[key] = value;
    figures["dives"] = dives;
    std::fprintf(stderr,
                 "%d dives: first sync %.0f ms; this process %.0f saves, %.0f failed, longest %.0f ms; "
                 "second process %.0f saves, %.0f failed, longest %.0f ms\n",
                 dives, figures["sync_ms"], figures["same_saves"], figures["same_failures"], figures["same_longest_ms"],
                 figures["other_saves"], figures["other_failures"], figures["other_longest_ms"]);
    return figures;
}

void BM_SavesDuringFirstSync(benchmark::State& state) {
    const int dives = static_cast<int>(state.range(0));
    thxbench::Figures figures;
    for (auto _ : state) {
        figures = thxbench::freshProcess("sync", {std::to_string(dives)});
        if (figures.count("failed") || !figures.count("same_saves")) {
            state.SkipWithError("the first sync did not run through beside the saves");
            return;
        }
        state.SetIterationTime(figures.at("sync_ms") / 1e3);
    }
    for (const auto& [key, value] : figures) state.counters[key] = value;
}

int dives() {
    return qEnvironmentVariableIsSet("THX_SAVES_DIVES") ? qEnvironmentVariableIntValue("THX_SAVES_DIVES") : 25000;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::vector<char*> rest = thxbench::takeServiceArgument(argc, argv, servicePath);
    int count = int(rest.size());
    if (const auto rc = thxbench::runChildIfAsked(count, rest.data(), {{"sync", syncWork}, {"saver", saverWork}}))
        return *rc;
    benchmark::RegisterBenchmark("BM_SavesDuringFirstSync", BM_SavesDuringFirstSync)
        ->Arg(dives())
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    benchmark::Initialize(&count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
