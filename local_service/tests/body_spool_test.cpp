// Unfinished request bodies: one longer than the window waits in a file of the service's data folder
// rather than in memory, and its file goes when the body is whole, cut off or abandoned, and at the
// start; where the room of waiting bodies runs out, the bodies that have fallen behind the shared
// pace give way, never one that keeps it, however fresh the others' last bytes are.

#include "local_service.h"
#include "loopback_server.h"
#include "raw_http.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

namespace spool {

// A request sent in pieces: the head and `first` bytes of the body at once, then the rest at
// `bytesPerSecond` (what is due by then, every `everyMs`) until `body` is out; the answer is read
// until the server closes.
class Sender {
public:
    Sender(quint16 port, QByteArray head, QByteArray body, qsizetype first, qint64 bytesPerSecond, int everyMs = 20)
        : head_(std::move(head)), body_(std::move(body)), first_(first), bytesPerSecond_(bytesPerSecond) {
        timer_.setInterval(everyMs);
        QObject::connect(&timer_, &QTimer::timeout,
                         [this] { more(first_ + qsizetype(clock_.elapsed() * bytesPerSecond_ / 1000) - sent_); });
        QObject::connect(&socket_, &QTcpSocket::connected, [this] {
            clock_.start();
            socket_.write(head_);
            more(first_);
            timer_.start();
        });
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { answer += socket_.readAll(); });
        auto end = [this] {
            answer += socket_.readAll();
            finished = true;
            timer_.stop();
        };
        QObject::connect(&socket_, &QTcpSocket::disconnected, end);
        QObject::connect(&socket_, &QTcpSocket::errorOccurred, end);
        socket_.connectToHost(QHostAddress::LocalHost, port);
    }
    ~Sender() {
        QObject::disconnect(&socket_, nullptr, nullptr, nullptr);
        socket_.abort();
    }
    bool allSent() const { return sent_ == body_.size() && socket_.bytesToWrite() == 0; }
    qsizetype sent() const { return sent_; }
    int status() const { return thxtest::RawAnswer{answer, finished}.status(); }
    // Whether its first piece went out longer ago than the shared pace grants it, and more.
    bool behindThePace() const {
        return !finished && clock_.isValid() && clock_.elapsed() > thalassix::paceMs(head_.size() + first_) + 200;
    }
    void abort() { socket_.abort(); }

    QByteArray answer;
    bool finished = false;

private:
    void more(qsizetype n) {
        if (!answer.isEmpty()) return;
        n = std::min(n, body_.size() - sent_);
        if (n <= 0) return;
        socket_.write(body_.constData() + sent_, n);
        sent_ += n;
    }

    QByteArray head_;
    QByteArray body_;
    qsizetype first_;
    qint64 bytesPerSecond_;
    qsizetype sent_ = 0;
    QTcpSocket socket_;
    QTimer timer_;
    QElapsedTimer clock_;
};

QByteArray postHead(const QByteArray& path, qsizetype length) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + QByteArray::number(length) +
           "\r\n\r\n";
}

