/*
 * Runs DiveStore against real SQLite files in a temporary directory and checks both the answers it
 * gives and the rows it leaves behind. The fixture supplies a database path and valid sample
 * records, which the tests copy and then spoil or change in one place. A typical test opens a
 * store, saves through its public calls, and reads the result back through snapshot(), rows() or
 * plain SQL on db(). Refusals are compared as code strings obtained with codeOf, and usually
 * followed by a check that nothing was written. Tests that count captures install their hook
 * before opening a store, because opening a new logbook already runs it.
 */
#include "core/errors.h"
#include "core/fingerprint.h"
#include "core/sqlite.h"
#include "core/store.h"

#include "../rule_code.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <thread>

using namespace thalassix;

namespace {

using thxtest::codeOf;

// Installs a capture hook for the stores built while it lives.
struct HookGuard {
    // The hook is set through a static call, so it is shared state and not tied to one store. The
    // destructor clears it instead of restoring an earlier one, so two guards must not overlap.
    // Declare the guard after the locals its lambda captures, so that the hook is gone before they
    // are.
    explicit HookGuard(DiveStore::CaptureHook hook) { DiveStore::setCaptureHook(std::move(hook)); }
    ~HookGuard() { DiveStore::setCaptureHook(nullptr); }
};

// GoogleTest builds a new fixture object for each test, so each test starts with its own directory
// and no logbook in it. Several stores opened within one test share the file at path_.
class StoreTest : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so no test goes on without a
    // usable directory. The file itself is not made here; the first open() creates it.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath("logbook.sqlite");
    }

    // Each call makes another connection to the same path. A second call therefore shows what the
    // first store really committed, which is how the tests tell stored data from state held in
    // memory.
    DiveStore open() { return DiveStore::open(path_); }

    // The record has no id, so saveDive treats it as a new dive; tests that want an update add the
    // id of a stored dive. It names the columns a new dive needs, so a refusal in a test comes
    // from the one thing that test changed.
    static Json dive(const std::string& date = "2024-06-01") {
        return Json{{"date", date},          {"title", "Reef"},
                    {"status", "completed"}, {"profile_id", DiveStore::kBasicProfileId},
                    {"duration_s", 2700},    {"max_depth_m", 18.0}};
    }
    // The gas shares add up to 32 + 0 = 32 percent, which passes the gas rule. There is no id and
    // no dive_id: the store assigns the first, and the second comes from the dive being saved.
    static Json cylinder(const char* label) {
        return Json{{"label", label},    {"role", "back_gas"}, {"volume_l", 12.0}, {"oxygen_pct", 32.0},
                    {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", 50.0}};
    }
    // Seven keys are given. The stored row has eight, because saveDive adds dive_id, and a
    // caller's extra key is refused with invalid_context.
    static Json context() {
        return Json{{"region", "Red Sea"},
                    {"water_type", "salt"},
                    {"suit_configuration", "5mm"},
                    {"cylinder_configuration", "12l alu"},
                    {"equipment_configuration", "none"},
                    {"ballast_grams", 4500},
                    {"ballast_feedback", "balanced"}};
    }
    // The result is a new array that keeps the order of the input and is empty when nothing
    // matches. A row without the key makes at() throw, so a misspelt column fails the test instead
    // of looking like no match.
    static Json rowsWhere(const Json& rows, const char* key, const std::string& value) {
        Json found = Json::array();
        for (const Json& r : rows)
            if (r.at(key) == value) found.push_back(r);
        return found;
    }

    // The directory and its files are deleted with the fixture, which happens after the local
    // stores of the test body have been destroyed and their connections released.
    QTemporaryDir dir_;
    QString path_;
};

TEST_F(StoreTest, NewLogbookHasTheSchemaAndSeededProfiles) {
    int captures = 0;
    HookGuard hook([&](sql::Database&) { ++captures; });
    Json profilesBefore;
    {
        DiveStore store = open();
        sql::Database& db = store.db();
        EXPECT_EQ(db.userVersion(), 2);
        EXPECT_EQ(captures, 2);  // one per migration step; the capture decides itself that it has nothing to do
        // Tables that SQLite keeps for itself are filtered out, and so is backup_ledger, so its
        // presence or absence does not affect the comparison. A table added to the schema must be
        // added to the list below in alphabetical order, since the query sorts by name.
        const Json tables = db.query(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
            "AND name<>'backup_ledger' ORDER BY name");
        Json expected = Json::array();
        for (const char* t : {"cylinders", "dive_context", "dive_equipment", "dives", "equipment", "field_definitions",
                              "field_values", "profile_fields", "profiles", "settings"})
            expected.push_back(Json{{"name", t}});
        EXPECT_EQ(tables, expected);
        // Indexes that SQLite makes by itself for PRIMARY KEY and UNIQUE constraints have no SQL
        // text. The condition on sql leaves just those created by a CREATE INDEX statement.
        EXPECT_EQ(
            db.query("SELECT name, tbl_name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL ORDER BY name"),
            (Json::array({Json{{"name", "cylinders_dive"}, {"tbl_name", "cylinders"}},
                          Json{{"name", "dives_date"}, {"tbl_name", "dives"}},
                          Json{{"name", "field_values_number"}, {"tbl_name", "field_values"}}})));
        // The names are compared as one joined string, in the order in which table_info reports
        // them. The test therefore fixes the column order as well as the set of columns, and a
        // column added at another place fails it.
        const std::pair<const char*, const char*> columns[] = {
            {"profiles", "id,created_at,updated_at,revision,deleted_at,name,show_all"},
            {"field_definitions", "id,created_at,updated_at,revision,deleted_at,name,kind,unit,active"},
            {"profile_fields", "profile_id,field_id"},
            {"equipment", "id,created_at,updated_at,revision,deleted_at,name,category,serial,notes"},
            {"dives",
             "id,created_at,updated_at,revision,deleted_at,date,start_time,timezone,title,site,status,"
             "profile_id,duration_s,max_depth_m,notes,source"},
            {"dive_context",
             "dive_id,region,water_type,suit_configuration,cylinder_configuration,"
             "equipment_configuration,ballast_grams,ballast_feedback"},
            {"dive_equipment", "dive_id,equipment_id,name_snapshot"},
            {"cylinders",
             "id,created_at,updated_at,revision,deleted_at,dive_id,label,role,volume_l,oxygen_pct,"
             "helium_pct,start_bar,end_bar"},
            {"field_values", "dive_id,field_id,number_value,text_value,bool_value"},
            {"settings", "key,value"},
        };
        for (const auto& [table, names] : columns) {
            std::string got;
            for (const Json& c : db.query("PRAGMA table_info(" + std::string(table) + ")"))
                got += (got.empty() ? "" : ",") + c.at("name").get<std::string>();
            EXPECT_EQ(got, names) << table;
        }
        profilesBefore = store.rows("profiles");
        ASSERT_EQ(profilesBefore.size(), 2u);
        EXPECT_EQ(profilesBefore[0]["id"], DiveStore::kBasicProfileId);
        EXPECT_EQ(profilesBefore[0]["name"], "Basic");
        EXPECT_EQ(profilesBefore[1]["id"], DiveStore::kTecProfileId);
        EXPECT_EQ(profilesBefore[1]["name"], "TEC Open Circuit");
        for (const Json& p : profilesBefore) {
            EXPECT_EQ(p["revision"], 1);
            EXPECT_EQ(p["show_all"], 1);
            EXPECT_EQ(p["created_at"], p["updated_at"]);
            EXPECT_TRUE(p["deleted_at"].is_null());
        }
        // A table constraint holds: a removed state cannot be stored as revision 0.
        EXPECT_THROW(db.execute("UPDATE profiles SET revision=0"), StorageError);
        store.close();
    }
    // Opening again changes nothing and, on an unbound logbook, runs no transaction.
    DiveStore again = open();
    // The whole rows are compared, so a second seeding or a new updated_at or revision would show
    // up here. The capture count staying at 2 shows that neither migration step ran again.
    EXPECT_EQ(again.rows("profiles"), profilesBefore);
    EXPECT_EQ(captures, 2);

    // A bound logbook captures once at every opening.
    again.db().exec(
        "CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL UNIQUE);"
        "INSERT INTO local_identity VALUES (1, 'a26f5a10-47be-416a-98b0-d946f5bf9735')");
    again.close();
    // The logbook counts as bound once local_identity holds its row. This opening has no migration
    // to run, so the count goes from 2 to 3 through the one capture made for a bound logbook, and
    // depth 0 shows that its transaction has ended.
    DiveStore bound = open();
    EXPECT_EQ(captures, 3);
    EXPECT_EQ(bound.depth(), 0);
}

// A logbook made before the index on the cylinders' dive gets it when it is opened, and one that
// has an index leading with that column already (the sync's, in logbooks bound before) no second one.
TEST_F(StoreTest, ALogbookWithoutTheCylindersIndexGetsItOnOpening) {
    // Origin 'c' marks indexes made by CREATE INDEX, so the automatic ones behind the table's
    // constraints do not appear in the list.
    const auto indexes = [](DiveStore& store) {
        Json names = Json::array();
        for (const Json& row : store.db().query("SELECT name FROM pragma_index_list('cylinders') WHERE origin='c' "
                                                "ORDER BY name"))
            names.push_back(row["name"]);
        return names;
    };
    {
        DiveStore store = open();
        // Dropping the index leaves user_version at 2. The next opening must therefore notice the
        // missing index itself, because no migration step is due that could create it.
        store.db().exec("DROP INDEX cylinders_dive");
    }
    {
        DiveStore store = open();
        EXPECT_EQ(indexes(store), Json::array({"cylinders_dive"}));
        store.db().exec("DROP INDEX cylinders_dive");
        // This index has another name but covers the same column. Opening must look at what an
        // index covers and not at its name, or it would add cylinders_dive beside it and each
        // write would maintain two equal indexes.
        store.db().exec("CREATE INDEX sync_capture_cylinders ON cylinders(dive_id)");
    }
    DiveStore store = open();
    EXPECT_EQ(indexes(store), Json::array({"sync_capture_cylinders"}));
}

TEST_F(StoreTest, EveryNewLogbookSeedsIdenticalProfiles) {
    // Two devices of one account create their logbooks at different moments;
    // the seeded profiles must still be equal row for row.
    Json first;
    {
        DiveStore store = open();
        first = store.rows("profiles");
        store.close();
    }
    // A separate directory stands for the second device, so the two logbooks have no file in
    // common. Equal rows can then come only from fixed ids and a fixed timestamp, not from copied
    // data.
    QTemporaryDir other;
    ASSERT_TRUE(other.isValid());
    DiveStore second = DiveStore::open(other.filePath("logbook.sqlite"));
    EXPECT_EQ(second.rows("profiles"), first);
    for (const Json& p : first) {
        EXPECT_EQ(p["created_at"], DiveStore::kSeedTimestamp);
        EXPECT_EQ(p["updated_at"], DiveStore::kSeedTimestamp);
    }
    // An edit of a seeded profile stamps it with the current time as usual.
    second.saveProfile(Json{{"id", DiveStore::kBasicProfileId}, {"name", "Basic"}}, Json::array());
    // The edited profile is still the first row, so the order of rows() does not follow
    // updated_at. The edit raises the revision from 1 to 2 and leaves created_at at the seed
    // value.
    const Json edited = second.rows("profiles")[0];
    EXPECT_EQ(edited["created_at"], DiveStore::kSeedTimestamp);
    EXPECT_NE(edited["updated_at"], DiveStore::kSeedTimestamp);
    EXPECT_EQ(edited["revision"], 2);
}

TEST_F(StoreTest, ARecordsOwnSnapshotGivesTheFingerprintOfTheWholeSnapshot) {
    DiveStore store = open();
    const std::string field = store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}});
    const std::string gear = store.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string profile = store.saveProfile(Json{{"name", "Reef"}}, Json::array({field}));
    const std::string diveId = store.saveDive(dive(), Json::array({cylinder("Back gas"), cylinder("Stage")}),
                                              Json{{field, 12.5}}, Json::array({gear}), context());
    const std::string other = store.saveDive(dive("2024-06-02"), Json::array({cylinder("Other")}), Json{{field, 3.0}},
                                             Json::array({gear}), Json());
    // A removed cylinder stays in the table but not in the snapshot.
    const Json kept = store.rows("cylinders")[0];
    store.saveDive(Json{{"id", diveId},
                        {"date", "2024-06-01"},
                        {"title", "Reef"},
                        {"status", "completed"},
                        {"profile_id", DiveStore::kBasicProfileId}},
                   Json::array({kept}), Json::object(), Json(), Json());
    // An equipment item and the second dive are removed after being stored, so the cases below
    // also cover ids that exist in a table but are missing from the snapshot.
    const std::string removed = store.saveEquipment(Json{{"name", "Old"}, {"category", "mask"}});
    store.remove("equipment", removed);
    store.remove("dives", other);

    const Json whole = store.snapshot();
    // The cases cover stored records, removed ones, a dive without an id as when a new one is
    // being entered, a seeded profile, and an id that no table holds. The fingerprints must agree
    // in all of them, or an edit begun on one form of the snapshot would look changed when checked
    // against the other.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"dive", diveId},
        {"dive", other},
        {"dive", std::nullopt},
        {"equipment", gear},
        {"equipment", removed},
        {"field", field},
        {"profile", profile},
        {"profile", DiveStore::kBasicProfileId},
        {"dive", "0b1d8a56-1a9f-4a7c-9d7e-1b2c3d4e5f60"}};
    for (const auto& [kind, id] : cases)
        EXPECT_EQ(editFingerprint(store.recordSnapshot(kind, id), kind, id), editFingerprint(whole, kind, id))
            << kind << " " << id.value_or("none");
    // Both calls sit inside codeOf, so the test fixes the code for an unknown kind without saying
    // which of the two raises it.
    EXPECT_EQ(codeOf([&] { editFingerprint(store.recordSnapshot("setting", diveId), "setting", diveId); }),
              "invalid_operation");
}

