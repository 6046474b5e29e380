// The tile rasterizer's rules, probed pixel by pixel: image sizes, zoom ranges, absent results, shared
// paints, dashes and their phase across a clip, gap widths, outlines, holes, circles, descendant tiles
// and raster colour filters. Tiles use extent 256, so source units are display units unless scaled.

#include "render_test_support.h"

#include <QPainter>

#include <cmath>

namespace vt {
namespace {

using namespace vt::test;
using vttest::mvt::Layer;

const TileKey kKey{10, 300, 400};

std::optional<QImage> render(const char* style, const std::vector<Layer>& layers, double dpr = 1, double zoom = 12,
                             TileKey tileKey = kKey) {
    const Theme theme = themeFrom(style);
    return TileRasterizer::rasterize(displayData(kKey, preparedTile(tileKey, layers)), theme, dpr, zoom);
}

Layer layerOf(std::vector<vttest::mvt::Feature> features, const char* name = "l") {
    return Layer{name, 256, 2, std::move(features)};
}

int alphaAt(const QImage& image, double x, double y) { return pixelAt(image, x, y).alpha(); }

TEST(TileRasterizer, ImageSizeFollowsTheDevicePixelRatio) {
    const Theme theme = themeFrom(R"([{"type": "background", "paint": {"background-color": "red"}}])");
    for (const auto& [dpr, size] : std::vector<std::pair<double, int>>{{1, 256}, {1.25, 320}, {1.5, 384}, {2, 512}}) {
        const auto image = TileRasterizer::rasterize(displayData(kKey, nullptr), theme, dpr, 5);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), QSize(size, size)) << dpr;
        EXPECT_EQ(image->format(), QImage::Format_ARGB32_Premultiplied);
    }
}

TEST(TileRasterizer, NothingDrawnIsAbsent) {
    const std::vector<Layer> tile = {layerOf({polygon({square(10, 10, 50, 50)}), points({{-10, 100}})})};
    const char* styles[] = {
        R"([{"type": "background", "paint": {"background-color": "#ff000000"}}])",
        R"([{"type": "symbol", "source": "s", "source-layer": "l", "layout": {"text-field": "x"}}])",
        R"([{"type": "fill", "source": "s", "source-layer": "missing"}])",
        R"([{"type": "fill", "source": "other", "source-layer": "l"}])",
        R"([{"type": "fill", "source": "s", "source-layer": "l", "paint": {"fill-color": "transparent"}}])",
        R"([{"type": "fill", "source": "s", "source-layer": "l", "minzoom": 13}])",
        R"([{"type": "line", "source": "s", "source-layer": "l", "paint": {"line-width": 0}}])",
        R"([{"type": "circle", "source": "s", "source-layer": "l", "paint": {"circle-radius": 5}}])",
    };
    for (const char* style : styles) EXPECT_FALSE(render(style, tile)) << style;
}

TEST(TileRasterizer, BackgroundOpacityCoversTheWholeTile) {
    const auto image = render(
        R"([{"type": "background", "paint": {"background-color": "#ff0000", "background-opacity": 0.5}}])", {}, 1.5);
    ASSERT_TRUE(image);
    for (const QPoint p : {QPoint(0, 0), QPoint(383, 0), QPoint(191, 191), QPoint(383, 383)}) {
        const QColor c = image->pixelColor(p);
        EXPECT_NEAR(c.alpha(), 128, 1);
        EXPECT_EQ(c.red(), 255);
    }
}

TEST(TileRasterizer, ZoomRangesAreHalfOpen) {
    const char* style =
        R"([{"type": "background", "minzoom": 11, "maxzoom": 14, "paint": {"background-color": "red"}}])";
    for (const auto& [zoom, drawn] :
         std::vector<std::pair<double, bool>>{{10.99, false}, {11, true}, {13.99, true}, {14, false}}) {
        EXPECT_EQ(render(style, {}, 1, zoom).has_value(), drawn) << zoom;
    }
}

// A layer that reads no property key can still read the feature through ["geometry-type"] and ["id"];
// its paint must then follow each feature.
TEST(TileRasterizer, SharedPaintOnlyForPaintsThatIgnoreTheFeature) {
    const std::vector<Layer> tile = {layerOf({
        polygon({square(0, 0, 100, 100)}, {}, 1),
        polygon({square(150, 0, 250, 100)}, {}, 2),
        line({{{0, 200}, {256, 200}}}, {}, 3),
        line({{{0, 230}, {256, 230}}}, {}, 4),
    })};
    const auto image = render(R"([
        {"type": "fill", "source": "s", "source-layer": "l",
         "paint": {"fill-color": ["match", ["geometry-type"], "Polygon", "#ff0000", "#0000ff"],
                   "fill-opacity": ["case", ["==", ["id"], 2], 0.5, 1]}},
        {"type": "line", "source": "s", "source-layer": "l",
         "paint": {"line-width": 6, "line-color": ["case", ["==", ["id"], 3], "#00ff00", "#ffff00"]}}])",
                              tile);
    ASSERT_TRUE(image);
    EXPECT_EQ(pixelAt(*image, 50, 50), QColor(255, 0, 0));
    const QColor translucent = pixelAt(*image, 200, 50);
    EXPECT_EQ(translucent.red(), 255);
    EXPECT_NEAR(translucent.alpha(), 128, 1);
    EXPECT_EQ(pixelAt(*image, 128, 200), QColor(0, 255, 0));
    EXPECT_EQ(pixelAt(*image, 128, 230), QColor(255, 255, 0));
}

