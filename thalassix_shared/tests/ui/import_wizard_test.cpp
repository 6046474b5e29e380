// The import dialog: workbooks written here are taken through the three pages
// into a real logbook from the home screen's import button; header suggestion,
// templates, duplicates, the confirmation rule and the refused files.

#include "ui/import/import_mapping.h"
#include "ui/import/import_rows.h"
#include "ui/import/import_wizard.h"

#include "../import/workbook_test_support.h"
#include "core/worker.h"
#include "operations/repository.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/home_screen.h"
#include "ui/shell/home_screens.h"
#include "ui/busy_spinner.h"
#include "ui/toggle_switch.h"
#include "ui_fixtures.h"

#include "test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace thalassix;

namespace {

// Builds an inline-string cell, which keeps its text inside the sheet's XML instead of pointing
// into a shared string table. The text is inserted without escaping, so callers must pass texts
// free of XML markup characters such as & and <.
std::string inl(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// Without a type attribute a spreadsheet cell holds a number, so the value has to be written with
// a decimal point, as in 19.5. Texts like 24,5 have to go through inl() instead.
std::string num(const std::string& ref, const std::string& value) {
    return "<c r=\"" + ref + "\"><v>" + value + "</v></c>";
}
std::string row(int n, const std::string& cells) { return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>"; }
// Joins a single column letter and a row number counted from 1, so at('C', 4) gives C4. One
// character reaches columns A to Z only; a wider fixture would need another helper.
std::string at(char column, int n) { return std::string(1, column) + std::to_string(n); }

// The members are kept as strings because they are pasted into the cells as they stand. The
// minutes become a number cell and the depth a text cell, which lets a depth carry a decimal
// comma.
struct Dive {
    std::string date, time, site, minutes, depth;
};

// A German log: a title row, then two header rows with merged cells ("Datum" over
// both rows, "Grundgas" over the two gas columns), then one row per dive.
QByteArray germanWorkbook(const std::vector<Dive>& dives) {
    // The title row above the headers means that the header band does not start in row 1, so a
    // reader that simply took the first row would get the column names wrong.
    std::string cells = row(1, inl("A1", "Logbuch 2024"));
    cells += row(2, inl("A2", "Datum") + inl("B2", "Uhrzeit") + inl("C2", "Tauchplatz") + inl("D2", "Dauer") +
                        inl("E2", "Max Tiefe") + inl("F2", "Grundgas"));
    // Only D to G have a second header line. A, B and C are left empty here because their cells in
    // row 2 are merged down over row 3.
    cells += row(3, inl("D3", "min") + inl("E3", "(m)") + inl("F3", "O2 %") + inl("G3", "He %"));
    // Rows 1 to 3 are the title and the two header rows, so the first dive stands in row 4. The
    // header suggestion depends on this: its depth of 2 is the distance from row 2 to the first
    // date.
    int n = 4;
    for (const Dive& d : dives) {
        cells += row(n, inl(at('A', n), d.date) + inl(at('B', n), d.time) + inl(at('C', n), d.site) +
                            num(at('D', n), d.minutes) + inl(at('E', n), d.depth) + num(at('F', n), "21") +
                            num(at('G', n), "0"));
        ++n;
    }
    // The vertical merges cover A to C over both header rows, and F2:G2 stretches the gas heading
    // over two columns. Without F2:G2 column G would have only "He %" as its header and nothing
    // that ties it to the gas in F.
    const std::string merged =
        "<mergeCells count=\"4\"><mergeCell ref=\"A2:A3\"/><mergeCell ref=\"B2:B3\"/><mergeCell ref=\"C2:C3\"/>"
        "<mergeCell ref=\"F2:G2\"/></mergeCells>";
    thxtest::TestWorkbook book;
    book.sheets.push_back({"Tauchgänge", thxtest::sheetXml(cells, merged), ""});
    // The second sheet is hidden and holds no dives. It is there so that the sheet list has an
    // entry to mark as hidden while the first sheet stays the one that is read.
    book.sheets.push_back({"Notizen", thxtest::sheetXml(row(1, inl("A1", "Nur Text"))), "hidden"});
    return thxtest::buildXlsx(book);
}

// The second header row names minutes and metres, so these values carry no unit of their own. Two
// depths use a decimal comma and one is a whole number, and the three durations return later as
// the samples 52 / 40 / 61 on the mapping card.
const std::vector<Dive> kGermanDives = {{"2024-06-01", "08:15:00", "Blue Hole", "52", "24,5"},
                                        {"2024-06-02", "11:00:00", "Canyon", "40", "30"},
                                        {"2024-06-03", "09:30:00", "Hausriff", "61", "18,2"}};

// An English log whose depths are formulas with cached results; one depth is no number.
QByteArray englishWorkbook(int dives, int badRow = -1) {
    // The units stand inside the header texts here, so one header row is enough and the dives
    // start in row 2.
    std::string cells = row(1, inl("A1", "Date") + inl("B1", "Site") + inl("C1", "Max depth (m)") +
                                   inl("D1", "Runtime (min)") + inl("E1", "Buddy"));
    const QDate first(2023, 1, 1);
    for (int i = 0; i < dives; ++i) {
        const int n = i + 2;
        // The cached depth differs from what its formula would give, so a test can tell which one
        // was read. For the first dive the runtime is 40, so D2/2 would be 20, while the cached
        // value is 10.5.
        const std::string depth = std::to_string(10 + i % 20) + ".5";
        // The bad row is a sheet row, not a dive index: 6 hits the dive with i = 4, since n = i +
        // 2. The default of -1 matches no row because n starts at 2. The bad cell is a plain text
        // without a formula.
        const std::string depthCell =
            n == badRow ? inl(at('C', n), "n/a")
                        : "<c r=\"" + at('C', n) + "\"><f>D" + std::to_string(n) + "/2</f><v>" + depth + "</v></c>";
        cells += row(n, inl(at('A', n), first.addDays(i).toString(Qt::ISODate).toStdString()) +
                            inl(at('B', n), "Reef " + std::to_string(i)) + depthCell +
                            num(at('D', n), std::to_string(40 + i % 15)) + inl(at('E', n), "Sam"));
    }
    thxtest::TestWorkbook book;
    book.sheets.push_back({"Log", thxtest::sheetXml(cells), ""});
    return thxtest::buildXlsx(book);
}

// A season's log: its durations typed as texts, its bottom times in an elapsed-time format (serials as
// producers write them, their last digit off), a water temperature and a buddy.
struct SeasonDive {
    // The duration is a typed text such as 0:45, while bottomDays is a number counted in days, the
    // way a spreadsheet stores elapsed time. The two therefore reach the import as different kinds
    // of cell although both mean a length of time.
    std::string date, site, depth, duration, bottomDays, temperature, buddy;
};

QByteArray seasonWorkbook(const std::vector<SeasonDive>& dives) {
    std::string cells =
        row(1, inl("A1", "Datum") + inl("B1", "Tauchplatz") + inl("C1", "Tiefe (m)") + inl("D1", "Tauchzeit") +
                   inl("E1", "Grundzeit") + inl("F1", "Wassertemperatur °C") + inl("G1", "Buddy"));
    int n = 2;
    for (const SeasonDive& d : dives) {
        // The attribute s="1" on the bottom time picks the second entry of the workbook's cell
        // formats. Without it the cell would be a bare fraction such as 0.0264 with nothing to
        // show that it is a time.
        cells += row(n, inl(at('A', n), d.date) + inl(at('B', n), d.site) + num(at('C', n), d.depth) +
                            inl(at('D', n), d.duration) + "<c r=\"" + at('E', n) + "\" s=\"1\"><v>" + d.bottomDays +
                            "</v></c>" + num(at('F', n), d.temperature) + inl(at('G', n), d.buddy));
        ++n;
    }
    thxtest::TestWorkbook book;
    book.sheets.push_back({"Saison", thxtest::sheetXml(cells), ""});
    // Two cell formats are set up: index 0 is general and index 1 uses the custom number format
    // 164. Custom formats are numbered from 164 up, and the square brackets in [h]:mm mark elapsed
    // hours that run past 24 instead of a time of day.
    book.styles = thxtest::stylesXml({{164, "[h]:mm"}}, {0, 164});
    return thxtest::buildXlsx(book);
}

// 52:15 and 38:00 of bottom time as fractions of a day.
const std::vector<SeasonDive> kSeason = {
    {"2024-06-01", "Hausriff", "18", "0:45", "0.03628472222222223", "21", "Ann"},
    {"2024-06-02", "Wrack", "27", "45:30", "0.02638888888888889", "19.5", "Bo"},
    {"2024-06-03", "Canyon", "31", "1:05", "0.03628472222222223", "20", "Ann"},
};

// Opening for writing truncates, so a name used again replaces the earlier file. The file is
// closed when the function returns, so its bytes are on disk before a dialog reads the path. On a
// failed open or a short write the result is an empty path.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) return QString();
    return path;
}

// What the fake file dialogs answer, by extension (json for templates, xlsx for workbooks).
struct Files {
    // The answers sit behind shared pointers, so a test can change them after a dialog has
    // received its functions, and the next choice sees the new answer. Assigning a new map to this
    // member instead would leave the dialogs with the old one.
    std::shared_ptr<std::map<QString, std::optional<QString>>> open =
        std::make_shared<std::map<QString, std::optional<QString>>>();
    std::shared_ptr<std::optional<QString>> save = std::make_shared<std::optional<QString>>();

    // The lambda holds its own share of the map and has no suspension point, so the answer is
    // ready as soon as it is called. An extension without an entry yields an empty optional
    // through operator[], which stands for a cancelled dialog.
    ImportWizard::ChooseOpenFile opener() const {
        auto answers = open;
        return [answers](QString extension) -> QCoro::Task<std::optional<QString>> { co_return (*answers)[extension]; };
    }
    ImportWizard::ChooseSaveFile saver() const {
        auto answer = save;
        return [answer](QString, QString, QString) -> QCoro::Task<std::optional<QString>> { co_return *answer; };
    }
};

// Searches the whole tree below the root by object name and gives null when there is no such
// button. click() checks for that; a test that uses the result directly relies on the button being
// there.
QPushButton* button(QWidget& root, const char* name) { return root.findChild<QPushButton*>(QLatin1String(name)); }

// A failed assertion here ends only this function, not the test that called it. The check for an
// enabled widget matters because Qt drops mouse clicks on a disabled one, and the test would then
// fail much later for no visible reason.
void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    ASSERT_TRUE(widget->isEnabled()) << widget->objectName().toStdString();
    // A check box takes a click only on its box and text, not anywhere across its row.
    if (auto* box = qobject_cast<QCheckBox*>(widget))
        box->click();
    else
        QTest::mouseClick(widget, Qt::LeftButton);
}

// Clicks and waits until the action behind it has ended.
void clickAndWait(ImportWizard& wizard, QWidget* widget) {
    // The wait means something only because the action makes the wizard busy before the click
    // returns; an action that got busy later would pass here at once. It also reads the wizard
    // afterwards, so it must not be used for a click that ends with the wizard deleted.
    click(widget);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy(); }));
}

