// The conflict dialog: flattening both versions, the compared lines and the choice.

#include "ui/sync/conflict_dialog.h"
#include "ui/map/flow_layout.h"
#include "ui/shell/content_fit.h"
#include "ui/shell/wrapped_label.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "core/util.h"
#include "map/map_wire.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTextEdit>
#include <QWheelEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <map>
#include <string_view>

namespace thalassix {
namespace {

// Fills the column of a version that lacks a path. It is put in only after the two sides were
// compared, so a record whose own text is "—" still counts as different from a missing value.
const QString kDash = QStringLiteral("—");

// Holds either a German and English pair or a text-table key. labelOf checks the key first, so the
// pair may be null only where a key is set.
struct Label {
    const char* de;
    const char* en;
    const char* key;  // a text-table key in place of the pair
};

// Built once, on the first call. Several keys share a label on purpose of lookup by path:
// number_value, text_value and bool_value all read "Value", so within one object they fall on the
// same line. The empty label of "row" adds nothing to a path.
const std::map<std::string_view, Label>& labels() {
    static const std::map<std::string_view, Label> table = {
        {"row", {"", "", nullptr}},
        {"attachments", {"Nachweise", "Attachments", nullptr}},
        {"organization", {"Verband", "Organization", nullptr}},
        {"issued_on", {"Ausgestellt am", "Issued on", nullptr}},
        {"valid_until", {"Gültig bis", "Valid until", nullptr}},
        {"certificate_number", {"Brevetnummer", "Certificate number", nullptr}},
        {"issuer", {"Aussteller", "Issuer", nullptr}},
        {"original_name", {"Dateiname", "File name", nullptr}},
        {"place", {"Ort", "Place", nullptr}},
        {"sightings", {"Sichtungen", "Sightings", nullptr}},
        {"buddies", {nullptr, nullptr, "buddies"}},
        {"name_snapshot", {"Buddy-Name", "Buddy name", nullptr}},
        {"display_name", {"Artname", "Species name", nullptr}},
        {"scientific_name", {"Wissenschaftlicher Name", "Scientific name", nullptr}},
        {"count", {"Anzahl", "Count", nullptr}},
        {"uncertain", {"Unsicher", "Uncertain", nullptr}},
        {"latitude", {"Breitengrad", "Latitude", nullptr}},
        {"longitude", {"Längengrad", "Longitude", nullptr}},
        {"profile_id", {nullptr, nullptr, "profile"}},
        {"field_id", {nullptr, nullptr, "fields"}},
        {"field_values", {nullptr, nullptr, "fields"}},
        {"profile_fields", {nullptr, nullptr, "fields"}},
        {"equipment_id", {nullptr, nullptr, "equipment"}},
        {"dive_equipment", {nullptr, nullptr, "equipment"}},
        {"number_value", {"Wert", "Value", nullptr}},
        {"text_value", {"Wert", "Value", nullptr}},
        {"bool_value", {"Wert", "Value", nullptr}},
        {"context", {"Konfiguration", "Configuration", nullptr}},
        {"region", {"Region", "Region", nullptr}},
        {"ballast_grams", {"Blei (Gramm)", "Ballast (grams)", nullptr}},
        {"ballast_feedback", {"Rückmeldung", "Feedback", nullptr}},
        {"water_type", {"Wasserart", "Water type", nullptr}},
        {"suit_configuration", {"Anzug", "Suit", nullptr}},
        {"cylinder_configuration", {"Flaschenkonfiguration", "Cylinder configuration", nullptr}},
        {"equipment_configuration", {"Weitere Konfiguration", "Other configuration", nullptr}},
        {"duration_s", {"Dauer (Sekunden)", "Duration (seconds)", nullptr}},
        {"max_depth_m", {"Tiefe (m)", "Depth (m)", nullptr}},
        {"volume_l", {nullptr, nullptr, "volume"}},
        {"oxygen_pct", {nullptr, nullptr, "oxygen"}},
        {"helium_pct", {nullptr, nullptr, "helium"}},
        {"start_bar", {nullptr, nullptr, "start_pressure"}},
        {"end_bar", {nullptr, nullptr, "end_pressure"}},
        {"label", {nullptr, nullptr, "name"}},
        {"show_all", {nullptr, nullptr, "all_fields"}},
        {"kind", {nullptr, nullptr, "type"}},
        {"timezone", {"Zeitzone", "Timezone", nullptr}},
        {"source", {"Herkunft", "Source", nullptr}},
    };
    return table;
}

// Tries the table here first, then the app's text table under the key itself, and at last shows
// the raw key, so an unknown field still gets a line of its own.
QString labelOf(const std::string& key, const Strings& strings) {
    const auto found = labels().find(key);
    if (found == labels().end()) return Strings::has(key) ? strings[std::string_view(key)] : toQString(key);
    const Label& label = found->second;
    if (label.key) return strings[label.key];
    return strings.german() ? QString::fromUtf8(label.de) : QString::fromUtf8(label.en);
}

// These keys are skipped at every depth, not just at the top. Two versions that differ only in
// their revision or times therefore give no differing line, and a deletion shows in the state
// labels above the values instead.
bool leftOut(const std::string& key) {
    return key == "id" || key == "dive_id" || key == "created_at" || key == "updated_at" || key == "revision" ||
           key == "deleted_at";
}

// The name of the first element of the snapshot's list whose id is `value`.
Json referenced(const std::string& key, const Json& value, const Json& snapshot) {
    // Every key other than the first two ends at the equipment list, so the caller has to pass
    // only the three reference keys. A missing list, an unknown id or a row without a name gives
    // the id back unchanged.
    const char* list = key == "profile_id" ? "profiles" : key == "field_id" ? "fields" : "equipment";
    if (!snapshot.is_object() || !snapshot.contains(list) || !snapshot[list].is_array()) return value;
    for (const Json& row : snapshot[list]) {
        if (row.is_object() && row.value("id", Json()) == value) {
            const auto name = row.find("name");
            if (name != row.end() && !name->is_null()) return *name;
            return value;
        }
    }
    return value;
}

// Takes single values: visit walks into objects and arrays and drops nulls before it gets here.
// Reals are written in their shortest form, while integers go through the JSON writer.
QString plainText(const Json& value) {
    if (value.is_string()) return toQString(value.get<std::string>());
    if (value.is_boolean()) return value.get<bool>() ? QStringLiteral("true") : QStringLiteral("false");
    if (value.is_number_float()) return toQString(formatShortest(value.get<double>()));
    return toQString(writeJson(value));
}

// An empty side brings no separator. "Place" and "Latitude" give "Place · Latitude"; "Place" at
// the top stays "Place", and the empty label of "row" leaves the path as it was.
QString joinPath(const QString& path, const QString& label) {
    if (path.isEmpty()) return label;
    if (label.isEmpty()) return path;
    return path + QStringLiteral(" · ") + label;
}

// Walks the value depth first and adds one line per single value, with the labels on the way as
// its path. In English, {"row": {"duration_s": 2400}, "sightings": [{"count": 3}]} gives "Duration
// (seconds)" with 2400 and "Sightings 1 · Count" with 3. Nulls, empty objects and empty lists add
// no line, so they compare as equal to a missing field.
void visit(const Json& value, const QString& path, const Json& snapshot, const Strings& strings, FlatVersion& out) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            if (leftOut(key)) continue;
            const bool reference = key == "profile_id" || key == "field_id" || key == "equipment_id";
            // The id is replaced by its name before the descent, so the name is what gets shown
            // and compared.
            const Json child = reference ? referenced(key, it.value(), snapshot) : it.value();
            visit(child, joinPath(path, labelOf(key, strings)), snapshot, strings, out);
        }
    } else if (value.is_array()) {
        // Entries are numbered from 1 and have no other identity in the path. The two versions are
        // thus compared position by position: an entry inserted at the front shifts all that
        // follow.
        for (std::size_t i = 0; i < value.size(); ++i)
            visit(value[i], path + QLatin1Char(' ') + QString::number(i + 1), snapshot, strings, out);
    } else if (!value.is_null()) {
        const QString text = plainText(value);
        // Keeps each path unique within a version, which the lookup by path relies on. The line
        // stays where it first appeared and only its text changes.
        for (auto& line : out) {
            if (line.first == path) {
                line.second = text;  // a later line of the same path replaces the earlier one
                return;
            }
        }
        out.emplace_back(path, text);
    }
}

