/*
 * Checks the older filter and function forms that the expression parser also accepts. A filter or
 * function is parsed from JSON into an evaluator and then run against a context with a zoom,
 * properties, geometry type and id. Other tests look at what the parser recorded on the way: the
 * property keys, the dependence on features and the warnings. Parsing has to come first, as those
 * records are filled by it, and a new parser is used wherever records are compared.
 */
#include "style/expression_parser.h"
#include "style_test_support.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using test::json;
using test::props;

struct FilterCase {
    const char* filter;
    bool expected;
    const char* properties = "{}";
    GeometryType geometry = GeometryType::None;
    // JSON text of the feature's id. The default null stands for a feature without one, which the
    // "$id" rows rely on.
    const char* id = "null";
};

bool passes(ExpressionParser& parser, const FilterCase& c) {
    const Evaluator f = parser.parseFilter(json(c.filter));
    // The result is taken by truthiness, so a filter such as 3 or "text" that is no condition
    // still counts as passed.
    return toBoolean(f(EvalContext(0, props(c.properties), c.geometry, ExpressionParser::fromJson(json(c.id)))));
}

TEST(LegacyFilter, Cases) {
    const auto polygon = GeometryType::Polygon;
    const auto point = GeometryType::Point;
    // A comparison with a missing property fails, except "!=", which passes. For "<", a text and a
    // number compare as numbers if both read as such: 9 is below "10", but "deep" is not below 10.
    // Two texts compare as text, so "9" is not below "10". A property that is present with a null
    // value still counts for "has". Without parts, "all" and "none" pass and "any" does not.
    const FilterCase cases[] = {
        {"null", true},
        {"true", true},
        {"false", false},
        {R"("text")", true},
        {"3", true},
        {"[]", true},
        {R"({"a": 1})", true},
        {R"(["==", "class", "reef"])", true, R"({"class": "reef"})"},
        {R"(["==", "class", "reef"])", false, R"({"class": "wreck"})"},
        {R"(["==", "depth", 3])", true, R"({"depth": 3.0})"},
        {R"(["!=", "class", "reef"])", true},
        {R"(["==", "$type", "Polygon"])", true, "{}", polygon},
        {R"(["==", "$type", "Polygon"])", false, "{}", point},
        {R"(["==", "$id", 7])", true, "{}", point, "7"},
        {R"(["in", "n", 1, 2])", true, R"({"n": 1.0})"},
        {R"(["in", "n", 1, 2])", true, R"({"n": 2})"},
        {R"(["in", "n", 1, 2])", false, R"({"n": "1"})"},
        {R"(["in", "n"])", false, R"({"n": 1})"},
        {R"(["!in", "n", 1, 2])", true, R"({"n": 3})"},
        {R"(["<", "n", "10"])", true, R"({"n": 9})"},
        {R"(["<", "s", "b"])", true, R"({"s": "a"})"},
        {R"(["<", "s", "10"])", false, R"({"s": "9"})"},
        {R"(["<", "s", 10])", false, R"({"s": "deep"})"},
        {R"([">=", "n", 5])", true, R"({"n": 5})"},
        {R"(["<=", "n", 5])", false},
        {R"(["has", "$type"])", true},
        {R"(["!has", "$type"])", false},
        {R"(["has", "$id"])", true, "{}", point, "1"},
        {R"(["has", "$id"])", false},
        {R"(["!has", "$id"])", true},
        {R"(["!has", "name"])", true},
        {R"(["!has", "name"])", false, R"({"name": null})"},
        {R"(["has", "name"])", true, R"({"name": "x"})"},
        {R"(["all"])", true},
        {R"(["any"])", false},
        {R"(["none"])", true},
        {R"(["all", ["==", "a", 1], ["==", "b", 2]])", true, R"({"a": 1, "b": 2})"},
        {R"(["all", ["==", "a", 1], ["==", "b", 2]])", false, R"({"a": 1, "b": 3})"},
        {R"(["any", ["==", "a", 1], ["==", "b", 2]])", true, R"({"b": 2})"},
        {R"(["none", ["==", "a", 1], ["==", "b", 2]])", false, R"({"b": 2})"},
        {R"(["none", ["==", "a", 1], ["==", "b", 2]])", true},
        // Legacy at the top, with an expression as one of its parts.
        {R"(["all", ["==", ["get", "a"], 1], ["==", "b", 2]])", true, R"({"a": 1, "b": 2})"},
        {R"(["all", ["==", ["get", "a"], 1], ["==", "b", 2]])", false, R"({"a": 2, "b": 2})"},
        // Expressions.
        {R"(["has", "name"])", false},
        {R"(["in", "b", ["literal", ["a", "b"]]])", true},
        {R"(["==", ["geometry-type"], "Polygon"])", true, "{}", polygon},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.filter) + " with " + c.properties);
        ExpressionParser parser;
        EXPECT_EQ(passes(parser, c), c.expected);
        EXPECT_TRUE(parser.warnings().isEmpty());
    }
}

