#include "core/validation.h"
#include "core/json.h"

#include "core/errors.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace thalassix {
namespace {

// The parts of a decimal literal: optional sign, digits with an optional fraction or a fraction
// alone, optional exponent (its magnitude counted up to 10^8). None when the text is no such literal.
struct DecimalLiteral {
    bool negative = false;
    size_t start = 0;        // the mantissa's first digit or point
    size_t mantissaEnd = 0;  // just past the mantissa
    size_t intDigits = 0;
    size_t fracDigits = 0;
    long long exponent = 0;
};

std::optional<DecimalLiteral> scanLiteral(std::string_view text) {
    DecimalLiteral l;
    size_t i = 0;
    const size_t n = text.size();
    if (i < n && (text[i] == '+' || text[i] == '-')) l.negative = text[i++] == '-';
    l.start = i;
    while (i < n && asciiDigit(text[i])) ++i, ++l.intDigits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && asciiDigit(text[i])) ++i, ++l.fracDigits;
    }
    if (l.intDigits + l.fracDigits == 0) return std::nullopt;
    l.mantissaEnd = i;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
        size_t expDigits = 0;
        while (i < n && asciiDigit(text[i])) {
            if (l.exponent < 100000000) l.exponent = l.exponent * 10 + (text[i] - '0');
            ++i, ++expDigits;
        }
        if (expDigits == 0) return std::nullopt;
        if (expNegative) l.exponent = -l.exponent;
    }
    if (i != n) return std::nullopt;
    return l;
}

// A decimal literal's value. None when the text is no such literal or its value is too large
// for a double; a value too small reads as zero.
std::optional<double> parseDecimal(const std::string& text) {
    const auto literal = scanLiteral(text);
    if (!literal) return std::nullopt;
    const auto [negative, start, mantissaEnd, intDigits, fracDigits, exponent] = *literal;
    const size_t n = text.size();

    double value = 0;
    const char* first = text.data() + start;
    const char* last = text.data() + n;
    const auto [end, ec] = std::from_chars(first, last, value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the position of the first
        // significant digit; from_chars leaves the value untouched here.
        long long position = 0;  // decimal exponent of the first significant digit
        long long digitIndex = 0;
        bool found = false;
        for (size_t k = start; k < mantissaEnd && !found; ++k) {
            if (text[k] == '.') continue;
            if (text[k] != '0')
                found = true;
            else
                ++digitIndex;
        }
        position = static_cast<long long>(intDigits) - digitIndex - 1 + exponent;
        if (position > 0) return std::nullopt;
        return negative ? -0.0 : 0.0;
    }
    if (ec != std::errc() || end != last) return std::nullopt;
    return negative ? -value : value;
}

bool isWhole(double v) { return std::isfinite(v) && v == std::round(v); }

// Whole doubles inside the int64 range convert exactly; 2^63 itself does not fit.
bool fitsInt64(double v) { return v >= -9223372036854775808.0 && v < 9223372036854775808.0; }

// Whether an integer comes back unchanged from a REAL column: every one does up to 2^53, and
// beyond that only those a double holds (9007199254740993 comes back as 9007199254740992).
bool keptAsDouble(std::int64_t n) {
    const double d = static_cast<double>(n);
    return fitsInt64(d) && static_cast<std::int64_t>(d) == n;
}

