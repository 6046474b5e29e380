// The vector tile layer: its state from attach to detach, the grid and the loading of display
// tiles, the render pump, the painter, and the retained tiles of an earlier zoom.

#include "layer/vector_tile_layer.h"

#include "grid/grid_layout.h"
#include "labels/label_painter.h"
#include "labels/symbol_layouter.h"
#include "grid/tile_retention.h"
#include "layer/tile_image_pool.h"
#include "layer/tile_warp.h"
#include "map_view/frame_ticker.h"
#include "map_view/map_view.h"
#include "render/tile_rasterizer.h"
#include "results/image_handle.h"
#include "results/render_job.h"
#include "results/render_job_queue.h"
#include "results/tile_result_cache.h"
#include "store/byte_cache.h"
#include "store/tile_store.h"
#include "style/number_text.h"

#include <QEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QRegion>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace vt {

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;

// The two values shared by every layer of the process for the recovery after a stay in the
// background: the background period counter, and whether the current period has been counted.
std::int64_t backgroundEpoch = 0;
// The first layer that sees the background sets this and raises backgroundEpoch; the others find
// it set and leave the counter alone, so several layers hidden together count one period. A layer
// that resumes, or starts in the foreground, clears it.
bool suspect = false;

// Adapts the platform's frame ticker to LayerTicker. The frame time it delivers is dropped,
// because the pump measures its budget with the environment's clock.
class FrameLayerTicker final : public LayerTicker {
public:
    explicit FrameLayerTicker(std::function<void()> onFrame)
        : ticker_([onFrame = std::move(onFrame)](std::chrono::milliseconds) { onFrame(); }) {}
    void start() override { ticker_.start(); }
    void stop() override { ticker_.stop(); }
    bool isActive() const override { return ticker_.isActive(); }

private:
    platform::FrameTicker ticker_;
};

// A single-shot timer that starts on construction. Destroying the object destroys the QTimer and
// with it the pending action, so a tile cancels its retry by resetting the pointer that owns this.
class QtLayerTimer final : public LayerTimer {
public:
    QtLayerTimer(std::chrono::milliseconds delay, std::function<void()> action) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [action = std::move(action)] { action(); });
        timer_.start(delay);
    }

private:
    QTimer timer_;
};

// Draws a tile into an image of the process's tile image pool, whose buffer goes back to the pool
// once the last handle of the render is gone, so that the pump draws into memory already in place.
std::optional<QImage> rasterizeIntoPooledImage(const DisplayTileData& data, const Theme& theme, double ratio,
                                               double zoom) {
    QImage image = TileImagePool::shared().take(TileRasterizer::imageSize(ratio));
    // When the rasterizer reports that nothing was drawn, the local image is the last copy and its
    // buffer returns to the pool as a spare on leaving the function.
    if (!TileRasterizer::rasterizeInto(image, data, theme, zoom)) return std::nullopt;
    return image;
}

// A state beyond these three does not count as background by itself: effectiveLifecycle() turns it
// into Resumed unless the window is minimised or hidden.
bool inBackground(platform::AppLifecycle state) {
    return state == platform::AppLifecycle::Hidden || state == platform::AppLifecycle::Paused ||
           state == platform::AppLifecycle::Detached;
}

}  // namespace

QString toString(TileState state) {
    switch (state) {
    case TileState::loading:
        return QStringLiteral("_TileState.loading");
    case TileState::ready:
        return QStringLiteral("_TileState.ready");
    case TileState::empty:
        return QStringLiteral("_TileState.empty");
    }
    return {};
}

VectorTileLayerEnvironment VectorTileLayerEnvironment::standard() {
    VectorTileLayerEnvironment environment;
    environment.makeTicker = [](std::function<void()> onFrame) -> std::unique_ptr<LayerTicker> {
        return std::make_unique<FrameLayerTicker>(std::move(onFrame));
    };
    environment.startTimer = [](std::chrono::milliseconds delay,
                                std::function<void()> action) -> std::unique_ptr<LayerTimer> {
        return std::make_unique<QtLayerTimer>(delay, std::move(action));
    };
    environment.clock = steadyClock();
    environment.rasterize = &rasterizeIntoPooledImage;
    environment.workerFactory = threadWorkerFactory();
    // Must address the same pool that rasterizeIntoPooledImage() takes from, with the same
    // imageSize() of the ratio. The pool drops its spares when the size changes, so a different
    // size here would throw away what was made ahead.
    environment.expectRasters = [](int imageSize, int count) { TileImagePool::shared().expect(imageSize, count); };
    return environment;
}

// ---------------------------------------------------------------------------------------------
// Display tiles

struct DisplayTile {
    explicit DisplayTile(TileKey key) : key(key), token(CancellationToken::create()) {}
    ~DisplayTile() { dispose(); }
    DisplayTile(const DisplayTile&) = delete;
    DisplayTile& operator=(const DisplayTile&) = delete;

    // Takes over the handle `next` and derives the state. A provisional image leaves the tile
    // loading. A final image makes it ready even while symbols are pending. Without an image the
    // tile stays loading as long as symbols are pending, and setSymbols() settles it later.
    void setImage(std::optional<ImageHandle> next, bool fadeIn, bool isProvisional, bool pending, ClockTime now) {
        if (previousImage) previousImage->dispose();
        previousImage.reset();
        // A handle is disposed before its optional is overwritten. The old image is kept as
        // previousImage only when a final image replaces another with fadeIn set; otherwise it
        // goes here.
        if (isProvisional || !fadeIn || !image || !next) {
            if (image) image->dispose();
        } else {
            previousImage = image;
        }
        image = std::move(next);
        provisional = isProvisional;
        symbolsPending = pending;
        if (provisional) {
            state = TileState::loading;
        } else if (image) {
            state = TileState::ready;
        } else if (symbolsPending) {
            state = TileState::loading;
        } else {
            state = symbols.empty() ? TileState::empty : TileState::ready;
        }
        if (!provisional) fadeStart = fadeIn ? std::optional<ClockTime>(now) : std::nullopt;
    }

    // Installs the laid-out symbols and settles a tile that was waiting for them. Only a tile
    // still loading after a final render changes state: no image and no symbols make it empty,
    // either one makes it ready. After a provisional render it stays loading until the real data
    // arrives.
    void setSymbols(std::vector<SymbolInstance> next, bool isProvisional) {
        symbols = std::move(next);
        symbolsProvisional = isProvisional;
        symbolsPending = false;
        if (!provisional && state == TileState::loading) {
            state = !image && symbols.empty() ? TileState::empty : TileState::ready;
        }
    }

    // No tile fades in: a new render replaces its predecessor at once.
    double fadeProgress(ClockTime) const { return 1; }

    // Ends the slot's work and frees what it shows. Cancelling the token tells the load coroutine
    // and the render pump, which may still hold the tile, to drop their results. It runs again
    // from the destructor, where the emptied optionals keep the handles from being disposed twice.
    void dispose() {
        retryTimer.reset();
        token->cancel();
        if (image) image->dispose();
        if (previousImage) previousImage->dispose();
        image.reset();
        previousImage.reset();
        symbols.clear();
        symbolsProvisional = false;
        symbolsPending = false;
    }

    DisplayTileInfo info() const {
        return {key, state, image.has_value(), provisional, retries, epoch, sources, symbols.size()};
    }

    TileKey key;
    CancellationTokenPtr token;
    TileState state = TileState::loading;
    std::optional<ImageHandle> image;
    std::optional<ImageHandle> previousImage;
    std::vector<SymbolInstance> symbols;
    bool symbolsProvisional = false;
    // Set as soon as a raster job that will have symbols is queued, not when their layout starts.
    // currentStatuses() reports the tile as loading while it is set, even if its image is already
    // ready.
    bool symbolsPending = false;
    // The image was drawn from ancestor or descendant data in place of the tile's own.
    // enqueueRaster() lets a provisional render replace such an image, but not a final one.
    bool provisional = false;
    std::optional<ClockTime> fadeStart;
    // Names of the sources in the tile's final render, set when that render is queued or taken
    // from the result cache. Without a value, loadTile() asks the result cache first and then
    // renders whatever it gets; with one, it renders again only if the set has changed.
    std::optional<std::set<QString>> sources;
    int retries = 0;
    std::unique_ptr<LayerTimer> retryTimer;
    // Raised to make work in flight stale. Jobs carry the epoch they were made under and the pump
    // discards those that differ; a load compares its own copy in alive() after waiting.
    std::int64_t epoch = 0;
};

