#pragma once
// The brand's logo, drawn from its shapes: the mark (three waves on a rounded square) and the
// word "Thalassix" in the interface font, sharp at every pixel ratio, as the text beside it is.

#include <QPixmap>
#include <QSize>
#include <QWidget>

class QPainter;
class QRectF;

namespace thalassix {

// The logo's size at a height.
QSize brandLogoSize(int height);
// Draws the logo into `area` (its height decides the size, its left edge the start).
void paintBrandLogo(QPainter& painter, const QRectF& area, bool dark);
// The logo `height` pixels high as a pixmap for a screen of `devicePixelRatio`: drawn at the
// screen's own resolution, not scaled up from fewer pixels.
QPixmap brandLogo(int height, qreal devicePixelRatio, bool dark);

// The logo as a widget: it draws at the pixel ratio of the screen it is on.
class BrandLogo : public QWidget {
public:
    BrandLogo(int height, bool dark, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int height_;
    bool dark_;
};

}  // namespace thalassix
