// The tile image pool: a render comes back as a spare only once nobody holds it, is cleared when it
// is drawn into again, and spares stay within their bound whether returned or made ahead.

#include "layer/tile_image_pool.h"

#include "render_test_support.h"
#include "test_support.h"

namespace vt {
namespace {

using namespace vt::test;
using vttest::mvt::Layer;

constexpr int kPoolTileSize = 64;
constexpr std::int64_t kPoolTileBytes = kPoolTileSize * kPoolTileSize * 4;

TEST(TileImagePool, ReusesARenderOnlyOnceNobodyHoldsItAndClearsItBeforeDrawing) {
    TileImagePool pool(4 * kPoolTileBytes, 4, 0);
    const TileKey key{14, 8000, 5000};
    const Theme red = themeFrom(R"([{"type": "background", "paint": {"background-color": "#ff0000"}}])");
    const Theme westHalf = themeFrom(R"([{"type": "fill", "source": "s", "source-layer": "areas",
                                          "paint": {"fill-color": "#0000ff"}}])");
    const DisplayTileData westHalfData =
        displayData(key, preparedTile(key, {Layer{"areas", 256, 2, {polygon({square(0, 0, 128, 256)})}}}));

    QImage first = pool.take(kPoolTileSize);
    ASSERT_TRUE(TileRasterizer::rasterizeInto(first, displayData(key, nullptr), red, 13));
    const uchar* firstPixels = first.constBits();

    // While the render is held (by a tile and the result cache, say), its memory is not handed out.
    QImage held = first;
    first = QImage();
    QImage second = pool.take(kPoolTileSize);
    EXPECT_NE(second.constBits(), firstPixels);
    second = QImage();
    EXPECT_EQ(pool.spareCount(), 1);
    EXPECT_EQ(pixelAt(held, 200, 100).rgba(), qRgb(255, 0, 0));

    // Let go, it is the next image handed out; the old tile does not show through the new one.
    held = QImage();
    EXPECT_EQ(pool.spareCount(), 2);
    QImage reused = pool.take(kPoolTileSize);
    ASSERT_EQ(reused.constBits(), firstPixels);
    ASSERT_TRUE(TileRasterizer::rasterizeInto(reused, westHalfData, westHalf, 13));
    EXPECT_EQ(pixelAt(reused, 60, 100).rgba(), qRgb(0, 0, 255));
    EXPECT_EQ(pixelAt(reused, 200, 100).alpha(), 0);
}

TEST(TileImagePool, KeepsSparesWithinTheirBound) {
    // Returned renders beyond the bound are freed.
    TileImagePool returned(3 * kPoolTileBytes, 8, 0);
    std::vector<QImage> renders;
    for (int i = 0; i < 5; ++i) renders.push_back(returned.take(kPoolTileSize));
    renders.clear();
    EXPECT_EQ(returned.spareCount(), 3);

    // Made ahead: the usual few, more while a screen of tiles is expected, the usual bound after.
    // The returned image and the makers' work may arrive in any order: the pool gets its ready
    // number of spares and never keeps more than its bound (a returned image may come back after
    // the makers are done, and is kept if there is room).
    TileImagePool ahead(3 * kPoolTileBytes, 8, 2, 6);
    const auto reaches = [&](int ready, int bound) {
        return thxtest::waitUntil([&] {
            const int spares = ahead.spareCount();
            EXPECT_LE(spares, bound);
            return spares >= ready;
        });
    };
    ahead.take(kPoolTileSize);
    EXPECT_TRUE(reaches(2, 3));
    ahead.expect(kPoolTileSize, 10);
    EXPECT_TRUE(reaches(6, 6));
    ahead.expect(kPoolTileSize, 0);
    EXPECT_EQ(ahead.spareCount(), 3);
    // A new size drops the spares of the old one; the bound counts bytes, so one larger spare is kept.
    EXPECT_EQ(ahead.take(2 * kPoolTileSize).width(), 2 * kPoolTileSize);
    EXPECT_TRUE(reaches(1, 1));
    EXPECT_EQ(ahead.take(2 * kPoolTileSize).width(), 2 * kPoolTileSize);

    // An image may outlive its pool (a process-wide cache going last at exit): its buffer is freed.
    QImage survivor;
    {
        TileImagePool gone(3 * kPoolTileBytes, 8, 2);
        survivor = gone.take(kPoolTileSize);
    }
    survivor.fill(Qt::red);
    survivor = QImage();
}

}  // namespace
}  // namespace vt
