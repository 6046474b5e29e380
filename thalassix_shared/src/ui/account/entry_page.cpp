// The scrolling, centred column of the sign-in and binding screens and their button looks.

#include "ui/account/entry_page.h"
#include "ui/shell/wrapped_label.h"

#include <QColor>
#include <QEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QSpacerItem>

#include <algorithm>

namespace thalassix {
namespace {

// Used both for the canvas margins in buildEntryColumn() and for the sums in place(); the two have
// to agree or the block stands off centre.
constexpr int kCanvasMarginH = 24;
constexpr int kCanvasMarginV = 32;

// Keeps the room above an anchored column as high as centring its block asks, at every size of
// the page.
class EntryAnchor : public QObject {
public:
    // A child of the canvas, so it goes when the canvas does. The parts are held as QPointer
    // because a widget of the column may be deleted earlier.
    EntryAnchor(QScrollArea* scroll, QWidget* canvas, QVBoxLayout* column, std::vector<QWidget*> block)
        : QObject(canvas), scroll_(scroll), canvas_(canvas), column_(column), block_(block.begin(), block.end()) {
        // Relies on the layout made by buildEntryColumn(): a QVBoxLayout whose first item is a
        // stretch.
        auto* layout = static_cast<QVBoxLayout*>(canvas->layout());
        // The stretch above the column gives way to a room of its own height.
        delete layout->takeAt(0);
        // Fixed in height, so the stretch below the column takes all the remaining space.
        room_ = new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Fixed);
        layout->insertSpacerItem(0, room_);
        for (const QPointer<QWidget>& part : block_)
            if (part) part->installEventFilter(this);
        // The viewport has the size of the visible page; the canvas may be taller than that when
        // the page scrolls.
        scroll->viewport()->installEventFilter(this);
        place();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // The page's size, or a text of the block (and with it its height), changed.
        if (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest ||
            event->type() == QEvent::FontChange || event->type() == QEvent::Show)
            place();
        // The events are only watched and go on to their widgets.
        return false;
    }

private:
    // Adds up the height of the block at the width it will get and puts half of what the page has
    // left above it.
    void place() {
        // Sizes asked of a page not shown yet are those of buttons that its style sheets have not
        // reached (the text buttons' padding), and the buttons would keep them: its show places it.
        if (!scroll_->isVisible()) return;
        const int available = scroll_->viewport()->width() - 2 * kCanvasMarginH;
        // As the column's row shares the width: 1 : 100 : 1, at most the column's width.
        const int width = std::max(1, std::min(kEntryColumnWidth, available * 100 / 102));
        int block = 0;
        int parts = 0;
        for (const QPointer<QWidget>& part : block_) {
            if (!part) continue;
            // Wrapped texts grow taller as the column narrows, so their height is asked for this
            // width.
            block += part->hasHeightForWidth() ? part->heightForWidth(width) : part->sizeHint().height();
            ++parts;
        }
        // Gaps lie between the parts: three parts have two, or 28 pixels at a spacing of 14. An
        // empty block has none.
        block += std::max(0, parts - 1) * column_->spacing();
        // With 900 pixels of height and a block of 500, (900 - 64 - 500) / 2 leaves 168 above. A
        // block too tall for the page gives 0, and the page scrolls.
        const int room = std::max(0, (scroll_->viewport()->height() - 2 * kCanvasMarginV - block) / 2);
        // Stops the circle in which a new layout sends events that lead back here.
        if (room == room_->sizeHint().height()) return;
        room_->changeSize(0, room, QSizePolicy::Minimum, QSizePolicy::Fixed);
        // A changed spacer takes effect only once its layout is invalidated.
        canvas_->layout()->invalidate();
    }

    QScrollArea* scroll_;
    QWidget* canvas_;
    QVBoxLayout* column_;
    std::vector<QPointer<QWidget>> block_;
    // Owned by the canvas layout, not by this object.
    QSpacerItem* room_;
};

// `alpha` stands in for the colour's own alpha, which is not read.
QString css(const QColor& color, double alpha = 1.0) {
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(alpha);
}

}  // namespace

