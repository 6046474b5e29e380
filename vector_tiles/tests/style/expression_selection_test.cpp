/*
 * Runs tables of style expressions that choose or blend among outputs and compares the results as
 * texts. The helpers parse a row's JSON with a parser of its own, evaluate it at the row's zoom
 * and properties, and name the kind of the result, so an integer 2 and a double 2 differ. Tests
 * that need a tolerance or the parser's warnings call evaluate directly.
 */
#include "style/expression_parser.h"
#include "style_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vt {
namespace {

using test::runCases;

TEST(ExpressionSelection, InterpolateAndStep) {
    // Zoom 7.5 is halfway, so it gives 1 + 3 * 0.5 = 2.5; outside 5..10 the nearer end output
    // holds.
    const char* ramp = R"(["interpolate", ["linear"], ["zoom"], 5, 1, 10, 4])";
    // Two stops share the input 5. At 5 itself the first of them gives 10, while 7.5 is blended
    // from the second: 20 + 10 * 0.5 = 25.
    const char* equalStops = R"(["interpolate", ["linear"], ["get", "x"], 0, 0, 5, 10, 5, 20, 10, 30])";
    const char* twoEqual = R"(["interpolate", ["linear"], ["get", "x"], 5, 1, 5, 2])";
    // An output holds from its own stop upwards, the stop included: 4.9 gives "b" and 5 gives "c".
    // The base "a" covers inputs below 1 and also a missing one.
    const char* steps = R"(["step", ["get", "n"], "a", 1, "b", 5, "c"])";
    // With base 2 the share at 1 between 0 and 2 is (2 - 1) / (4 - 1) = 1/3, hence the output 1;
    // base 1 would make that 0 / 0 and acts as linear. Texts and lists of unequal length cannot be
    // blended and yield the lower output.
    runCases({
        {ramp, "n:1", "{}", 3},
        {ramp, "n:1", "{}", 5},
        {ramp, "n:2.5", "{}", 7.5},
        {ramp, "n:4", "{}", 10},
        {ramp, "n:4", "{}", 12},
        {R"(["interpolate", ["exponential", 2], ["get", "v"], 0, 0, 2, 3])", "n:1", R"({"v": 1})"},
        {R"(["interpolate", ["exponential", 1], ["get", "v"], 0, 0, 2, 3])", "n:1.5", R"({"v": 1})"},
        {R"(["interpolate", ["linear"], ["get", "v"], 0, 0, 2, 3])", "absent"},
        {equalStops, "n:10", R"({"x": 5})"},
        {equalStops, "n:25", R"({"x": 7.5})"},
        {twoEqual, "n:1", R"({"x": 5})"},
        {twoEqual, "n:2", R"({"x": 5.1})"},
        {R"(["interpolate", ["linear"], 0.5, 0, "black", 1, "white"])", "rgba(128,128,128,1.0)"},
        {R"(["interpolate", ["linear"], 0.5, 0, "a", 1, "b"])", "'a'"},
        {R"(["interpolate", ["linear"], 0.5, 0, ["literal", [0, 10]], 1, ["literal", [10, 20]]])", "[5.0, 15.0]"},
        {R"(["interpolate", ["linear"], 0.5, 0, ["literal", [0]], 1, ["literal", [1, 2]]])", "[0]"},
        {R"(["interpolate-lab", ["linear"], 0.5, 0, "black", 1, "white"])", "rgba(128,128,128,1.0)"},
        {steps, "'a'", R"({"n": 0})"},
        {steps, "'a'"},
        {steps, "'b'", R"({"n": 1})"},
        {steps, "'b'", R"({"n": 4.9})"},
        {steps, "'c'", R"({"n": 5})"},
        {steps, "'c'", R"({"n": 50})"},
    });
    // The cubic Bézier easing through (0,0) and (1,1) follows the linear ramp.
    for (double z : {5.5, 6.0, 7.5, 9.9}) {
        const auto eased =
            test::evaluate({R"(["interpolate", ["cubic-bezier", 0, 0, 1, 1], ["zoom"], 5, 1, 10, 4])", "", "{}", z});
        EXPECT_NEAR(eased.number(), 1 + 3 * (z - 5) / 5, 0.01) << z;
    }
    // Control values outside 0..1 still end.
    EXPECT_TRUE(
        test::evaluate({R"(["interpolate", ["cubic-bezier", 5, -3, -4, 9], ["zoom"], 0, 0, 1, 1])", "", "{}", 0.3})
            .isNumber());
}

TEST(ExpressionSelection, InterpolationTypes) {
    // Interpolation type, stops as "x0, y0, x1, y1", input, expected result.
    const struct {
        // Put in as raw JSON, so a row can also pass a bare text or an empty array. Malformed and
        // unknown types act as linear.
        const char* type;
        const char* stops;
        double input;
        // The 31.640625 is the curve at parameter 0.375, where x is about 0.501, not exactly 0.5;
        // with the tolerance of 1e-9 a finer solver would no longer match it.
        double expected;
    } cases[] = {
        {R"(["exponential", 2])", "0, 0, 4, 15", 2, 3},
        {R"(["exponential", 0.5])", "0, 0, 2, 3", 1, 2},
        {R"(["exponential", 10])", "0, 0, 1, 9", 0.5, 2.1622776601683795},
        {R"(["exponential", 2])", "0, 0, 0, 10, 1, 20", 0.5, 10 + 10 * (std::sqrt(2.0) - 1)},
        {R"(["exponential"])", "0, 0, 2, 3", 1, 1.5},
        {R"(["exponential", "steep"])", "0, 0, 2, 3", 1, 1.5},
        {R"(["exponential", "2"])", "0, 0, 4, 15", 2, 3},
        {R"(["cubic-bezier", 0.42, 0, 1, 1])", "0, 0, 10, 100", 5, 31.640625},
        {R"(["cubic-bezier", 0.42, 0, 1, 1])", "0, 0, 10, 100", 10, 100},
        {R"(["cubic-bezier", 0.42, 0])", "0, 0, 10, 100", 5, 50},
        {R"(["cubic-bezier", "a", "b", "c", "d"])", "0, 0, 10, 100", 5, 50},
        {R"(["bounce"])", "0, 0, 10, 100", 2.5, 25},
        {R"("linear")", "0, 0, 10, 100", 2.5, 25},
        {"[]", "0, 0, 10, 100", 2.5, 25},
        {R"(["linear"])", "4, 7", 100, 7},
        {R"(["linear"])", "4, 7", -100, 7},
        {R"(["linear"])", "10, 0, 0, 100", 5, 0},
    };
    for (const auto& c : cases) {
        const std::string expression =
            std::string(R"(["interpolate", )") + c.type + R"(, ["get", "x"], )" + c.stops + "]";
        SCOPED_TRACE(expression);
        // The temporary strings live until the end of this full expression, which covers the call.
        // std::to_string writes six decimals, enough for these inputs.
        const auto v = test::evaluate({expression.c_str(), "", ("{\"x\": " + std::to_string(c.input) + "}").c_str()});
        ASSERT_TRUE(v.isNumber());
        EXPECT_NEAR(v.number(), c.expected, 1e-9);
    }
}

TEST(ExpressionSelection, TooFewArguments) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(["interpolate", ["linear"], ["zoom"], 0])", "interpolate needs stops"},
        {R"(["interpolate", ["linear"], ["zoom"]])", "interpolate needs stops"},
        {R"(["step", ["zoom"]])", "step needs input and base output"},
        {R"(["match", ["zoom"], 1])", "match needs input and fallback"},
    };
    for (const auto& [expression, warning] : cases) {
        ExpressionParser parser;
        EXPECT_EQ(test::describe(test::evaluate({expression, ""}, &parser)), "absent") << expression;
        EXPECT_EQ(parser.warnings(), QStringList{warning}) << expression;
    }
    // match takes its last argument as the fallback even where an output would stand, so "x", 0
    // gives 0 for "b". In step, a last input without an output is ignored.
    runCases({
        {R"(["step", ["zoom"], "base"])", "'base'", "{}", 30},
        {R"(["step", ["zoom"], "a", 5, "b", 9])", "'b'", "{}", 30},
        {R"(["match", ["get", "k"], "a", 1, "b", 0])", "n:0", R"({"k": "b"})"},
        {R"(["match", ["get", "k"], "x", 0])", "n:0", R"({"k": "b"})"},
    });
}

