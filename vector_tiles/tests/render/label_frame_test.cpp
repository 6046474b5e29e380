// The label painter's frame: candidate order and collisions, a label at a tile edge placed once,
// culling and zoom gates, variable anchors remembered across frames, upright labels under a rotated
// camera, zoom-range opacity with translucent groups drawn last, and prewarm's time slices.

#include "labels/label_painter.h"
#include "render_test_support.h"

#include <QPainter>

#include <deque>
#include <numbers>

namespace vt {
// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace label_frame_test {
namespace {

using namespace vt::test;
using vttest::mvt::Layer;

const QSizeF kView(400, 300);

struct Frame {
    explicit Frame(const char* layersJson) : theme(themeFrom(layersJson)) {}

    std::shared_ptr<const SymbolThemeLayer> layer(std::size_t index) const {
        return std::dynamic_pointer_cast<const SymbolThemeLayer>(theme.layers.at(index));
    }

    // A point candidate of layer `index` with a text; `onLine` gives it a direction.
    SymbolInstance& add(std::size_t index, const QString& text, double sortKey = 0, bool onLine = false) {
        SymbolInstance s;
        s.layer = layer(index);
        s.layerIndex = int(index);
        s.text = text;
        s.sortKey = sortKey;
        s.onLine = onLine;
        s.properties = ValueMap::emptyMap();
        instances.push_back(std::move(s));
        return instances.back();
    }

    // One frame with the candidates at their screen anchors; answers the texts drawn, in order.
    std::vector<QString> paint(const std::vector<std::tuple<const SymbolInstance*, QPointF, double>>& candidates,
                               double zoom = 12, QImage* image = nullptr) {
        std::vector<PlacedSymbol> placed;
        for (const auto& [instance, anchor, angle] : candidates) {
            PlacedSymbol p;
            p.instance = instance;
            p.anchor = anchor;
            p.angle = angle;
            p.order = std::int64_t(placed.size());
            placed.push_back(p);
        }
        QImage local(kView.toSize(), QImage::Format_ARGB32_Premultiplied);
        QImage& target = image ? *image : local;
        if (target.isNull()) target = local;
        target.fill(Qt::transparent);
        QPainter canvas(&target);
        const auto drawn = painter.paint(canvas, ClockTime{}, ++revision, kView, placed, 1, zoom);
        std::vector<QString> texts;
        for (const PlacedSymbol& p : drawn) texts.push_back(p.instance->text);
        return texts;
    }

    Theme theme;
    std::deque<SymbolInstance> instances;  // stable addresses
    LabelPainter painter;
    std::int64_t revision = 0;
};

const char* kTwoLayers = R"([
  {"type": "symbol", "source": "s", "source-layer": "l", "layout": {"text-field": "x", "text-size": 16}},
  {"type": "symbol", "source": "s", "source-layer": "l", "layout": {"text-field": "x", "text-size": 16}}])";

// The vertical centre of the ink in a column band, or NaN without ink.
double inkCentreY(const QImage& image, int left, int right) {
    double sum = 0, weight = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = std::max(left, 0); x < std::min(right, image.width()); ++x) {
            const int a = qAlpha(image.pixel(x, y));
            sum += a * y;
            weight += a;
        }
    }
    return weight > 0 ? sum / weight : std::nan("");
}

TEST(LabelFrame, OfTwoOverlappingLabelsTheOneOfHigherPriorityStays) {
    struct Case {
        int layerA, layerB;
        double sortA, sortB;
        double yA, yB;
        const char* winner;
    } cases[] = {
        {0, 1, 0, 0, 100, 100, "B"},  // the later style layer claims space first
        {1, 0, 0, 0, 100, 100, "A"},
        {0, 0, 2, 1, 100, 100, "B"},             // then the lower sort key
        {0, 0, std::nan(""), 5, 100, 100, "B"},  // a NaN key after every number
        {0, 0, 0, 0, 104, 100, "B"},             // then the higher on screen
        {0, 0, 0, 0, 100, 100, "A"},             // then the one made first
    };
    for (const auto& c : cases) {
        Frame f(kTwoLayers);
        const auto& a = f.add(std::size_t(c.layerA), QStringLiteral("A"), c.sortA);
        const auto& b = f.add(std::size_t(c.layerB), QStringLiteral("B"), c.sortB);
        const auto drawn = f.paint({{&a, {200, c.yA}, 0}, {&b, {202, c.yB}, 0}});
        ASSERT_EQ(drawn.size(), 1u) << c.winner;
        EXPECT_EQ(drawn[0], QLatin1String(c.winner));
        // Apart, both stay; drawn by layer, then in the order made.
        const auto apart = f.paint({{&a, {100, c.yA}, 0}, {&b, {300, c.yB}, 0}});
        EXPECT_EQ(apart.size(), 2u);
    }
}

