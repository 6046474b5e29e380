// Replays the committed seed corpus of the vector tile decoder's fuzz harness. With
// THX_WRITE_FUZZ_SEEDS=1 the test first (re)writes the seeds from the fixture encoder.

#define THX_FUZZ_REPLAY
#include "../../../fuzz/mvt_decoder_fuzz.cpp"

#include "mvt_encoder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace mvt_fuzz_corpus_replay_test {
namespace {

using namespace vttest::mvt;

// The macro has to expand to a string literal, because it is joined to the subfolder name at
// compile time.
QString corpusDir() { return QStringLiteral(THX_FUZZ_CORPUS_DIR "/mvt_decoder"); }

// Returns void because ASSERT_TRUE needs it. A file that cannot be opened ends only this function;
// the test is marked failed but still goes on to the replay.
void writeSeeds() {
    QDir().mkpath(corpusDir());
    Layer shapes{"shapes", 4096, 2, {}};
    shapes.features.push_back(
        {std::uint64_t{3}, GeomType::Point, {{{1, 2}, {3, 4}}}, {{"name", std::string("a")}, {"n", std::int64_t{-2}}}});
    shapes.features.push_back(
        {std::nullopt, GeomType::LineString, {{{0, 0}, {8, 8}}, {{1, 1}, {2, 9}}}, {{"f", 0.5f}, {"d", 2.5}}});
    shapes.features.push_back({std::nullopt,
                               GeomType::Polygon,
                               {{{0, 0}, {9, 0}, {9, 9}}, {{2, 2}, {3, 2}, {3, 3}}},
                               {{"u", std::uint64_t{7}}, {"s", SInt{-9}}, {"b", false}}});
    // Differs from the first layer in having an empty name, a smaller extent and version 1.
    Layer other{"", 512, 1, {{std::nullopt, GeomType::Point, {{{5, 5}}}, {}}}};
    QByteArray odd;
    // The pair (0,0) points to a value the layer does not have, and the 9 is left without a
    // partner.
    appendBytesField(odd, 2, packed({0, 0, 9}));
    appendVarintField(odd, 3, 2);
    // A line with a MoveTo of two points, (1,1) and (3,3), a LineTo to (4,4) and then a ClosePath,
    // which belongs to polygons.
    appendBytesField(odd, 4, packed({17, 2, 2, 4, 4, 10, 2, 2, 15}));
    QByteArray oddLayer;
    appendBytesField(oddLayer, 2, odd);
    appendBytesField(oddLayer, 3, "k");
    QByteArray oddTile;
    appendBytesField(oddTile, 3, oddLayer);
    // The cut at 40 bytes leaves a layer shorter than its stated length. In the short hex seeds 1a
    // 02 opens a layer of two bytes: 33 asks for wire type 3, and 28 00 sets the extent to 0.
    const std::vector<std::pair<QString, QByteArray>> seeds = {
        {"shapes", encodeTile({shapes, other})},         {"odd_commands", oddTile},
        {"truncated", encodeTile({shapes}).left(40)},    {"wire_type_3", QByteArray::fromHex("1a02330a")},
        {"bad_extent", QByteArray::fromHex("1a022800")}, {"empty", QByteArray()},
    };
    for (const auto& [name, bytes] : seeds) {
        QFile file(corpusDir() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
}

}  // namespace

TEST(FuzzCorpus, MvtDecoderSeedsReplay) {
    if (qEnvironmentVariableIntValue("THX_WRITE_FUZZ_SEEDS") == 1) writeSeeds();
    const auto files = QDir(corpusDir()).entryInfoList(QDir::Files, QDir::Name);
    // Matches the six seeds above. Without a lower bound, a missing or empty folder would pass
    // with nothing replayed.
    ASSERT_GE(files.size(), 6) << corpusDir().toStdString();
    for (const auto& info : files) {
        QFile file(info.absoluteFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const auto bytes = file.readAll();
        // Broken seeds must return 0 as well; an exception that got out of the harness would fail
        // the test.
        EXPECT_EQ(thxfuzz::mvtDecoderOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                              static_cast<std::size_t>(bytes.size())),
                  0)
            << info.fileName().toStdString();
    }
}
}  // namespace mvt_fuzz_corpus_replay_test
