/*
 * Checks the low-level pieces that reading a PMTiles archive rests on: the fixed header, the
 * numbering of tiles along the Hilbert curve, the directories and the bounded gzip reader. Input
 * is built in memory by the writer helpers, often as raw field values, so that broken archives can
 * be expressed too. Failures are compared by their exact message, which pins down the check that
 * fired and not just that something failed. The tests share no state and can run in any order.
 */
#include "core/gzip.h"
#include "provider/pmtiles/pmtiles_format.h"

#include "pmtiles_writer.h"

#include <gtest/gtest.h>

using vt::PmTilesDirectory;
using vt::PmTilesEntry;
using vt::PmTilesException;
using vt::PmTilesHeader;

namespace {

// Returns the bare message without the class name. Only PmTilesException is caught; another
// exception type passes through and fails the test. The marker at the end makes a missing
// exception show up as a mismatch.
QString formatError(const std::function<void()>& f) {
    try {
        f();
    } catch (const PmTilesException& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

}  // namespace

TEST(PmTilesFormat, HeaderParse) {
    vttest::RawHeader raw;
    // The numeric fields set here all differ, so two fields read from swapped positions would be
    // noticed.
    raw.rootOffset = 127;
    raw.rootLength = 25;
    raw.leafOffset = 152;
    raw.tileDataOffset = 400;
    raw.internalCompression = 2;
    raw.tileCompression = 1;
    raw.minZoom = 3;
    raw.maxZoom = 12;
    const auto bytes = vttest::encodeHeader(raw);
    ASSERT_EQ(bytes.size(), 127);
    const auto h = PmTilesHeader::parse(bytes);
    EXPECT_EQ(h.rootDirectoryOffset, 127u);
    EXPECT_EQ(h.rootDirectoryLength, 25u);
    EXPECT_EQ(h.leafDirectoryOffset, 152u);
    EXPECT_EQ(h.tileDataOffset, 400u);
    EXPECT_EQ(h.internalCompression, 2);
    EXPECT_EQ(h.tileCompression, 1);
    EXPECT_EQ(h.minZoom, 3);
    EXPECT_EQ(h.maxZoom, 12);
    // Bytes after the first 127 are ignored, so a caller can pass a larger first block as it is.
    EXPECT_EQ(PmTilesHeader::parse(bytes + QByteArray(50, 'x')).maxZoom, 12);

    auto version2 = raw;
    version2.version = 2;
    auto negative = raw;
    // Fits an unsigned 64-bit field but is one more than the largest signed value, so it would
    // turn negative in signed arithmetic.
    negative.tileDataOffset = 0x8000000000000000ULL;
    struct Case {
        QByteArray bytes;
        QString message;
    };
    const Case cases[] = {
        {bytes.left(126), "archive shorter than the 127-byte header"},
        {QByteArray(), "archive shorter than the 127-byte header"},
        {QByteArray("PMTilez") + bytes.mid(7), "not a PMTiles archive (bad magic)"},
        {vttest::encodeHeader(version2), "unsupported PMTiles version 2"},
        {vttest::encodeHeader(negative), "malformed header (offset or length out of range)"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatError([&] { PmTilesHeader::parse(c.bytes); }), c.message);
    // what() puts the class name in front, message() does not. This is why the texts compared
    // through formatError have no prefix.
    EXPECT_EQ(QString::fromUtf8(PmTilesException("x").what()), "PmTilesException: x");
}

TEST(PmTilesFormat, TileIdsAlongTheHilbertCurve) {
    struct Case {
        std::int64_t z, x, y;
        std::uint64_t id;
    };
    // A zoom's ids start after those of all lower zooms, at (4^z - 1) / 3. Zoom 3 starts at 63 / 3
    // = 21 and has 64 tiles, so it ends at 84.
    const Case cases[] = {
        {0, 0, 0, 0},
        {1, 0, 0, 1},
        {1, 0, 1, 2},
        {1, 1, 1, 3},
        {1, 1, 0, 4},
        {2, 0, 0, 5},
        {2, 3, 0, 20},
        {3, 0, 0, 21},
        {3, 7, 0, 84},
        {12, 0, 0, 5592405},
        {26, 0, 0, 1501199875790165ULL},
    };
    for (const auto& c : cases) EXPECT_EQ(vt::zxyToTileId(c.z, c.x, c.y), c.id) << c.z << "/" << c.x << "/" << c.y;
    // Every tile of a zoom gets its own id inside the zoom's band.
    std::set<std::uint64_t> ids;
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) ids.insert(vt::zxyToTileId(3, x, y));
    // 64 different ids between 21 and 84 leave no gap, since 84 - 21 + 1 = 64.
    EXPECT_EQ(ids.size(), 64u);
    EXPECT_EQ(*ids.begin(), 21u);
    EXPECT_EQ(*ids.rbegin(), 84u);
    // Zoom 26 in the table above is the highest that is accepted; 27 is the first one refused.
    EXPECT_EQ(formatError([] { vt::zxyToTileId(27, 0, 0); }), "zoom 27 outside the addressable range");
    EXPECT_EQ(formatError([] { vt::zxyToTileId(-1, 0, 0); }), "zoom -1 outside the addressable range");
}

TEST(PmTilesFormat, DirectoryDecodeAndFind) {
    // A single zero byte is an entry count of 0, which is a valid empty directory.
    EXPECT_TRUE(PmTilesDirectory::decode(QByteArray(1, '\0')).entries().empty());
    EXPECT_FALSE(PmTilesDirectory::decode(QByteArray(1, '\0')).find(0));

    // Ids 5, 6 (run of 3), 20 (leaf); offsets: 10, behind (10+4), explicit 0.
    const auto bytes = vttest::encodeDirectoryValues(3, {5, 1, 14}, {1, 3, 0}, {4, 7, 100}, {11, 0, 1}) + "trailing";
    // Ids are stored as differences: 5, 5 + 1 = 6, 6 + 14 = 20. Offsets are stored plus one, so 11
    // means 10 and 1 means 0, while 0 means right behind the previous entry: 10 + 4 = 14. Bytes
    // after the last column are ignored.
    const auto dir = PmTilesDirectory::decode(bytes);
    ASSERT_EQ(dir.entries().size(), 3u);
    EXPECT_EQ(dir.entries()[0], (PmTilesEntry{5, 10, 4, 1}));
    EXPECT_EQ(dir.entries()[1], (PmTilesEntry{6, 14, 7, 3}));
    EXPECT_EQ(dir.entries()[2], (PmTilesEntry{20, 0, 100, 0}));

    struct Case {
        std::uint64_t id;
        std::optional<std::uint64_t> entryId;
    };
    // The run at 6 covers 6, 7 and 8, so 9 is a miss. Entry 20 has run length 0 and points to a
    // leaf, so it answers for every higher id until the next entry, here even 1000000.
    for (const auto& c : {Case{4, {}}, Case{5, 5}, Case{6, 6}, Case{8, 6}, Case{9, {}}, Case{19, {}}, Case{20, 20},
                          Case{1000000, 20}}) {
        const auto found = dir.find(c.id);
        EXPECT_EQ(found ? std::optional<std::uint64_t>(found->tileId) : std::nullopt, c.entryId) << c.id;
    }

    // A large directory finds every id it holds.
    std::vector<vttest::RawEntry> many;
    // Each run covers two ids and then skips one: entry 1 answers for 3 and 4, and 5 belongs to
    // nobody.
    for (std::uint64_t i = 0; i < 1000; ++i) many.push_back({i * 3, i * 10, 10, 2});
    const auto big = PmTilesDirectory::decode(vttest::encodeDirectory(many));
    for (std::uint64_t i = 0; i < 1000; ++i) {
        EXPECT_EQ(big.find(i * 3)->offset, i * 10);
        EXPECT_EQ(big.find(i * 3 + 1)->offset, i * 10);
        EXPECT_FALSE(big.find(i * 3 + 2));
    }
}

TEST(PmTilesFormat, HostileDirectoriesFailCleanly) {
    const std::uint64_t huge = 0x7fffffffffffffffULL;
    // Every byte has the continuation bit set, so the number goes on past the ten bytes that a
    // 64-bit varint can need.
    QByteArray tooLong(12, '\xff');
    struct Case {
        const char* name;
        QByteArray bytes;
        QString message;
    };
    // A count is only a claim, so decoding has to run out of bytes instead of trusting it. A first
    // offset of 0 has no previous entry to follow and would decode to -1. The overflow cases go
    // just past 2^63 - 1, for example with the ids huge and huge + 1.
    const Case cases[] = {
        {"empty", QByteArray(), "truncated directory (varint overrun)"},
        {"cut varint", QByteArray("\x81", 1), "truncated directory (varint overrun)"},
        {"varint too long", tooLong, "malformed directory (varint too long)"},
        {"count beyond the bytes", vttest::encodeDirectoryValues(1000000, {1}, {1}, {1}, {1}),
         "truncated directory (varint overrun)"},
        {"huge count", vttest::encodeDirectoryValues(huge, {}, {}, {}, {}), "truncated directory (varint overrun)"},
        {"first offset zero", vttest::encodeDirectoryValues(1, {1}, {1}, {5}, {0}),
         "malformed directory (negative offset)"},
        {"tile id overflow", vttest::encodeDirectoryValues(2, {huge, 1}, {1, 1}, {1, 1}, {1, 2}),
         "malformed directory (tile id overflow)"},
        {"offset overflow", vttest::encodeDirectoryValues(2, {1, 1}, {1, 1}, {huge, 1}, {huge, 0}),
         "malformed directory (offset overflow)"},
        {"missing offsets", vttest::encodeDirectoryValues(2, {1, 1}, {1, 1}, {1, 1}, {}),
         "truncated directory (varint overrun)"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatError([&] { PmTilesDirectory::decode(c.bytes); }), c.message) << c.name;
}

TEST(Gzip, BoundedInflate) {
    const QByteArray plain = QByteArray("vector tiles ").repeated(1000);
    const auto packed = vttest::gzip(plain);
    EXPECT_TRUE(vt::isGzip(packed));
    EXPECT_FALSE(vt::isGzip(plain));
    // The limit is inclusive: 13 characters times 1000 give 13000 bytes, which pass with a limit
    // of 13000 and fail below with 12999.
    EXPECT_EQ(vt::gunzip(packed, plain.size()), plain);

    auto failure = [](QByteArrayView data, std::int64_t limit) -> std::string {
        try {
            vt::gunzip(data, limit);
        } catch (const vt::GzipException& e) {
            return e.what();
        }
        return "<no error>";
    };
    EXPECT_EQ(failure(packed, plain.size() - 1), "GzipException: inflated data exceeds 12999 bytes");
    // The last four bytes belong to the gzip trailer. All the data is there, but a stream without
    // its end still counts as cut off.
    EXPECT_EQ(failure(packed.left(packed.size() - 4), 1 << 20), "GzipException: truncated stream");
    EXPECT_EQ(failure(QByteArrayView(), 1 << 20), "GzipException: truncated stream");
    EXPECT_EQ(failure(packed + "x", 1 << 20), "GzipException: data after the end of the stream");
    QByteArray corrupt = packed;
    // Both bytes lie behind the ten-byte gzip header, in the compressed data. Where the damage is
    // noticed depends on the stream, so only the failure itself is checked.
    corrupt[12] = static_cast<char>(corrupt[12] ^ 0x55);
    corrupt[13] = static_cast<char>(corrupt[13] ^ 0x55);
    EXPECT_NE(failure(corrupt, 1 << 20), "<no error>");
    EXPECT_EQ(failure(plain, 1 << 20), "GzipException: corrupt stream");
    // A small stream that expands far beyond the limit stops at the limit.
    const auto bomb = vttest::gzip(QByteArray(40 << 20, '\0'));
    // 40 MiB of zeros pack into less than 100000 bytes, so the packed size says nothing about the
    // cost. Inflation has to be stopped by the 32 MiB limit.
    EXPECT_LT(bomb.size(), 100000);
    EXPECT_EQ(failure(bomb, vt::kMaxInflatedTileBytes), "GzipException: inflated data exceeds 33554432 bytes");
}
