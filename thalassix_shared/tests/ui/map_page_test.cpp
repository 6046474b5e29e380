// The map page with a fake map operation and the included region installed in a temporary
// folder: the layouts by width and height, own-place grouping, the wrecks filter, the life list,
// and the routing and generation rules of its dialogs.

#include "ui_fixtures.h"

#include "map/region.h"
#include "map/region_package_manager.h"
#include "test_support.h"
#include "ui/map/map_page.h"
#include "layer/vector_tile_layer.h"
#include "ui/map/place_details.h"
#include "ui/map/region_map.h"

#include "color_scheme/color_scheme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QPushButton>

namespace {

using namespace thalassix;
using thxtest::runTask;
using thxtest::waitUntil;

// Coordinates are Json, not numbers, so that a row can hold null for a site without a position.
// The features go in twice, as an array and as the text of that array.
Json siteRow(const char* id, const char* name, Json latitude, Json longitude, Json features) {
    return Json{{"id", id},
                {"name", name},
                {"region", "Naama"},
                {"latitude", latitude},
                {"longitude", longitude},
                {"description", ""},
                {"features", features},
                {"features_json", writeJson(features)},
                {"updated_at", "2026-01-01T00:00:00.000Z"},
                {"revision", 1},
                {"deleted_at", nullptr}};
}

// The source id, name and coordinates are fixed, so two calls give two visits of one public place
// that differ in dive and date alone. There is no features key, which matters for the wrecks
// filter in own mode.
Json visit(const char* diveId, const char* date) {
    return Json{{"kind", "catalog"},           {"source_id", "sharm-el-sheikh:shark-reef"},
                {"personal_site_id", nullptr}, {"name", "Shark Reef"},
                {"region", "Sharm el-Sheikh"}, {"latitude", 27.7325},
                {"longitude", 34.2615},        {"source_url", nullptr},
                {"dive_id", diveId},           {"dive_date", date},
                {"dive_title", "Morning"},     {"sightings", Json::array()},
                {"buddies", Json::array()}};
}

// The answer to "read". The rows are chosen in contrasting pairs: a wreck site with coordinates
// and a plain one without, a sighting on the completed dive d1 and one on the planned dive d3, and
// two visits of Shark Reef on d1 and d2.
Json mapSnapshot() {
    return Json{{"personal_sites", Json::array({siteRow("site-1", "House reef", 27.9, 34.3, Json::array({"wreck"})),
                                                siteRow("site-2", "Old jetty", nullptr, nullptr, Json::array())})},
                {"places", Json::array()},
                {"sightings", Json::array({Json{{"dive_id", "d1"},
                                                {"species_id", "worms:218077"},
                                                {"display_name", "Lionfish"},
                                                {"scientific_name", "Pterois miles"},
                                                {"count", 2},
                                                {"uncertain", 0},
                                                {"notes", ""}},
                                           Json{{"dive_id", "d3"},
                                                {"species_id", "worms:1"},
                                                {"display_name", "Napoleon"},
                                                {"scientific_name", "Cheilinus undulatus"},
                                                {"count", 1},
                                                {"uncertain", 1},
                                                {"notes", ""}}})},
                {"buddies", Json::array()},
                {"dives",
                 Json::array({Json{{"id", "d1"}, {"date", "2026-03-01"}, {"title", "Morning"}, {"status", "completed"}},
                              Json{{"id", "d2"}, {"date", "2026-03-02"}, {"title", "Noon"}, {"status", "completed"}},
                              Json{{"id", "d3"}, {"date", "2026-04-01"}, {"title", "Plan"}, {"status", "planned"}}})},
                {"visits", Json::array({visit("d1", "2026-03-01"), visit("d2", "2026-03-02")})}};
}

class MapPageTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running. The packages path is only composed,
    // nothing is installed, so a test that needs a catalog or a map calls installRegion() itself
    // before show().
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        packages_ = dir_.filePath(QStringLiteral("map-packages"));
    }

    // The manager lives for this call alone. The page gets no more than the same folder path
    // through its inputs and finds the installed region there.
    void installRegion() {
        MapPackageManager manager(packages_);
        runTask(manager.installBundled(std::make_shared<MapPackageCancellation>()), 30000);
    }

    DiveMapInputs inputs(bool german = false, QString owner = QStringLiteral("owner-1")) {
        DiveMapInputs in;
        in.dbPath = dir_.filePath(QStringLiteral("logbook.sqlite"));
        in.packagesDir = packages_;
        in.ownerId = std::move(owner);
        in.canEdit = true;
        in.german = german;
        // The callbacks hold copies of the shared pointers and not the fixture, so the recorded
        // lists stay valid for as long as a page or one of its tasks keeps a callback.
        auto calls = calls_;
        in.mapOperation = [calls](std::string op, Json args) -> QCoro::Task<Json> {
            calls->push_back({op, args});
            // Each "read" builds the same snapshot afresh and other operations get an empty
            // object. Nothing is stored: after a "remove_site" the next read still contains the
            // site.
            co_return op == "read" ? mapSnapshot() : Json::object();
        };
        auto planned = planned_;
        in.onPlan = [planned](Json place) { planned->push_back(place); };
        auto opened = opened_;
        in.onOpenDive = [opened](QString id) { opened->push_back(id); };
        return in;
    }

    // Returns a page that has finished its first load, with pending events handled so that layouts
    // are settled. The wait uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::unique_ptr<DiveMapPage> show(QSize size, bool german = false) {
        auto page = std::make_unique<DiveMapPage>(inputs(german));
        page->resize(size);
        page->show();
        EXPECT_TRUE(waitUntil([&] { return !page->loading(); }, 30000));
        QApplication::processEvents();
        return page;
    }

    // Counts the "read" operations so far; comparing two counts tells whether the page loaded its
    // data again in between. The comparison adds 1 for true and 0 for false.
    int reads() const {
        int n = 0;
        for (const auto& [op, args] : *calls_) n += op == "read";
        return n;
    }

    QTemporaryDir dir_;
    QString packages_;
    std::shared_ptr<std::vector<std::pair<std::string, Json>>> calls_ =
        std::make_shared<std::vector<std::pair<std::string, Json>>>();
    // Places handed to onPlan, in order. An entry here, or in the list of opened dives below, is
    // the proof that a dialog's answer reached its callback.
    std::shared_ptr<std::vector<Json>> planned_ = std::make_shared<std::vector<Json>>();
    std::shared_ptr<std::vector<QString>> opened_ = std::make_shared<std::vector<QString>>();
};

