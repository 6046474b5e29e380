/*
 * Stores byte arrays in files named by a hash of their key. Each get, getStale or put goes to a
 * coroutine that works out the path, hands the blocking file work to the state's one-thread pool
 * and resumes with the result. A write that takes the byte count past the interval also starts a
 * sweep, which queues on the same pool. Pool functions get copies of what they need;
 * DiskCacheState itself is touched only by the coroutines. Read errors come back as a miss, write
 * and sweep errors go to the logger.
 */
#include "store/disk_cache.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace vt {

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFnvOffsetBasis = 14695981039346656037ULL;
constexpr std::uint64_t kFnvPrime = 1099511628211ULL;

// Takes in each UTF-16 code unit whole, so the result differs from a hash over the key's bytes. It
// names files that outlive the process: other constants or another order of steps would leave
// existing files unfindable.
std::uint64_t fnv1a(const QString& key) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const QChar unit : key) {
        hash ^= unit.unicode();
        hash *= kFnvPrime;  // unsigned: wraps modulo 2^64
    }
    return hash;
}

fs::path pathOf(const QString& path) { return fs::path(path.toStdU16String()); }

QString messageOf(const std::error_code& error) { return QString::fromStdString(error.message()); }

// An empty file gives an empty array, not nullopt; TileByteLoader relies on the difference.
// readAll() has no failure value of its own, so the error state is checked afterwards.
std::optional<QByteArray> readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    return bytes;
}

std::optional<QByteArray> readFresh(const QString& path, const QDateTime& now) {
    const QFileInfo info(path);
    if (!info.exists() || !info.isFile()) return std::nullopt;
    const QDateTime modified = info.lastModified();
    // The limit is 1,209,600,000 ms: a file of exactly that age passes, one a millisecond older
    // does not. A modification time after `now` gives a negative age and counts as fresh.
    if (!modified.isValid() || modified.msecsTo(now) > DiskCache::kFreshnessLimit.count()) return std::nullopt;
    return readWhole(path);
}

// The error text, or nullopt when the bytes lie under `path`.
std::optional<QString> writeFile(const QString& directory, const QString& path, const QByteArray& bytes) {
    if (!QDir().mkpath(directory)) return QStringLiteral("cannot create the folder ") + directory;
    const QString temporary = path + QStringLiteral(".tmp");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return file.errorString();
    const bool written = file.write(bytes) == bytes.size();
    // Closing flushes what is still buffered, so an error such as a full disk may show only here;
    // hence the check after it.
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        const QString error = file.errorString();
        QFile::remove(temporary);
        return error;
    }
    std::error_code error;
    fs::rename(pathOf(temporary), pathOf(path), error);  // replaces an existing file atomically
    if (error) {
        QFile::remove(temporary);
        return messageOf(error);
    }
    return std::nullopt;
}

// Deletes the oldest ".bin" files until the rest fit the budget; the error text, if any.
std::optional<QString> sweepFiles(const QString& directory, std::int64_t budget) {
    struct Kept {
        fs::path path;
        fs::file_time_type modified;
        std::int64_t size;
    };
    std::vector<Kept> kept;
    std::int64_t total = 0;
    std::error_code error;
    for (auto it = fs::directory_iterator(pathOf(directory), error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const bool isFile = entry.is_regular_file(error);
        if (error) return messageOf(error);
        // Leftover ".tmp" files and folders neither count towards the total nor get deleted.
        if (!isFile || !entry.path().native().ends_with(".bin")) continue;
        const auto modified = entry.last_write_time(error);
        if (error) return messageOf(error);
        const auto size = static_cast<std::int64_t>(entry.file_size(error));
        if (error) return messageOf(error);
        kept.push_back({entry.path(), modified, size});
        total += size;
    }
    if (error) return messageOf(error);
    // With a budget of 100 and files of 60, 50 and 30 from oldest to newest, the total is 140 and
    // the excess 40; removing the 60 brings it to -20, so the loop stops.
    std::int64_t excess = total - budget;
    if (excess <= 0) return std::nullopt;
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.modified < b.modified; });
    for (const auto& file : kept) {
        if (excess <= 0) break;
        std::error_code ignored;
        fs::remove(file.path, ignored);
        excess -= file.size;
    }
    return std::nullopt;
}

}  // namespace

struct DiskCacheState {
    DiskCacheState(QString dir, DiskCache::Options opts) : directory(std::move(dir)), options(std::move(opts)) {
        if (!options.now) options.now = [] { return QDateTime::currentDateTimeUtc(); };
        pool.setMaxThreadCount(1);
    }
    // Blocks until the queued file work has ended. On the pool's own thread it would wait for
    // itself, so the functions queued there must not hold the state.
    ~DiskCacheState() { pool.waitForDone(); }

