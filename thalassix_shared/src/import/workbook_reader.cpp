#include "import/workbook_reader.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/validation.h"
#include "core/worker.h"
#include "core/zip_reader.h"
#include "import/xml_document.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace thalassix {

namespace {

constexpr qsizetype kMinFileLength = 4;
constexpr qsizetype kMaxFileLength = 26'214'400;
constexpr std::uint64_t kMaxEntries = 2'048;
constexpr std::uint64_t kMaxEntrySize = 33'554'432;
constexpr std::uint64_t kMaxTotalSize = 104'857'600;
constexpr std::size_t kMaxSharedStrings = 200'000;
constexpr std::size_t kMaxSheets = 64;
constexpr int kMaxCells = 300'000;
constexpr int kMaxRows = 100'000;
constexpr int kMaxColumns = 256;
constexpr double kMaxSerial = 2'958'465;
constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

[[noreturn]] void fail(const char* code) { throw FormatError(QString::fromLatin1(code)); }

// ---------------------------------------------------------------- small readers

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A decimal integer with an optional sign, and nothing else.
std::optional<std::int64_t> readInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view asciiTrimmed(std::string_view text) {
    while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
    return text;
}

using Number = std::variant<std::int64_t, double>;

double toDouble(const Number& n) {
    return std::holds_alternative<std::int64_t>(n) ? static_cast<double>(std::get<std::int64_t>(n))
                                                   : std::get<double>(n);
}

ImportValue toValue(const Number& n) {
    if (std::holds_alternative<std::int64_t>(n)) return std::get<std::int64_t>(n);
    return std::get<double>(n);
}

// Digits up to which a decimal text reads to a double that gives back its digits: two such texts
// that differ never read to one double.
constexpr int kRoundTripDigits = 15;

// The powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The digits of a decimal mantissa as a whole number times a power of ten, taken one digit at a
// time: its first 19 significant digits, and how many significant digits it has in all.
struct DecimalDigits {
    std::uint64_t digits = 0;
    std::int64_t scale = 0;
    int significant = 0;

    void take(char c, bool fraction) {
        if (significant == 0 && c == '0') {
            scale -= fraction;
            return;
        }
        if (significant < 19) {
            digits = digits * 10 + std::uint64_t(c - '0');
            scale -= fraction;
        } else {
            scale += !fraction;
        }
        ++significant;
    }
};

// A text of more digits than a double keeps, moved by `shift`, through its digits rounded to 15: a
// double's rounding interval is narrower than the steps of 15-digit decimals, so when those digits
// read back to the text's `value` they are its shortest digits (trailing zeros aside), and moved by
// the shift as one exact product or quotient they round once. None when they do not read back (the
// writer meant a double of 16 or 17 digits) or a power of ten does not fit.
std::optional<double> shiftedShortest(const DecimalDigits& d, std::int64_t exponent, int shift, double value) {
    const int drop = std::min(d.significant, 19) - kRoundTripDigits;
    std::uint64_t step = 1;
    for (int k = 0; k < drop; ++k) step *= 10;
    const std::uint64_t digits = d.digits / step + (d.digits % step * 2 >= step ? 1 : 0);
    const std::int64_t scale = d.scale + drop + exponent;
    const auto times = [](double v, std::int64_t power) -> std::optional<double> {
        if (power < -22 || power > 22) return std::nullopt;
        return power >= 0 ? v * kExactPowersOfTen[power] : v / kExactPowersOfTen[-power];
    };
    const auto back = times(double(digits), scale);
    if (!back || *back != value) return std::nullopt;
    return times(double(digits), scale + shift);
}

// The usual decimal notation: optional sign, digits with an optional point, optional exponent; its
// value times 10^shift, rounded once. The point moves in the text itself, or, for a text of more
// digits than a double keeps, in the shortest digits that read back to the text's double: a writer
// that writes 17 digits (0.10000000000000001) or 16 (0.07000000000000001) meant the double that
// reads back to 0.1 or 0.07, so the shift gives 10.0 and 7.0, not the 10.000000000000002 and
// 7.000000000000001 of its own rounding digits. `digitsAsWritten` moves the point in the text's own
// digits whatever their number (the shortest digits are such a text).
std::optional<double> readReal(std::string_view text, int shift = 0, bool digitsAsWritten = false) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t mantissaStart = i;
    std::size_t intDigits = 0, fracDigits = 0;
    DecimalDigits d;
    while (i < n && text[i] >= '0' && text[i] <= '9') d.take(text[i], false), ++i, ++intDigits;
    const std::size_t pointAt = i;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') d.take(text[i], true), ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return std::nullopt;
    const std::size_t mantissaEnd = i;
    std::int64_t exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
        std::size_t expDigits = 0;
        while (i < n && text[i] >= '0' && text[i] <= '9') {
            exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
            ++i, ++expDigits;
        }
        if (expDigits == 0) return std::nullopt;
        if (expNegative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;
    if (shift != 0) {
        if (d.significant > kRoundTripDigits && !digitsAsWritten) {
            double value = 0;
            // Past the range of a double the reading without a shift decides (a zero or not finite).
            if (std::from_chars(text.data() + mantissaStart, text.data() + n, value).ec != std::errc())
                return readReal(text);
            if (const auto moved = shiftedShortest(d, exponent, shift, value)) return negative ? -*moved : *moved;
            char shortest[32];
            const auto written = std::to_chars(shortest, shortest + sizeof shortest, negative ? -value : value,
                                               std::chars_format::scientific);
            return readReal(std::string_view(shortest, std::size_t(written.ptr - shortest)), shift, true);
        }
        // Digits and a power of ten that a double both holds exactly: one product or quotient
        // rounds once, as reading the shifted text would.
        const std::int64_t power = d.scale + exponent + shift;
        if (d.significant <= 19 && d.digits <= (std::uint64_t(1) << 53) && power >= -22 && power <= 22) {
            const double digits = double(d.digits);
            const double value = power >= 0 ? digits * kExactPowersOfTen[power] : digits / kExactPowersOfTen[-power];
            return negative ? -value : value;
        }
    }
    std::string_view body = text.substr(mantissaStart);
    // With a shift the mantissa is read with the exponent moved by it: the digits stay as written.
    char local[64];
    std::string longer;
    if (shift != 0) {
        exponent += shift;
        const std::string_view mantissa = text.substr(mantissaStart, mantissaEnd - mantissaStart);
        char* out = local;
        if (mantissa.size() + 16 > sizeof local) {
            longer.resize(mantissa.size() + 16);
            out = longer.data();
        }
        char* at = std::copy(mantissa.begin(), mantissa.end(), out);
        *at++ = 'e';
        at = std::to_chars(at, at + 14, exponent).ptr;
        body = std::string_view(out, std::size_t(at - out));
    }
    double value = 0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Decide between underflow (a zero) and overflow (not finite) from the decimal magnitude.
        std::int64_t magnitude;
        std::size_t lead = 0;
        while (lead < intDigits && text[mantissaStart + lead] == '0') ++lead;
        if (lead < intDigits) {
            magnitude = static_cast<std::int64_t>(intDigits - lead) - 1;
        } else {
            std::size_t zeros = 0;
            while (zeros < fracDigits && text[pointAt + 1 + zeros] == '0') ++zeros;
            if (zeros == fracDigits) return negative ? -0.0 : 0.0;
            magnitude = -static_cast<std::int64_t>(zeros) - 1;
        }
        if (magnitude + exponent < 0) return negative ? -0.0 : 0.0;
        return negative ? -HUGE_VAL : HUGE_VAL;
    }
    if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
    return negative ? -value : value;
}

