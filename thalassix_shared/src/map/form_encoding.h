#pragma once
// The query values of the online searches, in application/x-www-form-urlencoded
// UTF-8: unreserved characters stay, a blank becomes "+", every other byte %XX.

#include <QString>

namespace thalassix {

inline QString formEncoded(const QString& value) {
    QString out;
    for (const char c : value.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.' ||
            u == '_' || u == '*')
            out += QLatin1Char(c);
        else if (u == ' ')
            out += QLatin1Char('+');
        else
            out += QStringLiteral("%%1").arg(u, 2, 16, QLatin1Char('0')).toUpper();
    }
    return out;
}

}  // namespace thalassix
