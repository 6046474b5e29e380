/*
 * Checks how the application starts and how it looks: the parsing of start arguments, the root
 * window from its loading screen to the sign-in screen or an open error, and the theme with its
 * font, colours and wheel handling. The window tests build a ThalassixApp with a gateway that has
 * no session and with fixed platform preferences, then turn the event loop until loading() is
 * false, because the folder and the session are prepared after the constructor returns. Results
 * such as rootPath(), openError() and the title text are read after that wait. The theme tests
 * change the palette and style sheet of the whole QApplication, so a test that needs a certain
 * brightness applies it first.
 */
#include "ui/shell/app.h"
#include "ui/shell/content_fit.h"
#include "account/account_gateway.h"
#include "ui/busy_spinner.h"
#include "ui/theme.h"

#include "test_support.h"
#include "ui_fixtures.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QScreen>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QDir>
#include <QFontDatabase>
#include <QLabel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace thalassix;

namespace {

const PlatformPreferences kGermanPlatform{"de", false};
const PlatformPreferences kEnglishPlatform{"en", false};

// The gateway of the signed-out smoke test: no service, no vault, no marker.
std::shared_ptr<AccountGateway> offline() { return std::make_shared<UnavailableAccountGateway>(); }

// A signed-out gateway whose session load waits until the test lets it go, so
// the loading screen can be seen however fast the folder is made.
class HeldGateway final : public AccountGateway {
public:
    // The test passes a copy of its gate and later opens its own one. Both copies share one state,
    // so opening the test's gate lets load() go on.
    explicit HeldGateway(thxtest::Gate gate) : gate_(std::move(gate)) {}
    QCoro::Task<OptionalSession> load() override {
        co_await gate_.wait();
        co_return std::nullopt;
    }
    QCoro::Task<AccountSession> signIn(QString email, QString password) override {
        return inner_.signIn(std::move(email), std::move(password));
    }
    QCoro::Task<void> signOut() override { return inner_.signOut(); }

private:
    thxtest::Gate gate_;
    UnavailableAccountGateway inner_;
};

// Gives an empty string when the sign-in title is not there, so a missing screen shows up as a
// failed text comparison and not as a null access.
QString titleText(const ThalassixApp& app) {
    const auto* title = app.findChild<QLabel*>("auth-title");
    return title ? title->text() : QString();
}

}  // namespace

TEST(StartArguments, DatabasePathAndSmokeTestRules) {
    struct Case {
        QStringList arguments;
        std::optional<QString> path;
        bool smokeTest;
        bool fails;
    };
    // The smoke test counts only together with a path that is not empty: the flag alone, or with
    // "--database-path=", gives false. An empty path is skipped and does not count as a first one,
    // so "--database-path=" followed by "/x.sqlite" is accepted. Two paths with a value are an
    // error even when they are equal. The value is what follows the first "=", so "a=b" stays
    // whole, and a path given as a separate argument is ignored.
    const Case cases[] = {
        {{}, std::nullopt, false, false},
        {{"--database-path=/tmp/a/db.sqlite"}, "/tmp/a/db.sqlite", false, false},
        {{"--database-path="}, std::nullopt, false, false},
        {{"--database-path=", "--database-path=/x.sqlite"}, "/x.sqlite", false, false},
        {{"--database-path=a=b"}, "a=b", false, false},
        {{"--database-path", "/x.sqlite"}, std::nullopt, false, false},
        {{"--signed-out-smoke-test"}, std::nullopt, false, false},
        {{"--signed-out-smoke-test", "--database-path="}, std::nullopt, false, false},
        {{"--signed-out-smoke-test", "--database-path=/x.sqlite"}, "/x.sqlite", true, false},
        {{"--database-path=/a.sqlite", "--database-path=/b.sqlite"}, std::nullopt, false, true},
        {{"--database-path=/a.sqlite", "--database-path=/a.sqlite"}, std::nullopt, false, true},
    };
    for (const Case& c : cases) {
        const StartArguments parsed = parseStartArguments(c.arguments);
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        EXPECT_EQ(!parsed.error.isEmpty(), c.fails);
        // Checked for good cases too, where the error is empty: a message has to fit on one line.
        EXPECT_FALSE(parsed.error.contains('\n'));
        // After an error the other fields carry no promise, so they are not compared.
        if (c.fails) continue;
        EXPECT_EQ(parsed.databasePath, c.path);
        EXPECT_EQ(parsed.signedOutSmokeTest, c.smokeTest);
    }
}

