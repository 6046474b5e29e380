// Destinations, warning texts and the mapping card of the import dialog's second page.

#include "ui/import/import_mapping.h"
#include "ui/shell/wrapped_label.h"

#include "ui/shell/clickable_frame.h"

#include "color_scheme/color_scheme.h"
#include "ui/shell/editor_frame.h"
#include "ui/shell/icons.h"
#include "ui/toggle_switch.h"

#include "import/import_preview.h"

#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalBlocker>
#include <QTextLayout>
#include <QVBoxLayout>

namespace thalassix {
namespace {

// Listed in the order in which the target list offers them. "title", "site" and "notes" have no
// row in kLabels because importTargetLabel takes them from the string table; another key added
// here without a kLabels row would be shown as the raw key.
constexpr const char* kDiveTargets[] = {"date", "start_time", "title", "site", "duration_s", "max_depth_m", "notes"};
constexpr const char* kContextTargets[] = {"context.region",
                                           "context.water_type",
                                           "context.suit_configuration",
                                           "context.cylinder_configuration",
                                           "context.equipment_configuration",
                                           "context.ballast_kg"};
// Only the last part of a target key: importTargets puts "cylinder.", the slot and a dot before
// it.
constexpr const char* kCylinderColumns[] = {"volume_l", "oxygen_pct", "helium_pct", "start_bar", "end_bar"};
// Slot 0 is the bottom gas and slots 1 to 19 are stages, so with five columns each they yield 100
// targets.
constexpr int kCylinderSlots = 20;

// The order is also the row order of the data type box: its handler turns the row index back into
// a kind through this array, so buildBody must fill the box from here without extra rows.
constexpr ImportValueKind kKinds[] = {ImportValueKind::text,    ImportValueKind::integer, ImportValueKind::decimal,
                                      ImportValueKind::boolean, ImportValueKind::date,    ImportValueKind::time};

struct Pair {
    const char* key;
    const char16_t* german;
    const char16_t* english;
};

// Looked up by the whole key for dive and context targets, but by the bare column name for
// cylinders.
constexpr Pair kLabels[] = {
    {"date", u"Datum", u"Date"},
    {"start_time", u"Beginn", u"Start time"},
    {"duration_s", u"Gesamtdauer → Sekunden", u"Total duration → seconds"},
    {"max_depth_m", u"Maximale Tiefe → Meter", u"Maximum depth → meters"},
    {"context.region", u"Region / Gewässer", u"Region / water body"},
    {"context.water_type", u"Wasserart", u"Water type"},
    {"context.suit_configuration", u"Anzugkonfiguration", u"Suit configuration"},
    {"context.cylinder_configuration", u"Flaschenkonfiguration", u"Cylinder configuration"},
    {"context.equipment_configuration", u"Weitere Konfiguration", u"Other configuration"},
    {"context.ballast_kg", u"Gesamtblei → Gramm", u"Total ballast → grams"},
    {"volume_l", u"Volumen → Liter", u"Volume → liters"},
    {"oxygen_pct", u"O₂ → %", u"O₂ → %"},
    {"helium_pct", u"He → %", u"He → %"},
    {"start_bar", u"Startdruck → bar", u"Start pressure → bar"},
    {"end_bar", u"Enddruck → bar", u"End pressure → bar"},
};

// Several codes share one text; the first matching row wins.
constexpr Pair kWarnings[] = {
    {"cached_formula_result", u"Gespeichertes Formelergebnis; es wurde nicht neu berechnet.",
     u"Cached formula result; it has not been recalculated."},
    {"formula_without_cached_value", u"Formel ohne gespeichertes Ergebnis.", u"Formula without a cached result."},
    {"unit_required", u"Quelleinheit fehlt.", u"Source unit is missing."},
    {"unexpected_unit", u"Quelleinheiten widersprüchlich; prüfen.", u"Source units conflict; review them."},
    {"inconsistent_source_units", u"Quelleinheiten widersprüchlich; prüfen.", u"Source units conflict; review them."},
    {"summary_not_individual_dive", u"Summenspalte: standardmäßig ignoriert.", u"Summary column: ignored by default."},
    {"ambiguous_number_format", u"Dezimal-/Tausendertrennzeichen prüfen.", u"Check decimal/thousands separators."},
    {"values_do_not_match_type", u"Zellwerte passen nicht eindeutig zum Datentyp.",
     u"Cell values do not consistently match the type."},
    {"mixed_value_types", u"Zellwerte passen nicht eindeutig zum Datentyp.",
     u"Cell values do not consistently match the type."},
    {"missing_header", u"Spaltenüberschrift fehlt.", u"Column header is missing."},
    {"no_sample_values", u"Keine Beispielwerte vorhanden.", u"No sample values available."},
};

// Takes the tables' UTF-16 literals, which must end in a zero because no length is passed to
// fromUtf16.
QString pick(const Strings& s, const char16_t* german, const char16_t* english) {
    return s.german() ? QString::fromUtf16(german) : QString::fromUtf16(english);
}

// A missing key and a value that is not a string both give an empty text, so callers need no check
// of their own.
QString textOf(const Json& row, const char* key) {
    const auto found = row.find(key);
    return found != row.end() && found->is_string() ? toQString(found->get<std::string>()) : QString();
}

// The header of an expandable tile: reports a click, and Return or Space while focused.
class TileHeader : public ClickableFrame {
public:
    TileHeader(std::function<void()> onClick, QWidget* parent) : ClickableFrame(std::move(onClick), parent) {}
};

// The parent owns the label. Captions, hints and warnings in the card body all come from here, so
// long texts wrap alike.
QLabel* fieldLabel(const QString& text, QWidget* parent) {
    auto* label = new WrappedLabel(text, parent);
    return label;
}

}  // namespace

// An unknown key comes back unchanged. That includes a full cylinder key such as
// "cylinder.0.volume_l", which is why importTargets passes only the column part.
QString importTargetLabel(const QString& target, const Strings& strings) {
    if (target == QLatin1String("title") || target == QLatin1String("site") || target == QLatin1String("notes"))
        return strings[target];
    for (const Pair& p : kLabels)
        if (target == QLatin1String(p.key)) return pick(strings, p.german, p.english);
    return target;
}

// The order here is the row order of every card's target box. "custom" has to stay first, because
// MappingCard::refresh falls back to row 0 when it cannot find a target.
std::vector<ImportTarget> importTargets(const SharedSnapshot& snapshot, const Strings& strings) {
    std::vector<ImportTarget> targets;
    targets.push_back({QStringLiteral("custom"),
                       strings.pick(QStringLiteral("Neues eigenes Feld"), QStringLiteral("New custom field"))});
    for (const char* t : kDiveTargets)
        targets.push_back({QLatin1String(t), importTargetLabel(QLatin1String(t), strings)});
    for (const char* t : kContextTargets)
        targets.push_back({QLatin1String(t), importTargetLabel(QLatin1String(t), strings)});
    const QString existing = strings.pick(QStringLiteral("Vorhanden"), QStringLiteral("Existing"));
    // The prefix keeps a field's id apart from the built-in keys. A field with id "f7" and name
    // "Buddy" becomes the target "existing:f7" with the label "Existing: Buddy"; two fields of the
    // same name still differ by id.
    for (const Json& field : records(snapshot, "fields"))
        targets.push_back({QStringLiteral("existing:") + textOf(field, "id"),
                           existing + QStringLiteral(": ") + textOf(field, "name")});
    // For slot 2 and column "start_bar" this adds the target "cylinder.2.start_bar", labelled
    // "Stage 2 · Start pressure → bar" in English.
    for (int slot = 0; slot < kCylinderSlots; ++slot) {
        const QString slotLabel = slot == 0 ? strings.pick(QStringLiteral("Grundgas"), QStringLiteral("Bottom gas"))
                                            : QStringLiteral("Stage %1").arg(slot);
        for (const char* column : kCylinderColumns)
            targets.push_back({QStringLiteral("cylinder.%1.%2").arg(slot).arg(QLatin1String(column)),
                               slotLabel + QStringLiteral(" · ") + importTargetLabel(QLatin1String(column), strings)});
    }
    return targets;
}

// A code without a row in kWarnings still gets a general request to check the mapping, so a new
// code does not leave an empty warning on the card.
QString importWarning(const QString& code, const Strings& strings) {
    for (const Pair& p : kWarnings)
        if (code == QLatin1String(p.key)) return pick(strings, p.german, p.english);
    return strings.pick(QStringLiteral("Zuordnung anhand der Beispielwerte prüfen."),
                        QStringLiteral("Review the mapping against the sample values."));
}

QString importKindLabel(ImportValueKind kind, const Strings& s) {
    // There is no default branch, so a compiler can warn when a new kind has no label; the return
    // after the switch covers values outside the enumerators.
    switch (kind) {
    case ImportValueKind::text:
        return s.pick(QStringLiteral("Text"), QStringLiteral("Text"));
    case ImportValueKind::integer:
        return s.pick(QStringLiteral("Ganze Zahl"), QStringLiteral("Whole number"));
    case ImportValueKind::decimal:
        return s.pick(QStringLiteral("Dezimalzahl"), QStringLiteral("Decimal"));
    case ImportValueKind::boolean:
        return s.pick(QStringLiteral("Ja / Nein"), QStringLiteral("Yes / No"));
    case ImportValueKind::date:
        return s.pick(QStringLiteral("Datum"), QStringLiteral("Date"));
    case ImportValueKind::time:
        return s.pick(QStringLiteral("Uhrzeit"), QStringLiteral("Time"));
    }
    return QString();
}

// ---- ClampedLabel ----

ClampedLabel::ClampedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(parent), text_(text), maxLines_(maxLines) {
    // Layouts ask for heightForWidth only when the size policy says so. Without this flag the
    // label would keep the height of its size hint, however narrow it became.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// Hides QLabel::setText, which is not virtual, so a call through a QLabel pointer would not reach
// text_, the text that is measured and painted here.
void ClampedLabel::setText(const QString& text) {
    // MappingCard::refresh sets the subtitle on every edit, so an unchanged text must not cost a
    // new layout pass.
    if (text == text_) return;
    text_ = text;
    // The new text may need another number of lines, so the layout has to ask again; the repaint
    // is requested separately because the size may well stay the same.
    updateGeometry();
    update();
}

// Limits how much of a long text is laid out, guessing generously how many characters can fit.
// With an average character width of 6 the narrowest is taken as 2; a width of 300 then allows 300
// / 2 + 1 = 151 characters per line, and three lines give a limit of 151 * 3 + 1 = 454. The extra
// characters leave something to cut, so the ellipsis still appears.
QString ClampedLabel::laidOutText(int width, int lines) const {
    const int narrowest = std::max(1, QFontMetrics(font()).averageCharWidth() / 3);
    const qsizetype perLine = qsizetype(std::max(1, width) / narrowest) + 1;
    QString flat = shownPrefix(text_, perLine * std::max(1, lines) + 1);
    // Each line is painted by a drawText call that does not break at newlines, so a space takes
    // their place and keeps the words apart.
    flat.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return flat;
}

// Both heightForWidth and paintEvent use this, so the reserved height and the painted lines agree
// for the same width. Empty text or a width of zero or less gives no lines.
QStringList ClampedLabel::linesFor(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    const QFontMetricsF metrics(font());
    // The line positions below are offsets into this shortened text, not into text_, so the pieces
    // must be cut from the same string that the layout received.
    const QString flat = laidOutText(width, maxLines_);
    QTextLayout layout(flat, font());
    QTextOption option;
    // Breaks inside a word only when the word does not fit on a line by itself, such as a long
    // cell text without spaces.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    while (true) {
        QTextLine line = layout.createLine();
        // An invalid line means that the text is used up, which ends the loop for texts that need
        // fewer than maxLines_ lines.
        if (!line.isValid()) break;
        line.setLineWidth(width);
        // With maxLines_ = 3 this is true once two lines are stored. The third then takes
        // everything from its start onwards, and elidedText adds the ellipsis only if that rest is
        // too wide.
        if (lines.size() == maxLines_ - 1) {
            // The last allowed line takes the whole rest, cut with an ellipsis.
            lines << metrics.elidedText(flat.mid(line.textStart()), Qt::ElideRight, width);
            break;
        }
        lines << flat.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

// An empty label still takes up one line, so the card header does not change height when its text
// goes away.
int ClampedLabel::heightForWidth(int width) const {
    const int lines = int(linesFor(width).size());
    return std::max(1, lines) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedLabel::sizeHint() const {
    // Measures the text as one line and caps it at 480 pixels; the two spare pixels keep rounding
    // from wrapping a text that just fits. A longer text gets the height of its wrapped lines at
    // 480.
    const int width = std::min(QFontMetrics(font()).horizontalAdvance(laidOutText(480, 1)) + 2, 480);
    return {width, heightForWidth(width)};
}

// A small fixed width lets the layout squeeze the label far below its text width, since the text
// wraps and is cut anyway.
QSize ClampedLabel::minimumSizeHint() const { return {40, QFontMetrics(font()).lineSpacing()}; }

// Paints everything itself: the base label was given no text in the constructor, so its own
// painting would show nothing.
void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const int spacing = QFontMetrics(font()).lineSpacing();
    const int ascent = QFontMetrics(font()).ascent();
    // drawText takes the baseline, not the top edge, so the first line starts one ascent down. The
    // step of one lineSpacing matches the height that heightForWidth reserves per line.
    int y = ascent;
    for (const QString& line : linesFor(width())) {
        painter.drawText(0, y, line);
        y += spacing;
    }
}

void ClampedLabel::changeEvent(QEvent* event) {
    // Another font changes the line breaks and the line height, so the size reported earlier no
    // longer holds.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) updateGeometry();
    QLabel::changeEvent(event);
}

// ---- GlyphMark ----

GlyphMark::GlyphMark(Glyph glyph, int size, QWidget* parent) : QWidget(parent), glyph_(glyph) {
    setFixedSize(size, size);
}

void GlyphMark::setGlyph(Glyph glyph) {
    glyph_ = glyph;
    update();
}

void GlyphMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Drawn in the disabled mode of the icon when the mark or one of its parents is disabled,
    // since isEnabled covers both.
    glyphIcon(glyph_).paint(&painter, rect(), Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
}

// The English text begins in lower case so that it can stand within a sentence;
// MappingCard::refresh raises the first letter where it stands alone.
QString importElapsedReadingText(recognition::ElapsedReading reading, const Strings& strings) {
    return reading == recognition::ElapsedReading::hoursMinutes
               ? strings.pick(QStringLiteral("Zeiten wie 1:05 als Stunden und Minuten gelesen (1 h 5 min)"),
                              QStringLiteral("times such as 1:05 read as hours and minutes (1 h 5 min)"))
               : strings.pick(QStringLiteral("Zeiten wie 1:05 als Minuten und Sekunden gelesen (1 min 5 s)"),
                              QStringLiteral("times such as 1:05 read as minutes and seconds (1 min 5 s)"));
}

// Picks at most two values that show how the column's two-part times can be read: the first for
// which eitherWayElapsed holds and the first for which it does not. The result is empty if the
// column has no such times, and the card then shows no reading.
std::vector<ImportValue> importElapsedWitnesses(const ImportTable& table, int column) {
    std::optional<ImportValue> belowFour;
    std::optional<ImportValue> fromFour;
    for (const auto& row : table.rows) {
        // Rows may be shorter than the column index and cells may be empty. The range checks must
        // stay ahead of the access, and the test for a negative column ahead of the cast to an
        // unsigned type.
        if (column < 0 || std::size_t(column) >= row.size() || !row[std::size_t(column)].hasValue()) continue;
        const ImportValue& value = row[std::size_t(column)].value();
        if (!recognition::twoPartElapsed(value)) continue;
        auto& slot = recognition::eitherWayElapsed(value) ? belowFour : fromFour;
        // Only the first value of each sort is kept, and once both are found the remaining rows
        // need not be read.
        if (!slot) slot = value;
        if (belowFour && fromFour) break;
    }
    std::vector<ImportValue> witnesses;
    // The order is fixed and does not follow the rows: if row 2 fills fromFour and row 9 fills
    // belowFour, the value from row 9 still comes first.
    for (const auto& found : {belowFour, fromFour})
        if (found) witnesses.push_back(*found);
    return witnesses;
}

// ---- MappingCard ----

MappingCard::MappingCard(ImportColumnProposal proposal, const Strings& strings,
                         const std::vector<ImportTarget>& targets, Changed onChanged, QWidget* parent)
    : QFrame(parent),
      strings_(strings),
      options_(targets),
      onChanged_(std::move(onChanged)),
      value_(std::move(proposal)) {
    setObjectName(QStringLiteral("mapping_card"));
    setProperty(platform::kCardProperty, true);
    const bool listed =
        std::any_of(options_.begin(), options_.end(), [&](const ImportTarget& t) { return t.target == value_.target; });
    // A proposal may name a target that the list lacks. Adding it to this card's own copy, with
    // the raw key as label, lets the target box select it; otherwise refresh would show row 0, the
    // new custom field, for a different stored target.
    if (!listed) options_.push_back({value_.target, value_.target});

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 8, 12, 10);
    layout->setSpacing(6);

    // The header is a child of the card and is destroyed with it, so the click handler can hold
    // the plain pointer to the card.
    header_ = new TileHeader([this] { setExpanded(!expanded()); }, this);
    header_->setObjectName(QStringLiteral("mapping_header"));
    auto* headerRow = new QHBoxLayout(header_);
    headerRow->setContentsMargins(0, 0, 0, 0);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    // Title and subtitle start empty; the refresh at the end of the constructor fills them from
    // value_.
    title_ = new WrappedLabel(QString(), header_);
    title_->setObjectName(QStringLiteral("mapping_title"));
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::Medium);
    title_->setFont(titleFont);
    texts->addWidget(title_);
    subtitle_ = new ClampedLabel(QString(), 3, header_);
    subtitle_->setObjectName(QStringLiteral("mapping_subtitle"));
    subtitle_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    texts->addWidget(subtitle_);
    headerRow->addLayout(texts, 1);
    chevron_ = new GlyphMark(Glyph::ExpandMore, 24, header_);
    headerRow->addWidget(chevron_, 0, Qt::AlignVCenter);
    layout->addWidget(header_);
    // At this point there is no body, so refresh stops after the header. The inputs are built when
    // the card is first opened, which spares a collapsed card a target box with more than a
    // hundred rows.
    refresh();
}

// Runs once per card, from setExpanded, while body_ is still null. It only creates and fills the
// inputs; the refresh that follows in setExpanded selects the right rows and sets the switch.
void MappingCard::buildBody() {
    body_ = new QWidget(this);
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 4, 0, 0);
    body->setSpacing(6);

