#include "wallet/attachment_checks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>
#include <string_view>

namespace thalassix {

BrevetException::BrevetException(QString code)
    : CodedError("BrevetException", std::move(code)), text_("BrevetException(" + this->code().toStdString() + ")") {}

namespace {

using Bytes = const unsigned char*;

std::uint32_t be32(Bytes b, std::size_t p) {
    return (std::uint32_t(b[p]) << 24) | (std::uint32_t(b[p + 1]) << 16) | (std::uint32_t(b[p + 2]) << 8) |
           std::uint32_t(b[p + 3]);
}

std::uint32_t be16(Bytes b, std::size_t p) { return (std::uint32_t(b[p]) << 8) | std::uint32_t(b[p + 1]); }

bool tagAt(Bytes b, std::size_t p, const char* tag) { return std::memcmp(b + p, tag, 4) == 0; }

[[noreturn]] void reject(const char* code) { throw BrevetException(code); }

bool isJpeg(Bytes b, std::size_t length) {
    return length >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[length - 2] == 0xFF && b[length - 1] == 0xD9;
}

// Whole-file PNG check: size limits from the header, then every chunk's length
// and CRC, ending at an IEND that closes the file after at least one IDAT.
std::string checkPng(Bytes b, std::size_t length) {
    const std::uint64_t width = be32(b, 16);
    const std::uint64_t height = be32(b, 20);
    if (width == 0 || height == 0) reject("invalid_file");
    if (width * height > kBrevetMaxPixels) reject("image_too_large");

    bool idatSeen = false;
    std::size_t p = 8;
    while (p + 12 <= length) {
        const std::uint64_t n = be32(b, p);
        if (p + 12 + n > length) reject("invalid_file");
        const bool first = p == 8;
        if (first && !(tagAt(b, p + 4, "IHDR") && n == 13)) reject("invalid_file");
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), b + p + 4, uInt(n + 4));
        if (crc != be32(b, p + 8 + n)) reject("invalid_file");
        if (tagAt(b, p + 4, "IDAT")) idatSeen = true;
        if (tagAt(b, p + 4, "IEND")) {
            if (n != 0 || p + 12 != length || !idatSeen) reject("invalid_file");
            return "image/png";
        }
        p += std::size_t(n) + 12;
    }
    reject("invalid_file");
}

// The markers that a decoder reads a length after.
bool hasLength(unsigned marker) { return marker >= 0xC0 && !(marker >= 0xD0 && marker <= 0xD9); }

bool isStartOfFrame(unsigned marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// One component of the frame: its sampling factors.
struct FrameComponent {
    unsigned id = 0;
    unsigned h = 1;
    unsigned v = 1;
};

// The frame as a decoder reads it. A frame it cannot read (a length that does not match its
// components, a sampling factor outside 1 to 4) is never decoded; its scans are costed as if each
// covered the whole image at full resolution, more than any readable frame could make them cost.
struct Frame {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::vector<FrameComponent> components;
    unsigned hMax = 1;
    unsigned vMax = 1;
    bool progressive = false;

    bool readable() const { return !components.empty(); }
    // 8 × 8 blocks of a component, and the same rounded up to whole MCUs, as the decoder allocates.
    std::uint64_t blocks(const FrameComponent& c) const {
        return ceilDiv(ceilDiv(width * c.h, hMax), 8) * ceilDiv(ceilDiv(height * c.v, vMax), 8);
    }
    std::uint64_t paddedBlocks(const FrameComponent& c) const {
        const std::uint64_t across = ceilDiv(ceilDiv(width * c.h, hMax), 8);
        const std::uint64_t down = ceilDiv(ceilDiv(height * c.v, vMax), 8);
        return ceilDiv(across, c.h) * c.h * ceilDiv(down, c.v) * c.v;
    }
    std::uint64_t wholeImageBlocks() const { return ceilDiv(width, 8) * ceilDiv(height, 8); }

    static std::uint64_t ceilDiv(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
};

Frame readFrame(Bytes b, std::size_t p, std::size_t n) {
    // p is the marker byte; the frame header's fields follow the length.
    Frame frame;
    frame.height = be16(b, p + 4);
    frame.width = be16(b, p + 6);
    frame.progressive = b[p] == 0xC2 || b[p] == 0xC6 || b[p] == 0xCA || b[p] == 0xCE;
    const std::size_t count = b[p + 8];
    if (n != 8 + 3 * count || count < 1 || count > 4) return frame;
    std::vector<FrameComponent> components;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = p + 9 + 3 * i;
        FrameComponent c{b[at], unsigned(b[at + 1] >> 4), unsigned(b[at + 1] & 15)};
        if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4) return frame;
        frame.hMax = std::max(frame.hMax, c.h);
        frame.vMax = std::max(frame.vMax, c.v);
        components.push_back(c);
    }
    frame.components = std::move(components);
    return frame;
}

