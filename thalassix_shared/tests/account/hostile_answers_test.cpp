// Answers of a hostile server: bodies that never end, lengths far over the cap, bodies that
// trickle or stall, under every status (401 and 407 included, which ask for authentication), for
// every method. The server runs in a thread of its own, so it sends as fast as the client takes,
// and it tells whether the client dropped the connection.

#include "account/authorised_requests.h"
#include "account/service_transport.h"
#include "account_test_support.h"
#include "heap_peak.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <vector>

using namespace thalassix;
using namespace std::chrono_literals;

namespace {

enum class Shape {
    EndlessChunked,  // chunks without a last one
    SizedOverCap,    // a length of 1 GiB, then bytes without end
    Trickle,         // the plan's body, one byte at a time
    Stall,           // the head and a few bytes of the body, then nothing
    CutHead,         // part of the head, then the connection closed
};

struct Plan {
    int status = 200;
    Shape shape = Shape::EndlessChunked;
    QByteArray body;  // for Trickle and Stall
};

// What the server saw of the requests to one path.
struct Seen {
    int connections = 0;
    int closedByClient = 0;
    qint64 written = 0;
};

constexpr int kTrickleGapMs = 40;

// A loopback HTTP server on 127.0.0.1 (port from the OS) in a thread of its own.
class HostileServer {
public:
    HostileServer() {
        std::promise<quint16> port;
        auto ready = port.get_future();
        thread_.reset(QThread::create([this, &port] { serve(port); }));
        thread_->start();
        port_ = ready.get();
    }
    ~HostileServer() {
        thread_->quit();
        thread_->wait(10000);
    }

    QString baseUrl() const { return QStringLiteral("http://127.0.0.1:%1").arg(port_); }

