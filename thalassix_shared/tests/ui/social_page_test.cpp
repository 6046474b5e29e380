// The buddies page and its dialogs against the loopback service, with two (or
// three) accounts: every relationship action and its confirmation, the stored
// change that blocks new actions, a resume that drops an open dialog's answer,
// the lookup, the display name, sharing a dive into a friend's feed, and the
// page hosted by the home screen.

#include "ui/social/social_dialogs.h"
#include "ui/social/social_page.h"

#include "account/account_gateway.h"
#include "core/sqlite.h"
#include "secure_store/session_vault.h"
#include "social/social_client.h"
#include "social_endpoints.h"
#include "local_service.h"
#include "test_support.h"
#include "map/region.h"
#include "map/region_package_manager.h"
#include "ui/map/region_map.h"
#include "layer/vector_tile_layer.h"
#include "ui/shell/dive_list.h"
#include "ui/shell/home_screen.h"
#include "ui/shell/home_screens.h"
#include "ui_fixtures.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QProgressBar>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace thalassix;
using thxservice::SocialEndpoints;
using thxtest::runTask;
using thxtest::waitUntil;

namespace {

// The account is created and signed in with this same value in setUpDiver(), so the two calls
// there have to keep using one constant.
constexpr const char* kPassword = "correct horse battery";
// The dive id that routes, previews and feed items share. The share dialog refuses a preview whose
// id differs from the dive it was opened for, so the previews meant to be accepted carry exactly
// this id.
constexpr const char* kDive = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// The English notice after a change went through. The page compares its text exactly, so it fits
// pages opened with german = false.
const QString kConfirmed = QStringLiteral("Action confirmed. The current state is loaded.");

// One account with its own vault, logout marker, gateway and logbook folder, so several divers in
// one process act like separate devices. Apart from the vault, the pointers are null and the
// strings empty until setUpDiver() has filled them.
struct Diver {
    QString id;
    QString logbook;
    std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<FileLogoutMarker> marker;
    std::shared_ptr<NativeAccountGateway> gateway;
    std::shared_ptr<SocialClient> client;

    // Builds another client on the same gateway and logbook. Its pending store is opened from the
    // logbook path and account id, so a change that one client left stored is found by the next
    // one. It needs id, logbook and gateway to be set already.
    std::shared_ptr<SocialClient> newClient() const {
        return std::make_shared<SocialClient>(
            gateway, [] { return true; }, id, std::make_shared<SqliteSocialPendingStore>(logbook, id));
    }
};

// Looks through the descendants of root and returns the first visible match. A widget counts as
// invisible while a parent is hidden, so one on an unselected tab or in a closed dialog is treated
// as absent. The null result is what tests compare with to show that something is not on screen;
// check it before use where the widget may not be there yet.
template <typename W>
W* shown(const QObject& root, const QString& name) {
    for (W* widget : root.findChildren<W*>(name))
        if (widget->isVisible()) return widget;
    return nullptr;
}

// A hidden or absent label gives an empty string, just as a visible empty one does. A comparison
// with "" therefore says that no text is shown, not that the label exists.
QString labelText(const QObject& root, const char* name) {
    const auto* label = shown<QLabel>(root, QString::fromLatin1(name));
    return label ? label->text() : QString();
}

// The coroutine takes the pointer by value, so the value lives as long as the call does. It is
// copied anew on each call, so a test can change the pointed-to preview between two loads and the
// second load answers with the new state.
QCoro::Task<Json> answerWith(std::shared_ptr<Json> value) {
    Json copy = *value;
    co_return copy;
}

// The fixture runs real gateways and clients against the loopback service. Its helpers work the
// page as a user would, finding widgets by object name and running the event loop until the page
// has finished.
class SocialPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(dir.isValid());
        // The theme is set outside any page, so each test starts from light, and the tests that
        // switch to dark switch back at their end.
        thxtest::useTheme(false);
        setUpDiver(ana, "ana");
        setUpDiver(ben, "ben");
    }

    // Fills a diver in the order its parts depend on each other: the account gives the id, the
    // folder holds the marker and logbook, the gateway signs in, and the client comes last because
    // newClient() copies the gateway, id and logbook path.
    void setUpDiver(Diver& diver, const QString& name) {
        const QString email = name + QStringLiteral("@example.org");
        // The returned account id is also the diver's friend code: the tests type it into the
        // other diver's lookup dialog and find relationship cards by it.
        diver.id = service.addAccount(email, QString::fromLatin1(kPassword));
        const QString folder = dir.filePath(name);
        // SQLite creates a missing database file but not a missing folder, so the folder has to
        // exist before the logbook is opened below.
        QDir().mkpath(folder);
        diver.marker = std::make_shared<FileLogoutMarker>(QStringLiteral("windows"), [folder] { return folder; });
        diver.gateway = std::make_shared<NativeAccountGateway>(
            NativeAccountGateway::Parts{diver.vault, diver.marker, ServiceEndpoint{service.baseUrl()}, {}});
        // Waits for the sign-in to end, so the client made further down gets a gateway that
        // already has a session.
        runTask(diver.gateway->signIn(email, QString::fromLatin1(kPassword)));
        diver.logbook = folder + QStringLiteral("/logbook.sqlite");
        // A minimal logbook that holds just the identity table. The primary key together with
        // CHECK(slot=1) allows a single row, so the file belongs to one account.
        sql::Database db(diver.logbook);
        db.exec(
            "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
            "owner_id TEXT NOT NULL UNIQUE)");
        // The owner is the same account id that newClient() hands to the pending store for this
        // file.
        db.execute("INSERT INTO local_identity VALUES(1, ?)", Json::array({diver.id.toStdString()}));
        diver.client = diver.newClient();
    }

    // The package folder lies beside the logbook: ana/logbook.sqlite gives ana/map-packages. Tests
    // that install a region pass this same path to their package manager, which is how the page
    // comes to find the region.
    QString packages(const Diver& diver) const { return QFileInfo(diver.logbook).dir().filePath("map-packages"); }

    // Returns a shown page whose first load has ended, so a test can read cards and labels at
    // once. A timeout in idle() marks the test as failed, but the page is still returned.
    std::unique_ptr<DiveSocialPage> page(const Diver& diver, bool german = false) {
        auto made = std::make_unique<DiveSocialPage>(diver.client, packages(diver), german);
        made->resize(760, 900);
        made->show();
        idle(*made);
        return made;
    }

    // Waits for the page to stop being busy, then delivers the events still queued, so that
    // widgets are looked up after the redraw. The wait ends at once if no work has begun yet, so
    // it suits steps that make the page busy directly; steps that go through a dialog use Change
    // instead.
    static void idle(DiveSocialPage& page) {
        ASSERT_TRUE(waitUntil([&] { return !page.busy(); }));
        QApplication::processEvents();
    }
    using Change = thxtest::ProgressChange<DiveSocialPage>;

    // Both became friends through their clients.
    void befriend(Diver& inviter, Diver& invitee) {
        // Uses the clients rather than pages, so a test can begin with an existing friendship. The
        // route names the other party, as seen from the account that sends the request.
        runTask(inviter.client->mutate(
            SocialIntent::create("POST", SocialEndpoints::actionPath(invitee.id, QStringLiteral("invite")))));
        // The invitee's client has to load the request first, because accepting it needs the
        // revision the service gave that relationship.
        runTask(invitee.client->refresh());
        Json revision;
        // Picks the entry of the inviter by account id. Without a match the revision would stay
        // null and the accept below would be sent with null.
        for (const Json& r : invitee.client->relationships())
            if (r["account_id"] == inviter.id.toStdString()) revision = r["revision"];
        // Accepting sends back the revision just read, which ties the answer to the state of the
        // relationship that the invitee has seen.
        runTask(invitee.client->mutate(SocialIntent::create(
            "POST", SocialEndpoints::actionPath(inviter.id, QStringLiteral("accept")), Json{{"revision", revision}})));
    }

    // Finds a contact's card by its account_id property rather than by position, so the order of
    // the cards does not matter. The tests ask for the card again after each change instead of
    // keeping the pointer across a redraw.
    static QFrame* card(const DiveSocialPage& page, const QString& accountId) {
        for (QFrame* frame : page.findChildren<QFrame*>("relationship_card"))
            if (frame->isVisible() && frame->property("account_id").toString() == accountId) return frame;
        return nullptr;
    }
    // The dash stands for "no card", so a contact that is not listed cannot be mistaken for a card
    // with an empty state label.
    static QString stateOf(const DiveSocialPage& page, const QString& accountId) {
        QFrame* frame = card(page, accountId);
        return frame ? labelText(*frame, "state_label") : QStringLiteral("-");
    }
    // Lists the visible buttons of a card in the order of its children, so comparisons check the
    // order as well. The first seven characters of the object name are cut: "action_remove"
    // becomes "remove". A hidden action does not appear, while a disabled one does.
    static QStringList actionsOf(const DiveSocialPage& page, const QString& accountId) {
        QStringList names;
        if (QFrame* frame = card(page, accountId))
            for (QPushButton* b : frame->findChildren<QPushButton*>())
                if (b->isVisible()) names << b->objectName().mid(7);
        return names;
    }
    // Clicks an action of a card and, where one opens, answers the confirmation.
    static void act(DiveSocialPage& page, const QString& accountId, const QString& action, bool confirm = true) {
        // A contact without a card gives null here, and the assertion then ends this helper before
        // the pointer is used.
        QFrame* frame = card(page, accountId);
        ASSERT_NE(frame, nullptr) << accountId.toStdString();
        auto* b = frame->findChild<QPushButton*>(QStringLiteral("action_") + action);
        ASSERT_NE(b, nullptr) << action.toStdString();
        // QPushButton::click() does nothing on a disabled button. Without this check a blocked
        // action would show up later as a timeout or an unchanged state, far from its cause.
        ASSERT_TRUE(b->isEnabled()) << action.toStdString();
        // Made before the click and settled after the confirmation, so it covers the action from
        // its start.
        Change change(page);
        b->click();
        // These three actions ask before they send; accept, decline and withdraw do not. An action
        // that gains a confirmation has to be added here, or the helper would go on with its
        // dialog still open.
        if (action == "remove" || action == "block" || action == "unblock") {
            QDialog* dialog = nullptr;
            ASSERT_TRUE(waitUntil([&] { return (dialog = shown<QDialog>(page, "confirm_relationship")) != nullptr; }));
            shown<QPushButton>(*dialog, confirm ? "confirm_ok" : "confirm_cancel")->click();
            // Waits until the dialog is gone, so that the next search for the same object name
            // cannot find this one.
            ASSERT_TRUE(waitUntil([&] { return !shown<QDialog>(page, "confirm_relationship"); }));
            // After Cancel no change is sent, so there is no progress to settle. The queued events
            // are still delivered, which gives the page the chance to act on the answer before the
            // caller checks that nothing happened.
            if (!confirm) {
                QApplication::processEvents();
                return;
            }
            change.settle();
            return;
        }
        idle(page);
    }
    // Types the friend code into the lookup dialog, checks it and sends the request.
    static void invite(DiveSocialPage& page, const QString& code) {
        // This button is on the buddies tab, so that tab has to be selected and no change may be
        // pending; otherwise the button is hidden or disabled.
        shown<QPushButton>(page, "enter_friend_code")->click();
        LookupDialog* dialog = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (dialog = shown<LookupDialog>(page, "lookup_dialog")) != nullptr; }));
        dialog->findChild<QLineEdit*>("friend_code")->setText(code);
        dialog->findChild<QPushButton*>("check_code")->click();
        // The request button appears once the lookup has found a contact other than oneself, so
        // this wait also checks that the code was accepted.
        ASSERT_TRUE(waitUntil([&] { return shown<QPushButton>(*dialog, "send_request") != nullptr; }));
        // Starts here and not at the top of the helper, since the change to wait for begins with
        // the request and not with the lookup.
        Change change(page);
        shown<QPushButton>(*dialog, "send_request")->click();
        ASSERT_TRUE(waitUntil([&] { return !shown<LookupDialog>(page, "lookup_dialog"); }));
        change.settle();
    }
    // A page is not told what the other diver did, so tests reload it after the other side has
    // acted and before they read its cards.
    static void reload(DiveSocialPage& page) {
        page.findChild<QToolButton*>("reload")->click();
        idle(page);
    }

    // The order matters: social is built on service, so service comes first. Members are destroyed
    // in reverse, which releases the divers with their clients before the temporary folder, the
    // social endpoints and the service.
    thxservice::LocalService service;
    SocialEndpoints social{service};
    QTemporaryDir dir;
    Diver ana;
    Diver ben;
};

