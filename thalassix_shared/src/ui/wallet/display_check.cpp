// The display check of attachments and the header-first image decode. PDFs are opened by the PDF
// helper (wallet/pdf_engine.h), never in this process. JPEGs are decoded by libjpeg itself under
// its own bounds on scans, memory and time (ui/wallet/jpeg_decoder.h); PNGs by QImageReader with
// its allocation limit set from the pixel bound, so a hostile header never makes it allocate the
// whole picture, reading from a device that stops giving data once the decode's work is used up.
// Every decode first takes room in the app's decode budget for what its decoder will hold.

#include "ui/wallet/display_check.h"
#include "ui/wallet/jpeg_decoder.h"

#include "wallet/attachment_checks.h"
#include "wallet/pdf_engine.h"

#include "core/event_loop_await.h"
#include <QCoro/QCoroFuture>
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

// An attachment's bytes for the decoder, given only while the decode has work left and is wanted:
// past that every read fails, the decoder takes it as the end of the data and stops. A decoder
// cannot be stopped otherwise. It is read on the decoding thread, whose CPU time is the work.
class WorkDevice : public QIODevice {
public:
    WorkDevice(const QByteArray& bytes, const DecodeControl& control)
        : bytes_(bytes), work_(control.work), cancel_(control.cancel) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return bytes_.size(); }
    bool expired() const { return expired_; }
    bool cancelled() const { return cancelled_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        if (cancel_ && cancel_->load()) cancelled_ = true;
        if (!cancelled_ && work_.exhausted()) expired_ = true;
        if (cancelled_ || expired_) return -1;
        const qint64 count = std::min(maxSize, bytes_.size() - pos());
        if (count <= 0) return 0;
        std::memcpy(data, bytes_.constData() + pos(), std::size_t(count));
        return count;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const QByteArray bytes_;
    const DecodeWork work_;
    const std::atomic<bool>* const cancel_;
    bool expired_ = false;
    bool cancelled_ = false;
};

