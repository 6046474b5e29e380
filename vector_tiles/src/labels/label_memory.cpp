// The label painter's cross-frame stores: remembered label positions and the placement throttle.

#include "labels/label_memory.h"

#include <cmath>
#include <numbers>

namespace vt {

namespace {

constexpr double kNearSquared = 1024;  // 32 pixels
constexpr std::int64_t kForgetAfterFrames = 90;

template <typename List, typename Position>
auto nearest(List& list, QPointF position, Position&& positionOf) -> decltype(&*list.begin()) {
    decltype(&*list.begin()) best = nullptr;
    double bestDistance = kNearSquared;
    for (auto& entry : list) {
        const QPointF d = positionOf(entry) - position;
        const double squared = d.x() * d.x() + d.y() * d.y();
        if (squared < bestDistance) {
            bestDistance = squared;
            best = &entry;
        }
    }
    return best;
}

double normalise(double angle) {
    constexpr double twoPi = 2 * std::numbers::pi;
    if (!std::isfinite(angle)) return angle;
    angle = std::fmod(angle, twoPi);
    if (angle > std::numbers::pi) angle -= twoPi;
    if (angle <= -std::numbers::pi) angle += twoPi;
    return angle;
}

}  // namespace

SittingPlacement& PlacementMemory::sitting(const ContinuityKey& key, QPointF anchor) {
    auto& list = sittings_[key];
    if (SittingPlacement* found = nearest(list, anchor, [](const SittingPlacement& s) { return s.anchor; })) {
        found->anchor = anchor;
        found->frame = frame_;
        return *found;
    }
    list.push_back(SittingPlacement{std::nullopt, std::nullopt, anchor, frame_});
    return list.back();
}

void PlacementMemory::beginFrame(bool placing) {
    ++frame_;
    if (!placing) return;
    for (auto it = sittings_.begin(); it != sittings_.end();) {
        it->second.remove_if([this](const SittingPlacement& s) { return frame_ - s.frame > kForgetAfterFrames; });
        it = it->second.empty() ? sittings_.erase(it) : std::next(it);
    }
}

bool PlacementThrottle::shouldPlace(std::int64_t revision, std::chrono::milliseconds interval, ClockTime now,
                                    QSizeF size) {
    const bool changed = !lastRevision_ || *lastRevision_ != revision;
    const bool place = !lastPlacedAt_ || interval.count() <= 0 || size != lastSize_ ||
                       (changed && now >= *lastPlacedAt_ + interval) || now < *lastPlacedAt_;
    if (!place) {
        pending_ = changed;
        return false;
    }
    pending_ = false;
    lastPlacedAt_ = now;
    lastRevision_ = revision;
    lastSize_ = size;
    return true;
}

void PlacementThrottle::reset() {
    lastPlacedAt_.reset();
    lastRevision_.reset();
    pending_ = false;
}

double orientAngle(bool flip, double angle) {
    const double a = normalise(angle);
    return flip ? normalise(a + std::numbers::pi) : a;
}

bool readsBackwards(SittingPlacement& placement, double cosine) {
    bool backwards = false;
    if (!std::isnan(cosine)) {
        if (!placement.readsBackwards) {
            backwards = cosine < 0;
        } else if (*placement.readsBackwards) {
            backwards = cosine < 0.08;
        } else {
            backwards = cosine < -0.08;
        }
    }
    placement.readsBackwards = backwards;
    return backwards;
}

double uprightAngle(SittingPlacement& placement, double angle) {
    const double a = orientAngle(false, angle);
    return orientAngle(readsBackwards(placement, std::cos(a)), a);
}

}  // namespace vt
