// The byte loader over a PMTiles source with a byte cache in memory, and over a scripted source.

#include "store/tile_byte_loader.h"

#include "store_test_support.h"

#include <gtest/gtest.h>

using thxtest::runTask;
using vt::TileByteLoader;
using vt::TileBytesAbsent;
using vt::TileBytesLoaded;
using vt::TileBytesResult;
using vt::TileBytesUnavailable;
using vt::TileKey;
using namespace std::chrono_literals;

namespace {

// At zoom 1 both x and y run from 0 to 1; the rig's archive holds row 0 of that zoom, "alpha" and
// "beta".
const TileKey kAlpha{1, 0, 0};
const TileKey kMissing{1, 1, 1};  // in range, not in the archive

// A result as text: "loaded alpha", "loaded stale alpha", "absent", "absent stale", "unavailable".
std::string show(const TileBytesResult& result) {
    // Kind, staleness and bytes go into one string, so a single comparison checks all three and a
    // failure reads clearly.
    if (const auto* loaded = std::get_if<TileBytesLoaded>(&result))
        return std::string("loaded ") + (loaded->stale ? "stale " : "") + loaded->bytes.toStdString();
    if (const auto* absent = std::get_if<TileBytesAbsent>(&result)) return absent->stale ? "absent stale" : "absent";
    return "unavailable";
}

// An empty optional is a refresh with nothing to report, which differs from "absent" (the source
// has no tile) and "unavailable" (no answer).
std::string show(const std::optional<TileBytesResult>& result) { return result ? show(*result) : "nothing"; }

// The loader uses the archive, cache and clock, so it is declared after them and destroyed first.
// The clock function captures the address of the rig's own FakeClock, so a rig must not be copied
// or moved while its loader is in use.
struct Rig {
    vttest::MemoryArchive archive = vttest::openMemoryArchive({{1, 0, 0, "alpha"}, {1, 1, 0, "beta"}});
    std::shared_ptr<vttest::MemoryByteCache> cache = std::make_shared<vttest::MemoryByteCache>();
    vttest::FakeClock clock;
    TileByteLoader loader{archive.provider, vt::resolvedByteCache(cache), clock.clock()};

    std::size_t sourceRequests() const { return archive.client->requests.size(); }
    // Writes straight into the map, past put, so the record can be stale and the write counter
    // stays untouched.
    void record(const TileKey& key, QByteArray bytes, bool stale) {
        cache->records[loader.cacheKeyOf(key)] = {bytes, stale};
    }
    // A null token and an empty function stand for a caller that neither cancels nor goes away.
    TileBytesResult load(const TileKey& key, vt::CancellationTokenPtr token = nullptr,
                         TileByteLoader::IsDisposed gone = {}) {
        return runTask(loader.load(key, std::move(token), std::move(gone)));
    }
    std::optional<TileBytesResult> refresh(const TileKey& key, QByteArray previous) {
        return runTask(loader.refresh(key, std::move(previous), nullptr, {}));
    }
};

}  // namespace

TEST(TileByteLoader, CacheKeysNameTheSourceAndTheTile) {
    Rig rig;
    EXPECT_EQ(rig.loader.cacheKeyOf({3, 5, 7}), "pmtiles:file:///region.pmtiles/3/5/7");
}

