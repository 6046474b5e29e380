// The dive editor's form, its initial state from the snapshot, the context block
// with the ballast evidence, and the save in its fixed order of checks.

#include "ui/logbook/dive_editor.h"
#include "ui/shell/widget_helpers.h"

#include "color_scheme/color_scheme.h"
#include "core/ballast_assist.h"
#include "core/dive_context.h"
#include "core/errors.h"
#include "core/fingerprint.h"
#include "core/util.h"
#include "core/validation.h"
#include "ui/shell/icons.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QPushButton>
#include <QScopedValueRollback>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace thalassix {
namespace {

// These keys name one text in four places: the line edit's object name, its entry in the block's
// inputs, its member in draft(), and its member in the context that payload() sends. Water type,
// ballast and assessment are handled apart because they are not copied as plain trimmed text.
const char* const kContextTexts[] = {"region", "suit_configuration", "cylinder_configuration",
                                     "equipment_configuration"};
// The statuses in the order the choice offers them. Each name doubles as the key of its display
// text and as the stored value. A stored status outside this list gets an entry of its own in the
// constructor.
const char* const kStatuses[] = {"completed", "planned", "draft", "archived"};

// A missing member, a null and a number all give no value, while an empty string gives an engaged
// empty text. Comparing the result with an id that is set therefore fails for a row that has no
// such text, which the row filters below rely on.
std::optional<std::string> optionalTextOf(const Json& row, const char* key) {
    const auto found = row.find(key);
    if (found == row.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// A number as the shortest text that reads back the same, always with a fraction (18 -> "18.0"),
// in the writing form: 100000 is "100000.0", never "1e+05".
QString realText(double value) { return toQString(formatShortest(value)); }

// The text an input starts with: nothing for a missing or null member, a string as it is, a number
// through realText (a volume stored as 12 shows as "12.0"), anything else as its JSON text.
QString valueText(const Json& row, const char* key) {
    const auto found = row.find(key);
    if (found == row.end() || found->is_null()) return QString();
    if (found->is_string()) return toQString(found->get<std::string>());
    if (found->is_number()) return realText(found->get<double>());
    return toQString(writeJson(*found));
}

QLabel* label(const QString& text, QWidget* parent, const char* role = nullptr) {
    return wrappedLabel(text, parent, nullptr, role);
}

QLabel* sectionHeading(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * 1.15);
    f.setBold(true);
    l->setFont(f);
    return l;
}

// Ballast that is missing, null or stored as text counts as not recorded, so the ballast input
// starts empty instead of failing.
std::optional<std::int64_t> integerGrams(const Json& row) {
    const auto found = row.find("ballast_grams");
    if (found == row.end() || !found->is_number()) return std::nullopt;
    return found->get<std::int64_t>();
}

// The way back from the enum to the strings that the assessment choice carries as item data.
// buildEvidence() looks up the item with it, so the listed dives use the same translated words as
// the choice. An unrated dive leaves the switch and takes "unknown", the data of the first item.
const char* feedbackText(BallastFeedback f) {
    switch (f) {
    case BallastFeedback::suitable:
        return "balanced";
    case BallastFeedback::tooLittle:
        return "too_light";
    case BallastFeedback::tooMuch:
        return "too_heavy";
    case BallastFeedback::notRated:
        break;
    }
    return "unknown";
}

// The matching dives of the evidence card, an entry of three lines each (date and title; site;
// ballast and assessment). One view draws them however many there are: a diver with thousands
// of dives under the same conditions gets thousands of entries.
class MatchingDives : public QAbstractListModel {
public:
    // The detail holds a line break because the delegate splits it there and draws the two parts
    // as separate lines. With the heading that makes the three lines the fixed entry height allows
    // for.
    struct Entry {
        QString heading;  // date · title
        QString detail;   // site, a line break, ballast · assessment
    };
    // Two roles of their own let the delegate draw heading and detail in different colours. The
    // display role joins both, and refresh() reads that joined text to see whether the list
    // changed.
    static constexpr int kHeadingRole = Qt::UserRole + 1;
    static constexpr int kDetailRole = Qt::UserRole + 2;

    MatchingDives(std::vector<Entry> entries, QObject* parent)
        : QAbstractListModel(parent), entries_(std::move(entries)) {}
    // Qt asks for the children of an entry with a valid parent; a flat list has to answer 0 there,
    // or the entries would seem to contain the whole list again.
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(entries_.size());
    }
    // The entries do not change after construction, so the model has no change signals to send. A
    // row past the end or an unhandled role gives an empty variant, which Qt takes as "use the
    // default".
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(entries_.size())) return {};
        const Entry& e = entries_[std::size_t(index.row())];
        if (role == Qt::DisplayRole) return e.heading + QLatin1Char('\n') + e.detail;
        if (role == kHeadingRole) return e.heading;
        if (role == kDetailRole) return e.detail;
        return {};
    }

private:
    std::vector<Entry> entries_;
};

// Draws an entry without creating widgets for it. paint() and sizeHint() must agree on three lines
// plus padding above and below; the list's fixed height in buildEvidence() is worked out from the
// same formula.
class MatchingDiveDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    static constexpr int kPadding = 4;

    // One line rectangle is drawn into and moved down by a line spacing after each text. With a
    // spacing of 16 an entry is 3 * 16 + 2 * 4 = 56 high: the lines start at 4, 20 and 36, the
    // last ends at 52, and 4 remain as the lower padding.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const QFontMetrics metrics(option.font);
        QRect line = option.rect.adjusted(0, kPadding, 0, 0);
        line.setHeight(metrics.lineSpacing());
        // The view uses the same painter for its next entries, so font and pen are put back at the
        // end.
        painter->save();
        painter->setFont(option.font);
        painter->setPen(option.palette.color(QPalette::WindowText));
        auto draw = [&](const QString& text) {
            painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                              metrics.elidedText(text, Qt::ElideRight, line.width()));
            line.translate(0, metrics.lineSpacing());
        };
        draw(index.data(MatchingDives::kHeadingRole).toString());
        painter->setPen(option.palette.color(QPalette::PlaceholderText));
        for (const QString& part : index.data(MatchingDives::kDetailRole).toString().split(QLatin1Char('\n')))
            draw(part);
        painter->restore();
    }
    // A width of 0 keeps long texts from widening the list; paint() elides them to the row it is
    // given. The height depends on the font alone, which is what allows the list to treat its
    // entries as equally tall.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return QSize(0, 3 * QFontMetrics(option.font).lineSpacing() + 2 * kPadding);
    }
};

}  // namespace

// The note's editor. A note may be a synced record's whole text, tens of thousands of characters in
// one paragraph, and each layout of such a paragraph costs the window's thread a frame or more: the
// text is laid out first where the editor shows, at the width it has there (before, it would be laid
// out at widths it never shows at), and its shaped glyphs are kept for the paints and the typing
// that follow instead of being shaped anew for each.
class NoteEdit : public QPlainTextEdit {
public:
    // The text is only stored here and reaches the document in showEvent(). Until then the
    // document is empty, so callers have to read the text through note() and not through
    // toPlainText().
    NoteEdit(QString text, QWidget* parent) : QPlainTextEdit(parent), pending_(std::move(text)) {
        // A new paragraph brings a layout of its own, on which the glyph cache is still off.
        // Whenever the number of paragraphs changes, the cache is switched on again for the whole
        // document.
        connect(document(), &QTextDocument::blockCountChanged, this, [this] { keepGlyphs(); });
        // A text set before it showed replaces the one it waits with.
        connect(this, &QPlainTextEdit::textChanged, this, [this] { pending_.reset(); });
    }

