/*
 * Tests what a pull does to the logbook, from a page of service records to the rows and
 * bookkeeping it leaves. A page goes through beginPull and stage into sync_pull_stage, applyStaged
 * moves it into the tables in rank order, and finishPull stores the cursor. Some tests run a pull
 * through the fixture's helper, others cut the apply into several transactions and look at the
 * state between them. Besides the tables they read sync_objects, sync_outbox and the cursor, since
 * a right row with wrong bookkeeping would later be pushed back or taken for a conflict.
 */
#include "sync_fixture.h"
#include "sync_records.h"

#include "core/json.h"
#include "core/revision.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <vector>

namespace thxsync {
namespace {

using thalassix::syncJson;

using namespace records;

// A completed dive of the given profile, as the service sends it.
Json pulledDive(const std::string& id, const std::string& profileId, const std::string& title = "Pulled dive") {
    return diveRow(id, title, "completed", profileId);
}

// Adds a pull whose apply can be cut into steps and stopped between them. Outside applyInSteps the
// capture is on, so a saveDive in a test counts as a local edit and queues an operation.
class SyncPullTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        bind();
    }

    // Stages `changes` as one last pull page and applies them in transactions of at most `records`
    // records each, as the "finish" operation does; `between` runs after each transaction but the
    // last, with the capture on as for any other writer. The failure's code or "".
    std::string applyInSteps(const Json& changes, std::size_t records, const std::function<void(int)>& between = {},
                             const std::string& cursor = "c1") {
        // Turns the capture back on when the helper returns, whichever way the apply ended.
        // Otherwise a failing step would leave it suppressed, and later edits in the same test
        // would go unrecorded.
        struct Restore {
            DiveStore& s;
            ~Restore() { s.setSuppressCapture(false); }
        } restore{store()};
        // The rows written by the apply come from the service. With the capture on they would be
        // taken for local edits and queued to be sent back.
        store().setSuppressCapture(true);
        SyncDatabase s(db());
        return codeOf([&] {
            // Staging commits by itself, before the first apply step. A stop between two steps
            // therefore leaves the unapplied records in sync_pull_stage.
            store().transaction([&] {
                s.beginPull();
                s.stage(page(changes, cursor));
            });
            for (int step = 0;; ++step) {
                // The cursor is stored in the transaction of the last records, so both commit or
                // neither does. Stored any earlier, it would let a stop skip records that had not
                // been applied.
                const bool done = store().transaction([&] {
                    // The largest duration takes the time limit out of play. The record count
                    // alone ends a step, so a slow machine gets the same steps.
                    const bool all = s.applyStaged(records, std::chrono::steady_clock::duration::max());
                    if (all) s.finishPull(cursor);
                    return all;
                });
                // Leaves before `between` runs. Three records in steps of one make three
                // transactions but two calls, with step 0 and step 1.
                if (done) return;
                store().setSuppressCapture(false);
                if (between) between(step);
                // A throw from `between` skips this line and the rest of the loop, which is how a
                // test stops the apply with part of the page still staged.
                store().setSuppressCapture(true);
            }
        });
    }
    std::string title(const std::string& diveId) {
        return db().scalar("SELECT title FROM dives WHERE id=?", Json::array({diveId})).get<std::string>();
    }
    // Every object of the logbook as confirmed by the service.
    void confirmAll() {
        // With revision 1 and dirty 0, a pulled record of revision 2 is both newer and free of
        // conflict. As the outbox is emptied too, an operation found there afterwards stems from a
        // later edit.
        db().exec("UPDATE sync_objects SET dirty=0, server_revision=1");
        db().exec("DELETE FROM sync_outbox");
    }
};

