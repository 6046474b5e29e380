// The JPEG walk against libjpeg: over the JPEG-scans fuzz corpus the decoder never meets more scans
// than the walk counted (the harness aborts otherwise), and for files that hide scans from a walk
// that stops early, the walk counts exactly the scans that the decoder meets.

#define THX_FUZZ_REPLAY
#include "../../../fuzz/jpeg_scans_fuzz.cpp"

#include "hostile_files.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

std::size_t decoderScans(const QByteArray& bytes, std::size_t cap) {
    return thxfuzz::libjpegScans(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                 static_cast<std::size_t>(bytes.size()), cap);
}

TEST(JpegScansCorpus, TheDecoderMeetsNoScanTheWalkMissed) {
    const QDir corpus(QStringLiteral(THX_FUZZ_CORPUS_DIR "/jpeg_scans"));
    const QStringList files = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << corpus.path().toStdString();
    for (const QString& name : files) {
        QFile file(corpus.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = file.readAll();
        thxfuzz::jpegScansOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                   static_cast<std::size_t>(bytes.size()));
    }
}

TEST(JpegScansCorpus, TheWalkCountsTheScansTheDecoderMeets) {
    struct Row {
        const char* name;
        QByteArray between;
    };
    const Row rows[] = {
        {"nothing", {}},
        {"an empty comment", QByteArray("\xFF\xFE\x00\x00", 4)},
        {"an APP1 of length 1", QByteArray("\xFF\xE1\x00\x01", 4)},
        {"an empty DNL behind fill bytes", QByteArray("\xFF\xFF\xFF\xDC\x00\x00", 6)},
        {"a comment holding start-of-scan bytes", wallettest::segment(0xFE, QByteArray("\xFF\xDA\x00\x08", 4))},
        {"a restart marker and TEM", QByteArray("\xFF\xD3\xFF\x01", 4)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (const int scans : {2, 40}) {
            const QByteArray bytes = hostilefiles::progressiveJpeg(16, 16, scans, row.between);
            const thalassix::BrevetJpegWalk walk = thalassix::walkBrevetJpeg(bytes);
            EXPECT_EQ(walk.scans, std::size_t(scans));
            EXPECT_EQ(decoderScans(bytes, 2000), walk.scans);
        }
    }
}

}  // namespace
