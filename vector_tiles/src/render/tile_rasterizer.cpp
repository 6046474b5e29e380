// The tile rasterizer: walks the style layers in document order and draws the prepared features of each
// display tile with QPainter into a premultiplied ARGB image.

#include "render/tile_rasterizer.h"

#include "render/coverage_filler.h"
#include "render/geometry_clipper.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace vt {
namespace {

// Larger images are refused: a display tile at device pixel ratio 16 is already 4096 pixels wide.
constexpr int kMaxImageSize = 4096;
// The display tile enlarged by this many units on every side is where features are looked at.
constexpr double kCullMargin = 64;
// A dashed feature adds at most this many dashes; the rest of its line is drawn solid, so that a
// hostile tile with enormous coordinates and tiny dashes cannot stall the frame.
constexpr int kMaxDashesPerFeature = 20000;

double clamp01(double v) { return v > 0 ? (v < 1 ? v : 1) : 0; }

std::int64_t floorMod(__int128 value, std::int64_t divisor) {
    __int128 r = value % divisor;
    if (r < 0) r += divisor;
    return static_cast<std::int64_t>(r);
}

Qt::PenCapStyle capOf(const QString& cap) {
    if (cap == QLatin1String("round")) return Qt::RoundCap;
    if (cap == QLatin1String("square")) return Qt::SquareCap;
    return Qt::FlatCap;
}

Qt::PenJoinStyle joinOf(const QString& join) {
    if (join == QLatin1String("round")) return Qt::RoundJoin;
    if (join == QLatin1String("bevel")) return Qt::BevelJoin;
    return Qt::MiterJoin;
}

bool featureDependent(Dependence d) { return d == Dependence::FeatureDependent; }

// Whether anything of a feature drawn `reach` units around its geometry can show inside the display
// tile. Features in the cull margin but out of reach are not stroked only to be clipped away.
bool reachesTile(const PreparedFeature& f, const SourceTransform& t, double reach) {
    return t.mapX(f.maxX) >= -reach && t.mapX(f.minX) <= 256 + reach && t.mapY(f.maxY) >= -reach &&
           t.mapY(f.minY) <= 256 + reach;
}

void addRun(QPainterPath& path, const float* pts, std::size_t floats, const SourceTransform& t, bool closed) {
    if (floats < 4) return;
    path.moveTo(t.mapX(pts[0]), t.mapY(pts[1]));
    for (std::size_t k = 2; k + 1 < floats; k += 2) path.lineTo(t.mapX(pts[k]), t.mapY(pts[k + 1]));
    if (closed) path.closeSubpath();
}

void addRun(QPainterPath& path, const std::vector<float>& run, const SourceTransform& t, bool closed) {
    addRun(path, run.data(), run.size(), t, closed);
}

// Lays a dash pattern (display units) along one run; `phase` is where in the pattern the run starts.
// `budget` counts down the dashes left for the feature; at zero the rest is drawn solid.
void dashRun(QPainterPath& path, const std::vector<float>& run, const SourceTransform& t,
             const std::vector<double>& dashes, bool closed, double phase, int& budget) {
    const std::size_t points = run.size() / 2;
    if (points < 2) return;
    const std::size_t n = dashes.size();
    std::size_t i = 0;
    bool on = true;
    double remaining = dashes[0];
    if (phase != 0) {
        // Negative phases (a ring's joined run) fall so that the ring's first point is at phase 0.
        double sum = 0;
        for (double d : dashes) sum += d;
        const double period = n % 2 == 1 ? 2 * sum : sum;
        double r = std::fmod(phase, period);
        if (r < 0) r += period;
        for (std::size_t guard = 0; guard <= 2 * n && r >= dashes[i % n]; ++guard) {
            r -= dashes[i % n];
            on = !on;
            ++i;
        }
        remaining = std::max(dashes[i % n] - r, 0.0);
    }
    bool penDown = false;
    auto segment = [&](double ax, double ay, double bx, double by) {
        const double dx = bx - ax;
        const double dy = by - ay;
        const double length = std::sqrt(dx * dx + dy * dy);
        if (length == 0) return;
        double at = 0;
        while (at < length) {
            if (budget <= 0) {  // out of dashes: the rest of the line is solid
                if (!penDown) path.moveTo(ax + dx * at / length, ay + dy * at / length);
                path.lineTo(bx, by);
                penDown = true;
                on = true;
                return;
            }
            const double u = std::min(remaining, length - at);
            const double v = at + u;
            if (on) {
                if (!penDown) {
                    path.moveTo(ax + dx * at / length, ay + dy * at / length);
                    penDown = true;
                }
                path.lineTo(ax + dx * v / length, ay + dy * v / length);
            }
            remaining -= u;
            if (remaining <= 0) {
                on = !on;
                ++i;
                remaining = dashes[i % n];
                if (!on) penDown = false;
                --budget;
            }
            at = v;
        }
    };
    double px = t.mapX(run[0]);
    double py = t.mapY(run[1]);
    const double firstX = px;
    const double firstY = py;
    for (std::size_t k = 1; k < points; ++k) {
        const double x = t.mapX(run[2 * k]);
        const double y = t.mapY(run[2 * k + 1]);
        segment(px, py, x, y);
        px = x;
        py = y;
    }
    if (closed) segment(px, py, firstX, firstY);
}

struct LineStyle {
    double width = 0;
    double gapWidth = 0;
    NumList dashes;  // null when the layer has none
    QPen pen;
};

std::optional<LineStyle> lineStyle(const LineThemeLayer& layer, const EvalContext& ctx) {
    const double width = layer.width.eval(ctx);
    if (!(width > 0)) return std::nullopt;
    const double opacity = clamp01(layer.opacity.eval(ctx));
    if (!(opacity > 0)) return std::nullopt;
    const Color color = withOpacity(layer.color.eval(ctx), opacity);
    if (!(color.a > 0)) return std::nullopt;
    LineStyle style;
    style.width = width;
    style.gapWidth = layer.gapWidth.eval(ctx);
    if (layer.dasharray) style.dashes = layer.dasharray->eval(ctx);
    style.pen =
        QPen(QBrush(color.toQColor()), width, Qt::SolidLine, capOf(layer.cap.eval(ctx)), joinOf(layer.join.eval(ctx)));
    return style;
}

void applyColorMatrix(QImage& image, const ColorMatrix& m) {
    image = image.convertToFormat(QImage::Format_ARGB32);
    auto channel = [](double v) { return static_cast<int>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            const double r = qRed(p), g = qGreen(p), b = qBlue(p), a = qAlpha(p);
            auto row = [&](int i) {
                return m[5 * i] * r + m[5 * i + 1] * g + m[5 * i + 2] * b + m[5 * i + 3] * a + m[5 * i + 4];
            };
            line[x] = qRgba(channel(row(0)), channel(row(1)), channel(row(2)), channel(row(3)));
        }
    }
}

