#pragma once
// Shared pieces of the account tests: the outcome of a task as a code, the
// outcomes of tasks run together, and answers of an exact size.

#include "account/service_transport.h"
#include "core/errors.h"
#include "test_support.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>

#include <cstddef>
#include <exception>
#include <memory>
#include <ostream>
#include <vector>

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

// The outcome of one request and how long it ran.
struct TimedOutcome {
    QString result;
    qint64 elapsedMs = 0;
};

// Runs the tasks at the same time and puts their outcomes, in the order given, into `results`: the
// code a task failed with, "ok" or "<other failure>". False when they had not all ended within
// `timeoutMs`.
inline bool timedOutcomesTogether(std::vector<QCoro::Task<thalassix::Json>> tasks, int timeoutMs,
                                  std::vector<TimedOutcome>& results) {
    auto into = std::make_shared<std::vector<TimedOutcome>>(tasks.size());
    auto left = std::make_shared<std::size_t>(tasks.size());
    std::vector<QCoro::Task<void>> running;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        auto one = [](QCoro::Task<thalassix::Json> task, std::shared_ptr<std::vector<TimedOutcome>> into,
                      std::size_t at, std::shared_ptr<std::size_t> count) -> QCoro::Task<void> {
            QElapsedTimer clock;
            clock.start();
            QString result = QStringLiteral("ok");
            try {
                co_await std::move(task);
            } catch (const thalassix::DataValidationException& e) {
                result = e.code();
            } catch (...) {
                result = QStringLiteral("<other failure>");
            }
            (*into)[at] = TimedOutcome{result, clock.elapsed()};
            --*count;
        };
        running.push_back(one(std::move(tasks[i]), into, i, left));
    }
    const bool ended = waitUntil([&] { return *left == 0; }, timeoutMs);
    results = *into;
    return ended;
}

// A JSON object text of exactly `size` bytes: {"p":"xxx…"}.
inline QByteArray objectOfSize(qsizetype size) {
    return QByteArray("{\"p\":\"") + QByteArray(size - 8, 'x') + QByteArray("\"}");
}

}  // namespace thxtest
