// The turned view's tile warp: its picture against the painter's smooth turned drawImage of the same
// tiles, the exact share of every pixel between neighbouring tiles at any angle, levels and
// translucent tiles over what lies beneath, the plain path against the fast one, helper threads
// against the caller alone, and input it cannot draw.

#include "layer/tile_warp.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vt {
namespace {

constexpr double kWarpPi = 3.14159265358979323846;

// A tile of smooth waves, different for each grid position, so that sampling conventions that agree
// on a smooth picture differ by a level or two at most.
QImage wavyTile(int side, std::int64_t column, std::int64_t row) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x) {
            const double gx = double(column) + (x + 0.5) / side;
            const double gy = double(row) + (y + 0.5) / side;
            const int r = int(127.5 + 127 * std::sin(gx * 2 * kWarpPi * 0.9 + 0.3));
            const int g = int(127.5 + 127 * std::cos(gy * 2 * kWarpPi * 1.3));
            const int b = int(127.5 + 127 * std::sin((gx + gy) * 2 * kWarpPi * 0.7));
            line[x] = qRgba(r, g, b, 255);
        }
    }
    return image;
}

QImage solidTile(int side, QRgb premultiplied) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(premultiplied);
    return image;
}

struct Scene {
    WarpView view;
    double side = 256;
    int columns = 4;
    int rows = 4;
    std::int64_t firstColumn = 100;
    std::int64_t firstRow = 200;
    std::vector<QImage> images;

    WarpLevel level() const {
        WarpLevel level{side, {}};
        for (int j = 0; j < rows; ++j) {
            for (int i = 0; i < columns; ++i) {
                level.tiles.push_back({firstColumn + i, firstRow + j, &images[std::size_t(j * columns + i)]});
            }
        }
        return level;
    }
};

// The grid's middle on the screen's centre, the view turned by `angle`.
Scene waveScene(double angle, double side, int imageSide, double ratio, QSize logical) {
    Scene scene;
    scene.side = side;
    scene.view.origin = QPointF((scene.firstColumn + scene.columns / 2.0) * side + 3.3,
                                (scene.firstRow + scene.rows / 2.0) * side - 7.1);
    scene.view.centre = QPointF(logical.width() / 2.0, logical.height() / 2.0);
    scene.view.rotation = angle;
    scene.view.devicePixelRatio = ratio;
    scene.view.background = qPremultiply(qRgba(200, 0, 0, 255));
    for (int j = 0; j < scene.rows; ++j) {
        for (int i = 0; i < scene.columns; ++i) {
            scene.images.push_back(wavyTile(imageSide, scene.firstColumn + i, scene.firstRow + j));
        }
    }
    return scene;
}

QImage frameFor(QSize logical, double ratio) {
    QImage frame(int(std::ceil(logical.width() * ratio)), int(std::ceil(logical.height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    frame.fill(0x12345678u);  // whatever was there before
    return frame;
}

QImage warped(const Scene& scene, QSize logical, TileWarper& warper) {
    QImage frame = frameFor(logical, scene.view.devicePixelRatio);
    warper.warp(scene.view, {scene.level()}, frame);
    return frame;
}

// The painter's way: turned about the centre, each image smoothly scaled into its square.
QImage paintedTurned(const Scene& scene, QSize logical) {
    QImage frame = frameFor(logical, scene.view.devicePixelRatio);
    frame.setDevicePixelRatio(scene.view.devicePixelRatio);
    frame.fill(scene.view.background);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.translate(scene.view.centre);
    painter.rotate(scene.view.rotation);
    for (int j = 0; j < scene.rows; ++j) {
        for (int i = 0; i < scene.columns; ++i) {
            const QRectF rect((scene.firstColumn + i) * scene.side - scene.view.origin.x(),
                              (scene.firstRow + j) * scene.side - scene.view.origin.y(), scene.side, scene.side);
            const QImage& image = scene.images[std::size_t(j * scene.columns + i)];
            painter.drawImage(rect, image, QRectF(0, 0, image.width(), image.height()));
        }
    }
    return frame;
}

// Grid coordinates of a device pixel's centre, computed the plain way.
QPointF gridOf(const WarpView& view, double side, int x, int y) {
    const double a = view.rotation * kWarpPi / 180;
    const double qx = (x + 0.5) / view.devicePixelRatio - view.centre.x();
    const double qy = (y + 0.5) / view.devicePixelRatio - view.centre.y();
    const double wx = view.origin.x() + std::cos(a) * qx + std::sin(a) * qy;
    const double wy = view.origin.y() - std::sin(a) * qx + std::cos(a) * qy;
    return {wx / side, wy / side};
}

int channelDifference(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b)),
                     std::abs(qAlpha(a) - qAlpha(b))});
}

