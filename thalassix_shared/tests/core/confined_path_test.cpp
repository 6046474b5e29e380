// The containment check of the app's folders on a real folder with links planted in it.

#include "core/confined_path.h"

#include "core/errors.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace thalassix;

namespace confined_path_test {
namespace {

TEST(ConfinedPath, LinksNeverLeadOutOfTheRoot) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString root = dir.filePath("book");
    const QString outside = dir.filePath("outside");
    ASSERT_TRUE(QDir().mkpath(root + "/real") && QDir().mkpath(outside));
    ASSERT_TRUE(QFile::link(outside, root + "/out"));
    ASSERT_TRUE(QFile::link(root + "/real", root + "/in"));
    ASSERT_TRUE(QFile::link(dir.filePath("nowhere"), root + "/dangling"));
    // The root itself reached through a link above it: the user's own.
    ASSERT_TRUE(QFile::link(root, dir.filePath("alias")));

    struct Row {
        QString entry;
        QString root;
        bool contained;
    };
    const Row rows[] = {
        {root + "/recovery", root, true},
        {root + "/real", root, true},
        {root + "/real/a/b", root, true},
        {root + "/a/../real", root, true},
        {root, root, false},
        {root + "/", root, false},
        {root + "/../outside", root, false},
        {root + "-x/a", root, false},
        {outside, root, false},
        // A link in the entry's place, wherever it leads.
        {root + "/out", root, false},
        {root + "/in", root, false},
        {root + "/dangling", root, false},
        // A folder on the way that is a link: out is refused, in stays in.
        {root + "/out/file", root, false},
        {root + "/out/a/b", root, false},
        {root + "/in/file", root, true},
        {root + "/dangling/file", root, false},
        {dir.filePath("alias") + "/recovery", dir.filePath("alias"), true},
        {dir.filePath("alias") + "/out/file", dir.filePath("alias"), false},
        // A root not made yet: what is made below it lands below it.
        {dir.filePath("later/recovery"), dir.filePath("later"), true},
        {dir.filePath("later"), dir.filePath("later"), false},
        {root + "/dangling/x", root + "/dangling", false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(isContainedPath(row.entry, row.root), row.contained) << row.entry.toStdString();

    // Making a folder through a link on the way makes nothing anywhere.
    try {
        makeContainedFolder(root + "/out/owner", root);
        ADD_FAILURE() << "made through a link";
    } catch (const DataValidationException& e) {
        EXPECT_EQ(e.code(), QLatin1String(kInvalidDataPath));
    }
    EXPECT_TRUE(QDir(outside).isEmpty());
    makeContainedFolder(root + "/attachments/owner", root);
    EXPECT_TRUE(QFileInfo(root + "/attachments/owner").isDir());
}

}  // namespace
}  // namespace confined_path_test
