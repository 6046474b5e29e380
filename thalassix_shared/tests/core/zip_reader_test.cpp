// The ZIP reader and the bounded raw inflate.

#include "core/errors.h"
#include "core/zip_reader.h"

#include "../import/xlsx_builder.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace thalassix;
using namespace thxtest;

namespace {

// The limit is checked before anything is appended, so a run that would cross it leaves data as it
// was, while writes has already counted it.
struct CollectingSink : InflateSink {
    QByteArray data;
    std::size_t limit = SIZE_MAX;
    int writes = 0;
    void writeBytes(const char* bytes, std::size_t count) override {
        ++writes;
        if (static_cast<std::size_t>(data.size()) + count > limit) throw std::length_error("full");
        data.append(bytes, static_cast<qsizetype>(count));
    }
};

QByteArray inflated(const ZipArchive& archive, const ZipEntry& entry) {
    CollectingSink sink;
    // The raw data of a stored entry already is its content. Everything else goes through the
    // inflater, which fits the two methods used here, 0 and 8.
    if (entry.method == 0) return archive.rawData(entry).toByteArray();
    EXPECT_TRUE(inflateRaw(archive.rawData(entry), sink));
    return sink.data;
}

std::vector<TestZipEntry> twoEntries() {
    TestZipEntry stored;
    stored.name = "manifest.json";
    stored.data = "{\"name\":\"Reef\"}";
    stored.deflate = false;
    TestZipEntry packed;
    packed.name = "tiles/basemap.pmtiles";
    // 100,000 equal bytes and "end" make 100,003, which deflate packs far below the 2,000 bytes
    // allowed later. The different tail shows when the last bytes get lost.
    packed.data = QByteArray(100'000, 'a') + "end";
    return {stored, packed};
}

}  // namespace

TEST(ZipReader, ListsTheDirectoryAndGivesRawEntryData) {
    for (const bool zip64 : {false, true}) {
        auto entries = twoEntries();
        for (auto& e : entries) e.zip64 = zip64;
        // In ZIP, bit 3 of the flags says that sizes and checksum follow the data. The test
        // expects the directory to supply them all the same, and the local header to give the flag
        // back.
        entries[1].localFlags = 8;
        const ZipArchive archive(buildZip(entries, zip64));
        ASSERT_TRUE(archive.hasEndRecord());
        EXPECT_EQ(archive.declaredEntryCount(), 2u);
        const std::vector<ZipEntry> dir = archive.readDirectory();
        ASSERT_EQ(dir.size(), 2u) << zip64;
        EXPECT_EQ(dir[0].name, "manifest.json");
        EXPECT_EQ(dir[0].method, 0);
        EXPECT_EQ(dir[0].uncompressedSize, 15u);
        EXPECT_EQ(dir[1].method, 8);
        EXPECT_EQ(dir[1].uncompressedSize, 100'003u);
        EXPECT_LT(dir[1].compressedSize, 2'000u);
        EXPECT_EQ(dir[1].crc32, zipCrc32(entries[1].data));
        EXPECT_EQ(archive.localHeader(dir[1]).flags, 8);
        EXPECT_EQ(archive.localHeader(dir[1]).name, "tiles/basemap.pmtiles");
        EXPECT_EQ(inflated(archive, dir[0]), entries[0].data);
        EXPECT_EQ(inflated(archive, dir[1]), entries[1].data);
    }
}

TEST(ZipReader, DamagedArchives) {
    const QByteArray good = buildZip(twoEntries());
    EXPECT_FALSE(ZipArchive(QByteArray("PK\x03\x04 not an archive")).hasEndRecord());
    EXPECT_TRUE(ZipArchive(QByteArray(10, 'x')).readDirectory().empty());

    // The end record points past the central directory's real start.
    QByteArray shifted = good;
    // An end record without a comment is 22 bytes long. The directory's offset starts at its byte
    // 16, the total entry count at byte 10, both with the low byte first.
    const qsizetype end = shifted.size() - 22;
    shifted[end + 16] = char(shifted[end + 16] + 1);
    EXPECT_THROW(ZipArchive(shifted).readDirectory(), FormatError);

    // A directory that claims more entries than it can hold.
    QByteArray counted = good;
    // Together the two bytes read 0x7FFF, or 32,767 entries. At 46 bytes or more for each
    // directory header they would need about 1.5 MB.
    counted[end + 10] = char(0xFF);
    counted[end + 11] = char(0x7F);
    EXPECT_THROW(ZipArchive(counted).readDirectory(), FormatError);

    // A local header offset beyond the file.
    const ZipArchive archive(good);
    ZipEntry entry = archive.readDirectory().at(0);
    entry.localHeaderOffset = static_cast<std::uint64_t>(good.size()) + 5;
    EXPECT_THROW(archive.localHeader(entry), FormatError);

    // Raw data is clipped at the end of the file, never read past it.
    entry = archive.readDirectory().at(1);
    entry.compressedSize = 1ull << 40;
    EXPECT_LT(archive.rawData(entry).size(), good.size());
}

TEST(RawInflate, StopsWhenTheSinkRefusesAndOnMalformedStreams) {
    const QByteArray zeros(8 << 20, '\0');
    const QByteArray packed = rawDeflate(zeros);
    CollectingSink sink;
    sink.limit = 1000;
    EXPECT_THROW(inflateRaw(packed, sink, 4096), std::length_error);
    EXPECT_EQ(sink.writes, 1);  // the first run past the limit ends the decoding
    EXPECT_EQ(sink.data.size(), 0);

    CollectingSink whole;
    EXPECT_TRUE(inflateRaw(packed, whole));
    EXPECT_EQ(whole.data, zeros);

    CollectingSink truncated;
    EXPECT_FALSE(inflateRaw(packed.left(packed.size() / 2), truncated));
    CollectingSink garbage;
    // The low three bits of 0xFF announce a final block of type 3, which deflate reserves, so
    // decoding fails at the first block.
    EXPECT_FALSE(inflateRaw(QByteArray("\xff\xfe\xfd", 3), garbage));
    CollectingSink empty;
    // Without input there is no final block, so this counts as a failure and not as an empty
    // result.
    EXPECT_FALSE(inflateRaw(QByteArray(), empty));
}

TEST(ZipCrc32, KnownValue) {
    EXPECT_EQ(zipCrc32(QByteArray("123456789")), 0xCBF43926u);
    EXPECT_EQ(zipCrc32(QByteArray()), 0u);
}