// The blocks one scan makes the decoder work through: a scan of one component visits its blocks,
// an interleaved scan every block of its components' MCUs. A scan header the decoder refuses ends
// the decode there; it is costed as a whole image all the same.
std::uint64_t scanBlocks(const Frame& frame, Bytes b, std::size_t p, std::size_t n) {
    const std::uint64_t whole = frame.wholeImageBlocks() * 4;
    if (!frame.readable() || n < 3) return whole;
    const std::size_t count = b[p + 3];
    if (count < 1 || count > 4 || n != 6 + 2 * count) return whole;
    std::uint64_t blocks = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned id = b[p + 4 + 2 * i];
        const auto c = std::find_if(frame.components.begin(), frame.components.end(),
                                    [id](const FrameComponent& k) { return k.id == id; });
        if (c == frame.components.end()) return whole;
        blocks += count == 1 ? frame.blocks(*c) : frame.paddedBlocks(*c);
    }
    return blocks;
}

// The decoder's way through the image from the first start of scan at `p` (its FF) to the end of
// the image. Entropy-coded data carries 0xFF only as a stuffed FF 00 or before a marker; the
// decoder takes a restart marker, TEM and every code below C0 as a bare two bytes (within a scan
// it drops them while it resynchronises), skips each segment by its length, and reads a comment,
// an APPn or a DNL whose length is 0 or 1 as empty: the two length bytes and no more. A marker it
// would refuse between scans (a second frame or SOI, a table or scan header shorter than its
// length field, a code it does not know) ends the walk with "invalid_file", since from there on
// the walk could not say what the decoder does. Counting stops at the image's end, once the bound
// is passed, or where the data breaks off (the decoder stops there too).
void walkScans(Bytes b, std::size_t length, std::size_t p, const Frame& frame, BrevetJpegWalk& walk) {
    while (p + 1 < length) {
        if (b[p] != 0xFF) {
            const void* next = std::memchr(b + p, 0xFF, length - p);
            if (!next) return;
            p = std::size_t(static_cast<Bytes>(next) - b);
            continue;
        }
        while (p + 1 < length && b[p + 1] == 0xFF) ++p;  // fill bytes
        if (p + 1 >= length) return;
        const unsigned marker = b[p + 1];
        if (marker == 0xD9) return;
        if (marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD7)) {
            p += 2;  // stuffed zero, TEM, a restart or a code the decoder drops
            continue;
        }
        const bool skippedWhenEmpty = (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDC;
        const bool segment =
            skippedWhenEmpty || marker == 0xDA || marker == 0xC4 || marker == 0xDB || marker == 0xDD || marker == 0xCC;
        if (!segment) reject("invalid_file");
        if (p + 3 >= length) return;
        const std::size_t n = be16(b, p + 2);
        if (n < 2) {
            if (!skippedWhenEmpty) reject("invalid_file");
            p += 4;
            continue;
        }
        if (p + 2 + n > length) return;
        if (marker == 0xDA) {
            if (++walk.scans > kBrevetMaxJpegScans) return;
            walk.blockScans += scanBlocks(frame, b, p + 1, n);
        }
        p += 2 + n;
    }
}

