#include "core/backup_ledger.h"
#include "core/errors.h"
#include "core/revision.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "map/map_store.h"
#include "operations/app_backup.h"
#include "wallet/brevet_store.h"
#include "../wallet/wallet_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

std::string errorCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DataValidationException& e) {
        return e.code().toStdString();
    } catch (const FormatError& e) {
        return "format:" + e.code().toStdString();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
    return "";
}

// `text` with the first `what` replaced by `with`.
std::string replaced(std::string text, const std::string& what, const std::string& with) {
    const auto at = text.find(what);
    EXPECT_NE(at, std::string::npos) << what;
    if (at != std::string::npos) text.replace(at, what.size(), with);
    return text;
}

void resum(Json& document) { document["sha256"] = sha256Hex(writeJson(document["data"])); }

class AppBackupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath("logbook.sqlite");
    }

    // Opens the logbook, stamped with `owner` first when one is given.
    DiveStore& open(const std::optional<std::string>& owner = std::nullopt) {
        if (owner) {
            sql::Database db(path_);
            db.exec(
                "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
                "owner_id TEXT NOT NULL UNIQUE)");
            db.execute("INSERT OR REPLACE INTO local_identity VALUES(1,?)", Json::array({*owner}));
        }
        store_ = std::make_unique<DiveStore>(DiveStore::open(path_));
        return *store_;
    }
    AppBackup backup() { return AppBackup(*store_, path_); }

    std::vector<std::string> equipmentNames() {
        std::vector<std::string> names;
        const Json snapshot = store_->snapshot();
        for (const Json& row : snapshot["equipment"]) names.push_back(row["name"]);
        return names;
    }
    void addEquipment(const char* name) { store_->saveEquipment(Json{{"name", name}, {"category", "fins"}}); }

    QTemporaryDir dir_;
    QString path_;
    std::unique_ptr<DiveStore> store_;
};

TEST_F(AppBackupTest, ExportOfAnUnownedLogbook) {
    open();
    addEquipment("Fins");
    const std::string text = backup().exportBackup();
    const Json document = parseJson(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : document.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "owner_id", "created_at", "sha256", "data"}));
    EXPECT_EQ(writeJson(document), text);
    EXPECT_EQ(document["format"], "Thalassix-App");
    EXPECT_EQ(document["version"], 2);
    EXPECT_TRUE(document["version"].is_number_integer());
    EXPECT_TRUE(document["owner_id"].is_null());
    EXPECT_EQ(document["sha256"], sha256Hex(writeJson(document["data"])));
    keys.clear();
    for (const auto& [key, value] : document["data"].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"core", "wallet", "places"}));
    EXPECT_EQ(document["data"]["core"]["format"], "Thalassix");
    EXPECT_TRUE(document["data"]["wallet"].is_null());
    EXPECT_TRUE(document["data"]["places"].is_null());
}

TEST_F(AppBackupTest, RestoreChecksInOrderAndChangesNothingOnFailure) {
    open();
    addEquipment("Fins");
    const Json exported = parseJson(backup().exportBackup());
    addEquipment("Mask");
    const Json before = store_->snapshot();

    using Edit = std::function<void(Json&)>;
    const struct {
        const char* name;
        Edit edit;  // applied to a copy of the export
        std::string code;
    } cases[] = {
        {"format of another file", [](Json& d) { d["format"] = "Thalassix-Brevets"; }, "unsupported_backup"},
        {"format missing", [](Json& d) { d.erase("format"); }, "unsupported_backup"},
        {"version 3", [](Json& d) { d["version"] = 3; }, "unsupported_backup"},
        {"version as text", [](Json& d) { d["version"] = "2"; }, "unsupported_backup"},
        {"another account's backup", [](Json& d) { d["owner_id"] = newUuid(); }, "backup_other_account"},
        {"data not a map", [](Json& d) { d["data"] = Json::array(); }, "invalid_backup"},
        {"extra data key before the checksum", [](Json& d) { d["data"]["extra"] = 1; }, "invalid_backup"},
        {"extra data key with its checksum",
         [](Json& d) {
             d["data"]["extra"] = 1;
             resum(d);
         },
         "invalid_backup"},
        {"wallet key missing",
         [](Json& d) {
             d["data"].erase("wallet");
             d["data"]["extra"] = nullptr;
             resum(d);
         },
         "invalid_backup"},
        {"version 2 without places",
         [](Json& d) {
             d["data"].erase("places");
             d["data"]["extra"] = nullptr;
             resum(d);
         },
         "invalid_backup"},
        {"version 1 with places",
         [](Json& d) {
             d["version"] = 1;
             resum(d);
         },
         "invalid_backup"},
        {"changed value", [](Json& d) { d["data"]["core"]["created_at"] = "2020-01-01T00:00:00Z"; }, "checksum_failed"},
        {"checksum missing", [](Json& d) { d.erase("sha256"); }, "checksum_failed"},
        {"checksum in upper case",
         [](Json& d) { d["sha256"] = QString::fromStdString(d["sha256"]).toUpper().toStdString(); }, "checksum_failed"},
        {"wallet without a wallet store",
         [](Json& d) {
             d["data"]["wallet"] = Json::object();
             resum(d);
         },
         "invalid_backup"},
        {"places without a map store",
         [](Json& d) {
             d["data"]["places"] = Json::object();
             resum(d);
         },
         "invalid_backup"},
        {"core failing its own checks",
         [](Json& d) {
             d["data"]["core"]["data"]["equipment"][0]["name"] = "Changed";
             resum(d);
         },
         "checksum_failed"},
    };
    for (const auto& c : cases) {
        Json document = exported;
        c.edit(document);
        EXPECT_EQ(errorCodeOf([&] { backup().restore(writeJson(document)); }), c.code) << c.name;
        EXPECT_EQ(store_->snapshot(), before) << c.name;
    }

    const struct {
        const char* name;
        std::string text;
        std::string code;
    } texts[] = {
        {"no JSON", "{\"format\":", "format:invalid_json"},
        // Each of these is the export itself to a reader that takes the last of two equal names,
        // checksum included.
        {"byte order mark before the text", "\xEF\xBB\xBF" + writeJson(exported), "format:invalid_json"},
        {"a row with its name twice",
         replaced(writeJson(exported), R"("name":"Fins")", R"("name":"Other","name":"Fins")"), "format:invalid_json"},
        {"a table twice", replaced(writeJson(exported), R"("dives":[)", R"("dives":[{"id":"x"}],"dives":[)"),
         "format:invalid_json"},
        {"not a map", "[]", "invalid_backup"},
        {"beyond 150 MiB", std::string(std::size_t(AppBackup::kMaxBytes) + 1, ' '), "backup_too_large"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(errorCodeOf([&] { backup().restore(t.text); }), t.code) << t.name;
        EXPECT_EQ(store_->snapshot(), before) << t.name;
    }
}

TEST_F(AppBackupTest, RestoresFullVersionOneReindentedAndCoreOnly) {
    open();
    addEquipment("Fins");
    const Json exported = parseJson(backup().exportBackup());
    Json versionOne = exported;
    versionOne["version"] = 1;
    versionOne["data"].erase("places");
    resum(versionOne);

    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"as exported", writeJson(exported)},
        {"re-indented", exported.dump(4)},
        {"version 1", writeJson(versionOne)},
        {"core backup alone", writeJson(exported["data"]["core"])},
    };
    for (const auto& c : cases) {
        addEquipment("Mask");
        EXPECT_EQ(errorCodeOf([&] { backup().restore(c.text); }), "") << c.name;
        EXPECT_EQ(equipmentNames(), std::vector<std::string>{"Fins"}) << c.name;
    }
}

