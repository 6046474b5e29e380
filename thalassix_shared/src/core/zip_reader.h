#pragma once
// A small ZIP reader over a byte array held in memory, and a raw-deflate decoder
// that writes only through a sink of the caller's.
//
// The reader exposes what the package checks need and ordinary libraries hide:
// the central directory's fields (ZIP64 included), the local header's flags and
// name, and each entry's raw, still compressed bytes. It never inflates on its
// own. Structural damage throws FormatError("invalid_zip").

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace thalassix {

struct ZipEntry {
    QByteArray name;           // as stored in the central directory, not decoded
    std::uint16_t flags = 0;   // general-purpose flags; bit 0 marks an encrypted entry
    std::uint16_t method = 0;  // 0 stored, 8 deflate, anything else as written
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
};

struct ZipLocalHeader {
    std::uint16_t flags = 0;
    QByteArray name;
    std::uint64_t dataOffset = 0;  // first byte of the raw data
};

class ZipArchive {
public:
    // Finds the end record (and its ZIP64 form). Bytes without an end record make
    // an archive without entries. The bytes are shared, not copied.
    explicit ZipArchive(QByteArray bytes);

    bool hasEndRecord() const noexcept { return hasEnd_; }
    // The entry count that the end record declares; known before the directory is read.
    std::uint64_t declaredEntryCount() const noexcept { return entryCount_; }

    // The central directory in its order.
    std::vector<ZipEntry> readDirectory() const;

    ZipLocalHeader localHeader(const ZipEntry& entry) const;

    // The entry's compressed bytes: compressedSize bytes after its local header, or
    // fewer when the file ends earlier (so callers can see a truncated entry).
    QByteArrayView rawData(const ZipEntry& entry) const;

private:
    QByteArray bytes_;
    bool hasEnd_ = false;
    std::uint64_t entryCount_ = 0;
    std::uint64_t directoryOffset_ = 0;
    std::uint64_t directorySize_ = 0;
};

// Receives a decoder's output. A sink that throws ends the decoding at once.
class InflateSink {
public:
    virtual ~InflateSink() = default;
    virtual void writeBytes(const char* data, std::size_t count) = 0;
};

// Decodes a raw deflate stream (no zlib or gzip wrapper) into the sink, in runs
// of at most `runLength` bytes. Returns true when the stream reached its final
// block; a malformed or truncated stream stops early and returns false.
bool inflateRaw(QByteArrayView compressed, InflateSink& sink, std::size_t runLength = 65536);

// The ZIP (and gzip) CRC-32.
std::uint32_t zipCrc32(QByteArrayView bytes);

}  // namespace thalassix
