// The switch: keyboard, pointer and assistive technology use it like a check box; its track and
// thumb, and the check box indicator beside it, keep their contrast in both brightnesses. And the
// icons drawn from the icon font, which paint nothing (and warn of nothing) at no size.

#include "ui/shell/icons.h"
#include "ui/toggle_switch.h"

#include "ui_fixtures.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOption>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace thalassix;

namespace {

double luminance(QColor c) {
    auto channel = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(QColor a, QColor b) {
    const double x = luminance(a), y = luminance(b);
    return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// The strongest contrast between any pixel of `area` in the picture and the background colour.
double strongestContrast(const QImage& picture, QRect area, QColor background) {
    double best = 1.0;
    area = area.intersected(picture.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, contrast(picture.pixelColor(x, y), background));
    return best;
}

}  // namespace

TEST(ToggleSwitch, TogglesLikeACheckBox) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QCheckBox(QStringLiteral("Before"), &window);
    auto* toggle = new ToggleSwitch(QStringLiteral("Show all active fields"), &window);
    layout->addWidget(before);
    layout->addWidget(toggle);
    window.show();
    QSignalSpy toggled(toggle, &QAbstractButton::toggled);

    EXPECT_TRUE(toggle->isCheckable());
    EXPECT_FALSE(toggle->isChecked());
    // A click anywhere on it, also on its text, toggles it.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(toggle->width() - 4, toggle->height() / 2));
    EXPECT_TRUE(toggle->isChecked());
    // Tab reaches it, Space toggles it back.
    EXPECT_TRUE(toggle->focusPolicy() & Qt::TabFocus);
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(toggled.count(), 2);

    // Disabled, it ignores both.
    toggle->setEnabled(false);
    QTest::mouseClick(toggle, Qt::LeftButton);
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_FALSE(toggle->isChecked());

    // Assistive technology reads a check box named by its text, with its state.
    toggle->setEnabled(true);
    toggle->setChecked(true);
    QAccessibleInterface* access = QAccessible::queryAccessibleInterface(toggle);
    ASSERT_NE(access, nullptr);
    EXPECT_EQ(access->role(), QAccessible::CheckBox);
    EXPECT_EQ(access->text(QAccessible::Name), QStringLiteral("Show all active fields"));
    EXPECT_TRUE(access->state().checkable);
    EXPECT_TRUE(access->state().checked);

    // It asks for the room of its text, and no more height than a check box row.
    EXPECT_GT(toggle->sizeHint().width(), toggle->fontMetrics().horizontalAdvance(toggle->text()));
    EXPECT_LE(toggle->sizeHint().height(), 2 * toggle->fontMetrics().height());
}

// Off and on, the switch's track stands out from the dialog's background, and so does the outline of
// an unticked check box, in both brightnesses (3:1, the contrast asked of a control's parts).
TEST(ToggleSwitch, TrackAndCheckBoxKeepTheirContrast) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        thxtest::useTheme(dark);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        auto* off = new ToggleSwitch(QStringLiteral("Aktiv"), &window);
        auto* on = new ToggleSwitch(QStringLiteral("Alle aktiven Felder zeigen"), &window);
        on->setChecked(true);
        auto* disabled = new ToggleSwitch(QStringLiteral("Diese Spalte übernehmen"), &window);
        disabled->setEnabled(false);
        auto* box = new QCheckBox(QStringLiteral("Tauchcomputer"), &window);
        auto* ticked = new QCheckBox(QStringLiteral("Lampe"), &window);
        ticked->setChecked(true);
        for (QWidget* w : std::initializer_list<QWidget*>{off, on, disabled, box, ticked}) layout->addWidget(w);
        window.resize(320, 200);
        window.show();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QColor background = window.palette().color(QPalette::Window);

        for (ToggleSwitch* toggle : {off, on}) {
            const QImage picture = toggle->grab().toImage();
            // The track: the first 46 pixels of the row.
            EXPECT_GE(strongestContrast(picture, QRect(0, 0, 46, picture.height()), background), 3.0);
        }
        QStyleOptionButton option;
        option.initFrom(box);
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
        EXPECT_GE(strongestContrast(box->grab().toImage(), indicator, background), 3.0);
        EXPECT_GE(strongestContrast(ticked->grab().toImage(), indicator, background), 3.0);
        thxtest::savePicture(window, QStringLiteral("toggle_switch_") + (dark ? "dark" : "light"));
    }
    thxtest::useTheme(false);
}

// An icon asked for at no size gives an empty picture without a painter on it; at a real size it
// paints its glyph.
TEST(GlyphIcon, NoSizeGivesAnEmptyPictureWithoutAWarning) {
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& text) { warnings << text; });
    const QIcon icon = glyphIcon(Glyph::Search);
    const QPixmap none = icon.pixmap(QSize(0, 0));
    const QPixmap flat = icon.pixmap(QSize(16, 0));
    const QPixmap real = icon.pixmap(QSize(16, 16));
    qInstallMessageHandler(previous);
    EXPECT_TRUE(none.isNull());
    EXPECT_TRUE(flat.isNull());
    EXPECT_EQ(real.size(), QSize(16, 16));
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join(QLatin1Char('\n')).toStdString();
}