TEST(ExpressionSelection, MatchCaseCoalesce) {
    const char* labels = R"(["match", ["get", "k"], ["a", "b"], 1, "c", 2, 0])";
    // Labels match numbers by value, so 1.0 meets 1 but the text "1" does not. Of two equal labels
    // the later output wins. case goes by truthiness: 0 is passed over and 2 is taken. A property
    // keeps its integer kind, while a number written in the expression is a double.
    runCases({
        {labels, "n:1", R"({"k": "a"})"},
        {labels, "n:1", R"({"k": "b"})"},
        {labels, "n:2", R"({"k": "c"})"},
        {labels, "n:0", R"({"k": "d"})"},
        {labels, "n:0"},
        {R"(["match", ["get", "n"], 1, "one", "other"])", "'one'", R"({"n": 1.0})"},
        {R"(["match", ["get", "n"], 1, "one", "other"])", "'other'", R"({"n": "1"})"},
        {R"(["match", ["get", "n"], 1, "p", 1, "q", "r"])", "'q'", R"({"n": 1})"},
        {R"(["match", ["get", "n"], 1, "p", 2, "r"])", "'r'", R"({"n": 2})"},
        {R"(["case", false, 1, 0, 2, 3])", "n:3"},
        {R"(["case", false, 1])", "absent"},
        {R"(["case", ["get", "x"], "x", "y"])", "'x'", R"({"x": "yes"})"},
        {R"(["coalesce", ["get", "a"], ["get", "b"], 0])", "i:2", R"({"b": 2})"},
        {R"(["coalesce", ["get", "a"], ["get", "b"], 0])", "n:0"},
        {R"(["coalesce"])", "absent"},
    });
}

