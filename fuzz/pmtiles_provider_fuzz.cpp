// Feeds arbitrary bytes to the PMTiles tile source as an archive served from memory: opening it
// and loading tiles must end in an archive error or a tile outcome, never in a crash, a read
// outside a buffer or an unbounded allocation. The normal tests replay the seed corpus through
// pmTilesProviderOneInput (they define THX_FUZZ_REPLAY).

#include "http_client/http_client.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

namespace thxfuzz {

// The in-memory client answers at once, so every task has finished when its call returns.
template <typename T>
std::optional<T> finishNow(QCoro::Task<T> task) {
    struct Slot {
        std::optional<T> value;
        bool done = false;
    };
    auto slot = std::make_shared<Slot>();
    [](QCoro::Task<T> t, std::shared_ptr<Slot> s) -> QCoro::Task<void> {
        try {
            s->value.emplace(co_await std::move(t));
        } catch (const std::exception&) {}
        s->done = true;
    }(std::move(task), slot);
    if (!slot->done) std::abort();  // a task that waits on nothing must not hang
    return std::move(slot->value);
}

inline int pmTilesProviderOneInput(const std::uint8_t* data, std::size_t size) {
    const QString url = QStringLiteral("file:///fuzz.pmtiles");
    auto client = std::make_shared<platform::MemoryRangeClient>(
        url, QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    auto provider = finishNow(vt::PmTilesVectorTileProvider::open(url, client));
    if (!provider) return 0;
    auto& source = **provider;

    std::vector<vt::TileKey> keys;
    for (std::int64_t z = 0; z <= 3; ++z) {
        for (std::int64_t x = 0; x < (1 << z); ++x) {
            for (std::int64_t y = 0; y < (1 << z); ++y) keys.emplace_back(z, x, y);
        }
    }
    const std::int64_t top = std::min(source.maxZoom(), 26);
    if (top >= 4) {
        const std::int64_t last = (std::int64_t{1} << top) - 1;
        keys.insert(keys.end(), {{top, 0, 0}, {top, last, last}, {top, last / 2, last / 3}});
    }
    auto token = vt::CancellationToken::create();
    for (const auto& key : keys) {
        const auto response = finishNow(source.load(key, token));
        if (!response) std::abort();  // a load never fails
        if (const auto* tile = std::get_if<vt::TileResponseData>(&*response); tile && tile->bytes.isEmpty())
            std::abort();
    }
    source.dispose();
    const auto afterDispose = finishNow(source.load({0, 0, 0}, token));
    if (!afterDispose || std::holds_alternative<vt::TileResponseData>(*afterDispose)) std::abort();
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::pmTilesProviderOneInput(data, size);
}
#endif
