// The change capture: at every outermost commit of a bound logbook, the
// synchronised objects written since the last capture (or, once, all of them)
// are assembled and hashed; what changed is recorded and every unconfirmed
// object gets one outbox operation.

#include "sync/sync_database.h"

#include "sync/capture_journal.h"
#include "sync/sync_wire.h"

#include "core/errors.h"
#include "core/revision.h"
#include "core/store.h"
#include "core/util.h"
#include "map/map_wire.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <set>
#include <vector>

namespace thalassix {
namespace {

// The child tables that one capture reads once, with their parent column.
const std::pair<std::string, std::string> kGroupedTables[] = {
    {"profile_fields", "profile_id"}, {"cylinders", "dive_id"},     {"dive_equipment", "dive_id"},
    {"field_values", "dive_id"},      {"dive_context", "dive_id"},  {"certification_attachments", "certificate_id"},
    {"map_dive_places", "dive_id"},   {"map_sightings", "dive_id"}, {"map_dive_buddies", "dive_id"}};

// Rows ordered by their canonical text, in code-unit order.
Json sortedRows(Json rows) {
    // The database's row order must not reach the payload text, since the hash of that text
    // decides whether an object counts as changed; the same rows in another order have to give the
    // same text.
    std::vector<std::pair<std::string, Json>> keyed;
    keyed.reserve(rows.size());
    // The text is built before the row is emptied: std::move is only a cast here, and the pair
    // takes over the contents inside emplace_back, after both arguments have been evaluated.
    for (Json& row : rows) keyed.emplace_back(syncJson(row), std::move(row));
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return utf16Less(a.first, b.first); });
    Json out = Json::array();
    for (auto& [text, row] : keyed) out.push_back(std::move(row));
    return out;
}

// The row of another owner is refused; the owner column is dropped.
Json ownRow(Json row, const std::string& owner) {
    // A row without an owner_id compares as null and is refused too.
    require(row.is_object() && row.value("owner_id", Json()) == Json(owner), "invalid_account_binding");
    row.erase("owner_id");
    return row;
}

// Rows without a text id are passed over, not refused; restoredRecord checks the ids of the older
// list itself.
std::set<std::string> idsOf(const Json& list) {
    std::set<std::string> ids;
    for (const Json& row : list)
        if (row.is_object() && row.contains("id") && row["id"].is_string()) ids.insert(row["id"].get<std::string>());
    return ids;
}

// A dive_map payload has no single main row, so the map rules decide; for the other types a
// non-null deleted_at in "row" does. A payload without a row object counts as not deleted.
bool payloadDeleted(const std::string& entityType, const Json& payload) {
    if (entityType == "dive_map") return mapPayloadDeleted(payload);
    const Json row = payload.value("row", Json());
    return row.is_object() && row.contains("deleted_at") && !row["deleted_at"].is_null();
}

}  // namespace

// Compares the stored payload with what seeding would have written, leaving out the two
// timestamps. A renamed profile, a revision of 2 or a single profile field makes it false, and so
// does text that cannot be parsed.
bool untouchedSeed(const std::string& objectId, const std::string& localPayload) {
    const auto& seeds = DiveStore::kSeededProfiles;
    const auto seed = std::find_if(seeds.begin(), seeds.end(), [&](const auto& s) { return objectId == s.id; });
    if (seed == seeds.end()) return false;
    Json payload;
    try {
        payload = parseJson(localPayload);
    } catch (const FormatError&) {
        return false;
    }
    // A missing profile_fields key reads as null, which is not the empty array, so such a payload
    // does not count as untouched.
    if (!payload.is_object() || payload.value("profile_fields", Json()) != Json::array()) return false;
    Json row = payload.value("row", Json());
    if (!row.is_object()) return false;
    row.erase("created_at");
    row.erase("updated_at");
    const Json seeded{
        {"id", seed->id}, {"name", seed->name}, {"show_all", 1}, {"revision", 1}, {"deleted_at", nullptr}};
    // The whole row is compared, so a column beyond these five also makes the profile count as
    // touched.
    return syncJson(row) == syncJson(seeded);
}

