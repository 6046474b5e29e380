/*
 * Pins down how expression values convert to booleans, numbers, texts and colours, and how
 * evaluation contexts and value maps store what expressions read. The conversion tests are tables
 * of a value and its expected result, with values built in C++ where the number kind matters and
 * from JSON for lists and maps. The later tests check that layering variables leaves the outer
 * context intact and that maps keep their insertion order.
 */
#include "style/expression.h"
#include "style/number_text.h"
#include "style_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vt {
namespace {

using test::json;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Goes through the parser's own conversion, which keeps 1 and 1.0 apart as integer and double; the
// list and map rows for texts depend on that.
ExpressionValue value(const char* jsonText) { return ExpressionParser::fromJson(json(jsonText)); }

TEST(ExpressionValue, Truthiness) {
    // The content of a text is not read, so "false" and "0" are true and just the empty text is
    // false. Lists, maps and colours are true even when empty or default.
    const std::pair<ExpressionValue, bool> cases[] = {
        {ExpressionValue(), false},
        {ExpressionValue(true), true},
        {ExpressionValue(false), false},
        {ExpressionValue(0), false},
        {ExpressionValue(-0.0), false},
        {ExpressionValue(kNaN), false},
        {ExpressionValue(0.1), true},
        {ExpressionValue(-3), true},
        {ExpressionValue(""), false},
        {ExpressionValue("false"), true},
        {ExpressionValue("0"), true},
        {value("[]"), true},
        {value("{}"), true},
        {ExpressionValue(Color()), true},
    };
    for (const auto& [v, expected] : cases) {
        SCOPED_TRACE(test::describe(v));
        EXPECT_EQ(toBoolean(v), expected);
    }
}

TEST(ExpressionValue, ToNumber) {
    struct Case {
        ExpressionValue input;
        // An empty optional keeps "not a number" apart from a real 0, which false converts to.
        std::optional<double> expected;
    };
    // After trimming, the whole text has to be a decimal number, so "12px", "1 2" and hexadecimal
    // fail. "Infinity" is accepted in full spelling, "inf" is not. Texts too large become infinite
    // and texts too small become 0, yet a value that is already an infinite or NaN number has no
    // result.
    const Case cases[] = {
        {ExpressionValue(" 12.5 "), 12.5},
        {ExpressionValue(" \t7\n"), 7.0},
        {ExpressionValue("0x10"), std::nullopt},
        {ExpressionValue("12px"), std::nullopt},
        {ExpressionValue(""), std::nullopt},
        {ExpressionValue("1e3"), 1000.0},
        {ExpressionValue(".5"), 0.5},
        {ExpressionValue("5."), 5.0},
        {ExpressionValue("+3"), 3.0},
        {ExpressionValue("-2.5E-1"), -0.25},
        {ExpressionValue("e5"), std::nullopt},
        {ExpressionValue("1e"), std::nullopt},
        {ExpressionValue("."), std::nullopt},
        {ExpressionValue("1 2"), std::nullopt},
        {ExpressionValue("inf"), std::nullopt},
        {ExpressionValue("nan"), std::nullopt},
        {ExpressionValue("\u0661\u0662"), std::nullopt},
        {ExpressionValue("Infinity"), kInf},
        {ExpressionValue("-Infinity"), -kInf},
        {ExpressionValue("1e999"), kInf},
        {ExpressionValue("-1e999"), -kInf},
        {ExpressionValue("1e-999"), 0.0},
        {ExpressionValue("0.00001e-320"), 0.0},
        {ExpressionValue(true), 1.0},
        {ExpressionValue(false), 0.0},
        {ExpressionValue(std::int64_t(-7)), -7.0},
        {ExpressionValue(kInf), std::nullopt},
        {ExpressionValue(kNaN), std::nullopt},
        {ExpressionValue(), std::nullopt},
        {value("[1]"), std::nullopt},
        {ExpressionValue(Color()), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(test::describe(c.input));
        EXPECT_EQ(toNumber(c.input), c.expected);
    }
    // NaN is unequal to itself, so it cannot be a row of the table above and needs its own check.
    const auto nan = toNumber(ExpressionValue("+NaN"));
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(ExpressionValue, ToStringValue) {
    // Numbers are written as in JavaScript: the shortest digits that read back the same, with an
    // exponent from 1e21 up and below 1e-6. On its own 3.0 becomes "3", but inside a list or map
    // 1.0 keeps its ".0", and null is written out there instead of being empty. Color takes alpha
    // first, and a channel of 0.5 is 127.5, rounded to 128.
    const std::pair<ExpressionValue, const char*> cases[] = {
        {ExpressionValue(), ""},
        {ExpressionValue("text"), "text"},
        {ExpressionValue(true), "true"},
        {ExpressionValue(std::int64_t(-42)), "-42"},
        {ExpressionValue(3.0), "3"},
        {ExpressionValue(-0.0), "0"},
        {ExpressionValue(2.5), "2.5"},
        {ExpressionValue(100.0), "100"},
        {ExpressionValue(0.1 + 0.2), "0.30000000000000004"},
        {ExpressionValue(0.0000001), "1e-7"},
        {ExpressionValue(0.00000015), "1.5e-7"},
        {ExpressionValue(0.000001), "0.000001"},
        {ExpressionValue(-0.00001234), "-0.00001234"},
        {ExpressionValue(1.2345678901234568e20), "123456789012345680000"},
        {ExpressionValue(1e21), "1e+21"},
        {ExpressionValue(1.5e300), "1.5e+300"},
        {ExpressionValue(5e-324), "5e-324"},
        {ExpressionValue(kNaN), "NaN"},
        {ExpressionValue(kInf), "Infinity"},
        {ExpressionValue(-kInf), "-Infinity"},
        {ExpressionValue(Color{1, 1, 0.5, 0}), "rgba(255,128,0,1.0)"},
        {ExpressionValue(Color{0.6, 0, 0, 1}), "rgba(0,0,255,0.6)"},
        {ExpressionValue(Color{0, 0, 0, 0}), "rgba(0,0,0,0.0)"},
        {value(R"([1, 1.0, "a", null, true, [2.5], 1e21])"), "[1, 1.0, a, null, true, [2.5], 1e+21]"},
        {value(R"({"k": 1.0, "t": "x", "m": {}})"), "{k: 1.0, t: x, m: {}}"},
    };
    for (const auto& [v, expected] : cases) {
        SCOPED_TRACE(expected);
        EXPECT_EQ(toStringValue(v).toStdString(), expected);
    }
}

TEST(ExpressionValue, ToColor) {
    auto argb = [](const std::optional<Color>& c) -> std::string {
        if (!c) return "absent";
        return toStringValue(ExpressionValue(*c)).toStdString();
    };
    // A list needs three readable numbers, which are rounded and clamped to 0..255: 300 becomes
    // 255 and 0.4 becomes 0. Alpha is clamped to 0..1, an unreadable alpha counts as opaque, and a
    // fifth entry is ignored. Alpha 0.5 turns into 128 / 255, about 0.502.
    const std::pair<ExpressionValue, const char*> cases[] = {
        {value("[255, 0, 0]"), "rgba(255,0,0,1.0)"},
        {value("[300, -5, 0.4, 2]"), "rgba(255,0,0,1.0)"},
        {value(R"(["10", "20", "30"])"), "rgba(10,20,30,1.0)"},
        {value(R"([0, 0, "x"])"), "absent"},
        {value("[1, 2]"), "absent"},
        {value(R"([0, 0, 0, "x"])"), "rgba(0,0,0,1.0)"},
        {value("[0, 0, 0, 0.5, 99]"), "rgba(0,0,0,0.5019607843137255)"},
        {value(R"(["NaN", 0, 0])"), "absent"},
        {value(R"(["Infinity", 0, 0])"), "rgba(255,0,0,1.0)"},
        {value(R"([0, 0, 0, "NaN"])"), "rgba(0,0,0,1.0)"},
        {ExpressionValue("red"), "rgba(255,0,0,1.0)"},
        {ExpressionValue("nope"), "absent"},
        {ExpressionValue(true), "absent"},
        {ExpressionValue(5), "absent"},
        {value("{}"), "absent"},
        {ExpressionValue(), "absent"},
    };
    for (const auto& [v, expected] : cases) {
        SCOPED_TRACE(test::describe(v));
        EXPECT_EQ(argb(toColor(v)), expected);
    }
    // A colour passes unchanged, not quantised.
    const Color blended{0.3, 0.25, 0.5, 0.75};
    EXPECT_EQ(toColor(ExpressionValue(blended)), blended);
    // Colours from lists are quantised to 1/255.
    EXPECT_EQ(toColor(value("[127.5, 0, 0]"))->r, 128 / 255.0);
}

TEST(EvalContext, WithVarsLayersBindingsOverTheOuterOnes) {
    const EvalContext plain(3, test::props(R"({"p": 1})"), GeometryType::Polygon, ExpressionValue(9));
    // A context has no variable map until withVars is called, so readers have to check for null
    // first.
    EXPECT_EQ(plain.vars(), nullptr);
    ValueMap first;
    first.set("a", 1);
    first.set("b", 2);
    const EvalContext outer = plain.withVars(first);
    ValueMap second;
    second.set("b", 20);
    const EvalContext inner = outer.withVars(second);

    // The inner context finds a through the outer bindings and its own b in front of the outer
    // one. Neither the outer context nor the map passed in is changed by this.
    EXPECT_EQ(inner.vars()->find("a")->number(), 1);
    EXPECT_EQ(inner.vars()->find("b")->number(), 20);
    EXPECT_EQ(outer.vars()->find("b")->number(), 2);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(inner.zoom(), 3);
    EXPECT_EQ(inner.geometryType(), GeometryType::Polygon);
    EXPECT_EQ(inner.id().number(), 9);
    // Both sides are pointers, so the check is that the two contexts use the same property map.
    EXPECT_EQ(inner.properties(), plain.properties());
}

TEST(EvalContext, DefaultsAndGeometryNames) {
    const EvalContext layerLevel(5);
    // A context made from a zoom alone still has a property map, an empty one, so lookups need no
    // null check.
    EXPECT_TRUE(layerLevel.properties()->empty());
    EXPECT_TRUE(layerLevel.id().isAbsent());
    EXPECT_EQ(geometryTypeName(GeometryType::None), QString());
    EXPECT_EQ(geometryTypeName(GeometryType::Point), QStringLiteral("Point"));
    EXPECT_EQ(geometryTypeName(GeometryType::LineString), QStringLiteral("LineString"));
    EXPECT_EQ(geometryTypeName(GeometryType::Polygon), QStringLiteral("Polygon"));
}

TEST(ValueMap, KeepsOrderReplacesInPlaceAndFindsInLargeMaps) {
    ValueMap m;
    for (int i = 0; i < 40; ++i) m.set(QStringLiteral("k%1").arg(i), i);
    m.set("k3", "three");
    EXPECT_EQ(m.size(), 40u);
    // Setting k3 again changes its value but leaves it at index 3 and the size at 40.
    EXPECT_EQ(m.begin()[3].first, QStringLiteral("k3"));
    EXPECT_EQ(m.find("k3")->text(), QStringLiteral("three"));
    EXPECT_EQ(m.find("k39")->integer(), 39);
    EXPECT_EQ(m.find("k40"), nullptr);
    // Building from a list of entries drops duplicates too, and the last value wins.
    const ValueMap small(std::vector<ValueMap::Entry>{{"x", 1}, {"x", 2}});
    EXPECT_EQ(small.size(), 1u);
    EXPECT_EQ(small.find("x")->integer(), 2);
}

}  // namespace
}  // namespace vt
