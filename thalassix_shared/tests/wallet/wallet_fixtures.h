#pragma once
// Small attachment files built in code: structurally valid PNG, JPEG and PDF
// bytes, and the pieces to break them.

#include <QByteArray>

#include <zlib.h>

#include <cstdint>
#include <string>

namespace wallettest {

inline void putBe32(QByteArray& out, std::uint32_t v) {
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

inline QByteArray pngChunk(const char* type, const QByteArray& data) {
    QByteArray body = QByteArray(type, 4) + data;
    QByteArray out;
    putBe32(out, std::uint32_t(data.size()));
    out += body;
    putBe32(out, std::uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size()))));
    return out;
}

inline QByteArray pngHeader(std::uint32_t width, std::uint32_t height) {
    QByteArray ihdr;
    putBe32(ihdr, width);
    putBe32(ihdr, height);
    ihdr.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr);
}

// The header's size is all that the check reads of the image; the IDAT need not
// decode. `salt` makes distinct contents of the same shape.
inline QByteArray png(std::uint32_t width = 2, std::uint32_t height = 2, const QByteArray& salt = "x") {
    return pngHeader(width, height) + pngChunk("IDAT", QByteArray("pixels") + salt) + pngChunk("IEND", {});
}

inline QByteArray segment(unsigned char marker, const QByteArray& data) {
    QByteArray out;
    out.append(char(0xFF)).append(char(marker));
    const auto n = std::uint32_t(data.size() + 2);
    out.append(char(n >> 8)).append(char(n));
    return out + data;
}

inline QByteArray frameHeader(std::uint16_t width, std::uint16_t height) {
    QByteArray sof;
    sof.append(char(8)).append(char(height >> 8)).append(char(height)).append(char(width >> 8)).append(char(width));
    sof.append(char(1)).append(char(1)).append(char(0x11)).append(char(0));
    return sof;
}

inline QByteArray jpeg(unsigned char frameMarker = 0xC0, std::uint16_t width = 4, const QByteArray& salt = "y") {
    QByteArray out("\xFF\xD8", 2);
    out += segment(0xE0, QByteArray("JFIF") + salt);
    out += segment(frameMarker, frameHeader(width, 3));
    out += segment(0xDA, QByteArray("\x01\x01\x00\x00\x3F\x00", 6));
    out += QByteArray("scan-data");
    out += QByteArray("\xFF\xD9", 2);
    return out;
}

inline QByteArray pdf(const QByteArray& body = "1 0 obj << >> endobj\n") {
    return QByteArray("%PDF-1.7\n") + body + "trailer\n%%EOF\n";
}

}  // namespace wallettest
