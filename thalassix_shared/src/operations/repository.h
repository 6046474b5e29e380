#pragma once
// The named core data operations. Each call runs in a fresh background worker
// that opens its own connection to the logbook database, runs the operation and
// closes the connection again, after it has handed over its answer (the change
// is durable at its commit; the next opening of the logbook waits for that
// close); only the copied argument map and the copied result cross between the
// caller and the worker.
//
//   "read"       the core snapshot, outside any transaction
//   "backup"     the full backup text
//   "dive"       {dive, cylinders?, values, equipment?, context?, initial_place?}
//   "equipment"  the equipment row itself
//   "field"      the field-definition row itself
//   "profile"    {profile, fields}
//   "remove"     {table, id}
//   "setting"    {key, value}
//   "import"     the import plan; a recovery copy is written first
//   "restore"    {json}: a full or core backup; a recovery copy is written first
//
// Every operation but "read" and "backup" runs in one store transaction and
// answers the snapshot read after its commit. "dive", "equipment", "field",
// "profile" and "remove" may carry `_expected_base`, the edit fingerprint of
// the record as the editor saw it; a record that moved on since fails with
// "record_changed" and nothing is written. Any other name fails with
// "invalid_operation". A missing or mistyped argument fails as a FormatError
// ("invalid_argument").

#include "core/core_snapshot.h"
#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <string>

namespace thalassix {

// Answers the core snapshot, or for "backup" the full backup text as a Json string.
QCoro::Task<Json> repositoryOperation(QString path, std::string op, Json args);

// What an operation brings to a window that shows a snapshot: the whole
// snapshot where the whole logbook may have changed (read, import, restore),
// else only the rows of the one record it wrote.
struct SnapshotUpdate {
    std::optional<CoreSnapshot> whole;
    SnapshotChange change;

    // The snapshot after the operation, for a window that shows `shown` (which
    // may have moved on since the operation began): what the same operation's
    // fresh read would answer, sharing every row it did not change.
    CoreSnapshot appliedTo(const CoreSnapshot& shown) const;
};

// The same operations as repositoryOperation (but "backup"), answering the
// update for a window that shows `base`: a whole read shares its unchanged rows
// with `base`, so nothing is copied twice.
QCoro::Task<SnapshotUpdate> repositoryUpdate(QString path, std::string op, Json args, CoreSnapshot base);

}  // namespace thalassix