using TilePtr = std::shared_ptr<DisplayTile>;

namespace {

// Display tiles by key in the order they were put in.
class TileMap {
public:
    bool empty() const { return order_.empty(); }
    std::size_t size() const { return order_.size(); }
    const std::vector<TilePtr>& tiles() const { return order_; }

    TilePtr find(const TileKey& key) const {
        const auto it = index_.find(key);
        return it == index_.end() ? nullptr : it->second;
    }

    // The key must not be present yet: the index would point to the new tile while the order still
    // listed both. updateGrid() keeps this by looking up a current key first and by taking out a
    // retained tile with the same key.
    void put(TilePtr tile) {
        index_[tile->key] = tile;
        order_.push_back(std::move(tile));
    }

    // Removes the tile from both containers and returns it, or null for an unknown key. The search
    // through the order is linear, and the local copy keeps the tile alive while both entries are
    // erased.
    TilePtr take(const TileKey& key) {
        const auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        TilePtr tile = it->second;
        index_.erase(it);
        order_.erase(std::find(order_.begin(), order_.end(), tile));
        return tile;
    }

    std::vector<TilePtr> takeAll() {
        // The standard leaves a moved-from vector in an unspecified state, so it is cleared
        // explicitly before the map is used again.
        std::vector<TilePtr> all = std::move(order_);
        order_.clear();
        index_.clear();
        return all;
    }

private:
    std::vector<TilePtr> order_;
    std::unordered_map<TileKey, TilePtr, TileKeyHash> index_;
};

// The camera values whose change raises the label revision. The viewport size is not among them;
// the label painter gets that as an argument of its own.
struct LabelCamera {
    double latitude = 0;
    double longitude = 0;
    double rotation = 0;
    double zoom = 0;
    bool operator==(const LabelCamera&) const = default;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The layer's state

class VectorTileLayerState : public std::enable_shared_from_this<VectorTileLayerState> {
public:
    using StatePtr = std::shared_ptr<VectorTileLayerState>;

    // Only stores what it is given. weak_from_this() yields nothing until a shared_ptr owns the
    // object, so the ticker and the stores, whose callbacks need it, are set up in start().
    VectorTileLayerState(VectorTileLayer* layer, const VectorTileLayerEnvironment& environment)
        : layer_(layer), environment_(environment), queue_([](RenderJob job) { job.dispose(); }) {}

    // -- lifecycle ------------------------------------------------------------------------------

    void start(platform::AppLifecycle lifecycle) {
        attached_ = true;
        foreground_ = lifecycle == platform::AppLifecycle::Resumed;
        // Starts one period behind when a background stay has been counted and no layer has
        // resumed since. With the counter at 3, recovered_ becomes 2 and recoverIfSuspect() acts
        // once in the foreground; otherwise it becomes 3 and nothing is discarded. It must be read
        // before the next line clears the flag.
        recovered_ = suspect ? backgroundEpoch - 1 : backgroundEpoch;
        if (foreground_) suspect = false;
        executor_ = std::make_shared<PlatformExecutor>(environment_.workerFactory);
        // The ticker belongs to this state, so its callback holds the state weakly; a shared
        // pointer would make the two keep each other alive.
        std::weak_ptr<VectorTileLayerState> weak = weak_from_this();
        renderTicker_ = environment_.makeTicker([weak] {
            if (auto self = weak.lock()) self->pumpRenderQueue();
        });
        diskCache_ = resolvedByteCache();
        // Needs the executor and the disk cache from above, since both are passed to every store.
        buildStores();
        recoverIfSuspect();
    }

    void update(const VectorTileLayerConfig& old) {
        const VectorTileLayerConfig& current = config();
        if (old.memoryCacheBytes != current.memoryCacheBytes) {
            for (auto& entry : stores_) entry.second->memory().setMaxCost(current.memoryCacheBytes);
        }
        const std::int64_t oldBudget = rasterCacheBytesOf(old);
        const std::int64_t newBudget = rasterCacheBytesOf(current);
        if (oldBudget != newBudget && newBudget <= 0) {
            // Reached when the new configuration turns the result cache off. The signature is
            // built from the old configuration because the entries were filed under it. Any other
            // change of budget takes effect by itself, as resultCache() passes the current budget
            // at each use.
            TileResultCache::releaseSignature(VectorTileLayer::signatureOf(old, devicePixelRatio()));
        }
        // Rebuilding the stores also clears the tiles and the grid. setConfiguration() calls
        // build() straight afterwards, which lays the grid out again and loads it from the new
        // stores.
        if (old.theme != current.theme || old.providers != current.providers) buildStores();
    }

    // Stops the work from the top down: first the ticker, then the tiles with their tokens and
    // queued jobs, then the stores, and the executor they share last.
    void teardown() {
        renderTicker_.reset();
        clearTiles();
        expectRasters(0);
        for (auto& entry : stores_) entry.second->dispose();
        stores_.clear();
        if (executor_) executor_->dispose();
        executor_.reset();
        labels_.dispose();
        // A load coroutine holds this state by shared pointer and may outlive the layer. With
        // attached_ false, alive(), the retry timer and the refresh callback all stop before they
        // reach layer_.
        attached_ = false;
    }

    void lifecycleEvent(platform::AppLifecycle state) {
        if (!attached_) return;
        foreground_ = state == platform::AppLifecycle::Resumed;
        if (state == platform::AppLifecycle::Resumed) {
            suspect = false;
            recoverIfSuspect();
            // The pump stops its ticker in the background but keeps the queue, so jobs left over
            // have to be set going again here.
            if (!queue_.isEmpty()) startRenderTicker();
        } else if (inBackground(state)) {
            // Only the first report of a background stay counts, whether it comes from this layer
            // or another, and so does a move from one background state to the next.
            if (!suspect) {
                suspect = true;
                ++backgroundEpoch;
            }
        }
    }

    // -- build ----------------------------------------------------------------------------------

    void build(const platform::MapCamera& camera) {
        if (!attached_) return;
        const LabelCamera labelCamera{camera.centre.latitude, camera.centre.longitude, camera.rotation, camera.zoom};
        // The revision rises only when the camera really differs, so a build with the same camera
        // does not by itself make the label painter see a change.
        if (!labelCamera_ || !(*labelCamera_ == labelCamera)) {
            labelCamera_ = labelCamera;
            ++labelRevision_;
        }
        // Must be set before updateGrid(): loading a tile asks for the result cache, whose
        // automatic budget is worked out from this size.
        viewportSize_ = camera.viewportSize;
        updateGrid(camera);
    }

    // -- inspection -----------------------------------------------------------------------------

    std::vector<DisplayTileInfo> infos(const TileMap& map) const {
        std::vector<DisplayTileInfo> out;
        for (const auto& tile : map.tiles()) out.push_back(tile->info());
        return out;
    }
    std::vector<DisplayTileInfo> currentInfos() const { return infos(tiles_); }
    std::vector<DisplayTileInfo> retainedInfos() const { return infos(retained_); }
    std::size_t queuedJobs() const { return queue_.length(); }
    bool renderTickerRunning() const { return renderTicker_ && renderTicker_->isActive(); }
    std::int64_t storeGeneration() const { return storeGeneration_; }
    bool isForeground() const { return foreground_; }
    std::map<QString, QString> storeSignatures() const {
        std::map<QString, QString> out;
        for (const auto& entry : stores_) out[entry.first] = entry.second->signature();
        return out;
    }
    // Complete means a grid exists, no job is queued and no tile is loading. The queue has to be
    // tested as well, because a tile with a final image counts as ready while its symbols are
    // still waiting there.
    bool isComplete() const {
        if (!queue_.isEmpty() || !grid_) return false;
        return std::all_of(tiles_.tiles().begin(), tiles_.tiles().end(),
                           [](const TilePtr& tile) { return tile->state != TileState::loading; });
    }

    // -- signature and result cache ---------------------------------------------------------------

    double devicePixelRatio() const {
        const double ratio = layer_->devicePixelRatio();
        // The fallback of 2 covers zero, negative, infinite and NaN ratios; NaN fails the first
        // comparison.
        return ratio > 0 && std::isfinite(ratio) ? ratio : 2.0;
    }

