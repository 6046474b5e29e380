/*
 * Drives a logbook database through syncOperation by operation name and JSON arguments, then
 * checks the answers, the error codes and the rows left in the tables. The tests play the service
 * themselves: pull() feeds records through begin_pull, stage and finish, local() and editDive()
 * make the user's edits through DiveStore, and query() looks at the tables directly. Those helpers
 * meet in the SQLite file at path_, while the capture hook, the apply pause and the core write
 * serial are shared by the whole process. The later tests use that serial to mark the writes of a
 * pull and compare a snapshot updated from them with a fresh read.
 */
#include "operations/sync_operations.h"

#include "../sync/sync_fixture.h"
#include "../sync/sync_records.h"
#include "core/core_snapshot.h"
#include "core/errors.h"
#include "core/snapshot_journal.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <functional>
#include <map>

using namespace thalassix;
using namespace thxsync::records;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace sync_operations_test {

using thxsync::kOtherOwner;
using thxsync::kOwner;

namespace {

// A valid answer for wallet_limits. Tests copy it and spoil one key at a time, so a refusal can be
// put down to that key alone.
const Json kLimits{
    {"account_bytes", 1073741824}, {"reserved_bytes", 0}, {"file_bytes", 20971520}, {"chunk_bytes", 1048576}};

// GoogleTest builds a new fixture for each test, so each one starts from its own temporary
// directory and an empty logbook. Only the process-wide hooks have to be taken back by hand.
class SyncOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so no
        // operation runs on a path that was never set.
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath("logbook.sqlite");
        // The hook has to be in place before the tests edit anything: without captured changes
        // there would be no outbox entries for batch and no conflicts for resolve.
        installChangeCapture();
        local([](DiveStore& store) {
            store.transaction([&] {
                // The owner stamp that an operation's owner is held against. The check on slot
                // lets the table hold a single row, so a logbook has one owner at most.
                store.db().exec(
                    "CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
                    "owner_id TEXT NOT NULL UNIQUE)");
                store.db().execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({kOwner}));
            });
        });
    }
    // The hook is static in DiveStore and would outlive the fixture, so an empty one is set to
    // keep later tests in the same process from capturing.
    void TearDown() override { DiveStore::setCaptureHook({}); }

    // Waits for the operation and returns its answer; an error inside it comes out of this call as
    // an exception, which failure() relies on. The default owner is the one stamped in SetUp, so a
    // test passes another only to act as a foreign account.
    Json run(const std::string& op, const Json& args = Json::object(), const std::string& owner = kOwner) {
        return thxtest::runTask(syncOperation(path_, owner, op, args));
    }
    // The code of a coded failure, "format" for a format error, "" on success.
    std::string failure(const std::string& op, const Json& args = Json::object(), const std::string& owner = kOwner) {
        // Only the two expected kinds of error are turned into text. Anything else passes through
        // and GoogleTest reports it as a failure of the test.
        try {
            run(op, args, owner);
        } catch (const CodedError& e) {
            return e.code().toStdString();
        } catch (const FormatError&) {
            return "format";
        }
        return "";
    }
    // A local change through the core store, captured like any edit of the user.
    void local(const std::function<void(DiveStore&)>& change) {
        // The store lives for one change only, so the fixture holds no connection of its own open
        // when the next operation starts.
        DiveStore store = DiveStore::open(path_);
        change(store);
        store.close();
    }
    // Saves under the id of an existing dive, which changes that dive instead of adding one. A
    // save without an id, as in the sharing test, creates a dive and returns its new id.
    void editDive(const std::string& id, const std::string& title) {
        local([&](DiveStore& store) {
            store.saveDive(Json{{"id", id},
                                {"date", "2024-06-01"},
                                {"title", title},
                                {"status", "completed"},
                                {"profile_id", DiveStore::kBasicProfileId}},
                           Json(), Json::object(), Json(), Json());
        });
    }
    // One whole pull of the given records through the sync operations, in pages of at most 100.
    void pull(const Json& changes, const std::string& cursor = "c1") {
        run("begin_pull");
        // The test for at == 0 lets an empty list through once, so a pull without changes still
        // stages one empty page before finish. With 251 changes the pages start at 0, 100 and 200
        // and hold 100, 100 and 51 records.
        for (std::size_t at = 0; at == 0 || at < changes.size(); at += 100) {
            Json part = Json::array();
            for (std::size_t i = at; i < changes.size() && i < at + 100; ++i) part.push_back(changes[i]);
            // Each page names the same cursor that finish is given below.
            run("stage", page(part, cursor));
        }
        run("finish", Json{{"cursor", cursor}});
    }
    // Reads past the operations, on a connection of its own. Rows come back as an array of objects
    // keyed by column name, so a COUNT needs an alias or is read with front().
    Json query(const std::string& sql, const Json& params = Json::array()) {
        sql::Database db(path_);
        return db.query(sql, params);
    }
    // A folder that does not exist gives an empty list, so the check for no recovery files also
    // holds before the first copy is written.
    QStringList recoveryFiles() { return QDir(dir_.filePath("recovery")).entryList(QDir::Files, QDir::Name); }

    // Deletes the directory with the database and the recovery copies when the fixture is
    // destroyed.
    QTemporaryDir dir_;
    QString path_;
};

