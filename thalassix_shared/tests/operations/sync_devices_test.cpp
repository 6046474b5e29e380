// Two devices of one account, each with its own data folder, its own signed-in
// gateway and its own logbook, synchronising through one loopback service.

#include "operations/sync_run.h"

#include "../account/account_test_support.h"
#include "../wallet/wallet_fixtures.h"
#include "account/account_gateway.h"
#include "account/account_library.h"
#include "core/json_bytes.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "operations/map_operations.h"
#include "operations/repository.h"
#include "operations/sync_operations.h"
#include "operations/wallet_operations.h"
#include "sync/sync_database.h"
#include "sync_endpoints.h"
#include "local_service.h"
#include "wallet_file_endpoints.h"
#include "test_support.h"

#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace thalassix;
using thxservice::LocalService;
using thxservice::SyncEndpoints;
using thxtest::runTask;

namespace {

// SetUp registers this address and password with the service, and the Device constructor signs in
// with the same pair, so the two uses have to agree.
constexpr const char* kEmail = "diver@example.org";
constexpr const char* kPassword = "correct horse battery";

// One device: a data folder, a vault, a signed-in gateway and the account's logbook.
class Device {
public:
    // The steps build on each other: the gateway signs in, the library then picks the logbook file
    // for this owner and account, and the session is made last from that path and the signed-in
    // gateway. The owner must be the id that addAccount returned. The folder check is an EXPECT
    // because a fatal gtest assertion cannot be used in a constructor.
    Device(LocalService& service, const QString& owner) : owner_(owner.toStdString()) {
        EXPECT_TRUE(folder_.isValid());
        ServiceEndpoint endpoint{service.baseUrl()};
        // The marker gets a function that works out its folder from this device, and the session
        // below gets one that reads its flag. Both capture this, so a Device has to stay at one
        // address for as long as it lives.
        auto marker = std::make_shared<FileLogoutMarker>(
            QStringLiteral("windows"), [this] { return folder_.filePath(QStringLiteral("support")); });
        gateway_ = std::make_shared<NativeAccountGateway>(NativeAccountGateway::Parts{vault_, marker, endpoint, {}});
        runTask(gateway_->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
        // The library serves here only to find the logbook path and is closed again before the
        // session is built; the helpers below open the file by path themselves.
        AccountLibrary library(folder_.filePath(QStringLiteral("logbook.sqlite")));
        path_ = QString::fromStdString(library.select(owner_, kEmail)["path"].get<std::string>());
        library.close();
        // The session asks for the flag through a function instead of taking its value once, so a
        // test can change the answer while a run is under way.
        session_ = std::make_unique<CoreSync>(path_, owner_, gateway_, [this] { return current; });
    }

    // Receives the statuses that the session's runs report as they go.
    void onProgress(CoreSync::Progress progress) { session_->setProgress(std::move(progress)); }
    // One sync run; "ok" or the code it failed with.
    QString sync(bool manual = false) { return thxtest::outcome(session_->run(manual), 30000); }
    // One sync run left to run on the event loop.
    QCoro::Task<void> startSync() { return session_->run(false); }

    // This and the three helpers after it work on the logbook by its path and do not go through
    // the session. A test can therefore edit the logbook while a sync run is still waiting for an
    // answer.
    Json core(const std::string& op, const Json& args = Json::object()) {
        return runTask(repositoryOperation(path_, op, args));
    }
    Json map(const std::string& op, const Json& args = Json::object()) {
        return runTask(syncedMapOperation(path_, owner_, op, args, {}));
    }
    Json wallet(const std::string& op, const Json& args = Json::object()) {
        return runTask(walletRepositoryOperation(path_, owner_, op, args));
    }
    Json local(const std::string& op, const Json& args = Json::object()) {
        return runTask(syncOperation(path_, owner_, op, args));
    }

    // Every row of a table, removed ones included, by id.
    Json row(const std::string& table, const std::string& id) {
        // Each lookup opens its own read-only connection, so it reads what is stored in the file
        // and not what some session holds in memory. The table name is joined into the text
        // because SQL cannot bind identifiers; the id is bound. An unknown id gives a null Json.
        sql::Database db(path_, sql::OpenMode::ReadOnly);
        const auto found = db.queryOne("SELECT * FROM " + table + " WHERE id=?", Json::array({id}));
        return found ? *found : Json();
    }
    // The bookkeeping row of one synchronised object, or null.
    Json syncObject(const std::string& entityType, const std::string& id) {
        // The key is the entity type together with the object id. Entity types are not table
        // names: the row in "profiles" is tracked here as "profile".
        sql::Database db(path_, sql::OpenMode::ReadOnly);
        const auto found = db.queryOne("SELECT * FROM sync_objects WHERE entity_type=? AND object_id=?",
                                       Json::array({entityType, id}));
        return found ? *found : Json();
    }
    // There is no filter on deleted_at, so removed rows count too, unlike in the lists that the
    // read operations return.
    std::int64_t count(const std::string& table) {
        sql::Database db(path_, sql::OpenMode::ReadOnly);
        return db.scalar("SELECT COUNT(*) FROM " + table).get<std::int64_t>();
    }

    // The values start out empty; a test that records custom fields replaces them in the returned
    // object, and adds equipment or cylinders beside them.
    Json diveArgs(const Json& dive) const { return Json{{"dive", dive}, {"values", Json::object()}}; }
    // The operation answers with a snapshot of the logbook and not with the new id, so the dive is
    // found again by its title. A title therefore has to be unique within the logbook, or an
    // earlier dive of the same name may be returned. With no match the id is empty.
    std::string saveDive(const std::string& title) {
        const Json snapshot = core("dive", diveArgs(Json{{"date", "2024-06-01"},
                                                         {"title", title},
                                                         {"status", "completed"},
                                                         {"profile_id", DiveStore::kBasicProfileId},
                                                         {"duration_s", 2700},
                                                         {"max_depth_m", 18.0}}));
        for (const Json& dive : snapshot["dives"])
            if (dive["title"] == title) return dive["id"];
        return {};
    }
    // An edit starts from the complete stored row, so every column but the title keeps its value,
    // and the id that stays in the row makes the save change this dive instead of adding another.
    void retitle(const std::string& diveId, const std::string& title) {
        Json dive = row("dives", diveId);
        dive["title"] = title;
        // The times, the revision and the removal mark belong to the stored version and are not
        // handed back with the edit.
        for (const char* stamp : {"created_at", "updated_at", "revision", "deleted_at"}) dive.erase(stamp);
        core("dive", diveArgs(dive));
    }

    // The conflicts of the status, as (entity type, object id) pairs.
    std::set<std::pair<std::string, std::string>> conflicts() {
        // A set makes comparisons independent of the order in which the status lists its
        // conflicts. It also folds repeated pairs into one, so a test that cares about the number
        // has to look at the size of the status list itself.
        std::set<std::pair<std::string, std::string>> found;
        // The status is kept in a variable because the loop walks a reference into it; looping
        // straight over the result of the call would leave that reference pointing into a
        // destroyed temporary.
        const Json status = local("status");
        for (const Json& c : status["conflicts"])
            found.emplace(c["entity_type"].get<std::string>(), c["object_id"].get<std::string>());
        return found;
    }
    // Decides every conflict of one type.
    void resolveAll(const std::string& entityType, bool keepLocal) {
        const Json status = local("status");
        for (Json c : status["conflicts"]) {
            if (c["entity_type"] != entityType) continue;
            c["keep_local"] = keepLocal;
            local("resolve", c);
        }
    }

    const QString& path() const { return path_; }

    // Whether the session is still the one the application holds.
    bool current = true;

private:
    // Members are destroyed in reverse order, so the folder, declared first, is deleted last,
    // after the session and the gateway that use it are gone.
    QTemporaryDir folder_;
    std::string owner_;
    // Each device has its own in-memory vault, so signing in on one leaves nothing behind that the
    // other could pick up.
    std::shared_ptr<platform::MemoryVault> vault_ = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<NativeAccountGateway> gateway_;
    QString path_;
    std::unique_ptr<CoreSync> session_;
};

// Sets up one account with two devices that have not synchronised yet. Tests act on the devices
// and check the result in three places: the rows and status of each logbook, and the records the
// service holds. They disturb the traffic through the service and its sync endpoints.
class SyncDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, but TearDown still runs; resetting device
        // pointers that were never filled does nothing.
        ASSERT_TRUE(service.running());
        // Change capture is in place before the first logbook is created, and TearDown takes the
        // hook away again only after both devices are gone. The hook is set on the DiveStore
        // class, not on one logbook, so it would otherwise outlast the test.
        installChangeCapture();
        owner = service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
        first = std::make_unique<Device>(service, owner);
        second = std::make_unique<Device>(service, owner);
    }
    void TearDown() override {
        first.reset();
        second.reset();
        DiveStore::setCaptureHook({});
    }

