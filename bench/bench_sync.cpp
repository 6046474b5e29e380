// One dive save with the change capture in a bound logbook of 10,000 dives,
// each with two cylinders, a context, two custom values, a place and a
// sighting: the capture assembles and hashes every synchronised object.

#include "bench_logbook.h"
#include "core/store.h"
#include "core/util.h"
#include "sync/sync_database.h"

#include <benchmark/benchmark.h>

#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

constexpr const char* kOwner = "5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11";
constexpr const char* kStamp = "2024-06-01T10:00:00.000Z";
using bench::contextRecord;
using bench::cylinder;
using bench::diveRecord;
using bench::editedDive;
using bench::kDives;

struct Logbook {
    QTemporaryDir dir;
    QString path;
    std::vector<std::string> dives;
};

Logbook& logbook() {
    static Logbook lb;
    if (!lb.dives.empty()) return lb;
    lb.path = lb.dir.filePath("bench.sqlite");
    installChangeCapture();
    DiveStore store = DiveStore::open(lb.path);
    const std::string depth = store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
    const std::string buddy = store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}});
    store.transaction([&] {
        for (int i = 0; i < kDives; ++i)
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
        for (int i = 0; i < kDives; ++i) {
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

void BM_SaveDiveWithCaptureIn10000(benchmark::State& state) {
    Logbook& lb = logbook();
    DiveStore store = DiveStore::open(lb.path);
    std::vector<double> micros;
    int i = 0;
    for (auto _ : state) {
        Json dive = editedDive(lb.dives, i);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.saveDive(dive, Json(), Json::object(), Json(), Json()));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        ++i;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["median_ms"] = micros[micros.size() / 2] / 1000.0;
    state.counters["max_ms"] = micros.back() / 1000.0;
    state.counters["outbox"] = double(store.db().scalar("SELECT COUNT(*) FROM sync_outbox").get<std::int64_t>());
}
BENCHMARK(BM_SaveDiveWithCaptureIn10000)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
