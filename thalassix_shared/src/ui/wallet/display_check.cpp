// The display check of attachments and the header-first image decode. PDFs are opened by the PDF
// helper (wallet/pdf_engine.h), never in this process. JPEGs are decoded by libjpeg itself under
// its own bounds on scans, memory and time (ui/wallet/jpeg_decoder.h); PNGs by QImageReader with
// its allocation limit set from the pixel bound, so a hostile header never makes it allocate the
// whole picture, reading from a device that stops giving data at the decode's deadline.

#include "ui/wallet/display_check.h"
#include "ui/wallet/jpeg_decoder.h"

#include "wallet/attachment_checks.h"
#include "wallet/pdf_engine.h"

#include "core/event_loop_await.h"
#include <QCoro/QCoroFuture>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QImageReader>
#include <QTransform>
#include <QtConcurrent>

#include <chrono>
#include <cstring>
#include <string_view>
#include <utility>

namespace thalassix {
namespace {

// The bound in pixels as QImageReader's allocation limit (4 bytes a pixel), in MiB.
constexpr int kDecodeLimitMiB = int((kBrevetDisplayPixels * 4 + 1048575) / 1048576);

// An attachment's bytes for the decoder, given only until the deadline: past it every read fails,
// the decoder takes that as the end of the data and stops. A decoder cannot be stopped otherwise.
class DeadlineDevice : public QIODevice {
public:
    DeadlineDevice(const QByteArray& bytes, std::chrono::milliseconds deadline) : bytes_(bytes), deadline_(deadline) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return bytes_.size(); }
    bool expired() const { return expired_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (deadline_.hasExpired()) {
            expired_ = true;
            return -1;
        }
        const qint64 count = std::min(maxSize, bytes_.size() - pos());
        if (count <= 0) return 0;
        std::memcpy(data, bytes_.constData() + pos(), std::size_t(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const QByteArray bytes_;
    const QDeadlineTimer deadline_;
    bool expired_ = false;
};

std::uint32_t be32(const unsigned char* b) {
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// Where a photograph's Exif data says which way up it is: the orientation (1 to 8, 1 when it says
// nothing) from the first directory of its TIFF structure, every offset tested against the segment.
int exifOrientation(const unsigned char* d, std::size_t size) {
    if (size < 8) return 1;
    const bool little = d[0] == 'I' && d[1] == 'I';
    if (!little && !(d[0] == 'M' && d[1] == 'M')) return 1;
    const auto u16 = [&](std::size_t p) {
        return little ? unsigned(d[p]) | unsigned(d[p + 1]) << 8 : unsigned(d[p]) << 8 | unsigned(d[p + 1]);
    };
    const auto u32 = [&](std::size_t p) {
        return little ? std::size_t(u16(p)) | std::size_t(u16(p + 2)) << 16
                      : std::size_t(u16(p)) << 16 | std::size_t(u16(p + 2));
    };
    const std::size_t directory = u32(4);
    if (directory > size - 2) return 1;
    const std::size_t entries = u16(directory);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = directory + 2 + 12 * i;
        if (at > size - 12) return 1;
        if (u16(at) == 0x0112 && u16(at + 2) == 3) {
            const unsigned value = u16(at + 8);
            return value >= 1 && value <= 8 ? int(value) : 1;
        }
    }
    return 1;
}

// What the decoder is given of a checked file: only what drawing the picture needs. A PNG keeps
// its critical chunks and those that change its colours or transparency (a colour profile of at
// most 64 KiB); a JPEG keeps, before its first scan, its tables, its frame and the JFIF,
// colour-profile (1 MiB in all) and Adobe segments. Text, comments, Exif and everything else the
// decoder would read, inflate or gather before the first pixel go, found by their lengths alone;
// of the Exif data only the orientation is read, into `orientation`.
QByteArray forDecoder(const QByteArray& bytes, const std::string& mime, int* orientation) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto length = std::size_t(bytes.size());
    QByteArray out;
    out.reserve(bytes.size());
    if (mime == "image/png") {
        out.append(bytes.constData(), 8);
        // The file check walked these chunks: every length is within the file.
        for (std::size_t p = 8; p + 12 <= length;) {
            const std::size_t n = be32(b + p);
            const std::string_view type(bytes.constData() + p + 4, 4);
            const bool critical = type[0] >= 'A' && type[0] <= 'Z';
            const bool drawing = type == "tRNS" || type == "gAMA" || type == "cHRM" || type == "sRGB" ||
                                 type == "sBIT" || type == "pHYs" || (type == "iCCP" && n <= 65536);
            if (critical || drawing) out.append(bytes.constData() + p, qsizetype(n + 12));
            p += n + 12;
        }
        return out;
    }
    out.append(bytes.constData(), 2);
    std::size_t iccBytes = 0;
    bool exifSeen = false;
    for (std::size_t p = 2; p + 4 <= length;) {
        while (p + 1 < length && b[p + 1] == 0xFF) ++p;  // fill bytes
        const unsigned marker = b[p + 1];
        if (marker == 0xDA) {
            out.append(bytes.constData() + p, qsizetype(length - p));
            break;
        }
        const std::size_t n = std::size_t(b[p + 2]) << 8 | b[p + 3];
        const auto startsWith = [&](const char* tag, std::size_t size) {
            return n >= 2 + size && std::memcmp(b + p + 4, tag, size) == 0;
        };
        bool keep = !(marker >= 0xE0 && marker <= 0xEF) && marker != 0xFE;
        if (marker == 0xE0) keep = startsWith("JFIF", 4);
        if (marker == 0xEE) keep = startsWith("Adobe", 5);
        if (marker == 0xE2 && startsWith("ICC_PROFILE\0", 12)) {
            iccBytes += n;
            keep = iccBytes <= 1048576;
        }
        if (marker == 0xE1 && !exifSeen && startsWith("Exif\0\0", 6)) {
            exifSeen = true;
            if (orientation) *orientation = exifOrientation(b + p + 10, n - 8);
        }
        if (keep) out.append(bytes.constData() + p, qsizetype(n + 2));
        p += n + 2;
    }
    return out;
}

// The picture turned the way its orientation says (the values of Exif: 2 to 8 mirror and turn).
QImage upright(QImage image, int orientation) {
    if (orientation == 2 || orientation == 5 || orientation == 7) image = image.mirrored(true, false);
    if (orientation == 4) image = image.mirrored(false, true);
    if (orientation == 3) image = image.mirrored(true, true);
    if (orientation >= 5)
        image = image.transformed(QTransform().rotate(orientation == 5 || orientation == 8 ? 270 : 90));
    return image;
}

// The picture's size and cost from the lengths in the file alone, before any decoder sees it:
// over the pixel bound "image_too_large"; a JPEG whose decode would hold more than the memory
// budget or work through more blocks than the work budget "image_too_large_to_show".
QSize checkedSize(const QByteArray& bytes, const std::string& mime) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    if (mime == "image/png") {
        width = be32(b + 16);
        height = be32(b + 20);
    } else {
        const BrevetJpegWalk walk = walkBrevetJpeg(bytes);
        width = walk.width;
        height = walk.height;
        if (width * height <= kBrevetDisplayPixels && walk.blockScans > kBrevetDecodeBlockScans)
            throw BrevetException("image_too_large_to_show");
    }
    if (width * height > kBrevetDisplayPixels) throw BrevetException("image_too_large");
    return QSize(int(width), int(height));
}

std::string checkedImageMime(const QByteArray& bytes) {
    // Whatever way the file came in, it meets the file check before any decoder sees it.
    std::string mime = detectBrevetMime(bytes);
    if (mime != "image/png" && mime != "image/jpeg") throw BrevetException("invalid_file");
    return mime;
}

QSize fitted(QSize natural, QSize box) {
    QSize target = natural;
    if (box.width() > 0 && target.width() > box.width())
        target = QSize(box.width(), std::max(1, int(std::int64_t(natural.height()) * box.width() / natural.width())));
    if (box.height() > 0 && target.height() > box.height())
        target = QSize(std::max(1, int(std::int64_t(target.width()) * box.height() / target.height())), box.height());
    return target;
}

}  // namespace

QByteArray brevetDecoderBytes(const QByteArray& bytes, int* orientation) {
    return forDecoder(bytes, checkedImageMime(bytes), orientation);
}

QSize brevetImageSize(const QByteArray& bytes) { return checkedSize(bytes, checkedImageMime(bytes)); }

QImage decodeBrevetImage(const QByteArray& bytes, QSize box, std::chrono::milliseconds deadline, QSize* natural) {
    const std::string mime = checkedImageMime(bytes);
    const QSize size = checkedSize(bytes, mime);
    if (mime == "image/jpeg") {
        // libjpeg itself, with its own bounds on scans, memory and time; a picture turned a
        // quarter is fitted the way it is shown.
        int orientation = 1;
        const QByteArray data = forDecoder(bytes, mime, &orientation);
        const bool turned = orientation >= 5;
        const QSize shown = turned ? size.transposed() : size;
        if (natural) *natural = shown;
        const QSize target = fitted(shown, box);
        return upright(decodeJpegScaled(data, turned ? target.transposed() : target, deadline), orientation);
    }
    if (natural) *natural = size;
    DeadlineDevice device(forDecoder(bytes, mime, nullptr), deadline);
    QImageReader reader(&device, QByteArrayLiteral("png"));
    reader.setAllocationLimit(kDecodeLimitMiB);
    reader.setAutoTransform(true);
    const QSize target = fitted(size, box);
    if (target != size) reader.setScaledSize(target);
    QImage image = reader.read();
    if (device.expired()) throw BrevetException("image_too_large_to_show");
    if (image.isNull()) throw BrevetDisplayError("image not decoded: " + reader.errorString().toStdString());
    return image;
}

QCoro::Task<void> validateBrevetDisplay(QByteArray bytes, QString mimeType) {
    if (mimeType == QLatin1String("application/pdf")) {
        // The helper checks the page tree, opens the document and renders; it goes with the engine.
        PdfEngine engine;
        auto opening = onEventLoop(engine.open(bytes));
        const PdfOpened opened = co_await opening;
        if (opened.pages < 1 || opened.pages > kBrevetMaxPdfPages) throw BrevetException("invalid_file");
        auto rendering = onEventLoop(engine.render(0, QSize(320, 240)));
        const QImage first = co_await rendering;
        if (first.isNull()) throw BrevetException("invalid_file");
        co_return;
    }
    // The proof decode runs in a worker; the file and header checks come first inside it.
    auto decoding =
        onEventLoop(QtConcurrent::run([bytes] { return decodeBrevetImage(bytes, QSize(600, 0)).isNull(); }));
    co_await decoding;
}

}  // namespace thalassix
