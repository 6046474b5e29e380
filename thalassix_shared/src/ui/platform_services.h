#pragma once
// Start-up checks of the platform services the application relies on.

#include <QString>

#include <functional>

namespace thalassix {

// Sets up each platform service in turn: the file dialog, the secure key-value
// store, the known folders and the URL launcher. Each one is attempted on its
// own; a failing one is reported as one line through `report` and the next is
// attempted. Needs the running QApplication.
void registerPlatformServices(const std::function<void(const QString& line)>& report);

// Qt keeps per-user runtime files in the folder XDG_RUNTIME_DIR names, which a desktop session sets;
// without it (a start over ssh or in a virtual display) Qt prints a warning at every start and picks
// a folder itself. Before the application starts this names a folder of the app's own instead: the
// folder "thalassix-runtime-<user id>" in the temporary folder, made by this user, a folder and no
// link, readable by this user only (0700). It changes nothing when the variable is set, and leaves
// it unset (Qt then decides) when that folder cannot be had so. Whether the variable names a folder.
bool provideRuntimeFolder();

}  // namespace thalassix
