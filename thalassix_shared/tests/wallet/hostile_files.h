#pragma once
// Hostile certificate files built in code, each a few kilobytes to a megabyte and a half: PDFs whose
// page tree lists itself or claims a billion pages through shared nodes, whose form objects draw
// each other exponentially often, whose content inflates to gigabytes or whose page is 14,400
// inches wide, and progressive JPEGs of any number of scans. Shared by the wallet's tests and its
// benchmark.

#include "wallet_fixtures.h"

#include <QByteArray>
#include <QList>

#include <zlib.h>

#include <cstdint>
#include <string>

namespace hostilefiles {

// A PDF of these objects (numbered from 1), with a cross-reference table and a trailer naming
// object `root` as the catalog, followed by `trailer` entries of its own.
inline QByteArray pdfOf(const QList<QByteArray>& objects, int root = 1, const QByteArray& trailer = {},
                        const QByteArray& header = "%PDF-1.4\n") {
    QByteArray out(header);
    QList<qsizetype> offsets;
    for (int i = 0; i < objects.size(); ++i) {
        offsets << out.size();
        out += QByteArray::number(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const qsizetype xref = out.size();
    out += "xref\n0 " + QByteArray::number(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (qsizetype offset : offsets) out += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    out += "trailer\n<< /Size " + QByteArray::number(objects.size() + 1) + " /Root " + QByteArray::number(root) +
           " 0 R" + trailer + " >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return out;
}

inline QByteArray stream(const QByteArray& dictionary, const QByteArray& data) {
    return "<< " + dictionary + " /Length " + QByteArray::number(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

inline QByteArray pageObject(const QByteArray& rest) {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] " + rest + " >>";
}

// The page tree's root lists itself among its kids.
inline QByteArray selfListingPdf() {
    return pdfOf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>", pageObject("")});
}

// `levels` form objects, each drawing the next `fanout` times: fanout^levels draws of the last one.
inline QByteArray chainedFormsPdf(int levels = 30, int fanout = 10) {
    QByteArray draws;
    for (int i = 0; i < fanout; ++i) draws += "/X Do ";
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                              pageObject("/Contents 4 0 R /Resources << /XObject << /X 5 0 R >> >>"),
                              stream("", draws)};
    for (int level = 0; level < levels; ++level) {
        const int number = 5 + level;
        const bool last = level + 1 == levels;
        const QByteArray resources =
            last ? QByteArray() : "/Resources << /XObject << /X " + QByteArray::number(number + 1) + " 0 R >> >>";
        objects << stream("/Type /XObject /Subtype /Form /BBox [0 0 595 842] " + resources,
                          last ? QByteArray("0 0 1 rg 0 0 10 10 re f") : draws);
    }
    return pdfOf(objects);
}

// A page tree `depth` levels deep whose every node lists the next one `fanout` times: fanout^depth
// pages counted, one page object.
inline QByteArray sharedNodesPdf(int depth = 9, int fanout = 10) {
    QList<QByteArray> objects{"<< /Type /Catalog /Pages 2 0 R >>"};
    std::int64_t count = 1;
    for (int level = 0; level < depth; ++level) count *= fanout;
    for (int level = 0; level < depth; ++level) {
        QByteArray kids;
        for (int i = 0; i < fanout; ++i) kids += QByteArray::number(3 + level) + " 0 R ";
        objects << "<< /Type /Pages /Kids [" + kids + "] /Count " + QByteArray::number(count) + " >>";
        count /= fanout;
    }
    objects << "<< /Type /Page /MediaBox [0 0 595 842] >>";
    return pdfOf(objects);
}

// The zlib stream of `pieces` MiB of zero bytes, built from one compressed piece repeated: a full
// flush after each piece makes every piece's deflate output the same bytes.
inline QByteArray zerosDeflated(int pieces) {
    constexpr std::size_t kPiece = std::size_t(1) << 20;
    const std::string zeros(kPiece, '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    QByteArray piece(int(deflateBound(&z, kPiece)) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = uInt(kPiece);
    z.next_out = reinterpret_cast<Bytef*>(piece.data());
    z.avail_out = uInt(piece.size());
    deflate(&z, Z_FULL_FLUSH);
    piece.resize(piece.size() - qsizetype(z.avail_out));
    char end[16];
    z.next_in = nullptr;
    z.avail_in = 0;
    z.next_out = reinterpret_cast<Bytef*>(end);
    z.avail_out = sizeof end;
    deflate(&z, Z_FINISH);
    const QByteArray last(end, qsizetype(sizeof end - z.avail_out));
    deflateEnd(&z);
    QByteArray out("\x78\xDA", 2);
    for (int i = 0; i < pieces; ++i) out += piece;
    out += last;
    // Adler-32 of n zero bytes: 1 in the low half, n modulo 65521 in the high half.
    const std::uint64_t n = std::uint64_t(pieces) * kPiece;
    const std::uint32_t adler = std::uint32_t((n % 65521) << 16) | 1u;
    out.append(char(adler >> 24)).append(char(adler >> 16)).append(char(adler >> 8)).append(char(adler));
    return out;
}

// One page whose content stream inflates to `mebibytes` MiB (1,431: 1.5 GB in 1.5 MB).
inline QByteArray inflatingContentPdf(int mebibytes = 1431) {
    return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  pageObject("/Contents 4 0 R"), stream("/Filter /FlateDecode", zerosDeflated(mebibytes))});
}

// One page of 14,400 × 14,400 inches, the largest a PDF may describe.
inline QByteArray hugePagePdf() {
    return pdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 1036800 1036800] /Contents 4 0 R >>",
                  stream("", "0 0 1 rg 0 0 518400 518400 re f")});
}

