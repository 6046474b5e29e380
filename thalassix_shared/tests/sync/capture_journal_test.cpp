// The journal-driven capture against the full capture: focused cases of the
// journal's trust and coverage, and a differential random run over two copies
// of one bound logbook that must keep the same bookkeeping after every step.

#include "sync_fixture.h"

#include "core/json.h"
#include "core/util.h"
#include "sync/capture_journal.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace thxsync {
namespace {

using thalassix::decodeSyncMap;
using thalassix::syncJson;
namespace sql = thalassix::sql;

// The hook is static to DiveStore, not tied to a store, so it must be set before the store that is
// to use it is opened, since opening already captures. It stays in force until another hook
// replaces it.
void useJournalCapture() {
    DiveStore::setCaptureHook([](sql::Database& db) { SyncDatabase(db).capture(); });
}
void useFullCapture() {
    DiveStore::setCaptureHook([](sql::Database& db) { SyncDatabase(db).captureFull(); });
}

// Reads the schema rather than the journal, so it tells whether the triggers exist, not whether
// they have fired. They are counted by name prefix, which also matches versioned names such as
// sync_journal_v1_dives_update.
std::int64_t triggerCount(sql::Database& db) {
    return db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger' AND name LIKE 'sync_journal%'")
        .get<std::int64_t>();
}

// Runs the cases on the fixture's own store, already bound, so that a test body starts after the
// first capture. The helpers read the sync tables directly and show what the last capture stored.
class CaptureJournalTest : public SyncFixture {
protected:
    // The fixture must have opened its store before it can be bound. This binding is the event the
    // first test examines.
    void SetUp() override {
        SyncFixture::SetUp();
        bind();
    }
    // The hash from the object's last capture. Comparing it before and after a step shows whether
    // the capture saw different content.
    std::string observed(const std::string& type, const std::string& id) {
        return syncObject(type, id)["observed_hash"].get<std::string>();
    }
    Json payloadOf(const std::string& type, const std::string& id) {
        return decodeSyncMap(syncObject(type, id)["local_payload"].get<std::string>());
    }
    // The title that the dive's queued operation carries.
    Json operationTitle(const std::string& id) {
        const Json rows = outbox(id);
        if (rows.size() != 1) return Json();
        return decodeSyncMap(rows[0]["operation"].get<std::string>())["payload"]["row"]["title"];
    }
};

TEST_F(CaptureJournalTest, TheFirstBindingArmsTheJournalAndLeavesItEmpty) {
    // A lower bound and not an exact number, so that a further journaled table does not break the
    // test.
    EXPECT_GT(triggerCount(db()), 40);
    // The capture that came with the binding must leave no entries behind, or the next one would
    // start with work already done.
    EXPECT_EQ(count("sync_journal"), 0);
    EXPECT_TRUE(sync().meta(thalassix::capture_journal::kStateKey).has_value());
    // Every object was still observed by that first, full capture.
    EXPECT_FALSE(syncObject("profile", DiveStore::kBasicProfileId).is_null());
    // The two checks after this save belong together: an empty journal alone would also be seen if
    // the save had not been journaled, and the queued operation shows that the change did go
    // through a capture.
    const std::string id = saveDive(dive("Journaled"));
    EXPECT_EQ(count("sync_journal"), 0);
    EXPECT_EQ(outbox(id).size(), 1u);
}

TEST_F(CaptureJournalTest, AChangeMadeByAnotherConnectionIsCapturedAtTheNextOpening) {
    const std::string id = saveDive(dive("Before"));
    const std::string path = dir_.filePath("logbook.sqlite").toStdString();
    // The store is destroyed first, so the write below happens while no capture hook can run on
    // it. The triggers are part of the database file and therefore fire for the other connection
    // too.
    store_.reset();
    {
        // The inner scope closes this connection before the store opens the file again.
        sql::Database other(QString::fromStdString(path));
        other.execute("UPDATE dives SET title='Elsewhere' WHERE id=?", Json::array({id}));
    }
    // No captureNow() follows: the opening itself has to read the journal entry that the foreign
    // write left and refresh both the payload and the queued operation.
    store_.emplace(DiveStore::open(QString::fromStdString(path)));
    EXPECT_EQ(payloadOf("dive", id)["row"]["title"], "Elsewhere");
    EXPECT_EQ(operationTitle(id), "Elsewhere");
    EXPECT_EQ(count("sync_journal"), 0);
}

TEST_F(CaptureJournalTest, AMissingTriggerMakesTheCaptureRunInFullAndArmAgain) {
    const std::string id = saveDive(dive("Before"));
    // Counted before the drop, so that the equality at the end proves the missing trigger was
    // created again and not merely that some triggers exist.
    const std::int64_t triggers = triggerCount(db());
    // Dropped by someone else: the write below is not journaled.
    db().exec("DROP TRIGGER sync_journal_v1_dives_update");
    db().execute("UPDATE dives SET title='Unjournaled' WHERE id=?", Json::array({id}));
    // With the update trigger gone the journal has no entry for this dive. A capture that relied
    // on the journal would keep the old title, so the check on the payload can pass only if the
    // dive was read regardless.
    captureNow();
    EXPECT_EQ(payloadOf("dive", id)["row"]["title"], "Unjournaled");
    EXPECT_EQ(triggerCount(db()), triggers);
    EXPECT_EQ(count("sync_journal"), 0);
}

TEST_F(CaptureJournalTest, ATableDefinedAnewMakesTheCaptureRunInFull) {
    // The dive is saved while the parameters of the insert are being built, so dive and buddy are
    // written inside the same outer transaction.
    store().transaction([&] {
        db().execute(
            "INSERT INTO map_dive_buddies(id, owner_id, created_at, updated_at, revision, dive_id, name_snapshot, "
            "sort_order) VALUES('3f1c2d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f', ?, 't', 't', 1, ?, 'Kim', 0)",
            Json::array({kOwner, saveDive(dive("With buddy"))}));
    });
    // The dive's id was created inside the lambda, so it is read back from the table's single row.
    const Json buddyDive = db().scalar("SELECT dive_id FROM map_dive_buddies");
    // The hash has to be taken before the column is added, as the comparison below needs the value
    // from the older table definition.
    const std::string before = observed("dive_map", buddyDive.get<std::string>());
    // A new column changes the payload of every row without writing one.
    db().exec("ALTER TABLE map_dive_buddies ADD COLUMN note TEXT");
    // ALTER TABLE fires no row triggers, so the capture has to notice the changed definition
    // itself.
    captureNow();
    EXPECT_NE(observed("dive_map", buddyDive.get<std::string>()), before);
    // The existing row holds NULL in the new column, so the test asks for the key and not for a
    // value.
    EXPECT_TRUE(payloadOf("dive_map", buddyDive.get<std::string>())["buddies"][0].contains("note"));
}

TEST_F(CaptureJournalTest, AReplacedRowOfAnotherObjectIsJournaledForThatObject) {
    const Json tank{{"label", "A"},      {"role", "back_gas"}, {"volume_l", 12.0}, {"oxygen_pct", 21.0},
                    {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", 50.0}};
    // Saved through the store directly because this dive needs a tank, which then is the row that
    // changes owner.
    const std::string first = store().saveDive(dive("First"), Json::array({tank}), Json::object(), Json(), Json());
    const std::string second = saveDive(dive("Second"));
    // The whole row is read, but its id is what matters: inserting that id again is what makes
    // REPLACE drop the old row.
    const Json cylinder = db().query("SELECT * FROM cylinders")[0];
    // REPLACE removes the first dive's cylinder without a delete trigger.
    store().transaction([&] {
        // The row keeps its id but names the second dive. An entry for the new owner alone would
        // leave the first dive's payload still listing a cylinder it no longer has, so both dives
        // must be captured.
        db().execute(
            "INSERT OR REPLACE INTO cylinders(id, created_at, updated_at, revision, dive_id, label, role, oxygen_pct, "
            "helium_pct) VALUES(?, 't', 't', 1, ?, 'Moved', 'back_gas', 21.0, 0.0)",
            Json::array({cylinder["id"], second}));
    });
    // Both payloads are checked without captureNow(), so the capture belonging to the transaction
    // must already have handled the old and the new owner.
    EXPECT_TRUE(payloadOf("dive", first)["cylinders"].empty());
    EXPECT_EQ(payloadOf("dive", second)["cylinders"].size(), 1u);
}

TEST_F(CaptureJournalTest, ADirtyObjectWithoutAnOperationIsQueuedWithoutBeingTouched) {
    const std::string id = saveDive(dive("Waiting"));
    // Removes the queue entry while the dive's own row stays as it was. The object is still dirty,
    // so the capture has to look for dirty objects without an operation in addition to the
    // journaled ones.
    db().execute("DELETE FROM sync_outbox WHERE object_id=?", Json::array({id}));
    captureNow();
    EXPECT_EQ(outbox(id).size(), 1u);
}

// ---------------------------------------------------------------------------
// The differential run.

constexpr int kSteps = 70;

// Applies the same random actions to two files that start as byte copies, one captured through the
// journal and one in full. An action draws its random values once, before touching either file,
// and then runs on both. The id lists remember what was created so that later actions can edit,
// link or remove it.
class Differential : public ::testing::Test {
protected:
    // Builds one bound logbook, closes it and copies it, so ids and timestamps made during
    // creation are the same in both files. The clock is fixed first because those timestamps are
    // written to the rows.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        journaled_ = dir_.filePath("journaled.sqlite");
        reference_ = dir_.filePath("reference.sqlite");
        thalassix::setFixedClock(clock(0));
        useJournalCapture();
        {
            DiveStore store = DiveStore::open(journaled_);
            store.transaction([&] {
                // The CHECK on slot lets the table hold one identity at most, which is the owner
                // the logbook is bound to.
                store.db().exec(
                    "CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
                    "owner_id TEXT NOT NULL UNIQUE)");
                store.db().execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({kOwner}));
            });
            // QFile::copy takes just the named file, so the store is closed beforehand to have its
            // content written there and no connection open on it.
            store.close();
        }
        ASSERT_TRUE(QFile::copy(journaled_, reference_));
        // Profiles that are present from the start, so saveDive() can pick a profile before
        // saveProfile() has created one.
        profiles_ = {DiveStore::kBasicProfileId, DiveStore::kTecProfileId};
    }
    // The clock and the hook are shared by the whole process. Without this reset, later tests
    // would run with this run's time and capture.
    void TearDown() override {
        thalassix::setFixedClock(std::nullopt);
        DiveStore::setCaptureHook({});
    }

    // Steps are 61 seconds and 7 microseconds apart: step 0 is 1718000000 s, and step 2 is
    // 1718000122 s plus 14 µs. Time thus grows with the step, while both copies see the same time
    // within one step.
    static thalassix::Micros clock(int step) {
        return thalassix::Micros(std::chrono::seconds(1718000000 + step * 61)) + std::chrono::microseconds(step * 7);
    }

    // Draws from rng_ so that ids repeat from run to run. Position 12 opens the third group and is
    // set to 4, the version digit; position 16 opens the fourth and is one of 8, 9, a or b, the
    // variant. The cuts give the usual 8-4-4-4-12 form.
    std::string uuid() {
        std::string hex;
        for (int i = 0; i < 32; ++i) hex += "0123456789abcdef"[rng_() % 16];
        hex[12] = '4';
        hex[16] = "89ab"[rng_() % 4];
        return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
               hex.substr(20);
    }
    // Gives 0 to n-1. n must be above zero, since the remainder by zero is undefined; callers test
    // their lists for emptiness first.
    int pick(int n) { return int(rng_() % std::uint64_t(n)); }
    // The list must not be empty. The result refers into the list and is invalid once the list
    // grows, so callers that append later copy it first.
    template <typename T>
    const T& any(const std::vector<T>& list) {
        return list[std::size_t(pick(int(list.size())))];
    }

    // Runs `work` on a fresh store of each copy, as a worker would (its opening
    // captures too); both must end alike.
    void onBoth(const std::function<void(DiveStore&)>& work) {
        // The work is called twice, so it must not draw from rng_ itself: the second call would
        // get other numbers and the copies would drift apart for reasons unrelated to the capture.
        std::string codes[2];
        int i = 0;
        for (const QString& path : {journaled_, reference_}) {
            // Chosen before the store opens, because the capture done by the opening must already
            // be the one under comparison. Afterwards the full capture is left set, as the
            // reference copy comes last.
            path == journaled_ ? useJournalCapture() : useFullCapture();
            codes[i++] = codeOf([&] {
                DiveStore store = DiveStore::open(path);
                // Declared after the store and so destroyed before it, which means the closer
                // still has a live store to work on, also when the work throws.
                thalassix::StoreCloser closer(store);
                work(store);
            });
        }
        // An action may fail, for instance on a row that is gone, as long as it yields the same
        // code on both copies.
        EXPECT_EQ(codes[0], codes[1]) << "at " << action_;
    }
    // One sync worker operation on each copy.
    void syncOnBoth(const std::function<void(SyncDatabase&)>& work) {
        onBoth([&](DiveStore& store) {
            // Set before the transaction starts, so that writing the sync tables as the worker
            // does is not followed by a capture. The opening has captured by then, so the worker
            // sees current bookkeeping.
            store.setSuppressCapture(true);
            store.transaction([&] {
                SyncDatabase s(store.db());
                work(s);
            });
        });
    }
    // A change written with a plain connection while no store is open.
    void rawOnBoth(const std::string& sqlText, const Json& params) {
        // No DiveStore is involved, so no capture runs here. What the journaled copy later knows
        // of the change comes from the triggers in its file.
        for (const QString& path : {journaled_, reference_}) {
            sql::Database raw(path);
            raw.execute(sqlText, params);
        }
    }
    // Unlike rawOnBoth(), this goes through a store, so the capture hook applies to the
    // transaction. The statement and its parameters are evaluated once by the caller and are the
    // same for both copies.
    void inTransaction(const std::string& sqlText, const Json& params) {
        onBoth([&](DiveStore& store) { store.transaction([&] { store.db().execute(sqlText, params); }); });
    }

    // Everything the capture keeps or writes back, in an order of its own.
    static Json bookkeeping(const QString& path) {
        // A plain connection is used so that looking at a copy does not itself capture and change
        // what is being compared.
        sql::Database db(path);
        // Rows become strings and are sorted as such, so two tables with the same rows in a
        // different physical order count as equal.
        auto sorted = [&](const std::string& table) {
            std::vector<std::string> rows;
            for (const Json& row : db.query("SELECT * FROM " + table)) rows.push_back(syncJson(row));
            std::sort(rows.begin(), rows.end());
            return Json(rows);
        };
        Json out = Json::object();
        out["sync_objects"] = sorted("sync_objects");
        std::vector<std::string> operations;
        for (Json row : db.query("SELECT * FROM sync_outbox")) {
            // The operation is stored encoded and carries its id inside as well as in the column.
            // Both are removed, as the ids are not expected to match between the copies; the rest
            // of the operation must.
            Json operation = decodeSyncMap(row["operation"].get<std::string>());
            operation.erase("operation_id");
            row.erase("operation_id");
            row["operation"] = operation;
            operations.push_back(syncJson(row));
        }
        std::sort(operations.begin(), operations.end());
        out["sync_outbox"] = operations;
        // The logbook's own tables are included because acknowledging, pulling and resolving can
        // write to them, and a wrong capture could lead to different rows there.
        for (const char* table :
             {"profiles", "field_definitions", "profile_fields", "equipment", "dives", "dive_context", "dive_equipment",
              "cylinders", "field_values", "certifications", "certification_attachments", "map_personal_sites",
              "map_dive_places", "map_sightings", "map_dive_buddies", "sync_pull_stage"})
            out[table] = sorted(table);
        // Two keys are left out: the journal's state is checked by itself at the end of the test,
        // and map_refresh is compared by whether a step changed it.
        out["metadata"] =
            db.query("SELECT * FROM sync_metadata WHERE key NOT IN ('map_refresh', 'capture_journal') ORDER BY key");
        return out;
    }
    // Read before and after a step. The values of the two copies are not compared with each other.
    static Json mapRefresh(const QString& path) {
        sql::Database db(path);
        return db.scalar("SELECT value FROM sync_metadata WHERE key='map_refresh'");
    }

    // --- the actions ---------------------------------------------------------

    Json fieldValue(const std::string& kind) {
        // Small ranges make repeated values likely, so some saves change little or nothing. A date
        // needs no padding logic: the month is 01 to 09 and the day 10 to 19, so draws of 8 and 3
        // give 2024-09-13.
        if (kind == "text") return "note " + std::to_string(pick(5));
        if (kind == "decimal") return 0.5 * pick(40);
        if (kind == "integer") return pick(100);
        if (kind == "boolean") return pick(2) == 0;
        return "2024-0" + std::to_string(1 + pick(9)) + "-1" + std::to_string(pick(10));
    }
    // Gives null in one case of three and otherwise a list of zero to two tanks, so that both no
    // list and an empty list reach the store.
    Json cylinders(const std::string& diveId) {
        if (pick(3) == 0) return Json();
        Json list = Json::array();
        const int n = pick(3);
        for (int i = 0; i < n; ++i) {
            std::string id = uuid();
            const auto mine = cylindersOf_.find(diveId);
            // About half the time an id once used for this dive comes back, which makes the save
            // an edit instead of a new tank. The remembered id may belong to a tank that has since
            // gone, or be drawn twice for one list.
            if (mine != cylindersOf_.end() && !mine->second.empty() && pick(2) == 0) id = any(mine->second);
            list.push_back(Json{{"id", id},
                                {"label", "Tank " + std::to_string(i)},
                                {"role", "back_gas"},
                                {"volume_l", 12.0},
                                {"oxygen_pct", 21.0 + pick(3) * 5.5},
                                {"helium_pct", 0.0},
                                {"start_bar", 200.0},
                                {"end_bar", 50.0 + pick(4)}});
        }
        return list;
    }
    // All parts of the dive are drawn up front, so that the two saves get identical input. An id
    // taken from the list may belong to a removed dive, in which case the save meets an id that
    // was used before.
    void saveDive() {
        const bool fresh = dives_.empty() || pick(3) == 0;
        const std::string id = fresh ? uuid() : any(dives_);
        Json dive{{"id", id},
                  {"date", "2024-05-" + std::to_string(10 + pick(18))},
                  {"title", "Dive " + std::to_string(pick(1000))},
                  {"status", "completed"},
                  {"profile_id", any(profiles_)},
                  {"duration_s", 600 + pick(3000)},
                  {"max_depth_m", 3.0 + pick(50)}};
        const Json tanks = cylinders(id);
        Json values = Json::object();
        // With no fields n is 0 and the loop ends before any() could see an empty list. A field
        // drawn twice keeps its later value.
        for (int i = 0, n = fields_.empty() ? 0 : pick(3); i < n; ++i) {
            const auto& [fieldId, kind] = any(fields_);
            // One value in five is an empty string whatever the kind of field; the others fit the
            // kind that was remembered with the field.
            values[fieldId] = pick(5) == 0 ? Json("") : fieldValue(kind);
        }
        // Stays null when no gear is drawn, which differs from the empty array that pick(3) can
        // produce. Removed equipment can turn up, as its id remains in the list.
        Json gear;
        if (!equipment_.empty() && pick(2) == 0) {
            gear = Json::array();
            for (int i = 0, n = pick(3); i < n; ++i) gear.push_back(any(equipment_));
        }
        Json context;
        if (pick(2) == 0)
            context = Json{{"region", "Red Sea"},           {"water_type", pick(2) ? "salt" : "fresh"},
                           {"suit_configuration", "5mm"},   {"cylinder_configuration", "12l"},
                           {"equipment_configuration", ""}, {"ballast_grams", 1000 * pick(8)},
                           {"ballast_feedback", "balanced"}};
        action_ = "save dive " + id;
        onBoth([&](DiveStore& store) { store.saveDive(dive, tanks, values, gear, context); });
        // Remembered after both saves and without looking at their outcome, so the list holds ids
        // that were tried, not ids known to exist.
        if (fresh) dives_.push_back(id);
        if (tanks.is_array())
            for (const Json& tank : tanks) cylindersOf_[id].push_back(tank["id"].get<std::string>());
    }
    // The id stays in dives_, so later steps can remove the same dive again or save to its id, and
    // the copies must still agree.
    void removeDive() {
        if (dives_.empty()) return;
        const std::string id = any(dives_);
        action_ = "remove dive " + id;
        onBoth([&](DiveStore& store) { store.remove("dives", id); });
    }
    // Deletes a child row without writing the dive's own row, so the capture has to find the
    // owning dive from the child table.
    void removeChildRow() {
        if (dives_.empty()) return;
        const std::string id = any(dives_);
        const char* tables[] = {"cylinders", "field_values", "dive_equipment", "dive_context"};
        const std::string table = tables[pick(4)];
        action_ = "remove " + table + " of " + id;
        // Only one row of the dive goes; which one is the same in both copies.
        inTransaction("DELETE FROM " + table + " WHERE rowid=(SELECT MIN(rowid) FROM " + table + " WHERE dive_id=?)",
                      Json::array({id}));
    }
    // An edit changes the name but keeps the kind, because saveDive() uses the remembered kind to
    // make values for the field.
    void saveField() {
        static const char* kinds[] = {"text", "decimal", "integer", "boolean", "date"};
        const bool fresh = fields_.empty() || pick(2) == 0;
        const std::pair<std::string, std::string> field =
            fresh ? std::pair{uuid(), std::string(kinds[pick(5)])} : any(fields_);
        action_ = "save field " + field.first;
        const Json row{{"id", field.first}, {"name", "Field " + std::to_string(pick(100))}, {"kind", field.second}};
        onBoth([&](DiveStore& store) { store.saveField(row); });
        if (fresh) fields_.push_back(field);
    }
    // Two times in three an existing profile is saved, possibly one of the two present from the
    // start. Its links are drawn anew, so a save can drop, add or repeat fields.
    void saveProfile() {
        const bool fresh = pick(3) == 0;
        const std::string id = fresh ? uuid() : any(profiles_);
        Json linked = Json::array();
        for (int i = 0, n = fields_.empty() ? 0 : pick(3); i < n; ++i) linked.push_back(any(fields_).first);
        action_ = "save profile " + id;
        const Json profile{{"id", id}, {"name", "Profile " + std::to_string(pick(50))}};
        onBoth([&](DiveStore& store) { store.saveProfile(profile, linked); });
        if (fresh) profiles_.push_back(id);
    }
    void saveEquipment() {
        const bool fresh = equipment_.empty() || pick(2) == 0;
        const std::string id = fresh ? uuid() : any(equipment_);
        action_ = "save equipment " + id;
        // A third of the steps that pick known equipment remove it. The id is kept, so a later
        // step may save that equipment again or attach it to a dive.
        if (!fresh && pick(3) == 0) {
            onBoth([&](DiveStore& store) { store.remove("equipment", id); });
            return;
        }
        const Json row{{"id", id}, {"name", "Gear " + std::to_string(pick(100))}, {"category", "fins"}};
        onBoth([&](DiveStore& store) { store.saveEquipment(row); });
        if (fresh) equipment_.push_back(id);
    }
    // A personal site, place, sighting, buddy, certification or attachment row:
    // inserted, edited or removed from its table, as the map and wallet stores
    // and other programs write them.
    void mapOrWalletRow() {
        // Taken once, so both copies get the same timestamp even though the statement runs twice.
        const std::string now = thalassix::nowTimestamp();
        const int kind = pick(6);
        const int verb = pick(3);  // 0 insert, 1 edit, 2 remove the row
        // Points to the list that belongs to the chosen table, which lets the edit, the removal
        // and the final append share one piece of code for six tables.
        std::vector<std::string>* ids = nullptr;
        std::string table;
        switch (kind) {
        case 0:
            table = "map_personal_sites";
            ids = &sites_;
            break;
        case 1:
            table = "map_dive_places";
            ids = &places_;
            break;
        case 2:
            table = "map_sightings";
            ids = &sightings_;
            break;
        case 3:
            table = "map_dive_buddies";
            ids = &buddies_;
            break;
        case 4:
            table = "certifications";
            ids = &certifications_;
            break;
        default:
            table = "certification_attachments";
            ids = &attachments_;
            break;
        }
        // Without a known id an edit or a removal becomes an insert, so early steps still add rows
        // for later ones to work on.
        if (verb != 0 && !ids->empty()) {
            const std::string id = any(*ids);
            action_ = (verb == 1 ? "edit " : "remove ") + table + " " + id;
            if (verb == 1) {
                // One edit in four sets deleted_at and the others clear it, so a row can be marked
                // as deleted and later come back while it stays in its table.
                inTransaction("UPDATE " + table + " SET updated_at=?, revision=revision+1, deleted_at=? WHERE id=?",
                              Json::array({now, pick(4) == 0 ? Json(now) : Json(), id}));
            } else if (table == "certifications") {
                // The attachments naming this certificate go before the certificate does. These
                // are two transactions, so the state in between is also captured.
                inTransaction("DELETE FROM certification_attachments WHERE certificate_id=?", Json::array({id}));
                inTransaction("DELETE FROM certifications WHERE id=?", Json::array({id}));
            } else {
                inTransaction("DELETE FROM " + table + " WHERE id=?", Json::array({id}));
            }
            return;
        }
        const std::string id = uuid();
        action_ = "insert " + table + " " + id;
        // Fills the first four placeholders of the inserts below; the revision is written as a
        // literal 1. Further values must follow in the order of the columns after the head.
        const Json common = Json::array({id, kOwner, now, now});
        auto with = [&](std::initializer_list<Json> rest) {
            Json params = common;
            for (const Json& v : rest) params.push_back(v);
            return params;
        };
        const std::string head = "(id, owner_id, created_at, updated_at, revision, ";
        if (kind == 0) {
            inTransaction("INSERT INTO map_personal_sites" + head +
                              "name, region, latitude, longitude, description, features_json) "
                              "VALUES(?, ?, ?, ?, 1, ?, 'Red Sea', 27.5, 34.1, '', '[]')",
                          with({"Site " + std::to_string(pick(9))}));
        } else if (kind <= 3) {
            // Places, sightings and buddies need a dive to refer to. Leaving here also skips the
            // append at the end, as no row was written.
            if (dives_.empty()) return;
            const std::string diveId = any(dives_);
            if (kind == 1) {
                // The kind follows from the site: null goes with "manual" and a known site with
                // "personal", so the two columns agree.
                const Json site = sites_.empty() || pick(2) == 0 ? Json() : Json(any(sites_));
                // OR IGNORE drops a row that breaks a uniqueness rule instead of failing. Its id
                // is still remembered, so a later edit or removal may match no row.
                inTransaction("INSERT OR IGNORE INTO map_dive_places" + head +
                                  "dive_id, kind, personal_site_id, name, region, latitude, longitude, source_url) "
                                  "VALUES(?, ?, ?, ?, 1, ?, ?, ?, 'Place', 'Red Sea', 27.1, 34.2, '')",
                              with({diveId, site.is_null() ? "manual" : "personal", site}));
            } else if (kind == 2) {
                inTransaction(
                    "INSERT INTO map_sightings" + head +
                        "dive_id, scientific_name, display_name, source_url, basis, count, uncertain, notes) "
                        "VALUES(?, ?, ?, ?, 1, ?, 'Chromis chromis', 'Damselfish', '', 'own_unknown', ?, 0, '')",
                    with({diveId, 1 + pick(20)}));
            } else {
                inTransaction("INSERT INTO map_dive_buddies" + head +
                                  "dive_id, name_snapshot, sort_order) VALUES(?, ?, ?, ?, 1, ?, 'Kim', ?)",
                              with({diveId, pick(5)}));
            }
        } else if (kind == 4) {
            inTransaction(
                "INSERT INTO certifications(id, owner_id, created_at, updated_at, revision, organization, "
                "title, issued_on) VALUES(?, ?, ?, ?, 1, 'PADI', ?, '2020-01-01')",
                with({"Card " + std::to_string(pick(9))}));
        } else {
            if (certifications_.empty()) return;
            // The hash only has to have the right length: one hex digit repeated 64 times, so a
            // draw of 10 gives 64 times the letter a.
            inTransaction(
                "INSERT INTO certification_attachments(id, owner_id, created_at, updated_at, revision, "
                "certificate_id, original_name, mime_type, byte_size, sha256, role, sort_order) "
                "VALUES(?, ?, ?, ?, 1, ?, 'card.png', 'image/png', 100, ?, 'front', 0)",
                with({any(certifications_), std::string(64, "0123456789abcdef"[pick(16)])}));
        }
        ids->push_back(id);
    }
    // The service's answer to one push batch of each copy, decided the same way
    // for both: accepted, rejected, or a conflict with another or an equal version.
    void pushAndAcknowledge() {
        // Drawn before the batches are built, because the lambda runs once for each copy and must
        // decide alike. Decisions go by position, so both batches have to list their operations in
        // the same order; a batch of more than 60 starts over.
        std::vector<int> decisions;
        for (int i = 0; i < 60; ++i) decisions.push_back(pick(10));
        action_ = "push";
        syncOnBoth([&](SyncDatabase& s) {
            const Json batch = s.batch();
            Json results = Json::array();
            int i = 0;
            for (const Json& operation : batch["operations"]) {
                const int decision = decisions[std::size_t(i++) % decisions.size()];
                // Ends one to three above the base revision: base 4 with decision 5 gives 4 + 1 +
                // 2 = 7.
                const std::int64_t revision = operation["base_revision"].get<std::int64_t>() + 1 + decision % 3;
                const std::string type = operation["entity_type"].get<std::string>();
                const bool core =
                    type == "dive" || type == "profile" || type == "equipment" || type == "field_definition";
                // Answers with the id found in this copy's own batch, as the ids are the part that
                // bookkeeping() does not compare.
                Json result{{"operation_id", operation["operation_id"]}};
                // For core types 0 to 4 accept, 5 rejects and 6 to 9 report a conflict. For the
                // other types 6 to 9 accept as well, so they get no conflict.
                if (decision < 6 || !core) {
                    result["status"] = decision == 5 ? "rejected" : "accepted";
                    if (decision == 5) result["error"] = "quota_exceeded";
                    result["revision"] = revision;
                    result["sequence"] = revision;
                } else {
                    Json payload = operation["payload"];
                    // Decision 9 sends back the operation's own payload, which is the conflict
                    // with an equal version. Decisions 6 to 8 rename the object: a dive by its
                    // title, the other core types by their name.
                    if (decision != 9) {
                        Json& row = payload["row"];
                        row[type == "dive" ? "title" : "name"] = "Remote " + std::to_string(decision);
                    }
                    result["status"] = "conflict";
                    result["current"] =
                        Json{{"entity_type", type},  {"object_id", operation["object_id"]}, {"revision", revision},
                             {"sequence", revision}, {"deleted", operation["deleted"]},     {"payload", payload}};
                }
                results.push_back(result);
            }
            s.acknowledge(batch, Json{{"protocol_version", 3}, {"results", results}});
        });
    }
    // A pulled page with newer versions of a few core objects: changed ones,
    // equal ones (which confirm a local change) and a removal without payload.
    void pullPage() {
        // Looking at one copy is enough, since the test stops at the first step after which the
        // two differ.
        sql::Database view(journaled_);
        // The fixed order makes a drawn index mean the same object in a repeated run.
        const Json known = view.query(
            "SELECT entity_type, object_id, server_revision, local_payload FROM sync_objects WHERE entity_type IN "
            "('dive', 'profile', 'equipment', 'field_definition') ORDER BY entity_type, object_id");
        if (known.empty()) return;
        Json changes = Json::array();
        std::set<std::string> used;
        for (int i = 0, n = 1 + pick(3); i < n; ++i) {
            const Json& object = known[std::size_t(pick(int(known.size())))];
            const std::string type = object["entity_type"].get<std::string>();
            // An object drawn a second time is skipped, so a page has at most one change for an
            // object and may be shorter than n.
            if (!used.insert(object["object_id"].get<std::string>()).second) continue;
            // One or two above the revision last known from the service, so a known revision of 3
            // becomes 4 or 5 and the change counts as newer.
            const std::int64_t revision = object["server_revision"].get<std::int64_t>() + 1 + pick(2);
            Json record{{"entity_type", type},
                        {"object_id", object["object_id"]},
                        {"revision", revision},
                        {"sequence", revision},
                        {"deleted", false}};
            const int shape = pick(5);
            // Shape 0 removes equipment but falls through to a rename for the other types. Shape 1
            // leaves the local payload as it is, and the remaining shapes rename it.
            if (shape == 0 && type == "equipment") {
                record["deleted"] = true;
                record["payload"] = nullptr;
            } else {
                Json payload = decodeSyncMap(object["local_payload"].get<std::string>());
                if (shape != 1) payload["row"][type == "dive" ? "title" : "name"] = "Pulled " + std::to_string(shape);
                record["payload"] = payload;
            }
            changes.push_back(record);
        }
        action_ = "pull " + syncJson(changes).substr(0, 200);
        syncOnBoth([&](SyncDatabase& s) {
            // The three calls form one pull inside one transaction: begin, stage the page, finish.
            // The page says that nothing more follows, and its cursor is the one handed to
            // finishPull().
            s.beginPull();
            s.stage(Json{{"protocol_version", 3}, {"changes", changes}, {"next_cursor", "c"}, {"has_more", false}});
            s.finishPull("c");
        });
    }
    // The first conflict by key, decided one way for both copies.
    void resolveConflict() {
        const bool keepLocal = pick(2) == 0;
        action_ = std::string("resolve ") + (keepLocal ? "keeping local" : "taking the service's");
        syncOnBoth([&](SyncDatabase& s) {
            // Read inside the lambda from the copy at hand, so that resolve() gets the expected
            // value which this copy reported. With no conflict open the step does nothing.
            Json conflicts = s.status()["conflicts"];
            if (conflicts.empty()) return;
            std::vector<std::pair<std::string, Json>> keyed;
            for (const Json& c : conflicts)
                keyed.emplace_back(c["entity_type"].get<std::string>() + "/" + c["object_id"].get<std::string>(), c);
            // Sorted by type and id, such as dive/… before equipment/…, so the choice does not
            // depend on the order in which status() lists the conflicts.
            std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            const Json& c = keyed.front().second;
            s.resolve(c["entity_type"], c["object_id"], keepLocal, c["expected"]);
        });
    }
    // Changes made with another program while the application was closed.
    void rawChange() {
        // A kind whose list is still empty leads to the final return and the step changes nothing.
        // The other kinds write with plain connections first and then let an opening capture what
        // was written.
        const int kind = pick(6);
        const std::string now = thalassix::nowTimestamp();
        if (kind == 0 && !dives_.empty()) {
            action_ = "raw retitle";
            rawOnBoth("UPDATE dives SET title=?, updated_at=? WHERE id=?", Json::array({"Raw", now, any(dives_)}));
        } else if (kind == 1 && !sightings_.empty()) {
            action_ = "raw sighting removal";
            rawOnBoth("DELETE FROM map_sightings WHERE id=?", Json::array({any(sightings_)}));
        } else if (kind == 2 && !sites_.empty()) {
            action_ = "raw site removal";
            rawOnBoth("DELETE FROM map_personal_sites WHERE id=?", Json::array({any(sites_)}));
        } else if (kind == 3 && dives_.size() > 1) {
            // A cylinder moved onto another dive by REPLACE: the first dive loses it unseen by delete triggers.
            const std::string target = any(dives_);
            action_ = "raw cylinder move";
            // Takes the cylinder with the lowest rowid, whichever dive it is on, so the target can
            // also be its present owner. With no cylinders the SELECT is empty and nothing is
            // inserted.
            rawOnBoth(
                "INSERT OR REPLACE INTO cylinders(id, created_at, updated_at, revision, dive_id, label, role, "
                "oxygen_pct, helium_pct) SELECT id, created_at, ?, revision+1, ?, label, role, oxygen_pct, "
                "helium_pct FROM cylinders WHERE rowid=(SELECT MIN(rowid) FROM cylinders)",
                Json::array({now, target}));
        } else if (kind == 4 && !equipment_.empty()) {
            action_ = "raw equipment removal";
            rawOnBoth("DELETE FROM equipment WHERE id=?", Json::array({any(equipment_)}));
        } else if (kind == 5 && !dives_.empty()) {
            action_ = "raw buddy";
            rawOnBoth(
                "INSERT INTO map_dive_buddies(id, owner_id, created_at, updated_at, revision, dive_id, "
                "name_snapshot, sort_order) VALUES(?, ?, ?, ?, 1, ?, 'Raw', 1)",
                Json::array({uuid(), kOwner, now, now, any(dives_)}));
        } else {
            return;
        }
        // The next opening of each copy picks it up.
        onBoth([](DiveStore&) {});
    }
    // With three possible values a step often writes the value that is already stored, which the
    // two captures must treat alike.
    void setting() {
        action_ = "setting";
        const char* values[] = {"de", "en", "system"};
        const std::string value = values[pick(3)];
        onBoth([&](DiveStore& store) { store.transaction([&] { store.setting("language", value); }); });
    }

    QTemporaryDir dir_;
    QString journaled_;
    QString reference_;
    // The fixed seed makes a run repeatable, so a failure at some step can be reached again.
    std::mt19937_64 rng_{20261215};
    // Describes the action in progress for the failure messages, and is therefore set before
    // onBoth() runs.
    std::string action_;
    // Ids are added and not taken out, so these lists also hold rows that were removed or whose
    // insert did not take effect.
    std::vector<std::string> dives_, profiles_, equipment_, sites_, places_, sightings_, buddies_, certifications_,
        attachments_;
    // Pairs of field id and kind, kept together so that a value drawn for a field fits it.
    std::vector<std::pair<std::string, std::string>> fields_;
    // Tank ids by dive id, from which cylinders() reuses some. An id may be listed more than once.
    std::map<std::string, std::vector<std::string>> cylindersOf_;
};

TEST_F(Differential, TheJournalKeepsTheBookkeepingOfTheFullCapture) {
    // Compares the copies before any action, so that a difference found later comes from a step
    // and not from the setup.
    ASSERT_EQ(bookkeeping(journaled_), bookkeeping(reference_));
    for (int step = 1; step <= kSteps; ++step) {
        // Moved on before the action draws its timestamps, so a row edited in this step gets a
        // later time than in the step before.
        thalassix::setFixedClock(clock(step));
        const Json refreshBefore[2] = {mapRefresh(journaled_), mapRefresh(reference_)};
        // Gives each outcome one chance in fifteen. Saving a dive has two of them and the map and
        // wallet rows three, counting the default, as later actions depend on the rows they
        // create.
        switch (pick(15)) {
        case 0:
        case 1:
            saveDive();
            break;
        case 2:
            removeDive();
            break;
        case 3:
            removeChildRow();
            break;
        case 4:
            saveField();
            break;
        case 5:
            saveProfile();
            break;
        case 6:
            saveEquipment();
            break;
        case 7:
        case 8:
            mapOrWalletRow();
            break;
        case 9:
            pushAndAcknowledge();
            break;
        case 10:
            pullPage();
            break;
        case 11:
            resolveConflict();
            break;
        case 12:
            rawChange();
            break;
        case 13:
            setting();
            break;
        default:
            mapOrWalletRow();
            break;
        }
        const Json journaled = bookkeeping(journaled_);
        const Json reference = bookkeeping(reference_);
        if (journaled != reference) {
            // Only what differs, so that a failure reads.
            for (const auto& [key, rows] : journaled.items()) {
                if (rows == reference[key]) continue;
                for (const Json& row : rows)
                    if (std::find(reference[key].begin(), reference[key].end(), row) == reference[key].end())
                        ADD_FAILURE() << key << " only journaled: " << row.dump();
                for (const Json& row : reference[key])
                    if (std::find(rows.begin(), rows.end(), row) == rows.end())
                        ADD_FAILURE() << key << " only reference: " << row.dump();
            }
            // Ends the test at this step, since everything after it would start from copies that
            // already differ.
            FAIL() << "step " << step << ": " << action_;
        }
        // Asks whether the step changed the value in both copies or in neither; the values
        // themselves may differ.
        EXPECT_EQ(mapRefresh(journaled_) != refreshBefore[0], mapRefresh(reference_) != refreshBefore[1])
            << "step " << step << ": " << action_;
        // Stops after a failure that does not end the test by itself, such as differing codes in
        // onBoth() or the check just above.
        if (HasFailure()) return;
    }
    // The run reached the paths it is meant to compare.
    const Json last = bookkeeping(journaled_);
    // Guards against a run that agrees because little happened: enough objects must be tracked and
    // some operations must still be waiting.
    EXPECT_GT(last["sync_objects"].size(), 15u);
    EXPECT_FALSE(last["sync_outbox"].empty());
    // The journaled copy kept its journal trusted all along and emptied it at each capture.
    sql::Database journaled(journaled_);
    EXPECT_EQ(journaled.scalar("SELECT COUNT(*) FROM sync_journal"), 0);
    // The state worked out from the file as it is now must equal the one stored there. A
    // difference would mean that the stored state no longer describes this file.
    EXPECT_EQ(thalassix::capture_journal::currentState(journaled, kOwner),
              journaled.scalar("SELECT value FROM sync_metadata WHERE key='capture_journal'").get<std::string>());
}

}  // namespace
}  // namespace thxsync
