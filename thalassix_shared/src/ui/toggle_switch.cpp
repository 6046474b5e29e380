// The switch's look: track and thumb in the palette's roles, a ring while it has the focus.

#include "ui/toggle_switch.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace thalassix {
namespace {

constexpr qreal kSwitchTrackWidth = 40;
constexpr qreal kSwitchTrackHeight = 22;
constexpr qreal kSwitchRing = 3;    // room around the track for the focus ring
constexpr int kSwitchTextGap = 10;  // between the track and the text

}  // namespace

ToggleSwitch::ToggleSwitch(const QString& text, QWidget* parent) : QAbstractButton(parent) {
    setText(text);
    setCheckable(true);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const int track = int(kSwitchTrackWidth + 2 * kSwitchRing);
    const int textWidth = text().isEmpty() ? 0 : kSwitchTextGap + metrics.horizontalAdvance(text());
    return {track + textWidth, std::max(int(kSwitchTrackHeight + 2 * kSwitchRing), metrics.height() + 4)};
}

QSize ToggleSwitch::minimumSizeHint() const {
    // Narrower than its text, the switch elides the text rather than pushing the form wider.
    return {int(kSwitchTrackWidth + 2 * kSwitchRing), sizeHint().height()};
}

bool ToggleSwitch::event(QEvent* event) {
    // The hover halo follows the pointer.
    if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
    return QAbstractButton::event(event);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool on = isChecked();
    const bool enabled = isEnabled();
    // Disabled, the whole switch fades as the other controls' content does.
    if (!enabled) painter.setOpacity(0.38);
    const auto colour = [&pal](QPalette::ColorRole role) { return pal.color(QPalette::Active, role); };

    const qreal top = (height() - kSwitchTrackHeight) / 2.0;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const qreal left = rtl ? width() - kSwitchRing - kSwitchTrackWidth : kSwitchRing;
    const QRectF track(left, top, kSwitchTrackWidth, kSwitchTrackHeight);
    const qreal radius = kSwitchTrackHeight / 2.0;

    if (hasFocus()) {
        painter.setPen(QPen(colour(QPalette::Highlight), 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(track.adjusted(-2.5, -2.5, 2.5, 2.5), radius + 2.5, radius + 2.5);
    }
    if (on) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour(QPalette::Highlight));
    } else {
        painter.setPen(QPen(colour(QPalette::Dark), 2.0));
        painter.setBrush(colour(QPalette::Midlight));
    }
    painter.drawRoundedRect(on ? track : track.adjusted(1, 1, -1, -1), radius, radius);

    // The thumb grows a little while on, as a switch's thumb does once it has moved across.
    const qreal thumb = on ? kSwitchTrackHeight - 6 : kSwitchTrackHeight - 10;
    const bool atEnd = on != rtl;
    const qreal centreX = atEnd ? track.right() - radius : track.left() + radius;
    const QPointF centre(centreX, track.center().y());
    if (enabled && (underMouse() || isDown())) {
        QColor halo = on ? colour(QPalette::Highlight) : colour(QPalette::WindowText);
        halo.setAlphaF(isDown() ? 0.16 : 0.08);
        painter.setPen(Qt::NoPen);
        painter.setBrush(halo);
        painter.drawEllipse(centre, radius + 2, radius + 2);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(on ? colour(QPalette::HighlightedText) : colour(QPalette::Dark));
    painter.drawEllipse(centre, thumb / 2.0, thumb / 2.0);

    if (text().isEmpty()) return;
    painter.setPen(colour(QPalette::WindowText));
    const int textLeft = int(kSwitchTrackWidth + 2 * kSwitchRing) + kSwitchTextGap;
    const QRect textBox =
        rtl ? QRect(0, 0, width() - textLeft, height()) : QRect(textLeft, 0, width() - textLeft, height());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, textBox.width());
    painter.drawText(textBox, Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::TextSingleLine, shown);
}

}  // namespace thalassix
