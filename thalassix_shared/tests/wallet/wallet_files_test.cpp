/*
 * Exercises WalletFiles, which gathers an attachment in a partial file slice by slice and installs
 * it in a folder named after the logbook's owner once the bytes match their record. A fixture
 * gives each test a temporary folder and a logbook database stamped with a fresh owner. Records
 * are built from real bytes, so size and digest agree until a test spoils one. Calls follow the
 * order received, append at that offset, finish, then read or available, and refusals are compared
 * by error code together with what is left on disk. The last test drives the same operations by
 * name through a worker task.
 */
#include "wallet/wallet_files.h"

#include "core/errors.h"
#include "core/json_bytes.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "test_support.h"
#include "wallet_fixtures.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace thalassix;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace wallet_files_test {
namespace {

// A PDF of exactly `size` bytes.
QByteArray pdfOfSize(qsizetype size) { return wallettest::pdf(QByteArray(size - 23, 'a')); }

// Size and digest are taken from the bytes, so the record fits them by construction; a test gets a
// mismatch by serving other bytes or naming another type. Both ids are new on each call, so two
// records of equal bytes still have separate partials.
Json recordOf(const QByteArray& bytes, const char* mime) {
    return Json{{"id", newUuid()},
                {"certificate_id", newUuid()},
                {"mime_type", mime},
                {"byte_size", bytes.size()},
                {"sha256", sha256Hex(bytes)}};
}

// Turns a refusal into a string that can be compared, with "ok" when nothing was thrown. Another
// type of exception passes through and fails the test instead of being read as a code.
std::string errorCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DataValidationException& e) {
        return e.code().toStdString();
    }
    return "ok";
}

// A fatal assertion in here ends only this helper, and the calling test goes on. The parent
// folders are made first because opening a file for writing does not create them.
void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as empty, so this cannot tell a missing file from an empty
// one; the tests ask QFileInfo where that matters.
QByteArray contentOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class WalletFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        // The same path is given to `files` below, which is built before SetUp runs, so the store
        // must cope with a database that does not exist yet at that point.
        dbPath = dir.filePath(QStringLiteral("logbook.sqlite"));
        stamp(owner);
    }

    // The logbook's owner as the account binding stamped it.
    void stamp(const std::string& id) {
        sql::Database db(dbPath);
        db.exec("CREATE TABLE IF NOT EXISTS local_identity(owner_id TEXT)");
        // Clearing first keeps the table at one row, so a second stamp replaces the owner, as the
        // last test does.
        db.execute("DELETE FROM local_identity");
        db.execute("INSERT INTO local_identity VALUES(?)", Json::array({id}));
    }

    QString original(const Json& row) const { return files.original(WalletFiles::validate(row)); }
    QString partial(const Json& row) const { return files.partial(WalletFiles::validate(row)); }

    // Appends the whole file in slices, as a download does.
    void download(const Json& row, const QByteArray& bytes) {
        // The last slice is whatever remains: with slices of 1 MiB, 1500000 bytes go as 1048576 at
        // offset 0 and 451424 at offset 1048576. Empty bytes append nothing.
        for (qsizetype at = 0; at < bytes.size(); at += kWalletFileSlice)
            files.append(row, at, bytes.mid(at, kWalletFileSlice));
    }

    QStringList damaged() const {
        return QDir(files.root()).entryList({QStringLiteral("*.damaged")}, QDir::Files | QDir::System);
    }

    // Members are initialised in the order declared: `files` needs the folder and the owner, so
    // both must stay above it. The folder and its contents go when the fixture is destroyed.
    QTemporaryDir dir;
    QString dbPath;
    std::string owner = newUuid();
    WalletFiles files{dir.filePath(QStringLiteral("logbook.sqlite")), owner};
};

// The owner's id enters the path only as its digest. The partial's name joins the attachment id to
// the content digest, so two attachments with equal content do not write into one partial.
TEST_F(WalletFilesTest, FoldersLieBesideTheLogbook) {
    EXPECT_EQ(files.root(), dir.filePath(QStringLiteral("attachments/")) + QString::fromStdString(sha256Hex(owner)));
    EXPECT_EQ(files.transfers(), dir.filePath(QStringLiteral("wallet-transfers")));
    const Json row = recordOf(wallettest::png(), "image/png");
    EXPECT_EQ(partial(row),
              files.transfers() + u'/' +
                  QString::fromStdString(row["id"].get<std::string>() + "-" + row["sha256"].get<std::string>()) +
                  QStringLiteral(".partial"));
}

