/*
 * Builds a Theme from a style document, one layer at a time. Each layer gets its own
 * ExpressionParser, which compiles the filter and then the paint and layout values; on the way it
 * gathers the property keys they read and the warnings they raise. Section looks values up by key
 * and hands them to the value readers, which make plain constants directly and pass the rest to
 * the parser. The keys and warnings are taken from the parser last, once everything has been
 * compiled. A layer that fails is logged and left out, and the others are still read.
 */
#include "style/theme_reader.h"

#include "style/expression_support.h"

#include <QRegularExpression>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace vt {

namespace {

// The text form of a document value: texts as they are, other values as written.
QString textForm(const Json& v) {
    if (v.is_string()) return jsonText(v.get_ref<const std::string&>());
    return toStringValue(ExpressionParser::fromJson(v));
}

// A missing key yields a shared null value, so callers treat a missing member and an explicit null
// alike. The result is a reference into the map or to that static value, so the map must outlive
// its use.
const Json& memberOf(const Json& map, const char* key) {
    static const Json missing;
    const auto it = map.find(key);
    return it == map.end() ? missing : *it;
}

// Replaces a value of the wrong kind by an empty map. A "paint" that is missing or is a list
// therefore reads like one without keys, and its properties take their defaults.
const Json& mapOf(const Json& value) {
    static const Json empty = Json::object();
    return value.is_object() ? value : empty;
}

// A member that is a text or missing; anything else is an error.
std::optional<QString> optionalText(const Json& map, const char* key) {
    // An explicit null counts as missing. A number, as in "source": 5, throws, and
    // ThemeReader::read then drops the whole layer.
    const Json& v = memberOf(map, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string())
        throw StyleError(QStringLiteral("\"") + QString::fromLatin1(key) + QStringLiteral("\" is not a text"));
    return jsonText(v.get_ref<const std::string&>());
}

// Both a missing zoom and one that cannot be read as a number give the fallback, so a bad zoom
// limit does not cost the layer.
double zoomOf(const Json& v, double fallback) {
    if (v.is_null()) return fallback;
    return toNumber(ExpressionParser::fromJson(v)).value_or(fallback);
}

// The operator names that make a list of texts an expression.
bool isOperatorName(const std::string& name) {
    // Needed because a list of texts can be data or an expression. ["get", "font"] starts with a
    // name in this set and is compiled, while ["Open Sans Regular"] does not and is taken as a
    // list value. An operator left out here would have its all-text calls read as plain lists.
    static const std::unordered_set<std::string> names = {"literal",
                                                          "get",
                                                          "has",
                                                          "properties",
                                                          "id",
                                                          "geometry-type",
                                                          "zoom",
                                                          "let",
                                                          "var",
                                                          "!",
                                                          "==",
                                                          "!=",
                                                          "<",
                                                          "<=",
                                                          ">",
                                                          ">=",
                                                          "all",
                                                          "any",
                                                          "case",
                                                          "match",
                                                          "coalesce",
                                                          "within",
                                                          "step",
                                                          "interpolate",
                                                          "interpolate-hcl",
                                                          "interpolate-lab",
                                                          "in",
                                                          "index-of",
                                                          "at",
                                                          "slice",
                                                          "length",
                                                          "to-string",
                                                          "to-number",
                                                          "to-boolean",
                                                          "to-color",
                                                          "typeof",
                                                          "string",
                                                          "number",
                                                          "boolean",
                                                          "object",
                                                          "array",
                                                          "image",
                                                          "format",
                                                          "concat",
                                                          "upcase",
                                                          "downcase",
                                                          "is-supported-script",
                                                          "resolved-locale",
                                                          "collator",
                                                          "rgb",
                                                          "rgba",
                                                          "to-rgba",
                                                          "+",
                                                          "*",
                                                          "-",
                                                          "/",
                                                          "%",
                                                          "^",
                                                          "abs",
                                                          "ceil",
                                                          "floor",
                                                          "round",
                                                          "sqrt",
                                                          "ln",
                                                          "log2",
                                                          "log10",
                                                          "sin",
                                                          "cos",
                                                          "tan",
                                                          "asin",
                                                          "acos",
                                                          "atan",
                                                          "min",
                                                          "max",
                                                          "e",
                                                          "pi",
                                                          "ln2",
                                                          "feature-state",
                                                          "heatmap-density",
                                                          "line-progress",
                                                          "accumulated"};
    return names.count(name) > 0;
}

// The value readers: constants become constant properties, everything else
// is compiled by the layer's parser.

DoubleProp readDouble(ExpressionParser& parser, const Json& v, double fallback) {
    // A plain number becomes a constant property that never runs an expression. Other forms are
    // compiled, and the fallback then also covers results that are not finite numbers.
    if (v.is_null()) return DoubleProp::constant(fallback);
    if (v.is_number()) return DoubleProp::constant(v.get<double>());
    auto [e, zoomOnly] = parser.parseForProperty(v);
    return DoubleProp(std::move(e), fallback, zoomOnly);
}

ColorProp readColor(ExpressionParser& parser, const Json& v, Color fallback) {
    if (v.is_null()) return ColorProp::constant(fallback);
    if (v.is_string()) {
        // A text that reads as a colour is converted once, here. One that does not is still handed
        // to the parser below instead of being replaced by the fallback at once.
        if (const auto c = toColor(ExpressionParser::fromJson(v))) return ColorProp::constant(*c);
    }
    auto [e, zoomOnly] = parser.parseForProperty(v);
    return ColorProp(std::move(e), fallback, zoomOnly);
}

BoolProp readBool(ExpressionParser& parser, const Json& v, bool fallback) {
    if (v.is_null()) return BoolProp::constant(fallback);
    // Just a literal true or false is constant; a text or number goes through the parser, and its
    // result is converted by coerceBool at evaluation.
    if (v.is_boolean()) return BoolProp::constant(v.get<bool>());
    auto [e, zoomOnly] = parser.parseForProperty(v);
    return BoolProp(std::move(e), fallback, zoomOnly);
}

// A text with tokens of property keys in braces, filled from the feature.
Evaluator tokenExpr(ExpressionParser& parser, const QString& templ) {
    // A token needs at least one character between its braces and no brace inside, so "{}" and an
    // unclosed "{name" stay as literal text.
    static const QRegularExpression token(QStringLiteral("\\{([^{}]+)\\}"));
    QStringList keys;
    QStringList pieces;
    qsizetype last = 0;
    auto it = token.globalMatch(templ);
    while (it.hasNext()) {
        const auto m = it.next();
        keys.append(m.captured(1));
        // Collects the literal text before each token. With the tail added after the loop there is
        // always one piece more than there are keys: "{name} ({ref})" gives the keys name and ref
        // and the pieces "", " (" and ")".
        pieces.append(templ.mid(last, m.capturedStart() - last));
        last = m.capturedEnd();
    }
    // Braces without a complete token leave nothing to fill in, so the text is its own value.
    if (keys.isEmpty()) return Evaluator::constant(templ);
    pieces.append(templ.mid(last));
    // Registers the keys with the layer's parser. They end up in the layer's propertyKeys; without
    // this step the layer would not declare that it reads them.
    for (const auto& key : keys) parser.refProp(key);
    // A property that the feature lacks gives empty text and not an absent value, so the other
    // parts of the template are kept and the property's fallback is not used.
    auto text = [](const EvalContext& ctx, const QString& key) {
        const ExpressionValue* v = ctx.properties()->find(key);
        return v ? toStringValue(*v) : QString();
    };
    // A template that is exactly one token, such as "{name}", needs no joining and returns the
    // property's text directly. The general case below would give the same text.
    if (keys.size() == 1 && pieces.front().isEmpty() && pieces.back().isEmpty()) {
        return Evaluator::of(Dependence::FeatureDependent, [key = keys.front(), text](const EvalContext& ctx) {
            return ExpressionValue(text(ctx, key));
        });
    }
    return Evaluator::of(Dependence::FeatureDependent, [keys, pieces, text](const EvalContext& ctx) {
        QString out = pieces.front();
        // Piece i + 1 follows key i. The index stays in range because pieces is one longer than
        // keys.
        for (qsizetype i = 0; i < keys.size(); ++i) out += text(ctx, keys[i]) + pieces[i + 1];
        return ExpressionValue(out);
    });
}

StringProp readString(ExpressionParser& parser, const Json& v, const QString& fallback) {
    if (v.is_null()) return StringProp::constant(fallback);
    if (v.is_string()) {
        const QString text = jsonText(v.get_ref<const std::string&>());
        if (!text.contains(u'{')) return StringProp::constant(text);
        // The zoom-only flag must be false: the text comes from the feature, and caching it by
        // zoom would give one feature's label to the next one at the same zoom.
        return StringProp(tokenExpr(parser, text), fallback, false);
    }
    auto [e, zoomOnly] = parser.parseForProperty(v);
    return StringProp(std::move(e), fallback, zoomOnly);
}

// A quick test for an opening brace. It also accepts text without a complete token, for which
// tokenExpr returns a constant.
bool isTemplate(const Json& v) {
    return v.is_string() && v.get_ref<const std::string&>().find('{') != std::string::npos;
}

// "text-field" and "icon-image": templates, also as the outputs of a stop function.
StringProp readTokenString(ExpressionParser& parser, const Json& v) {
    // Stop functions alone need the extra work below. Plain texts, templates and expressions are
    // handled by readString, with an empty text as the fallback.
    if (!v.is_object() || !memberOf(v, "stops").is_array()) return readString(parser, v, QString());
    // Compiled templates, keyed by their raw text. The stop function yields that raw text, which
    // is how the matching template is found again at evaluation.
    std::unordered_map<QString, Evaluator, TextHash> templates;
    auto enter = [&](const Json& output) {
        if (!isTemplate(output)) return;
        const QString text = jsonText(output.get_ref<const std::string&>());
        // Two stops with the same template share one entry, so the text is compiled once.
        if (!templates.count(text)) templates.emplace(text, tokenExpr(parser, text));
    };
    for (const Json& stop : memberOf(v, "stops")) {
        // Entries that are not pairs are passed over here; the parser still receives the whole
        // function and deals with them itself.
        if (stop.is_array() && stop.size() >= 2) enter(stop[1]);
    }
    // The default can be the function's output too, so its tokens have to be compiled like those
    // of the stops.
    enter(memberOf(v, "default"));
    auto [e, zoomOnly] = parser.parseForProperty(v);
    // Without templates the parser's own zoom-only flag is kept, so a function of the zoom alone
    // can still use the property's cache.
    if (templates.empty()) return StringProp(std::move(e), QString(), zoomOnly);
    auto filled = Evaluator::of(Dependence::FeatureDependent,
                                [function = std::move(e), templates = std::move(templates)](const EvalContext& ctx) {
                                    // Evaluation has two steps: the function picks an output, then
                                    // that output is filled from the feature. If it picks "{ref}",
                                    // the evaluator stored under "{ref}" supplies the text. An
                                    // output without an entry, such as a plain text, is returned
                                    // unchanged.
                                    ExpressionValue out = function(ctx);
                                    if (out.isText()) {
                                        const auto it = templates.find(out.text());
                                        if (it != templates.end()) return it->second(ctx);
                                    }
                                    return out;
                                });
    // Not zoom-only even if the zoom alone picks the stop, since filling the template reads the
    // feature.
    return StringProp(std::move(filled), QString(), false);
}

// True for an empty list as well, so the caller tests for emptiness separately.
bool allNumbers(const Json& v) {
    return std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_number(); });
}