// An empty code means that the page is taken. The limits are tried from both sides: 100 records
// pass and 101 fail, a cursor of 4096 bytes passes and one of 4097 fails.
TEST_F(SyncPullTest, MalformedPagesAreRefusedAndStageNothing) {
    auto deletion = [](int i) {
        (void)i;
        return record("equipment", thalassix::newUuid(), 1, nullptr, true);
    };
    // Every deletion gets an id of its own, so the page of 101 can be refused for its length but
    // not for a repeated object.
    Json hundred = Json::array();
    for (int i = 0; i < 100; ++i) hundred.push_back(deletion(i));
    Json hundredOne = hundred;
    hundredOne.push_back(deletion(100));
    Json badBool = page(Json::array());
    // A number where a boolean is due: 1 must not be read as true.
    badBool["has_more"] = 1;
    Json oldProtocol = page(Json::array());
    oldProtocol["protocol_version"] = 2;
    const std::string id = thalassix::newUuid();
    // In order: an unknown type, an id that is not a UUID, revision 0, a live record without a
    // payload, a row whose id differs from the object's, and a profile payload without its
    // profile_fields.
    Json badRecords[] = {
        record("unknown", id, 1, nullptr, true),
        record("equipment", "not-a-uuid", 1, nullptr, true),
        record("equipment", id, 0, nullptr, true),
        record("equipment", id, 1, nullptr, false),
        record("equipment", id, 1, Json{{"row", Json{{"id", thalassix::newUuid()}}}}),
        record("profile", id, 1, Json{{"row", profileRow(id)}}),
    };
    struct Case {
        Json page;
        const char* code;
    };
    std::vector<Case> cases = {{page(hundred), ""},
                               {page(hundredOne), "sync_response_invalid"},
                               {page(Json::array(), std::string(4096, 'c')), ""},
                               {page(Json::array(), std::string(4097, 'c')), "sync_response_invalid"},
                               {page(Json::array(), "c\xff"), "sync_response_invalid"},
                               {badBool, "sync_response_invalid"},
                               {oldProtocol, "sync_response_invalid"}};
    // The bad record stands behind a good one, so a refusal must not leave the good one staged
    // either.
    for (const Json& bad : badRecords)
        cases.push_back({page(Json::array({record("equipment", thalassix::newUuid(), 1, nullptr, true), bad})),
                         "sync_response_invalid"});
    // The same object twice needs a rising revision.
    cases.push_back(
        {page(Json::array({record("equipment", id, 2, nullptr, true), record("equipment", id, 2, nullptr, true)})),
         "sync_response_invalid"});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string code = codeOf([&] {
            syncOperation([&](SyncDatabase& s) {
                // Needed in each round: the first case stages a hundred records that nothing
                // applies, and the zero count expected in the second relies on a new pull starting
                // with an empty stage.
                s.beginPull();
                try {
                    s.stage(cases[i].page);
                } catch (...) {
                    // Counted while the failed operation is still open. A count taken after it
                    // would prove less, as the failure may have undone the writes by then.
                    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM sync_pull_stage"), 0) << i;
                    // Passed on for codeOf outside; swallowed here, the failure would make a
                    // refused page look accepted.
                    throw;
                }
            });
        });
        EXPECT_EQ(code, cases[i].code) << i;
    }
    // A later page may replace a staged record with a newer revision.
    syncOperation([&](SyncDatabase& s) {
        // Both pages belong to one pull, so beginPull runs once. A second call would drop the
        // first page, and no replacement would take place.
        s.beginPull();
        s.stage(page(Json::array({record("equipment", id, 1, nullptr, true)})));
        s.stage(page(Json::array({record("equipment", id, 3, nullptr, true)})));
    });
    EXPECT_NE(db().scalar("SELECT record FROM sync_pull_stage").get<std::string>().find("\"revision\":3"),
              std::string::npos);
}

