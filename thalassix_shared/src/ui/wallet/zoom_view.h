#pragma once
// A zoomable, pannable picture on black for the full-screen presentation. It
// shows one image fitted into its space; zooming past the image's resolution
// asks its owner for a sharper one (decoded or rendered again), never beyond
// the source's own size.

#include <QImage>
#include <QPointF>
#include <QSize>
#include <QTimer>
#include <QWidget>

namespace thalassix {

class ZoomView : public QWidget {
    Q_OBJECT
public:
    static constexpr double kMaxZoom = 8.0;

    explicit ZoomView(QWidget* parent = nullptr);

    // The picture and the size in pixels of its source at full resolution (invalid: keep the last one).
    void setImage(QImage image, QSize natural);
    const QImage& image() const { return image_; }
    // 1 fits the picture into the view.
    double zoom() const { return zoom_; }
    void setZoom(double zoom);
    // Back to the fitted picture, centred.
    void reset();
    // The picture's rectangle in the view at the current zoom and pan.
    QRectF pictureRect() const;

signals:
    // The picture is shown larger than the pixels it has: this many device pixels would be sharp.
    void resolutionWanted(QSize devicePixels);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void zoomAround(double zoom, QPointF anchor);
    void clampPan();
    void checkResolution();

    QImage image_;
    QSize natural_;
    double zoom_ = 1.0;
    QPointF pan_;
    QPointF dragFrom_;
    bool dragging_ = false;
    QTimer sharpen_;  // debounces the requests for a sharper picture
};

}  // namespace thalassix
