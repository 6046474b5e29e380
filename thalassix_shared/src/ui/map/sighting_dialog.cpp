// The sighting dialog: local candidates from the region and the diver's history, the debounced
// online lookup guarded by the dialog's generation, the editor section and the accept rules.

#include "ui/map/sighting_dialog.h"

#include "ui/map/map_error_text.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "http_client/http_client.h"
#include "map/gbif_search.h"
#include "ui/shell/icons.h"
#include "ui/shell/trimmed_bound.h"
#include "ui/shell/widget_helpers.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <set>

namespace thalassix {

namespace {

// Quiet time after the latest edit before an online lookup starts. changed() stops and restarts
// the timer, so letters typed 200 ms apart lead to one lookup, 450 ms after the last of them.
constexpr int kDebounceMs = 450;
// Applies to the region's species and to the earlier sightings separately, so the local list can
// hold up to 40 rows plus the heading.
constexpr int kMaxLocal = 20;
// Counted in QString's UTF-16 units. The field gets this bound while typing, and acceptSighting()
// checks the trimmed text against it once more.
constexpr int kMaxLabel = 250;
constexpr int kMaxNote = 5000;
constexpr qlonglong kMaxCount = 100000;
// Material Icons "public" and "history", beside the shared glyph set.
constexpr Glyph kGlobe = Glyph(0xE80B);
constexpr Glyph kHistory = Glyph(0xE889);

// Builds one clickable row for the local or online list. The parent owns it; the caller still has
// to connect its click, add it to a layout and show it.
QPushButton* candidateRow(QWidget* parent, const QString& title, const QString& subtitle, std::optional<Glyph> glyph,
                          const char* name) {
    auto* row = new QPushButton(literalText(subtitle.isEmpty() ? title : title + QLatin1Char('\n') + subtitle), parent);
    row->setObjectName(QString::fromLatin1(name));
    row->setFlat(true);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a line edit
    // would then press one. Without this, Enter in the search field could pick a candidate.
    row->setAutoDefault(false);
    if (glyph) row->setIcon(glyphIcon(*glyph));
    row->setStyleSheet(QStringLiteral("text-align: left; padding: 6px 8px;"));
    row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A flat button sizes itself for one line; two lines need their own height, set after the
    // style sheet has been applied, which would otherwise bring back the one-line minimum.
    row->ensurePolished();
    const int lines = subtitle.isEmpty() ? 1 : 2;
    // The 16 extra pixels cover the 6 px padding above and below plus 4 px of slack: with a line
    // spacing of 15, one line gives 31 and two lines give 46.
    row->setFixedHeight(lines * row->fontMetrics().lineSpacing() + 16);
    return row;
}

QLabel* fieldLabel(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    return label;
}

}  // namespace

// A history that is not an array becomes an empty one, so rebuildLocal() can iterate it unchecked,
// and a null lookup is replaced, so lookup_ can be used without a test. build() has to run before
// the initial sighting is applied and before refresh(), since both write to the widgets it
// creates.
SightingDialog::SightingDialog(bool german, std::optional<std::vector<MapSpecies>> regionSpecies, Json history,
                               std::optional<Json> initial, std::unique_ptr<GbifSpeciesSearch> lookup, QWidget* parent)
    : GuardedDialog(parent),
      german_(german),
      regionSpecies_(std::move(regionSpecies)),
      history_(history.is_array() ? std::move(history) : Json::array()),
      lookup_(lookup ? std::move(lookup) : std::make_unique<GbifSpeciesSearch>()) {
    setObjectName(QStringLiteral("sighting_dialog"));
    debounce_ = new QTimer(this);
    debounce_->setSingleShot(true);
    debounce_->setInterval(kDebounceMs);
    build();
    if (initial && initial->is_object()) {
        // The whole saved map becomes the selection, so members the editor does not show survive
        // into the result when the user accepts.
        selected_ = *initial;
        label_->setText(textMember(*initial, "display_name"));
        const auto count = initial->find("count");
        if (count != initial->end() && count->is_number_integer())
            count_->setText(QString::number(count->get<qlonglong>()));
        note_->setPlainText(textMember(*initial, "notes"));
        const auto uncertain = initial->find("uncertain");
        // Only the integer 1 counts as uncertain here; a missing member, 0 or a JSON true opens
        // the sighting as certain. A new sighting skips this block and keeps the default of
        // uncertain.
        uncertain_ = uncertain != initial->end() && uncertain->is_number_integer() && uncertain->get<qlonglong>() == 1;
        uncertainBox_->setChecked(uncertain_);
    }
    refresh();
    focusFirstInput(this);
}

// The generation is raised before the lookup is closed: a QPointer to the dialog is cleared only
// later, in the base class destructors, so a lookup resuming during close() is turned away by its
// outdated generation.
SightingDialog::~SightingDialog() {
    debounce_->stop();
    ++generation_;
    lookup_->close();
}

QString SightingDialog::pick(const char* de, const char* en) const { return QString::fromUtf8(german_ ? de : en); }

// Creates the widgets and connections once. Visibility and changing texts are left to refresh(),
// which must not run before this has set the member pointers.
void SightingDialog::build() {
    const QString title = pick("Sichtung auswählen", "Choose sighting");
    setWindowTitle(title);
    resize(680, 810);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 16);
    outer->setSpacing(12);
    outer->addWidget(dialogTitle(title, this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 8, 0);
    column->setSpacing(10);
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    column->addWidget(fieldLabel(pick("Art suchen", "Search species"), body));
    search_ = new QLineEdit(body);
    search_->setObjectName(QStringLiteral("search"));
    search_->setMaxLength(100);
    search_->setClearButtonEnabled(true);
    search_->addAction(glyphIcon(Glyph::Search), QLineEdit::LeadingPosition);
    column->addWidget(search_);
    // textEdited reports the user's edits and not setText(), so filling the field from code would
    // not start a lookup.
    connect(search_, &QLineEdit::textEdited, this, [this] { changed(); });

    // Tests whether a region was given, not whether it has species: an empty list still shows the
    // note.
    if (regionSpecies_) {
        auto* note = fieldLabel(pick("Historische regionale Artnachweise – keine Zusage einer Begegnung.",
                                     "Historical regional records — no sighting guarantee."),
                                body);
        note->setObjectName(QStringLiteral("regional_note"));
        note->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
        column->addWidget(note);
    }

    auto* local = new QScrollArea(body);
    local->setObjectName(QStringLiteral("local_candidates"));
    local->setFixedHeight(200);
    local->setWidgetResizable(true);
    local->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* localBody = new QWidget(local);
    localList_ = new QVBoxLayout(localBody);
    localList_->setContentsMargins(4, 4, 4, 4);
    localList_->setSpacing(2);
    localList_->setAlignment(Qt::AlignTop);
    local->setWidget(localBody);
    column->addWidget(local);

    online_ =
        new QCheckBox(pick("Zusätzliche Online-Namenssuche (GBIF)", "Additional online name lookup (GBIF)"), body);
    online_->setObjectName(QStringLiteral("online_lookup"));
    column->addWidget(online_);
    auto* onlineNote = fieldLabel(
        pick("Globale Namen; kein regionaler Vorkommensnachweis.", "Global names; no evidence of regional presence."),
        body);
    onlineNote->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    onlineNote->setContentsMargins(26, 0, 0, 0);
    column->addWidget(onlineNote);
    // Goes through changed() in both directions: switching on searches for the text already typed,
    // and switching off drops the shown results and outdates a running lookup.
    connect(online_, &QCheckBox::toggled, this, [this](bool on) {
        onlineLookup_ = on;
        changed();
    });

    progress_ = new QProgressBar(body);
    progress_->setObjectName(QStringLiteral("progress"));
    // An equal minimum and maximum of 0 turns the bar into a busy indicator, as the lookup reports
    // no progress.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    column->addWidget(progress_);
    onlineErrorLabel_ = fieldLabel(QString(), body);
    onlineErrorLabel_->setObjectName(QStringLiteral("online_error"));
    onlineErrorLabel_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    column->addWidget(onlineErrorLabel_);
    onlineRows_ = new QWidget(body);
    onlineList_ = new QVBoxLayout(onlineRows_);
    onlineList_->setContentsMargins(0, 0, 0, 0);
    onlineList_->setSpacing(2);
    column->addWidget(onlineRows_);

    auto* unknown = new QPushButton(pick("Unbekannte Sichtung notieren", "Record an unknown sighting"), body);
    unknown->setObjectName(QStringLiteral("record_unknown"));
    unknown->setAutoDefault(false);
    unknown->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    column->addWidget(unknown);
    // The candidate is made at the click, so it takes the search text as it stands then.
    connect(unknown, &QPushButton::clicked, this, [this] { select(unknownCandidate()); });

    editor_ = new QWidget(body);
    editor_->setObjectName(QStringLiteral("sighting_editor"));
    auto* fields = new QVBoxLayout(editor_);
    fields->setContentsMargins(0, 0, 0, 0);
    fields->setSpacing(8);
    auto* divider = new QFrame(editor_);
    divider->setFrameShape(QFrame::HLine);
    fields->addWidget(divider);
    fields->addWidget(fieldLabel(pick("Bezeichnung", "Label"), editor_));
    label_ = new QLineEdit(editor_);
    label_->setObjectName(QStringLiteral("label"));
    boundTrimmed(label_, kMaxLabel);
    fields->addWidget(label_);
    scientific_ = fieldLabel(QString(), editor_);
    scientific_->setObjectName(QStringLiteral("scientific_name"));
    scientific_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    QFont italic = scientific_->font();
    italic.setItalic(true);
    scientific_->setFont(italic);
    fields->addWidget(scientific_);
    fields->addWidget(fieldLabel(pick("Anzahl (optional)", "Count (optional)"), editor_));
    count_ = new QLineEdit(editor_);
    count_->setObjectName(QStringLiteral("count"));
    // A hint for on-screen keyboards that does not restrict the input; acceptSighting() does the
    // real check of the number.
    count_->setInputMethodHints(Qt::ImhDigitsOnly);
    count_->setMaxLength(20);
    fields->addWidget(count_);
    fields->addWidget(fieldLabel(pick("Eigene Notiz", "Your note"), editor_));
    note_ = new QPlainTextEdit(editor_);
    note_->setObjectName(QStringLiteral("note"));
    const int line = note_->fontMetrics().lineSpacing();
    note_->setMinimumHeight(2 * line + 16);
    note_->setMaximumHeight(5 * line + 16);
    note_->setTabChangesFocus(true);
    // Cutting the text emits textChanged again from inside this handler. The second pass finds
    // exactly kMaxNote characters and stops: a paste that makes 5003 is cut to 5000, which is no
    // longer above the limit.
    connect(note_, &QPlainTextEdit::textChanged, this, [this] {
        const QString text = note_->toPlainText();
        if (text.size() > kMaxNote) note_->setPlainText(text.left(kMaxNote));
    });
    fields->addWidget(note_);
    uncertainBox_ = new QCheckBox(pick("Bestimmung unsicher", "Identification uncertain"), editor_);
    uncertainBox_->setObjectName(QStringLiteral("uncertain"));
    // Matches the initial value of uncertain_. The connection below is made afterwards, so from
    // then on the box and the member change together.
    uncertainBox_->setChecked(true);
    connect(uncertainBox_, &QCheckBox::toggled, this, [this](bool on) { uncertain_ = on; });
    fields->addWidget(uncertainBox_);
    column->addWidget(editor_);

    column->addStretch(1);

    // The refusal stands right above the buttons, outside the scrolling body: the user who
    // pressed "Use sighting" sees it without scrolling.
    acceptErrorLabel_ = fieldLabel(QString(), this);
    acceptErrorLabel_->setObjectName(QStringLiteral("accept_error"));
    acceptErrorLabel_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    outer->addWidget(acceptErrorLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(pick("Abbrechen", "Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setAutoDefault(false);
    auto* use = new QPushButton(pick("Sichtung übernehmen", "Use sighting"), this);
    use->setObjectName(QStringLiteral("use"));
    use->setProperty(platform::kFilledProperty, true);
    use->setAutoDefault(false);
    buttons->addWidget(cancel);
    buttons->addWidget(use);
    outer->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(use, &QPushButton::clicked, this, [this] { acceptSighting(); });
    // The generation is read when the timer fires. Since changed() stops the timer before raising
    // the number, a timeout belongs to the latest text. The returned task is dropped; a QCoro
    // coroutine runs on without it.
    connect(debounce_, &QTimer::timeout, this, [this] { runLookup(generation_); });
}

// Has a null species_id and carries the user's words as its name: " red crab " becomes "red crab",
// and a blank field gives the generic label. The search field's limit of 100 characters keeps the
// name below kMaxLabel.
Json SightingDialog::unknownCandidate() const {
    const QString typed = search_->text().trimmed();
    return Json{
        {"species_id", nullptr},
        {"scientific_name", ""},
        {"display_name", (typed.isEmpty() ? pick("Unbekannte Sichtung", "Unknown sighting") : typed).toStdString()},
        {"source_url", ""},
        {"basis", "own_unknown"},
        {"uncertain", 1}};
}

// Replaces the label, even one the user has edited, but leaves count, note and uncertainty mark as
// they are. The refresh does not rebuild the lists, because their key is unchanged, so the row
// whose click is being handled stays in place.
void SightingDialog::select(Json candidate) {
    selected_ = std::move(candidate);
    label_->setText(textMember(*selected_, "display_name"));
    acceptError_.reset();
    refresh();
}

// Raising the generation outdates a lookup still under way, so its answer for the old text is
// discarded. Results, error and busy mark are cleared at once instead of staying through the
// delay. A lookup needs two characters after trimming: "a " starts none, "ab" does.
void SightingDialog::changed() {
    debounce_->stop();
    ++generation_;
    onlineResults_.clear();
    onlineError_.reset();
    loading_ = false;
    if (onlineLookup_ && search_->text().trimmed().size() >= 2) debounce_->start();
    refresh();
}

// `generation` is the state the lookup was started for. The dialog may be closed, deleted or given
// a new text during the wait, so current() is asked before the start and again after the wait,
// before any member is touched.
QCoro::Task<void> SightingDialog::runLookup(int generation) {
    const QPointer<SightingDialog> self(this);
    const auto current = [&] { return self && self->isVisible() && self->generation_ == generation; };
    if (!current()) co_return;
    loading_ = true;
    refresh();
    std::vector<MapSpecies> found;
    std::exception_ptr failure;
    // The exception is kept rather than handled here, so that the failure of an outdated lookup is
    // dropped just like an outdated result.
    try {
        auto searching = lookup_->search(search_->text());
        found = co_await searching;
    } catch (...) {
        failure = std::current_exception();
    }
    // An outdated lookup leaves loading_ alone: changed() has already cleared it, and a newer
    // lookup may have set it again.
    if (!current()) co_return;
    if (failure)
        onlineError_ = mapErrorText(failure, german_);
    else
        onlineResults_ = std::move(found);
    loading_ = false;
    refresh();
}

// An empty count is allowed and stored as null. Otherwise the text must be a whole number from 1
// to 100000: "12" passes, while "0", "2.5", "1,000" and "100001" are refused. On refusal the
// dialog stays open with all input kept.
void SightingDialog::acceptSighting() {
    const QString c = count_->text().trimmed();
    std::optional<qlonglong> count;
    bool countOk = c.isEmpty();
    if (!c.isEmpty()) {
        bool read = false;
        const qlonglong value = c.toLongLong(&read, 10);
        if (read) count = value;
        countOk = read && value >= 1 && value <= kMaxCount;
    }
    const QString label = label_->text().trimmed();
    if (!selected_ || label.isEmpty() || label.size() > kMaxLabel || !countOk) {
        acceptError_ = pick("Art oder unbekannte Sichtung bewusst auswählen, Bezeichnung und Anzahl prüfen.",
                            "Choose a species or unknown sighting, then check the label and count.");
        refresh();
        return;
    }
    // Starts from a copy of the selection, so species_id, basis and source_url carry over; the
    // four members below come from the editor and replace what the candidate held, including its
    // own uncertain value.
    Json result = *selected_;
    result["display_name"] = label.toStdString();
    result["count"] = count ? Json(*count) : Json();
    result["notes"] = note_->toPlainText().trimmed().toStdString();
    result["uncertain"] = uncertain_ ? 1 : 0;
    // Stored before accept(), so the result is in place when the dialog reports that it has
    // closed.
    sighting_ = std::move(result);
    accept();
}

// Fills the list anew from the search text: region species first, then earlier sightings, or a
// single message when neither has a match.
void SightingDialog::rebuildLocal() {
    clearLayout(localList_);
    auto* parent = localList_->parentWidget();
    // Lowercased to match the lowercased history text below. An empty query is contained in every
    // string, so it lists the history unfiltered up to the limit.
    const QString q = search_->text().trimmed().toLower();
    int shown = 0;
    if (regionSpecies_) {
        for (const MapSpecies& species : *regionSpecies_) {
            if (shown >= kMaxLocal) break;
            if (!species.matches(q)) continue;
            ++shown;
            const Json candidate = species.toSighting(german_);
            auto* row = candidateRow(parent, QString::fromStdString(species.label(german_)),
                                     textMember(species.data(), "scientific_name"), std::nullopt, "region_species");
            // The candidate is captured by value because the loop's variable is gone by the time
            // the row is clicked.
            connect(row, &QPushButton::clicked, this, [this, candidate] { select(candidate); });
            localList_->addWidget(row);
            // A widget created under an already visible parent starts out hidden, so it is shown
            // explicitly.
            row->show();
        }
    }
    // Earlier sightings, one per species (or per label of an unknown sighting), first one kept.
    std::vector<Json> earlier;
    std::set<std::string> keys;
    for (const Json& row : history_) {
        if (!row.is_object()) continue;
        const QString haystack =
            (textMember(row, "display_name") + QLatin1Char(' ') + textMember(row, "scientific_name")).toLower();
        // Filtering comes before the duplicate check, so a row that does not match cannot use up
        // its species' key: if one species was saved under two labels, searching for the second
        // still finds it.
        if (!haystack.contains(q)) continue;
        const auto id = row.find("species_id");
        const bool known = id != row.end() && !id->is_null();
        // The prefixes keep ids and labels apart: a species with the id "42" and an unknown
        // sighting labelled "42" give "s:42" and "n:42" and are both listed.
        const std::string key = known ? "s:" + (id->is_string() ? id->get<std::string>() : writeJson(*id))
                                      : "n:" + textMember(row, "display_name").toStdString();
        if (!keys.insert(key).second) continue;
        // Copies what identifies the species or label and leaves out count and notes, which belong
        // to the earlier dive. Missing members become null; the contains() test is needed because
        // reading an absent key from a const JSON object is not allowed.
        Json candidate = Json::object();
        for (const char* member : {"species_id", "scientific_name", "display_name", "source_url", "basis"})
            candidate[member] = row.contains(member) ? row[member] : Json();
        candidate["uncertain"] = 1;
        earlier.push_back(std::move(candidate));
        if (earlier.size() >= std::size_t(kMaxLocal)) break;
    }
    if (!earlier.empty()) {
        auto* heading = new QLabel(pick("Eigene frühere Sichtungen", "Your earlier sightings"), parent);
        heading->setObjectName(QStringLiteral("earlier_heading"));
        QFont bold = heading->font();
        bold.setBold(true);
        heading->setFont(bold);
        heading->setContentsMargins(8, 8, 0, 2);
        localList_->addWidget(heading);
        heading->show();
        for (const Json& candidate : earlier) {
            auto* row =
                candidateRow(parent, textMember(candidate, "display_name"), QString(), kHistory, "earlier_sighting");
            connect(row, &QPushButton::clicked, this, [this, candidate] { select(candidate); });
            localList_->addWidget(row);
            row->show();
        }
    }
    if (shown == 0 && earlier.empty()) {
        auto* none = new QLabel(pick("Keine passenden lokalen Einträge.", "No matching local entries."), parent);
        none->setObjectName(QStringLiteral("no_local_entries"));
        none->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
        none->setContentsMargins(8, 8, 8, 8);
        localList_->addWidget(none);
        none->show();
    }
}

// onlineResults_ is empty from changed() until a lookup succeeds, so during that time this just
// clears the old rows.
void SightingDialog::rebuildOnline() {
    clearLayout(onlineList_);
    for (const MapSpecies& species : onlineResults_) {
        const Json candidate = species.toSighting(german_);
        auto* row = candidateRow(onlineRows_, QString::fromStdString(species.label(german_)),
                                 textMember(species.data(), "scientific_name"), kGlobe, "online_species");
        connect(row, &QPushButton::clicked, this, [this, candidate] { select(candidate); });
        onlineList_->addWidget(row);
        row->show();
    }
}

// Brings the widgets in line with the members; code that changes the state calls it afterwards
// instead of setting visibility itself.
void SightingDialog::refresh() {
    // The candidate lists follow the search text and the online answer, not the selection.
    const QString listed =
        search_->text() + QChar(0) + QString::number(onlineResults_.size()) + QChar(0) + QString::number(generation_);
    // changed() raises the generation, and a successful answer changes the result count from 0 to,
    // say, 5; either one alters the key. An answer without results leaves it equal, and there is
    // nothing new to list. The starting value "\n" lacks the two null characters of a real key, so
    // the first call builds the lists.
    if (listed != listedFor_) {
        listedFor_ = listed;
        rebuildLocal();
        rebuildOnline();
    }
    progress_->setVisible(loading_);
    onlineErrorLabel_->setVisible(onlineError_.has_value());
    onlineErrorLabel_->setText(onlineError_.value_or(QString()));
    onlineRows_->setVisible(!onlineResults_.empty());
    // The editor appears with the first selection and stays, since nothing here clears selected_
    // again.
    editor_->setVisible(selected_.has_value());
    const QString scientific = selected_ ? textMember(*selected_, "scientific_name") : QString();
    scientific_->setText(scientific);
    scientific_->setVisible(!scientific.isEmpty());
    acceptErrorLabel_->setVisible(acceptError_.has_value());
    acceptErrorLabel_->setText(acceptError_.value_or(QString()));
}

}  // namespace thalassix
