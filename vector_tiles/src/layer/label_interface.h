#pragma once
// What the map layer needs of the labels until the label painter and the symbol layout land: the
// label candidate, its per-frame screen placement, the layout's two entry points and a label
// painter that lays out nothing and draws nothing. The names are the ones the real pieces use,
// so the layer does not change when they replace this file.

#include "render/display_tile_data.h"
#include "style/theme.h"

#include <QPointF>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QPainter;

namespace vt {

// One label candidate of a display tile, in the tile's 256 display units.
struct SymbolInstance {
    int layerIndex = 0;
    QPointF anchor;
    double angle = 0;  // radians, from +x towards +y
    bool onLine = false;
    QString text;
};

class SymbolLayouter {
public:
    // The label candidates of one display tile; only data.key and data.sources are read.
    static std::vector<SymbolInstance> layout(const DisplayTileData&, const Theme&, double) { return {}; }

    // Whether some symbol layer's zoom range meets [zoom, zoom + 1).
    static bool anySymbolLayerCovers(const Theme& theme, double zoom) {
        for (const auto& layer : theme.layers) {
            if (dynamic_cast<const SymbolThemeLayer*>(layer.get()) && layer->minZoom < zoom + 1 &&
                zoom < layer->maxZoom) {
                return true;
            }
        }
        return false;
    }
};

namespace labels {

// A display tile's 256-unit space on the screen for one frame, the map's rotation included.
struct TileTransform {
    QPointF origin;  // the tile's top-left corner, logical pixels
    double scale = 1;
    double rotation = 0;  // radians
    double cos = 1;
    double sin = 0;

    QPointF apply(const QPointF& p) const {
        return {origin.x() + (p.x() * cos - p.y() * sin) * scale, origin.y() + (p.x() * sin + p.y() * cos) * scale};
    }
};

}  // namespace labels

// One candidate placed on the screen for one frame.
struct PlacedSymbol {
    const SymbolInstance* instance = nullptr;
    QPointF anchor;
    double angle = 0;
    std::optional<labels::TileTransform> transform;
    bool ghostOnly = false;
    bool retained = false;
    std::int64_t order = 0;
    bool incumbent = false;
};

// Places and draws the candidates of a frame. This one draws nothing: every text layout is done
// at once and every frame is a placement frame.
class LabelPainter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    bool foreground = true;

    std::vector<PlacedSymbol> paint(QPainter&, TimePoint, std::int64_t, QSizeF, std::vector<PlacedSymbol>&, double,
                                    double) {
        return {};
    }
    std::int64_t prewarm(const std::vector<SymbolInstance>& instances, std::int64_t, const std::function<bool()>&,
                         double) {
        return static_cast<std::int64_t>(instances.size());
    }
    void reset() {}
    void discardGlyphAtlas() {}
    void dispose() {}
    bool placementPending() const { return false; }
    bool hasActiveFades() const { return false; }
};

}  // namespace vt
