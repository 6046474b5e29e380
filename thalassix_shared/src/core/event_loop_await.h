#pragma once
// Awaiting that always resumes from the event loop: the code after a co_await never runs inside the
// call that started the work, also when the work was over before it was awaited (a worker that was
// quick, a refusal thrown at once, an answer from a cache).
//
//     co_await nextTurn();
//     auto done = onEventLoop(future);   T result = co_await done;
//     return settled(makeTask(...));

#include <QCoreApplication>
#include <QFuture>
#include <QFutureWatcher>
#include <QMetaObject>
#include <QCoro/QCoroTask>

#include <coroutine>
#include <type_traits>
#include <utility>

namespace thalassix {

// Resumes once the event loop has turned. Its awaiter holds nothing, so it may be a temporary.
inline auto nextTurn() noexcept {
    struct Awaiter {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting) const {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [awaiting] { awaiting.resume(); }, Qt::QueuedConnection);
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{};
}

// Resumes from the event loop once `future` has finished or was cancelled, and gives its result (a
// stored exception is thrown). A watcher reports a future that has finished already by a posted event,
// so this never resumes inside the awaiting call. The awaiter holds a QFuture: keep it named, not a
// temporary of the co_await expression (g++ 12 destroys such temporaries twice).
template <typename T>
auto onEventLoop(QFuture<T> future) {
    struct Awaiter {
        QFuture<T> future;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> awaiting) {
            auto* watcher = new QFutureWatcher<void>();
            QObject::connect(watcher, &QFutureWatcherBase::finished, watcher, [watcher, awaiting] {
                watcher->deleteLater();
                awaiting.resume();
            });
            watcher->setFuture(QFuture<void>(future));
        }
        auto await_resume() {
            future.waitForFinished();  // throws what the work threw
            if constexpr (!std::is_void_v<T>) return future.result();
        }
    };
    return Awaiter{std::move(future)};
}

// The outcome of `task`; when the task had ended before it was handed over, one turn of the event loop
// passes first.
template <typename T>
QCoro::Task<T> settled(QCoro::Task<T> task) {
    if (task.isReady()) co_await nextTurn();
    if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
    } else {
        co_return co_await std::move(task);
    }
}

}  // namespace thalassix
