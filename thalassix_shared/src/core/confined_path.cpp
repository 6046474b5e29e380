// The containment check of the app's folders: lexically inside the root first, then, on the disk,
// no link in the entry's place and no folder on its way that resolves elsewhere.

#include "core/confined_path.h"

#include "core/errors.h"

#include <QDir>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace thalassix {
namespace {

#ifdef Q_OS_WIN
// Decides whether a path stays below a root folder, and works on entries of such a folder. The
// path functions compare cleaned text first, then what the paths resolve to on the disk.
// ConfinedFolder checks its folder on construction: outside Windows it walks down from the root
// and keeps a descriptor that later calls work relative to, while on Windows it keeps paths, which
// opening and moving check again. Both share the text comparison, which ignores case on Windows
// alone.
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseInsensitive;
#else
constexpr Qt::CaseSensitivity kPathCase = Qt::CaseSensitive;
#endif

// The added slash keeps /data/app2 from counting as inside /data/app; a root of / already ends in
// one. The base itself is not inside.
bool strictlyInside(const QString& path, const QString& base) {
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return path.size() > prefix.size() && path.startsWith(prefix, kPathCase);
}

}  // namespace

// Qt reports Windows junctions apart from symbolic links, so both are asked.
bool isLink(const QFileInfo& info) { return info.isSymLink() || info.isJunction(); }

// exists() follows a link and is false when its target is gone, so a dangling link is present only
// by the second test.
bool present(const QFileInfo& info) { return info.exists() || isLink(info); }

bool isContainedPath(const QString& entry, const QString& root) {
    const QString base = QDir::cleanPath(QDir(root).absolutePath());
    // An absolute entry stays as it is and must then lie below the root; cleaning resolves each ..
    // first, so a/../../x is judged by where it ends.
    const QString path = QDir::cleanPath(QDir(base).absoluteFilePath(entry));
    if (!strictlyInside(path, base)) return false;
    // Empty also for a root that is a dangling link, which present() then refuses.
    const QString resolvedBase = QFileInfo(base).canonicalFilePath();
    // No root yet: nothing below it exists either, so no link can be planted there; what is made
    // lands below the folders above the root, which are the user's own.
    if (resolvedBase.isEmpty()) return !present(QFileInfo(base));
    const QFileInfo info(path);
    // A link in the entry's own place is refused even if it leads back inside the root.
    if (isLink(info)) return false;
    // Links among the folders on the way pass as long as the entry still resolves below the
    // resolved root.
    if (info.exists()) return strictlyInside(info.canonicalFilePath(), resolvedBase);
    // Nothing there yet: whatever is made there lands where the nearest folder above it resolves to.
    QString parent = info.path();
    while (parent.size() > base.size() && !present(QFileInfo(parent))) parent = QFileInfo(parent).path();
    // For /r/a/b/c with only /r/a on the disk, the loop steps from /r/a/b to /r/a; it goes no
    // higher than the root.
    const QFileInfo above(parent);
    if (!above.exists()) return false;  // a dangling link on the way
    const QString resolved = above.canonicalFilePath();
    // The root itself is allowed here, since a new entry may lie directly below it.
    return resolved.compare(resolvedBase, kPathCase) == 0 || strictlyInside(resolved, resolvedBase);
}

void requireContainedPath(const QString& entry, const QString& root, const char* code) {
    if (!isContainedPath(entry, root)) throw DataValidationException(QString::fromLatin1(code));
}

// The first check keeps mkpath from creating folders elsewhere; the second catches a step that
// became a link in the meantime.
void makeContainedFolder(const QString& folder, const QString& root, const char* code) {
    requireContainedPath(folder, root, code);
    if (!QDir().mkpath(folder)) throw StorageError("cannot create " + folder.toStdString());
    requireContainedPath(folder, root, code);
}

