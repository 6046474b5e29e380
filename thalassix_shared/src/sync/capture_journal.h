#pragma once
// The journal of touched objects that the logbook database keeps by itself:
// triggers on every table a sync payload is assembled from write the entity
// type and object id of each row written, whoever writes it (this program,
// another connection, another program), so the capture visits only those.

#include "core/sqlite.h"

#include <optional>
#include <string>

namespace thalassix::capture_journal {

// The version of the trigger set; a journal written by another one is not trusted.
inline constexpr const char* kVersion = "1";
// The sync metadata key that holds the state in which the journal was armed.
inline constexpr const char* kStateKey = "capture_journal";

// The state of the journal as the database holds it now: a digest over the
// version, the owner and the definitions of every table the payloads read, or
// none when the journal table or any of its triggers is missing or differs
// from this version's. A state equal to the one stored when the journal was
// armed means that every change since then is in the journal.
std::optional<std::string> currentState(sql::Database& db, const std::string& owner);

// (Re)creates the journal table, the triggers and the indexes that let the
// capture read one object's rows; drops triggers of another version.
void arm(sql::Database& db);

// Forgets every entry.
void clear(sql::Database& db);

}  // namespace thalassix::capture_journal
