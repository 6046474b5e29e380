#pragma once
// The core snapshot as the screens of one window hold it.

#include "core/json.h"

#include <memory>

namespace thalassix {

// The core snapshot as every screen of one window shares it: copies share one
// immutable map, so handing a new snapshot to the screens copies no dive. It
// converts from and to the map, so it reads and is given like one.
class SharedSnapshot {
public:
    SharedSnapshot() : SharedSnapshot(Json()) {}
    SharedSnapshot(Json data);

    const Json& operator*() const { return *data_; }
    const Json* operator->() const { return data_.get(); }
    operator const Json&() const { return *data_; }
    // The same map, not merely an equal one.
    bool sameAs(const SharedSnapshot& other) const { return data_ == other.data_; }

private:
    // Frees a snapshot that no screen holds any more; a long logbook's on a worker, off the event loop.
    static void release(const Json* data);

    std::shared_ptr<const Json> data_;
};

}  // namespace thalassix
