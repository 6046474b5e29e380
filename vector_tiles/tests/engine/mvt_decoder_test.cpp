// The vector tile decoder over tiles built by the fixture encoder and by hand: geometry into
// coordinates, layers and properties, and every format error.

#include "mvt/mvt_decoder.h"

#include "mvt_encoder.h"
#include "pmtiles_writer.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vttest::mvt;

namespace {

// Builds one feature from raw command integers and checks nothing, so a test can pass geometry
// that the fixture encoder would not write. Without an id, field 1 is left out altogether instead
// of being written as 0.
QByteArray featureBytes(GeomType type, const std::vector<std::uint32_t>& geometry,
                        std::optional<std::uint64_t> id = {}) {
    QByteArray f;
    if (id) appendVarintField(f, 1, *id);
    appendVarintField(f, 3, static_cast<std::uint32_t>(type));
    appendBytesField(f, 4, packed(geometry));
    return f;
}

// Wraps body as field 3 of a tile with a correct length in front, so damage inside body is met
// while reading the layer and not the tile around it.
QByteArray layerWith(const QByteArray& body) {
    QByteArray tile;
    appendBytesField(tile, 3, body);
    return tile;
}

// The layer has a name and one feature but no extent, version, keys or values, so the decoder has
// to manage with its defaults.
QByteArray oneFeatureTile(GeomType type, const std::vector<std::uint32_t>& geometry) {
    QByteArray layer;
    appendBytesField(layer, 1, "l");
    appendBytesField(layer, 2, featureBytes(type, geometry));
    return layerWith(layer);
}

// Gives the first feature's rings. A tile whose feature was dropped and a feature kept without
// rings both come back empty, so callers cannot tell the two apart.
std::vector<std::vector<float>> ringsOf(const QByteArray& tile) {
    const auto decoded = vt::decodeMvt(tile);
    if (decoded.layers.empty() || decoded.layers[0].features.empty()) return {};
    return decoded.layers[0].features[0].rings;
}

// Only MvtException is caught; another exception type escapes and fails the test. "(none)" stands
// for a decode that succeeded, which lets good and bad input share one table.
QString errorOf(const QByteArray& bytes) {
    try {
        vt::decodeMvt(bytes);
    } catch (const vt::MvtException& e) {
        return e.message();
    }
    return QStringLiteral("(none)");
}

}  // namespace

// Runs encoder and decoder against each other: the encoder turns points into deltas and the
// decoder must sum them back. In the first feature (25,17) and (5,9) travel as +25,+17 and -20,-8.
TEST(MvtDecoder, EncodedGeometryDecodesToCoordinates) {
    Layer layer{"shapes", 4096, 2, {}};
    layer.features.push_back({std::uint64_t{7}, GeomType::Point, {{{25, 17}, {5, 9}}}, {}});
    layer.features.push_back({std::nullopt, GeomType::LineString, {{{2, 2}, {2, 10}, {10, 10}}, {{1, 1}, {3, 5}}}, {}});
    layer.features.push_back({std::nullopt,
                              GeomType::Polygon,
                              {{{0, 0}, {100, 0}, {100, 100}, {0, 100}}, {{10, 10}, {20, 10}, {20, 20}}},
                              {}});
    const auto tile = vt::decodeMvt(encodeTile({layer}));
    ASSERT_EQ(tile.layers.size(), 1u);
    const auto& l = tile.layers[0];
    EXPECT_EQ(l.name, "shapes");
    EXPECT_EQ(l.extent, 4096);
    ASSERT_EQ(l.features.size(), 3u);
    EXPECT_EQ(l.features[0].id, 7);
    EXPECT_EQ(l.features[0].type, vt::MvtGeomType::point);
    // Both points of the multipoint share one ring, stored flat as x,y pairs.
    EXPECT_EQ(l.features[0].rings, (std::vector<std::vector<float>>{{25, 17, 5, 9}}));
    // The box covers both points: the smaller x comes from the second, the larger y from the
    // first.
    EXPECT_EQ(l.features[0].minX, 5);
    EXPECT_EQ(l.features[0].maxY, 17);
    EXPECT_EQ(l.features[1].type, vt::MvtGeomType::lineString);
    EXPECT_EQ(l.features[1].rings, (std::vector<std::vector<float>>{{2, 2, 2, 10, 10, 10}, {1, 1, 3, 5}}));
    // Polygon with a hole: rings stay open; outer and inner are both kept.
    EXPECT_EQ(l.features[2].rings,
              (std::vector<std::vector<float>>{{0, 0, 100, 0, 100, 100, 0, 100}, {10, 10, 20, 10, 20, 20}}));
    EXPECT_EQ(l.features[2].maxX, 100);
    EXPECT_EQ(vt::toString(vt::MvtGeomType::lineString), "MvtGeomType.lineString");
}

