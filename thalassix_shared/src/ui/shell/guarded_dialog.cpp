// Leaving a guarded dialog while its work runs is refused.

#include "ui/shell/guarded_dialog.h"

#include "core/event_loop_await.h"

#include <QCloseEvent>
#include <QFuture>
#include <QPromise>
#include <QKeyEvent>

#include <memory>

namespace thalassix {

void GuardedDialog::reject() {
    if (leavingBlocked()) return;
    QDialog::reject();
}

void GuardedDialog::keyPressEvent(QKeyEvent* event) {
    if (leavingBlocked() && event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void GuardedDialog::closeEvent(QCloseEvent* event) {
    if (leavingBlocked()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

QCoro::Task<int> dialogFinished(QDialog* dialog) {
    auto promise = std::make_shared<QPromise<int>>();
    auto done = std::make_shared<bool>(false);
    promise->start();
    const auto finish = [promise, done](int result) {
        if (*done) return;
        *done = true;
        promise->addResult(result);
        promise->finish();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, finish);
    QObject::connect(dialog, &QObject::destroyed, [finish] { finish(QDialog::Rejected); });
    QFuture<int> future = promise->future();
    // A dialog that was already closed answers from the event loop too, never inside this call.
    auto closed = onEventLoop(QFuture<void>(future));
    co_await closed;
    co_return future.resultCount() > 0 ? future.result() : int(QDialog::Rejected);
}

}  // namespace thalassix
