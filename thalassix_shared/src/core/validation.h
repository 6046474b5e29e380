#pragma once
// The value rules of the logbook, shared by the store, the editors, the import
// and the sync apply: a record that one of them accepts is accepted by all.
// Every rule raises DataValidationException with its code; none changes anything.

#include "core/json.h"

#include <QString>

#include <optional>
#include <string>
#include <string_view>

namespace thalassix {

// One of the ASCII digits 0-9 (never another script's digit, as a locale-aware test would take).
inline bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// Text limits count UTF-16 code units; this counts them on UTF-8 bytes.
qsizetype utf16Length(std::string_view utf8);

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
