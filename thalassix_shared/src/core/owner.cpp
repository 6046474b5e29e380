/*
 * Reads a logbook's owner id in two steps.
 */
#include "core/owner.h"

namespace thalassix {

std::optional<std::string> databaseOwner(sql::Database& db) {
    // Selecting from a missing table is an SQL error, so the schema is asked first.
    const Json exists = db.scalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name='local_identity'");
    if (exists.is_null()) return std::nullopt;
    const Json owner = db.scalar("SELECT owner_id FROM local_identity");
    if (!owner.is_string()) return std::nullopt;
    return owner.get<std::string>();
}

}  // namespace thalassix
