// The observations editor: one load of the dive's details, the earlier sightings and the region,
// edits held in the dialog until one guarded "save_details", and a reload after "record_changed"
// that drops everything stale. Every asynchronous step is applied only while the dialog is shown
// and its generation is unchanged.

#include "ui/map/observations_editor.h"
#include "ui/shell/dialog_barrier.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "map/gbif_search.h"
#include "map/region.h"
#include "map/region_package_manager.h"
#include "ui/busy_spinner.h"
#include "ui/map/map_dialog.h"
#include "ui/map/map_error_text.h"
#include "ui/map/map_page.h"
#include "ui/map/sighting_dialog.h"
#include "ui/shell/clickable_frame.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace thalassix {

namespace {

// Material Icons "save", "person_add" and "remove_circle_outline", beside the shared glyph set.
constexpr Glyph kSave = Glyph(0xE161);
constexpr Glyph kPersonAdd = Glyph(0xE7FE);
constexpr Glyph kRemove = Glyph(0xE15D);

// The size is taken from the label's own font and scaled by 1.1, so a heading follows the
// application font: a 10 pt label becomes an 11 pt heading.
QLabel* sectionHeading(const QString& text, QWidget* parent, const char* name) {
    QLabel* label = wrappedLabel(text, parent, name);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.1);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// A card of the editor: a title, a muted subtitle and, with `onRemove`, a remove icon.
QFrame* card(QWidget* parent, const QString& title, const QString& subtitle, std::function<void()> onClick,
             const QString& removeTip, std::function<void()> onRemove, const char* name) {
    // A card without a click handler is a plain frame, so read-only cards and buddy cards do not
    // react to clicks.
    QFrame* frame = onClick ? new ClickableFrame(std::move(onClick), parent) : new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setProperty(platform::kCardProperty, true);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(14, 10, 8, 10);
    row->setSpacing(8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    QLabel* head = wrappedLabel(title, frame, "card_title");
    // Titles and subtitles come from stored records. Plain text keeps a name that looks like
    // markup from being rendered by the label as rich text.
    head->setTextFormat(Qt::PlainText);
    texts->addWidget(head);
    if (!subtitle.isEmpty()) {
        QLabel* sub = wrappedLabel(subtitle, frame, "card_subtitle");
        sub->setTextFormat(Qt::PlainText);
        sub->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
        texts->addWidget(sub);
    }
    row->addLayout(texts, 1);
    // Without a handler there is no button at all. The rebuild methods therefore look it up by its
    // object name "remove" and must accept that none is found.
    if (onRemove) {
        auto* remove = new QToolButton(frame);
        remove->setObjectName(QStringLiteral("remove"));
        remove->setIcon(glyphIcon(kRemove));
        remove->setToolTip(removeTip);
        remove->setAccessibleName(removeTip);
        remove->setAutoRaise(true);
        // The frame is the context object, so the handler is disconnected together with the card
        // it belongs to.
        QObject::connect(remove, &QToolButton::clicked, frame, std::move(onRemove));
        row->addWidget(remove, 0, Qt::AlignVCenter);
    }
    return frame;
}

}  // namespace

// The widgets are built without texts, refresh() fills them in, and the first load waits for the
// next turn of the event loop. The default manager factory reads `packagesDir` when it is called,
// so a directory changed through setInputs() counts from the next load on.
DiveObservationsEditor::DiveObservationsEditor(DiveObservationsInputs inputs, QWidget* parent)
    : GuardedDialog(parent), inputs_(std::move(inputs)) {
    setObjectName(QStringLiteral("observations_editor"));
    makeManager = [this] { return std::make_shared<MapPackageManager>(inputs_.packagesDir); };
    build();
    refresh();
    // After the constructor, so that a caller can still replace `makeManager`.
    QTimer::singleShot(0, this, [this] { load(); });
}

// While this body runs, a QPointer to the editor is still set. The raised generation is what turns
// away a waiting step that resumes during the clean-up.
DiveObservationsEditor::~DiveObservationsEditor() {
    ++generation_;
    closeChild();
    disposeRegion();
}

// Both literals are UTF-8 and the choice is made on each call, so a language change needs no more
// than another refresh().
QString DiveObservationsEditor::pick(const char* de, const char* en) const {
    return QString::fromUtf8(inputs_.german ? de : en);
}

// Releases the region explicitly before dropping it. Without a region it does nothing, so done(),
// load() and the destructor can call it one after the other. Pointers handed out by
// matchingRegion() are invalid afterwards.
void DiveObservationsEditor::disposeRegion() {
    if (region_) region_->dispose();
    region_.reset();
}

// accept() and reject() of a QDialog both end here, so saving, the close button and the close icon
// share this clean-up. It runs before the base class reports the result, so whoever waits for the
// dialog finds the child closed and the region released.
void DiveObservationsEditor::done(int result) {
    // Closing makes every step still running void and lets the region go.
    ++generation_;
    closeChild();
    disposeRegion();
    GuardedDialog::done(result);
}

void DiveObservationsEditor::setInputs(DiveObservationsInputs inputs) {
    // Another logbook, owner, dive or edit right makes the held edits meaningless, so they are
    // dropped by a new load. Other changes, such as the language or the map operation, keep the
    // edits and only redraw; a new operation is used by the next load or save.
    const bool other = inputs.dbPath != inputs_.dbPath || inputs.ownerId != inputs_.ownerId ||
                       inputs.diveId != inputs_.diveId || inputs.canEdit != inputs_.canEdit;
    inputs_ = std::move(inputs);
    if (other) {
        // load() voids the steps that are waiting but does not close a sighting dialog that is
        // still open, so that happens here first. `inputs_` is already replaced because load()
        // reads the new values from it.
        closeChild();
        load();
    } else {
        refresh();
    }
}

void DiveObservationsEditor::closeChild() {
    // `child_` is emptied before the dialog is hidden, so openChild() already reports none during
    // the hiding. Deletion is left to the event loop, because the call may come from within one of
    // the child's own handlers.
    const QPointer<SightingDialog> child = child_;
    child_.clear();
    if (child) {
        child->hide();
        child->deleteLater();
    }
}

// Runs once, from the constructor. It creates the widgets and their connections but no visible
// texts; texts, visibility and enabled states are set in refresh(), so a widget added here needs
// its counterpart there.
void DiveObservationsEditor::build() {
    resize(kWidth, kHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 16, 24, 16);
    outer->setSpacing(12);

    auto* top = new QHBoxLayout;
    title_ = dialogTitle(QString(), this);
    top->addWidget(title_, 1);
    closeIcon_ = new QToolButton(this);
    closeIcon_->setObjectName(QStringLiteral("close_icon"));
    closeIcon_->setIcon(glyphIcon(Glyph::Close));
    closeIcon_->setAutoRaise(true);
    connect(closeIcon_, &QToolButton::clicked, this, &QDialog::reject);
    top->addWidget(closeIcon_);
    outer->addLayout(top);

    progress_ = new QProgressBar(this);
    progress_->setObjectName(QStringLiteral("loading"));
    // An empty range turns the bar into a busy indicator, since the two reads report no progress.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    outer->addWidget(progress_);

    failure_ = new QWidget(this);
    auto* failureColumn = new QVBoxLayout(failure_);
    failureColumn->setContentsMargins(0, 0, 0, 0);
    failureText_ = wrappedLabel(QString(), failure_, "load_error");
    failureText_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    failureColumn->addWidget(failureText_);
    retry_ = new QPushButton(failure_);
    retry_->setObjectName(QStringLiteral("retry"));
    // Push buttons in a QDialog are auto-default, so Enter in another field could press one of
    // them. That is switched off here and for the other push buttons of the editor.
    retry_->setAutoDefault(false);
    retry_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // The task returned by load() is dropped on purpose: a QCoro coroutine starts at once and runs
    // on without its task object. It shows failures of its reads in the dialog itself.
    connect(retry_, &QPushButton::clicked, this, [this] { load(); });
    failureColumn->addWidget(retry_);
    failureColumn->addStretch(1);
    outer->addWidget(failure_, 1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("observations_body"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The body is kept at the width of the viewport, so long labels wrap and grow downwards. That
    // is why the horizontal scroll bar can be off.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll_);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(10);
    scroll_->setWidget(body);
    outer->addWidget(scroll_, 1);

    readOnly_ = wrappedLabel(QString(), body, "read_only_note");
    readOnly_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    column->addWidget(readOnly_);

    placeHeading_ = sectionHeading(QString(), body, "place_heading");
    column->addWidget(placeHeading_);
    placeName_ = wrappedLabel(QString(), body, "place_name");
    placeName_->setTextFormat(Qt::PlainText);
    column->addWidget(placeName_);
    placeButtons_ = new QWidget(body);
    auto* placeRow = new QHBoxLayout(placeButtons_);
    placeRow->setContentsMargins(0, 0, 0, 0);
    choosePlace_ = new QPushButton(glyphIcon(Glyph::Place), QString(), placeButtons_);
    choosePlace_->setObjectName(QStringLiteral("choose_place"));
    choosePlace_->setAutoDefault(false);
    connect(choosePlace_, &QPushButton::clicked, this, [this] { choosePlace(); });
    placeRow->addWidget(choosePlace_);
    removePlace_ = new QPushButton(placeButtons_);
    removePlace_->setObjectName(QStringLiteral("remove_place"));
    removePlace_->setAutoDefault(false);
    connect(removePlace_, &QPushButton::clicked, this, [this] { removeAssignment(); });
    placeRow->addWidget(removePlace_);
    placeRow->addStretch(1);
    column->addWidget(placeButtons_);

    seenHeading_ = sectionHeading(QString(), body, "sightings_heading");
    column->addWidget(seenHeading_);
    regionHint_ = wrappedLabel(QString(), body, "region_hint");
    regionHint_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    column->addWidget(regionHint_);
    sightingCards_ = new QVBoxLayout;
    sightingCards_->setSpacing(6);
    // Nesting the layout in the column makes `body` its parent widget. rebuildSightings() relies
    // on that when it asks the layout for the parent of new cards; the buddy cards below work the
    // same way.
    column->addLayout(sightingCards_);
    addSighting_ = new QPushButton(glyphIcon(Glyph::Add), QString(), body);
    addSighting_->setObjectName(QStringLiteral("add_sighting"));
    addSighting_->setAutoDefault(false);
    addSighting_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(addSighting_, &QPushButton::clicked, this, [this] { editSighting(); });
    column->addWidget(addSighting_);

    buddiesHeading_ = sectionHeading(QString(), body, "buddies_heading");
    column->addWidget(buddiesHeading_);
    buddiesHelp_ = wrappedLabel(QString(), body, "buddies_help");
    buddiesHelp_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    column->addWidget(buddiesHelp_);
    buddyCards_ = new QVBoxLayout;
    buddyCards_->setSpacing(6);
    column->addLayout(buddyCards_);
    chooseBuddy_ = new QPushButton(glyphIcon(kPersonAdd), QString(), body);
    chooseBuddy_->setObjectName(QStringLiteral("choose_buddy"));
    chooseBuddy_->setAutoDefault(false);
    chooseBuddy_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(chooseBuddy_, &QPushButton::clicked, this, [this] { chooseConfirmedBuddy(); });
    column->addWidget(chooseBuddy_);
    namesLabel_ = wrappedLabel(QString(), body, "buddy_names_label");
    column->addWidget(namesLabel_);
    names_ = new QPlainTextEdit(body);
    names_->setObjectName(QStringLiteral("buddy_names"));
    // Tab leaves the field instead of inserting a tab character, so the dialog stays usable by
    // keyboard.
    names_->setTabChangesFocus(true);
    // The field shows between three and seven lines, plus 16 pixels for frame and margins. With a
    // line spacing of 17 pixels that is 67 to 135 pixels; longer lists scroll inside the field.
    const int line = names_->fontMetrics().lineSpacing();
    names_->setMinimumHeight(3 * line + 16);
    names_->setMaximumHeight(7 * line + 16);
    namesLabel_->setBuddy(names_);
    column->addWidget(names_);

    errorLabel_ = wrappedLabel(QString(), body, "error");
    errorLabel_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    column->addWidget(errorLabel_);
    reload_ = new QPushButton(glyphIcon(Glyph::Refresh), QString(), body);
    reload_->setObjectName(QStringLiteral("reload"));
    reload_->setFlat(true);
    reload_->setAutoDefault(false);
    reload_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(reload_, &QPushButton::clicked, this, [this] { load(); });
    column->addWidget(reload_);
    column->addStretch(1);

    auto* footer = new QHBoxLayout;
    footer->addStretch(1);
    close_ = new QPushButton(this);
    close_->setObjectName(QStringLiteral("close"));
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(close_);
    save_ = new QPushButton(glyphIcon(kSave, palette().color(QPalette::HighlightedText)), QString(), this);
    save_->setObjectName(QStringLiteral("save"));
    save_->setProperty(platform::kFilledProperty, true);
    save_->setAutoDefault(false);
    connect(save_, &QPushButton::clicked, this, [this] { save(); });
    // While saving a small spinner stands where the icon was.
    auto* saveInner = new QHBoxLayout(save_);
    // The left margin and the trailing stretch hold the spinner over the place of the icon. The
    // layout lies on top of the button and does not move the text the button paints itself.
    saveInner->setContentsMargins(18, 0, 0, 0);
    saveSpinner_ = new BusySpinner(16, save_);
    saveSpinner_->setObjectName(QStringLiteral("save_progress"));
    saveInner->addWidget(saveSpinner_, 0, Qt::AlignVCenter);
    saveInner->addStretch(1);
    footer->addWidget(save_);
    outer->addLayout(footer);
}

// Brings every widget in line with the fields and may be called at any time after build(). Each
// change of state has to be followed by a call. The typed buddy names are left untouched, because
// the text field itself holds them until the save.
void DiveObservationsEditor::refresh() {
    const bool edit = inputs_.canEdit;
    const QString title = pick("Platz, Sichtungen & Buddys", "Site, sightings & buddies");
    setWindowTitle(title);
    title_->setText(title);
    closeIcon_->setToolTip(pick("Schließen", "Close"));
    closeIcon_->setAccessibleName(closeIcon_->toolTip());
    closeIcon_->setEnabled(!saving_);

    progress_->setVisible(loading_);
    // Exactly one of three areas shows: the progress bar while loading, this panel after a failed
    // load, or the scrolled body. A failed save leaves `loaded_` true, so its message appears in
    // the body, next to the edits that are still held.
    failure_->setVisible(!loading_ && !loaded_);
    failureText_->setText(error_.value_or(QString()));
    retry_->setText(pick("Erneut versuchen", "Retry"));
    scroll_->setVisible(!loading_ && loaded_);

    readOnly_->setText(pick("Vorhandene Einträge bleiben lesbar.", "Existing records remain readable."));
    readOnly_->setVisible(!edit);
    placeHeading_->setText(pick("Zugeordneter Tauchplatz", "Assigned dive site"));
    const QString placeName = place_ ? textMember(*place_, "name") : QString();
    placeName_->setText(placeName.isEmpty() ? pick("Noch kein Platz zugeordnet.", "No site assigned yet.") : placeName);
    // The row is hidden when neither button has a use. The editor opened by openObservations()
    // gets no site chooser, so there the row appears only while a site is assigned, with just the
    // remove button.
    placeButtons_->setVisible(edit && (inputs_.choosePlace || place_));
    choosePlace_->setText(pick("Platz auswählen", "Choose site"));
    choosePlace_->setVisible(bool(inputs_.choosePlace));
    choosePlace_->setEnabled(!saving_);
    removePlace_->setText(pick("Zuordnung entfernen", "Remove assignment"));
    removePlace_->setVisible(place_.has_value());
    removePlace_->setEnabled(!saving_);

    seenHeading_->setText(pick("Was habe ich gesehen?", "What did I see?"));
    regionHint_->setText(
        pick("Für regionale Artenvorschläge einen Platz mit Koordinaten zuordnen und das passende "
             "Gebietspaket aktivieren. Eigene frühere Sichtungen bleiben durchsuchbar.",
             "Assign a site with coordinates and activate its region package for regional species "
             "suggestions. Your previous sightings remain searchable."));
    // The hint disappears only if an open region contains the assigned site. Choosing or removing
    // a site can therefore switch it without a new load.
    regionHint_->setVisible(matchingRegion() == nullptr);
    rebuildSightings();
    addSighting_->setText(pick("Sichtung hinzufügen", "Add sighting"));
    addSighting_->setVisible(edit);
    // Only adding stops at the limit; existing sightings can still be changed and removed.
    addSighting_->setEnabled(!saving_ && int(sightings_.size()) < kMaxSightings);

    buddiesHeading_->setText(pick("Buddys bei diesem Tauchgang", "Buddies on this dive"));
    buddiesHelp_->setText(
        pick("Ein Name pro Zeile. Dies speichert nur deine Tauchpartner; es wird keine Einladung "
             "versendet.",
             "One name per line. This records your dive partners; no invitation is sent."));
    rebuildBuddies();
    chooseBuddy_->setText(pick("Bestätigten Buddy wählen", "Choose confirmed buddy"));
    chooseBuddy_->setVisible(edit && bool(inputs_.chooseConfirmedBuddy));
    chooseBuddy_->setEnabled(!saving_);
    namesLabel_->setText(pick("Buddy-Namen", "Buddy names"));
    // save() collects the names once at its start. Text typed while it waits would not be part of
    // that save, so the field is locked until it ends.
    names_->setReadOnly(!edit || saving_);

    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(loaded_ && error_.has_value());
    reload_->setText(pick("Aktuellen Stand neu laden", "Reload current state"));
    reload_->setVisible(reloadOffered_);

    close_->setText(pick("Schließen", "Close"));
    close_->setEnabled(!saving_);
    save_->setText(pick("Speichern", "Save"));
    save_->setVisible(edit);
    // Saving needs a completed load: before that the fields are empty, and a save would send this
    // empty state as the dive's content.
    save_->setEnabled(!saving_ && !loading_ && loaded_);
    if (saving_) {
        // A clear icon keeps the text in place while the spinner covers where the icon was.
        QPixmap clear(save_->iconSize());
        clear.fill(Qt::transparent);
        save_->setIcon(QIcon(clear));
    } else {
        save_->setIcon(glyphIcon(kSave, palette().color(QPalette::HighlightedText)));
    }
    saveSpinner_->setVisible(saving_);
}

// Throws all cards away and makes new ones from `sightings_`. The callbacks capture a row index,
// which stays right only because every change of the array is followed by refresh(), and so by new
// cards.
void DiveObservationsEditor::rebuildSightings() {
    clearLayout(sightingCards_);
    QWidget* host = sightingCards_->parentWidget();
    const bool edit = inputs_.canEdit;
    for (int i = 0; i < int(sightings_.size()); ++i) {
        const Json& sighting = sightings_[std::size_t(i)];
        std::function<void()> onClick;
        std::function<void()> onRemove;
        if (edit) {
            // The cards stay clickable during a save, so the click is checked here; the remove
            // buttons are disabled below instead.
            onClick = [this, i] {
                if (!saving_) editSighting(i);
            };
            onRemove = [this, i] { removeSighting(i); };
        }
        QFrame* frame =
            card(host, textMember(sighting, "display_name"), DiveMapPage::sightingSummary(sighting, inputs_.german),
                 onClick, pick("Sichtung entfernen", "Remove sighting"), onRemove, "sighting_card");
        if (auto* remove = frame->findChild<QToolButton*>(QStringLiteral("remove"))) remove->setEnabled(!saving_);
        sightingCards_->addWidget(frame);
        frame->show();  // at once, not on the next turn
    }
}

// Shows only buddies that carry an account id; names without one live in the text field. As with
// the sightings, the captured index is valid until the next rebuild.
void DiveObservationsEditor::rebuildBuddies() {
    clearLayout(buddyCards_);
    QWidget* host = buddyCards_->parentWidget();
    const bool edit = inputs_.canEdit;
    for (int i = 0; i < int(confirmed_.size()); ++i) {
        const Json& buddy = confirmed_[std::size_t(i)];
        std::function<void()> onRemove;
        if (edit) onRemove = [this, i] { removeConfirmedBuddy(i); };
        QFrame* frame = card(host, textMember(buddy, "name_snapshot"),
                             textMember(buddy, "peer_account_id") + QLatin1Char('\n') +
                                 pick("Historischer Buddy-Eintrag", "Historical buddy record"),
                             {}, pick("Buddy entfernen", "Remove buddy"), onRemove, "buddy_card");
        if (auto* remove = frame->findChild<QToolButton*>(QStringLiteral("remove"))) remove->setEnabled(!saving_);
        buddyCards_->addWidget(frame);
        frame->show();
    }
}

SightingDialog* DiveObservationsEditor::openChild() const { return child_.data(); }

QString DiveObservationsEditor::buddyNames() const { return names_->toPlainText(); }

// Returns the region only if it contains the assigned site, otherwise null: also without a region,
// without a site or when a coordinate is not a number. The pointer is borrowed and ends with
// disposeRegion(), so it must not be kept across a `co_await`.
const MapRegion* DiveObservationsEditor::matchingRegion() const {
    if (!region_ || !place_ || !place_->is_object()) return nullptr;
    // A missing coordinate reads as null here and fails the number check below, instead of being
    // taken as 0.
    const Json latitude = place_->value("latitude", Json());
    const Json longitude = place_->value("longitude", Json());
    if (!latitude.is_number() || !longitude.is_number()) return nullptr;
    return region_->contains(latitude.get<double>(), longitude.get<double>()) ? region_.get() : nullptr;
}

QCoro::Task<void> DiveObservationsEditor::load() {
    // Each load gets its own number. A step that finds another number after waiting belongs to an
    // earlier state and must not touch the fields: if load 4 is still waiting when load 5 starts,
    // only 5 fills the dialog.
    const int g = ++generation_;
    const QPointer<DiveObservationsEditor> self(this);
    loading_ = true;
    loaded_ = false;
    // A save still waiting at this point returns without clearing the flag, because the generation
    // has moved on. If it were not cleared here, the editor would stay locked.
    saving_ = false;
    reloadOffered_ = false;
    error_.reset();
    expectedBase_.reset();
    place_.reset();
    clearPlace_ = false;
    sightings_ = Json::array();
    previous_ = Json::array();
    personalSites_ = Json::array();
    confirmed_ = Json::array();
    names_->clear();
    disposeRegion();
    refresh();

    const bool german = inputs_.german;
    // The coroutine keeps its own copy, so the function lives on when setInputs() replaces the
    // inputs or the editor is destroyed during the reads.
    const auto operation = inputs_.mapOperation;
    std::exception_ptr failure;
    Json details;
    Json snapshot;
    std::unique_ptr<MapRegion> region;
    try {
        require(bool(operation), "account_changed");
        // Both reads run at once and are awaited together.
        auto readingDetails = operation("dive_details", Json{{"dive_id", inputs_.diveId.toStdString()}});
        auto readingSnapshot = operation("read", Json::object());
        details = co_await readingDetails;
        snapshot = co_await readingSnapshot;
        require(details.is_object() && snapshot.is_object(), "invalid_map_snapshot");
    } catch (...) {
        failure = std::current_exception();
    }
    // `self` has to be tested before `generation_`, which is a member and must not be read once
    // the editor is gone. The same order holds after every wait in this class.
    if (!failure && self && generation_ == g) {
        // A missing or damaged package only takes the regional suggestions away.
        try {
            std::shared_ptr<MapPackageManager> manager = makeManager();
            auto checking = manager->isInstalled();
            const bool installed = co_await checking;
            // Checked again after the wait, so that no package is opened for a dialog that has
            // closed or started another load.
            if (installed && self && generation_ == g) {
                auto opening = manager->open();
                region = co_await opening;
            }
        } catch (...) {
            if (region) region->dispose();
            region.reset();
        }
    }
    // The region is still owned by this coroutine and not by the editor, so a stale load has to
    // release it itself before it leaves.
    if (!self || generation_ != g) {
        if (region) region->dispose();
        co_return;
    }
    if (!failure) {
        try {
            const Json base = details.value("_expected_base", Json());
            // Without a string the base stays unset, and saveArguments() then leaves the key out
            // instead of sending null.
            if (base.is_string()) expectedBase_ = base.get<std::string>();
            if (isPresent(details, "place") && details["place"].is_object()) place_ = details["place"];
            for (const Json& sighting : details.value("sightings", Json::array()))
                if (sighting.is_object()) sightings_.push_back(sighting);
            for (const Json& sighting : snapshot.value("sightings", Json::array()))
                if (sighting.is_object()) previous_.push_back(sighting);
            for (const Json& site : snapshot.value("personal_sites", Json::array()))
                if (site.is_object()) personalSites_.push_back(site);
            QStringList typed;
            for (const Json& buddy : details.value("buddies", Json::array())) {
                if (!buddy.is_object()) continue;
                // Splits one stored list into two inputs. Two buddies with an account id and two
                // with only the names "A" and "B" give two cards and the text "A", line break,
                // "B". saveArguments() joins both parts again.
                if (isPresent(buddy, "peer_account_id"))
                    confirmed_.push_back(buddy);
                else
                    typed << textMember(buddy, "name_snapshot");
            }
            names_->setPlainText(typed.join(QLatin1Char('\n')));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // Also reached when the answers arrived but could not be taken over, with some fields already
    // filled. They are all emptied again, so nothing half read remains. `loaded_` stays false,
    // which shows the retry panel and makes save() refuse.
    if (failure) {
        if (region) region->dispose();
        expectedBase_.reset();
        place_.reset();
        sightings_ = Json::array();
        previous_ = Json::array();
        personalSites_ = Json::array();
        confirmed_ = Json::array();
        names_->clear();
        loading_ = false;
        error_ = mapErrorText(failure, german);
        refresh();
        co_return;
    }
    // The editor takes ownership only here, after the last check. From now on disposeRegion() is
    // responsible for it.
    region_ = std::move(region);
    loading_ = false;
    loaded_ = true;
    clearPlace_ = false;
    refresh();
}

// Describes the complete state of the dialog, not the differences to what was loaded. Removed
// sightings and buddies are simply absent from the lists.
Json DiveObservationsEditor::saveArguments() const {
    Json args = Json::object();
    // This is the state the edits are based on, as read by the last load. An operation wrapped by
    // rememberingBase() sets the key again from the latest details it has read.
    if (expectedBase_) args["_expected_base"] = *expectedBase_;
    args["dive_id"] = inputs_.diveId.toStdString();
    args["place"] = place_ ? *place_ : Json();
    // Tells two cases with a null place apart: a dive that had no site sends false, while a site
    // removed with removeAssignment() sends true.
    args["clear_place"] = clearPlace_;
    args["sightings"] = sightings_;
    Json buddies = confirmed_;
    // Each line is trimmed and blank ones are dropped: "A", an empty line and "  B " give the two
    // entries "A" and "B". They follow the confirmed buddies and carry a null account id. Equal
    // names are not merged.
    for (const QString& line : names_->toPlainText().split(QLatin1Char('\n'))) {
        const QString name = line.trimmed();
        if (!name.isEmpty())
            buddies.push_back(Json{{"name_snapshot", name.toStdString()}, {"peer_account_id", nullptr}});
    }
    args["buddies"] = std::move(buddies);
    return args;
}

QCoro::Task<void> DiveObservationsEditor::save() {
    // `saving_` is set before the first wait, so a second click ends here and cannot start another
    // save.
    if (!inputs_.canEdit || saving_ || loading_ || !loaded_) co_return;
    const int g = generation_;
    const QPointer<DiveObservationsEditor> self(this);
    saving_ = true;
    error_.reset();
    refresh();
    const bool german = inputs_.german;
    std::exception_ptr failure;
    try {
        require(bool(inputs_.mapOperation), "account_changed");
        // The arguments are built before the operation starts, so the call works on a snapshot of
        // the fields.
        auto saving = inputs_.mapOperation("save_details", saveArguments());
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    // If a new load has started meanwhile, it has already reset the flags, and this result no
    // longer concerns what the dialog shows.
    if (!self || generation_ != g) co_return;
    saving_ = false;
    if (!failure) {
        // Has to be set before accept(): closing resumes openObservations(), which asks saved() to
        // decide whether the map page reads its data again.
        saved_ = true;
        refresh();
        accept();
        co_return;
    }
    error_ = mapErrorText(failure, german);
    try {
        // The exception is thrown once more to get at its type and code. Only "record_changed"
        // offers the reload, since repeating the save on an outdated base would not help. The
        // edits stay in the dialog until the user chooses to reload, which discards them.
        std::rethrow_exception(failure);
    } catch (const DataValidationException& rule) {
        reloadOffered_ = rule.code() == QLatin1String("record_changed");
    } catch (...) {}
    refresh();
}

// With an index the dialog edits that sighting and its answer replaces it; without one the answer
// is appended. Nothing is stored before save().
QCoro::Task<void> DiveObservationsEditor::editSighting(std::optional<int> index) {
    if (!inputs_.canEdit || saving_ || !loaded_) co_return;
    if (index && (*index < 0 || *index >= int(sightings_.size()))) co_return;
    const int g = generation_;
    const QPointer<DiveObservationsEditor> self(this);
    closeChild();
    // Left empty, not an empty list, when no region covers the site, so the dialog can tell "no
    // regional list" from "a list without species". The species are held by value and do not
    // depend on the region staying open.
    std::optional<std::vector<MapSpecies>> species;
    if (const MapRegion* region = matchingRegion()) species = region->species();
    std::optional<Json> initial;
    if (index) initial = sightings_[std::size_t(*index)];
    auto* dialog = new SightingDialog(inputs_.german, std::move(species), previous_, std::move(initial), nullptr, this);
    child_ = dialog;
    const QPointer<SightingDialog> guard(dialog);
    // The wait is set up before the dialog opens, so that even an immediate answer is noticed.
    auto waiting = dialogFinished(dialog);
    dialog->open();
    emit childShown(dialog);
    const int result = co_await waiting;
    // The answer is copied out before the dialog is scheduled for deletion. A cancelled or already
    // destroyed dialog yields none.
    const std::optional<Json> answer = guard && result == QDialog::Accepted ? guard->sighting() : std::nullopt;
    if (guard) guard->deleteLater();
    if (!self) co_return;
    // Cleared only if it still points to this dialog; closeChild() may have emptied it and a later
    // call may have put another one there.
    if (child_ == guard) child_.clear();
    if (generation_ != g || !answer) co_return;
    if (index) {
        // The index is from before the wait, so it is checked once more against the current list;
        // the limit for added sightings is checked again below for the same reason.
        if (*index < int(sightings_.size())) sightings_[std::size_t(*index)] = *answer;
    } else if (int(sightings_.size()) < kMaxSightings) {
        sightings_.push_back(*answer);
    }
    refresh();
}

void DiveObservationsEditor::removeSighting(int index) {
    if (!inputs_.canEdit || saving_ || index < 0 || index >= int(sightings_.size())) return;
    // All later sightings move down by one: after removing row 1 of three, the former row 2 is row
    // 1. The refresh() that follows gives the cards their new indexes.
    sightings_.erase(sightings_.begin() + index);
    refresh();
}

void DiveObservationsEditor::removeAssignment() {
    if (!inputs_.canEdit || saving_ || !loaded_) return;
    place_.reset();
    // Recorded separately because an empty `place_` alone would look the same as a dive that never
    // had a site. Choosing a site or loading again takes it back.
    clearPlace_ = true;
    refresh();
}

QCoro::Task<void> DiveObservationsEditor::choosePlace() {
    if (!inputs_.canEdit || saving_ || !loaded_ || !inputs_.choosePlace) co_return;
    const int g = generation_;
    const QPointer<DiveObservationsEditor> self(this);
    auto choosing = inputs_.choosePlace();
    const std::optional<Json> chosen = co_await choosing;
    // A cancelled choice changes nothing; in particular it keeps an earlier removal in force.
    if (!self || generation_ != g || !chosen || !chosen->is_object()) co_return;
    place_ = *chosen;
    clearPlace_ = false;
    refresh();
}

QCoro::Task<void> DiveObservationsEditor::chooseConfirmedBuddy() {
    if (!inputs_.canEdit || saving_ || !loaded_ || !inputs_.chooseConfirmedBuddy) co_return;
    const int g = generation_;
    const QPointer<DiveObservationsEditor> self(this);
    auto choosing = inputs_.chooseConfirmedBuddy();
    const std::optional<Json> chosen = co_await choosing;
    // An answer without an account id is ignored, because that id is what the check for duplicates
    // and the later split into cards and typed names rest on.
    if (!self || generation_ != g || !chosen || !chosen->is_object() || !isPresent(*chosen, "peer_account_id"))
        co_return;
    // The account id decides, not the name: the same account under a new name is not added twice,
    // while two accounts with equal names both are.
    for (const Json& buddy : confirmed_)
        if (buddy.value("peer_account_id", Json()) == (*chosen)["peer_account_id"]) co_return;
    confirmed_.push_back(*chosen);
    refresh();
}

void DiveObservationsEditor::removeConfirmedBuddy(int index) {
    if (!inputs_.canEdit || saving_ || index < 0 || index >= int(confirmed_.size())) return;
    // Affects only the confirmed list; the same name typed in the text field stays and is still
    // saved.
    confirmed_.erase(confirmed_.begin() + index);
    refresh();
}

// Lists the personal sites first and then those of the region, and returns the clicked place or
// nothing when cancelled. The region is used only before the wait, so it may be released while the
// dialog is open.
QCoro::Task<std::optional<Json>> chooseMapPlace(QWidget* parent, Json personalSites, const MapRegion* region,
                                                bool german) {
    const auto pick = [german](const char* de, const char* en) { return QString::fromUtf8(german ? de : en); };
    Json places = Json::array();
    // Sites marked as deleted are left out. The rest are converted to the same place form as the
    // catalog sites, so the rows and the caller need not tell them apart.
    for (const Json& site : personalSites)
        if (site.is_object() && !isPresent(site, "deleted_at")) places.push_back(DiveMapPage::personalPlace(site));
    if (region)
        for (const MapCatalogSite& site : region->sites()) places.push_back(site.toPlace());

    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* dialog = new MapDialog(pick("Platz auswählen", "Choose site"), body, true, parent);
    dialog->setObjectName(QStringLiteral("choose_place_dialog"));
    // Shared between this coroutine and the row handlers, so the choice can still be read after
    // the dialog and its rows are gone.
    auto chosen = std::make_shared<std::optional<Json>>();
    if (places.empty()) {
        column->addWidget(wrappedLabel(pick("Eigenen Platz anlegen oder ein Gebietspaket aktivieren.",
                                            "Create a personal site or activate a region package."),
                                       body, "empty"));
    }
    for (const Json& place : places) {
        const QString area = textMember(place, "region");
        const QString name = textMember(place, "name");
        auto* row = new QPushButton(literalText(area.isEmpty() ? name : name + QLatin1Char('\n') + area), body);
        row->setObjectName(QStringLiteral("place_row"));
        row->setFlat(true);
        row->setAutoDefault(false);
        row->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 8px;"));
        // The style sheet has to be applied before the font is measured. The height is one or two
        // text lines plus 16 pixels: at a line spacing of 17 pixels, 33 without a region name and
        // 50 with one.
        row->ensurePolished();
        row->setFixedHeight((area.isEmpty() ? 1 : 2) * row->fontMetrics().lineSpacing() + 16);
        QObject::connect(row, &QPushButton::clicked, dialog, [dialog, chosen, place] {
            *chosen = place;
            // The choice is stored first, because accept() finishes the dialog and lets the
            // waiting coroutine read it.
            dialog->accept();
        });
        column->addWidget(row);
    }
    const QPointer<MapDialog> guard(dialog);
    auto waiting = dialogFinished(dialog);
    openClosingBeside(dialog);
    const int result = co_await waiting;
    if (guard) guard->deleteLater();
    co_return result == QDialog::Accepted ? *chosen : std::nullopt;
}

}  // namespace thalassix
