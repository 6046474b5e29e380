// The account gate of the root window against the loopback service: sign-in,
// registration and the forced password change through the sign-in screen, the
// silent start with a cached session, sign-out, the binding screen's two
// choices, stale results of overtaken sign-ins and reads, and the rebinding of
// the sync coordinator.

#include "root_fixture.h"
#include "ui/shell/home_screen.h"

#include "core/errors.h"
#include "social/social_client.h"
#include "ui/account/auth_entry.h"

#include <QDir>
#include <QFileInfo>
#include <QFuture>
#include <QPromise>
#include <QCoro/QCoroFuture>

using namespace thalassix;
using namespace thxtest;

namespace {

// A coroutine started now whose end the test waits for later.
struct Pending {
    // Set on success and on failure alike, so a test waits for this first and only then reads
    // `error`, which stays null when the task ended without an exception.
    bool finished = false;
    std::exception_ptr error;
};

// Runs the task without blocking the caller. QCoro tasks start eagerly, so the wrapper coroutine
// runs up to its first suspension inside this call and goes on from the event loop later, sharing
// the Pending with the caller.
std::shared_ptr<Pending> start(QCoro::Task<void> task) {
    auto pending = std::make_shared<Pending>();
    // The task and the pointer are parameters, not captures: a coroutine keeps its parameters in
    // its own frame, while this lambda object is gone as soon as start returns.
    auto body = [](QCoro::Task<void> t, std::shared_ptr<Pending> p) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
            // Nobody awaits the wrapper, so an exception let through here would be lost; it is
            // kept for the test to examine with codeOf.
            p->error = std::current_exception();
        }
        p->finished = true;
    };
    // The returned task is dropped on purpose of the design: QCoro lets a coroutine whose task
    // object is gone run on to its end.
    body(std::move(task), pending);
    return pending;
}

// Stands in for the app's core operation. It does the real work first and holds back only the
// finished answer, so what it returns after the wait is a snapshot from before whatever happened
// meanwhile. With `held` false it passes the result straight through.
QCoro::Task<Json> heldRead(std::shared_ptr<QPromise<void>> gate, std::shared_ptr<bool> reached, bool held, QString path,
                           std::string op, Json args) {
    auto running = repositoryOperation(path, op, std::move(args));
    Json snapshot = co_await running;
    if (held) {
        *reached = true;
        // `reached` is set before this suspension, so a test that sees the flag knows the read is
        // done and its answer is parked here until the gate finishes.
        co_await gate->future();
        // The mark makes this one answer recognisable in the app's data, should it be taken over
        // after all.
        snapshot["stale"] = true;
    }
    co_return snapshot;
}

// A null pointer gives an empty string, so comparing with an expected code also fails when the
// task ended without an error.
QString codeOf(const std::exception_ptr& error) { return error ? errorCode(error) : QString(); }

// A logbook path under the data folder's "accounts" folder for this owner.
bool isAccountLogbook(const std::optional<QString>& path, const QString& ownerId) {
    // cleanPath evens out separators and doubled slashes before the comparison. No path at all
    // counts as not being the account's logbook.
    return path &&
           QDir::cleanPath(*path).endsWith(QStringLiteral("accounts/") + ownerId + QStringLiteral("/logbook.sqlite"));
}

}  // namespace

// The refusal has to come from the service: the final count of one login request shows that the
// message was not produced by a local check, and that nothing was sent twice.
TEST_F(RootTest, WrongPasswordShowsTheCodedMessageAndSignsNobodyIn) {
    service.addAccount(kEmail, kPassword);
    auto app = openApp();
    ASSERT_NE(child<AuthEntry>(*app, "auth_entry"), nullptr);
    submitSignIn(*app, kEmail, "wrong password!");
    EXPECT_EQ(text(*app, "auth-error"), Strings(false)["invalid_credentials"]);
    EXPECT_FALSE(app->session());
    // The input stays for the correction.
    EXPECT_EQ(child<QLineEdit>(*app, "auth-email")->text(), kEmail);
    EXPECT_EQ(child<QLineEdit>(*app, "auth-password")->text(), "wrong password!");
    EXPECT_EQ(service.count("/auth/login"), 1);
}