TEST(RootWindow, DatabasePathCreatesItsFolderWithParents) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    const QString path = temp.filePath("x/y/db.sqlite");
    thxtest::Gate held;
    ThalassixApp app(path, std::make_shared<HeldGateway>(held), kGermanPlatform);
    EXPECT_EQ(app.windowTitle(), "Thalassix");
    // The folder is made while the session load is still held at the gate. That order is what lets
    // the next lines see the loading screen with certainty, however fast the disk is.
    ASSERT_TRUE(thxtest::waitUntil([&] { return QDir(temp.filePath("x/y")).exists(); }));
    EXPECT_TRUE(app.loading());
    const auto* spinner = app.findChild<BusySpinner*>();
    ASSERT_NE(spinner, nullptr);
    // The window is never shown in this test, so isVisible() would be false for its children.
    // isVisibleTo asks whether the spinner would show if the window did.
    EXPECT_TRUE(spinner->isVisibleTo(&app));

    held.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return !app.loading(); }));
    EXPECT_TRUE(QDir(temp.filePath("x/y")).exists());
    EXPECT_EQ(app.rootPath(), path);
    EXPECT_FALSE(app.openError());
    // The loading screen is hidden at once and deleted later: what counts is that no spinner shows.
    for (const BusySpinner* spinner : app.findChildren<BusySpinner*>()) EXPECT_FALSE(spinner->isVisibleTo(&app));
    EXPECT_NE(app.findChild<QWidget*>("auth_entry"), nullptr);
}

// The window opens within the screen's free area, beside the frame a window manager puts round it,
// at any scale (at twice the scale 800 × 600 pixels hold 400 × 300), and a dialog's room is never
// more than the screen's, even over a window that was made larger than its screen.
TEST(RootWindow, OpensWithinTheScreenAndSoDoItsDialogs) {
    struct Case {
        QSize available, opened;
    };
    // A margin of 16 pixels in width and 40 in height is kept free, and the wished size is cut
    // only where it does not fit. For 1024 x 600 that gives 1024 - 16 = 1008 and 600 - 40 = 560.
    // The second row is the exact limit, where nothing is cut. An empty area of 0 x 0 tells
    // nothing about the screen, so the wished size stays.
    const Case cases[] = {{{1920, 1040}, {1100, 760}},
                          {{1100 + 16, 760 + 40}, {1100, 760}},
                          {{1024, 600}, {1008, 560}},
                          {{400, 300}, {384, 260}},
                          {{0, 0}, {1100, 760}}};
    for (const Case& c : cases)
        EXPECT_EQ(windowSizeWithin(QSize(1100, 760), c.available), c.opened) << c.available.width();

    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ThalassixApp app(temp.filePath("db.sqlite"), offline(), kEnglishPlatform);
    const QSize free = app.screen()->availableGeometry().size();
    EXPECT_LE(app.width(), free.width());
    EXPECT_LE(app.height(), free.height());
    // Twice the free area makes the window larger than the screen, so a room taken from the
    // window's size alone would break the two limits below.
    app.resize(free * 2);
    QDialog dialog(&app);
    const QSize room = dialogRoom(&dialog);
    EXPECT_LE(room.width(), free.width());
    EXPECT_LE(room.height(), free.height());
    ASSERT_TRUE(thxtest::waitUntil([&] { return !app.loading(); }));
}

TEST(RootWindow, WithoutPathUsesTheApplicationDataFolder) {
    // Test mode points the standard locations away from the user's real data. It has to be on
    // before the folder is asked for and until loading has ended, or the expected folder and the
    // one the window uses would differ.
    QStandardPaths::setTestModeEnabled(true);
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    ThalassixApp app(std::nullopt, offline(), kGermanPlatform);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !app.loading(); }));
    QStandardPaths::setTestModeEnabled(false);
    EXPECT_EQ(app.rootPath(), QDir(folder).filePath("thalassix.sqlite"));
    EXPECT_TRUE(QDir(folder).exists());
}

