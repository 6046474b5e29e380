#include "core/sqlite.h"

#include "core/closing.h"
#include "core/errors.h"
#include "core/validation.h"

#include <sqlite3.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace thalassix::sql {
namespace {

[[noreturn]] void fail(sqlite3* db, const char* what) {
    std::string message = what;
    if (db) {
        message += ": ";
        message += sqlite3_errmsg(db);
    }
    throw StorageError(message, db ? sqlite3_extended_errcode(db) : 0);
}

void check(sqlite3* db, int rc, const char* what) {
    if (rc != SQLITE_OK) fail(db, what);
}

// The ten core logbook tables (as the store names them): a write to any other table leaves the serial alone.
bool isCoreTableName(const char* table) noexcept {
    static constexpr const char* kTables[] = {"profiles",     "field_definitions", "profile_fields", "equipment",
                                              "dives",        "dive_context",      "dive_equipment", "cylinders",
                                              "field_values", "settings"};
    for (const char* name : kTables)
        if (std::strcmp(name, table) == 0) return true;
    return false;
}

std::atomic<std::uint64_t>& writeSerial() {
    static std::atomic<std::uint64_t> serial{0};
    return serial;
}

void onRowChanged(void* written, int, const char* database, const char* table, sqlite3_int64) {
    if (std::strcmp(database, "main") == 0 && isCoreTableName(table)) *static_cast<bool*>(written) = true;
}

std::int64_t steadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Called while another connection holds the lock: tries again every kBusyRetryMs until the
// connection's time-out has passed since the first try (`tries` is 0 at the first call of a wait).
int waitForLock(void* state, int tries) {
    auto& busy = *static_cast<Database::Busy*>(state);
    const std::int64_t now = steadyNanoseconds();
    if (tries == 0) busy.waitingSinceNs = now;
    if (now - busy.waitingSinceNs >= std::int64_t(busy.timeoutMs) * 1000000) return 0;
    sqlite3_sleep(kBusyRetryMs);
    return 1;
}

void forgetSchemaMemo(void* memo) { *static_cast<Database::SchemaMemo*>(memo) = {}; }

// What a value takes in the JSON writing form, as a backup writes the column holding it: a text
// quoted and escaped, a real number in its shortest form, null as "null". Bytes have no writing
// form, and neither has a real that is not finite: each counts at most what any form of it takes.
std::int64_t writingLength(sqlite3_value* value) {
    switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER: {
        char digits[24];
        return std::to_chars(digits, digits + sizeof digits, sqlite3_value_int64(value)).ptr - digits;
    }
    case SQLITE_FLOAT: {
        const double real = sqlite3_value_double(value);
        return std::isfinite(real) ? std::int64_t(writeDouble(real).size()) : 25;
    }
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
        return std::int64_t(jsonStringLength(std::string_view(text, size_t(sqlite3_value_bytes(value)))));
    }
    case SQLITE_BLOB:
        return 2 * std::int64_t(sqlite3_value_bytes(value)) + 2;
    default:
        return 4;
    }
}

// writing_length(v, ...): the sum of what its values take in the writing form. The backup ledger's
// triggers count a written row with it, so that their text, which every connection parses when it
// opens the logbook, stays short.
void sumWritingLengths(sqlite3_context* context, int count, sqlite3_value** values) {
    std::int64_t sum = 0;
    for (int i = 0; i < count; ++i) sum += writingLength(values[i]);
    sqlite3_result_int64(context, sum);
}

}  // namespace

std::uint64_t coreWriteSerial() noexcept { return writeSerial().load(); }

void Database::noteTransactionEnded() noexcept {
    if (!coreWritten_ || !*coreWritten_) {
        lastCoreWrite_ = 0;
        return;
    }
    *coreWritten_ = false;
    lastCoreWrite_ = writeSerial().fetch_add(1) + 1;
}

