#pragma once
// Hosts the map page in the home screen's map section.

namespace thalassix {

class HomeScreen;

void installMapSection(HomeScreen& home);

}  // namespace thalassix
