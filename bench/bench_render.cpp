// Tile rasterizing: one display tile (a quarter of a realistic data tile of about 120 KB of MVT with
// about 45,000 vertices: earth, water, landuse, roads, buildings) drawn with the dive map's style at
// device pixel ratio 2. One tile has to fit in one frame's render budget of 4 ms.
// Also the tiles of the included region package, read from its archive in the source tree at run
// time (so that a rebuilt package is measured as it is), and polygons that cover the whole tile.

#include "core/gzip.h"
#include "pipeline/tile_processor.h"
#include "provider/pmtiles/pmtiles_format.h"
#include "render/tile_rasterizer.h"
#include "style/theme_reader.h"

// The fixture encoder of the engine tests builds the tile here too.
#include "../vector_tiles/tests/engine/mvt_encoder.cpp"
#include "../vector_tiles/tests/engine/pmtiles_writer.cpp"
#include "realistic_tile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>

#include <array>
#include <cmath>
#include <cstdio>
#include <optional>

#include <benchmark/benchmark.h>

namespace {

using namespace vttest::mvt;

struct Fixture {
    QByteArray bytes;
    std::int64_t vertices = 0;
    vt::Theme theme;
    vt::PreparedTilePtr tile;
};

vt::Theme diveMapTheme() {
    QFile style(QStringLiteral(THX_SOURCE_DIR "/vector_tiles/tests/style/fixtures/dive_map_style.json"));
    if (!style.open(QIODevice::ReadOnly)) throw std::runtime_error("dive map style not found");
    return vt::ThemeReader().read(vt::Json::parse(style.readAll().toStdString()));
}

// The style reads no feature property: the layers are kept without any.
vt::WantedLayers diveMapLayers() {
    vt::WantedLayers wanted;
    for (const char* name : {"earth", "water", "landuse", "roads", "buildings"}) wanted[name] = vt::PropertyKeySet{};
    return wanted;
}

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        const bench::RealisticTile tile = bench::realisticTile();
        out.bytes = tile.bytes;
        out.vertices = tile.vertices;

        out.theme = diveMapTheme();
        out.tile =
            std::make_shared<const vt::PreparedTile>(vt::prepareTileSync({12, 2200, 1400, out.bytes, diveMapLayers()}));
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

// The basemap of the included region package: the first PMTiles archive below the packages folder,
// read whole and looked up without the engine's asynchronous provider.
class RegionArchive {
public:
    static const RegionArchive& instance() {
        static const RegionArchive archive;
        return archive;
    }

    // The encoded tile at a key, or none.
    std::optional<QByteArray> tile(const vt::TileKey& key) const {
        const std::uint64_t id = vt::zxyToTileId(key.z, key.x, key.y);
        std::optional<vt::PmTilesEntry> entry = root_.find(id);
        for (int depth = 0; entry && entry->runLength == 0 && depth < 4; ++depth)
            entry = directory(header_.leafDirectoryOffset + entry->offset, entry->length).find(id);
        if (!entry || entry->runLength == 0) return std::nullopt;
        return bytes_.mid(qsizetype(header_.tileDataOffset + entry->offset), qsizetype(entry->length));
    }

    int minZoom() const { return header_.minZoom; }
    int maxZoom() const { return header_.maxZoom; }

private:
    RegionArchive() {
        QDirIterator files(QStringLiteral(THX_SOURCE_DIR "/thalassix_shared/assets/map_packages"),
                           {QStringLiteral("*.pmtiles")}, QDir::Files, QDirIterator::Subdirectories);
        if (!files.hasNext()) throw std::runtime_error("no region archive below thalassix_shared/assets/map_packages");
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("region archive not readable");
        bytes_ = file.readAll();
        header_ = vt::PmTilesHeader::parse(bytes_);
        root_ = directory(header_.rootDirectoryOffset, header_.rootDirectoryLength);
    }

    vt::PmTilesDirectory directory(std::uint64_t offset, std::uint64_t length) const {
        const QByteArrayView raw(bytes_.constData() + offset, qsizetype(length));
        if (header_.internalCompression == vt::kCompressionGzip)
            return vt::PmTilesDirectory::decode(vt::gunzip(raw, vt::kMaxInflatedDirectoryBytes));
        return vt::PmTilesDirectory::decode(raw);
    }

