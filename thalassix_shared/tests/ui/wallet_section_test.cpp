// The brevets section of the signed-in home screen: it hosts the wallet page of
// the logbook shown, editable for its owner, and its changes reach the sync
// coordinator through the shell's wallet operation.

#include "root_fixture.h"

#include "ui/shell/home_screen.h"
#include "ui/wallet/brevet_wallet.h"

using namespace thalassix;
using namespace thxtest;

TEST_F(RootTest, BrevetsSectionHostsTheOwnersWalletPage) {
    service.addAccount(kEmail, kPassword);
    auto app = openApp();
    runTask(app->signIn(kEmail, kPassword));
    ASSERT_TRUE(app->boundAccount());
    auto* home = child<HomeScreen>(*app, "home_screen");
    ASSERT_NE(home, nullptr);
    home->setSection(Section::Brevets);
    BrevetWallet* page = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (page = child<BrevetWallet>(*app, "brevet_wallet")) && page->data().has_value(); }));
    EXPECT_TRUE(page->config().editable);
    EXPECT_EQ(page->config().ownerId, service.accountId(kEmail).value());
    EXPECT_EQ(page->config().attachmentsFolder,
              QFileInfo(*app->path()).absoluteDir().filePath(QStringLiteral("attachments")));
    // No limits fetched yet: no quota line.
    EXPECT_TRUE(text(*app, "wallet_quota").isEmpty());

    const int debounced = timers.count(800);
    ASSERT_TRUE(runTask(page->mutate("certificate", Json{{"organization", "PADI"}, {"title", "Open Water Diver"}})));
    EXPECT_EQ(timers.count(800), debounced + 1);
    // A rebuild of the home screen keeps the same page with its data.
    home->setSection(Section::Overview);
    home->setSection(Section::Brevets);
    EXPECT_EQ(child<BrevetWallet>(*app, "brevet_wallet"), page);
    EXPECT_EQ((*page->data())["certifications"].size(), 1u);
}
