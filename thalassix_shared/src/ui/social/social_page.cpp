// The buddies page: its three tabs, the relationship actions with their
// confirmations, the pending-change card, the feed with "load more" and the
// share details, and the profile with the friend code.

#include "ui/social/social_page.h"
#include "ui/shell/dialog_barrier.h"

#include "color_scheme/color_scheme.h"
#include "ui/shell/confirm_dialog.h"
#include "ui/shell/guarded_dialog.h"
#include "ui/shell/widget_helpers.h"
#include "core/errors.h"
#include "core/util.h"
#include "map/region.h"
#include "map/region_package_manager.h"
#include "social/social_client.h"
#include "social/social_texts.h"
#include "ui/map/region_map.h"
#include "ui/shell/icons.h"
#include "ui/social/social_dialogs.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace thalassix {
namespace {

// Glyphs of the bundled icon font that only this page uses.
constexpr Glyph kPersonAdd = static_cast<Glyph>(0xE7FE);
constexpr Glyph kCopy = static_cast<Glyph>(0xE14D);

// Scales from the label's current point size, so a 10 point font becomes 13 point. The object name
// starts as "heading" and a caller may replace it, as shareDetails does with "dialog_title".
QLabel* headingLabel(const QString& text, QWidget* parent) {
    auto* label = wrappedLabel(text, parent, "heading");
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.3);
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

// Used for text that people need to copy out: the account id on a relationship card, the friend
// code and the coordinates in the share details.
QLabel* selectable(const QString& text, QWidget* parent, const char* name) {
    auto* label = wrappedLabel(text, parent, name);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

// A card that reports a click, and Return or Space while it has the focus.
class TapCard : public QFrame {
public:
    // The callback is copied into the card and runs on the card's own event, so whatever it
    // captures must stay valid as long as the card. feedCard captures the feed item by value for
    // that reason.
    TapCard(std::function<void()> onTap, QWidget* parent) : QFrame(parent), onTap_(std::move(onTap)) {
        setProperty(platform::kCardProperty, true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // The release counts only while the pointer is still over the card. Pressing and then
        // dragging off the card before letting go cancels the tap.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap_();
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
            onTap_();
            return;
        }
        // Other keys go to the base class, so Tab, the arrows and the like keep their usual
        // handling. The keys taken above return early and are not passed on.
        QFrame::keyPressEvent(event);
    }

private:
    std::function<void()> onTap_;
};

// The index ties several things together: it is the button id in chips_, the slot in chipButtons_
// and the row of chipTexts in refresh. The strings are the values of tab_ and also form the object
// names, for example "tab_shared" and "tab_body_shared". Reordering one list means reordering the
// others.
const char* const kTabs[3] = {"buddies", "shared", "contact"};

}  // namespace

// The block is tested before the state, so an accepted friendship with blocked_by_me set reads
// "Blocked by you" and not "Friends". A pending entry whose direction is anything but "incoming"
// reads as an outgoing request, and a missing or unknown state ends at "Currently unavailable".
QString relationshipStateLabel(const Json& relationship, bool german) {
    auto pick = [german](const char* de, const char* en) { return QString::fromUtf8(german ? de : en); };
    const QString state = textMember(relationship, "state");
    if (relationship.is_object() && relationship.value("blocked_by_me", false) == true)
        return pick("Von dir blockiert", "Blocked by you");
    if (state == QLatin1String("accepted")) return pick("Befreundet", "Friends");
    if (state == QLatin1String("pending"))
        return textMember(relationship, "direction") == QLatin1String("incoming")
                   ? pick("Eingegangene Anfrage", "Incoming request")
                   : pick("Anfrage ausstehend", "Request pending");
    if (state == QLatin1String("declined")) return pick("Anfrage abgelehnt", "Request declined");
    if (state == QLatin1String("cancelled")) return pick("Anfrage zurückgezogen", "Request withdrawn");
    if (state == QLatin1String("removed")) return pick("Freundschaft entfernt", "Friendship removed");
    return pick("Derzeit nicht verfügbar", "Currently unavailable");
}

// The order of the result is the order of the buttons on the card. An incoming pending request
// gives accept, decline, block; an accepted contact that is blocked gives remove, unblock. Unlike
// the label, "withdraw" needs the direction to be exactly "outgoing", so a pending entry without a
// direction is left with block or unblock alone.
std::vector<QString> relationshipActions(const Json& relationship) {
    std::vector<QString> actions;
    const QString state = textMember(relationship, "state");
    const QString direction = textMember(relationship, "direction");
    if (state == QLatin1String("pending") && direction == QLatin1String("incoming")) {
        actions.push_back(QStringLiteral("accept"));
        actions.push_back(QStringLiteral("decline"));
    } else if (state == QLatin1String("pending") && direction == QLatin1String("outgoing")) {
        actions.push_back(QStringLiteral("withdraw"));
    } else if (state == QLatin1String("accepted")) {
        actions.push_back(QStringLiteral("remove"));
    }
    const bool blocked = relationship.is_object() && relationship.value("blocked_by_me", false) == true;
    // Exactly one of the two is added whatever the state is, so the list has at least one entry
    // even for declined, cancelled or unknown relationships.
    actions.push_back(blocked ? QStringLiteral("unblock") : QStringLiteral("block"));
    return actions;
}

// Turns feed items into the places the map draws. Items without a coordinates object are skipped,
// so the result can be shorter than the feed: three items of which one has null coordinates give
// two places. Anything but an array gives an empty list.
Json feedPlaces(const Json& feed, bool german) {
    Json places = Json::array();
    if (!feed.is_array()) return places;
    for (const Json& item : feed) {
        const Json coordinates = item.is_object() ? item.value("coordinates", Json()) : Json();
        if (!coordinates.is_object()) continue;
        Json place = Json::object();
        // A missing key stays missing in the place instead of turning into 0, which would be a
        // real position on the map.
        for (const char* key : {"latitude", "longitude"})
            if (coordinates.contains(key)) place[key] = coordinates[key];
        place["name"] = toStd(contactName(item, german) + QStringLiteral(" · ") + textMember(item, "site"));
        // The whole feed item travels with its place, so a tap on the map can open shareDetails
        // without searching the feed again.
        place["share"] = item;
        places.push_back(std::move(place));
    }
    return places;
}

// Whole numbers are printed as integers, so 54 reads "54" and not in a floating-point form. A
// value that is not a number, including a numeric string, gives an empty text.
QString coordinateText(const Json& number) {
    if (number.is_number_integer()) return QString::number(number.get<std::int64_t>());
    if (number.is_number()) return toQString(formatShortest(number.get<double>()));
    return QString();
}

// ---- the page ----

DiveSocialPage::DiveSocialPage(std::shared_ptr<SocialClient> client, QString packagesDir, bool german, QWidget* parent)
    : QWidget(parent), client_(std::move(client)), packagesDir_(std::move(packagesDir)), german_(german) {
    setObjectName(QStringLiteral("social_page"));
    loadIconFont();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("social_scroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* host = new QWidget(scroll);
    auto* row = new QHBoxLayout(host);
    row->setContentsMargins(20, 12, 20, 32);
    auto* column = new QWidget(host);
    column->setMaximumWidth(1180);
    row->addStretch();
    // The column takes the width first because the stretches beside it have factor 0. Once it
    // reaches its maximum of 1180 the rest goes to the two sides and centres it: a host 1600 wide
    // keeps 1560 inside the margins, which leaves about 190 on either side.
    row->addWidget(column, 100);
    row->addStretch();
    scroll->setWidget(host);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* chipsRow = new QHBoxLayout;
    chipsRow->setSpacing(8);
    chips_ = new QButtonGroup(this);
    chips_->setExclusive(true);
    for (int i = 0; i < 3; ++i) {
        auto* chip = new QPushButton(column);
        chip->setObjectName(QStringLiteral("tab_") + QLatin1String(kTabs[i]));
        chip->setCheckable(true);
        chip->setAutoDefault(false);
        chip->setProperty(platform::kTonalProperty, true);
        chips_->addButton(chip, i);
        chipButtons_[i] = chip;
        chipsRow->addWidget(chip);
        connect(chip, &QPushButton::clicked, this, [this, i] { setTab(QString::fromLatin1(kTabs[i])); });
    }
    chipsRow->addStretch();
    reloadButton_ = new QToolButton(column);
    reloadButton_->setObjectName(QStringLiteral("reload"));
    reloadButton_->setIcon(glyphIcon(Glyph::Refresh));
    reloadButton_->setIconSize(QSize(22, 22));
    reloadButton_->setAutoRaise(true);
    // The returned task is dropped on purpose here and in the other click handlers. A QCoro task
    // starts at once and runs on without its handle, so the coroutine itself has to check after a
    // wait that the page still exists.
    connect(reloadButton_, &QToolButton::clicked, this, [this] { reload(); });
    chipsRow->addWidget(reloadButton_);
    layout->addLayout(chipsRow);

    progress_ = new QProgressBar(column);
    progress_->setObjectName(QStringLiteral("progress"));
    // A range from 0 to 0 makes Qt show the moving busy indicator, as no operation on this page
    // reports how far it has come.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    layout->addWidget(progress_);

    pendingCard_ = new QFrame(column);
    pendingCard_->setObjectName(QStringLiteral("pending_card"));
    pendingCard_->setProperty(platform::kCardProperty, true);
    auto* pendingLayout = new QVBoxLayout(pendingCard_);
    pendingLayout->setContentsMargins(16, 12, 16, 12);
    pendingText_ = wrappedLabel(QString(), pendingCard_, "pending_text");
    pendingLayout->addWidget(pendingText_);
    checkPending_ = namedButton(QString(), pendingCard_, "check_pending");
    checkPending_->setProperty(platform::kFilledProperty, true);
    // Called without an intent, mutate repeats the change the client still holds as pending
    // instead of creating a new one.
    connect(checkPending_, &QPushButton::clicked, this, [this] { mutate(); });
    auto* pendingRow = new QHBoxLayout;
    pendingRow->addWidget(checkPending_);
    pendingRow->addStretch();
    pendingLayout->addLayout(pendingRow);
    layout->addWidget(pendingCard_);

    errorLabel_ = wrappedLabel(QString(), column, "error", "error");
    layout->addWidget(errorLabel_);
    noticeLabel_ = wrappedLabel(QString(), column, "notice");
    layout->addWidget(noticeLabel_);

    // Holds the widget of the current tab. rebuildBody replaces that widget on each refresh, while
    // the chips, the pending card and the two message labels above it stay and are only updated.
    bodyHost_ = new QVBoxLayout;
    bodyHost_->setContentsMargins(0, 0, 0, 0);
    layout->addLayout(bodyHost_);
    layout->addStretch();

    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) applicationResumed();
    });
    // All permanent widgets must exist by now, because refresh writes to them. The explicit
    // refresh is also what draws the first tab when there is no client, since reload then returns
    // before it redraws. openRegion finishes later and refreshes again once it has a region.
    listen();
    refresh();
    reload();
    openRegion();
}

