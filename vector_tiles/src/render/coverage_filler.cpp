// The antialiased polygon filler: edges leave their signed area in a row of cells, a running sum over
// the row is the winding coverage of each pixel, clamped to one as the non-zero rule asks.

#include "render/coverage_filler.h"

#include <algorithm>
#include <cmath>

namespace vt {
namespace {

// x · a / 255, rounded, as Qt's raster blending computes it.
inline std::uint32_t byteMul(std::uint32_t x, std::uint32_t a) {
    std::uint32_t t = (x & 0xff00ff) * a;
    t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
    t &= 0xff00ff;
    x = ((x >> 8) & 0xff00ff) * a;
    x = (x + ((x >> 8) & 0xff00ff) + 0x800080);
    x &= 0xff00ff00;
    return x | t;
}

}  // namespace

void CoverageFiller::begin(QImage& image) {
    bits_ = image.bits();
    stride_ = image.bytesPerLine();
    width_ = image.width();
    height_ = image.height();
    cells_.assign(std::size_t(width_ + 2) * std::size_t(std::max(height_, 0)), 0.0f);
    top_ = height_;
    bottom_ = -1;
    rowLeft_.assign(std::size_t(std::max(height_, 0)), width_ + 2);
    rowRight_.assign(std::size_t(std::max(height_, 0)), -1);
    open_ = false;
}

void CoverageFiller::moveTo(double x, double y) {
    closeRing();
    startX_ = lastX_ = x;
    startY_ = lastY_ = y;
    open_ = true;
}

void CoverageFiller::lineTo(double x, double y) {
    if (!open_) {
        moveTo(x, y);
        return;
    }
    edge(lastX_, lastY_, x, y);
    lastX_ = x;
    lastY_ = y;
}

void CoverageFiller::closeRing() {
    if (open_) edge(lastX_, lastY_, startX_, startY_);
    open_ = false;
}

// Columns left of the image count as column 0 and right of it as beyond the last: what lies left of
// a pixel decides its winding, so an edge out to the side is laid along the image's border instead.
void CoverageFiller::edge(double x0, double y0, double x1, double y1) {
    if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1))) return;
    if (y0 == y1) return;
    const double w = width_;
    auto cut = [&](double at, double& cx, double& cy) {
        const double t = (at - x0) / (x1 - x0);
        cx = at;
        cy = y0 + (y1 - y0) * t;
    };
    // Split at x = 0 and x = width, then lay the outer pieces on those borders.
    double xs[4] = {x0, 0, 0, x1};
    double ys[4] = {y0, 0, 0, y1};
    int n = 1;
    const double lo = std::min(x0, x1), hi = std::max(x0, x1);
    const bool crossLeft = lo < 0 && hi > 0;
    const bool crossRight = lo < w && hi > w;
    if (x0 <= x1) {
        if (crossLeft) cut(0, xs[n], ys[n]), ++n;
        if (crossRight) cut(w, xs[n], ys[n]), ++n;
    } else {
        if (crossRight) cut(w, xs[n], ys[n]), ++n;
        if (crossLeft) cut(0, xs[n], ys[n]), ++n;
    }
    xs[n] = x1;
    ys[n] = y1;
    for (int i = 0; i < n; ++i) {
        const double ax = std::clamp(xs[i], 0.0, w), bx = std::clamp(xs[i + 1], 0.0, w);
        accumulate(ax, ys[i], bx, ys[i + 1]);
    }
}

