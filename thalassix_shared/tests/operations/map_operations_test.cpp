/*
 * Runs the map operations of a logbook through syncedMapOperation and checks their answers, their
 * error codes and what they leave in the database. The fixture hands a path, an owner and one dive
 * to each test; the tests send operations by name with Json arguments, then compare answers with
 * later reads or table dumps taken before and after. Refused steps must leave those dumps equal.
 * The last tests put a capture hook on DiveStore to look inside the write transaction, and start
 * several writers at once.
 */
#include "../map/map_fixture.h"

#include "operations/map_operations.h"
#include "test_support.h"

#include <mutex>
#include <vector>

using namespace thalassix;
using namespace thxmap;

namespace {

class MapOperationsTest : public MapTest {
protected:
    void SetUp() override {
        MapTest::SetUp();
        dive_ = addDive();
        MapStore map = store();  // the map tables exist before the first operation reads them
    }
    // The hook is static, so one left by a test would run in the commits of the tests after it.
    void TearDown() override { DiveStore::setCaptureHook({}); }

    // An empty owner stands for the fixture's own, so a test of a foreign owner has to pass a
    // non-empty id.
    Json run(const std::string& op, const Json& args = Json::object(), const std::set<std::string>& peers = {},
             const std::string& owner = {}) {
        return thxtest::runTask(syncedMapOperation(path_, owner.empty() ? owner_ : owner, op, args, peers));
    }
    std::string failure(const std::string& op, const Json& args = Json::object(), const std::string& owner = {}) {
        return codeOf([&] { run(op, args, {}, owner); });
    }
    // The change log is part of the text, so a refused step that left the records alone but logged
    // a change would still show up.
    std::string dump() {
        std::string all;
        for (auto table : MapStore::kRecordTables) all += writeJson(db().query("SELECT * FROM " + std::string(table)));
        return all + writeJson(db().query("SELECT * FROM map_change_log"));
    }