// Widgets added to a shown page show, and lay out, on the next turns of the event loop.
void picture(QWidget& widget, const QString& name) {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
    thxtest::savePicture(widget, name);
}

// No error reads as an empty string, so the text can be compared directly and streamed into a
// failure message.
QString errorText(ImportWizard& wizard) { return wizard.error().value_or(QString()); }

// Visibility is judged relative to the root: a label counts unless it, or a parent below the root,
// is hidden. A card passed as root therefore gives its texts even when the page it stands on is
// not the one shown. The events are processed first so that pending changes are in.
QStringList visibleTexts(QWidget& root, const char* name) {
    QApplication::processEvents();
    QStringList texts;
    for (QLabel* label : root.findChildren<QLabel*>(QLatin1String(name)))
        if (label->isVisibleTo(&root)) texts << label->text();
    return texts;
}

// The review's listed rows whose message reads `text`: under the dive, or after the number of a row
// refused before it became one.
int rowsWithMessage(ImportWizard& wizard, const QString& text) {
    // A missing list counts as no match, so the caller's expected number fails instead of the test
    // crashing. Each row adds at most one, even if its message and its title both fit.
    auto* rows = wizard.findChild<ImportRowList*>(QStringLiteral("import_rows"));
    int n = 0;
    for (int i = 0; rows && i < rows->rowCount(); ++i)
        n += rows->row(i).message == text || rows->row(i).title.endsWith(QStringLiteral(" · ") + text);
    return n;
}

// Holds every thread of the data workers' pool until released, so that a step handed to a worker
// waits while the test looks at the dialog.
class HeldWorkers {
public:
    // Starts one blocking task per thread of the pool, so a step queued afterwards finds no free
    // thread. This works only if the pool becomes free: tasks already running must end before all
    // the blockers can start.
    HeldWorkers() : threads_(dataPool()->maxThreadCount()) {
        for (int i = 0; i < threads_; ++i)
            dataPool()->start([gate = gate_, started = started_] {
                // Each blocker first reports that it runs and only then waits at the gate. In the
                // other order nothing would be reported before the release, and the constructor
                // would wait out its whole time.
                started->release();
                gate->acquire();
            });
        // Collects one report per thread and gives up after 20 seconds. Callers must check held()
        // before relying on the hold, because with a free thread left the step under test might
        // simply run through.
        held_ = started_->tryAcquire(threads_, 20000);
    }
    // Leaving the scope opens the gate, which is why the tests put this object in a block of its
    // own and wait for the wizard only after that block.
    ~HeldWorkers() { release(); }
    bool held() const { return held_; }
    // May be called more than once; the flag keeps the destructor from adding permits again after
    // an early release. One permit is given per blocker, so a blocker that starts late passes
    // straight through instead of holding its thread for good.
    void release() {
        if (released_) return;
        released_ = true;
        gate_->release(threads_);
    }

private:
    int threads_;
    // Both semaphores are shared with the queued tasks, since a task can still be using them after
    // this object is gone. The member initialisers run before the constructor's body, so the
    // semaphores exist when the first task copies them.
    std::shared_ptr<QSemaphore> gate_ = std::make_shared<QSemaphore>();
    std::shared_ptr<QSemaphore> started_ = std::make_shared<QSemaphore>();
    bool held_ = false;
    bool released_ = false;
};

QString countsText(ImportWizard& wizard) {
    auto* label = wizard.findChild<QLabel*>(QStringLiteral("import_counts"));
    return label ? label->text() : QString();
}

// Opens the card of column `index` and types `unit` as its source unit.
void giveUnit(ImportWizard& wizard, int index, const QString& unit) {
    // The index is the position in the order in which the cards are found, which the tests take to
    // be the column order counted from 0.
    auto* card = wizard.findChildren<MappingCard*>("mapping_card").at(index);
    // The card has to be opened first, because a closed card has not made its unit input yet and
    // the search below would find nothing.
    card->setExpanded(true);
    auto* input = card->findChild<QLineEdit*>("mapping_unit");
    input->setText(unit);
    // QLineEdit sends textEdited only for a user's typing, not for setText(). Sending it by hand
    // makes the change look typed; without it the card would show the unit while whatever listens
    // to typing never heard of it.
    emit input->textEdited(unit);
}

// A home screen over a real logbook file whose mutate runs the core operations and shows their snapshot.
class HomeImport : public ::testing::Test {
protected:
    // Every test gets a fresh fixture and so a directory and a logbook path of its own. No dives
    // or recovery copies carry over from one test to another, and the counts can be exact.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("logbook.sqlite"));
    }

    std::unique_ptr<HomeScreen> openHome(bool german) {
        thxtest::useTheme(false);
        HomeContext context;
        context.strings = Strings(german);
        context.path = path;
        context.syncStatus = Json{{"state", "current"}, {"pending", 0}};
        // The first snapshot comes from the same repository operation that later mutations use,
        // run to its end here. Counts taken before an import, such as the number of profiles, are
        // counts of this snapshot.
        context.data = thxtest::runTask(repositoryOperation(path, "read", Json::object()));
        // The mutate function has to be in the context before the home screen exists. It therefore
        // gets this holder, which is filled right after the construction. The weak pointer inside
        // turns null when the screen is destroyed.
        auto shown = std::make_shared<QPointer<HomeScreen>>();
        // Stands in for the application's own mutation path: it runs the named operation on the
        // logbook file and then shows the snapshot it returns. A failure of the operation passes
        // through the co_await to the caller, and the screen keeps its old data.
        context.mutate = [shown](std::string op, Json args, QString at) -> QCoro::Task<void> {
            auto running = repositoryOperation(at, op, std::move(args));
            Json snapshot = co_await running;
            // The screen can be closed while the operation runs, so the pointer is looked at after
            // the wait and not before it. The write itself has been done by then; only showing the
            // result is skipped.
            if (!*shown) co_return;
            // Starts from the screen's context as it is now and replaces only its data. Using a
            // context kept from the beginning would undo whatever else had changed in the
            // meantime.
            HomeContext next = (*shown)->context();
            next.data = std::move(snapshot);
            (*shown)->setContext(std::move(next));
        };
        auto home = std::make_unique<HomeScreen>(context);
        *shown = home.get();
        installScreens(*home);
        // The fake file dialogs are put in place before an import is started, so that no native
        // file dialog opens and blocks the test.
        home->chooseOpenFile = files.opener();
        home->chooseSaveFile = files.saver();
        home->resize(1100, 800);
        home->show();
        // The import button is looked up among the visible buttons, so the section that holds it
        // has to be the current one.
        home->setSection(Section::Customize);
        return home;
    }

    // Clicks the customisation section's import button and answers the opened dialog.
    ImportWizard* startImport(HomeScreen& home) {
        // The button is found by its label, which is the same in both languages the tests use. The
        // visibility check drops buttons of the same label on sections that are not shown.
        QPushButton* start = nullptr;
        for (QPushButton* b : home.findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Import · Excel") && b->isVisibleTo(&home)) start = b;
        // A function that returns a value cannot use the fatal assertions of GoogleTest, so it
        // records the failure and returns null, and the tests assert on the result.
        EXPECT_NE(start, nullptr);
        if (!start) return nullptr;
        QTest::mouseClick(start, Qt::LeftButton);
        ImportWizard* wizard = nullptr;
        // The dialog opens some turns of the event loop after the click, so the search is repeated
        // until it finds one. It would find an old dialog just as well: a test that imports twice
        // must first wait until the earlier dialog has been deleted.
        EXPECT_TRUE(thxtest::waitUntil([&] { return (wizard = home.findChild<ImportWizard*>()) != nullptr; }));
        return wizard;
    }

    // Counts the copies in the recovery folder beside the logbook. A folder that does not exist
    // lists no files, so zero covers both that case and an empty folder.
    int recoveryCopies() const {
        return int(QDir(dir.filePath(QStringLiteral("recovery")))
                       .entryList({QStringLiteral("before-import-*.json")}, QDir::Files)
                       .size());
    }

    // The directory and its files are removed with the fixture. The home screen is a local of the
    // test body and is gone by then, so the logbook is not deleted under an open screen.
    QTemporaryDir dir;
    QString path;
    Files files;
};

}  // namespace

