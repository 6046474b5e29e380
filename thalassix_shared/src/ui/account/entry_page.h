#pragma once
// The frame the account screens share: a page that scrolls when the window is
// too low, with one centred column at most 430 pixels wide, and the button
// looks of those screens (filled, outlined, text).

#include "color_scheme/color_scheme.h"

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <initializer_list>
#include <vector>

namespace thalassix {

inline constexpr int kEntryColumnWidth = 430;

// Fills `page` with the scrolling frame and gives the column's layout. The column stands in the
// middle of the page's height.
QVBoxLayout* buildEntryColumn(QWidget* page);

// Places the column of `buildEntryColumn` so that its widgets, all but `leftOut` (whether shown or
// not), would stand in the middle of the page's height: parts of the column that come and go (a
// second mode's fields, an error line) never move what stands above them.
void anchorEntryColumn(QVBoxLayout* column, std::initializer_list<const QWidget*> leftOut);

// A title in the headline style.
QLabel* entryHeadline(const QString& text, QWidget* parent);
// A wrapping body text.
QLabel* entryText(const QString& text, QWidget* parent);
// The error line in the scheme's error colour (hidden while empty).
QLabel* entryErrorLine(const platform::ColorScheme& scheme, QWidget* parent);

void makeFilledButton(QPushButton* button);
void makeOutlinedButton(QPushButton* button, const platform::ColorScheme& scheme);
void makeTextButton(QPushButton* button, const platform::ColorScheme& scheme);

}  // namespace thalassix
