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
    // Targets `image` (premultiplied ARGB32), which must outlive the filler's use of it.
    void begin(QImage& image);

    // Outline edges in device pixels. Each ring is closed by `closeRing`.
    void moveTo(double x, double y);
    void lineTo(double x, double y);
    void closeRing();

    int width() const { return width_; }
    int height() const { return height_; }

    // Blends the outline added since the last fill in a premultiplied colour, and starts a new one.
    void fill(std::uint32_t premultipliedArgb);

private:
    void edge(double x0, double y0, double x1, double y1);
    void accumulate(double x0, double y0, double x1, double y1);

    std::uint8_t* bits_ = nullptr;
    qsizetype stride_ = 0;
    int width_ = 0;
    int height_ = 0;
    // One row of width + 2 cells per image row: the area a row's edges leave in each cell.
    std::vector<float> cells_;
    // The rows touched since the last fill, and in each row the cells touched: a long thin stroke
    // across the tile blends only the pixels along it.
    int top_ = 0;
    int bottom_ = -1;
    std::vector<int> rowLeft_;
    std::vector<int> rowRight_;
    double startX_ = 0, startY_ = 0, lastX_ = 0, lastY_ = 0;
    bool open_ = false;
};

}  // namespace vt

namespace vt {

// Thin solid strokes for the filler: every segment a rectangle, every join the wedge on its outer
// side, all wound one way, so that together they add up to the outline a painter's stroker makes for
// a flat or square cap and a miter join (non-zero winding). Device pixels throughout.
class SegmentStroker {
public:
    // `miterLimit` in units of the line width, as a pen counts it.
    SegmentStroker(CoverageFiller& filler, double width, bool squareCap, double miterLimit);

    // One run of points; `closed` joins its last point to its first and adds no caps.
    void run(const double* xy, std::size_t points, bool closed);

private:
    void quad(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy);
    void polygon(const double* xy, int points);
    void join(double px, double py, double d1x, double d1y, double d2x, double d2y);

    CoverageFiller& filler_;
    double half_;
    bool square_;
    double limit_;
    std::vector<double> points_;
};

}  // namespace vt
