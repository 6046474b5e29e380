// Candidate placement helpers: the collision grid, anchored and rotated boxes, repeat suppression,
// the layout of a label glyph by glyph along its line, and the drawing of one label.

#include "labels/label_placement.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vt {

namespace {

constexpr double kDiagonal = 0.7071067811865476;
constexpr double kGridOrigin = 512;
constexpr double kMargin = 16;
// A curved-capable label whose glyphs turn less than this is drawn as one straight text.
constexpr double kStraightSpread = 0.02;
// With the text kept upright, no glyph may lean further than this from horizontal.
constexpr double kUprightLimit = 2 * std::numbers::pi / 3;

bool isAny(const QString& name, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (name == QLatin1String(n)) return true;
    }
    return false;
}

double normalised(double angle) { return orientAngle(false, angle); }

// The index of the segment of a path that holds a distance: the last whose start lies at or before it.
std::size_t segmentAt(const SymbolPath& path, double distance) {
    const auto& cumulative = path.cumulative();
    if (cumulative.size() < 2) return 0;
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), distance);
    const auto i = std::size_t(std::max<std::ptrdiff_t>(it - cumulative.begin() - 1, 0));
    return std::min(i, cumulative.size() - 2);
}

}  // namespace

// ceil(extent / 128) + 4, at least 1; a view of no usable size gets one.
std::int64_t cellsAcross(double extent) {
    if (!std::isfinite(extent)) return 1;
    return std::max<std::int64_t>(std::int64_t(std::ceil(std::clamp(extent, -1e9, 1e9) / CollisionIndex::kCell)) + 4, 1);
}

CollisionIndex::CollisionIndex(QSizeF size)
    : columns_(cellsAcross(size.width())), rows_(cellsAcross(size.height())), acceptAll_(false) {}

CollisionIndex CollisionIndex::accepting() { return CollisionIndex(); }

std::int64_t CollisionIndex::cellKey(double x, double y) const {
    const auto column = std::int64_t(std::floor((x + kGridOrigin) / kCell));
    const auto row = std::int64_t(std::floor((y + kGridOrigin) / kCell));
    return row * columns_ + column;
}

template <typename F>
void CollisionIndex::eachCell(const QRectF& box, F&& f) const {
    // Cells far beyond the view are clamped to a margin of the grid: clamping keeps overlapping boxes
    // in a shared cell, so a huge box costs a bounded walk and is still tested exactly. NaN goes to 0.
    const auto cell = [](double v, std::int64_t count) {
        const double c = std::floor((v + kGridOrigin) / kCell);
        return std::int64_t(std::isnan(c) ? 0 : std::clamp(c, -kMargin, double(count) + kMargin));
    };
    const std::int64_t c0 = cell(box.left(), columns_), c1 = cell(box.right(), columns_);
    const std::int64_t r0 = cell(box.top(), rows_), r1 = cell(box.bottom(), rows_);
    for (std::int64_t r = r0; r <= r1; ++r) {
        for (std::int64_t c = c0; c <= c1; ++c) {
            if (!f(r * columns_ + c)) return;
        }
    }
}

bool CollisionIndex::collides(const QRectF& box) const {
    const bool nan = std::isnan(box.left()) || std::isnan(box.top()) || std::isnan(box.right()) ||
                     std::isnan(box.bottom());
    bool hit = false;
    eachCell(box, [&](std::int64_t key) {
        const auto it = cells_.find(key);
        if (it == cells_.end()) return true;
        for (const QRectF& r : it->second) {
            if (nan || (box.right() > r.left() && box.left() < r.right() && box.bottom() > r.top() &&
                        box.top() < r.bottom())) {
                hit = true;
                return false;
            }
        }
        return true;
    });
    return hit;
}

void CollisionIndex::insert(const QRectF& box) {
    eachCell(box, [&](std::int64_t key) {
        cells_[key].push_back(box);
        return true;
    });
}

