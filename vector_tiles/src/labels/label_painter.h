#pragma once
// The label painter's surface for the map layer: the screen mapping of one display tile, one
// candidate placed on screen for one frame, and the painter that places and draws a frame's labels.

#include "labels/symbol_layouter.h"
#include "store/clock.h"

#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace vt {

// The family of label texts: the application registers its fonts and names the family here; empty
// (the default) uses the toolkit's default family. The style's font names choose weight and slant.
void setLabelFontFamily(const QString& family);
QString labelFontFamily();

// The mapping from a display tile's 256-unit space to the screen for one frame, map rotation included.
struct TileTransform {
    QPointF origin;       // the tile's top-left corner on screen, logical pixels
    double scale = 1;     // screen pixels per tile unit
    double rotation = 0;  // radians
    double cos = 1;
    double sin = 0;

    // A transform with the cosine and sine of its rotation.
    static TileTransform make(QPointF origin, double scale, double rotation);

    QPointF apply(QPointF p) const {
        return {origin.x() + (p.x() * cos - p.y() * sin) * scale, origin.y() + (p.x() * sin + p.y() * cos) * scale};
    }
};

// One label candidate on screen for one frame, made by the layer's painter.
struct PlacedSymbol {
    // The candidate; it outlives the frame, and the painter relies on its identity across frames.
    const SymbolInstance* instance = nullptr;
    QPointF anchor;                          // logical screen pixels
    double angle = 0;                        // the instance's angle plus the map rotation
    std::optional<TileTransform> transform;  // only for candidates on a line
    bool ghostOnly = false;                  // may only continue a fading label
    bool retained = false;                   // from an outgoing display tile
    std::int64_t order = 0;                  // candidates made before it in this frame
    bool incumbent = false;                  // set by paint on placement frames
};

// Places and draws the labels of one map layer, keeping what it decided from frame to frame.
// User-interface thread only.
class LabelPainter {
public:
    LabelPainter();
    ~LabelPainter();
    LabelPainter(const LabelPainter&) = delete;
    LabelPainter& operator=(const LabelPainter&) = delete;

    // Whether the application is in the foreground; set by the layer before every paint.
    bool foreground = true;
    // The time over which labels fade in and out; zero (the map's setting) shows and drops them at once.
    std::chrono::milliseconds fadeDuration{0};

    // One frame. `canvas` is in unrotated screen coordinates (logical pixels); `placed` is reordered
    // in place and gets its incumbent flags. Answers the candidates whose labels were drawn, in the
    // order drawn.
    std::vector<PlacedSymbol> paint(QPainter& canvas, ClockTime now, std::int64_t revision, QSizeF size,
                                    std::vector<PlacedSymbol>& placed, double devicePixelRatio, double zoom);

    // Lays out the label texts of `instances` from `start` on; answers the index reached. Asks
    // `shouldYield` before every item after the first.
    std::int64_t prewarm(const std::vector<SymbolInstance>& instances, std::int64_t start,
                         const std::function<bool()>& shouldYield, double zoom);

    // Forgets placements, fades and the throttle, so that the next paint is a placement frame;
    // the text caches stay.
    void reset();
    void discardGlyphAtlas();
    // Releases every text layout; the painter is not used afterwards.
    void dispose();

    bool placementPending() const;
    bool hasActiveFades() const;

    // The opacity of a layer's labels near the end of its zoom range, in steps of 1/8.
    static double zoomRangeOpacity(const SymbolThemeLayer& layer, double zoom);
    // The least time between two placement passes.
    static std::chrono::milliseconds placementInterval();

    class Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vt
