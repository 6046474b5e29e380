// Replays the saved-records fuzz corpus: whatever records each input saves, the full backup of
// the logbook restores into a fresh one unchanged (the harness aborts otherwise).

#define THX_FUZZ_REPLAY
#include "../../../fuzz/saved_records_fuzz.cpp"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

TEST(SavedRecordsCorpus, EveryInputsBackupRestores) {
    const QDir corpus(QStringLiteral(THX_FUZZ_CORPUS_DIR "/saved_records"));
    const QStringList files = corpus.entryList(QDir::Files, QDir::Name);
    ASSERT_FALSE(files.isEmpty()) << corpus.path().toStdString();
    for (const QString& name : files) {
        QFile file(corpus.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        const QByteArray bytes = file.readAll();
        EXPECT_NO_THROW(thxfuzz::savedRecordsOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                      static_cast<std::size_t>(bytes.size())))
            << name.toStdString();
    }
}
