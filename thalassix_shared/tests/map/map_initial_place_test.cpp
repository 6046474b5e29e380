/*
 * Checks that a dive and its first place are stored together or not at all. The fixture saves both
 * inside one transaction of the dive store, and results are read back over a second connection, so
 * uncommitted rows cannot pass for stored ones. One test covers success, one covers places that
 * are refused, and the last uses a logbook without an owner.
 */
#include "map_fixture.h"

using namespace thalassix;
using namespace thxmap;

namespace {

// The body of the core "dive" operation with an initial place: the dive and its
// place in one core transaction.
class InitialPlaceTest : public MapTest {
protected:
    static Json newDive() {
        return Json{{"date", "2026-05-01"},
                    {"title", "Planned reef"},
                    {"status", "planned"},
                    {"profile_id", DiveStore::kBasicProfileId}};
    }
    // The dive comes first because the place needs its id. An exception from saveInitialPlace
    // leaves the lambda and makes the transaction undo the dive too, so it must not be caught in
    // here.
    std::string saveWithPlace(DiveStore& store, const Json& place) {
        return store.transaction([&] {
            const std::string id = store.saveDive(newDive(), Json(), Json::object(), Json(), Json());
            saveInitialPlace(store.db(), id, place);
            return id;
        });
    }
    // Read through a connection of its own: only what was committed.
    static Json committed(const QString& path, const std::string& query) {
        // SQLite shows a connection its own uncommitted changes, so reading through the store's
        // connection could not tell whether the commit took place.
        sql::Database other(path);
        return other.query(query);
    }
};

TEST_F(InitialPlaceTest, TheDiveHasItsPlaceAfterTheCommit) {
    store();
    const std::string sightedDive = addDive();
    // This dive has a sighting before the other one is saved, so the last check can show that
    // saving an initial place leaves it alone.
    store().saveDiveDetails(sightedDive, nullptr, Json::array({sighting("Kept")}));

    const std::string id = saveWithPlace(core(), Json{{"kind", "catalog"},
                                                      {"source_id", "wd-7"},
                                                      {"name", " Wreck "},
                                                      {"latitude", 27.1},
                                                      {"longitude", 33.9},
                                                      {"catalog", true}});
    // One row with the trimmed name "Wreck", this owner and revision 1; the journal entry checked
    // below was committed with it.
    const Json places = committed(path_, "SELECT * FROM map_dive_places");
    ASSERT_EQ(places.size(), 1u);
    EXPECT_EQ(places[0]["dive_id"], id);
    EXPECT_EQ(places[0]["name"], "Wreck");
    EXPECT_EQ(places[0]["owner_id"], owner_);
    EXPECT_EQ(places[0]["revision"], 1);
    EXPECT_EQ(committed(path_, "SELECT * FROM map_change_log WHERE table_name='map_dive_places'").size(), 1u);
    EXPECT_EQ(store().diveDetails(sightedDive)["sightings"].size(), 1u);  // other details untouched
}

TEST_F(InitialPlaceTest, AFailingPlaceRollsTheDiveBack) {
    // Built for its effect on the file: the final query needs the table map_dive_places, and each
    // save below is rolled back.
    store();
    // Opens a new connection per call and so counts the dives committed at that moment.
    const auto dives = [&] { return committed(path_, "SELECT id FROM dives").size(); };
    const auto before = dives();
    // The rows fail for different reasons: a kind that is not accepted, a personal site id that
    // belongs to no site, and a manual place without a name.
    const struct {
        const char* what;
        Json place;
        std::string code;
    } cases[] = {
        {"unknown kind", Json{{"kind", "public"}, {"name", "X"}}, "invalid_place_kind"},
        {"missing personal site", Json{{"kind", "personal"}, {"personal_site_id", newUuid()}, {"name", "X"}},
         "map_site_missing"},
        {"no name", Json{{"kind", "manual"}}, "invalid_map_text"},
    };
    for (const auto& c : cases) {
        // The same store serves all rows, so the later ones also show that it can still run a
        // transaction after a rollback.
        EXPECT_EQ(codeOf([&] { saveWithPlace(core(), c.place); }), c.code) << c.what;
        EXPECT_EQ(dives(), before) << c.what;
    }
    EXPECT_TRUE(committed(path_, "SELECT * FROM map_dive_places").empty());
}

// Does without the fixture because MapTest stamps an owner during SetUp, and here there must be
// none.
TEST(InitialPlace, ALogbookWithoutOwnerRefusesThePlaceAndKeepsNoDive) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    sql::Database db(dir.filePath("logbook.sqlite"));
    DiveStore core(db);
    // codeOf wraps the whole transaction, so the exception passes through it and triggers the
    // rollback before the code is compared.
    EXPECT_EQ(codeOf([&] {
                  core.transaction([&] {
                      const std::string id = core.saveDive(Json{{"date", "2026-05-01"},
                                                                {"title", "T"},
                                                                {"status", "planned"},
                                                                {"profile_id", DiveStore::kBasicProfileId}},
                                                           Json(), Json::object(), Json(), Json());
                      saveInitialPlace(db, id, Json{{"kind", "manual"}, {"name", "X"}});
                  });
              }),
              "account_assignment_required");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM dives"), 0);
    // The refusal leaves no map tables behind either; the pattern also matches indexes whose names
    // start with "map".
    EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'map%'"), 0);
}

}  // namespace
