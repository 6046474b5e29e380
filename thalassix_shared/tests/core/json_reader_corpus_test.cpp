// The strict JSON reader over the JSON-reader fuzz corpus: on every seed it gives a value with a
// writing form that reads back, or refuses with "invalid_json", and its streamed and shaped reads
// agree (the harness aborts otherwise).

#define THX_FUZZ_REPLAY
#include "../../../fuzz/json_reader_fuzz.cpp"

#include "../corpus_files.h"

#include <gtest/gtest.h>

namespace {

TEST(JsonReaderCorpus, EverySeedReadsToAValueOrARefusalAndAgreesWithItsOtherReads) {
    thxtest::forEachCorpusInput(QStringLiteral(THX_FUZZ_CORPUS_DIR "/json_reader"),
                                [](const QString& name, const std::uint8_t* data, std::size_t size) {
                                    SCOPED_TRACE(name.toStdString());
                                    thxfuzz::jsonReaderOneInput(data, size);
                                });
}

}  // namespace
