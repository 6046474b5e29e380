// Answers of a hostile server: bodies that never end, lengths far over the cap, bodies that
// trickle or stall, heads cut off or reset, under every status (401 and 407 included, which ask
// for authentication), for every method.

#include "account/authorised_requests.h"
#include "account/service_transport.h"
#include "account_test_support.h"
#include "heap_peak.h"
#include "hostile_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>
#include <vector>

using namespace thalassix;
using namespace std::chrono_literals;

namespace {

using thxtest::HostileServer;
using thxtest::Plan;
using thxtest::Seen;
using thxtest::Shape;

// One request of the table: the JSON transport, or the binary one for wallet paths.
struct Call {
    const char* method;
    const char* path;
    bool binary;
    std::int64_t cap;
};

const Call kCalls[] = {
    {"GET", "/me", false, kAnswerLimit},
    {"POST", "/auth/login", false, kAnswerLimit},
    {"POST", "/sync/push", false, kSyncAnswerLimit},
    {"PUT", "/social/profile", false, kAnswerLimit},
    {"GET", "/wallet/files/f1", true, kBinaryAnswerLimit},
    {"PUT", "/wallet/uploads/u1", true, kBinaryAnswerLimit},
};
const int kStatuses[] = {200, 401, 407, 500};

class HostileAnswersTest : public ::testing::Test {
protected:
    ServiceEndpoint endpoint(TransportTimeouts timeouts) const {
        ServiceEndpoint where{server.baseUrl()};
        where.json = timeouts;
        where.binary = timeouts;
        return where;
    }

    QCoro::Task<Json> request(const Call& call, const QString& path, TransportTimeouts timeouts) {
        const ServiceEndpoint where = endpoint(timeouts);
        const QString method = QString::fromLatin1(call.method);
        if (call.binary) {
            WalletRequestOptions options;
            if (method == QLatin1String("PUT")) options.body = QByteArray(1000, 'b');
            return [](QCoro::Task<WalletResponse> binary) -> QCoro::Task<Json> {
                const WalletResponse response = co_await std::move(binary);
                co_return Json{{"bytes", response.bytes.size()}};
            }(walletRequest(where, method, path, options, QStringLiteral("token")));
        }
        std::optional<Json> body;
        if (method != QLatin1String("GET")) body = Json{{"email", "a@example.org"}};
        return serviceRequest(where, method, path, body, QStringLiteral("token"));
    }

