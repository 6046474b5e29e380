/*
 * Runs the named operations against a logbook file in a temporary folder and checks the snapshot
 * an operation answers or the code it fails with. A recurring pattern is to read the logbook, make
 * an operation fail, and read again to see that the refusal left the rows alone. Operations
 * receive the path and not an open store, so state passes from one step to the next through the
 * database file and the recovery folder beside it. Where a test must prepare or inspect the file
 * itself, it opens its own SQLite connection on the same path. The leftovers test does without the
 * fixture, because its folders need content before their first opening.
 */
#include "account/account_library.h"
#include "core/closing.h"
#include "core/errors.h"
#include "core/fingerprint.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "import/import_commit.h"
#include "operations/repository.h"
#include "repository_fixture.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

// The builders are static so that code without a fixture instance can call them, as the default
// members of the Records struct further down do.
class RepositoryTest : public RepositoryFixture {
protected:
    // Writes the owner straight into the database through a connection that closes on return. A
    // dive's initial place is refused with account_assignment_required until this has run.
    void stampOwner(const std::string& owner) {
        sql::Database db(path_);
        // Running this twice, or on a logbook that already has the table, must not fail, hence IF
        // NOT EXISTS.
        db.exec(
            "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
            "owner_id TEXT NOT NULL UNIQUE)");
        // The slot is the primary key and may hold only 1, so a second call replaces the owner
        // instead of adding a row.
        db.execute("INSERT OR REPLACE INTO local_identity VALUES(1,?)", Json::array({owner}));
    }

    // Sorted by name, which the restore test relies on when it takes the second entry as the later
    // copy. The pattern leaves out names ending in .json.partial, and a folder that does not exist
    // yet gives an empty list.
    QStringList recoveryFiles() const {
        return QDir(dir_.filePath("recovery")).entryList({"*.json"}, QDir::Files, QDir::Name);
    }

