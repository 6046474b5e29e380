#include "core/validation.h"
#include "core/json.h"

#include "core/errors.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace thalassix {
namespace {

// A decimal literal: optional sign, digits with an optional fraction or a
// fraction alone, optional exponent. None when the text is no such literal or
// its value is too large for a double; a value too small reads as zero.
std::optional<double> parseDecimal(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const size_t start = i;
    size_t intDigits = 0, fracDigits = 0;
    while (i < n && asciiDigit(text[i])) ++i, ++intDigits;
    if (i < n && text[i] == '.') {
        ++i;
        while (i < n && asciiDigit(text[i])) ++i, ++fracDigits;
    }
    if (intDigits + fracDigits == 0) return std::nullopt;
    const size_t mantissaEnd = i;
    long long exponent = 0;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool expNegative = false;
        if (i < n && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
        size_t expDigits = 0;
        while (i < n && asciiDigit(text[i])) {
            if (exponent < 100000000) exponent = exponent * 10 + (text[i] - '0');
            ++i, ++expDigits;
        }
        if (expDigits == 0) return std::nullopt;
        if (expNegative) exponent = -exponent;
    }
    if (i != n) return std::nullopt;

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
    require(!duration || isWhole(*duration), "invalid_duration");
    // The column is INTEGER and the backup writes it as an integer: a whole number beyond
    // 64 bits would stay a REAL there, and no backup of the logbook would restore again.
    if (durationValue.is_number_unsigned())
        require(durationValue.get<std::uint64_t>() <= std::uint64_t(INT64_MAX), "invalid_duration");
    else if (!durationValue.is_number_integer())
        require(!duration || fitsInt64(*duration), "invalid_duration");
}

void validateCylinder(const Json& cylinder) {
    const auto oxygen = optionalNumber(jsonMember(cylinder, "oxygen_pct"));
    const auto helium = optionalNumber(jsonMember(cylinder, "helium_pct"));
    require(oxygen && helium && *oxygen >= 0 && *oxygen <= 100 && *helium >= 0 && *helium <= 100 &&
                *oxygen + *helium <= 100,
            "invalid_gas");
    for (const char* key : {"volume_l", "start_bar", "end_bar"}) requireNonNegative(cylinder, key);
    require(!blankText(jsonMember(cylinder, "label")), "name_required");
}

Json validateFieldValue(const Json& definition, const Json& value) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return nullptr;
    const Json& kind = jsonMember(definition, "kind");
    if (kind == "decimal") {
        const auto n = optionalNumber(value);
        return n ? Json(*n) : Json(nullptr);
    }
    if (kind == "integer") {
        if (value.is_number_integer()) {
            require(!value.is_number_unsigned() || value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX),
                    "invalid_integer");
            // The value column is REAL: the integer must still fit once it is held as a double
            // (within 512 of the bound it rounds up to 2^63), as the restore reads it that way.
            const std::int64_t n = value.get<std::int64_t>();
            require(fitsInt64(static_cast<double>(n)), "invalid_integer");
            return Json(n);
        }
        const auto n = optionalNumber(value);
        // A text of blanks is no value here, as for every other kind.
        if (!n) return nullptr;
        require(isWhole(*n) && fitsInt64(*n), "invalid_integer");
        return Json(static_cast<std::int64_t>(*n));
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
        require(value.is_string() && utf16Length(value.get_ref<const std::string&>()) <= 10000, "invalid_text");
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
        const auto n = optionalNumber(*it);
        *it = n ? Json(static_cast<std::int64_t>(*n)) : Json(nullptr);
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
