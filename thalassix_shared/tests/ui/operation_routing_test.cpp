// The callbacks the root window hands the home screen: stale calls are refused
// without writing, stale results are dropped, and exactly the operations of
// the routing table report a local change to the sync coordinator.

#include "root_fixture.h"

#include "core/backup_ledger.h"
#include "core/errors.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "map/gbif_search.h"
#include "map/map_catalog_search.h"
#include "operations/map_operations.h"
#include "social/social_client.h"
#include "ui/logbook/dive_editor.h"
#include "ui/shell/home_screen.h"
#include "ui_fixtures.h"

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>

using namespace thalassix;
using namespace thxtest;

namespace {

template <typename T>
QCoro::Task<void> discard(QCoro::Task<T> task) {
    co_await std::move(task);
}

class RoutingTest : public RootTest {
protected:
    void SetUp() override {
        RootTest::SetUp();
        service.addAccount(kEmail, kPassword);
        app = openApp();
        runTask(app->signIn(kEmail, kPassword));
        ASSERT_TRUE(app->boundAccount());
        home = app->homeContext();
    }

    QString failureOf(QCoro::Task<void> task) {
        try {
            runTask(std::move(task));
        } catch (const DataValidationException& error) {
            return error.code();
        }
        return {};
    }
    QString failureOf(QCoro::Task<Json> task) {
        try {
            runTask(std::move(task));
        } catch (const DataValidationException& error) {
            return error.code();
        }
        return {};
    }
    std::size_t storedEquipment(const QString& path) {
        return runTask(repositoryOperation(path, "read", Json::object()))["equipment"].size();
    }

    static Json fins() { return Json{{"name", "Fins"}, {"category", "fins"}}; }

    std::unique_ptr<ThalassixApp> app;
    HomeContext home;
};

}  // namespace

