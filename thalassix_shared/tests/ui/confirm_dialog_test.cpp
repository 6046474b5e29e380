// The confirmation question shared by the map, wallet and buddies screens: "Cancel" at the left
// answers no and holds the focus, the filled confirming button at the right answers yes, and
// every other way out answers no.

#include "ui/shell/confirm_dialog.h"

#include "ui_fixtures.h"

#include "color_scheme/color_scheme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

using namespace thalassix;

// Opens a fresh confirmation dialog for each way of answering, checks its layout, styling and
// focus, then answers it and compares the result. A table pairs each way with the wanted result,
// and every case passes the same layout checks before its own click or key press. The dialog is
// opened without blocking, so the test itself can act on it, and pending layout requests are
// delivered before any geometry is read. QDialog::Rejected is 0, which is also the result of a
// dialog not yet answered, so the three cases that answer no prove something only together with
// the check that the dialog has closed.
TEST(ConfirmDialog, CancelLeftAndFocusedConfirmFilledRightOnlyItAnswersYes) {
    thxtest::useTheme(false);
    enum class Way { Confirm, Cancel, EnterAtOnce, Escape };
    const struct {
        const char* what;
        Way way;
        int wanted;
    } cases[] = {
        {"the confirming button", Way::Confirm, QDialog::Accepted},
        {"Cancel", Way::Cancel, QDialog::Rejected},
        {"Enter as the dialog opens", Way::EnterAtOnce, QDialog::Rejected},
        {"Escape", Way::Escape, QDialog::Rejected},
    };
    for (const auto& c : cases) {
        QWidget owner;
        owner.resize(600, 400);
        owner.show();
        QDialog* dialog = makeConfirmDialog(QStringLiteral("Remove personal site?"),
                                            QStringLiteral("Existing dives and their historical site details are "
                                                           "retained."),
                                            QStringLiteral("Cancel"), QStringLiteral("Remove"), &owner);
        dialog->open();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        auto* cancel = dialog->findChild<QPushButton*>(QStringLiteral("confirm_cancel"));
        auto* ok = dialog->findChild<QPushButton*>(QStringLiteral("confirm_ok"));
        ASSERT_NE(cancel, nullptr);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->text(), QStringLiteral("Remove"));
        EXPECT_TRUE(ok->property(platform::kFilledProperty).toBool()) << c.what;
        EXPECT_FALSE(cancel->property(platform::kFilledProperty).toBool()) << c.what;
        EXPECT_LT(cancel->geometry().right(), ok->geometry().left()) << c.what;
        EXPECT_EQ(dialog->focusWidget(), cancel) << c.what;
        EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("dialog_title"))->text(),
                  QStringLiteral("Remove personal site?"));
        switch (c.way) {
        case Way::Confirm:
            ok->click();
            break;
        case Way::Cancel:
            cancel->click();
            break;
        case Way::EnterAtOnce:
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
            break;
        case Way::Escape:
            QTest::keyClick(dialog, Qt::Key_Escape);
            break;
        }
        EXPECT_FALSE(dialog->isVisible()) << c.what;
        EXPECT_EQ(dialog->result(), c.wanted) << c.what;
    }
}

}  // namespace

// Over a window of 400 × 300 (a screen of 800 × 600 at twice the scale) the question fits it.
TEST(ConfirmDialog, FitsTheWindowOfASmallScreen) {
    // The owner is exactly as large as the limits checked below, 400 by 300.
    thxtest::useTheme(false);
    QWidget owner;
    owner.resize(400, 300);
    owner.show();
    QDialog* dialog = makeConfirmDialog(QStringLiteral("Remove personal site?"),
                                        QStringLiteral("Existing dives and their historical site details are "
                                                       "retained."),
                                        QStringLiteral("Cancel"), QStringLiteral("Remove"), &owner);
    dialog->open();
    // The layout settles through posted events; delivering them now means the size measured is the
    // laid-out one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // width() and height() leave out the window frame, so the limit applies to the dialog's
    // content area.
    EXPECT_LE(dialog->width(), 400);
    EXPECT_LE(dialog->height(), 300);
    dialog->reject();
    // The dialog was made with new and is deleted while its owner still exists; a QObject removes
    // itself from its parent when destroyed, so the owner won't delete it again.
    delete dialog;
}
