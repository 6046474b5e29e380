// The veil of a dialog that closes on a click beside it, and the guard that keeps the keyboard with
// the open dialog.

#include "ui/shell/dialog_barrier.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <vector>

namespace thalassix {
namespace {

class Veil;

// The veils shown now, oldest first.
std::vector<Veil*>& veils() {
    static std::vector<Veil*> shown;
    return shown;
}

void activate(QWidget* window) {
    window->raise();
    window->activateWindow();
}

// Covers the window under an open dialog: the window takes no pointer input meanwhile, and a click
// on it closes the dialog.
class Veil : public QWidget {
public:
    Veil(QDialog* dialog, QWidget* covered) : QWidget(covered), dialog_(dialog), covered_(covered) {
        setObjectName(QStringLiteral("dialog_veil"));
        setFocusPolicy(Qt::NoFocus);
        setGeometry(covered->rect());
        covered->installEventFilter(this);
        dialog->installEventFilter(this);
        connect(dialog, &QObject::destroyed, this, [this] { release(); });
        veils().push_back(this);
        raise();
        show();
    }
    ~Veil() override { std::erase(veils(), this); }

    // As a widget: it is asked about also while it is being destroyed, when it is no dialog any more.
    QWidget* dialog() const { return dialog_; }
    QWidget* covered() const { return covered_; }

    // Goes with its dialog: at once out of sight and out of the list, deleted on a later turn.
    void release() {
        if (released_) return;
        released_ = true;
        std::erase(veils(), this);
        hide();
        deleteLater();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // A light shade, as under any modal dialog of the platform's material look.
        QPainter(this).fillRect(rect(), QColor(0, 0, 0, 72));
    }
    void mousePressEvent(QMouseEvent* event) override {
        event->accept();
        auto* dialog = qobject_cast<QDialog*>(dialog_.data());
        if (!dialog || released_) return;
        dialog->reject();
        // Refused (its work runs): the dialog keeps the keyboard.
        if (dialog_ && dialog_->isVisible()) activate(dialog_);
    }
    void mouseReleaseEvent(QMouseEvent* event) override { event->accept(); }
    void mouseDoubleClickEvent(QMouseEvent* event) override { event->accept(); }
    void mouseMoveEvent(QMouseEvent* event) override { event->accept(); }
    void wheelEvent(QWheelEvent* event) override { event->accept(); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == covered_) {
            if (event->type() == QEvent::Resize) setGeometry(covered_->rect());
            // A part added to the window later still lies under the veil.
            if (event->type() == QEvent::ChildAdded) raise();
        } else if (watched == dialog_.data()) {
            if (event->type() == QEvent::Hide) release();
        }
        return false;
    }

private:
    QPointer<QWidget> dialog_;
    QWidget* covered_;
    bool released_ = false;
};

QWidget* widgetOf(QWindow* window) {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->windowHandle() == window) return top;
    return nullptr;
}

// Whether `window` is `ancestor` or lies above it in the chain of windows opened over one another.
bool opensFrom(const QWindow* window, const QWindow* ancestor) {
    for (const QWindow* w = window; w; w = w->transientParent())
        if (w == ancestor) return true;
    return false;
}

// The window that should have the keyboard while `focused` became active: the dialog over it (a
// veiled window's dialog, a modal dialog that blocks it), and again the one over that.
QWidget* dialogOver(QWidget* focused) {
    QWidget* target = focused;
    for (int depth = 0; depth < 16; ++depth) {
        QWidget* over = nullptr;
        const std::vector<Veil*>& shown = veils();
        for (auto it = shown.rbegin(); it != shown.rend() && !over; ++it)
            if ((*it)->covered() == target && (*it)->dialog() && (*it)->dialog()->isVisible()) over = (*it)->dialog();
        if (!over) {
            QWindow* modal = QGuiApplication::modalWindow();
            QWindow* window = target->windowHandle();
            if (modal && window && modal != window && !opensFrom(window, modal)) {
                const bool blocked = modal->modality() == Qt::ApplicationModal || opensFrom(modal, window);
                if (blocked) over = widgetOf(modal);
            }
        }
        if (!over || over == target) break;
        target = over;
    }
    return target;
}

// Over the middle of the window it covers, where a modal dialog opens: a window manager places a
// dialog that blocks nothing where it likes (a corner of the screen) unless it names its place.
void placeOver(QDialog* dialog, const QWidget* covered) {
    if (dialog->testAttribute(Qt::WA_Moved)) return;
    dialog->ensurePolished();
    if (QLayout* layout = dialog->layout()) layout->activate();
    const QSize size = (dialog->testAttribute(Qt::WA_Resized) ? dialog->size() : dialog->sizeHint())
                           .expandedTo(dialog->minimumSize())
                           .boundedTo(dialog->maximumSize());
    QPoint at = covered->geometry().center() - QPoint(size.width() / 2, size.height() / 2);
    if (const QScreen* screen = covered->screen()) {
        const QRect free = screen->availableGeometry();
        at.setX(std::clamp(at.x(), free.left(), std::max(free.left(), free.right() - size.width())));
        at.setY(std::clamp(at.y(), free.top(), std::max(free.top(), free.bottom() - size.height())));
    }
    dialog->move(at);
}

}  // namespace

void openClosingBeside(QDialog* dialog) {
    keepKeyboardWithOpenDialogs();
    QWidget* covered = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    // The veil blocks the window below; a modal dialog would keep the veil from every click.
    dialog->setWindowModality(Qt::NonModal);
    dialog->setResult(0);
    if (covered) {
        new Veil(dialog, covered);
        placeOver(dialog, covered);
    }
    dialog->show();
    activate(dialog);
}

void keepKeyboardWithOpenDialogs() {
    static bool installed = false;
    if (installed || !qGuiApp) return;
    installed = true;
    QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, qGuiApp, [](QWindow* window) {
        QWidget* focused = window ? widgetOf(window) : nullptr;
        if (!focused) return;
        QWidget* target = dialogOver(focused);
        if (target != focused) activate(target);
    });
}

}  // namespace thalassix
