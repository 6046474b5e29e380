// The species lookup: the GBIF request, the answer's rules, shared lookups and the query cache.

#include "map/gbif_search.h"

#include "map/form_encoding.h"

#include "core/errors.h"
#include "core/event_loop_await.h"
#include "core/json.h"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QPromise>
#include <QUrl>

#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace thalassix {

namespace {

// Looks up species by name at the GBIF service and turns the JSON answer into `MapSpecies`
// records. A search is validated, then answered from the cache, from an identical lookup already
// running, or by a new request whose body is read in chunks under a size limit and then filtered.
// Cache, running lookups, client and the closed flag live in one shared state that the coroutines
// hold themselves. Closing sets the flag, which refuses later searches and keeps late results out
// of the cache.
constexpr int kMinQuery = 2;
constexpr int kMaxQuery = 100;
constexpr std::size_t kExamined = 100;
constexpr std::size_t kMaxFoundSpecies = 20;
constexpr std::size_t kMaxNames = 8;
constexpr qsizetype kMaxCanonical = 250;
constexpr qsizetype kMaxVernacular = 150;

QString withoutTrailingSlash(QString url) {
    while (url.endsWith(QLatin1Char('/'))) url.chop(1);
    return url;
}

// A variable that is set but empty counts as unset, so the fallback applies.
QString environmentOr(const char* name, const char* fallback) {
    const QString value = qEnvironmentVariable(name);
    return withoutTrailingSlash(value.isEmpty() ? QString::fromLatin1(fallback) : value);
}

// https, or plain http only to this machine (tests and the local service).
bool usableBase(const QString& baseUrl) {
    const QUrl url(baseUrl, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() || !url.userInfo().isEmpty()) return false;
    if (url.scheme() == QLatin1String("https")) return true;
    return url.scheme() == QLatin1String("http") && url.host() == QLatin1String("127.0.0.1");
}

bool textOfLength(const Json& object, const char* key, qsizetype most) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return false;
    // The length is counted in UTF-16 units, not bytes: "ä" is two bytes of UTF-8 but counts as
    // one, and a character outside the basic plane counts as two.
    const qsizetype length = QString::fromStdString(found->get<std::string>()).size();
    return length >= 1 && length <= most;
}

// Folds two- and three-letter codes into the "de" and "en" that `MapSpecies::label` compares
// against; a name in another language is dropped by the caller.
std::optional<std::string> nameLanguage(const Json& entry) {
    const auto found = entry.find("language");
    if (found == entry.end() || !found->is_string()) return std::nullopt;
    const std::string& code = found->get_ref<const std::string&>();
    if (code == "de" || code == "deu" || code == "ger") return std::string("de");
    if (code == "en" || code == "eng") return std::string("en");
    return std::nullopt;
}

// The result's GBIF key: `nubKey`, or `key` when `nubKey` is absent or null; none unless a positive integer.
std::optional<std::int64_t> resultKey(const Json& result) {
    auto found = result.find("nubKey");
    // Only an absent or null `nubKey` falls back to `key`. A `nubKey` of 0 or of text yields no
    // key at all, even when `key` is good.
    if (found == result.end() || found->is_null()) found = result.find("key");
    if (found == result.end()) return std::nullopt;
    if (found->is_number_unsigned()) {
        const auto value = found->get<std::uint64_t>();
        // Values above INT64_MAX are refused before the cast, which would otherwise turn them
        // negative.
        if (value == 0 || value > std::uint64_t(INT64_MAX)) return std::nullopt;
        return std::int64_t(value);
    }
    if (found->is_number_integer() && found->get<std::int64_t>() > 0) return found->get<std::int64_t>();
    return std::nullopt;
}

}  // namespace

GbifSettings configuredGbifSettings() {
    return {environmentOr("THALASSIX_GBIF_API_URL", "https://api.gbif.org"),
            environmentOr("THALASSIX_GBIF_WEB_URL", "https://www.gbif.org"),
            environmentOr("THALASSIX_SERVICE_URL", "https://api.thalassix.app")};
}

// Held by shared pointer and passed to the coroutines by value, so a lookup still running when the
// search object is destroyed keeps valid state.
struct GbifSpeciesSearch::State {
    GbifSettings settings;
    ClientFactory factory;
    std::shared_ptr<PackageDownloadClient> client;
    bool closed = false;
    // In the order stored; the first is evicted when the 51st arrives.
    std::vector<std::pair<QString, std::vector<MapSpecies>>> cache;
    // One running request and its outcome. `done` carries no result, it only signals that either
    // `species` or `failure` is set, so both must be final before it finishes.
    struct Lookup {
        QPromise<void> done;
        std::vector<MapSpecies> species;
        std::exception_ptr failure;
    };
    // Keyed like the cache by the trimmed, lower-cased query, so "Orca" and " orca" share one
    // request, sent with the spelling of whichever came first.
    std::map<QString, std::shared_ptr<Lookup>> pending;
};

