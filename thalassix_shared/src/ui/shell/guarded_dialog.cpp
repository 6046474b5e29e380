// Leaving a guarded dialog while its work runs is refused.

#include "ui/shell/guarded_dialog.h"

#include "core/event_loop_await.h"
#include "ui/shell/dialog_barrier.h"
#include "ui/shell/tab_order.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QCloseEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QFuture>
#include <QPromise>
#include <QKeyEvent>

#include <memory>

namespace thalassix {

namespace {

// A read-only editor does not count, so focusFirstInput neither stops at one nor takes focus on
// one as settled.
bool typingInput(const QWidget* widget) {
    if (const auto* line = qobject_cast<const QLineEdit*>(widget)) return !line->isReadOnly();
    if (const auto* plain = qobject_cast<const QPlainTextEdit*>(widget)) return !plain->isReadOnly();
    if (const auto* rich = qobject_cast<const QTextEdit*>(widget)) return !rich->isReadOnly();
    return qobject_cast<const QAbstractSpinBox*>(widget) != nullptr;
}

// Presses the focused push or tool button on Return and Enter, which reach the dialog unused.
class ReturnPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
        // Enter on the numeric keypad carries KeypadModifier, so that one is let through;
        // Ctrl+Return or Shift+Return stays with the dialog.
        if (key->modifiers() & ~Qt::KeypadModifier) return false;
        auto* button = qobject_cast<QAbstractButton*>(static_cast<QWidget*>(watched)->focusWidget());
        if (!button || !(qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button))) return false;
        if (!button->isEnabled() || !button->isVisible()) return false;
        button->click();
        // Using the key up keeps it from QDialog, which would press the default button: in
        // EditorFrame, Return on a focused Cancel would otherwise save.
        return true;
    }
};

}  // namespace

// The filter is the dialog's child and is deleted with it; it watches dialogs only, which its cast
// to QWidget relies on.
void pressFocusedButtonOnReturn(QDialog* dialog) { dialog->installEventFilter(new ReturnPresses(dialog)); }

GuardedDialog::GuardedDialog(QWidget* parent) : QDialog(parent) {
    setModal(true);
    pressFocusedButtonOnReturn(this);
}

void focusFirstInput(QWidget* form) {
    QWidget* window = form->window();
    // Comes before the search, which takes the first match in the tab order.
    tabInLayoutOrder(window);
    if (const QWidget* focused = window->focusWidget(); focused && form->isAncestorOf(focused) && typingInput(focused))
        return;
    // The focus chain runs through the whole window, in tab order.
    for (QWidget* w = form->nextInFocusChain(); w != form; w = w->nextInFocusChain()) {
        // The chain is a ring: without a fitting input the walk ends back at `form` and the focus
        // stays put. isVisibleTo also accepts inputs whose window is not on screen yet.
        if (!form->isAncestorOf(w) || !typingInput(w) || !w->isEnabled() || !w->isVisibleTo(window) ||
            !(w->focusPolicy() & Qt::TabFocus))
            continue;
        w->setFocus(Qt::OtherFocusReason);
        return;
    }
}

bool GuardedDialog::focusNextPrevChild(bool next) {
    // Set anew at each step, since a form's content can change while the dialog is open.
    tabInLayoutOrder(this);
    return QDialog::focusNextPrevChild(next);
}

void GuardedDialog::showEvent(QShowEvent* event) {
    keepKeyboardWithOpenDialogs();
    QDialog::showEvent(event);
}

// A refused call emits no finished(), so dialogFinished goes on waiting. accept() is not held
// back.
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

// Call it before the dialog can close, as runFileDialog does ahead of open(): a finished() emitted
// earlier is missed.
QCoro::Task<int> dialogFinished(QDialog* dialog) {
    auto promise = std::make_shared<QPromise<int>>();
    auto done = std::make_shared<bool>(false);
    promise->start();
    const auto finish = [promise, done](int result) {
        // A dialog that is accepted and then deleted reports twice; the first result stands, so
        // Accepted does not turn into Rejected.
        if (*done) return;
        *done = true;
        promise->addResult(result);
        promise->finish();
    };
    QObject::connect(dialog, &QDialog::finished, dialog, finish);
    // A dialog deleted while open, say with its parent, still answers its waiter.
    QObject::connect(dialog, &QObject::destroyed, [finish] { finish(QDialog::Rejected); });
    QFuture<int> future = promise->future();
    // A dialog that was already closed answers from the event loop too, never inside this call.
    auto closed = onEventLoop(QFuture<void>(future));
    // The dialog may be gone after this, so only the future is read.
    co_await closed;
    co_return future.resultCount() > 0 ? future.result() : int(QDialog::Rejected);
}

}  // namespace thalassix
