// The label painter: the screen mapping of display tiles and the zoom-range opacity.

#include "labels/label_memory.h"
#include "labels/label_painter.h"
#include "labels/label_placement.h"
#include "render_test_support.h"

#include <cmath>
#include <numbers>

namespace vt {
namespace {

using namespace vt::test;

TEST(TileTransform, MapsTileUnitsToTheRotatedScreen) {
    // The tile point is scaled first and then moved by the origin: 10 * 2 + 100 = 120 and 20 * 2 +
    // 50 = 90.
    const auto plain = TileTransform::make(QPointF(100, 50), 2, 0);
    EXPECT_EQ(plain.apply(QPointF(10, 20)), QPointF(120, 90));
    const auto quarter = TileTransform::make(QPointF(100, 50), 2, std::numbers::pi / 2);
    // Scaling gives (20, 40), the quarter turn makes that (-40, 20), and adding the origin (100,
    // 50) gives (60, 70). The origin itself isn't rotated, so turning after the translation would
    // land elsewhere.
    const QPointF p = quarter.apply(QPointF(10, 20));  // +x turns to +y on screen
    EXPECT_NEAR(p.x(), 60, 1e-9);
    EXPECT_NEAR(p.y(), 70, 1e-9);
    EXPECT_DOUBLE_EQ(quarter.rotation, std::numbers::pi / 2);
}

// The opacity is the distance to maxZoom divided by the fade length, rounded down to eighths: at
// 11.95, 0.05 / 0.25 = 0.2 becomes 0.125, and at 11.99 the 0.04 becomes 0. A range shorter than a
// quarter level fades over its own length, so 10.0625 in 10..10.125 gives 0.5. A maxZoom of 24 or
// 30 doesn't fade.
TEST(LabelPainter, ZoomRangeOpacityFadesOverTheLastQuarterLevel) {
    struct Case {
        double minZoom, maxZoom, zoom, opacity;
    } cases[] = {
        {10, 12, 11.75, 1}, {10, 12, 11.875, 0.5}, {10, 12, 11.95, 0.125},
        {10, 12, 11.99, 0}, {10, 12, 12.5, 0},     {10, 10.125, 10.0625, 0.5},
        {10, 24, 23.99, 1}, {10, 30, 29.99, 1},    {10, 10, 10, 1},  // an empty range never fades
    };
    for (const auto& c : cases) {
        SymbolThemeLayer layer;
        layer.minZoom = c.minZoom;
        layer.maxZoom = c.maxZoom;
        EXPECT_DOUBLE_EQ(LabelPainter::zoomRangeOpacity(layer, c.zoom), c.opacity)
            << c.minZoom << ".." << c.maxZoom << " at " << c.zoom;
    }
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

using namespace vt::test;

TEST(LabelPlacement, AnchoredBoxesAndRadialShifts) {
    // The diagonal shifts have this length on each axis, about 7.07, so that the total distance is
    // still 10.
    const double k = 0.7071067811865476 * 10;
    struct Case {
        const char* name;
        QPointF topLeft;  // of a 40 × 20 box at (100, 100)
        QPointF shift;    // at a radial distance of 10
    } cases[] = {
        {"center", {80, 90}, {0, 0}},      {"left", {100, 90}, {10, 0}},        {"right", {60, 90}, {-10, 0}},
        {"top", {80, 100}, {0, 10}},       {"bottom", {80, 80}, {0, -10}},      {"top-left", {100, 100}, {k, k}},
        {"top-right", {60, 100}, {-k, k}}, {"bottom-left", {100, 80}, {k, -k}}, {"bottom-right", {60, 80}, {-k, -k}},
        {"middle", {80, 90}, {0, 0}},
    };
    for (const auto& c : cases) {
        const QString name = QLatin1String(c.name);
        // The name tells which part of the box sits on the anchor: "left" puts the middle of the
        // left edge at (100, 100), so the box starts at (100, 90). "middle" isn't an anchor of its
        // own and falls back to the centred box.
        EXPECT_EQ(anchoredRect(name, {100, 100}, 40, 20), QRectF(c.topLeft, QSizeF(40, 20))) << c.name;
        // The shift pushes the box away from the point on the side it already lies: "top" hangs
        // below its anchor and moves further down, by +10.
        const QPointF shift = radialShift(name, 10);
        EXPECT_NEAR(shift.x(), c.shift.x(), 1e-12) << c.name;
        EXPECT_NEAR(shift.y(), c.shift.y(), 1e-12) << c.name;
        EXPECT_EQ(radialShift(name, 0), QPointF(0, 0)) << c.name;
    }
    // A quarter turn about the box's centre swaps its sides; about its corner it also moves.
    const QRectF turned = rotatedBounds(QRectF(0, 0, 40, 20), {20, 10}, std::numbers::pi / 2);
    EXPECT_NEAR(turned.left(), 10, 1e-9);
    EXPECT_NEAR(turned.top(), -10, 1e-9);
    EXPECT_NEAR(turned.width(), 20, 1e-9);
    EXPECT_NEAR(turned.height(), 40, 1e-9);
    // Turning about the origin maps (x, y) to (-y, x), so the box now spans -20..0 across and
    // 0..40 down.
    const QRectF moved = rotatedBounds(QRectF(0, 0, 40, 20), {0, 0}, std::numbers::pi / 2);
    EXPECT_NEAR(moved.left(), -20, 1e-9);
    EXPECT_NEAR(moved.top(), 0, 1e-9);
}

TEST(LabelPlacement, CollisionGrid) {
    CollisionIndex index(QSizeF(1280, 800));
    EXPECT_EQ(index.columns(), 14);
    EXPECT_EQ(index.cellKey(-512, -512), 0);
    // The grid begins 512 pixels left of and above the view, which puts the view's origin four
    // columns and four rows in: key 60.
    EXPECT_EQ(index.cellKey(0, 0), 4 * 14 + 4);
    struct Case {
        QRectF box;
        bool placed;
    } cases[] = {
        {{100, 100, 50, 20}, true},   {{150, 100, 50, 20}, true},   // shares an edge only
        {{120, 110, 10, 5}, false},                                 // inside the first
        {{190, 119, 30, 30}, false},                                // overlaps the second by a pixel
        {{100, 120, 100, 20}, true},                                // below both, touching
        {{-700, -700, 30, 30}, true},                               // beyond the grid: tested exactly like any box
        {{-690, -690, 5, 5}, false},  {{5000, 300, 10, 10}, true},  // columns past the grid alias another row
        {{5005, 305, 2, 2}, false},   {{-1e9, 200, 2e9, 1}, true},  // a huge box walks a bounded number of cells
        {{700, 199, 10, 10}, false},
    };
    // The cases share one index and depend on their order, since each accepted box blocks later
    // ones. A rejected box leaves nothing behind: {100, 120, 100, 20} is accepted although it
    // overlaps the refused {190, 119, 30, 30}.
    for (const auto& c : cases) {
        EXPECT_EQ(index.tryPlaceAll({c.box}), c.placed) << c.box.x() << "," << c.box.y();
    }
    // All or nothing: one colliding box keeps the others out too.
    EXPECT_FALSE(index.tryPlaceAll({{400, 400, 10, 10}, {105, 105, 5, 5}}));
    // This succeeds only because the failed pair above didn't store its free first box.
    EXPECT_TRUE(index.tryPlaceAll({{400, 400, 10, 10}}));
    // An accepting index takes even the same box twice.
    CollisionIndex accepting = CollisionIndex::accepting();
    EXPECT_TRUE(accepting.tryPlaceAll({{0, 0, 10, 10}}));
    EXPECT_TRUE(accepting.tryPlaceAll({{0, 0, 10, 10}}));
}

TEST(LabelPlacement, RepeatsOnNeighbouringLines) {
    // Both paths have equal contents on purpose: they are told apart by address, not by geometry.
    const auto pathA = std::make_shared<SymbolPath>(std::vector<float>{0, 0, 1, 0}, std::vector<float>{0, 1});
    const auto pathB = std::make_shared<SymbolPath>(std::vector<float>{0, 0, 1, 0}, std::vector<float>{0, 1});
    const RepeatKey key{QStringLiteral("s"), QStringLiteral("roads"), QStringLiteral("Harbour Road")};
    RepeatAnchors anchors;
    // The anchor lies on pathA at (100, 100) with direction (1, 0), so x differences run along the
    // line and y differences across it.
    anchors[key].push_back(RepeatAnchor{{100, 100}, 1, 0, pathA.get()});
    struct Case {
        QPointF anchor;
        const SymbolPath* path;
        bool suppressed;
    } cases[] = {
        {{100, 110}, pathB.get(), true},   // a parallel line 10 pixels away
        {{100, 130}, pathB.get(), false},  // 30 pixels away
        {{300, 110}, pathB.get(), false},  // 200 pixels along the line
        {{100, 110}, pathA.get(), false},  // the same path is never compared
    };
    for (const auto& c : cases) {
        SymbolInstance instance;
        // The aliasing constructor with an empty owner yields a pointer that owns nothing, so the
        // instance never frees the path and pathA and pathB must outlive it.
        instance.path = std::shared_ptr<const SymbolPath>(std::shared_ptr<const SymbolPath>{}, c.path);
        PlacedSymbol candidate;
        candidate.instance = &instance;
        candidate.anchor = c.anchor;
        // A repeat needs both distances to be small, under 125 along the line and 18 across: 10
        // pixels across is suppressed, while 30 across or 200 along is not.
        EXPECT_EQ(repeatSuppressed(anchors, key, candidate, 125, 18), c.suppressed)
            << c.anchor.x() << "," << c.anchor.y();
    }
    RepeatKey other = key;
    other.text = QStringLiteral("Quay");
    SymbolInstance instance;
    PlacedSymbol candidate;
    candidate.instance = &instance;
    candidate.anchor = {100, 110};
    // The same spot under another text is a different key, which has no anchors yet.
    EXPECT_FALSE(repeatSuppressed(anchors, other, candidate, 125, 18));
    // An infinite spacing switches the suppression off, even 10 pixels from an anchor with the
    // same key.
    EXPECT_FALSE(repeatSuppressed(anchors, key, candidate, std::numeric_limits<double>::infinity(), 18));
}

TEST(LabelPlacement, UprightAnglesWithHysteresis) {
    struct Case {
        std::optional<bool> remembered;
        double angle;
        double upright;
        bool backwards;
    } cases[] = {
        {std::nullopt, 0.3, 0.3, false},
        {std::nullopt, std::numbers::pi - 0.3, -0.3, true},  // reads right to left: turned
        {std::nullopt, -std::numbers::pi + 0.3, 0.3, true},
        {std::nullopt, 3 * std::numbers::pi + 0.3, -std::numbers::pi + 0.3 + std::numbers::pi, true},
        {true, std::acos(0.05), std::acos(0.05) - std::numbers::pi, true},  // stays turned near vertical
        {false, std::acos(-0.05), std::acos(-0.05), false},                 // stays unturned near vertical
        {false, std::acos(-0.1), std::acos(-0.1) - std::numbers::pi, true},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh placement, because uprightAngle both reads the remembered
        // direction and writes the new one back.
        SittingPlacement placement;
        placement.readsBackwards = c.remembered;
        // The direction flips only once the cosine passes a margin around vertical: -0.05 keeps
        // the unturned state, -0.1 turns the label by half a turn.
        EXPECT_NEAR(uprightAngle(placement, c.angle), c.upright, 1e-9) << c.angle;
        EXPECT_EQ(placement.readsBackwards, c.backwards) << c.angle;
    }
}

TEST(LabelPlacement, MemoryKeepsPositionsWithin32Pixels) {
    PlacementMemory memory;
    const ContinuityKey key{1, QStringLiteral("Reef"), std::nullopt};
    memory.beginFrame(true);
    memory.sitting(key, {100, 100}).anchorChoice = QStringLiteral("top");
    memory.beginFrame(true);
    // 31 pixels from the remembered point still finds the same entry, with the choice stored a
    // frame earlier.
    EXPECT_EQ(memory.sitting(key, {131, 100}).anchorChoice, QStringLiteral("top"));
    memory.beginFrame(true);
    EXPECT_FALSE(memory.sitting(key, {163, 100}).anchorChoice);  // 32 pixels on: a new position
    // Frames begun with false age the entry but don't remove it; the next one begun with true
    // drops it.
    for (int i = 0; i < 91; ++i) memory.beginFrame(false);
    EXPECT_EQ(memory.size(), 1u);
    memory.beginFrame(true);
    EXPECT_EQ(memory.size(), 0u);
}

TEST(LabelPlacement, ThrottleWithoutIntervalPlacesEveryFrame) {
    PlacementThrottle throttle;
    const ClockTime t0{};
    using std::chrono::milliseconds;
    // With a zero interval, neither the unchanged revision nor the unchanged time holds a
    // placement back.
    EXPECT_TRUE(throttle.shouldPlace(1, milliseconds(0), t0, {100, 100}));
    EXPECT_TRUE(throttle.shouldPlace(1, milliseconds(0), t0, {100, 100}));
    // With an interval, an unchanged camera places nothing and a change inside it waits and is pending.
    EXPECT_FALSE(throttle.shouldPlace(1, milliseconds(100), t0, {100, 100}));
    EXPECT_FALSE(throttle.pending());
    EXPECT_FALSE(throttle.shouldPlace(2, milliseconds(100), t0 + milliseconds(50), {100, 100}));
    EXPECT_TRUE(throttle.pending());
    // The wait counts from the last placement at t0, and exactly 100 ms is enough. Placing also
    // clears the pending flag.
    EXPECT_TRUE(throttle.shouldPlace(2, milliseconds(100), t0 + milliseconds(100), {100, 100}));
    EXPECT_FALSE(throttle.pending());
    // A new view size places at once, though the revision is the same and only 1 ms has passed.
    EXPECT_TRUE(throttle.shouldPlace(2, milliseconds(100), t0 + milliseconds(101), {200, 100}));  // resized
}

}  // namespace
}  // namespace vt
