// A thread swaps one of the app's folders with a link to a folder outside, and back, over and over,
// while the writes into that folder run (recovery copies, attachment adds, download slices):
// nothing is ever written outside, whenever the swap lands.

#include "core/errors.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "wallet/brevet_store.h"
#include "wallet/wallet_files.h"
#include "wallet_fixtures.h"
#include "../link_swapper.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

using namespace thalassix;

namespace link_swap_test {
namespace {

#ifdef __linux__

using thxtest::kSwapWriteMs;
using thxtest::kSwapWrites;

TEST(LinkSwap, WritesIntoTheAppsFoldersNeverLeaveTheDataFolder) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString base = dir.filePath("book");
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(base) && QDir().mkpath(outside));
    const std::string owner = "0b7e7a4e-7f0e-4b43-9d3c-6a3f1c2e5d10";
    const QString dbPath = base + "/logbook.sqlite";
    sql::Database db(dbPath);
    BrevetStore store(db, base + "/attachments", owner);
    const std::string certificate = store.saveCertificate(Json{{"organization", "PADI"}, {"title", "Rescue"}});
    const WalletFiles files(dbPath, owner);

    struct Row {
        const char* name;
        QString folder;
        std::function<void(int)> write;
    };
    const Row rows[] = {
        {"recovery copies", base + "/recovery",
         [&](int) {
             RecoveryCopyFile copy(base, QStringLiteral("before-restore-"));
             copy.append(std::string(4096, 'x'));
             copy.commit();
         }},
        {"attachment adds", store.ownerFolder(),
         [&](int i) {
             // A new content each time, so that each add writes a file.
             store.addAttachment(wallettest::pdf("% " + QByteArray::number(i) + "\n"), certificate, "card.pdf",
                                 "document");
         }},
        {"download slices", files.transfers(),
         [&](int i) {
             const QByteArray bytes = wallettest::pdf("% " + QByteArray::number(i) + "\n");
             const Json row{{"id", newUuid()},
                            {"mime_type", "application/pdf"},
                            {"byte_size", bytes.size()},
                            {"sha256", sha256Hex(bytes)}};
             files.append(row, 0, bytes.left(10));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(QDir().mkpath(row.folder));
        int failed = 0;
        {
            thxtest::LinkSwapper swapper(row.folder, outside);
            ASSERT_TRUE(swapper.ok());
            QElapsedTimer clock;
            clock.start();
            for (int i = 0; i < kSwapWrites && clock.elapsed() < kSwapWriteMs; ++i) {
                try {
                    row.write(i);
                } catch (const CodedError&) {
                    ++failed;  // the link met at a check: refused
                } catch (const StorageError&) {
                    ++failed;  // the link met at a step: nothing made
                }
            }
        }
        EXPECT_EQ(thxtest::entriesOf(outside), "") << failed << " writes refused";
        EXPECT_TRUE(QFileInfo(row.folder).isDir() && !QFileInfo(row.folder).isSymLink());
    }
}

#endif

}  // namespace
}  // namespace link_swap_test
