// Changes reach the window as changes: the dive list takes a snapshot that
// shares rows with the shown one without a reset (its current row, selection
// and scroll position stay), and a sync run that changed nothing in the logbook
// leaves the window's snapshot as it is.

#include "root_fixture.h"

#include "core/store.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/home_screen.h"

#include <QScrollBar>
#include <QSignalSpy>

using namespace thalassix;
using namespace thxtest;

namespace {

Json diveRow(int i) {
    char date[24];
    std::snprintf(date, sizeof date, "2024-%02d-%02d", 1 + (99 - i) / 28, 1 + (99 - i) % 28);
    return Json{{"id", "d" + std::to_string(i)},
                {"date", date},
                {"created_at", "2024-01-01T00:00:00.000Z"},
                {"title", "Dive " + std::to_string(i)},
                {"status", "completed"}};
}

// A change of one dive's row, as an operation brings it.
SnapshotChange changeOf(const std::string& id, std::optional<Json> row) {
    SnapshotChange change;
    SnapshotChange::Part part{"dives", "id", Json(id), {}, {}};
    if (row) {
        part.rows.push_back(*row);
        part.rowids.push_back(1000);
    }
    change.parts.push_back(std::move(part));
    return change;
}

}  // namespace

TEST(DiveListChanges, AChangedRowKeepsTheViewsPlace) {
    Json dives = Json::array();
    for (int i = 0; i < 100; ++i) dives.push_back(diveRow(i));
    const SharedSnapshot first(Json{{"dives", dives}});
    DiveListModel model;
    DiveListView view;
    view.setModel(&model);
    view.resize(600, 400);
    view.show();
    model.setSnapshot(first);
    ASSERT_EQ(model.rowCount(), 100);
    view.setCurrentIndex(model.index(60));
    view.selectionModel()->select(model.index(60), QItemSelectionModel::ClearAndSelect);
    view.scrollTo(model.index(60), QAbstractItemView::PositionAtTop);
    const int scrolled = view.verticalScrollBar()->value();
    ASSERT_GT(scrolled, 0);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

    struct Case {
        const char* name;
        SnapshotChange change;
        int currentRow;  // where the current dive is afterwards
    };
    Json edited = diveRow(10);
    edited["title"] = "Edited";
    Json added = diveRow(5);
    added["id"] = "new";
    const std::vector<Case> cases = {
        {"an edited dive", changeOf("d10", edited), 60},
        {"an added dive above", changeOf("new", added), 61},
        {"a removed dive above", changeOf("d20", std::nullopt), 60},
        {"a removed dive below", changeOf("d90", std::nullopt), 60},
    };
    SharedSnapshot shown = first;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shown = shown.applying(c.change);
        model.setSnapshot(shown);
        EXPECT_EQ(view.currentIndex().row(), c.currentRow);
        EXPECT_EQ(textMember(model.dive(view.currentIndex().row()), "id"), "d60");
        EXPECT_TRUE(view.selectionModel()->isSelected(view.currentIndex()));
        EXPECT_EQ(view.verticalScrollBar()->value(), scrolled);
    }
    EXPECT_EQ(resets.count(), 0);
    bool found = false;
    for (int r = 0; r < model.rowCount(); ++r)
        found = found || (textMember(model.dive(r), "id") == "d10" && textMember(model.dive(r), "title") == "Edited");
    EXPECT_TRUE(found);
}

namespace {

class SyncedSnapshotTest : public RootTest {
protected:
    // The window's core operation; none: its own.
    virtual ThalassixApp::CoreOperation coreOperation() { return {}; }

