// The core backup of the store benchmark's logbook (10,000 dives, each with two
// cylinders, a context and five custom values): the time to write the backup
// text, and the time to restore it over the same logbook (check, replace, commit).

#include "bench_logbook.h"
#include "core/store.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

using namespace thalassix::bench;

void BM_BackupOf10000Dives(benchmark::State& state) {
    Logbook& lb = logbook();
    DiveStore store = DiveStore::open(lb.path);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = store.backup();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["mib"] = double(bytes) / 1048576.0;
}
BENCHMARK(BM_BackupOf10000Dives)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_RestoreOf10000Dives(benchmark::State& state) {
    Logbook& lb = logbook();
    DiveStore store = DiveStore::open(lb.path);
    const std::string text = store.backup();
    for (auto _ : state) store.restore(text);
    state.counters["rows"] =
        double(store.db()
                   .scalar("SELECT (SELECT COUNT(*) FROM dives)+(SELECT COUNT(*) FROM cylinders)+"
                           "(SELECT COUNT(*) FROM field_values)+(SELECT COUNT(*) FROM dive_context)")
                   .get<std::int64_t>());
}
BENCHMARK(BM_RestoreOf10000Dives)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