bool CollisionIndex::tryPlaceAll(const std::vector<QRectF>& boxes) {
    if (acceptAll_) return true;
    for (const QRectF& box : boxes) {
        if (collides(box)) return false;
    }
    for (const QRectF& box : boxes) insert(box);
    return true;
}

QPointF radialShift(const QString& name, double r) {
    if (r == 0) return {0, 0};
    const double k = r * kDiagonal;
    if (name == QLatin1String("top")) return {0, r};
    if (name == QLatin1String("bottom")) return {0, -r};
    if (name == QLatin1String("left")) return {r, 0};
    if (name == QLatin1String("right")) return {-r, 0};
    if (name == QLatin1String("top-left")) return {k, k};
    if (name == QLatin1String("top-right")) return {-k, k};
    if (name == QLatin1String("bottom-left")) return {k, -k};
    if (name == QLatin1String("bottom-right")) return {-k, -k};
    return {0, 0};
}

QRectF anchoredRect(const QString& name, QPointF point, double w, double h) {
    double dx = -w / 2, dy = -h / 2;
    if (isAny(name, {"left", "top-left", "bottom-left"})) dx = 0;
    if (isAny(name, {"right", "top-right", "bottom-right"})) dx = -w;
    if (isAny(name, {"top", "top-left", "top-right"})) dy = 0;
    if (isAny(name, {"bottom", "bottom-left", "bottom-right"})) dy = -h;
    return {point.x() + dx, point.y() + dy, w, h};
}

QRectF rotatedBounds(const QRectF& rect, QPointF pivot, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    const QPointF v = rect.center() - pivot;
    const QPointF centre = pivot + QPointF(v.x() * c - v.y() * s, v.x() * s + v.y() * c);
    const double w = rect.width() * std::abs(c) + rect.height() * std::abs(s);
    const double h = rect.width() * std::abs(s) + rect.height() * std::abs(c);
    return {centre.x() - w / 2, centre.y() - h / 2, w, h};
}

std::size_t RepeatKeyHash::operator()(const RepeatKey& key) const noexcept {
    return qHash(key.text) ^ (qHash(key.sourceLayer) * 31) ^ (qHash(key.source) * 131);
}

bool repeatSuppressed(const RepeatAnchors& anchors, const RepeatKey& key, const PlacedSymbol& candidate,
                      double minDistance, double lateral) {
    const auto it = anchors.find(key);
    if (it == anchors.end() || it->second.empty()) return false;
    if (!(minDistance > 0) || !std::isfinite(minDistance)) return false;
    const SymbolPath* path = candidate.instance ? candidate.instance->path.get() : nullptr;
    const double sinT = std::sin(candidate.angle), cosT = std::cos(candidate.angle);
    for (const RepeatAnchor& a : it->second) {
        if (path && a.path == path) continue;
        const QPointF d = candidate.anchor - a.anchor;
        if (std::hypot(d.x(), d.y()) >= minDistance) continue;
        const double e = std::abs(a.sin * d.x() - a.cos * d.y());
        const double g = std::abs(d.x() * sinT - d.y() * cosT);
        if (std::min(e, g) <= lateral) return true;
    }
    return false;
}

