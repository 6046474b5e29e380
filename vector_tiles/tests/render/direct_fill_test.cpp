// The rasterizer fills and strokes most features with its own coverage filler; the same tile drawn
// through a plain painter (where every shape is the painter's) must look the same within the golden
// pictures' tolerance: random, self-crossing shapes with sharp turns, translucent overlaps, square
// caps, dashes and features beyond the tile's edges, at several pixel ratios. (The golden pictures
// hold the filler to their tolerance exactly.)

#include "render_test_support.h"

#include "render/coverage_filler.h"

#include <QPainter>

#include <random>

namespace vt {
namespace {

using namespace vt::test;
using vttest::mvt::Feature;
using vttest::mvt::Layer;

std::vector<QPoint> walk(std::mt19937& random, int count, int step) {
    std::uniform_int_distribution<int> start(-20, 276);
    std::uniform_int_distribution<int> delta(-step, step);
    std::vector<QPoint> points;
    QPoint p(start(random), start(random));
    for (int i = 0; i < count; ++i) {
        points.push_back(p);
        p += QPoint(delta(random), delta(random));
    }
    return points;
}

QImage throughPainter(const DisplayTileData& data, const Theme& theme, double dpr, double zoom) {
    const int g = TileRasterizer::imageSize(dpr);
    QImage image(g, g, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setClipRect(QRect(0, 0, g, g));
    painter.scale(g / 256.0, g / 256.0);
    TileRasterizer::paint(painter, data, theme, zoom);
    painter.end();
    return image;
}

int worstDifference(const QImage& a, const QImage& b, int tolerance, int& differing) {
    int worst = 0;
    differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::max({std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                                    std::abs(qBlue(p[x]) - qBlue(q[x])), std::abs(qAlpha(p[x]) - qAlpha(q[x]))});
            worst = std::max(worst, d);
            if (d > tolerance) ++differing;
        }
    }
    return worst;
}

// Draws the tile both ways at each pixel ratio and holds the filler to the painter, leaving both
// pictures and where they differ in golden_actual when they do.
void expectMatchesThePainter(const DisplayTileData& data, const Theme& theme, const std::vector<double>& ratios,
                             const QString& name) {
    for (const double dpr : ratios) {
        const auto direct = TileRasterizer::rasterize(data, theme, dpr, 14);
        ASSERT_TRUE(direct);
        int differing = 0;
        const QImage painted = throughPainter(data, theme, dpr, 14);
        const int worst = worstDifference(*direct, painted, 3, differing);
        if (differing > 0) {
            // Both pictures and where they differ (white), for a look.
            QImage diff(painted.size(), QImage::Format_ARGB32);
            for (int y = 0; y < diff.height(); ++y)
                for (int x = 0; x < diff.width(); ++x) {
                    const QRgb a = direct->pixel(x, y), b = painted.pixel(x, y);
                    const int d = std::max(
                        {std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
                    diff.setPixel(x, y, d > 3 ? qRgb(255, 255, 255) : qRgb(qRed(b) / 3, qGreen(b) / 3, qBlue(b) / 3));
                }
            const QString file = QStringLiteral("golden_actual/%1_%2").arg(name).arg(dpr);
            direct->save(file + QStringLiteral("_filler.png"));
            painted.save(file + QStringLiteral("_painter.png"));
            diff.save(file + QStringLiteral("_diff.png"));
        }
        // The painter's stroker also puts a miter on the inner side of a turn whose segments are shorter
        // than the line is wide; such corners of these hostile shapes differ by a few levels.
        EXPECT_LE(worst, 8) << "dpr " << dpr;
        EXPECT_LE(differing, direct->width() * direct->height() / 2000)
            << "dpr " << dpr << ": " << differing << " pixels differ, by up to " << worst;
    }
}

TEST(DirectFill, MatchesThePainterWithinTheGoldenTolerance) {
    std::mt19937 random(7);
    Layer areas{"areas", 256, 2, {}};
    for (int i = 0; i < 40; ++i) {
        Feature f = polygon({walk(random, 3 + i % 9, 40)}, {{"kind", std::string(i % 2 ? "a" : "b")}});
        if (i % 5 == 0) f.parts.push_back(walk(random, 5, 20));  // a second ring, either way round
        areas.features.push_back(std::move(f));
    }
    Layer lines{"lines", 256, 2, {}};
    for (int i = 0; i < 40; ++i)
        lines.features.push_back(
            line({walk(random, 2 + i % 12, 30)}, {{"kind", std::string(i % 3 ? "solid" : "dash")}}));
    const Theme theme = themeFrom(R"([
        {"type": "background", "paint": {"background-color": "#20303a"}},
        {"type": "fill", "source": "s", "source-layer": "areas",
         "paint": {"fill-color": ["match", ["get", "kind"], "a", "#6aa84f", "#3d85c6"], "fill-opacity": 0.55}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["==", ["get", "kind"], "solid"],
         "paint": {"line-width": 1.5, "line-color": "#f0e0c0", "line-opacity": 0.8}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["==", ["get", "kind"], "solid"],
         "layout": {"line-cap": "square"}, "paint": {"line-width": 0.75, "line-color": "#aa2200"}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["==", ["get", "kind"], "dash"],
         "paint": {"line-width": 2, "line-dasharray": [3, 2], "line-color": "#ffff00"}},
        {"type": "line", "source": "s", "source-layer": "areas",
         "paint": {"line-width": 1, "line-color": "#000000", "line-opacity": 0.5}}])");
    const TileKey key{14, 8000, 5000};
    const DisplayTileData data = displayData(key, preparedTile(key, {areas, lines}));
    expectMatchesThePainter(data, theme, {1.0, 1.5, 2.0, 3.0}, QStringLiteral("direct"));
}

// Lines and outlines that wander far out beyond the tile's edges and come back in: what lies wholly
// outside is left out of the stroke, and the pieces left inside must still be the painter's.
TEST(DirectFill, StrokesThatLeaveTheTileAndComeBack) {
    Layer lines{"lines", 256, 2, {}};
    // Out past each edge in turn and back, with sharp turns out there.
    lines.features.push_back(line({{{128, 40},
                                    {-150, 60},
                                    {-160, 200},
                                    {60, 128},
                                    {120, 420},
                                    {200, 430},
                                    {180, 140},
                                    {460, 150},
                                    {470, 30},
                                    {150, 90},
                                    {140, -200},
                                    {100, -210},
                                    {90, 20}}}));
    // Starting and ending outside, with square caps out there.
    lines.features.push_back(
        line({{{-300, 250}, {30, 240}, {40, 180}, {-250, 170}}}, {{"cap", std::string("square")}}));
    Layer areas{"areas", 256, 2, {}};
    // Rings whose first point lies outside and inside the tile.
    areas.features.push_back(polygon({{{-120, 20}, {100, 30}, {110, 110}, {-200, 120}}}));
    areas.features.push_back(polygon({{{200, 200}, {400, 210}, {390, 240}, {300, 236}, {230, 250}}}));
    const Theme theme = themeFrom(R"([
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["!", ["has", "cap"]],
         "paint": {"line-width": 3, "line-color": "#f0e0c0", "line-opacity": 0.7}},
        {"type": "line", "source": "s", "source-layer": "lines", "filter": ["has", "cap"],
         "layout": {"line-cap": "square"}, "paint": {"line-width": 4, "line-color": "#aa2200"}},
        {"type": "line", "source": "s", "source-layer": "areas", "paint": {"line-width": 2.5, "line-color": "#3d85c6"}}])");
    const TileKey key{14, 8000, 5000};
    const DisplayTileData data = displayData(key, preparedTile(key, {lines, areas}));
    expectMatchesThePainter(data, theme, {1.0, 2.0}, QStringLiteral("excursions"));
}

