#pragma once
// The synchronisation bookkeeping of one logbook database: the objects the
// device has seen, what the service last confirmed of each, the outbox, the
// records of a pull under way and a few settings. It lives in the logbook's
// own file and always runs inside the transaction of whoever built it (the
// core store's outermost commit, or one sync worker operation).

#include "core/json.h"
#include "core/sqlite.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace thalassix {

// One kind of synchronised object.
struct SyncEntityType {
    std::string_view name;
    // The table of the object rows ("map_dive_places" for a dive's map data).
    std::string_view table;
    // Objects of a lower rank are pushed and applied first.
    int rank;
    int schemaVersion;
    bool mapRefresh;
    // The largest payload in bytes of its canonical text.
    std::int64_t payloadLimit;
};

inline constexpr std::int64_t kSyncPayloadLimit = 131072;
inline constexpr std::int64_t kSyncMapPayloadLimit = 2097152;

// In the order in which the capture visits them.
inline constexpr std::array<SyncEntityType, 7> kSyncEntityTypes = {{
    {"field_definition", "field_definitions", 0, 1, false, kSyncPayloadLimit},
    {"equipment", "equipment", 0, 1, false, kSyncPayloadLimit},
    {"profile", "profiles", 1, 1, false, kSyncPayloadLimit},
    {"dive", "dives", 2, 1, true, kSyncPayloadLimit},
    {"certification", "certifications", 3, 2, false, kSyncPayloadLimit},
    {"personal_site", "map_personal_sites", 2, 3, true, kSyncMapPayloadLimit},
    {"dive_map", "map_dive_places", 4, 3, true, kSyncMapPayloadLimit},
}};

// The entity type of that name, or none.
const SyncEntityType* findSyncEntityType(std::string_view name);
// The entity type of that name; "sync_response_invalid" for any other name.
const SyncEntityType& syncEntityType(std::string_view name);

// A removed row stays as it is; a live one gets deleted_at and updated_at now
// and a raised revision (anything but an object stays as it is).
Json syncTombstone(Json row);

// A fresh copy of a JSON object; anything else fails with "sync_response_invalid".
Json syncMap(const Json& value);
// A stored or received JSON text that must hold an object ("sync_response_invalid").
Json decodeSyncMap(std::string_view text);

class SyncDatabase {
public:
    explicit SyncDatabase(sql::Database& db) : db_(db) {}

    // True when the logbook carries an owner stamp (a row of local_identity).
    bool bound() const;
    // The stamped owner id; a programming error unless exactly one row exists.
    std::string owner() const;

    // Creates what synchronisation needs: the wallet and map tables, the five
    // sync tables, the device id and the protocol mark (a new protocol restarts
    // the pull from the beginning). "account_assignment_required" when unbound.
    void initialize();

    std::optional<std::string> meta(const std::string& key) const;
    void setMeta(const std::string& key, const std::string& value);
    // Empties the pull stage.
    void beginPull();
    // The sync_objects row of an object, or none.
    std::optional<Json> object(const std::string& entityType, const std::string& objectId) const;

    // --- change capture -------------------------------------------------
    // The outbox hook of every outermost commit of a bound logbook: vanished
    // rows come back as tombstones, every changed object is observed and every
    // unconfirmed one gets its outbox operation. Nothing on an unbound logbook.
    // It visits only the objects in the database's capture journal; when the
    // journal cannot be trusted (first binding, missing or foreign triggers, a
    // table defined anew) it runs the full capture once and arms the journal.
    void capture();
    // The full capture: every synchronised object of the logbook is assembled,
    // hashed and compared. The reference of the journal's results; it leaves
    // the journal alone.
    void captureFull();
    // The objects of one type: its rows, or for "dive_map" one {id} per dive
    // that has map rows or bookkeeping.
    Json entityRows(const std::string& entityType) const;
    // The sync payload of the object whose row is given.
    Json aggregate(const std::string& entityType, const Json& row) const;
    // Rows of `table` whose `column` equals `id`, ordered by their canonical text.
    Json children(std::string_view table, std::string_view column, const std::string& id) const;
    // The object's payload as the tables hold it now; none when its row is absent
    // ("dive_map" always has one).
    std::optional<Json> currentPayload(const std::string& entityType, const std::string& objectId) const;
    // Queues an outbox operation for an unconfirmed object without one.
    void queue(const std::string& entityType, const std::string& objectId);