void CoverageFiller::accumulate(double x0, double y0, double x1, double y1) {
    if (y0 == y1) return;
    double dir = 1;
    if (y0 > y1) {
        std::swap(x0, x1);
        std::swap(y0, y1);
        dir = -1;
    }
    const double dxdy = (x1 - x0) / (y1 - y0);
    // Only the image's rows count.
    double x = x0;
    if (y0 < 0) {
        x = std::clamp(x - y0 * dxdy, 0.0, double(width_));
        y0 = 0;
    }
    y1 = std::min(y1, double(height_));
    if (y0 >= y1) return;
    const int rowStart = int(y0);
    const int rowEnd = std::min(int(std::ceil(y1)), height_);
    const int cellsPerRow = width_ + 2;
    top_ = std::min(top_, rowStart);
    bottom_ = std::max(bottom_, rowEnd - 1);
    for (int row = rowStart; row < rowEnd; ++row) {
        float* cells = cells_.data() + std::size_t(row) * std::size_t(cellsPerRow);
        const double dy = std::min(double(row + 1), y1) - std::max(double(row), y0);
        // Rounding may carry a step a hair past the border the edge was laid on.
        const double xnext = std::clamp(x + dxdy * dy, 0.0, double(width_));
        const double d = dy * dir;
        double a = x, b = xnext;
        if (a > b) std::swap(a, b);
        // Both are at least zero here, so truncation is the floor.
        const int ai = int(a);
        const double aFloor = ai;
        const int bi = int(b) + (b > double(int(b)) ? 1 : 0);
        const double bCeil = bi;
        int& rowLeft = rowLeft_[std::size_t(row)];
        int& rowRight = rowRight_[std::size_t(row)];
        rowLeft = std::min(rowLeft, ai);
        if (bi <= ai + 1) {
            // Within one column: the part right of the edge's middle is covered.
            const double middle = 0.5 * (x + xnext) - aFloor;
            cells[ai] += float(d - d * middle);
            cells[ai + 1] += float(d * middle);
            rowRight = std::max(rowRight, ai + 1);
        } else {
            const double s = 1.0 / (b - a);
            const double af = a - aFloor;
            const double a0 = 0.5 * s * (1 - af) * (1 - af);
            const double bf = b - bCeil + 1;
            const double am = 0.5 * s * bf * bf;
            cells[ai] += float(d * a0);
            if (bi == ai + 2) {
                cells[ai + 1] += float(d * (1 - a0 - am));
            } else {
                const double a1 = s * (1.5 - af);
                cells[ai + 1] += float(d * (a1 - a0));
                for (int xi = ai + 2; xi < bi - 1; ++xi) cells[xi] += float(d * s);
                const double a2 = a1 + (bi - ai - 3) * s;
                cells[bi - 1] += float(d * (1 - a2 - am));
            }
            cells[bi] += float(d * am);
            rowRight = std::max(rowRight, bi);
        }
        x = xnext;
    }
}

void CoverageFiller::fill(std::uint32_t color) {
    closeRing();
    if (bottom_ < top_) return;
    const int cellsPerRow = width_ + 2;
    for (int row = top_; row <= bottom_; ++row) {
        // Left of a row's first touched cell and right of its last the winding is zero.
        const int first = rowLeft_[std::size_t(row)];
        const int last = std::min(rowRight_[std::size_t(row)], width_ + 1);
        rowLeft_[std::size_t(row)] = width_ + 2;
        rowRight_[std::size_t(row)] = -1;
        float* cells = cells_.data() + std::size_t(row) * std::size_t(cellsPerRow);
        auto* pixels = reinterpret_cast<std::uint32_t*>(bits_ + row * stride_);
        float sum = 0;
        for (int x = first; x <= last; ++x) {
            sum += cells[x];
            cells[x] = 0;
            if (x >= width_) continue;
            const float coverage = std::min(std::fabs(sum), 1.0f);
            const int alpha = int(coverage * 255.0f + 0.5f);
            if (alpha == 0) continue;
            const std::uint32_t src = alpha == 255 ? color : byteMul(color, std::uint32_t(alpha));
            const std::uint32_t srcAlpha = src >> 24;
            if (srcAlpha == 255) {
                pixels[x] = src;
            } else {
                pixels[x] = src + byteMul(pixels[x], 255 - srcAlpha);
            }
        }
    }
    top_ = height_;
    bottom_ = -1;
}

}  // namespace vt