TEST(MvtDecoder, RunsThatCannotBeDrawnAreDropped) {
    // Polygon ring of two points is lost; the box covers only the kept ring.
    const auto polygon = oneFeatureTile(GeomType::Polygon, {9, 2000, 2000, 10, 2, 2, 15,  // (1000,1000),(1001,1001)
                                                            9, 0, 0, 18, 20, 0, 0, 20, 15});
    const auto decoded = vt::decodeMvt(polygon);
    ASSERT_EQ(decoded.layers[0].features.size(), 1u);
    const auto& f = decoded.layers[0].features[0];
    // The cursor runs on through the dropped ring: 2000 unzigzags to 1000, the LineTo adds 1, and
    // the next MoveTo of 0,0 stays at (1001,1001). Then +10,0 and 0,+10 give the other two
    // corners. Resetting the cursor along with the lost ring would shift what follows it.
    EXPECT_EQ(f.rings, (std::vector<std::vector<float>>{{1001, 1001, 1011, 1001, 1011, 1011}}));
    EXPECT_EQ(f.minX, 1001);
    EXPECT_EQ(f.maxX, 1011);

    struct Case {
        const char* name;
        GeomType type;
        std::vector<std::uint32_t> geometry;
        std::vector<std::vector<float>> rings;
    };
    // A command integer is id + 8 * count. In the MoveTo of two, 17 visits (1,1) and (3,3), and
    // only the second starts the line, since a run of one point is no line. 8 * 50 + 2 asks for 50
    // points but has parameters for one, so one is read. The unknown command 11 (id 3) loses even
    // the line before it. In the last case 0xffffffff and 0xfffffffe unzigzag to the two ends of
    // the signed 32-bit range.
    const std::vector<Case> cases = {
        {"lone two-point ring", GeomType::Polygon, {9, 2, 2, 10, 2, 2, 15}, {}},
        {"point MoveTo of three", GeomType::Point, {25, 2, 2, 2, 2, 2, 2}, {{1, 1, 2, 2, 3, 3}}},
        {"line MoveTo of two then LineTo", GeomType::LineString, {17, 2, 2, 4, 4, 10, 2, 2}, {{3, 3, 4, 4}}},
        {"count cut to the parameters", GeomType::LineString, {9, 0, 0, 8 * 50 + 2, 2, 2}, {{0, 0, 1, 1}}},
        {"starts with LineTo", GeomType::LineString, {10, 2, 2, 9, 0, 0}, {}},
        {"unknown command", GeomType::LineString, {9, 0, 0, 10, 2, 2, 11, 2, 2}, {}},
        {"unknown type", GeomType::Unknown, {9, 0, 0}, {}},
        {"empty geometry", GeomType::Point, {}, {}},
        {"cursor wraps in 64 bits", GeomType::Point, {9, 0xffffffffu, 0xfffffffeu}, {{-2147483648.0f, 2147483647.0f}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ringsOf(oneFeatureTile(c.type, c.geometry)), c.rings) << c.name;
}

TEST(MvtDecoder, LayersKeysValuesAndProperties) {
    Layer water{"water", 512, 2, {}};
    water.features.push_back({std::nullopt,
                              GeomType::Point,
                              {{{1, 1}}},
                              {{"name", std::string("Bucht \xc3\xa4")},
                               {"depth", std::int64_t{-1}},
                               {"f", 1.5f},
                               {"d", 2.25},
                               {"u", std::uint64_t{1} << 63},
                               {"s", SInt{-3}},
                               {"b", true}}});
    // The second layer has neither name nor features and must still be kept.
    const auto tile = vt::decodeMvt(encodeTile({water, Layer{"", 4096, 2, {}}}));
    ASSERT_EQ(tile.layers.size(), 2u);
    const auto& l = tile.layers[0];
    EXPECT_EQ(l.extent, 512);
    EXPECT_EQ(tile.layers[1].name, "");
    // A null key set means no filter, so all seven properties come back.
    const auto all = l.features[0].decodeProperties(l, nullptr);
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(std::get<QString>(*all.find("name")), QString::fromUtf8("Bucht \xc3\xa4"));
    EXPECT_EQ(std::get<std::int64_t>(*all.find("depth")), -1);
    // Floats are widened to double; 1.5 is exact in both, so plain equality works.
    EXPECT_EQ(std::get<double>(*all.find("f")), 1.5);
    EXPECT_EQ(std::get<double>(*all.find("d")), 2.25);
    // 2^63 does not fit a signed 64-bit integer; its bits are kept, which reads as the smallest
    // int64.
    EXPECT_EQ(std::get<std::int64_t>(*all.find("u")), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<std::int64_t>(*all.find("s")), -3);
    EXPECT_EQ(std::get<bool>(*all.find("b")), true);
    // A wanted key that the layer lacks is passed over, without an entry or an error.
    const vt::PropertyKeySet wanted{"depth", "missing"};
    const auto some = l.features[0].decodeProperties(l, &wanted);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_TRUE(some.find("depth"));

    // Hand-made layer: keys and values after the feature, odd and out-of-range tags, a repeated
    // key, a value with a string then an int, an empty value, no name and no extent, bad UTF-8.
    QByteArray f;
    appendBytesField(f, 2, packed({0, 0, 1, 7, 5, 0, 0, 1, 1}));
    appendVarintField(f, 3, 1);
    appendBytesField(f, 4, packed({9, 0, 0}));
    QByteArray stringThenInt;
    appendBytesField(stringThenInt, 1, "x");
    appendVarintField(stringThenInt, 4, 42);
    QByteArray layer;
    // The feature comes before the keys and values its tags point to, so the indices can only be
    // resolved once the rest of the layer has been read.
    appendBytesField(layer, 2, f);
    appendBytesField(layer, 3, "k");
    // The byte 0xff never occurs in valid UTF-8; it becomes one U+FFFD instead of failing the
    // tile.
    appendBytesField(layer, 3, QByteArray("\xff", 1));
    appendBytesField(layer, 4, stringThenInt);
    // No field is set, yet the value still takes index 1 and holds monostate, so the indices of
    // later values would not shift.
    appendBytesField(layer, 4, QByteArray());
    const auto hand = vt::decodeMvt(layerWith(layer));
    const auto& h = hand.layers[0];
    EXPECT_EQ(h.name, "");
    EXPECT_EQ(h.extent, 4096);
    EXPECT_EQ(h.keys[1], QString(QChar(0xfffd)));
    const auto props = h.features[0].decodeProperties(h, nullptr);
    ASSERT_EQ(props.size(), 1u);  // (0,1) replaced (0,0); (1,7), (5,0) and the odd index are ignored
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*props.find("k")));
    // Within a value the later field wins: 42 replaced the string "x".
    EXPECT_EQ(std::get<std::int64_t>(h.values[0]), 42);
}

