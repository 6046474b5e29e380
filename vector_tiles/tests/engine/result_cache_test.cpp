/*
 * Checks a per-signature registry of tile result caches through its public calls, chiefly by
 * counting live image handles. A test keeps the original of an image and the cache gets a clone,
 * so a count of 2 means the cache still holds it and 1 means it was let go. Requests through
 * forSignature set a cache's budget, renew its place in the order of use and trim older caches.
 * The fixed cases pin down costs, eviction and clearing with exact numbers; the random run at the
 * end checks the same bounds after thousands of mixed steps.
 */
#include "results/tile_result_cache.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <cstdint>
#include <random>
#include <vector>

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace result_cache_test {
namespace {

// The cache is a template over its symbol type; an id is enough to see that a symbol came back
// from a hit.
struct TestSymbol {
    int id = 0;
};

using Registry = vt::BasicTileResultRegistry<TestSymbol>;
using Cache = vt::BasicTileResultCache<TestSymbol>;
using Result = vt::BasicTileResult<TestSymbol>;

// The pixels stay uninitialised: the tests look at sizes, handle counts and clone identity, not at
// colours.
vt::ImageHandle image(int side) { return vt::ImageHandle(QImage(side, side, QImage::Format_ARGB32_Premultiplied)); }

// The cache gets a clone; the test keeps the original to watch what the cache does with it.
void putImage(Cache& cache, const vt::TileKey& key, const vt::ImageHandle& original) {
    // The clone matters: moving the original in would leave the test without a handle to count.
    cache.put(key, Result{.image = original.clone(), .symbols = {}, .sources = {"base"}});
}

// One 256 by 256 entry costs 262,144 bytes of pixels plus 64 for the entry, 262,208 in all.
constexpr std::int64_t side256Cost = 256 * 256 * 4 + 64;

// Zoom and row are fixed, so x alone tells keys apart. Some tests run x past the 32 columns of
// zoom 5, which is fine while a key serves as mere identity.
vt::TileKey key(int x) { return {5, x, 3}; }

}  // namespace

TEST(TileResultCache, CostsFourBytesPerPixelPlusTheEntry) {
    // 512 * 512 * 4 = 1,048,576, plus 64.
    EXPECT_EQ(vt::tileResultCost(image(512)), 1'048'640);
    // A result without an image still costs its 64 bytes, so empty tiles count towards the budget
    // too.
    EXPECT_EQ(Result{}.cost(), 64);
    EXPECT_EQ(vt::tileResultCost(vt::ImageHandle(QImage(300, 100, QImage::Format_ARGB32_Premultiplied))),
              300 * 100 * 4 + 64);

    Registry registry;
    auto cache = registry.forSignature("s", 10'000'000);
    cache->put(key(0), Result{.image = image(512), .symbols = {{7}}, .sources = {"base", "raster:sat"}});
    cache->put(key(1), Result{});
    EXPECT_EQ(cache->totalCost(), 1'048'640 + 64);
    auto hit = cache->get(key(0));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->symbols.at(0).id, 7);
    EXPECT_EQ(hit->sources, (std::set<QString>{"base", "raster:sat"}));
    EXPECT_FALSE(cache->get(key(9)));
}

TEST(TileResultCache, TrimmingDropsTheLeastRecentlyRequestedCachesWhole) {
    Registry registry;
    // Two and a half entries, 655,520 bytes: one cache of two entries (524,416) fits, two such
    // caches (1,048,832) do not.
    const std::int64_t budget = side256Cost * 5 / 2;
    std::vector<vt::ImageHandle> a{image(256), image(256)}, b{image(256), image(256)}, c{image(256), image(256)};

    auto cacheA = registry.forSignature("A", budget);
    for (int i = 0; i < 2; ++i) putImage(*cacheA, key(i), a[i]);
    auto cacheB = registry.forSignature("B", budget);
    for (int i = 0; i < 2; ++i) putImage(*cacheB, key(i), b[i]);
    // Two caches are never trimmed, even over budget together.
    EXPECT_EQ(registry.forSignature("B", budget), cacheB);
    EXPECT_EQ(registry.signatures(), (std::vector<QString>{"A", "B"}));
    EXPECT_EQ(registry.totalCost(), 4 * side256Cost);

    // With three caches registered the excess can be trimmed. Dropping A brings the total from
    // 1,048,832 to 524,416, within budget, so B stays.
    auto cacheC = registry.forSignature("C", budget);
    EXPECT_EQ(registry.signatures(), (std::vector<QString>{"B", "C"}));
    // The test still owns cacheA, so its entries would live on if trimming merely unregistered the
    // cache; it has to be emptied as well.
    EXPECT_EQ(cacheA->length(), 0u);
    for (const auto& handle : a) EXPECT_EQ(handle.liveHandles(), 1);
    for (const auto& handle : b) EXPECT_EQ(handle.liveHandles(), 2);

    for (int i = 0; i < 2; ++i) putImage(*cacheC, key(i), c[i]);
    // The total is over budget again, but with two caches left this request must drop neither.
    registry.forSignature("C", budget);
    EXPECT_EQ(registry.signatures(), (std::vector<QString>{"B", "C"}));
    EXPECT_EQ(registry.totalCost(), 4 * side256Cost);

    // Requesting B makes C the least recently requested; a fresh A then pushes C out.
    registry.forSignature("B", budget);
    auto freshA = registry.forSignature("A", budget);
    // cacheA is still alive, so a new cache cannot share its address; the comparison proves that a
    // dropped signature gets a new object.
    EXPECT_NE(freshA, cacheA);
    EXPECT_EQ(registry.signatures(), (std::vector<QString>{"B", "A"}));
    for (const auto& handle : c) EXPECT_EQ(handle.liveHandles(), 1);
    for (const auto& handle : b) EXPECT_EQ(handle.liveHandles(), 2);
}