// Draws the layers of one theme onto one painter for one display tile.
class LayerPainter {
public:
    // With `direct`, antialiased fills go straight into that image (the painter's own device, drawn
    // at `directScale` device pixels per display unit) instead of through the painter.
    LayerPainter(QPainter& painter, const DisplayTileData& data, double zoom, CoverageFiller* direct = nullptr,
                 double directScale = 1)
        : p_(painter), data_(data), zoom_(zoom), layerContext_(zoom), direct_(direct), directScale_(directScale) {
        if (direct_) stroker_.emplace(*direct_);
    }

    // The painter, once the image it draws on holds what the layers so far left there: a tile whose
    // clear waits for its first direct fill is cleared before the painter draws first.
    QPainter& painter() {
        if (direct_) direct_->settle();
        return p_;
    }

    bool paintBackground(const BackgroundThemeLayer& layer) {
        const double opacity = clamp01(layer.opacity.eval(layerContext_));
        Color color = layer.color.eval(layerContext_);
        if (opacity < 1) color.a *= opacity;
        if (!(color.a > 0)) return false;
        painter().fillRect(QRectF(-4, -4, 264, 264), color.toQColor());
        return true;
    }

    bool paintFill(const FillThemeLayer& layer) {
        // One paint for the layer only when neither colour nor opacity reads the feature; the property
        // keys alone cannot tell, since ["geometry-type"] and ["id"] read the feature without a key.
        const bool shared = !layer.pattern && !featureDependent(layer.color.dependence()) &&
                            !featureDependent(layer.opacity.dependence());
        Color sharedColor;
        if (shared) {
            sharedColor = withOpacity(layer.color.eval(layerContext_), clamp01(layer.opacity.eval(layerContext_)));
            if (!(sharedColor.a > 0) && !layer.outlineColor) return false;
        }
        bool drawn = false;
        eachFeature(
            layer, PreparedGeomType::polygon,
            [&](const PreparedFeature& f, const EvalContext& ctx, const SourceTransform& t, const ClipRect* clip) {
                if (!reachesTile(f, t, 1)) return;  // the outline's half width and the smoothing
                if (direct_ && layer.antialias && !layer.outlineColor) {
                    const Color color =
                        shared ? sharedColor : withOpacity(layer.color.eval(ctx), clamp01(layer.opacity.eval(ctx)));
                    if (color.a > 0 && fillDirect(f, t, clip, color)) drawn = true;
                    return;
                }
                QPainterPath path;
                if (!polygonPath(path, f, t, clip)) return;
                const Color color =
                    shared ? sharedColor : withOpacity(layer.color.eval(ctx), clamp01(layer.opacity.eval(ctx)));
                p_.setRenderHint(QPainter::Antialiasing, layer.antialias);
                if (color.a > 0) {
                    painter().fillPath(path, color.toQColor());
                    drawn = true;
                }
                if (layer.outlineColor) {
                    const Color outline = layer.outlineColor->eval(ctx);
                    if (outline.a > 0) {
                        painter().strokePath(path, QPen(QBrush(outline.toQColor()), 0.6));
                        drawn = true;
                    }
                }
            });
        return drawn;
    }