// An empty optional means that the version has no such line, which differs from a line with empty
// text.
std::optional<QString> lookup(const FlatVersion& version, const QString& path) {
    for (const auto& [p, v] : version)
        if (p == path) return v;
    return std::nullopt;
}

// A dive map has its own rule for deletion. For other entries a local version that is no object
// counts as deleted, and otherwise a non-null deleted_at in its row decides; an object without a
// row counts as present.
bool localDeleted(const Json& conflict) {
    const Json& local = conflict.value("local", Json());
    if (conflict.value("entity_type", Json()) == Json("dive_map")) return mapPayloadDeleted(local);
    if (!local.is_object()) return true;
    const Json& row = local.value("row", Json());
    return row.is_object() && row.contains("deleted_at") && !row["deleted_at"].is_null();
}

// A compared value as selectable text that wraps within its column, also inside a word longer than
// the column (a label breaks only between words and would cut such a word at the column's edge). Its
// height follows its width, as a wrapped label's does; the wheel scrolls the comparison around it.
class ValueText : public QTextEdit {
public:
    ValueText(const QString& text, QWidget* parent) : QTextEdit(parent) {
        setObjectName(QStringLiteral("conflict_value"));
        setReadOnly(true);
        setAcceptRichText(false);
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        setTabChangesFocus(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setLineWrapMode(QTextEdit::WidgetWidth);
        // Has to come before the text option is copied to measure_ below, or the heights would be
        // measured with other line breaks than the shown text has.
        setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        // It reads as text of the dialog, not as a field to type into.
        setStyleSheet(
            QStringLiteral("QTextEdit, QTextEdit:focus { background: transparent; border: none;"
                           " padding: 0; }"));
        viewport()->setAutoFillBackground(false);
        document()->setDocumentMargin(0);
        setPlainText(text);
        // measure_ needs the same margin, wrapping and text as the shown document. A setting
        // changed on one alone makes the widget too high or cuts off its last lines, as there is
        // no scroll bar to reach them.
        measure_.setDocumentMargin(0);
        measure_.setDefaultTextOption(document()->defaultTextOption());
        measure_.setPlainText(text);
        // The ignored width keeps a long text from widening its column, so the equal stretches can
        // share the room evenly. The height-for-width flag makes the layouts ask heightForWidth.
        QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // Layouts may ask for the same width repeatedly, so the last answer is kept. A stored
        // width of -1 marks it as out of date.
        if (width == measuredWidth_) return measuredHeight_;
        // A document of its own: laying out the shown one at a width it does not have would draw it so.
        measure_.setDefaultFont(font());
        // A text width of -1 would switch wrapping off in the document, so the width is held at 1
        // or more.
        measure_.setTextWidth(std::max(1, width));
        measuredWidth_ = width;
        // Rounded up, since a height cut to whole pixels could clip the last line.
        measuredHeight_ = int(std::ceil(measure_.size().height()));
        return measuredHeight_;
    }
    // Asks for no width of its own. Until the widget has a positive width, the height is estimated
    // for 200 pixels.
    QSize sizeHint() const override { return QSize(0, heightForWidth(width() > 0 ? width() : 200)); }
    QSize minimumSizeHint() const override { return QSize(0, fontMetrics().height()); }

protected:
    // A new font or style changes the line heights while the width may stay the same, so the
    // stored height is dropped and the layout is told to ask again.
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            measuredWidth_ = -1;
            updateGeometry();
        }
        QTextEdit::changeEvent(event);
    }
    // An ignored wheel event goes on to the parent widgets, where the scroll area takes it up.
    void wheelEvent(QWheelEvent* event) override { event->ignore(); }

