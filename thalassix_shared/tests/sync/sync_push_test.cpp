/*
 * Tests the sending half of the sync: how changed objects become operations in sync_outbox, how
 * batch cuts these into requests, and how acknowledge settles the answer. A cut marks its rows as
 * in flight. The answer then removes an operation, holds it back with an error or records a
 * conflict, and an object changed in the meantime gets a new operation. Confirming one batch can
 * free operations for the next, so several tests go round cut and acknowledge more than once.
 */
#include "sync_fixture.h"

#include "core/json.h"

#include <QDateTime>

#include <sqlite3.h>

#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace thxsync {
namespace {

using thalassix::parseJson;
using thalassix::syncHash;
using thalassix::syncJson;

constexpr const char* kStamp = "2024-06-01T10:00:00.000Z";

// Readable object ids that sort by their number.
std::string id(int n) {
    // Padding to twelve digits makes text order equal number order: id(2) ends in 000000000002 and
    // sorts before id(10). The text has 36 characters and fits the buffer with its terminator.
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}
// "type/n" of an operation built over id(n).
std::string label(const Json& operation) {
    // Takes an operation of a batch or a row of the outbox, as both carry the two keys. The first
    // 24 characters are the fixed part of id(), so a dive with id(7) gives "dive/7". An id without
    // digits in that place makes std::stoll throw.
    const std::string objectId = operation["object_id"].get<std::string>();
    return operation["entity_type"].get<std::string>() + "/" + std::to_string(std::stoll(objectId.substr(24)));
}

Json rowOf(const std::string& objectId, const Json& extra = Json::object()) {
    Json row{{"id", objectId}, {"deleted_at", nullptr}};
    // Laid over the defaults, so `extra` can replace id and deleted_at as well as add columns.
    for (const auto& [key, value] : extra.items()) row[key] = value;
    return row;
}
Json plainPayload(int n) { return Json{{"row", rowOf(id(n))}}; }
// The child lists are present but empty, which leaves the profile as the dive's one reference.
Json divePayload(int n, const std::string& profileId) {
    return Json{{"row", rowOf(id(n), Json{{"profile_id", profileId}})},
                {"cylinders", Json::array()},
                {"dive_equipment", Json::array()},
                {"field_values", Json::array()},
                {"context", nullptr}};
}
Json certificationPayload(int n) { return Json{{"row", rowOf(id(n))}, {"attachments", Json::array()}}; }
Json mapPayload(const Json& place = nullptr) {
    return Json{{"place", place}, {"sightings", Json::array()}, {"buddies", Json::array()}};
}

// Accepts every operation of a batch at the next revision.
Json acceptAll(const Json& batch) {
    // The results keep the order of the operations, because acknowledge refuses swapped ones. A
    // new object has base revision 0 and so gets revision 1.
    Json results = Json::array();
    for (const Json& operation : batch["operations"])
        results.push_back(Json{{"operation_id", operation["operation_id"]},
                               {"status", "accepted"},
                               {"revision", operation["base_revision"].get<std::int64_t>() + 1},
                               {"sequence", 1}});
    return Json{{"protocol_version", 3}, {"results", results}};
}

// Operations come about in two ways here. saveDive changes the tables and the capture builds the
// operation; put writes the bookkeeping alone, which allows chosen ids, types and payloads.
class SyncPushTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        bind();
        // The built-in profiles count as confirmed, so they neither travel nor hold dives back.
        db().exec("UPDATE sync_objects SET dirty=0, server_revision=1; DELETE FROM sync_outbox");
    }

    // Bookkeeping for an object that exists only in sync_objects (the tables
    // stay empty, so no capture may run afterwards). Queued unless confirmed.
    void put(const std::string& type, const std::string& objectId, const Json& payload, std::int64_t serverRevision = 0,
             bool queued = true) {
        // queue is called for a confirmed object too. With dirty at 0 it adds no operation, so a
        // test can create something that others refer to and that is not sent itself.
        syncOperation([&](SyncDatabase& s) {
            db().execute(
                "INSERT INTO sync_objects(entity_type, object_id, server_revision, observed_hash, local_payload, "
                "dirty) "
                "VALUES(?, ?, ?, ?, ?, ?)",
                Json::array({type, objectId, serverRevision, syncHash(payload), syncJson(payload), queued ? 1 : 0}));
            s.queue(type, objectId);
        });
    }
    void hold(const std::string& objectId, const std::string& error) {
        // Gives the row the error that a rejection would leave, without the detour through an
        // answer. The row must have been queued already, or nothing is updated.
        db().execute("UPDATE sync_outbox SET error=? WHERE object_id=?", Json::array({error, objectId}));
    }
    Json cut() {
        Json out;
        // A cut is more than a look at the outbox: batch marks the rows it takes as in flight, and
        // it sets an error on a row whose reference is unknown.
        syncOperation([&](SyncDatabase& s) { out = s.batch(); });
        return out;
    }
    std::string acknowledge(const Json& batch, const Json& answer) {
        return codeOf([&] { syncOperation([&](SyncDatabase& s) { s.acknowledge(batch, answer); }); });
    }
    // Batches until an empty one, each accepted as a whole.
    std::vector<std::vector<std::string>> cutAll() {
        std::vector<std::vector<std::string>> batches;
        // The bound ends the loop should the same batch keep coming back; the longest case here
        // takes three batches and an empty one. Each batch is accepted before the next cut, or its
        // rows would be sent again.
        for (int round = 0; round < 10; ++round) {
            const Json batch = cut();
            if (batch["operations"].empty()) break;
            std::vector<std::string> labels;
            for (const Json& operation : batch["operations"]) labels.push_back(label(operation));
            batches.push_back(labels);
            EXPECT_EQ(acknowledge(batch, acceptAll(batch)), "");
        }
        return batches;
    }
    Json snapshot() {
        // The rows are read in a fixed order, so a difference between two snapshots is a
        // difference in content and not in the order of reading.
        return Json{{"outbox", db().query("SELECT * FROM sync_outbox ORDER BY operation_id")},
                    {"objects", db().query("SELECT * FROM sync_objects ORDER BY entity_type, object_id")},
                    {"meta", db().query("SELECT * FROM sync_metadata ORDER BY key")}};
    }
    Json operationOf(const std::string& objectId) {
        // Gives null unless exactly one row is queued, so a caller that reads into the result
        // checks the number of rows first.
        const Json rows = outbox(objectId);
        return rows.size() == 1 ? parseJson(rows[0]["operation"].get<std::string>()) : Json();
    }
};

