// The home screen: navigation by width, the overview's statistics, the
// logbook's search and tiles, deletion with confirmation, the busy count, and
// the equipment and customisation lists with the record editor.

#include "ui/shell/home_screen.h"

#include "core/fingerprint.h"
#include "ui/busy_spinner.h"
#include "ui/logbook/dive_editor.h"
#include "ui/logbook/record_editor.h"
#include "ui/shell/dive_list.h"
#include "ui/sync/sync_panel.h"
#include "ui_fixtures.h"

#include "test_support.h"

#include <QApplication>
#include <QComboBox>
#include <QDate>
#include <QFile>
#include <QTemporaryDir>
#include <QFrame>
#include <QHBoxLayout>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>
#include <QStackedWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace thalassix;
using thxtest::dive;
using thxtest::snapshot;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace home_screen_test {
namespace {

struct Call {
    QString op;
    Json args;
};

struct Fixture {
    std::shared_ptr<std::vector<Call>> calls = std::make_shared<std::vector<Call>>();
    // What the fake mutate does after recording the call.
    std::shared_ptr<std::function<QCoro::Task<void>(QString)>> behaviour =
        std::make_shared<std::function<QCoro::Task<void>(QString)>>();

    HomeContext arguments(Json data, bool german = false) {
        HomeContext a;
        a.data = std::move(data);
        a.strings = Strings(german);
        a.path = QStringLiteral("/tmp/logbook.sqlite");
        a.syncStatus = Json{{"state", "current"}, {"pending", 0}};
        auto calls = this->calls;
        auto behaviour = this->behaviour;
        a.mutate = [calls, behaviour](std::string op, Json args, QString) -> QCoro::Task<void> {
            calls->push_back({QString::fromStdString(op), args});
            if (*behaviour) {
                auto running = (*behaviour)(QString::fromStdString(op));
                co_await running;
            }
        };
        return a;
    }
};

QStringList labelTexts(const QWidget& root, const QString& name) {
    QApplication::processEvents();  // children added to a shown page show on the next turn
    QStringList texts;
    for (const QLabel* label : root.findChildren<QLabel*>(name))
        if (label->isVisibleTo(&root)) texts << label->text();
    return texts;
}

QWidget* currentPage(HomeScreen& home) {
    auto* pages = home.findChild<QStackedWidget*>("section_pages");
    return pages ? pages->currentWidget() : nullptr;
}

QString statValue(HomeScreen& home, const char* key) {
    auto* card = currentPage(home)->findChild<QFrame*>(QStringLiteral("stat_") + QLatin1String(key));
    return card ? card->findChild<QLabel*>("stat_value")->text() : QString();
}

// Answers the confirmation dialog that the screen opened.
bool answerConfirmation(bool confirm) {
    QDialog* dialog = nullptr;
    if (!thxtest::waitUntil([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->objectName() == QLatin1String("confirm_dialog") && w->isVisible())
                    dialog = qobject_cast<QDialog*>(w);
            return dialog != nullptr;
        }))
        return false;
    dialog->findChild<QPushButton*>(confirm ? "confirm_ok" : "confirm_cancel")->click();
    return true;
}

DiveListView* diveView(HomeScreen& home) { return home.findChild<DiveListView*>("dive_list"); }

// What the logbook's list shows, row by row: the title and the two subtitle lines.
struct ShownTile {
    QString title, dateLine, measureLine;
    bool planned;
};

std::vector<ShownTile> shownTiles(HomeScreen& home) {
    std::vector<ShownTile> tiles;
    const DiveListModel* model = home.diveList();
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex index = model->index(row);
        tiles.push_back({index.data(Qt::DisplayRole).toString(), index.data(DiveListModel::DateLineRole).toString(),
                         index.data(DiveListModel::MeasureLineRole).toString(),
                         index.data(DiveListModel::PlannedRole).toBool()});
    }
    return tiles;
}

// The menu that a click on the menu button of the list's `row` opens, with its entries' names.
QStringList menuOfRow(HomeScreen& home, int row) {
    DiveListView* view = diveView(home);
    view->scrollTo(home.diveList()->index(row));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->menuButtonRect(row).center());
    QMenu* menu = nullptr;
    if (!thxtest::waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }))
        return {};
    QStringList names;
    if (menu->objectName() == QLatin1String("dive_menu_entries"))
        for (QAction* action : menu->actions()) names << action->objectName();
    menu->close();
    return names;
}

}  // namespace

TEST(HomeScreen, NavigationFollowsTheWindowWidth) {
    Fixture f;
    HomeScreen home(f.arguments(snapshot()));
    home.show();
    struct Case {
        int width;
        bool rail;
        bool extended;
    };
    for (const Case& c :
         {Case{899, false, false}, Case{900, true, false}, Case{1149, true, false}, Case{1150, true, true}}) {
        SCOPED_TRACE(c.width);
        home.resize(c.width, 700);
        QApplication::processEvents();
        EXPECT_EQ(home.findChild<QFrame*>("navigation_rail")->isVisible(), c.rail);
        EXPECT_EQ(home.findChild<QFrame*>("bottom_bar")->isVisible(), !c.rail);
        if (c.rail) {
            EXPECT_EQ(home.findChild<QToolButton*>("rail_overview")->toolButtonStyle() == Qt::ToolButtonTextBesideIcon,
                      c.extended);
        }
    }

    // "More" chosen narrow: the wide rail selects nothing and shows the list.
    home.resize(800, 700);
    home.findChild<QToolButton*>("bar_more")->click();
    EXPECT_EQ(home.section(), Section::More);
    home.resize(1000, 700);
    QApplication::processEvents();
    for (QToolButton* b : home.findChild<QFrame*>("navigation_rail")->findChildren<QToolButton*>())
        EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
    EXPECT_NE(currentPage(home)->findChild<QFrame*>("more_buddies"), nullptr);

    // Buddies chosen wide: narrowing selects "more" while buddies stay shown.
    home.findChild<QToolButton*>("rail_buddies")->click();
    home.resize(800, 700);
    QApplication::processEvents();
    EXPECT_TRUE(home.findChild<QToolButton*>("bar_more")->isChecked());
    EXPECT_EQ(home.section(), Section::Buddies);

    // The floating button only on the overview and the logbook; the app bar names the section.
    for (Section s : {Section::Overview, Section::Logbook, Section::Equipment, Section::Settings}) {
        home.setSection(s);
        EXPECT_EQ(home.findChild<QPushButton*>("add_dive")->isVisible(),
                  s == Section::Overview || s == Section::Logbook);
    }
    EXPECT_EQ(home.findChild<QLabel*>("app_title")->text(), QStringLiteral("Settings"));
}

TEST(HomeScreen, OverviewStatisticsCountCompletedDivesOnly) {
    Fixture f;
    struct Case {
        Json dives;
        QString count, time, deepest;
        QString note;  // the runtime note, empty when absent
        bool german = false;
    };
    const Json three =
        Json::array({dive("a", "2024-05-02", "completed", {{"duration_s", 2700}, {"max_depth_m", 18.25}}),
                     dive("b", "2024-05-01", "completed", {{"duration_s", 2700}, {"max_depth_m", 12.0}}),
                     dive("c", "2024-04-01", "completed", {{"max_depth_m", 5.5}})});
    const Case cases[] = {
        {Json::array({dive("a", "2024-05-01", "planned", {{"duration_s", 3600}, {"max_depth_m", 30.0}})}), "0", "0.0 h",
         "—", ""},
        {three, "3", "1.5 h", "18.3 m", "1 dives have no recorded runtime."},
        // The German window writes the decimal comma.
        {three, "3", "1,5 h", "18,3 m", "1 Tauchgänge ohne bekannte Runtime.", true},
    };
    for (const Case& c : cases) {
        HomeScreen home(f.arguments(snapshot(c.dives), c.german));
        home.resize(1000, 800);
        home.show();
        QApplication::processEvents();
        EXPECT_EQ(statValue(home, "dives"), c.count);
        EXPECT_EQ(statValue(home, "total_time"), c.time);
        EXPECT_EQ(statValue(home, "deepest"), c.deepest);
        const auto* note = currentPage(home)->findChild<QLabel*>("runtime_note");
        EXPECT_EQ(note ? note->text() : QString(), c.note);
        // Planned dives count for nothing but show among the recent dives.
        EXPECT_EQ(currentPage(home)->findChildren<QFrame*>("dive_tile").size(), c.dives.size());
    }

    // Six dives: five recent tiles; the logbook lists all.
    Json six = Json::array();
    for (int i = 0; i < 6; ++i)
        six.push_back(dive("d" + std::to_string(i), "2024-01-0" + std::to_string(9 - i), "completed"));
    HomeScreen home(f.arguments(snapshot(six)));
    home.resize(1000, 800);
    home.show();
    EXPECT_EQ(currentPage(home)->findChildren<QFrame*>("dive_tile").size(), 5);
    home.setSection(Section::Logbook);
    EXPECT_EQ(home.diveList()->rowCount(), 6);

    // Three cards in a row from a body width of 550, one below the other beneath it.
    auto rowOf = [&](int width) {
        home.setSection(Section::Overview);
        home.resize(width, 800);
        QApplication::processEvents();
        const auto* stats = currentPage(home)->findChild<QWidget*>("statistics");
        return stats && qobject_cast<QHBoxLayout*>(stats->layout()) != nullptr;
    };
    EXPECT_TRUE(rowOf(650));
    EXPECT_FALSE(rowOf(560));
}

