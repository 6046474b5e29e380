// The shared-row core snapshot: its read from the database, the change of one
// record applied to it, and the sharing of unchanged rows with an older one.

#include "core/core_snapshot.h"

#include "core/errors.h"
#include "core/sqlite.h"
#include "core/worker.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace thalassix {

struct CoreSnapshot::State {
    bool null = false;
    std::array<std::shared_ptr<const Table>, kKeys.size()> tables;
    std::shared_ptr<const Json> settings;
    // The members in the order the map had them; members that are no row list are kept as given.
    std::vector<std::string> order;
    Json others = Json::object();
    // A value that is no map at all (an empty or unreadable snapshot) is kept as given.
    std::optional<Json> plain;

    mutable std::once_flag made;
    mutable std::unique_ptr<Json> json;
};

namespace {

// Below this many dives a snapshot is freed where it is let go.
constexpr std::size_t kReleasedInWorker = 500;
// A free of at least this many rows hands its memory back to the system.
constexpr std::size_t kTrimmedAfter = 5000;

struct KeySql {
    const char* table;
    bool activeOnly;
    const char* order;
};

// How each row list is read: its table, whether removed rows are left out, its order.
constexpr std::array<KeySql, CoreSnapshot::kKeys.size()> kKeySql = {{
    {"dives", true, "date DESC, created_at DESC"},
    {"profiles", true, "rowid"},
    {"field_definitions", true, "rowid"},
    {"profile_fields", false, "rowid"},
    {"equipment", true, "rowid"},
    {"dive_equipment", false, "rowid"},
    {"cylinders", true, "rowid"},
    {"field_values", false, "rowid"},
    {"dive_context", false, "rowid"},
}};

int keyIndex(std::string_view key) {
    for (std::size_t i = 0; i < CoreSnapshot::kKeys.size(); ++i)
        if (CoreSnapshot::kKeys[i] == key) return static_cast<int>(i);
    return -1;
}

const CoreSnapshot::Table& emptyTable() {
    static const CoreSnapshot::Table table;
    return table;
}

const Json& nullJson() {
    static const Json null;
    return null;
}

const Json& emptyObject() {
    static const Json object = Json::object();
    return object;
}

// Reads rows with their rowid in front (`SELECT rowid, * ...`), handing each to `take` as it is read.
template <typename Take>
void eachRow(sql::Database& db, const std::string& sqlText, const Json& params, Take&& take) {
    sql::Statement st = db.prepare(sqlText);
    st.bindAll(params);
    const int n = st.columnCount();
    std::vector<std::string> names;
    names.reserve(std::size_t(n));
    for (int i = 0; i < n; ++i) names.push_back(st.columnName(i));
    while (st.step()) {
        const std::int64_t rowid = st.column(0).get<std::int64_t>();
        Json row(Json::value_t::object);
        auto& members = row.get_ref<Json::object_t&>();
        members.reserve(std::size_t(n - 1));
        for (int i = 1; i < n; ++i) members.emplace_back(names[std::size_t(i)], st.column(i));
        take(rowid, std::move(row));
    }
}

void readRows(sql::Database& db, const std::string& sqlText, const Json& params, std::vector<Json>& rows,
              std::vector<std::int64_t>& rowids) {
    eachRow(db, sqlText, params, [&](std::int64_t rowid, Json&& row) {
        rowids.push_back(rowid);
        rows.push_back(std::move(row));
    });
}

// The rows of one of a base snapshot's tables, found by rowid: a row of a newer snapshot takes the
// base's row where the two are equal, and the whole table stays the base's when every row does
// so in its own place.
class TableSharing {
public:
    explicit TableSharing(const CoreSnapshot::Table& theirs) : theirs_(theirs) {
        at_.reserve(theirs.rowids.size());
        for (std::size_t i = 0; i < theirs.rowids.size(); ++i) at_.emplace(theirs.rowids[i], i);
    }
    // The base's row equal to `row` (the newer table's row number `position`), or none.
    const CoreSnapshot::Row* equal(std::int64_t rowid, const Json& row, std::size_t position) {
        const auto found = at_.find(rowid);
        if (found != at_.end() && *theirs_.rows[found->second] == row) {
            whole_ = whole_ && found->second == position;
            return &theirs_.rows[found->second];
        }
        whole_ = false;
        return nullptr;
    }
    // Whether the newer table of `count` rows is the base's own.
    bool whole(std::size_t count) const { return whole_ && count == theirs_.rows.size(); }

private:
    const CoreSnapshot::Table& theirs_;
    std::unordered_map<std::int64_t, std::size_t> at_;
    bool whole_ = true;
};

std::string keySelect(std::size_t key, std::string_view column) {
    const KeySql& how = kKeySql[key];
    std::string text = std::string("SELECT rowid, * FROM ") + how.table;
    std::string where;
    if (!column.empty()) where = std::string(column) + "=?";
    if (how.activeOnly) where += where.empty() ? "deleted_at IS NULL" : " AND deleted_at IS NULL";
    if (!where.empty()) text += " WHERE " + where;
    return text + " ORDER BY " + how.order;
}

std::shared_ptr<const CoreSnapshot::Table> tableOf(std::vector<Json> rows, std::vector<std::int64_t> rowids) {
    auto table = std::make_shared<CoreSnapshot::Table>();
    table->rows.reserve(rows.size());
    for (Json& row : rows) table->rows.push_back(std::make_shared<const Json>(std::move(row)));
    table->rowids = std::move(rowids);
    return table;
}

bool matches(const Json& row, const std::string& column, const Json& value) {
    if (!row.is_object()) return false;
    const auto found = row.find(column);
    return found != row.end() && *found == value;
}

std::string textOf(const Json& row, const char* key) {
    if (!row.is_object()) return {};
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The dives' order: newest date first, then newest created first.
bool sortsBefore(const Json& a, const Json& b) {
    const std::string dateA = textOf(a, "date"), dateB = textOf(b, "date");
    if (dateA != dateB) return dateA > dateB;
    return textOf(a, "created_at") > textOf(b, "created_at");
}

// The column that names the record a list's row belongs to: its own id, or its dive's or profile's.
constexpr std::array<const char*, CoreSnapshot::kKeys.size()> kRecordColumns = {
    "id", "id", "id", "profile_id", "id", "dive_id", "dive_id", "dive_id", "dive_id"};

// The lists that hold a record of `kind` and its child rows, each with the column that names the
// record; false for a kind without any.
template <typename Each>
bool eachRecordList(std::string_view kind, Each&& each) {
    auto list = [&](std::string_view key) { each(key, kRecordColumns[std::size_t(keyIndex(key))]); };
    if (kind == "dive") {
        for (const char* key : {"dives", "cylinders", "dive_equipment", "values", "contexts"}) list(key);
    } else if (kind == "equipment") {
        list("equipment");
    } else if (kind == "field") {
        list("fields");
    } else if (kind == "profile") {
        list("profiles");
        list("profile_fields");
    } else {
        return false;
    }
    return true;
}

using Lookup = std::vector<std::pair<std::size_t, std::uint32_t>>;

// The hash of the text that names a row's record, if it is a text.
std::optional<std::size_t> recordHash(const Json& row, const char* column) {
    if (!row.is_object()) return std::nullopt;
    const auto found = row.find(column);
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return std::hash<std::string_view>{}(found->get_ref<const std::string&>());
}

const Lookup& lookupOf(const CoreSnapshot::Table& table, std::size_t key) {
    std::call_once(table.indexed, [&] {
        Lookup& lookup = table.byRecord;
        lookup.reserve(table.rows.size());
        for (std::size_t i = 0; i < table.rows.size(); ++i)
            if (const auto hash = recordHash(*table.rows[i], kRecordColumns[key]))
                lookup.emplace_back(*hash, static_cast<std::uint32_t>(i));
        std::sort(lookup.begin(), lookup.end());
    });
    return table.byRecord;
}

// Hands the positions of the rows of record `id` to `each`, in the list's order.
template <typename Each>
void eachRowOf(const CoreSnapshot::Table& table, std::size_t key, const std::string& id, Each&& each) {
    const Lookup& lookup = lookupOf(table, key);
    const std::size_t hash = std::hash<std::string_view>{}(id);
    for (auto at = std::lower_bound(lookup.begin(), lookup.end(), Lookup::value_type(hash, 0));
         at != lookup.end() && at->first == hash; ++at) {
        const Json& row = *table.rows[at->second];
        const auto found = row.find(kRecordColumns[key]);
        if (found->get_ref<const std::string&>() == id) each(at->second);
    }
}

}  // namespace

CoreSnapshot::CoreSnapshot() = default;

std::shared_ptr<const CoreSnapshot::State> CoreSnapshot::adopt(State* state) {
    return std::shared_ptr<const State>(state, &CoreSnapshot::release);
}

void CoreSnapshot::release(const State* state) {
    const std::size_t dives = state->tables[0] ? state->tables[0]->rows.size() : 0;
    if (dives < kReleasedInWorker) {
        delete state;
        return;
    }
    // Nobody else refers to it: the worker owns it alone.
    dataPool()->start([state] {
        // Rows that no other snapshot shares go with it; many of them leave pages worth returning.
        std::size_t freed = 0;
        for (const auto& table : state->tables)
            if (table && table.use_count() == 1)
                for (const Row& row : table->rows) freed += row.use_count() == 1 ? 1 : 0;
        delete state;
        if (freed >= kTrimmedAfter) returnFreedMemory();
    });
}

CoreSnapshot::CoreSnapshot(Json data) {
    auto* state = new State;
    state_ = adopt(state);
    for (auto& table : state->tables) table = std::make_shared<const Table>();
    state->settings = std::make_shared<const Json>(Json::object());
    if (!data.is_object()) {
        state->null = data.is_null();
        state->plain = std::move(data);
        return;
    }
    for (auto& [key, value] : data.get_ref<Json::object_t&>()) {
        state->order.push_back(key);
        const int index = keyIndex(key);
        if (index >= 0 && value.is_array()) {
            std::vector<Json> rows = std::move(value.get_ref<Json::array_t&>());
            std::vector<std::int64_t> rowids(rows.size());
            for (std::size_t i = 0; i < rowids.size(); ++i) rowids[i] = static_cast<std::int64_t>(i) + 1;
            state->tables[std::size_t(index)] = tableOf(std::move(rows), std::move(rowids));
        } else if (key == "settings" && value.is_object()) {
            state->settings = std::make_shared<const Json>(std::move(value));
        } else {
            state->others[key] = std::move(value);
        }
    }
}

CoreSnapshot CoreSnapshot::read(sql::Database& db) { return read(db, CoreSnapshot()); }

CoreSnapshot CoreSnapshot::read(sql::Database& db, const CoreSnapshot& base) {
    // A base without row lists shares nothing.
    const State* shown = base.state_ && !base.state_->plain ? base.state_.get() : nullptr;
    // Outside a transaction the reads share one read transaction, so they see one moment.
    const bool ownRead = !db.inTransaction();
    if (ownRead) db.exec("BEGIN");
    try {
        auto* state = new State;
        CoreSnapshot next(adopt(state));
        bool same = shown && shown->others.empty();
        for (std::size_t key = 0; key < kKeys.size(); ++key) {
            const Table& theirs = shown ? *shown->tables[key] : emptyTable();
            TableSharing sharing(theirs);
            auto table = std::make_shared<Table>();
            table->rows.reserve(theirs.rows.size());
            table->rowids.reserve(theirs.rows.size());
            eachRow(db, keySelect(key, {}), Json::array(), [&](std::int64_t rowid, Json&& row) {
                const Row* equal = sharing.equal(rowid, row, table->rows.size());
                table->rows.push_back(equal ? *equal : std::make_shared<const Json>(std::move(row)));
                table->rowids.push_back(rowid);
            });
            if (shown && sharing.whole(table->rows.size())) {
                state->tables[key] = shown->tables[key];
            } else {
                state->tables[key] = std::move(table);
                same = false;
            }
            state->order.emplace_back(kKeys[key]);
        }
        Json settings = readSettings(db);
        if (shown && settings == *shown->settings) {
            state->settings = shown->settings;
        } else {
            state->settings = std::make_shared<const Json>(std::move(settings));
            same = false;
        }
        state->order.emplace_back("settings");
        same = same && state->order == shown->order;
        if (ownRead) db.exec("COMMIT");
        // Nothing changed at all: the older snapshot itself stands.
        if (same) return base;
        return next;
    } catch (...) {
        if (ownRead && db.inTransaction()) db.exec("ROLLBACK");
        throw;
    }
}

SnapshotChange::Part CoreSnapshot::readPart(sql::Database& db, std::string_view key, std::string_view column,
                                            const Json& value) {
    const int index = keyIndex(key);
    if (index < 0) throw StorageError("unknown snapshot key");
    SnapshotChange::Part part{std::string(key), std::string(column), value, {}, {}};
    readRows(db, keySelect(std::size_t(index), column), Json::array({value}), part.rows, part.rowids);
    return part;
}

void CoreSnapshot::readRecord(sql::Database& db, std::string_view kind, const std::string& id, SnapshotChange& change) {
    const Json value(id);
    const bool known = eachRecordList(kind, [&](std::string_view key, const char* column) {
        change.parts.push_back(readPart(db, key, column, value));
    });
    if (!known) throw StorageError("unknown record kind");
}

Json CoreSnapshot::readSettings(sql::Database& db) {
    Json settings = Json::object();
    for (const Json& row : db.query("SELECT key, value FROM settings ORDER BY rowid"))
        settings[row.at("key").get<std::string>()] = row.at("value");
    return settings;
}

bool CoreSnapshot::isNull() const { return !state_ || state_->null; }

std::size_t CoreSnapshot::diveCount() const { return state_ ? state_->tables[0]->rows.size() : 0; }

CoreSnapshot::Rows CoreSnapshot::rows(std::string_view key) const {
    const int index = keyIndex(key);
    if (!state_ || index < 0) return Rows(&emptyTable());
    return Rows(state_->tables[std::size_t(index)].get());
}

const Json& CoreSnapshot::settings() const { return state_ ? *state_->settings : emptyObject(); }

const Json& CoreSnapshot::json() const {
    if (!state_) return nullJson();
    const State& state = *state_;
    std::call_once(state.made, [this, &state] { state.json = std::make_unique<Json>(toJson()); });
    return *state.json;
}

Json CoreSnapshot::toJson() const {
    if (!state_) return Json();
    if (state_->plain) return *state_->plain;
    Json json(Json::value_t::object);
    json.get_ref<Json::object_t&>().reserve(state_->order.size());
    for (const std::string& key : state_->order) {
        const int index = keyIndex(key);
        if (state_->others.contains(key)) {
            json[key] = state_->others.at(key);
        } else if (index >= 0) {
            Json list(Json::value_t::array);
            auto& items = list.get_ref<Json::array_t&>();
            const Table& table = *state_->tables[std::size_t(index)];
            items.reserve(table.rows.size());
            for (const Row& row : table.rows) items.push_back(*row);
            json[key] = std::move(list);
        } else if (key == "settings") {
            json[key] = *state_->settings;
        }
    }
    return json;
}

Json CoreSnapshot::recordPart(std::string_view kind, const std::optional<std::string>& id) const {
    Json part = Json::object();
    if (!id) return part;
    eachRecordList(kind, [&](std::string_view name, const char*) {
        Json list = Json::array();
        if (state_) {
            const std::size_t key = std::size_t(keyIndex(name));
            const Table& table = *state_->tables[key];
            eachRowOf(table, key, *id, [&](std::uint32_t at) { list.push_back(*table.rows[at]); });
        }
        part[std::string(name)] = std::move(list);
    });
    return part;
}

void CoreSnapshot::prepareLookups() const {
    if (!state_) return;
    for (std::size_t key = 0; key < kKeys.size(); ++key) lookupOf(*state_->tables[key], key);
}

CoreSnapshot CoreSnapshot::applying(const SnapshotChange& change) const {
    if (!state_ || state_->plain) return *this;
    auto* state = new State;
    CoreSnapshot next(adopt(state));
    state->tables = state_->tables;
    state->settings = change.settings ? std::make_shared<const Json>(*change.settings) : state_->settings;
    state->order = state_->order;
    state->others = state_->others;
    // One pass per list, however many records the change names: a pull brings a few hundred at most.
    for (std::size_t index = 0; index < kKeys.size(); ++index) {
        std::vector<const SnapshotChange::Part*> parts;
        for (const SnapshotChange::Part& part : change.parts)
            if (part.key == kKeys[index]) parts.push_back(&part);
        if (parts.empty()) continue;
        const Table& old = *state->tables[index];
        const char* recordColumn = kRecordColumns[index];
        // The replaced rows: found through the list's look-up where a part names its record by a text
        // id (every part the store reads), else by comparing every row.
        std::vector<bool> gone(old.rows.size(), false);
        std::vector<const SnapshotChange::Part*> others;
        for (const SnapshotChange::Part* part : parts) {
            if (part->value.is_string() && part->column == recordColumn)
                eachRowOf(old, index, part->value.get_ref<const std::string&>(),
                          [&](std::uint32_t at) { gone[at] = true; });
            else
                others.push_back(part);
        }
        if (!others.empty())
            for (std::size_t i = 0; i < old.rows.size(); ++i)
                for (const SnapshotChange::Part* part : others)
                    if (matches(*old.rows[i], part->column, part->value)) gone[i] = true;
        // The new rows in the list's order, merged behind kept rows that sort the same.
        std::vector<std::pair<Row, std::int64_t>> added;
        for (const SnapshotChange::Part* part : parts)
            for (std::size_t i = 0; i < part->rows.size(); ++i)
                added.emplace_back(std::make_shared<const Json>(part->rows[i]), part->rowids[i]);
        auto before = [index](const Row& a, std::int64_t aId, const Row& b, std::int64_t bId) {
            return index == 0 ? sortsBefore(*a, *b) : aId < bId;
        };
        std::stable_sort(added.begin(), added.end(),
                         [&](const auto& a, const auto& b) { return before(a.first, a.second, b.first, b.second); });
        auto table = std::make_shared<Table>();
        table->rows.reserve(old.rows.size() + added.size());
        table->rowids.reserve(old.rows.size() + added.size());
        // Where each kept row lands, and the look-up entries of the added ones.
        std::vector<std::uint32_t> placed(old.rows.size());
        Lookup addedLookup;
        auto add = [&](std::pair<Row, std::int64_t>& row) {
            if (const auto hash = recordHash(*row.first, recordColumn))
                addedLookup.emplace_back(*hash, static_cast<std::uint32_t>(table->rows.size()));
            table->rows.push_back(std::move(row.first));
            table->rowids.push_back(row.second);
        };
        std::size_t taken = 0;
        for (std::size_t i = 0; i < old.rows.size(); ++i) {
            if (gone[i]) continue;
            for (; taken < added.size() && before(added[taken].first, added[taken].second, old.rows[i], old.rowids[i]);
                 ++taken)
                add(added[taken]);
            placed[i] = static_cast<std::uint32_t>(table->rows.size());
            table->rows.push_back(old.rows[i]);
            table->rowids.push_back(old.rowids[i]);
        }
        for (; taken < added.size(); ++taken) add(added[taken]);
        // The new list's look-up from the old one: kept rows keep their order, so their entries stay
        // sorted at their new places, and the few added entries merge in.
        std::call_once(table->indexed, [&] {
            Lookup& lookup = table->byRecord;
            lookup.reserve(table->rows.size());
            for (const auto& [hash, at] : lookupOf(old, index))
                if (!gone[at]) lookup.emplace_back(hash, placed[at]);
            const auto kept = static_cast<std::ptrdiff_t>(lookup.size());
            std::sort(addedLookup.begin(), addedLookup.end());
            lookup.insert(lookup.end(), addedLookup.begin(), addedLookup.end());
            std::inplace_merge(lookup.begin(), lookup.begin() + kept, lookup.end());
        });
        state->tables[index] = std::move(table);
    }
    return next;
}

CoreSnapshot CoreSnapshot::sharingWith(const CoreSnapshot& base) const {
    if (!state_ || !base.state_ || state_->plain || base.state_->plain) return *this;
    auto* state = new State;
    CoreSnapshot next(adopt(state));
    state->order = state_->order;
    state->others = state_->others;
    bool same = state_->order == base.state_->order && state_->others == base.state_->others;
    for (std::size_t key = 0; key < kKeys.size(); ++key) {
        const Table& mine = *state_->tables[key];
        TableSharing sharing(*base.state_->tables[key]);
        auto table = std::make_shared<Table>();
        table->rowids = mine.rowids;
        table->rows.reserve(mine.rows.size());
        for (std::size_t i = 0; i < mine.rows.size(); ++i) {
            const Row* equal = sharing.equal(mine.rowids[i], *mine.rows[i], i);
            table->rows.push_back(equal ? *equal : mine.rows[i]);
        }
        if (sharing.whole(mine.rows.size())) {
            state->tables[key] = base.state_->tables[key];
        } else {
            state->tables[key] = std::move(table);
            same = false;
        }
    }
    if (*state_->settings == *base.state_->settings) {
        state->settings = base.state_->settings;
    } else {
        state->settings = state_->settings;
        same = false;
    }
    // Nothing changed at all: the older snapshot itself stands.
    if (same) return base;
    return next;
}

}  // namespace thalassix