TEST_F(SyncPushTest, ReferencesNameWhatMustBeOnTheServiceFirst) {
    // Refers to four objects of three types. The expected list is compared in order: the profile,
    // then the equipment, then the field definitions.
    const Json dive{{"entity_type", "dive"},
                    {"object_id", id(1)},
                    {"payload", Json{{"row", Json{{"id", id(1)}, {"profile_id", id(2)}}},
                                     {"dive_equipment",
                                      Json::array({Json{{"equipment_id", id(3)}}, Json{{"equipment_id", id(4)}}})},
                                     {"field_values", Json::array({Json{{"field_id", id(5)}}})}}}};
    const Json profile{
        {"entity_type", "profile"},
        {"object_id", id(2)},
        {"payload", Json{{"row", rowOf(id(2))}, {"profile_fields", Json::array({Json{{"field_id", id(5)}}})}}}};
    // A map shares its object id with its dive, so the dive is a reference even when there is no
    // place. A place adds a personal site if it names one.
    auto diveMap = [](const Json& place) {
        return Json{{"entity_type", "dive_map"}, {"object_id", id(1)}, {"payload", mapPayload(place)}};
    };
    using Refs = std::vector<std::pair<std::string, std::string>>;
    const std::pair<Json, Refs> cases[] = {
        {dive, {{"profile", id(2)}, {"equipment", id(3)}, {"equipment", id(4)}, {"field_definition", id(5)}}},
        {profile, {{"field_definition", id(5)}}},
        {diveMap(Json{{"id", id(7)}, {"personal_site_id", id(6)}}), {{"dive", id(1)}, {"personal_site", id(6)}}},
        {diveMap(Json{{"id", id(7)}, {"personal_site_id", nullptr}}), {{"dive", id(1)}}},
        {diveMap(nullptr), {{"dive", id(1)}}},
        {Json{{"entity_type", "equipment"}, {"object_id", id(3)}, {"payload", plainPayload(3)}}, {}},
        {Json{{"entity_type", "certification"}, {"object_id", id(8)}, {"payload", certificationPayload(8)}}, {}},
        {Json{{"entity_type", "personal_site"}, {"object_id", id(6)}, {"payload", plainPayload(6)}}, {}},
    };
    for (const auto& [operation, expected] : cases)
        EXPECT_EQ(sync().references(operation), expected) << operation.dump();
}

