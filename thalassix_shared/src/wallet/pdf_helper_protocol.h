#pragma once
// What the app and its PDF helper program ("thalassix-pdf") say to each other over the helper's
// standard input and output, and the bounds both keep. Every message is a header of six unsigned
// 32-bit numbers in the machine's order (both ends are one build) followed by `length` bytes.
//
//   open    the PDF's bytes          -> ok: `value` pages, the pages' sizes in points as pairs of floats
//   render  page, width, height      -> ok: width × height pixels, 4 bytes each (RGB32, on white paper)
//
// A request carries its deadline in milliseconds: the helper ends itself shortly after it, and the
// app kills it at it. The helper limits its own memory before it reads anything, then says it is
// ready (an answer of status `kReady`), and only then does the app send a request: a helper that
// ends or passes the deadline before it is ready never read the file.

#include <cstdint>

namespace thalassix::pdfhelper {

enum Op : std::uint32_t { kOpen = 1, kRender = 2 };

enum Status : std::uint32_t {
    kOk = 0,
    kRefused = 1,     // the file breaks a bound, or the engine found no page or drew nothing
    kNotOpened = 2,   // the engine could not open the document (damaged, or a password); `value` its error
    kBadRequest = 3,  // a request outside the protocol
    kReady = 4,       // the helper's first answer, before any request
};

struct Request {
    std::uint32_t op = 0;
    std::uint32_t deadlineMs = 0;
    std::uint32_t page = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t length = 0;
};

struct Answer {
    std::uint32_t status = 0;
    std::uint32_t value = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t reserved = 0;
    std::uint32_t length = 0;
};

static_assert(sizeof(Request) == 24 && sizeof(Answer) == 24);

// The most pages a document may have, as the display check allows.
inline constexpr int kMaxPages = 500;
// The most pixels of one rendered page: the same budget as a decoded image.
inline constexpr std::uint64_t kMaxPixels = 80000000;
// The largest PDF the app sends (an attachment's bound).
inline constexpr std::uint32_t kMaxFileBytes = 20971520;
// The memory the helper may take: an 80-megapixel page (320 MB) with the engine's own beside it.
inline constexpr std::uint64_t kMemoryBytes = std::uint64_t(1) << 30;
// How much later than the app the helper ends itself, so that the app's deadline comes first.
inline constexpr std::uint32_t kOwnDeadlineSlackMs = 2000;

}  // namespace thalassix::pdfhelper
