// The persistent byte cache in a temporary folder: file names, writes, reads, ages and sweeps.

#include "store/disk_cache.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using thxtest::runTask;
using vt::DiskCache;

namespace {

struct Folder {
    QTemporaryDir temp;
    QStringList log;
    QDateTime now = QDateTime::currentDateTimeUtc();

    std::unique_ptr<DiskCache> cache(std::int64_t budget = 1 << 20, std::int64_t interval = 1 << 20,
                                     bool ownClock = false) {
        DiskCache::Options options;
        options.sizeBudget = budget;
        options.sweepInterval = interval;
        options.logger = vt::Logger([this](const QString& m) { log.append(m); });
        if (ownClock) options.now = [this] { return now; };
        return std::make_unique<DiskCache>(temp.path(), options);
    }
    QStringList entries() const { return QDir(temp.path()).entryList(QDir::Files, QDir::Name); }
};

void setModified(const QString& path, const QDateTime& when) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(when, QFileDevice::FileModificationTime));
}

void writeRaw(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

}  // namespace

TEST(DiskCache, FileNamesAreSignedFnv1aOverUtf16CodeUnits) {
    struct Case {
        QString key;
        QString stem;
    };
    const Case cases[] = {
        {"a", "-509c23b379fe1374"},  // FNV-1a 64 of "a" is af63dc4c8601ec8c: negative
        {"pmtiles:x/1/2/3", "6d6d1ff0b4ef4c8a"},
        {"tile/0", "00554eda365a41e6"},                            // non-negative, zeros in front
        {"tile/10", "-14c5a735a49f07d5"},                          // negative, 16-digit magnitude: 17 characters
        {"tile/5680", "00-505adbe993097"},                         // negative, short magnitude: zeros before the "-"
        {QString::fromUtf8("\u20ac\u00e4"), "-633a3bf8a659fd23"},  // whole code units, not UTF-8 bytes
        {"", "-340d631b7bdddcdb"},                                 // the offset basis itself
    };
    QTemporaryDir temp;
    const DiskCache cache(temp.path());
    for (const auto& c : cases) {
        EXPECT_EQ(DiskCache::fileStem(c.key), c.stem) << c.key.toStdString();
        const QFileInfo file(cache.fileFor(c.key));
        EXPECT_EQ(file.fileName(), c.stem + ".bin");
        EXPECT_EQ(file.absolutePath(), QFileInfo(temp.path()).absoluteFilePath());  // inside the folder
    }
}