// Each case fills an emptied outbox, cuts and accepts batches until none comes, and then compares
// both the batches and what stayed behind.
TEST_F(SyncPushTest, BatchesFollowEveryCuttingRule) {
    const std::string basic = DiveStore::kBasicProfileId;
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::vector<std::vector<std::string>> batches;
        // Rows left in the outbox afterwards: label -> error ("" while waiting).
        std::map<std::string, std::string> left;
    };
    auto equipment = [&](int from, int to) {
        for (int n = from; n <= to; ++n) put("equipment", id(n), plainPayload(n));
    };
    auto labels = [](const char* type, int from, int to) {
        std::vector<std::string> out;
        for (int n = from; n <= to; ++n) out.push_back(std::string(type) + "/" + std::to_string(n));
        return out;
    };
    const std::vector<Case> cases = {
        {"an empty outbox", [] {}, {}, {}},
        {"rank, then object id; certifications alone",
         [&] {
             // Queued out of order. Rank beats id: equipment/3 goes before profile/2, and that
             // before dive/0. Certifications share a batch with one another but with no other
             // type, so they split the run.
             put("equipment", id(3), plainPayload(3));
             put("field_definition", id(1), plainPayload(1));
             put("profile", id(2), Json{{"row", rowOf(id(2))}, {"profile_fields", Json::array()}});
             put("dive", id(0), divePayload(0, basic));
             put("personal_site", id(5), plainPayload(5));
             put("certification", id(6), certificationPayload(6));
             put("certification", id(4), certificationPayload(4));
             put("dive_map", id(0), mapPayload());
         },
         {{"field_definition/1", "equipment/3", "profile/2", "dive/0", "personal_site/5"},
          {"certification/4", "certification/6"},
          {"dive_map/0"}},
         {}},
        {"three map operations, not four",
         [&] {
             // The dives are entered as confirmed and not queued. Each map finds its dive on the
             // service, so the number of map operations alone ends the batch.
             for (int n = 1; n <= 4; ++n) {
                 put("dive", id(n), divePayload(n, basic), 1, false);
                 put("dive_map", id(n), mapPayload());
             }
         },
         {labels("dive_map", 1, 3), labels("dive_map", 4, 4)},
         {}},
        {"a fourth map operation ends the batch, other types do not",
         [&] {
             // Personal sites count towards the same limit of three, so dive_map/4 would be the
             // fourth and has to wait, while dive/4 still gets in. Sites and dives share a rank
             // and go by id: 1, 2, 3, then 4.
             for (int n = 1; n <= 3; ++n) put("personal_site", id(n), plainPayload(n));
             put("dive", id(4), divePayload(4, basic));
             put("dive_map", id(4), mapPayload());
         },
         {{"personal_site/1", "personal_site/2", "personal_site/3", "dive/4"}, {"dive_map/4"}},
         {}},
        {"fifty operations", [&] { equipment(1, 50); }, {labels("equipment", 1, 50)}, {}},
        {"fifty-one operations",
         [&] { equipment(1, 51); },
         {labels("equipment", 1, 50), labels("equipment", 51, 51)},
         {}},
        {"a new profile travels with its dive",
         [&] {
             // The profile has no confirmed revision yet, but it goes ahead of the dive in the
             // same batch, and that is enough for the reference.
             put("profile", id(1), Json{{"row", rowOf(id(1))}, {"profile_fields", Json::array()}});
             put("dive", id(2), divePayload(2, id(1)));
         },
         {{"profile/1", "dive/2"}},
         {}},
        {"a dive waits for its held-back profile",
         [&] {
             // hold comes after put because it changes the row that put has queued. As the profile
             // cannot go, the dive stays too, but without an error: it is waiting, not refused.
             put("profile", id(1), Json{{"row", rowOf(id(1))}, {"profile_fields", Json::array()}});
             hold(id(1), "quota_exceeded");
             put("dive", id(2), divePayload(2, id(1)));
         },
         {},
         {{"profile/1", "quota_exceeded"}, {"dive/2", ""}}},
        {"a reference without bookkeeping is invalid",
         [&] {
             // Neither id(9) nor id(8) has an entry in sync_objects, so waiting would not help and
             // the two operations get an error. The map's own dive is in order; its personal site
             // is what fails. The other operations still go out.
             put("equipment", id(1), plainPayload(1));
             put("dive", id(2), divePayload(2, id(9)));
             put("dive", id(3), divePayload(3, basic));
             put("dive_map", id(3), mapPayload(Json{{"id", id(4)}, {"personal_site_id", id(8)}}));
         },
         {{"equipment/1", "dive/3"}},
         {{"dive/2", "invalid_reference"}, {"dive_map/3", "invalid_reference"}}},
        {"held-back operations stay out, in-flight ones go again",
         [&] {
             // Two rows with an error stay behind. The third is in flight without an answer, and
             // that mark does not keep it out of the next batch.
             equipment(1, 3);
             hold(id(1), "sync_object_too_large");
             hold(id(2), "rejected_by_service");
             db().execute("UPDATE sync_outbox SET in_flight=1 WHERE object_id=?", Json::array({id(3)}));
         },
         {{"equipment/3"}},
         {{"equipment/1", "sync_object_too_large"}, {"equipment/2", "rejected_by_service"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Spares the entries of the built-in profiles, which SetUp has confirmed. Without them the
        // dives on the basic profile would fail as invalid references.
        db().exec("DELETE FROM sync_outbox; DELETE FROM sync_objects WHERE object_id NOT IN (SELECT id FROM profiles)");
        c.setup();
        EXPECT_EQ(cutAll(), c.batches);
        std::map<std::string, std::string> left;
        for (const Json& row : db().query("SELECT * FROM sync_outbox")) {
            left[label(row)] = row["error"].is_null() ? "" : row["error"].get<std::string>();
            // The last, empty cut must not leave a waiting or held-back row marked as in flight.
            EXPECT_EQ(row["in_flight"], 0);
        }
        EXPECT_EQ(left, c.left);
    }
}

// The status after every acknowledged batch and every batch cut from a large outbox read the
// few rows they need, not every row with its kilobytes of payload: counted in pages that a fresh
// connection reads from the file.
TEST_F(SyncPushTest, TheStatusAndABatchReadASmallPartOfALargeOutbox) {
    constexpr int kObjects = 2000;
    const std::string notes(3000, 'n');  // about one row per page, in both tables
    // One operation covers the 2000 objects; put would open one for each of them.
    syncOperation([&](SyncDatabase& s) {
        for (int n = 1; n <= kObjects; ++n) {
            Json payload = divePayload(n, DiveStore::kBasicProfileId);
            payload["row"]["notes"] = notes;
            db().execute(
                "INSERT INTO sync_objects(entity_type, object_id, server_revision, observed_hash, local_payload, "
                "dirty) VALUES('dive', ?, 0, ?, ?, 1)",
                Json::array({id(n), syncHash(payload), syncJson(payload)}));
            s.queue("dive", id(n));
        }
    });
    ASSERT_EQ(count("sync_outbox"), kObjects);

    // A new connection starts with an empty page cache. On the one that did the writing many pages
    // could still be in memory, and the count would say little.
    thalassix::sql::Database fresh(dir_.filePath("logbook.sqlite"));
    auto pagesRead = [&](const std::function<void()>& work) {
        int current = 0;
        int highest = 0;
        // The last argument, 1, resets the counter, so the second reading holds the misses caused
        // by `work` alone. SQLite keeps no peak for this counter, but the call needs a place for
        // it.
        sqlite3_db_status(fresh.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
        work();
        sqlite3_db_status(fresh.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
        return current;
    };
    Json status;
    const int statusPages = pagesRead([&] { status = SyncDatabase(fresh).status(); });
    EXPECT_EQ(status["pending"], kObjects);
    // The limit is 200 pages. Reading each row with its payload would take around 2000, so there
    // is room for index pages but not for a full scan.
    EXPECT_LT(statusPages, kObjects / 10);
    Json batch;
    const int batchPages = pagesRead([&] {
        // batch marks rows as in flight. Rolling back keeps those marks out of the file, and the
        // pages read are counted all the same.
        fresh.exec("BEGIN");
        batch = SyncDatabase(fresh).batch();
        fresh.exec("ROLLBACK");
    });
    ASSERT_EQ(batch["operations"].size(), 50u);
    EXPECT_EQ(label(batch["operations"][0]), "dive/1");
    EXPECT_LT(batchPages, kObjects / 10);
}

TEST_F(SyncPushTest, ObjectIdsOfOneRankGoInUtf16Order) {
    // UTF-8 bytes sort U+E000 before U+1F600; UTF-16 code units sort the
    // surrogate pair of U+1F600 (0xD83D) first.
    const std::string privateUse = "\xEE\x80\x80";
    const std::string emoji = "\xF0\x9F\x98\x80";
    for (const std::string& objectId : {privateUse, emoji, std::string("z")})
        put("equipment", objectId, Json{{"row", rowOf(objectId)}});
    const Json batch = cut();
    // The ids are collected as they are, since label expects the digits of id(). An order by plain
    // bytes would put privateUse, which starts with EE, before emoji, which starts with F0.
    std::vector<std::string> order;
    for (const Json& operation : batch["operations"]) order.push_back(operation["object_id"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"z", emoji, privateUse}));
}

TEST_F(SyncPushTest, TheSizeEstimateEndsABatchPastFourMebibytes) {
    const std::string padding(130900, 'x');
    // Follows the sum that ends a batch: 200 to begin with, then the length of an operation's
    // stored text plus one. Thirty-one operations of about 131000 bytes come close to 4 MiB
    // without reaching it.
    std::int64_t estimate = 200;
    for (int n = 1; n <= 31; ++n) {
        put("equipment", id(n), Json{{"row", rowOf(id(n), Json{{"notes", padding}})}});
        estimate += static_cast<std::int64_t>(outbox(id(n))[0]["operation"].get<std::string>().size()) + 1;
    }
    // Replaces the thirty-second object and returns its share of the sum. Both of its rows are
    // deleted first, so that put enters it anew with an operation that is not in flight.
    auto putLast = [&](std::int64_t extra) {
        db().execute("DELETE FROM sync_outbox WHERE object_id=?", Json::array({id(32)}));
        db().execute("DELETE FROM sync_objects WHERE object_id=?", Json::array({id(32)}));
        put("equipment", id(32), Json{{"row", rowOf(id(32), Json{{"notes", std::string(extra, 'x')}})}});
        return static_cast<std::int64_t>(outbox(id(32))[0]["operation"].get<std::string>().size()) + 1;
    };
    // Padding that brings the estimate to exactly 4 MiB.
    const std::int64_t fill = 4194304 - estimate - putLast(0);
    // Checks the test's own arithmetic: the last operation must need some padding, and no more
    // than about as much as the others have. The sum then decides, not the size of one object.
    ASSERT_GT(fill, 0);
    ASSERT_LT(fill, 131000);
    EXPECT_EQ(estimate + putLast(fill), 4194304);
    // A sum of exactly 4194304 still fits, so all 32 operations go.
    EXPECT_EQ(cut()["operations"].size(), 32u);
    // One byte more makes 4194305 and shuts the last operation out. The other 31 are in flight
    // from the cut above and are taken again.
    putLast(fill + 1);
    const Json batch = cut();
    ASSERT_EQ(batch["operations"].size(), 31u);
    EXPECT_EQ(outbox(id(32))[0]["in_flight"], 0);
}

TEST_F(SyncPushTest, AnUnansweredBatchGoesOutAgainUnchanged) {
    const std::string a = saveDive(dive("A"));
    const std::string b = saveDive(dive("B"));
    const Json first = cut();
    EXPECT_EQ(first["protocol_version"], 3);
    EXPECT_EQ(first["device_id"], *sync().meta("device_id"));
    ASSERT_EQ(first["operations"].size(), 2u);
    // The rows are marked, yet the next cut takes them again. Keeping their operation ids is what
    // makes a repeat recognisable as the same operation.
    for (const std::string& objectId : {a, b}) EXPECT_EQ(outbox(objectId)[0]["in_flight"], 1);
    // No answer came: the next batch carries the same operations with the same ids.
    EXPECT_EQ(cut(), first);
}

TEST_F(SyncPushTest, AnAcceptedOperationConfirmsTheObject) {
    Json input = dive("First");
    const std::string diveId = saveDive(input);
    const Json batch = cut();
    ASSERT_EQ(batch["operations"].size(), 1u);
    const Json operation = batch["operations"][0];
    Json answer = acceptAll(batch);
    // A revision of 4 on base 0 is valid, because it has to be above the base but not next to it.
    // Both numbers differ from those of acceptAll, so the checks below cannot pass on its values.
    answer["results"][0]["revision"] = 4;
    answer["results"][0]["sequence"] = 9;
    ASSERT_EQ(acknowledge(batch, answer), "");
    Json known = syncObject("dive", diveId);
    EXPECT_EQ(known["server_revision"], 4);
    EXPECT_EQ(known["dirty"], 0);
    // The answer to an accepted operation carries no payload. The service's record is put together
    // from the revision and sequence of the answer and the payload that was sent.
    EXPECT_EQ(known["server_record"], syncJson(Json{{"entity_type", "dive"},
                                                    {"object_id", diveId},
                                                    {"revision", 4},
                                                    {"sequence", 9},
                                                    {"deleted", false},
                                                    {"payload", operation["payload"]}}));
    EXPECT_TRUE(outbox(diveId).empty());
    captureNow();
    EXPECT_TRUE(outbox(diveId).empty());

    // Changed while in flight: the object stays dirty and its next operation
    // is built at once on the confirmed revision.
    input["id"] = diveId;
    input["title"] = "Second";
    saveDive(input);
    const Json second = cut();
    ASSERT_EQ(second["operations"].size(), 1u);
    EXPECT_EQ(second["operations"][0]["base_revision"], 4);
    input["title"] = "Third";
    saveDive(input);
    // The answer confirms "Second" while the table already holds "Third". The known revision rises
    // from 4 to 5, but the object must not count as confirmed.
    ASSERT_EQ(acknowledge(second, acceptAll(second)), "");
    known = syncObject("dive", diveId);
    EXPECT_EQ(known["server_revision"], 5);
    EXPECT_EQ(known["dirty"], 1);
    const Json next = outbox(diveId);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0]["operation_id"], second["operations"][0]["operation_id"]);
    EXPECT_EQ(next[0]["in_flight"], 0);
    EXPECT_TRUE(next[0]["error"].is_null());
    const Json rebuilt = operationOf(diveId);
    // The new operation starts from 5. Left on base 4, it would ignore the version that the
    // service has just accepted from this very logbook.
    EXPECT_EQ(rebuilt["base_revision"], 5);
    EXPECT_EQ(rebuilt["payload"]["row"]["title"], "Third");
    // The wallet mark belongs to certifications; two accepted dives have not set it.
    EXPECT_FALSE(sync().meta("wallet_refresh").has_value());
}

TEST_F(SyncPushTest, AnAcceptedCertificationRefreshesTheWallet) {
    put("certification", id(1), certificationPayload(1));
    const Json batch = cut();
    ASSERT_EQ(batch["operations"].size(), 1u);
    ASSERT_EQ(acknowledge(batch, acceptAll(batch)), "");
    const std::optional<std::string> refreshed = sync().meta("wallet_refresh");
    ASSERT_TRUE(refreshed.has_value());
    // The same UTC ISO-8601 form as the pull's times.
    EXPECT_TRUE(QDateTime::fromString(QString::fromStdString(*refreshed), Qt::ISODateWithMs).isValid()) << *refreshed;
    // QDateTime also parses a time without a zone, so the check above would not notice a missing
    // Z.
    EXPECT_EQ(refreshed->back(), 'Z');
    EXPECT_EQ(syncObject("certification", id(1))["dirty"], 0);
}

TEST_F(SyncPushTest, ARejectionKeepsItsErrorUnlessTheObjectChanged) {
    const std::string kept = saveDive(dive("Kept"));
    Json input = dive("Changed");
    const std::string changed = saveDive(input);
    const Json batch = cut();
    ASSERT_EQ(batch["operations"].size(), 2u);
    // One dive is edited between the cut and the answer, the other is not. Both are rejected with
    // the same error, so a different outcome comes from the edit.
    input["id"] = changed;
    input["title"] = "Changed again";
    saveDive(input);
    Json answer{{"protocol_version", 3}, {"results", Json::array()}};
    for (const Json& operation : batch["operations"])
        answer["results"].push_back(
            Json{{"operation_id", operation["operation_id"]}, {"status", "rejected"}, {"error", "quota_exceeded"}});
    // Both ids are read before the answer is taken in, because the row of the changed dive is then
    // replaced by one with a new id.
    const std::string keptOperation = outbox(kept)[0]["operation_id"].get<std::string>();
    const std::string changedOperation = outbox(changed)[0]["operation_id"].get<std::string>();
    ASSERT_EQ(acknowledge(batch, answer), "");

    const Json held = outbox(kept);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0]["operation_id"], keptOperation);
    EXPECT_EQ(held[0]["error"], "quota_exceeded");
    EXPECT_EQ(held[0]["in_flight"], 0);
    const Json fresh = outbox(changed);
    ASSERT_EQ(fresh.size(), 1u);
    // The error was about a payload that is no longer the current one. It is not carried over, and
    // the new version gets its own attempt.
    EXPECT_NE(fresh[0]["operation_id"], changedOperation);
    EXPECT_TRUE(fresh[0]["error"].is_null());
    EXPECT_EQ(operationOf(changed)["payload"]["row"]["title"], "Changed again");
    // A rejection confirms nothing, so the dive stays dirty while its operation is held back.
    EXPECT_EQ(syncObject("dive", kept)["dirty"], 1);
    // Only the fresh operation goes out next.
    const Json next = cut();
    ASSERT_EQ(next["operations"].size(), 1u);
    EXPECT_EQ(next["operations"][0]["object_id"], changed);
}

