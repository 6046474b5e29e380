// The JPEG walk against libjpeg: over the JPEG-scans fuzz corpus the decoder never meets more scans
// than the walk counted (the harness aborts otherwise), and for files that hide scans from a walk
// that stops early, the walk counts exactly the scans that the decoder meets.

#define THX_FUZZ_REPLAY
#include "../../../fuzz/jpeg_scans_fuzz.cpp"

#include "../corpus_files.h"
#include "hostile_files.h"
#include "jpeg_photo.h"

#include <gtest/gtest.h>

namespace {

std::size_t decoderScans(const QByteArray& bytes, std::size_t cap) {
    return thxfuzz::libjpegScans(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                 static_cast<std::size_t>(bytes.size()), cap);
}

TEST(JpegScansCorpus, TheDecoderMeetsNoScanTheWalkMissed) {
    thxtest::forEachCorpusInput(
        QStringLiteral(THX_FUZZ_CORPUS_DIR "/jpeg_scans"),
        [](const QString&, const std::uint8_t* data, std::size_t size) { thxfuzz::jpegScansOneInput(data, size); });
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

// Scans behind a marker that the decoder reads without a length: libjpeg meets every one of them,
// and the walk refuses the file instead of skipping them as a segment.
TEST(JpegScansCorpus, ScansBehindAMarkerWithoutLengthAreNeverMissed) {
    for (const QByteArray& bare :
         {QByteArray("\xFF\xD0"), QByteArray("\xFF\xD5"), QByteArray("\xFF\x01"), QByteArray("\xFF\x00", 2)}) {
        SCOPED_TRACE(bare.toHex().toStdString());
        for (const auto& [scans, perBlock] : {std::pair{1196, 1196}, std::pair{12000, 4000}}) {
            const QByteArray bytes = hostilefiles::jpegHidingScans(bare, scans, perBlock);
            EXPECT_EQ(decoderScans(bytes, 20000), std::size_t(scans) + 1);
            EXPECT_THROW(thalassix::walkBrevetJpeg(bytes), thalassix::BrevetException);
            thxfuzz::jpegScansOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                       std::size_t(bytes.size()));
        }
    }
}

}  // namespace

namespace {

struct Layout {
    int width;
    int height;
    std::vector<std::pair<int, int>> sampling;  // h, v of each component
    enum { progressive, componentScans, interleaved } scans;
};

// A JPEG that libjpeg itself writes in this layout, of noise so that every scan carries data.
QByteArray libjpegFile(const Layout& layout, std::uint32_t seed) {
    const int components = int(layout.sampling.size());
    std::vector<jpeg_scan_info> script;
    std::uint32_t state = seed;
    // An empty result is a layout the encoder refuses: the caller's assertion says so.
    return jpegphoto::libjpegWrite(
        layout.width, layout.height, components, JCS_UNKNOWN,
        [&](jpeg_compress_struct& info) {
            jpeg_set_colorspace(&info, JCS_UNKNOWN);
            for (int c = 0; c < components; ++c) {
                info.comp_info[c].h_samp_factor = layout.sampling[std::size_t(c)].first;
                info.comp_info[c].v_samp_factor = layout.sampling[std::size_t(c)].second;
            }
            if (layout.scans == Layout::progressive) {
                jpeg_simple_progression(&info);
            } else if (layout.scans == Layout::componentScans) {
                for (int c = 0; c < components; ++c) {
                    jpeg_scan_info scan{};
                    scan.comps_in_scan = 1;
                    scan.component_index[0] = c;
                    scan.Se = 63;
                    script.push_back(scan);
                }
                info.scan_info = script.data();
                info.num_scans = int(script.size());
            }
        },
        [&](int, JSAMPLE* row) {
            for (int i = 0; i < layout.width * components; ++i)
                row[i] = JSAMPLE((state = state * 1664525u + 1013904223u) >> 24);
        });
}

// Whether libjpeg reads the whole file into its coefficient buffer within `memory` bytes.
bool decodesWithin(const QByteArray& bytes, long memory) {
    jpeg_decompress_struct info{};
    thxfuzz::JpegFailure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<thxfuzz::JpegFailure*>(common->err)->jump, 1);
    };
    failure.manager.output_message = [](j_common_ptr) {};
    volatile bool decoded = false;
    jpeg_create_decompress(&info);
    if (setjmp(failure.jump) == 0) {
        info.mem->max_memory_to_use = memory;
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()), (unsigned long)(bytes.size()));
        jpeg_read_header(&info, TRUE);
        jpeg_start_decompress(&info);
        decoded = true;
    }
    jpeg_destroy_decompress(&info);
    return decoded;
}

// The walk's account of a JPEG is a bound on what libjpeg holds and meets: over files of every
// layout libjpeg writes (one to four components, each sampled 1, 2 or 4 times across and down,
// progressive, one scan per component or interleaved), the decoder fits its coefficients into
// what the walk counted (plus a MiB for its tables and rows), not into half of it, and meets
// exactly the walk's scans.
TEST(JpegScansCorpus, TheWalkBoundsWhatTheDecoderHolds) {
    std::uint32_t state = 20261217;
    const auto next = [&state](int bound) { return int(((state = state * 1103515245u + 12345u) >> 16) % bound); };
    for (int round = 0; round < 120; ++round) {
        Layout layout{1 + next(400), 1 + next(400), {}, Layout::progressive};
        const int components = 1 + next(4);
        // The encoder samples each component by a divisor of the largest factor.
        for (int c = 0; c < components; ++c) layout.sampling.emplace_back(1 << next(3), 1 << next(3));
        // A frame may have at most ten blocks in an MCU.
        int blocks = 0;
        for (const auto& [h, v] : layout.sampling) blocks += h * v;
        if (blocks > 10) layout.sampling.assign(std::size_t(components), {1, 1});
        layout.scans = round % 3 == 0   ? Layout::progressive
                       : round % 3 == 1 ? Layout::componentScans
                                        : Layout::interleaved;
        SCOPED_TRACE(std::to_string(round) + ": " + std::to_string(layout.width) + " x " +
                     std::to_string(layout.height) + ", " + std::to_string(components) + " components, scans " +
                     std::to_string(int(layout.scans)));
        const QByteArray bytes = libjpegFile(layout, std::uint32_t(round));
        ASSERT_EQ(thalassix::detectBrevetMime(bytes), "image/jpeg");
        const thalassix::BrevetJpegWalk walk = thalassix::walkBrevetJpeg(bytes);
        EXPECT_EQ(decoderScans(bytes, 2000), walk.scans);
        // Only a decoder that needs more than one pass keeps the whole image's coefficients.
        const bool multiPass =
            layout.scans == Layout::progressive || (layout.scans == Layout::componentScans && components > 1);
        EXPECT_EQ(walk.coefficientBytes > 0, multiPass) << walk.coefficientBytes;
        EXPECT_TRUE(decodesWithin(bytes, long(walk.coefficientBytes) + (1L << 20)));
        // And the account is no loose one: half of it is too little.
        if (walk.coefficientBytes >= 65536) EXPECT_FALSE(decodesWithin(bytes, long(walk.coefficientBytes / 2)));
    }
}

}  // namespace
