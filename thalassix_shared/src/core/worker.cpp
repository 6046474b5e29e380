/*
 * Supplies one thread pool, created on first use and kept for later calls, and a heap trim that
 * acts only under glibc.
 */
#include "core/worker.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace thalassix {

QThreadPool* dataPool() {
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

void returnFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace thalassix
