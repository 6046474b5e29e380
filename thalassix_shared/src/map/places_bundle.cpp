// The places bundle: the backup form of one owner's map records, written and
// read back by the map store. The full backup embeds it as its member "places".

#include "map/map_store.h"

#include "core/errors.h"
#include "core/revision.h"
#include "core/util.h"
#include "map/map_rules.h"

#include <QDateTime>
#include <QString>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace thalassix {

namespace {

using map_rules::field;

// The limit of 20 * 1024 * 1024 = 20971520 bytes applies to the serialized text. exportBundle
// checks it before returning and restoreBundle before parsing, so the size check of a restore
// never refuses a text the export produced.
constexpr std::size_t kMaxBundleBytes = 20 * 1024 * 1024;
// Counts the entries of each table's array, removed rows included. It goes into the parser's shape
// and is checked again in restoreTable.
constexpr std::size_t kMaxRowsPerTable = 20000;
// Three tables carry a dive_id, so at 20000 rows each they can name at most 3 * 20000 = 60000
// different missing dives.
constexpr std::size_t kMaxUnlinkedDiveIds = 60000;
constexpr const char* kFormat = "Thalassix-Places";

using map_rules::kBuddies;
using map_rules::kPlaces;
using map_rules::kSites;

// An ISO-8601 date and time of day (not a date alone).
bool isDateTime(const Json& value) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    // "2024-05-01" has ten characters and would parse as a date, so the text must go on with a 'T'
    // at index 10, as in "2024-05-01T08:30:00Z". The size test comes first to keep the index
    // within the text.
    return text.size() > 10 && text[10] == 'T' &&
           QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs).isValid();
}

// Ignores case because the same account id may be written with upper or lower case hex digits. The
// row's owner_id, by contrast, is compared exactly in restoreTable.
bool sameAccount(const std::string& a, const std::string& b) {
    return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Entries that are not strings are left out silently, so a list from outside has to be checked
// before it comes here, as restoreBundle does with map_rules::uuid.
std::set<std::string> textSet(const Json& list) {
    std::set<std::string> out;
    for (const auto& value : list)
        if (value.is_string()) out.insert(value.get<std::string>());
    return out;
}

// The tree of shapes that parseJson follows: bundle, data, the tables, their rows, and plain for
// every single value. The shapes point at each other's addresses inside this object, so a copied
// or moved PlacesShape would still point into the old one.
struct PlacesShape {
    PlacesShape() {
        plain.code = "invalid_map_backup";
        const std::vector<std::string> common = {"id",         "owner_id", "created_at",
                                                 "updated_at", "revision", "deleted_at"};
        // The list at index t belongs to MapStore::kRecordTables[t]. Reordering or adding a table
        // there needs the same change here, because columns[t] is read without a bounds check.
        const std::vector<std::vector<std::string>> columns = {
            {"name", "region", "latitude", "longitude", "description", "features_json"},
            {"dive_id", "kind", "source_id", "personal_site_id", "name", "region", "latitude", "longitude",
             "source_url"},
            {"dive_id", "species_id", "scientific_name", "display_name", "source_url", "basis", "count", "uncertain",
             "notes"},
            {"dive_id", "name_snapshot", "sort_order", "peer_account_id"}};
        data.kind = JsonShape::Kind::Object;
        data.code = "invalid_map_backup";
        for (std::size_t t = 0; t < MapStore::kRecordTables.size(); ++t) {
            rows[t].kind = JsonShape::Kind::Object;
            rows[t].code = "invalid_map_backup";
            for (const auto& list : {common, columns[t]})
                for (const std::string& column : list) rows[t].members.push_back({column, &plain});
            tables[t] = {JsonShape::Kind::Array, {}, &rows[t], kMaxRowsPerTable, "invalid_map_backup"};
            data.members.push_back({std::string(MapStore::kRecordTables[t]), &tables[t]});
        }
        unlinked = {JsonShape::Kind::Array, {}, &plain, kMaxUnlinkedDiveIds, "invalid_map_backup"};
        data.members.push_back({"unlinked_dive_ids", &unlinked});
        bundle.kind = JsonShape::Kind::Object;
        bundle.code = "invalid_map_backup";
        bundle.members = {
            {"format", &plain}, {"version", &plain}, {"owner_id", &plain}, {"sha256", &plain}, {"data", &data}};
    }

    JsonShape plain;
    // Fixed arrays keep their elements in place, so the addresses taken while the constructor
    // fills them stay valid.
    std::array<JsonShape, MapStore::kRecordTables.size()> rows, tables;
    JsonShape unlinked, data, bundle;
};

}  // namespace

