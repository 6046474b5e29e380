#pragma once
// Two guards for tests of work that must never hold the window's thread: a watch of the longest
// stretch in which the event loop did not turn, and an end to a test that would otherwise hang
// (a blocked window's thread cannot end its own wait).

#include <QElapsedTimer>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace thxtest {

// Ticks every 10 ms on the window's thread while it lives and keeps the longest gap between ticks.
class EventLoopWatch {
public:
    EventLoopWatch() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { longest_ = std::max(longest_, since_.restart()); });
        since_.start();
        timer_.start();
    }
    // The longest gap so far, the stretch up to now included, in milliseconds.
    qint64 longestGapMs() const { return std::max(longest_, since_.elapsed()); }
    void restart() {
        longest_ = 0;
        since_.restart();
    }

private:
    QTimer timer_;
    QElapsedTimer since_;
    qint64 longest_ = 0;
};

// Ends the test program with a message when it is still alive after `limit`: a test whose window's
// thread is blocked fails this way instead of hanging.
class HangGuard {
public:
    HangGuard(std::string what, std::chrono::seconds limit)
        : thread_([this, what = std::move(what), limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "HangGuard: %s still running after %lld s: the window's thread is held\n",
                               what.c_str(), static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::abort();
              }
          }) {}
    ~HangGuard() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

}  // namespace thxtest