Database::Database(const QString& path, OpenMode mode) : path_(mode == OpenMode::Memory ? QString() : path) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    std::string file;
    switch (mode) {
    case OpenMode::ReadWriteCreate:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        file = path.toStdString();
        break;
    case OpenMode::ReadOnly:
        flags |= SQLITE_OPEN_READONLY;
        file = path.toStdString();
        break;
    case OpenMode::Memory:
        flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MEMORY;
        file = ":memory:";
        break;
    }
    // A close of the same file that is still running on a worker ends first
    // (bounded by the busy time-out, after which SQLite's locks take over).
    if (mode != OpenMode::Memory) waitForCloseOf(path, std::chrono::milliseconds(5000));
    const int rc = sqlite3_open_v2(file.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = "open failed: ";
        message += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StorageError(message);
    }
    sqlite3_extended_result_codes(db_, 1);
    // Every connection waits for another's lock before its first statement: the very first
    // prepare reads the schema, and a writer of the same file (a sync run, a worker's save)
    // would otherwise make it fail at once with "database is locked".
    sqlite3_busy_handler(db_, &waitForLock, busy_.get());
    sqlite3_update_hook(db_, &onRowChanged, coreWritten_.get());
    sqlite3_rollback_hook(db_, &forgetSchemaMemo, schemaMemo_.get());
    if (sqlite3_create_function_v2(db_, "writing_length", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   nullptr, &sumWritingLengths, nullptr, nullptr, nullptr) != SQLITE_OK) {
        const std::string message = std::string("open failed: ") + sqlite3_errmsg(db_);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw StorageError(message);
    }
}

Database::~Database() {
    finalizeCache();
    if (db_) sqlite3_close_v2(db_);
    // Writes made outside the store's transactions count once the connection is gone.
    noteTransactionEnded();
}

Database::Database(Database&& other) noexcept
    : db_(other.db_),
      path_(std::move(other.path_)),
      cache_(std::move(other.cache_)),
      coreWritten_(std::exchange(other.coreWritten_, std::make_unique<bool>(false))),
      busy_(std::exchange(other.busy_, std::make_unique<Busy>())),
      lastCoreWrite_(std::exchange(other.lastCoreWrite_, 0)),
      schemaMemo_(std::exchange(other.schemaMemo_, std::make_unique<SchemaMemo>())) {
    other.db_ = nullptr;
    other.cache_.clear();
}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        finalizeCache();
        if (db_) sqlite3_close_v2(db_);
        noteTransactionEnded();
        db_ = other.db_;
        path_ = std::move(other.path_);
        cache_ = std::move(other.cache_);
        std::swap(coreWritten_, other.coreWritten_);
        lastCoreWrite_ = std::exchange(other.lastCoreWrite_, 0);
        std::swap(busy_, other.busy_);
        std::swap(schemaMemo_, other.schemaMemo_);
        other.db_ = nullptr;
        other.cache_.clear();
    }
    return *this;
}

void Database::finalizeCache() noexcept {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
}

Statement Database::cached(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it == cache_.end()) {
        if (cache_.size() >= 256) return Statement(*this, sql);  // texts built from varying lists stay uncached
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr) != SQLITE_OK)
            fail(db_, "prepare failed");
        it = cache_.emplace(std::string(sql), stmt).first;
    }
    return Statement(db_, it->second);
}

void Database::exec(std::string_view sql) {
    std::string text(sql);
    char* error = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = "exec failed: ";
        message += error ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        throw StorageError(message);
    }
}

Statement Database::prepare(std::string_view sql) { return Statement(*this, sql); }

std::int64_t Database::execute(std::string_view sql, const Json& params) {
    Statement st = cached(sql);
    st.bindAll(params);
    while (st.step()) {}
    return sqlite3_changes64(db_);
}

Json Database::query(std::string_view sql, const Json& params) {
    Statement st = cached(sql);
    st.bindAll(params);
    Json rows = Json::array();
    while (st.step()) rows.push_back(st.row());
    return rows;
}

std::optional<Json> Database::queryOne(std::string_view sql, const Json& params) {
    Statement st = cached(sql);
    st.bindAll(params);
    if (!st.step()) return std::nullopt;
    return st.row();
}

Json Database::scalar(std::string_view sql, const Json& params) {
    Statement st = cached(sql);
    st.bindAll(params);
    if (!st.step() || st.columnCount() == 0) return nullptr;
    return st.column(0);
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

bool Database::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Database::setBusyTimeout(int ms) { busy_->timeoutMs = ms; }

bool Database::foreignKeyViolationsPending() const {
    int current = 0;
    int highest = 0;
    check(db_, sqlite3_db_status(db_, SQLITE_DBSTATUS_DEFERRED_FKS, &current, &highest, 0), "deferred_fks");
    return current != 0;
}

void Database::keepEmptyWalFile() {
    int keep = 1;
    const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
    if (rc == SQLITE_NOTFOUND) return;  // a database in memory has no log file to keep
    check(db_, rc, "persist_wal");
    // A limit of 0 truncates the kept file to nothing after the closing checkpoint,
    // so no stale frame could ever be read back into a database file made anew at this path.
    exec("PRAGMA journal_size_limit=0");
}

std::int64_t Database::schemaVersion() { return scalar("PRAGMA schema_version").get<std::int64_t>(); }

void Database::rollbackToAndRelease(const std::string& name) {
    *schemaMemo_ = {};
    exec("ROLLBACK TO " + name);
    exec("RELEASE " + name);
}

std::int64_t Database::userVersion() { return scalar("PRAGMA user_version").get<std::int64_t>(); }

void Database::setUserVersion(std::int64_t version) { exec("PRAGMA user_version = " + std::to_string(version)); }

Statement::Statement(Database& db, std::string_view sql) : db_(db.handle()) {
    const int rc = sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) fail(db_, "prepare failed");
}

