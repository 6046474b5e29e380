// Replays the committed seed corpus of the PMTiles fuzz harness. With THX_WRITE_FUZZ_SEEDS=1 the
// test first (re)writes the seeds from the archive writer.

#define THX_FUZZ_REPLAY
#include "../../../fuzz/pmtiles_provider_fuzz.cpp"

#include "pmtiles_writer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace {

// The folder and the subfolder name are joined as literals at compile time, so THX_FUZZ_CORPUS_DIR
// has to be defined as a quoted string.
QString corpusDir() { return QStringLiteral(THX_FUZZ_CORPUS_DIR "/pmtiles_provider"); }

// Builds 22 tiles: all 21 of zooms 0 to 2 plus one at zoom 5. The lower half of zoom 2 shares the
// payload "sea", so eight tiles carry equal bytes, while most others differ through x * 7 + y.
std::vector<vttest::WriterTile> seedTiles() {
    std::vector<vttest::WriterTile> tiles;
    for (int z = 0; z <= 2; ++z)
        for (int x = 0; x < (1 << z); ++x)
            for (int y = 0; y < (1 << z); ++y)
                tiles.push_back(
                    {z, x, y, z == 2 && y > 1 ? QByteArray("sea") : QByteArray("t") + QByteArray::number(x * 7 + y)});
    // Zooms 3 and 4 stay empty, which leaves a gap in the tile ids. Column and row 31 are the last
    // ones at zoom 5, the maxZoom set in writeSeeds.
    tiles.push_back({5, 31, 31, "deep"});
    return tiles;
}

void writeSeeds() {
    QDir().mkpath(corpusDir());
    std::vector<std::pair<QString, QByteArray>> seeds;
    auto opts = [](bool gzip, std::size_t leaf, int levels) {
        vttest::WriterOptions o;
        o.gzipDirectories = gzip;
        o.leafSize = leaf;
        o.leafLevels = levels;
        o.maxZoom = 5;
        return o;
    };
    seeds.push_back({"root_plain", vttest::writeArchive(seedTiles(), opts(false, 0, 1))});
    seeds.push_back({"root_gzip", vttest::writeArchive(seedTiles(), opts(true, 0, 1))});
    seeds.push_back({"leaves_plain", vttest::writeArchive(seedTiles(), opts(false, 4, 1))});
    seeds.push_back({"leaves_gzip", vttest::writeArchive(seedTiles(), opts(true, 4, 1))});
    seeds.push_back({"two_levels", vttest::writeArchive(seedTiles(), opts(false, 2, 2))});
    seeds.push_back({"three_levels", vttest::writeArchive(seedTiles(), opts(false, 2, 3))});
    // The values are encoded raw because a PMTiles directory stores offset + 1: a stored 0 in the
    // first entry, with no entry before it to follow on from, decodes to -1.
    seeds.push_back(
        {"negative_offset", vttest::assembleArchive(vttest::encodeDirectoryValues(1, {0}, {1}, {4}, {0}), {}, "TILE")});
    seeds.push_back({"zero_length", vttest::assembleArchive(vttest::encodeDirectory({{0, 0, 0, 1}}), {}, "TILE")});
    // Only the magic and the version byte, far less than a full header; the explicit length 8
    // counts both.
    seeds.push_back({"short_header", QByteArray("PMTiles\x03", 8)});
    for (const auto& [name, bytes] : seeds) {
        QFile file(corpusDir() + "/" + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
}

}  // namespace

TEST(FuzzCorpus, PmTilesProviderSeedsReplay) {
    // Writing comes before the listing, so fresh seeds are replayed in the same run.
    if (qEnvironmentVariableIntValue("THX_WRITE_FUZZ_SEEDS") == 1) writeSeeds();
    const auto files = QDir(corpusDir()).entryInfoList(QDir::Files, QDir::Name);
    // Nine is the number of seeds writeSeeds produces; the bound keeps an empty or wrong folder
    // from passing without replaying anything. Extra files are welcome.
    ASSERT_GE(files.size(), 9) << corpusDir().toStdString();
    for (const auto& info : files) {
        QFile file(info.absoluteFilePath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const auto bytes = file.readAll();
        EXPECT_EQ(thxfuzz::pmTilesProviderOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                   static_cast<std::size_t>(bytes.size())),
                  0)
            << info.fileName().toStdString();
    }
}