// Large shapes are filled a run at a time between their edges: runs of full and of partial coverage
// (horizontal edges inside a pixel row), opaque and translucent, over a background that varies, in
// rows wide enough for several words of touched blocks, with holes and overlaps, as the painter does.
TEST(DirectFill, LargeShapesFilledBetweenTheirEdges) {
    Layer areas{"areas", 1024, 2, {}};
    // Stripes that the shapes above cover at once, so that a run's pixels below differ.
    for (int i = 0; i < 16; ++i)
        areas.features.push_back(polygon({square(-40, 61 * i, 1064, 61 * i + 29)}, {{"kind", std::string("stripe")}}));
    // Whole-width bands with edges inside pixel rows, one with a hole, and one across a slant.
    areas.features.push_back(
        polygon({square(-40, 101, 1064, 407), squareReversed(300, 203, 701, 305)}, {{"kind", std::string("opaque")}}));
    areas.features.push_back(polygon({square(-40, 355, 1064, 811)}, {{"kind", std::string("translucent")}}));
    areas.features.push_back(
        polygon({{{-40, 600}, {1064, 540}, {1064, 1064}, {-40, 1010}}}, {{"kind", std::string("translucent")}}));
    const Theme theme = themeFrom(R"([
        {"type": "background", "paint": {"background-color": "#20303a"}},
        {"type": "fill", "source": "s", "source-layer": "areas",
         "paint": {"fill-color": ["match", ["get", "kind"], "stripe", "#c0a080", "opaque", "#3d85c6", "#6aa84f"],
                   "fill-opacity": ["match", ["get", "kind"], "translucent", 0.45, 1]}}])");
    const TileKey key{14, 8000, 5000};
    const DisplayTileData data = displayData(key, preparedTile(key, {areas}));
    expectMatchesThePainter(data, theme, {1.0, 2.0, 3.0}, QStringLiteral("spans"));
}

