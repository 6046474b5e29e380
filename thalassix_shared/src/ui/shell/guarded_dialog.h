#pragma once
// A modal dialog that cannot be left (escape, the close button, reject) while
// its work runs; the editors, the conflict dialog and the map and wallet
// dialogs build on it.

#include <QDialog>
#include <QCoro/QCoroTask>

namespace thalassix {

class GuardedDialog : public QDialog {
    Q_OBJECT
public:
    explicit GuardedDialog(QWidget* parent = nullptr);

    // While true, the dialog stays open whatever the user does to leave it.
    virtual bool leavingBlocked() const = 0;

    void reject() override;

protected:
    // Tab and Shift+Tab follow the dialog's layouts, also through the parts it made later.
    bool focusNextPrevChild(bool next) override;
    // The keyboard stays with the dialog while it is open (see keepKeyboardWithOpenDialogs).
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

// Return and Enter press the button that has the keyboard in `dialog`, as its focus ring shows and
// as Space does; in a field they stay the field's (and the dialog's default button's). Guarded
// dialogs do so by themselves.
void pressFocusedButtonOnReturn(QDialog* dialog);

// Gives the keyboard to the first text input within `form` (in tab order) unless one there has it
// already: an editor opens ready for typing, and Enter does not save the empty form.
void focusFirstInput(QWidget* form);

// Waits until the dialog finished (its result) or went away before it could (rejected), so that
// a dialog removed with its owner never leaves a caller waiting, nor its wait behind. The wait
// resumes on a later turn of the event loop, never inside a destructor. Asked before the dialog opens.
QCoro::Task<int> dialogFinished(QDialog* dialog);

}  // namespace thalassix
