/*
 * Colours are converted between sRGB and CIELAB here, so that a palette can keep one hue and vary
 * only its lightness. A seed becomes a hue and a chroma, each role is a fixed tone of a palette
 * built from them, and the finished scheme is rendered as a QPalette and as style sheet text. The
 * conversion helpers work on linear light, and rounding to 8-bit channels happens only when a
 * QColor is built. Both renderers read nothing but the scheme passed to them, so a new role has to
 * be filled in by schemeFromSeed() before either can use it.
 */
#include "color_scheme/color_scheme.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace platform {
namespace {

// D65 white point.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;
// The two constants make both branches of labF() meet: at t = 216/24389 the cube root gives 6/29,
// and the straight line gives (8 + 16) / 116, which is also 6/29. Changing one alone would put a
// jump into dark colours.
constexpr double kEpsilon = 216.0 / 24389.0;
constexpr double kKappa = 24389.0 / 27.0;

struct Lab {
    double l, a, b;
};

// The sRGB transfer curve and its inverse, on channels from 0 to 1. The straight part near black
// ends at 0.04045 encoded, which is 0.04045 / 12.92 = 0.0031308 linear, the threshold that
// fromLinear() uses.
double toLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double fromLinear(double c) { return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055; }
double labF(double t) { return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0; }
double labFInverse(double f) {
    const double cube = f * f * f;
    return cube > kEpsilon ? cube : (116.0 * f - 16.0) / kKappa;
}

// Each matrix row adds up to the white point's component, so white gives fx = fy = fz = 1 and thus
// l = 100 with a and b practically 0. The same holds for every grey: only l varies.
Lab labFromColor(const QColor& color) {
    const double r = toLinear(color.redF()), g = toLinear(color.greenF()), b = toLinear(color.blueF());
    const double x = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = labF(x / kXn), fy = labF(y / kYn), fz = labF(z / kZn);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

// Linear-light sRGB of a Lab colour; components may fall outside [0, 1].
std::array<double, 3> linearFromLab(const Lab& lab) {
    const double fy = (lab.l + 16.0) / 116.0;
    const double fx = fy + lab.a / 500.0;
    const double fz = fy - lab.b / 200.0;
    const double x = labFInverse(fx) * kXn;
    // kKappa * kEpsilon is 216 / 27 = 8, so lightness above 8 takes the cube and darker colours
    // the straight line. This is the branch point of labF() expressed in lightness.
    const double y = (lab.l > kKappa * kEpsilon ? fy * fy * fy : lab.l / kKappa) * kYn;
    const double z = labFInverse(fz) * kZn;
    return {3.2404542 * x - 1.5371385 * y - 0.4985314 * z, -0.9692660 * x + 1.8760108 * y + 0.0415560 * z,
            0.0556434 * x - 0.2040259 * y + 1.0572252 * z};
}

// Turns the polar form, chroma as radius and hue as angle, into a and b. TonalPalette::fromColor()
// does the reverse.
Lab labFromLch(double l, double chroma, double hueDegrees) {
    const double h = hueDegrees * std::numbers::pi / 180.0;
    return {l, chroma * std::cos(h), chroma * std::sin(h)};
}

bool inGamut(const std::array<double, 3>& rgb) {
    // The rounded matrix constants can push a colour on the gamut's edge slightly outside [0, 1].
    // The slack accepts it, and colorFromLinear() clamps the excess away.
    constexpr double slack = 1e-4;
    return std::all_of(rgb.begin(), rgb.end(), [](double c) { return c >= -slack && c <= 1.0 + slack; });
}

QColor colorFromLinear(const std::array<double, 3>& rgb) {
    // Clamping comes before the transfer curve, so the small excess that inGamut() lets through
    // ends exactly at 0 or 255.
    auto channel = [](double c) {
        return std::clamp(int(std::lround(fromLinear(std::clamp(c, 0.0, 1.0)) * 255.0)), 0, 255);
    };
    return QColor(channel(rgb[0]), channel(rgb[1]), channel(rgb[2]));
}

double lightness(const QColor& color) { return labFromColor(color).l; }

QString css(const QColor& c) { return c.name(QColor::HexRgb); }
// The colour's own alpha is ignored in favour of `alpha`, which is written as an integer from 0 to
// 255: 0.38 becomes 97 and 0.12 becomes 31.
QString css(const QColor& c, double alpha) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(int(std::lround(alpha * 255)));
}
// `top` laid over `base` with the given opacity, as one opaque colour.
QColor blend(const QColor& base, const QColor& top, double amount) {
    // An amount of 0 gives the base and 1 gives the top. For a base channel of 250 and a top
    // channel of 30, 0.38 gives 250 - 83.6, rounded to 166.
    auto mix = [amount](int a, int b) { return int(std::lround(a + (b - a) * amount)); };
    return QColor(mix(base.red(), top.red()), mix(base.green(), top.green()), mix(base.blue(), top.blue()));
}

}  // namespace

