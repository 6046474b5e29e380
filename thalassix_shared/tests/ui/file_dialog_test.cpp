// The file dialogs: the folder they open in (the last one of the same kind, else the
// documents), their size, and Qt's own dialog in the interface's language and locale.

#include "ui/shell/file_dialog.h"

#include "test_support.h"
#include "ui/theme.h"
#include "ui_fixtures.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeView>

namespace {

using namespace thalassix;
using thxtest::waitUntil;

// The folder both the remembered-folder and the dialog checks expect as fallback. QStandardPaths
// may return an empty string or a path that does not exist, so the home folder stands in unless
// the documents folder is a real directory.
QString fileDialogDocuments() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    return !folder.isEmpty() && QFileInfo(folder).isDir() ? folder : QDir::homePath();
}

TEST(FileDialog, StartsInTheLastFolderOfItsKindElseInTheDocuments) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The kind must be one for which nothing has been remembered yet, since the next check expects
    // the fallback.
    const QString kind = QStringLiteral("start-folder-kind");
    EXPECT_EQ(fileDialogFolder(kind), fileDialogDocuments());
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("backups")));
    const QString backups = QDir(dir.filePath(QStringLiteral("backups"))).absolutePath();
    // The JSON file is never created: only the folder part of the path counts, so
    // ".../backups/Thalassix-2026-12-16.json" gives ".../backups".
    rememberFileDialogFolder(kind, backups + QStringLiteral("/Thalassix-2026-12-16.json"));
    EXPECT_EQ(fileDialogFolder(kind), backups);
    EXPECT_EQ(fileDialogFolder(QStringLiteral("start-folder-other")), fileDialogDocuments());
    // A folder removed meanwhile is not offered.
    ASSERT_TRUE(QDir(backups).removeRecursively());
    EXPECT_EQ(fileDialogFolder(kind), fileDialogDocuments());

    // A file chosen through the dialog leaves its folder for the next one of the kind.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("sheets")));
    const QString sheets = QDir(dir.filePath(QStringLiteral("sheets"))).absolutePath();
    QFile sheet(sheets + QStringLiteral("/log.xlsx"));
    ASSERT_TRUE(sheet.open(QIODevice::WriteOnly));
    sheet.close();
    // The folder remembered for this kind was just removed, so the new dialog has to open in the
    // fallback again.
    QFileDialog* dialog = makeFileDialog(nullptr, QFileDialog::AcceptOpen, QStringLiteral("Choose Excel file"),
                                         QString(), kind, QStringLiteral("Excel (*.xlsx)"), QStringLiteral("xlsx"));
    EXPECT_EQ(QDir(dialog->directory()).absolutePath(), fileDialogDocuments());
    // The task stays pending while the test plays the user. The dialog has to be visible before a
    // file is selected and accepted; only then can the task be run to its end for the chosen path.
    auto choosing = runFileDialog(dialog, kind);
    ASSERT_TRUE(waitUntil([&] { return dialog->isVisible(); }));
    dialog->selectFile(sheet.fileName());
    // accept() is protected in QFileDialog but public in QDialog, hence the cast. The call is
    // virtual and still runs QFileDialog's own version.
    static_cast<QDialog*>(dialog)->accept();  // as the dialog's own Open button does
    const std::optional<QString> chosen = thxtest::runTask(std::move(choosing));
    ASSERT_TRUE(chosen);
    EXPECT_EQ(QFileInfo(*chosen).absoluteFilePath(), QFileInfo(sheet.fileName()).absoluteFilePath());
    EXPECT_EQ(fileDialogFolder(kind), sheets);
}

