// The species lookup against the loopback stand-in for GBIF: the request, the answer rules (a
// table of hostile answers), the filtering of results, the query cache and shared lookups.

#include "../rule_code.h"
#include "map/gbif_search.h"
#include "gbif_endpoints.h"
#include "local_service.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>

using namespace thalassix;
using thxservice::SpeciesEndpoints;
using thxtest::codeOf;
using thxtest::runTask;
using thxtest::waitUntil;

namespace {

// Each test gets its own service. `species` is built from `service`, so `service` must stay
// declared first. The fatal check in SetUp keeps a test body from running without a service.
class SpeciesSearchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.running()); }

    // The site address ends in a slash here and the expected source_url still has a single one
    // before `species`. The third address is the one that shows up in the user-agent header.
    GbifSettings settings() const {
        return {service.baseUrl() + QStringLiteral("/api"), QStringLiteral("https://www.gbif.org/"),
                QStringLiteral("https://api.thalassix.app")};
    }
    // Runs the coroutine to its end, so tests can be written as plain sequential code. A failed
    // lookup throws out of this call, which is what the tests wrapped in codeOf rely on.
    std::vector<MapSpecies> search(GbifSpeciesSearch& search, const QString& query) {
        return runTask(search.search(query), 20000);
    }

    thxservice::LocalService service;
    SpeciesEndpoints species{service};
};

QByteArray answerOf(const Json& results) { return QByteArray::fromStdString(writeJson(Json{{"results", results}})); }

// A body of exactly `size` bytes with an empty `results`.
QByteArray paddedBody(qsizetype size) {
    // The head takes 19 bytes and the tail 2, so a size of 1048576 leaves 1048555 letters of
    // padding. A size below 21 cannot be met, because the frame alone is that long.
    const QByteArray head = R"({"results":[],"p":")";
    const QByteArray tail = R"("})";
    return head + QByteArray(size - head.size() - tail.size(), 'x') + tail;
}

// Compares the request as it arrived and the species as serialised text, so the order of members
// and of names counts as well as the values. The blanks around the query must be gone before it is
// sent.
TEST_F(SpeciesSearchTest, SendsTheQueryAndBuildsSpeciesFromTheFixture) {
    GbifSpeciesSearch lookup(settings());
    const auto found = search(lookup, QStringLiteral("  Pterois  "));
    const thxservice::HttpRequest& request = species.lastRequest();
    EXPECT_EQ(request.path, QStringLiteral("/api/v1/species/search"));
    EXPECT_EQ(request.query, QStringLiteral("q=Pterois&rank=SPECIES&limit=20"));
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("user-agent"), "Thalassix/0.3 (+https://api.thalassix.app)");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(writeJson(found[0].data()),
              R"({"id":"gbif:2389734","scientific_name":"Pterois miles","vernacular_names":[)"
              R"({"language":"de","name":"Indischer Rotfeuerfisch"},{"language":"en","name":"Devil firefish"}],)"
              R"("source_url":"https://www.gbif.org/species/2389734","basis":"global_name_search",)"
              R"("regional_evidence":false,"images":[]})");

    // Blanks inside the query are sent form-encoded, umlauts in UTF-8.
    search(lookup, QStringLiteral("Großer Tümmler"));
    // `target` is compared in its encoded form: ß becomes the bytes C3 9F, ü becomes C3 BC, and
    // the blank between the words a plus sign.
    EXPECT_EQ(species.lastRequest().target, "/api/v1/species/search?q=Gro%C3%9Fer+T%C3%BCmmler&rank=SPECIES&limit=20");
}