class OwnedBackupTest : public AppBackupTest {
protected:
    void SetUp() override {
        AppBackupTest::SetUp();
        open(owner_);
        addEquipment("Fins");
        MapStore(store_->db(), owner_).savePersonalSite(Json{{"name", "House reef"}});
        wallet().saveCertificate(Json{{"organization", "PADI"}, {"title", "Open Water"}, {"issued_on", "2024-03-01"}});
    }

    BrevetStore wallet() { return BrevetStore(store_->db(), dir_.filePath("attachments"), owner_); }
    Json sites() { return MapStore(store_->db(), owner_).snapshot()["personal_sites"]; }
    Json certificates() { return wallet().snapshot()["certifications"]; }

    // Moves every part on from the exported state.
    void changeEverything() {
        addEquipment("Mask");
        MapStore(store_->db(), owner_).savePersonalSite(Json{{"name", "Wreck"}});
        wallet().saveCertificate(Json{{"organization", "SSI"}, {"title", "Nitrox"}});
    }

    // Each save and removal of the equipment, the site and the card, and the restore of `places` (a
    // places bundle without the site), fails with "invalid_revision" and changes nothing; with
    // `thenRestores`, the logbook's own backup restores after each of them.
    void expectNoRaise(const std::string& equipment, const std::string& site, const std::string& card,
                       const std::string& places, bool thenRestores) {
        const Json before = store_->snapshot();
        const Json sitesBefore = sites();
        const Json certificatesBefore = certificates();
        const struct {
            const char* name;
            std::function<void()> write;
        } cases[] = {
            {"equipment",
             [&] {
                 store_->saveEquipment(Json{{"id", equipment}, {"name", "Fins"}, {"category", "fins"}});
             }},
            {"personal site",
             [&] {
                 MapStore(store_->db(), owner_).savePersonalSite(Json{{"id", site}, {"name", "Reef"}});
             }},
            {"certification",
             [&] {
                 wallet().saveCertificate(Json{{"id", card}, {"organization", "PADI"}, {"title", "Rescue"}});
             }},
            {"places bundle without the site", [&] { MapStore(store_->db(), owner_).restoreBundle(places); }},
            {"equipment removal", [&] { store_->remove("equipment", equipment); }},
            {"personal site removal", [&] { MapStore(store_->db(), owner_).removePersonalSite(site); }},
            {"certification removal", [&] { wallet().removeCertificate(card); }},
        };
        for (const auto& c : cases) {
            EXPECT_EQ(errorCodeOf([&] { store_->transaction(c.write); }), "invalid_revision") << c.name;
            EXPECT_EQ(store_->snapshot(), before) << c.name;
            EXPECT_EQ(sites(), sitesBefore) << c.name;
            EXPECT_EQ(certificates(), certificatesBefore) << c.name;
            if (thenRestores) EXPECT_EQ(errorCodeOf([&] { backup().restore(backup().exportBackup()); }), "") << c.name;
        }
    }

    const std::string owner_ = newUuid();
};