TEST(TileByteLoader, CachedRecordsAnswerWithoutTheSource) {
    struct Case {
        QByteArray bytes;
        bool stale;
        std::string expected;
    };
    // A record with empty bytes is a remembered absence, not a miss, so it too answers without
    // asking the source.
    const Case cases[] = {
        {"cached", false, "loaded cached"},
        {"", false, "absent"},
        {"cached", true, "loaded stale cached"},
        {"", true, "absent stale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Rig rig;
        rig.record(kAlpha, c.bytes, c.stale);
        // Taken after the rig has opened its archive, so that requests made while opening do not
        // count.
        const auto before = rig.sourceRequests();
        EXPECT_EQ(show(rig.load(kAlpha)), c.expected);
        EXPECT_EQ(rig.sourceRequests(), before);
        // A stale record is served as it is and marked stale; load itself neither refetches nor
        // rewrites it.
        EXPECT_EQ(rig.cache->writes, 0);
    }
}

TEST(TileByteLoader, SourceAnswersAreCachedAndFailuresThrottleForFifteenSeconds) {
    Rig rig;
    EXPECT_EQ(show(rig.load(kAlpha)), "loaded alpha");
    EXPECT_EQ(rig.cache->records.at(rig.loader.cacheKeyOf(kAlpha)).bytes, "alpha");
    // Not found is a valid answer: it is cached and does not throttle the key, unlike a failed
    // request.
    EXPECT_EQ(show(rig.load(kMissing)), "absent");  // not found: an empty record
    ASSERT_TRUE(rig.cache->records.count(rig.loader.cacheKeyOf(kMissing)));
    EXPECT_TRUE(rig.cache->records.at(rig.loader.cacheKeyOf(kMissing)).bytes.isEmpty());
    EXPECT_FALSE(rig.loader.throttled(kAlpha));

    const TileKey beta{1, 1, 0};
    rig.archive.client->failWith = QStringLiteral("connection reset");
    EXPECT_EQ(show(rig.load(beta)), "unavailable");
    EXPECT_TRUE(rig.loader.throttled(beta));
    // 14,999 ms after the failure the key is still throttled; one more millisecond makes exactly
    // 15,000 and frees it, so the end of the interval is exclusive.
    rig.clock.advance(14999ms);
    EXPECT_TRUE(rig.loader.throttled(beta));
    rig.clock.advance(1ms);
    EXPECT_FALSE(rig.loader.throttled(beta));

    rig.loader.noteFailure(beta);
    EXPECT_TRUE(rig.loader.throttled(beta));
    rig.loader.noteSuccess(beta);  // ends the throttle at once
    EXPECT_FALSE(rig.loader.throttled(beta));

    rig.loader.noteFailure(beta);
    // Disposing forgets the throttles as well, without the clock moving.
    rig.loader.dispose();
    EXPECT_FALSE(rig.loader.throttled(beta));
}

TEST(TileByteLoader, FailedSourceFallsBackOnBytesCachedMeanwhile) {
    Rig rig;
    rig.archive.client->hold = true;
    rig.archive.client->failWith = QStringLiteral("connection reset");
    auto slot = vttest::start(rig.loader.load(kAlpha, nullptr, {}));
    // The cache had no record when the load began. Waiting for the pending request makes sure that
    // this first lookup is over before the record appears.
    ASSERT_TRUE(thxtest::waitUntil([&] { return rig.archive.client->pendingCount() == 1; }));
    rig.record(kAlpha, "written by another load", false);
    // The held request now fails, and the loader has to look in the cache a second time to find
    // the new record.
    rig.archive.client->releaseAll();
    // Served as not stale: the key is throttled anyway, so no revalidation is wanted.
    EXPECT_EQ(show(vttest::finished(slot)), "loaded written by another load");
    EXPECT_TRUE(rig.loader.throttled(kAlpha));
}

TEST(TileByteLoader, GoneOperationsAreUnavailable) {
    Rig rig;
    rig.record(kAlpha, "cached", false);
    const auto before = rig.sourceRequests();
    // The cached record would answer at once, so "unavailable" with no cache read shows that both
    // checks come before the lookup.
    auto cancelled = vt::CancellationToken::create();
    cancelled->cancel();
    EXPECT_EQ(show(rig.load(kAlpha, cancelled)), "unavailable");
    EXPECT_EQ(show(rig.load(kAlpha, nullptr, [] { return true; })), "unavailable");
    EXPECT_EQ(rig.cache->reads, 0);
    EXPECT_EQ(rig.sourceRequests(), before);

    // Disposed while the source answers: the bytes still go to the cache, the caller gets nothing.
    bool disposed = false;
    rig.archive.client->hold = true;
    // The lambda reads the flag by reference, so the loader sees the change made while the request
    // is held.
    auto slot = vttest::start(rig.loader.load(TileKey{1, 1, 0}, nullptr, [&] { return disposed; }));
    ASSERT_TRUE(thxtest::waitUntil([&] { return rig.archive.client->pendingCount() == 1; }));
    disposed = true;
    rig.archive.client->releaseAll();
    EXPECT_EQ(show(vttest::finished(slot)), "unavailable");
    // The cache write may finish after the caller has its answer, hence the wait. Fetched bytes
    // are kept even though this caller no longer wants them.
    EXPECT_TRUE(thxtest::waitUntil([&] { return rig.cache->writes == 1; }));
}

TEST(TileByteLoader, OtherSourcesGoWithoutTheByteCache) {
    auto provider = std::make_shared<vttest::FakeProvider>();
    provider->script[kAlpha] = vt::TileResponseData{"from source"};
    auto cache = std::make_shared<vttest::MemoryByteCache>();
    TileByteLoader loader(provider, vt::resolvedByteCache(cache));
    // A trap: if the loader read the byte cache for this provider, the load would return "cached"
    // instead of the source's bytes.
    cache->records[loader.cacheKeyOf(kAlpha)] = {"cached", false};
    EXPECT_EQ(show(runTask(loader.load(kAlpha, nullptr, {}))), "loaded from source");
    EXPECT_FALSE(runTask(loader.expiredBytes(kAlpha)));
    EXPECT_EQ(cache->reads, 0);
    EXPECT_EQ(cache->writes, 0);
}

TEST(TileByteLoader, ExpiredBytesOnlyForStaleRecords) {
    Rig rig;
    EXPECT_FALSE(runTask(rig.loader.expiredBytes(kAlpha)));  // no record
    rig.record(kAlpha, "fresh", false);
    // The fake's getStale hands out fresh records too, so the loader has to tell fresh from
    // expired itself.
    EXPECT_FALSE(runTask(rig.loader.expiredBytes(kAlpha)));
    rig.record(kAlpha, "old", true);
    EXPECT_EQ(runTask(rig.loader.expiredBytes(kAlpha)), QByteArray("old"));
}

TEST(TileByteLoader, RefreshTellsWhetherAnythingChanged) {
    struct Case {
        TileKey key;
        QByteArray previous;
        std::string expected;
    };
    // The previous bytes are what the result is compared with; empty bytes mean there was no tile
    // before, so "not found" then counts as no change.
    const Case cases[] = {
        {kAlpha, "alpha", "nothing"},  // same bytes
        {kAlpha, "older", "loaded alpha"},
        {kMissing, "older", "absent"},  // the tile has gone
        {kMissing, "", "nothing"},      // still no tile
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        Rig rig;
        // Marks the key as failed first: the refresh must run despite that throttle, and its
        // answer must end it.
        rig.loader.noteFailure(c.key);
        EXPECT_EQ(show(rig.refresh(c.key, c.previous)), c.expected);
        EXPECT_FALSE(rig.loader.throttled(c.key));  // an answer clears the load failure
        // The rig's cache starts empty, so this record comes from the refresh, which stores its
        // answer even when it reports "nothing".
        EXPECT_TRUE(rig.cache->records.count(rig.loader.cacheKeyOf(c.key)));
    }
}

TEST(TileByteLoader, FailedRefreshWaitsFifteenSecondsAndOverlapsGiveNothing) {
    Rig rig;
    rig.archive.client->failWith = QStringLiteral("connection reset");
    EXPECT_EQ(show(rig.refresh(kAlpha, "older")), "unavailable");
    const auto afterFailure = rig.sourceRequests();
    // Within the 15 seconds the refresh gives "nothing" without a request, while the failure
    // itself gave "unavailable".
    rig.clock.advance(14s);
    EXPECT_EQ(show(rig.refresh(kAlpha, "older")), "nothing");
    EXPECT_EQ(rig.sourceRequests(), afterFailure);
    EXPECT_FALSE(rig.loader.throttled(kAlpha));  // refresh failures do not throttle loads

    // 14 s + 1 s reaches the full 15, so the next refresh may ask the source again.
    rig.clock.advance(1s);
    rig.archive.client->failWith.reset();
    rig.archive.client->hold = true;
    auto first = vttest::start(rig.loader.refresh(kAlpha, "older", nullptr, {}));
    // The same key is already being refreshed, so this call ends at once, before the source
    // answers, and leaves a single pending request.
    auto second = vttest::start(rig.loader.refresh(kAlpha, "older", nullptr, {}));
    EXPECT_TRUE(second->done);
    EXPECT_EQ(show(*second->value), "nothing");
    ASSERT_TRUE(thxtest::waitUntil([&] { return rig.archive.client->pendingCount() == 1; }));
    rig.archive.client->releaseAll();
    EXPECT_EQ(show(vttest::finished(first)), "loaded alpha");
}

TEST(TileByteLoader, SourceErrorDuringRefreshIsPassedOnAndFreesTheKey) {
    auto provider = std::make_shared<vttest::FakeProvider>();
    provider->throwOnLoad = true;
    TileByteLoader loader(provider, vt::resolvedByteCache());
    // An exception is passed to the caller, unlike a failed answer, which becomes "unavailable".
    EXPECT_THROW(runTask(loader.refresh(kAlpha, "older", nullptr, {})), std::runtime_error);
    provider->throwOnLoad = false;
    provider->script[kAlpha] = vt::TileResponseData{"new"};
    // No time has passed and the refresh still runs, so the exception left the key neither marked
    // as busy nor waiting 15 seconds.
    EXPECT_EQ(show(runTask(loader.refresh(kAlpha, "older", nullptr, {}))), "loaded new");
    // Both refreshes reached the source.
    EXPECT_EQ(provider->loads, 2);
}