    // Both devices synchronised once each and then once more, so that each has
    // seen what the other pushed. Every new logbook seeds the same built-in
    // profiles, so the second device's first sync meets equal versions of them
    // on the service and confirms them without a conflict.
    void syncBoth() {
        // The order matters: the first device pushes, the second pulls that and pushes its own
        // changes, and the closing run of the first brings those back to it. A fatal assertion
        // leaves only this helper, not the test that called it.
        ASSERT_EQ(first->sync(), "ok");
        ASSERT_EQ(second->sync(), "ok");
        EXPECT_TRUE(second->conflicts().empty());
        ASSERT_EQ(second->sync(), "ok");
        ASSERT_EQ(first->sync(), "ok");
    }

    // Declared before the endpoints and the devices, so it is created before them and destroyed
    // after them; both are built on a reference to it.
    LocalService service;
    SyncEndpoints endpoints{service};
    thxservice::WalletFileEndpoints files{service};
    QString owner;
    std::unique_ptr<Device> first;
    std::unique_ptr<Device> second;
};

// The records are made in the order in which they refer to each other: the field before the
// profile that lists it, the profile and the fins before the dive, the dive and the site before
// the map details, the certificate before its attachment. One run on each side must then be enough
// to carry them all.
TEST_F(SyncDevicesTest, EveryKindOfRecordMadeOnOneDeviceAppearsOnTheOther) {
    syncBoth();
    ASSERT_TRUE(second->conflicts().empty());

    Json snapshot = first->core("equipment", Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string fins = snapshot["equipment"][0]["id"];
    snapshot = first->core("field", Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
    const std::string field = snapshot["fields"][0]["id"];
    snapshot = first->core("profile", Json{{"profile", Json{{"name", "Cave"}}}, {"fields", Json::array({field})}});
    // The new profile has to be searched by name because the list also holds the seeded ones. The
    // equipment, field and dive above and below can be taken at index 0, since the logbook has no
    // others.
    std::string cave;
    for (const Json& p : snapshot["profiles"])
        if (p["name"] == "Cave") cave = p["id"];
    Json args = first->diveArgs(Json{{"date", "2024-06-02"},
                                     {"title", "Wreck"},
                                     {"status", "completed"},
                                     {"profile_id", cave},
                                     {"duration_s", 3000},
                                     {"max_depth_m", 30.5}});
    // Values are keyed by the id of the field, not by its name. The field is of the decimal kind,
    // and the other device is expected to show 12.5 under number_value.
    args["values"] = Json{{field, 12.5}};
    args["equipment"] = Json::array({fins});
    args["cylinders"] = Json::array({Json{{"label", "A"},
                                          {"role", "back_gas"},
                                          {"volume_l", 12.0},
                                          {"oxygen_pct", 32.0},
                                          {"helium_pct", 0.0},
                                          {"start_bar", 200.0},
                                          {"end_bar", 50.0}}});
    snapshot = first->core("dive", args);
    const std::string dive = snapshot["dives"][0]["id"];
    const std::string site = first->map("site", Json{{"name", "House reef"}});
    // The place and the sightings are saved apart from the dive and synchronise as a record of
    // their own, which carries the id of the dive.
    first->map("save_details",
               Json{{"dive_id", dive},
                    {"place", Json{{"kind", "personal"}, {"personal_site_id", site}, {"name", "House reef"}}},
                    {"sightings", Json::array({Json{{"display_name", "Turtle"}}})}});
    const Json wallet = first->wallet("certificate", Json{{"organization", "PADI"}, {"title", "Rescue Diver"}});
    const std::string card = wallet["certifications"][0]["id"];
    const std::string front = first->wallet("attachment", Json{{"certificate_id", card},
                                                               {"original_name", "front.png"},
                                                               {"bytes", jsonBytes(wallettest::png())},
                                                               {"role", "front"}})["attachments"][0]["id"];

    ASSERT_EQ(first->sync(), "ok");
    EXPECT_EQ(first->local("status")["pending"], 0);
    ASSERT_EQ(second->sync(), "ok");

    const Json seen = second->core("read");
    // Sizes are asserted, not just expected, where the following lines index into the list, so a
    // missing record ends the test there instead of reading past the end.
    ASSERT_EQ(seen["dives"].size(), 1u);
    EXPECT_EQ(seen["dives"][0]["id"], dive);
    EXPECT_EQ(seen["dives"][0]["title"], "Wreck");
    EXPECT_EQ(seen["dives"][0]["profile_id"], cave);
    EXPECT_EQ(seen["cylinders"].size(), 1u);
    ASSERT_EQ(seen["dive_equipment"].size(), 1u);
    EXPECT_EQ(seen["dive_equipment"][0]["equipment_id"], fins);
    ASSERT_EQ(seen["values"].size(), 1u);
    EXPECT_EQ(seen["values"][0]["number_value"], 12.5);
    EXPECT_EQ(seen["equipment"][0]["name"], "Fins");
    EXPECT_EQ(seen["fields"][0]["name"], "Visibility");
    // One entry means the link between the Cave profile and its field arrived as well, not just
    // the two records it connects.
    EXPECT_EQ(seen["profile_fields"].size(), 1u);

    const Json places = second->map("dive_details", Json{{"dive_id", dive}});
    EXPECT_EQ(places["place"]["personal_site_id"], site);
    ASSERT_EQ(places["sightings"].size(), 1u);
    EXPECT_EQ(places["sightings"][0]["display_name"], "Turtle");
    EXPECT_EQ(second->map("read")["personal_sites"][0]["name"], "House reef");
    const Json cards = second->wallet("read");
    EXPECT_EQ(cards["certifications"][0]["id"], card);
    // The certificate was created before it had an attachment, so the cover id shows that the
    // version sent is the one from after the front image was added.
    EXPECT_EQ(cards["certifications"][0]["cover_attachment_id"], front);
    ASSERT_EQ(cards["attachments"].size(), 1u);
    // The run has to fetch the file itself, not just the record that describes it; the next check
    // compares its bytes with the original image.
    EXPECT_EQ(cards["attachments"][0]["local_available"], true);
    EXPECT_EQ(bytesOf(second->wallet("file", Json{{"id", front}})), wallettest::png());
    EXPECT_EQ(first->wallet("read")["attachments"][0]["online_available"], true);

    // Nothing came back as a change of the second device.
    const Json status = second->local("status");
    EXPECT_EQ(status["pending"], 0);
    EXPECT_TRUE(status["conflicts"].empty());
    EXPECT_TRUE(status["errors"].empty());
}

// A removal keeps the row and sets deleted_at. The row helper still finds such a row while the
// read operations leave it out, so the test looks at the second device through both.
TEST_F(SyncDevicesTest, ARemovalTravelsAsATombstone) {
    const std::string dive = first->saveDive("Wall");
    const std::string card =
        first->wallet("certificate", Json{{"organization", "SSI"}, {"title", "Nitrox"}})["certifications"][0]["id"];
    syncBoth();
    ASSERT_TRUE(second->row("dives", dive)["deleted_at"].is_null());
    ASSERT_FALSE(second->row("certifications", card).is_null());

    first->core("remove", Json{{"table", "dives"}, {"id", dive}});
    first->wallet("remove_certificate", Json{{"id", card}});
    ASSERT_EQ(first->sync(), "ok");
    ASSERT_EQ(second->sync(), "ok");

    // This also fails if the row is missing altogether, because the lookup then gives null. The
    // removal must arrive as a marked row, not as an absent one.
    EXPECT_FALSE(second->row("dives", dive)["deleted_at"].is_null());
    EXPECT_TRUE(second->core("read")["dives"].empty());
    EXPECT_FALSE(second->row("certifications", card)["deleted_at"].is_null());
    EXPECT_TRUE(second->wallet("read")["certifications"].empty());
    // Applying a removal from the service must not be captured as a removal made on this device,
    // which would wait here as a change to push.
    EXPECT_EQ(second->local("status")["pending"], 0);
}

TEST_F(SyncDevicesTest, TheSecondDevicesFirstSyncMeetsTheSeededProfilesWithoutAConflict) {
    ASSERT_EQ(first->sync(), "ok");
    ASSERT_EQ(second->sync(), "ok");
    EXPECT_TRUE(second->conflicts().empty());
    for (Device* device : {first.get(), second.get()}) {
        const Json status = device->local("status");
        EXPECT_EQ(status["pending"], 0);
        EXPECT_TRUE(status["errors"].empty());
    }
    // The whole rows are compared, so times and revision have to agree as well as the names.
    for (const char* id : {DiveStore::kBasicProfileId, DiveStore::kTecProfileId})
        EXPECT_EQ(second->row("profiles", id), first->row("profiles", id)) << id;
}

TEST_F(SyncDevicesTest, ARunOverSeveralBatchesReportsTheFallingCountAsTheyAreConfirmed) {
    // 101 new items travel in three batches of at most 50 operations.
    for (int i = 0; i < 101; ++i)
        first->core("equipment", Json{{"name", "Item " + std::to_string(i)}, {"category", "other"}});
    // Just the 101 items count. The seeded profiles, untouched so far, are not waiting to be sent.
    EXPECT_EQ(first->local("status")["pending"], 101);
    Json reported = Json::array();
    first->onProgress([&](const Json& status) { reported.push_back(status.value("pending", Json())); });
    ASSERT_EQ(first->sync(), "ok");
    // One report per confirmed batch, then one after the pulled records were applied.
    EXPECT_EQ(reported, Json::array({51, 1, 0, 0}));
}

// A seeded profile saved unchanged (name and fields as seeded), renamed, or given a field.
enum class SeedEdit { Unchanged, Renamed, WithField };

// The rounds build on each other, because the first device keeps its edits between them. Each
// round makes a new device, which must take over whatever the service holds by then, while the
// second device syncs for the first time in round one and follows as an already known device in
// round two.
TEST_F(SyncDevicesTest, SeededProfilesEditedOnOneDeviceReachANewDeviceWithoutAConflict) {
    const std::string field =
        first->core("field", Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}})["fields"][0]["id"];
    const std::string basic = DiveStore::kBasicProfileId;
    const std::string tec = DiveStore::kTecProfileId;
    const struct Round {
        SeedEdit basic;
        SeedEdit tec;
    } rounds[] = {{SeedEdit::Unchanged, SeedEdit::WithField}, {SeedEdit::Renamed, SeedEdit::Unchanged}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(&round - rounds);
        for (const auto& [id, edit] : {std::pair{basic, round.basic}, std::pair{tec, round.tec}}) {
            Json profile = first->row("profiles", id);
            const Json stored = profile;
            for (const char* stamp : {"created_at", "updated_at", "revision", "deleted_at"}) profile.erase(stamp);
            if (edit == SeedEdit::Renamed) profile["name"] = stored["name"].get<std::string>() + " Nitrox";
            // Unchanged sends an empty field list, which matches the seeded state. In round two
            // this takes the field away again that round one gave to the Tec profile, so the new
            // device there meets a renamed Basic profile and a Tec profile that has been changed
            // and changed back.
            first->core("profile",
                        Json{{"profile", profile},
                             {"fields", edit == SeedEdit::WithField ? Json::array({field}) : Json::array()}});
        }
        ASSERT_EQ(first->sync(), "ok");

        // A device that signs in only now has nothing of its own to say about them.
        Device fresh(service, owner);
        // The seeded profiles are already in the new logbook at this point. They must not count as
        // changes of this device, or its first run would push them against the edited versions on
        // the service.
        EXPECT_EQ(fresh.local("status")["pending"], 0);
        EXPECT_EQ(fresh.count("sync_outbox"), 0);
        ASSERT_EQ(fresh.sync(), "ok");
        EXPECT_TRUE(fresh.conflicts().empty());
        EXPECT_EQ(fresh.local("status")["pending"], 0);
        for (const std::string& id : {basic, tec}) {
            // Equal rows alone would not show that the sync has settled. The bookkeeping must also
            // be clean, with no conflict, and must name the same service revision that the first
            // device knows.
            EXPECT_EQ(fresh.row("profiles", id), first->row("profiles", id)) << id;
            const Json known = fresh.syncObject("profile", id);
            EXPECT_EQ(known["dirty"], 0) << id;
            EXPECT_TRUE(known["conflict"].is_null()) << id;
            EXPECT_EQ(known["server_revision"], first->syncObject("profile", id)["server_revision"]) << id;
        }
        // The device that never synced before catches up the same way.
        ASSERT_EQ(second->sync(), "ok");
        EXPECT_TRUE(second->conflicts().empty());
        EXPECT_EQ(second->row("profiles", basic), first->row("profiles", basic));
    }
}

