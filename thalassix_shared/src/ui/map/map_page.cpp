// The map section's page: modes, search and wrecks filter, list and map panes by width and
// height, own-place grouping, the life list, its dialogs and the reload and generation rules.

#include "ui/map/map_page.h"
#include "ui/shell/dialog_barrier.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "map/region.h"
#include "map/region_package_manager.h"
#include "ui/map/catalog_search_dialog.h"
#include "ui/map/flow_layout.h"
#include "ui/map/map_dialog.h"
#include "ui/map/map_error_text.h"
#include "ui/map/observations_editor.h"
#include "ui/map/package_dialog.h"
#include "ui/map/place_details.h"
#include "ui/map/region_map.h"
#include "ui/map/site_editor.h"
#include "ui/shell/clickable_frame.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace thalassix {

namespace {

// One fixed text form of a value inside keys: absent and null are empty, numbers as doubles.
std::string keyText(const Json& map, const char* key) {
    if (!isPresent(map, key)) return {};
    // The const operator[] must not be used with a missing key, so the presence check above has to
    // stay in front of this line.
    const Json& value = map[key];
    if (value.is_string()) return value.get<std::string>();
    // Going through double gives 7 and 7.0 the same text, so two rows that store one value in
    // different number types still get equal keys.
    if (value.is_number()) return writeDouble(value.get<double>());
    return writeJson(value);
}

QString keyTextOf(const Json& map, const char* key) { return QString::fromStdString(keyText(map, key)); }

// Anything but an array counts as holding no kinds, and entries that are not strings are passed
// over, so malformed rows simply fail the filter instead of throwing.
bool hasKind(const Json& list, const char* kind) {
    if (!list.is_array()) return false;
    for (const Json& k : list)
        if (k.is_string() && k.get<std::string>() == kind) return true;
    return false;
}

// The kinds of a place: its own, else its personal site's, else none.
Json kindsOf(const Json& place) {
    // Catalog places carry their kinds directly. An entry that ownPlaces() makes from a personal
    // site has them only inside the stored "site" row, because personalPlace() does not copy them;
    // without the second step the wrecks filter would drop such sites.
    if (isPresent(place, "features")) return place["features"];
    if (isPresent(place, "site") && isPresent(place["site"], "features")) return place["site"]["features"];
    return Json::array();
}

// A word-wrapped label that shows its text as typed (a name is never taken for markup).
QLabel* plainLabel(const QString& text, QWidget* parent) {
    QLabel* label = wrappedLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QCoro::Task<void> nextFrame() {
    // A zero timer fires only after control has returned to the event loop, so a coroutine that
    // awaits this lets the current event handler finish first. The timer lives in the coroutine's
    // frame and lasts as long as the wait.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await timer;
}

// Disposes a region once the current frame is over (the view that used it has gone by then).
void disposeAfterFrame(std::unique_ptr<MapRegion> region) {
    if (!region) return;
    // The shared pointer makes the lambda copyable and keeps the region alive until the timer
    // fires. The timer has no context object, so the region is disposed even if the page is
    // destroyed in the meantime.
    std::shared_ptr<MapRegion> held(std::move(region));
    QTimer::singleShot(0, [held] { held->dispose(); });
}

// One choice of a picker: its title over a muted second line, the whole row one target that
// lights up under the pointer and shows the keyboard focus.
QFrame* choiceRow(const QString& title, const QString& subtitle, std::function<void()> onChoose, QWidget* parent) {
    auto* row = new ClickableFrame(std::move(onChoose), parent);
    // This name is the selector of the style sheet below; renaming one without the other loses the
    // hover and focus look.
    row->setObjectName(QStringLiteral("choice_row"));
    row->setAttribute(Qt::WA_Hover);
    row->setAccessibleName(subtitle.isEmpty() ? title : title + QStringLiteral(", ") + subtitle);
    // The theme's primary colour, faint under the pointer and as the focus ring.
    const QColor primary = row->palette().color(QPalette::Highlight);
    // The idle border is transparent but already 2 pixels wide, so the focus ring changes only its
    // colour and the text does not shift. The alpha of 30 out of 255 tints the row by about 12
    // percent.
    row->setStyleSheet(QStringLiteral("QFrame#choice_row { border: 2px solid transparent; border-radius: 8px; }\n"
                                      "QFrame#choice_row:hover { background: rgba(%1, %2, %3, 30); }\n"
                                      "QFrame#choice_row:focus { border-color: palette(highlight); }")
                           .arg(primary.red())
                           .arg(primary.green())
                           .arg(primary.blue()));
    auto* lines = new QVBoxLayout(row);
    lines->setContentsMargins(12, 8, 12, 8);
    lines->setSpacing(2);
    auto* heading = plainLabel(title, row);
    heading->setObjectName(QStringLiteral("choice_title"));
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    lines->addWidget(heading);
    if (!subtitle.isEmpty()) {
        auto* second = plainLabel(subtitle, row);
        second->setObjectName(QStringLiteral("choice_subtitle"));
        second->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
        lines->addWidget(second);
    }
    return row;
}

// A closable list of choices in the map dialog frame, one separated row per choice, each a
// title and a second line; the answer is the chosen row.
class ChoiceDialog : public MapDialog {
public:
    // The frame starts without a body because the rows' callbacks need the finished base object;
    // setBody() at the end hands the completed column over to the frame, which owns it from then
    // on.
    ChoiceDialog(const QString& title, const QString& emptyText,
                 const std::vector<std::pair<QString, QString>>& entries, QWidget* parent)
        : MapDialog(title, nullptr, true, parent) {
        setObjectName(QStringLiteral("choice_dialog"));
        auto* body = new QWidget;
        auto* column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        if (!emptyText.isEmpty()) column->addWidget(plainLabel(emptyText, body));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i > 0) column->addWidget(makeDivider(Qt::Horizontal, body));
            // Each callback captures its own copy of the index, since the loop variable has moved
            // on and gone by the time a row is clicked.
            const int index = int(i);
            column->addWidget(choiceRow(
                entries[i].first, entries[i].second,
                [this, index] {
                    // The choice is stored before accept() ends the dialog, because chooseDive()
                    // reads it as soon as its wait is over.
                    chosen = index;
                    accept();
                },
                body));
        }
        setBody(body);
    }
    // Stays empty when the dialog is left without a choice. It is an index into the entries passed
    // to the constructor, so a caller has to keep its own list in the same order.
    std::optional<int> chosen;
};

}  // namespace

