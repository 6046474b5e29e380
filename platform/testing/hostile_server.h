#pragma once
// A hostile HTTP server on 127.0.0.1 (port from the OS) for the tests of the HTTP clients: bodies
// that never end, lengths far over any cap, bodies that trickle, stall or end short, and heads cut
// off or reset, under any status (401 and 407 included, which ask for authentication). It runs in a
// thread of its own, so it sends as fast as the client takes, and it tells whether the client
// dropped the connection. Requests are told apart by their path (without "/api/v1" and query).

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <memory>

#if defined(Q_OS_UNIX)
#include <sys/socket.h>
#endif

namespace thxtest {

enum class Shape {
    EndlessChunked,   // chunks without a last one
    SizedOverCap,     // a length of 1 GiB, then bytes without end
    Trickle,          // the plan's body, a piece at a time
    Stall,            // the head and a few bytes of the body, then nothing
    EndlessTrickle,   // chunks of one byte each, the plan's gap apart, without a last one
    CutHead,          // part of the head, then the connection closed
    ResetHead,        // part of the head, then the connection reset
    CutBody,          // the plan's body under a length 1000 bytes longer, then the connection closed
    DeclaredTrickle,  // the plan's length declared, the plan's body, then a blank each gap, without end
};

constexpr int kTrickleGapMs = 40;

struct Plan {
    int status = 200;
    Shape shape = Shape::EndlessChunked;
    QByteArray body;            // for Trickle, Stall and CutBody
    QByteArray extra;           // further header fields, each ending in CR LF
    int gapMs = kTrickleGapMs;  // between the pieces of Trickle and EndlessTrickle
    qsizetype piece = 1;        // bytes of each piece of Trickle
    bool chunked = false;       // Trickle as chunks, without a length
    qint64 declared = 0;        // the length DeclaredTrickle declares
    bool steady = false;        // Trickle at a piece a gap by the clock, catching up after a late tick
};

// What the server saw of the requests to one path.
struct Seen {
    int connections = 0;
    int closedByClient = 0;
    qint64 written = 0;
};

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
            *path = QString::fromLatin1(q < 0 ? target : target.left(q));
            if (path->startsWith(QLatin1String("/api/v1/"))) *path = path->mid(int(qstrlen("/api/v1")));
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
        head += plan.extra;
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
        case Shape::ResetHead: {
            socket->write(head.left(head.size() / 2));
            socket->flush();
#if defined(Q_OS_UNIX)
            // A linger time of zero makes the close a reset.
            const struct linger now { 1, 0 };
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
#endif
            // Once the part of the head is out, so that the client has read it before the reset.
            QTimer::singleShot(50, socket, [guard] {
                if (guard) guard->abort();
            });
            return;
        }
        case Shape::CutBody:
            head += "Content-Length: " + QByteArray::number(plan.body.size() + 1000) + "\r\n\r\n";
            socket->write(head + plan.body);
            socket->disconnectFromHost();
            return;
        case Shape::DeclaredTrickle: {
            socket->write(head + "Content-Length: " + QByteArray::number(plan.declared) + "\r\n\r\n" + plan.body);
            auto* timer = new QTimer(socket);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, socket, [guard] {
                if (guard && guard->state() == QAbstractSocket::ConnectedState) guard->write(" ");
            });
            timer->start(plan.gapMs);
            return;
        }
        case Shape::EndlessTrickle: {
            socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
            auto* timer = new QTimer(socket);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, socket, [guard] {
                if (guard && guard->state() == QAbstractSocket::ConnectedState) guard->write("1\r\n{\r\n");
            });
            timer->start(plan.gapMs);
            return;
        }
        case Shape::Trickle:
        case Shape::Stall: {
            const bool chunked = plan.shape == Shape::Trickle && plan.chunked;
            head += chunked ? QByteArray("Transfer-Encoding: chunked\r\n\r\n")
                            : "Content-Length: " + QByteArray::number(plan.body.size()) + "\r\n\r\n";
            socket->write(head);
            if (plan.shape == Shape::Stall) {
                socket->write(plan.body.left(3));
                return;
            }
            auto sent = std::make_shared<qsizetype>(0);
            auto* timer = new QTimer(socket);
            timer->setTimerType(Qt::PreciseTimer);
            auto clock = std::make_shared<QElapsedTimer>();
            clock->start();
            const qsizetype gapMs = plan.gapMs;
            QObject::connect(
                timer, &QTimer::timeout, socket,
                [guard, timer, sent, chunked, clock, gapMs, steady = plan.steady, piece = plan.piece,
                 body = plan.body] {
                    if (!guard || guard->state() != QAbstractSocket::ConnectedState) return;
                    // Steady: what the clock says is due by now, however late this tick came.
                    const qsizetype due =
                        steady ? std::max<qsizetype>(piece, (clock->elapsed() / gapMs + 1) * piece - *sent) : piece;
                    const QByteArray part = body.mid(*sent, due);
                    guard->write(chunked ? QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n" : part);
                    *sent += part.size();
                    if (*sent == body.size()) {
                        timer->stop();
                        if (chunked) guard->write("0\r\n\r\n");
                        guard->disconnectFromHost();
                    }
                });
            timer->start(plan.gapMs);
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

}  // namespace thxtest
