#include "map_fixture.h"

#include "core/owner.h"

#include <vector>

using namespace thalassix;
using namespace thxmap;

namespace {

// Extends MapTest with helpers that read the schema and one that rebuilds the old layout. The
// underscores in the ledger pattern are escaped because LIKE would otherwise take each as any one
// character.
class MapSchemaTest : public MapTest {
protected:
    // Names and SQL of every map object of the database.
    Json mapObjects() {
        // (The backup ledger's triggers on the map tables are the core store's.)
        return db().query(
            "SELECT type,name,sql FROM sqlite_master WHERE tbl_name LIKE 'map%' "
            "AND name NOT LIKE 'backup\\_ledger\\_%' ESCAPE '\\' ORDER BY type,name");
    }
    std::vector<std::string> columns(const std::string& table) {
        std::vector<std::string> names;
        for (const auto& c : db().query("PRAGMA table_info(" + table + ")")) names.push_back(c["name"]);
        return names;
    }
    Json version() { return db().scalar("SELECT version FROM map_module_schema WHERE module='places'"); }

    // The tables as the first release of the map module wrote them (no buddy account link).
    void createVersionOne() {
        // Creates the current schema first, then swaps the one table that differs; the temporary
        // store is gone after this line, but its tables stay.
        MapStore(db(), owner_);
        db().exec("DROP TABLE map_dive_buddies");
        db().exec(
            "CREATE TABLE map_dive_buddies (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, created_at TEXT NOT NULL, "
            "updated_at TEXT NOT NULL, revision INTEGER NOT NULL CHECK(revision>0), deleted_at TEXT, "
            "dive_id TEXT NOT NULL, name_snapshot TEXT NOT NULL, sort_order INTEGER NOT NULL CHECK(sort_order>=0))");
        // SQLite drops a table's indexes along with the table, so this one has to be made again.
        db().exec("CREATE INDEX map_dive_buddies_dive ON map_dive_buddies(owner_id,dive_id)");
        // The constructor recorded version 2; the number must match the old table again.
        db().exec("UPDATE map_module_schema SET version=1");
    }
};

TEST_F(MapSchemaTest, MigrationCreatesExactlyTheTablesAndIndexes) {
    store();
    std::vector<std::pair<std::string, std::string>> objects;
    for (const auto& o : mapObjects())
        if (!o["sql"].is_null()) objects.emplace_back(o["type"], o["name"]);  // auto-indexes carry no SQL
    // Sorted by type and then name, as the query returns them, so indexes come before tables. A
    // new table or index needs its entry at the right place.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"index", "map_dive_buddies_dive"}, {"index", "map_dive_places_dive"}, {"index", "map_sightings_dive"},
        {"table", "map_change_log"},        {"table", "map_dive_buddies"},     {"table", "map_dive_places"},
        {"table", "map_module_schema"},     {"table", "map_personal_sites"},   {"table", "map_sightings"}};
    EXPECT_EQ(objects, expected);
    EXPECT_EQ(version(), 2);

    // The columns that open each of the four object tables; with() appends a table's own columns
    // to them.
    const std::vector<std::string> common = {"id", "owner_id", "created_at", "updated_at", "revision", "deleted_at"};
    auto with = [&](std::vector<std::string> rest) {
        std::vector<std::string> all = common;
        all.insert(all.end(), rest.begin(), rest.end());
        return all;
    };
    EXPECT_EQ(columns("map_personal_sites"),
              with({"name", "region", "latitude", "longitude", "description", "features_json"}));
    EXPECT_EQ(columns("map_dive_places"), with({"dive_id", "kind", "source_id", "personal_site_id", "name", "region",
                                                "latitude", "longitude", "source_url"}));
    EXPECT_EQ(columns("map_sightings"), with({"dive_id", "species_id", "scientific_name", "display_name", "source_url",
                                              "basis", "count", "uncertain", "notes"}));
    // peer_account_id stands last, which is also where an upgraded table has it.
    EXPECT_EQ(columns("map_dive_buddies"), with({"dive_id", "name_snapshot", "sort_order", "peer_account_id"}));
    EXPECT_EQ(columns("map_change_log"), (std::vector<std::string>{"sequence", "owner_id", "table_name", "object_id",
                                                                   "dive_id", "revision", "deleted", "changed_at"}));
    // Entry 1 is the second column of the index, so dive_id follows another column.
    EXPECT_EQ(db().query("PRAGMA index_info(map_sightings_dive)")[1]["name"], "dive_id");

    // The table constraints hold in the database itself, whatever writes there.
    const std::string dive = addDive();
    // The statement names no columns, so its values depend on the order checked above. Only the
    // kind and the coordinates vary between calls.
    auto insertPlace = [&](const std::string& id, const char* kind, const Json& lat, const Json& lon) {
        db().execute("INSERT INTO map_dive_places VALUES(?,?,'t','t',1,NULL,?,?,NULL,NULL,'n','',?,?,'')",
                     Json::array({id, owner_, dive, kind, lat, lon}));
    };
    // An unknown kind, a lone latitude and a latitude beyond 90 must each fail. Since none of them
    // leaves a row, the dive is still free for the valid place below.
    EXPECT_THROW(insertPlace(newUuid(), "other", nullptr, nullptr), StorageError);
    EXPECT_THROW(insertPlace(newUuid(), "manual", 1.0, nullptr), StorageError);
    EXPECT_THROW(insertPlace(newUuid(), "manual", 91.0, 0.0), StorageError);
    // Both values lie exactly on their limits. This row is also what makes the next insert fail,
    // whose own values are fine.
    insertPlace(newUuid(), "manual", 90.0, -180.0);
    EXPECT_THROW(insertPlace(newUuid(), "manual", nullptr, nullptr), StorageError);  // one place row per dive
}