TEST(TileWarp, MatchesThePaintersSmoothTurnedDrawingAwayFromTileEdges) {
    struct Case {
        double angle;
        double side;  // logical pixels a tile at the camera's zoom
        int imageSide;
        double ratio;
    };
    const QSize logical(300, 220);
    for (const Case& c : {Case{30, 64, 64, 1}, Case{117.5, 64 * 1.37, 128, 2}, Case{245, 64 * 1.81, 96, 1.5},
                          Case{-12.25, 64 * 0.8, 64, 1}}) {
        const Scene scene = waveScene(c.angle, c.side, c.imageSide, c.ratio, logical);
        TileWarper warper(1);
        const QImage ours = warped(scene, logical, warper);
        const QImage theirs = paintedTurned(scene, logical);
        int compared = 0;
        int worst = 0;
        for (int y = 0; y < ours.height(); ++y) {
            for (int x = 0; x < ours.width(); ++x) {
                const QPointF g = gridOf(scene.view, scene.side, x, y);
                // At least two source pixels inside a tile: both ways sample the one image alone.
                const double margin = 2.0 / c.imageSide;
                const double fx = g.x() - std::floor(g.x());
                const double fy = g.y() - std::floor(g.y());
                const bool inside = g.x() >= scene.firstColumn && g.x() < scene.firstColumn + scene.columns &&
                                    g.y() >= scene.firstRow && g.y() < scene.firstRow + scene.rows;
                if (!inside || fx < margin || fx > 1 - margin || fy < margin || fy > 1 - margin) continue;
                ++compared;
                worst = std::max(worst, channelDifference(ours.pixel(x, y), theirs.pixel(x, y)));
            }
        }
        EXPECT_GT(compared, ours.width() * ours.height() / 4) << c.angle;
        EXPECT_LE(worst, 3) << "at " << c.angle << " degrees";
    }
}

// Every tile one colour: a pixel whose centre lies in a tile's cell shows that tile's colour, exactly,
// and one outside every cell the background, at each of a sweep of angles, so neighbours share every
// row without a hole and without reaching over each other.
TEST(TileWarp, NeighbouringTilesShareEveryPixelExactlyAtAnyAngle) {
    const QSize logical(170, 130);
    const double ratio = 1.5;
    const QRgb background = qPremultiply(qRgba(255, 0, 0, 255));
    Scene scene;
    scene.side = 41.37;  // a fractional zoom
    scene.columns = 3;
    scene.rows = 3;
    scene.view.origin = QPointF((scene.firstColumn + 1.5) * scene.side, (scene.firstRow + 1.5) * scene.side);
    scene.view.centre = QPointF(logical.width() / 2.0, logical.height() / 2.0);
    scene.view.devicePixelRatio = ratio;
    scene.view.background = background;
    for (int k = 0; k < scene.columns * scene.rows; ++k)
        scene.images.push_back(solidTile(62, qRgba(0, 20 * k, 255, 255)));
    TileWarper warper(3);
    int wrong = 0;
    int edgePixels = 0;
    for (double angle = 0; angle < 360; angle += 2.3) {
        scene.view.rotation = angle;
        const QImage frame = warped(scene, logical, warper);
        for (int y = 0; y < frame.height(); ++y) {
            for (int x = 0; x < frame.width(); ++x) {
                const QPointF g = gridOf(scene.view, scene.side, x, y);
                const double fx = g.x() - std::floor(g.x());
                const double fy = g.y() - std::floor(g.y());
                // Right on a grid line the plain computation here may round the other way.
                if (std::min({fx, 1 - fx, fy, 1 - fy}) < 1e-9) continue;
                const std::int64_t i = std::int64_t(std::floor(g.x())) - scene.firstColumn;
                const std::int64_t j = std::int64_t(std::floor(g.y())) - scene.firstRow;
                const bool inside = i >= 0 && i < scene.columns && j >= 0 && j < scene.rows;
                const QRgb expected = inside ? qRgba(0, int(20 * (j * scene.columns + i)), 255, 255) : background;
                if (frame.pixel(x, y) != expected) ++wrong;
                edgePixels += std::min({fx, 1 - fx, fy, 1 - fy}) * scene.side * ratio < 1;
            }
        }
        ASSERT_EQ(wrong, 0) << "at " << angle << " degrees";
    }
    EXPECT_GT(edgePixels, 10000);
}

