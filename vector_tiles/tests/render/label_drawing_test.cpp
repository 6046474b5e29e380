// Drawing labels through the glyph atlas: text scales snapped to whole device pixels, straight and
// curved labels drawn from atlas sprites as they are drawn from their layouts (halos under fills),
// and labels drawn right again after their atlas pages were evicted or the atlas was discarded.

#include "labels/label_placement.h"
#include "labels/label_text.h"
#include "render_test_support.h"

#include <QDir>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>
#include <deque>
#include <numbers>

namespace vt {
namespace {

using namespace vt::test;

// A wave from `from` to `to` (either way round), bulging by `amplitude`.
std::vector<QPointF> wave(QPointF from, QPointF to, double amplitude) {
    std::vector<QPointF> points;
    const QPointF d = to - from;
    const double length = std::hypot(d.x(), d.y());
    const QPointF normal(-d.y() / length, d.x() / length);
    for (int i = 0; i <= 80; ++i) {
        const double t = i / 80.0;
        points.push_back(from + d * t + normal * (amplitude * std::sin(t * 2 * std::numbers::pi)));
    }
    return points;
}

// Labels of one style made ready to draw, without a frame: straight ones at their anchors, curved
// ones laid out along their lines. Every label allows overlap.
struct Labels {
    explicit Labels(const char* layersJson) : theme(themeFrom(layersJson)), texts(retired) {}

    SymbolInstance& instance(std::size_t layer, const QString& text, SymbolPathPtr path) {
        SymbolInstance s;
        s.layer = std::dynamic_pointer_cast<const SymbolThemeLayer>(theme.layers.at(layer));
        s.layerIndex = int(layer);
        s.text = text;
        s.properties = ValueMap::emptyMap();
        s.onLine = path != nullptr;
        s.path = path;
        if (path) s.pathDistance = path->length() / 2;
        instances.push_back(std::move(s));
        return instances.back();
    }

    // A point label, or a label turned by `angle` about its anchor.
    void straight(std::size_t layer, const QString& text, QPointF anchor, double angle = 0) {
        const SymbolInstance& s = instance(layer, text, nullptr);
        const EvalContext context = s.context(12);
        const double size = s.layer->textSize.eval(context);
        const LaidOutTextPtr laid = texts.layoutText(s, *s.layer, context, size);
        const QSizeF box = laid->size * (size / 16);
        PlacedSymbol p;
        p.instance = &s;
        p.anchor = anchor;
        p.angle = angle;
        drawables.push_back(DrawableSymbol{p,
                                           laid,
                                           QRectF(anchor - QPointF(box.width() / 2, box.height() / 2), box),
                                           angle,
                                           size / 16,
                                           1,
                                           std::nullopt,
                                           {},
                                           {}});
    }

    // A label along a line; glyph by glyph unless the line is straight.
    void along(std::size_t layer, const QString& text, const std::vector<QPointF>& points) {
        SymbolInstance& s = instance(layer, text, pathThrough(points));
        const EvalContext context = s.context(12);
        const double size = s.layer->textSize.eval(context);
        PlacedSymbol p;
        p.instance = &s;
        p.transform = TileTransform::make({0, 0}, 1, 0);
        p.anchor = s.path->pointAt(s.pathDistance);
        p.angle = s.path->angleAt(s.pathDistance);
        CollisionIndex index(QSizeF(1000, 1000));
        SittingPlacement placement;
        auto d = layoutCurved(p, *s.layer, context, texts.layoutText(s, *s.layer, context, size), index, size,
                              size / 16, placement, shapeLabelGlyph);
        ASSERT_TRUE(d) << text.toStdString();
        drawables.push_back(std::move(*d));
    }

    std::vector<DrawableSymbol*> all() {
        std::vector<DrawableSymbol*> out;
        for (DrawableSymbol& d : drawables) out.push_back(&d);
        return out;
    }