// A removed row stays as it is; a live one gets deleted_at and updated_at now and a raised revision.
Json syncTombstone(Json row) {
    if (!row.is_object()) return row;
    const auto deleted = row.find("deleted_at");
    // Keeping the earlier timestamps and revision matters: stamping a removed row again would
    // change its hash and make it look like a new change.
    if (deleted != row.end() && !deleted->is_null()) return row;
    const std::string now = nowTimestamp();
    row["deleted_at"] = now;
    row["updated_at"] = now;
    const Json revision = row.value("revision", Json());
    // A row whose revision is missing or not an integer starts at 1.
    row["revision"] = revision.is_number_integer() ? nextRevision(revision) : std::int64_t(1);
    return row;
}

Json SyncDatabase::children(std::string_view table, std::string_view column, const std::string& id) const {
    return sortedRows(rows(table, column, id));
}

// The dive_map type has no table with one row per object, so its rows are made up here as {"id":
// dive}. The ids come from the three map tables and from the bookkeeping; without the latter, a
// dive whose map rows are all gone would no longer be observed.
Json SyncDatabase::entityRows(const std::string& entityType) const {
    const SyncEntityType& type = syncEntityType(entityType);
    if (type.name != "dive_map") return rows(type.table);
    Json out = Json::array();
    std::set<std::string> seen;
    auto add = [&](const Json& id) {
        // A dive with one place and two sightings turns up in two of the tables but gives one
        // entry; ids that are not text are dropped.
        if (id.is_string() && seen.insert(id.get<std::string>()).second) out.push_back(Json{{"id", id}});
    };
    for (const char* table : {"map_dive_places", "map_sightings", "map_dive_buddies"})
        for (const Json& row : db_.query("SELECT DISTINCT dive_id FROM " + std::string(table))) add(row["dive_id"]);
    for (const Json& row : db_.query("SELECT object_id FROM sync_objects WHERE entity_type='dive_map'"))
        add(row["object_id"]);
    return out;
}

// Passed to assemble in two states: fullPass loads every grouped table, while journalPass sets
// only the owner and leaves byParent empty, which makes childRows query the database for each
// object.
struct SyncDatabase::CaptureGroups {
    std::string owner;
    // table -> parent id -> rows in database order.
    std::map<std::string, std::unordered_map<std::string, std::vector<Json>>, std::less<>> byParent;

    void load(sql::Database& db, const std::string& table, const std::string& column) {
        // This creates the table's entry even when the table has no rows, so childRows can tell a
        // table that was read and is empty from one that was not loaded.
        auto& groups = byParent[table];
        for (Json& row : db.query("SELECT * FROM " + table)) {
            // The parent id is copied out first because the row is moved into its group on the
            // next line. Rows whose parent is not text are left out.
            const Json parent = row[column];
            if (parent.is_string()) groups[parent.get<std::string>()].push_back(std::move(row));
        }
    }
};

// Without groups, or for a table they do not hold, the rows come from a query. For a loaded table
// the groups are final: an id missing there means no children, and no query is made. Loaded groups
// must therefore be reloaded after child rows are written, as fullPass does.
Json SyncDatabase::childRows(std::string_view table, std::string_view column, const std::string& id,
                             const CaptureGroups* groups) const {
    if (!groups) return rows(table, column, id);
    Json out = Json::array();
    const auto found = groups->byParent.find(table);
    if (found == groups->byParent.end()) return rows(table, column, id);
    const auto list = found->second.find(id);
    if (list != found->second.end())
        for (const Json& row : list->second) out.push_back(row);
    return out;
}

// With null groups, assemble reads the owner and all child rows straight from the database, so the
// result shows the tables as they are now.
Json SyncDatabase::aggregate(const std::string& entityType, const Json& row) const {
    return assemble(syncEntityType(entityType), row, nullptr);
}

