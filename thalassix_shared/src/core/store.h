#pragma once
// The core logbook store over one SQLite connection: schema and migrations,
// the transaction every writer of a logbook database goes through (with the
// change-capture hook before the outermost commit), the core snapshot and the
// record saves.
//
// A store lives for one data operation in one worker; nothing keeps it open
// between operations. Values travel as Json record maps whose INTEGER and REAL
// columns stay integers and doubles.

#include "core/closing.h"
#include "core/json.h"
#include "core/sqlite.h"
#include "core/util.h"

#include <QString>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace thalassix {

class DiveStore {
public:
    // Runs on the connection inside the open outermost transaction, just before
    // its commit; a failure rolls the whole change back.
    using CaptureHook = std::function<void(sql::Database&)>;

    // The ten core tables, in the order used by reads, backup and restore.
    static constexpr std::array<std::string_view, 10> kCoreTables = {
        "profiles",     "field_definitions", "profile_fields", "equipment",    "dives",
        "dive_context", "dive_equipment",    "cylinders",      "field_values", "settings"};
    static constexpr std::int64_t kSchemaVersion = 2;
    static constexpr const char* kBasicProfileId = "a26f5a10-47be-416a-98b0-d946f5bf9733";
    static constexpr const char* kTecProfileId = "a26f5a10-47be-416a-98b0-d946f5bf9734";
    // The creation and update time of the seeded profiles: every new logbook
    // seeds identical copies, so two devices of one account agree on them.
    static constexpr const char* kSeedTimestamp = "2000-01-01T00:00:00.000Z";
    // The profiles every new logbook starts with (id and name; shown in full, no fields).
    struct SeededProfile {
        const char* id;
        const char* name;
    };
    static constexpr std::array<SeededProfile, 2> kSeededProfiles = {
        {{kBasicProfileId, "Basic"}, {kTecProfileId, "TEC Open Circuit"}}};

    // A store over an open connection, which stays the caller's: sets the
    // pragmas, brings the schema up to date ("newer_database" when it is newer)
    // and, on a logbook bound to an account, runs one empty transaction so the
    // change capture runs at every opening.
    explicit DiveStore(sql::Database& db);
    // Opens (creating when missing) the file at `path` and builds a store that owns the connection.
    static DiveStore open(const QString& path);

    ~DiveStore();
    DiveStore(DiveStore&&) noexcept;
    DiveStore& operator=(DiveStore&&) = delete;
    DiveStore(const DiveStore&) = delete;
    DiveStore& operator=(const DiveStore&) = delete;

    // The capture hook of every store built afterwards; none (the default)
    // captures nothing. The sync layer installs SyncDatabase's capture here.
    static void setCaptureHook(CaptureHook hook);

    sql::Database& db();
    // Open transaction levels of this store; 0 outside any transaction.
    int depth() const noexcept { return depth_; }
    // Set by sync operations before their transaction: applying the service's
    // data must not queue outbox operations.
    bool suppressCapture() const noexcept { return suppressCapture_; }
    void setSuppressCapture(bool suppress) noexcept { suppressCapture_ = suppress; }

