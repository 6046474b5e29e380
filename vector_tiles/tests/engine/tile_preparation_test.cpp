// Tile preparation: wanted layers and properties, the memory cost, gzip recognition.

#include "core/gzip.h"
#include "pipeline/prepare_gunzip_io.h"
#include "pipeline/tile_processor.h"

#include "mvt_encoder.h"
#include "pmtiles_writer.h"

#include <gtest/gtest.h>

using namespace vttest::mvt;

namespace {

// Each layer carries a case the tests rely on: water mixes kept and dropped features, roads has an
// extent of its own to be recognised by, and labels holds a one-point line that leaves the layer
// without features.
QByteArray sampleTile() {
    Layer water{"water", 4096, 2, {}};
    water.features.push_back(
        {std::uint64_t{5},
         GeomType::Polygon,
         {{{0, 0}, {10, 0}, {10, 10}, {0, 10}}},
         {{"kind", std::string("sea")}, {"depth", std::int64_t{30}}, {"name", std::string("Nordsee")}}});
    water.features.push_back({std::uint64_t{0},
                              GeomType::LineString,
                              {{{0, 0}, {5, 5}}, {{1, 1}, {2, 2}}},
                              {{"kind", std::string("river")}}});
    water.features.push_back({std::nullopt, GeomType::Polygon, {{{0, 0}, {1, 1}}}, {}});  // not drawable
    Layer roads{"roads", 8192, 2, {}};
    roads.features.push_back({std::nullopt, GeomType::Point, {{{3, 4}, {5, 6}}}, {{"class", std::string("x")}}});
    Layer empty{"labels", 4096, 2, {}};
    empty.features.push_back({std::nullopt, GeomType::LineString, {{{1, 1}}}, {}});
    return encodeTile({water, roads, empty});
}

// The key is fixed at 3/4/5, and the synchronous call lets exceptions from decoding reach the test
// directly.
vt::PreparedTile prepare(const QByteArray& bytes, vt::WantedLayers wanted) {
    return vt::prepareTileSync({3, 4, 5, bytes, std::move(wanted)});
}

}  // namespace

TEST(TilePreparation, KeepsWantedLayersAndPropertiesWithExactCost) {
    // A wanted key or layer that the tile lacks is no error; it just does not appear. std::nullopt
    // as the key set asks for all properties.
    const auto tile = prepare(
        sampleTile(),
        {{"water", vt::PropertyKeySet{"kind", "missing"}}, {"labels", std::nullopt}, {"absent_layer", std::nullopt}});
    EXPECT_EQ(tile.key, vt::TileKey(3, 4, 5));
    ASSERT_EQ(tile.layers.size(), 1u);  // labels kept no feature, roads not wanted
    const auto* water = tile.layer("water");
    ASSERT_TRUE(water);
    EXPECT_EQ(water->extent, 4096);
    ASSERT_EQ(water->features.size(), 2u);
    const auto& polygon = water->features[0];
    EXPECT_EQ(polygon.id, 5);
    EXPECT_EQ(polygon.type, vt::PreparedGeomType::polygon);
    // A ring is one flat run of x, y pairs, and the first point is not repeated at its end.
    EXPECT_EQ(polygon.rings, (std::vector<std::vector<float>>{{0, 0, 10, 0, 10, 10, 0, 10}}));
    ASSERT_EQ(polygon.properties->size(), 1u);
    EXPECT_EQ(std::get<QString>(*polygon.properties->find("kind")), "sea");
    EXPECT_EQ(polygon.maxX, 10);
    const auto& line = water->features[1];
    EXPECT_FALSE(line.id.has_value());  // id 0 is no id
    EXPECT_EQ(line.type, vt::PreparedGeomType::line);
    EXPECT_EQ(line.rings.size(), 2u);
    // 128 + polygon (8 floats: 48, 1 property: 48, 32) + line (two runs of 4 floats: 64, 1 property: 48, 32)
    EXPECT_EQ(tile.cost, 128 + (48 + 48 + 32) + (64 + 48 + 32));
}