// The single instance is built on first use and lives until the program ends, so callers may keep
// the reference and the pointers inside it.
const JsonShape& MapStore::bundleShape() {
    static const PlacesShape shape;
    return shape.bundle;
}

// Collects the dive ids that this owner's places, sightings and buddies name but the dives table
// does not hold, each id once. The queries do not filter on deleted_at, so tombstones count too.
// restoreBundle calls it before and after replacing the rows to see which links were lost.
Json MapStore::unlinkedDiveIds() {
    std::set<std::string> dives;
    for (const auto& row : db_->query("SELECT id FROM dives"))
        if (row["id"].is_string()) dives.insert(row["id"].get<std::string>());
    std::set<std::string> seen;
    std::vector<std::string> unlinked;
    for (auto table : {kPlaces, std::string_view("map_sightings"), kBuddies}) {
        const Json rows =
            db_->query("SELECT dive_id FROM " + std::string(table) + " WHERE owner_id=? ORDER BY created_at,id",
                       Json::array({ownerId_}));
        for (const auto& row : rows) {
            const Json& diveId = row["dive_id"];
            if (!diveId.is_string()) continue;
            const auto& id = diveId.get_ref<const std::string&>();
            // The insert into seen succeeds only for the first row with a given id, so a dive
            // missing from both a place and five sightings is listed once.
            if (!dives.count(id) && seen.insert(id).second) unlinked.push_back(id);
        }
    }
    // Sorting makes the list depend on the ids alone, not on which table or row named them first.
    // The list is part of the data under the checksum, so its order matters.
    std::sort(unlinked.begin(), unlinked.end(),
              [](const std::string& a, const std::string& b) { return utf16Less(a, b); });
    Json out = Json::array();
    for (auto& id : unlinked) out.push_back(std::move(id));
    return out;
}

// Reads all tables and the list of missing dives in one transaction, so that the rows and the list
// describe the same state of the logbook.
std::string MapStore::exportBundle() {
    return transaction([&] {
        Json data = Json::object();
        for (auto table : kRecordTables) data[std::string(table)] = rows(table, true);
        data["unlinked_dive_ids"] = unlinkedDiveIds();

        Json bundle = Json::object();
        bundle["format"] = kFormat;
        bundle["version"] = 1;
        bundle["owner_id"] = ownerId_;
        // The checksum covers the serialized data member only, not the format, version or owner
        // around it. It has to be taken before the next step moves data away.
        bundle["sha256"] = sha256Hex(writeJson(data));
        bundle["data"] = std::move(data);
        std::string text = writeJson(bundle);
        require(text.size() <= kMaxBundleBytes, "map_backup_too_large");
        return text;
    });
}

