// The region map view over an opened region and the dialog of its sources and licences.

#include "ui/map/region_map.h"

#include "ui/shell/guarded_dialog.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"

#include "color_scheme/color_scheme.h"
#include "layer/vector_tile_layer.h"
#include "map_view/map_controller.h"
#include "map_view/map_view.h"
#include "map_view/marker_layer.h"
#include "style/theme_reader.h"

#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <cmath>

namespace thalassix {

namespace {

// A value as text: a string as it is, anything else in its JSON form.
QString textForm(const Json& value) {
    // Strings are taken out directly because their JSON form would carry quotation marks and
    // escapes.
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(writeJson(value));
}

// Looks up a field without throwing: null for a non-object or a missing key. A key that holds JSON
// null still gives a valid pointer, so callers test the type too. The pointer refers into `object`
// and must not outlive it.
const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Looks at the `features` array on the place itself. A missing or differently typed field means no
// wreck, and entries that are not strings are ignored.
bool isWreck(const Json& place) {
    const Json* features = member(place, "features");
    if (!features || !features->is_array()) return false;
    return std::any_of(features->begin(), features->end(),
                       [](const Json& f) { return f.is_string() && f.get<std::string>() == "wreck"; });
}

// The manifest's bbox as [west, south, east, north]; zeros when it is not four numbers.
std::array<double, 4> bboxOf(const MapRegion& region) {
    std::array<double, 4> box{0, 0, 0, 0};
    const Json* bbox = member(region.manifest(), "bbox");
    if (!bbox || !bbox->is_array() || bbox->size() != 4) return box;
    for (std::size_t i = 0; i < 4; ++i) {
        // An entry that is not a number leaves only its own slot at 0; the other three keep their
        // values.
        if ((*bbox)[i].is_number()) box[i] = (*bbox)[i].get<double>();
    }
    return box;
}

// Code points that are cast to Glyph where an icon is made: the flag for personal sites, the
// anchor for catalog wrecks, the place mark for other catalog sites, and the last one for the
// zoom-out button.
constexpr char16_t kFlagGlyph = 0xE153;
constexpr char16_t kAnchorGlyph = 0xF1CD;
constexpr char16_t kPlaceGlyph = 0xE55F;
constexpr char16_t kRemoveGlyph = 0xE15B;

QIcon markerIcon(char16_t glyph, const QColor& colour) { return glyphIcon(static_cast<Glyph>(glyph), colour); }

}  // namespace

// Never returns null. A resource that cannot be opened gives an empty theme, just like a style
// that cannot be read, so the caller can use the result without a test.
std::shared_ptr<const vt::Theme> readBuiltinMapStyle() {
    QFile file(QStringLiteral(":/thalassix/map/dive_map_style.json"));
    if (!file.open(QIODevice::ReadOnly)) return std::make_shared<const vt::Theme>();
    try {
        return std::make_shared<const vt::Theme>(vt::ThemeReader().read(parseJson(file.readAll())));
    } catch (...) {
        // A style that does not read draws nothing rather than ending the window.
        return std::make_shared<const vt::Theme>();
    }
}

// ---------------------------------------------------------------------------------------------

DiveRegionMap::DiveRegionMap(MapRegion& region, std::vector<Json> places, bool german, bool ownMode,
                             std::function<void(const Json&)> onPlace, std::function<void()> onAttribution,
                             std::optional<QString> statusText, QWidget* parent)
    : QWidget(parent),
      region_(region),
      places_(std::move(places)),
      german_(german),
      ownMode_(ownMode),
      onPlace_(std::move(onPlace)),
      onAttribution_(std::move(onAttribution)),
      statusText_(std::move(statusText)) {
    // The names follow the manifest's order of west, south, east, north. A box of [34, 27, 35, 28]
    // puts the initial centre at latitude 27.5 and longitude 34.5.
    const auto [west, south, east, north] = bboxOf(region_);
    platform::MapOptions options;
    options.initialCentre = {(south + north) / 2, (west + east) / 2};
    options.initialZoom = kRegionMapInitialZoom;
    options.minZoom = kRegionMapMinZoom;
    options.maxZoom = kRegionMapMaxZoom;
    // The constraint takes south, west, north, east, which differs from the manifest's order; keep
    // this in mind when changing either line.
    options.constraint = platform::CameraConstraint::containCentre({south, west, north, east});

    // Created before the view, which takes it in its constructor. zoomBy() later moves the camera
    // through this same object.
    controller_ = new platform::MapController(this);
    view_ = new platform::MapView(options, controller_, this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    theme_ = readBuiltinMapStyle();
    auto config = std::make_shared<vt::VectorTileLayerConfig>();
    config->theme = theme_;
    config->providers = std::make_shared<const vt::TileProviders>(
        vt::TileProviders::Map{{QStringLiteral("base"), region_.tileProvider()}});
    config->tileOffset = -1;
    // 16 MiB for this cache and 32 MiB for the raster cache below.
    config->memoryCacheBytes = 16777216;
    config->rasterCacheBytes = 33554432;
    config->signatureFlag = true;
    // The view takes ownership through the unique_ptr, and the member is only a plain pointer for
    // later access. The cast is valid because the layer handed over was created with exactly that
    // type.
    tileLayer_ = static_cast<vt::VectorTileLayer*>(view_->addLayer(std::make_unique<vt::VectorTileLayer>(config)));
    markers_ = static_cast<platform::MarkerLayer*>(view_->addLayer(std::make_unique<platform::MarkerLayer>()));

    // The status label, the zoom card and the attribution button are children of the view without
    // a layout, so they float over the map. placeOverlays() gives them their positions.
    status_ = new QLabel(view_);
    status_->setProperty(platform::kCardProperty, true);
    // Lets drags and clicks that start on the label reach the map below it.
    status_->setAttribute(Qt::WA_TransparentForMouseEvents);
    status_->setContentsMargins(12, 8, 12, 8);
    status_->setAutoFillBackground(true);

    zoomCard_ = new QFrame(view_);
    zoomCard_->setProperty(platform::kCardProperty, true);
    zoomCard_->setAutoFillBackground(true);
    auto* zoomLayout = new QVBoxLayout(zoomCard_);
    zoomLayout->setContentsMargins(4, 4, 4, 4);
    zoomLayout->setSpacing(2);
    zoomIn_ = new QToolButton(zoomCard_);
    zoomOut_ = new QToolButton(zoomCard_);
    for (auto* button : {zoomIn_, zoomOut_}) {
        button->setIconSize(QSize(22, 22));
        button->setAutoRaise(true);
        zoomLayout->addWidget(button);
    }
    zoomIn_->setIcon(glyphIcon(Glyph::Add));
    zoomOut_->setIcon(glyphIcon(static_cast<Glyph>(kRemoveGlyph)));
    connect(zoomIn_, &QToolButton::clicked, this, [this] { zoomBy(1); });
    connect(zoomOut_, &QToolButton::clicked, this, [this] { zoomBy(-1); });

    // The credits of the data the included package really holds: the GSHHG shorelines and the species sources.
    attribution_ = new QPushButton(QStringLiteral("GSHHG (LGPL-3) · WoRMS · GBIF · OBIS"), view_);
    attribution_->setFlat(true);
    attribution_->setCursor(Qt::PointingHandCursor);
    attribution_->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(8, 20, 26, 0.78); color: #e3eef2; border: none; border-radius: 0;"
        " padding: 4px 10px; text-align: left; }"
        "QPushButton:hover, QPushButton:focus { background: rgba(8, 20, 26, 0.92); text-decoration: underline; }"));
    connect(attribution_, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a map built without this callback ignores the
        // click.
        if (onAttribution_) onAttribution_();
    });

    // Installed only after the overlays exist, because the filter calls placeOverlays(), which
    // uses all of them. The refresh() that follows fills in markers and texts and places the
    // overlays for the first time.
    view_->installEventFilter(this);
    refresh();
}

