// The backup ledger's triggers and sums: one row of `backup_ledger` per table a full backup
// carries, with what its rows take in the backup and how many there are.

#include "core/backup_ledger.h"

#include "core/errors.h"
#include "core/store.h"
#include "core/util.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace thalassix::backup_ledger {
namespace {

enum class Part { Core, Wallet, Places };

struct Table {
    std::string_view name;
    Part part;
};

constexpr Table kTables[] = {
    {"profiles", Part::Core},
    {"field_definitions", Part::Core},
    {"profile_fields", Part::Core},
    {"equipment", Part::Core},
    {"dives", Part::Core},
    {"dive_context", Part::Core},
    {"dive_equipment", Part::Core},
    {"cylinders", Part::Core},
    {"field_values", Part::Core},
    {"settings", Part::Core},
    {"certifications", Part::Wallet},
    {"certification_attachments", Part::Wallet},
    {"map_personal_sites", Part::Places},
    {"map_dive_places", Part::Places},
    {"map_sightings", Part::Places},
    {"map_dive_buddies", Part::Places},
};

// The bundles' own bounds: the wallet's 100 MiB, the places' 20 MiB.
constexpr std::int64_t kWalletBytes = 104857600;
constexpr std::int64_t kPlacesBytes = 20971520;
// What the envelopes around the rows take at most: the full backup's, the core backup's with its
// table names, each bundle's with its lists' names.
constexpr std::int64_t kEnvelopes = 2048;
constexpr std::int64_t kBundleEnvelope = 512;
// Room below the bounds that only small growths may use, and what counts as small: a revision that
// gains a digit, a few characters more in a text.
constexpr std::int64_t kReserve = 64 * 1024;
constexpr std::int64_t kSmallGrowth = 1024;

constexpr std::string_view kPrefix = "backup_ledger_";

// The triggers that keep the sums to this program's connections: each calls the function only those
// connections have, so another program's write to the sums fails as its write to a counted table
// does ("no such function: writing_length"), and this program's own writes (the counting triggers,
// a recount) pass. A logbook found without all of them may have had its sums written meanwhile, so
// every table is counted anew.
constexpr std::string_view kGuards[] = {"INSERT", "UPDATE", "DELETE"};

std::string guardName(std::string_view event) { return std::string(kPrefix) + "guard_" + std::string(event); }

// The longest instant the store writes, as the writing form quotes it.
constexpr int kQuotedInstant = int(DiveStore::kLongestInstant.size()) + 2;

// What one row (NEW, OLD or the table's own) takes in the backup: its braces, each member's name
// and value, the commas; a live attachment's file in Base64 under its digest (a removed one's is
// not carried); a map row's dive among the unlinked dive ids. The values count as the backup writes
// them (writing_length, the connection's own function); the members of a record row so that the
// marks of a removal never grow it: a live row's `deleted_at` at the longest instant, its
// `updated_at` never shorter than that, its `revision` with the digit that the next raise may add.
// So a removal (or a save that changes nothing else) never grows the estimate, and a logbook at or
// past its bound can always shed rows.
std::string rowLength(std::string_view table, const std::vector<std::string>& columns, const std::string& row) {
    std::int64_t fixed = 2 + 1 + std::int64_t(columns.size()) - 1;
    const bool record = std::find(columns.begin(), columns.end(), "deleted_at") != columns.end();
    std::string values;
    for (const std::string& column : columns) {
        fixed += std::int64_t(column.size()) + 3;
        if (record && column == "updated_at") continue;
        values += (values.empty() ? "" : ",") + row + ".\"" + column + "\"";
    }
    std::string sum = "+writing_length(" + values + ")";
    if (record) {
        const std::string quoted = std::to_string(kQuotedInstant);
        sum += "+max(" + quoted + ",writing_length(" + row + ".updated_at))+(" + row + ".deleted_at IS NULL)*" +
               std::to_string(kQuotedInstant - 4 + 1);
    }
    if (table == "certification_attachments")
        sum += "+(CASE WHEN " + row + ".deleted_at IS NULL THEN 70+4*((COALESCE(" + row +
               ".byte_size,0)+2)/3) ELSE 0 END)";
    else if (table == "map_dive_places" || table == "map_sightings" || table == "map_dive_buddies")
        fixed += 39;
    return "(" + std::to_string(fixed) + sum + ")";
}

std::vector<std::string> columnsOf(sql::Database& db, std::string_view table) {
    std::vector<std::string> columns;
    for (const Json& info : db.query("PRAGMA table_info(\"" + std::string(table) + "\")"))
        columns.push_back(info["name"].get<std::string>());
    return columns;
}

// The triggers' names follow the table's definition, the way rows are counted (the number in front)
// and the rowid of the sums' row they update, so that a table whose columns or whose counting change,
// or whose sums' row moved (a VACUUM renumbers rowids), is counted anew.
std::string triggerStem(std::string_view table, const std::string& definition, std::int64_t rowid) {
    return std::string(kPrefix) + std::string(table) + "_" +
           sha256Hex("5\n" + definition + "\n" + std::to_string(rowid)).substr(0, 12) + "_";
}

// Whether a trigger of the ledger is one of `table`'s: its name is the prefix, the table, a digest of
// twelve digits and what it does.
bool triggerOf(const std::string& trigger, std::string_view table) {
    const std::string head = std::string(kPrefix) + std::string(table) + "_";
    if (trigger.rfind(head, 0) != 0 || trigger.size() < head.size() + 13) return false;
    const std::string_view digest = std::string_view(trigger).substr(head.size(), 12);
    return std::all_of(digest.begin(), digest.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }) &&
           trigger[head.size() + 12] == '_';
}

