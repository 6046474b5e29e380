// The label painter's cross-frame stores: remembered label positions, label fades and the placement throttle.

#include "labels/label_memory.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vt {

namespace {

constexpr double kNearSquared = 1024;  // 32 pixels
constexpr std::int64_t kForgetAfterFrames = 90;

// The entry closest to the position, or null when none is nearer than 32 pixels. The limit is
// exclusive: an offset of (20, 20) gives 800 and matches, (24, 24) gives 1152 and does not. On a
// tie the earlier entry wins.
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
    // fmod leaves a value within one turn of zero, so a single correction is enough: 270 degrees
    // becomes -90, and -180 becomes 180.
    angle = std::fmod(angle, twoPi);
    if (angle > std::numbers::pi) angle -= twoPi;
    if (angle <= -std::numbers::pi) angle += twoPi;
    return angle;
}

}  // namespace

SittingPlacement& PlacementMemory::sitting(const ContinuityKey& key, QPointF anchor) {
    auto& list = sittings_[key];
    if (SittingPlacement* found = nearest(list, anchor, [](const SittingPlacement& s) { return s.anchor; })) {
        // The anchor follows the label, so a position is recognised over a long pan as long as
        // each step stays under 32 pixels.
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
        // A position last seen in frame 10 goes in the first placement frame from 101 on.
        it->second.remove_if([this](const SittingPlacement& s) { return frame_ - s.frame > kForgetAfterFrames; });
        it = it->second.empty() ? sittings_.erase(it) : std::next(it);
    }
}

void LabelFadeTracker::beginFrame(ClockTime now, std::chrono::milliseconds duration) {
    ++frame_;
    step_ = 1;
    if (now_ && duration.count() > 0) {
        const double elapsed = std::chrono::duration<double, std::milli>(now - *now_).count();
        // With a duration of 300 ms, 75 ms since the last frame give a step of 0.25. The clamp
        // turns a clock that ran backwards into no movement and a long pause into one whole step.
        step_ = std::clamp(elapsed / double(duration.count()), 0.0, 1.0);
    }
    now_ = now;
    active_ = false;
}

double LabelFadeTracker::showAt(const ContinuityKey& key, QPointF position) {
    auto& list = fades_[key];
    SittingFade* fade = nearest(list, position, [](const SittingFade& f) { return f.position; });
    if (!fade) {
        list.push_back(SittingFade{position, 0, frame_, false});
        active_ = true;
        return 0;
    }
    // A second label of the key near the same position shares the fade; returning here keeps the
    // opacity from moving twice in one frame.
    if (fade->frame == frame_) return fade->opacity;
    fade->frame = frame_;
    fade->position = position;
    // A label that returns while fading out rises again from the opacity it had reached.
    fade->fadingOut = false;
    if (fade->opacity >= 1) return fade->opacity;
    fade->opacity = std::min(fade->opacity + step_, 1.0);
    if (fade->opacity < 1) active_ = true;
    return fade->opacity;
}

// Needs the frame's showAt() calls to be over, since a fade without this frame's number counts as
// dropped. The callback must not add or remove fades, because it runs inside the loop over them.
void LabelFadeTracker::sweep(const Revive& revive, bool skipped) {
    for (auto it = fades_.begin(); it != fades_.end();) {
        auto& list = it->second;
        for (std::size_t i = 0; i < list.size();) {
            SittingFade& fade = list[i];
            if (fade.frame == frame_) {
                ++i;
                continue;
            }
            // In a skipped frame a fade that was not yet falling holds its opacity, while one
            // already falling goes on.
            if (!skipped) fade.fadingOut = true;
            if (fade.fadingOut) fade.opacity -= step_;
            if (fade.opacity <= 0) {
                list.erase(list.begin() + std::ptrdiff_t(i));
                continue;
            }
            active_ = true;
            if (revive) {
                if (const auto moved = revive(it->first, fade.position, fade.opacity)) list[i].position = *moved;
            }
            ++i;
        }
        it = list.empty() ? fades_.erase(it) : std::next(it);
    }
}

std::optional<double> LabelFadeTracker::opacityNear(const ContinuityKey& key, QPointF position) const {
    const auto it = fades_.find(key);
    if (it == fades_.end()) return std::nullopt;
    const SittingFade* fade = nearest(it->second, position, [](const SittingFade& f) { return f.position; });
    if (!fade) return std::nullopt;
    return fade->opacity;
}

void LabelFadeTracker::clear() {
    fades_.clear();
    now_.reset();
    active_ = false;
}

// A first call, a changed size or a clock that went back places at once; a new revision waits for
// the interval. With 300 ms and a pass at 1000, a revision arriving at 1100 is refused and marked
// pending, and at 1300 it is placed.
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

// Near the vertical the last decision holds: a cosine of 0.05 stays turned if it was turned, and
// -0.05 stays unturned if it was not. NaN counts as not backwards.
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
