#pragma once
// An antialiased polygon filler straight into a premultiplied ARGB image: the exact area each pixel
// has inside the outline (non-zero winding), accumulated per row, then blended source-over. It does
// what QPainter's antialiased path fill does, without building and converting a path per feature.

#include <QImage>

#include <cstdint>
#include <vector>

namespace vt {

class CoverageFiller {
public:
    CoverageFiller();

    // Targets `image` (premultiplied ARGB32), which must outlive the filler's use of it. A filler kept
    // from one image to the next of the same size reuses its cells.
    void begin(QImage& image);
    // Targets `image` as a transparent one without clearing it first: the first fill writes each of
    // its pixels once, blending into transparency where the shape covers them and clearing the
    // others, so an image that a fill covers first is written once, not cleared and then filled.
    // Whoever draws on the image by other means calls `settle` before, which clears it if no fill
    // came yet.
    void beginTransparent(QImage& image);
    void settle();
    // Whether the image is still to be cleared (no fill came since `beginTransparent`).
    bool unwritten() const { return unwritten_; }

    // Shapes bound from now on are filled only inside this rectangle of device pixels (within the
    // image), cut exactly along its sides, also where they fall inside a pixel. `begin` and
    // `unclip` give the whole image back.
    void clipTo(double left, double top, double right, double bottom);
    void unclip() { clipTo(0, 0, width_, height_); }

    // The box in device pixels that holds every edge of the next shape, up to its fill; it is kept as
    // small as the shape, so that the cells of one feature after another stay in the cache. Edges of
    // a shape without a box are passed over.
    void bound(double minX, double minY, double maxX, double maxY);

    // Outline edges in device pixels, accumulated as they come. Each ring is closed by `closeRing`.
    void moveTo(double x, double y);
    void lineTo(double x, double y) {
        if (!open_) {
            moveTo(x, y);
            return;
        }
        edge(lastX_, lastY_, x, y);
        lastX_ = x;
        lastY_ = y;
    }
    void closeRing();

    int width() const { return width_; }
    int height() const { return height_; }

    // Blends the shape added since its box was given in a premultiplied colour.
    void fill(std::uint32_t premultipliedArgb);

    // Whether the rows are blended eight pixels a step (AVX2) rather than four (SSE2). It is on where
    // the processor has AVX2; it can only be turned off (both give the same pixels).
    void setWideVectors(bool on);
    bool wideVectors() const { return wide_; }

    // The first and last cell an edge touched in a row, and the winding that the clip's left side
    // lays on the row's first cell when it runs along a pixel border.
    struct RowReach {
        int left;
        int right;
        std::int32_t base;
    };
    // One shape's rows as the row blenders take them.
    struct Rows {
        int columns;
        int rows;
        std::int32_t* cells;
        RowReach* reach;
        std::uint64_t* touched;
        std::size_t touchedWords;
        qsizetype stride;
        std::uint8_t* line;  // the first pixel of the shape's box
        bool broken;
        std::uint32_t color;
        int left;   // the box's first column in the image
        int width;  // the image's width
    };

private:
    void edge(double x0, double y0, double x1, double y1);
    void clearRows(int first, int end);
    [[gnu::noinline]] void layOnBorders(double x0, double y0, double x1, double y1);
    // With `Marks` (a shape filled by runs) the blocks of cells that the edge reaches are marked too.
    template <bool Marks>
    [[gnu::always_inline]] inline void accumulate(double x0, double y0, double x1, double y1);
    template <bool Marks>
    [[gnu::always_inline]] inline void span(std::int32_t* cells, RowReach& reach, std::int32_t xa, std::int32_t xb,
                                            std::int32_t d, float perColumn);
    template <bool Marks>
    void along(double x, double y0, double y1);
    // The marks of the row whose entry in reach_ is `reach`.
    std::uint64_t* touchedRow(const RowReach& reach) {
        return touched_.data() + std::size_t(&reach - reach_.data()) * touchedWords_;
    }