TEST(FileDialog, QtsOwnDialogFollowsTheInterfaceLanguageAndLeavesItsColumnsWhole) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("Thalassix-mapping.json")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{}");
    file.close();
    const QDateTime modified(QDate(2026, 12, 16), QTime(9, 5));
    // The time is set in a second opening, after the content was written and closed, because a
    // later write would move it again. ReadWrite keeps the content, where WriteOnly alone would
    // truncate it.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(modified, QFileDevice::FileModificationTime));
    file.close();
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("Vorlagen")));
    for (const auto& [name, bytes] : {std::pair{"ten.json", 10}, std::pair{"big.json", 6871}}) {
        QFile sized(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(sized.open(QIODevice::WriteOnly));
        sized.write(QByteArray(bytes, ' '));
    }
    const QString kind = QStringLiteral("locale-kind");
    // Makes the temporary folder the start folder of this kind, so that both dialogs below list
    // the files made above.
    rememberFileDialogFolder(kind, file.fileName());

    for (const bool german : {true, false}) {
        thxtest::useTheme(!german);
        // The language is applied before the dialog is made, because a widget without a parent
        // takes the default locale at its construction.
        ASSERT_TRUE(applyToolkitLanguage(german));
        const QLocale wanted = interfaceLocale(german);
        EXPECT_EQ(QLocale().language(), german ? QLocale::German : QLocale::English);
        QFileDialog* dialog = makeFileDialog(nullptr, QFileDialog::AcceptOpen,
                                             german ? QStringLiteral("Vorlage laden") : QStringLiteral("Load template"),
                                             QString(), kind, QStringLiteral("JSON (*.json)"), QStringLiteral("json"));
        EXPECT_EQ(dialog->locale(), wanted);
        EXPECT_GE(dialog->width(), 720);
        EXPECT_GE(dialog->height(), 480);
        dialog->show();
        // "treeView" is the detail list inside Qt's own dialog. A native platform dialog has no
        // such child, so this also proves which of the two was made.
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_NE(view, nullptr);
        dialog->setViewMode(QFileDialog::Detail);
        QModelIndex row;
        // Qt's file model reads the folder in the background and adds rows through events, so the
        // list is polled while events are processed.
        ASSERT_TRUE(waitUntil([&] {
            QApplication::processEvents();
            const QModelIndex root = view->rootIndex();
            for (int r = 0; r < view->model()->rowCount(root); ++r)
                if (view->model()->index(r, 0, root).data().toString() == QLatin1String("Thalassix-mapping.json"))
                    row = view->model()->index(r, 0, root);
            return row.isValid();
        }));
        // The date in the interface's locale, not the platform's; so are the sizes.
        EXPECT_EQ(row.siblingAtColumn(3).data().toString(), wanted.toString(modified, QLocale::ShortFormat));
        // Column 1 holds the size. The texts are collected in the order of the names, not of the
        // rows, so the view's sorting does not matter. Each poll starts afresh, and the folder
        // adds an empty text, which makes three entries once all are listed.
        QStringList sizes;
        const QModelIndex root = view->rootIndex();
        ASSERT_TRUE(waitUntil([&] {
            QApplication::processEvents();
            sizes.clear();
            for (const char* name : {"ten.json", "big.json", "Vorlagen"})
                for (int r = 0; r < view->model()->rowCount(root); ++r)
                    if (view->model()->index(r, 0, root).data().toString() == QLatin1String(name))
                        sizes << view->model()->index(r, 1, root).data().toString();
            return sizes.size() == 3;
        }));
        // 10 stays below 1024 and shows as bytes; 6871 / 1024 = 6.7099, shown with two decimals as
        // 6.71, or 6,71 in German.
        EXPECT_EQ(sizes, german ? QStringList({"10 Byte", "6,71 KiB", ""}) : QStringList({"10 bytes", "6.71 KiB", ""}));
        // Layout requests are only posted. Delivering them to every receiver first lets the column
        // widths settle before they are measured.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
        // Size, type and date show whole; the name takes the rest.
        for (int column = 1; column < view->header()->count(); ++column)
            EXPECT_GE(view->header()->sectionSize(column),
                      static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column))
                << column;
        thxtest::savePicture(*dialog,
                             german ? QStringLiteral("file_dialog_de") : QStringLiteral("file_dialog_en_dark"));
        // Made without a parent, the dialog belongs to the test here, and the next round needs one
        // built in the other language.
        delete dialog;
    }
    // Language and theme apply to the whole application, so English and the light theme are put
    // back for the tests that follow.
    ASSERT_TRUE(applyToolkitLanguage(false));
    thxtest::useTheme(false);
}

}  // namespace