TEST_F(OwnedBackupTest, ExportCarriesTheOwnerWalletAndPlaces) {
    const Json document = parseJson(backup().exportBackup());
    EXPECT_EQ(document["owner_id"], owner_);
    EXPECT_EQ(document["data"]["wallet"]["format"], "Thalassix-Brevets");
    EXPECT_EQ(document["data"]["places"]["format"], "Thalassix-Places");
}

// The recovery copy goes to its file in pieces, its checksums written into their room once known
// (over bytes already on the disk for a long logbook): the file holds exactly the text the export
// writes at the same instant, under its own name only, and restores.
TEST_F(OwnedBackupTest, RecoveryCopyFileEqualsTheExportedTextByteForByte) {
    const QDir recovery(dir_.filePath("recovery"));
    for (const std::size_t notes : {std::size_t(0), std::size_t(1) << 20, std::size_t(3) << 20}) {
        store_->db().execute("UPDATE equipment SET notes=?", Json::array({std::string(notes, 'n')}));
        ASSERT_TRUE(QDir(recovery).removeRecursively());
        setFixedClock(nowMicros());
        const std::string exported = backup().exportBackup();
        writeFullBackupCopy(*store_, path_, QStringLiteral("before-test-"));
        setFixedClock(std::nullopt);
        const QStringList files = recovery.entryList(QDir::Files | QDir::Hidden);
        ASSERT_EQ(files.size(), 1) << files.join(' ').toStdString();
        EXPECT_TRUE(files[0].startsWith("before-test-") && files[0].endsWith(".json")) << files[0].toStdString();
        QFile copy(recovery.filePath(files[0]));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        const std::string copied = copy.readAll().toStdString();
        EXPECT_GT(copied.size(), notes);
        EXPECT_TRUE(copied == exported) << "notes of " << notes << " bytes";
        EXPECT_EQ(errorCodeOf([&] { backup().restore(copied); }), "") << "notes of " << notes << " bytes";
    }
}

TEST_F(OwnedBackupTest, FullRestoreReplacesCoreWalletAndPlaces) {
    const std::string text = backup().exportBackup();
    const Json sitesBefore = sites();
    const Json certificatesBefore = certificates();
    changeEverything();

    backup().restore(text);
    EXPECT_EQ(equipmentNames(), std::vector<std::string>{"Fins"});
    EXPECT_EQ(sites(), sitesBefore);
    EXPECT_EQ(certificates(), certificatesBefore);
}

TEST_F(OwnedBackupTest, VersionOneAndCoreOnlyLeaveWhatTheyDoNotCarry) {
    Json document = parseJson(backup().exportBackup());
    const Json certificatesBefore = certificates();
    changeEverything();
    const Json sitesAfter = sites();

    Json versionOne = document;
    versionOne["version"] = 1;
    versionOne["data"].erase("places");
    resum(versionOne);
    backup().restore(writeJson(versionOne));
    EXPECT_EQ(equipmentNames(), std::vector<std::string>{"Fins"});
    EXPECT_EQ(certificates(), certificatesBefore);
    EXPECT_EQ(sites(), sitesAfter);

    changeEverything();
    const Json certificatesAfter = certificates();
    backup().restore(writeJson(document["data"]["core"]));
    EXPECT_EQ(equipmentNames(), std::vector<std::string>{"Fins"});
    EXPECT_EQ(certificates(), certificatesAfter);
}

TEST_F(OwnedBackupTest, OwnerMembersAndTheWholeRestoreAreChecked) {
    const Json document = parseJson(backup().exportBackup());
    changeEverything();
    const Json before = store_->snapshot();
    const Json sitesBefore = sites();
    const Json certificatesBefore = certificates();

    Json unowned = document;
    unowned["owner_id"] = nullptr;
    Json walletNull = document;
    walletNull["data"]["wallet"] = nullptr;
    resum(walletNull);
    Json placesNull = document;
    placesNull["data"]["places"] = nullptr;
    resum(placesNull);
    // A broken places bundle fails last, inside the restore: the core and the
    // wallet restored before it are rolled back with it.
    Json brokenPlaces = document;
    brokenPlaces["data"]["places"]["sha256"] = std::string(64, '0');
    resum(brokenPlaces);
    const struct {
        const char* name;
        Json document;
        std::string code;
    } cases[] = {
        {"backup of an unowned logbook", unowned, "backup_other_account"},
        {"wallet null", walletNull, "invalid_backup"},
        {"places null", placesNull, "invalid_backup"},
        {"broken places bundle", brokenPlaces, "checksum_failed"},
    };
    for (const auto& c : cases) {
        const std::string code = errorCodeOf([&] { backup().restore(writeJson(c.document)); });
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(store_->snapshot(), before) << c.name;
        EXPECT_EQ(sites(), sitesBefore) << c.name;
        EXPECT_EQ(certificates(), certificatesBefore) << c.name;
    }
}

// A record left at the last 64-bit revision (as a restore before the revision bound could leave it)
// is never raised past it: each store's save and removal, and a restore that would keep it as a
// tombstone, fail with their code and change nothing (a removal raises the revision in SQL, which
// would store the sum past the end as a floating-point number).
TEST_F(OwnedBackupTest, AStoredRevisionAtTheEndOfTheRangeIsNeverRaised) {
    const std::string places = MapStore(store_->db(), owner_).exportBundle();
    const std::string equipment = store_->rows("equipment")[0]["id"];
    const std::string site = sites()[0]["id"];
    const std::string card = certificates()[0]["id"];
    // A site the bundle does not hold, which its restore keeps as a tombstone.
    MapStore(store_->db(), owner_).savePersonalSite(Json{{"name", "Later"}});
    for (const char* table : {"equipment", "map_personal_sites", "certifications"})
        store_->db().execute("UPDATE " + std::string(table) + " SET revision=?", Json::array({INT64_MAX}));
    expectNoRaise(equipment, site, card, places, false);
}

