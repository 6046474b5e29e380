#include "http_client/http_exchange.h"

#include "http_client/answer_reader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QObject>
#include <QPointer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <coroutine>
#include <memory>
#include <utility>

#if defined(Q_OS_LINUX)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace platform {

namespace {

// What the socket may hold beyond what has been read: one read. The answer is parsed as it comes,
// so an endless body never sits in a buffer of its own.
constexpr qint64 kReadChunk = 64 * 1024;
// Body bytes of a stream that may wait for the caller; beyond them the connection is not read.
constexpr qsizetype kStreamBufferBytes = 4 * kReadChunk;

using Kind = ExchangeFailure::Kind;

// A header value that cannot break the request apart.
bool isSafeValue(QByteArrayView text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

[[noreturn]] void fail(Kind kind, const char* reason) { throw ExchangeFailure(kind, QString::fromLatin1(reason)); }

Kind kindOf(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return Kind::Tls;
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::SocketTimeoutError:
    case QAbstractSocket::NetworkError:
    case QAbstractSocket::SocketResourceError:
    case QAbstractSocket::TemporaryError:
        return Kind::Network;
    default:
        return Kind::Malformed;
    }
}

QByteArray requestBytes(const ExchangeRequest& request, const QString& host, int port, bool tls) {
    if (!isHttpToken(request.method)) fail(Kind::Refused, "malformed method");
    QByteArray target = request.url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty()) target = "/";
    if (!target.startsWith('/') || !isSafeValue(target) || target.contains(' '))
        fail(Kind::Refused, "malformed request target");
    QByteArray hostField = host.toLatin1();
    if (host.contains(QLatin1Char(':'))) hostField = '[' + hostField + ']';
    if (port != (tls ? 443 : 80)) hostField += ':' + QByteArray::number(port);

    QByteArray bytes = request.method + ' ' + target + " HTTP/1.1\r\nhost: " + hostField + "\r\n";
    for (const auto& [name, value] : request.headers) {
        const QByteArray lower = name.toLower();
        if (!isHttpToken(name) || !isSafeValue(value)) fail(Kind::Refused, "malformed header field");
        if (lower == "host" || lower == "connection" || lower == "content-length" || lower == "transfer-encoding")
            fail(Kind::Refused, "header field set by the exchange");
        bytes += name + ": " + value + "\r\n";
    }
    bytes += "connection: close\r\n";
    // A POST or PUT without a body still says so, as servers may ask for the length.
    if (request.body || request.method == "POST" || request.method == "PUT")
        bytes += "content-length: " + QByteArray::number(request.body ? request.body->size() : 0) + "\r\n";
    bytes += "\r\n";
    if (request.body) bytes += *request.body;
    return bytes;
}

// A second handle on the connection's socket, taken once it stands. Qt closes its own handle as
// soon as it reads the end of the stream, and it reads a reset as such an end too; through this
// handle the connection's state still tells the two apart: a reset leaves it closed, an orderly
// close leaves it waiting for our side's close.
class ResetWitness {
public:
    ResetWitness() = default;
    ResetWitness(const ResetWitness&) = delete;
    ResetWitness& operator=(const ResetWitness&) = delete;
    ~ResetWitness() { release(); }

    void watch([[maybe_unused]] qintptr descriptor) {
#if defined(Q_OS_LINUX)
        if (fd_ < 0 && descriptor >= 0) fd_ = ::dup(int(descriptor));
#endif
    }
    bool wasReset() const {
#if defined(Q_OS_LINUX)
        tcp_info info{};
        socklen_t length = sizeof info;
        if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
        return info.tcpi_state == TCP_CLOSE;
#else
        return false;
#endif
    }
    void release() {
#if defined(Q_OS_LINUX)
        if (fd_ >= 0) ::close(fd_);
#endif
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

}  // namespace

ExchangeFailure::ExchangeFailure(Kind kind, const QString& reason)
    : std::runtime_error(reason.toStdString()), kind_(kind), reason_(reason) {}

// The connection of one stream and everything that reads it. It lives as long as the stream or a
// coroutine that waits on it, whichever is longer.
class ExchangeStream::Connection {
public:
    explicit Connection(ExchangeRequest request) : request_(std::move(request)), reader_(request_.maxBodyBytes) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { drop(); }