    QString fileFor(const QString& key) const {
        return QDir(directory).filePath(DiskCache::fileStem(key) + QStringLiteral(".bin"));
    }

    QString directory;
    DiskCache::Options options;
    QThreadPool pool;
    std::int64_t bytesSinceSweep = 0;
    std::optional<SharedResult<bool>> pendingSweep;
};

// The coroutines below keep the state alive, so a cache dropped mid-operation is no harm.
namespace {

using CacheStatePtr = std::shared_ptr<DiskCacheState>;

QCoro::Task<void> runSweep(CacheStatePtr state, SharedResult<bool> done) {
    const QString directory = state->directory;
    const std::int64_t budget = state->options.sizeBudget;
    std::optional<QString> error;
    try {
        auto sweeping = QtConcurrent::run(&state->pool, [directory, budget] { return sweepFiles(directory, budget); });
        error = co_await std::move(sweeping);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    if (error) state->options.logger.log(QStringLiteral("disk cache sweep failed: ") + *error);
    // Cleared before the waiters are told, so that one of them asking for another sweep starts a
    // new one instead of joining this finished one.
    state->pendingSweep.reset();
    done.setValue(true);
}

SharedResult<bool> startSweep(const CacheStatePtr& state) {
    if (state->pendingSweep) return *state->pendingSweep;
    SharedResult<bool> done;
    // Stored before runSweep, which starts executing inside the call and clears the field at its
    // end; stored afterwards, it could outlast the sweep and block later ones.
    state->pendingSweep = done;
    runSweep(state, done);
    return done;
}

QCoro::Task<void> awaitSweep(SharedResult<bool> done) { co_await done; }

QCoro::Task<std::optional<QByteArray>> readFrom(CacheStatePtr state, QString key, bool freshOnly) {
    const QString path = state->fileFor(key);
    // Taken at the request, so time spent waiting in the queue does not make a file stale.
    const QDateTime now = state->options.now();
    std::optional<QByteArray> bytes;
    try {
        auto reading = QtConcurrent::run(
            &state->pool, [path, now, freshOnly] { return freshOnly ? readFresh(path, now) : readWhole(path); });
        bytes = co_await std::move(reading);
    } catch (...) {
        bytes.reset();
    }
    co_return bytes;
}

QCoro::Task<void> writeTo(CacheStatePtr state, QString key, QByteArray bytes) {
    const QString directory = state->directory;
    const QString path = state->fileFor(key);
    std::optional<QString> error;
    try {
        auto writing =
            QtConcurrent::run(&state->pool, [directory, path, bytes] { return writeFile(directory, path, bytes); });
        error = co_await std::move(writing);
    } catch (...) {
        error = describeError(std::current_exception());
    }
    if (error) {
        state->options.logger.log(QStringLiteral("disk cache write failed: ") + *error);
        co_return;
    }
    state->bytesSinceSweep += bytes.size();
    // With the default interval of 8,388,608 bytes, a count of exactly that starts no sweep; one
    // byte more does. The write completes without waiting for the sweep.
    if (state->bytesSinceSweep > state->options.sweepInterval) {
        state->bytesSinceSweep = 0;
        startSweep(state);
    }
}

}  // namespace

DiskCache::DiskCache(QString directory, Options options)
    : state_(std::make_shared<DiskCacheState>(std::move(directory), std::move(options))) {}

DiskCache::~DiskCache() = default;

QCoro::Task<std::optional<QByteArray>> DiskCache::get(QString key) { return readFrom(state_, std::move(key), true); }

QCoro::Task<std::optional<QByteArray>> DiskCache::getStale(QString key) {
    return readFrom(state_, std::move(key), false);
}

QCoro::Task<void> DiskCache::put(QString key, QByteArray bytes) {
    return writeTo(state_, std::move(key), std::move(bytes));
}

QCoro::Task<void> DiskCache::sweep() { return awaitSweep(startSweep(state_)); }

const QString& DiskCache::directory() const { return state_->directory; }

QString DiskCache::fileFor(const QString& key) const { return state_->fileFor(key); }

std::int64_t DiskCache::bytesSinceSweep() const { return state_->bytesSinceSweep; }

QString DiskCache::fileStem(const QString& key) {
    const std::uint64_t hash = fnv1a(key);
    // Read as a signed number: the top bit set means a "-" before the magnitude.
    const bool negative = (hash >> 63) != 0;
    const std::uint64_t magnitude = negative ? 0 - hash : hash;
    QString text = QString::number(magnitude, 16);
    if (negative) text.prepend(QLatin1Char('-'));
    // Padding goes in front of the sign: a hash of 2^64 - 1 has magnitude 1 and gives
    // "00000000000000-1". A 16-digit magnitude with a sign makes 17 characters, which
    // rightJustified leaves uncut.
    return text.rightJustified(16, QLatin1Char('0'));
}

}  // namespace vt
