/*
 * Pins down the integer arithmetic on tile keys with tables of cases, from wrapping columns to
 * finding relatives across zoom levels. The rules build on each other: halving column and row per
 * level gives the ancestor, wrapping brings its column into range, and the data key and the
 * fraction inside it follow from both. The two search functions take a lookup callback, so the
 * tests can record what is asked as well as what is found.
 */
#include "core/tile_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <unordered_set>

using vt::TileKey;

TEST(TileKey, WrapAncestorAndTextForm) {
    struct Case {
        TileKey in;
        TileKey wrapped;
    };
    // The column is taken modulo 2^z and comes out non-negative: at zoom 2, 9 becomes 1, and at
    // zoom 3, -9 becomes 7. The row stays as it is, even at -2.
    for (const auto& c : {Case{{0, -1, 0}, {0, 0, 0}}, Case{{2, 9, 1}, {2, 1, 1}}, Case{{3, -1, 5}, {3, 7, 5}},
                          Case{{3, -9, -2}, {3, 7, -2}}, Case{{4, 15, 3}, {4, 15, 3}}}) {
        EXPECT_EQ(TileKey::wrapped(c.in.z, c.in.x, c.in.y), c.wrapped) << c.in.toString().toStdString();
    }
    EXPECT_THROW(TileKey::wrapped(-1, 0, 0), std::invalid_argument);

    // Two levels up is a shift by two bits: 5 >> 2 = 1 and 6 >> 2 = 1.
    EXPECT_EQ(TileKey(3, 5, 6).ancestorAt(1), TileKey(1, 1, 1));
    EXPECT_EQ(TileKey(3, 5, 6).ancestorAt(3), TileKey(3, 5, 6));
    EXPECT_EQ(TileKey(2, -1, 1).ancestorAt(1), TileKey(1, -1, 0));  // arithmetic shift, not wrapped
    EXPECT_THROW(TileKey(3, 5, 6).ancestorAt(4), std::invalid_argument);

    EXPECT_EQ(TileKey(12, -3, 40).toString(), QStringLiteral("TileKey(12/-3/40)"));
    std::unordered_set<TileKey> set{{1, 2, 3}, {1, 2, 3}, {3, 2, 1}};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_NE(TileKey(1, 2, 3), TileKey(1, 3, 2));
}

TEST(TileKey, FractionOfAncestor) {
    struct Case {
        TileKey key;
        TileKey ancestor;
        double x, y, scale;
    };
    // For 4/5/6 in 2/1/1 the scale is 1/4; column 5 - 1 * 4 = 1 gives 0.25 and row 6 - 1 * 4 = 2
    // gives 0.5. Columns are wrapped first: -1 at zoom 2 counts as 3, and 8 at zoom 3 as 0.
    for (const auto& c : {Case{{5, 7, 9}, {5, 7, 9}, 0, 0, 1}, Case{{2, -1, 1}, {1, 1, 0}, 0.5, 0.5, 0.5},
                          Case{{4, 5, 6}, {2, 1, 1}, 0.25, 0.5, 0.25}, Case{{3, 8, 0}, {2, 0, 0}, 0.0, 0.0, 0.5}}) {
        const auto f = c.key.fractionOf(c.ancestor);
        EXPECT_DOUBLE_EQ(f.xFraction, c.x) << c.key.toString().toStdString();
        EXPECT_DOUBLE_EQ(f.yFraction, c.y);
        EXPECT_DOUBLE_EQ(f.scale, c.scale);
    }
    EXPECT_THROW(TileKey(1, 0, 0).fractionOf(TileKey(2, 0, 0)), std::invalid_argument);
}

TEST(TileKey, DataKeyForDisplay) {
    struct Case {
        TileKey display;
        std::int64_t minZoom, maxZoom;
        std::optional<TileKey> data;
    };
    // Data is taken one zoom below the display zoom, held between minZoom and maxZoom: 6 reads 5,
    // 20 reads 14, and 5 stays at 5 where that is the minimum. A display zoom under minZoom has no
    // data key. The column is shifted first and then wrapped at the data zoom.
    const Case cases[] = {
        {{2, -1, 1}, 0, 14, TileKey{1, 1, 0}},
        {{0, 0, 0}, 0, 14, TileKey{0, 0, 0}},
        {{1, 1, 1}, 0, 14, TileKey{0, 0, 0}},
        {{4, 3, 3}, 5, 14, std::nullopt},
        {{5, 17, 9}, 5, 14, TileKey{5, 17, 9}},
        {{6, 35, 20}, 5, 14, TileKey{5, 17, 10}},
        {{20, 700000, 300000}, 5, 14, TileKey{14, 700000 >> 6, 300000 >> 6}},
        {{15, 40000, 3}, 5, 14, TileKey{14, 20000 - 16384, 1}},  // wrapped at zoom 14
        {{3, 9, 2}, 0, 14, TileKey{2, 0, 1}},                    // column 4 wraps to 0 at zoom 2
        {{3, 1, 1}, 8, 5, std::nullopt},                         // empty range
    };
    for (const auto& c : cases) {
        EXPECT_EQ(vt::dataKeyForDisplay(c.display, c.minZoom, c.maxZoom), c.data) << c.display.toString().toStdString();
    }
    const TileKey display{2, -1, 1};
    const auto f = display.fractionOf(*vt::dataKeyForDisplay(display, 0, 14));
    EXPECT_DOUBLE_EQ(f.xFraction, 0.5);
    EXPECT_DOUBLE_EQ(f.yFraction, 0.5);
    EXPECT_DOUBLE_EQ(f.scale, 0.5);
}

