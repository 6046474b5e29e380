#pragma once
// An offline region opened from the five verified files of a region package: the manifest,
// the sources and licences, the public sites, the species, and the basemap as the map layer's
// tile source. The archive stays in memory and reaches the PMTiles reader through a range
// client of the region's own, so the map needs neither a network nor open files.

#include "map/catalog_records.h"
#include "map/region_package.h"

#include "core/json.h"
#include "http_client/http_client.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

namespace thalassix {

// Serves one archive from memory by byte ranges. Fails with "invalid_map_source" once closed or
// for another address, with "invalid_map_range" without a "bytes=first-last" range; answers 206
// with the asked bytes (cut at the archive's end) or 416 with an empty body. Never 200.
class MapLocalRanges : public platform::HttpClient {
public:
    MapLocalRanges(QString uri, QByteArray bytes);

    QCoro::Task<platform::HttpResponse> get(QString url, platform::HttpHeaders headers) override;
    platform::HttpResponse answer(const QString& url, const platform::HttpHeaders& headers) const;
    void close() { closed_ = true; }
    bool isClosed() const { return closed_; }
    const QString& uri() const { return uri_; }

private:
    QString uri_;
    QByteArray bytes_;
    bool closed_ = false;
};

// The region's tile source: the PMTiles reader over the region's archive, keyed by the
// package fingerprint so that two package versions never share cached tiles.
class MapLocalTileProvider : public vt::VectorTileProvider {
public:
    MapLocalTileProvider(std::shared_ptr<vt::PmTilesVectorTileProvider> pmtiles, QString fingerprint);

    QCoro::Task<vt::TileResponse> load(vt::TileKey key, vt::CancellationTokenPtr token) override;
    QString cacheKey() const override { return QStringLiteral("thalassix-region:") + fingerprint_; }
    int minZoom() const override { return pmtiles_->minZoom(); }
    int maxZoom() const override { return pmtiles_->maxZoom(); }
    void dispose() override { pmtiles_->dispose(); }

private:
    std::shared_ptr<vt::PmTilesVectorTileProvider> pmtiles_;
    QString fingerprint_;
};

class MapRegion {
public:
    // Opens the region from the bytes of each described file (by name), checking the manifest
    // ("invalid_map_package"), the sites and species ("invalid_map_catalog"; malformed JSON and
    // shapes are format errors) and reading the archive's header and root directory.
    static QCoro::Task<std::unique_ptr<MapRegion>> fromVerified(QMap<QString, QByteArray> files,
                                                                MapPackageSpec spec = builtinMapPackageSpec());

    ~MapRegion();
    MapRegion(const MapRegion&) = delete;
    MapRegion& operator=(const MapRegion&) = delete;

    const Json& manifest() const { return manifest_; }
    const Json& attribution() const { return attribution_; }
    const std::vector<MapCatalogSite>& sites() const { return sites_; }
    const std::vector<MapSpecies>& species() const { return species_; }
    // The map layer's "base" source; the layer never disposes it, the region does.
    const std::shared_ptr<MapLocalTileProvider>& tileProvider() const { return tileProvider_; }
    const std::shared_ptr<MapLocalRanges>& ranges() const { return ranges_; }

    // Inside the manifest's bbox [west, south, east, north], bounds included.
    bool contains(double latitude, double longitude) const;
    // The manifest's coverage text in the language.
    QString coverage(bool german) const;
    // The region's name with "Startpaket" / "starter package".
    QString title(bool german) const;
    // Ends the tile source (loads answer cancelled) and closes the range client. Idempotent.
    void dispose();
    bool isDisposed() const { return disposed_; }

private:
    MapRegion() = default;

    Json manifest_;
    Json attribution_;
    std::vector<MapCatalogSite> sites_;
    std::vector<MapSpecies> species_;
    std::shared_ptr<MapLocalTileProvider> tileProvider_;
    std::shared_ptr<MapLocalRanges> ranges_;
    double west_ = 0, south_ = 0, east_ = 0, north_ = 0;
    bool disposed_ = false;
};

}  // namespace thalassix
