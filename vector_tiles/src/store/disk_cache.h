#pragma once
// The persistent byte cache: one file per key in one folder, written to a ".tmp" file and then
// renamed over the old one, fresh for 14 days after its last modification, and kept within a
// size budget by a sweep that deletes the oldest files. File work runs on one background thread
// per cache, one operation after the other, so two writes of one key never meet in the same
// ".tmp" file. Used on the user-interface thread; holds no open files between operations.

#include "core/shared_result.h"
#include "logger.h"
#include "store/byte_cache.h"

#include <QDateTime>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace vt {

struct DiskCacheState;

struct DiskCacheOptions {
    // The most that the ".bin" files may hold after a sweep.
    std::int64_t sizeBudget = 128 * 1024 * 1024;
    // How many bytes are written between two sweeps.
    std::int64_t sweepInterval = 8 * 1024 * 1024;
    Logger logger;
    // Wall time against which file ages are measured.
    std::function<QDateTime()> now;
};

class DiskCache final : public ByteCache {
public:
    // Bytes whose file is older than this are stale; exactly this old still counts as fresh.
    static constexpr std::chrono::milliseconds kFreshnessLimit = std::chrono::hours(24 * 14);

    using Options = DiskCacheOptions;

    // The folder is made on the first write when it does not exist.
    explicit DiskCache(QString directory, Options options = {});
    ~DiskCache() override;

    QCoro::Task<std::optional<QByteArray>> get(QString key) override;
    QCoro::Task<std::optional<QByteArray>> getStale(QString key) override;
    QCoro::Task<void> put(QString key, QByteArray bytes) override;

    // Starts a sweep, or joins the one in progress; completes when that sweep has ended.
    QCoro::Task<void> sweep();

    const QString& directory() const;
    // The file that holds a key's bytes.
    QString fileFor(const QString& key) const;
    // Bytes written since the last sweep started.
    std::int64_t bytesSinceSweep() const;

    // The file name stem of a key: 64-bit FNV-1a over its UTF-16 code units, written as a
    // signed number in lower-case hexadecimal and padded with "0" to 16 characters.
    static QString fileStem(const QString& key);

private:
    std::shared_ptr<DiskCacheState> state_;
};

}  // namespace vt
