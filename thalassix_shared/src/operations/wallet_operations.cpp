/*
 * Carries out one named wallet operation on a logbook database, off the calling thread, and
 * answers JSON. A call opens its own connection and checks the owner before it looks at the
 * operation's name. "file" and "backup" answer their own result at once, "read" goes straight to
 * the snapshot, and any other name is treated as a change that runs in a transaction and is
 * followed by a fresh snapshot. A caller may send the fingerprint its edit was based on, and the
 * change then goes ahead only if the stored certification still yields the same one.
 */
#include "operations/wallet_operations.h"

#include "core/errors.h"
#include "core/fingerprint.h"
#include "core/owner.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/worker.h"
#include "wallet/brevet_store.h"

#include <QDir>
#include <QFileInfo>

#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace thalassix {
namespace {

[[noreturn]] void badArguments() { throw FormatError(QStringLiteral("invalid_arguments")); }

// Only a missing key fails here; a key holding null is passed on for the caller to judge. The
// reference points into `arguments` and must not outlive it.
const Json& argument(const Json& arguments, const char* key) {
    auto it = arguments.find(key);
    if (it == arguments.end()) badArguments();
    return *it;
}

std::string text(const Json& arguments, const char* key) {
    const Json& value = argument(arguments, key);
    if (!value.is_string()) badArguments();
    return value.get<std::string>();
}

std::int64_t integer(const Json& arguments, const char* key) {
    const Json& value = argument(arguments, key);
    // Checked before the conversion, which would wrap: 9223372036854775808 would come out as
    // -9223372036854775808. Negative integers pass, while a float such as 2.0 is refused below.
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        badArguments();
    if (!value.is_number_integer()) badArguments();
    return value.get<std::int64_t>();
}

std::vector<std::string> texts(const Json& arguments, const char* key) {
    const Json& value = argument(arguments, key);
    if (!value.is_array()) badArguments();
    std::vector<std::string> result;
    for (const Json& item : value) {
        if (!item.is_string()) badArguments();
        result.push_back(item.get<std::string>());
    }
    return result;
}

// The key has to be present: an explicit null gives no value, but leaving the key out is an error,
// so a forgotten argument can't pass for a deliberate null.
std::optional<std::string> textOrNull(const Json& arguments, const char* key) {
    const Json& value = argument(arguments, key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) badArguments();
    return value.get<std::string>();
}

bool hasTable(sql::Database& db, const char* name) {
    return !db.scalar("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", Json::array({name})).is_null();
}

// The certification the change is about: `certificate_id` when given, else `id`.
std::optional<std::string> fingerprintTarget(const Json& arguments) {
    for (const char* key : {"certificate_id", "id"}) {
        auto it = arguments.find(key);
        if (it == arguments.end() || it->is_null()) continue;
        if (it->is_string()) return it->get<std::string>();
        // A value of another type ends the search instead of falling through: {"certificate_id":
        // 5, "id": "a"} gives nothing, whereas a null `certificate_id` gives "a".
        return std::nullopt;
    }
    return std::nullopt;
}

void change(BrevetStore& wallet, const std::string& operation, const Json& arguments) {
    if (operation == "certificate") {
        wallet.saveCertificate(arguments);
    } else if (operation == "attachment") {
        wallet.addAttachment(bytesOf(argument(arguments, "bytes")), text(arguments, "certificate_id"),
                             text(arguments, "original_name"), text(arguments, "role"));
    } else if (operation == "attachment_update") {
        wallet.updateAttachment(text(arguments, "id"), text(arguments, "role"), integer(arguments, "sort_order"));
    } else if (operation == "attachment_order") {
        wallet.reorderAttachments(text(arguments, "certificate_id"), texts(arguments, "ids"));
    } else if (operation == "cover") {
        wallet.setCover(text(arguments, "certificate_id"), textOrNull(arguments, "attachment_id"));
    } else if (operation == "remove_certificate") {
        wallet.removeCertificate(text(arguments, "id"));
    } else if (operation == "remove_attachment") {
        wallet.removeAttachment(text(arguments, "id"));
    } else if (operation == "restore") {
        wallet.restoreBundle(text(arguments, "bundle"));
    } else {
        // "read", "file" and "backup" are handled by the caller before this point, so they never
        // end up here.
        throw DataValidationException(QStringLiteral("invalid_operation"));
    }
}

// The snapshot with `online_available` set for every attachment whose file the
// service holds complete and whose certification has no unsent change.
Json snapshotWithAvailability(sql::Database& db, BrevetStore& wallet) {
    Json snapshot = wallet.snapshot();
    // Without this table the attachments carry no `online_available` member at all, not a false
    // one.
    if (!hasTable(db, "sync_wallet_files")) return snapshot;
    std::map<std::string, Json> ready;
    for (const Json& row : db.query("SELECT id,sha256 FROM sync_wallet_files WHERE online_ready=1"))
        if (row["id"].is_string()) ready[row["id"].get<std::string>()] = row["sha256"];
    const bool objects = hasTable(db, "sync_objects");
    for (Json& attachment : snapshot["attachments"]) {
        bool online = false;
        auto it = ready.find(attachment["id"].get<std::string>());
        // The hashes must agree as well as the ids, so a ready file with other content than the
        // local attachment doesn't count.
        if (objects && it != ready.end() && it->second == attachment["sha256"]) {
            const auto record = db.queryOne("SELECT dirty FROM sync_objects WHERE entity_type=? AND object_id=?",
                                            Json::array({"certification", attachment["certificate_id"]}));
            // A certification without a row in `sync_objects` counts as not available, the same as
            // one whose `dirty` is 1.
            online = record && (*record)["dirty"].is_number_integer() && (*record)["dirty"].get<std::int64_t>() == 0;
        }
        attachment["online_available"] = online;
    }
    return snapshot;
}

Json runWalletOperation(const QString& databasePath, const std::string& ownerId, const std::string& operation,
                        const Json& arguments) {
    if (!arguments.is_object() && !arguments.is_null()) badArguments();
    const Json args = arguments.is_null() ? Json::object() : arguments;

    // The connection closes when this frame ends, whatever happened.
    sql::Database db(databasePath, sql::OpenMode::ReadWriteCreate);
    DiveStore core(db);
    require(databaseOwner(db) == ownerId, "account_changed");
    // The files lie beside the database: /data/log.db goes with /data/attachments.
    BrevetStore wallet(db, QFileInfo(databasePath).absoluteDir().filePath(QStringLiteral("attachments")), ownerId);

    if (operation == "file") return jsonBytes(wallet.readAttachment(text(args, "id")));
    if (operation == "backup") return Json(wallet.exportBundle());
    if (operation != "read") {
        core.transaction([&] {
            auto expected = args.find("_expected_base");
            if (expected == args.end()) {
                change(wallet, operation, args);
                return;
            }
            // Computed inside the transaction that makes the change, so the state compared is the
            // state being edited.
            const std::string fingerprint = editFingerprint(wallet.snapshot(), "certificate", fingerprintTarget(args));
            // A value that isn't text fails as "record_changed", not as a bad argument.
            require(expected->is_string() && expected->get<std::string>() == fingerprint, "record_changed");
            Json rest = args;
            // "certificate" hands its whole map to the store, so the guard's own key has to go
            // first.
            rest.erase("_expected_base");
            change(wallet, operation, rest);
        });
    }
    return snapshotWithAvailability(db, wallet);
}

}  // namespace

QCoro::Task<Json> walletRepositoryOperation(QString databasePath, std::string ownerId, std::string operation,
                                            Json arguments) {
    auto work = [databasePath, ownerId = std::move(ownerId), operation = std::move(operation),
                 arguments = std::move(arguments)] {
        return runWalletOperation(databasePath, ownerId, operation, arguments);
    };
    co_return co_await runInWorker(std::move(work));
}

}  // namespace thalassix
