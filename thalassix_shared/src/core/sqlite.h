#pragma once
// A small RAII wrapper over the SQLite C API.
//
// Values are Json: null, integers (INTEGER), doubles (REAL), strings (TEXT),
// binary (BLOB) and booleans (bound as 0/1). INTEGER and REAL stay apart in
// both directions. Every failure throws StorageError, except a text that is not
// well-formed UTF-8, which is never bound ("invalid_text").

#include "core/json.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace thalassix::sql {

enum class OpenMode { ReadWriteCreate, ReadOnly, Memory };

class Statement;

// How long a connection waits for another connection's lock before a statement fails busy.
inline constexpr int kBusyTimeoutMs = 5000;
// How often a waiting connection tries the lock again. SQLite's own wait sleeps up to 100 ms
// between tries, which lets a writer that commits and begins again at once (a long apply in
// bounded transactions) keep the lock from every connection waiting for it.
inline constexpr int kBusyRetryMs = 1;

class Database {
public:
    // What the connection's busy handler keeps: its time-out and when the current wait began.
    struct Busy {
        int timeoutMs = kBusyTimeoutMs;
        std::int64_t waitingSinceNs = 0;
    };

    // `path` is ignored for Memory.
    explicit Database(const QString& path, OpenMode mode = OpenMode::ReadWriteCreate);
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const noexcept { return db_; }
    const QString& path() const noexcept { return path_; }

    // Runs one or more statements without parameters.
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);

    // Runs one statement with `?` parameters (a Json array); answers the changed row count.
    std::int64_t execute(std::string_view sql, const Json& params = Json::array());
    // All rows as objects keyed by column name, in column order.
    Json query(std::string_view sql, const Json& params = Json::array());
    // The first row, or none.
    std::optional<Json> queryOne(std::string_view sql, const Json& params = Json::array());
    // The first column of the first row, or null.
    Json scalar(std::string_view sql, const Json& params = Json::array());

    std::int64_t lastInsertRowId() const;
    bool inTransaction() const;
    // How long a statement waits for another connection's lock before it fails busy (0: not at all).
    void setBusyTimeout(int ms);
    int busyTimeout() const noexcept { return busy_->timeoutMs; }
    // Whether the statements of the open transaction left foreign-key violations (deferred ones
    // included) that its commit would refuse.
    bool foreignKeyViolationsPending() const;
    // Keeps the write-ahead log file when the last connection closes, emptied
    // after the closing checkpoint, instead of deleting it and creating it anew
    // (with a sync of its folder) at the next write. The database file alone still
    // holds every change once that connection has closed.
    void keepEmptyWalFile();

    // What a caller learned of the schema (the backup ledger's triggers) and keeps with the
    // connection, with the schema version it learned it at. A change of the schema by any connection
    // moves PRAGMA schema_version on, and only a rollback takes it back: every rollback of this
    // connection, of its transaction or to a savepoint, forgets the memo.
    struct SchemaMemo {
        std::int64_t version = -1;
        std::vector<std::int64_t> numbers;
    };
    SchemaMemo& schemaMemo() noexcept { return *schemaMemo_; }
    // PRAGMA schema_version.
    std::int64_t schemaVersion();
    // Rolls back to the savepoint `name` and releases it; forgets the schema memo, as every rollback.
    void rollbackToAndRelease(const std::string& name);

    // PRAGMA user_version.
    std::int64_t userVersion();
    void setUserVersion(std::int64_t version);

    // Called once a transaction of this connection has ended: when it wrote a row of a
    // core logbook table, coreWriteSerial() moves on. A connection that closes does it too.
    void noteTransactionEnded() noexcept;
    // The serial that the last ended transaction of this connection moved coreWriteSerial() to,
    // or 0 when that transaction wrote no core row.
    std::uint64_t lastCoreWrite() const noexcept { return lastCoreWrite_; }

private:
    // The one-shot calls (execute, query, queryOne, scalar) reuse a prepared
    // statement per SQL text; each call steps it to the end and resets it.
    Statement cached(std::string_view sql);
    void finalizeCache() noexcept;

    sqlite3* db_ = nullptr;
    QString path_;
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
    // Set by the update hook when a row of a core table changes; on the heap, so a move keeps its address.
    std::unique_ptr<bool> coreWritten_ = std::make_unique<bool>(false);
    // The busy handler's state, on the heap for the same reason.
    std::unique_ptr<Busy> busy_ = std::make_unique<Busy>();
    std::uint64_t lastCoreWrite_ = 0;
    // On the heap as well: the rollback hook forgets it.
    std::unique_ptr<SchemaMemo> schemaMemo_ = std::make_unique<SchemaMemo>();
};

// Moves on after every ended transaction (of any connection of this process) that
// wrote a core logbook row, and only then: a reader that took the serial before it
// read and finds it unchanged later knows that no core row has changed since.
std::uint64_t coreWriteSerial() noexcept;

class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(int index, const Json& value);  // 1-based
    void bindAll(const Json& params);         // a Json array
    // Steps once: true while a row is available.
    bool step();
    void reset();

    int columnCount() const;
    std::string columnName(int i) const;
    Json column(int i) const;
    // Appends the column's value in the JSON writing form, as appendJson(out, column(i)) would.
    void appendColumn(int i, std::string& out) const;
    Json row() const;  // the current row as an object

private:
    friend class Database;
    Statement(sqlite3* db, sqlite3_stmt* borrowed) : db_(db), stmt_(borrowed), borrowed_(true) {}

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    bool borrowed_ = false;  // a cached statement: reset on destruction, finalized by the database
};

// BEGIN IMMEDIATE on construction; rolled back unless commit() ran.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};

// A named savepoint; rolled back to and released unless release() ran.
class Savepoint {
public:
    Savepoint(Database& db, std::string name);
    ~Savepoint();
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    void release();

private:
    Database& db_;
    std::string name_;
    bool done_ = false;
};

// "INSERT INTO <table> (<the row's keys>) VALUES (?,…)", with the row's values
// appended to `params` in the same order. The keys must be column names that
// were already checked against the table's own columns.
std::string insertSql(std::string_view table, const Json& row, Json& params);

}  // namespace thalassix::sql
