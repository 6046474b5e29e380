// The label frame pass: one frame of a full 1280 × 800 view at device pixel ratio 2 with the dive
// map's style plus place, site and coast label layers, and a few hundred candidates from the display
// tiles under the camera, the coast labels bending along their lines glyph by glyph: ordering,
// placement against the collision grid and drawing. The text layouts are warm, as the render pump's
// prewarm leaves them. Target: under 2 ms per frame.

#include "labels/label_painter.h"
#include "style/theme_reader.h"

#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <deque>
#include <numbers>
#include <random>

namespace {

// The order of the three layers matters: fixture() picks them by position, 0 for the coast, 1 for
// the sites and 2 for the places.
const char* kLabelLayers = R"style([
  {"id": "coast-labels", "type": "symbol", "source": "base", "source-layer": "water",
   "layout": {"text-field": "{name}", "symbol-placement": "line", "text-size": 13, "text-font": ["Barlow Medium Italic"]},
   "paint": {"text-color": "#1d5f8a", "text-halo-color": "#ffffff", "text-halo-width": 1}},
  {"id": "site-labels", "type": "symbol", "source": "base", "source-layer": "sites",
   "layout": {"text-field": "{name}", "text-size": 13, "text-variable-anchor": ["top", "bottom", "left", "right"],
              "text-radial-offset": 0.6, "text-max-width": 7, "text-font": ["Barlow Regular"]},
   "paint": {"text-color": "#173042", "text-halo-color": "#ffffff", "text-halo-width": 1.2}},
  {"id": "place-labels", "type": "symbol", "source": "base", "source-layer": "places",
   "layout": {"text-field": "{name}", "text-size": 17, "text-transform": "uppercase", "text-font": ["Barlow Semibold"],
              "symbol-sort-key": ["get", "rank"]},
   "paint": {"text-color": "#2b2b2b", "text-halo-color": "#f4f1e8", "text-halo-width": 1.5}}])style";

// placed holds raw pointers into instances. A deque keeps its elements where they are while it
// grows at the end, and also when it is moved as a whole; a vector would move them on growth.
// Copying a Fixture would leave the copy's pointers aimed at the first one's instances.
struct Fixture {
    vt::Theme theme;
    std::deque<vt::SymbolInstance> instances;
    std::vector<vt::PlacedSymbol> placed;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        QFile file(QStringLiteral(THX_SOURCE_DIR "/vector_tiles/tests/style/fixtures/dive_map_style.json"));
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("dive map style not found");
        vt::Json style = vt::Json::parse(file.readAll().toStdString());
        // Appended at the end, so the label layers come after the style's own layers and keep
        // their order among themselves.
        for (const auto& layer : vt::Json::parse(kLabelLayers)) style["layers"].push_back(layer);
        out.theme = vt::ThemeReader().read(style);
        std::vector<std::pair<int, std::shared_ptr<const vt::SymbolThemeLayer>>> layers;
        // The number kept is the layer's position in the whole theme, not among the label layers,
        // since it becomes the instance's layerIndex.
        for (std::size_t i = 0; i < out.theme.layers.size(); ++i) {
            if (auto s = std::dynamic_pointer_cast<const vt::SymbolThemeLayer>(out.theme.layers[i])) {
                layers.push_back({int(i), s});
            }
        }
        // Also catches a style that brings symbol layers of its own, which would shift the
        // positions that kind relies on.
        if (layers.size() != 3) throw std::runtime_error("label layers missing");
        const char* words[] = {"Blue", "Coral", "Reef",  "Wall",  "Canyon", "Point", "Wreck",    "Garden", "Bay",
                               "Cave", "North", "South", "Manta", "Turtle", "Arch",  "Pinnacle", "Drift",  "Lagoon"};
        // The fixed seed gives the same candidates in every run of a build. All draws share this
        // one generator, so an added or removed draw changes every candidate after it.
        std::mt19937 random(7);
        std::uniform_real_distribution<double> unit(0, 1);
        // 6 × 4 display tiles of 256 pixels cover the view with its margin; 16 candidates each.
        for (int ty = 0; ty < 4; ++ty) {
            for (int tx = 0; tx < 6; ++tx) {
                // The tiles span -96 to 1440 across and -112 to 912 down, so they reach past the
                // 1280 × 800 view on all four sides.
                const auto transform = vt::TileTransform::make(QPointF(-96 + tx * 256.0, -112 + ty * 256.0), 1, 0);
                for (int k = 0; k < 16; ++k) {
                    // Per tile, k from 0 to 10 gives sites, 11 to 13 coast labels and 14 to 15
                    // places. Over 24 tiles that makes 264, 72 and 48, in all 384 candidates.
                    const int kind = k < 11 ? 1 : (k < 14 ? 0 : 2);  // sites, coast, places
                    vt::SymbolInstance s;
                    s.layerIndex = layers[std::size_t(kind)].first;
                    s.layer = layers[std::size_t(kind)].second;
                    s.anchor = QPointF(unit(random) * 256, unit(random) * 256);
                    s.text = QString::fromLatin1(words[random() % 18]) + QLatin1Char(' ') +
                             QString::fromLatin1(words[random() % 18]);
                    // The text is set directly here, so the place layer's uppercase transform is
                    // applied by hand.
                    if (kind == 2) s.text = s.text.toUpper();
                    s.onLine = kind == 0;
                    // Stays within a quarter turn either way, so a coast label never runs from
                    // right to left.
                    s.angle = s.onLine ? (unit(random) - 0.5) * std::numbers::pi : 0;
                    if (s.onLine) {
                        // A gently bending coast line through the anchor: the label is laid out glyph by glyph.
                        const double bend = (unit(random) - 0.5) * 0.6;
                        std::vector<float> points, cumulative;
                        // The walk starts 80 pixels back from the anchor and takes eight steps of
                        // 20. The heading turns evenly from step to step, from angle - 0.875 *
                        // bend on the first to angle + 0.875 * bend on the eighth.
                        QPointF at = s.anchor - 80 * QPointF(std::cos(s.angle - bend), std::sin(s.angle - bend));
                        for (int i = 0; i <= 8; ++i) {
                            if (i > 0) {
                                const double a = s.angle - bend + bend * 2 * (i - 0.5) / 8;
                                at += 20 * QPointF(std::cos(a), std::sin(a));
                            }
                            // Nine points make 18 floats, x and y in turn, while cumulative has
                            // one entry per point: 0, 20 and so on up to 160.
                            points.push_back(float(at.x()));
                            points.push_back(float(at.y()));
                            cumulative.push_back(float(20 * i));
                        }
                        s.path = std::make_shared<vt::SymbolPath>(std::move(points), std::move(cumulative));
                        // Half of the path's 160 pixels, which is the fifth point.
                        s.pathDistance = 80;
                    }
                    s.sortKey = double(k);
                    s.properties = vt::ValueMap::emptyMap();
                    out.instances.push_back(std::move(s));
                    vt::PlacedSymbol p;
                    // s has been moved from by now, so the lines below read the stored instance
                    // instead.
                    p.instance = &out.instances.back();
                    // The placed anchor is in view coordinates, while the instance keeps its
                    // anchor and path in tile pixels. That is why a line label also carries the
                    // tile's transform.
                    p.anchor = transform.apply(out.instances.back().anchor);
                    p.angle = out.instances.back().angle;
                    if (p.instance->onLine) p.transform = transform;
                    // Taken before the push, so it runs from 0 to 383 without repeats, whereas the
                    // sort keys 0 to 15 recur in every tile.
                    p.order = std::int64_t(out.placed.size());
                    out.placed.push_back(p);
                }
            }
        }
        return out;
    }();
    return f;
}