// Checks the two rules behind a card, its label and its buttons, on plain values without a page or
// service.
TEST(SocialPageRules, StateLabelsAndActionsFollowTheRelationship) {
    struct Case {
        Json relationship;
        const char* english;
        const char* german;
        QStringList actions;
    };
    // The direction is passed as Json so that a row can give either a string or nullptr, which
    // becomes a JSON null.
    auto rel = [](const char* state, Json direction, bool blocked) {
        return Json{{"state", state}, {"direction", direction}, {"blocked_by_me", blocked}};
    };
    // A block by oneself wins over the state in the label and turns "block" into "unblock", while
    // the rest follows the state: a blocked friend can still be removed, a blocked declined
    // contact can just be unblocked. The direction decides who may accept or withdraw a pending
    // request.
    const Case cases[] = {
        {rel("pending", "incoming", false), "Incoming request", "Eingegangene Anfrage", {"accept", "decline", "block"}},
        {rel("pending", "outgoing", false), "Request pending", "Anfrage ausstehend", {"withdraw", "block"}},
        {rel("accepted", nullptr, false), "Friends", "Befreundet", {"remove", "block"}},
        {rel("accepted", nullptr, true), "Blocked by you", "Von dir blockiert", {"remove", "unblock"}},
        {rel("declined", "outgoing", false), "Request declined", "Anfrage abgelehnt", {"block"}},
        {rel("declined", nullptr, true), "Blocked by you", "Von dir blockiert", {"unblock"}},
        {rel("cancelled", "incoming", false), "Request withdrawn", "Anfrage zurückgezogen", {"block"}},
        {rel("removed", nullptr, false), "Friendship removed", "Freundschaft entfernt", {"block"}},
        {rel("none", nullptr, false), "Currently unavailable", "Derzeit nicht verfügbar", {"block"}},
        {rel("unavailable", nullptr, false), "Currently unavailable", "Derzeit nicht verfügbar", {"block"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relationship.dump());
        EXPECT_EQ(relationshipStateLabel(c.relationship, false), QString::fromUtf8(c.english));
        EXPECT_EQ(relationshipStateLabel(c.relationship, true), QString::fromUtf8(c.german));
        // Compared as an ordered list, so a swapped pair of actions fails as well as an absent
        // one.
        const std::vector<QString> actions = relationshipActions(c.relationship);
        EXPECT_EQ(QStringList(actions.begin(), actions.end()), c.actions);
    }
}

TEST(SocialPageRules, OnlyFeedItemsWithCoordinatesBecomeMarkers) {
    // Latitude 90 and longitude -180 lie exactly on the limits, which are part of the valid range.
    const Json withPoint{{"owner_id", "a"},
                         {"site", "Blue Hole"},
                         {"display_name", "Ben"},
                         {"coordinates", Json{{"latitude", 90}, {"longitude", -180.0}}}};
    const Json withoutPoint{{"owner_id", "b"}, {"site", "Reef"}, {"display_name", "  "}, {"coordinates", nullptr}};
    // The item without a point stands first, so the single place at index 0 comes from index 1 of
    // the feed. An index into the places is therefore not an index into the feed.
    const Json places = feedPlaces(Json::array({withoutPoint, withPoint}), false);
    ASSERT_EQ(places.size(), 1u);
    // The name joins the owner's display name and the site, and the whole feed item travels along
    // under "share", so a marker can lead back to its dive.
    EXPECT_EQ(places[0],
              (Json{{"latitude", 90}, {"longitude", -180.0}, {"name", "Ben · Blue Hole"}, {"share", withPoint}}));
    // A null display name falls back to the general contact name in the page's language instead of
    // leaving the part before the dot empty.
    Json unnamed = withPoint;
    unnamed["display_name"] = nullptr;
    EXPECT_EQ(feedPlaces(Json::array({unnamed}), true)[0]["name"], "Thalassix-Kontakt · Blue Hole");
    // A whole number is written without decimals, so 90 gives "90" and not "90.0".
    EXPECT_EQ(coordinateText(Json(90)), "90");
    EXPECT_EQ(coordinateText(Json(-70.25)), "-70.25");
}

// The limit counts UTF-16 units after blanks at both ends are cut. The fish takes two units, so 40
// + 2 + 39 makes 81 and is refused although it is 80 characters; 39 + 2 + 39 makes 80 and passes.
TEST(SocialPageRules, DisplayNamesHoldOneToEightyUnitsWithoutControlCharacters) {
    const QString eighty(80, QLatin1Char('a'));
    // The last rows mark the borders of the refused control characters: U+0000, U+001F and U+007F
    // are refused, U+0080 is kept. The trailing U+0000 is no blank, so trimming does not remove it
    // before the check. A name of nothing but blanks is empty after trimming and refused.
    const struct {
        QString text;
        std::optional<QString> answer;
    } cases[] = {
        {"Ana", "Ana"},
        {"  Ana Lima ", "Ana Lima"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"  " + eighty + "  ", eighty},
        {eighty + "b", std::nullopt},
        {QString(40, QChar(0x00E9)) + QString::fromUtf8("🐠") + QString(39, QLatin1Char('x')),
         std::nullopt},  // 81 units
        {QString(39, QLatin1Char('x')) + QString::fromUtf8("🐠") + QString(39, QLatin1Char('x')),
         QString(39, QLatin1Char('x')) + QString::fromUtf8("🐠") + QString(39, QLatin1Char('x'))},  // 80 units
        {"Ana\tLima", std::nullopt},
        {QStringLiteral("Ana") + QChar(0x0000), std::nullopt},
        {QStringLiteral("A") + QChar(0x001F) + QStringLiteral("a"), std::nullopt},
        {QStringLiteral("A") + QChar(0x007F) + QStringLiteral("a"), std::nullopt},
        {QStringLiteral("A") + QChar(0x0080) + QStringLiteral("a"),
         QStringLiteral("A") + QChar(0x0080) + QStringLiteral("a")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(checkedDisplayName(c.text), c.answer);
    }
}

TEST(SocialPageRules, TheProfileDialogAnswersOnlyACheckedName) {
    {
        ProfileDialog dialog(QStringLiteral("Ana"), false);
        dialog.show();
        auto* field = dialog.findChild<QLineEdit*>("display_name");
        EXPECT_EQ(field->text(), "Ana");
        // A refused name leaves the dialog open with its error, so the text can be corrected and
        // saved again in the same dialog.
        field->setText(QStringLiteral("   "));
        dialog.findChild<QPushButton*>("save")->click();
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(labelText(dialog, "error"), "Enter 1–80 characters.");
        field->setText(QStringLiteral("  Ana Lima  "));
        dialog.findChild<QPushButton*>("save")->click();
        // The click runs the dialog's handler directly, so result and answer can be read without
        // waiting. The answer is the trimmed name, not the text in the field.
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.answer(), QStringLiteral("Ana Lima"));
    }
    {
        ProfileDialog dialog(QString(), true);
        dialog.show();
        dialog.findChild<QPushButton*>("save")->click();
        EXPECT_EQ(labelText(dialog, "error"), "Bitte 1–80 Zeichen eingeben.");
        // Cancelling after a refused save gives no answer, so the caller can tell "no change" from
        // a name.
        dialog.findChild<QPushButton*>("cancel")->click();
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_FALSE(dialog.answer());
    }
}

TEST_F(SocialPageTest, EveryRelationshipActionAndItsConfirmation) {
    // Both pages stay open through the whole test. Each shows what it last loaded, which is why a
    // reload() stands before a page is asked about the other diver's step.
    auto anaPage = page(ana);
    auto benPage = page(ben);
    EXPECT_NE(shown<QLabel>(*anaPage, "no_relationships"), nullptr);

    // Ana names herself on her contact tab; Ben will see the name.
    anaPage->setTab(QStringLiteral("contact"));
    EXPECT_EQ(labelText(*anaPage, "friend_code"), ana.id);
    shown<QPushButton>(*anaPage, "change_name")->click();
    ProfileDialog* profile = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (profile = shown<ProfileDialog>(*anaPage, "profile_dialog")) != nullptr; }));
    profile->findChild<QLineEdit*>("display_name")->setText(QStringLiteral(" Ana "));
    // Made once the dialog is open and just before Save, so it covers the sending of the name and
    // not the opening of the dialog.
    Change named(*anaPage);
    profile->findChild<QPushButton*>("save")->click();
    named.settle();
    EXPECT_EQ(anaPage->notice(), kConfirmed);
    EXPECT_EQ(labelText(*anaPage, "profile_name"), "Ana");
    // Cards are found only while visible, so the buddies tab has to be selected again before the
    // relationship steps.
    anaPage->setTab(QStringLiteral("buddies"));

    // Ana asks Ben and withdraws (no confirmation for that).
    invite(*anaPage, ben.id);
    EXPECT_EQ(anaPage->notice(), kConfirmed);
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Request pending");
    EXPECT_EQ(actionsOf(*anaPage, ben.id), (QStringList{"withdraw", "block"}));
    act(*anaPage, ben.id, "withdraw");
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Request withdrawn");
    // The withdrawn request leaves its card behind with just "block". A new request goes through
    // the friend code again, as it does after the refusal below.
    EXPECT_EQ(actionsOf(*anaPage, ben.id), QStringList{"block"});

    // Ben asks Ana; she declines.
    invite(*benPage, ana.id);
    reload(*anaPage);
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Incoming request");
    EXPECT_EQ(actionsOf(*anaPage, ben.id), (QStringList{"accept", "decline", "block"}));
    act(*anaPage, ben.id, "decline");
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Request declined");

    // Ana asks again; Ben accepts, and each sees the other's name.
    invite(*anaPage, ben.id);
    reload(*benPage);
    EXPECT_EQ(labelText(*card(*benPage, ana.id), "contact_name"), "Ana");
    act(*benPage, ana.id, "accept");
    EXPECT_EQ(stateOf(*benPage, ana.id), "Friends");
    reload(*anaPage);
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friends");
    // Ben has set no display name, so Ana sees the general contact name, while Ben saw hers.
    EXPECT_EQ(labelText(*card(*anaPage, ben.id), "contact_name"), "Thalassix contact");
    EXPECT_EQ(actionsOf(*anaPage, ben.id), (QStringList{"remove", "block"}));

    // Removing asks first; Cancel sends nothing.
    const int before = social.changes();
    act(*anaPage, ben.id, "remove", false);
    EXPECT_EQ(social.changes(), before);
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friends");
    // Clicked directly and not through act(), which would answer the dialog before its title and
    // text could be read.
    anaPage->findChild<QFrame*>("relationship_card")->findChild<QPushButton*>("action_remove")->click();
    QDialog* confirm = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*anaPage, "confirm_relationship")) != nullptr; }));
    EXPECT_EQ(labelText(*confirm, "dialog_title"), "Remove friendship?");
    EXPECT_EQ(labelText(*confirm, "confirm_body"),
              "Thalassix contact\n\nAccess to shared dives ends. Historical buddy names in your logbook remain.");
    Change removal(*anaPage);
    confirm->findChild<QPushButton*>("confirm_ok")->click();
    removal.settle();
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friendship removed");
    EXPECT_EQ(social.changes(), before + 1);

    // Block and unblock, each confirmed.
    act(*anaPage, ben.id, "block");
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Blocked by you");
    // The friendship was already removed before the block, so "remove" is not offered beside
    // "unblock" here.
    EXPECT_EQ(actionsOf(*anaPage, ben.id), QStringList{"unblock"});
    card(*anaPage, ben.id)->findChild<QPushButton*>("action_unblock")->click();
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*anaPage, "confirm_relationship")) != nullptr; }));
    EXPECT_EQ(labelText(*confirm, "dialog_title"), "Unblock contact?");
    EXPECT_TRUE(labelText(*confirm, "confirm_body").endsWith("This does not restore the friendship."));
    Change unblocking(*anaPage);
    confirm->findChild<QPushButton*>("confirm_ok")->click();
    unblocking.settle();
    // Unblocking brings back the state that lay under the block. That is the removed friendship,
    // not "Friends".
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friendship removed");
    EXPECT_FALSE(anaPage->errorText());
}