    included_ = new ToggleSwitch(
        strings_.pick(QStringLiteral("Diese Spalte übernehmen"), QStringLiteral("Import this column")), body_);
    included_->setObjectName(QStringLiteral("mapping_included"));
    body->addWidget(included_);

    body->addWidget(fieldLabel(strings_.pick(QStringLiteral("Zielfeld"), QStringLiteral("Destination field")), body_));
    target_ = new QComboBox(body_);
    target_->setObjectName(QStringLiteral("mapping_target"));
    // Sizes the box by a minimum of 24 characters instead of the longest entry, so a long field
    // name cannot widen the whole card.
    target_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    target_->setMinimumContentsLength(24);
    target_->view()->setTextElideMode(Qt::ElideRight);
    // The key travels as item data: refresh finds the row by it and the change handler reads it
    // back, so labels may repeat or be translated freely.
    for (const ImportTarget& t : options_) target_->addItem(t.label, t.target);
    body->addWidget(target_);

    body->addWidget(fieldLabel(strings_.pick(QStringLiteral("Feldname"), QStringLiteral("Field name")), body_));
    name_ = new QLineEdit(value_.name, body_);
    name_->setObjectName(QStringLiteral("mapping_name"));
    body->addWidget(name_);

    body->addWidget(fieldLabel(strings_.pick(QStringLiteral("Datentyp"), QStringLiteral("Data type")), body_));
    kind_ = new QComboBox(body_);
    kind_->setObjectName(QStringLiteral("mapping_kind"));
    // The stored name is only for finding the row in refresh; the change handler goes by the row
    // index into kKinds.
    for (ImportValueKind kind : kKinds) kind_->addItem(importKindLabel(kind, strings_), importValueKindName(kind));
    body->addWidget(kind_);