// Creates the fixed controls once and leaves most of their wording to refresh(), which also sets
// their visibility for the mode, language and account. What lies inside body_ is different:
// refresh() rebuilds it each time. The connections use the page as context, so they end with it.
DiveMapPage::DiveMapPage(DiveMapInputs inputs, QWidget* parent) : QWidget(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("map_page"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 12, 16, 12);
    outer->setSpacing(10);

    notice_ = plainLabel(QString(), this);
    notice_->setObjectName(QStringLiteral("map_account_notice"));
    outer->addWidget(notice_);

    auto* chipsRow = new QWidget(this);
    auto* chipsFlow = new FlowLayout(chipsRow);
    // The position of a chip is its identity later on: refresh() pairs chips_ by index with its
    // own lists of labels and modes. A new mode or another order has to be changed in both places.
    for (const char* mode : {"catalog", "own", "life"}) {
        auto* chip = new QPushButton(chipsRow);
        chip->setObjectName(QStringLiteral("map_mode_") + QString::fromLatin1(mode));
        chip->setCheckable(true);
        const QString key = QString::fromLatin1(mode);
        connect(chip, &QPushButton::clicked, this, [this, key] { setMode(key); });
        chipsFlow->addWidget(chip);
        chips_.push_back(chip);
    }
    packagesButton_ = new QToolButton(chipsRow);
    packagesButton_->setObjectName(QStringLiteral("map_packages"));
    packagesButton_->setIcon(glyphIcon(Glyph::DownloadForOffline));
    packagesButton_->setIconSize(QSize(22, 22));
    packagesButton_->setAutoRaise(true);
    connect(packagesButton_, &QToolButton::clicked, this, [this] { packages(); });
    chipsFlow->addWidget(packagesButton_);
    outer->addWidget(chipsRow);

    searchField_ = new QLineEdit(this);
    // The object name includes the owner, so setInputs() has to rename the field when the account
    // changes.
    searchField_->setObjectName(QStringLiteral("map-search-") + inputs_.ownerId);
    searchField_->addAction(glyphIcon(Glyph::Search), QLineEdit::LeadingPosition);
    searchField_->setClearButtonEnabled(true);
    connect(searchField_, &QLineEdit::textChanged, this, [this](const QString& text) { setSearch(text); });
    outer->addWidget(searchField_);

    auto* actionsRow = new QWidget(this);
    auto* actionsFlow = new FlowLayout(actionsRow);
    online_ = new QPushButton(glyphIcon(Glyph::Public), QString(), actionsRow);
    online_->setObjectName(QStringLiteral("map_online"));
    online_->setFlat(true);
    connect(online_, &QPushButton::clicked, this, [this] { searchOnline(); });
    actionsFlow->addWidget(online_);
    wrecks_ = new QPushButton(actionsRow);
    wrecks_->setObjectName(QStringLiteral("map_wrecks"));
    wrecks_->setCheckable(true);
    connect(wrecks_, &QPushButton::clicked, this, [this](bool on) { setWrecksOnly(on); });
    actionsFlow->addWidget(wrecks_);
    personal_ = new QPushButton(glyphIcon(Glyph::AddLocation), QString(), actionsRow);
    personal_->setObjectName(QStringLiteral("map_personal"));
    personal_->setFlat(true);
    connect(personal_, &QPushButton::clicked, this, [this] { editSite(); });
    actionsFlow->addWidget(personal_);
    openDive_ = new QPushButton(glyphIcon(Glyph::ScubaDiving), QString(), actionsRow);
    openDive_->setObjectName(QStringLiteral("map_open_dive"));
    openDive_->setFlat(true);
    connect(openDive_, &QPushButton::clicked, this, [this] { observations(); });
    actionsFlow->addWidget(openDive_);
    outer->addWidget(actionsRow);

    body_ = new QWidget(this);
    body_->setObjectName(QStringLiteral("map_body"));
    bodyLayout_ = new QVBoxLayout(body_);
    bodyLayout_->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(body_, 1);

    // The directory is read when the function is called, not when it is stored, so a manager made
    // after setInputs() uses the new path. The function must be set before load(), which asks for
    // a manager.
    makeManager = [this] { return std::make_shared<MapPackageManager>(inputs_.packagesDir); };
    refresh();
    // A QCoro task starts at once and runs on after its unused Task object is dropped. So load()
    // has already drawn the loading state when the constructor returns, and its result comes in
    // later through the event loop.
    load();
}

DiveMapPage::~DiveMapPage() {
    // The map view holds a reference to the region, so it must be gone before the region is
    // disposed. Leaving it to the QWidget base destructor would be too late: that one deletes the
    // children after region_ has been destroyed.
    ++generation_;
    closeRoutes();
    dropMapView();
    if (region_) region_->dispose();
}

void DiveMapPage::dropMapView() {
    // Deleted at once rather than with deleteLater(), because callers go on to give up the region
    // the view refers to. Without a view this deletes null, which does nothing.
    delete mapView_.data();
    mapView_.clear();
}

QCoro::Task<void> DiveMapPage::attribution() {
    // The dialog takes the region by reference, so there is nothing to show without one.
    if (!region_) co_return;
    auto* shown = new MapAttributionDialog(*region_, inputs_.german, this);
    const QPointer<MapAttributionDialog> guard(shown);
    auto waiting = dialog(shown);
    co_await waiting;
    if (guard) guard->deleteLater();
}

void DiveMapPage::setInputs(DiveMapInputs inputs) {
    // Compared before inputs_ is overwritten by the move below. A change in one of these four
    // fields makes the loaded data or the open dialogs invalid; a change of the language alone
    // ends in the plain refresh() at the bottom.
    const bool other = inputs.ownerId != inputs_.ownerId || inputs.dbPath != inputs_.dbPath ||
                       inputs.packagesDir != inputs_.packagesDir || inputs.canEdit != inputs_.canEdit;
    const bool refreshed = inputs.mapRefresh != inputs_.mapRefresh;
    inputs_ = std::move(inputs);
    if (other) {
        closeRoutes();
        // The search field belongs to the owner: another owner starts with an empty one.
        searchField_->setObjectName(QStringLiteral("map-search-") + inputs_.ownerId);
        // With signals on, clear() would call setSearch() and redraw the former owner's data under
        // the new inputs. search_ is therefore emptied by hand, and load() does the redraw.
        searchField_->blockSignals(true);
        searchField_->clear();
        searchField_->blockSignals(false);
        search_.clear();
        // The load() that follows already brings the newest data, so a reload still waiting for
        // dialogs to close is no longer needed.
        reloadPending_ = false;
        load();
    } else if (refreshed) {
        // A reload raises the generation, which voids the answers of open dialogs, and gives up
        // the region they may be showing. With a dialog open it is only noted here, and dialog()
        // makes up for it once the last one has closed.
        if (openDialogs() == 0)
            load();
        else
            reloadPending_ = true;
    } else {
        refresh();
    }
}

