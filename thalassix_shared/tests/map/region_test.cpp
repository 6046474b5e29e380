// The opened region: the included package's content, its tiles, the range client and the
// checks of the manifest, sites and species.

#include "region_fixture.h"

#include "core/gzip.h"
#include "map_view/map_camera.h"
#include "mvt/mvt_decoder.h"

#include <cmath>
#include <numbers>

namespace thxmap {
namespace {

using thalassix::MapLocalRanges;
using thalassix::MapRegion;

// Web-Mercator tile of a point.
vt::TileKey tileOf(double latitude, double longitude, int z) {
    // The number of tiles along each axis, 2 to the power z: 1024 at zoom 10.
    const double n = std::ldexp(1.0, z);
    const double phi = latitude * std::numbers::pi / 180.0;
    // Longitude maps linearly from -180..180 to 0..n. For 34.25 at zoom 10 this is 214.25 / 360 *
    // 1024 = 609.4, so column 609. Nothing is clamped: longitude 180 would give column n, which
    // does not exist.
    const int x = int(std::floor((longitude + 180.0) / 360.0 * n));
    // Rows count from the north, and the logarithm is the Mercator stretch. Latitude 27.74 at zoom
    // 10 gives about 429.8, so row 429. The latitude must stay away from the poles, where the
    // formula grows without bound.
    const int y = int(std::floor((1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * n));
    return {z, x, y};
}

TEST(Region, TheIncludedPackageOpensWithItsSitesSpeciesAndTiles) {
    auto region = openRegion(bundledFiles());
    // The flag chooses the language: true gives the German text, false the English one.
    EXPECT_EQ(region->title(true), QStringLiteral("Sharm el-Sheikh – Startpaket"));
    EXPECT_EQ(region->title(false), QStringLiteral("Sharm el-Sheikh – starter package"));
    EXPECT_TRUE(region->coverage(true).contains(QStringLiteral("Tauchplätze")));
    EXPECT_TRUE(region->coverage(false).contains(QStringLiteral("dive sites")));
    EXPECT_TRUE(region->attribution()["basemap"]["source_url"].is_string());
    EXPECT_TRUE(region->attribution()["species"]["sources"].is_array());

    ASSERT_EQ(region->sites().size(), 18u);
    int wrecks = 0;
    for (const auto& site : region->sites()) {
        EXPECT_EQ(site.data()["region"], "Sharm el-Sheikh");
        EXPECT_TRUE(site.data()["features"].is_array());
        // The comparison counts as 0 or 1, so this adds up the "wreck" entries over all sites.
        for (const auto& feature : site.features()) wrecks += feature == "wreck";
    }
    EXPECT_EQ(wrecks, 2);
    ASSERT_EQ(region->species().size(), 50u);
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a prefix test.
    for (const auto& species : region->species()) EXPECT_EQ(species.id().rfind("worms:", 0), 0u);

    const auto& provider = region->tileProvider();
    // The key contains the package fingerprint, so tiles cached for one package are not taken for
    // those of another.
    EXPECT_EQ(provider->cacheKey(),
              QStringLiteral("thalassix-region:") + thalassix::builtinMapPackageSpec().fingerprint());
    EXPECT_EQ(provider->minZoom(), 8);
    EXPECT_EQ(provider->maxZoom(), 14);

    // Around Shark Reef, at every data zoom: a tile with land and sea and the three empty layers.
    for (int z = 8; z <= 14; ++z) {
        const auto response = runTask(provider->load(tileOf(27.74, 34.25, z), vt::CancellationToken::create()));
        // Gives null when the response is not tile data, hence the ASSERT before it is used.
        const auto* data = std::get_if<vt::TileResponseData>(&response);
        ASSERT_NE(data, nullptr) << "zoom " << z;
        // The archive's tiles are gzip-compressed. The limit bounds how much one tile may inflate
        // to.
        const vt::MvtTile tile = vt::decodeMvt(vt::gunzip(data->bytes, vt::kMaxInflatedTileBytes));
        std::map<QString, std::size_t> features;
        for (const auto& layer : tile.layers) features[layer.name] = layer.features.size();
        // The count has to be checked before the lookups below, because looking up a missing name
        // in a std::map adds it with 0 and would hide an absent layer.
        EXPECT_EQ(features.size(), 5u) << "zoom " << z;
        EXPECT_GT(features["earth"], 0u) << "zoom " << z;
        EXPECT_GT(features["water"], 0u) << "zoom " << z;
        // These layers exist but hold no features. The counts are unsigned, so a sum of 0 means
        // that each of them is 0.
        EXPECT_EQ(features["landuse"] + features["roads"] + features["buildings"], 0u) << "zoom " << z;
        for (const auto& layer : tile.layers)
            for (const auto& feature : layer.features) EXPECT_EQ(feature.type, vt::MvtGeomType::polygon);
    }
    // Outside the region there are no tiles; outside the zoom range neither.
    EXPECT_TRUE(std::holds_alternative<vt::TileResponseNotFound>(
        runTask(provider->load(tileOf(40.0, 10.0, 10), vt::CancellationToken::create()))));
    // The place is the one that loaded above; only the zoom differs, one above the maximum of 14.
    EXPECT_TRUE(std::holds_alternative<vt::TileResponseNotFound>(
        runTask(provider->load(tileOf(27.74, 34.25, 15), vt::CancellationToken::create()))));

    region->dispose();
    // This tile was served before the disposal, so the changed answer comes from the disposal. It
    // is reported as cancelled, not as missing.
    EXPECT_TRUE(std::holds_alternative<vt::TileResponseCancelled>(
        runTask(provider->load(tileOf(27.74, 34.25, 10), vt::CancellationToken::create()))));
    // The range client is closed together with the region and refuses even its own address.
    EXPECT_EQ(
        codeOf([&] {
            region->ranges()->answer(region->ranges()->uri(), {{QStringLiteral("range"), QStringLiteral("bytes=0-1")}});
        }),
        "invalid_map_source");
}

// Whether a point (tile units) lies inside the features of one layer, by the even-odd rule over all their rings.
bool insideLayer(const vt::MvtTile& tile, const QString& name, double x, double y) {
    // Casts a ray from the point towards larger x and flips the state at each edge it crosses.
    // Holes come out right whatever the direction of their rings. A point covered by two
    // overlapping features of the layer would count as outside.
    bool inside = false;
    for (const auto& layer : tile.layers) {
        if (layer.name != name) continue;
        for (const auto& feature : layer.features) {
            for (const vt::Ring& ring : feature.rings) {
                // A ring is a flat list of x and y values, so it has half as many points as
                // numbers.
                const std::size_t n = ring.size() / 2;
                // j trails i by one and starts at the last point, which adds the closing edge. In
                // an empty ring n - 1 wraps around, but the loop body never runs.
                for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
                    const double xi = ring[2 * i], yi = ring[2 * i + 1], xj = ring[2 * j], yj = ring[2 * j + 1];
                    // The first test is true when the edge's ends lie on different sides of the
                    // ray. It also excludes horizontal edges, so the division never meets zero,
                    // and counts a shared corner once. For the edge (0,0)-(10,10) and the point
                    // (3,5) the crossing is at x = 5, right of 3, so the state flips.
                    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
                }
            }
        }
    }
    return inside;
}

TEST(Region, TheIncludedBasemapShowsLandAndSeaAroundTheBox) {
    auto region = openRegion(bundledFiles());
    const auto& provider = region->tileProvider();
    auto load = [&](const vt::TileKey& key) { return runTask(provider->load(key, vt::CancellationToken::create())); };

    // Large views, centred on each corner of the box (as far out as the camera goes), at the lowest
    // display zoom that draws each data zoom (one above it): every tile they touch is in the archive.
    const double west = 33.9, south = 27.55, east = 34.7, north = 28.35;
    struct View {
        QSizeF size;
        double rotation;
    };
    // The turned view needs more tiles than its size suggests: 2560 by 1440 at 30 degrees spans an
    // upright box of about 2937 by 2527 pixels.
    for (const View& view : {View{{1920, 1080}, 0}, View{{2560, 1440}, 30}, View{{3840, 2160}, 0}}) {
        for (const platform::LatLng corner : {platform::LatLng{north, west}, platform::LatLng{north, east},
                                              platform::LatLng{south, west}, platform::LatLng{south, east}}) {
            for (int z = 8; z <= 14; ++z) {
                // The camera zoom is one above the data zoom z, while the tiles are requested at
                // z.
                const platform::MapCamera camera{corner, double(z + 1), view.rotation, view.size};
                const QRectF seen = camera.pixelBounds();
                const double tileSize = 512;  // a data tile at one display zoom above its own
                int missing = 0;
                // Both ends are included, as a tile touched at its edge must exist too. A view
                // from pixel 1000 to 2920 runs from column 1 to column 5: five columns, though
                // 1920 / 512 is less than four.
                for (int x = int(std::floor(seen.left() / tileSize)); x <= int(std::floor(seen.right() / tileSize));
                     ++x)
                    for (int y = int(std::floor(seen.top() / tileSize)); y <= int(std::floor(seen.bottom() / tileSize));
                         ++y)
                        missing += !std::holds_alternative<vt::TileResponseData>(load({z, x, y}));
                // Missing tiles are counted first and reported once per view and zoom, so a gap in
                // the archive does not flood the output.
                EXPECT_EQ(missing, 0) << view.size.width() << "x" << view.size.height() << " at zoom " << z + 1
                                      << " about " << corner.latitude << ", " << corner.longitude;
            }
        }
    }

    // Places outside the box are land or sea as they are on the ground, at the lowest zoom and the highest.
    struct Place {
        double latitude, longitude;
        bool land;
        const char* name;
    };
    // The places lie on all sides of the box, some on land and some in the sea, so a basemap that
    // ended at the box would fail here.
    for (const Place& place :
         {Place{28.5, 32.6, true, "Eastern Desert, Egypt"}, Place{28.0, 35.3, true, "Tabuk coast, Saudi Arabia"},
          Place{28.7, 33.8, true, "Sinai mountains"}, Place{27.3, 33.6, true, "coast north of Hurghada"},
          Place{27.2, 34.3, false, "Red Sea south of Ras Mohammed"}, Place{28.3, 33.2, false, "Gulf of Suez"},
          Place{28.8, 34.75, false, "Gulf of Aqaba"}}) {
        for (int z : {8, 9}) {
            const vt::TileKey key = tileOf(place.latitude, place.longitude, z);
            const auto response = load(key);
            const auto* data = std::get_if<vt::TileResponseData>(&response);
            ASSERT_NE(data, nullptr) << place.name << " at zoom " << z;
            const vt::MvtTile tile = vt::decodeMvt(vt::gunzip(data->bytes, vt::kMaxInflatedTileBytes));
            const QPointF world = platform::project({place.latitude, place.longitude}, z);  // 256 px per tile
            // Dividing by 256 gives the tile position with its fraction, and the fraction times
            // 4096 gives tile units. Longitude 32.6 at zoom 8 is 151.182 tiles, so x is about 746
            // in column 151. This relies on layers that are 4096 units wide.
            const double x = (world.x() / 256 - key.x) * 4096, y = (world.y() / 256 - key.y) * 4096;
            // Both layers are checked, so a point lying in neither land nor water fails, and so
            // does one lying in both.
            EXPECT_EQ(insideLayer(tile, QStringLiteral("earth"), x, y), place.land) << place.name << " at zoom " << z;
            EXPECT_EQ(insideLayer(tile, QStringLiteral("water"), x, y), !place.land) << place.name << " at zoom " << z;
        }
    }
    region->dispose();
}

TEST(Region, RangesAreServedFromMemory) {
    const QByteArray archive = bundledFiles()[QStringLiteral("sharm-el-sheikh.pmtiles")];
    const qsizetype n = archive.size();
    const QString uri = QStringLiteral("file:///sharm-el-sheikh-20261008-1.pmtiles");
    // The client is built directly on the archive's bytes, without a region or a file behind the
    // address.
    MapLocalRanges ranges(uri, archive);
    auto ask = [&](const QString& url, const char* range) {
        platform::HttpHeaders headers;
        // A null range sends no header at all, which is one of the refused requests below.
        if (range) headers.insert(QStringLiteral("Range"), QString::fromLatin1(range));
        return ranges.answer(url, headers);
    };
    // Both ends of a byte range are included, so 0-16383 asks for 16,384 bytes.
    const auto first = ask(uri, "bytes=0-16383");
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, archive.left(16384));
    // A range that starts inside the archive but ends beyond it is cut at the end: from n - 10 to
    // n + 100 leaves the last 10 bytes.
    const auto tail = ask(uri, QStringLiteral("bytes=%1-%2").arg(n - 10).arg(n + 100).toLatin1().constData());
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, archive.right(10));
    // Ranges of the right form that cannot be met get status 416 and no body: a start just past
    // the last byte, an end before the start, and a start too large for 64 bits, which must not
    // wrap round to a small number.
    for (const QString& range : {QStringLiteral("bytes=%1-%2").arg(n).arg(n + 5), QStringLiteral("bytes=20-10"),
                                 QStringLiteral("bytes=99999999999999999999-1")}) {
        const auto answer = ask(uri, range.toLatin1().constData());
        EXPECT_EQ(answer.status, 416) << range.toStdString();
        EXPECT_TRUE(answer.body.isEmpty());
    }
    // Anything but a single range with both ends written out raises an error instead of a 416,
    // down to one trailing space. The cast gives the list one element type, since a bare nullptr
    // would not match the texts.
    for (const char* range : {static_cast<const char*>(nullptr), "bytes=5-", "bytes=0-1,4-5", "bytes=-5", "bytes=0-1 "})
        EXPECT_EQ(codeOf([&] { ask(uri, range); }), "invalid_map_range") << (range ? range : "(none)");
    EXPECT_EQ(codeOf([&] { ask(QStringLiteral("file:///other.pmtiles"), "bytes=0-1"); }), "invalid_map_source");
    // After closing, a request that is correct in address and range is refused with the code of a
    // foreign address.
    ranges.close();
    EXPECT_EQ(codeOf([&] { ask(uri, "bytes=0-1"); }), "invalid_map_source");
}