GbifSpeciesSearch::GbifSpeciesSearch(GbifSettings settings, ClientFactory factory) : state_(std::make_shared<State>()) {
    settings.apiBase = withoutTrailingSlash(settings.apiBase);
    settings.websiteBase = withoutTrailingSlash(settings.websiteBase);
    settings.serviceBase = withoutTrailingSlash(settings.serviceBase);
    state_->settings = std::move(settings);
    state_->factory = factory ? std::move(factory) : ClientFactory([] {
        return std::shared_ptr<PackageDownloadClient>(makeNetworkPackageDownloadClient(
            {std::chrono::milliseconds(15000), std::chrono::milliseconds(15000), std::chrono::milliseconds(15000)}));
    });
}

GbifSpeciesSearch::~GbifSpeciesSearch() { close(); }

int GbifSpeciesSearch::cachedQueries() const { return int(state_->cache.size()); }

// The flag is set before the client is closed, so that a request ended by the closing finds it set
// and reports the source as unavailable. Running lookups stay in `pending`; each removes its own
// entry when it ends.
void GbifSpeciesSearch::close() {
    state_->closed = true;
    state_->cache.clear();
    if (state_->client) state_->client->close();
}

// For "blue whale" the query part becomes q=blue+whale&rank=SPECIES&limit=20.
QString GbifSpeciesSearch::requestUrl(const GbifSettings& settings, const QString& trimmedQuery) {
    return withoutTrailingSlash(settings.apiBase) + QStringLiteral("/v1/species/search?q=") +
           formEncoded(trimmedQuery) + QStringLiteral("&rank=SPECIES&limit=20");
}

// An answer from the cache, or a refusal of the query, still reaches the caller from the event loop.
QCoro::Task<std::vector<MapSpecies>> GbifSpeciesSearch::search(QString query) {
    return settled(run(state_, std::move(query)));
}

QCoro::Task<std::vector<MapSpecies>> GbifSpeciesSearch::run(std::shared_ptr<State> state, QString query) {
    const QString trimmed = query.trimmed();
    bool control = false;
    // Trimming has already removed tabs and line breaks at the ends, so this finds control
    // characters left inside the query.
    for (const QChar c : trimmed)
        if (c.unicode() <= 0x1F || c.unicode() == 0x7F) control = true;
    // A closed search gives the same error code as a bad query. The limits apply to the trimmed
    // text: " a " has length 1 and is refused.
    require(!state->closed && trimmed.size() >= kMinQuery && trimmed.size() <= kMaxQuery && !control,
            "invalid_species_query");
    const QString key = trimmed.toLower();

    for (const auto& [stored, species] : state->cache)
        if (stored == key) co_return species;

    if (const auto running = state->pending.find(key); running != state->pending.end()) {
        // The same lookup is under way: share its outcome.
        const std::shared_ptr<State::Lookup> lookup = running->second;
        auto done = onEventLoop(lookup->done.future());
        co_await done;
        if (lookup->failure) std::rethrow_exception(lookup->failure);
        // Copied rather than moved, since other sharers and the starter may still read the same
        // list.
        std::vector<MapSpecies> shared = lookup->species;
        co_return shared;
    }

    const auto lookup = std::make_shared<State::Lookup>();
    lookup->done.start();
    // Registered before the first suspension, with none since the check of `pending`, so a second
    // identical search on this event loop finds the entry instead of sending its own request.
    state->pending.emplace(key, lookup);
    try {
        auto fetching = fetch(state, trimmed);
        lookup->species = co_await fetching;
    } catch (...) {
        // Kept instead of passed on at once, because the entry must still be removed and the
        // sharers woken; otherwise they would wait on a lookup that never finishes.
        lookup->failure = std::current_exception();
    }
    // Removed on failure too. Failures are not cached, so the next search for this text sends a
    // new request.
    state->pending.erase(key);
    if (!lookup->failure && !state->closed) {
        // Eviction goes by age of storing; a cache hit does not move an entry back.
        if (state->cache.size() >= std::size_t(kCacheEntries)) state->cache.erase(state->cache.begin());
        state->cache.emplace_back(key, lookup->species);
    }
    lookup->done.finish();
    if (lookup->failure) std::rethrow_exception(lookup->failure);
    // A copy: the sharers read the lookup's list after this answer has left.
    std::vector<MapSpecies> answer = lookup->species;
    co_return answer;
}