    bool paintLine(const LineThemeLayer& layer) {
        const bool shared = !layer.pattern && !featureDependent(layer.width.dependence()) &&
                            !featureDependent(layer.opacity.dependence()) &&
                            !featureDependent(layer.color.dependence()) &&
                            !featureDependent(layer.gapWidth.dependence()) &&
                            !featureDependent(layer.cap.dependence()) && !featureDependent(layer.join.dependence()) &&
                            !(layer.dasharray && featureDependent(layer.dasharray->dependence()));
        std::optional<LineStyle> sharedStyle;
        std::vector<double> sharedDashes;
        if (shared) {
            sharedStyle = lineStyle(layer, layerContext_);
            if (!sharedStyle) return false;
            sharedDashes = dashLengths(*sharedStyle);
        }
        bool drawn = false;
        p_.setRenderHint(QPainter::Antialiasing, true);
        eachFeature(
            layer, std::nullopt,
            [&](const PreparedFeature& f, const EvalContext& ctx, const SourceTransform& t, const ClipRect* clip) {
                if (f.type == PreparedGeomType::point) return;
                std::optional<LineStyle> own;
                std::vector<double> ownDashes;
                if (!shared) {
                    own = lineStyle(layer, ctx);
                    if (!own) return;
                    ownDashes = dashLengths(*own);
                }
                const LineStyle& style = shared ? *sharedStyle : *own;
                // The whole stroke, miters (limit 2) and caps included, plus the smoothing.
                if (!reachesTile(f, t, 2 * style.width + std::max(style.gapWidth, 0.0) + 1)) return;
                const std::vector<double>& dashes = shared ? sharedDashes : ownDashes;
                const bool closed = f.type == PreparedGeomType::polygon;
                // A tile that stands in for a missing one keeps its strokes inside its own square: the
                // line is cut beyond the square, out of the stroke's reach, so that neither its caps
                // nor the notches of ends cut at a slant show, and the square itself clips the stroke.
                std::optional<ClipRect> beyondSquare;
                if (square_ && clip) {
                    const double m = (2 * style.width + std::max(style.gapWidth, 0.0) + 1) / t.scale;
                    beyondSquare = ClipRect{clip->left - m, clip->top - m, clip->right + m, clip->bottom + m};
                    clip = &*beyondSquare;
                }
                if (strokesDirectly(style)) {
                    if (strokeDirect(f, t, clip, style, dashes, closed)) drawn = true;
                    return;
                }
                QPainterPath path;
                int budget = kMaxDashesPerFeature;
                for (const Ring& run : f.rings) {
                    if (clip) {
                        const ClippedRuns clipped = clipPolyline(run, *clip, closed);
                        for (std::size_t k = 0; k < clipped.runs.size(); ++k) {
                            if (dashes.empty()) {
                                addRun(path, clipped.runs[k], t, clipped.closed[k]);
                            } else {
                                dashRun(path, clipped.runs[k], t, dashes, clipped.closed[k],
                                        clipped.startDistances[k] * t.scale, budget);
                            }
                        }
                    } else if (dashes.empty()) {
                        addRun(path, run, t, closed);
                    } else {
                        dashRun(path, run, t, dashes, closed, 0, budget);
                    }
                }
                if (path.isEmpty()) return;
                if (square_) {
                    p_.save();
                    p_.setClipRect(*square_, Qt::IntersectClip);
                }
                if (style.gapWidth > 0) {
                    strokeWithGap(path, style);
                } else {
                    painter().strokePath(path, style.pen);
                }
                if (square_) p_.restore();
                drawn = true;
            });
        return drawn;
    }

