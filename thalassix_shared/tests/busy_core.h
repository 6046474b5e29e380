#pragma once
// A core kept busy: every thread of this process, and each one made meanwhile, held to one core
// that threads spinning without rest share with them. Shared by the decode tests and the wallet's
// benchmark, which show that a decode's bound is its own work and not the wall clock.

#include <QDir>
#include <QString>
#include <QStringList>

#include <sched.h>
#include <sys/types.h>

#include <atomic>
#include <thread>
#include <vector>

namespace thxtest {

class BusyCore {
public:
    explicit BusyCore(int spinners) {
        sched_getaffinity(0, sizeof before_, &before_);
        int core = 0;
        while (core < CPU_SETSIZE && !CPU_ISSET(core, &before_)) ++core;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        pinned_ = setAll(one);
        for (int i = 0; i < spinners; ++i)
            threads_.emplace_back([this] {
                ++started_;
                while (!stop_) spins_ = spins_ + 1;
            });
        while (started_ < spinners) std::this_thread::yield();
    }
    ~BusyCore() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        setAll(before_);
    }
    BusyCore(const BusyCore&) = delete;
    BusyCore& operator=(const BusyCore&) = delete;

    // Whether every thread was held to the one core.
    bool pinned() const { return pinned_; }

private:
    static bool setAll(const cpu_set_t& cores) {
        bool all = true;
        for (const QString& task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            all = sched_setaffinity(pid_t(task.toInt()), sizeof cores, &cores) == 0 && all;
        return all;
    }

    cpu_set_t before_{};
    bool pinned_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> started_{0};
    std::atomic<unsigned long> spins_{0};
    std::vector<std::thread> threads_;
};

}  // namespace thxtest
