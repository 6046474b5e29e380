/*
 * Checks what MapStore writes for one dive's place, sightings and buddies, and for personal sites,
 * by calling it and then reading the tables back. Raw SQL is used beside diveDetails, because
 * diveDetails leaves out tombstones while the tables keep them. Refusals are told apart by error
 * code, and the larger case tables also compare a dump from before the call with one from after
 * it. Revision numbers carry through a test, so a save added in the middle shifts the numbers
 * expected below it.
 */
#include "map_fixture.h"

#include <QThread>

using namespace thalassix;
using namespace thxmap;

namespace {

class MapWritesTest : public MapTest {
protected:
    // The base set-up has to come first: the MapStore is built on store(), and addDive() needs the
    // database ready.
    void SetUp() override {
        MapTest::SetUp();
        map_ = std::make_unique<MapStore>(store());
        dive_ = addDive();
    }
    MapStore& map() { return *map_; }

    // Tombstones are returned too, as the query has no deleted_at condition. With no row at all
    // the result is a null Json, which tests check with is_null().
    Json placeRow() {
        return db().queryOne("SELECT * FROM map_dive_places WHERE dive_id=?", Json::array({dive_})).value_or(Json());
    }
    // Live and deleted rows together. Rows with the same created_at fall back to id order, so the
    // position of a row doesn't tell which list entry made it.
    Json sightingRows() {
        return db().query("SELECT * FROM map_sightings WHERE dive_id=? ORDER BY created_at,id", Json::array({dive_}));
    }
    Json liveBuddies() { return map().diveDetails(dive_)["buddies"]; }
    // A buddy row written directly, as a sync apply would write it.
    std::string storedBuddy(const std::string& name, const Json& peer, int order = 0) {
        const std::string id = newUuid();
        // The values bind by column position: 1 is the revision, NULL the deletion time, so the
        // row starts live. A null peer stores an unlinked buddy. Nothing here adds a change log
        // entry.
        db().execute("INSERT INTO map_dive_buddies VALUES(?,?,?,?,1,NULL,?,?,?,?)",
                     Json::array({id, owner_, nowTimestamp(), nowTimestamp(), dive_, name, order, peer}));
        return id;
    }
    // The state a failed save must leave untouched.
    std::string dump() {
        // The tables are read whole, not just the current dive's rows, and the change log is added
        // so that an entry left behind by a refused call also shows.
        std::string all;
        for (auto table : MapStore::kRecordTables) all += writeJson(db().query("SELECT * FROM " + std::string(table)));
        return all + writeJson(db().query("SELECT * FROM map_change_log"));
    }