    bool paintCircle(const CircleThemeLayer& layer) {
        bool drawn = false;
        p_.setRenderHint(QPainter::Antialiasing, true);
        eachFeature(layer, PreparedGeomType::point,
                    [&](const PreparedFeature& f, const EvalContext& ctx, const SourceTransform& t, const ClipRect*) {
                        const double r = layer.radius.eval(ctx);
                        if (!(r > 0)) return;
                        const Color fill = withOpacity(layer.color.eval(ctx), clamp01(layer.opacity.eval(ctx)));
                        double w = layer.strokeWidth.eval(ctx);
                        std::optional<Color> stroke;
                        if (w > 0) {
                            stroke = withOpacity(layer.strokeColor.eval(ctx), clamp01(layer.strokeOpacity.eval(ctx)));
                        } else {
                            w = 0;
                        }
                        const bool hasFill = fill.a > 0;
                        const bool hasStroke = stroke && stroke->a > 0;
                        if (!hasFill && !hasStroke) return;
                        const double reach = w + r;
                        for (const Ring& run : f.rings) {
                            for (std::size_t k = 0; k + 1 < run.size(); k += 2) {
                                const double x = t.mapX(run[k]);
                                const double y = t.mapY(run[k + 1]);
                                if (x < -reach || x > 256 + reach || y < -reach || y > 256 + reach) continue;
                                if (hasFill) {
                                    p_.setPen(Qt::NoPen);
                                    p_.setBrush(fill.toQColor());
                                    painter().drawEllipse(QPointF(x, y), r, r);
                                }
                                if (hasStroke) {
                                    p_.setPen(QPen(QBrush(stroke->toQColor()), w));
                                    p_.setBrush(Qt::NoBrush);
                                    painter().drawEllipse(QPointF(x, y), r, r);
                                }
                                drawn = true;
                            }
                        }
                    });
        return drawn;
    }

    bool paintRaster(const RasterThemeLayer& layer) {
        if (!layer.source) return false;
        // The source's own tile, else the finer ones that stand in for it.
        std::vector<RasterTilePtr> own;
        const std::vector<RasterTilePtr>* tiles = &own;
        if (auto it = data_.rasters.find(*layer.source); it != data_.rasters.end() && it->second) {
            own.push_back(it->second);
        } else if (auto d = data_.descendantRasters.find(*layer.source); d != data_.descendantRasters.end()) {
            tiles = &d->second;
        }
        if (tiles->empty()) return false;
        const double opacity = clamp01(layer.opacity.eval(layerContext_));
        if (!(opacity > 0)) return false;
        const std::optional<ColorMatrix> filter = detail::rasterColorFilter(layer, zoom_);
        p_.save();
        p_.setOpacity(opacity);
        p_.setRenderHint(QPainter::Antialiasing, false);
        p_.setRenderHint(QPainter::SmoothPixmapTransform, true);
        for (const RasterTilePtr& tile : *tiles) {
            if (!tile || tile->isReleased()) continue;
            QImage image = tile->image().image();
            if (image.isNull()) continue;
            if (filter) applyColorMatrix(image, *filter);
            // The raster tile covers its own square of the world, whatever its zoom.
            const SourceTransform t = SourceTransform::forDisplay(data_.key, tile->key(), 256);
            painter().drawImage(QRectF(t.offsetX, t.offsetY, 256 * t.scale, 256 * t.scale), image,
                                QRectF(image.rect()));
        }
        p_.restore();
        return true;
    }

private:
    static std::vector<double> dashLengths(const LineStyle& style) {
        std::vector<double> out;
        if (!style.dashes || style.dashes->size() < 2) return out;
        out.reserve(style.dashes->size());
        for (double d : *style.dashes) out.push_back(std::clamp(d * style.width, 0.01, 4096.0));
        return out;
    }

    // Solid strokes wider than a device pixel with flat or square caps and miter joins go through the
    // filler; the painter draws thinner ones with its cosmetic stroker, and every other shape itself.
    bool strokesDirectly(const LineStyle& style) const {
        const QPen& pen = style.pen;
        return direct_ && !(style.gapWidth > 0) && style.width * directScale_ > 1 && pen.joinStyle() == Qt::MiterJoin &&
               (pen.capStyle() == Qt::FlatCap || pen.capStyle() == Qt::SquareCap);
    }