    void start() {
        if (started_) fail(Kind::Refused, "the exchange was opened already");
        started_ = true;
        const QString scheme = request_.url.scheme().toLower();
        const bool tls = scheme == QLatin1String("https");
        if (!tls && scheme != QLatin1String("http")) fail(Kind::Refused, "only http and https are spoken");
        const QString host = request_.url.host(QUrl::FullyEncoded);
        if (host.isEmpty()) fail(Kind::Refused, "no host");
        if (tls && !QSslSocket::supportsSsl()) fail(Kind::Tls, "TLS is not available");
        const int port = request_.url.port(tls ? 443 : 80);
        outgoing_ = requestBytes(request_, host, port, tls);
        headBytes_ = outgoing_.size() - (request_.body ? request_.body->size() : 0);

        socket_ = tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
        // Straight to the host: no proxy, so no proxy's authentication either.
        socket_->setProxy(QNetworkProxy::NoProxy);
        socket_->setReadBufferSize(kReadChunk);
        connectTimer_.setSingleShot(true);
        stepTimer_.setSingleShot(true);
        wholeTimer_.setSingleShot(true);
        // Coarse timers may fire up to 5 % early; a time-out never ends a request before its time.
        connectTimer_.setTimerType(Qt::PreciseTimer);
        stepTimer_.setTimerType(Qt::PreciseTimer);
        wholeTimer_.setTimerType(Qt::PreciseTimer);
        context_ = std::make_unique<QObject>();
        QObject* context = context_.get();

        QObject::connect(&connectTimer_, &QTimer::timeout, context,
                         [this] { end(ExchangeFailure(Kind::Timeout, QStringLiteral("no connection in time"))); });
        QObject::connect(&stepTimer_, &QTimer::timeout, context,
                         [this] { end(ExchangeFailure(Kind::Timeout, QStringLiteral("no progress in time"))); });
        QObject::connect(&wholeTimer_, &QTimer::timeout, context, [this] {
            end(ExchangeFailure(Kind::Timeout, QStringLiteral("the answer did not complete in time")));
        });
        QObject::connect(socket_.get(), &QIODevice::readyRead, context, [this] { pump(); });
        QObject::connect(socket_.get(), &QAbstractSocket::disconnected, context, [this] { closedByPeer(); });
        QObject::connect(socket_.get(), &QAbstractSocket::errorOccurred, context,
                         [this](QAbstractSocket::SocketError error) {
                             if (error == QAbstractSocket::RemoteHostClosedError) {
                                 closedByPeer();
                                 return;
                             }
                             end(ExchangeFailure(kindOf(error), socket_->errorString()));
                         });
        QObject::connect(socket_.get(), &QIODevice::bytesWritten, context, [this](qint64 n) {
            written_ += n;
            moved();
            if (phase_ != Phase::Opening) return;
            if (socket_->bytesToWrite() > 0) {
                // A long upload is progress too: the opening time-out counts from the last bytes sent.
                stepTimer_.start(request_.timeouts.openMs);
                return;
            }
            phase_ = Phase::Head;
            stepTimer_.start(request_.timeouts.headMs);
        });
        QObject::connect(socket_.get(), &QAbstractSocket::connected, context,
                         [this] { witness_.watch(socket_->socketDescriptor()); });
        auto send = [this] {
            connectTimer_.stop();
            socket_->write(outgoing_);
        };
        connectTimer_.start(request_.timeouts.connectMs);
        stepTimer_.start(request_.timeouts.openMs);
        clock_.start();
        armWhole();
        if (tls) {
            auto* secure = static_cast<QSslSocket*>(socket_.get());
            QObject::connect(secure, &QSslSocket::encrypted, context, send);
            secure->connectToHostEncrypted(host, quint16(port));
        } else {
            QObject::connect(socket_.get(), &QAbstractSocket::connected, context, send);
            socket_->connectToHost(host, quint16(port));
        }
    }

    bool headKnown() const { return reader_.headComplete() || ended_; }

