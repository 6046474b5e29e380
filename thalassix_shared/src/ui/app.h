#pragma once
// The root window and its state: it opens the data folder and chooses the one
// screen that the window shows.

#include "core/json.h"
#include "core/strings.h"
#include "ui/theme.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QCoro/QCoroTask>

#include <exception>
#include <optional>

namespace thalassix {

// What the command line asks for.
struct StartArguments {
    std::optional<QString> databasePath;  // the root database file; its folder is the data folder
    bool signedOutSmokeTest = false;      // start without any account service (only with a database path)
    QString error;                        // not empty: start-up stops before any window, with this line
};

// Reads the command line (without the program name): every "--database-path="
// argument with a non-empty value counts, two or more of them are an error;
// "--signed-out-smoke-test" counts only together with a database path.
StartArguments parseStartArguments(const QStringList& arguments);

// What the platform prefers, read once at start-up (before the theme is applied).
struct PlatformPreferences {
    QString language;   // the platform locale's language code, e.g. "de" or "en"
    bool dark = false;  // the platform uses a dark colour scheme

    static PlatformPreferences current();
};

class ThalassixApp : public QMainWindow {
    Q_OBJECT
public:
    explicit ThalassixApp(std::optional<QString> databasePath, bool signedOutSmokeTest = false,
                          PlatformPreferences platform = PlatformPreferences::current(), QWidget* parent = nullptr);
    ~ThalassixApp() override;

    // The value of a setting of the open logbook; "system" while there is none.
    QString setting(const QString& key) const;

    // The text table of the current language.
    const Strings& strings() const { return strings_; }
    bool loading() const { return loading_; }
    // The root database path, once `open` has chosen it.
    const std::optional<QString>& rootPath() const { return rootPath_; }
    const std::exception_ptr& openError() const { return openError_; }
    int generation() const { return generation_; }

    // Opens the data folder and chooses the root database path (start-up and the retry button).
    QCoro::Task<void> open();

private:
    enum class Screen { Loading, SignedOut };

    void setLoading(bool loading);
    void setOpenError(std::exception_ptr error);
    // Brings the language, the theme and the shown screen in line with the state.
    void refresh();
    QWidget* makeScreen(Screen screen);

    const std::optional<QString> databasePath_;
    // Asks for the gateway without an account service; the account gate turns
    // this into the gateway the root state uses.
    const bool signedOutSmokeTest_;
    const PlatformPreferences platform_;

    Json data_;  // the open logbook's core snapshot; null until a logbook is open
    std::optional<QString> rootPath_;
    std::exception_ptr openError_;
    bool loading_ = true;
    int generation_ = 0;

    Strings strings_;
    std::optional<bool> shownGerman_;
    std::optional<platform::Brightness> shownBrightness_;
    std::optional<Screen> shownScreen_;
    QString shownKey_;
};

}  // namespace thalassix
