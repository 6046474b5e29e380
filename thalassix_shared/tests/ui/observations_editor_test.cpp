// The dive's observations editor: a new diver walks it from the map and from the logbook's dive
// menu against the loopback service (a public site, a regional, an online and an unknown sighting, a typed and a
// confirmed buddy) and finds it all again and in the map's life list; a change made elsewhere
// while the editor is open is refused and the reload keeps nothing stale; the arguments of a
// save; the read-only editor; and its pictures.

#include "root_fixture.h"
#include "social_endpoints.h"
#include "gbif_endpoints.h"
#include "ui_fixtures.h"

#include "core/store.h"
#include "map/region.h"
#include "map/region_package_manager.h"
#include "ui/map/map_dialog.h"
#include "ui/map/map_error_text.h"
#include "ui/map/map_page.h"
#include "ui/map/observations_editor.h"
#include "ui/map/sighting_dialog.h"
#include "ui/shell/home_screen.h"
#include "ui/social/buddy_picker.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QMenu>
#include <QPlainTextEdit>
#include <QToolButton>

namespace {

using namespace thalassix;
using thxtest::runTask;
using thxtest::shown;
using thxtest::waitUntil;

// The cards shown (those of an earlier refresh are hidden until they are deleted).
QList<QFrame*> cards(const QWidget& root, const char* name) {
    // Uses isVisible(), which needs the whole chain of parents on screen, so a root that is not
    // shown gives an empty list.
    QList<QFrame*> found;
    for (QFrame* frame : root.findChildren<QFrame*>(QString::fromLatin1(name)))
        if (frame->isVisible()) found << frame;
    return found;
}

// Titles come in the order in which Qt lists the child widgets. The tests compare whole lists, so
// order and number of cards are checked along with the names. A card without a "card_title" label
// is not allowed for.
QStringList cardTitles(const QWidget& root, const char* name) {
    QStringList titles;
    for (QFrame* frame : cards(root, name)) titles << frame->findChild<QLabel*>(QStringLiteral("card_title"))->text();
    return titles;
}

// The included region installed into a packages folder.
void installRegion(const QString& packagesDir) {
    // A manager with default settings, used for this one call. The cancellation object is required
    // by the call and is not triggered; the install may take up to 60 seconds.
    MapPackageManager manager(packagesDir);
    runTask(manager.installBundled(std::make_shared<MapPackageCancellation>()), 60000);
}

// Sets an environment variable for the life of a test.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const QString& value) : name_(name) { qputenv(name, value.toUtf8()); }
    // Removes the variable; a value it had before the test is not brought back.
    ~ScopedVariable() { qunsetenv(name_); }

private:
    // Keeps the pointer and not a copy, so the name has to outlive the object, as a string literal
    // does.
    const char* name_;
};

// Drives the complete app in these tests. The helpers look widgets up afresh and wait for them,
// because screens, editors and dialogs appear through the event loop; a helper that returns an
// editor gives null when none was found, and its callers check for that.
class ObservationsWalkTest : public thxtest::RootTest {
protected:
    HomeScreen* home(ThalassixApp& app) { return app.findChild<HomeScreen*>(); }

    // Writes the dive straight through the app's context, without the dive form, and returns its
    // id. It takes the first dive of the list, which is the new one as long as the logbook was
    // empty before.
    std::string logCompletedDive(ThalassixApp& app) {
        runTask(home(app)->context().mutate("dive",
                                            Json{{"dive", Json{{"date", "2026-05-02"},
                                                               {"title", "Morning"},
                                                               {"site", "Reef"},
                                                               {"status", "completed"},
                                                               {"profile_id", DiveStore::kBasicProfileId}}},
                                                 {"cylinders", nullptr},
                                                 {"values", Json::object()}},
                                            app.path().value()));
        return app.data()["dives"][0]["id"].get<std::string>();
    }

    // Opens the dive's observations from the logbook's dive menu and waits until they are shown.
    static DiveObservationsEditor* openFromMenu(ThalassixApp& app) {
        // The section is switched first and pending events are run, so that the logbook and its
        // menu are up to date before the menu is searched.
        HomeScreen* screen = app.findChild<HomeScreen*>();
        screen->setSection(Section::Logbook);
        QApplication::processEvents();
        QAction* entry = nullptr;
        // The entry is found by its object name and not by its text, so the lookup does not depend
        // on the language or on the order of the menu.
        for (QAction* action : screen->findChild<QMenu*>("dive_menu_entries")->actions())
            if (action->objectName() == "observations") entry = action;
        EXPECT_NE(entry, nullptr);
        // EXPECT does not leave the function, so the null pointer has to be caught here before it
        // is used.
        if (!entry) return nullptr;
        EXPECT_EQ(entry->iconText(), Strings(false)["observations"]);  // the "&" shows, no shortcut mark
        entry->trigger();
        DiveObservationsEditor* editor = nullptr;
        // Assigns inside the condition, so the pointer is the one from the last attempt. The wait
        // ends when loading is over, which is also the case after a failed load; callers therefore
        // check loaded() as well.
        EXPECT_TRUE(waitUntil([&] {
            return (editor = shown<DiveObservationsEditor>(app, "observations_editor")) && !editor->loading();
        }));
        return editor;
    }