// In page order the dive would be written before the profile it points at. The pull succeeds
// because profiles are applied before dives, whatever the order of the page.
TEST_F(SyncPullTest, RecordsApplyInRankOrderAndAreConfirmed) {
    const std::string profile = thalassix::newUuid();
    const std::string diveId = thalassix::newUuid();
    const std::string ghost = thalassix::newUuid();
    // The dive comes first and refers to a profile of the same pull.
    ASSERT_EQ(pull(Json::array({record("dive", diveId, 4, divePayload(pulledDive(diveId, profile))),
                                record("profile", profile, 2,
                                       Json{{"row", profileRow(profile)}, {"profile_fields", Json::array()}}),
                                record("dive", ghost, 1, nullptr, true)}),
                   "cursor-1"),
              "");
    EXPECT_EQ(db().scalar("SELECT title FROM dives WHERE id=?", Json::array({diveId})), "Pulled dive");
    const Json known = syncObject("dive", diveId);
    EXPECT_EQ(known["server_revision"], 4);
    EXPECT_EQ(known["dirty"], 0);
    // Compared with a hash of the payload read back from the tables. If the two differed, the next
    // capture would see a change and queue the pulled dive for a push.
    EXPECT_EQ(known["observed_hash"], thalassix::syncHash(*sync().currentPayload("dive", diveId)));
    EXPECT_TRUE(syncObject("dive", ghost).is_null());  // a deletion of an object never seen leaves nothing
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM dives WHERE id=?", Json::array({ghost})), 0);
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>("cursor-1"));
    EXPECT_TRUE(sync().meta("last_success").has_value());
    EXPECT_EQ(count("sync_pull_stage"), 0);
    // The next capture sees nothing new; an older record changes nothing.
    captureNow();
    EXPECT_TRUE(outbox(diveId).empty());
    // Revision 3 is below the known 4. The record is passed over without an error, so old records
    // that come again do not stop a pull.
    ASSERT_EQ(pull(Json::array({record("dive", diveId, 3, divePayload(pulledDive(diveId, profile, "Old")))})), "");
    EXPECT_EQ(db().scalar("SELECT title FROM dives WHERE id=?", Json::array({diveId})), "Pulled dive");
}

// The dive has a queued operation when revision 5 arrives. Both versions survive: the local title
// stays in the table, and the service's record goes into the object's conflict column.
TEST_F(SyncPullTest, ARecordForALocallyChangedObjectBecomesAConflict) {
    Json input = dive("Local");
    const std::string id = saveDive(input);
    ASSERT_EQ(outbox(id).size(), 1u);
    const Json remote = record("dive", id, 5, divePayload(pulledDive(id, DiveStore::kBasicProfileId, "Remote")));
    ASSERT_EQ(pull(Json::array({remote})), "");
    EXPECT_EQ(db().scalar("SELECT title FROM dives WHERE id=?", Json::array({id})), "Local");
    // The queued operation was built without knowledge of revision 5 and is dropped. The dirty
    // flag checked below stays at 1, so the local change does not pass for a confirmed one.
    EXPECT_TRUE(outbox(id).empty());
    const Json known = syncObject("dive", id);
    EXPECT_EQ(known["dirty"], 1);
    EXPECT_EQ(known["server_revision"], 5);
    EXPECT_EQ(known["conflict"], syncJson(remote));
}

// A pulled row may carry the largest revision the restore takes; a local edit or removal of it
// fails with its code instead of raising it past that, and the logbook's backup still restores.
TEST_F(SyncPullTest, APulledRevisionAtTheBoundIsNeverRaisedPastWhatTheRestoreTakes) {
    const std::string id = thalassix::newUuid();
    Json row = pulledDive(id, DiveStore::kBasicProfileId);
    // Two revisions are in play: the row's own is at the bound, while the record's service
    // revision is 1. A local write raises the first.
    row["revision"] = thalassix::kMaxRevision;
    ASSERT_EQ(pull(Json::array({record("dive", id, 1, divePayload(row))})), "");
    Json edit = dive("Edited");
    edit["id"] = id;
    // The edit and the removal run one after the other on the same dive. The checks in the loop
    // show that the refused edit left the row as it was before the removal is tried.
    for (const auto& write :
         std::vector<std::function<void()>>{[&] { saveDive(edit); }, [&] { store().remove("dives", id); }}) {
        EXPECT_EQ(codeOf(write), "invalid_revision");
        EXPECT_EQ(title(id), "Pulled dive");
        EXPECT_EQ(db().scalar("SELECT revision FROM dives WHERE id=?", Json::array({id})), thalassix::kMaxRevision);
        EXPECT_EQ(codeOf([&] { store().restore(store().backup()); }), "");
    }
}

