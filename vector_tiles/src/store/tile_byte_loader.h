#pragma once
// Fetches the encoded bytes of one data tile for one tile store: the byte cache first (fresh,
// then expired bytes), then the tile source. Remembers recent failures so that a failing tile is
// not asked for again and again, and can ask the source again for bytes that the caller already
// has and tell whether anything changed. Used on the user-interface thread.

#include "core/cancellation_token.h"
#include "core/tile_key.h"
#include "provider/vector_tile_provider.h"
#include "store/byte_cache.h"
#include "store/clock.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

namespace vt {

// The tile's encoded bytes, never empty; `stale`: read from the byte cache past its freshness
// limit, to be revalidated.
struct TileBytesLoaded {
    QByteArray bytes;
    bool stale = false;
};

// The source has no tile here (an empty cache record or a not-found answer).
struct TileBytesAbsent {
    bool stale = false;
};

// Nothing usable now: cancelled, disposed, or the source failed with no cached copy to fall back on.
struct TileBytesUnavailable {};

using TileBytesResult = std::variant<TileBytesLoaded, TileBytesAbsent, TileBytesUnavailable>;

struct TileByteLoaderState;

class TileByteLoader {
public:
    // How long a failed key stays throttled.
    static constexpr std::chrono::milliseconds errorRetryDelay = std::chrono::seconds(15);

    // Whether the owning store has been disposed; an empty function answers no.
    using IsDisposed = std::function<bool()>;

    // The byte cache is used only for PMTiles sources; other sources go without one.
    TileByteLoader(std::shared_ptr<VectorTileProvider> provider, ByteCacheSource diskCache,
                   Clock clock = steadyClock());
    ~TileByteLoader();
    TileByteLoader(const TileByteLoader&) = delete;
    TileByteLoader& operator=(const TileByteLoader&) = delete;

    // The provider's cacheKey, then "/z/x/y".
    QString cacheKeyOf(const TileKey& key) const;

    // A load of the key failed less than errorRetryDelay ago.
    bool throttled(const TileKey& key) const;
    void noteSuccess(const TileKey& key);
    void noteFailure(const TileKey& key);

    QCoro::Task<TileBytesResult> load(TileKey key, CancellationTokenPtr token, IsDisposed isDisposed);

    // Asks the source again for a key whose bytes the caller has; nullopt: nothing changed, or
    // nothing to do (a refresh of the key is running or failed recently). An error raised by the
    // source is passed on.
    QCoro::Task<std::optional<TileBytesResult>> refresh(TileKey key, QByteArray previousBytes,
                                                        CancellationTokenPtr token, IsDisposed isDisposed);

    // The cached bytes of the key when the cache holds only expired ones.
    QCoro::Task<std::optional<QByteArray>> expiredBytes(TileKey key);

    // Forgets every failure and running refresh.
    void dispose();

private:
    std::shared_ptr<TileByteLoaderState> state_;
};

}  // namespace vt
