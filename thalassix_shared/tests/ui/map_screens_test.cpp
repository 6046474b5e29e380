// The map screens on the offscreen platform: the error sentences, the dialog frame, the region
// package dialog against the included copy and the test web host, the catalog search dialog
// against the fixture catalog, the personal site editor, and the map page's lists, layouts and
// dialog routing.

#include "ui_fixtures.h"

#include "account/service_transport.h"
#include "catalog_endpoints.h"
#include "core/errors.h"
#include "http_client/http_client.h"
#include "map/map_store.h"
#include "map/region.h"
#include "map/region_package_manager.h"
#include "region_package_endpoints.h"
#include "local_service.h"
#include "test_support.h"
#include "ui/map/catalog_search_dialog.h"
#include "ui/map/map_dialog.h"
#include "ui/map/map_error_text.h"
#include "ui/map/map_page.h"
#include "ui/map/package_dialog.h"
#include "ui/map/place_details.h"
#include "ui/map/site_editor.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <set>

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace map_screens_test {
namespace {

using namespace thalassix;
using thxtest::runTask;
using thxtest::waitUntil;

// Wraps an error in an exception_ptr without a throw and catch. The pointer keeps the static type
// E, and the table below relies on that: the same text must lead to different sentences depending
// on the exception type.
template <typename E>
std::exception_ptr failure(E error) {
    return std::make_exception_ptr(std::move(error));
}

// Reads a label as the diver would see it: a label that is missing or hidden within root gives an
// empty string, so comparing with a sentence checks text and visibility at once. Visibility is
// judged relative to root, so root itself need not be on screen.
QString visibleText(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label && label->isVisibleTo(&root) ? label->text() : QString();
}

// The same visibility rule as visibleText, for widgets of other kinds. A name that is not found
// counts as not shown, so a renamed object name has to be changed here too or the negative checks
// lose their meaning.
bool shown(QWidget& root, const char* name) {
    auto* widget = root.findChild<QWidget*>(QString::fromLatin1(name));
    return widget && widget->isVisibleTo(&root);
}

// ---- error sentences ----

TEST(MapErrorText, EveryCodeNetworkFailuresAndTheGenericSentence) {
    // Sentences shared by several codes are named once; the ones used by a single code are written
    // out in the table.
    const QString network = QStringLiteral("The online source is currently unavailable. Saved data remains available.");
    const QString generic =
        QStringLiteral("The operation could not be completed. Check the fields and account binding.");
    const QString package = QStringLiteral(
        "The region package is incomplete or damaged. Download again or activate the included starter package.");
    const QString account = QStringLiteral("The account binding changed. Open this view again.");
    // Pairs an error with its English sentence. Both the exception type and its text matter:
    // "account_changed" gives the account sentence as an AccountHttpException, but the generic one
    // as a plain runtime_error further down. A validation code without a sentence of its own and
    // an empty exception_ptr also end in the generic sentence.
    const std::vector<std::pair<std::exception_ptr, QString>> cases{
        {failure(DataValidationException(QStringLiteral("map_cancelled"))),
         QStringLiteral("Cancelled. Downloaded parts are retained for resuming.")},
        {failure(DataValidationException(QStringLiteral("invalid_coordinates"))),
         QStringLiteral("Enter both latitude (−90 to 90) and longitude (−180 to 180).")},
        {failure(DataValidationException(QStringLiteral("invalid_sighting_count"))),
         QStringLiteral("Count must be a whole number from 1 to 100000.")},
        {failure(DataValidationException(QStringLiteral("duplicate_buddy"))), QStringLiteral("Enter each buddy once.")},
        {failure(DataValidationException(QStringLiteral("too_many_buddies"))),
         QStringLiteral("At most 20 buddy names per dive.")},
        {failure(DataValidationException(QStringLiteral("too_many_sightings"))),
         QStringLiteral("At most 50 sightings per dive.")},
        {failure(DataValidationException(QStringLiteral("map_dive_missing"))),
         QStringLiteral("The associated dive is no longer available.")},
        // A map change that finds the logbook full meets the places' own bound.
        {failure(DataValidationException(QStringLiteral("logbook_full"))),
         QStringLiteral("No room left in the logbook's backup: it carries at most 20 MiB of places, sightings and "
                        "buddies (150 MiB in all). The change was not saved. Remove places or sightings, or shorten "
                        "their notes, to make room; removing always works.")},
        {failure(DataValidationException(QStringLiteral("record_changed"))),
         QStringLiteral("This dive changed in the meantime. Reload the current state and review your entries.")},
        {failure(DataValidationException(QStringLiteral("invalid_account_binding"))), account},
        {failure(AccountHttpException(QStringLiteral("account_changed"), 409, QStringLiteral("/sync/push"))), account},
        {failure(DataValidationException(QStringLiteral("map_package_checksum"))), package},
        {failure(DataValidationException(QStringLiteral("map_package_incomplete"))), package},
        {failure(DataValidationException(QStringLiteral("invalid_map_package"))), package},
        {failure(DataValidationException(QStringLiteral("map_package_busy"))),
         QStringLiteral("A package operation is already running.")},
        {failure(DataValidationException(QStringLiteral("invalid_map_text"))),
         QStringLiteral("Please check the required fields.")},
        {failure(DataValidationException(QStringLiteral("map_download_failed"))), network},
        {failure(DataValidationException(QStringLiteral("species_source_unavailable"))), network},
        {failure(platform::HttpClientException(QStringLiteral("no answer in time"), QStringLiteral("https://x"))),
         network},
        {failure(TransportFailure(QStringLiteral("refused"), QNetworkReply::ConnectionRefusedError)), network},
        {failure(DataValidationException(QStringLiteral("catalog_unavailable"))), generic},
        {failure(std::runtime_error("account_changed")), generic},
        {failure(FormatError(QStringLiteral("invalid_json"))), generic},
        {std::exception_ptr(), generic},
    };
    // The second argument chooses the language: false is English, true is German.
    for (const auto& [error, english] : cases) EXPECT_EQ(mapErrorText(error, false), english);
    // German is sampled with one specific code and the generic fallback; the full table above is
    // checked in English.
    EXPECT_EQ(mapErrorText(failure(DataValidationException(QStringLiteral("map_package_busy"))), true),
              QStringLiteral("Ein Paketvorgang läuft bereits."));
    EXPECT_EQ(mapErrorText(failure(std::runtime_error("x")), true),
              QStringLiteral("Der Vorgang konnte nicht abgeschlossen werden. Angaben und Kontozuordnung prüfen."));
}

// ---- dialog frame ----

TEST(MapDialogFrame, ClosableCrossAndHeightWithinLimits) {
    // The parent is 1200 by 1000, so it leaves plenty of room around both dialogs. It is not shown
    // itself; a dialog is a window of its own and can be visible without it.
    QWidget window;
    window.resize(1200, 1000);
    auto* small = new QLabel(QStringLiteral("One line"));
    MapDialog shortDialog(QStringLiteral("Short"), small, false, &window);
    shortDialog.show();
    // The third constructor argument decides whether the dialog may be closed by the diver. When
    // it is false the cross stays in place but is disabled, and reject(), which is also where
    // Escape ends up in a QDialog, must have no effect.
    EXPECT_FALSE(shortDialog.findChild<QToolButton*>("map_dialog_close")->isEnabled());
    shortDialog.reject();
    EXPECT_TRUE(shortDialog.isVisible());  // not closable: it stays
    // One line of content must give a low dialog, not one stretched towards the height limit.
    EXPECT_LT(shortDialog.height(), 200);
    EXPECT_LE(shortDialog.width(), MapDialog::kMaxWidth);

    auto* list = new QWidget;
    auto* column = new QVBoxLayout(list);
    // Eighty stacked labels are far taller than the limit, so the dialog has to stop growing and
    // hold the rest back.
    for (int i = 0; i < 80; ++i) column->addWidget(new QLabel(QStringLiteral("Dive %1").arg(i)));
    MapDialog longDialog(QStringLiteral("Long"), list, true, &window);
    longDialog.show();
    // Equality, not "at most": with this much content the height must land exactly on the limit.
    EXPECT_EQ(longDialog.height(), MapDialog::kMaxHeight);
    EXPECT_TRUE(longDialog.findChild<QToolButton*>("map_dialog_close")->isEnabled());
    longDialog.findChild<QToolButton*>("map_dialog_close")->click();
    EXPECT_FALSE(longDialog.isVisible());
}

// ---- region package dialog ----

class PackageDialogTest : public ::testing::Test {
protected:
    // Serves the package ZIP from the source tree on a loopback host, at the path the manager will
    // ask for. The host has to run before the settings are filled, because its origin goes into
    // both the settings and the package spec.
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        QFile zip(QStringLiteral(THX_REGION_PACKAGE_DIR "/") + builtinMapPackageSpec().id + QStringLiteral(".zip"));
        ASSERT_TRUE(zip.open(QIODevice::ReadOnly));
        host_ = std::make_unique<thxservice::RegionPackageEndpoints>(mapPackageZipPath(builtinMapPackageSpec().id),
                                                                     zip.readAll());
        ASSERT_TRUE(host_->running());
        MapPackageSettings settings;
        settings.webOrigin = host_->origin();
        // The manager is told which hosts it may load from; the test host answers on the loopback
        // address, so that address has to be listed.
        settings.allowedHosts = {QStringLiteral("127.0.0.1")};
        // The packages folder lies in the fixture's temporary directory. GoogleTest builds a new
        // fixture for each test, so a test starts with nothing installed and the first state reads
        // "Not activated yet".
        manager_ = std::make_shared<MapPackageManager>(dir_.filePath(QStringLiteral("map-packages")),
                                                       builtinMapPackageSpec(host_->origin()), settings);
    }

    // Returns the dialog once its first look at the package folder is over; before that the state
    // line and the buttons are not settled. The wait uses EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    std::unique_ptr<PackageDialog> open(bool german = false) {
        auto dialog = std::make_unique<PackageDialog>(manager_, german);
        dialog->show();
        EXPECT_TRUE(waitUntil([&] { return !dialog->checking(); }));
        return dialog;
    }
    // Clicks an action and waits until it ended.
    void act(PackageDialog& dialog, const char* button) {
        // The click must set running() before it returns, otherwise the wait below would end at
        // once and the caller would read the old state. The wait allows 30 seconds, as a whole
        // package is unpacked or loaded.
        dialog.findChild<QPushButton*>(QString::fromLatin1(button))->click();
        ASSERT_TRUE(waitUntil([&] { return !dialog.running(); }, 30000));
    }

    // Members are destroyed in reverse order: the manager first, then the host, and the temporary
    // folder last, so the folder is still there while the manager goes away.
    QTemporaryDir dir_;
    std::unique_ptr<thxservice::RegionPackageEndpoints> host_;
    std::shared_ptr<MapPackageManager> manager_;
};

