#pragma once
// Work of many clients run by a few threads in turns: a client's work runs in the order it was
// handed in, one piece at a time, and each free thread takes the next piece of the client whose
// turn has come, so that a client with much work waiting holds up another client's work by at most
// the piece that runs now.

#include <QByteArray>
#include <QHash>
#include <QThreadPool>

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

    void start(const QByteArray& client, std::function<void()> work);
    // Drops the work not yet started.
    void clear();
    void waitForDone();

private:
    // Hands pieces to free threads while there are both; under the lock.
    void dispatch();
    void run(const QByteArray& client, const std::function<void()>& work);

    const int threads_;
    std::mutex mutex_;
    QHash<QByteArray, std::deque<std::function<void()>>> waiting_;
    std::deque<QByteArray> turns_;  // the clients with work waiting and none running, in turn order
    std::set<QByteArray> running_;  // the clients with a piece running
    QThreadPool pool_;
};

}  // namespace thxservice
