/*
 * Turns raw archive bytes into checked header and directory values, and tile coordinates into the
 * id a directory is searched by. A caller parses the header first, uses its offsets to get
 * directory bytes, decompresses and decodes them, then searches the result with an id from
 * zxyToTileId. Malformed input ends in a PmTilesException. Offsets and ids stay at or below
 * kMaxOffset, which lets later range checks subtract without wrapping.
 */
#include "provider/pmtiles/pmtiles_format.h"

#include <cstring>
#include <limits>

namespace vt {

namespace {

// Little-endian: the loop starts at the highest byte. The caller must have made sure that eight
// bytes exist from `at` on.
std::uint64_t readUint64(QByteArrayView bytes, int at) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A cursor over directory bytes; varints of at most nine bytes (63 bits).
class VarintReader {
public:
    explicit VarintReader(QByteArrayView bytes) : bytes_(bytes) {}

    // Seven bits a byte, lowest group first; a byte below 0x80 ends the number. The bytes 0xAC
    // 0x02 give 44 + (2 << 7) = 300. Nine groups make 63 bits, so no result exceeds kMaxOffset.
    std::uint64_t read() {
        std::uint64_t value = 0;
        for (int i = 0; i < 9; ++i) {
            if (position_ >= bytes_.size())
                throw PmTilesException(QStringLiteral("truncated directory (varint overrun)"));
            const auto byte = static_cast<unsigned char>(bytes_[position_++]);
            value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
            if (byte < 0x80) return value;
        }
        throw PmTilesException(QStringLiteral("malformed directory (varint too long)"));
    }

    qsizetype remaining() const { return bytes_.size() - position_; }

private:
    QByteArrayView bytes_;
    qsizetype position_ = 0;
};

}  // namespace

PmTilesException::PmTilesException(const QString& message)
    : std::runtime_error((QStringLiteral("PmTilesException: ") + message).toStdString()), message_(message) {}

PmTilesHeader PmTilesHeader::parse(QByteArrayView bytes) {
    if (bytes.size() < kPmTilesHeaderLength)
        throw PmTilesException(QStringLiteral("archive shorter than the 127-byte header"));
    if (std::memcmp(bytes.data(), "PMTiles", 7) != 0)
        throw PmTilesException(QStringLiteral("not a PMTiles archive (bad magic)"));
    const auto version = static_cast<unsigned char>(bytes[7]);
    if (version != 3) throw PmTilesException(QStringLiteral("unsupported PMTiles version %1").arg(version));
    PmTilesHeader header;
    header.rootDirectoryOffset = readUint64(bytes, 8);
    header.rootDirectoryLength = readUint64(bytes, 16);
    header.leafDirectoryOffset = readUint64(bytes, 40);
    header.tileDataOffset = readUint64(bytes, 56);
    header.internalCompression = static_cast<unsigned char>(bytes[97]);
    header.tileCompression = static_cast<unsigned char>(bytes[98]);
    header.minZoom = static_cast<unsigned char>(bytes[100]);
    header.maxZoom = static_cast<unsigned char>(bytes[101]);
    for (auto value :
         {header.rootDirectoryOffset, header.rootDirectoryLength, header.leafDirectoryOffset, header.tileDataOffset}) {
        if (value > kMaxOffset)
            throw PmTilesException(QStringLiteral("malformed header (offset or length out of range)"));
    }
    return header;
}

PmTilesDirectory PmTilesDirectory::decode(QByteArrayView bytes) {
    VarintReader reader(bytes);
    const auto count = reader.read();
    // Every entry needs at least four varint bytes; refuse a count the bytes cannot hold
    // before reserving anything for it.
    if (count > static_cast<std::uint64_t>(reader.remaining()) / 4) {
        throw PmTilesException(QStringLiteral("truncated directory (varint overrun)"));
    }
    const auto n = static_cast<std::size_t>(count);
    std::vector<PmTilesEntry> entries(n);
    std::uint64_t tileId = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto delta = reader.read();
        // The running id never passes kMaxOffset, so this subtraction cannot wrap, while testing
        // the sum afterwards could miss an overflow.
        if (delta > kMaxOffset - tileId)
            throw PmTilesException(QStringLiteral("malformed directory (tile id overflow)"));
        tileId += delta;
        entries[i].tileId = tileId;
    }
    // The directory is stored column by column: all id deltas, then all run lengths, all lengths
    // and all offsets. These loops must keep that order.
    for (auto& entry : entries) entry.runLength = reader.read();
    for (auto& entry : entries) entry.length = reader.read();
    for (std::size_t i = 0; i < n; ++i) {
        const auto value = reader.read();
        // Zero means "right behind the previous entry's bytes"; other values are the offset plus
        // one. After an entry at 100 with length 50, a 0 gives 150 and a 1 gives offset 0. The
        // first entry has nothing before it, so zero is an error there.
        if (value == 0 && i > 0) {
            const auto& previous = entries[i - 1];
            if (previous.length > kMaxOffset - previous.offset) {
                throw PmTilesException(QStringLiteral("malformed directory (offset overflow)"));
            }
            entries[i].offset = previous.offset + previous.length;
        } else {
            if (value == 0) throw PmTilesException(QStringLiteral("malformed directory (negative offset)"));
            entries[i].offset = value - 1;
        }
    }
    return PmTilesDirectory(std::move(entries));
}