// Keeps only the angle and the length of (a, b); the colour's lightness is dropped, since tone()
// supplies its own. atan2 answers from -180 to 180 degrees, so a = 10, b = -10 gives -45 and is
// stored as hue 315 with chroma 14.1.
TonalPalette TonalPalette::fromColor(const QColor& color) {
    const Lab lab = labFromColor(color);
    double hue = std::atan2(lab.b, lab.a) * 180.0 / std::numbers::pi;
    if (hue < 0) hue += 360.0;
    return TonalPalette(hue, std::hypot(lab.a, lab.b));
}

// Tone and hue are held and only chroma gives way, so roles that rely on a difference in tone keep
// it even when the colour has to be dulled. The two ends return exact black and white, where no
// chroma could be shown.
QColor TonalPalette::tone(double tone) const {
    tone = std::clamp(tone, 0.0, 100.0);
    if (tone <= 0.0) return QColor(0, 0, 0);
    if (tone >= 100.0) return QColor(255, 255, 255);
    auto rgbAt = [&](double chroma) { return linearFromLab(labFromLch(tone, chroma, hue_)); };
    if (inGamut(rgbAt(chroma_))) return colorFromLinear(rgbAt(chroma_));
    // The largest chroma at this tone that sRGB can show.
    double low = 0.0, high = chroma_;
    // A bisection between grey, which fits, and the full chroma, which does not. `low` stays at a
    // chroma that fits, so it is the one used afterwards; 24 halvings narrow a chroma of 100 to
    // less than 0.00001.
    for (int i = 0; i < 24; ++i) {
        const double mid = (low + high) / 2.0;
        (inGamut(rgbAt(mid)) ? low : high) = mid;
    }
    return colorFromLinear(rgbAt(low));
}

// Only the hue of the seed, and for the primary its chroma, reach the scheme. The seed's lightness
// has no effect, so the seed itself need not appear among the roles.
ColorScheme schemeFromSeed(const QColor& seed, Brightness brightness, std::optional<QColor> primary,
                           std::optional<QColor> surface) {
    const TonalPalette source = TonalPalette::fromColor(seed);
    // The floor of 40 keeps the accent colourful when the seed is dull, while a more vivid seed
    // keeps its own chroma.
    const TonalPalette p(source.hue(), std::max(source.chroma(), 40.0));
    const TonalPalette s(source.hue(), 20.0);
    // The hue wraps around the circle: 330 + 60 becomes 30.
    const TonalPalette t(std::fmod(source.hue() + 60.0, 360.0), 30.0);
    const TonalPalette n(source.hue(), 5.0);
    const TonalPalette nv(source.hue(), 10.0);
    // Error colours come from a fixed red, so they stay recognisable whatever the seed is.
    const TonalPalette e = TonalPalette::fromColor(QColor(0xB3, 0x26, 0x1E));
    const bool light = brightness == Brightness::Light;
    auto pick = [light](double lightTone, double darkTone) { return light ? lightTone : darkTone; };

    ColorScheme c;
    c.brightness = brightness;
    // Fills one colour family through references. Each colour and the one drawn on it lie at least
    // 60 tones apart: 40 under 100 and 90 under 10 in light, 80 under 20 and 30 under 90 in dark.
    auto roles = [&](const TonalPalette& pal, QColor& main, QColor& on, QColor& container, QColor& onContainer) {
        main = pal.tone(pick(40, 80));
        on = pal.tone(pick(100, 20));
        container = pal.tone(pick(90, 30));
        onContainer = pal.tone(pick(10, 90));
    };
    roles(p, c.primary, c.onPrimary, c.primaryContainer, c.onPrimaryContainer);
    roles(s, c.secondary, c.onSecondary, c.secondaryContainer, c.onSecondaryContainer);
    roles(t, c.tertiary, c.onTertiary, c.tertiaryContainer, c.onTertiaryContainer);
    roles(e, c.error, c.onError, c.errorContainer, c.onErrorContainer);
    c.surface = n.tone(pick(98, 6));
    c.onSurface = n.tone(pick(10, 90));
    c.surfaceVariant = nv.tone(pick(90, 30));
    c.onSurfaceVariant = nv.tone(pick(30, 80));
    // From lowest to highest the containers move away from the extreme tone: in light they darken
    // from 100 to 90, in dark they lighten from 4 to 22. The surface sits between the first two,
    // at 98 or 6.
    c.surfaceContainerLowest = n.tone(pick(100, 4));
    c.surfaceContainerLow = n.tone(pick(96, 10));
    c.surfaceContainer = n.tone(pick(94, 12));
    c.surfaceContainerHigh = n.tone(pick(92, 17));
    c.surfaceContainerHighest = n.tone(pick(90, 22));
    c.outline = nv.tone(pick(50, 60));
    c.outlineVariant = nv.tone(pick(80, 30));
    // The inverse roles sit at the opposite end of the scale from the surface, and the inverse
    // primary takes the primary tone of the other brightness: 80 in light, 40 in dark.
    c.inverseSurface = n.tone(pick(20, 90));
    c.onInverseSurface = n.tone(pick(95, 20));
    c.inversePrimary = p.tone(pick(80, 40));
    c.shadow = QColor(0, 0, 0);
    c.scrim = QColor(0, 0, 0);

    // Only this colour and the text on it change; the primary's container and inverse roles still
    // follow the seed. A given primary of lightness 70 gets text of tone 15, one of lightness 50
    // gets tone 100.
    if (primary) {
        c.primary = *primary;
        // Text on a given primary keeps its contrast whatever the primary's lightness.
        c.onPrimary = lightness(*primary) > 55.0 ? p.tone(15) : p.tone(100);
    }
    if (surface) {
        c.surface = *surface;
        // The text follows the lightness of the given surface and not the brightness asked for, so
        // a dark surface in a light scheme still gets text of tone 90. The surface containers are
        // left as the seed made them.
        c.onSurface = lightness(*surface) > 55.0 ? n.tone(10) : n.tone(90);
    }
    return c;
}

