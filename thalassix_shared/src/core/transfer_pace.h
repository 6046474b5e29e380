#pragma once
// The slowest link that the app and the service both still serve. An exchange of the app, and a
// request body at the service, may take a fixed time for their first kBytesInFixedTime bytes and,
// beyond them, as long as the rest takes at kSlowestBytesPerSecond. The service grants every body
// the longest fixed time of any of the app's exchanges, so that it never cuts off a body that the
// app still waits for.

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

}  // namespace thalassix