QCoro::Task<std::vector<MapSpecies>> GbifSpeciesSearch::fetch(std::shared_ptr<State> state, QString trimmedQuery) {
    // Checked before a client is made, so an unusable address causes no request.
    require(usableBase(state->settings.apiBase), "species_source_unavailable");
    if (!state->client) state->client = state->factory();
    // The first fetch creates the client and later ones reuse it; this local reference keeps it
    // alive across the suspensions below.
    const std::shared_ptr<PackageDownloadClient> client = state->client;
    const platform::HttpHeaders headers{
        {QStringLiteral("Accept"), QStringLiteral("application/json")},
        {QStringLiteral("User-Agent"),
         QStringLiteral("Thalassix/0.3 (+") + state->settings.serviceBase + QLatin1Char(')')}};

    QByteArray body;
    {
        std::unique_ptr<PackageDownloadAnswer> answer;
        try {
            auto answering = client->get(requestUrl(state->settings, trimmedQuery), headers);
            answer = co_await answering;
        } catch (...) {
            // A client closed under the request says why it ended.
            require(!state->closed, "species_source_unavailable");
            throw;
        }
        require(answer->status() == 200, "species_source_unavailable");
        // Leaving this block drops the answer, which cancels whatever of the body is still coming.
        for (;;) {
            QByteArray chunk;
            try {
                auto reading = answer->next();
                chunk = co_await reading;
            } catch (...) {
                require(!state->closed, "species_source_unavailable");
                throw;
            }
            // An empty chunk marks the end of the body.
            if (chunk.isEmpty()) break;
            require(!state->closed, "species_source_unavailable");
            // The size is tested before appending, so the body never grows past the limit; a body
            // of exactly `kMaxBody` bytes still passes.
            require(body.size() + chunk.size() <= kMaxBody, "species_source_invalid");
            appendWithin(body, chunk, kMaxBody);
        }
    }
    co_return readAnswer(body, state->settings.websiteBase);
}

std::vector<MapSpecies> GbifSpeciesSearch::readAnswer(const QByteArray& body, const QString& websiteBase) {
    const Json document = parseJson(body);
    require(document.is_object() && document.contains("results") && document["results"].is_array(),
            "species_source_invalid");
    const Json& results = document["results"];
    const std::string website = withoutTrailingSlash(websiteBase).toStdString();

    std::vector<MapSpecies> species;
    std::set<std::int64_t> taken;
    // Skipped results count towards the 100 examined but not towards the 20 kept.
    for (std::size_t i = 0; i < results.size() && i < kExamined && species.size() < kMaxFoundSpecies; ++i) {
        const Json& result = results[i];
        if (!result.is_object()) continue;
        const std::optional<std::int64_t> key = resultKey(result);
        if (!key || !textOfLength(result, "canonicalName", kMaxCanonical)) continue;
        const auto rank = result.find("rank");
        if (rank == result.end() || *rank != "SPECIES") continue;
        // The key is claimed only after the other checks, so a result rejected for its rank does
        // not block a later valid one with the same key. Among valid duplicates the first wins.
        if (!taken.insert(*key).second) continue;

        Json names = Json::array();
        const auto vernacular = result.find("vernacularNames");
        if (vernacular != result.end() && vernacular->is_array()) {
            for (const Json& entry : *vernacular) {
                // Counts only accepted names, so entries in other languages do not use up the
                // eight places.
                if (names.size() >= kMaxNames) break;
                if (!entry.is_object()) continue;
                const std::optional<std::string> language = nameLanguage(entry);
                if (!language || !textOfLength(entry, "vernacularName", kMaxVernacular)) continue;
                names.push_back(Json{{"language", *language}, {"name", entry["vernacularName"]}});
            }
        }
        // Key 42 gives the id "gbif:42" and a source address ending in "/species/42".
        const std::string decimal = std::to_string(*key);
        species.emplace_back(Json{{"id", "gbif:" + decimal},
                                  {"scientific_name", result["canonicalName"]},
                                  {"vernacular_names", std::move(names)},
                                  {"source_url", website + "/species/" + decimal},
                                  {"basis", "global_name_search"},
                                  {"regional_evidence", false},
                                  {"images", Json::array()}});
    }
    return species;
}

}  // namespace thalassix
