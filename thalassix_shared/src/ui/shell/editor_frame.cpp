// The editing dialogs' frame; the dialog takes its content's size within 620 by 820 and the window,
// and follows the content while it grows or shrinks.

#include "ui/shell/editor_frame.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "ui/busy_spinner.h"
#include "ui/shell/content_fit.h"
#include "ui/shell/wrapped_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace thalassix {

Json records(const Json& snapshot, const char* key) {
    Json rows = Json::array();
    if (!snapshot.is_object()) return rows;
    const auto found = snapshot.find(key);
    if (found == snapshot.end() || !found->is_array()) return rows;
    for (const Json& row : *found) {
        if (row.is_object()) rows.push_back(row);
    }
    return rows;
}

EditorFrame::EditorFrame(const QString& title, const Strings& strings, QWidget* parent)
    : GuardedDialog(parent), strings_(strings) {
    setMaximumSize(620, 820);
    setWindowTitle(title);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);

    title_ = new WrappedLabel(title, this);
    title_->setObjectName(QStringLiteral("editor_title"));
    QFont titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    title_->setFont(titleFont);
    layout->addWidget(title_);

    auto* scroll = scroll_ = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("editor_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    form_ = new QVBoxLayout(body);
    form_->setContentsMargins(0, 0, 4, 0);
    form_->setSpacing(10);
    scroll->setWidget(body);
    layout->addWidget(scroll, 1);

    errorLine_ = new WrappedLabel(QString(), this);
    errorLine_->setObjectName(QStringLiteral("editor_error"));
    errorLine_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    layout->addWidget(errorLine_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(strings_["cancel"], this);
    cancel_->setObjectName(QStringLiteral("editor_cancel"));
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    save_ = new QPushButton(strings_["save"], this);
    save_->setObjectName(QStringLiteral("editor_save"));
    save_->setProperty(platform::kFilledProperty, true);
    save_->setDefault(true);
    auto* saveLayout = new QHBoxLayout(save_);
    saveLayout->setContentsMargins(0, 0, 0, 0);
    spinner_ = new BusySpinner(18, save_);
    saveLayout->addWidget(spinner_, 0, Qt::AlignCenter);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    fit_ = new ContentFit(this, [this](int width) { return fittedSize(width); });
    fit_->watch(body);

    connect(cancel_, &QPushButton::clicked, this, &EditorFrame::reject);
    connect(save_, &QPushButton::clicked, this, [this] {
        if (!busy_) emit saveRequested();
    });
    refreshFrame();
}

QSize EditorFrame::bound() const { return maximumSize().boundedTo(dialogRoom(this)); }

QSize EditorFrame::fittedSize(int width) const {
    const QSize limit = bound();
    if (width <= 0) {
        const QSize content = scroll_->widget()->sizeHint();
        width = std::max(GuardedDialog::sizeHint().width(), std::max(content.width() + 64, 560));
    }
    width = std::clamp(width, std::min(minimumSizeHint().width(), limit.width()), limit.width());
    // The layout counts the scroll area with its own capped hint; the frame asks its form instead,
    // at the width the form gets, wrapped lines included.
    QLayout* frame = layout();
    const int total = frame->hasHeightForWidth() ? frame->totalHeightForWidth(width) : frame->totalSizeHint().height();
    const QMargins margins = frame->contentsMargins();
    const int edges = 2 * scroll_->frameWidth();
    const int inner = width - margins.left() - margins.right() - edges;
    const QWidget* body = scroll_->widget();
    const int form = body->hasHeightForWidth() ? body->heightForWidth(inner) : body->sizeHint().height();
    const int height = total - scroll_->sizeHint().height() + std::max(form, body->minimumSizeHint().height()) + edges;
    return QSize(width, std::min(height, limit.height())).expandedTo(minimumSizeHint().boundedTo(limit));
}

QSize EditorFrame::sizeHint() const { return fittedSize(0); }

void EditorFrame::showEvent(QShowEvent* event) {
    // A window's first show sizes it from its layout, whose height for the width only counts the
    // scroll area's own capped hint; the frame takes its form's height instead (unless resized).
    if (!event->spontaneous() && !testAttribute(Qt::WA_Resized)) {
        fit_->fit();
        setAttribute(Qt::WA_Resized, false);
    }
    // The form's first input takes the keyboard (the scroll area around it would otherwise).
    if (!event->spontaneous()) focusFirstInput(scroll_->widget());
    GuardedDialog::showEvent(event);
}

void EditorFrame::setBusy(bool busy) {
    if (busy && !busy_) {
        // Disabling the focused Save (or a choice) would hand the focus on along the tab chain, to the
        // first field with all its text selected, where the next key would replace it. The frame holds
        // the focus meanwhile; text inputs stay enabled and keep it.
        focusBeforeBusy_ = focusWidget();
        QWidget* focused = focusBeforeBusy_.data();
        if (focused && !qobject_cast<QLineEdit*>(focused) && !qobject_cast<QAbstractScrollArea*>(focused))
            setFocus(Qt::OtherFocusReason);
    }
    busy_ = busy;
    refreshFrame();
    busyChanged();
}

void EditorFrame::restoreFocus() {
    // The input that failed takes the focus, else it goes back where it was; a reason other than Tab
    // so that an input selects none of its text.
    QWidget* target = failedInput_ ? failedInput_.data() : focusBeforeBusy_.data();
    if (!target || !target->isEnabled() || !target->isVisibleTo(this)) return;
    if (failedInput_) scroll_->ensureWidgetVisible(target);
    target->setFocus(Qt::OtherFocusReason);
}

QCoro::Task<void> EditorFrame::submit(std::function<Json()> payload, SaveCallback onSave) {
    if (busy_) co_return;
    const QPointer<EditorFrame> self(this);
    failedInput_ = nullptr;
    setBusy(true);
    std::exception_ptr failure;
    try {
        Json body = payload();
        auto saving = onSave(std::move(body));
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    setBusy(false);
    if (!failure) {
        accept();
        co_return;
    }
    setError(errorMessage(failure, strings_));
    restoreFocus();
}

void EditorFrame::setError(std::optional<QString> error) {
    error_ = std::move(error);
    refreshFrame();
}

void EditorFrame::setTitle(const QString& title) {
    title_->setText(title);
    setWindowTitle(title);
}

void EditorFrame::refreshFrame() {
    cancel_->setEnabled(!busy_);
    save_->setEnabled(!busy_);
    // The spinner stands in the place of Save's text while a save runs.
    save_->setText(busy_ ? QString() : strings_["save"]);
    save_->setMinimumWidth(busy_ ? save_->width() : 0);
    spinner_->setVisible(busy_);
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
}

}  // namespace thalassix