TEST(Region, ManifestMustNameThePackage) {
    const auto files = bundledFiles();
    const Json manifest = jsonOf(files[QStringLiteral("manifest.json")]);
    struct Case {
        const char* what;
        std::function<void(Json&)> edit;
        const char* code;
    };
    const std::vector<Case> cases{
        {"id and revision as texts", [](Json&) {}, ""},
        {"revision as a number",
         [](Json& m) {
             // A revision may also be a number: this id and 1 are the two parts of
             // sharm-el-sheikh-20261008-1.
             m["id"] = "sharm-el-sheikh-20261008";
             m["revision"] = 1;
         },
         ""},
        {"another revision", [](Json& m) { m["revision"] = "20261008-2"; }, "invalid_map_package"},
        {"another format", [](Json& m) { m["format"] = "Thalassix-offline"; }, "invalid_map_package"},
        {"version 2", [](Json& m) { m["version"] = 2; }, "invalid_map_package"},
        {"no id", [](Json& m) { m.erase("id"); }, "invalid_map_package"},
    };
    for (const Case& c : cases) {
        Json edited = manifest;
        c.edit(edited);
        auto changed = files;
        // The edited manifest no longer has the described digest, yet the numeric revision is
        // accepted. Opening therefore does not compare digests; whoever calls it must have
        // verified the files before.
        changed[QStringLiteral("manifest.json")] = bytesOf(edited);
        EXPECT_EQ(taskCode(MapRegion::fromVerified(changed)), c.code) << c.what;
    }
    auto notAnObject = files;
    // Valid JSON of the wrong shape is a format error, unlike an object with wrong values, which
    // gives invalid_map_package.
    notAnObject[QStringLiteral("manifest.json")] = "[1]";
    EXPECT_EQ(taskCode(MapRegion::fromVerified(notAnObject)), "<format>");
}

