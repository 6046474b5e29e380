/*
 * Checks how a style document becomes a theme: which layers are kept, what is logged, and what
 * their properties evaluate to. The JSON goes through readStyle, which returns the theme together
 * with the messages logged while reading; layerAs then gives access to the fields of a concrete
 * layer kind. Many checks concern propertyKeys, where a null value and an empty set mean different
 * things, and dependence, which tells whether a value varies with zoom or feature.
 */
#include "style/theme_reader.h"
#include "style_test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace vt {
namespace {

using test::json;
using test::props;

struct Read {
    Theme theme;
    QStringList messages;
};

Read readStyle(const Json& style) {
    // Shared with the logger's callback, so the list stays valid for as long as the reader holds
    // that callback. It is copied out after read has returned, because reading is what fills it.
    auto messages = std::make_shared<QStringList>();
    const ThemeReader reader(Logger([messages](const QString& m) { messages->append(m); }));
    Read out{reader.read(style), {}};
    out.messages = *messages;
    return out;
}

Read readLayers(const char* layers) { return readStyle(Json{{"layers", json(layers)}}); }

// The reference points into the Read, which has to outlive it. A wrong layer kind throws and so
// fails the test; the ASSERT macros cannot be used here, as they need a function returning void.
template <typename T>
const T& layerAs(const Read& r, std::size_t i) {
    const auto* l = dynamic_cast<const T*>(r.theme.layers.at(i).get());
    if (!l) throw std::runtime_error("unexpected layer kind");
    return *l;
}

QSet<QString> keys(std::initializer_list<const char*> names) {
    QSet<QString> out;
    for (const char* n : names) out.insert(n);
    return out;
}

TEST(ThemeReader, DiveMapStyleLoadsCleanly) {
    // The build has to define VT_STYLE_TEST_DIR as a string literal, since it is joined to the
    // path at compile time.
    QFile file(QStringLiteral(VT_STYLE_TEST_DIR "/fixtures/dive_map_style.json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Read r = readStyle(Json::parse(file.readAll().toStdString()));
    EXPECT_TRUE(r.messages.isEmpty()) << r.messages.join('\n').toStdString();
    EXPECT_EQ(r.theme.id, "Thalassix@8#");
    QStringList ids;
    for (const auto& l : r.theme.layers) ids.append(l->id);
    EXPECT_EQ(ids, (QStringList{"background", "earth", "landuse", "water", "roads", "buildings"}));

    const auto& background = layerAs<BackgroundThemeLayer>(r, 0);
    EXPECT_FALSE(background.propertyKeys);
    EXPECT_FALSE(background.source);
    EXPECT_EQ(r.theme.backgroundColor(10), Color::fromArgb8(255, 0x10, 0x37, 0x46));
    for (std::size_t i = 1; i < 6; ++i) {
        const ThemeLayer& l = *r.theme.layers[i];
        // The set has to be present before it is dereferenced. Present but empty means that these
        // layers read no feature property by name.
        ASSERT_TRUE(l.propertyKeys) << l.id.toStdString();
        EXPECT_TRUE(l.propertyKeys->isEmpty());
        EXPECT_EQ(l.source, "base");
        EXPECT_EQ(l.sourceLayer, l.id);
    }
    const auto& landuse = layerAs<FillThemeLayer>(r, 2);
    EXPECT_TRUE(landuse.color.isConstant());
    EXPECT_EQ(landuse.opacity.eval(EvalContext(5)), 0.6);
    const auto& water = layerAs<FillThemeLayer>(r, 3);
    // The water filter looks at the geometry type alone, so no properties are passed.
    EXPECT_TRUE(toBoolean(water.filter(EvalContext(5, {}, GeometryType::Polygon))));
    EXPECT_FALSE(toBoolean(water.filter(EvalContext(5, {}, GeometryType::LineString))));
    const auto& roads = layerAs<LineThemeLayer>(r, 4);
    EXPECT_EQ(roads.width.eval(EvalContext(5)), 1);
    EXPECT_EQ(roads.cap.eval(EvalContext(5)), "butt");
    EXPECT_FALSE(roads.dasharray);
    EXPECT_EQ(r.theme.layers[5]->minZoom, 11);
    EXPECT_EQ(r.theme.layers[5]->maxZoom, 24);
}

TEST(ThemeReader, Ids) {
    // The id is made of name, version and modification date as "name@version#modified"; a missing
    // part falls back to "style", 0 or nothing. A "layers" entry that is no list counts as empty.
    EXPECT_EQ(readStyle(Json::object()).theme.id, "style@0#");
    EXPECT_TRUE(readStyle(Json::object()).theme.layers.empty());
    EXPECT_EQ(readStyle(json(R"({"name": "n", "version": 8, "modified": "2026-01-02", "layers": 3})")).theme.id,
              "n@8#2026-01-02");
}

TEST(ThemeReader, MessagesAndSkippedLayers) {
    const struct {
        // Skipping one layer leaves the ones after it alone, as with "ok" following "s". A layer
        // without an id, an entry that is no object, and a hidden layer are dropped without a
        // message, the hidden one even with an unknown type. Type names are case-sensitive. An
        // unsupported operator is reported but the layer is kept, while a key of the wrong type in
        // a function drops the layer.
        const char* layers;
        const char* kept;  // ids of the layers kept, joined by commas
        QStringList messages;
    } cases[] = {
        {R"([{"id": "a", "type": "sky"}, {"id": "b", "type": "Fill"}, {"type": "fill"}, {"id": "c"}])",
         "",
         {R"(layer "a": type "sky" not supported, skipped)", R"(layer "b": unknown type "Fill", skipped)",
          R"(layer "c": unknown type "", skipped)"}},
        {R"([{"id": "h", "type": "hillshade"}, {"id": "m", "type": "heatmap"}])",
         "",
         {R"(layer "h": type "hillshade" not supported, skipped)",
          R"(layer "m": type "heatmap" not supported, skipped)"}},
        {R"([{"id": "hidden", "type": "nope", "layout": {"visibility": "none"}}, 5, "x", {"id": "f", "type": "fill"}])",
         "f",
         {}},
        {R"([{"id": "s", "type": "fill", "source": 1}, {"id": "ok", "type": "line"}])",
         "ok",
         {R"(skipping layer "s": "source" is not a text)"}},
        {R"([{"id": 7, "type": "fill"}, {"id": "t", "type": ["fill"]}, {"id": "l", "type": "line", "source-layer": false}])",
         "",
         {R"(skipping layer "7": "id" is not a text)", R"(skipping layer "t": "type" is not a text)",
          R"(skipping layer "l": "source-layer" is not a text)"}},
        {R"([{"id": "p", "type": "line", "paint": {"line-width": {"property": 3, "stops": [[0, 1]]}}}])",
         "",
         {R"(skipping layer "p": legacy function "property" is not a text)"}},
        {R"([{"id": "w", "type": "line", "paint": {"line-width": ["frobnicate", 1], "line-color": {"type": "exponential"},
            "line-dasharray": []}}])",
         "w",
         // In the order of the layer's fields: colour, width, dash pattern.
         {R"(layer "w": unsupported legacy function {type: exponential})",
          R"(layer "w": unsupported operator "frobnicate")", R"(layer "w": empty expression)"}},
        {R"([{"id": "z", "type": "fill", "minzoom": "x", "maxzoom": "12", "paint": {"fill-color": "not a colour"}}])",
         "z",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layers);
        const Read r = readLayers(c.layers);
        QStringList ids;
        for (const auto& l : r.theme.layers) ids.append(l->id);
        EXPECT_EQ(ids.join(','), c.kept);
        // Joined into one text, so the order of the messages counts and a failure prints them all.
        EXPECT_EQ(r.messages.join('\n').toStdString(), c.messages.join('\n').toStdString());
    }
}

