#pragma once
// The platform's file dialog for one kind of file, opened without a nested event loop. Where the
// platform offers none, Qt's own dialog shows, in the interface's language and locale, at a size
// that leaves its columns room, in the last folder used for that kind or else in the documents.

#include <QCoro/QCoroTask>
#include <QFileDialog>
#include <QPointer>
#include <QString>

#include <optional>

namespace thalassix {

// The folder a dialog for files of `kind` opens in: the last one a file of that kind was chosen
// in while the application runs, when it still exists; else the user's documents folder.
QString fileDialogFolder(const QString& kind);
// Remembers the folder of `chosenPath` for the next dialog of the same kind.
void rememberFileDialogFolder(const QString& kind, const QString& chosenPath);

// The dialog, not yet shown, for one file of `kind`: `nameFilter` as its filter, `defaultSuffix`
// added to a typed name without one, `suggested` as the proposed file name.
QFileDialog* makeFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& title,
                            const QString& suggested, const QString& kind, const QString& nameFilter,
                            const QString& defaultSuffix);

// Shows a dialog of `makeFileDialog` and answers the chosen path, or none when it was cancelled
// or went away; the chosen file's folder is remembered for `kind`.
QCoro::Task<std::optional<QString>> runFileDialog(QFileDialog* dialog, QString kind);

// Answers the chosen path, or none when the dialog was cancelled or its parent went away.
// `extension` names the kind ("xlsx" shows as Excel, others in capitals) and the default suffix.
QCoro::Task<std::optional<QString>> runFileDialog(QPointer<QWidget> parent, QFileDialog::AcceptMode mode, QString title,
                                                  QString suggested, QString extension);

}  // namespace thalassix
