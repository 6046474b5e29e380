// The site catalog search: the request, the answer's rules, the page cache and cancellation.

#include "map/map_catalog_search.h"

#include "map/form_encoding.h"

#include "core/errors.h"
#include "core/event_loop_await.h"

#include <QRegularExpression>
#include <QUrl>

#include <chrono>
#include <cmath>
#include <set>
#include <string>

namespace thalassix {

namespace {

constexpr int kQueryBytes = 400;
constexpr int kCursorChars = 2048;
constexpr std::size_t kMaxFeatures = 100;
constexpr std::size_t kMaxCoverage = 1000;

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Trims the blanks the catalog ignores (white space at both ends).
QString trimmed(const QString& text) { return text.trimmed(); }

// Every check on an answer goes through here, so one broken rule anywhere refuses the whole page
// with the same code.
void rule(bool condition) { require(condition, "invalid_catalog_response"); }

// Counts UTF-16 units, so a character outside the Basic Multilingual Plane counts as two. The
// value must already be known to be a string, because `get` throws on other types; callers test
// the type first.
qsizetype utf16Length(const Json& text) { return QString::fromStdString(text.get<std::string>()).size(); }

bool isText(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

bool finiteNumber(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

bool isBox(const Json& value) {
    if (!value.is_array() || value.size() != 4) return false;
    for (const Json& n : value)
        if (!finiteNumber(n)) return false;
    return true;
}

// The box order is west, south, east, north, and points on an edge count as inside. With the box
// [10, 40, 20, 50], longitude 20 and latitude 40 match, while longitude 20.1 does not.
bool inBox(const Json& box, double longitude, double latitude) {
    return box[0].get<double>() <= longitude && longitude <= box[2].get<double>() && box[1].get<double>() <= latitude &&
           latitude <= box[3].get<double>();
}

// An address that carries a user name or password before the host is refused, as is one without a
// host.
bool httpsSource(const Json& value) {
    if (!value.is_string() || utf16Length(value) > 1500) return false;
    const QUrl url(QString::fromStdString(value.get<std::string>()), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() && url.userInfo().isEmpty();
}

bool checkedBase(const QString& baseUrl) {
    const QUrl url(baseUrl, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    // Plain http only to this machine (tests and the local service).
    return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1");
}

}  // namespace

// The coroutine holds this through a shared pointer, so a run that is still suspended keeps valid
// state after the search object is gone and can see that `closed` was set.
struct MapCatalogSearch::State {
    QString baseUrl;
    ClientFactory factory;
    Clock clock;
    std::shared_ptr<PackageDownloadClient> client;
    bool closed = false;
    // Raised by every accepted search and by every cancel. A run remembers its own value and knows
    // it has been superseded once the two differ.
    std::int64_t generation = 0;
    bool running = false;
    struct Entry {
        QString url;
        std::int64_t storedAt;
        MapCatalogResult result;
    };
    // In order of first insertion, which makes the front the one to evict. Refreshing an entry
    // does not move it.
    std::vector<Entry> cache;
};

// Trailing slashes are stripped because `requestUrl` appends a path that starts with one. No
// client is made here; `run` calls the factory when it first needs one.
MapCatalogSearch::MapCatalogSearch(QString baseUrl, ClientFactory factory, Clock clock)
    : state_(std::make_shared<State>()) {
    while (baseUrl.endsWith(QLatin1Char('/'))) baseUrl.chop(1);
    state_->baseUrl = std::move(baseUrl);
    state_->factory = factory ? std::move(factory) : ClientFactory([] {
        return std::shared_ptr<PackageDownloadClient>(makeNetworkPackageDownloadClient(
            {std::chrono::milliseconds(15000), std::chrono::milliseconds(15000), std::chrono::milliseconds(15000)}));
    });
    // A steady clock keeps changes of the system time from expiring cached pages early or holding
    // them too long.
    state_->clock = clock ? std::move(clock) : Clock(steadyMicros);
}

MapCatalogSearch::~MapCatalogSearch() { close(); }

int MapCatalogSearch::cachedPages() const { return int(state_->cache.size()); }

// The result doubles as the cache key, so the parameters keep a fixed order and the query is
// trimmed: " reef " and "reef" share one page. The box spans the whole world, leaving the text,
// the kind and the cursor to narrow the search.
QString MapCatalogSearch::requestUrl(const QString& baseUrl, const std::optional<QString>& cursor, const QString& query,
                                     bool wrecksOnly) {
    QString url = baseUrl + QStringLiteral("/api/v1/catalog/sites?bbox=") +
                  formEncoded(QStringLiteral("-180.0,-90.0,180.0,90.0")) + QStringLiteral("&q=") +
                  formEncoded(trimmed(query)) + QStringLiteral("&limit=100");
    if (wrecksOnly) url += QStringLiteral("&kind=wreck");
    if (cursor) url += QStringLiteral("&cursor=") + formEncoded(*cursor);
    return url;
}

QCoro::Task<MapCatalogResult> MapCatalogSearch::search(std::optional<QString> cursor, QString query, bool wrecksOnly) {
    // A refusal given at once still reaches the caller from the event loop.
    return settled(run(state_, std::move(cursor), std::move(query), wrecksOnly));
}

// Raising the generation makes the suspended run fail with "catalog_cancelled" at its next check,
// even if the closed client still hands over data.
void MapCatalogSearch::cancel() {
    ++state_->generation;
    // Closing the client aborts its running request; the next search makes a new one.
    if (state_->running && state_->client) {
        state_->client->close();
        state_->client.reset();
    }
    // Must be cleared here, because the abandoned run's guard no longer matches the generation and
    // will leave the flag alone.
    state_->running = false;
}

// `cancel` drops the client only while a request runs, so an idle one is closed separately below.
// Calling this twice does no harm, which matters because the destructor calls it again.
void MapCatalogSearch::close() {
    state_->closed = true;
    cancel();
    state_->cache.clear();
    if (state_->client) state_->client->close();
    state_->client.reset();
}

QCoro::Task<MapCatalogResult> MapCatalogSearch::run(std::shared_ptr<State> state, std::optional<QString> cursor,
                                                    QString query, bool wrecksOnly) {
    // Tested on the untrimmed query, so "reef" followed by a line break is refused although
    // trimming would have removed the break.
    bool control = false;
    for (const QChar c : query)
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F) control = true;
    // The query limit counts UTF-8 bytes after trimming: 200 two-byte letters fit, 201 do not. A
    // refusal here comes before the generation is raised and so leaves a running request
    // undisturbed.
    require(!state->closed && trimmed(query).toUtf8().size() <= kQueryBytes && !control &&
                (!cursor || cursor->size() <= kCursorChars),
            "invalid_catalog_query");

    // From here on the new search replaces the running one, even when its own answer then comes
    // from the cache.
    ++state->generation;
    if (state->running && state->client) {
        state->client->close();
        state->client.reset();
    }
    const std::int64_t generation = state->generation;
    require(checkedBase(state->baseUrl), "catalog_unavailable");
    const QString url = requestUrl(state->baseUrl, cursor, query, wrecksOnly);

    // A page stored at second 100 is served until just before second 400; at exactly 300 s of age
    // it is fetched again.
    for (const State::Entry& entry : state->cache)
        if (entry.url == url && state->clock() - entry.storedAt < kCacheMicros) co_return entry.result;

    if (!state->client) state->client = state->factory();
    // This copy keeps the client alive across the awaits, since `cancel` or a newer search may
    // reset the shared one meanwhile.
    std::shared_ptr<PackageDownloadClient> client = state->client;
    state->running = true;
    // Clears the flag on success and on every exception, but only for the latest run: if run 5 was
    // replaced by run 6, the end of run 5 must not mark run 6 as finished.
    struct Running {
        State& s;
        std::int64_t generation;
        ~Running() {
            if (s.generation == generation) s.running = false;
        }
    } running{*state, generation};

    const auto stale = [&] { return state->closed || state->generation != generation; };
    QByteArray body;
    {
        auto answering = client->get(url, {{QStringLiteral("Accept"), QStringLiteral("application/json")}});
        std::unique_ptr<PackageDownloadAnswer> answer = co_await answering;
        // Tested before the general status check, which would otherwise report an expired cursor
        // as "catalog_unavailable".
        require(answer->status() != 409, "catalog_cursor_expired");
        require(answer->status() == 200, "catalog_unavailable");
        for (;;) {
            auto reading = answer->next();
            const QByteArray chunk = co_await reading;
            if (chunk.isEmpty()) break;
            require(!stale(), "catalog_cancelled");
            // The size is checked before the chunk is added, so the body never grows past the cap;
            // exactly 4194304 bytes still pass.
            require(body.size() + chunk.size() <= kMaxBody, "invalid_catalog_response");
            appendWithin(body, chunk, kMaxBody);
        }
        // A cancellation during the last read leaves the loop through the empty chunk without
        // reaching the check inside, so it is repeated before anything is parsed or cached.
        require(!stale(), "catalog_cancelled");
    }

    // Parsing and checking come before the cache is touched, so a refused answer is never stored.
    MapCatalogResult result = readAnswer(parseJson(body), cursor);
    if (state->cache.size() >= std::size_t(kCacheEntries)) state->cache.erase(state->cache.begin());
    bool stored = false;
    // An expired page for the same address is overwritten in place, so no address is held twice.
    for (State::Entry& entry : state->cache) {
        if (entry.url == url) {
            entry.storedAt = state->clock();
            entry.result = result;
            stored = true;
        }
    }
    if (!stored) state->cache.push_back({url, state->clock(), result});
    co_return result;
}

MapCatalogResult MapCatalogSearch::readAnswer(const Json& answer, const std::optional<QString>& cursor) {
    rule(answer.is_object());
    rule(isText(answer, "type") && answer["type"] == "FeatureCollection");
    rule(answer.contains("features") && answer["features"].is_array() && answer["features"].size() <= kMaxFeatures);
    rule(answer.contains("coverage") && answer["coverage"].is_array() && answer["coverage"].size() <= kMaxCoverage);
    // Only an explicit `false` is accepted; an answer that claims complete coverage is refused.
    rule(answer.contains("coverage_complete") && answer["coverage_complete"].is_boolean() &&
         !answer["coverage_complete"].get<bool>());
    const auto next = answer.find("next_cursor");
    const bool hasNext = next != answer.end() && !next->is_null();
    if (hasNext) {
        rule(next->is_string() && utf16Length(*next) <= kCursorChars);
        // A next cursor equal to the requested one would make a caller that follows cursors load
        // the same page forever.
        rule(!cursor || QString::fromStdString(next->get<std::string>()) != *cursor);
    }
    // `has_more` must agree with the cursor: true needs one, false needs it missing or null.
    rule(answer.contains("has_more") && answer["has_more"].is_boolean() && answer["has_more"].get<bool>() == hasNext);
    rule(isText(answer, "snapshot") && utf16Length(answer["snapshot"]) <= 100);
    rule(isText(answer, "license") && answer["license"] == "ODbL-1.0");

    MapCatalogResult result;
    // Coverage is read before the features because each site takes its region from these entries.
    for (const Json& entry : answer["coverage"]) {
        rule(entry.is_object() && isText(entry, "region") && utf16Length(entry["region"]) <= 250);
        rule(entry.contains("bbox") && isBox(entry["bbox"]));
        result.coverage.push_back(entry);
    }

    // The whole id must match: "osm:way:42" passes, while "osm:node:0" and "osm:node:042" fail on
    // the leading zero.
    static const QRegularExpression idPattern(
        QRegularExpression::anchoredPattern(QStringLiteral("osm:(node|way|relation):[1-9][0-9]*")));
    std::set<std::string> seen;
    for (const Json& feature : answer["features"]) {
        rule(feature.is_object() && isText(feature, "type") && feature["type"] == "Feature");
        rule(feature.contains("geometry") && feature["geometry"].is_object());
        const Json& geometry = feature["geometry"];
        rule(isText(geometry, "type") && geometry["type"] == "Point");
        rule(geometry.contains("coordinates") && geometry["coordinates"].is_array() &&
             geometry["coordinates"].size() == 2);
        const Json& point = geometry["coordinates"];
        rule(finiteNumber(point[0]) && finiteNumber(point[1]));
        const double longitude = point[0].get<double>();
        const double latitude = point[1].get<double>();
        rule(longitude >= -180.0 && longitude <= 180.0 && latitude >= -90.0 && latitude <= 90.0);
        rule(isText(feature, "id"));
        const std::string id = feature["id"].get<std::string>();
        // `insert` reports false for an id already seen, so a duplicate within the page refuses
        // the answer.
        rule(idPattern.match(QString::fromStdString(id)).hasMatch() && seen.insert(id).second);

        rule(feature.contains("properties") && feature["properties"].is_object());
        const Json& properties = feature["properties"];
        rule(isText(properties, "name") && utf16Length(properties["name"]) >= 1 &&
             utf16Length(properties["name"]) <= 250);
        rule(properties.contains("features") && properties["features"].is_array() &&
             properties["features"].size() <= 50);
        for (const Json& kind : properties["features"]) rule(kind.is_string() && utf16Length(kind) <= 100);
        rule(isText(properties, "description") && utf16Length(properties["description"]) <= 10000);
        rule(properties.contains("source_url") && httpsSource(properties["source_url"]));

        // The first entry that contains the point wins, so the answer's order decides where boxes
        // overlap. A site outside all of them refuses the page.
        const Json* region = nullptr;
        for (const Json& entry : result.coverage) {
            if (inBox(entry["bbox"], longitude, latitude)) {
                region = &entry;
                break;
            }
        }
        rule(region != nullptr);

        // The checked values are written over the copied properties, so an `id`, position or
        // `region` the properties bring along cannot replace them.
        Json data = properties;
        data["id"] = id;
        data["latitude"] = point[1];
        data["longitude"] = point[0];
        data["region"] = (*region)["region"];
        result.sites.emplace_back(std::move(data));
    }
    if (hasNext) result.nextCursor = QString::fromStdString(next->get<std::string>());
    result.snapshot = QString::fromStdString(answer["snapshot"].get<std::string>());
    return result;
}

}  // namespace thalassix
