// Labels along curved lines: glyphs on the line in reading order, the limits on bends and leaning
// glyphs, text that does not fit, nearly straight lines drawn as one text, the reading direction's
// hysteresis, and a picture of curved labels along lines in both directions.

#include "labels/label_placement.h"
#include "labels/label_text.h"
#include "render_test_support.h"

#include <QDir>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <deque>
#include <numbers>

namespace vt {
namespace {

using namespace vt::test;
constexpr double kPi = std::numbers::pi;

// An arc over the top of a circle, from `from` to `to` degrees, in 2-degree steps.
std::vector<QPointF> arc(double from, double to, QPointF centre = {200, 300}, double radius = 200) {
    std::vector<QPointF> points;
    const int steps = int(std::abs(to - from) / 2);
    for (int i = 0; i <= steps; ++i) {
        const double t = (from + (to - from) * i / steps) * kPi / 180;
        points.emplace_back(centre.x() + radius * std::cos(t), centre.y() + radius * std::sin(t));
    }
    return points;
}

// One along-line candidate in a tile drawn 1:1 at the screen's origin.
struct Curve {
    Curve(const char* layout, const QString& text, std::vector<QPointF> points, double distance = -1)
        : theme(themeFrom(
              (std::string(R"([{"type": "symbol", "source": "s", "source-layer": "l", "layout": )") + layout + "}]")
                  .c_str())),
          texts(retired) {
        layer = std::dynamic_pointer_cast<const SymbolThemeLayer>(theme.layers.at(0));
        instance.layer = layer;
        instance.text = text;
        instance.onLine = true;
        instance.properties = ValueMap::emptyMap();
        instance.path = pathThrough(points);
        instance.pathDistance = distance >= 0 ? distance : instance.path->length() / 2;
        context = instance.context(12);
        laid = texts.layoutText(instance, *layer, context, 16);
        placed.instance = &instance;
        placed.transform = TileTransform::make({0, 0}, 1, 0);
        placed.anchor = instance.path->pointAt(instance.pathDistance);
        placed.angle = instance.path->angleAt(instance.pathDistance);
    }

    std::optional<DrawableSymbol> layout(CollisionIndex& index, bool incumbent = false) {
        placed.incumbent = incumbent;
        return layoutCurved(placed, *layer, context, laid, index, 16, 1, placement, shapeLabelGlyph);
    }
    std::optional<DrawableSymbol> layout(bool incumbent = false) {
        CollisionIndex index(QSizeF(400, 300));
        return layout(index, incumbent);
    }

