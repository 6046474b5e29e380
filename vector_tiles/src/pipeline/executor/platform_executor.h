#pragma once
// Runs tile preparations off the user-interface thread: a queue ordered by priority (lower
// first), at most two long-lived workers started on demand, and an inline fallback for good when
// no worker can start. Every job is answered exactly once, with a tile or with nullopt.
// Used on the user-interface thread only; needs its event loop.

#include "core/cancellation_token.h"
#include "pipeline/prepared_tile.h"
#include "pipeline/tile_processor.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vt {

// What a worker reports back. Both may be called from any thread.
struct PreparationWorkerReports {
    // One message per input, in order: the tile, or nullopt when preparation failed.
    std::function<void(std::optional<PreparedTilePtr>)> result;
    // Once, when the worker ends for whatever reason.
    std::function<void()> exited;
};

// The executor's channel to one started background worker.
class PreparationWorker {
public:
    virtual ~PreparationWorker() = default;
    virtual void send(PrepareInput input) = 0;
    // Ends the worker; a job it is running is abandoned.
    virtual void terminate() = 0;
};

// Starts one worker; null when none can be started.
using PreparationWorkerFactory = std::function<std::unique_ptr<PreparationWorker>(PreparationWorkerReports)>;

// Background threads named "vector-tile-prepare" that run prepareTileSync.
PreparationWorkerFactory threadWorkerFactory();

class PlatformExecutor {
public:
    static constexpr int kWorkerLimit = 2;

    explicit PlatformExecutor(PreparationWorkerFactory factory = threadWorkerFactory());
    ~PlatformExecutor();
    PlatformExecutor(const PlatformExecutor&) = delete;
    PlatformExecutor& operator=(const PlatformExecutor&) = delete;

    // nullopt: disposed, cancelled before the result was taken, the worker died, or the tile is
    // malformed. Never fails.
    QCoro::Task<std::optional<PreparedTilePtr>> prepare(PrepareInput input, CancellationTokenPtr token, int priority);

    // One-way: every waiting and running job is answered with nullopt.
    void dispose();

    bool isInline() const;
    // Workers alive or starting.
    int liveWorkers() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vt