TEST_F(WalletFilesTest, SlicesAreTakenOnlyAtTheEndOfThePartial) {
    const QByteArray bytes = pdfOfSize(1500000);
    const Json row = recordOf(bytes, "application/pdf");
    EXPECT_EQ(files.received(row), 0);
    files.append(row, 0, bytes.left(kWalletFileSlice));
    EXPECT_EQ(files.received(row), kWalletFileSlice);

    struct Case {
        std::int64_t offset;
        QByteArray slice;
        const char* code;
    };
    // The last case offers 451425 bytes where 451424 are left. It has the right offset and is
    // below the slice limit, so only the total length can refuse it.
    const Case refused[] = {
        {0, bytes.mid(0, 10), "upload_offset"},                                               // a repeated slice
        {kWalletFileSlice + 1, bytes.mid(kWalletFileSlice + 1, 10), "upload_offset"},         // a skipped byte
        {kWalletFileSlice, QByteArray(kWalletFileSlice + 1, 'a'), "file_corrupt"},            // over 1 MiB
        {kWalletFileSlice, QByteArray(), "file_corrupt"},                                     // empty
        {kWalletFileSlice, QByteArray(1500000 - kWalletFileSlice + 1, 'a'), "file_corrupt"},  // past the end
    };
    for (const Case& c : refused) {
        EXPECT_EQ(errorCodeOf([&] { files.append(row, c.offset, c.slice); }), c.code)
            << c.offset << " " << c.slice.size();
        EXPECT_EQ(files.received(row), kWalletFileSlice);
    }
    files.append(row, kWalletFileSlice, bytes.mid(kWalletFileSlice));
    EXPECT_EQ(contentOf(partial(row)), bytes);
}

TEST_F(WalletFilesTest, APartialThatIsTooLongOrALinkIsCorrupt) {
    const QByteArray bytes = wallettest::png();
    const Json row = recordOf(bytes, "image/png");
    writeFile(partial(row), bytes + "x");
    EXPECT_EQ(errorCodeOf([&] { files.received(row); }), "file_corrupt");

    QFile::remove(partial(row));
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere"));
    writeFile(elsewhere, bytes.left(4));
    // The target holds the first 4 bytes, so an append at offset 4 would fit if the link were
    // followed. Both calls must refuse the link and leave its target as it was.
    ASSERT_TRUE(QFile::link(elsewhere, partial(row)));
    EXPECT_EQ(errorCodeOf([&] { files.received(row); }), "file_corrupt");
    EXPECT_EQ(errorCodeOf([&] { files.append(row, 4, bytes.mid(4)); }), "file_corrupt");
    EXPECT_EQ(contentOf(elsewhere), bytes.left(4));
}

TEST_F(WalletFilesTest, FinishInstallsTheVerifiedFile) {
    const QByteArray bytes = pdfOfSize(1500000);
    const Json row = recordOf(bytes, "application/pdf");
    EXPECT_FALSE(files.available(row));
    EXPECT_EQ(errorCodeOf([&] { files.read(row); }), "file_missing");
    files.append(row, 0, bytes.left(100));
    EXPECT_EQ(errorCodeOf([&] { files.finish(row); }), "file_missing");  // not complete yet

    // Slices need not start at multiples of the slice size, only where the partial ends: 100,
    // 1048576 and 451324 bytes add up to 1500000.
    files.append(row, 100, bytes.mid(100, kWalletFileSlice));
    files.append(row, 100 + kWalletFileSlice, bytes.mid(100 + kWalletFileSlice));
    files.finish(row);
    EXPECT_TRUE(files.available(row));
    EXPECT_EQ(files.read(row), bytes);
    EXPECT_EQ(contentOf(original(row)), bytes);
    EXPECT_FALSE(QFileInfo::exists(partial(row)));
    EXPECT_EQ(files.received(row), 0);
}