namespace vt {

SegmentStroker::SegmentStroker(CoverageFiller& filler, double width, bool squareCap, double miterLimit)
    : filler_(filler), half_(width / 2), square_(squareCap), limit_(miterLimit * width) {}

void SegmentStroker::polygon(const double* xy, int points) {
    // Wound so that its signed area is positive (clockwise on screen), whatever the input's order.
    // A closed piece wholly outside the image adds nothing inside it.
    double minX = xy[0], maxX = xy[0], minY = xy[1], maxY = xy[1];
    for (int i = 1; i < points; ++i) {
        minX = std::min(minX, xy[2 * i]);
        maxX = std::max(maxX, xy[2 * i]);
        minY = std::min(minY, xy[2 * i + 1]);
        maxY = std::max(maxY, xy[2 * i + 1]);
    }
    if (maxX <= 0 || minX >= filler_.width() || maxY <= 0 || minY >= filler_.height()) return;
    double area = 0;
    for (int i = 0; i < points; ++i) {
        const int j = (i + 1) % points;
        area += xy[2 * i] * xy[2 * j + 1] - xy[2 * j] * xy[2 * i + 1];
    }
    if (area == 0) return;
    if (area > 0) {
        filler_.moveTo(xy[0], xy[1]);
        for (int i = 1; i < points; ++i) filler_.lineTo(xy[2 * i], xy[2 * i + 1]);
    } else {
        filler_.moveTo(xy[2 * (points - 1)], xy[2 * (points - 1) + 1]);
        for (int i = points - 2; i >= 0; --i) filler_.lineTo(xy[2 * i], xy[2 * i + 1]);
    }
    filler_.closeRing();
}

void SegmentStroker::quad(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
    const double xy[8] = {ax, ay, bx, by, cx, cy, dx, dy};
    polygon(xy, 4);
}

// The wedge between two segments meeting at (px, py), on the side away from the turn: up to the
// miter's tip, or cut where the tip would reach beyond the limit.
void SegmentStroker::join(double px, double py, double d1x, double d1y, double d2x, double d2y) {
    const double cross = d1x * d2y - d1y * d2x;
    const double dot = d1x * d2x + d1y * d2y;
    if (std::fabs(cross) < 1e-12 && dot > 0) return;  // straight on: the rectangles meet
    const double side = cross > 0 ? -1 : 1;
    const double ax = px + side * -d1y * half_, ay = py + side * d1x * half_;
    const double bx = px + side * -d2y * half_, by = py + side * d2x * half_;
    if (std::fabs(cross) >= 1e-12) {
        const double t = ((bx - ax) * d2y - (by - ay) * d2x) / cross;
        const double tipX = ax + d1x * t, tipY = ay + d1y * t;
        if ((tipX - px) * (tipX - px) + (tipY - py) * (tipY - py) <= limit_ * limit_) {
            const double xy[8] = {px, py, ax, ay, tipX, tipY, bx, by};
            polygon(xy, 4);
            return;
        }
    }
    const double xy[10] = {px, py, ax, ay, ax + d1x * limit_, ay + d1y * limit_, bx - d2x * limit_, by - d2y * limit_, bx, by};
    polygon(xy, 5);
}

void SegmentStroker::run(const double* xy, std::size_t count, bool closed) {
    // Repeated points carry no direction and are passed over, as the painter's stroker does.
    points_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const double x = xy[2 * i], y = xy[2 * i + 1];
        if (!points_.empty() && points_[points_.size() - 2] == x && points_.back() == y) continue;
        points_.push_back(x);
        points_.push_back(y);
    }
    std::size_t n = points_.size() / 2;
    if (closed && n > 1 && points_[0] == points_[2 * n - 2] && points_[1] == points_[2 * n - 1]) --n;
    if (n < 2) return;
    const std::size_t segments = closed ? n : n - 1;
    auto direction = [&](std::size_t s, double& dx, double& dy) {
        const std::size_t a = s % n, b = (s + 1) % n;
        dx = points_[2 * b] - points_[2 * a];
        dy = points_[2 * b + 1] - points_[2 * a + 1];
        const double length = std::sqrt(dx * dx + dy * dy);
        dx /= length;
        dy /= length;
    };
    for (std::size_t s = 0; s < segments; ++s) {
        double dx, dy;
        direction(s, dx, dy);
        const std::size_t a = s % n, b = (s + 1) % n;
        double x0 = points_[2 * a], y0 = points_[2 * a + 1], x1 = points_[2 * b], y1 = points_[2 * b + 1];
        if (square_ && !closed) {
            if (s == 0) x0 -= dx * half_, y0 -= dy * half_;
            if (s + 1 == segments) x1 += dx * half_, y1 += dy * half_;
        }
        const double nx = -dy * half_, ny = dx * half_;
        quad(x0 + nx, y0 + ny, x1 + nx, y1 + ny, x1 - nx, y1 - ny, x0 - nx, y0 - ny);
        if (s + 1 < segments || closed) {
            double ex, ey;
            direction(s + 1, ex, ey);
            join(points_[2 * b], points_[2 * b + 1], dx, dy, ex, ey);
        }
    }
}

}  // namespace vt
