#pragma once
// The app's folders beside a logbook ("attachments" with its owner folders, "wallet-transfers",
// "recovery", "map-packages") and every file in them stay inside the logbook's own folder: a
// symbolic link or a junction planted there never leads a read or a write elsewhere. Links above
// that folder are the user's own (a data folder moved to another disk) and are followed.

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

}  // namespace thalassix
