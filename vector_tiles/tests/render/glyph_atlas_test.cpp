// The glyph atlas: cell sizes at the page's limit, shelves, rasterising only new cells over the old
// pixels, the inked part of each cell, and whole pages evicted least recently used first, never one
// used in the current frame.

#include "labels/glyph_atlas.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace vt {
namespace {

GlyphCellKey key(int n, bool halo = false) { return GlyphCellKey{QStringLiteral("s#%1").arg(n), halo, 64}; }

GlyphAtlas::Draw fill(QColor colour, int w, int h) {
    return [=](QPainter& p) { p.fillRect(QRect(0, 0, w, h), colour); };
}

TEST(GlyphAtlas, CellsAreShelfPackedAndRasterisedOnFlush) {
    GlyphAtlas atlas;
    atlas.beginFrame();
    EXPECT_TRUE(atlas.reserve(key(0), 1022, 10, fill(Qt::red, 1022, 10)).has_value());  // outer width 1024
    EXPECT_FALSE(atlas.reserve(key(1), 1023, 10, fill(Qt::red, 1023, 10)).has_value());
    EXPECT_FALSE(atlas.reserve(key(1), 10, 1023, fill(Qt::red, 10, 1023)).has_value());

    GlyphAtlas shelves;
    shelves.beginFrame();
    std::optional<GlyphAtlasCell> cell;
    for (int i = 0; i < 11; ++i) cell = shelves.reserve(key(i), 100, 28, fill(Qt::blue, 100, 28));  // 10 to a shelf
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->rect, QRect(1, 31, 100, 28));
    EXPECT_EQ(shelves.reserve(key(3), 5, 5, fill(Qt::green, 5, 5))->rect, QRect(1 + 3 * 102, 1, 100, 28));  // a hit
    shelves.flush();
    ASSERT_EQ(shelves.pageCount(), 1);
    EXPECT_EQ(shelves.image(0).size(), QSize(1024, 60));
    EXPECT_EQ(shelves.image(0).pixelColor(50, 40), QColor(Qt::blue));
    EXPECT_EQ(shelves.image(0).pixelColor(0, 0).alpha(), 0);  // the border stays clear
    // A later flush draws the new cell and keeps the earlier ones.
    const auto later = shelves.reserve(key(20), 100, 28, fill(Qt::red, 100, 28));
    shelves.flush();
    EXPECT_EQ(shelves.image(0).pixelColor(later->rect.center()), QColor(Qt::red));
    EXPECT_EQ(shelves.image(0).pixelColor(50, 10), QColor(Qt::blue));
}

TEST(GlyphAtlas, CellsKnowTheirInkOnceRasterised) {
    GlyphAtlas atlas;
    atlas.beginFrame();
    const auto inked = atlas.reserve(key(0), 40, 30, [](QPainter& p) {
        p.fillRect(QRect(5, 7, 10, 4), Qt::red);
        p.fillRect(QRect(30, 20, 2, 1), QColor(0, 0, 255, 1));  // faint, but ink
    });
    const auto blank = atlas.reserve(key(1), 20, 20, [](QPainter&) {});
    ASSERT_TRUE(inked && blank);
    EXPECT_TRUE(atlas.ink(*inked).isEmpty());  // not rasterised yet
    atlas.flush();
    EXPECT_EQ(atlas.ink(*inked), QRect(inked->rect.topLeft() + QPoint(5, 7), QSize(27, 14)));
    EXPECT_TRUE(atlas.ink(*blank).isEmpty());
    // A cell looked up again keeps its ink; an evicted page's cells have none.
    atlas.beginFrame();
    EXPECT_EQ(atlas.ink(*atlas.lookup(key(0))), atlas.ink(*inked));
    atlas.clear();
    EXPECT_TRUE(atlas.ink(*inked).isEmpty());
}

TEST(GlyphAtlas, AFullAtlasEvictsWholePagesLeastRecentlyUsedFirst) {
    GlyphAtlas atlas;
    const auto big = [&](int n) { return atlas.reserve(key(n), 1000, 1020, fill(Qt::black, 1000, 1020)); };
    for (int n = 0; n < 6; ++n) {  // one page per frame, page n used last in frame n + 1
        atlas.beginFrame();
        ASSERT_EQ(big(n)->page, n);
        EXPECT_EQ(atlas.reserve(key(n, true), 10, 10, fill(Qt::black, 10, 10))->page, n);  // fits beside it
    }
    atlas.flush();
    atlas.beginFrame();
    ASSERT_TRUE(atlas.lookup(key(0)));  // page 0 is used again now
    const auto seventh = big(6);
    ASSERT_TRUE(seventh);
    EXPECT_EQ(seventh->page, 1);  // the least recently used page goes whole
    EXPECT_FALSE(atlas.lookup(key(1)));
    EXPECT_FALSE(atlas.lookup(key(1, true)));
    EXPECT_TRUE(atlas.image(1).isNull());  // until the next flush
    EXPECT_EQ(big(7)->page, 2);
    EXPECT_EQ(big(8)->page, 3);
    EXPECT_EQ(big(9)->page, 4);
    EXPECT_EQ(big(10)->page, 5);
    EXPECT_FALSE(big(11));  // every page is used in this frame
    atlas.flush();
    EXPECT_FALSE(atlas.image(1).isNull());
    // A glyph evicted earlier is made again on demand, in the next frame.
    atlas.beginFrame();
    const auto again = big(1);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->page, 0);
    EXPECT_EQ(atlas.pageCount(), 6);
    atlas.clear();
    EXPECT_EQ(atlas.pageCount(), 0);
    EXPECT_FALSE(atlas.lookup(key(1)));
}

}  // namespace
}  // namespace vt