std::optional<NumListProp> readNumListValue(ExpressionParser& parser, const Json& v, std::vector<double> fallback) {
    // A missing list is not made a constant property: isConstant() is false for it, and the
    // default list is held as the fallback.
    if (v.is_null()) return NumListProp(Evaluator(), makeNumList(std::move(fallback)), false);
    // A list such as [2, 4] cannot be an operator call, which starts with a text, and is stored as
    // it is. An empty or mixed list goes to the parser.
    if (v.is_array() && !v.empty() && allNumbers(v)) {
        std::vector<double> values;
        for (const Json& x : v) values.push_back(x.get<double>());
        return NumListProp::constant(makeNumList(std::move(values)));
    }
    auto [e, zoomOnly] = parser.parseForProperty(v);
    return NumListProp(std::move(e), makeNumList(std::move(fallback)), zoomOnly);
}

// The dereference relies on readNumListValue returning a property on every path; a new path that
// returned absent would break it.
NumListProp readNumList(ExpressionParser& parser, const Json& v, std::vector<double> fallback) {
    return *readNumListValue(parser, v, std::move(fallback));
}

StringListProp readStringList(ExpressionParser& parser, const Json& v, QStringList fallback) {
    if (v.is_null()) return StringListProp(Evaluator(), makeStringList(std::move(fallback)), false);
    // The order of the tests matters: the emptiness test must precede v[0], and the check that all
    // items are texts must precede reading the first one as a string.
    if (v.is_array() && !v.empty() && std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_string(); }) &&
        !isOperatorName(v[0].get_ref<const std::string&>())) {
        QStringList values;
        for (const Json& x : v) values.append(jsonText(x.get_ref<const std::string&>()));
        return StringListProp::constant(makeStringList(std::move(values)));
    }
    auto [e, zoomOnly] = parser.parseForProperty(v);
    return StringListProp(std::move(e), makeStringList(std::move(fallback)), zoomOnly);
}

