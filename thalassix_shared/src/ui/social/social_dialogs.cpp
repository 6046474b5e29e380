// The share-a-dive, lookup and display-name dialogs of the buddies screens.

#include "ui/social/social_dialogs.h"

#include "color_scheme/color_scheme.h"
#include "ui/shell/trimmed_bound.h"
#include "ui/shell/widget_helpers.h"
#include "core/errors.h"
#include "core/util.h"
#include "core/validation.h"
#include "social/social_client.h"
#include "social/social_texts.h"
#include "ui/social/social_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace thalassix {
namespace {

// The empty range makes the bar run without a percentage; refresh() of the dialogs shows it only
// while they are busy.
QProgressBar* thinProgress(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setObjectName(QStringLiteral("progress"));
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(4);
    return bar;
}

// The frame of the buddies dialogs: a title, a scrolling column of `width`, and a row of buttons at the end.
struct DialogFrame {
    QVBoxLayout* content;
    QHBoxLayout* buttons;
};

// Builds the parts shared by the three dialogs and hands back the two layouts they fill. The
// callers create their widgets with the dialog as parent; adding them to `content` moves them into
// the scrolled column.
DialogFrame buildFrame(QDialog* dialog, const QString& title, int width) {
    dialog->setWindowTitle(title);
    pressFocusedButtonOnReturn(dialog);
    auto* outer = new QVBoxLayout(dialog);
    outer->setContentsMargins(24, 20, 24, 16);
    outer->setSpacing(12);
    auto* heading = dialogTitle(title, dialog);
    heading->setWordWrap(true);
    outer->addWidget(heading);
    auto* scroll = new QScrollArea(dialog);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget(scroll);
    inner->setFixedWidth(width);
    auto* content = new QVBoxLayout(inner);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(10);
    // Lines of the dialogs appear and vanish as their state changes; this keeps the size limits of
    // the column in step with its layout.
    content->setSizeConstraint(QLayout::SetMinAndMaxSize);
    scroll->setWidget(inner);
    // Horizontal scrolling is off, so the area has to be at least as wide as the column: 560 gives
    // 564.
    scroll->setMinimumWidth(width + 4);
    outer->addWidget(scroll, 1);
    auto* buttons = new QHBoxLayout;
    // The stretch comes first, so buttons added later gather at the right.
    buttons->addStretch();
    outer->addLayout(buttons);
    return {content, buttons};
}

// Fits a scrolling dialog to its content, at most as high as the screen allows.
void fitHeight(QDialog* dialog) {
    // Takes the first scroll area found below the dialog, the one from buildFrame(). It has to run
    // again after any change of visible lines or texts, which is why the refresh() methods end
    // with it.
    auto* scroll = dialog->findChild<QScrollArea*>();
    if (!scroll || !scroll->widget()) return;
    // The column is sized first, since the minimum height below is taken from its hint.
    scroll->widget()->adjustSize();
    // A column of 300 px gives 302 and needs no scrolling; one of 900 px stops at 560 and scrolls.
    scroll->setMinimumHeight(std::min(560, scroll->widget()->sizeHint().height() + 2));
    dialog->adjustSize();
}

QLabel* errorLine(QWidget* parent) {
    auto* label = wrappedLabel(QString(), parent, "error");
    label->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    // Lets the diver mark an error text with the mouse and copy it.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Starts hidden, so an empty line takes no room until there is an error to show.
    label->hide();
    return label;
}

QLabel* counterLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("counter"));
    label->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    label->setAlignment(Qt::AlignRight);
    return label;
}

// The type test comes first because reading a text or null as a double would throw.
bool finiteNumber(const Json& value) { return value.is_number() && std::isfinite(value.get<double>()); }

}  // namespace