// Two imports run through one logbook. The first supplies what the second needs: a saved template,
// a profile to choose by name, and three stored dives for the duplicate check to recognise.
TEST_F(HomeImport, GermanWorkbookWithTwoHeaderRowsThenItsTemplateAndItsDuplicates) {
    auto home = openHome(true);
    (*files.open)[QStringLiteral("xlsx")] =
        writeFile(dir, QStringLiteral("logbuch.xlsx"), germanWorkbook(kGermanDives));

    ImportWizard* wizard = startImport(*home);
    ASSERT_NE(wizard, nullptr);
    EXPECT_TRUE(home->busy());  // the home screen stays busy while the dialog is open
    EXPECT_FALSE(button(*wizard, "import_primary")->isEnabled());

    // Page 1: the header band is found below the title row, the sheets are listed.
    clickAndWait(*wizard, button(*wizard, "import_choose"));
    ASSERT_TRUE(wizard->hasWorkbook()) << errorText(*wizard).toStdString();
    EXPECT_EQ(wizard->fileName(), QStringLiteral("logbuch.xlsx"));
    // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
    EXPECT_EQ(wizard->fileSha256().size(), 64);
    // The inputs count rows from 1. The header words stand in row 2 and the first date in row 4,
    // so the suggestion is first row 2 with a depth of 4 - 2 = 2.
    EXPECT_EQ(wizard->findChild<QLineEdit*>("import_first_header_row")->text(), QStringLiteral("2"));
    EXPECT_EQ(wizard->findChild<QLineEdit*>("import_header_depth")->text(), QStringLiteral("2"));
    auto* sheets = wizard->findChild<QComboBox*>("import_sheet");
    ASSERT_EQ(sheets->count(), 2);
    EXPECT_EQ(sheets->itemText(1), QStringLiteral("Notizen (ausgeblendet)"));
    const auto rows = wizard->findChildren<ClampedLabel*>("import_row_preview");
    // The six rows are the title, the two header rows and the three dives. The preview shows the
    // cells as stored: in row 3 the columns merged down from row 2 appear as dashes, although the
    // mapping counts their text as the header.
    ASSERT_EQ(rows.size(), 6);
    EXPECT_EQ(rows[2]->text(), QStringLiteral("3: — | — | — | min | (m) | O2 % | He %"));
    EXPECT_EQ(wizard->windowTitle(), QStringLiteral("Import"));
    picture(*wizard, QStringLiteral("import_source_de"));

    // Page 2: the merged header cells make whole column headers.
    clickAndWait(*wizard, button(*wizard, "import_primary"));
    ASSERT_EQ(wizard->step(), 1) << errorText(*wizard).toStdString();
    QStringList targets;
    // Where both header rows hold a text the two are joined with a space, so "Dauer" over "min"
    // gives "Dauer min". A cell merged down counts once and gives "Datum", while the merged F2:G2
    // puts "Grundgas" in front of both gas columns.
    for (const ImportColumnProposal& p : wizard->proposals()) targets << p.sourceHeader + "=" + p.target;
    EXPECT_EQ(targets, QStringList({"Datum=date", "Uhrzeit=start_time", "Tauchplatz=site", "Dauer min=duration_s",
                                    "Max Tiefe (m)=max_depth_m", "Grundgas O2 %=cylinder.0.oxygen_pct",
                                    "Grundgas He %=cylinder.0.helium_pct"}));
    auto cards = wizard->findChildren<MappingCard*>("mapping_card");
    ASSERT_EQ(cards.size(), 7);
    cards[0]->setExpanded(true);
    // The samples on the card are the sheet's own values, 52 / 40 / 61 minutes; the subtitle names
    // seconds as what they will be converted to.
    EXPECT_EQ(cards[3]->subtitle(), QStringLiteral("Gesamtdauer → Sekunden · 52 / 40 / 61"));
    QApplication::processEvents();
    picture(*wizard, QStringLiteral("import_mapping_de"));
    // This file is used again in the second import, where it has to fit another workbook with the
    // same headers.
    const QString saved = dir.filePath(QStringLiteral("mapping.json"));
    *files.save = saved;
    clickAndWait(*wizard, button(*wizard, "import_save_template"));
    ASSERT_TRUE(QFile::exists(saved)) << errorText(*wizard).toStdString();

    // Page 3 and the commit with its recovery copy.
    clickAndWait(*wizard, button(*wizard, "import_primary"));
    ASSERT_EQ(wizard->step(), 2) << errorText(*wizard).toStdString();
    EXPECT_EQ(countsText(*wizard),
              QStringLiteral("3 bereit · 0 fehlerhaft · 0 ohne Datum · 0 mögliche Dubletten übersprungen"));
    EXPECT_EQ(visibleTexts(*wizard, "import_review_profile"), QStringList({"Profil: Mein Excel-Profil"}));
    EXPECT_EQ(button(*wizard, "import_primary")->text(), QStringLiteral("3 Tauchgänge verbindlich übernehmen"));
    picture(*wizard, QStringLiteral("import_review_de"));
    // At this width the buttons are stacked with cancel above back and back above the primary
    // button; the two comparisons below check that order by the y positions.
    wizard->resize(440, 620);  // narrow: the buttons stand one below the other
    picture(*wizard, QStringLiteral("import_review_narrow_de"));
    EXPECT_GT(button(*wizard, "import_back")->y(), button(*wizard, "import_cancel")->y());
    EXPECT_GT(button(*wizard, "import_primary")->y(), button(*wizard, "import_back")->y());
    // A successful import deletes the dialog. The weak pointer makes that visible, and the plain
    // click() is needed because clickAndWait() would go on asking a wizard that no longer exists.
    const QPointer<ImportWizard> first(wizard);
    click(button(*wizard, "import_primary"));
    ASSERT_TRUE(thxtest::waitUntil([&] { return !first && !home->busy(); }));
    EXPECT_EQ(recoveryCopies(), 1);
    ASSERT_EQ(home->context().data->at("dives").size(), 3u);
    // Counts the profiles with this name instead of asking whether one exists, so that a second
    // profile of the same name made by the later import would be noticed.
    const auto profileNamed = [&](const char* name) {
        int n = 0;
        for (const Json& p : home->context().data->at("profiles")) n += p.value("name", std::string()) == name;
        return n;
    };
    EXPECT_EQ(profileNamed("Mein Excel-Profil"), 1);
    // Kept to show after the second import that choosing an existing profile adds none.
    const std::size_t profiles = home->context().data->at("profiles").size();

    // A second workbook: three dives again and one new. Its template replaces an edited card.
    std::vector<Dive> more = kGermanDives;
    more.push_back({"2024-06-04", "14:00:00", "Wrack", "45", "27"});
    (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("logbuch2.xlsx"), germanWorkbook(more));
    wizard = startImport(*home);
    ASSERT_NE(wizard, nullptr);
    clickAndWait(*wizard, button(*wizard, "import_choose"));
    clickAndWait(*wizard, button(*wizard, "import_primary"));
    ASSERT_EQ(wizard->step(), 1) << errorText(*wizard).toStdString();
    // The state before any edit. Loading the template must lead back to exactly this, so the
    // comparison covers all columns and not only the one switched off below.
    const std::vector<ImportColumnProposal> recognised = wizard->proposals();
    cards = wizard->findChildren<MappingCard*>("mapping_card");
    // Leaves the site column out first; otherwise loading a template equal to the current mapping
    // would show no difference and prove nothing. The card has to be open because its switch does
    // not exist before.
    cards[2]->setExpanded(true);
    cards[2]->findChild<ToggleSwitch*>("mapping_included")->setChecked(false);
    EXPECT_FALSE(wizard->proposals()[2].included);
    (*files.open)[QStringLiteral("json")] = saved;
    // The generation goes up by one when the cards are built anew. Cards fetched before that
    // belong to the old set, so the check further down searches for them again.
    const int generation = wizard->cardGeneration();
    clickAndWait(*wizard, button(*wizard, "import_load_template"));
    EXPECT_EQ(wizard->cardGeneration(), generation + 1) << errorText(*wizard).toStdString();
    EXPECT_EQ(wizard->proposals(), recognised);
    EXPECT_TRUE(wizard->findChildren<MappingCard*>("mapping_card")[2]->value().included);

    // The known dives are listed as duplicates; ticking the option keeps them, unticking skips them again.
    auto* profile = wizard->findChild<QComboBox*>("import_profile");
    // Chosen by name because its place in the list is not fixed. With this choice the import
    // attaches the dive to the stored profile instead of creating a new one.
    profile->setCurrentIndex(profile->findText(QStringLiteral("Mein Excel-Profil")));  // the first import's
    clickAndWait(*wizard, button(*wizard, "import_primary"));
    ASSERT_EQ(wizard->step(), 2) << errorText(*wizard).toStdString();
    EXPECT_EQ(countsText(*wizard),
              QStringLiteral("1 bereit · 0 fehlerhaft · 0 ohne Datum · 3 mögliche Dubletten übersprungen"));
    EXPECT_EQ(
        rowsWithMessage(*wizard, QStringLiteral("Mögliche Dublette anhand von Datum, Uhrzeit, Ort, Dauer und Tiefe.")),
        3);
    // Changing the option computes a new preview, so the test waits for the wizard before reading
    // it. The three duplicates join the one new dive, which gives 4.
    clickAndWait(*wizard, wizard->findChild<QCheckBox*>("import_duplicates"));
    EXPECT_EQ(wizard->preview()->count(QStringLiteral("ready")), 4);
    EXPECT_EQ(button(*wizard, "import_primary")->text(), QStringLiteral("4 Tauchgänge verbindlich übernehmen"));
    // Unticked again before the commit, so that only the new dive is written and the logbook ends
    // with 3 + 1 = 4 dives. Left ticked it would hold 7.
    clickAndWait(*wizard, wizard->findChild<QCheckBox*>("import_duplicates"));
    EXPECT_EQ(wizard->preview()->count(QStringLiteral("duplicate")), 3);
    const QPointer<ImportWizard> second(wizard);
    click(button(*wizard, "import_primary"));
    ASSERT_TRUE(thxtest::waitUntil([&] { return !second && !home->busy(); }));
    EXPECT_EQ(recoveryCopies(), 2);
    EXPECT_EQ(home->context().data->at("dives").size(), 4u);
    EXPECT_EQ(home->context().data->at("profiles").size(), profiles);
    EXPECT_EQ(profileNamed("Mein Excel-Profil"), 1);
    EXPECT_EQ(home->context().data->at("dives").at(0).at("site"), "Wrack");  // newest first
    home->setSection(Section::Logbook);
    QApplication::processEvents();
    EXPECT_EQ(home->diveList()->rowCount(), 4);
}