// Moving both counters on marks the operations still in flight as outdated. The map is deleted
// before the region is disposed because it was built on a reference to that region.
DiveSocialPage::~DiveSocialPage() {
    ++generation_;
    ++regionGeneration_;
    stopListening();
    disconnect(qApp, nullptr, this, nullptr);
    dropMap();
    if (region_) region_->dispose();
}

// Deletes at once rather than with deleteLater, since the caller may give up the region right
// afterwards. The pointer may already be null, which delete accepts. mapRegion_ is cleared too, so
// that a new region at the same address is not mistaken for the one the map was built on.
void DiveSocialPage::dropMap() {
    delete map_.data();
    map_ = nullptr;
    mapRegion_ = nullptr;
}

QString DiveSocialPage::pick(const char* de, const char* en) const { return QString::fromUtf8(german_ ? de : en); }

// True while the page runs its own operation or the client is sending a change, which may have
// been started elsewhere, for example by the share dialog.
bool DiveSocialPage::busy() const { return loading_ || (client_ && client_->mutating()); }

// Stricter than busy: an unconfirmed change also counts. With such a change and nothing running,
// refreshing and "Check pending action" stay enabled, but the buttons that would start another
// change are disabled.
bool DiveSocialPage::blocked() const { return busy() || pending_.has_value(); }

