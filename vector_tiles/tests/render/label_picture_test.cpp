// Pictures of place, site and coast labels laid out from synthetic tiles, projected as the layer's
// painter does (display tiles at the camera's zoom, under its rotation) and drawn by the label
// painter: two zooms and a rotated camera, saved into the build folder for a look.

#include "labels/label_painter.h"
#include "render_test_support.h"

#include <QFontDatabase>
#include <QPainter>

#include <cmath>
#include <numbers>

namespace vt {
namespace {

using namespace vt::test;
using vttest::mvt::Feature;
using vttest::mvt::Layer;

// Takes a made-up coast from encoded tile to PNG, so that label placement can be judged by eye.
// dataTile builds one prepared tile at zoom 9; frame lays out its four zoom-10 children, maps them
// onto the canvas with one transform apiece, turns the instances into placed symbols and hands
// these to a LabelPainter. The test registers fonts and family first, then runs frame for three
// cameras. The layer order in this style matters, because frame recognises sites by layer index 1.
const char* kStyle = R"style([
  {"type": "symbol", "source": "s", "source-layer": "coast",
   "layout": {"text-field": "{name}", "symbol-placement": "line", "symbol-spacing": 220, "text-size": 13,
              "text-font": ["Barlow Medium Italic"], "text-letter-spacing": 0.1},
   "paint": {"text-color": "#1d5f8a", "text-halo-color": "rgba(255, 255, 255, 0.8)", "text-halo-width": 1}},
  {"type": "symbol", "source": "s", "source-layer": "sites",
   "layout": {"text-field": "{name}", "text-size": ["interpolate", ["linear"], ["zoom"], 9, 12, 11, 15],
              "text-variable-anchor": ["top", "bottom", "left", "right"], "text-radial-offset": 0.6,
              "text-font": ["Barlow Regular"], "text-max-width": 7},
   "paint": {"text-color": "#173042", "text-halo-color": "#ffffff", "text-halo-width": 1.2}},
  {"type": "symbol", "source": "s", "source-layer": "places",
   "layout": {"text-field": "{name}", "text-size": ["interpolate", ["linear"], ["zoom"], 9, 15, 11, 20],
              "text-transform": "uppercase", "text-font": ["Barlow Semibold"], "text-letter-spacing": 0.08,
              "symbol-sort-key": ["get", "rank"]},
   "paint": {"text-color": "#2b2b2b", "text-halo-color": "#f4f1e8", "text-halo-width": 1.5}}])style";

Feature site(int x, int y, const char* name) { return points({{x, y}}, {{"name", std::string(name)}}); }

// Two data tiles' worth of a made-up coast at zoom 9, extent 4096.
PreparedTilePtr dataTile() {
    // Eight source units make one display unit, as 4096 of them span two display tiles of 256.
    // Cala Fonda at (2050, 2030) becomes (256.25, 253.75) in the upper left tile and (0.25,
    // 253.75) in its right neighbour. Both lie inside the layouter's half-unit edge window, so the
    // name reaches the painter twice.
    std::vector<Feature> places = {
        points({{1300, 1500}}, {{"name", std::string("Port Azul")}, {"rank", std::int64_t(1)}}),
        points({{3000, 2400}}, {{"name", std::string("Santa Brisa")}, {"rank", std::int64_t(2)}}),
        points({{2050, 2030}}, {{"name", std::string("Cala Fonda")}, {"rank", std::int64_t(3)}}),  // on a tile corner
        points({{900, 3100}}, {{"name", std::string("Miramar")}, {"rank", std::int64_t(4)}}),
    };
    // Some sites crowd on purpose: Blue Hole and Coral Garden are 60 by 40 source units apart, or
    // 7.5 by 5 display units, so their labels compete for room and the variable anchors come into
    // play.
    std::vector<Feature> sites = {
        site(1500, 1700, "Blue Hole"),     site(1560, 1740, "Coral Garden"),
        site(2040, 1500, "Edge Wall"),     site(2300, 2100, "The Canyon"),
        site(2600, 2600, "Old Pier"),      site(2700, 2650, "Wreck of the Esperanza"),
        site(1100, 2500, "Turtle Reef"),   site(1800, 2900, "North Point Wall and Caves"),
        site(2900, 1600, "Manta Station"), site(3300, 2000, "Los Arcos"),
        site(1200, 1200, "Seahorse Bay"),  site(2060, 2500, "Drop-off"),
    };
    // The first line runs left to right and the second right to left, so coast labels meet both
    // directions.
    std::vector<Feature> coast = {
        line({{{400, 3800}, {900, 3300}, {1500, 3200}, {2200, 3400}, {2800, 3300}, {3500, 3000}, {4000, 2400}}},
             {{"name", std::string("Costa de los Buzos")}}),
        line({{{3900, 400}, {3300, 900}, {2600, 1100}, {1900, 1000}, {1200, 700}}},
             {{"name", std::string("Bahía Norte")}}),
    };
    return preparedTile(TileKey{9, 150, 200}, {Layer{"places", 4096, 2, places}, Layer{"sites", 4096, 2, sites},
                                               Layer{"coast", 4096, 2, coast}});
}

