// The fixture site catalog: pages of a dozen Sharm el-Sheikh sites and switchable broken answers.

#include "catalog_endpoints.h"

#include <QRegularExpression>

#include <utility>

namespace thxservice {

using thalassix::Json;

namespace {

// One site of the fixed catalog. The texts are UTF-8. The id has the form "osm:<type>:<number>",
// which feature() takes apart to build the source link. The wreck flag decides the kinds, the
// coordinate kind and whether the wreck filter keeps the site; a wreck mentioned only in the
// description does not count.
struct FixtureSite {
    const char* id;
    const char* name;
    double longitude;
    double latitude;
    bool wreck;
    const char* description;
};

// The array order is the catalog order that cursor offsets count in, so moving an entry shifts
// pages. Every position lies inside the box of coverage(), and the first entry also fills in when
// a query matches nothing.
constexpr FixtureSite kSites[] = {
    {"osm:node:4100000001", "Ras Mohammed – Shark Reef", 34.2615, 27.7325, false,
     "Steep wall at the tip of the peninsula."},
    {"osm:node:4100000002", "Yolanda Reef", 34.2600, 27.7300, true,
     "Remains of the Yolanda's cargo on the reef slope."},
    {"osm:way:4100000003", "SS Thistlegorm", 33.9210, 27.8130, true, "Cargo ship sunk in 1941."},
    {"osm:node:4100000004", "Jackson Reef", 34.4700, 28.0100, false, "Northernmost reef of the Strait of Tiran."},
    {"osm:node:4100000005", "Lara Wreck on Jackson Reef", 34.4710, 28.0110, true,
     "Remains of the Lara on the reef top."},
    {"osm:node:4100000006", "Gordon Reef", 34.4400, 27.9850, false, "Round reef with a wreck on its northern side."},
    {"osm:node:4100000007", "Thomas Reef", 34.4600, 27.9950, false, "Narrow reef with a canyon."},
    {"osm:node:4100000008", "Woodhouse Reef", 34.4650, 28.0000, false, "Long reef between Jackson and Thomas."},
    {"osm:node:4100000009", "Ras Um Sid", 34.3000, 27.8450, false, "Gorgonian forest near the lighthouse."},
    {"osm:node:4100000010", "Temple", 34.3050, 27.8500, false, "Three pinnacles in a bay."},
    {"osm:node:4100000011", "Ras Nasrani", 34.4000, 27.9650, false, "Headland with two drop-offs."},
    {"osm:relation:4100000012", "Dunraven", 34.0700, 27.7000, true, "Steamship upside down on Beacon Rock."},
};

// The box reads west, south, east, north, the same longitude-first order as the points.
Json coverage() {
    return Json::array({Json{{"region", "Sharm el-Sheikh"}, {"bbox", Json::array({33.9, 27.55, 34.7, 28.35})}}});
}

// The link path comes from the id: "osm:way:4100000003" gives "way" from its second part and
// "4100000003" from the rest, hence "way/4100000003".
Json feature(const FixtureSite& site) {
    Json kinds = site.wreck ? Json::array({"wreck", "boat_entry"}) : Json::array({"reef", "boat_entry"});
    return Json{{"type", "Feature"},
                {"id", site.id},
                {"geometry", Json{{"type", "Point"}, {"coordinates", Json::array({site.longitude, site.latitude})}}},
                {"properties",
                 Json{{"name", site.name},
                      {"features", std::move(kinds)},
                      {"description", site.description},
                      {"source_url", std::string("https://www.openstreetmap.org/") +
                                         QString::fromLatin1(site.id).section(QLatin1Char(':'), 1, 1).toStdString() +
                                         "/" + QString::fromLatin1(site.id).section(QLatin1Char(':'), 2).toStdString()},
                      {"source_note", "Position from OpenStreetMap."},
                      {"warnings", Json::array()},
                      {"coordinate_kind", site.wreck ? "object_center" : "point"}}}};
}

}  // namespace

// The route's handler keeps a pointer to this object, so the object must outlive every request the
// service may still pass to it.
CatalogEndpoints::CatalogEndpoints(LocalService& service) {
    service.route(
        "GET", QStringLiteral("/catalog/sites"),
        [this](const HttpRequest& request, LocalService&) { return answer(request); }, LocalService::kSmallBody);
}

// Built with the same feature() as the served pages, so an unbroken, unfiltered page is a slice of
// this list.
Json CatalogEndpoints::fixtureFeatures() {
    Json features = Json::array();
    for (const FixtureSite& site : kSites) features.push_back(feature(site));
    return features;
}

// Takes the one-shot switches, returns the answers that need no catalog data, then filters, cuts
// out a page, builds a sound body and finally spoils one detail of it if a fault was set.
HttpResponse CatalogEndpoints::answer(const HttpRequest& request) {
    ++requests_;
    // Reading a switch also resets it, so it affects one request only. It is used up even if that
    // request then ends in a 409 for its own cursor.
    const Fault fault = std::exchange(fault_, Fault::None);
    const int delay = std::exchange(delayMs_, 0);
    // Every return goes through this, so a delay also applies to error answers.
    const auto shaped = [delay](HttpResponse response) {
        response.headDelayMs = delay;
        return response;
    };
    if (fault == Fault::Unavailable) return shaped(LocalService::error(503, QStringLiteral("unavailable")));
    if (fault == Fault::CursorExpired) return shaped(LocalService::error(409, QStringLiteral("cursor_expired")));
    if (fault == Fault::NotJson) return shaped(HttpResponse::text(200, "not json", "application/json"));

    // A missing "q" becomes empty text, which every name contains, so all sites match.
    const QString query = queryValue(request.query, QStringLiteral("q")).value_or(QString()).trimmed().toLower();
    const bool wrecks = queryValue(request.query, QStringLiteral("kind")) == QStringLiteral("wreck");
    const std::optional<QString> cursor = queryValue(request.query, QStringLiteral("cursor"));

    // A cursor is "<offset>@<snapshot>"; one of another data state has expired.
    int offset = 0;
    if (cursor) {
        // At most six digits keep the offset well within an int. "5@fixture-1" gives offset 5 and
        // snapshot "fixture-1"; a cursor without the "@" part is answered like an expired one.
        static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("(\\d{1,6})@(.+)")));
        const auto match = pattern.match(*cursor);
        if (!match.hasMatch() || match.captured(2) != snapshot_)
            return shaped(LocalService::error(409, QStringLiteral("cursor_expired")));
        offset = match.captured(1).toInt();
    }
    // The offset counts matching sites, not catalog entries, and the cursor does not carry the
    // filters. A client must therefore repeat the same "q" and "kind" with each cursor.
    Json matching = Json::array();
    for (const FixtureSite& site : kSites) {
        if (wrecks && !site.wreck) continue;
        // Only the name is searched: "jackson" finds Jackson Reef and the Lara wreck, but not
        // Woodhouse Reef, whose description mentions Jackson.
        if (!QString::fromUtf8(site.name).toLower().contains(query)) continue;
        matching.push_back(feature(site));
    }
    Json page = Json::array();
    // An offset past the end gives an empty page rather than an error.
    for (int i = offset; i < int(matching.size()) && i < offset + pageSize_; ++i)
        page.push_back(matching[std::size_t(i)]);
    // With 12 matches and pages of 5, offset 5 leads on to "10@fixture-1", while at offset 10 the
    // sum 15 exceeds 12 and the cursor is null.
    const bool more = offset + pageSize_ < int(matching.size());
    Json next = more ? Json(QStringLiteral("%1@%2").arg(offset + pageSize_).arg(snapshot_).toStdString()) : Json();

    Json body{{"type", "FeatureCollection"},         {"features", page},     {"coverage", coverage()},
              {"coverage_complete", false},          {"has_more", more},     {"next_cursor", next},
              {"snapshot", snapshot_.toStdString()}, {"license", "ODbL-1.0"}};
    Json& features = body["features"];
    if (features.empty()) features.push_back(feature(kSites[0]));  // the broken answers need one feature
    // This refers into the features array, and adding an element there may move the others, so no
    // case may use it after such a push.
    Json& first = features[0];
    switch (fault) {
    case Fault::WrongType:
        body["type"] = "Feature";
        break;
    case Fault::TooManyFeatures:
        while (features.size() <= 100) features.push_back(features[0]);
        // The copies would share one id; numbering them 1 to 101 leaves the count as the broken
        // rule.
        for (std::size_t i = 0; i < features.size(); ++i) features[i]["id"] = "osm:node:" + std::to_string(i + 1);
        break;
    case Fault::CoverageCompleteMissing:
        body.erase("coverage_complete");
        break;
    case Fault::CoverageCompleteTrue:
        body["coverage_complete"] = true;
        break;
    case Fault::HasMoreWithoutCursor:
        body["has_more"] = true;
        body["next_cursor"] = nullptr;
        break;
    case Fault::CursorRepeated:
        body["has_more"] = true;
        // Without a cursor in the request, the answer names offset 0, which leads back to the
        // first page.
        body["next_cursor"] = cursor ? cursor->toStdString() : std::string("0@") + snapshot_.toStdString();
        break;
    case Fault::SnapshotTooLong:
        body["snapshot"] = std::string(101, 's');
        break;
    case Fault::WrongLicense:
        body["license"] = "CC-BY-4.0";
        break;
    case Fault::CoverageBoxShort:
        body["coverage"][0]["bbox"] = Json::array({33.9, 27.55, 34.7});
        break;
    case Fault::PointOutsideCoverage:
        // Still a valid position, but east of the box's 34.7 and south of its 27.55.
        first["geometry"]["coordinates"] = Json::array({35.5, 27.0});
        break;
    case Fault::DuplicateId:
        features.push_back(first);
        break;
    case Fault::MalformedId:
        first["id"] = "osm:node:0123";
        break;
    case Fault::ThreeCoordinates:
        first["geometry"]["coordinates"].push_back(0.0);
        break;
    case Fault::LatitudeOutOfRange:
        // Index 1 is the latitude, as longitude comes first.
        first["geometry"]["coordinates"][1] = 91.0;
        break;
    case Fault::EmptyName:
        first["properties"]["name"] = "";
        break;
    case Fault::LongName:
        first["properties"]["name"] = std::string(251, 'n');
        break;
    case Fault::PlainHttpSource:
        first["properties"]["source_url"] = "http://www.openstreetmap.org/node/1";
        break;
    case Fault::SourceWithUserInfo:
        first["properties"]["source_url"] = "https://user@www.openstreetmap.org/node/1";
        break;
    case Fault::TooManyKinds:
        first["properties"]["features"] = Json(std::vector<std::string>(51, "reef"));
        break;
    case Fault::Oversized:
        // The padding alone is 4 MiB (4 * 1024 * 1024), so the whole body is larger whatever the
        // page holds.
        first["properties"]["padding"] = std::string(4194304, 'x');
        break;
    // An unbroken answer drops the feature added above for an empty page. The test looks at page,
    // which was copied into the body and has stayed unchanged.
    default:
        if (page.empty()) features.clear();
        break;
    }
    return shaped(LocalService::json(200, body));
}

}  // namespace thxservice