    Theme theme;
    std::shared_ptr<const SymbolThemeLayer> layer;
    std::vector<std::function<void()>> retired;
    LabelTextCache texts;
    SymbolInstance instance;
    EvalContext context = EvalContext(0);
    LaidOutTextPtr laid;
    PlacedSymbol placed;
    SittingPlacement placement;
};

QString graphemes(const DrawableSymbol& d) {
    QString out;
    for (const CurvedGlyph& g : d.glyphs) out += g.glyph->text;
    return out;
}

TEST(CurvedLabel, FollowsAnArcGlyphByGlyphInReadingOrder) {
    for (const bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "drawn right to left" : "drawn left to right");
        Curve c(R"({"text-field": "x"})", QStringLiteral("Coral Garden"), reversed ? arc(-60, -120) : arc(-120, -60));
        const auto d = c.layout();
        ASSERT_TRUE(d && !d->text);
        EXPECT_EQ(graphemes(*d), QStringLiteral("CoralGarden"));  // the space has no glyph
        for (std::size_t i = 0; i < d->glyphs.size(); ++i) {
            const CurvedGlyph& g = d->glyphs[i];
            EXPECT_NEAR(std::hypot(g.pos.x() - 200, g.pos.y() - 300), 200, 0.5) << i;
            // Kept upright: left to right, each glyph turned along the arc, clockwise.
            EXPECT_NEAR(g.angle, std::atan2(g.pos.y() - 300, g.pos.x() - 200) + kPi / 2, 0.04) << i;
            if (i > 0) {
                EXPECT_GT(g.pos.x(), d->glyphs[i - 1].pos.x()) << i;
                EXPECT_GT(g.angle, d->glyphs[i - 1].angle) << i;
            }
        }
        EXPECT_EQ(c.placement.readsBackwards, reversed);
    }
    // Without keeping upright the glyphs follow a leftward line and read upside down.
    Curve c(R"({"text-field": "x", "text-keep-upright": false})", QStringLiteral("Coral"), arc(-60, -120));
    const auto d = c.layout();
    ASSERT_TRUE(d && !d->glyphs.empty());
    EXPECT_GT(d->glyphs.front().pos.x(), d->glyphs.back().pos.x());
    EXPECT_GT(std::abs(d->glyphs.front().angle), 2.5);
    // An offset across the line moves every glyph towards its bottom, here the arc's centre.
    Curve shifted(R"({"text-field": "x", "text-offset": [0, 0.5]})", QStringLiteral("Coral"), arc(-120, -60));
    const auto s = shifted.layout();
    ASSERT_TRUE(s && !s->glyphs.empty());
    for (const CurvedGlyph& g : s->glyphs) EXPECT_NEAR(std::hypot(g.pos.x() - 200, g.pos.y() - 300), 192, 0.5);
}

TEST(CurvedLabel, BendsLeaningGlyphsAndLength) {
    // A corner at the label's middle, turning by `degrees`.
    const auto corner = [](double degrees) {
        const double t = degrees * kPi / 180;
        return std::vector<QPointF>{{0, 150}, {200, 150}, {200 + 200 * std::cos(t), 150 + 200 * std::sin(t)}};
    };
    struct Case {
        const char* name;
        const char* layout;
        std::vector<QPointF> path;
        bool incumbent;
        bool placed;
    } cases[] = {
        {"a gentle bend", R"({"text-field": "x"})", corner(30), false, true},
        {"a bend beyond the limit", R"({"text-field": "x"})", corner(50), false, false},
        {"an incumbent bends further", R"({"text-field": "x"})", corner(50), true, true},
        {"but not without bound", R"({"text-field": "x"})", corner(60), true, false},
        {"a raised limit", R"({"text-field": "x", "text-max-angle": 70})", corner(60), false, true},
        {"a glyph leaning beyond 120 degrees", R"({"text-field": "x", "text-max-angle": 180})", corner(150), false,
         false},
        {"leaning is fine when not kept upright",
         R"({"text-field": "x", "text-max-angle": 180, "text-keep-upright": false})", corner(150), false, true},
    };
    for (const Case& k : cases) {
        Curve c(k.layout, QStringLiteral("Blue Hole Wall"), k.path, 200);
        const auto d = c.layout(k.incumbent);
        EXPECT_EQ(d.has_value(), k.placed) << k.name;
        if (d) {
            EXPECT_FALSE(d->glyphs.empty()) << k.name;
        }
        // The accepting index never drops a label for its shape: a leaning glyph gives a straight text.
        CollisionIndex accepting = CollisionIndex::accepting();
        const auto any = c.layout(accepting);
        ASSERT_TRUE(any.has_value()) << k.name;
        EXPECT_EQ(bool(any->text), !k.placed && std::string(k.name).find("leaning") != std::string::npos) << k.name;
    }

    // A text exactly as long as its line fits; a little longer it does not, but is drawn straight when accepting.
    Curve probe(R"({"text-field": "x"})", QStringLiteral("Reef"), {{0, 0}, {100, 0}});
    const double width = probe.laid->size.width();
    // (the line's lengths are floats: a hair of room keeps the test off their rounding)
    Curve exact(R"({"text-field": "x", "text-offset": [0, 0.5]})", QStringLiteral("Reef"),
                {{20, 100}, {20 + width * 1.0001, 100}}, width * 0.50005);
    EXPECT_TRUE(exact.layout().has_value());
    Curve longer(R"({"text-field": "x", "text-offset": [0, 0.5]})", QStringLiteral("Reef"),
                 {{20, 100}, {20 + width * 0.98, 100}}, width * 0.49);
    EXPECT_FALSE(longer.layout().has_value());
    CollisionIndex accepting = CollisionIndex::accepting();
    const auto straight = longer.layout(accepting);
    ASSERT_TRUE(straight && straight->text);
    EXPECT_NEAR(straight->box.center().x(), longer.placed.anchor.x(), 1e-6);

    Curve blank(R"({"text-field": "x"})", QStringLiteral("   "), {{0, 100}, {300, 100}});
    EXPECT_FALSE(blank.layout().has_value());
}

TEST(CurvedLabel, NearlyStraightLinesGiveOneTextAndOverlapStoresNoBoxes) {
    // Leftward and straight: one text, turned to read left to right even without keeping upright.
    Curve c(R"({"text-field": "x", "text-keep-upright": false})", QStringLiteral("Drift"), {{300, 100}, {50, 100}});
    const auto d = c.layout();
    ASSERT_TRUE(d && d->text && d->glyphs.empty());
    EXPECT_NEAR(d->angle, 0, 1e-9);
    // With an offset across the line it is drawn glyph by glyph, 8 pixels below the line.
    Curve offset(R"({"text-field": "x", "text-offset": [0, 0.5]})", QStringLiteral("Drift"), {{50, 100}, {300, 100}});
    const auto o = offset.layout();
    ASSERT_TRUE(o && !o->glyphs.empty());
    for (const CurvedGlyph& g : o->glyphs) EXPECT_NEAR(g.pos.y(), 108, 1e-6);

    // Glyph boxes claim space unless overlap is allowed.
    for (const bool overlap : {false, true}) {
        Curve arcLabel(overlap ? R"({"text-field": "x", "text-allow-overlap": true})" : R"({"text-field": "x"})",
                       QStringLiteral("Coral Garden"), arc(-120, -60));
        CollisionIndex index(QSizeF(400, 300));
        const auto d = arcLabel.layout(index);
        ASSERT_TRUE(d && d->glyphs.size() > 2);
        EXPECT_EQ(index.collides(QRectF(d->glyphs[2].pos - QPointF(1, 1), QSizeF(2, 2))), !overlap);
        EXPECT_EQ(arcLabel.layout(index).has_value(), overlap);  // the same label again collides with itself
    }
}

TEST(CurvedLabel, ReadingDirectionFlipsOnlyPastTheHysteresis) {
    // A straight line whose direction has the given cosine (pointing downwards); one remembered position.
    Curve c(R"({"text-field": "x"})", QStringLiteral("Канал"), {{200, 0}, {200, 300}});
    struct Step {
        double cosine;
        bool backwards;
    } steps[] = {{-0.05, true},  {0.05, true},   {0.07, true}, {0.1, false},
                 {-0.05, false}, {-0.07, false}, {-0.1, true}, {0.0, true}};
    for (const Step& s : steps) {
        const double angle = std::acos(s.cosine);
        const QPointF direction(std::cos(angle), std::sin(angle));
        const QPointF from = QPointF(200, 150) - direction * 100, to = QPointF(200, 150) + direction * 100;
        c.instance.path = pathThrough({from, to});
        c.instance.pathDistance = 100;
        c.placed.angle = angle;
        const auto d = c.layout();
        ASSERT_TRUE(d && d->text) << s.cosine;
        EXPECT_EQ(*c.placement.readsBackwards, s.backwards) << s.cosine;
        EXPECT_NEAR(std::cos(d->angle), s.backwards ? -s.cosine : s.cosine, 1e-9) << s.cosine;
    }
    // A chord of no length (out and back) keeps the remembered direction, or decides none.
    for (const std::optional<bool> remembered : {std::optional<bool>(true), std::optional<bool>()}) {
        Curve back(R"({"text-field": "x", "text-keep-upright": false})", QStringLiteral("Kanal"),
                   {{200, 150}, {300, 150}, {200, 150}}, 100);
        back.placement.readsBackwards = remembered;
        CollisionIndex accepting = CollisionIndex::accepting();
        const auto d = back.layout(accepting);
        ASSERT_TRUE(d && !d->glyphs.empty());
        EXPECT_EQ(back.placement.readsBackwards, remembered);
    }
}

// A wavy coast road and its label, in both directions of drawing, light and dark.
TEST(CurvedLabel, PictureOfLabelsAlongLinesInBothDirections) {
    const QString fonts = QStringLiteral(VT_RENDER_TEST_DIR "/../../thalassix_shared/assets/fonts/");
    for (const char* file : {"barlow_regular.ttf", "barlow_semibold.ttf"}) {
        ASSERT_GE(QFontDatabase::addApplicationFont(fonts + QLatin1String(file)), 0) << file;
    }
    setLabelFontFamily(QStringLiteral("Barlow"));
    QDir().mkpath(QStringLiteral("label_pictures"));
    const auto wave = [](double y0, double amplitude, bool leftward) {
        std::vector<QPointF> points;
        for (int i = 0; i <= 120; ++i) {
            const double x = leftward ? 460 - i * 3.5 : 20 + i * 3.5;
            points.emplace_back(x, y0 + amplitude * std::sin((x - 20) / 70));
        }
        return points;
    };
    struct Road {
        QString text;
        std::vector<QPointF> points;
    };
    const std::vector<Road> roads{
        {QStringLiteral("Coast Road · drawn east"), wave(70, 28, false)},
        {QStringLiteral("Küstenstraße · nach Westen"), wave(190, 28, true)},
        {QStringLiteral("Harbour Loop"), arc(-150, -30, {240, 470}, 150)},
    };
    for (const bool dark : {false, true}) {
        const char* layout = dark ? R"([{"type": "symbol", "source": "s", "source-layer": "l",
            "layout": {"text-field": "x", "text-size": 15, "symbol-placement": "line", "text-font": ["Barlow SemiBold"]},
            "paint": {"text-color": "#e8eef5", "text-halo-color": "#0d1620", "text-halo-width": 1.5}}])"
                                  : R"([{"type": "symbol", "source": "s", "source-layer": "l",
            "layout": {"text-field": "x", "text-size": 15, "symbol-placement": "line", "text-font": ["Barlow SemiBold"]},
            "paint": {"text-color": "#2a3440", "text-halo-color": "#ffffff", "text-halo-width": 1.5}}])";
        const Theme theme = themeFrom(layout);
        std::deque<SymbolInstance> instances;
        std::vector<PlacedSymbol> placed;
        QImage image(QSize(480, 400) * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(dark ? QColor(0x16, 0x22, 0x30) : QColor(0xf3, 0xee, 0xe2));
        QPainter canvas(&image);
        canvas.setRenderHint(QPainter::Antialiasing);
        for (const Road& road : roads) {
            QPainterPath line(road.points.front());
            for (const QPointF& p : road.points) line.lineTo(p);
            canvas.strokePath(line, QPen(dark ? QColor(0x4a, 0x5a, 0x6c) : QColor(0xc9, 0xb9, 0x96), 9, Qt::SolidLine,
                                         Qt::RoundCap, Qt::RoundJoin));
            SymbolInstance s;
            s.layer = std::dynamic_pointer_cast<const SymbolThemeLayer>(theme.layers.at(0));
            s.text = road.text;
            s.onLine = true;
            s.properties = ValueMap::emptyMap();
            s.path = pathThrough(road.points);
            s.pathDistance = s.path->length() / 2;
            instances.push_back(std::move(s));
            PlacedSymbol p;
            p.instance = &instances.back();
            p.transform = TileTransform::make({0, 0}, 1, 0);
            p.anchor = p.instance->path->pointAt(p.instance->pathDistance);
            p.angle = p.instance->path->angleAt(p.instance->pathDistance);
            p.order = std::int64_t(placed.size());
            placed.push_back(p);
        }
        LabelPainter painter;
        const auto drawn = painter.paint(canvas, ClockTime{}, 1, QSizeF(480, 400), placed, 2, 12);
        canvas.end();
        EXPECT_EQ(drawn.size(), roads.size());
        ASSERT_TRUE(image.save(QStringLiteral("label_pictures/curved_labels") + (dark ? "_dark" : "") + ".png"));
        painter.dispose();
    }
    setLabelFontFamily(QString());
}

}  // namespace
}  // namespace vt