TEST(TileResultCache, SmallerBudgetEvictsTheOldestAtOnce) {
    Registry registry;
    std::vector<vt::ImageHandle> images{image(256), image(256), image(256)};
    auto cache = registry.forSignature("s", 3 * side256Cost);
    for (int i = 0; i < 3; ++i) putImage(*cache, key(i), images[i]);
    ASSERT_TRUE(cache->get(key(0)));  // key 1 is now the oldest

    // The budget shrinks to 393,312, room for one entry of 262,208 but not for two. Eviction
    // happens in the request itself, without waiting for the next put, and the cache object stays
    // the same.
    EXPECT_EQ(registry.forSignature("s", side256Cost * 3 / 2), cache);
    EXPECT_EQ(cache->length(), 1u);
    EXPECT_TRUE(cache->get(key(0)));
    EXPECT_EQ(images[1].liveHandles(), 1);
    EXPECT_EQ(images[2].liveHandles(), 1);
    EXPECT_EQ(images[0].liveHandles(), 2);

    // A single result larger than the budget stays.
    registry.forSignature("s", 100);
    EXPECT_EQ(cache->length(), 1u);
}

TEST(TileResultCache, ReplacedRemovedAndClearedResultsDisposeTheirImages) {
    Registry registry;
    // The budget is far above what these images cost, so a handle that goes away was replaced,
    // removed or cleared, not evicted.
    auto cache = registry.forSignature("s", 100'000'000);
    auto first = image(16), second = image(16);
    putImage(*cache, key(0), first);
    // Putting under an existing key must release the old image and leave one entry, not two.
    putImage(*cache, key(0), second);
    EXPECT_EQ(first.liveHandles(), 1);
    EXPECT_EQ(second.liveHandles(), 2);
    EXPECT_TRUE(cache->get(key(0))->image->isCloneOf(second));
    EXPECT_EQ(cache->length(), 1u);

    std::vector<vt::ImageHandle> images;
    for (int x = 1; x <= 4; ++x) {
        images.push_back(image(8));
        putImage(*cache, key(x), images.back());
    }
    // Keys 0 to 4 are present; the odd ones, 1 and 3, go and three remain. images[i] belongs to
    // key i + 1.
    cache->removeWhere([](const vt::TileKey& k) { return k.x % 2 == 1; });
    EXPECT_EQ(cache->length(), 3u);
    EXPECT_EQ(images[0].liveHandles(), 1);  // x 1
    EXPECT_EQ(images[1].liveHandles(), 2);  // x 2
    EXPECT_EQ(images[2].liveHandles(), 1);  // x 3
    EXPECT_FALSE(cache->get(key(3)));

    cache->clear();
    EXPECT_EQ(cache->length(), 0u);
    EXPECT_EQ(cache->totalCost(), 0);
    EXPECT_EQ(second.liveHandles(), 1);
    EXPECT_EQ(images[1].liveHandles(), 1);
}

TEST(TileResultCache, KeepsAtMost256Results) {
    Registry registry;
    auto cache = registry.forSignature("s", 100'000'000);
    // Empty results cost 64 bytes, so 300 of them stay far below the byte budget and the entry
    // limit alone decides. The oldest 44, keys 0 to 43, are evicted.
    for (int x = 0; x < 300; ++x) cache->put(key(x), Result{});
    EXPECT_EQ(cache->length(), 256u);
    EXPECT_FALSE(cache->get(key(43)));
    EXPECT_TRUE(cache->get(key(44)));
}

TEST(TileResultCache, ReleaseAndClearAllEmptyCachesButKeepThemRegistered) {
    Registry registry;
    auto one = image(8), two = image(8);
    putImage(*registry.forSignature("A", 1'000'000), key(0), one);
    putImage(*registry.forSignature("B", 1'000'000), key(0), two);

    registry.releaseSignature("unknown");
    EXPECT_EQ(registry.signatures(), (std::vector<QString>{"A", "B"}));
    EXPECT_EQ(registry.totalCost(), 2 * (8 * 8 * 4 + 64));

    registry.releaseSignature("A");
    EXPECT_EQ(one.liveHandles(), 1);
    EXPECT_EQ(two.liveHandles(), 2);
    EXPECT_EQ(registry.signatures(), (std::vector<QString>{"A", "B"}));

    // Release emptied A but left it usable: peek still finds it and it takes new results.
    putImage(*registry.peek("A"), key(1), one);
    registry.clearAll();
    EXPECT_EQ(one.liveHandles(), 1);
    EXPECT_EQ(two.liveHandles(), 1);
    EXPECT_EQ(registry.totalCost(), 0);
    EXPECT_EQ(registry.signatures(), (std::vector<QString>{"A", "B"}));
}

