#pragma once
// The tile rasterizer: one display tile drawn from a style into an offscreen image of ceil(dpr × 256)
// pixels square. Background, fill, line, circle and raster layers in document order; symbol layers
// are the label painter's. User-interface thread only (it shares the clipper's buffers).

#include "core/tile_key.h"
#include "render/display_tile_data.h"
#include "style/theme.h"

#include <QImage>

#include <array>
#include <cstdint>
#include <optional>

class QPainter;

namespace vt {

// The mapping from one source tile's units into the display tile's 256 units.
struct SourceTransform {
    double scale = 1;
    double offsetX = 0;
    double offsetY = 0;

    double mapX(double x) const { return x * scale + offsetX; }
    double mapY(double y) const { return y * scale + offsetY; }

    // Columns wrap around the world, rows do not.
    static SourceTransform forDisplay(const TileKey& display, const TileKey& source, std::int64_t extent);
};

class TileRasterizer {
public:
    // `zoom` is the display tile's style zoom. Absent when no layer drew anything; otherwise a
    // premultiplied ARGB image that belongs to the caller.
    static std::optional<QImage> rasterize(const DisplayTileData& data, const Theme& theme, double devicePixelRatio,
                                           double zoom);

    // Like rasterize, but into an image that the caller provides (a recycled one, for instance): square,
    // premultiplied ARGB, its width the tile's size in pixels. It is cleared first; whether anything was
    // drawn. An image of another format or shape is left alone and nothing is drawn.
    static bool rasterizeInto(QImage& image, const DisplayTileData& data, const Theme& theme, double zoom);

    // Draws every layer onto a painter whose coordinates are display units; whether anything was drawn.
    static bool paint(QPainter& painter, const DisplayTileData& data, const Theme& theme, double zoom);

    // The image size of one display tile at a device pixel ratio.
    static int imageSize(double devicePixelRatio);
};

// A 4 × 5 colour matrix, rows red, green, blue, alpha; the fifth column an offset in 0..255 units.
using ColorMatrix = std::array<double, 20>;

namespace detail {
// The colour filter of a raster layer at a zoom; absent when it is the identity.
std::optional<ColorMatrix> rasterColorFilter(const RasterThemeLayer& layer, double zoom);
// B first, then A.
ColorMatrix multiplyColorMatrix(const ColorMatrix& a, const ColorMatrix& b);
}  // namespace detail

}  // namespace vt
