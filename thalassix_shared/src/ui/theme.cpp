#include "ui/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QStyleFactory>
#include <QTranslator>

#include <memory>

// The resources live in a static library: referencing them here keeps the linker from dropping them.
static void initThalassixResources() { Q_INIT_RESOURCE(thalassix); }

namespace thalassix {
void initAssets() {
    static const bool done = (initThalassixResources(), true);
    (void)done;
}
}  // namespace thalassix

namespace thalassix {
namespace {

bool& fontLoaded() {
    static bool loaded = false;
    return loaded;
}

}  // namespace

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

QString interfaceFontFamily() { return QStringLiteral("Barlow"); }

bool loadInterfaceFont() {
    if (fontLoaded()) return true;
    initAssets();
    bool all = true;
    for (const char* file : {"barlow_regular.ttf", "barlow_medium.ttf", "barlow_semibold.ttf", "barlow_bold.ttf"}) {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(":/thalassix/fonts/") + QLatin1String(file));
        all = all && id >= 0;
    }
    fontLoaded() = all;
    return all;
}

void applyTheme(platform::Brightness brightness) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!app) return;
    static bool fusion = false;
    if (!fusion) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        fusion = true;
    }
    const platform::ColorScheme scheme = themeScheme(brightness);
    QApplication::setPalette(platform::paletteFromScheme(scheme));
    app->setStyleSheet(platform::styleSheetFromScheme(scheme));
    if (fontLoaded()) {
        QFont font = QApplication::font();
        if (font.family() != interfaceFontFamily()) {
            font.setFamily(interfaceFontFamily());
            QApplication::setFont(font);
        }
    }
}

bool applyToolkitLanguage(bool german) {
    static std::unique_ptr<QTranslator> translator;
    if (!german) {
        if (translator) QCoreApplication::removeTranslator(translator.get());
        translator.reset();
        return true;
    }
    if (translator) return true;
    auto fresh = std::make_unique<QTranslator>();
    if (!fresh->load(QStringLiteral("qtbase_de"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return false;
    QCoreApplication::installTranslator(fresh.get());
    translator = std::move(fresh);
    return true;
}

}  // namespace thalassix