    // Runs `action` in one BEGIN IMMEDIATE transaction, or in the savepoint
    // "core_<depth>" when one is already open; answers the action's result.
    // On failure the level is rolled back and the failure raised again.
    template <typename F>
    auto transaction(F&& action) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            runTransaction(std::function<void()>(std::ref(action)));
        } else {
            std::optional<R> result;
            runTransaction([&] { result.emplace(action()); });
            return std::move(*result);
        }
    }

    // Runs `action` once the outermost transaction has committed (at once outside any). When the
    // level it was given in rolls back, it is dropped unrun, so what it owns is released then.
    // A failure of the action reaches the caller of the committed transaction.
    void afterCommit(std::function<void()> action);

    // Rows of one core table ("invalid_table" for any other), in storage order;
    // `activeOnly` leaves out removed rows of the tables that have deleted_at.
    Json rows(std::string_view table, bool activeOnly = false);
    // The core snapshot: dives, profiles, fields, profile_fields, equipment,
    // dive_equipment, cylinders, values, contexts, settings.
    Json snapshot();
    // The part of the snapshot that the edit fingerprint of one record reads:
    // the record's row and its child rows under the snapshot's keys, with the
    // snapshot's rules (removed rows left out where it leaves them out). Empty
    // for a kind without core rows or a record not yet stored.
    Json recordSnapshot(std::string_view kind, const std::optional<std::string>& id);

    // Saves a dive. `cylinders`, `equipment` (a list of ids) and `context` are
    // null to keep what is stored; `values` maps field ids to values (fields not
    // named stay as stored). Answers the dive id.
    std::string saveDive(const Json& dive, const Json& cylinders, const Json& values, const Json& equipment,
                         const Json& context);
    std::string saveEquipment(const Json& equipment);
    std::string saveField(const Json& field);
    // Saves the profile and replaces its field links by the distinct ids of `fieldIds`.
    std::string saveProfile(const Json& profile, const Json& fieldIds);
    // Soft removal of a dive or an equipment item ("invalid_table" otherwise).
    void remove(std::string_view table, const std::string& id);
    // Stores "language" (de, en, system) or "theme" (light, dark, system).
    void setting(const std::string& key, const std::string& value);

    // The largest core backup that the export writes and the restore reads back:
    // its UTF-8 text in bytes, and the rows of any one table. One bound for both
    // directions, so a backup the export wrote always restores.
    static constexpr std::int64_t kMaxBackupBytes = 157286400;
    static constexpr std::int64_t kMaxBackupRows = 1000000;

    // The byte bound that backup, restore and the full backup apply: kMaxBackupBytes, or a
    // smaller one that tests set to reach it with small logbooks. Every other change is held to it
    // too, by the backup ledger: one that would grow the logbook past what a backup carries fails
    // with "logbook_full" before its commit.
    std::int64_t backupLimit() const noexcept { return backupLimit_; }
    void setBackupLimit(std::int64_t bytes) noexcept { backupLimit_ = bytes; }
    // The open transaction's result was measured exactly against the bound (a restore, an import):
    // the ledger's estimate, which counts some values at their longest, does not hold it.
    void noteBackupFits() noexcept { fitChecked_ = true; }

    // The longest instant a backup writes: six fraction digits. The byte bound takes every
    // instant at this length, so that a backup written again at another instant still fits.
    static constexpr std::string_view kLongestInstant = "2000-01-01T00:00:00.000000Z";
    // How many bytes `instant` falls short of the longest instant.
    static std::size_t instantSlack(std::string_view instant) {
        return instant.size() < kLongestInstant.size() ? kLongestInstant.size() - instant.size() : 0;
    }

    // The core backup "Thalassix" version 2: every row of the ten tables,
    // removed ones included, with the checksum of its data. Reads in one
    // transaction; "backup_too_large" when the restore could not take it back.
    std::string backup();
    // The same backup, stamped with `createdAt`, written on to `out`; without the bounds when not
    // `bounded` (the recovery copy, below).
    void writeBackup(BackupSink& out, bool bounded, const std::string& createdAt);
    std::string backupAt(const std::string& createdAt) {
        std::string text;
        TextSink sink(text);
        writeBackup(sink, true, createdAt);
        return text;
    }
    // The length of that text, with its bounds, without holding it.
    std::size_t backupSizeAt(const std::string& createdAt);
    // A recovery copy written before a change is the app's own safety copy, and is written
    // without the bounds: refusing it would lock a logbook past the bound for good.
    std::string recoveryBackup();
    // Checks a core backup text (version 1 or 2) completely and replaces the ten
    // core tables by its rows in one transaction; a failure changes nothing. Every
    // value must have the type its column declares ("invalid_backup").
    void restore(std::string_view text);

    // Closes an owned connection; a borrowed one is left to its owner. The store is not used again.
    void close();
    // Like close(), but the owned connection closes when the answer ends: an
    // operation answers first and closes after (a borrowed connection stays with its owner).
    sql::PendingClose closeLater();

