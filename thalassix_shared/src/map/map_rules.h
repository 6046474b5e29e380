#pragma once
// The field rules of the map records: every write of the map store and every
// restore of a places bundle puts its input through them. Each rule reads only
// the keys it names, fails with DataValidationException and the first failing
// check's code, and answers the checked, normalised value.
//
// Text lengths count UTF-16 code units after trimming white space (Unicode
// White_Space and the byte-order mark U+FEFF) at both ends.

#include "core/json.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace thalassix::map_rules {

// The map store's tables.
inline constexpr std::string_view kSites = "map_personal_sites";
inline constexpr std::string_view kPlaces = "map_dive_places";
inline constexpr std::string_view kSightings = "map_sightings";
inline constexpr std::string_view kBuddies = "map_dive_buddies";

// A value of `input` by key; null when the key is absent.
Json field(const Json& input, const char* key);

// `value` trimmed of white space and U+FEFF at both ends.
std::string trimmed(const std::string& value);

// The value is a UUID text, else "invalid_map_id".
void uuid(const Json& value);

// Null or a text ("invalid_map_text"); null becomes ""; answers it trimmed, at
// most `max` long and, when `required`, not empty ("invalid_map_text").
std::string text(const Json& value, int max, bool required = false);

// text(value, 1500); when not empty an https address with a host and without
// user information, else "invalid_source_url".
std::string sourceUrl(const Json& value);

// `latitude` and `longitude` both null, or both finite numbers in range, else
// "invalid_coordinates".
void coordinates(const Json& input);

// The stored fields of a personal site: {name, region, latitude, longitude,
// description, features_json}. Features come from `features`, else from the
// JSON text `features_json` (a text that is not JSON is a format error).
Json siteFields(const Json& input);

// The stored fields of a dive place: {kind, source_id, personal_site_id, name,
// region, latitude, longitude, source_url}. `checkSite` is called with the
// `personal_site_id` of a personal place (already known to be a UUID text) and
// fails when the owner has no such site.
Json placeFields(const Json& input, const std::function<void(const std::string&)>& checkSite);

// The stored fields of a sighting: {species_id, scientific_name, display_name,
// source_url, basis, count, uncertain, notes}, with `uncertain` 1 and `basis`
// "own_unknown" when not given.
Json sightingFields(const Json& input);

// The input is a map, else "invalid_map_input" (a caller handed the wrong shape).
void requireMap(const Json& input);

// Whether `value` is a text equal to one of `words`.
template <std::size_t N>
bool oneOf(const Json& value, const std::array<std::string_view, N>& words) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (auto word : words)
        if (text == word) return true;
    return false;
}

}  // namespace thalassix::map_rules