    // Reads what the socket holds, as long as the caller keeps up with the body.
    void pump() {
        if (ended_) return;
        try {
            while (!reader_.done()) {
                if (reader_.headComplete() && reader_.buffered() >= kStreamBufferBytes) {
                    // The caller's turn: the server waits meanwhile, so its timer does not run.
                    paused_ = true;
                    stepTimer_.stop();
                    break;
                }
                const QByteArray data = socket_->read(kReadChunk);
                if (data.isEmpty()) break;
                reader_.feed(data);
                if (reader_.headComplete()) {
                    moved();
                    phase_ = Phase::Body;
                    stepTimer_.start(request_.timeouts.chunkMs);
                } else if (phase_ == Phase::Opening) {
                    // The answer began before the request was out: its head is what is waited for now.
                    phase_ = Phase::Head;
                    connectTimer_.stop();
                    stepTimer_.start(request_.timeouts.headMs);
                }
            }
            if (reader_.done()) end(std::nullopt);
        } catch (const ExchangeFailure& e) {
            end(e);
        }
        wake();
    }

    // The caller took the body read so far: reading goes on.
    void resume() {
        if (ended_ || !paused_) return;
        paused_ = false;
        stepTimer_.start(request_.timeouts.chunkMs);
        pump();
    }

    // Also an answer that is complete already fails from now on.
    void abort() {
        (void)reader_.takeBody();
        const ExchangeFailure aborted(Kind::Aborted, QStringLiteral("the exchange was aborted"));
        end(aborted);
        failure_ = aborted;
    }

    auto wait() noexcept {
        struct Awaiter {
            Connection& c;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> h) noexcept { c.waiter_ = h; }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }

    ExchangeRequest request_;
    AnswerReader reader_;
    bool ended_ = false;  // the answer is complete, or failed: the connection is gone
    std::optional<ExchangeFailure> failure_;

private:
    enum class Phase { Opening, Head, Body };

    // The whole exchange's deadline: `wholeMs` after the start. With a pace, the bytes that have
    // really moved (the request's body sent, the answer's body received) move it on by the time
    // they take at the slowest pace, beyond the first `wholeCoversBytes`; but never further than
    // `wholeMs` ahead of now, so that time earned by a burst is not spent on a trickle later. A
    // length the head declares earns nothing: an answer that trickles ends `wholeMs` after its
    // last real progress at the latest, whatever it declares, while one at the pace goes on.
    void armWhole() {
        if (request_.timeouts.wholeMs <= 0) return;
        deadlineMs_ = request_.timeouts.wholeMs;
        wholeTimer_.start(request_.timeouts.wholeMs);
    }

    void moved() {
        const ExchangeTimeouts& timeouts = request_.timeouts;
        if (timeouts.wholeMs <= 0 || timeouts.slowestBytesPerSecond <= 0) return;
        const std::int64_t bodySent = std::max<std::int64_t>(0, written_ - headBytes_);
        const std::int64_t beyond =
            std::max<std::int64_t>(0, bodySent + reader_.received() - timeouts.wholeCoversBytes);
        // Rounded up, from the totals, so that many small pieces earn what one large one would.
        const std::int64_t paced =
            (beyond * 1000 + timeouts.slowestBytesPerSecond - 1) / timeouts.slowestBytesPerSecond;
        if (paced == pacedMs_) return;
        const std::int64_t now = clock_.elapsed();
        deadlineMs_ = std::min(deadlineMs_ + (paced - pacedMs_), now + timeouts.wholeMs);
        pacedMs_ = paced;
        wholeTimer_.start(int(std::clamp<std::int64_t>(deadlineMs_ - now, 0, INT_MAX)));
    }

    void closedByPeer() {
        if (ended_) return;
        try {
            // What the socket still holds is read whatever the caller's pace: at most its read buffer.
            while (!reader_.done()) {
                const QByteArray data = socket_->read(kReadChunk);
                if (data.isEmpty()) break;
                reader_.feed(data);
            }
            if (!reader_.done()) reader_.closed(witness_.wasReset());
            end(std::nullopt);
        } catch (const ExchangeFailure& e) {
            end(e);
        }
    }

