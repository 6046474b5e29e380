// Opening a region from its verified files, the in-memory range client and the region's tile source.

#include "map/region.h"

#include "core/errors.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <optional>

namespace thalassix {

namespace {

// Exactly 10000 sites still pass. This limit is applied after all features were read, while the
// one for species is applied before their loop.
constexpr std::size_t kMaxSites = 10000;
constexpr std::size_t kMaxRegionSpecies = 5000;

// For files whose JSON lacks the expected structure. Well-structured content that breaks a rule
// goes through require with a code of its own, such as "invalid_map_catalog".
[[noreturn]] void malformed() { throw FormatError(QStringLiteral("invalid_map_file")); }

Json objectOf(const QByteArray& bytes) {
    Json value = parseJson(bytes);
    if (!value.is_object()) malformed();
    return value;
}

// The text form of a manifest's `id` or `revision`: a text as it is, a number in decimal.
std::optional<std::string> textForm(const Json& value) {
    // With the id "reef" and the revision 3 the two text forms are "reef" and "3", which
    // fromVerified joins to "reef-3". Booleans, null, arrays and objects have no text form and
    // make the package invalid.
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) return writeDouble(value.get<double>());
    return std::nullopt;
}

// A number written as a text, such as "12.5", does not count. The type test must come first,
// because get<double> throws on a text.
bool isFiniteNumber(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

}  // namespace

MapLocalRanges::MapLocalRanges(QString uri, QByteArray bytes) : uri_(std::move(uri)), bytes_(std::move(bytes)) {}

// Never waits for anything: the slice is cut in memory, and a refusal from answer() reaches the
// caller through the task.
QCoro::Task<platform::HttpResponse> MapLocalRanges::get(QString url, platform::HttpHeaders headers) {
    co_return answer(url, headers);
}

// Plays the part of an HTTP server for one archive. A closed client, another address or an
// unreadable range header is an error of the caller and throws; a range outside the archive gets
// status 416, as from a real server.
platform::HttpResponse MapLocalRanges::answer(const QString& url, const platform::HttpHeaders& headers) const {
    require(!closed_ && url == uri_, "invalid_map_source");
    // The anchors demand one closed range as the whole header. "bytes=5-" and "bytes=0-1,4-5" do
    // not match and fail with "invalid_map_range".
    static const QRegularExpression pattern(QStringLiteral("\\Abytes=(\\d+)-(\\d+)\\z"));
    const auto match = pattern.match(platform::headerField(headers, QStringLiteral("range")));
    require(match.hasMatch(), "invalid_map_range");
    bool firstOk = false;
    bool lastOk = false;
    const qulonglong first = match.captured(1).toULongLong(&firstOk);
    qulonglong last = match.captured(2).toULongLong(&lastOk);
    const auto length = static_cast<qulonglong>(bytes_.size());
    // A number too large for 64 bits lies beyond any archive: the first falls outside, the last is cut.
    if (!lastOk) last = length;
    // For an archive of 100 bytes, "bytes=90-200" is cut to 90-99 and returns 10 bytes, while
    // "bytes=100-120" falls through to 416. An empty archive never gets inside, so length - 1
    // cannot wrap around.
    if (firstOk && first < length) {
        last = std::min(last, length - 1);
        // A copy of the slice: tile bytes outlive the region in the layer's caches.
        if (last >= first) return {206, bytes_.mid(qsizetype(first), qsizetype(last - first + 1))};
    }
    // Also reached when the range runs backwards, as in "bytes=50-40".
    return {416, {}};
}

MapLocalTileProvider::MapLocalTileProvider(std::shared_ptr<vt::PmTilesVectorTileProvider> pmtiles, QString fingerprint)
    : pmtiles_(std::move(pmtiles)), fingerprint_(std::move(fingerprint)) {}

QCoro::Task<vt::TileResponse> MapLocalTileProvider::load(vt::TileKey key, vt::CancellationTokenPtr token) {
    // The local copy lives in the coroutine and keeps the archive reader alive while a load is
    // waiting, even if this provider is destroyed meanwhile.
    auto pmtiles = pmtiles_;
    co_return co_await pmtiles->load(key, std::move(token));
}

// Builds a region in steps: manifest, sites, species, then the tile archive and the bounds. The
// files are taken as already verified, so no checksum is computed here. Any failure throws, and a
// region is handed out only when every step has passed.
QCoro::Task<std::unique_ptr<MapRegion>> MapRegion::fromVerified(QMap<QString, QByteArray> files, MapPackageSpec spec) {
    // The second entry of spec.files names the tile archive and is read by index further down.
    require(spec.files.size() >= 2, "invalid_map_package");
    std::unique_ptr<MapRegion> region(new MapRegion());

    Json manifest = objectOf(files.value(QStringLiteral("manifest.json")));
    const auto id = textForm(manifest.value("id", Json()));
    const auto revision = textForm(manifest.value("revision", Json()));
    // Ties the manifest to the requested package: its id and revision, joined by a hyphen, must
    // give exactly spec.id.
    require(manifest.value("format", Json()) == "Thalassix-offline-region" && manifest.value("version", Json()) == 1 &&
                id && revision && QString::fromStdString(*id + "-" + *revision) == spec.id,
            "invalid_map_package");

    const Json sites = objectOf(files.value(QStringLiteral("sites.geojson")));
    const Json species = objectOf(files.value(QStringLiteral("species.json")));
    Json attribution = objectOf(files.value(QStringLiteral("attribution.json")));

    const auto features = sites.find("features");
    if (features == sites.end() || !features->is_array()) malformed();
    const Json regionName = manifest.value("region", Json());
    QSet<QString> siteIds;
    for (const Json& feature : *features) {
        if (!feature.is_object()) malformed();
        const auto geometry = feature.find("geometry");
        if (geometry == feature.end() || !geometry->is_object()) malformed();
        const auto coordinates = geometry->find("coordinates");
        const auto properties = feature.find("properties");
        if (coordinates == geometry->end() || !coordinates->is_array()) malformed();
        if (properties == feature.end() || !properties->is_object()) malformed();
        const auto featureId = feature.find("id");
        // Exactly two coordinates are accepted, so a point with an altitude is refused.
        require(geometry->value("type", Json()) == "Point" && coordinates->size() == 2 &&
                    isFiniteNumber((*coordinates)[0]) && isFiniteNumber((*coordinates)[1]) &&
                    featureId != feature.end() && featureId->is_string(),
                "invalid_map_catalog");
        const QString key = QString::fromStdString(featureId->get<std::string>());
        require(!siteIds.contains(key), "invalid_map_catalog");
        siteIds.insert(key);
        Json data = *properties;
        // Properties of these names are discarded. The id and position come from the feature
        // itself and the region from the manifest.
        for (const char* member : {"id", "latitude", "longitude", "region"}) data.erase(member);
        data["id"] = *featureId;
        // GeoJSON puts the longitude first: [14.5, 35.9] becomes latitude 35.9 and longitude 14.5.
        data["latitude"] = (*coordinates)[1];
        data["longitude"] = (*coordinates)[0];
        data["region"] = regionName;
        region->sites_.emplace_back(std::move(data));
    }
    const auto entries = species.find("species");
    require(region->sites_.size() <= kMaxSites && entries != species.end() && entries->is_array() &&
                entries->size() <= kMaxRegionSpecies,
            "invalid_map_catalog");
    QSet<QString> speciesIds;
    for (const Json& entry : *entries) {
        if (!entry.is_object()) malformed();
        const auto speciesId = entry.find("id");
        if (speciesId == entry.end() || !speciesId->is_string()) malformed();
        const QString key = QString::fromStdString(speciesId->get<std::string>());
        require(!speciesIds.contains(key), "invalid_map_catalog");
        speciesIds.insert(key);
        region->species_.emplace_back(entry);
    }

    // Serves only as a name shared by the reader and the range client, which compares it for
    // equality. No file is opened under it, since the bytes come from memory.
    const QString uri = QStringLiteral("file:///") + spec.id + QStringLiteral(".pmtiles");
    auto ranges = std::make_shared<MapLocalRanges>(uri, files.value(spec.files[1].name));
    region->ranges_ = ranges;
    // From here on a failure has to release the provider and the ranges explicitly, because the
    // destructor of MapRegion is defaulted and does not call dispose().
    try {
        auto pmtiles = co_await vt::PmTilesVectorTileProvider::open(uri, ranges);
        region->tileProvider_ = std::make_shared<MapLocalTileProvider>(std::move(pmtiles), spec.fingerprint());
        region->manifest_ = std::move(manifest);
        region->attribution_ = std::move(attribution);
        const Json& bbox = region->manifest_.value("bbox", Json());
        const bool bboxOk =
            bbox.is_array() && bbox.size() == 4 && std::all_of(bbox.begin(), bbox.end(), isFiniteNumber);
        // The order is west, south, east, north, so longitude and latitude alternate.
        if (bboxOk) {
            region->west_ = bbox[0].get<double>();
            region->south_ = bbox[1].get<double>();
            region->east_ = bbox[2].get<double>();
            region->north_ = bbox[3].get<double>();
        } else {
            // Nothing lies inside a region without bounds.
            region->west_ = region->south_ = 1;
            // With west 1 and east 0 no longitude can satisfy contains(). A package without usable
            // bounds therefore opens only if it has no sites.
            region->east_ = region->north_ = 0;
            if (!region->sites_.empty()) malformed();
        }
        for (const MapCatalogSite& site : region->sites_)
            require(region->contains(site.latitude(), site.longitude()), "invalid_map_catalog");
    } catch (...) {
        // The provider is still null when opening the archive itself failed.
        if (region->tileProvider_) region->tileProvider_->dispose();
        ranges->close();
        throw;
    }
    co_return region;
}

// Does not call dispose(); whoever owns the region does that when it is no longer needed.
MapRegion::~MapRegion() = default;

// All four edges belong to the region. The bounds are compared as plain numbers, so west must not
// be greater than east.
bool MapRegion::contains(double latitude, double longitude) const {
    return west_ <= longitude && longitude <= east_ && south_ <= latitude && latitude <= north_;
}

// The coverage text is not checked when the region is opened, so a manifest without it fails only
// here. There is no fallback to the other language.
QString MapRegion::coverage(bool german) const {
    const Json coverage = manifest_.value("coverage", Json());
    if (!coverage.is_object()) malformed();
    const Json text = coverage.value(german ? "de" : "en", Json());
    if (!text.is_string()) malformed();
    return QString::fromStdString(text.get<std::string>());
}

// Unlike coverage(), it does not fail when the manifest has no region name; the title then starts
// with the dash.
QString MapRegion::title(bool german) const {
    const Json region = manifest_.value("region", Json());
    const QString name = region.is_string() ? QString::fromStdString(region.get<std::string>()) : QString();
    return name + QStringLiteral(" – ") + (german ? QStringLiteral("Startpaket") : QStringLiteral("starter package"));
}

// May be called repeatedly; the flag makes later calls return at once. The provider is disposed of
// before the ranges it reads from are closed, in the same order as on the failure path of
// fromVerified.
void MapRegion::dispose() {
    if (disposed_) return;
    disposed_ = true;
    if (tileProvider_) tileProvider_->dispose();
    if (ranges_) ranges_->close();
}

}  // namespace thalassix
