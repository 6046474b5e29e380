// The region map view over the included region: markers of the places inside it, the status and
// zoom overlays, the camera's limits, the attribution footer and dialog; and its pictures.

#include "ui/map/region_map.h"

#include "ui_fixtures.h"

#include "layer/vector_tile_layer.h"
#include "map/region_package_manager.h"
#include "map_view/map_view.h"
#include "map_view/marker_layer.h"
#include "test_support.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

using thalassix::DiveRegionMap;
using thalassix::Json;
using thalassix::MapRegion;

std::unique_ptr<MapRegion> includedRegion() {
    const auto spec = thalassix::builtinMapPackageSpec();
    QMap<QString, QByteArray> files;
    for (const auto& file : spec.files) {
        files.insert(file.name, thxtest::runTask(thalassix::MapPackageManager::loadBundledAsset(
                                    QStringLiteral("assets/map_packages/") + spec.id + QLatin1Char('/') + file.name)));
    }
    return thxtest::runTask(MapRegion::fromVerified(std::move(files)), 30000);
}

struct RegionMapTest : ::testing::Test {
    static void SetUpTestSuite() { region = includedRegion().release(); }
    static void TearDownTestSuite() {
        region->dispose();
        delete region;
        region = nullptr;
    }

    static std::vector<Json> sites(std::size_t count) {
        std::vector<Json> places;
        for (const auto& site : region->sites()) {
            if (places.size() == count) break;
            places.push_back(site.data());
        }
        return places;
    }

    static MapRegion* region;
};
MapRegion* RegionMapTest::region = nullptr;

Json place(double latitude, double longitude, Json name = "Site") {
    return Json{{"latitude", latitude}, {"longitude", longitude}, {"name", std::move(name)}};
}

TEST_F(RegionMapTest, MarksOnlyNumericPlacesInsideTheBoxAndCountsThemInTheStatus) {
    // The box is [33.9, 27.55, 34.7, 28.35].
    std::vector<Json> places = {place(27.55, 33.9),
                                place(28.35, 34.7, 42),
                                place(27.5499999, 34.2),
                                place(28.0, 34.7000001),
                                Json{{"latitude", "28.0"}, {"longitude", 34.2}},
                                Json{{"name", "nowhere"}}};
    Json picked;
    DiveRegionMap map(
        *region, places, false, true, [&](const Json& p) { picked = p; }, nullptr);
    map.resize(640, 420);
    map.show();
    ASSERT_EQ(map.visiblePlaces().size(), 2u);
    ASSERT_EQ(map.markerLayer()->markers().size(), 2u);
    EXPECT_EQ(map.markerLayer()->markers()[1].toolTip, QStringLiteral("42"));  // a name's text form
    EXPECT_EQ(map.statusLabel()->text(), QStringLiteral("My sites · 2 in map region"));
    map.setGerman(true);
    EXPECT_EQ(map.statusLabel()->text(), QStringLiteral("Eigene Plätze · 2 im Kartengebiet"));
    EXPECT_EQ(map.zoomInButton()->toolTip(), QStringLiteral("Vergrößern"));
    map.setOwnMode(false);
    EXPECT_EQ(map.statusLabel()->text(), QStringLiteral("Öffentlicher Katalog · keine Besuche"));
    map.setGerman(false);
    EXPECT_EQ(map.statusLabel()->text(), QStringLiteral("Public catalog · not visits"));
    map.setStatusText(QStringLiteral("Shared by buddies"));
    EXPECT_EQ(map.statusLabel()->text(), QStringLiteral("Shared by buddies"));

    // Pressing and releasing on a marker hands its place over.
    map.mapView()->controller()->move({27.55, 33.9}, 12);
    const QPointF at = map.mapView()->camera().latLngToScreen({27.55, 33.9});
    QTest::mousePress(map.mapView(), Qt::LeftButton, {}, at.toPoint());
    QTest::mouseRelease(map.mapView(), Qt::LeftButton, {}, at.toPoint());
    EXPECT_EQ(picked, places[0]);
}