TEST_F(SyncPullTest, ARecordEqualToTheLocalChangeConfirmsItWithoutAConflict) {
    const std::string id = saveDive(dive("Same"));
    ASSERT_EQ(outbox(id).size(), 1u);
    // Read before the pull, which rewrites this entry. Its stored payload is decoded and sent back
    // as the service's record, so the two versions are equal by construction.
    const Json local = syncObject("dive", id);
    const Json remote = record("dive", id, 7, thalassix::decodeSyncMap(local["local_payload"].get<std::string>()));
    const Json tables = db().query("SELECT * FROM dives");
    // An absent value reads as an empty text, so the later comparison also works when no map
    // refresh has been noted.
    const std::string refresh = sync().meta("map_refresh").value_or("");
    const Json pending = sync().status()["pending"];
    ASSERT_EQ(pull(Json::array({remote})), "");
    const Json known = syncObject("dive", id);
    EXPECT_TRUE(known["conflict"].is_null());
    EXPECT_EQ(known["dirty"], 0);
    EXPECT_EQ(known["server_revision"], 7);
    EXPECT_EQ(known["server_record"], syncJson(remote));
    EXPECT_EQ(known["observed_hash"], local["observed_hash"]);
    EXPECT_TRUE(outbox(id).empty());
    // Nothing was written into the tables.
    EXPECT_EQ(db().query("SELECT * FROM dives"), tables);
    EXPECT_EQ(sync().meta("map_refresh").value_or(""), refresh);
    // A later capture finds nothing to send.
    captureNow();
    EXPECT_TRUE(outbox(id).empty());
    EXPECT_EQ(sync().status()["pending"], pending.get<std::int64_t>() - 1);
}