TEST_F(HomeImport, TheSameSheetImportedAgainTakesItsFieldsAndProfile) {
    auto home = openHome(true);
    // Looks the context up on each call, since every import replaces the snapshot; a reference
    // kept across the rounds would show the old counts.
    const auto rows = [&](const char* key) { return home->context().data->at(key).size(); };
    const std::size_t seededProfiles = rows("profiles");
    // A copy, because the second round adds a dive and other tests use the shared list too.
    std::vector<SeasonDive> dives = kSeason;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // The second time the sheet has one dive more, as a season's log grows.
        if (round == 1) dives.push_back({"2024-06-04", "Bucht", "12", "0:50", "0.02638888888888889", "22", "Bo"});
        (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("saison.xlsx"), seasonWorkbook(dives));
        ImportWizard* wizard = startImport(*home);
        ASSERT_NE(wizard, nullptr);
        clickAndWait(*wizard, button(*wizard, "import_choose"));
        clickAndWait(*wizard, button(*wizard, "import_primary"));
        ASSERT_EQ(wizard->step(), 1) << errorText(*wizard).toStdString();
        QStringList targets;
        // Columns 4 to 6 are the bottom time, the water temperature and the buddy, which have no
        // fixed place in a dive. Everything from the colon on is cut off, because a target such as
        // existing:... carries a field id that is created during the first import.
        for (int i : {4, 5, 6}) targets << wizard->proposals()[std::size_t(i)].target.section(u':', 0, 0);
        EXPECT_EQ(targets, round == 0 ? QStringList({"custom", "custom", "custom"})
                                      : QStringList({"existing", "existing", "existing"}));
        EXPECT_EQ(wizard->findChild<QComboBox*>("import_profile")->currentText(),
                  round == 0 ? QStringLiteral("Neues Profil anlegen") : QStringLiteral("Mein Excel-Profil"));
        if (round == 1) {
            auto* last = wizard->findChildren<MappingCard*>("mapping_card").back();
            EXPECT_TRUE(last->subtitle().startsWith(QStringLiteral("Vorhanden: people · Buddy · ")))
                << last->subtitle().toStdString();
            QApplication::processEvents();
            for (auto* scroll : wizard->findChildren<QScrollArea*>())
                if (scroll->isVisible()) scroll->ensureWidgetVisible(last);
            picture(*wizard, QStringLiteral("import_again_mapping_de"));
        }
        // The typed durations 0:45, 45:30 and 1:05 cannot be told apart as hours and minutes or
        // minutes and seconds. Giving the unit makes all rows readable; without it some would be
        // refused and the counts below would not hold.
        giveUnit(*wizard, 3, QStringLiteral("h"));

        clickAndWait(*wizard, button(*wizard, "import_primary"));
        ASSERT_EQ(wizard->step(), 2) << errorText(*wizard).toStdString();
        // The button is there only when the import would create fields, so a null result is the
        // expected one in the second round. The failure message there reads its text, but
        // GoogleTest evaluates that message only when the button does exist.
        auto* newFields = wizard->findChild<QPushButton*>("import_new_fields");
        if (round == 0) {
            ASSERT_NE(newFields, nullptr);
            EXPECT_EQ(newFields->text(), QStringLiteral("3 neue Felder prüfen"));
        } else {
            EXPECT_EQ(newFields, nullptr) << newFields->text().toStdString();
            EXPECT_EQ(countsText(*wizard),
                      QStringLiteral("1 bereit · 0 fehlerhaft · 0 ohne Datum · 3 mögliche Dubletten übersprungen"));
            picture(*wizard, QStringLiteral("import_again_review_de"));
        }
        EXPECT_EQ(visibleTexts(*wizard, "import_review_profile"), QStringList({"Profil: Mein Excel-Profil"}));
        const QPointer<ImportWizard> open(wizard);
        click(button(*wizard, "import_primary"));
        ASSERT_TRUE(thxtest::waitUntil([&] { return !open && !home->busy(); }));
        // The dives grow from 3 to 4 over the rounds while the fields stay at 3 and the added
        // profiles at 1. Fields or profiles created once per import would show here in the second
        // round.
        ASSERT_EQ(rows("dives"), dives.size());
        EXPECT_EQ(rows("fields"), 3u);
        EXPECT_EQ(rows("profiles"), seededProfiles + 1);
    }
    // The new dive's values are in the fields of the first import, which its profile shows.
    const Json& data = *home->context().data;
    std::string profileId;
    for (const Json& p : data.at("profiles"))
        if (p.at("name") == "Mein Excel-Profil") profileId = p.at("id").get<std::string>();
    // The sets hold all field ids, those linked to the profile, and those with a value for the
    // newest dive. If all three are equal, the second import wrote into the fields of the first
    // and left none of them out.
    std::set<std::string> fields, linked, valued;
    for (const Json& f : data.at("fields")) fields.insert(f.at("id").get<std::string>());
    for (const Json& l : data.at("profile_fields"))
        if (l.at("profile_id") == profileId) linked.insert(l.at("field_id").get<std::string>());
    // Dives are listed newest first, so the first entry is the one of 4 June that only the second
    // workbook has.
    const std::string newest = data.at("dives").at(0).at("id").get<std::string>();
    for (const Json& v : data.at("values"))
        if (v.at("dive_id") == newest) valued.insert(v.at("field_id").get<std::string>());
    EXPECT_EQ(linked, fields);
    EXPECT_EQ(valued, fields);
    for (const Json& d : data.at("dives")) EXPECT_EQ(d.at("profile_id"), profileId);
}

TEST_F(HomeImport, RefusedFilesShowTheFileMessageAndLeaveTheLogbookAlone) {
    auto home = openHome(false);
    const QString good = writeFile(dir, QStringLiteral("good.xlsx"), germanWorkbook(kGermanDives));
    // Written and then deleted just before it is chosen, which stands for a file that disappears
    // between the choice and the reading.
    const QString vanished = writeFile(dir, QStringLiteral("gone.xlsx"), germanWorkbook(kGermanDives));
    // One byte above the limit, so this is the smallest size that has to be refused. Resizing
    // creates it without writing its content.
    const QString large = dir.filePath(QStringLiteral("large.xlsx"));
    {
        QFile file(large);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kMaxImportFileBytes + 1));
    }
    // The parts are those of a valid workbook; the added macro project is the only reason to
    // refuse it. The name still ends in .xlsx, so the refusal has to come from the content and not
    // from the extension.
    auto entries = thxtest::xlsxEntries(thxtest::oneSheet(row(1, inl("A1", "Datum"))));
    thxtest::TestZipEntry macro;
    macro.name = "xl/vbaProject.bin";
    macro.data = QByteArray("macro");
    entries.push_back(macro);
    const QString macros = writeFile(dir, QStringLiteral("macros.xlsm.xlsx"), thxtest::buildZip(entries));
    // A ZIP archive keeps its directory at the end, so cutting the file in half leaves the
    // beginning intact but takes away the list of its parts.
    QByteArray broken = germanWorkbook(kGermanDives);
    broken.truncate(broken.size() / 2);
    const QString zip = writeFile(dir, QStringLiteral("broken.xlsx"), broken);
    const QString empty = writeFile(dir, QStringLiteral("empty.xlsx"), thxtest::buildXlsx(thxtest::TestWorkbook{}));
    // A directory with a workbook's name: it exists, so a check for existence alone would let it
    // through.
    const QString folder = dir.filePath(QStringLiteral("folder.xlsx"));
    ASSERT_TRUE(QDir().mkpath(folder));

    ImportWizard* wizard = startImport(*home);
    ASSERT_NE(wizard, nullptr);
    (*files.open)[QStringLiteral("xlsx")] = good;
    // A good workbook is loaded first, so that every refusal below has something to leave in
    // place. Its digest serves as the proof that the content, and not only the shown name, stayed
    // the same.
    clickAndWait(*wizard, button(*wizard, "import_choose"));
    ASSERT_TRUE(wizard->hasWorkbook());
    const QString sha = wizard->fileSha256();
    ASSERT_TRUE(QFile::remove(vanished));
    for (const QString& refused : {vanished, large, macros, zip, empty, folder}) {
        SCOPED_TRACE(refused.toStdString());
        (*files.open)[QStringLiteral("xlsx")] = refused;
        clickAndWait(*wizard, button(*wizard, "import_choose"));
        EXPECT_EQ(visibleTexts(*wizard, "import_error"),
                  QStringList({"The file could not be read as a valid XLSX workbook."}));
        // The workbook loaded before stays.
        EXPECT_EQ(wizard->fileName(), QStringLiteral("good.xlsx"));
        EXPECT_EQ(wizard->fileSha256(), sha);
    }
    // A cancelled choice changes nothing.
    (*files.open)[QStringLiteral("xlsx")] = std::nullopt;
    clickAndWait(*wizard, button(*wizard, "import_choose"));
    EXPECT_EQ(wizard->fileName(), QStringLiteral("good.xlsx"));

    // Header inputs: a row that is no number asks to check them; a depth the reader refuses is a file error.
    struct Case {
        const char* first;
        const char* depth;
        const char* text;
    };
    // Rows count from 1, so 0 is as wrong as a letter, and both are caught as input errors. The
    // other two are numbers that reading the sheet refuses: a depth of 9, and a header in row 7 of
    // a sheet that ends in row 6.
    for (const Case& c : {Case{"0", "1", "Check the first header row and header depth."},
                          Case{"x", "1", "Check the first header row and header depth."},
                          Case{"2", "9", "The file could not be read as a valid XLSX workbook."},
                          Case{"7", "1", "The file could not be read as a valid XLSX workbook."}}) {
        wizard->findChild<QLineEdit*>("import_first_header_row")->setText(c.first);
        wizard->findChild<QLineEdit*>("import_header_depth")->setText(c.depth);
        clickAndWait(*wizard, button(*wizard, "import_primary"));
        EXPECT_EQ(wizard->step(), 0);
        EXPECT_EQ(errorText(*wizard), QString::fromUtf8(c.text)) << c.first << "/" << c.depth;
    }
    picture(*wizard, QStringLiteral("import_source_error_en"));
    // A plain click, since leaving the dialog may delete it. The home screen no longer being busy
    // is the sign that the import has ended.
    click(button(*wizard, "import_cancel"));
    ASSERT_TRUE(thxtest::waitUntil([&] { return !home->busy(); }));
    EXPECT_EQ(home->context().data->at("dives").size(), 0u);
    EXPECT_EQ(recoveryCopies(), 0);

    // A read whose dialog is gone before it ends changes nothing, and the home screen is free again.
    wizard = startImport(*home);
    ASSERT_NE(wizard, nullptr);
    (*files.open)[QStringLiteral("xlsx")] = good;
    // The click is not waited for, so the reading is still under way when the dialog is deleted.
    // The home screen must notice the deletion, or it would stay busy for good.
    click(button(*wizard, "import_choose"));
    ASSERT_TRUE(wizard->busy());
    delete wizard;
    ASSERT_TRUE(thxtest::waitUntil([&] { return !home->busy(); }));
}

