#pragma once
// One operation per key at a time: later callers join the running operation and share its
// value or error. The operation's token is cancelled only when every joined caller cancelled;
// a caller without a token makes it uncancellable.

#include "core/cancellation_token.h"
#include "core/shared_result.h"

#include <QCoro/QCoroTask>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace vt {

template <typename K, typename V, typename Hash = std::hash<K>>
class SingleFlight {
public:
    // The action gets the flight's joined token and reports failures through its task.
    using Action = std::function<QCoro::Task<V>(std::shared_ptr<JoinedCancellationToken>)>;

    // The action starts before run returns (tasks start at once); the key is free again as soon
    // as the operation completes, before any caller sees the result.
    QCoro::Task<V> run(K key, Action action, CancellationTokenPtr cancellation = nullptr) {
        return await(start(std::move(key), std::move(action), std::move(cancellation)));
    }

    // Forgets every flight; running operations go on and their callers still get their results.
    void clear() { flights_->clear(); }

    std::size_t size() const { return flights_->size(); }

private:
    struct Flight {
        std::shared_ptr<JoinedCancellationToken> token = JoinedCancellationToken::create();
        SharedResult<V> future;
    };
    using Flights = std::unordered_map<K, std::shared_ptr<Flight>, Hash>;

    SharedResult<V> start(K key, Action action, CancellationTokenPtr cancellation) {
        if (auto it = flights_->find(key); it != flights_->end()) {
            it->second->token->join(std::move(cancellation));
            return it->second->future;
        }
        auto flight = std::make_shared<Flight>();
        flight->token->join(std::move(cancellation));
        flights_->emplace(key, flight);
        QCoro::Task<V> task = [&]() -> QCoro::Task<V> {
            try {
                return action(flight->token);
            } catch (...) {
                return fail(std::current_exception());
            }
        }();
        drive(std::move(task), flight, flights_, std::move(key));
        return flight->future;
    }

    static QCoro::Task<V> fail(std::exception_ptr error) {
        if (error) std::rethrow_exception(error);
        co_return co_await SharedResult<V>{};  // not reached; makes this a coroutine
    }

    // Runs detached: the frame lives until the operation has completed.
    static QCoro::Task<void> drive(QCoro::Task<V> task, std::shared_ptr<Flight> flight,
                                   std::weak_ptr<Flights> weakFlights, K key) {
        std::optional<V> value;
        std::exception_ptr error;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        if (auto flights = weakFlights.lock()) {
            if (auto it = flights->find(key); it != flights->end() && it->second == flight) flights->erase(it);
        }
        if (error) {
            flight->future.setError(error);
        } else {
            flight->future.setValue(std::move(*value));
        }
    }

    static QCoro::Task<V> await(SharedResult<V> result) { co_return co_await result; }

    std::shared_ptr<Flights> flights_ = std::make_shared<Flights>();
};

}  // namespace vt
