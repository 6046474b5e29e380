// The change capture in bound logbooks of 1,000 and 10,000 dives, each dive
// with two cylinders, a context, two custom values, a place and a sighting:
// one dive save on an open store with its capture, the commit capture of a
// one-dive change, the opening capture when nothing changed, and the whole
// named "dive" operation beside the snapshot it answers with.

#include "../thalassix_desktop/heap_settings.h"
#include "bench_logbook.h"
#include "fresh_process.h"
#include "core/fingerprint.h"
#include "core/store.h"
#include "core/util.h"
#include "operations/repository.h"
#include "sync/sync_database.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

constexpr const char* kOwner = "5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11";
constexpr const char* kStamp = "2024-06-01T10:00:00.000Z";
using bench::contextRecord;
using bench::cylinder;
using bench::diveRecord;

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
        store.db().exec("CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL UNIQUE)");
        store.db().execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({kOwner}));
    });
    store.transaction([&] {
        for (int i = 0; i < size; ++i) {
            const Json& dive = lb.dives[size_t(i)];
            store.db().execute(
                "INSERT INTO map_dive_places(id, owner_id, created_at, updated_at, revision, dive_id, kind, name, region, "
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
        const double took = timed([&] { benchmark::DoNotOptimize(store.saveDive(dive, Json(), Json::object(), Json(), Json())); });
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
    for (auto _ : state) {
        const double took = timed([&] { benchmark::DoNotOptimize(store.snapshot()); });
        state.SetIterationTime(took);
        micros.push_back(took * 1e6);
    }
    report(state, micros);
}

// The named operation as the shell runs it: a fresh worker opens the logbook
// (opening capture), checks the edit guard, saves, captures at the commit and
// answers the fresh snapshot.
void BM_DiveOperation(benchmark::State& state) {
    Logbook& lb = logbook(int(state.range(0)));
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        const Json dive = editedDive(lb, 100 + i++);
        Json args{{"dive", dive}, {"values", Json::object()}};
        {
            DiveStore store = DiveStore::open(lb.path);
            args["_expected_base"] = editFingerprint(store.snapshot(), "dive", dive["id"].get<std::string>());
            store.close();
        }
        const double took = timed([&] { benchmark::DoNotOptimize(QCoro::waitFor(repositoryOperation(lb.path, "dive", args))); });
        state.SetIterationTime(took);
        micros.push_back(took * 1e6);
    }
    report(state, micros);
}

BENCHMARK(BM_SaveDiveWithCapture)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_CommitCaptureOfOneDive)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_OpeningCaptureUnchanged)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_Snapshot)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();
BENCHMARK(BM_DiveOperation)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(10)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    // The named operation awaits its worker on an event loop.
    // The program's own heap settings (the operations allocate a whole snapshot on a pool thread).
    if (!thxbench::takeFlag(argc, argv, "--heap-defaults")) applyHeapSettings();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