void DiveSocialPage::setConfiguration(std::shared_ptr<SocialClient> client, QString packagesDir, bool german) {
    // Both comparisons are made before anything is assigned, because the parameters are moved into
    // the members further down.
    const bool otherClient = client != client_;
    const bool otherFolder = packagesDir != packagesDir_;
    german_ = german;
    if (otherClient) {
        // The listener has to be removed while client_ still points to the old client, as
        // stopListening talks to that member. The open dialogs belong to the old client as well
        // and are closed before the switch.
        stopListening();
        closeDialogs();
        client_ = std::move(client);
        listen();
        // The pending change and the notice describe the old client. reload reads the new client's
        // own pending change and clears the error text itself.
        pending_.reset();
        notice_.reset();
        reload();
    }
    if (otherFolder) {
        packagesDir_ = std::move(packagesDir);
        openRegion();
    }
    // Runs in any case, so that a change of language alone also redraws the texts.
    refresh();
}

void DiveSocialPage::setTab(const QString& tab) {
    tab_ = tab;
    refresh();
}

void DiveSocialPage::listen() {
    if (!client_) return;
    const QPointer<DiveSocialPage> self(this);
    // The client calls back from inside its operations, so the page redraws on the next turn of the loop.
    listener_ = client_->addListener([self] {
        // Several callbacks within one turn of the loop lead to a single redraw, because the flag
        // lets only the first one queue it.
        if (!self || self->refreshQueued_) return;
        self->refreshQueued_ = true;
        QTimer::singleShot(0, self, [self] {
            if (!self) return;
            // Cleared before the redraw, so a callback arriving from then on queues a new one
            // instead of being lost.
            self->refreshQueued_ = false;
            self->refresh();
        });
    });
    listening_ = true;
}

void DiveSocialPage::stopListening() {
    // The listening_ flag guards the stored id: without a client listen returns early and leaves
    // listener_ unset or outdated. A second call does nothing.
    if (client_ && listening_) client_->removeListener(listener_);
    listening_ = false;
}

void DiveSocialPage::closeDialogs() {
    for (const QPointer<QDialog>& dialog : dialogs_) {
        // Closing waits for the next turn, when this loop has ended. Finishing a dialog lets
        // runDialog continue, and that removes entries from dialogs_, the very list being walked
        // here. By then the dialog may be gone or already closed, hence the second check inside
        // the timer.
        QTimer::singleShot(0, dialog, [dialog] {
            if (dialog && dialog->isVisible()) dialog->done(QDialog::Rejected);
        });
    }
    dialogs_.clear();
}

void DiveSocialPage::applicationResumed() {
    // Coming back to the application reloads the state, unless an operation is running: reload
    // raises generation_, and a change in progress would then drop its own result as outdated.
    if (!loading_ && client_ && !client_->mutating()) reload();
}

void DiveSocialPage::openRegion() {
    // The map view that used the old region leaves the screen first; the region goes after this turn.
    dropMap();
    if (region_) {
        // region_ is empty from here on, so a redraw before the new region arrives shows the hint
        // instead of a map. The timer hangs on qApp and not on the page, so the old region is
        // disposed even if the page is destroyed first.
        std::shared_ptr<MapRegion> old(region_.release());
        QTimer::singleShot(0, qApp, [old] { old->dispose(); });
    }
    // If the folder changes again while the package is still being opened, the earlier attempt
    // finds a higher number on its return and discards its region.
    const int generation = ++regionGeneration_;
    const QString folder = packagesDir_;
    const QPointer<DiveSocialPage> self(this);
    // The lambda captures nothing and takes the folder as a parameter. Parameters are copied into
    // the coroutine frame, while captures would live in the lambda object, which can be gone
    // before the coroutine resumes. A package that is not installed gives a null pointer rather
    // than an exception.
    auto opening = [](QString folder) -> QCoro::Task<std::unique_ptr<MapRegion>> {
        MapPackageManager manager(folder);
        auto checking = manager.isInstalled();
        if (!co_await checking) co_return std::unique_ptr<MapRegion>();
        auto reading = manager.open();
        co_return co_await reading;
    };
    auto task = opening(folder);
    [](QCoro::Task<std::unique_ptr<MapRegion>> task, QPointer<DiveSocialPage> self, int generation,
       QString folder) -> QCoro::Task<void> {
        std::unique_ptr<MapRegion> region;
        try {
            region = co_await task;
        } catch (...) {
            // Silent: the shared tab shows its hint for a missing region.
            co_return;
        }
        if (!region) co_return;
        // The result is used only if the page exists and still wants this folder. Otherwise the
        // freshly opened region is disposed here, since nobody else holds it.
        if (!self || self->regionGeneration_ != generation || self->packagesDir_ != folder) {
            region->dispose();
            co_return;
        }
        self->region_ = std::move(region);
        self->refresh();
    }(std::move(task), self, generation, folder);
}

