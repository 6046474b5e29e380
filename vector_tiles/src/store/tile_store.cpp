/*
 * Turns data tiles into prepared ones and keeps them in a memory cache shared by stores with the
 * same signature. obtain() answers from memory, refuses a key that failed recently, and otherwise
 * sends a load through `flights`: bytes from the TileByteLoader, preparation by the executor,
 * result into memory. Expired bytes are used at once and checked against the source in a detached
 * revalidation, which replaces the tile and calls onRefreshed when something changed. Coroutines
 * hold TileStoreState and must test `disposed` after a wait, because disposal gives up the store's
 * claim on the shared cache.
 */
#include "store/tile_store.h"

#include "core/single_flight.h"
#include "store/tile_byte_loader.h"

#include <QTimer>

#include <exception>
#include <map>
#include <utility>

namespace vt {

namespace {

// The process-wide memory caches by store signature, with the number of live stores on each.
struct SharedMemoryCache {
    std::shared_ptr<PreparedTileCache> cache;
    int users = 0;
};

// No lock guards the map, so stores must be made and disposed on one thread, and that thread needs
// a running event loop for the delayed drop.
std::map<QString, SharedMemoryCache>& memoryCaches() {
    static std::map<QString, SharedMemoryCache> caches;
    return caches;
}

std::shared_ptr<PreparedTileCache> claimMemoryCache(const QString& signature, std::int64_t maxCost) {
    auto& entry = memoryCaches()[signature];
    if (!entry.cache) {
        PreparedTileCache::Options options;
        options.maxCost = maxCost;
        options.costOf = [](const PreparedTilePtr& tile) { return tile->cost; };
        entry.cache = std::make_shared<PreparedTileCache>(TileStore::kMemoryCacheEntries, std::move(options));
    }
    ++entry.users;
    // The store made last sets the budget; the cache shrinks at once when it fell.
    entry.cache->setMaxCost(maxCost);
    return entry.cache;
}

void dropIfUnused(const QString& signature) {
    auto& caches = memoryCaches();
    const auto it = caches.find(signature);
    if (it == caches.end() || it->second.users > 0) return;
    const auto cache = std::move(it->second.cache);
    caches.erase(it);
    cache->clear();  // stores that are disposed but not yet destroyed hold it still; free the tiles now
}

// The drop waits for the end of this turn of the event loop, so that stores rebuilt in one go
// (all disposed, then new ones made) keep their tiles.
void releaseMemoryCache(const QString& signature, const std::shared_ptr<PreparedTileCache>& cache) {
    auto& caches = memoryCaches();
    const auto it = caches.find(signature);
    if (it == caches.end() || it->second.cache != cache) return;
    if (--it->second.users > 0) return;
    // Disposing the only store takes the count from 1 to 0; a new store of the same signature made
    // in the same turn brings it back to 1, and the timer then drops nothing.
    QTimer::singleShot(0, [signature] { dropIfUnused(signature); });
}

// An absent tile is cached as a prepared tile without layers, so peek and obtain find an answer
// instead of asking the source again.
PreparedTilePtr emptyTile(const TileKey& key) {
    return std::make_shared<const PreparedTile>(key, std::vector<std::pair<QString, PreparedSourceLayer>>{},
                                                TileStore::kAbsentTileCost);
}

}  // namespace

struct TileStoreState {
    TileStoreState(std::shared_ptr<VectorTileProvider> p, ByteCacheSource diskCache,
                   std::shared_ptr<PlatformExecutor> e, WantedLayers w, Logger l, Clock clock)
        : provider(p),
          executor(std::move(e)),
          logger(std::move(l)),
          loader(p, std::move(diskCache), std::move(clock)),
          wanted(std::move(w)) {}

    TileByteLoader::IsDisposed isDisposed(const std::shared_ptr<TileStoreState>& self) const {
        // Holds the state weakly, so a function kept by a loader coroutine does not prolong the
        // state's life; a state that is gone counts as disposed.
        return [weak = std::weak_ptr<TileStoreState>(self)] {
            const auto state = weak.lock();
            return !state || state->disposed;
        };
    }

    PrepareInput inputFor(const TileKey& key, QByteArray bytes) const {
        return {key.z, key.x, key.y, std::move(bytes), wanted};
    }