// Nests page, scroll area, canvas and column. `page` must not have a layout yet. The returned
// layout's parentWidget() is the column, the parent for its parts.
QVBoxLayout* buildEntryColumn(QWidget* page) {
    auto* outer = new QVBoxLayout(page);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(page);
    scroll->setObjectName(QStringLiteral("entry_scroll"));
    // Lets the canvas follow the viewport's width and still grow taller than it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto* canvas = new QWidget;
    canvas->setObjectName(QStringLiteral("entry_canvas"));
    scroll->setWidget(canvas);
    auto* column = new QWidget(canvas);
    column->setObjectName(QStringLiteral("entry_column"));
    column->setMaximumWidth(kEntryColumnWidth);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(14);

    // Stretches instead of alignment flags: an aligned item loses its height-for-width.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(column, 100);
    row->addStretch();
    auto* canvasLayout = new QVBoxLayout(canvas);
    canvasLayout->setContentsMargins(kCanvasMarginH, kCanvasMarginV, kCanvasMarginH, kCanvasMarginV);
    // The first item of this layout; EntryAnchor replaces it with a room of computed height.
    canvasLayout->addStretch();
    canvasLayout->addLayout(row);
    canvasLayout->addStretch();
    return columnLayout;
}

// Call it once, after the column is filled: parts added later are not counted, and a second call
// would delete the spacer the first anchor still uses.
void anchorEntryColumn(QVBoxLayout* column, std::initializer_list<const QWidget*> leftOut) {
    std::vector<QWidget*> block;
    for (int i = 0; i < column->count(); ++i)
        if (QWidget* part = column->itemAt(i)->widget(); part && std::ranges::find(leftOut, part) == leftOut.end())
            block.push_back(part);
    // From the column up to the canvas, then over the viewport to the scroll area.
    QWidget* canvas = column->parentWidget()->parentWidget();
    auto* scroll = qobject_cast<QScrollArea*>(canvas->parentWidget()->parentWidget());
    if (!scroll) return;
    new EntryAnchor(scroll, canvas, column, std::move(block));
}

QLabel* entryHeadline(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.75);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

QLabel* entryText(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    label->setAlignment(Qt::AlignHCenter);
    return label;
}

QLabel* entryErrorLine(const platform::ColorScheme& scheme, QWidget* parent) {
    auto* label = new WrappedLabel(QString(), parent);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(css(scheme.error)));
    // Setting a text does not show the label; the caller does both, as AuthEntry::refresh() does.
    label->hide();
    return label;
}

// Needs no scheme: it sets a property on the button and no colours of its own.
void makeFilledButton(QPushButton* button) { button->setProperty(platform::kFilledProperty, true); }

// The colours are written into the style sheet now, so a different scheme needs another call.
void makeOutlinedButton(QPushButton* button, const platform::ColorScheme& scheme) {
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2;"
                                         " border-radius: 18px; min-height: 20px; padding: 8px 24px; }"
                                         "QPushButton:hover { background: %3; }"
                                         "QPushButton:disabled { color: %4; border-color: %5; }")
                              .arg(css(scheme.primary), css(scheme.outline), css(scheme.primary, 0.08),
                                   css(scheme.onSurface, 0.38), css(scheme.onSurface, 0.12)));
}

// Replaces any style sheet the button had before.
void makeTextButton(QPushButton* button, const platform::ColorScheme& scheme) {
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;"
                                         " border-radius: 18px; padding: 8px 12px; }"
                                         "QPushButton:hover { background: %2; }"
                                         "QPushButton:disabled { color: %3; }")
                              .arg(css(scheme.primary), css(scheme.primary, 0.08), css(scheme.onSurface, 0.38)));
}

}  // namespace thalassix