    // The note as it stands, also before the editor showed.
    QString note() const { return pending_ ? *pending_ : toPlainText(); }

protected:
    // Runs on each show, but only the first one finds a waiting text. Later shows leave the
    // document alone, so what was typed in between survives hiding and showing the editor.
    void showEvent(QShowEvent* event) override {
        if (pending_) {
            // The text moves into a local first because setPlainText() emits textChanged, whose
            // handler clears pending_. The text being set must not live in the member that is
            // emptied meanwhile.
            const QString text = std::move(*pending_);
            pending_.reset();
            setPlainText(text);
            // Called directly because a note of one paragraph leaves the paragraph count at 1, as
            // in the empty document, and then blockCountChanged is not emitted.
            keepGlyphs();
        }
        // The base class handles the event last, when the text is already in the document.
        QPlainTextEdit::showEvent(event);
    }

private:
    // Goes through the whole document, since the signal does not say which paragraphs are new.
    // Switching the cache on where it is on already changes nothing, so repeated calls do no harm.
    void keepGlyphs() {
        for (QTextBlock block = document()->firstBlock(); block.isValid(); block = block.next())
            if (QTextLayout* layout = block.layout()) layout->setCacheEnabled(true);
    }

    // Set from construction until the first show or the first change of the text. While it is set,
    // it and not the document holds the note.
    std::optional<QString> pending_;
};

// ---- the context block ----

DiveContextEditor::DiveContextEditor(const Json& context, const SharedSnapshot* snapshot, const Strings& strings,
                                     bool planned, std::optional<QString> diveId, std::function<void(Json)> onChanged,
                                     QWidget* parent)
    : QFrame(parent),
      context_(context),
      snapshot_(snapshot),
      strings_(strings),
      diveId_(std::move(diveId)),
      onChanged_(std::move(onChanged)),
      planned_(planned) {
    setObjectName(QStringLiteral("dive-context"));
    setProperty(platform::kCardProperty, true);
    const Strings& s = strings_;
    auto* layout = new QVBoxLayout(this);
    // "&&": a lone ampersand would turn the next letter into a mnemonic.
    toggle_ = new QPushButton(
        s.pick(QStringLiteral("Konfiguration && Blei"), QStringLiteral("Configuration && ballast")), this);
    toggle_->setObjectName(QStringLiteral("context_toggle"));
    toggle_->setCheckable(true);
    // Set before the handler below is connected, so the starting state does not run it. The
    // constructor does the same steps itself further down: build, show or hide the body, refresh.
    toggle_->setChecked(planned);
    toggle_->setFlat(true);
    toggle_->setStyleSheet(QStringLiteral("text-align: left; font-weight: bold;"));
    layout->addWidget(toggle_);
    layout->addWidget(label(s.pick(QStringLiteral("Als Erfahrung für künftige Tauchgänge festhalten."),
                                   QStringLiteral("Record context for future dives.")),
                            this, "muted"));
    body_ = new QWidget(this);
    auto* body = new QVBoxLayout(body_);
    body->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(body_);
    connect(toggle_, &QPushButton::toggled, this, [this](bool open) {
        // Built before it shows: its parts show with it, in one step.
        if (open) build();
        // The body's visibility follows the button, and refresh() comes after it because it reads
        // the button's state to decide whether the evidence is needed.
        body_->setVisible(open);
        refresh();
    });
    // A folded block builds its inputs when it first opens (or is first asked for one).
    if (planned) build();
    // The explicit call matters for the folded case too: a child hidden this way stays hidden when
    // its parent is shown.
    body_->setVisible(planned);
    refresh();
}

// Creates the inputs once and returns at once on later calls; the water choice serves as the mark
// that it ran. The constructor, the toggle and draft() may therefore call it freely, and the
// starting values come from the context given at construction.
void DiveContextEditor::build() {
    if (water_) return;
    const Strings& s = strings_;
    auto* body = static_cast<QVBoxLayout*>(body_->layout());
    // A context that is not an object, such as null, is read as an empty one, so the inputs start
    // blank.
    const Json ctx = context_.is_object() ? context_ : Json::object();
    // Adds a caption and a line edit, and files the edit under its key. The same key selects the
    // caption in fieldLabel().
    auto addText = [&](const char* key, const QString& text) {
        body->addWidget(label(fieldLabel(key), body_));
        auto* in = new QLineEdit(text, body_);
        in->setObjectName(QString::fromLatin1(key));
        inputs_.insert(QString::fromLatin1(key), in);
        body->addWidget(in);
        // textEdited reports typing but not setText(). Code that sets an input itself has to call
        // changed() afterwards, as the evidence card's apply button does.
        connect(in, &QLineEdit::textEdited, this, [this] { changed(); });
        return in;
    };
    addText("region", toQString(optionalTextOf(ctx, "region").value_or("")));
    body->addWidget(label(fieldLabel("water_type"), body_));
    water_ = new QComboBox(body_);
    water_->setObjectName(QStringLiteral("water_type"));
    water_->addItem(s.pick(QStringLiteral("Nicht angegeben"), QStringLiteral("Not recorded")), QString());
    water_->addItem(s.pick(QStringLiteral("Süßwasser"), QStringLiteral("Fresh water")), QStringLiteral("fresh"));
    water_->addItem(s.pick(QStringLiteral("Salzwasser"), QStringLiteral("Salt water")), QStringLiteral("salt"));
    water_->addItem(s.pick(QStringLiteral("Brackwasser"), QStringLiteral("Brackish water")),
                    QStringLiteral("brackish"));
    // findData() gives -1 for a stored text that matches no entry; max turns that into 0, the
    // entry "Not recorded".
    water_->setCurrentIndex(std::max(0, water_->findData(toQString(optionalTextOf(ctx, "water_type").value_or("")))));
    body->addWidget(water_);
    addText("suit_configuration", toQString(optionalTextOf(ctx, "suit_configuration").value_or("")));
    addText("cylinder_configuration", toQString(optionalTextOf(ctx, "cylinder_configuration").value_or("")));
    addText("equipment_configuration", toQString(optionalTextOf(ctx, "equipment_configuration").value_or("")));
    body->addWidget(label(s.pick(QStringLiteral("Wenn keine: ausdrücklich „keine“ eintragen."),
                                 QStringLiteral("If none: explicitly enter “none”.")),
                          body_, "muted"));
    const auto grams = integerGrams(ctx);
    // The input writes its kilograms as the window's language does, as the evidence beside it does;
    // it reads a comma and a point alike.
    addText("ballast_kg", grams ? localDecimal(ballastKgText(*grams), s.german()) : QString())
        ->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    body->addWidget(label(
        s.pick(QStringLiteral("Bewertung nach dem Tauchen"), QStringLiteral("Assessment after the dive")), body_));
    feedback_ = new QComboBox(body_);
    feedback_->setObjectName(QStringLiteral("ballast_feedback"));
    feedback_->addItem(s.pick(QStringLiteral("Nicht beurteilt"), QStringLiteral("Not assessed")),
                       QStringLiteral("unknown"));
    feedback_->addItem(s.pick(QStringLiteral("Passend"), QStringLiteral("Suitable")), QStringLiteral("balanced"));
    feedback_->addItem(s.pick(QStringLiteral("Zu wenig"), QStringLiteral("Too little")), QStringLiteral("too_light"));
    feedback_->addItem(s.pick(QStringLiteral("Zu viel"), QStringLiteral("Too much")), QStringLiteral("too_heavy"));
    // Here too a stored assessment that matches no entry falls back to the first, "Not assessed".
    feedback_->setCurrentIndex(
        std::max(0, feedback_->findData(toQString(optionalTextOf(ctx, "ballast_feedback").value_or("unknown")))));
    body->addWidget(feedback_);
    // activated is sent when the user picks an entry and not when code sets the index, so a choice
    // made by the program is not reported as an edit.
    connect(water_, &QComboBox::activated, this, [this] { changed(); });
    connect(feedback_, &QComboBox::activated, this, [this] { changed(); });
}

