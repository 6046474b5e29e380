#pragma once
// Proof that an attachment can really be shown, and the one bounded way the
// wallet screens decode an attachment's image: the file check and the pixel
// count from the image header come first, then room in the app's decode budget
// for what the decoder will hold, and only then are pixels decoded, scaled down
// to the size they are shown at, within the decode's own work.

#include "ui/wallet/decode_limits.h"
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
// What a JPEG's decode may cost in work: the 8 × 8 blocks a decoder works through over all scans
// (a photograph of 80 megapixels and ten scans needs a tenth of it). Past it the screens say the
// picture is too large to show, "image_too_large_to_show", instead of running out of its work.
// Its memory is bounded by the decoder itself (ui/wallet/jpeg_decoder.h), for every picture within
// the pixel bound.
inline constexpr std::uint64_t kBrevetDecodeBlockScans = 100000000;

// The image's size from the lengths in the file alone, after the file check: nothing is inflated
// and no decoder runs. Fails like detectBrevetMime, with "invalid_file" for a PDF, with
// "image_too_large" above the pixel bound and with "image_too_large_to_show" past the budgets of
// a JPEG's decode.
QSize brevetImageSize(const QByteArray& bytes);

// What the decoder is given of a file that passes the file check: only what drawing the picture
// needs, found by the lengths in the file. A PNG keeps its critical chunks and those that change
// its colours or transparency; a JPEG its tables, frame, scans and the JFIF, Adobe and colour
// profile segments, without text, comments or Exif data, of which only the orientation (1 to 8)
// is read into `orientation`.
QByteArray brevetDecoderBytes(const QByteArray& bytes, int* orientation = nullptr);

// The size a picture of `natural` is decoded at for `box`: fitted within it (a zero side does not
// bound), never larger than the picture itself.
QSize brevetFittedSize(QSize natural, QSize box);

// What the decode of a checked file for `box` holds at most: what its decoder keeps for the
// picture, the decoded picture and its copies at the size shown. Fails like brevetImageSize.
std::uint64_t brevetDecodeBytes(const QByteArray& bytes, QSize box);

// Decodes the image to fit within `box` (a zero height: fit the width only),
// never larger than the image itself, after the file check of detectBrevetMime
// (a file that reached the store by a restore or a sync meets it here too) and
// the checks of brevetImageSize, whose size it gives in `natural` (turned as the
// picture is shown). Then it waits for room for brevetDecodeBytes in the budget of
// `control` and holds it while it decodes. The decoder sees only what drawing needs
// (no text, comment or Exif data), its bounds stay on, and past the work of
// `control` it stops: "image_too_large_to_show", since a decode that costs more
// than it is given says nothing against the file; "decode_cancelled" once the
// control's flag is set. Meant for a worker.
QImage decodeBrevetImage(const QByteArray& bytes, QSize box, const DecodeControl& control, QSize* natural = nullptr);
// The same with `work` of the decoding thread's CPU time, in the app's budget.
QImage decodeBrevetImage(const QByteArray& bytes, QSize box, std::chrono::milliseconds work = kBrevetDecodeWork,
                         QSize* natural = nullptr);

// Completes when the file can be shown: a PDF opens in the PDF helper, has 1 to
// 500 pages and renders its first page at 320 × 240, each within the helper's
// deadline and memory; an image passes the pixel bound and decodes at a width of
// 600 within its budgets and work, in the app's decode budget. Nothing of it runs on the calling thread.
// Fails with BrevetException "invalid_file", "image_too_large",
// "image_too_large_to_show" or "pdf_viewer_missing", or with the engine's own
// error (BrevetDisplayError).
QCoro::Task<void> validateBrevetDisplay(QByteArray bytes, QString mimeType);

}  // namespace thalassix
