// The label painter's frame pass: placement frames, candidate order, incumbents and their promotion,
// the placement of each candidate against the collision grid, zoom-range opacity, the frame's glyph
// atlas cells and sprite batches, and the drawing of opaque labels directly and translucent ones in one
// offscreen layer per opacity.

#include "labels/label_painter.h"

#include "labels/label_memory.h"
#include "labels/label_placement.h"
#include "labels/label_text.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numbers>

namespace vt {

namespace {

// Anchors this far outside the view are still handled, since their text may reach into it.
constexpr double kAnchorCullMargin = 150;
constexpr double kMaxTextSize = 96;
constexpr std::size_t kMaxGlyphs = 4000;
// Placement passes run in every frame: the map configures no interval between them.
constexpr std::chrono::milliseconds kPlacementInterval{0};

// Rounds to eighths of a zoom level, so 12.3 becomes 12.25. Style values are evaluated at this
// zoom and stay the same through small zoom changes; the zoom range and its fade use the exact
// zoom.
double snapZoom(double zoom) { return roundHalfAway(zoom * 8) / 8; }

// Higher layers first, incumbents first, lower sort keys (NaN last), higher on screen, earlier made.
bool placesBefore(const PlacedSymbol& a, const PlacedSymbol& b) {
    const SymbolInstance& x = *a.instance;
    const SymbolInstance& y = *b.instance;
    if (x.layerIndex != y.layerIndex) return x.layerIndex > y.layerIndex;
    if (a.incumbent != b.incumbent) return a.incumbent;
    // NaN keys are compared apart, because a plain < with NaN would break the ordering that
    // std::sort requires.
    const bool xNan = std::isnan(x.sortKey), yNan = std::isnan(y.sortKey);
    if (xNan != yNan) return yNan;
    if (!xNan && x.sortKey != y.sortKey) return x.sortKey < y.sortKey;
    if (a.anchor.y() != b.anchor.y()) return a.anchor.y() < b.anchor.y();
    return a.order < b.order;
}

}  // namespace

TileTransform TileTransform::make(QPointF origin, double scale, double rotation) {
    return TileTransform{origin, scale, rotation, std::cos(rotation), std::sin(rotation)};
}

// Holds what lasts from frame to frame: the caches, the result of the latest placement pass, and
// the memory of positions and fades. The member `retired` must stay declared before `texts`, which
// is constructed from it.
class LabelPainter::Impl {
public:
    Impl()
        : texts(retired), glyphs(kMaxGlyphs, {{}, std::nullopt, [this](const QString&, const LaidOutTextPtr& glyph) {
                                                  // Only queues the disposal. A glyph may leave the
                                                  // cache while drawables of the running frame still
                                                  // use it, so the queue waits for the next paint() or
                                                  // for dispose().
                                                  retired.push_back([glyph] { glyph->dispose(); });
                                              }}) {}

    std::optional<DrawableSymbol> prepare(const PlacedSymbol& candidate, CollisionIndex& index, QSizeF size,
                                          double snappedZoom, double zoom, bool gateZoom);
    std::optional<DrawableSymbol> prepareVariableAnchor(const PlacedSymbol& candidate, const SymbolThemeLayer& layer,
                                                        const EvalContext& context, const LaidOutTextPtr& laid,
                                                        const QStringList& anchors, double textSize, double scale,
                                                        CollisionIndex& index, SittingPlacement& remembered);
    std::optional<DrawableSymbol> prepareCurved(const PlacedSymbol& placed, const SymbolThemeLayer& layer,
                                                const EvalContext& context, const LaidOutTextPtr& text,
                                                CollisionIndex& index, double size, double scale,
                                                SittingPlacement& placement);
    LaidOutTextPtr glyphPainters(const QString& grapheme, const LaidOutText& text);
    void runRetired() {
        // The queue is moved out first, so a disposal that queues another one does not disturb the
        // loop.
        auto queue = std::move(retired);
        retired.clear();
        for (auto& dispose : queue) dispose();
    }

