/*
 * Turns a brightness into colours for the whole application: fixed seed and surface colours become
 * a scheme, and the scheme becomes the palette and the style sheet. A proxy over Fusion paints
 * combo boxes and check indicators from the palette in the style option, so a change of brightness
 * recolours them without a new style. The font has to be loaded before the theme is applied, as
 * both share one flag and an unset flag leaves the font alone. The toolkit's language is separate
 * state, a single translator kept alive between calls.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QComboBox>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QLocale>
#include <QTranslator>

#include <algorithm>
#include <memory>

// The resources live in a static library: referencing them here keeps the linker from dropping them.
static void initThalassixResources() { Q_INIT_RESOURCE(thalassix); }

namespace thalassix {
void initAssets() {
    // The static's initialiser runs once however often this is called; the comma operator gives
    // the void call a value to store. The wrapper it calls sits at global scope because
    // Q_INIT_RESOURCE does not work inside a namespace.
    static const bool done = (initThalassixResources(), true);
    (void)done;
}
}  // namespace thalassix

namespace thalassix {
namespace {

// Set by loadInterfaceFont and read by applyTheme, so the application is not switched to a family
// that was not registered.
bool& fontLoaded() {
    static bool loaded = false;
    return loaded;
}

// Fusion with check boxes, radio buttons and combo boxes drawn from the
// palette's roles, so their outlines keep their contrast on dark surfaces too
// and a combo box looks like the text fields beside it.
class IndicatorStyle : public QProxyStyle {
public:
    // QProxyStyle takes ownership of the base style.
    explicit IndicatorStyle(QStyle* base) : QProxyStyle(base) {}

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override {
        // The cast gives null when the option is of another type, and the base style then draws
        // the control.
        const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
        if (control != CC_ComboBox || !combo) {
            QProxyStyle::drawComplexControl(control, option, painter, widget);
            return;
        }
        const QPalette& pal = option->palette;
        const bool enabled = option->state & State_Enabled;
        const bool focused = option->state & State_HasFocus;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const qreal width = focused && enabled ? 2.0 : 1.0;
        QColor border = focused ? pal.color(QPalette::Highlight) : pal.color(QPalette::Dark);
        if (!enabled) border = pal.color(QPalette::Disabled, QPalette::Highlight);
        painter->setPen(QPen(border, width));
        painter->setBrush(pal.color(QPalette::Midlight));
        // A pen is centred on its path, so the rectangle shrinks by half the pen's width: 1 for a
        // line of 2, 0.5 for a line of 1. Without this the outer half of the line would fall
        // outside the control.
        const qreal inset = width / 2.0;
        painter->drawRoundedRect(QRectF(option->rect).adjusted(inset, inset, -inset, -inset), 4, 4);
        // The drop-down arrow: a small triangle in the field's secondary text colour.
        const QRect arrow = subControlRect(CC_ComboBox, option, SC_ComboBoxArrow, widget);
        const QPointF centre = QRectF(arrow).center();
        const qreal half = 4.5;
        QPainterPath triangle;
        // Two corners 9 apart lie 2.25 above the centre and the tip lies 3.25 below it, which
        // makes the arrow 5.5 high.
        triangle.moveTo(centre.x() - half, centre.y() - half / 2.0);
        triangle.lineTo(centre.x() + half, centre.y() - half / 2.0);
        triangle.lineTo(centre.x(), centre.y() + half / 2.0 + 1.0);
        triangle.closeSubpath();
        painter->setPen(Qt::NoPen);
        painter->setBrush(enabled ? pal.color(QPalette::PlaceholderText)
                                  : pal.color(QPalette::Disabled, QPalette::Text));
        painter->drawPath(triangle);
        painter->restore();
    }

    // A wheel turned over a form scrolls the form. A combo box takes the wheel only while it has the
    // focus, and the wheel no longer gives it the focus, so scrolling past a field never changes it.
    void polish(QWidget* widget) override {
        QProxyStyle::polish(widget);
        if (!qobject_cast<QComboBox*>(widget)) return;
        // Other policies, such as one that refuses the focus, stay as they are.
        if (widget->focusPolicy() == Qt::WheelFocus) widget->setFocusPolicy(Qt::StrongFocus);
        // Polishing a widget again does not double the filter: Qt moves an installed filter
        // instead of adding it twice.
        widget->installEventFilter(this);
    }
    void unpolish(QWidget* widget) override {
        if (qobject_cast<QComboBox*>(widget)) widget->removeEventFilter(this);
        QProxyStyle::unpolish(widget);
    }
    using QProxyStyle::polish;
    using QProxyStyle::unpolish;

    bool eventFilter(QObject* watched, QEvent* event) override {
        // The widget check has to come before the cast, since a filter receives plain QObjects.
        if (event->type() == QEvent::Wheel && watched->isWidgetType() && !static_cast<QWidget*>(watched)->hasFocus()) {
            // Both steps are needed: returning true keeps the event from the combo box, and
            // leaving it unaccepted makes Qt offer it to the parent widget.
            event->ignore();  // on to the form around it
            return true;
        }
        return QProxyStyle::eventFilter(watched, event);
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& size,
                           const QWidget* widget) const override {
        QSize result = QProxyStyle::sizeFromContents(type, option, size, widget);
        // Ten more than Fusion's height, but at least 34: a height of 22 becomes 34, one of 28
        // becomes 38.
        if (type == CT_ComboBox) result.setHeight(std::max(result.height() + 10, 34));
        return result;
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override {
        if (control != CC_ComboBox) return QProxyStyle::subControlRect(control, option, sub, widget);
        const QRect frame = option->rect;
        const int arrowWidth = 28;
        // The rectangles are written for left-to-right and mirrored within the frame by
        // visualRect. In a frame 200 wide starting at 0 the arrow's box begins at 199 - 28 = 171,
        // and right-to-left it moves to the left edge.
        switch (sub) {
        case SC_ComboBoxArrow:
            return visualRect(option->direction, frame,
                              QRect(frame.right() - arrowWidth, frame.top(), arrowWidth, frame.height()));
        case SC_ComboBoxEditField:
            return visualRect(option->direction, frame, frame.adjusted(10, 2, -arrowWidth, -2));
        default:
            return QProxyStyle::subControlRect(control, option, sub, widget);
        }
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element != PE_IndicatorCheckBox && element != PE_IndicatorRadioButton) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        const QPalette& pal = option->palette;
        const bool enabled = option->state & State_Enabled;
        // A partly checked box counts as on, so it is filled like a checked one; a dash instead of
        // a tick tells them apart further down.
        const bool on = option->state & (State_On | State_NoChange);
        QColor accent = on ? pal.color(QPalette::Highlight) : pal.color(QPalette::PlaceholderText);
        if (!enabled) accent = pal.color(QPalette::Disabled, QPalette::Text);
        // The largest centred square with a margin of 1: an option of 20 by 16 gives a side of 14,
        // shifted by 3 across and 1 down.
        const qreal side = std::min(option->rect.width(), option->rect.height()) - 2.0;
        const QRectF box(option->rect.x() + (option->rect.width() - side) / 2.0,
                         option->rect.y() + (option->rect.height() - side) / 2.0, side, side);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (element == PE_IndicatorRadioButton) {
            painter->setPen(QPen(accent, 2.0));
            painter->setBrush(Qt::NoBrush);
            // Moved in by half the pen's width, so the ring's outer edge meets the square.
            painter->drawEllipse(box.adjusted(1, 1, -1, -1));
            if (on) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(accent);
                // The radius is a quarter of the side, so the dot is half as wide as the square.
                painter->drawEllipse(box.center(), side * 0.25, side * 0.25);
            }
        } else if (!on) {
            painter->setPen(QPen(accent, 2.0));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(box.adjusted(1, 1, -1, -1), 2, 2);
        } else {
            painter->setPen(Qt::NoPen);
            painter->setBrush(accent);
            painter->drawRoundedRect(box, 2, 2);
            // The mark's width follows the box, 2 for a side of 16. When disabled it takes the
            // Base colour, because the fill is then the disabled text colour.
            painter->setPen(QPen(enabled ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Base), side / 8.0,
                                 Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            if (option->state & State_NoChange) {
                painter->drawLine(QPointF(box.left() + side * 0.25, box.center().y()),
                                  QPointF(box.right() - side * 0.25, box.center().y()));
            } else {
                QPainterPath mark;
                // The tick's three points are fractions of the side, so it keeps its shape at
                // other indicator sizes.
                mark.moveTo(box.left() + side * 0.22, box.top() + side * 0.52);
                mark.lineTo(box.left() + side * 0.42, box.top() + side * 0.72);
                mark.lineTo(box.left() + side * 0.78, box.top() + side * 0.32);
                painter->drawPath(mark);
            }
        }
        painter->restore();
    }
};

}  // namespace

// The comparison is exact and case-sensitive: "Dark" gives System, not Dark.
ThemeMode themeModeFor(const QString& setting) {
    if (setting == QLatin1String("light")) return ThemeMode::Light;
    if (setting == QLatin1String("dark")) return ThemeMode::Dark;
    return ThemeMode::System;
}

QColor themeSeed(platform::Brightness brightness) {
    return brightness == platform::Brightness::Light ? QColor(0, 126, 156) : QColor(25, 204, 227);
}

QColor themeSurface(platform::Brightness brightness) {
    return brightness == platform::Brightness::Light ? QColor(237, 241, 244) : QColor(10, 22, 34);
}

platform::ColorScheme themeScheme(platform::Brightness brightness) {
    const QColor seed = themeSeed(brightness);
    return platform::schemeFromSeed(seed, brightness, seed, themeSurface(brightness));
}

// Has to equal the family name inside the bundled files, since Qt looks the registered fonts up by
// it.
QString interfaceFontFamily() { return QStringLiteral("Barlow"); }

bool loadInterfaceFont() {
    // After a success later calls cost nothing; after a failure the flag stays false and the next
    // call tries the four files again.
    if (fontLoaded()) return true;
    initAssets();
    bool all = true;
    for (const char* file : {"barlow_regular.ttf", "barlow_medium.ttf", "barlow_semibold.ttf", "barlow_bold.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/thalassix/fonts/") + QLatin1String(file));
        // Qt returns -1 for a file it cannot register. The loop carries on after one, so the
        // remaining weights are still tried, but the result is false.
        all = all && id >= 0;
    }
    fontLoaded() = all;
    return all;
}

void applyTheme(platform::Brightness brightness) {
    // Null before an application exists or when it is not a QApplication; there is nothing to
    // style then.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    static bool fusion = false;
    // The style is installed once and then belongs to the application. Later calls replace the
    // palette and the style sheet.
    if (!fusion) {
        QApplication::setStyle(new IndicatorStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
        fusion = true;
    }
    const platform::ColorScheme scheme = themeScheme(brightness);
    QApplication::setPalette(platform::paletteFromScheme(scheme));
    app->setStyleSheet(platform::styleSheetFromScheme(scheme));
    if (fontLoaded()) {
        // Starts from the current font and changes just the family, which keeps the size. The
        // comparison avoids setting a font that is already in place.
        QFont font = QApplication::font();
        if (font.family() != interfaceFontFamily()) {
            font.setFamily(interfaceFontFamily());
            QApplication::setFont(font);
        }
    }
}

QLocale interfaceLocale(bool german) {
    // The platform's own locale where it speaks the interface's language (keeping, say, an
    // Austrian or British way of writing dates), else the language's main one.
    const QLocale::Language language = german ? QLocale::German : QLocale::English;
    const QLocale platform = QLocale::system();
    // With German asked for, a system set to de_AT keeps de_AT; with English asked for, a French
    // system gets en_US.
    if (platform.language() == language) return platform;
    return german ? QLocale(QLocale::German, QLocale::Germany) : QLocale(QLocale::English, QLocale::UnitedStates);
}

bool applyToolkitLanguage(bool german) {
    // Null means that no German texts are installed. Qt does not take ownership of a translator,
    // so it has to outlive this call.
    static std::unique_ptr<QTranslator> translator;
    // Dialogs made from now on (Qt's own file dialog among them) write dates and numbers so.
    QLocale::setDefault(interfaceLocale(german));
    if (!german) {
        // Taken out of the application before it is destroyed.
        if (translator) QCoreApplication::removeTranslator(translator.get());
        translator.reset();
        return true;
    }
    // A repeated request for German does not install a second translator.
    if (translator) return true;
    auto fresh = std::make_unique<QTranslator>();
    // On failure the static stays null, so a later call tries again; the default locale has
    // already been changed by then.
    if (!fresh->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
    QCoreApplication::installTranslator(fresh.get());
    translator = std::move(fresh);
    return true;
}

}  // namespace thalassix
