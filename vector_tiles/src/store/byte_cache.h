#pragma once
// A persistent store of encoded tile bytes by text key. An empty byte string is a valid value:
// it records that the source has no tile there.

#include "core/shared_result.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace vt {

class ByteCache {
public:
    virtual ~ByteCache() = default;

    // The stored bytes while they are fresh. Never fails: an error reads as a missing record.
    virtual QCoro::Task<std::optional<QByteArray>> get(QString key) = 0;
    // The stored bytes whatever their age. Never fails.
    virtual QCoro::Task<std::optional<QByteArray>> getStale(QString key) = 0;
    // Replaces any earlier value. Never fails towards the caller.
    virtual QCoro::Task<void> put(QString key, QByteArray bytes) = 0;
};

using ByteCachePtr = std::shared_ptr<ByteCache>;

// The layer's byte cache as it becomes known: completes with the cache, or with null when there
// is none.
using ByteCacheSource = SharedResult<ByteCachePtr>;

// A source that is already resolved (null: no byte cache).
ByteCacheSource resolvedByteCache(ByteCachePtr cache = nullptr);

}  // namespace vt
