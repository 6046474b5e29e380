// The map view widget: input bounded by the options, layers, markers and the frame ticker.

#include "map_view/map_view.h"
#include "map_view/marker_layer.h"
#include "test_support.h"

#include <QApplication>
#include <QHelpEvent>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPointingDevice>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include <cmath>

using namespace platform;

namespace {

// The middle of the box in regionOptions(), with half a degree of room on all sides, so that small
// moves in the tests do not run into the constraint.
constexpr LatLng kKiel{54.5, 10.5};

MapOptions regionOptions() {
    MapOptions o;
    o.initialCentre = kKiel;
    o.initialZoom = 10.5;
    o.minZoom = 9;
    o.maxZoom = 15;
    o.constraint = CameraConstraint::containCentre({54.0, 10.0, 55.0, 11.0});
    return o;
}

// A view of 400 x 300 has its middle at (200, 150), and the pixel positions in the tests are
// chosen from that. The constructor uses EXPECT because the ASSERT macros need a function that
// returns void and do not compile in a constructor.
struct ShownView {
    explicit ShownView(const MapOptions& options = regionOptions()) : view(options) {
        view.resize(400, 300);
        view.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    MapView view;
};

// The delay before the release decides what follows: after 300 ms at rest the map stays put, while
// 1 ms leaves the pointer in motion and starts a fling. The stop halfway gives the view more than
// one move to follow.
void drag(QWidget* w, QPoint from, QPoint to, int releaseDelayMs) {
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    QTest::mouseMove(w, (from + to) / 2, 10);
    QTest::mouseMove(w, to, 10);
    QTest::mouseRelease(w, Qt::LeftButton, {}, to, releaseDelayMs);
}

// The angle is in eighths of a degree, as Qt reports it, so 120 is one notch of a common wheel.
// The event is sent directly, so its effect is there when the call returns.
void wheel(QWidget* w, QPointF pos, int angle) {
    QWheelEvent e(pos, w->mapToGlobal(pos), {}, {0, angle}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

void nativeGesture(QWidget* w, Qt::NativeGestureType type, QPointF pos, double value) {
    QNativeGestureEvent e(type, QPointingDevice::primaryPointingDevice(), 2, pos, pos, w->mapToGlobal(pos), value, {});
    QApplication::sendEvent(w, &e);
}

void expectNear(const LatLng& a, const LatLng& b, double tol = 1e-7) {
    EXPECT_NEAR(a.latitude, b.latitude, tol);
    EXPECT_NEAR(a.longitude, b.longitude, tol);
}

// Records what the host hands it.
class ProbeLayer : public MapLayer {
public:
    std::vector<MapCamera> cameras;
    std::vector<AppLifecycle> lifecycles;
    std::vector<QTransform> paintTransforms;
    int paints = 0;
    int attaches = 0;
    int detaches = 0;
    QSize deviceSize;

    void paint(QPainter& painter) override {
        ++paints;
        paintTransforms.push_back(painter.worldTransform());
        deviceSize = QSize(painter.device()->width(), painter.device()->height());
    }

protected:
    // The camera at the moment of attaching becomes cameras[0], and later changes follow it, so
    // the length of the list is one plus the number of changes. It also shows that camera() can
    // already be asked inside attached().
    void attached() override { ++attaches, cameras.push_back(camera()); }
    void detached() override { ++detaches; }
    void cameraChanged(const MapCamera& c) override { cameras.push_back(c); }
    void lifecycleChanged(AppLifecycle state) override { lifecycles.push_back(state); }
};

// The 36 pixel edge matters to the marker tests: an upright icon reaches 18 pixels from its centre
// along the axes and about 25.5 at its corners.
QIcon solidIcon(QColor colour) {
    QPixmap pixmap(36, 36);
    pixmap.fill(colour);
    return QIcon(pixmap);
}

}  // namespace

TEST(MapView, StartsAtTheInitialCameraOfItsOptions) {
    MapOptions o = regionOptions();
    o.initialRotation = 15;
    MapController controller;
    // The view works with the controller it is given, which is declared first and so outlives it.
    // The options must therefore reach that controller's camera, and the widget's size becomes its
    // viewport.
    MapView view(o, &controller);
    view.resize(320, 200);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_EQ(view.controller(), &controller);
    EXPECT_EQ(controller.camera().centre, kKiel);
    EXPECT_EQ(controller.camera().zoom, 10.5);
    EXPECT_EQ(controller.camera().rotation, 15);
    EXPECT_EQ(controller.camera().viewportSize, QSizeF(320, 200));
}

TEST(MapView, DragKeepsTheGrabbedPointUnderThePointer) {
    for (double rotation : {0.0, 90.0, 33.0}) {
        ShownView s;
        s.view.controller()->rotate(rotation);
        const MapCamera before = s.view.camera();
        const QPoint from(200, 150), to(240, 120);
        drag(&s.view, from, to, 300);  // held still before the release: no fling
        // The place that lay under the press in the old camera must lie under the release point in
        // the new one. Repeating this at 33 and 90 degrees catches a pan that forgets to turn the
        // pointer's movement into map directions.
        expectNear(s.view.camera().screenToLatLng(to), before.screenToLatLng(from));
        EXPECT_EQ(s.view.camera().zoom, before.zoom);
        EXPECT_FALSE(FrameTicker::clockRunning()) << rotation;
    }
}

TEST(MapView, DragAndFlingStopAtTheConstraint) {
    ShownView s;
    // Pull the map far down and to the right: the centre heads north-west, past the box.
    drag(&s.view, {10, 10}, {390, 290}, 300);
    // At zoom 10.5 half a degree of longitude is about 515 pixels and half a degree of latitude
    // near 890, so a single drag of 380 by 280 does not reach the corner. The repeats get there
    // and then go on pushing against it.
    for (int i = 0; i < 30; ++i) drag(&s.view, {10, 10}, {390, 290}, 300);
    EXPECT_EQ(s.view.camera().centre, (LatLng{55.0, 10.0}));

    // A quick release flings on in the direction of the drag, then comes to rest.
    s.view.controller()->move(kKiel, 10.5);
    drag(&s.view, {300, 150}, {260, 150}, 1);
    // Read before the event loop runs again, so that it holds the position at the release, without
    // any frame of the fling.
    const double afterDrag = s.view.camera().centre.longitude;
    ASSERT_TRUE(FrameTicker::clockRunning());
    ASSERT_TRUE(thxtest::waitUntil([] { return !FrameTicker::clockRunning(); }));
    // The pointer moved left, which carries the centre east, so the fling has to increase the
    // longitude further.
    EXPECT_GT(s.view.camera().centre.longitude, afterDrag);

    // A fling towards the edge ends on the edge.
    s.view.controller()->move({54.5, 10.999}, 10.5);
    drag(&s.view, {300, 150}, {200, 150}, 1);
    ASSERT_TRUE(thxtest::waitUntil([] { return !FrameTicker::clockRunning(); }));
    // The start was 0.001 degrees from the edge, about one pixel, so both drag and fling press
    // against it. The exact comparison shows that the centre rests on the limit itself.
    EXPECT_EQ(s.view.camera().centre.longitude, 11.0);
}

TEST(MapView, WheelZoomsAboutTheCursorWithinTheLimits) {
    struct Case {
        double startZoom;
        int angle;
        double expectedZoom;
    };
    // One notch of 120 is half a zoom level, so -240 takes 10.5 to 9.5. From 14.8 a notch would
    // reach 15.3 and stops at 15, and from 9.2 it would reach 8.7 and stops at 9.
    const Case cases[] = {
        {10.5, 120, 11.0}, {10.5, -240, 9.5}, {14.8, 120, 15.0}, {15.0, 360, 15.0}, {9.2, -120, 9.0}, {12, 0, 12},
    };
    for (const Case& c : cases) {
        ShownView s;
        s.view.controller()->move(kKiel, c.startZoom);
        const QPointF cursor(320, 60);
        const LatLng underCursor = s.view.camera().screenToLatLng(cursor);
        wheel(&s.view, cursor, c.angle);
        EXPECT_DOUBLE_EQ(s.view.camera().zoom, c.expectedZoom) << c.startZoom << " " << c.angle;
        // This must hold for the clipped cases too: the centre has to be shifted for the zoom that
        // was reached, not for the one asked for, or the map would slide at the limits.
        expectNear(s.view.camera().screenToLatLng(cursor), underCursor);
    }
}

TEST(MapView, DoubleClickGesturesAndKeysMoveTheCamera) {
    ShownView s;
    const QPoint point(100, 220);
    const LatLng target = s.view.camera().screenToLatLng(point);
    QTest::mouseDClick(&s.view, Qt::LeftButton, {}, point);
    // The release ends the held second press. Without movement in between, the double click zooms
    // in by one level, from 10.5 to 11.5.
    QTest::mouseRelease(&s.view, Qt::LeftButton, {}, point);
    EXPECT_DOUBLE_EQ(s.view.camera().zoom, 11.5);
    expectNear(s.view.camera().screenToLatLng(point), target);
    // Dragging the held second press zooms about where it began: down in, up out, within the limits.
    struct ZoomDrag {
        int dy;
        double expectedZoom;
    };
    // 120 pixels make one level, so -60 gives 11.5 - 0.5 = 11 and 1200 would give 21.5 but stops
    // at 15. The full level of a plain double click is not added once the pointer has been
    // dragged.
    for (const ZoomDrag& z : {ZoomDrag{-60, 11.0}, ZoomDrag{120, 12.5}, ZoomDrag{1200, 15.0}, ZoomDrag{-1200, 9.0}}) {
        s.view.controller()->move(kKiel, 11.5);
        const LatLng held = s.view.camera().screenToLatLng(point);
        QTest::mouseDClick(&s.view, Qt::LeftButton, {}, point);
        QTest::mouseMove(&s.view, point + QPoint(0, z.dy / 2));
        QTest::mouseMove(&s.view, point + QPoint(0, z.dy));
        QTest::mouseRelease(&s.view, Qt::LeftButton, {}, point + QPoint(0, z.dy));
        EXPECT_DOUBLE_EQ(s.view.camera().zoom, z.expectedZoom) << z.dy;
        expectNear(s.view.camera().screenToLatLng(point), held);
    }

    // Pinch and rotation keep the gesture's centre in place.
    s.view.controller()->move(kKiel, 11.5);
    const QPointF centre(250, 100);
    const LatLng pinched = s.view.camera().screenToLatLng(centre);
    nativeGesture(&s.view, Qt::ZoomNativeGesture, centre, 1.0);  // scale x2: one level
    EXPECT_NEAR(s.view.camera().zoom, 12.5, 1e-12);
    nativeGesture(&s.view, Qt::RotateNativeGesture, centre, 30);
    EXPECT_DOUBLE_EQ(s.view.camera().rotation, 30);
    expectNear(s.view.camera().screenToLatLng(centre), pinched);
    // The value is added to a scale of 1, so 100 asks for log2(101), about 6.7 levels, which from
    // 12.5 runs past the limit of 15.
    nativeGesture(&s.view, Qt::ZoomNativeGesture, centre, 100);
    EXPECT_DOUBLE_EQ(s.view.camera().zoom, 15);

    // Arrow keys pan by a fixed screen step: Right shows what lies to the right.
    s.view.controller()->moveAndRotate(kKiel, 10.5, 0);
    // World pixels of two cameras can be compared here because the zoom stays the same, and with
    // rotation 0 a screen step equals a world step. World y grows southwards, so the Up key lowers
    // it.
    const QPointF start = s.view.camera().centrePoint();
    QTest::keyClick(&s.view, Qt::Key_Right);
    EXPECT_NEAR(s.view.camera().centrePoint().x() - start.x(), MapView::kKeyPanStep, 1e-6);
    QTest::keyClick(&s.view, Qt::Key_Up);
    EXPECT_NEAR(s.view.camera().centrePoint().y() - start.y(), -MapView::kKeyPanStep, 1e-6);
}

// A drag that turns: press at `from`, move through `via`, release at the last point.
void turnDrag(QWidget* w, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, bool secondPress,
              const std::vector<QPoint>& path) {
    // A double click here stands for the second press still being held, so the turn must also work
    // when it begins with one.
    if (secondPress) {
        QTest::mouseDClick(w, button, modifiers, path.front());
    } else {
        QTest::mousePress(w, button, modifiers, path.front());
    }
    for (std::size_t i = 1; i < path.size(); ++i) QTest::mouseMove(w, path[i]);
    QTest::mouseRelease(w, button, modifiers, path.back());
}

// The point at `degrees` clockwise from east on a circle of `radius` about the 400 x 300 view's centre.
QPoint around(double degrees, double radius = 100) {
    const double r = degrees * 3.14159265358979323846 / 180;
    // Rounding to whole pixels shifts the angle by a fraction of a degree at radius 100, hence the
    // 0.5 tolerances. The points at 0, 90 and 180 degrees fall exactly on pixels.
    return QPoint(200 + int(std::lround(radius * std::cos(r))), 150 + int(std::lround(radius * std::sin(r))));
}

TEST(MapView, RightOrControlDragTurnsTheMapAboutItsCentre) {
    struct Case {
        Qt::MouseButton button;
        Qt::KeyboardModifiers modifiers;
        bool secondPress;
        const char* name;
    };
    for (const Case& c :
         {Case{Qt::RightButton, {}, false, "right drag"}, Case{Qt::LeftButton, Qt::ControlModifier, false, "Ctrl drag"},
          Case{Qt::RightButton, {}, true, "right double click, held"},
          Case{Qt::LeftButton, Qt::ControlModifier, true, "Ctrl double click, held"}}) {
        ShownView s;
        // The view takes ownership and hands back a base pointer, so the cast is valid just
        // because a MarkerLayer was passed in, and the pointer lasts as long as the layer stays in
        // the view.
        auto* markers = static_cast<MarkerLayer*>(s.view.addLayer(std::make_unique<MarkerLayer>()));
        const LatLng east = s.view.camera().screenToLatLng(around(0));
        markers->setMarkers({{east, solidIcon(Qt::red), "east", {}}});
        const MapCamera before = s.view.camera();

        // A quarter turn clockwise, the pointer sweeping from east to south about the centre.
        turnDrag(&s.view, c.button, c.modifiers, c.secondPress, {around(0), around(30), around(60), around(90)});
        // The tolerance can be this tight although the points at 30 and 60 degrees are rounded:
        // their errors cancel in the sum, and the first and last points are exact.
        EXPECT_NEAR(s.view.camera().rotation, 90, 1e-9) << c.name;
        EXPECT_EQ(s.view.camera().centre, before.centre) << c.name;
        EXPECT_EQ(s.view.camera().zoom, before.zoom) << c.name;
        // What lay east of the centre now lies south of it, marker and all.
        expectNear(s.view.camera().screenToLatLng(around(90)), east, 1e-6);
        EXPECT_EQ(markers->markerAt(around(90)), 0) << c.name;
        EXPECT_EQ(markers->markerAt(around(0)), -1) << c.name;
        const QImage image = s.view.grab().toImage();
        // The grabbed image is measured in device pixels, so the widget position is multiplied by
        // the pixel ratio before the colour is read.
        const QColor drawn = image.pixelColor(around(90) * image.devicePixelRatio());
        EXPECT_TRUE(drawn.red() > 200 && drawn.green() < 60 && drawn.blue() < 60) << c.name;

        // A sweep across west, where the pointer's angle jumps from 180 to -180, turns on smoothly.
        turnDrag(&s.view, c.button, c.modifiers, false, {around(150), around(180), around(-150)});
        // The sweep from 150 over 180 to -150 is 60 degrees clockwise, added to the 90 already
        // turned.
        EXPECT_NEAR(s.view.camera().rotation, 150, 0.5) << c.name;
        EXPECT_EQ(s.view.camera().centre, before.centre) << c.name;
    }

    // A plain left drag still pans and does not turn; passing over the centre does not spin the map.
    ShownView s;
    drag(&s.view, {300, 150}, {100, 150}, 200);
    EXPECT_EQ(s.view.camera().rotation, 0);
    EXPECT_NE(s.view.camera().centre, regionOptions().initialCentre);
    const MapCamera panned = s.view.camera();
    // One or two pixels from the centre a tiny movement swings the pointer's angle by up to half a
    // turn. None of that may count, nor may arriving on the far side at (100, 150) count as a half
    // turn.
    turnDrag(&s.view, Qt::RightButton, {}, false, {around(0), {201, 151}, {199, 150}, around(180, 2), around(180)});
    EXPECT_EQ(s.view.camera().rotation, 0);
    EXPECT_EQ(s.view.camera().centre, panned.centre);
}

TEST(MapView, ATurnEndingNearNorthSnapsBackToNorth) {
    // From a start rotation the pointer sweeps `sweep` degrees; the map rests at `rests`.
    struct Case {
        double start;
        double sweep;
        double rests;
    };
    // The limit for snapping lies between 6.5 and 8 degrees from north, on both sides. It applies
    // to where the map ends, not to how far it turned: 90 - 84 = 6 and 300 + 54 = 354 both snap,
    // while 345 stays.
    for (const Case& c : {Case{0, 6.5, 0}, Case{0, -6.5, 0}, Case{0, 8, 8}, Case{0, -8, 352}, Case{90, -84, 0},
                          Case{300, 54, 0}, Case{300, 45, 345}, Case{20, -13.5, 0}}) {
        ShownView s;
        s.view.controller()->rotate(c.start);
        QTest::mousePress(&s.view, Qt::RightButton, {}, around(0));
        QTest::mouseMove(&s.view, around(c.sweep / 2));
        QTest::mouseMove(&s.view, around(c.sweep));
        // While the button is held the map follows the pointer exactly; the snap waits for the release.
        EXPECT_NEAR(s.view.camera().rotation, std::fmod(c.start + c.sweep + 360, 360), 0.5)
            << c.start << " " << c.sweep;
        QTest::mouseRelease(&s.view, Qt::RightButton, {}, around(c.sweep));
        EXPECT_NEAR(s.view.camera().rotation, c.rests, 0.5) << c.start << " " << c.sweep;
        // The tolerance above would accept a map that is almost north, so a snap is also checked
        // to give exactly 0.
        if (c.rests == 0) EXPECT_EQ(s.view.camera().rotation, 0);
    }

    // A touchpad's rotation snaps when its gesture ends, and only a gesture that turned.
    ShownView s;
    const QPointF at(250, 100);
    nativeGesture(&s.view, Qt::BeginNativeGesture, at, 0);
    nativeGesture(&s.view, Qt::RotateNativeGesture, at, 4);
    nativeGesture(&s.view, Qt::RotateNativeGesture, at, 2);
    // The two turns add up to 6 degrees, which is within snapping range, yet the map keeps
    // following until the end event arrives.
    EXPECT_DOUBLE_EQ(s.view.camera().rotation, 6);
    nativeGesture(&s.view, Qt::EndNativeGesture, at, 0);
    EXPECT_EQ(s.view.camera().rotation, 0);
    nativeGesture(&s.view, Qt::BeginNativeGesture, at, 0);
    nativeGesture(&s.view, Qt::RotateNativeGesture, at, -20);
    nativeGesture(&s.view, Qt::EndNativeGesture, at, 0);
    EXPECT_DOUBLE_EQ(s.view.camera().rotation, 340);
    s.view.controller()->rotate(5);
    nativeGesture(&s.view, Qt::BeginNativeGesture, at, 0);
    nativeGesture(&s.view, Qt::ZoomNativeGesture, at, 0.5);
    nativeGesture(&s.view, Qt::EndNativeGesture, at, 0);
    // The 5 degrees were set through the controller and the gesture merely zoomed, so its end must
    // leave the rotation alone even though it is close to north.
    EXPECT_EQ(s.view.camera().rotation, 5);
}

TEST(MapView, LayerGetsTheCameraOnEveryChangeAndPaintsUnrotated) {
    ShownView s;
    auto* probe = static_cast<ProbeLayer*>(s.view.addLayer(std::make_unique<ProbeLayer>()));
    EXPECT_EQ(probe->attaches, 1);
    EXPECT_TRUE(probe->isAttached());
    EXPECT_EQ(probe->view(), &s.view);
    EXPECT_EQ(probe->devicePixelRatio(), s.view.devicePixelRatioF());
    EXPECT_EQ(probe->lifecycle(), currentAppLifecycle());
    ASSERT_EQ(probe->cameras.size(), 1u);
    EXPECT_EQ(probe->cameras.back(), s.view.camera());

    s.view.controller()->move({54.6, 10.4}, 12);
    s.view.controller()->rotate(40);
    s.view.resize(500, 260);
    wheel(&s.view, {10, 10}, 120);
    // One camera from attaching and one each from the move, the rotation, the resize and the
    // wheel. The resize is therefore at index 3.
    ASSERT_EQ(probe->cameras.size(), 5u);
    EXPECT_EQ(probe->cameras[3].viewportSize, QSizeF(500, 260));
    EXPECT_EQ(probe->cameras.back(), s.view.camera());
    EXPECT_EQ(probe->camera(), s.view.camera());

    // The repaint signal paints the view; the painter is not rotated for the layer.
    ASSERT_TRUE(thxtest::waitUntil([&] { return probe->paints > 0; }));
    const int paints = probe->paints;
    emit probe->requestRepaint();
    ASSERT_TRUE(thxtest::waitUntil([&] { return probe->paints > paints; }));
    // The map stands at 40 degrees by now, so an identity transform means that a layer has to
    // apply the rotation itself, using its camera.
    for (const QTransform& t : probe->paintTransforms) EXPECT_TRUE(t.isIdentity());
    EXPECT_EQ(probe->deviceSize, QSize(500, 260));

    // Lifecycle changes are handed on; a taken layer hears nothing more.
    emit qApp->applicationStateChanged(Qt::ApplicationHidden);
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(probe->lifecycles, (std::vector<AppLifecycle>{AppLifecycle::Hidden, AppLifecycle::Resumed}));
    // Ownership passes to `taken`, which keeps the probe alive so that it can still be inspected
    // after it has left the view.
    std::unique_ptr<MapLayer> taken = s.view.takeLayer(probe);
    ASSERT_EQ(taken.get(), probe);
    EXPECT_EQ(probe->detaches, 1);
    EXPECT_FALSE(probe->isAttached());
    s.view.controller()->move(kKiel, 10);
    EXPECT_EQ(probe->cameras.size(), 5u);
    EXPECT_TRUE(s.view.layers().empty());
}

TEST(MapView, DestroyingTheViewDetachesItsLayers) {
    int detaches = 0;
    class CountingLayer : public MapLayer {
    public:
        explicit CountingLayer(int& n) : n_(n) {}
        void paint(QPainter&) override {}
        // The view has to call this while the layer is still whole. A call from the base class's
        // destructor would no longer reach this override, and the count would stay at 0.
        void detached() override { ++n_; }
        int& n_;
    };
    {
        MapView view(regionOptions());
        view.addLayer(std::make_unique<CountingLayer>(detaches));
        view.addLayer(std::make_unique<CountingLayer>(detaches));
    }
    EXPECT_EQ(detaches, 2);
}

TEST(MarkerLayer, HitUnderTheRotatedSquareWithTooltipAndPress) {
    // Relative to a marker on the view's centre: inside the upright square only, inside the
    // square turned by 45 degrees only, and outside both.
    struct Case {
        double rotation;
        QPointF offset;
        bool hit;
    };
    // The icon reaches 18 pixels along its own axes. At 45 degrees the offset (15, 15) lies 21.2
    // along one axis and misses, while (20, 0) becomes 14.1 on both and hits. At 30 degrees (0,
    // 24) gives 12 and 20.8, a miss.
    const Case cases[] = {
        {0, {15, 15}, true}, {0, {20, 0}, false},   {45, {15, 15}, false},
        {45, {20, 0}, true}, {90, {17, -17}, true}, {30, {0, 24}, false},
    };
    for (const Case& c : cases) {
        ShownView s;
        int pressed = 0;
        auto* markers = static_cast<MarkerLayer*>(s.view.addLayer(std::make_unique<MarkerLayer>()));
        markers->setMarkers({{kKiel, solidIcon(Qt::red), "Wrack", [&] { ++pressed; }}});
        s.view.controller()->rotate(c.rotation);
        const QPointF pos = QPointF(200, 150) + c.offset;
        EXPECT_EQ(markers->markerAt(pos) == 0, c.hit) << c.rotation << " " << c.offset.x() << "," << c.offset.y();

        QHelpEvent help(QEvent::ToolTip, pos.toPoint(), s.view.mapToGlobal(pos.toPoint()));
        QApplication::sendEvent(&s.view, &help);
        EXPECT_EQ(QToolTip::isVisible() && QToolTip::text() == "Wrack", c.hit);
        // The tooltip is shared by the whole application, so one left open would still be visible
        // in the next case and could pass for a hit.
        QToolTip::hideText();

        const MapCamera before = s.view.camera();
        QTest::mouseClick(&s.view, Qt::LeftButton, {}, pos.toPoint());
        EXPECT_EQ(pressed, c.hit ? 1 : 0);
        // A click without movement leaves the camera as it was, whether it hit a marker or the
        // bare map.
        EXPECT_EQ(s.view.camera(), before);
    }
}

TEST(MarkerLayer, PressActsOnlyWhenReleasedOnTheSameMarker) {
    ShownView s;
    int first = 0, second = 0;
    auto* markers = static_cast<MarkerLayer*>(s.view.addLayer(std::make_unique<MarkerLayer>()));
    const LatLng east = s.view.camera().screenToLatLng({300, 150});
    markers->setMarkers(
        {{kKiel, solidIcon(Qt::red), "a", [&] { ++first; }}, {east, solidIcon(Qt::blue), "b", [&] { ++second; }}});
    const MapCamera before = s.view.camera();
    // A press on a marker never drags the map; sliding off to another marker presses nothing.
    drag(&s.view, {200, 150}, {300, 150}, 300);
    EXPECT_EQ(s.view.camera(), before);
    EXPECT_EQ(first + second, 0);
    // An action that replaces the markers while running is safe.
    markers->setMarkers({{kKiel, solidIcon(Qt::red), "a", [&] {
                              ++first;
                              // This clears the list that holds the very action being run, so the
                              // layer must not go back to that marker once the action returns.
                              markers->setMarkers({});
                          }}});
    QTest::mouseClick(&s.view, Qt::LeftButton, {}, {200, 150});
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(markers->markers().empty());
    // So is one that removes and deletes the whole marker layer.
    markers->setMarkers({{kKiel, solidIcon(Qt::red), "a", [&] { s.view.takeLayer(markers); }}});
    // The action discards what takeLayer returns, which deletes the layer in the middle of its own
    // release handling. After that neither layer nor view may touch it, and `markers` dangles, so
    // the check below asks the view instead.
    QTest::mouseClick(&s.view, Qt::LeftButton, {}, {200, 150});
    EXPECT_TRUE(s.view.layers().empty());
}

TEST(MarkerLayer, MarkersTurnWithTheMap) {
    ShownView s;
    auto* markers = static_cast<MarkerLayer*>(s.view.addLayer(std::make_unique<MarkerLayer>()));
    markers->setMarkers({{kKiel, solidIcon(Qt::red), {}, {}}});
    auto redAt = [&](QPoint p) {
        const QImage image = s.view.grab().toImage();
        const QColor c = image.pixelColor(p * image.devicePixelRatio());
        return c.red() > 200 && c.green() < 60 && c.blue() < 60;
    };
    // The probes sit 15 pixels out on both axes and 21 pixels out on one. The upright icon covers
    // the first and ends at 18 before the second; turned by 45 degrees its corner reaches 25.5 and
    // the two swap.
    EXPECT_TRUE(redAt({215, 165}));
    EXPECT_FALSE(redAt({221, 150}));
    s.view.controller()->rotate(45);
    EXPECT_FALSE(redAt({215, 165}));
    EXPECT_TRUE(redAt({221, 150}));
}

TEST(FrameTicker, RunsOnlyWhileSomeoneAsksForFrames) {
    std::vector<std::chrono::milliseconds> seen;
    int otherFrames = 0;
    FrameTicker other([&](std::chrono::milliseconds) { ++otherFrames; });
    // The callback refers to its own ticker and to `other`. That works because it first runs after
    // start(), when both are fully built.
    FrameTicker ticker([&](std::chrono::milliseconds elapsed) {
        seen.push_back(elapsed);
        if (seen.size() == 3) {
            ticker.stop();
            other.stop();  // a ticker stopped by another's callback gets no frame after it
        }
    });
    EXPECT_FALSE(FrameTicker::clockRunning());
    ticker.start();
    other.start();
    EXPECT_TRUE(ticker.isActive());
    ASSERT_TRUE(thxtest::waitUntil([&] { return !FrameTicker::clockRunning(); }));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_LE(seen[0], seen[1]);
    EXPECT_LE(seen[1], seen[2]);
    // `ticker` was started first and so gets its frame first in a round. In the third round it
    // stops `other` before that one's turn, which leaves `other` with two frames.
    EXPECT_EQ(otherFrames, 2);
    EXPECT_FALSE(ticker.isActive());

    // A ticker deleted while subscribed leaves the clock alone.
    auto doomed = std::make_unique<FrameTicker>([](std::chrono::milliseconds) {});
    doomed->start();
    EXPECT_TRUE(FrameTicker::clockRunning());
    // Destroying the ticker must also end its subscription. It was the last one, so the shared
    // clock stops; otherwise the clock would go on calling a deleted object.
    doomed.reset();
    EXPECT_FALSE(FrameTicker::clockRunning());
}
