#pragma once
// Label texts laid out once at base size 16 (scaled when drawn), with their halos, and the caches
// that keep them across frames. Weight and slant come from the style's font names; the family is
// the application's label family (empty: the toolkit's default).

#include "cache/lru_cache.h"
#include "labels/symbol_layouter.h"

#include <QColor>
#include <QFont>
#include <QPen>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QTextLayout>

#include <cmath>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QPainter;

namespace vt {

// Every label text is laid out at this size and scaled by text size / 16 when drawn.
inline constexpr double kLabelBaseSize = 16;

struct LabelTextStyle {
    QColor color;
    int weight = 400;
    bool italic = false;
    double letterSpacing = 0;  // pixels at base size; 0 for none
    double lineHeight = 1.15 * kLabelBaseSize;
    std::optional<QPen> foreground;  // the halo's stroke

    QFont font() const;
};

// The weight and slant named by a list of font names, with the colour and letter spacing (ems).
LabelTextStyle labelTextStyle(const QStringList& fonts, QColor color, double letterSpacing);

// The nearest whole number, halves away from zero (as the style's rounding of sizes and zooms does).
inline double roundHalfAway(double v) { return v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5); }

// One grapheme of a laid-out text: its horizontal centre and width at base size, from the text's start.
struct LabelCluster {
    QString grapheme;
    double center = 0;
    double width = 0;
};

// One shaped label text.
struct LaidOutText {
    QString text;
    std::unique_ptr<QTextLayout> painter;
    std::unique_ptr<QTextLayout> haloPainter;  // null without halo
    QSizeF size;                               // at base size 16
    QPointF offset;                            // moves the layouts' lines so that the text starts at (0, 0)
    QString styleKey;
    // Names the layout in the glyph atlas: style key, "#" and the grapheme for a single grapheme; "="
    // and the text cache key for a whole text.
    QString key;
    std::size_t keyHash = 0;  // qHash(key), so that atlas lookups need not hash the text again
    LabelTextStyle style;
    std::optional<LabelTextStyle> haloStyle;
    int lineCount = 0;

    // Draw the halo (when there is one), the text, or both, with their top-left corner at `at`.
    void drawHalo(QPainter& painter, QPointF at) const;
    void drawFill(QPainter& painter, QPointF at) const;
    void draw(QPainter& painter, QPointF at) const {
        drawHalo(painter, at);
        drawFill(painter, at);
    }
    // The room around the text that its halo's stroke and antialiasing may touch, at base size.
    double padding() const;
    void dispose();

    // The graphemes that show ink (whitespace has none), in text order; computed on first use.
    const std::vector<LabelCluster>& clusters() const;

private:
    mutable std::optional<std::vector<LabelCluster>> clusters_;
};

using LaidOutTextPtr = std::shared_ptr<LaidOutText>;

// Lays out one text in a memo's style: one line on a line, else wrapped at max(maxWidth × 16, 32)
// pixels into at most 4 lines.
LaidOutTextPtr shapeLabelText(const QString& text, const TextStyleMemo& memo, bool onLine);

// One grapheme laid out alone in the fill and halo styles of a label text, for drawing along a curve.
LaidOutTextPtr shapeLabelGlyph(const QString& grapheme, const LaidOutText& text);

// The two cache keys of a resolved style.
QString labelStyleKey(std::uint32_t color, std::uint32_t haloColor, std::int64_t haloWidth, const QStringList& fonts,
                      double letterSpacing);
QString labelTextKey(const QString& text, const QString& styleKey, double maxWidth, bool onLine);

// The label painter's text cache: layouts by text key, at most 2500; a layout that leaves the cache
// is disposed only when the owner runs the retired disposers (never while a frame is drawn).
class LabelTextCache {
public:
    static constexpr std::size_t kMaxTexts = 2500;

    explicit LabelTextCache(std::vector<std::function<void()>>& retired);

    // The layout of a candidate's text at a text size (1..96) in the context's (snapped) zoom.
    LaidOutTextPtr layoutText(const SymbolInstance& instance, const SymbolThemeLayer& layer, const EvalContext& context,
                              double textSize);

    std::size_t length() const { return cache_.length(); }
    std::size_t shaped() const { return shaped_; }
    void clear() { cache_.clear(); }

private:
    LaidOutTextPtr lookup(const SymbolInstance& instance, const TextStyleMemo& memo);

    LruCache<QString, LaidOutTextPtr> cache_;
    std::size_t shaped_ = 0;
};

}  // namespace vt