    // Gives the labels their sprite batches for one frame; answers how many got them.
    std::size_t prepare(GlyphAtlas& atlas, double dpr, bool foreground = true) {
        const auto labels = all();
        prepareAtlasGlyphs(labels, atlas, dpr, foreground);
        return std::size_t(std::count_if(drawables.begin(), drawables.end(),
                                         [](const DrawableSymbol& d) { return !d.spriteBatches.empty(); }));
    }

    // The labels drawn in order: from their batches where they have them, else from their layouts.
    QImage draw(QSize view, double dpr) const {
        QImage image(view * dpr, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(dpr);
        image.fill(QColor("#5a88b4"));
        QPainter canvas(&image);
        canvas.setRenderHint(QPainter::Antialiasing);
        for (const DrawableSymbol& d : drawables) d.draw(canvas, dpr);
        return image;
    }
    QImage drawDirectly(QSize view, double dpr) {
        for (DrawableSymbol& d : drawables) d.spriteBatches.clear();
        return draw(view, dpr);
    }

    Theme theme;
    std::vector<std::function<void()>> retired;
    LabelTextCache texts;
    std::deque<SymbolInstance> instances;
    std::vector<DrawableSymbol> drawables;
};

// The ink of the labels' red fill in an area: its mass (how far pixels lean to red over the white halo
// and the blue ground), its centre, and its sharpness (the mean redness of the ink, which blur lowers).
struct Ink {
    double mass = 0, energy = 0;
    QPointF centre;
};

Ink inkOf(const QImage& image, QRectF logical) {
    const double dpr = image.devicePixelRatio();
    const QRect area = QRectF(logical.topLeft() * dpr, logical.size() * dpr).toAlignedRect() & image.rect();
    Ink ink;
    double x = 0, y = 0;
    for (int py = area.top(); py <= area.bottom(); ++py) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(py));  // opaque: no unpremultiplying
        for (int px = area.left(); px <= area.right(); ++px) {
            const QRgb p = row[px];
            const double red = std::max(0.0, qRed(p) - (qGreen(p) + qBlue(p)) / 2.0) / 176;  // 1 for the fill
            ink.mass += red;
            ink.energy += red * red;
            x += red * px;
            y += red * py;
        }
    }
    if (ink.mass > 0) ink.centre = QPointF(x, y) / ink.mass;
    return ink;
}

double sharpness(const Ink& ink) { return ink.mass > 0 ? ink.energy / ink.mass : 0; }

// Label by label, the letters' fill shows as much, in the same place (within a device pixel) and about
// as sharp as when drawn from the layouts: no glyph missing, no halo over a fill, no blur beyond the
// smoothing of a turned sprite. Text without halo, antialiased onto the clear cell rather than onto the
// ground, comes out a little thinner.
void expectAlike(const QImage& atlas, const QImage& direct, const std::vector<DrawableSymbol>& labels,
                 const char* what) {
    for (const DrawableSymbol& d : labels) {
        const QRectF area = d.bounds().adjusted(-4, -4, 4, 4);
        const Ink expected = inkOf(direct, area), actual = inkOf(atlas, area);
        const std::string text = d.placed.instance->text.toStdString();
        EXPECT_GT(expected.mass, 40) << what << ": " << text;
        const bool halo = d.text ? d.text->haloPainter != nullptr : d.glyphs.front().glyph->haloPainter != nullptr;
        EXPECT_NEAR(actual.mass, expected.mass, expected.mass * (halo ? 0.02 : 0.12)) << what << ": " << text;
        const bool turned = !d.glyphs.empty() || d.angle != 0;
        EXPECT_GT(sharpness(actual), sharpness(expected) * (turned ? 0.8 : 0.95)) << what << ": " << text;
        const QPointF shift = actual.centre - expected.centre;
        EXPECT_LT(std::hypot(shift.x(), shift.y()), 1) << what << ": " << text;
    }
}

TEST(LabelDrawing, TextScalesSnapToWholeDevicePixelSizes) {
    struct Case {
        double scale, ratio, snapped;
    } cases[] = {
        {1, 1.5, 1},                  // never snapped
        {1.03, 1.5, 1},               // 24.72 device pixels become 24
        {13.0 / 16, 2, 13.0 / 16},    // already whole: 26 device pixels
        {13.0 / 16, 1.5, 19.0 / 24},  // 19.5 become 19
        {0.7, 1.25, 0.7},             // 14 device pixels, not 13.999…
        {17.0 / 16, 1, 17.0 / 16},
        {0.01, 2, 1.0 / 32},  // at least one device pixel
        {6, 3, 6},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(snapTextScale(c.scale, c.ratio), c.snapped) << c.scale << " at " << c.ratio;
    }
}

const char* kMixedLayers = R"([
  {"type": "symbol", "source": "s", "source-layer": "sites",
   "layout": {"text-field": "x", "text-size": 14, "text-allow-overlap": true, "text-max-width": 6},
   "paint": {"text-color": "#c01010", "text-halo-color": "#ffffff", "text-halo-width": 1.5}},
  {"type": "symbol", "source": "s", "source-layer": "coast",
   "layout": {"text-field": "x", "text-size": 15, "symbol-placement": "line", "text-allow-overlap": true},
   "paint": {"text-color": "#c01010", "text-halo-color": "#ffffff", "text-halo-width": 1.5}},
  {"type": "symbol", "source": "s", "source-layer": "roads",
   "layout": {"text-field": "x", "text-size": 13, "symbol-placement": "line", "text-allow-overlap": true},
   "paint": {"text-color": "#c01010"}}])";

