#pragma once
// Bounded waits for tests: nothing here can hang a test run.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFuture>
#include <QTemporaryDir>
#include <QTimer>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace thxtest {

// Spins the event loop until `done` holds or the time runs out; returns whether it held.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs a coroutine to its end on the event loop, at most `timeoutMs`.
// Rethrows what the task threw; throws std::runtime_error on a time-out.
// The outcome lives in shared state, so a task that finishes after a time-out writes nowhere dangerous.
template <typename T>
struct TaskOutcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
};

template <typename T>
T runTask(QCoro::Task<T> task, int timeoutMs = 60000) {
    auto state = std::make_shared<TaskOutcome<T>>();
    auto wrapper = [](QCoro::Task<T> t, std::shared_ptr<TaskOutcome<T>> st) -> QCoro::Task<void> {
        try {
            st->value.emplace(co_await std::move(t));
        } catch (...) {
            st->error = std::current_exception();
        }
        st->finished = true;
    };
    auto running = wrapper(std::move(task), state);
    if (!waitUntil([&] { return state->finished; }, timeoutMs)) throw std::runtime_error("task timed out");
    if (state->error) std::rethrow_exception(state->error);
    return std::move(*state->value);
}

inline void runTask(QCoro::Task<void> task, int timeoutMs = 60000) {
    auto wrapped = [](QCoro::Task<void> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    runTask<bool>(wrapped(std::move(task)), timeoutMs);
}

}  // namespace thxtest
