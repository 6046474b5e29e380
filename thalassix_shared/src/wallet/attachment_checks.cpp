#include "wallet/attachment_checks.h"

#include <zlib.h>

#include <cstring>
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

// Whole-file PNG check: size limits from the header, then every chunk's length
// and CRC, ending at an IEND that closes the file after at least one IDAT.
std::string checkPng(Bytes b, std::size_t length) {
    const std::uint64_t width = be32(b, 16);
    const std::uint64_t height = be32(b, 20);
    if (width == 0 || height == 0) reject("invalid_file");
    if (width * height > kBrevetMaxPixels) reject("image_too_large");

    bool idatSeen = false;
    std::size_t p = 8;
    while (length - p >= 12) {
        const std::uint64_t n = be32(b, p);
        if (n > length - p - 12) reject("invalid_file");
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

bool isStartOfFrame(unsigned marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The scans from the first start of scan at `p` to the end of the image. Entropy-coded data
// carries 0xFF only as a stuffed FF 00, a restart marker or fill before a marker; every other
// marker is a segment whose length is skipped as a decoder skips it. Counting stops once the
// bound is passed, or where the data ends or breaks off (the decoder stops there too).
std::size_t jpegScans(Bytes b, std::size_t length, std::size_t p) {
    std::size_t scans = 0;
    while (p + 3 < length) {
        if (b[p] == 0xFF) {
            while (p + 1 < length && b[p + 1] == 0xFF) ++p;  // fill bytes
            if (p + 1 >= length) break;
            const unsigned marker = b[p + 1];
            if (marker == 0x00 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 || marker == 0xD8) {
                p += 2;
                continue;
            }
            if (marker == 0xD9) break;
            if (p + 3 >= length) break;
            const std::size_t n = be16(b, p + 2);
            if (n < 2) break;
            if (marker == 0xDA && ++scans > kBrevetMaxJpegScans) break;
            p += 2 + n;
            continue;
        }
        const void* next = std::memchr(b + p, 0xFF, length - p);
        if (!next) break;
        p = std::size_t(static_cast<Bytes>(next) - b);
    }
    return scans;
}

// Segment walk up to the start of scan, which must follow a frame header.
std::string checkJpeg(Bytes b, std::size_t length) {
    bool frameSeen = false;
    std::size_t p = 2;
    for (;;) {
        if (p + 3 >= length) reject("invalid_file");
        if (b[p] != 0xFF) reject("invalid_file");
        while (p < length && b[p] == 0xFF) ++p;
        if (p + 2 >= length) reject("invalid_file");
        const unsigned marker = b[p];
        const std::size_t n = be16(b, p + 1);
        if (n < 2 || p + 1 + n > length) reject("invalid_file");
        if (isStartOfFrame(marker)) {
            if (n < 8 || be16(b, p + 4) == 0 || be16(b, p + 6) == 0) reject("invalid_file");
            frameSeen = true;
        }
        if (marker == 0xDA) {
            if (!frameSeen) reject("invalid_file");
            // No camera writes anywhere near this many scans, and a decoder works through each of
            // them over the whole image: minutes for a file of 20 MiB.
            if (jpegScans(b, length, p - 1) > kBrevetMaxJpegScans) reject("invalid_file");
            return "image/jpeg";
        }
        p += 1 + n;
    }
}

}  // namespace

std::string detectBrevetMime(const QByteArray& bytes) {
    const auto length = std::size_t(bytes.size());
    if (length < 1 || length > std::size_t(kBrevetMaxFileBytes)) reject("file_too_large");
    const auto* b = reinterpret_cast<Bytes>(bytes.constData());

    static const unsigned char pngSignature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (length >= 24 && std::memcmp(b, pngSignature, 8) == 0 && tagAt(b, 12, "IHDR") && tagAt(b, length - 8, "IEND"))
        return checkPng(b, length);

    if (length >= 4 && b[0] == 0xFF && b[1] == 0xD8 && b[length - 2] == 0xFF && b[length - 1] == 0xD9)
        return checkJpeg(b, length);

    if (length >= 12 && std::memcmp(b, "%PDF-", 5) == 0) {
        const std::size_t tail = length < 2048 ? length : 2048;
        const std::string_view end(bytes.constData() + (length - tail), tail);
        if (end.find("%%EOF") == std::string_view::npos) reject("invalid_file");
        return "application/pdf";
    }
    reject("unsupported_file");
}

}  // namespace thalassix
