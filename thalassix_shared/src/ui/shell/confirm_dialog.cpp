// The shared confirmation question of the map, wallet and buddies screens.

#include "ui/shell/confirm_dialog.h"

#include "ui/shell/content_fit.h"
#include "ui/shell/widget_helpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace thalassix {

QDialog* makeConfirmDialog(const QString& title, const QString& body, const QString& cancelLabel,
                           const QString& confirmLabel, QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("confirm_dialog"));
    dialog->setWindowTitle(title);
    dialog->setModal(true);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(12);
    layout->addWidget(dialogTitle(title, dialog));
    auto* text = wrappedLabel(body, dialog, "confirm_body");
    text->setTextFormat(Qt::PlainText);
    // Wide enough for two short sentences on few lines, where the screen has room for that (at twice
    // the scale a small one has not); the dialog grows with its text.
    text->setMinimumWidth(std::clamp(dialogRoom(dialog).width() - 48, 160, 360));
    text->setMaximumWidth(520);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch();
    auto* cancel = namedButton(cancelLabel, dialog, "confirm_cancel");
    auto* ok = namedButton(confirmLabel, dialog, "confirm_ok", true);
    // Enter presses the focused button; none is the default, and the focus starts on "Cancel".
    cancel->setAutoDefault(true);
    ok->setAutoDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    cancel->setFocus(Qt::OtherFocusReason);
    return dialog;
}

}  // namespace thalassix
