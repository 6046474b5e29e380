// Icons drawn from the bundled icon font, crisp at every pixel ratio because
// the engine paints the glyph for the size it is asked for.

#include "ui/shell/icons.h"

#include <QApplication>
#include <QFontDatabase>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include "ui/theme.h"

namespace thalassix {
namespace {

QString& iconFamily() {
    static QString family;
    return family;
}

class GlyphEngine : public QIconEngine {
public:
    GlyphEngine(Glyph glyph, QColor color) : glyph_(glyph), color_(color) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override {
        QColor color = color_;
        const QPalette palette = QApplication::palette();
        if (mode == QIcon::Disabled) {
            color = palette.color(QPalette::Disabled, QPalette::WindowText);
        } else if (!color.isValid()) {
            color = mode == QIcon::Selected ? palette.color(QPalette::HighlightedText)
                                            : palette.color(QPalette::WindowText);
        }
        painter->save();
        painter->setRenderHint(QPainter::TextAntialiasing);
        painter->setPen(color);
        painter->setFont(iconFont(std::min(rect.width(), rect.height())));
        painter->drawText(rect, Qt::AlignCenter, glyphText(glyph_));
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state, qreal scale) override {
        // An icon asked for at no size (a button or field not laid out yet) has nothing to paint; a
        // painter on the empty pixmap would only warn that the device has no paint engine.
        if ((size * scale).isEmpty()) return QPixmap();
        QPixmap pixmap(size * scale);
        pixmap.fill(Qt::transparent);
        pixmap.setDevicePixelRatio(scale);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QIconEngine* clone() const override { return new GlyphEngine(glyph_, color_); }

private:
    Glyph glyph_;
    QColor color_;
};

}  // namespace

bool loadIconFont() {
    if (!iconFamily().isEmpty()) return true;
    initAssets();
    const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/thalassix/fonts/material_icons_regular.ttf"));
    if (id < 0) return false;
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) return false;
    iconFamily() = families.front();
    return true;
}

QIcon glyphIcon(Glyph glyph, QColor color) { return QIcon(new GlyphEngine(glyph, color)); }

QString glyphText(Glyph glyph) { return QString(QChar(static_cast<char16_t>(glyph))); }

QFont iconFont(int pixelSize) {
    loadIconFont();
    QFont font(iconFamily());
    font.setPixelSize(std::max(1, pixelSize));
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

}  // namespace thalassix