// The order of the calls matters: the pull has to store the dive and the cursor before
// share_preview and the second begin_pull can answer them, and the status check near the end reads
// what the wallet calls left behind.
TEST_F(SyncOperationsTest, EveryOperationRunsInAWorkerAndAnswersItsMap) {
    EXPECT_EQ(run("begin_pull"), (Json{{"cursor", ""}}));
    const std::string dive = newUuid();
    EXPECT_EQ(run("stage", page(Json::array({record("dive", dive, 1, divePayload(diveRow(dive)))}), "c1")),
              Json::object());
    // The apply answers the status after it.
    const Json finished = run("finish", Json{{"cursor", "c1"}});
    EXPECT_EQ(finished["pending"], 0);
    // Asking for the status must not move the time of the last success, so both answers have to
    // agree.
    EXPECT_EQ(finished["last_success"], run("status")["last_success"]);
    EXPECT_EQ(run("begin_pull"), (Json{{"cursor", "c1"}}));
    EXPECT_EQ(run("share_preview", Json{{"id", dive}}), diveRow(dive));

    EXPECT_EQ(run("wallet_limits", kLimits), Json::object());
    EXPECT_EQ(run("wallet_attachments"), (Json{{"attachments", Json::array()}}));
    EXPECT_EQ(run("retry"), Json::object());
    // The operation id is new and belongs to no queued operation; reporting a failure for it is
    // still accepted.
    EXPECT_EQ(run("preflight_failed", Json{{"operation_id", newUuid()}, {"error", "file_missing"}}), Json::object());
    // The logbook has not seen this id before, so the row found in sync_wallet_files below can
    // only come from wallet_ready itself.
    const std::string file = newUuid();
    EXPECT_EQ(
        run("wallet_ready", Json{{"row", Json{{"id", file}, {"sha256", std::string(64, 'a')}}}, {"downloaded", true}}),
        Json::object());
    EXPECT_EQ(query("SELECT online_ready FROM sync_wallet_files WHERE id=?", Json::array({file})),
              Json::array({Json{{"online_ready", 1}}}));

    const Json status = run("status");
    std::vector<std::string> keys;
    for (const auto& item : status.items()) keys.push_back(item.key());
    // Comparing lists checks the order of the keys as well as their names. A key added to the
    // status has to be entered here in its place.
    EXPECT_EQ(keys, (std::vector<std::string>{"wallet_limits", "map_refresh", "wallet_refresh", "pending",
                                              "last_success", "conflicts", "errors"}));
    ASSERT_TRUE(status["wallet_limits"].is_object());
    EXPECT_TRUE(status["wallet_limits"]["checked_at"].is_string());
    EXPECT_TRUE(status["map_refresh"].is_string());     // the pulled dive
    EXPECT_TRUE(status["wallet_refresh"].is_string());  // the downloaded file
    EXPECT_TRUE(status["last_success"].is_string());
    EXPECT_EQ(status["conflicts"], Json::array());

    // Takes back the c1 stored by finish, so begin_pull answers as it did for the new logbook.
    EXPECT_EQ(run("reset_cursor"), Json::object());
    EXPECT_EQ(run("begin_pull"), (Json{{"cursor", ""}}));
    EXPECT_EQ(failure("bogus"), "invalid_operation");
}

