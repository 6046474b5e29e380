#include "core/store.h"

#include "core/backup_ledger.h"
#include "core/dive_context.h"
#include "core/errors.h"
#include "core/owner.h"
#include "core/revision.h"
#include "core/util.h"
#include "core/validation.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

namespace thalassix {
namespace {

// Every save of a dive retires the cylinders it no longer has, found by their dive: without this
// index each save would read the whole table, and cost more the longer the logbook.
constexpr const char* kCylindersIndexSql = "CREATE INDEX IF NOT EXISTS cylinders_dive ON cylinders(dive_id)";

constexpr const char* kCommonColumns =
    "id TEXT PRIMARY KEY, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, "
    "revision INTEGER NOT NULL CHECK(revision>0), deleted_at TEXT";

std::string stepOneSql() {
    const std::string common = kCommonColumns;
    return "CREATE TABLE profiles (" + common +
           ", name TEXT NOT NULL, show_all INTEGER NOT NULL DEFAULT 1, CHECK(show_all IN (0,1)));"
           "CREATE TABLE field_definitions (" +
           common +
           ", name TEXT NOT NULL, kind TEXT NOT NULL, unit TEXT NOT NULL DEFAULT '', "
           "active INTEGER NOT NULL DEFAULT 1, CHECK(kind IN ('text','decimal','integer','boolean','date')), "
           "CHECK(active IN (0,1)));"
           "CREATE TABLE profile_fields (profile_id TEXT NOT NULL REFERENCES profiles(id), "
           "field_id TEXT NOT NULL REFERENCES field_definitions(id), PRIMARY KEY(profile_id,field_id));"
           "CREATE TABLE equipment (" +
           common +
           ", name TEXT NOT NULL, category TEXT NOT NULL, serial TEXT NOT NULL DEFAULT '', "
           "notes TEXT NOT NULL DEFAULT '');"
           "CREATE TABLE dives (" +
           common +
           ", date TEXT NOT NULL, start_time TEXT, timezone TEXT, title TEXT NOT NULL, "
           "site TEXT NOT NULL DEFAULT '', status TEXT NOT NULL, profile_id TEXT NOT NULL REFERENCES profiles(id), "
           "duration_s INTEGER, max_depth_m REAL, notes TEXT NOT NULL DEFAULT '', "
           "source TEXT NOT NULL DEFAULT 'manual', "
           "CHECK(status IN ('draft','planned','completed','archived')), CHECK(duration_s>=0), "
           "CHECK(max_depth_m>=0));"
           "CREATE INDEX dives_date ON dives(date);"
           "CREATE TABLE dive_equipment (dive_id TEXT NOT NULL REFERENCES dives(id), "
           "equipment_id TEXT NOT NULL REFERENCES equipment(id), name_snapshot TEXT NOT NULL, "
           "PRIMARY KEY(dive_id,equipment_id));"
           "CREATE TABLE cylinders (" +
           common +
           ", dive_id TEXT NOT NULL REFERENCES dives(id), label TEXT NOT NULL, role TEXT NOT NULL, "
           "volume_l REAL, oxygen_pct REAL NOT NULL, helium_pct REAL NOT NULL, start_bar REAL, end_bar REAL, "
           "CHECK(volume_l>=0), CHECK(oxygen_pct>=0 AND oxygen_pct<=100), "
           "CHECK(helium_pct>=0 AND helium_pct<=100 AND helium_pct+oxygen_pct<=100), "
           "CHECK(start_bar>=0), CHECK(end_bar>=0));" +
           std::string(kCylindersIndexSql) +
           ";"
           "CREATE TABLE field_values (dive_id TEXT NOT NULL REFERENCES dives(id), "
           "field_id TEXT NOT NULL REFERENCES field_definitions(id), number_value REAL, text_value TEXT, "
           "bool_value INTEGER, CHECK(bool_value IN (0,1)), "
           "CHECK((number_value IS NOT NULL)+(text_value IS NOT NULL)+(bool_value IS NOT NULL)=1), "
           "PRIMARY KEY(dive_id,field_id));"
           "CREATE INDEX field_values_number ON field_values(field_id, number_value);"
           "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
}

constexpr const char* kStepTwoSql =
    "CREATE TABLE dive_context (dive_id TEXT PRIMARY KEY REFERENCES dives(id), "
    "region TEXT NOT NULL DEFAULT '', "
    "water_type TEXT CHECK(water_type IN ('fresh','salt','brackish')), "
    "suit_configuration TEXT NOT NULL DEFAULT '', cylinder_configuration TEXT NOT NULL DEFAULT '', "
    "equipment_configuration TEXT NOT NULL DEFAULT '', "
    "ballast_grams INTEGER CHECK(ballast_grams>=0 AND ballast_grams<=999999999), "
    "ballast_feedback TEXT NOT NULL DEFAULT 'unknown' "
    "CHECK(ballast_feedback IN ('unknown','balanced','too_light','too_heavy')));";

// The keys of a stored context row, in any order.
constexpr std::array<std::string_view, 8> kContextColumns = {
    "dive_id",    "region",        "suit_configuration", "cylinder_configuration", "equipment_configuration",
    "water_type", "ballast_grams", "ballast_feedback"};

// The tables whose rows carry the common record columns.
bool hasCommonColumns(std::string_view table) {
    return table == "profiles" || table == "field_definitions" || table == "equipment" || table == "dives" ||
           table == "cylinders";
}

bool isCoreTable(std::string_view table) {
    return std::find(DiveStore::kCoreTables.begin(), DiveStore::kCoreTables.end(), table) !=
           DiveStore::kCoreTables.end();
}

std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}

DiveStore::CaptureHook& installedHook() {
    static DiveStore::CaptureHook hook;
    return hook;
}

bool blankName(const Json& record) {
    if (!record.is_object()) return true;
    const auto it = record.find("name");
    if (it == record.end() || !it->is_string()) return true;
    return trimBlanks(it->get_ref<const std::string&>()).empty();
}

// The rules of a record with a name (equipment, field, profile): a name that is neither blank
// nor broken UTF-8 ("name_required"), and every other text it stores well-formed ("invalid_text").
void requireNamedRecord(const Json& record) {
    require(!blankName(record) && isValidUtf8(record.at("name")), "name_required");
    requireUtf8Texts(record, "invalid_text");
}

// The code with which a save refuses a value of a column: the code of the rule the column falls
// under, as the validation rules name them.
QString columnCode(std::string_view column) {
    if (column == "name" || column == "label") return QStringLiteral("name_required");
    if (column == "id") return QStringLiteral("invalid_id");
    if (column == "date") return QStringLiteral("invalid_date");
    if (column == "start_time") return QStringLiteral("invalid_time");
    if (column == "status") return QStringLiteral("invalid_status");
    if (column == "duration_s") return QStringLiteral("invalid_duration");
    if (column == "oxygen_pct" || column == "helium_pct") return QStringLiteral("invalid_gas");
    if (column == "max_depth_m" || column == "volume_l" || column == "start_bar" || column == "end_bar")
        return QStringLiteral("invalid_number");
    if (column == "kind") return QStringLiteral("invalid_field_type");
    if (column == "show_all" || column == "active") return QStringLiteral("invalid_boolean");
    if (column == "profile_id" || column == "dive_id") return QStringLiteral("invalid_references");
    return QStringLiteral("invalid_text");
}

// Every value a save writes is of a type its column holds, else the column's code: no list or map,
// no integer past the signed 64-bit range, no NaN or infinity, no null in a NOT NULL column, a flag 0 or 1 (a boolean,
// or the digit as a text, which the column takes as the number) and a reference a text. SQLite
// would refuse each of them only with a text of its own. A NOT NULL column left out of a new row
// is the database's to refuse, as a foreign key to no row is.
void requireStorableValues(const Json& row, const std::vector<std::string>& required) {
    const auto isRequired = [&](const std::string& column) {
        return std::find(required.begin(), required.end(), column) != required.end();
    };
    for (const auto& item : row.items()) {
        const std::string& column = item.key();
        const Json& value = item.value();
        bool storable = !value.is_structured() && !value.is_binary();
        if (value.is_number_unsigned())
            storable = value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
        // SQLite binds a NaN as null and an infinity as a real: neither is a column's value.
        if (value.is_number_float()) storable = std::isfinite(value.get<double>());
        if (value.is_null()) storable = !isRequired(column);
        if (column == "show_all" || column == "active")
            storable =
                value.is_boolean() || value == Json(0) || value == Json(1) || value == Json("0") || value == Json("1");
        // A reference is an id: a number would only meet the foreign key.
        if (column == "profile_id" || column == "dive_id") storable = value.is_string();
        if (!storable) throw DataValidationException(columnCode(column));
    }
}

std::string placeholders(size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) s += i ? ",?" : "?";
    return s;
}