    HostileServer server;
};

TEST_F(HostileAnswersTest, EndlessAndOversizedBodiesFailAtTheCapAndTheConnectionIsDropped) {
    const TransportTimeouts patient{10s, 10s, 10s, 10s};
    int n = 0;
    for (const Call& call : kCalls) {
        for (const int status : kStatuses) {
            for (const Shape shape : {Shape::EndlessChunked, Shape::SizedOverCap}) {
                // Reading 16 MiB takes long under the sanitizers; the sync cap's endless body is
                // read for the statuses that ask for authentication (200 has its own test).
                if (call.cap == kSyncAnswerLimit && shape == Shape::EndlessChunked && status != 401 && status != 407)
                    continue;
                const char* shapeName = shape == Shape::EndlessChunked ? "endless chunked" : "sized over the cap";
                SCOPED_TRACE(testing::Message()
                             << call.method << " " << call.path << " " << status << " " << shapeName);
                const QString path = QString::fromLatin1(call.path) + QStringLiteral("/case%1").arg(n++);
                server.plan(path, Plan{status, shape, {}, {}});

                thxtest::HeapPeak heap;
                const QString result = thxtest::outcome(request(call, path, patient), 60000);
                const std::size_t growth = heap.growth();

                // At its cap, not at a time-out (which would be "network_error").
                EXPECT_EQ(result, QStringLiteral("account_response_invalid"));
                EXPECT_LE(growth, std::size_t(3 * call.cap + 8 * 1024 * 1024)) << growth;
                // The connection was dropped before the failure came back: the server sees it closed,
                // and it could send little beyond what the socket buffers hold.
                EXPECT_TRUE(thxtest::waitUntil([&] { return server.seen(path).closedByClient == 1; }, 10000));
                const Seen seen = server.seen(path);
                EXPECT_EQ(seen.connections, 1);
                EXPECT_LE(seen.written, call.cap + 64 * 1024 * 1024) << seen.written;
                if (shape == Shape::SizedOverCap) {
                    EXPECT_LE(seen.written, 64 * 1024 * 1024) << seen.written;
                }
            }
        }
    }
}

// A body that trickles in is read to its end, however long it takes, as long as no gap is over the
// time-out; a body that stalls fails at the time-out between chunks, not at the head's.
TEST_F(HostileAnswersTest, TheTimerBetweenChunksHoldsForEveryStatus) {
    const TransportTimeouts timeouts{10s, 10s, 60s, 2s};
    // 60 bytes at one per 40 ms: 2.4 s in all, longer than the 2 s allowed between chunks.
    const QByteArray refusal = R"({"error":{"code":"rate_limited"},"p":")" + QByteArray(20, 'x') + R"("})";
    const QByteArray object = R"({"p":")" + QByteArray(52, 'x') + R"("})";
    const QByteArray bytes(60, 'b');
    struct Expectation {
        QString path;
        Shape shape;
        QString expected;
    };
    std::vector<Expectation> expectations;
    std::vector<QCoro::Task<Json>> tasks;
    int n = 0;
    for (const Call& call : kCalls) {
        for (const int status : kStatuses) {
            for (const Shape shape : {Shape::Trickle, Shape::Stall}) {
                const QString path = QString::fromLatin1(call.path) + QStringLiteral("/case%1").arg(n++);
                const QByteArray body = status != 200 ? refusal : call.binary ? bytes : object;
                server.plan(path, Plan{status, shape, body, {}});
                QString expected = QStringLiteral("network_error");
                if (shape == Shape::Trickle)
                    expected = status == 200 ? QStringLiteral("ok") : QStringLiteral("rate_limited");
                expectations.push_back({path, shape, expected});
                tasks.push_back(request(call, path, timeouts));
            }
        }
    }

    // All at once, so the table takes the time of one trickle.
    std::vector<thxtest::TimedOutcome> results;
    ASSERT_TRUE(thxtest::timedOutcomesTogether(std::move(tasks), 60000, results));

    for (std::size_t i = 0; i < expectations.size(); ++i) {
        const Expectation& e = expectations[i];
        SCOPED_TRACE(e.path.toStdString());
        EXPECT_EQ(results[i].result, e.expected);
        if (e.shape == Shape::Stall) {
            // The gap timer, never before its time, and not the head's 60 s.
            EXPECT_GE(results[i].elapsedMs, 2000);
            EXPECT_LT(results[i].elapsedMs, 40000);
        }
        EXPECT_TRUE(thxtest::waitUntil([&] { return server.seen(e.path).closedByClient == 1; }, 10000));
    }
}

// A body that never ends and keeps every gap short (a byte now and then) is cut off at the whole
// exchange's deadline, for every call and status, with "network_error" and the connection dropped.
TEST_F(HostileAnswersTest, AnAnswerThatTricklesForEverEndsAtTheWholeDeadline) {
    // Gaps far below the 5 s allowed between chunks; 1 s for the whole, whatever a call may carry.
    const TransportTimeouts timeouts{10s, 10s, 10s, 5s, 1s, std::int64_t(1) << 40};
    std::vector<QString> paths;
    std::vector<QCoro::Task<Json>> tasks;
    int n = 0;
    for (const Call& call : kCalls) {
        for (const int status : {200, 401, 500}) {
            const QString path = QString::fromLatin1(call.path) + QStringLiteral("/ever%1").arg(n++);
            server.plan(path, Plan{status, Shape::EndlessTrickle, {}, {}});
            paths.push_back(path);
            tasks.push_back(request(call, path, timeouts));
        }
    }
    // All at once, so the table takes the time of one deadline.
    std::vector<thxtest::TimedOutcome> results;
    ASSERT_TRUE(thxtest::timedOutcomesTogether(std::move(tasks), 30000, results));
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i].toStdString());
        EXPECT_EQ(results[i].result, QStringLiteral("network_error"));
        EXPECT_TRUE(thxtest::waitUntil([&] { return server.seen(paths[i]).closedByClient == 1; }, 10000));
    }
}

