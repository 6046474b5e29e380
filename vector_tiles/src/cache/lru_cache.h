#pragma once
// A keyed memory cache bounded by an entry count and, optionally, by a summed cost. Recency is
// the order of one list (oldest first); a hit moves its entry to the back. The owner hears of
// every value that leaves by eviction, replacement, clear() or removeWhere(), not by remove().
// Values that carry an identity (images, shared tiles) are held as std::shared_ptr: putting the
// very same object again is not a replacement.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt {

namespace detail {
template <typename T>
struct IsSharedPtr : std::false_type {};
template <typename T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <typename V>
bool sameValue(const V& a, const V& b) {
    if constexpr (IsSharedPtr<V>::value) {
        return a.get() == b.get();
    } else if constexpr (std::is_pointer_v<V>) {
        return a == b;
    } else {
        return false;
    }
}
}  // namespace detail

template <typename K, typename V, typename Hash = std::hash<K>>
class LruCache {
public:
    using CostOf = std::function<std::int64_t(const V&)>;
    using OnEvict = std::function<void(const K&, const V&)>;

    struct Options {
        CostOf costOf;
        std::optional<std::int64_t> maxCost;
        OnEvict onEvict;
    };

    explicit LruCache(std::size_t maxEntries, Options options = {})
        : maxEntries_(maxEntries),
          maxCost_(options.maxCost),
          costOf_(std::move(options.costOf)),
          onEvict_(std::move(options.onEvict)) {}

    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    std::optional<V> get(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        order_.splice(order_.end(), order_, it->second);
        return it->second->second;
    }

    bool containsKey(const K& key) const { return index_.count(key) != 0; }
    std::size_t length() const { return index_.size(); }
    std::int64_t totalCost() const { return totalCost_; }
    std::size_t maxEntries() const { return maxEntries_; }
    std::optional<std::int64_t> maxCost() const { return maxCost_; }

    // Keys oldest first.
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(order_.size());
        for (const auto& entry : order_) out.push_back(entry.first);
        return out;
    }

    void put(const K& key, V value) {
        if (auto it = index_.find(key); it != index_.end()) {
            Entry old = std::move(*it->second);
            order_.erase(it->second);
            index_.erase(it);
            totalCost_ -= costOf(old.second);
            if (!detail::sameValue(old.second, value)) evicted(old.first, old.second);
        }
        totalCost_ += costOf(value);
        order_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(order_.end()));
        shrink();
    }

    std::optional<V> remove(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return std::nullopt;
        V value = std::move(it->second->second);
        order_.erase(it->second);
        index_.erase(it);
        totalCost_ -= costOf(value);
        return value;
    }

    // The cache is already empty while the owner hears of the former entries, oldest first.
    void clear() {
        std::list<Entry> former;
        former.swap(order_);
        index_.clear();
        totalCost_ = 0;
        for (const auto& entry : former) evicted(entry.first, entry.second);
    }

    void setMaxCost(std::optional<std::int64_t> maxCost) {
        maxCost_ = maxCost;
        shrink();
    }

    // `test` sees every entry oldest first and must not change the cache; the chosen entries
    // then leave in that order.
    template <typename Test>
    void removeWhere(Test&& test) {
        std::vector<typename std::list<Entry>::iterator> chosen;
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            if (test(static_cast<const K&>(it->first), static_cast<const V&>(it->second))) chosen.push_back(it);
        }
        for (auto it : chosen) {
            Entry entry = std::move(*it);
            index_.erase(entry.first);
            order_.erase(it);
            totalCost_ -= costOf(entry.second);
            evicted(entry.first, entry.second);
        }
    }

private:
    using Entry = std::pair<K, V>;

    std::int64_t costOf(const V& value) const { return costOf_ ? costOf_(value) : 0; }

    void evicted(const K& key, const V& value) {
        if (onEvict_) onEvict_(key, value);
    }

    bool withinBounds() const {
        if (order_.size() > maxEntries_) return false;
        return !maxCost_ || totalCost_ <= *maxCost_ || order_.size() <= 1;
    }

    void shrink() {
        while (!order_.empty() && !withinBounds()) {
            Entry entry = std::move(order_.front());
            order_.pop_front();
            index_.erase(entry.first);
            totalCost_ -= costOf(entry.second);
            evicted(entry.first, entry.second);
        }
    }

    std::size_t maxEntries_;
    std::optional<std::int64_t> maxCost_;
    CostOf costOf_;
    OnEvict onEvict_;
    std::list<Entry> order_;
    std::unordered_map<K, typename std::list<Entry>::iterator, Hash> index_;
    std::int64_t totalCost_ = 0;
};

}  // namespace vt