Statement::~Statement() {
    if (!stmt_) return;
    if (borrowed_) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), borrowed_(other.borrowed_) {
    other.stmt_ = nullptr;
}

void Statement::bind(int index, const Json& value) {
    int rc = SQLITE_OK;
    switch (value.type()) {
    case Json::value_t::null:
        rc = sqlite3_bind_null(stmt_, index);
        break;
    case Json::value_t::boolean:
        rc = sqlite3_bind_int64(stmt_, index, value.get<bool>() ? 1 : 0);
        break;
    case Json::value_t::number_integer:
        rc = sqlite3_bind_int64(stmt_, index, value.get<std::int64_t>());
        break;
    case Json::value_t::number_unsigned: {
        const auto u = value.get<std::uint64_t>();
        if (u > std::uint64_t(INT64_MAX)) throw StorageError("integer out of range");
        rc = sqlite3_bind_int64(stmt_, index, std::int64_t(u));
        break;
    }
    case Json::value_t::number_float:
        rc = sqlite3_bind_double(stmt_, index, value.get<double>());
        break;
    case Json::value_t::string: {
        const auto& s = value.get_ref<const std::string&>();
        // No text reaches a database unless it is well-formed UTF-8, whichever column it is for:
        // a stored stray byte would pass into every backup, and no backup of it would read back.
        if (!isValidUtf8(std::string_view(s))) throw DataValidationException(QStringLiteral("invalid_text"));
        rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    case Json::value_t::binary: {
        const auto& b = value.get_binary();
        rc = sqlite3_bind_blob64(stmt_, index, b.data(), b.size(), SQLITE_TRANSIENT);
        break;
    }
    default:
        throw StorageError("cannot bind a list or map");
    }
    check(db_, rc, "bind failed");
}

void Statement::bindAll(const Json& params) {
    if (!params.is_array()) throw StorageError("parameters must be a list");
    if (int(params.size()) != sqlite3_bind_parameter_count(stmt_)) throw StorageError("parameter count mismatch");
    int i = 1;
    for (const auto& p : params) bind(i++, p);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step failed");
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

std::string Statement::columnName(int i) const { return sqlite3_column_name(stmt_, i); }

Json Statement::column(int i) const {
    switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
        return Json(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
        return Json(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        return Json(std::string(p, size_t(sqlite3_column_bytes(stmt_, i))));
    }
    case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
        const int n = sqlite3_column_bytes(stmt_, i);
        return Json::binary(std::vector<std::uint8_t>(p, p + n));
    }
    default:
        return Json(nullptr);
    }
}

void Statement::appendColumn(int i, std::string& out) const {
    switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
        out += std::to_string(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i)));
        return;
    case SQLITE_FLOAT:
        out += writeDouble(sqlite3_column_double(stmt_, i));
        return;
    case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
        appendJsonString(out, std::string_view(p, size_t(sqlite3_column_bytes(stmt_, i))));
        return;
    }
    case SQLITE_BLOB:
        // Bytes have no writing form.
        appendJson(out, column(i));
        return;
    default:
        out += "null";
        return;
    }
}

Json Statement::row() const {
    Json r = Json::object();
    const int n = columnCount();
    for (int i = 0; i < n; ++i) r[columnName(i)] = column(i);
    return r;
}

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (!done_) {
        try {
            db_.exec("ROLLBACK");
        } catch (...) {}
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

Savepoint::Savepoint(Database& db, std::string name) : db_(db), name_(std::move(name)) {
    db_.exec("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
    if (!done_) {
        try {
            db_.rollbackToAndRelease(name_);
        } catch (...) {}
    }
}

void Savepoint::release() {
    db_.exec("RELEASE " + name_);
    done_ = true;
}

std::string insertSql(std::string_view table, const Json& row, Json& params) {
    std::string columns, marks;
    for (const auto& [key, value] : row.items()) {
        columns += (columns.empty() ? "" : ",") + key;
        marks += marks.empty() ? "?" : ",?";
        params.push_back(value);
    }
    return "INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + marks + ")";
}

}  // namespace thalassix::sql