// Segment walk up to the first start of scan, which must follow a frame header, then the scans as
// the decoder meets them.
BrevetJpegWalk walkJpeg(Bytes b, std::size_t length) {
    std::optional<Frame> frame;
    std::size_t p = 2;
    for (;;) {
        if (p + 3 >= length) reject("invalid_file");
        if (b[p] != 0xFF) reject("invalid_file");
        while (p < length && b[p] == 0xFF) ++p;
        if (p + 2 >= length) reject("invalid_file");
        const unsigned marker = b[p];
        // Before the first scan a decoder reads a stuffed zero, TEM, a restart and every code
        // below C0 as two bytes without a length (or refuses them), and SOI or EOI ends or breaks
        // its reading: taken as a segment's length, their next two bytes would hide scans from the
        // walk that the decoder meets.
        if (!hasLength(marker)) reject("invalid_file");
        const std::size_t n = be16(b, p + 1);
        if (n < 2 || p + 1 + n > length) reject("invalid_file");
        if (isStartOfFrame(marker)) {
            if (n < 8 || be16(b, p + 4) == 0 || be16(b, p + 6) == 0) reject("invalid_file");
            // A decoder refuses a second frame; the first is the one it reads.
            if (!frame) frame = readFrame(b, p, n);
        }
        if (marker == 0xDA) {
            if (!frame) reject("invalid_file");
            BrevetJpegWalk walk;
            walk.progressive = frame->progressive;
            walkScans(b, length, p - 1, *frame, walk);
            // A decoder that needs more than one pass over the image keeps every coefficient of it.
            const bool multiScan = frame->progressive || n < 3 || b[p + 3] < frame->components.size();
            if (!frame->readable())
                walk.coefficientBytes = frame->wholeImageBlocks() * 4 * 128;
            else if (multiScan)
                for (const FrameComponent& c : frame->components) walk.coefficientBytes += frame->paddedBlocks(c) * 128;
            walk.width = std::uint32_t(frame->width);
            walk.height = std::uint32_t(frame->height);
            return walk;
        }
        p += 1 + n;
    }
}

}  // namespace

BrevetJpegWalk walkBrevetJpeg(const QByteArray& bytes) {
    const auto length = std::size_t(bytes.size());
    const auto* b = reinterpret_cast<Bytes>(bytes.constData());
    if (length > std::size_t(kBrevetMaxFileBytes) || !isJpeg(b, length)) reject("invalid_file");
    return walkJpeg(b, length);
}

std::string detectBrevetMime(const QByteArray& bytes) {
    const auto length = std::size_t(bytes.size());
    if (length < 1 || length > std::size_t(kBrevetMaxFileBytes)) reject("file_too_large");
    const auto* b = reinterpret_cast<Bytes>(bytes.constData());

    static const unsigned char pngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (length >= 24 && std::memcmp(b, pngSignature, 8) == 0 && tagAt(b, 12, "IHDR") && tagAt(b, length - 8, "IEND"))
        return checkPng(b, length);

    if (isJpeg(b, length)) {
        // No camera writes anywhere near the bound of scans, and a decoder works through each of
        // them over the whole image: minutes for a file of 20 MiB.
        if (walkJpeg(b, length).scans > kBrevetMaxJpegScans) reject("invalid_file");
        return "image/jpeg";
    }

    if (length >= 12 && std::memcmp(b, "%PDF-", 5) == 0) {
        const std::size_t tail = length < 2048 ? length : 2048;
        const std::string_view end(bytes.constData() + (length - tail), tail);
        if (end.find("%%EOF") == std::string_view::npos) reject("invalid_file");
        return "application/pdf";
    }
    reject("unsupported_file");
}

}  // namespace thalassix
