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

}  // namespace thalassix
