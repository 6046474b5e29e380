// Labels from frame to frame: the placement memory's expiry, the throttle with an interval, fades in
// and out, a label that keeps its place through small camera moves, and one that comes back after a
// short absence without flickering.

#include "labels/label_memory.h"
#include "labels/label_painter.h"
#include "render_test_support.h"

#include <QPainter>

#include <deque>

namespace vt {
namespace {

using namespace vt::test;
using namespace std::chrono_literals;

const QSizeF kView(400, 300);

struct Frames {
    explicit Frames(const char* layersJson) : theme(themeFrom(layersJson)) {}

    SymbolInstance& add(const QString& text, double sortKey = 0) {
        SymbolInstance s;
        s.layer = std::dynamic_pointer_cast<const SymbolThemeLayer>(theme.layers.at(0));
        s.text = text;
        s.sortKey = sortKey;
        s.properties = ValueMap::emptyMap();
        instances.push_back(std::move(s));
        return instances.back();
    }

    struct Candidate {
        const SymbolInstance* instance;
        QPointF anchor;
        bool ghostOnly = false;
    };

    // One frame `elapsed` after the previous one; answers the texts drawn and keeps the picture.
    std::vector<QString> paint(const std::vector<Candidate>& candidates, std::chrono::milliseconds elapsed = 25ms) {
        std::vector<PlacedSymbol> placed;
        for (const Candidate& c : candidates) {
            PlacedSymbol p;
            p.instance = c.instance;
            p.anchor = c.anchor;
            p.ghostOnly = c.ghostOnly;
            p.order = std::int64_t(placed.size());
            placed.push_back(p);
        }
        now += elapsed;
        image = QImage(kView.toSize(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter canvas(&image);
        const auto drawn = painter.paint(canvas, now, ++revision, kView, placed, 1, 12);
        std::vector<QString> texts;
        for (const PlacedSymbol& p : drawn) texts.push_back(p.instance->text);
        return texts;
    }

    // The strongest alpha in the picture, 0..1: a label's ink is fully opaque when drawn at opacity 1.
    double inkAlpha() const {
        int best = 0;
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) best = std::max(best, qAlpha(line[x]));
        }
        return best / 255.0;
    }

    Theme theme;
    std::deque<SymbolInstance> instances;
    LabelPainter painter;
    std::int64_t revision = 0;
    ClockTime now{};
    QImage image;
};

const char* kLayer = R"([{"type": "symbol", "source": "s", "source-layer": "l",
  "layout": {"text-field": "x", "text-size": 16, "symbol-sort-key": 0},
  "paint": {"text-color": "#000000"}}])";

TEST(LabelContinuity, MemoryForgetsPositionsUnseenForMoreThan90PlacementFrames) {
    PlacementMemory memory;
    const ContinuityKey key{0, QStringLiteral("Reef"), std::nullopt};
    for (int i = 0; i < 10; ++i) memory.beginFrame(true);
    memory.sitting(key, {10, 10}).anchorChoice = QStringLiteral("top");
    for (int i = 10; i < 100; ++i) memory.beginFrame(true);  // frame 100: 90 behind
    memory.beginFrame(false);                                // 91 behind, but no pruning without placement
    EXPECT_EQ(memory.size(), 1u);
    EXPECT_EQ(memory.sitting(key, {12, 12}).anchorChoice, QStringLiteral("top"));
    for (int i = 0; i < 91; ++i) memory.beginFrame(true);
    EXPECT_EQ(memory.size(), 0u);
}

TEST(LabelContinuity, ThrottleWithAnIntervalDefersChangedRevisions) {
    PlacementThrottle throttle;
    const ClockTime t0{};
    const QSizeF size(400, 300);
    EXPECT_TRUE(throttle.shouldPlace(1, 200ms, t0, size));
    EXPECT_FALSE(throttle.shouldPlace(1, 200ms, t0 + 300ms, size));  // an unchanged revision never places
    EXPECT_FALSE(throttle.pending());
    EXPECT_FALSE(throttle.shouldPlace(2, 200ms, t0 + 50ms, size));
    EXPECT_TRUE(throttle.pending());
    EXPECT_TRUE(throttle.shouldPlace(2, 200ms, t0 + 200ms, size));
    EXPECT_FALSE(throttle.pending());
    EXPECT_TRUE(throttle.shouldPlace(3, 200ms, t0 + 210ms, QSizeF(500, 300)));  // a new canvas size
    EXPECT_TRUE(throttle.shouldPlace(4, 200ms, t0 + 100ms, QSizeF(500, 300)));  // the clock went back
    throttle.reset();
    EXPECT_TRUE(throttle.shouldPlace(4, 200ms, t0 + 110ms, QSizeF(500, 300)));
}

