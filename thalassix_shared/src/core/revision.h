#pragma once
// Record revisions: 1 on insert, raised by one with every change. No stored revision passes
// kMaxRevision, the largest integer that every JSON reader keeps exactly: a backup, a bundle or the
// service may give a revision up to it, the restore takes back every revision up to it, and a raise
// that would pass it is refused, so whatever a logbook holds its own backup restores.

#include "core/errors.h"
#include "core/json.h"
#include "core/sqlite.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace thalassix {

inline constexpr std::int64_t kMaxRevision = (std::int64_t(1) << 53) - 1;

// A revision as a backup, a bundle or the service may give it: an integer from 1 to kMaxRevision.
inline bool isRevision(const Json& value) { return isIntegerIn(value, 1, kMaxRevision); }

// The revision after a stored one. "invalid_revision" where none can follow: a stored value that is
// no revision, or kMaxRevision itself, past which no backup would be taken back.
inline std::int64_t nextRevision(const Json& stored) {
    require(isIntegerIn(stored, 1, kMaxRevision - 1), "invalid_revision");
    return stored.get<std::int64_t>() + 1;
}

// The same rule for a raise in SQL ("revision=revision+1" for every row of `table` that `where`
// selects, with `params` for its marks), checked before it runs.
inline void requireRaisableRevisions(sql::Database& db, std::string_view table, std::string_view where,
                                     const Json& params) {
    const std::string sql = "SELECT 1 FROM " + std::string(table) + " WHERE (" + std::string(where) +
                            ") AND NOT (typeof(revision)='integer' AND revision BETWEEN 1 AND " +
                            std::to_string(kMaxRevision - 1) + ") LIMIT 1";
    require(!db.queryOne(sql, params).has_value(), "invalid_revision");
}

}  // namespace thalassix