// Reading of one section of a layer, by key.
struct Section {
    // Both members are references, so a Section must not outlive the parser or the map. The paint
    // and layout sections of a layer share one parser, which gathers the keys and warnings of
    // both.
    ExpressionParser& parser;
    const Json& map;

    // Tells whether the key is present, even with a null value. It differs there from the readers
    // below: "fill-outline-color": null passes this test and then reads as the fallback, giving a
    // transparent outline colour instead of an absent one.
    bool has(const char* key) const { return map.contains(key); }

    DoubleProp number(const char* key, double fallback) const {
        return readDouble(parser, memberOf(map, key), fallback);
    }
    ColorProp color(const char* key, Color fallback) const { return readColor(parser, memberOf(map, key), fallback); }
    BoolProp boolean(const char* key, bool fallback) const { return readBool(parser, memberOf(map, key), fallback); }
    StringProp text(const char* key, const QString& fallback) const {
        return readString(parser, memberOf(map, key), fallback);
    }
    StringProp tokens(const char* key) const { return readTokenString(parser, memberOf(map, key)); }
    NumListProp numbers(const char* key, std::vector<double> fallback) const {
        return readNumList(parser, memberOf(map, key), std::move(fallback));
    }
    StringListProp texts(const char* key, QStringList fallback) const {
        return readStringList(parser, memberOf(map, key), std::move(fallback));
    }
};

