// The sign-in and binding screens on their own: the local checks before any
// callback, the keys and buttons of each mode, one submission at a time, the
// website links, and pictures of both screens in both languages and dark.

#include "core/errors.h"
#include "test_support.h"
#include "ui/account/account_binding_entry.h"
#include "ui/account/auth_entry.h"
#include "ui/shell/brand_logo.h"
#include "ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <QCoro/QCoroFuture>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace thalassix;

namespace {

// One recorded callback. `values` keeps the arguments in the order they came: e-mail and password,
// or e-mail, current and new password for a change.
struct Call {
    QString kind;
    QStringList values;
};

// Records every callback; each answers at once, or fails with `failWith`, or waits for `gate`.
struct Callbacks {
    std::vector<Call> calls;
    // Read when the answer is given, not when the callbacks are handed out, so a test can change
    // it between two submissions on the same screen.
    QString failWith;
    std::shared_ptr<QPromise<void>> gate;

    // Being a coroutine, it puts the exception into the returned task instead of throwing at the
    // caller. Without a gate it runs to its end inside the call. It uses `this` after the wait, so
    // the Callbacks object has to outlive a pending answer.
    QCoro::Task<void> answer() {
        if (gate) co_await gate->future();
        if (!failWith.isEmpty()) throw DataValidationException(failWith);
    }
    // The call is recorded at once, before the answer waits for the gate, so a test can count
    // submissions that are still running. The lambda keeps `this` and the bare `kind` pointer:
    // declare Callbacks before the screen and pass string literals.
    AuthEntry::Credentials credentials(const char* kind) {
        return [this, kind](QString email, QString password) {
            calls.push_back({QString::fromLatin1(kind), {email, password}});
            return answer();
        };
    }
    AuthEntry::PasswordChange change() {
        return [this](QString email, QString current, QString fresh) {
            calls.push_back({QStringLiteral("change"), {email, current, fresh}});
            return answer();
        };
    }
};

// Finds a child by type and object name together, so a widget of the right name but another type
// counts as missing and is reported with its name.
template <typename W>
W* part(QWidget& screen, const char* name) {
    W* found = screen.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

QString shownError(QWidget& screen, const char* name) {
    auto* line = part<QLabel>(screen, name);
    // isVisibleTo asks whether the line would show if the screen did, which also works for screens
    // never shown. A hidden line gives an empty string, whatever text it still holds.
    return line->isVisibleTo(&screen) ? line->text() : QString();
}

std::unique_ptr<AuthEntry> authEntry(Callbacks& callbacks, bool german = false,
                                     platform::Brightness brightness = platform::Brightness::Light,
                                     AuthEntry::UrlLauncher launcher = {}) {
    // By default the launcher just reports success, so no test opens a real browser by accident.
    if (!launcher) launcher = [](const QUrl&) { return true; };
    return std::make_unique<AuthEntry>(Strings(german), callbacks.credentials("sign_in"),
                                       callbacks.credentials("register"), callbacks.change(), brightness, launcher);
}

// Sets the repetition in every mode, also where that input is hidden. Call it after choosing the
// mode, because switching clears the passwords.
void fill(AuthEntry& entry, const QString& email, const QString& password, const QString& repeat = {}) {
    part<QLineEdit>(entry, "auth-email")->setText(email);
    part<QLineEdit>(entry, "auth-password")->setText(password);
    part<QLineEdit>(entry, "auth-password-repeat")->setText(repeat);
}

void submitAndWait(AuthEntry& entry) {
    part<QPushButton>(entry, "auth-submit")->click();
    // When a local check refuses the input the entry is not busy, and this returns without
    // waiting.
    EXPECT_TRUE(thxtest::waitUntil([&] { return !entry.busy(); }));
}

void savePicture(QWidget& screen, const QString& name) {
    screen.resize(720, 860);
    screen.show();
    // Lets the pending layout and show events run, so the grabbed picture has the final geometry.
    // The pictures go to a "screens" folder beside the test program.
    QApplication::processEvents();
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screens");
    QDir().mkpath(folder);
    EXPECT_TRUE(screen.grab().save(folder + QLatin1Char('/') + name + QStringLiteral(".png")));
}

}  // namespace

TEST(AuthEntry, LocalChecksComeFirstAndCallNothing) {
    const QString twelve = QStringLiteral("abcdefghijkl");
    struct Case {
        bool create;
        QString email;
        QString password;
        QString repeat;
        QString code;  // empty: the callback is called
    };
    // The lengths sit around the limits. Eleven letters are too short. Twelve euro signs pass: 12
    // characters, 36 bytes in UTF-8. Twenty-five euro signs, 75 bytes, are too long. The first two
    // cases show that signing in checks just for an at sign and a password that is not empty;
    // "short" is sent on.
    const Case cases[] = {
        {false, "diver.example.org", twelve, {}, "invalid_credentials"},
        {false, "diver@example.org", "", {}, "invalid_credentials"},
        {false, "  diver@example.org ", "short", {}, ""},  // sign-in sends what was typed
        {true, "diver@example.org", twelve, twelve + " ", "password_mismatch"},
        {true, "diver@example.org", "abcdefghijk", "abcdefghijk", "password_too_short"},
        {true, "diver@example.org", QString(25, QChar(0x20AC)), QString(25, QChar(0x20AC)), "password_too_long"},
        {true, "diver@example.org", QString(12, QChar(0x20AC)), QString(12, QChar(0x20AC)), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((c.password + " / " + c.code).toStdString());
        Callbacks callbacks;
        auto entry = authEntry(callbacks);
        // Has to come before fill, since choosing the other mode clears the passwords.
        if (c.create) part<QPushButton>(*entry, "auth-mode-create")->click();
        fill(*entry, c.email, c.password, c.repeat);
        submitAndWait(*entry);
        EXPECT_EQ(shownError(*entry, "auth-error"), c.code.isEmpty() ? QString() : Strings(false)[c.code]);
        // Fatal, because the lines below read the first call, which exists only if the callback
        // ran.
        ASSERT_EQ(callbacks.calls.size(), c.code.isEmpty() ? 1u : 0u);
        if (!c.code.isEmpty()) continue;
        EXPECT_EQ(callbacks.calls[0].kind, c.create ? "register" : "sign_in");
        EXPECT_EQ(callbacks.calls[0].values, QStringList({"diver@example.org", c.password}));
    }
}

TEST(AuthEntry, ModesKeysAndOneSubmissionAtATime) {
    Callbacks callbacks;
    // The gate keeps the first submission running for as long as the busy state is examined.
    callbacks.gate = std::make_shared<QPromise<void>>();
    callbacks.gate->start();
    auto entry = authEntry(callbacks);
    fill(*entry, "diver@example.org", "secret password");

    // Enter submits in sign-in mode; a second click while it runs does nothing.
    QTest::keyClick(part<QLineEdit>(*entry, "auth-password"), Qt::Key_Return);
    // No events are processed in between: the entry must be busy by the time the key press
    // returns, or a quick second press could submit again.
    ASSERT_TRUE(entry->busy());
    EXPECT_TRUE(part<QProgressBar>(*entry, "auth-progress")->isVisibleTo(entry.get()));
    EXPECT_FALSE(part<QPushButton>(*entry, "auth-submit")->isEnabled());
    EXPECT_FALSE(part<QLineEdit>(*entry, "auth-email")->isEnabled());
    // Calls submit directly, because a click on the disabled button would be ignored anyway. This
    // way it is the entry's own guard that has to refuse the second submission.
    entry->submit();
    callbacks.gate->finish();
    ASSERT_TRUE(thxtest::waitUntil([&] { return !entry->busy(); }));
    EXPECT_EQ(callbacks.calls.size(), 1u);

    // Choosing the other segment clears the passwords and keeps the e-mail; Enter no longer submits.
    callbacks.gate.reset();
    // The gate was dropped just before, so from here on the callbacks answer immediately.
    part<QPushButton>(*entry, "auth-mode-create")->click();
    EXPECT_TRUE(entry->createAccount());
    EXPECT_EQ(part<QLineEdit>(*entry, "auth-email")->text(), "diver@example.org");
    EXPECT_TRUE(part<QLineEdit>(*entry, "auth-password")->text().isEmpty());
    EXPECT_EQ(part<QPushButton>(*entry, "auth-submit")->text(), "Create free account");
    EXPECT_TRUE(part<QLineEdit>(*entry, "auth-password-repeat")->isVisibleTo(entry.get()));
    part<QLineEdit>(*entry, "auth-password")->setText("secret password");
    part<QLineEdit>(*entry, "auth-password-repeat")->setText("secret password");
    QTest::keyClick(part<QLineEdit>(*entry, "auth-password"), Qt::Key_Return);
    // In this mode the repetition still follows, so Enter in the first password must neither start
    // a submission nor add a call.
    EXPECT_FALSE(entry->busy());
    EXPECT_EQ(callbacks.calls.size(), 1u);
    // Enter in the repeated password, the form's last field, submits it.
    QTest::keyClick(part<QLineEdit>(*entry, "auth-password-repeat"), Qt::Key_Return);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !entry->busy(); }));
    ASSERT_EQ(callbacks.calls.size(), 2u);
    EXPECT_EQ(callbacks.calls[1].kind, "register");

    // The service asks for a new password: the change mode, and back.
    part<QPushButton>(*entry, "auth-mode-sign-in")->click();
    // Typed again, because returning to sign-in cleared the passwords once more; the e-mail is
    // still there.
    part<QLineEdit>(*entry, "auth-password")->setText("initial password");
    callbacks.failWith = QStringLiteral("password_change_required");
    submitAndWait(*entry);
    ASSERT_TRUE(entry->passwordChange());
    EXPECT_EQ(shownError(*entry, "auth-error"), Strings(false)["password_change_required"]);
    EXPECT_FALSE(part<QPushButton>(*entry, "auth-mode-create")->isVisibleTo(entry.get()));
    EXPECT_EQ(part<QPushButton>(*entry, "auth-submit")->text(), "Change password and sign in");
    // The refusal has done its part by switching the mode; the change request that follows is to
    // succeed.
    callbacks.failWith.clear();
    part<QLineEdit>(*entry, "auth-new-password")->setText("my own passphrase");
    part<QLineEdit>(*entry, "auth-password-repeat")->setText("my own passphrase");
    // In change mode this input holds the current password, and Enter submits from here too.
    QTest::keyClick(part<QLineEdit>(*entry, "auth-password"), Qt::Key_Return);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !entry->busy(); }));
    // The calls so far: the sign-in, the registration, the refused sign-in and now the change,
    // which is therefore at index 3.
    ASSERT_EQ(callbacks.calls.size(), 4u);
    EXPECT_EQ(callbacks.calls[3].kind, "change");
    EXPECT_EQ(callbacks.calls[3].values, QStringList({"diver@example.org", "initial password", "my own passphrase"}));

    // Going back must leave no password behind, neither the current nor the new one, and must take
    // the message away as well.
    part<QPushButton>(*entry, "auth-back")->click();
    EXPECT_FALSE(entry->passwordChange());
    EXPECT_TRUE(part<QLineEdit>(*entry, "auth-password")->text().isEmpty());
    EXPECT_TRUE(part<QLineEdit>(*entry, "auth-new-password")->text().isEmpty());
    EXPECT_TRUE(shownError(*entry, "auth-error").isEmpty());
}

