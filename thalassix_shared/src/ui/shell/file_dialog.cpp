// The platform's file dialog for one kind of file.

#include "ui/shell/file_dialog.h"
#include "ui/shell/guarded_dialog.h"

namespace thalassix {

QCoro::Task<std::optional<QString>> runFileDialog(QPointer<QWidget> parent, QFileDialog::AcceptMode mode, QString title,
                                                  QString suggested, QString extension) {
    auto* dialog = new QFileDialog(parent, title);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    const QString kind = extension == QLatin1String("xlsx") ? QStringLiteral("Excel") : extension.toUpper();
    dialog->setNameFilter(QStringLiteral("%1 (*.%2)").arg(kind, extension));
    dialog->setDefaultSuffix(extension);
    if (!suggested.isEmpty()) dialog->selectFile(suggested);
    const QPointer<QFileDialog> guard(dialog);
    auto finished = dialogFinished(dialog);
    dialog->open();
    const int result = co_await finished;
    std::optional<QString> chosen;
    if (guard) {
        if (result == QDialog::Accepted && !guard->selectedFiles().isEmpty()) chosen = guard->selectedFiles().front();
        guard->deleteLater();
    }
    co_return chosen;
}

}  // namespace thalassix
