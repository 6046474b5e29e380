// The confirmed-buddy picker: loading, the rows of the confirmed friends, the error with "Retry".

#include "ui/social/buddy_picker.h"
#include "ui/shell/widget_helpers.h"

#include "color_scheme/color_scheme.h"
#include "social/social_client.h"
#include "social/social_texts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace thalassix {

namespace {}  // namespace

// The constructor builds all widgets once; afterwards refresh() alone decides what is visible,
// from loading_, error_ and the client's lists.
ConfirmedBuddyPicker::ConfirmedBuddyPicker(std::shared_ptr<SocialClient> client, bool german, QWidget* parent)
    : GuardedDialog(parent), client_(std::move(client)), german_(german) {
    const QString title = pick("Bestätigten Buddy wählen", "Choose confirmed buddy");
    setWindowTitle(title);
    setObjectName(QStringLiteral("confirmed_buddy_picker"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 16);
    outer->setSpacing(12);
    outer->addWidget(dialogTitle(title, this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* inner = new QWidget(scroll);
    inner->setFixedWidth(520);
    auto* content = new QVBoxLayout(inner);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(10);
    scroll->setWidget(inner);
    scroll->setMinimumSize(524, 240);
    outer->addWidget(scroll, 1);

    progress_ = new QProgressBar(inner);
    progress_->setObjectName(QStringLiteral("progress"));
    // An empty range makes the bar run without a percentage, as the length of the load is unknown.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    content->addWidget(progress_);
    error_label_ = new WrappedLabel(QString(), inner);
    error_label_->setObjectName(QStringLiteral("error"));
    error_label_->setProperty(platform::kRoleProperty, QStringLiteral("error"));
    content->addWidget(error_label_);
    empty_ = new WrappedLabel(pick("Noch keine bestätigten Freunde.", "No confirmed friends yet."), inner);
    empty_->setObjectName(QStringLiteral("empty"));
    empty_->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
    content->addWidget(empty_);
    rows_ = new QWidget(inner);
    rowLayout_ = new QVBoxLayout(rows_);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(4);
    content->addWidget(rows_);
    content->addStretch(1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    retry_ = new QPushButton(pick("Erneut versuchen", "Retry"), this);
    retry_->setObjectName(QStringLiteral("retry"));
    retry_->setAutoDefault(false);
    auto* close = new QPushButton(pick("Schließen", "Close"), this);
    close->setObjectName(QStringLiteral("close"));
    close->setAutoDefault(false);
    buttons->addWidget(retry_);
    buttons->addWidget(close);
    outer->addLayout(buttons);
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    connect(retry_, &QPushButton::clicked, this, [this] { load(); });

    refresh();
    load();
}

// The QPointer in load() is cleared only later, in the base class destructors. The new number
// makes a load that resumes in between stop as outdated.
ConfirmedBuddyPicker::~ConfirmedBuddyPicker() { ++generation_; }

QString ConfirmedBuddyPicker::pick(const char* de, const char* en) const {
    return QString::fromUtf8(german_ ? de : en);
}

// Every call takes a new generation number, and only the latest call may write its result. If
// "Retry" starts load 2 while load 1 still waits, load 1 finds 2 in generation_ and ends without
// touching the dialog.
QCoro::Task<void> ConfirmedBuddyPicker::load() {
    const QPointer<ConfirmedBuddyPicker> self(this);
    const int generation = ++generation_;
    loading_ = true;
    error_.reset();
    refresh();
    std::exception_ptr failure;
    try {
        auto refreshing = client_->refresh();
        co_await refreshing;
    } catch (...) {
        // The exception is only kept here; it becomes a text after the check below has shown that
        // the dialog still exists.
        failure = std::current_exception();
    }
    // The order matters: generation_ is a member and may be read only once self is known to be
    // alive.
    if (!self || generation_ != generation) co_return;
    if (failure) error_ = socialErrorText(failure, german_);
    loading_ = false;
    refresh();
}

void ConfirmedBuddyPicker::choose(const Json& relationship) {
    // The answer is in place before accept() closes the dialog, so whoever reacts to the closing
    // finds it. It keeps the name as shown today beside the account id.
    answer_ = Json{{"name_snapshot", contactName(relationship, german_).toStdString()},
                   {"peer_account_id", relationship["account_id"]}};
    accept();
}

// Shows one of three states: the bar while loading, the error with "Retry" after a failure, or
// else the rows or the note that there are none. A failed load still lists the confirmed friends
// the client holds.
void ConfirmedBuddyPicker::refresh() {
    progress_->setVisible(loading_);
    error_label_->setVisible(!loading_ && error_.has_value());
    error_label_->setText(error_.value_or(QString()));
    retry_->setVisible(!loading_ && error_.has_value());

    // The rows are built from the client's relationships as they stand now.
    while (QLayoutItem* item = rowLayout_->takeAt(0)) {
        // A layout item does not own its widget, so the button has to be deleted separately.
        delete item->widget();
        delete item;
    }
    const std::set<std::string> confirmed = client_->confirmedPeerIds();
    // An empty list means "no friends" only after a load that ended without an error.
    empty_->setVisible(!loading_ && !error_ && confirmed.empty());
    rows_->setVisible(!loading_);
    // The old rows are already gone at this point, so a reload shows none until it ends.
    if (loading_) return;
    for (const Json& relationship : client_->relationships()) {
        const auto id = relationship.find("account_id");
        // An entry without a text account id is skipped before the id is read as a string; the
        // rest must be among the confirmed ids.
        if (id == relationship.end() || !id->is_string() || !confirmed.count(id->get<std::string>())) continue;
        auto* row = new QPushButton(literalText(contactName(relationship, german_) + QLatin1Char('\n') +
                                                textMember(relationship, "account_id")),
                                    rows_);
        row->setObjectName(QStringLiteral("buddy_row"));
        row->setFlat(true);
        row->setAutoDefault(false);
        row->setStyleSheet(QStringLiteral("text-align: left; padding: 8px 10px;"));
        row->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Two lines and 20 px around them: a line spacing of 16 gives 52 px, of which the style's
        // padding takes 16.
        row->setFixedHeight(2 * row->fontMetrics().lineSpacing() + 20);  // a flat button sizes itself for one line
        // The click comes long after this loop, when the client may have replaced its list, so the
        // handler holds its own copy and no reference into it.
        const Json copy = relationship;
        connect(row, &QPushButton::clicked, this, [this, copy] { choose(copy); });
        rowLayout_->addWidget(row);
        row->show();  // at once, not on the next turn of the event loop
    }
}

}  // namespace thalassix
