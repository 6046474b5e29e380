#pragma once
// A result that many coroutines may await: set once with a value or an error, then every
// awaiter (earlier or later) gets a copy of the value or the same error. Single-threaded;
// awaiters are resumed synchronously by the call that sets the result.

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vt {

template <typename V>
class SharedResult {
public:
    SharedResult() : state_(std::make_shared<State>()) {}

    bool isReady() const { return state_->done; }

    void setValue(V value) {
        if (state_->done) return;
        state_->value.emplace(std::move(value));
        finish();
    }

    void setError(std::exception_ptr error) {
        if (state_->done) return;
        state_->error = std::move(error);
        finish();
    }

    auto operator co_await() const noexcept {
        struct Awaiter {
            std::shared_ptr<typename SharedResult::State> state;
            bool await_ready() const noexcept { return state->done; }
            void await_suspend(std::coroutine_handle<> waiter) { state->waiters.push_back(waiter); }
            V await_resume() const {
                if (state->error) std::rethrow_exception(state->error);
                return *state->value;
            }
        };
        return Awaiter{state_};
    }

private:
    struct State {
        std::optional<V> value;
        std::exception_ptr error;
        bool done = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

    void finish() {
        auto keep = state_;
        keep->done = true;
        auto waiters = std::move(keep->waiters);
        keep->waiters.clear();
        for (auto waiter : waiters) waiter.resume();
    }

    std::shared_ptr<State> state_;
};

}  // namespace vt
