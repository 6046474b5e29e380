// The map dialogs' frame: title row, close cross, scrolling body, sized to content within limits.

#include "ui/map/map_dialog.h"
#include "ui/shell/wrapped_label.h"

#include "ui/shell/content_fit.h"
#include "ui/shell/icons.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace thalassix {

namespace {

// The common frame of the map dialogs: a title and a close cross above a scrolling body. setBody()
// swaps the content and has fit_ watch it; fit_ asks fittedSize() for the size, which measures
// title and body within the limits of the parent window or screen. Showing the dialog fits it once
// more before it appears and puts the focus in the first input.
constexpr int kTitleGap = 8;
constexpr int kMarginH = 20;
constexpr int kMarginTop = 14;
constexpr int kMarginBottom = 18;

}  // namespace

MapDialog::MapDialog(const QString& title, QWidget* body, bool closable, QWidget* parent) : GuardedDialog(parent) {
    setWindowTitle(title);
    // Must exist before setBody() is called below, which uses it.
    fit_ = new ContentFit(this, [this](int width) { return fittedSize(width); });
    auto* layout = new QVBoxLayout(this);
    // The right margin is 8 smaller because setBody() gives the body those 8 pixels. The content
    // still ends 20 from the edge, while the scroll bar can sit closer to it.
    layout->setContentsMargins(kMarginH, kMarginTop, kMarginH - 8, kMarginBottom);
    layout->setSpacing(kTitleGap);

    auto* row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    title_ = new WrappedLabel(title, this);
    title_->setObjectName(QStringLiteral("map_dialog_title"));
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    title_->setFont(titleFont);
    row->addWidget(title_, 1);
    close_ = new QToolButton(this);
    close_->setObjectName(QStringLiteral("map_dialog_close"));
    close_->setIcon(glyphIcon(Glyph::Close));
    close_->setIconSize(QSize(22, 22));
    close_->setAutoRaise(true);
    close_->setToolTip(tr("Close"));
    connect(close_, &QToolButton::clicked, this, [this] {
        // Naming QDialog::reject skips an override of reject() in a derived class, but done() is
        // still called virtually, so cleanup placed there runs.
        if (closable_) QDialog::reject();
    });
    row->addWidget(close_, 0, Qt::AlignTop);
    layout->addLayout(row);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("map_dialog_scroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll_, 1);
    setBody(body ? body : new QWidget);
    setClosable(closable);
}

void MapDialog::setTitle(const QString& title) {
    title_->setText(title);
    setWindowTitle(title);
}

// The scroll area takes ownership of the new body and the old one is deleted at once. The body
// must not be null or the one already shown.
void MapDialog::setBody(QWidget* body) {
    delete scroll_->takeWidget();
    body->setContentsMargins(0, 0, 8, 0);
    scroll_->setWidget(body);
    fit_->watch(body);
}

QWidget* MapDialog::body() const { return scroll_->widget(); }

void MapDialog::setClosable(bool closable) {
    closable_ = closable;
    close_->setEnabled(closable);
}

QSize MapDialog::sizeHint() const { return fittedSize(0); }

QSize MapDialog::fittedSize(int wanted) const {
    // The window it sits in (or the screen) less the inset on every side bounds the limits.
    QSize bound = preferred_.isValid() ? preferred_ : QSize(kMaxWidth, kMaxHeight);
    const QWidget* window = parentWidget() ? parentWidget()->window() : nullptr;
    const QSize outer = window ? window->size() : (screen() ? screen()->availableSize() : QSize(1280, 800));
    // The lower limit is applied last, so in a very small window the dialog stays at least 200 by
    // 160 even where the inset no longer fits.
    bound = bound.boundedTo(outer - QSize(2 * kInset, 2 * kInset)).expandedTo(QSize(200, 160));
    // A preferred size is used as it is, within the bounds, without measuring the content.
    if (preferred_.isValid()) return bound;

    const QMargins margins = layout()->contentsMargins();
    const int width = wanted > 0 ? std::min(wanted, bound.width()) : bound.width();
    // Text wraps, so the height depends on the inner width: a dialog 500 wide leaves 468 after
    // margins of 20 and 12.
    const int inner = width - margins.left() - margins.right();
    QWidget* content = scroll_->widget();
    int bodyHeight =
        content ? (content->hasHeightForWidth() ? content->heightForWidth(inner) : content->sizeHint().height()) : 0;
    const int titleHeight =
        std::max(title_->heightForWidth(inner - close_->sizeHint().width()), close_->sizeHint().height());
    const int height = margins.top() + titleHeight + kTitleGap + bodyHeight + margins.bottom() + 4;
    // Content taller than the limit is reached by scrolling.
    return {width, std::min(height, bound.height())};
}

void MapDialog::fitToContent() { fit_->fit(); }

void MapDialog::showEvent(QShowEvent* event) {
    // Enter belongs to the field that has focus (a search submits), never to the first button.
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
    fitToContent();
    // A dialog with a field (a site's name, a search) opens ready for typing.
    if (!event->spontaneous() && scroll_->widget()) focusFirstInput(scroll_->widget());
    GuardedDialog::showEvent(event);
}

}  // namespace thalassix