TEST(LabelFrame, ALabelAtATileEdgeIsPlacedOnce) {
    Frame f(R"([{"type": "symbol", "source": "s", "source-layer": "l", "layout": {"text-field": "{name}"}}])");
    // A point on the edge of two display tiles reaches both of them through the half-unit window.
    const TileKey data{9, 150, 200}, left{10, 300, 400}, right{10, 301, 400};
    const auto tile = preparedTile(
        data,
        {Layer{
            "l", 5120, 2, {points({{2563, 1000}}, {{"name", "Edge"}}), points({{1000, 1000}}, {{"name", "Inner"}})}}});
    std::vector<std::vector<SymbolInstance>> tiles;
    for (const TileKey& key : {left, right})
        tiles.push_back(SymbolLayouter::layout(displayData(key, tile), f.theme, 12));
    ASSERT_EQ(tiles[0].size(), 2u);
    ASSERT_EQ(tiles[1].size(), 1u);
    std::vector<std::tuple<const SymbolInstance*, QPointF, double>> candidates;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const auto transform = TileTransform::make(QPointF(-60 + 256.0 * double(t), 20), 1, 0);
        for (const SymbolInstance& s : tiles[t]) candidates.push_back({&s, transform.apply(s.anchor), 0});
    }
    EXPECT_NEAR(std::get<1>(candidates[0]).x(), 196.3, 1e-9);
    EXPECT_NEAR(std::get<1>(candidates[2]).x(), 196.3, 1e-9);
    EXPECT_EQ(tiles[0][0].continuityKey(), tiles[1][0].continuityKey());
    EXPECT_EQ(f.paint(candidates), (std::vector<QString>{QStringLiteral("Edge"), QStringLiteral("Inner")}));
}

TEST(LabelFrame, CullingZoomGatesAndTextSizes) {
    struct Case {
        const char* layout;
        const char* range;
        QPointF anchor;
        double zoom;
        bool drawn;
    } cases[] = {
        {R"({"text-field": "x"})", "", {-150, 100}, 12, true},
        {R"({"text-field": "x"})", "", {-150.5, 100}, 12, false},
        {R"({"text-field": "x"})", "", {550, 100}, 12, true},
        {R"({"text-field": "x"})", "", {550.5, 100}, 12, false},
        {R"({"text-field": "x"})", "", {100, 450.5}, 12, false},
        {R"({"text-field": "x"})", R"(, "minzoom": 12, "maxzoom": 14)", {100, 100}, 12, true},
        {R"({"text-field": "x"})", R"(, "minzoom": 10, "maxzoom": 12)", {100, 100}, 12, false},
        {R"({"text-field": "x", "text-size": 0.5})", "", {100, 100}, 12, false},
        {R"({"text-field": "x", "text-size": 200})", "", {100, 100}, 12, true},
    };
    for (const auto& c : cases) {
        Frame f((std::string(R"([{"type": "symbol", "source": "s", "source-layer": "l", "layout": )") + c.layout +
                 c.range + "}]")
                    .c_str());
        const auto& s = f.add(0, QStringLiteral("Reef"));
        EXPECT_EQ(f.paint({{&s, c.anchor, 0}}, c.zoom).size(), c.drawn ? 1u : 0u)
            << c.layout << c.range << " at " << c.anchor.x();
    }
    Frame f(kTwoLayers);
    const auto& empty = f.add(0, QString());
    EXPECT_TRUE(f.paint({{&empty, {100, 100}, 0}}).empty());
    EXPECT_TRUE(f.paint({}).empty());
}

TEST(LabelFrame, VariableAnchorsAreTriedInOrderAndRemembered) {
    Frame f(R"([
      {"type": "symbol", "source": "s", "source-layer": "l",
       "layout": {"text-field": "x", "text-variable-anchor": ["top", "bottom"], "text-radial-offset": 0.5}},
      {"type": "symbol", "source": "s", "source-layer": "l", "layout": {"text-field": "x", "text-padding": 0},
       "paint": {"text-color": "transparent"}}])");
    const auto& label = f.add(0, QStringLiteral("Reef"));
    const auto& blocker = f.add(1, QStringLiteral("Wall"));
    QImage image;
    // "top" puts the text below the point; with that place taken by an invisible label it goes above.
    ASSERT_EQ(f.paint({{&label, {100, 150}, 0}}, 12, &image).size(), 1u);
    EXPECT_GT(inkCentreY(image, 60, 140), 150);
    ASSERT_EQ(f.paint({{&label, {100, 150}, 0}, {&blocker, {100, 170}, 0}}, 12, &image).size(), 2u);
    EXPECT_LT(inkCentreY(image, 60, 140), 150);
    // Free again, the remembered "bottom" is tried first and kept.
    ASSERT_EQ(f.paint({{&label, {100, 150}, 0}}, 12, &image).size(), 1u);
    EXPECT_LT(inkCentreY(image, 60, 140), 150);
}