TEST(ThemeReader, BadValuesYieldDefaults) {
    const Read r = readLayers(R"([{"id": "w", "type": "line", "minzoom": true, "maxzoom": "12",
      "paint": {"line-width": ["frobnicate"], "line-color": "not a colour", "line-dasharray": []}}])");
    const auto& line = layerAs<LineThemeLayer>(r, 0);
    const EvalContext ctx(3);
    // Zoom limits are converted to numbers: true becomes 1 and the text "12" becomes 12.
    EXPECT_EQ(line.minZoom, 1);
    EXPECT_EQ(line.maxZoom, 12);
    EXPECT_EQ(line.width.eval(ctx), 1);
    EXPECT_EQ(line.color.eval(ctx), Color::opaqueBlack());
    // The key was given, so a pattern is present, although its empty expression yields an empty
    // list.
    ASSERT_TRUE(line.dasharray);
    EXPECT_TRUE(line.dasharray->eval(ctx)->empty());
}

TEST(ThemeReader, FillKeysAndAntialias) {
    const Read r = readLayers(R"([
      {"id": "x", "type": "fill-extrusion", "paint": {"fill-extrusion-color": "#ff0000", "fill-extrusion-opacity": 0.5,
        "fill-extrusion-pattern": "dots", "fill-outline-color": "#00ff00", "fill-antialias": false, "fill-color": "#0000ff"}},
      {"id": "y", "type": "fill", "paint": {"fill-antialias": "false"}}])");
    const EvalContext ctx(3);
    const auto& x = layerAs<FillThemeLayer>(r, 0);
    // A fill-extrusion layer takes colour, opacity and pattern from its own keys, so the blue
    // fill-color is ignored, while the outline and antialias still come from the plain fill keys.
    // Color takes alpha first, which makes this opaque red.
    EXPECT_EQ(x.color.eval(ctx), (Color{1, 1, 0, 0}));
    EXPECT_EQ(x.opacity.eval(ctx), 0.5);
    ASSERT_TRUE(x.pattern);
    EXPECT_EQ(x.pattern->eval(ctx), "dots");
    ASSERT_TRUE(x.outlineColor);
    EXPECT_EQ(x.outlineColor->eval(ctx), (Color{1, 0, 1, 0}));
    EXPECT_FALSE(x.antialias);
    const auto& y = layerAs<FillThemeLayer>(r, 1);
    // Antialiasing is turned off by the boolean false; the text "false" leaves it on.
    EXPECT_TRUE(y.antialias);
    EXPECT_FALSE(y.outlineColor);
    EXPECT_FALSE(y.pattern);
}

