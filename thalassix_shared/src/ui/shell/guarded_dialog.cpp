// Leaving a guarded dialog while its work runs is refused.

#include "ui/shell/guarded_dialog.h"

#include <QCloseEvent>
#include <QKeyEvent>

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

}  // namespace thalassix
