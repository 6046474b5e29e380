/*
 * Queues tile preparations and feeds them to background threads, one job per worker at a time. A
 * submitted job enters the queue, dispatch starts workers and hands jobs to idle ones, and a
 * worker's report returns through the mailbox as a queued call that answers the job and dispatches
 * again. The queue and worker lists are touched only on the executor's thread; the threads share
 * just an inbox and the mailbox, each behind its own mutex. Answering a job can run the awaiting
 * code, which may call back in, so methods keep Impl alive and recheck its flags.
 */
#include "pipeline/executor/platform_executor.h"

#include "core/shared_result.h"

#include <QObject>
#include <QTimer>
#include <QCoro/QCoroTimer>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

namespace {

using Outcome = std::optional<PreparedTilePtr>;

// Every exception becomes nullopt here, because one that left the detached thread's function would
// end the whole process.
std::optional<PreparedTilePtr> prepareOrAbsent(PrepareInput input) {
    try {
        return std::make_shared<const PreparedTile>(prepareTileSync(std::move(input)));
    } catch (...) {
        return std::nullopt;
    }
}

// A detached thread with an inbox; the state outlives whichever side lets go last.
class ThreadWorker : public PreparationWorker {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<PrepareInput> inbox;
        bool closed = false;
        PreparationWorkerReports reports;
    };

    explicit ThreadWorker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~ThreadWorker() override { terminate(); }

    static void main(std::shared_ptr<Shared> shared) {
        pthread_setname_np(pthread_self(), "vector-tile-pre");  // the kernel keeps 15 characters
        for (;;) {
            PrepareInput input;
            {
                std::unique_lock lock(shared->mutex);
                // The predicate covers spurious wakes and a send or terminate that came before the
                // wait began. Closing is tested before the inbox, so inputs still queued at that
                // point are not prepared.
                shared->wake.wait(lock, [&] { return shared->closed || !shared->inbox.empty(); });
                if (shared->closed) break;
                input = std::move(shared->inbox.front());
                shared->inbox.pop_front();
            }
            // Runs with the mutex released, so send and terminate never wait for a preparation to
            // finish.
            auto result = prepareOrAbsent(std::move(input));
            shared->reports.result(std::move(result));
        }
        shared->reports.exited();
    }

    void send(PrepareInput input) override {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->closed) return;
            shared_->inbox.push_back(std::move(input));
        }
        shared_->wake.notify_one();
    }

    // May run twice, from Worker::dispose and again from the destructor; the second call changes
    // nothing. The thread notices the flag only when it next returns to the wait.
    void terminate() override {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->closed = true;
            shared_->inbox.clear();
        }
        shared_->wake.notify_one();
    }

private:
    std::shared_ptr<Shared> shared_;
};

// Hands functions from any thread to the executor's thread, until the executor goes away.
struct Mailbox {
    std::mutex mutex;
    QObject* target = nullptr;

    void post(std::function<void()> fn) {
        // Held across the check and the post, so ~Impl cannot clear the target and destroy the
        // object in between. The queued connection means fn itself never runs under this lock.
        std::lock_guard lock(mutex);
        if (target) QMetaObject::invokeMethod(target, std::move(fn), Qt::QueuedConnection);
    }
};

}  // namespace

PreparationWorkerFactory threadWorkerFactory() {
    return [](PreparationWorkerReports reports) -> std::unique_ptr<PreparationWorker> {
        auto shared = std::make_shared<ThreadWorker::Shared>();
        shared->reports = std::move(reports);
        try {
            std::thread(ThreadWorker::main, shared).detach();
        } catch (const std::system_error&) {
            return nullptr;
        }
        return std::make_unique<ThreadWorker>(shared);
    };
}

struct PlatformExecutor::Impl : std::enable_shared_from_this<PlatformExecutor::Impl> {
    struct Job {
        PrepareInput input;
        int priority = 0;
        CancellationTokenPtr token;
        SharedResult<Outcome> result;
    };
    using JobPtr = std::shared_ptr<Job>;

    struct Worker {
        std::unique_ptr<PreparationWorker> channel;
        JobPtr current;
        bool disposed = false;
        bool exited = false;

        // Setting the flag and emptying current come before the answer, so code run by that answer
        // sees the worker as ended and cannot end it twice.
        void dispose() {
            if (disposed) return;
            disposed = true;
            if (auto job = std::exchange(current, nullptr)) complete(job, std::nullopt);
            if (channel) channel->terminate();
        }
    };
    using WorkerPtr = std::shared_ptr<Worker>;