    // --- pull -----------------------------------------------------------
    // Validates one pull page and stages its records; nothing is staged when it fails.
    void stage(const Json& page);
    // Applies the next staged records in rank order, from where the last call on this object
    // ended: at most `records` of them, and none more once `budget` has passed (at least one),
    // all inside the caller's transaction, each applied record leaving the stage with it. Answers
    // whether every staged record is applied. The cursor stays as it was until finishPull, so a
    // pull whose apply stops between two transactions (a failure, a kill) is pulled, staged and
    // applied again by the next run, which skips what is already known. A record refers only to records of lower ranks, so every transaction
    // leaves the foreign keys whole ("invalid_references" otherwise). A changed field kind keeps
    // the rest of the apply in the same transaction, where finishPull tests the stored values.
    bool applyStaged(std::size_t records, std::chrono::steady_clock::duration budget);
    // Applies what is still staged (all of it when applyStaged never ran), then stores `cursor`
    // and the time of success and empties the stage.
    void finishPull(const std::string& cursor);
    // The number of staged records of the core logbook's types.
    std::int64_t stagedCoreRecords() const;
    // The objects of the core logbook (entity type, object id) whose rows the apply wrote since
    // the last call, in the order it applied them.
    std::vector<std::pair<std::string, std::string>> takePulledCoreObjects() { return std::exchange(pulledCore_, {}); }
    // The checked record as a fresh map; `allowMissing` lets revision and sequence be 0.
    Json validateRecord(const Json& value, bool allowMissing = false) const;
    // Writes one sync record into the logbook's tables.
    void applyRecord(const Json& record);
    // Keeps the service's record beside unconfirmed local changes.
    void conflict(const Json& record);
    // A service record that holds the very payload of the local object is no
    // conflict: the object is confirmed at the record's revision, its outbox row
    // removed, and nothing is written into the tables. Answers whether it was so.
    bool confirmIfEqual(const Json& known, const Json& record);
    // Whether a sync_objects row holds a change of the device's own that the
    // service has not confirmed: dirty, and not a seeded profile as seeded.
    bool localChange(const Json& known) const;
    // A field definition whose kind was changed by applyRecord is refused
    // ("sync_response_invalid") unless every stored value of the field fits
    // the new kind. finishPull calls it before its commit.
    void checkChangedFieldKinds();

    // --- push -----------------------------------------------------------
    // The next push batch {protocol_version, device_id, operations}; every
    // operation put into it is marked in flight.
    Json batch();
    // The (entity type, object id) pairs that must exist on the service before
    // the operation can be applied there.
    std::vector<std::pair<std::string, std::string>> references(const Json& operation) const;
    // Takes the service's answer to `batch` into the bookkeeping ("sync_response_invalid").
    void acknowledge(const Json& batch, const Json& answer);
    // Re-queues every held-back operation that is not in flight and not too large.
    void retryRejected();
    // Takes a certification operation out of the push with its upload's code.
    void preflightFailed(const std::string& operationId, const std::string& error);
    // The owner's attachment rows whose files are complete on the service (without owner_id).
    Json walletAttachments() const;
    // Records an attachment file as complete on the service ("invalid_attachment").
    void markWalletReady(const Json& row, bool downloaded);

    // --- conflicts and status ---------------------------------------------
    // {wallet_limits, map_refresh, wallet_refresh, pending, last_success, conflicts, errors}.
    Json status() const;
    // Carries out the user's decision on a conflict; "sync_conflict_changed"
    // when `expected` is no longer the conflict's token.
    void resolve(const std::string& entityType, const std::string& objectId, bool keepLocal,
                 const std::string& expected);

private:
    // Child rows of one capture, loaded once per table and grouped by parent id.
    struct CaptureGroups;
    Json assemble(const SyncEntityType& type, const Json& row, const CaptureGroups* groups) const;
    // Rows of `table` under `id`: from the groups when given, else from the table; sorted.
    Json childRows(std::string_view table, std::string_view column, const std::string& id,
                   const CaptureGroups* groups) const;
    // Builds and stores the outbox operation of a known object that needs one.
    void queueKnown(const SyncEntityType& type, const std::string& objectId, const Json& known);
    // The outbox operation of a known object from its local payload, under a new id.
    Json buildOperation(const SyncEntityType& type, const std::string& objectId, const Json& known) const;
    // Stores an operation in the outbox ("sync_object_too_large" when its payload is).
    void storeOperation(const Json& operation, const Json& known, bool inFlight);
    // The capture's passes over every object, or over the journal's objects.
    void fullPass();
    void journalPass();
    // The tombstone record of an object whose rows vanished since `localPayload`
    // was observed, or none.
    std::optional<Json> restoredRecord(const SyncEntityType& type, const std::string& objectId,
                                       const std::string& localPayload, const CaptureGroups& groups);
    // Writes the tombstone records back, in rank order.
    void applyRestored(std::vector<Json>& restored);
    // Records one object's payload text (new or changed: dirty, its waiting
    // operation dropped) and queues it unless `outbox` (in flight or not) says
    // it has a row; answers whether the observed hash changed.
    bool observe(const SyncEntityType& type, const std::string& objectId, const std::string& text, const Json* known,
                 std::optional<bool> outbox);
    // Takes the seeded profiles that the device never changed out of the local changes.
    void settleUntouchedSeeds();
    void refreshMap();
    Json rows(std::string_view table, std::string_view where = {}, const Json& value = nullptr) const;
    void applyMapRecord(const Json& record);
    // Applies one staged record, or records its conflict.
    void applyStagedRecord(const Json& record);
    void write(std::string_view table, const Json& row);
    void applyCoreRecord(const SyncEntityType& type, const Json& record, Json row);
    void checkFieldValue(const Json& value, const std::string& diveId);

    sql::Database& db_;
    // Field definitions whose kind an applied record changed.
    std::set<std::string> changedFieldKinds_;
    std::vector<std::pair<std::string, std::string>> pulledCore_;
    // Where the apply of the stage stands: the entity type (an index into the types by rank)
    // and the last object id of that type applied.
    std::size_t applyType_ = 0;
    std::string applyAfter_;
    // The columns of the tables written and their declared types, read once per object.
    std::map<std::string, std::map<std::string, std::string>, std::less<>> columns_;
};

// Installs the capture as the core store's commit hook for every store built afterwards.
void installChangeCapture();

}  // namespace thalassix
