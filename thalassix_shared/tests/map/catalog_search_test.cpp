// The site catalog search against the fixture catalog of the local service: the request, the
// answer rules as one table of hostile answers, the page cache on a fake clock, and cancel/close.

#include "region_fixture.h"

#include "catalog_endpoints.h"
#include "map/map_catalog_search.h"
#include "local_service.h"

namespace thxmap {
namespace {

using thalassix::MapCatalogSearch;
using thxservice::CatalogEndpoints;
using Fault = CatalogEndpoints::Fault;

// Each test gets its own local service with the catalog endpoints on it and a clock that moves
// only when the test changes now_. The searches are made by makeSearch and talk to the service
// over HTTP; what they sent is read back from the service, and the count of catalog requests tells
// a cached page from a fetched one.
class CatalogSearchTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.running()); }

    std::unique_ptr<MapCatalogSearch> makeSearch() {
        // The clock is read through this at each call, so raising now_ ages the pages of a search
        // that already exists. The search must therefore not outlive the fixture.
        return std::make_unique<MapCatalogSearch>(service_.baseUrl(), MapCatalogSearch::ClientFactory(),
                                                  [this] { return now_; });
    }
    const thxservice::HttpRequest& lastRequest() const { return service_.requests().back(); }

    thxservice::LocalService service_;
    // Built from service_, so it has to be declared after it: members are initialised in the order
    // of their declaration.
    CatalogEndpoints catalog_{service_};
    // In microseconds: the cache test adds 1,000,000 for each second.
    std::int64_t now_ = 1000;
};

TEST_F(CatalogSearchTest, SendsThePublicRequestAndReadsThePage) {
    auto search = makeSearch();
    auto page = runTask(search->search(std::nullopt, QStringLiteral("  reef "), false), 20000);
    const auto& request = lastRequest();
    EXPECT_EQ(request.path, QStringLiteral("/api/v1/catalog/sites"));
    // Without a region the box spans the whole world, with its commas percent-encoded, and the
    // blanks around the query are gone.
    EXPECT_EQ(request.query, QStringLiteral("bbox=-180.0%2C-90.0%2C180.0%2C90.0&q=reef&limit=100"));
    EXPECT_EQ(request.header("accept"), "application/json");
    EXPECT_FALSE(request.hasHeader("authorization"));
    ASSERT_EQ(page.sites.size(), 5u);
    EXPECT_EQ(page.sites[0].data()["region"], "Sharm el-Sheikh");
    EXPECT_EQ(page.sites[0].id(), "osm:node:4100000001");
    EXPECT_DOUBLE_EQ(page.sites[0].latitude(), 27.7325);
    ASSERT_TRUE(page.nextCursor.has_value());
    EXPECT_EQ(page.snapshot, QStringLiteral("fixture-1"));

    auto next = runTask(search->search(page.nextCursor, QStringLiteral("reef"), false), 20000);
    EXPECT_FALSE(next.nextCursor.has_value());
    EXPECT_EQ(next.sites.size(), 2u);  // seven reefs, five a page
    // %40 is the encoded @, so the cursor sent is 5@fixture-1: the next page starts after the
    // first five reefs.
    EXPECT_TRUE(lastRequest().query.endsWith(QStringLiteral("&cursor=5%40fixture-1")));

    auto wrecks = runTask(search->search(std::nullopt, QString(), true), 20000);
    // An empty query still sends q, while kind appears only when wrecks are asked for.
    EXPECT_EQ(lastRequest().query, QStringLiteral("bbox=-180.0%2C-90.0%2C180.0%2C90.0&q=&limit=100&kind=wreck"));
    for (const auto& site : wrecks.sites) EXPECT_EQ(site.features().front(), "wreck");
}

TEST_F(CatalogSearchTest, QueryRules) {
    auto search = makeSearch();
    const QString exact(400, QLatin1Char('a'));
    // The limit of 400 characters applies after trimming: this text has 403 with its blanks and
    // passes.
    EXPECT_EQ(taskCode(search->search(std::nullopt, QStringLiteral("  ") + exact + QStringLiteral(" "), false)), "");
    EXPECT_EQ(taskCode(search->search(std::nullopt, exact + QLatin1Char('a'), false)), "invalid_catalog_query");
    // The tab stands at the end, where trimming could have removed it, yet the query is refused.
    EXPECT_EQ(taskCode(search->search(std::nullopt, QStringLiteral("reef\t"), false)), "invalid_catalog_query");
    EXPECT_EQ(taskCode(search->search(QString(2049, QLatin1Char('c')), QString(), false)), "invalid_catalog_query");
    search->close();
    // The same arguments are fine on an open search; after close they are refused with the code of
    // a bad query.
    EXPECT_EQ(taskCode(search->search(std::nullopt, QString(), false)), "invalid_catalog_query");
}

