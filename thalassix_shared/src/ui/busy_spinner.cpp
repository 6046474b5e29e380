#include "ui/busy_spinner.h"

#include <QPainter>
#include <QPen>

namespace thalassix {

BusySpinner::BusySpinner(int diameter, QWidget* parent) : QWidget(parent), diameter_(diameter) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 6) % 360;
        update();
    });
}

QSize BusySpinner::sizeHint() const { return {diameter_, diameter_}; }

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = qMax<qreal>(2.0, diameter_ / 10.0);
    // Always in the active accent: inside a disabled (busy) button the disabled one is all but invisible.
    QPen pen(palette().color(QPalette::Active, QPalette::Highlight), stroke, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    const QRectF box(stroke / 2, stroke / 2, diameter_ - stroke, diameter_ - stroke);
    // Qt counts angles counter-clockwise in sixteenths of a degree.
    painter.drawArc(box, -angle_ * 16, 270 * 16);
}

void BusySpinner::showEvent(QShowEvent* event) {
    timer_.start();
    QWidget::showEvent(event);
}

void BusySpinner::hideEvent(QHideEvent* event) {
    timer_.stop();
    QWidget::hideEvent(event);
}

}  // namespace thalassix