TEST(ThemeReader, SymbolValues) {
    const Read r = readLayers(R"([{"id": "s", "type": "symbol", "source": "base", "source-layer": "places",
      "layout": {"text-field": "{name}", "text-allow-overlap": "false", "text-font": ["literal", ["A", "B"]],
        "text-variable-anchor": ["top", "left"], "icon-image": "pin-{kind}", "text-size": ["get", "rank"],
        "text-optional": ["get", "opt"]},
      "paint": {"text-halo-width": {"stops": [[0, 1], [10, 2]]}, "icon-color": ["get", "tint"]}}])");
    ASSERT_TRUE(r.messages.isEmpty()) << r.messages.join('\n').toStdString();
    const auto& s = layerAs<SymbolThemeLayer>(r, 0);
    // Keys come from the tokens in the text and icon templates as well as from "get", in layout
    // and paint alike.
    EXPECT_EQ(*s.propertyKeys, keys({"name", "kind", "rank", "opt", "tint"}));
    const EvalContext feature(5, props(R"({"name": 12.0, "kind": "wreck"})"));
    // The template writes 12.0 without its decimals, and a missing name leaves an empty text.
    EXPECT_EQ(s.textField.eval(feature), "12");
    EXPECT_EQ(s.textField.eval(EvalContext(5)), "");
    EXPECT_EQ(s.textField.dependence(), Dependence::FeatureDependent);
    // The value is taken by truthiness, and the text "false" is not empty, so overlap is allowed.
    EXPECT_TRUE(s.textAllowOverlap.eval(feature));
    EXPECT_EQ(*s.textFont.eval(feature), (QStringList{"A", "B"}));
    EXPECT_EQ(*s.textVariableAnchor->eval(feature), (QStringList{"top", "left"}));
    EXPECT_EQ(s.iconImage->eval(feature), "pin-wreck");
    // The feature has no rank, so the size falls back to the default of 16.
    EXPECT_EQ(s.textSize.eval(feature), 16);
    EXPECT_EQ(s.textHaloWidth.eval(EvalContext(5)), 1.5);
    EXPECT_EQ(s.textHaloWidth.dependence(), Dependence::ZoomOnly);
    EXPECT_EQ(s.textColor.dependence(), Dependence::Constant);
    EXPECT_EQ(*s.textOffset.eval(feature), (std::vector<double>{0, 0}));
    EXPECT_EQ(*s.textOffset.eval(feature), (std::vector<double>{0, 0}));
    EXPECT_EQ(s.textOffset.dependence(), Dependence::Constant);
}