TEST_F(CatalogSearchTest, RefusesEveryHostileAnswerWithItsCode) {
    const std::vector<std::pair<Fault, std::string>> cases{
        {Fault::WrongType, "invalid_catalog_response"},
        {Fault::TooManyFeatures, "invalid_catalog_response"},
        {Fault::CoverageCompleteMissing, "invalid_catalog_response"},
        {Fault::CoverageCompleteTrue, "invalid_catalog_response"},
        {Fault::HasMoreWithoutCursor, "invalid_catalog_response"},
        {Fault::CursorRepeated, "invalid_catalog_response"},
        {Fault::SnapshotTooLong, "invalid_catalog_response"},
        {Fault::WrongLicense, "invalid_catalog_response"},
        {Fault::CoverageBoxShort, "invalid_catalog_response"},
        {Fault::PointOutsideCoverage, "invalid_catalog_response"},
        {Fault::DuplicateId, "invalid_catalog_response"},
        {Fault::MalformedId, "invalid_catalog_response"},
        {Fault::ThreeCoordinates, "invalid_catalog_response"},
        {Fault::LatitudeOutOfRange, "invalid_catalog_response"},
        {Fault::EmptyName, "invalid_catalog_response"},
        {Fault::LongName, "invalid_catalog_response"},
        {Fault::PlainHttpSource, "invalid_catalog_response"},
        {Fault::SourceWithUserInfo, "invalid_catalog_response"},
        {Fault::TooManyKinds, "invalid_catalog_response"},
        {Fault::Oversized, "invalid_catalog_response"},
        {Fault::NotJson, "<format>"},
        {Fault::Unavailable, "catalog_unavailable"},
        {Fault::CursorExpired, "catalog_cursor_expired"},
    };
    auto search = makeSearch();
    for (const auto& [fault, code] : cases) {
        // The fault applies to the next answer only, so it is set anew before each search.
        catalog_.breakNext(fault);
        // A repeated cursor needs a cursor in the request; nothing failed is cached, so the query can repeat.
        const std::optional<QString> cursor =
            fault == Fault::CursorRepeated ? std::optional<QString>(QStringLiteral("0@fixture-1")) : std::nullopt;
        EXPECT_EQ(taskCode(search->search(cursor, QStringLiteral("r"), false)), code) << "fault " << int(fault);
        // A failed answer must leave no page behind, or the next case would be served from the
        // cache and never meet its fault.
        EXPECT_EQ(search->cachedPages(), 0) << "fault " << int(fault);
    }
    // The answer after a fault is sound again.
    EXPECT_EQ(taskCode(search->search(std::nullopt, QStringLiteral("reef"), false)), "");
}

TEST_F(CatalogSearchTest, CachesPagesForFiveMinutesAndSixteenAddresses) {
    auto search = makeSearch();
    runTask(search->search(std::nullopt, QStringLiteral("reef"), false), 20000);
    EXPECT_EQ(catalog_.requests(), 1);
    // 299 seconds later the page still counts as fresh. The leading blank is trimmed before the
    // lookup, so both spellings share one entry.
    now_ += 299 * 1000000LL;
    runTask(search->search(std::nullopt, QStringLiteral(" reef"), false), 20000);
    EXPECT_EQ(catalog_.requests(), 1);
    // Now the page is exactly 300 seconds old, and that already counts as expired.
    now_ += 1000000LL;
    runTask(search->search(std::nullopt, QStringLiteral("reef"), false), 20000);
    EXPECT_EQ(catalog_.requests(), 2);

    // Sixteen new queries on top of the stored "reef" make seventeen pages, one more than the
    // cache keeps. Requests go from 2 to 18.
    for (int i = 0; i < 16; ++i) runTask(search->search(std::nullopt, QStringLiteral("x%1").arg(i), false), 20000);
    EXPECT_EQ(search->cachedPages(), 16);
    EXPECT_EQ(catalog_.requests(), 18);
    // The page stored first ("reef") was evicted by the seventeenth; "x0" is still there.
    runTask(search->search(std::nullopt, QStringLiteral("x0"), false), 20000);
    EXPECT_EQ(catalog_.requests(), 18);
    runTask(search->search(std::nullopt, QStringLiteral("reef"), false), 20000);
    EXPECT_EQ(catalog_.requests(), 19);
}

TEST_F(CatalogSearchTest, CancelAndCloseAbandonTheRunningRequest) {
    auto search = makeSearch();
    // One search serves both rounds, so cancel has to come first: it leaves the search usable,
    // while close is final.
    for (const bool closing : {false, true}) {
        // Holds the answer back, so the request is still running when it is abandoned.
        catalog_.delayNext(3000);
        auto state = std::make_shared<std::string>("running");
        // The coroutine gets what it needs as parameters, which are copied into its own frame;
        // captures would stay in the lambda object. Sharing the state keeps it alive for as long
        // as the coroutine may write to it.
        auto running = [](MapCatalogSearch& s, std::shared_ptr<std::string> out) -> QCoro::Task<void> {
            try {
                auto task = s.search(std::nullopt, QStringLiteral("reef"), false);
                co_await task;
                *out = "";
            } catch (const thalassix::CodedError& e) {
                *out = e.code().toStdString();
            } catch (...) {
                *out = "<other>";
            }
        };
        auto task = running(*search, state);
        ASSERT_TRUE(thxtest::waitUntil([&] { return catalog_.requests() > 0; }, 10000));
        if (closing)
            search->close();
        else
            search->cancel();
        ASSERT_TRUE(thxtest::waitUntil([&] { return *state != "running"; }, 10000));
        // An empty state would mean that the search finished normally. Which failure it reports is
        // left open.
        EXPECT_NE(*state, "");
        EXPECT_EQ(search->cachedPages(), 0);
        if (!closing) {
            // After a cancel the same search still answers a new query.
            EXPECT_EQ(taskCode(search->search(std::nullopt, QStringLiteral("thistle"), false)), "");
        }
    }
}

}  // namespace
}  // namespace thxmap
