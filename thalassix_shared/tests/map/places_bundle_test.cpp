/*
 * Tests the export of a logbook's map records to one JSON text and the restore of that text over a
 * logbook. The fixture fills the record tables with live rows, tombstones and a row whose dive is
 * missing; a test then exports, edits the decoded text or the logbook, restores, and compares the
 * tables. Two measures recur: the joined table contents show what is stored, and the journal count
 * shows what was recorded as a change. Refusals are told apart by their error code, so an edited
 * bundle either breaks one rule or relies on the order of the checks.
 */
#include "map_fixture.h"

#include <QThread>

#include <functional>

using namespace thalassix;
using namespace thxmap;

namespace {

// `n` entries of a table: a copy of `row` with an id that is not a UUID, then nulls.
Json rowsWithBadFirstId(Json row, int n) {
    // The bad id has to be the first fault met. With n = 3 the list is the bad row, null, null,
    // and an entry that is not a map is refused under a different code than a bad id.
    row["id"] = "not-a-uuid";
    Json rows = Json::array({row});
    for (int i = 1; i < n; ++i) rows.push_back(nullptr);
    return rows;
}

class PlacesBundleTest : public MapTest {
protected:
    // The base SetUp runs first because the dives and the store need its database. The tests count
    // on the result, tombstones included: two sites, one place for each of the two dives, two
    // sightings and three buddies.
    void SetUp() override {
        MapTest::SetUp();
        dive_ = addDive();
        otherDive_ = addDive("planned", "Wreck");
        MapStore map = store();
        site_ = map.savePersonalSite(Json{
            {"name", "House reef"}, {"features", Json::array({"reef", "shore"})}, {"latitude", 27}, {"longitude", 34}});
        const std::string removed = map.savePersonalSite(Json{{"name", "Gone"}});
        map.removePersonalSite(removed);
        map.saveDiveDetails(dive_, Json{{"kind", "personal"}, {"personal_site_id", site_}, {"name", "House reef"}},
                            Json::array({sighting("Turtle"), sighting("Napoleon")}),
                            Json::array({"Mia", buddy("Jon", peer_)}), false, {peer_});
        // Tombstone one sighting.
        const Json kept = map.diveDetails(dive_)["sightings"][0];
        // The list given replaces the dive's sightings, so the one left out becomes a tombstone.
        // The null place and the omitted buddy list leave the place and the two buddies as they
        // were, which the export counts rely on.
        map.saveDiveDetails(dive_, nullptr, Json::array({Json{{"id", kept["id"]}, {"display_name", "Turtle"}}}));
        map.saveDiveDetails(otherDive_, manualPlace());
        // A detail row whose dive this logbook does not have (received before its dive).
        db().execute("INSERT INTO map_dive_buddies VALUES(?,?,?,?,1,NULL,?,?,0,NULL)",
                     Json::array({newUuid(), owner_, nowTimestamp(), nowTimestamp(), orphanDive_, "Ana"}));
    }

    // Sorting by id makes the text independent of the order in which rows were inserted. Equal
    // dumps therefore mean that every column of every record row is the same, revisions and times
    // included.
    std::string dump() {
        std::string all;
        for (auto table : MapStore::kRecordTables)
            all += writeJson(db().query("SELECT * FROM " + std::string(table) + " ORDER BY id"));
        return all;
    }
    // Nothing is filtered here: tombstones and rows of other owners count too.
    std::int64_t rowCount() {
        std::int64_t n = 0;
        for (auto table : MapStore::kRecordTables)
            n += db().scalar("SELECT count(*) FROM " + std::string(table)).get<std::int64_t>();
        return n;
    }

    // The exported bundle decoded, changed, and (with `reseal`) given a fresh checksum.
    std::string changed(const std::string& text, const std::function<void(Json&)>& change, bool reseal = true) {
        Json bundle = parseJson(text);
        change(bundle);
        // The checksum covers the data member alone, so an edit of format, version or owner_id
        // leaves it valid. An edit inside data needs the new checksum to get past that check and
        // reach the rule under test.
        if (reseal && bundle.contains("data")) bundle["sha256"] = sha256Hex(writeJson(bundle["data"]));
        return writeJson(bundle);
    }

