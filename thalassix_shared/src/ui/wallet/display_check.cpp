// The display check of attachments and the header-first image decode. PDFs are opened by the PDF
// helper (wallet/pdf_engine.h), never in this process; images by QImageReader with its allocation
// limit set from the pixel bound, so a hostile header never makes it allocate the whole picture,
// reading from a device that stops giving data at the decode's deadline.

#include "ui/wallet/display_check.h"

#include "wallet/attachment_checks.h"
#include "wallet/pdf_engine.h"

#include "core/event_loop_await.h"
#include <QCoro/QCoroFuture>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QImageReader>
#include <QtConcurrent>

#include <chrono>
#include <cstring>
#include <optional>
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

void prepare(QImageReader& reader) {
    reader.setAllocationLimit(kDecodeLimitMiB);
    // Orientation is honoured, so a rotated photograph shows upright.
    reader.setAutoTransform(true);
}

// The size that a PNG or JPEG header declares, read by us: the decoder itself
// refuses some huge headers without saying why, and the bound must hold anyway.
std::optional<std::pair<std::uint64_t, std::uint64_t>> declaredSize(const QByteArray& bytes) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto n = std::size_t(bytes.size());
    const auto be16 = [b](std::size_t p) { return std::uint64_t(b[p]) << 8 | b[p + 1]; };
    const auto be32 = [&](std::size_t p) { return be16(p) << 16 | be16(p + 2); };
    if (n >= 24 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(b + 12, "IHDR", 4) == 0)
        return std::make_pair(be32(16), be32(20));
    if (n >= 4 && b[0] == 0xFF && b[1] == 0xD8) {
        std::size_t p = 2;
        while (p + 4 <= n && b[p] == 0xFF) {
            while (p + 1 < n && b[p + 1] == 0xFF) ++p;  // fill bytes
            if (p + 4 > n) break;
            const unsigned marker = b[p + 1];
            const std::size_t length = std::size_t(be16(p + 2));
            const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
            if (frame && length >= 7 && p + 9 <= n) return std::make_pair(be16(p + 7), be16(p + 5));
            if (marker == 0xDA || length < 2) break;
            p += 2 + length;
        }
    }
    return std::nullopt;
}

QSize checkedSize(const QByteArray& bytes, QImageReader& reader) {
    if (const auto declared = declaredSize(bytes);
        declared && declared->first * declared->second > kBrevetDisplayPixels)
        throw BrevetException("image_too_large");
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty())
        throw BrevetDisplayError("image header unreadable: " + reader.errorString().toStdString());
    if (std::uint64_t(size.width()) * std::uint64_t(size.height()) > kBrevetDisplayPixels)
        throw BrevetException("image_too_large");
    return size;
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

QSize brevetImageSize(const QByteArray& bytes) {
    DeadlineDevice device(bytes, kBrevetDecodeDeadline);
    QImageReader reader(&device);
    prepare(reader);
    return checkedSize(bytes, reader);
}

QImage decodeBrevetImage(const QByteArray& bytes, QSize box, std::chrono::milliseconds deadline) {
    // Whatever way the file came in, it meets the file check before any decoder sees it.
    const std::string mime = detectBrevetMime(bytes);
    if (mime != "image/png" && mime != "image/jpeg") throw BrevetException("invalid_file");
    DeadlineDevice device(bytes, deadline);
    QImageReader reader(&device);
    prepare(reader);
    QSize natural;
    try {
        natural = checkedSize(bytes, reader);
    } catch (const BrevetDisplayError&) {
        if (device.expired()) throw BrevetException("invalid_file");
        throw;
    }
    const QSize target = fitted(natural, box);
    if (target != natural) reader.setScaledSize(target);
    QImage image = reader.read();
    if (device.expired()) throw BrevetException("invalid_file");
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
