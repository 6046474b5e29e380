// Pictures of whole tiles compared with stored references: a small style over shapes of every kind,
// the dive map's own style over a synthetic coast, and a provisional render from finer tiles.

#include "render_test_support.h"

#include <QFile>

#include <cmath>

namespace vt {
namespace {

using namespace vt::test;
using vttest::mvt::Feature;
using vttest::mvt::Layer;

// The data tile and the display tile share one key, so the layers' 256 units span the whole
// picture. Several shapes deliberately cross the border to exercise the buffer around the tile.
TEST(GoldenImages, ShapesOfEveryKind) {
    const TileKey key{14, 8000, 5000};
    std::vector<QPoint> zigzag;
    // Nine points from x = 20 to x = 236, at y = 120 for even steps and 150 for odd ones, give
    // sharp corners for the round joins.
    for (int i = 0; i <= 8; ++i) zigzag.push_back({20 + i * 27, i % 2 ? 150 : 120});
    // The reversed square lies wholly within the park's outer ring and, being wound the other way,
    // is a hole in it. The point at x = -6 has its centre outside the tile, but a radius of 8 plus
    // a stroke of 2 reaches 4 units into it.
    const std::vector<Layer> tile = {
        Layer{"areas",
              256,
              2,
              {polygon({square(16, 16, 120, 100), squareReversed(48, 40, 88, 76)}, {{"kind", std::string("park")}}),
               // beyond the right and top edges, in the buffer
               polygon({{{170, -30}, {300, -30}, {300, 90}, {200, 60}}}, {{"kind", std::string("water")}})}},
        Layer{"lines",
              256,
              2,
              {line({zigzag}, {{"kind", std::string("zigzag")}}),
               line({{{-20, 190}, {280, 190}}}, {{"kind", std::string("dashed_round")}}),
               line({{{10, 215}, {246, 215}}}, {{"kind", std::string("dashed_square")}}),
               line({{{30, 240}, {226, 240}}}, {{"kind", std::string("gap")}})}},
        Layer{"pois", 256, 2, {points({{140, 60}, {250, 250}, {-6, 128}})}},
    };
    // Layers paint in list order, the circles last. Dash lengths are multiples of the line width:
    // [2, 2] at width 4 is 8 on and 8 off, and round caps add 2 at each end, leaving gaps of 4.
    // The water area has no case of its own in the match and takes the fallback colour.
    const Theme theme = themeFrom(R"([
        {"type": "background", "paint": {"background-color": "#f4f1ea"}},
        {"type": "fill", "source": "s", "source-layer": "areas",
         "paint": {"fill-color": ["match", ["get", "kind"], "park", "#6aa84f", "#3d85c6"], "fill-opacity": 0.8,
                   "fill-outline-color": "#274e13"}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["==", ["get", "kind"], "zigzag"],
         "layout": {"line-join": "round", "line-cap": "round"}, "paint": {"line-width": 6, "line-color": "#cc0000"}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["==", ["get", "kind"], "dashed_round"],
         "layout": {"line-cap": "round"}, "paint": {"line-width": 4, "line-dasharray": [2, 2], "line-color": "#134f5c"}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["==", ["get", "kind"], "dashed_square"],
         "layout": {"line-cap": "square"}, "paint": {"line-width": 3, "line-dasharray": [1, 3], "line-color": "#7f6000"}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["==", ["get", "kind"], "gap"],
         "paint": {"line-width": 2, "line-gap-width": 4, "line-color": "#674ea7"}},
        {"type": "circle", "source": "s", "source-layer": "pois",
         "paint": {"circle-radius": 8, "circle-color": "#ff9900", "circle-stroke-width": 2, "circle-stroke-color": "#000000"}}])");
    // The style zoom is one below the tile's level: 13 here for level 14, as the other tests pass
    // 10 for level 11 and 11 for level 12.
    const auto image = TileRasterizer::rasterize(displayData(key, preparedTile(key, tile)), theme, 2, 13);
    ASSERT_TRUE(image);
    expectMatchesGolden(*image, QStringLiteral("shapes"));
}

// An unreadable fixture yields an empty theme instead of an error, so a caller has to check the
// layers before trusting a picture.
Theme diveMapStyle() {
    QFile file(testDir() + QStringLiteral("/style/fixtures/dive_map_style.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return ThemeReader().read(Json::parse(file.readAll().toStdString()));
}

// A coast across a data tile: land in the north-east, sea in the south-west, with a bay, an island,
// a harbour town of buildings, a park and roads (extent 4096).
std::vector<Layer> syntheticCoast() {
    std::vector<QPoint> coast;
    // The 65 points run from x = -64 to x = 4160, 64 units past the extent on both sides, so the
    // ends of the coast fall outside the tile.
    for (int i = 0; i <= 64; ++i) {
        const double t = i / 64.0;
        const double x = -64 + t * 4224;
        // y grows downwards, so the coast climbs from left to right with two sine waves on top.
        // The exponential pulls it up by as much as 500 around t = 0.4, near x = 1626, which cuts
        // the bay.
        const double y = 2600 - 2400 * t + 180 * std::sin(t * 19) + 90 * std::sin(t * 53) -
                         500 * std::exp(-std::pow((t - 0.4) / 0.06, 2));
        coast.push_back({int(x), int(y)});
    }
    std::vector<QPoint> land = coast;
    land.push_back({4160, -64});
    land.push_back({-64, -64});
    std::vector<QPoint> sea = coast;
    std::reverse(sea.begin(), sea.end());
    sea.insert(sea.begin(), {-64, 4160});
    sea.push_back({4160, 4160});
    std::vector<QPoint> island;
    // Steps of 15 degrees with a radius swinging between 200 and 320 give three lobes. The loop
    // stops before repeating the first point, since the ring closes itself.
    for (int i = 0; i < 24; ++i) {
        const double a = -i * 2 * M_PI / 24;
        const double r = 260 + 60 * std::sin(3 * a);
        island.push_back({int(2700 + r * std::cos(a)), int(2900 + r * std::sin(a))});
    }
    Layer earth{"earth", 4096, 2, {polygon({land}), polygon({island})}};
    Layer water{"water", 4096, 2, {polygon({sea}), line({{{300, 600}, {700, 900}, {900, 1400}}})}};
    Layer landuse{"landuse", 4096, 2, {polygon({{{900, 300}, {1500, 250}, {1600, 800}, {1000, 900}}})}};
    Layer roads{"roads",
                4096,
                2,
                {line({{{-64, 1200}, {800, 1000}, {1400, 1050}, {2200, 600}, {4160, 400}}}),
                 line({{{1400, 1050}, {1350, 200}, {1500, -64}}}), line({{{800, 1000}, {650, 1500}}})}};
    Layer buildings{"buildings", 4096, 2, {}};
    // The 24 buildings are 55 by 45 units with gaps of 35, odd rows shifted by 30. They end at x =
    // 1035 and y = 1385, inside the quarter from 0 to 2048 that the pictures draw; moved beyond
    // it, they would drop out of view.
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 6; ++col) {
            const int x = 500 + col * 90 + (row % 2) * 30;
            const int y = 1100 + row * 80;
            buildings.features.push_back(polygon({square(x, y, x + 55, y + 45)}));
        }
    }
    return {earth, water, landuse, roads, buildings};
}

TEST(GoldenImages, DiveMapStyleOverASyntheticCoast) {
    const Theme theme = diveMapStyle();
    // This also stops the test when the fixture could not be read, before an empty theme reaches
    // the rasterizer.
    ASSERT_EQ(theme.layers.size(), 6u);
    // Display tile 13/4400/2800 draws the north-west quarter of its data tile 12/2200/1400.
    const TileKey display{13, 4400, 2800};
    const auto tile = preparedTile({12, 2200, 1400}, syntheticCoast());
    const auto image =
        TileRasterizer::rasterize(displayData(display, tile, QStringLiteral("base")), theme, 2, styleZoom(display.z));
    ASSERT_TRUE(image);
    expectMatchesGolden(*image, QStringLiteral("dive_map_coast"));
    // Below the buildings' zoom the same tile has none.
    const auto coarse = TileRasterizer::rasterize(
        displayData({11, 1100, 700}, preparedTile({10, 550, 350}, syntheticCoast()), QStringLiteral("base")), theme, 2,
        10);
    ASSERT_TRUE(coarse);
    expectMatchesGolden(*coarse, QStringLiteral("dive_map_coast_z11"));
}

// While a display tile's own data is missing it is drawn from finer tiles: a translucent area that
// covers all four children shows no darker strips where their buffers would overlap.
TEST(GoldenImages, ProvisionalRenderFromFinerTiles) {
    const TileKey display{12, 100, 100};
    // Only the key is set here; the tile's own data stays empty, leaving the finer tiles added
    // below as the sole source.
    DisplayTileData data{display, {}, {}, {}, {}};
    std::vector<PreparedTilePtr> children;
    for (const auto& [dx, dy] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        const TileKey child{13, 200 + dx, 200 + dy};
        // Each child's area reaches 128 units past its extent on every side. At half size that is
        // 4 of the picture's 256 pixels, so neighbours would overlap in a strip 8 pixels wide
        // unless each is cut at its own edge.
        const std::vector<Layer> layers = {
            Layer{"earth", 4096, 2, {polygon({square(-128, -128, 4224, 4224)})}},
            Layer{"roads", 4096, 2, {line({{{-128, 2048}, {4224, 2048}}}), line({{{1000, -128}, {3000, 4224}}})}},
        };
        children.push_back(preparedTile(child, layers));
    }
    data.descendantSources[QStringLiteral("base")] = children;
    // The area's alpha of 0x66 is 0.4, so painting it twice would cover 0.64 and show as a darker
    // strip. An opaque fill would hide such an overlap.
    const Theme theme = themeFrom(R"([
        {"type": "background", "paint": {"background-color": "#ffffff"}},
        {"type": "fill", "source": "base", "source-layer": "earth", "paint": {"fill-color": "#005aa066"}},
        {"type": "line", "source": "base", "source-layer": "roads",
         "paint": {"line-width": 3, "line-color": "#c8000080"}}])");
    const auto image = TileRasterizer::rasterize(data, theme, 1, 11);
    ASSERT_TRUE(image);
    // One uniform tint on both sides of the children's shared edges.
    EXPECT_EQ(pixelAt(*image, 127.5, 40), pixelAt(*image, 100, 40));
    // The samples at 127.5 lie within the possible overlap, those at 100 well outside it. All of
    // them keep clear of the roads, whose colour would otherwise upset the comparison.
    EXPECT_EQ(pixelAt(*image, 40, 127.5), pixelAt(*image, 40, 100));
    expectMatchesGolden(*image, QStringLiteral("provisional_children"));
}

}  // namespace
}  // namespace vt
