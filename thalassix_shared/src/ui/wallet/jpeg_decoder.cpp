// The JPEG decoder: libjpeg under its progress monitor, which looks at the scans, the decode's own
// work and the screen's wish at every marker and row of blocks.

#include "ui/wallet/jpeg_decoder.h"

#include "ui/wallet/decode_limits.h"
#include "wallet/attachment_checks.h"

#include <QColorSpace>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <jpeglib.h>
#include <jerror.h>

namespace thalassix {
namespace {

enum class Stop { none, scans, work, cancelled, failed };

// libjpeg's error and progress managers with what ended the decode. libjpeg calls the progress
// monitor before it reads each marker or row of blocks, so it sees every scan as it starts.
struct Control {
    jpeg_error_mgr errors;
    jpeg_progress_mgr progress;
    std::jmp_buf jump;
    DecodeWork work{std::chrono::milliseconds(0)};
    const std::atomic<bool>* cancel = nullptr;
    Stop stop = Stop::none;
    char message[JMSG_LENGTH_MAX] = {};
};

Control& control(j_common_ptr info) { return *static_cast<Control*>(info->client_data); }

[[noreturn]] void failed(j_common_ptr info) {
    Control& c = control(info);
    if (c.stop == Stop::none) {
        c.stop = Stop::failed;
        (*info->err->format_message)(info, c.message);
    }
    std::longjmp(c.jump, 1);
}

void monitor(j_common_ptr info) {
    Control& c = control(info);
    const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
    if (std::size_t(decompress->input_scan_number) > kBrevetJpegDecodeScans)
        c.stop = Stop::scans;
    else if (c.cancel && c.cancel->load())
        c.stop = Stop::cancelled;
    else if (c.work.exhausted())
        c.stop = Stop::work;
    if (c.stop != Stop::none) std::longjmp(c.jump, 1);
}

// The eighths of the picture's size libjpeg decodes at for `target`.
unsigned scaleEighths(QSize natural, QSize target) {
    for (unsigned eighths = 1; eighths < 8; ++eighths) {
        // As libjpeg rounds a scaled size: up.
        const std::int64_t width = (std::int64_t(natural.width()) * eighths + 7) / 8;
        const std::int64_t height = (std::int64_t(natural.height()) * eighths + 7) / 8;
        if (width >= target.width() && height >= target.height()) return eighths;
    }
    return 8;
}

// The smallest scale of eighths libjpeg offers at which the picture still covers `target`.
void chooseScale(jpeg_decompress_struct& info, QSize target) {
    info.scale_denom = 8;
    info.scale_num = scaleEighths(QSize(int(info.image_width), int(info.image_height)), target);
    jpeg_calc_output_dimensions(&info);
}

// The decode itself, between setjmp and the end: only plain data lives here, so that a longjmp out
// of libjpeg skips nothing that needs destroying. `image` belongs to the caller.
void decodeInto(jpeg_decompress_struct& info, Control& c, const QByteArray& bytes, QSize target, QImage& image) {
    if (setjmp(c.jump) != 0) return;
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.constData()), (unsigned long)(bytes.size()));
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);  // a colour profile
    jpeg_read_header(&info, TRUE);
    if (!target.isEmpty()) chooseScale(info, target);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    const bool grey = info.num_components == 1;
    info.out_color_space = cmyk ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
    // A progressive or multi-scan file reads every scan into its coefficient buffer here.
    jpeg_start_decompress(&info);
    const QImage::Format format = cmyk   ? QImage::Format_RGB32
                                  : grey ? QImage::Format_Grayscale8
                                         : QImage::Format_RGB888;
    image = QImage(int(info.output_width), int(info.output_height), format);
    if (image.isNull()) {
        c.stop = Stop::failed;
        std::snprintf(c.message, sizeof c.message, "no memory for %ux%u", info.output_width, info.output_height);
        return;
    }
    unsigned char* cmykRow = nullptr;
    if (cmyk)
        cmykRow = static_cast<unsigned char*>(
            (*info.mem->alloc_small)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE, info.output_width * 4));
    while (info.output_scanline < info.output_height) {
        const int y = int(info.output_scanline);
        JSAMPROW row = cmyk ? cmykRow : image.scanLine(y);
        jpeg_read_scanlines(&info, &row, 1);
        if (!cmyk) continue;
        // Adobe's CMYK is stored inverted: each value is how much of the colour is missing.
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (unsigned x = 0; x < info.output_width; ++x) {
            const unsigned char* in = cmykRow + 4 * x;
            const int k = in[3];
            out[x] = qRgb(in[0] * k / 255, in[1] * k / 255, in[2] * k / 255);
        }
    }
    JOCTET* profile = nullptr;
    unsigned int profileLength = 0;
    if (jpeg_read_icc_profile(&info, &profile, &profileLength)) {
        image.setColorSpace(
            QColorSpace::fromIccProfile(QByteArray(reinterpret_cast<const char*>(profile), qsizetype(profileLength))));
        std::free(profile);
    }
    // What follows the last scan is not read: a file's tail gets no decoder's time.
}

}  // namespace

QSize jpegDecodeSize(QSize natural, QSize target) {
    if (target.isEmpty()) return natural;
    const unsigned eighths = scaleEighths(natural, target);
    return QSize(int((std::int64_t(natural.width()) * eighths + 7) / 8),
                 int((std::int64_t(natural.height()) * eighths + 7) / 8));
}

std::uint64_t jpegDecodeBytes(const BrevetJpegWalk& walk, QSize target) {
    const QSize natural(int(walk.width), int(walk.height));
    const QSize decoded = jpegDecodeSize(natural, target);
    const QSize shown = target.isEmpty() ? natural : target;
    const auto pixels = [](QSize size) { return std::uint64_t(size.width()) * std::uint64_t(size.height()); };
    // The picture at 4 bytes a pixel at most; at the size shown a copy and a turned one; the sample
    // rows of up to four components over the full width with the rows around them that upsampling
    // reads, and the decoder's tables.
    return walk.coefficientBytes + pixels(decoded) * 4 + pixels(shown) * 4 * 2 + std::uint64_t(walk.width) * 256 +
           (std::uint64_t(1) << 20);
}

QImage decodeJpegScaled(const QByteArray& bytes, QSize target, std::chrono::milliseconds work,
                        const std::atomic<bool>* cancel) {
    jpeg_decompress_struct info{};
    Control c;
    c.work = DecodeWork(work);
    c.cancel = cancel;
    info.err = jpeg_std_error(&c.errors);
    c.errors.error_exit = failed;
    c.errors.output_message = [](j_common_ptr) {};
    jpeg_create_decompress(&info);
    info.client_data = &c;
    info.mem->max_memory_to_use = long(kBrevetJpegDecodeMemory);
    c.progress.progress_monitor = monitor;
    info.progress = &c.progress;
    QImage image;
    decodeInto(info, c, bytes, target, image);
    const bool pastMemory = c.stop == Stop::failed && c.errors.msg_code == JERR_NO_BACKING_STORE;
    jpeg_destroy_decompress(&info);
    switch (c.stop) {
    case Stop::none:
        break;
    case Stop::scans:
        throw BrevetException("invalid_file");
    case Stop::work:
        throw BrevetException("image_too_large_to_show");
    case Stop::cancelled:
        throw BrevetException("decode_cancelled");
    case Stop::failed:
        if (pastMemory) throw BrevetException("image_too_large");
        throw BrevetDisplayError(std::string("image not decoded: ") + c.message);
    }
    if (!target.isEmpty() && image.size() != target)
        image = image.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace thalassix
