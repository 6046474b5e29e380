// The change capture in bound logbooks of 1,000 and 10,000 dives, each dive
// with two cylinders, a context, two custom values, a place and a sighting:
// one dive save on an open store with its capture, the commit capture of a
// one-dive change, the opening capture when nothing changed, and the whole
// named "dive" operation beside the snapshot it answers with, read both on an
// open connection and on a worker's fresh one (the named "read" operation);
// the operation is also taken apart step by step, to show where its time goes.
// Every figure that compares with a snapshot counts the freeing of the answer
// on both sides. Last, the outbox of a new logbook of 10,000 dives drained
// against the program thalassix-service (or the one named by --service=) by the
// app's own sync run, run after run until nothing is pending.

#include "../thalassix_desktop/heap_settings.h"
#include "bench_logbook.h"
#include "fresh_process.h"
#include "service_program.h"
#include "account/account_gateway.h"
#include "account/account_library.h"
#include "operations/sync_run.h"
#include "secure_store/session_vault.h"
#include "core/fingerprint.h"
#include "core/store.h"
#include "core/util.h"
#include "core/worker.h"
#include "operations/repository.h"
#include "sync/sync_database.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

constexpr const char* kOwner = "5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11";
constexpr const char* kStamp = "2024-06-01T10:00:00.000Z";
using thalassix::bench::contextRecord;
using thalassix::bench::cylinder;
using thalassix::bench::diveRecord;

struct Logbook {
    QTemporaryDir dir;
    QString path;
    std::vector<std::string> dives;
};

// Built once per size and kept for the whole run.
Logbook& logbook(int size) {
    static std::map<int, std::unique_ptr<Logbook>> built;
    auto& slot = built[size];
    if (slot) return *slot;
    slot = std::make_unique<Logbook>();
    Logbook& lb = *slot;
    lb.path = lb.dir.filePath("bench.sqlite");
    installChangeCapture();
    DiveStore store = DiveStore::open(lb.path);
    const std::string depth = store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
    const std::string buddy = store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}});
    store.transaction([&] {
        for (int i = 0; i < size; ++i)
            lb.dives.push_back(store.saveDive(diveRecord(i),
                                              Json::array({cylinder("Back gas", 32.0), cylinder("Stage", 50.0)}),
                                              Json{{depth, 10.5 + i % 20}, {buddy, "Buddy " + std::to_string(i % 40)}},
                                              Json::array(), contextRecord(i)));
    });
    // The binding commit creates the map tables and queues every record.
    store.transaction([&] {
        store.db().exec(
            "CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL UNIQUE)");
        store.db().execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({kOwner}));
    });
    store.transaction([&] {
        for (int i = 0; i < size; ++i) {
            const Json& dive = lb.dives[size_t(i)];
            store.db().execute(
                "INSERT INTO map_dive_places(id, owner_id, created_at, updated_at, revision, dive_id, kind, name, "
                "region, "
                "latitude, longitude, source_url) VALUES(?, ?, ?, ?, 1, ?, 'manual', ?, 'Red Sea', 27.1, 34.2, '')",
                Json::array({newUuid(), kOwner, kStamp, kStamp, dive, "Place " + std::to_string(i)}));
            store.db().execute(
                "INSERT INTO map_sightings(id, owner_id, created_at, updated_at, revision, dive_id, scientific_name, "
                "display_name, source_url, basis, uncertain, notes) VALUES(?, ?, ?, ?, 1, ?, 'Chromis chromis', "
                "'Damselfish', '', 'own_unknown', 0, '')",
                Json::array({newUuid(), kOwner, kStamp, kStamp, dive}));
        }
    });
    // As if everything had been pushed and confirmed.
    store.db().exec("UPDATE sync_objects SET dirty=0, server_revision=1; DELETE FROM sync_outbox;");
    store.close();
    return lb;
}

// The stored dive that the `i`-th edit changes, as an editor sends it.
Json editedDive(const Logbook& lb, int i) {
    const int n = (i * 7919) % int(lb.dives.size());
    Json dive = diveRecord(n);
    dive["id"] = lb.dives[size_t(n)];
    dive["title"] = "Dive " + std::to_string(n) + " edited " + std::to_string(i);
    return dive;
}