std::uint32_t be32(const unsigned char* b) {
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

// Where a photograph's Exif data says which way up it is: the orientation (1 to 8, 1 when it says
// nothing) from the first directory of its TIFF structure. Every read lies inside the segment, each
// tested as its end against the size (no size is ever taken from, so none can wrap around).
int exifOrientation(const unsigned char* d, std::size_t size) {
    if (8 > size) return 1;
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
    if (directory + 2 > size) return 1;
    const std::size_t entries = u16(directory);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = directory + 2 + 12 * i;
        if (at + 12 > size) return 1;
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
        // The file check walked these chunks; each is tested against the file all the same.
        for (std::size_t p = 8; p + 12 <= length;) {
            const std::size_t n = be32(b + p);
            if (p + 12 + n > length) break;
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
        while (p + 2 < length && b[p + 1] == 0xFF) ++p;  // fill bytes
        const unsigned marker = b[p + 1];
        if (marker == 0xDA) {
            out.append(bytes.constData() + p, qsizetype(length - p));
            break;
        }
        if (p + 4 > length) break;
        const std::size_t n = std::size_t(b[p + 2]) << 8 | b[p + 3];
        // The file check walked these segments too; one that does not fit ends what is given.
        if (2 > n || p + 2 + n > length) break;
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
            // The TIFF structure: the segment after its length and the six bytes of its name.
            exifSeen = true;
            if (orientation) *orientation = exifOrientation(b + p + 10, n - 2 - 6);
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

// A file that passed the checks: its type, its size as stored and, of a JPEG, the decoder's way
// through it.
struct Checked {
    std::string mime;
    QSize size;
    BrevetJpegWalk walk;
};

// The picture's size and cost from the lengths in the file alone, before any decoder sees it:
// over the pixel bound "image_too_large"; a JPEG whose decode would hold more than the memory
// budget or work through more blocks than the work budget "image_too_large_to_show".
Checked checkedSize(const QByteArray& bytes, const std::string& mime) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    Checked file;
    file.mime = mime;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    if (mime == "image/png") {
        width = be32(b + 16);
        height = be32(b + 20);
    } else {
        file.walk = walkBrevetJpeg(bytes);
        width = file.walk.width;
        height = file.walk.height;
        if (width * height <= kBrevetDisplayPixels && file.walk.blockScans > kBrevetDecodeBlockScans)
            throw BrevetException("image_too_large_to_show");
    }
    if (width * height > kBrevetDisplayPixels) throw BrevetException("image_too_large");
    file.size = QSize(int(width), int(height));
    return file;
}

std::string checkedImageMime(const QByteArray& bytes) {
    // Whatever way the file came in, it meets the file check before any decoder sees it.
    std::string mime = detectBrevetMime(bytes);
    if (mime != "image/png" && mime != "image/jpeg") throw BrevetException("invalid_file");
    return mime;
}

// One decode as it will run: what the decoder is given, which way up the picture is shown, the
// size the decoder is asked for and what it holds for it.
struct Plan {
    Checked file;
    QByteArray data;
    int orientation = 1;
    QSize shown;   // the natural size as shown
    QSize target;  // what the decoder is asked for, as the file stores the picture
    std::uint64_t bytes = 0;
};

Plan planned(const QByteArray& bytes, QSize box) {
    Plan plan;
    plan.file = checkedSize(bytes, checkedImageMime(bytes));
    const auto pixels = [](QSize size) { return std::uint64_t(size.width()) * std::uint64_t(size.height()); };
    if (plan.file.mime == "image/jpeg") {
        // A picture turned a quarter is fitted the way it is shown.
        plan.data = forDecoder(bytes, plan.file.mime, &plan.orientation);
        const bool turned = plan.orientation >= 5;
        plan.shown = turned ? plan.file.size.transposed() : plan.file.size;
        const QSize target = brevetFittedSize(plan.shown, box);
        plan.target = turned ? target.transposed() : target;
        plan.bytes = jpegDecodeBytes(plan.file.walk, plan.target);
        return plan;
    }
    plan.data = forDecoder(bytes, plan.file.mime, nullptr);
    plan.shown = plan.file.size;
    plan.target = brevetFittedSize(plan.file.size, box);
    // The reader decodes the whole picture (8 bytes a pixel at 16 bits a sample) before it scales;
    // then the copy at the size shown, and its rows and tables.
    const bool deep = bytes.size() > 24 && static_cast<unsigned char>(bytes[24]) == 16;
    plan.bytes = pixels(plan.file.size) * (deep ? 8 : 4) + pixels(plan.target) * 4 +
                 std::uint64_t(plan.file.size.width()) * 16 + (std::uint64_t(1) << 20);
    return plan;
}

}  // namespace

QSize brevetFittedSize(QSize natural, QSize box) {
    QSize target = natural;
    if (box.width() > 0 && target.width() > box.width())
        target = QSize(box.width(), std::max(1, int(std::int64_t(natural.height()) * box.width() / natural.width())));
    if (box.height() > 0 && target.height() > box.height())
        target = QSize(std::max(1, int(std::int64_t(target.width()) * box.height() / target.height())), box.height());
    return target;
}

QByteArray brevetDecoderBytes(const QByteArray& bytes, int* orientation) {
    return forDecoder(bytes, checkedImageMime(bytes), orientation);
}

QSize brevetImageSize(const QByteArray& bytes) { return checkedSize(bytes, checkedImageMime(bytes)).size; }

std::uint64_t brevetDecodeBytes(const QByteArray& bytes, QSize box) { return planned(bytes, box).bytes; }

QImage decodeBrevetImage(const QByteArray& bytes, QSize box, std::chrono::milliseconds work, QSize* natural) {
    DecodeControl control;
    control.work = work;
    return decodeBrevetImage(bytes, box, control, natural);
}

QImage decodeBrevetImage(const QByteArray& bytes, QSize box, const DecodeControl& control, QSize* natural) {
    Plan plan = planned(bytes, box);
    if (natural) *natural = plan.shown;
    // Room for what the decoder will hold, before it holds any of it; given back on every path.
    const DecodeBudget::Reservation room = control.memory().reserve(plan.bytes, control.cancel);
    if (plan.file.mime == "image/jpeg") {
        // libjpeg itself, with its own bounds on scans, memory and work.
        const QImage image = decodeJpegScaled(plan.data, plan.target, control.work, control.cancel);
        return upright(image, plan.orientation);
    }
    WorkDevice device(plan.data, control);
    plan.data = QByteArray();  // the device holds the bytes
    QImageReader reader(&device, QByteArrayLiteral("png"));
    reader.setAllocationLimit(kDecodeLimitMiB);
    reader.setAutoTransform(true);
    if (plan.target != plan.file.size) reader.setScaledSize(plan.target);
    QImage image = reader.read();
    if (device.cancelled()) throw BrevetException("decode_cancelled");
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
    auto decoding = onEventLoop(
        QtConcurrent::run(decodePool(), [bytes] { return decodeBrevetImage(bytes, QSize(600, 0)).isNull(); }));
    co_await decoding;
}

}  // namespace thalassix