    // As a member of the derived class it is destroyed before the members of MapTest.
    std::unique_ptr<MapStore> map_;
    std::string dive_;
};

// One row id goes through the whole life of a place: revision 1 on insert, 2 on replacement, 3 as
// a tombstone, 4 when revived, with created_at unchanged throughout.
TEST_F(MapWritesTest, PlaceIsOneRowThatIsUpdatedRemovedAndRevived) {
    map().saveDiveDetails(dive_, manualPlace("First"));
    const Json first = placeRow();
    EXPECT_EQ(first["revision"], 1);
    EXPECT_EQ(first["owner_id"], owner_);
    EXPECT_EQ(first["latitude"], 27.0);  // REAL reads back as a double
    EXPECT_TRUE(first["latitude"].is_number_float());
    EXPECT_TRUE(first["deleted_at"].is_null());

    // Lets the clock move on, since two saves within the same tick could get equal timestamps and
    // the check that updated_at changed would fail.
    QThread::msleep(2);
    map().saveDiveDetails(dive_, Json{{"kind", "catalog"}, {"source_id", "wd-1"}, {"name", "Second"}});
    const Json second = placeRow();
    EXPECT_EQ(second["id"], first["id"]);
    EXPECT_EQ(second["revision"], 2);
    EXPECT_EQ(second["name"], "Second");
    EXPECT_EQ(second["created_at"], first["created_at"]);
    EXPECT_NE(second["updated_at"], first["updated_at"]);
    // A new place replaces the old one as a whole: the second input has no coordinates, so the
    // stored 27.0 becomes null instead of staying.
    EXPECT_TRUE(second["latitude"].is_null());

    // The three nulls mean no change to place, sightings and buddies; the last argument is what
    // asks for the place to be removed.
    map().saveDiveDetails(dive_, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(placeRow()["revision"], 3);
    EXPECT_FALSE(placeRow()["deleted_at"].is_null());
    EXPECT_TRUE(map().diveDetails(dive_)["place"].is_null());

    const auto journal = journalCount();
    map().saveDiveDetails(dive_, nullptr, nullptr, nullptr, true);  // already a tombstone: nothing written
    EXPECT_EQ(journalCount(), journal);
    EXPECT_EQ(placeRow()["revision"], 3);

    map().saveDiveDetails(dive_, manualPlace("Fourth"));
    EXPECT_EQ(placeRow()["revision"], 4);
    EXPECT_TRUE(placeRow()["deleted_at"].is_null());
    EXPECT_EQ(placeRow()["created_at"], first["created_at"]);
    // Counts the whole table without a filter, so a second row made by the revival would be
    // noticed.
    EXPECT_EQ(db().scalar("SELECT count(*) FROM map_dive_places"), 1);
    expectJournalMatchesRows();
}

TEST_F(MapWritesTest, ClearPlaceWithoutRowAndPlaceWithClearPlace) {
    // With no place row there is nothing to turn into a tombstone, so the call succeeds without a
    // journal entry.
    map().saveDiveDetails(dive_, nullptr, nullptr, nullptr, true);
    EXPECT_EQ(journalCount(), 0);
    // Setting and clearing the place in one call contradict each other, so the call is refused and
    // no row appears.
    EXPECT_EQ(codeOf([&] { map().saveDiveDetails(dive_, manualPlace(), nullptr, nullptr, true); }), "invalid_place");
    EXPECT_TRUE(placeRow().is_null());
}

TEST_F(MapWritesTest, DiveMustExistAndBeLive) {
    const std::string deleted = addDive();
    // The place is saved while the dive is still live, so the deleted dive has map data of its own
    // and must be refused all the same.
    map().saveDiveDetails(deleted, manualPlace());
    deleteDive(deleted);
    const struct {
        std::string dive;
        std::string code;
    } cases[] = {
        {deleted, "map_dive_missing"},
        {newUuid(), "map_dive_missing"},
        {"dive-1", "invalid_map_id"},
        {"", "invalid_map_id"},
    };
    // A well-formed id without a live dive gives map_dive_missing; text that is no such id, the
    // empty string included, gives invalid_map_id. Reading and writing must agree on this.
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { map().saveDiveDetails(c.dive, manualPlace()); }), c.code) << c.dive;
        EXPECT_EQ(codeOf([&] { map().diveDetails(c.dive); }), c.code) << c.dive;
    }
}