TEST_F(StoreTest, VersionOneIsMigratedAndNewerIsRefused) {
    std::string diveId;
    {
        DiveStore store = open();
        diveId = store.saveDive(dive(), Json(), Json::object(), Json(), Json());
        // Removing the table that step 2 creates and setting the version back to 1 gives a file in
        // the state before that step, while keeping the dive saved above. The dive must then
        // survive the migration.
        store.db().exec("DROP TABLE dive_context; PRAGMA user_version=1");
    }
    {
        // The connection is opened first and handed to the store, so the test can read the
        // profiles before any migration runs. It also outlives the store, which lets the test use
        // it after store.close().
        sql::Database raw(path_);
        const Json profiles = raw.query("SELECT * FROM profiles");
        DiveStore store(raw);
        EXPECT_EQ(raw.userVersion(), 2);
        EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name='dive_context'"), 1);
        EXPECT_EQ(store.rows("profiles"), profiles);  // step 1 did not run again
        EXPECT_EQ(store.snapshot()["dives"][0]["id"], diveId);
        // The store over a borrowed connection leaves it open for its owner.
        store.close();
        EXPECT_EQ(raw.scalar("SELECT count(*) FROM dives"), 1);
        // Version 3 is one above the newest version the store knows. The connection closes at the
        // end of this block, before the file's bytes are read for the comparison.
        raw.exec("PRAGMA user_version=3");
    }
    QFile file(path_);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The bytes are taken before and after the refused opening. Comparing them shows more than the
    // error code does: the version must be checked before anything is written to the database
    // file, even a harmless change.
    const QByteArray before = file.readAll();
    file.close();
    EXPECT_EQ(codeOf([&] { open(); }), "newer_database");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
}