// The counterpart of the test before it: here the new device edits the profile itself before its
// first run, so its version is a real change and must not be replaced silently.
TEST_F(SyncDevicesTest, ASeededProfileChangedOnBothDevicesStillBecomesAConflict) {
    auto rename = [](Device& device, const std::string& name) {
        Json profile = device.row("profiles", DiveStore::kBasicProfileId);
        for (const char* stamp : {"created_at", "updated_at", "revision", "deleted_at"}) profile.erase(stamp);
        profile["name"] = name;
        device.core("profile", Json{{"profile", profile}, {"fields", Json::array()}});
    };
    rename(*first, "Basic A");
    ASSERT_EQ(first->sync(), "ok");
    Device fresh(service, owner);
    rename(fresh, "Basic C");
    // Exactly one change waits, the renamed profile; the other seeded profile still does not
    // count.
    EXPECT_EQ(fresh.local("status")["pending"], 1);
    ASSERT_EQ(fresh.sync(), "ok");
    const std::set<std::pair<std::string, std::string>> expected{{"profile", DiveStore::kBasicProfileId}};
    EXPECT_EQ(fresh.conflicts(), expected);
    // The device keeps showing its own name while the conflict is undecided.
    EXPECT_EQ(fresh.row("profiles", DiveStore::kBasicProfileId)["name"], "Basic C");
}

