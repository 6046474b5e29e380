#pragma once
// The longest stall of the event loop while a benchmark's action runs on the window's thread.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace thxbench {

// The longest time the event loop did not come round, from a 1 ms timer's lateness.
class StallMeter : public QObject {
public:
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        connect(&timer_, &QTimer::timeout, this, [this] {
            const double now = clock_.nsecsElapsed() / 1e6;
            longest_ = std::max(longest_, now - last_ - 1.0);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    void reset() {
        last_ = clock_.nsecsElapsed() / 1e6;
        longest_ = 0;
    }
    // Also counts the time since the last tick, in case the measured action ends inside a stall.
    double longest() const { return std::max(longest_, clock_.nsecsElapsed() / 1e6 - last_ - 1.0); }

private:
    QTimer timer_;
    QElapsedTimer clock_;
    double last_ = 0;
    double longest_ = 0;
};

}  // namespace thxbench
