#pragma once
// How the home screen's import button reaches the import dialog.

namespace thalassix {

class HomeScreen;

// Sets the home screen's import hook: the dialog opens over the home screen with
// its current snapshot, stores through the core operation "import", and the
// home screen stays busy until the dialog closes.
void installImportDialog(HomeScreen& home);

}  // namespace thalassix
