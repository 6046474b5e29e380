// The sync status card; rebuilt from each new status map.

#include "ui/sync/sync_panel.h"
#include "ui/shell/wrapped_label.h"

#include "ui/shell/clickable_frame.h"

#include "color_scheme/color_scheme.h"
#include "ui/shell/icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <iterator>

namespace thalassix {
namespace {

// A one-line title that takes the width its row gives it and ends in "…" where it is cut: a record's
// name (a dive's title and site of up to the sync's size) never widens the page it stands on.
class ElidedLabel : public QLabel {
public:
    // Only a line's worth of the text is kept: eliding lays out all of what it is given.
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(shownPrefix(text, 300), parent) {
        QSizePolicy policy = sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        setSizePolicy(policy);
    }
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
    // The text as it shows at the label's width.
    QString shownText() const { return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        style()->drawItemText(&painter, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(),
                              foregroundRole());
    }
};

// A list row that reports a click: the conflict entries of the full card.
class ConflictRow : public ClickableFrame {
public:
    ConflictRow(const QString& title, const QString& subtitle, std::function<void()> onClick, QWidget* parent)
        : ClickableFrame(std::move(onClick), parent) {
        setObjectName(QStringLiteral("conflict_row"));
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        auto* icon = new QLabel(this);
        icon->setPixmap(glyphIcon(Glyph::CompareArrows).pixmap(22, 22));
        row->addWidget(icon);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(0);
        auto* name = new ElidedLabel(title, this);
        name->setObjectName(QStringLiteral("conflict_name"));
        texts->addWidget(name);
        auto* sub = new QLabel(subtitle, this);
        sub->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
        texts->addWidget(sub);
        row->addLayout(texts, 1);
        auto* chevron = new QLabel(this);
        chevron->setPixmap(glyphIcon(Glyph::ChevronRight).pixmap(22, 22));
        row->addWidget(chevron);
    }
};

}  // namespace

QString syncStateTitle(const QString& state, const Strings& s) {
    if (state == QLatin1String("current"))
        return s.pick(QStringLiteral("Mit dem Server abgeglichen"), QStringLiteral("Synced with the server"));
    if (state == QLatin1String("syncing"))
        return s.pick(QStringLiteral("Daten werden abgeglichen …"), QStringLiteral("Syncing data …"));
    if (state == QLatin1String("offline"))
        return s.pick(QStringLiteral("Offline · Änderungen bleiben auf diesem Gerät"),
                      QStringLiteral("Offline · changes remain on this device"));
    if (state == QLatin1String("conflict"))
        return s.pick(QStringLiteral("Konflikt · beide Fassungen prüfen"),
                      QStringLiteral("Conflict · review both versions"));
    if (state == QLatin1String("rejected"))
        return s.pick(QStringLiteral("Einige Änderungen benötigen deine Aufmerksamkeit"),
                      QStringLiteral("Some changes need your attention"));
    if (state == QLatin1String("signed_out"))
        return s.pick(QStringLiteral("Zum Abgleichen bei diesem Konto anmelden"),
                      QStringLiteral("Sign in to this account to sync"));
    if (state == QLatin1String("error"))
        return s.pick(QStringLiteral("Abgleich derzeit nicht möglich"),
                      QStringLiteral("Sync is currently unavailable"));
    return s.pick(QStringLiteral("Änderungen zum Abgleichen vorgemerkt"), QStringLiteral("Changes queued for sync"));
}

namespace {

// A record's row named as the card lists it: its name, else its title, then its date and site.
QString rowName(const Json& row) {
    QString first = textMember(row, "name");
    if (first.isEmpty()) first = textMember(row, "title");
    const QString joined =
        first + QLatin1Char(' ') + textMember(row, "date") + QLatin1Char(' ') + textMember(row, "site");
    // Only spaces are trimmed; a missing middle part leaves two inside.
    qsizetype begin = 0, end = joined.size();
    while (begin < end && joined[begin] == QLatin1Char(' ')) ++begin;
    while (end > begin && joined[end - 1] == QLatin1Char(' ')) --end;
    return joined.mid(begin, end - begin);
}

// The snapshot list that holds the records of a sync entity type, or none.
const char* snapshotListOf(const std::string& entityType) {
    if (entityType == "dive") return "dives";
    if (entityType == "equipment") return "equipment";
    if (entityType == "field_definition" || entityType == "field") return "fields";
    if (entityType == "profile") return "profiles";
    return nullptr;
}

// The refused changes of one code, in the order in which the code first appears.
struct RefusedGroup {
    QString code;
    std::vector<std::pair<std::string, std::string>> objects;  // entity type, object id
};

std::vector<RefusedGroup> refusedGroups(const Json& errors) {
    std::vector<RefusedGroup> groups;
    for (const Json& entry : errors) {
        const QString code = entry.is_string()                      ? toQString(entry.get<std::string>())
                             : textMember(entry, "error").isEmpty() ? textMember(entry, "code")
                                                                    : textMember(entry, "error");
        auto group = std::find_if(groups.begin(), groups.end(), [&](const RefusedGroup& g) { return g.code == code; });
        if (group == groups.end()) group = groups.insert(groups.end(), RefusedGroup{code, {}});
        if (entry.is_object())
            group->objects.emplace_back(toStd(textMember(entry, "entity_type")), toStd(textMember(entry, "object_id")));
    }
    return groups;
}

// The names of the objects of a group that the snapshot holds, in the group's order, each cut to a
// line's length (a synced title may be long).
QStringList refusedNames(const RefusedGroup& group, const SharedSnapshot& data) {
    std::map<std::string, std::map<std::string, QString>> wanted;  // list, id → name
    for (const auto& [type, id] : group.objects)
        if (const char* list = snapshotListOf(type)) wanted[list][id];
    if (!data.isNull()) {
        for (auto& [list, names] : wanted)
            for (const Json& row : data.rows(list)) {
                const auto found = names.find(toStd(textMember(row, "id")));
                if (found != names.end()) found->second = shownPrefix(rowName(row), 80);
            }
    }
    QStringList shown;
    for (const auto& [type, id] : group.objects) {
        const char* list = snapshotListOf(type);
        if (!list) continue;
        const QString& name = wanted[list][id];
        if (!name.isEmpty() && !shown.contains(name)) shown << name;
    }
    return shown;
}

}  // namespace

QString conflictObjectName(const Json& conflict, const Strings& strings) {
    const Json local = conflict.is_object() ? conflict.value("local", Json()) : Json();
    if (conflict.is_object() && conflict.value("entity_type", Json()) == Json("dive_map")) {
        const QString name = local.is_object() ? textMember(local.value("place", Json()), "name") : QString();
        return name.isEmpty() ? strings["observations"] : name;
    }
    return rowName(local.is_object() ? local.value("row", Json()) : Json());
}

QString refusedObjectsLine(const QStringList& names, std::size_t count, const Strings& strings) {
    constexpr qsizetype kNamed = 3;
    const QStringList listed = names.mid(0, kNamed);
    const std::size_t rest = count > std::size_t(listed.size()) ? count - std::size_t(listed.size()) : 0;
    if (listed.isEmpty())
        return strings.pick(QStringLiteral("Betrifft %1 Einträge"), QStringLiteral("Concerns %1 entries")).arg(count);
    QString line =
        strings.pick(QStringLiteral("Betrifft: "), QStringLiteral("Concerns: ")) + listed.join(QStringLiteral(", "));
    if (rest == 1) line += strings.pick(QStringLiteral(" und 1 weiteren Eintrag"), QStringLiteral(" and 1 more entry"));
    if (rest > 1)
        line +=
            strings.pick(QStringLiteral(" und %1 weitere Einträge"), QStringLiteral(" and %1 more entries")).arg(rest);
    return line;
}

bool onlySyncCardChanged(const Json& before, const Json& after) {
    if (!before.is_object() || !after.is_object()) return false;
    static const char* const kCardKeys[] = {"state", "pending", "last_success", "errors", "conflicts", "error"};
    auto shownOnCard = [](const std::string& key) {
        return std::any_of(std::begin(kCardKeys), std::end(kCardKeys), [&](const char* k) { return key == k; });
    };
    auto sameElsewhere = [&](const Json& one, const Json& other) {
        for (auto it = one.begin(); it != one.end(); ++it) {
            if (shownOnCard(it.key())) continue;
            const auto found = other.find(it.key());
            if (found == other.end() || *found != it.value()) return false;
        }
        return true;
    };
    return sameElsewhere(before, after) && sameElsewhere(after, before);
}

SyncPanel::SyncPanel(const Strings& strings, std::function<void()> onRetry, ResolveCallback onResolve, bool compact,
                     QWidget* parent)
    : QFrame(parent),
      strings_(strings),
      onRetry_(std::move(onRetry)),
      onResolve_(std::move(onResolve)),
      compact_(compact) {
    setObjectName(QStringLiteral("sync_panel"));
    setProperty(platform::kCardProperty, true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 12, 12);
    layout->setSpacing(4);
    auto* top = new QHBoxLayout;
    title_ = new WrappedLabel(QString(), this);
    title_->setObjectName(QStringLiteral("sync_title"));
    QFont titleFont = title_->font();
    titleFont.setWeight(QFont::DemiBold);
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.1);
    title_->setFont(titleFont);
    top->addWidget(title_, 1);
    retry_ = new QToolButton(this);
    retry_->setObjectName(QStringLiteral("sync_retry"));
    retry_->setIcon(glyphIcon(Glyph::Sync));
    retry_->setIconSize(QSize(22, 22));
    retry_->setAutoRaise(true);
    retry_->setToolTip(strings_["retry"]);
    retry_->setAccessibleName(strings_["retry"]);
    connect(retry_, &QToolButton::clicked, this, [this] {
        if (onRetry_) onRetry_();
    });
    top->addWidget(retry_);
    layout->addLayout(top);
    pending_ = new QLabel(this);
    pending_->setObjectName(QStringLiteral("sync_pending"));
    layout->addWidget(pending_);
    if (!compact_) {
        details_ = new QWidget(this);
        detailsLayout_ = new QVBoxLayout(details_);
        detailsLayout_->setContentsMargins(0, 4, 0, 0);
        detailsLayout_->setSpacing(6);
        layout->addWidget(details_);
    }
    refresh();
}