// The time an answer's body may take follows the bytes that have arrived, never the length its head
// declares or the largest answer the call would take: on a sync path, of any status, a byte every
// 2 s ends at the fixed 15 s, with a length or without.
TEST_F(HostileAnswersTest, AnAnswerThatTricklesEndsByWhatItCarriesNotByTheCap) {
    const Call calls[] = {{"GET", "/sync/pull", false, kSyncAnswerLimit},
                          {"POST", "/sync/push", false, kSyncAnswerLimit}};
    struct Shaped {
        const char* name;
        Plan plan;
        qint64 allowedMs;
    };
    const Shaped shapes[] = {
        {"endless chunks", Plan{200, Shape::EndlessTrickle, {}, {}, 2000}, 15000},
        {"64 bytes in chunks", Plan{200, Shape::Trickle, QByteArray(64, 'x'), {}, 2000, 1, true}, 15000},
        {"declaring 64 bytes", Plan{200, Shape::Trickle, QByteArray(64, 'x'), {}, 2000}, 15000},
        {"declaring a MiB", Plan{200, Shape::Trickle, QByteArray(1024 * 1024, 'x'), {}, 2000}, 15000},
    };
    struct Expectation {
        QString path;
        qint64 allowedMs;
    };
    std::vector<Expectation> expectations;
    std::vector<QCoro::Task<Json>> tasks;
    int n = 0;
    for (const Call& call : calls) {
        for (const int status : {200, 401, 500}) {
            for (const Shaped& shaped : shapes) {
                const QString path = QString::fromLatin1(call.path) + QStringLiteral("/trickle%1").arg(n++);
                Plan plan = shaped.plan;
                plan.status = status;
                server.plan(path, plan);
                expectations.push_back(
                    {path + QStringLiteral(" ") + QString::fromLatin1(shaped.name), shaped.allowedMs});
                tasks.push_back(request(call, path, kJsonTimeouts));
            }
        }
    }
    // All at once, so the table takes the time of its longest deadline.
    std::vector<thxtest::TimedOutcome> results;
    ASSERT_TRUE(thxtest::timedOutcomesTogether(std::move(tasks), 90000, results));
    for (std::size_t i = 0; i < expectations.size(); ++i) {
        SCOPED_TRACE(expectations[i].path.toStdString());
        EXPECT_EQ(results[i].result, QStringLiteral("network_error"));
        EXPECT_GE(results[i].elapsedMs, expectations[i].allowedMs - 1000) << "ended before its time";
        EXPECT_LT(results[i].elapsedMs, expectations[i].allowedMs + 15000) << "held past what it carries";
    }
}

// A sync answer that declares a large length, up to the cap, then trickles (a blank every gap) ends
// about the fixed time after its start, for a pull and for a push of a large batch (whose body
// went out at once): neither the declared length nor the body sent long before buys the trickle
// time. An honest answer of 15 MiB at 100 KiB/s, well above the slowest pace, arrives whole, after
// a push too. The paces are the app's scaled fivefold (the slowest pace up, and the honest pace with
// it), so the honest answers take half a minute, all at once; the fixed time stays the app's, so a
// loaded machine's pauses in the honest answers cost them nothing.
TEST_F(HostileAnswersTest, ADeclaredLengthBuysATrickleNoTimeAndAnHonestSlowAnswerArrivesWhole) {
    constexpr int kScale = 5;
    const TransportTimeouts timeouts{
        10s, 10s, 10s, kJsonTimeouts.chunk, kJsonTimeouts.whole, kSlowestBytesPerSecond * kScale};
    const qint64 wholeMs = qint64(timeouts.whole.count());
    const Json batch{{"operations", Json::array({Json{{"payload", std::string(4 * 1024 * 1024, 'o')}}})}};
    struct Case {
        QString name;
        bool push;
        Plan plan;
        bool honest;
    };
    std::vector<Case> cases;
    for (const bool push : {false, true}) {
        for (const qint64 declared : {qint64(1024 * 1024), qint64(8 * 1024 * 1024), qint64(kSyncAnswerLimit)}) {
            Plan trickle{200, Shape::DeclaredTrickle, "{", {}, 2000};
            trickle.declared = declared;
            cases.push_back({QStringLiteral("declaring %1").arg(declared), push, trickle, false});
        }
        // 15 MiB at 100 KiB/s, scaled: 25 KiB every 50 ms.
        Plan honest{200, Shape::Trickle, thxtest::objectOfSize(15 * 1024 * 1024), {}, 50, 25 * 1024};
        honest.steady = true;
        cases.push_back({QStringLiteral("honest"), push, honest, true});
    }
    const ServiceEndpoint where = endpoint(timeouts);
    std::vector<QCoro::Task<Json>> tasks;
    // Each request starts as it is made, and a push first writes its batch: its time counts from then.
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> startedMs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        startedMs.push_back(clock.elapsed());
        Case& c = cases[i];
        const QString path = (c.push ? QStringLiteral("/sync/push/") : QStringLiteral("/sync/pull/")) +
                             QStringLiteral("declared%1").arg(i);
        c.name = path + QLatin1Char(' ') + c.name;
        server.plan(path, c.plan);
        tasks.push_back(
            c.push ? serviceRequest(where, QStringLiteral("POST"), path, batch, QStringLiteral("token"))
                   : serviceRequest(where, QStringLiteral("GET"), path, std::nullopt, QStringLiteral("token")));
    }
    std::vector<thxtest::TimedOutcome> results;
    const qint64 togetherMs = clock.elapsed();
    ASSERT_TRUE(thxtest::timedOutcomesTogether(std::move(tasks), 120000, results));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name.toStdString());
        results[i].elapsedMs += togetherMs - startedMs[i];
        if (cases[i].honest) {
            EXPECT_EQ(results[i].result, QStringLiteral("ok"));
            continue;
        }
        EXPECT_EQ(results[i].result, QStringLiteral("network_error"));
        EXPECT_GE(results[i].elapsedMs, wholeMs - 100) << "ended before its time";
        // At the scaled pace 8 MiB would have bought 25.6 s more, 16 MiB 51.2 s, the batch 12.8 s.
        EXPECT_LT(results[i].elapsedMs, wholeMs + 5000) << "held past what arrived";
    }
}

