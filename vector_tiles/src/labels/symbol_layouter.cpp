// The symbol layout: anchors for point, line and line-centre placement, the shared paths of
// along-line labels, and the values a candidate computes on first use.

#include "labels/symbol_layouter.h"

#include "render/tile_rasterizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vt {

namespace {

// Walks the theme's layers in order, looks up the prepared source layer each symbol layer names,
// and turns features that pass the filter and have text or an icon into label candidates. Anchors
// are worked out per placement and pass through one window test before they are appended, so the
// result follows layer order, then feature order. Candidates from one line run share a single
// path, which can later be asked for a point or direction at a distance. Curve safety and the
// continuity key are left until a candidate is first asked for them.
constexpr double kWindowLow = -0.5;
constexpr double kWindowHigh = 256.5;

// The window is half open on both axes: -0.5 is kept and 256.5 is dropped.
bool outsideWindow(double x, double y) {
    return x < kWindowLow || y < kWindowLow || x >= kWindowHigh || y >= kWindowHigh;
}

// The gaps between the ranges are what matters: U+0590 to U+1DFF, for example, takes in Hebrew,
// Arabic and the Indic scripts, whose letters join or reorder. U+D800 to U+F8FF is left out as
// well, which covers the surrogates.
bool curveSafeCodePoint(char32_t c) {
    return c <= 0x058F || (c >= 0x1E00 && c <= 0x2BFF) || (c >= 0x2E80 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF);
}

// One feature's part of the layout: what every candidate of it shares.
struct FeatureCandidate {
    // Several members are references into the layout loop's current iteration, so a
    // FeatureCandidate must not outlive it. Layout::add copies what they refer to into the
    // instance.
    const std::shared_ptr<const SymbolThemeLayer>& layer;
    int layerIndex;
    const QString& text;
    const std::optional<QString>& icon;
    double sortKey;
    const MapPtr& properties;
    GeometryType geometryType;
    std::optional<std::int64_t> id;
};

class Layout {
public:
    Layout(const SourceTransform& t, std::vector<SymbolInstance>& out) : t_(t), out_(out) {}

    // Point and line placements both end here, so callers need no window test of their own. The
    // feature's values are copied, not moved, because one feature can yield many anchors.
    void add(const FeatureCandidate& f, QPointF anchor, double angle, bool onLine, SymbolPathPtr path = nullptr,
             double pathDistance = 0) {
        if (outsideWindow(anchor.x(), anchor.y())) return;
        SymbolInstance s;
        s.layer = f.layer;
        s.layerIndex = f.layerIndex;
        s.anchor = anchor;
        s.angle = angle;
        s.onLine = onLine;
        s.path = std::move(path);
        s.pathDistance = pathDistance;
        s.text = f.text;
        s.icon = f.icon;
        s.sortKey = f.sortKey;
        s.properties = f.properties;
        s.geometryType = f.geometryType;
        s.id = f.id;
        out_.push_back(std::move(s));
    }

    QPointF map(double x, double y) const { return {t_.mapX(x), t_.mapY(y)}; }

