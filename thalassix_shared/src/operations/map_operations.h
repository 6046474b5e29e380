#pragma once
// The named map operations that the screens run, each in a fresh background
// worker with its own connection to the logbook database:
//   "read"          the map snapshot
//   "backup"        the places bundle as JSON text
//   "dive_details"  a dive's details plus `_expected_base`, their syncHash
//   "site"          saves a personal site (the whole argument map); its id
//   "remove_site"   {id}; null
//   "save_details"  {dive_id, _expected_base?, place?, clear_place?, sightings?, buddies?};
//                   the dive's details after the save
//   "restore"       {json}: restores a places bundle; the map snapshot
// The writing operations (every name but the first three) run in one core
// transaction, so the sync change capture sees them before the commit and a
// failure anywhere undoes all of it. Any other name fails with
// "invalid_operation"; a logbook that is no longer `ownerId`'s fails with
// "account_changed". A missing or mistyped argument is a caller's fault and
// fails as a FormatError ("invalid_map_argument"), not as a rule code.

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <set>
#include <string>

namespace thalassix {

// `confirmedPeerIds`: the owner's confirmed buddies, used by "save_details".
QCoro::Task<Json> syncedMapOperation(QString dbPath, std::string ownerId, std::string op, Json args,
                                     std::set<std::string> confirmedPeerIds);

}  // namespace thalassix