// The calls are chosen so that each would leave a trace or give another code if it ran:
// reset_cursor would change the cursor, stage would add a row, and bogus would answer
// invalid_operation instead of account_changed.
TEST_F(SyncOperationsTest, ALogbookOfAnotherAccountIsRefusedBeforeTheOperationRuns) {
    // An empty pull is enough to store a cursor, which gives reset_cursor something to lose.
    pull(Json::array(), "c1");
    run("wallet_limits", kLimits);
    // Kept as the stored text with its checked_at, so even writing the same limits again at
    // another time would show as a difference.
    const Json storedLimits = query("SELECT value FROM sync_metadata WHERE key='wallet_limits'");
    const Json changes = Json::array({record("equipment", newUuid(), 1, nullptr, true)});
    const std::vector<std::pair<std::string, Json>> calls = {
        {"status", Json::object()},
        {"reset_cursor", Json::object()},
        {"stage", page(changes)},
        {"wallet_limits", Json{{"account_bytes", 1}, {"reserved_bytes", 1}, {"file_bytes", 1}, {"chunk_bytes", 1}}},
        {"resolve", Json{{"entity_type", "dive"}, {"object_id", newUuid()}, {"keep_local", true}, {"expected", ""}}},
        {"bogus", Json::object()}};
    // Looks for the traces of the calls: the cursor for reset_cursor, the staged rows for stage,
    // the limits for wallet_limits, and the recovery files for resolve, which writes its copy
    // before it decides anything.
    auto untouched = [&] {
        EXPECT_EQ(query("SELECT value FROM sync_metadata WHERE key='cursor'")[0]["value"], "c1");
        EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sync_pull_stage")[0]["n"], 0);
        EXPECT_EQ(query("SELECT value FROM sync_metadata WHERE key='wallet_limits'"), storedLimits);
        EXPECT_TRUE(recoveryFiles().isEmpty());
    };
    for (const auto& [op, args] : calls) {
        EXPECT_EQ(failure(op, args, kOtherOwner), "account_changed") << op;
        untouched();
    }
    // A logbook whose owner stamp is gone belongs to nobody.
    sql::Database(path_).exec("DELETE FROM local_identity");
    // Runs with the default owner, which was accepted until now, so the missing stamp alone
    // explains the refusal.
    for (const auto& [op, args] : calls) {
        EXPECT_EQ(failure(op, args), "account_changed") << op;
        untouched();
    }
}

TEST_F(SyncOperationsTest, WalletLimitsMustBeWholeCountsAndKeepTheAnswer) {
    Json answer = kLimits;
    answer["extra"] = "kept";
    run("wallet_limits", answer);
    // The limits are stored as JSON text in one metadata value, so they are parsed before they can
    // be compared.
    const Json stored =
        parseJson(query("SELECT value FROM sync_metadata WHERE key='wallet_limits'")[0]["value"].get<std::string>());
    Json expected = answer;
    // The time cannot be predicted, so it is taken from the stored value. If it were missing, null
    // would be put in and the is_string check below would fail.
    expected["checked_at"] = stored.value("checked_at", Json());
    EXPECT_EQ(stored, expected);  // the whole answer in its order, checked_at last
    EXPECT_TRUE(expected["checked_at"].is_string());

    struct Case {
        const char* key;
        Json value;
    };
    // The JSON type counts, not only the value: 1048576.0 is a whole number but a floating-point
    // one, and is refused. The others are a negative count, a number in quotes, null and a
    // boolean.
    const Case refused[] = {{"file_bytes", 1048576.0},
                            {"file_bytes", -1},
                            {"chunk_bytes", "1048576"},
                            {"account_bytes", nullptr},
                            {"reserved_bytes", true}};
    for (const Case& c : refused) {
        // A fresh copy for each case, so the fault of the last round does not carry over into this
        // one.
        Json bad = kLimits;
        bad[c.key] = c.value;
        EXPECT_EQ(failure("wallet_limits", bad), "sync_response_invalid") << c.key << " " << writeJson(c.value);
    }
    Json missing = kLimits;
    missing.erase("chunk_bytes");
    EXPECT_EQ(failure("wallet_limits", missing), "sync_response_invalid");
    EXPECT_EQ(run("status")["wallet_limits"], stored);  // a refused answer keeps the last good one
}

