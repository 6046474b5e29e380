/*
 * Tests the check on map payloads in sync: validateMapWire accepts a well-formed personal site or
 * dive map and refuses a broken one with sync_response_invalid. Builder functions make valid rows,
 * and each case edits a fresh payload and states whether it may still pass, so a failure points to
 * one rule. A dive payload holds the place, sightings and buddies of one dive, with limits on the
 * lists and on the total size. The last test covers mapPayloadDeleted, which reports whether a
 * dive map has no live row left.
 */
#include "map_fixture.h"

#include "map/map_wire.h"

#include <functional>

using namespace thalassix;
using namespace thxmap;

namespace {

// Written in lower case with letters in it, so the case that links a buddy to the owner in
// capitals really differs from this text.
const std::string kOwner = "6f1c2b0e-4a7d-4c3e-9b1a-0d2e3f4a5b6c";
const std::string kDive = "0b7a2c9d-1e3f-4a5b-8c6d-7e8f9a0b1c2d";
const std::string kSite = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";

// Fields shared by all rows on the wire. There is no owner_id, unlike in the tables: the owner is
// handed to validateMapWire separately, and a row that carries one is refused. The two times have
// three and six fraction digits, so the valid payloads cover both lengths.
Json common(const std::string& id) {
    return Json{{"id", id},
                {"created_at", "2026-05-01T09:30:00.123Z"},
                {"updated_at", "2026-05-01T09:30:00.123456Z"},
                {"revision", 3},
                {"deleted_at", nullptr}};
}

// features_json is a string that contains JSON, just as it is stored; a real list in its place is
// refused.
Json siteRow() {
    Json row = common(kSite);
    row.update(Json{{"name", "Blue Hole"},
                    {"region", "Dahab"},
                    {"latitude", 28.57},
                    {"longitude", 34.54},
                    {"description", ""},
                    {"features_json", "[\"reef\",\"cave\"]"}});
    return row;
}

// A catalog place, for which source_id is required. Both coordinates are null, which is valid; a
// single null would not be.
Json placeRow() {
    Json row = common("2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e");
    row.update(Json{{"dive_id", kDive},
                    {"kind", "catalog"},
                    {"source_id", "wd-42"},
                    {"personal_site_id", nullptr},
                    {"name", "Canyon"},
                    {"region", ""},
                    {"latitude", nullptr},
                    {"longitude", nullptr},
                    {"source_url", "https://example.org/sites/42"}});
    return row;
}

// A default argument is evaluated on every call, so rows made without an id all differ. The list
// cases rely on this, since a repeated id could get a payload refused for the wrong reason.
Json sightingRow(const std::string& id = newUuid()) {
    Json row = common(id);
    row.update(Json{{"dive_id", kDive},
                    {"species_id", "gbif:2394331"},
                    {"scientific_name", "Chelonia mydas"},
                    {"display_name", "Green turtle"},
                    {"source_url", ""},
                    {"basis", "global_name_search"},
                    {"count", 2},
                    {"uncertain", 0},
                    {"notes", ""}});
    return row;
}

// The order comes first so that loops can number the buddies; valid values run from 0 to 19.
Json buddyRow(int order = 0, const std::string& id = newUuid()) {
    Json row = common(id);
    row.update(Json{{"dive_id", kDive}, {"name_snapshot", "Mia"}, {"sort_order", order}, {"peer_account_id", nullptr}});
    return row;
}

Json sitePayload() { return Json{{"row", siteRow()}}; }
// One live row of each kind, which gives the cases something to edit in every part.
Json diveMapPayload() {
    return Json{
        {"place", placeRow()}, {"sightings", Json::array({sightingRow()})}, {"buddies", Json::array({buddyRow()})}};
}

// Works on a copy and sets only deleted_at. A tombstone keeps all its other fields, and they are
// still checked.
Json tombstone(Json row) {
    row["deleted_at"] = "2026-05-02T10:00:00Z";
    return row;
}

// Builds bulk for the size limit. Notes of 5000 characters are the longest allowed, so no single
// row is at fault. The rows have to be tombstones because more than 50 live sightings would be
// refused whatever their size.
Json longTombstones(int n) {
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) {
        Json row = tombstone(sightingRow());
        row["notes"] = std::string(5000, 'x');
        rows.push_back(std::move(row));
    }
    return rows;
}