std::optional<DrawableSymbol> layoutCurved(const PlacedSymbol& placed, const SymbolThemeLayer& layer,
                                           const EvalContext& context, const LaidOutTextPtr& text,
                                           CollisionIndex& index, double size, double scale,
                                           SittingPlacement& placement, const GlyphPainters& glyphPainters) {
    const std::vector<LabelCluster>& clusters = text->clusters();
    if (clusters.empty()) return std::nullopt;
    const SymbolInstance& instance = *placed.instance;
    const SymbolPath& path = *instance.path;
    const TileTransform& transform = *placed.transform;
    const bool keepUpright = layer.textKeepUpright.eval(context);
    const QSizeF box = text->size * scale;
    const QRectF rect(placed.anchor.x() - box.width() / 2, placed.anchor.y() - box.height() / 2, box.width(),
                      box.height());
    const auto straightAtAnchor = [&]() {
        const double angle = keepUpright ? uprightAngle(placement, placed.angle) : placed.angle;
        return DrawableSymbol{placed, text, rect, angle, scale, 1, std::nullopt, {}};
    };
    if (!(transform.scale > 0)) return std::nullopt;
    const double half = text->size.width() * scale / 2 / transform.scale;
    const double start = instance.pathDistance - half, end = instance.pathDistance + half;
    if (!(start >= 0 && end <= path.length())) {
        if (index.acceptAll()) return straightAtAnchor();
        return std::nullopt;
    }
    const QPointF chord = transform.apply(path.pointAt(end)) - transform.apply(path.pointAt(start));
    const double chordLength = std::hypot(chord.x(), chord.y());
    const bool backwards = chordLength > 0 ? readsBackwards(placement, chord.x() / chordLength)
                                           : placement.readsBackwards.value_or(false);
    const bool flip = keepUpright && backwards;
    const NumList offset = layer.textOffset.eval(context);
    const double shift = offset && offset->size() >= 2 ? (*offset)[1] * size : 0;
    double maxTurn = std::numeric_limits<double>::infinity();
    if (!index.acceptAll()) {
        maxTurn = layer.textMaxAngle.eval(context) * std::numbers::pi / 180 * (placed.incumbent ? 1.25 : 1);
    }

    struct Record {
        double angle;
        const QString* grapheme;
        QPointF pos;
        double width;
    };
    std::vector<Record> records;
    records.reserve(clusters.size());
    const auto& points = path.points();
    const auto& cumulative = path.cumulative();
    double first = 0, deviation = 0;
    for (const LabelCluster& cluster : clusters) {
        const double e = cluster.center * scale / transform.scale;
        const double distance = flip ? end - e : start + e;
        const std::size_t i = segmentAt(path, distance);
        const QPointF a(points[2 * i], points[2 * i + 1]), b(points[2 * i + 2], points[2 * i + 3]);
        const double angle = normalised(std::atan2(b.y() - a.y(), b.x() - a.x()) + transform.rotation +
                                        (flip ? std::numbers::pi : 0));
        if (!records.empty() && std::abs(normalised(angle - records.back().angle)) > maxTurn) return std::nullopt;
        if (keepUpright && std::abs(angle) > kUprightLimit) {
            if (index.acceptAll()) return straightAtAnchor();
            return std::nullopt;
        }
        if (records.empty()) first = angle;
        deviation = std::max(deviation, std::abs(normalised(angle - first)));
        const double segment = double(cumulative[i + 1]) - double(cumulative[i]);
        const double t = segment > 0 ? std::clamp((distance - cumulative[i]) / segment, 0.0, 1.0) : 0;
        QPointF pos = transform.apply(a + (b - a) * t);
        if (shift != 0) pos += QPointF(-std::sin(angle) * shift, std::cos(angle) * shift);
        records.push_back(Record{angle, &cluster.grapheme, pos, cluster.width * scale});
    }
    if (records.empty()) return std::nullopt;
    const double padding = layer.textPadding.eval(context);
    const bool overlap = layer.textAllowOverlap.eval(context);
    if (deviation < kStraightSpread && shift == 0) {
        // Nearly straight: one text, turned to read left to right whatever the upright setting says.
        const double angle = orientAngle(backwards, placed.angle);
        const QRectF collision =
            rotatedBounds(rect, placed.anchor, angle).adjusted(-padding, -padding, padding, padding);
        if (!overlap && !index.tryPlaceAll({collision})) return std::nullopt;
        return DrawableSymbol{placed, text, rect, angle, scale, 1, std::nullopt, {}};
    }
    if (!overlap) {
        std::vector<QRectF> boxes;
        boxes.reserve(records.size());
        for (const Record& r : records) {
            const QRectF glyphBox(r.pos.x() - r.width / 2, r.pos.y() - 0.6 * size, r.width, 1.2 * size);
            boxes.push_back(rotatedBounds(glyphBox, r.pos, r.angle).adjusted(-padding, -padding, padding, padding));
        }
        if (!index.tryPlaceAll(boxes)) return std::nullopt;
    }
    DrawableSymbol drawable{placed, nullptr, QRectF(), 0, scale, 1, std::nullopt, {}};
    drawable.glyphs.reserve(records.size());
    for (const Record& r : records) {
        drawable.glyphs.push_back(CurvedGlyph{glyphPainters(*r.grapheme, *text), r.pos, r.angle});
    }
    return drawable;
}