TEST_F(SyncDevicesTest, TheSameEditOnBothDevicesRaisesNoConflict) {
    const std::string dive = first->saveDive("Reef");
    syncBoth();
    // Both devices save the very same version (one instant for both, so even
    // the times agree); the later push meets an equal version on the service.
    setFixedClock(nowMicros());
    first->retitle(dive, "Same");
    second->retitle(dive, "Same");
    // The clock is let go right after the two saves, so these share one instant while the syncs
    // run on real time again.
    setFixedClock(std::nullopt);
    // This is the precondition of the test: with any difference in the rows, the later push would
    // be a true conflict.
    EXPECT_EQ(second->row("dives", dive), first->row("dives", dive));
    ASSERT_EQ(first->sync(), "ok");
    ASSERT_EQ(second->sync(), "ok");
    EXPECT_TRUE(second->conflicts().empty());
    ASSERT_EQ(first->sync(), "ok");
    for (Device* device : {first.get(), second.get()}) {
        const Json status = device->local("status");
        EXPECT_EQ(status["pending"], 0);
        EXPECT_TRUE(status["conflicts"].empty());
        EXPECT_EQ(device->row("dives", dive)["title"], "Same");
    }
}

// The second device always syncs last, so it is the one that meets the other version and holds the
// conflict. The second case reuses the same dive, which works only if the first decision left both
// devices on one common version.
TEST_F(SyncDevicesTest, ConcurrentEditsOfOneDiveBecomeOneConflictThatResolvesEitherWay) {
    const std::string dive = first->saveDive("Reef");
    syncBoth();

    struct Case {
        bool keepLocal;
        const char* winner;
    };
    for (const Case c : {Case{true, "second"}, Case{false, "first"}}) {
        SCOPED_TRACE(c.winner);
        first->retitle(dive, "first");
        second->retitle(dive, "second");
        ASSERT_EQ(first->sync(), "ok");
        // A conflict does not make the run fail; it ends with "ok" and the conflict appears in the
        // status.
        ASSERT_EQ(second->sync(), "ok");

        const Json status = second->local("status");
        ASSERT_EQ(status["conflicts"].size(), 1u);
        const Json conflict = status["conflicts"][0];
        EXPECT_EQ(conflict["entity_type"], "dive");
        EXPECT_EQ(conflict["object_id"], dive);
        // The two sides are shaped differently: the local version holds its row directly, the one
        // from the service has it inside a payload.
        EXPECT_EQ(conflict["local"]["row"]["title"], "second");
        EXPECT_EQ(conflict["server"]["payload"]["row"]["title"], "first");
        EXPECT_EQ(second->row("dives", dive)["title"], "second");

        // The decision is the conflict entry as the status reported it, with keep_local added.
        Json decision = conflict;
        decision["keep_local"] = c.keepLocal;
        second->local("resolve", decision);
        // The second device goes first, so that a kept local version reaches the service before
        // the first device pulls. With keep_local true both end on "second", with false on
        // "first".
        ASSERT_EQ(second->sync(), "ok");
        ASSERT_EQ(first->sync(), "ok");

        EXPECT_EQ(first->row("dives", dive)["title"], c.winner);
        EXPECT_EQ(second->row("dives", dive)["title"], c.winner);
        for (Device* device : {first.get(), second.get()}) {
            const Json settled = device->local("status");
            EXPECT_EQ(settled["pending"], 0);
            EXPECT_TRUE(settled["conflicts"].empty());
        }
    }
}