    // Opens a dive's observations from the map's life list ("Open dive", then the dive).
    static DiveObservationsEditor* openFromMap(ThalassixApp& app, DiveMapPage& page) {
        // "Open dive" belongs to the life list, so the page is put into that mode first and events
        // are run before the button is looked up.
        page.setMode(QStringLiteral("life"));
        QApplication::processEvents();
        shown<QPushButton>(page, "map_open_dive")->click();
        QFrame* row = nullptr;
        // Takes the first dive offered. With the one dive these tests record there is no other
        // choice.
        EXPECT_TRUE(waitUntil([&] { return (row = shown<QFrame>(page, "choice_row")) != nullptr; }));
        if (!row) return nullptr;
        // The row is a frame and has no click() of its own, so a real mouse click is sent.
        QTest::mouseClick(row, Qt::LeftButton);
        DiveObservationsEditor* editor = nullptr;
        EXPECT_TRUE(waitUntil([&] {
            return (editor = shown<DiveObservationsEditor>(app, "observations_editor")) && !editor->loading();
        }));
        return editor;
    }

    // Runs the sighting dialog over the editor: `fill` chooses, then "Use sighting".
    static void addSighting(DiveObservationsEditor& editor, const std::function<void(SightingDialog&)>& fill) {
        // The number of sightings before the dialog tells when the new one has arrived. An ASSERT
        // that fails in here leaves this helper, not the test that called it.
        const std::size_t before = editor.sightings().size();
        shown<QPushButton>(editor, "add_sighting")->click();
        SightingDialog* dialog = nullptr;
        // Waits for the dialog to be visible, not just created, because fill presses keys and
        // buttons in it.
        ASSERT_TRUE(waitUntil([&] { return (dialog = editor.openChild()) && dialog->isVisible(); }));
        fill(*dialog);
        dialog->findChild<QPushButton*>("use")->click();
        ASSERT_TRUE(waitUntil([&] { return editor.sightings().size() == before + 1; }));
    }

    // A short name for the social endpoints, through which the walk sets up who is a confirmed
    // buddy.
    thxservice::SocialEndpoints& social = endpoints.social();
    thxservice::SpeciesEndpoints species{service};
};

