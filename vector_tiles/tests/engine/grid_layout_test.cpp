/*
 * Checks which tiles a camera needs, where they are drawn, and when older tiles may let go of
 * their labels. The layout tests place the camera by world pixel through cameraAt, so the expected
 * columns and rows follow from dividing pixel edges by 256. The retention tests need no camera:
 * they pass hand-built TileStatus lists to free functions and compare the yes or no that comes
 * back.
 */
#include "grid/grid_layout.h"
#include "grid/tile_retention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using vt::GridCamera;
using vt::GridLayout;
using vt::TileKey;
using vt::TileStatus;

namespace {

// The longitude and latitude of a world pixel at an integer zoom (inverse web Mercator).
GridCamera cameraAt(double px, double py, int zoom, double fractionalZoom, double width, double height) {
    // The world is 256 * 2^zoom pixels wide, so pixel (512, 512) at zoom 2 is the middle of 1024
    // and gives longitude and latitude 0. The zoom used here only places the centre;
    // fractionalZoom is what the camera reports.
    const double world = 256.0 * std::ldexp(1.0, zoom);
    const double lon = px / world * 360.0 - 180.0;
    const double lat = std::atan(std::sinh(M_PI * (1.0 - 2.0 * py / world))) * 180.0 / M_PI;
    return {fractionalZoom, lat, lon, width, height};
}

}  // namespace

TEST(GridLayout, ForCameraZoomAndRanges) {
    // The view covers x 256 to 768 and y 384 to 640. The lower edge is floored and widened by one
    // tile, the upper edge is rounded up: columns 1 - 1 = 0 to 3, rows 1 - 1 = 0 to 3.
    EXPECT_EQ(GridLayout::forCamera(cameraAt(512, 512, 2, 2, 512, 256)), GridLayout(2, 0, 3, 0, 3));

    struct Case {
        double zoom;
        int gridZoom;
    };
    // The grid zoom is the floor of the camera zoom, held to 0 to 30; a NaN zoom falls back to 0.
    for (const auto& c : {Case{3.7, 3}, Case{-0.5, 0}, Case{31.2, 30}, Case{0, 0}, Case{std::nan(""), 0}}) {
        EXPECT_EQ(GridLayout::forCamera({c.zoom, 10, 20, 800, 600}).zoom, c.gridZoom) << c.zoom;
    }
    // Scale 2^0.7 halves the box less than zoom 4 would: at 3.7 a 1024-pixel-wide view spans
    // 1024 / 2^0.7 ≈ 630 pixels of zoom 3 around the centre.
    const auto g = GridLayout::forCamera(cameraAt(1024, 1024, 3, 3.7, 1024, 256));
    // Half the view is about 315 pixels of zoom 3, so it spans roughly 709 to 1339 and the columns
    // run from 2 - 1 = 1 to 6.
    const double hw = 1024 / (2 * std::exp2(0.7));
    EXPECT_EQ(g.minX, static_cast<std::int64_t>(std::floor((1024 - hw) / 256)) - 1);
    EXPECT_EQ(g.maxX, static_cast<std::int64_t>(std::ceil((1024 + hw) / 256)));

    // At zoom 0 rows stay on the one world row while columns reach beyond it.
    const auto z0 = GridLayout::forCamera(cameraAt(128, 128, 0, 0, 256, 256));
    EXPECT_EQ(z0.minY, 0);
    EXPECT_EQ(z0.maxY, 0);
    EXPECT_LE(z0.minX, -1);
    EXPECT_GE(z0.maxX, 1);

    // Near the poles rows are clamped to the world.
    const auto north = GridLayout::forCamera({5, 89.9, 0, 400, 400});
    // The centre is held at the world's edge, so 200 pixels of view reach into row 0 only, and
    // rounding up gives 1. In the south the range starts at 31 - 1 = 30 and stops at 31, the last
    // row of zoom 5.
    EXPECT_EQ(north.minY, 0);
    EXPECT_EQ(north.maxY, 1);
    const auto south = GridLayout::forCamera({5, -89.9, 0, 400, 400});
    EXPECT_EQ(south.minY, 30);
    EXPECT_EQ(south.maxY, 31);
}

TEST(GridLayout, ForMapViewCamera) {
    platform::MapCamera camera;
    camera.centre = platform::unproject(QPointF(600, 600), 2);
    camera.zoom = 2;
    camera.viewportSize = QSizeF(512, 256);
    // The view spans x 344 to 856, which rounds up to column 4, one past the last world column 3:
    // columns may run over the edge, rows may not.
    EXPECT_EQ(GridLayout::forCamera(camera), GridLayout(2, 0, 4, 0, 3));
    // Turned a quarter, the box around the viewport is 256 wide and 512 tall.
    camera.rotation = 90;
    // Now y spans 344 to 856 and would reach row 4, but is clamped to 3.
    EXPECT_EQ(GridLayout::forCamera(camera), GridLayout(2, 0, 3, 0, 3));
}

