#pragma once
// Raster sources: a raster tile as a render job carries it, and the store that hands such tiles
// out of a process-wide memory cache of decoded images, one cache per store key. The store
// decodes nothing itself: its loader gives the image of a key (or nothing), and every failure
// of the loader becomes an absent tile. User-interface thread only.

#include "cache/lru_cache.h"
#include "core/tile_key.h"
#include "results/image_handle.h"

#include <QImage>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace vt {

// One raster tile: a handle of its own to the cached image. Releasing disposes that handle;
// it happens once however often release() is called.
class RasterTile {
public:
    RasterTile(TileKey key, ImageHandle image) : key_(key), image_(std::move(image)) {}

    RasterTile(const RasterTile&) = delete;
    RasterTile& operator=(const RasterTile&) = delete;

    const TileKey& key() const { return key_; }
    const ImageHandle& image() const { return image_; }

    void release() {
        if (released_) return;
        released_ = true;
        image_.dispose();
    }
    bool isReleased() const { return released_; }

private:
    TileKey key_;
    ImageHandle image_;
    bool released_ = false;
};

using RasterTilePtr = std::shared_ptr<RasterTile>;

class RasterTileStore {
public:
    // The image of a tile key, or nothing when the source has none.
    using Loader = std::function<QCoro::Task<std::optional<QImage>>(TileKey)>;

    static constexpr std::size_t memoryEntries = 128;
    static constexpr std::int64_t memoryBytes = 32 * 1024 * 1024;

    // Stores with the same cache key share one memory cache.
    RasterTileStore(QString cacheKey, Loader loader);

    // The tile at the key, from memory or through the loader; null when there is none, when the
    // loader fails, or when the store is disposed. Never throws.
    QCoro::Task<RasterTilePtr> obtain(TileKey key);

    // Set by the layer when it drops the store; later and running obtains give null.
    void dispose() { *disposed_ = true; }
    bool isDisposed() const { return *disposed_; }

    // Drops every cached raster image of every store.
    static void clearMemoryCaches();

    // The number of images cached under a store key.
    static std::size_t cachedCount(const QString& cacheKey);

private:
    QString cacheKey_;
    Loader loader_;
    std::shared_ptr<bool> disposed_ = std::make_shared<bool>(false);
};

}  // namespace vt