// Builds the payload that is hashed and sent, in a shape that depends on the type: a dive_map has
// place, sightings and buddies but no "row", the others have a "row" plus their child lists. The
// lists are sorted here, because childRows returns them in database order.
Json SyncDatabase::assemble(const SyncEntityType& type, const Json& row, const CaptureGroups* groups) const {
    const std::string id = row.at("id").get<std::string>();
    if (type.name == "dive_map") {
        const std::string ownerId = groups ? groups->owner : owner();
        const Json places = childRows("map_dive_places", "dive_id", id, groups);
        // The payload has room for one place, so a dive with two place rows is refused instead of
        // one being picked.
        require(places.size() <= 1, "invalid_references");
        auto own = [&](const char* table) {
            Json list = Json::array();
            for (const Json& r : childRows(table, "dive_id", id, groups)) list.push_back(ownRow(r, ownerId));
            return sortedRows(std::move(list));
        };
        Json payload = Json::object();
        // A null place means the dive has none; restoredRecord relies on this to notice a place
        // that vanished.
        payload["place"] = places.empty() ? Json() : ownRow(places[0], ownerId);
        payload["sightings"] = own("map_sightings");
        payload["buddies"] = own("map_dive_buddies");
        return payload;
    }
    if (type.name == "personal_site") return Json{{"row", ownRow(row, groups ? groups->owner : owner())}};
    if (type.name == "certification") {
        const std::string ownerId = groups ? groups->owner : owner();
        Json attachments = Json::array();
        for (Json r : childRows("certification_attachments", "certificate_id", id, groups)) {
            // Attachments of another owner are skipped, whereas a foreign main row or map row
            // makes the whole assembly fail through ownRow.
            if (r.value("owner_id", Json()) != Json(ownerId)) continue;
            r.erase("owner_id");
            attachments.push_back(std::move(r));
        }
        return Json{{"row", ownRow(row, ownerId)}, {"attachments", sortedRows(std::move(attachments))}};
    }
    // Types other than profile and dive that get this far have no child lists, and their payload
    // is the row alone.
    Json payload{{"row", row}};
    if (type.name == "profile") {
        for (const ChildTable& child : kProfileChildren)
            payload[child.key] = sortedRows(childRows(child.table, child.column, id, groups));
    } else if (type.name == "dive") {
        for (const ChildTable& child : kDiveChildren)
            payload[child.key] = sortedRows(childRows(child.table, child.column, id, groups));
        // The context is a single object or null, not a list. Its dive_id is dropped because the
        // dive's own row already carries that id.
        const Json context = childRows("dive_context", "dive_id", id, groups);
        Json value;
        if (!context.empty()) {
            value = context[0];
            value.erase("dive_id");
        }
        payload["context"] = value;
    }
    return payload;
}

// Returns none when the object's main row is gone. A dive_map always yields a payload, with a null
// place and empty lists when no map row names the dive.
std::optional<Json> SyncDatabase::currentPayload(const std::string& entityType, const std::string& objectId) const {
    const SyncEntityType& type = syncEntityType(entityType);
    if (type.name == "dive_map") return aggregate(entityType, Json{{"id", objectId}});
    const Json found = rows(type.table, "id", objectId);
    if (found.empty()) return std::nullopt;
    return aggregate(entityType, found[0]);
}

// Leaves an existing operation alone, whether waiting or in flight, so a caller that wants a new
// one must delete the old one first, as resolve does.
void SyncDatabase::queue(const std::string& entityType, const std::string& objectId) {
    const SyncEntityType& type = syncEntityType(entityType);
    const std::optional<Json> known = object(entityType, objectId);
    if (!known) throw StorageError("queue: the object has no bookkeeping row");
    if (!db_.scalar("SELECT 1 FROM sync_outbox WHERE entity_type=? AND object_id=?",
                    Json::array({entityType, objectId}))
             .is_null())
        return;
    queueKnown(type, objectId, *known);
}

// Does not look at the outbox itself, so callers must have made sure that the object has no
// operation there. Confirmed objects and those in conflict are skipped.
void SyncDatabase::queueKnown(const SyncEntityType& type, const std::string& objectId, const Json& known) {
    if (known["dirty"] != Json(1) || !known["conflict"].is_null()) return;
    storeOperation(buildOperation(type, objectId, known), known, false);
}

// The payload comes from the bookkeeping's local_payload, not from the tables, so `known` must
// already hold the latest text. base_revision is the last service revision recorded there, 0 for
// an object seen for the first time.
Json SyncDatabase::buildOperation(const SyncEntityType& type, const std::string& objectId, const Json& known) const {
    const std::string entityType(type.name);
    Json payload = decodeSyncMap(known["local_payload"].get<std::string>());
    // Read before the payload is moved into the result below.
    const bool deleted = payloadDeleted(entityType, payload);
    return Json{{"operation_id", newUuid()},
                {"entity_type", entityType},
                {"object_id", objectId},
                {"base_revision", known["server_revision"]},
                {"schema_version", type.schemaVersion},
                {"deleted", deleted},
                {"payload", std::move(payload)}};
}