// Malformed rows give sync_response_invalid. Rows that are well formed but do not fit the logbook
// have codes of their own: invalid_field_value, invalid_references and invalid_integer.
TEST_F(SyncPullTest, BadRowsAndReferencesFailTheWholePull) {
    const std::string field = thalassix::newUuid();
    const std::string diveId = thalassix::newUuid();
    Json extra = pulledDive(diveId, DiveStore::kBasicProfileId);
    // A column the table does not know. The next two rows lack a column and hold a list where a
    // text belongs.
    extra["colour"] = "red";
    Json missing = pulledDive(diveId, DiveStore::kBasicProfileId);
    missing.erase("notes");
    Json listValue = pulledDive(diveId, DiveStore::kBasicProfileId);
    listValue["notes"] = Json::array();
    // Texts that are not well-formed UTF-8, and an INTEGER column given a floating-point number.
    Json strayByte = pulledDive(diveId, DiveStore::kBasicProfileId, "Reef \xff");
    // The bytes ED A0 80 follow the three-byte pattern but spell U+D800, one half of a surrogate
    // pair, which well-formed UTF-8 excludes. A check of the byte pattern alone would let them
    // through.
    Json surrogateNotes = pulledDive(diveId, DiveStore::kBasicProfileId);
    surrogateNotes["notes"] = "\xed\xa0\x80";
    Json halfRevision = pulledDive(diveId, DiveStore::kBasicProfileId);
    halfRevision["revision"] = 1.5;
    const std::string equipmentId = thalassix::newUuid();
    // C0 80 spells U+0000 in two bytes where one is enough; such overlong forms are not
    // well-formed UTF-8.
    const Json overlongEquipment{{"id", equipmentId},  {"created_at", kStamp},  {"updated_at", kStamp},
                                 {"revision", 1},      {"deleted_at", nullptr}, {"name", "Fins \xc0\x80"},
                                 {"category", "fins"}, {"serial", ""},          {"notes", ""}};
    const std::string integerField = thalassix::newUuid();
    // The number is 2^53 + 1, which a double cannot hold: it would become 9007199254740992. The
    // pull refuses it instead of storing its neighbour.
    const Json roundedInteger = Json{{"dive_id", diveId},
                                     {"field_id", integerField},
                                     {"number_value", std::int64_t(9007199254740993)},
                                     {"text_value", nullptr},
                                     {"bool_value", nullptr}};
    // A number for a field defined as boolean. The definition travels in the same page, so the
    // reference holds and the kind is what fails.
    const Json boolInNumber = Json{{"dive_id", diveId},
                                   {"field_id", field},
                                   {"number_value", 1.0},
                                   {"text_value", nullptr},
                                   {"bool_value", nullptr}};
    Json unknownField = boolInNumber;
    unknownField["field_id"] = thalassix::newUuid();
    const Json fieldRecord = record("field_definition", field, 1, Json{{"row", fieldRow(field, "boolean")}});
    struct Case {
        Json changes;
        const char* code;
    };
    const Case cases[] = {
        {Json::array({record("dive", diveId, 1, divePayload(extra))}), "sync_response_invalid"},
        {Json::array({record("dive", diveId, 1, divePayload(missing))}), "sync_response_invalid"},
        {Json::array({record("dive", diveId, 1, divePayload(listValue))}), "sync_response_invalid"},
        {Json::array({fieldRecord, record("dive", diveId, 1,
                                          divePayload(pulledDive(diveId, DiveStore::kBasicProfileId),
                                                      Json::array({boolInNumber})))}),
         "invalid_field_value"},
        {Json::array(
             {record("dive", diveId, 1,
                     divePayload(pulledDive(diveId, DiveStore::kBasicProfileId), Json::array({unknownField})))}),
         "invalid_references"},
        {Json::array({record("dive", diveId, 1, divePayload(pulledDive(diveId, thalassix::newUuid())))}),
         "invalid_references"},
        {Json::array({record("dive", diveId, 1, divePayload(strayByte))}), "sync_response_invalid"},
        {Json::array({record("dive", diveId, 1, divePayload(surrogateNotes))}), "sync_response_invalid"},
        {Json::array({record("equipment", equipmentId, 1, Json{{"row", overlongEquipment}})}), "sync_response_invalid"},
        {Json::array({record("dive", diveId, 1, divePayload(halfRevision))}), "sync_response_invalid"},
        {Json::array(
             {record("field_definition", integerField, 1, Json{{"row", fieldRow(integerField, "integer")}}),
              record("dive", diveId, 1,
                     divePayload(pulledDive(diveId, DiveStore::kBasicProfileId), Json::array({roundedInteger})))}),
         "invalid_integer"},
    };
    for (const Case& c : cases) {
        // The failure message needs the replace handler: some of these payloads are not valid
        // UTF-8, and a plain dump would throw on them.
        EXPECT_EQ(pull(c.changes), c.code) << c.changes.dump(-1, ' ', false, Json::error_handler_t::replace);
        // The cases share ids, so a row left by one would disturb the next. The zero counts also
        // cover the valid field definitions that travel beside a bad dive: they are not kept
        // either.
        EXPECT_EQ(count("dives"), 0);
        EXPECT_EQ(count("equipment"), 0);
        EXPECT_EQ(count("field_definitions"), 0);
        EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>(""));
    }
}