// Each dive but the first ends up breaking one condition for sharing, and all refusals must give
// the same code.
TEST_F(SyncOperationsTest, OnlyAConfirmedUnchangedCompletedDiveCanBeShared) {
    const std::string confirmed = newUuid(), planned = newUuid(), removed = newUuid(), edited = newUuid(),
                      conflicted = newUuid();
    Json removedRow = diveRow(removed);
    removedRow["deleted_at"] = kStamp;
    pull(Json::array({record("dive", confirmed, 1, divePayload(diveRow(confirmed))),
                      record("dive", planned, 1, divePayload(diveRow(planned, "Plan", "planned"))),
                      record("dive", removed, 1, divePayload(removedRow), true),
                      record("dive", edited, 1, divePayload(diveRow(edited))),
                      record("dive", conflicted, 1, divePayload(diveRow(conflicted)))}));
    // The dive can be shared before the edit, which ties the later refusal to the edit and not to
    // the way it was pulled.
    EXPECT_EQ(failure("share_preview", Json{{"id", edited}}), "");
    editDive(edited, "Edited after the push");
    // A conflict takes two steps: a local edit on top of revision 1, then revision 2 from the
    // service while that edit is still unsent.
    editDive(conflicted, "Edited locally");
    pull(Json::array({record("dive", conflicted, 2, divePayload(diveRow(conflicted, "Service")))}), "c2");
    std::string fresh;
    local([&](DiveStore& store) {
        // Saved here and never sent, so the service has not confirmed any version of it.
        fresh = store.saveDive(Json{{"date", "2024-06-02"},
                                    {"title", "New"},
                                    {"status", "completed"},
                                    {"profile_id", DiveStore::kBasicProfileId}},
                               Json(), Json::object(), Json(), Json());
    });

    EXPECT_EQ(run("share_preview", Json{{"id", confirmed}})["title"], "Pulled dive");
    // In order: planned only, deleted, edited since the pull, in conflict, never pushed, and an id
    // the logbook does not hold at all.
    for (const std::string& id : {planned, removed, edited, conflicted, fresh, newUuid()})
        EXPECT_EQ(failure("share_preview", Json{{"id", id}}), "dive_unavailable") << id;
}

// Follows one edit through the push: captured by the store, handed out by batch, confirmed by ack.
// Sharing is refused at the start of that path and allowed again at its end, now with the edited
// title.
TEST_F(SyncOperationsTest, AnAcknowledgedPushMakesAnEditedDiveShareableAgain) {
    const std::string dive = newUuid();
    pull(Json::array({record("dive", dive, 1, divePayload(diveRow(dive)))}));
    editDive(dive, "Edited after the push");
    EXPECT_EQ(failure("share_preview", Json{{"id", dive}}), "dive_unavailable");

    const Json batch = run("batch");
    EXPECT_EQ(batch["protocol_version"], 3);
    EXPECT_EQ(batch["device_id"], query("SELECT value FROM sync_metadata WHERE key='device_id'")[0]["value"]);
    ASSERT_FALSE(batch["operations"].empty());
    Json results = Json::array();
    bool carriesTheDive = false;
    // Plays the service and accepts everything. An operation based on revision 1 is answered with
    // revision 2, and the sequence counts up from 1 because results.size() is read before the new
    // entry is added.
    for (const Json& operation : batch["operations"]) {
        // The batch may carry other objects too, so the dive is searched for and not expected at a
        // fixed place.
        carriesTheDive = carriesTheDive || operation["object_id"] == dive;
        results.push_back(Json{{"operation_id", operation["operation_id"]},
                               {"status", "accepted"},
                               {"revision", operation["base_revision"].get<std::int64_t>() + 1},
                               {"sequence", std::int64_t(results.size()) + 1}});
    }
    ASSERT_TRUE(carriesTheDive);
    // Handing out a batch marks its operations as in flight, so the marked rows must be as many as
    // the batch holds.
    EXPECT_EQ(query("SELECT COUNT(*) AS n FROM sync_outbox WHERE in_flight=1")[0]["n"], batch["operations"].size());
    // The acknowledgement answers the status after it, all of the batch confirmed.
    const Json acknowledged =
        run("ack", Json{{"batch", batch}, {"response", Json{{"protocol_version", 3}, {"results", results}}}});
    EXPECT_EQ(acknowledged, run("status"));

    EXPECT_EQ(run("share_preview", Json{{"id", dive}})["title"], "Edited after the push");
    // Confirmed operations are not handed out again, so the next batch is empty.
    EXPECT_EQ(run("batch")["operations"], Json::array());
    EXPECT_EQ(run("status")["pending"], 0);
}

// Draws the line between two kinds of bad input: arguments of the wrong shape fail as a format
// error, while a malformed service answer or attachment row gets a code of its own.
TEST_F(SyncOperationsTest, MistypedArgumentsFailWithACode) {
    const std::vector<std::pair<std::string, Json>> format = {
        {"share_preview", Json{{"id", 7}}},
        {"share_preview", Json::object()},
        {"finish", Json{{"cursor", nullptr}}},
        {"preflight_failed", Json{{"operation_id", newUuid()}}},
        {"ack", Json{{"batch", "x"}, {"response", Json::object()}}},
        {"resolve", Json{{"entity_type", "dive"}, {"object_id", newUuid()}, {"keep_local", "yes"}, {"expected", ""}}},
        {"status", Json::array()},
    };
    for (const auto& [op, args] : format) EXPECT_EQ(failure(op, args), "format") << op << " " << writeJson(args);
    // The batch has the right type here, so it is the response that gets refused; with the batch
    // "x" above, the same operation ends in a format error.
    EXPECT_EQ(failure("ack", Json{{"batch", Json::object()}, {"response", "nope"}}), "sync_response_invalid");
    EXPECT_EQ(failure("wallet_ready", Json{{"row", "nope"}}), "invalid_attachment");
    EXPECT_EQ(failure("stage", Json{{"protocol_version", 3}}), "sync_response_invalid");
}

