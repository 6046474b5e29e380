// The containment check of the app's folders: lexically inside the root first, then, on the disk,
// no link in the entry's place and no folder on its way that resolves elsewhere.

#include "core/confined_path.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

namespace thalassix {
namespace {

#ifdef Q_OS_WIN
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

bool strictlyInside(const QString& path, const QString& base) {
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return path.size() > prefix.size() && path.startsWith(prefix, kPathCase);
}

}  // namespace

bool isLink(const QFileInfo& info) { return info.isSymLink() || info.isJunction(); }

bool present(const QFileInfo& info) { return info.exists() || isLink(info); }

bool isContainedPath(const QString& entry, const QString& root) {
    const QString base = QDir::cleanPath(QDir(root).absolutePath());
    const QString path = QDir::cleanPath(QDir(base).absoluteFilePath(entry));
    if (!strictlyInside(path, base)) return false;
    const QString resolvedBase = QFileInfo(base).canonicalFilePath();
    // No root yet: nothing below it exists either, so no link can be planted there; what is made
    // lands below the folders above the root, which are the user's own.
    if (resolvedBase.isEmpty()) return !present(QFileInfo(base));
    const QFileInfo info(path);
    if (isLink(info)) return false;
    if (info.exists()) return strictlyInside(info.canonicalFilePath(), resolvedBase);
    // Nothing there yet: whatever is made there lands where the nearest folder above it resolves to.
    QString parent = info.path();
    while (parent.size() > base.size() && !present(QFileInfo(parent))) parent = QFileInfo(parent).path();
    const QFileInfo above(parent);
    if (!above.exists()) return false;  // a dangling link on the way
    const QString resolved = above.canonicalFilePath();
    return resolved.compare(resolvedBase, kPathCase) == 0 || strictlyInside(resolved, resolvedBase);
}

void requireContainedPath(const QString& entry, const QString& root, const char* code) {
    if (!isContainedPath(entry, root)) throw DataValidationException(QString::fromLatin1(code));
}

void makeContainedFolder(const QString& folder, const QString& root, const char* code) {
    requireContainedPath(folder, root, code);
    if (!QDir().mkpath(folder)) throw StorageError("cannot create " + folder.toStdString());
    requireContainedPath(folder, root, code);
}

}  // namespace thalassix