TEST_F(SyncPullTest, AFieldKindChangesOnlyWhenEveryStoredValueFitsIt) {
    const std::string field = store().saveField(Json{{"name", "Visibility"}, {"kind", "text"}});
    const std::string diveId = saveDive(dive());
    Json edit = dive();
    edit["id"] = diveId;
    // Gives the dive the text value "good", which an integer field cannot hold. This value is what
    // blocks the change of kind below.
    store().saveDive(edit, Json(), Json{{field, "good"}}, Json(), Json());
    // The local state is confirmed first, so the pulled definition is applied rather than in conflict.
    db().exec("UPDATE sync_objects SET dirty=0, server_revision=1");
    db().exec("DELETE FROM sync_outbox");

    Json changed = fieldRow(field, "integer");
    // Takes over the local creation time, so a difference there cannot decide the outcome in place
    // of the kind.
    changed["created_at"] = db().scalar("SELECT created_at FROM field_definitions WHERE id=?", Json::array({field}));
    EXPECT_EQ(pull(Json::array({record("field_definition", field, 2, Json{{"row", changed}})})),
              "sync_response_invalid");
    EXPECT_EQ(db().scalar("SELECT kind FROM field_definitions WHERE id=?", Json::array({field})), "text");

    // Without a stored value of the old kind the change is taken.
    db().execute("DELETE FROM field_values WHERE field_id=?", Json::array({field}));
    // The same record at revision 2 is taken now, so the refused pull cannot have noted that
    // revision as known.
    EXPECT_EQ(pull(Json::array({record("field_definition", field, 2, Json{{"row", changed}})})), "");
    EXPECT_EQ(db().scalar("SELECT kind FROM field_definitions WHERE id=?", Json::array({field})), "integer");
}

// A dive_map record holds the full list of the dive's sightings. The stored row it names is
// updated and the one it leaves out is deleted, so two rows become one.
TEST_F(SyncPullTest, ADiveMapRecordReplacesTheDivesMapRows) {
    const std::string diveId = saveDive(dive());
    const std::string kept = thalassix::newUuid();
    const std::string local = thalassix::newUuid();
    store().transaction([&] {
        for (const std::string& id : {kept, local})
            db().execute(
                "INSERT INTO map_sightings(id, owner_id, created_at, updated_at, revision, dive_id, scientific_name, "
                "display_name, source_url, basis, uncertain, notes) VALUES(?, ?, ?, ?, 1, ?, 'Chromis chromis', "
                "'Damselfish', '', 'own_unknown', 0, '')",
                Json::array({id, kOwner, kStamp, kStamp, diveId}));
    });
    // Without this the inserted sightings could count as an unconfirmed change, and the pulled map
    // would end as a conflict.
    db().exec("UPDATE sync_objects SET dirty=0, server_revision=1");
    db().exec("DELETE FROM sync_outbox");
    // Pulled rows carry no owner_id, so it is cut from this copy of the stored row. The last
    // checks expect the pull to fill in the logbook's owner.
    Json sighting = db().query("SELECT * FROM map_sightings WHERE id=?", Json::array({kept}))[0];
    sighting.erase("owner_id");
    sighting["revision"] = 2;
    sighting["display_name"] = "Damsel";
    const Json payload{{"place", nullptr}, {"sightings", Json::array({sighting})}, {"buddies", Json::array()}};
    ASSERT_EQ(pull(Json::array({record("dive_map", diveId, 2, payload)})), "");
    const Json rows = db().query("SELECT id, display_name, owner_id FROM map_sightings");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], kept);
    EXPECT_EQ(rows[0]["display_name"], "Damsel");
    EXPECT_EQ(rows[0]["owner_id"], kOwner);
    EXPECT_EQ(syncObject("dive_map", diveId)["dirty"], 0);
}

