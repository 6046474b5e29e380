/*
 * Checks how the raster tile store loads, caches and gives up images. Each test passes a loader
 * coroutine and a cache name to a store, runs obtain to its end, and then looks at load counts,
 * cached counts and live image handles. The memory caches are static and addressed by name, so the
 * tests use different names to stay out of each other's way.
 */
#include "results/raster_tile.h"

#include "core/shared_result.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <QImage>

#include <optional>
#include <stdexcept>

namespace {

// The pixel contents are left uninitialized; the tests look only at size, null state and sharing.
QImage pixels() { return QImage(8, 8, QImage::Format_ARGB32_Premultiplied); }

}  // namespace

TEST(RasterTileStore, ObtainsThroughTheLoaderOnceThenFromMemory) {
    vt::RasterTileStore::clearMemoryCaches();  // the caches outlive a test; an earlier run may have filled this one
    int loads = 0;
    vt::RasterTileStore store("raster-test|memory", [&](vt::TileKey) -> QCoro::Task<std::optional<QImage>> {
        ++loads;
        co_return pixels();
    });
    auto first = thxtest::runTask(store.obtain({4, 2, 1}));
    auto second = thxtest::runTask(store.obtain({4, 2, 1}));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(first->image().width(), 8);
    EXPECT_TRUE(first->image().isCloneOf(second->image()));
    EXPECT_EQ(first->image().liveHandles(), 3);  // the cache's and one per tile

    // The second release must change nothing: the handle count goes from 3 to 2, not to 1.
    first->release();
    first->release();
    EXPECT_TRUE(first->isReleased());
    EXPECT_EQ(second->image().liveHandles(), 2);

    // Cleared memory frees the cache's images; a tile keeps its own share.
    vt::RasterTileStore::clearMemoryCaches();
    EXPECT_EQ(vt::RasterTileStore::cachedCount("raster-test|memory"), 0u);
    EXPECT_EQ(second->image().liveHandles(), 1);
    EXPECT_FALSE(second->image().image().isNull());
    // With the cache emptied, the same key has to go through the loader again.
    ASSERT_TRUE(thxtest::runTask(store.obtain({4, 2, 1})));
    EXPECT_EQ(loads, 2);
}

TEST(RasterTileStore, AbsentInsteadOfErrors) {
    struct Case {
        const char* name;
        vt::RasterTileStore::Loader loader;
    };
    // The two throwing loaders differ in when they fail. The one with a co_return is a coroutine,
    // so its exception is held in the task; the other is a plain function that throws before any
    // task exists.
    const Case cases[] = {
        {"nothing", [](vt::TileKey) -> QCoro::Task<std::optional<QImage>> { co_return std::nullopt; }},
        {"null image", [](vt::TileKey) -> QCoro::Task<std::optional<QImage>> { co_return QImage(); }},
        {"throws in task",
         [](vt::TileKey) -> QCoro::Task<std::optional<QImage>> {
             throw std::runtime_error("broken");
             co_return std::nullopt;
         }},
        {"throws at once",
         [](vt::TileKey) -> QCoro::Task<std::optional<QImage>> { throw std::runtime_error("broken"); }},
        {"no loader", nullptr},
    };
    for (const auto& c : cases) {
        // A cache name per case keeps the counts apart, so an entry left by one case cannot show
        // up in the next.
        vt::RasterTileStore store(QStringLiteral("raster-test|absent|%1").arg(c.name), c.loader);
        EXPECT_FALSE(thxtest::runTask(store.obtain({1, 0, 0}))) << c.name;
        EXPECT_EQ(vt::RasterTileStore::cachedCount(QStringLiteral("raster-test|absent|%1").arg(c.name)), 0u) << c.name;
    }
}

TEST(RasterTileStore, DisposedStoreGivesNothingEvenMidLoad) {
    vt::SharedResult<bool> gate;
    int loads = 0;
    auto store = std::make_unique<vt::RasterTileStore>("raster-test|disposed",
                                                       [&](vt::TileKey) -> QCoro::Task<std::optional<QImage>> {
                                                           ++loads;
                                                           // The loader cannot get past this point until the
                                                           // gate is set, which happens only after the store
                                                           // has been disposed and destroyed.
                                                           co_await gate;
                                                           co_return pixels();
                                                       });
    auto running = store->obtain({2, 1, 1});
    store->dispose();
    EXPECT_TRUE(store->isDisposed());
    store.reset();  // the load outlives its store
    gate.setValue(true);
    EXPECT_FALSE(thxtest::runTask(std::move(running)));
    EXPECT_EQ(vt::RasterTileStore::cachedCount("raster-test|disposed"), 0u);

    // Reuses the name of the first store, but is disposed before obtain is called.
    vt::RasterTileStore later("raster-test|disposed", [&](vt::TileKey) -> QCoro::Task<std::optional<QImage>> {
        ++loads;
        co_return pixels();
    });
    later.dispose();
    EXPECT_FALSE(thxtest::runTask(later.obtain({2, 1, 1})));
    // The one load is the first store's; the disposed second store never ran its loader.
    EXPECT_EQ(loads, 1);
}
