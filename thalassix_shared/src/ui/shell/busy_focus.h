#pragma once
// The keyboard through a busy spell: a screen that disables its controls while its work runs
// would otherwise see Qt hand the keyboard on along the tab chain (to a link below, or to
// nothing), where the next key goes astray.

#include <QPointer>
#include <QWidget>

namespace thalassix {

class BusyFocus {
public:
    // Before the controls are disabled: remembers which widget within `holder` has the keyboard,
    // and lets `holder` keep it meanwhile.
    void hold(QWidget* holder);
    // Once they are enabled again: the keyboard goes to `target` (its text all selected when
    // `selectText`, so that typing replaces it), or without one back where it was.
    void release(QWidget* target = nullptr, bool selectText = false);

private:
    QPointer<QWidget> holder_;
    QPointer<QWidget> before_;
};

}  // namespace thalassix