// ---------------------------------------------------------------- dates and times

std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return sys_days(year(y) / month(m) / day(d)).time_since_epoch().count();
}

struct Civil {
    int year;
    unsigned month, day;
};

Civil civilFromDays(std::int64_t days) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days(std::chrono::days(days))};
    return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day())};
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool isWhiteSpaceChar(QChar c) { return c.isSpace() || c.unicode() == 0xFEFF; }

QString trimmedText(const QString& text) {
    qsizetype start = 0, end = text.size();
    while (start < end && isWhiteSpaceChar(text[start])) ++start;
    while (end > start && isWhiteSpaceChar(text[end - 1])) --end;
    if (start == 0 && end == text.size()) return text;
    return text.mid(start, end - start);
}

bool allDigits(QStringView s) {
    for (QChar c : s)
        if (c < u'0' || c > u'9') return false;
    return !s.isEmpty();
}

std::optional<QDate> dateFromText(const QString& raw) {
    const QString text = trimmedText(raw);
    int y = 0, m = 0, d = 0;
    const auto number = [](QStringView s) { return s.toInt(); };
    if (text.size() == 10 && text[4] == u'-' && text[7] == u'-' && allDigits(QStringView(text).mid(0, 4)) &&
        allDigits(QStringView(text).mid(5, 2)) && allDigits(QStringView(text).mid(8, 2))) {
        y = number(QStringView(text).mid(0, 4));
        m = number(QStringView(text).mid(5, 2));
        d = number(QStringView(text).mid(8, 2));
    } else {
        const qsizetype first = text.indexOf(u'.');
        const qsizetype second = first < 0 ? -1 : text.indexOf(u'.', first + 1);
        if (second < 0) return std::nullopt;
        const QStringView dayPart = QStringView(text).mid(0, first);
        const QStringView monthPart = QStringView(text).mid(first + 1, second - first - 1);
        const QStringView yearPart = QStringView(text).mid(second + 1);
        if (dayPart.size() < 1 || dayPart.size() > 2 || monthPart.size() < 1 || monthPart.size() > 2 ||
            yearPart.size() != 4 || !allDigits(dayPart) || !allDigits(monthPart) || !allDigits(yearPart))
            return std::nullopt;
        d = number(dayPart);
        m = number(monthPart);
        y = number(yearPart);
    }
    if (y < 1 || y > 9999 || !QDate::isValid(y, m, d)) return std::nullopt;
    return QDate(y, m, d);
}

// The extended ISO 8601 calendar form: date, optionally "T" and a time with
// optional seconds, fraction and zone. Without a zone it is the wall-clock time
// as written; with "Z" or an offset it is the UTC instant (01:00+02:00 is 23:00 UTC
// of the day before), which must still fall in the years 1 to 9999.
std::optional<ImportDateTime> readIsoDateTime(std::string_view s) {
    auto digits = [&](std::size_t at, std::size_t count) -> std::optional<int> {
        if (at + count > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    const auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2);
    if (!y || !mo || !d || s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
    if (*y < 1 || !QDate::isValid(*y, *mo, *d)) return std::nullopt;
    std::int64_t micros = daysFromCivil(*y, unsigned(*mo), unsigned(*d)) * kMicrosPerDay;
    bool utc = false;
    std::size_t i = 10;
    if (i < s.size()) {
        if (s[i] != 'T') return std::nullopt;
        ++i;
        const auto h = digits(i, 2);
        if (!h || *h > 23) return std::nullopt;
        i += 2;
        int minute = 0, second = 0;
        std::int64_t fraction = 0;
        auto colon = [&] {
            if (i < s.size() && s[i] == ':') ++i;
        };
        if (i < s.size() && (s[i] == ':' || (s[i] >= '0' && s[i] <= '9'))) {
            colon();
            const auto mi = digits(i, 2);
            if (!mi || *mi > 59) return std::nullopt;
            minute = *mi;
            i += 2;
            if (i < s.size() && (s[i] == ':' || (s[i] >= '0' && s[i] <= '9'))) {
                colon();
                const auto se = digits(i, 2);
                if (!se || *se > 59) return std::nullopt;
                second = *se;
                i += 2;
                if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
                    ++i;
                    std::size_t count = 0;
                    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
                        if (count < 6) fraction = fraction * 10 + (s[i] - '0');
                        ++i, ++count;
                    }
                    if (count == 0) return std::nullopt;
                    for (std::size_t k = count; k < 6; ++k) fraction *= 10;
                }
            }
        }
        micros += ((std::int64_t(*h) * 60 + minute) * 60 + second) * 1'000'000LL + fraction;
        if (i < s.size() && s[i] == ' ') ++i;
        if (i < s.size()) {
            if (s[i] == 'Z' || s[i] == 'z') {
                utc = true;
                ++i;
            } else if (s[i] == '+' || s[i] == '-') {
                const bool east = s[i] == '+';
                ++i;
                const auto oh = digits(i, 2);
                if (!oh || *oh > 23) return std::nullopt;
                i += 2;
                int om = 0;
                if (i < s.size()) {
                    colon();
                    const auto m2 = digits(i, 2);
                    if (!m2 || *m2 > 59) return std::nullopt;
                    om = *m2;
                    i += 2;
                }
                const std::int64_t offset = (std::int64_t(*oh) * 60 + om) * 60'000'000LL;
                micros += east ? -offset : offset;
                utc = true;
            } else {
                return std::nullopt;
            }
        }
        if (i != s.size()) return std::nullopt;
    }
    static const std::int64_t first = daysFromCivil(1, 1, 1) * kMicrosPerDay;
    static const std::int64_t end = daysFromCivil(10000, 1, 1) * kMicrosPerDay;
    if (micros < first || micros >= end) return std::nullopt;
    return ImportDateTime{micros, utc};
}

// ---------------------------------------------------------------- number formats

enum class FormatKind { Plain, Elapsed, Date, Time, Percent };