// A resolve that keeps the service's version overwrites the local edit, so the logbook is copied
// out before anything is checked or changed.
TEST_F(SyncOperationsTest, ResolveWritesTheRecoveryCopyFirstAndKeepsItOnFailure) {
    const std::string dive = newUuid();
    pull(Json::array({record("dive", dive, 1, divePayload(diveRow(dive)))}));
    editDive(dive, "Edited locally");
    pull(Json::array({record("dive", dive, 2, divePayload(diveRow(dive, "Service version")))}), "c2");
    // The entry from the status already holds the type, the object id and the expected token that
    // resolve asks for, so only keep_local has to be added to it.
    const Json conflict = run("status")["conflicts"][0];
    ASSERT_EQ(conflict["object_id"], dive);

    // A stale token fails, the copy stays; the conflict is untouched.
    Json stale = conflict;
    stale["keep_local"] = false;
    stale["expected"] = std::string(64, '0');
    // The copy is written before the token is compared, so each call adds a file whether it
    // succeeds or not: one after this failure, two after the good choice, three after that choice
    // is repeated.
    EXPECT_EQ(failure("resolve", stale), "sync_conflict_changed");
    ASSERT_EQ(recoveryFiles().size(), 1);
    EXPECT_EQ(run("status")["conflicts"].size(), 1u);

    Json choice = conflict;  // the whole conflict map; its other keys are ignored
    choice["keep_local"] = false;
    EXPECT_EQ(run("resolve", choice), Json::object());
    const QStringList files = recoveryFiles();
    ASSERT_EQ(files.size(), 2);
    // The anchored pattern has to match the whole file name, so a leftover with an extra ending
    // would fail here.
    const QRegularExpression name(QRegularExpression::anchoredPattern(QStringLiteral("before-conflict-\\d+\\.json")));
    for (const QString& file : files) EXPECT_TRUE(name.match(file).hasMatch()) << file.toStdString();
    // The copy holds the logbook as it was before the decision.
    QFile copy(QDir(dir_.filePath("recovery")).filePath(files.last()));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    const Json backup = parseJson(copy.readAll());
    EXPECT_EQ(backup["format"], "Thalassix-App");
    // Searches the backup as text, which keeps the test independent of where the title sits in it.
    EXPECT_TRUE(writeJson(backup).find("Edited locally") != std::string::npos);
    EXPECT_EQ(query("SELECT title FROM dives WHERE id=?", Json::array({dive}))[0]["title"], "Service version");
    EXPECT_EQ(run("status")["conflicts"], Json::array());

    EXPECT_EQ(failure("resolve", choice), "sync_conflict_changed");  // nothing left to resolve
    EXPECT_EQ(recoveryFiles().size(), 3);
}

// Rows in their wire form for the pulls below.
Json commonRow(const std::string& id, std::int64_t revision) {
    // The columns that the equipment and cylinder rows below have in common; each helper adds its
    // own with update().
    return Json{
        {"id", id}, {"created_at", kStamp}, {"updated_at", kStamp}, {"revision", revision}, {"deleted_at", nullptr}};
}
Json equipmentRow(const std::string& id, std::int64_t revision, const std::string& name) {
    Json row = commonRow(id, revision);
    row.update(Json{{"name", name}, {"category", "fins"}, {"serial", ""}, {"notes", ""}});
    return row;
}
Json cylinderRow(const std::string& id, const std::string& dive, const std::string& label) {
    // The revision can stay at 1 because the test gives each cylinder a new id and never sends one
    // twice.
    Json row = commonRow(id, 1);
    row.update(Json{{"dive_id", dive},
                    {"label", label},
                    {"role", "back_gas"},
                    {"volume_l", 12.0},
                    {"oxygen_pct", 32.0},
                    {"helium_pct", 0.0},
                    {"start_bar", 200.0},
                    {"end_bar", 50.0}});
    return row;
}
Json contextRow(const std::string& region) {
    // Carries neither an id nor a revision: a context travels inside the record of its dive and
    // has no identity of its own here.
    return Json{{"region", region},
                {"water_type", "salt"},
                {"suit_configuration", "5mm"},
                {"cylinder_configuration", ""},
                {"equipment_configuration", ""},
                {"ballast_grams", 4000},
                {"ballast_feedback", "balanced"}};
}