// Figures as counters: the median and the slowest of the timed runs.
void report(benchmark::State& state, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_ms"] = micros[micros.size() / 2] / 1000.0;
    state.counters["max_ms"] = micros.back() / 1000.0;
}

// Figures of several steps as counters: the median of each over the timed runs.
void reportSteps(benchmark::State& state, std::map<std::string, std::vector<double>> steps) {
    for (auto& [name, micros] : steps) {
        std::sort(micros.begin(), micros.end());
        state.counters[name + "_ms"] = micros[micros.size() / 2] / 1000.0;
    }
}

template <typename F>
double timed(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

void BM_SaveDiveWithCapture(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    DiveStore store = DiveStore::open(lb.path);
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        const Json dive = editedDive(lb, i++);
        const double took =
            timed([&] { benchmark::DoNotOptimize(store.saveDive(dive, Json(), Json::object(), Json(), Json())); });
        state.SetIterationTime(took);
        micros.push_back(took * 1e6);
    }
    report(state, micros);
    state.counters["outbox"] = double(store.db().scalar("SELECT COUNT(*) FROM sync_outbox").get<std::int64_t>());
}

// The capture alone, inside the transaction of a one-dive change (a save of
// the dive with new cylinders and context), just before the commit.
void BM_CommitCaptureOfOneDive(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    DiveStore::setCaptureHook({});
    DiveStore store = DiveStore::open(lb.path);
    installChangeCapture();
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        const Json dive = editedDive(lb, i++);
        store.transaction([&] {
            store.saveDive(dive, Json::array({cylinder("Back gas", 30.0 + i % 5)}), Json::object(), Json(),
                           contextRecord(i));
            const double took = timed([&] { SyncDatabase(store.db()).capture(); });
            state.SetIterationTime(took);
            micros.push_back(took * 1e6);
        });
    }
    report(state, micros);
}

// The empty transaction with which every opening of a bound logbook captures.
void BM_OpeningCaptureUnchanged(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    DiveStore store = DiveStore::open(lb.path);
    std::vector<double> micros;
    for (auto _ : state) {
        const double took = timed([&] { store.transaction([] {}); });
        state.SetIterationTime(took);
        micros.push_back(took * 1e6);
    }
    report(state, micros);
}

// The snapshot that every core operation answers with.
void BM_Snapshot(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    DiveStore store = DiveStore::open(lb.path);
    std::vector<double> micros;
    std::map<std::string, std::vector<double>> steps;
    for (auto _ : state) {
        Json snapshot;
        const double cpu = thxbench::threadCpuMilliseconds();
        const double read = timed([&] { snapshot = store.snapshot(); });
        steps["read_cpu"].push_back((thxbench::threadCpuMilliseconds() - cpu) * 1e3);
        const double freed = timed([&] { snapshot = Json(); });
        state.SetIterationTime(read + freed);
        micros.push_back((read + freed) * 1e6);
        steps["read"].push_back(read * 1e6);
        steps["freed"].push_back(freed * 1e6);
    }
    report(state, micros);
    reportSteps(state, steps);
}

// The edit the `i`-th timed operation sends, with the fingerprint an editor
// would have taken of the stored dive.
Json diveArguments(const Logbook& lb, int i) {
    const Json dive = editedDive(lb, i);
    const std::string id = dive["id"].get<std::string>();
    DiveStore store = DiveStore::open(lb.path);
    return Json{{"dive", dive},
                {"values", Json::object()},
                {"_expected_base", editFingerprint(store.recordSnapshot("dive", id), "dive", id)}};
}

// One named operation as the shell awaits it, the caller freeing the answer;
// in milliseconds.
double operationMs(const Logbook& lb, const std::string& op, const Json& args) {
    const auto start = std::chrono::steady_clock::now();
    Json answer = QCoro::waitFor(repositoryOperation(lb.path, op, args));
    answer = Json();
    return thxbench::millisecondsSince(start);
}