namespace {

// The steps of `folder` below `root`, both made absolute and clean; `code` when it is not inside.
QStringList stepsBelow(const QString& folder, const QString& root, QString& base, QString& path, const char* code) {
    base = QDir::cleanPath(QDir(root).absolutePath());
    path = QDir::cleanPath(QDir(base).absoluteFilePath(folder));
    if (!strictlyInside(path, base)) throw DataValidationException(QString::fromLatin1(code));
    // With base /r and path /r/a/b the cut is at 3, giving a and b; a base of / has its slash
    // counted already.
    return path.mid(base.size() + (base.endsWith(u'/') ? 0 : 1)).split(u'/', Qt::SkipEmptyParts);
}

}  // namespace

#ifndef Q_OS_WIN

namespace {

// Opens one step below `parent` as a folder, never through a link; -1 with errno set.
int openStep(int parent, const QByteArray& name) {
    // O_NOFOLLOW covers just the last component, so the name must be a single step.
    return ::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// Each step is opened relative to the descriptor before it, so a folder replaced after it was
// opened cannot redirect the walk. The current descriptor is closed before each throw, as the
// destructor does not run for a constructor that throws.
ConfinedFolder::ConfinedFolder(const QString& folder, const QString& root, bool create, const char* code) {
    QString base;
    const QStringList steps = stepsBelow(folder, root, base, path_, code);
    // The root and what lies above it are the user's own: followed wherever they lead.
    if (create && !QDir().mkpath(base)) throw StorageError("cannot create " + base.toStdString());
    int current = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) throw StorageError("cannot open " + base.toStdString());
    for (const QString& step : steps) {
        const QByteArray name = QFile::encodeName(step);
        int next = openStep(current, name);
        if (next < 0 && errno == ENOENT && create) {
            // EEXIST means that something else made the entry in between; opening it again decides
            // whether it is a folder.
            if (::mkdirat(current, name.constData(), 0777) != 0 && errno != EEXIST) {
                ::close(current);
                throw StorageError("cannot create " + path_.toStdString());
            }
            next = openStep(current, name);
        }
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(current);
        if (next < 0) {
            // A link (ELOOP), or something that is no folder, in the step's place.
            if (error == ELOOP || error == ENOTDIR) throw DataValidationException(QString::fromLatin1(code));
            throw StorageError("cannot open " + path_.toStdString());
        }
        current = next;
    }
    handle_ = current;
}

ConfinedFolder::~ConfinedFolder() {
    if (handle_ >= 0) ::close(handle_);
}

// Throws when the folder is not inside the root by its text; a missing step, a link or a failed
// open answers false.
bool ConfinedFolder::exists(const QString& folder, const QString& root) {
    QString base, path;
    const QStringList steps = stepsBelow(folder, root, base, path, kInvalidDataPath);
    int current = ::open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const QString& step : steps) {
        // Covers the root's failed open as well as that of the step before.
        if (current < 0) return false;
        const int next = openStep(current, QFile::encodeName(step));
        ::close(current);
        current = next;
    }
    if (current < 0) return false;
    ::close(current);
    return true;
}

