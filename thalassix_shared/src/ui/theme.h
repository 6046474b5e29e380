#pragma once
// The look of the application: the colour schemes of both brightnesses, the
// interface font and the toolkit's own German texts.

#include "color_scheme/color_scheme.h"

#include <QLocale>
#include <QString>

namespace thalassix {

// The theme mode of the "theme" setting: "light", "dark", anything else follows the platform.
enum class ThemeMode { Light, Dark, System };
ThemeMode themeModeFor(const QString& setting);

// The seed (also the primary) and the surface (also the page background) of each brightness.
QColor themeSeed(platform::Brightness brightness);
QColor themeSurface(platform::Brightness brightness);

// The theme builder: the colour scheme of one brightness.
platform::ColorScheme themeScheme(platform::Brightness brightness);

// Makes the application's bundled assets (fonts, logos, the region package) reachable under ":/thalassix".
void initAssets();

// The interface font's family name.
QString interfaceFontFamily();

// Registers the bundled interface font; false when a font file could not be loaded.
bool loadInterfaceFont();

// Sets the Fusion style, the palette, the style sheet and the interface font
// (when loaded) of the running application for one brightness.
void applyTheme(platform::Brightness brightness);

// The locale of the interface's language: the platform's when it speaks that language, else
// German as in Germany or English as in the United States.
QLocale interfaceLocale(bool german);

// Sets the application's default locale to `interfaceLocale(german)`, and installs the
// toolkit's own German texts (dialog buttons, context menus) when `german`, removes them
// otherwise; false when German was asked for and the translation could not be loaded.
bool applyToolkitLanguage(bool german);

}  // namespace thalassix