// An answer far larger than an account answer that keeps a pace above the slowest one arrives
// whole, with a length or without: its deadline grows as it comes.
TEST_F(HostileAnswersTest, ALargeAnswerAtAFairPaceArrivesWhole) {
    // 1 s for the whole, beyond 128 KiB at 64 KiB/s; the answer comes at 640 KiB/s.
    const TransportTimeouts timeouts{10s, 10s, 10s, 5s, 1s, 64 * 1024};
    const QByteArray answer = thxtest::objectOfSize(2 * 1024 * 1024);
    const Call call{"GET", "/sync/pull", false, kSyncAnswerLimit};
    std::vector<QCoro::Task<Json>> tasks;
    for (const bool chunked : {false, true}) {
        const QString path = QStringLiteral("/sync/pull/paced%1").arg(int(chunked));
        server.plan(path, Plan{200, Shape::Trickle, answer, {}, 50, 32 * 1024, chunked});
        tasks.push_back(request(call, path, timeouts));
    }
    std::vector<thxtest::TimedOutcome> results;
    ASSERT_TRUE(thxtest::timedOutcomesTogether(std::move(tasks), 60000, results));
    for (const thxtest::TimedOutcome& result : results) {
        EXPECT_EQ(result.result, QStringLiteral("ok"));
        EXPECT_GE(result.elapsedMs, 1000) << "the answer did not outlast the fixed time";
    }
}

// A connection closed within the answer's head is a failure without a code of its own: it reaches
// the caller unchanged, not as "network_error" (which a connection closed before any answer is). A
// connection reset within the head is a broken connection like any other reset: "network_error".
TEST_F(HostileAnswersTest, AConnectionEndedWithinTheHeadByACloseOrAReset) {
    const TransportTimeouts timeouts{10s, 10s, 10s, 10s};
    int n = 0;
    for (const Call& call : kCalls) {
        for (const int status : kStatuses) {
            for (const auto& [shape, expected] :
                 {std::pair{Shape::CutHead, "<transport failure>"}, std::pair{Shape::ResetHead, "network_error"}}) {
                SCOPED_TRACE(testing::Message() << call.method << " " << call.path << " " << status << " "
                                                << (shape == Shape::CutHead ? "closed" : "reset"));
                const QString path = QString::fromLatin1(call.path) + QStringLiteral("/cut%1").arg(n++);
                server.plan(path, Plan{status, shape, {}, {}});
                EXPECT_EQ(thxtest::outcome(request(call, path, timeouts), 30000), QString::fromLatin1(expected));
            }
        }
    }
}

}  // namespace