TEST_F(StoreTest, TwoWorkersOpeningANewFileBothSucceed) {
    // The race exists only while the file is being created, so each round uses a new path. Ten
    // rounds make it likelier that the two threads really meet.
    for (int round = 0; round < 10; ++round) {
        const QString path = dir_.filePath(QString("race-%1.sqlite").arg(round));
        // Both threads wait at the latch until the second has arrived. Without it the first could
        // finish creating the logbook before the other had started, and the test would pass
        // without any contest.
        std::latch start(2);
        std::string failures;
        std::mutex m;
        auto worker = [&] {
            start.arrive_and_wait();
            try {
                DiveStore::open(path).close();
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole program, so the
                // text is collected instead. Both workers may fail at once, hence the lock; the
                // main thread reads the string after both joins and needs none.
                std::lock_guard lock(m);
                failures += e.what();
            }
        };
        std::thread a(worker), b(worker);
        a.join();
        b.join();
        EXPECT_EQ(failures, "") << round;
        // Two profiles and not four: the worker that came second found the logbook already made
        // and did not seed it again.
        EXPECT_EQ(DiveStore::open(path).rows("profiles").size(), 2u);
    }
}

TEST_F(StoreTest, TheLastCloseKeepsAnEmptyLogAndACompleteDatabaseFile) {
    // SQLite keeps the write-ahead log in a file beside the database, named after it with -wal
    // added.
    const QString wal = path_ + "-wal";
    {
        DiveStore store = open();
        store.saveDive(dive(), Json::array({cylinder("Back gas")}), Json::object(), Json(), Json());
        EXPECT_GT(QFileInfo(wal).size(), 0) << "the change lies in the log while the connection is open";
        store.close();
    }
    // The closing checkpoint moved everything into the database file and emptied the kept log.
    ASSERT_TRUE(QFileInfo::exists(wal));
    // QFileInfo gives size 0 for a missing file too, so this line proves an empty log only
    // together with the existence check before it.
    EXPECT_EQ(QFileInfo(wal).size(), 0);
    // Only the database file is copied, without its log. Finding the cylinder in the copy shows
    // that the closed file is complete by itself, which anything that copies a logbook as a single
    // file relies on.
    const QString copy = dir_.filePath("copy.sqlite");
    ASSERT_TRUE(QFile::copy(path_, copy));
    EXPECT_EQ(DiveStore::open(copy).rows("cylinders").size(), 1u);

    // The file removed and made anew at the same path: the empty log left beside it brings nothing back.
    ASSERT_TRUE(QFile::remove(path_));
    DiveStore fresh = open();
    EXPECT_TRUE(fresh.rows("dives").empty());
    EXPECT_EQ(fresh.rows("profiles").size(), 2u);
}

