// Rows that wrap: items keep their size hints and move to the next line when the width ends.

#include "ui/map/flow_layout.h"

#include "color_scheme/color_scheme.h"
#include "ui/shell/icons.h"

#include <QAbstractButton>
#include <QFrame>
#include <QLayout>
#include <QStyle>
#include <QWidget>

#include <algorithm>
#include <utility>
#include <vector>

namespace thalassix {

// Helpers for rows of chips and buttons, and the layout that wraps such rows. setChipSelected()
// changes a chip's look and then has its row laid out again, because the check icon alters its
// width. In FlowLayout, arrange() does the work for both measuring and placing, so the height
// reported for a width matches the rows later set. The layout owns its items, not the widgets in
// them.
void setChipSelected(QAbstractButton* chip, bool selected) {
    chip->setChecked(selected);
    // One padding for both states, so that a chip keeps its size when it is chosen.
    if (chip->styleSheet().isEmpty()) chip->setStyleSheet(QStringLiteral("padding: 6px 14px; min-height: 18px;"));
    // Leaves early when fill and icon already fit, as callers may repeat the call on each refresh
    // and restyling is costly.
    if (chip->property(platform::kTonalProperty).toBool() == selected && !chip->icon().isNull() == selected) return;
    chip->setProperty(platform::kTonalProperty, selected);
    chip->setIcon(selected ? glyphIcon(Glyph::Check) : QIcon());
    // Style rules that depend on a property are not evaluated again when it changes; unpolish and
    // polish force that.
    chip->style()->unpolish(chip);
    chip->style()->polish(chip);
    chip->updateGeometry();
    if (QWidget* row = chip->parentWidget(); row && row->layout()) {
        row->layout()->invalidate();
        row->layout()->activate();
    }
}

QFrame* makeDivider(Qt::Orientation orientation, QWidget* parent) {
    auto* divider = new QFrame(parent);
    divider->setObjectName(QStringLiteral("map_divider"));
    if (orientation == Qt::Vertical)
        divider->setFixedWidth(1);
    else
        divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: palette(mid); border: none;"));
    return divider;
}

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), gap_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) { items_.append(item); }

// Hands the item over to the caller. The null for an index out of range is also what ends the
// destructor's loop.
QLayoutItem* FlowLayout::takeAt(int index) {
    if (index < 0 || index >= items_.size()) return nullptr;
    return items_.takeAt(index);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The widest item sets the minimum width, since in the narrowest case each item has a line to
    // itself.
    for (const QLayoutItem* item : items_) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One line when there is room for it.
    int width = 0;
    int height = 0;
    for (const QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        // The gap is added only from the second item on: widths 80, 60 and 100 with a gap of 8
        // give 256.
        width += (width ? gap_ : 0) + item->sizeHint().width();
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

// Returns the total height including margins; with apply false no item moves. Width 200, gap 8 and
// items of 80, 60 and 100, each 30 high: the third would end at 256, so it wraps to y 38 and the
// result is 68.
int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QRect area = rect.marginsRemoved(contentsMargins());
    int x = area.x();
    int y = area.y();
    int lineHeight = 0;
    // The items of the line being filled, placed once it is complete (right-aligned lines move by
    // the room they leave).
    std::vector<std::pair<QLayoutItem*, QRect>> line;
    auto place = [&] {
        // QRect::right() is the last pixel inside, one less than the edge. In a line of 80 and 60
        // within 200 the last item ends at 147, so the shift is 52.
        const int shift = rightAligned_ && !line.empty() ? area.right() + 1 - line.back().second.right() - 1 : 0;
        if (apply)
            for (auto& [item, at] : line) item->setGeometry(at.translated(std::max(0, shift), 0));
        line.clear();
    };
    for (QLayoutItem* item : items_) {
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        // The first item of a line never wraps, even if it is too wide; it is cut to the area's
        // width below.
        if (x > area.x() && x + hint.width() > area.right() + 1) {
            place();
            x = area.x();
            y += lineHeight + gap_;
            lineHeight = 0;
        }
        line.emplace_back(item, QRect(QPoint(x, y), QSize(std::min(hint.width(), area.width()), hint.height())));
        x += hint.width() + gap_;
        lineHeight = std::max(lineHeight, hint.height());
    }
    // The last line has no item after it to trigger placing.
    place();
    const QMargins m = contentsMargins();
    // y started below the top margin, so only the bottom one is added.
    return y + lineHeight - rect.y() + m.bottom();
}

}  // namespace thalassix