// Walks the dialog through install and removal and back to its first state. In between it checks
// that a running operation locks the dialog: the cross is disabled, the install button hidden and
// reject() refused.
TEST_F(PackageDialogTest, InstallsRemovesAndCannotBeClosedWhileRunning) {
    auto dialog = open();
    EXPECT_EQ(visibleText(*dialog, "package_state"), QStringLiteral("Not activated yet"));
    EXPECT_FALSE(shown(*dialog, "package_remove"));
    thxtest::savePicture(*dialog, QStringLiteral("package_dialog_en"));

    // Collects the distinct values of the bar. It must be connected before the click, or early
    // steps would be missed; a bar that jumps to one value and stays there leaves a set of size 1
    // and fails the check below.
    std::set<int> values;
    auto* bar = dialog->findChild<QProgressBar*>("package_progress");
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) { values.insert(v); });
    // Clicked directly instead of through act(), because act() would wait for the end and the
    // locked state during the run could not be looked at.
    dialog->findChild<QPushButton*>("package_install")->click();
    ASSERT_TRUE(dialog->running());
    EXPECT_FALSE(dialog->findChild<QToolButton*>("map_dialog_close")->isEnabled());
    EXPECT_FALSE(shown(*dialog, "package_install"));
    // Refused while the operation runs, as for the dialog built as not closable in the frame test.
    dialog->reject();
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_TRUE(waitUntil([&] { return !dialog->running(); }, 30000));
    EXPECT_GE(values.size(), 2u);  // the bar moved
    EXPECT_EQ(visibleText(*dialog, "package_state"), QStringLiteral("Available offline"));
    EXPECT_TRUE(shown(*dialog, "package_remove"));
    EXPECT_FALSE(shown(*dialog, "package_error"));

    // Removing must bring back the same state line and the same missing remove button as before
    // the install.
    act(*dialog, "package_remove");
    EXPECT_EQ(visibleText(*dialog, "package_state"), QStringLiteral("Not activated yet"));
    EXPECT_FALSE(shown(*dialog, "package_remove"));
}