// ---- JPEG ----

using wallettest::segment;

// Entropy-coded bits with the byte stuffing of JPEG; padded with ones at the end.
class JpegBits {
public:
    void put(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            current_ = (current_ << 1) | ((value >> i) & 1u);
            if (++filled_ == 8) flushByte();
        }
    }
    QByteArray finish() {
        while (filled_ != 0) put(1, 1);
        return bytes_;
    }

private:
    void flushByte() {
        bytes_.append(char(current_));
        if (current_ == 0xFF) bytes_.append('\0');
        current_ = 0;
        filled_ = 0;
    }
    QByteArray bytes_;
    std::uint32_t current_ = 0;
    int filled_ = 0;
};

// A progressive JPEG of `width` × `height` (a flat grey, or with four components a flat CMYK behind
// an Adobe segment) with `scans` scans: the DC scan of all components, then AC scans of the whole
// band, one component each in turn, that say "no coefficient" in runs of end-of-band codes, about
// 70 bytes each however large the image; `afterFirstScan` stands between the DC scan and the rest.
// A decoder still works through every block of a scan's component in every scan.
inline QByteArray progressiveJpeg(std::uint16_t width, std::uint16_t height, int scans,
                                  const QByteArray& afterFirstScan = {}, int components = 1) {
    QByteArray out("\xFF\xD8", 2);
    if (components == 4) out += segment(0xEE, QByteArray("Adobe\x00\x64\x00\x00\x00\x00\x00", 12));
    out += segment(0xDB, QByteArray(1, '\0') + QByteArray(64, char(1)));
    QByteArray frame;
    frame.append(char(8)).append(char(height >> 8)).append(char(height)).append(char(width >> 8)).append(char(width));
    frame.append(char(components));
    for (int c = 1; c <= components; ++c) frame.append(char(c)).append(char(0x11)).append(char(0));
    out += segment(0xC2, frame);
    // DC table 0: one code "0" for category 0. AC table 0: fifteen 4-bit codes for EOB0 to EOB14.
    QByteArray dc(1, '\0');
    QByteArray dcCounts(16, '\0');
    dcCounts[0] = 1;
    dc += dcCounts + QByteArray(1, '\0');
    QByteArray ac(1, char(0x10));
    QByteArray acCounts(16, '\0');
    acCounts[3] = 15;
    ac += acCounts;
    for (int r = 0; r <= 14; ++r) ac.append(char(r << 4));
    out += segment(0xC4, dc) + segment(0xC4, ac);

    const std::int64_t blocks = std::int64_t((width + 7) / 8) * ((height + 7) / 8);
    JpegBits dcBits;
    for (std::int64_t i = 0; i < blocks * components; ++i) dcBits.put(0, 1);
    QByteArray dcScan(1, char(components));
    for (int c = 1; c <= components; ++c) dcScan.append(char(c)).append('\0');
    out += segment(0xDA, dcScan + QByteArray("\x00\x00\x00", 3)) + dcBits.finish() + afterFirstScan;

    JpegBits acBits;
    for (std::int64_t left = blocks; left > 0;) {
        const std::int64_t run = std::min<std::int64_t>(left, 32767);
        int r = 0;
        while ((std::int64_t(1) << (r + 1)) <= run) ++r;
        acBits.put(std::uint32_t(r), 4);
        acBits.put(std::uint32_t(run - (std::int64_t(1) << r)), r);
        left -= run;
    }
    const QByteArray acData = acBits.finish();
    for (int i = 1; i < scans; ++i) {
        const char component = char((i - 1) % components + 1);
        out += segment(0xDA, QByteArray("\x01", 1) + component + QByteArray("\x00\x01\x3F\x00", 4)) + acData;
    }
    out += QByteArray("\xFF\xD9", 2);
    return out;
}