TEST(TilePreparation, PropertySelectionAndCostExample) {
    Layer layer{"depth", 4096, 2, {}};
    layer.features.push_back(
        {std::nullopt, GeomType::Polygon, {{{0, 0}, {4, 0}, {4, 4}, {0, 4}}}, {{"a", std::int64_t{1}}, {"b", true}}});
    const auto bytes = encodeTile({layer});
    const auto all = prepare(bytes, {{"depth", std::nullopt}});
    // 128 + 48 for the ring + 2 * 48 for the properties + 32 for the feature.
    EXPECT_EQ(all.cost, 304);
    EXPECT_EQ(all.layer("depth")->features[0].properties->size(), 2u);

    // An empty key set differs from std::nullopt: the feature stays with its geometry but loses
    // its properties, for a cost of 208.
    const auto none = prepare(bytes, {{"depth", vt::PropertyKeySet{}}});
    ASSERT_EQ(none.layer("depth")->features.size(), 1u);
    EXPECT_TRUE(none.layer("depth")->features[0].properties->empty());
    EXPECT_EQ(none.cost, 128 + 48 + 32);
    const auto again = prepare(bytes, {{"depth", vt::PropertyKeySet{}}});
    EXPECT_EQ(none.layer("depth")->features[0].properties,
              again.layer("depth")->features[0].properties);  // one shared map

    // With no layer wanted, the fixed base cost of 128 remains.
    const auto nothing = prepare(bytes, {});
    EXPECT_TRUE(nothing.layers.empty());
    EXPECT_EQ(nothing.cost, 128);
}

TEST(TilePreparation, LaterLayerOfTheSameNameReplacesButBothCost) {
    Layer first{"dup", 4096, 2, {{std::nullopt, GeomType::Point, {{{1, 1}}}, {}}}};
    Layer second{"dup", 512, 2, {{std::nullopt, GeomType::Point, {{{2, 2}}}, {}}}};
    const auto tile = prepare(encodeTile({first, second}), {{"dup", std::nullopt}});
    ASSERT_EQ(tile.layers.size(), 1u);
    EXPECT_EQ(tile.layer("dup")->extent, 512);
    // A point is one run of two floats, 8 + 16, plus 32 for the feature. The replaced layer's 56
    // stays in the sum: 128 + 112 = 240.
    EXPECT_EQ(tile.cost, 128 + 2 * (8 + 16 + 32));
}

TEST(TilePreparation, GzipIsRecognisedByItsMagicBytes) {
    const auto plain = sampleTile();
    const auto zipped = prepare(vttest::gzip(plain), {{"roads", std::nullopt}});
    // The cost is that of the inflated tile, so packing does not change it.
    EXPECT_EQ(zipped.cost, prepare(plain, {{"roads", std::nullopt}}).cost);
    ASSERT_TRUE(zipped.layer("roads"));
    EXPECT_EQ(zipped.layer("roads")->extent, 8192);

    // A single byte is too short to hold the two magic bytes, so it is handed back unchanged.
    EXPECT_EQ(vt::maybeGunzip(QByteArray("\x1f", 1)), QByteArray("\x1f", 1));
    EXPECT_THROW(vt::maybeGunzip(QByteArray::fromHex("1f8b0800")), vt::GzipException);
    // Unpacking does not depend on the wanted layers, so a broken stream throws even when nothing
    // is wanted.
    EXPECT_THROW(prepare(QByteArray::fromHex("1f8bffffffff"), {}), vt::GzipException);
    EXPECT_THROW(prepare(QByteArray("\x1f", 1), {}), vt::MvtException);  // one byte: read as a tile, and malformed
    // A small stream that inflates beyond the tile bound fails instead of growing without limit.
    const auto bomb = vttest::gzip(QByteArray(vt::kMaxInflatedTileBytes + 1, '\0'));
    EXPECT_THROW(vt::maybeGunzip(bomb), vt::GzipException);
    EXPECT_EQ(vt::toString(vt::PreparedGeomType::line), "PreparedGeomType.line");
}