    std::string dive_, otherDive_, site_;
    std::string peer_ = newUuid();
    // No dive is ever stored under this id, so a row that names it is what the export has to list
    // in unlinked_dive_ids.
    std::string orphanDive_ = newUuid();
};

TEST_F(PlacesBundleTest, ExportHasTheBundleShape) {
    const std::string text = store().exportBundle();
    const Json bundle = parseJson(text);
    EXPECT_EQ(writeJson(bundle), text);  // compact, and written again it is the same text
    // This must stop the test on a mismatch, because the loop below indexes an array of five keys
    // with a running counter.
    ASSERT_EQ(bundle.size(), 5u);
    const char* keys[] = {"format", "version", "owner_id", "sha256", "data"};
    std::size_t i = 0;
    // Members are compared by position, so the order in the text is part of the format, not just
    // the set of names.
    for (const auto& [key, value] : bundle.items()) EXPECT_EQ(key, keys[i++]);
    EXPECT_EQ(bundle["format"], "Thalassix-Places");
    EXPECT_EQ(bundle["version"], 1);
    EXPECT_EQ(bundle["owner_id"], owner_);
    EXPECT_EQ(bundle["sha256"], sha256Hex(writeJson(bundle["data"])));

    const Json& data = bundle["data"];
    const char* members[] = {"map_personal_sites", "map_dive_places", "map_sightings", "map_dive_buddies",
                             "unlinked_dive_ids"};
    i = 0;
    for (const auto& [key, value] : data.items()) EXPECT_EQ(key, members[i++]);
    EXPECT_EQ(data["map_personal_sites"].size(), 2u);  // the removed site too
    EXPECT_EQ(data["map_sightings"].size(), 2u);       // the tombstone too
    EXPECT_EQ(data["map_dive_buddies"].size(), 3u);
    // The two dives from SetUp exist in the logbook and are left out; only the dive of the
    // directly inserted row is listed.
    EXPECT_EQ(data["unlinked_dive_ids"], Json::array({orphanDive_}));
    // Rows carry every column in table order, owner_id included.
    const Json columns = db().query("PRAGMA table_info(map_dive_buddies)");
    i = 0;
    for (const auto& [key, value] : data["map_dive_buddies"][0].items()) EXPECT_EQ(key, columns[i++]["name"]);
    // SetUp saved the latitude as the integer 27. It has to come back as a floating-point number,
    // or the text, and with it the checksum, would differ between writers.
    EXPECT_TRUE(data["map_personal_sites"][0]["latitude"].is_number_float());
}

TEST_F(PlacesBundleTest, RestoreIntoTheSameLogbookGivesEveryRowBack) {
    const std::string text = store().exportBundle();
    const std::string before = dump();
    // The journal count is taken before the restore; the row count below is read afterwards, when
    // the dump has already shown the tables to be unchanged.
    const auto journal = journalCount();
    store().restoreBundle(text);
    EXPECT_EQ(dump(), before);
    // A restore journals one change for each row it puts back, even where the stored row was
    // identical already.
    EXPECT_EQ(journalCount(), journal + rowCount());
    EXPECT_EQ(store().exportBundle(), text);
}

TEST_F(PlacesBundleTest, RestoreIntoAFreshLogbookOfTheSameOwner) {
    const std::string text = store().exportBundle();
    const std::string before = dump();

    sql::Database fresh(dir_.filePath("fresh.sqlite"));
    stampOwner(fresh, owner_);
    DiveStore core(fresh);
    // Places, sightings and buddies name dives, so the dives are copied over before the restore.
    // The query does not read a profile, so each copy gets the basic one. The orphan's dive stays
    // missing here too, which keeps the list of unlinked dives, and so the second export, the
    // same.
    for (const auto& dive : db().query("SELECT id,date,title,status FROM dives")) {
        Json copy = dive;
        copy["profile_id"] = DiveStore::kBasicProfileId;
        core.saveDive(copy, Json(), Json::object(), Json(), Json());
    }
    MapStore(fresh, owner_).restoreBundle(text);
    EXPECT_EQ(MapStore(fresh, owner_).exportBundle(), text);
    std::string restored;
    for (auto table : MapStore::kRecordTables)
        restored += writeJson(fresh.query("SELECT * FROM " + std::string(table) + " ORDER BY id"));
    EXPECT_EQ(restored, before);
}

TEST_F(PlacesBundleTest, RowsOnlyTheLogbookHasStayAsTombstones) {
    const std::string text = store().exportBundle();
    const Json bundlePlace = parseJson(text)["data"]["map_dive_places"][1];
    // The later steps move and compare this row by its position in the bundle, so the test stops
    // if it belongs to the other dive.
    ASSERT_EQ(bundlePlace["dive_id"], otherDive_);

    MapStore map = store();
    const Json sightings = map.diveDetails(dive_)["sightings"];
    // Passing the existing sighting along with the new one keeps it alive; the new one is then the
    // second entry of the list read back.
    map.saveDiveDetails(dive_, nullptr, Json::array({sightings[0], sighting("Added later")}));
    const Json added = map.diveDetails(dive_)["sightings"][1];
    map.saveDiveDetails(otherDive_, nullptr, Json::array({sighting("Removed later")}));
    // The empty list removes the sighting saved just before, so this row is already a tombstone
    // when the restore begins.
    map.saveDiveDetails(otherDive_, nullptr, Json::array());
    // The whole row is kept, so that the comparison after the restore would show a raised revision
    // or a new time.
    const Json removed = db().queryOne("SELECT * FROM map_sightings WHERE display_name='Removed later'").value();
    // The other dive's place now sits under another id, as a sync apply could leave it.
    const std::string otherPlace = newUuid();
    db().execute("UPDATE map_dive_places SET id=? WHERE dive_id=?", Json::array({otherPlace, otherDive_}));

    // Lets the clock move on, so that a row written by the restore can carry a later time than the
    // rows saved above.
    QThread::msleep(2);
    map.restoreBundle(text);
    const Json addedAfter = row("map_sightings", added["id"]);
    EXPECT_FALSE(addedAfter["deleted_at"].is_null());
    EXPECT_EQ(addedAfter["updated_at"], addedAfter["deleted_at"]);
    // Becoming a tombstone counts as one change: a row at revision 1 ends at revision 2.
    EXPECT_EQ(addedAfter["revision"], added["revision"].get<int>() + 1);
    // A row that was a tombstone before the restore is not marked a second time.
    EXPECT_EQ(row("map_sightings", removed["id"]), removed);
    // A dive has one place, so the row under the other id is deleted outright instead of kept as a
    // tombstone, and the bundle's row takes its position unchanged.
    EXPECT_TRUE(row("map_dive_places", otherPlace).is_null());
    EXPECT_EQ(row("map_dive_places", bundlePlace["id"]), bundlePlace);
    // The highest sequence is the latest journal entry for this row. It must carry the raised
    // revision and the deletion mark, matching the table.
    const Json last = db().queryOne("SELECT * FROM map_change_log WHERE object_id=? ORDER BY sequence DESC",
                                    Json::array({added["id"]}))
                          .value();
    EXPECT_EQ(last["revision"], addedAfter["revision"]);
    EXPECT_EQ(last["deleted"], 1);
}

TEST_F(PlacesBundleTest, BuddiesOfOlderBundlesGetNoAccountLink) {
    const std::string text = changed(store().exportBundle(), [](Json& b) {
        // This column may be absent, unlike the site description in the refusal cases below. The
        // rows are restored with no account, and all three buddies stay live.
        for (auto& buddy : b["data"]["map_dive_buddies"]) buddy.erase("peer_account_id");
    });
    store().restoreBundle(text);
    EXPECT_EQ(db().scalar("SELECT count(*) FROM map_dive_buddies WHERE peer_account_id IS NOT NULL"), 0);
    EXPECT_EQ(db().scalar("SELECT count(*) FROM map_dive_buddies WHERE deleted_at IS NULL"), 3);
}

TEST_F(PlacesBundleTest, RefusedBundlesChangeNothing) {
    const std::string text = store().exportBundle();
    const std::string otherOwnersSite = newUuid();
    // Written straight into the table because the store saves under its own owner. The export was
    // taken before, so the bundle knows nothing of this row.
    db().execute("INSERT INTO map_personal_sites VALUES(?,?,?,?,1,NULL,'Theirs','',NULL,NULL,'','[]')",
                 Json::array({otherOwnersSite, newUuid(), nowTimestamp(), nowTimestamp()}));
    const auto sites = [](Json& b) -> Json& { return b["data"]["map_personal_sites"]; };
    const auto buddies = [](Json& b) -> Json& { return b["data"]["map_dive_buddies"]; };
    // Each case edits a fresh copy of the same export. With reseal false the old checksum stays,
    // which is how the order of the owner check and the checksum check is observed.
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        bool reseal;
        std::string code;
    } cases[] = {
        {"other format", [](Json& b) { b["format"] = "Thalassix"; }, true, "invalid_map_backup"},
        {"version 2", [](Json& b) { b["version"] = 2; }, true, "invalid_map_backup"},
        {"owner changed, data untouched", [&](Json& b) { b["owner_id"] = newUuid(); }, false, "backup_other_account"},
        {"owner changed and data changed",
         [&](Json& b) {
             // The data no longer fits its checksum either, yet the owner's code is expected: the
             // owner is compared first.
             b["owner_id"] = newUuid();
             b["data"]["unlinked_dive_ids"] = Json::array();
         },
         false, "backup_other_account"},
        {"a name changed without a new checksum", [&](Json& b) { sites(b)[0]["name"] = "House reeF"; }, false,
         "checksum_failed"},
        {"data not a map", [](Json& b) { b["data"] = Json::array(); }, true, "invalid_map_backup"},
        {"sixth member", [](Json& b) { b["data"]["notes"] = Json::array(); }, true, "invalid_map_backup"},
        {"unlinked ids missing", [](Json& b) { b["data"].erase("unlinked_dive_ids"); }, true, "invalid_map_backup"},
        {"unlinked ids replaced",
         [](Json& b) {
             // The member count stays at five, so counting alone would not notice; the names
             // themselves have to be checked.
             b["data"].erase("unlinked_dive_ids");
             b["data"]["unlinked"] = Json::array();
         },
         true, "invalid_map_backup"},
        {"unlinked id repeated", [&](Json& b) { b["data"]["unlinked_dive_ids"].push_back(orphanDive_); }, true,
         "invalid_map_backup"},
        {"unlinked id not a UUID", [](Json& b) { b["data"]["unlinked_dive_ids"].push_back("dive-7"); }, true,
         "invalid_map_id"},
        {"table not a list", [](Json& b) { b["data"]["map_sightings"] = Json::object(); }, true, "invalid_map_backup"},
        {"row not a map", [&](Json& b) { buddies(b)[0] = "Mia"; }, true, "invalid_map_backup"},
        {"row with an extra column", [&](Json& b) { sites(b)[0]["features"] = Json::array(); }, true,
         "invalid_map_backup"},
        {"row without a column", [&](Json& b) { sites(b)[0].erase("description"); }, true, "invalid_map_backup"},
        {"row id not a UUID", [&](Json& b) { buddies(b)[0]["id"] = "b1"; }, true, "invalid_map_id"},
        {"row id repeated", [&](Json& b) { buddies(b)[1]["id"] = buddies(b)[0]["id"]; }, true, "invalid_map_backup"},
        {"row of another owner", [&](Json& b) { buddies(b)[0]["owner_id"] = newUuid(); }, true, "invalid_map_backup"},
        {"revision 0", [&](Json& b) { buddies(b)[0]["revision"] = 0; }, true, "invalid_map_backup"},
        {"revision as text", [&](Json& b) { buddies(b)[0]["revision"] = "1"; }, true, "invalid_map_backup"},
        // A revision that a later change could not raise: the end of the 64-bit range, and past
        // the largest integer every JSON reader keeps exactly.
        {"revision at the end of the range", [&](Json& b) { sites(b)[0]["revision"] = INT64_MAX; }, true,
         "invalid_map_backup"},
        {"revision past 2^53 - 1", [&](Json& b) { sites(b)[0]["revision"] = std::int64_t(1) << 53; }, true,
         "invalid_map_backup"},
        {"a second place for one dive under another id",
         [](Json& b) {
             // The copy has its own id and is valid taken alone. What breaks the rule is two
             // places naming the same dive.
             Json place = b["data"]["map_dive_places"][0];
             place["id"] = newUuid();
             b["data"]["map_dive_places"].push_back(place);
         },
         true, "invalid_map_backup"},
        // The field rules take null for an empty text; the table does not.
        {"null where the table takes no null", [&](Json& b) { sites(b)[0]["region"] = nullptr; }, true,
         "invalid_map_backup"},
        {"created_at not a time", [&](Json& b) { buddies(b)[0]["created_at"] = "2026-05-01"; }, true,
         "invalid_map_backup"},
        {"deleted_at not a time", [&](Json& b) { buddies(b)[0]["deleted_at"] = 5; }, true, "invalid_map_backup"},
        {"detail row of a missing dive not listed", [](Json& b) { b["data"]["unlinked_dive_ids"] = Json::array(); },
         true, "map_dive_missing"},
        {"dive id not a UUID", [&](Json& b) { buddies(b)[0]["dive_id"] = "d"; }, true, "invalid_map_id"},
        {"personal place whose site is not in the bundle", [&](Json& b) { sites(b).erase(0); }, true,
         "map_site_missing"},
        {"site features not known", [&](Json& b) { sites(b)[0]["features_json"] = "[\"kelp\"]"; }, true,
         "invalid_site_features"},
        {"sighting count 0", [](Json& b) { b["data"]["map_sightings"][0]["count"] = 0; }, true,
         "invalid_sighting_count"},
        {"buddy name blank", [&](Json& b) { buddies(b)[0]["name_snapshot"] = " "; }, true, "invalid_map_text"},
        {"buddy sort_order 20", [&](Json& b) { buddies(b)[0]["sort_order"] = 20; }, true, "invalid_map_backup"},
        {"buddy linked to the owner", [&](Json& b) { buddies(b)[0]["peer_account_id"] = owner_; }, true,
         "invalid_buddy_peer"},
        {"buddy peer not a UUID", [&](Json& b) { buddies(b)[0]["peer_account_id"] = "jon"; }, true, "invalid_map_id"},
        {"site id of another owner's row",
         [&](Json& b) {
             // The copy still carries this owner's owner_id, so the bundle is consistent in
             // itself. The clash shows up when the id is looked up in the logbook, where it
             // belongs to the row inserted above.
             Json site = sites(b)[1];
             site["id"] = otherOwnersSite;
             sites(b).push_back(site);
         },
         true, "map_other_owner"},
        // The row count is checked before any row: 20,000 entries get as far as the
        // first entry's id, 20,001 do not.
        {"20,000 rows", [&](Json& b) { sites(b) = rowsWithBadFirstId(sites(b)[1], 20000); }, true, "invalid_map_id"},
        {"20,001 rows", [&](Json& b) { sites(b) = rowsWithBadFirstId(sites(b)[1], 20001); }, true,
         "invalid_map_backup"},
    };
    // Taken once, after the foreign row was inserted. Since no case may change anything, the same
    // two values serve for the whole loop, and a case that leaked would be named by its label.
    const std::string before = dump();
    const auto journal = journalCount();
    for (const auto& c : cases) {
        EXPECT_EQ(codeOf([&] { store().restoreBundle(changed(text, c.change, c.reseal)); }), c.code) << c.name;
        EXPECT_EQ(dump(), before) << c.name;
        EXPECT_EQ(journalCount(), journal) << c.name;
    }
    // A text that is not JSON fails with the reader's format error.
    EXPECT_THROW(store().restoreBundle(text.substr(0, text.size() - 1)), FormatError);
    // One byte over the limit of 20,971,520. Blanks alone are not valid JSON, so getting the size
    // code instead of a format error shows that the length is checked before parsing.
    EXPECT_EQ(codeOf([&] { store().restoreBundle(std::string(20 * 1024 * 1024 + 1, ' ')); }), "map_backup_too_large");
    EXPECT_EQ(dump(), before);
}

