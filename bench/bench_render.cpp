// Tile rasterizing: one display tile (a quarter of a realistic data tile of about 120 KB of MVT with
// about 45,000 vertices: earth, water, landuse, roads, buildings) drawn with the dive map's style at
// device pixel ratio 2. One tile has to fit in one frame's render budget of 4 ms.

#include "pipeline/tile_processor.h"
#include "render/tile_rasterizer.h"
#include "style/theme_reader.h"

// The fixture encoder of the engine tests builds the tile here too.
#include "../vector_tiles/tests/engine/mvt_encoder.cpp"
#include "../vector_tiles/tests/engine/pmtiles_writer.cpp"
#include "realistic_tile.h"

#include <QFile>
#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

using namespace vttest::mvt;

struct Fixture {
    QByteArray bytes;
    std::int64_t vertices = 0;
    vt::Theme theme;
    vt::PreparedTilePtr tile;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        const bench::RealisticTile tile = bench::realisticTile();
        out.bytes = tile.bytes;
        out.vertices = tile.vertices;

        QFile style(QStringLiteral(THX_SOURCE_DIR "/vector_tiles/tests/style/fixtures/dive_map_style.json"));
        if (!style.open(QIODevice::ReadOnly)) throw std::runtime_error("dive map style not found");
        out.theme = vt::ThemeReader().read(vt::Json::parse(style.readAll().toStdString()));
        // The style reads no feature property: the layers are kept without any.
        vt::WantedLayers wanted;
        for (const char* name : {"earth", "water", "landuse", "roads", "buildings"})
            wanted[name] = vt::PropertyKeySet{};
        out.tile = std::make_shared<const vt::PreparedTile>(vt::prepareTileSync({12, 2200, 1400, out.bytes, wanted}));
        return out;
    }();
    return f;
}

// Display tile 13/4400+dx/2800+dy draws one quarter of data tile 12/2200/1400, at style zoom 12.
void BM_RasterizeDisplayTile(benchmark::State& state) {
    const Fixture& f = fixture();
    const vt::TileKey display{13, 4400 + state.range(0) % 2, 2800 + state.range(0) / 2};
    vt::DisplayTileData data{display, {{QStringLiteral("base"), f.tile}}, {}, {}, {}};
    for (auto _ : state)
        benchmark::DoNotOptimize(vt::TileRasterizer::rasterize(data, f.theme, 2, vt::styleZoom(display.z)));
    state.counters["bytes"] = static_cast<double>(f.bytes.size());
    state.counters["vertices"] = static_cast<double>(f.vertices);
}
BENCHMARK(BM_RasterizeDisplayTile)
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Where the time goes: the north-west quarter with the style's fill layers only (0) or line layers only (1).
void BM_RasterizeDisplayTileLayerKinds(benchmark::State& state) {
    const Fixture& f = fixture();
    vt::Theme theme;
    for (const auto& layer : f.theme.layers) {
        const bool line = dynamic_cast<const vt::LineThemeLayer*>(layer.get()) != nullptr;
        const bool fill = dynamic_cast<const vt::FillThemeLayer*>(layer.get()) != nullptr;
        if ((state.range(0) == 0 && fill) || (state.range(0) == 1 && line)) theme.layers.push_back(layer);
    }
    const vt::TileKey display{13, 4400, 2800};
    vt::DisplayTileData data{display, {{QStringLiteral("base"), f.tile}}, {}, {}, {}};
    for (auto _ : state) benchmark::DoNotOptimize(vt::TileRasterizer::rasterize(data, theme, 2, 12));
}
BENCHMARK(BM_RasterizeDisplayTileLayerKinds)
    ->DenseRange(0, 1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);  // QPainter's font and raster engine want one
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
