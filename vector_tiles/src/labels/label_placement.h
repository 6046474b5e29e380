#pragma once
// Placing one label candidate: the boxes of fixed and variable anchors and of labels on lines, the
// collision grid of one placement pass, and the suppression of repeats on neighbouring lines.

#include "labels/glyph_atlas.h"
#include "labels/label_memory.h"
#include "labels/label_painter.h"
#include "labels/label_text.h"

#include <QPixmap>
#include <QRectF>

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace vt {

// The occupied label boxes of one placement pass in 128-pixel cells; the accepting index takes
// every box and stores none.
class CollisionIndex {
public:
    static constexpr double kCell = 128;

    explicit CollisionIndex(QSizeF size);
    static CollisionIndex accepting();
    // Empties the index for a new pass over a view of `size`, keeping its storage for the next frame.
    void reset(QSizeF size);

    bool acceptAll() const { return acceptAll_; }
    // All or nothing: true and every box stored, or false and nothing stored.
    bool tryPlaceAll(const std::vector<QRectF>& boxes);
    // The same for one box.
    bool tryPlace(const QRectF& box);
    bool collides(const QRectF& box) const;
    void insert(const QRectF& box);

    std::int64_t columns() const { return columns_; }
    std::int64_t cellKey(double x, double y) const;

private:
    CollisionIndex() = default;

    template <typename F>
    void eachCell(const QRectF& box, F&& f) const;

    std::unordered_map<std::int64_t, std::vector<QRectF>> cells_;
    std::int64_t columns_ = 1;
    std::int64_t rows_ = 1;
    bool acceptAll_ = true;
};

// The shift of a variable anchor by a radial distance.
QPointF radialShift(const QString& anchor, double distance);
// The box of a size placed at a point by an anchor name.
QRectF anchoredRect(const QString& anchor, QPointF point, double width, double height);
// The axis-aligned bounds of a rectangle turned about a pivot.
QRectF rotatedBounds(const QRectF& rect, QPointF pivot, double angle);

// Source, source layer and text: labels of one line network with the same text.
struct RepeatKey {
    QString source;
    QString sourceLayer;
    QString text;
    bool operator==(const RepeatKey&) const = default;
};

struct RepeatKeyHash {
    std::size_t operator()(const RepeatKey& key) const noexcept;
};

struct RepeatAnchor {
    QPointF anchor;
    double cos = 1;
    double sin = 0;
    const SymbolPath* path = nullptr;
};

using RepeatAnchors = std::unordered_map<RepeatKey, std::vector<RepeatAnchor>, RepeatKeyHash>;

// Whether an earlier label of the key lies closer than minDistance and within `lateral` of either
// label's direction, on another path.
bool repeatSuppressed(const RepeatAnchors& anchors, const RepeatKey& key, const PlacedSymbol& candidate,
                      double minDistance, double lateral);

// One grapheme of a label drawn along a curve: its layout, centred on `pos` and turned by `angle`.
struct CurvedGlyph {
    LaidOutTextPtr glyph;
    QPointF pos;
    double angle = 0;
};

// The sprites of one label that come from one atlas page, drawn in one call.
struct SpriteBatch {
    GlyphAtlasCell cell;  // of the first sprite; its page names the image
    // Four per sprite: scaled cosine, scaled sine, translation x, translation y; a point (u, v) of the
    // source rectangle, from its top-left corner, lands at (c·u − s·v + x, s·u + c·v + y).
    std::vector<float> transforms;
    std::vector<float> rects;  // four per sprite: left, top, right, bottom in the page
    QPixmap image;             // the page, set once the atlas is flushed
};

// The text scale snapped so that the text size in device pixels (16 × scale × ratio) is whole and at
// least 1; a scale of exactly 1 stays.
double snapTextScale(double scale, double devicePixelRatio);

// A candidate placed in this frame, ready to draw.
struct DrawableSymbol {
    PlacedSymbol placed;
    LaidOutTextPtr text;
    QRectF box;  // unpadded; for a label on a line, centred on the anchor before rotation
    double angle = 0;
    double scale = 1;
    double opacity = 1;
    std::optional<RepeatKey> repeatKey;
    std::vector<CurvedGlyph> glyphs;         // a label along a curve, drawn glyph by glyph instead of `text`
    std::vector<SpriteBatch> spriteBatches;  // from the glyph atlas in this frame; empty: drawn directly

    // The area drawing the label may touch.
    QRectF bounds() const;
    // Draws the label at full opacity: from its sprite batches when it has them, else its text
    // layouts, halos under fills, at the snapped scale.
    void draw(QPainter& painter, double devicePixelRatio) const;
};

// Starts an atlas frame and gives each label whose cells are all in the atlas, or can be made there,
// its sprite batches for this frame: a curved label one sprite per glyph, halos before fills; a straight
// label one sprite of its whole text with the halo under it. Each sprite covers only the inked part of
// its cell. New cells are made only while `foreground`; a label without batches is drawn from its
// layouts.
void prepareAtlasGlyphs(const std::vector<DrawableSymbol*>& drawables, GlyphAtlas& atlas, double devicePixelRatio,
                        bool foreground);

}  // namespace vt

namespace vt {

// The painters of one grapheme in the styles of a whole text (cached by the label painter).
using GlyphPainters = std::function<LaidOutTextPtr(const QString& grapheme, const LaidOutText& text)>;

// A label along its line, glyph by glyph: each grapheme on the line at its own distance, turned to the
// line there, read left to right with "text-keep-upright"; absent when the line bends too sharply, a
// glyph would lean too far, the text does not fit on the line or the glyphs collide. A nearly straight
// layout, and with the accepting index one that does not fit, gives one straight text instead.
// `placed` needs the instance's path and a tile transform; `size` is the text size and `scale` size / 16.
std::optional<DrawableSymbol> layoutCurved(const PlacedSymbol& placed, const SymbolThemeLayer& layer,
                                           const EvalContext& context, const LaidOutTextPtr& text,
                                           CollisionIndex& index, double size, double scale,
                                           SittingPlacement& placement, const GlyphPainters& glyphPainters);

}  // namespace vt