    void SetUp() override {
        RootTest::SetUp();
        ThalassixApp::Parts parts;
        parts.core = coreOperation();
        parts.sync.timers = [this](std::chrono::milliseconds, bool periodic,
                                   std::function<void()> fire) -> std::unique_ptr<SyncTimer> {
            (periodic ? periodic_ : debounced_) = std::move(fire);
            return std::make_unique<SyncTimer>();
        };
        service.addAccount(kEmail, kPassword);
        app = openApp(std::move(parts));
        runTask(app->signIn(kEmail, kPassword));
        ASSERT_TRUE(app->boundAccount());
        home = app->homeContext();
        for (int i = 0; i < 30; ++i) {
            Json dive = diveRow(i);
            dive.erase("id");
            dive.erase("created_at");
            dive["profile_id"] = DiveStore::kBasicProfileId;
            runTask(home.mutate("dive", Json{{"dive", dive}, {"values", Json::object()}}, home.path));
        }
        // The run the saves asked for pushes them.
        ASSERT_TRUE(debounced_);
        debounced_();
        ASSERT_TRUE(waitUntil([&] { return app->syncsTakenIn() > 0; })) << writeJson(app->syncStatus());
    }

    // The periodic timer asks for a run, whose debounce timer then starts it.
    void startPeriodicSync() {
        ASSERT_TRUE(periodic_);
        debounced_ = nullptr;
        periodic_();
        ASSERT_TRUE(debounced_);
        debounced_();
    }
    void runPeriodicSync() {
        const int before = app->syncsTakenIn();
        startPeriodicSync();
        ASSERT_TRUE(waitUntil([&] { return app->syncsTakenIn() > before; })) << writeJson(app->syncStatus());
    }

    std::function<void()> debounced_;
    std::function<void()> periodic_;
    std::unique_ptr<ThalassixApp> app;
    HomeContext home;
};

}  // namespace

TEST_F(SyncedSnapshotTest, ARunThatChangedNothingLeavesTheSnapshotAlone) {
    auto* screen = app->findChild<HomeScreen*>();
    ASSERT_NE(screen, nullptr);
    screen->setSection(Section::Logbook);
    auto* view = screen->findChild<DiveListView*>("dive_list");
    ASSERT_NE(view, nullptr);
    QSignalSpy resets(view->model(), &QAbstractItemModel::modelReset);
    const SharedSnapshot before = app->snapshot();

    runPeriodicSync();
    EXPECT_TRUE(app->snapshot().sameAs(before));
    EXPECT_EQ(resets.count(), 0);
}

TEST_F(SyncedSnapshotTest, ARunThatChangedADiveKeepsTheListsPlace) {
    auto* screen = app->findChild<HomeScreen*>();
    ASSERT_NE(screen, nullptr);
    screen->setSection(Section::Logbook);
    auto* view = screen->findChild<DiveListView*>("dive_list");
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->model()->rowCount(), 30);
    view->setCurrentIndex(view->model()->index(20, 0));
    QSignalSpy resets(view->model(), &QAbstractItemModel::modelReset);
    const SharedSnapshot before = app->snapshot();

    // Another writer changes one dive (as a pulled change would); the next run brings it in.
    Json row = before.rows("dives")[3];
    row["title"] = "Changed elsewhere";
    runTask(repositoryOperation(*app->path(), "dive", Json{{"dive", row}, {"values", Json::object()}}));
    runPeriodicSync();
    EXPECT_EQ(app->snapshot().rows("dives")[3].value("title", ""), "Changed elsewhere");
    EXPECT_EQ(app->snapshot().rows("dives").shared(20), before.rows("dives").shared(20));
    EXPECT_EQ(view->currentIndex().row(), 20);
    EXPECT_EQ(resets.count(), 0);
}