TEST_F(StoreTest, NestedFailureRollsBackOnlyItsLevel) {
    int captures = 0;
    HookGuard hook([&](sql::Database&) { ++captures; });
    DiveStore store = open();
    // Opening the new logbook has already run the hook for its migration steps, so the count
    // starts again here and covers just the transactions below.
    captures = 0;
    store.transaction([&] {
        EXPECT_EQ(store.depth(), 1);
        store.setting("language", "de");
        EXPECT_THROW(store.transaction([&] {
            EXPECT_EQ(store.depth(), 2);
            // ROLLBACK TO fails if no savepoint of that name is open, so the statement checks the
            // naming: depth 1 is the transaction itself, depth 2 is core_1 and depth 3 is core_2.
            // It leaves the savepoint open, so the level can continue and fail on its own below.
            store.db().exec("ROLLBACK TO core_1");  // the first nested level is the savepoint core_1
            store.setting("theme", "dark");
            store.transaction([&] { store.db().exec("ROLLBACK TO core_2"); });
            throw DataValidationException("inner");
        }),
                     DataValidationException);
        EXPECT_EQ(store.depth(), 1);
        EXPECT_TRUE(store.db().inTransaction());
        // The outer level caught the inner failure and goes on writing. The final settings hold
        // language "de" from before the failure and theme "light" from here, while the inner
        // "dark" has gone with its savepoint.
        store.setting("theme", "light");
    });
    EXPECT_EQ(captures, 1);  // only the outermost commit captures
    EXPECT_EQ(store.depth(), 0);
    EXPECT_EQ(store.snapshot()["settings"], (Json{{"language", "de"}, {"theme", "light"}}));

    // A failure at the outermost level undoes the nested levels that succeeded.
    EXPECT_EQ(codeOf([&] {
                  store.transaction([&] {
                      store.setting("language", "en");
                      // This level completes and releases its savepoint, but that is no commit.
                      // The exception thrown after it takes the equipment item away again,
                      // together with the language change.
                      store.transaction([&] { store.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}}); });
                      throw DataValidationException("outer");
                  });
              }),
              "outer");
    EXPECT_EQ(captures, 1);  // a level whose action raised never captures
    EXPECT_EQ(store.depth(), 0);
    EXPECT_FALSE(store.db().inTransaction());
    EXPECT_EQ(store.snapshot()["settings"]["language"], "de");
    EXPECT_TRUE(store.rows("equipment").empty());

    // Values come back from the action.
    EXPECT_EQ(store.transaction([] { return 42; }), 42);
}

TEST_F(StoreTest, CaptureRunsBeforeTheOutermostCommitUnlessSuppressed) {
    bool fail = false;
    int captures = 0;
    Json seen;
    // The hook also runs while the logbook is being opened, so the settings table it reads has to
    // exist by the first migration capture. Later it records the value it finds, which shows
    // whether it ran before or after the change was made.
    HookGuard hook([&](sql::Database& db) {
        ++captures;
        EXPECT_TRUE(db.inTransaction());
        seen = db.scalar("SELECT value FROM settings WHERE key='theme'");  // sees the uncommitted change
        if (fail) throw DataValidationException("capture_failed");
    });
    DiveStore store = open();
    captures = 0;
    store.transaction([&] { store.setting("theme", "dark"); });
    EXPECT_EQ(captures, 1);
    EXPECT_EQ(seen, "dark");

    // From here the hook throws whenever it is called. An error from the capture must reach the
    // caller and undo the user's change, so that no change is committed without having been
    // captured.
    fail = true;
    EXPECT_EQ(codeOf([&] { store.transaction([&] { store.setting("theme", "light"); }); }), "capture_failed");
    EXPECT_EQ(store.snapshot()["settings"]["theme"], "dark");  // the failing capture rolled the change back

    store.setSuppressCapture(true);
    store.transaction([&] { store.setting("theme", "light"); });
    // The count is 2, one good capture and one that threw. The hook is still set to fail, so this
    // commit can succeed only because suppression skips the call altogether.
    EXPECT_EQ(captures, 2);
    EXPECT_EQ(store.snapshot()["settings"]["theme"], "light");
}

TEST_F(StoreTest, OutermostTransactionTakesTheWriteLockAtOnce) {
    DiveStore store = open();
    sql::Database other(path_);
    // With no waiting time the second connection reports a held lock at once. With a longer one
    // the attempt inside the transaction would block first, although the lock cannot be released
    // until that attempt returns.
    other.setBusyTimeout(0);
    // The action writes nothing, so the refusal shows that the lock is taken when the transaction
    // begins and not at its first write. The BEGIN after it succeeds, which shows that the commit
    // released the lock.
    store.transaction([&] { EXPECT_THROW(other.exec("BEGIN IMMEDIATE"), StorageError); });
    other.exec("BEGIN IMMEDIATE");
    other.exec("ROLLBACK");
}

