// The root window: start-up, the data folder and the cached session, the
// generation rule, and the choice of the one screen the window shows.

#include "ui/shell/app.h"
#include "ui/shell/content_fit.h"
#include "ui/shell/wrapped_label.h"

#include "core/errors.h"
#include "core/event_loop_await.h"
#include "core/worker.h"
#include "operations/repository.h"
#include "social/social_client.h"
#include "sync/sync_database.h"
#include "ui/account/account_binding_entry.h"
#include "ui/account/auth_entry.h"
#include "ui/busy_spinner.h"
#include "ui/shell/home_screen.h"
#include "ui/shell/home_screens.h"
#include "ui/sync/sync_panel.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QStyleHints>
#include <QVBoxLayout>

#include <mutex>

namespace thalassix {
namespace {

const QString kDatabasePathPrefix = QStringLiteral("--database-path=");
const QString kSmokeTestSwitch = QStringLiteral("--signed-out-smoke-test");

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

Json initialSyncStatus() {
    return Json{{"state", "signed_out"}, {"pending", 0}, {"conflicts", Json::array()}, {"errors", Json::array()}};
}

// The co_return makes this a coroutine, so the exception is stored in the task and reaches whoever
// awaits it instead of leaving the call itself.
QCoro::Task<void> accountChangedTask() {
    throw DataValidationException(QStringLiteral("account_changed"));
    co_return;
}

// A replaced core operation answers plain snapshots: each is taken whole, sharing what it can with the shown one.
ThalassixApp::CoreUpdate wholeSnapshots(ThalassixApp::CoreOperation core) {
    return [core = std::move(core)](QString path, std::string op, Json args,
                                    SharedSnapshot base) -> QCoro::Task<SnapshotUpdate> {
        auto running = core(std::move(path), std::move(op), std::move(args));
        Json answer = co_await running;
        SnapshotUpdate update;
        update.whole = SharedSnapshot(std::move(answer)).sharingWith(base);
        co_return update;
    };
}

QWidget* loadingScreen() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("loading_screen"));
    auto* layout = new QVBoxLayout(page);
    layout->addStretch();
    layout->addWidget(new BusySpinner(40, page), 0, Qt::AlignHCenter);
    layout->addStretch();
    return page;
}

}  // namespace

// One non-empty path is accepted; a second one, even the same, yields an error and no path. An
// empty value is skipped, so "--database-path=" alone counts as not given, and "--database-path=a
// --database-path=" gives a.
StartArguments parseStartArguments(const QStringList& arguments) {
    StartArguments result;
    QStringList paths;
    for (const QString& argument : arguments) {
        if (!argument.startsWith(kDatabasePathPrefix)) continue;
        const QString value = argument.mid(kDatabasePathPrefix.size());
        if (!value.isEmpty()) paths.append(value);
    }
    if (paths.size() > 1) {
        result.error =
            QStringLiteral("thalassix: --database-path= may be given only once (%1 paths given)").arg(paths.size());
        return result;
    }
    if (!paths.isEmpty()) result.databasePath = paths.front();
    // The smoke-test switch counts only together with an explicit path; without one it is ignored
    // and the flag stays false.
    result.signedOutSmokeTest = result.databasePath.has_value() && arguments.contains(kSmokeTestSwitch);
    return result;
}

PlatformPreferences PlatformPreferences::current() {
    // Read once: after start-up the application's palette is ours, not the platform's.
    static const PlatformPreferences first = readPlatform();
    return first;
}

// A replaced core serves both backup_ and core_, the latter wrapped so that its plain answers look
// like snapshot updates. The constructor ends by starting open(), which goes on in the event loop
// after the window exists.
ThalassixApp::ThalassixApp(std::optional<QString> databasePath, std::shared_ptr<AccountGateway> gateway,
                           PlatformPreferences platform, Parts parts, QWidget* parent)
    : QMainWindow(parent),
      databasePath_(std::move(databasePath)),
      platform_(std::move(platform)),
      backup_(parts.core ? parts.core : CoreOperation(repositoryOperation)),
      core_(parts.core ? wholeSnapshots(parts.core) : CoreUpdate(repositoryUpdate)),
      launcher_(std::move(parts.launcher)),
      syncStatus_(initialSyncStatus()) {
    // Every logbook bound from now on records its changes for the outbox.
    static std::once_flag capture;
    std::call_once(capture, installChangeCapture);

    setWindowTitle(QStringLiteral("Thalassix"));
    // Within the screen's free area, at any scale: dialogs take their room from this window.
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    resize(windowSizeWithin(QSize(1100, 760), screen ? screen->availableGeometry().size() : QSize()));
    const QPointer<ThalassixApp> self(this);
    // The coordinator is held by a shared pointer and may outlive the window, so both callbacks
    // hold a QPointer and do nothing once it is null.
    sync_ = std::make_shared<SyncCoordinator>(
        [self](const Json& status) {
            if (!self) return;
            // A drain publishes a status for every confirmed batch: a new count reaches the cards alone.
            const bool cardsOnly = onlySyncCardChanged(self->syncStatus_, status);
            self->syncStatus_ = status;
            auto* home = qobject_cast<HomeScreen*>(self->centralWidget());
            if (cardsOnly && home && self->shownScreen_ == Screen::Home) {
                home->setSyncStatus(status);
                return;
            }
            self->refresh();
        },
        [self]() -> QCoro::Task<void> {
            if (!self) return []() -> QCoro::Task<void> { co_return; }();
            return self->synced();
        },
        std::move(parts.sync));
    accounts_ = gateway ? std::move(gateway) : std::make_shared<NativeAccountGateway>();
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) return;
        sync_->trigger();
        // Quiet, because the task is dropped here and nobody would receive a thrown failure; it is
        // kept in accountError_ instead.
        refreshAccount(true);
    });
    refresh();
    open();
}