QStringList bodiesIn(const QString& folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace spool

// The service over a state file spools into "request-bodies" beside it: what an earlier run left
// there goes at the start, a link in its place is replaced without its target being touched, and a
// body's file is there while the body arrives and gone once it is whole, once the client leaves, and
// once it is cut off.
TEST(ServiceBodySpool, WaitsInTheDataFolderAndLeavesNoFileBehind) {
    QTemporaryDir data;
    QTemporaryDir outside;
    ASSERT_TRUE(data.isValid() && outside.isValid());
    const QString folder = data.filePath(QStringLiteral("request-bodies"));
    QFile kept(outside.filePath(QStringLiteral("kept.body")));
    ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
    kept.write("not the service's");
    kept.close();
    ASSERT_TRUE(QFile::link(outside.path(), folder));
    {
        thxservice::LocalService service(false, 0, data.filePath(QStringLiteral("service-state.sqlite")));
        ASSERT_TRUE(service.running());
    }
    EXPECT_TRUE(QFile::exists(kept.fileName())) << "a file outside the data folder was removed";
    EXPECT_FALSE(QFileInfo(folder).isSymLink());
    QFile left(QDir(folder).filePath(QStringLiteral("7-3.body")));
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.close();

    thxservice::LocalService service(false, 0, data.filePath(QStringLiteral("service-state.sqlite")));
    ASSERT_TRUE(service.running());
    EXPECT_TRUE(spool::bodiesIn(folder).isEmpty()) << spool::bodiesIn(folder).join(' ').toStdString();
    const quint16 port = service.port();
    constexpr qsizetype kBody = 60 * 1024;
    const QByteArray body = R"({"refresh_token":")" + QByteArray(kBody - 20, 'r') + R"("})";
    ASSERT_EQ(body.size(), kBody);

    // Whole once its last piece has come: answered by the route, its file gone.
    spool::Sender whole(port, spool::postHead("/api/v1/auth/refresh", kBody), body, 1000, 500 * 1024);
    ASSERT_TRUE(thxtest::waitUntil([&] { return spool::bodiesIn(folder).size() == 1 || whole.finished; }, 10000));
    EXPECT_EQ(spool::bodiesIn(folder).size(), 1);
    ASSERT_TRUE(thxtest::waitUntil([&] { return whole.finished; }, 20000));
    EXPECT_EQ(whole.status(), 401) << whole.answer.left(200).toStdString();
    EXPECT_TRUE(whole.answer.contains("invalid_refresh_token"));
    EXPECT_TRUE(thxtest::waitUntil([&] { return spool::bodiesIn(folder).isEmpty(); }, 5000));

    // Abandoned by its client halfway.
    spool::Sender abandoned(port, spool::postHead("/api/v1/auth/refresh", kBody), body, 30 * 1024, 0);
    ASSERT_TRUE(thxtest::waitUntil([&] { return spool::bodiesIn(folder).size() == 1; }, 10000));
    abandoned.abort();
    EXPECT_TRUE(thxtest::waitUntil([&] { return spool::bodiesIn(folder).isEmpty(); }, 5000));
}

// A server whose bodies wait in a small room: a crowd of bodies without a token that trickle in, each
// with a byte every 5 ms (fresher than the sign-in's pieces every 20 ms) and sent anew at once
// whenever they are cut off, beside a sign-in body that comes at 32 KiB/s, at the pace and above: the
// sign-in is answered, the crowd gives way. So, spooled, does a body of 48 KiB among trickling slices.
TEST(LoopbackServerBodyRoom, BodiesBehindThePaceGiveWayNeverOneThatKeepsIt) {
    QTemporaryDir data;
    ASSERT_TRUE(data.isValid());
    int handled = 0;
    thxservice::LoopbackServer server([&handled](const thxservice::HttpRequest& request) {
        ++handled;
        return thxservice::HttpResponse::text(200, QByteArray::number(request.body.size()));
    });
    thxservice::ServerLimits limits;
    limits.maxWaitingBytes = 8 * 1024;
    limits.maxSpooledBytes = 64 * 1024;
    server.setLimits(limits);
    server.setSpoolFolder(data.filePath(QStringLiteral("request-bodies")));
    ASSERT_TRUE(server.start());
    const quint16 port = server.port();
    const struct {
        const char* name;
        qsizetype crowdBody;  // each crowd body is sent but for its last byte, at 200 bytes/s after its first piece
        qsizetype crowdFirst;
        int crowd;
        qsizetype body;  // the one that keeps the pace
        qint64 bytesPerSecond;
    } cases[] = {
        {"sign-ins in memory", 16 * 1024, 100, 100, 6 * 1024, 32 * 1024},
        {"slices spooled", 1024 * 1024, 1024, 100, 48 * 1024, 320 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<spool::Sender>> crowd(std::size_t(c.crowd));
        int cut = 0;
        auto refill = [&] {
            for (auto& one : crowd) {
                if (one && !one->finished) continue;
                if (one && one->status() == 503) ++cut;
                one = std::make_unique<spool::Sender>(port, spool::postHead("/crowd", c.crowdBody),
                                                      QByteArray(c.crowdBody - 1, 'c'), c.crowdFirst, 200, 5);
            }
        };
        refill();
        ASSERT_TRUE(thxtest::waitUntil(
            [&] {
                refill();
                return cut > 0 && std::count_if(crowd.begin(), crowd.end(),
                                                [](const auto& one) { return one->behindThePace(); }) >= c.crowd / 4;
            },
            20000));
        handled = 0;
        spool::Sender kept(port, spool::postHead("/kept", c.body), QByteArray(c.body, 'k'), 0, c.bytesPerSecond);
        ASSERT_TRUE(thxtest::waitUntil(
            [&] {
                refill();
                return kept.finished;
            },
            60000));
        EXPECT_EQ(kept.status(), 200) << kept.answer.left(200).toStdString();
        EXPECT_TRUE(kept.answer.endsWith(QByteArray::number(c.body)));
        EXPECT_EQ(handled, 1);
        EXPECT_GE(cut, 1) << "the crowd never gave way";
    }
}

}  // namespace