TEST(AuthEntry, LinksOpenTheWebsiteOfTheLanguage) {
    Callbacks callbacks;
    std::vector<QUrl> opened;
    bool works = true;
    // Captures by reference, so changing `works` later also affects a screen that was built
    // before.
    auto launcher = [&](const QUrl& url) {
        opened.push_back(url);
        return works;
    };
    auto german = authEntry(callbacks, true, platform::Brightness::Light, launcher);
    part<QPushButton>(*german, "auth-legal")->click();
    auto english = authEntry(callbacks, false, platform::Brightness::Light, launcher);
    part<QPushButton>(*english, "auth-help")->click();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], AuthEntry::websiteUrl(true, "/impressum"));
    EXPECT_EQ(opened[0].scheme(), "https");
    EXPECT_EQ(opened[1], AuthEntry::websiteUrl(false, "/account"));
    // The two languages lead to different hosts, not just to different paths on one.
    EXPECT_NE(opened[0].host(), opened[1].host());
    // From here the launcher reports failure, and the screen has to answer with a message instead
    // of doing nothing.
    works = false;
    part<QPushButton>(*english, "auth-privacy")->click();
    EXPECT_EQ(shownError(*english, "auth-error"), Strings(false)["browser_unavailable"]);
    EXPECT_FALSE(english->busy());
}