// Three windows follow one another over the same fixture state: the first registers, the second
// starts from the cached session and signs out, the third must find nothing cached. The blocks
// destroy each window before the next one opens.
TEST_F(RootTest, NewUserRegistersRestartsSilentlyAndSignsOut) {
    QString ownerId;
    {
        auto app = openApp();
        click(*app, "auth-mode-create");
        // The mode is switched first, because switching clears the password inputs. The repetition
        // is typed here since submitSignIn takes just the e-mail and the password.
        type(*app, "auth-password-repeat", kPassword);
        submitSignIn(*app, kEmail, kPassword);
        ASSERT_TRUE(waitUntil([&] { return showsHome(*app); })) << text(*app, "auth-error").toStdString();
        ASSERT_TRUE(app->session());
        ownerId = app->session()->id;
        // Both sides must agree on the id, because the logbook folder and the application key
        // below are built from it.
        EXPECT_EQ(service.accountId(kEmail), ownerId);
        EXPECT_TRUE(isAccountLogbook(app->path(), ownerId)) << app->path().value_or("").toStdString();
        EXPECT_TRUE(app->boundAccount());
        EXPECT_EQ(app->applicationKey(), "account/" + ownerId + "/product");
        // The e-mail label belongs to the settings section, so that section has to be opened
        // before the label is read.
        app->findChild<HomeScreen*>()->setSection(Section::Settings);
        EXPECT_EQ(text(*app, "account_email"), kEmail);
        // Bound to the service gateway: the coordinator waits for its first run, the periodic timer runs.
        EXPECT_EQ(app->syncStatus()["state"], "pending");
        EXPECT_EQ(timers.periodic(), 1);
    }
    {
        // The cached session opens the same logbook without the sign-in screen.
        auto app = openApp();
        // There is no waitUntil here: the home screen has to be up by the time openApp returns.
        ASSERT_TRUE(showsHome(*app));
        EXPECT_EQ(app->session()->id, ownerId);
        EXPECT_TRUE(isAccountLogbook(app->path(), ownerId));

        app->findChild<HomeScreen*>()->setSection(Section::Settings);
        click(*app, "sign_out");
        ASSERT_TRUE(waitUntil([&] { return !app->session(); }));
        EXPECT_NE(child<AuthEntry>(*app, "auth_entry"), nullptr);
        EXPECT_EQ(app->syncStatus()["state"], "signed_out");
        // The session disappears first and the vault is emptied separately, hence a second wait.
        // Without it the window could be destroyed, and the next one opened, while the session was
        // still stored.
        ASSERT_TRUE(waitUntil([&] { return !vault->stored(); }));
        EXPECT_TRUE(marker->isLocked());
    }
    auto app = openApp();
    EXPECT_NE(child<AuthEntry>(*app, "auth_entry"), nullptr);
    EXPECT_FALSE(app->session());
}

// The account is created with the flag that makes the service refuse a plain sign-in until the
// password is changed. The same AuthEntry then switches its mode, which is why `entry` can be kept
// across the refusal.
TEST_F(RootTest, ForcedPasswordChangeSignsInWithTheNewPassword) {
    service.addAccount(kEmail, kPassword, true);
    auto app = openApp();
    auto* entry = child<AuthEntry>(*app, "auth_entry");
    submitSignIn(*app, kEmail, kPassword);
    EXPECT_EQ(text(*app, "auth-error"), Strings(false)["password_change_required"]);
    ASSERT_TRUE(entry->passwordChange());
    EXPECT_FALSE(child<QWidget>(*app, "auth-mode-create")->isVisibleTo(app.get()));
    EXPECT_TRUE(child<QWidget>(*app, "auth-new-password")->isVisibleTo(app.get()));
    EXPECT_TRUE(child<QWidget>(*app, "auth-password-repeat")->isVisibleTo(app.get()));
    EXPECT_EQ(child<QPushButton>(*app, "auth-submit")->text(), "Change password and sign in");
    // The password typed for the sign-in stays, since the change request needs it as the current
    // password.
    EXPECT_EQ(child<QLineEdit>(*app, "auth-password")->text(), kPassword);

    const QString fresh = QStringLiteral("a much better passphrase");
    type(*app, "auth-new-password", fresh);
    // One trailing space is enough to differ: passwords are compared as typed, without trimming.
    // The count of zero change requests below shows that the check is local.
    type(*app, "auth-password-repeat", fresh + " ");
    click(*app, "auth-submit");
    ASSERT_TRUE(waitUntil([&] { return !entry->busy(); }));
    EXPECT_EQ(text(*app, "auth-error"), Strings(false)["password_mismatch"]);
    EXPECT_EQ(service.count("/auth/password/change"), 0);

    // Just the repetition is corrected; the new password typed before the mismatch must still be
    // in its input.
    type(*app, "auth-password-repeat", fresh);
    click(*app, "auth-submit");
    // Polls the app instead of `entry`, because success replaces the screen that `entry` points
    // to.
    ASSERT_TRUE(waitUntil([&] { return showsHome(*app); }));
    EXPECT_EQ(app->session()->email, kEmail);
    EXPECT_EQ(service.count("/auth/password/change"), 1);
}