    std::int64_t rasterCacheBytesOf(const VectorTileLayerConfig& config) const {
        // -1 asks for a budget worked out from the viewport and the ratio; zero and other negative
        // values switch the result cache off.
        if (config.rasterCacheBytes != -1) return config.rasterCacheBytes;
        return VectorTileLayer::autoRasterCacheBytesFor(viewportSize_, devicePixelRatio());
    }

    QString resultSignature() {
        const double ratio = devicePixelRatio();
        // The signature is kept until the configuration pointer or the ratio changes. Holding the
        // configuration it was built from also keeps that address from being reused, so comparing
        // pointers cannot mistake a new configuration for the old one.
        if (!signature_ || signatureConfig_ != layer_->configuration() || signatureRatio_ != ratio) {
            signature_ = VectorTileLayer::signatureOf(config(), ratio);
            signatureConfig_ = layer_->configuration();
            signatureRatio_ = ratio;
        }
        return *signature_;
    }

    std::shared_ptr<TileResultCache> resultCache() {
        // Null means caching is off, so callers test the pointer before use. The cache is looked
        // up afresh at each call, which lets a change of theme, ratio or budget take effect
        // without further steps.
        const std::int64_t budget = rasterCacheBytesOf(config());
        if (budget <= 0) return nullptr;
        return TileResultCache::forSignature(resultSignature(), budget);
    }

    // -- painting -------------------------------------------------------------------------------

    void paint(QPainter& painter, const platform::MapCamera& camera) {
        if (!attached_) return;
        const double zoom = camera.zoom;
        const double labelZoom = styleZoom(zoom);
        const QSizeF size = camera.viewportSize;
        const auto background = config().theme->backgroundColor(labelZoom);
        const bool hasBackground = background && background->a > 0;
        const QPointF centre(size.width() / 2, size.height() / 2);
        const QPointF origin = camera.centrePoint();
        // The ratio of the device being drawn on, which sizes the frame of a turned view. The tile
        // images were rasterized at the layer's own ratio, and the warp scales between the two.
        const double ratio = painter.device() ? painter.device()->devicePixelRatio() : 1.0;

        // Turned, the tiles are warped into a frame of our own, which is then blitted unturned.
        if (camera.rotation == 0 || !paintTurned(painter, camera, size, centre, origin, ratio, background)) {
            // Taken for an unturned view, and also as the fallback when no frame could be had for
            // a turned one; the painter then does the rotation itself.
            if (hasBackground) painter.fillRect(QRectF(QPointF(0, 0), size), background->toQColor());
            painter.save();
            // Antialiased edges of neighbouring tiles would each cover a shared pixel in part and
            // let the background show through as a seam.
            painter.setRenderHint(QPainter::Antialiasing, false);
            painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
            // From here the painter's zero point is the camera's centre, which is why
            // drawTileImage() subtracts the origin from each tile's rectangle.
            painter.translate(centre);
            if (camera.rotation != 0) painter.rotate(camera.rotation);
            if (!retained_.empty()) {
                std::vector<TilePtr> byZoom = retained_.tiles();
                // Lower zooms go first so that finer tiles cover coarser ones. The stable sort
                // keeps tiles of one zoom in the order they were put in.
                std::stable_sort(byZoom.begin(), byZoom.end(),
                                 [](const TilePtr& a, const TilePtr& b) { return a->key.z < b->key.z; });
                for (const auto& tile : byZoom) drawTileImage(painter, *tile, origin, zoom, 1);
            }
            for (const auto& tile : tiles_.tiles()) drawTileImage(painter, *tile, origin, zoom, 1);
            painter.restore();
        }

        paintLabels(painter, camera, size, centre, origin, labelZoom);
    }

    // The background and the tile images of a turned view, warped straight into the painter's image
    // where it can be, else into the layer's frame image, which is then drawn with one unturned blit.
    // Retained levels go first, coarsest first, the current level over them. False when no frame
    // image could be had, and nothing was drawn.
    bool paintTurned(QPainter& painter, const platform::MapCamera& camera, const QSizeF& size, const QPointF& centre,
                     const QPointF& origin, double ratio, const std::optional<Color>& background) {
        // Written as a negation so that a NaN ratio is refused too; the size test below does the
        // same.
        if (!(ratio > 0) || size.isEmpty()) return false;
        // Rounds up to cover a partly filled last pixel, while the small allowance absorbs
        // floating-point noise: a product of 1000.0000001 gives 1000 pixels, not 1001.
        const double width = std::ceil(size.width() * ratio - 1e-6);
        const double height = std::ceil(size.height() * ratio - 1e-6);
        // At most 2^28 pixels, which is 1 GiB at four bytes each. The bound also keeps both sides
        // within int for the conversion below.
        if (!(width >= 1 && height >= 1 && width * height <= 1 << 28)) return false;
        const QSize pixels{int(width), int(height)};

        warpLevels_.clear();
        warpZooms_.clear();
        auto addLevel = [&](const std::vector<TilePtr>& tiles, bool own) {
            for (const TilePtr& tile : tiles) {
                if (!tile->image || tile->image->isDisposed()) continue;
                // Opens a new level for the first tile and wherever the zoom changes, so the
                // retained tiles must come sorted by zoom. `own` forces one new level even if the
                // last retained level has the same zoom, and is then cleared so that the remaining
                // tiles join it.
                if (own || warpLevels_.empty() || warpZooms_.back() != tile->key.z) {
                    own = false;
                    // One side serves the whole level, since tiles of the same zoom have the same
                    // width at a given camera zoom.
                    warpLevels_.push_back({displayTileRect(tile->key, camera.zoom).width(), {}});
                    warpZooms_.push_back(tile->key.z);
                }
                // Borrows the image inside the tile's handle. The pointers are used by the warp
                // calls of this paint only; the next turned paint clears the list before filling
                // it again.
                warpLevels_.back().tiles.push_back({tile->key.x, tile->key.y, &tile->image->image()});
            }
        };
        if (!retained_.empty()) {
            std::vector<TilePtr> byZoom = retained_.tiles();
            std::stable_sort(byZoom.begin(), byZoom.end(),
                             [](const TilePtr& a, const TilePtr& b) { return a->key.z < b->key.z; });
            addLevel(byZoom, false);
        }
        // The current level on its own, over a retained level of its zoom too.
        addLevel(tiles_.tiles(), true);

        WarpView view;
        view.origin = origin;
        view.centre = centre;
        view.rotation = camera.rotation;
        view.devicePixelRatio = ratio;
        const bool opaque = background && background->a >= 1;
        // The warper expects premultiplied colour. A missing or fully transparent background
        // becomes 0, so the frame stays transparent where no tile covers it.
        view.background = qPremultiply(background && background->a > 0 ? background->toQColor().rgba() : 0);
        if (!warper_) warper_ = std::make_unique<TileWarper>();
        // Tried only for an opaque background: the warp overwrites its target, so anything
        // see-through would lose what was already painted beneath it.
        if (opaque && warpIntoDevice(painter, view, pixels)) return true;

        // The frame is reused while its size holds and needs no clearing, because the warp writes
        // every pixel. If the allocation fails the frame is left null, its size no longer matches,
        // and the next turned paint tries again.
        if (frame_.size() != pixels) {
            frame_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
            if (frame_.isNull()) return false;
        }
        // Lets drawImage() below treat the frame as logical pixels: 1600 device pixels at a ratio
        // of 2 cover 800. Left at 1, the frame would be drawn too large.
        frame_.setDevicePixelRatio(ratio);
        warper_->warp(view, warpLevels_, frame_);
        painter.save();
        // An opaque frame replaces what lies beneath, a plain copy.
        if (opaque) painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.drawImage(QPointF(0, 0), frame_);
        painter.restore();
        return true;
    }

