// The vector tile layer on a map view, with a hand-stepped frame ticker, hand-fired timers and a
// clock moved by hand: load order, provisional renders, retries, zoom changes, configuration
// updates and the stay in the background; and pictures over a synthetic coast.

#include "layer/vector_tile_layer.h"

#include "render_test_support.h"
#include "synthetic_coast_archive.h"

#include "map_view/map_view.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"
#include "test_support.h"

#include <QCoro/QCoroSignal>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPainter>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

namespace vt {
namespace {

using namespace std::chrono_literals;
using test::polygon;
using test::square;
using vttest::mvt::Layer;

// ---------------------------------------------------------------------------------------------
// Fakes

struct FakeTicker final : LayerTicker {
    void start() override { active = true; }
    void stop() override { active = false; }
    bool isActive() const override { return active; }
    bool active = false;
};

struct PendingTimer {
    std::chrono::milliseconds delay;
    std::function<void()> action;
    bool live = true;
};

struct FakeTimer final : LayerTimer {
    explicit FakeTimer(std::shared_ptr<PendingTimer> timer) : timer(std::move(timer)) {}
    ~FakeTimer() override { timer->live = false; }
    std::shared_ptr<PendingTimer> timer;
};

// Opens and closes on the test's word; loads wait while it is closed.
class Gate : public QObject {
    Q_OBJECT
public:
    void open() {
        closed = false;
        emit opened();
    }
    bool closed = false;
signals:
    void opened();
};

// Data tiles of one land square per tile; keys can be made to fail, and every load can be held.
class FakeProvider final : public VectorTileProvider {
public:
    explicit FakeProvider(QString key, int minZoom = 0, int maxZoom = 14)
        : key_(std::move(key)), minZoom_(minZoom), maxZoom_(maxZoom) {}

    QCoro::Task<TileResponse> load(TileKey key, CancellationTokenPtr) override {
        ++loads[key.toString()];
        ++totalLoads;
        if (gate.closed) co_await qCoro(&gate, &Gate::opened);
        if (failing) co_return TileResponseError{};
        co_return TileResponseData{
            vttest::mvt::encodeTile({Layer{"earth",
                                           4096,
                                           2,
                                           {polygon({land}, {{"a", std::string("x")}}),
                                            test::points({{2048, 2048}}, {{"name", std::string("Blue Hole")}})}}})};
    }
    QString cacheKey() const override { return key_; }
    int minZoom() const override { return minZoom_; }
    int maxZoom() const override { return maxZoom_; }
    void dispose() override {}

