// PMTiles reader: directory decode and warm `find` over a 10,000-entry directory, and cold and
// warm tile loads from an 800 KB archive served from memory.

#include "http_client/http_client.h"
#include "provider/pmtiles/pmtiles_format.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

// The archive writer of the engine tests builds the fixtures here too.
#include "../vector_tiles/tests/engine/pmtiles_writer.cpp"

#include <benchmark/benchmark.h>

#include <QCoro/QCoroTask>

#include <cstdlib>
#include <random>

namespace {

// Runs a task to its end without an event loop. A QCoro task starts as soon as it is called, so
// the inner coroutine has already filled `out` or `error` when control comes back here, provided
// nothing in it suspends.
template <typename T>
T finishNow(QCoro::Task<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    // Task and result slots are passed as parameters, not captured: parameters are kept in the
    // coroutine frame, while captures would go with the temporary lambda.
    [](QCoro::Task<T> t, std::optional<T>& o, std::exception_ptr& e) -> QCoro::Task<void> {
        try {
            o.emplace(co_await std::move(t));
        } catch (...) {
            // Kept by hand, because the outer task is discarded and an exception left in it would
            // be lost.
            e = std::current_exception();
        }
    }(std::move(task), out, error);
    // Checked before `out`: a failed task leaves `out` empty too and would otherwise end in the
    // abort.
    if (error) std::rethrow_exception(error);
    if (!out) std::abort();  // the in-memory client answers at once
    return std::move(*out);
}

// Ids rise strictly although their gaps vary: 100001, 100002, 100004, 100007, up to 119999.
// Offsets are the running sum of the lengths, so the data ranges join without gaps.
QByteArray tenThousandEntries() {
    std::vector<vttest::RawEntry> entries;
    std::uint64_t offset = 0;
    for (std::uint64_t i = 0; i < 10000; ++i) {
        // Lengths stay within 200 to 1999; i = 49 gives 200 + 1813 % 1800 = 213.
        const std::uint64_t length = 200 + (i * 37) % 1800;
        entries.push_back({i * 2 + (i % 3 == 0 ? 1 : 0) + 100000, offset, length, 1 + i % 2});
        offset += length;
    }
    return vttest::encodeDirectory(entries);
}

void BM_DirectoryDecode10k(benchmark::State& state) {
    const auto bytes = tenThousandEntries();
    for (auto _ : state) benchmark::DoNotOptimize(vt::PmTilesDirectory::decode(bytes));
    state.counters["entries"] = 10000;
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DirectoryDecode10k)->Unit(benchmark::kMicrosecond);

void BM_DirectoryFindWarm(benchmark::State& state) {
    const auto directory = vt::PmTilesDirectory::decode(tenThousandEntries());
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> ids(4096);
    // Drawn before timing, from a fixed seed, so each run looks up the same sequence. The range
    // 100000 to 119999 spans the directory's ids and includes misses: 100000 lies before the first
    // entry.
    for (auto& id : ids) id = 100000 + random() % 20000;
    std::size_t i = 0;
    for (auto _ : state) {
        // The mask wraps the index (4096 becomes 0) and works only while the number of ids is a
        // power of two.
        benchmark::DoNotOptimize(directory.find(ids[i++ & 4095]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectoryFindWarm)->Unit(benchmark::kNanosecond);

struct Archive {
    QByteArray bytes;
    std::vector<vt::TileKey> keys;
};

// Built on the first call and then shared by both load benchmarks, which fetch it before their
// timed loops. 27 x 20 tiles of 1480 bytes make 799,200 bytes of tile data.
const Archive& eightHundredKilobytes() {
    static const Archive archive = [] {
        Archive a;
        std::vector<vttest::WriterTile> tiles;
        std::mt19937 random(11);
        for (int x = 0; x < 27; ++x) {
            for (int y = 0; y < 20; ++y) {
                QByteArray bytes(1480, '\0');
                for (auto& c : bytes) c = static_cast<char>(random());
                tiles.push_back({9, 200 + x, 150 + y, bytes});
                a.keys.emplace_back(9, 200 + x, 150 + y);
            }
        }
        vttest::WriterOptions options;
        options.leafSize = 64;
        options.gzipDirectories = true;
        // Has to follow the zoom of the tiles above if that changes.
        options.maxZoom = 9;
        a.bytes = vttest::writeArchive(tiles, options);
        return a;
    }();
    return archive;
}

const QString kUrl = QStringLiteral("file:///bench.pmtiles");

// Cold: a freshly opened provider per round, so every leaf directory is read and decoded again.
void BM_TileLoadCold(benchmark::State& state) {
    const auto& archive = eightHundredKilobytes();
    auto client = std::make_shared<platform::MemoryRangeClient>(kUrl, archive.bytes);
    auto token = vt::CancellationToken::create();
    for (auto _ : state) {
        auto provider = finishNow(vt::PmTilesVectorTileProvider::open(kUrl, client));
        for (const auto& key : archive.keys) benchmark::DoNotOptimize(finishNow(provider->load(key, token)));
    }
    // One iteration loads all 540 tiles: the reported time is for a whole round including the
    // open, the item rate for single tiles.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(archive.keys.size()));
    state.counters["archive_bytes"] = static_cast<double>(archive.bytes.size());
}
BENCHMARK(BM_TileLoadCold)->Unit(benchmark::kMillisecond);

// Warm: the leaf directories are cached; each load is a find per level and one range read.
void BM_TileLoadWarm(benchmark::State& state) {
    const auto& archive = eightHundredKilobytes();
    auto client = std::make_shared<platform::MemoryRangeClient>(kUrl, archive.bytes);
    auto token = vt::CancellationToken::create();
    auto provider = finishNow(vt::PmTilesVectorTileProvider::open(kUrl, client));
    // Loads every key once, untimed, so that the loop below meets no leaf directory for the first
    // time.
    for (const auto& key : archive.keys) finishNow(provider->load(key, token));
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(finishNow(provider->load(archive.keys[i++ % archive.keys.size()], token)));
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["archive_bytes"] = static_cast<double>(archive.bytes.size());
}
BENCHMARK(BM_TileLoadWarm)->Unit(benchmark::kMicrosecond);

}  // namespace

// This main creates no Qt application and runs no event loop, which is why the loads must go
// through `finishNow`.
BENCHMARK_MAIN();
