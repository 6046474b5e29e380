// Vector tile decoding: a realistic tile of about 120 KB with about 45,000 vertices (earth,
// water, landuse, roads, buildings) built by the engine tests' encoder, decoded plain and
// gzip-compressed, and prepared with a typical wanted set.

#include "mvt/mvt_decoder.h"
#include "pipeline/prepare_gunzip_io.h"
#include "pipeline/tile_processor.h"

// The fixture encoder of the engine tests builds the tile here too.
#include "../vector_tiles/tests/engine/mvt_encoder.cpp"
#include "../vector_tiles/tests/engine/pmtiles_writer.cpp"

#include <benchmark/benchmark.h>

#include <random>

namespace {

using namespace vttest::mvt;

struct Fixture {
    QByteArray plain;
    QByteArray gzip;
    std::int64_t vertices = 0;
};

std::vector<QPoint> walk(std::mt19937& random, int count, int step) {
    std::uniform_int_distribution<int> start(0, 4095);
    std::uniform_int_distribution<int> delta(-step, step);
    std::vector<QPoint> points;
    QPoint p(start(random), start(random));
    for (int i = 0; i < count; ++i) {
        points.push_back(p);
        p += QPoint(delta(random), delta(random));
    }
    return points;
}

const Fixture& fixture() {
    static const Fixture f = [] {
        std::mt19937 random(42);
        Fixture out;
        auto add = [&](Layer& layer, GeomType type, int features, int vertices, int step,
                       std::vector<std::pair<std::string, Value>> properties, int rings = 1) {
            for (int i = 0; i < features; ++i) {
                Feature feature{std::uint64_t(i + 1), type, {}, properties};
                for (int r = 0; r < rings; ++r) {
                    feature.parts.push_back(walk(random, vertices, step));
                    out.vertices += vertices;
                }
                layer.features.push_back(std::move(feature));
            }
        };
        Layer earth{"earth", 4096, 2, {}};
        add(earth, GeomType::Polygon, 2, 400, 24, {{"kind", std::string("earth")}});
        Layer water{"water", 4096, 2, {}};
        add(water, GeomType::Polygon, 40, 40, 28, {{"kind", std::string("ocean")}}, 2);
        add(water, GeomType::LineString, 60, 25, 24, {{"kind", std::string("river")}});
        Layer landuse{"landuse", 4096, 2, {}};
        add(landuse, GeomType::Polygon, 250, 30, 28, {{"kind", std::string("park")}, {"area", 1250.5}});
        Layer roads{"roads", 4096, 2, {}};
        for (const char* kind : {"highway", "major_road", "minor_road", "path"}) {
            add(roads, GeomType::LineString, 350, 16, 30,
                {{"kind", std::string(kind)}, {"name", std::string("Strandweg")}, {"min_zoom", std::int64_t{12}}});
        }
        Layer buildings{"buildings", 4096, 2, {}};
        add(buildings, GeomType::Polygon, 1500, 7, 12, {{"height", std::int64_t{9}}});
        out.plain = encodeTile({earth, water, landuse, roads, buildings});
        out.gzip = vttest::gzip(out.plain);
        return out;
    }();
    return f;
}

void counters(benchmark::State& state, const QByteArray& bytes) {
    state.counters["bytes"] = static_cast<double>(bytes.size());
    state.counters["vertices"] = static_cast<double>(fixture().vertices);
}

void BM_DecodeMvtPlain(benchmark::State& state) {
    const auto& bytes = fixture().plain;
    for (auto _ : state) benchmark::DoNotOptimize(vt::decodeMvt(bytes));
    counters(state, bytes);
}
BENCHMARK(BM_DecodeMvtPlain)->Unit(benchmark::kMicrosecond);

void BM_DecodeMvtGzip(benchmark::State& state) {
    const auto& bytes = fixture().gzip;
    for (auto _ : state) benchmark::DoNotOptimize(vt::decodeMvt(vt::maybeGunzip(bytes)));
    counters(state, bytes);
}
BENCHMARK(BM_DecodeMvtGzip)->Unit(benchmark::kMicrosecond);

void BM_PrepareTilePlain(benchmark::State& state) {
    const vt::WantedLayers wanted = {{"earth", vt::PropertyKeySet{}},
                                     {"water", vt::PropertyKeySet{"kind"}},
                                     {"landuse", vt::PropertyKeySet{"kind"}},
                                     {"roads", vt::PropertyKeySet{"kind", "min_zoom"}},
                                     {"buildings", vt::PropertyKeySet{}}};
    const auto& bytes = fixture().plain;
    for (auto _ : state) benchmark::DoNotOptimize(vt::prepareTileSync({14, 8000, 5000, bytes, wanted}));
    counters(state, bytes);
}
BENCHMARK(BM_PrepareTilePlain)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