    void plan(const QString& path, Plan plan) {
        QMutexLocker lock(&mutex_);
        plans_[path] = std::move(plan);
    }
    Seen seen(const QString& path) {
        QMutexLocker lock(&mutex_);
        return seen_[path];
    }

private:
    void serve(std::promise<quint16>& port) {
        QTcpServer server;
        QEventLoop loop;
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket* socket = server.nextPendingConnection()) accept(socket);
        });
        port.set_value(server.serverPort());
        loop.exec();
    }

    void record(const QString& path, const std::function<void(Seen&)>& change) {
        QMutexLocker lock(&mutex_);
        change(seen_[path]);
    }

    void accept(QTcpSocket* socket) {
        auto request = std::make_shared<QByteArray>();
        auto path = std::make_shared<QString>();
        auto closed = std::make_shared<bool>(false);
        auto noteClosed = [this, path, closed] {
            if (*closed || path->isEmpty()) return;
            *closed = true;
            record(*path, [](Seen& s) { ++s.closedByClient; });
        };
        QObject::connect(socket, &QTcpSocket::disconnected, socket, noteClosed);
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, noteClosed);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket,
                         [this, path](qint64 n) { record(*path, [n](Seen& s) { s.written += n; }); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, request, path] {
            if (!path->isEmpty()) {
                socket->readAll();
                return;
            }
            request->append(socket->readAll());
            const qsizetype end = request->indexOf("\r\n\r\n");
            if (end < 0) return;
            const QByteArray target = request->left(request->indexOf("\r\n")).split(' ').value(1);
            const qsizetype q = target.indexOf('?');
            *path = QString::fromLatin1(q < 0 ? target : target.left(q)).mid(int(qstrlen("/api/v1")));
            record(*path, [](Seen& s) { ++s.connections; });
            Plan plan;
            {
                QMutexLocker lock(&mutex_);
                plan = plans_[*path];
            }
            answer(socket, plan);
        });
    }

    static void answer(QTcpSocket* socket, const Plan& plan) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(plan.status) + " Hostile\r\n";
        head += "Content-Type: application/json\r\n";
        // The fields with which a server asks for credentials.
        if (plan.status == 401) head += "WWW-Authenticate: Basic realm=\"thalassix\"\r\n";
        if (plan.status == 407) head += "Proxy-Authenticate: Basic realm=\"thalassix\"\r\n";
        QPointer<QTcpSocket> guard(socket);
        switch (plan.shape) {
        case Shape::EndlessChunked:
        case Shape::SizedOverCap: {
            const QByteArray unit(64 * 1024, 'x');
            QByteArray piece = unit;
            if (plan.shape == Shape::EndlessChunked) {
                head += "Transfer-Encoding: chunked\r\n\r\n";
                piece = QByteArray::number(unit.size(), 16) + "\r\n" + unit + "\r\n";
            } else {
                head += "Content-Length: 1073741824\r\n\r\n";
            }
            // Paced by what the socket has sent, so the server itself holds little.
            auto more = [guard, piece] {
                if (!guard || guard->state() != QAbstractSocket::ConnectedState) return;
                while (guard->bytesToWrite() < 4 * piece.size()) guard->write(piece);
            };
            QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
            socket->write(head);
            more();
            return;
        }
        case Shape::CutHead:
            socket->write(head.left(head.size() / 2));
            socket->disconnectFromHost();
            return;
        case Shape::Trickle:
        case Shape::Stall: {
            head += "Content-Length: " + QByteArray::number(plan.body.size()) + "\r\n\r\n";
            socket->write(head);
            if (plan.shape == Shape::Stall) {
                socket->write(plan.body.left(3));
                return;
            }
            auto sent = std::make_shared<qsizetype>(0);
            auto* timer = new QTimer(socket);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, socket, [guard, timer, sent, body = plan.body] {
                if (!guard || guard->state() != QAbstractSocket::ConnectedState) return;
                guard->write(body.mid(*sent, 1));
                if (++*sent == body.size()) {
                    timer->stop();
                    guard->disconnectFromHost();
                }
            });
            timer->start(kTrickleGapMs);
            return;
        }
        }
    }

    std::unique_ptr<QThread> thread_;
    quint16 port_ = 0;
    QMutex mutex_;
    std::map<QString, Plan> plans_;
    std::map<QString, Seen> seen_;
};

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
                server.plan(path, Plan{status, shape, {}});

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
                server.plan(path, Plan{status, shape, body});
                QString expected = QStringLiteral("network_error");
                if (shape == Shape::Trickle)
                    expected = status == 200 ? QStringLiteral("ok") : QStringLiteral("rate_limited");
                expectations.push_back({path, shape, expected});
                tasks.push_back(request(call, path, timeouts));
            }
        }
    }

    // All at once, so the table takes the time of one trickle.
    auto results = std::make_shared<std::vector<std::pair<QString, qint64>>>(tasks.size());
    auto left = std::make_shared<std::size_t>(tasks.size());
    std::vector<QCoro::Task<void>> running;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        running.push_back([](QCoro::Task<Json> task, auto into, std::size_t at, auto count) -> QCoro::Task<void> {
            QElapsedTimer clock;
            clock.start();
            QString result = QStringLiteral("ok");
            try {
                co_await std::move(task);
            } catch (const DataValidationException& e) {
                result = e.code();
            } catch (...) {
                result = QStringLiteral("<other failure>");
            }
            (*into)[at] = {result, clock.elapsed()};
            --*count;
        }(std::move(tasks[i]), results, i, left));
    }
    ASSERT_TRUE(thxtest::waitUntil([&] { return *left == 0; }, 60000));

    for (std::size_t i = 0; i < expectations.size(); ++i) {
        const Expectation& e = expectations[i];
        SCOPED_TRACE(e.path.toStdString());
        EXPECT_EQ((*results)[i].first, e.expected);
        if (e.shape == Shape::Stall) {
            // The gap timer, never before its time, and not the head's 60 s.
            EXPECT_GE((*results)[i].second, 2000);
            EXPECT_LT((*results)[i].second, 40000);
        }
        EXPECT_TRUE(thxtest::waitUntil([&] { return server.seen(e.path).closedByClient == 1; }, 10000));
    }
}

// A connection closed within the answer's head is a failure without a code of its own: it reaches
// the caller unchanged, not as "network_error" (which a connection closed before any answer is).
TEST_F(HostileAnswersTest, AConnectionClosedWithinTheHeadIsPassedOnUnchanged) {
    const TransportTimeouts timeouts{10s, 10s, 10s, 10s};
    int n = 0;
    for (const Call& call : kCalls) {
        for (const int status : kStatuses) {
            SCOPED_TRACE(testing::Message() << call.method << " " << call.path << " " << status);
            const QString path = QString::fromLatin1(call.path) + QStringLiteral("/cut%1").arg(n++);
            server.plan(path, Plan{status, Shape::CutHead, {}});
            EXPECT_EQ(thxtest::outcome(request(call, path, timeouts), 30000), QStringLiteral("<transport failure>"));
        }
    }
}

}  // namespace
