#pragma once
// A frame that acts like a button: a left click inside it, or Return, Enter or
// Space while it has the focus, runs its action. Rows, tile headers and cards
// that open something are built on it.

#include <QFrame>
#include <QKeyEvent>
#include <QMouseEvent>

#include <functional>
#include <utility>

namespace thalassix {

class ClickableFrame : public QFrame {
public:
    ClickableFrame(std::function<void()> onClick, QWidget* parent) : QFrame(parent), onClick_(std::move(onClick)) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onClick_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            onClick_();
            return;
        }
        QFrame::keyPressEvent(event);
    }

private:
    std::function<void()> onClick_;
};

}  // namespace thalassix
