// The label painter: the screen mapping of display tiles and the zoom-range opacity.

#include "labels/label_painter.h"
#include "render_test_support.h"

#include <cmath>
#include <numbers>

namespace vt {
namespace {

using namespace vt::test;

TEST(TileTransform, MapsTileUnitsToTheRotatedScreen) {
    const auto plain = TileTransform::make(QPointF(100, 50), 2, 0);
    EXPECT_EQ(plain.apply(QPointF(10, 20)), QPointF(120, 90));
    const auto quarter = TileTransform::make(QPointF(100, 50), 2, std::numbers::pi / 2);
    const QPointF p = quarter.apply(QPointF(10, 20));  // +x turns to +y on screen
    EXPECT_NEAR(p.x(), 60, 1e-9);
    EXPECT_NEAR(p.y(), 70, 1e-9);
    EXPECT_DOUBLE_EQ(quarter.rotation, std::numbers::pi / 2);
}

TEST(LabelPainter, ZoomRangeOpacityFadesOverTheLastQuarterLevel) {
    struct Case {
        double minZoom, maxZoom, zoom, opacity;
    } cases[] = {
        {10, 12, 11.75, 1},     {10, 12, 11.875, 0.5},     {10, 12, 11.95, 0.125}, {10, 12, 11.99, 0},
        {10, 12, 12.5, 0},      {10, 10.125, 10.0625, 0.5}, {10, 24, 23.99, 1},     {10, 30, 29.99, 1},
        {10, 10, 10, 1},  // an empty range never fades
    };
    for (const auto& c : cases) {
        SymbolThemeLayer layer;
        layer.minZoom = c.minZoom;
        layer.maxZoom = c.maxZoom;
        EXPECT_DOUBLE_EQ(LabelPainter::zoomRangeOpacity(layer, c.zoom), c.opacity)
            << c.minZoom << ".." << c.maxZoom << " at " << c.zoom;
    }
}

}  // namespace
}  // namespace vt
