// Label text layout: the style memo and cache keys, shaping with QTextLayout (which handles
// bidirectional text and combining marks) at base size 16, halos as stroked outlines, and the cache.

#include "labels/label_text.h"

#include "labels/label_painter.h"

#include "style/number_text.h"

#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextOption>

#include <algorithm>
#include <cmath>
#include <limits>

namespace vt {

namespace {

// The function-local static is created on first use, so the family can be set or read at any point
// during start-up. setLabelFontFamily writes it and LabelTextStyle::font reads it whenever a text
// is shaped. It is not part of labelStyleKey or labelTextKey, so a layout that is already cached
// keeps the family it was shaped with.
QString& fontFamilySlot() {
    static QString family;
    return family;
}

// Breaks the text into at most maxLines lines; whatever does not fit in them is left out. `bounds`
// and `lines` are outputs, reset here. The returned layout keeps its own coordinates, so callers
// shift it by -bounds.topLeft() to bring the text to (0, 0).
std::unique_ptr<QTextLayout> layoutLines(const QString& text, const LabelTextStyle& style, double wrapWidth,
                                         int maxLines, QRectF& bounds, int& lines) {
    auto layout = std::make_unique<QTextLayout>(text, style.font());
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(std::isinf(wrapWidth) ? QTextOption::NoWrap : QTextOption::WordWrap);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    // The format gives both outline and interior the halo colour, so the halo is a solid,
    // thickened shape. A fill layout carries no format and takes its colour from the painter's pen
    // instead, which drawFill sets.
    if (style.foreground) {
        QTextCharFormat format;
        format.setTextOutline(*style.foreground);
        format.setForeground(style.foreground->color());
        layout->setFormats({QTextLayout::FormatRange{0, int(text.size()), format}});
    }
    // Centring needs a finite line width. In 1e6 pixels a 40-pixel text starts at x = 499980, and
    // the caller's offset of -499980 takes that back out.
    const double width = std::isinf(wrapWidth) ? 1e6 : wrapWidth;
    layout->beginLayout();
    bounds = QRectF();
    lines = 0;
    double y = 0;
    while (lines < maxLines) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // Lines sit 1.15 ems apart whatever the font's own leading, centred in that height.
        line.setPosition(QPointF(0, y + (style.lineHeight - line.height()) / 2));
        const QRectF r = line.naturalTextRect();
        // The width comes from the text but the height from the fixed line pitch, so three lines
        // are 3 × 18.4 = 55.2 high whatever the font's metrics.
        bounds = bounds.isNull() ? QRectF(r.left(), y, r.width(), style.lineHeight)
                                 : bounds.united(QRectF(r.left(), y, r.width(), style.lineHeight));
        y += style.lineHeight;
        ++lines;
    }
    layout->endLayout();
    return layout;
}

}  // namespace

void setLabelFontFamily(const QString& family) { fontFamilySlot() = family; }
QString labelFontFamily() { return fontFamilySlot(); }

QFont LabelTextStyle::font() const {
    QFont f;
    if (!fontFamilySlot().isEmpty()) f.setFamily(fontFamilySlot());
    f.setPixelSize(int(kLabelBaseSize));
    f.setWeight(QFont::Weight(weight));
    f.setItalic(italic);
    if (letterSpacing != 0) f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setHintingPreference(QFont::PreferNoHinting);  // laid out once, drawn at every scale
    return f;
}

// The names are joined and searched as one string, so a word in any of them counts. The compound
// words must be tested before "bold", which they contain: "Noto Sans SemiBold" has to give 600,
// not 700. Without a match the weight stays 400.
LabelTextStyle labelTextStyle(const QStringList& fonts, QColor color, double letterSpacing) {
    const QString names = fonts.join(QLatin1Char(' ')).toLower();
    const auto has = [&](const char* word) { return names.contains(QLatin1String(word)); };
    LabelTextStyle style;
    style.color = color;
    if (has("extrabold") || has("extra bold")) {
        style.weight = 800;
    } else if (has("semibold") || has("semi bold")) {
        style.weight = 600;
    } else if (has("bold")) {
        style.weight = 700;
    } else if (has("medium")) {
        style.weight = 500;
    } else if (has("light")) {
        style.weight = 300;
    } else if (has("thin")) {
        style.weight = 200;
    }
    style.italic = has("italic");
    // From ems to pixels at base size: 0.1 becomes 1.6.
    style.letterSpacing = letterSpacing != 0 ? letterSpacing * kLabelBaseSize : 0;
    return style;
}