TEST(HomeScreen, LogbookSearchTilesAndEmptyBlocks) {
    Fixture f;
    const Json dives = Json::array({
        dive("a", "2024-05-03", "completed",
             {{"title", "night dive"}, {"site", "House Reef"}, {"max_depth_m", 18.0}, {"duration_s", 2730}}),
        dive("b", "2024-05-01", "planned", {{"site", "Blue Hole"}}),
        dive("c", "2023-02-11", "completed", {{"notes", "Ägäis"}, {"max_depth_m", 18.25}, {"duration_s", 15}}),
    });
    auto* home = new HomeScreen(f.arguments(snapshot(dives)));
    home->resize(1000, 800);
    home->show();
    home->setSection(Section::Logbook);
    auto* field = home->findChild<QLineEdit*>("search");

    struct Case {
        QString search;
        std::vector<std::string> ids;
    };
    for (const Case& c : {Case{"", {"a", "b", "c"}}, Case{"2024-05", {"a", "b"}}, Case{"NIGHT", {"a"}},
                          Case{"reef 2024", {"a"}}, Case{"ägä", {"c"}}, Case{"wreck", {}}}) {
        SCOPED_TRACE(c.search.toStdString());
        field->setText(c.search);
        std::vector<std::string> shown;
        for (const Json& d : home->visibleDives()) shown.push_back(d["id"]);
        EXPECT_EQ(shown, c.ids);
        EXPECT_EQ(home->diveList()->rowCount(), static_cast<int>(c.ids.size()));
        EXPECT_EQ(diveView(*home)->isVisible(), !c.ids.empty());
    }
    EXPECT_EQ(labelTexts(*currentPage(*home), "empty_title"), QStringList{"No matching dives."});

    // Leaving and coming back keeps the filter and shows it in the field.
    home->setSection(Section::Equipment);
    home->setSection(Section::Logbook);
    EXPECT_EQ(field->text(), QStringLiteral("wreck"));

    field->clear();
    QStringList titles, subtitles;
    std::vector<bool> planned;
    for (const ShownTile& tile : shownTiles(*home)) {
        titles << tile.title;
        subtitles << tile.dateLine << tile.measureLine;
        planned.push_back(tile.planned);
    }
    EXPECT_EQ(titles, (QStringList{"night dive", "Blue Hole", "Logbook"}));
    EXPECT_EQ(subtitles, (QStringList{"2024-05-03 · Completed", "18.0 m  /  45.5 min", "2024-05-01 · Planned",
                                      "—  /  —", "2023-02-11 · Completed", "18.25 m  /  0.3 min"}));
    EXPECT_EQ(planned, (std::vector<bool>{false, true, false}));
    // The overview's tiles say the same.
    home->setSection(Section::Overview);
    QStringList overviewTitles;
    for (QFrame* tile : currentPage(*home)->findChildren<QFrame*>("dive_tile"))
        overviewTitles << tile->findChild<QLabel*>("card_title")->text();
    EXPECT_EQ(overviewTitles, titles);
    home->setSection(Section::Logbook);

    // Only completed dives offer sharing, once the share dialog hooks in.
    home->shareDive = [](HomeScreen&, const Json&) {};
    home->setContext(f.arguments(snapshot(dives)));
    const QStringList all{"edit", "share", "delete"};
    EXPECT_EQ(menuOfRow(*home, 0), all);
    EXPECT_EQ(menuOfRow(*home, 1), (QStringList{"edit", "delete"}));
    EXPECT_EQ(menuOfRow(*home, 2), all);
    // German texts follow in place.
    home->setContext(f.arguments(snapshot(dives), true));
    EXPECT_EQ(shownTiles(*home)[1].dateLine, QStringLiteral("2024-05-01 · Geplant"));
    EXPECT_EQ(shownTiles(*home)[2].title, QStringLiteral("Logbuch"));
    // With the decimal comma of the German window.
    EXPECT_EQ(shownTiles(*home)[0].measureLine, QStringLiteral("18,0 m  /  45,5 min"));
    EXPECT_EQ(shownTiles(*home)[2].measureLine, QStringLiteral("18,25 m  /  0,3 min"));
    delete home;

    HomeScreen emptyHome(f.arguments(snapshot()));
    emptyHome.show();
    emptyHome.setSection(Section::Logbook);
    EXPECT_EQ(labelTexts(*currentPage(emptyHome), "empty_title"), QStringList{"Your logbook starts here."});
}

// Many dives numbered from 0, newest first, each with notes of `notesLength` characters.
Json numberedDives(int count, int notesLength = 0) {
    Json dives = Json::array();
    for (int i = 0; i < count; ++i)
        dives.push_back(dive("d" + std::to_string(i), "2024-01-01", "completed",
                             {{"title", "Dive " + std::to_string(i)}, {"notes", std::string(notesLength, 'x')}}));
    return dives;
}

TEST(HomeScreen, LogbookTilesOpenByMouseAndKeyboard) {
    Fixture f;
    const Json dives = Json::array({dive("a", "2024-05-03", "completed", {{"title", "Reef"}}),
                                    dive("b", "2024-05-01", "planned", {{"site", "Blue Hole"}}),
                                    dive("c", "2023-02-11", "completed")});
    HomeScreen home(f.arguments(snapshot(dives)));
    std::vector<std::string> opened;
    home.diveEditor = [&opened](HomeScreen&, std::optional<Json> d, bool, std::optional<Json>) {
        opened.push_back(d ? d->value("id", std::string()) : std::string("new"));
    };
    home.resize(1000, 800);
    home.show();
    QApplication::setActiveWindow(&home);
    home.setSection(Section::Logbook);
    DiveListView* view = diveView(home);
    QApplication::processEvents();

    // A click on a tile opens its dive; one on its menu button opens the menu, whose entries act.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->tileRect(1).topLeft() + QPoint(80, 20));
    EXPECT_EQ(opened, std::vector<std::string>{"b"});
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->menuButtonRect(2).center());
    QMenu* menu = nullptr;
    ASSERT_TRUE(thxtest::waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }));
    EXPECT_EQ(menu->objectName(), QStringLiteral("dive_menu_entries"));
    QAction* edit = menu->findChild<QAction*>("edit");
    ASSERT_NE(edit, nullptr);
    edit->trigger();
    menu->close();
    EXPECT_EQ(opened, (std::vector<std::string>{"b", "c"}));
    // A click between two tiles opens nothing.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      QPoint(view->tileRect(0).center().x(), view->tileRect(0).bottom() + 3));
    EXPECT_EQ(opened.size(), 2u);

    // The keyboard: Return, Enter and Space open the current dive, the menu key and Shift+F10 its menu.
    view->setFocus();
    view->setCurrentIndex(home.diveList()->index(0));
    QTest::keyClick(view, Qt::Key_Down);
    QTest::keyClick(view, Qt::Key_Return);
    QTest::keyClick(view, Qt::Key_Space);
    EXPECT_EQ(opened, (std::vector<std::string>{"b", "c", "b", "b"}));
    for (auto [key, modifiers] : {std::pair{Qt::Key_Menu, Qt::NoModifier}, std::pair{Qt::Key_F10, Qt::ShiftModifier}}) {
        QTest::keyClick(view, key, modifiers);
        QWidget* popup = nullptr;
        ASSERT_TRUE(thxtest::waitUntil([&] { return (popup = QApplication::activePopupWidget()) != nullptr; }));
        EXPECT_EQ(popup->objectName(), QStringLiteral("dive_menu_entries"));
        popup->close();
        QApplication::processEvents();
    }
}