    // An opaque frame warped straight into the pixels of the image the painter draws on (the
    // window's backing store), within the painter's clip: no frame of our own and no blit. Only
    // for the raster engine on a 32-bit image, unturned and unsheared, at whole device pixels.
    bool warpIntoDevice(QPainter& painter, const WarpView& view, QSize pixels) {
        QPaintEngine* engine = painter.paintEngine();
        // Writing to the pixels directly bypasses the painter, so a clip, an opacity or another
        // composition mode set on it would be ignored. Any of them sends the paint through the
        // frame image instead.
        if (!engine || engine->type() != QPaintEngine::Raster || painter.hasClipping() || painter.opacity() < 1 ||
            painter.compositionMode() != QPainter::CompositionMode_SourceOver) {
            return false;
        }
        QPaintDevice* device = engine->paintDevice();
        if (!device || device->devType() != QInternal::Image) return false;
        auto* image = static_cast<QImage*>(device);
        // RGB32 is accepted alongside because the background is opaque here, so every blended
        // pixel ends with alpha 255, which is what that format requires.
        if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32) {
            return false;
        }
        const QTransform transform = painter.deviceTransform();
        const double ratio = view.devicePixelRatio;
        // The warp places samples on whole device pixels at exactly this ratio. Rotation or shear,
        // another scale, or an offset that is not a whole number would put the tiles elsewhere
        // than the painter would.
        if (transform.type() > QTransform::TxScale || std::abs(transform.m11() - ratio) > 1e-9 ||
            std::abs(transform.m22() - ratio) > 1e-9 || std::abs(transform.dx() - std::round(transform.dx())) > 1e-6 ||
            std::abs(transform.dy() - std::round(transform.dy())) > 1e-6) {
            return false;
        }
        const QPoint offset(int(std::round(transform.dx())), int(std::round(transform.dy())));
        const QRect area = QRect(offset, pixels) & image->rect();
        const QRegion clip = engine->systemClip();
        // An empty system clip stands for no clip, so the whole area is drawn; intersecting with
        // it would leave nothing.
        const QRegion region = clip.isEmpty() ? QRegion(area) : clip & area;
        // The image's pixels, written in place: the painter draws on them directly as well.
        auto* bits = const_cast<uchar*>(image->constBits());
        for (const QRect& rect : region) {
            // A view onto the rectangle's pixels, not a copy: it starts at the rectangle's first
            // pixel and keeps the full image's bytes per line, so each row lands in the right
            // place. It is labelled premultiplied ARGB even over an RGB32 image, because warp()
            // accepts no other target format.
            QImage part(bits + qsizetype(rect.y()) * image->bytesPerLine() + qsizetype(rect.x()) * 4, rect.width(),
                        rect.height(), image->bytesPerLine(), QImage::Format_ARGB32_Premultiplied);
            WarpView shifted = view;
            // The part counts its pixels from its own corner, so the centre moves by the same
            // distance the other way. With the frame at x 40, a rectangle at x 200 and a ratio of
            // 2, it moves (200 - 40) / 2 = 80 logical pixels to the left.
            shifted.centre -= QPointF(rect.x() - offset.x(), rect.y() - offset.y()) / ratio;
            warper_->warp(shifted, warpLevels_, part);
        }
        return true;
    }

    // -- the render pump ------------------------------------------------------------------------

    void pumpRenderQueue() {
        if (!attached_) return;
        // The queue is kept for the return to the foreground, where lifecycleEvent() starts the
        // ticker again.
        if (!foreground_) {
            if (renderTicker_) renderTicker_->stop();
            return;
        }
        const ClockTime started = environment_.clock();
        int count = 0;
        // A render may drop the whole layer's tiles (a host reacting to a repaint); keep this alive.
        const StatePtr keep = shared_from_this();
        while (attached_) {
            if (queue_.isEmpty()) break;
            // The budget is tested only after a first job, so each call makes progress even when
            // one job alone takes longer than the budget.
            if (count > 0 && environment_.clock() - started >= VectorTileLayer::kFrameBudget) break;
            auto popped = queue_.pop();
            TilePtr tile = popped->key;
            RenderJob job = std::move(popped->job);
            // Stale jobs are discarded before the count rises, so they do not use up the one job a
            // frame is sure of.
            if (tile->token->isCancelled() || job.epoch != tile->epoch) {
                job.dispose();
                continue;
            }
            ++count;
            if (popped->phase == RenderPhase::symbols) {
                // False means the budget ran out while the glyphs were being prepared. The job
                // goes back into the queue with its layout and position, and the budget test at
                // the top of the loop then ends this frame.
                if (!symbolsJob(tile, job, started)) {
                    // Copied first, because the job is moved in the same call and the order in
                    // which arguments are evaluated is not fixed.
                    const auto priority = job.priority;
                    queue_.enqueueSymbols(tile, priority, std::move(job));
                    continue;
                }
            } else {
                rasterizeJob(tile, job);
            }
            job.dispose();
        }
        if (queue_.isEmpty()) {
            if (renderTicker_) renderTicker_->stop();
            // An empty queue alone is not enough: tiles still waiting for data will be rasterized
            // later and can use the images made ahead for them.
            if (isComplete()) expectRasters(0);
        }
    }

private:
    const VectorTileLayerConfig& config() const { return *layer_->configuration(); }
    ClockTime now() const { return environment_.clock(); }

    void repaint() { layer_->requestRepaint(); }

    void expectRasters(int count) {
        if (environment_.expectRasters)
            environment_.expectRasters(TileRasterizer::imageSize(devicePixelRatio()), count);
    }

    void startRenderTicker() {
        // Can be called after every enqueue: it does nothing while the ticker runs, and in the
        // background the jobs simply wait.
        if (foreground_ && renderTicker_ && !renderTicker_->isActive()) renderTicker_->start();
    }

    // -- stores ---------------------------------------------------------------------------------

    void buildStores() {
        for (auto& entry : stores_) entry.second->dispose();
        stores_.clear();

        // Collects, per source and source layer, the property keys the theme needs, so that a
        // store can be told what to keep. Keys {a} and {b} for one source layer merge into {a, b};
        // a style layer that names no key set makes the entry unrestricted, and later layers
        // cannot narrow it again.
        std::map<QString, WantedLayers> wanted;
        for (const auto& layer : config().theme->layers) {
            if (!layer->source || !layer->sourceLayer) continue;
            auto& layers = wanted[*layer->source];
            std::optional<PropertyKeySet> keys;
            if (layer->propertyKeys) keys = PropertyKeySet(layer->propertyKeys->begin(), layer->propertyKeys->end());
            const auto it = layers.find(*layer->sourceLayer);
            if (it == layers.end()) {
                layers.emplace(*layer->sourceLayer, std::move(keys));
            } else if (!it->second || !keys) {
                it->second.reset();
            } else {
                it->second->insert(keys->begin(), keys->end());
            }
        }

        if (config().providers) {
            for (const auto& [name, provider] : config().providers->providers()) {
                const auto found = wanted.find(name);
                // A provider whose name no style layer refers to gets no store, so its tiles are
                // not loaded.
                if (found == wanted.end() || !provider) continue;
                auto store =
                    std::make_shared<TileStore>(provider, diskCache_, executor_, found->second,
                                                config().memoryCacheBytes, config().logger, environment_.clock);
                // The store owns this callback, so capturing the store strongly would keep it
                // alive for good, and capturing the state strongly would tie both together. The
                // weak pointers are locked when a refresh arrives.
                std::weak_ptr<VectorTileLayerState> weak = weak_from_this();
                std::weak_ptr<TileStore> weakStore = store;
                store->setOnRefreshed([weak, weakStore](const TileKey& dataKey) {
                    auto self = weak.lock();
                    auto refreshedStore = weakStore.lock();
                    if (!self || !refreshedStore) return;
                    self->reloadRefreshed(
                        [refreshedStore](const TileKey& key) { return refreshedStore->dataKeyFor(key); }, dataKey);
                });
                stores_.emplace_back(name, std::move(store));
            }
        }
        // Raised so that loads and retry timers begun with the old stores recognise themselves as
        // stale and do not write into tiles of the new generation.
        ++storeGeneration_;
        clearTiles();
    }

    void recoverIfSuspect() {
        // Runs once per layer and background period: the layer's number catches up with the shared
        // one before anything is discarded, and a call in the background leaves it for the return.
        if (!foreground_ || recovered_ == backgroundEpoch) return;
        recovered_ = backgroundEpoch;
        discardSuspectRasters();
    }

    void discardSuspectRasters() {
        // The shared caches must be emptied before refreshTiles(), which looks in them first and
        // would otherwise bring the same images straight back.
        TileResultCache::clearAll();
        RasterTileStore::clearMemoryCaches();
        labels_.discardGlyphAtlas();
        refreshTiles();
    }

    // -- the grid -------------------------------------------------------------------------------