TEST(ImportWizard, FormulasInvalidRowsAndTheConfirmationRule) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Files files;
    (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("log.xlsx"), englishWorkbook(152, 6));
    // Shared, because the commit function is copied into the wizard, and the test has to see what
    // that copy records.
    auto plans = std::make_shared<std::vector<Json>>();
    auto stale = std::make_shared<bool>(true);
    auto onCommit = [plans, stale](Json plan) -> QCoro::Task<void> {
        // The first commit fails as if the logbook had changed since the preview, and the second
        // succeeds. The flag is cleared before the throw, or the retry would fail as well.
        if (*stale) {
            *stale = false;
            throw DataValidationException(QStringLiteral("import_preview_stale"));
        }
        plans->push_back(std::move(plan));
        co_return;
    };
    // One stored field and one stored profile: the field adds one destination to the list, and the
    // profile gives the selector an entry besides creating a new one.
    Json data = thxtest::snapshot();
    data["fields"] = Json::array({Json{{"id", "f1"}, {"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}}});
    data["profiles"] = Json::array({Json{{"id", "p1"}, {"name", "Holiday"}, {"show_all", 1}}});
    thxtest::useTheme(false);
    ImportWizard wizard(data, Strings(false), onCommit);
    wizard.chooseOpenFile = files.opener();
    wizard.resize(900, 760);
    wizard.show();

    clickAndWait(wizard, button(wizard, "import_choose"));
    EXPECT_EQ(wizard.findChild<QLineEdit*>("import_first_header_row")->text(), QStringLiteral("1"));
    EXPECT_EQ(wizard.findChild<QLineEdit*>("import_header_depth")->text(), QStringLiteral("1"));
    picture(wizard, QStringLiteral("import_source_en"));
    // The recognition runs beside the window: the dialog shows what it does and cannot be left meanwhile.
    click(button(wizard, "import_primary"));
    EXPECT_TRUE(wizard.busy());
    EXPECT_EQ(visibleTexts(wizard, "import_progress_text"), QStringList({"Recognising the columns …"}));
    EXPECT_FALSE(button(wizard, "import_cancel")->isEnabled());
    QTest::keyClick(&wizard, Qt::Key_Escape);
    EXPECT_TRUE(wizard.isVisible());
    ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy(); }));
    ASSERT_EQ(wizard.step(), 1) << errorText(wizard).toStdString();

    // The destinations: 114 and the one stored field; the buddy column makes a new field.
    EXPECT_EQ(wizard.targets().size(), 115u);
    auto cards = wizard.findChildren<MappingCard*>("mapping_card");
    ASSERT_EQ(cards.size(), 5);
    cards[2]->setExpanded(true);
    EXPECT_EQ(wizard.proposals()[4].target, QStringLiteral("custom"));
    EXPECT_EQ(cards[2]->findChild<QComboBox*>("mapping_target")->count(), 115);
    EXPECT_TRUE(visibleTexts(*cards[2], "mapping_warning")
                    .contains(QStringLiteral("Cached formula result; it has not been recalculated.")));
    auto* profile = wizard.findChild<QComboBox*>("import_profile");
    // Entry 1 is the stored profile, which needs no name, so the name input goes away. Back on
    // entry 0 the input holds "Holiday"; the test overwrites it with a name that must reach the
    // plan.
    profile->setCurrentIndex(1);
    EXPECT_FALSE(wizard.findChild<QLineEdit*>("import_profile_name")->isVisibleTo(&wizard));
    profile->setCurrentIndex(0);
    EXPECT_EQ(wizard.findChild<QLineEdit*>("import_profile_name")->text(), QStringLiteral("Holiday"));
    wizard.findChild<QLineEdit*>("import_profile_name")->setText(QStringLiteral("Red Sea"));
    picture(wizard, QStringLiteral("import_mapping_en"));

    clickAndWait(wizard, button(wizard, "import_primary"));
    ASSERT_EQ(wizard.step(), 2) << errorText(wizard).toStdString();
    EXPECT_EQ(countsText(wizard),
              QStringLiteral("151 ready · 1 invalid · 0 without a date · 0 possible duplicates skipped"));
    auto* listed = wizard.findChild<ImportRowList*>("import_rows");
    ASSERT_NE(listed, nullptr);
    // The list stops at its limit although 152 rows were read, and a note below it accounts for
    // the others. The counts above cover all of them.
    ASSERT_EQ(listed->rowCount(), ImportWizard::kListedRows);
    EXPECT_EQ(listed->row(0).title, QStringLiteral("Row 2 · 2023-01-01 Reef 0"));
    // A refused row has no date or site: its reason follows its number.
    EXPECT_EQ(listed->row(4).state, QStringLiteral("invalid"));
    EXPECT_EQ(listed->row(4).title, QStringLiteral("Row 6 · ") + Strings(false)["invalid_number"]);
    EXPECT_EQ(listed->row(4).message, QString());
    // One list paints the rows: the page holds no widget per row, however many rows it lists.
    EXPECT_LT(wizard.findChild<QWidget*>("import_review")->findChildren<QWidget*>().size(), 40);
    EXPECT_EQ(visibleTexts(wizard, "import_rows_note").size(), 1);
    EXPECT_EQ(visibleTexts(wizard, "import_warning_texts"),
              QStringList({"Cached formula result; it has not been recalculated."}));
    picture(wizard, QStringLiteral("import_review_en"));
    thxtest::useTheme(true);
    QApplication::processEvents();
    picture(wizard, QStringLiteral("import_review_en_dark"));
    thxtest::useTheme(false);

    // Both acknowledgements release the button; a new preview clears them.
    auto* confirm = button(wizard, "import_primary");
    EXPECT_EQ(confirm->text(), QStringLiteral("Confirm import of 151 dives"));
    EXPECT_FALSE(confirm->isEnabled());
    wizard.findChild<QCheckBox*>("import_skip_invalid")->click();
    EXPECT_FALSE(confirm->isEnabled());
    wizard.findChild<QCheckBox*>("import_warnings_reviewed")->click();
    EXPECT_TRUE(confirm->isEnabled());
    // Toggling the duplicates option leads to a new preview, and a consent given to the old one
    // does not hold for it. The boxes are looked up again instead of being kept, while the confirm
    // button is the same throughout.
    clickAndWait(wizard, wizard.findChild<QCheckBox*>("import_duplicates"));
    EXPECT_FALSE(wizard.findChild<QCheckBox*>("import_skip_invalid")->isChecked());
    EXPECT_FALSE(confirm->isEnabled());
    wizard.findChild<QCheckBox*>("import_skip_invalid")->click();
    wizard.findChild<QCheckBox*>("import_warnings_reviewed")->click();

    // A failed commit keeps the dialog on its page with the failure's text; the next one closes it.
    clickAndWait(wizard, confirm);
    EXPECT_EQ(wizard.step(), 2);
    EXPECT_EQ(errorText(wizard), QStringLiteral("The logbook has changed. Generate a new preview."));
    EXPECT_TRUE(wizard.isVisible());
    clickAndWait(wizard, confirm);
    // A single plan shows that the failed attempt recorded nothing. It holds 151 dives because the
    // invalid row was left out.
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ(plans->at(0).at("dives").size(), 151u);
    EXPECT_EQ(plans->at(0).at("profile").at("name"), "Red Sea");
    EXPECT_EQ(wizard.result(), QDialog::Accepted);
}

TEST(ImportWizard, HeaderSuggestion) {
    // Builds a sheet from rows numbered from 0. An empty text makes no cell at all, so {"", "m"}
    // is a row with only its second column filled.
    const auto sheetOf = [](std::map<int, std::vector<const char*>> rows) {
        ImportSheet::Cells cells;
        for (const auto& [r, texts] : rows)
            for (std::size_t c = 0; c < texts.size(); ++c)
                if (*texts[c]) cells[r][int(c)] = ImportCell(QString::fromUtf8(texts[c]));
        return ImportSheet(QStringLiteral("S"), false, cells, {});
    };
    // The rows of a case count from 0, but the expected pair is what the user sees: the first
    // header row counted from 1, and the header depth.
    struct Case {
        const char* name;
        std::map<int, std::vector<const char*>> rows;
        std::pair<int, int> expected;
    };
    // In the first case the words stand under key 2, which is row 3, and the date under key 4,
    // which is row 5, so the depth is 5 - 3 = 2. Without header words or a near date the answer
    // falls back to row 1 or depth 1. The edges are key 20, which is row 21, and a date nine rows
    // below its header.
    const Case cases[] = {
        {"headers in row 3, first date in row 5",
         {{2, {"Datum", "Ort", "Tiefe"}}, {3, {"", "m"}}, {4, {"1.6.2024"}}},
         {3, 2}},
        {"no header words", {{0, {"a", "b"}}, {1, {"2024-01-01"}}}, {1, 1}},
        {"empty sheet", {}, {1, 1}},
        {"equal scores: the earlier row", {{1, {"Site", "Depth"}}, {4, {"Depth", "Ort"}}}, {2, 1}},
        {"below row 20 is not read", {{0, {"Ort"}}, {20, {"Date"}}, {21, {"2024-01-01"}}}, {1, 1}},
        {"no date within 8 rows", {{0, {"Date"}}, {9, {"2024-01-01"}}}, {1, 1}},
    };
    for (const Case& c : cases) EXPECT_EQ(suggestImportHeader(sheetOf(c.rows)), c.expected) << c.name;
}

TEST(ImportWizard, TemplateChecks) {
    ImportColumnProposal a;
    a.index = 0;
    a.sourceHeader = QStringLiteral("Datum");
    a.target = QStringLiteral("date");
    a.kind = ImportValueKind::date;
    a.included = true;
    a.samples = {QStringLiteral("2024-01-01")};
    // The second column starts as a copy and loses its header, so the template checks also cover a
    // column that is known only by its position.
    ImportColumnProposal b = a;
    b.index = 1;
    b.sourceHeader = QString();
    b.target = QStringLiteral("custom");
    b.kind = ImportValueKind::text;
    const std::vector<ImportColumnProposal> current{a, b};
    const std::string good = writeJson(ImportProposal{current}.toTemplate());
    // Each case parses the good template anew and changes one thing, so a refusal can have only
    // that one cause.
    const auto edited = [&](const std::function<void(Json&)>& edit) {
        Json doc = parseJson(good);
        edit(doc);
        return QByteArray::fromStdString(writeJson(doc));
    };
    // Turns the three possible ends into one string: the second column's target when the template
    // loads, the error code when its content does not fit, and "format" when it cannot be read at
    // all. The second column is reported because the loading case edits that one.
    const auto outcome = [&](const QByteArray& bytes) -> QString {
        try {
            const auto next = mappingFromTemplate(bytes, current);
            return next[1].target;
        } catch (const DataValidationException& e) {
            return e.code();
        } catch (const FormatError&) {
            return QStringLiteral("format");
        }
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        const char* expected;
    };
    // A template must match the current columns in number, order and header. A target naming a
    // field that does not exist still loads, so the template reader does not look targets up. An
    // unknown kind counts as unreadable, like broken JSON, and not as a mapping that does not fit.
    const Case cases[] = {
        {"a target that no field has loads", edited([](Json& d) { d["columns"][1]["target"] = "existing:gone"; }),
         "existing:gone"},
        {"column order changed", edited([](Json& d) { std::swap(d["columns"][0], d["columns"][1]); }),
         "invalid_import_mapping"},
        {"one column fewer", edited([](Json& d) { d["columns"].erase(1); }), "invalid_import_mapping"},
        {"other source header", edited([](Json& d) { d["columns"][1]["source_header"] = "Ort"; }),
         "invalid_import_mapping"},
        {"included not a bool", edited([](Json& d) { d["columns"][0]["included"] = 1; }), "invalid_import_mapping"},
        {"version 2", edited([](Json& d) { d["version"] = 2; }), "invalid_import_mapping"},
        {"other format", edited([](Json& d) { d["format"] = "mapping"; }), "invalid_import_mapping"},
        {"unknown kind", edited([](Json& d) { d["columns"][1]["kind"] = "colour"; }), "format"},
        {"not JSON", QByteArray("{\"format\":"), "format"},
        {"not UTF-8", QByteArray("{\"format\":\"\xff\"}"), "format"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.bytes), QString::fromLatin1(c.expected)) << c.name;

    // The card of a column without header and a target the list lacks.
    ImportColumnProposal odd = b;
    odd.index = 3;
    odd.target = QStringLiteral("cylinder.20.volume_l");
    odd.samples = {QStringLiteral("12"), QStringLiteral("15")};
    const Strings en(false);
    MappingCard card(odd, en, importTargets(thxtest::snapshot(), en), {});
    EXPECT_EQ(card.title(), QStringLiteral("Column 4"));
    EXPECT_EQ(card.subtitle(), QStringLiteral("cylinder.20.volume_l · 12 / 15"));
    // A closed card has no controls yet (a page of many columns makes only their headers); they
    // are made when it opens, showing the proposal.
    EXPECT_EQ(card.findChild<QComboBox*>("mapping_target"), nullptr);
    card.setExpanded(true);
    auto* target = card.findChild<QComboBox*>("mapping_target");
    ASSERT_NE(target, nullptr);
    // The card adds the unlisted target as an entry of its own. Without it the selector could not
    // show the current value, and opening the card would seem to change the mapping.
    EXPECT_EQ(target->count(), 115);  // the 114 and the target the list lacks
    EXPECT_EQ(target->currentData().toString(), QStringLiteral("cylinder.20.volume_l"));
    EXPECT_TRUE(card.expanded());
}