TEST_F(StoreTest, UpsertStampsTheRecordColumns) {
    DiveStore store = open();
    const std::string id =
        store.saveEquipment(Json{{"name", "Regulator"}, {"category", "regulator"}, {"serial", "S1"}});
    // The pattern must match the whole id: lower-case hex, a 4 at the start of the third group and
    // one of 8, 9, a or b at the start of the fourth, which is the form of a random UUID.
    EXPECT_TRUE(QRegularExpression(QRegularExpression::anchoredPattern(
                                       "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))
                    .match(QString::fromStdString(id))
                    .hasMatch());
    const Json first = store.rows("equipment")[0];
    EXPECT_EQ(first["revision"], 1);
    EXPECT_EQ(first["created_at"], first["updated_at"]);
    EXPECT_TRUE(first["deleted_at"].is_null());
    EXPECT_TRUE(
        QRegularExpression(QRegularExpression::anchoredPattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{3}|\d{6})Z)"))
            .match(QString::fromStdString(first["created_at"].get<std::string>()))
            .hasMatch());

    // The next save names a stored id, so it updates the row even though the row is removed. The
    // revision, created_at and deleted_at it carries are ignored: the revision becomes 3 and not
    // 99 or 100, so a caller cannot forge a record's history.
    store.remove("equipment", id);
    EXPECT_EQ(store.saveEquipment(Json{{"id", id},
                                       {"name", "Regulator 2"},
                                       {"revision", 99},
                                       {"created_at", "1999-01-01T00:00:00.000Z"},
                                       {"deleted_at", "1999-01-01T00:00:00.000Z"}}),
              id);
    const Json second = store.rows("equipment")[0];
    EXPECT_EQ(second["created_at"], first["created_at"]);
    EXPECT_EQ(second["revision"], 3);             // insert, removal, update
    EXPECT_TRUE(second["deleted_at"].is_null());  // saving a removed record makes it active again
    EXPECT_EQ(second["name"], "Regulator 2");
    EXPECT_EQ(second["serial"], "S1");  // a column the record did not name stays as stored
    EXPECT_EQ(second["category"], "regulator");

    EXPECT_EQ(codeOf([&] {
                  store.saveEquipment(Json{{"name", "Mask"}, {"category", "mask"}, {"colour", "red"}});
              }),
              "invalid_columns");
    EXPECT_EQ(store.rows("equipment").size(), 1u);
    // A new record without a NOT NULL column fails in the database and writes nothing.
    EXPECT_THROW(store.saveEquipment(Json{{"name", "Mask"}}), StorageError);
    EXPECT_EQ(store.rows("equipment").size(), 1u);
}

TEST_F(StoreTest, DiveRoundTripsWithItsChildRowsAndNumberKinds) {
    DiveStore store = open();
    const std::string decimal = store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
    const std::string integer = store.saveField(Json{{"name", "Dive number"}, {"kind", "integer"}});
    const std::string text = store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}});
    const std::string flag = store.saveField(Json{{"name", "Night"}, {"kind", "boolean"}});
    const std::string day = store.saveField(Json{{"name", "Certified"}, {"kind", "date"}});
    const std::string fins = store.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string suit = store.saveEquipment(Json{{"name", "Suit"}, {"category", "suit"}});

    // The input mixes the kinds of value a form may send: numbers as text, a decimal comma and
    // surrounding blanks. The rules turn them into numbers before storing, so " 18,5 " is read
    // back as the float 18.5 and "2700" as an integer.
    Json input = dive();
    input["start_time"] = "09:30";
    input["max_depth_m"] = " 18,5 ";  // accepted by the rule as 18.5
    input["duration_s"] = "2700";
    Json back = cylinder("Back");
    back["volume_l"] = "11,1";
    const Json values = {{decimal, "12,5"}, {integer, 4.0}, {text, " Ana "}, {flag, true}, {day, "2020-02-29"}};
    // The fins are named twice, yet the dive gets one link for them. The links keep the order of
    // first mention, as the last check of this test shows.
    const std::string id = store.saveDive(input, Json::array({back, cylinder("Stage")}), values,
                                          Json::array({fins, suit, fins}), context());

    const Json snap = store.snapshot();
    // The keys are compared as a list, so their order counts. It is not alphabetical, so the Json
    // type has to keep keys in the order of insertion for this to hold.
    EXPECT_EQ(std::vector<std::string>({"dives", "profiles", "fields", "profile_fields", "equipment", "dive_equipment",
                                        "cylinders", "values", "contexts", "settings"}),
              [&] {
                  std::vector<std::string> keys;
                  for (const auto& item : snap.items()) keys.push_back(item.key());
                  return keys;
              }());
    ASSERT_EQ(snap["dives"].size(), 1u);
    const Json& d = snap["dives"][0];
    EXPECT_EQ(d["id"], id);
    EXPECT_EQ(d["revision"], 1);
    EXPECT_EQ(d["start_time"], "09:30");
    EXPECT_TRUE(d["timezone"].is_null());
    EXPECT_EQ(d["site"], "");
    EXPECT_EQ(d["source"], "manual");
    EXPECT_TRUE(d["max_depth_m"].is_number_float());
    EXPECT_EQ(d["max_depth_m"].get<double>(), 18.5);
    EXPECT_TRUE(d["duration_s"].is_number_integer());
    EXPECT_EQ(d["duration_s"].get<std::int64_t>(), 2700);
    // SQLite stores a type with each value, and typeof shows it. The joined text "realinteger"
    // means that the depth is stored as a real and the duration as an integer, which the values
    // read back alone would not prove.
    EXPECT_EQ(store.db().scalar("SELECT typeof(max_depth_m) || typeof(duration_s) FROM dives"), "realinteger");

    const Json& cyl = snap["cylinders"];
    ASSERT_EQ(cyl.size(), 2u);
    EXPECT_EQ(cyl[0]["label"], "Back");
    EXPECT_EQ(cyl[0]["dive_id"], id);
    EXPECT_TRUE(cyl[0]["volume_l"].is_number_float());
    EXPECT_EQ(cyl[0]["volume_l"].get<double>(), 11.1);
    EXPECT_TRUE(cyl[1]["helium_pct"].is_number_float());
    EXPECT_EQ(cyl[1]["label"], "Stage");

    const Json& ctx = snap["contexts"][0];
    EXPECT_EQ(ctx.size(), 8u);
    EXPECT_EQ(ctx["dive_id"], id);
    const Json given = context();
    for (const auto& item : given.items()) EXPECT_EQ(ctx[item.key()], item.value()) << item.key();
    EXPECT_TRUE(ctx["ballast_grams"].is_number_integer());

    const Json& vals = snap["values"];
    ASSERT_EQ(vals.size(), 5u);
    // at(0) throws when no row has the field, so a value that was not stored fails the test with
    // an error and is not read as null.
    auto value = [&](const std::string& field) { return rowsWhere(vals, "field_id", field).at(0); };
    EXPECT_TRUE(value(decimal)["number_value"].is_number_float());
    EXPECT_EQ(value(decimal)["number_value"].get<double>(), 12.5);
    // An integer field shares the number_value column with decimal fields, so 4.0 is stored as a
    // real as well. The query further down checks that no number_value has been stored as an
    // integer or as text.
    EXPECT_EQ(value(integer)["number_value"].get<double>(), 4.0);
    EXPECT_TRUE(value(integer)["text_value"].is_null());
    EXPECT_EQ(value(text)["text_value"], " Ana ");
    EXPECT_EQ(value(flag)["bool_value"], 1);
    EXPECT_EQ(value(day)["text_value"], "2020-02-29");
    EXPECT_EQ(store.db().scalar("SELECT count(*) FROM field_values WHERE typeof(number_value) NOT IN ('real','null')"),
              0);

    EXPECT_EQ(snap["dive_equipment"],
              (Json::array({Json{{"dive_id", id}, {"equipment_id", fins}, {"name_snapshot", "Fins"}},
                            Json{{"dive_id", id}, {"equipment_id", suit}, {"name_snapshot", "Suit"}}})));
}

