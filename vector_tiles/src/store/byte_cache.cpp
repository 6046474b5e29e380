/*
 * Wraps a cache pointer, null included, in an already completed shared result.
 */
#include "store/byte_cache.h"

namespace vt {

ByteCacheSource resolvedByteCache(ByteCachePtr cache) {
    ByteCacheSource source;
    source.setValue(std::move(cache));
    return source;
}

}  // namespace vt
