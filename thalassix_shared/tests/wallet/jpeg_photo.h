#pragma once
// JPEGs written by libjpeg itself: any layout it writes, and photographs as cameras write them
// (progressive, every component sampled at full resolution, quality 90, colour gradients with a
// little noise). Shared by the wallet's tests, its screens' tests and its benchmark.

#include <QByteArray>

#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace jpegphoto {

// A `width` × `height` JPEG of `components` components in `space`: `setup` sets what it wants of
// the encoder after its defaults, `fill(y, row)` gives each row's samples. Empty when libjpeg
// refuses the layout.
template <typename Setup, typename Fill>
QByteArray libjpegWrite(int width, int height, int components, J_COLOR_SPACE space, Setup setup, Fill fill) {
    struct Failure {
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    };
    jpeg_compress_struct info{};
    Failure failure{};
    info.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = [](j_common_ptr common) {
        std::longjmp(reinterpret_cast<Failure*>(common->err)->jump, 1);
    };
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    if (setjmp(failure.jump) != 0) {
        jpeg_destroy_compress(&info);
        std::free(out);
        return {};
    }
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    setup(info);
    jpeg_start_compress(&info, TRUE);
    std::vector<JSAMPLE> row(std::size_t(width) * std::size_t(components));
    while (info.next_scanline < info.image_height) {
        fill(int(info.next_scanline), row.data());
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    QByteArray bytes(reinterpret_cast<const char*>(out), qsizetype(size));
    std::free(out);
    return bytes;
}

// An RGB photograph of `width` × `height`, or with `cmyk` a CMYK one (behind Adobe's segment, as
// libjpeg writes it).
inline QByteArray progressivePhoto(int width, int height, bool cmyk = false) {
    const int components = cmyk ? 4 : 3;
    std::uint32_t state = 20261218;
    return libjpegWrite(
        width, height, components, cmyk ? JCS_CMYK : JCS_RGB,
        [&](jpeg_compress_struct& info) {
            jpeg_set_quality(&info, 90, TRUE);
            for (int c = 0; c < components; ++c) {
                info.comp_info[c].h_samp_factor = 1;
                info.comp_info[c].v_samp_factor = 1;
            }
            jpeg_simple_progression(&info);
        },
        [&](int y, JSAMPLE* row) {
            for (int x = 0; x < width; ++x) {
                state = state * 1664525u + 1013904223u;
                const int noise = int(state >> 29);
                JSAMPLE* pixel = row + std::size_t(x) * std::size_t(components);
                pixel[0] = JSAMPLE((x * 255 / width + noise) & 255);
                pixel[1] = JSAMPLE((y * 255 / height + noise) & 255);
                pixel[2] = JSAMPLE(((x + y) / 64 * 40) & 255);
                if (cmyk) pixel[3] = JSAMPLE(200 + noise);
            }
        });
}

}  // namespace jpegphoto