TEST_F(RegionMapTest, CameraStaysWithinTheRegionAndItsZoomLimits) {
    bool attribution = false;
    DiveRegionMap map(*region, {}, false, false, nullptr, [&] { attribution = true; });
    map.resize(640, 420);
    map.show();
    const auto& camera = [&] { return map.mapView()->camera(); };
    EXPECT_DOUBLE_EQ(camera().zoom, 10.5);
    EXPECT_NEAR(camera().centre.latitude, (27.55 + 28.35) / 2, 1e-9);
    EXPECT_NEAR(camera().centre.longitude, (33.9 + 34.7) / 2, 1e-9);

    map.mapView()->controller()->move(camera().centre, 14.6);
    QTest::mouseClick(map.zoomInButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(camera().zoom, 15);
    QTest::mouseClick(map.zoomInButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(camera().zoom, 15);
    map.mapView()->controller()->move(camera().centre, 9.4);
    QTest::mouseClick(map.zoomOutButton(), Qt::LeftButton);
    EXPECT_DOUBLE_EQ(camera().zoom, 9);

    map.mapView()->panBy(QPointF(20000, 20000));  // far to the north-west
    EXPECT_TRUE(region->contains(camera().centre.latitude, camera().centre.longitude));
    EXPECT_NEAR(camera().centre.latitude, 28.35, 1e-6);
    EXPECT_NEAR(camera().centre.longitude, 33.9, 1e-6);

    QTest::mouseClick(map.attributionButton(), Qt::LeftButton);
    EXPECT_TRUE(attribution);
}

TEST_F(RegionMapTest, AttributionDialogListsTheRegionsSourcesAsSelectableText) {
    const QString text = thalassix::MapAttributionDialog::bodyText(*region, false);
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 10);
    EXPECT_EQ(lines[0], region->title(false));
    EXPECT_EQ(lines[1], region->coverage(false));
    EXPECT_EQ(lines[2], QString());
    // The basemap lines credit the shorelines the package holds, and nothing it does not ship.
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("GSHHG")));
    EXPECT_EQ(lines[4], QStringLiteral("LGPL-3"));
    EXPECT_FALSE(text.contains(QStringLiteral("OpenStreetMap")));
    EXPECT_EQ(lines[7], QStringLiteral("https://www.soest.hawaii.edu/pwessel/gshhg/"));
    EXPECT_EQ(lines[9], QStringLiteral("Historical regional species records – no guarantee of an encounter."));
    const auto& sources = region->attribution()["species"]["sources"];
    EXPECT_EQ(lines.size(), 10 + 5 * qsizetype(sources.size()));
    if (!sources.empty()) {
        EXPECT_EQ(lines[10], QString::fromStdString(sources[0]["title"].get<std::string>()));
    }

    thalassix::MapAttributionDialog dialog(*region, true);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Quellen & Lizenzen"));
    EXPECT_TRUE(dialog.body()->textInteractionFlags() & Qt::TextSelectableByMouse);
    thxtest::useTheme(true);
    dialog.show();
    thxtest::savePicture(dialog, QStringLiteral("region_map_attribution_de_dark"));
    thxtest::useTheme(false);
    thalassix::MapAttributionDialog english(*region, false);
    EXPECT_EQ(english.windowTitle(), QStringLiteral("Sources & licenses"));
    english.show();
    thxtest::savePicture(english, QStringLiteral("region_map_attribution_en"));
}

// Pictures: the included region at its minimum zoom, over the harbour at zoom 13, and rotated,
// with the catalog's markers; a large view at the minimum zoom as far out as the camera goes (a
// corner of the box), straight and turned; in both languages, light and dark.
TEST_F(RegionMapTest, Pictures) {
    struct Shot {
        const char* name;
        double zoom;
        double rotation;
        platform::LatLng centre;
        bool german;
        bool dark;
        bool ownMode;
        QSize size = {720, 480};
    };
    const platform::LatLng harbour{27.857, 34.287};  // Sharm el-Maya
    const platform::LatLng middle{(27.55 + 28.35) / 2, (33.9 + 34.7) / 2};
    std::vector<Json> places = sites(40);
    places.push_back(place(27.853, 34.289, "Harbour"));
    for (const Shot& shot :
         {Shot{"region_map_z9_en", 9, 0, middle, false, false, false},
          Shot{"region_map_z13_harbour_de_dark", 13, 0, harbour, true, true, false},
          Shot{"region_map_z13_rotated_en_dark", 13, 35, harbour, false, true, true},
          Shot{"region_map_z11_rotated_de", 11, -20, middle, true, false, true},
          Shot{"region_map_z9_northwest_corner_en", 9, 0, {28.35, 33.9}, false, false, false, {1600, 1000}},
          Shot{"region_map_z9_southeast_corner_rotated_de_dark",
               9,
               40,
               {27.55, 34.7},
               true,
               true,
               true,
               {1600, 1000}}}) {
        thxtest::useTheme(shot.dark);
        DiveRegionMap map(*region, places, shot.german, shot.ownMode, nullptr, nullptr);
        map.resize(shot.size);
        map.show();
        map.mapView()->controller()->moveAndRotate(shot.centre, shot.zoom, shot.rotation);
        // The large turned views render well over a hundred tiles and labels, one after another on the
        // window's thread: under the sanitizers that is seconds of work alone and minutes on a core
        // shared with a parallel run, so the bound is set to stop a hang, not to time the drawing.
        ASSERT_TRUE(thxtest::waitUntil([&] { return map.tileLayer()->isComplete(); }, 300000)) << shot.name;
        thxtest::savePicture(map, QString::fromLatin1(shot.name));
    }
    thxtest::useTheme(false);
}

}  // namespace