void DiveMapPage::setMode(const QString& mode) {
    mode_ = mode;
    // The wrecks filter ends with each change of mode, while the search text is kept and applied
    // to the new mode's list.
    wrecksOnly_ = false;
    refresh();
}

void DiveMapPage::setSearch(const QString& text) {
    // This check ends the loop between field and state. setSearch("reef") stores the text first
    // and then fills the field; the field's textChanged calls back in with "reef", finds it equal
    // to search_ and returns, so there is one refresh and not two.
    if (text == search_) return;
    search_ = text;
    if (searchField_->text() != text) searchField_->setText(text);
    refresh();
}

void DiveMapPage::setWrecksOnly(bool on) {
    wrecksOnly_ = on;
    refresh();
}

int DiveMapPage::openDialogs() const {
    int n = 0;
    // The entries are guarded pointers that turn null when a dialog is destroyed, so the length of
    // the list may be larger than the number of dialogs still there.
    for (const auto& d : dialogs_)
        if (d) ++n;
    return n;
}

QCoro::Task<Json> DiveMapPage::call(std::string op, Json args) {
    // The coroutine keeps its own copy of the function, so setInputs() or the destruction of the
    // page during the wait cannot destroy it while it runs. The operation name and arguments are
    // taken by value for the same reason. The exception below reaches the caller when it awaits
    // the task.
    auto operation = inputs_.mapOperation;
    if (!operation) throw DataValidationException(QStringLiteral("account_changed"));
    co_return co_await operation(std::move(op), std::move(args));
}

// Returns copies, so callers may sort or hold the rows across a wait while load() replaces data_.
// A missing key or a value that is not an array gives an empty list, and rows that are not objects
// are left out, so callers can use keys on each row without checking its type.
Json DiveMapPage::rows(const char* key) const {
    Json out = Json::array();
    if (data_.is_object() && data_.contains(key) && data_[key].is_array())
        for (const Json& row : data_[key])
            if (row.is_object()) out.push_back(row);
    return out;
}

std::shared_ptr<MapPackageManager> DiveMapPage::manager() { return makeManager(); }

// The prefixes keep the kinds of identity apart: source_id 42 gives "c:42" and personal_site_id 42
// gives "p:42". A catalog id wins if both are set. Only a place with neither id is recognised by
// its name and coordinates, so renaming such a place gives it a new key.
QString DiveMapPage::placeKey(const Json& place) {
    if (isPresent(place, "source_id") && !keyText(place, "source_id").empty())
        return QStringLiteral("c:") + keyTextOf(place, "source_id");
    if (isPresent(place, "personal_site_id") && !keyText(place, "personal_site_id").empty())
        return QStringLiteral("p:") + keyTextOf(place, "personal_site_id");
    return QStringLiteral("m:") + keyTextOf(place, "name") + QLatin1Char(':') + keyTextOf(place, "latitude") +
           QLatin1Char(':') + keyTextOf(place, "longitude");
}

Json DiveMapPage::personalPlace(const Json& site) {
    // Missing fields become null instead of throwing, and null counts as absent in the key
    // functions. No source_id is set, so placeKey() identifies the result by its personal site id.
    return Json{{"kind", "personal"},
                {"personal_site_id", site.value("id", Json())},
                {"name", site.value("name", Json())},
                {"region", site.value("region", Json())},
                {"latitude", site.value("latitude", Json())},
                {"longitude", site.value("longitude", Json())},
                {"source_url", ""}};
}

Json DiveMapPage::ownPlaces() const {
    // A vector rather than a map, so the places stay in the order in which they are first met:
    // personal sites, then places known only from visits.
    std::vector<std::pair<QString, Json>> groups;
    // The pointer refers into the vector and becomes invalid with the next emplace_back(), so it
    // is used at once and fetched anew from back() after an insertion.
    const auto find = [&](const QString& key) -> Json* {
        for (auto& [k, v] : groups)
            if (k == key) return &v;
        return nullptr;
    };
    // The coordinates are part of the group even when an id exists. Two visits with source_id 42
    // but different positions become two entries, each with a marker position of its own; a visit
    // joins a personal site's entry only if its id and coordinates both agree.
    const auto groupKey = [](const Json& place) {
        return placeKey(place) + QLatin1Char(':') + keyTextOf(place, "latitude") + QLatin1Char(':') +
               keyTextOf(place, "longitude");
    };
    for (const Json& row : rows("personal_sites")) {
        Json place = personalPlace(row);
        const QString key = groupKey(place);
        place["site"] = row;
        place["visits"] = Json::array();
        // If two site rows give the same key, the first is kept and the later one is dropped.
        if (!find(key)) groups.emplace_back(key, std::move(place));
    }
    for (const Json& visit : rows("visits")) {
        const QString key = groupKey(visit);
        Json* entry = find(key);
        if (!entry) {
            // A place known only from visits takes its name, ids and position from the first
            // visit. Its list starts empty because the line after this block adds that visit, like
            // each later one.
            Json place = visit;
            place["visits"] = Json::array();
            groups.emplace_back(key, std::move(place));
            entry = &groups.back().second;
        }
        (*entry)["visits"].push_back(visit);
    }
    Json out = Json::array();
    for (auto& [key, place] : groups) out.push_back(std::move(place));
    return out;
}

Json DiveMapPage::visiblePlaces() const {
    // List and map both take their places from here, so the same filters apply to both. In catalog
    // mode without an open region the result is empty, which placeList() answers with a hint to
    // activate a package.
    Json source = Json::array();
    if (mode_ == QLatin1String("catalog")) {
        if (region_)
            for (const MapCatalogSite& site : region_->sites()) {
                Json place = site.toPlace();
                place["catalog"] = site.data();
                place["features"] = site.data().value("features", Json::array());
                source.push_back(std::move(place));
            }
    } else {
        source = ownPlaces();
    }
    // An empty search keeps all places, because contains() is true for an empty string. Name and
    // region are joined by a space, so a search may run across both: "hole bel" finds the name
    // "Blue Hole" in the region "Belize".
    const QString q = search_.trimmed().toLower();
    Json out = Json::array();
    for (const Json& place : source) {
        const QString haystack = (keyTextOf(place, "name") + QLatin1Char(' ') + keyTextOf(place, "region")).toLower();
        if (!haystack.contains(q)) continue;
        if (wrecksOnly_ && !hasKind(kindsOf(place), "wreck")) continue;
        out.push_back(place);
    }
    return out;
}

