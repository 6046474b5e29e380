// The program thalassix-service against clients that misbehave or crowd it: unfinished
// requests are closed on time, the open connections and the bytes of unfinished bodies are
// bounded, sign-ins hash off the event loop at the same cost for unknown addresses, and
// password guessing pauses the address. Every client talks to 127.0.0.1 with bounded waits.

#include "core/json.h"
#include "raw_http.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <QDir>

#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using thalassix::Json;

struct ServiceOptions {
    int iterations = 1000;
    rlim_t fileLimit = 0;         // soft and hard open-file limit of the program; 0 keeps the test's own
    bool plainAllocator = false;  // freed memory is not held back by the sanitizer, so peaks are the service's
};

// The program on a free port; killed when this goes.
class Service {
public:
    explicit Service(const ServiceOptions& options = {}) {
        if (options.fileLimit > 0) {
            const rlim_t limit = options.fileLimit;
            process_.setChildProcessModifier([limit] {
                const rlimit both{limit, limit};
                setrlimit(RLIMIT_NOFILE, &both);
            });
        }
        if (options.plainAllocator) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
            environment.insert(QStringLiteral("ASAN_OPTIONS"),
                               asan + (asan.isEmpty() ? "" : ":") +
                                   QStringLiteral("quarantine_size_mb=0:thread_local_quarantine_size_kb=0"));
            process_.setProcessEnvironment(environment);
        }
        process_.start(
            QStringLiteral(THX_SERVICE_PROGRAM),
            {QStringLiteral("--data=") + folder_.filePath(QStringLiteral("service")), QStringLiteral("--port=0"),
             QStringLiteral("--password-iterations=%1").arg(options.iterations)});
        if (!thxtest::waitUntil([&] { return process_.canReadLine() || process_.state() == QProcess::NotRunning; },
                                30000))
            return;
        const QString line = QString::fromUtf8(process_.readLine()).trimmed();
        const QString prefix = QStringLiteral("thalassix-service listening on http://127.0.0.1:");
        if (line.startsWith(prefix)) port_ = line.mid(prefix.size()).toUShort();
    }
    ~Service() {
        process_.kill();
        process_.waitForFinished(10000);
    }

    quint16 port() const { return port_; }
    // The folder where unfinished bodies wait.
    QString spoolFolder() const { return folder_.filePath(QStringLiteral("service/request-bodies")); }
    // The peak resident memory of the program, in KiB (0 when it cannot be read).
    qint64 peakKiB() const {
        QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
        if (!status.open(QIODevice::ReadOnly)) return 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        return 0;
    }

private:
    QTemporaryDir folder_;
    QProcess process_;
    quint16 port_ = 0;
};

QByteArray credentials(const QString& email, const QString& password) {
    return QByteArray::fromStdString(
        thalassix::writeJson(Json{{"email", email.toStdString()}, {"password", password.toStdString()}}));
}

QByteArray signIn(const QString& email, const QString& password) {
    return thxtest::rawRequest("POST", "/api/v1/auth/login", credentials(email, password));
}

// What the sockets on 127.0.0.1 hold in the system (from /proc/net/tcp): by the ports of a
// connection's end (its own, then the other's), the bytes it has sent that are not yet taken and
// the bytes it has received that its program has not read yet.
struct SocketQueues {
    struct Queue {
        qint64 unsent = 0;
        qint64 unread = 0;
    };
    QHash<QPair<quint16, quint16>, Queue> ends;

    static SocketQueues now() {
        SocketQueues queues;
        QFile table(QStringLiteral("/proc/net/tcp"));
        if (!table.open(QIODevice::ReadOnly)) return queues;
        auto portOf = [](const QByteArray& address) {
            return quint16(address.mid(address.indexOf(':') + 1).toUInt(nullptr, 16));
        };
        for (const QByteArray& line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 5 || !fields[4].contains(':')) continue;
            const QList<QByteArray> sizes = fields[4].split(':');
            queues.ends.insert({portOf(fields[1]), portOf(fields[2])},
                               Queue{sizes[0].toLongLong(nullptr, 16), sizes[1].toLongLong(nullptr, 16)});
        }
        return queues;
    }
};

// Whether everything `socket` has been given to send has reached the service at `port` and been
// read by it.
bool deliveredAndRead(const QTcpSocket& socket, quint16 port, const SocketQueues& queues) {
    if (socket.state() != QAbstractSocket::ConnectedState) return true;
    if (socket.bytesToWrite() > 0) return false;
    const auto mine = queues.ends.constFind({socket.localPort(), port});
    const auto theirs = queues.ends.constFind({port, socket.localPort()});
    return mine != queues.ends.cend() && theirs != queues.ends.cend() && mine->unsent == 0 && theirs->unread == 0;
}

