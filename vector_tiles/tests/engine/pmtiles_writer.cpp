/*
 * Builds PMTiles archives in memory, in one pass or from ready-made parts. writeArchive turns
 * tiles into sorted directory entries and a block of tile data, encodes the entries as varint
 * columns, optionally splits them into leaf levels, and puts the header in front. assembleArchive
 * only computes the section positions for directories the caller has already encoded. Both end in
 * encodeHeader, which writes the fields it is given without checking them, so inconsistent
 * archives can be made on purpose. Nothing is kept between calls.
 */
#include "pmtiles_writer.h"

#include "provider/pmtiles/pmtiles_format.h"

#include <zlib.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace vttest {

namespace {

// Least significant byte first whatever the host's byte order: 127 becomes 7f followed by seven
// zero bytes.
void appendUint64(QByteArray& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.append(static_cast<char>((value >> (8 * i)) & 0xff));
}

struct Built {
    std::uint64_t tileId;
    QByteArray bytes;
};

}  // namespace

// Seven bits per byte, lowest group first, with the high bit set while more bytes follow. 300
// gives ac 02: 300 & 0x7f is 2c, plus the high bit, then 300 >> 7 is 2. Zero still takes one byte.
void appendVarint(QByteArray& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.append(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.append(static_cast<char>(value));
}

// The fields have no tags, so their order and widths are the format; moving one append shifts all
// that follow.
QByteArray encodeHeader(const RawHeader& h) {
    QByteArray out("PMTiles");
    out.append(static_cast<char>(h.version));
    appendUint64(out, h.rootOffset);
    appendUint64(out, h.rootLength);
    appendUint64(out, 0);  // metadata offset
    appendUint64(out, 0);  // metadata length
    appendUint64(out, h.leafOffset);
    appendUint64(out, h.leafLength);
    appendUint64(out, h.tileDataOffset);
    appendUint64(out, h.tileDataLength);
    appendUint64(out, 0);  // addressed tiles
    appendUint64(out, 0);  // tile entries
    appendUint64(out, 0);  // tile contents
    out.append(char(0));   // clustered
    out.append(static_cast<char>(h.internalCompression));
    out.append(static_cast<char>(h.tileCompression));
    out.append(char(1));  // tile type: vector
    out.append(static_cast<char>(h.minZoom));
    out.append(static_cast<char>(h.maxZoom));
    // By now 102 bytes are written (7 + 1 + 11 * 8 + 6), so 25 zeros bring the header to its fixed
    // 127.
    out.append(QByteArray(127 - out.size(), '\0'));
    return out;
}

// The values go out column by column, not entry by entry. The count is not compared with the
// vector sizes, so a directory can claim more or fewer entries than it holds.
QByteArray encodeDirectoryValues(std::uint64_t count, const std::vector<std::uint64_t>& deltas,
                                 const std::vector<std::uint64_t>& runLengths,
                                 const std::vector<std::uint64_t>& lengths,
                                 const std::vector<std::uint64_t>& storedOffsets) {
    QByteArray out;
    appendVarint(out, count);
    for (auto v : deltas) appendVarint(out, v);
    for (auto v : runLengths) appendVarint(out, v);
    for (auto v : lengths) appendVarint(out, v);
    for (auto v : storedOffsets) appendVarint(out, v);
    return out;
}

QByteArray encodeDirectory(const std::vector<RawEntry>& entries) {
    std::vector<std::uint64_t> deltas, runs, lengths, offsets;
    std::uint64_t lastId = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Ids are stored as differences: 5, 6, 9 becomes 5, 1, 3. Entries must ascend by id, since
        // an unsigned difference below zero would wrap to a huge value.
        deltas.push_back(e.tileId - lastId);
        lastId = e.tileId;
        runs.push_back(e.runLength);
        lengths.push_back(e.length);
        // Zero is reserved for "starts where the previous entry ends", hence the + 1 on real
        // offsets. Entries at 0 (length 10), 10 and 0 store 1, 0, 1. The first entry has no
        // predecessor and always stores its offset.
        const bool behind = i > 0 && e.offset == entries[i - 1].offset + entries[i - 1].length;
        offsets.push_back(behind ? 0 : e.offset + 1);
    }
    return encodeDirectoryValues(entries.size(), deltas, runs, lengths, offsets);
}

QByteArray gzip(const QByteArray& data) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2");
    }
    // deflateBound gives the worst-case size, so the single Z_FINISH call below can complete; the
    // buffer is cut to the real size afterwards.
    QByteArray out(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(data.size()))), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// The header is taken by value: its six offsets and lengths are overwritten, while version,
