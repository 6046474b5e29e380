/*
 * Checks map input given as JSON and turns it into records with a fixed set of keys for sites,
 * places and sightings. Each record builder first requires an object, then tests the fields with
 * rules of their own, and passes texts and links through the shared helpers, which trim and
 * measure them. The first broken rule throws with its code, so a caller gets a full record or
 * none. Input keys the builders do not name are dropped, and no state is kept between calls.
 */
#include "map/map_rules.h"

#include "core/errors.h"
#include "core/util.h"
#include "core/validation.h"

#include <QString>
#include <QUrl>

#include <array>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace thalassix::map_rules {

namespace {

constexpr std::array<std::string_view, 6> kFeatures = {"wreck", "reef", "cave", "shore", "boat", "other"};
constexpr std::array<std::string_view, 3> kKinds = {"catalog", "personal", "manual"};
constexpr std::array<std::string_view, 3> kBases = {"own_unknown", "regional_historical_records", "global_name_search"};

// `isSpace` does not cover U+FEFF, the byte order mark, so it is added by hand.
bool isBlank(QChar c) { return c.isSpace() || c.unicode() == 0xFEFF; }

QString trimmedText(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// An integer (not a double, not a boolean) within [low, high].
// "worms:" or "gbif:" and a positive decimal number without a leading zero.
bool isSpeciesId(const std::string& text) {
    std::string_view rest(text);
    if (rest.starts_with("worms:"))
        rest.remove_prefix(6);
    else if (rest.starts_with("gbif:"))
        rest.remove_prefix(5);
    else
        return false;
    // The empty test must come first, since `front` on an empty view is undefined. It refuses a
    // bare "worms:", and the range test refuses "gbif:0" and "gbif:012".
    if (rest.empty() || rest.front() < '1' || rest.front() > '9') return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

// Lengths are in UTF-16 units, the same measure `text` applies to its limit.
qsizetype length(const std::string& utf8) { return QString::fromStdString(utf8).size(); }

}  // namespace

// A missing key, an explicit null and an input that is no object all give null, so callers need a
// single test. The result is a copy that they may overwrite with a default.
Json field(const Json& input, const char* key) {
    if (!input.is_object()) return nullptr;
    const auto it = input.find(key);
    return it == input.end() ? Json() : *it;
}

std::string trimmed(const std::string& value) { return trimmedText(QString::fromStdString(value)).toStdString(); }

void requireMap(const Json& input) { require(input.is_object(), "invalid_map_input"); }

void uuid(const Json& value) {
    require(value.is_string() && isValidUuid(value.get_ref<const std::string&>()), "invalid_map_id");
}

// Null counts as an empty text unless the field is required, and other types are refused rather
// than converted. The limit applies after trimming: with a maximum of 250, 250 letters and two
// trailing blanks pass. A required text of blanks alone fails.
std::string text(const Json& value, int max, bool required) {
    require(value.is_null() || value.is_string(), "invalid_map_text");
    if (value.is_null()) {
        require(!required, "invalid_map_text");
        return {};
    }
    // Decoding would turn a broken byte into U+FFFD unnoticed: such a text is refused instead.
    require(isValidUtf8(value), "invalid_map_text");
    const QString result = trimmedText(QString::fromStdString(value.get<std::string>()));
    require(result.size() <= max && (!required || !result.isEmpty()), "invalid_map_text");
    return result.toStdString();
}

// An empty link is allowed. Otherwise the trimmed text is returned as it was written, since the
// parsed URL serves only for the check.
std::string sourceUrl(const Json& value) {
    std::string result = text(value, 1500);
    if (result.empty()) return result;
    const QUrl url(QString::fromStdString(result), QUrl::StrictMode);
    require(url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
                !url.host().isEmpty() && url.userInfo().isEmpty(),
            "invalid_source_url");
    return result;
}

void coordinates(const Json& input) {
    const Json latitude = field(input, "latitude");
    const Json longitude = field(input, "longitude");
    // A position may be left out as a whole, but one coordinate without the other fails the type
    // test below.
    if (latitude.is_null() && longitude.is_null()) return;
    require(latitude.is_number() && longitude.is_number(), "invalid_coordinates");
    const double lat = latitude.get<double>();
    const double lon = longitude.get<double>();
    require(std::isfinite(lat) && std::isfinite(lon) && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180,
            "invalid_coordinates");
}

Json siteFields(const Json& input) {
    requireMap(input);
    coordinates(input);

    // The list comes either as the array `features` or as the JSON text `features_json`, the form
    // this function writes, so its own output can be passed in again. The array wins when both are
    // present.
    Json features = field(input, "features");
    if (features.is_null()) {
        const Json stored = field(input, "features_json");
        if (!stored.is_null()) {
            require(stored.is_string(), "invalid_site_features");
            features = parseJson(stored.get_ref<const std::string&>());
        } else {
            features = Json::array();
        }
    }
    require(features.is_array() && features.size() <= kFeatures.size(), "invalid_site_features");
    for (std::size_t i = 0; i < features.size(); ++i) {
        require(oneOf(features[i], kFeatures), "invalid_site_features");
        // Each entry is compared with those before it: in ["reef", "cave", "reef"] the third meets
        // the first and the input is refused.
        for (std::size_t j = 0; j < i; ++j) require(features[j] != features[i], "invalid_site_features");
    }

    Json out = Json::object();
    out["name"] = text(field(input, "name"), 250, true);
    out["region"] = text(field(input, "region"), 250);
    out["latitude"] = field(input, "latitude");
    out["longitude"] = field(input, "longitude");
    out["description"] = text(field(input, "description"), 10000);
    out["features_json"] = writeJson(features);
    return out;
}

// `checkSite` must be callable and can refuse a site only by throwing, as it returns nothing. It
// runs for the kind "personal" alone, once the id has proved to be a UUID.
Json placeFields(const Json& input, const std::function<void(const std::string&)>& checkSite) {
    requireMap(input);
    coordinates(input);

    const Json kind = field(input, "kind");
    require(oneOf(kind, kKinds), "invalid_place_kind");

    const Json sourceId = field(input, "source_id");
    if (!sourceId.is_null()) {
        // The id is stored untrimmed and unchanged, so its encoding is checked here instead of in
        // `text`.
        require(sourceId.is_string() && isValidUtf8(sourceId), "invalid_map_id");
        const auto n = length(sourceId.get_ref<const std::string&>());
        require(n >= 1 && n <= 250, "invalid_map_id");
    }

    const Json siteId = field(input, "personal_site_id");
    if (kind == "personal") {
        uuid(siteId);
        checkSite(siteId.get<std::string>());
    } else {
        // A personal site id on another kind is an error and is not silently dropped. A "catalog"
        // place needs a `source_id`; for the other kinds it is optional.
        require(siteId.is_null(), "invalid_place_kind");
    }
    if (kind == "catalog") require(!sourceId.is_null(), "invalid_map_id");

    Json out = Json::object();
    out["kind"] = kind;
    out["source_id"] = sourceId;
    out["personal_site_id"] = siteId;
    out["name"] = text(field(input, "name"), 250, true);
    out["region"] = text(field(input, "region"), 250);
    out["latitude"] = field(input, "latitude");
    out["longitude"] = field(input, "longitude");
    out["source_url"] = sourceUrl(field(input, "source_url"));
    return out;
}

Json sightingFields(const Json& input) {
    requireMap(input);

    // Null means that no count was given and stays null in the record; zero is refused.
    const Json count = field(input, "count");
    require(count.is_null() || isIntegerIn(count, 1, 100000), "invalid_sighting_count");

    // Without a statement from the caller a sighting counts as uncertain, and its basis below as
    // "own_unknown".
    Json uncertain = field(input, "uncertain");
    if (uncertain.is_null()) uncertain = 1;
    require(isIntegerIn(uncertain, 0, 1), "invalid_sighting");

    Json basis = field(input, "basis");
    if (basis.is_null()) basis = "own_unknown";
    require(oneOf(basis, kBases), "invalid_sighting");

    // The species id may be null, but `display_name` is required, so a sighting without a known
    // species still carries a name.
    const Json speciesId = field(input, "species_id");
    require(speciesId.is_null() || (speciesId.is_string() && isSpeciesId(speciesId.get<std::string>())),
            "invalid_species");

    Json out = Json::object();
    out["species_id"] = speciesId;
    out["scientific_name"] = text(field(input, "scientific_name"), 250);
    out["display_name"] = text(field(input, "display_name"), 250, true);
    out["source_url"] = sourceUrl(field(input, "source_url"));
    out["basis"] = basis;
    out["count"] = count.is_null() ? Json() : Json(count.get<std::int64_t>());
    out["uncertain"] = uncertain.get<std::int64_t>();
    out["notes"] = text(field(input, "notes"), 5000);
    return out;
}

}  // namespace thalassix::map_rules
