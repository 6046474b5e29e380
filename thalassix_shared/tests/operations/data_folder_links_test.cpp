// Links planted in a logbook's folders: "attachments", the owner's folder in it, "recovery",
// "wallet-transfers" and a stored file, each pointing outside, through a restore, an attachment
// add, a sync download and an import. Nothing is ever written outside, and a refused step fails
// with its code.

#include "core/errors.h"
#include "core/json_bytes.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "import/column_recognition.h"
#include "import/import_preview.h"
#include "operations/repository.h"
#include "operations/wallet_operations.h"
#include "test_support.h"
#include "wallet/brevet_store.h"
#include "wallet/wallet_files.h"
#include "../wallet/wallet_fixtures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <map>

using namespace thalassix;

namespace data_folder_links_test {
namespace {

const std::string kOwner = "3a7c1e52-9d4b-4f60-8e21-5b0c7d9f2a13";

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// Every entry below `folder` with its content, links as links.
std::map<QString, QByteArray> contents(const QString& folder) {
    std::map<QString, QByteArray> found;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        found[QDir(folder).relativeFilePath(path)] = info.isSymLink() ? "link:" + info.symLinkTarget().toUtf8()
                                                     : info.isDir()   ? "dir"
                                                                      : readFile(path);
    }
    return found;
}

void stamp(const QString& path) {
    sql::Database db(path);
    db.exec(
        "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
        "owner_id TEXT NOT NULL UNIQUE)");
    db.execute("INSERT OR REPLACE INTO local_identity VALUES(1,?)", Json::array({kOwner}));
}

Json wallet(const QString& path, const std::string& op, const Json& args) {
    return thxtest::runTask(walletRepositoryOperation(path, kOwner, op, args));
}

// The code of a coded failure, "" on success.
std::string codeOf(const std::function<void()>& step) {
    try {
        step();
    } catch (const CodedError& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        return std::string("other:") + e.what();
    }
    return "";
}

const QByteArray& scan() {
    static const QByteArray bytes = wallettest::png(4, 4, "scan");
    return bytes;
}

// A logbook of the owner in the folder "book" of `base`, with the folder "outside" beside it.
struct Place {
    explicit Place(const QString& base) : base(base), book(base + "/book"), outside(base + "/outside") {
        QDir().mkpath(book);
        QDir().mkpath(outside);
        path = book + "/logbook.sqlite";
        stamp(path);
    }

    QString ownerFolder() const { return brevetOwnerFolder(book + "/attachments", kOwner); }
    QString blob() const { return brevetBlobPath(ownerFolder(), sha256Hex(scan())); }

    // A full backup of the owner whose wallet holds the scan.
    std::string backupWithScan() const {
        const QString source = base + "/source/logbook.sqlite";
        QDir().mkpath(base + "/source");
        stamp(source);
        const Json snapshot = wallet(source, "certificate", Json{{"organization", "PADI"}, {"title", "Rescue"}});
        wallet(source, "attachment",
               Json{{"certificate_id", snapshot["certifications"][0]["id"]},
                    {"original_name", "front.png"},
                    {"bytes", jsonBytes(scan())},
                    {"role", "front"}});
        return thxtest::runTask(repositoryOperation(source, "backup", Json::object())).get<std::string>();
    }

    // An import plan of one dive for the logbook as it is.
    Json importPlan() const {
        ImportTable table;
        table.sheetName = "Tabelle1";
        table.headers = {"Datum", "Tauchplatz", "Dauer min"};
        table.rows = {{ImportCell(QStringLiteral("2024-06-01")), ImportCell(QStringLiteral("Blue Hole")),
                       ImportCell(std::int64_t(52))}};
        table.rowNumbers = {2};
        const auto columns = ImportAnalyzer().analyze({}, table.headers, table.rows).columns;
        const Json snapshot = thxtest::runTask(repositoryOperation(path, "read", Json::object()));
        return prepareImport("reise.xlsx", QString(64, QLatin1Char('b')), false, columns, std::nullopt,
                             QStringLiteral("Reise"), snapshot, table)
            .plan;
    }

