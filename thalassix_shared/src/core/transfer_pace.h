#pragma once
// The slowest link that the app and the service both still serve. An exchange of the app, and a
// request body at the service, may take a fixed time for their first kBytesInFixedTime bytes and,
// beyond them, as long as the rest takes at kSlowestBytesPerSecond. The service grants every body
// the longest fixed time of any of the app's exchanges, so that it never cuts off a body that the
// app still waits for. Where the service must choose which body gives way, the one that has fallen
// furthest behind this pace over its whole life does, never one that keeps it.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace thalassix {

inline constexpr std::int64_t kSlowestBytesPerSecond = 64 * 1024;
inline constexpr std::int64_t kBytesInFixedTime = 128 * 1024;
inline constexpr std::chrono::milliseconds kLongestFixedExchange{20000};

// The time that `bytes` may take beyond the fixed time, at `bytesPerSecond`, rounded up.
constexpr std::int64_t slowTransferMs(std::int64_t bytes, std::int64_t bytesPerSecond = kSlowestBytesPerSecond) {
    const std::int64_t beyond = std::max<std::int64_t>(0, bytes - kBytesInFixedTime);
    const std::int64_t pace = std::max<std::int64_t>(1, bytesPerSecond);
    return (beyond * 1000 + pace - 1) / pace;
}

// When the slowest link has carried the first `bytes` of an exchange, from its start: the fixed time
// spread evenly over the first kBytesInFixedTime bytes, then kSlowestBytesPerSecond. An exchange whose
// bytes have come no later than this over its whole life keeps the pace; one of a body's whole length
// ends at the body's deadline.
constexpr std::int64_t paceMs(std::int64_t bytes) {
    const std::int64_t fixed = std::clamp<std::int64_t>(bytes, 0, kBytesInFixedTime);
    return fixed * kLongestFixedExchange.count() / kBytesInFixedTime + slowTransferMs(bytes);
}

}  // namespace thalassix
