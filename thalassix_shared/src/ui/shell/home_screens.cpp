// Installs the screens below the home screen: each screen adds one call here
// that sets its hooks or its section page on the home screen.

#include "ui/shell/home_screens.h"

#include "ui/import/import_entry.h"
#include "ui/map/map_section.h"
#include "ui/shell/home_screen.h"
#include "ui/social/social_section.h"
#include "ui/wallet/wallet_section.h"

namespace thalassix {

void installScreens(HomeScreen& home) {
    installImportDialog(home);
    installBuddiesScreens(home);
    installWalletSection(home);
    installMapSection(home);
}

}  // namespace thalassix