    QString base, book, outside, path;
};

TEST(DataFolderLinks, NoLinkLeadsAWriteOutside) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    enum class Step { Restore, Add, SyncDownload, Import };
    struct Row {
        const char* link;  // the planted link, relative to the logbook's folder; "blob" for the stored file
        Step step;
        const char* code;
    };
    const Row rows[] = {
        {"attachments", Step::Restore, "invalid_data_path"},
        {"attachments", Step::Add, "invalid_data_path"},
        {"attachments", Step::SyncDownload, "invalid_data_path"},
        {"attachments", Step::Import, ""},
        {"owner", Step::Restore, "invalid_data_path"},
        {"owner", Step::Add, "invalid_data_path"},
        {"owner", Step::SyncDownload, "invalid_data_path"},
        {"owner", Step::Import, ""},
        // A refused restore or import leaves no recovery copy outside either.
        {"recovery", Step::Restore, "invalid_data_path"},
        {"recovery", Step::Add, ""},
        {"recovery", Step::SyncDownload, ""},
        {"recovery", Step::Import, "invalid_data_path"},
        {"wallet-transfers", Step::Restore, ""},
        {"wallet-transfers", Step::Add, ""},
        {"wallet-transfers", Step::SyncDownload, "invalid_data_path"},
        {"wallet-transfers", Step::Import, ""},
        // A stored file that is a link to the same bytes counts as missing: the store writes its
        // own copy in its place (the link is moved aside, never followed); a download refuses it.
        {"blob", Step::Restore, ""},
        {"blob", Step::Add, ""},
        {"blob", Step::SyncDownload, "file_corrupt"},
        {"blob", Step::Import, ""},
    };
    const char* const steps[] = {"restore", "add", "sync download", "import"};
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.link) + " / " + steps[int(row.step)]);
        const Place place(dir.filePath(QString::number(n++)));
        const std::string backup = row.step == Step::Restore ? place.backupWithScan() : std::string();
        const Json certificate =
            wallet(place.path, "certificate", Json{{"organization", "SSI"}, {"title", "Open Water"}});
        const Json plan = row.step == Step::Import ? place.importPlan() : Json();

        const bool blobLink = QLatin1String(row.link) == QLatin1String("blob");
        const QString link = blobLink                                            ? place.blob()
                             : QLatin1String(row.link) == QLatin1String("owner") ? place.ownerFolder()
                                                                                 : place.book + '/' + row.link;
        const QString target = blobLink ? place.outside + "/same.blob" : place.outside;
        if (blobLink) writeFile(target, scan());
        QDir().mkpath(QFileInfo(link).path());
        ASSERT_TRUE(QFile::link(target, link));
        const auto before = contents(place.outside);

        const std::string code = codeOf([&] {
            switch (row.step) {
            case Step::Restore:
                thxtest::runTask(repositoryOperation(place.path, "restore", Json{{"json", backup}}));
                break;
            case Step::Add:
                wallet(place.path, "attachment",
                       Json{{"certificate_id", certificate["certifications"][0]["id"]},
                            {"original_name", "front.png"},
                            {"bytes", jsonBytes(scan())},
                            {"role", "front"}});
                break;
            case Step::SyncDownload: {
                const Json file{{"id", newUuid()},
                                {"sha256", sha256Hex(scan())},
                                {"byte_size", scan().size()},
                                {"mime_type", "image/png"}};
                const Json slice{{"row", file}, {"offset", 0}, {"bytes", jsonBytes(scan())}};
                thxtest::runTask(walletFileOperation(place.path, kOwner, "append", slice));
                thxtest::runTask(walletFileOperation(place.path, kOwner, "finish", Json{{"row", file}}));
                break;
            }
            case Step::Import:
                thxtest::runTask(repositoryOperation(place.path, "import", plan));
                break;
            }
        });
        EXPECT_EQ(code, row.code);
        EXPECT_EQ(contents(place.outside), before);
        if (blobLink && code.empty() && (row.step == Step::Restore || row.step == Step::Add)) {
            EXPECT_FALSE(QFileInfo(place.blob()).isSymLink());
            EXPECT_EQ(readFile(place.blob()), scan());
        }
    }
}

// A stored file reached through a link, whether the file itself or a folder on its way, counts as
// missing wherever it is read, although the bytes at the link's end are the right ones.
TEST(DataFolderLinks, AStoredFileBehindALinkCountsAsMissing) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const char* link : {"blob", "owner", "attachments"}) {
        SCOPED_TRACE(link);
        const Place place(dir.filePath(QLatin1String(link)));
        const Json certificate = wallet(place.path, "certificate", Json{{"organization", "SSI"}, {"title", "Dry"}});
        const Json added = wallet(place.path, "attachment",
                                  Json{{"certificate_id", certificate["certifications"][0]["id"]},
                                       {"original_name", "front.png"},
                                       {"bytes", jsonBytes(scan())},
                                       {"role", "front"}});
        const Json attachment = added["attachments"][0];
        ASSERT_TRUE(attachment["local_available"].get<bool>());

        // The same bytes, moved outside and linked back into place.
        const QString moved = QLatin1String(link) == QLatin1String("blob")    ? place.blob()
                              : QLatin1String(link) == QLatin1String("owner") ? place.ownerFolder()
                                                                              : place.book + "/attachments";
        const QString copy = place.outside + "/copy";
        ASSERT_TRUE(QDir().rename(moved, copy));
        ASSERT_TRUE(QFile::link(copy, moved));
        ASSERT_EQ(readFile(place.blob()), scan());

        EXPECT_FALSE(wallet(place.path, "read", Json::object())["attachments"][0]["local_available"].get<bool>());
        EXPECT_EQ(codeOf([&] { wallet(place.path, "file", Json{{"id", attachment["id"]}}); }), "file_missing");
        EXPECT_EQ(codeOf([&] {
                      thxtest::runTask(walletFileOperation(place.path, kOwner, "read", Json{{"row", attachment}}));
                  }),
                  "file_missing");
        EXPECT_FALSE(thxtest::runTask(walletFileOperation(place.path, kOwner, "available", Json{{"row", attachment}}))
                         .get<bool>());
    }
}

}  // namespace
}  // namespace data_folder_links_test
