#pragma once
// Dialogs that only show, ask or pick close on a click beside them, as the close button or Escape
// would; while a dialog is open the keyboard stays with it, also after a click on the window it
// sits over.

class QDialog;

namespace thalassix {

// Opens `dialog` over its window, in place of `open()`. A veil over that window takes every click
// and wheel turn meant for it: a click closes the dialog through `reject()` (which a guarded
// dialog refuses while its work runs; the dialog then takes the keyboard back). The veil goes with
// the dialog.
void openClosingBeside(QDialog* dialog);

// From now on, when a window under an open dialog becomes the active one (a click on it, the window
// manager), the dialog over it is made active again, so Escape and every other key reach it.
// Installed once; opening any guarded dialog installs it.
void keepKeyboardWithOpenDialogs();

}  // namespace thalassix
