#include "operations/repository.h"

#include "core/errors.h"
#include "core/fingerprint.h"
#include "core/store.h"
#include "core/util.h"
#include "core/worker.h"
#include "map/map_store.h"
#include "operations/app_backup.h"

#include <QDir>
#include <QFileInfo>

#include <optional>
#include <utility>

namespace thalassix {
namespace {

[[noreturn]] void badArgument() { throw FormatError(QStringLiteral("invalid_argument")); }

// The argument's value, null when absent.
Json argument(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it == args.end() ? Json() : *it;
}

Json requiredMap(const Json& args, const char* key) {
    Json value = argument(args, key);
    if (!value.is_object()) badArgument();
    return value;
}

// A map, or null when null or absent.
Json optionalMap(const Json& args, const char* key) {
    Json value = argument(args, key);
    if (!value.is_null() && !value.is_object()) badArgument();
    return value;
}

// A list, or null when null or absent.
Json optionalList(const Json& args, const char* key) {
    Json value = argument(args, key);
    if (!value.is_null() && !value.is_array()) badArgument();
    return value;
}

std::string text(const Json& args, const char* key) {
    const Json value = argument(args, key);
    if (!value.is_string()) badArgument();
    return value.get<std::string>();
}

// A text argument taken out of the arguments without a copy: a restore's text is megabytes.
std::string takeText(Json& args, const char* key) {
    const auto it = args.find(key);
    if (it == args.end() || !it->is_string()) badArgument();
    return std::move(it->get_ref<std::string&>());
}

// The fingerprint kind of an edit: for a removal the table's record kind, else the operation itself.
std::optional<std::string> editKind(const std::string& op, const Json& args) {
    if (op != "remove") return op;
    const Json table = argument(args, "table");
    if (table == "dives") return "dive";
    if (table == "equipment") return "equipment";
    if (table == "profiles") return "profile";
    if (table == "field_definitions") return "field";
    return std::nullopt;
}

// The edit guard: the record must still be the one the editor saw. It reads
// the record and its child rows inside the write transaction, so no other
// writer slips in between; the rest of the logbook plays no part in it.
void guardEdit(DiveStore& store, const std::string& op, const Json& args) {
    const auto kind = editKind(op, args);
    require(kind.has_value(), "record_changed");
    const Json record = op == "dive" || op == "profile" ? requiredMap(args, op.c_str()) : args;
    const Json id = argument(record, "id");
    const std::optional<std::string> recordId =
        id.is_string() ? std::optional<std::string>(id.get<std::string>()) : std::nullopt;
    const std::string fingerprint = editFingerprint(store.recordSnapshot(*kind, recordId), *kind, recordId);
    require(args["_expected_base"] == Json(fingerprint), "record_changed");
}

// The record an operation wrote, where it wrote one record only.
struct Written {
    std::string kind;  // "dive", "removed_dive", "equipment", "field", "profile", "setting"; empty: the whole logbook
    std::string id;
};

// Takes what it needs out of `args`, which the operation owns: a restore's text goes once it is read.
Written runOperation(DiveStore& store, const QString& path, const std::string& op, Json& args) {
    if (!args.is_object()) args = Json::object();
    if (args.contains("_expected_base")) {
        guardEdit(store, op, args);
        args.erase("_expected_base");
    }

    if (op == "dive") {
        const Json dive = requiredMap(args, "dive");
        const Json cylinders = optionalList(args, "cylinders");
        const Json values = requiredMap(args, "values");
        const Json equipment = optionalList(args, "equipment");
        const Json context = optionalMap(args, "context");
        const Json place = optionalMap(args, "initial_place");
        const std::string id = store.saveDive(dive, cylinders, values, equipment, context);
        // The place joins the same transaction: the dive and its place are committed together.
        if (!place.is_null()) saveInitialPlace(store.db(), id, place);
        return {"dive", id};
    } else if (op == "equipment") {
        return {"equipment", store.saveEquipment(args)};
    } else if (op == "field") {
        return {"field", store.saveField(args)};
    } else if (op == "profile") {
        const Json profile = requiredMap(args, "profile");
        const Json fields = argument(args, "fields");
        if (!fields.is_array()) badArgument();
        return {"profile", store.saveProfile(profile, fields)};
    } else if (op == "remove") {
        const std::string table = text(args, "table");
        const std::string id = text(args, "id");
        store.remove(table, id);
        return {table == "dives" ? "dive" : "equipment", id};
    } else if (op == "setting") {
        store.setting(text(args, "key"), text(args, "value"));
        return {"setting", {}};
    } else if (op == "import") {
        importAfterRecoveryCopy(store, path, args);
    } else if (op == "restore") {
        restoreAfterRecoveryCopy(store, path, takeText(args, "json"));
    } else {
        throw DataValidationException(QStringLiteral("invalid_operation"));
    }
    return {};
}

// An import writes thousands of rows in one transaction, each save in a savepoint of its own, and
// a restore replaces every row of the logbook, both filling indexes in random key order: a larger
// page cache keeps them from writing pages out and reading them back while they run. The import's
// savepoint journals stay in memory instead of temporary files for the same reason. A restore
// writes inside the savepoints of its recovery copy and its checks, so its journal takes the
// original of every page of the logbook, tens of megabytes: that goes to a temporary file (the
// system's cache), not the heap. Both belong to this operation's own connection, which closes after it.
void prepareWrite(DiveStore& store, const std::string& op) {
    if (op != "import" && op != "restore") return;
    if (op == "import") store.db().exec("PRAGMA temp_store=MEMORY");
    store.db().exec("PRAGMA cache_size=-16384");
}

// The rows that an operation on one record changed, read after its commit: the
// record's row and its child rows under the snapshot's keys.
SnapshotChange changeOf(sql::Database& db, const Written& written) {
    SnapshotChange change;
    if (written.kind == "setting")
        change.settings = CoreSnapshot::readSettings(db);
    else
        CoreSnapshot::readRecord(db, written.kind, written.id, change);
    return change;
}

// The answer, and the connection that closes once the caller has it: the change
// was durable at its commit, and opening the logbook again waits for that close.
std::pair<Json, sql::PendingClose> execute(const QString& path, const std::string& op, Json args) {
    DiveStore store = DiveStore::open(path);
    // On a failure the connection is closed before the failure passes to the caller.
    const StoreCloser closer(store);
    try {
        Json answer;
        if (op == "read") {
            removeRecoveryLeftovers(QFileInfo(path).absolutePath());
            answer = store.snapshot();
        } else if (op == "backup") {
            answer = AppBackup(store, path).exportBackup();
            // Its pieces were as long as the text itself: their pages go back.
            returnFreedMemory();
        } else {
            prepareWrite(store, op);
            store.transaction([&] { runOperation(store, path, op, args); });
            answer = store.snapshot();
        }
        return {std::move(answer), store.closeLater()};
    } catch (const nlohmann::json::exception&) {
        // A value of the wrong type deep inside the arguments.
        badArgument();
    }
}

// What ends after the answer: the connection's close, then, where the operation freed much, the
// return of the freed pages to the system (the close frees the connection's page cache too).
struct AfterAnswer {
    struct Trim {
        explicit Trim(bool wanted) : wanted(wanted) {}
        Trim(Trim&& other) noexcept : wanted(std::exchange(other.wanted, false)) {}
        Trim& operator=(Trim&&) = delete;
        ~Trim() {
            if (wanted) returnFreedMemory();
        }
        bool wanted;
    };
    Trim trim;  // ends after the close below
    sql::PendingClose close;
};

std::pair<SnapshotUpdate, AfterAnswer> executeUpdate(const QString& path, const std::string& op, Json args,
                                                     const CoreSnapshot& base) {
    DiveStore store = DiveStore::open(path);
    const StoreCloser closer(store);
    try {
        SnapshotUpdate update;
        if (op == "read") {
            // The logbook's first reading in this run clears what a killed restore or import left.
            removeRecoveryLeftovers(QFileInfo(path).absolutePath());
            update.whole = CoreSnapshot::read(store.db(), base);
        } else {
            prepareWrite(store, op);
            const Written written = store.transaction([&] { return runOperation(store, path, op, args); });
            if (written.kind.empty() || base.isNull()) {
                update.whole = CoreSnapshot::read(store.db(), base);
            } else {
                update.change = changeOf(store.db(), written);
            }
        }
        // The window looks records up in what it shows (an editor opening, the next change applied).
        if (update.whole) update.whole->prepareLookups();
        // A whole read's rows that equal shown ones were freed again, and a restore's text and page
        // cache go with it: their pages go back once the connection has closed.
        const bool trim = update.whole && !base.isNull();
        return {std::move(update), AfterAnswer{AfterAnswer::Trim(trim), store.closeLater()}};
    } catch (const nlohmann::json::exception&) {
        badArgument();
    }
}

}  // namespace

CoreSnapshot SnapshotUpdate::appliedTo(const CoreSnapshot& shown) const {
    if (whole) return *whole;
    return shown.applying(change);
}

QCoro::Task<SnapshotUpdate> repositoryUpdate(QString path, std::string op, Json args, CoreSnapshot base) {
    if (op == "backup") throw DataValidationException(QStringLiteral("invalid_operation"));
    // The arguments move on into the operation, which frees what it has taken of them.
    auto work = [path = std::move(path), op = std::move(op), args = std::move(args), base = std::move(base)]() mutable {
        return executeUpdate(path, op, std::move(args), base);
    };
    co_return co_await runInWorkerAnsweringFirst(std::move(work));
}

QCoro::Task<Json> repositoryOperation(QString path, std::string op, Json args) {
    auto work = [path = std::move(path), op = std::move(op), args = std::move(args)]() mutable {
        return execute(path, op, std::move(args));
    };
    co_return co_await runInWorkerAnsweringFirst(std::move(work));
}

}  // namespace thalassix
