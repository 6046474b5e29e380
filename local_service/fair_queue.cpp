#include "fair_queue.h"

#include <algorithm>
#include <utility>

namespace thxservice {

FairQueue::FairQueue(int threads) : threads_(std::max(1, threads)) { pool_.setMaxThreadCount(threads_); }

FairQueue::~FairQueue() {
    clear();
    waitForDone();
}

void FairQueue::start(const QByteArray& client, std::function<bool()> work) {
    const std::lock_guard<std::mutex> lock(mutex_);
    auto& queue = waiting_[client];
    queue.push_back(std::move(work));
    if (queue.size() == 1 && !running_.count(client)) turns_.push_back(client);
    dispatch();
}

void FairQueue::clear() {
    const std::lock_guard<std::mutex> lock(mutex_);
    waiting_.clear();
    turns_.clear();
    ++clears_;
}

void FairQueue::waitForDone() { pool_.waitForDone(); }

void FairQueue::dispatch() {
    while (!turns_.empty() && int(running_.size()) < threads_) {
        const QByteArray client = turns_.front();
        turns_.pop_front();
        auto found = waiting_.find(client);
        std::function<bool()> work = std::move(found->front());
        found->pop_front();
        if (found->empty()) waiting_.erase(found);
        running_.insert(client);
        pool_.start([this, client, work = std::move(work), clears = clears_]() mutable {
            run(client, std::move(work), clears);
        });
    }
}

void FairQueue::run(const QByteArray& client, std::function<bool()> work, std::uint64_t clears) {
    bool done = work();
    std::unique_lock<std::mutex> lock(mutex_);
    // Work dropped meanwhile is not gone on with.
    if (clears != clears_) done = true;
    // Where no other client waits for its turn, the piece goes on in this thread.
    while (!done && turns_.empty()) {
        lock.unlock();
        done = work();
        lock.lock();
        if (clears != clears_) done = true;
    }
    running_.erase(client);
    // The rest of the piece, and the client's next one, wait for the turn of every client that was
    // waiting before them.
    if (!done) waiting_[client].push_front(std::move(work));
    if (waiting_.contains(client)) turns_.push_back(client);
    dispatch();
}

}  // namespace thxservice