// A long logbook is one view over the snapshot: no widget per dive, and after its last tile free
// room, so that the floating button covers no tile.
TEST(HomeScreen, ALongLogbookIsPaintedNotBuilt) {
    Fixture f;
    HomeScreen home(f.arguments(snapshot(numberedDives(2000))));
    home.resize(1000, 800);
    home.show();
    home.setSection(Section::Logbook);
    QApplication::processEvents();
    EXPECT_EQ(home.diveList()->rowCount(), 2000);
    EXPECT_LT(currentPage(home)->findChildren<QWidget*>().size(), 60);

    DiveListView* view = diveView(home);
    view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
    QApplication::processEvents();
    const QRect last = view->tileRect(1999);
    ASSERT_TRUE(view->viewport()->rect().contains(last));
    auto* floating = home.findChild<QPushButton*>("add_dive");
    const QRect button(view->viewport()->mapFrom(&home, floating->geometry().topLeft()), floating->size());
    EXPECT_FALSE(button.intersects(last));
}

// The overview's page is built once: a new status map reaches only its sync card, a return to the
// section finds the same page, and a new snapshot reaches its figures and the tiles of the rows it
// changed, while every other tile stays as it was.
TEST(HomeScreen, TheOverviewIsBuiltOnceAndFollowsTheSnapshot) {
    Fixture f;
    HomeScreen home(f.arguments(snapshot(numberedDives(30))));
    home.resize(1000, 800);
    home.show();
    QApplication::processEvents();
    const QPointer<QWidget> built = currentPage(home)->findChild<QWidget*>("statistics");
    ASSERT_TRUE(built);

    HomeContext next = home.context();
    next.syncStatus = Json{{"state", "syncing"}, {"pending", 3}};
    home.setContext(next);
    home.setSection(Section::Logbook);
    home.setSection(Section::Overview);
    QApplication::processEvents();
    EXPECT_TRUE(built);
    EXPECT_EQ(currentPage(home)->findChild<QWidget*>("statistics"), built.data());
    bool pendingShown = false;
    for (const QLabel* label : currentPage(home)->findChildren<QLabel*>())
        pendingShown = pendingShown || label->text().startsWith(QStringLiteral("3 "));
    EXPECT_TRUE(pendingShown);

    // The tiles from the top down, each with its title.
    auto tiles = [&] {
        std::vector<std::pair<QPointer<QFrame>, QString>> shown;
        QWidget* page = currentPage(home);
        for (QFrame* tile : page->findChildren<QFrame*>("dive_tile"))
            if (tile->isVisibleTo(page)) shown.emplace_back(tile, tile->findChild<QLabel*>("card_title")->text());
        std::sort(shown.begin(), shown.end(), [&](const auto& a, const auto& b) {
            return a.first->mapTo(page, QPoint()).y() < b.first->mapTo(page, QPoint()).y();
        });
        return shown;
    };
    const auto before = tiles();
    ASSERT_EQ(before.size(), 5u);

    // One more dive, and the third one renamed: every other row stays shared with the shown snapshot.
    Json more = numberedDives(31);
    more[2]["title"] = "Renamed";
    next.data = SharedSnapshot(snapshot(more)).sharingWith(home.context().data);
    home.setContext(next);
    QApplication::processEvents();
    EXPECT_TRUE(built);
    EXPECT_EQ(statValue(home, "dives"), "31");
    const auto after = tiles();
    std::vector<QString> titles;
    for (const auto& tile : after) titles.push_back(tile.second);
    EXPECT_EQ(titles, (std::vector<QString>{"Dive 0", "Dive 1", "Renamed", "Dive 3", "Dive 4"}));
    for (std::size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(after[i].first, before[i].first) << i;
    EXPECT_FALSE(before[2].first);

    // Without dives the tiles give way to the empty block, and the figures say so.
    next.data = SharedSnapshot(snapshot(Json::array()));
    home.setContext(next);
    QApplication::processEvents();
    EXPECT_TRUE(tiles().empty());
    EXPECT_EQ(statValue(home, "dives"), "0");
    EXPECT_EQ(labelTexts(*currentPage(home), "empty_title"), QStringList{"Your logbook starts here."});

    // Pictures of an overview updated in place, in both languages and both brightnesses.
    for (const bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (const bool german : {false, true}) {
            Json dives = numberedDives(8);
            dives[7].erase("duration_s");
            HomeScreen shown(f.arguments(snapshot(dives), german));
            shown.resize(1000, 800);
            shown.show();
            QApplication::processEvents();
            dives[0]["title"] = "Renamed";
            dives.erase(dives.begin() + 1);
            HomeContext changed = shown.context();
            changed.data = SharedSnapshot(snapshot(dives)).sharingWith(shown.context().data);
            shown.setContext(changed);
            thxtest::savePicture(shown, QStringLiteral("overview_updated_%1_%2")
                                            .arg(german ? QStringLiteral("de") : QStringLiteral("en"),
                                                 dark ? QStringLiteral("dark") : QStringLiteral("light")));
        }
    }
    thxtest::useTheme(false);
}

// At the end of the list the last tile's menu button stays clear of the floating button, whatever
// the width, the language (the button's text) and the brightness.
// The wheel leaves the last tile's menu button free of the floating button; End, Page Down and the
// arrows keep the current tile clear of it likewise: the keyboard's scrolling keeps the same room.
TEST(HomeScreen, TheFloatingButtonLeavesTheLastTilesMenuFree) {
    struct Case {
        int width;
        bool german;
        bool dark;
    };
    const Case cases[] = {{1200, false, false}, {1200, true, false}, {700, true, true}, {420, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        thxtest::useTheme(c.dark);
        Fixture f;
        HomeScreen home(f.arguments(snapshot(numberedDives(40)), c.german));
        home.resize(c.width, 700);
        home.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
        home.setSection(Section::Logbook);
        QApplication::processEvents();
        DiveListView* view = diveView(home);
        view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum());
        QApplication::processEvents();
        const QRect menu = view->menuButtonRect(39);
        ASSERT_TRUE(view->viewport()->rect().contains(menu));
        auto* floating = home.findChild<QPushButton*>("add_dive");
        ASSERT_TRUE(floating->isVisible());
        const QRect button(view->viewport()->mapFrom(&home, floating->geometry().topLeft()), floating->size());
        EXPECT_FALSE(button.intersects(view->tileRect(39)));
        thxtest::savePicture(home, QStringLiteral("home_logbook_end_%1_%2%3")
                                       .arg(c.width)
                                       .arg(c.german ? "de" : "en")
                                       .arg(c.dark ? "_dark" : ""));

        auto clear = [&](int row) {
            return view->viewport()->rect().contains(view->menuButtonRect(row)) &&
                   !view->tileRect(row).intersects(button);
        };
        view->setFocus(Qt::TabFocusReason);
        view->setCurrentIndex(home.diveList()->index(0));
        view->verticalScrollBar()->setValue(0);
        QTest::keyClick(view, Qt::Key_End);
        ASSERT_EQ(view->currentIndex().row(), 39);
        EXPECT_TRUE(clear(39));
        // Where the wheel stops at the end, the keyboard stops too.
        EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
        thxtest::savePicture(home, QStringLiteral("home_logbook_keyboard_end_%1_%2%3")
                                       .arg(c.width)
                                       .arg(c.german ? "de" : "en")
                                       .arg(c.dark ? "_dark" : ""));
        QTest::keyClick(view, Qt::Key_Home);
        ASSERT_EQ(view->currentIndex().row(), 0);
        for (int step = 0; step < 40 && view->currentIndex().row() < 39; ++step) {
            QTest::keyClick(view, Qt::Key_PageDown);
            EXPECT_TRUE(clear(view->currentIndex().row())) << "Page Down to " << view->currentIndex().row();
        }
        EXPECT_EQ(view->currentIndex().row(), 39);
        QTest::keyClick(view, Qt::Key_Home);
        for (int row = 1; row < 12; ++row) {
            QTest::keyClick(view, Qt::Key_Down);
            EXPECT_TRUE(clear(row)) << "Down to " << row;
        }
    }
    thxtest::useTheme(false);
}

// A filter that takes long runs in slices between which the window answers; a newer text drops the
// pass that still runs, so only the newest text's rows ever show.
TEST(HomeScreen, ALongSearchRunsInSlicesAndTheNewestTextWins) {
    Fixture f;
    const int count = 4000;
    HomeScreen home(f.arguments(snapshot(numberedDives(count, 6000))));
    home.resize(1000, 800);
    home.show();
    home.setSection(Section::Logbook);
    DiveListModel* model = home.diveList();
    auto* field = home.findChild<QLineEdit*>("search");
    auto matching = [count](const std::string& needle) {
        int n = 0;
        for (int i = 0; i < count; ++i) n += ("dive " + std::to_string(i) + " ").find(needle) != std::string::npos;
        return n;
    };

    bool answeredMeanwhile = false;
    field->setText(QStringLiteral("dive 1"));
    ASSERT_TRUE(model->filtering());
    EXPECT_EQ(model->rowCount(), count);  // the rows of the empty search, until the pass ends
    QTimer::singleShot(0, &home, [&] { answeredMeanwhile = model->filtering(); });
    ASSERT_TRUE(thxtest::waitUntil([&] { return !model->filtering(); }, 60000));
    EXPECT_TRUE(answeredMeanwhile);
    EXPECT_EQ(model->rowCount(), matching("dive 1"));

    // A new snapshot runs the kept search anew; a newer text while that pass runs drops it.
    QSignalSpy replaced(model, &DiveListModel::rowsReplaced);
    home.setContext(f.arguments(snapshot(numberedDives(count, 6000))));
    ASSERT_TRUE(model->filtering());
    field->setText(QStringLiteral("DIVE 3"));
    ASSERT_TRUE(thxtest::waitUntil([&] { return !model->filtering(); }, 60000));
    EXPECT_EQ(replaced.count(), 1);
    EXPECT_EQ(model->rowCount(), matching("dive 3"));
    EXPECT_EQ(home.visibleDives().at(0).at("title"), "Dive 3");
}

// The list follows new snapshots and keeps its search; a new status map or a busy action leaves
// its rows alone.
TEST(HomeScreen, TheLogbookListIsRebuiltOnlyByNewDives) {
    Fixture f;
    Json dives = Json::array({dive("a", "2024-05-03", "completed", {{"site", "House Reef"}}),
                              dive("b", "2024-05-01", "completed", {{"site", "Blue Hole"}}),
                              dive("c", "2023-02-11", "completed", {{"site", "Shark Reef"}})});
    HomeScreen home(f.arguments(snapshot(dives)));
    home.resize(1000, 800);
    home.show();
    home.setSection(Section::Logbook);
    home.findChild<QLineEdit*>("search")->setText(QStringLiteral("reef"));
    ASSERT_EQ(home.diveList()->rowCount(), 2);
    QSignalSpy resets(home.diveList(), &QAbstractItemModel::modelReset);

    HomeContext next = home.context();
    next.syncStatus = Json{{"state", "syncing"}, {"pending", 3}};
    home.setContext(next);
    thxtest::Gate gate;
    auto running = home.action([&]() -> QCoro::Task<void> { co_await gate.wait(); });
    EXPECT_TRUE(home.busy());
    gate.open();
    thxtest::runTask(std::move(running));
    EXPECT_EQ(resets.count(), 0);

    // New dives change the rows they touch; the list is never reset, so the view keeps its place.
    QSignalSpy removed(home.diveList(), &QAbstractItemModel::rowsRemoved);
    dives.erase(0);
    home.setContext(f.arguments(snapshot(dives)));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GE(removed.count(), 1);
    ASSERT_EQ(home.diveList()->rowCount(), 1);
    EXPECT_EQ(home.visibleDives().at(0).at("id"), "c");
}

TEST(HomeScreen, DeleteAsksFirstAndSendsTheBaseTheUserSaw) {
    Fixture f;
    const Json dives = Json::array({dive("a", "2024-05-03", "completed", {{"title", "Reef"}})});
    HomeScreen home(f.arguments(snapshot(dives)));
    home.resize(1000, 800);
    home.show();

    // Cancelled: nothing is sent.
    auto cancelled = home.remove(QStringLiteral("dives"), dives[0]);
    ASSERT_TRUE(answerConfirmation(false));
    thxtest::runTask(std::move(cancelled));
    EXPECT_TRUE(f.calls->empty());

    // Confirmed, but the row moved on meanwhile: the coded message shows and the busy state ends.
    *f.behaviour = [](QString) -> QCoro::Task<void> {
        throw DataValidationException(QStringLiteral("record_changed"));
        co_return;
    };
    auto refused = home.remove(QStringLiteral("dives"), dives[0]);
    ASSERT_TRUE(answerConfirmation(true));
    thxtest::runTask(std::move(refused));
    ASSERT_EQ(f.calls->size(), 1u);
    EXPECT_EQ(f.calls->at(0).op, QStringLiteral("remove"));
    const Json& args = f.calls->at(0).args;
    EXPECT_EQ(args["table"], "dives");
    EXPECT_EQ(args["id"], "a");
    EXPECT_EQ(args["_expected_base"], editFingerprint(snapshot(dives), "dive", std::string("a")));
    EXPECT_TRUE(home.findChild<QLabel*>("toast")->isVisible());
    EXPECT_EQ(home.findChild<QLabel*>("toast")->text(),
              QStringLiteral("This entry has changed. Your input was not saved. Reopen the current entry."));
    EXPECT_FALSE(home.busy());
}

// A question left open when its screen goes (sign-out, a new window) ends as a "no": nothing waits
// for it any more, and nothing is sent.
TEST(HomeScreen, AQuestionOpenWhenTheScreenGoesEndsAsNo) {
    Fixture f;
    const Json dives = Json::array({dive("a", "2024-05-03", "completed", {{"title", "Reef"}})});
    auto home = std::make_unique<HomeScreen>(f.arguments(snapshot(dives)));
    home->show();
    auto asking = home->confirm(QStringLiteral("Delete?"), QStringLiteral("Really?"), QStringLiteral("Delete"));
    ASSERT_TRUE(thxtest::waitUntil([&] { return home->findChild<QDialog*>() != nullptr; }));
    home.reset();
    EXPECT_FALSE(thxtest::runTask(std::move(asking), 10000));
    EXPECT_TRUE(f.calls->empty());
}

TEST(HomeScreen, OverlappingActionsKeepTheScreenBusyUntilTheLastEnds) {
    Fixture f;
    HomeScreen home(f.arguments(snapshot()));
    home.resize(1000, 800);
    home.show();
    thxtest::Gate first, second;
    auto a = home.action([&]() -> QCoro::Task<void> { co_await first.wait(); });
    auto b = home.action([&]() -> QCoro::Task<void> { co_await second.wait(); });
    auto* spinner = home.findChild<BusySpinner*>("app_spinner");
    auto* add = home.findChild<QPushButton*>("add_dive");
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_FALSE(add->isEnabled());
    first.open();
    thxtest::runTask(std::move(a));
    EXPECT_TRUE(home.busy());
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_FALSE(add->isEnabled());
    second.open();
    thxtest::runTask(std::move(b));
    EXPECT_FALSE(spinner->isVisible());
    EXPECT_TRUE(add->isEnabled());
}

TEST(HomeScreen, EquipmentAndCustomisationLists) {
    Fixture f;
    Json data = snapshot();
    data["equipment"] = Json::array({
        Json{{"id", "e1"}, {"name", "Regulator"}, {"category", "Breathing"}, {"serial", ""}, {"notes", ""}},
        Json{{"id", "e2"}, {"name", "Computer"}, {"category", "Electronics"}, {"serial", "SN-7"}, {"notes", "new"}},
    });
    data["fields"] = Json::array({
        Json{{"id", "f1"}, {"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}, {"active", 1}},
        Json{{"id", "f2"}, {"name", "Logged on"}, {"kind", "date"}, {"unit", ""}, {"active", 0}},
    });
    data["profiles"] = Json::array({Json{{"id", "p1"}, {"name", "Standard"}, {"show_all", 1}},
                                    Json{{"id", "p2"}, {"name", "Tech"}, {"show_all", 0}}});
    for (bool german : {false, true}) {
        HomeScreen home(f.arguments(data, german));
        home.resize(1000, 800);
        home.show();
        home.setSection(Section::Equipment);
        QStringList equipment;
        for (QFrame* card : currentPage(home)->findChildren<QFrame*>("equipment_card"))
            equipment << card->findChild<QLabel*>("card_subtitle")->text();
        EXPECT_EQ(equipment, (QStringList{"Breathing", "Electronics · SN-7 · new"}));

        home.setSection(Section::Customize);
        QStringList fields, profiles;
        for (QFrame* card : currentPage(home)->findChildren<QFrame*>("field_card"))
            fields << card->findChild<QLabel*>("card_subtitle")->text();
        for (QFrame* card : currentPage(home)->findChildren<QFrame*>("profile_card"))
            profiles << card->findChild<QLabel*>("card_subtitle")->text();
        EXPECT_EQ(fields, german ? QStringList({"Dezimalzahl · m", "Datum"}) : QStringList({"Decimal · m", "Date"}));
        EXPECT_EQ(profiles, german ? QStringList({"Alle aktiven Felder zeigen", "Individuelle Feldauswahl"})
                                   : QStringList({"Show all active fields", "Custom field selection"}));
        EXPECT_NE(currentPage(home)->findChild<QLabel*>("field_inactive"), nullptr);
    }
}

TEST(HomeScreen, Pictures) {
    Fixture f;
    Json data = snapshot(Json::array({
        dive("a", "2024-05-03", "completed",
             {{"title", "Night dive"}, {"site", "House Reef"}, {"max_depth_m", 18.0}, {"duration_s", 2730}}),
        dive("b", "2024-05-01", "planned", {{"site", "Blue Hole"}}),
        dive("c", "2023-02-11", "completed", {{"site", "Ras Mohammed"}, {"max_depth_m", 24.4}}),
    }));
    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            HomeScreen home(f.arguments(data, german));
            home.resize(1200, 820);
            home.show();
            QApplication::processEvents();
            const QString suffix = QString(german ? "de" : "en") + (dark ? "_dark" : "");
            thxtest::savePicture(home, QStringLiteral("home_overview_") + suffix);
            home.setSection(Section::Logbook);
            thxtest::savePicture(home, QStringLiteral("home_logbook_") + suffix);
            // The tile that has the keyboard focus wears a ring.
            auto* list = home.findChild<DiveListView*>("dive_list");
            list->setFocus();
            list->setCurrentIndex(home.diveList()->index(1));
            thxtest::savePicture(home, QStringLiteral("home_logbook_focus_") + suffix);
            home.resize(700, 820);
            QApplication::processEvents();
            thxtest::savePicture(home, QStringLiteral("home_logbook_narrow_") + suffix);
            home.setSection(Section::Customize);
            QApplication::processEvents();
            thxtest::savePicture(home, QStringLiteral("home_customize_narrow_") + suffix);
        }
    }
    thxtest::useTheme(false);
}

// A conflict of a record with a site of the sync's size leaves the settings page its width: no
// scrolling sideways, "Sign out" in view.
TEST(HomeScreen, ALongConflictRowLeavesTheSettingsPageItsWidth) {
    Fixture f;
    const Json row{{"id", "d1"}, {"title", "Reef"}, {"site", std::string(32767, 's')}, {"date", "2024-05-01"}};
    const Json conflict{{"entity_type", "dive"},
                        {"object_id", "d1"},
                        {"local", {{"row", row}}},
                        {"server", {{"revision", 2}, {"deleted", false}, {"payload", {{"row", row}}}}},
                        {"expected", "token"}};
    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            HomeContext context = f.arguments(snapshot(), german);
            context.syncStatus = Json{{"state", "conflict"}, {"pending", 1}, {"conflicts", Json::array({conflict})}};
            HomeScreen home(context);
            home.resize(1000, 800);
            home.show();
            home.setSection(Section::Settings);
            QApplication::processEvents();
            for (const QScrollArea* scroll : home.findChildren<QScrollArea*>()) {
                if (scroll->isVisible()) EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
            }
            const auto* signOut = currentPage(home)->findChild<QPushButton*>("sign_out");
            ASSERT_NE(signOut, nullptr);
            const QRect at(signOut->mapTo(&home, QPoint()), signOut->size());
            EXPECT_TRUE(home.rect().contains(at));
            thxtest::savePicture(
                home, QStringLiteral("home_settings_long_conflict_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    thxtest::useTheme(false);
}

// A confirmed restore says below the backup buttons that it runs, with a spinner, until it ends,
// whether it succeeds or fails; the page built meanwhile (a new snapshot) says so too.
TEST(HomeScreen, ARunningRestoreShowsThatItRuns) {
    Fixture f;
    QTemporaryDir folder;
    const QString source = folder.filePath("backup.json");
    {
        QFile file(source);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("{\"format\":\"Thalassix-App\"}");
    }
    for (const bool fails : {false, true}) {
        for (const bool german : {false, true}) {
            SCOPED_TRACE(german ? "German" : "English");
            auto gate = std::make_shared<thxtest::Gate>();
            *f.behaviour = [gate, fails](QString op) -> QCoro::Task<void> {
                if (op != QLatin1String("restore")) co_return;
                co_await gate->wait();
                if (fails) throw DataValidationException(QStringLiteral("invalid_backup"));
            };
            HomeScreen home(f.arguments(snapshot(), german));
            home.resize(1000, 800);
            home.show();
            home.setSection(Section::Settings);
            home.chooseOpenFile = [source](QString) -> QCoro::Task<std::optional<QString>> {
                const std::optional<QString> answer = source;
                co_return answer;
            };
            auto progress = [&] { return currentPage(home)->findChild<QWidget*>("restore_progress"); };
            ASSERT_NE(progress(), nullptr);
            EXPECT_FALSE(progress()->isVisibleTo(&home));
            auto restoring = home.restoreBackup();
            ASSERT_TRUE(answerConfirmation(true));
            ASSERT_TRUE(thxtest::waitUntil([&] { return progress()->isVisibleTo(&home); }));
            EXPECT_EQ(labelTexts(home, "restore_progress_text"),
                      QStringList({german ? QStringLiteral("Die Sicherung wird wiederhergestellt …")
                                          : QStringLiteral("Restoring the backup …")}));
            EXPECT_TRUE(progress()->findChild<BusySpinner*>()->isVisibleTo(&home));
            home.setContext(f.arguments(snapshot(), german));  // the page is built again
            QApplication::processEvents();  // a page built into a shown screen shows on the next turn
            EXPECT_TRUE(progress()->isVisibleTo(&home));
            if (!fails) {
                for (bool dark : {false, true}) {
                    thxtest::useTheme(dark);
                    QApplication::processEvents();
                    thxtest::savePicture(home, QStringLiteral("home_settings_restoring_") + (german ? "de" : "en") +
                                                   (dark ? "_dark" : ""));
                }
                thxtest::useTheme(false);
            }
            gate->open();
            thxtest::runTask(std::move(restoring));
            EXPECT_FALSE(progress()->isVisibleTo(&home));
            EXPECT_FALSE(home.busy());
        }
    }
}

TEST(HomeScreen, SettingsChoicesBackupExportAndRestore) {
    Fixture f;
    QTemporaryDir folder;
    Json data = snapshot();
    data["settings"] = Json{{"language", "de"}};
    HomeContext context = f.arguments(data);
    context.backup = []() -> QCoro::Task<QByteArray> { co_return QByteArrayLiteral("{\"format\":\"Thalassix-App\"}"); };
    int signOuts = 0;
    context.signOut = [&signOuts]() -> QCoro::Task<void> {
        ++signOuts;
        co_return;
    };
    HomeScreen home(context);
    home.resize(1000, 800);
    home.show();
    home.setSection(Section::Settings);
    auto* language = currentPage(home)->findChild<QComboBox*>("language");
    EXPECT_EQ(language->currentText(), QStringLiteral("Deutsch"));
    EXPECT_EQ(currentPage(home)->findChild<QComboBox*>("theme")->currentText(), QStringLiteral("System"));

    // Choosing an entry stores the setting.
    language->activated(2);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !f.calls->empty() && !home.busy(); }));
    EXPECT_EQ(f.calls->back().op, QStringLiteral("setting"));
    EXPECT_EQ(f.calls->back().args, (Json{{"key", "language"}, {"value", "en"}}));

    // Export: a cancelled dialog writes nothing and says nothing; a chosen file gets the backup.
    std::optional<QString> target;
    QString suggested;
    home.chooseSaveFile = [&](QString, QString name, QString) -> QCoro::Task<std::optional<QString>> {
        suggested = name;
        const std::optional<QString> answer = target;  // a copy: the test reads `target` afterwards
        co_return answer;
    };
    thxtest::runTask(home.exportBackup());
    EXPECT_EQ(suggested, QStringLiteral("Thalassix-") + QDate::currentDate().toString(Qt::ISODate) + ".json");
    EXPECT_FALSE(home.findChild<QLabel*>("toast")->isVisible());
    target = folder.filePath("backup.json");
    thxtest::runTask(home.exportBackup());
    QFile written(*target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), QByteArray("{\"format\":\"Thalassix-App\"}"));
    EXPECT_EQ(home.findChild<QLabel*>("toast")->text(), QStringLiteral("Backup saved"));

    // Restore: a file over 150 MiB is refused before it is read; a fitting one is restored after the question.
    QString source = folder.filePath("huge.json");
    {
        QFile huge(source);
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        ASSERT_TRUE(huge.resize(157'286'401));
    }
    home.chooseOpenFile = [&](QString) -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> answer = source;
        co_return answer;
    };
    const std::size_t before = f.calls->size();
    thxtest::runTask(home.restoreBackup());
    EXPECT_EQ(home.findChild<QLabel*>("toast")->text(), Strings(false)["backup_too_large"]);
    source = *target;
    auto restoring = home.restoreBackup();
    ASSERT_TRUE(answerConfirmation(true));
    thxtest::runTask(std::move(restoring));
    ASSERT_EQ(f.calls->size(), before + 1);
    EXPECT_EQ(f.calls->back().op, QStringLiteral("restore"));
    EXPECT_EQ(f.calls->back().args, (Json{{"json", "{\"format\":\"Thalassix-App\"}"}}));
    EXPECT_EQ(home.findChild<QLabel*>("toast")->text(), QStringLiteral("Backup restored"));

    // The file is read and checked a megabyte at a time: a character across the pieces' border is
    // handed on byte for byte, a broken one behind the first piece refuses the file unread by the
    // restore.
    struct Read {
        const char* name;
        std::string text;
        bool valid;
    };
    auto padded = [](std::size_t at, std::string_view inside) {
        std::string text = R"({"format":"Thalassix-App","pad":")";
        text.append(at - text.size(), 'x');
        text.append(inside);
        return text + R"("})";
    };
    const Read reads[] = {
        {"an umlaut across the border", padded((1u << 20) - 1, "\xC3\xBC"), true},
        {"a character of four bytes across it", padded((1u << 20) - 2, "\xF0\x9F\x90\xA0"), true},
        {"a broken byte behind it", padded((1u << 20) + 5, "\xFF"), false},
    };
    for (const Read& read : reads) {
        SCOPED_TRACE(read.name);
        source = folder.filePath("pieces.json");
        {
            QFile file(source);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_EQ(file.write(read.text.data(), qint64(read.text.size())), qint64(read.text.size()));
        }
        const std::size_t calls = f.calls->size();
        auto reading = home.restoreBackup();
        if (read.valid) {
            ASSERT_TRUE(answerConfirmation(true));
            thxtest::runTask(std::move(reading));
            ASSERT_EQ(f.calls->size(), calls + 1);
            EXPECT_TRUE(f.calls->back().args["json"] == read.text);
        } else {
            thxtest::runTask(std::move(reading));
            EXPECT_EQ(f.calls->size(), calls);
            EXPECT_EQ(
                home.findChild<QLabel*>("toast")->text(),
                errorMessage(std::make_exception_ptr(FormatError(QStringLiteral("invalid_utf8"))), Strings(false)));
        }
    }

    // Sign-out stays available while another action runs; the refresh does not.
    thxtest::Gate gate;
    auto holding = home.action([&]() -> QCoro::Task<void> { co_await gate.wait(); });
    EXPECT_TRUE(currentPage(home)->findChild<QPushButton*>("sign_out")->isEnabled());
    EXPECT_FALSE(currentPage(home)->findChild<QPushButton*>("refresh_account")->isEnabled());
    currentPage(home)->findChild<QPushButton*>("sign_out")->click();
    EXPECT_TRUE(thxtest::waitUntil([&] { return signOuts == 1; }));
    gate.open();
    thxtest::runTask(std::move(holding));

    for (bool dark : {false, true}) {
        thxtest::useTheme(dark);
        for (bool german : {false, true}) {
            HomeScreen shown(f.arguments(data, german));
            shown.resize(1000, 900);
            shown.show();
            shown.setSection(Section::Settings);
            QApplication::processEvents();
            thxtest::savePicture(shown,
                                 QStringLiteral("home_settings_") + (german ? "de" : "en") + (dark ? "_dark" : ""));
        }
    }
    thxtest::useTheme(false);
}

