// The push: the outbox is cut into batches for the service, and the service's
// answer to each batch is taken back into the bookkeeping. Also the small
// outbox and attachment operations of the sync run and the certificate-file
// transfer.

#include "sync/sync_database.h"
#include "sync/sync_wire.h"

#include "core/errors.h"
#include "core/util.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace thalassix {
namespace {

constexpr std::size_t kBatchOperations = 50;
constexpr std::size_t kBatchMapOperations = 3;
constexpr std::int64_t kBatchSizeEstimate = 4194304;
// What the batch's envelope adds to the operations' texts, roughly.
constexpr std::int64_t kBatchEnvelope = 200;

// An integer that fits a signed 64-bit value.
std::optional<std::int64_t> integer(const Json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

bool isMapType(std::string_view entityType) { return entityType == "personal_site" || entityType == "dive_map"; }

struct Candidate {
    std::string operationId;
    std::string entityType;
    std::string objectId;
    int rank;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> SyncDatabase::references(const Json& operation) const {
    std::vector<std::pair<std::string, std::string>> out;
    std::set<std::pair<std::string, std::string>> seen;
    auto add = [&](const char* entityType, const Json& id) {
        if (!id.is_string()) return;
        std::pair<std::string, std::string> reference{entityType, id.get<std::string>()};
        if (seen.insert(reference).second) out.push_back(std::move(reference));
    };
    auto eachRow = [&](const Json& list, const char* column, const char* entityType) {
        if (!list.is_array()) return;
        for (const Json& row : list) add(entityType, jsonMember(row, column));
    };
    const Json entityType = jsonMember(operation, "entity_type");
    const Json payload = jsonMember(operation, "payload");
    if (entityType == "dive") {
        add("profile", jsonMember(jsonMember(payload, "row"), "profile_id"));
        eachRow(jsonMember(payload, "dive_equipment"), "equipment_id", "equipment");
        eachRow(jsonMember(payload, "field_values"), "field_id", "field_definition");
    } else if (entityType == "profile") {
        eachRow(jsonMember(payload, "profile_fields"), "field_id", "field_definition");
    } else if (entityType == "dive_map") {
        add("dive", jsonMember(operation, "object_id"));
        add("personal_site", jsonMember(jsonMember(payload, "place"), "personal_site_id"));
    }
    return out;
}

Json SyncDatabase::batch() {
    // The keys of every operation, ordered; an operation's text is read only when the batch
    // comes to it, so that a batch of a large outbox does not read the whole outbox.
    std::vector<Candidate> candidates;
    for (const Json& row :
         db_.query("SELECT operation_id, entity_type, object_id FROM sync_outbox WHERE error IS NULL")) {
        const std::string entityType = row["entity_type"].get<std::string>();
        candidates.push_back({row["operation_id"].get<std::string>(), entityType, row["object_id"].get<std::string>(),
                              syncEntityType(entityType).rank});
    }
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        return utf16Less(a.objectId, b.objectId);
    });

    Json operations = Json::array();
    std::set<std::pair<std::string, std::string>> included;
    std::size_t mapOperations = 0;
    std::int64_t estimate = kBatchEnvelope;
    bool certifications = false;
    for (const Candidate& candidate : candidates) {
        const bool map = isMapType(candidate.entityType);
        const bool certification = candidate.entityType == "certification";
        if (map && mapOperations >= kBatchMapOperations) break;
        // Certification operations never share a batch with other types.
        if (!operations.empty() && certification != certifications) break;
        const std::string text =
            db_.scalar("SELECT operation FROM sync_outbox WHERE operation_id=?", Json::array({candidate.operationId}))
                .get<std::string>();
        Json operation = decodeSyncMap(text);

        bool missing = false;
        bool waiting = false;
        // Seeded profiles that the device never changed are not queued; the
        // first change that refers to one takes it along, unless the service
        // has confirmed it already.
        std::vector<Json> seeds;
        for (const auto& reference : references(operation)) {
            const std::optional<Json> known = object(reference.first, reference.second);
            if (!known) {
                missing = true;
                break;
            }
            if (included.count(reference) || (*known)["server_revision"].get<std::int64_t>() > 0) continue;
            const bool untouched = reference.first == "profile" && (*known)["dirty"] == Json(0) &&
                                   (*known)["conflict"].is_null() &&
                                   untouchedSeed(reference.second, (*known)["local_payload"].get<std::string>()) &&
                                   db_.scalar("SELECT 1 FROM sync_outbox WHERE entity_type=? AND object_id=?",
                                              Json::array({reference.first, reference.second}))
                                       .is_null();
            if (untouched) {
                seeds.push_back(buildOperation(syncEntityType(reference.first), reference.second, *known));
            } else {
                waiting = true;
            }
        }
        if (missing) {
            db_.execute("UPDATE sync_outbox SET error='invalid_reference' WHERE operation_id=?",
                        Json::array({candidate.operationId}));
            continue;
        }
        // A reference the service has not confirmed yet and that does not travel
        // in this batch: the operation waits for a later batch.
        if (waiting) continue;

        estimate += static_cast<std::int64_t>(text.size()) + 1;
        for (const Json& seed : seeds) estimate += static_cast<std::int64_t>(syncJson(seed).size()) + 1;
        if (estimate > kBatchSizeEstimate || operations.size() + seeds.size() >= kBatchOperations) break;

        for (Json& seed : seeds) {
            const std::string seedId = seed["object_id"].get<std::string>();
            storeOperation(seed, *object("profile", seedId), true);
            included.emplace("profile", seedId);
            // As the outbox keeps it, like every other operation of the batch.
            operations.push_back(decodeSyncMap(syncJson(seed)));
        }
        if (operations.empty()) certifications = certification;
        operations.push_back(std::move(operation));
        included.emplace(candidate.entityType, candidate.objectId);
        db_.execute("UPDATE sync_outbox SET in_flight=1 WHERE operation_id=?", Json::array({candidate.operationId}));
        if (map) ++mapOperations;
    }
    const std::optional<std::string> device = meta("device_id");
    return Json{{"protocol_version", 3}, {"device_id", device ? Json(*device) : Json()}, {"operations", operations}};
}

void SyncDatabase::acknowledge(const Json& batch, const Json& answer) {
    const Json operations = jsonMember(batch, "operations");
    checkResponse(operations.is_array());
    checkResponse(answer.is_object());
    checkResponse(integer(jsonMember(answer, "protocol_version")) == std::optional<std::int64_t>(3));
    const Json results = jsonMember(answer, "results");
    checkResponse(results.is_array() && results.size() == operations.size());

    // A failing result leaves nothing of the earlier ones behind, whatever the
    // caller does with its transaction: the batch stays in flight as a whole.
    sql::Savepoint savepoint(db_, "sync_acknowledge");
    for (std::size_t i = 0; i < operations.size(); ++i) {
        const Json& operation = operations[i];
        const Json& result = results[i];
        checkResponse(operation.is_object() && result.is_object());
        const Json operationId = jsonMember(operation, "operation_id");
        checkResponse(operationId.is_string() && jsonMember(result, "operation_id") == operationId);
        const Json rows = db_.query("SELECT * FROM sync_outbox WHERE operation_id=?", Json::array({operationId}));
        checkResponse(rows.size() == 1);
        const Json& row = rows[0];
        checkResponse(row["operation"] == Json(syncJson(operation)));
        const std::string entityType = row["entity_type"].get<std::string>();
        const std::string objectId = row["object_id"].get<std::string>();
        const std::optional<Json> known = object(entityType, objectId);
        checkResponse(known.has_value());
        const bool unchanged = (*known)["observed_hash"] == row["local_hash"];

        const Json status = jsonMember(result, "status");
        if (status == "rejected") {
            const Json error = jsonMember(result, "error");
            checkResponse(error.is_string());
            if (unchanged) {
                db_.execute("UPDATE sync_outbox SET error=?, in_flight=0 WHERE operation_id=?",
                            Json::array({error, operationId}));
            } else {
                // The object changed after the operation was built: its newest
                // state goes out instead of the refused one.
                db_.execute("DELETE FROM sync_outbox WHERE operation_id=?", Json::array({operationId}));
                queue(entityType, objectId);
            }
        } else if (status == "conflict") {
            const Json current = validateRecord(jsonMember(result, "current"), true);
            checkResponse(current["entity_type"] == Json(entityType) && current["object_id"] == Json(objectId));
            // The same change made on another device meets an equal version: confirmed, no conflict.
            if (!confirmIfEqual(*known, current)) {
                if (localChange(*known)) {
                    conflict(current);
                } else {
                    // A seeded profile sent without a change of its own: the
                    // service's version is no conflict, and the pull brings it.
                    db_.execute("DELETE FROM sync_outbox WHERE operation_id=?", Json::array({operationId}));
                    db_.execute("UPDATE sync_objects SET dirty=0 WHERE entity_type=? AND object_id=?",
                                Json::array({entityType, objectId}));
                }
            }
        } else if (status == "accepted") {
            const std::optional<std::int64_t> revision = integer(jsonMember(result, "revision"));
            const std::optional<std::int64_t> sequence = integer(jsonMember(result, "sequence"));
            const std::optional<std::int64_t> base = integer(jsonMember(operation, "base_revision"));
            checkResponse(revision && base && *revision > *base);
            checkResponse(sequence && *sequence >= 1);
            const Json record{{"entity_type", entityType},
                              {"object_id", objectId},
                              {"revision", *revision},
                              {"sequence", *sequence},
                              {"deleted", jsonMember(operation, "deleted")},
                              {"payload", jsonMember(operation, "payload")}};
            db_.execute(
                "UPDATE sync_objects SET server_revision=?, server_record=?, dirty=? WHERE entity_type=? AND "
                "object_id=?",
                Json::array({*revision, syncJson(record), unchanged ? 0 : 1, entityType, objectId}));
            db_.execute("DELETE FROM sync_outbox WHERE operation_id=?", Json::array({operationId}));
            if (entityType == "certification") setMeta("wallet_refresh", nowTimestamp());
            // An object that changed while in flight gets its next operation now,
            // based on the revision just confirmed.
            queue(entityType, objectId);
        } else {
            checkResponse(false);
        }
    }
    savepoint.release();
}

void SyncDatabase::retryRejected() {
    const Json held = db_.query(
        "SELECT operation_id, entity_type, object_id FROM sync_outbox "
        "WHERE error IS NOT NULL AND error<>'sync_object_too_large' AND in_flight=0");
    for (const Json& row : held) {
        db_.execute("DELETE FROM sync_outbox WHERE operation_id=?", Json::array({row["operation_id"]}));
        queue(row["entity_type"].get<std::string>(), row["object_id"].get<std::string>());
    }
}

void SyncDatabase::preflightFailed(const std::string& operationId, const std::string& error) {
    db_.execute("UPDATE sync_outbox SET in_flight=0, error=? WHERE operation_id=? AND entity_type='certification'",
                Json::array({error, operationId}));
}

Json SyncDatabase::walletAttachments() const {
    Json out = Json::array();
    for (Json row : db_.query("SELECT * FROM certification_attachments a WHERE a.owner_id=? AND EXISTS "
                              "(SELECT 1 FROM sync_wallet_files f WHERE f.id=a.id AND f.sha256=a.sha256 "
                              "AND f.online_ready=1)",
                              Json::array({owner()}))) {
        row.erase("owner_id");
        out.push_back(std::move(row));
    }
    return out;
}

void SyncDatabase::markWalletReady(const Json& row, bool downloaded) {
    const Json id = jsonMember(row, "id");
    const Json sha256 = jsonMember(row, "sha256");
    require(id.is_string() && sha256.is_string(), "invalid_attachment");
    db_.execute(
        "INSERT INTO sync_wallet_files(id, sha256, online_ready) VALUES(?, ?, 1) "
        "ON CONFLICT(id) DO UPDATE SET sha256=excluded.sha256, online_ready=1",
        Json::array({id, sha256}));
    if (downloaded) setMeta("wallet_refresh", nowTimestamp());
}

}  // namespace thalassix