QPalette paletteFromScheme(const ColorScheme& c) {
    QPalette palette;
    // Writes all three groups, the disabled one included, so the disabled colours further down
    // have to be set after these calls or they would be overwritten.
    auto set = [&palette](QPalette::ColorRole role, const QColor& color) {
        palette.setColor(QPalette::Active, role, color);
        palette.setColor(QPalette::Inactive, role, color);
        palette.setColor(QPalette::Disabled, role, color);
    };
    set(QPalette::Window, c.surface);
    set(QPalette::WindowText, c.onSurface);
    set(QPalette::Base, c.surfaceContainerLowest);
    set(QPalette::AlternateBase, c.surfaceContainerLow);
    set(QPalette::Text, c.onSurface);
    set(QPalette::PlaceholderText, c.onSurfaceVariant);
    set(QPalette::Button, c.surfaceContainerLow);
    set(QPalette::ButtonText, c.onSurface);
    set(QPalette::BrightText, c.onError);
    set(QPalette::Highlight, c.primary);
    set(QPalette::HighlightedText, c.onPrimary);
    set(QPalette::Link, c.primary);
    set(QPalette::LinkVisited, c.tertiary);
    set(QPalette::ToolTipBase, c.inverseSurface);
    set(QPalette::ToolTipText, c.onInverseSurface);
    set(QPalette::Light, c.surfaceContainerLowest);
    set(QPalette::Midlight, c.surfaceContainerHigh);
    set(QPalette::Mid, c.outlineVariant);
    set(QPalette::Dark, c.outline);
    set(QPalette::Shadow, c.shadow);

    // Disabled content at 38 % of the text colour, as Material does.
    const QColor disabled = blend(c.surface, c.onSurface, 0.38);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        palette.setColor(QPalette::Disabled, role, disabled);
    // A disabled selection is a faint mix of text into surface instead of the primary, so it does
    // not look active.
    palette.setColor(QPalette::Disabled, QPalette::Highlight, blend(c.surface, c.onSurface, 0.12));
    palette.setColor(QPalette::Disabled, QPalette::HighlightedText, disabled);
    return palette;
}

