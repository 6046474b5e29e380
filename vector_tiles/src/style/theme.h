#pragma once

#include "style/style_property.h"

#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vt {

// One layer of a style, in one of six kinds below.
class ThemeLayer {
public:
    virtual ~ThemeLayer() = default;

    // Whether the layer's zoom range meets the band [zoom, zoom + 1).
    bool coversZoomBand(double zoom) const { return minZoom < zoom + 1 && zoom < maxZoom; }

    QString id;
    std::optional<QString> source;       // always absent on background layers
    std::optional<QString> sourceLayer;  // always absent on background and raster layers
    double minZoom = 0;
    double maxZoom = 24;  // exclusive
    Evaluator filter = Evaluator::constant(true);
    // The feature property keys that the layer reads by constant name; absent
    // when the layer needs every property (and on background layers).
    std::optional<QSet<QString>> propertyKeys;
};

class BackgroundThemeLayer final : public ThemeLayer {
public:
    ColorProp color = ColorProp::constant(Color::opaqueBlack());
    DoubleProp opacity = DoubleProp::constant(1);
};

// Layer types "fill" and "fill-extrusion".
class FillThemeLayer final : public ThemeLayer {
public:
    ColorProp color = ColorProp::constant(Color::opaqueBlack());
    DoubleProp opacity = DoubleProp::constant(1);
    std::optional<ColorProp> outlineColor;
    bool antialias = true;
    std::optional<StringProp> pattern;
};

class LineThemeLayer final : public ThemeLayer {
public:
    ColorProp color = ColorProp::constant(Color::opaqueBlack());
    DoubleProp width = DoubleProp::constant(1);
    DoubleProp opacity = DoubleProp::constant(1);
    DoubleProp gapWidth = DoubleProp::constant(0);
    std::optional<NumListProp> dasharray;
    StringProp cap = StringProp::constant(QStringLiteral("butt"));
    StringProp join = StringProp::constant(QStringLiteral("miter"));
    std::optional<StringProp> pattern;
};

class CircleThemeLayer final : public ThemeLayer {
public:
    DoubleProp radius = DoubleProp::constant(5);
    ColorProp color = ColorProp::constant(Color::opaqueBlack());
    DoubleProp opacity = DoubleProp::constant(1);
    ColorProp strokeColor = ColorProp::constant(Color::opaqueBlack());
    DoubleProp strokeWidth = DoubleProp::constant(0);
    DoubleProp strokeOpacity = DoubleProp::constant(1);
};

class SymbolThemeLayer final : public ThemeLayer {
public:
    StringProp placement = StringProp::constant(QStringLiteral("point"));
    DoubleProp sortKey = DoubleProp::constant(0);
    DoubleProp spacing = DoubleProp::constant(250);
    StringProp textField = StringProp::constant(QString());
    DoubleProp textSize = DoubleProp::constant(16);
    StringListProp textFont = StringListProp::constant(makeStringList({QStringLiteral("Open Sans Regular")}));
    DoubleProp textMaxWidth = DoubleProp::constant(10);
    DoubleProp textLetterSpacing = DoubleProp::constant(0);
    StringProp textTransform = StringProp::constant(QStringLiteral("none"));
    StringProp textAnchor = StringProp::constant(QStringLiteral("center"));
    std::optional<StringListProp> textVariableAnchor;
    DoubleProp textRadialOffset = DoubleProp::constant(0);
    NumListProp textOffset = NumListProp::constant(makeNumList({0, 0}));
    DoubleProp textPadding = DoubleProp::constant(2);
    BoolProp textAllowOverlap = BoolProp::constant(false);
    DoubleProp textMaxAngle = DoubleProp::constant(45);
    BoolProp textKeepUpright = BoolProp::constant(true);
    StringProp textRotationAlignment = StringProp::constant(QStringLiteral("auto"));
    std::optional<StringProp> iconImage;
    BoolProp iconAllowOverlap = BoolProp::constant(false);
    ColorProp textColor = ColorProp::constant(Color::opaqueBlack());
    ColorProp textHaloColor = ColorProp::constant(Color::transparent());
    DoubleProp textHaloWidth = DoubleProp::constant(0);
    DoubleProp textOpacity = DoubleProp::constant(1);
};

class RasterThemeLayer final : public ThemeLayer {
public:
    DoubleProp opacity = DoubleProp::constant(1);
    DoubleProp brightnessMin = DoubleProp::constant(0);
    DoubleProp brightnessMax = DoubleProp::constant(1);
    DoubleProp contrast = DoubleProp::constant(0);
    DoubleProp saturation = DoubleProp::constant(0);
    DoubleProp hueRotate = DoubleProp::constant(0);
};

// A style as read from its document; built once and not changed afterwards
// (only the properties' zoom caches change as they are evaluated).
class Theme {
public:
    QString id;                                             // name "@" version "#" modified
    std::vector<std::shared_ptr<const ThemeLayer>> layers;  // document order, which is also drawing order

    // The colour of the first background layer whose zoom range holds the zoom,
    // its alpha scaled by the layer's opacity; absent without such a layer.
    std::optional<Color> backgroundColor(double zoom) const;
};

}  // namespace vt
