// The prepared-tile store: one load per key, throttling, revalidation, disposal and the shared
// memory caches, over scripted sources and counting preparation workers.

#include "store/tile_store.h"

#include "store/tile_byte_loader.h"
#include "store_test_support.h"

#include <gtest/gtest.h>

#include <random>

using thxtest::runTask;
using vt::PreparedTilePtr;
using vt::TileKey;
using vt::TileStore;
using vt::WantedLayers;
using namespace std::chrono_literals;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace tile_store_test {
namespace {

constexpr std::int64_t kBudget = 1 << 20;
// The tests lean on its place in the tree: the parent is 2/1/0, and the display tile 4/4/2 reads
// its data from it.
const TileKey kKey{3, 2, 1};

WantedLayers roads() { return {{"roads", vt::PropertyKeySet{"class"}}}; }

// Lets stores disposed earlier give their shared caches up.
void settle() {
    // More than one pass, so that work posted while events are handled gets its turn as well.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// Source, workers, clock and log for one test. Stores have to be declared after the rig, because
// their logger writes into log through this; they are then destroyed before it. workers stands
// before executor, which is made from it during initialisation.
struct Rig {
    std::shared_ptr<vttest::FakeProvider> provider = std::make_shared<vttest::FakeProvider>(QStringLiteral("rig"));
    vttest::CountingWorkers workers;
    std::shared_ptr<vt::PlatformExecutor> executor = workers.executor();
    vttest::FakeClock clock;
    QStringList log;

    // Without a source the store reads from the rig's own provider, so stores made with the
    // defaults have the same signature and share a memory cache.
    std::unique_ptr<TileStore> store(std::shared_ptr<vt::VectorTileProvider> source = nullptr,
                                     vt::ByteCacheSource cache = vt::resolvedByteCache(), WantedLayers wanted = roads(),
                                     std::int64_t budget = kBudget) {
        return std::make_unique<TileStore>(source ? source : provider, cache, executor, std::move(wanted), budget,
                                           vt::Logger([this](const QString& m) { log.append(m); }), clock.clock());
    }
    // Runs after the stores declared later are gone, so that the caches they gave up do not show
    // in the next test's counts.
    ~Rig() { settle(); }
};

// Waits for the request to end. An empty result stands for no tile, be it cancelled, failed,
// throttled or disposed; a tile the source does not have still gives a value.
std::optional<PreparedTilePtr> obtain(TileStore& store, const TileKey& key, vt::CancellationTokenPtr token = nullptr) {
    return runTask(store.obtain(key, token ? token : vt::CancellationToken::create(), 0));
}

}  // namespace

TEST(TileStore, SignatureListsLayersAndKeysInAscendingOrder) {
    vttest::FakeProvider provider(QStringLiteral("pmtiles:base"));
    WantedLayers wanted;
    wanted["water"] = std::nullopt;
    wanted["roads"] = vt::PropertyKeySet{"name", "class", "Zed"};
    wanted["empty"] = vt::PropertyKeySet{};
    // The signature decides which stores share a cache, so it must not depend on the order of
    // insertion. Keys are ordered by character code, which puts Zed before class; * stands for all
    // properties, while an empty set leaves nothing after the colon.
    EXPECT_EQ(TileStore::memorySignature(provider, wanted), "pmtiles:base|empty:|roads:Zed,class,name|water:*");
    EXPECT_EQ(TileStore::memorySignature(provider, {}), "pmtiles:base");
}

TEST(TileStore, StoresOfOneSignatureShareOneMemoryCache) {
    Rig rig;
    auto first = rig.store();
    auto second = rig.store(nullptr, vt::resolvedByteCache(), roads(), 4096);
    auto other = rig.store(nullptr, vt::resolvedByteCache(), {{"roads", vt::PropertyKeySet{"class", "name"}}});
    EXPECT_EQ(&first->memory(), &second->memory());
    EXPECT_NE(&first->memory(), &other->memory());
    EXPECT_EQ(first->memory().maxCost(), 4096);  // the store made last sets the budget
    EXPECT_EQ(first->memory().maxEntries(), 256u);

    rig.provider->script[kKey] = vt::TileResponseData{"bytes"};
    ASSERT_TRUE(obtain(*first, kKey));
    EXPECT_TRUE(second->peek(kKey));
    EXPECT_FALSE(other->peek(kKey));
}

TEST(TileStore, ThreeCallersShareOneLoadAndOnePreparation) {
    Rig rig;
    auto store = rig.store();
    rig.provider->script[kKey] = vt::TileResponseData{"twelve bytes"};
    // Holding the answers back keeps the load open, so that the later requests join it instead of
    // finding a finished tile.
    rig.provider->hold = true;
    auto tokens =
        std::vector{vt::CancellationToken::create(), vt::CancellationToken::create(), vt::CancellationToken::create()};
    std::vector<std::shared_ptr<vttest::Started<std::optional<PreparedTilePtr>>>> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(vttest::start(store->obtain(kKey, tokens[i], i)));
    ASSERT_EQ(rig.provider->loads, 1);
    tokens[0]->cancel();
    tokens[2]->cancel();
    EXPECT_FALSE(rig.provider->tokens[0]->isCancelled());  // one caller still wants the tile
    rig.provider->releaseAll();

    const auto tile = vttest::finished(callers[0]);
    ASSERT_TRUE(tile);
    // The two cancelled callers get the tile as well: their cancelling did not end the load they
    // shared.
    for (const auto& caller : callers) EXPECT_EQ(vttest::finished(caller)->get(), tile->get());
    EXPECT_EQ(rig.workers.prepared, 1);
    // The counting workers set a tile's cost to the number of bytes they were given.
    EXPECT_EQ((*tile)->cost, 12);
    EXPECT_EQ(store->peek(kKey)->get(), tile->get());
    EXPECT_EQ(obtain(*store, kKey)->get(), tile->get());  // from memory
    EXPECT_EQ(rig.provider->loads, 1);
}

TEST(TileStore, CancellingEveryCallerCancelsTheLoadWithoutThrottling) {
    Rig rig;
    auto store = rig.store();
    rig.provider->script[kKey] = vt::TileResponseData{"bytes"};
    rig.provider->hold = true;
    auto a = vt::CancellationToken::create();
    auto b = vt::CancellationToken::create();
    auto first = vttest::start(store->obtain(kKey, a, 0));
    auto second = vttest::start(store->obtain(kKey, b, 0));
    a->cancel();
    b->cancel();
    // The source sees the cancelling once the last caller has given up, not at the first.
    EXPECT_TRUE(rig.provider->tokens[0]->isCancelled());
    rig.provider->releaseAll();
    EXPECT_FALSE(vttest::finished(first));
    EXPECT_FALSE(vttest::finished(second));

    rig.provider->hold = false;
    EXPECT_TRUE(obtain(*store, kKey));  // no failure was recorded, so it loads again at once
    EXPECT_EQ(rig.provider->loads, 2);
}

TEST(TileStore, LoadCancelledDuringPreparationRecordsNoFailure) {
    Rig rig;
    auto store = rig.store();
    // With no hold the source answers at once, so the request gets as far as waiting for
    // preparation before the token is cancelled.
    rig.provider->script[kKey] = vt::TileResponseData{"bytes"};
    auto token = vt::CancellationToken::create();
    auto slot = vttest::start(store->obtain(kKey, token, 0));
    ASSERT_FALSE(slot->done);  // the bytes wait for a preparation worker to start
    token->cancel();
    EXPECT_FALSE(vttest::finished(slot));
    EXPECT_EQ(rig.workers.prepared, 0);
    EXPECT_FALSE(store->peek(kKey));

    EXPECT_TRUE(obtain(*store, kKey));  // not throttled: it loads again at once
    EXPECT_EQ(rig.provider->loads, 2);
}

TEST(TileStore, FailedKeysAreThrottledForFifteenSeconds) {
    struct Case {
        const char* name;
        vt::TileResponse response;
    };
    const Case cases[] = {
        {"source error", vt::TileResponseError{}},
        {"preparation failed", vt::TileResponseData{"bad"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto store = rig.store();
        rig.provider->script[kKey] = c.response;
        EXPECT_FALSE(obtain(*store, kKey));
        EXPECT_EQ(rig.provider->loads, 1);
        // 10 s lie inside the window; the 5 s that follow make exactly 15 s, at which point the
        // key may be loaded again.
        rig.clock.advance(10s);
        EXPECT_FALSE(obtain(*store, kKey));  // answered at once, without a load
        EXPECT_EQ(rig.provider->loads, 1);
        rig.clock.advance(5s);
        rig.provider->script[kKey] = vt::TileResponseData{"good"};
        EXPECT_TRUE(obtain(*store, kKey));
        EXPECT_EQ(rig.provider->loads, 2);
    }
}

TEST(TileStore, AbsentTilesAreCachedAsEmptyTiles) {
    Rig rig;
    auto store = rig.store();
    const auto tile = obtain(*store, kKey);  // unscripted: not found
    ASSERT_TRUE(tile);
    EXPECT_TRUE((*tile)->layers.empty());
    // An absent tile is a result, not a failure. Its cost of 64 is not zero, so that many of them
    // still count against the budget.
    EXPECT_EQ((*tile)->cost, TileStore::kAbsentTileCost);
    EXPECT_EQ((*tile)->key, kKey);
    EXPECT_EQ(store->memory().totalCost(), 64);
    EXPECT_EQ(rig.workers.prepared, 0);
}

TEST(TileStore, PeeksAnswerFromMemoryWithAncestors) {
    Rig rig;
    auto store = rig.store();
    rig.provider->script[TileKey{2, 1, 0}] = vt::TileResponseData{"parent"};
    ASSERT_TRUE(obtain(*store, TileKey{2, 1, 0}));
    // peek looks for the exact key and does not fall back on the parent in memory.
    EXPECT_FALSE(store->peek(kKey));
    const auto found = store->peekWithAncestors(kKey);  // 3/2/1 lies in 2/1/0
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->key, (TileKey{2, 1, 0}));
    EXPECT_EQ(store->dataKeyFor(TileKey{4, 4, 2}), kKey);
}

TEST(TileStore, StaleTilesAreServedAndRevalidated) {
    struct Case {
        const char* name;
        QByteArray expired;       // the cached record past its freshness limit
        std::int64_t servedCost;  // an empty record is served as the empty tile
    };
    const Case cases[] = {{"stale empty record", "", 64}, {"stale bytes", "old", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto archive = vttest::openMemoryArchive({{1, 0, 0, "arrived later"}});
        auto cache = std::make_shared<vttest::MemoryByteCache>();
        auto store = rig.store(archive.provider, vt::resolvedByteCache(cache));
        const TileKey key{1, 0, 0};
        // The loader is built here just to name the record, so the test writes it where the store
        // will look.
        cache->records[vt::TileByteLoader(archive.provider, vt::resolvedByteCache()).cacheKeyOf(key)] = {c.expired,
                                                                                                         true};
        std::vector<TileKey> refreshed;
        store->setOnRefreshed([&](const TileKey& k) { refreshed.push_back(k); });

        // The expired record answers first: the empty one as the absent tile with cost 64, "old"
        // as a tile of 3 bytes.
        const auto served = obtain(*store, key);
        ASSERT_TRUE(served);
        // The fake workers make tiles without layers, so the cost is what tells the versions
        // apart.
        EXPECT_TRUE((*served)->layers.empty());
        EXPECT_EQ((*served)->cost, c.servedCost);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !refreshed.empty(); }));
        EXPECT_EQ(refreshed, std::vector<TileKey>{key});
        EXPECT_EQ(store->peek(key).value()->cost, QByteArray("arrived later").size());
        EXPECT_EQ(rig.workers.inputs.back(), "arrived later");
        EXPECT_TRUE(rig.log.isEmpty()) << rig.log.join('\n').toStdString();
        // The callback refers to refreshed, which is declared after the store and would be
        // destroyed first; this ends the store while it still exists.
        store.reset();
    }
}

TEST(TileStore, RevalidateIfStaleRunsOnlyForExpiredBytesOutsideMemory) {
    Rig rig;
    auto archive = vttest::openMemoryArchive({{1, 0, 0, "new"}, {1, 1, 0, "same"}});
    auto cache = std::make_shared<vttest::MemoryByteCache>();
    auto store = rig.store(archive.provider, vt::resolvedByteCache(cache));
    const vt::TileByteLoader names(archive.provider, vt::resolvedByteCache());
    cache->records[names.cacheKeyOf({1, 0, 0})] = {"old", true};
    cache->records[names.cacheKeyOf({1, 1, 0})] = {"same", true};
    cache->records[names.cacheKeyOf({1, 0, 1})] = {"fresh", false};
    std::vector<TileKey> refreshed;
    store->setOnRefreshed([&](const TileKey& k) { refreshed.push_back(k); });
    // Opening the archive may have made requests already, so the test counts from here.
    const auto requestsBefore = archive.client->requests.size();

    store->revalidateIfStale(TileKey{2, 0, 1});  // data key 1/0/1: fresh bytes, nothing to do
    // 2/2/0 halves to 1/1/0. Its expired bytes are fetched again but come back equal, so no tile
    // enters memory and the callback stays silent.
    store->revalidateIfStale(TileKey{2, 2, 0});  // data key 1/1/0: the source answers the same bytes
    store->revalidateIfStale(TileKey{2, 0, 0});  // data key 1/0/0: changed
    ASSERT_TRUE(thxtest::waitUntil([&] { return !refreshed.empty(); }));
    // The wait ends with the first refresh; settling gives a second, unwanted one the chance to
    // show.
    settle();
    EXPECT_EQ(refreshed, std::vector<TileKey>{TileKey(1, 0, 0)});
    // One request each for 1/0/0 and 1/1/0: equal bytes cost a request too, as the source has to
    // be asked before they can be compared.
    EXPECT_EQ(archive.client->requests.size() - requestsBefore, 2u);
    EXPECT_EQ(store->peek({1, 0, 0}).value()->cost, 3);
    EXPECT_FALSE(store->peek({1, 1, 0}));

    store->revalidateIfStale(TileKey{2, 0, 0});  // in memory now: nothing
    settle();
    EXPECT_EQ(archive.client->requests.size() - requestsBefore, 2u);
}

TEST(TileStore, DisposalEndsLoadsInProgressWithNothing) {
    Rig rig;
    auto store = rig.store();
    auto sibling = rig.store();  // keeps the shared cache alive, so that a late tile would show there
    rig.provider->script[kKey] = vt::TileResponseData{"bytes"};
    rig.provider->hold = true;
    auto slot = vttest::start(store->obtain(kKey, vt::CancellationToken::create(), 0));
    store->dispose();
    EXPECT_TRUE(store->isDisposed());
    // The source answers after the disposal; the waiting caller ends with nothing, and the bytes
    // go to no worker.
    rig.provider->releaseAll();
    EXPECT_FALSE(vttest::finished(slot));
    EXPECT_EQ(sibling->memory().length(), 0u);
    EXPECT_EQ(rig.workers.prepared, 0);
    EXPECT_FALSE(obtain(*store, kKey));

    // Disposed while the bytes are being prepared: the preparation runs, its tile is not kept.
    rig.provider->hold = false;
    auto late = rig.store();
    auto preparing = vttest::start(late->obtain(kKey, vt::CancellationToken::create(), 0));
    ASSERT_FALSE(preparing->done);
    late->dispose();
    EXPECT_FALSE(vttest::finished(preparing));
    // A cancelled token keeps the worker from running, as tested above, while disposal at the same
    // point does not.
    EXPECT_EQ(rig.workers.prepared, 1);
    EXPECT_EQ(sibling->memory().length(), 0u);
}

TEST(TileStore, SharedCacheGoesWithItsLastStoreButSurvivesARebuild) {
    Rig rig;
    // The count covers the whole process, so caches of earlier tests have to be gone first, and
    // the checks compare with the count from before.
    settle();
    const auto before = TileStore::sharedMemoryCacheCount();
    rig.provider->script[kKey] = vt::TileResponseData{"bytes"};
    auto store = rig.store();
    ASSERT_TRUE(obtain(*store, kKey));
    EXPECT_EQ(TileStore::sharedMemoryCacheCount(), before + 1);

    // A rebuild disposes the stores and makes new ones in one go: the tiles stay.
    store->dispose();
    // No events run between the disposal and the new store, so the release that is still pending
    // finds the cache in use again and leaves it.
    store = rig.store();
    settle();
    EXPECT_TRUE(store->peek(kKey));
    EXPECT_EQ(TileStore::sharedMemoryCacheCount(), before + 1);

    // The last store of the signature disposed: the cache is emptied and gone after this turn.
    auto& oldCache = store->memory();
    store->dispose();
    settle();
    EXPECT_EQ(TileStore::sharedMemoryCacheCount(), before);
    EXPECT_EQ(oldCache.length(), 0u);
    // The same signature now gets a new, empty cache instead of the one given up.
    auto fresh = rig.store();
    EXPECT_NE(&fresh->memory(), &oldCache);
    EXPECT_FALSE(fresh->peek(kKey));
    fresh.reset();  // destroying a store disposes it
    settle();
    EXPECT_EQ(TileStore::sharedMemoryCacheCount(), before);
}

TEST(TileStore, MemoryCachesStayWithinBudgetsUnderRandomRequests) {
    Rig rig;
    settle();
    const auto before = TileStore::sharedMemoryCacheCount();
    // The fixed seed repeats the same steps in each run of a build, so a failing step can be found
    // again.
    std::mt19937 random(20261215);
    for (int z = 0; z <= 6; ++z)
        for (int x = 0; x < (1 << z) && x < 24; ++x)
            for (int y = 0; y < (1 << z) && y < 24; ++y) {
                // Spreads the outcomes over the keys: 0 leaves the tile absent, 1 makes its
                // preparation fail, and 2 to 9 give bytes to prepare. For 1/1/0 it is (7 + 0 + 1)
                // % 10 = 8.
                const int pick = (x * 7 + y * 13 + z) % 10;
                if (pick == 0) continue;  // not found: an empty tile
                // Sizes run from 200 to 2270 bytes; the largest is at x = y = 23, where 851 + 1219
                // = 2070 is added.
                rig.provider->script[TileKey(z, x, y)] =
                    pick == 1 ? vt::TileResponse(vt::TileResponseData{"bad"})
                              : vt::TileResponse(vt::TileResponseData{QByteArray(200 + (x * 37 + y * 53) % 9000, 'b')});
            }
    const std::int64_t budgets[] = {20000, 64000, 150000};
    const WantedLayers wanteds[] = {roads(), {{"water", std::nullopt}}, {}};
    std::int64_t fullest = 0;  // the caches do fill up to their budgets
    std::vector<std::unique_ptr<TileStore>> stores;
    // Four stores over three selections: the first and the last have one signature, so sharing is
    // under test from the start.
    for (int i = 0; i < 4; ++i)
        stores.push_back(rig.store(nullptr, vt::resolvedByteCache(), wanteds[i % 3], budgets[i % 3]));

    auto randomKey = [&] {
        const int z = static_cast<int>(random() % 7);
        const int side = std::min(1 << z, 24);
        return TileKey(z, random() % side, random() % side);
    };
    for (int step = 0; step < 3000; ++step) {
        auto& store = stores[random() % stores.size()];
        const auto action = random() % 20;
        if (action == 0) {
            // A rebuild of one store, with a budget of its own.
            store->dispose();
            // The new budget also applies to the other stores of that signature, since they use
            // one cache.
            store = rig.store(nullptr, vt::resolvedByteCache(), wanteds[random() % 3], budgets[random() % 3]);
        } else if (action < 4) {
            store->peekWithAncestors(randomKey());
        } else {
            obtain(*store, randomKey());
            if (action == 4) rig.clock.advance(16s);  // throttles run out now and then
        }
        std::set<const vt::PreparedTileCache*> inUse;
        for (auto& s : stores) {
            auto& memory = s->memory();
            inUse.insert(&memory);
            ASSERT_LE(memory.length(), TileStore::kMemoryCacheEntries);
            // The limit is read from the cache, not from budgets, as the latest store may have
            // changed it. The check follows every step, so a rebuild that lowers the budget has to
            // evict at once.
            ASSERT_LE(memory.totalCost(), *memory.maxCost()) << "step " << step << ", " << s->signature().toStdString();
            fullest = std::max(fullest, memory.totalCost() * 100 / *memory.maxCost());
        }
        if (step % 100 == 0) {
            // Caches given up are released when events run, so the count is right after settling.
            settle();
            ASSERT_EQ(TileStore::sharedMemoryCacheCount(), before + inUse.size()) << "step " << step;
        }
    }
    // Shows that the steps did real work: without enough preparations and a cache filled beyond 80
    // percent, the upper limits would hold trivially.
    EXPECT_GT(rig.workers.prepared, 100);
    EXPECT_GT(fullest, 80);
    stores.clear();
    settle();
    EXPECT_EQ(TileStore::sharedMemoryCacheCount(), before);
}
}  // namespace tile_store_test
