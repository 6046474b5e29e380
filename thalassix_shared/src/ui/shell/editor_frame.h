#pragma once
// The frame of the logbook's editing dialogs: a title, a scrolling form, an
// error line, Cancel and Save. While a save runs, both buttons are disabled,
// Save shows a spinner and the dialog cannot be left.

#include "core/json.h"
#include "ui/shell/shared_snapshot.h"
#include "core/strings.h"

#include "ui/shell/guarded_dialog.h"
#include <QPointer>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>

#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace thalassix {

class BusySpinner;
class ContentFit;

// Fresh copies of the rows of one list of the core snapshot; empty when the key is absent.
Json records(const Json& snapshot, const char* key);
// The rows of one list of the shared snapshot, read in place.
inline CoreSnapshot::Rows records(const SharedSnapshot& snapshot, const char* key) { return snapshot.rows(key); }

class EditorFrame : public GuardedDialog {
    Q_OBJECT
public:
    // Stores the payload; completes once it is stored, fails with the error otherwise.
    using SaveCallback = std::function<QCoro::Task<void>(Json payload)>;

    EditorFrame(const QString& title, const Strings& strings, QWidget* parent = nullptr);

    // The form's column: controls added here span the full width and scroll.
    QVBoxLayout* form() const { return form_; }

    bool busy() const { return busy_; }
    void setBusy(bool busy);
    const std::optional<QString>& error() const { return error_; }
    void setError(std::optional<QString> error);
    void setTitle(const QString& title);

    bool leavingBlocked() const override { return busy_; }
    // Wide enough for the form and as tall as its content, within the frame's bounds and the window
    // it opens over (the screen without one). The dialog follows it while its content changes.
    QSize sizeHint() const override;

signals:
    void saveRequested();

protected:
    void showEvent(QShowEvent* event) override;
    const Strings& strings() const { return strings_; }
    // One save: busy while it runs; closes with true once stored, otherwise shows the
    // failure's text and keeps every input. `payload` may fail with a rule error first.
    QCoro::Task<void> submit(std::function<Json()> payload, SaveCallback onSave);
    // Called after every change of the busy state.
    virtual void busyChanged() {}
    // The input whose check failed in this attempt's payload: it takes the focus after the failure.
    void setFailedInput(QWidget* input) { failedInput_ = input; }

private:
    void refreshFrame();
    void restoreFocus();
    // The bounds: 620 by 820, within the window it opens over (less a margin), else the screen.
    QSize bound() const;
    // The size for `width` (0: the width the form asks for), within the bounds.
    QSize fittedSize(int width) const;

    const Strings strings_;
    bool busy_ = false;
    std::optional<QString> error_;
    QPointer<QWidget> focusBeforeBusy_;
    QPointer<QWidget> failedInput_;
    QLabel* title_;
    QScrollArea* scroll_;
    QVBoxLayout* form_;
    QLabel* errorLine_;
    QPushButton* cancel_;
    QPushButton* save_;
    BusySpinner* spinner_;
    ContentFit* fit_;
};

}  // namespace thalassix