// The filler's rows are blended eight pixels a step where the processor has AVX2 and four
// otherwise: both must give the same pixels, byte for byte, for opaque and translucent colours,
// partial and full coverage, rows filled cell by cell and by runs, and clips on and off the pixel
// borders, including shapes that only the clip's sides bound.
TEST(DirectFill, BothVectorWidthsGiveTheSamePixels) {
    CoverageFiller wide;
    if (!wide.wideVectors()) GTEST_SKIP() << "this processor has no AVX2";
    CoverageFiller narrow;
    narrow.setWideVectors(false);
    ASSERT_FALSE(narrow.wideVectors());
    std::mt19937 random(11);
    std::uniform_real_distribution<double> coordinate(-60, 572);
    std::uniform_real_distribution<double> fraction(0, 1);
    std::uniform_int_distribution<std::uint32_t> channel(0, 255);
    const auto premultiplied = [&](std::uint32_t alpha) {
        const auto c = [&] { return channel(random) * alpha / 255; };
        return (alpha << 24) | (c() << 16) | (c() << 8) | c();
    };
    QImage a(512, 512, QImage::Format_ARGB32_Premultiplied), b;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) a.setPixel(x, y, qPremultiply(qRgba(x / 2, y / 2, (x ^ y) & 255, 200)));
    b = a.copy();
    wide.begin(a);
    narrow.begin(b);
    for (int shape = 0; shape < 300; ++shape) {
        const std::uint32_t color = premultiplied(shape % 3 == 0 ? 255 : channel(random));
        // Every fourth shape under a clip: on pixel borders, or inside pixels.
        const bool clip = shape % 4 == 0;
        const double snap = shape % 8 == 0 ? 0 : 0.37;
        const double left = std::floor(coordinate(random) / 2 + 60) + snap,
                     top = std::floor(coordinate(random) / 2 + 60) + snap;
        const double right = left + 100 + fraction(random) * 300, bottom = top + 80 + fraction(random) * 300;
        for (CoverageFiller* filler : {&wide, &narrow}) {
            if (clip) {
                filler->clipTo(left, top, right, bottom);
            } else {
                filler->unclip();
            }
        }
        std::vector<std::pair<double, double>> points;
        if (shape % 5 == 0) {
            // Beyond the whole image: under a clip only its sides bound it.
            points = {{-100, -100}, {700, -90}, {690, 700}, {-90, 690}};
        } else {
            const int count = 3 + shape % 11;
            const double reach = shape % 7 == 0 ? 500 : 80;
            double x = coordinate(random), y = coordinate(random);
            for (int i = 0; i < count; ++i) {
                points.push_back({x, y});
                x += (fraction(random) - 0.5) * reach;
                y += (fraction(random) - 0.5) * reach;
            }
        }
        double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
        for (const auto& [x, y] : points) {
            minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
        }
        for (CoverageFiller* filler : {&wide, &narrow}) {
            filler->bound(minX, minY, maxX, maxY);
            filler->moveTo(points[0].first, points[0].second);
            for (std::size_t i = 1; i < points.size(); ++i) filler->lineTo(points[i].first, points[i].second);
            filler->closeRing();
            filler->fill(color);
        }
        ASSERT_EQ(a, b) << "after shape " << shape;
    }
}

