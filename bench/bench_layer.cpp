// bench_layer: the vector tile layer filling a 1280 x 800 map view at device pixel ratio 2 over the
// synthetic coast with the dive map's style: the time of one frame of the render pump while the
// screen fills, and the time until the screen is complete. A frame of the pump must stay within 16 ms.
// Also the minor page faults of each pump frame (a tile drawn into memory never touched before can
// cost tens of milliseconds on some machines) and the time of the layer's paints, which the view runs
// outside the pump's frames, alone and added to the pump frame they follow (a frame of the screen is
// the pump and the paint together). And the paints while the user turns a complete screen, each at a
// new angle. THX_BENCH_LONG_FRAMES=ms lists every frame longer than that.

#include "layer/tile_warp.h"
#include "layer/vector_tile_layer.h"
#include "map_view/map_view.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"
#include "store/tile_store.h"
#include "style/theme_reader.h"

#include "../thalassix_desktop/heap_settings.h"
#include "fresh_process.h"
#include "synthetic_coast_archive.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QPainter>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<vt::VectorTileProvider> coastProvider() {
    static std::shared_ptr<vt::VectorTileProvider> provider;
    if (provider) return provider;
    auto client = std::make_shared<platform::MemoryRangeClient>(QStringLiteral("file:///coast.pmtiles"),
                                                                vttest::coast::archive(5));
    bool done = false;
    auto open = [&]() -> QCoro::Task<void> {
        provider = co_await vt::PmTilesVectorTileProvider::open(QStringLiteral("file:///coast.pmtiles"), client);
        done = true;
    };
    auto task = open();
    QDeadlineTimer deadline(10000);
    while (!done && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return provider;
}