void SyncDatabase::storeOperation(const Json& operation, const Json& known, bool inFlight) {
    const std::string entityType = operation["entity_type"].get<std::string>();
    const SyncEntityType& type = syncEntityType(entityType);
    // The limit applies to the bytes of the payload's canonical text, and a payload of exactly
    // that size still passes. A larger one is stored all the same, with the error that status()
    // then lists.
    const bool tooLarge = static_cast<std::int64_t>(syncJson(operation["payload"]).size()) > type.payloadLimit;
    db_.execute(
        "INSERT INTO sync_outbox(operation_id, entity_type, object_id, operation, local_hash, in_flight, error) "
        "VALUES(?, ?, ?, ?, ?, ?, ?)",
        Json::array({operation["operation_id"], entityType, operation["object_id"], syncJson(operation),
                     known["observed_hash"], inFlight ? 1 : 0, tooLarge ? Json("sync_object_too_large") : Json()}));
}

// Chooses between the journal and a visit to everything. The journal is used only if the
// database's present state equals the one stored at arming, so a changed owner, table definition
// or trigger leads to a full pass.
void SyncDatabase::capture() {
    if (!bound()) return;
    initialize();
    const std::string ownerId = owner();
    const std::optional<std::string> state = capture_journal::currentState(db_, ownerId);
    // The first test is needed because two empty optionals compare equal: without it, a missing
    // journal and a missing stored state would look like a match.
    if (state && meta(capture_journal::kStateKey) == state) return journalPass();

    // Changes may have gone unjournaled: every object is visited once, then
    // the journal takes over from a clean slate.
    capture_journal::arm(db_);
    // The triggers are already armed here, so tombstones written back by this pass are journaled
    // as well. The clear that follows drops those entries, whose objects the pass has observed.
    fullPass();
    capture_journal::clear(db_);
    // Computed again instead of reusing `state`, because arming may have created the journal
    // table, whose definition is part of the digest.
    setMeta(capture_journal::kStateKey, capture_journal::currentState(db_, ownerId).value_or(""));
}

// Neither arms nor clears the journal. Entries left in it are visited again by the next journal
// pass, which finds the same hashes and records no change.
void SyncDatabase::captureFull() {
    if (!bound()) return;
    initialize();
    fullPass();
}

// Compares the last captured payload with the tables and returns a record for applyRecord that
// puts vanished rows back as tombstones, or none if nothing vanished. A dive_map is checked row by
// row; for the other types only the main row counts, so a removed child row is an ordinary change.
std::optional<Json> SyncDatabase::restoredRecord(const SyncEntityType& type, const std::string& objectId,
                                                 const std::string& localPayload, const CaptureGroups& groups) {
    const std::string entityType(type.name);
    if (type.name == "dive_map") {
        const Json old = decodeSyncMap(localPayload);
        const Json current = assemble(type, Json{{"id", objectId}}, &groups);
        // `fresh` starts as the current state and only gains tombstones; rows that still exist
        // keep their present values.
        Json fresh = current;
        if (fresh["place"].is_null() && !old.value("place", Json()).is_null())
            fresh["place"] = syncTombstone(old["place"]);
        for (const char* group : {"sightings", "buddies"}) {
            const Json oldList = old.value(group, Json::array());
            if (!oldList.is_array()) throw DataValidationException("sync_response_invalid");
            const std::set<std::string> present = idsOf(fresh[group]);
            for (const Json& row : oldList) {
                if (!row.is_object() || !row.contains("id") || !row["id"].is_string())
                    throw DataValidationException("sync_response_invalid");
                // With sightings a and b in the old payload and only b in the table, a is appended
                // as a tombstone and b stays as it is now.
                if (!present.count(row["id"].get<std::string>())) fresh[group].push_back(syncTombstone(row));
            }
        }
        // Equal hashes mean that nothing was added, so there is nothing to write back.
        if (syncHash(fresh) == syncHash(current)) return std::nullopt;
        return Json{{"entity_type", entityType},
                    {"object_id", objectId},
                    {"deleted", mapPayloadDeleted(fresh)},
                    {"payload", std::move(fresh)}};
    }
    // A row that is still there, even one with deleted_at set, needs no restoring; its changes are
    // picked up by observe.
    if (!db_.scalar("SELECT 1 FROM \"" + std::string(type.table) + "\" WHERE id=?", Json::array({objectId})).is_null())
        return std::nullopt;
    // The main row is gone, so the last captured payload is the source: its row becomes a
    // tombstone and its child lists stay as captured.
    Json payload = decodeSyncMap(localPayload);
    payload["row"] = syncTombstone(syncMap(payload.value("row", Json())));
    return Json{
        {"entity_type", entityType}, {"object_id", objectId}, {"deleted", true}, {"payload", std::move(payload)}};
}

