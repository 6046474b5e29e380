#pragma once
// The home screen's brevets section: the online storage line and the wallet
// page of the logbook shown, one fresh page per owner.

namespace thalassix {

class HomeScreen;

// Sets the brevets section's page on the home screen.
void installWalletSection(HomeScreen& home);

}  // namespace thalassix
