#pragma once
// A one-shot event that one coroutine awaits: `complete()` may come before or
// after the `co_await`. The waiting coroutine is resumed from the event loop,
// never inside the signal handler that called complete(), so it may delete
// the objects whose signal it was (a network reply, its manager).

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>

namespace platform {

class Completion {
public:
    Completion() = default;
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;

    bool done() const noexcept { return done_; }

    void complete() {
        if (done_) return;
        done_ = true;
        if (auto waiter = waiter_) {
            waiter_ = {};
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
        }
    }

    auto operator co_await() noexcept {
        struct Awaiter {
            Completion& c;
            bool await_ready() const noexcept { return c.done_; }
            void await_suspend(std::coroutine_handle<> h) noexcept { c.waiter_ = h; }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

private:
    bool done_ = false;
    std::coroutine_handle<> waiter_;
};

}  // namespace platform
