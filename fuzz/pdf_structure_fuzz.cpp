// Reads arbitrary bytes as the PDF helper does before its engine sees them: the page-tree check,
// with the helper's limits, ends on every input and gives a verdict of the shape its callers rely
// on (a count within the page bound and no reason; or a refusal with one of the known reasons; or
// nothing proved). The same bytes are read again within limits small enough for the content and
// object-stream bounds to be met by short inputs; a file counted there is counted the same within
// the helper's limits, which only give the reading more room. The normal tests replay the seed
// corpus through pdfStructureOneInput (they define THX_FUZZ_REPLAY).

#include "pdf/pdf_structure.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace thxfuzz {

// The limits of the second reading: a short input that inflates to a few MiB meets them.
inline thalassix::PdfStructureLimits pdfStructureTightLimits() {
    thalassix::PdfStructureLimits limits;
    limits.maxPages = 20;
    limits.maxContentBytes = std::uint64_t(1) << 20;
    limits.maxObjectStreamBytes = std::uint64_t(64) << 10;
    return limits;
}

[[noreturn]] inline void pdfStructureFails(const char* what, const thalassix::PdfStructure& found) {
    std::fprintf(stderr, "%s: verdict %d, %d pages, reason \"%s\"\n", what, int(found.verdict), found.pages,
                 found.reason ? found.reason : "(null)");
    std::abort();
}

// Aborts unless `found` is a verdict of the shape the helper reads, within `limits`.
inline void expectPdfVerdict(const thalassix::PdfStructure& found, const thalassix::PdfStructureLimits& limits) {
    using V = thalassix::PdfStructure::Verdict;
    if (found.reason == nullptr) pdfStructureFails("no reason at all", found);
    switch (found.verdict) {
    case V::Pages:
        if (found.pages < 0 || found.pages > limits.maxPages) pdfStructureFails("a count past the bound", found);
        if (*found.reason) pdfStructureFails("a count with a reason", found);
        return;
    case V::Unknown:
        if (found.pages != 0 || *found.reason) pdfStructureFails("nothing proved, yet a count or reason", found);
        return;
    case V::Refused:
        if (found.pages != 0) pdfStructureFails("a refusal with a count", found);
        for (const char* known : {"page_tree_loop", "too_many_pages", "content_too_large", "object_streams_too_large"})
            if (std::strcmp(found.reason, known) == 0) return;
        pdfStructureFails("a refusal for an unknown reason", found);
    }
    pdfStructureFails("a verdict out of range", found);
}

inline int pdfStructureOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const thalassix::PdfStructureLimits helper;
    const thalassix::PdfStructure found = thalassix::checkPdfStructure(file);
    expectPdfVerdict(found, helper);
    const thalassix::PdfStructureLimits tight = pdfStructureTightLimits();
    const thalassix::PdfStructure within = thalassix::checkPdfStructure(file, tight);
    expectPdfVerdict(within, tight);
    if (within.verdict == thalassix::PdfStructure::Verdict::Pages &&
        (found.verdict != within.verdict || found.pages != within.pages))
        pdfStructureFails("counted within small limits, read otherwise within the helper's", found);
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::pdfStructureOneInput(data, size);
}
#endif