FormatKind formatKind(std::int64_t formatId, const QString& formatCode) {
    // Lower case, without quoted literals and escaped characters.
    const QString lower = formatCode.toLower();
    QString working;
    working.reserve(lower.size());
    for (qsizetype i = 0; i < lower.size(); ++i) {
        const QChar c = lower[i];
        if (c == u'"') {
            const qsizetype close = lower.indexOf(u'"', i + 1);
            if (close >= 0) {
                i = close;
                continue;
            }
        } else if (c == u'\\' && i + 1 < lower.size()) {
            ++i;
            continue;
        }
        working.append(c);
    }
    // Elapsed: [h], [mm], [ss] and the like.
    if (formatId == 46) return FormatKind::Elapsed;
    for (qsizetype i = 0; i + 2 < working.size(); ++i) {
        if (working[i] != u'[') continue;
        const QChar letter = working[i + 1];
        if (letter != u'h' && letter != u'm' && letter != u's') continue;
        qsizetype j = i + 1;
        while (j < working.size() && working[j] == letter) ++j;
        if (j < working.size() && working[j] == u']') return FormatKind::Elapsed;
    }
    QString stripped;
    stripped.reserve(working.size());
    for (qsizetype i = 0; i < working.size(); ++i) {
        if (working[i] == u'[') {
            const qsizetype close = working.indexOf(u']', i + 1);
            if (close >= 0) {
                i = close;
                continue;
            }
        }
        stripped.append(working[i]);
    }
    const bool dateId = formatId == 14 || formatId == 15 || formatId == 16 || formatId == 17 || formatId == 22;
    const bool timeId = (formatId >= 18 && formatId <= 21) || formatId == 45 || formatId == 47;
    if (dateId || stripped.contains(u'y') || stripped.contains(u'd')) return FormatKind::Date;
    if (timeId || stripped.contains(u'h') || stripped.contains(u's')) return FormatKind::Time;
    if (formatId == 9 || formatId == 10 || working.contains(u'%')) return FormatKind::Percent;
    return FormatKind::Plain;
}

Number scaled(const Number& n, std::int64_t factor) {
    if (std::holds_alternative<std::int64_t>(n)) {
        std::int64_t out;
        if (!__builtin_mul_overflow(std::get<std::int64_t>(n), factor, &out)) return out;
        return static_cast<double>(std::get<std::int64_t>(n)) * static_cast<double>(factor);
    }
    return std::get<double>(n) * static_cast<double>(factor);
}

// The minutes of an elapsed-time cell: number × 1440, but where that product lies as close to the
// serial read to the microsecond (as a date's is) as a serial written to 15 significant digits can
// be off (24 units in the last place), the latter: 52:15 stored as 0.03628472222222223 of a day is
// 52.25 minutes, where the plain product carries the serial's last digit on as 52.250000000000014;
// 1e-12 of a day stays 1.44e-9 minutes, and 0.00123456789 of a day its product.
Number elapsedMinutes(const Number& days) {
    if (std::holds_alternative<std::int64_t>(days)) return scaled(days, 1440);
    const double x = std::get<double>(days);
    const double product = x * 1440;
    const double micros = x * static_cast<double>(kMicrosPerDay);
    // Beyond 2^53 microseconds a double holds no finer time.
    if (!(std::fabs(micros) < 9.007e15)) return product;
    // Rounded half away from zero; the check below takes care of the rare value just under a half.
    const double snapped = double(std::int64_t(micros + (micros < 0 ? -0.5 : 0.5))) / 60'000'000.0;
    const double ulps = 24 * std::numeric_limits<double>::epsilon() * std::fabs(snapped);
    return std::fabs(product - snapped) <= ulps && snapped != 0 ? snapped : product;
}

