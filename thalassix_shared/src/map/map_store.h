#pragma once
// The map module's store: personal dive sites and, per dive, its place, every
// species sighted on it and its buddies, plus the journal of every row the store
// writes, all in the account's logbook database beside the core tables.
//
// A store is bound to one owner and works on a connection it does not own; it
// lives for one data operation. Every write runs in a savepoint of its own,
// which nests in the core store's transaction when one is open. Records are
// never deleted: a removal turns a row into a tombstone, and a later write with
// the same id revives it.

#include "core/json.h"
#include "core/sqlite.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

namespace thalassix {

class MapStore {
public:
    // The four record tables, in the order of backups and restores.
    static constexpr std::array<std::string_view, 4> kRecordTables = {"map_personal_sites", "map_dive_places",
                                                                      "map_sightings", "map_dive_buddies"};
    static constexpr std::int64_t kSchemaVersion = 2;

    // Binds the store to `db` and `ownerId` ("invalid_account_binding" unless
    // the owner is a UUID text and the logbook's owner) and brings the map
    // schema up to date ("newer_map_database" for a newer one).
    MapStore(sql::Database& db, std::string ownerId);

    sql::Database& db() noexcept { return *db_; }
    const std::string& ownerId() const noexcept { return ownerId_; }

    // Runs `block` in the savepoint "map_<32 hex digits>"; answers its result.
    // On failure the savepoint is rolled back and the failure raised again.
    template <typename F>
    auto transaction(F&& block) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            runTransaction(std::function<void()>(std::ref(block)));
        } else {
            std::optional<R> result;
            runTransaction([&] { result.emplace(block()); });
            return std::move(*result);
        }
    }

    // Saves the place, sightings and buddies of a live dive. A null `place`
    // keeps the stored one (unless `clearPlace`); a null list keeps that part as
    // stored, an empty list removes all of it. A new buddy link must name one of
    // `confirmedPeerIds`.
    void saveDiveDetails(const std::string& diveId, const Json& place, const Json& sightings = nullptr,
                         const Json& buddies = nullptr, bool clearPlace = false,
                         const std::set<std::string>& confirmedPeerIds = {});
    // Creates or updates a personal site; with `_expected_base` only while the
    // stored site still has that token ("record_changed"). Answers the site's id.
    std::string savePersonalSite(const Json& fields);
    // Turns a personal site into a tombstone ("map_record_missing" when unknown).
    void removePersonalSite(const std::string& id);

    // {place, sightings, buddies} of a live dive; live rows only.
    Json diveDetails(const std::string& diveId);
    // {personal_sites, places, sightings, buddies, dives, visits}: the owner's
    // live map records, the live dives, and the places of completed live dives.
    Json snapshot();

    // The places bundle: every row of the owner's four record tables,
    // tombstones included, and the dive ids those rows name that the logbook
    // does not have, as compact JSON {format: "Thalassix-Places", version: 1,
    // owner_id, sha256 (over the compact JSON of data), data}. Writing the
    // decoded bundle again gives the same text. At most 20 MiB
    // ("map_backup_too_large").
    std::string exportBundle();
    // Replaces the owner's map rows with those of a places bundle: the bundle's
    // rows come back exactly as exported, rows only the logbook has stay as
    // tombstones, other owners' rows are never touched. All or nothing.
    void restoreBundle(const std::string& json);
    // What a places bundle may hold, held to as it is read: its members, its tables' columns, 20,000
    // rows per table and 60,000 unlinked dive ids ("invalid_map_backup" for anything more).
    static const JsonShape& bundleShape();

private:
    void requireOwner();
    void runTransaction(const std::function<void()>& block);
    void migrate();

    // The owner's rows of a record table in created_at, id order; tombstones only when asked.
    Json rows(std::string_view table, bool tombstones = false);
    // The owner's live rows of one dive in a detail table, in the same order.
    Json diveRows(std::string_view table, const std::string& diveId);
    // The row with this id (tombstones too), or none; "map_other_owner" for another owner's row.
    std::optional<Json> existing(std::string_view table, const Json& id);
    // The dive exists ("map_dive_missing") and, unless `allowDeleted`, is live.
    void dive(const std::string& diveId, bool allowDeleted = false);
    Json placeFields(const Json& input);

    // Inserts or updates one row stamped with the common columns; answers its id.
    std::string write(std::string_view table, Json fields, const Json& id);
    // Turns one row into a tombstone; nothing for a tombstone already.
    void remove(std::string_view table, const std::string& id);
    // Appends the journal entry of one row as it stands after a write.
    void journal(std::string_view table, const Json& row);

    // The distinct dive_id values of the owner's detail rows (tombstones
    // included) that have no row in dives, sorted.
    Json unlinkedDiveIds();
    // One table's part of a restore; `data` is the checked bundle data.
    void restoreTable(std::string_view table, const Json& data, const std::set<std::string>& unlinked);

    void saveBuddies(const std::string& diveId, const Json& buddies, const std::set<std::string>& confirmedPeerIds);

    sql::Database* db_;
    std::string ownerId_;
};

// The edit token of a personal site row: SHA-256 of the compact JSON of its id,
// name, region, latitude, longitude, description, features_json, updated_at,
// revision and deleted_at (a missing key counts as null).
std::string mapSiteToken(const Json& row);

// The core "dive" operation's hand-over of a new dive's initial place, called
// inside the operation's transaction right after the dive is saved: the logbook
// must have an owner ("account_assignment_required"); the place becomes the
// dive's place, sightings and buddies stay as they are. A failure rolls the
// dive back with the rest of the transaction.
void saveInitialPlace(sql::Database& db, const std::string& diveId, const Json& place);

}  // namespace thalassix