// Records are applied in ascending rank of their type, whatever order they were found in, and the
// field kinds are checked once, after the last record is in place.
void SyncDatabase::applyRestored(std::vector<Json>& restored) {
    std::stable_sort(restored.begin(), restored.end(), [](const Json& a, const Json& b) {
        return syncEntityType(a["entity_type"].get<std::string>()).rank <
               syncEntityType(b["entity_type"].get<std::string>()).rank;
    });
    for (const Json& record : restored) applyRecord(record);
    checkChangedFieldKinds();
}

// Brings the bookkeeping of one object up to its present text and returns whether that text is
// new. `outbox` describes the object's operation: none when it has no operation, false when one is
// waiting, true when one is in flight. An operation is queued only if `outbox` is none at the end.
bool SyncDatabase::observe(const SyncEntityType& type, const std::string& objectId, const std::string& text,
                           const Json* known, std::optional<bool> outbox) {
    const std::string entityType(type.name);
    const std::string hash = sha256Hex(text);
    const bool changed = !known || (*known)["observed_hash"] != Json(hash);
    Json state;
    if (!known) {
        db_.execute("INSERT INTO sync_objects(entity_type, object_id, observed_hash, local_payload) VALUES(?, ?, ?, ?)",
                    Json::array({entityType, objectId, hash, text}));
        // Mirrors the row just inserted, with the fields that queueKnown, buildOperation and
        // storeOperation read, so it need not be read back.
        state = Json{{"server_revision", 0},
                     {"observed_hash", hash},
                     {"local_payload", text},
                     {"dirty", 1},
                     {"conflict", nullptr}};
    } else if (changed) {
        db_.execute(
            "UPDATE sync_objects SET observed_hash=?, local_payload=?, dirty=1 WHERE entity_type=? AND object_id=?",
            Json::array({hash, text, entityType, objectId}));
        // A waiting operation carries the old payload and is dropped. One in flight stays, since
        // it is already on its way.
        db_.execute("DELETE FROM sync_outbox WHERE entity_type=? AND object_id=? AND in_flight=0",
                    Json::array({entityType, objectId}));
        state = *known;
        state["observed_hash"] = hash;
        state["local_payload"] = text;
        state["dirty"] = 1;
        // For false, the operation was just deleted, so a new one is built below from the new
        // text. For true, nothing is queued now; the object stays dirty, and a later pass queues
        // it once the outbox row is gone.
        if (outbox && !*outbox) outbox.reset();
    } else {
        state = *known;
    }
    if (!outbox) queueKnown(type, objectId, state);
    return changed;
}