    // Has no id, so a save adds a new dive. A row taken from a snapshot carries its id, and saving
    // that one updates the stored dive.
    static Json dive(const std::string& title = "Reef") {
        return Json{{"date", "2024-06-01"},  {"title", title},
                    {"status", "completed"}, {"profile_id", DiveStore::kBasicProfileId},
                    {"duration_s", 2700},    {"max_depth_m", 18.0}};
    }
    static Json cylinder(const char* label) {
        return Json{{"label", label},    {"role", "back_gas"}, {"volume_l", 12.0}, {"oxygen_pct", 32.0},
                    {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", 50.0}};
    }
    // The default for the cylinders becomes a JSON null, which the operation tells apart from an
    // empty list. The values map is included even when empty, because a dive save without it fails
    // with invalid_argument.
    static Json diveArgs(const Json& row, const Json& cylinders = nullptr) {
        return Json{{"dive", row}, {"cylinders", cylinders}, {"values", Json::object()}};
    }
    // Without an id, saving the same name twice gives two records; the test that counts rows over
    // four rounds depends on that.
    static Json equipment(const char* name) { return Json{{"name", name}, {"category", "fins"}}; }
};

// Takes one logbook through the operations in order of dependency: the ids of the equipment and
// the field come out of the answered snapshots and go into the profile and the dive that refer to
// them.
TEST_F(RepositoryTest, EveryOperationAnswersTheFreshSnapshot) {
    Json snap = run("read");
    // A logbook that has just been created already holds two profiles, so the one saved below
    // makes three.
    EXPECT_EQ(snap["profiles"].size(), 2u);
    EXPECT_TRUE(snap["dives"].empty());

    snap = run("equipment", equipment("Fins"));
    ASSERT_EQ(snap["equipment"].size(), 1u);
    const std::string fins = snap["equipment"][0]["id"];

    snap = run("field", Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
    ASSERT_EQ(snap["fields"].size(), 1u);
    const std::string field = snap["fields"][0]["id"];

    // The list names the same field twice; the save accepts the repetition and still adds one
    // profile, 2 + 1 = 3.
    snap = run("profile", Json{{"profile", Json{{"name", "Cave"}}}, {"fields", Json::array({field, field})}});
    ASSERT_EQ(snap["profiles"].size(), 3u);

    Json args = diveArgs(dive(), Json::array({cylinder("A"), cylinder("B")}));
    args["values"] = Json{{field, 12.5}};
    args["equipment"] = Json::array({fins});
    // A null context is accepted, and so is a missing one, as the later saves through diveArgs
    // show.
    args["context"] = nullptr;
    snap = run("dive", args);
    ASSERT_EQ(snap["dives"].size(), 1u);
    EXPECT_EQ(snap["cylinders"].size(), 2u);
    EXPECT_EQ(snap["dive_equipment"].size(), 1u);
    EXPECT_EQ(snap["values"].size(), 1u);
    // This is a copy, so its id stays available for the removal at the end although snap is
    // overwritten several times in between.
    Json row = snap["dives"][0];

    // Cylinders none keeps the stored ones, an empty list removes them.
    row["title"] = "Wreck";
    snap = run("dive", diveArgs(row));
    EXPECT_EQ(snap["dives"][0]["title"], "Wreck");
    EXPECT_EQ(snap["cylinders"].size(), 2u);
    // The row comes from the latest snapshot, so this save differs from the stored dive in its
    // cylinders alone.
    snap = run("dive", diveArgs(snap["dives"][0], Json::array()));
    EXPECT_TRUE(snap["cylinders"].empty());

    snap = run("setting", Json{{"key", "language"}, {"value", "en"}});
    EXPECT_EQ(snap["settings"]["language"], "en");

    // This operation answers the backup as a JSON string rather than a snapshot, so the text has
    // to be parsed before its members can be read. The core's own document sits inside the app's
    // document under data.core, with a format name of its own.
    const Json backup = run("backup");
    ASSERT_TRUE(backup.is_string());
    const Json document = parseJson(backup.get<std::string>());
    EXPECT_EQ(document["format"], "Thalassix-App");
    EXPECT_EQ(document["data"]["core"]["format"], "Thalassix");

    snap = run("remove", Json{{"table", "dives"}, {"id", row["id"]}});
    EXPECT_TRUE(snap["dives"].empty());
    // The table name decides here: profiles cannot be removed through this operation, whatever id
    // is given.
    EXPECT_EQ(failure("remove", Json{{"table", "profiles"}, {"id", row["id"]}}), "invalid_table");
    EXPECT_EQ(failure("sync", Json::object()), "invalid_operation");
}

// An edit may carry the fingerprint of the record it started from, and the save goes through only
// while the stored record still matches it. The fingerprints are taken from one snapshot and the
// fins are renamed afterwards, so finsBase goes stale while diveBase and profileBase still fit.
TEST_F(RepositoryTest, EditGuardComparesTheRecordInsideTheTransaction) {
    Json snap = run("equipment", equipment("Fins"));
    Json fins = snap["equipment"][0];
    const std::string finsId = fins["id"];
    snap = run("dive", diveArgs(dive()));
    Json diveRow = snap["dives"][0];
    const std::string diveId = diveRow["id"];
    const std::string profileId = DiveStore::kBasicProfileId;

    const std::string finsBase = editFingerprint(snap, "equipment", finsId);
    const std::string diveBase = editFingerprint(snap, "dive", diveId);
    const std::string profileBase = editFingerprint(snap, "profile", profileId);
    // Without an id the fingerprint stands for the absence of a record, which is what an editor
    // creating a new one started from.
    const std::string newBase = editFingerprint(snap, "equipment", std::nullopt);

    // Another editor moves the fins on: the first editor's base is stale now.
    Json moved = fins;
    moved["name"] = "Long fins";
    // The renamed fins carry no _expected_base, so this save is not compared with anything and
    // goes through.
    snap = run("equipment", moved);
    const Json before = snap;

    Json staleEdit = fins;
    staleEdit["name"] = "Short fins";
    staleEdit["_expected_base"] = finsBase;
    Json staleRemove{{"table", "equipment"}, {"id", finsId}, {"_expected_base", finsBase}};
    Json setting{{"key", "language"}, {"value", "en"}, {"_expected_base", finsBase}};
    // Cylinders are no kind a fingerprint can be taken for, so the base can never match and the
    // answer is record_changed, not invalid_table.
    Json unknownTable{{"table", "cylinders"}, {"id", finsId}, {"_expected_base", finsBase}};
    // The base is current here, so the comparison passes and the refusal that remains is the one
    // for the table.
    Json profileRemove{{"table", "profiles"}, {"id", profileId}, {"_expected_base", profileBase}};
    Json restore{{"json", "{}"}, {"_expected_base", finsBase}};
    Json diveWithoutMap{{"values", Json::object()}, {"_expected_base", diveBase}};
    // Setting a language works without a base, as the first test shows; with one, the operation is
    // refused, because a base that cannot be compared must not be ignored silently.
    const struct {
        const char* name;
        std::string op;
        Json args;
        std::string code;
    } cases[] = {
        {"stale edit", "equipment", staleEdit, "record_changed"},
        {"stale removal", "remove", staleRemove, "record_changed"},
        {"table without a kind", "remove", unknownTable, "record_changed"},
        {"setting has no fingerprint", "setting", setting, "invalid_operation"},
        {"restore has no fingerprint", "restore", restore, "invalid_operation"},
        {"profile removal is checked, then refused", "remove", profileRemove, "invalid_table"},
        {"record map missing", "dive", diveWithoutMap, "format:invalid_argument"},
    };
    // The whole snapshot is compared after each case, so a refusal that changed some other record
    // would show as well.
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.op, c.args), c.code) << c.name;
        EXPECT_EQ(run("read"), before) << c.name;
    }
    // A restore that fails later, on its document, does leave a recovery copy. The one above is
    // refused for its base before such a copy is written.
    EXPECT_TRUE(recoveryFiles().isEmpty());