TEST(RootWindow, FolderThatCannotBeCreatedIsAnOpenError) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    // A plain file stands where the path needs a folder, so making "file/sub" fails whatever
    // rights the test runs with.
    QFile blocker(temp.filePath("file"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    ThalassixApp app(temp.filePath("file/sub/db.sqlite"), offline(), kGermanPlatform);
    ASSERT_TRUE(thxtest::waitUntil([&] { return !app.loading(); }));
    EXPECT_TRUE(app.openError());
    // After a failed start there is no root path at all, not the path that was asked for.
    EXPECT_FALSE(app.rootPath());
}

TEST(RootWindow, LanguageFollowsThePlatformWhileTheSettingIsSystem) {
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    {
        // The inner blocks end one window before the next opens the same database path with
        // another platform language.
        ThalassixApp app(temp.filePath("db.sqlite"), offline(), kGermanPlatform);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !app.loading(); }));
        EXPECT_EQ(app.setting("language"), "system");
        EXPECT_TRUE(app.strings().german());
        EXPECT_EQ(titleText(app), "Willkommen bei Thalassix");
    }
    {
        ThalassixApp app(temp.filePath("db.sqlite"), offline(), kEnglishPlatform);
        ASSERT_TRUE(thxtest::waitUntil([&] { return !app.loading(); }));
        EXPECT_FALSE(app.strings().german());
        EXPECT_EQ(titleText(app), "Welcome to Thalassix");
    }
    // A platform language that is neither German nor English, and an empty one, fall back to
    // German.
    for (const char* language : {"fr", "", "de"}) {
        ThalassixApp app(temp.filePath("db.sqlite"), offline(), PlatformPreferences{language, false});
        ASSERT_TRUE(thxtest::waitUntil([&] { return !app.loading(); }));
        EXPECT_EQ(titleText(app), "Willkommen bei Thalassix") << language;
    }
    // The setting decides when it is not "system".
    EXPECT_FALSE(Strings::germanFor("en", "de"));
    // The first argument is the setting and the second the platform's language: "de" wins over
    // "en" here, as "en" won over "de" above.
    EXPECT_TRUE(Strings::germanFor("de", "en"));
}