// The whole number a decimal literal names, read digit by digit; none when it is no literal,
// not whole, or beyond the 64-bit range.
std::optional<std::int64_t> wholeLiteral(std::string_view text) {
    const auto literal = scanLiteral(text);
    if (!literal) return std::nullopt;
    const bool negative = literal->negative;
    const long long fracDigits = static_cast<long long>(literal->fracDigits);
    const long long exponent = literal->exponent;

    // The significant digits, and the power of ten that follows the last of them.
    std::string digits;
    for (size_t k = literal->start; k < literal->mantissaEnd; ++k)
        if (text[k] != '.') digits += text[k];
    const size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    const size_t last = digits.find_last_not_of('0');
    const long long scale = exponent - fracDigits + static_cast<long long>(digits.size() - 1 - last);
    if (scale < 0) return std::nullopt;
    // Twenty digits are at least 10^19, beyond 2^63; nineteen always fit 64 unsigned bits.
    if (static_cast<long long>(last - first + 1) + scale > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (size_t k = first; k <= last; ++k) value = value * 10 + std::uint64_t(digits[k] - '0');
    for (long long k = 0; k < scale; ++k) value *= 10;
    const std::uint64_t bound = negative ? std::uint64_t(1) << 63 : std::uint64_t(INT64_MAX);
    if (value > bound) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(value);
    return value == bound ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(value);
}

void requireNonNegative(const Json& record, const char* key) {
    const auto n = optionalNumber(jsonMember(record, key));
    require(!n || *n >= 0, "invalid_number");
}

bool isTime(const Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 5 || s[2] != ':') return false;
    if (!asciiDigit(s[0]) || !asciiDigit(s[1]) || !asciiDigit(s[3]) || !asciiDigit(s[4])) return false;
    const int hours = (s[0] - '0') * 10 + (s[1] - '0');
    const int minutes = (s[3] - '0') * 10 + (s[4] - '0');
    return hours <= 23 && minutes <= 59;
}

bool blankText(const Json& value) {
    if (!value.is_string()) return true;
    return trimBlanks(value.get_ref<const std::string&>()).empty();
}

// Replaces a present key's value by the number the rule read from it.
void putNumber(Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end()) return;
    const auto n = optionalNumber(*it);
    *it = n ? Json(*n) : Json(nullptr);
}

}  // namespace

bool isValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII sixteen or eight bytes at a time.
#if defined(__SSE2__) || defined(_M_X64)
        if (i + 16 <= n && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))) == 0) {
            i += 16;
            continue;
        }
#endif
        if (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t min;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0)
            len = 2, min = 0x80, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            len = 3, min = 0x800, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            len = 4, min = 0x10000, cp = c & 0x07;
        else
            return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

bool textsAreUtf8(const Json& value) {
    switch (value.type()) {
    case Json::value_t::string:
        return isValidUtf8(std::string_view(value.get_ref<const std::string&>()));
    case Json::value_t::object:
        for (const auto& item : value.items())
            if (!isValidUtf8(std::string_view(item.key())) || !textsAreUtf8(item.value())) return false;
        return true;
    case Json::value_t::array:
        for (const Json& element : value)
            if (!textsAreUtf8(element)) return false;
        return true;
    default:
        return true;
    }
}

void requireUtf8Texts(const Json& record, const char* code) {
    if (!record.is_object()) return;
    for (const auto& item : record.items()) require(isValidUtf8(item.value()), code);
}

std::optional<std::int64_t> exactInteger(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!isWhole(d) || !fitsInt64(d)) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    if (!value.is_string()) return std::nullopt;
    std::string text = trimBlanks(value.get_ref<const std::string&>());
    for (char& c : text)
        if (c == ',') c = '.';
    return wholeLiteral(text);
}

qsizetype utf16Length(std::string_view utf8) {
    qsizetype units = 0;
    for (const char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;  // four-byte sequences are surrogate pairs
    }
    return units;
}

std::string trimBlanks(std::string_view t) {
    auto asciiSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t b = 0, e = t.size();
    while (b < e && asciiSpace(t[b])) ++b;
    while (e > b && asciiSpace(t[e - 1])) --e;
    if (b == e) return {};
    if (static_cast<unsigned char>(t[b]) < 0x80 && static_cast<unsigned char>(t[e - 1]) < 0x80)
        return std::string(t.substr(b, e - b));
    return QString::fromUtf8(t.data() + b, qsizetype(e - b)).trimmed().toStdString();
}