    explicit Impl(PreparationWorkerFactory f) : factory(std::move(f)), mailbox(std::make_shared<Mailbox>()) {
        mailbox->target = &context;
    }

    // Clearing the target first makes late reports from threads do nothing. Only workers still
    // starting are ended here, since dispose() has already ended those in the workers list.
    ~Impl() {
        {
            std::lock_guard lock(mailbox->mutex);
            mailbox->target = nullptr;
        }
        for (auto& worker : starting) worker->dispose();
    }

    static void complete(const JobPtr& job, Outcome value) { job->result.setValue(std::move(value)); }

    SharedResult<Outcome> submit(PrepareInput input, CancellationTokenPtr token, int priority) {
        auto job = std::make_shared<Job>();
        job->input = std::move(input);
        job->priority = priority;
        job->token = token ? std::move(token) : CancellationToken::none();
        auto result = job->result;
        if (disposed) {
            complete(job, std::nullopt);
            return result;
        }
        // Finds the first job with a larger priority number, so equal priorities stay first come,
        // first served. With 1, 2, 2, 5 queued, a new 2 goes in just before the 5.
        const auto at = std::upper_bound(queue.begin(), queue.end(), priority,
                                         [](int p, const JobPtr& j) { return p < j->priority; });
        queue.insert(at, job);
        dispatch();
        return result;
    }

    // Takes the first job that is not cancelled and answers the cancelled ones it passes. Null can
    // therefore come back even when the queue held jobs at the start.
    JobPtr nextJob() {
        while (!queue.empty()) {
            auto job = queue.front();
            queue.pop_front();
            if (!job->token->isCancelled()) return job;
            complete(job, std::nullopt);
        }
        return nullptr;
    }

    void dispatch() {
        // Keeps Impl alive to the end of the call, as an answer given below may run code that
        // destroys the executor.
        auto self = shared_from_this();
        if (disposed) return;
        if (inlineMode) {
            drainInline(self);
            return;
        }
        // Starts at most one worker per call, and live already counts those still starting. For a
        // single job, submit raises live to 1; when that worker is ready, the job is still queued,
        // so this step raises live to 2 before the job is handed out.
        if (live < kWorkerLimit && !queue.empty()) {
            ++live;
            spawn();
        }
        // Iterates over a copy because answering cancelled jobs in nextJob can change the workers
        // list.
        const auto snapshot = workers;
        for (const auto& worker : snapshot) {
            if (disposed || inlineMode) return;
            if (worker->current || worker->disposed) continue;
            auto job = nextJob();
            if (!job) return;
            if (worker->disposed) {
                // Answering a cancelled job above ran code that ended this worker.
                queue.push_front(job);
                continue;
            }
            worker->current = job;
            worker->channel->send(job->input);
        }
    }

    // The reports hold weak pointers: the channel may keep them, and strong ones would form a
    // cycle from worker to channel and back.
    void spawn() {
        auto worker = std::make_shared<Worker>();
        std::weak_ptr<Impl> weakSelf = weak_from_this();
        std::weak_ptr<Worker> weakWorker = worker;
        PreparationWorkerReports reports;
        auto box = mailbox;
        // Called on the worker's thread, so it only posts; the pointers are locked and the
        // worker's state is touched on the executor's thread.
        reports.result = [box, weakSelf, weakWorker](Outcome message) {
            box->post([weakSelf, weakWorker, message = std::move(message)] {
                auto self = weakSelf.lock();
                auto w = weakWorker.lock();
                if (self && w) self->onResult(w, message);
            });
        };
        reports.exited = [box, weakSelf, weakWorker] {
            box->post([weakSelf, weakWorker] {
                auto self = weakSelf.lock();
                auto w = weakWorker.lock();
                if (self && w) self->onExit(w);
            });
        };
        try {
            worker->channel = factory(std::move(reports));
        } catch (...) {
            worker->channel = nullptr;
        }
        const bool started = worker->channel != nullptr;
        if (started) starting.push_back(worker);
        // The start completes on a later turn, like a handshake with the new thread.
        QTimer::singleShot(0, &context, [weakSelf, worker, started] {
            if (auto self = weakSelf.lock()) self->onWorkerReady(started ? worker : nullptr);
        });
    }

