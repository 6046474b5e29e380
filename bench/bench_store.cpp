// The core store in a logbook of 10,000 dives, each with two cylinders, a
// context and five custom values: the time to read the whole snapshot, and the
// time of one saveDive (its own immediate transaction, on a real file).

#include "core/store.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

constexpr int kDives = 10000;

struct Logbook {
    QTemporaryDir dir;
    QString path;
    std::vector<std::string> fields;
    std::vector<std::string> dives;
};

Json cylinder(const char* label, double oxygen, const Json& id = nullptr) {
    Json c = {{"label", label}, {"role", "back_gas"}, {"volume_l", 12.0}, {"oxygen_pct", oxygen},
              {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", 60.0}};
    if (!id.is_null()) c["id"] = id;
    return c;
}

Json diveRecord(int i) {
    char date[11];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2000 + i % 25, 1 + i % 12, 1 + i % 28);
    return Json{{"date", date},
                {"start_time", "10:15"},
                {"title", "Dive " + std::to_string(i)},
                {"site", "Site " + std::to_string(i % 300)},
                {"status", "completed"},
                {"profile_id", DiveStore::kBasicProfileId},
                {"duration_s", 1800 + i % 1800},
                {"max_depth_m", 5.0 + (i % 400) / 10.0},
                {"notes", "Calm water, good visibility."}};
}

Json contextRecord(int i) {
    return Json{{"region", i % 2 ? "Red Sea" : "Lake Constance"},
                {"water_type", i % 2 ? "salt" : "fresh"},
                {"suit_configuration", "7mm wet"},
                {"cylinder_configuration", "12l steel"},
                {"equipment_configuration", "none"},
                {"ballast_grams", 4000 + (i % 10) * 500},
                {"ballast_feedback", "balanced"}};
}

Json valuesFor(const Logbook& lb, int i) {
    return Json{{lb.fields[0], 10.5 + i % 20},
                {lb.fields[1], i},
                {lb.fields[2], "Buddy " + std::to_string(i % 40)},
                {lb.fields[3], i % 2 == 0},
                {lb.fields[4], "2020-02-29"}};
}

Logbook& logbook() {
    // Built once; destroyed at exit, which removes the temporary folder.
    static Logbook lb;
    if (!lb.dives.empty()) return lb;
    lb.path = lb.dir.filePath("bench.sqlite");
    DiveStore store = DiveStore::open(lb.path);
    lb.fields = {store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}}),
                 store.saveField(Json{{"name", "Number"}, {"kind", "integer"}}),
                 store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}}),
                 store.saveField(Json{{"name", "Night"}, {"kind", "boolean"}}),
                 store.saveField(Json{{"name", "Checked"}, {"kind", "date"}})};
    // One outer transaction: every save runs in its savepoint, the file syncs once.
    store.transaction([&] {
        for (int i = 0; i < kDives; ++i)
            lb.dives.push_back(store.saveDive(diveRecord(i),
                                              Json::array({cylinder("Back gas", 32.0), cylinder("Stage", 50.0)}),
                                              valuesFor(lb, i), Json::array(), contextRecord(i)));
    });
    store.close();
    return lb;
}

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

void BM_SaveDiveIn10000(benchmark::State& state) {
    Logbook& lb = logbook();
    DiveStore store = DiveStore::open(lb.path);
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        // The payload an editor sends: the stored dive with its cylinders by id.
        const int n = (i * 7919) % kDives;
        Json dive = diveRecord(n);
        dive["id"] = lb.dives[size_t(n)];
        dive["title"] = "Dive " + std::to_string(n) + " edited " + std::to_string(i);
        const Json stored = store.db().query("SELECT id FROM cylinders WHERE dive_id=? AND deleted_at IS NULL ORDER BY rowid",
                                             Json::array({dive["id"]}));
        const Json cylinders = Json::array({cylinder("Back gas", 32.0, stored.at(0).at("id")),
                                            cylinder("Stage", 50.0, stored.at(1).at("id"))});
        const Json values = valuesFor(lb, n + i);
        const Json context = contextRecord(n + i);

        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.saveDive(dive, cylinders, values, Json::array(), context));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        ++i;
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        const size_t m = micros.size() / 2;
        state.counters["median_ms"] =
            (micros.size() % 2 ? micros[m] : (micros[m - 1] + micros[m]) / 2) / 1000.0;
        state.counters["max_ms"] = micros.back() / 1000.0;
    }
}
BENCHMARK(BM_SaveDiveIn10000)->Unit(benchmark::kMillisecond)->Iterations(200)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