TEST_F(PackageDialogTest, TheSizesLineNamesTheIncludedPackageAsItShips) {
    // The ZIP that is served and the five files that are installed, in megabytes with two decimals.
    const QFileInfo zip(QStringLiteral(THX_REGION_PACKAGE_DIR "/") + builtinMapPackageSpec().id +
                        QStringLiteral(".zip"));
    // Adds up the sizes from the spec, so the expected text follows the package when its files
    // change.
    std::int64_t contents = 0;
    for (const auto& file : builtinMapPackageSpec().files) contents += file.size;
    // The dialog is opened once in each language; the numbers are the same and the decimal sign
    // and wording differ.
    for (const bool german : {false, true}) {
        auto dialog = open(german);
        // Decimal megabytes, one million bytes each, rounded to two places. For example 12345678
        // bytes become "12.35" in English and "12,35" in German.
        auto mb = [&](std::int64_t bytes) {
            QString text = QString::number(double(bytes) / 1e6, 'f', 2);
            return german ? text.replace(QLatin1Char('.'), QLatin1Char(',')) : text;
        };
        // The package date is spelled out in both sentences, in the form of each language, so a
        // package with another date needs both texts changed.
        const QString expected = german ? QStringLiteral("Startpaket · Stand 08.10.2026 · %1 MB ZIP / %2 MB Inhalte")
                                        : QStringLiteral("Starter package · 8 Oct 2026 · %1 MB ZIP / %2 MB contents");
        // The sizes line is searched among the texts of the dialog's labels and must match one of
        // them completely. On failure the message lists the texts found, which shows at once what
        // differs.
        QStringList lines;
        for (const auto* label : dialog->findChildren<QLabel*>()) lines << label->text();
        EXPECT_TRUE(lines.contains(expected.arg(mb(zip.size()), mb(contents))))
            << lines.join(QLatin1Char('\n')).toStdString();
    }
}