    std::uint8_t* bits_ = nullptr;
    qsizetype stride_ = 0;
    int width_ = 0;
    int height_ = 0;
    // The cells of one shape: the columns and rows of its box within the image, one row of columns + 2
    // cells each, the area the row's edges leave in each cell, in 1/65536 of a pixel (a 256th of its
    // height by a 256th of its width); all are zero between fills.
    std::vector<std::int32_t> cells_;
    int originX_ = 0;
    int originY_ = 0;
    int columns_ = 0;
    int rows_ = 0;
    // The clip rectangle in device pixels, and within the shape's grid (in grid coordinates, inside
    // 0..columns and 0..rows): what lies beyond its left and right sides is laid along them, what
    // lies above and below it is left out.
    double clipLeft_ = 0, clipTop_ = 0, clipRight_ = 0, clipBottom_ = 0;
    double gridLeft_ = 0, gridTop_ = 0, gridRight_ = 0, gridBottom_ = 0;
    // The clip rectangle's pixels: its sides rounded outwards.
    double pixelLeft_ = 0, pixelTop_ = 0, pixelRight_ = 0, pixelBottom_ = 0;
    // In each row the cells touched: a long thin stroke across the tile blends only the pixels along it.
    std::vector<RowReach> reach_;
    // In each row of a wide shape, a bit for each block of four cells that an edge reached
    // (`touchedWords_` words a row of the image, whatever the shape's box): between such blocks the
    // winding holds, and the shape's inside is filled a run at a time. All are clear between fills.
    std::vector<std::uint64_t> touched_;
    std::size_t touchedWords_ = 0;
    // Whether the shape's box is wide enough for its blocks to be marked and its rows filled by runs.
    bool runs_ = false;
    double startX_ = 0, startY_ = 0, lastX_ = 0, lastY_ = 0;
    bool open_ = false;
    bool broken_ = false;  // an edge of the shape was not finite and left out
    bool unwritten_ = false;
    bool wide_;
};

}  // namespace vt

namespace vt {

// Thin solid strokes for the filler: the outline a painter's stroker makes for a flat or square cap
// and a miter join, one closed outline per run (two for a closed run), filled with non-zero winding.
// Along each side it follows the offset segments; at a join the outer side goes out to the miter's
// tip (or its cut corners where the tip would reach beyond the limit) and the inner side back through
// the joint itself, so that the overlap of the two segments stays covered. Device pixels throughout.
class SegmentStroker {
public:
    explicit SegmentStroker(CoverageFiller& filler) : filler_(filler) {}

    // `miterLimit` in units of the line width, as a pen counts it.
    void setPen(double width, bool squareCap, double miterLimit);

    // How far the outline reaches beyond the points: miter corners, square caps.
    double reach() const { return limit_ + 2 * half_; }

    // One run of points; `closed` joins its last point to its first and adds no caps.
    void run(const double* xy, std::size_t points, bool closed);

private:
    // The outer corner of the join at point `p` between segment `s` and the next: the miter's tip, or
    // the two corners that cut it; none where the line goes straight on.
    struct Join {
        bool outerLeft = true;  // the outer side is the one at +normal
        int corners = 0;
        double xy[4] = {0, 0, 0, 0};
    };
    Join join(double px, double py, double d1x, double d1y, double d2x, double d2y) const;
    void forward(std::size_t s, std::size_t b);
    void backward(std::size_t s, std::size_t b);
    void outline(std::size_t first, std::size_t count, bool squareStart, bool squareEnd);
    void loops();
    // The next corner of the outline; the first after `moved_` was cleared starts it.
    void to(double x, double y) {
        if (moved_) {
            filler_.lineTo(x, y);
        } else {
            filler_.moveTo(x, y);
            moved_ = true;
        }
    }
    double normalX(std::size_t s) const { return -directions_[2 * s + 1] * half_; }
    double normalY(std::size_t s) const { return directions_[2 * s] * half_; }

    CoverageFiller& filler_;
    double half_ = 0;
    bool square_ = false;
    double limit_ = 0;
    std::vector<double> points_;
    std::vector<double> directions_;  // per segment, unit length
    std::vector<char> visible_;       // per segment: whether its stroke can reach the image
    std::vector<Join> joins_;
    std::size_t segments_ = 0;
    bool moved_ = false;
};

}  // namespace vt
