#pragma once
// Shared pieces of the account tests: the outcome of a task as a code, and
// answers of an exact size.

#include "account/service_transport.h"
#include "core/errors.h"
#include "test_support.h"

#include <QByteArray>
#include <QString>

#include <exception>
#include <ostream>

// Readable QString values in test failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace thxtest {

// The code a task failed with, "ok" when it succeeded, or a marker for other failures.
template <typename T>
QString outcome(QCoro::Task<T> task, int timeoutMs = 60000) {
    try {
        runTask(std::move(task), timeoutMs);
    } catch (const thalassix::DataValidationException& e) {
        return e.code();
    } catch (const thalassix::TransportFailure&) {
        return QStringLiteral("<transport failure>");
    } catch (const std::exception& e) {
        return QStringLiteral("<other: ") + QString::fromUtf8(e.what()) + QLatin1Char('>');
    }
    return QStringLiteral("ok");
}

// A JSON object text of exactly `size` bytes: {"p":"xxx…"}.
inline QByteArray objectOfSize(qsizetype size) {
    return QByteArray("{\"p\":\"") + QByteArray(size - 8, 'x') + QByteArray("\"}");
}

}  // namespace thxtest
