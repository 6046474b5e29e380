// Replays the workbook reader's fuzz corpus: every input it ever kept, crashes
// included, must end in a workbook or a format error, never in anything else.

#define THX_FUZZ_REPLAY
#include "../../../fuzz/workbook_reader_fuzz.cpp"
#include "../../../fuzz/workbook_sheet_fuzz.cpp"

#include "workbook_test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace thalassix;
using namespace thxtest;

namespace {

QStringList corpusFiles(const QDir& corpus) {
    const QStringList files = corpus.entryList(QDir::Files, QDir::Name);
    EXPECT_FALSE(files.isEmpty()) << corpus.path().toStdString();
    return files;
}

QByteArray fileBytes(const QDir& corpus, const QString& name) {
    QFile file(corpus.filePath(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
    return file.readAll();
}

}  // namespace

TEST(WorkbookCorpus, EveryInputReadsOrFailsWithAFormatError) {
    const QDir corpus(QStringLiteral(THX_FUZZ_CORPUS_DIR "/workbook_reader"));
    const QStringList files = corpusFiles(corpus);
    int read = 0;
    for (const QString& name : files) {
        const QByteArray bytes = fileBytes(corpus, name);
        EXPECT_NO_THROW(thxfuzz::workbookReaderOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                        static_cast<std::size_t>(bytes.size())))
            << name.toStdString();
        if (readCode(bytes) == "<none>") ++read;
    }
    // The seeds include well-formed workbooks, so the replay also walks the success path.
    EXPECT_GT(read, 0);
}

TEST(WorkbookCorpus, EveryPartTextReadsOrFailsWithAFormatError) {
    const QDir corpus(QStringLiteral(THX_FUZZ_CORPUS_DIR "/workbook_sheet"));
    for (const QString& name : corpusFiles(corpus)) {
        const QByteArray bytes = fileBytes(corpus, name);
        EXPECT_NO_THROW(thxfuzz::workbookSheetOneInput(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                                       static_cast<std::size_t>(bytes.size())))
            << name.toStdString();
    }
}
