#pragma once
// The small dialog in which the diver picks one confirmed friend as a buddy of a dive: it
// refreshes the buddies client, lists the confirmed friends and closes with
// {name_snapshot, peer_account_id}, or with nothing.

#include "core/json.h"
#include "ui/shell/guarded_dialog.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace thalassix {

class SocialClient;

class ConfirmedBuddyPicker : public GuardedDialog {
    Q_OBJECT
public:
    // Starts loading at once.
    ConfirmedBuddyPicker(std::shared_ptr<SocialClient> client, bool german, QWidget* parent = nullptr);
    ~ConfirmedBuddyPicker() override;

    bool loading() const { return loading_; }
    const std::optional<QString>& errorText() const { return error_; }
    // The chosen friend once the dialog closed accepted.
    const std::optional<Json>& answer() const { return answer_; }
    bool leavingBlocked() const override { return false; }

    // Refreshes the client's profile and relationships; runs on opening and on "Retry".
    QCoro::Task<void> load();

private:
    void refresh();
    void choose(const Json& relationship);
    QString pick(const char* de, const char* en) const;

    std::shared_ptr<SocialClient> client_;
    bool german_;
    bool loading_ = true;
    std::optional<QString> error_;
    std::optional<Json> answer_;
    int generation_ = 0;

    QProgressBar* progress_ = nullptr;
    QLabel* error_label_ = nullptr;
    QLabel* empty_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowLayout_ = nullptr;
    QPushButton* retry_ = nullptr;
};

}  // namespace thalassix