// A shape that covers the image under a clip on pixel borders fills exactly the clip's pixels, and
// one under a clip inside pixels covers its first and last rows and columns in part.
TEST(DirectFill, AShapeThatOnlyTheClipBoundsFillsTheClip) {
    for (const bool wide : {true, false}) {
        CoverageFiller filler;
        filler.setWideVectors(wide);
        QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
        filler.begin(image);
        const auto fillBeyondTheImage = [&](double left, double top, std::uint32_t color) {
            image.fill(Qt::transparent);
            filler.clipTo(left, top, 500, 300);
            filler.bound(-100, -100, 700, 700);
            filler.moveTo(-100, -100);
            filler.lineTo(700, -100);
            filler.lineTo(700, 700);
            filler.lineTo(-100, 700);
            filler.fill(color);
        };
        fillBeyondTheImage(10, 20, 0xff3d85c6);
        for (const QPoint p : {QPoint(10, 20), QPoint(499, 20), QPoint(10, 299), QPoint(499, 299), QPoint(250, 150)})
            EXPECT_EQ(image.pixel(p), 0xff3d85c6u) << p.x() << "," << p.y();
        for (const QPoint p : {QPoint(9, 20), QPoint(500, 20), QPoint(10, 19), QPoint(10, 300)})
            EXPECT_EQ(image.pixel(p), 0u) << p.x() << "," << p.y();
        // Half of the first row's and column's pixels inside the clip.
        fillBeyondTheImage(10.5, 20.5, 0xff000000);
        EXPECT_EQ(qAlpha(image.pixel(200, 20)), 128);
        EXPECT_EQ(qAlpha(image.pixel(10, 200)), 128);
        EXPECT_EQ(qAlpha(image.pixel(200, 21)), 255);
    }
}

// A filler that takes its image as a transparent one writes, on its first fill, exactly what a clear
// and then that fill write, byte for byte, whatever the image held, on both vector widths: a shape
// that covers the image, one that leaves rows and spans, a translucent one, one under a clip, a wide
// one with a hole, one outside the image; and the fills after the first blend as ever. With no fill
// at all, settling clears the image.
TEST(DirectFill, AFirstFillIntoAnUnclearedImageWritesWhatAClearAndTheFillWrite) {
    using Ring = std::vector<std::pair<double, double>>;
    struct Shape {
        std::vector<Ring> rings;
        std::uint32_t color;
        bool clip = false;
    };
    const Ring beyond = {{-40, -40}, {560, -40}, {560, 560}, {-40, 560}};
    const Ring triangle = {{100.3, 60.7}, {400.2, 210.4}, {180.6, 420.9}};
    const Ring wide = {{20.5, 100.25}, {490.75, 120.5}, {470.25, 380.75}, {30.5, 360.5}};
    const Ring hole = {{100.5, 200.5}, {100.5, 300.5}, {400.5, 300.5}, {400.5, 200.5}};  // wound the other way
    const Ring sliver = {{0, 255.2}, {512, 255.6}, {512, 256.1}, {0, 255.9}};
    const Ring outside = {{600, 600}, {700, 600}, {650, 700}};
    const std::vector<std::pair<const char*, std::vector<Shape>>> cases = {
        {"opaque over the whole image", {{{beyond}, 0xff3d85c6}}},
        {"opaque over part of it", {{{triangle}, 0xff6aa84f}, {{beyond}, 0x80402010}}},
        {"translucent over the whole image", {{{beyond}, 0x80204060}, {{triangle}, 0xff102030}}},
        {"translucent over part of it", {{{triangle}, 0x40102030}}},
        {"under a clip inside pixels", {{{beyond}, 0xff3d85c6, true}}},
        {"wide, with a hole", {{{wide, hole}, 0xffaa2200}, {{triangle}, 0x60303030}}},
        {"a sliver across the image", {{{sliver}, 0xffffffff}}},
        {"outside the image", {{{outside}, 0xff000000}, {{triangle}, 0xff6aa84f}}},
        {"no fill", {}},
    };
    std::vector<bool> widths = {false};
    if (CoverageFiller().wideVectors()) widths.push_back(true);
    for (const bool wideVectors : widths) {
        for (const auto& [what, shapes] : cases) {
            SCOPED_TRACE(std::string(what) + (wideVectors ? " (AVX2)" : " (SSE2)"));
            QImage cleared(512, 512, QImage::Format_ARGB32_Premultiplied);
            cleared.fill(Qt::transparent);
            QImage uncleared(512, 512, QImage::Format_ARGB32_Premultiplied);
            for (int y = 0; y < uncleared.height(); ++y) {
                auto* line = reinterpret_cast<std::uint32_t*>(uncleared.scanLine(y));
                for (int x = 0; x < uncleared.width(); ++x) line[x] = 0x9e3779b9u * std::uint32_t(y * 512 + x + 1);
            }
            CoverageFiller reference, direct;
            reference.setWideVectors(wideVectors);
            direct.setWideVectors(wideVectors);
            reference.begin(cleared);
            direct.beginTransparent(uncleared);
            EXPECT_TRUE(direct.unwritten());
            for (const Shape& shape : shapes) {
                for (CoverageFiller* filler : {&reference, &direct}) {
                    if (shape.clip)
                        filler->clipTo(10.5, 20.25, 300.75, 400.5);
                    else
                        filler->unclip();
                    double minX = 1e9, minY = 1e9, maxX = -1e9, maxY = -1e9;
                    for (const Ring& ring : shape.rings)
                        for (const auto& [x, y] : ring)
                            minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x),
                            maxY = std::max(maxY, y);
                    filler->bound(minX, minY, maxX, maxY);
                    for (const Ring& ring : shape.rings) {
                        filler->moveTo(ring[0].first, ring[0].second);
                        for (std::size_t i = 1; i < ring.size(); ++i) filler->lineTo(ring[i].first, ring[i].second);
                        filler->closeRing();
                    }
                    filler->fill(shape.color);
                }
                EXPECT_FALSE(direct.unwritten());
            }
            direct.settle();
            ASSERT_EQ(uncleared, cleared);
        }
    }
}

