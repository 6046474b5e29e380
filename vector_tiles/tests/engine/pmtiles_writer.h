#pragma once
// Builds PMTiles version 3 archives for the tests, including hostile ones: a writer for whole
// archives, and the raw pieces (header, directory varints, gzip) for hand-made fixtures.

#include <QByteArray>

#include <cstdint>
#include <vector>

namespace vttest {

struct WriterTile {
    std::int64_t z;
    std::int64_t x;
    std::int64_t y;
    QByteArray bytes;
};

struct WriterOptions {
    bool gzipDirectories = false;
    std::uint8_t tileCompression = 1;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 14;
    // 0: everything in the root; otherwise directories hold at most this many entries and
    // `leafLevels` levels of leaves sit below the root.
    std::size_t leafSize = 0;
    int leafLevels = 1;
    // Consecutive ids with identical bytes share one entry (run length); equal bytes elsewhere
    // share their data.
    bool runLengths = true;
    // Bytes between the header and the root directory (puts the root beyond the first block).
    std::size_t rootPadding = 0;
};

struct RawEntry {
    std::uint64_t tileId;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t runLength;
};

struct RawHeader {
    std::uint64_t rootOffset = 127;
    std::uint64_t rootLength = 0;
    std::uint64_t leafOffset = 0;
    std::uint64_t leafLength = 0;
    std::uint64_t tileDataOffset = 0;
    std::uint64_t tileDataLength = 0;
    std::uint8_t internalCompression = 1;
    std::uint8_t tileCompression = 1;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 14;
    std::uint8_t version = 3;
};

QByteArray writeArchive(const std::vector<WriterTile>& tiles, const WriterOptions& options = {});

QByteArray encodeHeader(const RawHeader& header);
void appendVarint(QByteArray& out, std::uint64_t value);
// Entries in order, offsets written with the "directly behind the previous" shorthand.
QByteArray encodeDirectory(const std::vector<RawEntry>& entries);
// Exactly the given varint values: count, then deltas, run lengths, lengths, stored offsets.
QByteArray encodeDirectoryValues(std::uint64_t count, const std::vector<std::uint64_t>& deltas,
                                 const std::vector<std::uint64_t>& runLengths,
                                 const std::vector<std::uint64_t>& lengths,
                                 const std::vector<std::uint64_t>& storedOffsets);
QByteArray gzip(const QByteArray& data);

// Header + root directory + tile data, all plain; the tile data section holds `tileData`.
QByteArray assembleArchive(const QByteArray& root, const QByteArray& leaves, const QByteArray& tileData,
                           RawHeader header = {});

}  // namespace vttest