// One dive is recorded in two visits: place and sightings from the map, buddies from the logbook.
// The second save must leave the first visit's data alone, which the life list and the last
// opening of the editor confirm.
TEST_F(ObservationsWalkTest, ANewDiverRecordsPlaceSightingsAndBuddiesAndFindsThemAgain) {
    const QString anaId = service.addAccount("ana@example.org", kPassword);
    const QString benId = service.addAccount("ben@example.org", kPassword);
    // Ana and Ben are set up as accepted contacts, so Ben is someone the buddy picker can offer to
    // Ana. His profile supplies the name that the picker's choice puts on the card.
    social.loadState(Json{{"profiles", Json{{benId.toStdString(), "Ben"}}},
                          {"relationships", Json::array({Json{{"first", anaId.toStdString()},
                                                              {"second", benId.toStdString()},
                                                              {"state", "accepted"},
                                                              {"inviter", benId.toStdString()},
                                                              {"revision", 2},
                                                              {"blocked_by", Json::array()}}})}});
    // Both variables are set before the app is opened and declared before it. The app is therefore
    // destroyed first, and the variables hold for its whole life.
    const ScopedVariable api("THALASSIX_GBIF_API_URL", service.baseUrl() + QStringLiteral("/api"));
    const ScopedVariable web("THALASSIX_SERVICE_URL", service.baseUrl());
    auto app = openApp();
    runTask(app->signIn("ana@example.org", kPassword));
    ASSERT_TRUE(app->social());
    // The region goes into the "map-packages" folder beside the logbook file, and does so before
    // the map is opened, so that the page and the editor find it.
    installRegion(QFileInfo(*app->path()).dir().filePath(QStringLiteral("map-packages")));
    logCompletedDive(*app);
    app->show();

    // The map's life list is shown first and is empty.
    home(*app)->setSection(Section::Map);
    DiveMapPage* page = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (page = shown<DiveMapPage>(*app, "map_page")) && !page->loading(); }));
    page->setMode(QStringLiteral("life"));
    // Empty although a dive exists: the list is made of sightings, and none is recorded yet.
    EXPECT_TRUE(page->lifeGroups().empty());

    // From the map: the map's sites to choose from, and no buddy picker.
    DiveObservationsEditor* editor = openFromMap(*app, *page);
    ASSERT_NE(editor, nullptr);
    // A failed load would also end the wait in the helper; the error text is printed to show the
    // cause.
    ASSERT_TRUE(editor->loaded()) << editor->errorText().value_or(QString()).toStdString();
    // The region comes from the package installed above. Without it there would be no sites to
    // choose from and no regional species.
    ASSERT_NE(editor->region(), nullptr);
    EXPECT_EQ(shown<QPushButton>(*editor, "choose_buddy"), nullptr);
    EXPECT_EQ(shown<QLabel>(*editor, "place_name")->text(), "No site assigned yet.");
    // The hint stands there as long as the place is not one of the region's; it must go once a
    // site has been chosen.
    EXPECT_NE(shown<QLabel>(*editor, "region_hint"), nullptr);

    // A public site of the region.
    shown<QPushButton>(*editor, "choose_place")->click();
    MapDialog* chooser = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (chooser = shown<MapDialog>(*editor, "choose_place_dialog")) != nullptr; }));
    // The first row of the chooser is expected to be the region's first site, so the rows have to
    // keep the region's order.
    const QString siteName = QString::fromStdString(editor->region()->sites().front().name());
    chooser->findChildren<QPushButton*>("place_row").first()->click();
    ASSERT_TRUE(waitUntil([&] { return editor->place().has_value(); }));
    EXPECT_EQ(shown<QLabel>(*editor, "place_name")->text(), siteName);
    // Choosing a site of the region makes that region the matching one, and with it the hint
    // disappears.
    EXPECT_EQ(editor->matchingRegion(), editor->region());
    EXPECT_EQ(shown<QLabel>(*editor, "region_hint"), nullptr);

    // One from the region's list, one from the online lookup, one unknown.
    std::string regional;
    // The name is read from the dialog's selection after the click, so the test does not depend on
    // which species the region lists first.
    addSighting(*editor, [&](SightingDialog& dialog) {
        dialog.findChildren<QPushButton*>("region_species").first()->click();
        regional = (*dialog.selected())["display_name"].get<std::string>();
    });
    // The online lookup has to be switched on before typing. The two letters "Pt" are enough to
    // bring results, which arrive later and are awaited. The count is typed as text and must come
    // back as the number 3.
    addSighting(*editor, [&](SightingDialog& dialog) {
        dialog.findChild<QCheckBox*>("online_lookup")->click();
        QTest::keyClicks(dialog.findChild<QLineEdit*>("search"), QStringLiteral("Pt"));
        ASSERT_TRUE(waitUntil([&] { return !dialog.onlineResults().empty(); }));
        shown<QPushButton>(dialog, "online_species")->click();
        dialog.findChild<QLineEdit*>("count")->setText(QStringLiteral("3"));
    });
    // A name that is not in any list is kept as typed and recorded as unknown.
    addSighting(*editor, [&](SightingDialog& dialog) {
        QTest::keyClicks(dialog.findChild<QLineEdit*>("search"), QStringLiteral("Blue blob"));
        dialog.findChild<QPushButton*>("record_unknown")->click();
    });
    // The cards must stand in the order in which the sightings were added, both now and after
    // reopening.
    const QStringList sightings{QString::fromStdString(regional), QStringLiteral("Devil firefish"),
                                QStringLiteral("Blue blob")};
    EXPECT_EQ(cardTitles(*editor, "sighting_card"), sightings);
    shown<QPushButton>(*editor, "save")->click();
    // A successful save closes the editor, so its disappearance is the sign that the save went
    // through. After a refusal it would stay open and the wait would run out.
    ASSERT_TRUE(waitUntil([&] { return !shown<DiveObservationsEditor>(*app, "observations_editor"); }));

    // From the logbook: the confirmed buddies to choose from, and no site chooser.
    editor = openFromMenu(*app);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->loaded());
    EXPECT_EQ(shown<QPushButton>(*editor, "choose_place"), nullptr);
    EXPECT_EQ(shown<QLabel>(*editor, "place_name")->text(), siteName);
    // Removing the place is possible from the logbook as well, although choosing one is not.
    EXPECT_NE(shown<QPushButton>(*editor, "remove_place"), nullptr);

    // A typed buddy and a confirmed one.
    editor->findChild<QPlainTextEdit*>("buddy_names")->setPlainText(QStringLiteral("Carla"));
    shown<QPushButton>(*editor, "choose_buddy")->click();
    ConfirmedBuddyPicker* picker = nullptr;
    // Waits until the picker has loaded its list; before that there is no row to click.
    ASSERT_TRUE(waitUntil([&] {
        return (picker = editor->findChild<ConfirmedBuddyPicker*>()) && picker->isVisible() && !picker->loading();
    }));
    shown<QPushButton>(*picker, "buddy_row")->click();
    ASSERT_TRUE(waitUntil([&] { return editor->confirmedBuddies().size() == 1; }));
    // Only Ben gets a card. Carla was typed and has no account, so she stays in the text field and
    // is not listed here.
    EXPECT_EQ(cardTitles(*editor, "buddy_card"), QStringList{"Ben"});
    thxtest::savePicture(*editor, QStringLiteral("observations_walk_en"));

    shown<QPushButton>(*editor, "save")->click();
    ASSERT_TRUE(waitUntil([&] { return !shown<DiveObservationsEditor>(*app, "observations_editor"); }));

    // The life list followed the save.
    ASSERT_TRUE(waitUntil([&] { return !page->loading() && page->lifeGroups().size() == 3; }));
    // The three sightings are of three different kinds and so form three groups. Both lists are
    // sorted before the comparison, because the order of the life list is not what is checked
    // here.
    QStringList life;
    for (const Json& group : page->lifeGroups()) life << QString::fromStdString(group["title"].get<std::string>());
    life.sort();
    QStringList expected = sightings;
    expected.sort();
    EXPECT_EQ(life, expected);

    // Reopened, everything is there.
    editor = openFromMenu(*app);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->loaded());
    EXPECT_EQ(shown<QLabel>(*editor, "place_name")->text(), siteName);
    EXPECT_EQ(cardTitles(*editor, "sighting_card"), sightings);
    EXPECT_EQ(cardTitles(*editor, "buddy_card"), QStringList{"Ben"});
    // The confirmed buddy is stored with the account id and not just by name; that is what tells
    // Ben apart from a typed name.
    EXPECT_EQ(editor->confirmedBuddies()[0]["peer_account_id"], Json(benId.toStdString()));
    EXPECT_EQ(editor->buddyNames(), "Carla");
    // The second sighting is the one from the online lookup. Its id carries the source as a
    // prefix, and the count typed as text is now a number.
    const Json& online = editor->sightings()[1];
    EXPECT_EQ(online["species_id"], "gbif:2389734");
    EXPECT_EQ(online["count"], 3);
    // The basis records how a sighting was named; the one typed as "Blue blob" must keep its mark
    // as unknown.
    EXPECT_EQ(editor->sightings()[2]["basis"], "own_unknown");
    shown<QPushButton>(*editor, "close")->click();
    EXPECT_TRUE(waitUntil([&] { return !shown<DiveObservationsEditor>(*app, "observations_editor"); }));
}

