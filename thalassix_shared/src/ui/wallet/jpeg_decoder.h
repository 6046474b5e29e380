#pragma once
// The wallet's JPEG decoder: libjpeg itself, run with bounds it keeps on its own while it reads,
// whatever the file's segments claim. It starts at most kBrevetJpegDecodeScans scans, holds at
// most kBrevetJpegDecodeMemory for the image's coefficients and stops when its own work (the
// decoding thread's CPU time) is used up. Meant for a worker, and only for bytes that the file
// check has passed (display_check.h decodes through it).

#include <QByteArray>
#include <QImage>
#include <QSize>

#include "wallet/attachment_checks.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace thalassix {

// Most scans the decoder starts; one more and the file is "invalid_file".
inline constexpr std::size_t kBrevetJpegDecodeScans = 1000;
// What the decoder may hold for the whole image's coefficients: 8 bytes a pixel of the largest
// picture shown (four components at full resolution) and a sixteenth more for the blocks of whole
// MCUs at the edges, so that no layout of a picture within the pixel bound is refused. Past it
// the decoder stops with "image_too_large".
inline constexpr std::uint64_t kBrevetJpegDecodeMemory =
    std::uint64_t(80000000) * 8 + std::uint64_t(80000000) * 8 / 16 + (std::uint64_t(16) << 20);

// The size libjpeg decodes a picture of `natural` at for `target` (its own size when empty): the
// smallest scale of eighths at which it still covers the target.
QSize jpegDecodeSize(QSize natural, QSize target);

// What decodeJpegScaled holds at most for the picture that `walk` went through, decoded for
// `target`: the coefficients of a multi-pass decode, its rows, the decoded picture and its copy
// at the target size.
std::uint64_t jpegDecodeBytes(const BrevetJpegWalk& walk, QSize target);

// Decodes `bytes` scaled to `target` (the picture's own size when empty). Fails with
// BrevetException "invalid_file" past the scans, "image_too_large" past the memory,
// "image_too_large_to_show" past `work` (of the calling thread's CPU time, which time spent
// waiting for the processor does not add to) and "decode_cancelled" once `cancel` is set, and
// with BrevetDisplayError when libjpeg cannot read the data.
QImage decodeJpegScaled(const QByteArray& bytes, QSize target, std::chrono::milliseconds work,
                        const std::atomic<bool>* cancel = nullptr);

}  // namespace thalassix