TEST(LegacyFilter, ExpressionOrLegacy) {
    // The shape of the arguments decides. "has" is legacy for "$id" or without a key. "in" is an
    // expression if the first argument is an array or the second is a list expression. "==" is
    // legacy when a text is compared with a plain value and there are exactly two arguments. "all"
    // and "any" turn legacy when a part is, and other operators count as expressions.
    const std::pair<const char*, bool> cases[] = {
        {R"(["has", "name"])", true},
        {R"(["has", "$id"])", false},
        {R"(["has"])", false},
        {R"(["in", "k", ["literal", [1]]])", true},
        {R"(["in", "k", 1, 2])", false},
        {R"(["in", ["get", "k"], 1])", true},
        {R"(["in", "k"])", false},
        {R"(["!in", "k", 1])", false},
        {R"(["==", "k", 1])", false},
        {R"(["==", "k", 1, 2])", true},
        {R"(["==", ["get", "k"], 1])", true},
        {R"(["all", true, ["==", ["zoom"], 1]])", true},
        {R"(["all", ["==", "k", 1]])", false},
        {R"(["any", 3])", false},
        {R"([3, 1])", true},
        {R"(["get", "k"])", true},
    };
    for (const auto& [filter, expected] : cases) {
        EXPECT_EQ(ExpressionParser::isExpressionFilter(json(filter)), expected) << filter;
    }
}

TEST(LegacyFilter, RecordsKeysAndDependence) {
    ExpressionParser typeOnly;
    typeOnly.parseFilter(json(R"(["==", "$type", "Polygon"])"));
    // No key is recorded, yet the filter depends on the feature, so an empty key list alone does
    // not mean that the result is the same for all features.
    EXPECT_TRUE(typeOnly.propertyKeys().isEmpty());
    EXPECT_TRUE(typeOnly.featureDependent());

    ExpressionParser keyed;
    keyed.parseFilter(
        json(R"(["all", ["==", "class", "reef"], ["in", "kind", 1], ["has", "name"], ["has", "$type"]])"));
    // "$type" is not a property and adds no key.
    EXPECT_EQ(keyed.propertyKeys(), (QStringList{"class", "kind", "name"}));
    EXPECT_FALSE(keyed.allProperties());

    ExpressionParser none;
    // A geometry type is taken to be present at all times, so the filter is reduced to a constant
    // while parsing.
    const Evaluator always = none.parseFilter(json(R"(["has", "$type"])"));
    EXPECT_FALSE(none.featureDependent());
    EXPECT_TRUE(always.isConstant());
}

