/*
 * Tests the rules that decide which dive, cylinder and custom field values are accepted and in
 * what form they are kept. Calls expected to be refused run through codeOf, which yields the code
 * of the refusal; an empty code stands for acceptance. The normalize tests also check the JSON
 * type of stored numbers, not just their value. The last tests cover UTF-8 checking and whole
 * numbers too large for a double to hold exactly.
 */
#include "core/errors.h"
#include "core/validation.h"

#include "../rule_code.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

using namespace thalassix;

namespace {

using thxtest::codeOf;

TEST(IsDate, AcceptsRealDaysOnlyInTheExactForm) {
    // The leap year cases cover the whole Gregorian rule: 2024 divides by 4, 1900 divides by 100
    // but not by 400 and is refused, 2000 divides by 400, and year 0000 counts as a leap year.
    // Full-width digits, a number and null give false rather than an error.
    const std::pair<Json, bool> cases[] = {
        {"2024-02-29", true},      {"2023-02-29", false}, {"2024-2-29", false},  {" 2024-02-29", false},
        {"2024-02-29\n", false},   {"2023-13-01", false}, {"2023-04-00", false}, {"2023-04-31", false},
        {"0000-02-29", true},      {"9999-12-31", true},  {"1900-02-29", false}, {"2000-02-29", true},
        {"２０２４-02-29", false}, {20240229, false},     {nullptr, false},      {"2024/02/29", false},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(isDate(value), expected) << value.dump();
}

TEST(OptionalNumber, ReadsTextsWithDecimalCommaAndRejectsTheRest) {
    // Blank text and null mean no value, not zero. U+00A0 and U+3000 count as blanks around a
    // number, and 1e-400, too small for a double, is taken as 0.
    const std::pair<Json, std::optional<double>> accepted[] = {
        {nullptr, std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {" 7,25 ", 7.25},
        {"1e3", 1000.0},
        {"-2.5", -2.5},
        {"+3", 3.0},
        {".5", 0.5},
        {"5.", 5.0},
        {42, 42.0},
        {1.5, 1.5},
        {"1e-400", 0.0},
        {"\u00a01,5\u3000", 1.5},
    };
    for (const auto& [value, expected] : accepted) EXPECT_EQ(optionalNumber(value), expected) << value.dump();

    // Too large is refused where too small was not: 1e999 has no finite double. 1,234.5 fails
    // instead of having its comma read as a thousands separator, and true is not taken as 1.
    const Json rejected[] = {"Infinity", "abc", "1,234.5", "NaN",         "1e999", true,
                             "1e",       "--1", "1 5",     Json::array(), "0x10",  "٣"};
    for (const auto& value : rejected)
        EXPECT_EQ(codeOf([&] { optionalNumber(value); }), "invalid_number") << value.dump();
}

TEST(ValidateDive, ChecksEachRuleInOrder) {
    const Json valid = {{"date", "2024-06-01"},
                        {"status", "completed"},
                        {"start_time", "23:59"},
                        {"max_depth_m", 18.5},
                        {"duration_s", 1800.0}};
    EXPECT_EQ(codeOf([&] { validateDive(valid); }), "");
    EXPECT_EQ(codeOf([] { validateDive(Json{{"date", "2024-06-01"}, {"status", "draft"}}); }), "");

    struct Case {
        const char* key;
        Json value;
        const char* code;
    };
    // For a duration the sign is judged before wholeness: -60.5 breaks both rules and yields
    // invalid_number, while 1800.5 breaks only the second and yields invalid_duration.
    const Case cases[] = {
        {"date", "2024-6-1", "invalid_date"},       {"date", nullptr, "invalid_date"},
        {"start_time", "7:30", "invalid_time"},     {"start_time", "24:00", "invalid_time"},
        {"start_time", "12:60", "invalid_time"},    {"start_time", 730, "invalid_time"},
        {"status", "Completed", "invalid_status"},  {"status", nullptr, "invalid_status"},
        {"max_depth_m", "deep", "invalid_number"},  {"max_depth_m", -1, "invalid_number"},
        {"duration_s", 1800.5, "invalid_duration"}, {"duration_s", "1800,5", "invalid_duration"},
        {"duration_s", -60, "invalid_number"},      {"duration_s", -60.5, "invalid_number"},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh copy of the accepted dive with one member replaced, so the
        // code can only come from that member.
        Json dive = valid;
        dive[c.key] = c.value;
        EXPECT_EQ(codeOf([&] { validateDive(dive); }), c.code) << c.key << " " << c.value.dump();
    }
    // The first failing rule decides: a bad date wins over a bad status.
    EXPECT_EQ(codeOf([] { validateDive(Json{{"date", "x"}, {"status", "x"}}); }), "invalid_date");
}

TEST(ValidateCylinder, GasesThenNumbersThenLabel) {
    // A null helium leaves the member out altogether, which lets one case cover a cylinder without
    // helium_pct.
    auto cylinder = [](Json oxygen, Json helium) {
        Json c = {{"label", "Back gas"}, {"oxygen_pct", oxygen}};
        if (!helium.is_null()) c["helium_pct"] = helium;
        return c;
    };
    // Oxygen and helium may fill the cylinder exactly, 60 + 40 = 100, but 60.5 + 40 = 100.5 is
    // refused. A missing helium share is refused as well, not read as 0.
    EXPECT_EQ(codeOf([&] { validateCylinder(cylinder(60, 40)); }), "");
    EXPECT_EQ(codeOf([&] { validateCylinder(cylinder("32", "0")); }), "");
    EXPECT_EQ(codeOf([&] { validateCylinder(cylinder(21, nullptr)); }), "invalid_gas");
    EXPECT_EQ(codeOf([&] { validateCylinder(cylinder(60.5, 40)); }), "invalid_gas");
    EXPECT_EQ(codeOf([&] { validateCylinder(cylinder(-1, 0)); }), "invalid_gas");
    EXPECT_EQ(codeOf([&] { validateCylinder(cylinder("x", 0)); }), "invalid_number");

    // Two broken rules at once show the order: the negative pressure is reported although the
    // label is blank too, and the label's turn comes once the pressure is 200.
    Json c = cylinder(21, 0);
    c["start_bar"] = -1;
    c["label"] = " ";
    EXPECT_EQ(codeOf([&] { validateCylinder(c); }), "invalid_number");
    c["start_bar"] = 200;
    EXPECT_EQ(codeOf([&] { validateCylinder(c); }), "name_required");
    c.erase("label");
    EXPECT_EQ(codeOf([&] { validateCylinder(c); }), "name_required");
}

TEST(ValidateFieldValue, NormalisesByKind) {
    struct Case {
        const char* kind;
        Json value;
        Json expected;  // compared with its type
    };
    const std::string longest(10000, 'x');
    // An empty value becomes null even for the kind unknown, whereas the kind number with the
    // value 5 fails below with invalid_field_type. Text keeps its outer blanks.
    const Case cases[] = {
        {"decimal", "2,5", 2.5},
        {"decimal", "  ", nullptr},
        {"decimal", 3, 3.0},
        {"integer", "3", std::int64_t(3)},
        {"integer", 4.0, std::int64_t(4)},
        {"integer", 5, std::int64_t(5)},
        {"integer", "  ", nullptr},
        {"boolean", false, false},
        {"date", "2024-02-29", "2024-02-29"},
        {"text", " keep blanks ", " keep blanks "},
        {"text", longest, longest},
        {"unknown", "", nullptr},
        {"text", nullptr, nullptr},
        {"boolean", "", nullptr},
    };
    for (const auto& c : cases) {
        const Json got = validateFieldValue(Json{{"kind", c.kind}}, c.value);
        // Json compares numbers by value across types, so 3 equals 3.0; without the type check a
        // decimal left as an integer would pass.
        EXPECT_EQ(got.type(), c.expected.type()) << c.kind << " " << c.value.dump();
        EXPECT_EQ(got, c.expected) << c.kind << " " << c.value.dump();
    }

    // Integer has two codes: abc is no number at all, while 3,5 is not whole and 1e19 exceeds the
    // 64-bit range, which ends near 9.22e18. One character past longest makes 10,001 and is
    // refused.
    const std::tuple<const char*, Json, const char*> failures[] = {
        {"integer", "3,5", "invalid_integer"},   {"integer", 1e19, "invalid_integer"},
        {"integer", "abc", "invalid_number"},    {"boolean", "true", "invalid_boolean"},
        {"boolean", 1, "invalid_boolean"},       {"date", "2023-02-29", "invalid_date"},
        {"text", longest + "y", "invalid_text"}, {"text", 5, "invalid_text"},
        {"number", "5", "invalid_field_type"},
    };
    for (const auto& [kind, value, code] : failures)
        EXPECT_EQ(codeOf([&] { validateFieldValue(Json{{"kind", kind}}, value); }), code) << kind << value.dump();

    // Code units, not bytes: 10,000 euro signs are 30,000 bytes and still fit; a surrogate pair counts twice.
    std::string euros;
    for (int i = 0; i < 10000; ++i) euros += "\u20ac";
    EXPECT_EQ(codeOf([&] { validateFieldValue(Json{{"kind", "text"}}, euros); }), "");
    std::string emoji;
    // Each emoji takes two UTF-16 units, so 5,001 of them make 10,002 and exceed the limit of
    // 10,000.
    for (int i = 0; i < 5001; ++i) emoji += "\U0001F600";
    EXPECT_EQ(codeOf([&] { validateFieldValue(Json{{"kind", "text"}}, emoji); }), "invalid_text");
}

TEST(NormalizeRecords, NumericColumnsHoldTheAcceptedNumbers) {
    const Json dive = normalizeDive(Json{{"date", "2024-06-01"},
                                         {"status", "planned"},
                                         {"max_depth_m", " 18,5 "},
                                         {"duration_s", "1800"},
                                         {"title", "T"}});
    EXPECT_TRUE(dive["max_depth_m"].is_number_float());
    EXPECT_EQ(dive["max_depth_m"].get<double>(), 18.5);
    EXPECT_TRUE(dive["duration_s"].is_number_integer());
    EXPECT_EQ(dive["duration_s"].get<std::int64_t>(), 1800);
    EXPECT_EQ(dive["title"], "T");
    // Keys keep their order; blank texts become null; absent keys stay absent.
    const Json blank = normalizeDive(Json{{"duration_s", " "}, {"date", "2024-06-01"}, {"status", "draft"}});
    // date sorts before duration_s, so a container that orders its keys by name would fail here.
    EXPECT_EQ(blank.begin().key(), "duration_s");
    EXPECT_TRUE(blank["duration_s"].is_null());
    EXPECT_FALSE(blank.contains("max_depth_m"));

    const Json cylinder =
        normalizeCylinder(Json{{"label", "A"}, {"oxygen_pct", "32"}, {"helium_pct", 0}, {"volume_l", "11,1"}});
    EXPECT_TRUE(cylinder["oxygen_pct"].is_number_float());
    EXPECT_TRUE(cylinder["helium_pct"].is_number_float());
    EXPECT_EQ(cylinder["volume_l"].get<double>(), 11.1);
    EXPECT_FALSE(cylinder.contains("start_bar"));
    // Normalising applies the rules itself: a unit behind the number is refused with the same code
    // that validation gives.
    EXPECT_EQ(codeOf([] {
                  normalizeDive(Json{{"date", "2024-06-01"}, {"status", "draft"}, {"max_depth_m", "1,5m"}});
              }),
              "invalid_number");
}

TEST(IsValidUtf8, RefusesEveryMalformedSequenceWhereverItStands) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"Riff \xc3\xa4 \xe2\x82\xac \xf0\x9f\x90\x9f", true},  // two, three and four bytes
        {"\xf4\x8f\xbf\xbf", true},                             // U+10FFFF, the last code point
        {"\xff", false},                                        // a byte no UTF-8 text holds
        {"\x80", false},                                        // a continuation byte alone
        {"\xed\xa0\x80", false},                                // an encoded surrogate (U+D800)
        {"\xed\xbf\xbf", false},                                // U+DFFF
        {"\xc0\x80", false},                                    // overlong U+0000
        {"\xe0\x80\xaf", false},                                // overlong in three bytes
        {"\xf0\x80\x80\xaf", false},                            // overlong in four bytes
        {"\xf4\x90\x80\x80", false},                            // beyond U+10FFFF
        {"\xc3", false},                                        // cut off
        {"\xe2\x82", false},
        {"\xc3\x28", false},  // a lead byte without its continuation
    };
    for (const auto& [bytes, valid] : cases) {
        // Alone, and behind a run of ASCII that the check skips in blocks, at every offset of a block.
        for (std::size_t lead : {std::size_t(0), std::size_t(7), std::size_t(16), std::size_t(37)}) {
            // The closing z means a cut-off sequence such as \xe2\x82 is followed by a byte that
            // cannot continue it.
            const std::string text = std::string(lead, 'a') + bytes + "z";
            // A plain dump throws on malformed UTF-8, so the message replaces bad bytes and
            // escapes the rest to ASCII.
            EXPECT_EQ(isValidUtf8(std::string_view(text)), valid)
                << lead << " " << Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
        }
    }
    // Texts anywhere in a value: member names, list elements, nested maps.
    EXPECT_TRUE(textsAreUtf8(Json{{"row", {{"title", "R\xc3\xa4"}}}, {"list", {1, "x", nullptr}}}));
    EXPECT_FALSE(textsAreUtf8(Json{{"row", {{"title", "R\xff"}}}}));
    EXPECT_FALSE(textsAreUtf8(Json{{"list", Json::array({"ok", "\xc0\x80"})}}));
    EXPECT_FALSE(textsAreUtf8(Json{{"\xed\xa0\x80", 1}}));
}