TEST_F(SpeciesSearchTest, RefusesQueriesOutsideTheRules) {
    GbifSpeciesSearch lookup(settings());
    // Each refused row breaks one rule: " a " trims to a single character, 101 letters are one
    // over the limit, and tab and 0x7F are control characters. The control characters follow "ab"
    // so that length cannot be the cause, and the tab sits inside, where trimming does not reach
    // it.
    const struct {
        QString query;
        const char* code;
    } cases[] = {
        {QStringLiteral(" a "), "invalid_species_query"},
        {QString(101, QLatin1Char('a')), "invalid_species_query"},
        {QStringLiteral("ab\tcd"), "invalid_species_query"},
        {QStringLiteral("ab") + QChar(0x7F), "invalid_species_query"},
        {QString(100, QLatin1Char('a')), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(codeOf([&] { search(lookup, c.query); }), c.code) << c.query.toStdString();
    // Only the row with 100 letters reached the service; the four refused queries end before a
    // request is made.
    EXPECT_EQ(species.requests(), 1);
    lookup.close();
    // After close() even a valid query is refused, with the same code and again without a request.
    EXPECT_EQ(codeOf([&] { search(lookup, QStringLiteral("Pterois")); }), "invalid_species_query");
    EXPECT_EQ(species.requests(), 1);
}

TEST_F(SpeciesSearchTest, HostileAnswersFailWithTheirCodeAndLeaveNoCacheEntry) {
    // The rows share one lookup and one query text, so the row that succeeds must stay last. Its
    // answer is cached, and a row after it would be served from the cache without meeting its
    // prepared answer.
    const struct {
        const char* what;
        SpeciesEndpoints::Fault fault;
        QByteArray body;
        const char* code;
    } cases[] = {
        {"503", SpeciesEndpoints::Fault::Unavailable, {}, "species_source_unavailable"},
        {"redirect not followed", SpeciesEndpoints::Fault::Redirect, {}, "species_source_unavailable"},
        {"beyond 1 MiB", SpeciesEndpoints::Fault::Oversized, {}, "species_source_invalid"},
        {"one byte beyond 1 MiB", {}, paddedBody(1048577), "species_source_invalid"},
        {"an array", {}, "[]", "species_source_invalid"},
        {"no results", {}, R"({"count":0})", "species_source_invalid"},
        {"results an object", {}, R"({"results":{}})", "species_source_invalid"},
        {"results null", {}, R"({"results":null})", "species_source_invalid"},
        {"not JSON", SpeciesEndpoints::Fault::NotJson, {}, "<other>"},
        {"not UTF-8", {}, "{\"results\":[],\"x\":\"\xff\"}", "<other>"},
        {"exactly 1 MiB", {}, paddedBody(1048576), ""},
    };
    GbifSpeciesSearch lookup(settings());
    for (const auto& c : cases) {
        // Fault rows carry no body, so there is nothing to queue for them. Rows with a body leave
        // the fault at its zero value.
        if (!c.body.isEmpty()) species.answerNext(c.body);
        species.breakNext(c.fault);
        EXPECT_EQ(codeOf([&] { search(lookup, QStringLiteral("Chelonia")); }), c.code) << c.what;
        // An empty code marks the row that succeeds; its first character is the terminator, so the
        // check for an empty cache is skipped for it.
        if (*c.code) {
            EXPECT_EQ(lookup.cachedQueries(), 0) << c.what;
        }
    }
    // Exactly one request per row shows that no failure was cached and none was retried behind the
    // caller's back.
    EXPECT_EQ(species.requests(), int(std::size(cases)));
}

TEST_F(SpeciesSearchTest, SkipsResultsThatBreakTheRules) {
    // Starts from a result that passes the rules and overrides single members, so a skipped entry
    // can be traced to the one value changed.
    const auto usable = [](Json changes) {
        Json result{{"nubKey", 7}, {"key", 8}, {"canonicalName", "Genus species"}, {"rank", "SPECIES"}};
        for (auto& [k, v] : changes.items()) result[k] = v;
        return result;
    };
    // Two species survive. A null nubKey falls back to `key`, giving 123, while zero, negative,
    // fractional or text values drop the result although `key` holds 8. The other survivor is 42,
    // listed twice.
    const Json results = Json::array({
        usable({{"nubKey", 0}}), usable({{"nubKey", -3}}), usable({{"nubKey", "9"}}),  // not replaced by `key`
        usable({{"nubKey", 1.5}}), usable({{"nubKey", nullptr}, {"key", 123}}), usable({{"canonicalName", ""}}),
        usable({{"canonicalName", std::string(251, 'c')}}), usable({{"rank", "GENUS"}}), usable({{"rank", "species"}}),
        "not an object",
        usable({{"nubKey", 42},
                {"vernacularNames", Json::array({Json{{"language", "DE"}, {"vernacularName", "capitals"}},
                                                 Json{{"language", "fra"}, {"vernacularName", "autre"}},
                                                 Json{{"language", "ger"}, {"vernacularName", std::string(151, 'l')}},
                                                 Json{{"language", "ger"}, {"vernacularName", std::string(150, 'l')}},
                                                 "loose", Json{{"language", "en"}, {"vernacularName", ""}}})}}),
        usable({{"nubKey", 42}}),  // the same key again
    });
    // readAnswer is static and works on bytes alone, so this test needs no request.
    const auto found = GbifSpeciesSearch::readAnswer(answerOf(results), QStringLiteral("https://www.gbif.org"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].id(), "gbif:123");
    EXPECT_EQ(found[1].id(), "gbif:42");
    // Of the six names one remains: "DE" and "fra" are not accepted languages, 151 letters are too
    // long, "loose" is no object and the last name is empty. "ger" comes out as "de". Having a
    // name at all also shows that the first of the two results with key 42 was kept.
    EXPECT_EQ(writeJson(found[1].data()["vernacular_names"]),
              R"([{"language":"de","name":")" + std::string(150, 'l') + R"("}])");

    // Twenty-five usable results give twenty species, each with at most eight names.
    Json many = Json::array();
    Json names = Json::array();
    // Even indexes are "deu" and odd ones "eng", all with the same text. Eight of the ten are
    // kept, so repeated names are not merged and only the limit cuts the list.
    for (int i = 0; i < 10; ++i) names.push_back(Json{{"language", i % 2 ? "eng" : "deu"}, {"vernacularName", "n"}});
    // The keys differ so that the duplicate rule cannot shorten the list; the cut at twenty leaves
    // "gbif:20" as the last one.
    for (int i = 1; i <= 25; ++i) many.push_back(usable({{"nubKey", i}, {"vernacularNames", names}}));
    const auto twenty = GbifSpeciesSearch::readAnswer(answerOf(many), QStringLiteral("https://www.gbif.org"));
    ASSERT_EQ(twenty.size(), 20u);
    EXPECT_EQ(twenty[19].id(), "gbif:20");
    EXPECT_EQ(twenty[0].data()["vernacular_names"].size(), 8u);

    // Only the first 100 results are looked at.
    Json late = Json::array();
    // The limit counts results looked at, not results kept: a hundred unusable ones use it up, and
    // the usable one at position 101 is never reached.
    for (int i = 0; i < 100; ++i) late.push_back(usable({{"rank", "GENUS"}}));
    late.push_back(usable({}));
    EXPECT_TRUE(GbifSpeciesSearch::readAnswer(answerOf(late), QStringLiteral("https://www.gbif.org")).empty());
}

TEST_F(SpeciesSearchTest, CachesFiftyQueriesWithoutRegardToLetterCase) {
    GbifSpeciesSearch lookup(settings());
    // The query is sent in the letter case it was typed in, while the cache finds it again trimmed
    // and without regard to case. The second call therefore makes no request.
    EXPECT_EQ(search(lookup, QStringLiteral("TURTLE")).size(), 1u);
    EXPECT_EQ(species.lastRequest().query, QStringLiteral("q=TURTLE&rank=SPECIES&limit=20"));
    EXPECT_EQ(search(lookup, QStringLiteral(" turtle")).size(), 1u);
    EXPECT_EQ(species.requests(), 1);

    // Forty-nine further queries, together with "turtle", fill the cache to its limit of fifty.
    for (int i = 1; i < 50; ++i) search(lookup, QStringLiteral("query %1").arg(i));
    EXPECT_EQ(lookup.cachedQueries(), 50);
    EXPECT_EQ(species.requests(), 50);
    search(lookup, QStringLiteral("query 50"));  // the fifty-first evicts "turtle"
    EXPECT_EQ(lookup.cachedQueries(), 50);
    // Still cached, so the count stays at 51. "turtle" was both stored first and unused for
    // longest, which means either order of eviction would satisfy this test.
    search(lookup, QStringLiteral("query 1"));
    EXPECT_EQ(species.requests(), 51);
    search(lookup, QStringLiteral("turtle"));
    EXPECT_EQ(species.requests(), 52);
}

TEST_F(SpeciesSearchTest, IdenticalLookupsShareOneRequest) {
    GbifSpeciesSearch lookup(settings());
    // The delay holds the first request open while the second lookup starts. Without it the second
    // could be answered from the cache and would prove nothing about sharing.
    species.delayNext(300);
    auto first = std::make_shared<std::optional<std::size_t>>();
    auto second = std::make_shared<std::optional<std::size_t>>();
    // The parameters are taken by value because a coroutine keeps copies of them in its frame,
    // whereas references to temporaries would dangle after the first suspension. The captured
    // `lookup` is reached through the lambda object, which has to outlive the tasks.
    const auto collect = [&lookup](QString query,
                                   std::shared_ptr<std::optional<std::size_t>> into) -> QCoro::Task<void> {
        auto found = co_await lookup.search(query);
        *into = found.size();
    };
    // A QCoro task starts running when it is called, so both lookups are under way before the wait
    // begins. The texts differ in case and in a trailing blank, yet count as identical.
    auto a = collect(QStringLiteral("Wrasse"), first);
    auto b = collect(QStringLiteral("wrasse "), second);
    ASSERT_TRUE(waitUntil([&] { return first->has_value() && second->has_value(); }, 20000));
    EXPECT_EQ(**first, 1u);
    EXPECT_EQ(**second, 1u);
    EXPECT_EQ(species.requests(), 1);

    // A shared failure reaches both, and the next lookup asks again.
    species.breakNext(SpeciesEndpoints::Fault::Unavailable);
    species.delayNext(300);
    auto codes = std::make_shared<std::vector<std::string>>();
    // Records one entry per lookup, an empty one on success. Another exception type would add no
    // entry, and the wait for two would then fail.
    const auto failing = [&lookup](QString query, std::shared_ptr<std::vector<std::string>> into) -> QCoro::Task<void> {
        try {
            co_await lookup.search(query);
            into->push_back("");
        } catch (const DataValidationException& e) {
            into->push_back(e.code().toStdString());
        }
    };
    auto c = failing(QStringLiteral("Shark"), codes);
    auto d = failing(QStringLiteral("SHARK"), codes);
    ASSERT_TRUE(waitUntil([&] { return codes->size() == 2; }, 20000));
    EXPECT_EQ(*codes, (std::vector<std::string>{"species_source_unavailable", "species_source_unavailable"}));
    EXPECT_EQ(species.requests(), 2);
    // The shared failure left no cache entry, so this lookup makes the third request and succeeds.
    EXPECT_EQ(search(lookup, QStringLiteral("shark")).size(), 1u);
    EXPECT_EQ(species.requests(), 3);
}

}  // namespace