TEST_F(SyncPushTest, AConflictKeepsTheServicesRecord) {
    const std::string diveId = saveDive(dive("Local"));
    const Json batch = cut();
    // Revision 0 with deleted set and no payload: the service has no live version of this dive. A
    // conflict may carry revision 0, whereas a record in a pulled page is refused for it.
    const Json current{{"entity_type", "dive"}, {"object_id", diveId}, {"revision", 0},
                       {"sequence", 0},         {"deleted", true},     {"payload", nullptr}};
    const Json answer{{"protocol_version", 3},
                      {"results", Json::array({Json{{"operation_id", batch["operations"][0]["operation_id"]},
                                                    {"status", "conflict"},
                                                    {"current", current}}})}};
    ASSERT_EQ(acknowledge(batch, answer), "");
    EXPECT_TRUE(outbox(diveId).empty());
    const Json known = syncObject("dive", diveId);
    EXPECT_EQ(known["conflict"], syncJson(current));
    EXPECT_EQ(known["server_record"], syncJson(current));
    // The operation is gone, but the dive stays in the table and dirty, so the local version is
    // not lost while the conflict is open.
    EXPECT_EQ(known["dirty"], 1);
    EXPECT_EQ(known["server_revision"], 0);
    EXPECT_EQ(db().scalar("SELECT title FROM dives WHERE id=?", Json::array({diveId})), "Local");
}