TEST(LabelContinuity, WithoutFadesLabelsComeAndGoAtOnce) {
    Frames f(kLayer);
    const SymbolInstance& reef = f.add(QStringLiteral("Reef"));
    EXPECT_EQ(f.paint({{&reef, {200, 150}}}), std::vector<QString>{QStringLiteral("Reef")});
    EXPECT_GT(f.inkAlpha(), 0.95);
    EXPECT_FALSE(f.painter.hasActiveFades());
    // A ghost candidate has no effect without fades.
    EXPECT_TRUE(f.paint({{&reef, {200, 150}, true}}).empty());
    EXPECT_FALSE(f.painter.hasActiveFades());
}

TEST(LabelContinuity, ASittingLabelStaysThroughSmallCameraMoves) {
    Frames f(kLayer);
    const SymbolInstance& reef = f.add(QStringLiteral("Reef Point"), 5);
    const SymbolInstance& wreck = f.add(QStringLiteral("Wreck Bay"), 1);  // would claim the space first
    EXPECT_EQ(f.paint({{&reef, {200, 150}}}), std::vector<QString>{QStringLiteral("Reef Point")});
    for (int step = 1; step <= 5; ++step) {
        const QPointF pan(3.0 * step, -2.0 * step);
        EXPECT_EQ(f.paint({{&wreck, QPointF(205, 152) + pan}, {&reef, QPointF(200, 150) + pan}}),
                  std::vector<QString>{QStringLiteral("Reef Point")})
            << "step " << step;
    }
}

TEST(LabelContinuity, LabelsFadeInAndOut) {
    Frames f(kLayer);
    f.painter.fadeDuration = 100ms;
    const SymbolInstance& reef = f.add(QStringLiteral("Reef"));
    // Frames 25 ms apart rise by a quarter; the first frame shows a new label at once at 1/8.
    const std::vector<double> rising{0.125, 0.25, 0.5, 0.75, 1, 1};
    for (std::size_t i = 0; i < rising.size(); ++i) {
        EXPECT_EQ(f.paint({{&reef, {200, 150}}}), std::vector<QString>{QStringLiteral("Reef")});
        EXPECT_NEAR(f.inkAlpha(), rising[i], 0.03) << "frame " << i;
        EXPECT_EQ(f.painter.hasActiveFades(), i < 4) << "frame " << i;
    }
    // Dropped: it fades out over the next frames and is then gone.
    const std::vector<double> falling{0.75, 0.5, 0.25};
    const SymbolInstance& other = f.add(QStringLiteral("Elsewhere"));
    for (double expected : falling) {
        f.paint({{&reef, {200, 150}, true}, {&other, {40, 40}}});
        // Only the stand-in of the fading label is translucent; the other label rises on its own.
        EXPECT_TRUE(f.painter.hasActiveFades());
        const QImage picture = f.image.copy(150, 120, 100, 60);
        int best = 0;
        for (int y = 0; y < picture.height(); ++y) {
            for (int x = 0; x < picture.width(); ++x) best = std::max(best, qAlpha(picture.pixel(x, y)));
        }
        EXPECT_NEAR(best / 255.0, expected, 0.03);
    }
    f.paint({{&other, {40, 40}}});
    f.paint({{&other, {40, 40}}});
    EXPECT_FALSE(f.painter.hasActiveFades());
    // A long pause finishes a fade in one frame.
    EXPECT_EQ(f.paint({}, 10s), std::vector<QString>{});
    EXPECT_FALSE(f.painter.hasActiveFades());
}

TEST(LabelContinuity, ALabelComesBackAfterAShortAbsenceWithoutFlicker) {
    Frames f(kLayer);
    f.painter.fadeDuration = 100ms;
    const SymbolInstance& reef = f.add(QStringLiteral("Reef"));
    const SymbolInstance& reefAgain = f.add(QStringLiteral("Reef"));  // the same label from a newer tile
    for (int i = 0; i < 5; ++i) f.paint({{&reef, {200, 150}}});
    ASSERT_NEAR(f.inkAlpha(), 1, 0.03);
    // Its tile goes: only a ghost is left, which carries the fading label at its fade value.
    EXPECT_EQ(f.paint({{&reef, {202, 150}, true}}), std::vector<QString>{QStringLiteral("Reef")});
    EXPECT_NEAR(f.inkAlpha(), 0.75, 0.03);
    // The label's new candidate takes over where the fade stands instead of starting again at 1/8.
    EXPECT_EQ(f.paint({{&reefAgain, {204, 150}}}), std::vector<QString>{QStringLiteral("Reef")});
    EXPECT_NEAR(f.inkAlpha(), 1, 0.03);
    // Gone for longer than its fade lasts, it starts again faintly.
    for (int i = 0; i < 4; ++i) f.paint({});
    EXPECT_EQ(f.paint({{&reefAgain, {204, 150}}}), std::vector<QString>{QStringLiteral("Reef")});
    EXPECT_NEAR(f.inkAlpha(), 0.125, 0.03);
    // reset forgets the fades.
    f.painter.reset();
    EXPECT_FALSE(f.painter.hasActiveFades());
}

}  // namespace
}  // namespace vt
