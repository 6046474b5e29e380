// The dialog follows its content: a layout change is answered by one resize on the next turn.

#include "ui/shell/content_fit.h"

#include <QDialog>
#include <QEvent>
#include <QWidget>
#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace thalassix {

namespace {

// What a window manager's frame around a window takes, at most: its borders and its title bar.
constexpr QSize kFrameAllowance(16, 40);

}  // namespace

QSize windowSizeWithin(QSize wanted, QSize available) {
    if (!available.isValid() || available.isEmpty()) return wanted;
    return wanted.boundedTo((available - kFrameAllowance).expandedTo(QSize(1, 1)));
}

QSize dialogRoom(const QWidget* dialog) {
    const QWidget* window = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    const QScreen* screen = (window && window->screen()) ? window->screen()
                            : dialog->screen()           ? dialog->screen()
                                                         : QGuiApplication::primaryScreen();
    const QSize free = screen ? screen->availableGeometry().size() : QSize();
    if (window) {
        const QSize room = window->size() - QSize(32, 32);
        return free.isValid() ? windowSizeWithin(room, free) : room;
    }
    return free.isValid() ? free * 9 / 10 : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

ContentFit::ContentFit(QDialog* dialog, std::function<QSize(int)> wanted)
    : QObject(dialog), dialog_(dialog), wanted_(std::move(wanted)) {
    dialog_->installEventFilter(this);
}

void ContentFit::watch(QWidget* part) {
    if (part) part->installEventFilter(this);
}

bool ContentFit::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::LayoutRequest && dialog_->isVisible()) schedule();
    return QObject::eventFilter(watched, event);
}

void ContentFit::schedule() {
    if (pending_) return;
    pending_ = true;
    // After the layouts of this turn ran, so the content's new hints are complete.
    QMetaObject::invokeMethod(
        this,
        [this] {
            pending_ = false;
            if (dialog_->isVisible()) apply(true);
        },
        Qt::QueuedConnection);
}

void ContentFit::fit() { apply(false); }

void ContentFit::apply(bool keepInside) {
    // A size other than the last one given (or, before the first, one set by the code that opens
    // the dialog) was made by hand: keep it, and only grow from it.
    const bool byHand = fitted_.isValid() ? dialog_->size() != fitted_ : dialog_->testAttribute(Qt::WA_Resized);
    QSize target = wanted_(0);
    if (byHand) {
        const int width = std::max(dialog_->width(), target.width());
        target = wanted_(width);
        target = target.expandedTo(dialog_->size()).boundedTo(dialog_->maximumSize());
    }
    if (target == dialog_->size()) {
        fitted_ = target;
        return;
    }
    const QRect frame = dialog_->frameGeometry();
    const QSize decoration = frame.size() - dialog_->size();
    dialog_->resize(target);
    fitted_ = dialog_->size();  // as the size limits let it be
    // On its first show the dialog is placed afterwards, centred over its window.
    if (!keepInside) return;
    // It grows downwards; only where it would leave the window it opened over (or the screen)
    // does it move up, so the control just used stays where it was.
    QRect area;
    if (const QWidget* parent = dialog_->parentWidget())
        area = parent->window()->geometry();
    else if (const QScreen* screen = dialog_->screen())
        area = screen->availableGeometry();
    if (!area.isValid()) return;
    const int outer = fitted_.height() + decoration.height();
    // A margin from the window's edge, where there is room for one.
    constexpr int kMargin = 12;
    if (area.height() >= outer + 2 * kMargin) area.adjust(0, kMargin, 0, -kMargin);
    QPoint at = frame.topLeft();
    if (at.y() + outer > area.bottom() + 1) at.setY(std::max(area.top(), area.bottom() + 1 - outer));
    if (at != frame.topLeft()) dialog_->move(at);
}

}  // namespace thalassix