// The largest revision a backup, a bundle or the service may give is taken, and from there no raise
// goes past it: each save, removal and the tombstone of a later places restore fails with its code
// and changes nothing, and after every one of them the logbook's own backup restores.
TEST_F(OwnedBackupTest, ARevisionFromOutsideAtTheBoundIsNeverRaisedPastWhatTheRestoreTakes) {
    // A site the full backup holds and the older places bundle does not: its restore keeps the site
    // as a tombstone.
    const std::string olderPlaces = MapStore(store_->db(), owner_).exportBundle();
    MapStore(store_->db(), owner_).savePersonalSite(Json{{"name", "Later"}});
    Json document = parseJson(backup().exportBackup());
    Json& data = document["data"];
    for (Json* rows : {&data["core"]["data"]["equipment"], &data["places"]["data"]["map_personal_sites"],
                       &data["wallet"]["data"]["certifications"]}) {
        ASSERT_FALSE(rows->empty());
        for (Json& row : *rows) row["revision"] = kMaxRevision;
    }
    for (Json* part : {&data["core"], &data["places"], &data["wallet"]}) resum(*part);
    resum(document);
    ASSERT_EQ(errorCodeOf([&] { backup().restore(writeJson(document)); }), "");

    const std::string equipment = store_->rows("equipment")[0]["id"];
    const std::string site = sites()[0]["id"];
    const std::string card = certificates()[0]["id"];
    EXPECT_EQ(store_->rows("equipment")[0]["revision"], kMaxRevision);
    expectNoRaise(equipment, site, card, olderPlaces, true);
}

// A hostile document is refused as it is read, by its shape, before the value that breaks the shape
// is built: each text below stops short of its end (a reader that built the value first would meet
// the end of the text and fail as malformed JSON), and fails with its code, the logbook untouched.
TEST_F(OwnedBackupTest, HostileShapesAreRefusedWhileTheyAreRead) {
    const Json exported = parseJson(backup().exportBackup());
    const std::string core = writeJson(exported["data"]["core"]);
    const std::string owner = writeJson(Json(owner_));
    const auto repeated = [](const std::string& piece, int times) {
        std::string text;
        for (int i = 0; i < times; ++i) text += piece;
        return text;
    };
    const std::string full = R"({"format":"Thalassix-App","version":2,"owner_id":)" + owner + R"(,"created_at":"x",)";
    // The bundles' openings, up to their lists.
    const std::string walletBundle = R"({"format":"Thalassix-Brevets","version":1,"owner_id":)" + owner +
                                     R"(,"sha256":"x","data":{"schema_version":1,)";
    const std::string placesBundle = R"({"format":"Thalassix-Places","version":1,"owner_id":)" + owner +
                                     R"(,"sha256":"x","data":{"map_personal_sites":[],"map_dive_places":[],)";
    const std::string walletMember = R"("wallet":)" + walletBundle;
    const std::string placesMember = R"("places":)" + placesBundle;
    std::string blobs;
    for (int i = 0; i <= 10000; ++i) blobs += "\"" + std::to_string(i) + "\":\"\",";
    const auto restoreFull = [this](const std::string& text) { backup().restore(text); };
    const auto restoreWallet = [this](const std::string& text) { wallet().restoreBundle(text); };
    const auto restorePlaces = [this](const std::string& text) { MapStore(store_->db(), owner_).restoreBundle(text); };
    const struct {
        const char* name;
        std::string text;
        std::function<void(const std::string&)> restore;
        std::string code;
    } cases[] = {
        {"a core backup with a member of its own",
         R"({"format":"Thalassix","version":2,"scope":"core-v2","zz":[)" + repeated("{},", 1000), restoreFull,
         "invalid_backup"},
        {"a core backup with a full backup's member", R"({"format":"Thalassix","scope":"core-v2","owner_id":[)",
         restoreFull, "invalid_backup"},
        {"a full backup with a member of its own", full + R"("zz":[)" + repeated("{},", 1000), restoreFull,
         "invalid_backup"},
        {"data with a member of its own", full + R"("data":{"core":)" + core + R"(,"zz":[)", restoreFull,
         "invalid_backup"},
        {"data with a core backup's table", full + R"("data":{"wallet":null,"dives":[)", restoreFull, "invalid_backup"},
        {"the core backup with a member of its own", full + R"("data":{"core":{"format":"Thalassix","zz":[)",
         restoreFull, "invalid_backup"},
        {"a core row with a list in a column",
         R"({"format":"Thalassix","data":{"equipment":[{"id":"a","name":[)" + repeated("0,", 1000), restoreFull,
         "invalid_backup"},
        {"the wallet a list of maps", full + R"("data":{"wallet":[)" + repeated("{},", 1000), restoreFull,
         "invalid_backup"},
        {"the wallet a list of lists", full + R"("data":{"wallet":[)" + repeated("[],", 1000), restoreFull,
         "invalid_backup"},
        {"the wallet a list of numbers", full + R"("data":{"wallet":[)" + repeated("0,", 1000), restoreFull,
         "invalid_backup"},
        {"the places a list of maps", full + R"("data":{"places":[)" + repeated("{},", 1000), restoreFull,
         "invalid_map_backup"},
        {"more certifications than a bundle holds",
         full + R"("data":{)" + walletMember + R"("certifications":[)" + repeated("{},", 10001), restoreFull,
         "invalid_backup"},
        {"a certification with a member of its own",
         full + R"("data":{)" + walletMember + R"("certifications":[{"zz":[)", restoreFull, "invalid_backup"},
        {"more files than a bundle holds", full + R"("data":{)" + walletMember + R"("blobs":{)" + blobs, restoreFull,
         "invalid_backup"},
        {"more sightings than a bundle holds",
         full + R"("data":{)" + placesMember + R"("map_sightings":[)" + repeated("{},", 20001), restoreFull,
         "invalid_map_backup"},
        {"a sighting with a member of its own", full + R"("data":{)" + placesMember + R"("map_sightings":[{"zz":[)",
         restoreFull, "invalid_map_backup"},
        {"the wallet's own restore", walletBundle + R"("certifications":[)" + repeated("{},", 10001), restoreWallet,
         "invalid_backup"},
        {"the places' own restore", placesBundle + R"("map_sightings":[)" + repeated("{},", 20001), restorePlaces,
         "invalid_map_backup"},
    };
    const Json before = store_->snapshot();
    const Json sitesBefore = sites();
    const Json certificatesBefore = certificates();
    for (const auto& c : cases) {
        EXPECT_EQ(errorCodeOf([&] { store_->transaction([&] { c.restore(c.text); }); }), c.code) << c.name;
        EXPECT_EQ(store_->snapshot(), before) << c.name;
        EXPECT_EQ(sites(), sitesBefore) << c.name;
        EXPECT_EQ(certificates(), certificatesBefore) << c.name;
    }
}

