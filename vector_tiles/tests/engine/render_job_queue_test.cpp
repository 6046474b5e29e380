/*
 * Checks the order in which the render job queue serves jobs, which waiting jobs it drops, and who
 * has to dispose of them. Most queue tests use plain strings as jobs and record drops through the
 * callback, so order and ownership can be read from lists of names. The job tests then count live
 * image handles to show that raster tiles are released, first by a job alone and then through a
 * queue whose callback disposes what it drops.
 */
#include "results/render_job.h"
#include "results/render_job_queue.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace {

using Queue = vt::RenderJobQueue<int, std::string>;
using Names = std::vector<std::string>;

// Records dropped jobs in order. The callback holds a pointer to this object, so it must stay in
// place and outlive the queue; the tests declare it first.
struct Dropped {
    Names names;
    Queue::OnDrop onDrop() {
        return [this](std::string job) { names.push_back(std::move(job)); };
    }
};

// Empties the queue through pop, so the jobs are handed over and the drop callback is not
// involved.
Names drain(Queue& queue) {
    Names out;
    while (auto popped = queue.pop()) out.push_back(popped->job);
    return out;
}

struct TestSymbol {};
using Job = vt::BasicRenderJob<TestSymbol>;

vt::ImageHandle image() { return vt::ImageHandle(QImage(4, 4, QImage::Format_ARGB32_Premultiplied)); }

// The tile gets a clone, so the original handle stays with the test and its count shows whether
// the tile still holds a share: 2 before release, 1 after.
vt::RasterTilePtr rasterOf(const vt::ImageHandle& original) {
    return std::make_shared<vt::RasterTile>(vt::TileKey{3, 1, 1}, original.clone());
}

}  // namespace

TEST(RenderJobQueue, ServesRasterBeforeSymbolsLowestPriorityFirstTiesByQueueOrder) {
    Dropped dropped;
    Queue queue(dropped.onDrop());
    // Queued first and with priority 0, yet expected last: the phase outranks both priority and
    // queue order. Among the raster jobs, r2 and r3 tie at 0 and keep their order, ahead of r1 at
    // 4.
    queue.enqueueSymbols(4, 0, "s4");
    queue.enqueueRaster(1, 4, "r1");
    queue.enqueueRaster(2, 0, "r2");
    queue.enqueueRaster(3, 0, "r3");
    EXPECT_EQ(queue.length(), 4u);

    auto first = queue.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->job, "r2");
    EXPECT_EQ(first->key, 2);
    EXPECT_EQ(first->phase, vt::RenderPhase::raster);
    EXPECT_EQ(queue.pop()->job, "r3");
    EXPECT_EQ(queue.pop()->job, "r1");
    auto last = queue.pop();
    EXPECT_EQ(last->job, "s4");
    EXPECT_EQ(last->key, 4);
    EXPECT_EQ(last->phase, vt::RenderPhase::symbols);
    EXPECT_FALSE(queue.pop());
    EXPECT_TRUE(queue.isEmpty());
    EXPECT_TRUE(dropped.names.empty());  // popped jobs belong to the caller
}

TEST(RenderJobQueue, NewJobsSupersedeWaitingOnes) {
    Dropped dropped;
    Queue queue(dropped.onDrop());

    // A raster job drops the tile's raster job, then its symbols job.
    queue.enqueueRaster(1, 0, "r1-old");
    queue.enqueueSymbols(1, 0, "s1-old");
    queue.enqueueRaster(1, 0, "r1");
    EXPECT_EQ(dropped.names, (Names{"r1-old", "s1-old"}));
    EXPECT_FALSE(queue.pendingSymbols(1));

    // A symbols job replaces only the waiting symbols job.
    queue.enqueueRaster(2, 0, "r2");
    queue.enqueueSymbols(2, 0, "s2-old");
    queue.enqueueSymbols(2, 0, "s2");
    EXPECT_EQ(dropped.names.back(), "s2-old");
    // Replacing the symbols job must leave the tile's raster job waiting.
    ASSERT_TRUE(queue.pendingRaster(2));
    EXPECT_EQ(*queue.pendingRaster(2), "r2");
    EXPECT_EQ(*queue.pendingSymbols(2), "s2");
    EXPECT_FALSE(queue.pendingRaster(9));

    // Queued again, tile 1 now counts from its latest queuing and comes after tile 2.
    queue.enqueueRaster(1, 0, "r1-again");
    EXPECT_EQ(dropped.names.back(), "r1");
    EXPECT_EQ(queue.length(), 3u);
    EXPECT_EQ(drain(queue), (Names{"r2", "r1-again", "s2"}));
    // The four drops are r1-old, s1-old, s2-old and r1; draining adds none.
    EXPECT_EQ(dropped.names.size(), 4u);
}

