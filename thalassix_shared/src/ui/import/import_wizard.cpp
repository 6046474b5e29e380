// The import dialog's frame, its one-action-at-a-time `work`, and its three pages.

#include "ui/import/import_wizard.h"
#include "ui/shell/file_dialog.h"

#include "color_scheme/color_scheme.h"
#include "core/errors.h"
#include "core/worker.h"
#include "ui/busy_spinner.h"
#include "ui/import/import_mapping.h"
#include "ui/import/import_rows.h"
#include "ui/shell/editor_frame.h"
#include "ui/shell/icons.h"
#include "ui/shell/widget_helpers.h"

#include <QCoro/QCoroSignal>

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSaveFile>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace thalassix {
namespace {

// Leads an import through three pages: a workbook with its sheet and header rows, the mapping of
// its columns, and a review that is then committed. Each stage feeds the next: workbook, table
// with proposals, preview, plan. Actions run through work(), which admits one at a time, shows
// progress and turns exceptions into the error line. Heavy steps run in a worker and store their
// result in the dialog after the await, where the dialog's existence is checked first. refresh()
// redraws the pages from that state, and generation counters tell it which widgets have to be
// rebuilt.
constexpr Glyph kUpload = static_cast<Glyph>(0xE2C6);

constexpr int kPreviewRows = 8;
constexpr int kPreviewColumns = 8;
// A header further down than this many rows is not found by suggestImportHeader, and the user has
// to type its row.
constexpr int kSuggestRows = 20;
// Cells longer than this are never compared, so a longer word added to either list below would not
// match until this limit is raised too.
constexpr qsizetype kLongestHeaderWord = 16;  // of the words below
// How much of a dive's date and site a listed row of the review shows: a few lines.
constexpr qsizetype kRowTextLimit = 300;
// Also the upper end of the range that the label of the header-row count names on the first page.
constexpr int kMaxHeaderDepth = 8;

// Compared as whole texts after trimming and lowercasing, so the entries have to be lower case
// here and in headerWords().
const QStringList& dateWords() {
    static const QStringList words{QStringLiteral("datum"), QStringLiteral("date"), QStringLiteral("dive date"),
                                   QStringLiteral("tauchdatum")};
    return words;
}

const QStringList& headerWords() {
    static const QStringList words{QStringLiteral("ort"),    QStringLiteral("site"),   QStringLiteral("tiefe"),
                                   QStringLiteral("depth"),  QStringLiteral("beginn"), QStringLiteral("runtime"),
                                   QStringLiteral("stage 1")};
    return words;
}

// Compares as double, so a version written as 1 or as 1.0 passes. A missing key or another type is
// simply false and does not throw.
bool isNumber(const Json& object, const char* key, double expected) {
    const auto found = object.find(key);
    return found != object.end() && found->is_number() && found->get<double>() == expected;
}

bool isText(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string();
}

// What readAndLoad() brings back from its worker: the parsed workbook and the hex digest of the
// bytes it was parsed from.
struct ReadWorkbook {
    std::shared_ptr<const ImportWorkbook> workbook;
    QString sha256;
};

// What analyze() brings back from its worker. The outer vector of elapsedValues runs parallel to
// the table's headers, and rebuildCards() looks it up by a proposal's index.
struct AnalysedTable {
    std::shared_ptr<const ImportTable> table;
    ImportProposal proposal;
    std::vector<std::vector<ImportValue>> elapsedValues;  // per column, importElapsedWitnesses
};

struct PreparedReview {
    std::shared_ptr<const ImportPreview> preview;
    int ready = 0;
    int invalid = 0;
    int missingDate = 0;
    int duplicate = 0;
};

// Lets go of what a shared pointer holds on a worker, where freeing it costs the window nothing.
template <typename T>
void releaseShared(std::shared_ptr<T>& held) {
    if (held) releaseInWorker(std::move(held));
    // Leaves the caller's pointer empty whatever became of the moved value. The object itself is
    // freed only when no other shared pointer, such as one captured by a running worker, still
    // holds it.
    held.reset();
}

// Holds `fresh` in place of what `held` held, which is freed on a worker.
template <typename T>
void replaceShared(std::shared_ptr<T>& held, std::shared_ptr<T>&& fresh) {
    releaseShared(held);
    held = std::move(fresh);
}

// A file chosen by the user, read whole; a file that is gone, a folder or an unreadable file fails as storage.
QByteArray readWholeChosenFile(const QString& path, qint64 maxBytes, const char* tooLarge) {
    ChosenFile chosen = readChosenFile(path, maxBytes);
    switch (chosen.failure) {
    case ChosenFile::Failure::none:
        break;
    case ChosenFile::Failure::notAFile:
        throw StorageError("the chosen file is not there");
    case ChosenFile::Failure::tooLarge:
        // The caller's text code travels in the exception, and work() looks it up in the strings
        // for the error line.
        throw DataValidationException(QString::fromLatin1(tooLarge));
    case ChosenFile::Failure::unreadable:
        throw StorageError("the chosen file could not be read");
    }
    return std::move(chosen.bytes);
}

// QSaveFile writes to a temporary file and puts it in place on commit, so a failed or short write
// leaves an existing file at that path as it was.
void writeTemplateFile(const QString& path, const QByteArray& bytes) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        throw StorageError("the mapping file could not be written");
}

// A word-wrapped label in the style role `role`.
QLabel* roleLabel(const QString& text, QWidget* parent, const char* role = nullptr) {
    return wrappedLabel(text, parent, nullptr, role);
}

// The weight is set in any case: without the third argument the result is of normal weight, even
// from a bold base.
QFont scaled(const QFont& base, double factor, QFont::Weight weight = QFont::Normal) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

QScrollArea* scrolling(QWidget* content, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    // The content follows the width of the view. With the horizontal bar off, whatever is wider
    // cannot be reached, so the pages have to wrap their texts.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(content);
    return scroll;
}

// Takes a rebuilt part out of the tree at once; it is deleted on the next turn of the event loop.
void discard(QWidget* widget) {
    // Null is accepted, which rebuildReview() needs on its first run and detachAll() for layout
    // items that hold no widget. Deletion waits for the event loop because a rebuild can be set
    // off by a signal of a widget inside the discarded part.
    if (!widget) return;
    widget->hide();
    widget->setParent(nullptr);
    widget->deleteLater();
}

void detachAll(QVBoxLayout* layout) {
    // takeAt hands the item over to the caller, hence the delete. Only widgets held directly by
    // the layout are discarded; those of a nested layout would not be.
    while (QLayoutItem* item = layout->takeAt(0)) {
        discard(item->widget());
        delete item;
    }
}

QString cellText(const ImportCell& cell) {
    return cell.hasValue() ? importValueText(cell.value()) : QStringLiteral("—");
}

}  // namespace

