#pragma once
// The peak of the process's heap while a test step runs, sampled from a thread of its own, so a
// step that floods the event loop is measured too. Counts what the allocator has handed out and
// not taken back (AddressSanitizer's own count under ASan, glibc's otherwise).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#define THX_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define THX_HEAP_ASAN 1
#endif
#endif
#ifdef THX_HEAP_ASAN
// From the sanitizer runtime; declared here, as not every compiler ships its header.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace thxtest {

inline std::size_t heapInUse() {
#ifdef THX_HEAP_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

class HeapPeak {
public:
    HeapPeak() : baseline_(heapInUse()), peak_(baseline_) {
        // Samples every half millisecond until stopped; stop() wakes it at once.
        sampler_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!stopped_) {
                const std::size_t now = heapInUse();
                if (now > peak_) peak_ = now;
                wake_.wait_for(lock, std::chrono::microseconds(500), [this] { return stopped_; });
            }
        });
    }
    ~HeapPeak() { stop(); }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    void stop() {
        if (!sampler_.joinable()) return;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        sampler_.join();
    }
    // How far the heap rose above where it stood when the measurement began.
    std::size_t growth() {
        stop();
        return peak_ - std::min(baseline_, peak_);
    }

private:
    std::size_t baseline_;
    std::size_t peak_;  // written by the sampler only, read after it stopped
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread sampler_;
};

}  // namespace thxtest
