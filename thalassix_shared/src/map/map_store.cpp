/*
 * Keeps one owner's sites, places, sightings and buddies in SQLite tables and journals each row it
 * writes or removes. The saving methods open a savepoint, check their input through map_rules and
 * end in write() or remove(), which look the row up by id, refuse another owner's row and raise
 * its revision. An exception anywhere in the block undoes the whole save, including rows and
 * journal entries already written. The reading methods filter by owner and leave tombstones out
 * unless asked. The constructor checks the owner and migrates the schema first, so the other
 * methods can rely on the tables.
 */
#include "map/map_store.h"

#include "core/errors.h"
#include "core/revision.h"
#include "core/owner.h"
#include "core/util.h"
#include "map/map_rules.h"

#include <QString>

#include <algorithm>
#include <map>
#include <vector>

namespace thalassix {

namespace {

using map_rules::field;

using map_rules::kBuddies;
using map_rules::kPlaces;
using map_rules::kSightings;
using map_rules::kSites;

// SQLite lets a CHECK pass when it evaluates to NULL, so the range checks accept missing
// coordinates. The first CHECK refuses half a pair: latitude 10 with a NULL longitude compares 0
// with 1.
constexpr const char* kCreateSites =
    "CREATE TABLE map_personal_sites ("
    "id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK(revision>0), deleted_at TEXT, "
    "name TEXT NOT NULL, region TEXT NOT NULL, latitude REAL, longitude REAL, description TEXT NOT NULL, "
    "features_json TEXT NOT NULL, "
    "CHECK((latitude IS NULL)=(longitude IS NULL)), CHECK(latitude BETWEEN -90 AND 90), "
    "CHECK(longitude BETWEEN -180 AND 180))";

// UNIQUE(owner_id,dive_id) counts tombstones too, so a dive whose place was removed cannot get a
// second row. The upsert in write() resolves conflicts on id only, so callers must pass the id of
// the row already there.
constexpr const char* kCreatePlaces =
    "CREATE TABLE map_dive_places ("
    "id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK(revision>0), deleted_at TEXT, "
    "dive_id TEXT NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('catalog','personal','manual')), source_id TEXT, "
    "personal_site_id TEXT, name TEXT NOT NULL, region TEXT NOT NULL, latitude REAL, longitude REAL, "
    "source_url TEXT NOT NULL, "
    "UNIQUE(owner_id,dive_id), "
    "CHECK((latitude IS NULL)=(longitude IS NULL)), CHECK(latitude BETWEEN -90 AND 90), "
    "CHECK(longitude BETWEEN -180 AND 180))";

// A NULL count is allowed, but 0 is not. Nothing here is unique per species, so one dive can hold
// several rows for the same species, told apart by id.
constexpr const char* kCreateSightings =
    "CREATE TABLE map_sightings ("
    "id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK(revision>0), deleted_at TEXT, "
    "dive_id TEXT NOT NULL, species_id TEXT, scientific_name TEXT NOT NULL, display_name TEXT NOT NULL, "
    "source_url TEXT NOT NULL, basis TEXT NOT NULL, count INTEGER, "
    "uncertain INTEGER NOT NULL CHECK(uncertain IN (0,1)), notes TEXT NOT NULL, "
    "CHECK(count IS NULL OR count BETWEEN 1 AND 100000))";

// peer_account_id stands last because ALTER TABLE in migrate() appends it there, which gives new
// and upgraded databases the same column order.
constexpr const char* kCreateBuddies =
    "CREATE TABLE map_dive_buddies ("
    "id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK(revision>0), deleted_at TEXT, "
    "dive_id TEXT NOT NULL, name_snapshot TEXT NOT NULL, sort_order INTEGER NOT NULL CHECK(sort_order>=0), "
    "peer_account_id TEXT)";

// AUTOINCREMENT keeps a sequence number from being used again, even if the newest entries are
// deleted. dive_id may be NULL because personal sites belong to no dive.
constexpr const char* kCreateJournal =
    "CREATE TABLE map_change_log ("
    "sequence INTEGER PRIMARY KEY AUTOINCREMENT, owner_id TEXT NOT NULL, table_name TEXT NOT NULL, "
    "object_id TEXT NOT NULL, dive_id TEXT, revision INTEGER NOT NULL, deleted INTEGER NOT NULL, "
    "changed_at TEXT NOT NULL)";

bool isRecordTable(std::string_view table) {
    // Table names cannot be bound as SQL parameters and are joined into the statement text, so
    // callers test them against this fixed list first.
    return std::find(MapStore::kRecordTables.begin(), MapStore::kRecordTables.end(), table) !=
           MapStore::kRecordTables.end();
}

// Goes through QString to fold letters beyond ASCII as well, so that "ÉVA" and "éva" count as the
// same buddy name.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

std::string savepointName() {
    std::string name = "map_";
    // A hyphen is not allowed in an unquoted SQL name.
    for (char c : newUuid())
        if (c != '-') name += c;
    return name;
}

Json withDive(const std::string& diveId, const Json& fields) {
    Json row = Json::object();
    row["dive_id"] = diveId;
    // Copied after dive_id is set, so a dive_id inside `fields` would win. The field rules used
    // with this helper answer no such key.
    for (const auto& [key, value] : fields.items()) row[key] = value;
    return row;
}

// Rows of a list grouped by their dive_id, in list order.
std::map<std::string, Json> byDive(const Json& rows) {
    std::map<std::string, Json> groups;
    for (const auto& row : rows) {
        const Json& diveId = row["dive_id"];
        if (!diveId.is_string()) continue;
        // try_emplace adds the empty array only for the first row of a dive; later rows are
        // appended to the group already there.
        auto [it, inserted] = groups.try_emplace(diveId.get<std::string>(), Json::array());
        it->second.push_back(row);
    }
    return groups;
}

}  // namespace

MapStore::MapStore(sql::Database& db, std::string ownerId) : db_(&db), ownerId_(std::move(ownerId)) {
    // Both owner checks come before migrate(), so a logbook of another account is refused before
    // its schema is touched. The savepoint around the migration keeps a failed one from leaving
    // some of the tables behind.
    require(isValidUuid(ownerId_), "invalid_account_binding");
    requireOwner();
    transaction([this] { migrate(); });
}

void MapStore::requireOwner() {
    // Read from the database at each call and not remembered, so a store stops working once the
    // logbook's owner no longer matches. The comparison is exact, including letter case.
    const auto owner = databaseOwner(*db_);
    require(owner.has_value() && *owner == ownerId_, "invalid_account_binding");
}

void MapStore::runTransaction(const std::function<void()>& block) {
    requireOwner();
    // When the block throws, release() is not reached and the savepoint is rolled back as it goes
    // out of scope.
    sql::Savepoint savepoint(*db_, savepointName());
    block();
    savepoint.release();
}

void MapStore::migrate() {
    db_->exec("CREATE TABLE IF NOT EXISTS map_module_schema (module TEXT PRIMARY KEY, version INTEGER NOT NULL)");
    // Null when the module has no version row yet, which is then taken as version 0 and leads to
    // the creation of all tables.
    const Json stored = db_->scalar("SELECT version FROM map_module_schema WHERE module='places'");
    // A version we cannot read is treated like a newer one: the database is not touched.
    require(stored.is_null() || stored.is_number_integer(), "newer_map_database");
    const std::int64_t version = stored.is_null() ? 0 : stored.get<std::int64_t>();
    require(version <= kSchemaVersion, "newer_map_database");
    if (version == 2) return;
    if (version == 1) {
        // Version 1 differs only by this column. Existing buddies get NULL in it, which means they
        // have no link.
        db_->exec("ALTER TABLE map_dive_buddies ADD COLUMN peer_account_id TEXT");
        db_->exec("UPDATE map_module_schema SET version=2 WHERE module='places'");
        return;
    }
    // Created without IF NOT EXISTS: a table of that name without a version row makes the
    // migration fail instead of being adopted with unknown columns.
    db_->exec(kCreateSites);
    db_->exec(kCreatePlaces);
    db_->exec(kCreateSightings);
    db_->exec(kCreateBuddies);
    // The three dive indexes begin with the columns diveRows() filters on, owner first and then
    // dive.
    db_->exec("CREATE INDEX map_dive_places_dive ON map_dive_places(owner_id,dive_id)");
    db_->exec("CREATE INDEX map_sightings_dive ON map_sightings(owner_id,dive_id)");
    db_->exec("CREATE INDEX map_dive_buddies_dive ON map_dive_buddies(owner_id,dive_id)");
    db_->exec(kCreateJournal);
    db_->exec("INSERT INTO map_module_schema VALUES('places',2)");
}

Json MapStore::rows(std::string_view table, bool tombstones) {
    requireOwner();
    require(isRecordTable(table), "invalid_table");
    std::string query = "SELECT * FROM " + std::string(table) + " WHERE owner_id=?";
    if (!tombstones) query += " AND deleted_at IS NULL";
    // The id breaks ties between rows created at the same timestamp, so that the order is the same
    // on every read.
    query += " ORDER BY created_at,id";
    return db_->query(query, Json::array({ownerId_}));
}

// The owner's live rows of one dive in a detail table, in created_at, id order
// (the rows of rows() with this dive_id, read through the dive index).
Json MapStore::diveRows(std::string_view table, const std::string& diveId) {
    requireOwner();
    // Personal sites are refused because their table has no dive_id column.
    require(isRecordTable(table) && table != kSites, "invalid_table");
    return db_->query("SELECT * FROM " + std::string(table) +
                          " WHERE owner_id=? AND dive_id=? AND deleted_at IS NULL ORDER BY created_at,id",
                      Json::array({ownerId_, diveId}));
}

// Searches by id alone and compares the owner afterwards. With the owner in the WHERE clause,
// another owner's id would look free and the upsert in write() would overwrite that row. A null id
// finds nothing, since SQL equality with NULL is not true.
std::optional<Json> MapStore::existing(std::string_view table, const Json& id) {
    require(isRecordTable(table), "invalid_table");
    auto row = db_->queryOne("SELECT * FROM " + std::string(table) + " WHERE id=?", Json::array({id}));
    if (row) require((*row)["owner_id"] == ownerId_, "map_other_owner");
    return row;
}

// The dive is looked up in the core table `dives`, so details can only be saved or read for a dive
// the logbook has.
void MapStore::dive(const std::string& diveId, bool allowDeleted) {
    requireOwner();
    map_rules::uuid(diveId);
    const auto row = db_->queryOne("SELECT deleted_at FROM dives WHERE id=?", Json::array({diveId}));
    require(row.has_value() && (allowDeleted || (*row)["deleted_at"].is_null()), "map_dive_missing");
}

Json MapStore::placeFields(const Json& input) {
    return map_rules::placeFields(input, [this](const std::string& siteId) {
        // existing() also finds tombstones, so a place may still name a personal site that has
        // been removed, but not one of another owner.
        require(existing(kSites, siteId).has_value(), "map_site_missing");
    });
}

// Upserts by id: a null id makes a new row, an unknown id is inserted as given, and a known one is
// updated. The caller must already have checked the fields and opened a transaction, because the
// row and its journal entry are two statements.
std::string MapStore::write(std::string_view table, Json fields, const Json& id) {
    const Json rowId = id.is_null() ? Json(newUuid()) : id;
    map_rules::uuid(rowId);
    const auto stored = existing(table, rowId);
    // An update may not move a row to another dive, even when the id belongs to the same owner.
    if (fields.contains("dive_id")) require(!stored || (*stored)["dive_id"] == fields["dive_id"], "map_other_dive");
    const std::string now = nowTimestamp();

    // The common columns are set after the caller's fields, so the input cannot choose its own
    // owner, timestamps or revision.
    Json row = std::move(fields);
    row["id"] = rowId;
    row["owner_id"] = ownerId_;
    row["created_at"] = stored ? (*stored)["created_at"] : Json(now);
    row["updated_at"] = now;
    // Counting goes on from the stored revision even for a tombstone: a row removed at revision 4
    // comes back with a higher one and does not restart at 1.
    row["revision"] = stored ? nextRevision((*stored)["revision"]) : std::int64_t(1);
    // Clearing the deletion mark is what revives a tombstone.
    row["deleted_at"] = nullptr;

    // Builds the update list from the row's own columns, for example
    // "name=excluded.name,region=excluded.region", where excluded stands for the values of the
    // refused insert. The id is left out because it is the conflict key.
    std::string updates;
    for (const auto& item : row.items()) {
        if (item.key() == "id") continue;
        updates += (updates.empty() ? "" : ",") + item.key() + "=excluded." + item.key();
    }
    Json params = Json::array();
    db_->execute(sql::insertSql(table, row, params) + " ON CONFLICT(id) DO UPDATE SET " + updates, params);
    journal(table, row);
    return rowId.get<std::string>();
}

void MapStore::remove(std::string_view table, const std::string& id) {
    const auto stored = existing(table, id);
    require(stored.has_value(), "map_record_missing");
    // Removing twice changes nothing: the first deletion time and revision stay, and no second
    // journal entry is made.
    if (!(*stored)["deleted_at"].is_null()) return;
    const std::string now = nowTimestamp();
    // Must run before the UPDATE, which raises the revision in SQL and so does not pass through
    // nextRevision().
    requireRaisableRevisions(*db_, table, "id=? AND owner_id=?", Json::array({id, ownerId_}));
    db_->execute(
        "UPDATE " + std::string(table) + " SET deleted_at=?,updated_at=?,revision=revision+1 WHERE id=? AND owner_id=?",
        Json::array({now, now, id, ownerId_}));
    // The row is read again so that the journal gets the raised revision and the new deletion
    // time; `stored` still holds the old values.
    journal(table, *existing(table, id));
}

void MapStore::journal(std::string_view table, const Json& row) {
    // A key the row lacks becomes null, as with the dive_id of a personal site.
    const auto value = [&row](const char* key) { return row.contains(key) ? row[key] : Json(); };
    db_->execute(
        "INSERT INTO map_change_log(owner_id,table_name,object_id,dive_id,revision,deleted,changed_at) "
        "VALUES(?,?,?,?,?,?,?)",
        Json::array({ownerId_, std::string(table), value("id"), value("dive_id"), value("revision"),
                     value("deleted_at").is_null() ? 0 : 1, value("updated_at")}));
}

// Runs the parts in one transaction, so a refused buddy also undoes the place and sightings saved
// before it.
void MapStore::saveDiveDetails(const std::string& diveId, const Json& place, const Json& sightings, const Json& buddies,
                               bool clearPlace, const std::set<std::string>& confirmedPeerIds) {
    transaction([&] {
        dive(diveId);
        // Giving a place and asking to clear it contradict each other, so the call is refused
        // rather than one of them being preferred.
        require(place.is_null() || !clearPlace, "invalid_place");

        // The dive keeps one place row for ever: a new place overwrites it, and revives it when it was removed.
        const Json placeId = db_->scalar("SELECT id FROM map_dive_places WHERE owner_id=? AND dive_id=?",
                                         Json::array({ownerId_, diveId}));
        if (clearPlace && placeId.is_string()) remove(kPlaces, placeId.get<std::string>());
        // placeId is null for a dive that has never had a place, and write() then makes a new id.
        if (!place.is_null()) write(kPlaces, withDive(diveId, placeFields(place)), placeId);

        if (!sightings.is_null()) {
            require(sightings.is_array(), "invalid_map_input");
            require(sightings.size() <= 50, "too_many_sightings");
            // The given ids are compared before the first sighting is written. Otherwise the
            // second entry with an id would silently overwrite the first. Entries without an id
            // are skipped, as each gets a new one.
            std::vector<Json> ids;
            for (const auto& entry : sightings) {
                const Json id = field(entry, "id");
                if (id.is_null()) continue;
                require(std::find(ids.begin(), ids.end(), id) == ids.end(), "duplicate_map_id");
                ids.push_back(id);
            }
            std::set<std::string> written;
            for (const auto& entry : sightings)
                written.insert(
                    write(kSightings, withDive(diveId, map_rules::sightingFields(entry)), field(entry, "id")));
            // Read after the writes, so it holds old and new rows. With A and B stored and an
            // input of A and one new entry C, A is updated, C inserted and B becomes a tombstone.
            for (const auto& row : diveRows(kSightings, diveId)) {
                const auto id = row["id"].get<std::string>();
                if (!written.count(id)) remove(kSightings, id);
            }
        }

        if (!buddies.is_null()) saveBuddies(diveId, buddies, confirmedPeerIds);
    });
}

// Replaces the buddy list of a dive while keeping row ids where an entry can be matched to a
// stored buddy. Entries are plain name texts or objects with name_snapshot and an optional
// peer_account_id.
void MapStore::saveBuddies(const std::string& diveId, const Json& buddies,
                           const std::set<std::string>& confirmedPeerIds) {
    require(buddies.is_array(), "invalid_map_input");
    require(buddies.size() <= 20, "too_many_buddies");
    std::vector<std::string> names;
    // All names are checked before the loop below writes anything, and names[i] belongs to
    // buddies[i].
    for (const auto& entry : buddies)
        names.push_back(map_rules::text(entry.is_object() ? field(entry, "name_snapshot") : entry, 150, true));

    // Read once before the writes, so entries are matched against the list as it was and not
    // against rows just saved. Only live rows count, so a buddy removed earlier and added again
    // gets a new row.
    const Json stored = diveRows(kBuddies, diveId);
    std::set<std::string> keys;
    std::set<std::string> written;
    for (std::size_t i = 0; i < buddies.size(); ++i) {
        const Json& entry = buddies[i];
        const std::string& name = names[i];
        const std::string lowered = lower(name);
        Json peer = entry.is_object() ? field(entry, "peer_account_id") : Json();

        std::vector<const Json*> candidates;
        for (const auto& row : stored)
            if (row["name_snapshot"].is_string() && lower(row["name_snapshot"].get<std::string>()) == lowered)
                candidates.push_back(&row);

        const Json* match = nullptr;
        // An entry without a link takes an unlinked row of its name first. An object that finds
        // none becomes a new unlinked buddy, since leaving the link out of an object means there
        // is none.
        if (peer.is_null()) {
            for (const Json* row : candidates)
                if ((*row)["peer_account_id"].is_null()) {
                    match = row;
                    break;
                }
            // A name typed as text keeps the link of the one stored buddy of that name.
            if (!match && !entry.is_object() && !candidates.empty()) {
                // With two linked buddies called "Ana", the plain text "Ana" cannot tell which
                // link to keep.
                require(candidates.size() == 1, "ambiguous_buddy");
                match = candidates.front();
                peer = (*match)["peer_account_id"];
            }
        } else {
            map_rules::uuid(peer);
            // A linked entry is matched by account and not by name, so a renamed buddy keeps its
            // row.
            for (const auto& row : stored)
                if (row["peer_account_id"] == peer) {
                    match = &row;
                    break;
                }
        }

        // The prefix keeps names and accounts apart. Unlinked "Ana" and "ana" share the key
        // "name:ana" and are refused, while a linked and an unlinked "Ana" may stand side by side.
        // Distinct keys also keep two entries from claiming the same stored row.
        const std::string key = peer.is_null() ? "name:" + lowered : "peer:" + peer.get<std::string>();
        require(keys.insert(key).second, "duplicate_buddy");
        if (!peer.is_null()) {
            const auto& peerId = peer.get_ref<const std::string&>();
            require(peerId != ownerId_, "invalid_buddy_peer");
            // A link that is already stored was confirmed when it was made.
            if (!(match && (*match)["peer_account_id"] == peer))
                require(confirmedPeerIds.count(peerId) > 0, "buddy_not_confirmed");
        }

        Json fields = Json::object();
        fields["dive_id"] = diveId;
        fields["name_snapshot"] = name;
        // The position in the input, counted from 0, so 20 buddies get 0 to 19.
        fields["sort_order"] = std::int64_t(i);
        fields["peer_account_id"] = peer;
        written.insert(write(kBuddies, std::move(fields), match ? (*match)["id"] : Json()));
    }
    // Stored buddies that no entry matched have left the list.
    for (const auto& row : stored) {
        const auto id = row["id"].get<std::string>();
        if (!written.count(id)) remove(kBuddies, id);
    }
}

std::string MapStore::savePersonalSite(const Json& fields) {
    return transaction([&] {
        map_rules::requireMap(fields);
        const Json id = field(fields, "id");
        if (fields.contains("_expected_base")) {
            // Token check and write share one savepoint. existing() also returns tombstones, and
            // the token covers revision and deleted_at, so a site saved again or removed since the
            // token was made is refused. A token without an id fails too, because no row is found.
            const auto stored = existing(kSites, id);
            require(stored.has_value() && Json(mapSiteToken(*stored)) == fields["_expected_base"], "record_changed");
        }
        return write(kSites, map_rules::siteFields(fields), id);
    });
}

void MapStore::removePersonalSite(const std::string& id) {
    // Places that name the site are left alone; they carry their own name, region and coordinates.
    transaction([&] { remove(kSites, id); });
}

Json MapStore::diveDetails(const std::string& diveId) {
    dive(diveId);
    Json buddies = diveRows(kBuddies, diveId);
    // The stable sort keeps the created_at, id order among buddies with an equal sort_order.
    std::stable_sort(buddies.begin(), buddies.end(), [](const Json& a, const Json& b) {
        return a["sort_order"].get<std::int64_t>() < b["sort_order"].get<std::int64_t>();
    });
    const Json places = diveRows(kPlaces, diveId);
    Json details = Json::object();
    // The unique key on owner and dive allows at most one row here; the answer is null when the
    // place is absent or removed.
    details["place"] = places.empty() ? Json() : places.front();
    details["sightings"] = diveRows(kSightings, diveId);
    details["buddies"] = std::move(buddies);
    return details;
}

Json MapStore::snapshot() {
    requireOwner();
    // Deleted dives are loaded as well and filtered out below, once for the dive list and once for
    // the visits.
    const Json allDives = db_->query("SELECT id,date,title,status,deleted_at FROM dives");
    std::map<std::string, const Json*> divesById;
    // The map points into allDives, which must therefore stay unchanged until the visits are
    // built.
    for (const auto& row : allDives)
        if (row["id"].is_string()) divesById.emplace(row["id"].get<std::string>(), &row);

    const Json places = rows(kPlaces);
    const Json sightings = rows(kSightings);
    const Json buddies = rows(kBuddies);

    Json sites = rows(kSites);
    for (auto& site : sites) {
        // The parsed list is added beside the stored text. A single site whose text cannot be
        // parsed fails the whole snapshot.
        const Json& stored = site["features_json"];
        if (!stored.is_string()) throw FormatError(QStringLiteral("invalid_json"));
        site["features"] = parseJson(stored.get_ref<const std::string&>());
    }

    Json dives = Json::array();
    for (const auto& row : allDives)
        if (row["deleted_at"].is_null()) dives.push_back(row);

    const auto sightingsByDive = byDive(sightings);
    const auto buddiesByDive = byDive(buddies);
    const auto listOf = [](const std::map<std::string, Json>& groups, const std::string& diveId) {
        const auto it = groups.find(diveId);
        // A dive without sightings or buddies gets an empty array rather than null.
        return it == groups.end() ? Json::array() : it->second;
    };
    Json visits = Json::array();
    for (const auto& place : places) {
        if (!place["dive_id"].is_string()) continue;
        const auto diveId = place["dive_id"].get<std::string>();
        const auto it = divesById.find(diveId);
        if (it == divesById.end()) continue;
        const Json& diveRow = *it->second;
        // A place on a planned or deleted dive stays in `places` but gives no visit.
        if (diveRow["status"] != "completed" || !diveRow["deleted_at"].is_null()) continue;
        Json visit = place;
        visit["dive_date"] = diveRow["date"];
        visit["dive_title"] = diveRow["title"];
        visit["sightings"] = listOf(sightingsByDive, diveId);
        visit["buddies"] = listOf(buddiesByDive, diveId);
        visits.push_back(std::move(visit));
    }

    Json out = Json::object();
    out["personal_sites"] = std::move(sites);
    out["places"] = places;
    out["sightings"] = sightings;
    out["buddies"] = buddies;
    out["dives"] = std::move(dives);
    out["visits"] = std::move(visits);
    return out;
}

std::string mapSiteToken(const Json& row) {
    // Only the named keys count, so the `features` that snapshot() adds to a site do not change
    // its token.
    Json token = Json::object();
    for (const char* key : {"id", "name", "region", "latitude", "longitude", "description", "features_json",
                            "updated_at", "revision", "deleted_at"})
        token[key] = row.is_object() && row.contains(key) ? row[key] : Json();
    return sha256Hex(writeJson(token));
}

void saveInitialPlace(sql::Database& db, const std::string& diveId, const Json& place) {
    const auto owner = databaseOwner(db);
    require(owner.has_value(), "account_assignment_required");
    // The temporary store also creates or upgrades the map tables when needed, and its savepoints
    // nest in the caller's transaction.
    MapStore(db, *owner).saveDiveDetails(diveId, place);
}

}  // namespace thalassix
