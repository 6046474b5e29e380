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

// A logbook folder `root` holding a real folder "real", a link "in" to it and a link "out" to the
// folder `outside` next to it.
class ConfinedPath : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        ASSERT_TRUE(QDir().mkpath(root + "/real") && QDir().mkpath(outside));
        ASSERT_TRUE(QFile::link(outside, root + "/out"));
        ASSERT_TRUE(QFile::link(root + "/real", root + "/in"));
    }

    QTemporaryDir dir;
    const QString root = dir.filePath("book");
    const QString outside = dir.filePath("outside");
};

TEST_F(ConfinedPath, LinksNeverLeadOutOfTheRoot) {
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

// The folder opened once as a handle: a link at any step is refused, a link at a file's name is
// never followed, and the files are made, renamed and removed in the folder it opened.
TEST_F(ConfinedPath, AFolderHandleNeverFollowsALink) {
    {
        QFile file(outside + "/target");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("theirs");
    }
    for (const QString& folder : {root + "/out", root + "/out/owner", root + "/in", root + "/in/owner"}) {
        SCOPED_TRACE(folder.toStdString());
        try {
            ConfinedFolder opened(folder, root, true);
            ADD_FAILURE() << "opened through a link";
        } catch (const DataValidationException& e) {
            EXPECT_EQ(e.code(), QLatin1String(kInvalidDataPath));
        }
    }
    EXPECT_THROW(ConfinedFolder(outside, root, true), DataValidationException);
    EXPECT_FALSE(ConfinedFolder::exists(root + "/out", root));
    EXPECT_FALSE(ConfinedFolder::exists(root + "/missing", root));

    const ConfinedFolder folder(root + "/attachments/owner", root, true);
    EXPECT_TRUE(ConfinedFolder::exists(root + "/attachments/owner", root));
    ASSERT_TRUE(QFile::link(outside + "/target", folder.path() + "/planted"));
    EXPECT_EQ(folder.kindOf("planted"), ConfinedFolder::Kind::Link);
    for (const QIODevice::OpenMode mode :
         {QIODevice::OpenMode(QIODevice::ReadOnly), QIODevice::WriteOnly | QIODevice::Truncate,
          QIODevice::WriteOnly | QIODevice::Append}) {
        QFile file;
        EXPECT_FALSE(folder.open(file, "planted", mode)) << int(mode);
    }
    QFile made;
    ASSERT_TRUE(folder.open(made, "a.tmp", QIODevice::WriteOnly | QIODevice::NewOnly));
    made.write("ours");
    made.close();
    QFile again;
    EXPECT_FALSE(folder.open(again, "a.tmp", QIODevice::WriteOnly | QIODevice::NewOnly)) << "made anew only";
    qint64 size = 0;
    EXPECT_EQ(folder.kindOf("a.tmp", &size), ConfinedFolder::Kind::File);
    EXPECT_EQ(size, 4);
    // Renamed over the link: the link goes, what it led to stays.
    EXPECT_TRUE(folder.rename("a.tmp", "planted"));
    EXPECT_EQ(folder.kindOf("planted"), ConfinedFolder::Kind::File);
    EXPECT_TRUE(folder.remove("planted"));
    EXPECT_EQ(folder.kindOf("planted"), ConfinedFolder::Kind::None);
    QFile theirs(outside + "/target");
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    EXPECT_EQ(theirs.readAll(), "theirs");
    EXPECT_EQ(QDir(outside).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 1);
}

}  // namespace
}  // namespace confined_path_test
