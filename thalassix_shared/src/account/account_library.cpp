#include "account/account_library.h"

#include "core/errors.h"
#include "core/owner.h"
#include "core/store.h"
#include "core/util.h"
#include "core/validation.h"
#include "core/worker.h"

#include <QDir>
#include <QFileInfo>

namespace thalassix {
namespace {

constexpr const char* kLastOwner = "last_owner";
constexpr const char* kPendingOwner = "legacy_pending_owner";
constexpr const char* kClaimedBy = "legacy_claimed_by";
// Set when the copy of this owner's pending take-over failed: the take-over is
// then not resumed on its own but waits for the user's next choice.
constexpr const char* kCopyFailedOwner = "legacy_copy_failed_owner";

constexpr qsizetype kMaxEmailLength = 320;

bool fileExists(const QString& path) { return QFileInfo::exists(path); }

bool hasTable(sql::Database& db, const char* name) {
    return !db.scalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", Json::array({name})).is_null();
}

// Whether a table of the unassigned logbook holds more than `atLeast` rows.
bool holdsMoreThan(sql::Database& db, const char* table, std::int64_t atLeast) {
    if (!hasTable(db, table)) return false;
    // The table name comes from the fixed list of the content test.
    const Json count = db.scalar(std::string("SELECT COUNT(*) FROM (SELECT 1 FROM ") + table + " LIMIT " +
                                 std::to_string(atLeast + 1) + ")");
    return count.is_number_integer() && count.get<std::int64_t>() > atLeast;
}

// A logbook whose content came from the take-over carries the origin "legacy".
bool takenOver(sql::Database& db) {
    if (!hasTable(db, "local_origin")) return false;
    return !db.scalar("SELECT 1 FROM local_origin WHERE source='legacy'").is_null();
}

// The core backup text of the unassigned logbook, read through the core store.
std::string unassignedBackup(const QString& rootPath) {
    DiveStore root = DiveStore::open(rootPath);
    std::string text = root.backup();
    root.close();
    return text;
}

void stampOwner(sql::Database& db, const std::string& ownerId) {
    db.exec(
        "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
        "owner_id TEXT NOT NULL UNIQUE)");
    db.execute("INSERT OR IGNORE INTO local_identity (slot, owner_id) VALUES (1, ?)", Json::array({ownerId}));
}

void markOrigin(sql::Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS local_origin (source TEXT PRIMARY KEY)");
    db.exec("INSERT INTO local_origin (source) VALUES ('legacy')");
}

}  // namespace

AccountLibrary::AccountLibrary(const QString& rootPath) : path_(rootPath), directory_(QFileInfo(rootPath).path()) {
    db_ = std::make_unique<sql::Database>(rootPath + QStringLiteral(".accounts"));
    db_->exec(
        "CREATE TABLE IF NOT EXISTS accounts (owner_id TEXT PRIMARY KEY, email TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
}

AccountLibrary::~AccountLibrary() = default;

void AccountLibrary::close() { db_.reset(); }

sql::Database& AccountLibrary::db() {
    if (!db_) throw StorageError("the account library is closed");
    return *db_;
}

std::optional<std::string> AccountLibrary::meta(const std::string& key) {
    const Json value = db().scalar("SELECT value FROM metadata WHERE key=?", Json::array({key}));
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

void AccountLibrary::set(const std::string& key, const std::string& value) {
    db().execute("INSERT INTO metadata (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                 Json::array({key, value}));
}

void AccountLibrary::unset(const std::string& key) {
    db().execute("DELETE FROM metadata WHERE key=?", Json::array({key}));
}

QString AccountLibrary::logbookPath(const std::string& ownerId) const {
    require(ownerId.size() == 36 && isValidUuid(ownerId), "invalid_account_binding");
    const QString relative =
        QStringLiteral("accounts/") + QString::fromStdString(ownerId) + QStringLiteral("/logbook.sqlite");
    return QDir::toNativeSeparators(QDir(directory_).filePath(relative));
}

bool AccountLibrary::hasLegacy() {
    if (!fileExists(path_)) return false;
    // Read-only, so the test never migrates or locks the unassigned logbook; a
    // file that cannot be read (damaged, locked, not a database) holds nothing
    // that could be taken over, and must not keep any account from its logbook.
    try {
        sql::Database root(path_, sql::OpenMode::ReadOnly);
        return holdsMoreThan(root, "dives", 0) || holdsMoreThan(root, "equipment", 0) ||
               holdsMoreThan(root, "field_definitions", 0) || holdsMoreThan(root, "profiles", 2);
    } catch (const StorageError&) {
        return false;
    }
}

Json AccountLibrary::legacyBinding(bool needsAssignment, bool available) const {
    Json binding = Json::object();
    binding["path"] = path_.toStdString();
    binding["owner_id"] = nullptr;
    binding["email"] = nullptr;
    binding["needs_assignment"] = needsAssignment;
    binding["legacy_available"] = available;
    return binding;
}

Json AccountLibrary::legacy() {
    const bool available = hasLegacy();
    const bool open = !meta(kClaimedBy) && !meta(kPendingOwner);
    return legacyBinding(open && available, available);
}

Json AccountLibrary::binding(const std::string& ownerId, const std::string& email) {
    Json result = Json::object();
    result["path"] = logbookPath(ownerId).toStdString();
    result["owner_id"] = ownerId;
    result["email"] = email;
    result["needs_assignment"] = false;
    result["legacy_available"] = hasLegacy();
    return result;
}

bool AccountLibrary::copyFailedFor(const std::string& ownerId) { return meta(kCopyFailedOwner) == ownerId; }

void AccountLibrary::step(TakeOverStep s) const {
    if (stepHook_) stepHook_(s);
}

Json AccountLibrary::current() {
    const auto owner = meta(kLastOwner);
    if (!owner) return legacy();
    const auto row = db().queryOne("SELECT email FROM accounts WHERE owner_id=?", Json::array({*owner}));
    const QString logbook = logbookPath(*owner);
    require(row.has_value() && row->at("email").is_string() && fileExists(logbook), "invalid_account_binding");
    {
        sql::Database book(logbook, sql::OpenMode::ReadOnly);
        require(databaseOwner(book) == *owner, "invalid_account_binding");
    }
    return binding(*owner, row->at("email").get<std::string>());
}

Json AccountLibrary::resolve(const std::string& ownerId, const std::string& email) {
    const QString logbook = logbookPath(ownerId);
    const auto pending = meta(kPendingOwner);
    if (pending == ownerId) {
        // A take-over whose copy failed is not retried behind the user's back:
        // the binding screen asks again (take it over, or start empty).
        if (copyFailedFor(ownerId) && hasLegacy()) return legacyBinding(true, true);
        return select(ownerId, email);
    }
    if (!fileExists(logbook) && !meta(kClaimedBy) && !pending && hasLegacy()) return legacy();
    return select(ownerId, email);
}

Json AccountLibrary::select(const std::string& ownerId, const std::string& email, bool takeLegacy) {
    const QString logbook = logbookPath(ownerId);
    const qsizetype emailLength = utf16Length(email);
    require(emailLength <= kMaxEmailLength && !trimBlanks(email).empty(), "invalid_account_binding");

    sql::Database& lib = db();
    lib.exec("BEGIN IMMEDIATE");
    try {
        const auto pending = meta(kPendingOwner);
        bool takeOver = takeLegacy || pending == ownerId;
        if (takeOver) {
            const bool claimed = meta(kClaimedBy).has_value();
            const bool otherPending = pending && *pending != ownerId;
            const bool ownExists = fileExists(logbook) && pending != ownerId;
            require(!claimed && !otherPending && !ownExists, "already_bound");
        }
        // The decision who takes the logbook over is durable before any data
        // moves. An explicit new attempt after a failed copy starts afresh.
        if (takeOver && (!pending || (takeLegacy && copyFailedFor(ownerId)))) {
            set(kPendingOwner, ownerId);
            unset(kCopyFailedOwner);
            lib.exec("COMMIT");
            lib.exec("BEGIN IMMEDIATE");
            step(TakeOverStep::Pending);
        }

        QDir().mkpath(QFileInfo(logbook).path());
        DiveStore store = DiveStore::open(logbook);
        sql::Database& book = store.db();
        const auto owner = databaseOwner(book);
        require(!owner || *owner == ownerId, "invalid_account_binding");
        const bool copied = takenOver(book);
        require(!(takeOver && owner && !copied), "invalid_account_binding");

        // "Start with empty logbook" after a failed copy: the pending take-over
        // ends here instead of failing the same way again.
        if (takeOver && !takeLegacy && !copied && copyFailedFor(ownerId)) {
            takeOver = false;
            unset(kPendingOwner);
            unset(kCopyFailedOwner);
        }

        if (takeOver && !copied) {
            try {
                const std::string backup = unassignedBackup(path_);
                // The recovery copy beside the root database, written before anything is copied.
                writeRecoveryCopy(directory_, QStringLiteral("before-account-binding-"), backup);
                store.transaction([&] {
                    store.restore(backup);
                    markOrigin(book);
                    stampOwner(book, ownerId);
                });
            } catch (...) {
                // The account logbook was rolled back to empty and the unassigned
                // logbook was only read. Remember the failure so that the next
                // choice of the user decides instead of a silent retry.
                const std::exception_ptr failure = std::current_exception();
                store.close();
                markCopyFailed(ownerId);
                std::rethrow_exception(failure);
            }
        } else {
            store.transaction([&] { stampOwner(book, ownerId); });
        }
        store.close();
        if (takeOver) step(TakeOverStep::Copied);

        if (takeOver) {
            set(kClaimedBy, ownerId);
            unset(kPendingOwner);
            unset(kCopyFailedOwner);
        }
        lib.execute(
            "INSERT INTO accounts (owner_id, email) VALUES (?, ?) "
            "ON CONFLICT(owner_id) DO UPDATE SET email=excluded.email",
            Json::array({ownerId, email}));
        set(kLastOwner, ownerId);
        lib.exec("COMMIT");
    } catch (...) {
        if (lib.inTransaction()) lib.exec("ROLLBACK");
        throw;
    }
    return binding(ownerId, email);
}

void AccountLibrary::markCopyFailed(const std::string& ownerId) {
    sql::Database& lib = db();
    try {
        if (lib.inTransaction()) lib.exec("ROLLBACK");
        lib.exec("BEGIN IMMEDIATE");
        if (meta(kPendingOwner) == ownerId) set(kCopyFailedOwner, ownerId);
        lib.exec("COMMIT");
    } catch (...) {
        // The copy's own failure is the one reported; without the mark the
        // take-over simply stays pending.
        if (lib.inTransaction()) lib.exec("ROLLBACK");
    }
}

QCoro::Task<Json> accountLibraryOperation(QString legacyPath, QString op, QString email, QString ownerId,
                                          bool takeLegacy) {
    auto work = [legacyPath, op, email = email.toStdString(), ownerId = ownerId.toStdString(), takeLegacy] {
        // The copies a take-over writes beside the root database: what a killed one left goes at the
        // first operation of this run.
        removeRecoveryLeftovers(QFileInfo(legacyPath).absolutePath());
        AccountLibrary library(legacyPath);
        try {
            Json result;
            if (op == QLatin1String("current")) {
                result = library.current();
            } else if (op == QLatin1String("resolve")) {
                result = library.resolve(ownerId, email);
            } else if (op == QLatin1String("select")) {
                result = library.select(ownerId, email, takeLegacy);
            } else if (op == QLatin1String("legacy")) {
                result = library.legacy();
            } else {
                throw DataValidationException(QStringLiteral("invalid_operation"));
            }
            library.close();
            return result;
        } catch (...) {
            library.close();
            throw;
        }
    };
    co_return co_await runInWorker(std::move(work));
}

}  // namespace thalassix