bool contains(const std::vector<Json>& list, const Json& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

DiveStore::DiveStore(sql::Database& db) : db_(&db) { initialize(); }

DiveStore::DiveStore(std::unique_ptr<sql::Database> owned) : owned_(std::move(owned)), db_(owned_.get()) {
    initialize();
}

DiveStore DiveStore::open(const QString& path) {
    return DiveStore(std::make_unique<sql::Database>(path, sql::OpenMode::ReadWriteCreate));
}

DiveStore::~DiveStore() = default;

DiveStore::DiveStore(DiveStore&& other) noexcept
    : owned_(std::move(other.owned_)),
      db_(other.db_),
      depth_(other.depth_),
      suppressCapture_(other.suppressCapture_),
      backupLimit_(other.backupLimit_),
      captureHook_(std::move(other.captureHook_)),
      columns_(std::move(other.columns_)),
      requiredColumns_(std::move(other.requiredColumns_)),
      afterCommit_(std::move(other.afterCommit_)) {
    other.db_ = nullptr;
}

void DiveStore::setCaptureHook(CaptureHook hook) {
    std::lock_guard lock(hookMutex());
    installedHook() = std::move(hook);
}

sql::Database& DiveStore::db() {
    if (!db_) throw StorageError("the store is closed");
    return *db_;
}

void DiveStore::close() {
    owned_.reset();
    db_ = nullptr;
}

sql::PendingClose DiveStore::closeLater() {
    db_ = nullptr;
    return sql::PendingClose(std::move(owned_));
}

void DiveStore::initialize() {
    {
        std::lock_guard lock(hookMutex());
        captureHook_ = installedHook();
    }
    db().exec("PRAGMA foreign_keys=ON");
    const std::int64_t version = db().userVersion();
    require(version <= kSchemaVersion, "newer_database");  // a later schema is never changed
    // Write-ahead logging: a commit syncs one log file instead of journal and
    // database, and readers never wait for a writer. Set after the version check,
    // so a newer database stays untouched; it cannot change inside a transaction.
    if (!db().inTransaction()) {
        try {
            db().exec("PRAGMA journal_mode=WAL");
        } catch (const StorageError&) {
            // Another connection is opening the same file right now and the switch
            // found it busy; the log mode is kept in the file, so a later opening switches.
        }
    }
    db().keepEmptyWalFile();
    migrate(version);
    // A logbook made before the index had none: it gets one on opening, unless one on the dive
    // comes first already.
    if (version >= 1 && db().query("SELECT 1 FROM pragma_index_list('cylinders') AS l, pragma_index_info(l.name) AS i "
                                   "WHERE i.seqno=0 AND i.name='dive_id' LIMIT 1")
                            .empty())
        db().exec(kCylindersIndexSql);
    // A bound logbook captures once at every opening, so changes written outside
    // the store's transactions reach the outbox.
    if (databaseOwner(db())) transaction([] {});
}

void DiveStore::migrate(std::int64_t version) {
    // Each step reads the version again under the write lock: another worker that
    // opened the same new file a moment earlier may have run the step meanwhile.
    if (version < 1) {
        transaction([&] {
            if (db().userVersion() >= 1) return;
            db().exec(stepOneSql());
            for (const SeededProfile& seed : kSeededProfiles)
                upsert("profiles", Json{{"id", seed.id}, {"name", seed.name}, {"show_all", 1}},
                       std::string(kSeedTimestamp));
            db().setUserVersion(1);
        });
    }
    if (version < 2) {
        transaction([&] {
            if (db().userVersion() >= 2) return;
            db().exec(kStepTwoSql);
            db().setUserVersion(2);
        });
    }
}

void DiveStore::runTransaction(const std::function<void()>& action) {
    sql::Database& d = db();
    const bool outermost = depth_ == 0;
    const std::string name = "core_" + std::to_string(depth_);
    const std::size_t pending = afterCommit_.size();
    // Prepared once per connection, as every statement of the transaction: an import opens and
    // releases a savepoint for each of its thousands of dives.
    d.execute(outermost ? std::string("BEGIN IMMEDIATE") : "SAVEPOINT " + name);
    ++depth_;
    struct Lower {
        int& depth;
        ~Lower() { --depth; }
    } lower{depth_};
    if (outermost) fitChecked_ = false;
    try {
        // What the logbook's full backup takes before the change and after it: a change never grows
        // the logbook past what a backup carries (a sync applying the service's data cannot be
        // refused, and a restore or an import has measured its result exactly).
        const bool bounded = outermost && !suppressCapture_;
        const auto before = bounded ? std::optional(backup_ledger::measure(d)) : std::nullopt;
        action();
        if (outermost && !suppressCapture_ && captureHook_) captureHook_(d);
        if (before) {
            // Measured again in any case: a restore may have paused the ledger, which counts anew here.
            const backup_ledger::Size after = backup_ledger::measure(d);
            if (!fitChecked_) backup_ledger::requireRoom(*before, after, backupLimit_);
        }
        d.execute(outermost ? std::string("COMMIT") : "RELEASE " + name);
        if (outermost) d.noteTransactionEnded();
    } catch (...) {
        // What this level asked to run after the commit goes with it.
        afterCommit_.resize(pending);
        // SQLite may already have rolled the whole transaction back (a full disk,
        // an I/O error); then there is nothing left to undo and the first failure stands.
        if (d.inTransaction()) {
            if (outermost) {
                d.exec("ROLLBACK");
                d.noteTransactionEnded();
            } else {
                d.rollbackToAndRelease(name);
            }
        }
        throw;
    }
    if (outermost) {
        std::vector<std::function<void()>> actions = std::move(afterCommit_);
        afterCommit_.clear();
        std::exception_ptr failure;
        for (auto& run : actions) {
            try {
                run();
            } catch (...) {
                if (!failure) failure = std::current_exception();
            }
        }
        if (failure) std::rethrow_exception(failure);
    }
}

void DiveStore::afterCommit(std::function<void()> action) {
    if (depth_ == 0) {
        action();
        return;
    }
    afterCommit_.push_back(std::move(action));
}

const std::vector<std::string>& DiveStore::columns(std::string_view table) {
    const auto found = columns_.find(table);
    if (found != columns_.end()) return found->second;
    std::vector<std::string> names;
    std::vector<std::string> required;
    for (const Json& row : db().query("PRAGMA table_info(" + std::string(table) + ")")) {
        names.push_back(row.at("name").get<std::string>());
        if (row.at("notnull") == Json(1)) required.push_back(names.back());
    }
    requiredColumns_.insert_or_assign(std::string(table), std::move(required));
    return columns_.emplace(std::string(table), std::move(names)).first->second;
}

Json DiveStore::select(std::string_view sqlText, const Json& params) {
    sql::Statement st(db(), sqlText);
    st.bindAll(params);
    const int n = st.columnCount();
    std::vector<std::string> names;
    names.reserve(size_t(n));
    for (int i = 0; i < n; ++i) names.push_back(st.columnName(i));
    Json result = Json::array();
    auto& list = result.get_ref<Json::array_t&>();
    while (st.step()) {
        auto& members = list.emplace_back(Json::value_t::object).get_ref<Json::object_t&>();
        members.reserve(size_t(n));
        // Column names are distinct, so the members are appended without a lookup.
        for (int i = 0; i < n; ++i) members.emplace_back(names[size_t(i)], st.column(i));
    }
    return result;
}

std::string DiveStore::upsert(std::string_view table, const Json& record, const std::optional<std::string>& at) {
    require(record.is_object(), "invalid_columns");
    const auto& names = columns(table);
    for (const auto& item : record.items())
        require(std::find(names.begin(), names.end(), item.key()) != names.end(), "invalid_columns");

    Json copy = record;
    const auto given = record.find("id");
    std::string id;
    if (given == record.end() || given->is_null()) {
        id = newUuid();
    } else {
        // The restore takes UUID ids only, so no other id may come in through a save.
        require(given->is_string() && isValidUuid(given->get_ref<const std::string&>()), "invalid_id");
        id = given->get<std::string>();
    }
    const std::string tableName(table);
    const auto stored =
        db().queryOne("SELECT created_at, revision FROM " + tableName + " WHERE id=?", Json::array({id}));
    const std::string now = at ? *at : nowTimestamp();
    copy["id"] = id;
    copy["created_at"] = stored ? stored->at("created_at") : Json(now);
    copy["updated_at"] = now;
    copy["revision"] = stored ? Json(nextRevision(stored->at("revision"))) : Json(1);
    copy["deleted_at"] = nullptr;
    requireStorableValues(copy, requiredColumns_.find(table)->second);

    // A stored row is updated in place: an INSERT ... ON CONFLICT would check the
    // NOT NULL columns of the insert row first, so a partial record of an existing
    // row (a rename without its category) would fail although nothing is missing.
    Json params = Json::array();
    std::string sqlText;
    if (stored) {
        std::string assignments;
        for (const auto& item : copy.items()) {
            if (item.key() == "id") continue;
            assignments += (assignments.empty() ? "" : ",") + item.key() + "=?";
            params.push_back(item.value());
        }
        params.push_back(id);
        sqlText = "UPDATE " + tableName + " SET " + assignments + " WHERE id=?";
    } else {
        sqlText = sql::insertSql(tableName, copy, params);
    }
    db().execute(sqlText, params);
    return id;
}

Json DiveStore::rows(std::string_view table, bool activeOnly) {
    require(isCoreTable(table), "invalid_table");
    std::string sqlText = "SELECT * FROM " + std::string(table);
    if (activeOnly && hasCommonColumns(table)) sqlText += " WHERE deleted_at IS NULL";
    sqlText += " ORDER BY rowid";
    return select(sqlText);
}

Json DiveStore::snapshot() {
    // Outside a transaction the ten reads share one read transaction, so they see one moment.
    const bool ownRead = !db().inTransaction();
    if (ownRead) db().exec("BEGIN");
    try {
        // Reserved up front: growing an object moves its members by copying them
        // (the keys are const), which would copy every list read so far.
        Json snap(Json::value_t::object);
        snap.get_ref<Json::object_t&>().reserve(10);
        snap["dives"] = select("SELECT * FROM dives WHERE deleted_at IS NULL ORDER BY date DESC, created_at DESC");
        snap["profiles"] = rows("profiles", true);
        snap["fields"] = rows("field_definitions", true);
        snap["profile_fields"] = rows("profile_fields");
        snap["equipment"] = rows("equipment", true);
        snap["dive_equipment"] = rows("dive_equipment");
        snap["cylinders"] = rows("cylinders", true);
        snap["values"] = rows("field_values");
        snap["contexts"] = rows("dive_context");
        Json settings = Json::object();
        for (const Json& row : rows("settings")) settings[row.at("key").get<std::string>()] = row.at("value");
        snap["settings"] = std::move(settings);
        if (ownRead) db().exec("COMMIT");
        return snap;
    } catch (...) {
        if (ownRead && db().inTransaction()) db().exec("ROLLBACK");
        throw;
    }
}

Json DiveStore::recordSnapshot(std::string_view kind, const std::optional<std::string>& id) {
    Json part = Json::object();
    if (!id) return part;
    const Json key = Json::array({*id});
    if (kind == "dive") {
        part["dives"] = select("SELECT * FROM dives WHERE id=? AND deleted_at IS NULL", key);
        part["cylinders"] = select("SELECT * FROM cylinders WHERE dive_id=? AND deleted_at IS NULL", key);
        part["dive_equipment"] = select("SELECT * FROM dive_equipment WHERE dive_id=?", key);
        part["values"] = select("SELECT * FROM field_values WHERE dive_id=?", key);
        part["contexts"] = select("SELECT * FROM dive_context WHERE dive_id=?", key);
    } else if (kind == "equipment") {
        part["equipment"] = select("SELECT * FROM equipment WHERE id=? AND deleted_at IS NULL", key);
    } else if (kind == "field") {
        part["fields"] = select("SELECT * FROM field_definitions WHERE id=? AND deleted_at IS NULL", key);
    } else if (kind == "profile") {
        part["profiles"] = select("SELECT * FROM profiles WHERE id=? AND deleted_at IS NULL", key);
        part["profile_fields"] = select("SELECT * FROM profile_fields WHERE profile_id=?", key);
    }
    return part;
}

std::string DiveStore::saveDive(const Json& dive, const Json& cylinders, const Json& values, const Json& equipment,
                                const Json& context) {
    if (!cylinders.is_null() && !cylinders.is_array()) throw StorageError("cylinders must be a list or none");
    if (!equipment.is_null() && !equipment.is_array()) throw StorageError("equipment must be a list or none");
    if (!values.is_object()) throw StorageError("values must be a map");

    // Rules first, in the order whose code the user sees: dive, context, each cylinder.
    const Json diveRecord = normalizeDive(dive);
    if (!context.is_null()) validateDiveContext(context);
    std::vector<Json> cylinderRecords;
    if (cylinders.is_array())
        for (const Json& cylinder : cylinders) cylinderRecords.push_back(normalizeCylinder(cylinder));

    return transaction([&] {
        // A dive saved for the first time has no older cylinders to retire; skipping
        // that unindexed update keeps an import of many dives linear.
        const auto givenId = diveRecord.find("id");
        const bool stored = givenId != diveRecord.end() && givenId->is_string() &&
                            !db().scalar("SELECT 1 FROM dives WHERE id=?", Json::array({*givenId})).is_null();
        const std::string diveId = upsert("dives", diveRecord);

        if (!context.is_null()) {
            Json row = context;
            row["dive_id"] = diveId;
            require(row.size() == kContextColumns.size(), "invalid_context");
            for (const auto& key : kContextColumns) require(row.contains(std::string(key)), "invalid_context");
            db().execute("DELETE FROM dive_context WHERE dive_id=?", Json::array({diveId}));
            Json params = Json::array();
            db().execute(sql::insertSql("dive_context", row, params), params);
        }

        if (cylinders.is_array()) {
            std::vector<Json> kept;
            for (Json& cylinder : cylinderRecords) {
                const auto id = cylinder.find("id");
                if (id != cylinder.end() && !id->is_null()) {
                    const Json owner = db().scalar("SELECT dive_id FROM cylinders WHERE id=?", Json::array({*id}));
                    require(owner.is_null() || owner == diveId, "invalid_references");
                    require(!contains(kept, *id), "duplicate_id");
                }
                cylinder["dive_id"] = diveId;
                kept.push_back(upsert("cylinders", cylinder));
            }
            if (stored) {
                const std::string now = nowTimestamp();
                Json params = Json::array({diveId});
                std::string where = "dive_id=? AND deleted_at IS NULL";
                if (!kept.empty()) {
                    where += " AND id NOT IN (" + placeholders(kept.size()) + ")";
                    for (const Json& id : kept) params.push_back(id);
                }
                requireRaisableRevisions(db(), "cylinders", where, params);
                Json update = Json::array({now, now});
                for (const Json& param : params) update.push_back(param);
                db().execute("UPDATE cylinders SET deleted_at=?, updated_at=?, revision=revision+1 WHERE " + where,
                             update);
            }
        }

        for (const auto& item : values.items()) {
            const auto definition =
                db().queryOne("SELECT kind FROM field_definitions WHERE id=?", Json::array({item.key()}));
            require(definition.has_value(), "unknown_field");
            const Json value = validateFieldValue(*definition, item.value());
            db().execute("DELETE FROM field_values WHERE dive_id=? AND field_id=?", Json::array({diveId, item.key()}));
            if (value.is_null()) continue;
            Json params = Json::array({diveId, item.key(), nullptr, nullptr, nullptr});
            if (value.is_number())
                params[2] = value;
            else if (value.is_string())
                params[3] = value;
            else
                params[4] = value.get<bool>() ? 1 : 0;
            db().execute(
                "INSERT INTO field_values (dive_id, field_id, number_value, text_value, bool_value) "
                "VALUES (?,?,?,?,?)",
                params);
        }

        if (equipment.is_array()) {
            const Json previous = db().query("SELECT equipment_id, name_snapshot FROM dive_equipment WHERE dive_id=?",
                                             Json::array({diveId}));
            db().execute("DELETE FROM dive_equipment WHERE dive_id=?", Json::array({diveId}));
            std::vector<Json> linked;
            for (const Json& equipmentId : equipment) {
                if (contains(linked, equipmentId)) continue;
                linked.push_back(equipmentId);
                require(equipmentId.is_string(), "unknown_equipment");
                const Json name = db().scalar("SELECT name FROM equipment WHERE id=?", Json::array({equipmentId}));
                require(!name.is_null(), "unknown_equipment");
                Json snapshotName = name;
                for (const Json& link : previous)
                    if (link.at("equipment_id") == equipmentId) snapshotName = link.at("name_snapshot");
                db().execute("INSERT INTO dive_equipment (dive_id, equipment_id, name_snapshot) VALUES (?,?,?)",
                             Json::array({diveId, equipmentId, snapshotName}));
            }
        }
        return diveId;
    });
}

std::string DiveStore::saveEquipment(const Json& equipment) {
    requireNamedRecord(equipment);
    return transaction([&] { return upsert("equipment", equipment); });
}

std::string DiveStore::saveField(const Json& field) {
    requireNamedRecord(field);
    const auto k = field.find("kind");
    const Json given = k == field.end() ? Json() : *k;
    require(given == "text" || given == "decimal" || given == "integer" || given == "boolean" || given == "date",
            "invalid_field_type");
    return transaction([&] {
        const auto id = field.find("id");
        if (id != field.end() && !id->is_null()) {
            const auto stored = db().queryOne("SELECT kind FROM field_definitions WHERE id=?", Json::array({*id}));
            require(!stored || stored->at("kind") == given, "field_type_locked");
        }
        return upsert("field_definitions", field);
    });
}

std::string DiveStore::saveProfile(const Json& profile, const Json& fieldIds) {
    requireNamedRecord(profile);
    if (!fieldIds.is_array()) throw StorageError("field ids must be a list");
    return transaction([&] {
        const std::string id = upsert("profiles", profile);
        db().execute("DELETE FROM profile_fields WHERE profile_id=?", Json::array({id}));
        std::vector<Json> linked;
        for (const Json& fieldId : fieldIds) {
            if (contains(linked, fieldId)) continue;
            linked.push_back(fieldId);
            // An id of another type is refused here; an unknown one by the foreign key.
            require(fieldId.is_string(), "unknown_field");
            db().execute("INSERT INTO profile_fields (profile_id, field_id) VALUES (?,?)", Json::array({id, fieldId}));
        }
        return id;
    });
}

void DiveStore::remove(std::string_view table, const std::string& id) {
    require(table == "dives" || table == "equipment", "invalid_table");
    const std::string now = nowTimestamp();
    transaction([&] {
        requireRaisableRevisions(db(), table, "id=?", Json::array({id}));
        db().execute("UPDATE " + std::string(table) + " SET deleted_at=?, updated_at=?, revision=revision+1 WHERE id=?",
                     Json::array({now, now, id}));
    });
}

void DiveStore::setting(const std::string& key, const std::string& value) {
    const bool accepted = (key == "language" && (value == "de" || value == "en" || value == "system")) ||
                          (key == "theme" && (value == "light" || value == "dark" || value == "system"));
    require(accepted, "invalid_setting");
    db().execute("INSERT INTO settings VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 Json::array({key, value}));
}

}  // namespace thalassix