    QByteArray bytes_;
    vt::PmTilesHeader header_;
    vt::PmTilesDirectory root_;
};

// On the coast of Naama Bay, where the region's tiles hold land, sea, the town's roads and buildings.
constexpr double kRegionLongitude = 34.33;
constexpr double kRegionLatitude = 27.91;

// The display tile over the region's point at a zoom.
vt::TileKey regionDisplayKey(int zoom) {
    const double n = std::ldexp(1.0, zoom);
    const double lat = kRegionLatitude * M_PI / 180;
    const double x = (kRegionLongitude + 180) / 360 * n;
    const double y = (1 - std::log(std::tan(lat) + 1 / std::cos(lat)) / M_PI) / 2 * n;
    return {zoom, std::int64_t(std::floor(x)), std::int64_t(std::floor(y))};
}

vt::PreparedTilePtr regionTile(const vt::TileKey& key) {
    const std::optional<QByteArray> bytes = RegionArchive::instance().tile(key);
    if (!bytes) return nullptr;
    return std::make_shared<const vt::PreparedTile>(
        vt::prepareTileSync({key.z, key.x, key.y, *bytes, diveMapLayers()}));
}

void countTile(benchmark::State& state, const std::vector<vt::PreparedTilePtr>& tiles) {
    double features = 0, vertices = 0;
    for (const auto& tile : tiles) {
        for (const auto& [name, layer] : tile->layers) {
            features += double(layer.features.size());
            for (const auto& f : layer.features)
                for (const auto& ring : f.rings) vertices += double(ring.size() / 2);
        }
    }
    state.counters["features"] = features;
    state.counters["vertices"] = vertices;
}

// A display tile of the included region at its zoom, drawn from its data tile one zoom coarser (at
// zoom 16 from the archive's deepest tile, two zooms coarser, so with software clipping).
void BM_RasterizeRegionTile(benchmark::State& state) {
    const RegionArchive& archive = RegionArchive::instance();
    const vt::TileKey display = regionDisplayKey(int(state.range(0)));
    const std::optional<vt::TileKey> dataKey = vt::dataKeyForDisplay(display, archive.minZoom(), archive.maxZoom());
    const vt::PreparedTilePtr tile = dataKey ? regionTile(*dataKey) : nullptr;
    if (!tile) {
        state.SkipWithError("the region archive has no tile there");
        return;
    }
    const vt::Theme theme = diveMapTheme();
    const vt::DisplayTileData data{display, {{QStringLiteral("base"), tile}}, {}, {}, {}};
    for (auto _ : state)
        benchmark::DoNotOptimize(vt::TileRasterizer::rasterize(data, theme, 2, vt::styleZoom(display.z)));
    countTile(state, {tile});
}
BENCHMARK(BM_RasterizeRegionTile)
    ->Arg(9)
    ->Arg(11)
    ->Arg(13)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A display tile of the region at zoom 12 whose own data tile (zoom 11) is missing, drawn from that
// data tile's four children that stand in for it, each clipped to its own square: one of them covers
// the display tile, the other three its neighbours.
void BM_RasterizeRegionStandInTile(benchmark::State& state) {
    const vt::TileKey display = regionDisplayKey(12);
    std::vector<vt::PreparedTilePtr> children;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx)
            if (auto tile = regionTile({display.z, display.x / 2 * 2 + dx, display.y / 2 * 2 + dy}))
                children.push_back(std::move(tile));
    if (children.empty()) {
        state.SkipWithError("the region archive has no tiles there");
        return;
    }
    const vt::Theme theme = diveMapTheme();
    vt::DisplayTileData data{display, {}, {}, {}, {}};
    data.descendantSources[QStringLiteral("base")] = children;
    for (auto _ : state) benchmark::DoNotOptimize(vt::TileRasterizer::rasterize(data, theme, 2, vt::styleZoom(12)));
    countTile(state, children);
}
BENCHMARK(BM_RasterizeRegionStandInTile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// `count` opaque polygons that each cover the whole tile and its buffer, in one fill layer, with the
// style's earth layer alone.
std::pair<vt::DisplayTileData, vt::Theme> wholeTilePolygons(int count) {
    Layer earth{"earth", 4096, 2, {}};
    for (int i = 0; i < count; ++i) {
        Feature f{std::uint64_t(i + 1), GeomType::Polygon, {}, {}};
        f.parts.push_back({{-128 - i, -128}, {4224, -128 - i}, {4224 + i, 4224}, {-128, 4224 + i}});
        earth.features.push_back(std::move(f));
    }
    vt::WantedLayers wanted{{QStringLiteral("earth"), vt::PropertyKeySet{}}};
    const auto tile = std::make_shared<const vt::PreparedTile>(
        vt::prepareTileSync({12, 2200, 1400, encodeTile({earth}), std::move(wanted)}));
    vt::Theme theme;
    for (const auto& layer : diveMapTheme().layers)
        if (layer->id == QLatin1String("earth")) theme.layers.push_back(layer);
    return {{{13, 4400, 2800}, {{QStringLiteral("base"), tile}}, {}, {}, {}}, theme};
}

// One, two or four opaque polygons that each cover the whole tile and its buffer, in one fill layer.
void BM_RasterizeWholeTilePolygons(benchmark::State& state) {
    const auto [data, theme] = wholeTilePolygons(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(vt::TileRasterizer::rasterize(data, theme, 2, 12));
}
BENCHMARK(BM_RasterizeWholeTilePolygons)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same image with nothing in it but its clearing: what every tile costs before its first layer.
void BM_RasterizeEmptyTile(benchmark::State& state) {
    vt::Theme theme;
    for (const auto& layer : diveMapTheme().layers)
        if (layer->id == QLatin1String("earth")) theme.layers.push_back(layer);
    const vt::TileKey display{13, 4400, 2800};
    const vt::DisplayTileData data{display, {}, {}, {}, {}};
    for (auto _ : state) benchmark::DoNotOptimize(vt::TileRasterizer::rasterize(data, theme, 2, 12));
}
BENCHMARK(BM_RasterizeEmptyTile)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Every class above drawn by the rasterizer (0) and by a plain painter on the same geometry (1), in
// one process: run with --benchmark_enable_random_interleaving=true so that the two take turns.
// Classes: the region's tiles at zoom 9, 11, 13 and 16 (0-3), the stand-in tile (4), one, two and four
// whole-tile polygons (5-7), the realistic display tile (8) and its fill layers alone (9, shapes).
struct Case {
    vt::DisplayTileData data;
    vt::Theme theme;
    double zoom;
};

vt::Theme layersOf(const vt::Theme& theme, bool fills) {
    vt::Theme out;
    for (const auto& layer : theme.layers)
        if (!fills || dynamic_cast<const vt::FillThemeLayer*>(layer.get())) out.layers.push_back(layer);
    return out;
}

std::optional<Case> comparedCase(int index) {
    const vt::Theme theme = diveMapTheme();
    if (index <= 3) {
        const RegionArchive& archive = RegionArchive::instance();
        const vt::TileKey display = regionDisplayKey(std::array{9, 11, 13, 16}[std::size_t(index)]);
        const auto dataKey = vt::dataKeyForDisplay(display, archive.minZoom(), archive.maxZoom());
        const vt::PreparedTilePtr tile = dataKey ? regionTile(*dataKey) : nullptr;
        if (!tile) return std::nullopt;
        return Case{{display, {{QStringLiteral("base"), tile}}, {}, {}, {}}, theme, vt::styleZoom(display.z)};
    }
    if (index == 4) {
        const vt::TileKey display = regionDisplayKey(12);
        vt::DisplayTileData data{display, {}, {}, {}, {}};
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                if (auto tile = regionTile({display.z, display.x / 2 * 2 + dx, display.y / 2 * 2 + dy}))
                    data.descendantSources[QStringLiteral("base")].push_back(std::move(tile));
        return Case{std::move(data), theme, vt::styleZoom(12)};
    }
    if (index <= 7) {
        auto [data, earthOnly] = wholeTilePolygons(std::array{1, 2, 4}[std::size_t(index - 5)]);
        return Case{std::move(data), std::move(earthOnly), 12};
    }
    const Fixture& f = fixture();
    return Case{{{13, 4400, 2800}, {{QStringLiteral("base"), f.tile}}, {}, {}, {}}, layersOf(f.theme, index == 9), 12};
}

void BM_RasterizerBesideQPainter(benchmark::State& state) {
    const std::optional<Case> c = comparedCase(int(state.range(0)));
    if (!c) {
        state.SkipWithError("the region archive has no tile there");
        return;
    }
    const bool painter = state.range(1) == 1;
    const int g = vt::TileRasterizer::imageSize(2);
    QImage image(g, g, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        if (!painter) {
            benchmark::DoNotOptimize(vt::TileRasterizer::rasterizeInto(image, c->data, c->theme, c->zoom));
            continue;
        }
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setClipRect(QRect(0, 0, g, g));
        p.scale(g / 256.0, g / 256.0);
        benchmark::DoNotOptimize(vt::TileRasterizer::paint(p, c->data, c->theme, c->zoom));
    }
    state.SetLabel(painter ? "qpainter" : "rasterizer");
}
BENCHMARK(BM_RasterizerBesideQPainter)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), {0, 1}})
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