TEST(AccountBindingEntry, OneChoiceAtATimeAndItsFailureShown) {
    std::vector<bool> choices;
    int signOuts = 0;
    auto gate = std::make_shared<QPromise<void>>();
    gate->start();
    QString failWith = QStringLiteral("already_bound");
    // Not a coroutine itself: it records the choice at once and then starts the inner one.
    auto assign = [&](bool takeLegacy) -> QCoro::Task<void> {
        choices.push_back(takeLegacy);
        // The inner lambda captures nothing and takes the gate and the code as parameters, which
        // live in the coroutine's frame until the gate opens. The code is therefore fixed at the
        // time of the call.
        return [](std::shared_ptr<QPromise<void>> g, QString code) -> QCoro::Task<void> {
            co_await g->future();
            if (!code.isEmpty()) throw DataValidationException(code);
        }(gate, failWith);
    };
    AccountBindingEntry screen(
        Strings(false), "diver@example.org", assign, [&] { ++signOuts; }, platform::Brightness::Light);
    EXPECT_EQ(part<QLabel>(screen, "binding-email")->text(), "diver@example.org");
    part<QPushButton>(screen, "binding-use-existing")->click();
    EXPECT_TRUE(screen.busy());
    for (const char* name : {"binding-use-existing", "binding-start-empty", "binding-sign-out"})
        EXPECT_FALSE(part<QPushButton>(screen, name)->isEnabled()) << name;
    EXPECT_TRUE(part<QProgressBar>(screen, "binding-progress")->isVisibleTo(&screen));
    // Goes past the disabled buttons straight to the method. The list checked below must still
    // hold the first choice alone.
    screen.choose(false);
    gate->finish();
    ASSERT_TRUE(thxtest::waitUntil([&] { return !screen.busy(); }));
    EXPECT_EQ(choices, std::vector<bool>({true}));
    EXPECT_EQ(shownError(screen, "binding-error"), Strings(false)["already_bound"]);
    // After a failure all three ways are open again, including the sign-out pressed next.
    for (const char* name : {"binding-use-existing", "binding-start-empty", "binding-sign-out"})
        EXPECT_TRUE(part<QPushButton>(screen, name)->isEnabled()) << name;
    part<QPushButton>(screen, "binding-sign-out")->click();
    EXPECT_EQ(signOuts, 1);
}