    // Spreads anchors outwards from the middle of the run, with spacing in display units. A run of
    // length 100 with spacing 40 has its middle at 50 and gets anchors at 10, 50 and 90.
    void placeAlongLine(const FeatureCandidate& f, const Ring& run, double spacing) {
        const std::size_t n = run.size() / 2;
        if (n < 2) return;
        std::vector<float> points(n * 2);
        std::vector<float> cumulative(n);
        double total = 0;
        double minX = std::numeric_limits<double>::infinity(), minY = minX;
        double maxX = -minX, maxY = -minX;
        for (std::size_t i = 0; i < n; ++i) {
            points[2 * i] = float(t_.mapX(run[2 * i]));
            points[2 * i + 1] = float(t_.mapY(run[2 * i + 1]));
            // The coordinates are read back from the stored floats, so the lengths belong to
            // exactly the points the path will hold.
            const double x = points[2 * i], y = points[2 * i + 1];
            if (i > 0) total += std::hypot(x - points[2 * i - 2], y - points[2 * i - 1]);
            cumulative[i] = float(total);
            minX = std::min(minX, x), maxX = std::max(maxX, x);
            minY = std::min(minY, y), maxY = std::max(maxY, y);
        }
        if (total < 1) return;
        // A run whose bounding box misses the window is dropped before the shared path is
        // allocated.
        if (maxX < kWindowLow || minX >= kWindowHigh || maxY < kWindowLow || minY >= kWindowHigh) return;
        auto path = std::make_shared<const SymbolPath>(std::move(points), std::move(cumulative));
        const double half = total / 2;
        // The negated comparison also catches NaN, so zero, negative, NaN and infinite spacing, as
        // well as spacing longer than the run, all give a single label in the middle.
        if (!(spacing > 0) || std::isinf(spacing) || spacing > total) {
            add(f, path->pointAt(half), path->angleAt(half), true, path, half);
            return;
        }
        // The local vectors were moved into the path and must not be read any more.
        const auto& p = path->points();
        const auto& c = path->cumulative();
        for (std::size_t j = 0; j + 1 < n; ++j) {
            const double c0 = c[j], c1 = c[j + 1];
            // Repeated points make segments of zero length, which would divide by zero below.
            if (!(c1 > c0)) continue;
            const double x0 = p[2 * j], y0 = p[2 * j + 1], x1 = p[2 * j + 2], y1 = p[2 * j + 3];
            // Skipping a segment that lies wholly beyond one side does not shift later anchors,
            // since k is worked out afresh from each segment's own start.
            if ((x0 < kWindowLow && x1 < kWindowLow) || (x0 >= kWindowHigh && x1 >= kWindowHigh) ||
                (y0 < kWindowLow && y1 < kWindowLow) || (y0 >= kWindowHigh && y1 >= kWindowHigh)) {
                continue;
            }
            const double angle = std::atan2(y1 - y0, x1 - x0);
            // Starts at the smallest k whose anchor is not before c0. With half 50 and spacing 40,
            // a segment from 60 to 100 starts at ceil(10 / 40) = 1, which is distance 90.
            // Multiplying by k keeps rounding errors from adding up.
            for (double k = std::ceil((c0 - half) / spacing);; k += 1) {
                const double w = half + k * spacing;
                // The segment's end is excluded, so an anchor exactly on a shared vertex belongs
                // to the next segment and is not added twice.
                if (!(w < c1)) break;
                const double t = std::clamp((w - c0) / (c1 - c0), 0.0, 1.0);
                add(f, QPointF(x0 + (x1 - x0) * t, y0 + (y1 - y0) * t), angle, true, path, w);
            }
        }
    }

    // Finds the point halfway along the run by length, in source units. For (0,0), (10,0), (10,30)
    // half the length is 20; the first segment covers 10, so t is 10 / 30 in the second and the
    // result is (10,10). The run must hold at least one point.
    static QPointF midpoint(const Ring& run) {
        const std::size_t n = run.size() / 2;
        double total = 0;
        for (std::size_t i = 1; i < n; ++i)
            total += std::hypot(run[2 * i] - run[2 * i - 2], run[2 * i + 1] - run[2 * i - 1]);
        double before = 0;
        for (std::size_t i = 1; i < n; ++i) {
            const double dx = run[2 * i] - run[2 * i - 2], dy = run[2 * i + 1] - run[2 * i - 1];
            const double length = std::hypot(dx, dy);
            if (length > 0 && before + length >= total / 2) {
                const double t = (total / 2 - before) / length;
                return {run[2 * i - 2] + dx * t, run[2 * i - 1] + dy * t};
            }
            before += length;
        }
        // Reached when the run is a single point or all its points coincide.
        return {run[0], run[1]};
    }

    // Area-weighted centroid by the shoelace sum. a2 is twice the signed area, so the usual
    // divisor of six areas becomes 3 * a2, and the sign cancels for either winding. The square
    // (0,0), (4,0), (4,4), (0,4) gives a2 = 32 and cx = 192, hence x = 192 / 96 = 2.
    static QPointF centroid(const Ring& ring) {
        const std::size_t n = ring.size() / 2;
        double a2 = 0, cx = 0, cy = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // Wrapping to the first point closes an open ring; a ring that already repeats its
            // first point only gains a zero term.
            const std::size_t k = (i + 1) % n;
            const double xi = ring[2 * i], yi = ring[2 * i + 1], xk = ring[2 * k], yk = ring[2 * k + 1];
            const double c = xi * yk - xk * yi;
            a2 += c;
            cx += (xi + xk) * c;
            cy += (yi + yk) * c;
        }
        // A ring with almost no area would divide by nearly zero, so its first point stands in.
        if (std::abs(a2) < 1e-7) return {ring[0], ring[1]};
        return {cx / (3 * a2), cy / (3 * a2)};
    }

private:
    const SourceTransform& t_;
    std::vector<SymbolInstance>& out_;
};

}  // namespace