TEST_F(SocialPageTest, APendingChangeBlocksNewActionsUntilItIsSentOrRefused) {
    befriend(ana, ben);
    auto anaPage = page(ana);
    // Makes the next request to this route fail. The client cannot count the removal as done, so
    // it stays stored as the pending intent that the rest of the test works with.
    social.failNext(SocialEndpoints::actionPath(ben.id, QStringLiteral("remove")));
    act(*anaPage, ben.id, "remove");
    // The service's failure without a known code reads as an unavailable contact.
    EXPECT_EQ(anaPage->errorText(), "No contact is available for this code.");
    ASSERT_TRUE(anaPage->pendingIntent());
    EXPECT_NE(shown<QFrame>(*anaPage, "pending_card"), nullptr);

    // After a reload the cards are back, but nothing new can start.
    reload(*anaPage);
    // The block outlives the reload because it comes from the stored change and not from the last
    // error shown.
    EXPECT_TRUE(anaPage->blocked());
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friends");
    EXPECT_FALSE(shown<QPushButton>(*anaPage, "enter_friend_code")->isEnabled());
    EXPECT_FALSE(card(*anaPage, ben.id)->findChild<QPushButton*>("action_remove")->isEnabled());
    EXPECT_FALSE(card(*anaPage, ben.id)->findChild<QPushButton*>("action_block")->isEnabled());
    anaPage->setTab(QStringLiteral("contact"));
    EXPECT_FALSE(shown<QPushButton>(*anaPage, "change_name")->isEnabled());
    // Copying the code sends nothing, so it stays available while a change is pending; changing
    // the name would be a new change and is disabled.
    EXPECT_TRUE(shown<QPushButton>(*anaPage, "copy_code")->isEnabled());
    anaPage->setTab(QStringLiteral("buddies"));
    // Looked up after returning to the buddies tab, since the search skips widgets on a hidden
    // tab.
    auto* check = shown<QPushButton>(*anaPage, "check_pending");
    ASSERT_NE(check, nullptr);
    EXPECT_TRUE(check->isEnabled());
    thxtest::savePicture(*anaPage, QStringLiteral("social_pending_en"));

    // Checking again sends the stored removal; it goes through.
    check->click();
    idle(*anaPage);
    EXPECT_EQ(anaPage->notice(), kConfirmed);
    EXPECT_FALSE(anaPage->pendingIntent());
    EXPECT_EQ(shown<QFrame>(*anaPage, "pending_card"), nullptr);
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friendship removed");

    // A stored block that the service then refuses ends the same way: the card goes, the refusal shows.
    social.failNext(SocialEndpoints::actionPath(ben.id, QStringLiteral("block")));
    act(*anaPage, ben.id, "block");
    ASSERT_TRUE(anaPage->pendingIntent());
    social.rejectNext(QStringLiteral("relationship_changed"));
    shown<QPushButton>(*anaPage, "check_pending")->click();
    idle(*anaPage);
    EXPECT_EQ(anaPage->notice(), "The relationship changed. Refresh the current state.");
    EXPECT_FALSE(anaPage->pendingIntent());
    EXPECT_FALSE(anaPage->blocked());
    EXPECT_TRUE(shown<QPushButton>(*anaPage, "enter_friend_code")->isEnabled());
    // Neither attempt reached the relationship, so it still shows the state from before the block.
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friendship removed");
}

