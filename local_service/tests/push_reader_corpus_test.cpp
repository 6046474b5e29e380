// Replays the push reader's fuzz corpus: each input is read at once and in steps alike, and as the
// strict reader reads the whole text (the harness aborts otherwise).

#define THX_FUZZ_REPLAY
#include "../../fuzz/push_reader_fuzz.cpp"

#include "../../thalassix_shared/tests/corpus_files.h"

#include <gtest/gtest.h>

TEST(PushReaderCorpus, EveryInputIsReadAsTheStrictReaderReadsIt) {
    thxtest::forEachCorpusInput(
        QStringLiteral(THX_FUZZ_CORPUS_DIR "/push_reader"),
        [](const QString&, const std::uint8_t* data, std::size_t size) { thxfuzz::pushReaderOneInput(data, size); });
}