TEST_F(RoutingTest, EachCallbackReportsLocalChangesAsTheTableSays) {
    struct Row {
        const char* name;
        std::function<QCoro::Task<void>(HomeContext&)> call;
        bool localChanged;
    };
    const auto map = [](const char* op, Json args) {
        return [op, args](HomeContext& h) -> QCoro::Task<void> { return discard(h.mapOperation(op, args)); };
    };
    const auto wallet = [](const char* op, Json args) {
        return [op, args](HomeContext& h) -> QCoro::Task<void> { return discard(h.walletOperation(op, args)); };
    };
    const auto core = [](const char* op, Json args) {
        return [op, args](HomeContext& h) { return h.mutate(op, args, h.path); };
    };
    const Row rows[] = {
        {"core setting", core("setting", Json{{"key", "theme"}, {"value", "dark"}}), false},
        {"core equipment", core("equipment", fins()), true},
        {"map read", map("read", Json::object()), false},
        {"map backup", map("backup", Json::object()), false},
        {"map site", map("site", Json{{"name", "House reef"}}), true},
        {"wallet read", wallet("read", Json::object()), false},
        {"wallet backup", wallet("backup", Json::object()), false},
        {"wallet certificate", wallet("certificate", Json{{"organization", "PADI"}, {"title", "Open Water"}}), true},
        {"backup", [](HomeContext& h) { return discard(h.backup()); }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int before = timers.count(800);
        runTask(row.call(home));
        EXPECT_EQ(timers.count(800) - before, row.localChanged ? 1 : 0);
        if (row.localChanged) {
            EXPECT_EQ(app->syncStatus()["state"], "pending");
        }
    }
    // The user's retry starts a run at once and is no local change.
    const int debounced = timers.count(800);
    home.onRetry();
    EXPECT_EQ(timers.count(0), 1);
    EXPECT_EQ(timers.count(800), debounced);
    // The setting took effect: the window is dark now.
    EXPECT_EQ(app->setting("theme"), "dark");
}

TEST_F(RoutingTest, CallsForAnotherLogbookAreRefusedWithoutWriting) {
    const QString built = home.path;
    // A screen built for another logbook.
    EXPECT_EQ(failureOf(home.mutate("equipment", fins(), built + ".old")), "account_changed");
    EXPECT_EQ(storedEquipment(built), 0u);

    // After signing out, the old screen's callbacks reach nothing.
    app->lockAccount();
    EXPECT_EQ(failureOf(home.mutate("equipment", fins(), built)), "account_changed");
    EXPECT_EQ(failureOf(home.mapOperation("site", Json{{"name", "Gone"}})), "account_changed");
    EXPECT_EQ(failureOf(home.walletOperation("read", Json::object())), "account_changed");
    EXPECT_EQ(failureOf(home.onResolve(Json::object())), "account_changed");
    EXPECT_EQ(storedEquipment(built), 0u);
    EXPECT_EQ(runTask(syncedMapOperation(built, toStd(service.accountId(kEmail).value()), "read", Json::object(),
                                         {}))["personal_sites"]
                  .size(),
              0u);
}

// A fresh snapshot reaches the shown home screen as the window's own: one map, shared, not copied.
TEST_F(RoutingTest, TheHomeScreenSharesTheWindowsSnapshot) {
    runTask(home.mutate("equipment", fins(), home.path));
    const auto* shown = app->findChild<HomeScreen*>();
    ASSERT_NE(shown, nullptr);
    const Json& data = shown->context().data;
    EXPECT_EQ(data.at("equipment").size(), 1u);
    EXPECT_EQ(&data, &app->data());
}

TEST_F(RoutingTest, ResultsThatArriveAfterAnAccountChangeAreNotShown) {
    const int debounced = timers.count(800);
    // The account changes while the workers run: the core snapshot is dropped, the map answer refused.
    auto saving = home.mutate("equipment", fins(), home.path);
    auto mapping = home.mapOperation("site", Json{{"name", "House reef"}});
    app->lockAccount();
    runTask(std::move(saving));
    EXPECT_EQ(failureOf(std::move(mapping)), "account_changed");
    EXPECT_TRUE(app->data().is_null());
    EXPECT_EQ(timers.count(800), debounced);
}

// A save that would grow the logbook past what a backup carries is refused in the window as well: the
// dive editor stays open with its input and says why, in the window's language, and nothing is
// written. The logbook is given all but a few bytes of the bound in its backup ledger.
TEST_F(RoutingTest, ASaveThatWouldOutgrowTheBackupSaysWhyInTheDiveEditor) {
    {
        sql::Database db(home.path);
        db.exec("BEGIN IMMEDIATE");
        const std::int64_t taken = backup_ledger::measure(db).total;
        db.execute("UPDATE backup_ledger SET bytes=bytes+? WHERE name='dives'",
                   Json::array({DiveStore::kMaxBackupBytes - taken - 16}));
        db.exec("COMMIT");
    }
    auto* shown = app->findChild<HomeScreen*>();
    ASSERT_NE(shown, nullptr);
    const struct {
        bool german;
        const char* text;
    } languages[] = {
        {false,
         "The logbook has reached the size a backup can hold (150 MiB). The change was not saved. Shorten notes or "
         "remove certification scans to make room; removing always works."},
        {true,
         "Das Logbuch hat die Gr\u00f6\u00dfe erreicht, die eine Sicherung aufnehmen kann (150 MiB). Die \u00c4nderung "
         "wurde nicht gespeichert. K\u00fcrze Notizen oder entferne Scans von Nachweisen, um Platz zu schaffen; "
         "Entfernen geht immer."},
    };
    for (const auto& language : languages) {
        SCOPED_TRACE(language.german ? "de" : "en");
        DiveEditor* editor = nullptr;
        if (!language.german) {
            // The window's own editor, as the floating button opens it.
            shown->editDive();
            editor = app->findChild<DiveEditor*>();
        } else {
            editor = new DiveEditor(
                app->data(), std::nullopt, false, std::nullopt, Strings(true),
                [this](Json payload) { return home.mutate("dive", std::move(payload), home.path); }, shown);
            editor->setAttribute(Qt::WA_DeleteOnClose);
            editor->open();
        }
        ASSERT_NE(editor, nullptr);
        const QPointer<DiveEditor> open(editor);
        editor->input("title")->setText(QStringLiteral("Night dive"));
        runTask(editor->save());
        ASSERT_TRUE(open);
        EXPECT_TRUE(editor->isVisible());
        EXPECT_EQ(editor->findChild<QLabel*>("editor_error")->text(), QString::fromUtf8(language.text));
        EXPECT_EQ(editor->input("title")->text(), QStringLiteral("Night dive"));
        thxtest::savePicture(*editor, QStringLiteral("dive_editor_logbook_full_") + (language.german ? "de" : "en"));
        // The German one in the dark theme as well.
        if (language.german) {
            thxtest::useTheme(true);
            thxtest::savePicture(*editor, QStringLiteral("dive_editor_logbook_full_de_dark"));
            thxtest::useTheme(false);
        }
        editor->close();
        ASSERT_TRUE(waitUntil([&] { return !open; }));
    }
    EXPECT_EQ(runTask(repositoryOperation(home.path, "read", Json::object()))["dives"].size(), 0u);
}

// A sync run re-reads the snapshot when it ends. A save (or a restore) that shows its own snapshot
// while that read is on its way is newer than the read: the window never goes back to the older one.
TEST_F(RootTest, ASnapshotReadBeforeTheWindowsOwnChangeIsNotShownOverIt) {
    struct Hold {
        bool armed = false;
        bool held = false;  // the armed read has read and waits
        bool released = false;
        int readsAfterRelease = 0;
    };
    auto hold = std::make_shared<Hold>();
    auto runs = std::make_shared<std::function<void()>>();
    ThalassixApp::Parts parts;
    parts.sync.timers = [runs](std::chrono::milliseconds delay, bool periodic,
                               std::function<void()> fire) -> std::unique_ptr<SyncTimer> {
        if (!periodic && delay == SyncCoordinator::kDebounce) *runs = std::move(fire);
        return std::make_unique<SyncTimer>();
    };
    parts.core = [hold](QString path, std::string op, Json args) -> QCoro::Task<Json> {
        const bool holding = op == "read" && hold->armed;
        if (holding) hold->armed = false;
        Json result = co_await repositoryOperation(path, op, std::move(args));
        if (holding) {
            hold->held = true;
            while (!hold->released) {
                QTimer tick;
                tick.setSingleShot(true);
                tick.start(5);
                co_await tick;
            }
        } else if (op == "read" && hold->released) {
            ++hold->readsAfterRelease;
        }
        co_return result;
    };
    service.addAccount(kEmail, kPassword);
    auto app = openApp(std::move(parts));
    runTask(app->signIn(kEmail, kPassword));
    ASSERT_TRUE(app->boundAccount());
    HomeContext home = app->homeContext();
    runTask(home.mutate("equipment", Json{{"name", "Fins"}, {"category", "fins"}}, home.path));
    ASSERT_TRUE(*runs);

    // The sync run the save asked for reads the snapshot with the fins alone and is held there.
    hold->armed = true;
    (*runs)();
    ASSERT_TRUE(waitUntil([&] { return hold->held; }));
    runTask(home.mutate("equipment", Json{{"name", "Mask"}, {"category", "mask"}}, home.path));
    ASSERT_EQ(app->data()["equipment"].size(), 2u);

    hold->released = true;
    ASSERT_TRUE(waitUntil([&] { return app->data()["equipment"].size() != 2 || hold->readsAfterRelease > 0; }));
    EXPECT_EQ(app->data()["equipment"].size(), 2u);
}

TEST(RoutingOwnership, OnlyTheSignedInOwnerMayChangeMapAndWallet) {
    const std::string owner = "5d2c7e1a-9b3f-4c8d-a6e2-1f0b9c8d7e6a";
    const auto session = [](const char* id) {
        AccountSession s;
        s.id = QString::fromLatin1(id);
        return OptionalSession(s);
    };
    const struct {
        const char* name;
        OptionalSession session;
        std::string owner;
        bool allowed;
    } rows[] = {
        {"the owner", session("5d2c7e1a-9b3f-4c8d-a6e2-1f0b9c8d7e6a"), owner, true},
        {"another account", session("0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b"), owner, false},
        {"a session without an id", session(""), owner, false},
        {"no session", std::nullopt, owner, false},
        {"a logbook without an owner", session(""), "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.allowed) {
            EXPECT_NO_THROW(requireSessionOwns(row.session, row.owner));
            continue;
        }
        try {
            requireSessionOwns(row.session, row.owner);
            ADD_FAILURE() << "not refused";
        } catch (const DataValidationException& error) {
            EXPECT_EQ(error.code(), QStringLiteral("account_assignment_required"));
        }
    }
}

// What the screens await answers from the event loop, also a refusal given at once: a window that has
// gone, a disposed buddies client, a query refused before anything is asked. The code after the
// screen's co_await never runs inside the call that started it.
TEST_F(RoutingTest, AnswersGivenAtOnceReachTheScreenFromTheEventLoop) {
    const auto social = std::make_shared<SocialClient>(
        std::dynamic_pointer_cast<SyncAccountGateway>(app->accounts()), [] { return true; }, QStringLiteral("owner"),
        nullptr);
    social->dispose();
    const auto species = std::make_shared<GbifSpeciesSearch>();
    const auto catalog = std::make_shared<MapCatalogSearch>(service.baseUrl());
    const HomeContext stale = home;
    app.reset();

    struct Case {
        const char* helper;
        std::function<QCoro::Task<void>()> start;
        const char* code;
    };
    const std::vector<Case> cases = {
        {"mutate", [&] { return stale.mutate("equipment", fins(), stale.path); }, "account_changed"},
        {"mapOperation", [&] { return discard(stale.mapOperation("read", Json::object())); }, "account_changed"},
        {"walletOperation", [&] { return discard(stale.walletOperation("read", Json::object())); }, "account_changed"},
        {"backup", [&] { return discard(stale.backup()); }, "account_changed"},
        {"refreshAccount", [&] { return stale.refreshAccount(false); }, "account_changed"},
        {"signOut", [&] { return stale.signOut(); }, "account_changed"},
        {"onResolve", [&] { return stale.onResolve(Json::object()); }, "account_changed"},
        {"social refresh", [&] { return social->refresh(); }, "account_changed"},
        {"social pending", [&] { return discard(social->pending()); }, "account_changed"},
        {"species search", [&] { return discard(species->search(QStringLiteral("a"))); }, "invalid_species_query"},
        {"catalog search", [&] { return discard(catalog->search(std::nullopt, QStringLiteral("wreck\n"), false)); },
         "invalid_catalog_query"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helper);
        auto seen = std::make_shared<std::optional<QString>>();
        auto screen = [](std::function<QCoro::Task<void>()> start,
                         std::shared_ptr<std::optional<QString>> seen) -> QCoro::Task<void> {
            try {
                auto task = start();
                co_await task;
                *seen = QString();
            } catch (const DataValidationException& error) {
                *seen = error.code();
            }
        };
        auto running = screen(c.start, seen);
        EXPECT_FALSE(seen->has_value()) << "the code after co_await ran inside the starting call";
        ASSERT_TRUE(waitUntil([&] { return seen->has_value(); }, 20000));
        EXPECT_EQ(seen->value(), QString::fromLatin1(c.code));
    }
}