// Shows the dialog and waits for its end without blocking the event loop. True means more than
// accepted: the page still exists, no reload began while the dialog was open and the client is the
// same. An accepted dialog can therefore still give false. The caller keeps the duty to delete the
// dialog.
QCoro::Task<bool> DiveSocialPage::runDialog(QDialog* dialog) {
    const QPointer<DiveSocialPage> self(this);
    const int generation = generation_;
    const auto client = client_;
    dialogs_.emplace_back(dialog);
    // The wait is set up before the dialog is shown, so that an early close is not missed.
    auto finished = dialogFinished(dialog);
    openClosingBeside(dialog);
    const int result = co_await finished;
    if (!self) co_return false;
    // The raw pointer is only compared here, not followed, because the dialog may have been
    // deleted during the wait. Entries whose dialog has vanished are dropped along the way.
    std::erase_if(dialogs_, [dialog](const QPointer<QDialog>& d) { return d.isNull() || d == dialog; });
    co_return result == QDialog::Accepted&& generation == generation_&& client == client_;
}

// Writes the members into the widgets and builds the current tab anew; it loads nothing itself.
// The enabled state of the tab's buttons is fixed at that moment, so whoever changes loading_,
// pending_, error_ or notice_ has to call this afterwards.
void DiveSocialPage::refresh() {
    static const char* const chipTexts[3][2] = {{"Buddys", "Buddies"}, {"Geteilt", "Shared"}, {"Mein Code", "My code"}};
    for (int i = 0; i < 3; ++i) {
        chipButtons_[i]->setText(pick(chipTexts[i][0], chipTexts[i][1]));
        const bool selected = tab_ == QLatin1String(kTabs[i]);
        // In an exclusive group the checked button ignores being unchecked. It is released when
        // the selected chip gets checked, so the order of the loop does not matter.
        chipButtons_[i]->setChecked(selected);
        // The selected chip is filled, the others tonal; the style sheet reads the properties on polish.
        if (chipButtons_[i]->property(platform::kFilledProperty).toBool() != selected) {
            chipButtons_[i]->setProperty(platform::kFilledProperty, selected);
            chipButtons_[i]->setProperty(platform::kTonalProperty, !selected);
            chipButtons_[i]->style()->unpolish(chipButtons_[i]);
            chipButtons_[i]->style()->polish(chipButtons_[i]);
        }
    }
    reloadButton_->setToolTip(pick("Aktualisieren", "Refresh"));
    reloadButton_->setAccessibleName(reloadButton_->toolTip());
    reloadButton_->setEnabled(!busy());
    progress_->setVisible(busy());
    pendingCard_->setVisible(pending_.has_value());
    pendingText_->setText(
        pick("Ein bereits beauftragter Vorgang ist noch unbestätigt. Beim erneuten Prüfen wird genau "
             "dieser Vorgang wiederholt.",
             "A previously requested action is still unconfirmed. Checking again repeats that exact "
             "action."));
    checkPending_->setText(pick("Offenen Vorgang prüfen", "Check pending action"));
    checkPending_->setEnabled(!busy());
    errorLabel_->setText(error_.value_or(QString()));
    errorLabel_->setVisible(error_.has_value());
    noticeLabel_->setText(notice_.value_or(QString()));
    noticeLabel_->setVisible(notice_.has_value());
    rebuildBody();
}

void DiveSocialPage::rebuildBody() {
    // The old tab leaves the tree at once and is deleted on the next turn: a click that led here may still
    // be running inside one of its buttons.
    if (map_) {
        // The map is taken out of the old tab before that tab is deleted, which would otherwise
        // delete the map with it. It waits hidden under the page until sharedTab puts it into a
        // new tab, so the region need not be drawn from a new widget on each refresh.
        map_->hide();
        map_->setParent(this);
    }
    if (body_) {
        body_->hide();
        body_->setParent(nullptr);
        body_->deleteLater();
    }
    if (tab_ == QLatin1String("shared"))
        body_ = sharedTab();
    else if (tab_ == QLatin1String("contact"))
        body_ = contactTab();
    else
        body_ = relationsTab();
    body_->setObjectName(QStringLiteral("tab_body_") + tab_);
    bodyHost_->addWidget(body_);
    body_->show();
}