TEST_F(MapPageTest, LayoutsFollowTheWidthAndHeight) {
    installRegion();
    struct Case {
        QSize size;
        DiveMapPage::Layout layout;
        int mapHeight;  // 0: no map pane
        const char* picture;
    };
    // The two 700 wide cases differ in height alone: at 650 the map pane is 260 high, at 560 it
    // shrinks to 180. At 500 by 480 the pane is not created at all, so the lookup by name must
    // give null.
    const std::vector<Case> cases{
        {{1100, 720}, DiveMapPage::Layout::SideBySide, -1, "map_page_wide_en"},
        {{820, 600}, DiveMapPage::Layout::SideBySide, -1, "map_page_820_en"},
        {{700, 650}, DiveMapPage::Layout::Column, 260, "map_page_column_650_en"},
        {{700, 560}, DiveMapPage::Layout::Column, 180, "map_page_column_560_en"},
        {{500, 480}, DiveMapPage::Layout::ColumnWithoutMap, 0, "map_page_low_en"},
    };
    for (const Case& c : cases) {
        auto page = show(c.size);
        ASSERT_NE(page->region(), nullptr);
        EXPECT_EQ(page->layoutKind(), c.layout) << c.picture;
        auto* pane = page->findChild<QWidget*>("region_map");
        if (c.mapHeight == 0) {
            EXPECT_EQ(pane, nullptr) << c.picture;
        } else {
            ASSERT_NE(pane, nullptr) << c.picture;
            // A height of -1 marks the side by side layouts: the pane must exist, but its height
            // is left unchecked.
            if (c.mapHeight > 0) {
                EXPECT_EQ(pane->height(), c.mapHeight) << c.picture;
            }
            auto* map = qobject_cast<DiveRegionMap*>(pane);
            ASSERT_NE(map, nullptr);
            // Tiles arrive after the page is shown, so a picture taken before the layer is
            // complete could lack parts of the map.
            EXPECT_TRUE(waitUntil([&] { return map->tileLayer()->isComplete(); }, 30000)) << c.picture;
        }
        thxtest::savePicture(*page, QString::fromLatin1(c.picture));
    }
    // The theme outlasts the page, so it is set before the page is built and put back at the end
    // of the test for the tests that follow.
    thxtest::useTheme(true);
    auto page = show({1100, 720}, true);
    page->setMode(QStringLiteral("own"));
    QApplication::processEvents();
    auto* map = page->findChild<DiveRegionMap*>("region_map");
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->ownMode());
    EXPECT_TRUE(waitUntil([&] { return map->tileLayer()->isComplete(); }, 30000));
    thxtest::savePicture(*page, QStringLiteral("map_page_own_de_dark"));
    page->setMode(QStringLiteral("life"));
    QApplication::processEvents();
    thxtest::savePicture(*page, QStringLiteral("map_page_life_de_dark"));
    thxtest::useTheme(false);
}

