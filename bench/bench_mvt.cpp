// Vector tile decoding: a realistic tile of about 120 KB with about 45,000 vertices (earth,
// water, landuse, roads, buildings) built by the engine tests' encoder, decoded plain and
// gzip-compressed, and prepared with a typical wanted set. The fresh-process variant
// decodes the tile again and again in a process that was just started and has done
// nothing else, with the program's heap settings (/1) and with the C library's
// defaults (/0), where the heap is handed back after every decode.

#include "mvt/mvt_decoder.h"
#include "pipeline/prepare_gunzip_io.h"
#include "pipeline/tile_processor.h"

// The fixture encoder of the engine tests builds the tile here too.
#include "../vector_tiles/tests/engine/mvt_encoder.cpp"
#include "../vector_tiles/tests/engine/pmtiles_writer.cpp"
#include "realistic_tile.h"

#include "../thalassix_desktop/heap_settings.h"
#include "fresh_process.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <thread>

namespace {

using namespace vttest::mvt;

struct Fixture {
    QByteArray plain;
    QByteArray gzip;
    std::int64_t vertices = 0;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture out;
        const bench::RealisticTile tile = bench::realisticTile();
        out.plain = tile.bytes;
        out.vertices = tile.vertices;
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

// In the child: arguments "1" (the program's heap settings) or "0" (the C
// library's), the tile file and the number of decodes, run on a new thread as in
// the program's tile workers.
thxbench::Figures coldDecode(const std::vector<std::string>& arguments) {
    if (arguments.at(0) == "1") thalassix::applyHeapSettings();
    QFile file(QString::fromStdString(arguments.at(1)));
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("tile file");
    const QByteArray bytes = file.readAll();
    const int count = std::stoi(arguments.at(2));
    std::vector<double> times;
    long faults = 0;
    std::thread worker([&] {
        const long before = thxbench::minorFaults();
        for (int i = 0; i < count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(vt::decodeMvt(bytes));
            times.push_back(thxbench::millisecondsSince(start) * 1000.0);
        }
        faults = thxbench::minorFaults() - before;
    });
    worker.join();
    thxbench::Figures figures;
    figures["first_us"] = times.front();
    std::sort(times.begin(), times.end());
    figures["median_us"] = times[times.size() / 2];
    figures["faults_per_decode"] = static_cast<double>(faults) / count;
    return figures;
}

void BM_DecodeMvtPlainFreshProcess(benchmark::State& state) {
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("tile.mvt"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(fixture().plain) < 0) throw std::runtime_error("write");
    }
    double first = 0, faults = 0;
    int runs = 0;
    for (auto _ : state) {
        const thxbench::Figures f =
            thxbench::freshProcess("cold_decode", {std::to_string(state.range(0)), path.toStdString(), "100"});
        state.SetIterationTime(f.at("median_us") / 1e6);
        first += f.at("first_us");
        faults += f.at("faults_per_decode");
        ++runs;
    }
    counters(state, fixture().plain);
    state.counters["first_decode_us"] = first / runs;
    state.counters["faults_per_decode"] = faults / runs;
}
BENCHMARK(BM_DecodeMvtPlainFreshProcess)
    ->ArgName("heap_settings")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (const auto rc = thxbench::runChildIfAsked(argc, argv, {{"cold_decode", coldDecode}})) return *rc;
    // As the program's entry does, unless the C library's defaults are asked for.
    if (!thxbench::takeFlag(argc, argv, "--heap-defaults")) thalassix::applyHeapSettings();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
