/*
 * Checks what happens when an unconfirmed local change meets a newer record from the service, and
 * how the user's decision is carried out. A test saves locally, pulls a differing record for the
 * same object, and the pull stores it as a conflict instead of overwriting. status() then lists
 * both versions with a token, which resolve() has to be given back unchanged. Keeping the local
 * version queues it on the service's revision, while using the service's version replaces the
 * local rows and leaves nothing pending. A decision that is outdated or cannot be applied must
 * leave the conflict as it was.
 */
#include "sync_fixture.h"
#include "sync_records.h"

#include "core/json.h"
#include "map/map_store.h"

namespace thxsync {
namespace {

using namespace records;
using thalassix::newUuid;
using thalassix::syncHash;
using thalassix::syncJson;

class SyncConflictsTest : public SyncFixture {
protected:
    // The base class has to open the store first, because bind() writes through it.
    void SetUp() override {
        SyncFixture::SetUp();
        bind();
    }

    // Everything known so far counts as confirmed by the service at revision 1.
    void confirmAll() { db().exec("UPDATE sync_objects SET dirty=0, server_revision=1; DELETE FROM sync_outbox"); }
    // Goes through a sync operation, so that asking for the status does not itself run the capture
    // and change what is being looked at.
    Json status() {
        Json out;
        syncOperation([&](SyncDatabase& s) { out = s.status(); });
        return out;
    }
    // Returns "" on success and the error code otherwise. The capture is off while this runs, so
    // the resolution has to update the outbox and the observed state itself.
    std::string resolve(const std::string& type, const std::string& id, bool keepLocal, const std::string& expected) {
        return codeOf([&] { syncOperation([&](SyncDatabase& s) { s.resolve(type, id, keepLocal, expected); }); });
    }
    std::string token(const std::string& id) {
        // The copy has to be a named variable: the loop walks a reference into it, and a temporary
        // would be gone before the first step.
        const Json now = status();
        for (const Json& entry : now["conflicts"])
            if (entry["object_id"] == id) return entry["expected"].get<std::string>();
        // An object without a listed conflict gives an empty token.
        return {};
    }
    Json localPayload(const std::string& type, const std::string& id) {
        return thalassix::parseJson(syncObject(type, id)["local_payload"].get<std::string>());
    }
    // A local dive whose unconfirmed change meets the service's revision `revision`.
    std::string conflictedDive(std::int64_t revision = 1) {
        // The new dive is dirty and still at server revision 0, so the pulled record cannot simply
        // replace it. The pull reports success all the same, since a conflict is a result to be
        // stored and not a failure.
        const std::string id = saveDive(dive("Local"));
        EXPECT_EQ(pull(Json::array({record("dive", id, revision, divePayload(diveRow(id, "Service")))})), "");
        return id;
    }
    // The dive's own operation shares the object id with its map data.
    Json mapOutbox(const std::string& diveId) {
        return db().query("SELECT * FROM sync_outbox WHERE entity_type='dive_map' AND object_id=?",
                          Json::array({diveId}));
    }
    Json title(const std::string& id) { return db().scalar("SELECT title FROM dives WHERE id=?", Json::array({id})); }
};

TEST_F(SyncConflictsTest, StatusReportsTheBookkeepingInItsKeyOrder) {
    confirmAll();
    EXPECT_EQ(syncJson(status()), syncJson(Json{{"wallet_limits", nullptr},
                                                {"map_refresh", nullptr},
                                                {"wallet_refresh", nullptr},
                                                {"pending", 0},
                                                {"last_success", nullptr},
                                                {"conflicts", Json::array()},
                                                {"errors", Json::array()}}));
    // The keys are also walked one by one, which pins the order in the returned object itself and
    // not only in its serialized text.
    const Json quiet = status();
    std::vector<std::string> keys;
    for (const auto& item : quiet.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"wallet_limits", "map_refresh", "wallet_refresh", "pending",
                                              "last_success", "conflicts", "errors"}));