// Scores the first rows by their known words, 5 for a date word and 1 for another header word, and
// takes the highest. "Datum | Ort | Tiefe" scores 7. The row returned counts from 1, as the input
// field does; the second number is how many header rows there are. A sheet without rows gives {1,
// 1}.
std::pair<int, int> suggestImportHeader(const ImportSheet& sheet) {
    const int rows = std::min(kSuggestRows, sheet.rowCount());
    int best = 0;
    int bestScore = -1;
    std::optional<int> bestDateColumn;
    for (int r = 0; r < rows; ++r) {
        int score = 0;
        std::optional<int> dateColumn;
        for (int c = 0; c < sheet.columnCount(); ++c) {
            const ImportCell& cell = sheet.cell(r, c);
            // The words are short: a longer text (a note of megabytes) is no word and is not copied.
            const QString raw = cell.hasValue() ? importValueText(cell.value()) : QString();
            const QStringView trimmed = QStringView(raw).trimmed();
            const QString text = trimmed.size() <= kLongestHeaderWord ? trimmed.toString().toLower() : QString();
            if (dateWords().contains(text)) {
                score += 5;
                dateColumn = c;
            } else if (headerWords().contains(text)) {
                score += 1;
            }
        }
        // Strictly greater, so the upper of two equal rows wins. The start value of -1 lets the
        // first row win with a score of 0 when no word is found.
        if (score > bestScore) {
            best = r;
            bestScore = score;
            bestDateColumn = dateColumn;
        }
    }
    int depth = 1;
    if (bestDateColumn) {
        // The header reaches down to the first row with a date in the date column. With the header
        // at index 2 and the first date at index 4, k stops at 2 and the result is {3, 2}. If no
        // date follows within the limit, the depth stays 1.
        for (int k = 1; k <= kMaxHeaderDepth && best + k < sheet.rowCount(); ++k) {
            if (parseImportDate(sheet.cell(best + k, *bestDateColumn).value())) {
                depth = k;
                break;
            }
        }
    }
    return {best + 1, depth};
}

// Applies a saved mapping to the columns at hand, all or nothing: the result is built apart and
// any mismatch throws, so the caller's proposals stay untouched. A template fits only a table with
// the same number of columns, in the same order and with the same headers.
std::vector<ImportColumnProposal> mappingFromTemplate(const QByteArray& bytes,
                                                      const std::vector<ImportColumnProposal>& current) {
    const Json doc = parseJson(bytes);
    require(doc.is_object() && doc.contains("format") && doc["format"] == "Thalassix-import-mapping" &&
                isNumber(doc, "version", 1) && doc.contains("columns") && doc["columns"].is_array(),
            "invalid_import_mapping");
    const Json& columns = doc["columns"];
    require(columns.size() == current.size(), "invalid_import_mapping");
    std::vector<ImportColumnProposal> next;
    next.reserve(current.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
        const Json& entry = columns[i];
        const ImportColumnProposal& was = current[i];
        // The index has to equal the entry's position and the header has to match exactly, so a
        // template for a rearranged sheet is refused instead of being applied to the wrong
        // columns.
        require(entry.is_object() && isNumber(entry, "index", double(i)) && isText(entry, "source_header") &&
                    toQString(entry["source_header"].get<std::string>()) == was.sourceHeader &&
                    entry.contains("included") && entry["included"].is_boolean() && isText(entry, "name") &&
                    isText(entry, "group") && isText(entry, "unit") && isText(entry, "target"),
                "invalid_import_mapping");
        // An unknown kind is a broken file rather than a mapping to review.
        if (!isText(entry, "kind")) throw FormatError(QStringLiteral("invalid_import_kind"));
        const auto kind = importValueKindFromName(toQString(entry["kind"].get<std::string>()));
        if (!kind) throw FormatError(QStringLiteral("invalid_import_kind"));
        // Starts from the current proposal, so whatever a template does not carry, such as the
        // column's index and source header, stays as the recognition set it.
        ImportColumnProposal proposal = was;
        proposal.name = toQString(entry["name"].get<std::string>());
        proposal.target = toQString(entry["target"].get<std::string>());
        proposal.group = toQString(entry["group"].get<std::string>());
        proposal.kind = *kind;
        proposal.unit = toQString(entry["unit"].get<std::string>());
        proposal.included = entry["included"].get<bool>();
        next.push_back(std::move(proposal));
    }
    return next;
}

// The list of targets is computed from the members snapshot_ and strings_, so both have to be
// declared before targets_ in the class.
ImportWizard::ImportWizard(SharedSnapshot snapshot, const Strings& strings, CommitCallback onCommit, QWidget* parent)
    : GuardedDialog(parent),
      snapshot_(std::move(snapshot)),
      strings_(strings),
      onCommit_(std::move(onCommit)),
      targets_(importTargets(snapshot_, strings_)) {
    setObjectName(QStringLiteral("import_wizard"));
    setWindowTitle(QStringLiteral("Import"));
    setMaximumWidth(1000);
    resize(860, 720);
    if (parent) {
        // A margin of 12 around the dialog inside a smaller window; the pages scroll.
        const QSize room = parent->window()->size() - QSize(24, 24);
        // A parent window of 800 by 600 gives 776 by 576. One that is 400 wide would give 376,
        // which is raised to 420, so the dialog may then be wider than its parent.
        resize(std::clamp(room.width(), 420, 860), std::clamp(room.height(), 360, 720));
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(10);

    title_ = new QLabel(this);
    title_->setObjectName(QStringLiteral("import_title"));
    title_->setFont(scaled(title_->font(), 1.45));
    layout->addWidget(title_);
    auto* steps = roleLabel(strings_.pick(QStringLiteral("Datei & Kopfzeilen → Zuordnung → Prüfung & Übernahme"),
                                          QStringLiteral("File & headers → Mapping → Review & import")),
                            this, "muted");
    layout->addWidget(steps);

    errorLine_ = roleLabel(QString(), this, "error");
    errorLine_->setObjectName(QStringLiteral("import_error"));
    layout->addWidget(errorLine_);

    progressRow_ = new QWidget(this);
    progressRow_->setObjectName(QStringLiteral("import_progress"));
    auto* progress = new QHBoxLayout(progressRow_);
    progress->setContentsMargins(0, 0, 0, 0);
    progress->addWidget(new BusySpinner(18, progressRow_));
    progressText_ = new QLabel(progressRow_);
    progressText_->setObjectName(QStringLiteral("import_progress_text"));
    progress->addWidget(progressText_, 1);
    layout->addWidget(progressRow_);

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("import_pages"));
    // The order of these three calls is the meaning of step_: refresh() uses it as the index of
    // the page to show.
    pages_->addWidget(sourcePage());
    pages_->addWidget(mappingPage());
    pages_->addWidget(reviewPage());
    layout->addWidget(pages_, 1);

    buttons_ = new QBoxLayout(QBoxLayout::LeftToRight);
    auto* buttons = buttons_;
    buttons->addStretch();
    cancel_ = new QPushButton(strings_["cancel"], this);
    cancel_->setObjectName(QStringLiteral("import_cancel"));
    // A push button in a dialog is auto-default unless told otherwise and would take the Enter key
    // while it has the focus. Enter is meant for the primary button, which refresh() makes the
    // default.
    cancel_->setAutoDefault(false);
    buttons->addWidget(cancel_);
    back_ = new QPushButton(strings_.pick(QStringLiteral("Zurück"), QStringLiteral("Back")), this);
    back_->setObjectName(QStringLiteral("import_back"));
    back_->setAutoDefault(false);
    buttons->addWidget(back_);
    primary_ = new QPushButton(this);
    primary_->setObjectName(QStringLiteral("import_primary"));
    primary_->setProperty(platform::kFilledProperty, true);
    primary_->setAutoDefault(false);
    auto* primaryLayout = new QHBoxLayout(primary_);
    primaryLayout->setContentsMargins(0, 0, 0, 0);
    primarySpinner_ = new BusySpinner(20, primary_);
    primaryLayout->addWidget(primarySpinner_, 0, Qt::AlignCenter);
    buttons->addWidget(primary_);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, [this] {
        if (!busy_) reject();
    });
    connect(back_, &QPushButton::clicked, this, [this] {
        // Going back changes the page only. The table, the edited proposals and the preview stay,
        // and pressing Continue computes the next stage again from the current inputs.
        if (busy_ || step_ == 0) return;
        --step_;
        error_.reset();
        refresh();
    });
    // The returned task is dropped here. A QCoro task starts at once and runs to its end without
    // anyone holding it, which is why the coroutines guard themselves against the dialog's end.
    connect(primary_, &QPushButton::clicked, this, [this] { primary(); });
    refresh();
}

