#pragma once
// Background workers: every data operation runs on one shared pool, takes its
// arguments by value and answers by value. A QException thrown in the worker
// (DataValidationException, FormatError, StorageError) reaches the awaiting
// coroutine unchanged.

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <type_traits>
#include <utility>

namespace thalassix {

QThreadPool* dataPool();

// co_await runInWorker([=] { ... return value; });
template <typename F>
auto runInWorker(F f) -> QCoro::Task<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    QFuture<R> future = QtConcurrent::run(dataPool(), std::move(f));
    if constexpr (std::is_void_v<R>) {
        co_await future;
        future.waitForFinished();  // rethrows a worker's exception
    } else {
        // Awaiting the future itself would copy its result out (a whole snapshot); it is moved instead.
        co_await QFuture<void>(future);
        future.waitForFinished();  // rethrows a worker's exception
        co_return future.takeResult();
    }
}

}  // namespace thalassix