TEST(LegacyFunction, Cases) {
    // Zoom 12 is halfway, giving 2.5. At or beyond the ends the stop's own output is returned
    // unblended, so it stays an integer ("i:1").
    const char* ramp = R"({"stops": [[10, 1], [14, 4]]})";
    // At zoom 12 the share is (2^2 - 1) / (2^4 - 1) = 0.2, so the result is 1 + 3 * 0.2 = 1.6.
    const char* ramp2 = R"({"base": 2, "stops": [[10, 1], [14, 4]]})";
    const char* interval = R"({"type": "interval", "stops": [[0, "A"], [10, "B"]]})";
    // Of two stops with the same key the first wins, unlike in a match expression. The property
    // 3.0 meets the key 3.
    const char* categorical =
        R"({"type": "categorical", "property": "k", "stops": [["a", 1], ["a", 2], [3, 4]], "default": 0})";
    // The text "5" is read as a number and gives 50; a missing or unreadable depth gives the
    // default.
    const char* byProperty = R"({"property": "depth", "stops": [[0, 0], [10, 100]], "default": -1})";
    const char* colours = R"({"stops": [[0, "black"], [10, "white"]]})";
    // Without a property, the zoom is the input, also for identity. If no stop is usable the
    // default is returned. An object without a known function form, or with an empty list of
    // stops, is taken as a plain map value.
    test::runCases({
        {ramp, "i:1", "{}", 9},
        {ramp, "n:2.5", "{}", 12},
        {ramp, "i:4", "{}", 16},
        {ramp2, "n:1.6", "{}", 12},
        {R"({"base": 0.5, "stops": [[0, 0], [2, 3]]})", "n:2", "{}", 1},
        {interval, "'A'", "{}", 9.99},
        {interval, "'B'", "{}", 10},
        {R"({"type": "interval", "stops": [[0, "A"], [5, "B"], [10, "C"]]})", "'B'", "{}", 5},
        {categorical, "i:1", R"({"k": "a"})"},
        {categorical, "i:4", R"({"k": 3.0})"},
        {categorical, "i:0", R"({"k": "b"})"},
        {categorical, "i:0"},
        {byProperty, "n:50", R"({"depth": 5})"},
        {byProperty, "n:50", R"({"depth": "5"})"},
        {byProperty, "i:-1"},
        {byProperty, "i:-1", R"({"depth": "deep"})"},
        {colours, "rgba(128,128,128,1.0)", "{}", 5},
        {R"({"stops": [[5, "x"]]})", "'x'", "{}", 0},
        {R"({"stops": [[5, "x"]]})", "'x'", "{}", 20},
        {R"({"stops": [[1], "bad"], "default": 7})", "i:7"},
        {R"({"type": "identity", "property": "name"})", "'reef'", R"({"name": "reef"})"},
        {R"({"type": "identity", "property": "name", "default": "?"})", "'?'"},
        {R"({"type": "identity"})", "n:11", "{}", 11},
        {R"({"a": 1})", "{a: 1}"},
        {R"({"stops": []})", "{stops: []}"},
    });
}

TEST(LegacyFunction, StopInputsAsWritten) {
    // Texts read as numbers and booleans as 1 or 0; stops are not sorted.
    ExpressionParser parser;
    const Evaluator f = parser.parse(json(R"({"stops": [[true, 0], ["3", 10]]})"));
    // The stops are at 1 and 3, so zoom 2 is halfway between 0 and 10, and zoom 0 lies before the
    // first stop.
    EXPECT_EQ(test::describe(f(EvalContext(2))), "n:5");
    EXPECT_EQ(test::describe(f(EvalContext(0))), "i:0");
}

TEST(LegacyFunction, RecordsAndWarns) {
    ExpressionParser zoom;
    const auto [zoomFunction, zoomOnly] = zoom.parseForProperty(json(R"({"stops": [[0, 1], [5, 2]]})"));
    EXPECT_TRUE(zoomOnly);
    EXPECT_TRUE(zoom.propertyKeys().isEmpty());
    EXPECT_EQ(zoomFunction.dependence(), Dependence::ZoomOnly);

    ExpressionParser property;
    const auto [propertyFunction, propertyZoomOnly] =
        property.parseForProperty(json(R"({"property": "depth", "stops": [[0, 1]]})"));
    // A single stop gives one output for any depth, yet naming a property is enough to make the
    // value more than zoom-only.
    EXPECT_FALSE(propertyZoomOnly);
    EXPECT_EQ(property.propertyKeys(), QStringList{"depth"});

    ExpressionParser warned;
    // A function without stops is reported and yields an absent value, whereas the keys of a wrong
    // type below make parsing throw.
    const Evaluator bad = warned.parse(json(R"({"type": "exponential"})"));
    EXPECT_TRUE(bad(EvalContext(3)).isAbsent());
    ASSERT_EQ(warned.warnings().size(), 1);
    EXPECT_TRUE(warned.warnings()[0].startsWith("unsupported legacy function {"));

    for (const char* malformed : {R"({"property": 1, "stops": [[0, 1]]})", R"({"type": 2, "stops": [[0, 1]]})",
                                  R"({"property": ["get", "a"]})"}) {
        ExpressionParser p;
        EXPECT_THROW(p.parse(json(malformed)), StyleError) << malformed;
    }
}

}  // namespace
}  // namespace vt
