// Installs the screens below the home screen: each screen adds one call here
// that sets its hooks or its section page on the home screen.

#include "ui/shell/home_screens.h"

#include "ui/map/map_section.h"
#include "ui/shell/home_screen.h"

namespace thalassix {

void installScreens(HomeScreen& home) {
    installMapSection(home);
}

}  // namespace thalassix