TEST_F(MapPageTest, CatalogOwnPlacesWrecksAndLifeList) {
    // Without a region the page still loads and shows a hint in place of the catalog.
    auto empty = show({1100, 720});
    EXPECT_EQ(empty->region(), nullptr);
    EXPECT_TRUE(empty->visiblePlaces().empty());
    EXPECT_EQ(empty->findChild<QLabel*>("map_none")->text(),
              QStringLiteral("Activate a region package to use the catalog and map offline."));
    thxtest::savePicture(*empty, QStringLiteral("map_page_no_region_en"));
    // The first page is destroyed before the region is installed, so what follows concerns a page
    // that found the region when it was built.
    empty.reset();

    installRegion();
    auto page = show({1100, 720});
    const Json catalog = page->visiblePlaces();
    // With no search and no filter, the catalog is the region's full list of sites.
    EXPECT_EQ(catalog.size(), page->region()->sites().size());
    page->setWrecksOnly(true);
    EXPECT_EQ(page->visiblePlaces().size(), 2u);

    // The wrecks filter was still on in the catalog, yet three places appear here, among them Old
    // jetty with no features. The filter therefore does not carry over into this mode, and it has
    // to be set again further down.
    page->setMode(QStringLiteral("own"));
    EXPECT_FALSE(page->visiblePlaces().empty());
    const Json own = page->visiblePlaces();
    ASSERT_EQ(own.size(), 3u);  // two personal sites, and the two visits of one public site together
    // Personal sites come first in the order of the snapshot, the visited public places after
    // them, so Shark Reef has index 2. Later tests rely on this order when they pick a place by
    // index.
    EXPECT_EQ(own[2]["name"], "Shark Reef");
    EXPECT_EQ(own[2]["visits"].size(), 2u);
    auto* list = page->findChild<QListWidget*>("map_places");
    ASSERT_NE(list, nullptr);
    // The list rows follow the order of visiblePlaces(). The remark on coordinates appears for the
    // site whose latitude and longitude are null; Shark Reef, which has both, shows just its
    // visits.
    EXPECT_EQ(list->item(1)->text(), QStringLiteral("Old jetty\n0 visits · no coordinates"));
    EXPECT_EQ(list->item(2)->text(), QStringLiteral("Shark Reef\n2 visits"));
    page->setWrecksOnly(true);  // a visit of a public wreck site carries no features of its own
    ASSERT_EQ(page->visiblePlaces().size(), 1u);
    EXPECT_EQ(page->visiblePlaces()[0]["name"], "House reef");

    page->setMode(QStringLiteral("life"));
    const Json groups = page->lifeGroups();
    ASSERT_EQ(groups.size(), 1u);  // the planned dive's sighting is in no group
    EXPECT_EQ(groups[0]["title"], "Lionfish");
    auto* life = page->findChild<QTreeWidget*>("life_list");
    ASSERT_NE(life, nullptr);
    ASSERT_EQ(life->topLevelItem(0)->childCount(), 1);
    // The row joins the date and title of dive d1 with the sighting's summary on a second line.
    // Its uncertain flag is 0 and its notes are empty, so the summary ends after the count.
    EXPECT_EQ(life->topLevelItem(0)->child(0)->text(0), QStringLiteral("2026-03-01 · Morning\nCount: 2"));
    // The search ignores case and looks at the scientific name too: "PTEROIS" finds Lionfish
    // through "Pterois miles".
    page->setSearch(QStringLiteral("PTEROIS"));
    EXPECT_EQ(page->lifeGroups().size(), 1u);
    // Napoleon is in the snapshot, but on the planned dive d3, and searching for it by name does
    // not bring it into the list.
    page->setSearch(QStringLiteral("napoleon"));
    EXPECT_TRUE(page->lifeGroups().empty());
}