// The named operation as the shell runs it: a fresh worker opens the logbook
// (opening capture), checks the edit guard, saves, captures at the commit and
// answers the fresh snapshot; the caller frees the answer. Beside it, in the
// same round and so under the same load, the snapshot it answers with: as the
// named "read" operation on a fresh worker connection (opening, opening capture,
// read, the caller freeing it) and on a connection already open with a warm
// cache (read and free). The target, the operation within the snapshot plus 30 ms, is met
// against the fresh worker connection: both sides then open the logbook as
// every operation must. Each measurement starts once the connection closes of
// the one before have ended (a user's next save comes later than that); the
// figure "dive_after_dive" is a second operation started at once, which waits
// for the first one's close.
void BM_DiveOperation(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    std::map<std::string, std::vector<double>> steps;
    auto settled = [] { sql::waitForPendingCloses(std::chrono::seconds(30)); };
    int i = 0;
    for (auto _ : state) {
        const Json first = diveArguments(lb, 100 + 2 * i);
        const Json second = diveArguments(lb, 101 + 2 * i);
        // The read and the operation take turns to go first, so neither gains from its place in the round.
        double read = 0, dive = 0;
        settled();
        if (i % 2) read = operationMs(lb, "read", Json::object());
        settled();
        dive = operationMs(lb, "dive", first);
        const double again = operationMs(lb, "dive", second);
        settled();
        if (!(i % 2)) read = operationMs(lb, "read", Json::object());
        settled();
        // An open connection whose cache a first read has filled; it is closed
        // again, so that every operation's close is the last one, as in the program.
        DiveStore open = DiveStore::open(lb.path);
        benchmark::DoNotOptimize(open.snapshot());
        const auto start = std::chrono::steady_clock::now();
        Json snapshot = open.snapshot();
        snapshot = Json();
        const double openRead = thxbench::millisecondsSince(start);
        open.close();
        state.SetIterationTime(dive / 1e3);
        steps["dive"].push_back(dive * 1e3);
        steps["dive_after_dive"].push_back(again * 1e3);
        steps["snapshot_fresh_worker"].push_back(read * 1e3);
        steps["snapshot_open_connection"].push_back(openRead * 1e3);
        steps["over_fresh_worker"].push_back((dive - read) * 1e3);
        steps["over_open_connection"].push_back((dive - openRead) * 1e3);
        ++i;
    }
    reportSteps(state, steps);
    state.counters["target_met_vs_fresh_worker"] = state.counters["over_fresh_worker_ms"] <= 30.0 ? 1 : 0;
    state.counters["target_met_vs_open_connection"] = state.counters["over_open_connection_ms"] <= 30.0 ? 1 : 0;
}

// Runs `work` on the data workers' pool, as every operation runs, and waits for it.
template <typename F>
void onWorker(F&& work) {
    QtConcurrent::run(dataPool(), std::forward<F>(work)).waitForFinished();
}

// The snapshot on a connection opened for it, as an operation's worker reads
// it: the opening (pragmas, schema check, opening capture), the read and the
// freeing apart (the iteration's time is read and free, as the operation's
// answer is freed by its caller), the read also in thread CPU time, and a
// second read on the same connection to tell what the fresh connection adds.
void BM_SnapshotFreshConnection(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    std::map<std::string, std::vector<double>> steps;
    for (auto _ : state) {
        double open = 0, read = 0, freed = 0, readCpu = 0, againCpu = 0, close = 0;
        onWorker([&] {
            std::optional<DiveStore> store;
            open = timed([&] { store.emplace(DiveStore::open(lb.path)); });
            const double cpu = thxbench::threadCpuMilliseconds();
            Json snapshot;
            read = timed([&] { snapshot = store->snapshot(); });
            readCpu = thxbench::threadCpuMilliseconds() - cpu;
            freed = timed([&] { snapshot = Json(); });
            const double again = thxbench::threadCpuMilliseconds();
            benchmark::DoNotOptimize(store->snapshot());
            againCpu = thxbench::threadCpuMilliseconds() - again;
            close = timed([&] { store->close(); });
        });
        state.SetIterationTime(read + freed);
        steps["open"].push_back(open * 1e6);
        steps["snapshot"].push_back(read * 1e6);
        steps["freed"].push_back(freed * 1e6);
        steps["snapshot_cpu"].push_back(readCpu * 1e3);
        steps["second_snapshot_cpu"].push_back(againCpu * 1e3);
        steps["close"].push_back(close * 1e6);
    }
    reportSteps(state, steps);
}