QWidget* DiveSocialPage::relationsTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(wrappedLabel(
        pick("Freundschaften beginnen mit einer angenommenen Anfrage.", "Friendships begin with an accepted request."),
        tab, "relations_intro", "muted"));
    auto* enter = namedButton(pick("Freundescode eingeben", "Enter friend code"), tab, "enter_friend_code");
    enter->setIcon(glyphIcon(kPersonAdd));
    enter->setProperty(platform::kTonalProperty, true);
    enter->setEnabled(!blocked());
    connect(enter, &QPushButton::clicked, this, [this] { lookup(); });
    auto* row = new QHBoxLayout;
    row->addWidget(enter);
    row->addStretch();
    layout->addLayout(row);
    // The list is a local copy, so it stays unchanged while the cards are built.
    const Json relationships = client_ ? client_->relationships() : Json::array();
    // The text for an empty list waits for verified data. Before that, an empty list may simply
    // mean that nothing has been loaded yet.
    if (client_ && client_->verified() && relationships.empty())
        layout->addWidget(
            wrappedLabel(pick("Noch keine Freundschaften oder Anfragen.", "No friendships or requests yet."), tab,
                         "no_relationships", "muted"));
    for (const Json& relationship : relationships) layout->addWidget(relationshipCard(relationship, tab));
    return tab;
}

QWidget* DiveSocialPage::relationshipCard(const Json& relationship, QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("relationship_card"));
    card->setProperty(platform::kCardProperty, true);
    card->setProperty("account_id", textMember(relationship, "account_id"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(4);
    auto* name = wrappedLabel(contactName(relationship, german_), card, "contact_name");
    QFont font = name->font();
    font.setPointSizeF(font.pointSizeF() * 1.1);
    font.setWeight(QFont::DemiBold);
    name->setFont(font);
    layout->addWidget(name);
    layout->addWidget(wrappedLabel(relationshipStateLabel(relationship, german_), card, "state_label"));
    auto* id = selectable(textMember(relationship, "account_id"), card, "account_id");
    id->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    QFont small = id->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    id->setFont(small);
    layout->addWidget(id);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    static const struct {
        const char* action;
        const char* de;
        const char* en;
    } kLabels[] = {{"accept", "Annehmen", "Accept"},         {"decline", "Ablehnen", "Decline"},
                   {"withdraw", "Zurückziehen", "Withdraw"}, {"remove", "Entfernen", "Remove"},
                   {"block", "Blockieren", "Block"},         {"unblock", "Entblocken", "Unblock"}};
    // The outer loop keeps the order of relationshipActions; the table only supplies the words. An
    // action without an entry in the table gets no button.
    for (const QString& action : relationshipActions(relationship)) {
        for (const auto& label : kLabels) {
            if (action != QLatin1String(label.action)) continue;
            auto* b = namedButton(pick(label.de, label.en), card, "");
            b->setObjectName(QStringLiteral("action_") + action);
            if (action == QLatin1String("accept")) b->setProperty(platform::kFilledProperty, true);
            b->setEnabled(!blocked());
            // The handler holds copies of the relationship and the action, because the card is
            // replaced on each redraw. The call needs "this->" as the captured variable of the
            // same name hides the method.
            connect(b, &QPushButton::clicked, this,
                    [this, relationship, action] { this->relationship(relationship, action); });
            actions->addWidget(b);
        }
    }
    actions->addStretch();
    layout->addSpacing(4);
    layout->addLayout(actions);
    return card;
}

QWidget* DiveSocialPage::sharedTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(headingLabel(pick("Zuletzt geteilt", "Recently shared"), tab));
    layout->addWidget(
        wrappedLabel(pick("Je bestätigtem Freund der jüngste geteilte Tauchgang. Jeder teilt bewusst aus seinem "
                          "eigenen Logbuch.",
                          "The latest shared dive for each confirmed friend. Each person chooses what to share "
                          "from their logbook."),
                     tab, "shared_intro", "muted"));
    const bool verified = client_ && client_->verified();
    const Json feed = client_ ? client_->feed() : Json::array();
    // Without a verified, non-empty feed and an open region the map is not placed. An existing one
    // then stays hidden under the page, ready for a later redraw.
    if (verified && !feed.empty() && region_) {
        std::vector<Json> places;
        for (const Json& place : feedPlaces(feed, german_)) places.push_back(place);
        const QString status =
            pick("Von Freunden geteilt · gespeichertes Kartengebiet", "Shared by friends · saved map region");
        const QPointer<DiveSocialPage> self(this);
        // The map keeps working on the region it was built with, so another region needs a new
        // map. With the same region only its places, language and status text are updated, and the
        // widget lives on across redraws.
        if (!map_ || mapRegion_ != region_.get()) {
            dropMap();
            map_ = new DiveRegionMap(
                *region_, std::move(places), german_, true,
                [self](const Json& place) {
                    if (self) self->shareDetails(place.value("share", Json()));
                },
                [self] {
                    if (!self || !self->region_) return;
                    auto* dialog = new MapAttributionDialog(*self->region_, self->german_, self);
                    // Page and dialog are passed as parameters and not captured, so they live in
                    // the coroutine frame while the dialog is open. After the wait the QPointer
                    // tells whether the dialog was already deleted together with the page.
                    [](QPointer<DiveSocialPage> page, QPointer<QDialog> dialog) -> QCoro::Task<void> {
                        auto running = page->runDialog(dialog);
                        co_await running;
                        if (dialog) dialog->deleteLater();
                    }(self, dialog);
                },
                status);
            map_->setObjectName(QStringLiteral("shared_map"));
            map_->setFixedHeight(280);
            mapRegion_ = region_.get();
        } else {
            map_->setPlaces(std::move(places));
            map_->setGerman(german_);
            map_->setStatusText(status);
        }
        layout->addWidget(map_);
        // rebuildBody hid the map explicitly, and being put into a new parent does not undo that.
        map_->show();
    }
    if (!region_)
        layout->addWidget(
            wrappedLabel(pick("Für die Kartenansicht ein Offlinegebiet unter Karte aktivieren. Orte bleiben hier "
                              "als Liste verfügbar.",
                              "Activate an offline region in Map to see the basemap. Sites remain available "
                              "here as a list."),
                         tab, "region_hint", "muted"));
    if (verified && feed.empty())
        layout->addWidget(
            wrappedLabel(pick("Noch keine freigegebenen Tauchgänge verfügbar.", "No shared dives available yet."), tab,
                         "no_shared", "muted"));
    // Items without coordinates are listed here too, although feedPlaces leaves them off the map.
    for (const Json& item : feed) layout->addWidget(feedCard(item, tab));
    if (client_ && client_->truncated())
        layout->addWidget(
            wrappedLabel(pick("Diese Ansicht ist begrenzt. Ältere Freigaben können außerhalb der Auswahl liegen.",
                              "This view is limited. Older shares may fall outside the selection."),
                         tab, "truncated_note", "muted"));
    if (client_ && client_->hasMore()) {
        auto* more = namedButton(pick("Weitere laden", "Load more"), tab, "load_more");
        more->setEnabled(!busy());
        connect(more, &QPushButton::clicked, this, [this] { nextPage(); });
        auto* row = new QHBoxLayout;
        row->addWidget(more);
        row->addStretch();
        layout->addLayout(row);
    }
    return tab;
}