// A pull noted the rows it wrote: the snapshot shown before it, with just those rows
// taken in, is what a fresh read of the logbook answers, for every kind of change a pull makes.
TEST_F(SyncOperationsTest, APullNotesTheRowsItWroteAndTheShownSnapshotTakesThemInAsAFreshReadWould) {
    const std::string field = newUuid(), fins = newUuid(), profile = newUuid();
    const std::string a = newUuid(), b = newUuid(), c = newUuid();
    // The last revision given out for each id. A new id starts at 0, so its first record gets
    // revision 1.
    std::map<std::string, std::int64_t> revisions;
    auto next = [&](const std::string& id) { return ++revisions[id]; };
    auto dive = [&](const std::string& id, const std::string& title, const std::string& date, const Json& cylinders,
                    const Json& links, const Json& values, const Json& context) {
        Json row = diveRow(id, title, "completed", profile);
        row["date"] = date;
        // Must be read before next() raises the count in the record below. For a new dive that
        // gives 0 + 1 = 1 in the row and 1 from next(), so the row and its record agree.
        row["revision"] = revisions[id] + 1;
        return record("dive", id, next(id),
                      Json{{"row", row},
                           {"cylinders", cylinders},
                           {"dive_equipment", links},
                           {"field_values", values},
                           {"context", context}});
    };
    auto value = [&](const std::string& diveId, double number) {
        // Fills only the number column, since the field is a decimal one; the text and bool
        // columns stay null.
        return Json{{"dive_id", diveId},
                    {"field_id", field},
                    {"number_value", number},
                    {"text_value", nullptr},
                    {"bool_value", nullptr}};
    };
    auto link = [&](const std::string& diveId) {
        return Json{{"dive_id", diveId}, {"equipment_id", fins}, {"name_snapshot", "Fins"}};
    };
    auto profileRecord = [&](const Json& fields) {
        Json row = profileRow(profile);
        row["revision"] = revisions[profile] + 1;
        Json links = Json::array();
        // The links travel with the profile, so a record with an empty list is how a later case
        // sends the profile without its field.
        for (const Json& f : fields) links.push_back(Json{{"profile_id", profile}, {"field_id", f}});
        return record("profile", profile, next(profile), Json{{"row", row}, {"profile_fields", links}});
    };
    auto fieldRecord = [&](const std::string& name) {
        Json row = fieldRow(field, "decimal");
        row["name"] = name;
        row["revision"] = revisions[field] + 1;
        return record("field_definition", field, next(field), Json{{"row", row}});
    };
    auto finsRecord = [&](const std::string& name) {
        return record("equipment", fins, next(fins), Json{{"row", equipmentRow(fins, revisions[fins] + 1, name)}});
    };
    const Json none = Json::array();

    // The changes are a function because building them raises the revisions. The loop calls each
    // one once; a second call would produce a newer set of records.
    struct Case {
        const char* name;
        std::function<Json()> changes;
    };
    // The cases build on each other and must keep their order: each one changes the logbook that
    // the ones before it have left, down to the removals of dives added at the start.
    const std::vector<Case> cases = {
        {"the first records, a dive before the profile it uses",
         [&] {
             // The dives come ahead of the profile, the field and the equipment they refer to, so
             // the apply has to cope with references to rows that arrive later.
             return Json::array({dive(a, "A", "2024-03-03",
                                      Json::array({cylinderRow(newUuid(), a, "1"), cylinderRow(newUuid(), a, "2")}),
                                      Json::array({link(a)}), Json::array({value(a, 10.0)}), contextRow("Red Sea")),
                                 dive(b, "B", "2024-03-02", none, none, none, nullptr),
                                 dive(c, "C", "2024-03-01", none, none, none, nullptr),
                                 profileRecord(Json::array({field})), fieldRecord("Visibility"), finsRecord("Fins")});
         }},
        {"a changed dive with new cylinders, values, context and links",
         [&] {
             // The payload stands for the whole dive: cylinder "3" takes the place of "1" and "2",
             // and the empty link list takes the fins away.
             return Json::array({dive(a, "A2", "2024-03-03", Json::array({cylinderRow(newUuid(), a, "3")}), none,
                                      Json::array({value(a, 12.5)}), contextRow("Baltic"))});
         }},
        {"equipment linked from another dive",
         [&] {
             return Json::array({dive(b, "B", "2024-03-02", none, Json::array({link(b)}), none, contextRow("Lake"))});
         }},
        {"an added dive", [&] { return Json::array({dive(newUuid(), "D", "2024-03-04", none, none, none, nullptr)}); }},
        {"a dive moved by its date",
         [&] { return Json::array({dive(c, "C", "2025-01-01", none, none, none, nullptr)}); }},
        {"a dive removed without its payload",
         [&] { return Json::array({record("dive", b, next(b), nullptr, true)}); }},
        {"a dive removed with its payload",
         [&] {
             // Repeats the content C already has under a higher revision, so the deleted flag set
             // on the record is what makes the difference.
             Json removed = dive(c, "C", "2025-01-01", none, none, none, nullptr);
             removed["deleted"] = true;
             return Json::array({removed});
         }},
        {"a changed profile, field and equipment item",
         [&] {
             return Json::array({profileRecord(none), fieldRecord("Sicht"), finsRecord("Long fins")});
         }},
        {"a removed equipment item",
         [&] {
             Json removed = finsRecord("Long fins");
             removed["deleted"] = true;
             return Json::array({removed});
         }},
    };

    // The yardstick of the test: a complete read of the logbook, as opposed to a snapshot brought
    // up to date from a described change.
    auto readShown = [&] {
        sql::Database db(path_);
        return CoreSnapshot::read(db);
    };
    // A setting of the device's own, which no pull touches.
    local([](DiveStore& store) { store.setting("theme", "dark"); });
    // Taken after the local setting, so that write lies outside the range asked for below. The
    // serial and the snapshot must stand for the same state, with no core write between them.
    std::uint64_t since = sql::coreWriteSerial();
    CoreSnapshot shown = readShown();
    // The loop looks at the first profile of each snapshot, so there has to be one before any
    // pull.
    ASSERT_FALSE(shown.rows("profiles").empty());
    int pulls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pull(c.changes(), "c" + std::to_string(++pulls));
        const std::uint64_t until = sql::coreWriteSerial();
        // Without a core write the comparison below would hold with nothing to take in and prove
        // nothing.
        ASSERT_GT(until, since);
        // Answers only when the noted pulls account for all core writes between the two serials;
        // the next test shows what leaves it empty.
        const std::optional<SnapshotChange> change = describedWrites(path_, since, until);
        ASSERT_TRUE(change.has_value());
        EXPECT_FALSE(change->settings.has_value());
        // Gives a new snapshot and leaves the shown one as it is, which the comparison of the
        // shared row below depends on.
        const CoreSnapshot taken = shown.applying(*change);
        const CoreSnapshot fresh = readShown();
        EXPECT_EQ(taken.json(), fresh.json());
        // What the pull did not touch stays shared with the snapshot shown before (a seeded profile).
        EXPECT_EQ(taken.rows("profiles").shared(0), shown.rows("profiles").shared(0));
        // Goes on with the updated snapshot and not with the fresh one, so the updates are tested
        // as a chain, as a window would live through them.
        shown = taken;
        since = until;
    }
    // A pull that brought nothing wrote no core row.
    pull(Json::array(), "c-last");
    // The pull still stored a new cursor, so this also shows that writes to the sync tables do not
    // raise the core serial.
    EXPECT_EQ(sql::coreWriteSerial(), since);
}