TEST(GridLayout, KeysByDistanceEqualityAndRect) {
    const GridLayout grid(4, 2, 4, 5, 7);
    const auto keys = grid.keysByDistance();
    ASSERT_EQ(keys.size(), 9u);
    // The middle tile comes first, then its four edge neighbours, then the corners at indices 5 to
    // 8. The order among equally distant tiles is left open.
    EXPECT_EQ(keys.front(), TileKey(4, 3, 6));
    const std::unordered_set<TileKey> corners{{4, 2, 5}, {4, 4, 5}, {4, 2, 7}, {4, 4, 7}};
    for (std::size_t i = 5; i < 9; ++i) EXPECT_TRUE(corners.count(keys[i])) << keys[i].toString().toStdString();
    EXPECT_TRUE(GridLayout(4, 0, 0, 0, 0).keysByDistance().size() == 1);

    EXPECT_EQ(GridLayout(3, -1, 2, 0, 7), GridLayout(3, -1, 2, 0, 7));
    EXPECT_FALSE(GridLayout(3, -1, 2, 0, 7) == GridLayout(3, -1, 2, 0, 6));
    EXPECT_EQ(vt::GridLayoutHash{}(GridLayout(3, -1, 2, 0, 7)), vt::GridLayoutHash{}(GridLayout(3, -1, 2, 0, 7)));

    EXPECT_EQ(vt::displayTileRect(TileKey(2, 1, 3), 2), QRectF(256, 768, 256, 256));
    // One zoom level further in, a tile is drawn twice as large, and column -1 lies left of the
    // origin at -512.
    EXPECT_EQ(vt::displayTileRect(TileKey(2, -1, 0), 3), QRectF(-512, 0, 512, 512));
    const auto half = vt::displayTileRect(TileKey(3, 2, 2), 2.5);
    EXPECT_DOUBLE_EQ(half.width(), 256 * std::exp2(-0.5));
    EXPECT_DOUBLE_EQ(half.left(), 2 * half.width());
}

TEST(TileRetention, CurrentLevelReady) {
    const TileKey k{3, 1, 1};
    // An empty list counts as ready. Otherwise every status needs its second flag set and its
    // third, loading, clear; the first, symbols, makes no difference.
    EXPECT_TRUE(vt::currentLevelReady({}));
    EXPECT_TRUE(vt::currentLevelReady({{false, true, false, k}, {true, true, false, k}}));
    EXPECT_FALSE(vt::currentLevelReady({{false, true, false, k}, {false, true, true, k}}));
    EXPECT_FALSE(vt::currentLevelReady({{false, false, false, k}}));
}

// The cases fit one rule: a retained tile with labels must keep them while no current tile
// overlaps it, or while an overlapping one is still loading without labels.
TEST(TileRetention, RetainedSymbolsNeeded) {
    const TileKey retained{5, 10, 7};
    // Tile (5, 10, 7) has its four children at zoom 6 in columns 20 and 21, rows 14 and 15.
    auto child = [](std::int64_t dx, std::int64_t dy) { return TileKey{6, 20 + dx, 14 + dy}; };
    auto status = [](TileKey key, bool loading, bool symbols) { return TileStatus{symbols, true, loading, key}; };
    struct Case {
        const char* name;
        std::vector<TileStatus> statuses;
        bool hasSymbols;
        bool needed;
    };
    // Overlap works in both directions: (4, 5, 3) is the parent of the retained tile, as 10 / 2 =
    // 5 and 7 / 2 rounds down to 3, while (6, 22, 14) belongs to its neighbour in column 11.
    const Case cases[] = {
        {"no labels of its own", {status(child(1, 0), true, false)}, false, false},
        {"a child loading without labels",
         {status(child(0, 0), false, true), status(child(1, 0), true, false)},
         true,
         true},
        {"children labelled or done",
         {status(child(0, 0), false, true), status(child(1, 0), true, true), status(child(0, 1), false, false),
          status(child(1, 1), false, true)},
         true,
         false},
        {"nothing over it", {status({6, 22, 14}, true, false), status({5, 11, 7}, true, false)}, true, true},
        {"no current tiles", {}, true, true},
        {"same key loading unlabelled", {status(retained, true, false)}, true, true},
        {"coarser current tile covers it", {status({4, 5, 3}, false, true)}, true, false},
        {"coarser current tile loading", {status({4, 5, 3}, true, false)}, true, true},
        {"other column at coarser zoom", {status({4, 4, 3}, false, true)}, true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vt::retainedSymbolsNeeded(c.statuses, c.hasSymbols, retained), c.needed) << c.name;
    }
}