TEST(TileResultCache, ProcessRegistryServesOneCachePerSignature) {
    // The process registry can outlive this test, so the signature must be one that no other test
    // uses, or their entries would mix.
    auto cache = Cache::forSignature("result-cache-test|process", 1'000'000);
    EXPECT_EQ(Cache::forSignature("result-cache-test|process", 1'000'000), cache);
    auto handle = image(8);
    putImage(*cache, key(0), handle);
    Cache::releaseSignature("result-cache-test|process");
    EXPECT_EQ(handle.liveHandles(), 1);
    putImage(*cache, key(0), handle);
    Cache::clearAll();
    EXPECT_EQ(handle.liveHandles(), 1);
    EXPECT_EQ(Registry::process().peek("result-cache-test|process"), cache);
}

// Layers of six signatures with changing budgets request, fill, read and prune their caches at
// random. After every request the registry is within the budget (or down to two caches), every
// cache within its own bounds, and no image that left a cache is still held.
TEST(TileResultCache, StaysWithinBudgetUnderALongRandomSequence) {
    Registry registry;
    // The standard fixes the output of mt19937, and the draws use plain remainders instead of
    // distributions, so a failing step can be replayed on another platform.
    std::mt19937 random(20261215);
    const std::int64_t budgets[] = {40'000, 100'000, 250'000};
    std::vector<vt::ImageHandle> originals;
    std::int64_t droppedCaches = 0;

    for (int step = 0; step < 6000; ++step) {
        const QString signature = QStringLiteral("sig-%1").arg(random() % 6);
        const std::int64_t budget = budgets[random() % 3];
        // The number of caches if nothing is trimmed, taken before the request because the request
        // may add one. A smaller count afterwards means a cache was dropped.
        const std::size_t expected = registry.signatures().size() + (registry.peek(signature) ? 0 : 1);
        auto cache = registry.forSignature(signature, budget);
        if (registry.signatures().size() < expected) ++droppedCaches;

        // The bound is the budget of this very request, which may be far lower than the one before
        // it.
        ASSERT_TRUE(registry.totalCost() <= budget || registry.signatures().size() <= 2) << "step " << step;
        for (const auto& name : registry.signatures()) {
            auto each = registry.peek(name);
            ASSERT_LE(each->length(), Cache::maxEntries);
            // Here the cache's own last budget counts; one oversized result may exceed it.
            ASSERT_TRUE(each->totalCost() <= *each->maxBytes() || each->length() <= 1) << "step " << step;
        }

        const auto k = key(static_cast<int>(random() % 300));
        switch (random() % 10) {
        case 0:
            cache->removeWhere([&](const vt::TileKey& t) { return t.x % 7 == k.x % 7; });
            break;
        case 1:
            if (random() % 20 == 0) registry.releaseSignature(signature);
            break;
        case 2:
        case 3:
            cache->get(k);
            break;
        case 4:
            cache->put(k, Result{});
            break;
        default:
            // Sides run from 4 to 63, so the largest image costs 63 * 63 * 4 + 64 = 15,940, below
            // the smallest budget of 40,000.
            originals.push_back(image(4 + static_cast<int>(random() % 60)));
            putImage(*cache, k, originals.back());
            ASSERT_TRUE(cache->totalCost() <= budget || cache->length() == 1);
            break;
        }
    }
    // Without a single drop the checks on trimming would have passed without testing anything.
    EXPECT_GT(droppedCaches, 0);

    // Exactly the images of registered results are still held, and their costs add up.
    std::int64_t cached = 0;
    std::int64_t pixels = 0;
    std::int64_t entries = 0;
    for (const auto& name : registry.signatures()) {
        auto each = registry.peek(name);
        entries += static_cast<std::int64_t>(each->length());
        // Covers the whole range of x drawn above, so no cached entry is missed.
        for (int x = 0; x < 300; ++x) {
            if (auto hit = each->get(key(x)); hit && hit->image) ++cached;
        }
    }
    for (const auto& original : originals) {
        // An original is cloned once and put under one key, so more than two handles would mean a
        // leaked copy.
        ASSERT_LE(original.liveHandles(), 2);
        if (original.liveHandles() == 2) pixels += static_cast<std::int64_t>(original.width()) * original.height() * 4;
    }
    std::int64_t held = 0;
    // Handles beyond the test's own, which must match the images found by key.
    for (const auto& original : originals) held += original.liveHandles() - 1;
    EXPECT_EQ(held, cached);
    EXPECT_EQ(registry.totalCost(), pixels + 64 * entries);

    registry.clearAll();
    for (const auto& original : originals) ASSERT_EQ(original.liveHandles(), 1);
}
}  // namespace result_cache_test
