// The PDF helper's page-tree check over the PDF-structure fuzz corpus: on every seed it ends with a
// verdict of the shape the helper reads, within its own limits and within small ones (the harness
// aborts otherwise).

#define THX_FUZZ_REPLAY
#include "../../../fuzz/pdf_structure_fuzz.cpp"

#include "../corpus_files.h"

#include <gtest/gtest.h>

namespace {

TEST(PdfStructureCorpus, EverySeedEndsWithAVerdictOfItsShape) {
    thxtest::forEachCorpusInput(QStringLiteral(THX_FUZZ_CORPUS_DIR "/pdf_structure"),
                                [](const QString& name, const std::uint8_t* data, std::size_t size) {
                                    SCOPED_TRACE(name.toStdString());
                                    thxfuzz::pdfStructureOneInput(data, size);
                                });
}

}  // namespace