private:
    mutable QTextDocument measure_;
    mutable int measuredWidth_ = -1;
    mutable int measuredHeight_ = 0;
};

QWidget* selectable(const QString& text, QWidget* parent) { return new ValueText(text, parent); }

constexpr QChar kCut(0x2026);
// What stays in view before a difference deep inside the values.
constexpr qsizetype kLead = 200;

// `text` from `start` on, within `limit` units, "…" marking each cut.
QString windowOf(const QString& text, qsizetype start, qsizetype limit) {
    // A start of zero or below means the text shows from its beginning; shownDifference can pass a
    // negative one.
    if (start <= 0) return shownPrefix(text, limit);
    // One unit goes to the leading "…". With a limit of 1000 and a start of 300 in a text of 5000
    // units, room is 999, end becomes 300 + 998 = 1298, and the result is 1 + 998 + 1 = 1000 units
    // long.
    const qsizetype room = std::max<qsizetype>(1, limit - 1);
    // When the rest of the text fits, no closing mark is needed and the tail may use the whole
    // room.
    if (text.size() - start <= room) return kCut + text.mid(start);
    qsizetype end = start + std::max<qsizetype>(1, room - 1);
    // Steps back rather than splitting a surrogate pair, but keeps at least one unit of text.
    if (end > start + 1 && text.at(end - 1).isHighSurrogate()) --end;
    return kCut + text.mid(start, end - start) + kCut;
}

}  // namespace

