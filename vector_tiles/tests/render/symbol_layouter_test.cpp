// The symbol layout: zoom bands, texts and icons, point, line and line-centre anchors, the half-unit
// window at tile edges, paths, curve-safe texts, continuity keys and the text-style memo.

#include "labels/symbol_layouter.h"
#include "render_test_support.h"

#include <cmath>
#include <numbers>

namespace vt {
namespace {

using namespace vt::test;
using vttest::mvt::Feature;
using vttest::mvt::Layer;

// Feeds small encoded tiles through SymbolLayouter::layout and checks the candidates that come
// out, before any painting or collision. layoutOf is the common path: it reads a one-layer theme,
// prepares a tile with one layer "l", and lays it out for a display tile. With the default keys
// and extent, source units equal display units, so expected anchors can be read straight off the
// geometry. Tests that pass another extent and a coarser source tile check scaling and tile edges.
// The last tests look at the instance's own helpers: curve safety, continuity keys and the style
// memo.
const TileKey kKey{10, 300, 400};

// `zoom` is the zoom at which the style is evaluated and is independent of the tile keys: the
// default of 12 is used with a display tile at zoom 10. Passing a `source` key coarser than
// `display` makes the layouter cut one part out of a larger data tile.
std::vector<SymbolInstance> layoutOf(const std::string& layerJson, std::vector<Feature> features, double zoom = 12,
                                     std::uint32_t extent = 256, TileKey display = kKey, TileKey source = kKey) {
    const Theme theme = themeFrom(("[" + layerJson + "]").c_str());
    const auto tile = preparedTile(source, {Layer{"l", extent, 2, std::move(features)}});
    // Theme and tile end with this call, so the returned instances must stand on their own; they
    // hold their layer and path through shared pointers.
    return SymbolLayouter::layout(displayData(display, tile), theme, zoom);
}

// `extra` is pasted in after the layout object, so it has to begin with a comma.
std::string symbolLayer(const std::string& layout, const std::string& extra = "") {
    return R"({"type": "symbol", "source": "s", "source-layer": "l", "layout": )" + layout + extra + "}";
}

// Adds to its own copy, so one geometry can be reused under several names.
Feature named(Feature f, const std::string& name = "Reef") {
    f.properties.push_back({"name", name});
    return f;
}

TEST(SymbolLayouter, ZoomBandsDecideWhichLayersContribute) {
    // A layer contributes when its range touches the whole level from zoom to zoom + 1, both
    // bounds being strict. At zoom 10 a minzoom of 10.5 is below 11 and counts, but 11 is not; a
    // maxzoom of 10.5 is above 10 and counts, but 10 is not.
    struct Case {
        const char* range;
        double zoom;
        bool contributes;
    } cases[] = {
        {R"(, "minzoom": 10.5)", 10, true},  // starts within the next zoom level
        {R"(, "minzoom": 11)", 10, false},
        {R"(, "maxzoom": 10)", 10, false},
        {R"(, "maxzoom": 10.5)", 10, true},
    };
    for (const auto& c : cases) {
        const std::string layer = symbolLayer(R"({"text-field": "{name}"})", c.range);
        const auto out = layoutOf(layer, {named(points({{50, 50}}))}, c.zoom);
        EXPECT_EQ(out.size(), c.contributes ? 1u : 0u) << c.range;
        // The quick query has to agree with the layout itself, or a caller relying on it would
        // skip tiles that have labels.
        EXPECT_EQ(SymbolLayouter::anySymbolLayerCovers(themeFrom(("[" + layer + "]").c_str()), c.zoom), c.contributes);
    }
    EXPECT_FALSE(SymbolLayouter::anySymbolLayerCovers(themeFrom(R"([{"type": "background"}])"), 10));
}

TEST(SymbolLayouter, TextsAreTrimmedAndTransformedAndIconsCount) {
    // Trimming comes before the decision: a name of blanks leaves nothing to draw and gives no
    // candidate, unless an icon is named. In that case the instance stays, with an empty text.
    struct Case {
        const char* layout;
        const char* name;
        std::optional<QString> text;  // absent: no candidate
        std::optional<QString> icon;
    } cases[] = {
        {R"({"text-field": "{name}"})", "  Blue Hole \t", QStringLiteral("Blue Hole"), std::nullopt},
        {R"({"text-field": "{name}", "text-transform": "uppercase"})", " Blue Hole ", QStringLiteral("BLUE HOLE"),
         std::nullopt},
        {R"({"text-field": "{name}", "text-transform": "lowercase"})", "Blue Hole", QStringLiteral("blue hole"),
         std::nullopt},
        {R"({"text-field": "{name}"})", "   ", std::nullopt, std::nullopt},
        {R"({"text-field": "{name}", "icon-image": ""})", "", std::nullopt, std::nullopt},
        {R"({"text-field": "{name}", "icon-image": "anchor"})", " ", QString(), QStringLiteral("anchor")},
    };
    for (const auto& c : cases) {
        const auto out = layoutOf(symbolLayer(c.layout), {named(points({{50, 60}}), c.name)});
        // Must stop the test on a mismatch, since out[0] is read next.
        ASSERT_EQ(out.size(), c.text ? 1u : 0u) << c.layout << " / " << c.name;
        if (!c.text) continue;
        EXPECT_EQ(out[0].text, *c.text);
        EXPECT_EQ(out[0].icon, c.icon);
        EXPECT_EQ(out[0].anchor, QPointF(50, 60));
        EXPECT_FALSE(out[0].onLine);
        EXPECT_EQ(out[0].geometryType, GeometryType::Point);
    }
}

TEST(SymbolLayouter, PointPlacementAnchors) {
    const std::string layer = symbolLayer(R"({"text-field": "{name}", "symbol-sort-key": 3})");
    // Every point of a multipoint.
    auto multi = layoutOf(layer, {named(points({{10, 20}, {30, 40}}))});
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[1].anchor, QPointF(30, 40));
    EXPECT_EQ(multi[1].sortKey, 3);
    // A line's midpoint by length, past a zero-length segment.
    auto mid = layoutOf(layer, {named(line({{{10, 10}, {10, 10}, {110, 10}, {110, 50}}}))});
    ASSERT_EQ(mid.size(), 1u);
    // The segments measure 0, 100 and 40, in total 140. Half of that, 70, falls in the second one:
    // 10 + 70 = 80.
    EXPECT_EQ(mid[0].anchor, QPointF(80, 10));
    EXPECT_EQ(mid[0].angle, 0);
    // Point placement uses the line just to find an anchor, so there is no path and the angle
    // stays 0 whatever the direction.
    EXPECT_FALSE(mid[0].path);
    // A polygon's centroid of its first ring only, whatever its hole.
    auto poly = layoutOf(layer, {named(polygon({square(20, 20, 120, 60), squareReversed(30, 30, 40, 40)}))});
    ASSERT_EQ(poly.size(), 1u);
    // The tolerance tells the two readings apart: taking the 10 by 10 hole out would move x from
    // 70 to about 70.9.
    EXPECT_NEAR(poly[0].anchor.x(), 70, 1e-9);
    EXPECT_NEAR(poly[0].anchor.y(), 40, 1e-9);
    EXPECT_EQ(poly[0].geometryType, GeometryType::Polygon);
}

TEST(SymbolLayouter, LinePlacementSpacesLabelsAlongThePath) {
    // Four segments of 100 units: right, down, right, down.
    const Feature zigzag = named(line({{{20, 20}, {120, 20}, {120, 120}, {220, 120}, {220, 220}}}));
    // Angles are in radians with y pointing down, so a segment going down has a positive angle.
    const double right = 0, down = std::numbers::pi / 2;
    // Labels are spread both ways from the middle, here 200, in steps of the spacing. With 150
    // that gives 200 - 150 = 50, 200 and 350; with 500 there is room for the middle one alone. A
    // spacing of 0 also yields the middle label instead of an endless row.
    struct Case {
        const char* layout;
        std::vector<double> distances;
        std::vector<double> angles;
    } cases[] = {
        {R"({"text-field": "{name}", "symbol-placement": "line", "symbol-spacing": 100})",
         {0, 100, 200, 300},
         {right, down, right, down}},  // a distance at a segment's end belongs to the next one; 400 is never used
        {R"({"text-field": "{name}", "symbol-placement": "line", "symbol-spacing": 150})",
         {50, 200, 350},
         {right, right, down}},
        {R"({"text-field": "{name}", "symbol-placement": "line", "symbol-spacing": 500})", {200}, {right}},
        {R"({"text-field": "{name}", "symbol-placement": "line-center"})", {200}, {right}},
        {R"({"text-field": "{name}", "symbol-placement": "line", "symbol-spacing": 0})", {200}, {right}},
    };
    for (const auto& c : cases) {
        const auto out = layoutOf(symbolLayer(c.layout), {zigzag});
        ASSERT_EQ(out.size(), c.distances.size()) << c.layout;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_DOUBLE_EQ(out[i].pathDistance, c.distances[i]) << c.layout;
            EXPECT_DOUBLE_EQ(out[i].angle, c.angles[i]) << c.layout << " " << i;
            EXPECT_TRUE(out[i].onLine);
            ASSERT_TRUE(out[i].path);
            EXPECT_EQ(out[i].path, out[0].path);  // one path per run
            // The stored distance must lead back to the anchor, as a text following the path
            // starts from it. The tolerance is wider than elsewhere because paths store floats.
            const QPointF back = out[i].path->pointAt(out[i].pathDistance);
            EXPECT_NEAR(back.x(), out[i].anchor.x(), 1e-4);
            EXPECT_NEAR(back.y(), out[i].anchor.y(), 1e-4);
        }
        EXPECT_DOUBLE_EQ(out[0].path->length(), 400);
    }
}

