// The older forms of style documents: legacy filters (an operator, a property
// key and values) and legacy functions (maps with "stops", "property", "type"
// and "default") wherever a property value may stand.

#include "style/expression_parser.h"
#include "style/expression_support.h"
#include "style/number_text.h"

#include <cmath>

namespace vt {

namespace {

// The type is checked first because get_ref throws on a value that is not a string.
bool isOp(const Json& v, const char* name) { return v.is_string() && v.get_ref<const std::string&>() == name; }

// The numeric input of a stop: numbers (non-finite ones as 0), decimal texts,
// booleans as 1 or 0, anything else 0.
double stopNumber(const Json& v) {
    if (v.is_number()) {
        const double d = v.get<double>();
        return std::isfinite(d) ? d : 0.0;
    }
    if (v.is_string()) {
        // readDecimal also accepts "NaN" and "Infinity", so its result needs the finite check too.
        // Every stop position is therefore finite, which the interval arithmetic counts on.
        const auto d = readDecimal(jsonText(v.get_ref<const std::string&>()));
        return d && std::isfinite(*d) ? *d : 0.0;
    }
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    return 0.0;
}

// A member that must be a text when present; null counts as missing.
std::optional<QString> optionalFunctionText(const Json& map, const char* key) {
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        // A wrong type here raises an error for the style instead of falling back to a default,
        // unlike a bad stop, which is skipped.
        throw StyleError(QStringLiteral("legacy function \"") + QString::fromLatin1(key) +
                         QStringLiteral("\" is not a text"));
    }
    return jsonText(it->get_ref<const std::string&>());
}

// Accepts a value of any type, where optionalFunctionText insists on a text; a missing member
// gives Absent.
ExpressionValue member(const Json& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() ? ExpressionValue() : ExpressionParser::fromJson(*it);
}

}  // namespace

// Filters

Evaluator ExpressionParser::parseFilter(const Json& value) {
    // A missing filter, or one that is neither a boolean nor a non-empty array, lets every feature
    // through.
    if (value.is_null()) return Evaluator::constant(true);
    if (value.is_boolean()) return Evaluator::constant(value.get<bool>());
    if (!value.is_array() || value.empty()) return Evaluator::constant(true);
    // The two syntaxes share operator names, so the shape of the array decides which parser gets
    // it.
    if (!isExpressionFilter(value)) return folded(parseLegacyFilter(value));
    Evaluator e = parse(value);
    // An expression may yield any kind of value; the wrapper turns it into a Boolean, so callers
    // need not convert it.
    return folded(
        Evaluator::of(e.dependence(), [e](const EvalContext& ctx) { return ExpressionValue(toBoolean(e(ctx))); }));
}

bool ExpressionParser::isExpressionFilter(const Json& list) {
    if (!list.is_array() || list.empty()) return false;
    const Json& op = list[0];
    // An array whose first element is not a text counts as an expression. parseLegacyFilter can
    // therefore read element 0 as a string without checking.
    if (!op.is_string()) return true;
    const std::string& name = op.get_ref<const std::string&>();
    if (name == "has") return list.size() >= 2 && !isOp(list[1], "$id") && !isOp(list[1], "$type");
    if (name == "in") {
        if (list.size() < 3) return false;
        if (!list[1].is_string()) return true;
        // ["in", "kind", "a", "b"] lists its values directly and is legacy, while an array in
        // third place is a haystack and makes it an expression.
        return list[2].is_array();
    }
    if (name == "!in" || name == "!has" || name == "none") return false;
    if (name == "==" || name == "!=" || name == ">" || name == ">=" || name == "<" || name == "<=") {
        // With two plain operands the first is a property key: ["==", "kind", "park"] is legacy,
        // ["==", ["get", "kind"], "park"] is an expression.
        return list.size() != 3 || list[1].is_array() || list[2].is_array();
    }
    if (name == "any" || name == "all") {
        for (std::size_t i = 1; i < list.size(); ++i) {
            // One legacy child makes the whole group legacy. Nothing is lost, because
            // parseLegacyFilter sends each child back through parseFilter, which decides for it
            // separately.
            if (!list[i].is_boolean() && !(list[i].is_array() && isExpressionFilter(list[i]))) return false;
        }
        return true;
    }
    return true;
}

QString ExpressionParser::legacyKey(const Json& list) {
    return list.size() >= 2 && list[1].is_string() ? jsonText(list[1].get_ref<const std::string&>()) : QString();
}

void ExpressionParser::refLegacyKey(const QString& key) {
    featureDependent_ = true;
    // $type and $id come from the feature itself, not from its properties, so they make the filter
    // depend on the feature without being recorded as property references.
    if (key != QLatin1String("$type") && key != QLatin1String("$id")) refProp(key);
}

