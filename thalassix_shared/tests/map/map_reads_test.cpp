/*
 * Checks the two reads of the map store: the details of one dive, and the snapshot of the whole
 * logbook. Data is mostly written through the store; raw SQL adds rows and values that it would
 * not produce here. Results are then compared by key order and by the values of one column, so the
 * layout of the answers is tested along with their content.
 */
#include "map_fixture.h"

using namespace thalassix;
using namespace thxmap;

namespace {

class MapReadsTest : public MapTest {
protected:
    // The base must run first, since store() uses the connection it opens.
    void SetUp() override {
        MapTest::SetUp();
        map_ = std::make_unique<MapStore>(store());
    }
    MapStore& map() { return *map_; }

    // The names come in the order the object holds them, and the tests compare that order too.
    static std::vector<std::string> keys(const Json& map) {
        std::vector<std::string> out;
        for (const auto& [key, value] : map.items()) out.push_back(key);
        return out;
    }
    // Takes text columns only; a null or a number under `key` makes get throw.
    static std::vector<std::string> values(const Json& rows, const char* key) {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r[key].get<std::string>());
        return out;
    }

    // Declared in the derived class, so it is destroyed before the connection in the base.
    std::unique_ptr<MapStore> map_;
};

TEST_F(MapReadsTest, DiveDetailsOfADiveWithoutAndWithDetails) {
    const std::string dive = addDive();
    const Json empty = map().diveDetails(dive);
    EXPECT_EQ(writeJson(empty), R"({"place":null,"sightings":[],"buddies":[]})");

    // Buddies may be given as plain strings. In the next save nullptr leaves the place and the
    // sightings as they are, while the buddy list is replaced.
    map().saveDiveDetails(dive, manualPlace(), Json::array({sighting("One"), sighting("Two")}),
                          Json::array({"C", "A", "B"}));
    // Later saves create rows in another order than their list positions.
    map().saveDiveDetails(dive, nullptr, nullptr, Json::array({"B", "New", "C", "A"}));
    const Json details = map().diveDetails(dive);
    EXPECT_EQ(keys(details), (std::vector<std::string>{"place", "sightings", "buddies"}));
    EXPECT_EQ(details["place"]["name"], "Blue Hole");
    // Fifteen is the number of columns in map_dive_places, as in the raw inserts of the snapshot
    // test.
    EXPECT_EQ(keys(details["place"]).size(), 15u);
    EXPECT_EQ(values(details["buddies"], "name_snapshot"), (std::vector<std::string>{"B", "New", "C", "A"}));
    EXPECT_EQ(details["sightings"].size(), 2u);
    // Not strictly less, because two rows written in one save may carry the same time.
    EXPECT_LE(details["sightings"][0]["created_at"], details["sightings"][1]["created_at"]);

    // Removed details are absent; a deleted dive answers nothing even with rows left.
    map().saveDiveDetails(dive, nullptr, Json::array({details["sightings"][1]}), nullptr, true);
    const Json after = map().diveDetails(dive);
    EXPECT_TRUE(after["place"].is_null());
    EXPECT_EQ(values(after["sightings"], "id"), values(Json::array({details["sightings"][1]}), "id"));
    deleteDive(dive);
    EXPECT_EQ(codeOf([&] { map().diveDetails(dive); }), "map_dive_missing");
}