// The layer type is the prefix of most keys, so the same code reads "fill-color" and
// "fill-extrusion-color". The outline colour and antialias keys keep the "fill-" prefix for both
// types.
void readFill(FillThemeLayer& l, const Section& paint, const std::string& type) {
    l.color = paint.color((type + "-color").c_str(), Color::opaqueBlack());
    l.opacity = paint.number((type + "-opacity").c_str(), 1);
    // Set just when the key is present, so that an absent outlineColor can be told from one that
    // evaluates to transparent.
    if (paint.has("fill-outline-color")) l.outlineColor = paint.color("fill-outline-color", Color::transparent());
    const Json& antialias = memberOf(paint.map, "fill-antialias");
    // Not an evaluated property: a literal false turns it off, and a missing value, an expression
    // or any other value leaves it on.
    l.antialias = !(antialias.is_boolean() && !antialias.get<bool>());
    const std::string pattern = type + "-pattern";
    if (paint.has(pattern.c_str())) l.pattern = paint.text(pattern.c_str(), QString());
}

void readLine(LineThemeLayer& l, const Section& paint, const Section& layout) {
    l.color = paint.color("line-color", Color::opaqueBlack());
    l.width = paint.number("line-width", 1);
    l.opacity = paint.number("line-opacity", 1);
    l.gapWidth = paint.number("line-gap-width", 0);
    // The dash list stays absent without the key. With the key but no usable result it evaluates
    // to an empty list, so users of dasharray have to expect both.
    if (paint.has("line-dasharray")) l.dasharray = paint.numbers("line-dasharray", {});
    l.cap = layout.text("line-cap", QStringLiteral("butt"));
    l.join = layout.text("line-join", QStringLiteral("miter"));
    if (paint.has("line-pattern")) l.pattern = paint.text("line-pattern", QString());
}

