/*
 * Checks how committed changes turn into queued sync operations. A store commit runs the capture,
 * which compares the logbook with what sync_objects last observed and keeps at most one waiting
 * operation per changed object in sync_outbox. The tests write through the stores, or with plain
 * SQL that goes unnoticed until the next store transaction commits, and then read both tables
 * back. Apart from the unbound case, they call bind() first, because the sync tables do not exist
 * before that. Some rows are set by hand to stand for what an exchange with the service leaves
 * behind, such as an operation in flight or a confirmed revision.
 */
#include "sync_fixture.h"

#include "core/json.h"
#include "map/map_wire.h"
#include "wallet/brevet_store.h"

#include <set>

namespace thxsync {
namespace {

using thalassix::parseJson;
using thalassix::syncJson;

// A set ignores key order but fails on a missing key as well as on an additional one, so comparing
// it pins the exact shape of a payload.
std::set<std::string> keysOf(const Json& map) {
    std::set<std::string> keys;
    for (const auto& [key, value] : map.items()) keys.insert(key);
    return keys;
}

using SyncDatabaseTest = SyncFixture;
using ChangeCaptureTest = SyncFixture;

// Saving must keep working before an account is assigned: the capture then does nothing, rather
// than failing the commit or creating tables.
TEST_F(SyncDatabaseTest, AnUnboundLogbookGetsNoSyncTables) {
    saveDive(dive());
    EXPECT_TRUE(db().scalar("SELECT 1 FROM sqlite_master WHERE name='sync_objects'").is_null());
    // An identity table without a row is not a binding either.
    db().exec("CREATE TABLE local_identity (slot INTEGER PRIMARY KEY, owner_id TEXT NOT NULL)");
    EXPECT_FALSE(sync().bound());
    saveDive(dive());
    EXPECT_TRUE(db().scalar("SELECT 1 FROM sqlite_master WHERE name='sync_objects'").is_null());
    // Called directly, initialization does not stay quiet like the capture: without an owner it
    // throws, and codeOf turns that into the code compared here.
    EXPECT_EQ(codeOf([&] { store().transaction([&] { sync().initialize(); }); }), "account_assignment_required");
}

TEST_F(SyncDatabaseTest, BindingCreatesTheBookkeepingAndASecondCaptureChangesNothing) {
    bind();
    EXPECT_TRUE(sync().bound());
    EXPECT_EQ(sync().owner(), kOwner);
    for (const char* table :
         {"sync_objects", "sync_outbox", "sync_metadata", "sync_pull_stage", "sync_wallet_files", "certifications",
          "certification_attachments", "map_personal_sites", "map_dive_places", "map_sightings", "map_dive_buddies"})
        EXPECT_FALSE(db().scalar("SELECT 1 FROM sqlite_master WHERE name=?", Json::array({table})).is_null()) << table;
    const auto device = sync().meta("device_id");
    ASSERT_TRUE(device);
    EXPECT_TRUE(thalassix::isValidUuid(*device));
    EXPECT_EQ(sync().meta("protocol"), std::optional<std::string>("3"));
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>(""));
    // The binding commit observes the two built-in profiles; as seeded they are no local change.
    EXPECT_EQ(count("sync_objects"), 2);
    // Observing an object and queueing it are separate steps: both profiles have a sync_objects
    // row, yet neither has an operation.
    EXPECT_EQ(count("sync_outbox"), 0);

