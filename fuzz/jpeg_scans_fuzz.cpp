// Holds the wallet's JPEG walk against the decoder itself: for every file the walk reads through,
// libjpeg meets no more scans than the walk counted, so the bound on scans that the file check
// keeps is one that the decoder keeps too. The normal tests replay the seed corpus through
// jpegScansOneInput (they define THX_FUZZ_REPLAY).

#include "wallet/attachment_checks.h"

#include <QByteArray>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace thxfuzz {

struct JpegFailure {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The scans libjpeg starts while it reads the whole file as a multi-pass decode does, up to `cap`.
inline std::size_t libjpegScans(const std::uint8_t* data, std::size_t size, std::size_t cap) {
    jpeg_decompress_struct info{};
    JpegFailure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<JpegFailure*>(common->err)->jump, 1);
    };
    failure.manager.output_message = [](j_common_ptr) {};
    volatile std::size_t scans = 0;
    jpeg_create_decompress(&info);
    if (setjmp(failure.jump) == 0) {
        info.mem->max_memory_to_use = 256L << 20;
        jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
        if (jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK) {
            scans = 1;
            info.buffered_image = TRUE;
            jpeg_start_decompress(&info);
            for (int status = 0; scans <= cap;) {
                status = jpeg_consume_input(&info);
                if (status == JPEG_REACHED_SOS) scans = scans + 1;
                if (status == JPEG_REACHED_EOI || status == JPEG_SUSPENDED) break;
            }
        }
    }
    jpeg_destroy_decompress(&info);
    return scans;
}

inline int jpegScansOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    thalassix::BrevetJpegWalk walk;
    try {
        walk = thalassix::walkBrevetJpeg(bytes);
    } catch (const thalassix::BrevetException&) {
        return 0;  // refused: no decoder ever sees it
    }
    // The decoder's memory grows with the declared size, its way through the markers does not.
    if (std::uint64_t(walk.width) * walk.height > (std::uint64_t(1) << 22)) return 0;
    const std::size_t decoded = libjpegScans(data, size, walk.scans);
    if (decoded > walk.scans) {
        std::fprintf(stderr, "the decoder met %zu scans where the walk counted %zu\n", decoded, walk.scans);
        std::abort();
    }
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::jpegScansOneInput(data, size);
}
#endif