// The two segments meet square: the outline runs on along their top and bottom edges where the
// left one ends and the right one begins, whichever is chosen.
TEST(AuthEntry, TheModeSegmentsMeetSquare) {
    loadInterfaceFont();
    for (const auto brightness : {platform::Brightness::Light, platform::Brightness::Dark}) {
        applyTheme(brightness);
        Callbacks callbacks;
        auto entry = authEntry(callbacks, true, brightness);
        entry->resize(720, 860);
        entry->show();
        QApplication::processEvents();
        auto* left = part<QPushButton>(*entry, "auth-mode-sign-in");
        auto* right = part<QPushButton>(*entry, "auth-mode-create");
        const QColor outline = themeScheme(brightness).outline;
        // Sign-in is chosen at the start, so clicking the right segment first makes both clicks
        // real changes.
        for (QPushButton* chosen : {right, left}) {
            chosen->click();
            QApplication::processEvents();
            const QImage l = left->grab().toImage();
            const QImage r = right->grab().toImage();
            // Looks at the pixels where the segments touch: the last column of the left one and
            // the first of the right one, each in the top and bottom row. A left image 200 pixels
            // wide is read at x 199, the right one at x 0. A rounded corner would show the
            // background there instead of the outline.
            for (const auto& [image, x] : {std::pair{&l, l.width() - 1}, std::pair{&r, 0}})
                for (const int y : {0, image->height() - 1})
                    EXPECT_EQ(image->pixelColor(x, y).rgb(), outline.rgb())
                        << (image == &l ? "left" : "right") << " segment at " << x << "," << y;
        }
    }
    // The theme belongs to the whole application, so it is put back for the tests that run after
    // this one.
    applyTheme(platform::Brightness::Light);
}