TEST_F(MapWritesTest, SightingsAreReplacedAsAWholeKeepingTombstones) {
    map().saveDiveDetails(dive_, nullptr, Json::array({sighting("A"), sighting("B")}));
    const Json stored = sightingRows();
    ASSERT_EQ(stored.size(), 2u);
    // Both rows come from one save and may share created_at, so they are told apart by name rather
    // than by position.
    const Json a = stored[0]["display_name"] == "A" ? stored[0] : stored[1];
    const Json b = stored[0]["display_name"] == "A" ? stored[1] : stored[0];

    // Entries match stored rows by id. A is listed with its id and is updated to revision 2, B is
    // not listed and becomes a tombstone at revision 2, and C has no id and gets a new row: three
    // rows, two of them live.
    map().saveDiveDetails(dive_, nullptr, Json::array({sighting("A2", a["id"]), sighting("C")}));
    EXPECT_EQ(row("map_sightings", a["id"])["display_name"], "A2");
    EXPECT_EQ(row("map_sightings", a["id"])["revision"], 2);
    EXPECT_EQ(row("map_sightings", b["id"])["revision"], 2);
    EXPECT_FALSE(row("map_sightings", b["id"])["deleted_at"].is_null());
    EXPECT_EQ(sightingRows().size(), 3u);
    const Json live = map().diveDetails(dive_)["sightings"];
    std::set<std::string> names;
    for (const auto& s : live) names.insert(s["display_name"]);
    EXPECT_EQ(names, (std::set<std::string>{"A2", "C"}));

    // A null list leaves the sightings alone; a tombstone's id revives it.
    map().saveDiveDetails(dive_, manualPlace());
    EXPECT_EQ(map().diveDetails(dive_)["sightings"].size(), 2u);
    // B goes from revision 2 to 3 and is live again. A2 and C are not in this list, so they are
    // removed and one live sighting remains.
    map().saveDiveDetails(dive_, nullptr, Json::array({sighting("B again", b["id"])}));
    EXPECT_EQ(row("map_sightings", b["id"])["revision"], 3);
    EXPECT_TRUE(row("map_sightings", b["id"])["deleted_at"].is_null());
    EXPECT_EQ(map().diveDetails(dive_)["sightings"].size(), 1u);

    // An empty list removes every live sighting of the dive.
    map().saveDiveDetails(dive_, nullptr, Json::array());
    EXPECT_TRUE(map().diveDetails(dive_)["sightings"].empty());
    // Still A, B and C: removal keeps the rows, and reviving B added none.
    EXPECT_EQ(sightingRows().size(), 3u);
    expectJournalMatchesRows();
}

TEST_F(MapWritesTest, SightingIdsStayWithTheirDiveAndOwner) {
    const std::string other = addDive();
    map().saveDiveDetails(other, nullptr, Json::array({sighting("Elsewhere")}));
    const Json foreign = map().diveDetails(other)["sightings"][0]["id"];
    const std::string strangers = newUuid();
    // This row sits on the tested dive but has a different owner, so the owner is the only reason
    // left to refuse its id.
    db().execute("INSERT INTO map_sightings VALUES(?,?,'t','t',1,NULL,?,NULL,'','x','','own_unknown',NULL,1,'')",
                 Json::array({strangers, newUuid(), dive_}));
    const std::string before = dump();

    // The repeated id belongs to another dive as well, yet duplicate_map_id is expected: repeats
    // within the list are reported ahead of where the id belongs.
    const struct {
        const char* what;
        Json sightings;
        std::string code;
    } cases[] = {
        {"id of another dive", Json::array({sighting("A", foreign)}), "map_other_dive"},
        {"id of another owner", Json::array({sighting("A", strangers)}), "map_other_owner"},
        {"same id twice", Json::array({sighting("A", foreign), sighting("B", foreign)}), "duplicate_map_id"},
        {"malformed id", Json::array({sighting("A", "s-1")}), "invalid_map_id"},
        {"entry not a map", Json::array({"A"}), "invalid_map_input"},
        {"list not a list", Json("A"), "invalid_map_input"},
    };
    for (const auto& c : cases) {
        // A valid place goes along with each bad list. The dive has none so far, so a place saved
        // before the list was refused would change the dump.
        EXPECT_EQ(codeOf([&] { map().saveDiveDetails(dive_, manualPlace(), c.sightings); }), c.code) << c.what;
        EXPECT_EQ(dump(), before) << c.what;
    }
}

