// The root window through a sync run: a status that changes only what the sync cards show
// (a drain's pending count after every confirmed batch) reaches the cards and nothing else.

#include "root_fixture.h"

#include "operations/sync_run.h"
#include "ui/shell/home_screen.h"
#include "ui/sync/sync_panel.h"

#include <QLabel>
#include <QPointer>

using namespace thalassix;
using namespace thxtest;

namespace {

// A run that reports the logbook's status with a falling pending count, as a drain does after
// each confirmed batch, and a last one with new wallet limits; `begun` looks at the window once
// the run has shown its start, `reported` right after each report.
class ReportingSync final : public CoreSync {
public:
    using CoreSync::CoreSync;
    std::function<void()> begun;
    std::function<void(const Json& status)> reported;

    QCoro::Task<void> run(bool) override {
        Json status = co_await local("status");
        if (begun) begun();
        for (const int pending : {3, 2, 1}) {
            status["pending"] = pending;
            report(status);
            if (reported) reported(status);
        }
        status["wallet_limits"] = Json{{"account_bytes", 1048576},
                                       {"reserved_bytes", 0},
                                       {"file_bytes", 1048576},
                                       {"chunk_bytes", 65536},
                                       {"checked_at", "2024-06-01T10:00:00.000Z"}};
        report(status);
        if (reported) reported(status);
    }
};

QString pendingText(const SyncPanel* panel) {
    const auto* label = panel ? panel->findChild<QLabel*>(QStringLiteral("sync_pending")) : nullptr;
    return label ? label->text() : QString();
}

}  // namespace

TEST_F(RootTest, AStatusThatChangesOnlyTheCardsReachesTheCardsAndNothingElse) {
    service.addAccount(kEmail, kPassword);
    std::function<void()> runNow;
    std::shared_ptr<ReportingSync> session;
    ThalassixApp::Parts parts;
    parts.sync.timers = [&runNow](std::chrono::milliseconds, bool periodic,
                                  std::function<void()> fire) -> std::unique_ptr<SyncTimer> {
        if (!periodic) runNow = std::move(fire);
        return std::make_unique<SyncTimer>();
    };
    parts.sync.sessions = [&session](QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
                                     std::function<bool()> isCurrent) -> std::shared_ptr<CoreSync> {
        session = std::make_shared<ReportingSync>(std::move(dbPath), std::move(ownerId), std::move(gateway),
                                                  std::move(isCurrent));
        return session;
    };
    auto app = openApp(std::move(parts));
    runTask(app->signIn(kEmail, kPassword));
    ASSERT_TRUE(app->boundAccount());
    ASSERT_TRUE(session && runNow);
    auto* home = app->findChild<HomeScreen*>();
    ASSERT_NE(home, nullptr);
    // The overview's compact card, then the settings page with the full one.
    QPointer<SyncPanel> compact = app->findChild<SyncPanel*>(QStringLiteral("sync_panel"));
    ASSERT_TRUE(compact);
    home->setSection(Section::Settings);
    // What the window shows once the run has begun: its status is the logbook's, every member in it.
    QPointer<SyncPanel> full;
    QPointer<QLabel> explanation;
    QPointer<QWidget> accountCard;
    session->begun = [&] {
        for (SyncPanel* panel : app->findChildren<SyncPanel*>(QStringLiteral("sync_panel")))
            if (panel->findChild<QLabel*>(QStringLiteral("sync_explanation"))) full = panel;
        ASSERT_TRUE(full);
        explanation = full->findChild<QLabel*>(QStringLiteral("sync_explanation"));
        accountCard = app->findChild<QWidget*>(QStringLiteral("account_card"));
        EXPECT_TRUE(accountCard);
    };

    std::vector<QString> shown;
    session->reported = [&](const Json& status) {
        EXPECT_EQ(home->context().syncStatus["pending"], status["pending"]);
        if (status.contains("wallet_limits") && status["wallet_limits"].is_object()) {
            // Anything else in the map is the whole screen's again.
            EXPECT_EQ(home->context().syncStatus["wallet_limits"], status["wallet_limits"]);
            return;
        }
        // The same cards show the count; the page around them and the card's other lines stay.
        ASSERT_TRUE(full);
        ASSERT_TRUE(compact);
        EXPECT_TRUE(accountCard);
        EXPECT_TRUE(explanation);
        EXPECT_EQ(pendingText(compact), pendingText(full));
        shown.push_back(pendingText(full));
    };
    const int taken = app->syncsTakenIn();
    runNow();
    ASSERT_TRUE(waitUntil([&] { return app->syncsTakenIn() > taken; }));
    EXPECT_EQ(shown, (std::vector<QString>{"3 changes pending", "2 changes pending", "1 changes pending"}));
}