QWidget* DiveSocialPage::feedCard(const Json& item, QWidget* parent) {
    // The item is copied into the callback, so the details show what this card shows even if the
    // client replaces its feed meanwhile.
    auto* card = new TapCard([this, item] { shareDetails(item); }, parent);
    card->setObjectName(QStringLiteral("feed_card"));
    card->setProperty("dive_id", textMember(item, "dive_id"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(2);
    auto* title =
        wrappedLabel(contactName(item, german_) + QStringLiteral(" · ") + textMember(item, "date"), card, "feed_title");
    QFont font = title->font();
    font.setWeight(QFont::DemiBold);
    title->setFont(font);
    layout->addWidget(title);
    QString lines = textMember(item, "title") + QLatin1Char('\n') + textMember(item, "site");
    if (!item.value("coordinates", Json()).is_object())
        lines += QLatin1Char('\n') + pick("Ohne geteilte Koordinaten", "No shared coordinates");
    layout->addWidget(wrappedLabel(lines, card, "feed_lines", "muted"));
    return card;
}

QWidget* DiveSocialPage::contactTab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(headingLabel(pick("Mein Kontaktprofil", "My contact profile"), tab));
    const Json profile = client_ ? client_->profile() : Json();
    if (profile.is_object()) {
        auto* name = wrappedLabel(contactName(profile, german_), tab, "profile_name");
        QFont font = name->font();
        font.setPointSizeF(font.pointSizeF() * 1.1);
        font.setWeight(QFont::DemiBold);
        name->setFont(font);
        layout->addWidget(name);
    } else {
        layout->addWidget(
            wrappedLabel(pick("Aktuellen Stand laden", "Load current state"), tab, "profile_name", "muted"));
    }
    auto* change = namedButton(pick("Anzeigename ändern", "Change display name"), tab, "change_name");
    change->setProperty(platform::kTonalProperty, true);
    // A new name needs a verified profile in addition to the usual rule, because the dialog starts
    // from the name in that profile.
    change->setEnabled(!blocked() && client_ && client_->verified());
    // The local variable "profile" hides the method of that name, hence "this->".
    connect(change, &QPushButton::clicked, this, [this] { this->profile(); });
    auto* changeRow = new QHBoxLayout;
    changeRow->addWidget(change);
    changeRow->addStretch();
    layout->addLayout(changeRow);
    layout->addSpacing(8);
    layout->addWidget(wrappedLabel(pick("Mein Freundescode", "My friend code"), tab, "friend_code_label"));
    // The friend code is the owner id of the client. Without a client the text is empty.
    const QString code = client_ ? client_->ownerId() : QString();
    auto* codeLabel = selectable(code, tab, "friend_code");
    QFont mono = codeLabel->font();
    mono.setFamily(QStringLiteral("monospace"));
    // The style hint lets Qt pick another fixed-width font where no family is called "monospace".
    mono.setStyleHint(QFont::Monospace);
    codeLabel->setFont(mono);
    layout->addWidget(codeLabel);
    auto* copy = namedButton(pick("Code kopieren", "Copy code"), tab, "copy_code");
    copy->setIcon(glyphIcon(kCopy));
    connect(copy, &QPushButton::clicked, this, [code] { QGuiApplication::clipboard()->setText(code); });
    auto* copyRow = new QHBoxLayout;
    copyRow->addWidget(copy);
    copyRow->addStretch();
    layout->addLayout(copyRow);
    layout->addWidget(
        wrappedLabel(pick("Gib diesen Code gezielt an Personen weiter, mit denen du dich verbinden möchtest. "
                          "Deine Anmelde-E-Mail wird nicht als Anzeigename veröffentlicht.",
                          "Share this code with people you want to connect with. Your sign-in email is not "
                          "published as your display name."),
                     tab, "contact_note", "muted"));
    return tab;
}

// ---- loading and changes ----

QCoro::Task<void> DiveSocialPage::reload() {
    const QPointer<DiveSocialPage> self(this);
    const int generation = ++generation_;
    const auto client = client_;
    if (!client) co_return;
    loading_ = true;
    error_.reset();
    refresh();
    std::exception_ptr failure;
    try {
        auto reading = client->pending();
        const std::optional<SocialIntent> pending = co_await reading;
        if (!self || self->client_ != client) co_return;  // the newer client's load takes over
        // An overtaken load skips the remaining requests. The pending change comes first because
        // pending_ decides whether the page allows new changes, and it is kept even if one of the
        // later requests fails.
        if (generation == generation_) {
            pending_ = pending;
            auto refreshing = client->refresh();
            co_await refreshing;
            auto feeding = client->loadFeed();
            co_await feeding;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // An overtaken load leaves loading_ alone, since that flag now belongs to the newer one.
    // Clearing it here would enable the buttons in the middle of that load.
    if (!self || generation != generation_) co_return;
    if (failure) error_ = socialErrorText(failure, german_);
    loading_ = false;
    refresh();
}

// Sends one change, or repeats the pending one when called without an intent. It checks busy and
// not blocked, because the repeat has to run precisely while pending_ is set; new changes are held
// back earlier, by the disabled buttons and by relationship.
QCoro::Task<void> DiveSocialPage::mutate(std::optional<SocialIntent> intent) {
    if (busy() || !client_) co_return;
    const QPointer<DiveSocialPage> self(this);
    const int generation = generation_;
    const auto client = client_;
    // The order of the tests matters: self comes first, as the other two read members of a page
    // that may no longer exist. The captured locals live in the coroutine frame and so remain
    // valid across the waits.
    const auto current = [&] { return self && generation == generation_ && client == client_; };
    loading_ = true;
    error_.reset();
    notice_.reset();
    refresh();
    std::exception_ptr failure;
    try {
        SocialMutationOutcome outcome;
        if (intent) {
            auto running = client->mutate(*intent);
            outcome = co_await running;
        } else {
            auto retrying = client->retryPending();
            outcome = co_await retrying;
        }
        if (current()) {
            // A change the service refused is an answer and appears as a notice. An exception,
            // such as a failed request, appears as an error further down. An accepted change whose
            // follow-up refresh did not succeed gets its own text, asking the user to refresh.
            if (!outcome.accepted)
                notice_ = socialErrorText(outcome.code.value_or(QString()), german_);
            else if (outcome.refreshed)
                notice_ = pick("Vorgang bestätigt. Der aktuelle Stand ist geladen.",
                               "Action confirmed. The current state is loaded.");
            else
                notice_ = pick("Vorgang bestätigt. Der aktuelle Stand muss erneut geladen werden.",
                               "Action confirmed. Refresh to load the current state.");
            // The feed depends on the friendships, so it is loaded again after a change, provided
            // the client's state is verified.
            if (client->verified()) {
                auto feeding = client->loadFeed();
                co_await feeding;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && current()) error_ = socialErrorText(failure, german_);
    // The pending change is read again after success and failure alike, so the card reflects what
    // the client still holds. If the reading itself fails, pending_ keeps its value and an
    // unconfirmed change is not hidden.
    try {
        auto reading = client->pending();
        const std::optional<SocialIntent> pending = co_await reading;
        if (current()) pending_ = pending;
    } catch (...) {}
    if (!current()) co_return;
    loading_ = false;
    refresh();
}

// Leaves generation_ as it is, so it overtakes nothing, while a reload started during the wait
// overtakes it. The button's presence afterwards follows from hasMore when the tab is rebuilt.
QCoro::Task<void> DiveSocialPage::nextPage() {
    if (!client_) co_return;
    const QPointer<DiveSocialPage> self(this);
    const int generation = generation_;
    const auto client = client_;
    loading_ = true;
    refresh();
    std::exception_ptr failure;
    try {
        auto feeding = client->loadFeed(true);
        co_await feeding;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || generation != generation_) co_return;
    if (failure) error_ = socialErrorText(failure, german_);
    loading_ = false;
    refresh();
}

// Expects "remove", "block" or "unblock"; any other action would get the title for unblocking.
// Removing and blocking share one consequence text, since both end the access to shared dives.
QCoro::Task<bool> DiveSocialPage::confirmAction(const Json& relationship, const QString& action) {
    const QString title = action == QLatin1String("remove")  ? pick("Freundschaft entfernen?", "Remove friendship?")
                          : action == QLatin1String("block") ? pick("Kontakt blockieren?", "Block contact?")
                                                             : pick("Blockierung aufheben?", "Unblock contact?");
    const QString consequence =
        action == QLatin1String("unblock")
            ? pick("Dadurch entsteht keine neue Freundschaft.", "This does not restore the friendship.")
            : pick(
                  "Der Zugriff auf geteilte Tauchgänge endet. Historische Buddy-Namen in deinem Logbuch bleiben "
                  "erhalten.",
                  "Access to shared dives ends. Historical buddy names in your logbook remain.");
    QDialog* dialog =
        makeConfirmDialog(title, contactName(relationship, german_) + QStringLiteral("\n\n") + consequence,
                          pick("Abbrechen", "Cancel"), pick("Bestätigen", "Confirm"), this);
    dialog->setObjectName(QStringLiteral("confirm_relationship"));
    // The page is the dialog's parent and deletes it when it goes. The guard prevents a second
    // deletion after the wait.
    const QPointer<QDialog> guard(dialog);
    auto running = runDialog(dialog);
    const bool yes = co_await running;
    if (guard) guard->deleteLater();
    co_return yes;
}

// Both parameters are taken by value, because the coroutine outlives the click and the card that
// started it. The three actions that change a friendship or a block ask first; accept, decline and
// withdraw are sent directly.
QCoro::Task<void> DiveSocialPage::relationship(Json relationship, QString action) {
    if (blocked()) co_return;
    const QPointer<DiveSocialPage> self(this);
    if (action == QLatin1String("remove") || action == QLatin1String("block") || action == QLatin1String("unblock")) {
        auto asking = confirmAction(relationship, action);
        const bool yes = co_await asking;
        if (!self || !yes) co_return;
    }
    Json body = Json::object();
    if (action == QLatin1String("accept") || action == QLatin1String("decline") || action == QLatin1String("withdraw"))
        body["revision"] = relationship.value("revision", Json());
    std::optional<SocialIntent> intent;
    try {
        // For an account id X and the action "accept" the path is
        // "/social/relationships/X/accept". create can throw, and then nothing has been sent.
        intent = SocialIntent::create(QStringLiteral("POST"),
                                      QStringLiteral("/social/relationships/") +
                                          textMember(relationship, "account_id") + QLatin1Char('/') + action,
                                      body);
    } catch (...) {
        // Not sent: a relationship whose id the route refuses.
        error_ = socialErrorText(std::current_exception(), german_);
        refresh();
        co_return;
    }
    // Time may have passed in the confirmation, so mutate checks again that no other operation is
    // running and otherwise returns without sending.
    auto running = mutate(std::move(intent));
    co_await running;
}

QCoro::Task<void> DiveSocialPage::lookup() {
    if (!client_) co_return;
    const QPointer<DiveSocialPage> self(this);
    auto* dialog = new LookupDialog(client_, german_, this);
    const QPointer<LookupDialog> guard(dialog);
    auto running = runDialog(dialog);
    const bool answered = co_await running;
    std::optional<SocialIntent> intent;
    // The answer is copied out before the dialog is released. This also happens when runDialog
    // gave false, so the dialog is not left behind as a hidden child of the page.
    if (guard) {
        intent = guard->answer();
        guard->deleteLater();
    }
    // All three are needed: the page still exists, the dialog was accepted under the same client
    // and generation, and it holds an invitation to send.
    if (!self || !answered || !intent) co_return;
    auto sending = mutate(std::move(intent));
    co_await sending;
}

QCoro::Task<void> DiveSocialPage::profile() {
    if (!client_) co_return;
    const QPointer<DiveSocialPage> self(this);
    const Json current = client_->profile();
    // The dialog starts with the stored name if that is a string; a missing profile or another
    // type gives an empty field.
    const Json name = current.is_object() ? current.value("display_name", Json()) : Json();
    auto* dialog = new ProfileDialog(name.is_string() ? toQString(name.get<std::string>()) : QString(), german_, this);
    const QPointer<ProfileDialog> guard(dialog);
    auto running = runDialog(dialog);
    const bool answered = co_await running;
    std::optional<QString> chosen;
    if (guard) {
        chosen = guard->answer();
        guard->deleteLater();
    }
    // The dialog only delivers the trimmed name. The request is built and sent from here, so it
    // takes the same path through mutate as the relationship actions, including the pending card.
    if (!self || !answered || !chosen) co_return;
    std::optional<SocialIntent> intent;
    try {
        intent = SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"),
                                      Json{{"display_name", toStd(*chosen)}});
    } catch (...) {
        error_ = socialErrorText(std::current_exception(), german_);
        refresh();
        co_return;
    }
    auto sending = mutate(std::move(intent));
    co_await sending;
}

// Opened from a feed card and from a place on the map. The item is a copy, since both sources can
// be rebuilt while the dialog is open.
QCoro::Task<void> DiveSocialPage::shareDetails(Json item) {
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("share_details"));
    pressFocusedButtonOnReturn(dialog);
    dialog->setModal(true);
    const QString title = contactName(item, german_);
    dialog->setWindowTitle(title);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 20, 24, 16);
    layout->setSpacing(10);
    auto* heading = headingLabel(title, dialog);
    heading->setObjectName(QStringLiteral("dialog_title"));
    layout->addWidget(heading);
    auto* lines = wrappedLabel(textMember(item, "date") + QLatin1Char('\n') + textMember(item, "title") +
                                   QLatin1Char('\n') + textMember(item, "site"),
                               dialog, "details_lines");
    lines->setMinimumWidth(360);
    layout->addWidget(lines);
    const Json coordinates = item.value("coordinates", Json());
    if (coordinates.is_object()) {
        const Json latitude = coordinates.value("latitude", Json());
        const Json longitude = coordinates.value("longitude", Json());
        layout->addWidget(selectable(coordinateText(latitude) + QStringLiteral(", ") + coordinateText(longitude),
                                     dialog, "details_coordinates"));
        // Without an open region, or with a coordinate that is not a number, the place counts as
        // outside and the hint below appears. The number checks come before the conversions, which
        // would fail on other types.
        const bool inside = region_ && latitude.is_number() && longitude.is_number() &&
                            region_->contains(latitude.get<double>(), longitude.get<double>());
        if (!inside)
            layout->addWidget(wrappedLabel(pick("Dieser Ort liegt außerhalb der gespeicherten Kartenbasis.",
                                                "This site is outside the saved basemap."),
                                           dialog, "outside_basemap", "muted"));
    }
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* close = namedButton(pick("Schließen", "Close"), dialog, "close");
    // The one answer of the dialog: Return gives it wherever the keyboard is.
    close->setDefault(true);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // Closing counts as rejecting, which makes no difference here because the result of runDialog
    // is not used.
    connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
    const QPointer<QDialog> guard(dialog);
    auto running = runDialog(dialog);
    co_await running;
    // From the wait onwards only the guard is touched and no member of the page, so it does no
    // harm if the page was destroyed while the dialog was open.
    if (guard) guard->deleteLater();
}

}  // namespace thalassix
