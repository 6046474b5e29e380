// The fixture encoder against the worked geometry examples of the vector tile format, and an
// archive of gzip-compressed vector tiles that the tile source hands out unchanged.

#include "core/gzip.h"
#include "provider/pmtiles/pmtiles_vector_tile_provider.h"

#include "mvt_encoder.h"
#include "pmtiles_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace vttest::mvt;

TEST(MvtEncoder, GeometryExamples) {
    EXPECT_EQ(encodeGeometry(GeomType::Point, {{{25, 17}}}), (std::vector<std::uint32_t>{9, 50, 34}));
    EXPECT_EQ(encodeGeometry(GeomType::Point, {{{5, 7}, {3, 2}}}), (std::vector<std::uint32_t>{17, 10, 14, 3, 9}));
    // 18 is a LineTo for two points; +0,+8 and +8,+0 follow as 0, 16 and 16, 0, each measured from
    // the point before.
    EXPECT_EQ(encodeGeometry(GeomType::LineString, {{{2, 2}, {2, 10}, {10, 10}}}),
              (std::vector<std::uint32_t>{9, 4, 4, 18, 0, 16, 16, 0}));
    // The final 15 is ClosePath, which repeats no coordinates: the way back to (3,6) is implied.
    EXPECT_EQ(encodeGeometry(GeomType::Polygon, {{{3, 6}, {8, 12}, {20, 34}}}),
              (std::vector<std::uint32_t>{9, 6, 12, 18, 10, 12, 24, 44, 15}));
}

TEST(MvtEncoder, LayerBytes) {
    Layer layer{"water", 4096, 2, {}};
    layer.features.push_back({std::uint64_t{1}, GeomType::Point, {{{25, 17}}}, {{"kind", std::string("sea")}}});
    const auto bytes = encodeTile({layer});
    // Tile.layers (field 3) holding: version 2, name, one feature, key "kind", value "sea", extent.
    const QByteArray feature = QByteArray::fromHex("0801") + QByteArray::fromHex("12020000") +
                               QByteArray::fromHex("1801") + QByteArray::fromHex("2203093222");
    // The two computed lengths are written as one byte, which holds only below 128: the feature
    // has 2 + 4 + 2 + 5 = 13 bytes, the layer 40. A much longer name would need a two-byte length
    // here. The closing 28 80 20 is the extent, 32 * 128 = 4096.
    QByteArray expectedLayer = QByteArray::fromHex("7802") + QByteArray::fromHex("0a05") + "water" +
                               QByteArray::fromHex("12") + QByteArray(1, static_cast<char>(feature.size())) + feature +
                               QByteArray::fromHex("1a04") + "kind" + QByteArray::fromHex("2205") +
                               QByteArray::fromHex("0a03") + "sea" + QByteArray::fromHex("288020");
    EXPECT_EQ(bytes,
              QByteArray::fromHex("1a") + QByteArray(1, static_cast<char>(expectedLayer.size())) + expectedLayer);
}

TEST(MvtEncoder, GzipTilesReadBackUnchanged) {
    std::vector<vttest::WriterTile> tiles;
    for (int x = 0; x < 4; ++x) {
        Layer layer{"depth", 4096, 2, {}};
        // The depth changes with x, so no two tiles have the same content and a tile served for
        // the wrong column fails the comparison below.
        layer.features.push_back({std::nullopt,
                                  GeomType::Polygon,
                                  {{{0, 0}, {4096, 0}, {4096, 4096}}},
                                  {{"depth", std::int64_t{-10 * x}}, {"name", std::string("reef")}, {"deep", x > 1}}});
        // The test compresses the tile itself, so the bytes kept in tiles are the very ones the
        // provider must return.
        tiles.push_back({2, x, 1, vttest::gzip(encodeTile({layer}))});
    }
    vttest::WriterOptions options;
    options.tileCompression = 2;
    const QString url = QStringLiteral("file:///mvt.pmtiles");
    // The client and the provider must be given the same url, as the client holds the archive
    // under it.
    auto client = std::make_shared<platform::MemoryRangeClient>(url, vttest::writeArchive(tiles, options));
    auto provider = thxtest::runTask(vt::PmTilesVectorTileProvider::open(url, client));
    EXPECT_EQ(provider->header().tileCompression, 2);
    for (const auto& t : tiles) {
        const auto response = thxtest::runTask(provider->load({t.z, t.x, t.y}, vt::CancellationToken::create()));
        const auto& bytes = std::get<vt::TileResponseData>(response).bytes;
        EXPECT_EQ(bytes, t.bytes);
        EXPECT_TRUE(vt::isGzip(bytes));
        // Unpacking both sides shows that the returned bytes are a complete gzip stream within the
        // size limit, not just bytes with a gzip start.
        EXPECT_EQ(vt::gunzip(bytes, vt::kMaxInflatedTileBytes), vt::gunzip(t.bytes, vt::kMaxInflatedTileBytes));
    }
}
