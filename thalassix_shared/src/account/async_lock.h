#pragma once
// A queue of asynchronous work: each holder runs after the previous one has
// finished, successfully or not. A failure reaches only its own holder.
//
//     auto guard = co_await lock.acquire();   // released at the end of the scope

#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <deque>

namespace thalassix {

class AsyncLock {
public:
    AsyncLock() = default;
    AsyncLock(const AsyncLock&) = delete;
    AsyncLock& operator=(const AsyncLock&) = delete;

    class Guard {
    public:
        explicit Guard(AsyncLock* lock) : lock_(lock) {}
        Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (lock_) lock_->release();
        }

    private:
        AsyncLock* lock_;
    };

    auto acquire() noexcept {
        struct Awaiter {
            AsyncLock& lock;
            bool await_ready() noexcept {
                if (lock.held_) return false;
                lock.held_ = true;
                return true;
            }
            void await_suspend(std::coroutine_handle<> h) { lock.waiters_.push_back(h); }
            Guard await_resume() noexcept { return Guard(&lock); }
        };
        return Awaiter{*this};
    }

    bool held() const noexcept { return held_; }

private:
    void release() {
        if (waiters_.empty()) {
            held_ = false;
            return;
        }
        // The lock passes straight to the next waiter, resumed from the event loop
        // so that a long chain never nests one resumption inside another.
        auto next = waiters_.front();
        waiters_.pop_front();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [next] { next.resume(); }, Qt::QueuedConnection);
    }

    bool held_ = false;
    std::deque<std::coroutine_handle<>> waiters_;
};

}  // namespace thalassix