// The order decides the case: the delay is set before the first sign-in starts, so it falls on
// that login, and the second sign-in runs to its end while the first still waits for its answer.
TEST_F(RootTest, SecondSignInWhileTheFirstWaitsKeepsOnlyTheNewer) {
    service.addAccount(kEmail, kPassword);
    const QString other = service.addAccount("other@example.org", kPassword);
    auto app = openApp();
    service.delayNext("/auth/login", 600);
    const auto first = start(app->signIn(kEmail, kPassword));
    runTask(app->signIn("other@example.org", kPassword));
    ASSERT_TRUE(waitUntil([&] { return first->finished; }));
    // The overtaken sign-in ends with an error of its own and must not touch the session, path or
    // screen the newer one has set up.
    EXPECT_EQ(codeOf(first->error), "account_changed");
    ASSERT_TRUE(app->session());
    EXPECT_EQ(app->session()->id, other);
    EXPECT_TRUE(isAccountLogbook(app->path(), other));
    EXPECT_TRUE(showsHome(*app));
}

TEST_F(RootTest, AccountSwitchDuringTheCoreReadDropsTheStaleSnapshot) {
    const QString first = service.addAccount(kEmail, kPassword);
    const QString other = service.addAccount("other@example.org", kPassword);
    // The first account's read waits until the test lets it go; it answers a marked snapshot.
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    auto reached = std::make_shared<bool>(false);
    ThalassixApp::Parts parts;
    // Not a coroutine lambda: its captures would not outlive the call.
    parts.core = [gate, reached, first](QString path, std::string op, Json args) {
        // Holds back reads whose path contains the first account's id. Other operations, and the
        // reads of the second account, go through at once, so the second sign-in below can finish
        // while the first is parked.
        return heldRead(gate, reached, op == "read" && path.contains(first), path, op, std::move(args));
    };
    auto app = openApp(std::move(parts));
    const auto signingIn = start(app->signIn(kEmail, kPassword));
    // Switching accounts before the first read is parked would test an overtaken login instead of
    // an overtaken read.
    ASSERT_TRUE(waitUntil([&] { return *reached; }));
    runTask(app->signIn("other@example.org", kPassword));
    EXPECT_EQ(app->session()->id, other);
    gate->finish();
    ASSERT_TRUE(waitUntil([&] { return signingIn->finished; }));
    // Unlike a sign-in overtaken during its login, this one ends without an error; its late
    // snapshot is simply not taken over.
    EXPECT_FALSE(signingIn->error);
    EXPECT_EQ(app->session()->id, other);
    EXPECT_TRUE(isAccountLogbook(app->path(), other));
    EXPECT_FALSE(app->data().contains("stale"));
}

TEST_F(RootTest, UpdateSyncTwiceBindsOnceAndKeepsTheBuddiesClient) {
    service.addAccount(kEmail, kPassword);
    auto app = openApp();
    runTask(app->signIn(kEmail, kPassword));
    ASSERT_TRUE(app->boundAccount());
    // Holding the pointer keeps the old client alive after the app lets go of it. That makes
    // disposed() readable later, and a new client cannot get the same address and pass for the old
    // one.
    const std::shared_ptr<SocialClient> client = app->social();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->ownerId(), app->session()->id);
    // Counted after the sign-in, so timers started by the first binding are included and any
    // further one shows as a difference.
    const std::size_t started = timers.started.size();
    const auto status = app->syncStatus();
    app->updateSync();
    app->updateSync();
    EXPECT_EQ(timers.started.size(), started);
    EXPECT_EQ(app->syncStatus(), status);
    EXPECT_EQ(timers.periodic(), 1);
    EXPECT_EQ(app->social(), client);
    EXPECT_FALSE(client->disposed());

    // A new sign-in makes a new client; signing out leaves none.
    runTask(app->signIn(kEmail, kPassword));
    // The account is the same as before, yet the client must be another one: it belongs to the
    // sign-in, not to the owner id.
    ASSERT_NE(app->social(), nullptr);
    EXPECT_NE(app->social(), client);
    EXPECT_TRUE(client->disposed());
    const std::shared_ptr<SocialClient> second = app->social();
    app->lockAccount();
    EXPECT_EQ(app->social(), nullptr);
    EXPECT_TRUE(second->disposed());
}