DiveRegionMap::~DiveRegionMap() = default;

// Like the other setters, it stores the value and rebuilds the display from all members, so their
// order of calls does not matter.
void DiveRegionMap::setPlaces(std::vector<Json> places) {
    places_ = std::move(places);
    refresh();
}

void DiveRegionMap::setGerman(bool german) {
    german_ = german;
    refresh();
}

void DiveRegionMap::setOwnMode(bool ownMode) {
    ownMode_ = ownMode;
    refresh();
}

// Passing no value returns to the text for the current mode. An empty string still counts as a
// value and leaves the label blank.
void DiveRegionMap::setStatusText(std::optional<QString> statusText) {
    statusText_ = std::move(statusText);
    refresh();
}

// Keeps the places that can be drawn, in their original order: both coordinates must be finite
// numbers and lie within the region. refresh() relies on this when it reads them again without
// checks. The result holds copies, so it does not depend on places_.
std::vector<Json> DiveRegionMap::visiblePlaces() const {
    std::vector<Json> visible;
    for (const auto& place : places_) {
        const Json* latitude = member(place, "latitude");
        const Json* longitude = member(place, "longitude");
        if (!latitude || !longitude || !latitude->is_number() || !longitude->is_number()) continue;
        const double lat = latitude->get<double>();
        const double lng = longitude->get<double>();
        if (!std::isfinite(lat) || !std::isfinite(lng) || !region_.contains(lat, lng)) continue;
        visible.push_back(place);
    }
    return visible;
}