TEST_F(StoreTest, DiveSaveReplacesOnlyWhatItCarries) {
    DiveStore store = open();
    const std::string field = store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}});
    const std::string other = store.saveField(Json{{"name", "Current"}, {"kind", "text"}});
    const std::string fins = store.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string id = store.saveDive(dive(), Json::array({cylinder("A"), cylinder("B")}),
                                          Json{{field, 10}, {other, "mild"}}, Json::array({fins}), context());
    const Json before = store.snapshot();

    // None keeps cylinders, links and context; values not named stay.
    Json update = dive();
    update["id"] = id;
    update["title"] = "Wreck";
    // A null argument means leave as it is, whereas an empty list, used further down, means remove
    // them all. Field values behave differently: they are merged by field id, and an empty text
    // clears the one it names, so of the two stored values one remains.
    store.saveDive(update, Json(), Json{{field, ""}}, Json(), Json());
    Json after = store.snapshot();
    EXPECT_EQ(after["dives"][0]["title"], "Wreck");
    EXPECT_EQ(after["dives"][0]["revision"], 2);
    EXPECT_EQ(after["cylinders"], before["cylinders"]);
    EXPECT_EQ(after["contexts"], before["contexts"]);
    EXPECT_EQ(after["dive_equipment"], before["dive_equipment"]);
    ASSERT_EQ(after["values"].size(), 1u);  // the empty text cleared one field
    EXPECT_EQ(after["values"][0]["field_id"], other);

    // Sending one stored cylinder back keeps it; the other is removed, softly.
    Json keep = before["cylinders"][0];
    keep.erase("dive_id");
    store.saveDive(update, Json::array({keep}), Json::object(), Json(), Json());
    after = store.snapshot();
    ASSERT_EQ(after["cylinders"].size(), 1u);
    EXPECT_EQ(after["cylinders"][0]["id"], keep["id"]);
    // The cylinder that was sent back counts as saved and goes from revision 1 to 2 although
    // nothing in it changed. The one left out also reaches 2, because its removal is a change of
    // the row too.
    EXPECT_EQ(after["cylinders"][0]["revision"], 2);
    const Json removed = store.db().query("SELECT * FROM cylinders WHERE deleted_at IS NOT NULL");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0]["revision"], 2);
    EXPECT_EQ(removed[0]["updated_at"], removed[0]["deleted_at"]);

    // A removed cylinder sent again with its id becomes active again.
    Json revived = removed[0];
    revived.erase("dive_id");
    store.saveDive(update, Json::array({keep, revived}), Json::object(), Json(), Json());
    EXPECT_EQ(store.snapshot()["cylinders"].size(), 2u);

    // An empty list removes them all; the rows stay in the table.
    store.saveDive(update, Json::array(), Json::object(), Json::array(), Json());
    after = store.snapshot();
    EXPECT_TRUE(after["cylinders"].empty());
    EXPECT_TRUE(after["dive_equipment"].empty());
    // The snapshot shows no cylinders, but both rows remain with deleted_at set. Code that counts
    // or reads the table directly has to filter on that column.
    EXPECT_EQ(store.db().scalar("SELECT count(*) FROM cylinders"), 2);

    // The context is replaced as a whole; a dive_id in it is replaced by the dive's id.
    Json ctx = context();
    // The owner of a context is decided by the dive being saved and not by the caller's map. This
    // dive_id is replaced without an error, unlike an unknown extra key, which is refused.
    ctx["dive_id"] = "somebody-else";
    ctx["ballast_grams"] = nullptr;
    ctx["water_type"] = nullptr;
    store.saveDive(update, Json(), Json::object(), Json(), ctx);
    after = store.snapshot();
    ASSERT_EQ(after["contexts"].size(), 1u);
    EXPECT_EQ(after["contexts"][0]["dive_id"], id);
    EXPECT_TRUE(after["contexts"][0]["ballast_grams"].is_null());
}

TEST_F(StoreTest, DiveSaveFailuresWriteNothing) {
    DiveStore store = open();
    const std::string field = store.saveField(Json{{"name", "Visibility"}, {"kind", "integer"}});
    const std::string first = store.saveDive(dive(), Json::array({cylinder("A")}), Json::object(), Json(), Json());
    const std::string cylinderOfFirst = store.snapshot()["cylinders"][0]["id"];
    const Json before = store.snapshot();

    Json withId = cylinder("A");
    withId["id"] = "5f0c7a5e-1111-4111-8111-111111111111";
    // The id belongs to a cylinder of the first dive, while the dive being saved is new. Accepting
    // it would move the cylinder from one dive to the other without either being asked.
    Json foreign = cylinder("B");
    foreign["id"] = cylinderOfFirst;
    Json ctxExtra = context();
    ctxExtra["visibility"] = "good";
    Json badContext = context();
    badContext["region"] = nullptr;
    Json badCylinder = cylinder("C");
    // The shares are possible one by one but add up to 90 + 20 = 110 percent, so the rule has to
    // look at the sum.
    badCylinder["oxygen_pct"] = 90;
    badCylinder["helium_pct"] = 20;
    Json badDive = dive();
    // 2024 is a leap year, so February has 29 days. The text has the right form, and only a check
    // against the calendar refuses it.
    badDive["date"] = "2024-02-30";
    Json stringId = dive();
    stringId["id"] = 5;
    Json extraColumn = dive();
    extraColumn["colour"] = "blue";

    struct Case {
        const char* what;
        Json dive, cylinders, values, equipment, context;
        const char* code;
    };
    // Some cases contain several faults at once and expect the code of the first rule reached.
    // They fix the order of checking as dive, context, then cylinders, which decides the message a
    // user sees. The gas case puts a valid cylinder before the bad one, so a save that stopped
    // halfway would leave a row behind.
    const Case cases[] = {
        {"duplicate cylinder id", dive(), Json::array({withId, withId}), Json::object(), Json(), Json(),
         "duplicate_id"},
        {"cylinder of another dive", dive(), Json::array({foreign}), Json::object(), Json(), Json(),
         "invalid_references"},
        {"eighth context key", dive(), Json(), Json::object(), Json(), ctxExtra, "invalid_context"},
        {"unknown field", dive(), Json(), Json{{"nope", 1}}, Json(), Json(), "unknown_field"},
        {"not an integer", dive(), Json(), Json{{field, "1,5"}}, Json(), Json(), "invalid_integer"},
        {"unknown equipment", dive(), Json(), Json::object(), Json::array({"nope"}), Json(), "unknown_equipment"},
        {"dive rules come first", badDive, Json::array({badCylinder}), Json::object(), Json(), badContext,
         "invalid_date"},
        {"then the context rules", dive(), Json::array({badCylinder}), Json::object(), Json(), badContext,
         "invalid_context"},
        {"then each cylinder", dive(), Json::array({cylinder("A"), badCylinder}), Json::object(), Json(), Json(),
         "invalid_gas"},
        {"unknown column", extraColumn, Json(), Json::object(), Json(), Json(), "invalid_columns"},
        {"id that is no text", stringId, Json(), Json::object(), Json(), Json(), "invalid_id"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { store.saveDive(c.dive, c.cylinders, c.values, c.equipment, c.context); }), c.code)
            << c.what;
        EXPECT_EQ(store.depth(), 0);
        EXPECT_EQ(store.snapshot(), before) << c.what;
        // The snapshot leaves out removed rows, so it could hide a dive that was written and then
        // marked as removed. Counting the table's rows closes that gap.
        EXPECT_EQ(store.db().scalar("SELECT count(*) FROM dives"), 1) << c.what;
    }
    // A missing NOT NULL column of a new dive fails in the database, unchanged.
    Json untitled = dive();
    // A missing title and a null title take different paths: the missing one reaches the NOT NULL
    // constraint and gives a StorageError, while a null one is refused by the rules with
    // invalid_text.
    untitled.erase("title");
    EXPECT_THROW(store.saveDive(untitled, Json(), Json::object(), Json(), Json()), StorageError);
    EXPECT_EQ(store.snapshot(), before);
    (void)first;
}