    Gate gate;
    bool failing = false;
    std::vector<QPoint> land = square(512, 512, 3584, 3584);
    std::map<QString, int> loads;
    int totalLoads = 0;

private:
    QString key_;
    int minZoom_;
    int maxZoom_;
};

// Exposes the lifecycle hook the map view calls.
class TestLayer : public VectorTileLayer {
public:
    using VectorTileLayer::VectorTileLayer;
    void lifecycle(platform::AppLifecycle state) { lifecycleChanged(state); }
};

int uniqueNumber() {
    static int n = 0;
    return ++n;
}

std::shared_ptr<const Theme> landTheme(const char* layers = nullptr) {
    Theme theme = test::themeFrom(layers ? layers : R"([
        {"id": "bg", "type": "background", "paint": {"background-color": "#103746"}},
        {"id": "land", "type": "fill", "source": "base", "source-layer": "earth", "paint": {"fill-color": "#25333c"}}
    ])");
    // Every test renders under a signature of its own: the result caches are process-wide.
    theme.id = QStringLiteral("test-theme-%1").arg(uniqueNumber());
    return std::make_shared<const Theme>(std::move(theme));
}

struct Harness {
    explicit Harness(double zoom = 10, QSize size = {600, 400}, bool failing = false,
                     std::shared_ptr<const VectorTileLayerConfig> given = nullptr) {
        provider = std::make_shared<FakeProvider>(QStringLiteral("fake:%1").arg(uniqueNumber()));
        provider->failing = failing;
        auto config = std::make_shared<VectorTileLayerConfig>();
        config->theme = landTheme();
        config->providers =
            std::make_shared<const TileProviders>(TileProviders::Map{{QStringLiteral("base"), provider}});
        if (given) config = std::make_shared<VectorTileLayerConfig>(*given);
        environment.makeTicker = [this](std::function<void()>) -> std::unique_ptr<LayerTicker> {
            auto ticker = std::make_unique<FakeTicker>();
            this->ticker = ticker.get();
            return ticker;
        };
        environment.startTimer = [this](std::chrono::milliseconds delay,
                                        std::function<void()> action) -> std::unique_ptr<LayerTimer> {
            auto timer = std::make_shared<PendingTimer>(PendingTimer{delay, std::move(action)});
            timers.push_back(timer);
            return std::make_unique<FakeTimer>(timer);
        };
        environment.clock = [this] { return now; };
        environment.rasterize = [this](const DisplayTileData& data, const Theme& theme, double ratio, double z) {
            rendered.push_back(data.key);
            now += rasterCost;
            return TileRasterizer::rasterize(data, theme, ratio, z);
        };
        environment.workerFactory = threadWorkerFactory();
        environment.expectRasters = [this](int imageSize, int count) { expectations.push_back({imageSize, count}); };

        platform::MapOptions options;
        options.initialCentre = {43.05, 6.1};
        options.initialZoom = zoom;
        view = std::make_unique<platform::MapView>(options);
        view->resize(size);
        view->show();
        layer = static_cast<TestLayer*>(view->addLayer(std::make_unique<TestLayer>(config, environment)));
    }

    ~Harness() { view.reset(); }

    // Waits until no load is outstanding: every current tile is rendered or has its job queued.
    bool settled(int timeoutMs = 10000) {
        return thxtest::waitUntil(
            [&] {
                const auto tiles = layer->currentTiles();
                return !tiles.empty() && std::all_of(tiles.begin(), tiles.end(),
                                                     [](const DisplayTileInfo& t) { return t.sources.has_value(); });
            },
            timeoutMs);
    }

    // Steps frames until the queue is empty; false when it does not empty within `frames` frames.
    bool pumpAll(int frames = 200) {
        for (int i = 0; i < frames && layer->queuedJobs() > 0; ++i) layer->pumpOnce();
        return layer->queuedJobs() == 0;
    }

    int liveTimers() const {
        return int(std::count_if(timers.begin(), timers.end(), [](const auto& t) { return t->live; }));
    }

    void fireTimers() {
        const auto pending = timers;
        for (const auto& timer : pending) {
            if (!timer->live) continue;
            timer->live = false;
            timer->action();
        }
    }

    void zoomTo(double zoom) { view->controller()->move(view->camera().centre, zoom); }

    std::shared_ptr<FakeProvider> provider;
    VectorTileLayerEnvironment environment;
    FakeTicker* ticker = nullptr;
    std::vector<std::shared_ptr<PendingTimer>> timers;
    ClockTime now{};
    std::chrono::microseconds rasterCost{0};
    std::vector<TileKey> rendered;
    // What the layer told of the rasterizations to come: image size and number of tiles.
    std::vector<std::pair<int, int>> expectations;
    std::unique_ptr<platform::MapView> view;
    TestLayer* layer = nullptr;
};

double distanceFromGridCentre(const TileKey& key, const std::vector<DisplayTileInfo>& tiles) {
    std::int64_t minX = INT64_MAX, maxX = INT64_MIN, minY = INT64_MAX, maxY = INT64_MIN;
    for (const auto& t : tiles) {
        minX = std::min(minX, t.key.x), maxX = std::max(maxX, t.key.x);
        minY = std::min(minY, t.key.y), maxY = std::max(maxY, t.key.y);
    }
    const double dx = key.x - (minX + maxX) / 2.0;
    const double dy = key.y - (minY + maxY) / 2.0;
    return dx * dx + dy * dy;
}

// ---------------------------------------------------------------------------------------------
// Loading and the pump

TEST(VectorTileLayer, RendersNearestFirstWithinTheFrameBudgetAndPanLoadsOnlyTheNewColumn) {
    Harness h;
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.ticker->isActive());
    const auto tiles = h.layer->currentTiles();
    ASSERT_GE(tiles.size(), 12u);