ImportCell formattedCell(const Number& number, FormatKind kind, bool date1904) {
    switch (kind) {
    case FormatKind::Elapsed: {
        static const std::uint8_t minutes = import_detail::cellTextIndex(QStringLiteral("min"));
        return ImportCell::withUnit(toValue(elapsedMinutes(number)), minutes);
    }
    case FormatKind::Date: {
        const double x = toDouble(number);
        if (!(x >= 0 && x <= kMaxSerial) || (!date1904 && std::floor(x) == 60))
            return ImportCell(toValue(number), false, QStringLiteral("invalid_excel_date"));
        static const std::int64_t base1900 = daysFromCivil(1899, 12, 31) * kMicrosPerDay;
        static const std::int64_t base1904 = daysFromCivil(1904, 1, 1) * kMicrosPerDay;
        const double shift = (!date1904 && x >= 60) ? 1 : 0;
        const std::int64_t offset = std::llround((x - shift) * static_cast<double>(kMicrosPerDay));
        return ImportCell(ImportDateTime{(date1904 ? base1904 : base1900) + offset, true});
    }
    case FormatKind::Time: {
        const double x = toDouble(number);
        if (!(x >= 0 && x < 1)) return ImportCell(toValue(number), false, QStringLiteral("time_outside_day"));
        const std::int64_t s = std::llround(x * 86'400);
        if (s >= 86'400) return ImportCell(toValue(number), false, QStringLiteral("time_outside_day"));
        const int parts[3] = {int(s / 3600), int((s / 60) % 60), int(s % 60)};
        const char text[8] = {char('0' + parts[0] / 10), char('0' + parts[0] % 10), ':',
                              char('0' + parts[1] / 10), char('0' + parts[1] % 10), ':',
                              char('0' + parts[2] / 10), char('0' + parts[2] % 10)};
        return ImportCell(QString::fromLatin1(text, 8));
    }
    case FormatKind::Percent: {  // the cell reader gives the number in percent already
        static const std::uint8_t percent = import_detail::cellTextIndex(QStringLiteral("%"));
        return ImportCell::withUnit(toValue(number), percent);
    }
    case FormatKind::Plain:
        break;
    }
    return ImportCell(toValue(number));
}

// ---------------------------------------------------------------- references

struct Position {
    int row;
    int column;
};

// A1 reference: one to three upper-case letters and a row number without leading
// zero. A fourth letter is refused before it is counted, so no run of letters can
// overflow the column number; a column beyond the sheet's (even beyond the format's
// last, XFD) is a reference all the same, and its caller refuses it by its bounds.
Position reference(std::string_view text) {
    std::size_t i = 0;
    std::int64_t column = 0;
    while (i < text.size() && text[i] >= 'A' && text[i] <= 'Z') {
        if (i == 3) fail("invalid_cell_reference");
        column = column * 26 + (text[i] - 'A' + 1);
        ++i;
    }
    if (i < 1 || i >= text.size() || text[i] < '1' || text[i] > '9') fail("invalid_cell_reference");
    std::int64_t row = 0;
    for (std::size_t j = i; j < text.size(); ++j) {
        if (text[j] < '0' || text[j] > '9') fail("invalid_cell_reference");
        row = std::min<std::int64_t>(row * 10 + (text[j] - '0'), 1'000'000'000);
    }
    return {static_cast<int>(row - 1), static_cast<int>(column - 1)};
}

// ---------------------------------------------------------------- package parts

// Texts taken out of one part may not outgrow the part itself: without nested
// elements they never do, and with them the copies stay bounded.
class TextBudget {
public:
    explicit TextBudget(std::size_t bytes) : left_(bytes) {}
    void take(std::size_t bytes) {
        if (bytes > left_) fail("workbook_limits");
        left_ -= bytes;
    }

private:
    std::size_t left_;
};

// The byte sink of one part's decompression: never longer than the declared size.
// The buffer is sized once from that size, which the directory checks have already
// bounded to 32 MiB, so a part is never copied while it grows.
class BoundedWorkbookOutput : public InflateSink {
public:
    explicit BoundedWorkbookOutput(std::uint64_t limit) : limit_(limit) {
        buffer_.reserve(static_cast<qsizetype>(std::min(limit, kMaxEntrySize)));
    }

    void writeByte(char byte) {
        reserve(1);
        buffer_.append(byte);
    }
    void writeBytes(const char* data, std::size_t count) override {
        reserve(static_cast<std::int64_t>(count));
        buffer_.append(data, static_cast<qsizetype>(count));
    }

    std::uint64_t length() const { return static_cast<std::uint64_t>(buffer_.size()); }
    QByteArray take() { return std::move(buffer_); }

private:
    void reserve(std::int64_t count) {
        if (count < 0 || length() + static_cast<std::uint64_t>(count) > limit_) fail("corrupt_workbook_part");
    }

    QByteArray buffer_;
    std::uint64_t limit_;
};

// "<!" then optional white space then DOCTYPE or ENTITY, in any letter case.
bool hasDeclaration(const QByteArray& bytes) {
    const std::string_view s(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    auto matches = [&](std::size_t at, std::string_view word) {
        if (at + word.size() > s.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k)
            if ((s[at + k] | 0x20) != word[k]) return false;
        return true;
    };
    // Found by their rare '!' rather than by every '<' of the part.
    for (std::size_t bang = s.find('!', 1); bang != std::string_view::npos; bang = s.find('!', bang + 1)) {
        if (s[bang - 1] != '<') continue;
        std::size_t i = bang + 1;
        while (i < s.size() && isAsciiSpace(s[i])) ++i;
        if (matches(i, "doctype") || matches(i, "entity")) return true;
    }
    return false;
}

// ---------------------------------------------------------------- relationship targets

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexValue(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }
bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}
bool isPathChar(unsigned char c) {
    return isUnreserved(c) || std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

[[noreturn]] void invalidUri() { throw FormatError(QStringLiteral("invalid_uri")); }

// The path in its normalised percent-encoded form: escapes in upper case, escapes
// of unreserved characters decoded, other characters outside the path set encoded.
std::string normalisePath(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const auto c = static_cast<unsigned char>(path[i]);
        if (c == '%') {
            if (i + 2 >= path.size() + 0 || !isHex(path[i + 1]) || !isHex(path[i + 2])) invalidUri();
            const auto decoded = static_cast<unsigned char>(hexValue(path[i + 1]) * 16 + hexValue(path[i + 2]));
            if (isUnreserved(decoded)) {
                out.push_back(static_cast<char>(decoded));
            } else {
                out.push_back('%');
                out.push_back(hex[decoded >> 4]);
                out.push_back(hex[decoded & 15]);
            }
            i += 2;
        } else if (isPathChar(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// "." segments dropped, ".." removing the segment before it; a ".." with nothing
// before it is dropped in an absolute path and kept in a relative one.
std::string removeDotSegments(std::string_view path) {
    const bool absolute = !path.empty() && path.front() == '/';
    if (absolute) path.remove_prefix(1);
    std::vector<std::string_view> out;
    bool trailingSlash = false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view segment =
            path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
        const bool last = slash == std::string_view::npos;
        trailingSlash = false;
        if (segment == ".") {
            trailingSlash = last;
        } else if (segment == "..") {
            if (!out.empty() && out.back() != "..")
                out.pop_back();
            else if (!absolute)
                out.push_back(segment);
            trailingSlash = last;
        } else {
            out.push_back(segment);
        }
        if (last) break;
        start = slash + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) result.push_back('/');
        result.append(out[i]);
    }
    if (trailingSlash && !out.empty()) result.push_back('/');
    return result;
}

// Resolves a workbook relationship's target against "xl/workbook.xml" and
// gives the part path it names, confined to "xl/".
std::string partPathOf(std::string_view target) {
    // Scheme: letters, digits, "+", "-", "." before the first ":" that precedes any "/", "?" or "#".
    const std::size_t firstStop = target.find_first_of(":/?#");
    if (firstStop != std::string_view::npos && target[firstStop] == ':') {
        const std::string_view scheme = target.substr(0, firstStop);
        bool valid = !scheme.empty() && ((scheme[0] | 0x20) >= 'a' && (scheme[0] | 0x20) <= 'z');
        for (char c : scheme)
            valid = valid && (isUnreserved(static_cast<unsigned char>(c)) || c == '+') && c != '_' && c != '~';
        if (!valid) invalidUri();
        fail("invalid_workbook_relationship");
    }
    if (target.substr(0, 2) == "//") fail("invalid_workbook_relationship");
    const std::size_t queryOrFragment = target.find_first_of("?#");
    for (std::size_t i = 0; i < target.size(); ++i)
        if (target[i] == '%' && (i + 2 >= target.size() + 0 || !isHex(target[i + 1]) || !isHex(target[i + 2])))
            invalidUri();
    if (queryOrFragment != std::string_view::npos) fail("invalid_workbook_relationship");
    const std::string path = normalisePath(target);
    std::string resolved;
    if (path.empty())
        resolved = "xl/workbook.xml";
    else if (path.front() == '/')
        resolved = removeDotSegments(path);
    else
        resolved = removeDotSegments("xl/" + path);
    std::string_view result = resolved;
    if (!result.empty() && result.front() == '/') result.remove_prefix(1);
    if (result.substr(0, 3) != "xl/") fail("invalid_workbook_relationship");
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = result.find('/', start);
        if (result.substr(start, slash == std::string_view::npos ? result.npos : slash - start) == "..")
            fail("invalid_workbook_relationship");
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(result);
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

QString fromUtf8(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A cell text with the workbook format's escapes decoded: "_xHHHH_" stands for the
// UTF-16 code unit HHHH, so "_x000D_" is a carriage return and "_x005F_" escapes
// the underscore ("_x005F_x000D_" is the text "_x000D_" itself).
QString unescapedText(std::string_view utf8) {
    std::size_t at = utf8.find("_x");
    if (at == std::string_view::npos) return fromUtf8(utf8);
    QString out;
    out.reserve(static_cast<qsizetype>(utf8.size()));
    std::size_t done = 0;
    while (at != std::string_view::npos) {
        if (at + 7 <= utf8.size() && isHex(utf8[at + 2]) && isHex(utf8[at + 3]) && isHex(utf8[at + 4]) &&
            isHex(utf8[at + 5]) && utf8[at + 6] == '_') {
            const int unit = hexValue(utf8[at + 2]) << 12 | hexValue(utf8[at + 3]) << 8 | hexValue(utf8[at + 4]) << 4 |
                             hexValue(utf8[at + 5]);
            // The pieces between escapes end at ASCII underscores, so no UTF-8 sequence is split.
            out += fromUtf8(utf8.substr(done, at - done));
            out += QChar(static_cast<char16_t>(unit));
            done = at + 7;
            at = utf8.find("_x", done);
        } else {
            at = utf8.find("_x", at + 1);
        }
    }
    out += fromUtf8(utf8.substr(done));
    return out;
}

// Equal inline texts (a site, a buddy) share one QString. The table keeps its own copy
// of each text's bytes and stops taking new texts at a bound, so a sheet whose texts
// never repeat costs it little. It is a flat table of slots probed in order, at most
// half full, so that a look-up touches one slot or a few neighbours and, on a match of
// the slot's hash bits, one entry.
class SharedTexts {
public:
    QString text(std::string_view utf8) {
        if (slots_.empty()) slots_.resize(kSlots);
        const auto hash = static_cast<std::uint64_t>(std::hash<std::string_view>{}(utf8));
        const auto tag = static_cast<std::uint32_t>(hash >> 32) | 1u;  // never 0, the mark of a free slot
        std::size_t slot = static_cast<std::size_t>(hash) & (kSlots - 1);
        for (; slots_[slot].tag != 0; slot = (slot + 1) & (kSlots - 1)) {
            if (slots_[slot].tag != tag) continue;
            const Entry& entry = entries_[slots_[slot].entry];
            if (entry.key == utf8) return entry.text;
        }
        QString decoded = unescapedText(utf8);
        if (entries_.size() >= kMaxTexts || utf8.size() > kMaxLength) return decoded;
        char* key = static_cast<char*>(keys_.allocate(std::max<std::size_t>(utf8.size(), 1), 1));
        std::memcpy(key, utf8.data(), utf8.size());
        slots_[slot] = {tag, static_cast<std::uint32_t>(entries_.size())};
        entries_.push_back({std::string_view(key, utf8.size()), decoded});
        return decoded;
    }

private:
    static constexpr std::size_t kMaxTexts = 8192;
    static constexpr std::size_t kSlots = 2 * kMaxTexts;
    static constexpr std::size_t kMaxLength = 256;
    struct Slot {
        std::uint32_t tag = 0;
        std::uint32_t entry = 0;
    };
    struct Entry {
        std::string_view key;
        QString text;
    };
    std::vector<Slot> slots_;  // taken at the first inline text
    std::vector<Entry> entries_;
    std::pmr::monotonic_buffer_resource keys_{std::size_t(16) << 10};
};

// The text of a string item or an inline string: the inner texts of every `t` below
// `item` (plain, rich-text and phonetic runs alike) joined in `out`, which it clears
// first, each taken from the part's budget.
void runTexts(const XmlDocument& doc, XmlDocument::Node item, TextBudget& budget, std::string& out) {
    out.clear();
    for (XmlDocument::Node i = item + 1; i < doc.subtreeEnd(item); ++i) {
        if (!doc.isElementNamed(i, "t")) continue;
        const std::size_t before = out.size();
        doc.appendInnerText(i, out);
        budget.take(out.size() - before);
    }
}

// ---------------------------------------------------------------- the reader

class XlsxRead {
public:
    explicit XlsxRead(const QByteArray& bytes) : archive_(bytes) {}

    ImportWorkbook run();

private:
    // The checked text of a part, or none for an absent part that is not required.
    std::optional<QByteArray> partText(const std::string& path, bool required);
    std::optional<XmlDocument> xml(const std::string& path, bool required);
    void readSharedStrings(QByteArray text);
    void readStyles(const XmlDocument& doc);
    ImportSheet readSheet(QByteArray text, QString name, bool hidden);
    struct SheetCells;
    void readCells(SheetCells& sheet, const XmlDocument& doc, XmlDocument::Node begin, XmlDocument::Node end);
    FormatKind kindForStyle(std::size_t styleIndex);

    ZipArchive archive_;
    std::vector<ZipEntry> entries_;
    std::unordered_map<std::string, std::size_t> parts_;
    std::unordered_map<std::string, std::string> relationships_;
    std::unordered_set<std::string> otherSheetRelationships_;  // chart sheets and the like, passed over
    std::optional<std::string> sharedStringsPath_;
    std::optional<std::string> stylesPath_;
    bool date1904_ = false;
    std::vector<QString> sharedStrings_;
    std::unordered_map<std::int64_t, QString> customFormats_;
    std::vector<std::int64_t> styles_;
    std::vector<std::optional<FormatKind>> styleKinds_;
    int cellCount_ = 0;
};

std::optional<QByteArray> XlsxRead::partText(const std::string& path, bool required) {
    const auto found = parts_.find(path);
    if (found == parts_.end()) {
        if (required) fail("missing_workbook_part");
        return std::nullopt;
    }
    const ZipEntry& entry = entries_[found->second];
    const ZipLocalHeader local = archive_.localHeader(entry);
    if ((local.flags & 1) || (entry.method != 0 && entry.method != 8) || local.name != entry.name)
        fail("unsupported_workbook_compression");
    const QByteArrayView raw = archive_.rawData(entry);
    if (static_cast<std::uint64_t>(raw.size()) != entry.compressedSize) fail("corrupt_workbook_part");
    BoundedWorkbookOutput output(entry.uncompressedSize);
    if (entry.method == 8)
        inflateRaw(raw, output);
    else
        output.writeBytes(raw.data(), static_cast<std::size_t>(raw.size()));
    if (output.length() != entry.uncompressedSize || output.length() > kMaxEntrySize) fail("corrupt_workbook_part");
    QByteArray bytes = output.take();
    if (zipCrc32(bytes) != entry.crc32) fail("corrupt_workbook_part");
    if (!isValidUtf8(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))))
        throw FormatError(QStringLiteral("invalid_utf8"));
    if (hasDeclaration(bytes)) fail("unsupported_xml_declaration");
    return bytes;
}

std::optional<XmlDocument> XlsxRead::xml(const std::string& path, bool required) {
    std::optional<QByteArray> text = partText(path, required);
    if (!text) return std::nullopt;
    return XmlDocument::parse(std::move(*text));
}

// The shared strings and the sheets are streamed: a part is held as text, plus one
// string item or one cell (or merged range) of it at a time, never as a whole tree.
void XlsxRead::readSharedStrings(QByteArray part) {
    TextBudget budget(static_cast<std::size_t>(part.size()));
    std::string text;
    static constexpr std::string_view kUnits[] = {"si"};
    XmlDocument::stream(std::move(part), kUnits, [&](const XmlDocument& doc, XmlDocument::Node unit) {
        // An item within an item is an item of its own, as everywhere in the part.
        for (XmlDocument::Node si = unit; si < doc.subtreeEnd(unit); ++si) {
            if (!doc.isElementNamed(si, "si")) continue;
            if (sharedStrings_.size() >= kMaxSharedStrings) fail("workbook_limits");
            runTexts(doc, si, budget, text);
            sharedStrings_.push_back(unescapedText(text));
        }
    });
}

void XlsxRead::readStyles(const XmlDocument& doc) {
    for (const XmlDocument::Node n : doc.elements(doc.document(), "numFmt")) {
        const auto id = readInteger(doc.attribute(n, "numFmtId").value_or(std::string_view()));
        if (!id) continue;
        customFormats_[*id] = fromUtf8(doc.attribute(n, "formatCode").value_or(std::string_view()));
    }
    const auto cellXfs = doc.firstElement(doc.document(), "cellXfs");
    if (!cellXfs) return;
    for (XmlDocument::Node child = doc.firstChild(*cellXfs); child < doc.subtreeEnd(*cellXfs);
         child = doc.nextSibling(child)) {
        if (!doc.isElement(child) || doc.localName(child) != "xf") continue;
        styles_.push_back(readInteger(doc.attribute(child, "numFmtId").value_or(std::string_view())).value_or(0));
    }
}

FormatKind XlsxRead::kindForStyle(std::size_t styleIndex) {
    // One classification per style; an empty style list means format 0 for every cell.
    if (styleKinds_.size() <= styleIndex) styleKinds_.resize(std::max<std::size_t>(styleIndex + 1, styles_.size()));
    auto& cached = styleKinds_[styleIndex];
    if (!cached) {
        const std::int64_t id = styles_.empty() ? 0 : styles_[styleIndex];
        const auto code = customFormats_.find(id);
        cached = formatKind(id, code == customFormats_.end() ? QString() : code->second);
    }
    return *cached;
}

// What the cells of one sheet have given so far.
struct XlsxRead::SheetCells {
    explicit SheetCells(std::size_t partLength) : budget(partLength) {}

    TextBudget budget;
    // The cells' map nodes come from one arena that grows in blocks: a sheet frees them
    // all at once, and a read does not pay an allocation for each cell.
    std::shared_ptr<std::pmr::monotonic_buffer_resource> arena =
        std::make_shared<std::pmr::monotonic_buffer_resource>(std::size_t(64) << 10);
    ImportSheet::Cells cells{arena.get()};
    // Cells mostly come in order, so the row and the place of a new cell are found from the last ones.
    ImportSheet::Cells::iterator row = cells.end();
    std::string storedText;  // the stored text of a <v> that does not hold exactly one text node
    std::string inlineText;  // one buffer for the texts of every inline-string cell
    SharedTexts inlineTexts;
    std::vector<std::string> mergeRefs;  // met on the way, read after the cells
};

ImportSheet XlsxRead::readSheet(QByteArray part, QString name, bool hidden) {
    SheetCells sheet(static_cast<std::size_t>(part.size()));
    static constexpr std::string_view kUnits[] = {"c", "mergeCell"};
    XmlDocument::stream(std::move(part), kUnits, [&](const XmlDocument& doc, XmlDocument::Node unit) {
        readCells(sheet, doc, unit, doc.subtreeEnd(unit));
    });

    std::vector<ImportRange> merged;
    for (const std::string& refText : sheet.mergeRefs) {
        const std::string_view ref = refText;
        const std::size_t colon = ref.find(':');
        if (colon == std::string_view::npos) {
            reference(ref);
            continue;
        }
        if (ref.find(':', colon + 1) != std::string_view::npos) fail("invalid_merged_cell");
        const Position first = reference(ref.substr(0, colon));
        const Position last = reference(ref.substr(colon + 1));
        if (last.row < first.row || last.column < first.column || last.row >= kMaxRows || last.column >= kMaxColumns)
            fail("invalid_merged_cell");
        merged.push_back({first.row, first.column, last.row, last.column});
    }
    return ImportSheet(std::move(name), hidden, std::move(sheet.cells), std::move(merged), std::move(sheet.arena));
}

// Reads every cell element among the nodes [begin, end), in document order, and keeps
// the merged ranges met there for later.
void XlsxRead::readCells(SheetCells& sheet, const XmlDocument& doc, XmlDocument::Node begin, XmlDocument::Node end) {
    TextBudget& budget = sheet.budget;
    ImportSheet::Cells& cells = sheet.cells;
    ImportSheet::Cells::iterator& row = sheet.row;
    for (XmlDocument::Node c = begin; c < end; ++c) {
        if (!doc.isElementNamed(c, "c")) {
            if (doc.isElementNamed(c, "mergeCell"))
                sheet.mergeRefs.emplace_back(doc.attribute(c, "ref").value_or(std::string_view()));
            continue;
        }
        if (++cellCount_ > kMaxCells) fail("workbook_limits");
        // The attributes "r", "t" and "s" in one pass (names are unique within an element).
        std::string_view r;
        std::optional<std::string_view> type;
        std::string_view s;
        for (std::uint32_t i = 0, count = doc.attributeCount(c); i < count; ++i) {
            const std::string_view attributeName = doc.attributeName(c, i);
            if (attributeName.size() != 1) continue;
            if (attributeName[0] == 'r')
                r = doc.attributeValue(c, i);
            else if (attributeName[0] == 't')
                type = doc.attributeValue(c, i);
            else if (attributeName[0] == 's')
                s = doc.attributeValue(c, i);
        }
        const Position at = reference(r);
        if (at.row >= kMaxRows || at.column >= kMaxColumns) fail("workbook_dimensions");

        std::optional<XmlDocument::Node> v;
        bool formula = false;
        for (XmlDocument::Node child = doc.firstChild(c); child < doc.subtreeEnd(c); child = doc.nextSibling(child)) {
            if (!v && doc.isElementNamed(child, "v"))
                v = child;
            else if (doc.isElementNamed(child, "f"))
                formula = true;
        }
        std::string_view stored;
        if (v) {
            stored = doc.innerText(*v, sheet.storedText);
            budget.take(stored.size());
        }

        const std::int64_t styleIndex = readInteger(s).value_or(0);
        if (styleIndex < 0 || (!styles_.empty() && static_cast<std::uint64_t>(styleIndex) >= styles_.size()))
            fail("invalid_cell_style");

        ImportCell cell;
        bool formulaOnly = false;
        // An empty <v> is no cached result (some writers emit one for every formula),
        // except for a text formula, whose result may truly be the empty text.
        if (formula && (!v || (stored.empty() && type != "str"))) {
            cell = ImportCell::formulaOnly();
            formulaOnly = true;
        } else if (type == "inlineStr") {
            runTexts(doc, c, budget, sheet.inlineText);
            cell = ImportCell(sheet.inlineTexts.text(sheet.inlineText));
        } else if (type == "s") {
            const auto index = v ? readInteger(stored) : std::nullopt;
            if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= sharedStrings_.size())
                fail("invalid_shared_string");
            cell = ImportCell(sharedStrings_[static_cast<std::size_t>(*index)]);
        } else if (type == "b") {
            if (!v || (stored != "0" && stored != "1")) fail("invalid_boolean_cell");
            cell = ImportCell(stored == "1");
        } else if (type == "e") {
            cell = ImportCell(v ? ImportValue(fromUtf8(stored)) : ImportValue(), false,
                              QStringLiteral("spreadsheet_error"));
        } else if (type == "str") {
            cell = ImportCell(v ? unescapedText(stored) : QStringLiteral(""));
        } else if (type == "d") {
            const std::string_view text = stored;
            const auto dateTime = readIsoDateTime(text);
            const std::size_t t = text.find('T');
            if (dateTime && dateFromText(fromUtf8(text.substr(0, t)))) {
                cell = ImportCell(*dateTime);
            } else {
                cell = ImportCell(v ? ImportValue(fromUtf8(stored)) : ImportValue(), false,
                                  QStringLiteral("invalid_date_cell"));
            }
        } else if (v && !stored.empty()) {
            std::string_view text = asciiTrimmed(stored);
            QByteArray unicodeTrimmed;
            if (std::any_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
                unicodeTrimmed = trimmedText(fromUtf8(text)).toUtf8();
                text = std::string_view(unicodeTrimmed.constData(), static_cast<std::size_t>(unicodeTrimmed.size()));
            }
            const FormatKind kind = kindForStyle(static_cast<std::size_t>(styleIndex));
            // A percent cell's number in percent is its decimal digits with the point moved two places:
            // 0.29 gives 29.0, where 0.29 × 100 in binary gives 28.999999999999996. A finite number
            // whose percent no double holds (1e307 under 0%) is that cell's infinite value, which no
            // field takes; only a text that is no finite number refuses the workbook.
            const bool percent = kind == FormatKind::Percent;
            Number number;
            if (const auto whole = readInteger(text)) {
                number = percent ? scaled(*whole, 100) : Number(*whole);
            } else {
                const auto real = readReal(text, percent ? 2 : 0);
                if (!real) fail("invalid_numeric_cell");
                if (!std::isfinite(*real)) {
                    const auto read = percent ? readReal(text) : real;
                    if (!std::isfinite(*read)) fail("invalid_numeric_cell");
                }
                number = *real;
            }
            cell = formattedCell(number, kind, date1904_);
        }

        if (formula && !formulaOnly && cell.hasValue()) {
            const auto* text = std::get_if<QString>(&cell.value());
            if (!text || !text->isEmpty())
                cell = ImportCell(cell.value(), false,
                                  cell.issue() ? cell.issue() : QStringLiteral("cached_formula_result"), cell.unit());
        }

        if (row == cells.end() || row->first != at.row) {
            row = cells.empty() || cells.rbegin()->first < at.row ? cells.try_emplace(cells.end(), at.row)
                                                                  : cells.try_emplace(at.row).first;
        }
        ImportSheet::Row& columns = row->second;
        if (columns.empty() || columns.rbegin()->first < at.column)
            columns.emplace_hint(columns.end(), at.column, std::move(cell));
        else if (!columns.try_emplace(at.column, std::move(cell)).second)
            fail("duplicate_cell");
    }
}

ImportWorkbook XlsxRead::run() {
    entries_ = archive_.readDirectory();
    if (entries_.size() > kMaxEntries) fail("workbook_limits");
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const ZipEntry& entry = entries_[i];
        total += entry.uncompressedSize;
        if (total > kMaxTotalSize || entry.uncompressedSize > kMaxEntrySize || (entry.flags & 1))
            fail("workbook_limits");
        const std::string name = entry.name.toStdString();
        if (name.find("..") != std::string::npos || name.find('\\') != std::string::npos ||
            name.find(':') != std::string::npos || (!name.empty() && name.front() == '/'))
            fail("invalid_workbook_path");
        if (parts_.count(name)) fail("invalid_workbook_path");
        if (entry.name.toLower().contains("vbaproject")) fail("macros_not_supported");
        parts_.emplace(name, i);
    }

    const XmlDocument wb = *xml("xl/workbook.xml", true);
    if (const auto pr = wb.firstElement(wb.document(), "workbookPr")) {
        const auto flag = wb.attribute(*pr, "date1904");
        date1904_ = flag == "1" || flag == "true";
    }

    {
        const XmlDocument doc = *xml("xl/_rels/workbook.xml.rels", true);
        for (const XmlDocument::Node r : doc.elements(doc.document(), "Relationship")) {
            if (doc.attribute(r, "TargetMode") == "External") continue;
            const auto target = doc.attribute(r, "Target");
            const auto id = doc.attribute(r, "Id");
            if (!target || !id) continue;
            const std::string_view type = doc.attribute(r, "Type").value_or(std::string_view());
            const bool sharedStrings = endsWith(type, "/sharedStrings");
            const bool styles = endsWith(type, "/styles");
            if (!endsWith(type, "/worksheet") && !sharedStrings && !styles) {
                // A chart sheet, dialog sheet or macro sheet: its sheet entry is passed over.
                for (const char* kind : {"/chartsheet", "/dialogsheet", "/xlMacrosheet", "/xlIntlMacrosheet"})
                    if (endsWith(type, kind)) otherSheetRelationships_.emplace(*id);
                continue;
            }
            std::string path = partPathOf(*target);
            if (sharedStrings) sharedStringsPath_ = path;
            if (styles) stylesPath_ = path;
            relationships_[std::string(*id)] = std::move(path);
        }
    }

    if (auto part = sharedStringsPath_ ? partText(*sharedStringsPath_, true) : partText("xl/sharedStrings.xml", false))
        readSharedStrings(std::move(*part));
    if (const auto part = stylesPath_ ? xml(*stylesPath_, true) : xml("xl/styles.xml", false)) readStyles(*part);

    std::vector<ImportSheet> sheets;
    for (const XmlDocument::Node s : wb.elements(wb.document(), "sheet")) {
        if (sheets.size() >= kMaxSheets) fail("workbook_limits");
        std::optional<std::string_view> id;
        for (std::uint32_t i = 0; i < wb.attributeCount(s); ++i) {
            const std::string_view qualified = wb.attributeName(s, i);
            const std::size_t colon = qualified.rfind(':');
            if ((colon == std::string_view::npos ? qualified : qualified.substr(colon + 1)) == "id") {
                id = wb.attributeValue(s, i);
                break;
            }
        }
        const auto relationship = id ? relationships_.find(std::string(*id)) : relationships_.end();
        if (relationship == relationships_.end()) {
            if (id && otherSheetRelationships_.count(std::string(*id))) continue;
            fail("missing_sheet_relationship");
        }
        QByteArray part = *partText(relationship->second, true);
        const auto nameAttribute = wb.attribute(s, "name");
        QString name = nameAttribute ? fromUtf8(*nameAttribute)
                                     : QStringLiteral("Sheet %1").arg(static_cast<qsizetype>(sheets.size() + 1));
        const auto state = wb.attribute(s, "state");
        sheets.push_back(readSheet(std::move(part), std::move(name), state && *state != "visible"));
    }
    if (sheets.empty()) fail("no_worksheets");
    return ImportWorkbook{std::move(sheets)};
}

const ImportCell kEmptyCell;

// The table behind the cells' issue and unit indexes. It is filled with the texts the
// reader gives and takes any other text once, up to its capacity; readers scan the
// filled slots without a lock, a new text is added under one.
class CellTexts {
public:
    CellTexts() {
        for (const char* text : {"min", "%", "cached_formula_result", "spreadsheet_error", "invalid_date_cell",
                                 "invalid_excel_date", "time_outside_day"})
            slots_[count_++] = QString::fromLatin1(text);
    }

    std::uint8_t index(const std::optional<QString>& text) {
        if (!text) return 0;
        if (const auto found = find(*text, 1, count_.load(std::memory_order_acquire))) return *found;
        const std::lock_guard<std::mutex> lock(mutex_);
        const std::size_t filled = count_.load(std::memory_order_relaxed);
        if (const auto found = find(*text, 1, filled)) return *found;
        if (filled >= slots_.size()) throw std::length_error("too many distinct cell issue and unit texts");
        slots_[filled] = *text;
        count_.store(filled + 1, std::memory_order_release);
        return static_cast<std::uint8_t>(filled);
    }

    const std::optional<QString>& text(std::uint8_t index) const noexcept { return slots_[index]; }

private:
    std::optional<std::uint8_t> find(const QString& text, std::size_t from, std::size_t to) const {
        for (std::size_t i = from; i < to; ++i)
            if (*slots_[i] == text) return static_cast<std::uint8_t>(i);
        return std::nullopt;
    }

    std::array<std::optional<QString>, 256> slots_;  // slot 0 stays none
    std::atomic<std::size_t> count_{1};
    std::mutex mutex_;
};

CellTexts& cellTexts() {
    static CellTexts texts;
    return texts;
}

}  // namespace

std::uint8_t import_detail::cellTextIndex(const std::optional<QString>& text) { return cellTexts().index(text); }

const std::optional<QString>& import_detail::cellText(std::uint8_t index) noexcept { return cellTexts().text(index); }

// ---------------------------------------------------------------- public surface

QDate ImportDateTime::date() const {
    const Civil c = civilFromDays(floorDiv(micros, kMicrosPerDay));
    return QDate(c.year, int(c.month), int(c.day));
}

bool importValueFinite(const ImportValue& value) {
    const auto* d = std::get_if<double>(&value);
    return !d || std::isfinite(*d);
}

QString importValueText(const ImportValue& value) {
    struct Visitor {
        QString operator()(std::monostate) const { return QString(); }
        QString operator()(const QString& s) const { return s; }
        QString operator()(std::int64_t i) const { return QString::number(i); }
        QString operator()(double d) const {
            if (std::isnan(d)) return QStringLiteral("NaN");
            if (std::isinf(d)) return d > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
            return QString::fromStdString(writeDouble(d));
        }
        QString operator()(bool b) const { return b ? QStringLiteral("true") : QStringLiteral("false"); }
        QString operator()(const ImportDateTime& t) const {
            const std::int64_t days = floorDiv(t.micros, kMicrosPerDay);
            const std::int64_t inDay = t.micros - days * kMicrosPerDay;
            const Civil c = civilFromDays(days);
            const std::int64_t seconds = inDay / 1'000'000;
            const std::int64_t micro = inDay % 1'000'000;
            char text[48];
            const int n = std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", c.year, c.month, c.day,
                                        int(seconds / 3600), int((seconds / 60) % 60), int(seconds % 60));
            QString out = QString::fromLatin1(text, n);
            if (micro % 1000 == 0)
                std::snprintf(text, sizeof text, ".%03d", int(micro / 1000));
            else
                std::snprintf(text, sizeof text, ".%06d", int(micro));
            out += QString::fromLatin1(text);
            if (t.utc) out += u'Z';
            return out;
        }
    };
    return std::visit(Visitor{}, value);
}

bool ImportCell::isNonEmpty() const {
    if (formulaWithoutValue_) return true;
    if (!hasValue()) return false;
    const auto* text = std::get_if<QString>(&value_);
    return !text || !text->isEmpty();
}

ImportSheet::ImportSheet(const ImportSheet& other)
    : name_(other.name_),
      hidden_(other.hidden_),
      cells_(other.cells_),
      merged_(other.merged_),
      rowCount_(other.rowCount_),
      columnCount_(other.columnCount_) {}

ImportSheet& ImportSheet::operator=(const ImportSheet& other) {
    if (this != &other) *this = ImportSheet(other);
    return *this;
}

// The maps keep the memory they were built in, so a sheet is moved into this place
// whole rather than its cells into this sheet's memory.
ImportSheet& ImportSheet::operator=(ImportSheet&& other) noexcept {
    if (this != &other) {
        std::destroy_at(this);
        std::construct_at(this, std::move(other));
    }
    return *this;
}

ImportSheet::ImportSheet(QString name, bool hidden, Cells cells, std::vector<ImportRange> merged,
                         std::shared_ptr<std::pmr::memory_resource> arena)
    : name_(std::move(name)),
      hidden_(hidden),
      arena_(std::move(arena)),
      cells_(std::move(cells)),
      merged_(std::move(merged)) {
    for (const auto& [row, columns] : cells_) {
        for (const auto& [column, cell] : columns) {
            if (!cell.isNonEmpty()) continue;
            rowCount_ = std::max(rowCount_, row + 1);
            columnCount_ = std::max(columnCount_, column + 1);
        }
    }
}

const ImportCell& ImportSheet::cell(int row, int column) const {
    const auto r = cells_.find(row);
    if (r == cells_.end()) return kEmptyCell;
    const auto c = r->second.find(column);
    return c == r->second.end() ? kEmptyCell : c->second;
}

ImportTable ImportSheet::table(int headerRows, int headerStart) const {
    if (headerStart < 0 || headerRows < 1 || headerRows > 8 || headerStart + headerRows > rowCount_)
        throw FormatError(QStringLiteral("invalid_header_selection"));
    // The value each header cell shows: its own, or else that of the first merged
    // range covering it. One pass over the ranges, each band cell resolved once,
    // however many ranges the sheet has.
    std::vector<std::vector<ImportValue>> band(static_cast<std::size_t>(headerRows),
                                               std::vector<ImportValue>(static_cast<std::size_t>(columnCount_)));
    std::vector<std::set<int>> open(static_cast<std::size_t>(headerRows));
    for (int i = 0; i < headerRows; ++i) {
        for (int column = 0; column < columnCount_; ++column) {
            const ImportCell& own = cell(headerStart + i, column);
            if (own.hasValue())
                band[i][column] = own.value();
            else
                open[i].insert(column);
        }
    }
    for (const ImportRange& r : merged_) {
        for (int row = std::max(r.firstRow, headerStart); row <= std::min(r.lastRow, headerStart + headerRows - 1);
             ++row) {
            std::set<int>& columns = open[static_cast<std::size_t>(row - headerStart)];
            for (auto c = columns.lower_bound(r.firstColumn); c != columns.end() && *c <= r.lastColumn;) {
                band[row - headerStart][*c] = cell(r.firstRow, r.firstColumn).value();
                c = columns.erase(c);
            }
        }
    }
    ImportTable table;
    table.sheetName = name_;
    for (int column = 0; column < columnCount_; ++column) {
        QStringList texts;
        for (int i = 0; i < headerRows; ++i) {
            // A number that no double holds names nothing: the header is written without it.
            if (!importValueFinite(band[i][column])) continue;
            const QString text = trimmedText(importValueText(band[i][column]));
            if (!text.isEmpty() && !texts.contains(text)) texts.append(text);
        }
        table.headers.append(texts.join(u' '));
    }
    for (auto r = cells_.lower_bound(headerStart + headerRows); r != cells_.end(); ++r) {
        std::vector<ImportCell> row;
        row.reserve(static_cast<std::size_t>(columnCount_));
        bool keep = false;
        for (int column = 0; column < columnCount_; ++column) {
            const ImportCell& c = cell(r->first, column);
            if (c.formulaWithoutValue() || !trimmedText(importValueText(c.value())).isEmpty()) keep = true;
            row.push_back(c);
        }
        if (!keep) continue;
        table.rows.push_back(std::move(row));
        table.rowNumbers.push_back(r->first + 1);
    }
    return table;
}

ImportWorkbook ImportWorkbookReader::readXlsx(const QByteArray& bytes) const {
    if (bytes.size() < kMinFileLength || bytes.size() > kMaxFileLength || bytes[0] != 'P' || bytes[1] != 'K')
        fail("unsupported_or_large_workbook");
    return XlsxRead(bytes).run();
}

QCoro::Task<ImportWorkbook> readWorkbook(QByteArray bytes) {
    // Not a coroutine itself: GCC 12 destroys a lambda temporary inside a co_await expression twice.
    return runInWorker([bytes = std::move(bytes)] { return ImportWorkbookReader().readXlsx(bytes); });
}

std::optional<QDate> parseImportDate(const ImportValue& value) {
    if (const auto* t = std::get_if<ImportDateTime>(&value)) return t->date();
    if (const auto* s = std::get_if<QString>(&value)) return dateFromText(*s);
    return std::nullopt;
}

}  // namespace thalassix