TEST_F(MapSchemaTest, SecondConstructionChangesNothing) {
    store();
    // Includes the SQL text, so a table rebuilt in a different form would show up as well as a new
    // one.
    const Json before = mapObjects();
    store();
    EXPECT_EQ(mapObjects(), before);
    EXPECT_EQ(db().scalar("SELECT count(*) FROM map_module_schema"), 1);
}

TEST_F(MapSchemaTest, VersionOneGainsTheBuddyAccountLink) {
    createVersionOne();
    const std::string dive = addDive();
    const std::string old = newUuid();
    // Nine values for the nine columns of the old table, which has no peer_account_id yet.
    db().execute(
        "INSERT INTO map_dive_buddies VALUES(?,?,'2025-01-01T00:00:00.000Z','2025-01-01T00:00:00.000Z',1,"
        "NULL,?,'Anna',0)",
        Json::array({old, owner_, dive}));

    // Construction alone performs the upgrade; no separate call is needed.
    MapStore migrated(db(), owner_);
    EXPECT_EQ(version(), 2);
    EXPECT_EQ(columns("map_dive_buddies").back(), "peer_account_id");
    // The existing row survives and gets null in the new column.
    EXPECT_TRUE(row("map_dive_buddies", old)["peer_account_id"].is_null());
    EXPECT_EQ(migrated.diveDetails(dive)["buddies"][0]["name_snapshot"], "Anna");
}

TEST_F(MapSchemaTest, NewerModuleVersionIsRefusedAndLeftAlone) {
    // Only the version table is made by hand, with a number one above the 2 that this code writes.
    db().exec("CREATE TABLE map_module_schema (module TEXT PRIMARY KEY, version INTEGER NOT NULL)");
    db().exec("INSERT INTO map_module_schema VALUES('places',3)");
    // The refusal has to come before any write, or an older program would alter a newer database.
    EXPECT_EQ(codeOf([&] { store(); }), "newer_map_database");
    EXPECT_EQ(version(), 3);
    EXPECT_EQ(mapObjects().size(), 2u);  // the schema table and its key index, nothing else
}

TEST_F(MapSchemaTest, StoreIsBoundToTheStampedOwner) {
    const struct {
        const char* what;
        // Changes made by prepare last for the rest of the loop, so the order of the rows matters:
        // the empty owner is tried while the stamp is still "not-a-uuid", and the stamp is deleted
        // last. In the second row stamp and owner agree, leaving only the form of the id to
        // refuse.
        std::function<void()> prepare;
        std::string owner;
    } cases[] = {
        {"other owner", [] {}, newUuid()},
        {"owner not a uuid", [&] { stampOwner(db(), "not-a-uuid"); }, "not-a-uuid"},
        {"empty owner", [] {}, ""},
        {"no owner stamp", [&] { db().exec("DELETE FROM local_identity"); }, owner_},
    };
    for (const auto& c : cases) {
        c.prepare();
        EXPECT_EQ(codeOf([&] { MapStore(db(), c.owner); }), "invalid_account_binding") << c.what;
    }
    // The owner is checked before the tables are created, so four refusals leave no map object
    // behind.
    EXPECT_EQ(db().scalar("SELECT count(*) FROM sqlite_master WHERE name LIKE 'map%'"), 0);
}

TEST_F(MapSchemaTest, ReassignedLogbookRefusesTheNextTransactionAndRead) {
    MapStore map = store();
    const std::string dive = addDive();
    // The store was built while the owner still matched. The calls below must notice the new
    // stamp, so a check made only in the constructor would not be enough.
    stampOwner(db(), newUuid());
    EXPECT_EQ(codeOf([&] { map.savePersonalSite(Json{{"name", "Wall"}}); }), "invalid_account_binding");
    EXPECT_EQ(codeOf([&] { map.snapshot(); }), "invalid_account_binding");
    EXPECT_EQ(codeOf([&] { map.diveDetails(dive); }), "invalid_account_binding");
    EXPECT_EQ(db().scalar("SELECT count(*) FROM map_personal_sites"), 0);
}

TEST_F(MapSchemaTest, SavepointsNestAndRollBackOnlyTheirOwnBlock) {
    MapStore map = store();
    const auto count = [&] { return db().scalar("SELECT count(*) FROM map_personal_sites").get<int>(); };

    // A caught failure inside a nested block undoes only that block.
    map.transaction([&] {
        map.savePersonalSite(Json{{"name", "Kept"}});
        EXPECT_EQ(codeOf([&] {
                      map.transaction([&] {
                          map.savePersonalSite(Json{{"name", "Undone"}});
                          require(false, "boom");
                      });
                  }),
                  "boom");
        // codeOf caught the inner failure inside the outer block, so the outer transaction must
        // still be open and able to commit.
        EXPECT_TRUE(db().inTransaction());
    });
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(db().inTransaction());

    // Uncaught, the enclosing core transaction rolls back as well.
    EXPECT_EQ(codeOf([&] {
                  core().transaction([&] {
                      map.savePersonalSite(Json{{"name", "Inner"}});
                      // Still 1 after the save, so the save left no extra level open on the core
                      // transaction.
                      EXPECT_EQ(core().depth(), 1);
                      map.transaction([&] { require(false, "boom"); });
                  });
              }),
              "boom");
    // "Inner" is gone although its own save had succeeded, because the enclosing transaction was
    // rolled back.
    EXPECT_EQ(count(), 1);
    EXPECT_FALSE(db().inTransaction());

    // The value returned by the block is passed on to the caller.
    EXPECT_EQ(map.transaction([] { return 42; }), 42);
}

}  // namespace