// A value of a type its column cannot hold, in any column of any save (the dive, a cylinder, a
// profile, a field, an equipment item), is taken or refused with a code, never with a failure of
// the database's own; a refusal writes nothing.
TEST_F(StoreTest, WrongTypedValuesInEveryColumnAreRefusedWithACode) {
    DiveStore store = open();
    const std::string field = store.saveField(Json{{"name", "Visibility"}, {"kind", "integer"}});
    const std::string item = store.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string profile = store.saveProfile(Json{{"name", "Cave"}}, Json::array());
    const std::string diveId = store.saveDive(dive(), Json(), Json::object(), Json(), Json());
    // Each entry pairs a complete valid record with the call that saves it. New and stored dives
    // are listed separately, since an insert and an update treat the columns a record names in
    // different ways.
    const struct {
        const char* name;
        Json record;
        std::function<void(const Json&)> save;
    } saves[] = {
        {"new dive", dive(), [&](const Json& r) { store.saveDive(r, Json(), Json::object(), Json(), Json()); }},
        {"stored dive",
         [&] {
             Json d = dive();
             d["id"] = diveId;
             return d;
         }(),
         [&](const Json& r) { store.saveDive(r, Json(), Json::object(), Json(), Json()); }},
        {"cylinder", cylinder("A"),
         [&](const Json& r) { store.saveDive(dive(), Json::array({r}), Json::object(), Json(), Json()); }},
        {"profile", Json{{"id", profile}, {"name", "Cave"}, {"show_all", 0}},
         [&](const Json& r) { store.saveProfile(r, Json::array()); }},
        {"field", Json{{"id", field}, {"name", "Visibility"}, {"kind", "integer"}, {"unit", "m"}, {"active", 1}},
         [&](const Json& r) { store.saveField(r); }},
        {"equipment", Json{{"id", item}, {"name", "Fins"}, {"category", "fins"}, {"serial", ""}, {"notes", ""}},
         [&](const Json& r) { store.saveEquipment(r); }},
    };
    // Not each value is wrong for each column: 1.5 is a fair depth, for instance. The loop
    // therefore accepts a successful save as well and rules out just an error without a code. The
    // unsigned maximum, 18446744073709551615, lies beyond SQLite's signed 64-bit integers.
    const Json wrong[] = {
        nullptr, std::numeric_limits<std::uint64_t>::max(), Json::array({"x"}), Json{{"a", 1}}, 2, -1, true, 1.5};
    for (const auto& save : saves) {
        for (const auto& [column, value] : save.record.items()) {
            if (column == "id") continue;
            for (const Json& given : wrong) {
                Json record = save.record;
                record[column] = given;
                // The snapshot is taken again for each value, because an accepted value changes
                // the store and the next refusal must be compared with the state just before it.
                const Json before = store.snapshot();
                const std::string code = codeOf([&] { save.save(record); });
                EXPECT_NE(code, "<other>") << save.name << " " << column << " = " << given.dump();
                if (!code.empty()) EXPECT_EQ(store.snapshot(), before) << save.name << " " << column;
            }
        }
    }
    // The column's code, as each rule names it.
    const auto diveWith = [](const char* column, const Json& value) {
        Json d = dive();
        d[column] = value;
        return d;
    };
    const struct {
        const char* what;
        std::function<void()> save;
        const char* code;
    } named[] = {
        {"null title", [&] { store.saveDive(diveWith("title", nullptr), Json(), Json::object(), Json(), Json()); },
         "invalid_text"},
        {"unsigned past the signed range in a text",
         [&] {
             store.saveEquipment(
                 Json{{"name", "Mask"}, {"category", "mask"}, {"notes", std::numeric_limits<std::uint64_t>::max()}});
         },
         "invalid_text"},
        {"show_all 2",
         [&] {
             store.saveProfile(Json{{"name", "Reef"}, {"show_all", 2}}, Json::array());
         },
         "invalid_boolean"},
        {"active -1",
         [&] {
             store.saveField(Json{{"name", "Sea"}, {"kind", "text"}, {"active", -1}});
         },
         "invalid_boolean"},
        {"profile id null",
         [&] { store.saveDive(diveWith("profile_id", nullptr), Json(), Json::object(), Json(), Json()); },
         "invalid_references"},
        {"equipment id a map",
         [&] {
             store.saveDive(dive(), Json(), Json::object(), Json::array({Json{{"id", item}}}), Json());
         },
         "unknown_equipment"},
        {"field id a list",
         [&] {
             store.saveProfile(Json{{"name", "Wreck"}}, Json::array({Json::array({field})}));
         },
         "unknown_field"},
    };
    for (const auto& c : named) EXPECT_EQ(codeOf(c.save), c.code) << c.what;
}

TEST_F(StoreTest, EquipmentLinksKeepTheirFirstName) {
    DiveStore store = open();
    const std::string fins = store.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string id = store.saveDive(dive(), Json(), Json::object(), Json::array({fins}), Json());
    // The item is renamed after it was linked. The link made earlier keeps "Fins" as its
    // name_snapshot even when the dive is saved with a new list, while the mask linked for the
    // first time takes its present name.
    store.saveEquipment(Json{{"id", fins}, {"name", "Jet fins"}});
    const std::string mask = store.saveEquipment(Json{{"name", "Mask"}, {"category", "mask"}});
    Json update = dive();
    update["id"] = id;
    store.saveDive(update, Json(), Json::object(), Json::array({mask, fins}), Json());
    EXPECT_EQ(store.snapshot()["dive_equipment"],
              (Json::array({Json{{"dive_id", id}, {"equipment_id", mask}, {"name_snapshot", "Mask"}},
                            Json{{"dive_id", id}, {"equipment_id", fins}, {"name_snapshot", "Fins"}}})));
    // A removed item can still be linked.
    store.remove("equipment", mask);
    store.saveDive(update, Json(), Json::object(), Json::array({mask}), Json());
    EXPECT_EQ(store.snapshot()["dive_equipment"].size(), 1u);
    // One item is left in the snapshot's equipment, the fins. The link to the removed mask stays
    // in dive_equipment, so a reader of the snapshot cannot expect each link to have its item
    // there and needs name_snapshot for the name.
    EXPECT_TRUE(store.snapshot()["equipment"].size() == 1u);
}

