// The public site and species records: typed reads of their maps and their conversions.

#include "map/catalog_records.h"

namespace thalassix {

namespace {

// Wraps one JSON map for a dive site or a species and builds from it the maps for a dive's place
// or a sighting. Fields read with `at` throw when the key is absent, while those read through
// `member` come back as null, so a missing optional value still appears in the result. The
// conversions reuse the typed getters, so they fail where those fail.
Json member(const Json& data, const char* key) {
    const auto it = data.find(key);
    return it == data.end() ? Json() : *it;
}

}  // namespace

// The map becomes const behind a shared pointer, so copies of a record share one map that is not
// changed after this point.
MapCatalogSite::MapCatalogSite(Json data) : data_(std::make_shared<const Json>(std::move(data))) {}

std::string MapCatalogSite::id() const { return data_->at("id").get<std::string>(); }
std::string MapCatalogSite::name() const { return data_->at("name").get<std::string>(); }
double MapCatalogSite::latitude() const { return data_->at("latitude").get<double>(); }
double MapCatalogSite::longitude() const { return data_->at("longitude").get<double>(); }

std::vector<std::string> MapCatalogSite::features() const {
    std::vector<std::string> out;
    for (const Json& f : data_->at("features")) out.push_back(f.get<std::string>());
    return out;
}

Json MapCatalogSite::toPlace() const {
    Json place = Json::object();
    place["kind"] = "catalog";
    place["source_id"] = id();
    place["name"] = name();
    place["region"] = member(*data_, "region");
    place["latitude"] = latitude();
    place["longitude"] = longitude();
    place["source_url"] = member(*data_, "source_url");
    return place;
}

MapSpecies::MapSpecies(Json data) : data_(std::make_shared<const Json>(std::move(data))) {}

std::string MapSpecies::id() const { return data_->at("id").get<std::string>(); }

// The first entry in the wanted language decides: if its `name` is absent or not a string, the
// search stops and the scientific name is returned. Entries that are not objects or carry no
// language are passed over.
std::string MapSpecies::label(bool german) const {
    const Json names = member(*data_, "vernacular_names");
    if (names.is_array()) {
        const char* language = german ? "de" : "en";
        for (const Json& entry : names) {
            if (!entry.is_object()) continue;
            const auto lang = entry.find("language");
            if (lang == entry.end() || *lang != language) continue;
            const auto name = entry.find("name");
            if (name != entry.end() && name->is_string()) return name->get<std::string>();
            break;
        }
    }
    return data_->at("scientific_name").get<std::string>();
}

bool MapSpecies::matches(const QString& query) const {
    const Json names = member(*data_, "vernacular_names");
    // Absent names are written as an empty array, so a species without them is searched as, for
    // example, "orcinus orca []". An empty query matches every species.
    const std::string haystack =
        data_->at("scientific_name").get<std::string>() + " " + writeJson(names.is_null() ? Json::array() : names);
    const QString needle = query.trimmed().toLower();
    return QString::fromStdString(haystack).toLower().contains(needle);
}

Json MapSpecies::toSighting(bool german) const {
    Json sighting = Json::object();
    sighting["species_id"] = id();
    sighting["scientific_name"] = member(*data_, "scientific_name");
    sighting["display_name"] = label(german);
    sighting["source_url"] = member(*data_, "source_url");
    sighting["basis"] = member(*data_, "basis");
    sighting["uncertain"] = 1;
    return sighting;
}

}  // namespace thalassix