// Argument: the device pixel ratio (2, the target; 1 for comparison).
void BM_LabelFramePass(benchmark::State& state) {
    const Fixture& f = fixture();
    // One painter serves all frames of a run, so the texts laid out by the first, untimed frame
    // are there for the timed ones. Each repetition calls this function anew and warms its own
    // painter.
    vt::LabelPainter painter;
    const int dpr = int(state.range(0));
    QImage image(1280 * dpr, 800 * dpr, QImage::Format_ARGB32_Premultiplied);
    // Set before the QPainter begins on the image, so that drawing uses 1280 × 800 logical
    // coordinates at either ratio; at ratio 2 the image has 2560 × 1600 pixels.
    image.setDevicePixelRatio(dpr);
    // Filled once only: later frames draw over earlier ones, and clearing is no part of the
    // measured time.
    image.fill(QColor("#bfe0ef"));
    QPainter canvas(&image);
    canvas.setRenderHint(QPainter::Antialiasing);
    std::int64_t revision = 0;
    std::size_t drawn = 0;
    auto frame = [&] {
        // The fixture is shared and const, so each frame works on its own copy, in the same
        // starting order. The copying counts towards the frame's time.
        std::vector<vt::PlacedSymbol> placed = f.placed;
        // The revision rises with each call, so no frame repeats the number of an earlier one.
        drawn = painter.paint(canvas, std::chrono::steady_clock::now(), ++revision, QSizeF(1280, 800), placed, dpr, 12)
                    .size();
    };
    frame();  // lays out every text once, as prewarm does
    for (auto _ : state) frame();
    state.counters["candidates"] = double(f.placed.size());
    state.counters["drawn"] = double(drawn);
}
BENCHMARK(BM_LabelFramePass)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // Must come before the fonts are registered and before any benchmark runs. It also takes Qt's
    // own options out of argv before the benchmark library reads the rest.
    QGuiApplication app(argc, argv);  // text layout and QPainter want one
    // The application's label family.
    for (const char* name : {"regular", "medium", "semibold", "bold"}) {
        QFontDatabase::addApplicationFont(QStringLiteral(THX_SOURCE_DIR "/thalassix_shared/assets/fonts/barlow_") +
                                          QLatin1String(name) + QStringLiteral(".ttf"));
    }
    // Set before the benchmarks start, since the first frame already lays out every text.
    vt::setLabelFontFamily(QStringLiteral("Barlow"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