void SyncPanel::setStatus(Json status, SharedSnapshot data) {
    status_ = status.is_object() ? std::move(status) : Json::object();
    data_ = std::move(data);
    refresh();
}

void SyncPanel::refresh() {
    const QString state = textMember(status_, "state");
    title_->setText(syncStateTitle(state, strings_));
    retry_->setEnabled(state != QLatin1String("syncing"));
    const Json pending = status_.value("pending", Json(0));
    pending_->setText(QString::number(pending.is_number_integer() ? pending.get<std::int64_t>() : 0) +
                      strings_.pick(QStringLiteral(" Änderungen ausstehend"), QStringLiteral(" changes pending")));
    if (compact_) return;

    // A new count alone leaves the lines below it as they are.
    Json details = Json::object();
    for (const char* key : {"last_success", "errors", "conflicts"}) {
        const auto found = status_.find(key);
        details[key] = found == status_.end() ? Json() : *found;
    }
    if (shownDetails_ == details) return;
    shownDetails_ = std::move(details);
    while (QLayoutItem* item = detailsLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    auto addLine = [this](const QString& text, const char* name) {
        auto* label = new WrappedLabel(text, details_);
        label->setObjectName(QString::fromLatin1(name));
        detailsLayout_->addWidget(label);
    };
    addLine(strings_.pick(
                QStringLiteral("Logbuch, Brevet-Originale, eigene Plätze, Sichtungen und historische Buddy-Angaben "
                               "werden bei Verbindung automatisch abgeglichen. Eine getrennte Sicherung kannst du "
                               "zusätzlich exportieren."),
                QStringLiteral("Logbook, certification originals, personal places, sightings and historical buddy "
                               "details sync automatically when connected. You can also export a separate backup.")),
            "sync_explanation");
    const QString lastSuccess = textMember(status_, "last_success");
    if (status_.contains("last_success") && status_["last_success"].is_string())
        addLine(
            strings_.pick(QStringLiteral("Letzter bestätigter Abgleich: "), QStringLiteral("Last confirmed sync: ")) +
                lastSuccess,
            "sync_last_success");
    // One line per code, however many records it holds back, and the records it names.
    const Json errors = status_.value("errors", Json::array());
    if (errors.is_array()) {
        for (const RefusedGroup& group : refusedGroups(errors)) {
            if (group.code == QLatin1String("sync_object_too_large")) {
                addLine(
                    strings_.pick(QStringLiteral("Ein Eintrag überschreitet die Größe für den Abgleich. Bitte kürzen "
                                                 "oder aufteilen."),
                                  QStringLiteral("An entry exceeds the sync size limit. Shorten or split it.")),
                    "sync_error_line");
            } else {
                addLine(strings_.pick(QStringLiteral("Ein Eintrag konnte nicht bestätigt werden ("),
                                      QStringLiteral("An entry was not confirmed (")) +
                            shownPrefix(group.code, 80) +
                            strings_.pick(QStringLiteral("). Lokal erhalten; erneut versuchen."),
                                          QStringLiteral("). Preserved locally; retry.")),
                        "sync_error_line");
            }
            const QStringList names = refusedNames(group, data_);
            if (names.isEmpty() && group.objects.size() <= 1) continue;
            auto* objects = new WrappedLabel(refusedObjectsLine(names, group.objects.size(), strings_), details_);
            objects->setObjectName(QStringLiteral("sync_error_objects"));
            objects->setProperty(platform::kRoleProperty, QStringLiteral("muted"));
            detailsLayout_->addWidget(objects);
        }
    }
    const Json conflicts = status_.value("conflicts", Json::array());
    if (conflicts.is_array()) {
        for (const Json& conflict : conflicts) {
            auto* row = new ConflictRow(
                conflictObjectName(conflict, strings_),
                strings_.pick(QStringLiteral("Gleichzeitig bearbeitet oder gelöscht"),
                              QStringLiteral("Edited or deleted concurrently")),
                [this, conflict] { openConflict(conflict); }, details_);
            detailsLayout_->addWidget(row);
        }
    }
    details_->setVisible(detailsLayout_->count() > 0);
}

void SyncPanel::openConflict(const Json& conflict) {
    auto* dialog = new ConflictDialog(conflict, data_, strings_, onResolve_, window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

}  // namespace thalassix
