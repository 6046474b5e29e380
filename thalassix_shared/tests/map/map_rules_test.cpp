/*
 * Table-driven tests for the rules that turn raw JSON input into normalised map fields or refuse
 * it with an error code. The tables pair an input with the code expected from codeOf, where an
 * empty string means the rule accepted the value, and a loop runs them all. Separate checks then
 * pin what the codes cannot show: the exact output, its key order, the defaults, and which code
 * wins when an input breaks two rules. The place rule looks up personal sites through a callback,
 * so these tests need no store.
 */
#include "map_fixture.h"

#include "map/map_rules.h"

#include <cmath>
#include <limits>

using namespace thalassix;
using namespace thxmap;
namespace rules = thalassix::map_rules;

namespace {

// Takes base by value, so the caller's object stays as it was, and then overwrites or adds the
// top-level keys found in changes. The merge is shallow: a nested object would be replaced as a
// whole. Cases use it mostly to break two rules at once and see which code is reported, as with
// count 0 together with basis x.
Json patched(Json base, const Json& changes) {
    for (const auto& [key, value] : changes.items()) base[key] = value;
    return base;
}

// JSON text cannot spell NaN or infinity, but a Json value built in memory can hold them. NaN
// compares false with every bound, so a range check written as "below -90 or above 90" would let
// it through.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Trimming comes before the length check: 250 letters with two spaces on either side are 254 long
// and still pass at a limit of 250. Blank text and null are treated alike, giving empty text when
// the field is optional and invalid_map_text when it is required. A number, boolean or list is
// refused even for an optional field and is not converted to text.
TEST(MapRules, TextTrimsAndChecksLengthAndType) {
    const std::string nbspBom = "\xC2\xA0\xEF\xBB\xBF";  // U+00A0 and the byte-order mark
    const struct {
        Json value;
        int max;
        bool required;
        // Empty for an accepted value; only then is the result below compared.
        std::string code;
        std::string result;
    } cases[] = {
        {"  Blue Hole \t", 250, true, "", "Blue Hole"},
        {nbspBom + "Reef" + nbspBom + "\xE2\x80\x83", 250, true, "", "Reef"},  // U+2003 em space too
        {nullptr, 250, false, "", ""},
        {"   ", 250, false, "", ""},
        {std::string(250, 'a'), 250, true, "", std::string(250, 'a')},
        {"  " + std::string(250, 'a') + "  ", 250, true, "", std::string(250, 'a')},
        {std::string(251, 'a'), 250, false, "invalid_map_text", ""},
        {"\xC3\xA4\xC3\xA4\xC3\xA4", 3, true, "", "\xC3\xA4\xC3\xA4\xC3\xA4"},  // three UTF-16 units, six bytes
        {"\xF0\x9F\x90\xA0\xF0\x9F\x90\xA0", 3, true, "invalid_map_text", ""},  // two fish, four units
        {"   ", 250, true, "invalid_map_text", ""},
        {nullptr, 250, true, "invalid_map_text", ""},
        {42, 250, false, "invalid_map_text", ""},
        {true, 250, false, "invalid_map_text", ""},
        {Json::array({"a"}), 250, false, "invalid_map_text", ""},
    };
    for (const auto& c : cases) {
        std::string result;
        // The lambda stores the returned text, so a single call yields both the code and the
        // value. The dumped input tells which row of the table failed.
        EXPECT_EQ(codeOf([&] { result = rules::text(c.value, c.max, c.required); }), c.code) << c.value.dump();
        // When the rule throws, the assignment never happens and result is still empty, so
        // comparing it would prove nothing.
        if (c.code.empty()) {
            EXPECT_EQ(result, c.result) << c.value.dump();
        }
    }
}

TEST(MapRules, SourceUrlAcceptsOnlyHttpsWithHostAndNoUser) {
    const struct {
        Json value;
        std::string code;
    } cases[] = {
        {nullptr, ""},
        {"", ""},
        {"  ", ""},
        {"https://www.example.org/sites/12?x=1#top", ""},
        {"HTTPS://example.org", ""},
        {" https://example.org/a ", ""},
        {"http://example.org", "invalid_source_url"},
        {"https://user:pw@example.org/", "invalid_source_url"},
        {"https://user@example.org/", "invalid_source_url"},
        {"https:///path", "invalid_source_url"},
        {"https:example.org", "invalid_source_url"},
        {"example.org", "invalid_source_url"},
        {"https://exa mple.org", "invalid_source_url"},
        {"javascript:alert(1)", "invalid_source_url"},
        {"https://example.org/" + std::string(1480, 'a'), ""},  // 1500 in all
        {"https://example.org/" + std::string(1481, 'a'), "invalid_map_text"},
        {7, "invalid_map_text"},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf([&] { rules::sourceUrl(c.value); }), c.code) << c.value.dump();
    // The loop looks at codes only, so this line proves that the address comes back without its
    // outer spaces.
    EXPECT_EQ(rules::sourceUrl(" https://example.org/a "), "https://example.org/a");
}

// The ends of both ranges belong to them: 90 and -180 pass, 90.0001 and 180.5 fail. Integers and
// doubles are both accepted, while text and booleans are refused even when the two values have the
// same type.
TEST(MapRules, CoordinatesAreBothNullOrBothFiniteInRange) {
    const struct {
        Json latitude, longitude;
        std::string code;
    } cases[] = {
        {nullptr, nullptr, ""},
        {90, -180, ""},
        {-90.0, 180.0, ""},
        {27.25, 34, ""},
        {90.0001, 0, "invalid_coordinates"},
        {0, 180.5, "invalid_coordinates"},
        {-91, 0, "invalid_coordinates"},
        {10, nullptr, "invalid_coordinates"},
        {nullptr, 10, "invalid_coordinates"},
        {kNan, 0, "invalid_coordinates"},
        {0, kInf, "invalid_coordinates"},
        {"10", "20", "invalid_coordinates"},
        {true, false, "invalid_coordinates"},
    };
    for (const auto& c : cases) {
        // Both keys are present in every case, so null is tested here as a value; absent keys are
        // tried after the loop.
        Json input{{"latitude", c.latitude}, {"longitude", c.longitude}};
        EXPECT_EQ(codeOf([&] { rules::coordinates(input); }), c.code) << c.latitude << "," << c.longitude;
    }
    EXPECT_EQ(codeOf([&] { rules::coordinates(Json::object()); }), "");  // both absent
    // An absent longitude counts as null, so a lone latitude fails just like the pair 10 and null
    // above.
    EXPECT_EQ(codeOf([&] { rules::coordinates(Json{{"latitude", 1}}); }), "invalid_coordinates");
}

TEST(MapRules, SiteFieldsCheckInOrderAndNormalise) {
    // One input with something for each normalising step: padded texts, a null region, a feature
    // list to be stored as text, and an unknown key.
    const Json site{{"name", "  Wall "}, {"region", nullptr},       {"latitude", 12},
                    {"longitude", -3.5}, {"description", " deep "}, {"features", Json::array({"reef", "cave"})},
                    {"extra", 1}};
    const Json fields = rules::siteFields(site);
    // Comparing the written text pins more than the values: the key order, the dropped "extra"
    // key, the null region turned into empty text, and latitude 12 staying an integer. The
    // features become JSON text inside a string, hence the escaped quotes.
    EXPECT_EQ(writeJson(fields), R"({"name":"Wall","region":"","latitude":12,"longitude":-3.5,)"
                                 R"("description":"deep","features_json":"[\"reef\",\"cave\"]"})");

    // Works on a copy of site, so a change made for one case cannot reach the next.
    const auto with = [&](const char* key, const Json& value) {
        Json input = site;
        input[key] = value;
        return input;
    };
    // Rows with two faults fix the order of the checks: coordinates, then features, then the name.
    // Latitude 99 with a null name reports invalid_coordinates, and an empty name with the feature
    // "x" reports invalid_site_features. Feature words are case-sensitive and may not repeat, so
    // "Reef" and a second "reef" are both refused.
    const struct {
        const char* what;
        Json input;
        std::string code;
    } cases[] = {
        {"features from stored text", patched(with("features", nullptr), Json{{"features_json", R"(["wreck"])"}}), ""},
        {"no features at all", Json{{"name", "x"}}, ""},
        {"six features", with("features", Json::array({"wreck", "reef", "cave", "shore", "boat", "other"})), ""},
        {"repeated word", with("features", Json::array({"reef", "reef"})), "invalid_site_features"},
        {"unknown word", with("features", Json::array({"Reef"})), "invalid_site_features"},
        {"not a list", with("features", "reef"), "invalid_site_features"},
        {"non-text entry", with("features", Json::array({1})), "invalid_site_features"},
        {"stored text not a list", Json{{"name", "x"}, {"features_json", "{}"}}, "invalid_site_features"},
        {"stored value not text", Json{{"name", "x"}, {"features_json", 5}}, "invalid_site_features"},
        {"coordinates come first", patched(with("latitude", 99), Json{{"name", nullptr}}), "invalid_coordinates"},
        {"features before name", patched(with("name", ""), Json{{"features", Json::array({"x"})}}),
         "invalid_site_features"},
        {"name required", with("name", " "), "invalid_map_text"},
        {"name too long", with("name", std::string(251, 'n')), "invalid_map_text"},
        {"region too long", with("region", std::string(251, 'r')), "invalid_map_text"},
        {"description at limit", with("description", std::string(10000, 'd')), ""},
        {"description too long", with("description", std::string(10001, 'd')), "invalid_map_text"},
        {"not a map", Json::array(), "invalid_map_input"},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf([&] { rules::siteFields(c.input); }), c.code) << c.what;

    // With neither features nor features_json given, the stored text is an empty list, not null or
    // empty text.
    EXPECT_EQ(rules::siteFields(Json{{"name", "x"}})["features_json"], "[]");
    // Without a features list, the stored text is used instead.
    EXPECT_EQ(rules::siteFields(Json{{"name", "x"}, {"features_json", R"(["boat"])"}})["features_json"], R"(["boat"])");
    // Text that is not JSON at all surfaces as FormatError, while text that parses to something
    // other than a list, such as "{}", gives invalid_site_features. Callers passing stored text
    // can meet either.
    EXPECT_THROW(rules::siteFields(Json{{"name", "x"}, {"features_json", "[oops"}}), FormatError);
}

TEST(MapRules, PlaceFieldsCheckKindSourceAndSite) {
    const std::string site = newUuid();
    std::vector<std::string> checked;
    // Plays the part of the site lookup: it knows a single id, refuses others with
    // map_site_missing, and records what it was asked.
    const auto checkSite = [&](const std::string& id) {
        checked.push_back(id);
        require(id == site, "map_site_missing");
    };
    // The malformed id "site-1" gives invalid_map_id and not the callback's map_site_missing, so
    // the form of an id is checked before it is looked up. A catalog place with a site and no
    // source breaks two rules, and the kind error wins. A source_id is measured untrimmed, so a
    // single space is accepted where an empty string is not.
    const struct {
        const char* what;
        Json input;
        std::string code;
    } cases[] = {
        {"catalog", Json{{"kind", "catalog"}, {"source_id", "s-1"}, {"name", "Reef"}}, ""},
        {"catalog without source", Json{{"kind", "catalog"}, {"name", "Reef"}}, "invalid_map_id"},
        {"source of spaces counts untrimmed", Json{{"kind", "catalog"}, {"source_id", " "}, {"name", "R"}}, ""},
        {"empty source", Json{{"kind", "manual"}, {"source_id", ""}, {"name", "R"}}, "invalid_map_id"},
        {"source too long", Json{{"kind", "manual"}, {"source_id", std::string(251, 's')}, {"name", "R"}},
         "invalid_map_id"},
        {"source not text", Json{{"kind", "manual"}, {"source_id", 12}, {"name", "R"}}, "invalid_map_id"},
        {"personal", Json{{"kind", "personal"}, {"personal_site_id", site}, {"name", "R"}}, ""},
        {"personal unknown site", Json{{"kind", "personal"}, {"personal_site_id", newUuid()}, {"name", "R"}},
         "map_site_missing"},
        {"personal malformed site", Json{{"kind", "personal"}, {"personal_site_id", "site-1"}, {"name", "R"}},
         "invalid_map_id"},
        {"personal without site", Json{{"kind", "personal"}, {"name", "R"}}, "invalid_map_id"},
        {"manual with site", Json{{"kind", "manual"}, {"personal_site_id", site}, {"name", "R"}}, "invalid_place_kind"},
        {"catalog with site and no source", Json{{"kind", "catalog"}, {"personal_site_id", site}, {"name", "R"}},
         "invalid_place_kind"},
        {"unknown kind", Json{{"kind", "public"}, {"name", "R"}}, "invalid_place_kind"},
        {"no kind", Json{{"name", "R"}}, "invalid_place_kind"},
        {"coordinates first", Json{{"kind", "x"}, {"latitude", 1}}, "invalid_coordinates"},
        {"name required", Json{{"kind", "manual"}, {"name", ""}}, "invalid_map_text"},
        {"region too long", Json{{"kind", "manual"}, {"name", "R"}, {"region", std::string(251, 'r')}},
         "invalid_map_text"},
        {"http source url", Json{{"kind", "manual"}, {"name", "R"}, {"source_url", "http://x.org"}},
         "invalid_source_url"},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf([&] { rules::placeFields(c.input, checkSite); }), c.code) << c.what;

    // The loop has already sent ids through the callback; without clearing them, the count for the
    // single call below would be wrong.
    checked.clear();
    const Json place = rules::placeFields(Json{{"kind", "personal"},
                                               {"personal_site_id", site},
                                               {"name", " Wall "},
                                               {"latitude", 1},
                                               {"longitude", 2},
                                               {"source_url", nullptr},
                                               {"catalog", true}},
                                          checkSite);
    // Exactly one lookup for a personal place, with the id as it was given.
    EXPECT_EQ(checked, std::vector<std::string>{site});
    // The absent source_id is written as null, but a null source_url and an absent region become
    // empty text. The unknown key "catalog" is dropped.
    EXPECT_EQ(writeJson(place), R"({"kind":"personal","source_id":null,"personal_site_id":")" + site +
                                    R"(","name":"Wall","region":"","latitude":1,"longitude":2,"source_url":""})");
}