Json DiveMapPage::lifeGroups() const {
    // The dives are indexed by id first, so each sighting finds its dive by key instead of by a
    // search through all rows. Dives without a string id cannot be referred to and are left out.
    Json dives = Json::object();
    for (const Json& dive : rows("dives"))
        if (dive.contains("id") && dive["id"].is_string()) dives[dive["id"].get<std::string>()] = dive;
    const QString q = search_.trimmed().toLower();
    std::vector<std::pair<std::string, Json>> groups;
    for (const Json& sighting : rows("sightings")) {
        const std::string diveId = keyText(sighting, "dive_id");
        // A sighting whose dive is unknown or not completed is skipped. The presence test comes
        // first, because the non-const operator[] would otherwise insert an empty entry.
        if (!dives.contains(diveId) || keyText(dives[diveId], "status") != "completed") continue;
        const QString haystack =
            (keyTextOf(sighting, "display_name") + QLatin1Char(' ') + keyTextOf(sighting, "scientific_name")).toLower();
        if (!haystack.contains(q)) continue;
        // Sightings with a species id are grouped by it, so the same species noted under two names
        // forms one group titled with the first name met. Without an id the exact name decides,
        // and "s:" and "n:" keep an id from colliding with an equal name.
        const std::string key = isPresent(sighting, "species_id") ? "s:" + keyText(sighting, "species_id")
                                                                  : "n:" + keyText(sighting, "display_name");
        Json* group = nullptr;
        for (auto& [k, v] : groups)
            if (k == key) group = &v;
        if (!group) {
            groups.emplace_back(key, Json{{"title", keyText(sighting, "display_name")}, {"sightings", Json::array()}});
            group = &groups.back().second;
        }
        (*group)["sightings"].push_back(Json{{"sighting", sighting}, {"dive", dives[diveId]}});
    }
    Json out = Json::array();
    for (auto& [k, v] : groups) out.push_back(std::move(v));
    return out;
}

QCoro::Task<void> DiveMapPage::load() {
    // Raising the generation marks coroutines started earlier as outdated: after their waits they
    // compare the number they remembered with this one. Overlapping loads are settled the same
    // way, since only the newest may store its result.
    const std::int64_t g = ++generation_;
    const QPointer<DiveMapPage> self(this);
    dropMapView();
    // The region is taken out of the member before refresh(), so the loading state is drawn
    // without it, and is disposed only after the current event, which may have come from the map
    // view itself.
    std::unique_ptr<MapRegion> former = std::move(region_);
    loading_ = true;
    errorText_.reset();
    packageText_.reset();
    data_ = Json::object();
    refresh();
    disposeAfterFrame(std::move(former));
    // Without an account nothing is read. refresh() has then hidden the body and shows the sign-in
    // notice instead.
    if (inputs_.ownerId.isEmpty()) co_return;

    const bool german = inputs_.german;
    // co_await is not allowed inside a catch handler, so failures are kept here and dealt with
    // after the try block.
    std::exception_ptr failure;
    Json answer;
    std::unique_ptr<MapRegion> region;
    std::optional<QString> packageText;
    try {
        auto reading = call("read");
        answer = co_await reading;
        require(answer.is_object(), "invalid_map_snapshot");
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure && self) {
        // A package failure is kept apart from a failure of the read. The user's own places and
        // sightings still appear, and the message takes the place of the map; only a failed read
        // replaces the whole body with the error and the retry button.
        std::exception_ptr packageFailure;
        try {
            auto manager = this->manager();
            auto checking = manager->isInstalled();
            const bool installed = co_await checking;
            if (installed) {
                auto opening = manager->open();
                region = co_await opening;
            }
        } catch (...) {
            packageFailure = std::current_exception();
        }
        if (packageFailure) packageText = mapErrorText(packageFailure, german);
    }
    // Test self before touching a member, since the page may have been destroyed during a wait.
    // The region just opened has no other owner at this point, so an outdated load has to dispose
    // it itself.
    if (!self || generation_ != g) {
        if (region) region->dispose();
        co_return;
    }
    if (failure) {
        errorText_ = mapErrorText(failure, german);
    } else {
        data_ = std::move(answer);
        region_ = std::move(region);
        packageText_ = packageText;
    }
    loading_ = false;
    refresh();
}

QCoro::Task<bool> DiveMapPage::dialog(QDialog* shown) {
    // Remembers the generation in which the dialog opened. The answer is true only if the dialog
    // was accepted and the page has not reloaded since, so callers need not act on a choice made
    // from old data.
    const std::int64_t g = generation_;
    const QPointer<DiveMapPage> self(this);
    const QPointer<QDialog> guard(shown);
    // Listed before dialogShown is emitted, so a slot that asks openDialogs() already counts this
    // one. closeRoutes() also finds the dialogs to remove through this list.
    dialogs_.push_back(guard);
    auto waiting = dialogFinished(shown);
    openClosingBeside(shown);
    emit dialogShown(shown);
    const int result = co_await waiting;
    if (!self) co_return false;
    dialogs_.erase(std::remove_if(dialogs_.begin(), dialogs_.end(),
                                  [&](const QPointer<QDialog>& d) { return d.isNull() || d == guard; }),
                   dialogs_.end());
    if (reloadPending_ && openDialogs() == 0) {
        reloadPending_ = false;
        // The zero timer lets the waiting caller continue first. If it calls load() itself, for
        // instance after a saved edit, the generation has changed by the time the timer fires and
        // the second load is skipped.
        QTimer::singleShot(0, this, [this, g] {
            if (generation_ == g && openDialogs() == 0) load();
        });
    }
    co_return generation_ == g&& result == QDialog::Accepted;
}

void DiveMapPage::closeRoutes() {
    // Removed after the current frame; a removed dialog answers nothing.
    for (const QPointer<QDialog>& d : dialogs_)
        if (d) d->deleteLater();
    dialogs_.clear();
}

void DiveMapPage::showError(std::exception_ptr failure, std::int64_t generation) {
    // An error from an operation begun before the last reload concerns data that is no longer
    // shown, so it is dropped without a message.
    if (generation != generation_) return;
    // The toast belongs to the window and not to the page's body, so a refresh() that rebuilds the
    // body does not remove it.
    QWidget* host = window();
    auto* toast = new WrappedLabel(mapErrorText(failure, inputs_.german), host);
    toast->setObjectName(QStringLiteral("map_toast"));
    toast->setProperty(platform::kRoleProperty, QStringLiteral("toast"));
    toast->setMargin(12);
    // At most 560 wide, and at least 16 units from either side in a narrow window: a window 400
    // wide gives 368, one 1000 wide gives 560. The size has to be settled before move(), which
    // centres by it.
    toast->setMaximumWidth(std::min(560, host->width() - 32));
    toast->adjustSize();
    toast->move((host->width() - toast->width()) / 2, host->height() - toast->height() - 24);
    toast->show();
    toast->raise();
    // The toast is the timer's context object, so nothing is called if the window has destroyed it
    // before the four seconds are over.
    QTimer::singleShot(4000, toast, &QObject::deleteLater);
}

