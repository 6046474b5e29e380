// Conflicts wait with both versions stored until the user picks one for the
// whole object; the status reports them beside the rest of the bookkeeping.

#include "sync/sync_database.h"

#include "core/errors.h"
#include "core/util.h"
#include "map/map_wire.h"

#include <set>

namespace thalassix {
namespace {

Json metaOrNull(const std::optional<std::string>& value) { return value ? Json(*value) : Json(); }

// Guards a decision against a comparison that is no longer current: it moves
// with the service's version and with the local one.
std::string conflictToken(const Json& serverRecord, const Json& observedHash) {
    return syncHash(Json::array({serverRecord, observedHash}));
}

// The local map data of a dive with everything that only the service has
// appended as tombstones, so that the next push removes it there.
Json mergeMapTombstones(Json local, const Json& server) {
    const Json serverPlace = server.value("place", Json());
    if (local.value("place", Json()).is_null() && !serverPlace.is_null())
        local["place"] = syncTombstone(syncMap(serverPlace));
    for (const char* group : {"sightings", "buddies"}) {
        Json& mine = local[group];
        const Json theirs = server.value(group, Json::array());
        require(mine.is_array() && theirs.is_array(), "sync_response_invalid");
        std::set<std::string> ids;
        for (const Json& row : mine) {
            require(row.is_object() && row.value("id", Json()).is_string(), "sync_response_invalid");
            ids.insert(row["id"].get<std::string>());
        }
        for (const Json& row : theirs) {
            require(row.is_object() && row.value("id", Json()).is_string(), "sync_response_invalid");
            if (!ids.count(row["id"].get<std::string>())) mine.push_back(syncTombstone(row));
        }
    }
    return local;
}

}  // namespace

Json SyncDatabase::status() const {
    Json out = Json::object();
    const std::optional<std::string> limits = meta("wallet_limits");
    out["wallet_limits"] = limits ? decodeSyncMap(*limits) : Json();
    out["map_refresh"] = metaOrNull(meta("map_refresh"));
    out["wallet_refresh"] = metaOrNull(meta("wallet_refresh"));
    out["pending"] = db_.scalar("SELECT COUNT(*) FROM sync_objects WHERE dirty=1");
    out["last_success"] = metaOrNull(meta("last_success"));
    Json conflicts = Json::array();
    for (const Json& row :
         db_.query("SELECT entity_type, object_id, observed_hash, local_payload, conflict FROM sync_objects "
                   "WHERE conflict IS NOT NULL")) {
        const Json server = decodeSyncMap(row["conflict"].get<std::string>());
        conflicts.push_back(Json{{"entity_type", row["entity_type"]},
                                 {"object_id", row["object_id"]},
                                 {"local", decodeSyncMap(row["local_payload"].get<std::string>())},
                                 {"server", server},
                                 {"expected", conflictToken(server, row["observed_hash"])}});
    }
    out["conflicts"] = std::move(conflicts);
    Json errors = Json::array();
    for (const Json& row : db_.query("SELECT entity_type, object_id, error FROM sync_outbox WHERE error IS NOT NULL"))
        errors.push_back(row);
    out["errors"] = std::move(errors);
    return out;
}

void SyncDatabase::resolve(const std::string& entityType, const std::string& objectId, bool keepLocal,
                           const std::string& expected) {
    const std::optional<Json> known = object(entityType, objectId);
    require(known && (*known)["conflict"].is_string(), "sync_conflict_changed");
    const Json server = decodeSyncMap((*known)["conflict"].get<std::string>());
    require(conflictToken(server, (*known)["observed_hash"]) == expected, "sync_conflict_changed");
    const SyncEntityType& type = syncEntityType(entityType);
    const Json key = Json::array({entityType, objectId});
    db_.execute("DELETE FROM sync_outbox WHERE entity_type=? AND object_id=?", key);

    // Whatever is applied follows the pull's rules: references are settled at
    // the end, a changed field kind must still fit the stored values.
    auto apply = [&](const Json& record) {
        db_.exec("PRAGMA defer_foreign_keys=ON");
        applyRecord(record);
        checkChangedFieldKinds();
        require(db_.query("PRAGMA foreign_key_check").empty(), "invalid_references");
    };
    auto observeCurrent = [&] {
        const std::optional<Json> payload = currentPayload(entityType, objectId);
        if (!payload) return;
        db_.execute("UPDATE sync_objects SET observed_hash=?, local_payload=? WHERE entity_type=? AND object_id=?",
                    Json::array({syncHash(*payload), syncJson(*payload), entityType, objectId}));
    };

    if (keepLocal) {
        const Json serverPayload = server.value("payload", Json());
        if (type.name == "dive_map" && !serverPayload.is_null()) {
            const Json merged =
                mergeMapTombstones(decodeSyncMap((*known)["local_payload"].get<std::string>()), syncMap(serverPayload));
            apply(Json{{"entity_type", entityType},
                       {"object_id", objectId},
                       {"deleted", mapPayloadDeleted(merged)},
                       {"payload", merged}});
            observeCurrent();
        }
        // The new operation is based on the service's revision, which the
        // conflict recorded, so the service takes it as the newer version.
        db_.execute("UPDATE sync_objects SET conflict=NULL, dirty=1 WHERE entity_type=? AND object_id=?", key);
        queue(entityType, objectId);
        return;
    }
    apply(server);
    observeCurrent();
    db_.execute("UPDATE sync_objects SET conflict=NULL, dirty=0 WHERE entity_type=? AND object_id=?", key);
}

}  // namespace thalassix