    saveDive(dive());
    ASSERT_EQ(count("sync_outbox"), 1);
    // Whole rows are kept, operation ids included, so the comparison below would also fail if an
    // unchanged dive were queued again with the same content under a new id.
    const Json before = db().query("SELECT * FROM sync_outbox ORDER BY operation_id");
    const auto refresh = sync().meta("map_refresh");
    captureNow();
    // A setting is written through the store and so commits with the capture on, but it must not
    // touch the queue.
    store().setting("theme", "dark");
    EXPECT_EQ(db().query("SELECT * FROM sync_outbox ORDER BY operation_id"), before);
    EXPECT_EQ(sync().meta("device_id"), device);
    EXPECT_EQ(sync().meta("map_refresh"), refresh);
}

TEST_F(SyncDatabaseTest, MetadataAndAProtocolChangeRestartThePull) {
    bind();
    EXPECT_FALSE(sync().meta("absent"));
    // The three writes share one transaction, so its commit runs the capture with protocol "2",
    // the old cursor and a staged row already in place.
    store().transaction([&] {
        sync().setMeta("cursor", "abc");
        sync().setMeta("protocol", "2");
        db().execute("INSERT INTO sync_pull_stage VALUES('dive', 'x', '{}')");
    });
    // The commit above captured already: the new protocol restarted the pull.
    EXPECT_EQ(sync().meta("protocol"), std::optional<std::string>("3"));
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>(""));
    EXPECT_EQ(count("sync_pull_stage"), 0);
    // Only the pull starts over. The observed objects stay known, and the restart queues nothing.
    EXPECT_EQ(count("sync_objects"), 2);
    EXPECT_EQ(count("sync_outbox"), 0);
    // The counter-check: with the protocol matching again, the same kind of commit leaves a new
    // cursor alone.
    store().transaction([&] { sync().setMeta("cursor", "next"); });
    EXPECT_EQ(sync().meta("cursor"), std::optional<std::string>("next"));
}

TEST_F(ChangeCaptureTest, ASeededProfileTheDeviceNeverChangedIsNoLocalChange) {
    const std::string basic = DiveStore::kBasicProfileId;
    const std::string tec = DiveStore::kTecProfileId;
    bind();
    for (const std::string& id : {basic, tec}) {
        EXPECT_EQ(syncObject("profile", id)["dirty"], 0) << id;
        EXPECT_EQ(syncObject("profile", id)["server_revision"], 0) << id;
    }
    EXPECT_EQ(count("sync_outbox"), 0);
    EXPECT_EQ(sync().status()["pending"], 0);

    // A logbook that queued them before takes back what has not left yet.
    syncOperation([&](SyncDatabase& s) {
        // This runs with the capture off, otherwise the commit of this very block would already
        // clean up. Both profiles end up dirty and queued, and only the second one is marked as in
        // flight.
        db().exec("UPDATE sync_objects SET dirty=1");
        s.queue("profile", basic);
        s.queue("profile", tec);
        db().execute("UPDATE sync_outbox SET in_flight=1 WHERE object_id=?", Json::array({tec}));
    });
    captureNow();
    EXPECT_EQ(syncObject("profile", basic)["dirty"], 0);
    EXPECT_TRUE(outbox(basic).empty());
    // An operation in flight may already have reached the service, so it cannot be withdrawn; its
    // profile stays dirty along with it.
    EXPECT_EQ(syncObject("profile", tec)["dirty"], 1);
    EXPECT_EQ(outbox(tec).size(), 1u);

    // A save is a change, even one that keeps every value.
    store().saveProfile(Json{{"id", basic}, {"name", "Basic"}, {"show_all", 1}}, Json::array());
    EXPECT_EQ(syncObject("profile", basic)["dirty"], 1);
    ASSERT_EQ(outbox(basic).size(), 1u);
    // The save wrote a new revision although the name and flag are the same, and that is enough to
    // make the profile differ from its seeded state.
    EXPECT_EQ(parseJson(outbox(basic)[0]["operation"].get<std::string>())["payload"]["row"]["revision"], 2);
}

