/*
 * Runs CSS colour texts through parseCssColor and compares the results as 8-bit channels, so that
 * expected values can be written as whole numbers. One table covers hexadecimal, functional and
 * named forms, and a second test checks the names against the toolkit's own colour list. Parsing
 * goes through a memo that outlives a single test, so the memo test first brings it to a known
 * size and then counts entries step by step. The last tests cover the conversion to QColor and the
 * rounding helper.
 */
#include "style/css_color.h"

#include <gtest/gtest.h>

#include <QColor>

#include <array>
#include <optional>

namespace vt {
namespace {

using Argb = std::array<int, 4>;

// A rejected text stays nullopt, so a row that expects a failure compares equal only if the parser
// returned no colour.
std::optional<Argb> channels(const std::optional<Color>& c) {
    if (!c) return std::nullopt;
    auto eight = [](double v) {
        const double scaled = v * 255;
        // Channels must already be rounded to 8 bits by the parser: an alpha of exactly 0.5 would
        // scale to 127.5 and fail here, while 128/255 passes. EXPECT is needed because ASSERT
        // macros cannot be used in a lambda that returns a value.
        EXPECT_NEAR(scaled, std::round(scaled), 1e-9) << "channel is not a multiple of 1/255";
        return int(std::round(scaled));
    };
    return Argb{eight(c->a), eight(c->r), eight(c->g), eight(c->b)};
}

TEST(CssColor, ReadsEveryFormAndRejectsTheRest) {
    const Argb white{255, 255, 255, 255};
    const Argb red{255, 255, 0, 0};
    const Argb green{255, 0, 255, 0};
    const Argb black{255, 0, 0, 0};
    struct Case {
        const char* text;
        std::optional<Argb> expected;
    };
    // Short hex digits are doubled and alpha comes last, so #0f08 has alpha 0x88 = 136. Halves
    // round up: 50% is 127.5 and becomes 128. Hues wrap, so 480 and -240 both mean 120. Numbers
    // that a general parser might accept, such as 0x10, NaN or 1e999, reject the whole text.
    const Case cases[] = {
        // hexadecimal
        {"#FFF", white},
        {" #fff ", white},
        {"#ffffff", white},
        {"#abc", Argb{255, 0xaa, 0xbb, 0xcc}},
        {"#0f08", Argb{136, 0, 255, 0}},
        {"#11223344", Argb{0x44, 0x11, 0x22, 0x33}},
        {"#12345", std::nullopt},
        {"#ggg", std::nullopt},
        {"#", std::nullopt},
        {"#ff00zz", std::nullopt},
        // rgb and rgba
        {"rgb(255, 0, 0)", red},
        {"rgb(255 0 0)", red},
        {"rgb(100%, 0%, 0%)", red},
        {"RGBA(255,0,0,1)", red},
        {"rgb(255, 0, 0, 50%)", Argb{128, 255, 0, 0}},
        {"rgb(255 0 0 / 0.5)", Argb{128, 255, 0, 0}},
        {"rgb(300, -5, 127.5)", Argb{255, 255, 0, 128}},
        {"rgb(12.5%, 0, 0)", Argb{255, 32, 0, 0}},
        {"rgb(1, 2, 3, 0.5, 9)", Argb{128, 1, 2, 3}},
        {"rgb(0, 0, 0, -1)", Argb{0, 0, 0, 0}},
        {"rgb(0, 0, 0, 2)", black},
        {"rgbfoo(1, 2, 3)bar", Argb{255, 1, 2, 3}},
        {"rgba(0,0,0)", black},
        {"rgb(1, 2)", std::nullopt},
        {"rgb 1 2 3", std::nullopt},
        {"rgb)1, 2, 3(", std::nullopt},
        {"rgb(a, 2, 3)", std::nullopt},
        {"rgb(0x10, 2, 3)", std::nullopt},
        {"rgb(1e999, 0, 0)", std::nullopt},
        {"rgb(NaN, 0, 0)", std::nullopt},
        {"rgb(0, 0, 0, Infinity)", std::nullopt},
        // hsl and hsla
        {"hsl(120, 100%, 50%)", green},
        {"hsl(120deg 100% 50%)", green},
        {"hsl(480, 100%, 50%)", green},
        {"hsl(-240, 100%, 50%)", green},
        {"hsl(0, 100%, 50%)", red},
        {"hsl(30, 100%, 50%)", Argb{255, 255, 128, 0}},
        {"hsl(240, 100%, 25%)", Argb{255, 0, 0, 128}},
        {"hsl(0, 100, 50)", white},
        {"hsla(0, 0%, 0%, 0.5)", Argb{128, 0, 0, 0}},
        {"hsl(1, 2)", std::nullopt},
        {"hsl(x, 1, 1)", std::nullopt},
        // names
        {"transparent", Argb{0, 0, 0, 0}},
        {"Grey", Argb{255, 128, 128, 128}},
        {"grey", Argb{255, 128, 128, 128}},
        {"RED", red},
        {"rebeccapurple", Argb{255, 0x66, 0x33, 0x99}},
        {"notacolor", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(channels(parseCssColor(QString::fromUtf8(c.text))), c.expected);
    }
}

TEST(CssColor, NamedColoursMatchTheStandardValues) {
    // The toolkit's SVG colour keywords are the CSS names without rebeccapurple.
    const QStringList names = QColor::colorNames();
    // Without this check an empty list would let the loop below pass without testing a name.
    ASSERT_GE(names.size(), 147);
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        const QColor expected = QColor::fromString(name);
        const auto parsed = channels(parseCssColor(name));
        // Must be an ASSERT, because the value is dereferenced right after.
        ASSERT_TRUE(parsed.has_value());
        if (name == QStringLiteral("transparent")) {
            EXPECT_EQ(*parsed, (Argb{0, 0, 0, 0}));
        } else {
            EXPECT_EQ(*parsed, (Argb{255, expected.red(), expected.green(), expected.blue()}));
        }
    }
}

TEST(CssColor, MemoIsEmptiedWhenFullAndRemembersFailures) {
    // Other tests share the memo: fill it up from whatever it holds.
    int n = 0;
    while (cssColorMemoSize() < 1024) parseCssColor(QStringLiteral("#%1").arg(n++, 6, 16, QLatin1Char('0')));
    // The loop stops at the first size that is not below 1024, so equality also shows that a call
    // adds no more than one entry.
    EXPECT_EQ(cssColorMemoSize(), 1024u);
    // Full: the next call empties the memo first, even for a text it holds.
    EXPECT_TRUE(parseCssColor(QStringLiteral("#000000")).has_value());
    // The one entry left is the text just parsed, stored after the memo was emptied.
    EXPECT_EQ(cssColorMemoSize(), 1u);

    // A failure is remembered as well.
    EXPECT_FALSE(parseCssColor(QStringLiteral("memo-miss")).has_value());
    EXPECT_FALSE(parseCssColor(QStringLiteral("memo-miss")).has_value());
    EXPECT_EQ(cssColorMemoSize(), 2u);
    // The key is the text as passed in, before trimming and lower-casing.
    EXPECT_TRUE(parseCssColor(QStringLiteral(" red")).has_value());
    EXPECT_TRUE(parseCssColor(QStringLiteral("RED")).has_value());
    // Two spellings of the same colour take two entries: 2 + 2 = 4. These counts build on each
    // other, so an extra parse anywhere above changes them.
    EXPECT_EQ(cssColorMemoSize(), 4u);
}

TEST(CssColor, ToQColorKeepsStraightAlpha) {
    // The initialiser starts with alpha, then red, green and blue.
    const QColor q = Color{128 / 255.0, 1, 0, 0}.toQColor();
    EXPECT_EQ(q.alpha(), 128);
    EXPECT_EQ(q.red(), 255);  // not premultiplied
    EXPECT_EQ(q.green(), 0);
}

// Converting a double that does not fit into an int is undefined behaviour in C++, so the value
// has to be clamped before the conversion.
TEST(CssColor, RoundClampedNeverConvertsOutOfRange) {
    EXPECT_EQ(roundClamped(127.5, 0, 255), 128);
    // Halves round away from zero, so -0.5 gives -1 and not 0.
    EXPECT_EQ(roundClamped(-0.5, -10, 10), -1);
    EXPECT_EQ(roundClamped(1e300, 0, 255), 255);
    EXPECT_EQ(roundClamped(-std::numeric_limits<double>::infinity(), 0, 255), 0);
    // NaN cannot be ordered against the limits, so the result is empty instead of one of the
    // bounds.
    EXPECT_EQ(roundClamped(std::numeric_limits<double>::quiet_NaN(), 0, 255), std::nullopt);
}

}  // namespace
}  // namespace vt