std::optional<QString> checkedDisplayName(const QString& text) {
    // Only the trimmed name is measured and returned, so blanks at the ends neither count nor
    // survive: "  Ann " gives "Ann", and blanks alone give nothing.
    const QString name = text.trimmed();
    // The size counts UTF-16 units, so a character outside the basic plane, such as most emoji,
    // counts as two.
    if (name.isEmpty() || name.size() > kSocialNameLimit) return std::nullopt;
    // Control characters inside the name refuse it as a whole: "A", a tab and "B" give nothing,
    // while a tab at the end was trimmed off before.
    for (const QChar ch : name)
        if (ch.unicode() <= 0x1F || ch.unicode() == 0x7F) return std::nullopt;
    return name;
}

bool validCoordinates(const std::optional<Json>& place) {
    // value() below throws on anything but an object, so a missing place or another JSON type has
    // to leave here.
    if (!place || !place->is_object()) return false;
    // A missing key becomes null, which finiteNumber() refuses, so half a position never passes.
    const Json latitude = place->value("latitude", Json());
    const Json longitude = place->value("longitude", Json());
    // Both numbers are tested before either is read as a double. The bounds themselves belong to
    // the range: 90 and -180 pass, 90.5 as a latitude does not.
    return finiteNumber(latitude) && finiteNumber(longitude) && std::abs(latitude.get<double>()) <= 90 &&
           std::abs(longitude.get<double>()) <= 180;
}

// ---- share a dive ----

DiveShareDialog::DiveShareDialog(std::shared_ptr<SocialClient> client, QString diveId, PreviewLoader loadPreview,
                                 std::optional<Json> place, bool german, QWidget* parent)
    : GuardedDialog(parent),
      client_(std::move(client)),
      diveId_(std::move(diveId)),
      loadPreview_(std::move(loadPreview)),
      place_(std::move(place)),
      german_(german) {
    setObjectName(QStringLiteral("share_dialog"));
    const DialogFrame frame = buildFrame(this, pick("Tauchgang mit Freunden teilen", "Share dive with friends"), 560);
    progress_ = thinProgress(this);
    frame.content->addWidget(progress_);
    previewLabel_ = wrappedLabel(QString(), this, "preview");
    previewLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    frame.content->addWidget(previewLabel_);
    sharedNote_ = wrappedLabel(pick("Diese Angaben werden für bestätigte Freunde freigegeben. Notizen, Ausrüstung, "
                                    "Sichtungen und Brevets gehören nicht dazu.",
                                    "These details will be shared with confirmed friends. Notes, equipment, sightings "
                                    "and certifications are not included."),
                               this, "shared_note");
    sharedNote_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    frame.content->addWidget(sharedNote_);
    coordinates_ = new QCheckBox(pick("Koordinaten zusätzlich teilen", "Also share coordinates"), this);
    coordinates_->setObjectName(QStringLiteral("share_coordinates"));
    frame.content->addWidget(coordinates_);
    coordinatesText_ = wrappedLabel(QString(), this, "coordinates_text");
    coordinatesText_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    coordinatesText_->setContentsMargins(28, 0, 0, 0);
    // The text is written once, here; refresh() only shows or hides it, under the same condition.
    if (validCoordinates(place_))
        coordinatesText_->setText(coordinateText(place_->at("latitude")) + QStringLiteral(", ") +
                                  coordinateText(place_->at("longitude")));
    frame.content->addWidget(coordinatesText_);
    pendingNote_ =
        wrappedLabel(pick("Ein Vorgang ist noch unbestätigt. Im Buddy-Bereich unter „Offenen Vorgang prüfen“ "
                          "fortsetzen.",
                          "An action is still unconfirmed. Continue with “Check pending action” in Buddies."),
                     this, "pending_note");
    frame.content->addWidget(pendingNote_);
    errorLabel_ = errorLine(this);
    frame.content->addWidget(errorLabel_);
    frame.content->addStretch();

    close_ = namedButton(pick("Schließen", "Close"), this, "close");
    reload_ = namedButton(pick("Vorschau neu laden", "Reload preview"), this, "reload_preview");
    stop_ = namedButton(pick("Teilung aufheben", "Stop sharing"), this, "stop_sharing");
    share_ = namedButton(pick("Jetzt teilen", "Share now"), this, "share_now", true);
    for (QPushButton* b : {close_, reload_, stop_, share_}) frame.buttons->addWidget(b);
    connect(close_, &QPushButton::clicked, this, [this] {
        // While a request runs the dialog stays open, so its outcome can still be shown.
        if (!busy_) done(QDialog::Rejected);
    });
    connect(reload_, &QPushButton::clicked, this, [this] { load(); });
    connect(stop_, &QPushButton::clicked, this, [this] { act(false); });
    connect(share_, &QPushButton::clicked, this, [this] { act(true); });
    connect(coordinates_, &QCheckBox::toggled, this, [this] { refresh(); });
    // Brings the lines into their first state, so that the dialog is measured with only the
    // visible ones.
    refresh();
    fitHeight(this);
    load();
}

