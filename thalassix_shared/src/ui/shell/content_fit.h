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
// without a window, nine tenths of its screen's free area; never more than the screen's free area
// leaves beside a window's frame (a window may reach past its screen).
QSize dialogRoom(const QWidget* dialog);

// The size a window that wants `wanted` opens at on a screen whose free area (less panels and docks)
// is `available`: the wanted size where it fits, else what the area leaves beside the window's frame.
// At twice the scale a screen holds half the size, and a window larger than it could not be reached.
QSize windowSizeWithin(QSize wanted, QSize available);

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