    bool strokeDirect(const PreparedFeature& f, const SourceTransform& t, const ClipRect* clip, const LineStyle& style,
                      const std::vector<double>& dashes, bool closed) {
        const double k = directScale_;
        SegmentStroker& stroker = *stroker_;
        stroker.setPen(style.width * k, style.pen.capStyle() == Qt::SquareCap, style.pen.miterLimit());
        // Every run of the feature in device pixels first: the filler wants the box of the whole outline.
        std::vector<double>& xy = strokePoints_;
        xy.clear();
        runs_.clear();
        auto solid = [&](const float* pts, std::size_t floats, bool runClosed) {
            if (floats < 4) return;
            const std::size_t at = xy.size();
            xy.resize(at + floats);
            for (std::size_t i = 0; i + 1 < floats; i += 2) {
                xy[at + i] = t.mapX(pts[i]) * k;
                xy[at + i + 1] = t.mapY(pts[i + 1]) * k;
            }
            runs_.push_back({at, floats / 2, runClosed});
        };
        if (dashes.empty()) {
            for (const Ring& run : f.rings) {
                if (clip) {
                    const ClippedRuns clipped = clipPolyline(run, *clip, closed);
                    for (std::size_t r = 0; r < clipped.runs.size(); ++r)
                        solid(clipped.runs[r].data(), clipped.runs[r].size(), clipped.closed[r]);
                } else {
                    solid(run.data(), run.size(), closed);
                }
            }
        } else {
            // The dashes as the painter would get them, each one an open run.
            QPainterPath path;
            int budget = kMaxDashesPerFeature;
            for (const Ring& run : f.rings) {
                if (clip) {
                    const ClippedRuns clipped = clipPolyline(run, *clip, closed);
                    for (std::size_t r = 0; r < clipped.runs.size(); ++r)
                        dashRun(path, clipped.runs[r], t, dashes, clipped.closed[r],
                                clipped.startDistances[r] * t.scale, budget);
                } else {
                    dashRun(path, run, t, dashes, closed, 0, budget);
                }
            }
            std::size_t start = 0;
            auto flush = [&] {
                if (xy.size() - start >= 4) {
                    runs_.push_back({start, (xy.size() - start) / 2, false});
                    start = xy.size();
                } else {
                    xy.resize(start);
                }
            };
            for (int i = 0; i < path.elementCount(); ++i) {
                const QPainterPath::Element e = path.elementAt(i);
                if (e.isMoveTo()) flush();
                xy.push_back(e.x * k);
                xy.push_back(e.y * k);
            }
            flush();
        }
        if (runs_.empty()) return false;
        const Box box = boxOf(xy);
        const double reach = stroker.reach();
        if (square_)
            direct_->clipTo(square_->left() * k, square_->top() * k, square_->right() * k, square_->bottom() * k);
        direct_->bound(box.minX - reach, box.minY - reach, box.maxX + reach, box.maxY + reach);
        for (const StrokeRun& run : runs_) stroker.run(xy.data() + run.at, run.points, run.closed);
        direct_->fill(qPremultiply(style.pen.color().rgba64()).toArgb32());
        if (square_) direct_->unclip();
        return true;
    }

    // The feature's rings filled by the coverage filler; false when no ring is left.
    bool fillDirect(const PreparedFeature& f, const SourceTransform& t, const ClipRect* clip, const Color& color) {
        const double k = directScale_;
        const SourceTransform device{t.scale * k, t.offsetX * k, t.offsetY * k};
        std::vector<double>& xy = strokePoints_;
        xy.clear();
        runs_.clear();
        auto ring = [&](const float* pts, std::size_t floats) {
            if (floats < 4) return;
            const std::size_t at = xy.size();
            xy.resize(at + floats);
            for (std::size_t i = 0; i + 1 < floats; i += 2) {
                xy[at + i] = device.mapX(pts[i]);
                xy[at + i + 1] = device.mapY(pts[i + 1]);
            }
            runs_.push_back({at, floats / 2, true});
        };
        for (const Ring& r : f.rings) {
            if (r.size() < 4) continue;
            if (clip) {
                const std::optional<std::vector<float>> clipped = clipRing(r, *clip);
                if (clipped) ring(clipped->data(), clipped->size());
            } else {
                ring(r.data(), r.size());
            }
        }
        if (runs_.empty()) return false;
        const Box box = boxOf(xy);
        direct_->bound(box.minX, box.minY, box.maxX, box.maxY);
        for (const StrokeRun& run : runs_) {
            const double* p = xy.data() + run.at;
            direct_->moveTo(p[0], p[1]);
            for (std::size_t i = 1; i < run.points; ++i) direct_->lineTo(p[2 * i], p[2 * i + 1]);
            direct_->closeRing();
        }
        // Premultiplied at 16 bits a channel and then narrowed, as the painter does for a solid brush.
        direct_->fill(qPremultiply(color.toQColor().rgba64()).toArgb32());
        return true;
    }

