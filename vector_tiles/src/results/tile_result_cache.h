#pragma once
// Finished renders of display tiles, kept per render signature so that a tile coming back into
// view, or a layer built again with the same configuration, shows its image and label candidates
// at once. One registry for the whole process holds a cache per signature, least recently
// requested first; all signatures share one byte budget, and the two most recently requested
// caches are never dropped by trimming (each is bounded by the budget through its own LRU).
//
// The label candidate type is a parameter so that this cache does not depend on the symbol
// layout; the map layer uses the aliases at the end with the layout's SymbolInstance.
// User-interface thread only.

#include "cache/lru_cache.h"
#include "core/tile_key.h"
#include "results/image_handle.h"

#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace vt {

// Bytes counted for one cached result besides its pixels.
inline constexpr std::int64_t tileResultEntryBytes = 64;

// 4 bytes per pixel of the image plus the entry's own 64 bytes.
inline std::int64_t tileResultCost(const std::optional<ImageHandle>& image) {
    if (!image) return tileResultEntryBytes;
    return static_cast<std::int64_t>(image->width()) * image->height() * 4 + tileResultEntryBytes;
}

template <typename Symbol>
struct BasicTileResult {
    // Absent when the render drew nothing. The cache owns this handle while the result is cached.
    std::optional<ImageHandle> image;
    // The tile's label candidates.
    std::vector<Symbol> symbols;
    // Vector source names, and "raster:" + name for raster sources.
    std::set<QString> sources;

    std::int64_t cost() const { return tileResultCost(image); }
};

template <typename Symbol>
class BasicTileResultRegistry;

template <typename Symbol>
class BasicTileResultCache {
public:
    using Result = BasicTileResult<Symbol>;
    using ResultPtr = std::shared_ptr<const Result>;
    using Registry = BasicTileResultRegistry<Symbol>;

    static constexpr std::size_t maxEntries = 256;

    // The process-wide registry's cache of the signature, made on first request, with its
    // budget set to maxBytes; the registry is trimmed to maxBytes afterwards.
    static std::shared_ptr<BasicTileResultCache> forSignature(const QString& signature, std::int64_t maxBytes) {
        return Registry::process().forSignature(signature, maxBytes);
    }
    // Empties the signature's cache when one is registered; it stays registered.
    static void releaseSignature(const QString& signature) { Registry::process().releaseSignature(signature); }
    // Empties every registered cache; all stay registered.
    static void clearAll() { Registry::process().clearAll(); }

    explicit BasicTileResultCache(std::int64_t maxBytes)
        : lru_(maxEntries, {.costOf = [](const ResultPtr& result) { return result->cost(); },
                            .maxCost = maxBytes,
                            .onEvict =
                                [](const TileKey&, const ResultPtr& result) {
                                    if (result->image) result->image->dispose();
                                }}) {}

    BasicTileResultCache(const BasicTileResultCache&) = delete;
    BasicTileResultCache& operator=(const BasicTileResultCache&) = delete;

    // The cached result of a display key, or null; a hit becomes the most recently used. Whoever
    // keeps the image beyond the cache's hold clones it.
    ResultPtr get(const TileKey& key) { return lru_.get(key).value_or(nullptr); }

    // Stores a new result under the display key; the image must be a handle of the cache's own
    // (a clone). A replaced result's image is disposed, and the cache shrinks to its budget.
    void put(const TileKey& key, Result result) { lru_.put(key, std::make_shared<const Result>(std::move(result))); }

    std::size_t length() const { return lru_.length(); }
    std::int64_t totalCost() const { return lru_.totalCost(); }
    std::optional<std::int64_t> maxBytes() const { return lru_.maxCost(); }

    // Removes every result, disposing their images.
    void clear() { lru_.clear(); }

    // Removes, with their images disposed, the results whose display key passes `test`.
    template <typename Test>
    void removeWhere(Test&& test) {
        lru_.removeWhere([&](const TileKey& key, const ResultPtr&) { return static_cast<bool>(test(key)); });
    }

private:
    friend class BasicTileResultRegistry<Symbol>;

    void setMaxBytes(std::int64_t maxBytes) { lru_.setMaxCost(maxBytes); }

    LruCache<TileKey, ResultPtr, TileKeyHash> lru_;
};

// Render signature → cache, in order of last request. The process has one (process()); tests
// make their own.
template <typename Symbol>
class BasicTileResultRegistry {
public:
    using Cache = BasicTileResultCache<Symbol>;
    using CachePtr = std::shared_ptr<Cache>;

    static BasicTileResultRegistry& process() {
        static BasicTileResultRegistry registry;
        return registry;
    }

    CachePtr forSignature(const QString& signature, std::int64_t maxBytes) {
        CachePtr cache;
        if (auto it = find(signature); it != entries_.end()) {
            cache = it->second;
            entries_.erase(it);
            cache->setMaxBytes(maxBytes);
        } else {
            cache = std::make_shared<Cache>(maxBytes);
        }
        entries_.emplace_back(signature, cache);
        trim(maxBytes);
        return cache;
    }

    void releaseSignature(const QString& signature) {
        if (auto it = find(signature); it != entries_.end()) it->second->clear();
    }

    void clearAll() {
        // A copy, so that nothing the images' disposal does can disturb the walk.
        auto caches = entries_;
        for (auto& entry : caches) entry.second->clear();
    }

    // Least recently requested first.
    std::vector<QString> signatures() const {
        std::vector<QString> out;
        for (const auto& entry : entries_) out.push_back(entry.first);
        return out;
    }

    // The registered cache of the signature, or null; the order is not touched.
    CachePtr peek(const QString& signature) const {
        auto it = std::find_if(entries_.begin(), entries_.end(),
                               [&](const Entry& entry) { return entry.first == signature; });
        return it == entries_.end() ? nullptr : it->second;
    }

    // The summed cost of every registered cache.
    std::int64_t totalCost() const {
        std::int64_t total = 0;
        for (const auto& entry : entries_) total += entry.second->totalCost();
        return total;
    }

private:
    using Entry = std::pair<QString, CachePtr>;

    typename std::list<Entry>::iterator find(const QString& signature) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return entry.first == signature; });
    }

    // Drops whole caches, least recently requested first, while the registry is over budget and
    // more than two caches are registered.
    void trim(std::int64_t maxBytes) {
        std::int64_t total = totalCost();
        while (total > maxBytes && entries_.size() >= 3) {
            CachePtr oldest = std::move(entries_.front().second);
            entries_.pop_front();
            const std::int64_t former = oldest->totalCost();
            oldest->clear();
            total -= former;
        }
    }

    std::list<Entry> entries_;
};

// Laid-out label candidate; defined by the symbol layout.
struct SymbolInstance;

using TileResult = BasicTileResult<SymbolInstance>;
using TileResultCache = BasicTileResultCache<SymbolInstance>;
using TileResultRegistry = BasicTileResultRegistry<SymbolInstance>;

}  // namespace vt
