// The label painter: the frame pass over a layer's candidates. This first form keeps the surface
// that the map layer calls; placement and drawing come with the text layout.

#include "labels/label_painter.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace vt {

TileTransform TileTransform::make(QPointF origin, double scale, double rotation) {
    return TileTransform{origin, scale, rotation, std::cos(rotation), std::sin(rotation)};
}

class LabelPainter::Impl {};

LabelPainter::LabelPainter() : impl_(std::make_unique<Impl>()) {}
LabelPainter::~LabelPainter() = default;

std::vector<PlacedSymbol> LabelPainter::paint(QPainter&, ClockTime, std::int64_t, QSizeF, std::vector<PlacedSymbol>&,
                                              double, double) {
    return {};
}

std::int64_t LabelPainter::prewarm(const std::vector<SymbolInstance>& instances, std::int64_t, const std::function<bool()>&,
                                   double) {
    return std::int64_t(instances.size());
}

void LabelPainter::reset() {}
void LabelPainter::discardGlyphAtlas() {}
void LabelPainter::dispose() {}
bool LabelPainter::placementPending() const { return false; }
bool LabelPainter::hasActiveFades() const { return false; }

double LabelPainter::zoomRangeOpacity(const SymbolThemeLayer& layer, double zoom) {
    if (layer.maxZoom >= 24) return 1;
    const double span = std::min(layer.maxZoom - layer.minZoom, 0.25);
    if (!(span > 0)) return 1;
    const double t = (layer.maxZoom - zoom) / span;
    if (t >= 1) return 1;
    return std::floor(std::clamp(t, 0.0, 1.0) * 8) / 8;
}

std::chrono::milliseconds LabelPainter::placementInterval() { return std::chrono::milliseconds(0); }

}  // namespace vt
