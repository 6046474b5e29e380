#pragma once
// The map layer's access to one vector tile source: data-tile keys to prepared tiles. Prepared
// tiles live in a memory cache shared by every store with the same source and the same wanted
// layers (also across layers and store rebuilds); a key is loaded and prepared once however many
// display tiles ask for it; tiles served from expired cached bytes are revalidated quietly.
// A shared cache lives while a store uses it: when the last of its stores is disposed, the
// cache is emptied and dropped at the end of that turn of the event loop, unless a new store of
// the same signature has taken it over by then (as a rebuild of the stores does).
// Used on the user-interface thread only.

#include "cache/lru_cache.h"
#include "core/cancellation_token.h"
#include "core/tile_key.h"
#include "logger.h"
#include "pipeline/executor/platform_executor.h"
#include "pipeline/prepared_tile.h"
#include "provider/vector_tile_provider.h"
#include "store/byte_cache.h"
#include "store/clock.h"

#include <QString>
#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vt {

using PreparedTileCache = LruCache<TileKey, PreparedTilePtr, TileKeyHash>;

struct TileStoreState;

class TileStore {
public:
    static constexpr std::size_t kMemoryCacheEntries = 256;
    // What an absent tile (an empty prepared tile) counts in the memory cache.
    static constexpr std::int64_t kAbsentTileCost = 64;

    TileStore(std::shared_ptr<VectorTileProvider> provider, ByteCacheSource diskCache,
              std::shared_ptr<PlatformExecutor> executor, WantedLayers wanted, std::int64_t memoryCacheBytes,
              Logger logger = {}, Clock clock = steadyClock());
    // Disposes the store.
    ~TileStore();
    TileStore(const TileStore&) = delete;
    TileStore& operator=(const TileStore&) = delete;

    // The data tile that a display tile draws, within the source's zoom range.
    std::optional<TileKey> dataKeyFor(const TileKey& displayKey) const;

    // From memory only; a hit counts as a use.
    std::optional<PreparedTilePtr> peek(const TileKey& key);
    // The tile or its nearest cached ancestor, at most five levels up, not below the source's
    // minimum zoom.
    std::optional<PreparedTilePtr> peekWithAncestors(const TileKey& key);

    // The prepared tile of a data key, or nullopt (failed, throttled, cancelled or disposed).
    // Callers of one key share one load, run at the first caller's priority and cancelled only
    // when every caller's token is. Never fails.
    QCoro::Task<std::optional<PreparedTilePtr>> obtain(TileKey key, CancellationTokenPtr token, int priority);

    // Revalidates the display key's data tile in the background when it is not in memory and
    // the byte cache holds only expired bytes for it.
    void revalidateIfStale(const TileKey& displayKey);

    // Called with a data key whose tile a revalidation replaced.
    void setOnRefreshed(std::function<void(const TileKey&)> onRefreshed);

    // One-way: stops revalidations, forgets loads in progress (they end with nullopt) and gives
    // up this store's claim on its shared memory cache.
    void dispose();
    bool isDisposed() const;

    // The shared memory cache in use.
    PreparedTileCache& memory();
    const QString& signature() const;

    // The provider's cacheKey, then "|name:" per wanted layer in ascending order with "*" for
    // all properties, otherwise the property keys in ascending order joined by ",".
    static QString memorySignature(const VectorTileProvider& provider, const WantedLayers& wanted);
    // Shared memory caches alive in the process.
    static std::size_t sharedMemoryCacheCount();

private:
    std::shared_ptr<TileStoreState> state_;
};

}  // namespace vt
