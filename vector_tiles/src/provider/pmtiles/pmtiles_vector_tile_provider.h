#pragma once
// The tile source over one PMTiles version 3 archive, reached by byte-range requests. The header
// and root directory are read once when the archive opens; leaf directories are read on demand
// into a small cache; tiles are handed out still encoded. Used on the user-interface thread.

#include "cache/lru_cache.h"
#include "core/single_flight.h"
#include "logger.h"
#include "provider/pmtiles/pmtiles_format.h"
#include "provider/vector_tile_provider.h"

#include "http_client/http_client.h"

#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>

namespace vt {

class PmTilesVectorTileProvider final : public VectorTileProvider,
                                        public std::enable_shared_from_this<PmTilesVectorTileProvider> {
    struct Passkey {};

public:
    // Reads the first 16 KiB (or the whole archive when shorter), the header and the root
    // directory. Fails with PmTilesException, GzipException or the client's
    // platform::HttpClientException; the caller keeps the client.
    static QCoro::Task<std::shared_ptr<PmTilesVectorTileProvider>> open(QString url,
                                                                        std::shared_ptr<platform::HttpClient> client,
                                                                        Logger logger = {},
                                                                        platform::HttpHeaders headers = {});

    PmTilesVectorTileProvider(Passkey, QString url, platform::HttpHeaders headers, PmTilesHeader header, Logger logger,
                              std::shared_ptr<platform::HttpClient> client,
                              std::shared_ptr<const PmTilesDirectory> root);

    QCoro::Task<TileResponse> load(TileKey key, CancellationTokenPtr token) override;
    QString cacheKey() const override { return QStringLiteral("pmtiles:") + url_; }
    int minZoom() const override { return header_.minZoom; }
    int maxZoom() const override { return header_.maxZoom; }
    // Flights in progress run to their end but are no longer joined; caches and the client stay.
    void dispose() override;

    const PmTilesHeader& header() const { return header_; }
    bool isDisposed() const { return disposed_; }

private:
    using DirectoryPtr = std::shared_ptr<const PmTilesDirectory>;

    QCoro::Task<TileResponse> loadTile(std::uint64_t tileId, CancellationTokenPtr token);
    QCoro::Task<std::optional<QByteArray>> fetchRetrying(std::uint64_t offset, std::uint64_t length,
                                                         CancellationTokenPtr token);
    QCoro::Task<DirectoryPtr> leafDirectory(PmTilesEntry entry);
    QCoro::Task<DirectoryPtr> readLeaf(PmTilesEntry entry);

    QString url_;
    platform::HttpHeaders headers_;
    PmTilesHeader header_;
    Logger logger_;
    std::shared_ptr<platform::HttpClient> client_;
    DirectoryPtr root_;
    LruCache<std::uint64_t, DirectoryPtr> leafCache_;
    SingleFlight<std::uint64_t, DirectoryPtr> leafFlights_;
    SingleFlight<std::uint64_t, TileResponse> tileFlights_;
    bool disposed_ = false;
};

}  // namespace vt
