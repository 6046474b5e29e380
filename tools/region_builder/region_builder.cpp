// Builds the included offline region package from the source data beside this program: the
// basemap tiles, the sites, the species, the sources and the manifest, then the ZIP; prints
// the built-in description (sizes and digests). Run by hand; same input, same bytes.
//
//   region_builder [--data DIR] [--assets DIR] [--zip FILE]

#include "archive_writers.h"
#include "tile_geometry.h"

#include "core/json.h"
#include "core/util.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace rb = region_builder;
using thalassix::Json;

namespace {

constexpr const char* kPackageId = "sharm-el-sheikh-20261008-1";
constexpr const char* kRegionId = "sharm-el-sheikh";
constexpr const char* kRevision = "20261008-1";
constexpr const char* kRegionName = "Sharm el-Sheikh";
constexpr const char* kBasemapFile = "sharm-el-sheikh.pmtiles";
constexpr int kMinZoom = 8;
constexpr int kMaxZoom = 14;
constexpr std::uint32_t kExtent = 4096;
constexpr double kBuffer = 64;      // tile units drawn beyond each edge, so fills meet seamlessly
constexpr double kTolerance = 2.0;  // simplification per zoom, in tile units
const rb::ArchiveBounds kBounds{33.9, 27.55, 34.7, 28.35};

// The wrecks among the sites (the others are reefs, walls and gardens).
const std::vector<std::string> kWrecks{"SS Thistlegorm", "Dunraven"};

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(thalassix::writeJson(value)); }

struct SourcePolygon {
    std::string layer;
    std::vector<std::vector<std::pair<double, double>>> rings;  // longitude, latitude
};

std::vector<SourcePolygon> readCoast(const QByteArray& text) {
    const Json coast = thalassix::parseJson(text);
    std::vector<SourcePolygon> polygons;
    for (const Json& feature : coast.at("features")) {
        const Json& geometry = feature.at("geometry");
        if (geometry.at("type") != "Polygon") throw std::runtime_error("coast: only polygons are expected");
        SourcePolygon polygon{feature.at("properties").at("kind").get<std::string>(), {}};
        if (polygon.layer != "earth" && polygon.layer != "water") throw std::runtime_error("coast: unknown kind");
        for (const Json& ring : geometry.at("coordinates")) {
            std::vector<std::pair<double, double>> points;
            for (const Json& p : ring) points.emplace_back(p.at(0).get<double>(), p.at(1).get<double>());
            if (points.size() > 1 && points.front() == points.back()) points.pop_back();
            polygon.rings.push_back(std::move(points));
        }
        polygons.push_back(std::move(polygon));
    }
    return polygons;
}

// Every tile of the bounds at one zoom, each holding the five source layers.
std::vector<rb::ArchiveTile> tilesOfZoom(const std::vector<SourcePolygon>& coast, int z) {
    const double scale = std::ldexp(1.0, z) * kExtent;  // world to zoom-wide tile units
    struct Simplified {
        std::string layer;
        std::vector<rb::Ring> rings;
    };
    std::vector<Simplified> simplified;
    for (const SourcePolygon& polygon : coast) {
        Simplified s{polygon.layer, {}};
        for (const auto& ring : polygon.rings) {
            rb::Ring projected;
            for (const auto& [lon, lat] : ring) {
                const rb::Point w = rb::toWorld(lon, lat);
                projected.push_back({w.x * scale, w.y * scale});
            }
            s.rings.push_back(rb::simplifyRing(projected, kTolerance));
        }
        simplified.push_back(std::move(s));
    }

    const double n = std::ldexp(1.0, z);
    const rb::Point northWest = rb::toWorld(kBounds.west, kBounds.north);
    const rb::Point southEast = rb::toWorld(kBounds.east, kBounds.south);
    const int x0 = int(std::floor(northWest.x * n));
    const int x1 = int(std::floor(southEast.x * n));
    const int y0 = int(std::floor(northWest.y * n));
    const int y1 = int(std::floor(southEast.y * n));

    std::vector<rb::ArchiveTile> tiles;
    for (int x = x0; x <= x1; ++x) {
        for (int y = y0; y <= y1; ++y) {
            std::vector<rb::TileLayer> layers{
                {"earth", {}}, {"landuse", {}}, {"water", {}}, {"roads", {}}, {"buildings", {}}};
            for (const Simplified& polygon : simplified) {
                rb::TilePolygon out;
                for (std::size_t r = 0; r < polygon.rings.size(); ++r) {
                    rb::Ring local;
                    for (const rb::Point& p : polygon.rings[r])
                        local.push_back({p.x - double(x) * kExtent, p.y - double(y) * kExtent});
                    rb::TileRing ring = rb::quantize(rb::clipRing(local, -kBuffer, kExtent + kBuffer));
                    if (ring.empty()) {
                        if (r == 0) break;  // the outer ring misses this tile, so do its holes
                        continue;
                    }
                    const double area = rb::signedArea(ring);
                    if (area == 0) {
                        if (r == 0) break;
                        continue;
                    }
                    const bool outer = r == 0;
                    if ((area > 0) != outer) std::reverse(ring.begin(), ring.end());
                    out.rings.push_back(std::move(ring));
                }
                if (out.rings.empty()) continue;
                for (rb::TileLayer& layer : layers)
                    if (layer.name == polygon.layer) layer.polygons.push_back(std::move(out));
            }
            tiles.push_back({z, x, y, rb::gzip(rb::encodeVectorTile(layers, kExtent))});
        }
    }
    return tiles;
}