TEST_F(SyncPushTest, AConflictWithTheSamePayloadConfirmsTheObject) {
    // Another device made the very same change: the service's version equals ours.
    const std::string diveId = saveDive(dive("Same"));
    const Json batch = cut();
    const Json operation = batch["operations"][0];
    // The payload is the one from the operation itself. Being equal, it turns the answer from a
    // conflict into a confirmation at the service's revision 4.
    const Json current{{"entity_type", "dive"}, {"object_id", diveId}, {"revision", 4},
                       {"sequence", 9},         {"deleted", false},    {"payload", operation["payload"]}};
    const Json answer{
        {"protocol_version", 3},
        {"results", Json::array({Json{
                        {"operation_id", operation["operation_id"]}, {"status", "conflict"}, {"current", current}}})}};
    const Json before = db().query("SELECT * FROM dives");
    ASSERT_EQ(acknowledge(batch, answer), "");
    EXPECT_TRUE(outbox(diveId).empty());
    const Json known = syncObject("dive", diveId);
    EXPECT_TRUE(known["conflict"].is_null());
    EXPECT_EQ(known["dirty"], 0);
    EXPECT_EQ(known["server_revision"], 4);
    EXPECT_EQ(known["server_record"], syncJson(current));
    EXPECT_EQ(db().query("SELECT * FROM dives"), before);
    EXPECT_EQ(sync().status()["pending"], 0);
}