TEST(SymbolLayouter, LinesThatGiveNothing) {
    const std::string layer = symbolLayer(R"({"text-field": "{name}", "symbol-placement": "line"})");
    EXPECT_TRUE(layoutOf(layer, {named(points({{50, 50}}))}).empty());        // a point on a line layer
    EXPECT_TRUE(layoutOf(layer, {named(line({{{5, 5}, {5, 5}}}))}).empty());  // shorter than 1
    EXPECT_TRUE(layoutOf(layer, {named(line({{{-300, 10}, {-200, 10}}}))}, 12, 256).empty());  // left of the tile
    // The outline is 2 * (100 + 40) = 280 units long. One label goes at 140, and the style
    // standard's default spacing of 250 leaves no room for a second.
    EXPECT_EQ(layoutOf(layer, {named(polygon({square(20, 20, 120, 60)}))}).size(), 1u);        // a ring is a run
}

TEST(SymbolLayouter, TheHalfUnitWindowAtTileEdges) {
    // Data tile one zoom coarser with extent 5120: 0.1 display units per source unit.
    const TileKey data{9, 150, 200}, left{10, 300, 400}, right{10, 301, 400};
    const std::string layer = symbolLayer(R"({"text-field": "{name}"})");
    // A tile keeps anchors from -0.5 up to, but not including, 256.5. Source x 2564 is 256.4 in
    // the left tile and 256.4 - 256 = 0.4 in the right one, so both have it; 2565 is 256.5 and
    // belongs to the right tile alone. Points near an edge therefore turn up twice, never in
    // neither.
    struct Case {
        int sourceX;
        std::optional<double> inLeft, inRight;
    } cases[] = {
        {2564, 256.4, 0.4},
        {2565, std::nullopt, 0.5},
        {2555, 255.5, -0.5},
        {2554, 255.4, std::nullopt},
    };
    for (const auto& c : cases) {
        for (const auto& [display, expected] : {std::pair{left, c.inLeft}, std::pair{right, c.inRight}}) {
            const auto out = layoutOf(layer, {named(points({{c.sourceX, 1000}}))}, 12, 5120, display, data);
            ASSERT_EQ(out.size(), expected ? 1u : 0u) << c.sourceX << " in " << display.x;
            if (expected) {
                EXPECT_NEAR(out[0].anchor.x(), *expected, 1e-9);
                EXPECT_NEAR(out[0].anchor.y(), 100, 1e-9);
            }
        }
    }
}