    // Raster jobs of 3 ms: a frame runs two (the second starts below 4 ms), never fewer than one.
    h.rasterCost = 3ms;
    h.layer->pumpOnce();
    EXPECT_EQ(h.rendered.size(), 2u);
    h.rasterCost = 10ms;
    h.layer->pumpOnce();
    EXPECT_EQ(h.rendered.size(), 3u);
    h.rasterCost = 0ms;
    ASSERT_TRUE(h.pumpAll());
    EXPECT_FALSE(h.ticker->isActive());
    ASSERT_EQ(h.rendered.size(), tiles.size());
    for (std::size_t i = 1; i < h.rendered.size(); ++i) {
        EXPECT_LE(distanceFromGridCentre(h.rendered[i - 1], tiles), distanceFromGridCentre(h.rendered[i], tiles))
            << h.rendered[i].toString().toStdString();
    }
    EXPECT_TRUE(h.layer->isComplete());

    // Pan by exactly one tile: the overlapping slots stay, only the new column renders.
    const auto before = h.layer->currentTiles();
    h.rendered.clear();
    h.view->panBy(QPointF(-256, 0));
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    std::set<std::int64_t> columns;
    for (const auto& key : h.rendered) columns.insert(key.x);
    EXPECT_EQ(columns.size(), 1u);
    EXPECT_EQ(
        *columns.begin(),
        std::max_element(before.begin(), before.end(), [](auto& a, auto& b) { return a.key.x < b.key.x; })->key.x + 1);
}

TEST(VectorTileLayer, TellsHowManyTilesItIsAboutToRasterizeAndWhenItIsDone) {
    Harness h;
    ASSERT_TRUE(h.settled());
    const int size = TileRasterizer::imageSize(h.view->devicePixelRatioF());
    const auto tiles = h.layer->currentTiles();
    using Expectations = std::vector<std::pair<int, int>>;
    EXPECT_EQ(h.expectations, (Expectations{{size, int(tiles.size())}}));
    ASSERT_TRUE(h.pumpAll());
    EXPECT_EQ(h.expectations.back(), std::make_pair(size, 0));

    // A pan by one tile expects the new column; panning back serves the old one from the rendered
    // results, so nothing is expected.
    std::set<std::int64_t> rows;
    for (const auto& t : tiles) rows.insert(t.key.y);
    h.expectations.clear();
    h.view->panBy(QPointF(-256, 0));
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    EXPECT_EQ(h.expectations, (Expectations{{size, int(rows.size())}, {size, 0}}));
    h.expectations.clear();
    h.rendered.clear();
    h.view->panBy(QPointF(256, 0));
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    EXPECT_TRUE(h.rendered.empty());
    EXPECT_TRUE(std::none_of(h.expectations.begin(), h.expectations.end(), [](const auto& e) { return e.second > 0; }));
}

TEST(VectorTileLayer, ProvisionalRendersFromAncestorsNeverOvertakeFinalOnes) {
    Harness h(10);
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());

    // Zoom 11 needs zoom-10 data; the zoom-9 data in memory stands in while it loads.
    h.provider->gate.closed = true;
    h.rendered.clear();
    h.zoomTo(11);
    const auto tiles = h.layer->currentTiles();
    ASSERT_FALSE(tiles.empty());
    ASSERT_EQ(h.layer->queuedJobs(), tiles.size());  // provisional jobs, queued within the grid update
    ASSERT_TRUE(h.pumpAll());
    for (const auto& t : h.layer->currentTiles()) {
        EXPECT_TRUE(t.provisional) << t.key.toString().toStdString();
        EXPECT_EQ(t.state, TileState::loading);
    }

    // Final jobs arrive; a provisional job made now for a tile with a final job queued is dropped,
    // so every tile renders exactly once more, finally.
    h.rendered.clear();
    h.provider->gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return h.layer->queuedJobs() == tiles.size(); }));
    ASSERT_TRUE(h.pumpAll());
    std::set<QString> once;
    for (const auto& key : h.rendered) EXPECT_TRUE(once.insert(key.toString()).second) << key.toString().toStdString();
    EXPECT_EQ(once.size(), tiles.size());
    for (const auto& t : h.layer->currentTiles()) {
        EXPECT_FALSE(t.provisional);
        EXPECT_EQ(t.state, TileState::ready);
    }
}

