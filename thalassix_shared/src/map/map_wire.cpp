/*
 * Decides whether a synced payload of map records is well formed, and whether a dive's payload has
 * no live record left. validateMapWire() hands the payload to checkPayload(), which checks size
 * and shape and passes each row to checkRow() for its keys, common columns and own fields. A
 * failed check throws Rejected, which ends the walk at once and comes out as a single error code.
 * Values are judged as received: nothing is trimmed, filled in or written back.
 * mapPayloadDeleted() works on its own and validates nothing.
 */
#include "map/map_wire.h"

#include "core/errors.h"
#include "core/revision.h"
#include "core/util.h"
#include "core/validation.h"
#include "map/map_rules.h"

#include <QDate>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <set>
#include <string_view>

namespace thalassix {

namespace {

constexpr std::size_t kMaxPayloadBytes = 2 * 1024 * 1024;
// Counts live rows and tombstones of one list together. The two limits below count live rows only
// and equal those the map store sets for saving a dive.
constexpr std::size_t kMaxRows = 1000;
constexpr std::size_t kMaxLiveSightings = 50;
constexpr std::size_t kMaxLiveBuddies = 20;

// The key lists name the table columns without owner_id, so a row that carries an owner_id has one
// key too many and is refused.
constexpr std::array<std::string_view, 11> kSiteKeys = {"id",         "created_at",  "updated_at",   "revision",
                                                        "deleted_at", "name",        "region",       "latitude",
                                                        "longitude",  "description", "features_json"};
constexpr std::array<std::string_view, 14> kPlaceKeys = {
    "id",        "created_at",       "updated_at", "revision", "deleted_at", "dive_id",   "kind",
    "source_id", "personal_site_id", "name",       "region",   "latitude",   "longitude", "source_url"};
constexpr std::array<std::string_view, 14> kSightingKeys = {
    "id",           "created_at", "updated_at", "revision", "deleted_at", "dive_id", "species_id", "scientific_name",
    "display_name", "source_url", "basis",      "count",    "uncertain",  "notes"};
constexpr std::array<std::string_view, 9> kBuddyKeys = {
    "id",      "created_at",    "updated_at", "revision",       "deleted_at",
    "dive_id", "name_snapshot", "sort_order", "peer_account_id"};

constexpr std::array<std::string_view, 6> kFeatures = {"wreck", "reef", "cave", "shore", "boat", "other"};
constexpr std::array<std::string_view, 3> kKinds = {"catalog", "personal", "manual"};
constexpr std::array<std::string_view, 3> kBases = {"own_unknown", "regional_historical_records", "global_name_search"};

enum class RowKind { Site, Place, Sighting, Buddy };

// Thrown by the checks below and turned into the one wire failure code.
struct Rejected {};

void check(bool condition) {
    if (!condition) throw Rejected{};
}

template <std::size_t N>
void exactKeys(const Json& object, const std::array<std::string_view, N>& keys) {
    // Equal size plus the presence of each distinct name proves that there is no extra key.
    check(object.is_object() && object.size() == N);
    for (auto key : keys) check(object.contains(key));
}

bool isUuidText(const Json& value) { return value.is_string() && isValidUuid(value.get_ref<const std::string&>()); }

// YYYY-MM-DDTHH:MM:SS, up to six fraction digits, Z; a real calendar day and clock time.
bool isWireTimestamp(const Json& value) {
    // Static, so the pattern is compiled once and reused for later rows.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}):([0-9]{2}):([0-9]{2})(?:\\.[0-9]{1,6})?Z")));
    if (!value.is_string()) return false;
    const auto match = pattern.match(QString::fromStdString(value.get<std::string>()));
    if (!match.hasMatch()) return false;
    const auto part = [&match](int i) { return match.captured(i).toInt(); };
    // The pattern checks digits only, so the ranges are tested here: 2023-02-29 fails in QDate,
    // and hour 24 or second 60 fails the comparisons.
    return QDate(part(1), part(2), part(3)).isValid() && part(4) <= 23 && part(5) <= 59 && part(6) <= 59;
}

// The wire text rule: a text (not null) at most `max` UTF-16 units long as
// received and, when required, not blank after trimming.
void wireText(const Json& value, qsizetype max, bool required = false) {
    check(value.is_string());
    const auto& text = value.get_ref<const std::string&>();
    // White space at the ends counts towards the length here, whereas map_rules::text() trims
    // before it measures.
    check(utf16Length(text) <= max);
    if (required) check(!map_rules::trimmed(text).empty());
}

void wireAddress(const Json& value) {
    wireText(value, 1500);
    const auto& text = value.get_ref<const std::string&>();
    // An empty text means there is no address and is accepted.
    if (text.empty()) return;
    // StrictMode refuses malformed addresses that Qt's default tolerant mode would repair.
    const QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    check(url.isValid() && url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
          !url.host().isEmpty() && url.userInfo().isEmpty());
}

void wireCoordinates(const Json& row) {
    const Json& latitude = row["latitude"];
    const Json& longitude = row["longitude"];
    if (latitude.is_null() && longitude.is_null()) return;
    // Reached when at least one value is present, so a latitude of 10 with a null longitude fails
    // here. The limits below are inclusive.
    check(latitude.is_number() && longitude.is_number());
    const double lat = latitude.get<double>();
    const double lon = longitude.get<double>();
    check(std::isfinite(lat) && std::isfinite(lon) && std::fabs(lat) <= 90 && std::fabs(lon) <= 180);
}

bool isSpeciesId(const Json& value) {
    // The number must be positive and without leading zeros: "worms:137" passes, "gbif:0" and
    // "worms:012" do not.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("(worms|gbif):[1-9][0-9]*")));
    return value.is_string() && pattern.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

// Checks one row in steps that build on each other: the exact key set first, then the common
// columns, then the fields of its kind. The key check has to come first because the later lines
// read keys from a const object, where [] must not be used on an absent one.
void checkRow(RowKind kind, const Json& row, const std::string& objectId, const std::string& ownerId) {
    switch (kind) {
    case RowKind::Site:
        exactKeys(row, kSiteKeys);
        break;
    case RowKind::Place:
        exactKeys(row, kPlaceKeys);
        break;
    case RowKind::Sighting:
        exactKeys(row, kSightingKeys);
        break;
    case RowKind::Buddy:
        exactKeys(row, kBuddyKeys);
        break;
    }
    check(isUuidText(row["id"]));
    check(isRevision(row["revision"]));
    check(isWireTimestamp(row["created_at"]) && isWireTimestamp(row["updated_at"]));
    check(row["deleted_at"].is_null() || isWireTimestamp(row["deleted_at"]));
    // Ties the row to the synced object: a site is that object itself, while the other kinds
    // belong to the dive it names. The texts must match exactly, including letter case.
    check(row[kind == RowKind::Site ? "id" : "dive_id"] == objectId);

    if (kind == RowKind::Site || kind == RowKind::Place) {
        wireCoordinates(row);
        wireText(row["name"], 250, true);
        wireText(row["region"], 250);
    }
    switch (kind) {
    case RowKind::Site: {
        wireText(row["description"], 10000);
        // get_ref throws when the value is not a text and parseJson when it is not JSON;
        // validateMapWire() catches both.
        const Json features = parseJson(row["features_json"].get_ref<const std::string&>());
        check(features.is_array() && features.size() <= kFeatures.size());
        for (std::size_t i = 0; i < features.size(); ++i) {
            check(map_rules::oneOf(features[i], kFeatures));
            // Compares each feature with those before it, so ["reef","reef"] is refused. The list
            // holds at most six, which keeps the nested loop small.
            for (std::size_t j = 0; j < i; ++j) check(features[j] != features[i]);
        }
        break;
    }
    case RowKind::Place: {
        const Json& placeKind = row["kind"];
        check(map_rules::oneOf(placeKind, kKinds));
        const Json& sourceId = row["source_id"];
        // A source id is optional except for a catalog place, but one that is given may not be
        // blank.
        if (!sourceId.is_null()) wireText(sourceId, 250, true);
        if (placeKind == "catalog") check(!sourceId.is_null());
        // Only a personal place may name a personal site; for the other kinds the key must be
        // there with null.
        if (placeKind == "personal")
            check(isUuidText(row["personal_site_id"]));
        else
            check(row["personal_site_id"].is_null());
        wireAddress(row["source_url"]);
        break;
    }
    case RowKind::Sighting:
        check(row["species_id"].is_null() || isSpeciesId(row["species_id"]));
        wireText(row["scientific_name"], 250);
        wireText(row["display_name"], 250, true);
        wireText(row["notes"], 5000);
        wireAddress(row["source_url"]);
        check(map_rules::oneOf(row["basis"], kBases));
        check(row["count"].is_null() || isIntegerIn(row["count"], 1, 100000));
        check(isIntegerIn(row["uncertain"], 0, 1));
        break;
    case RowKind::Buddy: {
        wireText(row["name_snapshot"], 150, true);
        // Positions 0 to 19 fit the limit of 20 live buddies. Tombstones are held to the same
        // range.
        check(isIntegerIn(row["sort_order"], 0, 19));
        const Json& peer = row["peer_account_id"];
        if (!peer.is_null()) {
            check(isUuidText(peer));
            // UUID texts of either case name the same account.
            check(QString::fromStdString(peer.get<std::string>())
                      .compare(QString::fromStdString(ownerId), Qt::CaseInsensitive) != 0);
        }
        break;
    }
    }
}

void checkPayload(const std::string& entityType, const Json& payload, const std::string& objectId,
                  const std::string& ownerId) {
    // Measures the payload as written again in compact form, so white space in the received text
    // does not count.
    check(writeJson(payload).size() <= kMaxPayloadBytes);
    if (entityType == "personal_site") {
        // Nothing may stand beside `row`.
        check(payload.is_object() && payload.size() == 1 && payload.contains("row"));
        check(payload["row"].is_object());
        checkRow(RowKind::Site, payload["row"], objectId, ownerId);
        return;
    }
    check(entityType == "dive_map");
    exactKeys(payload, std::array<std::string_view, 3>{"place", "sightings", "buddies"});

    // The place, the sightings and the buddies of one payload share one set of ids.
    std::set<std::string> ids;
    const Json& place = payload["place"];
    check(place.is_null() || place.is_object());
    if (place.is_object()) {
        checkRow(RowKind::Place, place, objectId, ownerId);
        // checkRow() has already established that the id is a text.
        ids.insert(place["id"].get<std::string>());
    }
    // Both lists go through the same steps: the total is limited before any row is looked at, and
    // the live rows are judged once all are counted.
    const auto checkList = [&](const char* key, RowKind kind, std::size_t maxLive) {
        const Json& list = payload[key];
        check(list.is_array() && list.size() <= kMaxRows);
        std::size_t live = 0;
        for (const auto& row : list) {
            check(row.is_object());
            checkRow(kind, row, objectId, ownerId);
            // insert() reports false for an id seen before, so a sighting may not reuse the id of
            // the place, and a buddy may not reuse that of either.
            check(ids.insert(row["id"].get<std::string>()).second);
            if (row["deleted_at"].is_null()) ++live;
        }
        check(live <= maxLive);
    };
    checkList("sightings", RowKind::Sighting, kMaxLiveSightings);
    checkList("buddies", RowKind::Buddy, kMaxLiveBuddies);
}

// A row without deleted_at counts as live.
bool isTombstone(const Json& row) {
    return row.is_object() && row.contains("deleted_at") && !row["deleted_at"].is_null();
}

}  // namespace

void validateMapWire(const std::string& entityType, const Json& payload, const std::string& objectId,
                     const std::string& ownerId) {
    // The flag lets require() run outside the try block, where the handlers here cannot swallow
    // the failure it raises.
    bool accepted = false;
    try {
        checkPayload(entityType, payload, objectId, ownerId);
        accepted = true;
    } catch (const Rejected&) {
    } catch (const std::exception&) {
        // A features_json that is not JSON, a number the writer refuses: the payload is malformed.
    }
    require(accepted, "sync_response_invalid");
}

// Answers true when neither the place nor a row of the two lists is live. A null place with two
// empty lists therefore counts as deleted, while one live buddy is enough for false. Members that
// are absent, or lists that are not arrays, are passed over.
bool mapPayloadDeleted(const Json& payload) {
    if (!payload.is_object()) return false;
    const auto place = payload.find("place");
    if (place != payload.end() && !place->is_null() && !isTombstone(*place)) return false;
    for (const char* key : {"sightings", "buddies"}) {
        const auto list = payload.find(key);
        if (list == payload.end() || !list->is_array()) continue;
        for (const auto& row : *list)
            if (!isTombstone(row)) return false;
    }
    return true;
}

}  // namespace thalassix
