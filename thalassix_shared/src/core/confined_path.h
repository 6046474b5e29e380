#pragma once
// The app's folders beside a logbook ("attachments" with its owner folders, "wallet-transfers",
// "recovery", "map-packages") and every file in them stay inside the logbook's own folder: a
// symbolic link or a junction planted there never leads a read or a write elsewhere. Links above
// that folder are the user's own (a data folder moved to another disk) and are followed.

#include <QFile>
#include <QFileInfo>
#include <QString>

namespace thalassix {

// The code of a folder or file of the app's data that lies outside it or leads out through a link.
inline constexpr const char* kInvalidDataPath = "invalid_data_path";

// Whether `info` is a symbolic link or a junction (tested without following it).
bool isLink(const QFileInfo& info);
// Whether anything is there, a dangling link included.
bool present(const QFileInfo& info);

// Whether `entry` lies strictly inside `root` (both made absolute and normalised) and nothing on the
// way leads out: when something exists at `entry` (tested without following a link) it is neither a
// symbolic link nor a junction and resolves strictly inside `root` resolved; when nothing exists
// there yet, the nearest folder above it that exists resolves to `root` or inside it, so that a file
// or folder made there lands inside. A root that does not exist yet holds nothing that could lead out.
bool isContainedPath(const QString& entry, const QString& root);

// The same as a rule: DataValidationException `code` when `entry` is not contained.
void requireContainedPath(const QString& entry, const QString& root, const char* code = kInvalidDataPath);

// Creates `folder` with its missing parents inside `root`, checking it before and after: a link on
// the way makes nothing anywhere and fails with `code`. StorageError when the file system refuses.
void makeContainedFolder(const QString& folder, const QString& root, const char* code = kInvalidDataPath);

// A folder of the app's data opened once, as a handle, step by step from the root: each step is
// opened relative to the one above it without following a link (made first when asked), and every
// file in it is then opened, made, renamed and removed relative to that handle. A link swapped in
// at any step or at a file's name after the folder was opened is therefore never followed: the
// check and the use go through one handle. (On Windows the steps are checked on the paths.)
class ConfinedFolder {
public:
    enum class Kind { None, File, Folder, Link, Other };

    // Opens `folder`, which must lie strictly inside `root`; `code` when it does not or when a step
    // is a link or no folder, StorageError when the file system refuses. With `create`, missing
    // steps (and the root) are made; without it a missing step fails with StorageError.
    ConfinedFolder(const QString& folder, const QString& root, bool create, const char* code = kInvalidDataPath);
    ~ConfinedFolder();
    ConfinedFolder(const ConfinedFolder&) = delete;
    ConfinedFolder& operator=(const ConfinedFolder&) = delete;

    // Whether every step of `folder` below `root` exists (none followed through a link).
    static bool exists(const QString& folder, const QString& root);

    const QString& path() const noexcept { return path_; }
    QString filePath(const QString& name) const { return path_ + u'/' + name; }

    // Opens the file `name` of this folder into `file` (ReadOnly, WriteOnly, ReadWrite, with
    // Truncate, Append or NewOnly); a link at the name is never followed. False when it cannot.
    bool open(QFile& file, const QString& name, QIODevice::OpenMode mode) const;
    // Renames within this folder, replacing a file at `to`.
    bool rename(const QString& from, const QString& to) const;
    // Moves the file `from` of this folder to the name `to` in `target`, replacing a file there.
    bool moveTo(const QString& from, const ConfinedFolder& target, const QString& to) const;
    bool remove(const QString& name) const;
    // What is at `name`, a link not followed; its size for a file.
    Kind kindOf(const QString& name, qint64* size = nullptr) const;

private:
    QString path_;
    QString root_;  // Windows: what the paths are checked against
    int handle_ = -1;
};

}  // namespace thalassix