    static std::int64_t priorityOf(const TileKey& key, const GridLayout& layout) {
        // The squared distance from the middle of the grid, lower being nearer. The middle may lie
        // on a half, so squares are multiples of a quarter and the factor 4 makes them whole. For
        // x from 10 to 13 and y from 5 to 7 the middle is (11.5, 6); tile (10, 5) gets (2.25 + 1)
        // × 4 = 13.
        const double dx = static_cast<double>(key.x) - (static_cast<double>(layout.minX) + layout.maxX) / 2.0;
        const double dy = static_cast<double>(key.y) - (static_cast<double>(layout.minY) + layout.maxY) / 2.0;
        return static_cast<std::int64_t>(std::round((dx * dx + dy * dy) * 4));
    }

    static bool inside(const TileKey& key, const GridLayout& layout) {
        return key.z == layout.zoom && key.x >= layout.minX && key.x <= layout.maxX && key.y >= layout.minY &&
               key.y <= layout.maxY;
    }

    void updateGrid(const platform::MapCamera& camera) {
        const GridLayout layout = GridLayout::forCamera(camera);
        // While the camera moves within the same grid no tile is created or dropped; only the
        // retained tiles are checked again below.
        if (!grid_ || !(*grid_ == layout)) {
            grid_ = layout;
            if (!tileZoom_ || *tileZoom_ != layout.zoom) {
                // On a change of zoom the whole level moves to the retained tiles, whose images
                // stay on screen until the new level can replace them. An older retained slot with
                // the same key is dropped first, since the map holds one tile per key.
                for (auto& tile : tiles_.takeAll()) {
                    if (TilePtr older = retained_.take(tile->key)) {
                        if (older != tile) dropSlot(older);
                    }
                    if (tile->previousImage) tile->previousImage->dispose();
                    tile->previousImage.reset();
                    retained_.put(std::move(tile));
                }
                tileZoom_ = layout.zoom;
            }
            // Keys are gathered first and removed afterwards, because taking a tile out changes
            // the list being walked.
            std::vector<TileKey> outside;
            for (const auto& tile : tiles_.tiles()) {
                if (!inside(tile->key, layout)) outside.push_back(tile->key);
            }
            for (const auto& key : outside) {
                TilePtr tile = tiles_.take(key);
                queue_.remove(tile);
                tile->dispose();
            }
            int toRender = 0;
            for (const auto& key : layout.keysByDistance()) {
                if (tiles_.find(key)) continue;
                auto tile = std::make_shared<DisplayTile>(key);
                tiles_.put(tile);
                // The coroutine runs at once up to its first wait, so a hit in the result cache
                // has already set `sources` when it is tested below. The returned task is let go;
                // the coroutine keeps itself, the state and the tile alive until it ends.
                loadTile(shared_from_this(), tile, priorityOf(key, layout), true);
                // Not served from the rendered results: it will be rasterized.
                if (!tile->sources) ++toRender;
            }
            if (toRender > 0) expectRasters(toRender);
            labelCandidatesChanged();
        }
        // Runs even when the grid is unchanged, because panning alone can carry a retained tile
        // out of view.
        pruneRetained(camera);
    }

    // Parks the labels of a retained slot that leaves, drops its jobs and disposes it.
    void dropSlot(const TilePtr& tile) {
        parkGhostLabels(*tile);
        queue_.remove(tile);
        tile->dispose();
    }

    // -- loading --------------------------------------------------------------------------------

    bool alive(const TilePtr& tile, std::int64_t generation, std::int64_t epoch) const {
        // Asked after a wait. The load is void if the layer was detached, the stores were rebuilt,
        // the tile was reloaded under a new epoch, or the tile was dropped.
        return attached_ && storeGeneration_ == generation && tile->epoch == epoch && !tile->token->isCancelled();
    }

    // Loads one tile in stages: a finished result from the cache, else the sources from memory,
    // else a provisional picture while the missing sources load, then the final render and perhaps
    // a retry. State and tile are taken by value so that the coroutine's frame owns them across
    // the waits.
    static QCoro::Task<void> loadTile(StatePtr self, TilePtr tile, std::int64_t priority, bool fadeIn) {
        const std::int64_t generation = self->storeGeneration_;
        const std::int64_t epoch = tile->epoch;

        // A retry arrives with `sources` already set and skips the result cache: it is after the
        // sources that failed before, not a finished result.
        if (!tile->sources) {
            if (auto cache = self->resultCache()) {
                if (auto result = cache->get(tile->key)) {
                    tile->sources = result->sources;
                    std::optional<ImageHandle> image;
                    // The tile gets a handle of its own, so that disposing the tile does not
                    // dispose the one the cache holds.
                    if (result->image) image = result->image->clone();
                    tile->setImage(std::move(image), false, false, !result->symbols.empty(), self->now());
                    // Cached symbols still pass through the queue, because their glyphs must be
                    // prepared within the frame budget. With `symbols` already filled,
                    // symbolsJob() skips the layout, and fromCache keeps the result from being
                    // stored a second time.
                    if (!result->symbols.empty()) {
                        RenderJob job;
                        job.priority = priority;
                        job.fadeIn = fadeIn;
                        job.complete = true;
                        job.epoch = tile->epoch;
                        job.fromCache = true;
                        job.symbols = result->symbols;
                        self->queue_.enqueueSymbols(tile, priority, std::move(job));
                        self->startRenderTicker();
                    } else {
                        tile->setSymbols({}, false);
                    }
                    self->labelCandidatesChanged();
                    self->repaint();
                    self->revalidateSourcesOf(*tile);
                    co_return;
                }
            }
        }

        std::map<QString, PreparedTilePtr> ready;
        std::vector<std::pair<QString, QCoro::Task<std::optional<PreparedTilePtr>>>> pending;
        std::map<QString, TileKey> dataKeys;
        // A copy of the list, so that the stores used here stay alive through the waits even if
        // buildStores() replaces them meanwhile.
        const auto stores = self->stores_;
        for (const auto& [name, store] : stores) {
            const auto dataKey = store->dataKeyFor(tile->key);
            if (!dataKey) continue;
            dataKeys.emplace(name, *dataKey);
            if (auto hit = store->peek(*dataKey)) {
                ready[name] = *hit;
            } else {
                // Each task starts as it is created and they are awaited one by one further down,
                // so the missing sources load side by side.
                pending.emplace_back(name, store->obtain(*dataKey, tile->token, static_cast<int>(priority)));
            }
        }

        std::set<QString> pendingNames;
        if (!pending.empty()) {
            std::map<QString, PreparedTilePtr> provisional = ready;
            std::map<QString, std::vector<PreparedTilePtr>> descendants;
            for (const auto& [name, store] : stores) {
                const auto key = dataKeys.find(name);
                if (key == dataKeys.end() || ready.count(name)) continue;
                if (auto ancestor = store->peekWithAncestors(key->second)) provisional[name] = *ancestor;
            }
            for (const auto& [name, store] : stores) {
                const auto key = dataKeys.find(name);
                if (key == dataKeys.end() || ready.count(name) || provisional.count(name)) continue;
                TileStore* lookupStore = store.get();
                const auto provider = self->providerOf(name);
                if (!provider) continue;
                auto found = findDescendants(key->second, provider->maxZoom(),
                                             [lookupStore](const TileKey& k) { return lookupStore->peek(k); });
                if (!found.empty()) descendants[name] = std::move(found);
            }
            if (!provisional.empty() || !descendants.empty()) {
                // Queued before the first wait, so something can be drawn while the data is on its
                // way. The final render queued later takes precedence over it.
                self->enqueueRaster(tile, std::move(provisional), priority, true, true, std::move(descendants), true);
            }
            for (auto& [name, task] : pending) {
                auto result = co_await std::move(task);
                if (result) {
                    ready[name] = *result;
                } else {
                    // A source without a result does not stop the others: the tile is drawn from
                    // those that came, and the name marks the render as incomplete.
                    pendingNames.insert(name);
                }
            }
        }

        // Anything may have changed during the waits, so this must come before the tile is
        // touched.
        if (!self->alive(tile, generation, epoch)) co_return;

        const bool failed = !pendingNames.empty();
        std::set<QString> shown;
        for (const auto& entry : ready) shown.insert(entry.first);
        // Draws only if the set of sources differs from the last render. Say b of {a, b} fails:
        // the tile shows {a}, marked incomplete, and one retry is counted. If b fails again the
        // set is unchanged and nothing is redrawn; if it arrives, {a, b} is rendered and the count
        // returns to 0.
        if (!tile->sources || *tile->sources != shown) {
            tile->sources = shown;
            tile->retries = 0;
            self->enqueueRaster(tile, std::move(ready), priority, false, !failed, {}, fadeIn);
        }
        if (failed && tile->retries < VectorTileLayer::kMaxRetries) {
            ++tile->retries;
            // The tile owns the timer, so a strong pointer to the tile in its action would form a
            // cycle and neither would be freed.
            std::weak_ptr<VectorTileLayerState> weak = self;
            std::weak_ptr<DisplayTile> weakTile = tile;
            tile->retryTimer.reset();
            tile->retryTimer =
                self->environment_.startTimer(VectorTileLayer::kLoadRetryDelay, [weak, weakTile, generation, priority] {
                    auto state = weak.lock();
                    auto retried = weakTile.lock();
                    if (!state || !retried || !state->attached_ || state->storeGeneration_ != generation) return;
                    loadTile(state, retried, priority, true);
                });
        }
    }