// One frame: the four display tiles of the data tile at the camera's zoom, centred on the data
// tile's middle, rotated by `degrees`; tile edges drawn faintly so a label cut at one would show.
QImage frame(const Theme& theme, LabelPainter& painter, double zoom, double degrees, std::size_t& drawn) {
    const QSize view(640, 400);
    const double dpr = 2;
    // 1280 by 800 pixels; with the ratio set before the painter opens, drawing coordinates stay
    // those of the 640 by 400 view.
    QImage image(view * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(QColor("#bfe0ef"));
    QPainter canvas(&image);
    canvas.setRenderHint(QPainter::Antialiasing);
    // The display tiles stay at zoom 10 and are stretched: 256 units wide at camera zoom 10, about
    // 338 at 10.4 and 724 at 11.5.
    const double tileSize = 256 * std::pow(2.0, zoom - 10);
    const double rotation = degrees * std::numbers::pi / 180;
    const QPointF centre(view.width() / 2.0, view.height() / 2.0);
    const auto data = dataTile();
    // Both vectors are filled in step, so one index finds a tile's instances and its transform.
    std::vector<std::vector<SymbolInstance>> tiles;
    std::vector<TileTransform> transforms;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            const TileKey key{10, 300 + dx, 400 + dy};
            // Layout gets the camera zoom minus one, the same value paint gets below. At camera
            // zoom 11.5 that is 10.5, where place names measure 15 + 0.75 * 5 = 18.75.
            tiles.push_back(SymbolLayouter::layout(displayData(key, data), theme, std::max(zoom - 1, 0.0)));
            // The camera looks at the shared corner of the four tiles.
            const QPointF d((dx - 1) * tileSize, (dy - 1) * tileSize);
            const double c = std::cos(rotation), s = std::sin(rotation);
            // Turns the tile's top left corner about the view centre. At zoom 10 the tile with dx
            // = dy = 0 starts 256 left of and above the centre before rotation; the one with dx =
            // dy = 1 starts at the centre itself.
            transforms.push_back(
                TileTransform::make(QPointF(centre.x() + d.x() * c - d.y() * s, centre.y() + d.x() * s + d.y() * c),
                                    tileSize / 256, rotation));
        }
    }
    canvas.setPen(QPen(QColor(0, 0, 0, 40), 1, Qt::DashLine));
    for (const TileTransform& t : transforms) {
        // drawPolygon fills with the current brush. None is set yet, so this gives outlines; the
        // site dots, which do set one, have to come later.
        canvas.drawPolygon(QPolygonF({t.apply({0, 0}), t.apply({256, 0}), t.apply({256, 256}), t.apply({0, 256})}));
    }
    // The coast lines, from the paths their labels were placed on, once per tile.
    canvas.setPen(QPen(QColor("#6a9fbf"), 1.5));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const SymbolPath* last = nullptr;
        for (const SymbolInstance& s : tiles[i]) {
            // Labels of one run share a path and follow one another, so comparing with the last
            // pointer is enough to draw the run once.
            if (!s.path || s.path.get() == last) continue;
            last = s.path.get();
            QPolygonF line;
            for (std::size_t k = 0; k + 1 < s.path->points().size(); k += 2) {
                line << transforms[i].apply(QPointF(s.path->points()[k], s.path->points()[k + 1]));
            }
            canvas.drawPolyline(line);
        }
    }
    std::vector<PlacedSymbol> placed;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        for (const SymbolInstance& s : tiles[i]) {
            PlacedSymbol p;
            // A raw pointer into `tiles`, which must stay unchanged until paint has returned.
            p.instance = &s;
            p.anchor = transforms[i].apply(s.anchor);
            p.angle = s.angle + rotation;
            // Labels on a line need the whole transform to follow their path; for the others the
            // projected anchor and angle are enough.
            if (s.onLine) p.transform = transforms[i];
            p.order = std::int64_t(placed.size());
            placed.push_back(p);
            if (s.layerIndex == 1) {  // the sites themselves; place names stand on their own
                canvas.setPen(Qt::NoPen);
                canvas.setBrush(QColor("#e4572e"));
                canvas.drawEllipse(p.anchor, 2.5, 2.5);
            }
        }
    }
    drawn = painter.paint(canvas, ClockTime{}, 1, QSizeF(view), placed, dpr, std::max(zoom - 1, 0.0)).size();
    return image;
}

TEST(LabelPicture, PlacesSitesAndCoastAtTwoZoomsAndRotated) {
    const QString fonts = QStringLiteral(VT_RENDER_TEST_DIR "/../../thalassix_shared/assets/fonts/");
    // addApplicationFont returns -1 on failure. Stopping here keeps a substitute font from
    // slipping into the pictures.
    for (const char* file : {"barlow_regular.ttf", "barlow_medium.ttf", "barlow_semibold.ttf", "barlow_bold.ttf"}) {
        ASSERT_GE(QFontDatabase::addApplicationFont(fonts + QLatin1String(file)), 0) << file;
    }
    setLabelFontFamily(QStringLiteral("Barlow"));
    const Theme theme = themeFrom(kStyle);
    QDir().mkpath(QStringLiteral("label_pictures"));
    struct Shot {
        const char* name;
        double zoom, degrees;
    } shots[] = {{"labels_zoom_10", 10, 0}, {"labels_zoom_11_5", 11.5, 0}, {"labels_zoom_10_rotated", 10.4, 150}};
    // A new painter for each shot, so nothing kept from one camera can influence the next picture.
    for (const auto& shot : shots) {
        LabelPainter painter;
        std::size_t drawn = 0;
        const QImage image = frame(theme, painter, shot.zoom, shot.degrees, drawn);
        // A loose floor, not an exact count: how many labels find room depends on zoom and
        // rotation.
        EXPECT_GT(drawn, 8u) << shot.name;
        ASSERT_TRUE(image.save(QStringLiteral("label_pictures/") + QLatin1String(shot.name) + QStringLiteral(".png")));
        painter.dispose();
    }
    setLabelFontFamily(QString());
}

}  // namespace
}  // namespace vt
