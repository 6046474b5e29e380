// The pull: pages of the service's records are checked and staged, then
// applied together in rank order with deferred foreign keys; objects with
// unconfirmed local changes become conflicts instead.

#include "sync/sync_database.h"
#include "sync/sync_wire.h"

#include "core/dive_context.h"
#include "core/errors.h"
#include "core/revision.h"
#include "core/util.h"
#include "core/validation.h"
#include "map/map_wire.h"
#include "wallet/wallet_wire.h"

#include <algorithm>
#include <limits>
#include <map>
#include <vector>

namespace thalassix {
namespace {

constexpr std::size_t kPullPageChanges = 100;
constexpr qsizetype kMaxCursorLength = 4096;

// Equal sizes and the presence of each listed key together mean that there are no others. With the
// keys "row" and "attachments", a map that also holds a third key fails on its size, 3 against 2.
bool hasExactKeys(const Json& map, std::initializer_list<const char*> keys) {
    if (!map.is_object() || map.size() != keys.size()) return false;
    for (const char* key : keys)
        if (!map.contains(key)) return false;
    return true;
}

bool integerAtLeast(const Json& value, std::int64_t minimum) {
    return value.is_number_integer() && value.get<std::int64_t>() >= minimum;
}

// An absent key and an explicit null count as the same.
bool isNull(const Json& map, const char* key) {
    const auto it = map.find(key);
    return it == map.end() || it->is_null();
}

// The column that holds a value of the kind.
const char* valueColumn(const std::string& kind) {
    if (kind == "boolean") return "bool_value";
    if (kind == "decimal" || kind == "integer") return "number_value";
    if (kind == "text" || kind == "date") return "text_value";
    // An unknown kind gets a name that equals no column, so checkValueAgainst() refuses its values
    // with "invalid_field_value".
    return "";
}

// A stored or pulled field value against its definition.
void checkValueAgainst(const Json& definition, const Json& value) {
    // The first column that is not null decides, number before text. A value with neither is taken
    // as a boolean.
    Json given;
    const char* column = "";
    if (!isNull(value, "number_value")) {
        given = value["number_value"];
        column = "number_value";
    } else if (!isNull(value, "text_value")) {
        given = value["text_value"];
        column = "text_value";
    } else {
        // The tables hold booleans as integers: 1 becomes true here, and anything else, null or
        // absent included, becomes false.
        given = value.value("bool_value", Json()) == Json(1);
        column = "bool_value";
    }
    // The column is checked first: a boolean that arrives as a number is a value
    // in the wrong column, whatever the value rules would say about the number.
    require(std::string(column) == valueColumn(definition.value("kind", std::string())), "invalid_field_value");
    validateFieldValue(definition, given);
}

}  // namespace

Json SyncDatabase::validateRecord(const Json& value, bool allowMissing) const {
    checkResponse(value.is_object());
    // Revision 0 and sequence 0 pass only with allowMissing. A pulled record needs at least 1 for
    // both.
    const std::int64_t minimum = allowMissing ? 0 : 1;
    const Json entityType = value.value("entity_type", Json());
    checkResponse(entityType.is_string() && findSyncEntityType(entityType.get<std::string>()));
    const Json objectId = value.value("object_id", Json());
    checkResponse(objectId.is_string() && isValidUuid(objectId.get<std::string>()));
    checkResponse(integerAtLeast(value.value("revision", Json()), minimum));
    checkResponse(integerAtLeast(value.value("sequence", Json()), minimum));
    const Json deleted = value.value("deleted", Json());
    checkResponse(deleted.is_boolean());
    const Json payload = value.value("payload", Json());
    // Only a deletion may come without a payload. A deletion that has one goes through all the
    // payload checks below.
    checkResponse(payload.is_object() || (payload.is_null() && deleted.get<bool>()));
    // Every text the record would store is well-formed UTF-8, whichever table it is for.
    checkResponse(textsAreUtf8(payload));
    // The record is built anew from the six checked keys, so any other key the service sent is
    // dropped before the record is staged.
    const Json record{{"entity_type", entityType},     {"object_id", objectId}, {"revision", value["revision"]},
                      {"sequence", value["sequence"]}, {"deleted", deleted},    {"payload", payload}};
    if (payload.is_null()) return record;

    const std::string type = entityType.get<std::string>();
    const std::string id = objectId.get<std::string>();
    if (type == "personal_site" || type == "dive_map") {
        validateMapWire(type, Json(payload), id, owner());
        return record;
    }
    if (type == "certification") {
        checkResponse(hasExactKeys(payload, {"row", "attachments"}));
        validateWalletWire(Json(payload), id);
    } else if (type == "profile") {
        checkResponse(hasExactKeys(payload, {"row", "profile_fields"}));
    } else if (type == "dive") {
        checkResponse(hasExactKeys(payload, {"row", "cylinders", "dive_equipment", "field_values", "context"}));
    } else {
        // The type was looked up above, so only field definitions and equipment arrive here.
        // Neither has child rows.
        checkResponse(hasExactKeys(payload, {"row"}));
    }
    const Json& row = payload["row"];
    // Tables are written by the row's id and the bookkeeping by object_id. If the two differed,
    // one object's data would be recorded under another's name.
    checkResponse(row.is_object() && row.value("id", Json()) == objectId);
    return record;
}

void SyncDatabase::stage(const Json& page) {
    checkResponse(page.is_object());
    checkResponse(page.value("protocol_version", Json()) == Json(3));
    const Json changes = page.value("changes", Json());
    checkResponse(changes.is_array() && changes.size() <= kPullPageChanges);
    const Json cursor = page.value("next_cursor", Json());
    // The text is checked as UTF-8 before it is measured, and the limit counts UTF-16 units, not
    // bytes.
    checkResponse(cursor.is_string() && isValidUtf8(cursor) &&
                  utf16Length(cursor.get_ref<const std::string&>()) <= kMaxCursorLength);
    checkResponse(page.value("has_more", Json()).is_boolean());

    std::vector<Json> records;
    // All records are checked before the first is written, so a malformed one ends the call
    // without touching the stage.
    for (const Json& change : changes) records.push_back(validateRecord(change));
    // A later record of the page may fail its revision test: nothing of the page stays.
    sql::Savepoint savepoint(db_, "sync_stage");
    for (const Json& record : records) {
        const Json key = Json::array({record["entity_type"], record["object_id"]});
        const Json staged = db_.scalar("SELECT record FROM sync_pull_stage WHERE entity_type=? AND object_id=?", key);
        if (staged.is_string()) {
            const Json previous = decodeSyncMap(staged.get<std::string>());
            // An object may be staged again only at a higher revision: over a staged 5, a 6
            // replaces it, while 5 or 4 refuses the page. This holds for two records within one
            // page too, since the first is already in the table when the second is looked up.
            checkResponse(previous.value("revision", Json()).is_number_integer() &&
                          previous["revision"].get<std::int64_t>() < record["revision"].get<std::int64_t>());
        }
        db_.execute("INSERT OR REPLACE INTO sync_pull_stage(entity_type, object_id, record) VALUES(?, ?, ?)",
                    Json::array({record["entity_type"], record["object_id"], syncJson(record)}));
    }
    savepoint.release();
}

namespace {

// The entity types in the order of their ranks (the table's order among equal ranks).
const std::vector<const SyncEntityType*>& typesByRank() {
    static const std::vector<const SyncEntityType*> types = [] {
        std::vector<const SyncEntityType*> sorted;
        for (const SyncEntityType& type : kSyncEntityTypes) sorted.push_back(&type);
        // The ranks give field_definition, equipment, profile, dive, personal_site, certification,
        // dive_map. Against the capture's order, personal_site moves ahead of certification,
        // because its rank is 2 and not 3. The stable sort keeps dive before personal_site, which
        // share rank 2. applyType_ is an index into this list, so the order must not change while
        // an apply is under way.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const SyncEntityType* a, const SyncEntityType* b) { return a->rank < b->rank; });
        return sorted;
    }();
    return types;
}

// stagedCoreRecords() names the same four types in its SQL, so the two lists must stay alike.
bool isCoreType(std::string_view name) {
    return name == "field_definition" || name == "equipment" || name == "profile" || name == "dive";
}

// Staged records are read in pieces of this many.
constexpr std::size_t kStagePiece = 100;

}  // namespace

bool SyncDatabase::applyStaged(std::size_t records, std::chrono::steady_clock::duration budget) {
    const auto began = std::chrono::steady_clock::now();
    auto spent = [&] { return std::chrono::steady_clock::now() - began >= budget; };
    // Within the transaction a row may refer to a row that does not exist yet; what is still
    // missing at its end fails below, before the commit would.
    db_.exec("PRAGMA defer_foreign_keys=ON");
    // The objects this transaction writes are confirmed as written: the capture journal's notes
    // of them would only make the next capture assemble them all again.
    const bool journaled =
        !db_.scalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name='sync_journal'").is_null();
    // The highest rowid before anything is written separates the notes of earlier local changes,
    // which the capture still needs, from those this call causes.
    const Json journalEnd = journaled ? db_.scalar("SELECT max(rowid) FROM sync_journal") : Json();

    const auto& types = typesByRank();
    std::size_t applied = 0;
    bool more = false;
    while (!more && applyType_ < types.size()) {
        const std::string entityType(types[applyType_]->name);
        // Reading resumes after the last applied id and not at an offset, so deleting applied
        // records skips none. The empty applyAfter_ at the start of a type sorts before every id.
        const Json piece = db_.query(
            "SELECT object_id, record FROM sync_pull_stage WHERE entity_type=? AND object_id>? "
            "ORDER BY object_id LIMIT ?",
            Json::array({entityType, applyAfter_, std::int64_t(kStagePiece)}));
        for (const Json& staged : piece) {
            // A changed field kind is tested against every stored value at the end, in one transaction.
            const bool bounded = changedFieldKinds_.empty();
            // The test on `applied` lets one record through whatever the limits are, so each call
            // makes progress. With a limit of 2, the third record finds applied == 2 and stops the
            // loop, while applyType_ and applyAfter_ still point at the second for the next call.
            if (bounded && applied > 0 && (applied >= records || spent())) {
                more = true;
                break;
            }
            // The record is checked again as it leaves the stage, since it comes back as plain
            // text and may have been staged by an earlier run.
            applyStagedRecord(validateRecord(decodeSyncMap(staged["record"].get<std::string>())));
            applyAfter_ = staged["object_id"].get<std::string>();
            // An applied record leaves the stage with its transaction, so that no transaction has
            // to empty a long stage at once; the next run pulls it again from the stored cursor.
            db_.execute("DELETE FROM sync_pull_stage WHERE entity_type=? AND object_id=?",
                        Json::array({entityType, applyAfter_}));
            ++applied;
        }
        // A piece of fewer than 100 is the last of its type: 250 records come as 100, 100 and 50.
        // Exactly 100 are followed by an empty piece, which moves on to the next type. After a
        // stop the position must stay, or the rest of the type would be passed over.
        if (!more && piece.size() < kStagePiece) {
            ++applyType_;
            applyAfter_.clear();
        }
    }
    // Deferred keys would otherwise fail only at the commit, outside this method and without this
    // error code.
    require(!db_.foreignKeyViolationsPending(), "invalid_references");
    // Rowids start at 1, so with a journal that was empty before, the 0 removes every note this
    // call caused.
    if (journaled)
        db_.execute("DELETE FROM sync_journal WHERE rowid>?",
                    Json::array({journalEnd.is_null() ? Json(std::int64_t(0)) : journalEnd}));
    return !more;
}

void SyncDatabase::applyStagedRecord(const Json& record) {
    const std::string entityType = record["entity_type"].get<std::string>();
    const std::string objectId = record["object_id"].get<std::string>();
    const std::int64_t revision = record["revision"].get<std::int64_t>();
    const std::optional<Json> known = object(entityType, objectId);
    // A record at or below the known revision has nothing new: with server_revision 7, a 7 is
    // skipped and an 8 goes on. This is what makes it harmless to pull and apply the same pages
    // again after an interrupted run.
    if (known && (*known)["server_revision"].get<std::int64_t>() >= revision) return;
    if (known && localChange(*known)) {
        // Equality is tried first, since the same edit may have reached the service by another
        // way. In both outcomes the logbook's own tables stay untouched.
        if (!confirmIfEqual(*known, record)) conflict(record);
        return;
    }
    applyRecord(record);
    if (isCoreType(entityType)) pulledCore_.emplace_back(entityType, objectId);
    // The payload is read back from the tables instead of being taken from the record, because
    // applying may add to it, such as a deletion time. The capture hashes what the tables hold, so
    // a hash of the record's payload could make the object look changed on the device.
    const std::optional<Json> payload = currentPayload(entityType, objectId);
    // A deletion without payload of an object the device never had updates no row. There is then
    // nothing to keep books on.
    if (!payload) return;
    db_.execute(
        "INSERT INTO sync_objects(entity_type, object_id, server_revision, observed_hash, local_payload, dirty, "
        "server_record, conflict) VALUES(?, ?, ?, ?, ?, 0, ?, NULL) ON CONFLICT(entity_type, object_id) DO UPDATE "
        "SET server_revision=excluded.server_revision, observed_hash=excluded.observed_hash, "
        "local_payload=excluded.local_payload, dirty=0, server_record=excluded.server_record, conflict=NULL",
        Json::array({entityType, objectId, revision, syncHash(*payload), syncJson(*payload), syncJson(record)}));
}

void SyncDatabase::finishPull(const std::string& cursor) {
    // With both limits at their maximum neither can stop the loop, so everything staged is applied
    // when this returns.
    applyStaged(std::numeric_limits<std::size_t>::max(), std::chrono::steady_clock::duration::max());
    checkChangedFieldKinds();
    // The cursor moves only after the apply and the kind check have passed. Stored earlier, it
    // could tell the next pull to start beyond records that never reached the tables.
    setMeta("cursor", cursor);
    setMeta("last_success", nowTimestamp());
    beginPull();
    // The same object may run another pull. Without the reset its apply would begin past the last
    // type and leave the new stage unread.
    applyType_ = 0;
    applyAfter_.clear();
}

std::int64_t SyncDatabase::stagedCoreRecords() const {
    return db_
        .scalar(
            "SELECT count(*) FROM sync_pull_stage WHERE entity_type IN "
            "('field_definition','equipment','profile','dive')")
        .get<std::int64_t>();
}

// observed_hash and local_payload are left alone, so the device's version survives beside the
// service's. server_revision takes the record's value, so the same record pulled again is skipped
// by the revision test in applyStagedRecord().
void SyncDatabase::conflict(const Json& record) {
    const std::string text = syncJson(record);
    db_.execute(
        "UPDATE sync_objects SET server_revision=?, server_record=?, conflict=?, dirty=1 "
        "WHERE entity_type=? AND object_id=?",
        Json::array({record["revision"], text, text, record["entity_type"], record["object_id"]}));
    // The waiting operation goes too, so the local version is not pushed while the conflict is
    // open.
    db_.execute("DELETE FROM sync_outbox WHERE entity_type=? AND object_id=?",
                Json::array({record["entity_type"], record["object_id"]}));
}

bool SyncDatabase::localChange(const Json& known) const {
    // For a dirty row all the conditions below must hold before it is discounted. A seeded profile
    // that already has a conflict or a confirmed revision still counts as a local change. One that
    // is discounted is simply overwritten by the service's record.
    if (known.value("dirty", Json()) != Json(1)) return false;
    // A seeded profile the service never confirmed and the device never changed
    // (queued by an earlier version of this program) is none either.
    return !(known.value("entity_type", Json()) == Json("profile") &&
             known.value("server_revision", Json()) == Json(0) && known.value("conflict", Json()).is_null() &&
             known.value("object_id", Json()).is_string() && known.value("local_payload", Json()).is_string() &&
             untouchedSeed(known["object_id"].get<std::string>(), known["local_payload"].get<std::string>()));
}

bool SyncDatabase::confirmIfEqual(const Json& known, const Json& record) {
    const Json payload = record.value("payload", Json());
    const Json revision = record.value("revision", Json());
    // A deletion without payload has nothing to compare, so against a local change it becomes a
    // conflict.
    if (payload.is_null() || !integerAtLeast(revision, 1)) return false;
    // The hash observed at the last capture stands for the local payload. As it equals the
    // record's, observed_hash and local_payload can stay as they are in the update below.
    if (known.value("observed_hash", Json()) != Json(syncHash(payload))) return false;
    db_.execute(
        "UPDATE sync_objects SET server_revision=?, server_record=?, conflict=NULL, dirty=0 "
        "WHERE entity_type=? AND object_id=?",
        Json::array({revision, syncJson(record), record["entity_type"], record["object_id"]}));
    db_.execute("DELETE FROM sync_outbox WHERE entity_type=? AND object_id=?",
                Json::array({record["entity_type"], record["object_id"]}));
    return true;
}

void SyncDatabase::write(std::string_view table, const Json& row) {
    checkResponse(row.is_object());
    // The columns are read from the database once per table and kept for the life of this object,
    // so a table altered in between would be judged by its old columns.
    auto known = columns_.find(table);
    if (known == columns_.end()) {
        std::map<std::string, std::string> names;  // name and declared type
        for (const Json& info : db_.query("PRAGMA table_info(\"" + std::string(table) + "\")"))
            names.emplace(info["name"].get<std::string>(), info["type"].get<std::string>());
        known = columns_.emplace(std::string(table), std::move(names)).first;
    }
    const std::map<std::string, std::string>& columns = known->second;
    // Together with the lookup of each key below, the equal count means that the row names exactly
    // the table's columns. A row that lacks one is refused and does not silently get the column's
    // default. It also means that only real column names enter the SQL text.
    checkResponse(row.size() == columns.size());
    std::string names, marks, updates;
    Json params = Json::array();
    for (const auto& [key, value] : row.items()) {
        const auto column = columns.find(key);
        checkResponse(column != columns.end());
        // Texts were checked with their record's payload (and no malformed text is ever bound).
        checkResponse(value.is_null() || value.is_string() || value.is_number_integer() || value.is_number_float());
        // An INTEGER column takes an integer as it is: a floating-point number would sit there as a
        // REAL, or turn into the integer it rounds to, and no backup of it would read back the same.
        checkResponse(column->second != "INTEGER" || value.is_null() ||
                      (value.is_number_integer() && exactInteger(value).has_value()));
        // Every later change raises a stored revision by one: it never starts at the end of the range.
        if (key == "revision") checkResponse(isRevision(value));
        // For the columns id and name the three texts become "id","name" and ?,? and
        // "id"=excluded."id","name"=excluded."name". The parameters are pushed in the same order
        // as the marks.
        const std::string quoted = "\"" + key + "\"";
        names += (names.empty() ? "" : ",") + quoted;
        marks += marks.empty() ? "?" : ",?";
        updates += (updates.empty() ? "" : ",") + quoted + "=excluded." + quoted;
        params.push_back(value);
    }
    // ON CONFLICT names no target, so a clash on any unique key overwrites the row it meets, not
    // just one on the primary key. Callers must therefore rule out rows of other owners or parents
    // before they write.
    db_.execute("INSERT INTO \"" + std::string(table) + "\"(" + names + ") VALUES(" + marks +
                    ") ON CONFLICT DO UPDATE SET " + updates,
                params);
}

void SyncDatabase::applyRecord(const Json& record) {
    const std::string entityType = record.value("entity_type", std::string());
    const SyncEntityType& type = syncEntityType(entityType);
    // The map data of a dive is spread over three tables and has no single row, so the path below
    // does not fit it.
    if (type.name == "dive_map") return applyMapRecord(record);
    const std::string objectId = record.value("object_id", std::string());
    const Json payload = record.value("payload", Json());
    if (payload.is_null()) {
        // Only a live row is marked, so a row deleted earlier keeps its first deletion time. An id
        // that is not in the table changes nothing.
        db_.execute("UPDATE \"" + std::string(type.table) + "\" SET deleted_at=? WHERE id=? AND deleted_at IS NULL",
                    Json::array({nowTimestamp(), objectId}));
        if (type.name == "dive" || type.name == "personal_site") refreshMap();
        return;
    }
    checkResponse(payload.is_object());
    Json row = payload.value("row", Json());
    checkResponse(row.is_object() && row.value("id", Json()) == Json(objectId));
    // A deletion with a payload still writes the full row. The deletion time is filled in only
    // when the payload has none.
    if (record.value("deleted", false) && isNull(row, "deleted_at")) row["deleted_at"] = nowTimestamp();

    if (type.name == "certification") {
        validateWalletWire(Json(payload), objectId);
        const std::string ownerId = owner();
        // The owner always comes from this logbook's stamp, and write() needs it because it
        // demands every column.
        row["owner_id"] = ownerId;
        write("certifications", row);
        // The attachments are replaced as a whole, and they are deleted before the ids are tested.
        // An id still found below belongs to another certificate or owner, or occurs twice in the
        // list.
        db_.execute("DELETE FROM certification_attachments WHERE certificate_id=? AND owner_id=?",
                    Json::array({objectId, ownerId}));
        const Json attachments = payload.value("attachments", Json());
        checkResponse(attachments.is_array());
        for (Json attachment : attachments) {
            checkResponse(attachment.is_object());
            const std::optional<Json> used =
                db_.queryOne("SELECT certificate_id, owner_id FROM certification_attachments WHERE id=?",
                             Json::array({attachment.value("id", Json())}));
            require(!used, "invalid_references");
            attachment["owner_id"] = ownerId;
            write("certification_attachments", attachment);
        }
        setMeta("wallet_refresh", nowTimestamp());
        return;
    }
    if (type.name == "personal_site") {
        const std::string ownerId = owner();
        validateMapWire(entityType, Json(payload), objectId, ownerId);
        // The write would overwrite a row with this id whoever owns it, so the stored owner is
        // compared first. A site not yet stored gives null and passes.
        const Json stored = db_.scalar("SELECT owner_id FROM map_personal_sites WHERE id=?", Json::array({objectId}));
        require(stored.is_null() || stored == Json(ownerId), "invalid_references");
        row["owner_id"] = ownerId;
        write("map_personal_sites", row);
        refreshMap();
        return;
    }
    applyCoreRecord(type, payload, std::move(row));
}

void SyncDatabase::applyCoreRecord(const SyncEntityType& type, const Json& payload, Json row) {
    const std::string objectId = row["id"].get<std::string>();
    if (type.name == "dive") validateDive(row);
    if (type.name == "field_definition") {
        // The stored kind must be read before write() replaces it. A definition that is new to the
        // device has none, and so no stored values to test again.
        const Json stored = db_.scalar("SELECT kind FROM field_definitions WHERE id=?", Json::array({objectId}));
        if (stored.is_string() && stored != row.value("kind", Json())) changedFieldKinds_.insert(objectId);
    }
    write(type.table, row);

    // Both pointers stay null for field definitions and equipment, so the loop over child tables
    // does not run for them.
    const ChildTable* begin = nullptr;
    const ChildTable* end = nullptr;
    if (type.name == "profile") {
        begin = std::begin(kProfileChildren);
        end = std::end(kProfileChildren);
    } else if (type.name == "dive") {
        begin = std::begin(kDiveChildren);
        end = std::end(kDiveChildren);
    }
    for (const ChildTable* child = begin; child != end; ++child) {
        const Json list = payload.value(child->key, Json());
        checkResponse(list.is_array());
        // The payload's list is the complete set of children: if the device holds three cylinders
        // and the payload two, two remain. Updating row by row would leave the third behind.
        db_.execute("DELETE FROM \"" + std::string(child->table) + "\" WHERE \"" + child->column + "\"=?",
                    Json::array({objectId}));
        for (const Json& element : list) {
            // A child that names another parent would land in that parent's set, where the
            // deletion above has not made room for it.
            checkResponse(element.is_object() && element.value(child->column, Json()) == Json(objectId));
            if (std::string_view(child->table) == "cylinders") {
                validateCylinder(element);
                // This dive's cylinders are gone by now, so a hit means that the id belongs to
                // another dive or is repeated in the list. The write would take that row over.
                require(db_.scalar("SELECT 1 FROM cylinders WHERE id=?", Json::array({element.value("id", Json())}))
                            .is_null(),
                        "invalid_references");
            } else if (std::string_view(child->table) == "field_values") {
                checkFieldValue(element, objectId);
            }
            write(child->table, element);
        }
    }
    if (type.name != "dive") return;
    // A null context means that the dive has none, so the old row must go even when nothing
    // follows.
    db_.execute("DELETE FROM dive_context WHERE dive_id=?", Json::array({objectId}));
    const Json context = payload.value("context", Json());
    if (!context.is_null()) {
        checkResponse(context.is_object());
        validateDiveContext(context);
        Json stored = context;
        // The context comes without its dive, and write() refuses a row that lacks a column.
        stored["dive_id"] = objectId;
        write("dive_context", stored);
    }
    refreshMap();
}

void SyncDatabase::checkFieldValue(const Json& value, const std::string& /*diveId*/) {
    // Definitions have rank 0 and dives rank 2, so a definition from the same pull is already
    // stored and the value is tested against its new kind.
    const std::optional<Json> definition =
        db_.queryOne("SELECT * FROM field_definitions WHERE id=?", Json::array({value.value("field_id", Json())}));
    require(definition.has_value(), "invalid_references");
    checkValueAgainst(*definition, value);
}

void SyncDatabase::checkChangedFieldKinds() {
    // The test waits until all records are applied, because a dive applied after the definition
    // may bring the fitting value. When a field turns from text to integer, a dive pulled with a
    // number_value passes, while a text_value left in another dive fails the pull.
    for (const std::string& fieldId : changedFieldKinds_) {
        const std::optional<Json> definition =
            db_.queryOne("SELECT * FROM field_definitions WHERE id=?", Json::array({fieldId}));
        if (!definition) continue;
        for (const Json& value : db_.query("SELECT * FROM field_values WHERE field_id=?", Json::array({fieldId}))) {
            try {
                checkValueAgainst(*definition, value);
            } catch (const DataValidationException&) {
                // The value's own error becomes the general one, since it is the pulled definition
                // and not an entry of the user that does not fit.
                throw DataValidationException("sync_response_invalid");
            }
        }
    }
    // This is reached only when every value fits. With the set empty again, applyStaged() may once
    // more stop at its limits.
    changedFieldKinds_.clear();
}

void SyncDatabase::applyMapRecord(const Json& record) {
    const std::string diveId = record.value("object_id", std::string());
    const std::string ownerId = owner();
    const Json payload = record.value("payload", Json());
    const char* tables[] = {"map_dive_places", "map_sightings", "map_dive_buddies"};
    if (payload.is_null()) {
        for (const char* table : tables)
            db_.execute("UPDATE " + std::string(table) +
                            " SET deleted_at=? WHERE dive_id=? AND owner_id=? AND deleted_at IS NULL",
                        Json::array({nowTimestamp(), diveId, ownerId}));
        refreshMap();
        return;
    }
    checkResponse(payload.is_object());
    validateMapWire("dive_map", Json(payload), diveId, ownerId);
    // The dive has a lower rank, so it is stored by now if it came in the same pull. The test
    // names the failure here and does not leave it to the foreign keys at the end.
    require(!db_.scalar("SELECT 1 FROM dives WHERE id=?", Json::array({diveId})).is_null(), "invalid_references");
    const Json place = payload.value("place", Json());
    if (place.is_object() && !isNull(place, "personal_site_id"))
        require(!db_.scalar("SELECT 1 FROM map_personal_sites WHERE id=? AND owner_id=?",
                            Json::array({place["personal_site_id"], ownerId}))
                     .is_null(),
                "invalid_references");
    // The groups stand in the same order as `tables`, and the loop pairs them by index. A null
    // place gives an empty list, so the dive's stored place is deleted and none is written.
    const Json groups[] = {place.is_null() ? Json::array() : Json::array({place}), payload.value("sightings", Json()),
                           payload.value("buddies", Json())};
    const bool deleted = record.value("deleted", false);
    for (int g = 0; g < 3; ++g) {
        const std::string table = tables[g];
        checkResponse(groups[g].is_array());
        for (const Json& row : groups[g]) {
            checkResponse(row.is_object());
            // An id already stored is accepted if it belongs to this owner and dive, since the
            // deletion below removes that row before it is written again. Any other row would
            // survive the deletion and be overwritten by write().
            const std::optional<Json> existing = db_.queryOne("SELECT owner_id, dive_id FROM " + table + " WHERE id=?",
                                                              Json::array({row.value("id", Json())}));
            require(!existing || ((*existing)["owner_id"] == Json(ownerId) && (*existing)["dive_id"] == Json(diveId)),
                    "invalid_references");
        }
        // Each table is checked, emptied and filled before the next one is looked at. A failure in
        // the second or third leaves the earlier ones changed, so the caller's transaction has to
        // be rolled back.
        db_.execute("DELETE FROM " + table + " WHERE dive_id=? AND owner_id=?", Json::array({diveId, ownerId}));
        for (Json row : groups[g]) {
            if (deleted && isNull(row, "deleted_at")) row["deleted_at"] = nowTimestamp();
            row["owner_id"] = ownerId;
            write(table, row);
        }
    }
    refreshMap();
}

}  // namespace thalassix
