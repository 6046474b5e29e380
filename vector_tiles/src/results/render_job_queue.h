#pragma once
// Waiting render work of the map layer: at most one raster job and one symbols job per display
// tile. Every raster job is handed out before any symbols job; within a phase the lowest
// priority goes first and, among equal priorities, the job queued first. Every job that the
// queue drops or replaces goes to onDrop, which disposes it; a popped job belongs to the caller.
// User-interface thread only; onDrop runs inside the call that drops, after the queue has
// already let go of the job.

#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt {

enum class RenderPhase { raster, symbols };

// "RenderPhase.raster" and "RenderPhase.symbols".
QString toString(RenderPhase phase);

template <typename K, typename J, typename Hash = std::hash<K>>
class RenderJobQueue {
public:
    using OnDrop = std::function<void(J)>;

    struct Popped {
        J job;
        K key;
        RenderPhase phase;
    };

    explicit RenderJobQueue(OnDrop onDrop = {}) : onDrop_(std::move(onDrop)) {}

    RenderJobQueue(const RenderJobQueue&) = delete;
    RenderJobQueue& operator=(const RenderJobQueue&) = delete;

    // Supersedes everything waiting for the tile: its raster job, then its symbols job, are dropped.
    void enqueueRaster(const K& key, std::int64_t priority, J job) {
        drop(raster_, key);
        drop(symbols_, key);
        raster_.append(key, priority, std::move(job));
    }

    // Replaces the tile's waiting symbols job; a waiting raster job of the tile stays.
    void enqueueSymbols(const K& key, std::int64_t priority, J job) {
        drop(symbols_, key);
        symbols_.append(key, priority, std::move(job));
    }

    const J* pendingRaster(const K& key) const { return raster_.find(key); }
    const J* pendingSymbols(const K& key) const { return symbols_.find(key); }

    std::optional<Popped> pop() {
        if (!raster_.empty()) return raster_.popMostUrgent(RenderPhase::raster);
        if (!symbols_.empty()) return symbols_.popMostUrgent(RenderPhase::symbols);
        return std::nullopt;
    }

    // Drops the tile's raster job, then its symbols job.
    void remove(const K& key) {
        drop(raster_, key);
        drop(symbols_, key);
    }

    // Empties the queue first, then drops raster jobs in queue order, then symbols jobs.
    void clear() {
        std::vector<J> taken = raster_.takeAll();
        for (auto& job : symbols_.takeAll()) taken.push_back(std::move(job));
        for (auto& job : taken) dropped(std::move(job));
    }

    bool isEmpty() const { return raster_.empty() && symbols_.empty(); }
    std::size_t length() const { return raster_.size() + symbols_.size(); }

private:
    struct Waiting {
        K key;
        std::int64_t priority;
        J job;
    };

    // Insertion-ordered map of key → waiting job.
    class Phase {
    public:
        bool empty() const { return order_.empty(); }
        std::size_t size() const { return order_.size(); }

        const J* find(const K& key) const {
            auto it = index_.find(key);
            return it == index_.end() ? nullptr : &it->second->job;
        }

        void append(const K& key, std::int64_t priority, J job) {
            order_.push_back(Waiting{key, priority, std::move(job)});
            index_.emplace(key, std::prev(order_.end()));
        }

        std::optional<J> take(const K& key) {
            auto it = index_.find(key);
            if (it == index_.end()) return std::nullopt;
            J job = std::move(it->second->job);
            order_.erase(it->second);
            index_.erase(it);
            return job;
        }

        // A linear scan; only a strictly smaller priority replaces the one kept.
        std::optional<Popped> popMostUrgent(RenderPhase phase) {
            auto best = order_.begin();
            for (auto it = std::next(best); it != order_.end(); ++it) {
                if (it->priority < best->priority) best = it;
            }
            Popped popped{std::move(best->job), best->key, phase};
            index_.erase(best->key);
            order_.erase(best);
            return popped;
        }

        std::vector<J> takeAll() {
            std::vector<J> jobs;
            jobs.reserve(order_.size());
            for (auto& waiting : order_) jobs.push_back(std::move(waiting.job));
            order_.clear();
            index_.clear();
            return jobs;
        }

    private:
        std::list<Waiting> order_;
        std::unordered_map<K, typename std::list<Waiting>::iterator, Hash> index_;
    };

    void drop(Phase& phase, const K& key) {
        if (auto job = phase.take(key)) dropped(std::move(*job));
    }

    void dropped(J job) {
        if (onDrop_) onDrop_(std::move(job));
    }

    OnDrop onDrop_;
    Phase raster_;
    Phase symbols_;
};

}  // namespace vt