// Any core write that no pull noted leaves the serials since the shown snapshot
// uncovered, and so does a pull of too many objects: the window must read anew.
TEST_F(SyncOperationsTest, ACoreWriteThatNoPullNotedLeavesTheChangeUndescribed) {
    auto dives = [](int count) {
        Json changes = Json::array();
        for (int i = 0; i < count; ++i) {
            const std::string id = newUuid();
            changes.push_back(record("dive", id, 1, divePayload(diveRow(id))));
        }
        return changes;
    };
    struct Case {
        const char* name;
        int pulled;                   // dives the pull brings
        std::function<void()> after;  // another writer after the pull
        bool described;
    };
    // Except for the last case the pull itself is always the same, so whether the change is
    // described depends only on the write that follows it.
    const std::vector<Case> cases = {
        {"the pull alone", 1, [] {}, true},
        {"a local save after the pull", 1,
         [&] {
             local([](DiveStore& store) {
                 store.saveDive(Json{{"date", "2024-06-02"},
                                     {"title", "Local"},
                                     {"status", "completed"},
                                     {"profile_id", DiveStore::kBasicProfileId}},
                                Json(), Json::object(), Json(), Json());
             });
         },
         false},
        {"a setting after the pull", 1, [&] { local([](DiveStore& store) { store.setting("language", "en"); }); },
         false},
        {"a write of its own connection after the pull", 1,
         [&] {
             // Goes around DiveStore with plain SQL. The write still raises the serial, and
             // nothing describes it, so the range has a gap.
             sql::Database db(path_);
             db.execute("UPDATE dives SET title='Elsewhere'");
         },
         false},
        {"a pull of more dives than are worth taking in one by one", 251, [] {}, false},
    };
    int pulls = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read before the pull and again after the other writer, so the range covers both.
        const std::uint64_t since = sql::coreWriteSerial();
        pull(dives(c.pulled), "c" + std::to_string(++pulls));
        c.after();
        const std::uint64_t until = sql::coreWriteSerial();
        ASSERT_GT(until, since);
        EXPECT_EQ(describedWrites(path_, since, until).has_value(), c.described);
        // Another logbook's window cannot take it in either.
        EXPECT_FALSE(describedWrites(path_ + "-other", since, until).has_value());
    }
}

