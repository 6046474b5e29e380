#pragma once

#include "style/expression.h"

#include <nlohmann/json.hpp>

#include <QSet>
#include <QStringList>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vt {

using Json = nlohmann::ordered_json;

// A value that the style reader cannot take at all (for instance a legacy
// function whose "property" is not a text); the reader leaves the layer out.
class StyleError : public std::runtime_error {
public:
    explicit StyleError(const QString& message) : std::runtime_error(message.toStdString()), message_(message) {}
    const QString& message() const { return message_; }

private:
    QString message_;
};

// Compiles the values of a style document (constants, operator lists and
// legacy function objects) into evaluators, once per style. One parser serves
// one style layer and collects, while compiling, the warnings met, the
// property keys that the layer reads, and whether it reads feature data.
// Compilation never fails: a bad value records a warning and yields absent.
class ExpressionParser {
public:
    ExpressionParser() = default;

    Evaluator parse(const Json& value);

    // Compiles a property's value and tells whether it is zoom-only: whether
    // this compilation read no feature data.
    std::pair<Evaluator, bool> parseForProperty(const Json& value);

    // A layer's filter: absent, an empty list and other non-list values pass
    // every feature, a boolean is itself, a list is an expression or a legacy
    // filter.
    Evaluator parseFilter(const Json& value);
    // Whether a filter list is an expression rather than a legacy filter.
    static bool isExpressionFilter(const Json& list);

    // Keys read by constant name, in the order first met.
    const QStringList& propertyKeys() const { return propertyKeys_; }
    // Set once a key is computed or the whole property map is read.
    bool allProperties() const { return allProperties_; }
    const QStringList& warnings() const { return warnings_; }
    bool featureDependent() const { return featureDependent_; }

    // Records a property read by a one-argument get or has, and by the legacy
    // forms: a text key joins the keys, any other key means all properties.
    void refProp(const Json& key);
    void refProp(const QString& key);
    // Records the warning; the evaluator yields absent.
    Evaluator unsupported(const QString& message);

    // A number becomes a double, an integral double the equal 64-bit integer,
    // so that 1 and 1.0 find each other; any other value is unchanged.
    static ExpressionValue matchKey(const ExpressionValue& value);
    // A document value as an expression value, exactly as written. Recursive:
    // parse() hands it only values within the nesting limit.
    static ExpressionValue fromJson(const Json& value);

    // Values nested deeper than this (lists and maps within each other) are
    // rejected with the warning "expression nested too deeply", so that no
    // document can exhaust the stack while compiling or evaluating.
    static constexpr int kMaxNesting = 100;
    // The inner list of ["literal", [...]], else null.
    static const Json* literalList(const Json& value);

    // Equality of == and != (numbers as doubles, lists and maps by identity),
    // and the orderings <, <=, >, >= by operator name.
    static bool looseEquals(const ExpressionValue& left, const ExpressionValue& right);
    static bool compare(const std::string& op, const ExpressionValue& left, const ExpressionValue& right);

private:
    Evaluator parseOp(const std::string& name, const Json& list);
    Evaluator arg(const Json& list, std::size_t n);
    std::vector<Evaluator> allArgs(const Json& list);

    Evaluator parseLegacyFunction(const Json& map);
    Evaluator parseLegacyFilter(const Json& list);
    static QString legacyKey(const Json& list);
    void refLegacyKey(const QString& key);
    static ExpressionValue legacyValue(const EvalContext& ctx, const QString& key);
    Evaluator parseGet(const Json& list, bool has);
    Evaluator unaryMath(const Json& list, double (*f)(double));
    Evaluator binaryMath(const Json& list, std::optional<double> (*f)(double, double));
    Evaluator concatExpr(const std::vector<const Json*>& parts);

    // Selection, stops, bindings, comparison and membership.
    Evaluator parseInterpolate(const Json& list);
    Evaluator parseStep(const Json& list);
    Evaluator parseMatch(const Json& list);
    Evaluator parseCase(const Json& list);
    Evaluator parseCoalesce(const Json& list);
    Evaluator parseLet(const Json& list);
    Evaluator parseVar(const Json& list);
    Evaluator parseComparison(const std::string& op, const Json& list);
    Evaluator parseIn(const Json& list);
    Evaluator parseIndexOf(const Json& list);

    QStringList propertyKeys_;
    QSet<QString> keySet_;
    bool allProperties_ = false;
    QStringList warnings_;
    bool featureDependent_ = false;
    int depth_ = 0;  // nesting of parse calls; the outermost one checks the depth
};

// Folds an evaluator that reads nothing into its value, computed once.
Evaluator folded(Evaluator evaluator);

}  // namespace vt
