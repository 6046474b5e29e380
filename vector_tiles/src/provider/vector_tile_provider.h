#pragma once
// A source of encoded vector tiles by data-tile key. Every outcome of a load is one of the four
// TileResponse alternatives; a load never fails.

#include "core/cancellation_token.h"
#include "core/tile_key.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <variant>

namespace vt {

// The tile exists; its bytes as stored (gzip-compressed when the source stores them so), never empty.
struct TileResponseData {
    QByteArray bytes;
};

// No tile at this key: outside the zoom range, not listed, or read back empty.
struct TileResponseNotFound {};

// Reading the tile failed; the reason went to the engine's logger.
struct TileResponseError {};

// The caller's token was cancelled, or the source disposed, before or while the tile was read.
struct TileResponseCancelled {};

using TileResponse = std::variant<TileResponseData, TileResponseNotFound, TileResponseError, TileResponseCancelled>;

class VectorTileProvider {
public:
    virtual ~VectorTileProvider() = default;

    // Answers TileResponseNotFound by itself for keys outside minZoom..maxZoom. Several callers
    // may ask for one tile at once; each token withdraws only its own caller's interest.
    virtual QCoro::Task<TileResponse> load(TileKey key, CancellationTokenPtr token) = 0;

    // Names the source; stable for its lifetime. Sources with equal keys serve the same tiles.
    virtual QString cacheKey() const = 0;
    virtual int minZoom() const = 0;
    virtual int maxZoom() const = 0;

    // One-way; afterwards loads answer TileResponseCancelled (TileResponseNotFound outside the range).
    virtual void dispose() = 0;
};

}  // namespace vt
