#pragma once
// The PMTiles version 3 format as far as the engine reads it: the 127-byte header, directories
// and their varints, tile ids along the Hilbert curve, and the lookup of a tile id. No I/O.
// Offsets and lengths are unsigned 64-bit and never above 2^63 - 1; anything that would make
// them negative or overflow is a format error.

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

namespace vt {

// The largest offset or length an archive may hold: 2^63 - 1.
inline constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A malformed archive; the text form is "PmTilesException: " + message.
class PmTilesException : public std::runtime_error {
public:
    explicit PmTilesException(const QString& message);
    const QString& message() const { return message_; }

private:
    QString message_;
};

constexpr int kPmTilesHeaderLength = 127;
constexpr std::uint8_t kCompressionNone = 1;
constexpr std::uint8_t kCompressionGzip = 2;

struct PmTilesHeader {
    std::uint64_t rootDirectoryOffset = 0;
    std::uint64_t rootDirectoryLength = 0;
    std::uint64_t leafDirectoryOffset = 0;
    std::uint64_t tileDataOffset = 0;
    std::uint8_t internalCompression = 0;
    std::uint8_t tileCompression = 0;
    std::uint8_t minZoom = 0;
    std::uint8_t maxZoom = 0;

    // Reads the first 127 bytes; later bytes are ignored.
    static PmTilesHeader parse(QByteArrayView bytes);
};

// runLength 0: a leaf directory of `length` bytes at `offset` within the leaf section.
// Otherwise: tile data at `offset` within the tile-data section, shared by runLength tile ids.
struct PmTilesEntry {
    std::uint64_t tileId = 0;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t runLength = 0;

    friend bool operator==(const PmTilesEntry&, const PmTilesEntry&) = default;
};

class PmTilesDirectory {
public:
    PmTilesDirectory() = default;
    explicit PmTilesDirectory(std::vector<PmTilesEntry> entries) : entries_(std::move(entries)) {}

    // Decodes the (already decompressed) bytes; bytes after the last offset are ignored.
    static PmTilesDirectory decode(QByteArrayView bytes);

    // The entry that holds tileId: an exact match, or the last entry before it when that entry
    // is a leaf pointer or a run that reaches tileId.
    std::optional<PmTilesEntry> find(std::uint64_t tileId) const;

    const std::vector<PmTilesEntry>& entries() const { return entries_; }

private:
    std::vector<PmTilesEntry> entries_;
};

// The PMTiles version 3 tile id of z/x/y; z must lie in 0..26, x and y are not range-tested.
std::uint64_t zxyToTileId(std::int64_t z, std::int64_t x, std::int64_t y);

}  // namespace vt
