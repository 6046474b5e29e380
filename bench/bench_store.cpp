// The core store in a logbook of 10,000 dives, each with two cylinders, a
// context and five custom values: the time to read the whole snapshot, and the
// time of one saveDive (its own immediate transaction, on a real file).

#include "bench_logbook.h"
#include "core/store.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace thalassix;

namespace {

using namespace thalassix::bench;

void BM_SnapshotOf10000Dives(benchmark::State& state) {
    Logbook& lb = logbook();
    DiveStore store = DiveStore::open(lb.path);
    size_t dives = 0, rows = 0;
    double freeMicros = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Json snap = store.snapshot();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        dives = snap["dives"].size();
        rows = 0;
        for (const auto& item : snap.items())
            if (item.value().is_array()) rows += item.value().size();
        benchmark::DoNotOptimize(snap);
        // Freeing the previous snapshot is the caller's cost; it is reported on its own.
        const auto freeStart = std::chrono::steady_clock::now();
        snap = Json();
        freeMicros += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - freeStart).count();
    }
    state.counters["dives"] = double(dives);
    state.counters["rows"] = double(rows);
    state.counters["free_ms"] = freeMicros / 1000.0 / double(state.iterations());
}
BENCHMARK(BM_SnapshotOf10000Dives)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

// The median and the slowest of the timed runs, as counters.
void report(benchmark::State& state, std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    const size_t m = micros.size() / 2;
    state.counters["median_ms"] = (micros.size() % 2 ? micros[m] : (micros[m - 1] + micros[m]) / 2) / 1000.0;
    state.counters["max_ms"] = micros.back() / 1000.0;
}

// Times `state`'s edits of the stored dives of `lb`, each its own saveDive, with the payload an editor
// sends: the stored dive with its cylinders by id.
void timeEdits(benchmark::State& state, Logbook& lb) {
    DiveStore store = DiveStore::open(lb.path);
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        const int n = editedDiveIndex(i, int(lb.dives.size()));
        const Json dive = editedDive(lb.dives, i);
        const Json stored =
            store.db().query("SELECT id FROM cylinders WHERE dive_id=? AND deleted_at IS NULL ORDER BY rowid",
                             Json::array({dive["id"]}));
        const Json cylinders = Json::array(
            {cylinder("Back gas", 32.0, stored.at(0).at("id")), cylinder("Stage", 50.0, stored.at(1).at("id"))});
        const Json values = valuesFor(lb, n + i);
        const Json context = contextRecord(n + i);

        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.saveDive(dive, cylinders, values, Json::array(), context));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        ++i;
    }
    report(state, std::move(micros));
}

void BM_SaveDiveIn10000(benchmark::State& state) { timeEdits(state, logbook()); }
BENCHMARK(BM_SaveDiveIn10000)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();

// The same edit in logbooks of 1,000, 10,000 and 25,000 dives, each with its own file: whether a
// save's cost grows with the logbook (every save checks that the logbook still fits what a backup
// carries).
void BM_SaveDiveInLogbookOf(benchmark::State& state) {
    const int dives = int(state.range(0));
    static std::map<int, std::unique_ptr<Logbook>> made;
    std::unique_ptr<Logbook>& slot = made[dives];
    if (!slot) {
        slot = std::make_unique<Logbook>();
        fillLogbook(*slot, dives);
    }
    timeEdits(state, *slot);
}
BENCHMARK(BM_SaveDiveInLogbookOf)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(25000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200)
    ->UseManualTime();

// What every worker's operation pays before and after its own work: a connection to the logbook of
// 10,000 dives, its schema read, the empty transaction with which an opening captures and checks
// the backup ledger, and the close.
void BM_OpenAndCloseLogbookOf10000(benchmark::State& state) {
    Logbook& lb = logbook();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        DiveStore store = DiveStore::open(lb.path);
        store.close();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
    }
    report(state, std::move(micros));
}
BENCHMARK(BM_OpenAndCloseLogbookOf10000)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