// Checks the envelope, the checksum and the list of unlinked dives before any row is touched, then
// replaces the tables one by one. It all runs in one transaction because restoreTable deletes the
// stored rows before it has checked the new ones.
void MapStore::restoreBundle(const std::string& json) {
    transaction([&] {
        require(json.size() <= kMaxBundleBytes, "map_backup_too_large");
        const Json bundle = parseJson(json, bundleShape());
        const Json version = field(bundle, "version");
        // The integer test is needed beside the comparison: a version written as 1.0 would compare
        // equal to 1.
        require(bundle.is_object() && field(bundle, "format") == kFormat && version.is_number_integer() && version == 1,
                "invalid_map_backup");
        require(field(bundle, "owner_id") == ownerId_, "backup_other_account");

        const Json data = field(bundle, "data");
        // Five members are the four record tables and unlinked_dive_ids. With the count fixed and
        // each table required by name, an additional member cannot slip in.
        require(data.is_object() && data.size() == 5, "invalid_map_backup");
        for (auto table : kRecordTables) require(data.contains(table), "invalid_map_backup");
        // The hash is taken over the parsed data written out again, not over the original
        // characters, so white space between the tokens has no influence. It relies on writeJson
        // giving the same text for the same data on export and restore.
        require(field(bundle, "sha256") == Json(sha256Hex(writeJson(data))), "checksum_failed");

        const Json listed = field(data, "unlinked_dive_ids");
        require(listed.is_array() && listed.size() <= kMaxUnlinkedDiveIds, "invalid_map_backup");
        std::set<Json> distinct;
        // Duplicates are looked for on the raw values, before their form is checked, so a repeated
        // entry of whatever type ends in "invalid_map_backup".
        for (const auto& id : listed) require(distinct.insert(id).second, "invalid_map_backup");
        for (const auto& id : listed) map_rules::uuid(id);
        const std::set<std::string> unlinked = textSet(listed);

        // Must be read before the tables are replaced, since the old rows are what names these
        // dives. Old rows that come back as tombstones may still name a dive that was missing
        // already, and this set lets them pass the final check.
        const std::set<std::string> before = textSet(unlinkedDiveIds());
        for (auto table : kRecordTables) restoreTable(table, data, unlinked);

        // A detail row may only lose its dive through the bundle's own word or
        // because the dive was already missing before the restore.
        for (const auto& id : unlinkedDiveIds())
            require(unlinked.count(id.get<std::string>()) || before.count(id.get<std::string>()), "invalid_map_backup");
    });
}

