#pragma once
// Fakes for the byte loader and tile store tests: a hand-moved clock, a byte cache in memory,
// a scripted tile source, preparation workers that count their jobs, and a PMTiles source over
// an archive in memory (the only kind of source that gets the byte cache).

#include "core/shared_result.h"
#include "pipeline/executor/platform_executor.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"
#include "store/byte_cache.h"
#include "store/clock.h"

#include "engine_test_support.h"
#include "pmtiles_writer.h"
#include "test_support.h"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace vttest {

struct FakeClock {
    vt::ClockTime now = vt::ClockTime{} + std::chrono::hours(1);
    vt::Clock clock() {
        return [this] { return now; };
    }
    void advance(std::chrono::milliseconds by) { now += by; }
};

// Records with a freshness flag of their own; a put stores a fresh record.
class MemoryByteCache : public vt::ByteCache {
public:
    struct Record {
        QByteArray bytes;
        bool stale = false;
    };

    QCoro::Task<std::optional<QByteArray>> get(QString key) override {
        ++reads;
        const auto it = records.find(key);
        if (it == records.end() || it->second.stale) co_return std::nullopt;
        co_return it->second.bytes;
    }
    QCoro::Task<std::optional<QByteArray>> getStale(QString key) override {
        ++reads;
        const auto it = records.find(key);
        if (it == records.end()) co_return std::nullopt;
        co_return it->second.bytes;
    }
    QCoro::Task<void> put(QString key, QByteArray bytes) override {
        records[key] = {bytes, false};
        ++writes;
        co_return;
    }

    std::map<QString, Record> records;
    int reads = 0;
    int writes = 0;
};

// Answers from a script per key (not found when unscripted); can hold every answer until released.
class FakeProvider : public vt::VectorTileProvider {
public:
    explicit FakeProvider(QString key = QStringLiteral("fake")) : key_(std::move(key)) {}

    QCoro::Task<vt::TileResponse> load(vt::TileKey key, vt::CancellationTokenPtr token) override {
        ++loads;
        tokens.push_back(token);
        if (hold) {
            vt::SharedResult<bool> gate;
            gates_.push_back(gate);
            co_await gate;
        }
        if (throwOnLoad) throw std::runtime_error("source broke");
        if (token->isCancelled()) co_return vt::TileResponseCancelled{};
        const auto it = script.find(key);
        if (it == script.end()) co_return vt::TileResponseNotFound{};
        co_return it->second;
    }
    QString cacheKey() const override { return key_; }
    int minZoom() const override { return 0; }
    int maxZoom() const override { return 14; }
    void dispose() override {}

    void releaseAll() {
        auto gates = std::move(gates_);
        gates_.clear();
        for (auto& gate : gates) gate.setValue(true);
    }
    std::size_t held() const { return gates_.size(); }

    std::unordered_map<vt::TileKey, vt::TileResponse> script;

    bool hold = false;
    bool throwOnLoad = false;
    int loads = 0;
    std::vector<vt::CancellationTokenPtr> tokens;

private:
    QString key_;
    std::deque<vt::SharedResult<bool>> gates_;
};

// Preparation workers that answer at once: a tile whose cost is its byte count, or a failure
// for the bytes "bad".
struct CountingWorkers {
    struct Worker : vt::PreparationWorker {
        Worker(CountingWorkers* owner, vt::PreparationWorkerReports reports)
            : owner(owner), reports(std::move(reports)) {}
        void send(vt::PrepareInput input) override {
            ++owner->prepared;
            owner->inputs.push_back(input.bytes);
            if (input.bytes == "bad") {
                reports.result(std::nullopt);
                return;
            }
            reports.result(std::make_shared<const vt::PreparedTile>(
                vt::TileKey(input.z, input.x, input.y), std::vector<std::pair<QString, vt::PreparedSourceLayer>>{},
                input.bytes.size()));
        }
        void terminate() override {}
        CountingWorkers* owner;
        vt::PreparationWorkerReports reports;
    };

    vt::PreparationWorkerFactory factory() {
        return [this](vt::PreparationWorkerReports reports) -> std::unique_ptr<vt::PreparationWorker> {
            return std::make_unique<Worker>(this, std::move(reports));
        };
    }
    std::shared_ptr<vt::PlatformExecutor> executor() { return std::make_shared<vt::PlatformExecutor>(factory()); }

    int prepared = 0;
    std::vector<QByteArray> inputs;
};

inline const QString kArchiveUrl = QStringLiteral("file:///region.pmtiles");

struct MemoryArchive {
    std::shared_ptr<ScriptedClient> client;
    std::shared_ptr<vt::PmTilesVectorTileProvider> provider;
};

inline MemoryArchive openMemoryArchive(const std::vector<WriterTile>& tiles) {
    WriterOptions options;
    options.minZoom = 0;
    options.maxZoom = 4;
    MemoryArchive archive;
    archive.client = std::make_shared<ScriptedClient>(kArchiveUrl, writeArchive(tiles, options));
    archive.provider = thxtest::runTask(vt::PmTilesVectorTileProvider::open(kArchiveUrl, archive.client));
    return archive;
}

template <typename T>
T finished(const std::shared_ptr<Started<T>>& slot) {
    if (!thxtest::waitUntil([&] { return slot->done; })) throw std::runtime_error("task did not finish");
    if (slot->error) std::rethrow_exception(slot->error);
    return *slot->value;
}

}  // namespace vttest
