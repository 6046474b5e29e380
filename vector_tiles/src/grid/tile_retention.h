#pragma once
// When the tiles of an earlier zoom level, still drawn during a zoom change, may go, and
// whether a retained tile's labels must still be shown.

#include "core/tile_key.h"

#include <vector>

namespace vt {

// The state of one current display tile, as the layer sees it.
struct TileStatus {
    bool hasSymbols = false;  // has label candidates that are not provisional
    bool isFadedIn = false;   // its image has finished fading in
    bool isLoading = false;   // still loading or waiting for its label job
    TileKey key{0, 0, 0};
};

// True when no current tile is loading and every one has faded in (also for none).
bool currentLevelReady(const std::vector<TileStatus>& statuses);

// For a retained tile at `key` whose own label candidates are non-empty exactly when
// `hasSymbols`: whether its labels are still needed.
bool retainedSymbolsNeeded(const std::vector<TileStatus>& statuses, bool hasSymbols, const TileKey& key);

}  // namespace vt