// The fallbacks repeat the member initialisers of CircleThemeLayer; a changed default has to be
// changed in both places.
void readCircle(CircleThemeLayer& l, const Section& paint) {
    l.radius = paint.number("circle-radius", 5);
    l.color = paint.color("circle-color", Color::opaqueBlack());
    l.opacity = paint.number("circle-opacity", 1);
    l.strokeColor = paint.color("circle-stroke-color", Color::opaqueBlack());
    l.strokeWidth = paint.number("circle-stroke-width", 0);
    l.strokeOpacity = paint.number("circle-stroke-opacity", 1);
}

// Placement, font and spacing values come from the layout section, colours, halo width and opacity
// from the paint section. A key looked up in the wrong section would silently give its default.
void readSymbol(SymbolThemeLayer& l, const Section& paint, const Section& layout) {
    l.placement = layout.text("symbol-placement", QStringLiteral("point"));
    l.sortKey = layout.number("symbol-sort-key", 0);
    l.spacing = layout.number("symbol-spacing", 250);
    // Read with tokens so that templates also work as outputs of a stop function, which plain text
    // reading does not provide.
    l.textField = layout.tokens("text-field");
    l.textSize = layout.number("text-size", 16);
    l.textFont = layout.texts("text-font", {QStringLiteral("Open Sans Regular")});
    l.textMaxWidth = layout.number("text-max-width", 10);
    l.textLetterSpacing = layout.number("text-letter-spacing", 0);
    l.textTransform = layout.text("text-transform", QStringLiteral("none"));
    l.textAnchor = layout.text("text-anchor", QStringLiteral("center"));
    // Has no default list: when the key is missing the member stays absent, and textAnchor still
    // holds its own value.
    if (layout.has("text-variable-anchor")) l.textVariableAnchor = layout.texts("text-variable-anchor", {});
    l.textRadialOffset = layout.number("text-radial-offset", 0);
    l.textOffset = layout.numbers("text-offset", {0, 0});
    l.textPadding = layout.number("text-padding", 2);
    l.textAllowOverlap = layout.boolean("text-allow-overlap", false);
    layout.boolean("text-optional", false);  // compiled for its keys and warnings, not kept
    l.textMaxAngle = layout.number("text-max-angle", 45);
    l.textKeepUpright = layout.boolean("text-keep-upright", true);
    l.textRotationAlignment = layout.text("text-rotation-alignment", QStringLiteral("auto"));
    if (layout.has("icon-image")) l.iconImage = layout.tokens("icon-image");
    // The reads without an assignment, here and below, matter for their effect on the parser. A
    // token in "icon-anchor", for example, adds its key to the layer's propertyKeys.
    layout.number("icon-size", 1);
    layout.text("icon-anchor", QStringLiteral("center"));
    layout.numbers("icon-offset", {0, 0});
    l.iconAllowOverlap = layout.boolean("icon-allow-overlap", false);
    layout.number("icon-rotate", 0);
    layout.text("icon-rotation-alignment", QStringLiteral("auto"));
    l.textColor = paint.color("text-color", Color::opaqueBlack());
    l.textHaloColor = paint.color("text-halo-color", Color::transparent());
    l.textHaloWidth = paint.number("text-halo-width", 0);
    l.textOpacity = paint.number("text-opacity", 1);
    paint.number("icon-opacity", 1);
    paint.color("icon-color", Color::opaqueBlack());
    paint.color("icon-halo-color", Color::transparent());
    paint.number("icon-halo-width", 0);
}