ExpressionValue ExpressionParser::legacyValue(const EvalContext& ctx, const QString& key) {
    // The special keys are tested before the property map, so a property that happens to be called
    // $type or $id is not reached.
    if (key == QLatin1String("$type")) return geometryTypeName(ctx.geometryType());
    if (key == QLatin1String("$id")) return ctx.id();
    const ExpressionValue* v = ctx.properties()->find(key);
    return v ? *v : ExpressionValue();
}

Evaluator ExpressionParser::parseLegacyFilter(const Json& list) {
    const std::string& op = list[0].get_ref<const std::string&>();
    constexpr Dependence feature = Dependence::FeatureDependent;

    if (op == "all" || op == "any" || op == "none") {
        std::vector<Evaluator> parts;
        // Going through parseFilter lets a group mix both syntaxes and ensures that each part
        // yields a Boolean.
        for (std::size_t i = 1; i < list.size(); ++i) parts.push_back(parseFilter(list[i]));
        Dependence d = Dependence::Constant;
        for (const auto& p : parts) d = combine(d, p.dependence());
        // all: stops at the first falsy part; any and none at the first truthy one.
        const bool all = op == "all";
        const bool none = op == "none";
        return Evaluator::of(d, [parts = std::move(parts), all, none](const EvalContext& ctx) {
            for (const auto& p : parts) {
                const bool truthy = toBoolean(p(ctx));
                if (all && !truthy) return ExpressionValue(false);
                // Here any has found its match and gives true, while none has been refuted and
                // gives false.
                if (!all && truthy) return ExpressionValue(!none);
            }
            // No part decided early: all and none hold, any does not. The same applies to a group
            // without parts.
            return ExpressionValue(all || none);
        });
    }

    const QString key = legacyKey(list);
    if (op == "has" || op == "!has") {
        const bool negate = op == "!has";
        // Every feature has a geometry type, so the answer is known at parse time and adds no
        // dependence on the feature.
        if (key == QLatin1String("$type")) return Evaluator::constant(!negate);
        if (key == QLatin1String("$id")) {
            featureDependent_ = true;
            return Evaluator::of(
                feature, [negate](const EvalContext& ctx) { return ExpressionValue(ctx.id().isAbsent() == negate); });
        }
        refProp(key);
        return Evaluator::of(feature, [key, negate](const EvalContext& ctx) {
            // The presence of the key decides, whatever its value. Comparing with negate inverts
            // the answer for !has.
            return ExpressionValue(ctx.properties()->contains(key) != negate);
        });
    }

    refLegacyKey(key);
    if (op == "in" || op == "!in") {
        const bool negate = op == "!in";
        MatchSet set;
        // The values start at index 2, after the operator and the key. They are normalised with
        // matchKey just as the property is at evaluation, otherwise equal numbers of different
        // kinds would miss each other.
        for (std::size_t i = 2; i < list.size(); ++i) set.insert(matchKey(fromJson(list[i])));
        return Evaluator::of(feature, [key, negate, set = std::move(set)](const EvalContext& ctx) {
            return ExpressionValue((set.count(matchKey(legacyValue(ctx, key))) > 0) != negate);
        });
    }

    const ExpressionValue operand = list.size() > 2 ? fromJson(list[2]) : ExpressionValue();
    if (op == "==" || op == "!=") {
        const bool negate = op == "!=";
        return Evaluator::of(feature, [key, operand, negate](const EvalContext& ctx) {
            // No conversion takes place, so a property holding the text "5" does not equal the
            // number 5.
            return ExpressionValue(looseEquals(legacyValue(ctx, key), operand) != negate);
        });
    }
    // Coming from parseFilter, only <, <=, > and >= get this far, which suits compare, as it reads
    // any unknown name as >=.
    return Evaluator::of(feature, [key, operand, op](const EvalContext& ctx) {
        return ExpressionValue(compare(op, legacyValue(ctx, key), operand));
    });
}

// Functions

