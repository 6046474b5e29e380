// The platform's file dialog for one kind of file, with the start folder, size and locale of
// Qt's own dialog where that one shows.

#include "ui/shell/file_dialog.h"
#include "ui/shell/guarded_dialog.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLocale>
#include <QScreen>
#include <QStandardPaths>
#include <QTreeView>

#include <algorithm>
#include <cerrno>
#include <map>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace thalassix {
namespace {

constexpr QSize kDialogSize(900, 560);
constexpr int kScreenMargin = 24;

std::map<QString, QString>& lastFolders() {
    static std::map<QString, QString> folders;
    return folders;
}

// A file size in the application's locale; German writes the unit of bytes "Byte" in the plural too.
QString dataSize(qint64 bytes) {
    const QLocale locale;
    if (bytes >= 0 && bytes < 1024 && locale.language() == QLocale::German)
        return locale.toString(bytes) + QStringLiteral(" Byte");
    return locale.formattedDataSize(bytes);
}

// Qt's file model writes sizes and modification times in the platform's locale; the dialog
// shows them in the application's ("6,71 KiB", "10 Byte"), like every other text of the interface.
class LocalTimeModel : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role) const override {
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (role == Qt::DisplayRole && files) {
            const QModelIndex source = mapToSource(index);
            if (index.column() == 1 && !files->isDir(source)) return dataSize(files->size(source));
            if (index.column() == 3) {
                const QDateTime modified = files->lastModified(source);
                if (modified.isValid()) return QLocale().toString(modified, QLocale::ShortFormat);
            }
        }
        return QIdentityProxyModel::data(index, role);
    }
};

// A size that shows the name, size, type and date columns uncut, within the screen.
QSize dialogSize(const QWidget* parent) {
    const QScreen* screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    if (!screen) return kDialogSize;
    const QSize room = screen->availableGeometry().size() - QSize(2 * kScreenMargin, 2 * kScreenMargin);
    return kDialogSize.boundedTo(room.expandedTo(QSize(320, 240)));
}

}  // namespace

QString fileDialogFolder(const QString& kind) {
    const auto found = lastFolders().find(kind);
    if (found != lastFolders().end() && QFileInfo(found->second).isDir()) return found->second;
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

void rememberFileDialogFolder(const QString& kind, const QString& chosenPath) {
    const QString folder = QFileInfo(chosenPath).absolutePath();
    if (!folder.isEmpty()) lastFolders()[kind] = folder;
}

QFileDialog* makeFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& title,
                            const QString& suggested, const QString& kind, const QString& nameFilter,
                            const QString& defaultSuffix) {
    auto* dialog = new QFileDialog(parent, title, fileDialogFolder(kind));
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setNameFilter(nameFilter);
    if (!defaultSuffix.isEmpty()) dialog->setDefaultSuffix(defaultSuffix);
    if (!suggested.isEmpty()) dialog->selectFile(suggested);
    // The application's locale (the language setting's), not the platform's, for dates and texts.
    dialog->setLocale(QLocale());
    dialog->setProxyModel(new LocalTimeModel(dialog));
    dialog->resize(dialogSize(parent));
    // The details view gives the name the room the other columns leave; those show whole.
    if (auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
        QHeaderView* header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    return dialog;
}

QCoro::Task<std::optional<QString>> runFileDialog(QFileDialog* dialog, QString kind) {
    const QPointer<QFileDialog> guard(dialog);
    auto finished = dialogFinished(dialog);
    dialog->open();
    const int result = co_await finished;
    std::optional<QString> chosen;
    if (guard) {
        if (result == QDialog::Accepted && !guard->selectedFiles().isEmpty()) chosen = guard->selectedFiles().front();
        guard->deleteLater();
    }
    if (chosen) rememberFileDialogFolder(kind, *chosen);
    co_return chosen;
}

QCoro::Task<std::optional<QString>> runFileDialog(QPointer<QWidget> parent, QFileDialog::AcceptMode mode, QString title,
                                                  QString suggested, QString extension) {
    const QString kind = extension == QLatin1String("xlsx") ? QStringLiteral("Excel") : extension.toUpper();
    QFileDialog* dialog = makeFileDialog(parent, mode, title, suggested, extension,
                                         QStringLiteral("%1 (*.%2)").arg(kind, extension), extension);
    auto running = runFileDialog(dialog, extension);
    co_return co_await running;
}

ChosenFile::Failure openChosenFile(const QString& path, qint64 maxBytes, QFile& file) {
    using Failure = ChosenFile::Failure;
#if defined(Q_OS_UNIX)
    // Opening a FIFO without a writer waits for one unless it is opened without blocking.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? Failure::notAFile : Failure::unreadable;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return Failure::notAFile;
    }
    if (qint64(info.st_size) > maxBytes) {
        ::close(fd);
        return Failure::tooLarge;
    }
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return Failure::unreadable;
    }
#else
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return Failure::notAFile;
    if (info.size() > maxBytes) return Failure::tooLarge;
    file.setFileName(path);
    if (!file.open(QIODevice::ReadOnly)) return Failure::unreadable;
#endif
    return Failure::none;
}

ChosenFile readChosenFile(const QString& path, qint64 maxBytes) {
    using Failure = ChosenFile::Failure;
    QFile file;
    if (const Failure failure = openChosenFile(path, maxBytes, file); failure != Failure::none) return {failure, {}};
    // One byte more than allowed tells a file that grew since it was measured.
    QByteArray bytes = file.read(maxBytes + 1);
    if (file.error() != QFileDevice::NoError) return {Failure::unreadable, {}};
    if (bytes.size() > maxBytes) return {Failure::tooLarge, {}};
    return {Failure::none, std::move(bytes)};
}

}  // namespace thalassix