// The named "dive" operation taken apart step by step, on a worker with a
// connection of its own, in the order the operation runs them: opening the
// file, the store's opening (pragmas, schema, the opening capture and its
// commit), the edit guard, the save, the commit capture, the commit, the
// snapshot, and closing (the checkpoint of the last connection). The close
// runs after the answer is handed over, as the operation runs it, so "total"
// (the caller's path, the caller freeing the answer included) leaves it out.
void BM_DiveOperationSteps(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    std::map<std::string, std::vector<double>> steps;
    std::vector<double> faultCounts;
    int i = 0;
    for (auto _ : state) {
        const Json dive = editedDive(lb, 5000 + i++);
        const std::string id = dive["id"].get<std::string>();
        std::string base;
        {
            DiveStore store = DiveStore::open(lb.path);
            base = editFingerprint(store.recordSnapshot("dive", id), "dive", id);
        }
        using Clock = std::chrono::steady_clock;
        std::map<std::string, double> took;
        double total = 0;
        Json answer;
        const long faults = thxbench::minorFaults();
        onWorker([&] {
            std::vector<std::pair<Clock::time_point, Clock::time_point>> captures;
            DiveStore::setCaptureHook([&](sql::Database& db) {
                const auto start = Clock::now();
                SyncDatabase(db).capture();
                captures.emplace_back(start, Clock::now());
            });
            auto ms = [](Clock::time_point a, Clock::time_point b) {
                return std::chrono::duration<double, std::micro>(b - a).count();
            };
            const auto t0 = Clock::now();
            auto db = std::make_unique<sql::Database>(lb.path);
            const auto t1 = Clock::now();
            std::optional<DiveStore> store;
            store.emplace(*db);
            const auto t2 = Clock::now();
            took["file_open"] = ms(t0, t1);
            if (captures.size() == 1) {
                took["open_before_capture"] = ms(t1, captures[0].first);
                took["opening_capture"] = ms(captures[0].first, captures[0].second);
                took["opening_commit"] = ms(captures[0].second, t2);
            }
            Clock::time_point guarded, saved;
            store->transaction([&] {
                const auto start = Clock::now();
                const std::string fingerprint = editFingerprint(store->recordSnapshot("dive", id), "dive", id);
                if (fingerprint != base) throw std::runtime_error("the edit guard refused the bench's own edit");
                guarded = Clock::now();
                took["guard"] = ms(start, guarded);
                store->saveDive(dive, Json(), Json::object(), Json(), Json());
                saved = Clock::now();
                took["save"] = ms(guarded, saved);
            });
            const auto t3 = Clock::now();
            if (captures.size() == 2) {
                took["commit_capture"] = ms(captures[1].first, captures[1].second);
                took["commit"] = ms(captures[1].second, t3);
            }
            answer = store->snapshot();
            const auto t4 = Clock::now();
            took["snapshot"] = ms(t3, t4);
            total = ms(t0, t4);
            store->close();
            db.reset();
            took["close_after_answer"] = ms(t4, Clock::now());
            installChangeCapture();
        });
        faultCounts.push_back(double(thxbench::minorFaults() - faults));
        // The caller receives the answer and drops it on its own thread.
        took["answer_freed"] = timed([&] { answer = Json(); }) * 1e6;
        total += took["answer_freed"];
        state.SetIterationTime(total / 1e6);
        for (const auto& [name, micros] : took) steps[name].push_back(micros);
        steps["total"].push_back(total);
    }
    reportSteps(state, steps);
    // Page faults of the whole operation: the heap is reused, not mapped anew.
    std::sort(faultCounts.begin(), faultCounts.end());
    state.counters["minor_faults"] = faultCounts[faultCounts.size() / 2];
}

std::string servicePath = THX_SERVICE_PROGRAM;

// The sync session of the program, with the time of each kind of step added up: the logbook's
// sync operations by name, and the service's requests.
class TimedSync : public CoreSync {
public:
    using CoreSync::CoreSync;
    QCoro::Task<Json> request(QString method, QString path, std::optional<Json> body = std::nullopt) override {
        const auto start = std::chrono::steady_clock::now();
        Json answer = co_await CoreSync::request(method, path, std::move(body));
        seconds["request_" + method.toLower().toStdString()] += thxbench::millisecondsSince(start) / 1000.0;
        co_return answer;
    }
    QCoro::Task<Json> local(std::string op, Json args = Json::object()) override {
        const auto start = std::chrono::steady_clock::now();
        const std::string name = op;
        Json answer = co_await CoreSync::local(std::move(op), std::move(args));
        seconds["local_" + name] += thxbench::millisecondsSince(start) / 1000.0;
        co_return answer;
    }
    std::map<std::string, double> seconds;
};