TEST(LabelDrawing, AtlasSpritesMatchDirectDrawingHalosUnderFills) {
    QDir().mkpath(QStringLiteral("label_pictures"));
    const QSize view(420, 300);
    for (const double dpr : {2.0, 1.5}) {
        SCOPED_TRACE(dpr);
        // Point labels with halos (one of two lines), labels curving along lines in both directions, a
        // straight line label turned, and one without halo.
        Labels labels(kMixedLayers);
        labels.straight(0, QStringLiteral("Blue Hole"), {90, 40});
        labels.straight(0, QStringLiteral("Wreck of the Esperanza"), {300, 50});
        labels.straight(0, QStringLiteral("Ärmelkanal"), {90, 250});
        labels.along(1, QStringLiteral("Coast Road drawn east"), wave({40, 120}, {380, 120}, 16));
        labels.along(1, QStringLiteral("Küstenstraße nach Westen"), wave({390, 190}, {30, 190}, 16));
        labels.along(1, QStringLiteral("Harbour Loop"), {{190, 295}, {300, 230}});
        labels.straight(2, QStringLiteral("Old Pier Lane"), {350, 268}, 0.35);
        ASSERT_EQ(labels.drawables[3].text, nullptr);  // the waves are drawn glyph by glyph
        ASSERT_EQ(labels.drawables[4].text, nullptr);

        GlyphAtlas atlas;
        ASSERT_EQ(labels.prepare(atlas, dpr), labels.drawables.size());
        EXPECT_EQ(labels.drawables[3].spriteBatches.size(), 2u);  // its halos, then its fills
        // Each sprite covers only the inked part of its cell: every edge of it holds ink.
        for (const DrawableSymbol& d : labels.drawables) {
            for (const SpriteBatch& batch : d.spriteBatches) {
                const QImage page = atlas.image(batch.cell.page);
                for (std::size_t k = 0; k + 3 < batch.rects.size(); k += 4) {
                    const QRect r(QPoint(int(batch.rects[k]), int(batch.rects[k + 1])),
                                  QPoint(int(batch.rects[k + 2]) - 1, int(batch.rects[k + 3]) - 1));
                    const auto inked = [&](QRect line) {
                        for (int y = line.top(); y <= line.bottom(); ++y) {
                            for (int x = line.left(); x <= line.right(); ++x) {
                                if (page.pixel(x, y) != 0) return true;
                            }
                        }
                        return false;
                    };
                    EXPECT_TRUE(inked(QRect(r.left(), r.top(), r.width(), 1)) &&
                                inked(QRect(r.left(), r.bottom(), r.width(), 1)) &&
                                inked(QRect(r.left(), r.top(), 1, r.height())) &&
                                inked(QRect(r.right(), r.top(), 1, r.height())))
                        << d.placed.instance->text.toStdString();
                }
            }
        }
        const QImage sprites = labels.draw(view, dpr);
        const QImage layouts = labels.drawDirectly(view, dpr);
        expectAlike(sprites, layouts, labels.drawables, "straight and curved");
        // In the background no cell is made, but the cells made before still serve.
        ASSERT_EQ(labels.prepare(atlas, dpr, false), labels.drawables.size());
        expectAlike(labels.draw(view, dpr), layouts, labels.drawables, "from the cells made before");
        GlyphAtlas empty;
        EXPECT_EQ(labels.prepare(empty, dpr, false), 0u);
        EXPECT_EQ(empty.pageCount(), 0);
        if (dpr == 2) {
            ASSERT_TRUE(sprites.save(QStringLiteral("label_pictures/atlas_labels.png")));
            ASSERT_TRUE(layouts.save(QStringLiteral("label_pictures/atlas_labels_direct.png")));
        }
    }
}

