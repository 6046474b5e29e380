#include "operations/sync_operations.h"

#include "core/core_snapshot.h"
#include "core/errors.h"
#include "core/snapshot_journal.h"
#include "core/store.h"
#include "core/util.h"
#include "core/worker.h"
#include "operations/app_backup.h"
#include "sync/sync_database.h"

#include <QDir>
#include <QFileInfo>

#include <chrono>
#include <mutex>
#include <thread>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace thalassix {
namespace {

[[noreturn]] void badArgument() { throw FormatError(QStringLiteral("invalid_sync_argument")); }

// The argument's value, null when absent.
Json argument(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it == args.end() ? Json() : *it;
}

std::string text(const Json& args, const char* key) {
    const Json value = argument(args, key);
    if (!value.is_string()) badArgument();
    return value.get<std::string>();
}

bool flag(const Json& args, const char* key) {
    const Json value = argument(args, key);
    if (!value.is_boolean()) badArgument();
    return value.get<bool>();
}

Json mapArgument(const Json& args, const char* key) {
    Json value = argument(args, key);
    if (!value.is_object()) badArgument();
    return value;
}

// An integer of at least 0 that fits the signed 64-bit range of stored integers.
bool isCount(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max());
    return value.is_number_integer() && value.get<std::int64_t>() >= 0;
}

// The row of a dive that may be shared: confirmed by the service, without
// unsent changes or a conflict, not removed and completed.
Json sharePreview(sql::Database& db, SyncDatabase& sync, const std::string& diveId) {
    const std::optional<Json> known = sync.object("dive", diveId);
    const bool confirmed = known && (*known)["dirty"] == Json(0) && (*known)["conflict"].is_null() &&
                           (*known)["server_revision"].is_number_integer() &&
                           (*known)["server_revision"].get<std::int64_t>() > 0;
    require(confirmed, "dive_unavailable");
    const std::optional<Json> row =
        db.queryOne("SELECT * FROM dives WHERE id=? AND deleted_at IS NULL", Json::array({diveId}));
    require(row && (*row)["status"] == Json("completed"), "dive_unavailable");
    return *row;
}

// The service's limits answer, checked and kept with the time it was checked.
void storeWalletLimits(SyncDatabase& sync, const Json& answer) {
    for (const char* key : {"account_bytes", "reserved_bytes", "file_bytes", "chunk_bytes"})
        require(isCount(argument(answer, key)), "sync_response_invalid");
    Json stored = answer;
    stored["checked_at"] = nowTimestamp();
    sync.setMeta("wallet_limits", writeJson(stored));
}

bool knownOperation(const std::string& op) {
    for (const char* name :
         {"share_preview", "status", "batch", "ack", "begin_pull", "stage", "finish", "reset_cursor", "retry",
          "wallet_ready", "wallet_attachments", "wallet_limits", "preflight_failed", "resolve"})
        if (op == name) return true;
    return false;
}

// A pull of more objects than this is left to a whole read of the window: its rows
// would take longer to merge into the shown snapshot than to read afresh.
constexpr std::int64_t kDescribedObjects = 250;

// The pull's apply runs in transactions of bounded length, so that a user's save beside it waits
// for one of them at most: each applies at most this many records and takes no more records once
// this time has passed. A commit writes what its transaction wrote to the log and waits for the
// disk, under the lock: on a busy disk that takes several times the transaction's own time, so the
// transactions stay short enough that the wait and the save's own commit stay well under a second.
// Shorter ones cost the first sync more than they give: with 40 ms a first sync of 10,000 dives took
// half as long again.
constexpr std::size_t kApplyRecords = 200;
constexpr std::chrono::milliseconds kApplyTime{100};
// Between two of them the worker leaves the lock free this long, so that a connection waiting for
// it (which tries again every millisecond) takes it before the next one begins.
constexpr std::chrono::milliseconds kGiveWay{10};

std::mutex& pauseLock() {
    static std::mutex lock;
    return lock;
}

std::function<void()>& replacedPause() {
    static std::function<void()> pause;
    return pause;
}

void pauseBetweenApplyTransactions() {
    std::function<void()> pause;
    {
        const std::lock_guard<std::mutex> guard(pauseLock());
        pause = replacedPause();
    }
    if (pause)
        pause();
    else
        std::this_thread::sleep_for(kGiveWay);
}

// The rows of the objects the apply just wrote, read inside its transaction (so exactly what its
// commit leaves).
SnapshotChange pulledChange(sql::Database& db, const std::vector<std::pair<std::string, std::string>>& objects) {
    SnapshotChange change;
    for (const auto& [entityType, objectId] : objects)
        CoreSnapshot::readRecord(db, entityType == "field_definition" ? "field" : entityType, objectId, change);
    return change;
}