    body->addWidget(fieldLabel(strings_.pick(QStringLiteral("Quelleinheit (z. B. min, m, kg, %)"),
                                             QStringLiteral("Source unit (e.g. min, m, kg, %)")),
                               body_));
    unit_ = new QLineEdit(value_.unit, body_);
    unit_->setObjectName(QStringLiteral("mapping_unit"));
    body->addWidget(unit_);
    reading_ = fieldLabel(QString(), body_);
    reading_->setObjectName(QStringLiteral("mapping_elapsed_reading"));
    reading_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    body->addWidget(reading_);

    body->addWidget(fieldLabel(strings_.pick(QStringLiteral("Gruppe"), QStringLiteral("Group")), body_));
    group_ = new QLineEdit(value_.group, body_);
    group_->setObjectName(QStringLiteral("mapping_group"));
    body->addWidget(group_);

    // The confidence and the warnings belong to the proposal as it was when the body was built;
    // later edits on the card do not change these labels.
    auto* confidence = fieldLabel(value_.confidence == ImportConfidence::recognized
                                      ? strings_.pick(QStringLiteral("Vorschlag aus Überschrift und Zellwerten."),
                                                      QStringLiteral("Suggested from the header and cell values."))
                                      : strings_.pick(QStringLiteral("Vorschlag anhand der Zellwerte; bitte prüfen."),
                                                      QStringLiteral("Suggested from cell values; review required.")),
                                  body_);
    confidence->setObjectName(QStringLiteral("mapping_confidence"));
    confidence->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    body->addWidget(confidence);
    for (const QString& code : value_.warnings) {
        auto* warning = fieldLabel(importWarning(code, strings_), body_);
        warning->setObjectName(QStringLiteral("mapping_warning"));
        warning->setProperty(platform::kRoleProperty, QStringLiteral("error"));
        body->addWidget(warning);
    }
    layout()->addWidget(body_);