TEST(VectorTileLayer, FailedTileIsRetriedFourTimesSixteenSecondsApartThenLeft) {
    Harness h(10, {200, 200}, true);
    ASSERT_TRUE(h.settled());
    const auto count = h.layer->currentTiles().size();
    for (int attempt = 1; attempt <= VectorTileLayer::kMaxRetries; ++attempt) {
        ASSERT_TRUE(thxtest::waitUntil([&] { return std::size_t(h.liveTimers()) == count; })) << attempt;
        for (const auto& timer : h.timers) {
            if (timer->live) {
                EXPECT_EQ(timer->delay, 16000ms);
            }
        }
        for (const auto& t : h.layer->currentTiles()) EXPECT_EQ(t.retries, attempt);
        h.now += 16s;  // past the byte loader's 15 s pause after a failure
        const int loadsBefore = h.provider->totalLoads;
        h.fireTimers();
        ASSERT_TRUE(thxtest::waitUntil([&] {
            return h.provider->totalLoads > loadsBefore && h.liveTimers() == (attempt < 4 ? int(count) : 0);
        })) << attempt;
    }
    // After the fourth retry nothing more is scheduled; the tile keeps its render of no data,
    // which is shown but never cached.
    EXPECT_EQ(h.liveTimers(), 0);
    ASSERT_TRUE(h.pumpAll());
    for (const auto& t : h.layer->currentTiles()) {
        EXPECT_EQ(t.retries, 4);
        EXPECT_EQ(t.sources, std::set<QString>{});
        EXPECT_TRUE(t.hasImage);  // the background
    }
    for (const auto& [key, loads] : h.provider->loads) EXPECT_EQ(loads, 5) << key.toStdString();

    // A retry that succeeds changes the sources, renders completely and schedules nothing further.
    auto fresh = std::make_shared<VectorTileLayerConfig>(*h.layer->configuration());
    fresh->theme = landTheme();
    h.provider->failing = true;
    h.layer->setConfiguration(fresh);
    ASSERT_TRUE(thxtest::waitUntil([&] { return std::size_t(h.liveTimers()) == count; }));
    h.provider->failing = false;
    h.now += 16s;
    h.fireTimers();
    ASSERT_TRUE(thxtest::waitUntil([&] {
        const auto tiles = h.layer->currentTiles();
        return std::all_of(tiles.begin(), tiles.end(),
                           [](const auto& t) { return t.sources == std::set<QString>{QStringLiteral("base")}; });
    }));
    EXPECT_EQ(h.liveTimers(), 0);
    ASSERT_TRUE(h.pumpAll());
    EXPECT_TRUE(h.layer->isComplete());
}

TEST(VectorTileLayer, ZoomingKeepsTheOldLevelUntilTheNewOneIsReady) {
    Harness h(10);
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    const auto oldLevel = h.layer->currentTiles().size();

    h.provider->gate.closed = true;
    h.zoomTo(11.3);
    auto retained = h.layer->retainedTiles();
    EXPECT_FALSE(retained.empty());
    EXPECT_LE(retained.size(), oldLevel);
    for (const auto& t : retained) EXPECT_EQ(t.key.z, 10);
    ASSERT_TRUE(h.pumpAll());  // provisional renders do not make the new level ready
    EXPECT_EQ(h.layer->retainedTiles().size(), retained.size());

    // Draws both levels meanwhile.
    QImage frame(h.view->size(), QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::red);
    QPainter painter(&frame);
    h.layer->paint(painter);
    painter.end();
    EXPECT_NE(frame.pixelColor(frame.width() / 2, frame.height() / 2), QColor(Qt::red));

    h.provider->gate.open();
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(thxtest::waitUntil([&] {
        h.layer->pumpOnce();
        return h.layer->isComplete();
    }));
    EXPECT_TRUE(h.layer->retainedTiles().empty());
}