// Reduces the outcome to yes or no, but any code other than sync_response_invalid fails the test
// at once. A field rule's own code, such as invalid_map_text, therefore cannot slip through
// unnoticed in a case that expects refusal.
bool accepted(const std::string& type, const Json& payload, const std::string& objectId) {
    const std::string code = codeOf([&] { validateMapWire(type, payload, objectId, kOwner); });
    EXPECT_TRUE(code.empty() || code == "sync_response_invalid") << code;
    return code.empty();
}

// change receives the valid payload by reference and may edit it or replace it whole; accepted is
// the verdict expected afterwards.
struct Case {
    const char* name;
    std::function<void(Json&)> change;
    bool accepted;
};

TEST(MapWire, PersonalSitePayloads) {
    // The wire is stricter than user input: a null region is refused here, while siteFields turns
    // it into empty text. A revision of 3.0 fails because it is a double. February 30 and hour 24
    // have the right digits in the right places, so checking the shape of a timestamp is not
    // enough.
    const Case cases[] = {
        {"as built", [](Json&) {}, true},
        {"no fraction, whole coordinates",
         [](Json& p) {
             // The fraction may be missing altogether, and whole numbers on the very edge of the
             // range are valid coordinates.
             p["row"]["created_at"] = "2026-05-01T09:30:00Z";
             p["row"]["latitude"] = 90;
             p["row"]["longitude"] = -180;
         },
         true},
        {"no coordinates, no features",
         [](Json& p) {
             p["row"]["latitude"] = nullptr;
             p["row"]["longitude"] = nullptr;
             p["row"]["features_json"] = "[]";
         },
         true},
        {"tombstone",
         [](Json& p) {
             // Replaces the payload with a deleted site under the same id, since the object id
             // passed below stays kSite.
             p = Json{{"row", tombstone(siteRow())}};
         },
         true},
        {"row carries owner_id", [](Json& p) { p["row"]["owner_id"] = kOwner; }, false},
        {"row lacks deleted_at", [](Json& p) { p["row"].erase("deleted_at"); }, false},
        {"second payload key", [](Json& p) { p["extra"] = 1; }, false},
        {"row is a list", [](Json& p) { p["row"] = Json::array(); }, false},
        {"id is not the object id", [](Json& p) { p["row"]["id"] = newUuid(); }, false},
        {"id is not a UUID", [](Json& p) { p["row"]["id"] = "site-1"; }, false},
        {"revision 0", [](Json& p) { p["row"]["revision"] = 0; }, false},
        {"revision as double", [](Json& p) { p["row"]["revision"] = 3.0; }, false},
        {"timestamp with seven fraction digits",
         [](Json& p) { p["row"]["updated_at"] = "2026-05-01T09:30:00.1234567Z"; }, false},
        {"timestamp with offset", [](Json& p) { p["row"]["created_at"] = "2026-05-01T09:30:00+00:00"; }, false},
        {"timestamp of no real day", [](Json& p) { p["row"]["created_at"] = "2026-02-30T09:30:00Z"; }, false},
        {"timestamp hour 24", [](Json& p) { p["row"]["created_at"] = "2026-05-01T24:00:00Z"; }, false},
        {"deleted_at not a timestamp", [](Json& p) { p["row"]["deleted_at"] = "yesterday"; }, false},
        {"latitude out of range", [](Json& p) { p["row"]["latitude"] = 90.0001; }, false},
        {"lone latitude", [](Json& p) { p["row"]["longitude"] = nullptr; }, false},
        {"coordinate as text", [](Json& p) { p["row"]["latitude"] = "28.5"; }, false},
        {"blank name", [](Json& p) { p["row"]["name"] = "   "; }, false},
        {"null region", [](Json& p) { p["row"]["region"] = nullptr; }, false},
        {"name 251 long", [](Json& p) { p["row"]["name"] = std::string(251, 'a'); }, false},
        {"description 10001 long", [](Json& p) { p["row"]["description"] = std::string(10001, 'd'); }, false},
        {"features not JSON", [](Json& p) { p["row"]["features_json"] = "[reef"; }, false},
        {"features repeat", [](Json& p) { p["row"]["features_json"] = "[\"reef\",\"reef\"]"; }, false},
        {"unknown feature", [](Json& p) { p["row"]["features_json"] = "[\"kelp\"]"; }, false},
        {"features as list", [](Json& p) { p["row"]["features_json"] = Json::array({"reef"}); }, false},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so an edit cannot carry over into the next.
        Json payload = sitePayload();
        c.change(payload);
        // The object id is fixed, so a case that changes the row's id makes the two disagree.
        EXPECT_EQ(accepted("personal_site", payload, kSite), c.accepted) << c.name;
    }
}