// Rules are appended from general to specific. Among selectors of equal weight Qt lets the later
// one win, so moving a block can change the look of widgets that match several.
QString styleSheetFromScheme(const ColorScheme& c) {
    // Filled buttons need opaque mixes for these states, as a translucent fill would let the
    // background through. Plain buttons have no fill and use a translucent primary instead.
    const QColor hover = blend(c.primary, c.onPrimary, 0.08);
    const QColor pressed = blend(c.primary, c.onPrimary, 0.12);
    QString sheet;
    // On focus the border grows from 1 to 2 pixels and the padding shrinks by 1, so 1 + 7 and 2 +
    // 6 both make 8 and the text does not jump. Change border and padding together.
    sheet += QStringLiteral(
                 "QLineEdit, QPlainTextEdit, QTextEdit {"
                 " background: %1; color: %2; border: 1px solid %3; border-radius: 4px; padding: 7px 9px;"
                 " selection-background-color: %4; selection-color: %5; }\n"
                 "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 2px solid %4; padding: 6px 8px; }\n"
                 "QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled {"
                 " color: %6; border-color: %7; }\n")
                 .arg(css(c.surfaceContainerHighest), css(c.onSurface), css(c.outline), css(c.primary),
                      css(c.onPrimary), css(c.onSurface, 0.38), css(c.onSurface, 0.12));
    // An editable combo box's own field takes the box's look, not a second border.
    sheet += QStringLiteral("QComboBox QLineEdit { border: none; background: transparent; padding: 0; }\n");
    // Plain buttons are outlined; flat ones are text buttons.
    sheet += QStringLiteral(
                 "QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 18px;"
                 " min-height: 20px; padding: 7px 20px; font-weight: 500; }\n"
                 "QPushButton:flat { border: none; padding: 7px 12px; }\n"
                 "QPushButton:hover { background: %3; }\n"
                 "QPushButton:pressed { background: %4; }\n"
                 "QPushButton:focus { border: 2px solid %1; padding: 6px 19px; }\n"
                 "QPushButton:flat:focus { padding: 5px 10px; }\n"
                 "QPushButton:disabled { color: %5; border-color: %6; }\n")
                 .arg(css(c.primary), css(c.outline), css(c.primary, 0.08), css(c.primary, 0.12),
                      css(c.onSurface, 0.38), css(c.onSurface, 0.12));
    // The selector compares the dynamic property as text, and a bool property set to true reads as
    // "true". Qt may need the widget's style to be polished again when the property changes after
    // the sheet was applied.
    sheet += QStringLiteral("QFrame[%1=\"true\"] { background: %2; border: none; border-radius: 12px; }\n")
                 .arg(QLatin1String(kCardProperty), css(c.surfaceContainerLow));
    // An attribute selector weighs as much as a pseudo-state, so this block must follow the plain
    // button rules to override them. The radius is half the height, 20 + 8 + 8 = 36, which gives
    // round ends.
    sheet += QStringLiteral(
                 "QPushButton[%1=\"true\"] { background: %2; color: %3; border: none; border-radius: 18px;"
                 " min-height: 20px; padding: 8px 24px; font-weight: 500; }\n"
                 "QPushButton[%1=\"true\"]:hover { background: %4; }\n"
                 "QPushButton[%1=\"true\"]:pressed { background: %5; }\n"
                 "QPushButton[%1=\"true\"]:disabled { background: %6; color: %7; }\n")
                 .arg(QLatin1String(kFilledProperty), css(c.primary), css(c.onPrimary), css(hover), css(pressed),
                      css(c.onSurface, 0.12), css(c.onSurface, 0.38));
    sheet += QStringLiteral(
                 "QPushButton[%1=\"true\"] { background: %2; color: %3; border: none; border-radius: 18px;"
                 " min-height: 20px; padding: 8px 20px; font-weight: 500; }\n"
                 "QPushButton[%1=\"true\"]:hover { background: %4; }\n"
                 "QPushButton[%1=\"true\"]:disabled { background: %5; color: %6; }\n")
                 .arg(QLatin1String(kTonalProperty), css(c.secondaryContainer), css(c.onSecondaryContainer),
                      css(blend(c.secondaryContainer, c.onSecondaryContainer, 0.08)), css(c.onSurface, 0.12),
                      css(c.onSurface, 0.38));
    sheet += QStringLiteral("QLabel[%1=\"error\"] { color: %2; }\n").arg(QLatin1String(kRoleProperty), css(c.error));
    sheet += QStringLiteral("QLabel[%1=\"muted\"] { color: %2; }\n")
                 .arg(QLatin1String(kRoleProperty), css(c.onSurfaceVariant));
    // A toast takes the inverse pair, so that it stands out from the page beneath it.
    sheet +=
        QStringLiteral("QLabel[%1=\"toast\"] { background: %2; color: %3; border-radius: 6px; padding: 12px 16px; }\n")
            .arg(QLatin1String(kRoleProperty), css(c.inverseSurface), css(c.onInverseSurface));
    // Navigation destinations: a pill in the secondary container marks the chosen one.
    sheet += QStringLiteral(
                 "QToolButton[%1=\"true\"] { border: none; border-radius: 16px; padding: 6px 10px; color: %2; }\n"
                 "QToolButton[%1=\"true\"]:hover { background: %3; }\n"
                 "QToolButton[%1=\"true\"]:checked { background: %4; color: %5; font-weight: 600; }\n")
                 .arg(QLatin1String(kNavigationProperty), css(c.onSurfaceVariant), css(c.onSurface, 0.08),
                      css(c.secondaryContainer), css(c.onSecondaryContainer));
    sheet += QStringLiteral("QFrame[%1=\"true\"] { background: %2; }\n")
                 .arg(QLatin1String(kBarProperty), css(c.surfaceContainer));
    return sheet;
}

}  // namespace platform