// ---------------------------------------------------------------------------------------------
// Configuration and lifecycle

TEST(VectorTileLayer, StyleUpdateRebuildsStoresAndSignatureWhileACacheResizeKeepsTheTiles) {
    Harness h;
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    const auto generation = h.layer->storeGeneration();
    const QString signature = h.layer->resultSignature();
    EXPECT_EQ(signature,
              h.layer->configuration()->theme->id + QStringLiteral("|-1|1.0|true|null|base=") + h.provider->cacheKey());

    auto resized = std::make_shared<VectorTileLayerConfig>(*h.layer->configuration());
    resized->memoryCacheBytes = 1 << 20;
    h.layer->setConfiguration(resized);
    EXPECT_EQ(h.layer->storeGeneration(), generation);
    EXPECT_TRUE(h.layer->isComplete());
    EXPECT_EQ(h.layer->resultSignature(), signature);

    // Two style layers of one source layer, reading "a" and "b": the store prepares both.
    auto restyled = std::make_shared<VectorTileLayerConfig>(*resized);
    restyled->theme = landTheme(R"([
        {"id": "one", "type": "fill", "source": "base", "source-layer": "earth", "filter": ["==", ["get", "a"], "x"]},
        {"id": "two", "type": "line", "source": "base", "source-layer": "earth", "filter": ["==", ["get", "b"], 1]},
        {"id": "unserved", "type": "fill", "source": "other", "source-layer": "earth"}
    ])");
    h.layer->setConfiguration(restyled);
    EXPECT_EQ(h.layer->storeGeneration(), generation + 1);
    EXPECT_NE(h.layer->resultSignature(), signature);
    const auto stores = h.layer->storeSignatures();
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores.at(QStringLiteral("base")), h.provider->cacheKey() + QStringLiteral("|earth:a,b"));
    for (const auto& t : h.layer->currentTiles()) EXPECT_FALSE(t.hasImage);  // every slot made anew
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    EXPECT_TRUE(h.layer->isComplete());
}

TEST(VectorTileLayer, StayInTheBackgroundReRendersOnceOnResume) {
    Harness h;
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    const auto count = h.layer->currentTiles().size();

    // Losing the focus keeps rendering.
    h.layer->lifecycle(platform::AppLifecycle::Inactive);
    EXPECT_TRUE(h.layer->isForeground());

    h.layer->lifecycle(platform::AppLifecycle::Paused);
    h.layer->lifecycle(platform::AppLifecycle::Hidden);
    EXPECT_FALSE(h.layer->isForeground());
    h.rendered.clear();
    h.layer->lifecycle(platform::AppLifecycle::Resumed);
    EXPECT_TRUE(h.ticker->isActive());
    EXPECT_EQ(h.layer->queuedJobs(), count);  // reloaded from memory at once, cached renders dropped
    ASSERT_TRUE(h.pumpAll());
    EXPECT_EQ(h.rendered.size(), count);

    h.rendered.clear();
    h.layer->lifecycle(platform::AppLifecycle::Resumed);
    EXPECT_EQ(h.layer->queuedJobs(), 0u);

    // Work queued while in the background waits, and runs on return.
    h.layer->lifecycle(platform::AppLifecycle::Hidden);
    h.view->panBy(QPointF(-300, 0));
    ASSERT_TRUE(h.settled());
    const auto waiting = h.layer->queuedJobs();
    ASSERT_GT(waiting, 0u);
    h.layer->pumpOnce();
    EXPECT_FALSE(h.ticker->isActive());
    EXPECT_EQ(h.layer->queuedJobs(), waiting);
    h.layer->lifecycle(platform::AppLifecycle::Resumed);
    EXPECT_TRUE(h.ticker->isActive());
    ASSERT_TRUE(h.pumpAll());
    EXPECT_TRUE(h.layer->isComplete());

    // A minimised window is in the background; shown again, it re-renders once.
    h.view->showMinimized();
    ASSERT_TRUE(thxtest::waitUntil([&] { return !h.layer->isForeground(); }));
    h.rendered.clear();
    h.view->showNormal();
    ASSERT_TRUE(thxtest::waitUntil([&] { return h.layer->isForeground(); }));
    ASSERT_TRUE(h.pumpAll());
    EXPECT_EQ(h.rendered.size(), h.layer->currentTiles().size());
}

