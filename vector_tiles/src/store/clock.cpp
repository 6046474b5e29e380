/*
 * Supplies monotonic time through a callable that reads the clock at each call.
 */
#include "store/clock.h"

namespace vt {

Clock steadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace vt