QCoro::Task<void> DiveMapPage::details(Json place) {
    const std::int64_t g = generation_;
    const QPointer<DiveMapPage> self(this);
    // Visits are matched by placeKey() alone, without the coordinates that ownPlaces() adds to its
    // groups. For a place with an id the dialog therefore lists all visits with that id, even
    // those noted at another position.
    const QString key = placeKey(place);
    Json visits = Json::array();
    for (const Json& visit : rows("visits"))
        if (placeKey(visit) == key) visits.push_back(visit);
    // Only entries built from a personal site carry this row. It stays null for catalog places and
    // for places known only from visits, and the edit and remove branches then do nothing.
    const Json site = isPresent(place, "site") ? place["site"] : Json();

    auto* shown = new PlaceDetailsDialog(place, visits, region_.get(), inputs_.canEdit, inputs_.german, this);
    const QPointer<PlaceDetailsDialog> guard(shown);
    auto waiting = dialog(shown);
    const bool accepted = co_await waiting;
    // The answer is copied out while the dialog still exists. The guard is needed because the
    // dialog may have been deleted during the wait, for example by closeRoutes() after a change of
    // account.
    const std::optional<QString> answer = guard ? guard->answer() : std::nullopt;
    if (guard) guard->deleteLater();
    if (!self || !accepted || !answer || generation_ != g) co_return;

    // Planning and opening a dive change nothing on the map, so they are handled before the check
    // of canEdit. Branches for answers that write have to stay below that check.
    if (*answer == QLatin1String("plan")) {
        if (inputs_.onPlan) inputs_.onPlan(place);
    } else if (answer->startsWith(QLatin1String("dive:"))) {
        // Cuts off the five characters of "dive:", so "dive:42" passes on "42".
        if (inputs_.onOpenDive) inputs_.onOpenDive(answer->mid(5));
    } else if (!inputs_.canEdit) {
        co_return;
    } else if (*answer == QLatin1String("edit")) {
        if (site.is_object()) editSite(site);
    } else if (*answer == QLatin1String("remove")) {
        if (!site.is_object()) co_return;
        QDialog* question = makeRemoveSiteQuestion(inputs_.german, this);
        const QPointer<QDialog> asked(question);
        auto asking = dialog(question);
        const bool confirmed = co_await asking;
        if (asked) asked->deleteLater();
        // Each wait may outlast a reload or the page itself, so page and generation are checked
        // again before the next step and not just once at the start.
        if (!self || !confirmed || generation_ != g) co_return;
        auto removing = changeAndReload("remove_site", Json{{"id", site.value("id", Json())}}, g);
        co_await removing;
    } else if (*answer == QLatin1String("assign")) {
        auto choosing = chooseDive();
        const std::optional<QString> diveId = co_await choosing;
        if (!self || !diveId || generation_ != g) co_return;
        auto saving = changeAndReload("save_details", Json{{"dive_id", diveId->toStdString()}, {"place", place}}, g);
        co_await saving;
    }
}

// Runs one writing operation and then either reloads or shows the error. Failures are caught here
// because the callers of details() drop its task, so an exception that left it would reach nobody.
// After a failure the page keeps its present data.
QCoro::Task<void> DiveMapPage::changeAndReload(std::string op, Json args, std::int64_t generation) {
    const QPointer<DiveMapPage> self(this);
    std::exception_ptr failure;
    try {
        auto changing = call(std::move(op), std::move(args));
        co_await changing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        showError(failure, generation);
        co_return;
    }
    load();
}

QCoro::Task<void> DiveMapPage::saveSite(QPointer<DiveMapPage> self, std::int64_t generation, Json fields) {
    // A save for a page that moved on (another account or logbook) is refused, not run.
    if (!self || self->generation_ != generation || !self->inputs_.canEdit) throw std::runtime_error("account_changed");
    // Not caught here: a failure of the operation travels through the awaited task to the
    // SiteEditor's save callback. The function works on the guarded pointer only, because the
    // editor may call it after the page has gone.
    auto saving = self->call("site", std::move(fields));
    co_await saving;
}

QCoro::Task<void> DiveMapPage::editSite(std::optional<Json> site) {
    // Checked here although the button is hidden without the right to edit, because details() also
    // calls this method. An empty argument makes a new site, a row edits that one.
    if (!inputs_.canEdit) co_return;
    const std::int64_t g = generation_;
    const QPointer<DiveMapPage> self(this);
    auto* editor = new SiteEditor(
        inputs_.german, std::move(site), [self, g](Json fields) { return saveSite(self, g, std::move(fields)); }, this);
    const QPointer<SiteEditor> guard(editor);
    auto waiting = dialog(editor);
    const bool saved = co_await waiting;
    if (guard) guard->deleteLater();
    // saved is already false if the page reloaded while the editor was open, so no generation
    // check is needed here.
    if (self && saved) load();
}

QCoro::Task<void> DiveMapPage::packages() {
    const std::int64_t g = generation_;
    const QPointer<DiveMapPage> self(this);
    // The map view goes first; the region is disposed before the dialog can install or remove.
    dropMapView();
    // Taking the region out of the member makes refresh() draw the placeholder at once, so no
    // widget is built on a region that is about to be disposed.
    std::unique_ptr<MapRegion> former = std::move(region_);
    refresh();
    auto frame = nextFrame();
    co_await frame;
    // Comes before the check of the page, because this coroutine is now the region's only owner
    // and must dispose it even if the page has gone or moved on.
    if (former) former->dispose();
    if (!self || generation_ != g) co_return;
    auto* shown = new PackageDialog(manager(), inputs_.german, this);
    const QPointer<PackageDialog> guard(shown);
    auto waiting = dialog(shown);
    co_await waiting;
    if (guard) guard->deleteLater();
    // Reloads whether the dialog was accepted or not. The region was given up before it opened, so
    // even a mere look at the packages needs a load() to bring the map back.
    if (self && generation_ == g) load();
}

QCoro::Task<void> DiveMapPage::searchOnline() {
    const QPointer<DiveMapPage> self(this);
    auto* shown = new MapCatalogSearchDialog(inputs_.german, {}, this);
    const QPointer<MapCatalogSearchDialog> guard(shown);
    auto waiting = dialog(shown);
    const bool accepted = co_await waiting;
    const std::optional<MapCatalogSite> site = guard ? guard->chosen() : std::nullopt;
    if (guard) guard->deleteLater();
    if (!self || !accepted || !site) co_return;
    // Builds the same shape as the catalog entries of visiblePlaces(), so details() treats an
    // online result like a place from the region package. Its visits are found as well, through
    // the key made from the source id.
    Json place = site->toPlace();
    place["catalog"] = site->data();
    place["features"] = site->data().value("features", Json::array());
    details(std::move(place));
}