// Keeps the centre and limits the zoom to the allowed range, so a press at either end leaves the
// zoom level unchanged.
void DiveRegionMap::zoomBy(double step) {
    const auto& camera = controller_->camera();
    const double zoom = std::clamp(camera.zoom + step, kRegionMapMinZoom, kRegionMapMaxZoom);
    controller_->move(camera.centre, zoom);
}

// Rebuilds all markers, texts and tooltips from the current members. The setters and the
// constructor end here, so a new piece of state only has to be handled in this method.
void DiveRegionMap::refresh() {
    const std::vector<Json> visible = visiblePlaces();

    const QColor markerColour = ownMode_ ? QColor(0xff, 0xb7, 0x4d) : QColor(0x7f, 0xd8, 0xe6);
    std::vector<platform::MapMarker> markers;
    for (const auto& place : visible) {
        platform::MapMarker marker;
        marker.point = {place["latitude"].get<double>(), place["longitude"].get<double>()};
        // In own mode each place gets the flag, wrecks included; the distinction between wrecks
        // and other sites applies to the catalog only.
        const char16_t glyph = ownMode_ ? kFlagGlyph : (isWreck(place) ? kAnchorGlyph : kPlaceGlyph);
        marker.icon = markerIcon(glyph, markerColour);
        if (const Json* name = member(place, "name")) marker.toolTip = textForm(*name);
        // The place is captured by value because `visible` ends with this method, while the marker
        // stays in the layer until the next refresh().
        marker.onPress = [this, place] {
            if (onPlace_) onPlace_(place);
        };
        markers.push_back(std::move(marker));
    }
    markers_->setMarkers(std::move(markers));

    // A text set from outside wins over both modes. The count in own mode covers only the places
    // inside the region: with 5 sites, 2 of them elsewhere, the English label reads "My sites · 3
    // in map region".
    if (statusText_) {
        status_->setText(*statusText_);
    } else if (ownMode_) {
        status_->setText(pick(german_, "Eigene Plätze · ", "My sites · ") + QString::number(visible.size()) +
                         pick(german_, " im Kartengebiet", " in map region"));
    } else {
        status_->setText(pick(german_, "Öffentlicher Katalog · keine Besuche", "Public catalog · not visits"));
    }
    zoomIn_->setToolTip(pick(german_, "Vergrößern", "Zoom in"));
    // The buttons show only icons, so screen readers need the name given here; it follows the
    // tooltip and thus the language.
    zoomIn_->setAccessibleName(zoomIn_->toolTip());
    zoomOut_->setToolTip(pick(german_, "Verkleinern", "Zoom out"));
    zoomOut_->setAccessibleName(zoomOut_->toolTip());
    attribution_->setToolTip(pick(german_, "Quellen & Lizenzen", "Sources & licenses"));
    // Comes last because the label's size depends on the text set above.
    placeOverlays();
}

bool DiveRegionMap::eventFilter(QObject* watched, QEvent* event) {
    // The overlays have no layout, so they must be placed again when the view changes size or is
    // first shown. The event is only observed: it goes on to the base class and then to the view.
    if (watched == view_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show)) placeOverlays();
    return QWidget::eventFilter(watched, event);
}

