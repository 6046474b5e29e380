#pragma once
// Label texts laid out once at base size 16 (scaled when drawn), with their halos, and the caches
// that keep them across frames. Weight and slant come from the style's font names; the family is
// the application's label family (empty: the toolkit's default).

#include "cache/lru_cache.h"
#include "labels/symbol_layouter.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPen>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QTextLayout>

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

// The colour with its alpha multiplied by the opacity; 1 or more leaves it.
Color withOpacity(Color color, double opacity);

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
    LabelTextStyle style;
    std::optional<LabelTextStyle> haloStyle;
    int lineCount = 0;
    std::uint64_t serial = 0;  // unique per layout made, for the sprites drawn from it

    // Draws the halo and the text with their top-left corner at the painter's origin.
    void draw(QPainter& painter) const;
    void dispose();

    // The graphemes that show ink (whitespace has none), in text order; computed on first use.
    const std::vector<LabelCluster>& clusters() const;

private:
    mutable std::optional<std::vector<LabelCluster>> clusters_;
};

using LaidOutTextPtr = std::shared_ptr<LaidOutText>;

// A laid-out text rendered once at one pixel scale, halo included: drawing a frame's labels then
// costs one image each instead of shaping and stroking outlines again.
struct LabelSprite {
    QImage image;    // in device pixels of the canvas
    QPointF origin;  // where the text's top-left corner lies in the image, in logical pixels
};

// Sprites by layout and pixel scale (text size / 16 × device pixel ratio, in steps of 1/64),
// bounded by their bytes.
class LabelSpriteCache {
public:
    static constexpr std::int64_t kMaxBytes = 128 << 20;

    LabelSpriteCache();
    const LabelSprite& sprite(const LaidOutText& text, double scale, double devicePixelRatio);
    void clear() { cache_.clear(); }
    std::size_t length() const { return cache_.length(); }

private:
    struct Key {
        std::uint64_t serial;
        std::int64_t scale64;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept { return std::hash<std::uint64_t>()(k.serial * 1000003u ^ std::uint64_t(k.scale64)); }
    };
    LruCache<Key, std::shared_ptr<const LabelSprite>, KeyHash> cache_;
};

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