TEST(TileKey, StyleZoom) {
    EXPECT_EQ(vt::styleZoom(0), 0.0);
    EXPECT_EQ(vt::styleZoom(1), 0.0);
    EXPECT_EQ(vt::styleZoom(3), 2.0);
    EXPECT_DOUBLE_EQ(vt::styleZoom(7.25), 6.25);
    // A plain std::max(0.0, z - 1) would turn NaN into 0, so the clamp has to let NaN through.
    EXPECT_TRUE(std::isnan(vt::styleZoom(std::nan(""))));
}

TEST(TileKey, FindWithAncestorsLooksAtMostSixLevels) {
    struct Case {
        TileKey key;
        std::int64_t minZoom;
        std::vector<std::int64_t> zooms;
    };
    // The key itself counts as the first of the six levels, so zoom 12 stops at 7 unless minZoom
    // ends the walk earlier.
    const Case cases[] = {
        {{0, 0, 0}, 0, {0}},
        {{12, 100, 200}, 10, {12, 11, 10}},
        {{12, 100, 200}, 0, {12, 11, 10, 9, 8, 7}},
        {{3, 5, 5}, 0, {3, 2, 1, 0}},
    };
    for (const auto& c : cases) {
        std::vector<std::int64_t> seen;
        auto found = vt::findWithAncestors(c.key, c.minZoom, [&](const TileKey& k) -> std::optional<int> {
            seen.push_back(k.z);
            return std::nullopt;
        });
        EXPECT_FALSE(found);
        EXPECT_EQ(seen, c.zooms) << c.key.toString().toStdString();
    }
    // The first hit wins, and it is the containing ancestor.
    auto hit = vt::findWithAncestors(TileKey(6, 40, 20), 0, [](const TileKey& k) -> std::optional<TileKey> {
        if (k.z <= 4) return k;
        return std::nullopt;
    });
    EXPECT_EQ(hit, TileKey(4, 10, 5));
}

TEST(TileKey, FindDescendantsDepthFirstTwoLevels) {
    std::vector<TileKey> asked;
    // Only (2,1,0) of the children exists; of the grandchildren, all exist.
    auto found = vt::findDescendants(TileKey(1, 0, 0), 14, [&](const TileKey& k) -> std::optional<TileKey> {
        asked.push_back(k);
        if (k.z == 2 && !(k.x == 1 && k.y == 0)) return std::nullopt;
        return k;
    });
    // A child that is found stands for its whole area and is not searched further; a missing child
    // is replaced by those of its own children that exist. Hence (2,1,0) sits between the
    // grandchildren under (2,0,0) and those under (2,0,1).
    const std::vector<TileKey> expected{{3, 0, 0}, {3, 1, 0}, {3, 0, 1}, {3, 1, 1}, {2, 1, 0}, {3, 0, 2}, {3, 1, 2},
                                        {3, 0, 3}, {3, 1, 3}, {3, 2, 2}, {3, 3, 2}, {3, 2, 3}, {3, 3, 3}};
    EXPECT_EQ(found, expected);
    // Four children, then four grandchildren under each of the three that missed.
    EXPECT_EQ(asked.size(), 4u + 12u);

    int calls = 0;
    auto none = vt::findDescendants(TileKey(5, 1, 1), 5, [&](const TileKey&) -> std::optional<int> {
        ++calls;
        return 1;
    });
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(calls, 0);

    // One level below maxZoom: children are asked, grandchildren are not.
    calls = 0;
    auto shallow = vt::findDescendants(TileKey(4, 0, 0), 5, [&](const TileKey&) -> std::optional<int> {
        ++calls;
        return std::nullopt;
    });
    EXPECT_TRUE(shallow.empty());
    EXPECT_EQ(calls, 4);

    auto all =
        vt::findDescendants(TileKey(0, 0, 0), 10, [](const TileKey&) -> std::optional<int> { return std::nullopt; });
    EXPECT_TRUE(all.empty());
    auto sixteen = vt::findDescendants(TileKey(0, 0, 0), 10, [](const TileKey& k) -> std::optional<int> {
        // With the four children missing, their 4 * 4 = 16 grandchildren stand in for them.
        if (k.z == 1) return std::nullopt;
        return static_cast<int>(k.x * 10 + k.y);
    });
    EXPECT_EQ(sixteen.size(), 16u);
}
