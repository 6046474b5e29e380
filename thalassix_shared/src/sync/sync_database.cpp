/*
 * Creates the tables in which synchronisation keeps its state inside the logbook database, and
 * reads and writes their small settings and object rows. initialize() needs an owner stamp; it
 * builds the wallet and map stores first, then the sync tables, and only then writes the device id
 * and the protocol mark, because setMeta() needs sync_metadata to exist. The pull works on the
 * same tables: it fills sync_pull_stage, compares revisions through object() and stores its cursor
 * through setMeta(). installChangeCapture() connects capture() to the core store's commits.
 */
#include "sync/sync_database.h"

#include "core/errors.h"
#include "core/store.h"
#include "core/util.h"
#include "map/map_store.h"
#include "wallet/brevet_store.h"

#include <QDir>

#include <stdexcept>

namespace thalassix {

const SyncEntityType* findSyncEntityType(std::string_view name) {
    for (const SyncEntityType& type : kSyncEntityTypes)
        if (type.name == name) return &type;
    return nullptr;
}

const SyncEntityType& syncEntityType(std::string_view name) {
    const SyncEntityType* type = findSyncEntityType(name);
    require(type != nullptr, "sync_response_invalid");
    return *type;
}

Json syncMap(const Json& value) {
    require(value.is_object(), "sync_response_invalid");
    return value;
}

// Text that does not parse fails with the same code as text that parses to something other than an
// object, so a caller has one failure to handle.
Json decodeSyncMap(std::string_view text) {
    try {
        return syncMap(parseJson(text));
    } catch (const FormatError&) {
        throw DataValidationException("sync_response_invalid");
    }
}

bool SyncDatabase::bound() const {
    // A logbook without the table counts as unbound. Asking sqlite_master first keeps the second
    // query from failing on a table that does not exist.
    if (db_.scalar("SELECT 1 FROM sqlite_master WHERE name='local_identity'").is_null()) return false;
    return !db_.scalar("SELECT 1 FROM local_identity LIMIT 1").is_null();
}

std::string SyncDatabase::owner() const {
    const Json rows = db_.query("SELECT owner_id FROM local_identity");
    if (rows.size() != 1 || !rows[0]["owner_id"].is_string())
        throw std::logic_error("the logbook has no single owner stamp");
    return rows[0]["owner_id"].get<std::string>();
}

void SyncDatabase::initialize() {
    // This comes before owner() so that an unbound logbook is reported as
    // "account_assignment_required" and not as a logic_error. Two owner rows pass here and fail in
    // owner().
    require(bound(), "account_assignment_required");
    const std::string ownerId = owner();
    BrevetStore wallet(db_, QDir::currentPath(), ownerId);
    MapStore map(db_, ownerId);
    db_.exec(
        "CREATE TABLE IF NOT EXISTS sync_objects (entity_type TEXT NOT NULL, object_id TEXT NOT NULL, "
        "server_revision INTEGER NOT NULL DEFAULT 0, observed_hash TEXT NOT NULL, local_payload TEXT NOT NULL, "
        "dirty INTEGER NOT NULL DEFAULT 1, server_record TEXT, conflict TEXT, PRIMARY KEY(entity_type, object_id));"
        "CREATE TABLE IF NOT EXISTS sync_outbox (operation_id TEXT PRIMARY KEY, entity_type TEXT NOT NULL, "
        "object_id TEXT NOT NULL, operation TEXT NOT NULL, local_hash TEXT NOT NULL, "
        "in_flight INTEGER NOT NULL DEFAULT 0, error TEXT, UNIQUE(entity_type, object_id));"
        "CREATE TABLE IF NOT EXISTS sync_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS sync_pull_stage (entity_type TEXT NOT NULL, object_id TEXT NOT NULL, "
        "record TEXT NOT NULL, PRIMARY KEY(entity_type, object_id));"
        // The status and the push look for the few rows that are dirty, in conflict or refused, and
        // for the outbox's operations by their keys; a row holds kilobytes of payload, so a scan of
        // the table would read them all.
        "CREATE INDEX IF NOT EXISTS sync_objects_dirty ON sync_objects(entity_type, object_id) WHERE dirty=1;"
        "CREATE INDEX IF NOT EXISTS sync_objects_conflict ON sync_objects(entity_type, object_id) "
        "WHERE conflict IS NOT NULL;"
        "CREATE INDEX IF NOT EXISTS sync_outbox_ready ON sync_outbox(entity_type, object_id, operation_id) "
        "WHERE error IS NULL;"
        "CREATE INDEX IF NOT EXISTS sync_outbox_refused ON sync_outbox(entity_type, object_id) "
        "WHERE error IS NOT NULL;");
    // The id is made once and kept by every later run, so the device stays the same one to the
    // service.
    if (!meta("device_id")) setMeta("device_id", newUuid());
    db_.exec(
        "CREATE TABLE IF NOT EXISTS sync_wallet_files (id TEXT PRIMARY KEY, sha256 TEXT NOT NULL, "
        "online_ready INTEGER NOT NULL DEFAULT 0)");
    // A missing mark reads as nullopt, which also differs from "3", so a new logbook takes this
    // branch too and starts with an empty cursor. Staged records of another protocol are dropped
    // with it.
    if (meta("protocol") != std::optional<std::string>("3")) {
        setMeta("protocol", "3");
        setMeta("cursor", "");
        beginPull();
    }
}

std::optional<std::string> SyncDatabase::meta(const std::string& key) const {
    const Json value = db_.scalar("SELECT value FROM sync_metadata WHERE key=?", Json::array({key}));
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

void SyncDatabase::setMeta(const std::string& key, const std::string& value) {
    db_.execute(
        "INSERT INTO sync_metadata(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
        Json::array({key, value}));
}

void SyncDatabase::beginPull() { db_.exec("DELETE FROM sync_pull_stage"); }

// The new id makes the stored value differ after each call, even for two calls within one clock
// tick, so a reader can notice a change by comparing it with the value it saw before.
void SyncDatabase::refreshMap() { setMeta("map_refresh", newUuid()); }

std::optional<Json> SyncDatabase::object(const std::string& entityType, const std::string& objectId) const {
    return db_.queryOne("SELECT * FROM sync_objects WHERE entity_type=? AND object_id=?",
                        Json::array({entityType, objectId}));
}

// Table and column names come from the fixed entity and child tables only.
Json SyncDatabase::rows(std::string_view table, std::string_view where, const Json& value) const {
    std::string sql = "SELECT * FROM \"" + std::string(table) + "\"";
    if (where.empty()) return db_.query(sql);
    sql += " WHERE \"" + std::string(where) + "\"=?";
    return db_.query(sql, Json::array({value}));
}

void installChangeCapture() {
    // Each call of the hook builds its own SyncDatabase, so the column cache and the apply
    // position start empty and carry nothing over from one commit to the next.
    DiveStore::setCaptureHook([](sql::Database& db) { SyncDatabase(db).capture(); });
}

}  // namespace thalassix
