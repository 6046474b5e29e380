#include "loopback_server.h"

#include "untrusted_identity.h"

#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace thxtest {

namespace {

// Bounds a head whose blank line has not come yet: 65536 bytes are still waited on, one more is
// malformed.
constexpr qsizetype kMaxHead = 64 * 1024;
// Compared with the declared Content-Length, so a larger body is turned away before it is awaited.
constexpr qsizetype kMaxBody = 32 * 1024 * 1024;

QByteArray reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    case 413:
        return "Payload Too Large";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    default:
        // Keeps the status line complete for a code not listed: 503 goes out as "503 Status".
        return "Status";
    }
}

// Parses the head and body once they are complete; none while more is needed.
std::optional<HttpRequest> parse(const QByteArray& buffer, bool& malformed) {
    // The index of the blank line's first byte; the body therefore starts at end + 4.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        malformed = buffer.size() > kMaxHead;
        return std::nullopt;
    }
    // Splitting at the line feed leaves a carriage return on each line, which trimmed() takes off
    // below.
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    if (requestLine.size() != 3) {
        malformed = true;
        return std::nullopt;
    }
    HttpRequest request;
    request.method = requestLine[0];
    request.target = requestLine[1];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with nothing before it, is skipped and does not spoil the
        // request.
        if (colon <= 0) continue;
        request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    bool ok = true;
    // Without the header the length is 0, so a plain GET is complete at its blank line. Text that
    // is no number clears ok.
    const qsizetype length =
        request.headers.contains("content-length") ? request.headers["content-length"].toLongLong(&ok) : 0;
    if (!ok || length < 0 || length > kMaxBody) {
        malformed = true;
        return std::nullopt;
    }
    // With the blank line at 100, a length of 50 and 150 bytes received, only 46 belong to the
    // body, so the next readyRead tries again.
    if (buffer.size() - end - 4 < length) return std::nullopt;
    request.body = buffer.mid(end + 4, length);
    // The target is split before the path is decoded, so an encoded question mark stays in the
    // path: "/a%3Fb?x=%20" gives the path "/a?b" and the query "x=%20", still encoded.
    const qsizetype q = request.target.indexOf('?');
    const QByteArray rawPath = q < 0 ? request.target : request.target.left(q);
    request.path = QUrl::fromPercentEncoding(rawPath);
    request.query = q < 0 ? QString() : QString::fromUtf8(request.target.mid(q + 1));
    return request;
}

// Writes the head, then the body over and over (as chunks when asked) for as long as the
// client reads; a new piece goes out only when the socket has sent most of the last one.
void writeEndless(QPointer<QTcpSocket> socket, const QByteArray& head, const HttpResponse& response) {
    // An empty unit would send nothing, and as a chunk its size of 0 would end the body.
    const QByteArray unit = response.body.isEmpty() ? QByteArray(64 * 1024, 'x') : response.body;
    // A chunk states its size in hexadecimal: 65536 bytes are announced as "10000".
    const QByteArray piece = response.endless == HttpResponse::Endless::Chunked
                                 ? QByteArray::number(unit.size(), 16) + "\r\n" + unit + "\r\n"
                                 : unit;
    auto more = [socket, piece] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
        while (socket->bytesToWrite() < piece.size()) socket->write(piece);
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
    socket->write(head);
    more();
}

// Writes `before`, then `padding` bytes of filler in pieces as the socket sends them, then
// `after`, and closes. The server neither builds nor holds the whole padding, so a huge head
// costs it nothing while the client is reading it.
void writePadded(QPointer<QTcpSocket> socket, const QByteArray& before, qsizetype padding, const QByteArray& after) {
    const QByteArray piece(64 * 1024, 'p');
    // Shared, because the slot and the direct call below use separate copies of the lambda and
    // must count down together.
    auto left = std::make_shared<qsizetype>(padding);
    auto more = [socket, piece, left, after] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
        while (*left > 0 && socket->bytesToWrite() < piece.size()) {
            // The last piece may be shorter: a padding of 100000 goes out as 65536 and 34464
            // bytes.
            const qsizetype n = std::min(*left, piece.size());
            socket->write(piece.constData(), n);
            *left -= n;
        }
        // Reached once: the count then moves to -1 before anything is written, so a further
        // bytesWritten cannot send the end again. A padding of 0 comes here on the first call.
        if (*left == 0) {
            *left = -1;
            socket->write(after);
            socket->disconnectFromHost();
        }
    };
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
    socket->write(before);
    more();
}

}  // namespace

HttpResponse HttpResponse::json(int status, const QByteArray& body) {
    HttpResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    response.body = body;
    return response;
}

HttpResponse HttpResponse::text(int status, const QByteArray& body, const QByteArray& contentType) {
    HttpResponse response;
    response.status = status;
    response.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    response.body = body;
    return response;
}