TEST_F(SocialPageTest, AResumeOrAnotherClientDropsTheAnswerOfAnOpenDialog) {
    befriend(ana, ben);
    auto anaPage = page(ana);
    const int before = social.changes();
    // The dialog has to stay open across the resume, so the button is clicked directly instead of
    // through act().
    card(*anaPage, ben.id)->findChild<QPushButton*>("action_remove")->click();
    QDialog* confirm = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*anaPage, "confirm_relationship")) != nullptr; }));
    // Emitting the application's signal by hand stands for a return to the foreground. The page
    // starts its reload within the signal, so loading() is already true on the next line.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(anaPage->loading());
    idle(*anaPage);
    // Becomes null when the dialog is deleted. Waiting for it to be hidden would be too early: the
    // click hides it first, and the page decides about the answer afterwards.
    const QPointer<QDialog> answered(confirm);
    confirm->findChild<QPushButton*>("confirm_ok")->click();
    // The page lets go of the dialog once it has judged the answer.
    ASSERT_TRUE(waitUntil([&] { return answered.isNull(); }));
    idle(*anaPage);
    // The confirmation was given before the reload's new state had been looked at, so it is
    // dropped: OK was clicked, yet the service counts no change.
    EXPECT_EQ(social.changes(), before);
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Friends");

    // Another client closes the open dialog and forgets the old client's notice.
    act(*anaPage, ben.id, "block");
    ASSERT_EQ(anaPage->notice(), kConfirmed);
    card(*anaPage, ben.id)->findChild<QPushButton*>("action_unblock")->click();
    ASSERT_TRUE(waitUntil([&] { return (confirm = shown<QDialog>(*anaPage, "confirm_relationship")) != nullptr; }));
    const QPointer<QDialog> closing(confirm);
    // Counts the changes up to and including the block, so the comparison below shows that the
    // unblocking was never sent.
    const int blocked = social.changes();
    // The new client belongs to the same account and logbook. The notice is gone as soon as the
    // call returns, while the dialog is deleted a little later, hence the wait for it.
    anaPage->setConfiguration(ana.newClient(), packages(ana), false);
    EXPECT_FALSE(anaPage->notice());
    ASSERT_TRUE(waitUntil([&] { return closing.isNull(); }));
    idle(*anaPage);
    EXPECT_EQ(social.changes(), blocked);
    EXPECT_EQ(stateOf(*anaPage, ben.id), "Blocked by you");
}

