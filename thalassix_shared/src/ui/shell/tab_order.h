#pragma once
// Tab follows what a window shows, from top to bottom: Qt puts every widget made after the
// window was built (a yes/no box of a profile chosen later, a cylinder card, the inputs of a
// block opened later) at the end of the window's tab chain, whatever its place in the form.

class QWidget;

namespace thalassix {

// Puts the tab chain of the window `root` in the order of its layouts, depth first: a widget that
// takes Tab keeps its own parts (a spin box, a text view), a scroll area leads on into its content,
// and the widgets a layout does not place come after those it does. Leaves the chain as it is
// when it already runs so.
void tabInLayoutOrder(QWidget* root);

}  // namespace thalassix
