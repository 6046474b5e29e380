/*
 * Hands out raster tiles from process-wide image caches, one per cache key, and falls back to the
 * store's loader on a miss. The cache and each tile hold separate handles to one render, so either
 * can let go without taking the pixels from the other. Overlapping obtains of one key each run the
 * loader; the first to finish fills the slot and later ones use its image.
 */
#include "results/raster_tile.h"

#include <map>
#include <utility>

namespace vt {

namespace {

using ImageCache = LruCache<TileKey, ImageHandle, TileKeyHash>;

std::map<QString, std::unique_ptr<ImageCache>>& memoryCaches() {
    static std::map<QString, std::unique_ptr<ImageCache>> caches;
    return caches;
}

ImageCache& memoryCache(const QString& cacheKey) {
    auto& slot = memoryCaches()[cacheKey];
    if (!slot) {
        slot = std::make_unique<ImageCache>(
            RasterTileStore::memoryEntries,
            ImageCache::Options{.costOf =
                                    [](const ImageHandle& image) {
                                        // Widened before multiplying, so the product is 64-bit. A
                                        // 256 × 256 image costs 262144 bytes, so 128 of them fill
                                        // the 32 MiB budget.
                                        return static_cast<std::int64_t>(image.width()) * image.height() * 4;
                                    },
                                .maxCost = RasterTileStore::memoryBytes,
                                .onEvict = [](const TileKey&, const ImageHandle& image) { image.dispose(); }});
    }
    return *slot;
}

RasterTilePtr tileFromMemory(const QString& cacheKey, const TileKey& key) {
    auto cached = memoryCache(cacheKey).get(key);
    if (!cached) return nullptr;
    return std::make_shared<RasterTile>(key, cached->clone());
}

QCoro::Task<RasterTilePtr> load(QString cacheKey, RasterTileStore::Loader loader, std::shared_ptr<bool> disposed,
                                TileKey key) {
    std::optional<QImage> image;
    try {
        image = co_await loader(key);
    } catch (...) {
        co_return RasterTilePtr();
    }
    // Checked after the await, because the store may have been disposed while the loader ran.
    if (*disposed || !image || image->isNull()) co_return RasterTilePtr();
    // Another obtain may have filled the slot while this one was loading.
    if (auto tile = tileFromMemory(cacheKey, key)) co_return tile;
    ImageHandle handle(std::move(*image));
    // The tile's clone is taken before the cache receives the first handle by move.
    auto tile = std::make_shared<RasterTile>(key, handle.clone());
    memoryCache(cacheKey).put(key, std::move(handle));
    co_return tile;
}

QCoro::Task<RasterTilePtr> ready(RasterTilePtr tile) { co_return tile; }

}  // namespace

RasterTileStore::RasterTileStore(QString cacheKey, Loader loader)
    : cacheKey_(std::move(cacheKey)), loader_(std::move(loader)) {}

QCoro::Task<RasterTilePtr> RasterTileStore::obtain(TileKey key) {
    // Not a coroutine itself: what the load needs is copied, so the store may go while it runs.
    if (*disposed_) return ready(nullptr);
    if (auto tile = tileFromMemory(cacheKey_, key)) return ready(std::move(tile));
    if (!loader_) return ready(nullptr);
    return load(cacheKey_, loader_, disposed_, key);
}

void RasterTileStore::clearMemoryCaches() {
    for (auto& entry : memoryCaches()) entry.second->clear();
}

std::size_t RasterTileStore::cachedCount(const QString& cacheKey) {
    auto it = memoryCaches().find(cacheKey);
    // Looks up with find, since memoryCache() would create a cache for an unknown key.
    return it == memoryCaches().end() ? 0 : it->second->length();
}

}  // namespace vt
