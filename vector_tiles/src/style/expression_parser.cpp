/*
 * Compiles JSON style values into evaluators that are later run against an EvalContext. parse is
 * both the entry and the point of recursion: scalars and plain lists become constants, objects go
 * to the legacy function reader, and a list headed by a text goes through parseOp, whose table
 * picks the code that compiles the arguments, mostly by calling parse again. Meanwhile the parser
 * gathers property keys, warnings and the feature flag, so these are complete only once
 * compilation has ended. Operators pass on the combined dependence of their arguments, which lets
 * folded replace a constant operator by its value.
 */
#include "style/expression_parser.h"

#include "style/expression_support.h"

#include <cmath>
#include <functional>
#include <unordered_map>

namespace vt {

namespace {

// Bounded: recurses at most `limit` levels whatever the value.
bool nestedDeeperThan(const Json& v, int limit) {
    // Scalars add no level. With limit 1, [1] passes, while [[1]] is too deep because its inner
    // list arrives here with limit 0; an empty list or object at limit 0 counts as well.
    if (!v.is_array() && !v.is_object()) return false;
    if (limit <= 0) return true;
    for (const auto& item : v) {
        if (nestedDeeperThan(item, limit - 1)) return true;
    }
    return false;
}

// Lists and objects are left out because parse may turn them into operators or legacy functions,
// whose value is not known from the JSON alone.
bool isConstantPart(const Json& v) { return v.is_null() || v.is_number() || v.is_boolean() || v.is_string(); }

// The returned reference points into a static array, so it stays valid after the call. The cases
// pick names by index, so the order of the array and the cases must change together.
const QString& kindName(const ExpressionValue& v) {
    static const QString names[] = {QStringLiteral("null"),   QStringLiteral("boolean"), QStringLiteral("number"),
                                    QStringLiteral("string"), QStringLiteral("color"),   QStringLiteral("array"),
                                    QStringLiteral("object")};
    switch (v.kind()) {
    case ExpressionValue::Kind::Absent:
        return names[0];
    case ExpressionValue::Kind::Boolean:
        return names[1];
    case ExpressionValue::Kind::Integer:
    case ExpressionValue::Kind::Double:
        return names[2];
    case ExpressionValue::Kind::Text:
        return names[3];
    case ExpressionValue::Kind::Color:
        return names[4];
    case ExpressionValue::Kind::List:
        return names[5];
    default:
        return names[6];
    }
}

// The position arguments of at and slice, truncated towards zero. NaN (only
// reachable from the text "NaN") counts as no number; infinities stay and
// fall outside every range.
std::optional<double> position(const ExpressionValue& v) {
    // Works on whatever toNumber accepts, so a text that converts to a number is a valid position
    // too.
    const auto n = toNumber(v);
    if (!n || std::isnan(*n)) return std::nullopt;
    // Truncation turns 2.7 into 2 and -0.5 into -0.0. The latter is not below zero, so it still
    // selects the first item.
    return std::trunc(*n);
}

}  // namespace

Evaluator folded(Evaluator evaluator) {
    // Evaluators that read the zoom or a feature must wait for a real context, and one that
    // already holds its value needs no second evaluation.
    if (!evaluator.isConstant() || evaluator.constantValue()) return evaluator;
    static const EvalContext nothing(0);
    // Running the evaluator here is sound because its dependence says that it reads nothing from
    // the context; an operator that declares too weak a dependence would be frozen at this one
    // value.
    return Evaluator::constant(evaluator(nothing));
}

// Recording

void ExpressionParser::refProp(const Json& key) {
    if (key.is_string()) {
        refProp(jsonText(key.get_ref<const std::string&>()));
    } else {
        // The key's text is not known while compiling, so no single name can be recorded and the
        // layer has to be given every property.
        featureDependent_ = true;
        allProperties_ = true;
    }
}

void ExpressionParser::refProp(const QString& key) {
    // Set even when the key is already known: parseForProperty clears the flag for each property,
    // so a second property that reads the same key has to raise it again.
    featureDependent_ = true;
    // The set answers the duplicate test and the list keeps the order, so both have to be updated
    // together.
    if (!keySet_.contains(key)) {
        keySet_.insert(key);
        propertyKeys_.append(key);
    }
}

Evaluator ExpressionParser::unsupported(const QString& message) {
    // The caller gets an ordinary evaluator back and carries on, so one bad part leaves the rest
    // of the expression compiled. Repeated messages are kept as they come.
    warnings_.append(message);
    return Evaluator();
}

// Values

ExpressionValue ExpressionParser::fromJson(const Json& value) {
    switch (value.type()) {
    case Json::value_t::boolean:
        return value.get<bool>();
    case Json::value_t::number_integer:
        return value.get<std::int64_t>();
    // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives here and
    // becomes a signed integer. Values above 9223372036854775807 do not fit and continue as
    // doubles.
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) return std::int64_t(u);
        return double(u);
    }
    case Json::value_t::number_float:
        return value.get<double>();
    case Json::value_t::string:
        return jsonText(value.get_ref<const std::string&>());
    case Json::value_t::array: {
        ValueList items;
        items.reserve(value.size());
        for (const auto& item : value) items.push_back(fromJson(item));
        return ExpressionValue::list(std::move(items));
    }
    case Json::value_t::object: {
        auto map = std::make_shared<ValueMap>();
        for (const auto& [key, item] : value.items()) map->set(jsonText(key), fromJson(item));
        return MapPtr(std::move(map));
    }
    // Null ends up here and becomes the absent value.
    default:
        return {};
    }
}

