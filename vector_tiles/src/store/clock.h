#pragma once
// The store's sense of time. Throttles measure monotonic time; tests hand in a clock that they
// move by hand, so nothing has to sleep to see a throttle run out.

#include <chrono>
#include <functional>

namespace vt {

using ClockTime = std::chrono::steady_clock::time_point;
using Clock = std::function<ClockTime()>;

// std::chrono::steady_clock::now.
Clock steadyClock();

}  // namespace vt
