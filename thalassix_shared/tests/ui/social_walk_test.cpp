// Two divers, each in a root window of their own against the loopback
// service, walk through the buddies section as new users would: a display
// name, the friend code copied and looked up, an invitation accepted, a
// completed dive shared with its place from the logbook's dive menu, seen in
// the friend's feed, sharing stopped, and the friendship removed. And an
// invitation accepted while the window's activation refreshes spent tokens.

#include "root_fixture.h"
#include "social_endpoints.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/home_screen.h"
#include "ui/social/social_dialogs.h"
#include "ui/social/social_page.h"

#include "account/service_transport.h"
#include "core/store.h"
#include "social/social_client.h"
#include "ui_fixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QMenu>
#include <QProgressBar>
#include <QTest>
#include <QToolButton>

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace social_walk_test {
namespace {

using namespace thalassix;
using thxtest::shown;
using thxtest::waitUntil;

QString labelText(const QObject& root, const char* name) {
    const auto* label = shown<QLabel>(root, name);
    return label ? label->text() : QString();
}

class SocialWalkTest : public thxtest::RootTest {
protected:
    // The second diver's window: a data folder, a vault and a marker of its own.
    std::unique_ptr<ThalassixApp> openSecondApp() {
        auto gateway = std::make_shared<NativeAccountGateway>(
            NativeAccountGateway::Parts{secondVault, secondMarker, ServiceEndpoint{service.baseUrl()}, {}});
        ThalassixApp::Parts parts;
        parts.sync.timers = timers.factory();
        parts.launcher = [](const QUrl&) { return true; };
        auto app = std::make_unique<ThalassixApp>(folder.filePath("second/thalassix.sqlite"), gateway,
                                                  PlatformPreferences{"en", false}, std::move(parts));
        app->resize(1000, 800);
        EXPECT_TRUE(waitUntil([&] { return !app->loading(); }));
        return app;
    }

    static DiveSocialPage* buddies(ThalassixApp& app) {
        app.show();
        app.findChild<HomeScreen*>()->setSection(Section::Buddies);
        DiveSocialPage* page = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (page = shown<DiveSocialPage>(app, "social_page")) && !page->busy(); }));
        return page;
    }
    using Change = thxtest::ProgressChange<DiveSocialPage>;
    static QFrame* card(const DiveSocialPage& page, const QString& accountId) {
        for (QFrame* frame : page.findChildren<QFrame*>("relationship_card"))
            if (frame->isVisible() && frame->property("account_id").toString() == accountId) return frame;
        return nullptr;
    }

    thxservice::SocialEndpoints& social = endpoints.social();
    std::shared_ptr<platform::MemoryVault> secondVault = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<FileLogoutMarker> secondMarker = std::make_shared<FileLogoutMarker>(
        QStringLiteral("windows"), [this] { return folder.filePath(QStringLiteral("second-support")); });
};