// The key is compared by its characters, not by its address. The ballast caption is the answer for
// whatever key is not named above it, so a new key needs its own branch before that last line.
QString DiveContextEditor::fieldLabel(const char* key) const {
    const std::string_view k(key);
    const Strings& s = strings_;
    if (k == "region") return s.pick(QStringLiteral("Region / Gewässer"), QStringLiteral("Region / body of water"));
    if (k == "water_type") return s.pick(QStringLiteral("Wasserart"), QStringLiteral("Water type"));
    if (k == "suit_configuration")
        return s.pick(QStringLiteral("Anzug und Unterzieher"), QStringLiteral("Suit and undersuit"));
    if (k == "cylinder_configuration")
        return s.pick(QStringLiteral("Flaschenkonfiguration"), QStringLiteral("Cylinder configuration"));
    if (k == "equipment_configuration")
        return s.pick(QStringLiteral("Weitere auftriebsrelevante Ausrüstung"),
                      QStringLiteral("Other buoyancy equipment"));
    return s.pick(QStringLiteral("Blei (kg)"), QStringLiteral("Ballast (kg)"));
}

// The inputs as they stand, unchecked. The ballast stays the typed text, and payload() turns it
// into grams on saving, so a half-typed number is no error while typing. build() comes first
// because a folded block may not have inputs yet.
Json DiveContextEditor::draft() {
    build();
    Json d = Json::object();
    for (const char* key : kContextTexts) d[key] = toStd(input(key)->text().trimmed());
    const QString water = water_->currentData().toString();
    d["water_type"] = water.isEmpty() ? Json(nullptr) : Json(toStd(water));
    d["ballast_kg"] = toStd(input("ballast_kg")->text());
    d["ballast_feedback"] = toStd(feedback_->currentData().toString());
    return d;
}

// The owner gets the new draft before the block redraws. In the dive editor this callback is what
// first fills contextDraft_, and with it makes the save include a context.
void DiveContextEditor::changed() {
    if (onChanged_) onChanged_(draft());
    refresh();
}

// The editor passes its state on with each of its own refreshes. Returning early when nothing
// changed saves building an evidence card just to compare it.
void DiveContextEditor::setEditable(bool editable) {
    if (editable_ == editable) return;
    editable_ = editable;
    refresh();
}

// Planning decides whether the evidence card offers its apply button. Whether the block is folded
// stays as the user left it.
void DiveContextEditor::setPlanned(bool planned) {
    if (planned_ == planned) return;
    planned_ = planned;
    refresh();
}

// Brings the inputs and the evidence card in line with the block's state. It returns early while
// the block is locked or folded, because building the card reads the draft and analyses the past
// dives.
void DiveContextEditor::refresh() {
    for (QLineEdit* in : inputs_) in->setReadOnly(!editable_);
    // Null until build() has run. The assessment choice is created in the same call, so this one
    // test covers both.
    if (water_) {
        water_->setEnabled(editable_);
        feedback_->setEnabled(editable_);
    }
    // The card is hidden, not deleted, and its remembered text stays. When the block becomes
    // editable again with the same evidence, the same card is shown again.
    if (!editable_) {
        if (evidence_) evidence_->hide();
        return;
    }
    // The card sits in the block's body: while the body is folded away nobody sees it, and it is
    // made when the body opens.
    if (!toggle_->isChecked()) return;
    // The card is computed anew on every redraw, but replaces the shown one only when it says
    // something else: a card taken out and put back on a later turn would make the form below it
    // jump on every key typed into the block (and fold an opened list of matching dives).
    QFrame* fresh = buildEvidence();
    // What the card says, gathered from its labels, buttons and list entries. Whether the list of
    // matching dives is open is not part of it, so opening the list does not make the shown card
    // count as outdated.
    QStringList texts;
    for (QWidget* part : fresh->findChildren<QWidget*>()) {
        if (auto* text = qobject_cast<QLabel*>(part)) texts << text->text();
        if (auto* button = qobject_cast<QAbstractButton*>(part)) texts << button->text();
        if (auto* list = qobject_cast<QListView*>(part))
            for (int row = 0; row < list->model()->rowCount(); ++row)
                texts << list->model()->index(row, 0).data().toString();
    }
    // The separator keeps neighbouring texts apart: "a" and "bc" would otherwise join to the same
    // string as "ab" and "c".
    const QString said = texts.join(QChar(0x1f));
    // The new card was never placed in the layout and can go at once. The kept one is shown
    // explicitly because a locked block may have hidden it.
    if (evidence_ && said == evidenceText_) {
        delete fresh;
        evidence_->show();
        return;
    }
    evidenceText_ = said;
    if (evidence_) {
        // replaceWidget() hands back the old layout item, which now belongs to the caller.
        // Deleting it frees the item alone; the old card itself is still there and is dealt with
        // below.
        delete body_->layout()->replaceWidget(evidence_, fresh);
        evidence_->hide();
        // From the card's own apply button, the old card goes once that button's click has ended.
        if (insideCard_)
            evidence_->deleteLater();
        else
            delete evidence_;
    } else {
        body_->layout()->addWidget(fresh);
    }
    evidence_ = fresh;
    evidence_->show();  // now, not on a later turn: the card's place never empties in between
}

