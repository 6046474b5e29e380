#pragma once
// The map layer's render job: the data of one display tile to draw, and, while its symbols phase
// runs, the laid-out label candidates and how many of them have been prewarmed. Disposing a job
// releases the raster tiles it holds; prepared tiles belong to the stores' memory caches and stay.
// The label candidate type is a parameter (see tile_result_cache.h).

#include "pipeline/prepared_tile.h"
#include "results/raster_tile.h"

#include <QString>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

namespace vt {

template <typename Symbol>
struct BasicRenderJob {
    // The data to draw, by style source.
    std::map<QString, PreparedTilePtr> sources;
    std::map<QString, RasterTilePtr> rasters;
    // Finer cached tiles drawn in place of a missing source.
    std::map<QString, std::vector<PreparedTilePtr>> descendantSources;
    std::map<QString, std::vector<RasterTilePtr>> descendantRasters;
    // Ancestors or descendants stand in while the tile's own data is missing.
    bool provisional = false;
    std::int64_t priority = 0;
    bool fadeIn = false;
    // Every source answered; only complete renders are cached.
    bool complete = false;
    // The display tile's epoch when the job was made.
    std::int64_t epoch = 0;
    // Replays a cached result and is never cached again.
    bool fromCache = false;
    // Absent until laid out.
    std::optional<std::vector<Symbol>> symbols;
    std::size_t nextSymbol = 0;

    // Releases every raster tile of `rasters` and of the `descendantRasters` lists, each once
    // even when it appears more than once.
    void dispose() {
        std::unordered_set<RasterTile*> seen;
        auto release = [&](const RasterTilePtr& tile) {
            if (tile && seen.insert(tile.get()).second) tile->release();
        };
        for (const auto& entry : rasters) release(entry.second);
        for (const auto& entry : descendantRasters) {
            for (const auto& tile : entry.second) release(tile);
        }
    }
};

struct SymbolInstance;

using RenderJob = BasicRenderJob<SymbolInstance>;

}  // namespace vt
