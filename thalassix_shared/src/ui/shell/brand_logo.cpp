/*
 * Draws the logo in fixed design units and scales it to the height asked for. The width follows
 * from the measured word, so sizing and painting share one font setup and one word start. The
 * pixmap and the widget both take their size from the same function and hand a rectangle of that
 * size to one painting routine, which leaves the painter's state as it found it.
 */
#include "ui/shell/brand_logo.h"

#include "ui/theme.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace thalassix {
namespace {

// The logo's design: 96 units high, the mark an 80-unit square, the word after it.
constexpr double kDesignHeight = 96.0;
constexpr double kWordStart = 105.0;
constexpr double kBaseline = 72.0;
constexpr double kWordPixels = 57.0;

QFont wordFont() {
    initAssets();
    QFont font(interfaceFontFamily());
    font.setPixelSize(int(kWordPixels));
    font.setWeight(QFont::DemiBold);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// The logo's width in design units.
double designWidth() {
    // The last 8 units are free space to the right of the word.
    return kWordStart + QFontMetricsF(wordFont()).horizontalAdvance(QStringLiteral("Thalassix")) + 8;
}

// One wave across the mark: a sine period of 56 units from x 14, its crest at `crest`.
QPainterPath wave(double crest) {
    QPainterPath path;
    constexpr double kPi = 3.14159265358979323846;
    for (int i = 0; i <= 48; ++i) {
        const double x = 14.0 + 60.0 * i / 48;
        // The sine is subtracted because y grows downwards: for crest 22 the line starts at y 29,
        // rises to 22 at x 28 and falls to 36 at x 56.
        const double y = crest + 7.0 - 7.0 * std::sin(2 * kPi * (x - 14.0) / 56.0);
        if (i == 0)
            path.moveTo(x, y);
        else
            path.lineTo(x, y);
    }
    return path;
}

}  // namespace

// Rounded up so that the word's end is not cut off by a fraction of a pixel.
QSize brandLogoSize(int height) { return QSize(int(std::ceil(designWidth() * height / kDesignHeight)), height); }

void paintBrandLogo(QPainter& painter, const QRectF& area, bool dark) {
    const QColor mark = dark ? QColor(0x9e, 0xca, 0xff) : QColor(0x0b, 0x4f, 0x8a);
    const QColor waves = dark ? QColor(0x06, 0x2a, 0x4f) : QColor(Qt::white);
    const QColor word = dark ? QColor(0xe3, 0xea, 0xf3) : QColor(0x0a, 0x1f, 0x33);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(area.topLeft());
    // One scale for both axes keeps the proportions: an area 48 high gives 0.5, so the mark
    // becomes 40 wide.
    const double scale = area.height() / kDesignHeight;
    painter.scale(scale, scale);

    painter.setPen(Qt::NoPen);
    painter.setBrush(mark);
    painter.drawRoundedRect(QRectF(5, 8, 80, 80), 18, 18);
    QPen line(waves, 6.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(line);
    painter.setBrush(Qt::NoBrush);
    for (const double crest : {22.0, 40.0, 58.0}) painter.drawPath(wave(crest));

    // The word as outlines, so that it scales with the mark rather than with the font's hinting.
    QPainterPath text;
    text.addText(QPointF(kWordStart, kBaseline), wordFont(), QStringLiteral("Thalassix"));
    painter.setPen(Qt::NoPen);
    painter.setBrush(word);
    painter.drawPath(text);
    painter.restore();
}

QPixmap brandLogo(int height, qreal devicePixelRatio, bool dark) {
    const QSize logical = brandLogoSize(height);
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    QPixmap pixmap(QSize(int(std::ceil(logical.width() * ratio)), int(std::ceil(logical.height() * ratio))));
    // Set before the painter opens, so that painting uses logical units: height 32 at ratio 1.5
    // fills 48 real pixels.
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paintBrandLogo(painter, QRectF(QPointF(0, 0), QSizeF(logical)), dark);
    return pixmap;
}

BrandLogo::BrandLogo(int height, bool dark, QWidget* parent) : QWidget(parent), height_(height), dark_(dark) {
    // The height stays at the size hint; a layout may only widen the widget.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Thalassix"));
}

QSize BrandLogo::sizeHint() const { return brandLogoSize(height_); }

void BrandLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QSize logo = brandLogoSize(height_);
    // Centred in what the layout gives it.
    const QPointF at((width() - logo.width()) / 2.0, (height() - logo.height()) / 2.0);
    paintBrandLogo(painter, QRectF(at, QSizeF(logo)), dark_);
}

}  // namespace thalassix