    // A current base saves, and the stored row does not carry the base.
    Json edit = diveRow;
    edit["title"] = "Wreck";
    Json args = diveArgs(edit);
    // For a dive the base sits beside the dive map in the arguments, whereas for equipment it sits
    // in the record, since there the arguments are the record. The dive has not changed since the
    // snapshot, so diveBase still fits.
    args["_expected_base"] = diveBase;
    snap = run("dive", args);
    EXPECT_EQ(snap["dives"][0]["title"], "Wreck");
    EXPECT_FALSE(snap["dives"][0].contains("_expected_base"));

    // A new record is compared with "no record".
    Json created = equipment("Mask");
    created["_expected_base"] = newBase;
    // The base for a new record still holds although the table already contains the fins, because
    // the comparison concerns the one record and not the table. Fins and mask make two.
    EXPECT_EQ(run("equipment", created)["equipment"].size(), 2u);
}

// Arguments of the wrong shape raise a FormatError, which the fixture reports with the prefix
// "format:", unlike the bare code of a broken rule.
TEST_F(RepositoryTest, MistypedArgumentsFailWithoutWriting) {
    const Json before = run("read");
    // Built by hand because diveArgs always adds the values map, and this case needs it missing.
    Json noValues{{"dive", dive()}};
    Json listValues = diveArgs(dive());
    listValues["values"] = Json::array();
    Json cylinderText = diveArgs(dive());
    cylinderText["cylinders"] = "A";
    const struct {
        const char* name;
        std::string op;
        Json args;
    } cases[] = {
        {"missing values", "dive", noValues},
        {"values not a map", "dive", listValues},
        {"dive not a map", "dive", Json{{"dive", "x"}, {"values", Json::object()}}},
        {"cylinders not a list", "dive", cylinderText},
        {"fields not a list", "profile", Json{{"profile", Json{{"name", "Cave"}}}, {"fields", "a"}}},
        {"fields missing", "profile", Json{{"profile", Json{{"name", "Cave"}}}}},
        {"removal without id", "remove", Json{{"table", "dives"}}},
        {"setting value not a text", "setting", Json{{"key", "language"}, {"value", 1}}},
        {"restore without text", "restore", Json{{"json", Json::object()}}},
    };
    // A read follows each case, so a write is traced to the arguments that caused it.
    for (const auto& c : cases) {
        EXPECT_EQ(failure(c.op, c.args), "format:invalid_argument") << c.name;
        EXPECT_EQ(run("read"), before) << c.name;
    }
}