    std::vector<std::function<void()>> retired;
    LabelTextCache texts;
    LruCache<QString, LaidOutTextPtr> glyphs;  // single graphemes by style key and grapheme
    GlyphAtlas atlas;
    PlacementThrottle throttle;
    PlacementMemory memory;
    LabelFadeTracker fades;
    bool fadesOn = false;
    // Unplaced candidates of this frame that may stand in for a fading label of their key.
    std::unordered_map<ContinuityKey, std::vector<PlacedSymbol>, ContinuityKeyHash> fallbacks;
    // The instances placed in the latest placement pass, sorted on the first look after it.
    std::vector<const SymbolInstance*> lastPlaced;
    bool lastPlacedSorted = true;
    void markPlaced(const SymbolInstance* instance) {
        lastPlaced.push_back(instance);
        lastPlacedSorted = false;
    }
    // Looks the instance up by address without reading it, so a rebuilt instance counts as new
    // even when it describes the same label.
    bool wasPlaced(const SymbolInstance* instance) {
        if (!lastPlacedSorted) {
            std::sort(lastPlaced.begin(), lastPlaced.end());
            lastPlacedSorted = true;
        }
        return std::binary_search(lastPlaced.begin(), lastPlaced.end(), instance);
    }
    RepeatAnchors repeatAnchors;
    CollisionIndex collisions{QSizeF()};  // the boxes of the latest placement pass
};

// Takes one candidate from anchor to drawable: cheap rejections first, then the text layout, the
// repeat check, and one of three ways to place it (variable anchor, curved along a path, or a
// single rectangle). An empty result means that the label is not shown from this candidate. The
// opacity is left at 1 for paint() to set.
std::optional<DrawableSymbol> LabelPainter::Impl::prepare(const PlacedSymbol& candidate, CollisionIndex& index,
                                                          QSizeF size, double snappedZoom, double zoom, bool gateZoom) {
    const QPointF anchor = candidate.anchor;
    // Written as a negated test so that a NaN anchor is rejected too.
    if (!(anchor.x() >= -kAnchorCullMargin && anchor.y() >= -kAnchorCullMargin &&
          anchor.x() <= size.width() + kAnchorCullMargin && anchor.y() <= size.height() + kAnchorCullMargin)) {
        return std::nullopt;
    }
    const SymbolInstance& instance = *candidate.instance;
    if (!instance.layer) return std::nullopt;
    const SymbolThemeLayer& layer = *instance.layer;
    // The upper limit is exclusive. Labels that are fading out pass gateZoom as false, because
    // they may outlast their layer's zoom range.
    if (gateZoom && !(layer.minZoom <= zoom && zoom < layer.maxZoom)) return std::nullopt;
    // Looked up before the later rejections, so a position counts as seen, and keeps its choices,
    // even while its label finds no room.
    SittingPlacement& remembered = memory.sitting(instance.continuityKey(), anchor);
    const EvalContext context = instance.context(snappedZoom);
    if (instance.text.isEmpty()) return std::nullopt;
    const double rawSize = layer.textSize.eval(context);
    // Both tests are negated so that NaN fails them. The size is tested before the cap, and text
    // below 1 pixel is left out.
    if (!(layer.textOpacity.eval(context) > 0) || !(rawSize >= 1)) return std::nullopt;
    const double textSize = std::min(rawSize, kMaxTextSize);
    const LaidOutTextPtr laid = texts.layoutText(instance, layer, context, textSize);
    const double scale = textSize / kLabelBaseSize;
    const double width = laid->size.width() * scale, height = laid->size.height() * scale;

    std::optional<RepeatKey> repeatKey;
    // Only labels whose layer places them along lines are checked for repeats. Retained candidates
    // are exempt, and so are passes with an accepting index, which repeat a decision already made.
    if (instance.onLine && !index.acceptAll() && !candidate.retained && layer.source && layer.sourceLayer &&
        layer.placement.eval(context) == QLatin1String("line")) {
        repeatKey = RepeatKey{*layer.source, *layer.sourceLayer, instance.text};
        if (repeatSuppressed(repeatAnchors, *repeatKey, candidate, layer.spacing.eval(context) / 2, height)) {
            return std::nullopt;
        }
    }
    if (!instance.onLine && layer.textVariableAnchor) {
        const StringList anchors = layer.textVariableAnchor->eval(context);
        if (anchors && !anchors->isEmpty()) {
            return prepareVariableAnchor(candidate, layer, context, laid, *anchors, textSize, scale, index, remembered);
        }
    }
    const double padding = layer.textPadding.eval(context);
    double angle = 0;
    QRectF rect, collision;
    if (!instance.onLine) {
        // The offset is in units of the text size: (0, 1.5) at size 16 moves the text 24 pixels
        // down. Missing components count as 0.
        const NumList offset = layer.textOffset.eval(context);
        const double dx = offset && !offset->empty() ? (*offset)[0] * textSize : 0;
        const double dy = offset && offset->size() >= 2 ? (*offset)[1] * textSize : 0;
        rect = anchoredRect(layer.textAnchor.eval(context), anchor + QPointF(dx, dy), width, height);
        collision = rect;
    } else {
        if (layer.textRotationAlignment.eval(context) != QLatin1String("viewport")) {
            if (instance.path && candidate.transform && instance.curveSafe()) {
                auto curved = prepareCurved(candidate, layer, context, laid, index, textSize, scale, remembered);
                if (curved) curved->repeatKey = repeatKey;
                // An empty result is returned as it is, with no second attempt as straight text.
                // The curved layout was given the index itself, so the collision test below is not
                // repeated for it.
                return curved;
            }
            // Text that cannot be split into glyphs is drawn as one text along the line, kept upright.
            angle = uprightAngle(remembered, candidate.angle);
        }
        rect = QRectF(anchor.x() - width / 2, anchor.y() - height / 2, width, height);
        // The rectangle stays unrotated for drawing, while the collision test takes the upright
        // box around the rotated text. Padding is added after the rotation and so is measured
        // along the screen axes.
        collision = rotatedBounds(rect, anchor, angle);
    }
    collision.adjust(-padding, -padding, padding, padding);
    // When overlap is allowed tryPlace() is not called at all, so the label neither gives way to
    // others nor claims room from them.
    if (!layer.textAllowOverlap.eval(context) && !index.tryPlace(collision)) return std::nullopt;
    return DrawableSymbol{candidate, laid, rect, angle, scale, 1, repeatKey, {}, {}};
}

std::optional<DrawableSymbol> LabelPainter::Impl::prepareVariableAnchor(
    const PlacedSymbol& candidate, const SymbolThemeLayer& layer, const EvalContext& context,
    const LaidOutTextPtr& laid, const QStringList& anchors, double textSize, double scale, CollisionIndex& index,
    SittingPlacement& remembered) {
    const double padding = layer.textPadding.eval(context);
    const double radial = layer.textRadialOffset.eval(context) * textSize;
    const bool overlap = layer.textAllowOverlap.eval(context);
    const double width = laid->size.width() * scale, height = laid->size.height() * scale;
    // The remembered anchor first, then the others in list order.
    const QString* first = nullptr;
    // A remembered anchor that the style's list no longer contains is ignored, and the list is
    // then tried from its start.
    if (remembered.anchorChoice && anchors.contains(*remembered.anchorChoice)) first = &*remembered.anchorChoice;
    const auto attempt = [&](const QString& name) -> std::optional<DrawableSymbol> {
        const QRectF rect = anchoredRect(name, candidate.anchor + radialShift(name, radial), width, height);
        const QRectF box = rect.adjusted(-padding, -padding, padding, padding);
        if (!overlap && !index.tryPlace(box)) return std::nullopt;
        // Written only on success, so a label that finds no room in one frame returns to its old
        // anchor first.
        remembered.anchorChoice = name;
        return DrawableSymbol{candidate, laid, rect, 0, scale, 1, std::nullopt, {}, {}};
    };
    if (first) {
        const QString name = *first;  // placing may overwrite the remembered choice
        if (auto placed = attempt(name)) return placed;
        for (const QString& other : anchors) {
            if (other == name) continue;
            if (auto placed = attempt(other)) return placed;
        }
        return std::nullopt;
    }
    for (const QString& name : anchors) {
        if (auto placed = attempt(name)) return placed;
    }
    return std::nullopt;
}

// The style key is part of the cache key, so the same grapheme in two styles is shaped twice. The
// entry is kept across labels and frames, and prewarm() fills the same cache ahead of painting.
LaidOutTextPtr LabelPainter::Impl::glyphPainters(const QString& grapheme, const LaidOutText& text) {
    const QString key = text.styleKey + QLatin1Char('#') + grapheme;
    if (auto hit = glyphs.get(key)) return *hit;
    auto glyph = shapeLabelGlyph(grapheme, text);
    glyphs.put(key, glyph);
    return glyph;
}

std::optional<DrawableSymbol> LabelPainter::Impl::prepareCurved(const PlacedSymbol& placed,
                                                                const SymbolThemeLayer& layer,
                                                                const EvalContext& context, const LaidOutTextPtr& text,
                                                                CollisionIndex& index, double size, double scale,
                                                                SittingPlacement& placement) {
    const GlyphPainters painters = [this](const QString& grapheme, const LaidOutText& whole) {
        return glyphPainters(grapheme, whole);
    };
    if (!fadesOn || !placed.incumbent) {
        return layoutCurved(placed, layer, context, text, index, size, scale, placement, painters);
    }
    // With fades, only a label that has fully faded in bends further than a newcomer.
    PlacedSymbol candidate = placed;
    const auto fade = fades.opacityNear(placed.instance->continuityKey(), placed.anchor);
    // A label at opacity 0.5 is therefore laid out like a newcomer, and one without a fade nearby
    // keeps its incumbent rights.
    candidate.incumbent = !fade || *fade >= 1;
    return layoutCurved(candidate, layer, context, text, index, size, scale, placement, painters);
}

LabelPainter::LabelPainter() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to destroy it.
LabelPainter::~LabelPainter() = default;

// Runs one frame: choose incumbents, order the candidates, prepare each against the collision
// index, let dropped labels fade, then draw. `placed` is changed on the way: null instances are
// removed, it is sorted, and in placement frames the incumbent flags are rewritten. The result
// lists the symbols drawn, opaque ones first; a label with opacity 0 is missing from it although
// it may hold room in the index.
std::vector<PlacedSymbol> LabelPainter::paint(QPainter& canvas, ClockTime now, std::int64_t revision, QSizeF size,
                                              std::vector<PlacedSymbol>& placed, double devicePixelRatio, double zoom) {
    Impl& s = *impl_;
    // Done before anything else, when no drawable of the previous frame is left to use the queued
    // layouts.
    s.runRetired();
    s.fadesOn = fadeDuration.count() > 0;
    if (s.fadesOn) {
        s.fades.beginFrame(now, fadeDuration);
    } else {
        s.fades.clear();
    }
    s.fallbacks.clear();
    // Keeps a rejected candidate only when its key has a fade, since only then can it be asked to
    // stand in for a vanishing label.
    const auto fallback = [&s](const PlacedSymbol& candidate) {
        if (!s.fadesOn) return;
        const ContinuityKey& key = candidate.instance->continuityKey();
        if (s.fades.isTracked(key)) s.fallbacks[key].push_back(candidate);
    };
    const bool placing = s.throttle.shouldPlace(revision, kPlacementInterval, now, size);
    s.memory.beginFrame(placing);
    const double snapped = snapZoom(zoom);
    CollisionIndex accepting = CollisionIndex::accepting();
    if (placing) s.collisions.reset(size);
    // A frame without placement uses the accepting index, so the boxes of the latest pass stay
    // untouched in `collisions`. With the interval at zero each frame places, and those branches
    // matter only for a positive one.
    CollisionIndex& index = placing ? s.collisions : accepting;
    // Must come before the sort, whose comparison reads through the instance pointers.
    std::erase_if(placed, [](const PlacedSymbol& p) { return p.instance == nullptr; });
    if (placing) {
        for (PlacedSymbol& p : placed) {
            p.incumbent = false;
            if (p.ghostOnly) continue;
            if (s.wasPlaced(p.instance)) {
                p.incumbent = true;
            } else if (s.fadesOn) {
                // An instance not placed before inherits incumbency from a full fade of the same
                // key within 32 pixels, so a label keeps its priority when its instance is
                // replaced.
                const auto fade = s.fades.opacityNear(p.instance->continuityKey(), p.anchor);
                p.incumbent = fade && *fade >= 1;
            }
        }
    }
    std::sort(placed.begin(), placed.end(), placesBefore);
    if (placing && !s.lastPlaced.empty()) {
        // The candidate of a label that was placed last time takes the place of the label's first candidate.
        std::unordered_map<ContinuityKey, std::size_t, ContinuityKeyHash> firstUnplaced;
        // Even after the sort an unplaced candidate can precede the placed one of its key, from a
        // higher layer or as an incumbent through its fade. If those stand at 2 and 5 they trade
        // places, so the label shown last time is tried first.
        for (std::size_t i = 0; i < placed.size(); ++i) {
            if (placed[i].ghostOnly) continue;
            const ContinuityKey& key = placed[i].instance->continuityKey();
            if (!s.wasPlaced(placed[i].instance)) {
                firstUnplaced.try_emplace(key, i);
            } else if (auto it = firstUnplaced.find(key); it != firstUnplaced.end()) {
                std::swap(placed[i], placed[it->second]);
                firstUnplaced.erase(it);
            }
        }
    }
    std::vector<DrawableSymbol> drawables;
    drawables.reserve(placed.size());
    bool translucent = false;
    if (placing) {
        // Cleared only now, because the incumbent flags and the promotion above still read the
        // previous pass.
        s.lastPlaced.clear();
        s.repeatAnchors.clear();
    }
    for (const PlacedSymbol& candidate : placed) {
        if (candidate.ghostOnly || (!placing && !s.wasPlaced(candidate.instance))) {
            fallback(candidate);
            continue;
        }
        auto drawable = s.prepare(candidate, index, size, snapped, zoom, true);
        if (!drawable) {
            fallback(candidate);
            continue;
        }
        const double r = zoomRangeOpacity(*candidate.instance->layer, zoom);
        if (placing) {
            s.markPlaced(candidate.instance);
            // Only a label visible at this zoom suppresses repeats. One that its zoom range has
            // faded to nothing would otherwise keep a visible neighbour away.
            if (drawable->repeatKey && (drawable->text || !drawable->glyphs.empty()) && r > 0) {
                s.repeatAnchors[*drawable->repeatKey].push_back(
                    RepeatAnchor{candidate.anchor, std::cos(candidate.angle), std::sin(candidate.angle),
                                 candidate.instance->path.get()});
            }
        }
        double f = 1;
        if (s.fadesOn) {
            f = s.fades.showAt(candidate.instance->continuityKey(), candidate.anchor);
            if (f <= 0) f = 0.125;  // a new label shows at once, faintly
        }
        // Opacities are rounded to eighths, so there are at most seven translucent levels and as
        // many offscreen layers. A fade of 0.3 gives 2.4, then 2, then 0.25; anything above zero
        // gets at least 0.125, and from 0.9375 on the label is drawn as opaque.
        drawable->opacity = r <= 0 || f * r <= 0 ? 0 : std::max(roundHalfAway(f * r * 8), 1.0) / 8;
        if (drawable->opacity < 1) translucent = true;
        drawables.push_back(std::move(*drawable));
    }
    if (s.fadesOn) {
        // A label fading out may be drawn at its fade value from the nearest unplaced candidate of its key.
        std::optional<CollisionIndex> accepting;
        const LabelFadeTracker::Revive revive = [&](const ContinuityKey& key, QPointF position,
                                                    double value) -> std::optional<QPointF> {
            const auto it = s.fallbacks.find(key);
            if (it == s.fallbacks.end()) return std::nullopt;
            const PlacedSymbol* best = nullptr;
            double bestDistance = 4096;  // 64 pixels
            for (const PlacedSymbol& c : it->second) {
                const QPointF d = c.anchor - position;
                const double squared = d.x() * d.x() + d.y() * d.y();
                if (squared < bestDistance) {
                    bestDistance = squared;
                    best = &c;
                }
            }
            if (!best) return std::nullopt;
            const double x = zoomRangeOpacity(*best->instance->layer, zoom);
            if (!(x > 0)) return std::nullopt;
            const double q = std::floor(value * x * 8);
            if (!(q > 0)) return std::nullopt;
            if (!accepting) accepting = CollisionIndex::accepting();
            auto drawable = s.prepare(*best, *accepting, size, snapped, zoom, false);
            if (!drawable) return std::nullopt;
            drawable->opacity = q / 8;
            translucent = true;
            const QPointF anchor = best->anchor;
            drawables.push_back(std::move(*drawable));
            return anchor;
        };
        // Comes after the loop above, whose showAt() calls mark the fades that are still shown.
        s.fades.sweep(revive, !placing);
        s.fallbacks.clear();
    }
    // Labels of later style layers are drawn over those of earlier ones.
    std::vector<DrawableSymbol*> sorted;
    sorted.reserve(drawables.size());
    // Pointers are sorted instead of the symbols themselves. `drawables` must not grow from here
    // on, or they would dangle.
    for (DrawableSymbol& d : drawables) sorted.push_back(&d);
    std::sort(sorted.begin(), sorted.end(), [](const DrawableSymbol* a, const DrawableSymbol* b) {
        if (a->placed.instance->layerIndex != b->placed.instance->layerIndex) {
            return a->placed.instance->layerIndex < b->placed.instance->layerIndex;
        }
        return a->placed.order < b->placed.order;
    });
    prepareAtlasGlyphs(sorted, s.atlas, devicePixelRatio, foreground);

    std::vector<PlacedSymbol> drawn;
    drawn.reserve(sorted.size());
    for (const DrawableSymbol* d : sorted) {
        if (translucent && d->opacity < 1) continue;
        d->draw(canvas, devicePixelRatio);
        drawn.push_back(d->placed);
    }
    if (translucent) {
        // Opacities are whole eighths, which a double holds exactly, so equal levels share one
        // key. The map runs upwards, so stronger labels are drawn over fainter ones, and all of
        // them over the opaque labels.
        std::map<double, std::vector<const DrawableSymbol*>> groups;
        for (const DrawableSymbol* d : sorted) {
            if (d->opacity > 0 && d->opacity < 1) groups[d->opacity].push_back(d);
        }
        const double dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
        for (const auto& [opacity, group] : groups) {
            QRectF area;
            for (const DrawableSymbol* d : group) area = area.united(d->bounds());
            area.adjust(-16, -16, 16, 16);
            // One offscreen layer per opacity, so a label's halo does not show through its text.
            const QRect pixels = QRectF(area.topLeft() * dpr, area.size() * dpr).toAlignedRect();
            // A group whose layer would be empty or exceed 16384 pixels on a side is skipped, and
            // its symbols do not appear in the result.
            if (pixels.isEmpty() || pixels.width() > 16384 || pixels.height() > 16384) continue;
            QImage layerImage(pixels.size(), QImage::Format_ARGB32_Premultiplied);
            layerImage.fill(Qt::transparent);
            layerImage.setDevicePixelRatio(dpr);
            {
                QPainter p(&layerImage);
                p.setRenderHints(canvas.renderHints());
                // Moves the layer's corner to the origin in logical units: at a ratio of 2 a left
                // edge at pixel 201 shifts by -100.5. The image is later drawn at that same
                // offset, so the labels land where direct drawing would put them.
                p.translate(-QPointF(pixels.topLeft()) / dpr);
                for (const DrawableSymbol* d : group) {
                    d->draw(p, dpr);
                    drawn.push_back(d->placed);
                }
            }
            canvas.save();
            // Applied to the finished layer as a whole, while the labels inside it were drawn at
            // full strength.
            canvas.setOpacity(opacity);
            canvas.drawImage(QPointF(pixels.topLeft()) / dpr, layerImage);
            canvas.restore();
        }
    }
    return drawn;
}

// Fills the text and glyph caches ahead of painting and returns the index to resume from, or the
// instance count when finished. A negative start counts as 0.
std::int64_t LabelPainter::prewarm(const std::vector<SymbolInstance>& instances, std::int64_t start,
                                   const std::function<bool()>& shouldYield, double zoom) {
    const double snapped = snapZoom(zoom);
    const auto count = std::int64_t(instances.size());
    const std::int64_t first = std::max<std::int64_t>(start, 0);
    for (std::int64_t i = first; i < count; ++i) {
        // The first instance is handled without asking, so each call with work left makes progress
        // even if shouldYield answers true at once.
        if (i > first && shouldYield && shouldYield()) return i;
        const SymbolInstance& instance = instances[std::size_t(i)];
        if (instance.text.isEmpty() || !instance.layer) continue;
        const SymbolThemeLayer& layer = *instance.layer;
        const EvalContext context = instance.context(snapped);
        const double size = layer.textSize.eval(context);
        if (!(layer.textOpacity.eval(context) > 0) || !(size >= 1)) continue;
        // Uses the same snapped zoom and size cap as prepare(), so that painting at this zoom asks
        // for the same layout.
        const LaidOutTextPtr laid = impl_->texts.layoutText(instance, layer, context, std::min(size, kMaxTextSize));
        if (instance.onLine && instance.path && instance.curveSafe()) {
            for (const LabelCluster& cluster : laid->clusters()) impl_->glyphPainters(cluster.grapheme, *laid);
        }
    }
    return count;
}

// Forgets where labels stood and how far they had faded, but keeps the shaped texts and the atlas.
// With the throttle reset, the next paint() runs a placement pass.
void LabelPainter::reset() {
    impl_->fades.clear();
    impl_->fallbacks.clear();
    impl_->lastPlaced.clear();
    impl_->memory.clear();
    impl_->throttle.reset();
}

// Atlas pages made before the application went to the background may have lost their pixels.
void LabelPainter::discardGlyphAtlas() { impl_->atlas.clear(); }

void LabelPainter::dispose() {
    impl_->texts.clear();
    impl_->glyphs.clear();
    impl_->atlas.clear();
    // Runs last, so that disposals queued while the caches are cleared are carried out too.
    impl_->runRetired();
}

bool LabelPainter::placementPending() const { return impl_->throttle.pending(); }
// True after a frame that left a fade still moving or held, which means that another frame is
// needed to carry it on.
bool LabelPainter::hasActiveFades() const { return impl_->fades.active(); }

// Fades a layer out over the last quarter zoom level before its maximum, or over its whole range
// when that is shorter. For a range from 10 to 14, zoom 13.75 gives 1, 13.9 gives t = 0.4 and so
// 0.375, and 14 gives 0. There is no matching fade at the lower end, and layers reaching zoom 24
// or an empty range give 1.
double LabelPainter::zoomRangeOpacity(const SymbolThemeLayer& layer, double zoom) {
    if (layer.maxZoom >= 24) return 1;
    const double span = std::min(layer.maxZoom - layer.minZoom, 0.25);
    if (!(span > 0)) return 1;
    const double t = (layer.maxZoom - zoom) / span;
    if (t >= 1) return 1;
    return std::floor(std::clamp(t, 0.0, 1.0) * 8) / 8;
}

std::chrono::milliseconds LabelPainter::placementInterval() { return kPlacementInterval; }

}  // namespace vt
