/*
 * Runs one named map operation against a logbook and returns its result as JSON. The arguments are
 * captured by value and handed to a worker, which opens a connection for this operation alone,
 * checks the stored owner and builds a MapStore on that connection. The three reading operations
 * are answered directly, while every other name goes to the write branch inside one store
 * transaction. Argument helpers refuse wrongly typed values with a FormatError before the map
 * store sees them.
 */
#include "operations/map_operations.h"

#include "core/errors.h"
#include "core/owner.h"
#include "core/store.h"
#include "core/worker.h"
#include "map/map_store.h"

#include <utility>

namespace thalassix {

namespace {

[[noreturn]] void badArgument() { throw FormatError(QStringLiteral("invalid_map_argument")); }

// The argument's value, null when absent.
Json argument(const Json& args, const char* key) {
    const auto it = args.find(key);
    return it == args.end() ? Json() : *it;
}

// An absent key arrives here as null and is refused like any other non-string; an empty string
// passes.
std::string textArgument(const Json& args, const char* key) {
    const Json value = argument(args, key);
    if (!value.is_string()) badArgument();
    return value.get<std::string>();
}

// A map, or null when null or absent.
Json mapArgument(const Json& args, const char* key) {
    Json value = argument(args, key);
    if (!value.is_null() && !value.is_object()) badArgument();
    return value;
}

// A list, or null when null or absent; with `ofMaps` every entry must be a map.
Json listArgument(const Json& args, const char* key, bool ofMaps) {
    // An empty list comes back as a list, not as null, so the store can still tell "no entries"
    // from "not given".
    Json value = argument(args, key);
    if (value.is_null()) return value;
    if (!value.is_array()) badArgument();
    if (ofMaps)
        for (const auto& entry : value)
            if (!entry.is_object()) badArgument();
    return value;
}

Json detailsWithBase(MapStore& map, const std::string& diveId) {
    Json details = map.diveDetails(diveId);
    // The hash must be taken before "_expected_base" is added: the save compares it with the hash
    // of plain diveDetails, which lacks that key.
    const std::string base = syncHash(details);
    details["_expected_base"] = base;
    return details;
}

Json writeOperation(MapStore& map, const std::string& op, const Json& args,
                    const std::set<std::string>& confirmedPeerIds) {
    if (op == "site") return map.savePersonalSite(args);
    if (op == "remove_site") {
        map.removePersonalSite(textArgument(args, "id"));
        return nullptr;
    }
    if (op == "save_details") {
        const std::string diveId = textArgument(args, "dive_id");
        const Json place = mapArgument(args, "place");
        const Json sightings = listArgument(args, "sightings", true);
        const Json buddies = listArgument(args, "buddies", false);
        const Json clear = argument(args, "clear_place");
        // Only a literal true clears the place; the string "true" or the number 1 counts as false
        // and raises no error.
        const bool clearPlace = clear.is_boolean() && clear.get<bool>();
        // The edit guard covers the dive's whole details: any change since the
        // editor read them refuses the save.
        if (args.contains("_expected_base"))
            require(args["_expected_base"] == Json(syncHash(map.diveDetails(diveId))), "record_changed");
        map.saveDiveDetails(diveId, place, sightings, buddies, clearPlace, confirmedPeerIds);
        return map.diveDetails(diveId);
    }
    if (op == "restore") {
        map.restoreBundle(textArgument(args, "json"));
        return map.snapshot();
    }
    // Unknown names end here, after the owner check and inside the transaction.
    throw DataValidationException(QStringLiteral("invalid_operation"));
}

Json runOperation(DiveStore& core, const std::string& ownerId, const std::string& op, const Json& args,
                  const std::set<std::string>& confirmedPeerIds) {
    const auto owner = databaseOwner(core.db());
    // A logbook without an owner is refused too, before any map record is read.
    require(owner.has_value() && *owner == ownerId, "account_changed");
    MapStore map(core.db(), ownerId);
    if (op == "read") return map.snapshot();
    if (op == "backup") return map.exportBundle();
    if (op == "dive_details") return detailsWithBase(map, textArgument(args, "dive_id"));
    // The transaction spans the edit guard and the save, so the details that were hashed are the
    // ones being replaced.
    return core.transaction([&] { return writeOperation(map, op, args, confirmedPeerIds); });
}

// One operation on its own connection, closed after success and failure alike.
Json runOnOwnConnection(const QString& dbPath, const std::string& ownerId, const std::string& op, const Json& args,
                        const std::set<std::string>& confirmedPeerIds) {
    if (!args.is_null() && !args.is_object()) badArgument();
    // Null arguments become an empty map, so the key lookups work on an object.
    const Json arguments = args.is_null() ? Json::object() : args;
    DiveStore core = DiveStore::open(dbPath);
    Json result;
    try {
        result = runOperation(core, ownerId, op, arguments, confirmedPeerIds);
    } catch (...) {
        core.close();
        throw;
    }
    // Outside the try, so a failure while closing does not lead to a second close.
    core.close();
    return result;
}

}  // namespace

QCoro::Task<Json> syncedMapOperation(QString dbPath, std::string ownerId, std::string op, Json args,
                                     std::set<std::string> confirmedPeerIds) {
    auto work = [dbPath = std::move(dbPath), ownerId = std::move(ownerId), op = std::move(op), args = std::move(args),
                 peers = std::move(confirmedPeerIds)] { return runOnOwnConnection(dbPath, ownerId, op, args, peers); };
    co_return co_await runInWorker(std::move(work));
}

}  // namespace thalassix
