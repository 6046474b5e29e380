#pragma once
// A per-frame callback for animations and render pumps. All started tickers share one 16 ms
// frame clock, which runs only while at least one ticker is started.

#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <functional>

namespace platform {

class FrameTicker : public QObject {
    Q_OBJECT
public:
    // `elapsed` is the time since the ticker was last started.
    using Callback = std::function<void(std::chrono::milliseconds elapsed)>;
    static constexpr int kFrameIntervalMs = 16;

    explicit FrameTicker(Callback onFrame, QObject* parent = nullptr);
    ~FrameTicker() override;

    // Starting a running ticker keeps it running and its start time.
    void start();
    void stop();
    bool isActive() const { return active_; }

    // Whether the shared frame clock runs (some ticker is started).
    static bool clockRunning();

private:
    friend class FrameClock;
    void tick();

    Callback onFrame_;
    QElapsedTimer started_;
    bool active_ = false;
};

}  // namespace platform