TEST_F(MapPageTest, DetailsRouteTheirAnswersAndDropThemAfterAnAccountChange) {
    installRegion();
    auto page = show({1100, 720});
    // The slot below captures this by reference, so one connection serves all the dialogs of the
    // test: a new value changes the next answer, and an empty one leaves the dialog open.
    QString reply = QStringLiteral("plan");
    QObject::connect(page.get(), &DiveMapPage::dialogShown, page.get(), [&reply](QDialog* dialog) {
        if (auto* details = qobject_cast<PlaceDetailsDialog*>(dialog)) {
            thxtest::savePicture(*details, QStringLiteral("place_details_en"));
            if (!reply.isEmpty()) details->answerWith(reply);
        }
    });
    const Json place = page->visiblePlaces()[0];
    // runTask() returns once the dialog has been answered and details() has finished, so the
    // callback's list can be checked straight away.
    runTask(page->details(place));
    ASSERT_EQ(planned_->size(), 1u);
    EXPECT_EQ((*planned_)[0]["source_id"], place["source_id"]);

    page->setMode(QStringLiteral("own"));
    // The part after the colon is the dive id: "dive:d2" reaches onOpenDive as "d2".
    reply = QStringLiteral("dive:d2");
    runTask(page->details(page->visiblePlaces()[2]));
    ASSERT_EQ(opened_->size(), 1u);
    EXPECT_EQ(opened_->front(), QStringLiteral("d2"));

    // A new map refresh token while a dialog is open reloads only after it closed; another
    // account closes the dialog and drops its answer.
    reply.clear();
    // Taken before the dialog opens, so that a read started by the new refresh token would show as
    // a difference.
    const int before = reads();
    // The task is kept and not run to its end. It already runs up to the open dialog within the
    // call, which is why openDialogs() is 1 on the next line without any event handling.
    auto open = page->details(page->visiblePlaces()[0]);
    ASSERT_EQ(page->openDialogs(), 1);
    DiveMapInputs refreshed = inputs();
    // The owner stays the same and just the token differs, so these inputs ask for a reload and
    // give no cause to close the dialog.
    refreshed.mapRefresh = "2";
    page->setInputs(refreshed);
    EXPECT_EQ(reads(), before);
    DiveMapInputs other = inputs(false, QStringLiteral("owner-2"));
    page->setInputs(other);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // what the event loop does next
    runTask(std::move(open));
    EXPECT_EQ(page->openDialogs(), 0);
    // The one entry is from the first dialog of this test; the dialog closed by the account change
    // has added none.
    EXPECT_EQ(planned_->size(), 1u);
    ASSERT_TRUE(waitUntil([&] { return !page->loading(); }, 30000));
    // The search field's object name contains the owner id, so finding it under owner-2 shows that
    // the field belongs to the new account. It starts empty.
    EXPECT_EQ(page->findChild<QLineEdit*>(QStringLiteral("map-search-owner-2"))->text(), QString());
}

// Parts that have nothing to say are left out and the rest joined with a middle dot. A count of
// 12.0 is written as 12, and a null count is treated like a missing one: neither leaves a label
// without a number.
TEST(MapPageSightings, TheSummaryWritesTheCountAsAWholeNumber) {
    const struct {
        Json sighting;
        const char* de;
        const char* en;
    } cases[] = {
        {Json{{"count", 1}, {"uncertain", 0}, {"notes", ""}}, "Anzahl: 1", "Count: 1"},
        {Json{{"count", 12.0}, {"uncertain", 1}, {"notes", "at the wall"}},
         "Anzahl: 12 · Bestimmung unsicher · at the wall", "Count: 12 · Identification uncertain · at the wall"},
        {Json{{"count", nullptr}, {"uncertain", 1}, {"notes", ""}}, "Bestimmung unsicher", "Identification uncertain"},
        {Json{{"uncertain", 0}, {"notes", "two"}}, "two", "two"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiveMapPage::sightingSummary(c.sighting, true), QString::fromUtf8(c.de)) << writeJson(c.sighting);
        EXPECT_EQ(DiveMapPage::sightingSummary(c.sighting, false), QString::fromUtf8(c.en)) << writeJson(c.sighting);
    }
}