std::optional<PmTilesEntry> PmTilesDirectory::find(std::uint64_t tileId) const {
    // Signed bounds let hi drop to -1 when tileId lies before the first entry. The search relies
    // on ascending ids, which decode gets by adding unsigned deltas.
    std::int64_t lo = 0;
    std::int64_t hi = static_cast<std::int64_t>(entries_.size()) - 1;
    while (hi >= lo) {
        const auto mid = lo + (hi - lo) / 2;
        const auto& entry = entries_[static_cast<std::size_t>(mid)];
        if (entry.tileId == tileId) return entry;
        if (entry.tileId < tileId) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (hi >= 0) {
        const auto& entry = entries_[static_cast<std::size_t>(hi)];
        // After a miss, hi is the last entry below tileId. An entry at id 10 with run length 3
        // holds 12 (2 < 3) but not 13.
        if (entry.runLength == 0 || tileId - entry.tileId < entry.runLength) return entry;
    }
    return std::nullopt;
}

std::uint64_t zxyToTileId(std::int64_t z, std::int64_t x, std::int64_t y) {
    if (z < 0 || z > 26) throw PmTilesException(QStringLiteral("zoom %1 outside the addressable range").arg(z));
    std::uint64_t base = 0;
    // Ids count all tiles of the lower zooms first: zoom 2 starts at 1 + 4 = 5.
    for (std::int64_t level = 0; level < z; ++level) base += std::uint64_t{1} << (2 * level);
    // Unsigned arithmetic keeps out-of-range columns defined (they are not range-tested).
    auto ux = static_cast<std::uint64_t>(x);
    auto uy = static_cast<std::uint64_t>(y);
    std::uint64_t d = 0;
    for (std::uint64_t s = z == 0 ? 0 : (std::uint64_t{1} << z) / 2; s > 0; s /= 2) {
        const std::uint64_t rx = (ux & s) != 0 ? 1 : 0;
        const std::uint64_t ry = (uy & s) != 0 ? 1 : 0;
        // Picks the quadrant's place along the curve. At zoom 1, x = 1 and y = 1 give 3 ^ 1 = 2,
        // so the id is 1 + 2 = 3.
        d += s * s * ((3 * rx) ^ ry);
        if (ry == 0) {
            if (rx == 1) {
                // The subtraction may wrap, but the bits below s still come out inverted, and
                // later rounds test only those.
                ux = s - 1 - ux;
                uy = s - 1 - uy;
            }
            std::swap(ux, uy);
        }
    }
    return base + d;
}

}  // namespace vt
