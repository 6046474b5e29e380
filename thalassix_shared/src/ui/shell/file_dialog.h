#pragma once
// The platform's file dialog for one kind of file, opened without a nested event loop. Where the
// platform offers none, Qt's own dialog shows, in the interface's language and locale, at a size
// that leaves its columns room, in the last folder used for that kind or else in the documents.

#include <QCoro/QCoroTask>
#include <QByteArray>
#include <QFile>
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

// A chosen file's content, read whole. Only a regular file is read: a FIFO, a device or a folder
// under the chosen name is refused without waiting on it (the check is made on the opened file, so
// nothing swapped in after it is read either). Blocking file-system work: call it on a worker.
struct ChosenFile {
    enum class Failure { none, notAFile, tooLarge, unreadable };
    Failure failure = Failure::none;
    QByteArray bytes;
};
// A file of more than `maxBytes` (also one that grew past it while it was read) is `tooLarge`; a
// missing file, or one that is no regular file, `notAFile`.
ChosenFile readChosenFile(const QString& path, qint64 maxBytes);
// Opens a chosen file as readChosenFile does, for a reader that takes it a piece at a time: on
// `none`, `file` is open for reading and was at most `maxBytes` long when it was opened.
ChosenFile::Failure openChosenFile(const QString& path, qint64 maxBytes, QFile& file);

}  // namespace thalassix