TEST(VectorTileLayer, SymbolLayersGetLabelCandidatesWhichTheResultCacheKeepsWithTheImage) {
    Harness first;
    auto config = std::make_shared<VectorTileLayerConfig>(*first.layer->configuration());
    config->theme = landTheme(R"([
        {"id": "land", "type": "fill", "source": "base", "source-layer": "earth", "paint": {"fill-color": "#25333c"}},
        {"id": "names", "type": "symbol", "source": "base", "source-layer": "earth", "layout": {"text-field": "{name}"}}
    ])");
    first.layer->setConfiguration(config);
    ASSERT_TRUE(first.settled());
    ASSERT_TRUE(first.pumpAll());
    ASSERT_TRUE(first.layer->isComplete());
    std::size_t labelled = 0;
    for (const auto& t : first.layer->currentTiles()) labelled += t.symbols > 0 ? 1 : 0;
    EXPECT_GT(labelled, 0u);

    // A second view of the same configuration shows the cached renders and their candidates at once.
    Harness second(10, {600, 400}, false, config);
    EXPECT_TRUE(second.rendered.empty());
    ASSERT_TRUE(second.pumpAll());
    EXPECT_TRUE(second.rendered.empty());
    std::size_t again = 0;
    for (const auto& t : second.layer->currentTiles()) {
        EXPECT_EQ(t.state, TileState::ready);
        again += t.symbols > 0 ? 1 : 0;
    }
    EXPECT_EQ(again, labelled);
}

TEST(VectorTileLayer, AutomaticResultBudgetAndSignatureText) {
    struct Case {
        QSizeF size;
        double ratio;
        std::int64_t bytes;
    };
    for (const Case& c : {Case{{1280, 720}, 2, 125829120}, Case{{1280, 720}, 1, 67108864},
                          Case{{2560, 1440}, 2, 268435456}, Case{{0, 0}, 2, 67108864}}) {
        EXPECT_EQ(VectorTileLayer::autoRasterCacheBytesFor(c.size, c.ratio), c.bytes) << c.size.width();
    }
    VectorTileLayerConfig config;
    Theme theme;
    theme.id = QStringLiteral("Thalassix@8#x");
    config.theme = std::make_shared<const Theme>(theme);
    config.providers = std::make_shared<const TileProviders>(
        TileProviders::Map{{QStringLiteral("b"), std::make_shared<FakeProvider>(QStringLiteral("k2"))},
                           {QStringLiteral("a"), std::make_shared<FakeProvider>(QStringLiteral("k1"))}});
    EXPECT_EQ(VectorTileLayer::signatureOf(config, 1.25), QStringLiteral("Thalassix@8#x|-1|1.25|true|null|a=k1,b=k2"));
    config.signatureFlag = false;
    EXPECT_EQ(VectorTileLayer::signatureOf(config, 2), QStringLiteral("Thalassix@8#x|-1|2.0|false|null|a=k1,b=k2"));
}

// ---------------------------------------------------------------------------------------------
// Pictures over the synthetic coast