// After a failure, submitted with Enter, the input that the message names has the keyboard, a
// password to be typed anew all selected: the user corrects and submits again at once.
TEST(AuthEntry, AfterAFailureTheInputItNamesHasTheKeyboard) {
    // One failure and where it must leave the keyboard. An empty `failWith` means the callback
    // would succeed, so the failure has to come from the local checks.
    struct Case {
        const char* name;
        bool create;
        QString email, password, repeat;
        QString failWith;     // the service's answer (none: a local check fails)
        const char* enterIn;  // where Enter is pressed
        const char* focused;  // where the keyboard is afterwards
        bool selected;        // its text all selected
    };
    const QString twelve = QStringLiteral("abcdefghijkl");
    // Messages about the address lead to the e-mail input without selecting it, for it is
    // corrected rather than typed anew. Messages about a password select that password. With the
    // service unreachable the typed password may well be right, so the keyboard stays in it and
    // nothing is selected.
    const Case cases[] = {
        {"a wrong password",
         false,
         "diver@example.org",
         "wrong password",
         {},
         "invalid_credentials",
         "auth-password",
         "auth-password",
         true},
        {"an address without at sign",
         false,
         "diver.example.org",
         "secret",
         {},
         {},
         "auth-password",
         "auth-email",
         false},
        {"an address taken", true, "diver@example.org", twelve, twelve, "account_exists", "auth-password-repeat",
         "auth-email", false},
        {"an address the service refuses", true, "diver@example", twelve, twelve, "invalid_input",
         "auth-password-repeat", "auth-email", false},
        {"passwords that differ",
         true,
         "diver@example.org",
         twelve,
         twelve + "x",
         {},
         "auth-password-repeat",
         "auth-password-repeat",
         true},
        {"a short password",
         true,
         "diver@example.org",
         "short",
         "short",
         {},
         "auth-password-repeat",
         "auth-password",
         true},
        {"a password the service refuses", true, "diver@example.org", twelve, twelve, "invalid_password",
         "auth-password-repeat", "auth-password", true},
        {"the service unreachable",
         false,
         "diver@example.org",
         "secret",
         {},
         "network_error",
         "auth-password",
         "auth-password",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Callbacks callbacks;
        callbacks.failWith = c.failWith;
        auto entry = authEntry(callbacks, true);
        entry->resize(720, 860);
        entry->show();
        // Without an active window focusWidget would be null and the cases below could not tell
        // anything.
        ASSERT_TRUE(QTest::qWaitForWindowActive(entry.get()));
        if (c.create) part<QPushButton>(*entry, "auth-mode-create")->click();
        fill(*entry, c.email, c.password, c.repeat);
        auto* enter = part<QLineEdit>(*entry, c.enterIn);
        // The focus is set explicitly, so the check afterwards starts from a known input: for a
        // taken address it has to move from the repetition to the e-mail.
        enter->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(enter, Qt::Key_Return);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !entry->busy(); }));
        // Makes sure the submission really failed; after a success the position of the keyboard
        // would prove nothing.
        ASSERT_FALSE(shownError(*entry, "auth-error").isEmpty());
        auto* focused = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_NE(focused, nullptr);
        EXPECT_EQ(focused->objectName(), QString::fromLatin1(c.focused));
        // Tells only that something is selected. That it is the whole text is shown by the typing
        // further down.
        EXPECT_EQ(focused->hasSelectedText(), c.selected);
    }

    // Corrected by typing at once: the new password replaces the wrong one, Enter sends it.
    Callbacks callbacks;
    callbacks.failWith = QStringLiteral("invalid_credentials");
    auto entry = authEntry(callbacks, true);
    entry->show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(entry.get()));
    fill(*entry, "diver@example.org", "wrong password");
    QTest::keyClick(part<QLineEdit>(*entry, "auth-password"), Qt::Key_Return);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !entry->busy(); }));
    callbacks.failWith.clear();
    // Typed into whichever widget has the focus. Unless the old password was selected completely,
    // the result would be a mixture such as "wrong passwordright password" and the last check
    // would fail.
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("right password"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    // Waits for the second call as well, because an entry that ignored Enter would not be busy
    // either.
    ASSERT_TRUE(thxtest::waitUntil([&] { return !entry->busy() && callbacks.calls.size() == 2; }));
    EXPECT_EQ(callbacks.calls[1].values, QStringList({"diver@example.org", "right password"}));

    // Pictures: the failed sign-in with the keyboard in the password, ready for the next try.
    loadInterfaceFont();
    for (const auto& [german, brightness] :
         {std::pair{true, platform::Brightness::Light}, std::pair{false, platform::Brightness::Light},
          std::pair{true, platform::Brightness::Dark}}) {
        applyTheme(brightness);
        Callbacks failing;
        failing.failWith = QStringLiteral("invalid_credentials");
        auto shown = authEntry(failing, german, brightness);
        shown->resize(720, 860);
        shown->show();
        ASSERT_TRUE(QTest::qWaitForWindowActive(shown.get()));
        fill(*shown, "diver@example.org", "wrong password");
        QTest::keyClick(part<QLineEdit>(*shown, "auth-password"), Qt::Key_Return);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !shown->busy(); }));
        // The name is put together from language and theme, for example
        // "sign_in_failed_keyboard_de_dark".
        savePicture(*shown, QStringLiteral("sign_in_failed_keyboard_%1%2")
                                .arg(german ? "de" : "en")
                                .arg(brightness == platform::Brightness::Dark ? "_dark" : ""));
    }
    applyTheme(platform::Brightness::Light);
}