TEST(MapRules, SightingFieldsDefaultAndCheck) {
    // Only the display name is given, so everything else in the expected text is a default. An
    // unknown count stays null rather than 0, and uncertain starts at 1.
    const Json plain = rules::sightingFields(Json{{"display_name", " Napoleon "}});
    EXPECT_EQ(writeJson(plain), R"({"species_id":null,"scientific_name":"","display_name":"Napoleon",)"
                                R"("source_url":"","basis":"own_unknown","count":null,"uncertain":1,"notes":""})");

    // Starts from the smallest valid sighting, so the key set here is the only thing that can be
    // at fault.
    const auto with = [](const char* key, const Json& value) {
        Json input{{"display_name", "Napoleon"}};
        input[key] = value;
        return input;
    };
    // A count must be a JSON integer from 1 to 100000, so 2.0 fails although it is whole, and
    // 2^63, one more than a signed 64-bit integer can hold, gets the same code. Species ids are a
    // lower-case prefix, a colon and a number without leading zeros. The trailing newline has its
    // own row because in many pattern engines "$" also matches just before a final newline.
    const struct {
        const char* what;
        Json input;
        std::string code;
    } cases[] = {
        {"count 1", with("count", 1), ""},
        {"count 100000", with("count", 100000), ""},
        {"count 0", with("count", 0), "invalid_sighting_count"},
        {"count 100001", with("count", 100001), "invalid_sighting_count"},
        {"count double", with("count", 2.0), "invalid_sighting_count"},
        {"count text", with("count", "2"), "invalid_sighting_count"},
        {"count huge", with("count", std::uint64_t(1) << 63), "invalid_sighting_count"},
        {"certain", with("uncertain", 0), ""},
        {"uncertain 2", with("uncertain", 2), "invalid_sighting"},
        {"uncertain boolean", with("uncertain", true), "invalid_sighting"},
        {"regional basis", with("basis", "regional_historical_records"), ""},
        {"global basis", with("basis", "global_name_search"), ""},
        {"unknown basis", with("basis", "guess"), "invalid_sighting"},
        {"gbif id", with("species_id", "gbif:2403187"), ""},
        {"worms id", with("species_id", "worms:9"), ""},
        {"number 0", with("species_id", "gbif:0"), "invalid_species"},
        {"leading zero", with("species_id", "worms:012"), "invalid_species"},
        {"capital prefix", with("species_id", "GBIF:12"), "invalid_species"},
        {"no number", with("species_id", "gbif:"), "invalid_species"},
        {"trailing newline", with("species_id", "gbif:12\n"), "invalid_species"},
        {"other prefix", with("species_id", "itis:12"), "invalid_species"},
        {"id not text", with("species_id", 12), "invalid_species"},
        {"display name required", with("display_name", ""), "invalid_map_text"},
        {"scientific name too long", with("scientific_name", std::string(251, 's')), "invalid_map_text"},
        {"notes at limit", with("notes", std::string(5000, 'n')), ""},
        {"notes too long", with("notes", std::string(5001, 'n')), "invalid_map_text"},
        {"bad source url", with("source_url", "ftp://x.org"), "invalid_source_url"},
        {"count checked first", patched(with("count", 0), Json{{"basis", "x"}}), "invalid_sighting_count"},
        {"uncertain before basis", patched(with("uncertain", 5), Json{{"basis", "x"}}), "invalid_sighting"},
        {"species before names", patched(with("species_id", "x"), Json{{"display_name", ""}}), "invalid_species"},
        {"not a map", Json("Napoleon"), "invalid_map_input"},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf([&] { rules::sightingFields(c.input); }), c.code) << c.what;

    // Zero is a real answer for uncertain and must not be mistaken for a missing value, which
    // would turn it into the default 1.
    const Json counted = rules::sightingFields(patched(with("count", 3), Json{{"uncertain", 0}}));
    EXPECT_EQ(counted["count"], 3);
    EXPECT_EQ(counted["uncertain"], 0);
}

// The first digit of the third group is the version: 8 passes, 9 does not. The first digit of the
// fourth group is the variant: a and b pass, c does not. The all-zero and all-f ids are accepted
// although neither carries a usual version digit. Capitals are fine, but the hyphens are required.
TEST(MapRules, UuidAcceptsTheDocumentedForms) {
    const struct {
        Json value;
        std::string code;
    } cases[] = {
        {"00000000-0000-0000-0000-000000000000", ""},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", ""},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", ""},
        {"0f8fad5b-d9cb-869f-b165-70867728950e", ""},
        {"0f8fad5b-d9cb-969f-a165-70867728950e", "invalid_map_id"},
        {"0f8fad5b-d9cb-469f-c165-70867728950e", "invalid_map_id"},
        {"0f8fad5bd9cb469fa16570867728950e", "invalid_map_id"},
        {"", "invalid_map_id"},
        {nullptr, "invalid_map_id"},
        {12, "invalid_map_id"},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf([&] { rules::uuid(c.value); }), c.code) << c.value.dump();
}

}  // namespace
