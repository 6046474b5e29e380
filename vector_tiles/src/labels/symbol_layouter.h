#pragma once
// The symbol layout: the label candidates of one display tile, one per anchor of every feature that a
// symbol layer labels, in display units. The label painter places, lays out and draws them later.

#include "render/display_tile_data.h"
#include "style/theme.h"

#include <QPointF>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vt {

// The line an along-line label was placed on, shared by every candidate of one run. Immutable.
class SymbolPath {
public:
    // `points` holds x0, y0, x1, y1, … (at least two points); `cumulative` one length per point.
    SymbolPath(std::vector<float> points, std::vector<float> cumulative)
        : points_(std::move(points)), cumulative_(std::move(cumulative)) {}

    const std::vector<float>& points() const { return points_; }
    const std::vector<float>& cumulative() const { return cumulative_; }
    std::size_t pointCount() const { return cumulative_.size(); }

    double length() const { return cumulative_.empty() ? 0 : cumulative_.back(); }
    QPointF pointAt(double distance) const;
    double angleAt(double distance) const;

private:
    // The last segment whose start lies at or before the distance; 0 before the start.
    std::size_t segmentAt(double distance) const;

    std::vector<float> points_;
    std::vector<float> cumulative_;
};

using SymbolPathPtr = std::shared_ptr<const SymbolPath>;

// The text style last resolved for one candidate, written by the label painter.
struct TextStyleMemo {
    std::uint32_t color = 0;      // ARGB after opacity
    std::uint32_t haloColor = 0;  // ARGB after opacity, 0 without halo
    std::int64_t haloWidth = 0;   // in 1/128 of the text size, 0 without halo
    StringList fonts;
    double letterSpacing = 0;
    double maxWidth = 0;
    QString styleKey;
    QString key;
    double zoom = 0;

    bool matches(std::uint32_t color, std::uint32_t haloColor, std::int64_t haloWidth, const StringList& fonts,
                 double letterSpacing, double maxWidth) const;

private:
    bool sameFonts(const StringList& other) const;
};

// Identifies one label across tiles and frames: the same layer, text and icon.
struct ContinuityKey {
    int layerIndex = 0;
    QString text;
    std::optional<QString> icon;
    std::size_t hash = 0;  // ContinuityKeyHash's value when known; 0: computed when needed

    bool operator==(const ContinuityKey& other) const {
        return layerIndex == other.layerIndex && text == other.text && icon == other.icon;
    }
};

struct ContinuityKeyHash {
    std::size_t operator()(const ContinuityKey& key) const noexcept { return key.hash != 0 ? key.hash : of(key); }
    static std::size_t of(const ContinuityKey& key) noexcept;
};

// One label candidate of a display tile. Immutable but for the memo the label painter writes and
// the two values computed on first use; the painter relies on its identity from frame to frame.
struct SymbolInstance {
    std::shared_ptr<const SymbolThemeLayer> layer;
    int layerIndex = 0;
    QPointF anchor;  // display units, within -0.5 <= x, y < 256.5
    double angle = 0;
    bool onLine = false;
    SymbolPathPtr path;  // line placements only
    double pathDistance = 0;
    QString text;
    std::optional<QString> icon;  // never an empty name
    double sortKey = 0;
    MapPtr properties;  // never null
    GeometryType geometryType = GeometryType::Point;
    std::optional<std::int64_t> id;
    mutable std::optional<TextStyleMemo> textStyleMemo;

    // Whether the text may be laid out glyph by glyph along a curve.
    bool curveSafe() const;
    const ContinuityKey& continuityKey() const;

    // The evaluation context of the candidate's feature at a zoom.
    EvalContext context(double zoom) const;

private:
    mutable std::optional<bool> curveSafe_;
    mutable std::optional<ContinuityKey> continuityKey_;
};

// Whether every code point of the text lies in a script that can be drawn glyph by glyph.
bool isCurveSafeText(const QString& text);

class SymbolLayouter {
public:
    // The candidates of one display tile at its style zoom; reads only data.key and data.sources.
    static std::vector<SymbolInstance> layout(const DisplayTileData& data, const Theme& theme, double zoom);

    // Whether some symbol layer's zoom range meets [zoom, zoom + 1).
    static bool anySymbolLayerCovers(const Theme& theme, double zoom);
};

}  // namespace vt
