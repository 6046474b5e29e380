#pragma once
// Proof that an attachment can really be shown, and the one bounded way the
// wallet screens decode an attachment's image: the pixel count is read from
// the image header first, and only then are pixels decoded, scaled down to
// the size they are shown at.

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QException>
#include <QImage>
#include <QSize>
#include <QString>

#include <cstdint>
#include <string>

namespace thalassix {

// The largest image the screens decode, in pixels (the header's width × height).
inline constexpr std::uint64_t kBrevetDisplayPixels = 80000000;
// The most pages a PDF attachment may have.
inline constexpr int kBrevetMaxPdfPages = 500;

// A failure of the PDF engine or the image decoder. It carries no wallet code,
// so the screens show it as the generic sentence.
class BrevetDisplayError : public QException {
public:
    explicit BrevetDisplayError(std::string what) : what_(std::move(what)) {}

    const char* what() const noexcept override { return what_.c_str(); }
    void raise() const override { throw *this; }
    BrevetDisplayError* clone() const override { return new BrevetDisplayError(*this); }

private:
    std::string what_;
};

// The image's size from its header alone; fails with BrevetDisplayError when
// the header cannot be read and BrevetException "image_too_large" above the bound.
QSize brevetImageSize(const QByteArray& bytes);

// Decodes the image to fit within `box` (a zero height: fit the width only),
// never larger than the image itself, after the header check of brevetImageSize.
// The decoder's allocation limit stays on. Safe to call from a worker.
QImage decodeBrevetImage(const QByteArray& bytes, QSize box);

// Completes when the file can be shown: a PDF opens, has 1 to 500 pages and
// renders its first page at 320 × 240; an image passes the pixel bound and
// decodes at a width of 600. Fails with BrevetException "invalid_file" or
// "image_too_large", or with the engine's own error (BrevetDisplayError).
QCoro::Task<void> validateBrevetDisplay(QByteArray bytes, QString mimeType);

}  // namespace thalassix