// Unknown fields must be skipped by exactly their length, as a miscount would make the decoder
// read the layer's key from the wrong byte. Empty input is a valid tile without layers.
TEST(MvtDecoder, EmptyAndSkippedFields) {
    EXPECT_TRUE(vt::decodeMvt(QByteArray()).layers.empty());
    QByteArray tile;
    appendVarintField(tile, 1, 5);                      // unknown varint
    appendBytesField(tile, 2, "skip");                  // unknown bytes
    tile += QByteArray::fromHex("0d01020304");          // field 1, 32-bit
    tile += QByteArray::fromHex("090102030405060708");  // field 1, 64-bit
    tile += oneFeatureTile(GeomType::Point, {9, 4, 4});
    const auto decoded = vt::decodeMvt(tile);
    ASSERT_EQ(decoded.layers.size(), 1u);
    EXPECT_EQ(decoded.layers[0].features[0].rings, (std::vector<std::vector<float>>{{2, 2}}));
}

// Messages are compared word for word, and they tell what was being read when the input ran out: a
// message, string, float, double, skipped field or packed field.
TEST(MvtDecoder, FormatErrors) {
    auto layerOf = [](const QByteArray& body) { return layerWith(body); };
    auto featureLayer = [&](const QByteArray& feature) {
        QByteArray layer;
        appendBytesField(layer, 2, feature);
        return layerOf(layer);
    };
    auto valueLayer = [&](const QByteArray& value) {
        QByteArray layer;
        appendBytesField(layer, 4, value);
        return layerOf(layer);
    };
    QByteArray extentZero;
    appendVarintField(extentZero, 5, 0);
    QByteArray extentHuge;
    appendVarintField(extentHuge, 5, (1u << 20) + 1);
    QByteArray extentNegative;
    // Travels as 2^64 - 4096 in ten bytes and reads back as a negative number, so the range check
    // needs its lower bound too.
    appendVarintField(extentNegative, 5, static_cast<std::uint64_t>(-4096));
    QByteArray extentMax;
    // The upper limit itself is allowed; the 2^20 + 1 above is the first value refused.
    appendVarintField(extentMax, 5, 1u << 20);
    appendBytesField(extentMax, 2, featureBytes(GeomType::Point, {9, 2, 2}));

    struct Case {
        const char* name;
        QByteArray bytes;
        QString error;
    };
    // The first byte of a field is field * 8 + wire type: 0x1a is field 3 with a length, 0x33 is
    // field 6 with wire type 3. Varints may take ten bytes but not eleven. Where a helper wraps
    // the bytes, the outer lengths are right and only the inner one runs over, so reading must
    // stop at the inner slice. The packed tags fail although no properties are asked for, so
    // decodeMvt itself reads them.
    const std::vector<Case> cases = {
        {"truncated tag varint", QByteArray::fromHex("80"), "truncated varint"},
        {"varint too long", QByteArray::fromHex("08ffffffffffffffffffff01"), "varint too long"},
        {"ten-byte varint is fine", QByteArray::fromHex("08ffffffffffffffffff00"), "(none)"},
        {"layer past the end", QByteArray::fromHex("1a05") + "ab", "truncated message"},
        {"huge layer length", QByteArray::fromHex("1affffffffffffffffff00"), "truncated message"},
        {"name past the end", layerOf(QByteArray::fromHex("0a05") + "ab"), "truncated string"},
        {"key past the end", layerOf(QByteArray::fromHex("1a03") + "a"), "truncated string"},
        {"feature past the end", layerOf(QByteArray::fromHex("1209") + "a"), "truncated message"},
        {"value past the end", layerOf(QByteArray::fromHex("2209") + "a"), "truncated message"},
        {"value string past the end", valueLayer(QByteArray::fromHex("0a05") + "a"), "truncated string"},
        {"short float", valueLayer(QByteArray::fromHex("15010203")), "truncated float"},
        {"short double", valueLayer(QByteArray::fromHex("1901020304050607")), "truncated double"},
        {"wire type 3", layerOf(QByteArray::fromHex("33")), "unsupported wire type 3"},
        {"wire type 4 in a value", valueLayer(QByteArray::fromHex("0c")), "unsupported wire type 4"},
        {"wire type 7 at tile level", QByteArray::fromHex("0f"), "unsupported wire type 7"},
        {"skipped bytes past the end", layerOf(QByteArray::fromHex("3a05") + "a"), "truncated field"},
        {"skipped fixed64 past the end", QByteArray::fromHex("090102"), "truncated field"},
        {"skipped fixed32 past the end", QByteArray::fromHex("0d0102"), "truncated field"},
        {"packed tags past the end", featureLayer(QByteArray::fromHex("1205") + "a"), "truncated packed field"},
        {"packed geometry value cut", featureLayer(QByteArray::fromHex("18012202") + QByteArray::fromHex("0980")),
         "truncated varint in packed field"},
        {"geometry commands past the end", featureLayer(QByteArray::fromHex("1801220a0902")), "truncated packed field"},
        {"extent 0", layerOf(extentZero), "invalid layer extent"},
        {"extent above 2^20", layerOf(extentHuge), "invalid layer extent"},
        {"negative extent", layerOf(extentNegative), "invalid layer extent"},
        {"extent 2^20 is fine", layerOf(extentMax), "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(errorOf(c.bytes), c.error) << c.name;
}

TEST(MvtDecoder, ReaderPieces) {
    const auto bytes = QByteArray::fromHex("ffffffffffffffffff01");
    vt::MvtReader reader(bytes);
    // Nine bytes give 63 one bits and the tenth gives the last, so all 64 are set and the signed
    // result is -1.
    EXPECT_EQ(reader.readVarint(), -1);
    // Packed: 300, a five-byte value whose high bits are cut off, and 5.
    const auto packedBytes = QByteArray::fromHex("08ac02808080801005");
    vt::MvtReader packedReader(packedBytes);
    // The length 8 covers 2 + 5 + 1 bytes. ac 02 is 44 + 2 * 128 = 300; the five-byte value has
    // only bit 32 set, so its low 32 bits are 0.
    EXPECT_EQ(packedReader.readPackedVarints(), (std::vector<std::uint32_t>{300, 0, 5}));
    EXPECT_TRUE(packedReader.atEnd());
}

TEST(MvtDecoder, ScratchBufferGrowsForLongRuns) {
    std::vector<QPoint> line;
    // x runs on to 4999, past the extent of 4096, and must come back uncut.
    for (int i = 0; i < 5000; ++i) line.emplace_back(i, i % 7);
    Layer layer{"roads", 4096, 2, {{std::nullopt, GeomType::LineString, {line}, {}}}};
    const auto rings = ringsOf(encodeTile({layer}));
    ASSERT_EQ(rings.size(), 1u);
    ASSERT_EQ(rings[0].size(), 10000u);
    // Point i sits at 2 * i and 2 * i + 1, so these two slots hold the last point, (4999, 1).
    EXPECT_EQ(rings[0][9998], 4999);
    EXPECT_EQ(rings[0][9999], 4999 % 7);
}
