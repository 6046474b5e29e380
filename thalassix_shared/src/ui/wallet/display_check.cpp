// The display check of attachments and the header-first image decode. PDFs are
// opened by QtPdf from memory; images by QImageReader with its allocation limit
// set from the pixel bound, so a hostile header never makes it allocate the
// whole picture.

#include "ui/wallet/display_check.h"

#include "wallet/attachment_checks.h"

#include <QBuffer>
#include "core/event_loop_await.h"
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>
#include <QDeadlineTimer>
#include <QImageReader>
#include <QPdfDocument>
#include <QtConcurrent>

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <memory>

namespace thalassix {
namespace {

// The bound in pixels as QImageReader's allocation limit (4 bytes a pixel), in MiB.
constexpr int kDecodeLimitMiB = int((kBrevetDisplayPixels * 4 + 1048575) / 1048576);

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
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    prepare(reader);
    return checkedSize(bytes, reader);
}

QImage decodeBrevetImage(const QByteArray& bytes, QSize box) {
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    prepare(reader);
    const QSize natural = checkedSize(bytes, reader);
    const QSize target = fitted(natural, box);
    if (target != natural) reader.setScaledSize(target);
    QImage image = reader.read();
    if (image.isNull()) throw BrevetDisplayError("image not decoded: " + reader.errorString().toStdString());
    return image;
}

QCoro::Task<void> validateBrevetDisplay(QByteArray bytes, QString mimeType) {
    if (mimeType == QLatin1String("application/pdf")) {
        // The document reads from a buffer over the bytes; both go away on every path.
        auto buffer = std::make_unique<QBuffer>();
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        auto document = std::make_unique<QPdfDocument>();
        document->load(buffer.get());
        // Loading from memory may finish later; the wait is bounded.
        const QDeadlineTimer deadline(std::chrono::seconds(20));
        while (document->status() == QPdfDocument::Status::Loading && !deadline.hasExpired()) {
            const QPdfDocument* watched = document.get();
            auto waiting = qCoro(watched, &QPdfDocument::statusChanged,
                                 std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
            co_await waiting;
        }
        if (document->status() != QPdfDocument::Status::Ready)
            throw BrevetDisplayError("pdf not opened, engine error " + std::to_string(int(document->error())));
        const int pages = document->pageCount();
        if (pages < 1 || pages > kBrevetMaxPdfPages) throw BrevetException("invalid_file");
        if (document->render(0, QSize(320, 240)).isNull()) throw BrevetException("invalid_file");
        document->close();
        co_return;
    }
    // The proof decode runs in a worker; the header check comes first inside it.
    auto decoding =
        onEventLoop(QtConcurrent::run([bytes] { return decodeBrevetImage(bytes, QSize(600, 0)).isNull(); }));
    co_await decoding;
}

}  // namespace thalassix
