/*
 * Reads a ZIP archive held wholly in memory. The constructor searches backwards for the end record
 * and keeps the directory's place, size and entry count; readDirectory walks the directory from
 * these, and localHeader and rawData follow an entry's offset to its stored bytes. inflateRaw
 * unpacks raw deflate data into a sink, and zipCrc32 computes a checksum that the caller has to
 * compare itself. Broken structure raises FormatError, while a missing end record just gives an
 * empty list.
 */
#include "core/zip_reader.h"

#include "core/errors.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace thalassix {

namespace {

constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
// These sizes cover the fixed parts only; names, extra fields and comments come on top.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;

[[noreturn]] void corrupt() { throw FormatError(QStringLiteral("invalid_zip")); }

// Joining single bytes reads the little-endian fields alike on every host, at unaligned addresses
// too.
std::uint16_t u16(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t u32(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}
std::uint64_t u64(const char* p) { return u32(p) | (static_cast<std::uint64_t>(u32(p + 4)) << 32); }

// Whether [offset, offset + length) lies inside a buffer of `size` bytes, without overflow.
bool inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    // The subtraction runs only once offset <= size, so it cannot wrap, whereas offset + length
    // could with 64-bit values taken from the file.
    return offset <= size && length <= size - offset;
}

}  // namespace

ZipArchive::ZipArchive(QByteArray bytes) : bytes_(std::move(bytes)) {
    const auto size = static_cast<std::uint64_t>(bytes_.size());
    // Besides being too short for an end record, such a buffer would make size - kEndSize wrap.
    if (size < kEndSize) return;
    const char* data = bytes_.constData();
    // The end record sits at the end, behind a comment of at most 65,535 bytes.
    const std::uint64_t lowest = size - kEndSize > 0xFFFF ? size - kEndSize - 0xFFFF : 0;
    std::uint64_t at = size - kEndSize;
    bool found = false;
    // The bound is tested in the body before the decrement, so at never drops below zero.
    for (;; --at) {
        // The signature may also occur inside a comment, so a match counts only if its own comment
        // length, at +20, fits in the buffer.
        if (u32(data + at) == kEndSignature && at + kEndSize + u16(data + at + 20) <= size) {
            found = true;
            break;
        }
        if (at == lowest) break;
    }
    if (!found) return;
    hasEnd_ = true;
    entryCount_ = u16(data + at + 10);
    directorySize_ = u32(data + at + 12);
    directoryOffset_ = u32(data + at + 16);
    // A saturated field defers to the ZIP64 record. Without a locator the values stand as read,
    // since 65,535 entries can also be a plain count.
    const bool wantsZip64 = entryCount_ == 0xFFFF || directorySize_ == 0xFFFFFFFF || directoryOffset_ == 0xFFFFFFFF;
    if (wantsZip64 && at >= 20 && u32(data + at - 20) == kZip64LocatorSignature) {
        // The 20-byte locator directly precedes the end record and holds, at +8, the ZIP64
        // record's offset from the start of the buffer.
        const std::uint64_t recordAt = u64(data + at - 20 + 8);
        if (!inside(recordAt, 56, size) || u32(data + recordAt) != kZip64EndSignature) corrupt();
        entryCount_ = u64(data + recordAt + 32);
        directorySize_ = u64(data + recordAt + 40);
        directoryOffset_ = u64(data + recordAt + 48);
    }
}

std::vector<ZipEntry> ZipArchive::readDirectory() const {
    std::vector<ZipEntry> entries;
    if (!hasEnd_) return entries;
    const auto size = static_cast<std::uint64_t>(bytes_.size());
    if (!inside(directoryOffset_, directorySize_, size)) corrupt();
    // Every entry takes at least the fixed header, which bounds the count before anything is allocated.
    if (entryCount_ > directorySize_ / kCentralSize) corrupt();
    entries.reserve(static_cast<std::size_t>(entryCount_));
    const char* data = bytes_.constData();
    const std::uint64_t end = directoryOffset_ + directorySize_;
    std::uint64_t at = directoryOffset_;
    for (std::uint64_t i = 0; i < entryCount_; ++i) {
        // Passing end as the size holds each header within the directory, not merely within the
        // file.
        if (!inside(at, kCentralSize, end) || u32(data + at) != kCentralSignature) corrupt();
        const char* h = data + at;
        ZipEntry entry;
        entry.flags = u16(h + 8);
        entry.method = u16(h + 10);
        entry.crc32 = u32(h + 16);
        entry.compressedSize = u32(h + 20);
        entry.uncompressedSize = u32(h + 24);
        const std::uint16_t nameLength = u16(h + 28);
        const std::uint16_t extraLength = u16(h + 30);
        const std::uint16_t commentLength = u16(h + 32);
        const std::uint16_t disk = u16(h + 34);
        entry.localHeaderOffset = u32(h + 42);
        const std::uint64_t variable = std::uint64_t(nameLength) + extraLength + commentLength;
        if (!inside(at + kCentralSize, variable, end)) corrupt();
        entry.name = QByteArray(h + kCentralSize, nameLength);

        // ZIP64: the extra field carries, in this order, each value whose fixed field is saturated.
        const bool needUncompressed = entry.uncompressedSize == 0xFFFFFFFF;
        const bool needCompressed = entry.compressedSize == 0xFFFFFFFF;
        const bool needOffset = entry.localHeaderOffset == 0xFFFFFFFF;
        // A saturated disk number alone opens this block but demands no ZIP64 field, as the disk
        // is not used further.
        if (needUncompressed || needCompressed || needOffset || disk == 0xFFFF) {
            const char* extra = h + kCentralSize + nameLength;
            std::size_t pos = 0;
            bool seen = false;
            while (pos + 4 <= extraLength) {
                const std::uint16_t id = u16(extra + pos);
                const std::uint16_t length = u16(extra + pos + 2);
                if (pos + 4 + length > extraLength) corrupt();
                if (id == 0x0001) {
                    const char* field = extra + pos + 4;
                    std::size_t used = 0;
                    // Only saturated values are present, packed without gaps: if just the offset
                    // is saturated, it sits in the first eight bytes, not at +16.
                    auto take = [&](std::uint64_t& value) {
                        if (used + 8 > length) corrupt();
                        value = u64(field + used);
                        used += 8;
                    };
                    if (needUncompressed) take(entry.uncompressedSize);
                    if (needCompressed) take(entry.compressedSize);
                    if (needOffset) take(entry.localHeaderOffset);
                    seen = true;
                    break;
                }
                pos += 4 + length;
            }
            if (!seen && (needUncompressed || needCompressed || needOffset)) corrupt();
        }
        entries.push_back(std::move(entry));
        at += kCentralSize + variable;
    }
    return entries;
}

