// The tab chain of a window, put in the order of its layouts.

#include "ui/shell/tab_order.h"

#include <QLayout>
#include <QScrollArea>
#include <QSet>
#include <QWidget>

#include <vector>

namespace thalassix {
namespace {

// Clicks alone do not count: only a focus policy that includes Tab passes.
bool takesTab(const QWidget* widget) { return (widget->focusPolicy() & Qt::TabFocus) != 0; }

void collectChildren(QWidget* widget, std::vector<QWidget*>& order);

void collectWidget(QWidget* widget, std::vector<QWidget*>& order) {
    // A child that is a window of its own has its own tab chain.
    if (widget->isWindow()) return;
    auto* scroll = qobject_cast<QScrollArea*>(widget);
    if (takesTab(widget)) {
        order.push_back(widget);
        // The parts inside such a widget stay with it; only a scroll area goes on, so that its
        // content follows it in the order.
        if (!scroll) return;
    }
    if (scroll) {
        if (scroll->widget()) collectWidget(scroll->widget(), order);
        return;
    }
    collectChildren(widget, order);
}

void collectLayout(QLayout* layout, std::vector<QWidget*>& order, QSet<const QWidget*>& placed) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* widget = item->widget()) {
            // Noted so that collectChildren() does not list the widget a second time; nested
            // layouts share the one set because their widgets have the same parent.
            placed.insert(widget);
            collectWidget(widget, order);
        } else if (QLayout* inner = item->layout()) {
            collectLayout(inner, order, placed);
        }
    }
}

void collectChildren(QWidget* widget, std::vector<QWidget*>& order) {
    QSet<const QWidget*> placed;
    if (QLayout* layout = widget->layout()) collectLayout(layout, order, placed);
    for (QObject* child : widget->children()) {
        auto* part = qobject_cast<QWidget*>(child);
        if (part && !placed.contains(part)) collectWidget(part, order);
    }
}

}  // namespace

void tabInLayoutOrder(QWidget* root) {
    std::vector<QWidget*> order;
    collectChildren(root, order);
    if (order.size() < 2) return;
    const QSet<const QWidget*> members(order.begin(), order.end());
    std::vector<QWidget*> chain;
    chain.reserve(order.size());
    // The focus chain is a ring, so the walk ends on coming back to root. Widgets outside the
    // collected order are passed over, which makes the two lists comparable.
    for (QWidget* w = root->nextInFocusChain(); w && w != root; w = w->nextInFocusChain())
        if (members.contains(w)) chain.push_back(w);
    if (chain == order) return;
    // Each call puts one widget right after its predecessor: A, B, C takes two calls, A-B and then
    // B-C.
    for (std::size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace thalassix