QString DiveShareDialog::pick(const char* de, const char* en) const { return QString::fromUtf8(german_ ? de : en); }

// Carries the members over to the widgets and holds no state of its own. load() and act() call it
// after setting busy_ and again once their results are in.
void DiveShareDialog::refresh() {
    progress_->setVisible(busy_);
    // After a failed reload the last good preview stays visible beside the error.
    if (preview_) {
        previewLabel_->setText(textMember(*preview_, "date") + QLatin1Char('\n') + textMember(*preview_, "title") +
                               QLatin1Char('\n') + textMember(*preview_, "site"));
    }
    previewLabel_->setVisible(preview_.has_value());
    sharedNote_->setVisible(preview_.has_value());
    const bool offer = preview_.has_value() && validCoordinates(place_);
    coordinates_->setVisible(offer);
    coordinatesText_->setVisible(offer);
    coordinates_->setEnabled(!busy_);
    pendingNote_->setVisible(pending_.has_value());
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    close_->setEnabled(!busy_);
    // Reloading is offered only after an error, and it is the way to make sharing possible again,
    // since load() clears the error.
    reload_->setVisible(error_.has_value() && !busy_);
    // Stopping needs no preview, so it stays possible when the dive could not be loaded. A pending
    // change blocks it just as it blocks sharing.
    stop_->setEnabled(!busy_ && !pending_);
    // Sharing needs a preview on display and no error. When act() finds the dive changed, the
    // error keeps this button off until a reload has shown the new details.
    share_->setEnabled(!busy_ && !pending_ && preview_ && !error_);
    fitHeight(this);
}