// Builds a complete card from the current draft and returns it as a child of the body, but outside
// its layout. The caller must either place it or delete it, as refresh() does. It relies on
// draft() having built the choices, since the assessment texts are read from one of them.
QFrame* DiveContextEditor::buildEvidence() {
    const Strings& s = strings_;
    const Json d = draft();
    // The other dives' experiences depend only on the snapshot, which the block holds unchanged;
    // a target that is not complete matches none of them, so they are read once it is.
    const DiveContext target = diveContextFromRow(d);
    // Read at most once in the block's life and kept after that. While the target is incomplete
    // and nothing has been read, the analysis gets the empty list and can still name the missing
    // fields.
    if (!experiences_ && target.isComplete()) experiences_ = diveExperiencesFromSnapshot(*snapshot_, diveId_);
    static const std::vector<DiveExperience> noExperiences;
    const auto analysis = analyzeBallast(target, experiences_ ? *experiences_ : noExperiences);
    auto* evidence = new QFrame(body_);
    evidence->setObjectName(QStringLiteral("evidence"));
    evidence->setFrameShape(QFrame::StyledPanel);
    auto* card = new QVBoxLayout(evidence);
    auto* heading =
        label(s.pick(QStringLiteral("Deine passende Erfahrung"), QStringLiteral("Your matching experience")), evidence);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    card->addWidget(heading);
    const QString usable = QString::number(analysis.usable.size());
    const QString most = QString::number(analysis.mostFrequentCount);
    QString sentence;
    // The suggested grams are read without a test in the first case, so the analysis must set them
    // whenever it gives that reason.
    switch (analysis.reason) {
    case SuggestionReason::suggested: {
        const QString kg = localDecimal(ballastKgText(*analysis.suggestedGrams), s.german());
        sentence =
            s.german()
                ? QStringLiteral("In %1 von %2 verwertbaren Tauchgängen wurden %3 kg verwendet.").arg(most, usable, kg)
                : QStringLiteral("In %1 of %2 usable dives, %3 kg was used.").arg(most, usable, kg);
        break;
    }
    case SuggestionReason::missingContext: {
        QStringList names;
        // The enum value is the index into this list, so the order here has to match that of
        // ContextField. A new field in the enum needs its key here as well, or the lookup reads
        // past the end.
        static const char* const keys[] = {"region", "water_type", "suit_configuration", "cylinder_configuration",
                                           "equipment_configuration"};
        for (ContextField f : analysis.missingFields) names << fieldLabel(keys[static_cast<int>(f)]);
        sentence = s.pick(QStringLiteral("Für einen Vergleich fehlen: "), QStringLiteral("To compare, add: ")) +
                   names.join(QStringLiteral(", "));
        break;
    }
    case SuggestionReason::insufficientHistory:
        sentence = s.pick(QStringLiteral("Noch keine ausreichende Grundlage: mindestens drei passende abgeschlossene "
                                         "Tauchgänge mit Bleiwert erforderlich."),
                          QStringLiteral("Not enough evidence yet: at least three matching completed dives with a "
                                         "recorded ballast value are required."));
        break;
    case SuggestionReason::tiedMostFrequent:
        sentence = s.pick(QStringLiteral("Mehrere Bleiwerte sind gleich häufig. Kein eindeutiger Vorschlag."),
                          QStringLiteral("Several ballast values are equally common. No unique suggestion."));
        break;
    case SuggestionReason::noMajority:
        sentence = s.pick(QStringLiteral("Die Werte streuen zu stark für einen Vorschlag."),
                          QStringLiteral("The recorded values vary too much for a suggestion."));
        break;
    }
    auto* reason = label(sentence, evidence);
    reason->setObjectName(QStringLiteral("evidence_reason"));
    card->addWidget(reason);
    // The lowest value stands for the pair: when it is set, the highest is read without a test of
    // its own.
    if (analysis.minGrams) {
        const QString range = localDecimal(ballastKgText(*analysis.minGrams), s.german()) + QChar(0x2013) +
                              localDecimal(ballastKgText(*analysis.maxGrams), s.german());
        const QString n = QString::number(analysis.suitableCount);
        card->addWidget(label(
            s.german() ? QStringLiteral("Spannweite der Grundlage: %1 kg. %2 ausdrücklich als passend "
                                        "bewertet.")
                             .arg(range, n)
                       : QStringLiteral("Evidence range: %1 kg. %2 explicitly assessed as suitable.").arg(range, n),
            evidence));
    }
    // A suggestion can be taken over only into a planned dive; for other dives the sentence above
    // is all that is shown.
    if (analysis.suggestedGrams && planned_) {
        const QString shown = localDecimal(ballastKgText(*analysis.suggestedGrams), s.german());
        auto* apply = new QPushButton(glyphIcon(Glyph::Check),
                                      s.german() ? QStringLiteral("%1 kg in Planung übernehmen").arg(shown)
                                                 : QStringLiteral("Use %1 kg in plan").arg(shown),
                                      evidence);
        apply->setObjectName(QStringLiteral("apply-ballast"));
        apply->setProperty(platform::kTonalProperty, true);
        // The text is captured by value because the card it was made for may be replaced while the
        // handler runs. It is the same localized text the button shows, in the form the ballast
        // input uses.
        connect(apply, &QPushButton::clicked, this, [this, shown] {
            input("ballast_kg")->setText(shown);
            // changed() leads to refresh(), which may replace the very card this button sits in.
            // The flag makes refresh() put off deleting the old card until the click is over, and
            // it takes its earlier value again when the handler ends.
            const QScopedValueRollback inside(insideCard_, true);
            changed();
        });
        card->addWidget(apply, 0, Qt::AlignLeft);
    }
    card->addWidget(
        label(s.pick(QStringLiteral("Historische Werte; die Eignung für den nächsten Tauchgang selbst prüfen."),
                     QStringLiteral("Historical values; assess suitability for the next dive yourself.")),
              evidence, "muted"));
    // The matching dives may include some without a ballast value, so this number can be larger
    // than the count of usable dives in the sentence above.
    if (!analysis.comparable.empty()) {
        const QString n = QString::number(analysis.comparable.size());
        auto* more = new QPushButton(s.german() ? QStringLiteral("%1 passende Tauchgänge ansehen").arg(n)
                                                : QStringLiteral("View %1 matching dives").arg(n),
                                     evidence);
        more->setObjectName(QStringLiteral("matching_dives"));
        more->setCheckable(true);
        more->setFlat(true);
        card->addWidget(more, 0, Qt::AlignLeft);
        // One pass over the dives makes a lookup by id: 3000 matches among 5000 dives would
        // otherwise mean searching the rows 3000 times. The keys and pointers refer into the
        // snapshot's rows, and the map is gone before the method returns. If an id occurs twice,
        // the first row counts.
        std::unordered_map<std::string_view, const Json*> dives;
        for (const Json& row : snapshot_->rows("dives"))
            if (const Json& rowId = jsonMember(row, "id"); rowId.is_string())
                dives.emplace(rowId.get_ref<const std::string&>(), &row);
        std::vector<MatchingDives::Entry> entries;
        entries.reserve(analysis.comparable.size());
        // Stands in for a matching dive whose row is not found, so its date, title and site come
        // out empty. It needs a name because the loop binds a reference to it.
        const Json none = Json::object();
        for (const DiveExperience& e : analysis.comparable) {
            const std::string id = toStd(e.id);
            const auto found = dives.find(id);
            const Json& dive = found == dives.end() ? none : *found->second;
            const QString ballast =
                e.ballastGrams ? localDecimal(ballastKgText(*e.ballastGrams), s.german()) + QStringLiteral(" kg")
                               : s.pick(QStringLiteral("Blei unbekannt"), QStringLiteral("Ballast unknown"));
            // The words come from the assessment choice itself, so list and choice cannot drift
            // apart in either language.
            const QString assessed =
                feedback_->itemText(feedback_->findData(QString::fromLatin1(feedbackText(e.feedback))));
            entries.push_back(
                {valueText(dive, "date") + QStringLiteral(" · ") + valueText(dive, "title"),
                 valueText(dive, "site") + QLatin1Char('\n') + ballast + QStringLiteral(" · ") + assessed});
        }
        auto* list = new QListView(evidence);
        list->setObjectName(QStringLiteral("matching_dives_list"));
        // A view does not take ownership of its model or its delegate. Making the list their
        // parent frees them together with the card.
        list->setModel(new MatchingDives(std::move(entries), list));
        list->setItemDelegate(new MatchingDiveDelegate(list));
        // The view may then measure one entry and use that size for the rest, which keeps a list
        // of thousands quick to lay out.
        list->setUniformItemSizes(true);
        list->setSelectionMode(QAbstractItemView::NoSelection);
        list->setFocusPolicy(Qt::NoFocus);
        list->setFrameShape(QFrame::NoFrame);
        list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->viewport()->setAutoFillBackground(false);
        list->setContentsMargins(8, 0, 0, 0);
        // At most four entries tall; more scroll within the card.
        const int entry = 3 * list->fontMetrics().lineSpacing() + 2 * MatchingDiveDelegate::kPadding;
        // The 2 is a small margin on top of the entries. With a line spacing of 16 an entry is 56:
        // two dives give 114, and ten are limited to four entries, 226.
        list->setFixedHeight(entry * int(std::min<std::size_t>(analysis.comparable.size(), 4)) + 2);
        // The list starts closed, matching the unchecked button above; from then on the button's
        // toggled signal sets its visibility directly.
        list->setVisible(false);
        connect(more, &QPushButton::toggled, list, &QWidget::setVisible);
        card->addWidget(list);
    }
    return evidence;
}

// ---- the dive editor ----

