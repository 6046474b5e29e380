/*
 * Reads the start arguments and platform preferences and runs the main window from them. The
 * window keeps its state in members, and refresh() turns that state into language, theme and
 * central screen, rebuilding the screen only when something it depends on has changed. open()
 * prepares the data folder in a worker and calls refresh() through setLoading() and
 * setOpenError(). A generation number lets a newer open() overrule one that is still waiting.
 */
#include "ui/app.h"

#include "core/errors.h"
#include "core/worker.h"
#include "ui/busy_spinner.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QStandardPaths>
#include <QStyleHints>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace thalassix {
namespace {

const QString kDatabasePathPrefix = QStringLiteral("--database-path=");
const QString kSmokeTestSwitch = QStringLiteral("--signed-out-smoke-test");

// Needs a running QGuiApplication, whose style hints or palette it asks.
PlatformPreferences readPlatform() {
    PlatformPreferences platform;
    const QLocale::Language language = QLocale::system().language();
    platform.language = language == QLocale::English ? QStringLiteral("en") : QLocale::languageToCode(language);
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    platform.dark = QGuiApplication::styleHints()->colorScheme() == Qt::ColorScheme::Dark;
#else
    // Before Qt 6.5 the platform's preference shows only in its default palette.
    platform.dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
#endif
    return platform;
}

// Made without a parent: setCentralWidget() in refresh() takes ownership. The same holds for
// signedOutScreen().
QWidget* loadingScreen() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("loading_screen"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    layout->addWidget(new BusySpinner(40, page), 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

// Stands where the sign-in screen goes; the account gate replaces it.
QWidget* signedOutScreen(const Strings& strings) {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("signed_out_screen"));
    // A column of fixed width, so the wrapped notice gets the height it needs.
    auto* column = new QWidget(page);
    column->setFixedWidth(440);
    auto* columnLayout = new QVBoxLayout(column);
    columnLayout->setContentsMargins(0, 0, 0, 0);
    columnLayout->setSpacing(12);
    auto* name = new QLabel(QStringLiteral("Thalassix"), column);
    name->setObjectName(QStringLiteral("app_name"));
    QFont font = name->font();
    font.setPointSizeF(font.pointSizeF() * 2.2);
    font.setWeight(QFont::DemiBold);
    name->setFont(font);
    name->setAlignment(Qt::AlignCenter);
    columnLayout->addWidget(name);
    auto* notice = new QLabel(strings["account_unavailable"], column);
    notice->setObjectName(QStringLiteral("account_notice"));
    notice->setWordWrap(true);
    notice->setAlignment(Qt::AlignCenter);
    columnLayout->addWidget(notice);

    // Stretches instead of alignment flags: an aligned item loses its height-for-width.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(column);
    row->addStretch();
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    layout->addLayout(row);
    layout->addStretch();
    return page;
}

}  // namespace

// Ignores arguments it does not know, the program's own name among them. Two paths are an error
// even when they are equal, and the result then carries the message without a path.
StartArguments parseStartArguments(const QStringList& arguments) {
    StartArguments result;
    QStringList paths;
    for (const QString& argument : arguments) {
        if (!argument.startsWith(kDatabasePathPrefix)) continue;
        // "--database-path=/tmp/a.sqlite" leaves "/tmp/a.sqlite". With nothing after the equals
        // sign the argument is skipped and does not count as a path.
        const QString value = argument.mid(kDatabasePathPrefix.size());
        if (!value.isEmpty()) paths.append(value);
    }
    if (paths.size() > 1) {
        result.error = QStringLiteral("thalassix: --database-path= may be given only once (%1 paths given)")
                           .arg(paths.size());
        return result;
    }
    if (!paths.isEmpty()) result.databasePath = paths.front();
    // The switch counts only together with a path; given alone it is ignored.
    result.signedOutSmokeTest = result.databasePath.has_value() && arguments.contains(kSmokeTestSwitch);
    return result;
}

PlatformPreferences PlatformPreferences::current() {
    // Read once: after start-up the application's palette is ours, not the platform's.
    static const PlatformPreferences first = readPlatform();
    return first;
}

ThalassixApp::ThalassixApp(std::optional<QString> databasePath, bool signedOutSmokeTest, PlatformPreferences platform,
                           QWidget* parent)
    : QMainWindow(parent),
      databasePath_(std::move(databasePath)),
      signedOutSmokeTest_(signedOutSmokeTest),
      platform_(std::move(platform)) {
    setWindowTitle(QStringLiteral("Thalassix"));
    resize(1100, 760);
    // The account gate builds the sync coordinator here and takes the gateway:
    // the one without an account service when signedOutSmokeTest_, else the service's.
    refresh();
    // Runs inside the constructor up to its first wait, then goes on from the event loop; the
    // dropped task does not stop it.
    open();
}

ThalassixApp::~ThalassixApp() = default;

// Gives "system" whenever the value cannot be read: no data yet, no settings object, a missing key
// or a value that is not a string. With {"settings":{"theme":3}} the theme is "system".
QString ThalassixApp::setting(const QString& key) const {
    if (!data_.is_object()) return QStringLiteral("system");
    const auto settings = data_.find("settings");
    if (settings == data_.end() || !settings->is_object()) return QStringLiteral("system");
    const auto value = settings->find(toStd(key));
    if (value == settings->end() || !value->is_string()) return QStringLiteral("system");
    return toQString(value->get<std::string>());
}

QCoro::Task<void> ThalassixApp::open() {
    const QPointer<ThalassixApp> self(this);
    // Marks this run. If a second open() raises the number from 1 to 2 while the first waits, the
    // first resumes, finds 1 is not 2 and ends without touching the state.
    const int generation = ++generation_;
    openError_ = nullptr;
    setLoading(true);

    std::exception_ptr failure;
    try {
        // For a given path the folder is the one containing the file, made absolute; otherwise it
        // is the platform's folder for application data.
        const QString folder = databasePath_ ? QFileInfo(*databasePath_).absolutePath()
                                             : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (folder.isEmpty()) throw StorageError("no application data folder");
        // Runs on another thread, so it takes its own copy of the folder and nothing of the
        // window. mkpath() also succeeds when the folder already exists.
        auto createFolder = [folder] {
            if (!QDir().mkpath(folder)) throw StorageError("the data folder could not be created");
        };
        // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
        auto creating = runInWorker(std::move(createFolder));
        co_await creating;
        // The window may be gone after the wait, so `self` is tested before the generation is read
        // through it.
        if (!self || self->generation_ != generation) co_return;
        rootPath_ = databasePath_ ? *databasePath_ : QDir(folder).filePath(QStringLiteral("thalassix.sqlite"));
        // The account gate loads the cached session and binds the account's logbook here.
    } catch (...) {
        failure = std::current_exception();
    }
    // Asked again because a failed wait jumps to the catch block and past the check above.
    if (!self || self->generation_ != generation) co_return;
    // The error is stored before loading ends, so it is already in place when the loading screen
    // goes.
    if (failure) setOpenError(failure);
    setLoading(false);
}

void ThalassixApp::setLoading(bool loading) {
    loading_ = loading;
    refresh();
}

void ThalassixApp::setOpenError(std::exception_ptr error) {
    openError_ = std::move(error);
    refresh();
}

// Compares the wanted state with the shown one and applies the differences, so it may be called
// after any change. Rebuilding each time would throw away the current screen and what it holds.
void ThalassixApp::refresh() {
    const bool german = Strings::germanFor(setting(QStringLiteral("language")), platform_.language);
    const bool languageChanged = shownGerman_ != german;
    if (languageChanged) {
        // Replaced before makeScreen() runs, because the new screen takes its texts from strings_.
        strings_ = Strings(german);
        applyToolkitLanguage(german);
        shownGerman_ = german;
    }

    const ThemeMode mode = themeModeFor(setting(QStringLiteral("theme")));
    // The platform's preference counts in System mode only; a theme set to light or dark overrides
    // it.
    const bool dark = mode == ThemeMode::Dark || (mode == ThemeMode::System && platform_.dark);
    const platform::Brightness brightness = dark ? platform::Brightness::Dark : platform::Brightness::Light;
    // A change of brightness alone restyles the application and keeps the current screen.
    if (shownBrightness_ != brightness) {
        applyTheme(brightness);
        shownBrightness_ = brightness;
    }

    // Until accounts exist the frame is always the signed-out entry.
    const QString key = QStringLiteral("account/signed_out/entry");
    const Screen screen = loading_ ? Screen::Loading : Screen::SignedOut;
    // Texts are set while a screen is built, so a new language needs a new screen even if its kind
    // stays the same.
    if (screen != shownScreen_ || key != shownKey_ || languageChanged) {
        setCentralWidget(makeScreen(screen));  // deletes the screen shown before
        shownScreen_ = screen;
        shownKey_ = key;
    }
}

// Builds a new widget on each call and hands it to the caller without a parent.
QWidget* ThalassixApp::makeScreen(Screen screen) {
    switch (screen) {
    case Screen::Loading:
        return loadingScreen();
    case Screen::SignedOut:
        return signedOutScreen(strings_);
    }
    // Reached only by a value outside the cases above. With no default in the switch, a compiler
    // can warn when a new Screen value lacks a case.
    return loadingScreen();
}

}  // namespace thalassix