private:
    DiveStore(std::unique_ptr<sql::Database> owned);
    void initialize();
    // Each step runs in its own transaction and sets its user_version there.
    void migrate(std::int64_t version);
    void runTransaction(const std::function<void()>& action);
    // Inserts or updates one top-level record of a fixed table; answers its id.
    // `at` stamps the record instead of the current time (the seeded profiles).
    std::string upsert(std::string_view table, const Json& record, const std::optional<std::string>& at = {});
    const std::vector<std::string>& columns(std::string_view table);
    Json select(std::string_view sql, const Json& params = Json::array());
    // The backup's data in the writing form, piece by piece (one table row at a time); the
    // ten tables' row counts are checked first when `bounded`.
    void writeBackupData(bool bounded, const std::function<void(std::string_view)>& write);

    std::unique_ptr<sql::Database> owned_;
    sql::Database* db_;
    int depth_ = 0;
    bool suppressCapture_ = false;
    std::int64_t backupLimit_ = kMaxBackupBytes;
    bool fitChecked_ = false;
    CaptureHook captureHook_;
    std::map<std::string, std::vector<std::string>, std::less<>> columns_;
    // The NOT NULL columns of each table, read with columns().
    std::map<std::string, std::vector<std::string>, std::less<>> requiredColumns_;
    std::vector<std::function<void()>> afterCommit_;
};

// A backup restored while its text is read (the core backup alone, or the full backup whose
// "core" member holds one). Inside the caller's transaction the rows of the core tables go into
// the emptied tables in table order as they are read, and the writing form of the data is hashed
// on the way, so neither the rows nor the data's text are ever held whole. The caller checks the
// document that read() answers (every core row array in it is empty), and then finishCore()
// raises the first failure the rows met and runs the checks over the restored rows. Whatever
// fails, the caller's transaction rolls back.
class StreamedRestore final : public JsonStreamHandler {
public:
    // The writing form of one value of the document: its SHA-256 (lower-case hex) and length.
    struct Digest {
        std::string sha256;
        std::size_t bytes = 0;
    };

    // The shapes of a full backup's "wallet" and "places" members, which their stores give; without
    // them a full backup's members are refused with "unsupported_backup" (the core restore alone).
    explicit StreamedRestore(DiveStore& store, const JsonShape* wallet = nullptr, const JsonShape* places = nullptr);
    ~StreamedRestore() override;
    StreamedRestore(const StreamedRestore&) = delete;
    StreamedRestore& operator=(const StreamedRestore&) = delete;

    // Parses `text`; "invalid_json" when it is no JSON text. A member that neither a core nor a full
    // backup has, a container where either has a plain value, a table of more rows than the restore
    // takes and a bundle beyond its own limits are refused as they are read ("invalid_backup", the
    // bundle's own codes), before their values are built.
    Json read(std::string_view text);
    // "data", "data"."core" and "data"."core"."data" of the document read.
    const Digest& data() const;
    const Digest& core() const;
    const Digest& coreData() const;
    // The core restore's checks of `document` (the top level of a core backup, or the "core"
    // member of a full one: `nested`), then the rows' failure, then the restored rows' checks.
    void finishCore(const Json& document, bool nested);

    bool streamsElements(const std::vector<std::string>& path) override;
    void element(const std::vector<std::string>& arrayPath, Json&& value) override;
    JsonPieces* writerOf(const std::vector<std::string>& path) override;
    void closed(const std::vector<std::string>& path) override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Closes the store when the scope ends, after success and failure alike; a
// failing close never hides what the scope itself threw.
class StoreCloser {
public:
    explicit StoreCloser(DiveStore& store) : store_(store) {}
    StoreCloser(const StoreCloser&) = delete;
    StoreCloser& operator=(const StoreCloser&) = delete;
    ~StoreCloser() {
        try {
            store_.close();
        } catch (...) {}
    }

private:
    DiveStore& store_;
};

}  // namespace thalassix
