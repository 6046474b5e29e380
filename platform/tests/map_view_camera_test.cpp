// Projection, camera geometry and the controller's bounds.

#include "map_view/map_controller.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform;

namespace {

// The default 800 x 600 viewport puts the middle of the view at (400, 300), which the screen
// positions expected further down rely on.
MapCamera cameraAt(LatLng centre, double zoom, double rotation = 0, QSizeF size = {800, 600}) {
    MapCamera c;
    c.centre = centre;
    c.zoom = zoom;
    c.rotation = rotation;
    c.viewportSize = size;
    return c;
}

}  // namespace

// World pixels start at the north-west corner and grow east and south, and the world is a square
// of 256 * 2^zoom pixels a side. At zoom 2 that is 1024, so {0, 0} lands on (512, 512). At zoom 0
// longitude 90 gives x = 128 + 64 = 192.
TEST(MapProjection, KnownWorldPixels) {
    struct Case {
        LatLng point;
        double zoom;
        QPointF world;
    };
    const Case cases[] = {
        {{0, 0}, 0, {128, 128}},
        {{0, 0}, 2, {512, 512}},
        {{kMaxLatitude, -180}, 5, {0, 0}},
        {{-kMaxLatitude, 180}, 1, {512, 512}},
        {{45, 90}, 0, {192, 92.08966}},
        {{0, 0}, 0.5, {128 * std::sqrt(2.0), 128 * std::sqrt(2.0)}},
        // Beyond the Mercator limit the point lands on the world's edge.
        {{89.9, 0}, 0, {128, 0}},
        {{-90, 0}, 1, {256, 512}},
    };
    for (const Case& c : cases) {
        const QPointF w = project(c.point, c.zoom);
        // The expected y of 92.08966 is itself rounded to five decimals, so a tolerance much below
        // 1e-4 would test that rounding and not the projection.
        EXPECT_NEAR(w.x(), c.world.x(), 1e-4) << c.point.latitude << "," << c.point.longitude << " z" << c.zoom;
        EXPECT_NEAR(w.y(), c.world.y(), 1e-4) << c.point.latitude << "," << c.point.longitude << " z" << c.zoom;
    }
}

TEST(MapProjection, RoundTripsOverPointsAndZooms) {
    const LatLng points[] = {
        {0, 0},     {54.3233, 10.1228}, {-33.8688, 151.2093}, {kMaxLatitude, -180}, {-85.05, 179.999}, {12.5, -70.01},
        {89.9, 20}, {-90, -45}};
    const double zooms[] = {0, 3.7, 10.5, 15, 22};
    for (const LatLng& p : points) {
        // Projection flattens latitudes beyond the Mercator limit onto the edge, so the inverse
        // cannot bring them back: 89.9 returns as kMaxLatitude and -90 as -kMaxLatitude. Longitude
        // has no such loss, and -180 must come back as -180, not as 180.
        const double expectedLat = std::max(-kMaxLatitude, std::min(p.latitude, kMaxLatitude));
        for (double z : zooms) {
            const LatLng back = unproject(project(p, z), z);
            EXPECT_NEAR(back.latitude, expectedLat, 1e-9) << p.latitude << " z" << z;
            EXPECT_NEAR(back.longitude, p.longitude, 1e-9) << p.longitude << " z" << z;
        }
    }
}

TEST(MapCamera, EqualityIsExactOverEveryMember) {
    const MapCamera base = cameraAt({54.3, 10.1}, 10.5, 30);
    EXPECT_EQ(base, cameraAt({54.3, 10.1}, 10.5, 30));
    const std::function<void(MapCamera&)> changes[] = {
        [](MapCamera& c) { c.centre.latitude += 1e-9; },
        [](MapCamera& c) { c.centre.longitude -= 1e-9; },
        [](MapCamera& c) { c.zoom += 1e-9; },
        [](MapCamera& c) { c.rotation = 30.000001; },
        [](MapCamera& c) { c.viewportSize.setWidth(800.0000001); },  // a fuzzy size comparison would miss this
        [](MapCamera& c) { c.viewportSize.setHeight(601); },
    };
    // Each change works on a fresh copy of the base, so exactly one member differs at a time and
    // an equality that skipped that member would fail here.
    for (const auto& change : changes) {
        MapCamera other = base;
        change(other);
        EXPECT_FALSE(other == base);
    }
}

// The box that encloses a turned viewport is w|cos| + h|sin| wide and w|sin| + h|cos| high. At 30
// degrees that is 692.8 + 300 = 992.8 by 400 + 519.6 = 919.6. The absolute values are why -30
// gives the same box as 30.
TEST(MapCamera, RotatedViewportBox) {
    struct Case {
        double rotation;
        double width, height;
    };
    const double diag = 1400 / std::sqrt(2.0);
    const Case cases[] = {
        {0, 800, 600},
        {90, 600, 800},
        {180, 800, 600},
        {270, 600, 800},
        {45, diag, diag},
        {30, 800 * std::cos(M_PI / 6) + 300, 400 + 600 * std::cos(M_PI / 6)},
        {-30, 800 * std::cos(M_PI / 6) + 300, 400 + 600 * std::cos(M_PI / 6)},
    };
    for (const Case& c : cases) {
        const MapCamera cam = cameraAt({10, 20}, 4, c.rotation);
        EXPECT_NEAR(cam.rotatedSize().width(), c.width, 1e-9) << c.rotation;
        EXPECT_NEAR(cam.rotatedSize().height(), c.height, 1e-9) << c.rotation;
        // The pixel bounds are that same enclosing box, laid around the camera's centre in world
        // pixels, so both the size and the middle have to agree.
        const QRectF bounds = cam.pixelBounds();
        EXPECT_NEAR(bounds.center().x(), cam.centrePoint().x(), 1e-6);
        EXPECT_NEAR(bounds.center().y(), cam.centrePoint().y(), 1e-6);
        EXPECT_NEAR(bounds.width(), c.width, 1e-9);
        EXPECT_NEAR(bounds.height(), c.height, 1e-9);
    }
}