// The last entry is kept out of the search, so the result plus one is always a valid point index
// when there are two or more points. With lengths 0, 10, 30, distance 10 gives segment 1, and so
// does 99.
std::size_t SymbolPath::segmentAt(double distance) const {
    if (cumulative_.size() < 2) return 0;
    // upper_bound finds the first entry above the distance; the segment starts one before it.
    const auto last = cumulative_.end() - 1;
    const auto it =
        std::upper_bound(cumulative_.begin(), last, distance, [](double d, float c) { return d < double(c); });
    return it == cumulative_.begin() ? 0 : std::size_t(it - cumulative_.begin()) - 1;
}

// Distances before the start or past the end are clamped to the end points. At least one point
// must exist, because it is read before the size check.
QPointF SymbolPath::pointAt(double distance) const {
    const std::size_t b = segmentAt(distance);
    const double x0 = points_[2 * b], y0 = points_[2 * b + 1];
    if (cumulative_.size() < 2) return {x0, y0};
    const double c0 = cumulative_[b], c1 = cumulative_[b + 1];
    const double t = c1 - c0 > 0 ? std::clamp((distance - c0) / (c1 - c0), 0.0, 1.0) : 0.0;
    return {x0 + (points_[2 * b + 2] - x0) * t, y0 + (points_[2 * b + 3] - y0) * t};
}

// At a vertex this gives the direction of the segment that starts there, matching segmentAt.
double SymbolPath::angleAt(double distance) const {
    if (cumulative_.size() < 2) return 0;
    const std::size_t b = segmentAt(distance);
    return std::atan2(double(points_[2 * b + 3]) - points_[2 * b + 1], double(points_[2 * b + 2]) - points_[2 * b]);
}

bool TextStyleMemo::matches(std::uint32_t color_, std::uint32_t haloColor_, std::int64_t haloWidth_,
                            const StringList& fonts_, double letterSpacing_, double maxWidth_) const {
    return color == color_ && haloColor == haloColor_ && haloWidth == haloWidth_ && letterSpacing == letterSpacing_ &&
           maxWidth == maxWidth_ && sameFonts(fonts_);
}

// Lists that share storage, or are both null, match without comparing their strings; a null list
// never equals a non-null one.
bool TextStyleMemo::sameFonts(const StringList& other) const {
    if (fonts == other) return true;
    if (!fonts || !other) return false;
    return *fonts == *other;
}

// Uses the same fields as operator==, so equal keys hash alike, and ignores key.hash itself.
// Adding 7 lets an icon change the result even if its own hash is 0.
std::size_t ContinuityKeyHash::of(const ContinuityKey& key) noexcept {
    std::size_t h = qHash(key.text) ^ (std::size_t(key.layerIndex) * 0x9E3779B97F4A7C15ull);
    if (key.icon) h ^= qHash(*key.icon) * 31 + 7;
    return h;
}

// One unsuitable character rules out the whole text; an empty text passes.
bool isCurveSafeText(const QString& text) {
    const char16_t* p = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(p[i + 1])) {
            return false;  // every code point above U+FFFF
        }
        if (!curveSafeCodePoint(c)) return false;  // an unpaired surrogate lies outside the ranges too
    }
    return true;
}

bool SymbolInstance::curveSafe() const {
    if (!curveSafe_) curveSafe_ = isCurveSafeText(text);
    return *curveSafe_;
}

// Text, icon and layer index must not change after the first call, because the stored key and its
// hash are not refreshed. The reference stays valid only as long as the instance.
const ContinuityKey& SymbolInstance::continuityKey() const {
    if (!continuityKey_) {
        continuityKey_ = ContinuityKey{layerIndex, text, icon};
        continuityKey_->hash = ContinuityKeyHash::of(*continuityKey_);
    }
    return *continuityKey_;
}

// Repeats the inputs the layout evaluated the feature with, so expressions can be run again at
// another zoom.
EvalContext SymbolInstance::context(double zoom) const {
    return EvalContext(zoom, properties ? properties : ValueMap::emptyMap(), geometryType,
                       id ? ExpressionValue(*id) : ExpressionValue());
}