// The built-in profiles as a new logbook has them: never changed, never confirmed.
class SeededProfilePushTest : public SyncPushTest {
protected:
    void SetUp() override {
        // Calls the base class directly and passes over SyncPushTest::SetUp, whose UPDATE would
        // mark the built-in profiles as confirmed.
        SyncFixture::SetUp();
        bind();
    }
};

TEST_F(SeededProfilePushTest, AnUntouchedSeedTravelsWithTheFirstChangeThatNeedsItAndNeverConflicts) {
    const std::string basic = DiveStore::kBasicProfileId;
    const std::string tec = DiveStore::kTecProfileId;
    const std::string first = saveDive(dive("A"));
    // The dive alone is pending. The built-in profile it uses is not on the service yet, but it is
    // no change of the user's and is not counted.
    EXPECT_EQ(sync().status()["pending"], 1);

    // The service does not hold it yet: it goes first, in the dive's batch, and is confirmed with it.
    Json batch = cut();
    ASSERT_EQ(batch["operations"].size(), 2u);
    EXPECT_EQ(batch["operations"][0]["object_id"], basic);
    EXPECT_EQ(batch["operations"][0]["base_revision"], 0);
    EXPECT_EQ(batch["operations"][1]["object_id"], first);
    // The cut itself has queued the profile: one operation was pending before it, and now there
    // are two.
    EXPECT_EQ(count("sync_outbox"), 2);
    ASSERT_EQ(acknowledge(batch, acceptAll(batch)), "");
    EXPECT_EQ(syncObject("profile", basic)["server_revision"], 1);
    EXPECT_EQ(syncObject("profile", basic)["dirty"], 0);
    EXPECT_EQ(count("sync_outbox"), 0);
    saveDive(dive("B"));
    batch = cut();
    EXPECT_EQ(batch["operations"].size(), 1u);
    ASSERT_EQ(acknowledge(batch, acceptAll(batch)), "");

    // The service holds another version already: that is no conflict, the pull brings it.
    Json deep = dive("Deep");
    deep["profile_id"] = tec;
    const std::string third = saveDive(deep);
    batch = cut();
    ASSERT_EQ(batch["operations"].size(), 2u);
    ASSERT_EQ(batch["operations"][0]["object_id"], tec);
    // The service's version is the local row with another name and a higher revision. As the
    // payloads differ, the conflict cannot be settled by their being equal.
    Json row = db().query("SELECT * FROM profiles WHERE id=?", Json::array({tec}))[0];
    row["name"] = "TEC Trimix";
    row["revision"] = 3;
    const Json service{{"entity_type", "profile"},
                       {"object_id", tec},
                       {"revision", 3},
                       {"sequence", 7},
                       {"deleted", false},
                       {"payload", Json{{"row", row}, {"profile_fields", Json::array()}}}};
    Json answer = acceptAll(batch);
    // The profile's result alone becomes a conflict. The dive's stays accepted and has to be
    // confirmed by the same answer.
    answer["results"][0] =
        Json{{"operation_id", batch["operations"][0]["operation_id"]}, {"status", "conflict"}, {"current", service}};
    ASSERT_EQ(acknowledge(batch, answer), "");
    EXPECT_TRUE(outbox(tec).empty());
    // An untouched built-in profile holds no local change to protect, so its operation goes away
    // without a conflict being recorded.
    EXPECT_TRUE(syncObject("profile", tec)["conflict"].is_null());
    EXPECT_EQ(syncObject("profile", tec)["dirty"], 0);
    EXPECT_EQ(syncObject("dive", third)["dirty"], 0);
    ASSERT_EQ(pull(Json::array({service})), "");
    // The new name comes with this pull. It can be applied because the answer above left the
    // profile neither dirty nor in conflict.
    EXPECT_EQ(db().scalar("SELECT name FROM profiles WHERE id=?", Json::array({tec})), "TEC Trimix");
    EXPECT_EQ(syncObject("profile", tec)["server_revision"], 3);
    EXPECT_TRUE(sync().status()["conflicts"].empty());
    EXPECT_EQ(sync().status()["pending"], 0);
}