    void onWorkerReady(WorkerPtr worker) {
        auto self = shared_from_this();
        if (worker) std::erase(starting, worker);
        // Covers both a start that failed and a thread that ended before this turn; either way its
        // place in live is released.
        if (!worker || worker->exited) {
            if (worker) worker->dispose();
            --live;
            // Falls back to inline work only when no ready worker remains to serve the queue.
            if (workers.empty() && !disposed) {
                inlineMode = true;
                drainInline(self);
            }
            return;
        }
        // The executor was disposed or went inline while this worker was starting, so it is ended
        // without receiving a job.
        if (disposed || inlineMode) {
            worker->dispose();
            return;
        }
        workers.push_back(worker);
        dispatch();
    }

    void onResult(const WorkerPtr& worker, const Outcome& message) {
        auto self = shared_from_this();
        // Emptied before answering, so the worker counts as idle for the dispatch below. If the
        // worker was disposed meanwhile, its job was already answered and this is null.
        auto job = std::exchange(worker->current, nullptr);
        if (job && !job->result.isReady()) {
            // A job cancelled while it ran gets nullopt even though its tile was finished.
            if (worker->disposed || !message || job->token->isCancelled()) {
                complete(job, std::nullopt);
            } else {
                complete(job, message);
            }
        }
        if (!worker->disposed) dispatch();
    }

    void onExit(const WorkerPtr& worker) {
        auto self = shared_from_this();
        // Terminating a worker also makes its thread report an exit; that expected report stops
        // here.
        if (worker->disposed) return;
        worker->exited = true;
        // A starting worker is only marked as exited; onWorkerReady reads the mark and does the
        // cleanup.
        if (std::find(workers.begin(), workers.end(), worker) == workers.end()) return;  // still starting
        if (auto job = std::exchange(worker->current, nullptr)) complete(job, std::nullopt);
        onWorkerDied(worker);
    }

    // Releases the dead worker's place before dispatching, so waiting jobs can bring up a
    // replacement: live falls from 2 to 1 and may rise to 2 again.
    void onWorkerDied(const WorkerPtr& worker) {
        if (disposed) return;
        std::erase(workers, worker);
        --live;
        worker->dispose();
        dispatch();
    }

    // Takes self by value so that the coroutine frame owns Impl across each pause. One loop runs
    // at a time; jobs submitted meanwhile are picked up by its while condition.
    static QCoro::Task<void> drainInline(std::shared_ptr<Impl> self) {
        if (self->draining) co_return;
        self->draining = true;
        try {
            while (!self->queue.empty() && !self->disposed) {
                auto job = self->nextJob();
                if (!job) break;
                // Returns to the event loop before each job, so a long queue does not hold up the
                // user interface from start to end.
                auto pause = QCoro::sleepFor(std::chrono::milliseconds(0));
                co_await std::move(pause);
                Outcome outcome;
                // Checked again after the pause. The job has left the queue by then, so dispose()
                // cannot answer it; this loop does, with an empty outcome.
                if (!job->token->isCancelled() && !self->disposed) outcome = prepareOrAbsent(job->input);
                complete(job, std::move(outcome));
            }
        } catch (...) {}
        self->draining = false;
    }

    void dispose() {
        auto self = shared_from_this();
        if (disposed) return;
        disposed = true;
        // Both lists are moved to locals first, so answers that submit or dispose again cannot
        // disturb the loops below. Workers still starting are ended later by onWorkerReady or
        // ~Impl.
        auto waiting = std::move(queue);
        queue.clear();
        auto running = std::move(workers);
        workers.clear();
        for (auto& job : waiting) complete(job, std::nullopt);
        for (auto& worker : running) worker->dispose();
    }

    PreparationWorkerFactory factory;
    QObject context;
    std::shared_ptr<Mailbox> mailbox;
    std::deque<JobPtr> queue;
    std::vector<WorkerPtr> workers;
    std::vector<WorkerPtr> starting;  // started, their start not yet taken in
    int live = 0;
    bool disposed = false;
    bool inlineMode = false;
    bool draining = false;
};

PlatformExecutor::PlatformExecutor(PreparationWorkerFactory factory)
    : impl_(std::make_shared<Impl>(std::move(factory))) {}

PlatformExecutor::~PlatformExecutor() { impl_->dispose(); }

QCoro::Task<std::optional<PreparedTilePtr>> PlatformExecutor::prepare(PrepareInput input, CancellationTokenPtr token,
                                                                      int priority) {
    // Past this call only the local result is used, so the executor may be destroyed while a
    // caller is still waiting.
    auto result = impl_->submit(std::move(input), std::move(token), priority);
    co_return co_await result;
}

void PlatformExecutor::dispose() { impl_->dispose(); }

bool PlatformExecutor::isInline() const { return impl_->inlineMode; }

int PlatformExecutor::liveWorkers() const { return impl_->live; }

}  // namespace vt
