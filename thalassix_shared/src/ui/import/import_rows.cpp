// The review page's row list, laid out and painted as one widget.

#include "ui/import/import_rows.h"

#include "ui/shell/icons.h"
#include "ui/theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <climits>

namespace thalassix {
namespace {

constexpr Glyph kErrorMark = static_cast<Glyph>(0xE000);
constexpr Glyph kRemoveCircle = static_cast<Glyph>(0xE15C);

// The room above the first row, around each row and between the mark and the texts.
constexpr int kListTop = 6;
constexpr int kRowPadding = 2;
constexpr int kRowSpacing = 2;
constexpr int kMarkGap = 10;

int wrappedHeight(const QFontMetrics& metrics, int width, const QString& text) {
    return metrics.boundingRect(QRect(0, 0, std::max(1, width), INT_MAX), Qt::TextWordWrap, text).height();
}

}  // namespace

ImportRowList::ImportRowList(QWidget* parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ImportRowList::setRows(std::vector<Row> rows) {
    rows_ = std::move(rows);
    placedWidth_ = -1;
    updateGeometry();
    update();
}

int ImportRowList::markSize() const { return QFontMetrics(font()).height(); }

const std::vector<ImportRowList::Placed>& ImportRowList::placed(int width) const {
    if (width == placedWidth_) return placed_;
    placedWidth_ = width;
    placed_.clear();
    placed_.reserve(rows_.size());
    const QFontMetrics metrics(font());
    const int textWidth = width - markSize() - kMarkGap;
    int top = kListTop;
    for (const Row& row : rows_) {
        Placed p;
        p.top = top;
        p.titleHeight = std::max(wrappedHeight(metrics, textWidth, row.title), metrics.height());
        p.messageHeight = row.message.isEmpty() ? 0 : wrappedHeight(metrics, textWidth, row.message);
        placed_.push_back(p);
        top += kRowPadding + std::max(p.titleHeight + p.messageHeight, markSize()) + kRowPadding + kRowSpacing;
    }
    height_ = rows_.empty() ? 0 : top - kRowSpacing;
    return placed_;
}

int ImportRowList::heightForWidth(int width) const {
    placed(width);
    return height_;
}

QSize ImportRowList::sizeHint() const {
    const int width = std::max(this->width(), 400);
    return {width, heightForWidth(width)};
}

QSize ImportRowList::minimumSizeHint() const { return {120, 0}; }

void ImportRowList::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setFont(font());
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const QColor error = themeScheme(dark ? platform::Brightness::Dark : platform::Brightness::Light).error;
    const QColor muted = palette().color(QPalette::PlaceholderText);
    const QColor text = palette().color(QPalette::WindowText);
    const int mark = markSize();
    const int textX = mark + kMarkGap;
    const int textWidth = width() - textX;
    const std::vector<Placed>& rows = placed(width());
    // Only the rows in the painted band: the first whose end is below its top, up to its bottom.
    const QRect band = event->rect();
    auto first = std::lower_bound(rows.begin(), rows.end(), band.top(), [&](const Placed& p, int y) {
        return p.top + kRowPadding * 2 + std::max(p.titleHeight + p.messageHeight, mark) < y;
    });
    for (auto it = first; it != rows.end() && it->top <= band.bottom(); ++it) {
        const Row& row = rows_[std::size_t(it - rows.begin())];
        const int y = it->top + kRowPadding;
        const Glyph glyph = row.state == QLatin1String("ready")     ? Glyph::CheckCircle
                            : row.state == QLatin1String("invalid") ? kErrorMark
                                                                    : kRemoveCircle;
        glyphIcon(glyph).paint(&painter, QRect(0, y, mark, mark), Qt::AlignCenter,
                               isEnabled() ? QIcon::Normal : QIcon::Disabled);
        painter.setPen(text);
        painter.drawText(QRect(textX, y, textWidth, it->titleHeight), Qt::TextWordWrap, row.title);
        if (it->messageHeight > 0) {
            painter.setPen(row.state == QLatin1String("invalid") ? error : muted);
            painter.drawText(QRect(textX, y + it->titleHeight, textWidth, it->messageHeight), Qt::TextWordWrap,
                             row.message);
        }
    }
}

void ImportRowList::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        placedWidth_ = -1;
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

}  // namespace thalassix
