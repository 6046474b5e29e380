#pragma once
// Small fixtures for the renderer's tests: styles from JSON text, tiles encoded as MVT and prepared,
// pixel probes in display units, and the comparison with stored reference pictures.

#include "mvt_encoder.h"
#include "pipeline/tile_processor.h"
#include "labels/symbol_layouter.h"
#include "render/display_tile_data.h"
#include "render/tile_rasterizer.h"
#include "style/theme_reader.h"

#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QPointF>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace vt::test {

inline Theme themeFrom(const char* layersJson) { return ThemeReader().read(Json{{"layers", Json::parse(layersJson)}}); }

// Every layer and property of the encoded tile is kept.
inline PreparedTilePtr preparedTile(TileKey key, const std::vector<vttest::mvt::Layer>& layers) {
    WantedLayers wanted;
    for (const auto& layer : layers) wanted[QString::fromStdString(layer.name)] = std::nullopt;
    return std::make_shared<const PreparedTile>(
        prepareTileSync({key.z, key.x, key.y, vttest::mvt::encodeTile(layers), std::move(wanted)}));
}

inline vttest::mvt::Feature polygon(std::vector<std::vector<QPoint>> rings,
                                    std::vector<std::pair<std::string, vttest::mvt::Value>> properties = {},
                                    std::optional<std::uint64_t> id = std::nullopt) {
    return {id, vttest::mvt::GeomType::Polygon, std::move(rings), std::move(properties)};
}

inline vttest::mvt::Feature line(std::vector<std::vector<QPoint>> parts,
                                 std::vector<std::pair<std::string, vttest::mvt::Value>> properties = {},
                                 std::optional<std::uint64_t> id = std::nullopt) {
    return {id, vttest::mvt::GeomType::LineString, std::move(parts), std::move(properties)};
}

inline vttest::mvt::Feature points(std::vector<QPoint> pts,
                                   std::vector<std::pair<std::string, vttest::mvt::Value>> properties = {}) {
    return {std::nullopt, vttest::mvt::GeomType::Point, {std::move(pts)}, std::move(properties)};
}

// A square ring, clockwise in screen coordinates (y down).
inline std::vector<QPoint> square(int left, int top, int right, int bottom) {
    return {{left, top}, {right, top}, {right, bottom}, {left, bottom}};
}

// The same square wound the other way, for holes.
inline std::vector<QPoint> squareReversed(int left, int top, int right, int bottom) {
    return {{left, top}, {left, bottom}, {right, bottom}, {right, top}};
}

inline DisplayTileData displayData(TileKey key, PreparedTilePtr tile, const QString& source = QStringLiteral("s")) {
    DisplayTileData data{key, {}, {}, {}, {}};
    if (tile) data.sources[source] = std::move(tile);
    return data;
}

// The straight-alpha colour at a point given in display units.
inline QColor pixelAt(const QImage& image, double x, double y) {
    const double scale = image.width() / 256.0;
    return image.pixelColor(int(x * scale), int(y * scale));
}

// The test sources, whatever the working folder.
inline QString testDir() { return QStringLiteral(VT_RENDER_TEST_DIR); }

inline QString goldenDir() { return testDir() + QStringLiteral("/render/golden"); }

// Compares with the stored reference within `tolerance` per channel. A missing or differing reference
// leaves the picture in the build folder ("golden_actual") for a look; THX_UPDATE_GOLDEN=1 stores it
// as the new reference instead.
inline void expectMatchesGolden(const QImage& actual, const QString& name, int tolerance = 3) {
    const QImage image = actual.convertToFormat(QImage::Format_ARGB32);
    QDir().mkpath(QStringLiteral("golden_actual"));
    image.save(QStringLiteral("golden_actual/") + name + QStringLiteral(".png"));
    const QString path = goldenDir() + QLatin1Char('/') + name + QStringLiteral(".png");
    if (qEnvironmentVariableIntValue("THX_UPDATE_GOLDEN") == 1) {
        QDir().mkpath(goldenDir());
        ASSERT_TRUE(image.save(path)) << path.toStdString();
        return;
    }
    QImage reference(path);
    ASSERT_FALSE(reference.isNull()) << "no reference picture " << path.toStdString();
    reference = reference.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(reference.size(), image.size()) << name.toStdString();
    int worst = 0;
    int differing = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* a = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        const auto* b = reinterpret_cast<const QRgb*>(reference.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const int d = std::max({std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                                    std::abs(qBlue(a[x]) - qBlue(b[x])), std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
            worst = std::max(worst, d);
            if (d > tolerance) ++differing;
        }
    }
    EXPECT_EQ(differing, 0) << name.toStdString() << ": " << differing << " pixels differ, by up to " << worst;
}

// A symbol path through the points, with its running lengths.
inline SymbolPathPtr pathThrough(const std::vector<QPointF>& points) {
    std::vector<float> xy, cumulative;
    double length = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i > 0) length += std::hypot(points[i].x() - points[i - 1].x(), points[i].y() - points[i - 1].y());
        xy.push_back(float(points[i].x()));
        xy.push_back(float(points[i].y()));
        cumulative.push_back(float(length));
    }
    return std::make_shared<SymbolPath>(std::move(xy), std::move(cumulative));
}

}  // namespace vt::test
