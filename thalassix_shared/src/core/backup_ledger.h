#pragma once
// The ledger of what a full backup of the logbook would take: triggers on every table a backup
// carries add the length each row takes in the backup's writing form (its values as the backup
// writes them, the marks a removal would set as if set, a live attachment at the length of its file
// in Base64) and take away what a row took before, so that a save learns the backup's size without
// writing the backup. Whichever of this program's connections writes, the ledger follows; the
// triggers count with the function every connection of this program has (writing_length), so a
// program without it can read the logbook but not write a table the backup carries.

#include "core/sqlite.h"

#include <cstdint>

namespace thalassix::backup_ledger {

// What the backup of the logbook would take at most, by its parts.
struct Size {
    std::int64_t total = 0;     // the full backup, its envelopes included
    std::int64_t wallet = 0;    // the wallet's bundle
    std::int64_t places = 0;    // the places bundle
    std::int64_t mostRows = 0;  // the rows of the longest core table
};

// (Re)creates the triggers of the tables the database has now, and the ledger's sums, where they
// are missing or were made for other columns; then answers the size. Inside the caller's transaction.
Size measure(sql::Database& db);

// Drops the triggers until the next measure() makes them anew and counts every table again: a
// restore that replaces every row counts faster so than row by row. Inside the caller's transaction.
void pause(sql::Database& db);

// Whether the rows of `adding` new dives are counted faster at once, by the next measure(), than row
// by row as they go in: when they are many beside the dives the logbook holds (an import of thousands).
bool countsFasterAtOnce(sql::Database& db, std::int64_t adding);

// Whether a logbook of `size` is within every bound: the full backup's `limit`, the wallet's and the
// places' own, the rows of a core table. The estimate is never below the export, so then every
// backup of it fits without being written.
bool within(const Size& size, std::int64_t limit);

// A change that grew the backup from `before` to `after` must leave it within the bounds: the full
// backup's `limit`, the wallet's and the places' own, the rows of a core table. A small growth (a
// revision that gains a digit, a few characters more) may use a reserve below the bounds that
// larger ones leave free. A change that does not grow it always passes, also past the bounds (a
// removal never does: its marks are counted in advance). "logbook_full" otherwise.
void requireRoom(const Size& before, const Size& after, std::int64_t limit);

}  // namespace thalassix::backup_ledger
