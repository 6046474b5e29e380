#pragma once
// What the label painter remembers between frames: per label position the choices that should not
// flicker (variable anchor, reading direction), and the throttle that decides the placement frames.

#include "labels/symbol_layouter.h"
#include "store/clock.h"

#include <QPointF>
#include <QSizeF>

#include <chrono>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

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