TEST_F(MapWritesTest, AFailingSaveKeepsNothingOfTheCall) {
    // Gives the dive a place, a sighting and a buddy first, so a failed call has something of each
    // kind that it could wrongly change or remove.
    map().saveDiveDetails(dive_, manualPlace("Kept"), Json::array({sighting("Kept")}), Json::array({"Kept"}));
    const std::string before = dump();
    const std::string stranger = newUuid();

    // The lists sit on both sides of the limits: 51 and 50 sightings, 21 and 20 buddies.
    Json fiftyOne = Json::array();
    for (int i = 0; i < 51; ++i) fiftyOne.push_back(sighting("S" + std::to_string(i)));
    Json fifty = fiftyOne;
    fifty.erase(fifty.size() - 1);
    Json twentyOne = Json::array();
    for (int i = 0; i < 21; ++i) twentyOne.push_back("B" + std::to_string(i));
    Json lastNotConfirmed = twentyOne;
    lastNotConfirmed.erase(lastNotConfirmed.size() - 1);
    // Index 19 is the last of the 20 remaining entries, so the refusal comes from the very end of
    // the list, after 19 acceptable names.
    lastNotConfirmed[19] = buddy("Peer", stranger);

    const struct {
        const char* what;
        Json sightings, buddies;
        std::string code;
    } cases[] = {
        {"51 sightings", fiftyOne, nullptr, "too_many_sightings"},
        {"bad 50th sighting",
         [&] {
             // Works on a copy, because the valid list of fifty is used again by later cases and
             // by the final save.
             Json s = fifty;
             s[49]["count"] = 0;
             return s;
         }(),
         nullptr, "invalid_sighting_count"},
        {"21 buddies", fifty, twentyOne, "too_many_buddies"},
        {"20th buddy not confirmed", fifty, lastNotConfirmed, "buddy_not_confirmed"},
        {"bad buddy name", fifty, Json::array({"Ok", std::string(151, 'n')}), "invalid_map_text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { map().saveDiveDetails(dive_, manualPlace("Changed"), c.sightings, c.buddies); }), c.code)
            << c.what;
        EXPECT_EQ(dump(), before) << c.what;
    }
    // The same two lists pass once the peer is in the confirmed set, which shows that 50 and 20
    // are allowed and that only the confirmation was lacking. The earlier sighting is not listed
    // and so is removed, leaving exactly 50.
    map().saveDiveDetails(dive_, nullptr, fifty, lastNotConfirmed, false, {stranger});
    EXPECT_EQ(map().diveDetails(dive_)["sightings"].size(), 50u);
    EXPECT_EQ(map().diveDetails(dive_)["buddies"].size(), 20u);
}

TEST_F(MapWritesTest, BuddiesMatchByNameAndKeepTheirLinks) {
    const std::string peerA = newUuid();
    const std::string peerB = newUuid();

    // A typed name over a stored unlinked namesake in other capitals updates that row with the new spelling.
    const std::string anna = storedBuddy("anna", nullptr);
    // The name is trimmed and compared without regard to capitals, so it finds the stored row and
    // raises it to revision 2 instead of adding a buddy.
    map().saveDiveDetails(dive_, nullptr, nullptr, Json::array({"  Anna "}));
    EXPECT_EQ(liveBuddies().size(), 1u);
    EXPECT_EQ(row("map_dive_buddies", anna)["name_snapshot"], "Anna");
    EXPECT_EQ(row("map_dive_buddies", anna)["revision"], 2);

    // A text entry over exactly one linked namesake keeps the link, even when that peer is no longer confirmed.
    const std::string linked = storedBuddy("Ben", peerA, 1);
    // Anna has to be listed again, as a buddy left out of the list is removed. No confirmed peers
    // are passed, so Ben's link can only come from the stored row.
    map().saveDiveDetails(dive_, nullptr, nullptr, Json::array({"anna", "BEN"}));
    EXPECT_EQ(row("map_dive_buddies", linked)["peer_account_id"], peerA);
    EXPECT_EQ(row("map_dive_buddies", linked)["name_snapshot"], "BEN");
    EXPECT_TRUE(row("map_dive_buddies", linked)["deleted_at"].is_null());

    // A map entry without a link over the linked namesake makes a new unlinked row; the linked one goes.
    map().saveDiveDetails(dive_, nullptr, nullptr, Json::array({buddy("Anna"), buddy("Ben")}));
    const Json buddies = liveBuddies();
    ASSERT_EQ(buddies.size(), 2u);
    EXPECT_EQ(buddies[0]["id"], anna);
    EXPECT_NE(buddies[1]["id"], linked);
    EXPECT_TRUE(buddies[1]["peer_account_id"].is_null());
    EXPECT_FALSE(row("map_dive_buddies", linked)["deleted_at"].is_null());

    // Two linked namesakes make a typed name ambiguous.
    storedBuddy("Cleo", peerA, 2);
    storedBuddy("cleo", peerB, 3);
    const std::string before = dump();
    EXPECT_EQ(codeOf([&] { map().saveDiveDetails(dive_, nullptr, nullptr, Json::array({"Cleo"})); }),
              "ambiguous_buddy");
    EXPECT_EQ(dump(), before);
    // ...while a map entry with the link picks its row whatever the name.
    map().saveDiveDetails(dive_, nullptr, nullptr, Json::array({buddy("Cleopatra", peerB)}));
    EXPECT_EQ(liveBuddies()[0]["name_snapshot"], "Cleopatra");
    EXPECT_EQ(liveBuddies()[0]["peer_account_id"], peerB);
    EXPECT_EQ(liveBuddies()[0]["revision"], 2);
    expectJournalMatchesRows();
}

TEST_F(MapWritesTest, BuddyLinksNeedAConfirmedPeer) {
    const std::string confirmed = newUuid();
    const std::string stranger = newUuid();
    const std::string stored = newUuid();

    // An empty code marks a case that must be accepted. Names count as equal after trimming and
    // ignoring capitals, so "Gus" and " gus " collide whether given as text or as a map.
    const struct {
        const char* what;
        Json buddies;
        std::string code;
    } cases[] = {
        {"confirmed peer", Json::array({buddy("Eve", confirmed)}), ""},
        {"stored link, no longer confirmed", Json::array({buddy("Dora", stored)}), ""},
        {"new link to a stranger", Json::array({buddy("Finn", stranger)}), "buddy_not_confirmed"},
        {"the owner", Json::array({buddy("Me", owner_)}), "invalid_buddy_peer"},
        {"malformed peer", Json::array({buddy("Finn", "peer-1")}), "invalid_map_id"},
        {"peer not text", Json::array({buddy("Finn", 7)}), "invalid_map_id"},
        {"same peer twice", Json::array({buddy("Eve", confirmed), buddy("Evi", confirmed)}), "duplicate_buddy"},
        {"same name in other capitals", Json::array({"Gus", "gUS"}), "duplicate_buddy"},
        {"same name as text and map", Json::array({"Gus", buddy(" gus ")}), "duplicate_buddy"},
        {"name required", Json::array({buddy(" ")}), "invalid_map_text"},
        {"name not text", Json::array({12}), "invalid_map_text"},
        {"name at limit", Json::array({std::string(150, 'n')}), ""},
        {"list not a list", Json::object(), "invalid_map_input"},
    };
    for (const auto& c : cases) {
        dive_ = addDive();  // each case over a dive with one stored, linked buddy
        storedBuddy("Dora", stored);
        const std::string before = dump();
        const std::string code =
            codeOf([&] { map().saveDiveDetails(dive_, nullptr, nullptr, c.buddies, false, {confirmed}); });
        EXPECT_EQ(code, c.code) << c.what;
        // Accepted cases change the tables, so the dumps are compared only after a refusal.
        if (!code.empty()) {
            EXPECT_EQ(dump(), before) << c.what;
        }
    }
}

// Reordering keeps the rows: C, A, B saved again as B, C, A puts the third id first and the first
// id second, with sort_order running from 0 to 2.
TEST_F(MapWritesTest, BuddyOrderFollowsTheList) {
    map().saveDiveDetails(dive_, nullptr, nullptr, Json::array({"C", "A", "B"}));
    const Json first = liveBuddies();
    map().saveDiveDetails(dive_, nullptr, nullptr, Json::array({"B", "C", "A"}));
    const Json second = liveBuddies();
    ASSERT_EQ(second.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(second[i]["sort_order"], i);
    EXPECT_EQ(second[0]["name_snapshot"], "B");
    EXPECT_EQ(second[0]["id"], first[2]["id"]);  // the same rows, re-numbered
    EXPECT_EQ(second[1]["id"], first[0]["id"]);
    map().saveDiveDetails(dive_, nullptr, nullptr, Json::array());
    EXPECT_TRUE(liveBuddies().empty());
    expectJournalMatchesRows();
}

TEST_F(MapWritesTest, PersonalSitesAreSavedGuardedAndRemoved) {
    // The stored name is trimmed, the features become JSON text, and the owner_id in the input has
    // no effect: the row gets the store's own owner.
    const std::string id = map().savePersonalSite(Json{{"name", " Wall "},
                                                       {"features", Json::array({"reef", "cave"})},
                                                       {"latitude", 10},
                                                       {"longitude", 20},
                                                       {"owner_id", "ignored"}});
    Json site = row("map_personal_sites", id);
    EXPECT_EQ(site["name"], "Wall");
    EXPECT_EQ(site["features_json"], R"(["reef","cave"])");
    EXPECT_EQ(site["owner_id"], owner_);
    EXPECT_EQ(site["revision"], 1);
    // Taken from the row at revision 1, before any edit, so that it can later serve as the stale
    // token.
    const std::string token = mapSiteToken(site);

    // An edit with the token of the site as seen succeeds once; the old token is stale afterwards.
    Json edit{{"id", id}, {"_expected_base", token}, {"name", "Wall 2"}};
    EXPECT_EQ(map().savePersonalSite(edit), id);
    EXPECT_EQ(row("map_personal_sites", id)["revision"], 2);
    // The edit had no features, and a save replaces the site as a whole, so the earlier two are
    // gone.
    EXPECT_EQ(row("map_personal_sites", id)["features_json"], "[]");
    EXPECT_EQ(codeOf([&] { map().savePersonalSite(edit); }), "record_changed");
    // A token claims that the site was seen before, so an id without a row is refused here instead
    // of being created.
    EXPECT_EQ(codeOf([&] {
                  map().savePersonalSite(Json{{"id", newUuid()}, {"_expected_base", token}, {"name", "x"}});
              }),
              "record_changed");
    EXPECT_EQ(codeOf([&] {
                  // The key being present is enough to make the save guarded: a null token is
                  // refused, not treated as if it were left out.
                  map().savePersonalSite(Json{{"_expected_base", nullptr}, {"name", "x"}});
              }),
              "record_changed");
    // Without a token it overwrites.
    map().savePersonalSite(Json{{"id", id}, {"name", "Wall 3"}});
    EXPECT_EQ(row("map_personal_sites", id)["revision"], 3);

    // An id that no row has yet creates the site under it; another owner's id is refused.
    const std::string chosen = newUuid();
    EXPECT_EQ(map().savePersonalSite(Json{{"id", chosen}, {"name", "Chosen"}}), chosen);
    const std::string foreign = newUuid();
    db().execute("INSERT INTO map_personal_sites VALUES(?,?,'t','t',1,NULL,'F','',NULL,NULL,'','[]')",
                 Json::array({foreign, newUuid()}));
    EXPECT_EQ(codeOf([&] { map().savePersonalSite(Json{{"id", foreign}, {"name", "Mine"}}); }), "map_other_owner");
    EXPECT_EQ(codeOf([&] { map().removePersonalSite(foreign); }), "map_other_owner");
    EXPECT_EQ(codeOf([&] { map().savePersonalSite(Json{{"id", "s-1"}, {"name", "x"}}); }), "invalid_map_id");

    // Removing makes a tombstone once; a place may still name the removed site.
    map().removePersonalSite(id);
    site = row("map_personal_sites", id);
    // Revision 1 was the creation, 2 the guarded edit, 3 the overwrite and 4 the removal; the
    // refused calls in between raised nothing.
    EXPECT_EQ(site["revision"], 4);
    EXPECT_FALSE(site["deleted_at"].is_null());
    EXPECT_EQ(site["updated_at"], site["deleted_at"]);
    const auto journal = journalCount();
    map().removePersonalSite(id);
    EXPECT_EQ(journalCount(), journal);
    // Removing a tombstone again does nothing, but an id that never had a row is an error.
    EXPECT_EQ(codeOf([&] { map().removePersonalSite(newUuid()); }), "map_record_missing");
    map().saveDiveDetails(dive_, Json{{"kind", "personal"}, {"personal_site_id", id}, {"name", "Wall"}});
    EXPECT_EQ(placeRow()["personal_site_id"], id);
    // A write with the removed site's id revives it.
    map().savePersonalSite(Json{{"id", id}, {"name", "Back"}});
    EXPECT_TRUE(row("map_personal_sites", id)["deleted_at"].is_null());
    EXPECT_EQ(row("map_personal_sites", id)["revision"], 5);
    expectJournalMatchesRows();
}

TEST_F(MapWritesTest, PersonalPlaceNeedsTheOwnersSite) {
    const std::string foreign = newUuid();
    db().execute("INSERT INTO map_personal_sites VALUES(?,?,'t','t',1,NULL,'F','',NULL,NULL,'','[]')",
                 Json::array({foreign, newUuid()}));
    const auto personal = [](const std::string& site) {
        return Json{{"kind", "personal"}, {"personal_site_id", site}, {"name", "Site"}};
    };
    // An unknown site and another owner's site have separate codes, and a place given as plain
    // text fails as input. None of the three leaves a place row.
    EXPECT_EQ(codeOf([&] { map().saveDiveDetails(dive_, personal(newUuid())); }), "map_site_missing");
    EXPECT_EQ(codeOf([&] { map().saveDiveDetails(dive_, personal(foreign)); }), "map_other_owner");
    EXPECT_EQ(codeOf([&] { map().saveDiveDetails(dive_, Json("Blue Hole")); }), "invalid_map_input");
    EXPECT_TRUE(placeRow().is_null());
}

TEST_F(MapWritesTest, SiteTokenReadsOnlyItsTenKeys) {
    const Json row{{"id", "a"},        {"name", "n"},          {"region", ""},          {"latitude", 1.0},
                   {"longitude", 2.0}, {"description", ""},    {"features_json", "[]"}, {"updated_at", "t"},
                   {"revision", 1},    {"deleted_at", nullptr}};
    Json extended = row;
    extended["features"] = Json::array();
    extended["owner_id"] = "o";
    EXPECT_EQ(mapSiteToken(extended), mapSiteToken(row));
    // Pins the token's form: the SHA-256, in hex, of the JSON text of these ten keys. Changing the
    // keys or the way they are written would make tokens already handed out stale.
    EXPECT_EQ(mapSiteToken(row), sha256Hex(writeJson(row)));
    Json missing = row;
    // A missing key counts as null, so a row without deleted_at has the same token as a live one.
    missing.erase("deleted_at");
    EXPECT_EQ(mapSiteToken(missing), mapSiteToken(row));
    Json moved = row;
    moved["revision"] = 2;
    EXPECT_NE(mapSiteToken(moved), mapSiteToken(row));
    EXPECT_EQ(mapSiteToken(row).size(), 64u);
}

}  // namespace
