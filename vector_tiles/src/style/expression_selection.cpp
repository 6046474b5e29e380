// The operators that choose or blend between outputs, bind variables and
// compare values: interpolate, step, match, case, coalesce, let, var, the
// comparisons, in and index-of.

#include "style/expression_parser.h"
#include "style/expression_support.h"

#include <bit>
#include <cmath>

namespace vt {

namespace {

// Stop positions are plain JSON read once at parse time, never parsed as expressions. One that
// toNumber cannot convert becomes 0 instead of being dropped, so positions and outputs keep the
// same indices.
double stopInput(const Json& v) { return toNumber(ExpressionParser::fromJson(v)).value_or(0.0); }

// An easing curve from (0,0) to (1,1) with two control points. Both coordinates depend on a hidden
// parameter m, so the call first searches for the m whose x is t and then returns y at that m.
struct Bezier {
    double x1, y1, x2, y2;

    double operator()(double t) const {
        if (t <= 0) return 0;
        if (t >= 1) return 1;
        double lo = 0, hi = 1, m = 0.5;
        // Bounded: control points outside 0..1 may keep the curve from ever
        // coming close to t; the last midpoint stands then.
        for (int i = 0; i < 64; ++i) {
            // Bisection relies on x growing with m. With control points (0,0) and (1,1) and t =
            // 0.5, the first m of 0.5 gives x = 0.375 + 0.125 = 0.5, and the search stops at once.
            m = (lo + hi) / 2;
            const double x = 3 * x1 * (1 - m) * (1 - m) * m + 3 * x2 * (1 - m) * m * m + m * m * m;
            if (std::fabs(t - x) < 0.001) break;
            if (x < t) {
                lo = m;
            } else {
                hi = m;
            }
        }
        return 3 * y1 * (1 - m) * (1 - m) * m + 3 * y2 * (1 - m) * m * m + m * m * m;
    }
};

// The total order of doubles, in which -0 sorts below +0.
int totalOrder(double a, double b) {
    // Maps the bits of a double to an integer with the same order. For a negative number the
    // shifted mask flips every bit but the sign, so larger magnitudes sort lower: -0 becomes -1
    // and +0 stays 0. A positive NaN lands above infinity and equals itself.
    auto key = [](double d) {
        auto bits = std::bit_cast<std::int64_t>(d);
        return bits ^ std::int64_t(std::uint64_t(bits >> 63) >> 1);
    };
    const auto ka = key(a);
    const auto kb = key(b);
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace

// Shared helpers

std::size_t MatchKeyHash::operator()(const ExpressionValue& v) const {
    // Each case must hash just what MatchKeyEqual compares for that kind, or equal keys would land
    // in different buckets and lookups would miss. Change the two together.
    switch (v.kind()) {
    case ExpressionValue::Kind::Absent:
        return 0x9e3779b9u;
    case ExpressionValue::Kind::Boolean:
        return v.boolean() ? 1u : 2u;
    case ExpressionValue::Kind::Integer:
        return std::hash<std::int64_t>()(v.integer());
    case ExpressionValue::Kind::Double:
        return std::hash<double>()(v.number());
    case ExpressionValue::Kind::Text:
        return TextHash()(v.text());
    case ExpressionValue::Kind::Color: {
        const Color& c = v.color();
        std::size_t h = std::hash<double>()(c.a);
        for (double x : {c.r, c.g, c.b}) h = h * 31 + std::hash<double>()(x);
        return h;
    }
    case ExpressionValue::Kind::List:
        return std::hash<const void*>()(v.listPtr().get());
    case ExpressionValue::Kind::Map:
        return std::hash<const void*>()(v.mapPtr().get());
    }
    return 0;
}

bool MatchKeyEqual::operator()(const ExpressionValue& a, const ExpressionValue& b) const {
    // Integer 1 and Double 1.0 differ here. Table users therefore pass both labels and inputs
    // through matchKey first, and looseEquals handles numbers before it comes here.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case ExpressionValue::Kind::Absent:
        return true;
    case ExpressionValue::Kind::Boolean:
        return a.boolean() == b.boolean();
    case ExpressionValue::Kind::Integer:
        return a.integer() == b.integer();
    case ExpressionValue::Kind::Double:
        // A Double NaN is unequal even to itself, so such a key can be stored but never found
        // again.
        return a.number() == b.number();
    case ExpressionValue::Kind::Text:
        return a.text() == b.text();
    case ExpressionValue::Kind::Color:
        return a.color() == b.color();
    case ExpressionValue::Kind::List:
        // Compares the shared pointers, so two lists with the same elements are different keys
        // unless they are the same object.
        return a.listPtr() == b.listPtr();
    case ExpressionValue::Kind::Map:
        return a.mapPtr() == b.mapPtr();
    }
    return false;
}

double power(double base, double exponent) {
    // The shortcuts give exact results where callers need them: inverseDenominators tests for
    // exactly 1, which equal stops reach through exponent 0.
    if (exponent == 0) return 1;
    if (exponent == 1) return base;
    if (exponent == 2) return base * base;
    if (exponent == 3) return base * base * base;
    if (base == 1) return 1;
    if (exponent == 0.5) return std::sqrt(base);
    return std::pow(base, exponent);
}

std::vector<double> inverseDenominators(const std::vector<double>& stopInputs, double base) {
    std::vector<double> out;
    // Written as i + 1 < size so that an empty vector does not wrap around; n stops give n - 1
    // entries.
    for (std::size_t i = 0; i + 1 < stopInputs.size(); ++i) {
        const double d = power(base, stopInputs[i + 1] - stopInputs[i]);
        // Stops 0 and 3 with base 2 give 2^3 = 8 and the entry 1/7. The 0 avoids a division by
        // zero and tells intervalFactor that the interval has no usable extent.
        out.push_back(d == 1 ? 0.0 : 1 / (d - 1));
    }
    return out;
}

double intervalFactor(const std::vector<double>& xs, std::size_t lower, const std::vector<double>* denominators,
                      double x, double base) {
    // No denominators means linear. lower + 1 must be a valid index in xs, and the denominators
    // must have been built from the same xs and base.
    if (!denominators) {
        const double w = xs[lower + 1] - xs[lower];
        // Two stops at the same position have width 0; the factor 0 then selects the lower output
        // instead of dividing by zero.
        return w > 0 ? (x - xs[lower]) / w : 0;
    }
    const double entry = (*denominators)[lower];
    if (entry == 0) return 0;
    // For stops 0 and 3 with base 2, x = 2 gives (4 - 1) / 7, about 0.43, where the linear formula
    // would give 0.67.
    return (power(base, x - xs[lower]) - 1) * entry;
}

ExpressionValue interpolateValues(const ExpressionValue& lower, const ExpressionValue& upper, double t) {
    const auto a = toNumber(lower);
    const auto b = toNumber(upper);
    // Numbers are tried before colours, so anything toNumber converts on both sides blends as a
    // number. The result is not clamped and follows t outside 0..1.
    if (a && b) return *a + (*b - *a) * t;
    if (const auto ca = toColor(lower)) {
        if (const auto cb = toColor(upper)) {
            // Easing can push t outside 0..1, so each channel is clamped to stay valid. For
            // example, 0.2 and 0.6 at t = 0.25 give 0.3.
            auto mix = [t](double x, double y) { return std::clamp(x * (1 - t) + y * t, 0.0, 1.0); };
            return Color{mix(ca->a, cb->a), mix(ca->r, cb->r), mix(ca->g, cb->g), mix(ca->b, cb->b)};
        }
    }
    if (lower.isList() && upper.isList() && lower.listItems().size() == upper.listItems().size()) {
        const ValueList& l = lower.listItems();
        const ValueList& u = upper.listItems();
        ValueList out;
        out.reserve(l.size());
        // Each pair of elements picks its own rule, so a pair that cannot blend keeps its lower
        // element while its neighbours still blend.
        for (std::size_t i = 0; i < l.size(); ++i) out.push_back(interpolateValues(l[i], u[i], t));
        return ExpressionValue::list(std::move(out));
    }
    return lower;
}

bool ExpressionParser::looseEquals(const ExpressionValue& left, const ExpressionValue& right) {
    // Numbers compare by value whichever number kind they have. Other pairs need the same kind, so
    // the text "1" never equals the number 1.
    if (left.isNumber() && right.isNumber()) return left.number() == right.number();
    return MatchKeyEqual()(left, right);
}

bool ExpressionParser::compare(const std::string& op, const ExpressionValue& left, const ExpressionValue& right) {
    int c = 0;
    // Two texts compare by character code even when they look like numbers, so "10" sorts before
    // "9". Any other pair has to convert to numbers on both sides.
    if (left.isText() && right.isText()) {
        c = QString::compare(left.text(), right.text(), Qt::CaseSensitive);
    } else {
        const auto l = toNumber(left);
        const auto r = toNumber(right);
        // Values without an order make every operator false, including <= and >=; the negation of
        // < is therefore not the same as >=.
        if (!l || !r) return false;
        c = totalOrder(*l, *r);
    }
    if (op == "<") return c < 0;
    if (op == "<=") return c <= 0;
    if (op == ">") return c > 0;
    // Any operator name other than the three above is taken as >=, so callers must pass only the
    // four ordering operators.
    return c >= 0;
}

// Operators

Evaluator ExpressionParser::parseInterpolate(const Json& list) {
    // Five elements are the operator, the type, the input and one stop with its output. This
    // guarantees at least one stop, which front() and back() below depend on.
    if (list.size() < 5) return unsupported(QStringLiteral("interpolate needs stops"));
    double base = 1;
    std::optional<Bezier> easing;
    const Json& type = list[1];
    // A type of any other shape or name leaves base 1 and no easing, which is linear
    // interpolation.
    if (type.is_array() && !type.empty() && type[0].is_string()) {
        const std::string& kind = type[0].get_ref<const std::string&>();
        if (kind == "exponential") {
            base = type.size() > 1 ? toNumber(fromJson(type[1])).value_or(1.0) : 1.0;
        } else if (kind == "cubic-bezier" && type.size() >= 5) {
            auto control = [&](std::size_t i, double fallback) {
                return toNumber(fromJson(type[i])).value_or(fallback);
            };
            // The fallbacks (0,0) and (1,1) make x and y the same function of m, so a curve built
            // from them alone is a straight line.
            easing = Bezier{control(1, 0), control(2, 0), control(3, 1), control(4, 1)};
        }
    }
    Evaluator input = parse(list[2]);
    std::vector<double> xs;
    std::vector<Evaluator> outputs;
    // A last stop without an output is ignored. Stops stay in document order, and the search below
    // expects them to ascend.
    for (std::size_t i = 3; i + 1 < list.size(); i += 2) {
        xs.push_back(stopInput(list[i]));
        outputs.push_back(parse(list[i + 1]));
    }
    std::optional<std::vector<double>> denominators;
    if (base != 1) denominators = inverseDenominators(xs, base);

    // Computed before outputs is moved into the lambda. The result is as dependent as the input
    // and all outputs together, because any of them may be evaluated.
    const Dependence d = dependenceOf(outputs, input.dependence());
    return Evaluator::of(d, [input, xs = std::move(xs), outputs = std::move(outputs),
                             denominators = std::move(denominators), base, easing](const EvalContext& ctx) {
        const auto x = toNumber(input(ctx));
        // NaN (from the text "NaN") has no place among the stops.
        if (!x || std::isnan(*x)) return ExpressionValue();
        // Inputs at or beyond the ends return that output as it is, without blending. What remains
        // lies strictly between the first and last stop, so at least two stops exist and the
        // search can start at 1.
        if (*x <= xs.front()) return outputs.front()(ctx);
        if (*x >= xs.back()) return outputs.back()(ctx);
        std::size_t i = 1;
        while (xs[i] < *x) ++i;  // ends at the last stop at the latest, which lies above x
        // The search stops at the first stop not below x, so an x on an inner stop closes its
        // interval: with stops 0, 10 and 20, x = 10 gives i = 1 and t = 1.
        double t = intervalFactor(xs, i - 1, denominators ? &*denominators : nullptr, *x, base);
        // NaN is tested first because std::clamp would pass it through unchanged.
        t = std::isnan(t) ? 0 : std::clamp(t, 0.0, 1.0);
        // Easing comes after the clamp, since the curve takes 0..1 as its input; its own result
        // may leave that range.
        if (easing) t = (*easing)(t);
        const ExpressionValue lower = outputs[i - 1](ctx);
        const ExpressionValue upper = outputs[i](ctx);
        return interpolateValues(lower, upper, t);
    });
}

Evaluator ExpressionParser::parseStep(const Json& list) {
    if (list.size() < 3) return unsupported(QStringLiteral("step needs input and base output"));
    Evaluator input = parse(list[1]);
    std::vector<double> xs;
    // outputs starts with the base output and so is one longer than xs: outputs[k + 1] applies
    // from xs[k] on.
    std::vector<Evaluator> outputs{parse(list[2])};
    for (std::size_t i = 3; i + 1 < list.size(); i += 2) {
        xs.push_back(stopInput(list[i]));
        outputs.push_back(parse(list[i + 1]));
    }
    const Dependence d = dependenceOf(outputs, input.dependence());
    return Evaluator::of(d, [input, xs = std::move(xs), outputs = std::move(outputs)](const EvalContext& ctx) {
        const auto x = toNumber(input(ctx));
        if (!x) return outputs.front()(ctx);
        // Counts the leading stops that x has reached. With stops 5 and 10, x = 7 gives 1 and x =
        // 10 gives 2. NaN reaches none and gets the base output, like an input that is no number.
        std::size_t count = 0;
        while (count < xs.size() && *x >= xs[count]) ++count;
        return outputs[count](ctx);
    });
}

Evaluator ExpressionParser::parseMatch(const Json& list) {
    if (list.size() < 4) return unsupported(QStringLiteral("match needs input and fallback"));
    Evaluator input = parse(list[1]);
    MatchTable<Evaluator> table;
    std::vector<Evaluator> outputs;
    // The bound keeps the last element out of the pairs, as it is the fallback. With seven
    // elements, i takes 2 and 4, and element 6 remains.
    for (std::size_t i = 2; i + 1 < list.size() - 1; i += 2) {
        Evaluator output = parse(list[i + 1]);
        // Kept only to work out the dependence; at evaluation the outputs come from the table.
        outputs.push_back(output);
        // On a repeated label the later output replaces the earlier one. An array of labels enters
        // the same output once per element.
        auto enter = [&](const Json& label) { table.insert_or_assign(matchKey(fromJson(label)), output); };
        if (list[i].is_array()) {
            for (const auto& label : list[i]) enter(label);
        } else {
            enter(list[i]);
        }
    }
    Evaluator fallback = parse(list.back());
    const Dependence d = dependenceOf(outputs, combine(input.dependence(), fallback.dependence()));
    return Evaluator::of(d, [input, table = std::move(table), fallback](const EvalContext& ctx) {
        const auto it = table.find(matchKey(input(ctx)));
        return it == table.end() ? fallback(ctx) : it->second(ctx);
    });
}

Evaluator ExpressionParser::parseCase(const Json& list) {
    std::vector<Evaluator> conditions;
    std::vector<Evaluator> outputs;
    std::size_t i = 1;
    for (; i + 1 < list.size(); i += 2) {
        conditions.push_back(parse(list[i]));
        outputs.push_back(parse(list[i + 1]));
    }
    // Pairs are consumed until at most one element is left. If none is left, a default Evaluator
    // stands in for the fallback.
    Evaluator fallback = i < list.size() ? parse(list[i]) : Evaluator();
    const Dependence d = dependenceOf(outputs, dependenceOf(conditions, fallback.dependence()));
    return Evaluator::of(
        d, [conditions = std::move(conditions), outputs = std::move(outputs), fallback](const EvalContext& ctx) {
            for (std::size_t k = 0; k < conditions.size(); ++k) {
                // The first truthy condition decides; later conditions and the other outputs are
                // not evaluated.
                if (toBoolean(conditions[k](ctx))) return outputs[k](ctx);
            }
            return fallback(ctx);
        });
}

Evaluator ExpressionParser::parseCoalesce(const Json& list) {
    auto args = allArgs(list);
    const Dependence d = dependenceOf(args);
    return Evaluator::of(d, [args = std::move(args)](const EvalContext& ctx) {
        for (const auto& a : args) {
            ExpressionValue v = a(ctx);
            // Only Absent is skipped; false and 0 are values and end the search.
            if (!v.isAbsent()) return v;
        }
        return ExpressionValue();
    });
}

Evaluator ExpressionParser::parseLet(const Json& list) {
    std::vector<QString> names;
    std::vector<Evaluator> values;
    std::size_t i = 1;
    // Names and values alternate until a non-text stands where a name should, or one element is
    // left. A text in last place is therefore the body, not a name.
    for (; i + 1 < list.size() && list[i].is_string(); i += 2) {
        names.push_back(QString::fromStdString(list[i].get_ref<const std::string&>()));
        values.push_back(parse(list[i + 1]));
    }
    Evaluator body = i < list.size() ? parse(list[i]) : Evaluator();
    // With nothing to bind, the body is returned as it is and no new context is made at
    // evaluation.
    if (names.empty()) return body;
    const Dependence d = dependenceOf(values, body.dependence());
    return Evaluator::of(d, [names = std::move(names), values = std::move(values), body](const EvalContext& ctx) {
        // Every value sees the outer context only, not its sibling bindings.
        ValueMap bindings;
        for (std::size_t k = 0; k < names.size(); ++k) bindings.set(names[k], values[k](ctx));
        // bindings is local to this call and stays alive until the body has been evaluated.
        return body(ctx.withVars(bindings));
    });
}

Evaluator ExpressionParser::parseVar(const Json& list) {
    const QString name = toStringValue(list.size() > 1 ? fromJson(list[1]) : ExpressionValue());
    // The value exists only at evaluation, so this must not count as Constant. If the bound value
    // depends on the feature, parseLet adds that dependence from its values.
    return Evaluator::of(Dependence::ZoomOnly, [name](const EvalContext& ctx) {
        if (!ctx.vars()) return ExpressionValue();
        const ExpressionValue* v = ctx.vars()->find(name);
        return v ? *v : ExpressionValue();
    });
}

Evaluator ExpressionParser::parseComparison(const std::string& op, const Json& list) {
    Evaluator left = arg(list, 1);
    Evaluator right = arg(list, 2);
    const Dependence d = combine(left.dependence(), right.dependence());
    if (op == "==" || op == "!=") {
        const bool negate = op == "!=";
        return Evaluator::of(d, [left, right, negate](const EvalContext& ctx) {
            const ExpressionValue l = left(ctx);
            const ExpressionValue r = right(ctx);
            // Comparing with negate flips the result for != and leaves it for ==.
            return ExpressionValue(looseEquals(l, r) != negate);
        });
    }
    return Evaluator::of(d, [left, right, op](const EvalContext& ctx) {
        const ExpressionValue l = left(ctx);
        const ExpressionValue r = right(ctx);
        return ExpressionValue(compare(op, l, r));
    });
}

Evaluator ExpressionParser::parseIn(const Json& list) {
    Evaluator needle = arg(list, 1);
    if (list.size() > 2) {
        // A literal list is hashed once at parse time, so each evaluation is one lookup instead of
        // a scan. Only the needle's dependence then counts.
        if (const Json* literal = literalList(list[2])) {
            MatchSet set;
            for (const auto& element : *literal) set.insert(matchKey(fromJson(element)));
            return Evaluator::of(needle.dependence(), [needle, set = std::move(set)](const EvalContext& ctx) {
                return ExpressionValue(set.count(matchKey(needle(ctx))) > 0);
            });
        }
    }
    Evaluator haystack = arg(list, 2);
    return Evaluator::of(combine(needle.dependence(), haystack.dependence()),
                         [needle, haystack](const EvalContext& ctx) {
                             const ExpressionValue n = needle(ctx);
                             const ExpressionValue h = haystack(ctx);
                             if (h.isList()) {
                                 for (const auto& e : h.listItems()) {
                                     if (looseEquals(e, n)) return ExpressionValue(true);
                                 }
                                 return ExpressionValue(false);
                             }
                             // In a text the needle is converted to text and searched as a
                             // substring, not as a whole word.
                             if (h.isText()) return ExpressionValue(h.text().contains(toStringValue(n)));
                             return ExpressionValue(false);
                         });
}

Evaluator ExpressionParser::parseIndexOf(const Json& list) {
    Evaluator needle = arg(list, 1);
    Evaluator haystack = arg(list, 2);
    return Evaluator::of(combine(needle.dependence(), haystack.dependence()),
                         [needle, haystack](const EvalContext& ctx) {
                             const ExpressionValue n = needle(ctx);
                             const ExpressionValue h = haystack(ctx);
                             if (h.isList()) {
                                 const ValueList& items = h.listItems();
                                 for (std::size_t i = 0; i < items.size(); ++i) {
                                     // The position is zero-based and the first equal element
                                     // wins; -1 means not found, as with QString::indexOf for
                                     // texts below.
                                     if (looseEquals(items[i], n)) return ExpressionValue(std::int64_t(i));
                                 }
                                 return ExpressionValue(std::int64_t(-1));
                             }
                             if (h.isText()) return ExpressionValue(std::int64_t(h.text().indexOf(toStringValue(n))));
                             return ExpressionValue(std::int64_t(-1));
                         });
}

}  // namespace vt