// No region is installed, since own places come from the snapshot alone. Cancelling is tried
// before confirming on the same page, and each round checks that the question really appeared.
TEST_F(MapPageTest, RemovingAPersonalSiteAsksWithCancelFirstAndRemovesOnlyOnRemove) {
    for (const bool german : {true, false}) {
        // German runs in the light theme and English in the dark one, which the picture names
        // below reflect.
        thxtest::useTheme(!german);
        auto page = show({1100, 720}, german);
        page->setMode(QStringLiteral("own"));
        const Json site = page->visiblePlaces()[0];
        ASSERT_EQ(site["name"], "House reef");
        for (const bool confirm : {false, true}) {
            bool asked = false;
            // The slot captures this round's variables by reference, so it has to be disconnected
            // before the round ends. Left connected, it would use variables that are gone and
            // answer the next round's dialogs as well.
            const auto connection =
                QObject::connect(page.get(), &DiveMapPage::dialogShown, page.get(), [&](QDialog* dialog) {
                    // Two dialogs pass through this slot in turn. Answering the details with
                    // "remove" leads to the question, which arrives as a second dialogShown.
                    if (auto* details = qobject_cast<PlaceDetailsDialog*>(dialog)) {
                        details->answerWith(QStringLiteral("remove"));
                        return;
                    }
                    if (dialog->objectName() != QLatin1String("remove_site_question")) return;
                    asked = true;
                    // The posted layout requests are delivered now, because the button positions
                    // compared below are not final until the layout has run.
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                    auto* cancel = dialog->findChild<QPushButton*>("confirm_cancel");
                    auto* remove = dialog->findChild<QPushButton*>("confirm_ok");
                    EXPECT_EQ(cancel->text(), german ? QStringLiteral("Abbrechen") : QStringLiteral("Cancel"));
                    EXPECT_EQ(remove->text(), german ? QStringLiteral("Entfernen") : QStringLiteral("Remove"));
                    EXPECT_LT(cancel->geometry().right(), remove->geometry().left());
                    EXPECT_TRUE(remove->property(platform::kFilledProperty).toBool());
                    // The focus starts on Cancel although Remove is the highlighted button, so a
                    // key pressed at once does not go to the removal.
                    EXPECT_EQ(dialog->focusWidget(), cancel);
                    if (!confirm)
                        thxtest::savePicture(*dialog, german ? QStringLiteral("remove_site_question_de")
                                                             : QStringLiteral("remove_site_question_en_dark"));
                    (confirm ? remove : cancel)->click();
                });
            // Calls from earlier rounds stay in the list, so the count below starts at this index.
            // Otherwise the removal confirmed in German would be counted again in English.
            const std::size_t before = calls_->size();
            runTask(page->details(site));
            QObject::disconnect(connection);
            EXPECT_TRUE(asked);
            int removals = 0;
            for (std::size_t i = before; i < calls_->size(); ++i)
                if ((*calls_)[i].first == "remove_site") {
                    ++removals;
                    EXPECT_EQ((*calls_)[i].second, (Json{{"id", "site-1"}}));
                }
            EXPECT_EQ(removals, confirm ? 1 : 0) << (german ? "de" : "en");
            // The next round, or the destruction of the page, waits until no load is running.
            ASSERT_TRUE(waitUntil([&] { return !page->loading(); }, 30000));
        }
    }
    thxtest::useTheme(false);
}