    // A held-back operation is listed with its code; its object is pending.
    const std::string equipment = store().saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    // The error is set by hand on the operation that the save has queued. Such an operation is
    // still counted as pending, so the count below is 1.
    db().execute("UPDATE sync_outbox SET error='invalid_reference' WHERE object_id=?", Json::array({equipment}));
    sync().setMeta("wallet_limits", R"({"account_bytes":1,"checked_at":"2024-06-01T10:00:00Z"})");
    sync().setMeta("last_success", kStamp);
    const Json now = status();
    EXPECT_EQ(now["pending"], 1);
    EXPECT_EQ(
        now["errors"],
        Json::array({Json{{"entity_type", "equipment"}, {"object_id", equipment}, {"error", "invalid_reference"}}}));
    EXPECT_EQ(now["wallet_limits"], (Json{{"account_bytes", 1}, {"checked_at", "2024-06-01T10:00:00Z"}}));
    EXPECT_EQ(now["last_success"], kStamp);

    // A stored value that no longer parses must surface as an error code, not be reported as if no
    // limits were known.
    sync().setMeta("wallet_limits", "{broken");
    EXPECT_EQ(codeOf([&] { status(); }), "sync_response_invalid");
}

TEST_F(SyncConflictsTest, AConflictIsListedWithBothVersionsAndItsToken) {
    confirmAll();
    const std::string id = conflictedDive();
    const Json entries = status()["conflicts"];
    ASSERT_EQ(entries.size(), 1u);
    const Json& entry = entries[0];
    EXPECT_EQ(entry["entity_type"], "dive");
    EXPECT_EQ(entry["object_id"], id);
    EXPECT_EQ(entry["local"], localPayload("dive", id));
    EXPECT_EQ(entry["local"]["row"]["title"], "Local");
    // The entry holds the service's complete record, with its type, id and revision, and not just
    // the payload.
    const Json server = record("dive", id, 1, divePayload(diveRow(id, "Service")));
    EXPECT_EQ(syncJson(entry["server"]), syncJson(server));
    // The token hashes the service's record together with the hash of the observed local version,
    // so a change on either side gives another token and makes an earlier decision invalid.
    EXPECT_EQ(entry["expected"], syncHash(Json::array({server, syncObject("dive", id)["observed_hash"]})));
    EXPECT_EQ(status()["pending"], 1);  // an object in conflict is pending
    EXPECT_EQ(title(id), "Local");
    // Saving the dive had queued an operation; the conflict takes it out, so nothing is pushed
    // before the user has decided.
    EXPECT_TRUE(outbox(id).empty());
}

TEST_F(SyncConflictsTest, AStaleDecisionIsRefusedAndTheConflictStays) {
    const std::string id = conflictedDive();
    const std::string first = token(id);
    // The service's version moves on.
    ASSERT_EQ(pull(Json::array({record("dive", id, 2, divePayload(diveRow(id, "Service again")))}), "c2"), "");
    // The token still describes revision 1, but the stored record is now revision 2. The user
    // would be deciding about a version that was never shown.
    EXPECT_EQ(resolve("dive", id, true, first), "sync_conflict_changed");
    const std::string second = token(id);
    EXPECT_NE(second, first);
    // The local version moves on.
    saveDive([&] {
        // Carrying the id makes this an edit of the conflicted dive instead of a new one, and its
        // commit updates the observed hash that goes into the token.
        Json edited = dive("Local again");
        edited["id"] = id;
        return edited;
    }());
    // The opposite choice is tried here, since using the service's version would otherwise
    // overwrite the edit just made.
    EXPECT_EQ(resolve("dive", id, false, second), "sync_conflict_changed");
    EXPECT_EQ(title(id), "Local again");
    EXPECT_TRUE(outbox(id).empty());
    EXPECT_EQ(status()["conflicts"].size(), 1u);

    // Nothing to decide: no conflict, no object at all.
    const std::string plain = saveDive(dive("Plain"));
    EXPECT_EQ(resolve("dive", plain, true, ""), "sync_conflict_changed");
    EXPECT_EQ(resolve("dive", newUuid(), true, ""), "sync_conflict_changed");
}