// The local header's own name and extra lengths locate the data, because they may differ from the
// directory's. The final check keeps dataOffset at or below the buffer size, which rawData's
// subtraction relies on.
ZipLocalHeader ZipArchive::localHeader(const ZipEntry& entry) const {
    const auto size = static_cast<std::uint64_t>(bytes_.size());
    const char* data = bytes_.constData();
    const std::uint64_t at = entry.localHeaderOffset;
    if (!inside(at, kLocalSize, size) || u32(data + at) != kLocalSignature) corrupt();
    const std::uint16_t nameLength = u16(data + at + 26);
    const std::uint16_t extraLength = u16(data + at + 28);
    if (!inside(at + kLocalSize, std::uint64_t(nameLength) + extraLength, size)) corrupt();
    ZipLocalHeader header;
    header.flags = u16(data + at + 6);
    header.name = QByteArray(data + at + kLocalSize, nameLength);
    header.dataOffset = at + kLocalSize + nameLength + extraLength;
    return header;
}

// The length is cut to what the buffer holds, so a truncated entry yields a shorter view instead
// of an exception. The view points into bytes_ and must not outlive them.
QByteArrayView ZipArchive::rawData(const ZipEntry& entry) const {
    const ZipLocalHeader header = localHeader(entry);
    const auto size = static_cast<std::uint64_t>(bytes_.size());
    const std::uint64_t available = size - header.dataOffset;
    const std::uint64_t length = std::min(entry.compressedSize, available);
    return QByteArrayView(bytes_.constData() + header.dataOffset, static_cast<qsizetype>(length));
}

// True means the final deflate block was reached; input after it is ignored. Output goes to the
// sink as it is produced, so after false the sink may already hold part of the data.
bool inflateRaw(QByteArrayView compressed, InflateSink& sink, std::size_t runLength) {
    // A run of zero bytes would leave inflate no room for output; the upper bound is 1 MiB.
    runLength = std::clamp<std::size_t>(runLength, 1, 1 << 20);
    z_stream stream{};
    // Negative window bits select raw deflate, without the zlib header and trailer, as ZIP entries
    // store it.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
    struct Ender {
        z_stream* s;
        // Declared only after a successful init, this frees zlib's state on every way out,
        // including an exception from the sink or the allocation below.
        ~Ender() { inflateEnd(s); }
    } ender{&stream};
    std::unique_ptr<char[]> run(new char[runLength]);
    const auto* input = reinterpret_cast<const Bytef*>(compressed.data());
    std::size_t remaining = static_cast<std::size_t>(compressed.size());
    for (;;) {
        if (stream.avail_in == 0 && remaining > 0) {
            // avail_in is a uInt, narrower than size_t on 64-bit systems, so very large input is
            // fed in several chunks.
            const auto chunk = static_cast<uInt>(std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max()));
            stream.next_in = const_cast<Bytef*>(input);
            stream.avail_in = chunk;
            input += chunk;
            remaining -= chunk;
        }
        stream.next_out = reinterpret_cast<Bytef*>(run.get());
        stream.avail_out = static_cast<uInt>(runLength);
        const int status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = runLength - stream.avail_out;
        // Output is passed on before the status is examined, because the call that ends the stream
        // can also deliver its last bytes.
        if (produced > 0) sink.writeBytes(run.get(), produced);
        if (status == Z_STREAM_END) return true;
        if (status == Z_BUF_ERROR) {
            // No progress possible: the input ran out before the final block.
            if (stream.avail_in == 0 && remaining == 0) return false;
            if (produced == 0) return false;
            continue;
        }
        if (status != Z_OK) return false;
    }
}

// crc32_z takes a size_t-wide length, so a large buffer needs no splitting; empty input gives 0.
std::uint32_t zipCrc32(QByteArrayView bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<z_size_t>(bytes.size())));
}

}  // namespace thalassix