bool ConfinedFolder::open(QFile& file, const QString& name, QIODevice::OpenMode mode) const {
    int flags = O_CLOEXEC | O_NOFOLLOW;
    const bool writes = mode & QIODevice::WriteOnly;
    // ReadWrite holds both bits and gives O_RDWR; otherwise writing decides.
    flags |= (mode & QIODevice::ReadOnly) && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    if (writes) flags |= O_CREAT;
    if (mode & QIODevice::Truncate) flags |= O_TRUNC;
    if (mode & QIODevice::Append) flags |= O_APPEND;
    if (mode & QIODevice::NewOnly) flags |= O_CREAT | O_EXCL;
    const int fd = ::openat(handle_, QFile::encodeName(name).constData(), flags, 0666);
    if (fd < 0) return false;
    struct stat info {};
    // Asked of the open descriptor, so the entry tested is the one used; folders, pipes and
    // devices are refused.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    // Truncate and NewOnly have already taken effect in openat.
    const QIODevice::OpenMode kept = mode & ~(QIODevice::Truncate | QIODevice::NewOnly | QIODevice::ExistingOnly);
    // On success the file object owns the descriptor and closes it; on failure it is still closed
    // here.
    if (!file.open(fd, kept, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

// An existing file at the new name is replaced.
bool ConfinedFolder::rename(const QString& from, const QString& to) const {
    return ::renameat(handle_, QFile::encodeName(from).constData(), handle_, QFile::encodeName(to).constData()) == 0;
}

// Works between two folders of one file system; across file systems renameat fails and the answer
// is false.
bool ConfinedFolder::moveTo(const QString& from, const ConfinedFolder& target, const QString& to) const {
    return ::renameat(handle_, QFile::encodeName(from).constData(), target.handle_,
                      QFile::encodeName(to).constData()) == 0;
}

// Without flags unlinkat removes a link itself, not its target, and refuses folders.
bool ConfinedFolder::remove(const QString& name) const {
    return ::unlinkat(handle_, QFile::encodeName(name).constData(), 0) == 0;
}

// A link is reported as such, not as its target. A failed lookup gives None and leaves the size
// untouched.
ConfinedFolder::Kind ConfinedFolder::kindOf(const QString& name, qint64* size) const {
    struct stat info {};
    if (::fstatat(handle_, QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return Kind::None;
    if (size) *size = qint64(info.st_size);
    if (S_ISLNK(info.st_mode)) return Kind::Link;
    if (S_ISREG(info.st_mode)) return Kind::File;
    if (S_ISDIR(info.st_mode)) return Kind::Folder;
    return Kind::Other;
}

#else

// Windows: the steps are checked on their paths before each use.
ConfinedFolder::ConfinedFolder(const QString& folder, const QString& root, bool create, const char* code) {
    QString base;
    stepsBelow(folder, root, base, path_, code);
    if (create) {
        if (!QDir().mkpath(base)) throw StorageError("cannot create " + base.toStdString());
        makeContainedFolder(path_, base, code);
    } else {
        requireContainedPath(path_, base, code);
        if (!QFileInfo(path_).isDir()) throw StorageError("cannot open " + path_.toStdString());
    }
    // Later checks measure against the root, so it is kept beside the folder's path.
    root_ = base;
}

ConfinedFolder::~ConfinedFolder() = default;

bool ConfinedFolder::exists(const QString& folder, const QString& root) {
    return isContainedPath(folder, root) && QFileInfo(folder).isDir();
}

bool ConfinedFolder::open(QFile& file, const QString& name, QIODevice::OpenMode mode) const {
    const QString path = filePath(name);
    // No handle pins the folder here, so the path is checked at each opening.
    if (!isContainedPath(path, root_) || isLink(QFileInfo(path))) return false;
    file.setFileName(path);
    return file.open(mode);
}

bool ConfinedFolder::rename(const QString& from, const QString& to) const {
    if (!isContainedPath(filePath(to), root_)) return false;
    // Without the replace flag the move would fail when the target exists, unlike renameat.
    return MoveFileExW(reinterpret_cast<LPCWSTR>(filePath(from).utf16()),
                       reinterpret_cast<LPCWSTR>(filePath(to).utf16()), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool ConfinedFolder::moveTo(const QString& from, const ConfinedFolder& target, const QString& to) const {
    // The target is checked against its own root, which may differ from this folder's.
    if (!isContainedPath(target.filePath(to), target.root_)) return false;
    return MoveFileExW(reinterpret_cast<LPCWSTR>(filePath(from).utf16()),
                       reinterpret_cast<LPCWSTR>(target.filePath(to).utf16()), MOVEFILE_REPLACE_EXISTING) != 0;
}

bool ConfinedFolder::remove(const QString& name) const { return QFile::remove(filePath(name)); }

ConfinedFolder::Kind ConfinedFolder::kindOf(const QString& name, qint64* size) const {
    const QFileInfo info(filePath(name));
    // Asked before exists(), which would report a dangling link as None.
    if (isLink(info)) return Kind::Link;
    if (!info.exists()) return Kind::None;
    if (size) *size = info.size();
    return info.isFile() ? Kind::File : info.isDir() ? Kind::Folder : Kind::Other;
}

#endif

}  // namespace thalassix
