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
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace rb = region_builder;
using thalassix::Json;

namespace {

// Names the output folder, the ZIP and the printed package id. It repeats the region id and the
// revision below instead of being joined from them, so the three must be changed together.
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
// The order is west, south, east, north, as in ArchiveBounds. The coverage texts in buildManifest
// spell out the same numbers and have to follow a change here.
const rb::ArchiveBounds kBounds{33.9, 27.55, 34.7, 28.35};
// The map shows the data tiles of zoom z from display zoom z + 1 on, and keeps the view's centre
// inside the box, so a view reaches beyond the box by at most half its diagonal. The basemap
// holds land and sea that far around the box at every zoom, for views whose half diagonal is up
// to this many logical pixels (a whole 4K screen unrotated, 3400 x 2000 at any rotation).
constexpr double kViewReach = 2000;
constexpr int kDisplayZoomAbove = 1;

// The wrecks among the sites (the others are reefs, walls and gardens).
const std::vector<std::string> kWrecks{"SS Thistlegorm", "Dunraven"};

QByteArray readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    // QSaveFile writes to a temporary file and replaces the target only on commit. A short write
    // throws before the commit, so an existing file stays as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QByteArray jsonBytes(const Json& value) { return QByteArray::fromStdString(thalassix::writeJson(value)); }

// One polygon as read, before projection. The first ring is taken as the outline and the others as
// holes, and tilesOfZoom relies on that order.
struct SourcePolygon {
    std::string layer;
    std::vector<std::vector<std::pair<double, double>>> rings;  // longitude, latitude
};

struct SourceCoast {
    rb::ArchiveBounds extent;  // the area the polygons cover, land and sea together
    std::vector<SourcePolygon> polygons;
};

SourceCoast readCoast(const QByteArray& text) {
    const Json coast = thalassix::parseJson(text);
    const Json& bbox = coast.at("bbox");
    // The four numbers are read as west, south, east, north. A box with heights, which has six
    // numbers, is refused.
    if (bbox.size() != 4) throw std::runtime_error("coast: bbox must hold four numbers");
    SourceCoast out{
        {bbox.at(0).get<double>(), bbox.at(1).get<double>(), bbox.at(2).get<double>(), bbox.at(3).get<double>()}, {}};
    // This only ensures that the data contains the region's box. The tiles reach further out, so
    // tilesOfZoom tests the data again for each zoom.
    if (out.extent.west > kBounds.west || out.extent.south > kBounds.south || out.extent.east < kBounds.east ||
        out.extent.north < kBounds.north)
        throw std::runtime_error("coast: the data must cover the region's box");
    std::vector<SourcePolygon>& polygons = out.polygons;
    for (const Json& feature : coast.at("features")) {
        const Json& geometry = feature.at("geometry");
        if (geometry.at("type") != "Polygon") throw std::runtime_error("coast: only polygons are expected");
        SourcePolygon polygon{feature.at("properties").at("kind").get<std::string>(), {}};
        // The kind becomes the name of the tile layer. Only these two pass, so the landuse, roads
        // and buildings layers stay empty in every tile.
        if (polygon.layer != "earth" && polygon.layer != "water") throw std::runtime_error("coast: unknown kind");
        for (const Json& ring : geometry.at("coordinates")) {
            std::vector<std::pair<double, double>> points;
            for (const Json& p : ring) points.emplace_back(p.at(0).get<double>(), p.at(1).get<double>());
            // GeoJSON repeats the first point at the end of a ring, so a square arrives with five
            // points and keeps four. The encoder closes rings by command, and a repeated point
            // would add an edge of no length. The size test keeps a ring of one point from
            // becoming empty.
            if (points.size() > 1 && points.front() == points.back()) points.pop_back();
            polygon.rings.push_back(std::move(points));
        }
        polygons.push_back(std::move(polygon));
    }
    return out;
}

// The tiles of zoom z that a view can show: those of the box widened by the views' reach at the
// lowest display zoom that draws them.
struct TileRange {
    // Both ends are included, so loops run with <= and the far edge of the range is at x1 + 1 and
    // y1 + 1. y grows towards the south, which makes y0 the northern row.
    int x0, y0, x1, y1;
};

TileRange tilesAround(int z) {
    const double n = std::ldexp(1.0, z);
    // The world is one unit wide and is drawn 256 * 2^(z + 1) pixels wide at the lowest display
    // zoom that uses these tiles. Measured in tiles the reach is the same at every zoom: 2000 /
    // 512, or about 3.9 tiles.
    const double reach = kViewReach / (256.0 * std::ldexp(1.0, z + kDisplayZoomAbove));  // world units
    const rb::Point northWest = rb::toWorld(kBounds.west, kBounds.north);
    const rb::Point southEast = rb::toWorld(kBounds.east, kBounds.south);
    // At zoom 8 the western edge lies at 152.11 tiles, less 3.91 gives 148.20, so x0 is 148. The
    // eastern edge at 152.68 plus 3.91 gives 156.58, so x1 is 156. The range is not clamped to the
    // world, so a region near its edge would need that added.
    return {int(std::floor((northWest.x - reach) * n)), int(std::floor((northWest.y - reach) * n)),
            int(std::floor((southEast.x + reach) * n)), int(std::floor((southEast.y + reach) * n))};
}

// Longitude/latitude of world coordinates (the inverse of toWorld).
std::pair<double, double> fromWorld(double x, double y) {
    const double longitude = x * 360.0 - 180.0;
    // y = 0.5 is the equator, and y = 0 is the northern end of the square map at about 85.05
    // degrees.
    const double latitude = std::atan(std::sinh(std::numbers::pi * (1.0 - 2.0 * y))) * 180.0 / std::numbers::pi;
    return {longitude, latitude};
}

// Every tile around the box at one zoom, each holding the five source layers.
std::vector<rb::ArchiveTile> tilesOfZoom(const SourceCoast& coast, int z) {
    // At zoom 8 the world is 256 * 4096 = 1,048,576 of these units wide. Simplification, boxes and
    // the coverage test all use them, and only the clipping below works relative to one tile.
    const double scale = std::ldexp(1.0, z) * kExtent;  // world to zoom-wide tile units
    struct Box {
        double minX, minY, maxX, maxY;
        // Boxes that merely touch do not count as missing, so borderline rings go on to the exact
        // clipping.
        bool misses(double x0, double y0, double x1, double y1) const {
            return maxX < x0 || minX > x1 || maxY < y0 || minY > y1;
        }
    };
    // rings and boxes run in parallel: the same index means the same ring, and index 0 is still
    // the outer one. A ring must therefore never be left out of only one of them.
    struct Simplified {
        std::string layer;
        std::vector<rb::Ring> rings;
        std::vector<Box> boxes;  // of each ring, in zoom-wide tile units
    };
    std::vector<Simplified> simplified;
    for (const SourcePolygon& polygon : coast.polygons) {
        Simplified s{polygon.layer, {}, {}};
        for (const auto& ring : polygon.rings) {
            rb::Ring projected;
            for (const auto& [lon, lat] : ring) {
                const rb::Point w = rb::toWorld(lon, lat);
                projected.push_back({w.x * scale, w.y * scale});
            }
            // Simplifies whole rings once per zoom, before they are cut into tiles. Neighbouring
            // tiles then cut the same line and meet at their shared edge. The tolerance is in tile
            // units, so lower zooms lose more detail on the ground.
            rb::Ring simple = rb::simplifyRing(projected, kTolerance);
            constexpr double inf = std::numeric_limits<double>::infinity();
            // Starts inside out, so the first point sets all four sides. If a ring ends up without
            // points the box stays this way, and misses() is true for every tile.
            Box b{inf, inf, -inf, -inf};
            for (const rb::Point& p : simple)
                b = {std::min(b.minX, p.x), std::min(b.minY, p.y), std::max(b.maxX, p.x), std::max(b.maxY, p.y)};
            s.rings.push_back(std::move(simple));
            s.boxes.push_back(b);
        }
        simplified.push_back(std::move(s));
    }

    // Every tile, with its drawing buffer, must lie inside the data: else its land would end in a cut.
    const TileRange range = tilesAround(z);
    const rb::Point dataNorthWest = rb::toWorld(coast.extent.west, coast.extent.north);
    const rb::Point dataSouthEast = rb::toWorld(coast.extent.east, coast.extent.south);
    // Compares the outer edges of the whole range, buffer included, with the extent of the data.
    // The +1 on x1 and y1 takes the far side of the last tile. If zoom reach, buffer or box grow,
    // this is where coast data that is too small stops the build.
    if ((double(range.x0) * kExtent - kBuffer) < dataNorthWest.x * scale ||
        (double(range.y0) * kExtent - kBuffer) < dataNorthWest.y * scale ||
        (double(range.x1 + 1) * kExtent + kBuffer) > dataSouthEast.x * scale ||
        (double(range.y1 + 1) * kExtent + kBuffer) > dataSouthEast.y * scale)
        throw std::runtime_error("coast: the data does not reach the tiles of zoom " + std::to_string(z));

    std::vector<rb::ArchiveTile> tiles;
    // The order of the loops has no effect on the archive, since writePmTiles sorts by tile id.
    for (int x = range.x0; x <= range.x1; ++x) {
        for (int y = range.y0; y <= range.y1; ++y) {
            // Every tile gets all five layers in this order, even when they are empty. The names
            // must match the lists in buildBasemap and buildManifest.
            std::vector<rb::TileLayer> layers{
                {"earth", {}}, {"landuse", {}}, {"water", {}}, {"roads", {}}, {"buildings", {}}};
            const double left = double(x) * kExtent - kBuffer;
            const double top = double(y) * kExtent - kBuffer;
            const double right = double(x + 1) * kExtent + kBuffer;
            const double bottom = double(y + 1) * kExtent + kBuffer;
            for (const Simplified& polygon : simplified) {
                rb::TilePolygon out;
                for (std::size_t r = 0; r < polygon.rings.size(); ++r) {
                    // A cheap test that spares most tiles the clipping of long coastlines. A hole
                    // that misses is skipped alone, while an outer ring that misses ends the
                    // polygon.
                    if (polygon.boxes[r].misses(left, top, right, bottom)) {
                        if (r == 0) break;  // the outer ring misses this tile, so do its holes
                        continue;
                    }
                    rb::Ring local;
                    // Moves the ring to the tile's own origin: in column 150, which begins at
                    // 614400, an x of 614500 becomes 100. The buffer then makes the clip range -64
                    // to 4160 in both directions.
                    for (const rb::Point& p : polygon.rings[r])
                        local.push_back({p.x - double(x) * kExtent, p.y - double(y) * kExtent});
                    rb::TileRing ring = rb::quantize(rb::clipRing(local, -kBuffer, kExtent + kBuffer));
                    if (ring.empty()) {
                        if (r == 0) break;  // the outer ring misses this tile, so do its holes
                        continue;
                    }
                    // The area is measured on the quantized ring, since that is what gets written.
                    // A sliver can collapse to zero there, and then its direction could no longer
                    // tell an outer ring from a hole.
                    const double area = rb::signedArea(ring);
                    if (area == 0) {
                        if (r == 0) break;
                        continue;
                    }
                    const bool outer = r == 0;
                    // Readers of vector tiles tell outlines from holes by the sign of the area
                    // alone. Each ring is turned to the sign its position calls for, so the
                    // winding in the source does not matter. A hole with positive area would be
                    // read as a new polygon.
                    if ((area > 0) != outer) std::reverse(ring.begin(), ring.end());
                    out.rings.push_back(std::move(ring));
                }
                // Polygons that do not reach this tile end here, otherwise they would become
                // features without geometry.
                if (out.rings.empty()) continue;
                // The layer names differ from each other, so at most one matches and the polygon
                // is moved only once. A second layer of the same name would receive an emptied
                // polygon.
                for (rb::TileLayer& layer : layers)
                    if (layer.name == polygon.layer) layer.polygons.push_back(std::move(out));
            }
            // Compressed here because writePmTiles stores the bytes as they are and its header
            // declares gzip tiles.
            tiles.push_back({z, x, y, rb::gzip(rb::encodeVectorTile(layers, kExtent))});
        }
    }
    return tiles;
}

// The area that the tiles of the lowest zoom cover, the widest of all zooms.
rb::ArchiveBounds basemapBounds() {
    // The reach is the same number of tiles at every zoom, so it spans the most ground where tiles
    // are largest. Raising or lowering kMinZoom therefore changes the bounds in both the archive
    // and the manifest.
    const TileRange range = tilesAround(kMinZoom);
    const double n = std::ldexp(1.0, kMinZoom);
    const auto [west, north] = fromWorld(range.x0 / n, range.y0 / n);
    // The +1 takes the far edges of the last column and row. At zoom 8, columns 148 to 156 run
    // from 28.125 to 40.78125 degrees east.
    const auto [east, south] = fromWorld((range.x1 + 1) / n, (range.y1 + 1) / n);
    return {west, south, east, north};
}

// Gathers the tiles of all zooms in memory and hands them over in one call, because equal tiles
// are found across the whole archive and the directory comes before the data.
QByteArray buildBasemap(const QByteArray& coastText) {
    const SourceCoast coast = readCoast(coastText);
    std::vector<rb::ArchiveTile> tiles;
    for (int z = kMinZoom; z <= kMaxZoom; ++z) {
        auto zoom = tilesOfZoom(coast, z);
        for (auto& tile : zoom) tiles.push_back(std::move(tile));
    }
    Json metadata = Json::object();
    metadata["name"] = kRegionName;
    metadata["format"] = "pbf";
    metadata["attribution"] = "GSHHG (LGPL-3)";
    // Describes the same five layers that tilesOfZoom writes. The fields objects are empty because
    // the features carry no attributes.
    metadata["vector_layers"] = Json::array();
    for (const char* layer : {"earth", "landuse", "water", "roads", "buildings"}) {
        Json entry = Json::object();
        entry["id"] = layer;
        entry["fields"] = Json::object();
        entry["minzoom"] = kMinZoom;
        entry["maxzoom"] = kMaxZoom;
        metadata["vector_layers"].push_back(entry);
    }
    // The bounds are those of the tiles, wider than the region, while the centre is the middle of
    // the region's box: 34.3 east, 27.95 north, shown at zoom 10.
    return rb::writePmTiles(std::move(tiles), jsonBytes(metadata), basemapBounds(), kMinZoom, kMaxZoom,
                            {(kBounds.west + kBounds.east) / 2, (kBounds.south + kBounds.north) / 2}, 10);
}

// Makes the last part of a site id: "SS Thistlegorm" becomes "ss-thistlegorm". A run of other
// characters gives one hyphen, none at the start or end, and an apostrophe vanishes, so "Diver's
// Reef" becomes "divers-reef". Names must differ in more than case or punctuation to get different
// ids.
std::string slug(const std::string& name) {
    std::string out;
    for (char c : name) {
        // The cast matters for UTF-8 names: their bytes can be negative as char, which isalnum and
        // tolower do not accept. In the default C locale such bytes count as other characters.
        if (std::isalnum(static_cast<unsigned char>(c)))
            out += char(std::tolower(static_cast<unsigned char>(c)));
        else if (!out.empty() && out.back() != '-' && c != '\'')
            out += '-';
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out;
}

// Turns a plain list of name, lon and lat into GeoJSON points, in the order of the list. A missing
// key or a wrong type throws, which main reports as a failed build.
QByteArray buildSites(const QByteArray& text) {
    const Json sites = thalassix::parseJson(text);
    Json features = Json::array();
    for (const Json& site : sites) {
        const std::string name = site.at("name").get<std::string>();
        const double lon = site.at("lon").get<double>();
        const double lat = site.at("lat").get<double>();
        // Tests against the region's box and not the wider basemap. A site exactly on the edge is
        // accepted.
        if (lon < kBounds.west || lon > kBounds.east || lat < kBounds.south || lat > kBounds.north)
            throw std::runtime_error("site outside the region: " + name);
        Json feature = Json::object();
        feature["type"] = "Feature";
        feature["id"] = std::string(kRegionId) + ":" + slug(name);
        Json geometry = Json::object();
        geometry["type"] = "Point";
        // GeoJSON puts longitude first.
        geometry["coordinates"] = Json::array({lon, lat});
        feature["geometry"] = geometry;
        Json properties = Json::object();
        properties["name"] = name;
        // The name must equal an entry of kWrecks exactly, case included. If a wreck is renamed in
        // the data but not there, it loses its mark without an error.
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

// All five parameters have the same type, so the compiler will not notice two that are swapped.
// The order is title, license, citation, address, rights.
Json source(const char* title, const char* license, const char* citation, const char* url, const char* rights) {
    Json s = Json::object();
    s["title"] = title;
    s["license"] = license;
    s["citation"] = citation;
    s["source_url"] = url;
    s["rights_original"] = rights;
    return s;
}

// Takes no input: these texts are fixed and have to be edited by hand when a data source changes.
QByteArray buildAttribution() {
    Json attribution = Json::object();
    Json basemap = source(
        "GSHHG – Global Self-consistent, Hierarchical, High-resolution Geography Database, "
        "full-resolution shorelines in the region's box, high-resolution shorelines around it",
        "LGPL-3",
        "Wessel, P., and W. H. F. Smith (1996), A Global Self-consistent, Hierarchical, "
        "High-resolution Shoreline Database, J. Geophys. Res., 101(B4), 8741–8743.",
        "https://www.soest.hawaii.edu/pwessel/gshhg/",
        "GSHHG (LGPL-3), as shipped in Debian's gmt-gshhg-full package; land and sea "
        "polygons of the region box and its surroundings made from the shorelines with GMT.");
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
    // The type is tested before the count, since a JSON object has a size as well. Adding or
    // removing a species means changing the number here.
    if (!species.at("species").is_array() || species.at("species").size() != 50)
        throw std::runtime_error("species: fifty entries expected");
    // Writes the parsed value anew instead of passing the input on, so the layout of the source
    // file does not affect the package or its digest.
    return jsonBytes(species);
}

// The counts come from the caller, who reads them from the finished files, so the coverage texts
// agree with the package.
QByteArray buildManifest(std::size_t siteCount, std::size_t speciesCount) {
    Json manifest = Json::object();
    manifest["format"] = "Thalassix-offline-region";
    manifest["version"] = 1;
    manifest["id"] = kRegionId;
    manifest["revision"] = kRevision;
    manifest["region"] = kRegionName;
    // This is the region itself. The bounds under "basemap" further down are larger, because the
    // tiles also cover the surroundings.
    manifest["bbox"] = Json::array({kBounds.west, kBounds.south, kBounds.east, kBounds.north});
    Json coverage = Json::object();
    coverage["de"] =
        "Küste von Sharm el-Sheikh bis zur Straße von Tiran (33,9–34,7° O, 27,55–28,35° N): "
        "Land und Meer aus den GSHHG-Küstenlinien, in der Umgebung (Sinai, Golfe von Suez und Akaba, "
        "Rotes Meer) gröber, " +
        std::to_string(siteCount) + " öffentliche Tauchplätze mit ungefähren Positionen und " +
        std::to_string(speciesCount) + " Arten aus regionalen Nachweisen.";
    coverage["en"] =
        "The coast from Sharm el-Sheikh to the Strait of Tiran (33.9–34.7° E, 27.55–28.35° N): "
        "land and sea from the GSHHG shorelines, coarser in the surroundings (Sinai, the Gulfs of Suez and "
        "Aqaba, the Red Sea), " +
        std::to_string(siteCount) + " public dive sites at approximate positions and " + std::to_string(speciesCount) +
        " species from regional records.";
    manifest["coverage"] = coverage;
    Json basemap = Json::object();
    basemap["file"] = kBasemapFile;
    const rb::ArchiveBounds reach = basemapBounds();
    // Rounds to six decimals, about a tenth of a metre. This keeps the last digits of the atan and
    // sinh results out of the manifest, where they would change its digest.
    auto micro = [](double degrees) { return std::round(degrees * 1e6) / 1e6; };
    basemap["bounds"] = Json::array({micro(reach.west), micro(reach.south), micro(reach.east), micro(reach.north)});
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
    // Options come in pairs of name and value, and the loop condition keeps argv[i + 1] in range.
    // A repeated option overrides the earlier one.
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
        // Counts what was actually built by parsing the output again, so the manifest cannot name
        // a different number than the files hold.
        const auto siteCount = thalassix::parseJson(sites).at("features").size();
        const auto speciesCount = thalassix::parseJson(species).at("species").size();
        // All contents are built before the first write, so bad source data ends the run with the
        // old output untouched. This order is also the order of the ZIP entries and of the printed
        // list.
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
            // Only the copy in the assets folder is renamed. The ZIP and the printed description
            // keep species.json.
            const QString stored = name == "species.json" ? QStringLiteral("taxa.json") : QString::fromStdString(name);
            writeFile(folder + QLatin1Char('/') + stored, bytes);
        }
        const QByteArray zip = rb::writeZip(files);
        writeFile(zipPath, zip);

        std::printf("// The built-in description, as printed by region_builder.\n");
        std::printf("const char* const kBuiltinPackageId = \"%s\";\n", kPackageId);
        std::printf("const BuiltinFile kBuiltinFiles[] = {\n");
        // Sizes and digests are those of the uncompressed contents under their package names. The
        // ZIP gets its own digest and size below, so a change in any file changes both places.
        for (const auto& [name, bytes] : files)
            std::printf("    {\"%s\", %lld, \"%s\"},\n", name.c_str(), static_cast<long long>(bytes.size()),
                        thalassix::sha256Hex(bytes).c_str());
        std::printf("};\n");
        std::printf("const char* const kBuiltinZipSha256 = \"%s\";\n", thalassix::sha256Hex(zip).c_str());
        std::printf("constexpr std::int64_t kBuiltinZipSize = %lld;\n", static_cast<long long>(zip.size()));
    } catch (const std::exception& error) {
        // Errors go to standard error, and the description is printed only after every file is
        // written. A failed build thus leaves no partial description on standard output. The exit
        // code is 1 here and 2 for wrong usage.
        std::fprintf(stderr, "region_builder: %s\n", error.what());
        return 1;
    }
    return 0;
}