// Whether the horizontal line at y = 128 is painted at each x (display units).
void expectDashes(const QImage& image, const std::vector<std::pair<double, bool>>& probes, double y = 128) {
    for (const auto& [x, on] : probes) {
        const int alpha = alphaAt(image, x, y);
        if (on) {
            EXPECT_GT(alpha, 200) << "at x = " << x;
        } else {
            EXPECT_EQ(alpha, 0) << "at x = " << x;
        }
    }
}

TEST(TileRasterizer, DashArrays) {
    const std::vector<Layer> tile = {layerOf({line({{{0, 128}, {256, 128}}})})};
    struct Case {
        const char* paint;
        std::vector<std::pair<double, bool>> probes;
    };
    const std::vector<Case> cases = {
        // One value: solid.
        {R"({"line-width": 3, "line-dasharray": [2]})", {{1, true}, {7.5, true}, {100, true}}},
        // Lengths are multiples of the width: 6 on, 3 off.
        {R"({"line-width": 3, "line-dasharray": [2, 1]})",
         {{3, true}, {7.5, false}, {12, true}, {16.5, false}, {20, true}}},
        // A length of 0 becomes 0.01 units: almost nothing is drawn.
        {R"({"line-width": 2, "line-dasharray": [0, 2]})", {{2, false}, {6, false}, {50.5, false}}},
        // Three values repeat every two passes: 1 on, 2 off, 3 on, then 1 off, 2 on, 3 off.
        {R"({"line-width": 2, "line-dasharray": [0.5, 1, 1.5]})",
         {{0.5, true}, {2, false}, {4.5, true}, {6.5, false}, {8, true}, {10.5, false}, {12.5, true}}},
    };
    for (const auto& c : cases) {
        const std::string style =
            std::string(R"([{"type": "line", "source": "s", "source-layer": "l", "paint": )") + c.paint + "}]";
        const auto image = render(style.c_str(), tile, 2);
        SCOPED_TRACE(c.paint);
        if (std::string(c.paint).find("[0, 2]") != std::string::npos && !image) continue;
        ASSERT_TRUE(image);
        expectDashes(*image, c.probes);
    }
}

