/*
 * Checks cancellation tokens and the single flight that merges concurrent runs for one key into
 * one operation. The caller tokens gather in a joined token handed to the action, so the shared
 * work counts as cancelled once its members all are. The tests hold an operation open with a
 * SharedResult, look at the tokens while it is pending, then set a value or an error and look at
 * the callers' slots. Completion frees the key, and clear forgets a running flight without
 * stopping it.
 */
#include "core/cancellation_token.h"
#include "core/single_flight.h"

#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

using vt::CancellationToken;
using vt::JoinedCancellationToken;

TEST(CancellationToken, PlainAndJoined) {
    auto plain = CancellationToken::create();
    EXPECT_FALSE(plain->isCancelled());
    plain->cancel();
    // A second cancel must be harmless.
    plain->cancel();
    EXPECT_TRUE(plain->isCancelled());

    auto a = CancellationToken::create();
    auto b = CancellationToken::create();
    auto joined = JoinedCancellationToken::create();
    // Having no members must not count as all members being cancelled, or a new operation would
    // start out cancelled.
    EXPECT_FALSE(joined->isCancelled());  // no members
    joined->join(a);
    joined->join(b);
    a->cancel();
    // One of two callers still wants the result, so the joined token holds out until b is
    // cancelled as well.
    EXPECT_FALSE(joined->isCancelled());
    b->cancel();
    EXPECT_TRUE(joined->isCancelled());

    auto withNone = JoinedCancellationToken::create();
    auto c = CancellationToken::create();
    withNone->join(c);
    // A null token is stored as none(), which cannot be cancelled, so cancelling c no longer
    // suffices.
    withNone->join(nullptr);  // a caller without a token
    c->cancel();
    EXPECT_FALSE(withNone->isCancelled());
    EXPECT_EQ(withNone->members().back(), CancellationToken::none());
    // The token from none() is shared, so a cancel on it must have no effect; otherwise one caller
    // could cancel work for others.
    CancellationToken::none()->cancel();
    EXPECT_FALSE(CancellationToken::none()->isCancelled());

    // Members may be joined tokens themselves; asked at the time of the question.
    auto inner = JoinedCancellationToken::create();
    auto d = CancellationToken::create();
    inner->join(d);
    auto outer = JoinedCancellationToken::create();
    outer->join(inner);
    EXPECT_FALSE(outer->isCancelled());
    d->cancel();
    EXPECT_TRUE(outer->isCancelled());

    auto direct = JoinedCancellationToken::create();
    direct->join(CancellationToken::create());
    // Cancelling the joined token itself takes effect although its member is not cancelled.
    direct->cancel();
    EXPECT_TRUE(direct->isCancelled());
}

namespace {

// An operation that waits for the test to finish it.
struct Pending {
    // Copies of a SharedResult share one state: the test completes the operation through its own
    // copy.
    vt::SharedResult<int> result;
    std::shared_ptr<JoinedCancellationToken> token;
};

// Takes the result by value so that the coroutine frame keeps its own copy; a reference into the
// started vector would dangle once the vector grows.
QCoro::Task<int> awaitResult(vt::SharedResult<int> r) { co_return co_await r; }

}  // namespace

TEST(SingleFlight, JoinersShareOneOperationAndItsToken) {
    vt::SingleFlight<int, int> flight;
    std::vector<Pending> started;
    auto action = [&](std::shared_ptr<JoinedCancellationToken> token) {
        started.push_back({vt::SharedResult<int>{}, token});
        return awaitResult(started.back().result);
    };
    auto a = CancellationToken::create();
    auto b = CancellationToken::create();
    auto first = vttest::start(flight.run(7, action, a));
    ASSERT_EQ(started.size(), 1u);  // the action starts before run returns
    // The same key is still in flight, so the action is not called again; b just joins the token
    // handed out for a.
    auto second = vttest::start(flight.run(7, action, b));
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].token->members().size(), 2u);

    a->cancel();
    EXPECT_FALSE(started[0].token->isCancelled());
    b->cancel();
    EXPECT_TRUE(started[0].token->isCancelled());

    auto result = started[0].result;
    result.setValue(42);
    // Both callers finish inside setValue, with no event loop turn needed.
    ASSERT_TRUE(first->done && second->done);
    EXPECT_EQ(*first->value, 42);
    EXPECT_EQ(*second->value, 42);
    EXPECT_EQ(flight.size(), 0u);

    // Completed: the next run starts afresh.
    auto third = vttest::start(flight.run(7, action));
    EXPECT_EQ(started.size(), 2u);
    EXPECT_FALSE(third->done);
    auto again = started[1].result;
    again.setValue(5);
    EXPECT_EQ(*third->value, 5);
}

