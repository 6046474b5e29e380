#pragma once
// Installs the screens that live below the home screen (its hosted section
// pages and the editors its menus open) into a freshly made home screen.

namespace thalassix {

class HomeScreen;

void installScreens(HomeScreen& home);

}  // namespace thalassix