// Works in three steps whose order matters: vanished rows are restored, then every object is
// observed, then untouched seeds are settled. Observing first would miss vanished objects, because
// entityRows lists only rows that exist.
void SyncDatabase::fullPass() {
    // The child rows are read once per table for the whole pass (again after
    // tombstones were written back).
    CaptureGroups groups;
    groups.owner = owner();
    auto loadGroups = [&] {
        groups.byParent.clear();
        for (const auto& [table, column] : kGroupedTables) groups.load(db_, table, column);
    };
    loadGroups();

    // Objects whose rows vanished from their tables come back as tombstones.
    std::vector<Json> restored;
    for (const Json& known : db_.query("SELECT entity_type, object_id, local_payload FROM sync_objects")) {
        const SyncEntityType& type = syncEntityType(known["entity_type"].get<std::string>());
        std::optional<Json> record = restoredRecord(type, known["object_id"].get<std::string>(),
                                                    known["local_payload"].get<std::string>(), groups);
        if (record) restored.push_back(std::move(*record));
    }
    applyRestored(restored);
    // The tombstones changed the tables, so payloads assembled from the earlier groups would lack
    // the restored child rows.
    if (!restored.empty()) loadGroups();

    // Observe every object and queue what the service has not confirmed. The
    // bookkeeping, the outbox and the child rows are read once for the whole pass.
    std::map<std::pair<std::string, std::string>, Json> knownRows;
    // Read after the tombstones were applied. The snapshot holds for the whole loop, because
    // observe writes only the rows of the object it is given and each object is visited once.
    for (Json& row : db_.query("SELECT * FROM sync_objects"))
        knownRows.emplace(std::pair{row["entity_type"].get<std::string>(), row["object_id"].get<std::string>()},
                          std::move(row));
    std::map<std::pair<std::string, std::string>, bool> queued;  // -> in flight
    for (const Json& row : db_.query("SELECT entity_type, object_id, in_flight FROM sync_outbox"))
        queued[{row["entity_type"].get<std::string>(), row["object_id"].get<std::string>()}] =
            row["in_flight"] != Json(0);

    bool mapChanged = false;
    for (const SyncEntityType& type : kSyncEntityTypes) {
        const std::string entityType(type.name);
        for (const Json& row : entityRows(entityType)) {
            const std::string objectId = row.at("id").get<std::string>();
            const std::pair key{entityType, objectId};
            const auto known = knownRows.find(key);
            const auto waiting = queued.find(key);
            const bool changed = observe(type, objectId, syncJson(assemble(type, row, &groups)),
                                         known == knownRows.end() ? nullptr : &known->second,
                                         waiting == queued.end() ? std::nullopt : std::optional<bool>(waiting->second));
            // Changes are only noted here, so the map is refreshed once at the end however many
            // objects changed.
            if (changed && type.mapRefresh) mapChanged = true;
        }
    }
    // Has to follow the loop, which records a seeded profile as dirty and queues it when first
    // seen; this takes that back.
    settleUntouchedSeeds();
    if (mapChanged) refreshMap();
}

void SyncDatabase::settleUntouchedSeeds() {
    // Every logbook starts with the same seeded profiles: one the device never
    // changed is no local change, so it waits for nothing and a version pulled
    // from the service applies without a conflict. A logbook that queued it
    // earlier takes the operation back unless it is already on its way, whose
    // answer then settles it.
    for (const DiveStore::SeededProfile& seed : DiveStore::kSeededProfiles) {
        // All four conditions must hold: still dirty, no service revision yet, no conflict, and a
        // payload equal to the seed. Any other profile keeps its operation.
        const std::optional<Json> known = object("profile", seed.id);
        if (!known || (*known)["dirty"] != Json(1) || (*known)["server_revision"] != Json(0) ||
            !(*known)["conflict"].is_null() || !untouchedSeed(seed.id, (*known)["local_payload"].get<std::string>()))
            continue;
        const Json key = Json::array({seed.id});
        if (!db_.scalar("SELECT 1 FROM sync_outbox WHERE entity_type='profile' AND object_id=? AND in_flight=1", key)
                 .is_null())
            continue;
        // Both statements are needed: if dirty stayed 1 with the operation gone, the journal
        // pass's search for dirty objects without an operation would queue the profile again.
        db_.execute("UPDATE sync_objects SET dirty=0 WHERE entity_type='profile' AND object_id=?", key);
        db_.execute("DELETE FROM sync_outbox WHERE entity_type='profile' AND object_id=?", key);
    }
}