TEST(DiskCache, WritesReadAndReplaceWholeFiles) {
    Folder folder;
    auto cache = folder.cache();
    EXPECT_FALSE(runTask(cache->get("k")));
    EXPECT_FALSE(runTask(cache->getStale("k")));

    runTask(cache->put("k", "first bytes"));
    EXPECT_EQ(folder.entries(), QStringList{DiskCache::fileStem("k") + ".bin"});  // no ".tmp" left behind
    EXPECT_EQ(runTask(cache->get("k")), QByteArray("first bytes"));
    runTask(cache->put("k", "second"));
    EXPECT_EQ(runTask(cache->get("k")), QByteArray("second"));
    EXPECT_EQ(runTask(cache->getStale("k")), QByteArray("second"));

    runTask(cache->put("none", QByteArray()));  // an empty record is a value
    const auto empty = runTask(cache->get("none"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->isEmpty());
    EXPECT_EQ(cache->bytesSinceSweep(), 17);
    EXPECT_TRUE(folder.log.isEmpty()) << folder.log.join('\n').toStdString();
}

TEST(DiskCache, WritesOfOneKeyLandInOrder) {
    Folder folder;
    auto cache = folder.cache();
    QCoro::Task<void> last = cache->put("k", "x");
    for (int i = 1; i <= 30; ++i) last = cache->put("k", QByteArray(i * 997, char('a' + i % 26)));
    runTask(std::move(last));
    EXPECT_EQ(folder.entries().size(), 1);
    EXPECT_EQ(runTask(cache->get("k")), QByteArray(30 * 997, char('a' + 30 % 26)));
    EXPECT_TRUE(folder.log.isEmpty()) << folder.log.join('\n').toStdString();
}

TEST(DiskCache, FilesOlderThanFourteenDaysAreStale) {
    Folder folder;
    auto cache = folder.cache(1 << 20, 1 << 20, true);
    runTask(cache->put("k", "bytes"));
    const QString path = cache->fileFor("k");
    const QDateTime modified = QFileInfo(path).lastModified();

    folder.now = modified.addDays(14);  // exactly the limit: still fresh
    EXPECT_EQ(runTask(cache->get("k")), QByteArray("bytes"));
    folder.now = modified.addDays(14).addMSecs(1);
    EXPECT_FALSE(runTask(cache->get("k")));
    EXPECT_EQ(runTask(cache->getStale("k")), QByteArray("bytes"));

    // With the real clock: a file last modified 15 days ago.
    auto real = folder.cache();
    setModified(path, QDateTime::currentDateTimeUtc().addDays(-15));
    EXPECT_FALSE(runTask(real->get("k")));
    EXPECT_EQ(runTask(real->getStale("k")), QByteArray("bytes"));
}

TEST(DiskCache, SweepDeletesTheOldestBinFilesUntilWithinBudget) {
    Folder folder;
    auto cache = folder.cache(100);
    const QDateTime base = QDateTime::currentDateTimeUtc().addDays(-1);
    // Written newest first, so the order of writing is not the order of age.
    const QString keys[] = {"newest", "newer", "older", "oldest"};
    for (int i = 0; i < 4; ++i) {
        runTask(cache->put(keys[i], QByteArray(40, 'x')));
        setModified(cache->fileFor(keys[i]), base.addSecs(-60 * i));
    }
    writeRaw(QDir(folder.temp.path()).filePath("big.bin.tmp"), QByteArray(1000, 't'));  // neither counted nor deleted
    writeRaw(QDir(folder.temp.path()).filePath("notes.txt"), QByteArray(1000, 'n'));
    QDir(folder.temp.path()).mkdir("sub.bin");

    runTask(cache->sweep());  // 160 bytes over a budget of 100: the two oldest go
    EXPECT_FALSE(QFile::exists(cache->fileFor("oldest")));
    EXPECT_FALSE(QFile::exists(cache->fileFor("older")));
    EXPECT_TRUE(QFile::exists(cache->fileFor("newer")));
    EXPECT_TRUE(QFile::exists(cache->fileFor("newest")));
    EXPECT_EQ(folder.entries().size(), 4);

    runTask(cache->sweep());  // 80 bytes: within the budget, nothing goes
    EXPECT_EQ(folder.entries().size(), 4);
    EXPECT_TRUE(folder.log.isEmpty()) << folder.log.join('\n').toStdString();
}

TEST(DiskCache, WritingPastTheSweepIntervalStartsOneSweep) {
    Folder folder;
    auto cache = folder.cache(50, 60);
    runTask(cache->put("a", QByteArray(30, 'a')));
    setModified(cache->fileFor("a"), QDateTime::currentDateTimeUtc().addSecs(-3600));
    EXPECT_EQ(cache->bytesSinceSweep(), 30);
    runTask(cache->put("b", QByteArray(30, 'b')));  // 60 reaches the interval without passing it: no sweep
    EXPECT_EQ(cache->bytesSinceSweep(), 60);
    // File work runs one operation after the other, so a sweep started by that write would have
    // deleted the oldest file before this read.
    EXPECT_TRUE(runTask(cache->get("a")));
    runTask(cache->put("c", QByteArray(1, 'c')));  // 61 > 60: the counter restarts and a sweep runs
    EXPECT_EQ(cache->bytesSinceSweep(), 0);
    // Nobody else asks for a sweep: the write's own sweep deletes the oldest file.
    EXPECT_TRUE(thxtest::waitUntil([&] { return folder.entries().size() == 2; }));
    EXPECT_FALSE(QFile::exists(cache->fileFor("a")));
}

TEST(DiskCache, FailuresAreLoggedAndNeverRaised) {
    Folder folder;
    const QString blocker = QDir(folder.temp.path()).filePath("blocker");
    writeRaw(blocker, "a file where the folder should be");
    DiskCache::Options options;
    options.logger = vt::Logger([&](const QString& m) { folder.log.append(m); });
    DiskCache cache(QDir(blocker).filePath("cache"), options);

    runTask(cache.put("k", "bytes"));
    ASSERT_EQ(folder.log.size(), 1);
    EXPECT_TRUE(folder.log[0].startsWith("disk cache write failed: ")) << folder.log[0].toStdString();
    EXPECT_EQ(cache.bytesSinceSweep(), 0);
    EXPECT_FALSE(runTask(cache.get("k")));
    EXPECT_FALSE(runTask(cache.getStale("k")));

    runTask(cache.sweep());
    ASSERT_EQ(folder.log.size(), 2);
    EXPECT_TRUE(folder.log[1].startsWith("disk cache sweep failed: ")) << folder.log[1].toStdString();
}