    struct Box {
        double minX, minY, maxX, maxY;
    };
    // The box of interleaved points (at least one).
    static Box boxOf(const std::vector<double>& xy) {
        Box box{xy[0], xy[1], xy[0], xy[1]};
        for (std::size_t i = 2; i + 1 < xy.size(); i += 2) {
            box.minX = std::min(box.minX, xy[i]);
            box.maxX = std::max(box.maxX, xy[i]);
            box.minY = std::min(box.minY, xy[i + 1]);
            box.maxY = std::max(box.maxY, xy[i + 1]);
        }
        return box;
    }

    // Rings clipped to the clip rectangle when there is one; false when no ring is left.
    static bool polygonPath(QPainterPath& path, const PreparedFeature& f, const SourceTransform& t,
                            const ClipRect* clip) {
        path.setFillRule(Qt::WindingFill);
        bool any = false;
        for (const Ring& ring : f.rings) {
            if (ring.size() < 4) continue;
            if (clip) {
                const std::optional<std::vector<float>> clipped = clipRing(ring, *clip);
                if (!clipped) continue;
                addRun(path, *clipped, t, true);
            } else {
                addRun(path, ring, t, true);
            }
            any = true;
        }
        return any;
    }

    // Two parallel lines with a gap between them: the outer stroke drawn in an offscreen layer, its
    // middle erased, the layer then drawn onto the tile.
    void strokeWithGap(const QPainterPath& path, const LineStyle& style) {
        const double outer = 2 * style.width + style.gapWidth;
        const double margin = 2 * outer;
        const QTransform toDevice = p_.combinedTransform();
        const QRectF bounds = path.boundingRect().adjusted(-margin, -margin, margin, margin);
        QRect device = toDevice.mapRect(bounds).toAlignedRect();
        if (p_.device()) device &= QRect(0, 0, p_.device()->width(), p_.device()->height());
        if (device.isEmpty()) return;
        QImage layer(device.size(), QImage::Format_ARGB32_Premultiplied);
        layer.fill(Qt::transparent);
        {
            QPainter lp(&layer);
            lp.setRenderHint(QPainter::Antialiasing, true);
            lp.setTransform(toDevice * QTransform::fromTranslate(-device.x(), -device.y()));
            QPen pen = style.pen;
            pen.setWidthF(outer);
            lp.strokePath(path, pen);
            lp.setCompositionMode(QPainter::CompositionMode_Clear);
            pen.setColor(Qt::black);
            pen.setWidthF(style.gapWidth);
            lp.strokePath(path, pen);
        }
        p_.save();
        p_.resetTransform();
        painter().drawImage(device.topLeft(), layer);
        p_.restore();
    }

    const MapPtr& propertiesOf(const PreparedFeature& f) {
        auto it = properties_.find(&f);
        if (it == properties_.end()) it = properties_.emplace(&f, featureProperties(*f.properties)).first;
        return it->second;
    }

    template <typename F>
    void eachFeature(const ThemeLayer& layer, std::optional<PreparedGeomType> type, F&& callback) {
        if (!layer.source || !layer.sourceLayer) return;
        if (auto it = data_.sources.find(*layer.source); it != data_.sources.end() && it->second) {
            eachFeatureIn(layer, *it->second, false, type, callback);
            return;
        }
        if (auto d = data_.descendantSources.find(*layer.source); d != data_.descendantSources.end()) {
            for (const PreparedTilePtr& tile : d->second) {
                if (tile) eachFeatureIn(layer, *tile, true, type, callback);
            }
        }
    }