// Switching between signing in and creating an account, or a message coming up, moves nothing of
// what both modes share: the logo, the title and the fields above the new ones keep their place.
TEST(AuthEntry, WhatBothModesShareStaysInPlace) {
    loadInterfaceFont();
    applyTheme(platform::Brightness::Light);
    for (const bool german : {true, false}) {
        SCOPED_TRACE(german ? "de" : "en");
        Callbacks callbacks;
        // The failure is needed to bring up a message, whose appearance must not push the fields
        // away.
        callbacks.failWith = QStringLiteral("account_exists");
        auto entry = authEntry(callbacks, german);
        entry->resize(720, 1000);
        entry->show();
        // Handling one layout request can post further ones for the parents, so the events are
        // worked off several times before positions are read.
        auto settle = [] {
            for (int i = 0; i < 3; ++i) {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                QApplication::processEvents();
            }
        };
        settle();
        // Every link has the room its text and its style ask: as wide as the same button made on
        // the shown screen.
        for (const char* name : {"auth-help", "auth-privacy", "auth-legal"}) {
            auto* link = part<QPushButton>(*entry, name);
            // The probe gets the same parent, so it inherits the same font and style. It lives for
            // one round of the loop and removes itself from the parent when destroyed.
            QPushButton probe(link->text(), link->parentWidget());
            probe.setStyleSheet(link->styleSheet());
            // The style sheet takes effect on polishing; the size hint asked for before that could
            // be that of a plain button.
            probe.ensurePolished();
            EXPECT_GE(link->width(), probe.sizeHint().width()) << name;
        }
        auto places = [&] {
            QList<int> ys;
            for (const char* name : {"auth-logo", "auth-title", "auth-mode-create", "auth-email", "auth-password"})
                ys << part<QWidget>(*entry, name)->mapTo(entry.get(), QPoint()).y();
            return ys;
        };
        // The reference for everything that follows: the other mode, the message and the way back
        // must all give the same list.
        const QList<int> signIn = places();
        // In the middle of the window, as the create-account form stands.
        EXPECT_GT(signIn.front(), 100);
        part<QPushButton>(*entry, "auth-mode-create")->click();
        settle();
        EXPECT_EQ(places(), signIn);
        // The input passes the local checks, so the callback is reached and the message is the
        // service's account_exists.
        fill(*entry, "diver@example.org", QStringLiteral("abcdefghijkl"), QStringLiteral("abcdefghijkl"));
        submitAndWait(*entry);
        settle();
        ASSERT_FALSE(shownError(*entry, "auth-error").isEmpty());
        EXPECT_EQ(places(), signIn);
        part<QPushButton>(*entry, "auth-mode-sign-in")->click();
        settle();
        EXPECT_EQ(places(), signIn);
        // A window too low for the form starts it at the top and scrolls.
        entry->resize(720, 480);
        settle();
        // The logo may be at most 40 from the top: a form centred in a window lower than itself
        // would begin above the edge, out of reach of scrolling.
        EXPECT_LE(places().front(), 40);
    }
}