// Covers the way from a cancelled run to a finished one in the same dialog, with the German texts.
TEST_F(PackageDialogTest, CancelKeepsPartsAndTheNextRunResumes) {
    auto dialog = open(true);
    dialog->findChild<QPushButton*>("package_install")->click();
    ASSERT_TRUE(dialog->running());
    // The test does not wait between the two clicks, so the cancel meets a run that has only just
    // begun.
    dialog->findChild<QPushButton*>("package_cancel")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->running(); }, 30000));
    // Cancelling is reported in the error line although nothing went wrong, because the diver
    // needs to know that the loaded parts are kept.
    EXPECT_EQ(visibleText(*dialog, "package_error"),
              QStringLiteral("Vorgang abgebrochen. Bereits geladene Teile bleiben zum Fortsetzen erhalten."));
    // The state line differs from "not activated": partial data is there, and the install button
    // comes back so that the run can go on.
    EXPECT_EQ(visibleText(*dialog, "package_state"), QStringLiteral("Teilweise geladen · Fortsetzen möglich"));
    EXPECT_TRUE(shown(*dialog, "package_install"));
    // The second run must complete the package and also clear the cancel message of the first.
    act(*dialog, "package_install");
    EXPECT_EQ(visibleText(*dialog, "package_state"), QStringLiteral("Offline verfügbar"));
    EXPECT_FALSE(shown(*dialog, "package_error"));
}

// Lets one download fail and repeats it with the same dialog and the same manager, so what the
// first attempt left behind is there for the second.
TEST_F(PackageDialogTest, DownloadFailureShowsTheNetworkSentenceAndTheNextDownloadResumes) {
    auto dialog = open();
    // Applies to one answer: the first download below fails with the network sentence, the second
    // goes through.
    host_->cutNext();
    act(*dialog, "package_download");
    EXPECT_EQ(visibleText(*dialog, "package_error"),
              QStringLiteral("The online source is currently unavailable. Saved data remains available."));
    // The argument true means the dark theme. It is set back right after the picture, so that what
    // follows is drawn in the light theme again.
    thxtest::useTheme(true);
    thxtest::savePicture(*dialog, QStringLiteral("package_dialog_failed_dark"));
    thxtest::useTheme(false);
    act(*dialog, "package_download");
    EXPECT_EQ(visibleText(*dialog, "package_state"), QStringLiteral("Available offline"));
    // Both attempts must have reached the host; a single request would mean that one of them was
    // settled without the network.
    EXPECT_GE(host_->requests().size(), 2);
}

