#include "map_view/frame_ticker.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace platform {

// The one timer behind every ticker of the UI thread.
class FrameClock {
public:
    static FrameClock& instance() {
        static FrameClock clock;
        return clock;
    }

    void subscribe(FrameTicker* ticker) {
        subscribers_.push_back(ticker);
        if (!timer_) {
            // Parented to the application, so it never outlives the event loop it needs.
            timer_ = new QTimer(QCoreApplication::instance());
            timer_->setTimerType(Qt::PreciseTimer);
            timer_->setInterval(FrameTicker::kFrameIntervalMs);
            QObject::connect(timer_, &QTimer::timeout, [this] { frame(); });
        }
        if (!timer_->isActive()) timer_->start();
    }

    void unsubscribe(FrameTicker* ticker) {
        subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), ticker), subscribers_.end());
        if (subscribers_.empty() && timer_) timer_->stop();
    }

    bool running() const { return timer_ && timer_->isActive(); }

private:
    void frame() {
        // A callback may start or stop tickers, or delete them: walk a copy and skip the departed.
        const std::vector<FrameTicker*> current = subscribers_;
        for (FrameTicker* ticker : current) {
            if (std::find(subscribers_.begin(), subscribers_.end(), ticker) != subscribers_.end()) ticker->tick();
        }
    }

    std::vector<FrameTicker*> subscribers_;
    QPointer<QTimer> timer_;
};

FrameTicker::FrameTicker(Callback onFrame, QObject* parent) : QObject(parent), onFrame_(std::move(onFrame)) {}

FrameTicker::~FrameTicker() { stop(); }

void FrameTicker::start() {
    if (active_) return;
    active_ = true;
    started_.start();
    FrameClock::instance().subscribe(this);
}

void FrameTicker::stop() {
    if (!active_) return;
    active_ = false;
    FrameClock::instance().unsubscribe(this);
}

bool FrameTicker::clockRunning() { return FrameClock::instance().running(); }

void FrameTicker::tick() {
    if (onFrame_) onFrame_(std::chrono::milliseconds(started_.elapsed()));
}

}  // namespace platform
