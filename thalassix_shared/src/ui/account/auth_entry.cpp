// The sign-in screen: three modes (sign in, create account, password change),
// the local checks before any request, and the busy and error handling of one
// submission at a time.

#include "ui/account/auth_entry.h"
#include "ui/shell/brand_logo.h"

#include "core/errors.h"
#include "ui/account/entry_page.h"
#include "ui/theme.h"

#include <QButtonGroup>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

namespace thalassix {
namespace {

// The two websites of the service, by interface language.
const QString kGermanWebsite = QStringLiteral("https://thalassix.de");
const QString kEnglishWebsite = QStringLiteral("https://thalassix.app");

// Counted on the UCS-4 form, so an emoji that QString stores as two UTF-16 units counts as one
// character.
constexpr int kPasswordMinimum = 12;       // Unicode code points
// Counted in bytes, so accents shorten the limit: 36 letters "ä" take 72 bytes and pass, 37 take
// 74 and fail.
constexpr int kPasswordMaximumBytes = 72;  // UTF-8

// The text with the blanks at both ends cut (space and tab, as typed into a field).
QString trimBlanks(const QString& text) {
    // The front is cut first and the end stops at `begin`, so a text of blanks alone gives an
    // empty string. Two spaces, "a@b" and a tab have size 6: begin ends at 2, end at 5, and mid(2,
    // 3) is "a@b".
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == QLatin1Char(' ') || text[begin] == QLatin1Char('\t'))) ++begin;
    while (end > begin && (text[end - 1] == QLatin1Char(' ') || text[end - 1] == QLatin1Char('\t'))) --end;
    return text.mid(begin, end - begin);
}

// Builds a caption above an input inside a box of their own and returns the input; the box comes
// back through `box`, which each call overwrites. The caller adds the box to its layout. refresh()
// later reaches it as the input's parentWidget(), to hide the caption and input together, so the
// input has to stay a direct child of the box.
QLineEdit* field(const QString& objectName, const QString& caption, bool secret, QWidget*& box, QWidget* parent) {
    box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* label = new QLabel(caption, box);
    auto* edit = new QLineEdit(box);
    edit->setObjectName(objectName);
    label->setBuddy(edit);
    if (secret) {
        edit->setEchoMode(QLineEdit::Password);
        // Echo mode hides the text on screen; the hints ask an input method not to predict it,
        // store it or capitalise its first letter.
        edit->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText |
                                  Qt::ImhNoAutoUppercase);
    } else {
        edit->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    }
    layout->addWidget(label);
    layout->addWidget(edit);
    return edit;
}

bool launchInBrowser(const QUrl& url) { return QDesktopServices::openUrl(url); }

}  // namespace