TEST_F(ChangeCaptureTest, ANewDiveIsObservedAndQueuedOnce) {
    bind();
    const std::string id = saveDive(dive());
    const Json known = syncObject("dive", id);
    // Revision 0 means that the service has not confirmed the dive yet; the operation's
    // base_revision below starts from the same 0.
    EXPECT_EQ(known["server_revision"], 0);
    EXPECT_EQ(known["dirty"], 1);
    const Json queued = outbox(id);
    ASSERT_EQ(queued.size(), 1u);
    const std::string text = queued[0]["operation"].get<std::string>();
    const Json operation = parseJson(text);
    // rfind with position 0 can match only at the very start, so the result 0 means that the text
    // begins with this prefix. It pins the key order and the compact form of the stored text,
    // which a comparison of parsed values would miss.
    EXPECT_EQ(text.rfind("{\"base_revision\":0,\"deleted\":false,\"entity_type\":\"dive\"", 0), 0u) << text;
    EXPECT_EQ(operation["schema_version"], 1);
    EXPECT_EQ(operation["operation_id"], queued[0]["operation_id"]);
    // The shared hash ties the operation to the exact version of the dive that was observed when
    // it was queued.
    EXPECT_EQ(queued[0]["local_hash"], known["observed_hash"]);
    EXPECT_EQ(keysOf(operation["payload"]),
              (std::set<std::string>{"row", "cylinders", "dive_equipment", "field_values", "context"}));
    EXPECT_EQ(operation["payload"]["row"]["id"], id);
    // The fixture saves dives without a context, and the key must still be there with a null
    // value.
    EXPECT_TRUE(operation["payload"]["context"].is_null());
    EXPECT_TRUE(queued[0]["error"].is_null());
    EXPECT_TRUE(sync().meta("map_refresh").has_value());
}

TEST_F(ChangeCaptureTest, EditsReplaceAWaitingOperationButNotOneInFlight) {
    bind();
    Json input = dive("First");
    const std::string id = saveDive(input);
    const std::string firstOperation = outbox(id)[0]["operation_id"].get<std::string>();
    input["id"] = id;
    input["title"] = "Second";
    saveDive(input);
    Json queued = outbox(id);
    ASSERT_EQ(queued.size(), 1u);
    // The waiting operation is replaced rather than edited in place: there is still one row, but
    // it carries a new operation id and the latest title.
    EXPECT_NE(queued[0]["operation_id"], firstOperation);
    EXPECT_EQ(parseJson(queued[0]["operation"].get<std::string>())["payload"]["row"]["title"], "Second");

    // Plain SQL outside a store transaction, so no capture runs between marking the row and
    // reading it back.
    db().execute("UPDATE sync_outbox SET in_flight=1");
    const Json inFlight = outbox(id);
    input["title"] = "Third";
    saveDive(input);
    // The third edit leaves the row in flight untouched, down to its payload. The newer version is
    // kept only in sync_objects, as the dirty flag and local_payload show.
    EXPECT_EQ(outbox(id), inFlight);
    EXPECT_EQ(syncObject("dive", id)["dirty"], 1);
    EXPECT_NE(syncObject("dive", id)["local_payload"].get<std::string>().find("Third"), std::string::npos);
}

TEST_F(ChangeCaptureTest, AnObjectInConflictIsNeverQueued) {
    bind();
    Json input = dive();
    const std::string id = saveDive(input);
    // The conflict is set by hand, and the operation from the first save is removed, so a row
    // found at the end could only come from the saves that follow.
    db().execute("UPDATE sync_objects SET conflict='{}' WHERE object_id=?", Json::array({id}));
    db().execute("DELETE FROM sync_outbox WHERE object_id=?", Json::array({id}));
    input["id"] = id;
    // Two different titles make each save a real change, so both commits give the capture a reason
    // to queue the dive.
    for (const char* title : {"A", "B"}) {
        input["title"] = title;
        saveDive(input);
    }
    EXPECT_TRUE(outbox(id).empty());
}