    template <typename F>
    void eachFeatureIn(const ThemeLayer& layer, const PreparedTile& tile, bool descendant,
                       std::optional<PreparedGeomType> type, F& callback) {
        const PreparedSourceLayer* source = tile.layer(*layer.sourceLayer);
        if (!source || source->extent <= 0) return;
        const auto extent = static_cast<double>(source->extent);
        const SourceTransform t = SourceTransform::forDisplay(data_.key, tile.key, source->extent);
        const ClipRect cull{(-kCullMargin - t.offsetX) / t.scale, (-kCullMargin - t.offsetY) / t.scale,
                            (256 + kCullMargin - t.offsetX) / t.scale, (256 + kCullMargin - t.offsetY) / t.scale};
        // A tile that stands in for a missing one is clipped to its own square, also at the display
        // tile's zoom, so that its buffer never paints over its neighbours.
        const std::int64_t zoomDifference = data_.key.z - tile.key.z;
        std::optional<ClipRect> clip;
        square_.reset();
        if (descendant || zoomDifference < 0) {
            clip = ClipRect{0, 0, extent, extent};
            // Its square in display units, which its strokes keep to as well.
            square_ = QRectF(QPointF(t.mapX(0), t.mapY(0)), QPointF(t.mapX(extent), t.mapY(extent)));
        } else if (zoomDifference >= 2) {
            clip = cull;
        }
        const bool needsProperties = !layer.propertyKeys || !layer.propertyKeys->isEmpty();
        for (const PreparedFeature& f : source->features) {
            if (type && f.type != *type) continue;
            if (f.maxX < cull.left || f.minX > cull.right || f.maxY < cull.top || f.minY > cull.bottom) continue;
            const EvalContext ctx(zoom_, needsProperties ? propertiesOf(f) : ValueMap::emptyMap(),
                                  geometryTypeOf(f.type), f.id ? ExpressionValue(*f.id) : ExpressionValue());
            if (!toBoolean(layer.filter(ctx))) continue;
            const bool inside =
                clip && f.minX >= clip->left && f.maxX <= clip->right && f.minY >= clip->top && f.maxY <= clip->bottom;
            callback(f, ctx, t, clip && !inside ? &*clip : nullptr);
        }
        square_.reset();
    }

    QPainter& p_;
    const DisplayTileData& data_;
    double zoom_;
    EvalContext layerContext_;
    std::unordered_map<const PreparedFeature*, MapPtr> properties_;
    CoverageFiller* direct_;
    double directScale_;
    std::optional<SegmentStroker> stroker_;  // with a filler only
    // While the features of a tile that stands in for a missing one are drawn: its square.
    std::optional<QRectF> square_;
    // The device points of one feature's runs, and where each run lies in them.
    struct StrokeRun {
        std::size_t at;
        std::size_t points;
        bool closed;
    };
    std::vector<double> strokePoints_;
    std::vector<StrokeRun> runs_;
};

ColorMatrix identityMatrix() {
    ColorMatrix m{};
    m[0] = m[6] = m[12] = m[18] = 1;
    return m;
}

// Rows (a, p, p, 0, q), (p, a, p, 0, q), (p, p, a, 0, q), (0, 0, 0, 1, 0).
ColorMatrix uniformMatrix(double a, double p, double q) {
    return {a, p, p, 0, q, p, a, p, 0, q, p, p, a, 0, q, 0, 0, 0, 1, 0};
}

bool paintLayers(QPainter& painter, const DisplayTileData& data, const Theme& theme, double zoom,
                 CoverageFiller* direct, double directScale);

}  // namespace

SourceTransform SourceTransform::forDisplay(const TileKey& display, const TileKey& source, std::int64_t extent) {
    const auto e = static_cast<double>(extent);
    SourceTransform t;
    if (source.z > display.z) {
        const std::int64_t k = source.z - display.z;
        const double n = std::ldexp(1.0, int(k));
        const std::int64_t world = std::int64_t(1) << source.z;
        t.scale = 256 / (e * n);
        t.offsetX = double(floorMod(__int128(source.x) - __int128(display.x) * (__int128(1) << k), world)) / n * 256;
        t.offsetY = double(source.y - double(display.y) * n) / n * 256;
    } else {
        const std::int64_t k = display.z - source.z;
        const double n = std::ldexp(1.0, int(k));
        const std::int64_t world = std::int64_t(1) << display.z;
        const double fx = double(floorMod(__int128(display.x) - __int128(source.x) * (__int128(1) << k), world)) / n;
        const double fy = (double(display.y) - double(source.y) * n) / n;
        t.scale = 256 * n / e;
        t.offsetX = -fx * 256 * n;
        t.offsetY = -fy * 256 * n;
    }
    return t;
}

int TileRasterizer::imageSize(double devicePixelRatio) {
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
    return static_cast<int>(std::min<double>(std::ceil(ratio * 256), kMaxImageSize));
}

std::optional<QImage> TileRasterizer::rasterize(const DisplayTileData& data, const Theme& theme,
                                                double devicePixelRatio, double zoom) {
    const int g = imageSize(devicePixelRatio);
    QImage image(g, g, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull() || !rasterizeInto(image, data, theme, zoom)) return std::nullopt;
    return image;
}

