#pragma once
// What the app's image decodes may take: one memory budget that every decode of the app shares,
// reserved before a decode starts by what its decoder will hold for that image, and for each
// decode a bound on its own work, the decoding thread's CPU time, which a busy machine does not
// use up. A decode that does not fit waits in its worker for room, never on the window's thread.

#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace thalassix {

// What the decodes of the whole app hold at once.
inline constexpr std::uint64_t kBrevetDecodeBudgetBytes = std::uint64_t(1) << 30;
// How much of its own work (CPU time of the decoding thread) one image decode may take; past it
// the decoder is given no more data and the image is too large to show.
inline constexpr std::chrono::milliseconds kBrevetDecodeWork{20000};
// How long a decode waits for room in the budget before it gives up with "image_too_large_to_show".
// Every decode that holds room ends within its own work, so the wait is bounded by theirs.
inline constexpr std::chrono::milliseconds kBrevetDecodeWait{600000};

// Set by the screen that asked for a decode once it no longer wants the picture: a decode that
// waits for room or runs stops with BrevetException "decode_cancelled".
using DecodeCancel = std::shared_ptr<std::atomic<bool>>;
inline DecodeCancel newDecodeCancel() { return std::make_shared<std::atomic<bool>>(false); }

// The memory that decodes hold, shared between them. Requests are served in the order they came,
// each as soon as it fits beside what is held; one larger than the whole budget runs alone, once
// nothing else is held.
class DecodeBudget {
public:
    explicit DecodeBudget(std::uint64_t capacity);
    DecodeBudget(const DecodeBudget&) = delete;
    DecodeBudget& operator=(const DecodeBudget&) = delete;

    // The one budget of the app's decodes.
    static DecodeBudget& app();

    // Room held for one decode, given back when it goes.
    class Reservation {
    public:
        Reservation() = default;
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&& other) noexcept;
        ~Reservation();

    private:
        friend class DecodeBudget;
        Reservation(DecodeBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        DecodeBudget* budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    // Waits in the calling worker until `bytes` fit. Fails with BrevetException "decode_cancelled"
    // once `cancel` is set, and "image_too_large_to_show" when no room came within `wait`.
    Reservation reserve(std::uint64_t bytes, const std::atomic<bool>* cancel = nullptr,
                        std::chrono::milliseconds wait = kBrevetDecodeWait);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t held() const;
    // The most held at once, and the reservations taken, since the budget was made.
    std::uint64_t peak() const;
    std::size_t reservations() const;
    // The requests waiting for room now.
    std::size_t waiting() const;
    // Waits up to `bound` until a request waits for room; whether one does.
    bool someoneWaits(std::chrono::milliseconds bound) const;

private:
    void release(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::uint64_t> queue_;  // tickets of the waiting requests, first come first
    std::uint64_t nextTicket_ = 0;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::size_t reservations_ = 0;
};

// The work a decode has done: the CPU time of the thread that made it, from its making on.
class DecodeWork {
public:
    explicit DecodeWork(std::chrono::milliseconds budget);
    bool exhausted() const;

private:
    std::chrono::nanoseconds start_;
    std::chrono::nanoseconds budget_;
};

// The workers that image decodes run in, apart from every other worker of the app: a decode that
// waits for room holds one of these threads, never one that other work needs.
QThreadPool* decodePool();

// The decoding thread's CPU time so far.
std::chrono::nanoseconds decodingThreadTime();

// What one decode is given: its work, the budget it holds memory in (the app's when none) and the
// flag of the screen that asked for it.
struct DecodeControl {
    std::chrono::milliseconds work = kBrevetDecodeWork;
    DecodeBudget* budget = nullptr;
    const std::atomic<bool>* cancel = nullptr;

    DecodeBudget& memory() const { return budget ? *budget : DecodeBudget::app(); }
    bool cancelled() const { return cancel && cancel->load(); }
};

}  // namespace thalassix