#ifdef Q_OS_UNIX
// A restore takes only a regular file, opened without waiting on it: a FIFO without a writer (or a
// link to one), a device or a folder chosen fails at once with the storage message, nothing is
// restored, and the screen is no longer busy.
TEST(HomeScreen, ARestoreTakesOnlyARegularFile) {
    Fixture f;
    QTemporaryDir folder;
    HomeScreen home(f.arguments(snapshot()));
    home.resize(1000, 800);
    home.show();
    home.setSection(Section::Settings);
    const QString fifo = folder.filePath("backup.json");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Whatever waits on the FIFO is let go at the end, so that a failing run ends too.
    const std::shared_ptr<void> release(nullptr, [fifo](void*) {
        const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    const QString link = folder.filePath("link.json");
    ASSERT_TRUE(QFile::link(fifo, link));
    QString source;
    home.chooseOpenFile = [&](QString) -> QCoro::Task<std::optional<QString>> {
        const std::optional<QString> answer = source;
        co_return answer;
    };
    const QString storage = errorMessage(std::make_exception_ptr(StorageError("any")), Strings(false));
    for (const QString& chosen : {fifo, link, QStringLiteral("/dev/zero"), folder.path()}) {
        SCOPED_TRACE(chosen.toStdString());
        source = chosen;
        home.findChild<QLabel*>("toast")->clear();
        thxtest::runTask(home.restoreBackup(), 30000);
        EXPECT_EQ(home.findChild<QLabel*>("toast")->text(), storage);
        EXPECT_FALSE(home.busy());
    }
    EXPECT_TRUE(f.calls->empty());
}
#endif

#define MORE_EN "A logbook holds at most 75 MiB of attachments, as much as its backup carries."
#define MORE_DE "Ein Logbuch nimmt höchstens 75 MiB an Nachweisen auf, so viel trägt seine Sicherung."

TEST(HomeScreen, WalletQuotaLine) {
    struct Case {
        Json limits;
        const char* en;
        const char* de;
    };
    const Case cases[] = {
        {Json{{"reserved_bytes", 0}, {"account_bytes", 0}, {"checked_at", "2026-12-15T08:00:00.000Z"}},
         "Online wallet storage: 0.0 / 0 MiB · including pending uploads. As of: 2026-12-15T08:00:00.000Z",
         "Wallet-Onlinespeicher: 0,0 / 0 MiB · inklusive ausstehender Uploads. Stand: 2026-12-15T08:00:00.000Z"},
        {Json{{"reserved_bytes", 524288}, {"account_bytes", 1572864}, {"checked_at", "t"}},
         "Online wallet storage: 0.5 / 2 MiB · including pending uploads. As of: t",
         "Wallet-Onlinespeicher: 0,5 / 2 MiB · inklusive ausstehender Uploads. Stand: t"},
        // Online room beyond the 75 MiB of files a logbook's backup carries: the line names that bound.
        {Json{{"reserved_bytes", 3355443}, {"account_bytes", 104857600}, {"checked_at", "t"}},
         "Online wallet storage: 3.2 / 100 MiB · including pending uploads. As of: t\n" MORE_EN,
         "Wallet-Onlinespeicher: 3,2 / 100 MiB · inklusive ausstehender Uploads. Stand: t\n" MORE_DE},
        {Json{{"reserved_bytes", 100768563}, {"account_bytes", 104857600}, {"checked_at", "t"}},
         "Online wallet storage: 96.1 / 100 MiB · including pending uploads. As of: t\n" MORE_EN,
         "Wallet-Onlinespeicher: 96,1 / 100 MiB · inklusive ausstehender Uploads. Stand: t\n" MORE_DE},
        {Json{{"reserved_bytes", 0}, {"account_bytes", 78643201}, {"checked_at", "t"}},
         "Online wallet storage: 0.0 / 75 MiB · including pending uploads. As of: t\n" MORE_EN,
         "Wallet-Onlinespeicher: 0,0 / 75 MiB · inklusive ausstehender Uploads. Stand: t\n" MORE_DE},
        {Json{{"reserved_bytes", 0}, {"account_bytes", 78643200}, {"checked_at", "t"}},
         "Online wallet storage: 0.0 / 75 MiB · including pending uploads. As of: t",
         "Wallet-Onlinespeicher: 0,0 / 75 MiB · inklusive ausstehender Uploads. Stand: t"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(walletQuotaText(c.limits, Strings(false)), QString::fromUtf8(c.en));
        EXPECT_EQ(walletQuotaText(c.limits, Strings(true)), QString::fromUtf8(c.de));
    }
    // The brevets section shows the line only while the status carries limits.
    Fixture f;
    HomeContext context = f.arguments(snapshot());
    HomeScreen home(context);
    home.show();
    home.setSection(Section::Brevets);
    EXPECT_EQ(currentPage(home)->findChild<QLabel*>("wallet_quota"), nullptr);
    context.syncStatus["wallet_limits"] = cases[1].limits;
    home.setContext(context);
    ASSERT_NE(currentPage(home)->findChild<QLabel*>("wallet_quota"), nullptr);
    EXPECT_EQ(currentPage(home)->findChild<QLabel*>("wallet_quota")->text(), QString::fromUtf8(cases[1].en));
    // Pictures of the line as the brevets section shows it.
    for (const auto& [german, dark] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
        thxtest::useTheme(dark);
        HomeContext shown = f.arguments(snapshot(), german);
        shown.syncStatus["wallet_limits"] = cases[3].limits;
        HomeScreen page(shown);
        page.resize(1000, 500);
        page.show();
        page.setSection(Section::Brevets);
        EXPECT_EQ(currentPage(page)->findChild<QLabel*>("wallet_quota")->text(),
                  QString::fromUtf8(german ? cases[3].de : cases[3].en));
        thxtest::savePicture(
            page, QStringLiteral("brevets_quota_line_%1%2").arg(german ? "de" : "en").arg(dark ? "_dark" : ""));
    }
    thxtest::useTheme(false);
}

// On the overview too, Tab keeps the tile (and its menu button) that it reaches clear of the button.
TEST(HomeScreen, TabOnTheOverviewKeepsWhatItReachesClearOfTheFloatingButton) {
    Fixture f;
    HomeScreen home(f.arguments(snapshot(numberedDives(5))));
    home.resize(1200, 560);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
    QApplication::processEvents();
    auto* floating = home.findChild<QPushButton*>("add_dive");
    ASSERT_TRUE(floating->isVisible());
    const QRect button = floating->geometry();
    home.findChild<QPushButton*>("prepare_dive")->setFocus(Qt::TabFocusReason);
    int tiles = 0;
    for (int i = 0; i < 12; ++i) {
        QWidget* from = QApplication::focusWidget();
        QTest::keyClick(from, Qt::Key_Tab);
        QWidget* at = QApplication::focusWidget();
        if (!at || !currentPage(home)->isAncestorOf(at)) continue;
        tiles += at->objectName() == QLatin1String("dive_tile");
        const QRect shown(at->mapTo(&home, QPoint()), at->size());
        EXPECT_FALSE(shown.intersects(button)) << at->objectName().toStdString() << " at Tab " << i;
    }
    EXPECT_GE(tiles, 4);
}

// A lower window keeps what has the keyboard clear of the floating button, as the keys do: the current
// tile of the logbook's list and the tile reached on the overview.
TEST(HomeScreen, AResizeKeepsTheFocusedDiveClearOfTheFloatingButton) {
    for (const Section section : {Section::Logbook, Section::Overview}) {
        SCOPED_TRACE(static_cast<int>(section));
        Fixture f;
        HomeScreen home(f.arguments(snapshot(numberedDives(12))));
        home.resize(1000, 900);
        home.show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
        home.setSection(section);
        QApplication::processEvents();
        auto* floating = home.findChild<QPushButton*>("add_dive");
        // The lowest tile that stands clear of the button in the high window gets the keyboard.
        QWidget* focused = nullptr;
        if (section == Section::Logbook) {
            DiveListView* view = diveView(home);
            view->setFocus(Qt::TabFocusReason);
            int row = 0;
            const QRect button(view->viewport()->mapFrom(&home, floating->geometry().topLeft()), floating->size());
            while (row + 1 < 12 && view->viewport()->rect().contains(view->tileRect(row + 1)) &&
                   !view->tileRect(row + 1).intersects(button))
                ++row;
            ASSERT_GT(row, 2);
            view->setCurrentIndex(home.diveList()->index(row));
            focused = view;
        } else {
            for (QWidget* tile : currentPage(home)->findChildren<QWidget*>(QStringLiteral("dive_tile"))) {
                const QRect at(tile->mapTo(&home, QPoint()), tile->size());
                if (tile->isVisible() && at.bottom() < floating->geometry().top() - 16 &&
                    (!focused || at.top() > focused->mapTo(&home, QPoint()).y()))
                    focused = tile;
            }
            ASSERT_NE(focused, nullptr);
            focused->setFocus(Qt::TabFocusReason);
        }
        home.resize(1000, 560);
        const auto focusedArea = [&] {
            if (auto* view = qobject_cast<DiveListView*>(focused)) {
                const QRect tile = view->tileRect(view->currentIndex().row());
                return QRect(view->viewport()->mapTo(&home, tile.topLeft()), tile.size());
            }
            return QRect(focused->mapTo(&home, QPoint()), focused->size());
        };
        ASSERT_TRUE(thxtest::waitUntil([&] {
            QApplication::processEvents();
            return floating->geometry().bottom() < home.height() && !focusedArea().intersects(floating->geometry());
        }));
        EXPECT_TRUE(home.rect().contains(focusedArea()));
    }
}

// The dive's removal question closes on a click beside it, answering no; the dive editor, where the
// user types, stays open on such a click.
TEST(HomeScreen, AClickBesideClosesTheQuestionNotTheEditor) {
    Fixture f;
    const Json dives = Json::array({dive("a", "2024-05-03", "completed", {{"title", "Reef"}})});
    HomeScreen home(f.arguments(snapshot(dives)));
    home.resize(1000, 800);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
    const QPoint beside(40, 760);
    auto asking = home.remove(QStringLiteral("dives"), dives[0]);
    ASSERT_TRUE(thxtest::waitUntil([&] {
        auto* question = home.findChild<QDialog*>("confirm_dialog");
        return question && QGuiApplication::focusWindow() == question->windowHandle();
    }));
    QTest::mouseClick(home.windowHandle(), Qt::LeftButton, {}, beside);
    thxtest::runTask(std::move(asking), 10000);
    EXPECT_TRUE(f.calls->empty());

    home.findChild<QPushButton*>("add_dive")->click();
    QPointer<DiveEditor> editor = home.findChild<DiveEditor*>();
    ASSERT_TRUE(editor);
    ASSERT_TRUE(thxtest::waitUntil([&] { return QGuiApplication::focusWindow() == editor->windowHandle(); }));
    QTest::mouseClick(home.windowHandle(), Qt::LeftButton, {}, beside);
    QApplication::processEvents();
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isVisible());
    editor->reject();
}

TEST(HomeScreen, FloatingButtonOpensTheDiveEditorWhoseSaveRunsTheDiveOperation) {
    Fixture f;
    HomeScreen home(f.arguments(snapshot()));
    home.show();
    home.findChild<QPushButton*>("add_dive")->click();
    QPointer<DiveEditor> editor = home.findChild<DiveEditor*>();
    ASSERT_TRUE(editor);
    EXPECT_TRUE(editor->isModal());
    editor->input("title")->setText("Morning");
    editor->findChild<QPushButton*>("editor_save")->click();
    ASSERT_TRUE(thxtest::waitUntil([&] { return !editor; }));
    ASSERT_EQ(f.calls->size(), 1u);
    EXPECT_EQ(f.calls->front().op, QStringLiteral("dive"));
    EXPECT_EQ(f.calls->front().args["dive"]["title"], "Morning");
    EXPECT_EQ(f.calls->front().args["dive"]["source"], "manual");
}
}  // namespace home_screen_test

namespace home_screen_test {
namespace {

// Counts the resizes of a list's viewport; past `limit` it swallows them, so that a list that
// would resize itself for ever stops, and the test says so instead of hanging.
class ResizeWatch : public QObject {
public:
    ResizeWatch(QWidget* viewport, int limit) : limit_(limit) { viewport->installEventFilter(this); }
    int resizes = 0;
    bool cut = false;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Resize) return false;
        if (++resizes <= limit_) return false;
        cut = true;
        return true;
    }

private:
    int limit_;
};

// The entries of the menu that a click on a tile's menu button opens.
QStringList menuOfTile(QWidget* tile) {
    auto* button = tile->findChild<QToolButton*>("dive_menu");
    if (!button) return {};
    QStringList names;
    // The button's menu runs its own loop; it is read and closed from within.
    QTimer::singleShot(0, button, [&names] {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            for (QAction* action : menu->actions()) names << action->objectName();
            menu->close();
        }
    });
    QTest::mouseClick(button, Qt::LeftButton);
    return names;
}

}  // namespace

