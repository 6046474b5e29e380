/*
 * Exercises a cache bounded by entry count and, optionally, by total cost, mostly through what its
 * eviction callback reports. Integer values serve where a value can be its own cost; shared
 * pointers serve where replacing, removing and clearing depend on which object is stored. The
 * steps of each test build on the order of use and the total left by the steps before.
 */
#include "cache/lru_cache.h"

#include <gtest/gtest.h>

#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Evictions = std::vector<std::pair<std::string, int>>;

// The callback keeps a pointer to this Recorder, so the tests declare it before the cache and it
// outlives it.
struct Recorder {
    Evictions evicted;
    vt::LruCache<std::string, int>::OnEvict onEvict() {
        return [this](const std::string& k, const int& v) { evicted.emplace_back(k, v); };
    }
};

}  // namespace

TEST(LruCache, EvictsLeastRecentlyUsedByCount) {
    Recorder r;
    vt::LruCache<std::string, int> cache(2, {.costOf = {}, .maxCost = {}, .onEvict = r.onEvict()});
    cache.put("A", 1);
    cache.put("B", 2);
    // This read makes A the most recent entry, so C pushes out B although A was added first.
    EXPECT_EQ(cache.get("A"), 1);
    cache.put("C", 3);
    EXPECT_EQ(r.evicted, (Evictions{{"B", 2}}));
    // Keys are listed from least to most recently used.
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"A", "C"}));

    // containsKey and a missing get leave the order alone.
    EXPECT_TRUE(cache.containsKey("A"));
    EXPECT_FALSE(cache.get("Z"));
    // Had containsKey counted as a use, C would be evicted here instead of A.
    cache.put("D", 4);
    EXPECT_EQ(r.evicted.back(), (std::pair<std::string, int>{"A", 1}));
    EXPECT_EQ(cache.length(), 2u);

    Recorder zero;
    vt::LruCache<std::string, int> none(0, {.costOf = {}, .maxCost = {}, .onEvict = zero.onEvict()});
    // With room for nothing, the new entry is evicted at once and still reported.
    none.put("X", 9);
    EXPECT_EQ(none.length(), 0u);
    EXPECT_EQ(zero.evicted, (Evictions{{"X", 9}}));
}

TEST(LruCache, CostBoundKeepsTheNewestEntry) {
    Recorder r;
    auto cost = [](const int& v) { return static_cast<std::int64_t>(v); };
    vt::LruCache<std::string, int> cache(10, {.costOf = cost, .maxCost = 100, .onEvict = r.onEvict()});
    cache.put("A", 60);
    // 60 + 60 = 120 exceeds 100, so the older entry goes.
    cache.put("B", 60);
    EXPECT_EQ(r.evicted, (Evictions{{"A", 60}}));
    EXPECT_EQ(cache.totalCost(), 60);
    // 150 is over the bound on its own; B is evicted, but the newest entry stays whatever it
    // costs.
    cache.put("Big", 150);
    EXPECT_EQ(cache.keys(), std::vector<std::string>{"Big"});
    EXPECT_EQ(cache.totalCost(), 150);

    cache.setMaxCost(std::nullopt);
    cache.put("C", 10);
    cache.put("D", 20);
    cache.put("E", 30);
    EXPECT_EQ(cache.totalCost(), 210);
    r.evicted.clear();
    // Dropping Big leaves 60 and dropping C leaves 50, which equals the bound and is allowed.
    cache.setMaxCost(50);  // oldest go first, down to the bound
    EXPECT_EQ(r.evicted, (Evictions{{"Big", 150}, {"C", 10}}));
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"D", "E"}));
    EXPECT_EQ(cache.totalCost(), 50);
    cache.setMaxCost(1);
    EXPECT_EQ(cache.keys(), std::vector<std::string>{"E"});
}

TEST(LruCache, ReplacementRemoveClearAndRemoveWhere) {
    std::vector<std::pair<int, std::shared_ptr<QString>>> evicted;
    auto cost = [](const std::shared_ptr<QString>& v) { return static_cast<std::int64_t>(v->size()); };
    vt::LruCache<int, std::shared_ptr<QString>> cache(
        5, {.costOf = cost, .maxCost = 8, .onEvict = [&](const int& k, const std::shared_ptr<QString>& v) {
                evicted.emplace_back(k, v);
            }});
    auto one = std::make_shared<QString>("one");
    cache.put(1, one);
    cache.put(1, one);  // the very same object: no replacement
    EXPECT_TRUE(evicted.empty());
    auto uno = std::make_shared<QString>("uno");
    // Equal length but another object, so the old value is reported and the total stays 3.
    cache.put(1, uno);
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].second, one);
    EXPECT_EQ(cache.totalCost(), 3);

    // The replaced value is reported before the evictions the new value causes.
    cache.put(2, std::make_shared<QString>("two"));
    evicted.clear();
    // Replacing "two" brings the total to 3 + 6 = 9, over the bound of 8, so "uno" is evicted as
    // well and 6 remain.
    cache.put(2, std::make_shared<QString>("second"));
    ASSERT_EQ(evicted.size(), 2u);
    EXPECT_EQ(*evicted[0].second, "two");
    EXPECT_EQ(*evicted[1].second, "uno");
    EXPECT_EQ(cache.totalCost(), 6);

    evicted.clear();
    // An explicit remove hands the value back to the caller instead of reporting it to onEvict.
    auto removed = cache.remove(2);
    ASSERT_TRUE(removed);
    EXPECT_EQ(**removed, "second");
    EXPECT_TRUE(evicted.empty());
    EXPECT_EQ(cache.totalCost(), 0);
    EXPECT_FALSE(cache.remove(2));

    for (int k : {3, 4, 5}) cache.put(k, std::make_shared<QString>(QString::number(k)));
    std::vector<int> asked;
    // The predicate sees each entry once, oldest first, and unlike remove, the entries it drops
    // are reported.
    cache.removeWhere([&](const int& k, const std::shared_ptr<QString>&) {
        asked.push_back(k);
        return k != 4;
    });
    EXPECT_EQ(asked, (std::vector<int>{3, 4, 5}));
    ASSERT_EQ(evicted.size(), 2u);
    EXPECT_EQ(evicted[0].first, 3);
    EXPECT_EQ(evicted[1].first, 5);
    EXPECT_EQ(cache.totalCost(), 1);

    cache.put(6, std::make_shared<QString>("6"));
    evicted.clear();
    cache.clear();
    EXPECT_EQ(cache.length(), 0u);
    EXPECT_EQ(cache.totalCost(), 0);
    ASSERT_EQ(evicted.size(), 2u);
    EXPECT_EQ(evicted[0].first, 4);
    EXPECT_EQ(evicted[1].first, 6);

    // During clear's callbacks the cache is already empty.
    std::size_t lengthDuringEvict = 99;
    vt::LruCache<int, int>* self = nullptr;
    vt::LruCache<int, int> watched(4, {.costOf = {}, .maxCost = {}, .onEvict = [&](const int&, const int&) {
                                           lengthDuringEvict = self->length();
                                       }});
    // The callback reaches the cache through self, which must be set before anything can be
    // evicted. Two entries fit in four places, so the first call comes from clear.
    self = &watched;
    watched.put(1, 1);
    watched.put(2, 2);
    watched.clear();
    EXPECT_EQ(lengthDuringEvict, 0u);
}
