#pragma once
// Keeps a dialog as large as its content asks, within its bounds: whenever the layout of the dialog
// or of a watched part (the scrolling body) changes, the dialog is resized on the next turn of the
// event loop, so a new error line or a list shown below a switch makes it grow, and only content
// beyond the bounds scrolls. Once the user has resized the dialog by hand it only grows.

#include <QObject>
#include <QSize>

#include <functional>

class QDialog;
class QWidget;

namespace thalassix {

// The room a dialog may take: its window's size less a margin of 16 on each side, or, for a dialog
// without a window, nine tenths of its screen's free area.
QSize dialogRoom(const QWidget* dialog);

class ContentFit : public QObject {
    Q_OBJECT
public:
    // `wanted(width)`: the dialog's size for that width, within its bounds; for a width of 0 the
    // size at the width the dialog itself would choose.
    ContentFit(QDialog* dialog, std::function<QSize(int width)> wanted);

    // Also follows the layout changes inside `part` (a scroll area's body, which the dialog's own
    // layout does not hear of).
    void watch(QWidget* part);
    // Resizes the dialog now, e.g. as it is first shown (before it is placed).
    void fit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();
    // `keepInside`: a dialog already placed that would now reach past its window's lower edge moves up.
    void apply(bool keepInside);

    QDialog* dialog_;
    std::function<QSize(int)> wanted_;
    QSize fitted_;  // the size last given, to tell a resize by hand
    bool pending_ = false;
};

}  // namespace thalassix