// Two zooms coarser, the line is cut to the display tile plus 64 units; the pattern still counts from
// the line's own start, 768 units to the left of the tile, so there is no seam at the cut.
TEST(TileRasterizer, DashPhaseContinuesAcrossTheClip) {
    const TileKey display{2, 3, 0};
    const TileKey coarse{0, 0, 0};  // scale 4: the display tile is the right quarter of it
    const auto tile = preparedTile(coarse, {layerOf({line({{{0, 32}, {256, 32}}})})});
    struct Case {
        const char* dashes;
        std::vector<std::pair<double, bool>> probes;
    };
    const std::vector<Case> cases = {
        {"[2, 1]", {{1, true}, {3.5, true}, {4.5, false}, {5.5, false}, {6.5, true}, {10.5, false}}},
        {"[0.5, 1, 1.5]", {{0.5, true}, {2, false}, {4.5, true}, {6.5, false}, {8, true}, {10.5, false}, {12.5, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dashes);
        const std::string style = std::string(R"([{"type": "line", "source": "s", "source-layer": "l",
            "paint": {"line-width": 2, "line-dasharray": )") +
                                  c.dashes + "}}]";
        const auto image = TileRasterizer::rasterize(displayData(display, tile), themeFrom(style.c_str()), 2, 1);
        ASSERT_TRUE(image);
        expectDashes(*image, c.probes);
    }
}

TEST(TileRasterizer, GapWidthDrawsTwoParallelLines) {
    const std::vector<Layer> tile = {layerOf({line({{{0, 128}, {256, 128}}})})};
    for (const char* dashes : {"null", "[4, 4]"}) {
        SCOPED_TRACE(dashes);
        std::string paint = R"({"line-width": 1, "line-gap-width": 2, "line-color": "#0000ff")";
        if (std::string(dashes) != "null") paint += std::string(R"(, "line-dasharray": )") + dashes;
        paint += "}";
        const std::string style =
            std::string(R"([{"type": "line", "source": "s", "source-layer": "l", "paint": )") + paint + "}]";
        const auto image = render(style.c_str(), tile, 2);
        ASSERT_TRUE(image);
        for (const auto& [y, on] : std::vector<std::pair<double, bool>>{{125.5, false},
                                                                        {126.5, true},
                                                                        {127.5, false},
                                                                        {128, false},
                                                                        {128.5, false},
                                                                        {129.5, true},
                                                                        {130.5, false}}) {
            const QColor c = pixelAt(*image, 2, y);
            EXPECT_EQ(c.alpha() > 200, on) << "at y = " << y;
            if (on) {
                EXPECT_EQ(c.blue(), 255);
            }
        }
        if (std::string(dashes) != "null") {
            EXPECT_EQ(alphaAt(*image, 6, 126.5), 0);
            EXPECT_GT(alphaAt(*image, 10, 126.5), 200);
        }
    }
}

TEST(TileRasterizer, TransparentFillDrawsOnlyItsOutline) {
    const auto image = render(R"([{"type": "fill", "source": "s", "source-layer": "l",
        "paint": {"fill-color": "transparent", "fill-outline-color": "#ff0000"}}])",
                              {layerOf({polygon({square(64, 64, 192, 192)})})}, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(alphaAt(*image, 128, 128), 0);
    EXPECT_GT(alphaAt(*image, 128, 64), 100);
    EXPECT_EQ(alphaAt(*image, 128, 65), 0);  // 0.6 units wide, centred on the edge
    EXPECT_EQ(pixelAt(*image, 128, 64).red(), 255);
}

TEST(TileRasterizer, HolesStayEmpty) {
    const auto image =
        render(R"([{"type": "fill", "source": "s", "source-layer": "l", "paint": {"fill-color": "#00ff00"}}])",
               {layerOf({polygon({square(20, 20, 236, 236), squareReversed(100, 100, 156, 156)})})});
    ASSERT_TRUE(image);
    EXPECT_EQ(pixelAt(*image, 50, 50), QColor(0, 255, 0));
    EXPECT_EQ(alphaAt(*image, 128, 128), 0);
}

TEST(TileRasterizer, CirclesAreCulledByRadiusAndStroke) {
    const std::vector<Layer> beyondRight = {layerOf({points({{300, 128}})})};
    const char* reaching = R"([{"type": "circle", "source": "s", "source-layer": "l",
        "paint": {"circle-radius": 40, "circle-stroke-width": 4}}])";
    const char* short_ = R"([{"type": "circle", "source": "s", "source-layer": "l",
        "paint": {"circle-radius": 40, "circle-stroke-width": 3.9}}])";
    EXPECT_TRUE(render(reaching, beyondRight));
    EXPECT_FALSE(render(short_, beyondRight));
    EXPECT_FALSE(render(R"([{"type": "circle", "source": "s", "source-layer": "l", "paint": {"circle-radius": 5}}])",
                        {layerOf({points({{-10, 128}})})}));
    const auto inside = render(R"([{"type": "circle", "source": "s", "source-layer": "l",
        "paint": {"circle-radius": 10, "circle-color": "#ff0000", "circle-stroke-width": 2, "circle-stroke-color": "#0000ff"}}])",
                               {layerOf({points({{100, 100}})})}, 2);
    ASSERT_TRUE(inside);
    EXPECT_EQ(pixelAt(*inside, 100, 100), QColor(255, 0, 0));
    EXPECT_EQ(pixelAt(*inside, 110.25, 100), QColor(0, 0, 255));
    EXPECT_EQ(alphaAt(*inside, 112.5, 100), 0);
}