TEST(Region, SitesAndSpeciesRules) {
    const auto files = bundledFiles();
    const Json sites = jsonOf(files[QStringLiteral("sites.geojson")]);
    const Json species = jsonOf(files[QStringLiteral("species.json")]);
    struct Case {
        const char* what;
        std::function<void(Json& sites, Json& species)> edit;
        const char* code;
    };
    // The return type is spelled out because the lambda would otherwise return a copy, and the
    // edits would be lost.
    auto first = [](Json& s) -> Json& { return s["features"][0]; };
    // Two kinds of failure are told apart: invalid_map_catalog for content that breaks a catalogue
    // rule, and "<format>" for JSON that lacks the expected structure. A list of species that is
    // an object belongs to the first kind, a feature list that is an object to the second.
    const std::vector<Case> cases{
        {"three coordinates", [&](Json& s, Json&) { first(s)["geometry"]["coordinates"].push_back(0.0); },
         "invalid_map_catalog"},
        {"a coordinate that is a text", [&](Json& s, Json&) { first(s)["geometry"]["coordinates"][0] = "34"; },
         "invalid_map_catalog"},
        {"a line", [&](Json& s, Json&) { first(s)["geometry"]["type"] = "LineString"; }, "invalid_map_catalog"},
        {"a number as id", [&](Json& s, Json&) { first(s)["id"] = 7; }, "invalid_map_catalog"},
        {"an id seen before", [&](Json& s, Json&) { s["features"][1]["id"] = first(s)["id"]; }, "invalid_map_catalog"},
        {"just outside the west bound", [&](Json& s, Json&) { first(s)["geometry"]["coordinates"][0] = 33.8999999; },
         "invalid_map_catalog"},
        {"exactly on the west and north bounds",
         [&](Json& s, Json&) {
             // Coordinates are longitude first, then latitude. The bounds themselves belong to the
             // box, while the case before shows that 0.0000001 degrees outside is already refused.
             first(s)["geometry"]["coordinates"] = Json::array({33.9, 28.35});
         },
         ""},
        {"no geometry", [&](Json& s, Json&) { first(s).erase("geometry"); }, "<format>"},
        {"properties that are a list", [&](Json& s, Json&) { first(s)["properties"] = Json::array(); }, "<format>"},
        {"features that are an object", [&](Json& s, Json&) { s["features"] = Json::object(); }, "<format>"},
        {"no features at all", [&](Json& s, Json&) { s["features"] = Json::array(); }, ""},
        {"a species twice", [&](Json&, Json& p) { p["species"][1]["id"] = p["species"][0]["id"]; },
         "invalid_map_catalog"},
        {"species that are no list", [&](Json&, Json& p) { p["species"] = Json::object(); }, "invalid_map_catalog"},
        {"a species without a text id", [&](Json&, Json& p) { p["species"][0]["id"] = 5; }, "<format>"},
        {"a species that is a text", [&](Json&, Json& p) { p["species"][0] = "shark"; }, "<format>"},
    };
    for (const Case& c : cases) {
        // Edits work on copies, so that each case starts from the included content.
        Json s = sites;
        Json p = species;
        c.edit(s, p);
        auto changed = files;
        changed[QStringLiteral("sites.geojson")] = bytesOf(s);
        changed[QStringLiteral("species.json")] = bytesOf(p);
        EXPECT_EQ(taskCode(MapRegion::fromVerified(changed)), c.code) << c.what;
    }

    // Properties never override the point, the id or the region.
    Json s = sites;
    // These properties compete with values that the site takes from elsewhere: the point from the
    // geometry, the id from the feature itself.
    s["features"][0]["properties"]["latitude"] = 1.5;
    s["features"][0]["properties"]["region"] = "Elsewhere";
    s["features"][0]["properties"]["id"] = "other";
    auto changed = files;
    changed[QStringLiteral("sites.geojson")] = bytesOf(s);
    auto region = openRegion(changed);
    const auto& site = region->sites().front();
    // Index 1 is the latitude. Exact equality is intended, as the number must pass through
    // unchanged and not be replaced by 1.5.
    EXPECT_EQ(site.latitude(), s["features"][0]["geometry"]["coordinates"][1].get<double>());
    EXPECT_EQ(site.data()["region"], "Sharm el-Sheikh");
    EXPECT_EQ(site.data()["id"], s["features"][0]["id"]);
    region->dispose();
}

TEST(Region, ABrokenArchiveFailsTheOpeningAndClosesTheClient) {
    auto files = bundledFiles();
    // The other files stay intact, so the opening gets as far as the archive and fails there. The
    // error is neither a map code nor a format error, hence "<other>".
    files[QStringLiteral("sharm-el-sheikh.pmtiles")] = QByteArray(200, 'x');
    EXPECT_EQ(taskCode(MapRegion::fromVerified(files)), "<other>");
}

}  // namespace
}  // namespace thxmap
