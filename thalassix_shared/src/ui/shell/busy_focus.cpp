// Where the keyboard waits while a screen is busy, and where it goes afterwards.

#include "ui/shell/busy_focus.h"

#include <QApplication>
#include <QLineEdit>

namespace thalassix {

void BusyFocus::hold(QWidget* holder) {
    holder_ = holder;
    QWidget* focused = QApplication::focusWidget();
    before_ = focused && holder->isAncestorOf(focused) ? focused : nullptr;
    if (before_) holder->setFocus(Qt::OtherFocusReason);
}

void BusyFocus::release(QWidget* target, bool selectText) {
    QWidget* to = target ? target : before_.data();
    before_ = nullptr;
    if (!to || !holder_ || !to->isEnabled() || !to->isVisibleTo(holder_->window())) return;
    // Not the tab reason, which would select an input's text unasked.
    to->setFocus(Qt::OtherFocusReason);
    if (auto* line = qobject_cast<QLineEdit*>(to); line && selectText) line->selectAll();
}

}  // namespace thalassix
