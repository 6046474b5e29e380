#pragma once
// Small rules shared by the store's source files; not for use elsewhere.

#include "wallet/attachment_checks.h"

#include <QString>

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

}  // namespace thalassix::brevet