    std::string dive_;
};

TEST_F(MapOperationsTest, EveryOperationAnswersWhatItsNameSays) {
    const Json siteId = run("site", Json{{"name", " House reef "}, {"features", Json::array({"reef"})}});
    ASSERT_TRUE(siteId.is_string());
    const Json snapshot = run("read");
    ASSERT_EQ(snapshot["personal_sites"].size(), 1u);
    EXPECT_EQ(snapshot["personal_sites"][0]["name"], "House reef");
    EXPECT_EQ(snapshot["dives"].size(), 1u);

    const std::string peer = newUuid();
    // Buddies may be plain names or objects; the account id linked to Jon is also passed in the
    // set of peers.
    const Json saved =
        run("save_details",
            Json{{"dive_id", dive_},
                 {"place", Json{{"kind", "personal"}, {"personal_site_id", siteId}, {"name", "House reef"}}},
                 {"sightings", Json::array({sighting("Turtle")})},
                 {"buddies", Json::array({"Mia", buddy("Jon", peer)})}},
            {peer});
    EXPECT_EQ(saved["place"]["personal_site_id"], siteId);
    EXPECT_EQ(saved["sightings"].size(), 1u);
    EXPECT_EQ(saved["buddies"][1]["peer_account_id"], peer);
    // The answer to a save carries no base, so a caller planning another guarded save takes one
    // from dive_details.
    EXPECT_FALSE(saved.contains("_expected_base"));

    const Json details = run("dive_details", Json{{"dive_id", dive_}});
    Json plain = details;
    plain.erase("_expected_base");
    EXPECT_EQ(plain, saved);
    EXPECT_EQ(details.items().begin().key(), "place");
    // The base is the hash of the details without the base itself, which is why it equals the hash
    // of the saved answer.
    EXPECT_EQ(details["_expected_base"], syncHash(saved));
    EXPECT_EQ((--details.end()).key(), "_expected_base");

    // Only the place goes; sightings and buddies are left as they are.
    const Json cleared = run("save_details", Json{{"dive_id", dive_}, {"clear_place", true}});
    EXPECT_TRUE(cleared["place"].is_null());
    EXPECT_EQ(cleared["sightings"], saved["sightings"]);
    EXPECT_EQ(cleared["buddies"], saved["buddies"]);
    // Anything but the value true keeps the place.
    run("save_details", Json{{"dive_id", dive_}, {"place", manualPlace()}});
    EXPECT_FALSE(run("save_details", Json{{"dive_id", dive_}, {"clear_place", 1}})["place"].is_null());

    const Json bundle = run("backup");
    ASSERT_TRUE(bundle.is_string());
    EXPECT_EQ(parseJson(bundle.get<std::string>())["format"], "Thalassix-Places");

    // The bundle was taken before the removal, so the restore has to bring the site back.
    EXPECT_TRUE(run("remove_site", Json{{"id", siteId}}).is_null());
    EXPECT_TRUE(run("read")["personal_sites"].empty());
    const Json restored = run("restore", Json{{"json", bundle}});
    EXPECT_EQ(restored["personal_sites"].size(), 1u);
    EXPECT_EQ(restored, run("read"));
}

TEST_F(MapOperationsTest, TheEditGuardComparesTheWholeDetails) {
    const Json base = run("dive_details", Json{{"dive_id", dive_}})["_expected_base"];
    EXPECT_EQ(run("dive_details", Json{{"dive_id", dive_}})["_expected_base"], base);

    // The same arguments are sent twice: the first save matches the base and adds a sighting,
    // which makes that base stale for the second.
    const Json save{{"dive_id", dive_}, {"_expected_base", base}, {"sightings", Json::array({sighting("Turtle")})}};
    run("save_details", save);
    const std::string after = dump();
    EXPECT_EQ(failure("save_details", save), "record_changed");
    Json nullBase = save;
    // A null base still counts as a guard and matches nothing; leaving the key out is what turns
    // the comparison off.
    nullBase["_expected_base"] = nullptr;
    EXPECT_EQ(failure("save_details", nullBase), "record_changed");
    EXPECT_EQ(dump(), after);

    Json unguarded = save;
    unguarded.erase("_expected_base");
    EXPECT_EQ(run("save_details", unguarded)["sightings"].size(), 1u);
    EXPECT_NE(dump(), after);
}

TEST_F(MapOperationsTest, FailuresChangeNothing) {
    const std::string before = dump();
    EXPECT_EQ(failure("remove_site", Json{{"id", newUuid()}}), "map_record_missing");
    EXPECT_EQ(failure("drop_everything"), "invalid_operation");
    EXPECT_EQ(failure("save_details", Json{{"dive_id", dive_}, {"sightings", Json::array({sighting("")})}}),
              "invalid_map_text");
    // Deleted after the sighting check, which needs an existing dive to reach the text rule.
    deleteDive(dive_);
    EXPECT_EQ(failure("save_details", Json{{"dive_id", dive_}, {"place", manualPlace()}}), "map_dive_missing");
    EXPECT_EQ(failure("dive_details", Json{{"dive_id", dive_}}), "map_dive_missing");
    EXPECT_EQ(dump(), before);

    // Mistyped arguments are the caller's fault, not a rule of the data.
    const Json mistyped[] = {
        Json{{"dive_id", 7}},
        Json{{"dive_id", dive_}, {"place", "Blue Hole"}},
        Json{{"dive_id", dive_}, {"sightings", Json::array({"Turtle"})}},
        Json{{"dive_id", dive_}, {"buddies", "Mia"}},
    };
    // The dive is already deleted here, yet FormatError is expected and not map_dive_missing:
    // argument types are judged before the dive is looked up.
    for (const auto& args : mistyped) EXPECT_THROW(run("save_details", args), FormatError) << args.dump();
    EXPECT_THROW(run("restore", Json{{"json", Json::object()}}), FormatError);
    EXPECT_THROW(run("read", Json::array()), FormatError);
    EXPECT_EQ(dump(), before);
}

TEST_F(MapOperationsTest, ALogbookOfAnotherOwnerIsRefused) {
    run("site", Json{{"name", "Mine"}});
    const std::string before = dump();
    const std::string stranger = newUuid();
    // One set of arguments serves every operation, although remove_site gets no id and restore no
    // json: the owner is checked before the arguments matter.
    for (const char* op : {"read", "backup", "dive_details", "site", "remove_site", "save_details", "restore"})
        EXPECT_EQ(failure(op, Json{{"dive_id", dive_}, {"name", "Theirs"}}, stranger), "account_changed") << op;
    EXPECT_EQ(dump(), before);
}

TEST_F(MapOperationsTest, WritesRunInsideTheCoreTransactionBeforeItsCapture) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::int64_t> sites;
    };
    // Shared with the hook, which keeps its own reference; the mutex guards the list because the
    // hook may run on a worker's thread.
    auto seen = std::make_shared<Seen>();
    DiveStore::setCaptureHook([seen](sql::Database& db) {
        std::lock_guard lock(seen->mutex);
        EXPECT_TRUE(db.inTransaction());
        seen->sites.push_back(db.scalar("SELECT count(*) FROM map_personal_sites").get<std::int64_t>());
    });

    run("site", Json{{"name", "Seen by the capture"}});
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_FALSE(seen->sites.empty());
        // Opening the logbook also runs the hook and may record a count of 0, so the last entry is
        // the one that belongs to the write.
        EXPECT_EQ(seen->sites.back(), 1);  // the new site is there before the commit
    }
    // A capture that fails at the write (not at the opening's empty transaction) undoes the write.
    DiveStore::setCaptureHook([](sql::Database& db) {
        // One site is already stored, so an opening counts 1 and passes, while the insert makes it
        // 2 and throws before the commit.
        const auto count = db.scalar("SELECT count(*) FROM map_personal_sites").get<std::int64_t>();
        if (count > 1) throw DataValidationException(QStringLiteral("capture_failed"));
    });
    const std::string before = dump();
    EXPECT_EQ(failure("site", Json{{"name", "Rolled back"}}), "capture_failed");
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(run("read")["personal_sites"].size(), 1u);
}

TEST_F(MapOperationsTest, ConcurrentWritersEachCommit) {
    std::vector<QCoro::Task<Json>> tasks;
    // A QCoro task starts when it is created, so the six writes are under way before the first is
    // awaited.
    for (int i = 0; i < 6; ++i)
        tasks.push_back(syncedMapOperation(path_, owner_, "site", Json{{"name", "Site " + std::to_string(i)}}, {}));
    for (auto& task : tasks) EXPECT_TRUE(thxtest::runTask(std::move(task), 30000).is_string());
    EXPECT_EQ(run("read")["personal_sites"].size(), 6u);
}

}  // namespace