// Tiles that stand in for a missing one never paint lines and fills outside their own square, also
// when they are at the display tile's own zoom (the neighbours of the display tile); circles may.
TEST(TileRasterizer, DescendantTilesStayInTheirOwnSquare) {
    const TileKey display{10, 2, 2};
    const std::vector<Layer> buffered = {layerOf({
        polygon({square(-40, 10, 300, 60)}),
        line({{{-40, 100}, {300, 100}}}),
        points({{270, 200}}),
    })};
    DisplayTileData data{display, {}, {}, {}, {}};
    data.descendantSources[QStringLiteral("s")] = {
        preparedTile({10, 1, 2}, buffered),  // the left neighbour at the display zoom
        preparedTile({11, 4, 4}, buffered),  // the north-west child
    };
    const Theme theme = themeFrom(R"([
        {"type": "fill", "source": "s", "source-layer": "l", "paint": {"fill-color": "#ff000080"}},
        {"type": "line", "source": "s", "source-layer": "l", "paint": {"line-width": 4, "line-color": "#0000ff"}},
        {"type": "circle", "source": "s", "source-layer": "l", "paint": {"circle-radius": 10, "circle-color": "#00ff00"}}])");
    const auto image = TileRasterizer::rasterize(data, theme, 2, 9);
    ASSERT_TRUE(image);
    // The neighbour's buffer reaches 44 units into the display tile: only its circle shows.
    EXPECT_EQ(alphaAt(*image, 20, 45), 0);
    EXPECT_EQ(alphaAt(*image, 20, 100), 0);
    EXPECT_EQ(pixelAt(*image, 14, 200), QColor(0, 255, 0));
    // The child covers (0, 0)–(128, 128): its polygon and line end at its edge, its circle does not.
    EXPECT_NEAR(alphaAt(*image, 60, 17), 128, 1);
    EXPECT_EQ(alphaAt(*image, 130, 17), 0);
    EXPECT_GT(alphaAt(*image, 60, 50), 200);
    EXPECT_EQ(alphaAt(*image, 130, 50), 0);
    EXPECT_EQ(pixelAt(*image, 135, 100), QColor(0, 255, 0));
}