// The binding screen hands the keyboard back to the button pressed once its choice failed.
TEST(AccountBindingEntry, AFailedChoiceKeepsTheKeyboardOnItsButton) {
    auto assign = [](bool) -> QCoro::Task<void> {
        throw DataValidationException(QStringLiteral("already_bound"));
        // Never reached, but its presence makes the lambda a coroutine, so the exception ends up
        // in the returned task instead of flying out of the call.
        co_return;
    };
    AccountBindingEntry screen(
        Strings(true), "diver@example.org", assign, [] {}, platform::Brightness::Light);
    screen.resize(720, 860);
    screen.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
    auto* use = part<QPushButton>(screen, "binding-use-existing");
    // The button needs the focus beforehand, because it is disabled while the choice runs and a
    // disabled widget loses it. The screen has to give it back actively.
    use->setFocus(Qt::TabFocusReason);
    QTest::keyClick(use, Qt::Key_Space);
    // Waiting for the message too excludes the moment before the choice has begun, when the screen
    // is not busy either.
    ASSERT_TRUE(thxtest::waitUntil([&] { return !screen.busy() && !screen.errorText().isEmpty(); }));
    EXPECT_EQ(QApplication::focusWidget(), use);
}

// The logo is drawn at the screen's resolution: at scale 2 and 3 its edges are as sharp in device
// pixels as at scale 1, where a bitmap scaled up would blur over as many pixels as it grew. Pictures
// of the sign-in screen at scale 2 show it beside the text.
TEST(AuthEntry, TheLogoIsSharpAtEveryScale) {
    loadInterfaceFont();
    for (const bool dark : {false, true})
        for (const qreal ratio : {1.0, 2.0, 3.0}) {
            SCOPED_TRACE(ratio);
            const QPixmap logo = brandLogo(72, ratio, dark);
            EXPECT_EQ(logo.devicePixelRatio(), ratio);
            EXPECT_EQ(logo.deviceIndependentSize().toSize(), brandLogoSize(72));
            // The pixmap grows in device pixels, 72, 144 and 216 high, while its size independent
            // of the device stays the same.
            EXPECT_EQ(logo.height(), qRound(72 * ratio));
            // Across the mark's left edge, half-way down: at most two pixels between clear and full.
            const QImage image = logo.toImage();
            const int row = image.height() / 2;
            int partial = 0;
            // The left eighth of the row is enough to cross the mark's edge without counting other
            // edges further right.
            for (int x = 0; x < image.width() / 8; ++x) {
                const int alpha = qAlpha(image.pixel(x, row));
                // Adds one for each pixel that is neither nearly clear nor nearly full. An alpha
                // of 25 or less counts as clear, 230 or more as full.
                partial += alpha > 25 && alpha < 230;
            }
            // Half-way through the searched stretch the mark must be solid. Otherwise an empty row
            // would have no partial pixels and pass the next check.
            EXPECT_GE(qAlpha(image.pixel(image.width() / 16, row)), 230);
            EXPECT_LE(partial, 2);
        }
    struct Variant {
        const char* name;
        bool german;
        platform::Brightness brightness;
    };
    for (const Variant& v :
         {Variant{"de", true, platform::Brightness::Light}, Variant{"en", false, platform::Brightness::Light},
          Variant{"de_dark", true, platform::Brightness::Dark}}) {
        applyTheme(v.brightness);
        Callbacks callbacks;
        auto entry = authEntry(callbacks, v.german, v.brightness);
        entry->resize(720, 860);
        entry->show();
        QApplication::processEvents();
        EXPECT_EQ(part<QWidget>(*entry, "auth-logo")->size(), brandLogoSize(72));
        QPixmap twice(entry->size() * 2);
        // Set before rendering, so the entry paints in its own coordinates: 720 by 860 units fill
        // 1440 by 1720 pixels, with text and logo drawn at that resolution.
        twice.setDevicePixelRatio(2);
        // A new pixmap has undefined contents, so it is cleared before the entry paints over it.
        twice.fill(Qt::transparent);
        entry->render(&twice);
        const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screens");
        QDir().mkpath(folder);
        EXPECT_TRUE(twice.save(folder + QStringLiteral("/sign_in_scale2_") + QLatin1String(v.name) + ".png"));
    }
    applyTheme(platform::Brightness::Light);
}