bool isDate(const Json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (const size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!asciiDigit(s[i])) return false;
    const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    const int month = (s[5] - '0') * 10 + (s[6] - '0');
    const int day = (s[8] - '0') * 10 + (s[9] - '0');
    if (month < 1 || month > 12 || day < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int last = month == 2 && leap ? 29 : kDays[month - 1];
    return day <= last;
}

std::optional<double> optionalNumber(const Json& value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number()) {
        const double d = value.get<double>();
        require(std::isfinite(d), "invalid_number");
        return d;
    }
    require(value.is_string(), "invalid_number");
    std::string text = trimBlanks(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    for (char& c : text)
        if (c == ',') c = '.';
    const auto parsed = parseDecimal(text);
    require(parsed.has_value() && std::isfinite(*parsed), "invalid_number");
    return parsed;
}

void validateDive(const Json& dive) {
    require(isDate(jsonMember(dive, "date")), "invalid_date");
    const Json& startTime = jsonMember(dive, "start_time");
    require(startTime.is_null() || isTime(startTime), "invalid_time");
    const Json& status = jsonMember(dive, "status");
    require(status == "draft" || status == "planned" || status == "completed" || status == "archived",
            "invalid_status");
    requireNonNegative(dive, "max_depth_m");
    const Json& durationValue = jsonMember(dive, "duration_s");
    const auto duration = optionalNumber(durationValue);
    require(!duration || *duration >= 0, "invalid_number");
    // The column is INTEGER and the backup writes it as an integer: a whole number beyond
    // 64 bits would stay a REAL there, and no backup of the logbook would restore again. A text
    // is read digit by digit, never rounded through a double on its way.
    require(!duration || exactInteger(durationValue).has_value(), "invalid_duration");
    // Every text the dive stores (title, site, notes, source, time zone and the rest).
    requireUtf8Texts(dive, "invalid_text");
}

void validateCylinder(const Json& cylinder) {
    const auto oxygen = optionalNumber(jsonMember(cylinder, "oxygen_pct"));
    const auto helium = optionalNumber(jsonMember(cylinder, "helium_pct"));
    require(oxygen && helium && *oxygen >= 0 && *oxygen <= 100 && *helium >= 0 && *helium <= 100 &&
                *oxygen + *helium <= 100,
            "invalid_gas");
    for (const char* key : {"volume_l", "start_bar", "end_bar"}) requireNonNegative(cylinder, key);
    const Json& label = jsonMember(cylinder, "label");
    require(!blankText(label) && isValidUtf8(label), "name_required");
    requireUtf8Texts(cylinder, "invalid_text");
}

Json validateFieldValue(const Json& definition, const Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return nullptr;
    const Json& kind = jsonMember(definition, "kind");
    if (kind == "decimal") {
        const auto n = optionalNumber(value);
        return n ? Json(*n) : Json(nullptr);
    }
    if (kind == "integer") {
        // A text of blanks is no value here, as for every other kind.
        if (!value.is_number_integer() && !optionalNumber(value)) return nullptr;
        // The value column is REAL: the integer must come back from it as it went in, as the
        // backup and its restore read it there.
        const auto n = exactInteger(value);
        require(n && keptAsDouble(*n), "invalid_integer");
        return Json(*n);
    }
    if (kind == "boolean") {
        require(value.is_boolean(), "invalid_boolean");
        return value;
    }
    if (kind == "date") {
        require(isDate(value), "invalid_date");
        return value;
    }
    if (kind == "text") {
        require(value.is_string() && isValidUtf8(value) && utf16Length(value.get_ref<const std::string&>()) <= 10000,
                "invalid_text");
        return value;
    }
    throw DataValidationException("invalid_field_type");
}

Json normalizeDive(const Json& dive) {
    validateDive(dive);
    Json copy = dive;
    putNumber(copy, "max_depth_m");
    // The rule admits only durations that an INTEGER column holds, so each becomes an integer.
    const auto it = copy.find("duration_s");
    if (it != copy.end() && it->is_number_unsigned()) {
        *it = it->get<std::int64_t>();
    } else if (it != copy.end() && !it->is_number_integer()) {
        *it = optionalNumber(*it) ? Json(*exactInteger(*it)) : Json(nullptr);
    }
    return copy;
}

Json normalizeCylinder(const Json& cylinder) {
    validateCylinder(cylinder);
    Json copy = cylinder;
    for (const char* key : {"volume_l", "oxygen_pct", "helium_pct", "start_bar", "end_bar"}) putNumber(copy, key);
    return copy;
}

}  // namespace thalassix