// Replaces this owner's rows of one table with the bundle's, and then puts back as tombstones the
// old rows the bundle does not have. For an id on both sides the bundle's row wins, whatever the
// two revisions are. The table name goes into the SQL text as it is, so it must come from
// kRecordTables.
void MapStore::restoreTable(std::string_view table, const Json& data, const std::set<std::string>& unlinked) {
    const std::string name(table);
    const Json& entries = data[name];
    require(entries.is_array() && entries.size() <= kMaxRowsPerTable, "invalid_map_backup");

    // Taken before the delete, because the last loop needs the old rows to write their tombstones.
    const Json old = rows(table, true);
    db_->execute("DELETE FROM " + name + " WHERE owner_id=?", Json::array({ownerId_}));

    std::vector<std::string> columns;
    // The columns come from the database itself, so a bundle row has to fit the table as it is
    // now.
    for (const auto& info : db_->query("PRAGMA table_info(" + name + ")"))
        columns.push_back(info["name"].get<std::string>());

    // Personal places must name a site of the bundle itself.
    std::set<std::string> bundleSites;
    // Sites that are tombstones in the bundle count as well. Entries out of form are passed over
    // here and are refused when the sites table itself is restored.
    if (table == kPlaces)
        for (const auto& site : data[std::string(kSites)])
            if (site.is_object() && field(site, "id").is_string()) bundleSites.insert(site["id"].get<std::string>());
    const auto checkSite = [&bundleSites](const std::string& id) {
        require(bundleSites.count(id) > 0, "map_site_missing");
    };

    std::set<std::string> ids;
    std::set<std::string> placeDives;
    for (const auto& entry : entries) {
        require(entry.is_object(), "invalid_map_backup");
        Json row = entry;
        // Bundles written before buddies could link an account lack the column.
        if (table == kBuddies && !row.contains("peer_account_id")) row["peer_account_id"] = nullptr;
        // An equal count together with every column being present means the names match exactly,
        // with nothing extra that could reach the insert statement.
        require(row.size() == columns.size(), "invalid_map_backup");
        for (const auto& column : columns) require(row.contains(column), "invalid_map_backup");

        map_rules::uuid(row["id"]);
        const std::string id = row["id"].get<std::string>();
        // Besides refusing duplicates, ids later tells which old rows the bundle has replaced.
        require(ids.insert(id).second, "invalid_map_backup");
        require(row["owner_id"] == ownerId_ && isRevision(row["revision"]), "invalid_map_backup");
        require(isDateTime(row["created_at"]) && isDateTime(row["updated_at"]) &&
                    (row["deleted_at"].is_null() || isDateTime(row["deleted_at"])),
                "invalid_map_backup");

        if (table != kSites) {
            map_rules::uuid(row["dive_id"]);
            const std::string diveId = row["dive_id"].get<std::string>();
            // A dive on the bundle's unlinked list is accepted without a lookup; any other must
            // already be in the dives table, so the dives have to be restored before the places.
            if (!unlinked.count(diveId))
                require(db_->queryOne("SELECT 1 FROM dives WHERE id=?", Json::array({diveId})).has_value(),
                        "map_dive_missing");
            // A dive has one place row (live or removed).
            if (table == kPlaces) require(placeDives.insert(diveId).second, "invalid_map_backup");
        }

        // The field rules only check: the row goes back exactly as exported.
        if (table == kSites) {
            map_rules::siteFields(row);
        } else if (table == kPlaces) {
            // Checked ahead of placeFields so that a personal place whose site id is null or not a
            // text also fails with "map_site_missing".
            if (row["kind"] == "personal") {
                const Json& siteId = row["personal_site_id"];
                require(siteId.is_string() && bundleSites.count(siteId.get<std::string>()), "map_site_missing");
            }
            map_rules::placeFields(row, checkSite);
        } else if (table == kBuddies) {
            map_rules::text(row["name_snapshot"], 150, true);
            const Json& peer = row["peer_account_id"];
            // A buddy without a linked account has null here. A linked one must not be the owner,
            // in whatever case the id is written.
            if (!peer.is_null()) {
                map_rules::uuid(peer);
                require(!sameAccount(peer.get<std::string>(), ownerId_), "invalid_buddy_peer");
            }
            require(isIntegerIn(row["sort_order"], 0, 19), "invalid_map_backup");
        } else {
            map_rules::sightingFields(row);
        }

        // The owner's rows were deleted above and ids has no duplicates, so a row still found
        // under this id belongs to another owner.
        require(!db_->queryOne("SELECT 1 FROM " + name + " WHERE id=?", Json::array({id})).has_value(),
                "map_other_owner");
        Json params = Json::array();
        try {
            db_->execute(sql::insertSql(name, row, params), params);
        } catch (const StorageError& e) {
            // The rules above leave the table's own constraints (a NOT NULL column given null)
            // to the insert: a row it refuses is a bundle this format does not have.
            if (e.isConstraint()) throw DataValidationException(QStringLiteral("invalid_map_backup"));
            throw;
        }
        // Comes after the insert, so a row the table refuses is not journaled.
        journal(table, row);
    }

    // Rows that only the logbook had stay as tombstones, so the deletion reaches
    // the service; a dive's place is the bundle's when the bundle has one.
    const std::string now = nowTimestamp();
    for (const auto& stored : old) {
        if (ids.count(stored["id"].get<std::string>())) continue;
        // A dive keeps one place row. If the logbook had place A for a dive and the bundle brings
        // place B for it, A is dropped without a tombstone.
        if (table == kPlaces && stored["dive_id"].is_string() && placeDives.count(stored["dive_id"].get<std::string>()))
            continue;
        Json row = stored;
        // A row that was already removed keeps its deletion time and revision. Only a live one is
        // marked now, with the next revision after its stored one; both kinds are inserted again
        // and journaled.
        if (row["deleted_at"].is_null()) {
            row["deleted_at"] = now;
            row["updated_at"] = now;
            row["revision"] = nextRevision(row["revision"]);
        }
        Json params = Json::array();
        db_->execute(sql::insertSql(name, row, params), params);
        journal(table, row);
    }
}

}  // namespace thalassix
