/*
 * Checks how typed style properties turn an expression's result into a value, and how a theme
 * picks its background color for a zoom. Each property test wraps an evaluator, or a constant, in
 * a typed property and calls eval with a context holding the zoom and sometimes a feature.
 * Counting evaluators show when a stored result is reused, and fallbacks that differ from the
 * inputs show when a conversion was refused. The theme test sets layer fields directly and probes
 * the edges of their zoom ranges.
 */
#include "style/theme.h"
#include "style_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vt {
namespace {

using test::json;
using test::props;

// An expression that counts its runs and yields what the given function makes of the context.
template <typename F>
Evaluator counted(int& runs, Dependence dependence, F f) {
    // The counter is captured by reference, so it must outlive the evaluator, while f is copied
    // in.
    return Evaluator::of(dependence, [&runs, f](const EvalContext& ctx) {
        ++runs;
        return f(ctx);
    });
}

TEST(TypedProperty, ZoomOnlyRunsOncePerZoom) {
    int runs = 0;
    const DoubleProp zoomOnly(
        counted(runs, Dependence::ZoomOnly, [](const EvalContext& c) { return ExpressionValue(c.zoom() * 2); }), 0,
        true);
    // Each pass builds a new context with the same zoom, so the result 10 * 2 = 20 must be reused
    // even though the context object differs.
    for (int feature = 0; feature < 50; ++feature) {
        EXPECT_EQ(zoomOnly.eval(EvalContext(10, props(R"({"n": 1})"), GeometryType::Polygon)), 20);
    }
    EXPECT_EQ(runs, 1);
    // A fractional change of zoom already counts as a new zoom: 10.5 * 2 = 21 costs a second run,
    // and the repeat costs none.
    EXPECT_EQ(zoomOnly.eval(EvalContext(10.5)), 21);
    EXPECT_EQ(zoomOnly.eval(EvalContext(10.5)), 21);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(zoomOnly.dependence(), Dependence::ZoomOnly);

    int featureRuns = 0;
    const DoubleProp perFeature(
        counted(featureRuns, Dependence::FeatureDependent, [](const EvalContext&) { return ExpressionValue(1); }), 0,
        false);
    // The zoom stays at 10, yet every call must run, since the result may differ between features.
    for (int feature = 0; feature < 5; ++feature) perFeature.eval(EvalContext(10));
    EXPECT_EQ(featureRuns, 5);
    EXPECT_EQ(perFeature.dependence(), Dependence::FeatureDependent);
}

TEST(TypedProperty, ConstantsAnswerWithoutRunning) {
    const auto color = ColorProp::constant(Color::opaqueBlack());
    EXPECT_TRUE(color.isConstant());
    EXPECT_EQ(color.eval(EvalContext(3)), Color::opaqueBlack());
    EXPECT_EQ(color.dependence(), Dependence::Constant);
    const auto list = NumListProp::constant(makeNumList({1, 2}));
    EXPECT_EQ(list.eval(EvalContext(1)).get(), list.eval(EvalContext(2)).get());  // one shared list
    EXPECT_EQ(*list.eval(EvalContext(1)), (std::vector<double>{1, 2}));
}

TEST(TypedProperty, Coercions) {
    auto valueOf = [](const char* expression) {
        ExpressionParser parser;
        return parser.parse(json(expression));
    };
    const EvalContext ctx(0);
    const double inf = std::numeric_limits<double>::infinity();
    // Infinity and NaN are refused as numbers, so the fallback 7 comes back.
    EXPECT_EQ(DoubleProp(Evaluator::constant(inf), 7, false).eval(ctx), 7);
    EXPECT_EQ(DoubleProp(Evaluator::constant(std::nan("")), 7, false).eval(ctx), 7);
    EXPECT_EQ(DoubleProp(valueOf(R"("2.5")"), 7, false).eval(ctx), 2.5);
    EXPECT_EQ(ColorProp(valueOf(R"("nope")"), Color::transparent(), false).eval(ctx), Color::transparent());
    // Alpha comes first in Color, so opaque red is {1, 1, 0, 0}.
    EXPECT_EQ(ColorProp(valueOf(R"("#ff0000")"), Color::transparent(), false).eval(ctx), (Color{1, 1, 0, 0}));
    EXPECT_TRUE(BoolProp(Evaluator(), true, false).eval(ctx));
    EXPECT_TRUE(BoolProp(valueOf(R"("false")"), false, false).eval(ctx));  // a non-empty text is truthy
    EXPECT_FALSE(BoolProp(valueOf("0"), true, false).eval(ctx));
    EXPECT_EQ(StringProp(Evaluator(), "dflt", false).eval(ctx), "dflt");
    EXPECT_EQ(StringProp(valueOf("12.0"), "", false).eval(ctx), "12");

    const NumList fallback = makeNumList({9});
    // The list is returned by value, so it outlives the temporary property.
    auto numbers = [&](const char* expression) { return *NumListProp(valueOf(expression), fallback, false).eval(ctx); };
    EXPECT_EQ(numbers(R"(["literal", [1, "2", true]])"), (std::vector<double>{1, 2, 1}));
    // One item that can't become a number rejects the whole list, not just that item.
    EXPECT_EQ(numbers(R"(["literal", [1, 2, 3, "x"]])"), (std::vector<double>{9}));
    EXPECT_EQ(numbers(R"(["literal", [1, null]])"), (std::vector<double>{9}));
    EXPECT_EQ(numbers("3"), (std::vector<double>{9}));

    const StringList fonts = makeStringList({"Sans"});
    auto texts = [&](const char* expression) { return *StringListProp(valueOf(expression), fonts, false).eval(ctx); };
    // A bare text becomes a list of one, whereas a bare number yields the fallback in both list
    // types.
    EXPECT_EQ(texts(R"("Serif")"), QStringList{"Serif"});
    EXPECT_EQ(texts(R"(["literal", ["a", 1]])"), (QStringList{"a", "1"}));
    EXPECT_EQ(texts("5"), QStringList{"Sans"});
}

TEST(Theme, BackgroundColorAndZoomBands) {
    Theme theme;
    EXPECT_FALSE(theme.backgroundColor(3));
    auto first = std::make_shared<BackgroundThemeLayer>();
    first->maxZoom = 10;
    first->color = ColorProp::constant(Color{1, 0, 0, 1});
    first->opacity = DoubleProp::constant(0.5);
    auto second = std::make_shared<BackgroundThemeLayer>();
    second->minZoom = 10;
    second->maxZoom = 12;
    second->color = ColorProp::constant(Color{1, 0, 1, 0});
    second->opacity = DoubleProp::constant(2);
    // The fill layer comes first to show that it is passed over. At zoom 9 opacity 0.5 scales
    // alpha 1 to 0.5. At 10 the first layer has ended, as maxZoom is exclusive, and the second has
    // begun, its opacity 2 acting as 1. At 12 no background layer is left.
    theme.layers = {std::make_shared<FillThemeLayer>(), first, second};
    EXPECT_EQ(theme.backgroundColor(9), (Color{0.5, 0, 0, 1}));
    EXPECT_EQ(theme.backgroundColor(10), (Color{1, 0, 1, 0}));
    EXPECT_FALSE(theme.backgroundColor(12));

    FillThemeLayer layer;
    layer.minZoom = 10;
    // The band reaches beyond the given zoom, so a layer starting at 10 already counts at 9.5, but
    // one ending at exactly 9.5 doesn't.
    EXPECT_TRUE(layer.coversZoomBand(9.5));
    layer.minZoom = 0;
    layer.maxZoom = 9.5;
    EXPECT_FALSE(layer.coversZoomBand(9.5));
    EXPECT_TRUE(layer.coversZoomBand(9.4));
}

}  // namespace
}  // namespace vt