TEST_F(RepositoryTest, OverlappingWorkersBothCommit) {
    // Creates the logbook first, so that the blocker locks a finished database and the workers do
    // not compete over setting it up.
    run("read");
    // A writer holds the database while both workers start; they wait out the
    // busy time-out and each commits its own save.
    {
        sql::Database blocker(path_);
        // IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first
        // statement and hold nobody up.
        blocker.exec("BEGIN IMMEDIATE");
        auto first = repositoryOperation(path_, "equipment", equipment("Fins"));
        auto second = repositoryOperation(path_, "equipment", equipment("Mask"));
        // Gives both operations time to run into the lock before it is released.
        QThread::msleep(300);
        // Must come before the tasks are awaited: the test would otherwise wait for workers that
        // are themselves waiting for this connection.
        blocker.exec("COMMIT");
        const Json a = thxtest::runTask(std::move(first));
        const Json b = thxtest::runTask(std::move(second));
        // The order of the two commits is open, so either answer may hold one row or both. The
        // exact count is checked with a fresh read afterwards.
        EXPECT_GE(a["equipment"].size(), 1u);
        EXPECT_GE(b["equipment"].size(), 1u);
    }
    std::vector<std::string> names;
    const Json snapshot = run("read");
    for (const Json& row : snapshot["equipment"]) names.push_back(row["name"]);
    // Sorted because the rows may have been stored in either order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Fins", "Mask"}));
}

TEST_F(RepositoryTest, AnAnsweredOperationClosesBeforeTheLogbookOpensAgain) {
    const QString wal = path_ + "-wal";
    // Each round adds another "Fins" without an id, so the round number is also the expected row
    // count, 1 to 4.
    for (int round = 1; round <= 4; ++round) {
        const Json snapshot = run("equipment", equipment("Fins"));
        EXPECT_EQ(snapshot["equipment"].size(), size_t(round));
        // A connection opened at once waits for the operation's close: its
        // checkpoint has emptied the kept log file into the database file.
        sql::Database db(path_);
        // Both checks are needed: QFileInfo reports size 0 for a missing file too, so the size
        // alone would not show that the log was kept.
        EXPECT_TRUE(QFileInfo::exists(wal)) << round;
        EXPECT_EQ(QFileInfo(wal).size(), 0) << round;
        EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM equipment"), Json(round)) << round;
    }

    // Operations started back to back, none awaited before the next starts, each commit;
    // the one started next after an answer sees it.
    std::vector<QCoro::Task<Json>> running;
    // Three more rows on top of the four from the rounds; with the knife below the total is 4 + 3
    // + 1 = 8.
    for (const char* name : {"Mask", "Reel", "Torch"})
        running.push_back(repositoryOperation(path_, "equipment", equipment(name)));
    // All three must have answered before the knife is saved, or its snapshot could lack one of
    // them.
    for (auto& task : running) thxtest::runTask(std::move(task));
    const Json answered = run("equipment", equipment("Knife"));
    // Compares what the save answered with what a later read finds, so the answer has to be the
    // committed state.
    EXPECT_EQ(run("read")["equipment"], answered["equipment"]);
    EXPECT_EQ(answered["equipment"].size(), 8u);

    // The shutdown's wait finds every close done; a plain copy of the database file alone holds it all.
    ASSERT_TRUE(sql::waitForPendingCloses(std::chrono::seconds(30)));
    EXPECT_EQ(QFileInfo(wal).size(), 0);
    const QString copy = dir_.filePath("copy.sqlite");
    ASSERT_TRUE(QFile::copy(path_, copy));
    // The copy has no log file beside it. Rows still waiting in the log would be missing here, and
    // the count would stay below 8.
    EXPECT_EQ(sql::Database(copy).scalar("SELECT COUNT(*) FROM equipment"), Json(8));

    // A failing operation has closed its connection before its failure arrives.
    EXPECT_EQ(failure("remove", Json{{"table", "profiles"}, {"id", "x"}}), "invalid_table");
    // With a time-out of zero the wait cannot cover for a close that is still running, so true
    // means that none was pending.
    EXPECT_TRUE(sql::waitForPendingCloses(std::chrono::milliseconds(0)));
}