// Each dive stands for one case: completed with a place, planned, deleted later, and completed
// without a place. The orphan id belongs to no dive at all.
TEST_F(MapReadsTest, SnapshotListsLiveRecordsOfThisOwnerAndVisitsOfCompletedDives) {
    const std::string done = addDive("completed", "Morning", "2026-04-02");
    const std::string planned = addDive("planned", "Tomorrow");
    const std::string gone = addDive("completed", "Gone");
    const std::string plain = addDive("completed", "No place");
    const std::string orphan = newUuid();  // details received before their dive

    const std::string site =
        map().savePersonalSite(Json{{"name", "House reef"}, {"features", Json::array({"reef", "shore"})}});
    const std::string removedSite = map().savePersonalSite(Json{{"name", "Removed"}});
    map().removePersonalSite(removedSite);

    map().saveDiveDetails(done, Json{{"kind", "personal"}, {"personal_site_id", site}, {"name", "House reef"}},
                          Json::array({sighting("Turtle"), sighting("Ray")}), Json::array({"Anna"}));
    map().saveDiveDetails(planned, manualPlace("Planned spot"), Json::array({sighting("Planned")}));
    map().saveDiveDetails(gone, manualPlace("Gone spot"));
    map().saveDiveDetails(plain, nullptr, Json::array({sighting("Plain")}));
    // Holds both sightings of the dive, in stored order. The entry at index 0 is kept below and
    // the other one is dropped by leaving it out of the list.
    const Json raySightings = map().diveDetails(done)["sightings"];
    map().saveDiveDetails(done, nullptr, Json::array({raySightings[0]}));  // the other becomes a tombstone
    // Deleted only after its place was saved, so the place row outlives the dive.
    deleteDive(gone);

    // Rows the store did not write: another owner's, and a place whose dive this logbook lacks.
    const std::string stranger = newUuid();
    // These inserts name no columns, so the values must follow the table's column order and count.
    db().execute("INSERT INTO map_personal_sites VALUES(?,?,'t','t',1,NULL,'Theirs','',NULL,NULL,'','[]')",
                 Json::array({newUuid(), stranger}));
    // The stranger's place hangs on a dive of this owner, so filtering by dive alone would let it
    // through.
    db().execute("INSERT INTO map_dive_places VALUES(?,?,'t','t',1,NULL,?,'manual',NULL,NULL,'Theirs','',NULL,NULL,'')",
                 Json::array({newUuid(), stranger, done}));
    db().execute("INSERT INTO map_dive_places VALUES(?,?,'t','t',1,NULL,?,'manual',NULL,NULL,'Orphan','',NULL,NULL,'')",
                 Json::array({newUuid(), owner_, orphan}));

    const Json snap = map().snapshot();
    EXPECT_EQ(keys(snap),
              (std::vector<std::string>{"personal_sites", "places", "sightings", "buddies", "dives", "visits"}));

    ASSERT_EQ(snap["personal_sites"].size(), 1u);
    const Json& siteRow = snap["personal_sites"][0];
    EXPECT_EQ(siteRow["id"], site);
    EXPECT_EQ(siteRow["features_json"], R"(["reef","shore"])");
    EXPECT_EQ(siteRow["features"], Json::array({"reef", "shore"}));
    // The parsed list is appended after the stored columns, and the stored text stays in the row
    // beside it.
    EXPECT_EQ(keys(siteRow).back(), "features");
    // The editor's token from the snapshot row is the store's token.
    map().savePersonalSite(Json{{"id", site}, {"_expected_base", mapSiteToken(siteRow)}, {"name", "House reef 2"}});

    // Places are listed whatever became of their dive: "Gone spot" belongs to a deleted dive and
    // "Orphan" to none in this logbook.
    EXPECT_EQ(values(snap["places"], "name"),
              (std::vector<std::string>{"House reef", "Planned spot", "Gone spot", "Orphan"}));
    // The first name is read from the row and not written out, because "Turtle" and "Ray" come
    // from one save and either may be listed first.
    EXPECT_EQ(values(snap["sightings"], "display_name"),
              (std::vector<std::string>{raySightings[0]["display_name"].get<std::string>(), "Planned", "Plain"}));
    EXPECT_EQ(values(snap["buddies"], "name_snapshot"), std::vector<std::string>{"Anna"});
    for (const char* list : {"places", "sightings", "buddies", "personal_sites"})
        for (const auto& r : snap[list]) {
            EXPECT_EQ(r["owner_id"], owner_) << list;
            EXPECT_TRUE(r["deleted_at"].is_null()) << list;
        }

    // The deleted dive is missing, while the planned one is listed although it yields no visit.
    EXPECT_EQ(values(snap["dives"], "id"), (std::vector<std::string>{done, planned, plain}));
    EXPECT_EQ(keys(snap["dives"][0]), (std::vector<std::string>{"id", "date", "title", "status", "deleted_at"}));

    // A visit needs a live, completed dive with a place. The planned dive, the deleted one, the
    // one without a place and the orphan each miss one of these.
    ASSERT_EQ(snap["visits"].size(), 1u);
    const Json& visit = snap["visits"][0];
    EXPECT_EQ(visit["dive_id"], done);
    EXPECT_EQ(visit["name"], "House reef");
    EXPECT_EQ(visit["dive_date"], "2026-04-02");
    EXPECT_EQ(visit["dive_title"], "Morning");
    EXPECT_EQ(values(visit["sightings"], "id"), values(Json::array({raySightings[0]}), "id"));
    EXPECT_EQ(values(visit["buddies"], "name_snapshot"), std::vector<std::string>{"Anna"});
    const std::vector<std::string> visitKeys = keys(visit);
    // A visit is the place row with four members added at its end, so the last four keys are
    // compared.
    EXPECT_EQ(std::vector<std::string>(visitKeys.end() - 4, visitKeys.end()),
              (std::vector<std::string>{"dive_date", "dive_title", "sightings", "buddies"}));
}

TEST_F(MapReadsTest, SnapshotFailsOnAStoredFeatureTextThatIsNotJson) {
    const std::string site = map().savePersonalSite(Json{{"name", "Wall"}});
    // Written past the store to get invalid text into the column. One such row makes the whole
    // snapshot throw; it is neither skipped nor read as an empty list.
    db().execute("UPDATE map_personal_sites SET features_json='[oops' WHERE id=?", Json::array({site}));
    EXPECT_THROW(map().snapshot(), FormatError);
}

}  // namespace