// At every height, dive count, text size and room kept below the tiles the list settles in one
// pass: the scroll bar shows exactly where the tiles and the room do not fit, also where the tiles
// alone would. Then the logbook of a window 1100 x 780 with nine dives found.
TEST(HomeScreen, TheDiveListSettlesAtEveryHeightAndCount) {
    DiveListModel model;
    // Inside a window of its own, so that a resize of the list is not one of a window.
    QWidget window;
    window.resize(640, 900);
    DiveListView view(&window);
    view.setModel(&model);
    window.show();
    ResizeWatch watch(view.viewport(), 100);
    const QFont normal = view.font();
    QFont large = normal;
    large.setPointSizeF(normal.pointSizeF() * 1.6);
    int bands = 0;  // cases where the tiles fit and the room below them does not
    for (const QFont& font : {normal, large}) {
        view.setFont(font);
        for (const int room : {78, 130}) {
            view.setBottomRoom(room);
            for (int count = 1; count <= 8; ++count) {
                model.setSnapshot(SharedSnapshot(snapshot(numberedDives(count))));
                QApplication::processEvents();
                for (int height = 100; height <= 880; height += 23) {
                    SCOPED_TRACE(testing::Message() << font.pointSizeF() << "pt, room " << room << ", height " << height
                                                    << ", " << count << " dives");
                    watch.resizes = 0;
                    view.resize(600, height);
                    QApplication::processEvents();
                    ASSERT_FALSE(watch.cut) << "the list resized itself " << watch.resizes << " times";
                    // A resize, and where the bar comes or goes the viewport's own; then nothing more.
                    EXPECT_LE(watch.resizes, 4);
                    const int settled = watch.resizes;
                    QApplication::processEvents();
                    EXPECT_EQ(watch.resizes, settled);
                    const int tiles = count * view.sizeHintForRow(0);
                    const int shown = view.viewport()->height();
                    bands += tiles <= shown && tiles + room > shown;
                    EXPECT_EQ(view.verticalScrollBar()->isVisible(), tiles + room > shown);
                    EXPECT_EQ(view.verticalScrollBar()->maximum(), std::max(0, tiles + room - shown));
                }
            }
        }
    }
    EXPECT_GT(bands, 40);

    Fixture f;
    Json dives = numberedDives(30);
    for (int i = 0; i < 9; ++i) dives[std::size_t(i * 3)]["notes"] = "Nitrox 32 Prozent";
    HomeScreen home(f.arguments(snapshot(dives)));
    home.resize(1100, 780);
    home.show();
    home.setSection(Section::Logbook);
    QApplication::processEvents();
    ResizeWatch inHome(diveView(home)->viewport(), 100);
    home.findChild<QLineEdit*>("search")->setText(QStringLiteral("prozent"));
    ASSERT_TRUE(thxtest::waitUntil([&] { return !home.diveList()->filtering(); }));
    QApplication::processEvents();
    EXPECT_FALSE(inHome.cut) << "the list resized itself " << inHome.resizes << " times";
    EXPECT_EQ(home.diveList()->rowCount(), 9);
}

