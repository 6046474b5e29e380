// Tab in a dialog follows its layouts, also through widgets made after the dialog was built.

#include "ui_fixtures.h"

#include "test_support.h"
#include "ui/shell/guarded_dialog.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace thalassix;

namespace {

// A guarded dialog whose work can be made to run (then it refuses to be left).
class Working : public GuardedDialog {
public:
    using GuardedDialog::GuardedDialog;
    bool leavingBlocked() const override { return working; }
    bool working = false;
};

}  // namespace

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
    auto* last = new QPushButton(QStringLiteral("last"), &dialog);
    last->setObjectName(QStringLiteral("last"));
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
