#pragma once
// Runs a coroutine to its end on the event loop, at most `timeoutMs`: its result, or none when it
// threw or did not end in time. The benches' one way to wait for an asynchronous step.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <QCoro/QCoroTask>

#include <optional>

namespace bench {

template <typename T>
std::optional<T> wait(QCoro::Task<T> task, int timeoutMs = 120000) {
    std::optional<T> result;
    bool done = false;
    auto run = [&]() -> QCoro::Task<void> {
        try {
            result = co_await std::move(task);
        } catch (...) {}
        done = true;
    };
    auto running = run();
    QDeadlineTimer deadline(timeoutMs);
    while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return result;
}

}  // namespace bench
