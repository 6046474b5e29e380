#include "fair_queue.h"

#include <algorithm>
#include <utility>

namespace thxservice {

FairQueue::FairQueue(int threads) : threads_(std::max(1, threads)) { pool_.setMaxThreadCount(threads_); }

FairQueue::~FairQueue() {
    clear();
    waitForDone();
}

void FairQueue::start(const QByteArray& client, std::function<void()> work) {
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
}

void FairQueue::waitForDone() { pool_.waitForDone(); }

void FairQueue::dispatch() {
    while (!turns_.empty() && int(running_.size()) < threads_) {
        const QByteArray client = turns_.front();
        turns_.pop_front();
        auto found = waiting_.find(client);
        std::function<void()> work = std::move(found->front());
        found->pop_front();
        if (found->empty()) waiting_.erase(found);
        running_.insert(client);
        pool_.start([this, client, work = std::move(work)] { run(client, work); });
    }
}

void FairQueue::run(const QByteArray& client, const std::function<void()>& work) {
    work();
    const std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(client);
    // The client's next piece waits for the turn of every client that was waiting before it.
    if (waiting_.contains(client)) turns_.push_back(client);
    dispatch();
}

}  // namespace thxservice
