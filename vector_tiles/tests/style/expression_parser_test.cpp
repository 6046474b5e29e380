/*
 * Checks how JSON style expressions are compiled by ExpressionParser into an Evaluator and what
 * that evaluator returns for a given EvalContext. The ExpressionOperators tests are mostly tables
 * handed to runCases, which pair an expression with a textual description of its result. The
 * ExpressionParser tests drive the parser directly and look at what it records while compiling:
 * warnings, property keys, dependence on zoom or feature, and folded constants. A parser gathers
 * these records over successive parse calls, so table loops create a new one for each row, while
 * some tests reuse one on purpose to see the records add up.
 */
#include "style/expression_parser.h"
#include "style_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vt {
namespace {

using test::EvalCase;
using test::json;
using test::runCases;

constexpr auto Polygon = GeometryType::Polygon;

// In the expected text, n: marks a double, i: an integer, and single quotes a text. A bare number
// in an expression becomes a double. A list that starts with a text is taken as an operator call,
// so ["a", "b"] has no value while [1, 2, 3] is plain data.
TEST(ExpressionOperators, Compilation) {
    runCases({
        {"null", "absent"},
        {"5", "n:5"},
        {"true", "true"},
        {R"("zoom")", "'zoom'"},
        {"[1, 2, 3]", "[1, 2, 3]"},
        {"[]", "absent"},
        {R"(["a", "b"])", "absent"},
        {R"({"k": 1})", "{k: 1}"},
    });
}

// The optional columns after the expected text are the feature's properties, the zoom, the
// geometry type and the id. Integers from properties or literals stay integers, unlike bare
// numbers. A key that is not text is converted, so 1 finds "1", and a missing key is looked up as
// the empty text. A second operand replaces the feature's properties, and if it is not an object,
// get has no value. has is about presence, so a null property still counts.
TEST(ExpressionOperators, FeatureData) {
    runCases({
        {R"(["get", "name"])", "'Reef'", R"({"name": "Reef"})"},
        {R"(["get", "name"])", "absent"},
        {R"(["get", "depth"])", "i:12", R"({"depth": 12})"},
        {R"(["get", ["concat", "na", "me"]])", "'x'", R"({"name": "x"})"},
        {R"(["get", 1])", "'one'", R"({"1": "one"})"},
        {R"(["get"])", "'blank'", R"({"": "blank"})"},
        {R"(["get", "name", ["literal", {"name": 1}]])", "i:1"},
        {R"(["get", "name", 5])", "absent"},
        {R"(["get", "n", ["properties"]])", "n:2.5", R"({"n": 2.5})"},
        {R"(["has", "name"])", "true", R"({"name": null})"},
        {R"(["has", "x"])", "false"},
        {R"(["has", "a", ["literal", {"a": 0}]])", "true"},
        {R"(["has", "a", 3])", "false"},
        {R"(["properties"])", "{a: 1, b: x}", R"({"a": 1, "b": "x"})"},
        {R"(["id"])", "i:7", "{}", 0, Polygon, "7"},
        {R"(["id"])", "absent"},
        {R"(["geometry-type"])", "'Polygon'", "{}", 0, Polygon},
        {R"(["geometry-type"])", "''"},
        {R"(["zoom"])", "n:3.5", "{}", 3.5},
        {R"(["feature-state", "hover"])", "absent"},
        {R"(["heatmap-density"])", "n:0"},
        {R"(["line-progress"])", "n:0"},
        {R"(["accumulated"])", "n:0"},
        {R"(["literal", [1, "a"]])", "[1, a]"},
        {R"(["literal", {"k": true}])", "{k: true}"},
        {R"(["literal", 2.5])", "n:2.5"},
        {R"(["literal"])", "absent"},
    });
}

// Zero, the empty text and a missing value count as false. Other texts count as true, even
// "false", and so does an empty list. Without operands, all is true and any is false.
TEST(ExpressionOperators, Logic) {
    runCases({
        {R"(["!"])", "true"},
        {R"(["!", 0])", "true"},
        {R"(["!", "false"])", "false"},
        {R"(["all"])", "true"},
        {R"(["all", true, 0])", "false"},
        {R"(["all", 1, "x", ["literal", []]])", "true"},
        {R"(["all", true, ["get", "missing"]])", "false"},
        {R"(["any"])", "false"},
        {R"(["any", 0, ["get", "missing"], "a"])", "true"},
        {R"(["any", 0, ""])", "false"},
    });
}

// Indexes are cut towards zero: 1.9 reads element 1 and -0.5 reads element 0, but -1 is out of
// range and does not count from the end. Infinity is passed as text because JSON has no literal
// for it; slice clamps it to the end, while at gives no value. Lengths count UTF-16 units, so an
// emoji outside the basic plane has length 2. concat skips null and drops a zero fraction, so
// 1.5e-7 and 2.0 join to 1.5e-72.
TEST(ExpressionOperators, ListsAndTexts) {
    runCases({
        {R"(["at", 1.9, ["literal", [10, 20]]])", "i:20"},
        {R"(["at", 2, ["literal", [10, 20]]])", "absent"},
        {R"(["at", -0.5, ["literal", [10, 20]]])", "i:10"},
        {R"(["at", -1, ["literal", [10, 20]]])", "absent"},
        {R"(["at", "Infinity", ["literal", [10, 20]]])", "absent"},
        {R"(["at", "NaN", ["literal", [10, 20]]])", "absent"},
        {R"(["at", ["get", "i"], ["literal", [10, 20]]])", "absent"},
        {R"(["at", 0, "abc"])", "absent"},
        {R"(["slice", "abcdef", 2, 4])", "'cd'"},
        {R"(["slice", "abcdef", 2, 99])", "'cdef'"},
        {R"(["slice", "abcdef", -1])", "''"},
        {R"(["slice", "abcdef", 2, 1])", "''"},
        {R"(["slice", "abcdef", 2])", "'cdef'"},
        {R"(["slice", "abcdef", 6])", "''"},
        {R"(["slice", "abcdef", 7])", "''"},
        {R"(["slice", "abcdef"])", "'abcdef'"},
        {R"(["slice", "abcdef", 1, "x"])", "'bcdef'"},
        {R"(["slice", "abcdef", "Infinity"])", "''"},
        {R"(["slice", "abcdef", 1, "Infinity"])", "'bcdef'"},
        {R"(["slice", "abcdef", 1, "-Infinity"])", "''"},
        {R"(["slice", "abcdef", 1e300, 2e300])", "''"},
        {R"(["slice", ["literal", [1, 2, 3]], 1])", "[2, 3]"},
        {R"(["slice", ["literal", [1, 2, 3]], 0, 2])", "[1, 2]"},
        {R"(["slice", ["literal", [1, 2, 3]], -1])", "[]"},
        {R"(["slice", 5, 0])", "absent"},
        {R"(["length", "h\u00e9llo"])", "i:5"},
        {R"(["length", "\ud83d\ude00"])", "i:2"},
        {R"(["length", ["literal", [1, 2]]])", "i:2"},
        {R"(["length", 5])", "absent"},
        {R"(["concat", "a", 1, true, null])", "'a1true'"},
        {R"(["concat", "v", ["get", "n"]])", "'v2.5'", R"({"n": 2.5})"},
        {R"(["concat", "v", ["get", "n"], "!"])", "'v!'"},
        {R"(["concat"])", "''"},
        {R"(["concat", 1.5e-7, 2.0])", "'1.5e-72'"},
        {R"(["format", "x", {}, ["get", "n"]])", "'x3'", R"({"n": 3.0})"},
        {R"(["format", "x", {"font-scale": 2}, "y"])", "'xy'"},
        {R"(["upcase", "stra\u00dfe"])", "'STRASSE'"},
        {R"(["upcase", 1])", "'1'"},
        {R"(["downcase", "\u00c0B"])", "'\u00e0b'"},
        {R"(["image", "pin"])", "'pin'"},
        {R"(["is-supported-script", "x"])", "true"},
        {R"(["resolved-locale", ["collator", {}]])", "'en'"},
        {R"(["collator", {}])", "absent"},
    });
}

// string, number, boolean, array and object check types without converting and return the first
// operand that fits, so number rejects the text "12". The to- operators convert: to-number moves
// on to the next operand when one fails and ends at 0. Colour channels are clamped and rounded to
// 8 bits, so an alpha of 0.5 comes back as 128/255 = 0.5019607843137255. rgb also takes a fourth
// operand as alpha and ignores a fifth.
TEST(ExpressionOperators, TypesAndConversions) {
    runCases({
        {R"(["typeof", null])", "'null'"},
        {R"(["typeof", true])", "'boolean'"},
        {R"(["typeof", 1])", "'number'"},
        {R"(["typeof", "a"])", "'string'"},
        {R"(["typeof", ["rgb", 1, 2, 3]])", "'color'"},
        {R"(["typeof", ["literal", [1]]])", "'array'"},
        {R"(["typeof", ["properties"]])", "'object'"},
        {R"(["string", 1, "a", "b"])", "'a'"},
        {R"(["string"])", "absent"},
        {R"(["number", "12"])", "absent"},
        {R"(["number", "x", 4])", "n:4"},
        {R"(["boolean", 0, false])", "false"},
        {R"(["array", "x", ["literal", [1]]])", "[1]"},
        {R"(["object", 1, ["literal", {"a": 1}]])", "{a: 1}"},
        {R"(["to-string", 3.0])", "'3'"},
        {R"(["to-string", ["rgb", 255, 0, 0]])", "'rgba(255,0,0,1.0)'"},
        {R"(["to-string", ["literal", [1, 2.5, "a", null, true]]])", "'[1, 2.5, a, null, true]'"},
        {R"(["to-string"])", "''"},
        {R"(["to-number", "x", "12"])", "n:12"},
        {R"(["to-number", "x"])", "n:0"},
        {R"(["to-number", true])", "n:1"},
        {R"(["to-number"])", "n:0"},
        {R"(["to-boolean", "0"])", "true"},
        {R"(["to-boolean", 0])", "false"},
        {R"(["to-color", 5, "red"])", "rgba(255,0,0,1.0)"},
        {R"(["to-color", "nope"])", "absent"},
        {R"(["to-color", ["literal", [0, 0, 255]]])", "rgba(0,0,255,1.0)"},
        {R"(["rgb", 255, 0, 0])", "rgba(255,0,0,1.0)"},
        {R"(["rgba", 0, 0, 255, 0.5])", "rgba(0,0,255,0.5019607843137255)"},
        {R"(["rgb", 0, 0, 255, 0])", "rgba(0,0,255,0.0)"},
        {R"(["rgba", 300, -5, 0.4, 2])", "rgba(255,0,0,1.0)"},
        {R"(["rgb", 1, 2, 3, 4, "ignored"])", "rgba(1,2,3,1.0)"},
        {R"(["rgb", 1, 2])", "absent"},
        {R"(["rgb", ["get", "r"], 0, 0])", "rgba(10,0,0,1.0)", R"({"r": "10"})"},
        {R"(["rgb", ["get", "r"], 0, 0])", "absent"},
        {R"(["to-rgba", "red"])", "[255.0, 0.0, 0.0, 1.0]"},
        {R"(["to-rgba", "x"])", "absent"},
    });
}

// An operand that is not numeric, or a result such as a division by zero or the root of a negative
// number, gives no value. Overflow differs by operator: + keeps Infinity, whereas - gives no
// value. The remainder is not negative whatever the signs: -5 % 3 is 1 and 5 % -3 is 2. round
// takes halves away from zero, so -2.5 becomes -3.
TEST(ExpressionOperators, Arithmetic) {
    runCases({
        {R"(["+"])", "n:0"},
        {R"(["+", 1, 2, "3"])", "n:6"},
        {R"(["+", 1, "x"])", "absent"},
        {R"(["+", 1e308, 1e308])", "n:Infinity"},
        {R"(["*"])", "n:1"},
        {R"(["*", 2, "2.5"])", "n:5"},
        {R"(["-", 5])", "n:-5"},
        {R"(["-", 5, 2, 1])", "n:3"},
        {R"(["-"])", "absent"},
        {R"(["-", 1e308, -1e308])", "absent"},
        {R"(["/", 1, 4])", "n:0.25"},
        {R"(["/", 1, 0])", "absent"},
        {R"(["/", 1])", "absent"},
        {R"(["%", 1, 0])", "absent"},
        {R"(["%", -5, 3])", "n:1"},
        {R"(["%", 5, -3])", "n:2"},
        {R"(["%", 7.5, 2])", "n:1.5"},
        {R"(["^", 2, 10])", "n:1024"},
        {R"(["^", 4, 0.5])", "n:2"},
        {R"(["^", 0, -1])", "absent"},
        {R"(["min"])", "absent"},
        {R"(["max"])", "absent"},
        {R"(["max", 1, 5, 3])", "n:5"},
        {R"(["min", 2, "1"])", "n:1"},
        {R"(["min", 1, "x"])", "absent"},
        {R"(["abs", -2])", "n:2"},
        {R"(["ceil", 1.2])", "n:2"},
        {R"(["floor", -1.2])", "n:-2"},
        {R"(["round", 2.5])", "n:3"},
        {R"(["round", -2.5])", "n:-3"},
        {R"(["sqrt", 9])", "n:3"},
        {R"(["sqrt", -1])", "absent"},
        {R"(["ln", 0])", "absent"},
        {R"(["ln", 1])", "n:0"},
        {R"(["log2", 8])", "n:3"},
        {R"(["asin", 2])", "absent"},
        {R"(["cos", 0])", "n:1"},
        {R"(["sin"])", "absent"},
        {R"(["e"])", "n:2.718281828459045"},
        {R"(["pi", 1])", "n:3.141592653589793"},
        {R"(["ln2"])", "n:0.6931471805599453"},
    });
    // Signs of zero results, and results that are compared loosely.
    auto number = [](const char* expression) { return test::evaluate(EvalCase{expression, ""}).number(); };
    // Negative zero compares equal to zero, so only the sign bit can tell them apart.
    EXPECT_FALSE(std::signbit(number(R"(["abs", -0.0])")));
    // The C remainder of -6 and 3 is -0.0, and that sign must not reach the result.
    EXPECT_FALSE(std::signbit(number(R"(["%", -6, 3])")));
    // Maths libraries may differ in the last bits of these functions, hence the tolerances.
    EXPECT_NEAR(number(R"(["log10", 1000])"), 3, 1e-12);
    EXPECT_NEAR(number(R"(["atan", 1])"), M_PI / 4, 1e-15);
    EXPECT_NEAR(number(R"(["tan", 1])"), std::tan(1.0), 1e-15);
    EXPECT_NEAR(number(R"(["acos", 0])"), M_PI / 2, 1e-15);
}

TEST(ExpressionParser, WarningsOnePerBadInput) {
    struct Case {
        const char* expression;
        QStringList warnings;
    };
    // A bad operand does not stop the parse: the + row reports both its empty list and its unknown
    // operator, in operand order.
    const Case cases[] = {
        {"[]", {"empty expression"}},
        {R"(["a", "b"])", {"unsupported operator \"a\""}},
        {R"(["within", {"type": "Polygon"}])", {"within is not supported"}},
        {R"(["interpolate", ["linear"], ["zoom"], 1])", {"interpolate needs stops"}},
        {R"(["step", ["zoom"]])", {"step needs input and base output"}},
        {R"(["match", 1, 2])", {"match needs input and fallback"}},
        {R"(["+", [], ["nope"], 1])", {"empty expression", "unsupported operator \"nope\""}},
        {R"(["get", "x"])", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // A parser keeps its warnings between calls, so sharing one would carry them into the next
        // row.
        ExpressionParser parser;
        const Evaluator e = parser.parse(json(c.expression));
        EXPECT_EQ(parser.warnings(), c.warnings);
        // Bad input still yields an evaluator that can be called, and it returns no value. For +
        // this follows from its operands having none.
        if (!c.warnings.isEmpty()) {
            EXPECT_TRUE(e(EvalContext(0)).isAbsent());
        }
    }
}

TEST(ExpressionParser, RecordsPropertyKeysAndFeatureDependence) {
    struct Case {
        const char* expression;
        QStringList keys;
        bool allProperties;
        bool featureDependent;
        Dependence dependence;
    };
    // A key known while parsing is recorded by name, and once even if it is read twice. A key that
    // is computed or left out cannot be named, so allProperties is set instead. Reading from a
    // literal object touches no feature and stays constant. let with a var that is used counts as
    // ZoomOnly even though its value is fixed.
    const Case cases[] = {
        {R"(["get", "name"])", {"name"}, false, true, Dependence::FeatureDependent},
        {R"(["get", ["concat", "na", "me"]])", {}, true, true, Dependence::FeatureDependent},
        {R"(["get"])", {}, true, true, Dependence::FeatureDependent},
        {R"(["get", "name", ["properties"]])", {}, true, true, Dependence::FeatureDependent},
        {R"(["get", "name", ["literal", {"name": 1}]])", {}, false, false, Dependence::Constant},
        {R"(["has", "a"])", {"a"}, false, true, Dependence::FeatureDependent},
        {R"(["all", ["has", "a"], ["get", "b"], ["get", "a"]])", {"a", "b"}, false, true, Dependence::FeatureDependent},
        {R"(["==", ["geometry-type"], "Polygon"])", {}, false, true, Dependence::FeatureDependent},
        {R"(["id"])", {}, false, true, Dependence::FeatureDependent},
        {R"(["properties"])", {}, true, true, Dependence::FeatureDependent},
        {R"(["interpolate", ["linear"], ["zoom"], 5, 1, 10, 4])", {}, false, false, Dependence::ZoomOnly},
        {R"(["let", "x", 1, ["var", "x"]])", {}, false, false, Dependence::ZoomOnly},
        {R"(["+", 1, ["*", 2, 3]])", {}, false, false, Dependence::Constant},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ExpressionParser parser;
        const Evaluator e = parser.parse(json(c.expression));
        EXPECT_EQ(parser.propertyKeys(), c.keys);
        EXPECT_EQ(parser.allProperties(), c.allProperties);
        EXPECT_EQ(parser.featureDependent(), c.featureDependent);
        EXPECT_EQ(e.dependence(), c.dependence);
    }
}

// The flag returned with each evaluator describes that value alone, while featureDependent
// describes everything the parser has seen. Parsing the feature-dependent value first is what
// makes the difference visible.
TEST(ExpressionParser, ParseForPropertyReportsZoomOnlyPerValue) {
    ExpressionParser parser;
    const auto [geometry, geometryZoomOnly] = parser.parseForProperty(json(R"(["==", ["geometry-type"], "Polygon"])"));
    EXPECT_FALSE(geometryZoomOnly);
    const auto [ramp, rampZoomOnly] =
        parser.parseForProperty(json(R"(["interpolate", ["linear"], ["zoom"], 5, 1, 10, 4])"));
    EXPECT_TRUE(rampZoomOnly);
    // The layer stays feature-dependent once one value was.
    EXPECT_TRUE(parser.featureDependent());
    // The geometry type makes a value depend on the feature without being a property, so no key is
    // recorded.
    EXPECT_TRUE(parser.propertyKeys().isEmpty());

    const EvalContext polygon(0, {}, GeometryType::Polygon);
    EXPECT_TRUE(geometry(polygon).boolean());
    EXPECT_FALSE(geometry(EvalContext(0, {}, GeometryType::Point)).boolean());
    // Zoom 7.5 lies halfway between the stops 5 and 10, so the result is 1 + 0.5 * (4 - 1) = 2.5.
    EXPECT_EQ(ramp(EvalContext(7.5)).number(), 2.5);
}

TEST(ExpressionParser, FoldsConstantsOnce) {
    struct Case {
        const char* expression;
        const char* value;
    };
    // Folding works from the inside out, so nested calls fold too. The let row folds because its
    // body does not use x.
    const Case cases[] = {
        {R"(["+", 1, 2])", "n:3"},
        {R"(["concat", "a", ["to-string", 1]])", "'a1'"},
        {R"(["rgb", 1, 2, 3])", "rgba(1,2,3,1.0)"},
        {R"(["match", "a", "a", 1, 0])", "n:1"},
        {R"(["case", ["==", 1, 1], "yes", "no"])", "'yes'"},
        {R"(["let", "x", 2, 5])", "n:5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        ExpressionParser parser;
        const Evaluator e = parser.parse(json(c.expression));
        // Both checks are ASSERTs because the pointer is dereferenced below.
        ASSERT_TRUE(e.isConstant());
        ASSERT_NE(e.constantValue(), nullptr);
        EXPECT_EQ(test::describe(*e.constantValue()), c.value);
    }
    ExpressionParser parser;
    // One operand that reads the zoom is enough to keep the whole sum from folding.
    EXPECT_EQ(parser.parse(json(R"(["+", 1, ["zoom"]])")).constantValue(), nullptr);
    // A literal list is one value: it equals itself.
    const Evaluator list = parser.parse(json(R"(["literal", [1]])"));
    // Comparing pointers, not contents, shows that both evaluations hand out the same list and do
    // not build a new one at each zoom.
    EXPECT_EQ(list(EvalContext(0)).listPtr(), list(EvalContext(1)).listPtr());
}

// Whole numbers become integers so that 1 and 1.0 give the same key. A fraction, or a value beyond
// the signed 64-bit range, stays a double, and the text "1" does not turn into a number.
TEST(ExpressionParser, MatchKeyNormalisesNumbers) {
    EXPECT_TRUE(ExpressionParser::matchKey(ExpressionValue(1.0)).isInteger());
    EXPECT_TRUE(ExpressionParser::matchKey(ExpressionValue(1.5)).isDouble());
    EXPECT_TRUE(ExpressionParser::matchKey(ExpressionValue(1e300)).isDouble());
    // -2^63 is the smallest signed 64-bit integer and fits exactly.
    EXPECT_TRUE(ExpressionParser::matchKey(ExpressionValue(-9223372036854775808.0)).isInteger());
    // 2^63 is one more than the largest such integer, so converting it would overflow.
    EXPECT_TRUE(ExpressionParser::matchKey(ExpressionValue(9223372036854775808.0)).isDouble());
    EXPECT_TRUE(ExpressionParser::matchKey(ExpressionValue("1")).isText());
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

// Folding such an expression would freeze a value computed without a feature and use it for every
// feature. An operator added to the parser is not covered until its name is in this list.
TEST(ExpressionParser, AnOperatorThatReadsAFeatureNeverFolds) {
    const char* ops[] = {
        "!",         "all",       "any",        "==",       "!=",     "<",      "<=",      ">",      ">=",
        "case",      "coalesce",  "match",      "step",     "at",     "slice",  "length",  "concat", "format",
        "upcase",    "downcase",  "image",      "typeof",   "string", "number", "boolean", "array",  "object",
        "to-string", "to-number", "to-boolean", "to-color", "rgb",    "rgba",   "to-rgba", "+",      "*",
        "-",         "/",         "%",          "^",        "min",    "max",    "abs",     "ceil",   "floor",
        "round",     "sqrt",      "ln",         "log2",     "log10",  "sin",    "cos",     "tan",    "asin",
        "acos",      "atan",      "in",         "index-of", "get",    "has"};
    for (const char* op : ops) {
        SCOPED_TRACE(op);
        Json list = Json::array({op});
        // Each operand reads a different property. Four are passed because some operators need
        // several: match with two operands or step with one is refused with a warning.
        for (const char* key : {"x", "y", "z", "w"}) list.push_back(Json::array({"get", key}));
        ExpressionParser parser;
        const Evaluator e = parser.parse(list);
        EXPECT_EQ(e.dependence(), Dependence::FeatureDependent);
        // Checked apart from the dependence, because a folded value could be present even if the
        // dependence were reported correctly.
        EXPECT_EQ(e.constantValue(), nullptr);
        EXPECT_TRUE(parser.featureDependent());
    }
}

}  // namespace
}  // namespace vt

namespace vt {
namespace {

TEST(ExpressionParser, RejectsValuesNestedTooDeeply) {
    // Wraps the number 1 in the given number of one-operand calls, from the inside out and in a
    // loop, so that building the value needs no deep recursion itself.
    auto nested = [](int levels, const char* op) {
        Json v = 1;
        for (int i = 0; i < levels; ++i) {
            Json outer = Json::array({op});
            outer.push_back(std::move(v));  // moved: a copy would recurse
            v = std::move(outer);
        }
        return v;
    };
    ExpressionParser parser;
    // An even number of negations cancels out, so 50 levels give 1 again. This also shows that
    // ordinary nesting stays below the limit.
    EXPECT_EQ(test::describe(parser.parse(nested(50, "-"))(EvalContext(0))), "n:1");
    EXPECT_TRUE(parser.warnings().isEmpty());
    // A hostile document must not exhaust the stack, as an expression or as data.
    EXPECT_TRUE(parser.parse(nested(100000, "!"))(EvalContext(0)).isAbsent());
    // The same depth again as plain nested lists, because literal takes its operand as data and
    // not as operator calls.
    Json data = Json::array();
    for (int i = 0; i < 100000; ++i) {
        Json outer = Json::array();
        outer.push_back(std::move(data));
        data = std::move(outer);
    }
    Json literal = Json::array({"literal"});
    // Moved for the same reason as in the helper above.
    literal.push_back(std::move(data));
    EXPECT_TRUE(parser.parse(literal)(EvalContext(0)).isAbsent());
    // One warning for each refused parse, not one per level. The parser is shared, so both are in
    // the list, and the 50-level parse added none.
    EXPECT_EQ(parser.warnings(), QStringList({"expression nested too deeply", "expression nested too deeply"}));
}

}  // namespace
}  // namespace vt
