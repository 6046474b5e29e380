#pragma once
// The peak of the process's heap while a test step runs, sampled from a thread of its own, so a
// step that floods the event loop is measured too. Counts what the allocator has handed out and
// not taken back (AddressSanitizer's own count under ASan, glibc's otherwise).

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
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
        sampler_ = std::thread([this] {
            while (!stop_.load()) {
                const std::size_t now = heapInUse();
                std::size_t seen = peak_.load();
                while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~HeapPeak() { stop(); }
    HeapPeak(const HeapPeak&) = delete;
    HeapPeak& operator=(const HeapPeak&) = delete;

    void stop() {
        if (!sampler_.joinable()) return;
        stop_.store(true);
        sampler_.join();
    }
    // How far the heap rose above where it stood when the measurement began.
    std::size_t growth() {
        stop();
        return peak_.load() - std::min(baseline_, peak_.load());
    }

private:
    std::size_t baseline_;
    std::atomic<std::size_t> peak_;
    std::atomic<bool> stop_{false};
    std::thread sampler_;
};

}  // namespace thxtest