TEST_F(SyncPullTest, EachTransactionOfABoundedApplyLeavesTheForeignKeysWholeAndOnlyTheLastStoresTheCursor) {
    const std::string field = thalassix::newUuid();
    const std::string profile = thalassix::newUuid();
    const std::string diveId = thalassix::newUuid();
    const Json value{{"dive_id", diveId},
                     {"field_id", field},
                     {"number_value", 12.5},
                     {"text_value", nullptr},
                     {"bool_value", nullptr}};
    // The dive comes first in the page, then the profile it uses, then the field both refer to.
    const Json changes = Json::array(
        {record("dive", diveId, 3, divePayload(pulledDive(diveId, profile), Json::array({value}))),
         record("profile", profile, 2,
                Json{{"row", profileRow(profile)},
                     {"profile_fields", Json::array({Json{{"profile_id", profile}, {"field_id", field}}})}}),
         record("field_definition", field, 1, Json{{"row", fieldRow(field, "decimal")}})});
    std::vector<std::int64_t> rows;  // field definitions, profiles and dives after each transaction
    ASSERT_EQ(applyInSteps(
                  changes, 1,
                  [&](int) {
                      // What each transaction committed stands on its own.
                      EXPECT_TRUE(db().query("PRAGMA foreign_key_check").empty());
                      // As long as the cursor is the old one, a stop at this point makes the next
                      // pull fetch the same records again.
                      EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>(""));
                      // What is applied has left the stage with it.
                      EXPECT_EQ(count("sync_pull_stage"), 2 - std::int64_t(rows.size()));
                      // The apply's writes are confirmed, not left for the next capture to visit.
                      EXPECT_EQ(count("sync_journal"), 0);
                      // Packs three counts into one number. The push comes last, so rows.size() in
                      // the stage check above is the number of earlier calls: 2 - 0 records are
                      // left the first time, 2 - 1 the second.
                      rows.push_back(count("field_definitions") * 100 + count("profiles") * 10 + count("dives"));
                  },
                  "c2"),
              "");
    // 120 is one field definition, the two built-in profiles and no dive; 130 adds the pulled
    // profile. The dive goes in with the last transaction, after which the callback does not run.
    EXPECT_EQ(rows, (std::vector<std::int64_t>{120, 130}));
    EXPECT_EQ(title(diveId), "Pulled dive");
    EXPECT_EQ(syncObject("dive", diveId)["server_revision"], 3);
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>("c2"));
    EXPECT_EQ(count("sync_pull_stage"), 0);
    EXPECT_EQ(count("sync_journal"), 0);
    captureNow();
    EXPECT_EQ(count("sync_outbox"), 0);

    // A reference nothing satisfies fails its own transaction with the code; what came before stays,
    // and the cursor does not move.
    const std::string other = thalassix::newUuid();
    const std::string orphan = thalassix::newUuid();
    EXPECT_EQ(
        applyInSteps(Json::array({record("dive", orphan, 1, divePayload(pulledDive(orphan, thalassix::newUuid()))),
                                  record("equipment", other, 1, nullptr, true),
                                  record("profile", other, 1,
                                         Json{{"row", profileRow(other)}, {"profile_fields", Json::array()}})}),
                     1, {}, "c3"),
        "invalid_references");
    // The profile and the failing dive were in different transactions, so the profile stays. The
    // cursor remains at "c2", and the next pull brings the page again with the profile already
    // known.
    EXPECT_EQ(syncObject("profile", other)["server_revision"], 1);
    EXPECT_EQ(db().scalar("SELECT COUNT(*) FROM dives WHERE id=?", Json::array({orphan})), 0);
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>("c2"));
}