// A progressive 16 × 16 grey JPEG whose scans but the last stand, `perBlock` at a time, behind the
// two bytes `bare` (FF D0, FF 01 or FF 00: a marker a decoder reads without a length, or a stuffed
// zero it skips as garbage). A walk that reads a length after them skips each block and meets one
// scan; the decoder meets them all (1,197 in 13 KB by default).
inline QByteArray jpegHidingScans(const QByteArray& bare, int scans = 1196, int perBlock = 1196) {
    const QByteArray whole = progressiveJpeg(16, 16, 2);
    const qsizetype firstScan = whole.indexOf("\xFF\xDA");
    const qsizetype secondScan = whole.indexOf("\xFF\xDA", firstScan + 2);
    const QByteArray dcScan = whole.mid(firstScan, secondScan - firstScan);
    const QByteArray acScan = whole.mid(secondScan, whole.size() - 2 - secondScan);
    QByteArray out = whole.left(firstScan);
    for (int done = 0; done < scans;) {
        QByteArray block;
        for (int i = 0; i < perBlock && done < scans; ++i, ++done) block += done == 0 ? dcScan : acScan;
        // The two bytes after the marker are a length to the walk and garbage to the decoder: fill
        // bytes before the next marker keep them clear of 0xFF.
        qsizetype length = block.size() + 2;
        while ((length >> 8) == 0xFF || (length & 0xFF) == 0xFF) {
            block.append(char(0xFF));
            ++length;
        }
        out += bare;
        out.append(char(length >> 8)).append(char(length & 0xFF));
        out += block;
    }
    return out + acScan + QByteArray("\xFF\xD9", 2);
}

// ---- pictures behind data that a decoder reads before the first pixel ----

// A 100 × 100 grey PNG whose image data `chunks` zTXt chunks precede, each a text that inflates to
// `inflated` bytes (8 MB: about 8 KB in the file).
inline QByteArray pngBehindTexts(int chunks, int inflated = 8000000) {
    const auto chunk = [](const char* type, const QByteArray& data) { return wallettest::pngChunk(type, data); };
    const auto deflated = [](const QByteArray& raw) {
        uLongf size = compressBound(uLong(raw.size()));
        QByteArray out(qsizetype(size), '\0');
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.constData()),
                  uLong(raw.size()), 9);
        out.resize(qsizetype(size));
        return out;
    };
    QByteArray header;
    wallettest::putBe32(header, 100);
    wallettest::putBe32(header, 100);
    header.append(char(8)).append(char(0)).append(char(0)).append(char(0)).append(char(0));
    QByteArray rows;
    for (int y = 0; y < 100; ++y) rows += QByteArray(1, '\0') + QByteArray(100, char(0x60 + y));
    const QByteArray text = QByteArray("Comment", 7) + QByteArray(2, '\0') + deflated(QByteArray(inflated, 'a'));
    QByteArray out = QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header);
    const QByteArray textChunk = chunk("zTXt", text);
    for (int i = 0; i < chunks; ++i) out += textChunk;
    return out + chunk("IDAT", deflated(rows)) + chunk("IEND", {});
}

// A 64 × 64 progressive JPEG behind comment segments of `bytes` in all.
inline QByteArray jpegBehindComments(int bytes) {
    QByteArray comments;
    for (int left = bytes; left > 0; left -= 65533) comments += segment(0xFE, QByteArray(std::min(left, 65533), 'c'));
    return progressiveJpeg(64, 64, 3).insert(2, comments);
}

// `jpeg` with an Exif segment of this TIFF structure in front of its own segments.
inline QByteArray jpegWithExif(const QByteArray& tiff, const QByteArray& jpeg) {
    return QByteArray("\xFF\xD8", 2) + segment(0xE1, QByteArray("Exif\0\0", 6) + tiff) + jpeg.mid(2);
}

// TIFF structures of Exif data that end before what they point at: 8 bytes of header whose first
// directory starts at 0 (little- and big-endian), and a directory of 65,535 entries at 8 of which
// only its count is there.
inline QByteArray tiffOfEightBytes(bool bigEndian) {
    return bigEndian ? QByteArray("MM\x00\x2A\x00\x00\x00\x00", 8) : QByteArray("II\x2A\x00\x00\x00\x00\x00", 8);
}
inline QByteArray tiffOfEndlessDirectory() { return QByteArray("II\x2A\x00\x08\x00\x00\x00\xFF\xFF", 10); }

// A TIFF structure whose first directory holds the orientation `value` as its only entry.
inline QByteArray tiffOrientation(unsigned value, bool bigEndian) {
    QByteArray tiff = bigEndian ? QByteArray("MM\x00\x2A\x00\x00\x00\x08\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01", 18)
                                : QByteArray("II\x2A\x00\x08\x00\x00\x00\x01\x00\x12\x01\x03\x00\x01\x00\x00\x00", 18);
    const char high = char(value >> 8), low = char(value & 255);
    tiff.append(bigEndian ? high : low).append(bigEndian ? low : high).append(2, '\0');
    return tiff + QByteArray(4, '\0');
}

}  // namespace hostilefiles