TEST_F(SocialPageTest, TheLookupDialogChecksTheCodeBeforeItOffersARequest) {
    social.setDisplayName(ben.id, QStringLiteral("Ben"));
    // The dialog runs on its own here, without a page. It is opened with show(), which returns at
    // once and lets the test work its fields.
    LookupDialog dialog(ana.client, false);
    dialog.show();
    auto* field = dialog.findChild<QLineEdit*>("friend_code");
    auto* check = dialog.findChild<QPushButton*>("check_code");
    // The focus widget is defined for the active window, so the window has to be active before the
    // focus is checked.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
    EXPECT_EQ(QApplication::focusWidget(), field);

    // A code pasted with blanks around it keeps all of its characters; more than 36 are cut.
    QGuiApplication::clipboard()->setText(QStringLiteral("  ") + ben.id + QStringLiteral(" \n"));
    // The clipboard holds 2 + 36 + 2 = 40 characters. Cutting at 36 first would keep two blanks
    // and lose the last two characters of the code, so the blanks have to go before the limit is
    // applied.
    field->paste();
    EXPECT_EQ(field->text(), ben.id);
    QTest::keyClicks(field, QStringLiteral("ab"));
    EXPECT_EQ(field->text(), ben.id);
    EXPECT_EQ(labelText(dialog, "counter"), "36 / 36");

    // Too short to be a code, so the dialog answers by itself; the lookup count at the service
    // stays at zero.
    field->setText(QStringLiteral("1234"));
    check->click();
    ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
    EXPECT_EQ(labelText(dialog, "error"), "Enter the complete friend code.");
    EXPECT_EQ(service.count(SocialEndpoints::kLookupPath), 0);  // refused before asking the service

    // Upper case is looked up in lower case.
    field->setText(ben.id.toUpper());
    EXPECT_EQ(labelText(dialog, "error"), "");
    check->click();
    ASSERT_TRUE(waitUntil([&] { return dialog.contact().has_value(); }));
    EXPECT_EQ(labelText(dialog, "contact_name"), "Ben");
    // Still one request in all, which shows that neither the refused code nor typing in the field
    // started a lookup.
    EXPECT_EQ(service.count(SocialEndpoints::kLookupPath), 1);
    EXPECT_EQ(labelText(dialog, "contact_id"), ben.id);
    EXPECT_NE(shown<QPushButton>(dialog, "send_request"), nullptr);
    // One character changed: the contact and the request button go.
    field->backspace();
    // The found contact belongs to the exact text that was checked. If it stayed after an edit, a
    // request could go to an account other than the one the field shows.
    EXPECT_FALSE(dialog.contact());
    EXPECT_EQ(shown<QPushButton>(dialog, "send_request"), nullptr);

    // One's own code shows the contact but offers no request.
    field->setText(ana.id);
    check->click();
    ASSERT_TRUE(waitUntil([&] { return dialog.contact().has_value(); }));
    EXPECT_EQ(labelText(dialog, "contact_name"), "Thalassix contact");
    // The lookup of one's own code succeeds, so this rule belongs to the dialog and not to the
    // service's answer.
    EXPECT_EQ(shown<QPushButton>(dialog, "send_request"), nullptr);

    field->setText(ben.id);
    check->click();
    ASSERT_TRUE(waitUntil([&] { return dialog.contact().has_value(); }));
    shown<QPushButton>(dialog, "send_request")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_TRUE(dialog.answer());
    // The dialog's answer is a finished intent: method and route are set, with the contact's id
    // inside the route.
    EXPECT_EQ(dialog.answer()->method, "POST");
    EXPECT_EQ(dialog.answer()->route, "/social/relationships/" + ben.id + "/invite");
    EXPECT_EQ(social.changes(), 0);  // the page sends it, not the dialog
}

TEST_F(SocialPageTest, ADiveSharedWithCoordinatesReachesTheFriendsFeed) {
    befriend(ana, ben);
    social.setDisplayName(ben.id, QStringLiteral("Ben"));
    // Held by pointer because the loader reads it on each load; the second half of the test
    // changes the title behind an open dialog this way.
    auto preview = std::make_shared<Json>(Json{
        {"id", kDive}, {"status", "completed"}, {"date", "2024-06-01"}, {"title", "Morning"}, {"site", "Blue Hole"}});
    // The place also carries a name. The share stored at the service has just latitude and
    // longitude, as the check after the dialog shows.
    const Json place{{"latitude", 12.5}, {"longitude", -70.25}, {"name", "Blue Hole"}};
    auto loader = [preview] { return answerWith(preview); };
    {
        DiveShareDialog dialog(ben.client, kDive, loader, place, false);
        dialog.show();
        ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
        EXPECT_EQ(labelText(dialog, "preview"), "2024-06-01\nMorning\nBlue Hole");
        EXPECT_EQ(labelText(dialog, "coordinates_text"), "12.5, -70.25");
        auto* box = shown<QCheckBox>(dialog, "share_coordinates");
        ASSERT_NE(box, nullptr);
        // Coordinates are shared only by choice: the box starts unchecked even though the dive has
        // a place.
        EXPECT_FALSE(box->isChecked());
        box->setChecked(true);
        dialog.findChild<QPushButton*>("share_now")->click();
        // Sharing ends with the dialog accepted. On a timeout the dialog's own error text is added
        // to the failure message.
        ASSERT_TRUE(waitUntil([&] { return dialog.result() == QDialog::Accepted; }))
            << labelText(dialog, "error").toStdString();
    }
    EXPECT_EQ(social.shares(ben.id)[kDive]["coordinates"], (Json{{"latitude", 12.5}, {"longitude", -70.25}}));

    // Opened after the share was stored, so the page's first load already brings it.
    auto anaPage = page(ana);
    anaPage->setTab(QStringLiteral("shared"));
    EXPECT_NE(shown<QLabel>(*anaPage, "region_hint"), nullptr);
    auto* feedCard = shown<QFrame>(*anaPage, "feed_card");
    ASSERT_NE(feedCard, nullptr);
    EXPECT_EQ(labelText(*feedCard, "feed_title"), "Ben · 2024-06-01");
    EXPECT_EQ(labelText(*feedCard, "feed_lines"), "Morning\nBlue Hole");
    const Json markers = feedPlaces(ana.client->feed(), false);
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0]["name"], "Ben · Blue Hole");
    // The feed card is a frame and has no click(), so it gets a real mouse event.
    QTest::mouseClick(feedCard, Qt::LeftButton);
    QDialog* details = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (details = shown<QDialog>(*anaPage, "share_details")) != nullptr; }));
    EXPECT_EQ(labelText(*details, "dialog_title"), "Ben");
    EXPECT_EQ(labelText(*details, "details_coordinates"), "12.5, -70.25");
    EXPECT_NE(shown<QLabel>(*details, "outside_basemap"), nullptr);  // no region open
    details->findChild<QPushButton*>("close")->click();

    // The dive changes after the dialog opened: "Share now" refuses, "Reload preview" shows the new state.
    {
        // No place is passed this time, and so the coordinates box is not offered at all.
        DiveShareDialog dialog(ben.client, kDive, loader, std::nullopt, false);
        dialog.show();
        ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
        EXPECT_EQ(shown<QCheckBox>(dialog, "share_coordinates"), nullptr);
        (*preview)["title"] = "Evening";
        // "Share now" loads the preview again and compares it with the one shown. "Morning" has
        // become "Evening" meanwhile, so nothing is shared that the user has not seen.
        dialog.findChild<QPushButton*>("share_now")->click();
        ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
        EXPECT_EQ(labelText(dialog, "error"), "The dive changed. Open and review the preview again.");
        // Sharing stays off until the preview is reloaded, so a second click cannot skip the look
        // at the changed dive.
        EXPECT_FALSE(dialog.findChild<QPushButton*>("share_now")->isEnabled());
        shown<QPushButton>(dialog, "reload_preview")->click();
        ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
        EXPECT_EQ(labelText(dialog, "preview"), "2024-06-01\nEvening\nBlue Hole");
        // Stopping sends DELETE with only the operation id.
        dialog.findChild<QPushButton*>("stop_sharing")->click();
        ASSERT_TRUE(waitUntil([&] { return dialog.result() == QDialog::Accepted; }));
    }
    // The share is gone at the service, but Ana's page still shows its last load, so it is
    // reloaded before the empty list is checked.
    EXPECT_FALSE(social.shares(ben.id).contains(kDive));
    reload(*anaPage);
    EXPECT_EQ(shown<QFrame>(*anaPage, "feed_card"), nullptr);
    EXPECT_NE(shown<QLabel>(*anaPage, "no_shared"), nullptr);
}