TEST_F(SocialWalkTest, TwoDiversBecomeBuddiesShareADiveAndPartAgain) {
    const QString anaId = service.addAccount("ana@example.org", kPassword);
    const QString benId = service.addAccount("ben@example.org", kPassword);
    auto ana = openApp();
    thxtest::runTask(ana->signIn("ana@example.org", kPassword));
    auto ben = openSecondApp();
    thxtest::runTask(ben->signIn("ben@example.org", kPassword));
    ASSERT_TRUE(ana->social() && ben->social());

    // Ana sets her display name and copies her friend code.
    DiveSocialPage* anaPage = buddies(*ana);
    ASSERT_NE(anaPage, nullptr);
    anaPage->setTab("contact");
    shown<QPushButton>(*anaPage, "change_name")->click();
    ProfileDialog* profile = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (profile = shown<ProfileDialog>(*anaPage, "profile_dialog")) != nullptr; }));
    profile->findChild<QLineEdit*>("display_name")->setText("Ana");
    Change named(*anaPage);
    profile->findChild<QPushButton*>("save")->click();
    named.settle();
    EXPECT_EQ(labelText(*anaPage, "profile_name"), "Ana");
    shown<QPushButton>(*anaPage, "copy_code")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), anaId);

    // Ben pastes it, checks it and asks.
    DiveSocialPage* benPage = buddies(*ben);
    ASSERT_NE(benPage, nullptr);
    shown<QPushButton>(*benPage, "enter_friend_code")->click();
    LookupDialog* lookup = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (lookup = shown<LookupDialog>(*benPage, "lookup_dialog")) != nullptr; }));
    lookup->findChild<QLineEdit*>("friend_code")->setText(QGuiApplication::clipboard()->text());
    lookup->findChild<QPushButton*>("check_code")->click();
    ASSERT_TRUE(waitUntil([&] { return shown<QPushButton>(*lookup, "send_request") != nullptr; }));
    EXPECT_EQ(labelText(*lookup, "contact_name"), "Ana");
    Change request(*benPage);
    shown<QPushButton>(*lookup, "send_request")->click();
    request.settle();
    EXPECT_EQ(labelText(*card(*benPage, anaId), "state_label"), "Request pending");

    // Ana accepts.
    anaPage->setTab("buddies");
    anaPage->findChild<QToolButton*>("reload")->click();
    ASSERT_TRUE(waitUntil([&] { return !anaPage->busy() && card(*anaPage, benId); }));
    card(*anaPage, benId)->findChild<QPushButton*>("action_accept")->click();
    ASSERT_TRUE(waitUntil([&] { return !anaPage->busy(); }));
    QApplication::processEvents();
    EXPECT_EQ(labelText(*card(*anaPage, benId), "state_label"), "Friends");

    // Ben logs a completed dive at a place and shares it with its coordinates from the dive menu.
    HomeScreen* benHome = ben->findChild<HomeScreen*>();
    const Json place{{"kind", "manual"}, {"name", "Blue Hole"}, {"latitude", 28.5722}, {"longitude", 34.5378}};
    thxtest::runTask(benHome->context().mutate("dive",
                                               Json{{"dive", Json{{"date", "2024-06-01"},
                                                                  {"title", "Morning"},
                                                                  {"site", "Blue Hole"},
                                                                  {"status", "completed"},
                                                                  {"profile_id", DiveStore::kBasicProfileId}}},
                                                    {"cylinders", nullptr},
                                                    {"values", Json::object()},
                                                    {"initial_place", place}},
                                               ben->path().value()));
    ASSERT_EQ(ben->data()["dives"].size(), 1u);
    const std::string diveId = ben->data()["dives"][0]["id"].get<std::string>();
    benHome->setSection(Section::Logbook);
    QApplication::processEvents();
    // The dive's menu opens from its tile's menu button, built as it opens; its "share" entry is chosen.
    auto share = [benHome]() {
        auto* list = benHome->findChild<DiveListView*>("dive_list");
        if (!list) return false;
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->menuButtonRect(0).center());
        QMenu* menu = nullptr;
        if (!waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }))
            return false;
        QAction* entry = menu->findChild<QAction*>("share");
        if (entry) entry->trigger();
        menu->close();
        return entry != nullptr;
    };
    ASSERT_TRUE(share());
    DiveShareDialog* dialog = nullptr;
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = shown<DiveShareDialog>(*ben, "share_dialog")) && !dialog->busy(); }, 30000));
    ASSERT_FALSE(dialog->errorText()) << dialog->errorText()->toStdString();
    EXPECT_EQ(labelText(*dialog, "preview"), "2024-06-01\nMorning\nBlue Hole");
    shown<QCheckBox>(*dialog, "share_coordinates")->setChecked(true);
    shown<QPushButton>(*dialog, "share_now")->click();
    ASSERT_TRUE(waitUntil([&] { return !shown<DiveShareDialog>(*ben, "share_dialog"); }, 30000));
    ASSERT_TRUE(waitUntil([&] { return !benHome->busy(); }));

    // Ana sees it in her feed, with its coordinates.
    anaPage->setTab("shared");
    anaPage->findChild<QToolButton*>("reload")->click();
    ASSERT_TRUE(waitUntil([&] { return !anaPage->busy() && shown<QFrame>(*anaPage, "feed_card"); }));
    EXPECT_EQ(labelText(*shown<QFrame>(*anaPage, "feed_card"), "feed_title"), "Thalassix contact · 2024-06-01");
    const Json markers = feedPlaces(ana->social()->feed(), false);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0]["latitude"], 28.5722);
    EXPECT_EQ(markers[0]["share"]["dive_id"], diveId);

    // Ben stops sharing; Ana's feed is empty again.
    ASSERT_TRUE(share());
    ASSERT_TRUE(
        waitUntil([&] { return (dialog = shown<DiveShareDialog>(*ben, "share_dialog")) && !dialog->busy(); }, 30000));
    shown<QPushButton>(*dialog, "stop_sharing")->click();
    ASSERT_TRUE(waitUntil([&] { return !shown<DiveShareDialog>(*ben, "share_dialog"); }, 30000));
    anaPage->findChild<QToolButton*>("reload")->click();
    ASSERT_TRUE(waitUntil([&] { return !anaPage->busy(); }));
    QApplication::processEvents();
    EXPECT_EQ(shown<QFrame>(*anaPage, "feed_card"), nullptr);

    // Ana removes the buddy after confirming.
    anaPage->setTab("buddies");
    card(*anaPage, benId)->findChild<QPushButton*>("action_remove")->click();
    QDialog* confirm = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*anaPage, "confirm_relationship")) != nullptr; }));
    Change removal(*anaPage);
    confirm->findChild<QPushButton*>("confirm_ok")->click();
    removal.settle();
    EXPECT_EQ(labelText(*card(*anaPage, benId), "state_label"), "Friendship removed");
    EXPECT_TRUE(ana->social()->confirmedPeerIds().empty());
}