void arm(sql::Database& db, std::string_view table, const std::string& definition,
         const std::set<std::string>& triggers) {
    const std::string name(table);
    for (const std::string& trigger : triggers)
        if (triggerOf(trigger, table)) db.exec("DROP TRIGGER IF EXISTS \"" + trigger + "\"");
    const std::vector<std::string> columns = columnsOf(db, table);
    // The sums first, counted from the table (its rows do not change meanwhile: the caller's
    // transaction holds the write lock); the triggers then update that row by its rowid, one lookup
    // per written row instead of the name's index and the row. A row that goes missing later is
    // counted and armed anew (measure() finds no sums), so no trigger outlives its row.
    db.execute("INSERT INTO backup_ledger(name, bytes, rows) SELECT ?, COALESCE(SUM" +
                   rowLength(table, columns, "\"" + name + "\"") + ",0), COUNT(*) FROM \"" + name +
                   "\" WHERE true ON CONFLICT(name) DO UPDATE SET bytes=excluded.bytes, rows=excluded.rows",
               Json::array({name}));
    const std::int64_t rowid =
        db.scalar("SELECT rowid FROM backup_ledger WHERE name=?", Json::array({name})).get<std::int64_t>();
    const std::string stem = triggerStem(table, definition, rowid);
    const std::string update = "UPDATE backup_ledger SET ";
    const std::string where = " WHERE rowid=" + std::to_string(rowid) + ";";
    db.exec("CREATE TRIGGER \"" + stem + "insert\" AFTER INSERT ON \"" + name + "\" BEGIN " + update + "bytes=bytes+" +
            rowLength(table, columns, "NEW") + ",rows=rows+1" + where + " END");
    db.exec("CREATE TRIGGER \"" + stem + "update\" AFTER UPDATE ON \"" + name + "\" BEGIN " + update + "bytes=bytes+" +
            rowLength(table, columns, "NEW") + "-" + rowLength(table, columns, "OLD") + where + " END");
    db.exec("CREATE TRIGGER \"" + stem + "delete\" AFTER DELETE ON \"" + name + "\" BEGIN " + update + "bytes=bytes-" +
            rowLength(table, columns, "OLD") + ",rows=rows-1" + where + " END");
}

struct Sums {
    std::int64_t rowid = 0, bytes = 0, rows = 0;
};
using SumsByName = std::map<std::string, Sums, std::less<>>;

SumsByName readSums(sql::Database& db) {
    SumsByName sums;
    for (const Json& row : db.query("SELECT rowid AS id, name, bytes, rows FROM backup_ledger"))
        sums[row["name"].get<std::string>()] = {row["id"].get<std::int64_t>(), row["bytes"].get<std::int64_t>(),
                                                row["rows"].get<std::int64_t>()};
    return sums;
}

// The size by the sums of the tables the logbook has (`rowids` holds, for each table in kTables,
// the rowid of its sums' row, 0 for a table it lacks); none when a sums' row is missing or moved.
std::optional<Size> sizeOf(const SumsByName& sums, const std::vector<std::int64_t>& rowids) {
    Size size;
    size.total = kEnvelopes;
    bool wallet = false, places = false;
    for (std::size_t i = 0; i < std::size(kTables); ++i) {
        if (rowids[i] == 0) continue;
        const Table& table = kTables[i];
        const auto kept = sums.find(table.name);
        if (kept == sums.end() || kept->second.rowid != rowids[i]) return std::nullopt;
        const auto [rowid, bytes, rows] = kept->second;
        size.total += bytes;
        if (table.part == Part::Wallet) size.wallet += bytes;
        if (table.part == Part::Places) size.places += bytes;
        if (table.part == Part::Core) size.mostRows = std::max(size.mostRows, rows);
        wallet = wallet || table.part == Part::Wallet;
        places = places || table.part == Part::Places;
    }
    // A bundle is written, its envelope and lists' names with it, wherever its tables are.
    if (wallet) size.wallet += kBundleEnvelope;
    if (places) size.places += kBundleEnvelope;
    return size;
}