// Whole numbers that pass through no double on their way: a text keeps every digit in the INTEGER
// duration, and an integer custom value (held in a REAL column) is refused where that column
// would round it.
TEST(ExactIntegers, TextsKeepEveryDigitAndARealColumnTakesOnlyWhatItKeeps) {
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // 9007199254740993 is 2^53 + 1, the first positive whole number a double cannot hold; going
    // through one would give ...992. Likewise 1800.0000000000000001 would round to 1800 and be
    // accepted, so the digits themselves must decide. Exponents shift the digits, 18000e-1 giving
    // 1800; with huge ones, 0e999999999 is still 0 and 1e-999999999 is not whole.
    // 9223372036854775808 is one past the largest 64-bit value.
    const std::pair<Json, Json> durations[] = {
        // the value given, and the seconds stored (a text: the code of the refusal)
        {"9007199254740993", std::int64_t(9007199254740993)},
        {" 9007199254740993 ", std::int64_t(9007199254740993)},
        {"9,007199254740993e15", std::int64_t(9007199254740993)},
        {"9223372036854775807", max},
        {"18000e-1", std::int64_t(1800)},
        {"1e3", std::int64_t(1000)},
        {"0e999999999", std::int64_t(0)},
        {"-0", std::int64_t(0)},
        {std::int64_t(9007199254740993), std::int64_t(9007199254740993)},
        {9007199254740992.0, std::int64_t(9007199254740992)},
        {"9223372036854775808", "invalid_duration"},
        {"1800.0000000000000001", "invalid_duration"},
        {"1e19", "invalid_duration"},
        {"1e-999999999", "invalid_duration"},
    };
    for (const auto& [given, stored] : durations) {
        const Json dive{{"date", "2024-06-01"}, {"status", "completed"}, {"duration_s", given}};
        SCOPED_TRACE(given.dump());
        if (stored.is_string()) {
            EXPECT_EQ(codeOf([&] { validateDive(dive); }), stored.get<std::string>());
            continue;
        }
        const Json normal = normalizeDive(dive);
        EXPECT_TRUE(normal["duration_s"].is_number_integer());
        EXPECT_EQ(normal["duration_s"].get<std::int64_t>(), stored.get<std::int64_t>());
    }

    // From 2^53 to 2^54 doubles lie 2 apart, so ...994 fits and ...993 does not. Just below 2^63
    // they lie 1024 apart: 9223372036854775295 is 2^63 - 513 and rounds down to 2^63 - 1024. min
    // is -2^63, a power of two and exact, but max rounds up to 2^63, which no longer fits
    // std::int64_t.
    const std::pair<Json, Json> integers[] = {
        {std::int64_t(9007199254740992), std::int64_t(9007199254740992)},  // 2^53
        {std::int64_t(9007199254740994), std::int64_t(9007199254740994)},  // a double holds it
        {"9007199254740994", std::int64_t(9007199254740994)},
        {min, min},
        {std::int64_t(9007199254740993), "invalid_integer"},  // would come back as ...992
        {"9007199254740993", "invalid_integer"},
        {std::int64_t(-9007199254740993), "invalid_integer"},
        {std::int64_t(9223372036854775295), "invalid_integer"},  // would come back as 2^63 - 1024
        {max, "invalid_integer"},
    };
    for (const auto& [given, stored] : integers) {
        SCOPED_TRACE(given.dump());
        const Json integer{{"kind", "integer"}};
        if (stored.is_string()) {
            EXPECT_EQ(codeOf([&] { validateFieldValue(integer, given); }), stored.get<std::string>());
            continue;
        }
        const Json value = validateFieldValue(integer, given);
        EXPECT_TRUE(value.is_number_integer());
        EXPECT_EQ(value.get<std::int64_t>(), stored.get<std::int64_t>());
        // Repeats the trip through a REAL column: to double and back must give the same whole
        // number. The cast back is defined only while the double lies inside the 64-bit range, so
        // a value like max must already have been refused.
        EXPECT_EQ(static_cast<std::int64_t>(value.get<double>()), value.get<std::int64_t>());
    }
}

}  // namespace