// Uses the paint section alone. As with the other kinds, the fallbacks match the member
// initialisers in RasterThemeLayer.
void readRaster(RasterThemeLayer& l, const Section& paint) {
    l.opacity = paint.number("raster-opacity", 1);
    l.brightnessMin = paint.number("raster-brightness-min", 0);
    l.brightnessMax = paint.number("raster-brightness-max", 1);
    l.contrast = paint.number("raster-contrast", 0);
    l.saturation = paint.number("raster-saturation", 0);
    l.hueRotate = paint.number("raster-hue-rotate", 0);
}

QString quoted(const QString& text) { return u'"' + text + u'"'; }

}  // namespace

// Accepts any value: one that is not a map gives a theme without layers whose id is "style@0#".
Theme ThemeReader::read(const Json& style) const {
    Theme theme;
    const Json& doc = mapOf(style);
    auto part = [&](const char* key, const QString& fallback) {
        const Json& v = memberOf(doc, key);
        return v.is_null() ? fallback : textForm(v);
    };
    // With the name "Basic", the version "8" and no modified text the id is "Basic@8#"; the
    // separators stay even when a part is empty.
    theme.id = part("name", QStringLiteral("style")) + u'@' + part("version", QStringLiteral("0")) + u'#' +
               part("modified", QString());
    const Json& layers = memberOf(doc, "layers");
    if (!layers.is_array()) return theme;
    for (const Json& layer : layers) {
        if (!layer.is_object()) continue;
        // The handlers sit inside the loop so that a failure ends the reading of one layer and not
        // of the style. The order of the remaining layers is kept, as it is the drawing order.
        try {
            // Null means that the layer was left out on purpose, being hidden or of a type that is
            // not drawn; readLayer has already logged the latter.
            if (auto read = readLayer(layer)) theme.layers.push_back(std::move(read));
        } catch (const StyleError& e) {
            // The id is read with textForm because it may itself be the faulty member.
            // optionalText would throw again from inside this handler and end the whole read.
            logger_.log(QStringLiteral("skipping layer ") + quoted(textForm(memberOf(layer, "id"))) +
                        QStringLiteral(": ") + e.message());
        } catch (const std::exception& e) {
            logger_.log(QStringLiteral("skipping layer ") + quoted(textForm(memberOf(layer, "id"))) +
                        QStringLiteral(": ") + QString::fromUtf8(e.what()));
        }
    }
    return theme;
}

