/*
 * Cuts long texts for display and spares word-wrapped labels repeated layout work. Heights are
 * kept per width in a small ring, checked on each question against the text and margins they were
 * measured for. Changes that leave those values alike, such as a new font, arrive as events and
 * empty the ring too.
 */
#include "ui/shell/wrapped_label.h"

#include <QEvent>

#include <algorithm>

namespace thalassix {

QString shownPrefix(const QString& text, qsizetype limit) {
    if (text.size() <= limit) return text;
    qsizetype end = std::max<qsizetype>(0, limit - 1);
    // Cutting here would leave half a surrogate pair, so the whole pair goes.
    if (end > 0 && text.at(end - 1).isHighSurrogate()) --end;
    return text.left(end) + QChar(0x2026);
}

WrappedLabel::WrappedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) { setWordWrap(true); }

void WrappedLabel::forget() const {
    heights_.fill(Height{});
    next_ = 0;
}

int WrappedLabel::heightForWidth(int width) const {
    if (!wordWrap()) return QLabel::heightForWidth(width);
    if (text() != text_ || textFormat() != format_ || contentsMargins() != margins_ || margin() != margin_ ||
        indent() != indent_) {
        text_ = text();
        format_ = textFormat();
        margins_ = contentsMargins();
        margin_ = margin();
        indent_ = indent();
        forget();
    }
    for (const Height& known : heights_)
        if (known.width == width) return known.height;
    const int height = QLabel::heightForWidth(width);
    // With all eight places taken, the oldest entry is overwritten; unused ones hold the least int
    // as their width.
    heights_[next_] = Height{width, height};
    next_ = (next_ + 1) % heights_.size();
    return height;
}

void WrappedLabel::changeEvent(QEvent* event) {
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::ApplicationFontChange:
    case QEvent::StyleChange:
    case QEvent::ContentsRectChange:
    case QEvent::LayoutDirectionChange:
    case QEvent::ScreenChangeInternal:
        forget();
        break;
    default:
        break;
    }
    QLabel::changeEvent(event);
}

}  // namespace thalassix
