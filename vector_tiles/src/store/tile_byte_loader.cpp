/*
 * Finds a tile's encoded bytes in the byte cache or at the provider, and writes the provider's
 * answers back to the cache. A load tries fresh, then expired cache bytes, then the provider; a
 * refresh goes to the provider at once and reports a change or a failure. The coroutines share
 * TileByteLoaderState through a shared pointer, so they may outlive the loader. Load and refresh
 * failures sit in separate tables: the first only answer throttled(), which the caller must ask
 * before load(), while the second stop runRefresh itself.
 */
#include "store/tile_byte_loader.h"

#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vt {

struct TileByteLoaderState {
    std::shared_ptr<VectorTileProvider> provider;
    ByteCacheSource diskCache;
    Clock clock;
    // Times of failed loads. Entries do not expire by themselves: recent() judges their age, and
    // an answered refresh, noteSuccess() or dispose() removes them.
    std::unordered_map<TileKey, ClockTime, TileKeyHash> failures;
    std::unordered_set<TileKey, TileKeyHash> refreshing;
    std::unordered_map<TileKey, ClockTime, TileKeyHash> refreshFailures;

    QString cacheKeyOf(const TileKey& key) const {
        return provider->cacheKey() + QStringLiteral("/%1/%2/%3").arg(key.z).arg(key.x).arg(key.y);
    }

    bool recent(const std::unordered_map<TileKey, ClockTime, TileKeyHash>& table, const TileKey& key) const {
        const auto it = table.find(key);
        // A failure at 100 s still counts at 114.999 s but no longer at 115 s, since the
        // comparison is strict.
        return it != table.end() && clock() - it->second < TileByteLoader::errorRetryDelay;
    }
};

namespace {

using LoaderStatePtr = std::shared_ptr<TileByteLoaderState>;

// The loader's byte cache, looked up at each use: only PMTiles sources have one.
QCoro::Task<ByteCachePtr> cacheOf(LoaderStatePtr state) {
    if (!dynamic_cast<PmTilesVectorTileProvider*>(state->provider.get())) co_return ByteCachePtr();
    ByteCachePtr cache;
    try {
        const ByteCacheSource source = state->diskCache;
        cache = co_await source;
    } catch (...) {
        cache.reset();  // a cache that could not be had is no cache
    }
    co_return cache;
}

TileBytesResult fromCache(const QByteArray& bytes, bool stale) {
    // Empty bytes are the record that runLoad and runRefresh write for a not-found answer, so they
    // mean an absent tile, not a miss.
    if (bytes.isEmpty()) return TileBytesAbsent{stale};
    return TileBytesLoaded{bytes, stale};
}

// Starts a write without waiting for it; the cache logs its own failures.
void putLater(const ByteCachePtr& cache, const QString& key, QByteArray bytes) {
    if (cache) cache->put(key, std::move(bytes));
}

QCoro::Task<TileBytesResult> runLoad(LoaderStatePtr state, TileKey key, CancellationTokenPtr token,
                                     TileByteLoader::IsDisposed isDisposed) {
    const auto disposed = [&] { return isDisposed && isDisposed(); };
    // Checked after each wait on the cache, since the store may be disposed or the load cancelled
    // in the meantime.
    const auto gone = [&] { return disposed() || token->isCancelled(); };
    const QString cacheKey = state->cacheKeyOf(key);
    auto resolving = cacheOf(state);
    const ByteCachePtr cache = co_await std::move(resolving);
    if (gone()) co_return TileBytesUnavailable{};
    if (cache) {
        auto reading = cache->get(cacheKey);
        const auto fresh = co_await std::move(reading);
        if (gone()) co_return TileBytesUnavailable{};
        if (fresh) co_return fromCache(*fresh, false);
        auto readingStale = cache->getStale(cacheKey);
        const auto stale = co_await std::move(readingStale);
        if (gone()) co_return TileBytesUnavailable{};
        if (stale) co_return fromCache(*stale, true);
    }
    auto asking = state->provider->load(key, token);
    const TileResponse response = co_await std::move(asking);
    if (std::holds_alternative<TileResponseError>(response)) {
        state->failures[key] = state->clock();
        std::optional<QByteArray> fallback;
        if (cache) {
            auto reading = cache->getStale(cacheKey);
            fallback = co_await std::move(reading);
        }
        if (disposed() || !fallback) co_return TileBytesUnavailable{};
        // Marked as not stale, so TileStore does not start a revalidation against the source that
        // has just failed.
        co_return fromCache(*fallback, false);
    }
    if (std::holds_alternative<TileResponseCancelled>(response)) co_return TileBytesUnavailable{};
    if (std::holds_alternative<TileResponseNotFound>(response)) {
        putLater(cache, cacheKey, QByteArray());
        if (disposed()) co_return TileBytesUnavailable{};
        co_return TileBytesAbsent{false};
    }
    const QByteArray& bytes = std::get<TileResponseData>(response).bytes;
    // Stored before the disposed check, so an answer that arrives too late for this store can
    // still serve a later one.
    putLater(cache, cacheKey, bytes);
    if (disposed()) co_return TileBytesUnavailable{};
    co_return TileBytesLoaded{bytes, false};
}

// Takes the key out of `refreshing` however the refresh ends.
struct RefreshingMark {
    LoaderStatePtr state;
    TileKey key;
    ~RefreshingMark() { state->refreshing.erase(key); }
};

QCoro::Task<std::optional<TileBytesResult>> runRefresh(LoaderStatePtr state, TileKey key, QByteArray previousBytes,
                                                       CancellationTokenPtr token,
                                                       TileByteLoader::IsDisposed isDisposed) {
    const auto disposed = [&] { return isDisposed && isDisposed(); };
    // Looks only at refresh failures, so a failure that TileStore has just noted for the key does
    // not hold the refresh back.
    if (state->recent(state->refreshFailures, key)) co_return std::nullopt;
    if (!state->refreshing.insert(key).second) co_return std::nullopt;
    // Made only after the insert succeeded; made earlier, a refused second refresh would remove
    // the mark of the first one on its way out.
    const RefreshingMark mark{state, key};
    auto asking = state->provider->load(key, token);
    const TileResponse response = co_await std::move(asking);
    auto resolving = cacheOf(state);
    const ByteCachePtr cache = co_await std::move(resolving);
    if (std::holds_alternative<TileResponseError>(response)) {
        state->refreshFailures[key] = state->clock();
        co_return TileBytesUnavailable{};
    }
    if (std::holds_alternative<TileResponseCancelled>(response)) co_return TileBytesUnavailable{};
    const QString cacheKey = state->cacheKeyOf(key);
    if (std::holds_alternative<TileResponseNotFound>(response)) {
        putLater(cache, cacheKey, QByteArray());
        // The source has answered, so earlier failures no longer throttle the key.
        state->failures.erase(key);
        state->refreshFailures.erase(key);
        if (disposed()) co_return std::nullopt;
        // Earlier bytes followed by not-found are a change; an empty cached record followed by
        // not-found is none and ends in nullopt below.
        if (!previousBytes.isEmpty()) co_return TileBytesAbsent{false};  // the tile has gone
        co_return std::nullopt;
    }
    const QByteArray& bytes = std::get<TileResponseData>(response).bytes;
    // Written even when the bytes are unchanged: the new modification time makes the cached copy
    // fresh again.
    putLater(cache, cacheKey, bytes);
    state->failures.erase(key);
    state->refreshFailures.erase(key);
    if (disposed() || bytes == previousBytes) co_return std::nullopt;
    co_return TileBytesLoaded{bytes, false};
}

QCoro::Task<std::optional<QByteArray>> runExpiredBytes(LoaderStatePtr state, TileKey key) {
    auto resolving = cacheOf(state);
    const ByteCachePtr cache = co_await std::move(resolving);
    if (!cache) co_return std::nullopt;
    const QString cacheKey = state->cacheKeyOf(key);
    auto reading = cache->get(cacheKey);
    const auto fresh = co_await std::move(reading);
    // getStale ignores age and would return a fresh file too, so fresh bytes are ruled out first.
    if (fresh) co_return std::nullopt;
    auto readingStale = cache->getStale(cacheKey);
    const auto stale = co_await std::move(readingStale);
    co_return stale;
}

}  // namespace