    // The signals are connected only after the boxes are filled. Adding the first entry to an
    // empty combo box already makes it current and emits currentIndexChanged, which would
    // otherwise overwrite value_ with row 0.
    connect(included_, &ToggleSwitch::toggled, this, [this](bool on) { updateValue({.included = on}); });
    connect(target_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // A combo box reports index -1 when nothing is selected, and that must not become an empty
        // target.
        if (index >= 0) updateValue({.target = target_->itemData(index).toString()});
    });
    // textEdited fires for typing but not for setText, so filling a field by code would not count
    // as a change by the user.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) { updateValue({.name = text}); });
    connect(kind_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (index >= 0 && index < int(std::size(kKinds))) updateValue({.kind = kKinds[index]});
    });
    connect(unit_, &QLineEdit::textEdited, this, [this](const QString& text) { updateValue({.unit = text}); });
    connect(group_, &QLineEdit::textEdited, this, [this](const QString& text) { updateValue({.group = text}); });
}

// isHidden looks at the body's own state. isVisible would also be false while the dialog or a
// parent is not shown, and an open card would then count as closed.
bool MappingCard::expanded() const { return body_ && !body_->isHidden(); }

void MappingCard::setExpanded(bool expanded) {
    // Closing only hides the body, so typed text and the connections survive until the card is
    // opened again.
    if (expanded && !body_) buildBody();
    if (body_) body_->setVisible(expanded);
    // Must come after the visibility change, because the chevron is chosen from expanded().
    refresh();
}