TEST(SymbolLayouter, CurveSafeTexts) {
    // One unsuitable character rules out the whole text, as in the row mixing Latin and Hebrew.
    // Text along a curve is set piece by piece, which right-to-left order, joined Arabic letters
    // and Thai marks do not survive. The emoji takes two UTF-16 units, and the last row is half of
    // such a pair.
    struct Case {
        QString text;
        bool safe;
    } cases[] = {
        {QString(), true},
        {QStringLiteral("Blue Hole"), true},
        {QStringLiteral("Ακρωτήρι"), true},
        {QStringLiteral("Мыс"), true},
        {QStringLiteral("東京"), true},
        {QStringLiteral("서울"), true},
        {QStringLiteral("Reef שלום"), false},
        {QStringLiteral("مرسى"), false},
        {QStringLiteral("เกาะ"), false},
        {QStringLiteral("Reef \U0001F420"), false},
        {QString(QChar(0xD800)), false},
    };
    for (const auto& c : cases) {
        SymbolInstance s;
        s.text = c.text;
        EXPECT_EQ(s.curveSafe(), c.safe) << c.text.toStdString();
    }
}

TEST(SymbolLayouter, ContinuityKeysMatchAcrossTiles) {
    const std::string layer = symbolLayer(R"({"text-field": "{name}"})");
    const TileKey data{9, 150, 200};
    // The same source point as seen by two neighbours, inside the edge window of both: x is 256.4
    // in the first and 0.4 in the second.
    const auto a = layoutOf(layer, {named(points({{2564, 1000}}))}, 12, 5120, TileKey{10, 300, 400}, data);
    const auto b = layoutOf(layer, {named(points({{2564, 1000}}))}, 12, 5120, TileKey{10, 301, 400}, data);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    // The local anchors differ, so a key made of tile-local coordinates would fail here. Equal
    // keys are what lets a label be recognised as the same one in another tile.
    EXPECT_EQ(a[0].continuityKey(), b[0].continuityKey());
    // Equal keys must hash alike, or a hash table would miss the match.
    EXPECT_EQ(ContinuityKeyHash()(a[0].continuityKey()), ContinuityKeyHash()(b[0].continuityKey()));
    const auto wreck = layoutOf(layer, {named(points({{2564, 1000}}), "Wreck")}, 12, 5120, TileKey{10, 301, 400}, data);
    ASSERT_EQ(wreck.size(), 1u);
    // The position is the same, so the text has to be part of the key.
    EXPECT_FALSE(wreck[0].continuityKey() == a[0].continuityKey());
}