ExpressionValue ExpressionParser::matchKey(const ExpressionValue& value) {
    if (!value.isNumber()) return value;
    // Integers take the same way through double as doubles do, so equal numbers meet at one key
    // however they were written: 3 and 3.0 both give the integer 3, while 2.5, infinities and NaN
    // stay doubles.
    const double d = value.number();
    // Integral doubles within the 64-bit range become integers; the bounds are
    // checked in double space so that the conversion is always defined.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        // The upper bound is exclusive because 2^63 is one past the largest 64-bit integer,
        // whereas -2^63 itself fits. Negative zero becomes 0.
        return std::int64_t(d);
    }
    return d;
}

const Json* ExpressionParser::literalList(const Json& value) {
    // The size is tested before the elements are touched. The result points into the given value,
    // so it must not outlive it; a literal that holds an object or a scalar gives null.
    if (value.is_array() && value.size() >= 2 && value[0].is_string() &&
        value[0].get_ref<const std::string&>() == "literal" && value[1].is_array()) {
        return &value[1];
    }
    return nullptr;
}

// Compilation

Evaluator ExpressionParser::parse(const Json& value) {
    // The outermost call measures the whole value, so inner calls need not walk their parts again.
    // This must come before any recursion, since the check is what bounds the recursion of parse
    // and fromJson.
    if (depth_ == 0 && nestedDeeperThan(value, kMaxNesting)) {
        return unsupported(QStringLiteral("expression nested too deeply"));
    }
    // The destructor restores the depth on every return and also when an exception passes through.
    // A depth left raised would make the next outermost call skip the nesting check.
    struct Nesting {
        int& depth;
        explicit Nesting(int& d) : depth(++d) {}
        ~Nesting() { --depth; }
    } nesting(depth_);
    switch (value.type()) {
    case Json::value_t::null:
        // Null is a legitimate way to say absent, so it records no warning.
        return Evaluator();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        // Numbers become doubles here, while fromJson keeps integers: a bare 5 gives 5.0, but
        // ["literal", 5] gives the integer 5.
        return Evaluator::constant(value.get<double>());
    case Json::value_t::boolean:
    case Json::value_t::string:
        return Evaluator::constant(fromJson(value));
    case Json::value_t::object:
        return parseLegacyFunction(value);
    case Json::value_t::array:
        if (value.empty()) return unsupported(QStringLiteral("empty expression"));
        // Folding at each operator collapses constant parts from the inside out: in ["+", 1, ["*",
        // 2, 3]] the inner list becomes 6 first, and then the outer one becomes 7.
        if (value[0].is_string()) return folded(parseOp(value[0].get_ref<const std::string&>(), value));
        // A list that does not start with a text is data and its items are not compiled: [1,
        // ["zoom"]] holds the list ["zoom"], not the zoom level.
        return Evaluator::constant(fromJson(value));
    default:
        return unsupported(QStringLiteral("unrecognized expression ") + jsonText(value.type_name()));
    }
}