TEST(ImportWizard, TemplateFilesThroughTheDialog) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Files files;
    (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("log.xlsx"), englishWorkbook(3));
    ImportWizard wizard(thxtest::snapshot(), Strings(true), [](Json) -> QCoro::Task<void> { co_return; });
    wizard.chooseOpenFile = files.opener();
    wizard.chooseSaveFile = files.saver();
    wizard.show();
    clickAndWait(wizard, button(wizard, "import_choose"));
    clickAndWait(wizard, button(wizard, "import_primary"));
    ASSERT_EQ(wizard.step(), 1);
    // Compared after each refused template: a failed load must leave the whole mapping as it was.
    const auto proposals = wizard.proposals();

    // One byte over the limit and nothing but spaces. As JSON this would fail like the "not json"
    // case, so getting the other message shows that the size is checked before the parsing.
    QByteArray big(int(kMaxMappingTemplateBytes) + 1, ' ');
    struct Case {
        QByteArray bytes;
        const char* text;
    };
    // An empty array is valid JSON without being a template, so it gets the mapping message, while
    // text that does not parse gets the file message.
    const Case cases[] = {
        {big, "Diese Spaltenzuordnung ist ungültig. Bitte prüfen."},
        {QByteArray("[]"), "Diese Spaltenzuordnung ist ungültig. Bitte prüfen."},
        {QByteArray("not json"), "Die Datei konnte nicht als gültige XLSX-Datei gelesen werden."},
    };
    for (const Case& c : cases) {
        (*files.open)[QStringLiteral("json")] = writeFile(dir, QStringLiteral("t.json"), c.bytes);
        clickAndWait(wizard, button(wizard, "import_load_template"));
        EXPECT_EQ(errorText(wizard), QString::fromUtf8(c.text));
        EXPECT_EQ(wizard.proposals(), proposals);
    }
    // A template that cannot be written shows the file text.
    *files.save = dir.filePath(QStringLiteral("missing/folder/t.json"));
    clickAndWait(wizard, button(wizard, "import_save_template"));
    EXPECT_EQ(errorText(wizard), QStringLiteral("Die Datei konnte nicht als gültige XLSX-Datei gelesen werden."));
}

// While the template's save dialog is open the dialog is busy, and Continue shows its 20 by 20
// progress circle in the accent colour in place of its text, not an empty grey pill.
TEST(ImportWizard, BusyContinueShowsItsProgressCircle) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        Files files;
        (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("log.xlsx"), englishWorkbook(3));
        thxtest::useTheme(dark);
        ImportWizard wizard(thxtest::snapshot(), Strings(!dark), [](Json) -> QCoro::Task<void> { co_return; });
        wizard.chooseOpenFile = files.opener();
        // The gate keeps the fake save dialog open for as long as the test needs, which holds the
        // wizard in its busy state without any timing. The lambda refers to it, so it has to be
        // opened and the wait finished before this block ends.
        thxtest::Gate chosen;
        wizard.chooseSaveFile = [&chosen](QString, QString, QString) -> QCoro::Task<std::optional<QString>> {
            co_await chosen.wait();
            co_return std::nullopt;
        };
        wizard.show();
        clickAndWait(wizard, button(wizard, "import_choose"));
        ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy() && wizard.hasWorkbook(); }, 20000))
            << errorText(wizard).toStdString();
        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy() && wizard.step() == 1; }));
        click(button(wizard, "import_save_template"));
        ASSERT_TRUE(wizard.busy());
        QPushButton* primary = button(wizard, "import_primary");
        EXPECT_FALSE(primary->isEnabled());
        EXPECT_TRUE(primary->text().isEmpty());
        auto* circle = primary->findChild<BusySpinner*>();
        ASSERT_NE(circle, nullptr);
        EXPECT_TRUE(circle->isVisible());
        EXPECT_EQ(circle->size(), QSize(20, 20));
        // Read from the dialog's own palette in each round, as the accent may differ between the
        // light and the dark theme.
        const QColor accent = wizard.palette().color(QPalette::Active, QPalette::Highlight);
        const QImage shot = primary->grab().toImage();
        int accented = 0;
        for (int y = 0; y < shot.height(); ++y)
            for (int x = 0; x < shot.width(); ++x) {
                // The distance is the sum over the three channels, which lets the softened edge of
                // the arc count. A pixel off by 10 in each channel sums to 30 and counts; one off
                // by 15 in each sums to 45 and does not.
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                        std::abs(c.blue() - accent.blue()) <
                    40)
                    ++accented;
            }
        EXPECT_GT(accented, 20);  // a visible arc, not a pill of one grey
        picture(wizard, QStringLiteral("import_busy_continue_") + (dark ? "en_dark" : "de"));
        chosen.open();
        ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy(); }));
        // The circle is hidden and not deleted when the work ends, which is why the pointer can
        // still be used here.
        EXPECT_FALSE(circle->isVisible());
        EXPECT_FALSE(primary->text().isEmpty());
    }
    thxtest::useTheme(false);
}

// A label cuts a text to what its lines can show before it lays it out: a cell of Excel's longest
// text or of a megabyte hands the layout a few hundred characters, however often the window asks.
TEST(ClampedLabel, LaysOutOnlyWhatItsLinesCanShow) {
    // Ten characters with a blank at the end, so 3277 repeats make 32770 and are then cut to
    // 32767, the most that an Excel cell holds. This text can break between words; the one made of
    // x cannot.
    const QString word = QStringLiteral("Riffkante ");
    const struct {
        const char* name;
        QString text;
    } texts[] = {
        {"Excel's longest cell", word.repeated(3277).left(32767)},
        {"a megabyte without a break", QString(1 << 20, QLatin1Char('x'))},
        {"fish across the cut", QString::fromUtf8("\xf0\x9f\x90\x9f").repeated(1 << 18)},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.name);
        ClampedLabel label(t.text, 4);
        for (const int width : {120, 480, 1400}) {
            const QString laidOut = label.laidOutText(width, 4);
            // The bound is one character per pixel and line, so 4 lines at a width of 120 may take
            // at most 480 characters out of the million.
            EXPECT_LE(laidOut.size(), 4 * width);
            // The last character is dropped before comparing, since it need not come from the text
            // itself. What remains must be an unchanged beginning of the original.
            EXPECT_TRUE(t.text.startsWith(laidOut.chopped(1)));
            // The fish lies outside the basic plane and takes two UTF-16 units. A cut between them
            // would leave a lone high surrogate at the end, which is no valid character.
            EXPECT_FALSE(laidOut.chopped(1).back().isHighSurrogate());
            const QStringList lines = label.linesFor(width);
            ASSERT_EQ(lines.size(), 4);
            EXPECT_TRUE(lines.back().endsWith(QChar(0x2026))) << lines.back().toStdString();
        }
        EXPECT_LE(label.sizeHint().width(), 480);
    }
    // A short text is laid out whole and shown without an ellipsis.
    ClampedLabel shortText(QStringLiteral("2: 2024-06-01 | Blue Hole\nNord"), 4);
    EXPECT_EQ(shortText.laidOutText(480, 4), QStringLiteral("2: 2024-06-01 | Blue Hole Nord"));
    EXPECT_EQ(shortText.linesFor(480), QStringList({"2: 2024-06-01 | Blue Hole Nord"}));
}

// The review of a sheet of long notes and sites: the first rows, the mapping's cards and the listed
// rows show the start of each text; the button counts one dive as one in both languages.
TEST(ImportWizard, LongCellTextsReachTheDialogCut) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string longSite = QStringLiteral("Riffkante ").repeated(3277).left(32767).toStdString();
    // Far longer than Excel itself would store in a cell, but a workbook written by another
    // program can contain it.
    const std::string megabyte(1 << 20, 'n');
    std::string cells = row(1, inl("A1", "Date") + inl("B1", "Site") + inl("C1", "Notes") + inl("D1", longSite));
    cells += row(2, inl("A2", "2024-06-01") + inl("B2", longSite) + inl("C2", megabyte) + inl("D2", "x"));
    cells += row(3, inl("A3", "2024-06-02") + inl("B3", "Canyon") + inl("C3", longSite) + inl("D3", "y"));
    thxtest::TestWorkbook book;
    book.sheets.push_back({"Log", thxtest::sheetXml(cells), ""});
    for (const bool german : {false, true}) {
        SCOPED_TRACE(german ? "German" : "English");
        Files files;
        (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("long.xlsx"), thxtest::buildXlsx(book));
        ImportWizard wizard(thxtest::snapshot(), Strings(german), [](Json) -> QCoro::Task<void> { co_return; });
        wizard.chooseOpenFile = files.opener();
        wizard.resize(900, 760);
        wizard.show();
        clickAndWait(wizard, button(wizard, "import_choose"));
        const auto preview = wizard.findChildren<ClampedLabel*>("import_row_preview");
        ASSERT_EQ(preview.size(), 3);
        QApplication::processEvents();
        for (ClampedLabel* line : preview) {
            // A label that has not been laid out yet may have no width; the bound is kept at one
            // pixel so that it does not drop to zero.
            EXPECT_LE(line->laidOutText(line->width(), 4).size(), 4 * std::max(line->width(), 1));
            EXPECT_LE(line->linesFor(line->width()).size(), 4);
        }
        picture(wizard, QStringLiteral("import_long_source_") + (german ? "de" : "en"));

        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 1) << errorText(wizard).toStdString();
        for (QLabel* title : wizard.findChildren<QLabel*>("mapping_title"))
            EXPECT_LE(title->text().size(), kShownTextLimit);
        // The fourth column's header is long: the mapping keeps it whole, its card shows its start.
        // A field's name that long is refused: the column is left out, after a look at its card.
        for (MappingCard* card : wizard.findChildren<MappingCard*>("mapping_card"))
            if (card->value().sourceHeader.size() > kShownTextLimit) {
                // The switch below exists only once the card is open. The card's value still holds
                // the whole header, so the loop recognises the column by the length of its source
                // header and not by its shortened title.
                card->setExpanded(true);
                picture(wizard, QStringLiteral("import_long_mapping_") + (german ? "de" : "en"));
                card->findChild<ToggleSwitch*>("mapping_included")->click();
            }
        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 2) << errorText(wizard).toStdString();
        auto* listed = wizard.findChild<ImportRowList*>("import_rows");
        ASSERT_NE(listed, nullptr);
        ASSERT_EQ(listed->rowCount(), 2);
        EXPECT_LE(listed->row(0).title.size(), kShownTextLimit + 12);
        EXPECT_TRUE(listed->row(0).title.endsWith(QChar(0x2026)));
        EXPECT_EQ(listed->row(1).title, (german ? QStringLiteral("Zeile 3 · ") : QStringLiteral("Row 3 · ")) +
                                            QStringLiteral("2024-06-02 Canyon"));
        picture(wizard, QStringLiteral("import_long_review_") + (german ? "de" : "en"));
    }
}

