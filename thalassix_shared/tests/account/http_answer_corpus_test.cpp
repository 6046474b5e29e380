// The HTTP answer reader and the service transport's verdict over the HTTP-answer fuzz corpus: on
// every seed the answer read in one piece and in small pieces is the same, within its cap and
// declared length, and the verdict is an object or a coded failure (the harness aborts otherwise).

#define THX_FUZZ_REPLAY
#include "../../../fuzz/http_answer_fuzz.cpp"

#include "../corpus_files.h"

#include <gtest/gtest.h>

namespace {

TEST(HttpAnswerCorpus, EverySeedReadsTheSameInPiecesAndEndsInAVerdict) {
    thxtest::forEachCorpusInput(QStringLiteral(THX_FUZZ_CORPUS_DIR "/http_answer"),
                                [](const QString& name, const std::uint8_t* data, std::size_t size) {
                                    SCOPED_TRACE(name.toStdString());
                                    thxfuzz::httpAnswerOneInput(data, size);
                                });
}

}  // namespace
