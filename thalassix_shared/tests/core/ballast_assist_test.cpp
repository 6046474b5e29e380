// The ballast assistant's rules as a table: which dives count, and the majority.

#include "core/ballast_assist.h"

#include <gtest/gtest.h>

#include <vector>

using namespace thalassix;

namespace {

using F = BallastFeedback;
using R = SuggestionReason;

// A complete context, used as the target in nearly every row and as the context of every dive that
// dive() builds, so those dives are comparable unless a test changes them.
DiveContext lake() { return {"Lake Constance", WaterType::fresh, "7mm wet", "12l steel", "none"}; }

// Builds a dive that counts by default: completed, not deleted and in the lake() context. Passing
// {} for the grams gives a dive whose ballast was not recorded.
DiveExperience dive(const char* id, std::optional<std::int64_t> grams, F feedback = F::notRated) {
    return {id, lake(), grams, true, false, feedback};
}

// One row of input and the whole expected analysis. The counts narrow down: comparable dives share
// the target's context, and usable ones also have grams and no feedback of too little or too much.
// The most frequent count, min, max and suitable are taken over the usable dives only, and an
// empty suggested means that no weight is proposed.
struct Case {
    const char* name;
    DiveContext target;
    std::vector<DiveExperience> experiences;
    R reason;
    std::optional<std::int64_t> suggested;
    int comparable;
    int usable;
    int mostFrequent;
    std::optional<std::int64_t> min, max;
    int suitable;
};

TEST(BallastAssist, TableOfCases) {
    // Four dives that each miss a single condition, so the first row shows that each condition
    // alone is enough to keep a dive out.
    DiveExperience planned = dive("p", 6000);
    planned.completed = false;
    DiveExperience removed = dive("r", 6000);
    removed.deleted = true;
    DiveExperience salt = dive("s", 6000);
    salt.context = {"Lake Constance", WaterType::salt, "7mm wet", "12l steel", "none"};
    // One blank text makes the context incomplete, and an incomplete context is comparable to
    // nothing.
    DiveExperience incomplete = dive("i", 6000);
    incomplete.context = {"Lake Constance", WaterType::fresh, "7mm wet", "12l steel", ""};
    // Differs from lake() only in letter case and outer spaces, so it must still count as the
    // third dive in the "three agree" row.
    DiveExperience sameTextOtherCase = dive("d", 6000);
    sameTextOtherCase.context = {"  lake constance ", WaterType::fresh, "7MM WET", "12l steel", "None"};

    // A suggestion needs three usable dives, a single most frequent weight, and at least half of
    // the usable dives at that weight: 2 of 4 is enough, 2 of 5 is not. The tie is decided before
    // the majority, as 7000, 7001 and 7002 give a tie although each holds only 1 of 3. Min and max
    // are filled even without a suggestion.
    const Case cases[] = {
        {"no comparable dive",
         lake(),
         {planned, removed, salt, incomplete},
         R::insufficientHistory,
         {},
         0,
         0,
         0,
         {},
         {},
         0},
        {"missing context",
         DiveContext{"Lake Constance", {}, "7mm wet", "", "none"},
         {dive("a", 6000), dive("b", 6000), dive("c", 6000)},
         R::missingContext,
         {},
         0,
         0,
         0,
         {},
         {},
         0},
        {"two are not enough",
         lake(),
         {dive("a", 6000), dive("b", 6000)},
         R::insufficientHistory,
         {},
         2,
         2,
         2,
         6000,
         6000,
         0},
        {"three agree",
         lake(),
         {dive("c", 6000, F::suitable), dive("a", 6000), sameTextOtherCase},
         R::suggested,
         6000,
         3,
         3,
         3,
         6000,
         6000,
         1},
        {"a tie",
         lake(),
         {dive("a", 5000), dive("b", 5000), dive("c", 6000), dive("d", 6000)},
         R::tiedMostFrequent,
         {},
         4,
         4,
         2,
         5000,
         6000,
         0},
        {"half is a majority",
         lake(),
         {dive("a", 5000), dive("b", 5000), dive("c", 6000), dive("d", 7000)},
         R::suggested,
         5000,
         4,
         4,
         2,
         5000,
         7000,
         0},
        {"less than half",
         lake(),
         {dive("a", 5000), dive("b", 5000), dive("c", 6000), dive("d", 7000), dive("e", 8000)},
         R::noMajority,
         {},
         5,
         5,
         2,
         5000,
         8000,
         0},
        {"mixed feedback: wrong ballast is no evidence",
         lake(),
         {dive("a", 6000, F::suitable), dive("b", 6000, F::tooLittle), dive("c", 9000, F::tooMuch),
          dive("d", {}, F::suitable), dive("e", 7000, F::suitable)},
         R::insufficientHistory,
         {},
         5,
         2,
         1,
         6000,
         7000,
         2},
        {"mixed feedback with a majority",
         lake(),
         {dive("a", 6000, F::suitable), dive("b", 6000), dive("c", 9000, F::tooMuch), dive("e", 7000, F::suitable)},
         R::suggested,
         6000,
         4,
         3,
         2,
         6000,
         7000,
         2},
        {"grams are exact",
         lake(),
         {dive("a", 7000), dive("b", 7001), dive("c", 7002)},
         R::tiedMostFrequent,
         {},
         3,
         3,
         1,
         7000,
         7002,
         0},
        {"a doubled id leaves both out",
         lake(),
         {dive("a", 6000), dive("a", 6000), dive("b", 6000), dive("c", 6000)},
         R::insufficientHistory,
         {},
         2,
         2,
         2,
         6000,
         6000,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = analyzeBallast(c.target, c.experiences);
        EXPECT_EQ(a.reason, c.reason);
        EXPECT_EQ(a.suggestedGrams, c.suggested);
        // The sizes are unsigned and the table holds int, so the cast keeps the comparison between
        // signed values.
        EXPECT_EQ(static_cast<int>(a.comparable.size()), c.comparable);
        EXPECT_EQ(static_cast<int>(a.usable.size()), c.usable);
        EXPECT_EQ(a.mostFrequentCount, c.mostFrequent);
        EXPECT_EQ(a.minGrams, c.min);
        EXPECT_EQ(a.maxGrams, c.max);
        EXPECT_EQ(a.suitableCount, c.suitable);
    }
}

// The dives go in as c, a, b and must come out by id, whatever order the caller had. An empty
// target reports all five fields in a fixed order.
TEST(BallastAssist, ComparableSortedByIdAndMissingFieldsInOrder) {
    const auto a = analyzeBallast(lake(), {dive("c", 1), dive("a", 2), dive("b", 3)});
    // Stops the test here on a wrong size, since the lines below index into the list.
    ASSERT_EQ(a.comparable.size(), 3u);
    EXPECT_EQ(a.comparable[0].id, "a");
    EXPECT_EQ(a.comparable[2].id, "c");
    const auto m = analyzeBallast(DiveContext{}, {});
    EXPECT_EQ(m.missingFields, (std::vector<ContextField>{
                                   ContextField::region, ContextField::waterType, ContextField::suitConfiguration,
                                   ContextField::cylinderConfiguration, ContextField::otherBuoyancyConfiguration}));
}

}  // namespace