TEST(ThemeReader, FeatureDependenceWithoutKeys) {
    // The geometry type and the id make a value feature-dependent without adding a key.
    const Read r = readLayers(R"([{"id": "l", "type": "line",
      "paint": {"line-color": ["match", ["geometry-type"], "Polygon", "red", "blue"], "line-width": ["case", ["==", ["id"], 1], 4, 1],
        "line-opacity": ["interpolate", ["linear"], ["zoom"], 0, 0, 10, 1]}}])");
    const auto& l = layerAs<LineThemeLayer>(r, 0);
    // The set is present but empty although colour and width vary by feature, so dependence has to
    // be asked separately.
    EXPECT_TRUE(l.propertyKeys->isEmpty());
    EXPECT_EQ(l.color.dependence(), Dependence::FeatureDependent);
    EXPECT_EQ(l.width.dependence(), Dependence::FeatureDependent);
    EXPECT_EQ(l.opacity.dependence(), Dependence::ZoomOnly);
    EXPECT_EQ(l.gapWidth.dependence(), Dependence::Constant);
    EXPECT_EQ(l.width.eval(EvalContext(3, {}, GeometryType::LineString, 1)), 4);
    EXPECT_EQ(l.width.eval(EvalContext(3, {}, GeometryType::LineString, 2)), 1);
}

// Tokens in braces are replaced by properties, and a missing one leaves nothing in its place. "{}"
// and a lone "{" stay as written. Stops with texts switch without blending: zoom 5 still shows the
// first text, and zoom 10 the second.
TEST(ThemeReader, TokenTemplates) {
    const struct {
        const char* field;
        const char* properties;
        double zoom;
        const char* expected;
        // Tokens of all stops are expected, whatever the zoom: at 13 the text is "plain", but
        // short and long are still listed.
        QSet<QString> keys;
    } cases[] = {
        {R"("{name}")", R"({"name": "Reef"})", 0, "Reef", keys({"name"})},
        {R"("Depth {d}")", "{}", 0, "Depth ", keys({"d"})},
        {R"("{a} / {b}!")", R"({"a": 1, "b": "x"})", 0, "1 / x!", keys({"a", "b"})},
        {R"("{}")", "{}", 0, "{}", {}},
        {R"("{")", "{}", 0, "{", {}},
        {R"({"stops": [[0, "{short}"], [10, "{long}"], [12, "plain"]]})", R"({"short": "S", "long": "L"})", 5, "S",
         keys({"short", "long"})},
        {R"({"stops": [[0, "{short}"], [10, "{long}"], [12, "plain"]]})", R"({"short": "S", "long": "L"})", 10, "L",
         keys({"short", "long"})},
        {R"({"stops": [[0, "{short}"], [10, "{long}"], [12, "plain"]]})", R"({"short": "S", "long": "L"})", 13, "plain",
         keys({"short", "long"})},
        {R"({"stops": [[0, "a"], [10, "b"]]})", "{}", 11, "b", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Json::array keeps the outer list an array of one layer, while the inner lists of name
        // and value pairs become objects.
        const Json layers =
            Json::array({{{"id", "s"}, {"type", "symbol"}, {"layout", {{"text-field", json(c.field)}}}}});
        const Read r = readStyle(Json{{"layers", layers}});
        const auto& s = layerAs<SymbolThemeLayer>(r, 0);
        EXPECT_EQ(s.textField.eval(EvalContext(c.zoom, props(c.properties))), c.expected);
        EXPECT_EQ(*s.propertyKeys, c.keys);
    }
}

TEST(ThemeReader, PropertyKeysAbsentWhenAllPropertiesRead) {
    const Read r = readLayers(R"([{"id": "c", "type": "circle", "filter": ["has", "depth"],
      "paint": {"circle-radius": ["get", ["concat", "r", "1"]]}},
      {"id": "r", "type": "raster", "source": "sat", "source-layer": "ignored"}])");
    // The name "r1" is computed by concat, so the reader cannot list the properties in advance.
    // The set is then null, even though the filter names depth.
    EXPECT_FALSE(r.theme.layers[0]->propertyKeys);
    EXPECT_EQ(r.theme.layers[1]->source, "sat");
    // A raster layer keeps its source but drops the source layer, and its key set is present and
    // empty.
    EXPECT_FALSE(r.theme.layers[1]->sourceLayer);
    EXPECT_TRUE(r.theme.layers[1]->propertyKeys->isEmpty());
}

}  // namespace
}  // namespace vt
