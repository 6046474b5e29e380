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
// What a JPEG's decode may cost: the coefficients a decoder of a progressive image keeps for the
// whole picture (a few bytes a pixel), and the 8 × 8 blocks it works through over all scans (a
// photograph of 80 megapixels and ten scans needs a tenth of it). Past either the screens say
// the picture is too large to show, "image_too_large_to_show", instead of holding the memory or
// running into the deadline.
inline constexpr std::uint64_t kBrevetDecodeMemory = std::uint64_t(256) << 20;
inline constexpr std::uint64_t kBrevetDecodeBlockScans = 100000000;
// How long one image decode may take; past it the decoder is given no more data and the image is too
// large to show.
inline constexpr std::chrono::milliseconds kBrevetDecodeDeadline{20000};

// The image's size from the lengths in the file alone, after the file check: nothing is inflated
// and no decoder runs. Fails like detectBrevetMime, with "invalid_file" for a PDF, with
// "image_too_large" above the pixel bound and with "image_too_large_to_show" past the budgets of
// a JPEG's decode.
QSize brevetImageSize(const QByteArray& bytes);

// Decodes the image to fit within `box` (a zero height: fit the width only),
// never larger than the image itself, after the file check of detectBrevetMime
// (a file that reached the store by a restore or a sync meets it here too) and
// the checks of brevetImageSize, whose size it gives in `natural`. The decoder
// sees only what drawing needs (no text or comment), its allocation limit stays
// on, and past `deadline` it gets no more data: "image_too_large_to_show", since
// a decode that costs more than it is given says nothing against the file. Meant for a worker.
QImage decodeBrevetImage(const QByteArray& bytes, QSize box, std::chrono::milliseconds deadline = kBrevetDecodeDeadline,
                         QSize* natural = nullptr);

// Completes when the file can be shown: a PDF opens in the PDF helper, has 1 to
// 500 pages and renders its first page at 320 × 240, each within the helper's
// deadline and memory; an image passes the pixel bound and decodes at a width of
// 600 within its budgets and deadline. Nothing of it runs on the calling thread.
// Fails with BrevetException "invalid_file", "image_too_large",
// "image_too_large_to_show" or "pdf_viewer_missing", or with the engine's own
// error (BrevetDisplayError).
QCoro::Task<void> validateBrevetDisplay(QByteArray bytes, QString mimeType);

}  // namespace thalassix