// A worker that is still running holds shared pointers of its own, so letting go here does not
// take the data away from it.
ImportWizard::~ImportWizard() {
    // A preview's plan and a table of many rows take a while to free.
    releaseShared(preview_);
    releaseShared(table_);
    releaseShared(workbook_);
}

void ImportWizard::resizeEvent(QResizeEvent* event) {
    GuardedDialog::resizeEvent(event);
    placeButtons();
}

void ImportWizard::placeButtons() {
    // The buttons stand in one row at the end, or one below the other when the row does not fit.
    int needed = 0;
    // isHidden() tells whether a button was hidden on purpose; isVisible() would be false for each
    // of them until the dialog is shown, and the constructor already comes through here.
    for (QPushButton* b : {cancel_, back_, primary_})
        if (!b->isHidden()) needed += std::max(b->sizeHint().width(), b->minimumWidth()) + buttons_->spacing();
    // With widths of 90, 80 and 260 and a spacing of 10, the buttons need 460. A dialog 500 wide
    // has 500 - 24 - 24 = 452 of room, so they stand in a column.
    const int room = contentsRect().width() - layout()->contentsMargins().left() - layout()->contentsMargins().right();
    buttons_->setDirection(needed > room ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

// ---- the frame ----

QCoro::Task<void> ImportWizard::work(std::function<QCoro::Task<void>()> action, QString progress) {
    if (busy_) co_return;
    // The dialog can be destroyed while the action is awaited. The guard turns null then, and no
    // member may be touched afterwards.
    const QPointer<ImportWizard> self(this);
    busy_ = true;
    error_.reset();
    progress_ = std::move(progress);
    refresh();
    std::exception_ptr failure;
    try {
        auto running = action();
        co_await running;
    } catch (...) {
        // Kept for later instead of being handled here, because making a text of it uses members
        // and the dialog has to be known to exist first.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        // A rule error speaks through its code; anything else is a file that could not be used.
        try {
            std::rethrow_exception(failure);
        } catch (const DataValidationException& e) {
            error_ = strings_[e.code()];
        } catch (...) {
            error_ = strings_["import_invalid_file"];
        }
    }
    // Reached after success and failure alike, and before refresh(), which enables the controls
    // according to this flag.
    busy_ = false;
    progress_.clear();
    refresh();
}

// Picks the action of the current page. The step moves on inside analyze() and review() once they
// have succeeded, so a failure leaves the user on the same page with the error shown.
QCoro::Task<void> ImportWizard::primary() {
    if (busy_) co_return;
    if (step_ == 0) {
        if (!workbook_) co_return;
        auto running = work([this] { return analyze(); }, strings_.pick(QStringLiteral("Spalten werden erkannt …"),
                                                                        QStringLiteral("Recognising the columns …")));
        co_await running;
    } else if (step_ == 1) {
        auto running = work([this] { return review(); }, strings_.pick(QStringLiteral("Vorschau wird vorbereitet …"),
                                                                       QStringLiteral("Preparing the preview …")));
        co_await running;
    } else {
        if (!readyToConfirm()) co_return;
        auto running = work(
            [this] { return confirm(); },
            strings_.pick(QStringLiteral("Tauchgänge werden übernommen …"), QStringLiteral("Importing the dives …")));
        co_await running;
    }
}

// With 12 ready and 2 invalid rows this is false until the box for skipping invalid rows is
// ticked. Cell warnings need their own tick as well. Rows without a date and duplicates do not
// block, but at least one row has to be ready.
bool ImportWizard::readyToConfirm() const {
    if (!preview_) return false;
    return counts_.ready >= 1 && (counts_.invalid == 0 || skipInvalid_) &&
           (preview_->cellWarnings.isEmpty() || warningsReviewed_);
}

// Brings the whole dialog in line with its state and is to be called after a change of it. It may
// run often, also while an action is running: the costly parts are rebuilt only when their
// generation has moved.
void ImportWizard::refresh() {
    title_->setText(QStringLiteral("Import · %1/3").arg(step_ + 1));
    errorLine_->setVisible(error_.has_value());
    errorLine_->setText(error_.value_or(QString()));
    progressRow_->setVisible(busy_ && !progress_.isEmpty());
    progressText_->setText(progress_);
    pages_->setCurrentIndex(step_);

    cancel_->setEnabled(!busy_);
    back_->setVisible(step_ > 0);
    back_->setEnabled(!busy_);
    QString text;
    if (step_ < 2) {
        text = strings_.pick(QStringLiteral("Weiter"), QStringLiteral("Continue"));
    } else {
        const int ready = preview_ ? counts_.ready : 0;
        text = strings_.german() ? (ready == 1 ? QStringLiteral("1 Tauchgang verbindlich übernehmen")
                                               : QStringLiteral("%1 Tauchgänge verbindlich übernehmen").arg(ready))
                                 : (ready == 1 ? QStringLiteral("Confirm import of 1 dive")
                                               : QStringLiteral("Confirm import of %1 dives").arg(ready));
    }
    // The spinner stands in the place of the text while an action runs, and the button keeps its width.
    primary_->setMinimumWidth(busy_ ? primary_->width() : 0);
    primary_->setText(busy_ ? QString() : text);
    // The visible text is empty while busy, so the name for assistive technology is set separately
    // and stays.
    primary_->setAccessibleName(text);
    primarySpinner_->setVisible(busy_);
    primary_->setEnabled(!busy_ && (step_ != 0 || workbook_) && (step_ != 2 || readyToConfirm()));
    primary_->setDefault(!busy_);

    // Has to follow the texts and visibility set above, as it measures the buttons by them.
    placeButtons();

    refreshSource();
    refreshMapping();
    refreshReview();
}

// ---- page 1: source and header ----

QWidget* ImportWizard::sourcePage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 4, 4, 4);
    layout->setSpacing(10);

    choose_ =
        new QPushButton(glyphIcon(kUpload),
                        strings_.pick(QStringLiteral("Excel-Datei wählen"), QStringLiteral("Choose Excel file")), page);
    choose_->setObjectName(QStringLiteral("import_choose"));
    choose_->setProperty(platform::kTonalProperty, true);
    choose_->setAutoDefault(false);
    connect(choose_, &QPushButton::clicked, this, [this] { pickWorkbook(); });
    layout->addWidget(choose_, 0, Qt::AlignLeft);
    layout->addWidget(roleLabel(strings_.pick(QStringLiteral("Nur das ausgewählte Blatt wird gelesen. Quelldatei, "
                                                             "Formeln und Makros werden nicht verändert oder "
                                                             "ausgeführt."),
                                              QStringLiteral("Only the selected sheet is used. The source is not "
                                                             "modified; formulas and macros are not executed.")),
                                page, "muted"));

    loaded_ = new QWidget(page);
    auto* loaded = new QVBoxLayout(loaded_);
    loaded->setContentsMargins(0, 0, 0, 0);
    loaded->setSpacing(8);
    fileLabel_ = new WrappedLabel(QString(), loaded_);
    fileLabel_->setObjectName(QStringLiteral("import_file_name"));
    fileLabel_->setFont(scaled(fileLabel_->font(), 1.0, QFont::Medium));
    loaded->addWidget(fileLabel_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(4);
    auto* sheetLabel = new QLabel(strings_.pick(QStringLiteral("Tabellenblatt"), QStringLiteral("Worksheet")), loaded_);
    sheet_ = new QComboBox(loaded_);
    sheet_->setObjectName(QStringLiteral("import_sheet"));
    sheetLabel->setBuddy(sheet_);
    connect(sheet_, &QComboBox::currentIndexChanged, this, [this](int index) { chooseSheet(index); });
    grid->addWidget(sheetLabel, 0, 0);
    grid->addWidget(sheet_, 1, 0);
    auto* firstLabel = new QLabel(
        strings_.pick(QStringLiteral("Erste Kopfzeile (ab 1)"), QStringLiteral("First header row (from 1)")), loaded_);
    firstHeaderRow_ = new QLineEdit(QStringLiteral("1"), loaded_);
    firstHeaderRow_->setObjectName(QStringLiteral("import_first_header_row"));
    // A hint for on-screen keyboards and no restriction: other text can still be typed, so
    // analyze() checks the number itself.
    firstHeaderRow_->setInputMethodHints(Qt::ImhDigitsOnly);
    firstLabel->setBuddy(firstHeaderRow_);
    grid->addWidget(firstLabel, 0, 1);
    grid->addWidget(firstHeaderRow_, 1, 1);
    auto* depthLabel = new QLabel(
        strings_.pick(QStringLiteral("Anzahl Kopfzeilen (1–8)"), QStringLiteral("Number of header rows (1–8)")),
        loaded_);
    headerDepth_ = new QLineEdit(QStringLiteral("1"), loaded_);
    headerDepth_->setObjectName(QStringLiteral("import_header_depth"));
    headerDepth_->setInputMethodHints(Qt::ImhDigitsOnly);
    depthLabel->setBuddy(headerDepth_);
    grid->addWidget(depthLabel, 0, 2);
    grid->addWidget(headerDepth_, 1, 2);
    grid->setColumnStretch(0, 2);
    grid->setColumnStretch(1, 1);
    grid->setColumnStretch(2, 1);
    loaded->addLayout(grid);

    auto* orientation = new QLabel(
        strings_.pick(QStringLiteral("Erste Zeilen zur Orientierung"), QStringLiteral("First rows for orientation")),
        loaded_);
    orientation->setFont(scaled(orientation->font(), 1.0, QFont::Medium));
    loaded->addSpacing(6);
    loaded->addWidget(orientation);
    rowsPreview_ = new QVBoxLayout;
    rowsPreview_->setSpacing(4);
    loaded->addLayout(rowsPreview_);
    layout->addWidget(loaded_);
    layout->addStretch();
    return scrolling(page, this);
}

// Asks for the file first and enters work() only for the reading, so no progress shows while the
// question is open. chooseOpenFile, when set, stands in for the file dialog.
QCoro::Task<void> ImportWizard::pickWorkbook() {
    if (busy_) co_return;
    const QPointer<ImportWizard> self(this);
    std::optional<QString> chosen;
    if (chooseOpenFile) {
        // Copied into this coroutine, so the callable and what it captured stay alive during the
        // wait even if the dialog and its member go away.
        auto choose = chooseOpenFile;
        auto asking = choose(QStringLiteral("xlsx"));
        chosen = co_await asking;
    } else {
        auto asking =
            runFileDialog(QPointer<QWidget>(this), QFileDialog::AcceptOpen,
                          strings_.pick(QStringLiteral("Excel-Datei wählen"), QStringLiteral("Choose Excel file")),
                          QString(), QStringLiteral("xlsx"));
        chosen = co_await asking;
    }
    // An empty choice means the user cancelled: nothing changes and no error is shown.
    if (!self || !chosen) co_return;
    // The file is read inside `work`: a file that vanished or cannot be read becomes the dialog's message.
    auto reading = [this, path = *chosen] { return readAndLoad(path); };
    auto running = work(reading, strings_.pick(QStringLiteral("Arbeitsmappe wird gelesen …"),
                                               QStringLiteral("Reading the workbook …")));
    co_await running;
}

QCoro::Task<void> ImportWizard::readAndLoad(QString path) {
    const QPointer<ImportWizard> self(this);
    // The file, its digest and the workbook in one worker; the bytes are freed there too.
    auto reading = runInWorker([path] {
        ReadWorkbook read;
        const QByteArray bytes = readWholeChosenFile(path, kMaxImportFileBytes, "import_invalid_file");
        read.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
        read.workbook = std::make_shared<const ImportWorkbook>(ImportWorkbookReader().readXlsx(bytes));
        return read;
    });
    ReadWorkbook file = co_await reading;
    // Nobody wants the workbook any more. It is still released on a worker, because freeing it
    // here would hold up the window.
    if (!self) {
        releaseShared(file.workbook);
        co_return;
    }
    // Checked before any member is replaced: after a workbook without sheets the earlier one is
    // still loaded, and work() shows the message.
    if (file.workbook->sheets.empty()) {
        releaseShared(file.workbook);
        throw DataValidationException(QStringLiteral("import_invalid_file"));
    }
    replaceShared(workbook_, std::move(file.workbook));
    // Makes refreshSource() fill the sheet list and the preview again, which the sheet index alone
    // would not do when it stays 0.
    ++workbookGeneration_;
    fileName_ = QFileInfo(path).fileName();
    fileSha256_ = file.sha256;
    sheetIndex_ = 0;
    step_ = 0;
    suggestHeader();
    refresh();
}

// Writes the suggestion over whatever stands in the two fields, so it is called only when the
// workbook or the sheet changes and not on a plain refresh.
void ImportWizard::suggestHeader() {
    if (!workbook_ || sheetIndex_ < 0 || sheetIndex_ >= int(workbook_->sheets.size())) return;
    const auto [first, depth] = suggestImportHeader(workbook_->sheets[std::size_t(sheetIndex_)]);
    firstHeaderRow_->setText(QString::number(first));
    headerDepth_->setText(QString::number(depth));
}

void ImportWizard::chooseSheet(int index) {
    // A combo box reports -1 when it has no current item. Choosing the same sheet again is ignored
    // too, which keeps the header numbers the user typed.
    if (!workbook_ || index < 0 || index == sheetIndex_ || busy_) return;
    sheetIndex_ = index;
    suggestHeader();
    refresh();
}

// Turns the chosen sheet and header rows into a table with one proposal per column. Nothing in the
// dialog changes until the worker has succeeded; then the table, the proposals and the elapsed
// values are replaced together and page 2 opens.
QCoro::Task<void> ImportWizard::analyze() {
    const QPointer<ImportWizard> self(this);
    require(workbook_ != nullptr, "import_invalid_file");
    bool firstOk = false;
    bool depthOk = false;
    const int first = firstHeaderRow_->text().trimmed().toInt(&firstOk);
    const int depth = headerDepth_->text().trimmed().toInt(&depthOk);
    // A text that is no integer clears its flag, and a first row below 1 is refused because it
    // becomes an index. The depth's range is not checked here.
    require(firstOk && depthOk && first >= 1, "import_header_selection");
    std::vector<ExistingImportField> existing;
    for (const Json& field : records(snapshot_, "fields")) {
        ExistingImportField f;
        f.id = textMember(field, "id");
        f.name = textMember(field, "name");
        if (isText(field, "unit")) f.unit = textMember(field, "unit");
        // A field whose kind is not recognised is offered to the recognition as a text field, so
        // one such field does not stop the import.
        f.kind = importValueKindFromName(textMember(field, "kind")).value_or(ImportValueKind::text);
        existing.push_back(std::move(f));
    }
    // The table is cut and recognised beside the window: both read every row of the sheet. A
    // band the sheet cannot give is a format error: the file text, not the header one.
    auto analysing = runInWorker(
        [workbook = workbook_, sheet = std::size_t(sheetIndex_), depth, first, existing = std::move(existing)] {
            AnalysedTable analysed;
            // The user counts rows from 1 and the table from 0: a first header row of 3 is passed
            // as 2.
            auto table = std::make_shared<const ImportTable>(workbook->sheets.at(sheet).table(depth, first - 1));
            analysed.proposal = ImportAnalyzer().analyze(existing, table->headers, table->rows);
            for (int c = 0; c < table->headers.size(); ++c)
                analysed.elapsedValues.push_back(importElapsedWitnesses(*table, c));
            analysed.table = std::move(table);
            return analysed;
        });
    AnalysedTable analysed = co_await analysing;
    if (!self) {
        releaseShared(analysed.table);
        co_return;
    }
    replaceShared(table_, std::move(analysed.table));
    proposals_ = std::move(analysed.proposal.columns);
    elapsedValues_ = std::move(analysed.elapsedValues);
    step_ = 1;
    // A new generation replaces the cards, so edits made to the mapping before this analysis are
    // gone once it has run again.
    ++cardGeneration_;
    refresh();
}

void ImportWizard::refreshSource() {
    choose_->setEnabled(!busy_);
    loaded_->setVisible(workbook_ != nullptr);
    if (!workbook_) return;
    // The sheet list depends on the workbook alone, while the row preview further down depends on
    // the workbook and the sheet. builtWorkbook_ may therefore be updated only after both tests
    // have seen its old value.
    if (builtWorkbook_ != workbookGeneration_) {
        // Clearing and filling the list changes its current index; without the blocker each change
        // would reach chooseSheet() as if the user had picked a sheet.
        const QSignalBlocker blocker(sheet_);
        sheet_->clear();
        const QString hidden = strings_.pick(QStringLiteral(" (ausgeblendet)"), QStringLiteral(" (hidden)"));
        for (const ImportSheet& sheet : workbook_->sheets)
            sheet_->addItem(sheet.name() + (sheet.hidden() ? hidden : QString()));
        fileLabel_->setText(fileName_);
    }
    {
        const QSignalBlocker blocker(sheet_);
        sheet_->setCurrentIndex(sheetIndex_);
    }
    sheet_->setEnabled(!busy_);
    if (builtWorkbook_ != workbookGeneration_ || builtSheet_ != sheetIndex_) {
        builtWorkbook_ = workbookGeneration_;
        builtSheet_ = sheetIndex_;
        rebuildRowsPreview();
    }
}

// Shows up to 8 rows of up to 8 columns. The numbers count from 1 so that they can be typed into
// the header field as they stand; a line reads like "3: Datum | Ort | —", with the dash for an
// empty cell.
void ImportWizard::rebuildRowsPreview() {
    detachAll(rowsPreview_);
    const ImportSheet& sheet = workbook_->sheets.at(std::size_t(sheetIndex_));
    const int rows = std::min(kPreviewRows, sheet.rowCount());
    const int columns = std::min(kPreviewColumns, sheet.columnCount());
    for (int r = 0; r < rows; ++r) {
        QStringList cells;
        // Each cell's start only: the line shows four lines of them, however long a cell is.
        for (int c = 0; c < columns; ++c) cells << shownPrefix(cellText(sheet.cell(r, c)));
        auto* line = new ClampedLabel(QString::number(r + 1) + QStringLiteral(": ") + cells.join(QStringLiteral(" | ")),
                                      4, loaded_);
        line->setObjectName(QStringLiteral("import_row_preview"));
        rowsPreview_->addWidget(line);
    }
}

// ---- page 2: mapping ----

QWidget* ImportWizard::mappingPage() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 4, 4, 4);
    layout->setSpacing(10);
    layout->addWidget(roleLabel(strings_.pick(QStringLiteral("Jede Zuordnung ist änderbar. Einheiten sind die "
                                                             "Quelleinheiten; die Zielumrechnung wird angezeigt. "
                                                             "Grundzeit ist keine Gesamtdauer."),
                                              QStringLiteral("Every mapping is editable. Units describe the source; "
                                                             "destination conversions are shown. Bottom time is not "
                                                             "total duration.")),
                                page, "muted"));

    auto* profileLabel =
        new QLabel(strings_.pick(QStringLiteral("Zielprofil"), QStringLiteral("Target profile")), page);
    layout->addWidget(profileLabel);
    profile_ = new QComboBox(page);
    profile_->setObjectName(QStringLiteral("import_profile"));
    profileLabel->setBuddy(profile_);
    // The new profile has to stay the first entry: chooseProfile() treats index 0 as having no
    // profile id.
    profile_->addItem(strings_.pick(QStringLiteral("Neues Profil anlegen"), QStringLiteral("Create a new profile")),
                      QString());
    for (const Json& profile : records(snapshot_, "profiles"))
        profile_->addItem(textMember(profile, "name"), textMember(profile, "id"));
    // Connected after the entries were added, because the first entry becomes current on its own
    // and would call chooseProfile() while the page is half built.
    connect(profile_, &QComboBox::currentIndexChanged, this, [this](int index) { chooseProfile(index); });
    layout->addWidget(profile_);

    profileNameBlock_ = new QWidget(page);
    auto* nameBlock = new QVBoxLayout(profileNameBlock_);
    nameBlock->setContentsMargins(0, 0, 0, 0);
    nameBlock->setSpacing(4);
    auto* nameLabel = new QLabel(
        strings_.pick(QStringLiteral("Name des neuen Profils"), QStringLiteral("New profile name")), profileNameBlock_);
    profileName_ = new QLineEdit(strings_.pick(QStringLiteral("Mein Excel-Profil"), QStringLiteral("My Excel profile")),
                                 profileNameBlock_);
    profileName_->setObjectName(QStringLiteral("import_profile_name"));
    nameLabel->setBuddy(profileName_);
    nameBlock->addWidget(nameLabel);
    nameBlock->addWidget(profileName_);
    layout->addWidget(profileNameBlock_);
    // A logbook that has the profile of the default name imports into it again, as the preview would.
    profileId_ = importProfileNamed(records(snapshot_, "profiles"), profileName_->text());
    // Takes the name as the stored profile has it, since the lookup was made with the default text
    // of the field.
    if (profileId_) profileName_->setText(profile_->itemText(profile_->findData(*profileId_)));

    layout->addWidget(roleLabel(strings_.pick(QStringLiteral("Neue Felder werden als „Gruppe · Feldname“ angelegt und "
                                                             "im Profil gruppiert. Vorhandene Felder behalten ihren "
                                                             "Namen und ihre Einheit."),
                                              QStringLiteral("New fields are created as “Group · field name” and "
                                                             "grouped in the profile. Existing fields keep their name "
                                                             "and unit.")),
                                page, "muted"));

    auto* templates = new QHBoxLayout;
    saveTemplate_ =
        new QPushButton(strings_.pick(QStringLiteral("Vorlage speichern"), QStringLiteral("Save template")), page);
    saveTemplate_->setObjectName(QStringLiteral("import_save_template"));
    saveTemplate_->setFlat(true);
    saveTemplate_->setAutoDefault(false);
    connect(saveTemplate_, &QPushButton::clicked, this, [this] { saveTemplate(); });
    loadTemplate_ =
        new QPushButton(strings_.pick(QStringLiteral("Vorlage laden"), QStringLiteral("Load template")), page);
    loadTemplate_->setObjectName(QStringLiteral("import_load_template"));
    loadTemplate_->setFlat(true);
    loadTemplate_->setAutoDefault(false);
    connect(loadTemplate_, &QPushButton::clicked, this, [this] { loadTemplate(); });
    templates->addWidget(saveTemplate_);
    templates->addWidget(loadTemplate_);
    templates->addStretch();
    layout->addLayout(templates);

    cards_ = new QVBoxLayout;
    cards_->setSpacing(8);
    layout->addLayout(cards_);
    layout->addStretch();
    return scrolling(page, this);
}

