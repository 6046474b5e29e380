/*
 * Converts expression results into the types that style properties hold, and picks the background
 * colour of a theme. TypedProp applies these coercions to what its expression yields; an absent
 * result selects the property's fallback, so a bad value is replaced and not reported. Lists are
 * wrapped once as shared read-only objects, so copies of a property share them.
 */
#include "style/theme.h"

#include "style/number_text.h"

#include <algorithm>
#include <cmath>

namespace vt {

namespace detail {

// NaN and infinities become absent here, so a computed number is finite unless the fallback itself
// is not.
std::optional<double> coerceDouble(const ExpressionValue& v) {
    const auto d = toNumber(v);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

std::optional<Color> coerceColor(const ExpressionValue& v) { return toColor(v); }

std::optional<bool> coerceBool(const ExpressionValue& v) {
    if (v.isAbsent()) return std::nullopt;
    return toBoolean(v);
}

std::optional<QString> coerceString(const ExpressionValue& v) {
    if (v.isAbsent()) return std::nullopt;
    return toStringValue(v);
}

std::optional<NumList> coerceNumList(const ExpressionValue& v) {
    if (!v.isList()) return std::nullopt;
    std::vector<double> out;
    out.reserve(v.listItems().size());
    for (const auto& item : v.listItems()) {
        std::optional<double> d;
        if (item.isNumber() || item.isBoolean()) {
            d = toNumber(item);  // non-finite numbers give absent
        } else if (item.isText()) {
            d = readDecimal(item.text());
        }
        // One unreadable item rejects the whole list: [1, "2.5"] gives 1 and 2.5, but [1, "x"]
        // gives absent.
        if (!d || !std::isfinite(*d)) return std::nullopt;
        out.push_back(*d);
    }
    return makeNumList(std::move(out));
}

std::optional<StringList> coerceStringList(const ExpressionValue& v) {
    if (v.isText()) return makeStringList({v.text()});
    if (!v.isList()) return std::nullopt;
    QStringList out;
    out.reserve(qsizetype(v.listItems().size()));
    for (const auto& item : v.listItems()) out.append(toStringValue(item));
    return makeStringList(std::move(out));
}

}  // namespace detail

NumList makeNumList(std::vector<double> values) {
    return std::make_shared<const std::vector<double>>(std::move(values));
}

StringList makeStringList(QStringList values) { return std::make_shared<const QStringList>(std::move(values)); }

std::optional<Color> Theme::backgroundColor(double zoom) const {
    for (const auto& layer : layers) {
        const auto* background = dynamic_cast<const BackgroundThemeLayer*>(layer.get());
        // The upper bound is exclusive: a layer ranging from 0 to 5 is passed over at zoom 5.
        if (!background || !(background->minZoom <= zoom && zoom < background->maxZoom)) continue;
        const EvalContext ctx(zoom);
        double opacity = background->opacity.eval(ctx);
        // NaN is replaced first because clamp would let it through.
        opacity = std::isnan(opacity) ? 1.0 : std::clamp(opacity, 0.0, 1.0);
        Color color = background->color.eval(ctx);
        if (opacity < 1) color.a *= opacity;
        return color;
    }
    return std::nullopt;
}

}  // namespace vt
