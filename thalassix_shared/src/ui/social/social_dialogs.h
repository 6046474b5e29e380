#pragma once
// The buddies dialogs: sharing one completed dive (or stopping it) from the
// preview the service confirmed, finding a contact by friend code, and the
// display name. The share dialog sends its change itself; the other two only
// answer what the buddies page then sends.

#include "core/json.h"
#include "social/social_pending.h"
#include "ui/shell/guarded_dialog.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace thalassix {

class SocialClient;

// The trimmed display name when it holds 1 to 80 UTF-16 units and no control character; none otherwise.
std::optional<QString> checkedDisplayName(const QString& text);

// True when the place has finite numeric `latitude` (|·| ≤ 90) and `longitude` (|·| ≤ 180).
bool validCoordinates(const std::optional<Json>& place);

class DiveShareDialog : public GuardedDialog {
    Q_OBJECT
public:
    using PreviewLoader = std::function<QCoro::Task<Json>()>;

    // Opens busy and loads the preview at once. Closes accepted once the service took a change.
    DiveShareDialog(std::shared_ptr<SocialClient> client, QString diveId, PreviewLoader loadPreview,
                    std::optional<Json> place, bool german, QWidget* parent = nullptr);

    bool busy() const { return busy_; }
    const std::optional<Json>& preview() const { return preview_; }
    const std::optional<QString>& errorText() const { return error_; }
    const std::optional<SocialIntent>& pendingIntent() const { return pending_; }
    bool leavingBlocked() const override { return busy_; }

    QCoro::Task<void> load();
    QCoro::Task<void> act(bool share);

private:
    void refresh();
    QString pick(const char* de, const char* en) const;

    std::shared_ptr<SocialClient> client_;
    QString diveId_;
    PreviewLoader loadPreview_;
    std::optional<Json> place_;
    bool german_;
    std::optional<Json> preview_;
    bool busy_ = true;
    std::optional<QString> error_;
    std::optional<SocialIntent> pending_;

    QProgressBar* progress_;
    QLabel* previewLabel_;
    QLabel* sharedNote_;
    QCheckBox* coordinates_;
    QLabel* coordinatesText_;
    QLabel* pendingNote_;
    QLabel* errorLabel_;
    QPushButton* close_;
    QPushButton* reload_;
    QPushButton* stop_;
    QPushButton* share_;
};

class LookupDialog : public QDialog {
    Q_OBJECT
public:
    LookupDialog(std::shared_ptr<SocialClient> client, bool german, QWidget* parent = nullptr);

    // The invitation, once "Send request" closed the dialog.
    const std::optional<SocialIntent>& answer() const { return answer_; }
    const std::optional<Json>& contact() const { return contact_; }
    bool busy() const { return busy_; }

    QCoro::Task<void> search();

private:
    void refresh();
    void edited();
    QString pick(const char* de, const char* en) const;

    std::shared_ptr<SocialClient> client_;
    bool german_;
    std::optional<Json> contact_;
    std::optional<QString> error_;
    std::optional<SocialIntent> answer_;
    bool busy_ = false;
    int generation_ = 0;

    QLineEdit* field_;
    QLabel* counter_;
    QProgressBar* progress_;
    QLabel* errorLabel_;
    QLabel* contactName_;
    QLabel* contactId_;
    QLabel* note_;
    QPushButton* check_;
    QPushButton* send_;
};

class ProfileDialog : public QDialog {
    Q_OBJECT
public:
    ProfileDialog(const QString& currentName, bool german, QWidget* parent = nullptr);

    // The trimmed name, once "Save" accepted it.
    const std::optional<QString>& answer() const { return answer_; }

private:
    void save();

    bool german_;
    std::optional<QString> answer_;
    QLineEdit* field_;
    QLabel* counter_;
    QLabel* errorLabel_;
};

}  // namespace thalassix
