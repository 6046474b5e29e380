/*
 * Converts between decimal text and doubles in both directions, independent of the locale. Reading
 * trims the text, takes off the sign and checks the grammar before from_chars sees it; if the
 * result is out of range, a second pass over the digits chooses between infinity and zero. Writing
 * takes the shortest digits that read back to the same double and places the decimal point itself,
 * switching to an exponent for very large or small values. The generic form builds on that and
 * marks whole numbers with ".0". No state is kept between calls.
 */
#include "style/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace vt {

namespace {

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Decides the value of a syntactically valid decimal whose magnitude is out of
// the double range: from_chars leaves the value alone then, so we tell an
// overflow from an underflow by the decimal exponent of its first significant
// digit.
double outOfRange(const std::string& s, bool negative) {
    // Expects the checked text without its sign. "12e400" has two integer digits, so its first
    // digit stands at 400 + 2 - 1 = 401 and it overflows; "0.001e-400" gives -400 - 2 - 1 = -403
    // and underflows.
    long long firstDigitExp = 0;
    bool seenNonZero = false;
    long long intDigits = 0;
    std::size_t i = 0;
    long long leadingFractionZeros = 0;
    bool inFraction = false;
    for (; i < s.size() && (isAsciiDigit(s[i]) || s[i] == '.'); ++i) {
        if (s[i] == '.') {
            inFraction = true;
            continue;
        }
        if (!seenNonZero) {
            if (s[i] != '0') {
                seenNonZero = true;
                // Integer digits count only from the first non-zero one, so leading zeros do not
                // raise the magnitude.
                if (!inFraction) intDigits = 1;
            } else if (inFraction) {
                ++leadingFractionZeros;
            }
        } else if (!inFraction) {
            ++intDigits;
        }
    }
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) expNegative = s[i++] == '-';
        for (; i < s.size(); ++i) {
            // Digits stop being added once the exponent reaches 100000000, so a very long exponent
            // cannot overflow the integer, and its sign still decides the outcome.
            if (exponent < 100000000) exponent = exponent * 10 + (s[i] - '0');
        }
        if (expNegative) exponent = -exponent;
    }
    firstDigitExp = intDigits > 0 ? exponent + intDigits - 1 : exponent - leadingFractionZeros - 1;
    // Comparing with 0 is enough, because only values already beyond the double range get here and
    // their exponents lie far to either side.
    const double magnitude = firstDigitExp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<double> readDecimal(QStringView text) {
    const QStringView t = text.trimmed();
    if (t.isEmpty()) return std::nullopt;
    std::string s;
    s.reserve(static_cast<std::size_t>(t.size()));
    for (const QChar c : t) {
        // Rejected before the narrowing cast, which could otherwise turn a foreign character into
        // an ASCII digit.
        if (c.unicode() > 0x7f) return std::nullopt;
        s.push_back(static_cast<char>(c.unicode()));
    }
    std::size_t i = 0;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') {
        negative = s[i] == '-';
        ++i;
    }
    // from_chars does not accept a leading plus, so both signs are removed here and the minus is
    // applied at the end.
    const std::string body = s.substr(i);
    if (body == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (body == "Infinity") {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    // Validate the grammar ourselves: from_chars also takes "inf", "nan" and
    // hexadecimal forms, which are not numbers here.
    std::size_t j = 0;
    std::size_t intDigits = 0;
    std::size_t fracDigits = 0;
    while (j < body.size() && isAsciiDigit(body[j])) ++j, ++intDigits;
    if (j < body.size() && body[j] == '.') {
        ++j;
        while (j < body.size() && isAsciiDigit(body[j])) ++j, ++fracDigits;
    }
    // One side of the point may be empty, so "5." and ".5" pass, but a lone sign, "." or "e5" has
    // no digits and is refused.
    if (intDigits == 0 && fracDigits == 0) return std::nullopt;
    if (j < body.size() && (body[j] == 'e' || body[j] == 'E')) {
        ++j;
        if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < body.size() && isAsciiDigit(body[j])) ++j, ++expDigits;
        if (expDigits == 0) return std::nullopt;
    }
    // Anything left over, such as a unit in "12px", makes the whole text invalid; no leading part
    // is accepted.
    if (j != body.size()) return std::nullopt;

    double value = 0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) return outOfRange(body, negative);
    if (result.ec != std::errc() || result.ptr != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

QString formatNumber(double value) {
    if (std::isnan(value)) return QStringLiteral("NaN");
    if (std::isinf(value)) return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Covers -0 as well, which therefore loses its sign.
    if (value == 0) return QStringLiteral("0");

    // Shortest round-trip digits and the decimal exponent, from the scientific form.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    std::string out;
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        pos = 1;
    }
    const std::size_t ePos = sci.find('e');
    std::string digits;
    for (std::size_t k = pos; k < ePos; ++k) {
        // Dropping the point leaves only the significant digits: 150 arrives as "1.5e+02" and
        // gives "15", with k = 2 and n = 3.
        if (sci[k] != '.') digits.push_back(sci[k]);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    const int exp10 = std::stoi(sci.substr(ePos + 1));
    const int k = static_cast<int>(digits.size());
    const int n = exp10 + 1;  // value = 0.digits × 10^n

    // Whole numbers of up to 21 digits are padded with zeros: "15" with n = 3 becomes "150".
    if (k <= n && n <= 21) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: "125" with n = 2 becomes "12.5".
        out += digits.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-6 < n && n <= 0) {
        // Small fractions get -n zeros after the point: 0.001 has the digit "1" and n = -2, hence
        // "0.001".
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        // One digit stands before the point, so the exponent is n - 1 and carries an explicit
        // sign: "1e+21", "1.5e-7".
        out.push_back(digits[0]);
        if (k > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out.push_back(n - 1 < 0 ? '-' : '+');
        out += std::to_string(std::abs(n - 1));
    }
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

QString formatNumberGeneric(double value) {
    QString text = formatNumber(value);
    // Gives "5.0" for 5. Text with a point or an exponent already reads as a double, and NaN and
    // the infinities must stay plain words.
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e')) text += QStringLiteral(".0");
    return text;
}

}  // namespace vt