namespace {

// The window's core operations counted, so a test sees whether a run made it read every row.
class PulledChangeTest : public SyncedSnapshotTest {
protected:
    ThalassixApp::CoreOperation coreOperation() override {
        return [this](QString path, std::string op, Json args) -> QCoro::Task<Json> {
            if (op == "read") ++reads;
            co_return co_await repositoryOperation(std::move(path), std::move(op), std::move(args));
        };
    }
    // Another device of the account changes a dive at the service (or removes it).
    void changeElsewhere(const std::string& diveId, const std::string& title, bool removed = false) {
        const QString user = app->session()->id;
        const std::optional<Json> stored = syncEndpoints.record(user, "dive", diveId);
        ASSERT_TRUE(stored.has_value());
        Json payload = (*stored)["payload"];
        payload["row"]["title"] = title;
        syncEndpoints.writeRecord(user, "dive", diveId, payload, removed);
    }
    std::string diveId(int row) const {
        return textMember(app->snapshot().rows("dives")[std::size_t(row)], "id").toStdString();
    }
    Json freshRead() { return runTask(repositoryOperation(*app->path(), "read", Json::object())); }
    // The fixture's saves were taken in by whichever of its runs ended last, which may end after
    // the fixture's wait: runs follow until one reads nothing, so every earlier write is in.
    void takeInEarlierWrites() {
        for (int i = 0; i < 5; ++i) {
            reads = 0;
            runPeriodicSync();
            if (reads == 0) return;
        }
        FAIL() << "the window kept reading every row";
    }

    int reads = 0;
};

}  // namespace

TEST_F(PulledChangeTest, ARunThatPulledAChangedAndARemovedDiveTakesInJustTheirRows) {
    takeInEarlierWrites();
    const SharedSnapshot before = app->snapshot();
    changeElsewhere(diveId(3), "Changed on another device");
    changeElsewhere(diveId(7), "Removed on another device", true);
    reads = 0;
    runPeriodicSync();
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(app->snapshot().json(), freshRead());
    EXPECT_EQ(app->snapshot().rows("dives").size(), 29);
    EXPECT_EQ(app->snapshot().rows("dives")[3].value("title", ""), "Changed on another device");
    // Rows above the removed dive keep their place, those below it move up one; all stay shared.
    EXPECT_EQ(app->snapshot().rows("dives").shared(5), before.rows("dives").shared(5));
    EXPECT_EQ(app->snapshot().rows("dives").shared(20), before.rows("dives").shared(21));

    // The next run brings nothing and changes nothing.
    const SharedSnapshot taken = app->snapshot();
    runPeriodicSync();
    EXPECT_EQ(reads, 0);
    EXPECT_TRUE(app->snapshot().sameAs(taken));
}

TEST_F(PulledChangeTest, AnotherWriterBesideThePullMakesTheWindowReadEveryRow) {
    struct Case {
        const char* name;
        std::function<void(int)> write;  // a core write while the run is held after its pull
    };
    const std::vector<Case> cases = {
        {"a save of the window's own",
         [&](int n) {
             Json row = app->snapshot().rows("dives")[10];
             row["title"] = "Saved here " + std::to_string(n);
             runTask(home.mutate("dive", Json{{"dive", row}, {"values", Json::object()}}, home.path));
         }},
        {"a setting of the window's own",
         [&](int n) {
             runTask(home.mutate("setting", Json{{"key", "theme"}, {"value", n % 2 ? "dark" : "light"}}, home.path));
         }},
        {"a save of another writer",
         [&](int n) {
             Json row = app->snapshot().rows("dives")[12];
             row["title"] = "Saved elsewhere " + std::to_string(n);
             runTask(repositoryOperation(*app->path(), "dive", Json{{"dive", row}, {"values", Json::object()}}));
         }},
    };
    takeInEarlierWrites();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changeElsewhere(diveId(3), "Changed on another device " + std::to_string(++n));
        // The run's answer to its last request, after the pull's apply, waits until the write is done.
        const auto gate = syncEndpoints.holdNext(thxservice::SyncEndpoints::kLimitsPath);
        const int taken = app->syncsTakenIn();
        reads = 0;
        startPeriodicSync();
        ASSERT_TRUE(waitUntil([&] { return gate->held() == 1; }));
        c.write(n);
        gate->release();
        ASSERT_TRUE(waitUntil([&] { return app->syncsTakenIn() > taken; })) << writeJson(app->syncStatus());
        EXPECT_EQ(reads, 1);
        EXPECT_EQ(app->snapshot().json(), freshRead());
    }
}