// Builds the widgets of all three modes once; switching modes later changes just visibility and
// texts. An empty `launcher` falls back to the system's browser. The order of the addWidget()
// calls is the order on screen.
AuthEntry::AuthEntry(Strings strings, Credentials onSignIn, Credentials onRegister, PasswordChange onChangePassword,
                     platform::Brightness brightness, UrlLauncher launcher, QWidget* parent)
    : QWidget(parent),
      strings_(strings),
      onSignIn_(std::move(onSignIn)),
      onRegister_(std::move(onRegister)),
      onChangePassword_(std::move(onChangePassword)),
      launcher_(launcher ? std::move(launcher) : UrlLauncher(launchInBrowser)) {
    setObjectName(QStringLiteral("auth_entry"));
    const platform::ColorScheme scheme = themeScheme(brightness);
    // The literals hold UTF-8 bytes; fromUtf8() keeps umlauts such as the one in "Zurück" intact.
    const auto pick = [this](const char* de, const char* en) {
        return strings_.pick(QString::fromUtf8(de), QString::fromUtf8(en));
    };
    QVBoxLayout* column = buildEntryColumn(this);
    // The widget that carries the column layout. anchorEntryColumn() climbs from it to the scroll
    // area, so the parts belong directly in this column.
    QWidget* host = column->parentWidget();

    auto* image = new BrandLogo(72, brightness == platform::Brightness::Dark, host);
    image->setObjectName(QStringLiteral("auth-logo"));
    column->addWidget(image, 0, Qt::AlignHCenter);
    auto* title = entryHeadline(pick("Willkommen bei Thalassix", "Welcome to Thalassix"), host);
    title->setObjectName(QStringLiteral("auth-title"));
    column->addWidget(title);
    column->addWidget(entryText(pick("Melde dich an oder erstelle dein kostenloses Konto. Nach der Anmeldung kannst "
                                     "du dein Logbuch auch offline nutzen.",
                                     "Sign in or create your free account. Once signed in, you can also use your "
                                     "logbook offline."),
                                host));

    segments_ = new QWidget(host);
    auto* segmentRow = new QHBoxLayout(segments_);
    segmentRow->setContentsMargins(0, 4, 0, 4);
    segmentRow->setSpacing(0);
    signInSegment_ = new QPushButton(pick("Anmelden", "Sign in"), segments_);
    signInSegment_->setObjectName(QStringLiteral("auth-mode-sign-in"));
    createSegment_ = new QPushButton(pick("Konto erstellen", "Create account"), segments_);
    createSegment_->setObjectName(QStringLiteral("auth-mode-create"));
    auto* group = new QButtonGroup(segments_);
    // Checking one segment unchecks the other; refresh() relies on this.
    group->setExclusive(true);
    const auto segmentStyle = [&](const char* corners) {
        return QStringLiteral(
                   "QPushButton { border: 1px solid %1; %2 padding: 8px 12px; background: transparent;"
                   " color: %3; }"
                   "QPushButton:checked { background: %4; color: %5; font-weight: 600; }"
                   "QPushButton:disabled { color: %6; }")
            .arg(scheme.outline.name(), QLatin1String(corners), scheme.onSurface.name(),
                 scheme.secondaryContainer.name(), scheme.onSecondaryContainer.name(), scheme.onSurfaceVariant.name());
    };
    // Every corner is named: an unnamed one would take the theme's round button corner, and the
    // segments would not meet square.
    signInSegment_->setStyleSheet(
        segmentStyle("border-radius: 0px; border-top-left-radius: 18px; border-bottom-left-radius: 18px;"
                     " border-right: none;"));
    createSegment_->setStyleSheet(
        segmentStyle("border-radius: 0px; border-top-right-radius: 18px; border-bottom-right-radius: 18px;"));
    for (QPushButton* segment : {signInSegment_, createSegment_}) {
        segment->setCheckable(true);
        group->addButton(segment);
        segmentRow->addWidget(segment, 1);
    }
    // `clicked` answers the user alone. refresh() calls setChecked(), which also emits `toggled`;
    // connecting that signal would run chooseMode() from inside refresh() and clear the password
    // fields.
    connect(signInSegment_, &QPushButton::clicked, this, [this] { chooseMode(false); });
    connect(createSegment_, &QPushButton::clicked, this, [this] { chooseMode(true); });
    column->addWidget(segments_);

    // Reused for each field: add the box to the column before the next field() call replaces the
    // pointer.
    QWidget* box = nullptr;
    email_ = field(QStringLiteral("auth-email"), pick("E-Mail", "Email"), false, box, host);
    column->addWidget(box);
    password_ = field(QStringLiteral("auth-password"), pick("Passwort", "Password"), true, box, host);
    column->addWidget(box);
    // In create mode Enter does nothing here, because the repeated password still follows.
    connect(password_, &QLineEdit::returnPressed, this, [this] {
        if (busy_ || createAccount_) return;
        submit();
    });
    newPassword_ = field(QStringLiteral("auth-new-password"), pick("Neues Passwort", "New password"), true, box, host);
    column->addWidget(box);
    note_ = new QLabel(pick("Mindestens 12 Zeichen.", "At least 12 characters."), host);
    note_->setObjectName(QStringLiteral("auth-note"));
    QFont small = note_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    note_->setFont(small);
    column->addWidget(note_);
    repeat_ =
        field(QStringLiteral("auth-password-repeat"), pick("Passwort wiederholen", "Repeat password"), true, box, host);
    column->addWidget(box);
    // The repeated password is the last field of the create and change forms: Enter there submits.
    connect(repeat_, &QLineEdit::returnPressed, this, [this] {
        // The field is hidden in plain sign-in, and this condition also keeps it from submitting
        // there.
        if (busy_ || !(createAccount_ || passwordChange_)) return;
        submit();
    });

    errorLine_ = entryErrorLine(scheme, host);
    errorLine_->setObjectName(QStringLiteral("auth-error"));
    column->addWidget(errorLine_);
    progress_ = new QProgressBar(host);
    progress_->setObjectName(QStringLiteral("auth-progress"));
    // An empty range makes Qt show a moving bar without a percentage, as the length of a request
    // is not known.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(4);
    column->addWidget(progress_);

    submitButton_ = new QPushButton(host);
    submitButton_->setObjectName(QStringLiteral("auth-submit"));
    makeFilledButton(submitButton_);
    // The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
    // handle.
    connect(submitButton_, &QPushButton::clicked, this, [this] { submit(); });
    column->addWidget(submitButton_);
    back_ = new QPushButton(pick("Zurück zur Anmeldung", "Back to sign in"), host);
    back_->setObjectName(QStringLiteral("auth-back"));
    makeTextButton(back_, scheme);
    connect(back_, &QPushButton::clicked, this, [this] { backToSignIn(); });
    column->addWidget(back_);

    auto* links = new QWidget(host);
    auto* linkRow = new QHBoxLayout(links);
    linkRow->setContentsMargins(0, 8, 0, 0);
    linkRow->setSpacing(0);
    linkRow->addStretch();
    struct Link {
        const char* name;
        const char* de;
        const char* en;
        const char* germanPath;
        const char* englishPath;
    };
    const Link kLinks[] = {
        {"auth-help", "Hilfe zur Anmeldung", "Sign-in help", "/konto", "/account"},
        {"auth-privacy", "Datenschutz", "Privacy", "/datenschutz", "/privacy"},
        {"auth-legal", "Impressum", "Legal notice", "/impressum", "/legal"},
    };
    for (const Link& link : kLinks) {
        auto* button = new QPushButton(pick(link.de, link.en), links);
        button->setObjectName(QString::fromLatin1(link.name));
        makeTextButton(button, scheme);
        // Fixed while building, which is enough because strings_ is const. The lambda below keeps
        // its own copy of the path, since `link` ends with the loop.
        const QString path = QString::fromLatin1(strings_.german() ? link.germanPath : link.englishPath);
        connect(button, &QPushButton::clicked, this, [this, path] { website(path); });
        linkRow->addWidget(button);
    }
    linkRow->addStretch();
    column->addWidget(links);
    // The column stands where the create-account form is centred: switching modes, or a message
    // coming up, moves nothing of what both modes share.
    anchorEntryColumn(column, {errorLine_, progress_, back_, newPassword_->parentWidget()});

    // Needs every widget pointer set, so it comes last; it gives the form its first visibility,
    // texts and enabled states.
    refresh();
}