// The halo uses the offset measured from the fill layout. Both are shaped with the same font, wrap
// width and line limit, which keeps the stroke under its letters.
void LaidOutText::drawHalo(QPainter& p, QPointF at) const {
    if (haloPainter) haloPainter->draw(&p, at + offset);
}

void LaidOutText::drawFill(QPainter& p, QPointF at) const {
    if (!painter) return;
    const QPen pen = p.pen();
    p.setPen(style.color);
    painter->draw(&p, at + offset);
    p.setPen(pen);
}

// The stroke is centred on the glyph outline, so only half its width reaches outwards: a pen of 8
// gives 4 + 2 = 6.
double LaidOutText::padding() const {
    return (haloStyle && haloStyle->foreground ? haloStyle->foreground->widthF() / 2 : 0) + 2;
}

// Frees only the layouts; text, size and any clusters already computed remain. Drawing afterwards
// does nothing, as both draw methods check for null.
void LaidOutText::dispose() {
    painter.reset();
    haloPainter.reset();
}

// Measures the first line only, so it suits texts shaped with onLine. The result is kept, even
// when empty, and later calls return it without touching the layout.
const std::vector<LabelCluster>& LaidOutText::clusters() const {
    if (clusters_) return *clusters_;
    std::vector<LabelCluster> out;
    const QTextLine line = painter && painter->lineCount() > 0 ? painter->lineAt(0) : QTextLine();
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = finder.toNextBoundary();
        // The finder returns -1 when it has no further boundary; taking the rest of the text then
        // makes sure the loop ends.
        if (end <= start) end = text.size();
        const QString grapheme = text.mid(start, end - start);
        if (line.isValid() && !grapheme.trimmed().isEmpty()) {
            // In right-to-left runs the cursor moves left as the index grows, so the two edges are
            // put in order before the width is taken.
            const double a = line.cursorToX(int(start)), b = line.cursorToX(int(end));
            const double left = std::min(a, b) + offset.x(), right = std::max(a, b) + offset.x();
            if (right > left) out.push_back(LabelCluster{grapheme, (left + right) / 2, right - left});
        }
        start = end;
    }
    clusters_ = std::move(out);
    return *clusters_;
}

LaidOutTextPtr shapeLabelGlyph(const QString& grapheme, const LaidOutText& text) {
    auto out = std::make_shared<LaidOutText>();
    out->text = grapheme;
    out->styleKey = text.styleKey;
    // The key leaves out the text the grapheme came from, so the same letter in two labels of one
    // style gets one name.
    out->key = text.styleKey + QLatin1Char('#') + grapheme;
    out->keyHash = qHash(out->key);
    out->style = text.style;
    out->haloStyle = text.haloStyle;
    const double unbounded = std::numeric_limits<double>::infinity();
    QRectF bounds;
    out->painter = layoutLines(grapheme, out->style, unbounded, 1, bounds, out->lineCount);
    if (out->haloStyle) {
        QRectF haloBounds;
        int haloLines = 0;
        out->haloPainter = layoutLines(grapheme, *out->haloStyle, unbounded, 1, haloBounds, haloLines);
    }
    out->size = bounds.size();
    out->offset = -bounds.topLeft();
    return out;
}

LaidOutTextPtr shapeLabelText(const QString& text, const TextStyleMemo& memo, bool onLine) {
    const double wrap =
        onLine ? std::numeric_limits<double>::infinity() : std::max(memo.maxWidth * kLabelBaseSize, 32.0);
    const int maxLines = onLine ? 1 : 4;
    auto out = std::make_shared<LaidOutText>();
    out->text = text;
    out->styleKey = memo.styleKey;
    // Style keys begin with a digit, so a whole text's name never meets a grapheme's.
    out->key = QLatin1Char('=') + memo.key;
    out->keyHash = qHash(out->key);
    out->style =
        labelTextStyle(memo.fonts ? *memo.fonts : QStringList(), QColor::fromRgba(memo.color), memo.letterSpacing);
    QRectF bounds;
    out->painter = layoutLines(text, out->style, wrap, maxLines, bounds, out->lineCount);
    // haloWidth counts quarter pixels of pen width at base size, so 8 gives a pen of 2. Zero means
    // no halo, and haloPainter and haloStyle stay empty.
    if (memo.haloWidth >= 1) {
        QPen pen(QColor::fromRgba(memo.haloColor), double(memo.haloWidth) / 4);
        pen.setJoinStyle(Qt::RoundJoin);
        out->haloStyle = out->style;
        out->haloStyle->foreground = pen;
        QRectF haloBounds;
        int haloLines = 0;
        out->haloPainter = layoutLines(text, *out->haloStyle, wrap, maxLines, haloBounds, haloLines);
    }
    out->size = bounds.size();
    out->offset = -bounds.topLeft();
    return out;
}