std::pair<Evaluator, bool> ExpressionParser::parseForProperty(const Json& value) {
    const bool before = featureDependent_;
    // Cleared so that the flag afterwards speaks for this value alone, whatever earlier properties
    // of the layer have read.
    featureDependent_ = false;
    Evaluator evaluator = parse(value);
    const bool zoomOnly = !featureDependent_;
    // The layer's flag must not lose what came before. If an earlier property read a feature and
    // this one is ["zoom"], the result is zoom-only, yet the flag goes back to true.
    featureDependent_ = before || featureDependent_;
    return {std::move(evaluator), zoomOnly};
}

Evaluator ExpressionParser::arg(const Json& list, std::size_t n) {
    // Position 0 holds the operator name, so arguments start at 1. A missing argument acts as
    // absent and records no warning.
    return n < list.size() ? parse(list[n]) : Evaluator();
}

std::vector<Evaluator> ExpressionParser::allArgs(const Json& list) {
    std::vector<Evaluator> out;
    out.reserve(list.size());
    // Compiles from left to right, which also fixes the order in which keys and warnings are
    // recorded. Operators that stop early when evaluated still have every argument compiled, so no
    // key is missed.
    for (std::size_t i = 1; i < list.size(); ++i) out.push_back(parse(list[i]));
    return out;
}

Evaluator ExpressionParser::parseGet(const Json& list, bool has) {
    if (list.size() <= 2) {
        // A missing key becomes null, which refProp treats like a computed key.
        const Json key = list.size() == 2 ? list[1] : Json();
        refProp(key);
        if (key.is_string()) {
            // The name is converted once and captured by value, so evaluation does no JSON work
            // and does not depend on the document staying alive.
            const QString name = jsonText(key.get_ref<const std::string&>());
            if (has) {
                return Evaluator::of(Dependence::FeatureDependent, [name](const EvalContext& ctx) {
                    return ExpressionValue(ctx.properties()->contains(name));
                });
            }
            return Evaluator::of(Dependence::FeatureDependent, [name](const EvalContext& ctx) {
                // A property that the feature lacks gives absent, not a warning, since this is
                // known only per feature.
                const ExpressionValue* v = ctx.properties()->find(name);
                return v ? *v : ExpressionValue();
            });
        }
        // The key is evaluated and turned into text for each feature. Even a key that folds to a
        // constant, such as ["concat", "na", "me"], takes this way, because refProp looked at the
        // JSON and not at the folded value.
        Evaluator keyExpr = arg(list, 1);
        return Evaluator::of(Dependence::FeatureDependent, [keyExpr, has](const EvalContext& ctx) {
            const ExpressionValue* v = ctx.properties()->find(toStringValue(keyExpr(ctx)));
            if (has) return ExpressionValue(v != nullptr);
            return v ? *v : ExpressionValue();
        });
    }
    // With an object argument nothing is recorded here; the object expression records its own
    // reads when it is compiled. The lookup is no more dependent than its two parts, so ["get",
    // "a", ["literal", {"a": 1}]] folds to 1.
    Evaluator keyExpr = arg(list, 1);
    Evaluator objectExpr = arg(list, 2);
    return Evaluator::of(combine(keyExpr.dependence(), objectExpr.dependence()),
                         [keyExpr, objectExpr, has](const EvalContext& ctx) {
                             const ExpressionValue key = keyExpr(ctx);
                             const ExpressionValue object = objectExpr(ctx);
                             // Looking into something that is not a map is no error: has answers
                             // false and get answers absent.
                             if (!object.isMap()) return has ? ExpressionValue(false) : ExpressionValue();
                             const ExpressionValue* v = object.mapEntries().find(toStringValue(key));
                             if (has) return ExpressionValue(v != nullptr);
                             return v ? *v : ExpressionValue();
                         });
}