bool SymbolLayouter::anySymbolLayerCovers(const Theme& theme, double zoom) {
    return std::any_of(theme.layers.begin(), theme.layers.end(), [zoom](const auto& layer) {
        return dynamic_cast<const SymbolThemeLayer*>(layer.get()) && layer->coversZoomBand(zoom);
    });
}

std::vector<SymbolInstance> SymbolLayouter::layout(const DisplayTileData& data, const Theme& theme, double zoom) {
    std::vector<SymbolInstance> out;
    for (std::size_t index = 0; index < theme.layers.size(); ++index) {
        auto layer = std::dynamic_pointer_cast<const SymbolThemeLayer>(theme.layers[index]);
        if (!layer || !layer->coversZoomBand(zoom) || !layer->source || !layer->sourceLayer) continue;
        const auto found = data.sources.find(*layer->source);
        if (found == data.sources.end() || !found->second) continue;
        const PreparedTile& tile = *found->second;
        const PreparedSourceLayer* source = tile.layer(*layer->sourceLayer);
        if (!source || source->extent <= 0) continue;
        const SourceTransform t = SourceTransform::forDisplay(data.key, tile.key, source->extent);
        // The window is converted back to source units once per layer, so feature bounds can be
        // compared unmapped. With scale 0.0625 and no offset it runs from -8 to 4104.
        const double left = (kWindowLow - t.offsetX) / t.scale, right = (kWindowHigh - t.offsetX) / t.scale;
        const double top = (kWindowLow - t.offsetY) / t.scale, bottom = (kWindowHigh - t.offsetY) / t.scale;
        Layout layout(t, out);
        for (const PreparedFeature& f : source->features) {
            // This cheap test comes before the properties are built and any expression is
            // evaluated.
            if (f.maxX < left || f.minX > right || f.maxY < top || f.minY > bottom) continue;
            const MapPtr properties = f.properties ? featureProperties(*f.properties) : ValueMap::emptyMap();
            const GeometryType type = geometryTypeOf(f.type);
            const EvalContext ctx(zoom, properties, type, f.id ? ExpressionValue(*f.id) : ExpressionValue());
            if (!toBoolean(layer->filter(ctx))) continue;
            QString text = layer->textField.eval(ctx).trimmed();
            if (!text.isEmpty()) {
                const QString transform = layer->textTransform.eval(ctx);
                if (transform == QLatin1String("uppercase")) {
                    text = text.toUpper();
                } else if (transform == QLatin1String("lowercase")) {
                    text = text.toLower();
                }
            }
            std::optional<QString> icon;
            if (layer->iconImage) icon = layer->iconImage->eval(ctx);
            // An empty icon name counts as no icon, which keeps the instance's promise of never
            // holding one.
            if (icon && icon->isEmpty()) icon.reset();
            if (text.isEmpty() && !icon) continue;
            const QString placement = layer->placement.eval(ctx);
            const FeatureCandidate candidate{layer,      int(index), text, icon, layer->sortKey.eval(ctx),
                                             properties, type,       f.id};
            if (placement == QLatin1String("point")) {
                if (f.type == PreparedGeomType::point) {
                    for (const Ring& run : f.rings) {
                        for (std::size_t i = 0; i + 1 < run.size(); i += 2) {
                            layout.add(candidate, layout.map(run[i], run[i + 1]), 0, false);
                        }
                    }
                } else if (f.type == PreparedGeomType::line) {
                    for (const Ring& run : f.rings) {
                        if (run.size() < 2) continue;
                        const QPointF m = Layout::midpoint(run);
                        layout.add(candidate, layout.map(m.x(), m.y()), 0, false);
                    }
                } else if (!f.rings.empty() && f.rings.front().size() >= 2) {
                    // Only the first ring counts: later rings neither move the anchor nor get one
                    // of their own.
                    const QPointF c = Layout::centroid(f.rings.front());
                    layout.add(candidate, layout.map(c.x(), c.y()), 0, false);
                }
                continue;
            }
            // Line placements need a run to follow. Polygons go on from here, with each ring
            // treated as a line.
            if (f.type == PreparedGeomType::point) continue;
            // Infinite spacing makes placeAlongLine choose its single middle anchor.
            const double spacing = placement == QLatin1String("line-center") ? std::numeric_limits<double>::infinity()
                                                                             : layer->spacing.eval(ctx);
            for (const Ring& run : f.rings) layout.placeAlongLine(candidate, run, spacing);
        }
    }
    return out;
}

}  // namespace vt