// The pull's apply goes transaction by transaction: between two of them the lock is free, so a
// save from a connection that does not wait for any lock gets through; and a stop there leaves
// the rest of the pull to the next run, which applies it from the cursor stored before.
TEST_F(SyncOperationsTest, APullsApplyLeavesTheLockFreeBetweenItsTransactions) {
    // Enough records for the apply to need more than one transaction; with a single one there
    // would be no gap for the pause to run in.
    Json changes = Json::array();
    for (int i = 0; i < 600; ++i) {
        const std::string id = newUuid();
        changes.push_back(record("equipment", id, 1, Json{{"row", equipmentRow(id, 1, "Fins " + std::to_string(i))}}));
    }
    int pauses = 0;
    std::string saved;
    std::string refused;
    // The callback runs in the middle of finish, between two transactions, and makes the save
    // right there. What happens is only noted, and checked once the pull has ended.
    setPullApplyPause([&] {
        ++pauses;
        try {
            sql::Database db(path_);
            // With no waiting time a held lock fails the save at once, so getting through proves
            // the lock was free and not merely released in time.
            db.setBusyTimeout(0);
            DiveStore store(db);
            saved = store.saveDive(Json{{"date", "2024-06-02"},
                                        {"title", "Saved beside the pull"},
                                        {"status", "completed"},
                                        {"profile_id", DiveStore::kBasicProfileId}},
                                   Json(), Json::object(), Json(), Json());
        } catch (const std::exception& e) {
            // The error is kept here and not passed on, since it could otherwise be taken for the
            // planned stop that the test expects.
            refused = e.what();
        }
        // The program stops here, as a kill would stop it.
        throw StorageError("stopped");
    });
    // The callback holds references to the locals above, so it must be gone before they are. This
    // object is declared after them and destroyed first, even when an ASSERT leaves the test
    // early.
    struct Reset {
        ~Reset() { setPullApplyPause({}); }
    } reset;
    EXPECT_THROW(pull(changes, "c2"), StorageError);
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(refused, "");
    ASSERT_FALSE(saved.empty());
    // What the stopped apply committed stays; the cursor waits for the whole pull.
    const std::int64_t applied = query("SELECT COUNT(*) FROM equipment")[0].front().get<std::int64_t>();
    // Some but not all of the records are in. The exact number is left open, so the test does not
    // depend on how many records go into one transaction.
    EXPECT_GT(applied, 0);
    EXPECT_LT(applied, 600);
    EXPECT_EQ(query("SELECT value FROM sync_metadata WHERE key='cursor'")[0]["value"], "");

    // The pause is still called but lets the apply go on to its end this time.
    setPullApplyPause([] {});
    pull(changes, "c2");
    // The second run sends the same ids and revisions again. The records applied before the stop
    // are met a second time without being doubled, so the total is 600.
    EXPECT_EQ(query("SELECT COUNT(*) FROM equipment")[0].front(), 600);
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_objects WHERE entity_type='equipment' AND dirty=0")[0].front(), 600);
    EXPECT_EQ(query("SELECT value FROM sync_metadata WHERE key='cursor'")[0]["value"], "c2");
    // The save beside it is the user's change, queued for the next push.
    EXPECT_EQ(query("SELECT title FROM dives WHERE id=?", Json::array({saved}))[0]["title"], "Saved beside the pull");
    // One entry for the save, neither lost at the stop nor queued again by the second run.
    EXPECT_EQ(query("SELECT COUNT(*) FROM sync_outbox WHERE object_id=?", Json::array({saved}))[0].front(), 1);
}

}  // namespace
}  // namespace sync_operations_test