// The editor remembers the state it was loaded from and sends it along with a save. This test
// changes the dive behind its back, expects a refusal, and then checks that a reload makes saving
// possible again.
TEST_F(ObservationsWalkTest, AChangeMadeElsewhereIsRefusedAndTheReloadKeepsNothingStale) {
    service.addAccount("ana@example.org", kPassword);
    auto app = openApp();
    runTask(app->signIn("ana@example.org", kPassword));
    const std::string diveId = logCompletedDive(*app);
    app->show();

    DiveObservationsEditor* editor = openFromMenu(*app);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->loaded());
    // Two unsaved edits of different kinds, a typed name and the removal of the place. The reload
    // further down has to drop both of them.
    editor->findChild<QPlainTextEdit*>("buddy_names")->setPlainText(QStringLiteral("Carla"));
    editor->removeAssignment();

    // Meanwhile another screen records an octopus on the same dive.
    const Json octopus{
        {"species_id", nullptr},  {"scientific_name", ""}, {"display_name", "Octopus"}, {"source_url", ""},
        {"basis", "own_unknown"}, {"uncertain", 1},        {"count", nullptr},          {"notes", ""}};
    // Written past the editor through the same map operation that it uses. No expected base is
    // sent, so this write goes through and makes the editor's base outdated.
    runTask(home(*app)->context().mapOperation(
        "save_details", Json{{"dive_id", diveId}, {"sightings", Json::array({octopus})}, {"buddies", Json::array()}}));

    shown<QPushButton>(*editor, "save")->click();
    // Waits for the end of the save and not for the editor to close, because here it has to stay
    // open.
    ASSERT_TRUE(waitUntil([&] { return !editor->saving(); }));
    ASSERT_TRUE(editor->isVisible());
    // The expected text is taken from mapErrorText, so a change of the sentence does not break
    // this test.
    EXPECT_EQ(shown<QLabel>(*editor, "error")->text(),
              mapErrorText(std::make_exception_ptr(DataValidationException(QStringLiteral("record_changed"))), false));
    ASSERT_NE(shown<QPushButton>(*editor, "reload"), nullptr);
    EXPECT_EQ(editor->buddyNames(), "Carla");  // the edits stay until the diver reloads

    shown<QPushButton>(*editor, "reload")->click();
    // The reload button and the error line belong to the refused save, so both have to be gone
    // once the fresh state is there.
    ASSERT_TRUE(waitUntil([&] { return editor->loaded(); }));
    EXPECT_EQ(shown<QPushButton>(*editor, "reload"), nullptr);
    EXPECT_EQ(shown<QLabel>(*editor, "error"), nullptr);
    // The octopus was recorded elsewhere; seeing it here shows that the editor really read the
    // dive again.
    EXPECT_EQ(cardTitles(*editor, "sighting_card"), QStringList{"Octopus"});
    EXPECT_EQ(editor->buddyNames(), "");
    // The removal of the place was pending before the reload. If it survived, the next save would
    // take away a place the diver had not touched since.
    EXPECT_FALSE(editor->clearPlace());

    // The fresh base lets the next save through.
    editor->findChild<QPlainTextEdit*>("buddy_names")->setPlainText(QStringLiteral("Dana"));
    shown<QPushButton>(*editor, "save")->click();
    ASSERT_TRUE(waitUntil([&] { return !shown<DiveObservationsEditor>(*app, "observations_editor"); }));
    // Reads the dive back through the map operation and not from the editor, so it is the stored
    // data that is checked.
    const Json details =
        thxtest::runTask<Json>(home(*app)->context().mapOperation("dive_details", Json{{"dive_id", diveId}}));
    // The octopus recorded elsewhere must survive the editor's save, and Dana must be the one
    // buddy: Carla was dropped by the reload.
    ASSERT_EQ(details["sightings"].size(), 1u);
    EXPECT_EQ(details["sightings"][0]["display_name"], "Octopus");
    ASSERT_EQ(details["buddies"].size(), 1u);
    EXPECT_EQ(details["buddies"][0]["name_snapshot"], "Dana");
}

