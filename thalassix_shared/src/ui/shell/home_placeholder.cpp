// The bound-logbook page until the home screen exists: the logbook's name, its account, and sign-out.

#include "ui/shell/home_placeholder.h"

#include "ui/account/entry_page.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>

namespace thalassix {

// Builds one column that names the open logbook and its account and offers the sign-out. What it
// shows is read from the context once, so a later change of session or language needs a new
// widget. The body reads context_ and not the parameter, which has been moved from by then.
// Without a session the account's place in the name stays blank. The button looks at signOut at
// the moment of the click and does nothing when no callback is set.
HomePlaceholder::HomePlaceholder(HomeContext context, QWidget* parent)
    : QWidget(parent), context_(std::move(context)) {
    setObjectName(QStringLiteral("home_placeholder"));
    const Strings& strings = context_.strings;
    QVBoxLayout* column = buildEntryColumn(this);
    QWidget* host = column->parentWidget();

    auto* title = entryHeadline(strings["logbook"], host);
    title->setObjectName(QStringLiteral("home-title"));
    column->addWidget(title);
    const QString email = context_.session ? context_.session->email : QString();
    auto* name = entryText(strings.pick(QStringLiteral("Logbuch von %1"), QStringLiteral("Logbook of %1")).arg(email),
                           host);
    name->setObjectName(QStringLiteral("home-logbook"));
    QFont strong = name->font();
    strong.setWeight(QFont::DemiBold);
    name->setFont(strong);
    column->addWidget(name);
    auto* file = entryText(QDir::toNativeSeparators(context_.path), host);
    file->setObjectName(QStringLiteral("home-path"));
    file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(file);

    auto* signOut = new QPushButton(strings.pick(QStringLiteral("Abmelden"), QStringLiteral("Sign out")), host);
    signOut->setObjectName(QStringLiteral("home-sign-out"));
    makeFilledButton(signOut);
    connect(signOut, &QPushButton::clicked, this, [this] {
        if (context_.signOut) context_.signOut();
    });
    column->addWidget(signOut);
}

}  // namespace thalassix
