// Dialogs and the keyboard and pointer around them: a click beside a dialog that only shows, asks or
// picks closes it (never an editor's), the window under it takes no click meanwhile, the keyboard
// stays with the open dialog when the window below is activated, Return presses the focused button,
// and Tab follows the layouts through widgets made after the dialog was built.

#include "ui_fixtures.h"

#include "test_support.h"
#include "ui/shell/dialog_barrier.h"
#include "ui/shell/guarded_dialog.h"
#include "ui/shell/widget_helpers.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

using namespace thalassix;
using thxtest::waitUntil;

namespace {

// A guarded dialog whose work can be made to run (then it refuses to be left).
class Working : public GuardedDialog {
public:
    using GuardedDialog::GuardedDialog;
    bool leavingBlocked() const override { return working; }
    bool working = false;
};

// A window with a button under where the dialogs stand, counting its clicks.
struct Window {
    Window() {
        widget.resize(640, 480);
        button = new QPushButton(QStringLiteral("under"), &widget);
        button->setGeometry(20, 20, 120, 32);
        QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
        widget.show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&widget));
    }
    // A click on the window itself, as the window system delivers it.
    void clickBeside() { QTest::mouseClick(widget.windowHandle(), Qt::LeftButton, {}, button->geometry().center()); }
    QWidget widget;
    QPushButton* button;
    int clicks = 0;
};

bool hasKeyboard(QWidget* dialog) {
    return waitUntil([dialog] { return QGuiApplication::focusWindow() == dialog->windowHandle(); }, 10000);
}

void pressKey(Qt::Key key) { QTest::keyClick(QGuiApplication::focusWindow(), key); }

}  // namespace

TEST(DialogsBeside, AClickBesideClosesADialogThatOnlyShowsAndNothingUnderItIsClicked) {
    Window window;
    auto* dialog = new QDialog(&window.widget);
    dialog->resize(240, 120);
    new QPushButton(QStringLiteral("inside"), dialog);
    const QPointer<QDialog> guard(dialog);
    int finished = -1;
    QObject::connect(dialog, &QDialog::finished, [&](int result) { finished = result; });
    openClosingBeside(dialog);
    ASSERT_TRUE(hasKeyboard(dialog));
    window.clickBeside();
    ASSERT_TRUE(waitUntil([&] { return finished >= 0; }, 10000));
    EXPECT_EQ(finished, int(QDialog::Rejected));
    EXPECT_EQ(window.clicks, 0);
    // The window takes clicks again once the dialog is gone.
    ASSERT_TRUE(waitUntil([&] { return !window.widget.findChild<QWidget*>("dialog_veil"); }, 10000));
    window.clickBeside();
    EXPECT_EQ(window.clicks, 1);
    delete guard.data();
}

// While its work runs a dialog refuses the click beside, as it refuses Escape, and keeps the keyboard;
// once the work is done the click closes it.
TEST(DialogsBeside, ADialogAtWorkRefusesTheClickAndKeepsTheKeyboard) {
    Window window;
    Working dialog(&window.widget);
    dialog.resize(240, 120);
    dialog.working = true;
    openClosingBeside(&dialog);
    ASSERT_TRUE(hasKeyboard(&dialog));
    window.clickBeside();
    QApplication::processEvents();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_TRUE(hasKeyboard(&dialog));
    pressKey(Qt::Key_Escape);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(window.clicks, 0);
    dialog.working = false;
    window.clickBeside();
    EXPECT_TRUE(waitUntil([&] { return !dialog.isVisible(); }, 10000));
    EXPECT_EQ(window.clicks, 0);
}

// The window under an open dialog made active (a click on it, the window manager): the dialog takes
// the keyboard back and Escape closes it. An editor opened as a modal dialog stays open on a click beside.
TEST(DialogsBeside, TheKeyboardStaysWithTheOpenDialog) {
    for (const bool editor : {true, false}) {
        SCOPED_TRACE(editor ? "an editor" : "a dialog that closes beside");
        Window window;
        Working dialog(&window.widget);
        dialog.resize(240, 120);
        auto* input = new QLineEdit(&dialog);
        input->setObjectName(QStringLiteral("input"));
        if (editor)
            dialog.open();
        else
            openClosingBeside(&dialog);
        ASSERT_TRUE(hasKeyboard(&dialog));
        if (editor) {
            window.clickBeside();
            QApplication::processEvents();
            EXPECT_TRUE(dialog.isVisible());
        }
        ASSERT_TRUE(thxtest::keyboardComesBack(window.widget, dialog));
        for (const char key : {'a', 'b', 'c'}) QTest::keyClick(QGuiApplication::focusWindow(), key);
        EXPECT_EQ(input->text(), QStringLiteral("abc"));
        pressKey(Qt::Key_Escape);
        EXPECT_TRUE(waitUntil([&] { return !dialog.isVisible(); }, 10000));
        EXPECT_EQ(window.clicks, 0);
    }
}

// Return presses the button that has the keyboard, as its focus ring shows and as Space does; in a
// field it is the field's. Guarded dialogs do so by themselves, others once asked.
TEST(DialogsReturn, ReturnPressesTheFocusedButton) {
    for (const bool guarded : {true, false}) {
        SCOPED_TRACE(guarded ? "guarded" : "plain");
        std::unique_ptr<QDialog> dialog;
        if (guarded) {
            dialog = std::make_unique<Working>();
        } else {
            dialog = std::make_unique<QDialog>();
            pressFocusedButtonOnReturn(dialog.get());
        }
        auto* layout = new QVBoxLayout(dialog.get());
        auto* field = new QLineEdit(dialog.get());
        layout->addWidget(field);
        int first = 0;
        int second = 0;
        auto* one = namedButton(QStringLiteral("one"), dialog.get(), "one");
        auto* two = namedButton(QStringLiteral("two"), dialog.get(), "two", true);
        QObject::connect(one, &QPushButton::clicked, [&] { ++first; });
        QObject::connect(two, &QPushButton::clicked, [&] { ++second; });
        layout->addWidget(one);
        layout->addWidget(two);
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        two->setFocus(Qt::TabFocusReason);
        QTest::keyClick(two, Qt::Key_Return);
        one->setFocus(Qt::TabFocusReason);
        QTest::keyClick(one, Qt::Key_Enter, Qt::KeypadModifier);
        field->setFocus(Qt::TabFocusReason);
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 1);
        EXPECT_TRUE(dialog->isVisible());
    }
}

// Widgets added to a dialog after it was built (rows that arrive with a load, a field of a choice
// made later) take their place in the tab order where their layout puts them.
TEST(DialogsTab, TabFollowsTheLayoutsThroughWidgetsMadeLater) {
    Working dialog;
    auto* layout = new QVBoxLayout(&dialog);
    auto* first = new QLineEdit(&dialog);
    first->setObjectName(QStringLiteral("first"));
    layout->addWidget(first);
    auto* rows = new QWidget(&dialog);
    auto* rowLayout = new QVBoxLayout(rows);
    layout->addWidget(rows);
    auto* last = namedButton(QStringLiteral("last"), &dialog, "last");
    layout->addWidget(last);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    for (const char* name : {"row_a", "row_b"}) {
        auto* row = new QLineEdit(rows);
        row->setObjectName(QString::fromLatin1(name));
        rowLayout->addWidget(row);
        row->show();
    }
    first->setFocus(Qt::OtherFocusReason);
    EXPECT_EQ(thxtest::tabWalk(3), (QStringList{"row_a", "row_b", "last"}));
    EXPECT_EQ(thxtest::tabWalk(3, true), (QStringList{"row_b", "row_a", "first"}));
}