// The editor over a recorded map operation.
class ObservationsEditorTest : public ::testing::Test {
protected:
    // The region is installed once and shared by the tests of this suite, which saves repeating
    // the install. The tests must therefore leave the folder as it is.
    static void SetUpTestSuite() {
        packages_ = new QTemporaryDir;
        installRegion(packages_->filePath(QStringLiteral("map-packages")));
    }
    static void TearDownTestSuite() {
        // Deleting the QTemporaryDir also removes the folder and the package in it.
        delete packages_;
        packages_ = nullptr;
    }
    // Several tests switch the theme. Setting it back here also works when a test ends early on a
    // failed ASSERT.
    void TearDown() override { thxtest::useTheme(false); }

    // The dive that the recorded operation answers with. It mixes the cases that matter: a place
    // from the region's catalog, an unknown and a regional sighting, one confirmed buddy with an
    // account and two that were only typed.
    static Json details() {
        return Json{{"_expected_base", "base-1"},
                    {"place", Json{{"kind", "catalog"},
                                   {"source_id", "sharm-el-sheikh:ras-mohammed"},
                                   {"name", "Ras Mohammed"},
                                   {"region", "Sharm el-Sheikh"},
                                   {"latitude", 27.73},
                                   {"longitude", 34.25},
                                   {"source_url", ""},
                                   {"id", "place-1"}}},
                    {"sightings", Json::array({Json{{"id", "s-1"},
                                                    {"species_id", nullptr},
                                                    {"display_name", "Octopus"},
                                                    {"scientific_name", ""},
                                                    {"count", 2},
                                                    {"uncertain", 1},
                                                    {"notes", "Under the table coral"},
                                                    {"basis", "own_unknown"}},
                                               Json{{"id", "s-2"},
                                                    {"species_id", "worms:218077"},
                                                    {"display_name", "Lionfish"},
                                                    {"scientific_name", "Pterois miles"},
                                                    {"count", nullptr},
                                                    {"uncertain", 0},
                                                    {"notes", ""},
                                                    {"basis", "regional_record"}}})},
                    {"buddies",
                     Json::array({Json{{"name_snapshot", "Ben"}, {"peer_account_id", "acc-ben"}, {"sort_order", 0}},
                                  Json{{"name_snapshot", "Carla"}, {"peer_account_id", nullptr}, {"sort_order", 1}},
                                  Json{{"name_snapshot", "Dana"}, {"peer_account_id", nullptr}, {"sort_order", 2}}})}};
    }