QString MappingCard::title() const {
    if (!value_.sourceHeader.isEmpty()) return value_.sourceHeader;
    // The index counts from zero, so the column with index 0 is shown as "Column 1".
    return strings_.pick(QStringLiteral("Spalte "), QStringLiteral("Column ")) + QString::number(value_.index + 1);
}

// Joins the destination and the sample values: an included column with target "date" and samples
// "a" and "b" reads "Date · a / b", an excluded one "Ignore · a / b".
QString MappingCard::subtitle() const {
    QString where = strings_.pick(QStringLiteral("Ignorieren"), QStringLiteral("Ignore"));
    if (value_.included) {
        for (const ImportTarget& t : options_)
            if (t.target == value_.target) {
                where = t.label;
                break;
            }
    }
    return where + QStringLiteral(" · ") + value_.samples.join(QStringLiteral(" / "));
}

// Supplies the values from which refresh works out the elapsed reading. It does not call
// onChanged_, because the mapping itself stays the same.
void MappingCard::setElapsedValues(std::vector<ImportValue> values) {
    elapsedValues_ = std::move(values);
    refresh();
}

// The one path for edits from the inputs. The value is replaced first, then the card is redrawn,
// and the listener comes last, so it runs when the card already shows the new state.
void MappingCard::updateValue(const ImportColumnChanges& changes) {
    value_ = value_.copyWith(changes);
    refresh();
    if (onChanged_) onChanged_(value_);
}