// The backup ledger's estimate of the full backup is never below the text the export writes, stays
// close to it, and follows every kind of write: the sums the triggers kept equal those counted
// again from the tables.
TEST_F(OwnedBackupTest, TheLedgerHoldsWhatTheExportWritesAtMost) {
    const std::string card = certificates()[0]["id"];
    wallet().addAttachment(wallettest::png(5, 5, "front"), card, "front.png", "front");
    const std::string dive = store_->saveDive(Json{{"date", "2026-05-01"},
                                                   {"title", "Quote \" backslash \\ umlaut \xC3\xBC"},
                                                   {"notes", "line\nnext\ttab"},
                                                   {"status", "completed"},
                                                   {"profile_id", DiveStore::kBasicProfileId},
                                                   {"max_depth_m", 1.0 / 3.0},
                                                   {"duration_s", 2700}},
                                              Json::array(), Json::object(), nullptr, nullptr);
    MapStore(store_->db(), owner_)
        .saveDiveDetails(dive,
                         Json{{"kind", "manual"}, {"name", "Reef"}, {"latitude", 27.123456789}, {"longitude", -34}},
                         Json::array({Json{{"display_name", "Turtle"}, {"count", 3}}}));
    const auto check = [&](const char* after) {
        const backup_ledger::Size kept = backup_ledger::measure(store_->db());
        const auto exported = std::int64_t(backup().exportBackup().size());
        EXPECT_GE(kept.total, exported) << after;
        EXPECT_LE(kept.total, exported + exported / 10 + 4096) << after;
        // Counted again from the tables, with the triggers made anew.
        store_->db().exec("DROP TABLE backup_ledger");
        const backup_ledger::Size counted = backup_ledger::measure(store_->db());
        EXPECT_EQ(kept.total, counted.total) << after;
        EXPECT_EQ(kept.wallet, counted.wallet) << after;
        EXPECT_EQ(kept.places, counted.places) << after;
        EXPECT_EQ(kept.mostRows, counted.mostRows) << after;
    };
    check("the saves");
    const std::string text = backup().exportBackup();
    changeEverything();
    store_->remove("dives", dive);
    check("changes and a removal");
    backup().restore(text);
    check("a restore");
}

