// The triggers of the capture journal: one insert, update and delete trigger per
// source table (and, where a row's id is not its object's key, two that note
// the object of a row that an id clash would replace without a delete trigger).

#include "sync/capture_journal.h"

#include "core/util.h"

#include <map>
#include <string_view>
#include <vector>

namespace thalassix::capture_journal {
namespace {

struct Source {
    const char* table;
    const char* entityType;
    // The column that holds the object id.
    const char* key;
    // The row's own id is its primary key but not the object's key: a REPLACE
    // on that id removes a row of another object without firing a delete trigger.
    bool idKeyed;
};

constexpr Source kSources[] = {
    {"field_definitions", "field_definition", "id", false},
    {"equipment", "equipment", "id", false},
    {"profiles", "profile", "id", false},
    {"profile_fields", "profile", "profile_id", false},
    {"dives", "dive", "id", false},
    {"cylinders", "dive", "dive_id", true},
    {"dive_equipment", "dive", "dive_id", false},
    {"field_values", "dive", "dive_id", false},
    {"dive_context", "dive", "dive_id", false},
    {"certifications", "certification", "id", false},
    {"certification_attachments", "certification", "certificate_id", true},
    {"map_personal_sites", "personal_site", "id", false},
    {"map_dive_places", "dive_map", "dive_id", true},
    {"map_sightings", "dive_map", "dive_id", true},
    {"map_dive_buddies", "dive_map", "dive_id", true},
};

// Lookups of one object's child rows, and of the objects waiting to be queued (a dive's cylinders
// have the core store's own index).
constexpr const char* kIndexes =
    "CREATE INDEX IF NOT EXISTS sync_capture_attachments ON certification_attachments(certificate_id);"
    "CREATE INDEX IF NOT EXISTS sync_capture_places ON map_dive_places(dive_id);"
    "CREATE INDEX IF NOT EXISTS sync_capture_sightings ON map_sightings(dive_id);"
    "CREATE INDEX IF NOT EXISTS sync_capture_buddies ON map_dive_buddies(dive_id);"
    "CREATE INDEX IF NOT EXISTS sync_objects_waiting ON sync_objects(entity_type, object_id) "
    "WHERE dirty=1 AND conflict IS NULL";

// Trigger name -> its CREATE statement, exactly as sqlite_master keeps it.
const std::map<std::string, std::string>& triggers() {
    static const std::map<std::string, std::string> all = [] {
        std::map<std::string, std::string> out;
        for (const Source& s : kSources) {
            const std::string table = s.table;
            const std::string type = std::string("'") + s.entityType + "'";
            const std::string key = s.key;
            const std::string prefix = "sync_journal_v" + std::string(kVersion) + "_" + table;
            auto add = [&](const std::string& suffix, const std::string& when, const std::string& body) {
                const std::string name = prefix + "_" + suffix;
                out[name] = "CREATE TRIGGER " + name + " " + when + " ON " + table + " BEGIN " + body + " END";
            };
            const std::string insert = "INSERT INTO sync_journal(entity_type, object_id) ";
            add("insert", "AFTER INSERT", insert + "VALUES(" + type + ", NEW." + key + ");");
            add("update", "AFTER UPDATE",
                insert + "VALUES(" + type + ", NEW." + key + "); " + insert + "SELECT " + type + ", OLD." + key +
                    " WHERE OLD." + key + " IS NOT NEW." + key + ";");
            add("delete", "AFTER DELETE", insert + "VALUES(" + type + ", OLD." + key + ");");
            if (s.idKeyed) {
                add("replace", "BEFORE INSERT",
                    insert + "SELECT " + type + ", " + key + " FROM " + table + " WHERE id=NEW.id;");
                add("rekey", "BEFORE UPDATE OF id",
                    insert + "SELECT " + type + ", " + key + " FROM " + table +
                        " WHERE id=NEW.id AND NEW.id IS NOT OLD.id;");
            }
        }
        return out;
    }();
    return all;
}

}  // namespace

std::optional<std::string> currentState(sql::Database& db, const std::string& owner) {
    std::string names;
    for (const Source& s : kSources) names += std::string(names.empty() ? "'" : ",'") + s.table + "'";
    const Json found = db.query(
        "SELECT type, name, sql FROM sqlite_master WHERE (type='table' AND name IN (" + names +
        ",'sync_journal')) OR (type='trigger' AND name LIKE 'sync\\_journal\\_%' ESCAPE '\\') ORDER BY type, name");
    const auto& expected = triggers();
    std::size_t matched = 0;
    bool journal = false;
    std::string digest = std::string("capture journal ") + kVersion + "\n" + owner + "\n";
    for (const Json& row : found) {
        const std::string name = row["name"].get<std::string>();
        const std::string sql = row["sql"].is_string() ? row["sql"].get<std::string>() : std::string();
        if (row["type"] == "trigger") {
            const auto it = expected.find(name);
            if (it == expected.end() || it->second != sql) return std::nullopt;
            ++matched;
            continue;
        }
        if (name == "sync_journal") journal = true;
        digest += name + "\n" + sql + "\n";
    }
    if (!journal || matched != expected.size()) return std::nullopt;
    return sha256Hex(digest);
}

void arm(sql::Database& db) {
    for (const Json& row :
         db.query("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'sync\\_journal\\_%' ESCAPE '\\'"))
        db.exec("DROP TRIGGER IF EXISTS \"" + row["name"].get<std::string>() + "\"");
    // No key and no NOT NULL on the id: a trigger must never make a writer's statement fail.
    db.exec("CREATE TABLE IF NOT EXISTS sync_journal (entity_type TEXT NOT NULL, object_id)");
    db.exec(kIndexes);
    for (const auto& [name, sql] : triggers()) db.exec(sql);
}

void clear(sql::Database& db) { db.exec("DELETE FROM sync_journal"); }

}  // namespace thalassix::capture_journal
