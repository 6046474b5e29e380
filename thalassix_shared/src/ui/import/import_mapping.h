#pragma once
// The mapping step of the import dialog: the destinations a column can go to
// with their labels, the texts of the recognition's warning codes, and the
// card on which the user edits one column's mapping.

#include "core/json.h"
#include "ui/shell/shared_snapshot.h"
#include "core/strings.h"
#include "import/column_recognition.h"
#include "import/workbook_reader.h"
#include "ui/shell/icons.h"

#include <QString>
#include <QFrame>
#include <QLabel>
#include <QWidget>

#include <functional>
#include <utility>
#include <vector>

class QComboBox;
class QLineEdit;

namespace thalassix {

class ToggleSwitch;

struct ImportTarget {
    QString target;
    QString label;
};

// The label of a destination; a target without a label of its own reads as itself.
QString importTargetLabel(const QString& target, const Strings& strings);

// Every destination offered for a column: a new field, the dive fields, the dive context, the stored
// custom fields of the snapshot and the columns of cylinder slots 0 to 19.
std::vector<ImportTarget> importTargets(const SharedSnapshot& snapshot, const Strings& strings);

// The text of a warning of the recognition or of a cell read.
QString importWarning(const QString& code, const Strings& strings);

// How a duration column reads its two-part texts such as "1:05", as the review and the column's card say it.
QString importElapsedReadingText(recognition::ElapsedReading reading, const Strings& strings);

// The label of a value kind in the data-type choice.
QString importKindLabel(ImportValueKind kind, const Strings& strings);

// A text of at most `maxLines` lines, the last one cut with an ellipsis. A label, so the
// style's text roles ("muted", "error") colour it. Only the start of the text that its lines can
// show is laid out, so a cell of megabytes costs it no more than one of a line.
class ClampedLabel : public QLabel {
public:
    ClampedLabel(const QString& text, int maxLines, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The text laid out for `lines` lines of `width`: the start of the text that they can show (no
    // glyph is narrower than a third of the font's average), line breaks made spaces.
    QString laidOutText(int width, int lines) const;
    // The lines shown at a width, the last one already cut.
    QStringList linesFor(int width) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QString text_;
    int maxLines_;
};

// A glyph painted when it is drawn, so it follows a change of the light or dark theme.
class GlyphMark : public QWidget {
public:
    GlyphMark(Glyph glyph, int size, QWidget* parent = nullptr);
    void setGlyph(Glyph glyph);
    Glyph glyph() const { return glyph_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Glyph glyph_;
};

// One column's mapping: a card with a header (the column and where it goes) that
// opens to the controls, which are made when it first opens (a page of many columns
// shows their headers at once). It keeps its own copy of the proposal; the page
// gives it a fresh start by making a new card.
class MappingCard : public QFrame {
    Q_OBJECT
public:
    using Changed = std::function<void(const ImportColumnProposal&)>;

    MappingCard(ImportColumnProposal proposal, const Strings& strings, const std::vector<ImportTarget>& targets,
                Changed onChanged, QWidget* parent = nullptr);

    const ImportColumnProposal& value() const { return value_; }
    // The column's two-part elapsed texts that decide how it reads them (importElapsedWitnesses):
    // the card says so under the source unit while the column reads elapsed times.
    void setElapsedValues(std::vector<ImportValue> values);
    bool expanded() const;
    void setExpanded(bool expanded);

    // The card's title and subtitle as shown.
    QString title() const;
    QString subtitle() const;

private:
    void buildBody();
    void updateValue(const ImportColumnChanges& changes);
    void refresh();

    const Strings strings_;
    std::vector<ImportTarget> options_;
    Changed onChanged_;
    ImportColumnProposal value_;
    std::vector<ImportValue> elapsedValues_;

    QWidget* header_;
    GlyphMark* chevron_;
    QLabel* title_;
    ClampedLabel* subtitle_;
    // Made on the first opening, with the controls below.
    QWidget* body_ = nullptr;
    ToggleSwitch* included_ = nullptr;
    QComboBox* target_ = nullptr;
    QLineEdit* name_ = nullptr;
    QComboBox* kind_ = nullptr;
    QLineEdit* unit_ = nullptr;
    QLabel* reading_ = nullptr;
    QLineEdit* group_ = nullptr;
};

}  // namespace thalassix