// ---- catalog search dialog ----

class CatalogDialogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service_.running()); }
    // Hands the dialog a factory for its search, not a finished object. The address is captured by
    // value because the dialog may call the factory after this function has returned.
    std::unique_ptr<MapCatalogSearchDialog> open(bool german = false) {
        const QString base = service_.baseUrl();
        auto dialog = std::make_unique<MapCatalogSearchDialog>(
            german, [base] { return std::make_unique<MapCatalogSearch>(base); });
        dialog->show();
        return dialog;
    }
    // Replaces the text by real key presses, as a diver would. Each letter is a change of its own,
    // so "reef" tells the dialog of four changes, which is what the debounce has to cope with.
    void type(MapCatalogSearchDialog& dialog, const QString& text) {
        auto* field = dialog.findChild<QLineEdit*>("catalog_query");
        field->selectAll();
        QTest::keyClicks(field, text);
    }
    // Subtracts the entry for "Load more", which stays in the list even without sites: a list of
    // five sites has count 6, and a list with that entry alone gives 0.
    static int results(MapCatalogSearchDialog& dialog) {
        // The sites; the last entry holds "Load more".
        return dialog.findChild<QListWidget*>("catalog_results")->count() - 1;
    }

    // The endpoints are built on the service, so the service has to be declared first; it is then
    // also destroyed last.
    thxservice::LocalService service_;
    thxservice::CatalogEndpoints catalog_{service_};
};

// Follows one search from typing to picking: nothing is sent while typing, Return starts the
// search, the second page is added below the first, and a click on a site ends the dialog.
TEST_F(CatalogDialogTest, SearchesLoadsMoreAndPicksASite) {
    auto dialog = open();
    type(*dialog, QStringLiteral("reef"));
    EXPECT_EQ(catalog_.requests(), 0);  // nothing is sent before the first search
    // Typing before the first search must not start the timer either, or a search would follow by
    // itself.
    EXPECT_FALSE(dialog->debouncePending());
    QTest::keyClick(dialog->findChild<QLineEdit*>("catalog_query"), Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !dialog->loading(); }));
    // The first page brings five of the seven matching sites. The summary counts the five that are
    // loaded.
    EXPECT_EQ(results(*dialog), 5);
    EXPECT_EQ(visibleText(*dialog, "catalog_summary"), QStringLiteral("5 results · Sharm el-Sheikh"));
    ASSERT_TRUE(shown(*dialog, "catalog_more"));
    // "Load more" stands in the list, right after its last entry.
    {
        auto* list = dialog->findChild<QListWidget*>("catalog_results");
        auto* more = dialog->findChild<QPushButton*>("catalog_more");
        // The button must be a child of the list's viewport; next to the list it would not scroll
        // along with the sites. The position below is then measured in the viewport's own
        // coordinates for both.
        ASSERT_TRUE(list->viewport()->isAncestorOf(more));
        // Item 4 is the fifth and last site of the first page.
        const QRect last = list->visualItemRect(list->item(4));
        const QPoint top = more->mapTo(list->viewport(), QPoint(0, 0));
        // A QRect's bottom() is its last pixel row, so a button directly below starts at bottom()
        // + 1. Up to 16 pixels are allowed for the spacing around it.
        EXPECT_GE(top.y(), last.bottom());
        EXPECT_LE(top.y(), last.bottom() + 16);
        thxtest::savePicture(*dialog, QStringLiteral("catalog_dialog_more_en"));
    }
    dialog->findChild<QPushButton*>("catalog_more")->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog->loading(); }));
    // Five sites of the first page plus two of the second: the new page is appended and does not
    // replace the first. With nothing left to load the button goes.
    EXPECT_EQ(results(*dialog), 7);
    EXPECT_FALSE(shown(*dialog, "catalog_more"));
    thxtest::savePicture(*dialog, QStringLiteral("catalog_dialog_en"));

    auto* list = dialog->findChild<QListWidget*>("catalog_results");
    // Emits the list's signal for the second site instead of clicking at a position. Picking
    // closes the dialog, and the choice is read from chosen() afterwards.
    list->itemClicked(list->item(1));
    EXPECT_FALSE(dialog->isVisible());
    ASSERT_TRUE(dialog->chosen().has_value());
    EXPECT_EQ(dialog->chosen()->name(), "Yolanda Reef");
}