// The strokes of a tile that stands in for a missing one are cut along its square: no ink beyond it
// (no cap, no corner of an end cut at a slant), and inside it every pixel as if the line went on:
// no notch where a slanted end would stop short. Lines leave the square at a slant with butt,
// square and round caps, thin and wide (the filler's strokes and the painter's), and an outline.
TEST(TileRasterizer, StrokesOfAStandInTileEndExactlyAtItsSquare) {
    auto kind = [](const char* k) {
        return std::vector<std::pair<std::string, vttest::mvt::Value>>{{"k", std::string(k)}};
    };
    const std::vector<vttest::mvt::Feature> features = {
        line({{{200, 40}, {320, 100}}}, kind("butt")),   line({{{60, 200}, {120, 330}}}, kind("square")),
        line({{{180, 220}, {300, 180}}}, kind("round")), line({{{150, 150}, {300, 300}}}, kind("thin")),
        line({{{-60, 20}, {90, -50}}}, kind("butt")),    polygon({square(220, 120, 290, 170)}, kind("outline")),
    };
    const Theme theme = themeFrom(R"([
        {"type": "line", "source": "s", "source-layer": "l", "filter": ["==", ["get", "k"], "butt"],
         "paint": {"line-width": 6, "line-color": "#0000ff"}},
        {"type": "line", "source": "s", "source-layer": "l", "filter": ["==", ["get", "k"], "square"],
         "layout": {"line-cap": "square"}, "paint": {"line-width": 5, "line-color": "#cc0000c0"}},
        {"type": "line", "source": "s", "source-layer": "l", "filter": ["==", ["get", "k"], "round"],
         "layout": {"line-cap": "round"}, "paint": {"line-width": 4, "line-color": "#008800"}},
        {"type": "line", "source": "s", "source-layer": "l", "filter": ["==", ["get", "k"], "thin"],
         "paint": {"line-width": 1, "line-color": "#000000"}},
        {"type": "line", "source": "s", "source-layer": "l", "filter": ["==", ["get", "k"], "outline"],
         "paint": {"line-width": 3, "line-color": "#884400"}}])");
    const TileKey display{10, 2, 2};
    // The north-west child (extent 256, its square (0, 0)–(128, 128) in display units) stands in;
    // the same coordinates at extent 512 in the display tile's own data tile are the uncut lines.
    DisplayTileData standIn{display, {}, {}, {}, {}};
    standIn.descendantSources[QStringLiteral("s")] = {preparedTile({11, 4, 4}, {Layer{"l", 256, 2, features}})};
    const DisplayTileData uncut = displayData(display, preparedTile(display, {Layer{"l", 512, 2, features}}));
    for (const double dpr : {1.0, 2.0}) {
        const auto cut = TileRasterizer::rasterize(standIn, theme, dpr, 9);
        const auto whole = TileRasterizer::rasterize(uncut, theme, dpr, 9);
        ASSERT_TRUE(cut && whole);
        const int edge = int(128 * dpr);
        int inkOutside = 0, uncutOutside = 0, worstInside = 0;
        for (int y = 0; y < cut->height(); ++y) {
            for (int x = 0; x < cut->width(); ++x) {
                const QRgb a = cut->pixel(x, y), b = whole->pixel(x, y);
                if (x >= edge || y >= edge) {
                    inkOutside += qAlpha(a) > 0;
                    uncutOutside += qAlpha(b) > 0;
                    continue;
                }
                worstInside = std::max({worstInside, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                        std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        }
        EXPECT_GT(uncutOutside, 0) << "dpr " << dpr;  // the lines do leave the square
        EXPECT_EQ(inkOutside, 0) << "dpr " << dpr;
        EXPECT_LE(worstInside, 2) << "dpr " << dpr;
    }
}

TEST(TileRasterizer, RasterLayersAndTheirColourFilter) {
    auto rasterLayer = [](const char* paint) {
        const Theme theme =
            themeFrom((std::string(R"([{"type": "raster", "source": "r", "paint": )") + paint + "}]").c_str());
        return std::dynamic_pointer_cast<const RasterThemeLayer>(theme.layers.at(0));
    };
    EXPECT_FALSE(detail::rasterColorFilter(*rasterLayer("{}"), 5));
    EXPECT_FALSE(detail::rasterColorFilter(*rasterLayer(R"({"raster-hue-rotate": 360})"), 5));
    const auto grey = detail::rasterColorFilter(*rasterLayer(R"({"raster-saturation": -1})"), 5);
    ASSERT_TRUE(grey);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) EXPECT_NEAR((*grey)[5 * row + col], 1.0 / 3, 1e-9);
    }

    QImage red(64, 64, QImage::Format_ARGB32_Premultiplied);
    red.fill(QColor(255, 0, 0));
    DisplayTileData data{kKey, {}, {}, {}, {}};
    data.rasters[QStringLiteral("r")] = std::make_shared<RasterTile>(TileKey{9, 150, 200}, ImageHandle(red));
    const Theme plain = themeFrom(R"([{"type": "raster", "source": "r", "paint": {"raster-opacity": 0.5}}])");
    const auto drawn = TileRasterizer::rasterize(data, plain, 1, 9);
    ASSERT_TRUE(drawn);
    EXPECT_EQ(pixelAt(*drawn, 128, 128).red(), 255);
    EXPECT_NEAR(pixelAt(*drawn, 128, 128).alpha(), 128, 1);
    const Theme greyed = themeFrom(R"([{"type": "raster", "source": "r", "paint": {"raster-saturation": -1}}])");
    const auto filtered = TileRasterizer::rasterize(data, greyed, 1, 9);
    ASSERT_TRUE(filtered);
    const QColor g = pixelAt(*filtered, 128, 128);
    EXPECT_NEAR(g.red(), 85, 1);
    EXPECT_EQ(g.red(), g.green());
    EXPECT_EQ(g.green(), g.blue());
}

TEST(TileRasterizer, TransformsBetweenZooms) {
    struct Case {
        TileKey display;
        TileKey source;
        double scale, offsetX, offsetY;
    };
    const std::vector<Case> cases = {
        {{10, 300, 400}, {9, 150, 200}, 0.125, 0, 0},
        {{10, 301, 401}, {9, 150, 200}, 0.125, -256, -256},
        {{2, 3, 0}, {0, 0, 0}, 0.25, -768, 0},
        {{2, -1, 0}, {1, 1, 0}, 0.125, -256, 0},  // an unwrapped column draws its wrapped data tile
        {{10, 2, 2}, {11, 5, 4}, 1.0 / 32, 128, 0},
        {{10, 2, 2}, {10, 1, 2}, 1.0 / 16, -256, 0},  // the left neighbour
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display.toString().toStdString() + " from " + c.source.toString().toStdString());
        const SourceTransform t = SourceTransform::forDisplay(c.display, c.source, 4096);
        EXPECT_DOUBLE_EQ(t.scale, c.scale);
        EXPECT_DOUBLE_EQ(t.offsetX, c.offsetX);
        EXPECT_DOUBLE_EQ(t.offsetY, c.offsetY);
    }
}

}  // namespace
}  // namespace vt