TEST_F(SyncPushTest, AnInvalidAnswerChangesNothing) {
    const std::string first = saveDive(dive("A"));
    const std::string second = saveDive(dive("B"));
    const Json batch = cut();
    ASSERT_EQ(batch["operations"].size(), 2u);
    const Json good = acceptAll(batch);
    // Taken after the cut, so the in-flight marks belong to the state that must not change.
    const Json before = snapshot();

    // The first result is always valid: nothing of it may remain either.
    using Edit = std::function<void(Json & batch, Json & answer)>;
    // Returns a reference, so that an edit of the second result changes the answer itself.
    auto result = [](Json& answer) -> Json& { return answer["results"][1]; };
    auto conflictWith = [&](const Json& current) {
        // `current` is copied into the function, which is kept in the list of cases and runs long
        // after conflictWith has returned. A captured reference could then point at a record that
        // is gone.
        return [current](Json&, Json& answer) {
            answer["results"][1] = Json{
                {"operation_id", answer["results"][1]["operation_id"]}, {"status", "conflict"}, {"current", current}};
        };
    };
    auto deletion = [](const std::string& type, const std::string& objectId) {
        return Json{{"entity_type", type}, {"object_id", objectId}, {"revision", 1},
                    {"sequence", 1},       {"deleted", true},       {"payload", nullptr}};
    };
    const std::string secondId = batch["operations"][1]["object_id"].get<std::string>();
    const std::string firstId = batch["operations"][0]["object_id"].get<std::string>();
    // Each entry spoils one thing in the answer or in the batch it answers. The base revision is
    // 0, so a revision of 0 is not above it; "2" and 1.5 fail because they are not integers.
    const std::vector<std::pair<const char*, Edit>> cases = {
        {"answer not a map", [](Json&, Json& a) { a = Json::array(); }},
        {"old protocol", [](Json&, Json& a) { a["protocol_version"] = 2; }},
        {"protocol as a text", [](Json&, Json& a) { a["protocol_version"] = "3"; }},
        {"no protocol", [](Json&, Json& a) { a.erase("protocol_version"); }},
        {"results not a list", [](Json&, Json& a) { a["results"] = Json::object(); }},
        {"one result short", [](Json&, Json& a) { a["results"].erase(1); }},
        {"one result too many", [](Json&, Json& a) { a["results"].push_back(a["results"][0]); }},
        {"results swapped", [](Json&, Json& a) { std::swap(a["results"][0], a["results"][1]); }},
        {"result not a map", [](Json&, Json& a) { a["results"][1] = "accepted"; }},
        {"other operation id", [&](Json&, Json& a) { result(a)["operation_id"] = thalassix::newUuid(); }},
        {"unknown status", [&](Json&, Json& a) { result(a)["status"] = "done"; }},
        {"no status", [&](Json&, Json& a) { result(a).erase("status"); }},
        {"revision not above the base", [&](Json&, Json& a) { result(a)["revision"] = 0; }},
        {"revision as a text", [&](Json&, Json& a) { result(a)["revision"] = "2"; }},
        {"revision as a fraction", [&](Json&, Json& a) { result(a)["revision"] = 1.5; }},
        {"sequence zero", [&](Json&, Json& a) { result(a)["sequence"] = 0; }},
        {"no sequence", [&](Json&, Json& a) { result(a).erase("sequence"); }},
        {"rejection without a code",
         [&](Json&, Json& a) {
             result(a) = Json{{"operation_id", result(a)["operation_id"]}, {"status", "rejected"}};
         }},
        {"rejection with a number",
         [&](Json&, Json& a) {
             result(a) = Json{{"operation_id", result(a)["operation_id"]}, {"status", "rejected"}, {"error", 5}};
         }},
        {"conflict without a record", conflictWith(nullptr)},
        {"conflict with a bad record", conflictWith(deletion("dive", "not-a-uuid"))},
        {"conflict of another object", conflictWith(deletion("dive", firstId))},
        {"conflict of another type", conflictWith(deletion("dive_map", secondId))},
        {"operation changed on the way", [](Json& b, Json&) { b["operations"][1]["payload"]["row"]["title"] = "X"; }},
        {"operation not a map", [](Json& b, Json&) { b["operations"][1] = 5; }},
        {"operation not in the outbox",
         [&](Json& b, Json& a) {
             // The new id goes into both the batch and the answer, so the two still match. What
             // remains to fail is the search for the operation in the outbox.
             const std::string other = thalassix::newUuid();
             b["operations"][1]["operation_id"] = other;
             result(a)["operation_id"] = other;
         }},
        {"the same operation twice",
         [](Json& b, Json& a) {
             // Here too batch and answer agree with each other, and the repetition itself has to
             // be noticed.
             b["operations"][1] = b["operations"][0];
             a["results"][1] = a["results"][0];
         }},
        {"batch without operations", [](Json& b, Json&) { b.erase("operations"); }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        // Fresh copies for each case, or the edits would add up and a later case could fail for an
        // earlier reason.
        Json sent = batch;
        Json answer = good;
        edit(sent, answer);
        EXPECT_EQ(acknowledge(sent, answer), "sync_response_invalid");
        EXPECT_EQ(snapshot(), before);
    }
    // The refused answers have used nothing up: both operations are still in flight, and the good
    // answer then settles the batch.
    for (const std::string& objectId : {first, second}) EXPECT_EQ(outbox(objectId)[0]["in_flight"], 1);
    EXPECT_EQ(acknowledge(batch, good), "");
    EXPECT_EQ(count("sync_outbox"), 0);
}

TEST_F(SyncPushTest, RetryRequeuesOnlyHeldBackOperationsThatCanGo) {
    for (int n = 1; n <= 5; ++n) put("equipment", id(n), plainPayload(n));
    // The five rows cover the combinations: errors that a retry lifts (1 and 2), an error that it
    // leaves (3), a row in flight without an error (4) and one in flight with an error (5).
    hold(id(1), "quota_exceeded");
    hold(id(2), "invalid_reference");
    hold(id(3), "sync_object_too_large");
    db().execute("UPDATE sync_outbox SET in_flight=1 WHERE object_id IN (?, ?)", Json::array({id(4), id(5)}));
    hold(id(5), "quota_exceeded");
    // Ordered by object id, because the operation ids change with the retry and would not keep the
    // rows side by side.
    const Json before = db().query("SELECT * FROM sync_outbox ORDER BY object_id");
    syncOperation([](SyncDatabase& s) { s.retryRejected(); });
    const Json after = db().query("SELECT * FROM sync_outbox ORDER BY object_id");
    ASSERT_EQ(after.size(), 5u);
    // Index i holds the object id(i + 1), so these two are the rows with quota_exceeded and
    // invalid_reference. Each gets a new operation with the payload it had.
    for (int i : {0, 1}) {
        EXPECT_NE(after[i]["operation_id"], before[i]["operation_id"]) << i;
        EXPECT_TRUE(after[i]["error"].is_null()) << i;
        EXPECT_EQ(after[i]["in_flight"], 0) << i;
        EXPECT_EQ(syncJson(parseJson(after[i]["operation"].get<std::string>())["payload"]),
                  syncJson(plainPayload(i + 1)));
    }
    // Untouched down to the operation id. Row 5 shows that an error is not enough for a retry: a
    // row in flight is left alone.
    for (int i : {2, 3, 4}) EXPECT_EQ(after[i], before[i]) << i;
}

TEST_F(SyncPushTest, AFailedUploadHoldsBackOnlyACertification) {
    put("certification", id(1), certificationPayload(1));
    put("equipment", id(2), plainPayload(2));
    db().exec("UPDATE sync_outbox SET in_flight=1");
    const std::string certification = outbox(id(1))[0]["operation_id"].get<std::string>();
    const std::string equipment = outbox(id(2))[0]["operation_id"].get<std::string>();
    syncOperation([&](SyncDatabase& s) {
        // The same call for three operations. The certification leaves its flight with the error,
        // the equipment is not touched, and the unknown id is passed over without a failure.
        s.preflightFailed(certification, "wallet_file_missing");
        s.preflightFailed(equipment, "wallet_file_missing");
        s.preflightFailed(thalassix::newUuid(), "wallet_file_missing");
    });
    EXPECT_EQ(outbox(id(1))[0]["in_flight"], 0);
    EXPECT_EQ(outbox(id(1))[0]["error"], "wallet_file_missing");
    EXPECT_EQ(outbox(id(2))[0]["in_flight"], 1);
    EXPECT_TRUE(outbox(id(2))[0]["error"].is_null());
}

TEST_F(SyncPushTest, WalletFilesKnownOnTheServiceAreListed) {
    const std::string sha(64, 'a');
    const std::string otherSha(64, 'b');
    auto attachment = [&](int n, const std::string& owner, const std::string& certificate, const std::string& digest) {
        db().execute(
            "INSERT INTO certification_attachments(id, certificate_id, owner_id, original_name, mime_type, byte_size, "
            "sha256, role, sort_order, created_at, updated_at, revision) "
            "VALUES(?, ?, ?, 'card.png', 'image/png', 10, ?, 'front', 0, ?, ?, 1)",
            Json::array({id(n), certificate, owner, digest, kStamp, kStamp}));
    };
    syncOperation([&](SyncDatabase&) {
        for (const auto& [certificate, owner] : {std::pair{id(100), kOwner}, std::pair{id(101), kOtherOwner}})
            db().execute(
                "INSERT INTO certifications(id, owner_id, organization, title, created_at, updated_at, revision) "
                "VALUES(?, ?, 'PADI', 'Open Water', ?, ?, 1)",
                Json::array({certificate, owner, kStamp, kStamp}));
        attachment(1, kOwner, id(100), sha);       // ready on the service
        attachment(2, kOwner, id(100), sha);       // the service holds another file
        attachment(3, kOwner, id(100), sha);       // not complete on the service
        attachment(4, kOtherOwner, id(101), sha);  // another owner's
        attachment(5, kOwner, id(100), sha);       // unknown to the service
    });
    syncOperation([&](SyncDatabase& s) {
        // Attachment 5 is left out and so has no entry in sync_wallet_files.
        for (int n : {1, 3, 4}) s.markWalletReady(Json{{"id", id(n)}, {"sha256", sha}}, false);
        s.markWalletReady(Json{{"id", id(2)}, {"sha256", otherSha}}, false);
    });
    // Marking makes a file ready, so the incomplete one has to be made by hand.
    db().execute("UPDATE sync_wallet_files SET online_ready=0 WHERE id=?", Json::array({id(3)}));
    EXPECT_FALSE(sync().meta("wallet_refresh").has_value());

    Json listed;
    syncOperation([&](SyncDatabase& s) { listed = s.walletAttachments(); });
    // One of the five meets all the conditions: it has an entry, the entry is ready, the digests
    // agree, and it belongs to the logbook's owner. The other four fail one condition each.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id(1));
    EXPECT_FALSE(listed[0].contains("owner_id"));
    EXPECT_EQ(listed[0]["sha256"], sha);

    // Marking again replaces the digest and makes the file ready; a download refreshes the wallet.
    syncOperation([&](SyncDatabase& s) {
        s.markWalletReady(Json{{"id", id(2)}, {"sha256", sha}}, true);
        s.markWalletReady(Json{{"id", id(3)}, {"sha256", sha}}, false);
    });
    EXPECT_TRUE(sync().meta("wallet_refresh").has_value());
    // Still one entry for each of 1 to 4: marking 2 and 3 again has replaced their entries and
    // added none.
    EXPECT_EQ(count("sync_wallet_files"), 4);
    syncOperation([&](SyncDatabase& s) { listed = s.walletAttachments(); });
    // Attachments 1, 2 and 3. Number 4 still belongs to another owner, and 5 still has no entry.
    EXPECT_EQ(listed.size(), 3u);

    // In order: no id, no digest, a number as the id, a null digest, and a list instead of an
    // object. The count after the loop shows that no entry was made for id(6).
    for (const Json& bad : {Json{{"sha256", sha}}, Json{{"id", id(6)}}, Json{{"id", 6}, {"sha256", sha}},
                            Json{{"id", id(6)}, {"sha256", nullptr}}, Json::array()})
        EXPECT_EQ(codeOf([&] { syncOperation([&](SyncDatabase& s) { s.markWalletReady(bad, true); }); }),
                  "invalid_attachment")
            << bad.dump();
    EXPECT_EQ(count("sync_wallet_files"), 4);
}

}  // namespace
}  // namespace thxsync