QCoro::Task<std::optional<QString>> DiveMapPage::chooseDive() {
    // Newest first, as the logbook and the overview list them: by date, and of one date the one
    // stored later first (the map's rows come in the table's stored order).
    Json dives = rows("dives");
    // Reversing first puts later rows in front, and the stable sort keeps that order among equal
    // dates. Stored rows A (May 1), B (May 2), C (May 1) become C, B, A and then B, C, A. With an
    // unstable sort, dives of one day could change places.
    std::reverse(dives.begin(), dives.end());
    std::stable_sort(dives.begin(), dives.end(),
                     [](const Json& a, const Json& b) { return keyTextOf(a, "date") > keyTextOf(b, "date"); });
    std::vector<std::pair<QString, QString>> entries;
    // Built after the sorting, so the row chosen in the dialog is also the index into dives.
    for (const Json& dive : dives) entries.emplace_back(keyTextOf(dive, "title"), keyTextOf(dive, "date"));
    const bool german = inputs_.german;
    auto* shown = new ChoiceDialog(pick(german, "Tauchgang auswählen", "Choose dive"),
                                   dives.empty() ? pick(german, "Zuerst einen Tauchgang im Logbuch anlegen.",
                                                        "Create a dive in the logbook first.")
                                                 : QString(),
                                   entries, this);
    const QPointer<ChoiceDialog> guard(shown);
    auto waiting = dialog(shown);
    const bool accepted = co_await waiting;
    const std::optional<int> row = guard ? guard->chosen : std::nullopt;
    if (guard) guard->deleteLater();
    // From the wait on only local copies are used, so the method needs no check of the page;
    // callers do that themselves before they use the id.
    if (!accepted || !row || *row < 0 || *row >= int(dives.size())) co_return std::nullopt;
    co_return keyTextOf(dives[std::size_t(*row)], "id");
}

QCoro::Task<void> DiveMapPage::observations(std::optional<QString> diveId) {
    const std::int64_t g = generation_;
    const QPointer<DiveMapPage> self(this);
    // A click in the life list brings the dive's id along; the "Open dive" button does not, so the
    // user is asked first.
    if (!diveId) {
        auto choosing = chooseDive();
        diveId = co_await choosing;
    }
    if (!self || !diveId || generation_ != g) co_return;
    // The map's own editor: it may choose among this page's sites, and gets no buddy picker (the
    // buddies client is the app shell's).
    DiveObservationsInputs in;
    in.dbPath = inputs_.dbPath;
    in.ownerId = inputs_.ownerId;
    in.diveId = *diveId;
    in.packagesDir = inputs_.packagesDir;
    in.canEdit = inputs_.canEdit;
    in.german = inputs_.german;
    // The callback holds the generation from the time the editor was opened. After a reload or a
    // change of account, calls from that editor are refused by editorCall() instead of reaching
    // the new account's data.
    in.mapOperation = [self, g](std::string op, Json args) {
        return editorCall(self, g, std::move(op), std::move(args));
    };
    // choosePlace has to be part of the inputs before the editor exists, yet needs the editor as
    // parent for its own dialog. The shared holder closes that gap: it is empty at first and is
    // filled right after construction. The guarded pointer inside turns null if the editor is
    // destroyed.
    auto holder = std::make_shared<QPointer<DiveObservationsEditor>>();
    in.choosePlace = [self, holder]() -> QCoro::Task<std::optional<Json>> {
        const QPointer<DiveObservationsEditor> over = *holder;
        if (!self || !over) co_return std::nullopt;
        // The lambda's captures live in the function object, not in the coroutine's frame, so they
        // are all read before the wait and not touched after it.
        auto choosing = chooseMapPlace(over, self->rows("personal_sites"), self->region_.get(), self->inputs_.german);
        co_return co_await choosing;
    };
    auto* editor = new DiveObservationsEditor(std::move(in), this);
    editor->makeManager = makeManager;
    *holder = editor;
    const QPointer<DiveObservationsEditor> guard(editor);
    auto waiting = dialog(editor);
    const bool saved = co_await waiting;
    if (guard) guard->deleteLater();
    if (self && saved) load();
}

QCoro::Task<Json> DiveMapPage::editorCall(QPointer<DiveMapPage> self, std::int64_t generation, std::string op,
                                          Json args) {
    // Tested on each call rather than once, since the page can reload or disappear between two
    // calls of an editor that is still open.
    if (!self || self->generation_ != generation) throw std::runtime_error("account_changed");
    auto calling = self->call(std::move(op), std::move(args));
    co_return co_await calling;
}

DiveMapPage::Layout DiveMapPage::layoutFor() const {
    // The order is a ranking: loading hides an old error, both hide the content, and the life list
    // ignores the size because it has no map. Only then does the width decide, and the height
    // matters only when the page is too narrow for two panes.
    if (loading_) return Layout::Loading;
    if (errorText_) return Layout::Error;
    if (mode_ == QLatin1String("life")) return Layout::Life;
    if (width() >= kWideWidth) return Layout::SideBySide;
    return height() >= kMapMinHeight ? Layout::Column : Layout::ColumnWithoutMap;
}

void DiveMapPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Must be the same rule that refresh() uses for mapHeight_. If the two differed, the
    // comparison below would never settle and the body would be rebuilt at each resize step.
    const int mapHeight = height() >= kTallHeight ? 260 : 180;
    // A rebuild creates the lists anew, so it happens only when the layout changes or the map in
    // the column gets another height; otherwise the existing layouts adapt by themselves.
    if (layoutFor() != layout_ || (layout_ == Layout::Column && mapHeight != mapHeight_)) refresh();
}

