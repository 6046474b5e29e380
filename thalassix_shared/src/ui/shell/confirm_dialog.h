#pragma once
// The one question asked before a change that cannot be taken back (removing a site, a
// certificate, a friendship): a title, a body, a text button that answers no and, filled at
// the right, the button that answers yes. Every other way of closing it answers no.

#include <QDialog>
#include <QString>

namespace thalassix {

// The question, not yet shown: the caller opens it through its own dialog routine and reads
// the answer as `result() == QDialog::Accepted`. The focus starts on the cancelling button, so
// Enter alone never confirms. The buttons are named "confirm_cancel" and "confirm_ok".
QDialog* makeConfirmDialog(const QString& title, const QString& body, const QString& cancelLabel,
                           const QString& confirmLabel, QWidget* parent);

}  // namespace thalassix