QRectF DrawableSymbol::bounds() const {
    if (!glyphs.empty()) {
        QRectF area;
        for (const CurvedGlyph& g : glyphs) {
            const double side = std::hypot(g.glyph->size.width(), g.glyph->size.height()) * scale;
            area = area.united(QRectF(g.pos.x() - side / 2, g.pos.y() - side / 2, side, side));
        }
        return area;
    }
    if (!text) return {};
    if (angle != 0) {
        const double side = std::hypot(text->size.width(), text->size.height()) * scale;
        return {placed.anchor.x() - side / 2, placed.anchor.y() - side / 2, side, side};
    }
    return box;
}

void DrawableSymbol::draw(QPainter& p, double devicePixelRatio, LabelSpriteCache& sprites) const {
    const double dpr = devicePixelRatio > 0 ? devicePixelRatio : 1;
    if (!glyphs.empty()) {
        // Each glyph centred on its point of the line and turned to the line's direction there.
        const QTransform world = p.worldTransform();
        const bool smooth = p.testRenderHint(QPainter::SmoothPixmapTransform);
        const bool antialiased = p.testRenderHint(QPainter::Antialiasing);
        // Sampled smoothly, but blitted without antialiased edges: the sprites have clear borders, and an
        // antialiased turned image costs many times more.
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setRenderHint(QPainter::Antialiasing, false);
        for (const CurvedGlyph& g : glyphs) {
            const LabelSprite& sprite = sprites.sprite(*g.glyph, scale, dpr);
            const QRectF source(QPointF(0, 0), QSizeF(sprite.image.size()));
            const QSizeF size = g.glyph->size * scale;
            QTransform placedAt = world;
            placedAt.translate(g.pos.x(), g.pos.y());
            placedAt.rotateRadians(g.angle);
            p.setWorldTransform(placedAt);
            p.drawImage(QRectF(QPointF(-size.width() / 2, -size.height() / 2) - sprite.origin, source.size() / dpr),
                        sprite.image, source);
        }
        p.setWorldTransform(world);
        p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
        p.setRenderHint(QPainter::Antialiasing, antialiased);
        return;
    }
    if (!text) return;
    const LabelSprite& sprite = sprites.sprite(*text, scale, dpr);
    const QRectF source(QPointF(0, 0), QSizeF(sprite.image.size()));
    const QSizeF logical = source.size() / dpr;
    if (angle != 0) {
        // Along a line the box is centred on the anchor and turned about it.
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.translate(placed.anchor);
        p.rotate(angle * 180 / M_PI);
        p.drawImage(QRectF(QPointF(-box.width() / 2, -box.height() / 2) - sprite.origin, logical), sprite.image, source);
        p.restore();
        return;
    }
    const QTransform device = p.deviceTransform();
    if (device.type() <= QTransform::TxScale && device.m11() == dpr && device.m22() == dpr) {
        // Straight onto whole device pixels: a plain blend of the image, and as crisp as it was rendered.
        const QPointF at = device.map(box.topLeft() - sprite.origin);
        const QTransform world = p.worldTransform();
        p.setWorldTransform(QTransform::fromScale(1 / dpr, 1 / dpr));
        p.drawImage(QPoint(int(std::lround(at.x())), int(std::lround(at.y()))), sprite.image);
        p.setWorldTransform(world);
        return;
    }
    p.drawImage(QRectF(box.topLeft() - sprite.origin, logical), sprite.image, source);
}

}  // namespace vt