QWidget* DiveMapPage::placeList(QWidget* parent) {
    const bool german = inputs_.german;
    const bool catalog = mode_ == QLatin1String("catalog");
    // Kept as a member because the click handler finds a place by its row number. The list must
    // therefore get exactly one item for each entry, in this order.
    shown_ = visiblePlaces();
    auto* pane = new QWidget(parent);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    auto* count = plainLabel(
        QString::number(shown_.size()) + QLatin1Char(' ') +
            (catalog ? pick(german, "öffentliche Plätze im aktivierten Gebiet", "public sites in the active region")
                     : pick(german, "eigene Plätze und besuchte Orte", "personal sites and visited places")),
        pane);
    count->setObjectName(QStringLiteral("map_count"));
    count->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    column->addWidget(count);
    if (shown_.empty()) {
        auto* none = plainLabel(
            catalog && !region_
                ? pick(german, "Ein Gebietspaket aktivieren, um den Katalog und die Karte offline zu nutzen.",
                       "Activate a region package to use the catalog and map offline.")
                : pick(german, "Keine passenden Plätze. Suche ändern oder einen eigenen Platz anlegen.",
                       "No matching sites. Change the search or create a personal site."),
            pane);
        none->setObjectName(QStringLiteral("map_none"));
        column->addWidget(none);
        column->addStretch(1);
        return pane;
    }
    auto* list = new QListWidget(pane);
    list->setObjectName(QStringLiteral("map_places"));
    list->setIconSize(QSize(22, 22));
    list->setSpacing(2);
    list->setFrameShape(QFrame::NoFrame);
    const QIcon icon = glyphIcon(catalog ? Glyph::Place : Glyph::OutlinedFlag);
    for (const Json& place : shown_) {
        QString subtitle;
        if (catalog) {
            subtitle = keyTextOf(place, "region");
        } else {
            subtitle = QString::number(place.value("visits", Json::array()).size()) + QLatin1Char(' ') +
                       pick(german, "Besuche", "visits");
            // The latitude stands for the pair here; the longitude is not looked at.
            if (!isPresent(place, "latitude"))
                subtitle += QStringLiteral(" · ") + pick(german, "ohne Koordinaten", "no coordinates");
        }
        list->addItem(new QListWidgetItem(icon, keyTextOf(place, "name") + QLatin1Char('\n') + subtitle));
    }
    const auto open = [this](QListWidgetItem* item) {
        const int row = item->listWidget()->row(item);
        // details() takes the place by value, so it keeps its copy when a later refresh() replaces
        // shown_ while the dialog is open.
        if (row >= 0 && row < int(shown_.size())) details(shown_[std::size_t(row)]);
    };
    connect(list, &QListWidget::itemClicked, this, open);
    connect(list, &QListWidget::itemActivated, this, open);
    column->addWidget(list, 1);
    return pane;
}

QString DiveMapPage::sightingSummary(const Json& sighting, bool german) {
    QStringList parts;
    // A count is a whole number; one that arrives as 2.0 is still shown as 2.
    if (isPresent(sighting, "count")) {
        const Json& count = sighting["count"];
        // Whole numbers stored as floating point pass the second test, while 2.5, infinities and
        // values from 1e15 on show no count at all. The limit keeps the cast well inside the
        // 64-bit range and in the region where a double holds each whole number exactly.
        if (count.is_number_integer())
            parts << pick(german, "Anzahl", "Count") + QStringLiteral(": ") + QString::number(count.get<qlonglong>());
        else if (count.is_number_float() && std::isfinite(count.get<double>()) &&
                 std::trunc(count.get<double>()) == count.get<double>() && std::abs(count.get<double>()) < 1e15)
            parts << pick(german, "Anzahl", "Count") + QStringLiteral(": ") +
                         QString::number(static_cast<qlonglong>(count.get<double>()));
    }
    // Only the number 1 counts as uncertain. A missing field yields null, which is not equal to
    // it, and neither is the boolean true.
    if (sighting.is_object() && sighting.value("uncertain", Json()) == Json(1))
        parts << pick(german, "Bestimmung unsicher", "Identification uncertain");
    const QString notes = keyTextOf(sighting, "notes");
    if (!notes.isEmpty()) parts << notes;
    return parts.join(QStringLiteral(" · "));
}

QWidget* DiveMapPage::lifeList(QWidget* parent) {
    const bool german = inputs_.german;
    auto* pane = new QWidget(parent);
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(plainLabel(
        pick(german, "Meine Sichtungen aus abgeschlossenen Tauchgängen", "My sightings from completed dives"), pane));
    const Json groups = lifeGroups();
    if (groups.empty()) {
        auto* none = plainLabel(
            pick(german, "Noch keine passenden Sichtungen gespeichert.", "No matching sightings saved yet."), pane);
        none->setObjectName(QStringLiteral("life_none"));
        column->addWidget(none);
        column->addStretch(1);
        return pane;
    }
    auto* tree = new QTreeWidget(pane);
    tree->setObjectName(QStringLiteral("life_list"));
    tree->setHeaderHidden(true);
    tree->setFrameShape(QFrame::NoFrame);
    for (const Json& group : groups) {
        auto* top = new QTreeWidgetItem(tree);
        // The count covers the sightings left after the search, not all that are stored for the
        // species.
        top->setText(0, keyTextOf(group, "title") + QLatin1Char('\n') + QString::number(group["sightings"].size()) +
                            QLatin1Char(' ') + pick(german, "Einträge", "records"));
        for (const Json& entry : group["sightings"]) {
            const Json& s = entry["sighting"];
            const Json& dive = entry["dive"];
            const QString summary = sightingSummary(s, german);
            auto* child = new QTreeWidgetItem(top);
            child->setText(0, keyTextOf(dive, "date") + QStringLiteral(" · ") + keyTextOf(dive, "title") +
                                  (summary.isEmpty() ? QString() : QLatin1Char('\n') + summary));
            // The row carries the id of its dive, so the click handler needs neither the groups
            // nor their order.
            child->setData(0, Qt::UserRole, keyTextOf(s, "dive_id"));
        }
    }
    connect(tree, &QTreeWidget::itemClicked, this, [this](QTreeWidgetItem* item) {
        // Group rows have no parent and no dive of their own, so a click on them opens nothing.
        if (item->parent()) observations(item->data(0, Qt::UserRole).toString());
    });
    column->addWidget(tree, 1);
    return pane;
}

QWidget* DiveMapPage::mapPane(QWidget* parent) {
    const bool german = inputs_.german;
    if (region_) {
        // The region map view, kept while it shows the same region.
        std::vector<Json> places;
        for (const Json& place : visiblePlaces()) places.push_back(place);
        const bool ownMode = mode_ != QLatin1String("catalog");
        // Regions are compared by address. Each refresh(), and so each letter typed in the search
        // field, comes through here, and reusing the view spares building it again; a view of
        // another region must not stay, as it refers to that one.
        if (mapView_ && &mapView_->region() == region_.get()) {
            mapView_->setPlaces(std::move(places));
            mapView_->setGerman(german);
            mapView_->setOwnMode(ownMode);
        } else {
            dropMapView();
            mapView_ = new DiveRegionMap(
                *region_, std::move(places), german, ownMode, [this](const Json& place) { details(place); },
                [this] { attribution(); }, std::nullopt, parent);
            mapView_->setObjectName(QStringLiteral("region_map"));
        }
        // setParent() hides a widget, even if the parent stays the same, and refresh() has hidden
        // the view as well, so show() has to follow.
        mapView_->setParent(parent);
        mapView_->show();
        return mapView_;
    }
    auto* pane = new QFrame(parent);
    pane->setProperty(platform::kCardProperty, true);
    pane->setObjectName(QStringLiteral("map_placeholder"));
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(24, 16, 24, 16);
    column->addStretch(1);
    auto* icon = new QLabel(glyphText(Glyph::Map), pane);
    icon->setFont(iconFont(44));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto* text = plainLabel(
        packageText_.value_or(pick(german, "Noch kein Offlinegebiet aktiv.", "No offline region active yet.")), pane);
    text->setObjectName(QStringLiteral("map_pane_text"));
    text->setAlignment(Qt::AlignCenter);
    column->addWidget(text);
    auto* button = new QPushButton(pick(german, "Gebietspakete", "Region packages"), pane);
    button->setObjectName(QStringLiteral("map_pane_packages"));
    button->setFlat(true);
    connect(button, &QPushButton::clicked, this, [this] { packages(); });
    column->addWidget(button, 0, Qt::AlignCenter);
    column->addStretch(1);
    return pane;
}