    void enqueueRaster(const TilePtr& tile, std::map<QString, PreparedTilePtr> sources, std::int64_t priority,
                       bool provisional, bool complete, std::map<QString, std::vector<PreparedTilePtr>> descendants,
                       bool fadeIn) {
        RenderJob job;
        job.sources = std::move(sources);
        job.descendantSources = std::move(descendants);
        job.provisional = provisional;
        job.priority = priority;
        job.fadeIn = fadeIn;
        job.complete = provisional ? false : complete;
        job.epoch = tile->epoch;
        if (tile->token->isCancelled()) {
            job.dispose();
            return;
        }
        if (provisional) {
            const RenderJob* raster = queue_.pendingRaster(tile);
            const RenderJob* symbols = queue_.pendingSymbols(tile);
            if ((raster && !raster->provisional) || (symbols && !symbols->provisional) ||
                (tile->image && !tile->provisional)) {
                job.dispose();
                return;
            }
        }
        // Has to be worked out before the job, and its sources with it, is moved into the queue.
        const bool follow = symbolsFollow(*tile, job.sources);
        queue_.enqueueRaster(tile, priority, std::move(job));
        tile->symbolsPending = follow;
        labelCandidatesChanged();
        startRenderTicker();
    }

    bool symbolsFollow(const DisplayTile& tile, const std::map<QString, PreparedTilePtr>& sources) const {
        // The raster phase and the enqueue both ask this, so they agree on whether a symbols phase
        // will come. Descendant data does not count: a render made from descendants alone gets no
        // labels.
        return !sources.empty() &&
               SymbolLayouter::anySymbolLayerCovers(*config().theme, styleZoom(static_cast<double>(tile.key.z)));
    }

    std::shared_ptr<VectorTileProvider> providerOf(const QString& name) const {
        return config().providers ? (*config().providers)[name] : nullptr;
    }

    void revalidateSourcesOf(const DisplayTile& tile) {
        for (auto& entry : stores_) entry.second->revalidateIfStale(tile.key);
    }

    void reloadRefreshed(const std::function<std::optional<TileKey>(const TileKey&)>& dataKeyOf,
                         const TileKey& dataKey) {
        if (!attached_) return;
        // Several display tiles can draw from one data tile, so tiles are matched by the data key
        // they map to and not by their own.
        auto mapsTo = [&](const TileKey& key) {
            const auto mapped = dataKeyOf(key);
            return mapped && *mapped == dataKey;
        };
        // The outdated results must leave the cache before the tiles load again, as loadTile()
        // looks there first and would show them once more.
        if (auto cache = resultCache()) cache->removeWhere(mapsTo);
        // Walks a copy, since a load may ask for a repaint and a host reacting to that may change
        // the layer's tiles.
        const std::vector<TilePtr> current = tiles_.tiles();
        for (const auto& tile : current) {
            if (!mapsTo(tile->key)) continue;
            tile->sources.reset();
            // Raised before the load starts, because loadTile() notes the epoch on entry and must
            // note the new one.
            ++tile->epoch;
            loadTile(shared_from_this(), tile, 0, true);
        }
        // Retained tiles are on their way out and are not loaded again. The new epoch only voids
        // the jobs still queued for them, and their images stay as they are.
        for (const auto& tile : retained_.tiles()) {
            if (mapsTo(tile->key)) ++tile->epoch;
        }
    }

    void refreshTiles() {
        const std::vector<TilePtr> current = tiles_.tiles();
        for (const auto& tile : current) {
            tile->sources.reset();
            ++tile->epoch;
            loadTile(shared_from_this(), tile, 0, false);
        }
    }

    void clearTiles() {
        queue_.clear();
        for (auto& tile : tiles_.takeAll()) tile->dispose();
        for (auto& tile : retained_.takeAll()) tile->dispose();
        labelCandidatesChanged();
        ghostLabels_.clear();
        labels_.reset();
        tileZoom_.reset();
        // Without a grid or a tile zoom, the next updateGrid() takes its full path and creates the
        // level anew.
        grid_.reset();
    }

    void labelCandidatesChanged() {
        // Which retained tiles still need their labels depends on the current tiles, so the
        // remembered set is dropped with every change and worked out again at the next paint.
        retainedWithSymbols_.reset();
        ++labelRevision_;
    }

    // -- render jobs ----------------------------------------------------------------------------

    void rasterizeJob(const TilePtr& tile, const RenderJob& job) {
        const double zoom = styleZoom(static_cast<double>(tile->key.z));
        const DisplayTileData data{tile->key, job.sources, job.rasters, job.descendantSources, job.descendantRasters};
        std::optional<ImageHandle> image;
        // No value means nothing was drawn. The tile is then left without an image and can still
        // become ready through its symbols.
        if (auto drawn = environment_.rasterize(data, *config().theme, devicePixelRatio(), zoom)) {
            image.emplace(std::move(*drawn));
        }
        const bool follow = symbolsFollow(*tile, job.sources);
        tile->setImage(std::move(image), false, job.provisional, follow, now());
        // Labels are a job of their own, so the pump can check its budget between drawing a tile
        // and laying out its text. The result is cached after the last phase, here or in
        // symbolsJob(), so that image and symbols are stored together.
        if (follow) {
            RenderJob symbols;
            symbols.sources = job.sources;
            symbols.provisional = job.provisional;
            symbols.priority = job.priority;
            symbols.fadeIn = job.fadeIn;
            symbols.complete = job.complete;
            symbols.epoch = job.epoch;
            queue_.enqueueSymbols(tile, job.priority, std::move(symbols));
        } else {
            tile->setSymbols({}, job.provisional);
            cacheResult(*tile, job, {});
        }
        labelCandidatesChanged();
        repaint();
        // This render may have been the last one the current level was waiting for.
        releaseRetainedIfReady(now());
    }

    bool symbolsJob(const TilePtr& tile, RenderJob& job, ClockTime started) {
        const double zoom = styleZoom(static_cast<double>(tile->key.z));
        // The layout is done once and kept in the job, so a job that returns in a later frame goes
        // on with the glyphs alone.
        if (!job.symbols) {
            const DisplayTileData data{tile->key, job.sources, {}, {}, {}};
            job.symbols = SymbolLayouter::layout(data, *config().theme, zoom);
        }
        const auto clock = environment_.clock;
        // Measured from the start of the pump call, not of this job: the glyphs share one frame's
        // budget with the jobs that ran before them.
        const std::function<bool()> shouldYield = [clock, started] {
            return clock() - started >= VectorTileLayer::kFrameBudget;
        };
        // Goes on where the last frame stopped. With 300 symbols and a stop at 120, the job
        // returns false, comes back and continues from 120; the tile receives its symbols only
        // once all 300 are prepared.
        job.nextSymbol = static_cast<std::size_t>(
            labels_.prewarm(*job.symbols, static_cast<std::int64_t>(job.nextSymbol), shouldYield, zoom));
        if (job.nextSymbol < job.symbols->size()) return false;
        tile->setSymbols(*job.symbols, job.provisional);
        cacheResult(*tile, job, *job.symbols);
        labelCandidatesChanged();
        repaint();
        releaseRetainedIfReady(now());
        return true;
    }