// One request on a connection of its own, sent when connected; the answer is read until the
// service closes the connection.
class Exchange {
public:
    Exchange(quint16 port, QByteArray text) : text_(std::move(text)) {
        QObject::connect(&socket_, &QTcpSocket::connected, [this] { socket_.write(text_); });
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { received_ += socket_.readAll(); });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { end(); });
        QObject::connect(&socket_, &QTcpSocket::errorOccurred, [this] { end(); });
        clock_.start();
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    ~Exchange() {
        QObject::disconnect(&socket_, nullptr, nullptr, nullptr);
        socket_.abort();
    }

    bool finished() const { return ms_ >= 0; }
    bool sent() const { return socket_.state() == QAbstractSocket::ConnectedState && socket_.bytesToWrite() == 0; }
    // All that was sent so far is in the service and read by it.
    bool readByService(quint16 port, const SocketQueues& queues) const {
        return sent() && deliveredAndRead(socket_, port, queues);
    }
    // Sends more of the request.
    void send(const QByteArray& more) { socket_.write(more); }
    qint64 ms() const { return ms_; }  // from the connection's start to its end
    int status() const {
        if (!received_.startsWith("HTTP/1.1 ")) return 0;
        return received_.mid(9, 3).toInt();
    }
    QByteArray header(const QByteArray& name) const {
        const qsizetype end = received_.indexOf("\r\n\r\n");
        for (const QByteArray& line : received_.left(end).split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
    Json json() const {
        const qsizetype end = received_.indexOf("\r\n\r\n");
        try {
            return end < 0 ? Json() : thalassix::parseJson(received_.mid(end + 4));
        } catch (...) {
            return Json();
        }
    }
    std::string code() const {
        const Json body = json();
        return body.is_object() && body.contains("error") && body["error"].is_object() &&
                       body["error"].contains("code") && body["error"]["code"].is_string()
                   ? body["error"]["code"].get<std::string>()
                   : std::string();
    }

private:
    void end() {
        if (ms_ >= 0) return;
        received_ += socket_.readAll();
        ms_ = clock_.elapsed();
    }

    QByteArray text_;
    QTcpSocket socket_;
    QByteArray received_;
    QElapsedTimer clock_;
    qint64 ms_ = -1;
};

// Sends one request and waits for its whole answer (bounded).
std::unique_ptr<Exchange> exchange(quint16 port, const QByteArray& text, int timeoutMs = 30000) {
    auto one = std::make_unique<Exchange>(port, text);
    thxtest::waitUntil([&] { return one->finished(); }, timeoutMs);
    return one;
}

// Registers `email` and gives its access token (empty when that failed).
QByteArray registeredToken(quint16 port, const QString& email) {
    const auto registered = exchange(
        port, thxtest::rawRequest("POST", "/api/v1/auth/register", credentials(email, "correct horse battery")));
    const Json token = registered->json().is_object() ? registered->json().value("access_token", Json()) : Json();
    return token.is_string() ? QByteArray::fromStdString(token.get<std::string>()) : QByteArray();
}

// Announces the upload `id` of one slice of 1 MiB of "s" for the account of `token`; the status.
int announceSlice(quint16 port, const QByteArray& token, const QByteArray& id) {
    const QByteArray slice(1024 * 1024, 's');
    const Json announced{{"id", id.toStdString()},
                         {"certificate_id", "c"},
                         {"mime_type", "image/png"},
                         {"sha256", QCryptographicHash::hash(slice, QCryptographicHash::Sha256).toHex().toStdString()},
                         {"byte_size", slice.size()}};
    return exchange(port, thxtest::rawRequest("POST", "/api/v1/wallet/uploads",
                                              QByteArray::fromStdString(thalassix::writeJson(announced)), token))
        ->status();
}

qint64 median(std::vector<qint64> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

// The test's own open-file limit raised to the hard one while it holds many sockets.
class OpenFileRoom {
public:
    OpenFileRoom() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = raised.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~OpenFileRoom() { setrlimit(RLIMIT_NOFILE, &saved_); }
    rlim_t soft() const {
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit saved_{};
};

}  // namespace

// Under the usual limit of 1,024 open files, more clients than that send half a head and wait:
// the user's own request is still served, and every such connection is closed once its head
// is 15 s late (those beyond the bound earlier).
TEST(ServiceSlowHeads, AreClosedAndTheUsersRequestIsServed) {
    constexpr int kClients = 1100;
    OpenFileRoom room;
    ASSERT_GT(room.soft(), rlim_t(kClients + 200)) << "the test needs more open files than its clients";
    Service service({.fileLimit = 1024});
    ASSERT_NE(service.port(), 0);

    struct Slow {
        std::unique_ptr<QTcpSocket> socket;
        qint64 connectedAt = -1;
        qint64 closedAt = -1;
    };
    QElapsedTimer clock;
    clock.start();
    std::vector<Slow> slow(kClients);
    for (Slow& client : slow) {
        client.socket = std::make_unique<QTcpSocket>();
        QTcpSocket* socket = client.socket.get();
        QObject::connect(socket, &QTcpSocket::connected, [&client, &clock] {
            client.connectedAt = clock.elapsed();
            client.socket->write("POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty");
        });
        auto closed = [&client, &clock] {
            if (client.closedAt < 0) client.closedAt = clock.elapsed();
        };
        QObject::connect(socket, &QTcpSocket::disconnected, closed);
        QObject::connect(socket, &QTcpSocket::errorOccurred, closed);
        socket->connectToHost(QHostAddress::LocalHost, service.port());
    }
    auto connected = [&] {
        return std::count_if(slow.begin(), slow.end(), [](const Slow& c) { return c.connectedAt >= 0; });
    };
    // Without room in the service, the last ones never get past the backlog; the user's request tells.
    thxtest::waitUntil([&] { return connected() == kClients; }, 20000);

    const auto user = exchange(service.port(), thxtest::rawRequest("GET", "/api/v1/me"), 10000);
    EXPECT_EQ(user->status(), 401) << "the user's request waited behind the slow clients";
    EXPECT_EQ(user->code(), "unauthorized");

    const bool allClosed = thxtest::waitUntil(
        [&] { return std::all_of(slow.begin(), slow.end(), [](const Slow& c) { return c.closedAt >= 0; }); }, 40000);
    EXPECT_TRUE(allClosed) << "slow heads still open";
    int early = 0;
    int late = 0;
    for (const Slow& client : slow) {
        if (client.closedAt < 0 || client.connectedAt < 0) continue;
        // The service opened each connection after the clock started, so a time-out closes it no
        // sooner than 15 s on the clock; one closed before made room for newer connections.
        if (client.closedAt < 14000) ++early;
        if (client.closedAt - client.connectedAt > 15000 + 15000) ++late;
    }
    // Only those beyond the bound (about 1,024 less a margin) went early; the rest waited out
    // their 15 s, and none was held much longer.
    EXPECT_LE(early, kClients - 600);
    EXPECT_GE(early, 1);
    EXPECT_EQ(late, 0);
    for (Slow& client : slow) {
        QObject::disconnect(client.socket.get(), nullptr, nullptr, nullptr);
        client.socket->abort();
    }
}

// A client that sends a refresh body of `body` one byte every `paceMs`, the first with the head.
class Trickle {
public:
    Trickle(quint16 port, QByteArray body, int paceMs, const QElapsedTimer& clock) : body_(std::move(body)) {
        pace_.setInterval(paceMs);
        QObject::connect(&pace_, &QTimer::timeout, [this] {
            if (sent_ < body_.size()) socket_.write(body_.mid(sent_++, 1));
            if (sent_ == body_.size()) pace_.stop();
        });
        QObject::connect(&socket_, &QTcpSocket::connected, [this, &clock] {
            headAt = clock.elapsed();
            socket_.write("POST /api/v1/auth/refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          QByteArray::number(body_.size()) + "\r\n\r\n" + body_.mid(sent_++, 1));
            pace_.start();
        });
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { answer += socket_.readAll(); });
        auto end = [this, &clock] {
            answer += socket_.readAll();
            if (closedAt < 0) closedAt = clock.elapsed();
            pace_.stop();
        };
        QObject::connect(&socket_, &QTcpSocket::disconnected, end);
        QObject::connect(&socket_, &QTcpSocket::errorOccurred, end);
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    ~Trickle() {
        QObject::disconnect(&socket_, nullptr, nullptr, nullptr);
        socket_.abort();
    }

    qint64 headAt = -1;
    qint64 closedAt = -1;
    QByteArray answer;

private:
    QByteArray body_;
    qsizetype sent_ = 0;
    QTcpSocket socket_;
    QTimer pace_;
};

// A body that pauses longer than 20 s is cut off, long before the time that a push of 31 MiB has
// for its whole body; a small body that trickles in with shorter pauses is cut off once 20 s have
// passed since its head, so that a slow body holds its room no longer; both are answered 503 with
// Retry-After. One that trickles in within that is served.
TEST(ServiceSlowBodies, ArePausedAtMostTwentySecondsAndTakeAtMostTheirDeadlineInAll) {
    Service service;
    ASSERT_NE(service.port(), 0);
    const QByteArray token = registeredToken(service.port(), QStringLiteral("diver@example.org"));
    ASSERT_FALSE(token.isEmpty());
    QElapsedTimer clock;
    clock.start();

    QTcpSocket stalled;
    qint64 stalledAt = -1;
    qint64 stalledClosed = -1;
    QByteArray stalledAnswer;
    QObject::connect(&stalled, &QTcpSocket::readyRead, [&] { stalledAnswer += stalled.readAll(); });
    auto stalledEnd = [&] {
        stalledAnswer += stalled.readAll();
        if (stalledClosed < 0) stalledClosed = clock.elapsed();
    };
    QObject::connect(&stalled, &QTcpSocket::disconnected, stalledEnd);
    QObject::connect(&stalled, &QTcpSocket::errorOccurred, stalledEnd);
    QObject::connect(&stalled, &QTcpSocket::connected, [&] {
        stalled.write("POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Length: " + QByteArray::number(31 * 1024 * 1024) + "\r\n\r\n{\"protoc");
        stalledAt = clock.elapsed();
    });
    stalled.connectToHost(QHostAddress::LocalHost, service.port());

    // Four bytes in 6 s, and eleven in 40 s: no pause near 20 s in either.
    Trickle within(service.port(), "{  }", 2000, clock);
    Trickle beyond(service.port(), "{         }", 4000, clock);

    ASSERT_TRUE(
        thxtest::waitUntil([&] { return stalledClosed >= 0 && within.closedAt >= 0 && beyond.closedAt >= 0; }, 60000));
    ASSERT_GE(stalledAt, 0);
    EXPECT_GE(stalledClosed - stalledAt, 19500) << "closed before its pause reached 20 s";
    EXPECT_LE(stalledClosed - stalledAt, 20000 + 10000) << "held past its pause";
    EXPECT_TRUE(within.answer.startsWith("HTTP/1.1 401 ")) << within.answer.left(80).toStdString();
    EXPECT_TRUE(within.answer.contains("invalid_refresh_token"));
    EXPECT_GE(beyond.closedAt - beyond.headAt, 19500) << "closed before its 20 s";
    EXPECT_LE(beyond.closedAt - beyond.headAt, 20000 + 10000) << "held past its 20 s";
    for (const QByteArray& answer : {stalledAnswer, beyond.answer}) {
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 ")) << answer.left(80).toStdString();
        EXPECT_TRUE(answer.toLower().contains("\r\nretry-after: ")) << answer.left(200).toStdString();
        EXPECT_TRUE(answer.endsWith(R"({"error":{"code":"not_available"}})")) << answer.toStdString();
    }
    QObject::disconnect(&stalled, nullptr, nullptr, nullptr);
}

// A request whose body goes out at a steady pace, never ahead of it; the answer is read until the
// service closes the connection.
class PacedBody {
public:
    PacedBody(quint16 port, QByteArray head, QByteArray body, qint64 bytesPerSecond)
        : head_(std::move(head)), body_(std::move(body)), bytesPerSecond_(bytesPerSecond) {
        pace_.setInterval(50);
        QObject::connect(&pace_, &QTimer::timeout, [this] { more(); });
        QObject::connect(&socket_, &QTcpSocket::connected, [this] {
            clock_.start();
            socket_.write(head_);
            pace_.start();
        });
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { answer += socket_.readAll(); });
        auto end = [this] {
            answer += socket_.readAll();
            if (closedMs < 0) closedMs = clock_.isValid() ? clock_.elapsed() : 0;
            pace_.stop();
        };
        QObject::connect(&socket_, &QTcpSocket::disconnected, end);
        QObject::connect(&socket_, &QTcpSocket::errorOccurred, end);
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    ~PacedBody() {
        QObject::disconnect(&socket_, nullptr, nullptr, nullptr);
        socket_.abort();
    }

    qint64 closedMs = -1;  // from the head sent to the connection's end
    qint64 sentMs = -1;    // from the head sent to the body's last byte written
    QByteArray answer;

private:
    void more() {
        const qsizetype due = std::min<qsizetype>(body_.size(), qsizetype(clock_.elapsed() * bytesPerSecond_ / 1000));
        if (due > sent_) {
            socket_.write(body_.constData() + sent_, due - sent_);
            sent_ = due;
        }
        if (sent_ == body_.size()) {
            sentMs = clock_.elapsed();
            pace_.stop();
        }
    }

    QByteArray head_;
    QByteArray body_;
    qint64 bytesPerSecond_;
    QTcpSocket socket_;
    QTimer pace_;
    QElapsedTimer clock_;
    qsizetype sent_ = 0;
};

// Bodies that come at a pace above the slowest link the app serves (64 KiB/s) are answered however
// long they take, as the same body sent at once is: a push of 28.6 MiB at 0.6 MiB/s (48 s) and one
// of 1 MiB at 90 KiB/s (11 s).
TEST(ServiceSlowBodies, AtThePaceOfASlowLinkAreAnsweredHoweverLongTheyTake) {
    Service service;
    ASSERT_NE(service.port(), 0);
    const QByteArray token = registeredToken(service.port(), QStringLiteral("diver@example.org"));
    ASSERT_FALSE(token.isEmpty());
    const struct {
        qsizetype size;
        qint64 bytesPerSecond;
    } cases[] = {{qsizetype(28.6 * 1024 * 1024), qint64(0.6 * 1024 * 1024)}, {1024 * 1024, 90 * 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes at " << c.bytesPerSecond << " bytes/s");
        // A push that the service reads whole and refuses for what it says: white space, then an object.
        const QByteArray body = QByteArray(c.size - 2, ' ') + "{}";
        const QByteArray head = "POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n";
        const auto atOnce = exchange(service.port(), head + body, 60000);
        ASSERT_TRUE(atOnce->finished());
        ASSERT_NE(atOnce->status(), 0);
        ASSERT_NE(atOnce->status(), 503);

        PacedBody paced(service.port(), head, body, c.bytesPerSecond);
        ASSERT_TRUE(thxtest::waitUntil([&] { return paced.closedMs >= 0; }, 180000));
        EXPECT_GE(paced.sentMs, c.size * 1000 / c.bytesPerSecond - 1000) << "the body went out too fast";
        const thxtest::RawAnswer answer{paced.answer, true};
        EXPECT_EQ(answer.status(), atOnce->status()) << paced.answer.left(200).toStdString();
    }
}

// Twelve clients of one account each sending a body of 31 MiB: beyond its share of the 64 MiB of
// unfinished bodies the service answers 503 with Retry-After and closes, so its memory stays far
// below the total.
TEST(ServiceBodiesInFlight, AreBoundedWithA503) {
    constexpr int kClients = 12;
    constexpr qsizetype kBody = qsizetype(31) * 1024 * 1024;
    Service service({.plainAllocator = true});
    ASSERT_NE(service.port(), 0);
    const QByteArray token = registeredToken(service.port(), QStringLiteral("diver@example.org"));
    ASSERT_FALSE(token.isEmpty());
    const qint64 before = service.peakKiB();

    struct Upload {
        std::unique_ptr<QTcpSocket> socket;
        qsizetype sent = 0;
        QByteArray received;
        bool finished = false;
    };
    const QByteArray piece(256 * 1024, 'x');
    std::vector<Upload> uploads(kClients);
    for (Upload& upload : uploads) {
        upload.socket = std::make_unique<QTcpSocket>();
        QTcpSocket* socket = upload.socket.get();
        // Paced by what the socket has sent, so the test itself holds little; it stops once answered.
        auto more = [&upload, &piece] {
            QTcpSocket* s = upload.socket.get();
            while (upload.received.isEmpty() && upload.sent < kBody && s->bytesToWrite() < 1024 * 1024) {
                const qsizetype n = std::min(piece.size(), kBody - upload.sent);
                s->write(piece.constData(), n);
                upload.sent += n;
            }
        };
        QObject::connect(socket, &QTcpSocket::connected, [&upload, more, &token] {
            upload.socket->write("POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                 token + "\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n");
            more();
        });
        QObject::connect(socket, &QTcpSocket::bytesWritten, more);
        QObject::connect(socket, &QTcpSocket::readyRead, [&upload] { upload.received += upload.socket->readAll(); });
        auto end = [&upload] {
            upload.received += upload.socket->readAll();
            upload.finished = true;
        };
        QObject::connect(socket, &QTcpSocket::disconnected, end);
        QObject::connect(socket, &QTcpSocket::errorOccurred, end);
        socket->connectToHost(QHostAddress::LocalHost, service.port());
    }
    ASSERT_TRUE(thxtest::waitUntil(
        [&] { return std::all_of(uploads.begin(), uploads.end(), [](const Upload& u) { return u.finished; }); },
        180000));

    int refused = 0;
    int served = 0;
    for (const Upload& upload : uploads) {
        if (upload.received.startsWith("HTTP/1.1 503 ")) {
            ++refused;
            const qsizetype end = upload.received.indexOf("\r\n\r\n");
            const QByteArray head = upload.received.left(end).toLower();
            EXPECT_TRUE(head.contains("\r\nretry-after: ")) << head.toStdString();
            EXPECT_EQ(upload.received.mid(end + 4), R"({"error":{"code":"not_available"}})");
        } else if (upload.received.startsWith("HTTP/1.1 ")) {
            ++served;
        }
    }
    EXPECT_GE(refused, 1);
    EXPECT_EQ(refused + served, kClients) << "a client got no answer at all";
    const qint64 grown = service.peakKiB() - before;
    EXPECT_LT(grown, 256 * 1024) << "the service grew by " << grown << " KiB for 372 MiB of bodies";
    // It goes on answering.
    EXPECT_EQ(exchange(service.port(), thxtest::rawRequest("GET", "/api/v1/me"))->status(), 401);
    for (Upload& upload : uploads) {
        QObject::disconnect(upload.socket.get(), nullptr, nullptr, nullptr);
        upload.socket->abort();
    }
}

// A client that sends `head` and then all of a body of `length` bytes but its last `kept`, paced by
// what the socket has sent, and then one byte every `byteEveryMs` (never the last); it gathers what
// the service answers until it closes.
class HeldBody {
public:
    HeldBody(quint16 port, const QByteArray& head, qsizetype length, qsizetype kept, int byteEveryMs = 5000)
        : upTo_(length - kept), length_(length) {
        auto more = [this] {
            static const QByteArray piece(256 * 1024, ' ');
            while (received.isEmpty() && sent_ < upTo_ && socket.bytesToWrite() < 1024 * 1024) {
                const qsizetype n = std::min(piece.size(), upTo_ - sent_);
                socket.write(piece.constData(), n);
                sent_ += n;
            }
            if (sent_ >= upTo_ && !trickle_.isActive()) trickle_.start();
        };
        trickle_.setInterval(byteEveryMs);
        QObject::connect(&trickle_, &QTimer::timeout, [this] {
            if (sent_ >= length_ - 1 || !received.isEmpty()) return;
            socket.write(" ", 1);
            ++sent_;
        });
        QObject::connect(&socket, &QTcpSocket::connected, [this, head, more] {
            socket.write(head);
            more();
        });
        QObject::connect(&socket, &QTcpSocket::bytesWritten, more);
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        auto end = [this] {
            received += socket.readAll();
            finished = true;
            trickle_.stop();
        };
        QObject::connect(&socket, &QTcpSocket::disconnected, end);
        QObject::connect(&socket, &QTcpSocket::errorOccurred, end);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    ~HeldBody() {
        trickle_.stop();
        QObject::disconnect(&socket, nullptr, nullptr, nullptr);
        socket.abort();
    }
    // All but its last bytes is in the service and read by it.
    bool held(quint16 port, const SocketQueues& queues) const {
        return !finished && sent_ >= upTo_ && deliveredAndRead(socket, port, queues);
    }

    QTcpSocket socket;
    QByteArray received;
    bool finished = false;

private:
    qsizetype upTo_;
    qsizetype length_;
    qsizetype sent_ = 0;
    QTimer trickle_;
};

// Two accounts each hold a push that declares 32 MiB and sends all of it but 100 bytes, and send it
// anew whenever the service cuts it: 64 MiB of unfinished bodies are theirs. Yet another account's
// pushes of 300 KB and 2 MiB, its wallet slice of 1 MiB and its pull, each body in many reads, are
// answered as without them; a body that is cut is answered 503 with Retry-After.
TEST(ServiceBodiesInFlight, AccountsHoldingTheBoundLeaveAnotherAccountRoomForItsBodies) {
    constexpr qsizetype kBody = qsizetype(32) * 1024 * 1024;
    Service service;
    const quint16 port = service.port();
    ASSERT_NE(port, 0);
    const QByteArray user = registeredToken(port, QStringLiteral("diver@example.org"));
    const std::vector<QByteArray> holders = {registeredToken(port, QStringLiteral("first@example.org")),
                                             registeredToken(port, QStringLiteral("second@example.org"))};
    ASSERT_FALSE(user.isEmpty());
    for (const QByteArray& token : holders) ASSERT_FALSE(token.isEmpty());

    std::vector<std::unique_ptr<HeldBody>> held(holders.size());
    int cut = 0;
    // Each holder's push is in the service but for its last bytes; one that was answered (or closed
    // at its deadline) is sent anew at once.
    auto holdTheBound = [&] {
        return thxtest::waitUntil(
            [&] {
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (held[i] && !held[i]->finished) continue;
                    if (held[i] && !held[i]->received.isEmpty()) {
                        const QByteArray& answer = held[i]->received;
                        EXPECT_TRUE(answer.startsWith("HTTP/1.1 503 ")) << answer.left(200).toStdString();
                        EXPECT_TRUE(answer.toLower().contains("\r\nretry-after: "));
                        ++cut;
                    }
                    held[i] = std::make_unique<HeldBody>(
                        port,
                        "POST /api/v1/sync/push HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + holders[i] +
                            "\r\nContent-Length: " + QByteArray::number(kBody) + "\r\n\r\n",
                        kBody, 100);
                }
                const SocketQueues queues = SocketQueues::now();
                return std::all_of(held.begin(), held.end(), [&](const auto& one) { return one->held(port, queues); });
            },
            180000);
    };

    auto push = [&user](int operations, qsizetype notes) {
        Json list = Json::array();
        for (int i = 0; i < operations; ++i)
            list.push_back(Json{{"operation_id", "op-" + std::to_string(notes) + "-" + std::to_string(i)},
                                {"entity_type", "dive"},
                                {"object_id", "dive-" + std::to_string(notes) + "-" + std::to_string(i)},
                                {"base_revision", 0},
                                {"deleted", false},
                                {"payload", Json{{"notes", std::string(std::size_t(notes), 'n')}}}});
        return thxtest::rawRequest("POST", "/api/v1/sync/push",
                                   QByteArray::fromStdString(thalassix::writeJson(
                                       Json{{"protocol_version", 3}, {"device_id", "d"}, {"operations", list}})),
                                   user);
    };
    constexpr qsizetype kSlice = 1024 * 1024;
    const QByteArray uploadId = "0b9d6a52-4a1f-4c3e-9d2b-000000000001";
    ASSERT_EQ(announceSlice(port, user, uploadId), 200);
    const struct {
        const char* name;
        QByteArray text;
    } requests[] = {
        {"a push of 300 KB", push(1, 300 * 1000)},
        {"a push of 2 MiB", push(8, 256 * 1024)},
        {"a wallet slice of 1 MiB",
         "PUT /api/v1/wallet/uploads/" + uploadId + "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
             user + "\r\nContent-Length: " + QByteArray::number(kSlice) + "\r\n\r\n" + QByteArray(kSlice, 's')},
        {"a pull", thxtest::rawRequest("GET", "/api/v1/sync/pull?protocol_version=3", {}, user)},
    };
    for (const auto& request : requests) {
        ASSERT_TRUE(holdTheBound()) << request.name;
        const auto answered = exchange(port, request.text, 60000);
        EXPECT_EQ(answered->status(), 200) << request.name << ": " << answered->code();
    }
    // The held pushes keep the pace (all but their last bytes came at once): none was cut for the
    // user's bodies, which waited on disk beside them.
    ASSERT_TRUE(holdTheBound());
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(exchange(port, thxtest::rawRequest("GET", "/api/v1/me", {}, user))->status(), 200);
}

// More clients without a token than 64 MiB hold each hold a sign-in body of 64 KiB but its last
// bytes: their bodies wait on disk, so a user still signs in, pushes and pulls.
TEST(ServiceBodiesInFlight, ClientsWithoutATokenCannotHoldTheUsersRoom) {
    constexpr int kClients = 1100;
    constexpr qsizetype kBody = 64 * 1024;
    OpenFileRoom room;
    ASSERT_GT(room.soft(), rlim_t(kClients + 200)) << "the test needs more open files than its clients";
    Service service;
    ASSERT_NE(service.port(), 0);
    const QByteArray token = registeredToken(service.port(), QStringLiteral("diver@example.org"));
    ASSERT_FALSE(token.isEmpty());

    const QByteArray held =
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(kBody) +
        "\r\n\r\n" + QByteArray(kBody - 25, ' ');
    std::vector<std::unique_ptr<Exchange>> crowd;
    for (int i = 0; i < kClients; ++i) crowd.push_back(std::make_unique<Exchange>(service.port(), held));
    ASSERT_TRUE(thxtest::waitUntil(
        [&] {
            return std::all_of(crowd.begin(), crowd.end(), [](const auto& e) { return e->sent() || e->finished(); });
        },
        60000));

    const auto signedIn =
        exchange(service.port(), signIn(QStringLiteral("diver@example.org"), "correct horse battery"));
    EXPECT_EQ(signedIn->status(), 200) << signedIn->code();
    // Once the service has read all the crowd sent, a sign-in of 60 KiB whose body arrives in two
    // reads: its first half is read before the rest is sent.
    ASSERT_TRUE(thxtest::waitUntil(
        [&] {
            const SocketQueues queues = SocketQueues::now();
            return std::all_of(crowd.begin(), crowd.end(), [&](const auto& e) {
                return e->finished() || e->readByService(service.port(), queues);
            });
        },
        60000));
    // The crowd's bodies wait on disk, not in the service's memory.
    EXPECT_GE(QDir(service.spoolFolder()).entryList(QDir::Files).size(), kClients / 2);
    QByteArray padded = credentials(QStringLiteral("diver@example.org"), "correct horse battery");
    padded += QByteArray(60 * 1024 - padded.size(), ' ');
    const QByteArray twoReads = thxtest::rawRequest("POST", "/api/v1/auth/login", padded);
    const qsizetype half = twoReads.size() / 2;
    Exchange inTwo(service.port(), twoReads.left(half));
    ASSERT_TRUE(thxtest::waitUntil(
        [&] { return inTwo.finished() || inTwo.readByService(service.port(), SocketQueues::now()); }, 30000));
    inTwo.send(twoReads.mid(half));
    ASSERT_TRUE(thxtest::waitUntil([&] { return inTwo.finished(); }, 30000));
    EXPECT_EQ(inTwo.status(), 200) << inTwo.code();
    const Json operation{{"operation_id", "op-1"}, {"entity_type", "dive"},
                         {"object_id", "dive-1"},  {"base_revision", 0},
                         {"deleted", false},       {"payload", Json{{"notes", std::string(300 * 1000, 'n')}}}};
    const QByteArray push = QByteArray::fromStdString(thalassix::writeJson(
        Json{{"protocol_version", 3}, {"device_id", "d"}, {"operations", Json::array({operation})}}));
    const auto pushed = exchange(service.port(), thxtest::rawRequest("POST", "/api/v1/sync/push", push, token));
    EXPECT_EQ(pushed->status(), 200) << pushed->code();
    const auto pulled =
        exchange(service.port(), thxtest::rawRequest("GET", "/api/v1/sync/pull?protocol_version=3", {}, token));
    EXPECT_EQ(pulled->status(), 200) << pulled->code();
}

// Two hundred accounts each hold a wallet slice of 1 MiB, 401 KB of it sent and then a byte every
// 5 s, and seventy clients without a token each hold a sign-in body of 64 KiB but its last bytes,
// with a byte every 20 ms (fresher than a sign-in that comes at 32 KiB/s). Unfinished bodies wait on
// disk, not in a shared bound of memory, so another user's push of 2 MiB, slice of 1 MiB and pull,
// and that slow sign-in, are answered beside them, and the service's memory stays small.
TEST(ServiceBodiesInFlight, ManyAccountsAndATokenlessCrowdHoldingBodiesLeaveTheUserItsRequests) {
    constexpr int kAccounts = 200;
    constexpr int kCrowd = 70;
    constexpr qsizetype kSlice = 1024 * 1024;
    constexpr qsizetype kSignInBody = 64 * 1024;
    OpenFileRoom room;
    Service service({.plainAllocator = true});
    const quint16 port = service.port();
    ASSERT_NE(port, 0);
    const QByteArray user = registeredToken(port, QStringLiteral("diver@example.org"));
    ASSERT_FALSE(user.isEmpty());
    std::vector<QByteArray> accounts;
    for (int i = 0; i < kAccounts; ++i) {
        accounts.push_back(registeredToken(port, QStringLiteral("holder%1@example.org").arg(i)));
        ASSERT_FALSE(accounts.back().isEmpty()) << i;
    }
    const QByteArray uploadId = "0b9d6a52-4a1f-4c3e-9d2b-000000000002";
    ASSERT_EQ(announceSlice(port, user, uploadId), 200);
    const qint64 before = service.peakKiB();

    std::vector<std::unique_ptr<HeldBody>> held;
    for (int i = 0; i < kAccounts; ++i)
        held.push_back(std::make_unique<HeldBody>(
            port,
            "PUT /api/v1/wallet/uploads/0b9d6a52-4a1f-4c3e-9d2b-1" + QByteArray::number(i).rightJustified(11, '0') +
                "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + accounts[std::size_t(i)] +
                "\r\nContent-Length: " + QByteArray::number(kSlice) + "\r\n\r\n",
            kSlice, kSlice - 401 * 1000));
    for (int i = 0; i < kCrowd; ++i)
        held.push_back(
            std::make_unique<HeldBody>(port,
                                       "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                           QByteArray::number(kSignInBody) + "\r\n\r\n",
                                       kSignInBody, 64, 20));
    ASSERT_TRUE(thxtest::waitUntil(
        [&] {
            const SocketQueues queues = SocketQueues::now();
            return std::all_of(held.begin(), held.end(),
                               [&](const auto& one) { return one->finished || one->held(port, queues); });
        },
        60000));
    EXPECT_GE(QDir(service.spoolFolder()).entryList(QDir::Files).size(), kAccounts + kCrowd);

    Json operations = Json::array();
    for (int i = 0; i < 8; ++i)
        operations.push_back(Json{{"operation_id", "op-" + std::to_string(i)},
                                  {"entity_type", "dive"},
                                  {"object_id", "dive-" + std::to_string(i)},
                                  {"base_revision", 0},
                                  {"deleted", false},
                                  {"payload", Json{{"notes", std::string(256 * 1024, 'n')}}}});
    const struct {
        const char* name;
        QByteArray text;
    } requests[] = {
        {"a push of 2 MiB",
         thxtest::rawRequest("POST", "/api/v1/sync/push",
                             QByteArray::fromStdString(thalassix::writeJson(
                                 Json{{"protocol_version", 3}, {"device_id", "d"}, {"operations", operations}})),
                             user)},
        {"a wallet slice of 1 MiB",
         "PUT /api/v1/wallet/uploads/" + uploadId + "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
             user + "\r\nContent-Length: " + QByteArray::number(kSlice) + "\r\n\r\n" + QByteArray(kSlice, 's')},
        {"a pull", thxtest::rawRequest("GET", "/api/v1/sync/pull?protocol_version=3", {}, user)},
    };
    for (const auto& request : requests) {
        const auto answered = exchange(port, request.text, 60000);
        EXPECT_EQ(answered->status(), 200) << request.name << ": " << answered->code();
    }
    // A sign-in of 60 KiB at 32 KiB/s: below the 64 KiB/s of the slowest link, yet within the pace
    // that gives its first 128 KiB the fixed time.
    QByteArray padded = credentials(QStringLiteral("diver@example.org"), "correct horse battery");
    padded += QByteArray(60 * 1024 - padded.size(), ' ');
    PacedBody slow(port,
                   "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                       QByteArray::number(padded.size()) + "\r\n\r\n",
                   padded, 32 * 1024);
    ASSERT_TRUE(thxtest::waitUntil([&] { return slow.closedMs >= 0; }, 60000));
    EXPECT_EQ((thxtest::RawAnswer{slow.answer, true}.status()), 200) << slow.answer.left(200).toStdString();
    const qint64 grown = service.peakKiB() - before;
    EXPECT_LT(grown, 64 * 1024) << "the service grew by " << grown << " KiB for 85 MB of unfinished bodies";
}

// Sign-ins are hashed off the event loop: while sixty of them run, "/me" answers at once.
TEST(ServiceSignInTiming, MeIsAnsweredWhileSixtySignInsRun) {
    Service service({.iterations = 20000});
    ASSERT_NE(service.port(), 0);
    const auto registered = exchange(
        service.port(), thxtest::rawRequest("POST", "/api/v1/auth/register",
                                            credentials(QStringLiteral("diver@example.org"), "correct horse battery")));
    ASSERT_EQ(registered->status(), 201);
    const QByteArray token = QByteArray::fromStdString(registered->json()["access_token"].get<std::string>());

    // Wrong passwords of known accounts, ten each (no more are checked at once for one address).
    for (int a = 0; a < 6; ++a)
        ASSERT_EQ(exchange(service.port(), thxtest::rawRequest("POST", "/api/v1/auth/register",
                                                               credentials(QStringLiteral("diver%1@example.org").arg(a),
                                                                           "correct horse battery")))
                      ->status(),
                  201);
    std::vector<std::unique_ptr<Exchange>> signIns;
    for (int i = 0; i < 60; ++i)
        signIns.push_back(std::make_unique<Exchange>(
            service.port(), signIn(QStringLiteral("diver%1@example.org").arg(i % 6), QStringLiteral("guess"))));
    ASSERT_TRUE(thxtest::waitUntil(
        [&] { return std::all_of(signIns.begin(), signIns.end(), [](const auto& s) { return s->sent(); }); }, 30000));
    auto answered = [&] {
        return std::count_if(signIns.begin(), signIns.end(), [](const auto& s) { return s->finished(); });
    };

    std::vector<qint64> times;
    for (int i = 0; i < 3; ++i) {
        const auto me = exchange(service.port(), thxtest::rawRequest("GET", "/api/v1/me", {}, token), 60000);
        ASSERT_EQ(me->status(), 200);
        times.push_back(me->ms());
    }
    const auto answeredMeanwhile = answered();
    // The target is under 100 ms; the bound leaves room for a loaded machine.
    EXPECT_LT(median(times), 1000) << "\"/me\" waited for the hashing";
    EXPECT_LT(answeredMeanwhile, 60) << "the sign-ins did not run at the same time as \"/me\"";

    ASSERT_TRUE(thxtest::waitUntil([&] { return answered() == 60; }, 120000));
    for (const auto& one : signIns) {
        // On a slow machine the last of them may not be hashed within the sign-in deadline.
        if (one->status() == 503) {
            EXPECT_EQ(one->code(), "not_available");
            continue;
        }
        EXPECT_EQ(one->status(), 401);
        EXPECT_EQ(one->code(), "invalid_credentials");
    }
}

// Sign-ins beyond the hashes that may wait are refused at once with 503 and Retry-After, so
// a flood of them holds no more connections than that; other requests go on being answered.
TEST(ServiceSignInTiming, SignInsBeyondTheWaitingHashesAreRefusedAtOnce) {
    // Slow hashes, so the ones handed to the pool are still waiting while the rest arrive; the
    // test ends without waiting for them.
    Service service({.iterations = 400000});
    ASSERT_NE(service.port(), 0);
    std::vector<std::unique_ptr<Exchange>> signIns;
    for (int i = 0; i < 200; ++i)
        signIns.push_back(std::make_unique<Exchange>(
            service.port(), signIn(QStringLiteral("crowd%1@example.org").arg(i), QStringLiteral("guess"))));
    auto answered = [&] {
        return std::count_if(signIns.begin(), signIns.end(), [](const auto& s) { return s->finished(); });
    };
    // 128 may wait; the others are answered at once.
    ASSERT_TRUE(thxtest::waitUntil([&] { return answered() >= 60; }, 60000));
    EXPECT_EQ(exchange(service.port(), thxtest::rawRequest("GET", "/api/v1/me"))->status(), 401);
    int refused = 0;
    for (const auto& one : signIns) {
        if (!one->finished() || one->status() == 401) continue;
        EXPECT_EQ(one->status(), 503);
        EXPECT_EQ(one->code(), "not_available");
        EXPECT_FALSE(one->header("Retry-After").isEmpty());
        ++refused;
    }
    EXPECT_GE(refused, 40);
}

// However many sign-ins queue, each is answered within 10 s of its arrival (the app gives up
// after 15 s): those that could not be hashed in time get 503 with Retry-After.
TEST(ServiceSignInTiming, EverySignInIsAnsweredWithinTenSecondsOfItsArrival) {
    // Hashes slow enough that the queue of 128 would take far longer than the deadline.
    Service service({.iterations = 60000});
    ASSERT_NE(service.port(), 0);
    // One hash on this machine: a hash that has begun is not stopped, so the deadline may be
    // passed by about that much.
    const qint64 oneHash = exchange(service.port(), signIn(QStringLiteral("first@example.org"), "guess"))->ms();
    std::vector<std::unique_ptr<Exchange>> signIns;
    for (int i = 0; i < 200; ++i)
        signIns.push_back(std::make_unique<Exchange>(
            service.port(), signIn(QStringLiteral("queue%1@example.org").arg(i), QStringLiteral("guess"))));
    ASSERT_TRUE(thxtest::waitUntil(
        [&] { return std::all_of(signIns.begin(), signIns.end(), [](const auto& s) { return s->finished(); }); },
        60000));
    int hashed = 0;
    for (const auto& one : signIns) {
        EXPECT_LT(one->ms(), 10000 + 2 * oneHash + 1000);
        if (one->status() == 401) {
            ++hashed;
            continue;
        }
        EXPECT_EQ(one->status(), 503);
        EXPECT_EQ(one->code(), "not_available");
        EXPECT_FALSE(one->header("Retry-After").isEmpty());
    }
    EXPECT_GE(hashed, 1);
}

// Ten wrong passwords within a minute pause the address (any spelling of it) with 429 and
// Retry-After, for sign-in and password change alike; other addresses are not paused, and
// after the pause the right password works.
TEST(ServicePasswordGuessing, TenFailuresPauseTheAddressForTheMinute) {
    Service service;
    ASSERT_NE(service.port(), 0);
    const QString guessed = QStringLiteral("guessed@example.org");
    const QString other = QStringLiteral("other@example.org");
    const QString password = QStringLiteral("correct horse battery");
    for (const QString& email : {guessed, other})
        ASSERT_EQ(
            exchange(service.port(), thxtest::rawRequest("POST", "/api/v1/auth/register", credentials(email, password)))
                ->status(),
            201);

    for (int i = 0; i < 10; ++i) {
        const auto wrong = exchange(service.port(), signIn(guessed, QStringLiteral("guess %1").arg(i)));
        ASSERT_EQ(wrong->status(), 401) << "attempt " << i;
        ASSERT_EQ(wrong->code(), "invalid_credentials");
    }
    QElapsedTimer paused;
    paused.start();
    const auto right = exchange(service.port(), signIn(guessed, password));
    EXPECT_EQ(right->status(), 429);
    EXPECT_EQ(right->code(), "rate_limited");
    const int retryAfter = right->header("Retry-After").toInt();
    EXPECT_GE(retryAfter, 1);
    EXPECT_LE(retryAfter, 60);
    EXPECT_EQ(exchange(service.port(), signIn(QStringLiteral(" GUESSED@example.org"), password))->status(), 429);
    const QByteArray change =
        QByteArray::fromStdString(thalassix::writeJson(Json{{"email", guessed.toStdString()},
                                                            {"current_password", password.toStdString()},
                                                            {"new_password", "another long password"}}));
    EXPECT_EQ(exchange(service.port(), thxtest::rawRequest("POST", "/api/v1/auth/password/change", change))->status(),
              429);
    EXPECT_EQ(exchange(service.port(), signIn(other, password))->status(), 200);

    // Thirty guesses at once for one address: no more than ten are checked.
    std::vector<std::unique_ptr<Exchange>> burst;
    for (int i = 0; i < 30; ++i)
        burst.push_back(std::make_unique<Exchange>(service.port(),
                                                   signIn(QStringLiteral("burst@example.org"), QStringLiteral("x"))));
    ASSERT_TRUE(thxtest::waitUntil(
        [&] { return std::all_of(burst.begin(), burst.end(), [](const auto& one) { return one->finished(); }); },
        60000));
    const auto checked =
        std::count_if(burst.begin(), burst.end(), [](const auto& one) { return one->status() == 401; });
    const auto refused =
        std::count_if(burst.begin(), burst.end(), [](const auto& one) { return one->status() == 429; });
    EXPECT_LE(checked, 10);
    EXPECT_EQ(checked + refused, 30);

    // Once the minute has passed, the right password works again.
    thxtest::waitUntil([&] { return paused.elapsed() > retryAfter * 1000 + 500; }, 65000);
    EXPECT_EQ(exchange(service.port(), signIn(guessed, password))->status(), 200);
}