Evaluator ExpressionParser::unaryMath(const Json& list, double (*f)(double)) {
    Evaluator x = arg(list, 1);
    return Evaluator::of(x.dependence(), [x, f](const EvalContext& ctx) {
        const auto v = toNumber(x(ctx));
        if (!v) return ExpressionValue();
        const double r = f(*v);
        // Results outside the function's domain become absent here, so the table's functions need
        // no checks of their own: sqrt of -1 is NaN and ln of 0 is minus infinity.
        return std::isfinite(r) ? ExpressionValue(r) : ExpressionValue();
    });
}

Evaluator ExpressionParser::binaryMath(const Json& list, std::optional<double> (*f)(double, double)) {
    Evaluator left = arg(list, 1);
    Evaluator right = arg(list, 2);
    return Evaluator::of(combine(left.dependence(), right.dependence()), [left, right, f](const EvalContext& ctx) {
        const auto l = toNumber(left(ctx));
        // The right side is not evaluated when the left one is no number, as the result is absent
        // either way.
        if (!l) return ExpressionValue();
        const auto r = toNumber(right(ctx));
        if (!r) return ExpressionValue();
        const auto v = f(*l, *r);
        // There are two ways to absent: f refuses the operands, as for a division by zero, or the
        // result overflows, as in 1e308 - (-1e308).
        return v && std::isfinite(*v) ? ExpressionValue(*v) : ExpressionValue();
    });
}

Evaluator ExpressionParser::concatExpr(const std::vector<const Json*>& parts) {
    // Stays true for an empty list of parts, which therefore gives the constant empty text.
    bool allConstant = true;
    for (const Json* p : parts) allConstant = allConstant && isConstantPart(*p);
    if (allConstant) {
        QString text;
        for (const Json* p : parts) {
            // Null adds nothing. Numbers are read as doubles, just as parse reads them, so a
            // number gives the same text here as in the evaluated branch below.
            if (!p->is_null()) text += toStringValue(p->is_number() ? ExpressionValue(p->get<double>()) : fromJson(*p));
        }
        return Evaluator::constant(text);
    }
    std::vector<Evaluator> compiled;
    compiled.reserve(parts.size());
    for (const Json* p : parts) compiled.push_back(parse(*p));
    // The compiled parts are captured by value and no pointer into the JSON is kept.
    return Evaluator::of(dependenceOf(compiled), [compiled](const EvalContext& ctx) {
        QString text;
        for (const auto& e : compiled) {
            const QString part = toStringValue(e(ctx));
            if (!part.isEmpty()) text += part;
        }
        return ExpressionValue(text);
    });
}