// A new account of the service with a logbook of `dives` dives, all in the outbox, drained by
// the sync run that the coordinator runs (push in batches with their acknowledgements, then the
// pull of every page) until the status names nothing pending. The program is started on a
// fresh data folder; the figure is the time of the runs.
void BM_DrainOutboxAgainstTheService(benchmark::State& state) {
    const int dives = int(state.range(0));
    for (auto _ : state) {
        QTemporaryDir folder;
        thxbench::Program service;
        service.start(servicePath, folder.filePath(QStringLiteral("service")));
        const QString url = QStringLiteral("http://127.0.0.1:%1").arg(service.port());
        auto gateway = std::make_shared<NativeAccountGateway>(NativeAccountGateway::Parts{
            std::make_shared<platform::MemoryVault>(),
            std::make_shared<FileLogoutMarker>(QStringLiteral("windows"),
                                               [&folder] { return folder.filePath(QStringLiteral("support")); }),
            ServiceEndpoint{url},
            {}});
        const AccountSession session = QCoro::waitFor(
            gateway->registerAccount(QStringLiteral("diver@example.org"), QStringLiteral("correct horse battery")));
        const std::string owner = session.id.toStdString();
        AccountLibrary library(folder.filePath(QStringLiteral("thalassix.sqlite")));
        const QString path =
            QString::fromStdString(library.select(owner, "diver@example.org")["path"].get<std::string>());
        library.close();

        installChangeCapture();
        {
            DiveStore store = DiveStore::open(path);
            store.transaction([&] {
                for (int i = 0; i < dives; ++i)
                    store.saveDive(diveRecord(i), Json::array({cylinder("Back gas", 32.0), cylinder("Stage", 50.0)}),
                                   Json::object(), Json::array(), contextRecord(i));
            });
            state.counters["outbox"] =
                double(store.db().scalar("SELECT COUNT(*) FROM sync_outbox").get<std::int64_t>());
            store.close();
        }
        TimedSync sync(path, owner, gateway, [] { return true; });
        int runs = 0;
        double pending = -1;
        const auto start = std::chrono::steady_clock::now();
        const double appCpu = thxbench::processCpuMilliseconds();
        while (runs < 20) {
            ++runs;
            // Awaited on a blocking event loop, as the program's window awaits it.
            QCoro::waitFor(sync.run(false));
            const Json status = QCoro::waitFor(sync.local("status"));
            pending = double(status["pending"].get<std::int64_t>());
            if (pending == 0) break;
        }
        const double seconds = thxbench::millisecondsSince(start) / 1000.0;
        state.SetIterationTime(seconds);
        state.counters["runs"] = runs;
        state.counters["pending_after"] = pending;
        state.counters["drain_s"] = seconds;
        state.counters["service_cpu_s"] = service.cpuSeconds();
        state.counters["app_cpu_s"] = (thxbench::processCpuMilliseconds() - appCpu) / 1000.0;
        for (const auto& [step, took] : sync.seconds) state.counters[step + "_s"] = took;
        DiveStore::setCaptureHook({});
    }
}

BENCHMARK(BM_SaveDiveWithCapture)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseManualTime();
BENCHMARK(BM_CommitCaptureOfOneDive)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseManualTime();
BENCHMARK(BM_OpeningCaptureUnchanged)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseManualTime();
BENCHMARK(BM_Snapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_DiveOperation)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_SnapshotFreshConnection)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseManualTime();
BENCHMARK(BM_DiveOperationSteps)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_DrainOutboxAgainstTheService)->Arg(10000)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // The named operation awaits its worker on an event loop.
    // The program's own heap settings (the operations allocate a whole snapshot on a pool thread).
    if (!thxbench::takeFlag(argc, argv, "--heap-defaults")) applyHeapSettings();
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--service=", 10) != 0) continue;
        servicePath = argv[i] + 10;
        for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