TEST_F(WalletFilesTest, AnIntactStoredFileIsKeptAndTheSecondPartialDropped) {
    const QByteArray bytes = wallettest::png(3, 3, "same");
    const Json first = recordOf(bytes, "image/png");
    download(first, bytes);
    files.finish(first);
    // If this time is unchanged after the second finish, the stored file was kept and not written
    // again.
    const QDateTime installed = QFileInfo(original(first)).lastModified();

    Json second = first;
    second["id"] = newUuid();  // another attachment with the same content
    download(second, bytes);
    files.finish(second);
    EXPECT_FALSE(QFileInfo::exists(partial(second)));
    EXPECT_EQ(QFileInfo(original(second)).lastModified(), installed);
    EXPECT_EQ(files.read(second), bytes);
    EXPECT_TRUE(damaged().isEmpty());
}

TEST_F(WalletFilesTest, RefusedBytesLeaveAnEmptyPartial) {
    const QByteArray png = wallettest::png();
    const QByteArray pdf = wallettest::pdf();
    QByteArray flipped = png;
    // Byte 30 lies in the CRC of the header chunk, which follows 8 + 4 + 4 + 13 = 29 bytes. The
    // length stays the same, so append takes the bytes and finish is the first to refuse them.
    flipped[30] = char(flipped[30] ^ 1);
    struct Case {
        const char* name;
        Json row;
        QByteArray served;
        const char* code;
    };
    const Case cases[] = {
        {"one wrong byte", recordOf(png, "image/png"), flipped, "file_checksum"},
        {"a PDF named a PNG", recordOf(pdf, "image/png"), pdf, "file_format"},
        {"not a known type at all", recordOf(QByteArray("plain text"), "image/jpeg"), "plain text", "file_format"},
    };
    for (const Case& c : cases) {
        download(c.row, c.served);
        EXPECT_EQ(errorCodeOf([&] { files.finish(c.row); }), c.code) << c.name;
        EXPECT_TRUE(QFileInfo::exists(partial(c.row))) << c.name;
        // The partial is emptied, not removed. Had the refused bytes stayed, the next append at
        // offset 0 would fail with "upload_offset".
        EXPECT_EQ(files.received(c.row), 0) << c.name;
        EXPECT_FALSE(files.available(c.row)) << c.name;
        EXPECT_FALSE(QFileInfo::exists(original(c.row))) << c.name;
        // The next run starts again from the first byte.
        files.append(c.row, 0, c.served);
        EXPECT_EQ(files.received(c.row), c.served.size()) << c.name;
    }
}

TEST_F(WalletFilesTest, ADamagedStoredFileIsMovedAside) {
    const QByteArray bytes = wallettest::jpeg();
    const Json row = recordOf(bytes, "image/jpeg");
    writeFile(original(row), bytes.left(5));
    EXPECT_FALSE(files.available(row));
    download(row, bytes);
    files.finish(row);
    EXPECT_EQ(files.read(row), bytes);
    const QStringList aside = damaged();
    ASSERT_EQ(aside.size(), 1);
    // The old bytes are kept under the stored file's own name plus a suffix, so a damaged file can
    // still be traced to its record.
    EXPECT_TRUE(aside[0].startsWith(QFileInfo(original(row)).fileName() + u'.'));
    EXPECT_EQ(contentOf(QDir(files.root()).filePath(aside[0])), bytes.left(5));
}

TEST_F(WalletFilesTest, ALinkIsNeverTakenForTheStoredFile) {
    const QByteArray bytes = wallettest::png();
    const Json row = recordOf(bytes, "image/png");
    const QString elsewhere = dir.filePath(QStringLiteral("elsewhere.png"));
    writeFile(elsewhere, bytes);
    QDir().mkpath(files.root());
    ASSERT_TRUE(QFile::link(elsewhere, original(row)));
    EXPECT_EQ(errorCodeOf([&] { files.read(row); }), "file_missing");
    EXPECT_FALSE(files.available(row));

    download(row, bytes);
    EXPECT_EQ(errorCodeOf([&] { files.finish(row); }), "file_corrupt");
    EXPECT_TRUE(QFileInfo(original(row)).isSymLink());
    // The download stays whole in its partial when finish refuses the link, so nothing received is
    // lost.
    EXPECT_EQ(files.received(row), bytes.size());
    EXPECT_EQ(contentOf(elsewhere), bytes);
}