TEST_F(RootTest, BindingScreenTakesTheUnassignedLogbookOverOrStartsEmpty) {
    // The unassigned logbook holds one piece of equipment.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(rootPath()).absolutePath()));
    // Written through the repository before any window opens, so the app finds the logbook already
    // there when the first account signs in.
    runTask(repositoryOperation(rootPath(), "equipment", Json{{"name", "Fins"}, {"category", "fins"}}));
    service.addAccount(kEmail, kPassword);
    service.addAccount("other@example.org", kPassword);
    auto app = openApp();

    // The first account starts empty: the unassigned logbook stays on offer.
    submitSignIn(*app, kEmail, kPassword);
    ASSERT_NE(child<QWidget>(*app, "account_binding_entry"), nullptr);
    EXPECT_EQ(text(*app, "binding-email"), kEmail);
    // Until the choice is made no logbook is open and nothing syncs, although the account is
    // already signed in.
    EXPECT_FALSE(app->path());
    EXPECT_EQ(app->syncStatus()["state"], "signed_out");
    click(*app, "binding-start-empty");
    // Checked right after the click, before the event loop runs again: the buttons must be locked
    // as soon as the choice starts, not once it is done.
    EXPECT_FALSE(child<QPushButton>(*app, "binding-use-existing")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*app, "binding-sign-out")->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return showsHome(*app); }));
    // Starting empty copies nothing: the fins stay in the unassigned logbook, which is why the
    // next account is offered it again.
    EXPECT_TRUE(app->data()["equipment"].empty());
    runTask(app->signOut());

    // The next account takes it over.
    submitSignIn(*app, "other@example.org", kPassword);
    ASSERT_NE(child<QWidget>(*app, "account_binding_entry"), nullptr);
    click(*app, "binding-use-existing");
    ASSERT_TRUE(waitUntil([&] { return showsHome(*app); }));
    ASSERT_EQ(app->data()["equipment"].size(), 1u);
    EXPECT_EQ(app->data()["equipment"][0]["name"], "Fins");
    EXPECT_EQ(app->syncStatus()["state"], "pending");

    // Signing out from the binding screen leaves at once.
    runTask(app->signOut());
    service.addAccount("third@example.org", kPassword);
    submitSignIn(*app, "third@example.org", kPassword);
    EXPECT_TRUE(showsHome(*app)) << "claimed: nothing left to offer";
}

TEST_F(RootTest, SmokeTestGatewayNeverSyncsAndCannotRegister) {
    // Built by hand instead of with openApp to pass in a gateway without a service. The fixture's
    // timer factory is still used, so a timer started by mistake would be recorded.
    auto app = std::make_unique<ThalassixApp>(rootPath(), std::make_shared<UnavailableAccountGateway>(),
                                              PlatformPreferences{"en", false},
                                              ThalassixApp::Parts{{timers.factory(), {}}, {}, {}});
    // The sign-in screen is used only after the initial loading has ended, which has to be awaited
    // here explicitly.
    ASSERT_TRUE(waitUntil([&] { return !app->loading(); }));
    submitSignIn(*app, kEmail, kPassword);
    EXPECT_EQ(text(*app, "auth-error"), Strings(false)["account_unavailable"]);
    click(*app, "auth-mode-create");
    type(*app, "auth-password-repeat", kPassword);
    submitSignIn(*app, kEmail, kPassword);
    EXPECT_EQ(text(*app, "auth-error"), Strings(false)["registration_unavailable"]);
    EXPECT_EQ(app->syncStatus()["state"], "signed_out");
    EXPECT_TRUE(timers.started.empty());
    EXPECT_EQ(app->social(), nullptr);
}

// The home screen that replaces the sign-in screen takes the keyboard: the new dive's shortcut
// works at once, before anything in the window is clicked.
TEST_F(RootTest, TheHomeScreenHasTheKeyboardOnceItOpens) {
    service.addAccount(kEmail, kPassword);
    auto app = openApp();
    app->show();
    // Qt gives the keyboard focus only to widgets of the active window, so the focus checks below
    // mean nothing before this.
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.get()));
    ASSERT_NE(child<AuthEntry>(*app, "auth_entry"), nullptr);
    // Puts the focus into the screen that is about to be replaced; the home screen has to take it
    // over from there.
    child<QLineEdit>(*app, "auth-password")->setFocus(Qt::MouseFocusReason);
    submitSignIn(*app, kEmail, kPassword);
    ASSERT_TRUE(waitUntil([&] { return showsHome(*app) && !app->loading(); }));
    auto* home = child<HomeScreen>(*app, "home_screen");
    ASSERT_TRUE(waitUntil([&] { return home->isVisible() && QApplication::focusWidget(); }));
    EXPECT_TRUE(home->isAncestorOf(QApplication::focusWidget()));
    // The key goes to whichever widget has the focus, as a typed one would, not to a widget picked
    // by the test.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_N, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] {
        auto* editor = app->findChild<QDialog*>(QStringLiteral("dive_editor"));
        return editor && editor->isVisible();
    }));
}
