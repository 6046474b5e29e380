#pragma once
// Proof that an attachment can really be shown, and the one bounded way the
// wallet screens decode an attachment's image: the file check and the pixel
// count from the image header come first, and only then are pixels decoded,
// scaled down to the size they are shown at, within a deadline.

#include "wallet/attachment_checks.h"
#include "wallet/pdf_helper_protocol.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QException>
#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>
#include <string>

namespace thalassix {

// The largest image the screens decode, in pixels (the header's width × height); rendered PDF pages
// keep the same budget.
inline constexpr std::uint64_t kBrevetDisplayPixels = pdfhelper::kMaxPixels;
// The most pages a PDF attachment may have.
inline constexpr int kBrevetMaxPdfPages = pdfhelper::kMaxPages;
// How long one image decode may take; past it the decoder is given no more data and the image counts
// as invalid.
inline constexpr std::chrono::milliseconds kBrevetDecodeDeadline{20000};

// The image's size from its header alone; fails with BrevetDisplayError when
// the header cannot be read and BrevetException "image_too_large" above the bound.
QSize brevetImageSize(const QByteArray& bytes);

// Decodes the image to fit within `box` (a zero height: fit the width only),
// never larger than the image itself, after the file check of detectBrevetMime
// (a file that reached the store by a restore or a sync meets it here too) and
// the header check of brevetImageSize. The decoder's allocation limit stays on,
// and past `deadline` it gets no more data: "invalid_file". Safe to call from a worker.
QImage decodeBrevetImage(const QByteArray& bytes, QSize box,
                         std::chrono::milliseconds deadline = kBrevetDecodeDeadline);

// Completes when the file can be shown: a PDF opens in the PDF helper, has 1 to
// 500 pages and renders its first page at 320 × 240, each within the helper's
// deadline and memory; an image passes the pixel bound and decodes at a width of
// 600 within its deadline. Nothing of it runs on the calling thread. Fails with
// BrevetException "invalid_file" or "image_too_large", or with the engine's own
// error (BrevetDisplayError).
QCoro::Task<void> validateBrevetDisplay(QByteArray bytes, QString mimeType);

}  // namespace thalassix