TEST(RenderJobQueue, RemoveAndClearDropThroughOnDrop) {
    Dropped dropped;
    Queue queue(dropped.onDrop());
    queue.enqueueSymbols(1, 0, "s1");
    queue.enqueueRaster(1, 0, "r1");  // drops s1
    queue.enqueueSymbols(1, 0, "s1b");
    queue.remove(1);
    // Key 7 was never queued, so removing it must not report a drop.
    queue.remove(7);
    EXPECT_EQ(dropped.names, (Names{"s1", "r1", "s1b"}));
    EXPECT_TRUE(queue.isEmpty());

    // clear empties the queue before the first drop: raster jobs in queue order, then symbols.
    Names seenWhileDropping;
    // The callback needs the queue it is passed to, so it goes through a pointer that is set after
    // construction and before anything can be dropped.
    Queue* self = nullptr;
    Queue watched([&](std::string job) {
        EXPECT_TRUE(self->isEmpty());
        EXPECT_EQ(self->length(), 0u);
        seenWhileDropping.push_back(std::move(job));
    });
    self = &watched;
    watched.enqueueSymbols(3, 0, "s3");
    watched.enqueueRaster(2, 9, "r2");
    watched.enqueueRaster(4, 1, "r4");
    watched.clear();
    // r2 comes before r4 despite its priority of 9 against 1: clear follows queue order and
    // ignores priority.
    EXPECT_EQ(seenWhileDropping, (Names{"r2", "r4", "s3"}));
    EXPECT_TRUE(watched.isEmpty());

    // Without onDrop the queue still lets go of its jobs.
    Queue silent;
    silent.enqueueRaster(1, 0, "r");
    silent.enqueueRaster(1, 0, "r-new");
    silent.clear();
    EXPECT_TRUE(silent.isEmpty());
}

TEST(RenderJobQueue, PhaseTexts) {
    EXPECT_EQ(vt::toString(vt::RenderPhase::raster), "RenderPhase.raster");
    EXPECT_EQ(vt::toString(vt::RenderPhase::symbols), "RenderPhase.symbols");
}

TEST(RenderJob, DisposeReleasesEveryRasterTileOnce) {
    auto own = image(), finerA = image(), finerB = image();
    Job job;
    job.rasters["sat"] = rasterOf(own);
    // The same tile sits in two descendant lists, so dispose reaches it twice but may give up its
    // share only once.
    auto shared = rasterOf(finerA);
    job.descendantRasters["sat"] = {shared, rasterOf(finerB)};
    job.descendantRasters["relief"] = {shared};
    EXPECT_EQ(finerA.liveHandles(), 2);

    // Disposing twice must leave the counts as they are after the first call.
    job.dispose();
    job.dispose();
    EXPECT_EQ(own.liveHandles(), 1);
    EXPECT_EQ(finerA.liveHandles(), 1);
    EXPECT_EQ(finerB.liveHandles(), 1);
    EXPECT_TRUE(shared->isReleased());
    EXPECT_TRUE(own.image().width() == 4);  // the original's share is untouched

    // Prepared tiles stay with their stores; a job without raster tiles has nothing to release.
    auto prepared = std::make_shared<const vt::PreparedTile>(
        vt::TileKey{2, 0, 0}, std::vector<std::pair<QString, vt::PreparedSourceLayer>>{}, 64);
    Job plain;
    plain.sources["base"] = prepared;
    plain.dispose();
    // The two owners are the local pointer and the job's map entry, which dispose leaves in place.
    EXPECT_EQ(prepared.use_count(), 2);
}

TEST(RenderJob, QueueDisposesTheJobsItDrops) {
    auto first = image(), second = image(), popped = image();
    vt::RenderJobQueue<int, std::shared_ptr<Job>> queue([](std::shared_ptr<Job> job) { job->dispose(); });
    auto jobWith = [](const vt::ImageHandle& original) {
        auto job = std::make_shared<Job>();
        job->rasters["sat"] = rasterOf(original);
        return job;
    };
    queue.enqueueRaster(1, 0, jobWith(first));
    // Same key, so this drops the first job and the callback disposes it: `first` falls back to 1
    // while `second` has its waiting tile's share.
    queue.enqueueRaster(1, 0, jobWith(second));
    EXPECT_EQ(first.liveHandles(), 1);
    EXPECT_EQ(second.liveHandles(), 2);

    // Priority 5 puts this job behind the one for key 1. The pop therefore takes the job holding
    // `second`, and clear drops the one holding `popped`.
    queue.enqueueRaster(2, 5, jobWith(popped));
    auto taken = queue.pop();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->key, 1);
    queue.clear();
    EXPECT_EQ(popped.liveHandles(), 1);
    EXPECT_EQ(second.liveHandles(), 2);  // the popped job is the caller's to dispose
    taken->job->dispose();
    EXPECT_EQ(second.liveHandles(), 1);
}