Theme diveMapTheme() {
    QFile file(test::testDir() + QStringLiteral("/style/fixtures/dive_map_style.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return ThemeReader().read(Json::parse(file.readAll().toStdString()));
}

TEST(VectorTileLayerPictures, SyntheticCoastAtZoomsNineTwelveFifteenAndRotated) {
    auto client = std::make_shared<platform::MemoryRangeClient>(QStringLiteral("file:///coast.pmtiles"),
                                                                vttest::coast::archive(3));
    auto provider = thxtest::runTask(PmTilesVectorTileProvider::open(QStringLiteral("file:///coast.pmtiles"), client));
    auto config = std::make_shared<VectorTileLayerConfig>();
    Theme theme = diveMapTheme();
    ASSERT_EQ(theme.layers.size(), 6u);
    config->theme = std::make_shared<const Theme>(std::move(theme));
    config->providers = std::make_shared<const TileProviders>(TileProviders::Map{{QStringLiteral("base"), provider}});

    platform::MapOptions options;
    options.initialCentre = vttest::coast::kCentre;
    options.initialZoom = 9;
    platform::MapView view(options);
    view.resize(640, 400);
    view.show();
    auto* layer = static_cast<VectorTileLayer*>(view.addLayer(std::make_unique<VectorTileLayer>(config)));
    QDir().mkpath(QStringLiteral("screens"));

    struct Shot {
        double zoom;
        double rotation;
        const char* name;
    };
    for (const Shot& shot : {Shot{9, 0, "layer_coast_z9"}, Shot{12, 0, "layer_coast_z12"},
                             Shot{15, 0, "layer_coast_z15"}, Shot{12, 30, "layer_coast_z12_rotated30"}}) {
        view.controller()->moveAndRotate(vttest::coast::kCentre, shot.zoom, shot.rotation);
        ASSERT_TRUE(thxtest::waitUntil([&] { return layer->isComplete(); }, 20000)) << shot.name;
        const QImage picture = view.grab().toImage();
        // Land and sea both show: the centre lies in the harbour bay, with land to the north.
        EXPECT_NE(picture.pixelColor(320, 10), picture.pixelColor(320, 390)) << shot.name;
        ASSERT_TRUE(picture.save(QStringLiteral("screens/%1.png").arg(QLatin1String(shot.name))));
    }
}

// The included region's own tiles, turned: saved for a look, with land, sea and roads showing.
TEST(VectorTileLayerPictures, IncludedRegionTurned) {
    QDirIterator files(test::testDir() + QStringLiteral("/../../thalassix_shared/assets/map_packages"),
                       {QStringLiteral("*.pmtiles")}, QDir::Files, QDirIterator::Subdirectories);
    ASSERT_TRUE(files.hasNext());
    QFile file(files.next());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    auto client =
        std::make_shared<platform::MemoryRangeClient>(QStringLiteral("file:///region.pmtiles"), file.readAll());
    auto provider = thxtest::runTask(PmTilesVectorTileProvider::open(QStringLiteral("file:///region.pmtiles"), client));
    ASSERT_TRUE(provider);
    auto config = std::make_shared<VectorTileLayerConfig>();
    Theme theme = diveMapTheme();
    theme.id += QStringLiteral("-region-turned");
    config->theme = std::make_shared<const Theme>(std::move(theme));
    config->providers = std::make_shared<const TileProviders>(TileProviders::Map{{QStringLiteral("base"), provider}});

    platform::MapOptions options;
    // On the coast of Naama Bay: land, sea, the town's roads and buildings.
    options.initialCentre = {27.91, 34.33};
    options.initialZoom = 13.4;
    options.initialRotation = 30;
    platform::MapView view(options);
    view.resize(640, 400);
    view.show();
    auto* layer = static_cast<VectorTileLayer*>(view.addLayer(std::make_unique<VectorTileLayer>(config)));
    ASSERT_TRUE(thxtest::waitUntil([&] { return layer->isComplete(); }, 20000));
    const QImage picture = view.grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < picture.height(); y += 4) {
        for (int x = 0; x < picture.width(); x += 4) colours.insert(picture.pixel(x, y));
    }
    EXPECT_GT(colours.size(), 8u);
    QDir().mkpath(QStringLiteral("screens"));
    ASSERT_TRUE(picture.save(QStringLiteral("screens/layer_region_z13_rotated30.png")));
}

// A turned view: neighbouring tile images meet without a gap at every angle. Every tile is land from
// edge to edge, the style's background another colour: no pixel of the background may show through
// between them, at any of a sweep of angles and at a fractional zoom.
TEST(VectorTileLayerPictures, TurnedTilesMeetWithoutAGap) {
    auto provider = std::make_shared<FakeProvider>(QStringLiteral("fake:%1").arg(uniqueNumber()));
    provider->land = square(-64, -64, 4160, 4160);
    auto config = std::make_shared<VectorTileLayerConfig>();
    config->theme = landTheme(R"([
        {"id": "bg", "type": "background", "paint": {"background-color": "#ff0000"}},
        {"id": "land", "type": "fill", "source": "base", "source-layer": "earth", "paint": {"fill-color": "#0000ff"}}
    ])");
    config->providers = std::make_shared<const TileProviders>(TileProviders::Map{{QStringLiteral("base"), provider}});
    Harness h(10.37, {900, 600}, false, config);
    int shown = 0;
    for (double angle = 0; angle < 360; angle += 4.9) {
        h.view->controller()->moveAndRotate(h.view->camera().centre, 10.37, angle);
        ASSERT_TRUE(h.settled()) << angle;
        ASSERT_TRUE(h.pumpAll()) << angle;
        ASSERT_TRUE(h.layer->isComplete()) << angle;
        const QImage picture = h.view->grab().toImage().convertToFormat(QImage::Format_RGB32);
        int background = 0;
        for (int y = 0; y < picture.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(picture.constScanLine(y));
            for (int x = 0; x < picture.width(); ++x) background += qBlue(line[x]) < 128;
        }
        shown += background;
        EXPECT_EQ(background, 0) << "at " << angle << " degrees";
    }
    EXPECT_EQ(shown, 0);
}

