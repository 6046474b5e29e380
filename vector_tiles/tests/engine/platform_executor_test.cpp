// The preparation executor with scripted workers (injected factory) and with its real threads.

#include "pipeline/executor/platform_executor.h"

#include "engine_test_support.h"
#include "mvt_encoder.h"
#include "pmtiles_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>

using vttest::start;

namespace {

using Outcome = std::optional<vt::PreparedTilePtr>;

// Workers that record what they are sent; the test answers or kills them.
struct Script {
    // Holds each input until the test calls reply(), unless autoReply is set. That lets a test
    // keep a worker busy for as long as it needs to look at the queue behind it.
    struct Fake : vt::PreparationWorker {
        vt::PreparationWorkerReports reports;
        std::vector<vt::PrepareInput> received;
        // Read on each send(). When it is set, the result is reported from inside send(), before
        // that call returns to the executor.
        bool autoReply = false;
        bool terminated = false;
        void send(vt::PrepareInput input) override {
            received.push_back(input);
            if (autoReply) reply();
        }
        // Sets the flag and nothing else, so reply() still works on a terminated fake. The dispose
        // test needs this to deliver a late result.
        void terminate() override { terminated = true; }
        // Answers the input received last and does not remove it. At least one input must have
        // arrived, because back() on an empty vector is undefined. The tile's key is copied from
        // the input, so a test can tell which job a result belongs to.
        void reply() {
            const auto& in = received.back();
            reports.result(std::make_shared<const vt::PreparedTile>(
                vt::TileKey(in.z, in.x, in.y), std::vector<std::pair<QString, vt::PreparedSourceLayer>>{}, 128));
        }
    };

    // The executor's handle; the fake itself stays with the script so tests can look at it later.
    struct Handle : vt::PreparationWorker {
        // Forwards each call to the shared fake. When the executor destroys this handle, only its
        // share goes away and the recorded inputs and flags stay readable.
        explicit Handle(std::shared_ptr<Fake> f) : fake(std::move(f)) {}
        void send(vt::PrepareInput input) override { fake->send(std::move(input)); }
        void terminate() override { fake->terminate(); }
        std::shared_ptr<Fake> fake;
    };

    // The returned function captures this, so the script has to outlive the executor that holds
    // it. The tests declare the script first for that reason.
    vt::PreparationWorkerFactory factory() {
        return [this](vt::PreparationWorkerReports reports) -> std::unique_ptr<vt::PreparationWorker> {
            ++starts;
            // A null worker is how a failed start looks to the executor. The attempt has been
            // counted by then, so starts can be larger than workers.size().
            if (failStarts) return nullptr;
            auto fake = std::make_shared<Fake>();
            fake->reports = std::move(reports);
            // Copied once at creation. Changing Script::autoReply later affects only workers
            // started afterwards; those already running have to be switched one by one.
            fake->autoReply = autoReply;
            workers.push_back(fake.get());
            owned.push_back(fake);
            return std::make_unique<Handle>(fake);
        };
    }

    // Lists the inputs grouped by worker in start order, not in the order of time. If worker 0 got
    // jobs 1 and 4 and worker 1 got job 2 in between, the result is {1, 4, 2}.
    std::vector<std::int64_t> sentOrder() const {
        std::vector<std::int64_t> out;
        for (auto* w : workers)
            for (const auto& in : w->received) out.push_back(in.z);
        return out;
    }

    int starts = 0;
    bool failStarts = false;
    bool autoReply = false;
    std::vector<Fake*> workers;
    // Keeps the fakes alive for the raw pointers in workers, which has the same indexes.
    std::vector<std::shared_ptr<Fake>> owned;
};

// z doubles as the job's number: it comes back in PreparedTile::key and in sentOrder().
vt::PrepareInput inputFor(std::int64_t z, QByteArray bytes = {}) { return {z, 0, 0, std::move(bytes), {}}; }

bool done(const std::shared_ptr<vttest::Started<Outcome>>& slot) { return slot->done; }
// There are two levels of optional here: the outer one says that the task delivered a value, the
// inner one whether that value is a tile.
bool gotTile(const std::shared_ptr<vttest::Started<Outcome>>& slot) {
    return slot->done && slot->value && slot->value->has_value();
}
// An unfinished job is not absent. The task must have completed and delivered an empty inner
// optional.
bool gotAbsent(const std::shared_ptr<vttest::Started<Outcome>>& slot) {
    return slot->done && slot->value && !slot->value->has_value();
}

}  // namespace