LoopbackServer::LoopbackServer(Handler handler, bool tls, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), tls_(tls) {
    if (tls_) {
        auto server = std::make_unique<QSslServer>();
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificate(QSslCertificate(QByteArray(kUntrustedCertificatePem)));
        configuration.setPrivateKey(QSslKey(QByteArray(kUntrustedKeyPem), QSsl::Rsa));
        server->setSslConfiguration(configuration);
        server_ = std::move(server);
    } else {
        server_ = std::make_unique<QTcpServer>();
    }
    // This signal comes when a connection has entered the pending queue, which is where accept()
    // takes it from.
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackServer::accept);
}

LoopbackServer::~LoopbackServer() { stop(); }

// Port 0 lets the system choose a free one, which port() then reports.
bool LoopbackServer::start(quint16 port) { return server_->listen(QHostAddress::LocalHost, port); }

// Listening ends first, so no connection arrives while the accepted ones are cut. They are found
// as children because accept() reparents them.
void LoopbackServer::stop() {
    server_->close();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>()) socket->abort();
}

quint16 LoopbackServer::port() const { return server_->serverPort(); }

// Only meaningful after start(): until the server listens its port is 0.
QString LoopbackServer::origin() const {
    return (tls_ ? QStringLiteral("https://127.0.0.1:%1") : QStringLiteral("http://127.0.0.1:%1")).arg(port());
}

void LoopbackServer::accept() {
    // One signal may stand for several queued connections, so the queue is emptied.
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Both live as long as the slot below and belong to this one connection.
        auto buffer = std::make_shared<QByteArray>();
        auto served = std::make_shared<bool>(false);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, served] {
            buffer->append(socket->readAll());
            // Later bytes are read but get no second answer.
            if (*served) return;
            bool malformed = false;
            const auto request = parse(*buffer, malformed);
            if (malformed) {
                socket->abort();
                return;
            }
            if (!request) return;
            *served = true;
            const HttpResponse response = handler_(*request);
            // The write may run much later, from a timer or a gate, when deleteLater has already
            // removed the socket; the guard is null then.
            QPointer<QTcpSocket> guard(socket);
            auto write = [guard, response] {
                if (!guard) return;
                if (response.drop) {
                    guard->abort();
                    return;
                }
                QByteArray head =
                    "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
                for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
                if (response.headPadding > 0) {
                    // A padded head carries the plain body; the other shapes play no part with it.
                    const QByteArray rest = "\r\nContent-Length: " + QByteArray::number(response.body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + response.body;
                    writePadded(guard, head + "X-Padding: ", response.headPadding, rest);
                    return;
                }
                // The remaining endless kind gets neither header, so its body runs until the
                // connection closes.
                if (response.endless == HttpResponse::Endless::Chunked)
                    head += "Transfer-Encoding: chunked\r\n";
                else if (response.endless == HttpResponse::Endless::No)
                    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
                head += "Connection: close\r\n\r\n";
                if (response.endless != HttpResponse::Endless::No) {
                    writeEndless(guard, head, response);
                    return;
                }
                // The first shape that applies wins: a body delay comes before a cut body, and
                // that before a pause.
                if (response.bodyDelayMs > 0) {
                    guard->write(head);
                    QTimer::singleShot(response.bodyDelayMs, Qt::PreciseTimer, guard, [guard, body = response.body] {
                        if (!guard) return;
                        guard->write(body);
                        guard->disconnectFromHost();
                    });
                    return;
                }
                if (response.cutBody) {
                    // The head promises the whole length but half is sent: of 5 bytes the client
                    // gets 2. The flush comes first because abort() discards what is still queued.
                    guard->write(head + response.body.left(response.body.size() / 2));
                    guard->flush();
                    guard->abort();
                    return;
                }
                if (response.bodyPauseMs <= 0) {
                    guard->write(head + response.body);
                    guard->disconnectFromHost();
                    return;
                }
                const qsizetype half = response.body.size() / 2;
                guard->write(head + response.body.left(half));
                QTimer::singleShot(response.bodyPauseMs, Qt::PreciseTimer, guard,
                                   [guard, rest = response.body.mid(half)] {
                                       if (!guard) return;
                                       guard->write(rest);
                                       guard->disconnectFromHost();
                                   });
            };
            // The parked write owns copies of all it needs. It skips the head delay, which is only
            // looked at when no closed gate holds the response.
            if (response.gate && !response.gate->open) {
                response.gate->waiting.push_back(write);
                return;
            }
            // Precise: a coarse timer may be 5 % late, and the delays are measured against time-outs.
            if (response.headDelayMs > 0)
                QTimer::singleShot(response.headDelayMs, Qt::PreciseTimer, socket, write);
            else
                write();
        });
    }
}

}  // namespace thxtest
