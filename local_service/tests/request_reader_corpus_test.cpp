// The request reader over its fuzz corpus: on every seed the verdict does not depend on how the
// bytes arrived, and what it takes or refuses is of the server's own shape (the harness aborts
// otherwise).

#define THX_FUZZ_REPLAY
#include "../../fuzz/request_reader_fuzz.cpp"

#include "../../thalassix_shared/tests/corpus_files.h"

#include <gtest/gtest.h>

namespace {

TEST(RequestReaderCorpus, EverySeedIsReadAlikeInPiecesAndAtOnce) {
    thxtest::forEachCorpusInput(QStringLiteral(THX_FUZZ_CORPUS_DIR "/request_reader"),
                                [](const QString& name, const std::uint8_t* data, std::size_t size) {
                                    SCOPED_TRACE(name.toStdString());
                                    thxfuzz::requestReaderOneInput(data, size);
                                });
}

}  // namespace