// Cuts two values to the same window so that their first difference can be seen side by side. With
// a limit of 1000, a difference at 150 gives 350 < 999 and both show from the start; one at 5000
// makes both start at 4800. Equal texts and pairs that both fit take the plain prefix.
std::pair<QString, QString> shownDifference(const QString& a, const QString& b, qsizetype limit) {
    if (a == b || (a.size() <= limit && b.size() <= limit)) return {shownPrefix(a, limit), shownPrefix(b, limit)};
    // When one text is the beginning of the other, the search stops at the shorter one's end, and
    // that end counts as the difference.
    const qsizetype shorter = std::min(a.size(), b.size());
    qsizetype same = 0;
    while (same < shorter && a.at(same) == b.at(same)) ++same;
    // Two characters can share the high half of a surrogate pair and differ in the low half.
    // Stepping back makes the whole character count as different.
    if (same > 0 && a.at(same - 1).isHighSurrogate()) --same;
    // A difference within the start shows with the start; one further in with a little before it.
    qsizetype start = same + kLead < limit - 1 ? 0 : same - kLead;
    // Checking a alone is enough: the start lies before the first difference, where both texts
    // hold the same units.
    if (start > 0 && a.at(start).isLowSurrogate()) --start;
    return {windowOf(a, start, limit), windowOf(b, start, limit)};
}

// Both versions have to be flattened with the same snapshot and strings, because their lines are
// matched by the translated path and not by the JSON keys.
FlatVersion flattenVersion(const Json& value, const Json& snapshot, const Strings& strings) {
    FlatVersion out;
    visit(value, QString(), snapshot, strings, out);
    return out;
}

namespace {

// The lists a version's references are named from: small ones, copied without the dives.
Json referenceLists(const SharedSnapshot& snapshot) {
    Json lists = Json::object();
    // Exactly the lists that referenced looks into; a new kind of reference needs its list added
    // here too.
    for (const char* key : {"profiles", "fields", "equipment"}) {
        Json rows = Json::array();
        for (const Json& row : snapshot.rows(key)) rows.push_back(row);
        lists[key] = std::move(rows);
    }
    return lists;
}

}  // namespace