TileByteLoader::TileByteLoader(std::shared_ptr<VectorTileProvider> provider, ByteCacheSource diskCache, Clock clock)
    : state_(std::make_shared<TileByteLoaderState>()) {
    state_->provider = std::move(provider);
    state_->diskCache = std::move(diskCache);
    // An empty clock passed explicitly bypasses the default argument, so it is replaced here;
    // recent() calls the clock unchecked.
    state_->clock = clock ? std::move(clock) : steadyClock();
}

TileByteLoader::~TileByteLoader() = default;

QString TileByteLoader::cacheKeyOf(const TileKey& key) const { return state_->cacheKeyOf(key); }

bool TileByteLoader::throttled(const TileKey& key) const { return state_->recent(state_->failures, key); }

void TileByteLoader::noteSuccess(const TileKey& key) { state_->failures.erase(key); }

void TileByteLoader::noteFailure(const TileKey& key) { state_->failures[key] = state_->clock(); }

QCoro::Task<TileBytesResult> TileByteLoader::load(TileKey key, CancellationTokenPtr token, IsDisposed isDisposed) {
    // A null token becomes CancellationToken::none(), which lets runLoad ask token->isCancelled()
    // without a null check.
    return runLoad(state_, key, token ? std::move(token) : CancellationToken::none(), std::move(isDisposed));
}

QCoro::Task<std::optional<TileBytesResult>> TileByteLoader::refresh(TileKey key, QByteArray previousBytes,
                                                                    CancellationTokenPtr token, IsDisposed isDisposed) {
    return runRefresh(state_, key, std::move(previousBytes), token ? std::move(token) : CancellationToken::none(),
                      std::move(isDisposed));
}

QCoro::Task<std::optional<QByteArray>> TileByteLoader::expiredBytes(TileKey key) {
    return runExpiredBytes(state_, key);
}

void TileByteLoader::dispose() {
    // Coroutines still running hold the state and go on; they learn of the disposal from their
    // IsDisposed function, not from these tables.
    state_->failures.clear();
    state_->refreshing.clear();
    state_->refreshFailures.clear();
}

}  // namespace vt