TEST_F(ChangeCaptureTest, RowsRemovedOutsideTheStoresComeBackAsTombstones) {
    bind();
    const std::string equipment = store().saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string diveId = saveDive(dive());
    const std::string sighting = thalassix::newUuid();
    // The sighting is inserted with SQL, but inside a store transaction, so the commit observes
    // it. Without that the capture would not know the row and could not bring it back after the
    // delete.
    store().transaction([&] {
        db().execute(
            "INSERT INTO map_sightings(id, owner_id, created_at, updated_at, revision, dive_id, scientific_name, "
            "display_name, source_url, basis, uncertain, notes) VALUES(?, ?, '2024-06-01T10:00:00.000Z', "
            "'2024-06-01T10:00:00.000Z', 1, ?, 'Chromis chromis', 'Damselfish', '', 'own_unknown', 0, '')",
            Json::array({sighting, kOwner, diveId}));
    });
    ASSERT_EQ(outbox(diveId).size(), 2u);  // the dive and its map data

    db().execute("DELETE FROM equipment WHERE id=?", Json::array({equipment}));
    db().execute("DELETE FROM map_sightings WHERE id=?", Json::array({sighting}));
    // Both rows are gone from their tables at this point; the capture notices that observed
    // objects are missing and writes them back as deleted.
    captureNow();

    const Json restored = db().query("SELECT * FROM equipment WHERE id=?", Json::array({equipment}));
    ASSERT_EQ(restored.size(), 1u);
    EXPECT_FALSE(restored[0]["deleted_at"].is_null());
    EXPECT_EQ(restored[0]["revision"], 2);
    const Json equipmentOperation = parseJson(outbox(equipment)[0]["operation"].get<std::string>());
    EXPECT_EQ(equipmentOperation["deleted"], true);

    const Json row = db().query("SELECT * FROM map_sightings WHERE id=?", Json::array({sighting}));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_FALSE(row[0]["deleted_at"].is_null());
    // The tombstone uses one timestamp for both columns, and the revision goes from the inserted 1
    // to 2, so the deletion counts as a newer version of the row.
    EXPECT_EQ(row[0]["updated_at"], row[0]["deleted_at"]);
    EXPECT_EQ(row[0]["revision"], 2);
    // The payload carries no owner_id, as checked below, yet the restored row must belong to the
    // bound owner again.
    EXPECT_EQ(row[0]["owner_id"], kOwner);
    const Json mapOperation =
        parseJson(db().scalar("SELECT operation FROM sync_outbox WHERE entity_type='dive_map'").get<std::string>());
    EXPECT_EQ(mapOperation["object_id"], diveId);
    ASSERT_EQ(mapOperation["payload"]["sightings"].size(), 1u);
    EXPECT_EQ(mapOperation["payload"]["sightings"][0]["deleted_at"], row[0]["deleted_at"]);
    EXPECT_FALSE(mapOperation["payload"]["sightings"][0].contains("owner_id"));
    // The map data of a dive is one object, and it counts as deleted once nothing in it is alive.
    // Here its single sighting is a tombstone.
    EXPECT_EQ(mapOperation["deleted"], true);
}

TEST_F(ChangeCaptureTest, AFailingCaptureRollsTheUsersChangeBack) {
    bind();
    // This row belongs to another owner. It is written outside a store transaction, so nothing
    // objects until the next commit runs the capture.
    db().execute(
        "INSERT INTO map_personal_sites(id, owner_id, created_at, updated_at, revision, name, region, description, "
        "features_json) VALUES(?, ?, '2024-06-01T10:00:00.000Z', '2024-06-01T10:00:00.000Z', 1, 'Wall', '', '', '[]')",
        Json::array({thalassix::newUuid(), kOtherOwner}));
    EXPECT_EQ(codeOf([&] { saveDive(dive()); }), "invalid_account_binding");
    // The capture runs within the user's transaction, so its error takes the dive back too and the
    // logbook never holds a change that sync has not seen.
    EXPECT_EQ(count("dives"), 0);
}