TEST_F(SyncDevicesTest, AnAnswerCutMidBodyIsRepeatedWithoutLossOrDuplicates) {
    syncBoth();
    // The syncs before this have already written records, so the checks compare with this count:
    // three dives and one profile make 4 more.
    const int writesBefore = endpoints.writes(owner);
    for (const char* title : {"One", "Two", "Three"}) first->saveDive(title);

    // The service stores the push but the device never learns it; the next run resends it.
    // The built-in profile of the dives travels along with the first of them.
    endpoints.cutNext(SyncEndpoints::kPushPath);
    EXPECT_NE(first->sync(), "ok");
    EXPECT_EQ(endpoints.writes(owner), writesBefore + 4);
    ASSERT_EQ(first->sync(), "ok");
    // The count stays at 4 more after the repeated push, so sending the same operations again
    // stores nothing twice.
    EXPECT_EQ(endpoints.writes(owner), writesBefore + 4);
    Json status = first->local("status");
    EXPECT_EQ(status["pending"], 0);
    EXPECT_TRUE(status["conflicts"].empty());
    EXPECT_TRUE(status["errors"].empty());

    // A page cut mid-body leaves nothing applied; the next run pulls it again.
    endpoints.cutNext(SyncEndpoints::kPullPath);
    EXPECT_NE(second->sync(), "ok");
    EXPECT_TRUE(second->core("read")["dives"].empty());
    ASSERT_EQ(second->sync(), "ok");
    EXPECT_EQ(second->core("read")["dives"].size(), 3u);
    // The read above lists live dives; this counts all rows of the table, so a duplicate left
    // behind as a removed row would show up too.
    EXPECT_EQ(second->count("dives"), 3);
    status = second->local("status");
    EXPECT_EQ(status["pending"], 0);
    EXPECT_TRUE(status["conflicts"].empty());
}

