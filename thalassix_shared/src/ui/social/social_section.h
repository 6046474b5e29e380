#pragma once
// Hooks the buddies page into the home screen's buddies section and the share
// dialog into the logbook's dive menu.

namespace thalassix {

class HomeScreen;

void installBuddiesScreens(HomeScreen& home);

}  // namespace thalassix