void MappingCard::refresh() {
    // A header cell is the workbook's own text, of any length: the title shows its start.
    title_->setText(shownPrefix(title()));
    subtitle_->setText(subtitle());
    chevron_->setGlyph(expanded() ? Glyph::ExpandLess : Glyph::ExpandMore);
    // Everything below touches inputs that exist only after buildBody.
    if (!body_) return;
    // Setting the switch and the boxes by code would emit their change signals and lead back into
    // updateValue, and from there to refresh and the listener. The blockers last until the end of
    // this function.
    const QSignalBlocker a(included_), b(target_), c(kind_);
    included_->setChecked(value_.included);
    // findData gives -1 for an unknown key; row 0 is taken then, so the box is not left blank.
    target_->setCurrentIndex(std::max(0, target_->findData(value_.target)));
    kind_->setCurrentIndex(std::max(0, kind_->findData(importValueKindName(value_.kind))));
    // What the review will say of the column's two-part texts, under the unit that may decide it.
    const auto reading = importReadsElapsed(value_) && !elapsedValues_.empty()
                             ? importElapsedReading(value_, value_.sourceHeader, elapsedValues_)
                             : std::nullopt;
    if (reading) {
        const QString text = importElapsedReadingText(*reading, strings_);
        // Raises only the first letter, turning "times such as 1:05" into "Times such as 1:05";
        // the German text already starts with a capital.
        reading_->setText(text.left(1).toUpper() + text.mid(1));
    }
    // Without a reading the label is hidden, so a text left from an earlier unit or target does
    // not stay in view.
    reading_->setVisible(reading.has_value());
    // The inputs keep what the user types; only a fresh card sets them.
}

}  // namespace thalassix