// Map, catalogue, a place: a click on the map beside its dialog closes it and answers nothing; the
// removal question of a personal site likewise. With the map's window made active while a dialog is
// open (the window manager does so on a click), Escape still reaches the dialog.
TEST_F(MapPageTest, AClickOnTheMapBesideADialogClosesIt) {
    installRegion();
    auto page = show({1100, 720});
    // Focus is part of what is tested here, and dialogs can take it reliably only once the page's
    // window is active.
    ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    // Becomes null by itself when the dialog is deleted, so the waits below can test it at any
    // time, also after a dialog has closed.
    QPointer<QDialog> current;
    QObject::connect(page.get(), &DiveMapPage::dialogShown, page.get(), [&](QDialog* dialog) { current = dialog; });
    auto* map = page->findChild<DiveRegionMap*>();
    ASSERT_NE(map, nullptr);
    // A point 40 pixels in from the map's left and bottom edges, converted to page coordinates.
    // The page is the top-level widget, so these are also the coordinates of the window that
    // receives the click.
    const QPoint onMap = map->mapTo(page.get(), QPoint(40, map->height() - 40));
    // The click goes to the window and not directly to the map widget, so it takes the way of a
    // real click and meets the handling that applies while a dialog is open.
    auto clickOnMap = [&] { QTest::mouseClick(page->windowHandle(), Qt::LeftButton, {}, onMap); };
    // Waits for the name as well as for visibility, because the details and the removal question
    // follow each other in the same pointer. Requiring the focus window makes sure the dialog is
    // ready before a click or key is sent.
    auto opened = [&](const char* name) {
        return waitUntil(
            [&] {
                return current && current->isVisible() && current->objectName() == QLatin1String(name) &&
                       QGuiApplication::focusWindow() == current->windowHandle();
            },
            10000);
    };
    const std::size_t before = calls_->size();

    auto details = page->details(page->visiblePlaces()[0]);
    ASSERT_TRUE(opened("place_details"));
    thxtest::savePicture(*page, QStringLiteral("map_page_under_a_dialog_en"));
    clickOnMap();
    // The task can finish only if the click closed the dialog, since nothing else answers it;
    // otherwise the time limit of ten seconds ends the wait.
    runTask(std::move(details), 10000);
    EXPECT_EQ(page->openDialogs(), 0);
    EXPECT_TRUE(planned_->empty());
    // Pictures of the shaded page under a dialog, in German and dark.
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        auto german = show({1100, 720}, true);
        QPointer<QDialog> open;
        QObject::connect(german.get(), &DiveMapPage::dialogShown, german.get(), [&](QDialog* d) { open = d; });
        auto showing = german->details(german->visiblePlaces()[0]);
        ASSERT_TRUE(waitUntil([&] { return open && open->isVisible(); }, 10000));
        thxtest::savePicture(*german, QStringLiteral("map_page_under_a_dialog_de") + (dark ? "_dark" : ""));
        thxtest::savePicture(*open, QStringLiteral("map_place_details_de") + (dark ? "_dark" : ""));
        // These rounds are for the pictures; the dialog is rejected so that its task ends before
        // the page is destroyed.
        open->reject();
        runTask(std::move(showing), 10000);
    }
    thxtest::useTheme(false);

    page->setMode(QStringLiteral("own"));
    const Json site = page->visiblePlaces()[0];
    ASSERT_EQ(site["name"], "House reef");
    auto removing = page->details(site);
    ASSERT_TRUE(opened("place_details"));
    // The cast relies on the wait above, which has matched the object name of the details dialog.
    static_cast<PlaceDetailsDialog*>(current.data())->answerWith(QStringLiteral("remove"));
    ASSERT_TRUE(opened("remove_site_question"));
    clickOnMap();
    runTask(std::move(removing), 10000);
    // Other operations may have been recorded since the start, so the check is for the removal
    // itself and not for an unchanged number of calls.
    for (std::size_t i = before; i < calls_->size(); ++i) EXPECT_NE((*calls_)[i].first, "remove_site");
    EXPECT_EQ(page->openDialogs(), 0);

    auto escaped = page->details(site);
    ASSERT_TRUE(opened("place_details"));
    ASSERT_TRUE(thxtest::keyboardComesBack(*page, *current));
    // The key goes to whichever window has the focus at this moment, as a real key press would,
    // and not to the dialog by name.
    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Escape);
    runTask(std::move(escaped), 10000);
    EXPECT_EQ(page->openDialogs(), 0);
}