// Two kinds of failure while loading more are told apart: one that passes leaves the list usable,
// one that makes the list outdated empties it.
TEST_F(CatalogDialogTest, ChangedSnapshotOrExpiredCursorEmptiesTheListAndOtherFailuresKeepIt) {
    auto dialog = open(true);
    type(*dialog, QStringLiteral("reef"));
    // Runs the search task to its end, so no extra wait for loading() is needed.
    runTask(dialog->search());
    ASSERT_EQ(results(*dialog), 5);
    thxtest::useTheme(true);
    thxtest::savePicture(*dialog, QStringLiteral("catalog_dialog_more_de_dark"));
    thxtest::useTheme(false);

    // One answer fails as unavailable. The argument true asks for the next page; its failure must
    // keep the five sites and the button, so that the diver can simply try again.
    catalog_.breakNext(thxservice::CatalogEndpoints::Fault::Unavailable);
    runTask(dialog->search(true));
    EXPECT_EQ(visibleText(*dialog, "catalog_error"),
              QStringLiteral("Die Onlinequelle ist gerade nicht verfügbar. Offlinepakete bleiben nutzbar."));
    EXPECT_EQ(results(*dialog), 5);
    EXPECT_TRUE(shown(*dialog, "catalog_more"));

    catalog_.setSnapshot(QStringLiteral("fixture-2"));  // the cursor of the old state now answers 409
    runTask(dialog->search(true));
    EXPECT_EQ(visibleText(*dialog, "catalog_error"),
              QStringLiteral("Der Katalog wurde aktualisiert. Suche erneut starten."));
    // Sites of the old catalog state must not stay, since the next page could no longer be joined
    // to them. The button goes too, because its cursor has lost its meaning.
    EXPECT_EQ(results(*dialog), 0);
    EXPECT_FALSE(shown(*dialog, "catalog_more"));
    thxtest::useTheme(true);
    thxtest::savePicture(*dialog, QStringLiteral("catalog_dialog_changed_de_dark"));
    thxtest::useTheme(false);
}

// Checks the two guards around searching while typing: the debounce that merges changes into one
// search, and the check that drops an answer when the query has moved on or the dialog is closed.
TEST_F(CatalogDialogTest, ChangesSearchAgainAfterTheDebounceAndStaleAnswersShowNothing) {
    auto dialog = open();
    type(*dialog, QStringLiteral("reef"));
    runTask(dialog->search());
    ASSERT_EQ(results(*dialog), 5);

    // After the first search, a change clears the list and waits 450 ms before it searches.
    dialog->findChild<QPushButton*>("catalog_wrecks")->click();
    EXPECT_TRUE(dialog->debouncePending());
    // Takes the timer by type, without a name, so the debounce timer has to be the one that this
    // lookup finds.
    EXPECT_EQ(dialog->findChild<QTimer*>()->interval(), MapCatalogSearchDialog::kDebounceMs);
    EXPECT_EQ(results(*dialog), 0);
    EXPECT_EQ(visibleText(*dialog, "catalog_summary"), QStringLiteral("0 results · Sharm el-Sheikh"));
    EXPECT_TRUE(shown(*dialog, "catalog_none"));
    // Counts from here, so that the one request of the debounced search can be told from those
    // before it.
    const int before = catalog_.requests();
    // Ends the waiting time by hand; the test does not have to sleep for it.
    dialog->fireDebounce();
    ASSERT_TRUE(waitUntil([&] { return !dialog->loading(); }));
    EXPECT_EQ(catalog_.requests(), before + 1);
    EXPECT_EQ(results(*dialog), 2);  // the wreck reefs

    // A slow answer overtaken by a change shows nothing.
    catalog_.delayNext(1500);
    // The task is kept and not waited for yet. The search is already under way when the typing
    // below changes the query, so its answer, held back by 1500 ms, belongs to an old query.
    auto slow = dialog->search();
    type(*dialog, QStringLiteral("thistle"));
    runTask(std::move(slow), 20000);
    EXPECT_EQ(results(*dialog), 0);
    // An overtaken answer is not a failure: no error is shown, and the loading state must not be
    // left standing.
    EXPECT_FALSE(dialog->error().has_value());
    EXPECT_FALSE(dialog->loading());

    // A dialog closed while its search runs answers nothing.
    catalog_.delayNext(1500);
    auto closing = dialog->search();
    dialog->reject();
    // The task is still run to its end after the dialog was closed, so that it finishes while the
    // dialog object exists.
    runTask(std::move(closing), 20000);
    EXPECT_FALSE(dialog->chosen().has_value());
    EXPECT_EQ(results(*dialog), 0);
}

