#pragma once
// Range clients that misbehave on purpose, and helpers to start coroutines and look at them later.

#include "core/shared_result.h"
#include "http_client/http_client.h"

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace vttest {

// Serves one archive like platform::MemoryRangeClient, records every request, can hold answers
// until released, and lets a test rewrite answers.
class ScriptedClient : public platform::HttpClient {
public:
    using Rewrite = std::function<platform::HttpResponse(const platform::HttpHeaders&, platform::HttpResponse)>;

    ScriptedClient(QString url, QByteArray data) : memory_(std::move(url), std::move(data)) {}

    QCoro::Task<platform::HttpResponse> get(QString url, platform::HttpHeaders headers) override {
        requests.push_back(headers);
        if (hold) {
            vt::SharedResult<bool> gate;
            pending_.push_back(gate);
            co_await gate;
        }
        if (failWith) throw platform::HttpClientException(*failWith, url);
        auto response = memory_.answer(url, headers);
        if (rewrite) response = rewrite(headers, std::move(response));
        co_return response;
    }

    std::size_t pendingCount() const { return pending_.size(); }
    void releaseOne() {
        if (pending_.empty()) return;
        auto gate = pending_.front();
        pending_.pop_front();
        gate.setValue(true);
    }
    void releaseAll() {
        while (!pending_.empty()) releaseOne();
    }
    QString rangeOf(std::size_t i) const { return platform::headerField(requests.at(i), QStringLiteral("range")); }

    bool hold = false;
    Rewrite rewrite;
    std::optional<QString> failWith;
    std::vector<platform::HttpHeaders> requests;

private:
    platform::MemoryRangeClient memory_;
    std::deque<vt::SharedResult<bool>> pending_;
};

// Starts a task now; the slot fills in when it completes (value or error).
template <typename T>
struct Started {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

template <typename T>
std::shared_ptr<Started<T>> start(QCoro::Task<T> task) {
    auto slot = std::make_shared<Started<T>>();
    [](QCoro::Task<T> t, std::shared_ptr<Started<T>> s) -> QCoro::Task<void> {
        try {
            s->value.emplace(co_await std::move(t));
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
    }(std::move(task), slot);
    return slot;
}

}  // namespace vttest
