// bench_region: the included offline region from opening to a complete first screen: the
// package opened from its installed folder (files verified, sites and species read, the tile
// source made), the region map made at 1280 x 800 and device pixel ratio 2 with a marker for
// every public site, and every tile of the screen showing its final render.

#include "layer/vector_tile_layer.h"
#include "map/region.h"
#include "map/region_package_manager.h"
#include "store/tile_store.h"
#include "ui/map/region_map.h"
#include "ui/theme.h"

#include "bench_wait.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

namespace {

using bench::wait;

void BM_RegionOpenUntilFirstScreenComplete_1280x800_dpr2(benchmark::State& state) {
    QTemporaryDir folder;
    thalassix::MapPackageManager manager(folder.path());
    bool installed = false;
    auto install = [&]() -> QCoro::Task<bool> {
        co_await manager.installBundled(std::make_shared<thalassix::MapPackageCancellation>());
        co_return true;
    };
    installed = wait(install(), 60000).value_or(false);
    if (!installed) {
        state.SkipWithError("the included region did not install");
        return;
    }
    double openMs = 0;
    for (auto _ : state) {
        // Every pass starts cold: no prepared tile of an earlier pass is left in memory.
        QDeadlineTimer released(5000);
        while (vt::TileStore::sharedMemoryCacheCount() > 0 && !released.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QElapsedTimer elapsed;
        elapsed.start();
        std::optional<std::unique_ptr<thalassix::MapRegion>> region = wait(manager.open(), 60000);
        if (!region || !*region) {
            state.SkipWithError("the region did not open");
            return;
        }
        openMs += elapsed.nsecsElapsed() / 1e6;
        std::vector<thalassix::Json> places;
        for (const auto& site : (*region)->sites()) places.push_back(site.toPlace());
        bool complete = false;
        {
            thalassix::DiveRegionMap map(**region, places, false, false, {}, {});
            map.resize(1280, 800);
            map.show();
            QDeadlineTimer deadline(60000);
            while (!map.tileLayer()->isComplete() && !deadline.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            complete = map.tileLayer()->isComplete();
            state.SetIterationTime(elapsed.nsecsElapsed() / 1e9);
        }
        (*region)->dispose();
        if (!complete) state.SkipWithError("the first screen did not complete");
    }
    state.counters["open_ms"] = openMs / double(state.iterations());
}
BENCHMARK(BM_RegionOpenUntilFirstScreenComplete_1280x800_dpr2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Device pixel ratio 2 on any screen, the offscreen one included.
    qputenv("QT_SCALE_FACTOR", "2");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    thalassix::initAssets();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
