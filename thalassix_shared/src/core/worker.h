#pragma once
// Background workers: every data operation runs on one shared pool, takes its
// arguments by value and answers by value. A QException thrown in the worker
// (DataValidationException, FormatError, StorageError) reaches the awaiting
// coroutine unchanged. The awaiting coroutine always resumes from the event
// loop, also when the worker was done before it was awaited.

#include "core/event_loop_await.h"

#include <QPromise>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <memory>
#include <type_traits>
#include <utility>

namespace thalassix {

QThreadPool* dataPool();

// Hands the memory that a large free left unused back to the system (where the C
// library can: glibc keeps freed pages of its heap otherwise). Call it on a
// worker after freeing a snapshot's worth of rows, never on the window's thread.
void returnFreedMemory();

// Frees `value` on a worker, so that a large one (a preview's plan, a table of
// many rows) costs the window's thread nothing; its pages go back afterwards.
template <typename T>
void releaseInWorker(T value) {
    // Moved into the task, so nothing of it stays with the caller; a shared pointer, since the
    // pool's task must be copyable.
    dataPool()->start([held = std::make_shared<T>(std::move(value))]() mutable {
        held.reset();
        returnFreedMemory();
    });
}

// co_await runInWorker([=] { ... return value; });
template <typename F>
auto runInWorker(F f) -> QCoro::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    QFuture<R> future = QtConcurrent::run(dataPool(), std::move(f));
    // Awaiting the future itself would copy its result out (a whole snapshot); it is moved instead.
    auto done = onEventLoop(QFuture<void>(future));
    co_await done;
    future.waitForFinished();  // rethrows a worker's exception
    if constexpr (!std::is_void_v<R>) co_return future.takeResult();
}

// For work that answers first and finishes afterwards (closing its connection):
// `f` answers a pair {result, rest}. The awaiting caller gets the result as soon
// as the worker has it; `rest` ends on the same worker only after that, so what
// its end does costs the caller nothing. A failure of `f` ends `rest` first.
template <typename F>
auto runInWorkerAnsweringFirst(F f) -> QCoro::Task<typename std::invoke_result_t<F>::first_type> {
    using R = typename std::invoke_result_t<F>::first_type;
    auto work = [f = std::move(f)](QPromise<R>& promise) mutable {
        auto [result, rest] = f();
        promise.addResult(std::move(result));
        promise.finish();  // the caller resumes now; `rest` ends when this returns
    };
    QFuture<R> future = QtConcurrent::run(dataPool(), std::move(work));
    auto done = onEventLoop(QFuture<void>(future));
    co_await done;
    future.waitForFinished();  // rethrows a worker's exception
    co_return future.takeResult();
}

}  // namespace thalassix