TEST_F(WalletFilesTest, InvalidRecordsFailEveryOperation) {
    const QByteArray bytes = wallettest::png();
    const Json good = recordOf(bytes, "image/png");
    std::vector<Json> rows = {Json(), Json::array()};
    // Each entry spoils one field of a good record. 20971521 is one byte over 20 MiB; 10.0 and
    // "10" show that the size must be a JSON integer, and the digest must be lower case and of
    // full length.
    const std::pair<const char*, Json> breaks[] = {
        {"byte_size", 0},
        {"byte_size", 20971521},
        {"byte_size", 10.0},
        {"byte_size", "10"},
        {"sha256", QString::fromStdString(sha256Hex(bytes)).toUpper().toStdString()},
        {"sha256", sha256Hex(bytes).substr(1)},
        {"id", "not-a-uuid"},
        {"id", 7},
        {"mime_type", "image/gif"},
    };
    for (const auto& [key, value] : breaks) {
        Json row = good;
        row[key] = value;
        rows.push_back(row);
    }
    Json missing = good;
    missing.erase("mime_type");
    rows.push_back(missing);

    for (const Json& row : rows) {
        EXPECT_EQ(errorCodeOf([&] { files.received(row); }), "invalid_attachment") << writeJson(row);
        EXPECT_EQ(errorCodeOf([&] { files.append(row, 0, bytes); }), "invalid_attachment") << writeJson(row);
        EXPECT_EQ(errorCodeOf([&] { files.finish(row); }), "invalid_attachment") << writeJson(row);
        EXPECT_EQ(errorCodeOf([&] { files.read(row); }), "invalid_attachment") << writeJson(row);
        EXPECT_EQ(errorCodeOf([&] { files.available(row); }), "invalid_attachment") << writeJson(row);
    }
    // Even the appends left no transfer folder behind, so a record is validated before anything is
    // created on disk.
    EXPECT_FALSE(QFileInfo::exists(files.transfers()));
}

TEST_F(WalletFilesTest, OperationsRunInAWorkerForTheLogbooksOwner) {
    const QByteArray bytes = wallettest::png();
    const Json row = recordOf(bytes, "image/png");
    // The row is added to the arguments of every operation, and an empty owner id stands for the
    // fixture's owner.
    auto run = [&](const char* operation, Json arguments, std::string ownerId = {}) {
        arguments["row"] = row;
        return thxtest::runTask(walletFileOperation(dbPath, ownerId.empty() ? owner : ownerId, operation, arguments));
    };
    auto code = [&](const char* operation, std::string ownerId = {}) {
        return errorCodeOf([&] { run(operation, Json::object(), std::move(ownerId)); });
    };

    EXPECT_EQ(run("received", Json::object()), 0);
    EXPECT_TRUE(run("append", {{"offset", 0}, {"bytes", jsonBytes(bytes)}}).is_null());
    EXPECT_EQ(run("received", Json::object()), bytes.size());
    EXPECT_EQ(run("available", Json::object()), false);
    EXPECT_TRUE(run("finish", Json::object()).is_null());
    EXPECT_EQ(run("available", Json::object()), true);
    EXPECT_EQ(bytesOf(run("read", Json::object())), bytes);
    EXPECT_EQ(code("remove"), "invalid_operation");

    // The owner is checked first, then the binding, then the operation.
    EXPECT_EQ(code("remove", newUuid()), "account_changed");
    // Stamp and caller now agree on an id that is no UUID. The owner check passes, so the binding
    // is what fails, even for the unknown operation.
    stamp("not-a-uuid");
    EXPECT_EQ(code("remove", "not-a-uuid"), "invalid_account_binding");
    EXPECT_EQ(code("read", "not-a-uuid"), "invalid_account_binding");
    EXPECT_EQ(code("read"), "account_changed");
}

}  // namespace
}  // namespace wallet_files_test