TEST(PlatformExecutor, TwoWorkersTakeJobsInPriorityOrder) {
    Script script;
    vt::PlatformExecutor executor(script.factory());
    // A shuffled 0 to 9, also used as z, so the z values that reach the workers can be read
    // directly as priorities.
    const std::vector<int> priorities = {5, 3, 9, 1, 7, 0, 8, 2, 6, 4};
    std::vector<std::shared_ptr<vttest::Started<Outcome>>> jobs;
    for (int p : priorities) {
        auto task = executor.prepare(inputFor(p), vt::CancellationToken::create(), p);
        jobs.push_back(start(std::move(task)));
    }
    // Both workers start during the prepare calls, but no job is sent until the event loop turns.
    // By then all ten jobs are queued, so the first two sent are 0 and 1 and not 5 and 3, which
    // were queued first.
    EXPECT_EQ(executor.liveWorkers(), 2);
    EXPECT_EQ(script.starts, 2);
    ASSERT_TRUE(thxtest::waitUntil([&] { return script.sentOrder().size() == 2; }));
    EXPECT_EQ(script.sentOrder(), (std::vector<std::int64_t>{0, 1}));
    // From now on the workers answer at once; the queue drains lowest first.
    for (auto* w : script.workers) w->autoReply = true;
    // Answers the held jobs 0 and 1. autoReply had to be set before this, or the next job sent to
    // each worker would be left waiting for another reply().
    for (auto* w : script.workers) w->reply();
    ASSERT_TRUE(thxtest::waitUntil([&] { return std::all_of(jobs.begin(), jobs.end(), gotTile); }));
    std::vector<std::int64_t> perWorkerSorted;
    for (auto* w : script.workers) {
        std::vector<std::int64_t> order;
        for (const auto& in : w->received) order.push_back(in.z);
        // How the jobs are split between the two workers is left open. A queue drained lowest
        // first still gives each worker a rising sequence, so each list is checked alone.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
    // Results have to reach the job that asked for them: jobs[0] was queued with priority 5 and
    // must hold the tile with z 5.
    for (std::size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ((**jobs[i]->value)->key.z, priorities[i]);
    EXPECT_EQ(script.starts, 2);  // workers live on when the queue is empty
}

TEST(PlatformExecutor, CancelledJobsCompleteAbsent) {
    Script script;
    vt::PlatformExecutor executor(script.factory());
    auto runningToken = vt::CancellationToken::create();
    auto queuedToken = vt::CancellationToken::create();
    auto t1 = executor.prepare(inputFor(1), runningToken, 1);
    auto running = start(std::move(t1));
    auto t2 = executor.prepare(inputFor(2), vt::CancellationToken::create(), 2);
    auto other = start(std::move(t2));
    // Both workers now hold a job, so jobs 3 and 4 have to stay in the queue. Without this wait,
    // job 3 would not be certain to be cancelled while queued.
    ASSERT_TRUE(thxtest::waitUntil([&] { return script.sentOrder().size() == 2; }));
    auto t3 = executor.prepare(inputFor(3), queuedToken, 3);
    auto queued = start(std::move(t3));
    auto t4 = executor.prepare(inputFor(4), vt::CancellationToken::create(), 4);
    auto after = start(std::move(t4));
    queuedToken->cancel();
    runningToken->cancel();
    EXPECT_FALSE(done(running));  // a running job waits for its result
    // The reply carries a tile, but the token of job 1 is cancelled, so the job ends absent. It
    // also frees worker 0, which passes over job 3 and takes job 4.
    script.workers[0]->reply();
    ASSERT_TRUE(thxtest::waitUntil([&] { return done(running) && done(queued); }));
    EXPECT_TRUE(gotAbsent(running));
    EXPECT_TRUE(gotAbsent(queued));
    ASSERT_TRUE(thxtest::waitUntil([&] { return script.sentOrder().size() == 3; }));
    EXPECT_EQ(script.sentOrder(), (std::vector<std::int64_t>{1, 4, 2}));  // job 3 never reached a worker
    script.workers[0]->reply();
    script.workers[1]->reply();
    ASSERT_TRUE(thxtest::waitUntil([&] { return gotTile(after) && gotTile(other); }));
}

TEST(PlatformExecutor, WorkerThatDiesFailsItsJobAndIsReplaced) {
    Script script;
    vt::PlatformExecutor executor(script.factory());
    auto t1 = executor.prepare(inputFor(1), vt::CancellationToken::create(), 1);
    auto first = start(std::move(t1));
    ASSERT_TRUE(thxtest::waitUntil([&] { return script.sentOrder().size() == 1; }));
    // The first ready worker found the job still waiting and began a second start.
    EXPECT_EQ(script.starts, 2);
    // Acts out a worker that ends while it still holds job 1. No result will come for that job, so
    // the executor has to complete it itself.
    script.workers[0]->reports.exited();
    ASSERT_TRUE(thxtest::waitUntil([&] { return done(first); }));
    EXPECT_TRUE(gotAbsent(first));
    // Two were started and one died. With no job waiting, no replacement is started yet.
    EXPECT_EQ(executor.liveWorkers(), 1);
    EXPECT_TRUE(script.workers[0]->terminated);
    // The script's flag covers the replacement that is still to come, the loop covers the worker
    // that is already there.
    script.autoReply = true;
    for (auto* w : script.workers) w->autoReply = true;
    auto t2 = executor.prepare(inputFor(2), vt::CancellationToken::create(), 2);
    auto second = start(std::move(t2));
    auto t3 = executor.prepare(inputFor(3), vt::CancellationToken::create(), 3);
    auto third = start(std::move(t3));
    EXPECT_EQ(script.starts, 3);  // a replacement starts while jobs wait
    ASSERT_TRUE(thxtest::waitUntil([&] { return done(second) && done(third); }));
    EXPECT_TRUE(gotTile(second));
    EXPECT_TRUE(gotTile(third));
    EXPECT_EQ(executor.liveWorkers(), 2);
    // Losing a worker that had started leads to a replacement. The switch to inline work is tested
    // below, with starts that fail.
    EXPECT_FALSE(executor.isInline());
}

TEST(PlatformExecutor, FallsBackInlineWhenNoWorkerStarts) {
    Script script;
    script.failStarts = true;
    vt::PlatformExecutor executor(script.factory());
    vttest::mvt::Layer layer{"water", 4096, 2, {{std::nullopt, vttest::mvt::GeomType::Point, {{{1, 2}}}, {}}}};
    const auto bytes = vttest::mvt::encodeTile({layer});
    std::vector<std::shared_ptr<vttest::Started<Outcome>>> jobs;
    for (int i = 0; i < 4; ++i) {
        // The first three jobs carry a real tile with one point. The last one carries a single
        // byte that does not decode, and its length is passed explicitly.
        vt::PrepareInput input{i, 0, 0, i == 3 ? QByteArray("\x0f", 1) : bytes, {{"water", std::nullopt}}};
        auto task = executor.prepare(std::move(input), vt::CancellationToken::create(), i);
        jobs.push_back(start(std::move(task)));
    }
    ASSERT_TRUE(thxtest::waitUntil([&] { return std::all_of(jobs.begin(), jobs.end(), done); }));
    EXPECT_TRUE(executor.isInline());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(gotTile(jobs[i])) << i;
        EXPECT_EQ((**jobs[i]->value)->key.z, i);
        // Rings are flat lists of x and y in tile units, so the point (1, 2) reads back as {1, 2}.
        EXPECT_EQ((**jobs[i]->value)->layer("water")->features[0].rings[0], (std::vector<float>{1, 2}));
    }
    EXPECT_TRUE(gotAbsent(jobs[3]));  // a malformed tile gives absent, not a failure
    // Taken after the fallback has happened, so an equal count at the end shows that the later job
    // did not try to start a worker again.
    const int startsBefore = script.starts;
    auto later = executor.prepare(inputFor(9, bytes), vt::CancellationToken::create(), 0);
    auto laterSlot = start(std::move(later));
    EXPECT_FALSE(done(laterSlot));  // inline jobs run on a later turn of the event loop
    ASSERT_TRUE(thxtest::waitUntil([&] { return done(laterSlot); }));
    EXPECT_TRUE(gotTile(laterSlot));
    EXPECT_EQ(script.starts, startsBefore);  // inline for good
}

TEST(PlatformExecutor, DisposeAnswersEveryJobAbsent) {
    Script script;
    auto executor = std::make_unique<vt::PlatformExecutor>(script.factory());
    std::vector<std::shared_ptr<vttest::Started<Outcome>>> jobs;
    for (int i = 0; i < 5; ++i) {
        auto task = executor->prepare(inputFor(i), vt::CancellationToken::create(), i);
        jobs.push_back(start(std::move(task)));
    }
    // Two jobs are now with workers and three are queued, so dispose() has to answer both kinds.
    ASSERT_TRUE(thxtest::waitUntil([&] { return script.sentOrder().size() == 2; }));
    executor->dispose();
    // Checked without a wait: the answers must be in place when dispose() returns, not on a later
    // turn of the event loop.
    EXPECT_TRUE(std::all_of(jobs.begin(), jobs.end(), gotAbsent));
    EXPECT_TRUE(script.workers[0]->terminated && script.workers[1]->terminated);
    // A late result from a disposed worker changes nothing.
    script.workers[0]->reply();
    QCoreApplication::processEvents();
    auto after = executor->prepare(inputFor(7), vt::CancellationToken::create(), 0);
    auto afterSlot = start(std::move(after));
    // A job handed in after disposal is answered at once as well, so a caller does not hang on a
    // dead executor.
    EXPECT_TRUE(gotAbsent(afterSlot));
    // The event loop turns once more after the destructor, so that anything still posted runs
    // while the executor is already gone.
    executor.reset();
    QCoreApplication::processEvents();
}

TEST(PlatformExecutor, StartThatEndsAfterDisposeIsEnded) {
    Script script;
    vt::PlatformExecutor executor(script.factory());
    auto task = executor.prepare(inputFor(1), vt::CancellationToken::create(), 1);
    auto slot = start(std::move(task));
    executor.dispose();  // the worker's start has not been taken in yet
    EXPECT_TRUE(gotAbsent(slot));
    // The job is long answered, but its worker was still starting. It must be terminated once the
    // start is taken in, or a real thread would be left behind. The size check also shows that no
    // second worker was started.
    ASSERT_TRUE(thxtest::waitUntil([&] { return script.workers.size() == 1 && script.workers[0]->terminated; }));
}

TEST(PlatformExecutor, RealWorkerThreadsPrepareTiles) {
    std::atomic<int> started{0};
    std::atomic<int> exited{0};
    auto real = vt::threadWorkerFactory();
    auto counting = [&](vt::PreparationWorkerReports reports) {
        // The executor's own callback is taken out and wrapped. It runs before the count goes up,
        // so exited counts only exits that the executor has been told about.
        auto inner = std::move(reports.exited);
        reports.exited = [inner, &exited] {
            inner();
            ++exited;
        };
        auto worker = real(std::move(reports));
        if (worker) ++started;
        return worker;
    };
    {
        // The inner scope destroys the executor before the final wait. The counters are declared
        // outside it because the wrapped callbacks refer to them.
        vt::PlatformExecutor executor(counting);
        vttest::mvt::Layer layer{
            "roads", 4096, 2, {{std::nullopt, vttest::mvt::GeomType::LineString, {{{0, 0}, {9, 9}}}, {}}}};
        const auto bytes = vttest::gzip(vttest::mvt::encodeTile({layer}));
        std::vector<std::shared_ptr<vttest::Started<Outcome>>> jobs;
        for (int i = 0; i < 6; ++i) {
            // x is the job number, so all six keys differ. Job 2 gets only the first three bytes
            // of a gzip stream, which cannot be inflated.
            auto task =
                executor.prepare({14, i, 3, i == 2 ? QByteArray("\x1f\x8b\x08", 3) : bytes, {{"roads", std::nullopt}}},
                                 vt::CancellationToken::create(), i);
            jobs.push_back(start(std::move(task)));
        }
        ASSERT_TRUE(thxtest::waitUntil([&] { return std::all_of(jobs.begin(), jobs.end(), done); }));
        for (int i = 0; i < 6; ++i) {
            if (i == 2) {
                EXPECT_TRUE(gotAbsent(jobs[i]));
                continue;
            }
            ASSERT_TRUE(gotTile(jobs[i])) << i;
            EXPECT_EQ((**jobs[i]->value)->key, vt::TileKey(14, i, 3));
            EXPECT_EQ((**jobs[i]->value)->layer("roads")->features[0].rings[0], (std::vector<float>{0, 0, 9, 9}));
        }
        // Six jobs share two threads. The count also shows that the bad tile in job 2 did not cost
        // a worker, since a replacement would have made it three.
        EXPECT_EQ(started.load(), 2);
        EXPECT_FALSE(executor.isInline());
    }
    // Each worker that started must also report its exit. The wait keeps exited alive until the
    // last callback has used it.
    ASSERT_TRUE(thxtest::waitUntil([&] { return exited.load() == started.load(); }));
}