void ImportWizard::chooseProfile(int index) {
    if (index <= 0) {
        profileId_.reset();
    } else {
        profileId_ = profile_->itemData(index).toString();
        // The hidden name field follows the chosen profile, because review() and the heading of
        // the last page take the name from there.
        profileName_->setText(profile_->itemText(index));
    }
    refresh();
}

void ImportWizard::refreshMapping() {
    {
        const QSignalBlocker blocker(profile_);
        // An id that is not in the list makes findData return -1, which would leave the box blank;
        // it falls back to the entry for a new profile.
        profile_->setCurrentIndex(profileId_ ? std::max(0, profile_->findData(*profileId_)) : 0);
    }
    profileNameBlock_->setVisible(!profileId_);
    saveTemplate_->setEnabled(!busy_);
    loadTemplate_->setEnabled(!busy_);
    // The cards are left alone on an ordinary refresh. Rebuilding them each time would close the
    // opened ones and take the focus from the field being edited.
    if (builtCards_ != cardGeneration_) {
        builtCards_ = cardGeneration_;
        rebuildCards();
    }
}

void ImportWizard::rebuildCards() {
    detachAll(cards_);
    auto* host = cards_->parentWidget();
    for (const ImportColumnProposal& proposal : proposals_) {
        // The card works on its own copy of the proposal and reports changes through the callback,
        // which writes them back by the column's index. This is why proposals_ is current when a
        // template is saved or the review is prepared.
        auto* card = new MappingCard(
            proposal, strings_, targets_,
            [this](const ImportColumnProposal& changed) {
                // Stored without a redraw: the card shows its own state.
                if (changed.index >= 0 && std::size_t(changed.index) < proposals_.size())
                    proposals_[std::size_t(changed.index)] = changed;
            },
            host);
        // The index comes from the proposal, so it is checked against the list first; a card
        // without an entry simply gets no elapsed values.
        if (proposal.index >= 0 && std::size_t(proposal.index) < elapsedValues_.size())
            card->setElapsedValues(elapsedValues_[std::size_t(proposal.index)]);
        card->setProperty("generation", cardGeneration_);
        cards_->addWidget(card);
    }
}