TEST(SingleFlight, CallerWithoutTokenMakesItUncancellable) {
    vt::SingleFlight<int, int> flight;
    std::shared_ptr<JoinedCancellationToken> seen;
    vt::SharedResult<int> result;
    auto action = [&](std::shared_ptr<JoinedCancellationToken> token) {
        seen = token;
        return awaitResult(result);
    };
    auto a = CancellationToken::create();
    auto first = vttest::start(flight.run(1, action, a));
    // This run passes no token, which ties the operation to a caller that cannot cancel; a's
    // cancel then has no effect on it.
    auto second = vttest::start(flight.run(1, action));
    a->cancel();
    EXPECT_FALSE(seen->isCancelled());
    result.setValue(1);
    EXPECT_TRUE(first->done && second->done);
}

TEST(SingleFlight, ErrorsReachEveryCallerAndFreeTheKey) {
    vt::SingleFlight<int, int> flight;
    vt::SharedResult<int> result;
    int calls = 0;
    auto action = [&](std::shared_ptr<JoinedCancellationToken>) {
        ++calls;
        return awaitResult(result);
    };
    auto first = vttest::start(flight.run(3, action));
    auto second = vttest::start(flight.run(3, action));
    // One stored error has to reach both waiting callers, and the key must be free afterwards.
    result.setError(std::make_exception_ptr(std::runtime_error("boom")));
    for (const auto& s : {first, second}) {
        ASSERT_TRUE(s->done);
        ASSERT_TRUE(s->error);
        EXPECT_THROW(std::rethrow_exception(s->error), std::runtime_error);
    }
    EXPECT_EQ(flight.size(), 0u);

    // An action that throws before giving a task fails the same way.
    auto thrown = vttest::start(flight.run(
        4, [](std::shared_ptr<JoinedCancellationToken>) -> QCoro::Task<int> { throw std::logic_error("early"); }));
    // The lambda has no co_await or co_return, so it is a plain function and throws during the
    // call, before a task exists. The error must still arrive through the caller's slot and leave
    // no entry behind.
    ASSERT_TRUE(thrown->done);
    EXPECT_THROW(std::rethrow_exception(thrown->error), std::logic_error);
    EXPECT_EQ(flight.size(), 0u);
}

TEST(SingleFlight, ClearStartsAFreshFlightThatTheOldOneLeavesAlone) {
    vt::SingleFlight<int, int> flight;
    std::vector<Pending> started;
    auto action = [&](std::shared_ptr<JoinedCancellationToken> token) {
        started.push_back({vt::SharedResult<int>{}, token});
        return awaitResult(started.back().result);
    };
    auto oldCaller = vttest::start(flight.run(9, action));
    // Clear forgets the flight but does not cancel it: the old caller still gets its value below.
    flight.clear();
    EXPECT_EQ(flight.size(), 0u);
    auto newCaller = vttest::start(flight.run(9, action));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_FALSE(started[0].token->isCancelled());

    auto oldResult = started[0].result;
    // The old operation ends while a new one holds the same key. It may remove its own entry but
    // not the newer one, or the joiner below would start a third operation.
    oldResult.setValue(1);
    EXPECT_EQ(*oldCaller->value, 1);
    EXPECT_EQ(flight.size(), 1u);  // the new flight is still registered
    auto joiner = vttest::start(flight.run(9, action));
    EXPECT_EQ(started.size(), 2u);
    auto newResult = started[1].result;
    newResult.setValue(2);
    EXPECT_EQ(*newCaller->value, 2);
    EXPECT_EQ(*joiner->value, 2);
    EXPECT_EQ(flight.size(), 0u);
}