// Every style value that changes how a glyph looks has to appear here, because equal keys share
// one layout. The colour comes first as a decimal number.
QString labelStyleKey(std::uint32_t color, std::uint32_t haloColor, std::int64_t haloWidth, const QStringList& fonts,
                      double letterSpacing) {
    return QString::number(color) + QLatin1Char('|') + QString::number(haloColor) + QLatin1Char('|') +
           QString::number(haloWidth) + QLatin1Char('|') + fonts.join(QLatin1Char(',')) + QLatin1Char('|') +
           formatNumber(letterSpacing);
}

// Wrap width and line mode join the key because they change the line breaks of the same text in
// the same style.
QString labelTextKey(const QString& text, const QString& styleKey, double maxWidth, bool onLine) {
    return text + QLatin1Char('|') + styleKey + QLatin1Char('|') + formatNumber(maxWidth) + QLatin1Char('|') +
           (onLine ? QLatin1String("true") : QLatin1String("false"));
}

LabelTextCache::LabelTextCache(std::vector<std::function<void()>>& retired)
    : cache_(kMaxTexts, {{}, std::nullopt, [&retired](const QString&, const LaidOutTextPtr& text) {
                             retired.push_back([text] { text->dispose(); });
                         }}) {}

LaidOutTextPtr LabelTextCache::lookup(const SymbolInstance& instance, const TextStyleMemo& memo) {
    if (auto hit = cache_.get(memo.key)) return *hit;
    auto shaped = shapeLabelText(instance.text, memo, instance.onLine);
    ++shaped_;
    cache_.put(memo.key, shaped);
    return shaped;
}

// Works from cheap to costly: a memo of the same zoom is used without evaluating anything, one
// with equal resolved values only gets its zoom updated, and otherwise new key strings are built.
// The same-zoom path does not look at textSize.
LaidOutTextPtr LabelTextCache::layoutText(const SymbolInstance& instance, const SymbolThemeLayer& layer,
                                          const EvalContext& context, double textSize) {
    auto& memo = instance.textStyleMemo;
    if (memo && memo->zoom == context.zoom()) return lookup(instance, *memo);
    // Steps of 1/32 keep a fade from producing a new layout for each tiny change: 0.51 × 32 =
    // 16.32 rounds to 16, which is 0.5.
    const double opacity = roundHalfAway(std::clamp(layer.textOpacity.eval(context), 0.0, 1.0) * 32) / 32;
    const Color text = withOpacity(layer.textColor.eval(context), opacity);
    const Color halo = withOpacity(layer.textHaloColor.eval(context), opacity);
    const double w = std::clamp(layer.textHaloWidth.eval(context), 0.0, 8.0);
    const QColor haloColor = halo.toQColor();
    // Twice the halo width, scaled to base size, in quarter pixels. A halo of 1 at text size 32
    // gives 4, so a pen of 1 with 0.5 outside the glyph, which drawing at scale 2 turns back into
    // 1 pixel.
    const std::int64_t haloWidth = haloColor.alpha() > 0 ? std::int64_t(roundHalfAway(w / textSize * 128)) : 0;
    const std::uint32_t color = text.toQColor().rgba();
    // Without a visible halo its colour is zeroed, so styles differing only in that colour share
    // one key.
    const std::uint32_t haloArgb = haloWidth != 0 ? haloColor.rgba() : 0;
    const StringList fonts = layer.textFont.eval(context);
    const double letterSpacing = layer.textLetterSpacing.eval(context);
    const double maxWidth = layer.textMaxWidth.eval(context);
    if (memo && memo->matches(color, haloArgb, haloWidth, fonts, letterSpacing, maxWidth)) {
        memo->zoom = context.zoom();
        return lookup(instance, *memo);
    }
    TextStyleMemo fresh;
    fresh.color = color;
    fresh.haloColor = haloArgb;
    fresh.haloWidth = haloWidth;
    fresh.fonts = fonts;
    fresh.letterSpacing = letterSpacing;
    fresh.maxWidth = maxWidth;
    fresh.styleKey = labelStyleKey(color, haloArgb, haloWidth, fonts ? *fonts : QStringList(), letterSpacing);
    fresh.key = labelTextKey(instance.text, fresh.styleKey, maxWidth, instance.onLine);
    fresh.zoom = context.zoom();
    memo = std::move(fresh);
    return lookup(instance, *memo);
}

}  // namespace vt