// A change that would grow the logbook past what a backup carries is refused before its commit,
// through every writer a user has, and changes nothing; a removal, which grows it by its mark, still
// goes through within the bound, and so does a change that makes it smaller.
TEST_F(OwnedBackupTest, NoSaveGrowsTheLogbookPastTheBound) {
    const std::string card = certificates()[0]["id"];
    const std::string equipment = store_->rows("equipment")[0]["id"];
    const std::string dive = store_->saveDive(Json{{"date", "2026-05-01"},
                                                   {"title", "Reef"},
                                                   {"status", "completed"},
                                                   {"profile_id", DiveStore::kBasicProfileId}},
                                              nullptr, Json::object(), nullptr, nullptr);
    // The bound 128 KiB above what the logbook takes now: 64 KiB of it are the reserve.
    const std::int64_t bound = backup_ledger::measure(store_->db()).total + 128 * 1024;
    store_->setBackupLimit(bound);
    const std::string notes(60 * 1024, 'n');
    const auto map = [this] { return MapStore(store_->db(), owner_); };
    const struct {
        const char* name;
        std::function<void()> write;
    } cases[] = {
        {"a dive",
         [&] {
             store_->saveDive(Json{{"date", "2026-05-02"},
                                   {"title", "Wreck"},
                                   {"status", "completed"},
                                   {"profile_id", DiveStore::kBasicProfileId},
                                   {"notes", notes}},
                              nullptr, Json::object(), nullptr, nullptr);
         }},
        {"equipment",
         [&] {
             store_->saveEquipment(Json{{"name", "Drysuit"}, {"category", "suit"}, {"notes", notes}});
         }},
        {"a field",
         [&] {
             store_->saveField(Json{{"name", notes}, {"kind", "text"}});
         }},
        {"a profile",
         [&] {
             store_->saveProfile(Json{{"name", notes}}, Json::array());
         }},
        {"a personal site",
         [&] {
             map().savePersonalSite(Json{{"name", "Wall"}, {"description", std::string(9000, 'd')}});
         }},
        {"sightings",
         [&] {
             Json sightings = Json::array();
             for (int i = 0; i < 20; ++i)
                 sightings.push_back(Json{{"display_name", "Fish"}, {"notes", std::string(4000, 's')}});
             map().saveDiveDetails(dive, nullptr, sightings);
         }},
        {"a certificate",
         [&] {
             wallet().saveCertificate(
                 Json{{"organization", "PADI"}, {"title", "Rescue"}, {"notes", std::string(5000, 'c')}});
         }},
        {"an attachment",
         [&] { wallet().addAttachment(wallettest::png(4, 4, QByteArray(8000, 's')), card, "scan.png", "front"); }},
    };
    // Each case alone stays within the bound; after a first one, the next would pass it.
    store_->transaction([&] {
        store_->saveEquipment(Json{{"name", "Ballast"}, {"category", "other"}, {"notes", notes}});
    });
    const Json before = store_->snapshot();
    const Json sitesBefore = sites();
    const Json certificatesBefore = certificates();
    for (const auto& c : cases) {
        EXPECT_EQ(errorCodeOf([&] { store_->transaction(c.write); }), "logbook_full") << c.name;
        EXPECT_EQ(store_->snapshot(), before) << c.name;
        EXPECT_EQ(sites(), sitesBefore) << c.name;
        EXPECT_EQ(certificatesBefore, certificates()) << c.name;
    }
    EXPECT_EQ(errorCodeOf([&] { store_->transaction([&] { store_->remove("equipment", equipment); }); }), "");
    EXPECT_EQ(errorCodeOf([&] { store_->transaction([&] { store_->db().execute("UPDATE equipment SET notes=''"); }); }),
              "");
    EXPECT_EQ(errorCodeOf([&] { store_->transaction(cases[0].write); }), "");
    EXPECT_EQ(errorCodeOf([&] { backup().restore(backup().exportBackup()); }), "");
}

// Removing a scan makes room for the next one: a backup carries the files of live attachments
// only, and the logbook's bound counts what it carries. The backup then restores, the removed
// attachment's record in it without its file.
TEST_F(OwnedBackupTest, RemovingAScanMakesRoomForAnother) {
    const std::string card = certificates()[0]["id"];
    const QByteArray first = wallettest::png(4, 4, QByteArray(300 * 1024, 'a'));
    const QByteArray second = wallettest::png(4, 4, QByteArray(300 * 1024, 'b'));
    // Room for one scan (400 KiB in Base64), not for two.
    store_->setBackupLimit(backup_ledger::measure(store_->db()).total + 700 * 1024);
    std::string scan;
    store_->transaction([&] { scan = wallet().addAttachment(first, card, "first.png", "front"); });
    const auto addSecond = [&] {
        return errorCodeOf(
            [&] { store_->transaction([&] { wallet().addAttachment(second, card, "second.png", "back"); }); });
    };
    EXPECT_EQ(addSecond(), "logbook_full");
    store_->transaction([&] { wallet().removeAttachment(scan); });
    EXPECT_EQ(addSecond(), "");

    const Json before = wallet().exportMetadata();
    EXPECT_EQ(errorCodeOf([&] { backup().restore(backup().exportBackup()); }), "");
    EXPECT_EQ(wallet().exportMetadata(), before);
    EXPECT_EQ(wallet().snapshot()["attachments"].size(), 1u);
}

// Every file under a folder, by its path below it.
QStringList filesBelow(const QString& folder) {
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) found.append(QDir(folder).relativeFilePath(it.next()));
    found.sort();
    return found;
}

