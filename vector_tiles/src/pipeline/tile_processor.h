#pragma once
// Tile preparation: the encoded bytes of one data tile into a PreparedTile. A pure function of
// its input, run on a preparation worker or, in the fallback, on the user-interface thread.

#include "pipeline/prepared_tile.h"

#include <QByteArray>

#include <cstdint>

namespace vt {

struct PrepareInput {
    std::int64_t z = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    // As the source delivered them, possibly gzip-compressed.
    QByteArray bytes;
    WantedLayers wanted;
};

// Throws MvtException or GzipException on a malformed tile.
PreparedTile prepareTileSync(PrepareInput input);

}  // namespace vt