TEST_F(ChangeCaptureTest, ThePayloadSizeRuleMarksTooLargeOperations) {
    bind();
    const std::string id = store().saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    // The size before filling. Each 'n' is one byte and needs no escaping in JSON, so adding
    // letters grows the text by exactly their number.
    const std::size_t base = syncJson(*sync().currentPayload("equipment", id)).size();
    // Fill the notes so that the payload text is exactly at the limit, then one byte beyond it.
    for (const std::int64_t extra : {std::int64_t(0), std::int64_t(1)}) {
        const std::string notes(thalassix::kSyncPayloadLimit - base + extra, 'n');
        db().execute("UPDATE equipment SET notes=? WHERE id=?", Json::array({notes, id}));
        captureNow();
        // Guards the arithmetic above. With a base of 300, the first pass writes limit - 300
        // letters and lands on the limit; the second writes one more and lands on limit + 1.
        ASSERT_EQ(syncJson(*sync().currentPayload("equipment", id)).size(), thalassix::kSyncPayloadLimit + extra);
        const Json queued = outbox(id);
        ASSERT_EQ(queued.size(), 1u);
        // The limit itself is still allowed. Beyond it the operation stays in the outbox, but
        // marked with the error.
        EXPECT_EQ(queued[0]["error"], extra ? Json("sync_object_too_large") : Json()) << extra;
    }
}

TEST_F(ChangeCaptureTest, RemovalsOfEveryStoreQueueADeletion) {
    bind();
    const std::string diveId = saveDive(dive());
    const std::string certificate = store().transaction([&] {
        return thalassix::BrevetStore(db(), dir_.path(), kOwner)
            .saveCertificate(Json{{"organization", "PADI"}, {"title", "Rescue Diver"}});
    });
    const Json certificateOperation = parseJson(outbox(certificate)[0]["operation"].get<std::string>());
    // Certificates are sent with schema version 2, while the dive operation in the test above
    // carries 1.
    EXPECT_EQ(certificateOperation["schema_version"], 2);
    EXPECT_EQ(keysOf(certificateOperation["payload"]), (std::set<std::string>{"row", "attachments"}));
    EXPECT_FALSE(certificateOperation["payload"]["row"].contains("owner_id"));

    store().remove("dives", diveId);
    const Json diveOperation = parseJson(outbox(diveId)[0]["operation"].get<std::string>());
    EXPECT_EQ(diveOperation["deleted"], true);
    // A certification row deleted outside the wallet comes back as a tombstone.
    db().execute("DELETE FROM certifications WHERE id=?", Json::array({certificate}));
    captureNow();
    EXPECT_FALSE(db().scalar("SELECT deleted_at FROM certifications WHERE id=?", Json::array({certificate})).is_null());
    EXPECT_EQ(db().scalar("SELECT owner_id FROM certifications WHERE id=?", Json::array({certificate})), kOwner);
    const Json queued = outbox(certificate);
    // The deletion takes the place of the waiting save, so a single operation remains.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(parseJson(queued[0]["operation"].get<std::string>())["deleted"], true);
}

TEST_F(ChangeCaptureTest, ARestoreQueuesOnlyTheObjectsItChanged) {
    bind();
    const std::string kept = saveDive(dive("Kept"));
    const std::string changed = saveDive(dive("Before"));
    const std::string backup = store().backup();
    // Both dives now count as confirmed at revision 1 with nothing waiting. This happens after the
    // backup was taken, which matters for the last check.
    db().exec("UPDATE sync_objects SET dirty=0, server_revision=1; DELETE FROM sync_outbox;");
    Json edit = dive("After");
    edit["id"] = changed;
    saveDive(edit);
    // Removes the operation of the edit, so what the outbox holds after the restore was queued by
    // the restore.
    db().exec("DELETE FROM sync_outbox");
    // The kept dive returns with the content already observed and is skipped. The other one was
    // last observed as "After" and returns as "Before", so it is a change to push.
    store().restore(backup);
    EXPECT_TRUE(outbox(kept).empty());
    const Json queued = outbox(changed);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(parseJson(queued[0]["operation"].get<std::string>())["payload"]["row"]["title"], "Before");
    // Base revision 1 was recorded after the backup, so the restore must not bring back the older
    // bookkeeping together with the dives.
    EXPECT_EQ(parseJson(queued[0]["operation"].get<std::string>())["base_revision"], 1);
}

}  // namespace
}  // namespace thxsync