    // Which pickers the opening hands over: the map's editor chooses sites, the logbook's buddies.
    enum class Pickers { both, map, logbook };

    // Opens the editor on fixed inputs. Leaving out one of the two picker functions is how an
    // opening says that it does not offer that choice; the editor then does not show the button
    // for it.
    std::unique_ptr<DiveObservationsEditor> open(bool canEdit, bool german = false, Pickers pickers = Pickers::both) {
        DiveObservationsInputs in;
        // No logbook is needed at this path: the map operation below supplies the dive and takes
        // the save.
        in.dbPath = QStringLiteral("/nowhere/logbook.sqlite");
        in.ownerId = QStringLiteral("owner-1");
        in.diveId = QStringLiteral("dive-1");
        in.packagesDir = packages_->filePath(QStringLiteral("map-packages"));
        in.canEdit = canEdit;
        in.german = german;
        // The lambda holds the list through its own shared pointer and does not refer to the
        // fixture.
        auto calls = calls_;
        in.mapOperation = [calls](std::string op, Json args) -> QCoro::Task<Json> {
            // The call is recorded before it is answered, in the order in which the editor makes
            // its calls. An operation other than the two reads gets an empty object, which the
            // editor takes as success.
            calls->push_back({op, args});
            co_return op == "dive_details" ? details()
            : op == "read"                 ? Json{{"sightings", Json::array()}}
                                           : Json::object();
        };
        if (pickers != Pickers::logbook)
            in.choosePlace = []() -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; };
        if (pickers != Pickers::map)
            in.chooseConfirmedBuddy = []() -> QCoro::Task<std::optional<Json>> {
                // Returns the same Ben who is already on the dive, with the same account id, so
                // choosing him tests the guard against duplicates.
                co_return Json{{"name_snapshot", "Ben"}, {"peer_account_id", "acc-ben"}};
            };
        auto editor = std::make_unique<DiveObservationsEditor>(std::move(in));
        editor->show();
        EXPECT_TRUE(waitUntil([&] { return editor->loaded(); }));
        return editor;
    }

    // Filters the recorded calls down to those that change something by leaving out the two
    // reading operations. A further reading operation in the editor would have to be named here
    // too.
    std::vector<std::string> writes() const {
        std::vector<std::string> out;
        for (const auto& [op, args] : *calls_)
            if (op != "dive_details" && op != "read") out.push_back(op);
        return out;
    }

    // Static because it belongs to the whole suite, and a pointer so that the folder is created
    // and removed at the suite's start and end.
    static inline QTemporaryDir* packages_ = nullptr;
    std::shared_ptr<std::vector<std::pair<std::string, Json>>> calls_ =
        std::make_shared<std::vector<std::pair<std::string, Json>>>();
};