TEST_F(MapPageTest, TheDivePickerShowsEachDiveAsOneSeparatedRow) {
    for (const bool german : {false, true}) {
        for (const bool dark : {false, true}) {
            thxtest::useTheme(dark);
            auto page = show({1100, 720}, german);
            // The checks run inside the slot while the picker is open, and its last step clicks a
            // row. That click ends chooseDive(), whose result is compared below.
            QObject::connect(page.get(), &DiveMapPage::dialogShown, page.get(), [&](QDialog* dialog) {
                if (dialog->objectName() != QLatin1String("choice_dialog")) return;
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                const QList<QFrame*> rows = dialog->findChildren<QFrame*>("choice_row");
                // One row for each dive of the snapshot, the planned one included, unlike the life
                // list.
                ASSERT_EQ(rows.size(), 3);
                QStringList titles;
                for (QFrame* row : rows) {
                    // Title and subtitle are joined with a bar, so a single comparison covers both
                    // texts and the order of the rows.
                    titles << row->findChild<QLabel*>("choice_title")->text() + QLatin1Char('|') +
                                  row->findChild<QLabel*>("choice_subtitle")->text();
                    // Strong focus lets a row be reached by the Tab key as well as by a click; the
                    // hover attribute makes Qt repaint it when the pointer enters or leaves.
                    EXPECT_EQ(row->focusPolicy(), Qt::StrongFocus);
                    EXPECT_TRUE(row->testAttribute(Qt::WA_Hover));
                }
                // Newest first, as the overview lists them.
                EXPECT_EQ(titles, (QStringList{"Plan|2026-04-01", "Noon|2026-03-02", "Morning|2026-03-01"}));
                // A divider between each two rows, the rows apart from each other.
                EXPECT_EQ(dialog->findChildren<QFrame*>("map_divider").size(), 2);
                EXPECT_LT(rows[0]->geometry().bottom(), rows[1]->geometry().top());
                thxtest::savePicture(*dialog, QStringLiteral("dive_picker_") +
                                                  (german ? QStringLiteral("de") : QStringLiteral("en")) +
                                                  (dark ? QStringLiteral("_dark") : QString()));
                // The row under the pointer lights up.
                QTest::mouseMove(rows[0]);
                QApplication::processEvents();
                thxtest::savePicture(*dialog, QStringLiteral("dive_picker_hover_") +
                                                  (german ? QStringLiteral("de") : QStringLiteral("en")) +
                                                  (dark ? QStringLiteral("_dark") : QString()));
                // A click on the date line of a row chooses that row's dive.
                QTest::mouseClick(rows[1]->findChild<QLabel*>("choice_subtitle"), Qt::LeftButton);
            });
            // The second row is Noon, so the click on its date has to return d2.
            EXPECT_EQ(runTask(page->chooseDive()), std::optional<QString>(QStringLiteral("d2")));
        }
    }
    thxtest::useTheme(false);
}

TEST(PlaceDetails, AnAbsentSourceLinkOrRegionLeavesNoEmptyLine) {
    thxtest::useTheme(false);
    // The catalog entry has a description and a feature but no link, so the link row depends on
    // the place's own source_url. The region is empty in all the cases.
    const Json catalog{{"id", "osm:node/1"}, {"description", "A reef."}, {"features", Json::array({"reef"})}};
    const struct {
        const char* url;
        bool german;
        bool dark;
    } cases[] = {{"", true, false}, {"", false, true}, {"https://www.openstreetmap.org/node/1", false, false}};
    for (const auto& [url, german, dark] : cases) {
        thxtest::useTheme(dark);
        const Json place{{"kind", "catalog"}, {"source_id", "osm:node/1"}, {"name", "Reef"},    {"region", ""},
                         {"latitude", 27.9},  {"longitude", 34.3},         {"source_url", url}, {"catalog", catalog}};
        PlaceDetailsDialog details(place, Json::array(), nullptr, false, german);
        details.show();
        // An empty C string has its terminator as first character. Of the two cases without a link
        // one is German and light, the other English and dark, so the language alone is enough to
        // choose the picture's name.
        if (*url == 0)
            thxtest::savePicture(details, QStringLiteral("place_details_without_link_") +
                                              (german ? QStringLiteral("de") : QStringLiteral("en_dark")));
        // A row made for an empty region or link would show up as a label with blank text, so
        // looking at every label in the body covers both.
        for (QLabel* label : details.body()->findChildren<QLabel*>())
            EXPECT_FALSE(label->text().trimmed().isEmpty()) << url;
        auto* link = details.body()->findChild<QLabel*>("place_source_url");
        EXPECT_EQ(link != nullptr, *url != 0) << url;
        if (link) {
            EXPECT_EQ(link->text(), QString::fromUtf8(url));
        }
    }
    thxtest::useTheme(false);
}

}  // namespace