// Fetches the preview and the client's pending change, and stores them only when both have
// arrived. Runs on opening and on "Reload preview".
QCoro::Task<void> DiveShareDialog::load() {
    const QPointer<DiveShareDialog> self(this);
    // The dialog may be deleted while this waits. What is needed after a wait is therefore held in
    // locals, and members are touched only after a look at self.
    const auto client = client_;
    const QString diveId = diveId_;
    busy_ = true;
    error_.reset();
    refresh();
    std::exception_ptr failure;
    try {
        auto loading = loadPreview_();
        const Json preview = co_await loading;
        // Takes only a completed dive with the id this dialog was opened for, a valid date, and a
        // title and site that are texts, though they may be empty.
        require(preview.is_object() && textMember(preview, "id") == diveId &&
                    textMember(preview, "status") == QLatin1String("completed") &&
                    isDate(preview.value("date", Json())) && preview.value("title", Json()).is_string() &&
                    preview.value("site", Json()).is_string(),
                "dive_unavailable");
        auto reading = client->pending();
        const std::optional<SocialIntent> pending = co_await reading;
        // Both values are set together: if reading the pending change fails, the earlier preview
        // and pending state stay as they were.
        if (self) {
            preview_ = preview;
            pending_ = pending;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Comes before any use of a member, german_ included; a failure nobody can see any more is
    // dropped.
    if (!self) co_return;
    if (failure) error_ = socialErrorText(failure, german_);
    busy_ = false;
    refresh();
}

// Shares the dive or stops sharing it, as one request. Sharing first loads the dive again and
// compares it with what the diver saw. Success closes the dialog; any other end shows the error
// and reads the pending change again, so that the buttons match what the client has stored.
QCoro::Task<void> DiveShareDialog::act(bool share) {
    const QPointer<DiveShareDialog> self(this);
    const auto client = client_;
    // The details on display at the click. They are what the diver agreed to, so the fresh ones
    // are measured against this copy.
    const std::optional<Json> accepted = preview_;
    busy_ = true;
    error_.reset();
    refresh();
    std::exception_ptr failure;
    Json fresh;
    Json body = Json::object();
    SocialMutationOutcome outcome;
    bool sent = false;
    try {
        // The id becomes part of the request path below, so it has to be a UUID for both actions.
        require(isValidUuid(diveId_), "dive_unavailable");
        if (share) {
            auto loading = loadPreview_();
            fresh = co_await loading;
            // Without an accepted preview this is false from the start, and the && in the loop
            // then never reaches into the empty optional.
            bool same = accepted && fresh.is_object() && textMember(fresh, "status") == QLatin1String("completed");
            for (const char* key : {"id", "date", "title", "site"})
                same = same && fresh.value(key, Json()) == accepted->value(key, Json());
            // One difference is enough: if the site was renamed since the preview, nothing is sent
            // and the diver sees an error instead of sharing details never shown.
            require(same, "social_preview_changed");
            // These are the accepted values, which the comparison above has just found equal to
            // the fresh ones.
            body["source_preview"] = Json{{"date", accepted->value("date", Json())},
                                          {"title", accepted->value("title", Json())},
                                          {"site", accepted->value("site", Json())}};
            body["coordinates"] =
                coordinates_->isChecked() && validCoordinates(place_)
                    ? Json{{"latitude", place_->at("latitude")}, {"longitude", place_->at("longitude")}}
                    : Json(nullptr);
        }
        // If the dialog was closed while the dive was loading, no request goes out.
        if (self) {
            // Stopping uses the same path with DELETE, and its body stays the empty object.
            const SocialIntent intent = SocialIntent::create(share ? QStringLiteral("POST") : QStringLiteral("DELETE"),
                                                             QStringLiteral("/social/shares/") + diveId_, body);
            auto running = client->mutate(intent);
            outcome = co_await running;
            // Reached only when mutate() came back with an outcome. It keeps a refusal, which has
            // a code, apart from an exception, which leaves the outcome at its defaults.
            sent = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && sent) {
        // Only an accepted change closes the dialog, and it needs no look at the pending one.
        if (outcome.accepted) {
            busy_ = false;
            accept();
            co_return;
        }
        error_ = socialErrorText(outcome.code.value_or(QString()), german_);
    }
    if (self && failure) error_ = socialErrorText(failure, german_);
    // The stored change decides whether the buttons may act again.
    std::optional<SocialIntent> pending;
    bool read = false;
    try {
        // Uses the local client, as the dialog may be gone by now; self is tested again after the
        // wait.
        auto reading = client->pending();
        pending = co_await reading;
        // Set after the wait, so a failed read is not taken for "nothing pending": the earlier
        // pending_ then stays and keeps the buttons as they were.
        read = true;
    } catch (...) {}
    if (!self) co_return;
    if (read) pending_ = pending;
    busy_ = false;
    refresh();
}

// ---- lookup ----

LookupDialog::LookupDialog(std::shared_ptr<SocialClient> client, bool german, QWidget* parent)
    : QDialog(parent), client_(std::move(client)), german_(german) {
    setObjectName(QStringLiteral("lookup_dialog"));
    setModal(true);
    const DialogFrame frame = buildFrame(this, pick("Kontakt suchen", "Find contact"), 520);
    auto* label = new QLabel(pick("Freundescode", "Friend code"), this);
    frame.content->addWidget(label);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("friend_code"));
    // A code is looked up trimmed: a pasted one with blanks around it keeps all its 36 characters.
    boundTrimmed(field_, 36);
    label->setBuddy(field_);
    frame.content->addWidget(field_);
    counter_ = counterLabel(this);
    frame.content->addWidget(counter_);
    progress_ = thinProgress(this);
    frame.content->addWidget(progress_);
    errorLabel_ = errorLine(this);
    frame.content->addWidget(errorLabel_);
    contactName_ = wrappedLabel(QString(), this, "contact_name");
    QFont font = contactName_->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    font.setWeight(QFont::DemiBold);
    contactName_->setFont(font);
    frame.content->addWidget(contactName_);
    contactId_ = wrappedLabel(QString(), this, "contact_id");
    contactId_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    frame.content->addWidget(contactId_);
    note_ =
        wrappedLabel(pick("Erst „Anfrage senden“ erstellt eine Anfrage in Thalassix. Es wird keine E-Mail versendet.",
                          "Only “Send request” creates a request in Thalassix. No email is sent."),
                     this, "lookup_note");
    note_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    frame.content->addWidget(note_);
    frame.content->addStretch();

    auto* close = namedButton(pick("Schließen", "Close"), this, "close");
    check_ = namedButton(pick("Code prüfen", "Check code"), this, "check_code");
    send_ = namedButton(pick("Anfrage senden", "Send request"), this, "send_request", true);
    for (QPushButton* b : {close, check_, send_}) frame.buttons->addWidget(b);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(check_, &QPushButton::clicked, this, [this] { search(); });
    // Return in the field does not go through the "Check code" button, so its being disabled does
    // not help here and busy_ is tested again.
    connect(field_, &QLineEdit::returnPressed, this, [this] {
        if (!busy_) search();
    });
    connect(field_, &QLineEdit::textChanged, this, &LookupDialog::edited);
    // Counts the text as typed, blanks included, although the search trims it.
    connect(field_, &QLineEdit::textChanged, this,
            [this] { counter_->setText(QString::number(field_->text().size()) + QStringLiteral(" / 36")); });
    // Nothing is sent from here: the click only builds the request and leaves it in answer_ for
    // whoever opened the dialog.
    connect(send_, &QPushButton::clicked, this, [this] {
        if (!contact_) return;
        try {
            answer_ = SocialIntent::create(QStringLiteral("POST"), QStringLiteral("/social/relationships/") +
                                                                       textMember(*contact_, "account_id") +
                                                                       QStringLiteral("/invite"));
        } catch (...) {
            // A request that cannot be built leaves the dialog open with the error in it.
            error_ = socialErrorText(std::current_exception(), german_);
            refresh();
            return;
        }
        accept();
    });
    // The counter changes only with the text, so its first value is written by hand.
    counter_->setText(QStringLiteral("0 / 36"));
    refresh();
    focusFirstInput(this);
}

QString LookupDialog::pick(const char* de, const char* en) const { return QString::fromUtf8(german_ ? de : en); }

void LookupDialog::edited() {
    // An answer to an earlier search no longer counts.
    ++generation_;
    // Hides "Send request" at once, so no request can go to the contact of the code that stood
    // here before.
    contact_.reset();
    // The outdated search returns without clearing this flag, so it has to happen here, or "Check
    // code" would stay disabled.
    busy_ = false;
    error_.reset();
    refresh();
}

// Shows the progress bar, the error or the contact found, from busy_, error_ and contact_; the
// heading lines of a contact appear and vanish together.
void LookupDialog::refresh() {
    progress_->setVisible(busy_);
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    contactName_->setVisible(contact_.has_value());
    contactId_->setVisible(contact_.has_value());
    note_->setVisible(contact_.has_value());
    if (contact_) {
        contactName_->setText(contactName(*contact_, german_));
        contactId_->setText(textMember(*contact_, "account_id"));
    }
    check_->setEnabled(!busy_);
    // A lookup of one's own code shows the contact but offers no request to oneself.
    send_->setVisible(contact_ && textMember(*contact_, "account_id") != client_->ownerId());
    fitHeight(this);
}

// Looks up the code in the field; the field stays editable meanwhile. The number taken here ties
// the answer to its search: a search with number 3 followed by an edit finds 4 on its return and
// changes nothing.
QCoro::Task<void> LookupDialog::search() {
    const QPointer<LookupDialog> self(this);
    const auto client = client_;
    const int generation = ++generation_;
    busy_ = true;
    error_.reset();
    contact_.reset();
    refresh();
    std::exception_ptr failure;
    try {
        // The code is sent trimmed and in lower case, while the field keeps what was typed.
        auto looking = client->lookup(field_->text().trimmed().toLower());
        const Json contact = co_await looking;
        if (self && generation == generation_) contact_ = contact;
    } catch (...) {
        failure = std::current_exception();
    }
    // Needed besides the test above because a failed lookup gets here too, and its error must not
    // appear under a newer code.
    if (!self || generation != generation_) co_return;
    if (failure) error_ = socialErrorText(failure, german_);
    busy_ = false;
    refresh();
}

// ---- display name ----

ProfileDialog::ProfileDialog(const QString& currentName, bool german, QWidget* parent)
    : QDialog(parent), german_(german) {
    setObjectName(QStringLiteral("profile_dialog"));
    setModal(true);
    auto pick = [german](const char* de, const char* en) { return QString::fromUtf8(german ? de : en); };
    const DialogFrame frame = buildFrame(this, pick("Mein Anzeigename", "My display name"), 420);
    auto* label = new QLabel(pick("Anzeigename", "Display name"), this);
    frame.content->addWidget(label);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("display_name"));
    boundTrimmed(field_, int(kSocialNameLimit));
    field_->setText(currentName);
    label->setBuddy(field_);
    frame.content->addWidget(field_);
    counter_ = counterLabel(this);
    frame.content->addWidget(counter_);
    errorLabel_ = errorLine(this);
    frame.content->addWidget(errorLabel_);
    frame.content->addStretch();
    auto* cancel = namedButton(pick("Abbrechen", "Cancel"), this, "cancel");
    auto* save = namedButton(pick("Speichern", "Save"), this, "save", true);
    frame.buttons->addWidget(cancel);
    frame.buttons->addWidget(save);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save, &QPushButton::clicked, this, &ProfileDialog::save);
    connect(field_, &QLineEdit::returnPressed, this, &ProfileDialog::save);
    // The 80 is written out here and in the hint of save(), while the field and
    // checkedDisplayName() use kSocialNameLimit; a new limit has to be carried into both texts.
    auto count = [this] { counter_->setText(QString::number(field_->text().size()) + QStringLiteral(" / 80")); };
    connect(field_, &QLineEdit::textChanged, this, count);
    // The current name was set before the signal was connected, so the first count is made by
    // hand.
    count();
    fitHeight(this);
    focusFirstInput(this);
}

// Reached from the button and from Return in the field. A valid name is stored trimmed before
// accept() closes the dialog; an invalid one leaves it open for another try.
void ProfileDialog::save() {
    if (const std::optional<QString> name = checkedDisplayName(field_->text())) {
        answer_ = name;
        accept();
        return;
    }
    // The hint stays until the dialog closes.
    errorLabel_->setText(german_ ? QStringLiteral("Bitte 1–80 Zeichen eingeben.")
                                 : QStringLiteral("Enter 1–80 characters."));
    errorLabel_->show();
    // The hint adds a line to the column, so the dialog is measured again.
    fitHeight(this);
}

}  // namespace thalassix