TEST(MapCamera, ScreenAndLatLngUnderRotation) {
    const MapCamera north = cameraAt({20, 30}, 6, 0);
    const MapCamera turned = cameraAt({20, 30}, 6, 90);
    // The centre sits in the middle of the view whatever the rotation.
    EXPECT_NEAR(turned.latLngToScreen(turned.centre).x(), 400, 1e-9);
    EXPECT_NEAR(turned.latLngToScreen(turned.centre).y(), 300, 1e-9);
    // A point 100 world pixels east of the centre: right of it unrotated, below it turned clockwise.
    const LatLng east = north.unproject(north.centrePoint() + QPointF(100, 0));
    EXPECT_NEAR(north.latLngToScreen(east).x(), 500, 1e-6);
    EXPECT_NEAR(north.latLngToScreen(east).y(), 300, 1e-6);
    EXPECT_NEAR(turned.latLngToScreen(east).x(), 400, 1e-6);
    // A turn by 90 degrees takes the screen offset (100, 0) to (0, 100), because screen y grows
    // downwards; from the middle (400, 300) that gives (400, 400).
    EXPECT_NEAR(turned.latLngToScreen(east).y(), 400, 1e-6);
    // At rotation 0 an inverse that turned the wrong way would go unnoticed, so the round trip is
    // repeated with turned cameras and with screen points away from the centre.
    for (double rotation : {0.0, 33.0, 90.0, 211.5}) {
        const MapCamera cam = cameraAt({-12, 140}, 9.3, rotation);
        for (QPointF screen : {QPointF(0, 0), QPointF(799, 13), QPointF(250, 590)}) {
            const QPointF back = cam.latLngToScreen(cam.screenToLatLng(screen));
            EXPECT_NEAR(back.x(), screen.x(), 1e-6) << rotation;
            EXPECT_NEAR(back.y(), screen.y(), 1e-6) << rotation;
        }
    }
}

TEST(MapController, MovesStayWithinZoomLimitsAndConstraint) {
    MapOptions options;
    options.minZoom = 9;
    options.maxZoom = 15;
    // The four numbers are south, west, north and east. The limit holds for the camera's centre,
    // not for the visible area, so the view may still show land and sea outside the box.
    options.constraint = CameraConstraint::containCentre({54.0, 10.0, 55.0, 11.0});
    MapController controller;
    controller.setOptions(options);
    struct Case {
        LatLng centre;
        double zoom;
        LatLng expectedCentre;
        double expectedZoom;
    };
    const Case cases[] = {
        {{54.5, 10.5}, 12.25, {54.5, 10.5}, 12.25}, {{54.5, 10.5}, 20, {54.5, 10.5}, 15},
        {{54.5, 10.5}, 3, {54.5, 10.5}, 9},         {{60, 10.5}, 10, {55, 10.5}, 10},
        {{54.2, -5}, 10, {54.2, 10}, 10},           {{0, 179}, 10, {54, 11}, 10},
        {{54.0, 11.0}, 9, {54.0, 11.0}, 9},  // the edge itself is inside
    };
    // One controller runs through the cases in order, so a result must not depend on where the
    // previous move ended. The comparisons are exact because a clamped value is the limit itself:
    // {0, 179} becomes {54, 11}, and zoom 20 becomes 15.
    for (const Case& c : cases) {
        controller.move(c.centre, c.zoom);
        EXPECT_EQ(controller.camera().centre, c.expectedCentre) << c.centre.latitude << "," << c.centre.longitude;
        EXPECT_EQ(controller.camera().zoom, c.expectedZoom) << c.zoom;
    }
}

TEST(MapController, SignalsOnlyRealChangesAndIgnoresNonFiniteInput) {
    MapController controller;
    QSignalSpy spy(&controller, &MapController::cameraChanged);
    EXPECT_TRUE(controller.move({10, 20}, 5));
    // Repeating the same move returns false and sends no signal, which is why four accepted calls
    // would be counted but three are expected below.
    EXPECT_FALSE(controller.move({10, 20}, 5));
    EXPECT_TRUE(controller.rotate(-90));
    // Rotation is kept in the range from 0 up to 360, so -90 is stored as 270.
    EXPECT_EQ(controller.camera().rotation, 270);
    EXPECT_TRUE(controller.setViewportSize({300, 200}));
    ASSERT_EQ(spy.count(), 3);
    EXPECT_EQ(spy.last().at(0).value<MapCamera>(), controller.camera());

    const MapCamera before = controller.camera();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is unequal even to itself, so a plain comparison of old and new would take it for a
    // change. Such input has to be refused before it reaches the camera, leaving camera and signal
    // count as they were.
    EXPECT_FALSE(controller.move({nan, 20}, 5));
    EXPECT_FALSE(controller.move({10, 20}, inf));
    EXPECT_FALSE(controller.rotate(nan));
    EXPECT_EQ(controller.camera(), before);
    EXPECT_EQ(spy.count(), 3);
}

TEST(MapController, UnconstrainedCentreWrapsLongitudeAndClampsLatitude) {
    MapController controller;
    controller.move({88, 190}, 3);
    // Longitude wraps round the globe, 190 - 360 = -170, and the subtraction may round, hence the
    // tolerance. Latitude has nowhere to wrap to and stops exactly at the limit.
    EXPECT_NEAR(controller.camera().centre.longitude, -170, 1e-12);
    EXPECT_EQ(controller.camera().centre.latitude, kMaxLatitude);
}