DiveEditor::DiveEditor(SharedSnapshot snapshot, std::optional<Json> dive, bool planned, std::optional<Json> place,
                       const Strings& strings, SaveCallback onSave, QWidget* parent)
    : EditorFrame(QString(), strings, parent),
      snapshot_(std::move(snapshot)),
      row_(dive && dive->is_object() ? *dive : Json::object()),
      onSave_(std::move(onSave)) {
    setObjectName(QStringLiteral("dive_editor"));
    // The constructor's parameter hides the method of the same name, hence the explicit this.
    const Strings& s = this->strings();
    // The id decides between editing and adding. A row without one counts as a new dive even if it
    // brings values along, and those values still fill the form.
    const std::optional<std::string> id = optionalTextOf(row_, "id");
    setTitle(s[id ? "edit_dive" : "add_dive"]);
    if (!id && place && place->is_object()) place_ = *place;
    // The dive's own rows, read once: the fingerprint and the form's initial state come from them.
    const Json own = snapshot_.recordPart("dive", id);
    // Taken when the editor opens and sent along by payload(), so the save carries the state of
    // the dive that the edits were based on.
    expectedBase_ = editFingerprint(own, "dive", id);

    QVBoxLayout* f = form();
    addInput(QStringLiteral("title"), s["title"], f);
    addInput(QStringLiteral("date"), s["date"], f);
    addInput(QStringLiteral("start_time"), s["time"], f);
    addInput(QStringLiteral("timezone"), s["timezone"], f);
    addInput(QStringLiteral("site"), s["site"], f);
    auto* numbers = new QHBoxLayout;
    auto* depthCol = new QVBoxLayout;
    auto* durationCol = new QVBoxLayout;
    numbers->addLayout(depthCol, 1);
    numbers->addLayout(durationCol, 1);
    f->addLayout(numbers);
    addInput(QStringLiteral("max_depth_m"), s["depth"], depthCol, true);
    addInput(QStringLiteral("duration"), s["duration"], durationCol, true);
    for (const char* key : {"title", "date", "start_time", "timezone", "site", "max_depth_m"})
        inputs_.value(QString::fromLatin1(key))->setText(valueText(row_, key));
    // The row holds seconds and the form shows minutes: 2700 becomes "45.0" and 2730 becomes
    // "45.5". That is why the duration is not part of the loop above.
    const auto seconds = row_.find("duration_s");
    if (seconds != row_.end() && seconds->is_number())
        inputs_.value(QStringLiteral("duration"))->setText(realText(seconds->get<double>() / 60.0));
    // The text as first shown. If it is still the same on saving, payload() keeps the stored
    // seconds; 100 seconds show as an endless fraction of a minute that should not be converted
    // back.
    initialDuration_ = inputs_.value(QStringLiteral("duration"))->text();
    // For a new dive today's date replaces whatever the row gave, and the name of a given place
    // replaces the site.
    if (!id) {
        inputs_.value(QStringLiteral("date"))->setText(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")));
        if (place_) inputs_.value(QStringLiteral("site"))->setText(valueText(*place_, "name"));
    }

    const auto profiles = records(snapshot_, "profiles");
    profile_ =
        toQString(optionalTextOf(row_, "profile_id")
                      .value_or(profiles.empty() ? std::string() : optionalTextOf(profiles[0], "id").value_or("")));
    // A status in the row wins; the planned flag matters only when the row has none.
    status_ = toQString(optionalTextOf(row_, "status").value_or(planned ? "planned" : "completed"));

    f->addWidget(label(s["status"], this));
    statusChoice_ = new QComboBox(this);
    statusChoice_->setObjectName(QStringLiteral("status"));
    for (const char* st : kStatuses) statusChoice_->addItem(s[st], QString::fromLatin1(st));
    // A status not offered above is added in front under its raw text. It thus stays selected, and
    // saving does not turn it into another one.
    if (statusChoice_->findData(status_) < 0) statusChoice_->insertItem(0, status_, status_);
    connect(statusChoice_, &QComboBox::activated, this, [this] {
        status_ = statusChoice_->currentData().toString();
        refresh();
    });
    f->addWidget(statusChoice_);
    f->addWidget(label(s["profile"], this));
    profileChoice_ = new QComboBox(this);
    profileChoice_->setObjectName(QStringLiteral("profile"));
    for (const Json& p : profiles) profileChoice_->addItem(valueText(p, "name"), valueText(p, "id"));
    // A profile that is no longer listed stays chosen under its id.
    if (!profile_.isEmpty() && profileChoice_->findData(profile_) < 0)
        profileChoice_->insertItem(0, profile_, profile_);
    connect(profileChoice_, &QComboBox::activated, this, [this] {
        profile_ = profileChoice_->currentData().toString();
        refresh();
    });
    f->addWidget(profileChoice_);

    Json context = Json::object();
    // The first context row of this dive is used. A new dive, or one without such a row, starts
    // with an empty context.
    for (const Json& c : records(own, "contexts")) {
        if (id && optionalTextOf(c, "dive_id") == id) {
            context = c;
            break;
        }
    }
    // The callback runs when the user changes something in the block. Until then contextDraft_
    // stays empty, and payload() sends null in place of a context.
    contextBlock_ = new DiveContextEditor(
        context, &snapshot_, s, status_ == QLatin1String("planned"),
        id ? std::optional<QString>(toQString(*id)) : std::nullopt, [this](Json d) { contextDraft_ = std::move(d); },
        this);
    f->addWidget(contextBlock_);

    if (id) {
        for (const Json& v : records(own, "values")) {
            if (optionalTextOf(v, "dive_id") != id) continue;
            const auto field = optionalTextOf(v, "field_id");
            if (!field) continue;
            // A stored value sits in one of several columns. A number is taken first, then a text;
            // with neither, the row is read as a yes/no value that is true exactly when bool_value
            // is 1.
            if (v.contains("number_value") && !v["number_value"].is_null())
                values_[*field] = v["number_value"];
            else if (v.contains("text_value") && !v["text_value"].is_null())
                values_[*field] = v["text_value"];
            else
                values_[*field] = v.value("bool_value", Json()) == Json(1);
        }
    }
    fieldsBox_ = new QWidget(this);
    fieldsLayout_ = new QVBoxLayout(fieldsBox_);
    fieldsLayout_->setContentsMargins(0, 0, 0, 0);
    f->addWidget(fieldsBox_);
    // Every field with an id gets an input here, also those the chosen profile hides. Texts typed
    // under one profile are therefore still there after switching to another and back; refresh()
    // decides which inputs are placed.
    for (const Json& field : records(snapshot_, "fields")) {
        const auto fid = optionalTextOf(field, "id");
        if (!fid) continue;
        auto* in = new QLineEdit(fieldsBox_);
        in->setObjectName(QStringLiteral("field_") + toQString(*fid));
        if (values_.contains(*fid)) in->setText(valueText(values_, fid->c_str()));
        // Hidden explicitly, so that it does not appear with the form before refresh() has given
        // it a place.
        in->hide();
        inputs_.insert(toQString(*fid), in);
    }

    f->addWidget(sectionHeading(s["cylinders"], this));
    auto* tanks = new QWidget(this);
    tankLayout_ = new QVBoxLayout(tanks);
    tankLayout_->setContentsMargins(0, 0, 0, 0);
    f->addWidget(tanks);
    if (id)
        for (const Json& c : records(own, "cylinders"))
            if (optionalTextOf(c, "dive_id") == id) addTank(c);
    addCylinder_ = new QPushButton(glyphIcon(Glyph::Add), s["add_cylinder"], this);
    addCylinder_->setObjectName(QStringLiteral("add_cylinder"));
    // addTank() appends, so the last entry is the new card. refresh() runs first to give the card
    // its heading.
    connect(addCylinder_, &QPushButton::clicked, this, [this] {
        addTank(Json::object());
        refresh();
        // The new card is filled in next: its name takes the keyboard.
        tanks_.back()->inputs.value(QStringLiteral("label"))->setFocus(Qt::OtherFocusReason);
    });
    f->addWidget(addCylinder_, 0, Qt::AlignLeft);

    if (id)
        for (const Json& link : records(own, "dive_equipment"))
            if (optionalTextOf(link, "dive_id") == id)
                if (const auto e = optionalTextOf(link, "equipment_id")) equipment_.push_back(*e);
    f->addWidget(sectionHeading(s["equipment"], this));
    for (const Json& item : records(snapshot_, "equipment")) {
        const auto eid = optionalTextOf(item, "id");
        if (!eid) continue;
        auto* box = new QCheckBox(literalText(valueText(item, "name")), this);
        box->setObjectName(QStringLiteral("equipment_") + toQString(*eid));
        // The ids come from the dive's links, the boxes from the snapshot's equipment. A linked
        // item that has no box stays in equipment_ and is sent again on saving.
        box->setChecked(std::find(equipment_.begin(), equipment_.end(), *eid) != equipment_.end());
        // The id is copied into the handler because the loop variable is gone by the time the box
        // is used. Looking it up first keeps an id from entering the list twice.
        connect(box, &QCheckBox::toggled, this, [this, e = *eid](bool on) {
            const auto at = std::find(equipment_.begin(), equipment_.end(), e);
            if (on && at == equipment_.end()) equipment_.push_back(e);
            if (!on && at != equipment_.end()) equipment_.erase(at);
        });
        f->addWidget(box);
    }
    f->addWidget(sectionHeading(s["notes"], this));
    notes_ = new NoteEdit(valueText(row_, "notes"), this);
    notes_->setObjectName(QStringLiteral("notes"));
    notes_->setFixedHeight(notes_->fontMetrics().lineSpacing() * 3 + 16);
    // Tab moves on to the next input instead of writing a tab into the note.
    notes_->setTabChangesFocus(true);
    f->addWidget(notes_);
    f->addStretch();
    // The task that save() returns is dropped here. QCoro starts a task at once and lets it run on
    // without its handle, so the save still completes.
    connect(this, &EditorFrame::saveRequested, this, [this] { save(); });
    // The first refresh has to come last: it uses the choices, the context block and the cylinder
    // cards, and it places the custom fields for the first time.
    refresh();
}

// The Tank records are plain objects without a Qt parent and must be freed here. The cards and
// inputs they point to belong to their parent widgets.
DiveEditor::~DiveEditor() {
    for (Tank* t : tanks_) delete t;
}

// The key is both the object name and the name under which payload() finds the input again. The
// buddy ties the caption to its input for mnemonics and assistive tools.
QLineEdit* DiveEditor::addInput(const QString& key, const QString& text, QVBoxLayout* into, bool numeric) {
    auto* l = label(text, this);
    into->addWidget(l);
    auto* in = new QLineEdit(this);
    in->setObjectName(key);
    if (numeric) in->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    l->setBuddy(in);
    into->addWidget(in);
    inputs_.insert(key, in);
    return in;
}

// Builds a card from a stored cylinder, or from an empty object for a new one. The row is kept
// because tankData() takes the cylinder's id from it, while the other values are read back from
// the card.
void DiveEditor::addTank(Json row) {
    auto* tank = new Tank;
    tank->row = std::move(row);
    const Strings& s = strings();
    tank->card = new QFrame(this);
    tank->card->setProperty(platform::kCardProperty, true);
    auto* card = new QVBoxLayout(tank->card);
    auto* top = new QHBoxLayout;
    tank->heading = new QLabel(tank->card);
    top->addWidget(tank->heading, 1);
    auto* remove = new QToolButton(tank->card);
    remove->setObjectName(QStringLiteral("remove_cylinder"));
    remove->setIcon(glyphIcon(Glyph::Close));
    remove->setToolTip(s["delete"]);
    remove->setAccessibleName(s["delete"]);
    top->addWidget(remove);
    card->addLayout(top);
    // Left the column in the row, which also names the input; right the key of the caption's text.
    const std::pair<const char*, const char*> labelled[] = {
        {"label", "name"},        {"volume_l", "volume"},          {"oxygen_pct", "oxygen"},
        {"helium_pct", "helium"}, {"start_bar", "start_pressure"}, {"end_bar", "end_pressure"}};
    for (const auto& [column, key] : labelled) {
        card->addWidget(label(s[key], tank->card));
        auto* in = new QLineEdit(tank->card);
        in->setObjectName(QString::fromLatin1(column));
        if (std::string_view(column) != "label") in->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
        QString text = valueText(tank->row, column);
        // A gas share that is missing or null starts as air, 21 percent oxygen and no helium.
        // tankData() reads the inputs, so these values are saved unless the user changes them.
        if (!tank->row.contains(column) || tank->row[column].is_null()) {
            if (std::string_view(column) == "oxygen_pct") text = QStringLiteral("21");
            if (std::string_view(column) == "helium_pct") text = QStringLiteral("0");
        }
        in->setText(text);
        tank->inputs.insert(QString::fromLatin1(column), in);
        card->addWidget(in);
        if (std::string_view(column) == "label") connect(in, &QLineEdit::editingFinished, this, [this] { refresh(); });
    }
    card->addWidget(label(s["role"], tank->card));
    tank->role = new QComboBox(tank->card);
    tank->role->setObjectName(QStringLiteral("role"));
    // A missing or null role becomes back gas, while a role stored as an empty text is left as it
    // is.
    QString role = valueText(tank->row, "role");
    if (role.isEmpty() && (!tank->row.contains("role") || tank->row["role"].is_null()))
        role = QStringLiteral("backgas");
    // The cylinder's own role comes first and so is the selected entry; a role outside the four
    // known ones is kept this way too. A stored "deco" gives deco, backgas, stage, bailout.
    QStringList roles{role};
    for (const char* r : {"backgas", "stage", "deco", "bailout"})
        if (!roles.contains(QString::fromLatin1(r))) roles << QString::fromLatin1(r);
    for (const QString& r : roles) {
        QString shown = r;
        if (r == QLatin1String("backgas")) shown = s.pick(QStringLiteral("Rückengas"), QStringLiteral("Back gas"));
        if (r == QLatin1String("stage")) shown = QStringLiteral("Stage");
        if (r == QLatin1String("deco")) shown = s.pick(QStringLiteral("Dekogas"), QStringLiteral("Deco gas"));
        if (r == QLatin1String("bailout")) shown = QStringLiteral("Bailout");
        tank->role->addItem(shown, r);
    }
    card->addWidget(tank->role);
    tankLayout_->addWidget(tank->card);
    // Shown now, not on a later turn: its name can take the keyboard at once, Tab reaches it.
    tank->card->show();
    // The order of tanks_ is the order of the cards and of the cylinders in the payload, whose
    // checks pair the two by index.
    tanks_.push_back(tank);
    // The record is taken out of the list before anything else, so that a refresh no longer meets
    // it. The card is deleted later because the clicked button sits inside it, whereas the record
    // can go at once after its last use.
    connect(remove, &QToolButton::clicked, this, [this, tank] {
        tanks_.erase(std::find(tanks_.begin(), tanks_.end(), tank));
        // The keyboard goes on from the card's place, not with the card out of the window.
        const bool focused = tank->card->isAncestorOf(QApplication::focusWidget());
        tank->card->hide();
        if (focused) addCylinder_->setFocus(Qt::OtherFocusReason);
        tank->card->deleteLater();
        delete tank;
        refresh();
    });
}

// The active fields the chosen profile shows, in the snapshot's order: the whole set when the
// profile's show_all is 1, otherwise those linked to it. refresh() and payload() share this
// choice, so what is checked on saving is what the form shows.
std::vector<Json> DiveEditor::visibleFields() const {
    bool all = false;
    for (const Json& p : records(snapshot_, "profiles"))
        if (valueText(p, "id") == profile_) all = p.value("show_all", Json()) == Json(1);
    std::vector<std::string> linked;
    for (const Json& l : records(snapshot_, "profile_fields"))
        if (valueText(l, "profile_id") == profile_) linked.push_back(toStd(valueText(l, "field_id")));
    std::vector<Json> out;
    for (const Json& field : records(snapshot_, "fields")) {
        if (field.value("active", Json()) != Json(1)) continue;
        const std::string fid = optionalTextOf(field, "id").value_or("");
        if (fid.empty()) continue;
        if (all || std::find(linked.begin(), linked.end(), fid) != linked.end()) out.push_back(field);
    }
    return out;
}

// Brings the widgets in line with the editor's state and can be called repeatedly. Setting the
// index of a choice does not emit activated, so the calls below do not lead back here.
void DiveEditor::refresh() {
    const Strings& s = strings();
    statusChoice_->setCurrentIndex(std::max(0, statusChoice_->findData(status_)));
    profileChoice_->setCurrentIndex(std::max(0, profileChoice_->findData(profile_)));
    statusChoice_->setEnabled(!busy());
    profileChoice_->setEnabled(!busy());
    contextBlock_->setPlanned(status_ == QLatin1String("planned"));
    contextBlock_->setEditable(!busy());
    for (Tank* t : tanks_) {
        const QString name = t->inputs.value(QStringLiteral("label"))->text();
        t->heading->setText(name.isEmpty() ? s["cylinders"] : name);
    }

    // The custom fields: the inputs live on (hidden when the profile hides them). Headings, labels and
    // yes/no boxes are built anew only when the set of shown fields changed; otherwise the form stays as
    // it is (a yes/no box only takes its new value), so nothing below moves while the user types.
    const QString separator = QStringLiteral(" · ");
    // A list of pairs keeps the groups in the order in which they first occur; a sorted map would
    // rearrange the form.
    std::vector<std::pair<QString, std::vector<Json>>> groups;
    // The field is a copy, since its name loses the group part. "Photo · Camera" splits at
    // position 5 into the group "Photo" and, from position 5 + 3, the name "Camera". A further
    // separator stays in the name, and a name without one goes into the general group.
    for (Json field : visibleFields()) {
        const QString name = valueText(field, "name");
        const qsizetype at = name.indexOf(separator);
        const QString group = at < 0 ? s["fields"] : name.left(at);
        if (at >= 0) field["name"] = toStd(name.mid(at + separator.size()));
        auto found = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
        // Adding a group may move the list in memory, so the iterator is taken anew from its end.
        if (found == groups.end()) {
            groups.emplace_back(group, std::vector<Json>{});
            found = groups.end() - 1;
        }
        found->second.push_back(field);
    }
    // Holds what the widgets below are built from: group, id, name, unit and kind. Values are left
    // out, so a changed value does not rebuild the fields.
    QStringList shape;
    for (const auto& [group, fields] : groups) {
        shape << group;
        for (const Json& field : fields)
            shape << valueText(field, "id") << valueText(field, "name") << valueText(field, "unit")
                  << valueText(field, "kind");
    }
    const QString shown = shape.join(QChar(0x1f));
    if (shown != fieldsShape_) {
        fieldsShape_ = shown;
        // Emptied before the boxes are deleted below, so that no entry points to a deleted one.
        booleanBoxes_.clear();
        // The inputs must leave the layout first, because the next loop deletes whatever widgets
        // are still in it. The parent tells the custom inputs from the fixed ones, which share the
        // same map.
        for (QLineEdit* in : inputs_)
            if (in->parent() == fieldsBox_) {
                fieldsLayout_->removeWidget(in);
                in->hide();
            }
        // Takes out the first item until none is left. Item and widget are separate objects:
        // deleting the item alone would leave the old headings, captions and boxes standing.
        while (QLayoutItem* item = fieldsLayout_->takeAt(0)) {
            delete item->widget();
            delete item;
        }
        // Each new part is shown at once, not on a later turn, so the form takes its new height in one step.
        const auto place = [this](QWidget* part) {
            fieldsLayout_->addWidget(part);
            part->show();
        };
        for (const auto& [group, fields] : groups) {
            place(sectionHeading(group, fieldsBox_));
            for (const Json& field : fields) {
                const std::string fid = optionalTextOf(field, "id").value_or("");
                const QString kind = valueText(field, "kind");
                if (kind == QLatin1String("boolean")) {
                    auto* box = new QCheckBox(fieldsBox_);
                    box->setObjectName(QStringLiteral("field_") + toQString(fid));
                    box->setTristate(true);
                    // A click moves the value from unset to no, to yes, and back to unset. The box
                    // steps through its states in an order of its own, so refresh() sets it from
                    // the value afterwards. That call is queued to run once the click has ended,
                    // and is dropped if the editor is gone by then.
                    connect(box, &QCheckBox::clicked, this, [this, fid] {
                        const Json v = values_.value(fid, Json());
                        values_[fid] = v.is_null() ? Json(false) : (v == Json(false) ? Json(true) : Json(nullptr));
                        QMetaObject::invokeMethod(
                            this, [this] { refresh(); }, Qt::QueuedConnection);
                    });
                    booleanBoxes_.push_back({fid, valueText(field, "name"), box});
                    place(box);
                    continue;
                }
                const QString unit = valueText(field, "unit");
                const QString name = valueText(field, "name");
                place(label(unit.isEmpty() ? name : name + QStringLiteral(" (") + unit + QLatin1Char(')'), fieldsBox_));
                // The input made in the constructor is put back, not a new one, so its text
                // survives the rebuild.
                QLineEdit* in = inputs_.value(toQString(fid));
                if (kind == QLatin1String("decimal") || kind == QLatin1String("integer"))
                    in->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
                place(in);
            }
        }
    }
    // Runs on each refresh, also when the fields were not rebuilt. An unset value shows as the
    // partly checked state.
    for (const BooleanBox& b : booleanBoxes_) {
        const Json v = values_.value(b.field, Json());
        b.box->setText(b.name + QStringLiteral(" — ") + s[v.is_null() ? "unset" : (v == Json(true) ? "yes" : "no")]);
        b.box->setCheckState(v.is_null() ? Qt::PartiallyChecked : (v == Json(true) ? Qt::Checked : Qt::Unchecked));
    }
}

// Reads a card back into a row. The id is included only for a cylinder that already had one. Each
// number's input is named before the number is read, so an unreadable one puts the focus on the
// right input of the right card.
Json DiveEditor::tankData(const Tank& tank) {
    Json data = Json::object();
    if (const auto id = optionalTextOf(tank.row, "id")) data["id"] = *id;
    data["label"] = toStd(tank.inputs.value(QStringLiteral("label"))->text().trimmed());
    data["role"] = toStd(tank.role->currentData().toString().trimmed());
    for (const char* column : {"volume_l", "oxygen_pct", "helium_pct", "start_bar", "end_bar"}) {
        QLineEdit* input = tank.inputs.value(QString::fromLatin1(column));
        setFailedInput(input);
        const auto n = optionalNumber(Json(toStd(input->text())));
        data[column] = n ? Json(*n) : Json(nullptr);
    }
    return data;
}

// Collects the whole form in a fixed order: duration, depth, the dive as a whole, custom fields,
// cylinders, ballast. The first failing check leaves by exception with its input already named, so
// later parts are not looked at.
Json DiveEditor::payload() {
    // Each check names its input first, so that a failure hands the focus to the input that failed.
    auto text = [this](const char* key) { return inputs_.value(QString::fromLatin1(key))->text(); };
    auto checking = [this](QWidget* input) { setFailedInput(input); };
    const QString durationText = text("duration");
    checking(inputs_.value(QStringLiteral("duration")));
    const auto minutes = optionalNumber(Json(toStd(durationText)));
    Json dive = Json::object();
    const auto id = optionalTextOf(row_, "id");
    if (id) dive["id"] = *id;
    dive["date"] = toStd(text("date").trimmed());
    dive["title"] = toStd(text("title").trimmed());
    const QString start = text("start_time").trimmed();
    dive["start_time"] = start.isEmpty() ? Json(nullptr) : Json(toStd(start));
    const QString zone = text("timezone").trimmed();
    dive["timezone"] = zone.isEmpty() ? Json(nullptr) : Json(toStd(zone));
    dive["site"] = toStd(text("site").trimmed());
    // Read through note() because the text may still be waiting for the editor's first show.
    // Unlike the other texts it is not trimmed.
    dive["notes"] = toStd(notes_->note());
    dive["profile_id"] = toStd(profile_);
    dive["status"] = toStd(status_);
    Json duration = nullptr;
    const auto stored = row_.find("duration_s");
    if (id && durationText == initialDuration_ && stored != row_.end() && stored->is_number_integer()) {
        duration = *stored;  // unchanged: the stored seconds, never a round trip through minutes
    } else if (const auto wholeMinutes = minutes ? exactInteger(Json(toStd(durationText))) : std::nullopt;
               wholeMinutes && *wholeMinutes >= -(INT64_MAX / 60) && *wholeMinutes <= INT64_MAX / 60) {
        // The bounds keep the product within 64 bits; larger whole numbers take the floating-point
        // branch below. An input of 45 gives 2700.
        duration = *wholeMinutes * 60;  // whole minutes give whole seconds exactly
    } else if (minutes) {
        const double seconds = *minutes * 60.0;
        const double whole = std::round(seconds);
        // Removes the small error left by typing a fraction of a minute: 1.66666667 gives
        // 100.0000002 seconds and becomes 100. A real fraction such as 1.67, which gives 100.2, is
        // left as it is for validateDive() to judge.
        duration = std::abs(seconds - whole) <= 1e-6 ? Json(whole) : Json(seconds);
    }
    dive["duration_s"] = duration;
    checking(inputs_.value(QStringLiteral("max_depth_m")));
    const auto depth = optionalNumber(Json(toStd(text("max_depth_m"))));
    dive["max_depth_m"] = depth ? Json(*depth) : Json(nullptr);
    // An existing dive keeps the source it came with; one without gets "manual".
    dive["source"] = row_.contains("source") ? row_["source"] : Json("manual");
    try {
        validateDive(dive);
    } catch (const DataValidationException& failure) {
        // validateDive() checks the dive as a whole, so its error code has to be traced back to an
        // input. An invalid number is put down to the depth if that is negative; what no line
        // below claims falls to the duration.
        const QString& code = failure.code();
        const char* key = "duration";
        if (code == QLatin1String("invalid_date")) key = "date";
        if (code == QLatin1String("invalid_time")) key = "start_time";
        if (code == QLatin1String("invalid_number") && depth && *depth < 0) key = "max_depth_m";
        checking(code == QLatin1String("invalid_status") ? static_cast<QWidget*>(statusChoice_)
                                                         : inputs_.value(QString::fromLatin1(key)));
        // Passes the same exception on, so its code is kept for the caller.
        throw;
    }
    // Whole seconds worked out from minutes become an integer; the stored seconds kept as they are
    // never pass through a double (which holds no 9007199254740993).
    if (dive["duration_s"].is_number_float())
        dive["duration_s"] = static_cast<std::int64_t>(dive["duration_s"].get<double>());

    for (const Json& field : visibleFields()) {
        const std::string fid = optionalTextOf(field, "id").value_or("");
        const bool boolean = valueText(field, "kind") == QLatin1String("boolean");
        // The constructor also made a hidden line edit with this object name for a yes/no field.
        // Searching for a QCheckBox finds the one that is shown.
        checking(boolean ? static_cast<QWidget*>(
                               fieldsBox_->findChild<QCheckBox*>(QStringLiteral("field_") + toQString(fid)))
                         : inputs_.value(toQString(fid)));
        // Yes/no values come from values_, which the clicks keep up to date; the others are read
        // from their inputs now.
        const Json raw = boolean ? values_.value(fid, Json()) : Json(toStd(inputs_.value(toQString(fid))->text()));
        // The checked value replaces the earlier one. Fields the profile hides are not visited, so
        // what was loaded for them stays in values_ and is sent along unchanged.
        values_[fid] = validateFieldValue(field, raw);
    }

    Json cylinders = Json::array();
    // The numbers of all cards are read before the first cylinder is validated, so an unreadable
    // number in the second card is reported before a rule broken in the first.
    for (const Tank* t : tanks_) cylinders.push_back(tankData(*t));
    for (std::size_t i = 0; i < cylinders.size(); ++i) {
        const Tank& tank = *tanks_[i];
        try {
            validateCylinder(cylinders[i]);
        } catch (const DataValidationException& failure) {
            const QString& code = failure.code();
            // Oxygen is the fallback for codes not handled below. For an invalid number the last
            // negative column found wins: with a volume of -12 and an end pressure of -5, the
            // volume gets the focus.
            QString column = QStringLiteral("oxygen_pct");
            if (code == QLatin1String("name_required")) column = QStringLiteral("label");
            if (code == QLatin1String("invalid_number"))
                for (const char* c : {"end_bar", "start_bar", "volume_l"})
                    if (cylinders[i][c].is_number() && cylinders[i][c].get<double>() < 0)
                        column = QString::fromLatin1(c);
            checking(tank.inputs.value(column));
            throw;
        }
    }

    // Stays null when the context block was not edited; an edited block sends its full set of
    // members.
    Json context = nullptr;
    if (contextDraft_) {
        const Json& d = *contextDraft_;
        context = Json::object();
        for (const char* key : kContextTexts) context[key] = d.value(key, Json(""));
        context["water_type"] = d.value("water_type", Json());
        // Named right before the conversion, the one step of the context that can fail on what was
        // typed.
        checking(contextBlock_->input("ballast_kg"));
        const auto grams = ballastGramsFromKg(d.value("ballast_kg", Json("")));
        context["ballast_grams"] = grams ? Json(*grams) : Json(nullptr);
        context["ballast_feedback"] = d.value("ballast_feedback", Json("unknown"));
    }
    // From here on a failure is the save's, not an input's: the focus stays where it was.
    checking(nullptr);

    Json out = Json::object();
    out["_expected_base"] = expectedBase_;
    if (place_) out["initial_place"] = *place_;
    out["context"] = context;
    out["dive"] = dive;
    out["cylinders"] = cylinders;
    // Holds the entries of hidden fields as well as those just checked.
    out["values"] = values_;
    Json equipment = Json::array();
    for (const std::string& e : equipment_) equipment.push_back(e);
    out["equipment"] = equipment;
    return out;
}

// payload() is handed over as a function, not as a finished result, so the form is read and
// checked inside submit().
QCoro::Task<void> DiveEditor::save() {
    auto saving = submit([this] { return payload(); }, onSave_);
    co_await saving;
}

}  // namespace thalassix