// Returns null for a layer to leave out and throws StyleError when the type, id, source or source
// layer is present but not a text.
std::shared_ptr<ThemeLayer> ThemeReader::readLayer(const Json& layer) const {
    const QString type = optionalText(layer, "type").value_or(QString());
    const QString id = optionalText(layer, "id").value_or(QString());
    const Json& layoutMap = mapOf(memberOf(layer, "layout"));
    // Tested before anything is compiled, so a hidden layer costs no parsing and logs no warnings.
    // Just the literal text "none" hides a layer.
    if (memberOf(layoutMap, "visibility") == "none") return nullptr;
    const Json& paintMap = mapOf(memberOf(layer, "paint"));

    // A fresh parser for each layer keeps its keys and warnings apart from those of other layers.
    // The filter uses it too, so properties read only by the filter are counted as well.
    ExpressionParser parser;
    Evaluator filter = parser.parseFilter(memberOf(layer, "filter"));
    const double minZoom = zoomOf(memberOf(layer, "minzoom"), 0);
    const double maxZoom = zoomOf(memberOf(layer, "maxzoom"), 24);
    // Checked for every type, so a source that is not a text fails even a background layer, which
    // does not keep the value.
    const std::optional<QString> source = optionalText(layer, "source");
    const std::optional<QString> sourceLayer = optionalText(layer, "source-layer");

    const Section paint{parser, paintMap};
    const Section layout{parser, layoutMap};
    const std::string typeName = type.toStdString();
    std::shared_ptr<ThemeLayer> out;
    if (type == QLatin1String("background")) {
        auto l = std::make_shared<BackgroundThemeLayer>();
        l->color = paint.color("background-color", Color::opaqueBlack());
        l->opacity = paint.number("background-opacity", 1);
        out = l;
    } else if (type == QLatin1String("fill") || type == QLatin1String("fill-extrusion")) {
        auto l = std::make_shared<FillThemeLayer>();
        readFill(*l, paint, typeName);
        out = l;
    } else if (type == QLatin1String("line")) {
        auto l = std::make_shared<LineThemeLayer>();
        readLine(*l, paint, layout);
        out = l;
    } else if (type == QLatin1String("circle")) {
        auto l = std::make_shared<CircleThemeLayer>();
        readCircle(*l, paint);
        out = l;
    } else if (type == QLatin1String("symbol")) {
        auto l = std::make_shared<SymbolThemeLayer>();
        readSymbol(*l, paint, layout);
        out = l;
    } else if (type == QLatin1String("raster")) {
        auto l = std::make_shared<RasterThemeLayer>();
        readRaster(*l, paint);
        out = l;
    } else if (type == QLatin1String("hillshade") || type == QLatin1String("heatmap") || type == QLatin1String("sky")) {
        // Known but undrawn types get their own message. Returning here also means that warnings
        // from the filter are not logged for such a layer.
        logger_.log(QStringLiteral("layer ") + quoted(id) + QStringLiteral(": type ") + quoted(type) +
                    QStringLiteral(" not supported, skipped"));
        return nullptr;
    } else {
        // A layer without a type arrives here as well, with an empty type in the message.
        logger_.log(QStringLiteral("layer ") + quoted(id) + QStringLiteral(": unknown type ") + quoted(type) +
                    QStringLiteral(", skipped"));
        return nullptr;
    }

    out->id = id;
    out->minZoom = minZoom;
    out->maxZoom = maxZoom;
    out->filter = std::move(filter);
    // Keeps the promise made in ThemeLayer: background layers have neither source nor source
    // layer, and raster layers have no source layer, even if the document gives them.
    if (type != QLatin1String("background")) {
        out->source = source;
        if (type != QLatin1String("raster")) out->sourceLayer = sourceLayer;
    }
    // Has to follow the readers above, since the parser gathers warnings while it compiles.
    for (const QString& warning : parser.warnings())
        logger_.log(QStringLiteral("layer ") + quoted(id) + QStringLiteral(": ") + warning);
    // Leaving propertyKeys absent tells users of the layer to supply every property, so it is set
    // just when the parser can name all the keys. The set drops duplicates; an empty set, unlike
    // an absent one, means that no property is read.
    if (type != QLatin1String("background") && !parser.allProperties()) {
        const QStringList& keys = parser.propertyKeys();
        out->propertyKeys = QSet<QString>(keys.begin(), keys.end());
    }
    return out;
}

}  // namespace vt