// Three attempts with the same dive: without an owner, with an owner but a place that has no name,
// and with both in order. After each of the first two the logbook must hold no dive, so the dive
// is not committed ahead of its place.
TEST_F(RepositoryTest, InitialPlaceIsSavedWithTheDiveOrNeither) {
    const Json place{{"kind", "manual"}, {"name", "House reef"}, {"latitude", 27.1}, {"longitude", 33.9}};
    Json args = diveArgs(dive());
    args["initial_place"] = place;
    EXPECT_EQ(failure("dive", args), "account_assignment_required");
    EXPECT_TRUE(run("read")["dives"].empty());

    // From here on the owner is no longer the obstacle, and the next failure comes from the place
    // itself.
    stampOwner(newUuid());
    Json nameless = args;
    nameless["initial_place"] = Json{{"kind", "manual"}};
    EXPECT_EQ(failure("dive", nameless), "invalid_map_text");
    EXPECT_TRUE(run("read")["dives"].empty());

    const Json snap = run("dive", args);
    ASSERT_EQ(snap["dives"].size(), 1u);
    sql::Database db(path_);
    // Looks the place up in its table by the id the save gave the dive, which proves the link
    // between the two as well as the name.
    EXPECT_EQ(db.scalar("SELECT name FROM map_dive_places WHERE dive_id=?", Json::array({snap["dives"][0]["id"]})),
              "House reef");
}

// The backup is taken with the fins alone and the mask is added afterwards, so the number of
// equipment rows tells the two states apart: one for the backup, two for the logbook before the
// restore.
TEST_F(RepositoryTest, RestoreWritesItsRecoveryCopyFirst) {
    run("equipment", equipment("Fins"));
    const std::string backup = run("backup");
    const Json withMask = run("equipment", equipment("Mask"));

    // A failing restore keeps its recovery copy and changes nothing.
    EXPECT_EQ(failure("restore", Json{{"json", R"({"format":"Thalassix-App","version":9})"}}), "unsupported_backup");
    // The version is refused, yet by then the recovery copy is on disk, so the rows are unchanged
    // while the folder has gained a file.
    EXPECT_EQ(run("read"), withMask);
    ASSERT_EQ(recoveryFiles().size(), 1);
    EXPECT_TRUE(recoveryFiles()[0].startsWith("before-restore-"));

    const Json restored = run("restore", Json{{"json", backup}});
    ASSERT_EQ(restored["equipment"].size(), 1u);
    EXPECT_EQ(restored["equipment"][0]["name"], "Fins");
    const QStringList files = recoveryFiles();
    ASSERT_EQ(files.size(), 2);
    // The second file belongs to the successful restore. It must hold two equipment rows, the
    // state just before; a copy written after the restore would hold one.
    QFile copy(dir_.filePath("recovery/" + files[1]));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    const Json document = parseJson(copy.readAll());
    EXPECT_EQ(document["format"], "Thalassix-App");
    EXPECT_EQ(document["data"]["core"]["data"]["equipment"].size(), 2u);
}

TEST_F(RepositoryTest, ImportWritesItsRecoveryCopyFirst) {
    const Json before = run("equipment", equipment("Fins"));
    // A plan is bound to the snapshot it was prepared from by that snapshot's digest, and the
    // import refuses it when the digest no longer fits the logbook.
    Json plan{{"snapshot_digest", importSnapshotDigest(before)},
              {"dives", Json::array({Json{{"dive", dive("Imported")},
                                          {"cylinders", Json::array()},
                                          {"values", Json::object()},
                                          {"context", nullptr}}})},
              {"fields", Json::array()},
              {"profile_id", DiveStore::kBasicProfileId},
              {"profile", nullptr},
              {"profile_fields", Json::array()}};

    // A stale plan fails after the recovery copy and leaves the logbook as it was.
    Json stale = plan;
    stale["snapshot_digest"] = std::string(64, '0');
    EXPECT_EQ(failure("import", stale), "import_preview_stale");
    EXPECT_EQ(run("read"), before);
    ASSERT_EQ(recoveryFiles().size(), 1);
    EXPECT_TRUE(recoveryFiles()[0].startsWith("before-import-"));

    // The original plan still fits, because the refused attempt wrote a recovery copy but no row.
    // This run writes its own copy too, hence two files.
    const Json snap = run("import", plan);
    ASSERT_EQ(snap["dives"].size(), 1u);
    EXPECT_EQ(snap["dives"][0]["title"], "Imported");
    EXPECT_EQ(recoveryFiles().size(), 2);
}