bool TileRasterizer::rasterizeInto(QImage& image, const DisplayTileData& data, const Theme& theme, double zoom) {
    const int g = image.width();
    if (image.isNull() || image.height() != g || image.format() != QImage::Format_ARGB32_Premultiplied) return false;
    // The filler holds the image's pixels before the painter starts on the same ones. Its cells are
    // kept from one tile to the next. The tile starts transparent: a direct fill that comes first
    // writes each pixel once instead of after a clear, and any other drawing clears it before.
    thread_local CoverageFiller filler;
    filler.beginTransparent(image);
    QPainter painter(&image);
    painter.setClipRect(QRect(0, 0, g, g));
    painter.scale(g / 256.0, g / 256.0);
    const bool drawn = paintLayers(painter, data, theme, zoom, &filler, g / 256.0);
    filler.settle();
    painter.end();
    return drawn;
}

bool TileRasterizer::paint(QPainter& painter, const DisplayTileData& data, const Theme& theme, double zoom) {
    return paintLayers(painter, data, theme, zoom, nullptr, 1);
}

namespace {

bool paintLayers(QPainter& painter, const DisplayTileData& data, const Theme& theme, double zoom,
                 CoverageFiller* direct, double directScale) {
    LayerPainter layers(painter, data, zoom, direct, directScale);
    bool drawn = false;
    for (const auto& layer : theme.layers) {
        if (!layer || !(layer->minZoom <= zoom && zoom < layer->maxZoom)) continue;
        const ThemeLayer* l = layer.get();
        if (const auto* background = dynamic_cast<const BackgroundThemeLayer*>(l)) {
            drawn = layers.paintBackground(*background) || drawn;
        } else if (const auto* fill = dynamic_cast<const FillThemeLayer*>(l)) {
            drawn = layers.paintFill(*fill) || drawn;
        } else if (const auto* line = dynamic_cast<const LineThemeLayer*>(l)) {
            drawn = layers.paintLine(*line) || drawn;
        } else if (const auto* circle = dynamic_cast<const CircleThemeLayer*>(l)) {
            drawn = layers.paintCircle(*circle) || drawn;
        } else if (const auto* raster = dynamic_cast<const RasterThemeLayer*>(l)) {
            drawn = layers.paintRaster(*raster) || drawn;
        }
    }
    return drawn;
}

}  // namespace

namespace detail {

std::optional<ColorMatrix> rasterColorFilter(const RasterThemeLayer& layer, double zoom) {
    const EvalContext ctx(zoom);
    double hue = std::fmod(layer.hueRotate.eval(ctx), 360.0);
    if (hue < 0) hue += 360;
    if (!std::isfinite(hue)) hue = 0;
    const double saturation = std::clamp(layer.saturation.eval(ctx), -1.0, 1.0);
    const double contrast = std::clamp(layer.contrast.eval(ctx), -1.0, 1.0);
    const double low = clamp01(layer.brightnessMin.eval(ctx));
    const double high = clamp01(layer.brightnessMax.eval(ctx));
    if (hue == 0 && saturation == 0 && contrast == 0 && low == 0 && high == 1) return std::nullopt;

    ColorMatrix m = identityMatrix();
    if (hue != 0) {
        const double a = hue * M_PI / 180;
        const double g = (2 * std::cos(a) + 1) / 3;
        const double h = (-std::sqrt(3.0) * std::sin(a) - std::cos(a) + 1) / 3;
        const double l = (std::sqrt(3.0) * std::sin(a) - std::cos(a) + 1) / 3;
        m = multiplyColorMatrix({g, h, l, 0, 0, l, g, h, 0, 0, h, l, g, 0, 0, 0, 0, 0, 1, 0}, m);
    }
    if (saturation != 0) {
        const double f = saturation > 0 ? 1 - 1 / (1.001 - saturation) : -saturation;
        m = multiplyColorMatrix(uniformMatrix(1 - f + f / 3, f / 3, 0), m);
    }
    if (contrast != 0) {
        const double f = std::clamp(contrast > 0 ? 1 / (1 - contrast) : 1 + contrast, 0.0, 1000.0);
        m = multiplyColorMatrix(uniformMatrix(f, 0, (0.5 - 0.5 * f) * 255), m);
    }
    if (!(low == 0 && high == 1)) m = multiplyColorMatrix(uniformMatrix(high - low, 0, low * 255), m);
    return m;
}

ColorMatrix multiplyColorMatrix(const ColorMatrix& a, const ColorMatrix& b) {
    ColorMatrix r{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 5; ++j) {
            double sum = 0;
            for (int k = 0; k < 4; ++k) sum += a[5 * i + k] * b[5 * k + j];
            if (j == 4) sum += a[5 * i + 4];
            r[5 * i + j] = sum;
        }
    }
    return r;
}

}  // namespace detail
}  // namespace vt