// Edits buddies, sightings and the place, saves once and then looks at the exact arguments that
// were sent.
TEST_F(ObservationsEditorTest, ASaveSendsConfirmedBuddiesFirstTrimmedNamesAndTheRemovedPlace) {
    auto editor = open(true);
    EXPECT_EQ(cardTitles(*editor, "sighting_card"), (QStringList{"Octopus", "Lionfish"}));
    // The text field holds the typed buddies, one to a line. Ben has an account and is kept apart
    // as a confirmed buddy.
    EXPECT_EQ(editor->buddyNames(), "Carla\nDana");
    // The place in details() is a site of the installed region, so that region is recognised
    // without the diver choosing anything.
    ASSERT_NE(editor->matchingRegion(), nullptr);

    // The same confirmed buddy is not listed twice.
    runTask(editor->chooseConfirmedBuddy());
    EXPECT_EQ(editor->confirmedBuddies().size(), 1u);
    // Four lines, two of them without a name: "Eve", an empty one, "Finn" between spaces, and one
    // of spaces alone. Trimming and dropping the blanks leaves Eve and Finn.
    editor->findChild<QPlainTextEdit*>("buddy_names")->setPlainText(QStringLiteral("Eve\n\n  Finn  \n   "));
    // Index 0 is the octopus, so the lionfish with the id "s-2" is what remains to be sent.
    editor->removeSighting(0);
    shown<QPushButton>(*editor, "remove_place")->click();
    EXPECT_EQ(shown<QLabel>(*editor, "place_name")->text(), "No site assigned yet.");
    EXPECT_EQ(shown<QPushButton>(*editor, "remove_place"), nullptr);

    runTask(editor->save());
    // The whole edit has to go out as a single operation; several writes could leave the dive half
    // changed.
    ASSERT_EQ(writes(), std::vector<std::string>{"save_details"});
    // The last recorded call is the save, so nothing may be read again after it. The base has to
    // be the one that came with the load, unchanged.
    const Json& args = calls_->back().second;
    EXPECT_EQ(args["_expected_base"], "base-1");
    EXPECT_EQ(args["dive_id"], "dive-1");
    // A removed place is sent as null together with clear_place, which states the removal
    // outright.
    EXPECT_TRUE(args["place"].is_null());
    EXPECT_EQ(args["clear_place"], true);
    ASSERT_EQ(args["sightings"].size(), 1u);
    EXPECT_EQ(args["sightings"][0]["id"], "s-2");
    // Compared as written text, which also fixes the order: the confirmed buddy comes first, then
    // the typed names in the order of their lines. Ben keeps the sort_order he was loaded with;
    // the typed names are built anew and have none.
    EXPECT_EQ(writeJson(args["buddies"]),
              R"([{"name_snapshot":"Ben","peer_account_id":"acc-ben","sort_order":0},)"
              R"({"name_snapshot":"Eve","peer_account_id":null},{"name_snapshot":"Finn","peer_account_id":null}])");
    EXPECT_TRUE(editor->saved());
    EXPECT_EQ(editor->result(), QDialog::Accepted);
}

// Being read-only has to hold twice: in what is shown, and in the operations when they are called
// without a button.
TEST_F(ObservationsEditorTest, ReadOnlyShowsEverythingAndChangesNothing) {
    auto editor = open(false);
    EXPECT_NE(shown<QLabel>(*editor, "read_only_note"), nullptr);
    EXPECT_EQ(cardTitles(*editor, "sighting_card"), (QStringList{"Octopus", "Lionfish"}));
    EXPECT_EQ(cardTitles(*editor, "buddy_card"), QStringList{"Ben"});
    // The buttons that lead to a change must be missing or hidden; the name is printed to show
    // which one is still there.
    for (const char* name : {"save", "add_sighting", "choose_place", "remove_place", "choose_buddy"})
        EXPECT_EQ(shown<QPushButton>(*editor, name), nullptr) << name;
    // The cards may contain their remove buttons, but none of them may be visible.
    for (QToolButton* remove : editor->findChildren<QToolButton*>("remove")) EXPECT_FALSE(remove->isVisible());
    EXPECT_TRUE(editor->findChild<QPlainTextEdit*>("buddy_names")->isReadOnly());

    // A tap on a card, the operations themselves: nothing opens, nothing is written.
    QTest::mouseClick(shown<QFrame>(*editor, "sighting_card"), Qt::LeftButton);
    // Called directly, because hidden buttons alone would not show that the operations themselves
    // refuse. Both tasks have to finish at once without opening anything.
    runTask(editor->editSighting());
    runTask(editor->chooseConfirmedBuddy());
    runTask(editor->save());
    editor->removeAssignment();
    editor->removeSighting(0);
    EXPECT_EQ(editor->openChild(), nullptr);
    // Neither the calls nor the loaded data may have changed. The editor also stays open, since a
    // save that does nothing must not look like one that succeeded.
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(editor->sightings().size(), 2u);
    EXPECT_EQ(editor->confirmedBuddies().size(), 1u);
    EXPECT_TRUE(editor->place().has_value());
    EXPECT_TRUE(editor->isVisible());
}

