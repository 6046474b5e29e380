// A spreadsheet import of 10,000 rows with fourteen mapped columns (dive
// columns, two cylinder slots, context and two custom fields): the time of the
// preview (prepareImport against a logbook of 1,000 dives) and of the commit
// into that logbook (one transaction, on a real file; a fresh copy of the
// logbook for every run), bare and as the import operation runs it.

#include "core/store.h"
#include "import/column_recognition.h"
#include "import/import_commit.h"
#include "import/import_preview.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <string>

using namespace thalassix;

namespace {

// Both constants serve as expected counts too: the preview must report all 10,000 rows ready, and
// each commit must leave 1,000 + 10,000 = 11,000 dives. benchTable gives no two rows the same
// date, start and site only up to 10,500 rows.
constexpr int kRows = 10000;
constexpr int kStoredDives = 1000;

// The bytes are read as UTF-8, which the umlaut in "Süßwasser" depends on.
ImportCell text(const std::string& s) { return ImportCell(QString::fromStdString(s)); }

// Each value comes from the row index alone, so every run imports the same table. Date and start
// time together repeat every 2,100 rows and the site every 500, so all three coincide only after
// 10,500 rows: rows 0 and 2100 share 2000-01-01 6:00 but have Site 0 and Site 100.
ImportTable benchTable() {
    ImportTable t;
    t.sheetName = "Logbuch";
    t.headers = {"Datum",           "Beginn",
                 "Tauchplatz",      "Dauer (min)",
                 "Tiefe (m)",       "Grundgas O2 (%)",
                 "Grundgas He (%)", "Grundgas Startdruck bar",
                 "Stage 1 O2 (%)",  "Stage 1 He (%)",
                 "Wasserart",       "Gesamtblei kg",
                 "Sichtweite",      "Buddy"};
    t.rows.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
        char date[11];
        // Days stop at 28, so every month takes them. Row 25 gives 2000-02-26 and, below, 17:25.
        // The buffers hold exactly ten and five characters plus the terminator.
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", 2000 + i % 25, 1 + i % 12, 1 + i % 28);
        char start[6];
        std::snprintf(start, sizeof start, "%d:%02d", 6 + i % 14, i % 60);
        // The cells stand in the order of the fourteen headers. Numbers with a decimal comma, such
        // as "5,5", go in as text, the whole numbers as integers.
        t.rows.push_back({text(date), text(start), text("Site " + std::to_string(i % 500)),
                          ImportCell(std::int64_t(30 + i % 60)), text(std::to_string(5 + i % 40) + ",5"),
                          ImportCell(std::int64_t(21 + i % 12)), ImportCell(std::int64_t(0)),
                          ImportCell(std::int64_t(200)), ImportCell(std::int64_t(50)), ImportCell(std::int64_t(0)),
                          text(i % 2 ? "Salzwasser" : "Süßwasser"), text(std::to_string(4 + i % 8) + ",5"),
                          ImportCell(std::int64_t(5 + i % 30)), text("Buddy " + std::to_string(i % 40))});
        // The headers take sheet row 1, so the first data row is number 2.
        t.rowNumbers.push_back(i + 2);
    }
    return t;
}

struct Fixture {
    QTemporaryDir dir;
    QString seed;
    ImportTable table;
    std::vector<ImportColumnProposal> columns;
    Json snapshot;

    // The initialisers rely on the member order: dir must exist before seed takes a path in it.
    Fixture() : seed(dir.filePath("seed.sqlite")), table(benchTable()) {
        auto store = DiveStore::open(seed);
        store.transaction([&] {
            // The stored dives differ only in their site. Their 1999 date lies before the imported
            // years 2000 to 2024, so no imported row shares a date with them.
            for (int i = 0; i < kStoredDives; ++i)
                store.saveDive(Json{{"date", "1999-01-01"},
                                    {"start_time", "10:00"},
                                    {"title", "Old"},
                                    {"site", "Old site " + std::to_string(i)},
                                    {"status", "completed"},
                                    {"profile_id", DiveStore::kBasicProfileId},
                                    {"duration_s", 1800},
                                    {"max_depth_m", 18.0}},
                               nullptr, Json::object(), nullptr, nullptr);
        });
        snapshot = store.snapshot();
        // timeCommit copies this file by its path, so the connection is closed before any copy is
        // made.
        store.close();
        // The columns are recognised once here, which keeps that work out of the preview's time.
        columns = ImportAnalyzer().analyze({}, table.headers, table.rows).columns;
    }

    // Works from the snapshot in memory and opens no store, so repeated calls start from the same
    // input.
    ImportPreview preview() const {
        return prepareImport("logbuch.xlsx", QString(64, QLatin1Char('0')), false, columns, std::nullopt,
                             QStringLiteral("Urlaub"), snapshot, table);
    }
};

Fixture& fixture() {
    // Built on the first call. Both benchmarks call this ahead of their timed loop, so the seeding
    // is not measured.
    static Fixture f;
    return f;
}

void BM_ImportPreview10000Rows(benchmark::State& state) {
    const auto& f = fixture();
    for (auto _ : state) {
        const auto p = f.preview();
        // Guards the figure: rows that are not ready would make the run measure a different amount
        // of work.
        if (p.count("ready") != kRows) state.SkipWithError("rows not ready");
        benchmark::DoNotOptimize(p.plan);
    }
}
BENCHMARK(BM_ImportPreview10000Rows)->Unit(benchmark::kMillisecond)->Iterations(5);

// The commit on a connection of its own; with `asTheOperation`, with the page cache and the
// in-memory journals that the import operation gives its connection.
void timeCommit(benchmark::State& state, bool asTheOperation) {
    const auto& f = fixture();
    // One plan serves all runs, and each run applies it to a new copy of the seed.
    const Json plan = f.preview().plan;
    int run = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const QString path = f.dir.filePath(QStringLiteral("run%1.sqlite").arg(run++));
        // QFile::copy does not overwrite. The numbering restarts at 0 with each call of this
        // function, so the copy relies on the removal at the end of the loop.
        QFile::copy(f.seed, path);
        auto store = DiveStore::open(path);
        // These settings belong to the connection and not to the file, so each newly opened store
        // needs them. A negative cache size counts KiB: 16,384 KiB is 16 MiB.
        if (asTheOperation) store.db().exec("PRAGMA temp_store=MEMORY; PRAGMA cache_size=-16384");
        state.ResumeTiming();
        commitImport(store, plan);
        state.PauseTiming();
        if (store.rows("dives").size() != std::size_t(kStoredDives + kRows)) state.SkipWithError("dives missing");
        store.close();
        QFile::remove(path);
        // The timer must be running when an iteration ends, because the next one begins by pausing
        // it.
        state.ResumeTiming();
    }
}

void BM_ImportCommit10000Rows(benchmark::State& state) { timeCommit(state, false); }
BENCHMARK(BM_ImportCommit10000Rows)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportCommit10000RowsAsTheOperation(benchmark::State& state) { timeCommit(state, true); }
BENCHMARK(BM_ImportCommit10000RowsAsTheOperation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