TEST_F(SocialPageTest, LoadMoreFetchesTheNextPageAndALimitedViewSaysSo) {
    befriend(ana, ben);
    const Json item{{"owner_id", ben.id.toStdString()},
                    {"dive_id", kDive},
                    {"date", "2024-06-01"},
                    {"title", "Morning"},
                    {"site", "Blue Hole"},
                    {"coordinates", nullptr},
                    {"visibility", "friends"},
                    {"display_name", "Ben"}};
    // Prepares the answer to the next feed request, which the page makes when it opens below. The
    // non-null cursor with has_more brings the "load more" button, and truncated brings the note
    // about a limited view.
    social.answerNext(
        SocialEndpoints::kFeedPath,
        Json{{"items", Json::array({item})}, {"next_cursor", "page-2"}, {"has_more", true}, {"truncated", true}});
    auto anaPage = page(ana);
    anaPage->setTab(QStringLiteral("shared"));
    // Choosing the selected chip again keeps its tab.
    shown<QPushButton>(*anaPage, "tab_shared")->click();
    EXPECT_EQ(anaPage->tab(), "shared");
    EXPECT_TRUE(shown<QPushButton>(*anaPage, "tab_shared")->isChecked());
    EXPECT_NE(shown<QLabel>(*anaPage, "truncated_note"), nullptr);
    EXPECT_EQ(labelText(*shown<QFrame>(*anaPage, "feed_card"), "feed_lines"),
              "Morning\nBlue Hole\nNo shared coordinates");
    // An item without coordinates stays in the list but gives no marker, and its details show
    // neither coordinates nor the basemap note.
    EXPECT_TRUE(feedPlaces(ana.client->feed(), false).empty());
    QTest::mouseClick(shown<QFrame>(*anaPage, "feed_card"), Qt::LeftButton);
    QDialog* details = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (details = shown<QDialog>(*anaPage, "share_details")) != nullptr; }));
    EXPECT_EQ(shown<QLabel>(*details, "details_coordinates"), nullptr);
    EXPECT_EQ(shown<QLabel>(*details, "outside_basemap"), nullptr);
    details->findChild<QPushButton*>("close")->click();

    Json later = item;
    later["title"] = "Evening";
    // Set only now, after the first load has used the first answer. It has the same owner and dive
    // id as the item already shown, and a null cursor that ends the paging.
    social.answerNext(
        SocialEndpoints::kFeedPath,
        Json{{"items", Json::array({later})}, {"next_cursor", nullptr}, {"has_more", false}, {"truncated", false}});
    auto* more = shown<QPushButton>(*anaPage, "load_more");
    ASSERT_NE(more, nullptr);
    more->click();
    idle(*anaPage);
    EXPECT_EQ(shown<QPushButton>(*anaPage, "load_more"), nullptr);
    // The note follows the latest answer, where truncated is false, and does not stick from the
    // first page.
    EXPECT_EQ(shown<QLabel>(*anaPage, "truncated_note"), nullptr);
    // The owner's later item takes the place of the earlier one.
    EXPECT_EQ(labelText(*shown<QFrame>(*anaPage, "feed_card"), "feed_lines"),
              "Evening\nBlue Hole\nNo shared coordinates");
}

TEST_F(SocialPageTest, SharedDivesInsideTheOpenRegionGetMarkersOnItsMap) {
    Diver cleo;
    setUpDiver(cleo, "cleo");
    befriend(ana, ben);
    befriend(ana, cleo);
    social.setDisplayName(ben.id, QStringLiteral("Ben"));
    // Shares through the client, without the dialog, so the coordinates can be chosen freely for
    // each diver.
    auto shareAt = [](Diver& diver, const char* dive, double latitude, double longitude) {
        runTask(diver.client->mutate(SocialIntent::create(
            "POST", SocialEndpoints::sharePath(QString::fromLatin1(dive)),
            Json{{"source_preview", Json{{"date", "2024-06-01"}, {"title", "Drift"}, {"site", "Reef"}}},
                 {"coordinates", Json{{"latitude", latitude}, {"longitude", longitude}}}})));
    };
    shareAt(ben, kDive, 27.9, 34.3);                                      // inside the region
    shareAt(cleo, "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", 28.57, 34.54);  // north of it
    // Installed into the folder that page() passes on, and before the page is made, so the page
    // finds the region when it opens.
    MapPackageManager manager(packages(ana));
    runTask(manager.installBundled(std::make_shared<MapPackageCancellation>()), 30000);

    auto anaPage = page(ana);
    // The region opens apart from the loading that idle() waits for, so it needs a wait of its
    // own; 30000 milliseconds leave time for the package.
    ASSERT_TRUE(waitUntil([&] { return anaPage->region() != nullptr; }, 30000));
    anaPage->setTab(QStringLiteral("shared"));
    DiveRegionMap* map = anaPage->regionMap();
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(map->isVisible());
    EXPECT_EQ(map->height(), 280);
    EXPECT_EQ(map->statusLabel()->text(), "Shared by friends · saved map region");
    // Both friends' shares are in the feed, but Cleo's point at 28.57 lies north of the region, so
    // the map has one marker and not two.
    ASSERT_EQ(map->visiblePlaces().size(), 1u);
    EXPECT_EQ(map->visiblePlaces()[0]["name"], "Ben · Reef");
    EXPECT_EQ(shown<QLabel>(*anaPage, "region_hint"), nullptr);
    thxtest::savePicture(*anaPage, QStringLiteral("social_shared_map_en"));
    // A redraw keeps the map of the same region.
    reload(*anaPage);
    // The same pointer means the map widget itself was kept, not replaced by an equal one.
    EXPECT_EQ(anaPage->regionMap(), map);

    // Inside the basemap the details say nothing of it; outside they do.
    for (const auto& [owner, outside] : {std::pair{ben.id, false}, std::pair{cleo.id, true}}) {
        Json item;
        for (const Json& entry : ana.client->feed())
            if (entry["owner_id"] == owner.toStdString()) item = entry;
        // The returned task is kept in a variable while the dialog is open, as it stands for the
        // running details dialog.
        auto showing = anaPage->shareDetails(item);
        QDialog* details = nullptr;
        ASSERT_TRUE(waitUntil([&] { return (details = shown<QDialog>(*anaPage, "share_details")) != nullptr; }));
        EXPECT_EQ(shown<QLabel>(*details, "outside_basemap") != nullptr, outside) << owner.toStdString();
        details->findChild<QPushButton*>("close")->click();
        ASSERT_TRUE(waitUntil([&] { return !shown<QDialog>(*anaPage, "share_details"); }));
    }
}

// A shared dive's details: "Close" has the keyboard and Return answers as it shows; a click on the
// page beside the details closes them too.
TEST_F(SocialPageTest, TheShareDetailsCloseOnReturnAndOnAClickBeside) {
    // Built by hand and in no feed: shareDetails() shows the item it is given, so this test needs
    // no friendship or share.
    const Json item{{"owner_id", ben.id.toStdString()},
                    {"display_name", "Ben"},
                    {"date", "2024-06-01"},
                    {"title", "Drift"},
                    {"site", "Reef"},
                    {"coordinates", Json{{"latitude", 27.9}, {"longitude", 34.3}}}};
    for (const bool german : {true, false}) {
        for (const bool dark : {false, true}) {
            thxtest::useTheme(dark);
            auto anaPage = page(ana, german);
            anaPage->setTab(QStringLiteral("shared"));
            // The page has to be active first, so that the focus moving to the details afterwards
            // can be told from a window that never had it.
            ASSERT_TRUE(QTest::qWaitForWindowActive(anaPage.get()));
            for (const bool byReturn : {true, false}) {
                auto showing = anaPage->shareDetails(item);
                QDialog* details = nullptr;
                // Being visible is not enough here. The key press goes to whichever window has the
                // focus, so the test waits until that is the dialog's window.
                ASSERT_TRUE(waitUntil([&] {
                    details = shown<QDialog>(*anaPage, "share_details");
                    return details && QGuiApplication::focusWindow() == details->windowHandle();
                }));
                auto* close = details->findChild<QPushButton*>("close");
                EXPECT_EQ(QApplication::focusWidget(), close);
                if (byReturn) {
                    thxtest::savePicture(
                        *details,
                        QStringLiteral("share_details_%1%2").arg(german ? "de" : "en").arg(dark ? "_dark" : ""));
                    // The key is sent to the focused window and not to the button, so it reaches
                    // "Close" only if the focus really is there.
                    QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Return);
                } else {
                    // Clicks 30 pixels in from the lower left corner of the page window, which
                    // lies beside the details.
                    QTest::mouseClick(anaPage->windowHandle(), Qt::LeftButton, {}, QPoint(30, anaPage->height() - 30));
                }
                ASSERT_TRUE(waitUntil([&] { return !shown<QDialog>(*anaPage, "share_details"); }));
                // Runs the task to its end before the next round opens the details again and
                // before the page is destroyed.
                runTask(std::move(showing), 10000);
            }
        }
    }
    thxtest::useTheme(false);
}

