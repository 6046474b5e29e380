#pragma once
// The binding screen: a signed-in account without a logbook of its own meets
// an unassigned logbook with content on this device. The user takes it over,
// starts empty, or signs out; the root state does the work and this screen
// shows progress and failures.

#include "color_scheme/color_scheme.h"
#include "core/strings.h"
#include "ui/shell/busy_focus.h"

#include <QString>
#include <QWidget>
#include <QCoro/QCoroTask>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace thalassix {

class AccountBindingEntry : public QWidget {
    Q_OBJECT
public:
    using Assign = std::function<QCoro::Task<void>(bool takeLegacy)>;
    using SignOut = std::function<void()>;

    AccountBindingEntry(Strings strings, QString email, Assign onAssign, SignOut onSignOut,
                        platform::Brightness brightness, QWidget* parent = nullptr);

    // Runs one assignment; nothing while one runs.
    QCoro::Task<void> choose(bool takeLegacy);

    bool busy() const { return busy_; }
    const QString& errorText() const { return error_; }

private:
    void refresh();

    const Strings strings_;
    const Assign onAssign_;
    const SignOut onSignOut_;

    bool busy_ = false;
    QString error_;
    BusyFocus busyFocus_;

    QLabel* errorLine_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* useExisting_ = nullptr;
    QPushButton* startEmpty_ = nullptr;
    QPushButton* signOut_ = nullptr;
};

}  // namespace thalassix
