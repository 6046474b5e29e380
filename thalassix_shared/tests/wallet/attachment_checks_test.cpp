/*
 * Feeds hand-built byte strings to detectBrevetMime and checks that it answers with a MIME type or
 * with the code of a BrevetException. The main test is a table in which an entry pairs a builder
 * with the expected string, and outcome() folds both kinds of answer into one string so that a
 * single comparison covers success and refusal. File names play no part: the function gets nothing
 * but the bytes. Two smaller tests pin the exact size limit and the way the exception keeps its
 * type and code when it leaves a worker thread.
 */
#include "wallet/attachment_checks.h"

#include "hostile_files.h"
#include "wallet_fixtures.h"

#include <gtest/gtest.h>

#include <QtConcurrent/QtConcurrent>

#include <functional>

using namespace thalassix;
using namespace wallettest;

namespace {

// Turns a refusal into its code, so "image/png" and "invalid_file" can stand in the same column of
// the table. An exception of another type is not caught here and fails the test instead of passing
// as a code.
std::string outcome(const QByteArray& bytes) {
    try {
        return detectBrevetMime(bytes);
    } catch (const BrevetException& e) {
        return e.code().toStdString();
    }
}

// Takes the array by value, so the caller's bytes stay as they were. The position must already
// exist in the array, and no checksum is recomputed, which is what makes this useful for breaking
// a chunk.
QByteArray withByte(QByteArray bytes, qsizetype at, char value) {
    bytes[at] = value;
    return bytes;
}

struct DetectCase {
    const char* name;
    // A builder rather than finished bytes: the inputs of 20 MiB and of 175,000 scans come into
    // being one at a time in the loop.
    std::function<QByteArray()> bytes;
    const char* expected;
};

TEST(DetectBrevetMime, DecidesTypeOrCodeFromBytesAlone) {
    // These two chunks must be declared before the table, because several builders capture them by
    // reference and run later, in the loop at the end.
    const QByteArray idat = pngChunk("IDAT", "pixels");
    const QByteArray iend = pngChunk("IEND", {});
    // Many entries sit on both sides of a limit. 10000 × 8000 is exactly 80,000,000 pixels and
    // passes, while 10000 × 8001 is 80,010,000 and does not. The 4G × 4G picture guards the
    // multiplication: in 32 bits 0xFFFFFFFF × 0xFFFFFFFF wraps to 1, which would look tiny. An
    // empty file shares the code file_too_large with an oversized one. The 11-byte PDF holds both
    // markers and is still refused as unsupported_file.
    const DetectCase cases[] = {
        {"valid png", [] { return png(); }, "image/png"},
        {"png with unknown ancillary chunk", [&] { return pngHeader(2, 2) + pngChunk("tEXt", "a=b") + idat + iend; },
         "image/png"},
        {"png of exactly 80 megapixels", [] { return png(10000, 8000); }, "image/png"},
        {"png declaring more than 80 megapixels", [] { return png(10000, 8001); }, "image_too_large"},
        {"png declaring 4G x 4G pixels", [] { return png(0xFFFFFFFFu, 0xFFFFFFFFu); }, "image_too_large"},
        {"png of width 0", [] { return png(0, 5); }, "invalid_file"},
        {"png with a bad IDAT crc",
         [] {
             // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13,
             // checksum 4), so IDAT starts at 33. Its data follows 8 bytes later, and the fourth
             // data byte is changed while the checksum stays.
             QByteArray b = png();
             return withByte(b, 33 + 8 + 3, 'X');
         },
         "invalid_file"},
        {"png with a bad IHDR crc",
         [] {
             // The checksum of IHDR starts at 8 + 4 + 4 + 13 = 29. Flipping one bit there leaves
             // width, height and the other fields intact, so the checksum alone can cause the
             // refusal.
             QByteArray b = png();
             return withByte(b, 29, char(b[29] ^ 1));
         },
         "invalid_file"},
        {"png whose first chunk is not a 13-byte IHDR",
         [&] {
             // A sensible 2 × 2 header with one zero byte too many. The explicit length of 14 is
             // needed because the literal contains zero bytes.
             QByteArray ihdr14("\0\0\0\2\0\0\0\2\x08\x06\0\0\0\0", 14);
             return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr14) + idat + iend;
         },
         "invalid_file"},
        {"png without IDAT", [&] { return pngHeader(2, 2) + iend; }, "invalid_file"},
        {"png with a chunk length past the end",
         [&] {
             QByteArray b = pngHeader(2, 2) + idat + iend;
             b[33] = char(0x7F);  // IDAT length now far beyond the file
             return b;
         },
         "invalid_file"},
        {"png with bytes after IEND", [] { return png() + "junk"; }, "unsupported_file"},
        {"valid baseline jpeg", [] { return jpeg(); }, "image/jpeg"},
        {"progressive jpeg", [] { return jpeg(0xC2); }, "image/jpeg"},
        {"jpeg with fill bytes before a marker",
         [] {
             QByteArray b = jpeg();
             // Position 2 lies right after the start-of-image marker, so the next marker is
             // preceded by three extra 0xFF bytes, which JPEG allows as fill.
             return b.insert(2, QByteArray("\xFF\xFF\xFF", 3));
         },
         "image/jpeg"},
        {"jpeg cut after its frame header",
         [] { return QByteArray("\xFF\xD8", 2) + segment(0xC0, frameHeader(4, 3)) + QByteArray("\xFF\xD9", 2); },
         "invalid_file"},
        {"jpeg whose segment runs past the end",
         [] {
             QByteArray b = jpeg();
             // The end marker is put back after the cut. Without it the answer would be
             // unsupported_file, as the entry for a missing end marker shows, and the segment
             // length would go untested.
             return b.left(14) + QByteArray("\xFF\xD9", 2);
         },
         "invalid_file"},
        {"jpeg without its end marker", [] { return jpeg().chopped(2); }, "unsupported_file"},
        {"jpeg with frame width 0", [] { return jpeg(0xC0, 0); }, "invalid_file"},
        {"jpeg with a scan but no frame header",
         [] { return QByteArray("\xFF\xD8", 2) + segment(0xDA, "scan") + QByteArray("\x00\x00\xFF\xD9", 4); },
         "invalid_file"},
        {"jpeg with a stray byte where a marker belongs", [] { return QByteArray("\xFF\xD8\x00\x00\x00\xFF\xD9", 7); },
         "invalid_file"},
        // Each scan makes a decoder work through the whole image: no camera writes more than a few dozen.
        {"progressive jpeg of 1,000 scans", [] { return hostilefiles::progressiveJpeg(16, 16, 1000); }, "image/jpeg"},
        {"progressive jpeg of 1,001 scans", [] { return hostilefiles::progressiveJpeg(16, 16, 1001); }, "invalid_file"},
        {"progressive jpeg of 175,000 scans", [] { return hostilefiles::progressiveJpeg(8000, 8000, 175000); },
         "invalid_file"},
        // A decoder reads a comment or APPn whose length field is 0 or 1 as empty and goes on: so does the walk.
        {"1,000 scans behind an empty comment",
         [] { return hostilefiles::progressiveJpeg(16, 16, 1001, QByteArray("\xFF\xFE\x00\x00", 4)); }, "invalid_file"},
        {"1,000 scans behind an APP1 of length 1",
         [] { return hostilefiles::progressiveJpeg(16, 16, 1001, QByteArray("\xFF\xE1\x00\x01", 4)); }, "invalid_file"},
        {"999 scans behind an empty comment",
         [] { return hostilefiles::progressiveJpeg(16, 16, 1000, QByteArray("\xFF\xFE\x00\x00", 4)); }, "image/jpeg"},
        // Before the first scan a decoder reads a restart marker or TEM without a length and skips
        // a stuffed zero as garbage: what a walk would take for their length hides scans from it.
        {"1,196 scans behind a restart marker", [] { return hostilefiles::jpegHidingScans("\xFF\xD0"); },
         "invalid_file"},
        {"1,196 scans behind the last restart marker", [] { return hostilefiles::jpegHidingScans("\xFF\xD7"); },
         "invalid_file"},
        {"1,196 scans behind TEM", [] { return hostilefiles::jpegHidingScans("\xFF\x01"); }, "invalid_file"},
        {"1,196 scans behind a stuffed zero", [] { return hostilefiles::jpegHidingScans(QByteArray("\xFF\x00", 2)); },
         "invalid_file"},
        {"a reserved code before the first scan", [] { return hostilefiles::jpegHidingScans("\xFF\x02", 2); },
         "invalid_file"},
        {"an end of image before the first scan", [] { return hostilefiles::jpegHidingScans("\xFF\xD9", 2); },
         "invalid_file"},
        // Past the first scan, what a decoder refuses or could read otherwise is refused.
        {"a table of length 0 between scans",
         [] { return hostilefiles::progressiveJpeg(16, 16, 3, QByteArray("\xFF\xC4\x00\x00", 4)); }, "invalid_file"},
        {"a second frame header between scans",
         [] { return hostilefiles::progressiveJpeg(16, 16, 3, segment(0xC2, frameHeader(16, 16))); }, "invalid_file"},
        {"an unknown marker between scans",
         [] { return hostilefiles::progressiveJpeg(16, 16, 3, segment(0xF0, "hidden")); }, "invalid_file"},
        {"a second start of image between scans",
         [] { return hostilefiles::progressiveJpeg(16, 16, 3, QByteArray("\xFF\xD8", 2)); }, "invalid_file"},
        {"jpeg whose comment after the scan holds start-of-scan bytes",
         [] {
             QByteArray b = jpeg();
             QByteArray fake;
             // Two thousand fake scan headers are twice the number of scans allowed. They lie
             // inside a comment segment, so the walk has to jump over it by its length and count
             // none of them.
             for (int i = 0; i < 2000; ++i) fake += QByteArray("\xFF\xDA\x00\x02", 4);
             return b.insert(b.size() - 2, segment(0xFE, fake));
         },
         "image/jpeg"},
        {"jpeg whose scan data holds stuffed bytes and restart markers",
         [] {
             QByteArray b = jpeg();
             QByteArray data;
             // Inside scan data, FF 00 stands for a plain 0xFF byte and FF D3 is a restart marker.
             // Neither ends the scan, so the walk has to read on to the real end marker.
             for (int i = 0; i < 2000; ++i) data += QByteArray("\x12\xFF\x00\xFF\xD3", 5);
             return b.insert(b.size() - 2, data);
         },
         "image/jpeg"},
        {"valid pdf", [] { return pdf(); }, "application/pdf"},
        {"pdf without %%EOF", [] { return QByteArray("%PDF-1.4\nno end marker here\n"); }, "invalid_file"},
        {"pdf whose %%EOF lies further than 2048 bytes from the end", [] { return pdf() + QByteArray(2049, ' '); },
         "invalid_file"},
        {"pdf whose %%EOF ends exactly at the 2048-byte window", [] { return pdf() + QByteArray(2048 - 6, ' '); },
         "application/pdf"},
        {"pdf of 11 bytes", [] { return QByteArray("%PDF-%%EOF\n"); }, "unsupported_file"},
        {"renamed text file", [] { return QByteArray("Just a note, saved as card.png\n"); }, "unsupported_file"},
        {"gif", [] { return QByteArray("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14); }, "unsupported_file"},
        {"zip", [] { return QByteArray("PK\x03\x04\x14\x00\x00\x00\x00\x00", 10); }, "unsupported_file"},
        {"empty file", [] { return QByteArray(); }, "file_too_large"},
        {"file one byte over 20 MiB",
         [] { return pdf() + QByteArray(int(kBrevetMaxFileBytes) - pdf().size() + 1, ' '); }, "file_too_large"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes()), c.expected) << c.name;
}

TEST(DetectBrevetMime, SizeLimitAdmitsExactlyTwentyMiB) {
    // The size rule lets 20 MiB through; the PDF's end marker sits at its very end.
    QByteArray bytes = QByteArray("%PDF-1.7\n");
    // The header takes 9 bytes and the end marker with its newline 6, so the padding for
    // 20,971,520 bytes is 20,971,505 spaces.
    bytes += QByteArray(int(kBrevetMaxFileBytes) - bytes.size() - 6, ' ');
    bytes += "%%EOF\n";
    ASSERT_EQ(bytes.size(), kBrevetMaxFileBytes);
    EXPECT_EQ(outcome(bytes), "application/pdf");
}

TEST(BrevetException, ReadsAsCodedErrorAcrossWorkers) {
    const BrevetException e("file_missing");
    EXPECT_STREQ(e.what(), "BrevetException(file_missing)");
    EXPECT_EQ(errorCode(std::make_exception_ptr(e)), "file_missing");

    // Qt hands an exception over to the waiting thread with its own type only if the class
    // supports being cloned and raised again. Otherwise a QUnhandledException would arrive and the
    // catch below would not match.
    QFuture<int> future = QtConcurrent::run([]() -> int { throw BrevetException("invalid_cover"); });
    try {
        future.waitForFinished();
        // Reached when the wait returns normally, which would mean that the worker's exception got
        // lost.
        FAIL() << "no failure";
    } catch (const BrevetException& caught) {
        EXPECT_EQ(caught.code(), "invalid_cover");
    }
}

}  // namespace