// ---- personal site editor ----

TEST(SiteEditorTest, FieldsCoordinatesAndFailures) {
    // Both are shared pointers because the save function is handed to the editors and copied on
    // the way. The test still sees each call in saved and can choose the next result through
    // outcome.
    auto saved = std::make_shared<std::vector<Json>>();
    auto outcome = std::make_shared<std::exception_ptr>();
    const auto save = [saved, outcome](Json fields) -> QCoro::Task<void> {
        // Recorded before a possible refusal, so a refused save counts as a call too. The
        // exception raised next is stored in the task and reaches the editor when it waits for it.
        saved->push_back(fields);
        if (*outcome) std::rethrow_exception(*outcome);
        co_return;
    };
    {
        // Without a site the editor creates a new one.
        SiteEditor editor(false, std::nullopt, save);
        editor.show();
        editor.findChild<QLineEdit*>("site_name")->setText(QStringLiteral("House reef"));
        // The spaces and the decimal comma are on purpose: " 27,5 " has to arrive as the number
        // 27.5.
        editor.findChild<QLineEdit*>("site_latitude")->setText(QStringLiteral(" 27,5 "));
        editor.findChild<QLineEdit*>("site_longitude")->setText(QStringLiteral("34.25"));
        editor.findChild<QPushButton*>("site_feature_shore")->click();
        editor.findChild<QPushButton*>("site_feature_wreck")->click();
        const Json fields = editor.fields();
        // A new site has neither an id nor a base to compare with; both are sent when an existing
        // site is edited, as the second half shows.
        EXPECT_FALSE(fields.contains("id"));
        EXPECT_FALSE(fields.contains("_expected_base"));
        EXPECT_EQ(fields["latitude"], Json(27.5));
        EXPECT_EQ(fields["longitude"], Json(34.25));
        EXPECT_EQ(fields["features"], Json::array({"shore", "wreck"}));
        thxtest::savePicture(editor, QStringLiteral("site_editor_en"));

        // The degree sign makes the text unreadable as a number, so the editor must stop by
        // itself: the save function is not called and saved stays empty.
        editor.findChild<QLineEdit*>("site_latitude")->setText(QStringLiteral("27.5°"));
        runTask(editor.save());
        EXPECT_TRUE(saved->empty());
        EXPECT_EQ(visibleText(editor, "site_error"), QStringLiteral("Enter coordinates as decimal numbers."));

        // 95 is a readable number but lies outside −90 to 90. The save function is set to refuse
        // with the matching code, and the editor has to turn that into the range sentence.
        editor.findChild<QLineEdit*>("site_latitude")->setText(QStringLiteral("95"));
        *outcome = failure(DataValidationException(QStringLiteral("invalid_coordinates")));
        runTask(editor.save());
        EXPECT_EQ(visibleText(editor, "site_error"),
                  QStringLiteral("Enter both latitude (−90 to 90) and longitude (−180 to 180)."));
        // After a refusal the dialog stays open with the entries kept, so nothing has to be typed
        // again.
        EXPECT_TRUE(editor.isVisible());
        EXPECT_EQ(editor.findChild<QLineEdit*>("site_name")->text(), QStringLiteral("House reef"));
    }
    {
        // A stored site without coordinates. Its features are given both as text and as an array,
        // as one complete record; the base token below is worked out from that record.
        const Json site{{"id", "3b7c2a4e-1f0d-4c55-9a61-2f1e0c9d8b7a"},
                        {"name", "Old jetty"},
                        {"region", "Naama"},
                        {"latitude", nullptr},
                        {"longitude", nullptr},
                        {"description", ""},
                        {"features_json", "[\"other\",\"reef\"]"},
                        {"features", Json::array({"other", "reef"})},
                        {"updated_at", "2026-01-01T00:00:00.000Z"},
                        {"revision", 2},
                        {"deleted_at", nullptr}};
        SiteEditor editor(true, site, save);
        editor.show();
        *outcome = nullptr;
        // Adds a feature to the stored ones: "other" and "reef" must still be there afterwards.
        editor.toggleFeature("wreck");
        const Json fields = editor.fields();
        EXPECT_EQ(fields["id"], site["id"]);
        // The token stands for the site as it was when the editor opened. It is compared with one
        // computed from the untouched record, so the toggled feature must not have changed it.
        EXPECT_EQ(fields["_expected_base"], Json(mapSiteToken(site)));
        // Empty coordinate fields go back as null. Zero would be a real place.
        EXPECT_TRUE(fields["latitude"].is_null());
        EXPECT_EQ(fields["features"], Json::array({"other", "reef", "wreck"}));
        thxtest::useTheme(true);
        thxtest::savePicture(editor, QStringLiteral("site_editor_de_dark"));
        thxtest::useTheme(false);
        *outcome = failure(std::runtime_error("account_changed"));
        // The text of a plain runtime_error is not taken as an error code, so the generic sentence
        // appears here and not the one about the account.
        runTask(editor.save());
        EXPECT_EQ(visibleText(editor, "site_error"),
                  QStringLiteral("Der Vorgang konnte nicht abgeschlossen werden. Angaben und Kontozuordnung prüfen."));
        *outcome = nullptr;
        // The same editor can save again after a failure, and success closes it.
        runTask(editor.save());
        EXPECT_FALSE(editor.isVisible());
    }
}