    std::shared_ptr<VectorTileProvider> provider;
    std::shared_ptr<PlatformExecutor> executor;
    Logger logger;
    TileByteLoader loader;
    WantedLayers wanted;
    std::function<void(const TileKey&)> onRefreshed;
    QString signature;
    std::shared_ptr<PreparedTileCache> memory;
    SingleFlight<TileKey, std::optional<PreparedTilePtr>, TileKeyHash> flights;
    // Shared by all revalidations of the store and cancelled by dispose(); loads run under the
    // token that `flights` hands them.
    CancellationTokenPtr revalidationToken = CancellationToken::create();
    bool disposed = false;
};

namespace {

using StoreStatePtr = std::shared_ptr<TileStoreState>;
using Outcome = std::optional<PreparedTilePtr>;

// obtain() is no coroutine itself, so a value at hand is wrapped in a finished task.
QCoro::Task<Outcome> ready(Outcome value) { co_return value; }

void refreshed(const StoreStatePtr& state, const TileKey& key) {
    // Calls a copy, so a callback that replaces itself through setOnRefreshed is not destroyed
    // while it runs.
    if (const auto callback = state->onRefreshed) callback(key);
}

QCoro::Task<void> revalidate(StoreStatePtr state, TileKey key, QByteArray previousBytes, int priority) {
    auto refreshing = state->loader.refresh(key, previousBytes, state->revalidationToken, state->isDisposed(state));
    const auto result = co_await std::move(refreshing);
    // No result means that the source confirmed the bytes, or that a refresh was running or failed
    // recently; the tile in memory stays as it is.
    if (!result || state->disposed) co_return;
    if (std::holds_alternative<TileBytesUnavailable>(*result)) {
        // A cached empty tile goes, so that the next obtain asks again.
        if (previousBytes.isEmpty()) state->memory->remove(key);
        co_return;
    }
    if (std::holds_alternative<TileBytesAbsent>(*result)) {
        state->memory->put(key, emptyTile(key));
        refreshed(state, key);
        co_return;
    }
    const QByteArray bytes = std::get<TileBytesLoaded>(*result).bytes;
    auto preparing = state->executor->prepare(state->inputFor(key, bytes), state->revalidationToken, priority);
    const auto prepared = co_await std::move(preparing);
    // After disposal the shared cache may have been cleared already, and a put would fill it
    // again.
    if (state->disposed) co_return;
    if (!prepared) {
        if (!state->revalidationToken->isCancelled()) state->loader.noteFailure(key);
        co_return;
    }
    state->memory->put(key, *prepared);
    state->loader.noteSuccess(key);
    refreshed(state, key);
}

// Runs on its own; a failure ends in the logger.
QCoro::Task<void> detach(StoreStatePtr state, QCoro::Task<void> operation, TileKey key) {
    std::exception_ptr error;
    try {
        co_await std::move(operation);
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        state->logger.log(QStringLiteral("revalidation of ") + key.toString() + QStringLiteral(" failed: ") +
                          describeError(error));
    }
}

void startRevalidation(const StoreStatePtr& state, const TileKey& key, QByteArray previousBytes, int priority) {
    detach(state, revalidate(state, key, std::move(previousBytes), priority), key);
}

QCoro::Task<void> revalidateExpired(StoreStatePtr state, TileKey key) {
    auto reading = state->loader.expiredBytes(key);
    const auto bytes = co_await std::move(reading);
    if (!bytes || state->disposed) co_return;
    // If the source sends the same bytes again, refresh returns nullopt and the revalidation ends
    // without preparing a tile or putting one in memory.
    auto revalidating = revalidate(state, key, *bytes, 0);
    co_await std::move(revalidating);
}

QCoro::Task<Outcome> load(StoreStatePtr state, TileKey key, int priority, CancellationTokenPtr token) {
    if (state->disposed) co_return std::nullopt;
    auto loading = state->loader.load(key, token, state->isDisposed(state));
    const TileBytesResult result = co_await std::move(loading);
    if (state->disposed) co_return std::nullopt;
    if (const auto* absent = std::get_if<TileBytesAbsent>(&result)) {
        auto tile = emptyTile(key);
        // Put before the revalidation starts, since that may remove or replace the entry, and a
        // later put would undo it.
        state->memory->put(key, tile);
        if (absent->stale) startRevalidation(state, key, QByteArray(), priority);
        co_return tile;
    }
    const auto* loaded = std::get_if<TileBytesLoaded>(&result);
    if (!loaded) co_return std::nullopt;
    const QByteArray bytes = loaded->bytes;
    const bool stale = loaded->stale;
    auto preparing = state->executor->prepare(state->inputFor(key, bytes), token, priority);
    const auto prepared = co_await std::move(preparing);
    if (state->disposed) co_return std::nullopt;
    if (prepared) {
        state->memory->put(key, *prepared);
        // Also clears a failure that the loader recorded when the source failed but a cached copy
        // stood in.
        state->loader.noteSuccess(key);
        if (stale) startRevalidation(state, key, bytes, priority);
        co_return prepared;
    }
    if (token->isCancelled()) co_return std::nullopt;  // a cancelled load records no failure
    state->loader.noteFailure(key);
    // The source may have newer bytes than the expired ones that could not be prepared. The
    // failure just noted does not block this, because refresh checks only its own failures.
    if (stale) startRevalidation(state, key, bytes, priority);
    co_return std::nullopt;
}

}  // namespace

TileStore::TileStore(std::shared_ptr<VectorTileProvider> provider, ByteCacheSource diskCache,
                     std::shared_ptr<PlatformExecutor> executor, WantedLayers wanted, std::int64_t memoryCacheBytes,
                     Logger logger, Clock clock)
    : state_(std::make_shared<TileStoreState>(std::move(provider), std::move(diskCache), std::move(executor),
                                              std::move(wanted), std::move(logger), std::move(clock))) {
    state_->signature = memorySignature(*state_->provider, state_->wanted);
    state_->memory = claimMemoryCache(state_->signature, memoryCacheBytes);
}

TileStore::~TileStore() { dispose(); }

std::optional<TileKey> TileStore::dataKeyFor(const TileKey& displayKey) const {
    return dataKeyForDisplay(displayKey, state_->provider->minZoom(), state_->provider->maxZoom());
}

std::optional<PreparedTilePtr> TileStore::peek(const TileKey& key) { return state_->memory->get(key); }

std::optional<PreparedTilePtr> TileStore::peekWithAncestors(const TileKey& key) {
    auto& memory = *state_->memory;
    return findWithAncestors(key, state_->provider->minZoom(), [&memory](const TileKey& k) { return memory.get(k); });
}

QCoro::Task<std::optional<PreparedTilePtr>> TileStore::obtain(TileKey key, CancellationTokenPtr token, int priority) {
    const auto& state = state_;
    // Memory comes before the throttle, so a tile at hand is returned even while its key is
    // failing.
    if (auto hit = state->memory->get(key)) return ready(std::move(*hit));
    if (state->loader.throttled(key)) return ready(std::nullopt);
    // The capture copies the shared pointer behind the reference, so the load can outlive the
    // store object.
    decltype(state->flights)::Action action = [state, key, priority](std::shared_ptr<JoinedCancellationToken> joined) {
        return load(state, key, priority, std::move(joined));
    };
    return state->flights.run(key, std::move(action), std::move(token));
}

void TileStore::revalidateIfStale(const TileKey& displayKey) {
    if (state_->disposed) return;
    const auto dataKey = dataKeyFor(displayKey);
    if (!dataKey) return;
    if (state_->memory->get(*dataKey)) return;
    detach(state_, revalidateExpired(state_, *dataKey), *dataKey);
}

void TileStore::setOnRefreshed(std::function<void(const TileKey&)> onRefreshed) {
    state_->onRefreshed = std::move(onRefreshed);
}

void TileStore::dispose() {
    // The destructor calls this again after an explicit dispose(); a second release would take
    // away another store's claim on the shared cache.
    if (state_->disposed) return;
    // Set first, so that code run by the cancellation below already sees it.
    state_->disposed = true;
    state_->revalidationToken->cancel();
    state_->flights.clear();
    state_->loader.dispose();
    releaseMemoryCache(state_->signature, state_->memory);
}

bool TileStore::isDisposed() const { return state_->disposed; }

PreparedTileCache& TileStore::memory() { return *state_->memory; }

const QString& TileStore::signature() const { return state_->signature; }

// A cacheKey of "k" with layer roads limited to name and ref and layer water unlimited gives
// "k|roads:name,ref|water:*". The text decides which stores share tiles, so whatever changes a
// prepared tile's content must be part of it.
QString TileStore::memorySignature(const VectorTileProvider& provider, const WantedLayers& wanted) {
    QString text = provider.cacheKey();
    // WantedLayers and PropertyKeySet are ordered by UTF-16 code units already.
    for (const auto& [name, keys] : wanted) {
        text += QLatin1Char('|') + name + QLatin1Char(':');
        if (!keys) {
            text += QLatin1Char('*');
            continue;
        }
        bool first = true;
        for (const auto& key : *keys) {
            if (!first) text += QLatin1Char(',');
            text += key;
            first = false;
        }
    }
    return text;
}

// Entries without users that still await their drop are counted too.
std::size_t TileStore::sharedMemoryCacheCount() { return memoryCaches().size(); }

}  // namespace vt
