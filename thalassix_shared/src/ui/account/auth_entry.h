#pragma once
// The sign-in screen: sign in, create an account, or replace an initial
// password when the service asks for it. It checks the input locally, hands it
// to the root state's callbacks and shows every failure as one coded line; the
// root state replaces the screen when a callback succeeds.

#include "color_scheme/color_scheme.h"
#include "core/strings.h"
#include "ui/shell/busy_focus.h"

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>
#include <QCoro/QCoroTask>

#include <functional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace thalassix {

class AuthEntry : public QWidget {
    Q_OBJECT
public:
    using Credentials = std::function<QCoro::Task<void>(QString email, QString password)>;
    using PasswordChange =
        std::function<QCoro::Task<void>(QString email, QString currentPassword, QString newPassword)>;
    // Opens an address in the external browser; false when that could not be done.
    using UrlLauncher = std::function<bool(const QUrl& url)>;

    AuthEntry(Strings strings, Credentials onSignIn, Credentials onRegister, PasswordChange onChangePassword,
              platform::Brightness brightness, UrlLauncher launcher = {}, QWidget* parent = nullptr);
    ~AuthEntry() override;

    // Checks the input and runs the callback of the current mode; a second call while one runs does nothing.
    QCoro::Task<void> submit();
    // Opens a page of the service's website in the interface language.
    void website(const QString& path);

    // The website address of a page: the German host when `german`, else the English one.
    static QUrl websiteUrl(bool german, const QString& path);

    bool busy() const { return busy_; }
    bool createAccount() const { return createAccount_; }
    bool passwordChange() const { return passwordChange_; }
    const QString& errorText() const { return error_; }

private:
    QCoro::Task<void> submitSteps();
    void chooseMode(bool createAccount);
    void backToSignIn();
    void refresh();
    // After a failure: the input its message names takes the keyboard, else it goes back where it was.
    void focusAfterFailure(const QString& code);

    const Strings strings_;
    const Credentials onSignIn_;
    const Credentials onRegister_;
    const PasswordChange onChangePassword_;
    const UrlLauncher launcher_;

    bool createAccount_ = false;
    bool passwordChange_ = false;
    bool busy_ = false;
    QString error_;
    BusyFocus busyFocus_;

    QPushButton* signInSegment_ = nullptr;
    QPushButton* createSegment_ = nullptr;
    QWidget* segments_ = nullptr;
    QLineEdit* email_ = nullptr;
    QLineEdit* password_ = nullptr;
    QLineEdit* newPassword_ = nullptr;
    QLabel* note_ = nullptr;
    QLineEdit* repeat_ = nullptr;
    QLabel* errorLine_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* submitButton_ = nullptr;
    QPushButton* back_ = nullptr;
};

}  // namespace thalassix
