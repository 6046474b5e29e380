#pragma once
// The core snapshot as the screens of one window hold it.

#include "core/core_snapshot.h"

namespace thalassix {

// Copies share every row, so handing a new snapshot to the screens copies no
// dive; a snapshot made by one dive's change shares all other rows with the one
// before. It converts from the plain map and reads like one where a screen
// needs the whole map.
using SharedSnapshot = CoreSnapshot;

}  // namespace thalassix