    // Whatever the outcome, the connection is dropped before anyone hears of it: nothing more is
    // read, and the socket is aborted from the event loop ahead of the waiting coroutine, outside
    // the socket's own signal that may have brought the end.
    void end(std::optional<ExchangeFailure> why) {
        if (ended_) return;
        ended_ = true;
        failure_ = std::move(why);
        connectTimer_.stop();
        stepTimer_.stop();
        wholeTimer_.stop();
        context_.reset();
        witness_.release();
        if (socket_)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [socket = QPointer<QTcpSocket>(socket_.get())] {
                    if (socket) socket->abort();
                },
                Qt::QueuedConnection);
        wake();
    }

    void drop() {
        connectTimer_.stop();
        stepTimer_.stop();
        wholeTimer_.stop();
        context_.reset();
        if (socket_) socket_->abort();
        witness_.release();
    }

    // The waiting coroutine goes on from the event loop, never inside the signal that woke it.
    void wake() {
        if (auto waiter = std::exchange(waiter_, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [waiter] { waiter.resume(); }, Qt::QueuedConnection);
    }

    bool started_ = false;
    bool paused_ = false;
    Phase phase_ = Phase::Opening;
    QByteArray outgoing_;
    std::unique_ptr<QTcpSocket> socket_;
    ResetWitness witness_;
    QTimer connectTimer_;
    QTimer stepTimer_;
    QTimer wholeTimer_;
    QElapsedTimer clock_;  // since the exchange started
    // Of the whole deadline: when it falls (on clock_), and the paced time of the bytes moved so far.
    std::int64_t deadlineMs_ = 0;
    std::int64_t pacedMs_ = 0;
    qint64 written_ = 0;    // bytes of the request sent
    qint64 headBytes_ = 0;  // of them, the request's head
    // Every connection to the socket and the timers ends with this object, before they go.
    std::unique_ptr<QObject> context_;
    std::coroutine_handle<> waiter_;
};

QCoro::Task<void> ExchangeStream::openOn(std::shared_ptr<Connection> c) {
    c->start();
    while (!c->headKnown()) co_await c->wait();
    if (!c->reader_.headComplete()) throw *c->failure_;
}

QCoro::Task<QByteArray> ExchangeStream::nextOn(std::shared_ptr<Connection> c) {
    if (!c->reader_.headComplete() && !c->ended_) fail(Kind::Refused, "the exchange is not open");
    for (;;) {
        // What arrived is handed out before a failure that came after it.
        if (c->reader_.buffered() > 0) {
            QByteArray piece = c->reader_.takeBody();
            c->resume();
            co_return piece;
        }
        if (c->ended_) {
            if (c->failure_) throw *c->failure_;
            co_return QByteArray();
        }
        c->resume();
        if (c->reader_.buffered() == 0 && !c->ended_) co_await c->wait();
    }
}

ExchangeStream::ExchangeStream(ExchangeRequest request)
    : connection_(std::make_shared<Connection>(std::move(request))) {}

ExchangeStream::~ExchangeStream() { connection_->abort(); }

QCoro::Task<void> ExchangeStream::open() { return openOn(connection_); }

int ExchangeStream::status() const { return connection_->reader_.status(); }

const HeaderList& ExchangeStream::headers() const { return connection_->reader_.headers(); }

QByteArray ExchangeStream::header(QByteArrayView lowerName) const {
    for (const auto& [name, value] : connection_->reader_.headers())
        if (name == lowerName) return value;
    return {};
}

QCoro::Task<QByteArray> ExchangeStream::next() { return nextOn(connection_); }

void ExchangeStream::abort() { connection_->abort(); }

QCoro::Task<ExchangeAnswer> exchange(ExchangeRequest request) {
    ExchangeStream stream(std::move(request));
    co_await stream.open();
    ExchangeAnswer answer;
    answer.status = stream.status();
    // The cap holds while reading: a body over it fails before it is gathered here.
    for (;;) {
        const QByteArray piece = co_await stream.next();
        if (piece.isEmpty()) break;
        answer.body += piece;
    }
    answer.headers = stream.headers();
    co_return answer;
}

}  // namespace platform