// The same editor object is given another dive while a sighting dialog is open. Neither that
// dialog nor the unsaved text may carry over to the new dive.
TEST_F(ObservationsEditorTest, AnotherDiveClosesTheSightingDialogAndLoadsThatDive) {
    auto editor = open(true);
    // The task is not waited for, because it lasts as long as the dialog is open.
    editor->editSighting();
    ASSERT_TRUE(waitUntil([&] { return editor->openChild() && editor->openChild()->isVisible(); }));
    // A QPointer turns null when its object is destroyed, so the dialog's end can be checked
    // without touching freed memory.
    const QPointer<SightingDialog> child(editor->openChild());
    editor->findChild<QPlainTextEdit*>("buddy_names")->setPlainText(QStringLiteral("Unsaved"));

    // Starts from the current inputs and changes the dive alone, so the folder, the pickers and
    // the map operation stay the same.
    DiveObservationsInputs other = editor->inputs();
    other.diveId = QStringLiteral("dive-2");
    editor->setInputs(std::move(other));
    // The editor must let go of the dialog at once, even if the object itself is deleted a little
    // later.
    EXPECT_EQ(editor->openChild(), nullptr);
    EXPECT_TRUE(child.isNull() || !child->isVisible());
    ASSERT_TRUE(waitUntil([&] { return editor->loaded(); }));
    // Carries out pending deletions now. A deleteLater() otherwise waits for the event loop, and
    // the next check would depend on timing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(child.isNull());
    // Loading a dive makes two calls, first "dive_details" and then "read". The dive's id is
    // therefore found in the last call but one.
    EXPECT_EQ(calls_->back().first, "read");
    EXPECT_EQ((*calls_)[calls_->size() - 2].second["dive_id"], "dive-2");
    // The recorded operation gives the same details for both dives, so the typed names of the
    // fixture return and "Unsaved" must be gone.
    EXPECT_EQ(editor->buddyNames(), "Carla\nDana");
}

TEST_F(ObservationsEditorTest, LooksRightInBothLanguagesAndInTheDark) {
    struct Case {
        bool german;
        bool dark;
        const char* name;
    };
    // Language and theme are combined in full, which makes four passes; the name becomes the end
    // of the picture's file name.
    for (const Case& c : {Case{false, false, "en"}, Case{true, false, "de"}, Case{false, true, "en_dark"},
                          Case{true, true, "de_dark"}}) {
        thxtest::useTheme(c.dark);
        auto editor = open(true, c.german);
        QApplication::processEvents();
        thxtest::savePicture(*editor, QStringLiteral("observations_editor_") + QLatin1String(c.name));

        // The sighting dialog over it, with the region's species.
        QFrame* lionfish = cards(*editor, "sighting_card").value(1);
        // The second card is the lionfish. The value() lookup gives null when there are fewer
        // cards, which ends the test here instead of crashing it.
        ASSERT_NE(lionfish, nullptr);
        // Opened with the keyboard: a card must take the focus and react to Return, not just to a
        // click.
        lionfish->setFocus();
        QTest::keyClick(lionfish, Qt::Key_Return);
        SightingDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = editor->openChild()) && dialog->isVisible(); }));
        // The lionfish was recorded from the region's list, and the region is installed, so the
        // note on regional species has to be there.
        EXPECT_NE(shown<QLabel>(*dialog, "regional_note"), nullptr);
        QApplication::processEvents();
        thxtest::savePicture(*dialog, QStringLiteral("observations_sighting_") + QLatin1String(c.name));
        dialog->findChild<QPushButton*>("cancel")->click();
        // The dialog has to be gone before the pass ends and the editor under it is destroyed.
        ASSERT_TRUE(waitUntil([&] { return !editor->openChild(); }));
    }
    // As the map and the logbook open it: each with its own picker only.
    for (const Case& c : {Case{false, false, "en"}, Case{true, false, "de"}, Case{false, true, "en_dark"},
                          Case{true, true, "de_dark"}}) {
        thxtest::useTheme(c.dark);
        // Each opening passes one picker function and leaves the other out, as the map and the
        // logbook do.
        for (const auto& [pickers, opening] :
             {std::pair{Pickers::map, "map"}, std::pair{Pickers::logbook, "logbook"}}) {
            auto editor = open(true, c.german, pickers);
            QApplication::processEvents();
            // The button is there exactly when its picker was passed; the comparison checks both
            // directions in one line for each button.
            EXPECT_EQ(shown<QPushButton>(*editor, "choose_place") != nullptr, pickers == Pickers::map);
            EXPECT_EQ(shown<QPushButton>(*editor, "choose_buddy") != nullptr, pickers == Pickers::logbook);
            thxtest::savePicture(*editor, QStringLiteral("observations_from_%1_%2").arg(opening, c.name));
        }
    }
    // And read-only.
    thxtest::useTheme(false);
    // Drawn in the light English look, with the theme set back after the dark passes above.
    auto readOnly = open(false);
    QApplication::processEvents();
    thxtest::savePicture(*readOnly, QStringLiteral("observations_editor_read_only"));
}

}  // namespace
