#pragma once

#include <QColor>
#include <QString>

#include <cstddef>
#include <optional>

namespace vt {

// An sRGB colour with straight (not premultiplied) alpha; every channel is a
// double in 0..1. Colours read from texts and lists are quantised to 1/255,
// colours blended by interpolation are not.
struct Color {
    double a = 0;
    double r = 0;
    double g = 0;
    double b = 0;

    // Channels 0..255, divided by 255.
    static Color fromArgb8(int alpha, int red, int green, int blue);
    static Color opaqueBlack() { return Color{1, 0, 0, 0}; }
    static Color transparent() { return Color{}; }

    // The toolkit's colour. QColor keeps straight alpha as well; premultiplying
    // is left to the painter (QPainter does it when it draws).
    QColor toQColor() const;

    bool operator==(const Color&) const = default;
};

// The colour with its alpha scaled by `opacity` (1 or more keeps it as it is).
inline Color withOpacity(Color color, double opacity) {
    if (opacity >= 1) return color;
    color.a *= opacity;
    return color;
}

// Reads a CSS colour text: #rgb, #rgba, #rrggbb, #rrggbbaa, rgb()/rgba(),
// hsl()/hsla() and the CSS named colours plus "transparent". Absent when the
// text is not such a colour. Results, failures included, are memoised per text
// as passed in; the memo is process-wide, used on one thread, and emptied
// whenever it holds 1024 texts.
std::optional<Color> parseCssColor(const QString& text);

// The number of texts in the colour memo (for tests and benchmarks).
std::size_t cssColorMemoSize();

// Parses without consulting or filling the memo.
std::optional<Color> parseCssColorUncached(const QString& text);

// Rounds to the nearest integer, halves away from zero, and clamps into
// lo..hi; NaN gives absent. Never converts an out-of-range double to int.
std::optional<int> roundClamped(double value, int lo, int hi);

}  // namespace vt
