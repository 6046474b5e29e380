#pragma once
// The frame of the logbook's editing dialogs: a title, a scrolling form, an
// error line, Cancel and Save. While a save runs, both buttons are disabled,
// Save shows a spinner and the dialog cannot be left.

#include "core/json.h"
#include "core/strings.h"

#include "ui/shell/guarded_dialog.h"
#include <QString>

#include <optional>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace thalassix {

class BusySpinner;

// Fresh copies of the rows of one list of the core snapshot; empty when the key is absent.
Json records(const Json& snapshot, const char* key);

class EditorFrame : public GuardedDialog {
    Q_OBJECT
public:
    EditorFrame(const QString& title, const Strings& strings, QWidget* parent = nullptr);

    // The form's column: controls added here span the full width and scroll.
    QVBoxLayout* form() const { return form_; }

    bool busy() const { return busy_; }
    void setBusy(bool busy);
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> error);
    void setTitle(const QString& title);

    bool leavingBlocked() const override { return busy_; }

signals:
    void saveRequested();

protected:
    const Strings& strings() const { return strings_; }

private:
    void refreshFrame();

    const Strings strings_;
    bool busy_ = false;
    std::optional<QString> error_;
    QLabel* title_;
    QVBoxLayout* form_;
    QLabel* errorLine_;
    QPushButton* cancel_;
    QPushButton* save_;
    BusySpinner* spinner_;
};

}  // namespace thalassix