TEST_F(SyncPullTest, AnApplyStoppedBetweenItsTransactionsIsAppliedAgainByTheNextPull) {
    std::vector<std::string> ids = {thalassix::newUuid(), thalassix::newUuid(), thalassix::newUuid()};
    std::sort(ids.begin(), ids.end());  // the order in which they are applied
    Json changes = Json::array();
    for (const std::string& id : ids)
        changes.push_back(record("dive", id, 2, divePayload(pulledDive(id, DiveStore::kBasicProfileId))));
    // The program is killed right after the first transaction: nothing of it runs again.
    EXPECT_EQ(applyInSteps(
                  changes, 1, [](int) { throw std::runtime_error("killed"); }, "c2"),
              "<other>");
    // Closing and reopening the file drops what was held in memory, so the checks below see what a
    // restarted program would find.
    store_.reset();
    store_.emplace(DiveStore::open(dir_.filePath("logbook.sqlite")));
    EXPECT_EQ(count("dives"), 1);
    // The next run does not go on from these two. It opens a new pull and stages the full page
    // once more.
    EXPECT_EQ(count("sync_pull_stage"), 2);
    EXPECT_EQ(syncObject("dive", ids[0])["dirty"], 0);
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>(""));
    EXPECT_EQ(count("sync_outbox"), 0);

    // The next run pulls from the stored cursor again: the same records, of which the first is known.
    ASSERT_EQ(applyInSteps(changes, 2, {}, "c2"), "");
    EXPECT_EQ(count("dives"), 3);
    for (const std::string& id : ids) {
        const Json known = syncObject("dive", id);
        EXPECT_EQ(known["server_revision"], 2);
        EXPECT_EQ(known["dirty"], 0);
        EXPECT_EQ(known["observed_hash"], thalassix::syncHash(*sync().currentPayload("dive", id)));
    }
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>("c2"));
    captureNow();
    EXPECT_EQ(count("sync_outbox"), 0);
}

TEST_F(SyncPullTest, ALocalEditBetweenTwoTransactionsOfTheApplyConflictsOrBuildsOnThePulledRevision) {
    std::vector<std::string> ids = {saveDive(dive("Local one")), saveDive(dive("Local two"))};
    // Sorted so that ids[0] is applied first. The page names the other dive first, so the order
    // comes from the ids and not from the page.
    std::sort(ids.begin(), ids.end());
    confirmAll();
    const Json early = record("dive", ids[0], 2, divePayload(pulledDive(ids[0], DiveStore::kBasicProfileId, "Early")));
    const Json late = record("dive", ids[1], 2, divePayload(pulledDive(ids[1], DiveStore::kBasicProfileId, "Late")));
    // After the first transaction the user edits both: the one already applied, and the one still staged.
    ASSERT_EQ(applyInSteps(Json::array({late, early}), 1,
                           [&](int) {
                               for (const std::string& id : ids) {
                                   // At this moment ids[0] is confirmed at revision 2 and gets an
                                   // edit on top, while ids[1] is still known at revision 1 with
                                   // its pulled version in the stage.
                                   Json edit = dive(id == ids[0] ? "Edited after the pull" : "Edited before it");
                                   edit["id"] = id;
                                   saveDive(edit);
                               }
                           }),
              "");
    // The staged one meets an unconfirmed change: a conflict, the local version kept, its operation gone.
    EXPECT_EQ(title(ids[1]), "Edited before it");
    const Json conflicted = syncObject("dive", ids[1]);
    EXPECT_EQ(conflicted["conflict"], syncJson(late));
    EXPECT_EQ(conflicted["dirty"], 1);
    EXPECT_TRUE(outbox(ids[1]).empty());
    // The applied one is a change on top of the pulled revision, pushed as such.
    EXPECT_EQ(title(ids[0]), "Edited after the pull");
    const Json queued = outbox(ids[0]);
    ASSERT_EQ(queued.size(), 1u);
    // The edit builds on 2, the revision just pulled. With base 1 the push would ignore the
    // version the user was editing.
    EXPECT_EQ(thalassix::decodeSyncMap(queued[0]["operation"].get<std::string>())["base_revision"], 2);
    EXPECT_TRUE(syncObject("dive", ids[0])["conflict"].is_null());
}

}  // namespace
}  // namespace thxsync
