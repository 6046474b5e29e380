#pragma once
// The sync status card: the state's title, a retry button and the pending
// count; in full also the explanation, the last confirmed sync, one line per
// refused change and one row per conflict, which opens the conflict dialog.

#include "core/json.h"
#include "core/strings.h"
#include "ui/shell/shared_snapshot.h"
#include "ui/sync/conflict_dialog.h"

#include <QFrame>

#include <functional>
#include <optional>

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace thalassix {

// The title of a sync state.
QString syncStateTitle(const QString& state, const Strings& strings);
// The name under which a conflict is listed, from its local record.
QString conflictObjectName(const Json& conflict, const Strings& strings);
// The line under a refused change's message that names the records it holds back: up to three of
// `names` and how many of the `count` records are left.
QString refusedObjectsLine(const QStringList& names, std::size_t count, const Strings& strings);
// Whether two Sync status maps differ in nothing but what the sync card shows (the state, the
// pending count, the last success, the refused changes and the conflicts) and the last error.
bool onlySyncCardChanged(const Json& before, const Json& after);

class SyncPanel : public QFrame {
    Q_OBJECT
public:
    SyncPanel(const Strings& strings, std::function<void()> onRetry, ResolveCallback onResolve, bool compact,
              QWidget* parent = nullptr);

    // A new status map (and the snapshot the conflict dialog names references with).
    void setStatus(Json status, SharedSnapshot data);

private:
    void refresh();
    void openConflict(const Json& conflict);

    const Strings strings_;
    const std::function<void()> onRetry_;
    const ResolveCallback onResolve_;
    const bool compact_;
    Json status_ = Json::object();
    SharedSnapshot data_ = Json::object();  // shared with the screen that shows the card
    // What the full card's lines below the count were built from: they are built again only when it changes.
    std::optional<Json> shownDetails_;

    QLabel* title_;
    QToolButton* retry_;
    QLabel* pending_;
    QWidget* details_ = nullptr;
    QVBoxLayout* detailsLayout_ = nullptr;
};

}  // namespace thalassix