// A full backup whose wallet brings a file this logbook does not hold yet, and whose places bundle
// is broken, is refused without a trace; the same backup with its places intact brings the file.
TEST_F(OwnedBackupTest, ARefusedRestoreLeavesNoNewFileBehind) {
    const std::string card = certificates()[0]["id"];
    const QByteArray scan = wallettest::png(3, 3, "scan");
    wallet().addAttachment(scan, card, "scan.png", "front");
    Json document = parseJson(backup().exportBackup());
    const std::string digest = sha256Hex(scan);

    // The same account's logbook on another device, which has never held that file.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString otherPath = elsewhere.filePath("logbook.sqlite");
    {
        sql::Database db(otherPath);
        db.exec("CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL UNIQUE)");
        db.execute("INSERT INTO local_identity VALUES(1,?)", Json::array({owner_}));
    }
    DiveStore other = DiveStore::open(otherPath);
    { const AppBackup prepared(other, otherPath); }  // prepares the map and wallet tables
    const auto fileBytes = [&] {
        QFile file(otherPath);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    const QByteArray databaseBefore = fileBytes();
    const QStringList filesBefore = filesBelow(elsewhere.path());

    Json broken = document;
    broken["data"]["places"]["data"] = Json::array();
    resum(broken);
    EXPECT_EQ(errorCodeOf([&] { AppBackup(other, otherPath).restore(writeJson(broken)); }), "invalid_map_backup");
    EXPECT_EQ(fileBytes(), databaseBefore);
    EXPECT_EQ(filesBelow(elsewhere.path()), filesBefore);

    // The same, with the restore inside a transaction that fails after it: the files wait for the
    // outermost commit, and go with its rollback.
    EXPECT_EQ(errorCodeOf([&] {
                  other.transaction([&] {
                      AppBackup(other, otherPath).restore(writeJson(document));
                      throw DataValidationException(QStringLiteral("storage_error"));
                  });
              }),
              "storage_error");
    EXPECT_EQ(fileBytes(), databaseBefore);
    EXPECT_EQ(filesBelow(elsewhere.path()), filesBefore);

    AppBackup(other, otherPath).restore(writeJson(document));
    BrevetStore restored(other.db(), elsewhere.filePath("attachments"), owner_);
    const Json attachments = restored.snapshot()["attachments"];
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_EQ(restored.readAttachment(attachments[0]["id"]), scan);
    const QStringList filesAfter = filesBelow(elsewhere.path());
    ASSERT_EQ(filesAfter.size(), filesBefore.size() + 1);
    EXPECT_TRUE(
        filesAfter.contains(QDir(elsewhere.path()).relativeFilePath(brevetBlobPath(restored.ownerFolder(), digest))));
}

TEST_F(AppBackupTest, AnOwnerThatIsNoUuidFailsTheBinding) {
    open("not-a-uuid");
    EXPECT_EQ(errorCodeOf([&] { backup(); }), "invalid_account_binding");
}

// Near the byte bound, given a small one so that small logbooks reach it.

TEST_F(AppBackupTest, TheLargestTextTheExportWritesIsTheLargestTheRestoreTakes) {
    constexpr std::int64_t bound = 1024 * 1024;
    DiveStore& store = open();
    addEquipment("Archive");
    // A core backup of exactly the bound.
    Json document = parseJson(store.backup());
    Json& notes = document["data"]["equipment"][0]["notes"];
    const auto sealed = [&document] {
        document["sha256"] = sha256Hex(writeJson(document["data"]));
        return writeJson(document);
    };
    const size_t base = sealed().size();
    notes = std::string(size_t(bound) - base, 'n');
    const std::string text = sealed();
    ASSERT_EQ(std::int64_t(text.size()), bound);

    // The core store takes back a core backup of the bound; the full restore of it would leave a
    // logbook whose full backup passes the bound, and refuses it.
    store.setBackupLimit(bound);
    notes = std::string(size_t(bound) - base + 1, 'n');
    EXPECT_EQ(errorCodeOf([&] { store.restore(sealed()); }), "backup_too_large");
    EXPECT_EQ(errorCodeOf([&] { backup().restore(text); }), "backup_too_large");
    EXPECT_EQ(errorCodeOf([&] { store.restore(text); }), "");
    EXPECT_EQ(store.rows("equipment").at(0).at("notes").get<std::string>().size(), size_t(bound) - base);
}

// Restores near the bound through the logbook's operation (the recovery copy first): a full backup
// the export wrote restores, and texts that would leave the logbook a few bytes past the bound (a
// core backup alone, a version 1 core backup, whole numbers of REAL columns written as integers) are
// refused before their commit, so every recovery copy written on the way restores.
TEST_F(AppBackupTest, NearTheBoundEveryRecoveryCopyRestores) {
    constexpr std::int64_t bound = 256 * 1024;
    const std::string longest = "2026-12-16T10:00:00.123456Z";
    DiveStore& store = open();
    addEquipment("Archive");
    store.saveDive(Json{{"date", "2026-05-01"},
                        {"title", "Reef"},
                        {"status", "completed"},
                        {"profile_id", DiveStore::kBasicProfileId},
                        {"max_depth_m", 12.0}},
                   nullptr, Json::object(), nullptr, nullptr);
    const auto setNotes = [&](Json& document, std::int64_t bytes) {
        Json& core = document["format"] == "Thalassix" ? document : document["data"]["core"];
        core["data"]["equipment"][0]["notes"] = std::string(size_t(bytes), 'n');
    };
    const auto sealed = [&](Json document) {
        Json& core = document["format"] == "Thalassix" ? document : document["data"]["core"];
        core["created_at"] = longest;
        core["sha256"] = sha256Hex(writeJson(core["data"]));
        if (document["format"] != "Thalassix") {
            document["created_at"] = longest;
            resum(document);
        }
        return writeJson(document);
    };
    // `document` with as many bytes of notes as bring its text to `size`.
    const auto sizedTo = [&](Json document, std::int64_t size) {
        setNotes(document, 0);
        setNotes(document, size - std::int64_t(sealed(document).size()));
        return sealed(document);
    };
    const Json full = parseJson(backup().exportBackup());
    const std::string exported = sizedTo(full, bound);
    ASSERT_EQ(std::int64_t(exported.size()), bound);

    Json core = full["data"]["core"];
    const std::string coreAlone = sizedTo(core, bound - 10);
    Json versionOne = core;
    versionOne["version"] = 1;
    versionOne["scope"] = "core-v1";
    versionOne["data"].erase("dive_context");
    const std::string oldCore = sizedTo(versionOne, bound - 200);
    Json integral = full;
    integral["data"]["core"]["data"]["dives"][0]["max_depth_m"] = 12;
    const std::string integerDepth = sizedTo(integral, bound);

    store.setBackupLimit(bound);
    const auto restore = [&](const std::string& text) {
        return errorCodeOf([&] { restoreAfterRecoveryCopy(store, path_, text); });
    };
    EXPECT_EQ(restore(exported), "");
    const Json restored = store.snapshot();
    for (const std::string* text : {&coreAlone, &oldCore, &integerDepth}) {
        ASSERT_LE(std::int64_t(text->size()), bound);
        EXPECT_EQ(restore(*text), "backup_too_large");
        EXPECT_EQ(store.snapshot(), restored);
    }
    EXPECT_EQ(restore(exported), "");
    EXPECT_EQ(errorCodeOf([&] { backup().exportBackup(); }), "");

    const QStringList copies =
        QDir(dir_.filePath("recovery")).entryList({"before-restore-*.json"}, QDir::Files, QDir::Name);
    ASSERT_EQ(copies.size(), 5);
    for (const QString& name : copies) {
        QFile copy(dir_.filePath("recovery/" + name));
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        const std::string text = copy.readAll().toStdString();
        EXPECT_EQ(restore(text), "") << name.toStdString() << " of " << text.size() << " bytes";
    }
}

// The near-bound lock-out, step by step through the restore as the logbook's operation runs it (the
// recovery copy first): a backup the export wrote restores, and a logbook grown past the bound still
// takes a small backup back, since its recovery copy is not held to the bound of an input. The
// logbook grows as a pull from another device writes, which no bound refuses; a save would be.
TEST_F(AppBackupTest, NearTheBoundEveryExportedBackupRestoresAndALogbookPastItIsNotLockedOut) {
    constexpr std::int64_t bound = 1024 * 1024;
    DiveStore& store = open();
    const std::string small = backup().exportBackup();
    addEquipment("Archive");
    const auto recoveryCopies = [this] {
        return QDir(dir_.filePath("recovery")).entryList({"before-restore-*.json"}, QDir::Files, QDir::Name);
    };
    const auto restore = [&](const std::string& text) {
        return errorCodeOf([&] { restoreAfterRecoveryCopy(store, path_, text); });
    };
    const auto addNotes = [&](const char* name, size_t bytes) {
        store.setSuppressCapture(true);
        store.saveEquipment(Json{{"name", name}, {"category", "fins"}, {"notes", std::string(bytes, 'n')}});
        store.setSuppressCapture(false);
    };

    // A logbook whose full backup ends 50,000 bytes below the bound: it restores.
    const std::int64_t bare = std::int64_t(backup().exportBackup().size());
    store.db().execute("UPDATE equipment SET notes=?", Json::array({std::string(size_t(bound - bare - 50000), 'n')}));
    store.setBackupLimit(bound);
    const std::string first = backup().exportBackup();
    ASSERT_LT(std::int64_t(first.size()), bound - 40000);
    EXPECT_EQ(restore(first), "");

    // One item with 40,000 bytes of notes: the export still fits, and so that very backup restores.
    addNotes("Drysuit", 40000);
    const std::string second = backup().exportBackup();
    ASSERT_LE(std::int64_t(second.size()), bound);
    ASSERT_GT(std::int64_t(second.size()), bound - 20000);
    EXPECT_EQ(restore(second), "");
    EXPECT_EQ(equipmentNames().size(), 2u);

    // One more such item: the logbook is past the bound and can no longer be exported, but a
    // restore still writes its recovery copy, of the whole logbook, and takes a small backup back.
    addNotes("Wetsuit", 40000);
    EXPECT_EQ(errorCodeOf([&] { backup().exportBackup(); }), "backup_too_large");
    const int copiesBefore = int(recoveryCopies().size());
    EXPECT_EQ(restore(small), "");
    EXPECT_TRUE(equipmentNames().empty());
    const QStringList copies = recoveryCopies();
    ASSERT_EQ(copies.size(), copiesBefore + 1);
    QFile copy(dir_.filePath("recovery/" + copies.last()));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    const QByteArray copied = copy.readAll();
    EXPECT_GT(copied.size(), bound);
    // The copy is a full backup the app can read back once the bound allows it.
    store.setBackupLimit(DiveStore::kMaxBackupBytes);
    EXPECT_EQ(restore(copied.toStdString()), "");
    EXPECT_EQ(equipmentNames().size(), 3u);
}

TEST_F(AppBackupTest, AChangeThatWouldOutgrowTheFullBackupIsRefusedBeforeItsCommit) {
    constexpr std::int64_t bound = 1024 * 1024;
    DiveStore& store = open();
    addEquipment("Archive");
    // The notes bring the full backup to just below the bound (give or take the instant's digits).
    const std::int64_t size = std::int64_t(backup().exportBackup().size());
    store.db().execute("UPDATE equipment SET notes=?", Json::array({std::string(size_t(bound - size - 16), 'n')}));
    store.setBackupLimit(bound);
    EXPECT_EQ(errorCodeOf([&] { backup().requireExportFits(); }), "");
    const std::vector<std::string> before = equipmentNames();
    // What an import does: rows added inside the transaction, then the check before the commit.
    EXPECT_EQ(errorCodeOf([&] {
                  store.transaction([&] {
                      addEquipment("One too many");
                      backup().requireExportFits();
                  });
              }),
              "backup_too_large");
    EXPECT_EQ(equipmentNames(), before);
    EXPECT_EQ(errorCodeOf([&] { backup().exportBackup(); }), "");
}

}  // namespace