vt::Theme diveMapTheme() {
    QFile file(QStringLiteral(THX_SOURCE_DIR "/vector_tiles/tests/style/fixtures/dive_map_style.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return vt::ThemeReader().read(vt::Json::parse(file.readAll().toStdString()));
}

// Processor time rather than the clock: on a shared machine a frame can take long on the clock only
// because the thread was made to wait.
using thxbench::processCpuMilliseconds;
using thxbench::threadCpuMilliseconds;

// Minor page faults of the calling thread: first touches of memory that the process had not used.
long threadMinorFaults() {
#if defined(RUSAGE_THREAD)
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
#else
    return 0;
#endif
}

// The layer with the time of each of its paints, which the view runs outside the pump's frames.
class TimedLayer final : public vt::VectorTileLayer {
public:
    using OnPaint = std::function<void(Clock::time_point start, double ms)>;
    TimedLayer(std::shared_ptr<const vt::VectorTileLayerConfig> config, vt::VectorTileLayerEnvironment environment,
               OnPaint onPaint)
        : VectorTileLayer(std::move(config), std::move(environment)), onPaint_(std::move(onPaint)) {}
    void paint(QPainter& painter) override {
        const auto start = Clock::now();
        VectorTileLayer::paint(painter);
        onPaint_(start, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }

private:
    OnPaint onPaint_;
};

// A paint that starts within this time of a pump frame's start belongs to that frame.
constexpr std::chrono::microseconds kFramePeriod{16667};

struct Fill {
    std::vector<double> frameMs;
    std::vector<double> frameCpuMs;
    std::vector<long> frameFaults;
    // Of each frame: the time spent rasterizing and the rasterizations run.
    std::vector<double> frameRasterMs;
    std::vector<double> frameRasterMaxMs;
    std::vector<int> frameRasters;
    std::vector<int> frameProvisional;
    std::vector<double> rasterMs;
    std::vector<double> rasterCpuMs;
    std::vector<double> paintMs;
    // Each pump frame with the paints that followed it within a frame period, and each paint that
    // followed no pump frame on its own.
    std::vector<double> framePaintMs;
    Clock::time_point lastFrameStart{};
    // The paints while the complete screen turns.
    std::vector<double> turnPaintMs;
    double completeMs = 0;
    bool complete = false;
};

// One cold fill: a fresh theme id, so that no earlier render is reused, a fresh view, and no
// prepared tile left in memory.
Fill fillOnce(double zoom, double rotation, int turnSteps = 0) {
    // Let the previous fill's prepared tiles go (their cache is dropped at the end of a turn of the
    // event loop once no store uses it), so that every fill loads and prepares its tiles anew.
    QDeadlineTimer released(5000);
    while (vt::TileStore::sharedMemoryCacheCount() > 0 && !released.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    static int run = 0;
    vt::Theme theme = diveMapTheme();
    theme.id += QStringLiteral("-bench-%1").arg(++run);
    auto config = std::make_shared<vt::VectorTileLayerConfig>();
    config->theme = std::make_shared<const vt::Theme>(std::move(theme));
    config->providers =
        std::make_shared<const vt::TileProviders>(vt::TileProviders::Map{{QStringLiteral("base"), coastProvider()}});

    Fill fill;
    auto environment = vt::VectorTileLayerEnvironment::standard();
    auto standardTicker = environment.makeTicker;
    auto standardRasterize = environment.rasterize;
    environment.rasterize = [&fill, standardRasterize](const vt::DisplayTileData& data, const vt::Theme& theme,
                                                       double ratio, double z) {
        const auto start = Clock::now();
        const double cpu = threadCpuMilliseconds();
        auto image = standardRasterize(data, theme, ratio, z);
        fill.rasterMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        fill.rasterCpuMs.push_back(threadCpuMilliseconds() - cpu);
        if (!fill.frameRasterMs.empty()) {
            fill.frameRasterMs.back() += fill.rasterMs.back();
            fill.frameRasterMaxMs.back() = std::max(fill.frameRasterMaxMs.back(), fill.rasterMs.back());
            ++fill.frameRasters.back();
            if (!data.descendantSources.empty()) ++fill.frameProvisional.back();
        }
        return image;
    };
    environment.makeTicker = [&fill, standardTicker](std::function<void()> pump) {
        return standardTicker([&fill, pump] {
            const auto start = Clock::now();
            const double cpu = threadCpuMilliseconds();
            const long faults = threadMinorFaults();
            fill.frameRasterMs.push_back(0);
            fill.frameRasterMaxMs.push_back(0);
            fill.frameRasters.push_back(0);
            fill.frameProvisional.push_back(0);
            pump();
            fill.lastFrameStart = start;
            fill.framePaintMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            fill.frameMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            fill.frameCpuMs.push_back(threadCpuMilliseconds() - cpu);
            fill.frameFaults.push_back(threadMinorFaults() - faults);
        });
    };

    platform::MapOptions options;
    options.initialCentre = vttest::coast::kCentre;
    options.initialZoom = zoom;
    options.initialRotation = rotation;
    platform::MapView view(options);
    view.resize(1280, 800);
    view.show();
    QElapsedTimer elapsed;
    elapsed.start();
    bool turning = false;
    auto onPaint = [&fill, &turning](Clock::time_point start, double ms) {
        if (turning) {
            fill.turnPaintMs.push_back(ms);
            return;
        }
        fill.paintMs.push_back(ms);
        if (!fill.framePaintMs.empty() && start - fill.lastFrameStart < kFramePeriod) {
            fill.framePaintMs.back() += ms;
        } else {
            fill.framePaintMs.push_back(ms);
        }
    };
    auto* layer =
        static_cast<vt::VectorTileLayer*>(view.addLayer(std::make_unique<TimedLayer>(config, environment, onPaint)));
    QDeadlineTimer deadline(30000);
    while (!layer->isComplete() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    fill.completeMs = elapsed.nsecsElapsed() / 1e6;
    fill.complete = layer->isComplete();
    // Turning the complete screen a degree at a time, one paint at each angle.
    turning = true;
    for (int step = 1; step <= turnSteps && fill.complete; ++step) {
        view.controller()->moveAndRotate(vttest::coast::kCentre, zoom, rotation + step);
        view.repaint();
    }
    return fill;
}

struct Figures {
    std::vector<double> frames, frameCpu, rasters, rasterCpu, paints, framePaints, turnPaints;
    std::vector<long> frameFaults;
    void add(const Fill& fill) {
        paints.insert(paints.end(), fill.paintMs.begin(), fill.paintMs.end());
        framePaints.insert(framePaints.end(), fill.framePaintMs.begin(), fill.framePaintMs.end());
        turnPaints.insert(turnPaints.end(), fill.turnPaintMs.begin(), fill.turnPaintMs.end());
        frameFaults.insert(frameFaults.end(), fill.frameFaults.begin(), fill.frameFaults.end());
        // With THX_BENCH_LONG_FRAMES=ms (16 when empty), where the time of every longer frame went.
        if (qEnvironmentVariableIsSet("THX_BENCH_LONG_FRAMES")) {
            bool ok = false;
            double limit = qEnvironmentVariable("THX_BENCH_LONG_FRAMES").toDouble(&ok);
            if (!ok) limit = 16;
            for (std::size_t i = 0; i < fill.frameMs.size(); ++i) {
                if (std::max(fill.frameMs[i], fill.frameCpuMs[i]) <= limit) continue;
                std::fprintf(stderr,
                             "long frame %zu: wall %.1f ms, cpu %.1f ms, %d rasterizations (%d from finer tiles) "
                             "%.1f ms, longest %.1f ms, %ld minor faults\n",
                             i, fill.frameMs[i], fill.frameCpuMs[i], fill.frameRasters[i], fill.frameProvisional[i],
                             fill.frameRasterMs[i], fill.frameRasterMaxMs[i], fill.frameFaults[i]);
            }
        }
        frames.insert(frames.end(), fill.frameMs.begin(), fill.frameMs.end());
        frameCpu.insert(frameCpu.end(), fill.frameCpuMs.begin(), fill.frameCpuMs.end());
        rasters.insert(rasters.end(), fill.rasterMs.begin(), fill.rasterMs.end());
        rasterCpu.insert(rasterCpu.end(), fill.rasterCpuMs.begin(), fill.rasterCpuMs.end());
    }
};

void report(benchmark::State& state, const Figures& f) {
    auto over16 = [](const std::vector<double>& v) {
        return double(std::count_if(v.begin(), v.end(), [](double x) { return x > 16; }));
    };
    if (!f.rasters.empty()) {
        double sum = 0;
        for (double r : f.rasters) sum += r;
        state.counters["raster_mean_ms"] = sum / f.rasters.size();
        state.counters["raster_max_ms"] = *std::max_element(f.rasters.begin(), f.rasters.end());
        state.counters["raster_cpu_max_ms"] = *std::max_element(f.rasterCpu.begin(), f.rasterCpu.end());
    }
    auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (double x : v) sum += x;
        return sum / v.size();
    };
    if (!f.paints.empty()) {
        state.counters["paints"] = double(f.paints.size());
        state.counters["paint_mean_ms"] = mean(f.paints);
        state.counters["paint_max_ms"] = *std::max_element(f.paints.begin(), f.paints.end());
    }
    // The screen's frames: a pump frame and the paints that followed it, or a paint alone.
    if (!f.framePaints.empty()) {
        state.counters["frame_paint_max_ms"] = *std::max_element(f.framePaints.begin(), f.framePaints.end());
        state.counters["frames_paint_over_16ms"] = over16(f.framePaints);
    }
    if (!f.turnPaints.empty()) {
        state.counters["turn_paint_mean_ms"] = mean(f.turnPaints);
        state.counters["turn_paint_max_ms"] = *std::max_element(f.turnPaints.begin(), f.turnPaints.end());
    }
    if (f.frames.empty()) return;
    const double worst = *std::max_element(f.frames.begin(), f.frames.end());
    double sum = 0;
    for (double x : f.frames) sum += x;
    state.counters["frames"] = double(f.frames.size());
    state.counters["frame_mean_ms"] = sum / f.frames.size();
    state.counters["frame_max_ms"] = worst;
    state.counters["frames_over_16ms"] = over16(f.frames);
    // Processor time of the frames: what the pump spent, whatever else ran on the machine.
    state.counters["frame_cpu_max_ms"] = *std::max_element(f.frameCpu.begin(), f.frameCpu.end());
    state.counters["frames_cpu_over_16ms"] = over16(f.frameCpu);
    state.counters["frame_faults_max"] = double(*std::max_element(f.frameFaults.begin(), f.frameFaults.end()));
    // Frames that touched fresh memory for at least a quarter of a tile image at ratio 2.
    state.counters["frames_faulting"] =
        double(std::count_if(f.frameFaults.begin(), f.frameFaults.end(), [](long faults) { return faults >= 64; }));
}

// One pump frame while the screen fills (the iteration time is that of a frame).
void BM_LayerPumpFrameWhileFilling_1280x800_dpr2(benchmark::State& state) {
    Figures figures;
    for (auto _ : state) {
        const Fill fill = fillOnce(double(state.range(0)), 0);
        if (!fill.complete) state.SkipWithError("the screen did not complete");
        double sum = 0;
        for (double f : fill.frameMs) sum += f;
        state.SetIterationTime(fill.frameMs.empty() ? 0 : sum / fill.frameMs.size() / 1000);
        figures.add(fill);
    }
    report(state, figures);
}
BENCHMARK(BM_LayerPumpFrameWhileFilling_1280x800_dpr2)
    ->Arg(12)
    ->Arg(15)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The time from attaching the layer until every tile of the screen shows its final render.
void BM_LayerUntilComplete_1280x800_dpr2(benchmark::State& state) {
    Figures figures;
    for (auto _ : state) {
        // The turned screen is then turned on by 30 degrees, a degree a paint.
        const Fill fill = fillOnce(double(state.range(0)), double(state.range(1)), state.range(1) != 0 ? 30 : 0);
        if (!fill.complete) state.SkipWithError("the screen did not complete");
        state.SetIterationTime(fill.completeMs / 1000);
        figures.add(fill);
    }
    report(state, figures);
}
BENCHMARK(BM_LayerUntilComplete_1280x800_dpr2)
    ->Args({12, 0})
    ->Args({15, 0})
    ->Args({12, 30})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// The turned view's tiles alone: a 2560 x 1600 frame of opaque 512-pixel tiles at 30 degrees, at a
// fractional zoom, warped with one thread (the caller) or the caller and helpers; and, to compare,
// drawn as the painter does it (turned, smooth, each tile half a device pixel wider).
struct TurnedTiles {
    std::vector<QImage> images;
    vt::WarpLevel level{256 * 1.37, {}};
    vt::WarpView view;

    TurnedTiles() {
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < 8; ++i) {
                QImage image(512, 512, QImage::Format_ARGB32_Premultiplied);
                for (int y = 0; y < 512; ++y) {
                    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                    for (int x = 0; x < 512; ++x) line[x] = qRgba(x / 2, y / 2, (x ^ y) & 255, 255);
                }
                images.push_back(std::move(image));
            }
        }
        for (int j = 0; j < 8; ++j) {
            for (int i = 0; i < 8; ++i) level.tiles.push_back({1000 + i, 2000 + j, &images[std::size_t(j * 8 + i)]});
        }
        view.origin = QPointF(1004 * level.side, 2004 * level.side);
        view.centre = QPointF(640, 400);
        view.rotation = 30;
        view.devicePixelRatio = 2;
        view.background = qRgba(16, 55, 70, 255);
    }
};

void BM_TileWarp_2560x1600_30deg(benchmark::State& state) {
    const TurnedTiles tiles;
    QImage frame(2560, 1600, QImage::Format_ARGB32_Premultiplied);
    vt::TileWarper warper(int(state.range(0)));
    const std::vector<vt::WarpLevel> levels{tiles.level};
    const double cpu = processCpuMilliseconds();
    for (auto _ : state) {
        warper.warp(tiles.view, levels, frame);
        benchmark::DoNotOptimize(frame.constBits());
    }
    state.counters["all_threads_cpu_ms"] = (processCpuMilliseconds() - cpu) / double(state.iterations());
    state.counters["ns_per_pixel"] =
        benchmark::Counter(2560.0 * 1600, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TileWarp_2560x1600_30deg)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PainterTurnedTiles_2560x1600_30deg(benchmark::State& state) {
    const TurnedTiles tiles;
    QImage frame(2560, 1600, QImage::Format_ARGB32_Premultiplied);
    frame.setDevicePixelRatio(2);
    const double cpu = processCpuMilliseconds();
    for (auto _ : state) {
        QPainter painter(&frame);
        painter.fillRect(QRectF(0, 0, 1280, 800), QColor::fromRgba(tiles.view.background));
        painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
        painter.translate(tiles.view.centre);
        painter.rotate(tiles.view.rotation);
        for (const vt::WarpTile& tile : tiles.level.tiles) {
            const QRectF rect(tile.column * tiles.level.side - tiles.view.origin.x(),
                              tile.row * tiles.level.side - tiles.view.origin.y(), tiles.level.side + 0.25,
                              tiles.level.side + 0.25);
            painter.drawImage(rect, *tile.image, QRectF(0, 0, 512, 512));
        }
        painter.end();
        benchmark::DoNotOptimize(frame.constBits());
    }
    state.counters["all_threads_cpu_ms"] = (processCpuMilliseconds() - cpu) / double(state.iterations());
    state.counters["ns_per_pixel"] =
        benchmark::Counter(2560.0 * 1600, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PainterTurnedTiles_2560x1600_30deg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The program's heap settings, as the program sets them at start; --heap-defaults keeps glibc's.
    if (!thxbench::takeFlag(argc, argv, "--heap-defaults")) thalassix::applyHeapSettings();
    // Device pixel ratio 2 on any screen, the offscreen one included.
    qputenv("QT_SCALE_FACTOR", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