Evaluator ExpressionParser::parseLegacyFunction(const Json& map) {
    const auto stopsIt = map.find("stops");
    // An empty stops array is treated as if there were none, and the map goes on to the identity
    // and plain object checks below.
    if (stopsIt != map.end() && stopsIt->is_array() && !stopsIt->empty()) {
        // contains must come first, since operator[] on a const object requires the key to exist.
        const double base = map.contains("base") ? toNumber(fromJson(map["base"])).value_or(1.0) : 1.0;
        const std::optional<QString> property = optionalFunctionText(map, "property");
        if (property) refProp(*property);
        const ExpressionValue fallback = member(map, "default");
        const QString type = optionalFunctionText(map, "type").value_or(QStringLiteral("exponential"));

        std::vector<ExpressionValue> inputs;
        std::vector<double> xs;
        std::vector<ExpressionValue> outputs;
        for (const Json& stop : *stopsIt) {
            // Malformed stops are skipped before anything is stored, so inputs, xs and outputs
            // stay the same length.
            if (!stop.is_array() || stop.size() < 2) continue;
            // The input is kept in two forms: the original value for categorical lookup and a
            // number for the ordered types. Outputs are plain values, not expressions.
            inputs.push_back(fromJson(stop[0]));
            xs.push_back(stopNumber(stop[0]));
            outputs.push_back(fromJson(stop[1]));
        }
        // Without a usable stop, front() and back() below would be invalid, so the default is the
        // whole result.
        if (xs.empty()) return Evaluator::constant(fallback);

        const Dependence d = property ? Dependence::FeatureDependent : Dependence::ZoomOnly;
        // Captured by copy in both evaluators below, so categorical and ordered functions read
        // their input alike: the zoom, or the property with Absent when it is missing.
        auto inputOf = [property](const EvalContext& ctx) -> ExpressionValue {
            if (!property) return ctx.zoom();
            const ExpressionValue* v = ctx.properties()->find(*property);
            return v ? *v : ExpressionValue();
        };

        if (type == QLatin1String("categorical")) {
            // emplace leaves an existing entry alone, whereas parseMatch lets a repeated label
            // overwrite the earlier one.
            MatchTable<ExpressionValue> table;
            for (std::size_t i = 0; i < inputs.size(); ++i)
                table.emplace(matchKey(inputs[i]), outputs[i]);  // first wins
            return Evaluator::of(d, [inputOf, table = std::move(table), fallback](const EvalContext& ctx) {
                const auto it = table.find(matchKey(inputOf(ctx)));
                return it == table.end() ? fallback : it->second;
            });
        }

        const bool interval = type == QLatin1String("interval");
        std::optional<std::vector<double>> denominators;
        // An interval function never blends and needs no denominators. Any type other than
        // categorical and interval takes the blending path.
        if (!interval && base != 1) denominators = inverseDenominators(xs, base);
        return Evaluator::of(
            d, [inputOf, xs = std::move(xs), outputs = std::move(outputs), denominators = std::move(denominators),
                fallback, base, interval](const EvalContext& ctx) {
                const auto x = toNumber(inputOf(ctx));
                // NaN (from the text "NaN") has no place among the stops.
                if (!x || std::isnan(*x)) return fallback;
                // Inputs outside the stops take the nearest end output, not the default. This also
                // holds for interval functions below their first stop.
                if (*x <= xs.front()) return outputs.front();
                if (*x >= xs.back()) return outputs.back();
                std::size_t i = 1;
                while (xs[i] <= *x) ++i;  // ends at the last stop at the latest, which lies above x
                // The search passes stops equal to x, so a stop opens its own interval: with stops
                // 0, 10 and 20, x = 10 gives i = 2 and the output at 10.
                if (interval) return outputs[i - 1];
                double t = intervalFactor(xs, i - 1, denominators ? &*denominators : nullptr, *x, base);
                t = std::isnan(t) ? 0 : std::clamp(t, 0.0, 1.0);
                // With stops 0 and 10, outputs 1 and 5 and base 1, x = 4 gives t = 0.4 and 1 + 4 *
                // 0.4 = 2.6.
                return interpolateValues(outputs[i - 1], outputs[i], t);
            });
    }

    const std::optional<QString> property = optionalFunctionText(map, "property");
    const auto typeIt = map.find("type");
    if (typeIt != map.end() && isOp(*typeIt, "identity")) {
        // Without a property the input is the zoom, so identity returns the zoom itself and the
        // default is not used.
        if (!property) {
            return Evaluator::of(Dependence::ZoomOnly,
                                 [](const EvalContext& ctx) { return ExpressionValue(ctx.zoom()); });
        }
        refProp(*property);
        const ExpressionValue fallback = member(map, "default");
        return Evaluator::of(Dependence::FeatureDependent, [key = *property, fallback](const EvalContext& ctx) {
            const ExpressionValue* v = ctx.properties()->find(key);
            // The property is passed on unconverted. The default applies only when the key is
            // missing, not when its value has an unexpected kind.
            return v ? *v : fallback;
        });
    }
    // A plain object is a value of its own.
    if (!map.contains("type") && !map.contains("property") && !map.contains("default")) {
        return Evaluator::constant(fromJson(map));
    }
    // The map has a member that marks it as a function but fits none of the forms above, so it
    // must not pass as a plain value; its text goes into the message.
    return unsupported(QStringLiteral("unsupported legacy function ") + genericText(fromJson(map)));
}

}  // namespace vt