TEST(ExpressionSelection, LetAndVar) {
    // Bindings of one let do not see each other: y reads x from the scope outside, so it is absent
    // or 1, not 5. Of two bindings with the same name the later wins. A 7 where a name should
    // stand ends the bindings and becomes the body.
    runCases({
        {R"(["let", "x", 2, ["*", ["var", "x"], ["var", "x"]]])", "n:4"},
        {R"(["let", "x", 1, "y", ["var", "x"], ["var", "y"]])", "absent"},
        {R"(["let", "x", 1, ["let", "x", 5, "y", ["var", "x"], ["var", "y"]]])", "n:1"},
        {R"(["let", "x", 1, ["let", "x", 5, ["var", "x"]]])", "n:5"},
        {R"(["let", "x", 1, "x", 2, ["var", "x"]])", "n:2"},
        {R"(["let", "x", 1, 7, ["var", "x"]])", "n:7"},
        {R"(["let", "x", 1])", "absent"},
        {R"(["var", "x"])", "absent"},
    });
}

TEST(ExpressionSelection, ComparisonAndMembership) {
    // Two texts compare as text, so "10" sorts before "9"; beside a number, a text is read as a
    // number for ordering but not for equality. Two literal lists with the same content are
    // unequal. -0.0 sorts before 0 although the two are equal. Searching a text turns the number 1
    // into "1".
    runCases({
        {R"(["<", "10", "9"])", "true"},
        {R"(["<", "10", 9])", "false"},
        {R"(["<", "ab", "abc"])", "true"},
        {R"(["==", 1, 1.0])", "true"},
        {R"(["==", "1", 1])", "false"},
        {R"(["==", ["get", "missing"], null])", "true"},
        {R"(["==", ["literal", [1]], ["literal", [1]]])", "false"},
        {R"(["!=", "a", "b", "collator"])", "true"},
        {R"(["<", ["get", "missing"], 1])", "false"},
        {R"(["<", true, 2])", "true"},
        {R"(["<", -0.0, 0])", "true"},
        {R"(["==", -0.0, 0])", "true"},
        {R"(["<=", 2, 2])", "true"},
        {R"([">", 3, "2"])", "true"},
        {R"([">=", 1, 2])", "false"},
        {R"(["in", "b", ["literal", ["a", "b"]]])", "true"},
        {R"(["in", 2, ["literal", [1, 2.0]]])", "true"},
        {R"(["in", "1", ["literal", [1]]])", "false"},
        {R"(["in", "ell", "yellow"])", "true"},
        {R"(["in", 1, "a1"])", "true"},
        {R"(["in", "", "abc"])", "true"},
        {R"(["in", 1, 5])", "false"},
        {R"(["in", ["get", "k"], ["get", "list"]])", "true", R"({"k": 2, "list": [1, 2.0]})"},
        {R"(["index-of", "l", "yellow"])", "i:2"},
        {R"(["index-of", 3, ["literal", [1, 2, 3]]])", "i:2"},
        {R"(["index-of", "", "abc"])", "i:0"},
        {R"(["index-of", "z", 5])", "i:-1"},
        {R"(["index-of", "z", "abc"])", "i:-1"},
    });
}

}  // namespace
}  // namespace vt