TEST(SymbolLayouter, TextStyleMemoMatchesByValue) {
    TextStyleMemo memo;
    memo.color = 0xff112233;
    memo.fonts = makeStringList({QStringLiteral("Barlow Regular"), QStringLiteral("Noto Sans")});
    memo.letterSpacing = 0.1;
    memo.maxWidth = 10;
    // A separate list with equal content, so the second check below cannot pass by comparing
    // pointers.
    const auto equalFonts = makeStringList({QStringLiteral("Barlow Regular"), QStringLiteral("Noto Sans")});
    EXPECT_TRUE(memo.matches(0xff112233, 0, 0, memo.fonts, 0.1, 10));
    EXPECT_TRUE(memo.matches(0xff112233, 0, 0, equalFonts, 0.1, 10));
    // Numbers are compared exactly, so even a tiny change in spacing makes the memo stale.
    EXPECT_FALSE(memo.matches(0xff112233, 0, 0, equalFonts, 0.10000001, 10));
    EXPECT_FALSE(memo.matches(0xff112233, 0, 0, makeStringList({QStringLiteral("Barlow Regular")}), 0.1, 10));
    EXPECT_FALSE(memo.matches(0xff112233, 0, 1, equalFonts, 0.1, 10));
}

}  // namespace
}  // namespace vt
