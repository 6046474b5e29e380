// The awaiting helpers resume from the event loop, never inside the call that started the work, also
// when the work was over before it was awaited.

#include "core/errors.h"
#include "core/event_loop_await.h"
#include "core/worker.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QtCore/QFuture>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

using namespace thalassix;

namespace {

// Sets its flag when it goes: the rest of work that answers first, which ends after the answer.
struct Rest {
    std::shared_ptr<std::atomic<bool>> over;
    explicit Rest(std::shared_ptr<std::atomic<bool>> flag) : over(std::move(flag)) {}
    Rest(Rest&& other) noexcept : over(std::move(other.over)) {}
    ~Rest() {
        if (over) over->store(true);
    }
};

// Work whose copies on the calling thread wait, when they go, until the worker's future has finished
// (the worker's own copy goes after that, or the rest of work that answers first). QtConcurrent::run
// drops a copy after it has handed the work to the pool, so for runInWorker the work is over before the caller
// reaches its co_await: the order a loaded machine gives by chance, every time. (Work that answers first
// is handed over without such a copy; its case holds in whatever order the threads take.)
template <bool AnswersFirst>
struct DoneBeforeAwaited {
    std::shared_ptr<std::atomic<bool>> over = std::make_shared<std::atomic<bool>>(false);
    std::thread::id caller = std::this_thread::get_id();

    DoneBeforeAwaited() = default;
    DoneBeforeAwaited(const DoneBeforeAwaited&) = default;
    DoneBeforeAwaited(DoneBeforeAwaited&& other) noexcept : DoneBeforeAwaited(other) {}  // every copy stays armed
    ~DoneBeforeAwaited() {
        if (std::this_thread::get_id() != caller) {
            over->store(true);
            return;
        }
        // Work that answers first drops a copy before the pool has it: nothing to wait for there.
        if constexpr (AnswersFirst) return;
        const QDeadlineTimer deadline(10000);
        while (!over->load() && !deadline.hasExpired()) std::this_thread::yield();
    }

    auto operator()() const {
        if constexpr (AnswersFirst) {
            return std::pair<int, Rest>{7, Rest(over)};
        } else {
            return 7;
        }
    }
};

QCoro::Task<int> refusedAtOnce() {
    throw DataValidationException(QStringLiteral("record_changed"));
    co_return 0;
}

QCoro::Task<int> answeredAtOnce() { co_return 7; }

// Awaits what `start` gives and notes the outcome: "7", or the code it failed with.
QCoro::Task<void> probe(std::function<QCoro::Task<int>()> start, std::shared_ptr<std::optional<QString>> seen) {
    try {
        auto task = start();
        const int value = co_await task;
        *seen = QString::number(value);
    } catch (const DataValidationException& e) {
        *seen = e.code();
    }
}

TEST(EventLoopAwait, EveryHelperResumesAfterTheStartingCallReturns) {
    struct Case {
        const char* helper;
        std::function<QCoro::Task<int>()> start;
        const char* outcome;
    };
    const std::vector<Case> cases = {
        {"runInWorker", [] { return runInWorker(DoneBeforeAwaited<false>()); }, "7"},
        {"runInWorkerAnsweringFirst", [] { return runInWorkerAnsweringFirst(DoneBeforeAwaited<true>()); }, "7"},
        {"onEventLoop, finished future",
         []() -> QCoro::Task<int> {
             auto done = onEventLoop(QtFuture::makeReadyFuture(7));
             co_return co_await done;
         },
         "7"},
        {"onEventLoop, failed future",
         []() -> QCoro::Task<int> {
             auto done = onEventLoop(
                 QtFuture::makeExceptionalFuture<int>(DataValidationException(QStringLiteral("record_changed"))));
             co_return co_await done;
         },
         "record_changed"},
        {"settled, answered at once", [] { return settled(answeredAtOnce()); }, "7"},
        {"settled, refused at once", [] { return settled(refusedAtOnce()); }, "record_changed"},
        {"nextTurn",
         []() -> QCoro::Task<int> {
             co_await nextTurn();
             co_return 7;
         },
         "7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.helper);
        auto seen = std::make_shared<std::optional<QString>>();
        auto running = probe(c.start, seen);
        EXPECT_FALSE(seen->has_value()) << "the code after co_await ran inside the starting call";
        ASSERT_TRUE(thxtest::waitUntil([&] { return seen->has_value(); }, 20000));
        EXPECT_EQ(seen->value(), QString::fromLatin1(c.outcome));
    }
}

}  // namespace
