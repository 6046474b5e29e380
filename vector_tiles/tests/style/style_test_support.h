/*
 * Shared helpers that take test inputs as JSON text, run them through the expression parser and
 * turn results into short texts. A table row goes from runCases to evaluate, which parses and
 * evaluates it, and then to describe, whose text is compared with the expected one.
 */
#pragma once

#include "style/expression_parser.h"
#include "style/number_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::test {

inline Json json(const char* text) { return Json::parse(text); }

inline MapPtr props(const char* jsonObject) {
    const ExpressionValue v = ExpressionParser::fromJson(json(jsonObject));
    return v.mapPtr();
}

// A compact, kind-aware text of a value for tables of expected results:
// "absent", "true"/"false", "i:<integer>", "n:<double>", "'<text>'", and the
// toStringValue text for colours, lists and maps.
inline std::string describe(const ExpressionValue& v) {
    // Integers and doubles get different prefixes, so a test notices when a result changes its
    // number kind though not its value.
    switch (v.kind()) {
    case ExpressionValue::Kind::Absent:
        return "absent";
    case ExpressionValue::Kind::Boolean:
        return v.boolean() ? "true" : "false";
    case ExpressionValue::Kind::Integer:
        return "i:" + std::to_string(v.integer());
    case ExpressionValue::Kind::Double:
        return "n:" + formatNumber(v.number()).toStdString();
    case ExpressionValue::Kind::Text:
        return "'" + v.text().toStdString() + "'";
    default:
        return toStringValue(v).toStdString();
    }
}

struct EvalCase {
    const char* expression;
    const char* expected;
    const char* properties = "{}";
    double zoom = 0;
    GeometryType geometry = GeometryType::None;
    const char* id = "null";
};

inline ExpressionValue evaluate(const EvalCase& c, ExpressionParser* parserOut = nullptr) {
    ExpressionParser local;
    // A caller that wants the warnings or recorded keys passes its own parser; otherwise a local
    // one is used and dropped.
    ExpressionParser& parser = parserOut ? *parserOut : local;
    const Evaluator e = parser.parse(json(c.expression));
    const EvalContext ctx(c.zoom, props(c.properties), c.geometry, ExpressionParser::fromJson(json(c.id)));
    return e(ctx);
}

inline void runCases(std::initializer_list<EvalCase> cases) {
    for (const EvalCase& c : cases) {
        // Names the row in a failure message, as all rows fail at the same line.
        SCOPED_TRACE(std::string(c.expression) + " with " + c.properties);
        EXPECT_EQ(describe(evaluate(c)), c.expected);
    }
}

}  // namespace vt::test
