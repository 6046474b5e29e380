#pragma once
// The platform's file dialog for one kind of file, opened without a nested event loop.

#include <QCoro/QCoroTask>
#include <QFileDialog>
#include <QPointer>
#include <QString>

#include <optional>

namespace thalassix {

// Answers the chosen path, or none when the dialog was cancelled or its parent went away.
// `extension` names the kind ("xlsx" shows as Excel, others in capitals) and the default suffix.
QCoro::Task<std::optional<QString>> runFileDialog(QPointer<QWidget> parent, QFileDialog::AcceptMode mode, QString title,
                                                  QString suggested, QString extension);

}  // namespace thalassix