TEST_F(SyncDevicesTest, ACertificationWhoseFileIsRefusedStaysBehindUntilAManualRetry) {
    syncBoth();
    const std::string dive = first->saveDive("Drift");
    first->map("save_details", Json{{"dive_id", dive}, {"sightings", Json::array({Json{{"display_name", "Ray"}}})}});
    const std::string card =
        first->wallet("certificate", Json{{"organization", "PADI"}, {"title", "Deep"}})["certifications"][0]["id"];
    first->wallet("attachment", Json{{"certificate_id", card},
                                     {"original_name", "front.png"},
                                     {"bytes", jsonBytes(wallettest::png())},
                                     {"role", "front"}});

    // The service refuses the file for good: the certification is held back and
    // the batch after it (the dive's map data) still travels.
    service.failNext(QStringLiteral("/wallet/uploads"), LocalService::error(413, QStringLiteral("storage_limit")));
    // A refused file does not fail the run. The refusal is kept with the object it concerns and
    // listed under the errors of the status.
    ASSERT_EQ(first->sync(), "ok");
    EXPECT_FALSE(endpoints.record(owner, "certification", card).has_value());
    EXPECT_TRUE(endpoints.record(owner, "dive", dive).has_value());
    EXPECT_TRUE(endpoints.record(owner, "dive_map", dive).has_value());
    Json errors = first->local("status")["errors"];
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["object_id"], card);
    EXPECT_EQ(errors[0]["error"], "storage_limit");

    // A run of its own accord leaves it; the user's retry sends it.
    ASSERT_EQ(first->sync(), "ok");
    // The service was told to refuse one upload only, so it would accept the file by now. That the
    // certification is still missing shows that the run did not try it again.
    EXPECT_FALSE(endpoints.record(owner, "certification", card).has_value());
    ASSERT_EQ(first->sync(true), "ok");
    EXPECT_TRUE(endpoints.record(owner, "certification", card).has_value());
    EXPECT_TRUE(first->local("status")["errors"].empty());
    ASSERT_EQ(second->sync(), "ok");
    EXPECT_EQ(second->wallet("read")["attachments"][0]["local_available"], true);
}