// "finish": the staged records applied transaction by transaction, the last of which stores the
// cursor; answers the status after it. The window that shows this logbook takes in the rows each
// transaction wrote when the pull is short enough to be described.
Json finishPull(DiveStore& store, SyncDatabase& sync, const QString& dbPath, const std::string& cursor) {
    const bool describe = sync.stagedCoreRecords() <= kDescribedObjects;
    for (;;) {
        std::optional<Json> status;
        std::optional<SnapshotChange> pulled;
        store.transaction([&] {
            if (sync.applyStaged(kApplyRecords, kApplyTime)) {
                sync.finishPull(cursor);
                status = sync.status();
            }
            const auto written = sync.takePulledCoreObjects();
            if (describe) pulled = pulledChange(store.db(), written);
        });
        if (pulled && !pulled->parts.empty())
            noteDescribedWrite(dbPath, store.db().lastCoreWrite(), std::move(*pulled));
        if (status) return std::move(*status);
        pauseBetweenApplyTransactions();
    }
}

// One operation of the table, inside the worker's transaction.
Json runOperation(DiveStore& store, SyncDatabase& sync, const std::string& op, const Json& args) {
    const Json empty = Json::object();
    if (op == "share_preview") return sharePreview(store.db(), sync, text(args, "id"));
    if (op == "status") return sync.status();
    if (op == "batch") return sync.batch();
    if (op == "ack") {
        const Json batch = mapArgument(args, "batch");
        // The answer is the service's: anything but a map is an invalid answer.
        const Json response = argument(args, "response");
        require(response.is_object(), "sync_response_invalid");
        sync.acknowledge(batch, response);
        // The run shows the status as each batch is confirmed.
        return sync.status();
    }
    if (op == "begin_pull") {
        sync.beginPull();
        const std::optional<std::string> cursor = sync.meta("cursor");
        return Json{{"cursor", cursor ? Json(*cursor) : Json()}};
    }
    if (op == "stage") {
        sync.stage(args);
        return empty;
    }
    if (op == "reset_cursor") {
        sync.setMeta("cursor", "");
        sync.beginPull();
        return empty;
    }
    if (op == "retry") {
        sync.retryRejected();
        return empty;
    }
    if (op == "wallet_ready") {
        const Json row = argument(args, "row");
        require(row.is_object(), "invalid_attachment");
        sync.markWalletReady(row, argument(args, "downloaded") == Json(true));
        return empty;
    }
    if (op == "wallet_attachments") return Json{{"attachments", sync.walletAttachments()}};
    if (op == "wallet_limits") {
        storeWalletLimits(sync, args);
        return empty;
    }
    if (op == "preflight_failed") {
        sync.preflightFailed(text(args, "operation_id"), text(args, "error"));
        return empty;
    }
    if (op == "resolve") {
        sync.resolve(text(args, "entity_type"), text(args, "object_id"), flag(args, "keep_local"),
                     text(args, "expected"));
        return empty;
    }
    throw DataValidationException(QStringLiteral("invalid_operation"));
}

// One call on its own connection, closed after success and failure alike.
Json execute(const QString& dbPath, const std::string& ownerId, const std::string& op, const Json& given) {
    if (!given.is_null() && !given.is_object()) badArgument();
    const Json args = given.is_null() ? Json::object() : given;

    DiveStore store = DiveStore::open(dbPath);
    const StoreCloser closer(store);

    SyncDatabase sync(store.db());
    require(sync.bound() && sync.owner() == ownerId, "account_changed");
    require(knownOperation(op), "invalid_operation");
    try {
        // The copy stays when the resolution fails.
        if (op == "resolve") writeFullBackupCopy(store, dbPath, QStringLiteral("before-conflict-"));
        // Sync mode: what the service sent is not a local change.
        store.setSuppressCapture(true);
        if (op == "finish") return finishPull(store, sync, dbPath, text(args, "cursor"));
        return store.transaction([&] { return runOperation(store, sync, op, args); });
    } catch (const nlohmann::json::exception&) {
        // A value of the wrong type deep inside the arguments.
        badArgument();
    }
}

}  // namespace

void setPullApplyPause(std::function<void()> pause) {
    const std::lock_guard<std::mutex> guard(pauseLock());
    replacedPause() = std::move(pause);
}

QCoro::Task<Json> syncOperation(QString dbPath, std::string ownerId, std::string op, Json args) {
    auto work = [dbPath = std::move(dbPath), ownerId = std::move(ownerId), op = std::move(op), args = std::move(args)] {
        return execute(dbPath, ownerId, op, args);
    };
    co_return co_await runInWorker(std::move(work));
}

}  // namespace thalassix
