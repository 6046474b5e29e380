#pragma once
// Raw HTTP exchanges with a server on 127.0.0.1 for the service's tests: the bytes go out as
// given, and the answer is read until the server closes the connection.

#include "test_support.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>

namespace thxtest {

struct RawAnswer {
    QByteArray received;
    bool closed = false;

    int status() const { return received.startsWith("HTTP/1.1 ") ? received.mid(9, 3).toInt() : 0; }
    QByteArray body() const {
        const qsizetype end = received.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : received.mid(end + 4);
    }
};

// Well below the server's 15 s for a head, so an answer that comes is not that of a time-out.
inline RawAnswer sendRaw(quint16 port, const QByteArray& text, int timeoutMs = 10000) {
    QTcpSocket socket;
    RawAnswer answer;
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(text); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer.received += socket.readAll(); });
    auto end = [&] {
        answer.received += socket.readAll();
        answer.closed = true;
    };
    QObject::connect(&socket, &QTcpSocket::disconnected, end);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, end);
    socket.connectToHost(QHostAddress::LocalHost, port);
    waitUntil([&] { return answer.closed; }, timeoutMs);
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    socket.abort();
    return answer;
}

// A request with a JSON body (when given) and a bearer token (when given).
inline QByteArray rawRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body = {},
                             const QByteArray& token = {}) {
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty()) text += "Authorization: Bearer " + token + "\r\n";
    if (!body.isEmpty())
        text += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

}  // namespace thxtest