Evaluator ExpressionParser::parseOp(const std::string& name, const Json& list) {
    using Op = std::function<Evaluator(ExpressionParser&, const Json&)>;
    // Operators whose result reads nothing and ignores the arguments.
    auto constantOp = [](ExpressionValue v) {
        // The arguments are not compiled, so property keys inside them are not recorded and they
        // raise no warnings.
        return Op([v](ExpressionParser&, const Json&) { return Evaluator::constant(v); });
    };
    // The first argument value of one kind, without conversion.
    auto firstOfKind = [](bool (ExpressionValue::*test)() const) {
        return Op([test](ExpressionParser& p, const Json& l) {
            // Evaluation stops at the first value that passes the test: ["number", "5", 3] skips
            // the text "5" and gives 3. If none passes, the result is absent.
            auto args = p.allArgs(l);
            return Evaluator::of(dependenceOf(args), [args, test](const EvalContext& ctx) {
                for (const auto& a : args) {
                    ExpressionValue v = a(ctx);
                    if ((v.*test)()) return v;
                }
                return ExpressionValue();
            });
        });
    };
    auto unary = [](double (*f)(double)) {
        return Op([f](ExpressionParser& p, const Json& l) { return p.unaryMath(l, f); });
    };
    auto binary = [](std::optional<double> (*f)(double, double)) {
        return Op([f](ExpressionParser& p, const Json& l) { return p.binaryMath(l, f); });
    };
    auto comparison = [](const char* op) {
        return Op([op = std::string(op)](ExpressionParser& p, const Json& l) { return p.parseComparison(op, l); });
    };
    // +, *, min, max: every argument converted, no finiteness test on the result.
    auto fold = [](double empty, bool absentWhenEmpty, double (*f)(double, double)) {
        return Op([=](ExpressionParser& p, const Json& l) {
            auto args = p.allArgs(l);
            return Evaluator::of(dependenceOf(args), [=](const EvalContext& ctx) {
                // The value for no arguments differs by operator: ["+"] gives 0, ["*"] gives 1,
                // and ["min"] and ["max"] give absent.
                if (args.empty()) return absentWhenEmpty ? ExpressionValue() : ExpressionValue(empty);
                double acc = 0;
                for (std::size_t i = 0; i < args.size(); ++i) {
                    const auto v = toNumber(args[i](ctx));
                    // One argument that is no number makes the whole result absent; it is not
                    // skipped.
                    if (!v) return ExpressionValue();
                    // The first argument starts the accumulator and the empty value is not mixed
                    // in: ["min", 4, 2] starts at 4 and ends at 2, where a start at 0 would give
                    // 0.
                    acc = i == 0 ? *v : f(acc, *v);
                }
                return ExpressionValue(acc);
            });
        });
    };
    // rgb and rgba: red, green, blue and an optional alpha as a list through
    // toColor; constant channels fold into one colour at compile time.
    const Op rgbOp = [](ExpressionParser& p, const Json& l) {
        std::vector<Evaluator> channels;
        // Arguments after the fourth are not compiled, so they record no keys either.
        for (std::size_t i = 1; i < l.size() && i <= 4; ++i) channels.push_back(p.parse(l[i]));
        return Evaluator::of(dependenceOf(channels), [channels](const EvalContext& ctx) {
            if (channels.size() < 3) return ExpressionValue();
            ValueList values;
            values.reserve(channels.size());
            for (const auto& c : channels) values.push_back(c(ctx));
            const auto color = toColor(ExpressionValue::list(std::move(values)));
            return color ? ExpressionValue(*color) : ExpressionValue();
        });
    };
    auto member = [](Evaluator (ExpressionParser::*m)(const Json&)) {
        return Op([m](ExpressionParser& p, const Json& l) { return (p.*m)(l); });
    };

    // Built on the first call and shared by every parser, so an entry must not capture this or a
    // local by reference; the parser arrives as a parameter instead.
    static const std::unordered_map<std::string, Op> table = {
        {"literal",
         [](ExpressionParser&, const Json& l) {
             // The argument is taken as data, so a list inside it that looks like an operator
             // stays a list.
             return Evaluator::constant(l.size() > 1 ? fromJson(l[1]) : ExpressionValue());
         }},
        {"get", [](ExpressionParser& p, const Json& l) { return p.parseGet(l, false); }},
        {"has", [](ExpressionParser& p, const Json& l) { return p.parseGet(l, true); }},
        {"properties",
         [](ExpressionParser& p, const Json&) {
             // The whole map is handed out, so it cannot be told which keys will be used.
             p.allProperties_ = true;
             p.featureDependent_ = true;
             return Evaluator::of(Dependence::FeatureDependent,
                                  [](const EvalContext& ctx) { return ExpressionValue(ctx.properties()); });
         }},
        {"id",
         [](ExpressionParser& p, const Json&) {
             // No key is recorded for the id, so the flag has to be set by hand; otherwise
             // parseForProperty would call the value zoom-only.
             p.featureDependent_ = true;
             return Evaluator::of(Dependence::FeatureDependent, [](const EvalContext& ctx) { return ctx.id(); });
         }},
        {"geometry-type",
         [](ExpressionParser& p, const Json&) {
             p.featureDependent_ = true;
             return Evaluator::of(Dependence::FeatureDependent, [](const EvalContext& ctx) {
                 return ExpressionValue(geometryTypeName(ctx.geometryType()));
             });
         }},
        {"zoom",
         [](ExpressionParser&, const Json&) {
             // Leaves the feature flag alone, which is what makes such a value zoom-only, while
             // its dependence keeps folded from fixing it at one zoom.
             return Evaluator::of(Dependence::ZoomOnly,
                                  [](const EvalContext& ctx) { return ExpressionValue(ctx.zoom()); });
         }},
        {"feature-state", constantOp({})},
        {"heatmap-density", constantOp(0.0)},
        {"line-progress", constantOp(0.0)},
        {"accumulated", constantOp(0.0)},
        {"let", member(&ExpressionParser::parseLet)},
        {"var", member(&ExpressionParser::parseVar)},
        {"!",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(),
                                  [x](const EvalContext& ctx) { return ExpressionValue(!toBoolean(x(ctx))); });
         }},
        {"all",
         [](ExpressionParser& p, const Json& l) {
             auto args = p.allArgs(l);
             return Evaluator::of(dependenceOf(args), [args](const EvalContext& ctx) {
                 // Stops at the first false argument; with no arguments the result is true. The
                 // any operator mirrors this and gives false when empty.
                 for (const auto& a : args) {
                     if (!toBoolean(a(ctx))) return ExpressionValue(false);
                 }
                 return ExpressionValue(true);
             });
         }},
        {"any",
         [](ExpressionParser& p, const Json& l) {
             auto args = p.allArgs(l);
             return Evaluator::of(dependenceOf(args), [args](const EvalContext& ctx) {
                 for (const auto& a : args) {
                     if (toBoolean(a(ctx))) return ExpressionValue(true);
                 }
                 return ExpressionValue(false);
             });
         }},
        {"==", comparison("==")},
        {"!=", comparison("!=")},
        {"<", comparison("<")},
        {"<=", comparison("<=")},
        {">", comparison(">")},
        {">=", comparison(">=")},
        {"case", member(&ExpressionParser::parseCase)},
        {"match", member(&ExpressionParser::parseMatch)},
        {"coalesce", member(&ExpressionParser::parseCoalesce)},
        {"step", member(&ExpressionParser::parseStep)},
        {"interpolate", member(&ExpressionParser::parseInterpolate)},
        {"interpolate-hcl", member(&ExpressionParser::parseInterpolate)},
        {"interpolate-lab", member(&ExpressionParser::parseInterpolate)},
        {"in", member(&ExpressionParser::parseIn)},
        {"index-of", member(&ExpressionParser::parseIndexOf)},
        {"at",
         [](ExpressionParser& p, const Json& l) {
             Evaluator index = p.arg(l, 1);
             Evaluator list = p.arg(l, 2);
             return Evaluator::of(combine(index.dependence(), list.dependence()),
                                  [index, list](const EvalContext& ctx) {
                                      const auto i = position(index(ctx));
                                      const ExpressionValue items = list(ctx);
                                      if (!i || !items.isList()) return ExpressionValue();
                                      const ValueList& v = items.listItems();
                                      // Compared as doubles before the conversion, so a huge or
                                      // infinite position is not cast. In a list of three, 2.9
                                      // gives the last item, and 3 or -1 gives absent.
                                      if (*i < 0 || *i >= double(v.size())) return ExpressionValue();
                                      return v[std::size_t(*i)];
                                  });
         }},
        {"slice",
         [](ExpressionParser& p, const Json& l) {
             Evaluator input = p.arg(l, 1);
             Evaluator start = p.arg(l, 2);
             // Tells a missing end from a given one; an end that is given but is no number also
             // falls back to the full length.
             const bool hasEnd = l.size() > 3;
             Evaluator end = hasEnd ? p.arg(l, 3) : Evaluator();
             const Dependence d = combine(input.dependence(), combine(start.dependence(), end.dependence()));
             return Evaluator::of(d, [input, start, end, hasEnd](const EvalContext& ctx) {
                 const ExpressionValue v = input(ctx);
                 // A start that is no number counts as 0.
                 const double s = position(start(ctx)).value_or(0);
                 const std::optional<double> e = hasEnd ? position(end(ctx)) : std::nullopt;
                 // Clamp in double space: positions may be huge or infinite.
                 auto range = [&](std::size_t length) -> std::optional<std::pair<std::size_t, std::size_t>> {
                     const double len = double(length);
                     // Has to precede the clamp, which requires its lower bound not to exceed the
                     // upper one. A start equal to the length passes and gives an empty range.
                     if (s < 0 || s > len) return std::nullopt;
                     // For length 5 and start 1, an end of 3 gives items 1 and 2, and an end of 9
                     // stops at 5. An end of 0 or -1 is raised to 1 and gives nothing; negative
                     // positions do not count from the back.
                     const double stop = std::clamp(e.value_or(len), s, len);
                     return std::make_pair(std::size_t(s), std::size_t(stop));
                 };
                 if (v.isText()) {
                     const auto r = range(std::size_t(v.text().size()));
                     // A start outside the input gives an empty text, or an empty list below, so
                     // the result keeps the kind of the input. Inputs of other kinds give absent.
                     if (!r) return ExpressionValue(QString());
                     return ExpressionValue(v.text().mid(qsizetype(r->first), qsizetype(r->second - r->first)));
                 }
                 if (v.isList()) {
                     const ValueList& items = v.listItems();
                     const auto r = range(items.size());
                     if (!r) return ExpressionValue::list({});
                     return ExpressionValue::list(ValueList(items.begin() + std::ptrdiff_t(r->first),
                                                            items.begin() + std::ptrdiff_t(r->second)));
                 }
                 return ExpressionValue();
             });
         }},
        {"length",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(), [x](const EvalContext& ctx) {
                 const ExpressionValue v = x(ctx);
                 // Counts UTF-16 units, the same unit in which slice cuts, so a character outside
                 // the basic plane counts as 2.
                 if (v.isText()) return ExpressionValue(std::int64_t(v.text().size()));
                 if (v.isList()) return ExpressionValue(std::int64_t(v.listItems().size()));
                 return ExpressionValue();
             });
         }},
        {"concat",
         [](ExpressionParser& p, const Json& l) {
             std::vector<const Json*> parts;
             // The pointers refer into the argument list and are used up by concatExpr before this
             // entry returns.
             for (std::size_t i = 1; i < l.size(); ++i) parts.push_back(&l[i]);
             return p.concatExpr(parts);
         }},
        {"format",
         [](ExpressionParser& p, const Json& l) {
             std::vector<const Json*> parts;
             for (std::size_t i = 1; i < l.size(); ++i) {
                 // Objects among the arguments are dropped uncompiled, so ["format", "a",
                 // {"font-scale": 2}, "b"] gives "ab" and keys read inside such an object are not
                 // recorded.
                 if (!l[i].is_object()) parts.push_back(&l[i]);
             }
             return p.concatExpr(parts);
         }},
        {"upcase",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(), [x](const EvalContext& ctx) {
                 return ExpressionValue(toStringValue(x(ctx)).toUpper());
             });
         }},
        {"downcase",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(), [x](const EvalContext& ctx) {
                 return ExpressionValue(toStringValue(x(ctx)).toLower());
             });
         }},
        {"image",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(),
                                  [x](const EvalContext& ctx) { return ExpressionValue(toStringValue(x(ctx))); });
         }},
        {"to-string",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(),
                                  [x](const EvalContext& ctx) { return ExpressionValue(toStringValue(x(ctx))); });
         }},
        {"is-supported-script", constantOp(true)},
        {"resolved-locale", constantOp(QStringLiteral("en"))},
        {"collator", constantOp({})},
        {"typeof",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(),
                                  [x](const EvalContext& ctx) { return ExpressionValue(kindName(x(ctx))); });
         }},
        {"string", firstOfKind(&ExpressionValue::isText)},
        {"number", firstOfKind(&ExpressionValue::isNumber)},
        {"boolean", firstOfKind(&ExpressionValue::isBoolean)},
        {"array", firstOfKind(&ExpressionValue::isList)},
        {"object", firstOfKind(&ExpressionValue::isMap)},
        {"to-number",
         [](ExpressionParser& p, const Json& l) {
             auto args = p.allArgs(l);
             return Evaluator::of(dependenceOf(args), [args](const EvalContext& ctx) {
                 for (const auto& a : args) {
                     // The first argument that converts wins. Unlike the number operator, this one
                     // falls back to 0 and not to absent.
                     if (const auto n = toNumber(a(ctx))) return ExpressionValue(*n);
                 }
                 return ExpressionValue(0.0);
             });
         }},
        {"to-boolean",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(),
                                  [x](const EvalContext& ctx) { return ExpressionValue(toBoolean(x(ctx))); });
         }},
        {"to-color",
         [](ExpressionParser& p, const Json& l) {
             auto args = p.allArgs(l);
             return Evaluator::of(dependenceOf(args), [args](const EvalContext& ctx) {
                 for (const auto& a : args) {
                     if (const auto c = toColor(a(ctx))) return ExpressionValue(*c);
                 }
                 return ExpressionValue();
             });
         }},
        {"rgb", rgbOp},
        {"rgba", rgbOp},
        {"to-rgba",
         [](ExpressionParser& p, const Json& l) {
             Evaluator x = p.arg(l, 1);
             return Evaluator::of(x.dependence(), [x](const EvalContext& ctx) {
                 const auto c = toColor(x(ctx));
                 if (!c) return ExpressionValue();
                 // Red, green and blue are scaled by 255 without rounding, so 0.5 gives 127.5;
                 // alpha keeps its own scale.
                 return ExpressionValue::list({c->r * 255, c->g * 255, c->b * 255, c->a});
             });
         }},
        {"+", fold(0, false, [](double a, double b) { return a + b; })},
        {"*", fold(1, false, [](double a, double b) { return a * b; })},
        {"min", fold(0, true, [](double a, double b) { return b < a ? b : a; })},
        {"max", fold(0, true, [](double a, double b) { return b > a ? b : a; })},
        {"-",
         [](ExpressionParser& p, const Json& l) {
             // A single argument means negation, so ["-", 5] gives -5; other lengths go to the
             // two-operand form.
             if (l.size() == 2) {
                 Evaluator x = p.arg(l, 1);
                 return Evaluator::of(x.dependence(), [x](const EvalContext& ctx) {
                     const auto v = toNumber(x(ctx));
                     return v ? ExpressionValue(-*v) : ExpressionValue();
                 });
             }
             return p.binaryMath(l, [](double a, double b) -> std::optional<double> { return a - b; });
         }},
        {"/", binary([](double a, double b) -> std::optional<double> {
             // Also true for negative zero. The refusal reaches the style as absent.
             if (b == 0) return std::nullopt;
             return a / b;
         })},
        {"%", binary([](double a, double b) -> std::optional<double> {
             if (b == 0) return std::nullopt;
             double r = std::fmod(a, b);
             // fmod keeps the sign of the dividend, so -6 and 3 give -0.0; this returns a plain
             // zero instead.
             if (r == 0) return 0.0;
             // Moves a negative remainder into the range from 0 to the size of the divisor: -7 and
             // 3 give -1 from fmod and then 2, and -7 and -3 give 2 as well.
             if (r < 0) r += std::fabs(b);
             return r;
         })},
        {"^", binary([](double a, double b) -> std::optional<double> { return power(a, b); })},
        {"abs", unary([](double x) { return std::fabs(x); })},
        {"ceil", unary([](double x) { return std::ceil(x); })},
        {"floor", unary([](double x) { return std::floor(x); })},
        {"round", unary([](double x) { return std::round(x); })},
        {"sqrt", unary([](double x) { return std::sqrt(x); })},
        {"ln", unary([](double x) { return std::log(x); })},
        {"log2", unary([](double x) { return std::log(x) / 0.6931471805599453; })},
        {"log10", unary([](double x) { return std::log(x) / 2.302585092994046; })},
        {"sin", unary([](double x) { return std::sin(x); })},
        {"cos", unary([](double x) { return std::cos(x); })},
        {"tan", unary([](double x) { return std::tan(x); })},
        {"asin", unary([](double x) { return std::asin(x); })},
        {"acos", unary([](double x) { return std::acos(x); })},
        {"atan", unary([](double x) { return std::atan(x); })},
        {"e", constantOp(2.718281828459045)},
        {"pi", constantOp(3.141592653589793)},
        {"ln2", constantOp(0.6931471805599453)},
        {"within",
         [](ExpressionParser& p, const Json&) { return p.unsupported(QStringLiteral("within is not supported")); }},
    };

    const auto it = table.find(name);
    if (it == table.end()) {
        // The arguments of an unknown operator are not compiled, so they add neither keys nor
        // further warnings, and the whole list yields absent.
        return unsupported(QStringLiteral("unsupported operator \"") + jsonText(name) + u'"');
    }
    return it->second(*this, list);
}

}  // namespace vt