// The confirmation counts its dives in the singular for one.
TEST(ImportWizard, TheConfirmationSaysOneDiveForOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // One and two are the values on either side of the change from singular to plural.
    const struct {
        int dives;
        bool german;
        const char* text;
    } cases[] = {
        {1, false, "Confirm import of 1 dive"},
        {1, true, "1 Tauchgang verbindlich übernehmen"},
        {2, false, "Confirm import of 2 dives"},
        {2, true, "2 Tauchgänge verbindlich übernehmen"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Files files;
        (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("log.xlsx"), englishWorkbook(c.dives));
        ImportWizard wizard(thxtest::snapshot(), Strings(c.german), [](Json) -> QCoro::Task<void> { co_return; });
        wizard.chooseOpenFile = files.opener();
        wizard.resize(900, 760);
        wizard.show();
        // The three clicks read the file, recognise the columns and compute the preview. Only the
        // label is checked at the end: whether the button is enabled also depends on the warnings
        // being acknowledged.
        clickAndWait(wizard, button(wizard, "import_choose"));
        clickAndWait(wizard, button(wizard, "import_primary"));
        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 2) << errorText(wizard).toStdString();
        EXPECT_EQ(button(wizard, "import_primary")->text(), QString::fromUtf8(c.text));
    }
}

TEST(ImportWizard, TargetLabelsAndWarningTexts) {
    Json data = thxtest::snapshot();
    for (const char* id : {"a", "b", "c"})
        data["fields"].push_back(Json{{"id", id}, {"name", std::string("Field ") + id}, {"kind", "text"}});
    const Strings en(false), de(true);
    const auto targets = importTargets(data, en);
    // The list opens with the entry for a new field and 13 fixed targets, then come the stored
    // fields, here at 14 to 16, then five entries for each of the 20 cylinders: 1 + 13 + 3 + 100 =
    // 117. The indices used below shift with the number of stored fields.
    ASSERT_EQ(targets.size(), 117u);
    EXPECT_EQ(targets[0].label, QStringLiteral("New custom field"));
    EXPECT_EQ(targets[16].target, QStringLiteral("existing:c"));
    EXPECT_EQ(targets[16].label, QStringLiteral("Existing: Field c"));
    EXPECT_EQ(targets[17].label, QStringLiteral("Bottom gas · Volume → liters"));
    EXPECT_EQ(targets.back().target, QStringLiteral("cylinder.19.end_bar"));
    EXPECT_EQ(targets.back().label, QStringLiteral("Stage 19 · End pressure → bar"));
    // Cylinder 0 is the bottom gas and takes entries 17 to 21, so 22 is the volume of cylinder 1.
    EXPECT_EQ(importTargets(data, de)[22].label, QStringLiteral("Stage 1 · Volumen → Liter"));
    EXPECT_EQ(importTargetLabel(QStringLiteral("site"), de), QStringLiteral("Tauchplatz"));
    EXPECT_EQ(importTargetLabel(QStringLiteral("context.ballast_kg"), en), QStringLiteral("Total ballast → grams"));
    EXPECT_EQ(importWarning(QStringLiteral("inconsistent_source_units"), de),
              QStringLiteral("Quelleinheiten widersprüchlich; prüfen."));
    for (const char* code :
         {"spreadsheet_error", "invalid_date_cell", "invalid_excel_date", "time_outside_day",
          "existing_field_incompatible", "multiple_existing_fields", "duplicate_target", "duplicate_name"})
        EXPECT_EQ(importWarning(QString::fromLatin1(code), en),
                  QStringLiteral("Review the mapping against the sample values."))
            << code;
}

// Every step that reads the rows runs in a worker: while the workers are held the dialog shows what
// it does, keeps its cards usable and has handed nothing on; the commit gets the plan only once its
// copy, made beside the window, is done.
TEST(ImportWizard, StepsWaitForTheirWorkersWhileTheDialogStaysUsable) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Files files;
    (*files.open)[QStringLiteral("xlsx")] = writeFile(dir, QStringLiteral("log.xlsx"), englishWorkbook(20));
    // Filled only by the commit, so an empty list is the proof that nothing has been handed on
    // yet.
    auto plans = std::make_shared<std::vector<Json>>();
    auto onCommit = [plans](Json plan) -> QCoro::Task<void> {
        plans->push_back(std::move(plan));
        co_return;
    };
    ImportWizard wizard(thxtest::snapshot(), Strings(false), onCommit);
    wizard.chooseOpenFile = files.opener();
    wizard.show();
    // Shows that the window's thread is not blocked. The flag is shared with the timer, which may
    // still fire after the wait has given up.
    const auto turns = [] {
        // The event loop still comes round: a timer posted now fires.
        auto fired = std::make_shared<bool>(false);
        QTimer::singleShot(0, [fired] { *fired = true; });
        return thxtest::waitUntil([fired] { return *fired; }, 5000);
    };

    {
        // The step cannot start while this object lives, so the checks inside the block have no
        // race with it. The end of the block lets the step run, and the wait comes after it.
        HeldWorkers held;
        ASSERT_TRUE(held.held());
        click(button(wizard, "import_choose"));
        ASSERT_TRUE(thxtest::waitUntil([&] { return wizard.busy(); }));
        EXPECT_TRUE(turns());
        EXPECT_EQ(visibleTexts(wizard, "import_progress_text"), QStringList({"Reading the workbook …"}));
        EXPECT_FALSE(wizard.hasWorkbook());
    }
    ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy(); }));
    ASSERT_TRUE(wizard.hasWorkbook()) << errorText(wizard).toStdString();

    {
        // With the recognition still waiting, the wizard must be on page 1 without proposals; it
        // may turn the page only when the result is there.
        HeldWorkers held;
        ASSERT_TRUE(held.held());
        click(button(wizard, "import_primary"));
        EXPECT_TRUE(wizard.busy());
        EXPECT_TRUE(turns());
        EXPECT_EQ(visibleTexts(wizard, "import_progress_text"), QStringList({"Recognising the columns …"}));
        EXPECT_FALSE(button(wizard, "import_cancel")->isEnabled());
        EXPECT_EQ(wizard.step(), 0);
        EXPECT_TRUE(wizard.proposals().empty());
    }
    ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy(); }));
    ASSERT_EQ(wizard.step(), 1) << errorText(wizard).toStdString();

    {
        // The preview does not exist until its worker has delivered it, while the mapping cards
        // can still be opened and their switches used.
        HeldWorkers held;
        ASSERT_TRUE(held.held());
        click(button(wizard, "import_primary"));
        EXPECT_TRUE(wizard.busy());
        EXPECT_TRUE(turns());
        EXPECT_EQ(visibleTexts(wizard, "import_progress_text"), QStringList({"Preparing the preview …"}));
        // The cards stay usable meanwhile.
        auto* card = wizard.findChildren<MappingCard*>("mapping_card").at(1);
        card->setExpanded(true);
        EXPECT_TRUE(card->findChild<ToggleSwitch*>("mapping_included")->isEnabled());
        EXPECT_EQ(wizard.preview(), nullptr);
    }
    ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy(); }));
    ASSERT_EQ(wizard.step(), 2) << errorText(wizard).toStdString();
    // The formula depths ask for the warnings to be acknowledged.
    if (auto* box = wizard.findChild<QCheckBox*>("import_warnings_reviewed")) box->click();
    ASSERT_TRUE(button(wizard, "import_primary")->isEnabled());

    {
        // The commit too has a part that goes through the workers. As long as they are held, the
        // plan must not have reached the commit function.
        HeldWorkers held;
        ASSERT_TRUE(held.held());
        click(button(wizard, "import_primary"));
        EXPECT_TRUE(wizard.busy());
        EXPECT_TRUE(turns());
        EXPECT_EQ(visibleTexts(wizard, "import_progress_text"), QStringList({"Importing the dives …"}));
        EXPECT_TRUE(plans->empty());
    }
    ASSERT_TRUE(thxtest::waitUntil([&] { return !wizard.busy(); }));
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ(plans->at(0).at("dives").size(), 20u);
    // The plan handed on equals the one in the preview, so the preview is still whole after the
    // commit. It would be needed there if the commit had failed.
    EXPECT_EQ(plans->at(0), wizard.preview()->plan);
    EXPECT_EQ(wizard.result(), QDialog::Accepted);
}

