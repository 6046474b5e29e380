/*
 * Hands scripted HTTP answers to a client under test. A connection collects bytes until the blank
 * line that ends the header; the request is then recorded and passed to the handler, and the
 * TinyAnswer it returns decides what is written and how the connection ends. The work runs in
 * callbacks on the Qt event loop, so nothing is answered unless the test lets events run. start()
 * has to succeed before origin() names a usable port.
 */
#pragma once
// A minimal HTTP/1.1 responder on 127.0.0.1 (port chosen by the OS) for the network client's
// tests: one request per connection, every answer closes it, a handler shapes the answer.

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPair>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>
#include <vector>

namespace vttest {

struct TinyRequest {
    QByteArray method;
    QByteArray target;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
};

// The flags are looked at in the order silent, endless, cut; the first one set decides.
struct TinyAnswer {
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    bool silent = false;   // never answer
    bool endless = false;  // a body without a length that never ends, sent as fast as it is read
    bool cut = false;      // half the body, then the connection is dropped
};

class TinyHttpServer {
public:
    using Handler = std::function<TinyAnswer(const TinyRequest&)>;

    explicit TinyHttpServer(Handler handler) : handler_(std::move(handler)) {
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
    }

    bool start() { return server_.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0); }
    void stop() { server_.close(); }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

    // In order of arrival; a request is added before the handler runs, so silent ones are listed
    // too.
    std::vector<TinyRequest> requests;

private:
    void accept() {
        while (QTcpSocket* socket = server_.nextPendingConnection()) {
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                buffer->append(socket->readAll());
                const auto end = buffer->indexOf("\r\n\r\n");
                // The header may arrive in pieces; the buffer keeps what came until the rest is
                // there.
                if (end < 0) return;
                TinyRequest request;
                const auto lines = buffer->left(end).split('\n');
                const auto first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.target = first.value(1);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const auto colon = lines[i].indexOf(':');
                    // Split at the first colon, so later ones stay in the value; a line without a
                    // name is skipped.
                    if (colon > 0)
                        request.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                               lines[i].mid(colon + 1).trimmed());
                }
                buffer->clear();
                requests.push_back(request);
                const auto answer = handler_(request);
                if (answer.silent) return;
                QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\n";
                if (!answer.endless) out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
                out += "Connection: close\r\n";
                for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
                if (answer.endless) {
                    // A new piece only when the socket has sent most of the last one.
                    const QByteArray piece(64 * 1024, 'x');
                    auto more = [socket, piece] {
                        // A write on a closed socket adds nothing to bytesToWrite, so without this
                        // check the loop below would not end.
                        if (socket->state() != QAbstractSocket::ConnectedState) return;
                        while (socket->bytesToWrite() < piece.size()) socket->write(piece);
                    };
                    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, more);
                    socket->write(out + "\r\n");
                    more();
                    return;
                }
                if (answer.cut) {
                    socket->write(out + "\r\n" + answer.body.left(answer.body.size() / 2));
                    // abort() drops what is still buffered, so the half is flushed first. The
                    // client was told the full length: for a body of 10 bytes, 10 are announced
                    // and 5 sent.
                    socket->flush();
                    socket->abort();
                    return;
                }
                out += "\r\n" + answer.body;
                socket->write(out);
                // Unlike abort(), this closes after the pending bytes are written.
                socket->disconnectFromHost();
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    // Declared before server_, so it is destroyed after it: the sockets are children of the server
    // and their callbacks use the handler.
    Handler handler_;
    QTcpServer server_;
};

}  // namespace vttest