void DiveRegionMap::placeOverlays() {
    const int margin = 12;
    const QSize area = view_->size();
    attribution_->adjustSize();
    const int footer = attribution_->sizeHint().height();
    // The attribution strip covers the full width at the lower edge, however short its text is.
    attribution_->setGeometry(0, area.height() - footer, area.width(), footer);

    zoomCard_->adjustSize();
    const QSize zoomSize = zoomCard_->sizeHint();
    zoomCard_->setGeometry(area.width() - margin - zoomSize.width(), margin, zoomSize.width(), zoomSize.height());

    // The one-line width of the text, not the label's hint: a wrapping label hints a narrower width.
    const QMargins inner = status_->contentsMargins();
    // The extra 2 pixels give a little room so that a text of exactly this width is not wrapped.
    const int natural = status_->fontMetrics().horizontalAdvance(status_->text()) + inner.left() + inner.right() + 2;
    // Three margins are set aside: left of the label, between label and zoom card, and right of
    // the card. With a view of 400 and a card of 40 pixels, 400 - 36 - 40 leaves 324, so a text of
    // 500 wraps at 324 and one of 200 stays at 200. A very narrow view gives 0, not a negative
    // width.
    const int statusWidth = std::max(0, std::min(natural, area.width() - 3 * margin - zoomSize.width()));
    // Set before the height is asked for, since the height for a given width depends on whether
    // the label wraps.
    status_->setWordWrap(natural > statusWidth);
    status_->setGeometry(
        margin, margin, statusWidth,
        status_->heightForWidth(statusWidth) > 0 ? status_->heightForWidth(statusWidth) : status_->sizeHint().height());
    // Keeps the three overlays above any other child widgets of the view.
    status_->raise();
    zoomCard_->raise();
    attribution_->raise();
}

// ---------------------------------------------------------------------------------------------

QString MapAttributionDialog::bodyText(const MapRegion& region, bool german) {
    QStringList lines;
    lines << region.title(german) << region.coverage(german) << QString();
    // The basemap's own credits, as the package names them: title, licence, citation and what was taken.
    const Json& attribution = region.attribution();
    const Json* basemap = member(attribution, "basemap");
    // Each key produces a line even when the value is missing; it then reads "null", the same as a
    // stored JSON null. The number and order of the basemap lines therefore stay the same for
    // every package.
    for (const char* key : {"title", "license", "citation", "rights_original"}) {
        const Json* value = basemap ? member(*basemap, key) : nullptr;
        lines << (value ? textForm(*value) : QStringLiteral("null"));
    }
    const Json* sourceUrl = basemap ? member(*basemap, "source_url") : nullptr;
    lines << (sourceUrl ? textForm(*sourceUrl) : QStringLiteral("null"));
    lines << QString();
    lines << pick(german, "Historische regionale Artnachweise – keine Begegnungsgarantie.",
                  "Historical regional species records – no guarantee of an encounter.");
    // Each step may be missing: without a species section or a sources array, the text ends after
    // the sentence on historical records.
    const Json* species = member(attribution, "species");
    const Json* sources = species ? member(*species, "sources") : nullptr;
    if (sources && sources->is_array()) {
        for (const auto& source : *sources) {
            // Five lines per source, again with "null" for missing values. The sources follow each
            // other without a blank line between them.
            for (const char* key : {"title", "license", "citation", "source_url", "rights_original"}) {
                const Json* value = member(source, key);
                lines << (value ? textForm(*value) : QStringLiteral("null"));
            }
        }
    }
    // The empty strings added above become the blank lines between the sections.
    return lines.join(QLatin1Char('\n'));
}

MapAttributionDialog::MapAttributionDialog(const MapRegion& region, bool german, QWidget* parent) : QDialog(parent) {
    setWindowTitle(pick(german, "Quellen & Lizenzen", "Sources & licenses"));
    pressFocusedButtonOnReturn(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 16, 20, 16);

    auto* titleRow = new QHBoxLayout;
    // Takes the text from the window title, so setWindowTitle() has to come first.
    auto* title = new QLabel(windowTitle(), this);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    title->setFont(titleFont);
    titleRow->addWidget(title, 1);
    auto* close = new QToolButton(this);
    close->setIcon(glyphIcon(Glyph::Close));
    close->setAutoRaise(true);
    close->setToolTip(pick(german, "Schließen", "Close"));
    close->setAccessibleName(close->toolTip());
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
    titleRow->addWidget(close);
    layout->addLayout(titleRow);

    // Read-only plain text: selectable, with the platform's copy menu, wrapped to the dialog's
    // width (long addresses anywhere) and scrolled when taller than the dialog.
    body_ = new QPlainTextEdit(bodyText(region, german), this);
    body_->setReadOnly(true);
    body_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Lines wrap even inside long words, so nothing runs past the right edge and a horizontal bar
    // is not needed.
    body_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    body_->setFrameShape(QFrame::NoFrame);
    // The viewport would otherwise paint its own background; together with the style below, this
    // lets the dialog's background show through.
    body_->viewport()->setAutoFillBackground(false);
    body_->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; }"));
    layout->addWidget(body_, 1);

    // The dialog opens at 560 by 520 and can be enlarged up to this limit; longer text scrolls
    // inside the body.
    setMaximumSize(680, 740);
    resize(560, 520);
}

}  // namespace thalassix