// An error line makes the site editor grow: Save stays in full view and nothing scrolls.
TEST(SiteEditorTest, AnErrorLineGrowsTheDialog) {
    // One pass for each theme, and with it one for each language: the light pass is German and the
    // dark one English, which the picture names at the end follow.
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        QWidget window;
        window.resize(1200, 1000);
        window.show();
        // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
        // exception is then kept in the task; without it the call itself would throw.
        const auto refuse = [](Json) -> QCoro::Task<void> {
            throw DataValidationException(QStringLiteral("invalid_coordinates"));
            co_return;
        };
        SiteEditor editor(!dark, std::nullopt, refuse, &window);
        editor.show();
        auto* scroll = editor.findChild<QScrollArea*>("map_dialog_scroll");
        // A scroll bar whose maximum is 0 has nothing to scroll, so the whole content fits.
        const auto nothingScrolls = [scroll] { return scroll->verticalScrollBar()->maximum() == 0; };
        // The height is measured only after the layout has settled, otherwise normal growth after
        // opening could pass for growth caused by the error line.
        ASSERT_TRUE(thxtest::waitUntil(nothingScrolls, 10000));
        const int opened = editor.height();
        runTask(editor.save());
        ASSERT_TRUE(editor.findChild<QLabel*>("site_error")->isVisible());
        // Both conditions are awaited together, because the new size arrives through the event
        // loop: the dialog must be higher than before and again show its whole content.
        EXPECT_TRUE(thxtest::waitUntil([&] { return editor.height() > opened && nothingScrolls(); }, 10000));
        auto* saveButton = editor.findChild<QPushButton*>("site_save");
        // Maps the lower right corner of Save into the visible part of the scroll area. A corner
        // within the viewport's width and height means the button is not cut off at the right or
        // at the bottom.
        const QPoint corner = saveButton->mapTo(scroll->viewport(), QPoint(saveButton->width(), saveButton->height()));
        EXPECT_LE(corner.x(), scroll->viewport()->width());
        EXPECT_LE(corner.y(), scroll->viewport()->height());
        thxtest::savePicture(
            editor, dark ? QStringLiteral("site_editor_error_en_dark") : QStringLiteral("site_editor_error_de"));
    }
    thxtest::useTheme(false);
}

}  // namespace
}  // namespace map_screens_test
