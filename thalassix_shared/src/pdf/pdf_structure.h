#pragma once
// Our own reading of a PDF's page tree, before the PDF engine counts its pages: the engine follows a
// page tree that lists itself forever and counts shared nodes each time over, in time and memory
// that grow with what the file claims, not with its size. This reading is bounded by the file's
// size and finds each object where the engine finds it (its cross-reference sections, object
// streams in the engine's filters, streams by their length). It also decodes the content streams
// of the pages and of the form objects they draw once, counting, so that a content stream that
// would inflate to gigabytes is refused before the engine holds it, and refuses an image whose
// dictionary declares more pixels than a picture may have. A stream's dictionary is read as the
// engine reads it, passing over stray words.
//
// It refuses only what it proves hostile. What it cannot resolve, decrypt or decode is left to the
// engine, which runs in the helper process under its memory bound and deadline.
//
// An encrypted file is decrypted as the engine opens it, with the empty user password; a file that
// needs another password is one the engine cannot open at all.
//
// It depends on nothing but the standard library, zlib and OpenSSL's ciphers and digests: the PDF
// helper program builds it too.

#include <cstdint>
#include <string_view>

namespace thalassix {

struct PdfStructureLimits {
    int maxPages = 500;
    // All distinct content streams of the pages together, inflated.
    std::uint64_t maxContentBytes = std::uint64_t(128) << 20;
    // All object streams together, inflated (they are held while the tree is read).
    std::uint64_t maxObjectStreamBytes = std::uint64_t(64) << 20;
    // The pixels an image drawn on a page may declare: the budget of decoded pictures.
    std::uint64_t maxImagePixels = 80000000;
};

struct PdfStructure {
    enum class Verdict {
        Pages,    // the page tree was read: `pages` is its real count, at most the bound
        Unknown,  // no page tree was found, or a node or content stream of it could not be read (an
                  // unusual layout, or a file that needs a password): the engine decides
        Refused,  // a loop in the page tree, more pages than the bound, or content past its bound (an
                  // image larger than the pixel bound too)
    };
    Verdict verdict = Verdict::Unknown;
    int pages = 0;
    // What was refused, for tests and the helper's answer ("page_tree_loop", "too_many_pages",
    // "content_too_large", "object_streams_too_large").
    const char* reason = "";
};

PdfStructure checkPdfStructure(std::string_view file, const PdfStructureLimits& limits = {});

}  // namespace thalassix