// The size as this connection's last measure left the ledger, when nothing that measure relied on
// has changed since: the schema (by its version, so no trigger or table was made, dropped or
// altered) and the sums' rows (by their rowids).
std::optional<Size> sizeAsArmed(sql::Database& db) {
    const sql::Database::SchemaMemo& memo = db.schemaMemo();
    if (memo.version < 0 || memo.version != db.schemaVersion()) return std::nullopt;
    return sizeOf(readSums(db), memo.numbers);
}

}  // namespace

Size measure(sql::Database& db) {
    if (const auto size = sizeAsArmed(db)) return *size;
    db.exec(
        "CREATE TABLE IF NOT EXISTS backup_ledger (name TEXT PRIMARY KEY, bytes INTEGER NOT NULL, "
        "rows INTEGER NOT NULL)");
    std::map<std::string, std::string, std::less<>> definitions;
    std::set<std::string> triggers;
    for (const Json& row : db.query("SELECT type, name, CASE type WHEN 'table' THEN sql END AS sql FROM sqlite_master "
                                    "WHERE type IN ('table','trigger')")) {
        const std::string name = row["name"].get<std::string>();
        if (row["type"] == "trigger") {
            if (name.rfind(std::string(kPrefix), 0) == 0) triggers.insert(name);
        } else if (row["sql"].is_string()) {
            definitions[name] = row["sql"].get<std::string>();
        }
    }
    const bool guarded = std::all_of(std::begin(kGuards), std::end(kGuards),
                                     [&](std::string_view event) { return triggers.count(guardName(event)) > 0; });
    if (!guarded) {
        for (const std::string_view event : kGuards)
            db.exec("CREATE TRIGGER IF NOT EXISTS \"" + guardName(event) + "\" BEFORE " + std::string(event) +
                    " ON backup_ledger BEGIN SELECT writing_length(); END");
    }
    SumsByName sums = readSums(db);
    std::vector<std::int64_t> rowids(std::size(kTables), 0);
    for (std::size_t i = 0; i < std::size(kTables); ++i) {
        const Table& table = kTables[i];
        const auto definition = definitions.find(table.name);
        if (definition == definitions.end()) continue;
        const auto kept = sums.find(table.name);
        const std::string stem =
            kept == sums.end() ? std::string() : triggerStem(table.name, definition->second, kept->second.rowid);
        if (!guarded || kept == sums.end() || !triggers.count(stem + "insert") || !triggers.count(stem + "update") ||
            !triggers.count(stem + "delete")) {
            arm(db, table.name, definition->second, triggers);
            const Json row = db.query("SELECT rowid AS id, bytes, rows FROM backup_ledger WHERE name=?",
                                      Json::array({std::string(table.name)}))[0];
            sums[std::string(table.name)] = {row["id"].get<std::int64_t>(), row["bytes"].get<std::int64_t>(),
                                             row["rows"].get<std::int64_t>()};
        }
        rowids[i] = sums[std::string(table.name)].rowid;
    }
    db.schemaMemo() = {db.schemaVersion(), rowids};
    return *sizeOf(sums, rowids);
}

void pause(sql::Database& db) {
    for (const Json& row : db.query("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE "
                                    "'backup\\_ledger\\_%' ESCAPE '\\'"))
        db.exec("DROP TRIGGER IF EXISTS \"" + row["name"].get<std::string>() + "\"");
}

bool countsFasterAtOnce(sql::Database& db, std::int64_t adding) {
    if (adding < 1000) return false;
    // Counting at once reads every row of the logbook; row by row costs one ledger update per new row.
    const bool kept = !db.scalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name='backup_ledger'").is_null();
    const Json stored = kept ? db.scalar("SELECT rows FROM backup_ledger WHERE name='dives'") : Json();
    return !stored.is_number_integer() || 4 * adding >= stored.get<std::int64_t>();
}

bool within(const Size& size, std::int64_t limit) {
    return size.total <= limit && size.wallet <= kWalletBytes && size.places <= kPlacesBytes &&
           size.mostRows <= DiveStore::kMaxBackupRows;
}

void requireRoom(const Size& before, const Size& after, std::int64_t limit) {
    const auto fits = [](std::int64_t was, std::int64_t now, std::int64_t bound) {
        return now <= was || now <= bound - kReserve || (now - was <= kSmallGrowth && now <= bound);
    };
    require(fits(before.total, after.total, limit) && fits(before.wallet, after.wallet, kWalletBytes) &&
                fits(before.places, after.places, kPlacesBytes) &&
                (after.mostRows <= before.mostRows || after.mostRows <= DiveStore::kMaxBackupRows),
            "logbook_full");
}

}  // namespace thalassix::backup_ledger
