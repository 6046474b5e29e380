// The shared core snapshot: freeing the map of a long logbook takes as long as
// building it, so the last holder of an old snapshot hands it to a worker.

#include "ui/shell/shared_snapshot.h"

#include "core/worker.h"

namespace thalassix {
namespace {

// Below this many dives a snapshot is freed where it is let go.
constexpr std::size_t kReleasedInWorker = 500;

std::size_t snapshotDiveCount(const Json& data) {
    if (!data.is_object()) return 0;
    const auto dives = data.find("dives");
    return dives != data.end() && dives->is_array() ? dives->size() : 0;
}

}  // namespace

SharedSnapshot::SharedSnapshot(Json data) : data_(new Json(std::move(data)), &SharedSnapshot::release) {}

void SharedSnapshot::release(const Json* data) {
    if (snapshotDiveCount(*data) < kReleasedInWorker) {
        delete data;
        return;
    }
    // Nobody else refers to it: the worker owns it alone.
    dataPool()->start([data] { delete data; });
}

}  // namespace thalassix