QByteArray buildBasemap(const QByteArray& coastText) {
    const std::vector<SourcePolygon> coast = readCoast(coastText);
    std::vector<rb::ArchiveTile> tiles;
    for (int z = kMinZoom; z <= kMaxZoom; ++z) {
        auto zoom = tilesOfZoom(coast, z);
        for (auto& tile : zoom) tiles.push_back(std::move(tile));
    }
    Json metadata = Json::object();
    metadata["name"] = kRegionName;
    metadata["format"] = "pbf";
    metadata["attribution"] = "GSHHG (LGPL-3)";
    metadata["vector_layers"] = Json::array();
    for (const char* layer : {"earth", "landuse", "water", "roads", "buildings"}) {
        Json entry = Json::object();
        entry["id"] = layer;
        entry["fields"] = Json::object();
        entry["minzoom"] = kMinZoom;
        entry["maxzoom"] = kMaxZoom;
        metadata["vector_layers"].push_back(entry);
    }
    return rb::writePmTiles(std::move(tiles), jsonBytes(metadata), kBounds, kMinZoom, kMaxZoom, 10);
}

std::string slug(const std::string& name) {
    std::string out;
    for (char c : name) {
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += char(std::tolower(static_cast<unsigned char>(c)));
        else if (!out.empty() && out.back() != '-' && c != '\'')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

QByteArray buildSites(const QByteArray& text) {
    const Json sites = thalassix::parseJson(text);
    Json features = Json::array();
    for (const Json& site : sites) {
        const std::string name = site.at("name").get<std::string>();
        const double lon = site.at("lon").get<double>();
        const double lat = site.at("lat").get<double>();
        if (lon < kBounds.west || lon > kBounds.east || lat < kBounds.south || lat > kBounds.north)
            throw std::runtime_error("site outside the region: " + name);
        Json feature = Json::object();
        feature["type"] = "Feature";
        feature["id"] = std::string(kRegionId) + ":" + slug(name);
        Json geometry = Json::object();
        geometry["type"] = "Point";
        geometry["coordinates"] = Json::array({lon, lat});
        feature["geometry"] = geometry;
        Json properties = Json::object();
        properties["name"] = name;
        const bool wreck = std::find(kWrecks.begin(), kWrecks.end(), name) != kWrecks.end();
        properties["features"] = wreck ? Json::array({"wreck"}) : Json::array();
        properties["coordinate_kind"] = "approximate";
        feature["properties"] = properties;
        features.push_back(feature);
    }
    Json collection = Json::object();
    collection["type"] = "FeatureCollection";
    collection["features"] = features;
    return jsonBytes(collection);
}

Json source(const char* title, const char* license, const char* citation, const char* url, const char* rights) {
    Json s = Json::object();
    s["title"] = title;
    s["license"] = license;
    s["citation"] = citation;
    s["source_url"] = url;
    s["rights_original"] = rights;
    return s;
}

QByteArray buildAttribution() {
    Json attribution = Json::object();
    Json basemap = source(
        "GSHHG – Global Self-consistent, Hierarchical, High-resolution Geography Database, "
        "full-resolution shorelines, level 1",
        "LGPL-3",
        "Wessel, P., and W. H. F. Smith (1996), A Global Self-consistent, Hierarchical, "
        "High-resolution Shoreline Database, J. Geophys. Res., 101(B4), 8741–8743.",
        "https://www.soest.hawaii.edu/pwessel/gshhg/",
        "GSHHG (LGPL-3), as shipped in Debian's gmt-gshhg-full package; land and sea "
        "polygons of the region box made from the shorelines with GMT.");
    attribution["basemap"] = basemap;
    Json sites = Json::object();
    sites["title"] = "Well-known public dive sites of Sharm el-Sheikh and the Strait of Tiran";
    sites["note"] =
        "Names and approximate positions (a few hundred metres), moved off the shoreline where "
        "the shoreline data put them on land; not survey positions.";
    attribution["sites"] = sites;
    Json species = Json::object();
    species["sources"] = Json::array(
        {source("World Register of Marine Species (WoRMS)", "CC BY 4.0",
                "WoRMS Editorial Board (2026). World Register of Marine Species. https://www.marinespecies.org",
                "https://www.marinespecies.org", "Species ids (AphiaID), scientific names and the linked taxon pages."),
         source("GBIF – Global Biodiversity Information Facility", "CC0 1.0 and CC BY 4.0 (per data set)",
                "GBIF.org occurrence records in the marine ecoregion Northern and Central Red Sea.",
                "https://www.gbif.org",
                "Occurrence records that show each fish in the region; ids were matched through public "
                "tables joining FishBase names, WoRMS ids and GBIF keys."),
         source("OBIS – Ocean Biodiversity Information System", "CC0 1.0 and CC BY 4.0 (per data set)",
                "OBIS (2026). Ocean Biodiversity Information System. https://obis.org", "https://obis.org",
                "Ids of the sea turtles and dolphins, known in the region from dive reports and papers.")});
    attribution["species"] = species;
    return jsonBytes(attribution);
}

QByteArray buildSpecies(const QByteArray& text) {
    const Json species = thalassix::parseJson(text);
    if (!species.at("species").is_array() || species.at("species").size() != 50)
        throw std::runtime_error("species: fifty entries expected");
    return jsonBytes(species);
}

QByteArray buildManifest(std::size_t siteCount, std::size_t speciesCount) {
    Json manifest = Json::object();
    manifest["format"] = "Thalassix-offline-region";
    manifest["version"] = 1;
    manifest["id"] = kRegionId;
    manifest["revision"] = kRevision;
    manifest["region"] = kRegionName;
    manifest["bbox"] = Json::array({kBounds.west, kBounds.south, kBounds.east, kBounds.north});
    Json coverage = Json::object();
    coverage["de"] =
        "Küste von Sharm el-Sheikh bis zur Straße von Tiran (33,9–34,7° O, 27,55–28,35° N): "
        "Land und Meer aus den GSHHG-Küstenlinien, " +
        std::to_string(siteCount) + " öffentliche Tauchplätze mit ungefähren Positionen und " +
        std::to_string(speciesCount) + " Arten aus regionalen Nachweisen.";
    coverage["en"] =
        "The coast from Sharm el-Sheikh to the Strait of Tiran (33.9–34.7° E, 27.55–28.35° N): "
        "land and sea from the GSHHG shorelines, " +
        std::to_string(siteCount) + " public dive sites at approximate positions and " + std::to_string(speciesCount) +
        " species from regional records.";
    manifest["coverage"] = coverage;
    Json basemap = Json::object();
    basemap["file"] = kBasemapFile;
    basemap["min_zoom"] = kMinZoom;
    basemap["max_zoom"] = kMaxZoom;
    basemap["layers"] = Json::array({"earth", "landuse", "water", "roads", "buildings"});
    manifest["basemap"] = basemap;
    return jsonBytes(manifest);
}

}  // namespace

int main(int argc, char** argv) {
    QString data = QStringLiteral(REGION_BUILDER_DATA_DIR);
    QString assets = QStringLiteral(REGION_BUILDER_ASSETS_DIR);
    QString zipPath =
        QStringLiteral(REGION_BUILDER_ZIP_DIR) + QLatin1Char('/') + QLatin1String(kPackageId) + QStringLiteral(".zip");
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
        if (option == "--data")
            data = value;
        else if (option == "--assets")
            assets = value;
        else if (option == "--zip")
            zipPath = value;
        else {
            std::fprintf(stderr, "usage: region_builder [--data DIR] [--assets DIR] [--zip FILE]\n");
            return 2;
        }
    }
    try {
        const QByteArray sites = buildSites(readFile(data + QStringLiteral("/dive-sites.json")));
        const QByteArray species = buildSpecies(readFile(data + QStringLiteral("/reef_animals.json")));
        const auto siteCount = thalassix::parseJson(sites).at("features").size();
        const auto speciesCount = thalassix::parseJson(species).at("species").size();
        const std::vector<std::pair<std::string, QByteArray>> files{
            {"manifest.json", buildManifest(siteCount, speciesCount)},
            {kBasemapFile, buildBasemap(readFile(data + QStringLiteral("/sharm-coast.geojson")))},
            {"sites.geojson", sites},
            {"species.json", species},
            {"attribution.json", buildAttribution()},
        };
        const QString folder = assets + QLatin1Char('/') + QLatin1String(kPackageId);
        // The repository keeps the animal list as taxa.json; its resource alias gives it back its package name.
        for (const auto& [name, bytes] : files) {
            const QString stored = name == "species.json" ? QStringLiteral("taxa.json") : QString::fromStdString(name);
            writeFile(folder + QLatin1Char('/') + stored, bytes);
        }
        const QByteArray zip = rb::writeZip(files);
        writeFile(zipPath, zip);

        std::printf("// The built-in description, as printed by region_builder.\n");
        std::printf("const char* const kBuiltinPackageId = \"%s\";\n", kPackageId);
        std::printf("const BuiltinFile kBuiltinFiles[] = {\n");
        for (const auto& [name, bytes] : files)
            std::printf("    {\"%s\", %lld, \"%s\"},\n", name.c_str(), static_cast<long long>(bytes.size()),
                        thalassix::sha256Hex(bytes).c_str());
        std::printf("};\n");
        std::printf("const char* const kBuiltinZipSha256 = \"%s\";\n", thalassix::sha256Hex(zip).c_str());
        std::printf("constexpr std::int64_t kBuiltinZipSize = %lld;\n", static_cast<long long>(zip.size()));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "region_builder: %s\n", error.what());
        return 1;
    }
    return 0;
}
