// Label text layout: weights from font names, the style memo and its cache keys, halos and opacity,
// wrapping and line limits at base size 16.

#include "labels/label_text.h"
#include "render_test_support.h"

#include <QGuiApplication>

namespace vt {
namespace {

using namespace vt::test;

// Checks how a label's style becomes a shaped text, both through LabelTextCache and by calling the
// shaping directly. The two helpers build a one-layer theme and a bare instance; layoutText then
// evaluates the layer, leaves a memo on the instance and returns a shared layout. Texts are shaped
// at base size 16, so one layout can serve several text sizes, while halo widths are converted to
// that base. Layouts leaving the cache are not disposed by it: they go to a list of callbacks that
// the owner has to run.
std::shared_ptr<const SymbolThemeLayer> symbolLayerFrom(const std::string& layoutAndPaint) {
    const Theme theme =
        themeFrom((R"([{"type": "symbol", "source": "s", "source-layer": "l", )" + layoutAndPaint + "}]").c_str());
    // The shared pointer keeps the layer alive after the local theme is gone. The cast gives null
    // if the first layer is not a symbol layer.
    return std::dynamic_pointer_cast<const SymbolThemeLayer>(theme.layers.at(0));
}

// The text is set directly and the properties are empty, so the layer's text-field plays no part
// in what gets shaped.
SymbolInstance instanceOf(std::shared_ptr<const SymbolThemeLayer> layer, const QString& text, bool onLine = false) {
    SymbolInstance s;
    s.layer = std::move(layer);
    s.text = text;
    s.onLine = onLine;
    s.properties = ValueMap::emptyMap();
    return s;
}

TEST(LabelText, WeightAndSlantFromFontNames) {
    // These weights are not the usual CSS numbers throughout: ExtraLight gives 300, Thin 200, and
    // Black stays at 400 like Regular. The last row shows that a later name in the list can decide
    // the weight.
    struct Case {
        QStringList fonts;
        int weight;
        bool italic;
    } cases[] = {
        {{"Barlow Regular"}, 400, false},
        {{"Barlow Semibold Italic"}, 600, true},
        {{"Barlow Semi Bold"}, 600, false},
        {{"Barlow ExtraBold"}, 800, false},
        {{"Barlow ExtraLight"}, 300, false},
        {{"Barlow Black"}, 400, false},
        {{"Barlow Thin"}, 200, false},
        {{"Barlow Medium"}, 500, false},
        {{"Noto Sans Regular", "Barlow Bold"}, 700, false},
    };
    for (const auto& c : cases) {
        const LabelTextStyle style = labelTextStyle(c.fonts, Qt::black, 0);
        EXPECT_EQ(style.weight, c.weight) << c.fonts.join(',').toStdString();
        EXPECT_EQ(style.italic, c.italic) << c.fonts.join(',').toStdString();
        EXPECT_EQ(style.font().pixelSize(), 16);
    }
    // Letter spacing is given in ems: 0.1 * 16 = 1.6.
    EXPECT_DOUBLE_EQ(labelTextStyle({}, Qt::black, 0.1).letterSpacing, 1.6);
    // In steps of 1/64, 1.6 is 102.4 steps; 102 of them give 1.59375, which is within one step.
    EXPECT_NEAR(labelTextStyle({}, Qt::black, 0.1).font().letterSpacing(), 1.6, 1.0 / 64);  // the font's fixed point
    // 1.15 times the base size of 16.
    EXPECT_DOUBLE_EQ(labelTextStyle({}, Qt::black, 0).lineHeight, 18.4);
}

TEST(LabelText, OneLayoutServesEveryTextSize) {
    // Declared before the cache, which keeps adding to it, so that it is destroyed after the
    // cache.
    std::vector<std::function<void()>> retired;
    LabelTextCache cache(retired);
    const auto layer = symbolLayerFrom(R"("layout": {"text-field": "x"})");
    // The copy is made before `a` has a memo, so both instances evaluate their style and must
    // arrive at the same cached layout.
    SymbolInstance a = instanceOf(layer, QStringLiteral("Blue Hole")), b = a;
    const EvalContext ctx(12);
    const auto small = cache.layoutText(a, *layer, ctx, 12);
    const auto large = cache.layoutText(b, *layer, ctx, 20);
    EXPECT_EQ(small, large);
    EXPECT_EQ(cache.shaped(), 1u);
    // The memo skips evaluation at an unchanged zoom and is confirmed at a new one.
    ASSERT_TRUE(a.textStyleMemo);
    EXPECT_EQ(cache.layoutText(a, *layer, EvalContext(12.5), 12), small);
    EXPECT_EQ(a.textStyleMemo->zoom, 12.5);
    // Another max width is another layout.
    for (const char* maxWidth : {"8", "10"}) {
        const auto wide =
            symbolLayerFrom(std::string(R"("layout": {"text-field": "x", "text-max-width": )") + maxWidth + "}");
        SymbolInstance s = instanceOf(wide, QStringLiteral("Reef"));
        cache.layoutText(s, *wide, ctx, 16);
    }
    EXPECT_EQ(cache.shaped(), 3u);
    // Layouts that leave the cache wait for the owner to dispose them.
    cache.clear();
    // Clearing only queues the disposal. `small` still has its painter until the callbacks run, so
    // a frame in progress could go on using it.
    EXPECT_EQ(retired.size(), 3u);
    EXPECT_TRUE(small->painter);
    for (auto& dispose : retired) dispose();
    EXPECT_FALSE(small->painter);
}

TEST(LabelText, HalosAndOpacity) {
    // haloWidth counts eighths of a pixel at base size, and the stroke is twice the halo. A halo
    // of 1 at text size 32 is 1 * 16 / 32 = 0.5, so 4 eighths and a stroke of 1. An opacity of 0.5
    // gives alpha 127.5, rounded to 128; 0.01 counts as invisible and drops the halo too.
    struct Case {
        const char* paint;
        double textSize;
        std::int64_t haloWidth;
        double stroke;  // at base size; 0 for no halo layout
        int textAlpha, haloAlpha;
    } cases[] = {
        {R"("text-halo-color": "white", "text-halo-width": 1)", 16, 8, 2, 255, 255},
        {R"("text-halo-color": "white", "text-halo-width": 1)", 32, 4, 1, 255, 255},
        {R"("text-halo-color": "white", "text-halo-width": 20)", 16, 64, 16, 255, 255},  // counts as 8
        {R"("text-halo-color": "transparent", "text-halo-width": 2)", 16, 0, 0, 255, 0},
        {R"("text-halo-color": "white", "text-halo-width": 1, "text-opacity": 0.5)", 16, 8, 2, 128, 128},
        {R"("text-halo-color": "white", "text-halo-width": 1, "text-opacity": 0.01)", 16, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::function<void()>> retired;
        LabelTextCache cache(retired);
        const auto layer = symbolLayerFrom(std::string(R"("paint": {)") + c.paint + "}");
        SymbolInstance s = instanceOf(layer, QStringLiteral("Reef"));
        const auto laid = cache.layoutText(s, *layer, EvalContext(12), c.textSize);
        ASSERT_TRUE(s.textStyleMemo);
        EXPECT_EQ(s.textStyleMemo->haloWidth, c.haloWidth) << c.paint;
        EXPECT_EQ(qAlpha(s.textStyleMemo->color), c.textAlpha) << c.paint;
        EXPECT_EQ(qAlpha(s.textStyleMemo->haloColor), c.haloAlpha) << c.paint;
        EXPECT_EQ(bool(laid->haloPainter), c.stroke > 0) << c.paint;
        if (c.stroke > 0) {
            EXPECT_DOUBLE_EQ(laid->haloStyle->foreground->widthF(), c.stroke) << c.paint;
        }
        EXPECT_TRUE(s.textStyleMemo->key.startsWith(QStringLiteral("Reef|"))) << s.textStyleMemo->key.toStdString();
        // The layer names no max width, so the key carries the default of 10.
        EXPECT_TRUE(s.textStyleMemo->key.endsWith(QStringLiteral("|10|false"))) << s.textStyleMemo->key.toStdString();
    }
}

TEST(LabelText, WrappingAndLineLimits) {
    const QString longText = QStringLiteral("North Point Wall and the Canyon of the Old Wreck by the Lighthouse Reef");
    struct Case {
        QString text;
        double maxWidth;
        bool onLine;
        int lines;
        double widthAtMost;
    } cases[] = {
        {longText, 10, true, 1, 1e9},   // a label on a line never wraps
        {longText, 10, false, 4, 160},  // wrapped at 10 ems, at most 4 lines kept
        {QStringLiteral("Reef Wall"), 10, false, 1, 160},
        {QStringLiteral("Reef Wall"), 1, false, 2, 64},  // never narrower than 32 pixels
    };
    for (const auto& c : cases) {
        // Filled by hand, so wrapping is tested without a theme or a cache.
        TextStyleMemo memo;
        memo.color = 0xff000000;
        memo.maxWidth = c.maxWidth;
        memo.fonts = makeStringList({QStringLiteral("Barlow Regular")});
        const auto laid = shapeLabelText(c.text, memo, c.onLine);
        EXPECT_EQ(laid->lineCount, c.lines) << c.text.toStdString() << " " << c.maxWidth;
        // Height follows the line count alone: four lines make 73.6.
        EXPECT_NEAR(laid->size.height(), c.lines * 18.4, 1e-9);
        EXPECT_LE(laid->size.width(), c.widthAtMost) << c.text.toStdString();
        if (c.onLine) {
            // Shows that the text really is too long for 160 pixels, so its single line comes from
            // being on a line.
            EXPECT_GT(laid->size.width(), 300);
        }
    }
}

}  // namespace
}  // namespace vt
