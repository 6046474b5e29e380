#pragma once
// Small builders of the labels and buttons that many screens make alike.

#include "color_scheme/color_scheme.h"
#include "ui/shell/wrapped_label.h"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QString>

#include <algorithm>

namespace thalassix {

// The German or the English text.
inline QString pick(bool german, const char* de, const char* en) { return QString::fromUtf8(german ? de : en); }

// A number written with a decimal point (as `formatFixed` and `formatShortest` write it) the way the
// interface language writes it: German with a decimal comma ("96,1"), English as it is.
inline QString localDecimal(QString number, bool german) {
    if (german) number.replace(QLatin1Char('.'), QLatin1Char(','));
    return number;
}

// The least width of a dialog whose window manager shows `title` in full: the title in a bold
// `font` and about 160 px for the title bar's icon, menu and window buttons beside it.
inline int titledDialogWidth(const QString& title, const QFont& font) {
    QFont bold = font;
    bold.setBold(true);
    return std::max(360, QFontMetrics(bold).horizontalAdvance(title) + 160);
}

// A menu entry or button takes an "&" as the mark of its shortcut letter: this shows the text as it is.
inline QString literalText(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// A word-wrapped label, named `name` and in the style role `role` where they are given.
inline QLabel* wrappedLabel(const QString& text, QWidget* parent, const char* name = nullptr,
                            const char* role = nullptr) {
    auto* label = new WrappedLabel(text, parent);
    if (name) label->setObjectName(QString::fromLatin1(name));
    if (role) label->setProperty(platform::kRoleProperty, QString::fromLatin1(role));
    return label;
}

// The title line of a dialog, a third larger than the body text.
inline QLabel* dialogTitle(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QStringLiteral("dialog_title"));
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    label->setFont(font);
    return label;
}

// A button named `name` that is no dialog's default button; `filled` for the primary action.
inline QPushButton* namedButton(const QString& text, QWidget* parent, const char* name, bool filled = false) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    if (filled) button->setProperty(platform::kFilledProperty, true);
    button->setAutoDefault(false);
    return button;
}

// Empties a layout. Its widgets are hidden at once and deleted later: the click that led
// here may still be emitting its signal from one of them.
inline void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

}  // namespace thalassix