TEST_F(SyncDevicesTest, ARunWhoseSessionIsDroppedWritesNothingMoreAndTheNextRunCompletesIt) {
    syncBoth();
    first->saveDive("Night");
    // The whole status is kept, because the interrupted run must leave every part of it as it was.
    const Json before = first->local("status");
    const int writesBefore = endpoints.writes(owner);

    // The session is dropped once the push has reached the service, before its answer is back.
    endpoints.delayNext(SyncEndpoints::kPushPath, 300);
    QTimer watch;
    // The timer fires in the event loop while the sync below waits. It looks every 5 ms whether
    // the push has arrived, and the 300 ms delay of the answer leaves it time to drop the session
    // before the device hears back.
    QObject::connect(&watch, &QTimer::timeout, [this] {
        if (service.count(SyncEndpoints::kPushPath) > 0) first->current = false;
    });
    // The requests of the earlier syncs are forgotten first; one of their pushes would otherwise
    // drop the session at the first tick, before this run has sent anything.
    service.clearRequests();
    watch.start(5);
    EXPECT_EQ(first->sync(), "account_changed");
    watch.stop();
    // The dive and the built-in profile it is the first to use.
    EXPECT_EQ(endpoints.writes(owner), writesBefore + 2);
    // The service has the records, but the device still lists them as waiting, because the answer
    // that would confirm them came to a dropped session.
    EXPECT_EQ(first->local("status"), before);

    first->current = true;
    ASSERT_EQ(first->sync(), "ok");
    // The records are sent again and confirmed, and the unchanged count shows that the service
    // recognised them.
    EXPECT_EQ(endpoints.writes(owner), writesBefore + 2);
    EXPECT_EQ(first->local("status")["pending"], 0);
}

