/*
 * Reads CSS colour text into colours with straight alpha. A request first goes to a process-wide
 * memo; on a miss the text is trimmed and lowercased, then sent by its prefix to the hex, rgb or
 * hsl reader, or looked up among the named colours. The readers depend on that lowercasing. An
 * unreadable piece comes back as nullopt and makes the whole colour absent, and that outcome is
 * memoised like a success. The memo has no lock, so callers must stay on one thread.
 */
#include "style/css_color.h"

#include "style/number_text.h"
#include "style/text_hash.h"

#include <QList>
#include <QStringView>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace vt {

namespace {

// The name must be lowercase Latin-1, since the lookup text has been lowercased; rgb is packed as
// 0xRRGGBB without alpha.
struct NamedColor {
    const char* name;
    unsigned rgb;
};

// The CSS named colours, each opaque; "transparent" is handled apart.
constexpr NamedColor kNamedColors[] = {
    {"aliceblue", 0xf0f8ff},
    {"antiquewhite", 0xfaebd7},
    {"aqua", 0x00ffff},
    {"aquamarine", 0x7fffd4},
    {"azure", 0xf0ffff},
    {"beige", 0xf5f5dc},
    {"bisque", 0xffe4c4},
    {"black", 0x000000},
    {"blanchedalmond", 0xffebcd},
    {"blue", 0x0000ff},
    {"blueviolet", 0x8a2be2},
    {"brown", 0xa52a2a},
    {"burlywood", 0xdeb887},
    {"cadetblue", 0x5f9ea0},
    {"chartreuse", 0x7fff00},
    {"chocolate", 0xd2691e},
    {"coral", 0xff7f50},
    {"cornflowerblue", 0x6495ed},
    {"cornsilk", 0xfff8dc},
    {"crimson", 0xdc143c},
    {"cyan", 0x00ffff},
    {"darkblue", 0x00008b},
    {"darkcyan", 0x008b8b},
    {"darkgoldenrod", 0xb8860b},
    {"darkgray", 0xa9a9a9},
    {"darkgreen", 0x006400},
    {"darkgrey", 0xa9a9a9},
    {"darkkhaki", 0xbdb76b},
    {"darkmagenta", 0x8b008b},
    {"darkolivegreen", 0x556b2f},
    {"darkorange", 0xff8c00},
    {"darkorchid", 0x9932cc},
    {"darkred", 0x8b0000},
    {"darksalmon", 0xe9967a},
    {"darkseagreen", 0x8fbc8f},
    {"darkslateblue", 0x483d8b},
    {"darkslategray", 0x2f4f4f},
    {"darkslategrey", 0x2f4f4f},
    {"darkturquoise", 0x00ced1},
    {"darkviolet", 0x9400d3},
    {"deeppink", 0xff1493},
    {"deepskyblue", 0x00bfff},
    {"dimgray", 0x696969},
    {"dimgrey", 0x696969},
    {"dodgerblue", 0x1e90ff},
    {"firebrick", 0xb22222},
    {"floralwhite", 0xfffaf0},
    {"forestgreen", 0x228b22},
    {"fuchsia", 0xff00ff},
    {"gainsboro", 0xdcdcdc},
    {"ghostwhite", 0xf8f8ff},
    {"gold", 0xffd700},
    {"goldenrod", 0xdaa520},
    {"gray", 0x808080},
    {"green", 0x008000},
    {"greenyellow", 0xadff2f},
    {"grey", 0x808080},
    {"honeydew", 0xf0fff0},
    {"hotpink", 0xff69b4},
    {"indianred", 0xcd5c5c},
    {"indigo", 0x4b0082},
    {"ivory", 0xfffff0},
    {"khaki", 0xf0e68c},
    {"lavender", 0xe6e6fa},
    {"lavenderblush", 0xfff0f5},
    {"lawngreen", 0x7cfc00},
    {"lemonchiffon", 0xfffacd},
    {"lightblue", 0xadd8e6},
    {"lightcoral", 0xf08080},
    {"lightcyan", 0xe0ffff},
    {"lightgoldenrodyellow", 0xfafad2},
    {"lightgray", 0xd3d3d3},
    {"lightgreen", 0x90ee90},
    {"lightgrey", 0xd3d3d3},
    {"lightpink", 0xffb6c1},
    {"lightsalmon", 0xffa07a},
    {"lightseagreen", 0x20b2aa},
    {"lightskyblue", 0x87cefa},
    {"lightslategray", 0x778899},
    {"lightslategrey", 0x778899},
    {"lightsteelblue", 0xb0c4de},
    {"lightyellow", 0xffffe0},
    {"lime", 0x00ff00},
    {"limegreen", 0x32cd32},
    {"linen", 0xfaf0e6},
    {"magenta", 0xff00ff},
    {"maroon", 0x800000},
    {"mediumaquamarine", 0x66cdaa},
    {"mediumblue", 0x0000cd},
    {"mediumorchid", 0xba55d3},
    {"mediumpurple", 0x9370db},
    {"mediumseagreen", 0x3cb371},
    {"mediumslateblue", 0x7b68ee},
    {"mediumspringgreen", 0x00fa9a},
    {"mediumturquoise", 0x48d1cc},
    {"mediumvioletred", 0xc71585},
    {"midnightblue", 0x191970},
    {"mintcream", 0xf5fffa},
    {"mistyrose", 0xffe4e1},
    {"moccasin", 0xffe4b5},
    {"navajowhite", 0xffdead},
    {"navy", 0x000080},
    {"oldlace", 0xfdf5e6},
    {"olive", 0x808000},
    {"olivedrab", 0x6b8e23},
    {"orange", 0xffa500},
    {"orangered", 0xff4500},
    {"orchid", 0xda70d6},
    {"palegoldenrod", 0xeee8aa},
    {"palegreen", 0x98fb98},
    {"paleturquoise", 0xafeeee},
    {"palevioletred", 0xdb7093},
    {"papayawhip", 0xffefd5},
    {"peachpuff", 0xffdab9},
    {"peru", 0xcd853f},
    {"pink", 0xffc0cb},
    {"plum", 0xdda0dd},
    {"powderblue", 0xb0e0e6},
    {"purple", 0x800080},
    {"rebeccapurple", 0x663399},
    {"red", 0xff0000},
    {"rosybrown", 0xbc8f8f},
    {"royalblue", 0x4169e1},
    {"saddlebrown", 0x8b4513},
    {"salmon", 0xfa8072},
    {"sandybrown", 0xf4a460},
    {"seagreen", 0x2e8b57},
    {"seashell", 0xfff5ee},
    {"sienna", 0xa0522d},
    {"silver", 0xc0c0c0},
    {"skyblue", 0x87ceeb},
    {"slateblue", 0x6a5acd},
    {"slategray", 0x708090},
    {"slategrey", 0x708090},
    {"snow", 0xfffafa},
    {"springgreen", 0x00ff7f},
    {"steelblue", 0x4682b4},
    {"tan", 0xd2b48c},
    {"teal", 0x008080},
    {"thistle", 0xd8bfd8},
    {"tomato", 0xff6347},
    {"turquoise", 0x40e0d0},
    {"violet", 0xee82ee},
    {"wheat", 0xf5deb3},
    {"white", 0xffffff},
    {"whitesmoke", 0xf5f5f5},
    {"yellow", 0xffff00},
    {"yellowgreen", 0x9acd32},
};

// Builds the table on the first call; afterwards it is only read.
const std::unordered_map<QString, Color, TextHash>& namedColors() {
    static const std::unordered_map<QString, Color, TextHash> table = [] {
        std::unordered_map<QString, Color, TextHash> t;
        for (const NamedColor& n : kNamedColors) {
            // Unpacks one byte per channel: coral, 0xff7f50, becomes 255, 127, 80.
            t.emplace(QString::fromLatin1(n.name),
                      Color::fromArgb8(255, int((n.rgb >> 16) & 0xff), int((n.rgb >> 8) & 0xff), int(n.rgb & 0xff)));
        }
        // Added by hand because its alpha is 0, which a packed 24-bit entry cannot express.
        t.emplace(QStringLiteral("transparent"), Color::transparent());
        return t;
    }();
    return table;
}

// Gives -1 for a character that is no hex digit. Uppercase A to F also gives -1, so the caller has
// to lowercase the text first.
int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

// Takes the digits after the '#'. The length alone decides the form: 3 or 4 digits are one per
// channel, 6 or 8 are two per channel.
std::optional<Color> parseHex(QStringView digits) {
    const qsizetype n = digits.size();
    if (n != 3 && n != 4 && n != 6 && n != 8) return std::nullopt;
    // Order is red, green, blue, alpha; the 255 stays when the text has no alpha digits, which
    // makes the colour opaque.
    int values[4] = {0, 0, 0, 255};
    if (n == 3 || n == 4) {
        for (qsizetype i = 0; i < n; ++i) {
            const int d = hexDigit(digits[i]);
            if (d < 0) return std::nullopt;
            // Multiplying by 17 doubles the digit: 8 becomes 0x88, which is 136, and f becomes
            // 255.
            values[i] = d * 17;
        }
    } else {
        for (qsizetype i = 0; i < n / 2; ++i) {
            const int hi = hexDigit(digits[2 * i]);
            const int lo = hexDigit(digits[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            values[i] = hi * 16 + lo;
        }
    }
    // Alpha comes last in the text but first in the call.
    return Color::fromArgb8(values[3], values[0], values[1], values[2]);
}

// Commas, slashes and spaces count alike, so "1,2,3,0.5" and "1 2 3 / 0.5" split into the same
// four parts.
bool isArgSeparator(QChar c) { return c == u',' || c == u'/' || c.isSpace(); }

// Splits what lies between the first '(' and the last ')'. The parts are views into the text, so
// they must not outlive it. A run of separators yields no empty part, and "()" gives an empty
// list, which the callers reject by its size.
std::optional<QList<QStringView>> args(QStringView text) {
    const qsizetype open = text.indexOf(u'(');
    const qsizetype close = text.lastIndexOf(u')');
    if (open < 0 || close < 0 || open >= close) return std::nullopt;
    const QStringView inner = text.mid(open + 1, close - open - 1);
    QList<QStringView> parts;
    qsizetype start = -1;
    // Runs one step past the end so that a part reaching the end is closed too; the end test comes
    // first and keeps inner[i] within bounds.
    for (qsizetype i = 0; i <= inner.size(); ++i) {
        const bool sep = i == inner.size() || isArgSeparator(inner[i]);
        if (sep) {
            if (start >= 0) parts.append(inner.mid(start, i - start));
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    return parts;
}

// A non-finite value (NaN, or a number too large for a double) is not a
// channel we can draw, so it makes the whole colour absent.
std::optional<double> number(QStringView text, double percentScale = 1) {
    std::optional<double> v;
    if (text.endsWith(u'%')) {
        v = readDecimal(text.chopped(1));
        // With a scale of 255, "50%" gives 127.5; with the default scale of 1 it gives 0.5.
        if (v) *v = *v / 100 * percentScale;
    } else {
        v = readDecimal(text);
    }
    if (v && !std::isfinite(*v)) return std::nullopt;
    return v;
}

// A missing alpha means opaque, but one that is present and unreadable gives nullopt, and the
// callers then drop the colour. The value is not clamped here.
std::optional<double> alphaArg(const QList<QStringView>& a) {
    if (a.size() < 4) return 1.0;
    return number(a[3]);
}

std::optional<Color> parseRgb(QStringView text) {
    const auto a = args(text);
    if (!a || a->size() < 3) return std::nullopt;
    int channels[3];
    for (int i = 0; i < 3; ++i) {
        const QStringView arg = (*a)[i];
        // Percentages are scaled to 0..255 while plain numbers are taken as already in that range,
        // decided for each channel separately.
        const auto v = arg.endsWith(u'%') ? number(arg, 255) : number(arg);
        if (!v) return std::nullopt;
        // The dereference holds because number() lets no NaN through; 300 is clamped to 255 and
        // 127.5 rounds to 128.
        channels[i] = *roundClamped(*v, 0, 255);
    }
    const auto alpha = alphaArg(*a);
    if (!alpha) return std::nullopt;
    const int a8 = *roundClamped(std::clamp(*alpha, 0.0, 1.0) * 255, 0, 255);
    return Color::fromArgb8(a8, channels[0], channels[1], channels[2]);
}

std::optional<Color> parseHsl(QStringView text) {
    const auto a = args(text);
    if (!a || a->size() < 3) return std::nullopt;
    // A copy is needed because the unit is removed from it, while the part itself is only a view.
    QString hueText = (*a)[0].toString();
    hueText.remove(QStringLiteral("deg"));
    const auto hue = number(hueText);
    const auto saturation = number((*a)[1]);
    const auto lightness = number((*a)[2]);
    const auto alpha = alphaArg(*a);
    if (!hue || !saturation || !lightness || !alpha) return std::nullopt;
    const double s = std::clamp(*saturation, 0.0, 1.0);
    const double l = std::clamp(*lightness, 0.0, 1.0);
    const double al = std::clamp(*alpha, 0.0, 1.0);
    // fmod keeps the sign of the hue, so -30 stays -30 and the next step lifts it to 330; 390
    // becomes 30.
    double h = std::fmod(*hue, 360.0);
    if (h < 0) h += 360.0;
    if (h >= 360.0) h = 0;  // a tiny negative hue can round up to 360

    // c is the spread between the largest and smallest channel, x the middle channel above the
    // smallest, and m the amount added to all three to reach the lightness. For hsl(210, 50%,
    // 40%), c is 0.4, x is 0.2 and m is 0.2; the sector below 240 gives 0, 0.2, 0.4, and adding m
    // yields 51, 102, 153.
    const double c = (1 - std::fabs(2 * l - 1)) * s;
    const double x = c * (1 - std::fabs(std::fmod(h / 60, 2.0) - 1));
    const double m = l - c / 2;
    double r = 0, g = 0, b = 0;
    // Each 60 degree sector assigns c and x to two channels and leaves the third at 0. The tests
    // rely on h lying in 0..360, with 360 excluded.
    if (h < 60) {
        r = c, g = x;
    } else if (h < 120) {
        r = x, g = c;
    } else if (h < 180) {
        g = c, b = x;
    } else if (h < 240) {
        g = x, b = c;
    } else if (h < 300) {
        r = x, b = c;
    } else {
        r = c, b = x;
    }
    return Color::fromArgb8(*roundClamped(al * 255, 0, 255), *roundClamped((r + m) * 255, 0, 255),
                            *roundClamped((g + m) * 255, 0, 255), *roundClamped((b + m) * 255, 0, 255));
}

// Keyed by the text before trimming and lowercasing, so "Red" and "red" take two entries. A stored
// nullopt marks a text already found unreadable.
std::unordered_map<QString, std::optional<Color>, TextHash>& memo() {
    static std::unordered_map<QString, std::optional<Color>, TextHash> cache;
    return cache;
}

}  // namespace

// Does not clamp, so the arguments must already be in 0..255; 51 becomes 0.2.
Color Color::fromArgb8(int alpha, int red, int green, int blue) {
    return Color{alpha / 255.0, red / 255.0, green / 255.0, blue / 255.0};
}

// QColor takes alpha last, whereas Color stores it first.
QColor Color::toQColor() const { return QColor::fromRgbF(float(r), float(g), float(b), float(a)); }

std::optional<int> roundClamped(double value, int lo, int hi) {
    // NaN has to be caught first: both comparisons below would be false for it and it would reach
    // the cast.
    if (std::isnan(value)) return std::nullopt;
    const double rounded = std::round(value);
    // Bounds are compared as doubles before the cast, so infinities and huge values end at lo or
    // hi.
    if (rounded <= lo) return lo;
    if (rounded >= hi) return hi;
    return static_cast<int>(rounded);
}

std::optional<Color> parseCssColorUncached(const QString& input) {
    const QString text = input.trimmed().toLower();
    if (text.isEmpty()) return std::nullopt;
    if (text.startsWith(u'#')) return parseHex(QStringView(text).mid(1));
    // The prefix also matches "rgba"; the number of arguments, not the name, decides whether there
    // is an alpha. No named colour starts with "rgb" or "hsl", so these tests can precede the
    // table.
    if (text.startsWith(QStringLiteral("rgb"))) return parseRgb(text);
    if (text.startsWith(QStringLiteral("hsl"))) return parseHsl(text);
    const auto& names = namedColors();
    const auto it = names.find(text);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

// Since the size check comes before the lookup, a call that finds 1024 entries empties the memo
// and parses again even if its text was among them.
std::optional<Color> parseCssColor(const QString& text) {
    auto& cache = memo();
    // Emptied as a whole when full, before the lookup: there is no eviction order.
    if (cache.size() >= 1024) cache.clear();
    const auto it = cache.find(text);
    if (it != cache.end()) return it->second;
    const auto result = parseCssColorUncached(text);
    cache.emplace(text, result);
    return result;
}

// Counts unreadable texts too, and can report 1024 until the next parseCssColor call empties the
// memo.
std::size_t cssColorMemoSize() { return static_cast<std::size_t>(memo().size()); }

}  // namespace vt
