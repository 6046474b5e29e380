#pragma once
// Small rules shared by the store's source files; not for use elsewhere.

#include "core/json.h"
#include "core/validation.h"
#include "wallet/attachment_checks.h"

#include <QRegularExpression>
#include <QString>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace thalassix::brevet {

inline void check(bool condition, const char* code) {
    if (!condition) throw BrevetException(code);
}

// 64 lower-case hexadecimal digits.
inline bool isDigest(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Trimmed of white space at both ends; lengths are then counted in UTF-16 code units.
inline QString trimmed(const std::string& text) { return QString::fromStdString(text).trimmed(); }

// A date-time that an ISO-8601 reader takes: YYYY-MM-DD, optionally followed by
// "T" or a blank and HH:MM, seconds, a fraction after "." or ",", and "Z" or an
// offset (+HH, +HH:MM, +HHMM); every part must name a real day and time.
inline bool isIsoDateTime(const Json& value) {
    if (!value.is_string()) return false;
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4}-[0-9]{2}-[0-9]{2})(?:[T ]([0-9]{2}):([0-9]{2})(?::([0-9]{2})(?:[.,][0-9]+)?)?"
                       "(?:[zZ]|[+-]([0-9]{2})(?::?([0-9]{2}))?)?)?")));
    const auto match = pattern.match(QString::fromStdString(value.get<std::string>()));
    if (!match.hasMatch() || !isDate(Json(match.captured(1).toStdString()))) return false;
    auto within = [&](int group, int high) {
        return match.captured(group).isEmpty() || match.captured(group).toInt() <= high;
    };
    return within(2, 23) && within(3, 59) && within(4, 59) && within(5, 23) && within(6, 59);
}

}  // namespace thalassix::brevet