ThalassixApp::~ThalassixApp() {
    // Disposed before the members go, and the application's signal is disconnected by hand below:
    // QObject would do that only after sync_ is destroyed, and an activation in between would
    // still use it.
    sync_->dispose();
    if (social_) social_->dispose();
    social_.reset();
    disconnect(qApp, nullptr, this, nullptr);
}

QString ThalassixApp::setting(const QString& key) const {
    const Json& settings = data_.settings();
    const auto value = settings.find(toStd(key));
    if (value == settings.end() || !value->is_string()) return QStringLiteral("system");
    return toQString(value->get<std::string>());
}

// A session alone is not enough: the binding must name the same account as owner. Session a1 with
// a binding whose owner_id is null gives an empty owner, so this is false and, once loading is
// over, screenFor() picks the binding choice.
bool ThalassixApp::boundAccount() const {
    return session_ && !session_->id.isEmpty() && ownerId() == toStd(session_->id);
}

std::string ThalassixApp::ownerId() const {
    const auto owner = binding_.find("owner_id");
    return owner != binding_.end() && owner->is_string() ? owner->get<std::string>() : std::string();
}

// Coroutines take the generation before a wait and ask this after it. If open() runs as generation
// 5 and lockAccount() raises it to 6 meanwhile, the answer is false and the late result is
// dropped. The null check comes first, as the window may be gone.
bool ThalassixApp::current(const QPointer<ThalassixApp>& self, int generation) {
    return self && self->generation_ == generation;
}

// Gives account/signed_out/entry without a session, account/a1/entry for session a1 without a
// logbook bound to it, and account/a1/product with one; refresh() rebuilds the screen when the key
// changes.
QString ThalassixApp::applicationKey() const {
    return QStringLiteral("account/") + (session_ ? session_->id : QStringLiteral("signed_out")) +
           (boundAccount() ? QStringLiteral("/product") : QStringLiteral("/entry"));
}

// Makes the data folder, loads the cached session, adopts it and then clears loading_. Raising the
// generation makes an earlier run that is still waiting stop at its next check. Failures are kept
// in openError_, so callers may drop the task.
QCoro::Task<void> ThalassixApp::open() {
    const QPointer<ThalassixApp> self(this);
    const int generation = ++generation_;
    openError_ = nullptr;
    loading_ = true;
    refresh();

    std::exception_ptr failure;
    try {
        // A given path fixes both folder and file: /tmp/x/log.sqlite creates /tmp/x and is used as
        // rootPath_ itself. Otherwise thalassix.sqlite in the application's data folder is taken.
        const QString folder = databasePath_ ? QFileInfo(*databasePath_).absolutePath()
                                             : QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (folder.isEmpty()) throw StorageError("no application data folder");
        auto createFolder = [folder] {
            if (!QDir().mkpath(folder)) throw StorageError("the data folder could not be created");
        };
        // Named, not a temporary of the co_await expression: g++ 12 destroys such temporaries twice.
        auto creating = runInWorker(std::move(createFolder));
        co_await creating;
        if (!current(self, generation)) co_return;
        rootPath_ = databasePath_ ? *databasePath_ : QDir(folder).filePath(QStringLiteral("thalassix.sqlite"));

        // A failing session load counts as no session; the failure is kept for the home screen.
        OptionalSession session;
        const std::shared_ptr<AccountGateway> gateway = accounts_;
        try {
            auto loading = gateway->load();
            session = co_await loading;
        } catch (...) {
            if (!self) co_return;
            accountError_ = std::current_exception();
        }
        if (!self) co_return;
        // Also called without a session: adoptAccount() then clears session, data and path, and
        // screenFor() leads to sign-in. It checks the generation itself, so only the window's
        // existence is tested around it.
        auto adopting = adoptAccount(session, generation);
        co_await adopting;
        if (!self) co_return;
        // Not awaited: the cached session is shown at once while the gateway's answer is still on
        // its way.
        if (session) refreshAccount(true);
    } catch (...) {
        failure = std::current_exception();
    }
    // A run that was overtaken leaves loading_ and openError_ as they are, so it cannot end the
    // loading state of a newer open().
    if (!current(self, generation)) co_return;
    if (failure) openError_ = failure;
    loading_ = false;
    refresh();
}