    void cacheResult(const DisplayTile& tile, const RenderJob& job, const std::vector<SymbolInstance>& symbols) {
        // A provisional or incomplete render would be served later as if it were the full tile,
        // and a result that came from the cache is already there.
        if (job.provisional || !job.complete || job.fromCache) return;
        auto cache = resultCache();
        if (!cache) return;
        TileResult result;
        if (tile.image) result.image = tile.image->clone();
        result.sources = tile.sources.value_or(std::set<QString>{});
        result.symbols = symbols;
        cache->put(tile.key, std::move(result));
    }

    // -- retained tiles -------------------------------------------------------------------------

    std::vector<TileStatus> currentStatuses(ClockTime at) const {
        std::vector<TileStatus> statuses;
        statuses.reserve(tiles_.size());
        for (const auto& tile : tiles_.tiles()) {
            // A tile with pending symbols is reported as loading even if its image is there, so
            // the retained tiles are not let go before the new labels have come.
            statuses.push_back({!tile->symbols.empty() && !tile->symbolsProvisional, tile->fadeProgress(at) >= 1,
                                tile->state == TileState::loading || tile->symbolsPending, tile->key});
        }
        return statuses;
    }

    std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> retainedKeysWithSymbols() const {
        const auto statuses = currentStatuses(now());
        std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>> keys;
        for (const auto& tile : retained_.tiles()) {
            // The keys of retained tiles whose labels still have to stand in for the current
            // level. paintLabels() passes the labels of the others as ghosts only.
            if (retainedSymbolsNeeded(statuses, !tile->symbols.empty(), tile->key)) {
                keys.insert({tile->key.z, tile->key.x, tile->key.y});
            }
        }
        return keys;
    }

    void pruneRetained(const platform::MapCamera& camera) {
        if (retained_.empty()) return;
        const bool ready = currentLevelReady(currentStatuses(now()));
        const QRectF bounds = camera.pixelBounds();
        std::vector<TileKey> drop;
        for (const auto& tile : retained_.tiles()) {
            const QRectF rect = displayTileRect(tile->key, camera.zoom);
            // Strict comparisons, so touching is not overlapping: a tile that ends at 512 is
            // dropped when the view begins at 512.
            const bool overlaps = rect.right() > bounds.left() && bounds.right() > rect.left() &&
                                  rect.bottom() > bounds.top() && bounds.bottom() > rect.top();
            if (ready || !tile->image || !overlaps) drop.push_back(tile->key);
        }
        dropRetained(drop);
    }

    // Called after each finished render. Unlike pruneRetained() it drops all retained tiles
    // together, and only once the current level is ready, so the old picture does not vanish piece
    // by piece.
    void releaseRetainedIfReady(ClockTime at) {
        if (retained_.empty()) return;
        if (!currentLevelReady(currentStatuses(at))) return;
        std::vector<TileKey> all;
        for (const auto& tile : retained_.tiles()) all.push_back(tile->key);
        dropRetained(all);
    }

    void dropRetained(const std::vector<TileKey>& keys) {
        if (keys.empty()) return;
        for (const auto& key : keys) {
            if (TilePtr tile = retained_.take(key)) dropSlot(tile);
        }
        labelCandidatesChanged();
    }

    // Labels do not fade in this system, so nothing is parked.
    void parkGhostLabels(const DisplayTile&) {}

    // -- painting -------------------------------------------------------------------------------

    void drawTileImage(QPainter& painter, const DisplayTile& tile, const QPointF& origin, double zoom, double opacity) {
        if (!tile.image || tile.image->isDisposed()) return;
        const QRectF rect = displayTileRect(tile.key, zoom).translated(-origin);
        if (tile.previousImage && !tile.previousImage->isDisposed() && opacity < 1) {
            paintTileImage(painter, tile.previousImage->image(), rect, 1);
        }
        if (opacity > 0) paintTileImage(painter, tile.image->image(), rect, opacity);
    }

    static void paintTileImage(QPainter& painter, const QImage& image, const QRectF& rect, double opacity) {
        painter.setOpacity(std::min(opacity, 1.0));
        painter.drawImage(rect, image, QRectF(0, 0, image.width(), image.height()));
        painter.setOpacity(1);
    }

    void paintLabels(QPainter& painter, const platform::MapCamera& camera, const QSizeF& size, const QPointF& centre,
                     const QPointF& origin, double labelZoom) {
        // The painter is not rotated at this point, so anchors are turned into screen positions
        // here and each label gets its own angle.
        const double rotation = camera.rotation * kDegreesToRadians;
        const double c = std::cos(rotation);
        const double s = std::sin(rotation);
        std::vector<PlacedSymbol> placed;
        auto addSymbols = [&](const TileKey& key, const std::vector<SymbolInstance>& symbols, bool ghostOnly,
                              bool retained) {
            if (symbols.empty()) return;
            const QRectF rect = displayTileRect(key, camera.zoom);
            // The tile corner's distance from the camera's centre, which the transform turns about
            // the centre of the screen. At 90 degrees c is 0 and s is 1, so a corner 100 pixels to
            // the right ends up 100 pixels below. Anchors count 256 units per tile, so a tile
            // shown 512 pixels wide scales them by 2.
            const QPointF d = rect.topLeft() - origin;
            const TileTransform transform{{centre.x() + d.x() * c - d.y() * s, centre.y() + d.x() * s + d.y() * c},
                                          rect.width() / 256,
                                          rotation,
                                          c,
                                          s};
            for (const auto& instance : symbols) {
                PlacedSymbol symbol;
                symbol.instance = &instance;
                symbol.anchor = transform.apply(instance.anchor);
                symbol.angle = instance.angle + rotation;
                // Only a label that follows a line needs the whole transform, to place its glyphs
                // along the path; for a point label the anchor and the angle are enough.
                if (instance.onLine) symbol.transform = transform;
                symbol.ghostOnly = ghostOnly;
                symbol.retained = retained;
                // A running number over all tiles: current tiles come first, then retained ones,
                // then ghosts.
                symbol.order = static_cast<std::int64_t>(placed.size());
                placed.push_back(symbol);
            }
        };
        for (const auto& tile : tiles_.tiles()) addSymbols(tile->key, tile->symbols, false, false);
        if (!retained_.empty()) {
            if (!retainedWithSymbols_) retainedWithSymbols_ = retainedKeysWithSymbols();
            for (const auto& tile : retained_.tiles()) {
                const bool needed = retainedWithSymbols_->count({tile->key.z, tile->key.x, tile->key.y}) != 0;
                addSymbols(tile->key, tile->symbols, !needed, true);
            }
        }
        for (const auto& ghost : ghostLabels_) addSymbols(ghost.key, ghost.symbols, true, false);
        if (!placed.empty()) {
            labels_.foreground = foreground_;
            labels_.paint(painter, now(), labelRevision_, size, placed, devicePixelRatio(), labelZoom);
        } else {
            // With nothing to place, the label painter drops its state so that later labels do not
            // start from old placements.
            labels_.reset();
        }
    }

    struct GhostLabels {
        TileKey key;
        ClockTime since;
        std::vector<SymbolInstance> symbols;
    };

    // Not owned: the layer owns this state. Use it only while attached_ holds, as a coroutine can
    // keep the state alive after the layer has gone.
    VectorTileLayer* layer_;
    VectorTileLayerEnvironment environment_;
    bool attached_ = false;

