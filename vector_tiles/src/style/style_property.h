#pragma once

#include "style/expression.h"

#include <QStringList>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace vt {

// Lists handed out by list properties: shared and read-only.
using NumList = std::shared_ptr<const std::vector<double>>;
using StringList = std::shared_ptr<const QStringList>;

namespace detail {
// Turning an expression's value into a property's type; absent means "use the fallback".
std::optional<double> coerceDouble(const ExpressionValue& v);
std::optional<Color> coerceColor(const ExpressionValue& v);
std::optional<bool> coerceBool(const ExpressionValue& v);
std::optional<QString> coerceString(const ExpressionValue& v);
std::optional<NumList> coerceNumList(const ExpressionValue& v);
std::optional<StringList> coerceStringList(const ExpressionValue& v);
}  // namespace detail

// A style value of one type: a compiled expression, the fallback used when the
// expression yields nothing usable, and for expressions that read no feature
// data the value of the last zoom at which it was evaluated. A constant
// property answers with its value without running anything. The cache is
// written by eval, on the one thread that lays out and draws tiles.
template <typename T, std::optional<T> (*Coerce)(const ExpressionValue&)>
class TypedProp {
public:
    TypedProp(Evaluator expression, T fallback, bool zoomOnly)
        : expression_(std::move(expression)), fallback_(std::move(fallback)), zoomOnly_(zoomOnly) {}

    // The property of one value: its expression yields it and it is its own fallback.
    static TypedProp constant(T value) {
        TypedProp p(Evaluator::constant(ExpressionValue()), value, false);
        p.isConstant_ = true;
        return p;
    }

    T eval(const EvalContext& ctx) const {
        if (isConstant_) return fallback_;
        if (!zoomOnly_) return compute(ctx);
        if (ctx.zoom() != cachedZoom_) {  // NaN at first, which equals nothing
            cachedValue_ = compute(ctx);
            cachedZoom_ = ctx.zoom();
        }
        return cachedValue_;
    }

    // What the value depends on: nothing, the zoom alone, or the feature. A
    // renderer may evaluate a property that is not feature-dependent once per
    // tile instead of once per feature.
    Dependence dependence() const {
        if (isConstant_ || expression_.isConstant()) return Dependence::Constant;
        return zoomOnly_ ? Dependence::ZoomOnly : Dependence::FeatureDependent;
    }

    const Evaluator& expression() const { return expression_; }
    const T& fallback() const { return fallback_; }
    bool isConstant() const { return isConstant_; }
    bool zoomOnly() const { return zoomOnly_; }

private:
    T compute(const EvalContext& ctx) const { return Coerce(expression_(ctx)).value_or(fallback_); }

    Evaluator expression_;
    T fallback_;
    bool isConstant_ = false;
    bool zoomOnly_;
    mutable double cachedZoom_ = std::numeric_limits<double>::quiet_NaN();
    mutable T cachedValue_{};
};

using DoubleProp = TypedProp<double, detail::coerceDouble>;
using ColorProp = TypedProp<Color, detail::coerceColor>;
using BoolProp = TypedProp<bool, detail::coerceBool>;
using StringProp = TypedProp<QString, detail::coerceString>;
using NumListProp = TypedProp<NumList, detail::coerceNumList>;
using StringListProp = TypedProp<StringList, detail::coerceStringList>;

// Lists for the list properties' constructors.
NumList makeNumList(std::vector<double> values);
StringList makeStringList(QStringList values);

}  // namespace vt