// Unlike the choice of a workbook, the question for the file is asked inside work(), so the dialog
// counts as busy while the file dialog is open. The mapping is turned into bytes before the
// question.
QCoro::Task<void> ImportWizard::saveTemplate() {
    const QPointer<ImportWizard> self(this);
    auto saving = [this, self]() -> QCoro::Task<void> {
        const QByteArray bytes = QByteArray::fromStdString(writeJson(ImportProposal{proposals_}.toTemplate()));
        const QString title = strings_.pick(QStringLiteral("Zuordnung speichern"), QStringLiteral("Save mapping"));
        std::optional<QString> target;
        if (chooseSaveFile) {
            auto choose = chooseSaveFile;
            auto asking = choose(title, QStringLiteral("Thalassix-mapping.json"), QStringLiteral("json"));
            target = co_await asking;
        } else {
            auto asking = runFileDialog(QPointer<QWidget>(this), QFileDialog::AcceptSave, title,
                                        QStringLiteral("Thalassix-mapping.json"), QStringLiteral("json"));
            target = co_await asking;
        }
        // Cancelling returns normally, so work() ends without an error text.
        if (!self || !target) co_return;
        auto writing = runInWorker([path = *target, bytes] { writeTemplateFile(path, bytes); });
        co_await writing;
    };
    // Without a progress text refresh() keeps the progress row hidden, and only the spinner on the
    // primary button shows that something runs.
    auto running = work(saving, QString());
    co_await running;
}