// Does the work of fullPass for the journaled objects only: restore, observe, clear the journal,
// then queue leftovers. Objects outside the journal are not reassembled.
void SyncDatabase::journalPass() {
    // The objects written since the last capture, by type; the journal names
    // each object once per row written, so it is read as a set.
    std::map<std::string, std::set<std::string>> touched;
    // The journal's id column has no constraint, so it can hold null or other values; only text
    // ids can name an object here. Unknown entity types are filtered out as well, before
    // syncEntityType is asked for them.
    for (const Json& row :
         db_.query("SELECT DISTINCT entity_type, object_id FROM sync_journal WHERE typeof(object_id)='text'"))
        if (findSyncEntityType(row["entity_type"].get<std::string>()))
            touched[row["entity_type"].get<std::string>()].insert(row["object_id"].get<std::string>());

    // No groups loaded: each object's child rows are read by its own indexed queries.
    CaptureGroups groups;
    groups.owner = owner();
    bool mapChanged = false;
    if (!touched.empty()) {
        std::vector<Json> restored;
        for (const auto& [entityType, ids] : touched) {
            const SyncEntityType& type = syncEntityType(entityType);
            for (const std::string& objectId : ids) {
                const Json text =
                    db_.scalar("SELECT local_payload FROM sync_objects WHERE entity_type=? AND object_id=?",
                               Json::array({entityType, objectId}));
                // Without bookkeeping there is no earlier payload to restore from, for instance
                // for an object inserted and deleted between two captures.
                if (!text.is_string()) continue;
                std::optional<Json> record = restoredRecord(type, objectId, text.get<std::string>(), groups);
                if (record) restored.push_back(std::move(*record));
            }
        }
        // Applied before the loop below, which then finds the restored rows in their tables and
        // observes them as deleted.
        applyRestored(restored);

        // Goes by kSyncEntityTypes, as the full pass does, and not by the alphabetical order of
        // `touched`.
        for (const SyncEntityType& type : kSyncEntityTypes) {
            const std::string entityType(type.name);
            const auto ids = touched.find(entityType);
            if (ids == touched.end()) continue;
            for (const std::string& objectId : ids->second) {
                // Read only now, after the tombstones were applied, so that observe compares
                // against the bookkeeping as it stands.
                const std::optional<Json> known = object(entityType, objectId);
                Json row;
                if (type.name == "dive_map") {
                    // An object while any map row names the dive, or once it has bookkeeping.
                    const bool named = !db_.scalar(
                                               "SELECT 1 FROM map_dive_places WHERE dive_id=?1 UNION ALL "
                                               "SELECT 1 FROM map_sightings WHERE dive_id=?1 UNION ALL "
                                               "SELECT 1 FROM map_dive_buddies WHERE dive_id=?1 LIMIT 1",
                                               Json::array({objectId}))
                                            .is_null();
                    // For example, a sighting added and removed again before any capture leaves a
                    // journal entry but nothing to synchronise.
                    if (!named && !known) continue;
                    row = Json{{"id", objectId}};
                } else {
                    const Json found = rows(type.table, "id", objectId);
                    // An object with bookkeeping was restored above if its row had vanished, so
                    // what is still missing here was never captured.
                    if (found.empty()) continue;
                    row = found[0];
                }
                // The result is null when the object has no outbox row, which observe must be able
                // to tell from a waiting operation with in_flight 0.
                const Json inFlight =
                    db_.scalar("SELECT in_flight FROM sync_outbox WHERE entity_type=? AND object_id=?",
                               Json::array({entityType, objectId}));
                const bool changed =
                    observe(type, objectId, syncJson(assemble(type, row, &groups)), known ? &*known : nullptr,
                            inFlight.is_null() ? std::nullopt : std::optional<bool>(inFlight != Json(0)));
                if (changed && type.mapRefresh) mapChanged = true;
            }
        }
        // Cleared only after everything was observed, so that no entry is lost unread; this also
        // drops the entries that the restored tombstones caused.
        capture_journal::clear(db_);
    }

    // The full capture queues every unconfirmed object; those not touched
    // above are found through the index of dirty objects.
    for (const Json& known :
         db_.query("SELECT * FROM sync_objects o WHERE o.dirty=1 AND o.conflict IS NULL AND NOT EXISTS "
                   "(SELECT 1 FROM sync_outbox b WHERE b.entity_type=o.entity_type AND b.object_id=o.object_id)"))
        queueKnown(syncEntityType(known["entity_type"].get<std::string>()), known["object_id"].get<std::string>(),
                   known);
    // Runs even when nothing was touched, and after the query above, which may just have queued an
    // untouched seed.
    settleUntouchedSeeds();
    if (mapChanged) refreshMap();
}

}  // namespace thalassix