AuthEntry::~AuthEntry() = default;

// Host and path are simply joined, so `path` has to begin with a slash, as in "/konto".
QUrl AuthEntry::websiteUrl(bool german, const QString& path) {
    return QUrl((german ? kGermanWebsite : kEnglishWebsite) + path);
}

void AuthEntry::website(const QString& path) {
    try {
        // A launcher that answers false and one that throws end in the same catch block, so both
        // show as a message in the error line.
        require(launcher_(websiteUrl(strings_.german(), path)), "browser_unavailable");
    } catch (...) {
        error_ = errorMessage(std::current_exception(), strings_);
        refresh();
    }
}

// Runs one submission: lock the form, await submitSteps(), unlock, then show the failure and move
// the keyboard. Failures of the local checks and of the callbacks arrive as exceptions and are
// kept in `failure`, so both outcomes share the code after the await. Nothing is thrown to the
// caller from those steps.
QCoro::Task<void> AuthEntry::submit() {
    if (busy_) co_return;
    const QPointer<AuthEntry> self(this);
    // The inputs are disabled while the submission runs; the screen keeps the keyboard meanwhile.
    busyFocus_.hold(this);
    // Set before refresh(), which disables the inputs by it, and before the await, so a second
    // Enter or click returns at the top.
    busy_ = true;
    error_.clear();
    refresh();
    std::exception_ptr failure;
    try {
        // Held in a named variable instead of a temporary in the co_await expression, which g++ 12
        // destroys twice.
        auto steps = submitSteps();
        co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    // A successful callback may have replaced this screen during the await. No member may be
    // touched before this check.
    if (!self) co_return;
    const QString code = failure ? errorCode(failure) : QString();
    if (failure) {
        error_ = errorMessage(failure, strings_);
        // This code moves the form on to its third mode. Email and password stay filled in,
        // because submitSteps() sends them again with the new password.
        if (code == QLatin1String("password_change_required")) passwordChange_ = true;
    }
    // Unlock and refresh before moving the keyboard: a disabled or hidden input cannot take it,
    // and the new password field may appear only now.
    busy_ = false;
    refresh();
    if (failure) focusAfterFailure(code);
}

void AuthEntry::focusAfterFailure(const QString& code) {
    // The password being chosen: the new one when replacing, else the one typed first.
    QLineEdit* chosen = passwordChange_ ? newPassword_ : password_;
    QLineEdit* target = nullptr;
    // The local check gives this one code for two mistakes, so the email text decides: "anna"
    // without an @ leads to the email field, "a@b" with an empty password to the password field.
    // Codes not listed leave `target` null.
    if (code == QLatin1String("invalid_credentials"))
        target = trimBlanks(email_->text()).contains(QLatin1Char('@')) ? password_ : email_;
    else if (code == QLatin1String("invalid_input") || code == QLatin1String("account_exists"))
        target = email_;
    else if (code == QLatin1String("password_mismatch"))
        target = repeat_;
    else if (code == QLatin1String("password_too_short") || code == QLatin1String("password_too_long") ||
             code == QLatin1String("invalid_password") || code == QLatin1String("password_change_required"))
        target = chosen;
    // A password is typed anew: all of it selected, the next key replaces it.
    busyFocus_.release(target, target && target->echoMode() == QLineEdit::Password);
}

// Checks in a fixed order and throws at the first failure, so one message and one field are shown
// at a time and no callback runs on input that failed.
QCoro::Task<void> AuthEntry::submitSteps() {
    // Only the email is trimmed. Blanks in a password are part of it and are sent as typed.
    const QString email = trimBlanks(email_->text());
    const QString password = password_->text();
    require(email.contains(QLatin1Char('@')) && !password.isEmpty(), "invalid_credentials");
    // Plain sign-in skips these rules; applied there, they would shut out an account whose current
    // password is shorter than the minimum.
    if (createAccount_ || passwordChange_) {
        // In a password change password_ holds the current password and newPassword_ the one to
        // check; when creating an account password_ is itself the new one.
        const QString fresh = passwordChange_ ? newPassword_->text() : password;
        require(fresh == repeat_->text(), "password_mismatch");
        // Twelve emoji of four bytes each pass both limits: 12 code points and 48 bytes.
        require(fresh.toUcs4().size() >= kPasswordMinimum, "password_too_short");
        require(fresh.toUtf8().size() <= kPasswordMaximumBytes, "password_too_long");
    }
    // The two flags are independent and may both be set, so the password change is asked first, as
    // in refresh().
    if (passwordChange_) {
        auto changing = onChangePassword_(email, password, newPassword_->text());
        co_await changing;
    } else if (createAccount_) {
        auto registering = onRegister_(email, password);
        co_await registering;
    } else {
        auto signingIn = onSignIn_(email, password);
        co_await signingIn;
    }
}

// Keeps the email and clears the passwords shown in these modes. newPassword_ needs no clearing
// here, since the segments are hidden while it is in use.
void AuthEntry::chooseMode(bool createAccount) {
    if (busy_) return;
    createAccount_ = createAccount;
    error_.clear();
    password_->clear();
    repeat_->clear();
    refresh();
}

// Leaves the password change without sending anything. All three password fields are emptied, so
// none of the typed secrets stays behind in a hidden field; the email remains.
void AuthEntry::backToSignIn() {
    if (busy_) return;
    passwordChange_ = false;
    password_->clear();
    newPassword_->clear();
    repeat_->clear();
    error_.clear();
    refresh();
}

// Derives the look of the form from createAccount_, passwordChange_, busy_ and error_. Whoever
// changes one of them calls this afterwards. It changes none of them itself, so repeated calls do
// no harm.
void AuthEntry::refresh() {
    const auto pick = [this](const char* de, const char* en) {
        return strings_.pick(QString::fromUtf8(de), QString::fromUtf8(en));
    };
    segments_->setVisible(!passwordChange_);
    segments_->setEnabled(!busy_);
    // An exclusive group ignores unchecking its checked button. Going from sign-in to create, this
    // line has no effect and the next one, by checking the other segment, unchecks this one.
    signInSegment_->setChecked(!createAccount_);
    createSegment_->setChecked(createAccount_);
    for (QLineEdit* edit : {email_, password_, newPassword_, repeat_}) edit->setEnabled(!busy_);
    // Hides the whole box from field(), caption included, not just the input.
    newPassword_->parentWidget()->setVisible(passwordChange_);
    const bool repeats = createAccount_ || passwordChange_;
    note_->setVisible(repeats);
    repeat_->parentWidget()->setVisible(repeats);
    errorLine_->setText(error_);
    // Hidden while empty, because an empty label would still take its place and spacing in the
    // column.
    errorLine_->setVisible(!error_.isEmpty());
    progress_->setVisible(busy_);
    submitButton_->setEnabled(!busy_);
    // The password change comes first, matching the order in which submitSteps() picks its
    // callback.
    submitButton_->setText(passwordChange_  ? pick("Passwort ändern und anmelden", "Change password and sign in")
                           : createAccount_ ? pick("Kostenloses Konto erstellen", "Create free account")
                                            : pick("Anmelden", "Sign in"));
    back_->setVisible(passwordChange_);
    back_->setEnabled(!busy_);
}

}  // namespace thalassix
