// Candidate placement helpers: the collision grid, anchored and rotated boxes, repeat suppression,
// the layout of a label glyph by glyph along its line, the frame's glyph atlas sprites, and the drawing
// of one label.

#include "labels/label_placement.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace vt {

namespace {

// The cosine of 45 degrees: a diagonal shift of length r moves r * 0.7071 along each axis, so it
// is as long as a straight one.
constexpr double kDiagonal = 0.7071067811865476;
// In pixels, added to a coordinate before it is divided into cells. It spans the 4 extra cells of
// cellsAcross: x = -512 falls in column 0 and x = 0 in column 4.
constexpr double kGridOrigin = 512;
// In cells, not pixels: how far beyond the grid on either side eachCell still tells cells apart.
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
    // Without a whole segment, size() - 2 below would wrap round as an unsigned number.
    if (cumulative.size() < 2) return 0;
    // upper_bound skips starts equal to the distance, so zero-length segments are passed over.
    // With cumulative lengths 0, 10, 10, 25, distance 10 gives segment 2; distance 25 would give 3
    // and is capped to 2, the last segment.
    const auto it = std::upper_bound(cumulative.begin(), cumulative.end(), distance);
    const auto i = std::size_t(std::max<std::ptrdiff_t>(it - cumulative.begin() - 1, 0));
    return std::min(i, cumulative.size() - 2);
}

}  // namespace

// ceil(extent / 128) + 4, at least 1; a view of no usable size gets one.
std::int64_t cellsAcross(double extent) {
    if (!std::isfinite(extent)) return 1;
    // The clamp comes before the cast, because converting a double that does not fit the integer
    // is undefined. An extent of 1000 gives 8 + 4 = 12 cells; -1000 gives -7 + 4 = -3, raised to
    // 1.
    return std::max<std::int64_t>(std::int64_t(std::ceil(std::clamp(extent, -1e9, 1e9) / CollisionIndex::kCell)) + 4,
                                  1);
}

CollisionIndex::CollisionIndex(QSizeF size)
    : columns_(cellsAcross(size.width())), rows_(cellsAcross(size.height())), acceptAll_(false) {}

CollisionIndex CollisionIndex::accepting() { return CollisionIndex(); }

// Makes the index ready for another view. Cell keys depend on columns_, so boxes stored under the
// old width must not survive a change of size.
void CollisionIndex::reset(QSizeF size) {
    columns_ = cellsAcross(size.width());
    rows_ = cellsAcross(size.height());
    acceptAll_ = false;
    // The cells of a usual view are few; an index that once served a huge one starts afresh.
    if (cells_.size() > 4096) {
        cells_.clear();
    } else {
        // Emptied vectors keep their memory for the next round; an empty cell behaves in collides
        // like one that is absent.
        for (auto& [key, boxes] : cells_) boxes.clear();
    }
}

// Cells are numbered row by row. Nothing is clamped here, so the key agrees with eachCell only for
// points inside the grid and its margin.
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
            // Columns in the margin can share a key with a cell of a neighbouring row, as column
            // -1 does with the last column of the row above. That only adds boxes to compare,
            // since collides tests the rectangles themselves. A callback that returns false ends
            // the whole walk, not just the row.
            if (!f(r * columns_ + c)) return;
        }
    }
}