// Builds the fixed parts once: headings, deletion states, check box, empty grid and buttons. The
// last step calls refresh, which fills the grid and runs again after each change of the check box,
// the busy state or the error. A button leads to choose, which hands the decision to onResolve and
// closes the dialog only on success.
ConflictDialog::ConflictDialog(Json conflict, const SharedSnapshot& snapshot, const Strings& strings,
                               ResolveCallback onResolve, QWidget* parent)
    : GuardedDialog(parent),
      conflict_(std::move(conflict)),
      snapshot_(referenceLists(snapshot)),
      strings_(strings),
      onResolve_(std::move(onResolve)) {
    setObjectName(QStringLiteral("conflict_dialog"));
    setMaximumWidth(900);
    // Within its window (or screen): at twice the scale a small screen holds only half the size, and
    // everything above the buttons scrolls.
    resize(QSize(720, 600).boundedTo(dialogRoom(this)));
    const QString title =
        strings_.pick(QStringLiteral("Beide Fassungen vergleichen"), QStringLiteral("Compare both versions"));
    setWindowTitle(title);

    auto* frame = new QVBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 16);
    frame->setSpacing(8);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("conflict_scroll"));
    // Gives the body the width of the view, so that labels and values wrap to it and need no
    // sideways scrolling.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(scroll);
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(24, 20, 24, 0);
    layout->setSpacing(10);
    auto* heading = new WrappedLabel(title, body);
    QFont headingFont = heading->font();
    headingFont.setPointSizeF(headingFont.pointSizeF() * 1.45);
    heading->setFont(headingFont);
    layout->addWidget(heading);
    auto* note = new WrappedLabel(
        strings_.pick(
            QStringLiteral(
                "Deine Wahl gilt für den gesamten Eintrag. Vorher wird eine Wiederherstellungskopie gespeichert."),
            QStringLiteral("Your choice applies to the entire entry. A recovery copy is saved first.")),
        body);
    layout->addWidget(note);
    errorLine_ = new WrappedLabel(QString(), body);
    errorLine_->setObjectName(QStringLiteral("conflict_error"));
    errorLine_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    layout->addWidget(errorLine_);

    const Json server = conflict_.value("server", Json());
    // Only a literal true counts as deleted. A missing flag, another type or a server part that is
    // no object shows as present.
    const bool serverDeleted = server.is_object() && server.value("deleted", Json(false)) == Json(true);
    auto* heads = new QGridLayout;
    // The same gap between the columns as the values have below.
    heads->setHorizontalSpacing(16);
    // Equal stretches here and in the grid below keep the "Local" and "Server" headings above
    // their own columns.
    heads->setColumnStretch(0, 1);
    heads->setColumnStretch(1, 1);
    auto bold = [body](const QString& text) {
        auto* label = new QLabel(text, body);
        QFont font = label->font();
        font.setWeight(QFont::DemiBold);
        label->setFont(font);
        return label;
    };
    heads->addWidget(bold(strings_.pick(QStringLiteral("Lokal"), QStringLiteral("Local"))), 0, 0);
    heads->addWidget(bold(QStringLiteral("Server")), 0, 1);
    const QString present = strings_.pick(QStringLiteral("Vorhanden"), QStringLiteral("Present"));
    const QString deleted = strings_.pick(QStringLiteral("Gelöscht"), QStringLiteral("Deleted"));
    auto* localState = new QLabel(localDeleted(conflict_) ? deleted : present, body);
    localState->setObjectName(QStringLiteral("local_state"));
    auto* serverState = new QLabel(serverDeleted ? deleted : present, body);
    serverState->setObjectName(QStringLiteral("server_state"));
    heads->addWidget(localState, 1, 0);
    heads->addWidget(serverState, 1, 1);
    layout->addLayout(heads);

    matching_ = new QCheckBox(
        strings_.pick(QStringLiteral("Auch gleiche Werte anzeigen"), QStringLiteral("Also show matching values")),
        body);
    matching_->setObjectName(QStringLiteral("show_matching"));
    connect(matching_, &QCheckBox::toggled, this, &ConflictDialog::setShowMatching);
    layout->addWidget(matching_);

    list_ = new QWidget(body);
    grid_ = new QGridLayout(list_);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setColumnStretch(0, 1);
    grid_->setColumnStretch(1, 1);
    grid_->setVerticalSpacing(2);
    grid_->setHorizontalSpacing(16);  // the two versions apart, also where a long word fills a column
    layout->addWidget(list_, 1);
    scroll->setWidget(body);
    frame->addWidget(scroll, 1);

    // On a narrow screen (twice the scale) the three buttons wrap onto lines of their own, each in reach.
    auto* buttons = new FlowLayout(nullptr, 8);
    buttons->setRightAligned(true);
    cancel_ = new QPushButton(strings_["cancel"], this);
    cancel_->setObjectName(QStringLiteral("conflict_cancel"));
    useServer_ = new QPushButton(
        strings_.pick(QStringLiteral("Serverfassung verwenden"), QStringLiteral("Use server version")), this);
    useServer_->setObjectName(QStringLiteral("use_server"));
    useLocal_ = new QPushButton(
        strings_.pick(QStringLiteral("Lokale Fassung verwenden"), QStringLiteral("Use local version")), this);
    useLocal_->setObjectName(QStringLiteral("use_local"));
    useLocal_->setProperty(platform::kFilledProperty, true);
    for (QPushButton* button : {cancel_, useServer_, useLocal_}) {
        // Keeps Qt from making one of these the button that Enter presses, so neither version is
        // chosen by a stray key.
        button->setAutoDefault(false);
        buttons->addWidget(button);
    }
    buttons->setContentsMargins(24, 0, 24, 0);
    frame->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &ConflictDialog::reject);
    connect(useServer_, &QPushButton::clicked, this, [this] { choose(false); });
    connect(useLocal_, &QPushButton::clicked, this, [this] { choose(true); });
    // Needs all the widgets above, as it sets the grid, the check box, the error line and the
    // buttons.
    refresh();
}

void ConflictDialog::setShowMatching(bool show) {
    showMatching_ = show;
    refresh();
}

