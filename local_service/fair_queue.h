#pragma once
// Work of many clients run by a few threads in turns: a client's work runs in the order it was
// handed in, one piece at a time, and each free thread takes the next piece of the client whose
// turn has come, so that a client with much work waiting holds up another client's work by at most
// the piece that runs now. A piece may do its work in steps: one that is not done after a step
// waits for the client's next turn (and goes on at once where no other client waits).

#include <QByteArray>
#include <QHash>
#include <QThreadPool>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

namespace thxservice {

class FairQueue {
public:
    explicit FairQueue(int threads);
    FairQueue(const FairQueue&) = delete;
    FairQueue& operator=(const FairQueue&) = delete;
    // Drops the work not yet started and waits for the work that runs.
    ~FairQueue();

    // `work` does a step of its work and tells whether it is done.
    void start(const QByteArray& client, std::function<bool()> work);
    // Drops the work not yet started, and the rest of work that goes on in steps.
    void clear();
    void waitForDone();

private:
    // Hands pieces to free threads while there are both; under the lock.
    void dispatch();
    // `clears` counts the clear() calls before the piece started: a piece cleared since stops.
    void run(const QByteArray& client, std::function<bool()> work, std::uint64_t clears);

    const int threads_;
    std::mutex mutex_;
    QHash<QByteArray, std::deque<std::function<bool()>>> waiting_;
    std::deque<QByteArray> turns_;  // the clients with work waiting and none running, in turn order
    std::set<QByteArray> running_;  // the clients with a piece running
    std::uint64_t clears_ = 0;
    QThreadPool pool_;
};

}  // namespace thxservice
