// The fixture species search: a few Red Sea species with German and English common names.

#include "gbif_endpoints.h"

#include <utility>

namespace thxservice {

using thalassix::Json;

namespace {

// One species with its UTF-8 names; the search looks through all three of them.
struct FixtureSpecies {
    long long key;
    const char* canonical;
    const char* german;
    const char* english;
};

constexpr FixtureSpecies kSpecies[] = {
    {2389734, "Pterois miles", "Indischer Rotfeuerfisch", "Devil firefish"},
    {2415046, "Chelonia mydas", "Suppenschildkröte", "Green sea turtle"},
    {5217396, "Cheilinus undulatus", "Napoleon-Lippfisch", "Humphead wrasse"},
    {2418181, "Carcharhinus longimanus", "Weißspitzen-Hochseehai", "Oceanic whitetip shark"},
    {2392478, "Amphiprion bicinctus", "Rotmeer-Anemonenfisch", "Red Sea clownfish"},
    {2420714, "Tursiops truncatus", "Großer Tümmler", "Common bottlenose dolphin"},
};

// "key" and "nubKey" differ on purpose of the data: 2389734 is served with key 102389734, so the
// two cannot be mistaken for each other. The third common name is a bare dash in another language.
Json result(const FixtureSpecies& species) {
    return Json{{"key", species.key + 100000000},
                {"nubKey", species.key},
                {"canonicalName", species.canonical},
                {"rank", "SPECIES"},
                {"kingdom", "Animalia"},
                {"vernacularNames", Json::array({Json{{"vernacularName", species.german}, {"language", "deu"}},
                                                 Json{{"vernacularName", species.english}, {"language", "eng"}},
                                                 Json{{"vernacularName", "—"}, {"language", "fra"}}})}};
}

}  // namespace

// The handler holds a pointer to this object, which must outlive the route's use.
SpeciesEndpoints::SpeciesEndpoints(LocalService& service) {
    service.route(
        "GET", QStringLiteral("/species/search"),
        [this](const HttpRequest& request, LocalService&) { return answer(request); }, LocalService::kSmallBody);
}

// Shares result() with the search, so an unbroken answer to an empty query holds this same list.
Json SpeciesEndpoints::fixtureResults() {
    Json results = Json::array();
    for (const FixtureSpecies& species : kSpecies) results.push_back(result(species));
    return results;
}

// A preset raw body wins over a fault, and a fault over the search. The request is counted and
// kept before any of these, so broken answers are recorded too.
HttpResponse SpeciesEndpoints::answer(const HttpRequest& request) {
    ++requests_;
    last_ = request;
    // All switches are cleared by the request that reads them; a fault set together with a raw
    // body is used up without showing.
    const Fault fault = std::exchange(fault_, Fault::None);
    const int delay = std::exchange(delayMs_, 0);
    const auto shaped = [delay](HttpResponse response) {
        response.headDelayMs = delay;
        return response;
    };
    if (auto raw = std::exchange(raw_, std::nullopt))
        return shaped(HttpResponse::text(200, std::move(*raw), "application/json"));
    if (fault == Fault::Unavailable) return shaped(LocalService::error(503, QStringLiteral("unavailable")));
    if (fault == Fault::NotJson) return shaped(HttpResponse::text(200, "<html>busy</html>", "application/json"));
    if (fault == Fault::Redirect) {
        HttpResponse moved = HttpResponse::text(302, "");
        // The target is fixed and does not carry over the query of the request.
        moved.headers.append(qMakePair(QByteArray("Location"), QByteArray("/api/v1/species/search?q=Pterois")));
        return shaped(moved);
    }

    const QString query = queryValue(request.query, QStringLiteral("q")).value_or(QString()).trimmed().toLower();
    Json results = Json::array();
    for (const FixtureSpecies& species : kSpecies) {
        // The spaces keep the last word of one name from running into the next. "rot" finds two
        // species through their German names, Rotfeuerfisch and Rotmeer-Anemonenfisch, and an
        // empty query finds all.
        const QString haystack = QString::fromUtf8(species.canonical) + QLatin1Char(' ') +
                                 QString::fromUtf8(species.german) + QLatin1Char(' ') +
                                 QString::fromUtf8(species.english);
        if (haystack.toLower().contains(query)) results.push_back(result(species));
    }
    // The request's own paging values are not read: the few species fit within one page of 20, so
    // each answer is the last.
    Json body{{"offset", 0}, {"limit", 20}, {"endOfRecords", true}, {"count", results.size()}, {"results", results}};
    // The padding alone is 1 MiB, added to an otherwise normal body.
    if (fault == Fault::Oversized) body["padding"] = std::string(1048576, 'x');
    return shaped(LocalService::json(200, body));
}

}  // namespace thxservice
