#pragma once
// The wallet's error type and the structural check of an attachment's bytes.

#include "core/errors.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace thalassix {

// The error of the certification store and of the attachment check. It shares
// the coded base with DataValidationException, so every screen and the sync
// status read its code the same way; callers that must tell the two apart
// catch it by its own type. Its text form is "BrevetException(<code>)".
class BrevetException : public CodedError {
public:
    explicit BrevetException(QString code);
    explicit BrevetException(const char* code) : BrevetException(QString::fromLatin1(code)) {}

    const char* what() const noexcept override { return text_.c_str(); }

    void raise() const override { throw *this; }
    BrevetException* clone() const override { return new BrevetException(*this); }

private:
    std::string text_;
};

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

// Largest attachment file in bytes (20 MiB).
inline constexpr std::int64_t kBrevetMaxFileBytes = 20971520;
// Largest PNG image in pixels.
inline constexpr std::uint64_t kBrevetMaxPixels = 80000000;
// Most start-of-scan segments of a JPEG; a progressive photograph has about ten.
inline constexpr std::size_t kBrevetMaxJpegScans = 1000;

// How a decoder goes through a JPEG: the scans as it meets them (counted up to one past the bound),
// the 8 × 8 blocks it entropy-decodes over all of them, and the coefficients it keeps for the whole
// image when it needs more than one pass (a progressive frame, or scans of single components).
struct BrevetJpegWalk {
    std::size_t scans = 0;
    std::uint64_t blockScans = 0;
    std::uint64_t coefficientBytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool progressive = false;
};

// The walk of a file that detectBrevetMime takes for a JPEG; fails with BrevetException
// "invalid_file" where the file breaks the JPEG rules or where a decoder would read it in a way
// the walk cannot follow.
BrevetJpegWalk walkBrevetJpeg(const QByteArray& bytes);

// The type of an attachment from its bytes alone: "image/png", "image/jpeg" or
// "application/pdf". Fails with BrevetException "file_too_large" (empty or over
// 20 MiB), "image_too_large" (PNG over 80 megapixels), "invalid_file" (looks like
// one of the three but breaks its structure, or a JPEG of more than 1,000 scans) or "unsupported_file".
// Reads nothing outside `bytes`.
std::string detectBrevetMime(const QByteArray& bytes);

}  // namespace thalassix
