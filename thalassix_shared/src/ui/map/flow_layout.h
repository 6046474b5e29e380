#pragma once
// A layout that places its widgets in a row and wraps onto further lines when narrow: the map
// screens' rows of chips and buttons.

#include <QLayout>
#include <QList>

class QAbstractButton;
class QFrame;

namespace thalassix {

// Shows a checkable chip selected (tonal fill and a check) or not, and keeps it checked in step.
void setChipSelected(QAbstractButton* chip, bool selected);
// A one-pixel divider in the palette's mid colour (vertical or horizontal).
QFrame* makeDivider(Qt::Orientation orientation, QWidget* parent);

class FlowLayout : public QLayout {
public:
    explicit FlowLayout(QWidget* parent = nullptr, int spacing = 8);
    ~FlowLayout() override;

    // Each line ends at the right edge (a dialog's buttons) instead of starting at the left.
    void setRightAligned(bool right) { rightAligned_ = right; }

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(items_.size()); }
    QLayoutItem* itemAt(int index) const override { return items_.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), false); }
    QSize minimumSize() const override;
    QSize sizeHint() const override;
    void setGeometry(const QRect& rect) override;

private:
    int arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> items_;
    int gap_;
    bool rightAligned_ = false;
};

}  // namespace thalassix