// A user restores a backup right after deleting a dive, with sync running: the removal may still
// wait in the outbox, be on its way to the service, or be confirmed with the pull that brings the
// service's deletion back still on its way. Whichever, the restored dive is what the logbook holds
// afterwards, on both devices and on the service.
TEST_F(SyncDevicesTest, ARestoreRightAfterADeleteBringsTheDiveBackEverywhere) {
    struct Case {
        const char* name;
        QString held;  // the request whose answer waits while the user restores; none for the outbox
    };
    const Case cases[] = {
        {"removal in the outbox", QString()},
        {"removal in flight", SyncEndpoints::kPushPath},
        {"removal confirmed, its pull in flight", SyncEndpoints::kPullPath},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The number makes each title new, since saveDive finds the dive by title and the dives of
        // earlier cases are still in the logbook.
        const std::string dive = first->saveDive("Wreck " + std::to_string(n++));
        syncBoth();
        // The backup is taken after both devices and the service have the dive and before it is
        // removed, so it contains the live version.
        const std::string backup = first->core("backup").get<std::string>();
        first->core("remove", Json{{"table", "dives"}, {"id", dive}});

        if (!c.held.isEmpty()) {
            // The service carries the request out, but its answer is held until the restore is done.
            const auto gate = endpoints.holdNext(c.held);
            // Stays empty until the run ends, then holds its outcome. It is shared because a
            // failed assertion can end the test while the coroutine is still waiting to write into
            // it.
            auto finished = std::make_shared<std::optional<QString>>();
            // The task and the result slot are passed as parameters, which are stored in the
            // coroutine's own frame. Captures would live in the lambda object, a temporary that is
            // gone once this statement ends, while the coroutine is still suspended.
            auto running = [](QCoro::Task<void> run,
                              std::shared_ptr<std::optional<QString>> into) -> QCoro::Task<void> {
                QString result = QStringLiteral("ok");
                try {
                    co_await std::move(run);
                } catch (const DataValidationException& e) {
                    // Each way the run can end is turned into text, so the slot is filled in any
                    // case and the wait below ends with a comparison that shows the failure.
                    result = e.code();
                } catch (...) {
                    result = QStringLiteral("<other failure>");
                }
                *into = result;
            }(first->startSync(), finished);
            // Once the gate holds a request, the service has carried it out and the device is
            // still waiting. In both held cases the service must therefore already show the dive
            // as deleted.
            ASSERT_TRUE(thxtest::waitUntil([&] { return gate->held() == 1; }, 30000));
            const auto stored = endpoints.record(owner, "dive", dive);
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ((*stored)["deleted"], true);

            // The restore has to come before the release. The run then continues with an answer
            // that belongs to the removal, over a logbook in which the dive is live again.
            first->core("restore", Json{{"json", backup}});
            gate->release();
            ASSERT_TRUE(thxtest::waitUntil([&] { return finished->has_value(); }, 30000));
            EXPECT_EQ(**finished, QStringLiteral("ok"));
        } else {
            // No run has started here, so the service has not heard of the removal when the dive
            // is restored.
            first->core("restore", Json{{"json", backup}});
        }
        // The next syncs, as the coordinator runs them.
        ASSERT_EQ(first->sync(), "ok");
        // The first device has just sent the restored dive; this run takes it over on the second,
        // and the one after lets the first device pull once more before the final checks.
        ASSERT_EQ(second->sync(), "ok");
        ASSERT_EQ(first->sync(), "ok");

        EXPECT_TRUE(first->row("dives", dive)["deleted_at"].is_null());
        EXPECT_TRUE(second->row("dives", dive)["deleted_at"].is_null());
        const auto onService = endpoints.record(owner, "dive", dive);
        ASSERT_TRUE(onService.has_value());
        // The service must hold the live version as well. Otherwise a later pull could bring the
        // deletion back to the devices.
        EXPECT_EQ((*onService)["deleted"], false);
        EXPECT_EQ(first->local("status")["pending"], 0);
        EXPECT_EQ(second->local("status")["pending"], 0);
        EXPECT_TRUE(first->conflicts().empty());
        EXPECT_TRUE(second->conflicts().empty());
    }
}

}  // namespace
