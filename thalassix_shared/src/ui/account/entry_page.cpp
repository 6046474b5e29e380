// The scrolling, centred column of the sign-in and binding screens and their button looks.

#include "ui/account/entry_page.h"
#include "ui/shell/wrapped_label.h"

#include <QColor>
#include <QHBoxLayout>
#include <QScrollArea>

namespace thalassix {
namespace {

QString css(const QColor& color, double alpha = 1.0) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

}  // namespace

QVBoxLayout* buildEntryColumn(QWidget* page) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("entry_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("entry_canvas"));
    scroll->setWidget(canvas);
    auto* column = new QWidget(canvas);
    column->setObjectName(QStringLiteral("entry_column"));
    column->setMaximumWidth(kEntryColumnWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(14);

    // Stretches instead of alignment flags: an aligned item loses its height-for-width.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(column, 100);
    row->addStretch();
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(24, 32, 24, 32);
    canvasLayout->addStretch();
    canvasLayout->addLayout(row);
    canvasLayout->addStretch();
    return columnLayout;
}

QLabel* entryHeadline(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.75);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

QLabel* entryText(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

QLabel* entryErrorLine(const platform::ColorScheme& scheme, QWidget* parent) {
    auto* label = new WrappedLabel(QString(), parent);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(css(scheme.error)));
    label->hide();
    return label;
}

void makeFilledButton(QPushButton* button) { button->setProperty(platform::kFilledProperty, true); }

void makeOutlinedButton(QPushButton* button, const platform::ColorScheme& scheme) {
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                         " border-radius: 18px; min-height: 20px; padding: 8px 24px; }"
                                         "QPushButton:hover { background: %3; }"
                                         "QPushButton:disabled { color: %4; border-color: %5; }")
                              .arg(css(scheme.primary), css(scheme.outline), css(scheme.primary, 0.08),
                                   css(scheme.onSurface, 0.38), css(scheme.onSurface, 0.12)));
}

void makeTextButton(QPushButton* button, const platform::ColorScheme& scheme) {
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                         " border-radius: 18px; padding: 8px 12px; }"
                                         "QPushButton:hover { background: %2; }"
                                         "QPushButton:disabled { color: %3; }")
                              .arg(css(scheme.primary), css(scheme.primary, 0.08), css(scheme.onSurface, 0.38)));
}

}  // namespace thalassix
