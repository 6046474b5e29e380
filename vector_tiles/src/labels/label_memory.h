#pragma once
// What the label painter remembers between frames: per label position the choices that should not
// flicker (variable anchor, reading direction), the fades of labels coming and going, and the
// throttle that decides the placement frames.

#include "labels/symbol_layouter.h"
#include "store/clock.h"

#include <QPointF>
#include <QSizeF>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vt {

// One remembered label position.
struct SittingPlacement {
    std::optional<QString> anchorChoice;
    std::optional<bool> readsBackwards;
    QPointF anchor;
    std::int64_t frame = 0;
};

class PlacementMemory {
public:
    // The entry of the label position nearest to the anchor (within 32 pixels), made when new; marked seen.
    // The reference stays valid until the next placement frame's pruning or clear().
    SittingPlacement& sitting(const ContinuityKey& key, QPointF anchor);
    // Starts a frame; a placement frame forgets positions unseen for more than 90 frames.
    void beginFrame(bool placing);
    void clear() { sittings_.clear(); }
    std::size_t size() const { return sittings_.size(); }

private:
    std::unordered_map<ContinuityKey, std::list<SittingPlacement>, ContinuityKeyHash> sittings_;
    std::int64_t frame_ = 0;
};

// Per label position an opacity that rises while the label is shown and falls after it was dropped.
class LabelFadeTracker {
public:
    // Called for a label fading out that was not shown in this frame: may draw a stand-in and
    // answer where it stands, which becomes the fade's position.
    using Revive = std::function<std::optional<QPointF>(const ContinuityKey& key, QPointF position, double opacity)>;

    // Starts a frame: the opacity moves by the time since the last frame over `duration` (by a whole
    // step in the first frame, or when the duration is not positive).
    void beginFrame(ClockTime now, std::chrono::milliseconds duration = std::chrono::milliseconds(0));
    // The opacity to draw the label at this position with; a new position starts at 0.
    double showAt(const ContinuityKey& key, QPointF position);
    // After the frame's labels were placed: fades not shown in this frame fade out (starting only in a
    // placement frame, `skipped` false) and are offered to `revive` while they still show.
    void sweep(const Revive& revive, bool skipped);
    bool isTracked(const ContinuityKey& key) const { return fades_.count(key) != 0; }
    // The opacity of the fade nearest to the position within 32 pixels.
    std::optional<double> opacityNear(const ContinuityKey& key, QPointF position) const;
    void clear();
    bool active() const { return active_; }

private:
    struct SittingFade {
        QPointF position;
        double opacity = 0;
        std::int64_t frame = 0;
        bool fadingOut = false;
    };

    std::unordered_map<ContinuityKey, std::vector<SittingFade>, ContinuityKeyHash> fades_;
    std::int64_t frame_ = 0;
    std::optional<ClockTime> now_;
    double step_ = 0;
    bool active_ = false;
};

// Decides which frames run a placement pass.
class PlacementThrottle {
public:
    bool shouldPlace(std::int64_t revision, std::chrono::milliseconds interval, ClockTime now, QSizeF size);
    void reset();
    bool pending() const { return pending_; }

private:
    std::optional<ClockTime> lastPlacedAt_;
    std::optional<std::int64_t> lastRevision_;
    QSizeF lastSize_{0, 0};
    bool pending_ = false;
};

// The angle normalised into (-pi, pi], turned by half a turn first when `flip`.
double orientAngle(bool flip, double angle);
// Whether a label whose direction has this cosine is turned to read left to right; with hysteresis
// around the remembered decision, which it updates.
bool readsBackwards(SittingPlacement& placement, double cosine);
// The angle normalised and turned by half a turn when the text would read backwards.
double uprightAngle(SittingPlacement& placement, double angle);

}  // namespace vt