TEST_F(SocialPageTest, TheShareDialogRefusesAnUnconfirmedDiveAndWaitsForAPendingChange) {
    const Json good{{"id", kDive}, {"status", "completed"}, {"date", "2024-06-01"}, {"title", ""}, {"site", ""}};
    // Copies the good preview and changes one member, so each refusal below comes from that one
    // member alone.
    auto with = [&good](const char* key, Json value) {
        Json preview = good;
        preview[key] = std::move(value);
        return preview;
    };
    // In turn: another dive's id, a dive not completed, a day that does not exist in February, a
    // null title, a site that is a number, and no preview at all. Empty strings for title and site
    // are in the good preview and are not a reason to refuse.
    const Json refused[] = {with("id", "7e1d2c3b-4a59-4687-8c9d-0e1f2a3b4c5d"),
                            with("status", "planned"),
                            with("date", "2024-02-30"),
                            with("title", nullptr),
                            with("site", 3),
                            Json()};
    for (const Json& preview : refused) {
        SCOPED_TRACE(preview.dump());
        auto value = std::make_shared<Json>(preview);
        DiveShareDialog dialog(
            ben.client, kDive, [value] { return answerWith(value); }, std::nullopt, false);
        dialog.show();
        ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
        EXPECT_EQ(labelText(dialog, "error"), "The completed dive must be synced to the account first.");
        EXPECT_FALSE(dialog.findChild<QPushButton*>("share_now")->isEnabled());
        // Ending a share needs no preview, so it stays possible for a dive that cannot be shared
        // now.
        EXPECT_TRUE(dialog.findChild<QPushButton*>("stop_sharing")->isEnabled());
    }
    // Coordinates are offered only for a place with valid numbers.
    EXPECT_TRUE(validCoordinates(Json{{"latitude", 90}, {"longitude", -180}}));
    EXPECT_FALSE(validCoordinates(Json{{"latitude", 90.5}, {"longitude", 0}}));
    EXPECT_FALSE(validCoordinates(Json{{"latitude", 10}}));
    EXPECT_FALSE(validCoordinates(Json{{"latitude", "10"}, {"longitude", 0}}));
    EXPECT_FALSE(validCoordinates(std::nullopt));

    // A change left stored blocks both buttons, also in a fresh client.
    social.failNext(SocialEndpoints::sharePath(QString::fromLatin1(kDive)));
    // The call throws, yet the change stays in the pending store, which is what the dialog below
    // has to find.
    EXPECT_ANY_THROW(runTask(ben.client->mutate(SocialIntent::create("DELETE", SocialEndpoints::sharePath(kDive)))));
    auto value = std::make_shared<Json>(good);
    // A fresh client shares just the logbook file with the failed one, so the block seen here was
    // read back from that file and not from memory.
    DiveShareDialog dialog(
        ben.newClient(), kDive, [value] { return answerWith(value); }, std::nullopt, true);
    dialog.show();
    ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
    EXPECT_NE(shown<QLabel>(dialog, "pending_note"), nullptr);
    EXPECT_FALSE(dialog.findChild<QPushButton*>("share_now")->isEnabled());
    EXPECT_FALSE(dialog.findChild<QPushButton*>("stop_sharing")->isEnabled());
    EXPECT_TRUE(dialog.findChild<QPushButton*>("close")->isEnabled());
}

TEST_F(SocialPageTest, TheHomeScreenHostsThePageAndSharesFromTheDiveMenu) {
    const QString planned = QStringLiteral("11111111-2222-4333-8444-555555555555");
    // Records the map operations that the home screen asks for; it is shared because the context's
    // function keeps its own copy of the pointer.
    auto calls = std::make_shared<std::vector<Json>>();
    HomeContext context;
    context.data =
        thxtest::snapshot(Json::array({thxtest::dive(kDive, "2024-06-01", "completed", {{"title", "Morning"}}),
                                       thxtest::dive(planned.toStdString(), "2024-07-01", "planned")}));
    context.strings = Strings(false);
    context.path = ben.logbook;
    context.syncStatus = Json{{"state", "current"}, {"pending", 0}};
    context.social = ben.client;
    // Answers any operation with the same place. The whole number 2 is kept as such, which later
    // gives "1.5, 2" in the dialog.
    context.mapOperation = [calls](std::string op, Json args) -> QCoro::Task<Json> {
        calls->push_back(Json{{"op", op}, {"args", args}});
        co_return Json{{"place", Json{{"latitude", 1.5}, {"longitude", 2}}}, {"sightings", Json::array()}};
    };
    auto preview = std::make_shared<Json>(
        Json{{"id", kDive}, {"status", "completed"}, {"date", "2024-06-01"}, {"title", "Morning"}, {"site", ""}});
    context.confirmedDive = [preview](QString) { return answerWith(preview); };
    HomeScreen home(context);
    installScreens(home);
    home.resize(1000, 800);
    home.show();

    home.setSection(Section::Buddies);
    DiveSocialPage* hosted = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (hosted = shown<DiveSocialPage>(home, "social_page")) != nullptr; }));
    idle(*hosted);
    // A tab other than the first is chosen, so that a page rebuilt by the next context would show
    // itself by falling back.
    hosted->setTab(QStringLiteral("contact"));
    // A new context (German now) keeps the page and its tab.
    context.strings = Strings(true);
    home.setContext(context);
    // The same pointer and tab show that the page was kept and only its configuration changed,
    // here to German.
    EXPECT_EQ(shown<DiveSocialPage>(home, "social_page"), hosted);
    EXPECT_EQ(hosted->tab(), "contact");
    EXPECT_EQ(shown<QPushButton>(*hosted, "tab_contact")->text(), "Mein Code");
    shown<QPushButton>(*hosted, "copy_code")->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), ben.id);
    context.strings = Strings(false);
    home.setContext(context);

    // Only the completed dive offers sharing; it opens the dialog with the dive's place.
    home.setSection(Section::Logbook);
    QApplication::processEvents();
    auto* list = home.findChild<DiveListView*>("dive_list");
    // Clicks where the list draws the row's menu button, since it is no widget of its own. The
    // menu is then found as the active popup; after a timeout the result is null, which callers
    // check.
    auto openMenu = [&](int row) -> QMenu* {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->menuButtonRect(row).center());
        QMenu* menu = nullptr;
        waitUntil([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; });
        return menu;
    };
    int completed = -1;
    for (int row = 0; row < home.diveList()->rowCount(); ++row) {
        QMenu* menu = openMenu(row);
        ASSERT_NE(menu, nullptr);
        const bool shares = menu->findChild<QAction*>("share") != nullptr;
        // Whether sharing is expected comes from the row's id, so the test does not depend on the
        // order in which the list sorts the two dives.
        EXPECT_EQ(shares, home.diveList()->index(row).data(DiveListModel::IdRole).toString() != planned);
        if (shares) completed = row;
        // Closed before the next row is clicked, because openMenu() would otherwise find this menu
        // still active.
        menu->close();
        QApplication::processEvents();
    }
    ASSERT_GE(completed, 0);
    QMenu* menu = openMenu(completed);
    ASSERT_NE(menu, nullptr);
    menu->findChild<QAction*>("share")->trigger();
    menu->close();
    DiveShareDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = shown<DiveShareDialog>(home, "share_dialog")) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return !dialog->busy(); }));
    // One call in all: opening the menus asked for nothing, and choosing "share" asked for the
    // details of that one dive.
    ASSERT_EQ(calls->size(), 1u);
    EXPECT_EQ((*calls)[0], (Json{{"op", "dive_details"}, {"args", Json{{"dive_id", kDive}}}}));
    EXPECT_EQ(labelText(*dialog, "coordinates_text"), "1.5, 2");
    // The home screen counts as busy for as long as the share dialog is open and is free again
    // once it has closed.
    EXPECT_TRUE(home.busy());
    dialog->findChild<QPushButton*>("close")->click();
    ASSERT_TRUE(waitUntil([&] { return !home.busy(); }));

    // Without a buddies client the section has no page.
    context.social = nullptr;
    home.setContext(context);
    home.setSection(Section::Buddies);
    QApplication::processEvents();
    EXPECT_EQ(shown<DiveSocialPage>(home, "social_page"), nullptr);
}