TEST_F(SyncConflictsTest, KeepingTheLocalDiveQueuesItOnTheServiceRevision) {
    // Revision 4 is chosen to differ from the 0 the dive starts with, so the checks below show
    // where the new base comes from.
    const std::string id = conflictedDive(4);
    ASSERT_EQ(resolve("dive", id, true, token(id)), "");
    EXPECT_EQ(title(id), "Local");
    const Json known = syncObject("dive", id);
    EXPECT_TRUE(known["conflict"].is_null());
    // The dive stays dirty, because the service has not confirmed the local version yet; only the
    // conflict is gone.
    EXPECT_EQ(known["dirty"], 1);
    EXPECT_EQ(known["server_revision"], 4);
    const Json rows = outbox(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]["error"].is_null());
    const Json operation = thalassix::parseJson(rows[0]["operation"].get<std::string>());
    // The base is now the revision that the user decided against. The operation queued by the
    // first save was built on 0.
    EXPECT_EQ(operation["base_revision"], 4);
    EXPECT_EQ(operation["deleted"], false);
    EXPECT_EQ(operation["payload"], localPayload("dive", id));
    EXPECT_EQ(status()["conflicts"], Json::array());
}

TEST_F(SyncConflictsTest, KeepingLocalMapDataPushesWhatOnlyTheServiceHadAsDeleted) {
    const std::string diveId = saveDive(dive("Wreck"));
    // The donor dive only serves to produce well-formed place and sighting rows, which are then
    // passed off as data that exists on the service alone.
    const std::string donor = saveDive(dive("Donor"));
    store().transaction([&] {
        thalassix::MapStore map(db(), kOwner);
        map.saveDiveDetails(diveId, nullptr, Json::array({Json{{"display_name", "Turtle"}}}));
        map.saveDiveDetails(donor,
                            Json{{"kind", "manual"}, {"name", "Blue Hole"}, {"latitude", 27}, {"longitude", 34.5}},
                            Json::array({Json{{"display_name", "Shark"}}}));
    });
    // The service holds the dive's sighting plus a place and a sighting that the device never had.
    auto retarget = [&](Json row) {
        row["id"] = newUuid();
        row["dive_id"] = diveId;
        return row;
    };
    const Json mine = localPayload("dive_map", diveId);
    const Json theirs = localPayload("dive_map", donor);
    const Json servicePayload{{"place", retarget(theirs["place"])},
                              {"sightings", Json::array({mine["sightings"][0], retarget(theirs["sightings"][0])})},
                              {"buddies", Json::array()}};
    // The local map data has not been confirmed, so this record becomes a conflict and its
    // additional rows do not reach the tables yet.
    ASSERT_EQ(pull(Json::array({record("dive_map", diveId, 3, servicePayload)})), "");
    ASSERT_EQ(status()["conflicts"].size(), 1u);

    ASSERT_EQ(resolve("dive_map", diveId, true, token(diveId)), "");
    const Json rows = mapOutbox(diveId);
    ASSERT_EQ(rows.size(), 1u);
    const Json operation = thalassix::parseJson(rows[0]["operation"].get<std::string>());
    EXPECT_EQ(operation["base_revision"], 3);
    EXPECT_EQ(operation["deleted"], false);  // the local sighting is still alive
    const Json payload = operation["payload"];
    // Leaving the place out would not tell the service that it should go, so the local version has
    // to name it as a deleted row.
    ASSERT_TRUE(payload["place"].is_object());
    EXPECT_EQ(payload["place"]["id"], servicePayload["place"]["id"]);
    EXPECT_TRUE(payload["place"]["deleted_at"].is_string());
    // The tombstone must be newer than the row it replaces, so it goes one above the service's
    // revision: a place at 1 is pushed as 2.
    EXPECT_EQ(payload["place"]["revision"], servicePayload["place"]["revision"].get<std::int64_t>() + 1);
    ASSERT_EQ(payload["sightings"].size(), 2u);
    for (const Json& sighting : payload["sightings"]) {
        // Of the two sightings, only the one the device never had is deleted. The turtle exists on
        // both sides and stays alive.
        if (sighting["display_name"] == "Shark")
            EXPECT_TRUE(sighting["deleted_at"].is_string());
        else
            EXPECT_TRUE(sighting["deleted_at"].is_null());
    }
    // The tables hold the tombstones, and the bookkeeping observed them.
    const Json shark =
        db().query("SELECT * FROM map_sightings WHERE id=?", Json::array({servicePayload["sightings"][1]["id"]}));
    ASSERT_EQ(shark.size(), 1u);
    EXPECT_TRUE(shark[0]["deleted_at"].is_string());
    EXPECT_EQ(shark[0]["owner_id"], kOwner);
    // The resolution writes to the map tables with the capture off, so it has to record the new
    // hash itself. Otherwise the next commit would take the tombstones for another local change.
    EXPECT_EQ(syncObject("dive_map", diveId)["observed_hash"], syncHash(*sync().currentPayload("dive_map", diveId)));
    EXPECT_EQ(payload, localPayload("dive_map", diveId));
    captureNow();
    EXPECT_EQ(mapOutbox(diveId)[0]["operation_id"], rows[0]["operation_id"]);  // nothing left to capture
}

