// The presentation's zoom view: wheel, double click and the keys + - 0 zoom,
// dragging and the arrow keys pan; the picture never leaves the view entirely.

#include "ui/wallet/zoom_view.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace thalassix {

// Draws one picture on black and turns wheel, mouse and keys into two values: zoom_, a factor on
// the fitted size, and pan_, the offset of the picture's centre from the view's centre in view
// pixels. pictureRect derives the drawn rectangle from both and from natural_, not from image_, so
// a sharper image of the same source replaces a coarse one without a jump. Changes of zoom, image
// or view size restart sharpen_; its timeout may emit resolutionWanted, which the owner answers
// through setImage.
ZoomView::ZoomView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("zoom_view"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setMinimumSize(64, 64);
    sharpen_.setSingleShot(true);
    sharpen_.setInterval(120);
    connect(&sharpen_, &QTimer::timeout, this, [this] {
        const QRectF shown = pictureRect();
        const double ratio = devicePixelRatioF();
        const QSize wanted(int(std::ceil(shown.width() * ratio)), int(std::ceil(shown.height() * ratio)));
        // The cap at the source's size ends the requests: a 4000x3000 source shown at 3200x2400
        // with ratio 2 wants 6400x4800 but asks for 4000x3000, and once that is set nothing more
        // is asked.
        const QSize capped = wanted.boundedTo(natural_);
        // Only a clearly sharper picture is worth another decode.
        if (capped.width() > image_.width() * 1.05 || capped.height() > image_.height() * 1.05)
            emit resolutionWanted(capped);
    });
}

void ZoomView::setImage(QImage image, QSize natural) {
    image_ = std::move(image);
    if (natural.isValid())
        natural_ = natural;
    else if (!natural_.isValid())
        natural_ = image_.size();
    clampPan();
    update();
    checkResolution();
}

void ZoomView::setZoom(double zoom) { zoomAround(zoom, rect().center()); }

void ZoomView::reset() {
    zoom_ = 1.0;
    pan_ = QPointF();
    update();
}

QRectF ZoomView::pictureRect() const {
    if (natural_.isEmpty() || width() <= 0 || height() <= 0) return {};
    // The smaller ratio lets both sides fit: 4000x3000 in a 1000x600 view gives min(0.25, 0.2) =
    // 0.2, so 800x600 at zoom 1.
    const double fit = std::min(width() / double(natural_.width()), height() / double(natural_.height()));
    const QSizeF size(natural_.width() * fit * zoom_, natural_.height() * fit * zoom_);
    const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + pan_;
    return QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height());
}

void ZoomView::zoomAround(double zoom, QPointF anchor) {
    zoom = std::clamp(zoom, 1.0, kMaxZoom);
    if (zoom == zoom_) return;
    // The point under the anchor stays where it is.
    const QPointF centre = QPointF(width() / 2.0, height() / 2.0) + pan_;
    const double factor = zoom / zoom_;
    // With a view 800 wide, no pan and the anchor at 600, going from zoom 1 to 2 gives 600 + (400
    // - 600) * 2 - 400 = -200.
    pan_ = anchor + (centre - anchor) * factor - QPointF(width() / 2.0, height() / 2.0);
    zoom_ = zoom;
    clampPan();
    update();
    checkResolution();
}

void ZoomView::clampPan() {
    const QRectF shown = pictureRect();
    if (shown.isEmpty()) return;
    // Half the overhang is the furthest the picture can move before its edge comes inside the
    // view: 1600 in a view of 1000 allows 300 either way. A side that fits gets 0 and stays
    // centred.
    const double maxX = std::max(0.0, (shown.width() - width()) / 2.0);
    const double maxY = std::max(0.0, (shown.height() - height()) / 2.0);
    pan_.setX(std::clamp(pan_.x(), -maxX, maxX));
    pan_.setY(std::clamp(pan_.y(), -maxY, maxY));
}

void ZoomView::checkResolution() {
    // Starting a running timer restarts it, so a burst of wheel steps leads to one check after the
    // last.
    if (!image_.isNull()) sharpen_.start();
}

void ZoomView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (image_.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(pictureRect(), image_);
}

void ZoomView::wheelEvent(QWheelEvent* event) {
    // A wheel notch reports 120; finer devices give fractions, which pow takes as partial steps.
    const double steps = event->angleDelta().y() / 120.0;
    zoomAround(zoom_ * std::pow(1.25, steps), event->position());
    event->accept();
}

void ZoomView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    dragging_ = true;
    dragFrom_ = event->position();
    setCursor(Qt::ClosedHandCursor);
}

void ZoomView::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) return;
    pan_ += event->position() - dragFrom_;
    // Moving the start along even when the pan is clamped lets the picture follow at once when the
    // drag turns back.
    dragFrom_ = event->position();
    clampPan();
    update();
}

void ZoomView::mouseReleaseEvent(QMouseEvent*) {
    dragging_ = false;
    unsetCursor();
}

void ZoomView::mouseDoubleClickEvent(QMouseEvent* event) { zoomAround(zoom_ > 1.0 ? 1.0 : 3.0, event->position()); }

void ZoomView::keyPressEvent(QKeyEvent* event) {
    const QPointF centre = rect().center();
    switch (event->key()) {
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        zoomAround(zoom_ * 1.25, centre);
        break;
    case Qt::Key_Minus:
        zoomAround(zoom_ / 1.25, centre);
        break;
    case Qt::Key_0:
        reset();
        break;
    case Qt::Key_Left:
    case Qt::Key_Right:
    case Qt::Key_Up:
    case Qt::Key_Down: {
        // At the fitted size there is nothing to pan, so the base class ignores the key and a
        // parent can use it.
        if (zoom_ <= 1.0) return QWidget::keyPressEvent(event);
        const double step = 48;
        const int key = event->key();
        pan_ += QPointF(key == Qt::Key_Left    ? step
                        : key == Qt::Key_Right ? -step
                                               : 0,
                        key == Qt::Key_Up     ? step
                        : key == Qt::Key_Down ? -step
                                              : 0);
        clampPan();
        update();
        break;
    }
    default:
        QWidget::keyPressEvent(event);
    }
}

void ZoomView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // pan_ is in view pixels and does not scale with the view, so its old value may lie outside
    // the new limits.
    clampPan();
    checkResolution();
}

}  // namespace thalassix
