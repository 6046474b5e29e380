#pragma once
// The comparison of one sync conflict: this device's version against the
// service's, flattened into labelled lines, and the choice of the version that
// wins for the whole entry.

#include "core/json.h"
#include "core/strings.h"
#include "ui/shell/shared_snapshot.h"

#include <QCoro/QCoroTask>
#include "ui/shell/guarded_dialog.h"
#include "ui/shell/wrapped_label.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QCheckBox;
class QGridLayout;
class QLabel;
class QPushButton;

namespace thalassix {

using ResolveCallback = std::function<QCoro::Task<void>(Json conflict)>;

// One payload as labelled lines: label path → plain text value, in the payload's order.
using FlatVersion = std::vector<std::pair<QString, QString>>;
FlatVersion flattenVersion(const Json& value, const Json& snapshot, const Strings& strings);

// What the comparison shows of two values of one path, each within `limit` UTF-16 units: both whole
// while they fit; else both from shortly before their first difference (from their start when that
// lies early enough), "…" marking where a value is cut, so that what differs is in view.
std::pair<QString, QString> shownDifference(const QString& a, const QString& b, qsizetype limit = kShownTextLimit);

class ConflictDialog : public GuardedDialog {
    Q_OBJECT
public:
    // Keeps only the snapshot's lists that names are looked up in (profiles, fields, equipment).
    ConflictDialog(Json conflict, const SharedSnapshot& snapshot, const Strings& strings, ResolveCallback onResolve,
                   QWidget* parent = nullptr);

    bool busy() const { return busy_; }
    bool showMatching() const { return showMatching_; }
    void setShowMatching(bool show);
    // The compared paths shown now, with the local and the service's value ("—" when missing).
    const std::vector<std::tuple<QString, QString, QString>>& lines() const { return lines_; }

    QCoro::Task<void> choose(bool keepLocal);
    bool leavingBlocked() const override { return busy_; }

private:
    void refresh();

    const Json conflict_;
    const Json snapshot_;
    const Strings strings_;
    const ResolveCallback onResolve_;
    bool busy_ = false;
    bool showMatching_ = false;
    std::optional<QString> error_;
    std::vector<std::tuple<QString, QString, QString>> lines_;

    QLabel* errorLine_;
    QCheckBox* matching_;
    QWidget* list_;
    QGridLayout* grid_;
    QPushButton* cancel_;
    QPushButton* useServer_;
    QPushButton* useLocal_;
};

}  // namespace thalassix
