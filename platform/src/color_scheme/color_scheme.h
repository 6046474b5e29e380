#pragma once
// A Material-like colour scheme made from one seed colour: tonal palettes in
// CIELAB lightness (tone 0 is black, 100 white) around the seed's hue, the
// colour roles taken from fixed tones, and the scheme applied to Qt widgets as
// one QPalette plus one style sheet.

#include <QColor>
#include <QPalette>
#include <QString>

#include <optional>

namespace platform {

enum class Brightness { Light, Dark };

// Colours of one hue and chroma at any tone; the chroma is lowered where the
// colour would leave the sRGB gamut.
class TonalPalette {
public:
    TonalPalette(double hue, double chroma) : hue_(hue), chroma_(chroma) {}
    static TonalPalette fromColor(const QColor& color);

    QColor tone(double tone) const;
    double hue() const { return hue_; }
    double chroma() const { return chroma_; }

private:
    double hue_;
    double chroma_;
};

struct ColorScheme {
    Brightness brightness = Brightness::Light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface, inversePrimary;
    QColor shadow, scrim;
};

// The scheme of one brightness from `seed`; `primary` and `surface`, when
// given, replace the roles of the same name (the surface is also the page background).
ColorScheme schemeFromSeed(const QColor& seed, Brightness brightness, std::optional<QColor> primary = std::nullopt,
                           std::optional<QColor> surface = std::nullopt);

// The widget palette of a scheme (active, inactive and disabled groups).
QPalette paletteFromScheme(const ColorScheme& scheme);

// The dynamic property that turns a QFrame into a flat card with rounded corners.
inline constexpr const char* kCardProperty = "card";
// The dynamic property that turns a QPushButton into a filled (emphasised) button.
inline constexpr const char* kFilledProperty = "filled";

// A QPushButton filled in the secondary container (a tonal button).
inline constexpr const char* kTonalProperty = "tonal";
// A QLabel's role: "error" (the error colour), "muted" (secondary text), "toast" (a transient message).
inline constexpr const char* kRoleProperty = "role";
// A QToolButton that is a destination of the navigation rail or bar (checkable).
inline constexpr const char* kNavigationProperty = "navigation";
// A QFrame that is a bar of the window (the navigation rail or the bottom bar).
inline constexpr const char* kBarProperty = "bar";

// The style sheet of a scheme: filled text inputs with an outline border that
// thickens in the primary colour on focus, flat rounded cards, filled buttons.
QString styleSheetFromScheme(const ColorScheme& scheme);

}  // namespace platform
