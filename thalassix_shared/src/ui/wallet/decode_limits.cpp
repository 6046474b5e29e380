// The shared decode budget and the decoding thread's own work.

#include "ui/wallet/decode_limits.h"

#include "wallet/attachment_checks.h"

#include <QThread>

#include <algorithm>
#include <ctime>
#include <utility>

#if defined(Q_OS_WIN)
#include <windows.h>
#endif

namespace thalassix {

// Shares a fixed number of bytes between concurrent decodes and measures the CPU time each one
// uses. A request takes a ticket, waits until it heads the queue and fits, and gets a Reservation
// whose destructor returns the bytes and wakes the waiters. One mutex guards the queue and the
// counters, and one condition variable announces their changes. DecodeWork stands apart from this:
// it compares two readings of the thread's CPU clock.
DecodeBudget::DecodeBudget(std::uint64_t capacity) : capacity_(capacity) {}

DecodeBudget& DecodeBudget::app() {
    static DecodeBudget budget(kBrevetDecodeBudgetBytes);
    return budget;
}

// Emptying the source leaves its destructor nothing to release; otherwise the same bytes would go
// back twice and the unsigned held_ would wrap.
DecodeBudget::Reservation::Reservation(Reservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Reservation& DecodeBudget::Reservation::operator=(Reservation&& other) noexcept {
    if (this != &other) {
        if (budget_) budget_->release(bytes_);
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

DecodeBudget::Reservation::~Reservation() {
    if (budget_) budget_->release(bytes_);
}

DecodeBudget::Reservation DecodeBudget::reserve(std::uint64_t bytes, const std::atomic<bool>* cancel,
                                                std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = nextTicket_++;
    queue_.push_back(ticket);
    changed_.notify_all();
    const auto leave = [&] {
        // The ticket may stand anywhere in the queue. If it was at the front, the next one may fit
        // now, hence the wake-up.
        queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
        changed_.notify_all();
    };
    for (;;) {
        // The first in line goes as soon as it fits, or alone when it is larger than everything.
        if (queue_.front() == ticket && (held_ == 0 || held_ + bytes <= capacity_)) break;
        // Tested only after the fit, so a request that fits at once succeeds even with the flag
        // set or a wait of zero.
        if (cancel && cancel->load()) {
            leave();
            throw BrevetException("decode_cancelled");
        }
        if (std::chrono::steady_clock::now() >= until) {
            leave();
            throw BrevetException("image_too_large_to_show");
        }
        // A screen that goes sets its flag without waking anyone: the wait looks at it in short steps.
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    queue_.pop_front();
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    ++reservations_;
    // The new front may fit as well: with capacity 100 and nothing held, 40 enters and a waiting
    // 50 can follow.
    changed_.notify_all();
    return Reservation(this, bytes);
}

void DecodeBudget::release(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    held_ -= bytes;
    changed_.notify_all();
}

std::uint64_t DecodeBudget::held() const {
    const std::lock_guard lock(mutex_);
    return held_;
}

std::uint64_t DecodeBudget::peak() const {
    const std::lock_guard lock(mutex_);
    return peak_;
}

std::size_t DecodeBudget::reservations() const {
    const std::lock_guard lock(mutex_);
    return reservations_;
}

std::size_t DecodeBudget::waiting() const {
    const std::lock_guard lock(mutex_);
    return queue_.size();
}

bool DecodeBudget::someoneWaits(std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // A request that fits at once joins and leaves the queue under one lock, so it is never seen
    // here.
    return changed_.wait_for(lock, bound, [&] { return !queue_.empty(); });
}

QThreadPool* decodePool() {
    // Never deleted, so no pool destructor waits for running decodes at exit.
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        made->setObjectName(QStringLiteral("image decodes"));
        return made;
    }();
    return pool;
}

// The processor time the calling thread has used, in the kernel and out of it.
std::chrono::nanoseconds decodingThreadTime() {
#if defined(Q_OS_WIN)
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return {};
    const auto ticks = [](const FILETIME& t) { return (std::uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    // FILETIME counts steps of 100 ns: 10,000 ticks make 1,000,000 ns, or 1 ms.
    return std::chrono::nanoseconds((ticks(kernel) + ticks(user)) * 100);
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
#endif
}

DecodeWork::DecodeWork(std::chrono::milliseconds budget) : start_(decodingThreadTime()), budget_(budget) {}

// Must run on the thread that made the object, since start_ is that thread's clock.
bool DecodeWork::exhausted() const { return decodingThreadTime() - start_ >= budget_; }

}  // namespace thalassix
