#pragma once
// Draws the tile images of a turned view into a frame-sized image, without a painter: every device
// pixel's centre is mapped back onto the grid of display tiles, so each pixel belongs to exactly one
// tile of a level and neighbouring tiles share their edge pixels without a hole or an overlap at any
// angle. The pixel is sampled bilinear from that one tile image, its 2 x 2 neighbourhood clamped to
// the image's edge, and blended source-over (premultiplied) onto what lies beneath: the background,
// then the levels in the order given.
//
// The rows are split into bands over a few threads of the warper's own; the calling thread takes
// part and returns only when every row is done. One warper per caller; warp() is not reentrant.

#include <QImage>
#include <QPointF>
#include <QRgb>
#include <QSize>

#include <cstdint>
#include <memory>
#include <vector>

class QThreadPool;

namespace vt {

// One tile image at its place in the grid of its level.
struct WarpTile {
    std::int64_t column = 0;
    std::int64_t row = 0;
    // ARGB32_Premultiplied or RGB32 draw directly; any other format is converted first.
    const QImage* image = nullptr;
};

// Tiles of one size on one grid: column c covers [c × side, (c + 1) × side) in world pixels.
struct WarpLevel {
    double side = 256;
    std::vector<WarpTile> tiles;
};

// The view: a point `origin` of the world (pixels at the camera's zoom) shows at `centre` of the
// screen (logical pixels), and the world turns about it by `rotation` degrees clockwise.
struct WarpView {
    QPointF origin;
    QPointF centre;
    double rotation = 0;
    double devicePixelRatio = 1;
    // Premultiplied; every pixel starts as this (0: transparent).
    QRgb background = 0;
};

class TileWarper {
public:
    enum class Kernel { best, portable };

    // threads: the most threads a warp uses, the caller's included (0: up to 4, as the machine has).
    explicit TileWarper(int threads = 0, Kernel kernel = Kernel::best);
    ~TileWarper();
    TileWarper(const TileWarper&) = delete;
    TileWarper& operator=(const TileWarper&) = delete;

    // Draws into every pixel of target (ARGB32_Premultiplied; device pixels of the screen from its
    // top-left corner). A null or other-format target is left alone.
    void warp(const WarpView& view, const std::vector<WarpLevel>& levels, QImage& target);

    int threads() const { return threads_; }

    // Frames smaller than this many pixels are warped by the calling thread alone.
    static constexpr std::int64_t kParallelPixels = 256 * 1024;

private:
    int threads_;
    Kernel kernel_;
    std::unique_ptr<QThreadPool> pool_;
};

}  // namespace vt
