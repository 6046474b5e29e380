// The display path over the display-path fuzz corpus (the harness aborts where a read leaves the
// file, an orientation is out of range, a picture has another size than asked or a decode keeps its
// room), and the Exif data that ends before what it points at, built here as it is in the corpus.
// With THX_WRITE_FUZZ_SEEDS=1 the seeds built in code are first (re)written into the corpus.

#define THX_FUZZ_REPLAY
#include "../../../fuzz/display_path_fuzz.cpp"

#include "../corpus_files.h"
#include "../wallet/hostile_files.h"
#include "../wallet/jpeg_photo.h"

#include <QBuffer>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <vector>

namespace {

QString corpusDir() { return QStringLiteral(THX_FUZZ_CORPUS_DIR "/display_path"); }

QByteArray encoded(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QImage pattern(QSize size, QImage::Format format) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb(x * 9 % 256, y * 13 % 256, (x ^ y) * 5 % 256));
    return image.convertToFormat(format);
}

// A small JPEG that is the same bytes wherever it is built.
QByteArray smallJpeg() { return hostilefiles::progressiveJpeg(16, 16, 3); }

struct Seed {
    const char* name;
    QByteArray bytes;
};

// The Exif data that ends before what it points at: the files that a reader of offsets taken from
// the size would read past.
std::vector<Seed> exifPastItsSegment() {
    using namespace hostilefiles;
    return {{"exif_tiff_of_8_bytes_ii", jpegWithExif(tiffOfEightBytes(false), smallJpeg())},
            {"exif_tiff_of_8_bytes_mm", jpegWithExif(tiffOfEightBytes(true), smallJpeg())},
            {"exif_directory_of_65535_entries", jpegWithExif(tiffOfEndlessDirectory(), smallJpeg())}};
}

std::vector<Seed> seeds() {
    using namespace hostilefiles;
    std::vector<Seed> all = exifPastItsSegment();
    const std::vector<Seed> more = {
        {"exif_orientation_6_mm", jpegWithExif(tiffOrientation(6, true), jpegphoto::progressivePhoto(40, 24))},
        {"exif_orientation_8_ii", jpegWithExif(tiffOrientation(8, false), smallJpeg())},
        {"exif_orientation_9", jpegWithExif(tiffOrientation(9, false), smallJpeg())},
        {"jpeg_progressive_photo", jpegphoto::progressivePhoto(96, 64)},
        {"jpeg_progressive_cmyk", jpegphoto::progressivePhoto(48, 32, true)},
        {"jpeg_grey_of_12_scans", progressiveJpeg(40, 24, 12)},
        {"jpeg_baseline", encoded(pattern(QSize(72, 40), QImage::Format_RGB32), "JPG")},
        {"png_rgb", encoded(pattern(QSize(60, 40), QImage::Format_RGB32), "PNG")},
        {"png_16_bits", encoded(pattern(QSize(30, 20), QImage::Format_RGBA64), "PNG")},
        {"png_grey", encoded(pattern(QSize(33, 17), QImage::Format_Grayscale8), "PNG")},
        {"png_palette", encoded(pattern(QSize(20, 20), QImage::Format_Indexed8), "PNG")},
    };
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

void writeSeeds() {
    QDir().mkpath(corpusDir());
    for (const Seed& seed : seeds()) {
        QFile file(corpusDir() + "/" + QLatin1String(seed.name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << seed.name;
        file.write(seed.bytes);
    }
}

TEST(DisplayPathCorpus, EverySeedStaysInsideItsFileAndKeepsItsShape) {
    if (qEnvironmentVariableIntValue("THX_WRITE_FUZZ_SEEDS") == 1) writeSeeds();
    thxtest::forEachCorpusInput(corpusDir(), [](const QString& name, const std::uint8_t* data, std::size_t size) {
        SCOPED_TRACE(name.toStdString());
        thxfuzz::displayPathOneInput(data, size);
    });
}

// Exif data of 8 to 11 bytes of TIFF, or a directory that claims more entries than the segment
// holds: the orientation reader stays inside the segment, finds no orientation, and the picture
// shows as it is stored. The corpus keeps these same files.
TEST(DisplayPathCorpus, TheOrientationIsReadInsideItsSegment) {
    for (const Seed& seed : exifPastItsSegment()) {
        SCOPED_TRACE(seed.name);
        ASSERT_EQ(thalassix::detectBrevetMime(seed.bytes), "image/jpeg");
        int orientation = 0;
        thalassix::brevetDecoderBytes(seed.bytes, &orientation);
        EXPECT_EQ(orientation, 1);
        QSize natural;
        EXPECT_EQ(thalassix::decodeBrevetImage(seed.bytes, QSize(), thalassix::kBrevetDecodeWork, &natural).size(),
                  QSize(16, 16));
        QFile kept(corpusDir() + "/" + QLatin1String(seed.name));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), seed.bytes);
    }
    const struct {
        QByteArray tiff;
        int orientation;
    } read[] = {{hostilefiles::tiffOrientation(6, true), 6},
                {hostilefiles::tiffOrientation(8, false), 8},
                {hostilefiles::tiffOrientation(9, false), 1},
                // The entry's value ends where the segment ends: still inside it.
                {hostilefiles::tiffOrientation(3, false).left(22), 3},
                {hostilefiles::tiffOrientation(3, false).left(21), 1}};
    for (const auto& row : read) {
        int orientation = 0;
        thalassix::brevetDecoderBytes(hostilefiles::jpegWithExif(row.tiff, smallJpeg()), &orientation);
        EXPECT_EQ(orientation, row.orientation) << row.tiff.toHex().toStdString();
    }
}

}  // namespace