TEST_F(StoreTest, RemovedDivesLeaveTheSnapshotButStayStored) {
    DiveStore store = open();
    const std::string older = store.saveDive(dive("2024-01-01"), Json(), Json::object(), Json(), Json());
    const std::string a =
        store.saveDive(dive("2024-06-01"), Json::array({cylinder("A")}), Json::object(), Json(), context());
    const std::string b = store.saveDive(dive("2024-06-01"), Json(), Json::object(), Json(), Json());
    // Same date: the newest created first, whatever the storage order.
    store.db().execute("UPDATE dives SET created_at=? WHERE id=?", Json::array({"2024-06-02T11:00:00.000Z", a}));
    // Dive a was saved first but is given the later creation time, 11:00 against 10:00. The
    // expected order a, b, older can then come only from sorting by date and created_at, newest
    // first, and not from the order of insertion.
    store.db().execute("UPDATE dives SET created_at=? WHERE id=?", Json::array({"2024-06-02T10:00:00.000Z", b}));
    Json ids = Json::array();
    const Json listed = store.snapshot()["dives"];
    for (const Json& d : listed) ids.push_back(d["id"]);
    EXPECT_EQ(ids, Json::array({a, b, older}));

    store.remove("dives", a);
    // The row is read with SQL because the snapshot no longer lists a removed dive. Removing it a
    // second time is not ignored: the revision goes from 2 to 3 and the removal is stamped again.
    const Json first = store.db().queryOne("SELECT * FROM dives WHERE id=?", Json::array({a})).value();
    store.remove("dives", a);
    const Json second = store.db().queryOne("SELECT * FROM dives WHERE id=?", Json::array({a})).value();
    EXPECT_EQ(first["revision"], 2);
    EXPECT_EQ(second["revision"], 3);
    EXPECT_FALSE(second["deleted_at"].is_null());
    // Both removals may fall within the same clock tick, so equal stamps are allowed. The text
    // form puts the year first, so comparing the strings compares the times.
    EXPECT_GE(second["deleted_at"].get<std::string>(), first["deleted_at"].get<std::string>());

    const Json snap = store.snapshot();
    EXPECT_EQ(snap["dives"].size(), 2u);
    EXPECT_TRUE(rowsWhere(snap["dives"], "id", a).empty());
    // The removed dive's own child rows are left as they are.
    EXPECT_EQ(snap["cylinders"].size(), 1u);
    EXPECT_EQ(snap["contexts"].size(), 1u);
    EXPECT_EQ(store.rows("dives").size(), 3u);
    // The second argument leaves out the removed rows: three dives are stored and two are active.
    EXPECT_EQ(store.rows("dives", true).size(), 2u);

    // Table names are checked against a fixed set, and the set for removal is narrower than the
    // one for reading, since rows("profiles") works elsewhere. An unknown id, in contrast, is no
    // error and changes nothing.
    EXPECT_EQ(codeOf([&] { store.remove("profiles", DiveStore::kBasicProfileId); }), "invalid_table");
    EXPECT_EQ(codeOf([&] { store.remove("dives", "no-such-id"); }), "");
    EXPECT_EQ(codeOf([&] { store.rows("sqlite_master"); }), "invalid_table");
}

TEST_F(StoreTest, FieldsProfilesAndSettings) {
    DiveStore store = open();
    EXPECT_EQ(codeOf([&] { store.saveField(Json{{"name", "  "}, {"kind", "text"}}); }), "name_required");
    EXPECT_EQ(codeOf([&] { store.saveField(Json{{"name", "Depth"}, {"kind", "number"}}); }), "invalid_field_type");
    const std::string a = store.saveField(Json{{"name", "A"}, {"kind", "text"}});
    EXPECT_EQ(codeOf([&] {
                  // No dive holds a value for this field yet, and still its kind cannot be
                  // changed. Name and active may be changed while the kind stays the same, as the
                  // next save shows.
                  store.saveField(Json{{"id", a}, {"name", "A"}, {"kind", "decimal"}});
              }),
              "field_type_locked");
    store.saveField(Json{{"id", a}, {"name", "A2"}, {"kind", "text"}, {"active", 0}});
    const std::string b = store.saveField(Json{{"name", "B"}, {"kind", "boolean"}});
    Json fields = store.snapshot()["fields"];
    ASSERT_EQ(fields.size(), 2u);  // an inactive field is still listed
    EXPECT_EQ(fields[0]["active"], 0);
    EXPECT_EQ(fields[0]["revision"], 2);

    EXPECT_EQ(codeOf([&] { store.saveProfile(Json{{"name", ""}}, Json::array()); }), "name_required");
    // The field list a, b, a gives two links, with the repeat dropped. A later save replaces the
    // list as a whole, so sending just b takes a out of the profile.
    const std::string profile = store.saveProfile(Json{{"name", "Cave"}, {"show_all", 0}}, Json::array({a, b, a}));
    EXPECT_EQ(store.snapshot()["profile_fields"], (Json::array({Json{{"profile_id", profile}, {"field_id", a}},
                                                                Json{{"profile_id", profile}, {"field_id", b}}})));
    store.saveProfile(Json{{"id", profile}, {"name", "Cave"}}, Json::array({b}));
    EXPECT_EQ(store.snapshot()["profile_fields"], (Json::array({Json{{"profile_id", profile}, {"field_id", b}}})));
    // A field id without a definition fails at the insert through the foreign key.
    EXPECT_THROW(store.saveProfile(Json{{"id", profile}, {"name", "Cave"}}, Json::array({"missing"})), StorageError);
    // The failed save had a new list to put in place of the old one. The old link to b is still
    // there, so the replacement is undone together with the failed insert, and the profile does
    // not end up without fields.
    EXPECT_EQ(store.snapshot()["profile_fields"].size(), 1u);
    EXPECT_EQ(store.snapshot()["profiles"].size(), 3u);
    EXPECT_EQ(codeOf([&] { store.saveEquipment(Json{{"name", nullptr}, {"category", "x"}}); }), "name_required");

    EXPECT_TRUE(store.snapshot()["settings"].empty());
    // The three pairs differ in their fault: a known key with a value that is not offered, an
    // unknown key, and a value that is valid for language but not for theme. Values are therefore
    // checked per key.
    for (const auto& [key, value] : {std::pair{"language", "fr"}, {"font", "system"}, {"theme", "de"}})
        EXPECT_EQ(codeOf([&] { store.setting(key, value); }), "invalid_setting") << key;
    store.setting("theme", "dark");
    store.setting("theme", "system");
    store.setting("language", "en");
    EXPECT_EQ(store.snapshot()["settings"], (Json{{"theme", "system"}, {"language", "en"}}));
    // Three calls leave two rows, because setting theme again replaces its value and adds no
    // second row for the key.
    EXPECT_EQ(store.db().scalar("SELECT count(*) FROM settings"), 2);
}

}  // namespace