platform::Brightness ThalassixApp::brightness() const {
    const ThemeMode mode = themeModeFor(setting(QStringLiteral("theme")));
    const bool dark = mode == ThemeMode::Dark || (mode == ThemeMode::System && platform_.dark);
    return dark ? platform::Brightness::Dark : platform::Brightness::Light;
}

// The order decides: loading hides everything else, then a missing session, then the binding. Home
// needs both a bound account and data; with the first alone it is DataPending, which shows the
// spinner or the open error.
ThalassixApp::Screen ThalassixApp::screenFor() const {
    if (loading_) return Screen::Loading;
    if (!session_ || session_->id.isEmpty()) return Screen::SignIn;
    if (boundAccount()) return data_.isNull() ? Screen::DataPending : Screen::Home;
    return Screen::Binding;
}

// Brings language, theme and screen in line with the state, so it is called after each change of
// that state. Language and theme are applied first because makeScreen() hands strings_ and
// brightness() to the new screen.
void ThalassixApp::refresh() {
    const bool german = Strings::germanFor(setting(QStringLiteral("language")), platform_.language);
    const bool languageChanged = shownGerman_ != german;
    if (languageChanged) {
        strings_ = Strings(german);
        applyToolkitLanguage(german);
        shownGerman_ = german;
    }
    const platform::Brightness shade = brightness();
    const bool shadeChanged = shownBrightness_ != shade;
    if (shadeChanged) {
        applyTheme(shade);
        shownBrightness_ = shade;
    }

    // A change of the key rebuilds everything below the frame; the home screen is keyed by its logbook.
    const QString key = applicationKey();
    const Screen screen = screenFor();
    const bool openFailed = openError_ != nullptr;
    // The home screen follows a new language or brightness in place and keeps its section.
    const bool restyle = (languageChanged || shadeChanged) && screen != Screen::Home;
    const bool rebuild = screen != shownScreen_ || key != shownKey_ || restyle ||
                         (screen == Screen::Home && path_ != shownPath_) ||
                         (screen == Screen::DataPending && openFailed != shownOpenError_);
    // Without a rebuild the home screen gets a new context and other screens are left alone, so
    // text typed into the sign-in form survives a refresh.
    if (!rebuild) {
        if (auto* home = qobject_cast<HomeScreen*>(centralWidget())) home->setContext(homeContext());
        return;
    }
    shownScreen_ = screen;
    shownKey_ = key;
    shownPath_ = path_;
    shownOpenError_ = openFailed;
    // The old screen may be the sender of the click that led here: it goes once control is back in the loop.
    if (QWidget* old = takeCentralWidget()) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    setCentralWidget(makeScreen(screen));
}

// The screens get callbacks instead of the window itself. Those that return a task check the
// QPointer when called and, with the window gone, answer with one that fails as account_changed,
// so the waiting screen still gets a result.
QWidget* ThalassixApp::makeScreen(Screen screen) {
    const QPointer<ThalassixApp> self(this);
    const auto refused = [] { return accountChangedTask(); };
    // The screens' callbacks answer from the event loop, also a check of the input that fails at once.
    switch (screen) {
    case Screen::Loading:
        return loadingScreen();
    case Screen::SignIn:
        return new AuthEntry(
            strings_,
            [self, refused](QString email, QString password) {
                return settled(self ? self->signIn(std::move(email), std::move(password)) : refused());
            },
            [self, refused](QString email, QString password) {
                // The same signIn() serves three forms: no new password means sign-in, the true
                // flag means registration, and a fresh password means a password change.
                return settled(self ? self->signIn(std::move(email), std::move(password), std::nullopt, true)
                                    : refused());
            },
            [self, refused](QString email, QString current, QString fresh) {
                return settled(self ? self->signIn(std::move(email), std::move(current), std::move(fresh)) : refused());
            },
            brightness(), launcher_);
    case Screen::DataPending: {
        if (!openError_) return loadingScreen();
        auto* page = new QWidget;
        page->setObjectName(QStringLiteral("open_error_screen"));
        auto* layout = new QVBoxLayout(page);
        layout->addStretch();
        auto* text = new WrappedLabel(strings_["open_error"], page);
        text->setObjectName(QStringLiteral("open-error"));
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        auto* retry = new QPushButton(strings_["retry"], page);
        retry->setObjectName(QStringLiteral("open-retry"));
        retry->setProperty(platform::kFilledProperty, true);
        // open() clears openError_ and sets loading_, so a retry replaces this page with the
        // loading screen.
        connect(retry, &QPushButton::clicked, this, [this] { open(); });
        layout->addWidget(retry, 0, Qt::AlignHCenter);
        layout->addStretch();
        return page;
    }
    case Screen::Home: {
        auto* home = new HomeScreen(homeContext());
        installScreens(*home);
        return home;
    }
    case Screen::Binding:
        return new AccountBindingEntry(
            strings_, session_ ? session_->email : QString(),
            [self, refused](bool takeLegacy) { return settled(self ? self->assignAccount(takeLegacy) : refused()); },
            [self] {
                // The dropped task loses nothing: signOut() locks the account at once and keeps a
                // failure of the gateway in accountError_.
                if (self) self->signOut();
            },
            brightness());
    }
    return loadingScreen();
}

}  // namespace thalassix
