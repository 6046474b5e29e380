#pragma once
// The account that a logbook database belongs to.

#include "core/sqlite.h"

#include <optional>
#include <string>

namespace thalassix {

// The owner id stamped into a logbook (the first row of `local_identity`);
// none when that table does not exist or has no row.
std::optional<std::string> databaseOwner(sql::Database& db);

}  // namespace thalassix
