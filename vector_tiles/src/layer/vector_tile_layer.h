#pragma once
// The vector tile layer on the map view: a grid of 256-unit display tiles that follows the
// camera, loaded from the tile stores (from memory at once, otherwise in the background, with
// provisional renders from cached coarser or finer tiles meanwhile), rendered by a per-frame pump
// within 4 ms a frame, and painted under the camera's translation and rotation. Tiles of the old
// zoom stay beneath the new level until it is ready. The configuration is an immutable value;
// the layer keeps its mutable state from attach to detach. User-interface thread only.
//
// Desktop lifecycle: only a hidden, minimised or suspended window counts as being in the
// background. A window that is shown but has lost the focus keeps rendering.

#include "core/tile_key.h"
#include "logger.h"
#include "map_view/map_layer.h"
#include "pipeline/executor/platform_executor.h"
#include "render/display_tile_data.h"
#include "store/clock.h"
#include "style/theme.h"
#include "tile_providers.h"

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace vt {

// A per-frame callback, started and stopped by the layer.
class LayerTicker {
public:
    virtual ~LayerTicker() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
};

// A pending one-shot timer; destroying it cancels it.
class LayerTimer {
public:
    virtual ~LayerTimer() = default;
};

// What the layer takes from its surroundings: the frame ticker, one-shot timers, the monotonic
// clock of the pump's budget and of the stores' throttles, the rasterizer and the preparation
// workers. Tests hand in their own to step frames and time by hand.
struct VectorTileLayerEnvironment {
    using Rasterize = std::function<std::optional<QImage>(const DisplayTileData&, const Theme&, double, double)>;

    std::function<std::unique_ptr<LayerTicker>(std::function<void()> onFrame)> makeTicker;
    std::function<std::unique_ptr<LayerTimer>(std::chrono::milliseconds delay, std::function<void()> action)>
        startTimer;
    Clock clock;
    Rasterize rasterize;
    PreparationWorkerFactory workerFactory;
    // Told how many tiles the layer is about to rasterize into images of a size, and 0 once its
    // queue is done, so that their images can be made ahead off the user-interface thread. Optional.
    std::function<void(int imageSize, int count)> expectRasters;

    // The map view's frame clock, QTimer, steady_clock, TileRasterizer drawing into images of the
    // process's tile image pool, and background threads.
    static VectorTileLayerEnvironment standard();
};

// The layer's settings. Building one costs nothing; the layer compares the theme and the
// providers by identity, so a new but equal theme object rebuilds the stores.
struct VectorTileLayerConfig {
    std::shared_ptr<const Theme> theme;
    std::shared_ptr<const TileProviders> providers;
    // The display-to-data zoom offset; written into the render signature.
    int tileOffset = -1;
    // Maximum cost of each tile store's prepared-tile memory cache.
    std::int64_t memoryCacheBytes = 16 * 1024 * 1024;
    // Budget of the rendered-tile result cache: -1 automatic, any other value of 0 or less none.
    std::int64_t rasterCacheBytes = 32 * 1024 * 1024;
    // Written into the render signature, nothing else.
    bool signatureFlag = true;
    Logger logger;
};

enum class TileState { loading, ready, empty };

// "_TileState.loading" and so on.
QString toString(TileState state);

// What a test or a host may see of one display tile.
struct DisplayTileInfo {
    TileKey key{0, 0, 0};
    TileState state = TileState::loading;
    bool hasImage = false;
    bool provisional = false;
    int retries = 0;
    std::int64_t epoch = 0;
    std::optional<std::set<QString>> sources;
    std::size_t symbols = 0;
};

class VectorTileLayerState;

class VectorTileLayer : public platform::MapLayer {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kLoadRetryDelay{16000};
    static constexpr int kMaxRetries = 4;
    static constexpr std::chrono::microseconds kFrameBudget{4000};

    explicit VectorTileLayer(std::shared_ptr<const VectorTileLayerConfig> config,
                             VectorTileLayerEnvironment environment = VectorTileLayerEnvironment::standard(),
                             QObject* parent = nullptr);
    ~VectorTileLayer() override;

    const std::shared_ptr<const VectorTileLayerConfig>& configuration() const { return config_; }
    // Replaces the configuration; while attached the layer brings its state in line.
    void setConfiguration(std::shared_ptr<const VectorTileLayerConfig> config);

    void paint(QPainter& painter) override;

    // The automatic result-cache budget for a viewport (logical pixels) at a device pixel ratio.
    static std::int64_t autoRasterCacheBytesFor(QSizeF viewport, double devicePixelRatio);
    // The rendered-tile signature of a configuration at a device pixel ratio.
    static QString signatureOf(const VectorTileLayerConfig& config, double devicePixelRatio);

    // Inspection, for tests and benchmarks; empty while detached.
    std::vector<DisplayTileInfo> currentTiles() const;
    std::vector<DisplayTileInfo> retainedTiles() const;
    std::size_t queuedJobs() const;
    bool renderTickerRunning() const;
    std::int64_t storeGeneration() const;
    QString resultSignature() const;
    // Source name to its store's memory signature.
    std::map<QString, QString> storeSignatures() const;
    // Every current tile shows its final render and nothing waits in the queue.
    bool isComplete() const;
    // Whether the layer counts the application as in the foreground.
    bool isForeground() const;
    // Runs one pass of the render pump, as a frame of the ticker does.
    void pumpOnce();

protected:
    void attached() override;
    void detached() override;
    void cameraChanged(const platform::MapCamera& camera) override;
    void devicePixelRatioChanged(double ratio) override;
    void lifecycleChanged(platform::AppLifecycle state) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watchWindow(bool on);
    void windowStateChanged();

    std::shared_ptr<const VectorTileLayerConfig> config_;
    VectorTileLayerEnvironment environment_;
    std::shared_ptr<VectorTileLayerState> state_;
    // The view (to follow it into another window) and its top-level window.
    QPointer<QObject> watchedView_;
    QPointer<QObject> watchedWindow_;
    // The window was hidden after it had been shown.
    bool windowHidden_ = false;
    bool windowInBackground_ = false;
};

}  // namespace vt
