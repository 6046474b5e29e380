/*
 * Checks what the edit fingerprint of a record takes into account. The tests start from one small
 * snapshot held in memory, a JSON object with an array of rows per table, and compare the
 * fingerprints of the snapshot and a changed copy for the same kind and id. A change in the record
 * or in rows that refer to it must show, while row order, key order, availability flags and rows
 * of another record must not. No database takes part.
 */
#include "core/errors.h"
#include "core/fingerprint.h"

#include <gtest/gtest.h>

using namespace thalassix;

namespace {

const char* kDive = "11111111-1111-4111-8111-111111111111";

// Tests address these rows by index, so their order matters: the first two cylinders belong to
// kDive and the third to another dive.
Json snapshot() {
    return parseJson(R"({
      "dives":[{"id":"11111111-1111-4111-8111-111111111111","title":"Reef","max_depth":18.5,"revision":2}],
      "cylinders":[{"id":"c1","dive_id":"11111111-1111-4111-8111-111111111111","volume":12.0},
                   {"id":"c2","dive_id":"11111111-1111-4111-8111-111111111111","volume":10.0},
                   {"id":"c3","dive_id":"other","volume":15.0}],
      "dive_equipment":[{"dive_id":"11111111-1111-4111-8111-111111111111","equipment_id":"e1"}],
      "values":[{"dive_id":"11111111-1111-4111-8111-111111111111","field_id":"f1","value":"5"}],
      "contexts":[{"dive_id":"11111111-1111-4111-8111-111111111111","water_type":"salt"}],
      "profiles":[{"id":"p1","name":"Default"}],
      "profile_fields":[{"profile_id":"p1","field_id":"f1","position":0}],
      "certifications":[{"id":"k1","name":"OWD","online_available":true}],
      "attachments":[{"id":"a1","certificate_id":"k1","offline_available":true,"local_available":false}]
    })");
}

TEST(EditFingerprint, StableUnderReordering) {
    const Json base = snapshot();
    Json reordered = base;
    std::swap(reordered["cylinders"][0], reordered["cylinders"][1]);
    Json row = Json::object();  // the same dive row with its keys in another order
    // Json keeps members in the order they were added, so only a row built anew has its keys in
    // another order.
    row["revision"] = 2;
    row["max_depth"] = 18.5;
    row["title"] = "Reef";
    row["id"] = kDive;
    reordered["dives"][0] = row;
    EXPECT_EQ(editFingerprint(base, "dive", kDive), editFingerprint(reordered, "dive", kDive));
}

TEST(EditFingerprint, ChangesWithTheRecordOrAChild) {
    const Json base = snapshot();
    const std::string before = editFingerprint(base, "dive", kDive);
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> changes = {
        {"value", [](Json& s) { s["values"][0]["value"] = "6"; }},
        {"equipment link", [](Json& s) { s["dive_equipment"] = Json::array(); }},
        {"context", [](Json& s) { s["contexts"][0]["water_type"] = "fresh"; }},
        {"cylinder", [](Json& s) { s["cylinders"][0]["volume"] = 11.0; }},
        {"integer instead of double", [](Json& s) { s["dives"][0]["max_depth"] = 18; }},
        {"deleted row", [](Json& s) { s["dives"] = Json::array(); }},
    };
    for (const auto& [name, change] : changes) {
        // Each change gets a fresh copy; on a shared one, an earlier change would hide a later one
        // that the fingerprint misses.
        Json changed = base;
        change(changed);
        EXPECT_NE(editFingerprint(changed, "dive", kDive), before) << name;
    }
    Json otherDive = base;
    // Index 2 is the cylinder whose dive_id is "other", so kDive's fingerprint must stay the same.
    otherDive["cylinders"][2]["volume"] = 1.0;
    EXPECT_EQ(editFingerprint(otherDive, "dive", kDive), before);

    Json moreFields = base;
    moreFields["profile_fields"].push_back(Json::object({{"profile_id", "p1"}, {"field_id", "f2"}, {"position", 1}}));
    EXPECT_NE(editFingerprint(moreFields, "profile", "p1"), editFingerprint(base, "profile", "p1"));
}

TEST(EditFingerprint, AvailabilityFlagsDoNotCount) {
    const Json base = snapshot();
    Json flipped = base;
    flipped["certifications"][0]["online_available"] = false;
    flipped["attachments"][0]["offline_available"] = false;
    flipped["attachments"][0]["local_available"] = true;
    EXPECT_EQ(editFingerprint(base, "certificate", "k1"), editFingerprint(flipped, "certificate", "k1"));
}

TEST(EditFingerprint, NewRecordsAndUnknownKinds) {
    const Json base = snapshot();
    // With no id, or with an id that has no row, there is no record to cover, so the rest of the
    // snapshot must not matter.
    EXPECT_EQ(editFingerprint(base, "equipment", std::nullopt), editFingerprint(Json::object(), "equipment", "x"));
    EXPECT_EQ(editFingerprint(base, "field", std::nullopt).size(), 64u);
    try {
        editFingerprint(base, "site", kDive);
        FAIL();
    } catch (const DataValidationException& e) {
        EXPECT_EQ(e.code(), "invalid_operation");
    }
}

}  // namespace