TEST(Theme, SeedAndSurfaceOfBothBrightnesses) {
    struct Case {
        platform::Brightness brightness;
        QColor primary;
        QColor surface;
    };
    const Case cases[] = {
        {platform::Brightness::Light, QColor(0, 126, 156), QColor(237, 241, 244)},
        {platform::Brightness::Dark, QColor(25, 204, 227), QColor(10, 22, 34)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(themeSeed(c.brightness), c.primary);
        const platform::ColorScheme scheme = themeScheme(c.brightness);
        EXPECT_EQ(scheme.primary, c.primary);
        EXPECT_EQ(scheme.surface, c.surface);
        // Text stays readable on the page and on the primary colour.
        const bool light = c.brightness == platform::Brightness::Light;
        // Lightness runs from 0 to 255, so 128 splits dark from light. In the light theme the text
        // on the page is dark and the text on the primary colour is light; in the dark theme both
        // are the other way round.
        EXPECT_EQ(scheme.onSurface.lightness() < 128, light);
        EXPECT_EQ(scheme.onPrimary.lightness() < 128, !light);
        EXPECT_NE(scheme.primaryContainer, scheme.primary);

        const QPalette palette = platform::paletteFromScheme(scheme);
        EXPECT_EQ(palette.color(QPalette::Window), c.surface);
        EXPECT_EQ(palette.color(QPalette::Highlight), c.primary);

        applyTheme(c.brightness);
        EXPECT_EQ(QApplication::palette().color(QPalette::Window), c.surface);
        const QString sheet = qApp->styleSheet();
        EXPECT_TRUE(sheet.contains("QLineEdit")) << sheet.toStdString();
        // The border colour is taken from the scheme of this round, so a sheet left over from the
        // other brightness would not pass unless both had the same outline.
        EXPECT_TRUE(sheet.contains("border: 1px solid " + scheme.outline.name()));
        EXPECT_TRUE(sheet.contains("border-radius: 12px"));
    }
    // The theme belongs to the whole application, so the light one is put back for the tests that
    // run later in the same process.
    applyTheme(platform::Brightness::Light);
}

// A wheel turned over a drop-down that has no focus leaves its value alone and goes on to the form
// around it (which scrolls); once the drop-down has the focus, the wheel steps through its entries.
TEST(Theme, WheelOverAnUnfocusedComboBoxGoesToTheForm) {
    applyTheme(platform::Brightness::Light);
    QScrollArea area;
    auto* form = new QWidget;
    auto* column = new QVBoxLayout(form);
    auto* combo = new QComboBox;
    combo->addItems({"completed", "planned", "archived"});
    column->addWidget(combo);
    // The tall spacing makes the form higher than the 200 pixels of the area, so there is
    // something to scroll.
    column->addSpacing(2000);
    area.setWidget(form);
    area.resize(300, 200);
    area.show();
    // A combo box takes focus from the wheel by default. With StrongFocus it takes it by click or
    // Tab but not by a wheel turn, which would otherwise give it the focus and change its value.
    EXPECT_EQ(combo->focusPolicy(), Qt::StrongFocus);

    // Sends one notch downwards (120 units, negative for down) to the middle of the combo box and
    // tells whether the event was accepted.
    const auto turn = [&] {
        const QPointF at(combo->rect().center());
        QWheelEvent wheel(at, combo->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        QApplication::sendEvent(combo, &wheel);
        return wheel.isAccepted();
    };
    ASSERT_FALSE(combo->hasFocus());
    EXPECT_FALSE(turn());
    EXPECT_EQ(combo->currentIndex(), 0);

    // A widget gets the keyboard focus only in an active window, and activation can come later
    // from the platform, so the focus is waited for before the second turn.
    area.activateWindow();
    combo->setFocus();
    ASSERT_TRUE(thxtest::waitUntil([&] { return combo->hasFocus(); }));
    EXPECT_TRUE(turn());
    EXPECT_EQ(combo->currentIndex(), 1);
}

TEST(Theme, TonalPaletteKeepsHueAcrossTones) {
    const platform::TonalPalette palette = platform::TonalPalette::fromColor(QColor(0, 126, 156));
    EXPECT_EQ(palette.tone(0), QColor(0, 0, 0));
    EXPECT_EQ(palette.tone(100), QColor(255, 255, 255));
    // Starts below the lowest possible lightness, so the first tone passes and each later one has
    // to be lighter than the one before.
    int previous = -1;
    for (int tone : {10, 30, 50, 70, 90}) {
        const QColor color = palette.tone(tone);
        EXPECT_GT(color.lightness(), previous) << tone;
        previous = color.lightness();
        // hsvHueF is a fraction of the circle, turned into degrees here. The seed has a hue of
        // about 191.5, so tones from about 179.5 to 203.5 pass.
        EXPECT_NEAR(color.hsvHueF() * 360.0, QColor(0, 126, 156).hsvHueF() * 360.0, 12.0) << tone;
    }
}

TEST(Theme, ModeAndFont) {
    EXPECT_EQ(themeModeFor("light"), ThemeMode::Light);
    EXPECT_EQ(themeModeFor("dark"), ThemeMode::Dark);
    EXPECT_EQ(themeModeFor("system"), ThemeMode::System);
    // Names are compared with their case: "Dark" is not "dark" and falls back to the system's
    // mode.
    EXPECT_EQ(themeModeFor("Dark"), ThemeMode::System);
    EXPECT_TRUE(loadInterfaceFont());
    // The family is known to the font database only once loadInterfaceFont has run, so the order
    // of these lines matters.
    EXPECT_TRUE(QFontDatabase::families().contains(interfaceFontFamily()));
    EXPECT_TRUE(QFontDatabase::styles(interfaceFontFamily()).contains("Bold"));
    EXPECT_TRUE(applyToolkitLanguage(true));
    EXPECT_TRUE(applyToolkitLanguage(false));
}
