#pragma once
// Public reference data of the dive map: one public dive site (MapCatalogSite) and one species
// (MapSpecies), each an immutable wrapper of a read-only map, with the conversions into a dive's
// place and a sighting candidate.

#include "core/json.h"

#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace thalassix {

class MapCatalogSite {
public:
    // Keeps a private copy; `id`, `latitude`, `longitude` and `region` are expected set by the producer.
    explicit MapCatalogSite(Json data);

    const Json& data() const { return *data_; }
    std::string id() const;
    std::string name() const;
    double latitude() const;
    double longitude() const;
    std::vector<std::string> features() const;

    // {kind "catalog", source_id, name, region, latitude, longitude (doubles), source_url (null when absent)}.
    Json toPlace() const;

private:
    std::shared_ptr<const Json> data_;
};

class MapSpecies {
public:
    explicit MapSpecies(Json data);

    const Json& data() const { return *data_; }
    std::string id() const;
    // The first common name in the language, else the scientific name.
    std::string label(bool german) const;
    // Whether the trimmed, lower-cased query is part of the scientific name, a blank and the
    // compact JSON of the common names (member names included), lower-cased.
    bool matches(const QString& query) const;
    // {species_id, scientific_name, display_name, source_url, basis, uncertain 1}.
    Json toSighting(bool german) const;

private:
    std::shared_ptr<const Json> data_;
};

}  // namespace thalassix