TEST(LabelFrame, ARotatedCameraKeepsLabelsUpright) {
    const char* style = R"([{"type": "symbol", "source": "s", "source-layer": "l",
                            "layout": {"text-field": "x", "symbol-placement": "line"}}])";
    for (const double rotation : {0.0, 0.9 * std::numbers::pi, std::numbers::pi, -0.8 * std::numbers::pi}) {
        Frame f(style);
        auto& s = f.add(0, QStringLiteral("_____"), 0, true);
        s.angle = 0;  // along +x in the tile; the camera's rotation adds to it
        QImage image;
        ASSERT_EQ(f.paint({{&s, {200, 150}, s.angle + rotation}}, 12, &image).size(), 1u);
        // An underscore sits below the middle of its line when the text reads upright.
        EXPECT_GT(inkCentreY(image, 150, 250), 150) << rotation;
    }
}

TEST(LabelFrame, ZoomRangeOpacityAndTranslucentGroups) {
    Frame f(R"([
      {"type": "symbol", "source": "s", "source-layer": "l", "layout": {"text-field": "x"}},
      {"type": "symbol", "source": "s", "source-layer": "l", "maxzoom": 12, "layout": {"text-field": "x"}}])");
    const auto& fading = f.add(1, QStringLiteral("Fading"));
    const auto& solid = f.add(0, QStringLiteral("Solid"));
    const auto& low = f.add(0, QStringLiteral("Low"));
    QImage image;
    // Half faded: drawn after the opaque label although its layer is drawn last, inside a layer at half
    // opacity.
    EXPECT_EQ(f.paint({{&solid, {300, 100}, 0}, {&fading, {100, 100}, 0}}, 11.875, &image),
              (std::vector<QString>{QStringLiteral("Solid"), QStringLiteral("Fading")}));
    int fadingAlpha = 0, solidAlpha = 0;
    for (int y = 80; y < 120; ++y) {
        for (int x = 50; x < 150; ++x) fadingAlpha = std::max(fadingAlpha, qAlpha(image.pixel(x, y)));
        for (int x = 250; x < 350; ++x) solidAlpha = std::max(solidAlpha, qAlpha(image.pixel(x, y)));
    }
    EXPECT_EQ(solidAlpha, 255);
    EXPECT_NEAR(fadingAlpha, 128, 2);
    // Gone in the last eighth: not drawn, yet it holds its place against a lower label.
    EXPECT_EQ(f.paint({{&fading, {100, 100}, 0}, {&low, {102, 100}, 0}}, 11.99), std::vector<QString>{});
    EXPECT_EQ(f.paint({{&fading, {100, 100}, 0}, {&low, {102, 100}, 0}}, 11.5),
              (std::vector<QString>{QStringLiteral("Fading")}));
}

TEST(LabelFrame, PrewarmWorksInSlices) {
    Frame f(kTwoLayers);
    std::vector<SymbolInstance> list;
    for (const char* text : {"A", "B", "", "D"}) {
        SymbolInstance s = f.add(0, QLatin1String(text));
        list.push_back(s);
    }
    int asked = 0;
    EXPECT_EQ(f.painter.prewarm(
                  list, 4, [&] { return ++asked, true; }, 12),
              4);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(f.painter.prewarm(
                  list, 1, [&] { return ++asked > 1; }, 12),
              3);  // asks before items 2 and 3
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(list[0].textStyleMemo);
    EXPECT_TRUE(list[1].textStyleMemo);
    EXPECT_FALSE(list[2].textStyleMemo);  // empty texts are skipped
    EXPECT_EQ(f.painter.prewarm(
                  list, 0, [] { return false; }, 12),
              4);
    EXPECT_TRUE(list[3].textStyleMemo);
    EXPECT_EQ(list[3].textStyleMemo->zoom, 12);
    f.painter.dispose();
}

}  // namespace
}  // namespace label_frame_test
}  // namespace vt
