// The public site and species records: labels, the search match and the conversions.

#include "map/catalog_records.h"

#include <gtest/gtest.h>

namespace thxmap {
namespace {

using thalassix::Json;
using thalassix::MapCatalogSite;
using thalassix::MapSpecies;

// Builds a species with a fixed id and scientific name. Null names leave the member
// vernacular_names out altogether, which is not the same as passing an empty list. The extra
// members are set last, so they replace a default of the same key.
MapSpecies species(Json names, Json extra = Json::object()) {
    Json data = Json::object();
    data["id"] = "worms:1";
    data["scientific_name"] = "Pterois miles";
    if (!names.is_null()) data["vernacular_names"] = std::move(names);
    for (auto it = extra.begin(); it != extra.end(); ++it) data[it.key()] = it.value();
    return MapSpecies(data);
}

Json name(const char* text, const char* language) {
    Json n = Json::object();
    n["name"] = text;
    n["language"] = language;
    return n;
}

TEST(CatalogRecords, SpeciesLabels) {
    const MapSpecies englishOnly = species(Json::array({name("devil firefish", "en"), name("common lionfish", "en")}));
    // With true the label wants a German name; lacking one it falls back to the scientific name,
    // not to the English one.
    EXPECT_EQ(englishOnly.label(true), "Pterois miles");
    EXPECT_EQ(englishOnly.label(false), "devil firefish");
    const MapSpecies twoGerman = species(Json::array({name("Rotfeuerfisch", "de"), name("Feuerfisch", "de")}));
    // Of several names in the wanted language the first in the list wins.
    EXPECT_EQ(twoGerman.label(true), "Rotfeuerfisch");
    EXPECT_EQ(species(Json()).label(false), "Pterois miles");
}

TEST(CatalogRecords, SpeciesMatches) {
    const MapSpecies umlaut =
        species(Json::array({name("Schwarzspitzen-Riffhai", "de"), name("Weißspitzen-Hai", "de")}));
    const MapSpecies none = species(Json());
    struct Case {
        const char* query;
        bool umlaut;
        bool none;
    };
    // The query is trimmed and compared without regard to case, so a blank one matches every
    // species here. The hits on "name" and "[]" show that the common names are searched as JSON
    // text.
    const std::vector<Case> cases{
        {"", true, true},
        {"   ", true, true},
        {"  PTEROIS ", true, true},
        {"name", true, false},  // member names of the common names are searched too
        {"language", true, false},
        {"weiß", true, false},
        {"riffhai", true, false},
        {"[]", false, true},  // the empty list of a species without common names
        {"hammerhead", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(umlaut.matches(QString::fromUtf8(c.query)), c.umlaut) << c.query;
        EXPECT_EQ(none.matches(QString::fromUtf8(c.query)), c.none) << c.query;
    }
}

TEST(CatalogRecords, Conversions) {
    Json data = Json::object();
    data["name"] = "Shark Reef";
    data["features"] = Json::array({"wreck"});
    data["id"] = "sharm-el-sheikh:shark-reef";
    // Set as whole numbers on purpose: the place must write them as 28.0 and 34.0.
    data["latitude"] = 28;
    data["longitude"] = 34;
    data["region"] = "Sharm el-Sheikh";
    const MapCatalogSite site(data);
    const Json place = site.toPlace();
    // The comparison is of the exact text, so the order of the members counts too. The site has no
    // source_url, and the place writes it as null rather than leaving it out.
    EXPECT_EQ(
        thalassix::writeJson(place),
        R"({"kind":"catalog","source_id":"sharm-el-sheikh:shark-reef","name":"Shark Reef","region":"Sharm el-Sheikh",)"
        R"("latitude":28.0,"longitude":34.0,"source_url":null})");
    EXPECT_EQ(site.features(), std::vector<std::string>{"wreck"});

    Json extra = Json::object();
    extra["source_url"] = "https://www.marinespecies.org/aphia.php?p=taxdetails&id=1";
    const Json sighting = species(Json::array({name("Feuerfisch", "de")}), extra).toSighting(true);
    // The flag true picks the German name for display_name. A new sighting starts without a basis
    // and with uncertain set to 1.
    EXPECT_EQ(
        thalassix::writeJson(sighting),
        R"({"species_id":"worms:1","scientific_name":"Pterois miles","display_name":"Feuerfisch",)"
        R"("source_url":"https://www.marinespecies.org/aphia.php?p=taxdetails&id=1","basis":null,"uncertain":1})");
}

}  // namespace
}  // namespace thxmap
