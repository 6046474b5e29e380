#include "http_client/http_exchange.h"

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
// The longest line that gives a chunk's size (extensions included).
constexpr qsizetype kMaxChunkLine = 4096;
// Interim answers (100 Continue and the like) that are skipped before the final one.
constexpr int kMaxInterimAnswers = 8;

using Kind = ExchangeFailure::Kind;

bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// A header value that cannot break the request apart.
bool isSafeValue(QByteArrayView text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

QByteArray trimmedOws(QByteArrayView text) {
    qsizetype first = 0;
    qsizetype last = text.size();
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    while (last > first && (text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    return text.sliced(first, last - first).toByteArray();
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

// Reads one answer from the bytes as they arrive: the head, then the body as its framing says.
class AnswerReader {
public:
    explicit AnswerReader(std::int64_t cap) : cap_(cap) {}

    bool headComplete() const { return state_ != State::Head; }
    bool done() const { return state_ == State::Done; }

    // Throws ExchangeFailure for a malformed answer and for a body over the cap.
    void feed(const QByteArray& data) {
        pending_.append(data);
        for (;;) {
            const State before = state_;
            const qsizetype left = pending_.size();
            step();
            if (state_ == State::Done || (state_ == before && pending_.size() == left)) return;
        }
    }

    // The peer closed the connection: an answer that runs to the close is complete now. A reset
    // is a broken connection wherever it comes; an orderly close within the head is a broken answer.
    void closed(bool reset) {
        if (state_ == State::Done) return;
        if (state_ == State::Head) {
            if (!anyByte_) fail(Kind::Network, "the connection closed without an answer");
            if (reset) fail(Kind::Network, "the connection was reset within the answer's head");
            fail(Kind::Malformed, "the connection closed within the answer's head");
        }
        if (framing_ != Framing::UntilClose) fail(Kind::Network, "the connection closed within the answer's body");
        state_ = State::Done;
    }

    int status() const { return status_; }
    const HeaderList& headers() const { return headers_; }
    // The body's length as the head declares it, -1 without one (or before the head is read).
    std::int64_t declaredLength() const { return declared_; }
    // Body bytes read in all, taken or not.
    std::int64_t received() const { return bodyBytes_; }
    // Body bytes read and not yet taken.
    qsizetype buffered() const { return body_.size(); }
    QByteArray takeBody() { return std::exchange(body_, QByteArray()); }

private:
    enum class State { Head, Body, Done };
    enum class Framing { Length, Chunked, UntilClose };
    enum class ChunkStep { Size, Data, DataEnd, Trailer };

    void step() {
        if (!pending_.isEmpty()) anyByte_ = true;
        switch (state_) {
        case State::Head:
            readHead();
            return;
        case State::Body:
            if (framing_ == Framing::Chunked)
                readChunked();
            else
                readPlain();
            return;
        case State::Done:
            return;
        }
    }

    // The bytes up to the first empty line, or -1 while it has not arrived. `next` is where what
    // follows begins. Lines may end in CR LF or in LF alone.
    qsizetype findBlankLine(qsizetype& next) {
        qsizetype pos = scanFrom_;
        for (;;) {
            const qsizetype nl = pending_.indexOf('\n', pos);
            if (nl < 0) {
                scanFrom_ = pos;
                return -1;
            }
            const qsizetype length = nl - pos;
            if (length == 0 || (length == 1 && pending_[pos] == '\r')) {
                scanFrom_ = 0;
                next = nl + 1;
                return pos;
            }
            pos = nl + 1;
        }
    }

    void consume(qsizetype n) {
        pending_.remove(0, n);
        scanFrom_ = 0;
    }

    void readHead() {
        qsizetype next = 0;
        const qsizetype end = findBlankLine(next);
        if (end < 0) {
            if (headBytes_ + pending_.size() > kMaxHeadBytes)
                fail(Kind::HeadTooLarge, "the answer's head is too large");
            return;
        }
        headBytes_ += next;
        if (headBytes_ > kMaxHeadBytes) fail(Kind::HeadTooLarge, "the answer's head is too large");
        parseHead(pending_.left(end));
        consume(next);
        if (status_ >= 100 && status_ < 200) {
            // An interim answer: the final one follows on the same connection.
            if (status_ == 101 || ++interim_ > kMaxInterimAnswers) fail(Kind::Malformed, "unexpected interim answer");
            headers_.clear();
            return;
        }
        state_ = State::Body;
        chooseFraming();
    }

    void parseHead(QByteArray head) {
        // The head runs up to the blank line: the line end before it closes the last field.
        if (head.endsWith('\n')) head.chop(1);
        QList<QByteArray> lines = head.split('\n');
        for (QByteArray& line : lines)
            if (line.endsWith('\r')) line.chop(1);
        // "HTTP/1.x 200 reason", the reason optional.
        const QByteArray& statusLine = lines.value(0);
        const bool versionOk = statusLine.size() >= 12 && statusLine.startsWith("HTTP/1.") && statusLine[7] >= '0' &&
                               statusLine[7] <= '9' && statusLine[8] == ' ';
        if (!versionOk) fail(Kind::Malformed, "not an HTTP/1.x answer");
        int status = 0;
        for (int i = 9; i < 12; ++i) {
            const char c = statusLine[i];
            if (c < '0' || c > '9') fail(Kind::Malformed, "malformed status");
            status = status * 10 + (c - '0');
        }
        if (status < 100 || status > 599 || (statusLine.size() > 12 && statusLine[12] != ' '))
            fail(Kind::Malformed, "malformed status");
        status_ = status;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const QByteArray& line = lines[i];
            const qsizetype colon = line.indexOf(':');
            // A folded continuation line or a name with white space is refused, not guessed at.
            if (colon <= 0 || !isToken(QByteArrayView(line).first(colon)))
                fail(Kind::Malformed, "malformed header field");
            headers_.emplaceBack(line.left(colon).toLower(), trimmedOws(QByteArrayView(line).sliced(colon + 1)));
        }
    }

    void chooseFraming() {
        if (status_ == 204 || status_ == 304) {
            state_ = State::Done;
            return;
        }
        QList<QByteArray> codings;
        QList<QByteArray> lengths;
        for (const auto& [name, value] : headers_) {
            if (name == "transfer-encoding") {
                for (const QByteArray& part : value.split(',')) codings.append(trimmedOws(part).toLower());
            } else if (name == "content-length") {
                for (const QByteArray& part : value.split(',')) lengths.append(trimmedOws(part));
            }
        }
        if (!codings.isEmpty()) {
            // Only chunked is understood, and a length beside it would be a second framing.
            if (codings != QList<QByteArray>{"chunked"} || !lengths.isEmpty())
                fail(Kind::Malformed, "unsupported transfer coding");
            framing_ = Framing::Chunked;
            return;
        }
        if (lengths.isEmpty()) {
            framing_ = Framing::UntilClose;
            return;
        }
        std::int64_t length = -1;
        for (const QByteArray& text : lengths) {
            if (text.isEmpty() || text.size() > 18) fail(Kind::Malformed, "malformed content length");
            std::int64_t value = 0;
            for (char c : text) {
                if (c < '0' || c > '9') fail(Kind::Malformed, "malformed content length");
                value = value * 10 + (c - '0');
            }
            if (length >= 0 && value != length) fail(Kind::Malformed, "conflicting content lengths");
            length = value;
        }
        // A declared length over the cap can only end over the cap: there is no need to read it.
        if (length > cap_) fail(Kind::TooLarge, "the answer's body is too large");
        framing_ = Framing::Length;
        declared_ = length;
        remaining_ = length;
        if (remaining_ == 0) state_ = State::Done;
    }

    void append(qsizetype n) {
        if (bodyBytes_ + n > cap_) fail(Kind::TooLarge, "the answer's body is too large");
        body_.append(pending_.constData(), n);
        bodyBytes_ += n;
        consume(n);
    }

    void readPlain() {
        if (framing_ == Framing::UntilClose) {
            append(pending_.size());
            return;
        }
        const qsizetype n = qsizetype(std::min<std::int64_t>(remaining_, pending_.size()));
        append(n);
        remaining_ -= n;
        if (remaining_ == 0) {
            pending_.clear();
            state_ = State::Done;
        }
    }

    void readChunked() {
        switch (chunk_) {
        case ChunkStep::Size: {
            const qsizetype nl = pending_.indexOf('\n');
            if (nl < 0) {
                if (pending_.size() > kMaxChunkLine) fail(Kind::Malformed, "malformed chunk size");
                return;
            }
            if (nl > kMaxChunkLine) fail(Kind::Malformed, "malformed chunk size");
            QByteArrayView line = QByteArrayView(pending_).first(nl);
            if (line.endsWith('\r')) line.chop(1);
            const qsizetype semicolon = line.indexOf(';');
            const QByteArray digits = trimmedOws(semicolon < 0 ? line : line.first(semicolon));
            if (digits.isEmpty() || digits.size() > 15) fail(Kind::Malformed, "malformed chunk size");
            std::int64_t size = 0;
            for (char c : digits) {
                const int v = (c >= '0' && c <= '9')   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
                if (v < 0) fail(Kind::Malformed, "malformed chunk size");
                size = size * 16 + v;
            }
            consume(nl + 1);
            if (size == 0) {
                chunk_ = ChunkStep::Trailer;
                return;
            }
            // A chunk that cannot fit under the cap fails before its bytes are waited for.
            if (bodyBytes_ + size > cap_) fail(Kind::TooLarge, "the answer's body is too large");
            remaining_ = size;
            chunk_ = ChunkStep::Data;
            return;
        }
        case ChunkStep::Data: {
            const qsizetype n = qsizetype(std::min<std::int64_t>(remaining_, pending_.size()));
            append(n);
            remaining_ -= n;
            if (remaining_ == 0) chunk_ = ChunkStep::DataEnd;
            return;
        }
        case ChunkStep::DataEnd:
            if (pending_.startsWith("\r\n")) {
                consume(2);
            } else if (pending_.startsWith('\n')) {
                consume(1);
            } else if (pending_.isEmpty() || pending_ == "\r") {
                return;
            } else {
                fail(Kind::Malformed, "malformed chunk end");
            }
            chunk_ = ChunkStep::Size;
            return;
        case ChunkStep::Trailer: {
            // Trailer fields are read past and not kept; they count against the head's bound.
            const qsizetype nl = pending_.indexOf('\n');
            if (nl < 0) {
                if (headBytes_ + pending_.size() > kMaxHeadBytes)
                    fail(Kind::HeadTooLarge, "the answer's trailer is too large");
                return;
            }
            headBytes_ += nl + 1;
            if (headBytes_ > kMaxHeadBytes) fail(Kind::HeadTooLarge, "the answer's trailer is too large");
            const bool blank = nl == 0 || (nl == 1 && pending_[0] == '\r');
            consume(nl + 1);
            if (blank) {
                pending_.clear();
                state_ = State::Done;
            }
            return;
        }
        }
    }

    std::int64_t cap_;
    State state_ = State::Head;
    Framing framing_ = Framing::UntilClose;
    ChunkStep chunk_ = ChunkStep::Size;
    QByteArray pending_;  // bytes not yet parsed: parts of the head or of a chunk's framing
    qsizetype scanFrom_ = 0;
    qsizetype headBytes_ = 0;
    int interim_ = 0;
    bool anyByte_ = false;
    std::int64_t remaining_ = 0;
    std::int64_t declared_ = -1;
    int status_ = 0;
    HeaderList headers_;
    QByteArray body_;             // read and not yet taken
    std::int64_t bodyBytes_ = 0;  // read in all, taken or not
};

QByteArray requestBytes(const ExchangeRequest& request, const QString& host, int port, bool tls) {
    if (!isToken(request.method)) fail(Kind::Refused, "malformed method");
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
        if (!isToken(name) || !isSafeValue(value)) fail(Kind::Refused, "malformed header field");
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
        QObject::connect(socket_.get(), &QIODevice::bytesWritten, context, [this](qint64) {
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
                    armWhole();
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

    // The whole exchange's deadline, for what it carries as far as that is known: the request's
    // body, and the answer's as its head declares it, else as much of it as has arrived. An
    // answer that trickles in without a length earns only the time of the bytes it sent.
    void armWhole() {
        const ExchangeTimeouts& timeouts = request_.timeouts;
        if (timeouts.wholeMs <= 0) return;
        const std::int64_t answer = reader_.declaredLength() >= 0 ? reader_.declaredLength() : reader_.received();
        const std::int64_t carried = (request_.body ? std::int64_t(request_.body->size()) : 0) + answer;
        if (carried == armedFor_) return;
        armedFor_ = carried;
        std::int64_t allowed = timeouts.wholeMs;
        if (timeouts.slowestBytesPerSecond > 0)
            allowed +=
                std::max<std::int64_t>(0, carried - timeouts.wholeCoversBytes) * 1000 / timeouts.slowestBytesPerSecond;
        const std::int64_t left = std::clamp<std::int64_t>(allowed - clock_.elapsed(), 0, INT_MAX);
        wholeTimer_.start(int(left));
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
    QElapsedTimer clock_;         // since the exchange started
    std::int64_t armedFor_ = -1;  // the bytes carried that the whole deadline was last set for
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