// A turned view drawn straight into the pixels of an image gives the same picture as through the
// layer's own frame (a pixmap, as in grab), also for part of the view at an offset within a larger
// image, and writes nothing outside that part.
TEST(VectorTileLayerPictures, TurnedViewDrawnIntoAnImageMatchesTheFramedPicture) {
    Harness h(10.37, {300, 200});
    h.view->controller()->moveAndRotate(h.view->camera().centre, 10.37, 33);
    ASSERT_TRUE(h.settled());
    ASSERT_TRUE(h.pumpAll());
    const QImage framed = h.view->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(framed.size(), QSize(300, 200));

    for (const QImage::Format format : {QImage::Format_ARGB32_Premultiplied, QImage::Format_RGB32}) {
        QImage direct(300, 200, format);
        direct.fill(Qt::magenta);
        h.view->render(&direct);
        EXPECT_EQ(direct.convertToFormat(QImage::Format_ARGB32_Premultiplied), framed) << format;

        // Part of the view, its corner put at an offset: the rest of the image keeps its colour.
        QImage larger(340, 260, format);
        larger.fill(Qt::magenta);
        const QRegion part(QRect(40, 30, 200, 150));
        h.view->render(&larger, QPoint(23, 31), part);
        int outside = 0;
        int wrong = 0;
        for (int y = 0; y < larger.height(); ++y) {
            for (int x = 0; x < larger.width(); ++x) {
                const QPoint inView = QPoint(x, y) - QPoint(23, 31) + QPoint(40, 30);
                const bool drawn = part.contains(inView);
                const QRgb pixel = larger.pixel(x, y);
                if (!drawn) {
                    outside += pixel != QColor(Qt::magenta).rgb();
                } else {
                    // Shifted, the pixel centres' coordinates round apart by a level at most.
                    const QRgb want = framed.pixel(inView);
                    wrong += std::max({std::abs(qRed(pixel) - qRed(want)), std::abs(qGreen(pixel) - qGreen(want)),
                                       std::abs(qBlue(pixel) - qBlue(want))}) > 1;
                }
            }
        }
        EXPECT_EQ(outside, 0) << format;
        EXPECT_EQ(wrong, 0) << format;
    }
}

}  // namespace
}  // namespace vt

#include "vector_tile_layer_test.moc"