QCoro::Task<void> ImportWizard::loadTemplate() {
    const QPointer<ImportWizard> self(this);
    auto loading = [this, self]() -> QCoro::Task<void> {
        std::optional<QString> source;
        if (chooseOpenFile) {
            auto choose = chooseOpenFile;
            auto asking = choose(QStringLiteral("json"));
            source = co_await asking;
        } else {
            auto asking = runFileDialog(QPointer<QWidget>(this), QFileDialog::AcceptOpen,
                                        strings_.pick(QStringLiteral("Vorlage laden"), QStringLiteral("Load template")),
                                        QString(), QStringLiteral("json"));
            source = co_await asking;
        }
        if (!self || !source) co_return;
        auto reading = runInWorker(
            [path = *source] { return readWholeChosenFile(path, kMaxMappingTemplateBytes, "invalid_import_mapping"); });
        const QByteArray bytes = co_await reading;
        if (!self) co_return;
        // The template is checked completely before proposals_ is assigned. If it throws, the
        // mapping and its cards stay as they were and work() shows the reason.
        std::vector<ImportColumnProposal> next = mappingFromTemplate(bytes, proposals_);
        proposals_ = std::move(next);
        // The cards are rebuilt by the refresh with which work() ends.
        ++cardGeneration_;
    };
    auto running = work(loading, QString());
    co_await running;
}

