/*
 * Draws the geometry of five layers from one random generator, gathers it as features and encodes
 * everything in a single step at the end. The vertex total is counted while the parts are drawn,
 * so it comes back beside the bytes without decoding them. Since the layers share the generator,
 * adding, removing or reordering a layer's features changes the geometry of whatever is drawn
 * after it.
 */
#pragma once
// A realistic data tile for the benches: about 120 KB of MVT with about 45,000 vertices in the
// layers earth, water, landuse, roads and buildings, from random walks with a fixed seed, built by
// the engine tests' encoder (the including bench compiles mvt_encoder.cpp).

#include "../vector_tiles/tests/engine/mvt_encoder.h"

#include <QByteArray>
#include <QPoint>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct RealisticTile {
    QByteArray bytes;
    std::int64_t vertices = 0;
};

inline RealisticTile realisticTile() {
    using namespace vttest::mvt;
    std::mt19937 random(42);
    // Only the start is held to 0..4095; the steps are not clamped, so a walk may leave that
    // range, and a step of (0, 0) repeats a point.
    auto walk = [&random](int count, int step) {
        std::uniform_int_distribution<int> start(0, 4095);
        std::uniform_int_distribution<int> delta(-step, step);
        std::vector<QPoint> points;
        QPoint p(start(random), start(random));
        for (int i = 0; i < count; ++i) {
            points.push_back(p);
            p += QPoint(delta(random), delta(random));
        }
        return points;
    };
    RealisticTile out;
    // `vertices` counts one ring, and each ring is a separate walk, so a second ring need not lie
    // inside the first. Ids start at 1 in each call, so they repeat within water and roads.
    auto add = [&](Layer& layer, GeomType type, int features, int vertices, int step,
                   std::vector<std::pair<std::string, Value>> properties, int rings = 1) {
        for (int i = 0; i < features; ++i) {
            Feature feature{std::uint64_t(i + 1), type, {}, properties};
            for (int r = 0; r < rings; ++r) {
                feature.parts.push_back(walk(vertices, step));
                out.vertices += vertices;
            }
            layer.features.push_back(std::move(feature));
        }
    };
    Layer earth{"earth", 4096, 2, {}};
    add(earth, GeomType::Polygon, 2, 400, 24, {{"kind", std::string("earth")}});
    Layer water{"water", 4096, 2, {}};
    add(water, GeomType::Polygon, 40, 40, 28, {{"kind", std::string("ocean")}}, 2);
    add(water, GeomType::LineString, 60, 25, 24, {{"kind", std::string("river")}});
    Layer landuse{"landuse", 4096, 2, {}};
    add(landuse, GeomType::Polygon, 250, 30, 28, {{"kind", std::string("park")}, {"area", 1250.5}});
    Layer roads{"roads", 4096, 2, {}};
    for (const char* kind : {"highway", "major_road", "minor_road", "path"}) {
        add(roads, GeomType::LineString, 350, 16, 30,
            {{"kind", std::string(kind)}, {"name", std::string("Strandweg")}, {"min_zoom", std::int64_t{12}}});
    }
    Layer buildings{"buildings", 4096, 2, {}};
    add(buildings, GeomType::Polygon, 1500, 7, 12, {{"height", std::int64_t{9}}});
    // The total by now is 800 + 4,700 + 7,500 + 22,400 + 10,500 = 45,900 vertices, nearly half of
    // them in roads (4 kinds x 350 lines x 16).
    out.bytes = encodeTile({earth, water, landuse, roads, buildings});
    return out;
}

}  // namespace bench
