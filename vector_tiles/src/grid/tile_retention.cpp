/*
 * Decides by tile state alone when a new zoom level can stand in for an old one, for images and
 * for labels separately.
 */
#include "grid/tile_retention.h"

namespace vt {

namespace {

bool overlaps(const TileKey& a, const TileKey& b) {
    if (a.z == b.z) return a.x == b.x && a.y == b.y;
    // Tiles of different zooms overlap when the finer one's ancestor at the coarser zoom is the
    // coarser tile.
    const TileKey& finer = a.z > b.z ? a : b;
    const TileKey& coarser = a.z > b.z ? b : a;
    const auto ancestor = finer.ancestorAt(coarser.z);
    return ancestor.x == coarser.x && ancestor.y == coarser.y;
}

}  // namespace

bool currentLevelReady(const std::vector<TileStatus>& statuses) {
    for (const auto& status : statuses) {
        if (status.isLoading || !status.isFadedIn) return false;
    }
    return true;
}

bool retainedSymbolsNeeded(const std::vector<TileStatus>& statuses, bool hasSymbols, const TileKey& key) {
    if (!hasSymbols) return false;
    bool anyOverlap = false;
    for (const auto& status : statuses) {
        if (!overlaps(status.key, key)) continue;
        anyOverlap = true;
        if (status.isLoading && !status.hasSymbols) return true;
    }
    // With no current tile over this place, nothing replaces the labels.
    return !anyOverlap;
}

}  // namespace vt
