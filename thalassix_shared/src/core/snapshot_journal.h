#pragma once
// The journal of described core writes: a writer that knows every core row its
// transaction changed (the sync pull) notes that change under the core write
// serial its commit moved to. A window that read its snapshot before can then
// take in just those rows, as long as every core write since its read was one
// of these; any other write leaves a gap in the serials, and the window reads
// the whole snapshot again.

#include "core/core_snapshot.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace thalassix {

// Notes the change of the transaction on the logbook at `path` that moved the
// core write serial to `serial` (sql::Database::lastCoreWrite after its commit);
// the rows are those that transaction left. The last few notes are kept.
void noteDescribedWrite(const QString& path, std::uint64_t serial, SnapshotChange change);

// The change of every core write after the serial `since` up to `until`, merged
// in their order (a later part of the same rows takes the place of an earlier
// one), when each of them was noted for `path` and is still kept; none otherwise.
std::optional<SnapshotChange> describedWrites(const QString& path, std::uint64_t since, std::uint64_t until);

}  // namespace thalassix