// compression and zooms stay the caller's. A root of 20 bytes and leaves of 30 put the leaves at
// 147 and the tile data at 177.
QByteArray assembleArchive(const QByteArray& root, const QByteArray& leaves, const QByteArray& tileData,
                           RawHeader header) {
    header.rootOffset = 127;
    header.rootLength = static_cast<std::uint64_t>(root.size());
    header.leafOffset = 127 + header.rootLength;
    header.leafLength = static_cast<std::uint64_t>(leaves.size());
    header.tileDataOffset = header.leafOffset + header.leafLength;
    header.tileDataLength = static_cast<std::uint64_t>(tileData.size());
    return encodeHeader(header) + root + leaves + tileData;
}

QByteArray writeArchive(const std::vector<WriterTile>& tiles, const WriterOptions& options) {
    std::vector<Built> built;
    for (const auto& t : tiles) built.push_back({vt::zxyToTileId(t.z, t.x, t.y), t.bytes});
    // Both the run merging below and the id differences in encodeDirectory rely on ascending ids.
    std::sort(built.begin(), built.end(), [](const Built& a, const Built& b) { return a.tileId < b.tileId; });

    QByteArray tileData;
    std::map<QByteArray, std::uint64_t> stored;  // bytes -> offset, so equal tiles share data
    std::vector<RawEntry> entries;
    for (const auto& tile : built) {
        if (options.runLengths && !entries.empty()) {
            auto& last = entries.back();
            // The tile must have the id right after the run and the same bytes. An entry for id 7
            // with run length 2 covers 7 and 8, so only 9 can extend it; a repeated id gets its
            // own entry.
            if (last.tileId + last.runLength == tile.tileId &&
                tileData.mid(static_cast<qsizetype>(last.offset), static_cast<qsizetype>(last.length)) == tile.bytes) {
                ++last.runLength;
                continue;
            }
        }
        std::uint64_t offset;
        // With runLengths off, each tile gets its own entry and its own copy of the data, even
        // when bytes are equal.
        if (auto it = stored.find(tile.bytes); options.runLengths && it != stored.end()) {
            offset = it->second;
        } else {
            offset = static_cast<std::uint64_t>(tileData.size());
            tileData.append(tile.bytes);
            stored[tile.bytes] = offset;
        }
        entries.push_back({tile.tileId, offset, static_cast<std::uint64_t>(tile.bytes.size()), 1});
    }

    auto pack = [&](const std::vector<RawEntry>& list) {
        const auto bytes = encodeDirectory(list);
        return options.gzipDirectories ? gzip(bytes) : bytes;
    };

    QByteArray leaves;
    if (options.leafSize > 0) {
        // Each round packs the current entries into leaves and replaces them with one pointer per
        // leaf, which the next round packs in turn. With leafSize 2, five entries become three
        // pointers, then two; whatever remains after the last round forms the root.
        for (int level = 0; level < options.leafLevels; ++level) {
            std::vector<RawEntry> pointers;
            for (std::size_t at = 0; at < entries.size(); at += options.leafSize) {
                const auto end = std::min(entries.size(), at + options.leafSize);
                const std::vector<RawEntry> chunk(entries.begin() + static_cast<std::ptrdiff_t>(at),
                                                  entries.begin() + static_cast<std::ptrdiff_t>(end));
                const auto bytes = pack(chunk);
                // Run length 0 marks a pointer to a leaf directory. Its offset counts from the
                // start of the leaf section and must be taken before the append; its length is the
                // packed size.
                pointers.push_back({chunk.front().tileId, static_cast<std::uint64_t>(leaves.size()),
                                    static_cast<std::uint64_t>(bytes.size()), 0});
                leaves.append(bytes);
            }
            entries = std::move(pointers);
        }
    }
    const QByteArray root = pack(entries);
    const QByteArray padding(static_cast<qsizetype>(options.rootPadding), '\0');

    RawHeader header;
    header.internalCompression = options.gzipDirectories ? 2 : 1;
    header.tileCompression = options.tileCompression;
    header.minZoom = options.minZoom;
    header.maxZoom = options.maxZoom;
    // The padding belongs to no section, it only moves the later ones: 1000 bytes of it put the
    // root at 1127.
    header.rootOffset = 127 + padding.size();
    header.rootLength = static_cast<std::uint64_t>(root.size());
    header.leafOffset = header.rootOffset + header.rootLength;
    header.leafLength = static_cast<std::uint64_t>(leaves.size());
    header.tileDataOffset = header.leafOffset + header.leafLength;
    header.tileDataLength = static_cast<std::uint64_t>(tileData.size());
    return encodeHeader(header) + padding + root + leaves + tileData;
}

}  // namespace vttest