    std::shared_ptr<PlatformExecutor> executor_;
    ByteCacheSource diskCache_ = resolvedByteCache();
    std::vector<std::pair<QString, std::shared_ptr<TileStore>>> stores_;
    // The current level, all of one zoom (tileZoom_). The retained tiles beside it may come from
    // several zooms.
    TileMap tiles_;
    TileMap retained_;
    RenderJobQueue<TilePtr, RenderJob> queue_;
    std::unique_ptr<LayerTicker> renderTicker_;
    LabelPainter labels_;
    std::optional<GridLayout> grid_;
    std::optional<int> tileZoom_;
    std::int64_t storeGeneration_ = 0;
    std::int64_t labelRevision_ = 0;
    std::optional<LabelCamera> labelCamera_;
    std::optional<std::set<std::tuple<std::int64_t, std::int64_t, std::int64_t>>> retainedWithSymbols_;
    std::vector<GhostLabels> ghostLabels_;
    bool foreground_ = true;
    // The last background period this layer has recovered from. A difference from backgroundEpoch
    // means its images are still under suspicion.
    std::int64_t recovered_ = 0;
    std::optional<QString> signature_;
    std::shared_ptr<const VectorTileLayerConfig> signatureConfig_;
    double signatureRatio_ = 0;
    QSizeF viewportSize_{0, 0};
    // The turned view's frame and the warp that fills it, kept from paint to paint.
    QImage frame_;
    std::unique_ptr<TileWarper> warper_;
    std::vector<WarpLevel> warpLevels_;
    std::vector<int> warpZooms_;
};

// ---------------------------------------------------------------------------------------------
// The layer

VectorTileLayer::VectorTileLayer(std::shared_ptr<const VectorTileLayerConfig> config,
                                 VectorTileLayerEnvironment environment, QObject* parent)
    : MapLayer(parent), config_(std::move(config)), environment_(std::move(environment)) {}

VectorTileLayer::~VectorTileLayer() {
    watchWindow(false);
    // Covers a layer destroyed without being detached first; after detached() the state is already
    // gone.
    if (state_) state_->teardown();
}

void VectorTileLayer::setConfiguration(std::shared_ptr<const VectorTileLayerConfig> config) {
    // The same pointer counts as no change, so a new configuration has to come as a new object.
    if (!config || config == config_) return;
    std::shared_ptr<const VectorTileLayerConfig> old = std::move(config_);
    // Set before update(), which reads the new values through the layer and is handed the old ones
    // as an argument.
    config_ = std::move(config);
    if (!state_) return;
    state_->update(*old);
    state_->build(camera());
    requestRepaint();
}

namespace {

// The lifecycle as the layer counts it: the application's state, except that a window that is
// shown but unfocused stays in the foreground and a minimised or hidden window is in the background.
platform::AppLifecycle effectiveLifecycle(platform::AppLifecycle application, bool windowInBackground) {
    if (inBackground(application)) return application;
    return windowInBackground ? platform::AppLifecycle::Hidden : platform::AppLifecycle::Resumed;
}

}  // namespace

void VectorTileLayer::attached() {
    // Must come first: it finds out whether the window is minimised, which decides whether the
    // state starts in the foreground.
    watchWindow(true);
    state_ = std::make_shared<VectorTileLayerState>(this, environment_);
    state_->start(effectiveLifecycle(lifecycle(), windowInBackground_));
    state_->build(camera());
}

void VectorTileLayer::detached() {
    watchWindow(false);
    if (!state_) return;
    // Others may still hold the state, so letting go of the pointer would not stop its work; the
    // teardown does.
    state_->teardown();
    state_.reset();
}

void VectorTileLayer::cameraChanged(const platform::MapCamera& camera) {
    if (state_) state_->build(camera);
    requestRepaint();
}

void VectorTileLayer::devicePixelRatioChanged(double) {
    if (state_) state_->build(camera());
    requestRepaint();
}

void VectorTileLayer::lifecycleChanged(platform::AppLifecycle state) {
    if (state_) state_->lifecycleEvent(effectiveLifecycle(state, windowInBackground_));
}

// Removes any earlier filters and flags before it watches again, so it can be called repeatedly,
// as eventFilter() does when the view changes windows. If the view is itself the window, one
// filter is installed and not two.
void VectorTileLayer::watchWindow(bool on) {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    if (watchedView_) watchedView_->removeEventFilter(this);
    watchedWindow_ = nullptr;
    watchedView_ = nullptr;
    windowHidden_ = false;
    windowInBackground_ = false;
    if (!on || !view()) return;
    QWidget* window = view()->window();
    watchedView_ = view();
    watchedWindow_ = window;
    if (window != view()) view()->installEventFilter(this);
    window->installEventFilter(this);
    windowInBackground_ = window->isMinimized();
}

bool VectorTileLayer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_) {
        switch (event->type()) {
        case QEvent::WindowStateChange:
            windowStateChanged();
            break;
        case QEvent::Hide:
            // The flag must be set before windowStateChanged(), which combines it with the
            // minimised state.
            windowHidden_ = true;
            windowStateChanged();
            break;
        case QEvent::Show:
            windowHidden_ = false;
            windowStateChanged();
            break;
        default:
            break;
        }
    } else if (watched == watchedView_ && event->type() == QEvent::Show && view() &&
               view()->window() != watchedWindow_) {
        // The view was moved into another window: follow it.
        watchWindow(true);
        // The new window may be minimised where the old one was not, or the reverse, and no event
        // will report that, so the state is told here.
        if (state_) state_->lifecycleEvent(effectiveLifecycle(lifecycle(), windowInBackground_));
    }
    // The filter only observes; events go on to the base class and are not swallowed here.
    return MapLayer::eventFilter(watched, event);
}

void VectorTileLayer::windowStateChanged() {
    auto* window = qobject_cast<QWidget*>(watchedWindow_);
    if (!window) return;
    const bool background = window->isMinimized() || windowHidden_;
    // Several events can report the same condition, such as hiding a window that is already
    // minimised; only a real change is passed on.
    if (background == windowInBackground_) return;
    windowInBackground_ = background;
    if (state_) state_->lifecycleEvent(effectiveLifecycle(lifecycle(), windowInBackground_));
}

void VectorTileLayer::paint(QPainter& painter) {
    if (state_) state_->paint(painter, camera());
}

std::int64_t VectorTileLayer::autoRasterCacheBytesFor(QSizeF viewport, double devicePixelRatio) {
    const double columns = std::ceil(viewport.width() / 256);
    const double rows = std::ceil(viewport.height() / 256);
    const double side = devicePixelRatio * 256;
    const double perTile = side * side * 4;
    // Room for two and a half times the visible grid with three extra columns and rows, at 4 bytes
    // a pixel, held between 64 and 256 MiB. A 1024 × 768 view at ratio 2 gives 7 × 6 tiles of 1
    // MiB, times 2.5 = 105 MiB. At ratio 1 it comes to about 26 MiB and is raised to 64.
    const double budget = std::round((columns + 3) * (rows + 3) * perTile * 2.5);
    return static_cast<std::int64_t>(std::clamp(budget, 67108864.0, 268435456.0));
}

QString VectorTileLayer::signatureOf(const VectorTileLayerConfig& config, double devicePixelRatio) {
    QStringList providers;
    if (config.providers) {
        for (const auto& [name, provider] : config.providers->providers()) {
            providers << name + QLatin1Char('=') + (provider ? provider->cacheKey() : QString());
        }
    }
    // QString's operator< compares UTF-16 code units.
    std::sort(providers.begin(), providers.end());
    QStringList parts;
    // Everything that separates one set of rendered results from another, in a fixed order: theme,
    // offset, ratio, flag, a constant field and the providers, as in
    // theme|0|ratio|true|null|a=k1,b=k2. The ratio belongs to it because images for another ratio
    // have another pixel size.
    parts << (config.theme ? config.theme->id : QString()) << QString::number(config.tileOffset)
          << formatNumberGeneric(devicePixelRatio)
          << (config.signatureFlag ? QStringLiteral("true") : QStringLiteral("false")) << QStringLiteral("null")
          << providers.join(QLatin1Char(','));
    return parts.join(QLatin1Char('|'));
}

// This and the inspection calls below answer empty, zero or false while the layer is not attached.
std::vector<DisplayTileInfo> VectorTileLayer::currentTiles() const {
    return state_ ? state_->currentInfos() : std::vector<DisplayTileInfo>{};
}
std::vector<DisplayTileInfo> VectorTileLayer::retainedTiles() const {
    return state_ ? state_->retainedInfos() : std::vector<DisplayTileInfo>{};
}
std::size_t VectorTileLayer::queuedJobs() const { return state_ ? state_->queuedJobs() : 0; }
bool VectorTileLayer::renderTickerRunning() const { return state_ && state_->renderTickerRunning(); }
std::int64_t VectorTileLayer::storeGeneration() const { return state_ ? state_->storeGeneration() : 0; }
QString VectorTileLayer::resultSignature() const { return state_ ? state_->resultSignature() : QString(); }
std::map<QString, QString> VectorTileLayer::storeSignatures() const {
    return state_ ? state_->storeSignatures() : std::map<QString, QString>{};
}
bool VectorTileLayer::isComplete() const { return state_ && state_->isComplete(); }
bool VectorTileLayer::isForeground() const { return state_ && state_->isForeground(); }
// Runs one pump call without waiting for the ticker. The same rules hold: nothing happens in the
// background, and the frame budget applies.
void VectorTileLayer::pumpOnce() {
    if (state_) state_->pumpRenderQueue();
}

}  // namespace vt
