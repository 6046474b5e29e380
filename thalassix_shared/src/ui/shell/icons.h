#pragma once
// Icons of the screens: glyphs of the bundled Material Icons font (Apache 2.0),
// drawn at whatever size and pixel ratio they are asked for, in the palette's
// colour for their mode.

#include <QColor>
#include <QIcon>

namespace thalassix {

// Code points of the glyphs the screens use.
enum class Glyph : char16_t {
    Dashboard = 0xE871,
    ExpandMore = 0xE5CF,
    ExpandLess = 0xE5CE,
    Book = 0xEA19,
    Map = 0xE55B,
    Badge = 0xEA67,
    People = 0xE7FC,
    Backpack = 0xF19C,
    Tune = 0xE429,
    Settings = 0xE8B8,
    More = 0xE5D3,
    Add = 0xE145,
    AddCircle = 0xE3BA,
    Waves = 0xE176,
    Event = 0xE878,
    Clock = 0xE8B5,
    WaterDrop = 0xE798,
    ArrowDown = 0xE5DB,
    Search = 0xE8B6,
    Explore = 0xE87A,
    Delete = 0xE872,
    Sync = 0xE627,
    ChevronRight = 0xE5CC,
    CheckCircle = 0xE86C,
    PauseCircle = 0xE1A2,
    CompareArrows = 0xE915,
    Table = 0xE265,
    MoreVert = 0xE5D4,
    Person = 0xE7FD,
    Refresh = 0xE5D5,
    Download = 0xF090,
    Restore = 0xE8B3,
    Close = 0xE5CD,
    Check = 0xE5CA,
    CreditCard = 0xE870,
    PictureAsPdf = 0xE415,
    Star = 0xE838,
    StarBorder = 0xE83A,
    ArrowUpward = 0xE5D8,
    ArrowBack = 0xE5C4,
    ChevronLeft = 0xE5CB,
    Edit = 0xE3C9,
    AttachFile = 0xE226,
    Slideshow = 0xE41B,
    Anchor = 0xF1CD,
    Place = 0xE55F,
    Flag = 0xE153,
    OutlinedFlag = 0xE16E,
    Public = 0xE80B,
    AddLocation = 0xE567,
    ScubaDiving = 0xEBCE,
    DownloadForOffline = 0xF000,
};

// Registers the icon font once; false when it could not be loaded.
bool loadIconFont();

// An icon of the glyph; without `color` it takes the palette's text colour of its mode.
QIcon glyphIcon(Glyph glyph, QColor color = QColor());

// The glyph as a one-character text, for labels set in the icon font.
QString glyphText(Glyph glyph);
// The icon font at a pixel size.
QFont iconFont(int pixelSize);

}  // namespace thalassix