// ---- page 3: review and commit ----

QWidget* ImportWizard::reviewPage() {
    auto* page = new QWidget;
    reviewLayout_ = new QVBoxLayout(page);
    reviewLayout_->setContentsMargins(0, 4, 4, 4);
    reviewLayout_->setSpacing(0);
    // The stretch stays in the layout for good; rebuildReview() inserts each new body at index 0,
    // above it.
    reviewLayout_->addStretch();
    return scrolling(page, this);
}

// Prepares the preview from the mapping and the profile, both when page 2 is left and when the
// duplicates box on page 3 is switched. It replaces the preview only after success, together with
// the counts that belong to it.
QCoro::Task<void> ImportWizard::review() {
    const QPointer<ImportWizard> self(this);
    require(table_ != nullptr, "import_invalid_file");
    // The preview reads the whole table: it runs beside the window, on copies of the settings and
    // the shared snapshot and table (neither of which is copied here).
    auto preparing =
        runInWorker([fileName = fileName_, sha = fileSha256_, duplicates = includeDuplicates_, proposals = proposals_,
                     profileId = profileId_, profileName = profileName_->text(), snapshot = snapshot_, table = table_] {
            PreparedReview prepared;
            auto preview = std::make_shared<const ImportPreview>(
                prepareImport(fileName, sha, duplicates, proposals, profileId, profileName, snapshot.toJson(), *table));
            // Counted here once: the page and its button ask for them on every redraw.
            for (const Json& row : preview->rows) {
                const auto state = row.find("state");
                // A row without a state as text is left out of the four counts, so their sum can
                // be lower than the number of rows.
                if (state == row.end() || !state->is_string()) continue;
                const std::string& s = state->get_ref<const std::string&>();
                // Each comparison adds 0 or 1, so a row raises at most one of the four.
                prepared.ready += s == "ready";
                prepared.invalid += s == "invalid";
                prepared.missingDate += s == "missing_date";
                prepared.duplicate += s == "duplicate";
            }
            prepared.preview = std::move(preview);
            return prepared;
        });
    PreparedReview prepared = co_await preparing;
    if (!self) {
        releaseShared(prepared.preview);
        co_return;
    }
    replaceShared(preview_, std::move(prepared.preview));
    counts_ = {prepared.ready, prepared.invalid, prepared.missingDate, prepared.duplicate};
    ++previewGeneration_;
    // Both ticks were given for the earlier preview and its rows, so they have to be given again.
    // The choice about duplicates is kept, because this preview was made with it.
    skipInvalid_ = false;
    warningsReviewed_ = false;
    step_ = 2;
    refresh();
}

QCoro::Task<void> ImportWizard::confirm() {
    const QPointer<ImportWizard> self(this);
    // Tested again here although the button is disabled otherwise, as this is the last point
    // before the commit.
    require(preview_ != nullptr && readyToConfirm(), "import_no_rows");
    // The plan stays with the preview for another try should this one fail; its copy for the
    // commit, one entry per dive, is made beside the window.
    auto copying = runInWorker([preview = preview_] { return preview->plan; });
    // The worker's own pointer keeps the preview alive while its plan is copied. The copy is then
    // moved into the callback, and the original stays in preview_.
    Json plan = co_await copying;
    if (!self) {
        releaseInWorker(std::move(plan));
        co_return;
    }
    // If the commit throws, accept() is not reached: the dialog stays open on this page and work()
    // shows the error.
    auto committing = onCommit_(std::move(plan));
    co_await committing;
    if (!self) co_return;
    accept();
}

void ImportWizard::refreshReview() {
    if (preview_ && builtPreview_ != previewGeneration_) {
        // Marked as built once per preview, so ticking a box or going busy does not rebuild the
        // page or scroll its content away.
        builtPreview_ = previewGeneration_;
        rebuildReview();
    }
    if (duplicates_) {
        // Without the blocker, setting the tick from the state would emit toggled and start
        // another review. The pointer is null until the page has been built for the first time.
        const QSignalBlocker blocker(duplicates_);
        duplicates_->setChecked(includeDuplicates_);
        duplicates_->setEnabled(!busy_);
    }
    if (skipInvalidBox_) {
        const QSignalBlocker blocker(skipInvalidBox_);
        skipInvalidBox_->setChecked(skipInvalid_);
    }
    if (warningsBox_) {
        const QSignalBlocker blocker(warningsBox_);
        warningsBox_->setChecked(warningsReviewed_);
    }
}