TEST_F(PlacesBundleTest, ListedUnlinkedDivesMayBeMissingFromTheLogbook) {
    const std::string text = store().exportBundle();
    sql::Database fresh(dir_.filePath("fresh.sqlite"));
    stampOwner(fresh, owner_);
    DiveStore core(fresh);
    // Without the dives the bundle's places name, only the listed orphan is accepted.
    EXPECT_EQ(codeOf([&] { MapStore(fresh, owner_).restoreBundle(text); }), "map_dive_missing");
    const std::string orphanOnly = changed(text, [](Json& b) {
        // These rows would need dives or sites that the fresh logbook lacks. With them emptied and
        // the buddies cut down to Ana, the one dive still named is the orphan, which
        // unlinked_dive_ids continues to list.
        for (const char* table : {"map_personal_sites", "map_dive_places", "map_sightings"})
            b["data"][table] = Json::array();
        Json& buddies = b["data"]["map_dive_buddies"];
        Json kept = Json::array();
        for (const auto& buddy : buddies)
            if (buddy["name_snapshot"] == "Ana") kept.push_back(buddy);
        buddies = kept;
    });
    MapStore(fresh, owner_).restoreBundle(orphanOnly);
    // The row is stored although its dive is absent, just as it was in the logbook it came from.
    EXPECT_EQ(fresh.scalar("SELECT count(*) FROM map_dive_buddies WHERE dive_id=?", Json::array({orphanDive_})), 1);
}

TEST_F(PlacesBundleTest, ExportOverTwentyMebibytesIsRefused) {
    // 700 sites of 10,000 three-byte letters: about 21 MB of UTF-8.
    std::string description;
    // The limit counts bytes, not characters: 700 texts of 10,000 characters are 7,000,000
    // characters but 21,000,000 bytes, just above 20,971,520.
    for (int i = 0; i < 10000; ++i) description += "\xE2\x82\xAC";
    for (int i = 0; i < 700; ++i)
        db().execute("INSERT INTO map_personal_sites VALUES(?,?,?,?,1,NULL,'Big','',NULL,NULL,?,'[]')",
                     Json::array({newUuid(), owner_, nowTimestamp(), nowTimestamp(), description}));
    EXPECT_EQ(codeOf([&] { store().exportBundle(); }), "map_backup_too_large");
}

}  // namespace