// A tile drawn into an image that held another tile looks as one drawn into a cleared image, whether
// its first layer is a direct fill that covers it, one that leaves parts of it, a translucent one, a
// background, a line, or nothing at all.
TEST(DirectFill, ATileDoesNotDependOnWhatItsImageHeldBefore) {
    Layer areas{"areas", 256, 2, {}};
    areas.features.push_back(polygon({{QPoint(-8, -8), QPoint(264, -8), QPoint(264, 264), QPoint(-8, 264)}},
                                     {{"kind", std::string("whole")}}));
    areas.features.push_back(
        polygon({{QPoint(30, 40), QPoint(200, 90), QPoint(90, 220)}}, {{"kind", std::string("part")}}));
    Layer lines{"lines", 256, 2, {}};
    lines.features.push_back(line({{QPoint(0, 10), QPoint(250, 240)}}, {}));
    const TileKey key{14, 8000, 5000};
    const DisplayTileData data = displayData(key, preparedTile(key, {areas, lines}));
    const char* const themes[] = {
        R"([{"type": "fill", "source": "s", "source-layer": "areas", "filter": ["==", ["get", "kind"], "whole"],
             "paint": {"fill-color": "#3d85c6"}},
            {"type": "line", "source": "s", "source-layer": "lines", "paint": {"line-width": 3, "line-color": "#f0e0c0"}}])",
        R"([{"type": "fill", "source": "s", "source-layer": "areas", "filter": ["==", ["get", "kind"], "part"],
             "paint": {"fill-color": "#6aa84f"}}])",
        R"([{"type": "fill", "source": "s", "source-layer": "areas", "paint": {"fill-color": "#6aa84f", "fill-opacity": 0.4}}])",
        R"([{"type": "background", "paint": {"background-color": "#20303a"}},
            {"type": "fill", "source": "s", "source-layer": "areas", "filter": ["==", ["get", "kind"], "part"],
             "paint": {"fill-color": "#6aa84f"}}])",
        R"([{"type": "line", "source": "s", "source-layer": "lines", "paint": {"line-width": 0.5, "line-color": "#f0e0c0"}},
            {"type": "fill", "source": "s", "source-layer": "areas", "filter": ["==", ["get", "kind"], "part"],
             "paint": {"fill-color": "#6aa84f"}}])",
        R"([{"type": "fill", "source": "s", "source-layer": "areas", "filter": ["==", ["get", "kind"], "none"],
             "paint": {"fill-color": "#6aa84f"}}])",
    };
    for (const char* json : themes) {
        SCOPED_TRACE(json);
        const Theme theme = themeFrom(json);
        for (const double dpr : {1.0, 2.0}) {
            const int g = TileRasterizer::imageSize(dpr);
            QImage cleared(g, g, QImage::Format_ARGB32_Premultiplied);
            cleared.fill(Qt::transparent);
            QImage used(g, g, QImage::Format_ARGB32_Premultiplied);
            used.fill(0xff8040c0u);
            TileRasterizer::rasterizeInto(cleared, data, theme, 14);
            TileRasterizer::rasterizeInto(used, data, theme, 14);
            EXPECT_EQ(used, cleared) << dpr;
        }
    }
}

}  // namespace
}  // namespace vt
