// The binding screen's content and its one assignment at a time.

#include "ui/account/account_binding_entry.h"

#include "core/errors.h"
#include "ui/account/entry_page.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>

namespace thalassix {

// Builds a one-column page that asks whether an unassigned logbook goes to the signed-in account
// or an empty one is started, with signing out as the third way. Both logbook buttons lead to
// choose(), which awaits the onAssign callback, while signing out calls its own callback directly.
// The page's state is busy_ and error_: refresh() copies them to the widgets, so it has to run
// after either changes. It also needs the error line, the progress bar and the three buttons to
// exist, which is why the constructor calls it last.
AccountBindingEntry::AccountBindingEntry(Strings strings, QString email, Assign onAssign, SignOut onSignOut,
                                         platform::Brightness brightness, QWidget* parent)
    : QWidget(parent), strings_(strings), onAssign_(std::move(onAssign)), onSignOut_(std::move(onSignOut)) {
    setObjectName(QStringLiteral("account_binding_entry"));
    const platform::ColorScheme scheme = themeScheme(brightness);
    const auto pick = [this](const char* de, const char* en) {
        return strings_.pick(QString::fromUtf8(de), QString::fromUtf8(en));
    };
    QVBoxLayout* column = buildEntryColumn(this);
    QWidget* host = column->parentWidget();

    auto* title = entryHeadline(pick("Konto verbinden", "Connect account"), host);
    title->setObjectName(QStringLiteral("binding-title"));
    column->addWidget(title);
    auto* account = entryText(email, host);
    account->setObjectName(QStringLiteral("binding-email"));
    QFont strong = account->font();
    strong.setWeight(QFont::DemiBold);
    account->setFont(strong);
    column->addWidget(account);
    column->addWidget(entryText(pick("Auf diesem Gerät liegt ein bisher nicht zugeordnetes Logbuch. Ordne es bewusst "
                                     "deinem Konto zu oder starte mit einem leeren Logbuch.",
                                     "This device has an unassigned logbook. Choose whether to assign it to your "
                                     "account or start with an empty logbook."),
                                host));

    errorLine_ = entryErrorLine(scheme, host);
    errorLine_->setObjectName(QStringLiteral("binding-error"));
    column->addWidget(errorLine_);
    progress_ = new QProgressBar(host);
    progress_->setObjectName(QStringLiteral("binding-progress"));
    // Equal minimum and maximum make Qt show a moving busy bar, since an assignment reports no
    // percentage.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(4);
    column->addWidget(progress_);

    useExisting_ = new QPushButton(pick("Vorhandenes Logbuch übernehmen", "Use existing logbook"), host);
    useExisting_->setObjectName(QStringLiteral("binding-use-existing"));
    makeFilledButton(useExisting_);
    // The returned task is dropped: the coroutine runs on by itself and catches the callback's
    // exceptions, so none is lost with the task.
    connect(useExisting_, &QPushButton::clicked, this, [this] { choose(true); });
    column->addWidget(useExisting_);
    startEmpty_ = new QPushButton(pick("Mit leerem Logbuch starten", "Start with empty logbook"), host);
    startEmpty_->setObjectName(QStringLiteral("binding-start-empty"));
    makeOutlinedButton(startEmpty_, scheme);
    connect(startEmpty_, &QPushButton::clicked, this, [this] { choose(false); });
    column->addWidget(startEmpty_);
    signOut_ = new QPushButton(pick("Abmelden", "Sign out"), host);
    signOut_->setObjectName(QStringLiteral("binding-sign-out"));
    makeTextButton(signOut_, scheme);
    connect(signOut_, &QPushButton::clicked, this, [this] {
        if (!busy_) onSignOut_();
    });
    column->addWidget(signOut_);
    // A failure's line coming up moves nothing above it.
    anchorEntryColumn(column, {errorLine_, progress_});

    refresh();
}

// Passes true to take over the existing logbook and false to start empty. A second call during a
// running assignment returns at once, before it touches the error or the focus.
QCoro::Task<void> AccountBindingEntry::choose(bool takeLegacy) {
    if (busy_) co_return;
    const QPointer<AccountBindingEntry> self(this);
    // The buttons are disabled while the choice runs; the screen keeps the keyboard meanwhile and
    // hands it back to the button pressed.
    busyFocus_.hold(this);
    busy_ = true;
    error_.clear();
    refresh();
    // Stays null on success. It also receives an exception that onAssign_ throws before it returns
    // something to await.
    std::exception_ptr failure;
    try {
        auto assigning = onAssign_(takeLegacy);
        co_await assigning;
    } catch (...) {
        failure = std::current_exception();
    }
    // The page may have been destroyed during the await, so no member may be touched before this
    // check.
    if (!self) co_return;
    if (failure) error_ = errorMessage(failure, strings_);
    busy_ = false;
    refresh();
    // Comes after refresh() because a button that is still disabled cannot take the keyboard
    // focus.
    busyFocus_.release();
}

// An empty error_ hides the line, so a new attempt removes the previous failure's message.
void AccountBindingEntry::refresh() {
    errorLine_->setText(error_);
    errorLine_->setVisible(!error_.isEmpty());
    progress_->setVisible(busy_);
    for (QPushButton* button : {useExisting_, startEmpty_, signOut_}) button->setEnabled(!busy_);
}

}  // namespace thalassix