// Draws the page from the current state and reads nothing itself, so it can be called after any
// change of mode, search, size or inputs. It first updates the fixed controls, then empties body_
// and fills it for the layout that layoutFor() picks.
void DiveMapPage::refresh() {
    const bool german = inputs_.german;
    const bool owned = !inputs_.ownerId.isEmpty();
    notice_->setVisible(!owned);
    notice_->setText(pick(german,
                          "Die Karte gehört zu einem Konto. Melde dich an, um Plätze und Gebietspakete zu nutzen.",
                          "The map belongs to an account. Sign in to use sites and region packages."));
    const std::vector<std::pair<const char*, const char*>> labels{
        {"Katalog", "Catalog"}, {"Meine Plätze", "My sites"}, {"Sichtungen", "Sightings"}};
    // Same order as the labels above and as the chips made in the constructor; the loop joins the
    // three by index.
    const QStringList modes{QStringLiteral("catalog"), QStringLiteral("own"), QStringLiteral("life")};
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        chips_[i]->setText(pick(german, labels[i].first, labels[i].second));
        setChipSelected(chips_[i], modes[int(i)] == mode_);
        chips_[i]->setEnabled(owned);
    }
    packagesButton_->setToolTip(pick(german, "Gebietspakete", "Region packages"));
    packagesButton_->setAccessibleName(packagesButton_->toolTip());
    packagesButton_->setEnabled(owned);
    const bool life = mode_ == QLatin1String("life");
    searchField_->setPlaceholderText(life ? pick(german, "Sichtungen suchen", "Search sightings")
                                          : pick(german, "Tauchplätze suchen", "Search dive sites"));
    searchField_->setAccessibleName(searchField_->placeholderText());
    searchField_->setEnabled(owned);
    online_->setText(pick(german, "Online suchen", "Search online"));
    online_->setVisible(owned && mode_ == QLatin1String("catalog"));
    wrecks_->setText(pick(german, "Nur Wracks", "Wrecks only"));
    wrecks_->setVisible(owned && !life);
    setChipSelected(wrecks_, wrecksOnly_);
    personal_->setText(pick(german, "Eigener Platz", "Personal site"));
    personal_->setVisible(owned && mode_ == QLatin1String("own") && inputs_.canEdit);
    personal_->setEnabled(!loading_);
    openDive_->setText(pick(german, "Tauchgang öffnen", "Open dive"));
    openDive_->setVisible(owned && life);
    openDive_->setEnabled(!loading_);

    // The body holds no input of the user's, so it is built afresh.
    while (QLayoutItem* item = bodyLayout_->takeAt(0)) delete item;  // a nested layout is its own item
    // Deleting the layout items leaves their widgets alive as children of body_, so they are
    // removed separately. Only direct children are taken, since the rest goes with its parent.
    for (QWidget* old : body_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (old == mapView_) {
            old->hide();  // kept while its region is shown
            continue;
        }
        // Out of the tree at once, deleted once the event that may come from it is over.
        old->hide();
        // A click in a list or on the retry button can lead here while that widget's signal is
        // still being handled. Deleting it directly would destroy the sender under its own
        // handler.
        old->setParent(nullptr);
        old->deleteLater();
    }
    // Layout and map height are recorded at the moment they are used, because resizeEvent()
    // compares against them to decide whether to build again.
    layout_ = layoutFor();
    mapHeight_ = height() >= kTallHeight ? 260 : 180;
    body_->setVisible(owned);
    if (!owned) return;
    switch (layout_) {
    case Layout::Loading: {
        auto* spinner = new QLabel(pick(german, "Wird geladen …", "Loading …"), body_);
        spinner->setObjectName(QStringLiteral("map_loading"));
        spinner->setAlignment(Qt::AlignCenter);
        bodyLayout_->addWidget(spinner, 1);
        break;
    }
    case Layout::Error: {
        bodyLayout_->addStretch(1);
        // layoutFor() returns Error only while errorText_ is set, so the optional may be read
        // without a test.
        auto* text = plainLabel(*errorText_, body_);
        text->setObjectName(QStringLiteral("map_error"));
        text->setAlignment(Qt::AlignCenter);
        bodyLayout_->addWidget(text);
        auto* retry = new QPushButton(pick(german, "Erneut versuchen", "Retry"), body_);
        retry->setObjectName(QStringLiteral("map_retry"));
        retry->setFlat(true);
        connect(retry, &QPushButton::clicked, this, [this] { load(); });
        bodyLayout_->addWidget(retry, 0, Qt::AlignCenter);
        bodyLayout_->addStretch(1);
        break;
    }
    case Layout::Life:
        bodyLayout_->addWidget(lifeList(body_), 1);
        break;
    case Layout::SideBySide: {
        auto* row = new QHBoxLayout;
        auto* list = placeList(body_);
        list->setFixedWidth(kListWidth);
        row->addWidget(list);
        row->addWidget(makeDivider(Qt::Vertical, body_));
        QWidget* pane = mapPane(body_);
        // The kept map view may come from the column layout, where setFixedHeight() pinned both
        // its minimum and maximum. Without lifting both, it would stay 180 or 260 high beside the
        // list.
        pane->setMinimumHeight(0);
        pane->setMaximumHeight(QWIDGETSIZE_MAX);
        row->addWidget(pane, 1);
        bodyLayout_->addLayout(row, 1);
        break;
    }
    case Layout::Column:
    case Layout::ColumnWithoutMap: {
        // Without room for the map, mapPane() is not called: a view kept from before stays hidden
        // in body_ and is shown again when the height suffices.
        if (layout_ == Layout::Column) {
            auto* pane = mapPane(body_);
            pane->setFixedHeight(mapHeight_);
            bodyLayout_->addWidget(pane);
        }
        bodyLayout_->addWidget(makeDivider(Qt::Horizontal, body_));
        bodyLayout_->addWidget(placeList(body_), 1);
        break;
    }
    }
}

}  // namespace thalassix