// Durations typed as 0:45 beside 45:30 cannot all be read one way: the card says so and the rows that
// read both ways wait until the column gets its unit of time.
TEST(ImportWizard, ADurationColumnInDoubtIsFlaggedAndItsRowsWaitForItsUnit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Files files;
    const QString workbook = writeFile(dir, QStringLiteral("saison.xlsx"), seasonWorkbook(kSeason));
    // The first counts are those without a unit and the fixed ones those after it was given. The
    // warnings are compared as a list, so their order matters as well.
    struct Look {
        bool german;
        bool dark;
        const char* name;
        QStringList warnings;
        const char* counts;
        const char* fixedCounts;
    };
    const std::vector<Look> looks = {
        {true,
         false,
         "de",
         {"Zellwerte passen nicht eindeutig zum Datentyp.", "Quelleinheit fehlt."},
         "1 bereit · 2 fehlerhaft · 0 ohne Datum · 0 mögliche Dubletten übersprungen",
         "3 bereit · 0 fehlerhaft · 0 ohne Datum · 0 mögliche Dubletten übersprungen"},
        {false,
         false,
         "en",
         {"Cell values do not consistently match the type.", "Source unit is missing."},
         "1 ready · 2 invalid · 0 without a date · 0 possible duplicates skipped",
         "3 ready · 0 invalid · 0 without a date · 0 possible duplicates skipped"},
        {false,
         true,
         "en_dark",
         {"Cell values do not consistently match the type.", "Source unit is missing."},
         "1 ready · 2 invalid · 0 without a date · 0 possible duplicates skipped",
         "3 ready · 0 invalid · 0 without a date · 0 possible duplicates skipped"},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        const Strings strings(look.german);
        thxtest::useTheme(look.dark);
        ImportWizard wizard(thxtest::snapshot(), strings, [](Json) -> QCoro::Task<void> { co_return; });
        wizard.chooseOpenFile = files.opener();
        wizard.resize(900, 900);
        wizard.show();
        (*files.open)[QStringLiteral("xlsx")] = workbook;  // each answer is taken once
        clickAndWait(wizard, button(wizard, "import_choose"));
        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 1) << errorText(wizard).toStdString();

        auto cards = wizard.findChildren<MappingCard*>("mapping_card");
        ASSERT_EQ(cards.size(), 7);
        cards[3]->setExpanded(true);
        EXPECT_EQ(cards[3]->value().target, QStringLiteral("duration_s"));
        EXPECT_EQ(cards[3]->findChild<QLineEdit*>("mapping_unit")->text(), QString());
        EXPECT_EQ(visibleTexts(*cards[3], "mapping_warning"), look.warnings);
        // The bottom times' samples are the minutes the cells mean.
        EXPECT_TRUE(cards[4]->subtitle().endsWith(QStringLiteral(" · 52.25 / 38.0 / 52.25")))
            << cards[4]->subtitle().toStdString();
        // The flagged card's warnings in view.
        QApplication::processEvents();
        for (auto* scroll : wizard.findChildren<QScrollArea*>())
            if (scroll->isVisible())
                scroll->ensureWidgetVisible(cards[3]->findChildren<QLabel*>("mapping_warning").back(), 0, 120);
        picture(wizard, QStringLiteral("import_doubt_mapping_") + look.name);

        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 2) << errorText(wizard).toStdString();
        EXPECT_EQ(countsText(wizard), QString::fromUtf8(look.counts));
        // The rows with 0:45 and 1:05 can be read as hours and minutes or as minutes and seconds;
        // 0:45 could be 45 minutes or 45 seconds. The row with 45:30 is not among the flagged ones
        // and is ready.
        EXPECT_EQ(rowsWithMessage(wizard, strings["import_duration_ambiguous"]), 2);
        // Makes sure that the lookup gave a real text and not the key itself, which would make the
        // count above compare the wrong thing.
        EXPECT_NE(strings["import_duration_ambiguous"], QStringLiteral("import_duration_ambiguous"));
        EXPECT_TRUE(visibleTexts(wizard, "import_elapsed_reading").isEmpty());
        picture(wizard, QStringLiteral("import_doubt_review_") + look.name);

        // The look: the column gets its unit back on the mapping page, and every row is ready; its
        // card says at once how it reads them now.
        click(button(wizard, "import_back"));
        // The card pointers from before are still used here, so going back must keep the cards and
        // not build new ones.
        EXPECT_TRUE(visibleTexts(*cards[3], "mapping_elapsed_reading").isEmpty());
        giveUnit(wizard, 3, QStringLiteral("h"));
        EXPECT_EQ(visibleTexts(*cards[3], "mapping_elapsed_reading").size(), 1);
        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 2) << errorText(wizard).toStdString();
        EXPECT_EQ(countsText(wizard), QString::fromUtf8(look.fixedCounts));
        // Read from the plan and not from the shown texts, so this checks what would be stored.
        std::vector<std::int64_t> seconds;
        for (const Json& d : wizard.preview()->plan.at("dives")) seconds.push_back(d.at("dive").at("duration_s"));
        // With hours as the unit every text is read as hours and minutes: 0:45 is 2700 seconds,
        // 45:30 is 45 × 3600 + 30 × 60 = 163800, and 1:05 is 3900. The long middle value shows
        // that one reading holds for the whole column.
        EXPECT_EQ(seconds, (std::vector<std::int64_t>{2700, 163800, 3900}));
        EXPECT_EQ(visibleTexts(wizard, "import_elapsed_reading").size(), 1);
    }
    thxtest::useTheme(false);
}

// A duration column under an h:mm header counts in minutes and reads its 1:05 as an hour and five
// minutes: its card says so under the source unit, as the review does, in both languages.
TEST(ImportWizard, TheCardOfADurationColumnSaysHowItReadsItsTimes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    Files files;
    // The pattern in the header says how the texts are built, so the same kind of values as in the
    // season's log needs no unit from the user here.
    std::string cells = row(1, inl("A1", "Datum") + inl("B1", "Tauchzeit (h:mm)") + inl("C1", "Tiefe (m)"));
    const std::vector<std::pair<const char*, const char*>> dives = {{"2024-06-01", "0:45"}, {"2024-06-02", "1:05"}};
    int n = 2;
    for (const auto& [date, duration] : dives) {
        cells += row(n, inl(at('A', n), date) + inl(at('B', n), duration) + num(at('C', n), "18"));
        ++n;
    }
    thxtest::TestWorkbook book;
    book.sheets.push_back({"Log", thxtest::sheetXml(cells), ""});
    const QString workbook = writeFile(dir, QStringLiteral("log.xlsx"), thxtest::buildXlsx(book));
    struct Look {
        bool german;
        bool dark;
        const char* name;
        const char* card;
        const char* review;
    };
    const Look looks[] = {
        {true, false, "de", "Zeiten wie 1:05 als Stunden und Minuten gelesen (1 h 5 min)",
         "„Tauchzeit (h:mm)“: Zeiten wie 1:05 als Stunden und Minuten gelesen (1 h 5 min)"},
        {false, false, "en", "Times such as 1:05 read as hours and minutes (1 h 5 min)",
         "“Tauchzeit (h:mm)”: times such as 1:05 read as hours and minutes (1 h 5 min)"},
        {true, true, "de_dark", "Zeiten wie 1:05 als Stunden und Minuten gelesen (1 h 5 min)",
         "„Tauchzeit (h:mm)“: Zeiten wie 1:05 als Stunden und Minuten gelesen (1 h 5 min)"},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        thxtest::useTheme(look.dark);
        ImportWizard wizard(thxtest::snapshot(), Strings(look.german), [](Json) -> QCoro::Task<void> { co_return; });
        wizard.chooseOpenFile = files.opener();
        wizard.resize(900, 900);
        wizard.show();
        (*files.open)[QStringLiteral("xlsx")] = workbook;
        clickAndWait(wizard, button(wizard, "import_choose"));
        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 1) << errorText(wizard).toStdString();
        auto cards = wizard.findChildren<MappingCard*>("mapping_card");
        ASSERT_EQ(cards.size(), 3);
        for (MappingCard* card : cards) card->setExpanded(true);
        EXPECT_EQ(cards[1]->value().target, QStringLiteral("duration_s"));
        // The unit reads minutes although the texts are hours and minutes. That could be misread,
        // which is why the card spells the reading out beside it.
        EXPECT_EQ(cards[1]->findChild<QLineEdit*>("mapping_unit")->text(), QStringLiteral("min"));
        EXPECT_EQ(visibleTexts(*cards[1], "mapping_elapsed_reading"), QStringList{QString::fromUtf8(look.card)});
        // The depth reads no times: its card says nothing of them.
        EXPECT_TRUE(visibleTexts(*cards[2], "mapping_elapsed_reading").isEmpty());
        QApplication::processEvents();
        for (auto* scroll : wizard.findChildren<QScrollArea*>())
            if (scroll->isVisible())
                scroll->ensureWidgetVisible(cards[1]->findChild<QLabel*>("mapping_elapsed_reading"));
        picture(wizard, QStringLiteral("import_mapping_elapsed_") + look.name);

        clickAndWait(wizard, button(wizard, "import_primary"));
        ASSERT_EQ(wizard.step(), 2) << errorText(wizard).toStdString();
        EXPECT_EQ(visibleTexts(wizard, "import_elapsed_reading"), QStringList{QString::fromUtf8(look.review)});
        std::vector<std::int64_t> seconds;
        for (const Json& d : wizard.preview()->plan.at("dives")) seconds.push_back(d.at("dive").at("duration_s"));
        // Had the unit "min" been applied to the part before the colon, 1:05 would be 65 seconds.
        // The plan holds 3900, so the header's pattern decides.
        EXPECT_EQ(seconds, (std::vector<std::int64_t>{2700, 3900}));
    }
    thxtest::useTheme(false);
}

// The review's rows are shaped once: a new width only breaks their lines again, so a window
// resized over a list of long rows lays none of their texts out anew, and each width gives the
// height that a list laid out first at that width gives. Lines are cut to the width, long words
// between their letters.
TEST(ImportWizard, TheReviewRowsAreShapedOnceWhateverTheWidth) {
    std::vector<ImportRowList::Row> rows;
    for (int i = 0; i < ImportWizard::kListedRows; ++i) {
        // The numbers shift with the row and the word, so neighbouring rows have different texts.
        // Each site grows to at least 280 characters, enough to need several lines at the narrow
        // widths.
        QString site;
        for (int w = 0; site.size() < 280; ++w) site += QStringLiteral("Riffkante%1 ").arg((i + w) % 97);
        // Every tenth row ends in a word of 120 letters without a break, which has to be cut
        // between its letters to fit.
        if (i % 10 == 3) site += QString(120, u'x');
        // Every third row is invalid and has a message under its title; the others have only the
        // title. Both kinds of height are therefore mixed in the list.
        rows.push_back({i % 3 ? QStringLiteral("ready") : QStringLiteral("invalid"),
                        QStringLiteral("Row %1 · 2024-06-01 ").arg(i + 2) + site,
                        i % 3 ? QString() : QStringLiteral("The value is not a valid number.")});
    }
    ImportRowList list;
    list.setRows(rows);
    const int first = list.heightForWidth(640);
    const int shaped = list.textsShaped();
    // A row has at most two texts, the title and the message, so shaping each once cannot go
    // beyond twice the number of rows.
    EXPECT_LE(shaped, 2 * int(rows.size()));
    std::vector<std::pair<int, int>> heights;
    // The widths run from 180 to 994 in steps of 37. The count of shaped texts must not move over
    // all of them, which a list that lays its texts out again for each width would fail.
    for (int width = 180; width <= 1000; width += 37) heights.emplace_back(width, list.heightForWidth(width));
    EXPECT_EQ(list.textsShaped(), shaped);
    // Asking for the first width again gives the first height, so no width leaves traces that
    // change a later answer.
    EXPECT_EQ(list.heightForWidth(640), first);
    for (std::size_t i = 0; i < heights.size(); ++i) {
        // A new list per width gives the reference: reusing the shaped texts may save work but
        // must not change the height. The next check adds that a wider list is never taller than a
        // narrower one.
        ImportRowList fresh;
        fresh.setRows(rows);
        EXPECT_EQ(fresh.heightForWidth(heights[i].first), heights[i].second) << heights[i].first;
        if (i > 0) EXPECT_LE(heights[i].second, heights[i - 1].second) << heights[i].first;
    }
    // Guards against heights that ignore the width: the list at 180 must be more than three times
    // as tall as at 994.
    EXPECT_GT(heights.front().second, 3 * heights.back().second);

    // Narrow and wide, in pictures to look at: every line within the list's width.
    rows.resize(8);
    for (const int width : {260, 700}) {
        ImportRowList shown;
        shown.setRows(rows);
        shown.resize(width, shown.heightForWidth(width));
        thxtest::savePicture(shown, QStringLiteral("import_rows_%1").arg(width));
    }
}
