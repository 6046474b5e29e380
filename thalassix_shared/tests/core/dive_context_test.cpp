/*
 * Checks the rules for a dive's context row: which values are accepted, how ballast moves between
 * kilograms and whole grams, when two contexts match, and how a snapshot's rows become dive
 * experiences. The tests start from one valid row and change single keys in copies of it, so a
 * failure points to the changed key. Refusals are compared by rule code, where an empty code means
 * the call was accepted. Rows read for comparison are treated more leniently than rows being
 * validated: an unknown value there counts as missing or not rated.
 */
#include "core/dive_context.h"
#include "core/errors.h"

#include "../rule_code.h"

#include <gtest/gtest.h>

#include <string>

using namespace thalassix;

namespace {

using thxtest::codeOf;

// A row that passes validation and has every field needed for matching. Each call returns a new
// value, so tests can alter it freely.
Json context() {
    return Json{{"region", "Lake Constance"},        {"water_type", "fresh"},
                {"suit_configuration", "7mm wet"},   {"cylinder_configuration", "12l steel"},
                {"equipment_configuration", "none"}, {"ballast_grams", 7500},
                {"ballast_feedback", "balanced"}};
}

// Each row replaces one key of a valid context, so the expected code can come from that key alone.
TEST(ValidateDiveContext, TextsEnumsAndBallast) {
    EXPECT_EQ(codeOf([] { validateDiveContext(context()); }), "");
    struct Case {
        const char* key;
        Json value;
        const char* code;
    };
    // The texts may be empty but not null, while water type and ballast may be null. Enum values
    // are matched exactly, so "Salt" fails. Grams must be an integer from 0 to 999999999: 7500.0
    // is refused for being a floating-point number, although its value is whole.
    const Case cases[] = {
        {"region", std::string(500, 'r'), ""},
        {"region", std::string(501, 'r'), "invalid_context"},
        {"region", "", ""},
        {"region", nullptr, "invalid_context"},
        {"suit_configuration", 5, "invalid_context"},
        {"equipment_configuration", nullptr, "invalid_context"},
        {"water_type", "Salt", "invalid_context"},
        {"water_type", nullptr, ""},
        {"water_type", "brackish", ""},
        {"ballast_feedback", "good", "invalid_context"},
        {"ballast_feedback", nullptr, "invalid_context"},
        {"ballast_grams", -1, "invalid_ballast"},
        {"ballast_grams", 1000000000, "invalid_ballast"},
        {"ballast_grams", 999999999, ""},
        {"ballast_grams", 7500.0, "invalid_ballast"},
        {"ballast_grams", "7500", "invalid_ballast"},
        {"ballast_grams", 0, ""},
        {"ballast_grams", nullptr, ""},
    };
    for (const auto& c : cases) {
        Json ctx = context();
        ctx[c.key] = c.value;
        EXPECT_EQ(codeOf([&] { validateDiveContext(ctx); }), c.code) << c.key << " " << c.value.dump();
    }
    // 500 code units of a character that takes three UTF-8 bytes still pass.
    Json wide = context();
    // The 500 characters take more than 500 bytes in UTF-8, so this passes only if the length
    // limit is not counted in bytes.
    std::string umlauts;
    for (int i = 0; i < 500; ++i) umlauts += "\u00fc";
    wide["region"] = umlauts;
    EXPECT_EQ(codeOf([&] { validateDiveContext(wide); }), "");
    // For these two keys an absent entry is as good as null.
    Json missing = context();
    missing.erase("ballast_grams");
    missing.erase("water_type");
    EXPECT_EQ(codeOf([&] { validateDiveContext(missing); }), "");
}

TEST(BallastGrams, KilogramTextToExactGramsAndBack) {
    // Blank text and null mean no ballast was given, which differs from 0. Comma and point both
    // separate decimals, outer spaces and leading zeros are ignored, and JSON numbers must land on
    // the exact gram, as 0.1 gives 100. The largest value, 999999.999, gives 999999999, the same
    // upper limit that validation has.
    const std::pair<Json, std::optional<std::int64_t>> accepted[] = {
        {"", std::nullopt},
        {"   ", std::nullopt},
        {nullptr, std::nullopt},
        {"7,5", 7500},
        {"007", 7000},
        {"0.05", 50},
        {"12.345", 12345},
        {"999999.999", 999999999},
        {" 1.1 ", 1100},
        {7.5, 7500},
        {7, 7000},
        {0.001, 1},
        {"4.005", 4005},
        {0.1, 100},
    };
    for (const auto& [value, grams] : accepted) EXPECT_EQ(ballastGramsFromKg(value), grams) << value.dump();
    EXPECT_EQ(ballastGramsFromKg(QString("2,25")), 2250);

    // Refused are signs, exponents, units, spaces between digits, a point without digits on both
    // sides, more than six digits before it and anything finer than a gram. The 40 nines must end
    // in the rule code too, not in an overflowed number.
    const Json rejected[] = {"-1", "1.2345", "12.",  "1 000", ".5",   "1234567", "1e3",
                             1e21, 1e-7,     0.1234, true,    "7 kg", "0x1",     std::string(40, '9')};
    for (const auto& value : rejected)
        EXPECT_EQ(codeOf([&] { ballastGramsFromKg(value); }), "invalid_ballast") << value.dump();

    // Trailing zeros are dropped but those after the point are kept: 7050 becomes "7.05" and 5
    // becomes "0.005".
    const std::pair<std::int64_t, const char*> texts[] = {
        {0, "0"},    {500, "0.5"},   {12345, "12.345"}, {999999999, "999999.999"},
        {7000, "7"}, {7050, "7.05"}, {5, "0.005"}};
    for (const auto& [grams, text] : texts) EXPECT_EQ(ballastKgText(grams), text) << grams;
    // What is shown as text must read back as the same grams, or showing and saving a value again
    // would change it.
    for (const std::int64_t grams : {0, 1, 10, 999, 1000, 1001, 7050, 123456789, 999999999})
        EXPECT_EQ(ballastGramsFromKg(ballastKgText(grams)), grams);
}

TEST(DiveContextCompare, NormalisedTextsAndWaterTypeDecide) {
    const DiveContext a = diveContextFromRow(context());
    EXPECT_TRUE(a.isComplete());
    Json loud = context();
    // Outer spaces, runs of whitespace including tabs and line breaks, and letter case make no
    // difference; a no-break space counts as a plain one.
    loud["region"] = "  LAKE\t\n  constance ";
    loud["suit_configuration"] = "7MM   Wet";
    loud["cylinder_configuration"] = "12l\u00a0steel";
    const DiveContext b = diveContextFromRow(loud);
    EXPECT_TRUE(a.matches(b));
    EXPECT_TRUE(b.matches(a));

    Json salt = context();
    salt["water_type"] = "salt";
    EXPECT_FALSE(a.matches(diveContextFromRow(salt)));
    // Only the form of a text is evened out, so another spelling of the same place stays a
    // different region.
    Json spelled = context();
    spelled["region"] = "Lake Konstanz";
    EXPECT_FALSE(a.matches(diveContextFromRow(spelled)));

    Json bare = context();
    // Spaces alone count as missing. An incomplete context matches nothing, not even itself, so
    // two dives with the same gap are never taken for alike.
    bare["equipment_configuration"] = "  ";
    const DiveContext incomplete = diveContextFromRow(bare);
    EXPECT_EQ(incomplete.missingFields(), std::vector{ContextField::otherBuoyancyConfiguration});
    EXPECT_FALSE(incomplete.matches(incomplete));
    EXPECT_FALSE(a.matches(incomplete));

    // An unknown water type is read as missing instead of being refused, so it is listed along
    // with the four absent texts.
    const DiveContext empty = diveContextFromRow(Json{{"water_type", "lake"}});
    EXPECT_EQ(empty.missingFields(),
              (std::vector{ContextField::region, ContextField::waterType, ContextField::suitConfiguration,
                           ContextField::cylinderConfiguration, ContextField::otherBuoyancyConfiguration}));
    EXPECT_EQ(a.waterType(), WaterType::fresh);
    EXPECT_EQ(a.otherBuoyancyConfiguration(), "none");
}

TEST(DiveExperiences, FromSnapshotInOrderWithoutTheEditedDive) {
    // Two context rows name d1 and differ in ballast and feedback, to show which one is used.
    Json withContext = context();
    withContext["dive_id"] = "d1";
    Json later = context();
    later["dive_id"] = "d1";
    later["ballast_grams"] = 8000;
    later["ballast_feedback"] = "too_heavy";
    // Null ballast and an unknown feedback text must still give an experience, without grams and
    // not rated.
    Json other = context();
    other["dive_id"] = "d3";
    other["ballast_grams"] = nullptr;
    other["ballast_feedback"] = "bogus";
    const Json snapshot = {
        {"dives",
         Json::array({Json{{"id", "d1"}, {"status", "completed"}, {"deleted_at", nullptr}},
                      Json{{"id", "d2"}, {"status", "planned"}, {"deleted_at", "2024-01-01T00:00:00.000Z"}},
                      Json{{"id", "d3"}, {"status", "completed"}}, Json{{"id", "d4"}, {"status", "completed"}}})},
        {"contexts", Json::array({withContext, other, later})},
    };
    // Without an id to leave out, every dive yields one entry in the order of the dives array,
    // also d2 and d4, which have no context row.
    const auto all = diveExperiencesFromSnapshot(snapshot, std::nullopt);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].id, "d1");
    EXPECT_EQ(all[0].ballastGrams, 8000);  // the later row of the same dive wins
    EXPECT_EQ(all[0].feedback, BallastFeedback::tooMuch);
    EXPECT_TRUE(all[0].completed);
    EXPECT_FALSE(all[0].deleted);
    EXPECT_TRUE(all[0].context.isComplete());
    EXPECT_FALSE(all[1].completed);
    EXPECT_TRUE(all[1].deleted);
    EXPECT_FALSE(all[1].context.isComplete());
    EXPECT_EQ(all[1].ballastGrams, std::nullopt);
    EXPECT_EQ(all[1].feedback, BallastFeedback::notRated);
    EXPECT_EQ(all[2].feedback, BallastFeedback::notRated);
    EXPECT_EQ(all[2].ballastGrams, std::nullopt);

    // Naming a dive drops just that one and keeps the order of the rest, so a dive being edited
    // does not count as its own history.
    const auto others = diveExperiencesFromSnapshot(snapshot, QString("d1"));
    ASSERT_EQ(others.size(), 3u);
    EXPECT_EQ(others[0].id, "d2");
    // A snapshot without either array gives an empty list, not an error.
    EXPECT_TRUE(diveExperiencesFromSnapshot(Json::object(), std::nullopt).empty());

    const std::pair<const char*, BallastFeedback> feedback[] = {{"unknown", BallastFeedback::notRated},
                                                                {"balanced", BallastFeedback::suitable},
                                                                {"too_light", BallastFeedback::tooLittle},
                                                                {"too_heavy", BallastFeedback::tooMuch}};
    for (const auto& [text, value] : feedback) EXPECT_EQ(ballastFeedbackFromText(text), value);
}

}  // namespace
