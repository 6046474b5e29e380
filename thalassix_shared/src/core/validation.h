#pragma once
// The value rules of the logbook, shared by the store, the editors, the import
// and the sync apply: a record that one of them accepts is accepted by all.
// Every rule raises DataValidationException with its code; none changes anything.

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace thalassix {

// One of the ASCII digits 0-9 (never another script's digit, as a locale-aware test would take).
inline bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// Text limits count UTF-16 code units; this counts them on UTF-8 bytes.
qsizetype utf16Length(std::string_view utf8);

// Whether `text` is well-formed UTF-8: no stray or cut-off byte, no overlong form, no encoded
// surrogate, nothing beyond U+10FFFF. The one check of every text that is stored or read in.
bool isValidUtf8(std::string_view text);
inline bool isValidUtf8(const Json& value) {
    return !value.is_string() || isValidUtf8(std::string_view(value.get_ref<const std::string&>()));
}
// Whether every text in `value` (member names included, at every depth) is well-formed UTF-8.
bool textsAreUtf8(const Json& value);
// Raises `code` when a text member of the record is not well-formed UTF-8 (null, numbers and
// other types are left to the other rules).
void requireUtf8Texts(const Json& record, const char* code);

// The whole number a value names, taken without rounding: an integer as it is (an unsigned one
// up to 2^63 - 1), a floating-point number that is whole and within the 64-bit range, a text
// (trimmed, "," read as ".") whose decimal literal names a whole number within that range,
// digit for digit (so the text 9007199254740993 stays that number, which no double holds).
// None for anything else: not whole, beyond 64 bits, no number at all.
std::optional<std::int64_t> exactInteger(const Json& value);

// `text` without white space (Unicode White_Space) at both ends.
std::string trimBlanks(std::string_view text);

// A "yyyy-mm-dd" text naming a real day of the proleptic Gregorian calendar.
bool isDate(const Json& value);
inline bool isDate(const QString& value) { return isDate(Json(value.toStdString())); }

// None, a blank text: none. A number: its double. A text: trimmed, "," read as
// ".", a decimal literal. Anything else, or a non-finite result: "invalid_number".
std::optional<double> optionalNumber(const Json& value);

// Rules of a dive record map (date, start time, status, depth, duration).
void validateDive(const Json& dive);

// Rules of a cylinder record map (gases, volume and pressures, label).
void validateCylinder(const Json& cylinder);

// Checks one custom value against the definition's `kind` and answers the
// value to store: null, a double, an integer, a boolean or a text.
Json validateFieldValue(const Json& definition, const Json& value);

// validateDive, then a copy whose numeric columns hold the numbers the rule
// accepted (duration_s as an integer), never the text they were given as.
Json normalizeDive(const Json& dive);

// validateCylinder, then a copy whose numeric columns hold the accepted numbers.
Json normalizeCylinder(const Json& cylinder);

}  // namespace thalassix