TEST(MapWire, DiveMapPayloads) {
    // Made once before the table and captured by copy, because the sighting and the buddy must
    // receive the same id.
    const std::string shared = newUuid();
    const Case cases[] = {
        {"as built", [](Json&) {}, true},
        {"no place, empty lists",
         [](Json& p) {
             // The place may be null and the lists may be empty, but the three keys must be there:
             // a payload without "sightings" is refused.
             p["place"] = nullptr;
             p["sightings"] = Json::array();
             p["buddies"] = Json::array();
         },
         true},
        {"personal place",
         [](Json& p) {
             // A personal place is identified by the site and not by a source, so both fields
             // change along with the kind.
             p["place"]["kind"] = "personal";
             p["place"]["source_id"] = nullptr;
             p["place"]["personal_site_id"] = kSite;
         },
         true},
        {"fourth key", [](Json& p) { p["extra"] = nullptr; }, false},
        {"sightings missing", [](Json& p) { p.erase("sightings"); }, false},
        {"place is a list", [](Json& p) { p["place"] = Json::array(); }, false},
        {"place of another dive", [](Json& p) { p["place"]["dive_id"] = newUuid(); }, false},
        {"place source_id of only spaces", [](Json& p) { p["place"]["source_id"] = "   "; }, false},
        {"catalog place without source", [](Json& p) { p["place"]["source_id"] = nullptr; }, false},
        {"manual place naming a site",
         [](Json& p) {
             // The source_id stays as it was; the site is what a manual place may not have.
             p["place"]["kind"] = "manual";
             p["place"]["personal_site_id"] = kSite;
         },
         false},
        {"personal place without site", [](Json& p) { p["place"]["kind"] = "personal"; }, false},
        {"unknown kind", [](Json& p) { p["place"]["kind"] = "wreck"; }, false},
        {"http source address", [](Json& p) { p["place"]["source_url"] = "http://example.org/"; }, false},
        {"address with user", [](Json& p) { p["place"]["source_url"] = "https://me@example.org/"; }, false},
        {"sighting lacks notes", [](Json& p) { p["sightings"][0].erase("notes"); }, false},
        {"sighting is text", [](Json& p) { p["sightings"][0] = "turtle"; }, false},
        {"species number 0", [](Json& p) { p["sightings"][0]["species_id"] = "gbif:0"; }, false},
        {"species prefix in capitals", [](Json& p) { p["sightings"][0]["species_id"] = "GBIF:12"; }, false},
        {"species without listed id", [](Json& p) { p["sightings"][0]["species_id"] = nullptr; }, true},
        {"uncertain null", [](Json& p) { p["sightings"][0]["uncertain"] = nullptr; }, false},
        {"uncertain 2", [](Json& p) { p["sightings"][0]["uncertain"] = 2; }, false},
        {"count 0", [](Json& p) { p["sightings"][0]["count"] = 0; }, false},
        {"count 100001", [](Json& p) { p["sightings"][0]["count"] = 100001; }, false},
        {"count 1.5", [](Json& p) { p["sightings"][0]["count"] = 1.5; }, false},
        {"unknown basis", [](Json& p) { p["sightings"][0]["basis"] = "guess"; }, false},
        {"blank display name", [](Json& p) { p["sightings"][0]["display_name"] = ""; }, false},
        {"notes 5001 long", [](Json& p) { p["sightings"][0]["notes"] = std::string(5001, 'n'); }, false},
        {"buddy sort_order 20", [](Json& p) { p["buddies"][0]["sort_order"] = 20; }, false},
        {"buddy sort_order -1", [](Json& p) { p["buddies"][0]["sort_order"] = -1; }, false},
        {"buddy name 151 long", [](Json& p) { p["buddies"][0]["name_snapshot"] = std::string(151, 'b'); }, false},
        {"buddy linked to a peer", [](Json& p) { p["buddies"][0]["peer_account_id"] = newUuid(); }, true},
        {"buddy linked to the owner", [](Json& p) { p["buddies"][0]["peer_account_id"] = kOwner; }, false},
        {"buddy linked to the owner in capitals",
         [](Json& p) { p["buddies"][0]["peer_account_id"] = QString::fromStdString(kOwner).toUpper().toStdString(); },
         false},
        {"buddy peer not a UUID", [](Json& p) { p["buddies"][0]["peer_account_id"] = "mia"; }, false},
        {"place and sighting share an id", [](Json& p) { p["sightings"][0]["id"] = p["place"]["id"]; }, false},
        {"sighting and buddy share an id",
         [shared](Json& p) {
             p["sightings"][0]["id"] = shared;
             p["buddies"][0]["id"] = shared;
         },
         false},
        {"60 sightings, 10 of them tombstones",
         [](Json& p) {
             p["sightings"] = Json::array();
             // Rows 0 to 9 are tombstones and the other 50 are live. The whole list of 60 passes
             // because deleted rows do not count towards the limit of 50 live sightings.
             for (int i = 0; i < 60; ++i) p["sightings"].push_back(i < 10 ? tombstone(sightingRow()) : sightingRow());
         },
         true},
        {"51 live sightings",
         [](Json& p) {
             p["sightings"] = Json::array();
             // One live row above the limit, with no tombstones involved.
             for (int i = 0; i < 51; ++i) p["sightings"].push_back(sightingRow());
         },
         false},
        {"1001 sighting tombstones",
         [](Json& p) {
             p["sightings"] = Json::array();
             // None of these rows is live and each is only a few hundred bytes long, so neither
             // the live limit nor the 2 MiB limit applies. The length of the list is enough to
             // refuse it.
             for (int i = 0; i < 1001; ++i) p["sightings"].push_back(tombstone(sightingRow()));
         },
         false},
        {"20 live buddies and tombstones",
         [](Json& p) {
             p["buddies"] = Json::array();
             // Rows 0 to 4 are tombstones with orders 0 to 4, and rows 5 to 24 are live with
             // orders 0 to 19. Orders 0 to 4 thus appear twice, which is allowed between a deleted
             // and a live buddy.
             for (int i = 0; i < 25; ++i) p["buddies"].push_back(i < 5 ? tombstone(buddyRow(i)) : buddyRow(i - 5));
         },
         true},
        {"21 live buddies",
         [](Json& p) {
             p["buddies"] = Json::array();
             // The remainder keeps sort_order within 0 to 19: the last row, i = 20, gets 0, as an
             // order of 20 would be refused by its own rule.
             for (int i = 0; i < 21; ++i) p["buddies"].push_back(buddyRow(i % 20));
         },
         false},
        // Tombstones with long notes: about 5.3 KB each, so 300 stay under 2 MiB and 400 do not.
        {"300 long tombstones", [](Json& p) { p["sightings"] = longTombstones(300); }, true},
        {"payload over 2 MiB", [](Json& p) { p["sightings"] = longTombstones(400); }, false},
    };
    for (const auto& c : cases) {
        Json payload = diveMapPayload();
        c.change(payload);
        EXPECT_EQ(accepted("dive_map", payload, kDive), c.accepted) << c.name;
    }
    // An object type that is not a map type is refused with the same code, even though the payload
    // itself is a valid site.
    EXPECT_FALSE(accepted("certification", sitePayload(), kSite));
    // The payload must fit its type: a site payload has "row" and none of the three keys of a dive
    // map.
    EXPECT_FALSE(accepted("dive_map", sitePayload(), kDive));
}