void ImportWizard::rebuildReview() {
    discard(reviewBody_);
    // The boxes and the list are children of the discarded body and are deleted with it. Two of
    // the boxes are made only under a condition, so refreshReview() relies on null for those
    // missing.
    duplicates_ = skipInvalidBox_ = warningsBox_ = nullptr;
    rows_ = nullptr;
    const ImportPreview& p = *preview_;
    const Strings& s = strings_;
    reviewBody_ = new QWidget(reviewLayout_->parentWidget());
    reviewBody_->setObjectName(QStringLiteral("import_review"));
    auto* layout = new QVBoxLayout(reviewBody_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* profile =
        roleLabel(s.pick(QStringLiteral("Profil: "), QStringLiteral("Profile: ")) + profileName_->text(), reviewBody_);
    profile->setObjectName(QStringLiteral("import_review_profile"));
    profile->setFont(scaled(profile->font(), 1.15, QFont::Medium));
    layout->addWidget(profile);

    const QString ready = QString::number(counts_.ready);
    const QString invalid = QString::number(counts_.invalid);
    const QString missingDate = QString::number(counts_.missingDate);
    const QString duplicate = QString::number(counts_.duplicate);
    const QString counts =
        s.german()
            ? ready + QStringLiteral(" bereit · ") + invalid + QStringLiteral(" fehlerhaft · ") + missingDate +
                  QStringLiteral(" ohne Datum · ") + duplicate + QStringLiteral(" mögliche Dubletten übersprungen")
            : ready + QStringLiteral(" ready · ") + invalid + QStringLiteral(" invalid · ") + missingDate +
                  QStringLiteral(" without a date · ") + duplicate + QStringLiteral(" possible duplicates skipped");
    auto* countLine = roleLabel(counts, reviewBody_);
    countLine->setObjectName(QStringLiteral("import_counts"));
    layout->addWidget(countLine);
    for (const QString& notice : p.notices) {
        auto* line = roleLabel(s[notice], reviewBody_, "muted");
        line->setObjectName(QStringLiteral("import_notice"));
        layout->addWidget(line);
    }
    for (const auto& column : p.elapsedReadings) {
        const QString text = s.pick(QStringLiteral("„%1“: "), QStringLiteral("“%1”: ")).arg(column.column) +
                             importElapsedReadingText(column.reading, s);
        auto* line = roleLabel(text, reviewBody_, "muted");
        line->setObjectName(QStringLiteral("import_elapsed_reading"));
        layout->addWidget(line);
    }
    layout->addWidget(roleLabel(s.pick(QStringLiteral("Die Herkunft wird mit Datei, Blatt, Zeile und "
                                                      "Zuordnungsversion gespeichert. Vor der Übernahme wird eine "
                                                      "vollständige Wiederherstellungskopie angelegt."),
                                       QStringLiteral("Source file, sheet, row and mapping version are recorded. A "
                                                      "full recovery copy is created before import.")),
                                reviewBody_, "muted"));

    duplicates_ = new QCheckBox(s.pick(QStringLiteral("Mögliche Dubletten bewusst zusätzlich übernehmen"),
                                       QStringLiteral("Deliberately import possible duplicates as additional dives")),
                                reviewBody_);
    duplicates_->setObjectName(QStringLiteral("import_duplicates"));
    // The choice goes into the preparation of the preview, so the preview is made anew and the
    // counts, the rows and this very box are replaced. The old box survives until the event loop
    // turns, long enough for its signal to finish.
    connect(duplicates_, &QCheckBox::toggled, this, [this](bool on) {
        if (busy_) return;
        includeDuplicates_ = on;
        work([this] { return review(); },
             strings_.pick(QStringLiteral("Vorschau wird vorbereitet …"), QStringLiteral("Preparing the preview …")));
    });
    layout->addWidget(duplicates_);

    // Offered only when there is something to skip; with no invalid rows readyToConfirm() does not
    // ask for this tick.
    if (counts_.invalid > 0) {
        skipInvalidBox_ = new QCheckBox(s.pick(QStringLiteral("Fehlerhafte Zeilen überspringen; nur gültige Zeilen "
                                                              "übernehmen"),
                                               QStringLiteral("Skip invalid rows; import valid rows only")),
                                        reviewBody_);
        skipInvalidBox_->setObjectName(QStringLiteral("import_skip_invalid"));
        connect(skipInvalidBox_, &QCheckBox::toggled, this, [this](bool on) {
            // Not an input of the preview, unlike the duplicates box: it only decides whether the
            // button may be pressed, so a refresh is enough.
            skipInvalid_ = on;
            refresh();
        });
        layout->addWidget(skipInvalidBox_);
    }

    if (!p.cellWarnings.isEmpty()) {
        warningsBox_ = new QCheckBox(s.pick(QStringLiteral("Hinweise zu gespeicherten Formelwerten geprüft"),
                                            QStringLiteral("Reviewed warnings about cached formula results")),
                                     reviewBody_);
        warningsBox_->setObjectName(QStringLiteral("import_warnings_reviewed"));
        connect(warningsBox_, &QCheckBox::toggled, this, [this](bool on) {
            warningsReviewed_ = on;
            refresh();
        });
        layout->addWidget(warningsBox_);
        QStringList texts;
        // One line of text per code, all confirmed by the single box above them.
        for (const QString& code : p.cellWarnings) texts << importWarning(code, s);
        auto* subtitle = roleLabel(texts.join(QLatin1Char('\n')), reviewBody_, "muted");
        subtitle->setObjectName(QStringLiteral("import_warning_texts"));
        subtitle->setContentsMargins(28, 0, 0, 0);
        layout->addWidget(subtitle);
    }

    if (!p.newFields.empty()) {
        auto* tile = new QWidget(reviewBody_);
        auto* tileLayout = new QVBoxLayout(tile);
        tileLayout->setContentsMargins(0, 0, 0, 0);
        tileLayout->setSpacing(4);
        const QString count = QString::number(p.newFields.size());
        auto* toggle = new QPushButton(glyphIcon(Glyph::ExpandMore),
                                       s.german() ? count + QStringLiteral(" neue Felder prüfen")
                                                  : QStringLiteral("Review ") + count + QStringLiteral(" new fields"),
                                       tile);
        toggle->setObjectName(QStringLiteral("import_new_fields"));
        toggle->setFlat(true);
        toggle->setCheckable(true);
        toggle->setAutoDefault(false);
        tileLayout->addWidget(toggle, 0, Qt::AlignLeft);
        auto* list = new QWidget(tile);
        list->setObjectName(QStringLiteral("import_new_field_list"));
        auto* listLayout = new QVBoxLayout(list);
        listLayout->setContentsMargins(28, 0, 0, 0);
        listLayout->setSpacing(4);
        for (const Json& field : p.newFields) {
            auto* name = new WrappedLabel(shownPrefix(textMember(field, "name")), list);
            listLayout->addWidget(name);
            listLayout->addWidget(roleLabel(
                textMember(field, "kind") + QStringLiteral(" · ") + textMember(field, "unit"), list, "muted"));
        }
        list->setVisible(false);
        tileLayout->addWidget(list);
        // The list is given as the context, so the connection ends with it.
        connect(toggle, &QPushButton::toggled, list, [list, toggle](bool open) {
            list->setVisible(open);
            toggle->setIcon(glyphIcon(open ? Glyph::ExpandLess : Glyph::ExpandMore));
        });
        layout->addWidget(tile);
    }

    // The listed rows: one painted list, not widgets per row.
    std::vector<ImportRowList::Row> listed;
    listed.reserve(std::size_t(std::min<int>(kListedRows, int(p.rows.size()))));
    // Stops at the limit without looking at the remaining rows. The counts above are not affected,
    // since review() made them from the whole preview.
    for (std::size_t i = 0; i < p.rows.size() && int(i) < kListedRows; ++i) {
        const Json& entry = p.rows[i];
        ImportRowList::Row line;
        line.state = textMember(entry, "state");
        const QString row = entry.contains("row") && entry["row"].is_number()
                                ? QString::number(entry["row"].get<std::int64_t>())
                                : QString();
        // A cell's text may be megabytes; the list shows the start of it, as many lines as that takes.
        const QString dive =
            shownPrefix(textMember(entry, "date") + QLatin1Char(' ') + textMember(entry, "site"), kRowTextLimit);
        const QString message = textMember(entry, "message");
        // An empty message is not looked up in the strings. For a row 7 without date and site the
        // reason goes into the title, as "Row 7 · " and the reason, and the message stays empty so
        // that it is not shown twice.
        const QString reason = message.isEmpty() ? QString() : s[message];
        line.title = s.pick(QStringLiteral("Zeile "), QStringLiteral("Row ")) + row + QStringLiteral(" · ");
        // A row refused before it became a dive has no date or site: its reason follows the number.
        if (dive.trimmed().isEmpty())
            line.title += reason;
        else
            line.title += dive, line.message = reason;
        listed.push_back(std::move(line));
    }
    rows_ = new ImportRowList(reviewBody_);
    rows_->setObjectName(QStringLiteral("import_rows"));
    rows_->setRows(std::move(listed));
    layout->addWidget(rows_);
    // The 150 is written out in both texts, so a change of kListedRows has to be made in them as
    // well.
    if (int(p.rows.size()) > kListedRows) {
        auto* note = roleLabel(s.pick(QStringLiteral("Die Liste zeigt die ersten 150 Zeilen; die Zählung und Prüfung "
                                                     "umfassen sämtliche Zeilen."),
                                      QStringLiteral("The list shows the first 150 rows; counts and validation cover "
                                                     "all rows.")),
                               reviewBody_, "muted");
        note->setObjectName(QStringLiteral("import_rows_note"));
        layout->addWidget(note);
    }
    reviewLayout_->insertWidget(0, reviewBody_);
}

}  // namespace thalassix