TEST_F(SyncConflictsTest, UsingTheServiceDiveReplacesItAndConfirmsIt) {
    const std::string fins = store().saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string visibility = store().saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
    const Json cylinder{{"label", "Back"},   {"role", "back_gas"}, {"volume_l", 12.0}, {"oxygen_pct", 32.0},
                        {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", 50.0}};
    Json stage = cylinder;
    stage["label"] = "Stage";
    const Json context{{"region", "Red Sea"},
                       {"water_type", "salt"},
                       {"suit_configuration", "5mm"},
                       {"cylinder_configuration", "12l alu"},
                       {"equipment_configuration", "none"},
                       {"ballast_grams", 4500},
                       {"ballast_feedback", "balanced"}};
    // The dive gets rows in each part of its payload, so that replacing it later has to change,
    // remove and empty child rows as well as the title.
    const std::string id = store().saveDive(dive("Local"), Json::array({cylinder, stage}), Json{{visibility, 12.5}},
                                            Json::array({fins}), context);
    confirmAll();
    Json edited = dive("Local edit");
    edited["id"] = id;
    // Only the title changes. The fixture passes no cylinders and no field values, and the stored
    // ones stay, which is why the payload below still has a second cylinder to erase and a value
    // to edit.
    saveDive(edited);

    // The service's version: another title, one cylinder changed and one gone,
    // no equipment, another value and another context.
    Json server = localPayload("dive", id);
    server["row"]["title"] = "Service";
    // An arbitrary jump in the row's own revision: the device must take over the 7 as it is and
    // not count up from its local number.
    server["row"]["revision"] = 7;
    server["cylinders"].erase(1);
    server["cylinders"][0]["label"] = "Service back";
    server["dive_equipment"] = Json::array();
    server["field_values"][0]["number_value"] = 30.0;
    server["context"]["region"] = "Baltic";
    server["context"]["water_type"] = "brackish";
    ASSERT_EQ(pull(Json::array({record("dive", id, 2, server)})), "");
    // The edit was made on confirmed revision 1 and the service is at 2, so the pull leaves the
    // local title in place and records a conflict.
    ASSERT_EQ(title(id), "Local edit");

    ASSERT_EQ(resolve("dive", id, false, token(id)), "");
    // Comparing the whole text shows that no local remnant survives, such as the erased cylinder
    // or the equipment link.
    EXPECT_EQ(syncJson(*sync().currentPayload("dive", id)), syncJson(server));
    const Json known = syncObject("dive", id);
    EXPECT_EQ(known["dirty"], 0);
    EXPECT_TRUE(known["conflict"].is_null());
    EXPECT_EQ(known["server_revision"], 2);
    // The observed hash now matches the service's payload, which is what keeps the capture a few
    // lines below from queueing the dive straight back.
    EXPECT_EQ(known["observed_hash"], syncHash(server));
    EXPECT_TRUE(outbox(id).empty());
    EXPECT_EQ(status()["pending"], 0);
    captureNow();
    EXPECT_TRUE(outbox(id).empty());
    EXPECT_EQ(syncObject("dive", id)["dirty"], 0);
}

TEST_F(SyncConflictsTest, AServiceVersionThatCannotBeAppliedLeavesTheConflict) {
    const std::string id = saveDive(dive("Local"));
    // The service's dive names a profile that the device does not have.
    ASSERT_EQ(pull(Json::array({record("dive", id, 1, divePayload(diveRow(id, "Service", "completed", newUuid())))})),
              "");
    // The pull could succeed because a conflicting record is only stored. Its unknown profile
    // matters once the record is to be written into the dive tables.
    const std::string expected = token(id);
    EXPECT_EQ(resolve("dive", id, false, expected), "invalid_references");
    EXPECT_EQ(title(id), "Local");
    // The resolution is one transaction, so its failure undoes everything. The same token proves
    // that neither the stored record nor the observed local version has moved, and the user can
    // still choose the other way.
    EXPECT_EQ(token(id), expected);
}

}  // namespace
}  // namespace thxsync