TEST(MapWire, PayloadDeleted) {
    // A dive map with nothing in it counts as deleted, just like the next one, in which every row
    // is a tombstone.
    EXPECT_TRUE(mapPayloadDeleted(Json{{"place", nullptr}, {"sightings", Json::array()}, {"buddies", Json::array()}}));
    EXPECT_TRUE(mapPayloadDeleted(Json{{"place", tombstone(placeRow())},
                                       {"sightings", Json::array({tombstone(sightingRow())})},
                                       {"buddies", Json::array({tombstone(buddyRow())})}}));
    // A single live row in any part is enough to keep the payload alive; here it is a buddy, and
    // in the next check the place.
    EXPECT_FALSE(mapPayloadDeleted(
        Json{{"place", nullptr}, {"sightings", Json::array()}, {"buddies", Json::array({buddyRow()})}}));
    EXPECT_FALSE(
        mapPayloadDeleted(Json{{"place", placeRow()}, {"sightings", Json::array()}, {"buddies", Json::array()}}));
    // The live sighting comes second, behind a tombstone and next to a deleted place, so looking
    // at the first row of a list would give the wrong answer.
    EXPECT_FALSE(mapPayloadDeleted(Json{{"place", tombstone(placeRow())},
                                        {"sightings", Json::array({tombstone(sightingRow()), sightingRow()})},
                                        {"buddies", Json::array()}}));
}

}  // namespace