TEST(LabelDrawing, LabelsDrawRightAfterTheirPagesAreEvictedOrTheAtlasCleared) {
    // At text size 96 and ratio 2 a label of one line is a cell 12 × (18.4 + 2 × padding) = 272 pixels
    // high, three to a page; these texts are wider than half a page, so one to a shelf.
    const char* style = R"([{"type": "symbol", "source": "s", "source-layer": "l",
        "layout": {"text-field": "x", "text-size": 96, "text-allow-overlap": true},
        "paint": {"text-color": "#c01010", "text-halo-color": "#ffffff", "text-halo-width": 1}}])";
    const QFontMetricsF metrics(labelTextStyle({}, Qt::black, 0).font());
    Labels first(style), second(style), both(style);
    for (int i = 0; i < 36; ++i) {
        const QString text = QStringLiteral("Reef %1").arg(i + 10);
        const double cell = (metrics.horizontalAdvance(text) + 2 * 2.125) * 12;
        ASSERT_TRUE(cell > 511 && cell < 1022) << cell;
        const QPointF at(100.0 + (i % 6) * 120, 60.0 + (i % 18 / 6) * 90);
        (i < 18 ? first : second).straight(0, text, at);
        both.straight(0, text, at);
    }
    const QSize view(840, 300);
    const QImage expected = first.drawDirectly(view, 2);

    GlyphAtlas atlas;
    ASSERT_EQ(first.prepare(atlas, 2), 18u);
    EXPECT_EQ(atlas.pageCount(), 6);
    expectAlike(first.draw(view, 2), expected, first.drawables, "six full pages");
    EXPECT_EQ(second.prepare(atlas, 2), 18u);  // a seventh page takes the place of the oldest, six times
    EXPECT_EQ(atlas.pageCount(), 6);
    ASSERT_EQ(first.prepare(atlas, 2), 18u);  // every cell made again on demand
    expectAlike(first.draw(view, 2), expected, first.drawables, "after eviction");
    // All 36 in one frame need twelve pages: pages used in the frame stay, the rest are drawn directly.
    const std::size_t batched = both.prepare(atlas, 2);
    EXPECT_GE(batched, 12u);
    EXPECT_LT(batched, 36u);
    const QImage mixed = both.draw(view, 2);
    expectAlike(mixed, both.drawDirectly(view, 2), both.drawables, "with too many labels");
    atlas.clear();
    ASSERT_EQ(first.prepare(atlas, 2), 18u);
    expectAlike(first.draw(view, 2), expected, first.drawables, "after the atlas was cleared");
}

}  // namespace
}  // namespace vt