TEST(AccountScreens, Pictures) {
    loadInterfaceFont();
    struct Variant {
        const char* name;
        bool german;
        platform::Brightness brightness;
    };
    const Variant variants[] = {
        {"en", false, platform::Brightness::Light},
        {"de", true, platform::Brightness::Light},
        {"en_dark", false, platform::Brightness::Dark},
        {"de_dark", true, platform::Brightness::Dark},
    };
    for (const Variant& v : variants) {
        applyTheme(v.brightness);
        const QString suffix = QString::fromLatin1(v.name);
        Callbacks callbacks;
        // Set anew for each variant, because a later block of the same round changes it.
        callbacks.failWith = QStringLiteral("invalid_credentials");
        {
            auto entry = authEntry(callbacks, v.german, v.brightness);
            savePicture(*entry, "sign_in_" + suffix);
            fill(*entry, "diver@example.org", "wrong password");
            submitAndWait(*entry);
            savePicture(*entry, "sign_in_error_" + suffix);
        }
        {
            auto entry = authEntry(callbacks, v.german, v.brightness);
            part<QPushButton>(*entry, "auth-mode-create")->click();
            // Five characters fail the local length check, so this picture shows the message about
            // a short password and not the failure set above.
            fill(*entry, "new@example.org", "short", "short");
            submitAndWait(*entry);
            savePicture(*entry, "create_account_" + suffix);
        }
        {
            // This answer switches the entry into the password change, which is the state the
            // picture is meant to show.
            callbacks.failWith = QStringLiteral("password_change_required");
            auto entry = authEntry(callbacks, v.german, v.brightness);
            fill(*entry, "diver@example.org", "initial password");
            submitAndWait(*entry);
            savePicture(*entry, "password_change_" + suffix);
        }
        {
            // The gate keeps the choice pending, so one screen can be taken in three states: at
            // rest, busy, and with the error after the gate has finished.
            auto gate = std::make_shared<QPromise<void>>();
            gate->start();
            AccountBindingEntry screen(
                Strings(v.german), "diver@example.org",
                [gate](bool) -> QCoro::Task<void> {
                    // The gate is handed on as a parameter, so the running coroutine owns a
                    // reference of its own and does not depend on the outer lambda's capture.
                    return [](std::shared_ptr<QPromise<void>> g) -> QCoro::Task<void> {
                        co_await g->future();
                        throw DataValidationException(QStringLiteral("already_bound"));
                    }(gate);
                },
                [] {}, v.brightness);
            savePicture(screen, "binding_" + suffix);
            part<QPushButton>(screen, "binding-use-existing")->click();
            savePicture(screen, "binding_busy_" + suffix);
            gate->finish();
            ASSERT_TRUE(thxtest::waitUntil([&] { return !screen.busy(); }));
            savePicture(screen, "binding_error_" + suffix);
        }
    }
    // Leaves the light theme behind, as the last variant was a dark one and the theme applies to
    // the whole application.
    applyTheme(platform::Brightness::Light);
}
