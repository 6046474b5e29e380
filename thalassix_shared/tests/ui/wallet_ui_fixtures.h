#pragma once
// Attachment files for the wallet screen tests, built in code: real PNG and
// JPEG pictures, PDFs of any page count (also one locked by a password), and
// headers that declare pictures far larger than any screen.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QString>

#include "../wallet/hostile_files.h"

#include <zlib.h>

#include <cstdint>

namespace walletui {

// A picture of a certification card, encoded as "PNG" or "JPG".
inline QByteArray cardPicture(const char* format, QSize size = QSize(856, 540), QColor tint = QColor(0x0b, 0x5c, 0x8a),
                              const QString& caption = QStringLiteral("OPEN WATER DIVER")) {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, tint.lighter(140));
    gradient.setColorAt(1, tint.darker(130));
    painter.fillRect(image.rect(), gradient);
    painter.setBrush(QColor(255, 255, 255, 220));
    painter.setPen(Qt::NoPen);
    const int u = size.height() / 12;
    painter.drawRoundedRect(QRect(u, u, size.width() / 4, size.height() / 3), u / 2, u / 2);
    for (int i = 0; i < 4; ++i)
        painter.drawRect(QRect(size.width() / 3, u * (2 + 2 * i), size.width() / 2 - i * u, u / 2));
    QFont font = painter.font();
    font.setPixelSize(std::max(8, u));
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRect(u, size.height() - 3 * u, size.width() - 2 * u, 2 * u), Qt::AlignLeft | Qt::AlignVCenter,
                     caption);
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format, 90);
    return bytes;
}

// A PDF of `pages` A4 pages, each with a coloured header and grey text bars
// (page n shows n bars, up to 12). `locked`: a standard security handler whose
// empty password does not open it.
inline QByteArray pdfDocument(int pages, bool locked = false) {
    QList<QByteArray> objects;
    QByteArray kids;
    const int distinct = std::min(pages, 12);
    const int firstPage = 3 + distinct;
    for (int p = 0; p < pages; ++p) kids += QByteArray::number(firstPage + p) + " 0 R ";
    objects << "<< /Type /Catalog /Pages 2 0 R >>";
    objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(pages) + " >>";
    for (int c = 0; c < distinct; ++c) {
        QByteArray data = "q 0.05 0.36 0.54 rg 0 742 595 100 re f Q\nq 0.6 0.6 0.6 rg\n";
        for (int bar = 0; bar <= c; ++bar)
            data += "60 " + QByteArray::number(680 - 40 * bar) + " " + QByteArray::number(420 - 20 * (bar % 4)) +
                    " 14 re f\n";
        data += "Q\n";
        objects << "<< /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "endstream";
    }
    for (int p = 0; p < pages; ++p)
        objects << "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << >> /Contents " +
                       QByteArray::number(3 + p % distinct) + " 0 R >>";
    if (locked)
        objects << "<< /Filter /Standard /V 1 /R 2 /P -44 /O <" + QByteArray(64, 'a') + "> /U <" + QByteArray(64, 'b') +
                       "> >>";
    QByteArray trailer;
    if (locked)
        trailer = " /Encrypt " + QByteArray::number(objects.size()) + " 0 R /ID [<" + QByteArray(32, 'c') + "> <" +
                  QByteArray(32, 'c') + ">]";
    return hostilefiles::pdfOf(objects, 1, trailer, "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
}

// A JPEG whose frame header declares `width` × `height`, followed by a scan
// that is not worth decoding. Its segments are well formed.
inline QByteArray jpegDeclaring(std::uint16_t width, std::uint16_t height) {
    auto segment = [](unsigned char marker, const QByteArray& data) {
        QByteArray out;
        out.append(char(0xFF)).append(char(marker));
        const auto n = std::uint32_t(data.size() + 2);
        out.append(char(n >> 8)).append(char(n));
        return out + data;
    };
    QByteArray table(65, char(1));
    table[0] = 0;
    QByteArray frame;
    frame.append(char(8)).append(char(height >> 8)).append(char(height)).append(char(width >> 8)).append(char(width));
    frame.append(char(1)).append(char(1)).append(char(0x11)).append(char(0));
    QByteArray huffman;
    huffman.append(char(0x00));
    QByteArray counts(16, char(0));
    counts[0] = 1;
    huffman += counts;
    huffman.append(char(0));
    QByteArray acHuffman = huffman;
    acHuffman[0] = char(0x10);
    QByteArray out("\xFF\xD8", 2);
    out += segment(0xE0, QByteArray("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    out += segment(0xDB, table);
    out += segment(0xC0, frame);
    out += segment(0xC4, huffman);
    out += segment(0xC4, acHuffman);
    out += segment(0xDA, QByteArray("\x01\x01\x00\x00\x3F\x00", 6));
    out += QByteArray(64, char(0));
    out += QByteArray("\xFF\xD9", 2);
    return out;
}

inline void putBigEndian(QByteArray& out, std::uint32_t v) {
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

inline QByteArray chunk(const char* type, const QByteArray& data, bool goodCrc = true) {
    const QByteArray body = QByteArray(type, 4) + data;
    QByteArray out;
    putBigEndian(out, std::uint32_t(data.size()));
    out += body;
    const auto crc = std::uint32_t(crc32(0L, reinterpret_cast<const Bytef*>(body.constData()), uInt(body.size())));
    putBigEndian(out, goodCrc ? crc : crc ^ 0x5a5a5a5au);
    return out;
}

// A PNG of `width` × `height` whose image data is not a zlib stream; `goodCrc`
// false also breaks that chunk's checksum.
inline QByteArray pngWithBadData(std::uint32_t width, std::uint32_t height, bool goodCrc) {
    QByteArray header;
    putBigEndian(header, width);
    putBigEndian(header, height);
    header.append(char(8)).append(char(6)).append(char(0)).append(char(0)).append(char(0));
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) +
           chunk("IDAT", QByteArray("these bytes are no deflate stream"), goodCrc) + chunk("IEND", {});
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

}  // namespace walletui
