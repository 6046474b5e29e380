// Replays the saved-records fuzz corpus: whatever records each input saves, the full backup of
// the logbook restores into a fresh one unchanged (the harness aborts otherwise).

#define THX_FUZZ_REPLAY
#include "../../../fuzz/saved_records_fuzz.cpp"

#include "../corpus_files.h"

#include <gtest/gtest.h>

TEST(SavedRecordsCorpus, EveryInputsBackupRestores) {
    thxtest::forEachCorpusInput(QStringLiteral(THX_FUZZ_CORPUS_DIR "/saved_records"),
                                [](const QString& name, const std::uint8_t* data, std::size_t size) {
                                    EXPECT_NO_THROW(thxfuzz::savedRecordsOneInput(data, size)) << name.toStdString();
                                });
}
