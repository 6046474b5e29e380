#pragma once
// A synthetic coast for the map layer's pictures and benchmark: one coastline with bays at every
// scale, islands, a harbour town with its roads and a park, cut into MVT tiles at data zooms 8, 11
// and 14 around one centre and written into an in-memory PMTiles archive.

#include "mvt_encoder.h"
#include "pmtiles_writer.h"

#include "grid/grid_layout.h"
#include "map_view/map_camera.h"

#include <QRectF>

#include <algorithm>
#include <cmath>
#include <vector>

namespace vttest::coast {

// Off the coast of Provence.
inline const platform::LatLng kCentre{43.05, 6.10};
inline constexpr int kReferenceZoom = 14;

// World pixels at zoom 14.
inline double centreX() { return vt::worldPixelX(kCentre.longitude, kReferenceZoom); }
inline double centreY() { return vt::worldPixelY(kCentre.latitude, kReferenceZoom); }

inline double coastOffsetAtCentre() {
    static const double amplitudes[] = {4, 10, 28, 70, 180, 420, 1100, 2600};
    double y = 0;
    for (int k = 0; k < 8; ++k) y += amplitudes[k] * std::sin(1.7 * k);
    return y - 120;  // the centre lies a little out in the bay
}

// The coastline's offset south of the centre, in zoom-14 pixels, at u pixels east of it; land lies north.
inline double coastOffset(double u) {
    static const double wavelengths[] = {25, 60, 150, 400, 1000, 2600, 7000, 18000};
    static const double amplitudes[] = {4, 10, 28, 70, 180, 420, 1100, 2600};
    double y = 0;
    for (int k = 0; k < 8; ++k) y += amplitudes[k] * std::sin(u / wavelengths[k] + 1.7 * k);
    // A sheltered harbour bay just east of the centre.
    y -= 260 * std::exp(-std::pow((u - 60) / 90, 2));
    return y - coastOffsetAtCentre();
}

struct Shape {
    // Zoom-14 world pixels.
    std::vector<QPointF> points;
    bool closed = true;
};

inline std::vector<Shape> islands() {
    std::vector<Shape> out;
    const struct {
        double du, dv, r;
    } spots[] = {{3000, 2600, 700}, {-5200, 3400, 1500}, {220, 260, 45},
                 {-900, 1400, 260}, {9000, 5200, 2200},  {-12000, 7000, 1800}};
    for (const auto& s : spots) {
        Shape shape;
        for (int i = 0; i < 40; ++i) {
            const double a = i * 2 * M_PI / 40;
            const double r = s.r * (1 + 0.18 * std::sin(3 * a) + 0.08 * std::sin(7 * a));
            shape.points.push_back({centreX() + s.du + r * std::cos(a), centreY() + s.dv + r * std::sin(a)});
        }
        out.push_back(shape);
    }
    return out;
}

inline double coastY(double u) { return centreY() + coastOffset(u); }

inline std::vector<Shape> buildings() {
    std::vector<Shape> out;
    for (int row = 0; row < 6; ++row) {
        for (int col = -12; col <= 12; ++col) {
            const double u = col * 14.0 + (row % 2) * 5;
            const double top = coastY(u) - 30 - row * 13;
            const double left = centreX() + u;
            out.push_back({{{left, top}, {left + 9, top}, {left + 9, top + 7}, {left, top + 7}}});
        }
    }
    return out;
}

inline std::vector<Shape> roads() {
    std::vector<Shape> out;
    Shape coastal{{}, false};
    for (double u = -30000; u <= 30000; u += 40) coastal.points.push_back({centreX() + u, coastY(u) - 18});
    out.push_back(coastal);
    for (double u : {-2000.0, -180.0, 0.0, 150.0, 2400.0}) {
        out.push_back({{{centreX() + u, coastY(u) - 18}, {centreX() + u * 1.1 + 60, coastY(u) - 3000}}, false});
    }
    // The harbour's breakwater reaches out into the bay.
    out.push_back(
        {{{centreX() + 120, coastY(120) - 5}, {centreX() + 140, centreY() + 40}, {centreX() + 30, centreY() + 70}},
         false});
    return out;
}

inline std::vector<Shape> parks() {
    return {{{{centreX() - 600, coastY(-600) - 400},
              {centreX() - 250, coastY(-250) - 420},
              {centreX() - 230, coastY(-230) - 120},
              {centreX() - 620, coastY(-620) - 90}}}};
}

// One data tile of the coast.
inline QByteArray encodeTile(int z, std::int64_t x, std::int64_t y) {
    using namespace vttest::mvt;
    const double span = 256.0 * std::exp2(kReferenceZoom - z);  // zoom-14 pixels per tile
    const double unit = 4096 / span;
    const double left = x * span;
    const double top = y * span;
    const double buffer = 64;
    auto toTile = [&](const QPointF& p) {
        return QPoint(int(std::lround((p.x() - left) * unit)), int(std::lround((p.y() - top) * unit)));
    };
    const QRectF tileRect(left - buffer / unit, top - buffer / unit, span + 2 * buffer / unit,
                          span + 2 * buffer / unit);

    std::vector<QPoint> coast;
    const int samples = 192;
    for (int i = 0; i <= samples; ++i) {
        const double tx = -buffer + i * (4096 + 2 * buffer) / samples;
        const double u = left + tx / unit - centreX();
        const double ty = std::clamp((coastY(u) - top) * unit, -buffer, 4096 + buffer);
        coast.push_back({int(std::lround(tx)), int(std::lround(ty))});
    }
    std::vector<QPoint> land = coast;
    land.push_back({4096 + int(buffer), -int(buffer)});
    land.push_back({-int(buffer), -int(buffer)});
    std::vector<QPoint> sea(coast.rbegin(), coast.rend());
    sea.push_back({-int(buffer), 4096 + int(buffer)});
    sea.push_back({4096 + int(buffer), 4096 + int(buffer)});

    auto features = [&](const std::vector<Shape>& shapes) {
        std::vector<Feature> out;
        for (const auto& shape : shapes) {
            QRectF box;
            for (const auto& p : shape.points) box |= QRectF(p, QSizeF(1e-9, 1e-9));
            if (!box.intersects(tileRect)) continue;
            std::vector<QPoint> points;
            for (const auto& p : shape.points) points.push_back(toTile(p));
            out.push_back({std::nullopt, shape.closed ? GeomType::Polygon : GeomType::LineString, {points}, {}});
        }
        return out;
    };

    Layer earth{"earth", 4096, 2, {{std::nullopt, GeomType::Polygon, {land}, {}}}};
    // The islands are land, and holes in the sea, which is drawn above the land.
    Feature seaFeature{std::nullopt, GeomType::Polygon, {sea}, {}};
    for (auto& island : features(islands())) {
        earth.features.push_back(island);
        seaFeature.parts.push_back(island.parts.front());
    }
    Layer water{"water", 4096, 2, {seaFeature}};
    Layer landuse{"landuse", 4096, 2, features(parks())};
    Layer roadLayer{"roads", 4096, 2, features(roads())};
    Layer buildingLayer{"buildings", 4096, 2, z >= 11 ? features(buildings()) : std::vector<Feature>{}};
    return vttest::mvt::encodeTile({earth, water, landuse, roadLayer, buildingLayer});
}

// Data tiles at zooms 8, 11 and 14, `radius` tiles around the centre's tile on every side.
inline QByteArray archive(int radius = 4) {
    std::vector<WriterTile> tiles;
    for (int z : {8, 11, 14}) {
        const double span = 256.0 * std::exp2(kReferenceZoom - z);
        const auto cx = std::int64_t(std::floor(centreX() / span));
        const auto cy = std::int64_t(std::floor(centreY() / span));
        for (auto y = cy - radius; y <= cy + radius; ++y) {
            for (auto x = cx - radius; x <= cx + radius; ++x) tiles.push_back({z, x, y, encodeTile(z, x, y)});
        }
    }
    WriterOptions options;
    options.minZoom = 8;
    options.maxZoom = 14;
    return writeArchive(tiles, options);
}

}  // namespace vttest::coast