// Translucent tiles blend over the background; a coarser level shows where the finer one has no tile,
// and the finer covers it elsewhere; without a background the frame starts transparent.
TEST(TileWarp, LevelsAndTranslucentTilesBlendOverWhatLiesBeneath) {
    const QSize logical(160, 160);
    WarpView view;
    view.centre = QPointF(80, 80);
    view.origin = QPointF(64, 64);  // the middle of coarse tile (0, 0) and fine tiles (0..1, 0..1)
    view.rotation = 90;
    view.background = qPremultiply(qRgba(0, 0, 255, 255));
    const QImage coarse = solidTile(32, qRgba(0, 255, 0, 255));
    const QImage fine = solidTile(32, qPremultiply(qRgba(255, 0, 0, 128)));
    // The fine level lacks its tile (1, 1), to the south-east of the centre before the turn.
    const std::vector<WarpLevel> levels{{128, {{0, 0, &coarse}}}, {64, {{0, 0, &fine}, {1, 0, &fine}, {0, 1, &fine}}}};
    TileWarper warper(1);
    QImage frame = frameFor(logical, 1);
    warper.warp(view, levels, frame);
    // Turned a quarter clockwise, the world's south-east lies to the screen's south-west.
    const QRgb overGreen = qRgba(128, 127, 0, 255);
    EXPECT_LE(channelDifference(frame.pixel(110, 50), overGreen), 1);  // fine (0, 0)
    EXPECT_EQ(frame.pixel(50, 110), qRgba(0, 255, 0, 255));            // no fine (1, 1)
    // Off every tile: the background.
    EXPECT_EQ(frame.pixel(150, 80), view.background);

    // The translucent level alone, straight over the background.
    warper.warp(view, {levels[1]}, frame);
    EXPECT_LE(channelDifference(frame.pixel(110, 50), qRgba(128, 0, 127, 255)), 1);
    EXPECT_EQ(frame.pixel(50, 110), view.background);

    view.background = 0;
    view.origin = QPointF(500, 500);
    warper.warp(view, levels, frame);
    EXPECT_EQ(frame.pixel(80, 80), 0u);
}

// The plain path and the SSE2 one compute the same pixels; helper threads the same as one thread.
TEST(TileWarp, PlainPathAndHelperThreadsGiveTheSamePixels) {
    const QSize logical(700, 450);  // past the size that brings in helpers
    Scene scene = waveScene(33.3, 180.5, 128, 1.25, logical);
    const QImage translucent = solidTile(128, qPremultiply(qRgba(10, 200, 30, 90)));
    scene.images[5] = translucent;
    TileWarper alone(1);
    TileWarper portable(1, TileWarper::Kernel::portable);
    TileWarper helped(4);
    ASSERT_GE(std::int64_t(logical.width() * 1.25) * std::int64_t(logical.height() * 1.25),
              TileWarper::kParallelPixels);
    const QImage first = warped(scene, logical, alone);
    EXPECT_EQ(warped(scene, logical, portable), first);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(warped(scene, logical, helped), first) << i;
}

// What it cannot draw leaves the frame to the background, or untouched, and never reads outside an
// image: not-a-number and huge views, a zero or negative side, null and odd-format images, a target
// in another format.
TEST(TileWarp, InputItCannotDrawIsLeftOut) {
    const QSize logical(64, 64);
    const QImage tile = solidTile(16, qRgba(0, 0, 255, 255));
    const QImage odd = tile.convertToFormat(QImage::Format_RGB888);
    const QImage null;
    const QRgb background = qRgba(255, 0, 0, 255);
    TileWarper warper(2);
    auto run = [&](WarpView view, std::vector<WarpLevel> levels) {
        view.background = background;
        QImage frame = frameFor(logical, 1);
        warper.warp(view, levels, frame);
        return frame;
    };
    WarpView view;
    view.centre = QPointF(32, 32);
    view.origin = QPointF(8, 8);
    view.rotation = 10;
    for (double bad : {std::nan(""), HUGE_VAL, 1e300}) {
        WarpView v = view;
        v.rotation = bad;
        const QRgb turned = run(v, {{16, {{0, 0, &tile}}}}).pixel(32, 32);
        // A huge angle is still an angle.
        EXPECT_EQ(turned, std::isfinite(bad) ? qRgba(0, 0, 255, 255) : background) << bad;
        v = view;
        v.origin = QPointF(bad, 8);
        EXPECT_EQ(run(v, {{16, {{0, 0, &tile}}}}).pixel(32, 32), background) << bad;
        v = view;
        v.devicePixelRatio = bad;
        run(v, {{16, {{0, 0, &tile}}}});
    }
    for (double side : {0.0, -16.0, std::nan("")}) {
        EXPECT_EQ(run(view, {{side, {{0, 0, &tile}}}}).pixel(32, 32), background) << side;
    }
    EXPECT_EQ(run(view, {{16, {{0, 0, &null}, {0, 0, nullptr}}}}).pixel(32, 32), background);
    // An image in another format is drawn all the same.
    EXPECT_EQ(run(view, {{16, {{0, 0, &odd}}}}).pixel(32, 32), qRgba(0, 0, 255, 255));
    // Grid positions far out: nothing on screen.
    EXPECT_EQ(run(view, {{16, {{std::int64_t(1) << 40, -(std::int64_t(1) << 40), &tile}}}}).pixel(32, 32), background);
    QImage other(logical, QImage::Format_RGB888);
    other.fill(Qt::white);
    const QImage before = other;
    warper.warp(view, {{16, {{0, 0, &tile}}}}, other);
    EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace vt
