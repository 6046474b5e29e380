// Candidate placement helpers: the collision grid, anchored and rotated boxes, repeat suppression,
// and the drawing of one straight label.

#include "labels/label_placement.h"

#include <QPainter>

#include <cmath>

namespace vt {

namespace {

constexpr double kDiagonal = 0.7071067811865476;
constexpr double kGridOrigin = 512;
constexpr double kMargin = 16;

bool isAny(const QString& name, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (name == QLatin1String(n)) return true;
    }
    return false;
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
        p.setRenderHint(QPainter::SmoothPixmapTransform);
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