// A search over dives with long notes looks through them in slices bounded by the text they read,
// whose texts are made on a worker: the keystroke returns before the pass is done, the window
// answers meanwhile, and every match is found, also one that spans two pieces of a note.
TEST(HomeScreen, ASearchOverLongNotesHoldsTheWindowBriefly) {
    Fixture f;
    const qsizetype length = 4 * DiveListModel::kSliceCharacters;
    std::string atEnd(std::size_t(length), 'x');
    atEnd.replace(atEnd.size() - 7, 7, "PROZENT");
    std::string across(std::size_t(length), 'y');
    across.replace(64 * 1024 - 3, 7, "Prozent");
    const Json dives = Json::array({dive("a", "2024-05-03", "completed", {{"notes", atEnd}}),
                                    dive("b", "2024-05-02", "completed", {{"notes", std::string(5000, 'z')}}),
                                    dive("c", "2024-05-01", "completed", {{"notes", across}}),
                                    dive("d", "2024-04-30", "completed", {{"title", "Prozent"}})});
    HomeScreen home(f.arguments(snapshot(dives)));
    home.resize(1000, 800);
    home.show();
    home.setSection(Section::Logbook);
    QApplication::processEvents();
    DiveListModel* model = home.diveList();
    auto* field = home.findChild<QLineEdit*>("search");
    for (const QString& text : {QStringLiteral("prozent"), QStringLiteral("zzz"), QStringLiteral("prozentx")}) {
        SCOPED_TRACE(text.toStdString());
        const int before = model->rowCount();
        field->setText(text);
        // However fast the machine, one slice reads less than the note, and the rows stay until the end.
        ASSERT_TRUE(model->filtering());
        EXPECT_EQ(model->rowCount(), before);
        bool answeredMeanwhile = false;
        QTimer::singleShot(0, &home, [&] { answeredMeanwhile = model->filtering(); });
        ASSERT_TRUE(thxtest::waitUntil([&] { return !model->filtering(); }, 60000));
        EXPECT_TRUE(answeredMeanwhile);
        std::vector<std::string> shown;
        for (const Json& d : home.visibleDives()) shown.push_back(d["id"]);
        const std::vector<std::string> expected = text == QStringLiteral("prozent")
                                                      ? std::vector<std::string>{"a", "c", "d"}
                                                  : text == QStringLiteral("zzz") ? std::vector<std::string>{"b"}
                                                                                  : std::vector<std::string>{};
        EXPECT_EQ(shown, expected);
    }
}