// The service transport, counting the answers (and refusals) that reached the gateway per path.
QCoro::Task<Json> countedRequest(ServiceEndpoint endpoint, QString method, QString path, std::optional<Json> body,
                                 std::optional<QString> token, std::shared_ptr<QHash<QString, int>> answered) {
    const QString route = path.section(QLatin1Char('?'), 0, 0);
    try {
        Json answer = co_await serviceRequest(endpoint, method, path, std::move(body), std::move(token));
        ++(*answered)[route];
        co_return answer;
    } catch (...) {
        ++(*answered)[route];
        throw;
    }
}

QCoro::Task<void> markEnd(QCoro::Task<OptionalSession> task, std::shared_ptr<bool> ended) {
    try {
        co_await std::move(task);
    } catch (...) {}
    *ended = true;
}

// Activating the window refreshes the account while the buddies page accepts an invitation with an
// access token the service no longer takes. Whichever comes first, the acceptance's refusal or the
// refresh's answer, and also when the activation joins the refresh the refusal began: one refresh,
// the acceptance repeated once and confirmed, no change left pending, the account still signed in.
TEST_F(SocialWalkTest, AcceptingWhileTheActivatedWindowRefreshesSucceedsAfterOneRefresh) {
    auto answered = std::make_shared<QHash<QString, int>>();
    transport = [endpoint = ServiceEndpoint{service.baseUrl()}, answered](
                    QString method, QString path, std::optional<Json> body, std::optional<QString> token) {
        return countedRequest(endpoint, std::move(method), std::move(path), std::move(body), std::move(token),
                              answered);
    };
    const QString anaId = service.addAccount("ana@example.org", kPassword);
    const QString benId = service.addAccount("ben@example.org", kPassword);
    auto ana = openApp();
    thxtest::runTask(ana->signIn("ana@example.org", kPassword));
    ASSERT_TRUE(ana->social());
    const auto gateway = std::dynamic_pointer_cast<NativeAccountGateway>(ana->accounts());
    ASSERT_NE(gateway, nullptr);
    DiveSocialPage* page = buddies(*ana);
    ASSERT_NE(page, nullptr);

    // Ben's changes go straight to the service with a token of his own.
    const auto benChanges = [&](const char* action) {
        const SocialIntent intent =
            SocialIntent::create("POST", thxservice::SocialEndpoints::actionPath(anaId, action));
        const Json tokens = service.issueTokens(benId);
        thxtest::runTask(serviceRequest(ServiceEndpoint{service.baseUrl()}, intent.method, intent.route, intent.body(),
                                        QString::fromStdString(tokens["access_token"].get<std::string>())));
    };
    const QString acceptPath = thxservice::SocialEndpoints::actionPath(benId, QStringLiteral("accept"));
    const QString refreshPath = QStringLiteral("/auth/refresh");
    const auto accept = [&]() -> QPushButton* {
        QFrame* frame = card(*page, benId);
        return frame ? frame->findChild<QPushButton*>("action_accept") : nullptr;
    };

    // P: the acceptance reaches the service, whose refusal is held; p: the refusal reaches the gateway.
    // A: the window is activated, and the refresh's request is held at the service; a: it is answered.
    for (const std::string script : {"PApa", "PAap", "PpAa"}) {
        SCOPED_TRACE(script);
        benChanges("invite");
        page->findChild<QToolButton*>("reload")->click();
        ASSERT_TRUE(waitUntil([&] { return !page->busy() && accept(); }));

        service.expireAccessTokens();
        const auto refusal = service.holdNext(acceptPath);
        const auto refreshAnswer = service.holdNext(refreshPath);
        const int acceptsBefore = service.count(acceptPath);
        const int refreshesBefore = service.count(refreshPath);
        const int answersBefore = answered->value(acceptPath);
        auto refreshEnded = std::make_shared<bool>(false);
        std::optional<QCoro::Task<void>> refreshWatch;
        for (const char step : script) {
            switch (step) {
            case 'P':
                accept()->click();
                ASSERT_TRUE(waitUntil([&] { return service.count(acceptPath) > acceptsBefore; })) << step;
                break;
            case 'p':
                refusal->release();
                ASSERT_TRUE(waitUntil([&] { return answered->value(acceptPath) > answersBefore; })) << step;
                break;
            case 'A':
                emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
                ASSERT_TRUE(waitUntil([&] { return service.count(refreshPath) > refreshesBefore; })) << step;
                // Joins the refresh that runs, to tell when it has ended.
                refreshWatch.emplace(markEnd(gateway->refresh(), refreshEnded));
                break;
            case 'a':
                refreshAnswer->release();
                ASSERT_TRUE(waitUntil([&] { return *refreshEnded; })) << step;
                break;
            }
        }
        refusal->release();
        ASSERT_TRUE(waitUntil([&] { return !page->busy() && *refreshEnded; }));
        QApplication::processEvents();

        EXPECT_EQ(service.count(refreshPath) - refreshesBefore, 1);
        EXPECT_EQ(service.count(acceptPath) - acceptsBefore, 2);
        EXPECT_EQ(page->notice(), QStringLiteral("Action confirmed. The current state is loaded."));
        EXPECT_FALSE(page->errorText());
        EXPECT_FALSE(page->pendingIntent());
        EXPECT_EQ(shown<QFrame>(*page, "pending_card"), nullptr);
        EXPECT_EQ(labelText(*card(*page, benId), "state_label"), "Friends");
        EXPECT_TRUE(ana->boundAccount());
        EXPECT_TRUE(showsHome(*ana));
        EXPECT_FALSE(marker->isLocked());

        // Ben ends the friendship, so that the next order starts from a new invitation.
        benChanges("remove");
    }
}

}  // namespace
}  // namespace social_walk_test