// Brings the widgets in line with conflict_, showMatching_, error_ and busy_; callers change those
// fields and then call this. It can be repeated at will, since the value rows are rebuilt only
// when their content changed.
void ConflictDialog::refresh() {
    const Json server = conflict_.value("server", Json());
    // Without a server object the payload is null and flattens to nothing, so each local line
    // stands against a dash.
    const Json serverPayload = server.is_object() ? server.value("payload", Json()) : Json();
    const FlatVersion local = flattenVersion(conflict_.value("local", Json()), snapshot_, strings_);
    const FlatVersion remote = flattenVersion(serverPayload, snapshot_, strings_);
    std::vector<QString> paths;
    // Local lines come first in their own order, then the paths that only the server has.
    for (const auto& line : local) paths.push_back(line.first);
    for (const auto& line : remote)
        if (!lookup(local, line.first)) paths.push_back(line.first);

    std::vector<std::tuple<QString, QString, QString>> lines;
    for (const QString& path : paths) {
        const std::optional<QString> a = lookup(local, path);
        const std::optional<QString> b = lookup(remote, path);
        // Compares the full texts, before any shortening. With local Count 3 and Place "Reef"
        // against server Count 4, Place "Reef" and Value "x", the lines are Count 3 and 4, then
        // Value — and x; ticking the box adds Place.
        if (!showMatching_ && a == b) continue;
        lines.emplace_back(path, a.value_or(kDash), b.value_or(kDash));
    }
    // Unchanged lines keep their widgets, so a refresh for the busy state or an error leaves
    // selected text alone and builds no new layout.
    if (lines != lines_) {
        lines_ = std::move(lines);
        // Taking an item out of the grid deletes neither the item nor its widget, so both are
        // deleted here.
        while (QLayoutItem* item = grid_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // Each compared line takes two grid rows: the path across both columns, then the two
        // values beneath it. The first line uses rows 0 and 1, the second rows 2 and 3.
        int row = 0;
        for (const auto& [path, a, b] : lines_) {
            // The values are the records' own texts, of up to the sync's size: a long one shows the
            // part where the two differ.
            auto* label = new WrappedLabel(shownPrefix(path), list_);
            label->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
            grid_->addWidget(label, row++, 0, 1, 2);
            const auto [shownA, shownB] = shownDifference(a, b);
            grid_->addWidget(selectable(shownA, list_), row, 0, Qt::AlignTop);
            grid_->addWidget(selectable(shownB, list_), row++, 1, Qt::AlignTop);
        }
        grid_->setRowStretch(row, 1);
    }
    {
        // Setting the box would otherwise emit toggled, which calls setShowMatching and so enters
        // this method again.
        const QSignalBlocker block(matching_);
        matching_->setChecked(showMatching_);
    }
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
    for (QPushButton* button : {cancel_, useServer_, useLocal_}) button->setEnabled(!busy_);
}

// Runs one choice from click to answer. The dialog stays open and locked while onResolve works,
// closes when it succeeds, and shows the error with its buttons enabled again when it fails.
QCoro::Task<void> ConflictDialog::choose(bool keepLocal) {
    // A second call during a running choice does nothing, even if it does not come from the
    // disabled buttons.
    if (busy_) co_return;
    // The dialog can be deleted while the coroutine waits; this pointer then turns null.
    const QPointer<ConflictDialog> self(this);
    busy_ = true;
    error_.reset();
    refresh();
    std::exception_ptr failure;
    try {
        // Works on a copy, so conflict_ stays as it came and a second try after a failure starts
        // from the same record.
        Json choice = conflict_;
        choice["keep_local"] = keepLocal;
        // Called inside the try, so an exception thrown before the first wait is handled like a
        // later one. The named variable keeps the task alive while it is awaited.
        auto resolving = onResolve_(std::move(choice));
        co_await resolving;
    } catch (...) {
        // Only stored here, so that success and failure both pass the check for a deleted dialog
        // first.
        failure = std::current_exception();
    }
    // Has to come before any member is touched, as busy_ and error_ are gone together with the
    // dialog.
    if (!self) co_return;
    busy_ = false;
    if (!failure) {
        accept();
        co_return;
    }
    // A coded failure shows its code's text; anything else is a failed save.
    QString code = errorCode(failure);
    // In this dialog that code would speak of a backup, so the storage text is shown in its place.
    if (code == QLatin1String("invalid_backup")) code = QStringLiteral("storage_error");
    error_ = strings_[code];
    // Shows the error and enables the buttons, which works only because busy_ was cleared above.
    refresh();
}

}  // namespace thalassix