bool CollisionIndex::collides(const QRectF& box) const {
    // Comparisons with NaN are false, so such a box would slip past the overlap test. It counts
    // instead as hitting whatever box lies in the cells it is mapped to.
    const bool nan =
        std::isnan(box.left()) || std::isnan(box.top()) || std::isnan(box.right()) || std::isnan(box.bottom());
    bool hit = false;
    eachCell(box, [&](std::int64_t key) {
        const auto it = cells_.find(key);
        if (it == cells_.end()) return true;
        for (const QRectF& r : it->second) {
            // The comparisons are strict, so boxes that merely touch do not collide: one ending at
            // x = 100 leaves room for one starting there.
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

// The box is stored in every cell it covers, so a later test needs to look only at the cells of
// its own box.
void CollisionIndex::insert(const QRectF& box) {
    eachCell(box, [&](std::int64_t key) {
        cells_[key].push_back(box);
        return true;
    });
}

bool CollisionIndex::tryPlace(const QRectF& box) {
    // In this mode nothing is tested or recorded, so labels placed through the index do not block
    // one another.
    if (acceptAll_) return true;
    if (collides(box)) return false;
    insert(box);
    return true;
}

// Places all boxes or none. Every test runs before the first insert: the boxes of one label may
// overlap each other, as neighbouring glyphs do, and a refused label leaves nothing behind in the
// grid.
bool CollisionIndex::tryPlaceAll(const std::vector<QRectF>& boxes) {
    if (acceptAll_) return true;
    for (const QRectF& box : boxes) {
        if (collides(box)) return false;
    }
    for (const QRectF& box : boxes) insert(box);
    return true;
}

// The anchor name tells which part of the text sits at the point, so the text moves the opposite
// way, with y growing downwards: "top" moves it down. For r = 10, "top-left" gives (7.07, 7.07). A
// name not listed, such as a centred anchor, gives no shift.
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
    // Starts centred, and each matching name then overrides one axis. For the point (100, 50) and
    // a 40 by 20 box, "top-left" starts at (100, 50), "bottom" at (80, 30) and an unlisted name at
    // (80, 40).
    double dx = -w / 2, dy = -h / 2;
    if (isAny(name, {"left", "top-left", "bottom-left"})) dx = 0;
    if (isAny(name, {"right", "top-right", "bottom-right"})) dx = -w;
    if (isAny(name, {"top", "top-left", "top-right"})) dy = 0;
    if (isAny(name, {"bottom", "bottom-left", "bottom-right"})) dy = -h;
    return {point.x() + dx, point.y() + dy, w, h};
}

// Turns the centre about the pivot, then takes the upright box that encloses the turned rectangle.
// A 100 by 20 box becomes 20 by 100 at 90 degrees and about 85 by 85 at 45, so a slanted label
// claims more room than its ink.
QRectF rotatedBounds(const QRectF& rect, QPointF pivot, double angle) {
    const double c = std::cos(angle), s = std::sin(angle);
    const QPointF v = rect.center() - pivot;
    const QPointF centre = pivot + QPointF(v.x() * c - v.y() * s, v.x() * s + v.y() * c);
    const double w = rect.width() * std::abs(c) + rect.height() * std::abs(s);
    const double h = rect.width() * std::abs(s) + rect.height() * std::abs(c);
    return {centre.x() - w / 2, centre.y() - h / 2, w, h};
}

std::size_t RepeatKeyHash::operator()(const RepeatKey& key) const noexcept {
    // The multipliers keep equal strings in two fields from cancelling out under XOR, and make
    // swapped fields hash differently.
    return qHash(key.text) ^ (qHash(key.sourceLayer) * 31) ^ (qHash(key.source) * 131);
}

// A candidate is suppressed when an anchor under the same key is nearer than minDistance and also
// roughly in line with it, so that labels side by side on parallel lines can both stay.
bool repeatSuppressed(const RepeatAnchors& anchors, const RepeatKey& key, const PlacedSymbol& candidate,
                      double minDistance, double lateral) {
    const auto it = anchors.find(key);
    if (it == anchors.end() || it->second.empty()) return false;
    // Zero, negative, NaN and infinite distances all switch the suppression off.
    if (!(minDistance > 0) || !std::isfinite(minDistance)) return false;
    const SymbolPath* path = candidate.instance ? candidate.instance->path.get() : nullptr;
    const double sinT = std::sin(candidate.angle), cosT = std::cos(candidate.angle);
    for (const RepeatAnchor& a : it->second) {
        // Anchors on the candidate's own path do not count here. A candidate without a path is
        // compared with all of them.
        if (path && a.path == path) continue;
        const QPointF d = candidate.anchor - a.anchor;
        if (std::hypot(d.x(), d.y()) >= minDistance) continue;
        // The distance of the candidate from the line through the earlier anchor along that
        // anchor's direction; g below is the same along the candidate's direction. With both
        // horizontal, an offset of (100, 5) gives 5 and is suppressed for a lateral of 10, while
        // (0, 100) gives 100 and is not.
        const double e = std::abs(a.sin * d.x() - a.cos * d.y());
        const double g = std::abs(d.x() * sinT - d.y() * cosT);
        if (std::min(e, g) <= lateral) return true;
    }
    return false;
}

// Walks the clusters along the path, giving each a position and an angle, then claims room in the
// index and answers one straight text or separate glyphs. No value means the label does not fit,
// bends too much or collides. The candidate must have an instance with a path and a transform, and
// the text must be set: all are dereferenced unchecked.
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
    // The fallback for an accepting index, where the label is shown even if its line cannot carry
    // it: the whole text, centred on the anchor.
    const auto straightAtAnchor = [&]() {
        const double angle = keepUpright ? uprightAngle(placement, placed.angle) : placed.angle;
        return DrawableSymbol{placed, text, rect, angle, scale, 1, std::nullopt, {}, {}};
    };
    // Written as a negation so that NaN is refused along with zero and negative scales, before the
    // divisions below.
    if (!(transform.scale > 0)) return std::nullopt;
    // Half the label's length in tile units, the unit of path distances. A layout 80 wide at text
    // scale 1 and 2 pixels per unit gives 20, so a label at distance 50 covers 30 to 70.
    const double half = text->size.width() * scale / 2 / transform.scale;
    const double start = instance.pathDistance - half, end = instance.pathDistance + half;
    // The whole label must lie on the path; the negated form sends NaN this way too.
    if (!(start >= 0 && end <= path.length())) {
        if (index.acceptAll()) return straightAtAnchor();
        return std::nullopt;
    }
    const QPointF chord = transform.apply(path.pointAt(end)) - transform.apply(path.pointAt(start));
    const double chordLength = std::hypot(chord.x(), chord.y());
    // The direction comes from the chord between the label's two ends, not from a single segment.
    // If the ends coincide there is no direction, and the one held in the placement stays, or
    // forwards if there is none.
    const bool backwards =
        chordLength > 0 ? readsBackwards(placement, chord.x() / chordLength) : placement.readsBackwards.value_or(false);
    const bool flip = keepUpright && backwards;
    const NumList offset = layer.textOffset.eval(context);
    // Only the second component counts, as a shift across the line; the first is ignored on this
    // route.
    const double shift = offset && offset->size() >= 2 ? (*offset)[1] * size : 0;
    double maxTurn = std::numeric_limits<double>::infinity();
    if (!index.acceptAll()) {
        // An incumbent label gets a quarter more room to bend, 56.25 degrees for a limit of 45, so
        // that a small change of view does not drop a label sitting at the limit.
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
        // A flipped label is laid from the far end backwards. For a label from 30 to 70, a cluster
        // 5 units into the text sits at 35, or at 65 when flipped.
        const double distance = flip ? end - e : start + e;
        const std::size_t i = segmentAt(path, distance);
        const QPointF a(points[2 * i], points[2 * i + 1]), b(points[2 * i + 2], points[2 * i + 3]);
        const double angle =
            normalised(std::atan2(b.y() - a.y(), b.x() - a.x()) + transform.rotation + (flip ? std::numbers::pi : 0));
        // The limit holds between neighbouring glyphs, not over the label: with 45 degrees, angles
        // of 0, 40 and 80 pass, while 0 and 50 fail.
        if (!records.empty() && std::abs(normalised(angle - records.back().angle)) > maxTurn) return std::nullopt;
        // The flip was chosen for the label as a whole, so on a curling line single glyphs can
        // still end up leaning too far.
        if (keepUpright && std::abs(angle) > kUprightLimit) {
            if (index.acceptAll()) return straightAtAnchor();
            return std::nullopt;
        }
        if (records.empty()) first = angle;
        // Measured against the first glyph rather than the previous one, so that a slow steady
        // bend is not taken for a straight line.
        deviation = std::max(deviation, std::abs(normalised(angle - first)));
        const double segment = double(cumulative[i + 1]) - double(cumulative[i]);
        // A segment of no length would divide by zero; its start point is used instead.
        const double t = segment > 0 ? std::clamp((distance - cumulative[i]) / segment, 0.0, 1.0) : 0;
        QPointF pos = transform.apply(a + (b - a) * t);
        // Moves the glyph at right angles to its own reading direction: at angle 0 a positive
        // shift goes straight down on screen. Flipped text is therefore shifted to the other side
        // of the line.
        if (shift != 0) pos += QPointF(-std::sin(angle) * shift, std::cos(angle) * shift);
        records.push_back(Record{angle, &cluster.grapheme, pos, cluster.width * scale});
    }
    if (records.empty()) return std::nullopt;
    const double padding = layer.textPadding.eval(context);
    const bool overlap = layer.textAllowOverlap.eval(context);
    // The straight form is centred on the anchor and knows no shift, so a label with an offset has
    // to go glyph by glyph.
    if (deviation < kStraightSpread && shift == 0) {
        // Nearly straight: one text, turned to read left to right whatever the upright setting says.
        const double angle = orientAngle(backwards, placed.angle);
        const QRectF collision =
            rotatedBounds(rect, placed.anchor, angle).adjusted(-padding, -padding, padding, padding);
        // With overlap allowed the box is neither tested nor recorded, so this label does not
        // block later ones either.
        if (!overlap && !index.tryPlace(collision)) return std::nullopt;
        return DrawableSymbol{placed, text, rect, angle, scale, 1, std::nullopt, {}, {}};
    }
    if (!overlap) {
        std::vector<QRectF> boxes;
        boxes.reserve(records.size());
        for (const Record& r : records) {
            // The glyph's box is centred on its position and 1.2 times the text size high: for
            // size 16 it reaches 9.6 pixels above and below.
            const QRectF glyphBox(r.pos.x() - r.width / 2, r.pos.y() - 0.6 * size, r.width, 1.2 * size);
            boxes.push_back(rotatedBounds(glyphBox, r.pos, r.angle).adjusted(-padding, -padding, padding, padding));
        }
        if (!index.tryPlaceAll(boxes)) return std::nullopt;
    }
    // The text stays null here; drawing and atlas preparation go by the glyph list. The glyph
    // painters are fetched only now, after a refused label has already returned.
    DrawableSymbol drawable{placed, nullptr, QRectF(), 0, scale, 1, std::nullopt, {}, {}};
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
            // A square with the layout's diagonal as its side covers it at any angle: a 30 by 40
            // layout needs 50 by 50. Turned whole texts below use the same bound.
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

namespace {

// One sprite of a label: its atlas cell, where the centre of its layout goes on screen and how it is
// turned, and that centre inside the cell's area in atlas pixels.
struct AtlasSprite {
    GlyphAtlasCell cell;
    QPointF pos;
    double angle = 0;
    QPointF anchor;
};

// The sprites grouped by page, pages in the order they first appear: one atlas pixel covers one device
// pixel, turned by the sprite's angle, with the layout's centre on its position.
void appendSpriteBatches(std::vector<SpriteBatch>& out, const AtlasSprite* begin, const AtlasSprite* end,
                         double devicePixelRatio) {
    // The search for a page starts at the batches of this call. Halos and fills come in separate
    // calls, and merging them by page would draw some fills before other halos.
    const std::size_t first = out.size();
    for (const AtlasSprite* s = begin; s != end; ++s) {
        auto batch = std::find_if(out.begin() + std::ptrdiff_t(first), out.end(),
                                  [&](const SpriteBatch& b) { return b.cell.page == s->cell.page; });
        if (batch == out.end()) {
            out.push_back(SpriteBatch{s->cell, {}, {}, {}});
            batch = out.end() - 1;
            batch->transforms.reserve(std::size_t(end - s) * 4);
            batch->rects.reserve(std::size_t(end - s) * 4);
        }
        const double c = std::cos(s->angle) / devicePixelRatio, sn = std::sin(s->angle) / devicePixelRatio;
        const double ax = s->anchor.x(), ay = s->anchor.y();
        // The offset is chosen so that the anchor lands on the sprite's position. Unturned at a
        // pixel ratio of 2, anchor (20, 10) and position (100, 50) give a factor of 0.5 and a
        // corner at (90, 45).
        batch->transforms.insert(batch->transforms.end(), {float(c), float(sn), float(s->pos.x() - c * ax + sn * ay),
                                                           float(s->pos.y() - sn * ax - c * ay)});
        const QRect& r = s->cell.rect;
        // The edges are computed by hand because QRect::right() and bottom() lie one pixel short
        // of the true edge.
        batch->rects.insert(batch->rects.end(), {float(r.left()), float(r.top()), float(r.left() + r.width()),
                                                 float(r.top() + r.height())});
    }
}

}  // namespace

// Gathers the atlas cells of each label, then trims them to their ink and groups them into batches
// by page. A label gets all its sprites or none; one without batches is drawn from its layouts by
// DrawableSymbol::draw.
void prepareAtlasGlyphs(const std::vector<DrawableSymbol*>& drawables, GlyphAtlas& atlas, double devicePixelRatio,
                        bool foreground) {
    const double r = devicePixelRatio > 0 ? devicePixelRatio : 1;
    atlas.beginFrame();
    // The sprites of every label that has all its cells, halos before fills, label after label.
    struct Batched {
        DrawableSymbol* label;
        std::size_t halos, fills, end;  // positions in `sprites`
    };
    std::vector<Batched> batched;
    std::vector<AtlasSprite> sprites, fills;
    for (DrawableSymbol* d : drawables) {
        d->spriteBatches.clear();
        if (d->glyphs.empty() && !d->text) continue;
        // Snapping lets nearly equal scales share cells. Scale 1.1 at a pixel ratio of 2 snaps to
        // 1.09375, so c is 2.1875 and the key 140.
        const double c = snapTextScale(d->scale, r) * r;  // device pixels per base-layout pixel
        const auto scaleKey = std::int64_t(std::llround(c * 64));
        bool complete = true;
        // The cell of a layout's halo, its fill, or (for a whole text) both in one.
        enum class Part { halo, fill, both };
        const auto sprite = [&](const LaidOutTextPtr& layout, Part part, QPointF pos, double angle,
                                std::vector<AtlasSprite>& into) {
            const GlyphCellKey key{layout->key, part == Part::halo, scaleKey, layout->keyHash};
            const double pad = layout->padding();
            auto cell = atlas.lookup(key);
            // In the background no new cells are requested, but those already in the atlas are
            // still used.
            if (!cell && foreground) {
                const int w = int(std::ceil((layout->size.width() + 2 * pad) * c));
                const int h = int(std::ceil((layout->size.height() + 2 * pad) * c));
                // Everything is captured by value, so the function does not depend on the locals
                // of this loop.
                cell = atlas.reserve(key, w, h, [layout, part, pad, c](QPainter& p) {
                    p.scale(c, c);
                    if (part == Part::halo) {
                        layout->drawHalo(p, QPointF(pad, pad));
                    } else if (part == Part::fill) {
                        layout->drawFill(p, QPointF(pad, pad));
                    } else {
                        layout->draw(p, QPointF(pad, pad));
                    }
                });
            }
            if (!cell) {
                complete = false;
                return;
            }
            const QPointF centre((layout->size.width() / 2 + pad) * c, (layout->size.height() / 2 + pad) * c);
            into.push_back(AtlasSprite{*cell, pos, angle, centre});
        };
        const std::size_t begin = sprites.size();
        fills.clear();
        if (!d->glyphs.empty()) {
            for (const CurvedGlyph& g : d->glyphs) {
                if (g.glyph->haloPainter) sprite(g.glyph, Part::halo, g.pos, g.angle, sprites);
                sprite(g.glyph, Part::fill, g.pos, g.angle, fills);
            }
        } else {
            // A turned text pivots on its anchor, an unturned one sits in its box, the same choice
            // as in draw.
            sprite(d->text, Part::both, d->angle != 0 ? d->placed.anchor : d->box.center(), d->angle, fills);
        }
        if (!complete) {
            // Takes back the halos already added for a label that lacks a cell, so that it is not
            // drawn in part.
            sprites.resize(begin);
            continue;
        }
        const std::size_t halos = sprites.size();
        sprites.insert(sprites.end(), fills.begin(), fills.end());
        batched.push_back(Batched{d, begin, halos, sprites.size()});
    }
    atlas.flush();
    // Each sprite shrinks to the inked part of its cell, its layout's centre staying where it was;
    // a cell without ink draws nothing.
    std::size_t kept = 0;
    // Maps old sprite positions to those after the inkless ones are gone, with one extra entry for
    // end positions. If the second of four has no ink, it holds 0, 1, 1, 2, 3.
    std::vector<std::size_t> moved(sprites.size() + 1);
    for (std::size_t i = 0; i < sprites.size(); ++i) {
        moved[i] = kept;
        AtlasSprite s = sprites[i];
        const QRect ink = atlas.ink(s.cell);
        if (ink.isEmpty()) continue;
        // The anchor counts from the area's corner, which moves with the trim: ink starting 3
        // pixels in and 2 down turns (20, 10) into (17, 8).
        s.anchor -= QPointF(ink.topLeft() - s.cell.rect.topLeft());
        s.cell.rect = ink;
        sprites[kept++] = s;
    }
    moved[sprites.size()] = kept;
    for (const Batched& b : batched) {
        DrawableSymbol* d = b.label;
        const AtlasSprite* base = sprites.data();
        appendSpriteBatches(d->spriteBatches, base + moved[b.halos], base + moved[b.fills], r);
        appendSpriteBatches(d->spriteBatches, base + moved[b.fills], base + moved[b.end], r);
        for (SpriteBatch& batch : d->spriteBatches) batch.image = atlas.pixmap(batch.cell.page);
        const bool drawn = std::all_of(d->spriteBatches.begin(), d->spriteBatches.end(),
                                       [](const SpriteBatch& batch) { return !batch.image.isNull(); });
        // One missing page image sends the whole label back to direct drawing.
        if (!drawn) d->spriteBatches.clear();
    }
}

double snapTextScale(double scale, double devicePixelRatio) {
    if (scale == 1) return 1;
    const double r = devicePixelRatio > 0 ? devicePixelRatio : 1;
    // Rounds down to steps of 1/16 of a device pixel per layout pixel, but never below one step;
    // the small addend keeps a product just short of a step from losing it. Scale 1 returns early
    // because a fractional ratio would change it: at 1.3 it would become 20 / 20.8.
    return std::max(1.0, std::floor(scale * r * 16 + 0.000001)) / (r * 16);
}

// Draws from the atlas batches if there are any, else glyph by glyph, else as one text. The
// painter's hints and transform are put back as they were.
void DrawableSymbol::draw(QPainter& p, double devicePixelRatio) const {
    const double r = devicePixelRatio > 0 ? devicePixelRatio : 1;
    if (!spriteBatches.empty()) {
        // Sampled smoothly, but without antialiased edges: every cell has a clear border, and an
        // antialiased turned image costs many times more.
        const bool smooth = p.testRenderHint(QPainter::SmoothPixmapTransform);
        const bool antialiased = p.testRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::Antialiasing, false);
        const QTransform device = p.deviceTransform();
        // Whole device pixels make sense only under a plain shift or an equal scale on both axes.
        const bool deviceGrid = device.type() <= QTransform::TxScale && device.m11() == device.m22();
        // Kept from label to label: the painter runs on one thread.
        thread_local std::vector<QPainter::PixmapFragment> fragments;
        for (const SpriteBatch& batch : spriteBatches) {
            fragments.clear();
            // An unturned sprite of one atlas pixel per device pixel goes onto whole device pixels: as
            // crisp as the cell was rasterised, and a plain blend instead of a filtered one.
            bool onGrid = deviceGrid;
            for (std::size_t k = 0; k + 3 < batch.transforms.size() && k + 3 < batch.rects.size(); k += 4) {
                const double c = batch.transforms[k], sn = batch.transforms[k + 1];
                QPointF corner(batch.transforms[k + 2], batch.transforms[k + 3]);
                const QRectF source(QPointF(batch.rects[k], batch.rects[k + 1]),
                                    QPointF(batch.rects[k + 2], batch.rects[k + 3]));
                const double w = source.width(), h = source.height();
                if (onGrid && sn == 0 && std::abs(c * device.m11() - 1) < 1e-6) {
                    const QPointF at = device.map(corner);
                    corner = device.inverted().map(QPointF(std::round(at.x()), std::round(at.y())));
                } else {
                    // Stays off for the rest of the batch: the smoothing hint applies to one
                    // drawPixmapFragments call, so a single turned sprite makes the whole batch
                    // filtered.
                    onGrid = false;
                }
                // PixmapFragment wants the centre, so half the source size, scaled and turned, is
                // added to the corner.
                const QPointF centre(corner.x() + c * w / 2 - sn * h / 2, corner.y() + sn * w / 2 + c * h / 2);
                const double size = std::hypot(c, sn);
                fragments.push_back(
                    QPainter::PixmapFragment::create(centre, source, size, size, std::atan2(sn, c) * 180 / M_PI));
            }
            p.setRenderHint(QPainter::SmoothPixmapTransform, !onGrid);
            p.drawPixmapFragments(fragments.data(), int(fragments.size()), batch.image);
        }
        p.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
        p.setRenderHint(QPainter::Antialiasing, antialiased);
        return;
    }
    const double s = snapTextScale(scale, r);
    if (!glyphs.empty()) {
        // Every halo first, so that no glyph's halo covers its neighbour's fill.
        for (const bool halo : {true, false}) {
            for (const CurvedGlyph& g : glyphs) {
                if (halo && !g.glyph->haloPainter) continue;
                p.save();
                // The origin moves to the glyph's centre before turning and scaling, so both
                // happen about that point.
                p.translate(g.pos);
                p.rotate(g.angle * 180 / M_PI);
                if (s != 1) p.scale(s, s);
                const QPointF corner(-g.glyph->size.width() / 2, -g.glyph->size.height() / 2);
                if (halo) {
                    g.glyph->drawHalo(p, corner);
                } else {
                    g.glyph->drawFill(p, corner);
                }
                p.restore();
            }
        }
        return;
    }
    if (!text) return;
    const QPointF centred(-text->size.width() / 2, -text->size.height() / 2);
    if (angle != 0) {
        // Along a line the box is centred on the anchor and turned about it.
        p.save();
        p.translate(placed.anchor);
        p.rotate(angle * 180 / M_PI);
        if (s != 1) p.scale(s, s);
        text->draw(p, centred);
        p.restore();
        return;
    }
    if (s == 1) {
        text->draw(p, box.topLeft());
        return;
    }
    // The snapped scale can be a little smaller than the one the box was made for, so the text is
    // centred: 109.375 pixels in a box of 110 leave 0.3125 on either side.
    p.save();
    p.translate(box.center());
    p.scale(s, s);
    text->draw(p, centred);
    p.restore();
}

}  // namespace vt