// Every text a core operation stores is well-formed UTF-8: a byte that no UTF-8 text holds, an
// encoded surrogate or an overlong form in any text column is refused with that column's code by
// each operation that saves the column (the import among them), and nothing of it is written, so
// the logbook's backup still restores. A NaN or an infinity in place of the text is refused with
// the same code (SQLite would bind a NaN as null, which a required column refuses with a text of its own).
TEST_F(RepositoryTest, EveryStoredTextIsWellFormedUtf8) {
    stampOwner(newUuid());  // a dive's initial place needs an owner
    // The "custom text value" case below repeats this id as a literal, because a lambda that
    // captures a variable does not convert to the function pointer Break. The two must stay equal,
    // or that case would write to a field that was never saved.
    const std::string textField = "5b0c6a52-1d1e-4c1f-9a51-0c3c2f5f7b01";
    run("field", Json{{"id", textField}, {"name", "Buddy"}, {"kind", "text"}});

    // The records one save or one import carries; a case breaks one text of them.
    struct Records {
        // Default members give each case a complete, acceptable set of records, so that the one
        // text it breaks is the sole reason for a refusal.
        Json dive = RepositoryTest::dive();
        Json cylinder = RepositoryTest::cylinder("Back gas");
        Json context{{"region", "Red Sea"},
                     {"water_type", "salt"},
                     {"suit_configuration", "5mm"},
                     {"cylinder_configuration", "12l"},
                     {"equipment_configuration", "none"},
                     {"ballast_grams", 6000},
                     {"ballast_feedback", "balanced"}};
        Json values = Json::object();
        Json field{{"name", "Current"}, {"kind", "text"}, {"unit", "kn"}};
        Json profile{{"name", "Cave"}};
        Json equipment{{"name", "Fins"}, {"category", "fins"}, {"serial", "F-1"}, {"notes", ""}};
        Json place{{"kind", "catalog"}, {"source_id", "site-1"}, {"name", "Bay"}};
    };
    // Turns the records into the arguments of the given operation. The records come by value
    // because the import branch fills in ids, which must not reach the caller's set.
    auto args = [&](const std::string& op, Records r, const Json& snapshot) {
        if (op == "dive")
            return Json{{"dive", r.dive},
                        {"cylinders", Json::array({r.cylinder})},
                        {"values", r.values},
                        {"context", r.context},
                        {"initial_place", r.place}};
        if (op == "equipment") return r.equipment;
        if (op == "field") return r.field;
        if (op == "profile") return Json{{"profile", r.profile}, {"fields", Json::array()}};
        // An import refers to its profile and field by id, so fresh ids are made here and put in
        // both places: the dive's profile_id and the profile_fields list. New ids on each call
        // keep one import from meeting the records of another.
        const std::string profileId = newUuid();
        r.field["id"] = newUuid();
        r.profile["id"] = profileId;
        r.dive["profile_id"] = profileId;
        // The plan's dives take no initial place and the plan has no equipment, which is why the
        // place and equipment columns below do not list the import.
        return Json{{"snapshot_digest", importSnapshotDigest(snapshot)},
                    {"fields", Json::array({r.field})},
                    {"profile", r.profile},
                    {"profile_id", profileId},
                    {"profile_fields", Json::array({r.field["id"]})},
                    {"dives", Json::array({Json{{"dive", r.dive},
                                                {"cylinders", Json::array({r.cylinder})},
                                                {"values", r.values},
                                                {"context", r.context}}})}};
    };
    using Break = void (*)(Records&, const Json&);
    // One row per text column: the operations that store it, the code they refuse it with, and the
    // function that puts the bad value into an otherwise good set of records.
    const struct {
        const char* column;
        std::vector<std::string> ops;
        const char* code;
        Break put;
    } columns[] = {
        {"dive title", {"dive", "import"}, "invalid_text", [](Records& r, const Json& t) { r.dive["title"] = t; }},
        {"dive site", {"dive", "import"}, "invalid_text", [](Records& r, const Json& t) { r.dive["site"] = t; }},
        {"dive notes", {"dive", "import"}, "invalid_text", [](Records& r, const Json& t) { r.dive["notes"] = t; }},
        {"dive source", {"dive", "import"}, "invalid_text", [](Records& r, const Json& t) { r.dive["source"] = t; }},
        {"dive time zone",
         {"dive", "import"},
         "invalid_text",
         [](Records& r, const Json& t) { r.dive["timezone"] = t; }},
        {"cylinder label",
         {"dive", "import"},
         "name_required",
         [](Records& r, const Json& t) { r.cylinder["label"] = t; }},
        {"cylinder role",
         {"dive", "import"},
         "invalid_text",
         [](Records& r, const Json& t) { r.cylinder["role"] = t; }},
        {"region", {"dive", "import"}, "invalid_context", [](Records& r, const Json& t) { r.context["region"] = t; }},
        {"suit",
         {"dive", "import"},
         "invalid_context",
         [](Records& r, const Json& t) { r.context["suit_configuration"] = t; }},
        {"cylinder configuration",
         {"dive", "import"},
         "invalid_context",
         [](Records& r, const Json& t) { r.context["cylinder_configuration"] = t; }},
        {"other equipment",
         {"dive", "import"},
         "invalid_context",
         [](Records& r, const Json& t) { r.context["equipment_configuration"] = t; }},
        {"custom text value",
         {"dive", "import"},
         "invalid_text",
         [](Records& r, const Json& t) { r.values["5b0c6a52-1d1e-4c1f-9a51-0c3c2f5f7b01"] = t; }},
        {"place source id", {"dive"}, "invalid_map_id", [](Records& r, const Json& t) { r.place["source_id"] = t; }},
        {"field name", {"field", "import"}, "name_required", [](Records& r, const Json& t) { r.field["name"] = t; }},
        {"field unit", {"field", "import"}, "invalid_text", [](Records& r, const Json& t) { r.field["unit"] = t; }},
        {"profile name",
         {"profile", "import"},
         "name_required",
         [](Records& r, const Json& t) { r.profile["name"] = t; }},
        {"equipment name", {"equipment"}, "name_required", [](Records& r, const Json& t) { r.equipment["name"] = t; }},
        {"equipment category",
         {"equipment"},
         "invalid_text",
         [](Records& r, const Json& t) { r.equipment["category"] = t; }},
        {"equipment serial",
         {"equipment"},
         "invalid_text",
         [](Records& r, const Json& t) { r.equipment["serial"] = t; }},
        {"equipment notes", {"equipment"}, "invalid_text", [](Records& r, const Json& t) { r.equipment["notes"] = t; }},
    };
    // Serves as the state to compare with and as the snapshot behind the import plans. The plans
    // stay current through the whole loop as long as no refused save writes anything.
    const Json before = run("read");
    std::vector<Json> brokenValues;
    // The bytes stand between ordinary words, so a check that looked at the start or the end of
    // the text alone would miss them.
    for (const char* bytes : {"\xff", "\xed\xa0\x80", "\xc0\x80"})
        brokenValues.emplace_back(std::string("Reef ") + bytes + " reef");
    for (const double number : {std::nan(""), HUGE_VAL, -HUGE_VAL}) brokenValues.emplace_back(number);
    for (const Json& broken : brokenValues) {
        for (const auto& c : columns) {
            for (const std::string& op : c.ops) {
                Records records;
                c.put(records, broken);
                EXPECT_EQ(failure(op, args(op, records, before)), c.code) << c.column << " in " << op << ": " << broken;
            }
        }
        // Read once per broken value, after all columns, so a failure here points to the value and
        // not to the column. Comparing inside EXPECT_TRUE keeps whole snapshots out of the failure
        // message.
        EXPECT_TRUE(run("read") == before) << "a refused text was written";
    }

    // The same records with well-formed texts are taken by each operation, and the backup restores.
    Records fine;
    // The good texts are not plain ASCII: this one has a two-byte sequence and the title a
    // four-byte one, so a check that refused all high bytes would fail here.
    fine.values[textField] = "Anna \xc3\xa4";
    fine.dive["title"] = "Riff \xf0\x9f\x90\x9f";
    for (const char* op : {"dive", "equipment", "field", "profile"})
        EXPECT_EQ(failure(op, args(op, fine, {})), "") << op;
    // The saves just made have changed the logbook, so the plan needs the digest of a new read;
    // the earlier snapshot would make it stale.
    EXPECT_EQ(failure("import", args("import", fine, run("read"))), "");
    const std::string backup = run("backup");
    EXPECT_EQ(failure("restore", Json{{"json", backup}}), "");
    // One dive from the dive operation and one from the import, both still there after the
    // restore.
    EXPECT_EQ(run("read")["dives"].size(), 2u);
}

}  // namespace