// Every tile has the whole menu, also the overview's tiles of dives that were there before the
// sections set their hooks (at sign-in), as the logbook's list has it.
TEST(HomeScreen, EveryTileHasTheWholeMenuWhenTheHooksComeAfterIt) {
    Fixture f;
    const Json dives = Json::array({dive("a", "2024-05-03", "completed", {{"title", "Reef"}}),
                                    dive("b", "2024-05-01", "planned", {{"site", "Blue Hole"}})});
    HomeScreen home(f.arguments(snapshot(dives)));
    home.resize(1000, 800);
    home.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&home));
    QApplication::processEvents();
    // As the sections install themselves on the screen the root window has just made.
    home.observations = [](HomeScreen&, const Json&) {};
    home.shareDive = [](HomeScreen&, const Json&) {};
    const std::vector<QStringList> whole{{"edit", "observations", "share", "delete"},
                                         {"edit", "observations", "delete"}};
    std::vector<QWidget*> tiles;
    for (QFrame* tile : currentPage(home)->findChildren<QFrame*>("dive_tile")) tiles.push_back(tile);
    std::sort(tiles.begin(), tiles.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    ASSERT_EQ(tiles.size(), 2u);
    for (std::size_t i = 0; i < tiles.size(); ++i) EXPECT_EQ(menuOfTile(tiles[i]), whole[i]) << i;
    home.setSection(Section::Logbook);
    QApplication::processEvents();
    for (int row = 0; row < 2; ++row) EXPECT_EQ(menuOfRow(home, row), whole[std::size_t(row)]) << row;
}

}  // namespace home_screen_test