TEST_F(SocialPageTest, ShownAgainAfterAnotherSectionThePageOpensARegionActivatedMeanwhile) {
    befriend(ana, ben);
    runTask(ben.client->mutate(SocialIntent::create(
        "POST", SocialEndpoints::sharePath(kDive),
        Json{{"source_preview", Json{{"date", "2024-06-01"}, {"title", "Drift"}, {"site", "Reef"}}},
             {"coordinates", Json{{"latitude", 27.9}, {"longitude", 34.3}}}})));
    HomeContext context;
    context.data = thxtest::snapshot();
    context.strings = Strings(false);
    context.path = ana.logbook;
    context.syncStatus = Json{{"state", "current"}, {"pending", 0}};
    context.social = ana.client;
    context.mapOperation = [](std::string, Json) -> QCoro::Task<Json> { co_return Json::object(); };
    HomeScreen home(context);
    installScreens(home);
    home.resize(1000, 800);
    home.show();
    // Switches to the section and waits for an idle page. EXPECT is used because ASSERT cannot
    // return from a lambda that gives back a value, so callers check the pointer themselves.
    const auto buddies = [&home] {
        home.setSection(Section::Buddies);
        DiveSocialPage* page = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (page = shown<DiveSocialPage>(home, "social_page")) && !page->busy(); }));
        return page;
    };

    DiveSocialPage* first = buddies();
    ASSERT_NE(first, nullptr);
    first->setTab(QStringLiteral("shared"));
    // No package is installed yet, so there is no region and the page shows its hint instead of a
    // map.
    EXPECT_EQ(first->region(), nullptr);
    EXPECT_NE(shown<QLabel>(*first, "region_hint"), nullptr);

    // The user activates the region package in the map section, then comes back.
    MapPackageManager manager(packages(ana));
    runTask(manager.installBundled(std::make_shared<MapPackageCancellation>()), 30000);
    // Leaving the section and coming back is the step under test: the page looks for a region
    // again when it is shown again.
    home.setSection(Section::Map);
    QApplication::processEvents();
    DiveSocialPage* again = buddies();
    ASSERT_NE(again, nullptr);
    ASSERT_TRUE(waitUntil([&] { return again->region() != nullptr; }, 30000));
    again->setTab(QStringLiteral("shared"));
    EXPECT_EQ(shown<QLabel>(*again, "region_hint"), nullptr);
    ASSERT_NE(again->regionMap(), nullptr);
    EXPECT_TRUE(again->regionMap()->isVisible());
    // Waits for the tiles, so the picture is not taken of a half-drawn map. The same wait follows
    // the change to German and dark below.
    EXPECT_TRUE(waitUntil([&] { return again->regionMap()->tileLayer()->isComplete(); }, 30000));
    thxtest::savePicture(home, QStringLiteral("social_shared_after_activation_en"));
    // In German and dark the same.
    thxtest::useTheme(true);
    context.strings = Strings(true);
    home.setContext(context);
    QApplication::processEvents();
    EXPECT_TRUE(waitUntil([&] { return again->regionMap()->tileLayer()->isComplete(); }, 30000));
    thxtest::savePicture(home, QStringLiteral("social_shared_after_activation_de_dark"));
    thxtest::useTheme(false);
    context.strings = Strings(false);

    // A rebuild while the section stays shown keeps the page.
    home.setContext(context);
    EXPECT_EQ(shown<DiveSocialPage>(home, "social_page"), again);
}

TEST_F(SocialPageTest, Pictures) {
    Diver cleo;
    setUpDiver(cleo, "cleo");
    befriend(ana, ben);
    social.setDisplayName(ana.id, QStringLiteral("Ana Lima"));
    social.setDisplayName(ben.id, QStringLiteral("Ben Okafor"));
    social.setDisplayName(cleo.id, QStringLiteral("Cleo"));
    // Cleo's request gives the buddies tab an incoming request beside the friendship, and Ben's
    // share below fills the shared tab.
    runTask(cleo.client->mutate(
        SocialIntent::create("POST", SocialEndpoints::actionPath(ana.id, QStringLiteral("invite")))));
    runTask(ben.client->mutate(SocialIntent::create(
        "POST", SocialEndpoints::sharePath(kDive),
        Json{{"source_preview", Json{{"date", "2024-06-01"}, {"title", "Morning drift"}, {"site", "Blue Hole, Dahab"}}},
             {"coordinates", Json{{"latitude", 28.5722}, {"longitude", 34.5378}}}})));
    auto preview = std::make_shared<Json>(Json{{"id", kDive},
                                               {"status", "completed"},
                                               {"date", "2024-06-01"},
                                               {"title", "Morning drift"},
                                               {"site", "Blue Hole"}});
    // Three variants rather than every combination: English light, German light and English dark.
    // The suffix keeps their picture files apart.
    for (const auto& [german, dark, suffix] :
         {std::tuple{false, false, "en"}, std::tuple{true, false, "de"}, std::tuple{false, true, "dark"}}) {
        thxtest::useTheme(dark);
        auto anaPage = page(ana, german);
        for (const char* tab : {"buddies", "shared", "contact"}) {
            anaPage->setTab(QString::fromLatin1(tab));
            // Delivers the pending layout and redraw events first, so the picture shows the tab
            // just chosen.
            QApplication::processEvents();
            thxtest::savePicture(*anaPage, QStringLiteral("social_%1_%2").arg(tab, suffix));
        }
        DiveShareDialog dialog(
            ben.client, kDive, [preview] { return answerWith(preview); },
            Json{{"latitude", 28.5722}, {"longitude", 34.5378}}, german);
        dialog.show();
        ASSERT_TRUE(waitUntil([&] { return !dialog.busy(); }));
        QApplication::processEvents();
        thxtest::savePicture(dialog, QStringLiteral("social_share_%1").arg(suffix));
        LookupDialog lookup(ana.client, german);
        lookup.show();
        lookup.findChild<QLineEdit*>("friend_code")->setText(cleo.id);
        lookup.findChild<QPushButton*>("check_code")->click();
        ASSERT_TRUE(waitUntil([&] { return lookup.contact().has_value(); }));
        QApplication::processEvents();
        thxtest::savePicture(lookup, QStringLiteral("social_lookup_%1").arg(suffix));
        ProfileDialog profile(QStringLiteral("Ana Lima"), german);
        profile.show();
        profile.findChild<QLineEdit*>("display_name")->clear();
        // Saving the emptied name leaves the dialog open with its error, which is the state this
        // picture is meant to hold.
        profile.findChild<QPushButton*>("save")->click();
        QApplication::processEvents();
        thxtest::savePicture(profile, QStringLiteral("social_profile_%1").arg(suffix));
    }
    thxtest::useTheme(false);
}

}  // namespace