namespace {

// A restore, an import or a take-over killed while it wrote its recovery copy leaves the copy under its
// temporary name: the first operation that opens the logbook (or the library beside the root
// database) removes such leftovers and nothing else, not even through a link.
TEST(RecoveryLeftovers, GoAtTheFirstOpeningAndNothingElseDoes) {
    QTemporaryDir dir;
    // Holds the link's target apart from the folder being cleaned, so that its loss could only
    // have come through the link.
    QTemporaryDir outside;
    ASSERT_TRUE(dir.isValid() && outside.isValid());
    const QString linkedTarget = outside.filePath("before-restore-1.json.partial");
    // Writes the start of a JSON document that breaks off, and reports false when the file cannot
    // be opened or takes no bytes.
    const auto write = [](const QString& path) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write("{\"format\":") > 0;
    };
    ASSERT_TRUE(write(linkedTarget));
    const struct {
        const char* name;
        std::function<void(const QString& folder)> open;
    } openings[] = {
        {"the logbook's operation",
         [](const QString& folder) { thxtest::runTask(repositoryOperation(folder + "/logbook.sqlite", "read", {})); }},
        {"the logbook's update",
         [](const QString& folder) {
             thxtest::runTask(repositoryUpdate(folder + "/logbook.sqlite", "read", {}, CoreSnapshot()));
         }},
        {"the account library",
         [](const QString& folder) {
             thxtest::runTask(accountLibraryOperation(folder + "/thalassix.sqlite", "legacy", {}, {}));
         }},
    };
    for (const auto& opening : openings) {
        // A folder of its own for each opening, because the cleaning is tied to the first opening
        // and an earlier one would have done the work already.
        const QString folder = dir.filePath(opening.name);
        const QDir recovery(folder + "/recovery");
        ASSERT_TRUE(QDir().mkpath(recovery.path()));
        // These three have both marks of a leftover, a known beginning and the .json.partial
        // ending, and must be gone afterwards.
        for (const char* name :
             {"before-restore-1766000000000001.json.partial", "before-import-1766000000000002.json.partial",
              "before-account-binding-1766000000000003.json.partial"})
            ASSERT_TRUE(write(recovery.filePath(name)));
        // Each of these lacks one of the marks: the first is a finished copy without the partial
        // ending, the second has the ending but not the beginning.
        for (const char* name : {"before-restore-1766000000000004.json", "notes.partial"})
            ASSERT_TRUE(write(recovery.filePath(name)));
        // The link's own name looks like a leftover. It must stay all the same, and so must the
        // file it points to.
        ASSERT_TRUE(QFile::link(linkedTarget, recovery.filePath("before-conflict-5.json.partial")));

        opening.open(folder);
        // QDir lists a link whose target is gone only with the System filter. With it, a deleted
        // target does not also make the link seem removed, and the two checks below stay separate.
        QStringList left = recovery.entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
        EXPECT_EQ(left, QStringList({"before-conflict-5.json.partial", "before-restore-1766000000000004.json",
                                     "notes.partial"}))
            << opening.name;
        EXPECT_TRUE(QFileInfo::exists(linkedTarget)) << opening.name;
    }
}

}  // namespace
