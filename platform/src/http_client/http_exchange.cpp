#include "http_client/http_exchange.h"

#include "async/completion.h"

#include <QNetworkProxy>
#include <QObject>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>

namespace platform {

namespace {

// What the socket may hold beyond what has been read: one read. The answer is parsed as it comes,
// so an endless body never sits in a buffer of its own.
constexpr qint64 kReadChunk = 64 * 1024;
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

    // The peer closed the connection: an answer that runs to the close is complete now.
    void closed() {
        if (state_ == State::Done) return;
        if (state_ == State::Head) {
            if (!anyByte_) fail(Kind::Network, "the connection closed without an answer");
            fail(Kind::Malformed, "the connection closed within the answer's head");
        }
        if (framing_ != Framing::UntilClose) fail(Kind::Network, "the connection closed within the answer's body");
        state_ = State::Done;
    }

    ExchangeAnswer take() {
        ExchangeAnswer answer;
        answer.status = status_;
        answer.headers = std::move(headers_);
        answer.body = std::move(body_);
        return answer;
    }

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
        remaining_ = length;
        if (remaining_ == 0) state_ = State::Done;
    }

    void append(qsizetype n) {
        if (body_.size() + n > cap_) fail(Kind::TooLarge, "the answer's body is too large");
        body_.append(pending_.constData(), n);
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
            if (body_.size() + size > cap_) fail(Kind::TooLarge, "the answer's body is too large");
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
    int status_ = 0;
    HeaderList headers_;
    QByteArray body_;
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

}  // namespace

ExchangeFailure::ExchangeFailure(Kind kind, const QString& reason)
    : std::runtime_error(reason.toStdString()), kind_(kind), reason_(reason) {}

QCoro::Task<ExchangeAnswer> exchange(ExchangeRequest request) {
    const QString scheme = request.url.scheme().toLower();
    const bool tls = scheme == QLatin1String("https");
    if (!tls && scheme != QLatin1String("http")) fail(Kind::Refused, "only http and https are spoken");
    const QString host = request.url.host(QUrl::FullyEncoded);
    if (host.isEmpty()) fail(Kind::Refused, "no host");
    if (tls && !QSslSocket::supportsSsl()) fail(Kind::Tls, "TLS is not available");
    const int port = request.url.port(tls ? 443 : 80);
    const QByteArray outgoing = requestBytes(request, host, port, tls);

    std::unique_ptr<QTcpSocket> socket = tls ? std::make_unique<QSslSocket>() : std::make_unique<QTcpSocket>();
    // Straight to the service: no proxy, so no proxy's authentication either.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(kReadChunk);

    AnswerReader reader(request.maxBodyBytes);
    std::optional<ExchangeFailure> failure;
    Completion finished;
    enum class Phase { Opening, Head, Body };
    Phase phase = Phase::Opening;

    QTimer connectTimer;
    QTimer stepTimer;
    connectTimer.setSingleShot(true);
    stepTimer.setSingleShot(true);
    // Coarse timers may fire up to 5 % early; a time-out never ends a request before its time.
    connectTimer.setTimerType(Qt::PreciseTimer);
    stepTimer.setTimerType(Qt::PreciseTimer);
    // Every connection below ends with this object, before the socket and the timers go.
    QObject context;

    auto finish = [&](std::optional<ExchangeFailure> why) {
        if (finished.done()) return;
        failure = std::move(why);
        connectTimer.stop();
        stepTimer.stop();
        finished.complete();
    };
    auto readAvailable = [&] {
        if (finished.done()) return;
        try {
            while (!reader.done()) {
                const QByteArray data = socket->read(kReadChunk);
                if (data.isEmpty()) break;
                reader.feed(data);
                if (reader.headComplete()) {
                    phase = Phase::Body;
                    stepTimer.start(request.timeouts.chunkMs);
                } else if (phase == Phase::Opening) {
                    // The answer began before the request was out: its head is what is waited for now.
                    phase = Phase::Head;
                    connectTimer.stop();
                    stepTimer.start(request.timeouts.headMs);
                }
            }
            if (reader.done()) finish(std::nullopt);
        } catch (const ExchangeFailure& e) {
            finish(e);
        }
    };
    auto closedByPeer = [&] {
        if (finished.done()) return;
        readAvailable();
        if (finished.done()) return;
        try {
            reader.closed();
            finish(std::nullopt);
        } catch (const ExchangeFailure& e) {
            finish(e);
        }
    };
    auto send = [&] {
        connectTimer.stop();
        socket->write(outgoing);
    };

    QObject::connect(&connectTimer, &QTimer::timeout, &context,
                     [&] { finish(ExchangeFailure(Kind::Timeout, QStringLiteral("no connection in time"))); });
    QObject::connect(&stepTimer, &QTimer::timeout, &context,
                     [&] { finish(ExchangeFailure(Kind::Timeout, QStringLiteral("no progress in time"))); });
    QObject::connect(socket.get(), &QIODevice::readyRead, &context, readAvailable);
    QObject::connect(socket.get(), &QAbstractSocket::disconnected, &context, closedByPeer);
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &context, [&](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            closedByPeer();
            return;
        }
        finish(ExchangeFailure(kindOf(error), socket->errorString()));
    });
    QObject::connect(socket.get(), &QIODevice::bytesWritten, &context, [&](qint64) {
        if (phase != Phase::Opening) return;
        if (socket->bytesToWrite() > 0) {
            // A long upload is progress too: the opening time-out counts from the last bytes sent.
            stepTimer.start(request.timeouts.openMs);
            return;
        }
        phase = Phase::Head;
        stepTimer.start(request.timeouts.headMs);
    });
    if (tls) {
        auto* secure = static_cast<QSslSocket*>(socket.get());
        QObject::connect(secure, &QSslSocket::encrypted, &context, send);
        connectTimer.start(request.timeouts.connectMs);
        stepTimer.start(request.timeouts.openMs);
        secure->connectToHostEncrypted(host, quint16(port));
    } else {
        QObject::connect(socket.get(), &QAbstractSocket::connected, &context, send);
        connectTimer.start(request.timeouts.connectMs);
        stepTimer.start(request.timeouts.openMs);
        socket->connectToHost(host, quint16(port));
    }

    co_await finished;
    // Whatever the outcome, the connection is dropped before anyone hears of it: nothing more is read.
    socket->abort();
    if (failure) throw *failure;
    co_return reader.take();
}

}  // namespace platform
