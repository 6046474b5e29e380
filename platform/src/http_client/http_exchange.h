#pragma once
// One HTTP/1.1 exchange on a socket of its own, for answers that must stay bounded whatever the
// server sends. Qt's network access holds the body of a 401 or 407 answer back until it is complete
// (it keeps it for its authentication handling), so neither a cap nor a timer between chunks can be
// applied to such an answer there. This client reads every answer, of any status, the same way: the
// head up to a bound, then the body (sized, chunked, or up to the close) against the caller's cap,
// with a timer between chunks. There is no authentication, proxy, redirect, cookie, cache,
// compression or connection reuse, and every exchange ends with the connection dropped.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace platform {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The longest answer head (status line, header fields, and the trailer of a chunked body) that is read.
inline constexpr qsizetype kMaxHeadBytes = 64 * 1024;

struct ExchangeTimeouts {
    int connectMs = 10000;  // until the connection stands (TLS included)
    int openMs = 15000;     // from the start, and from the last bytes sent, until the request is sent
    int headMs = 15000;     // from the request sent until the answer's head is complete
    int chunkMs = 15000;    // waiting for any one piece of the body, the first one included
    // From the start until the answer is complete: a server that keeps every step within its own
    // time-out (a byte now and then) is cut off here all the same. 0 for none, for a caller that
    // sets a deadline of its own over the whole exchange.
    int wholeMs = 60000;
    // With a pace, the deadline moves on with the bytes that have really moved (the request's body
    // sent, the answer's body received): those beyond `wholeCoversBytes` add the time they take at
    // `slowestBytesPerSecond`, up to `wholeMs` ahead of now. A declared length earns nothing, so
    // an answer that trickles ends about `wholeMs` after its last burst, whatever it declares.
    // 0 for none.
    std::int64_t slowestBytesPerSecond = 0;
    std::int64_t wholeCoversBytes = 0;
};

struct ExchangeRequest {
    QByteArray method;
    QUrl url;            // http or https; the host and port come from here
    HeaderList headers;  // sent as given, after "host"; "connection" and "content-length" are ours
    std::optional<QByteArray> body;
    std::int64_t maxBodyBytes = 0;  // a body of more bytes fails; exactly this many is accepted
    ExchangeTimeouts timeouts;
};

struct ExchangeAnswer {
    int status = 0;
    HeaderList headers;  // names in lower case, in the order received
    QByteArray body;
};

class ExchangeFailure : public std::runtime_error {
public:
    enum class Kind {
        Network,       // no connection, or it broke: name resolution, refused, reset anywhere, closed within the body
        Timeout,       // one of the time-outs
        TooLarge,      // the body passed the caller's cap
        HeadTooLarge,  // the head passed its bound
        Tls,           // the TLS handshake failed (certificates are never ignored)
        Malformed,     // not an HTTP/1.x answer, broken framing, or the connection closed within the head
        Refused,       // the request cannot be sent as given (an address or a header field we do not send)
        Aborted,       // the caller dropped the exchange
    };
    ExchangeFailure(Kind kind, const QString& reason);
    Kind kind() const noexcept { return kind_; }
    const QString& reason() const noexcept { return reason_; }

private:
    Kind kind_;
    QString reason_;
};

// One exchange read as it comes: the head first, then the body piece by piece, so a long body can
// be written away as it arrives. The connection is read only as fast as the caller takes the body
// (a few reads' worth wait for it at most), so memory stays bounded whatever the server sends,
// and the timer between pieces runs only while the caller waits. `maxBodyBytes` caps the whole
// body as for exchange(). The connection is dropped when the answer is complete, on a failure,
// on abort() and with the stream.
class ExchangeStream {
public:
    explicit ExchangeStream(ExchangeRequest request);
    ~ExchangeStream();
    ExchangeStream(const ExchangeStream&) = delete;
    ExchangeStream& operator=(const ExchangeStream&) = delete;

    // Sends the request and waits for the answer's head. Once per stream.
    QCoro::Task<void> open();
    // Of the head, once open() has completed.
    int status() const;
    const HeaderList& headers() const;
    // The first value of a field by its lower-case name; empty when absent.
    QByteArray header(QByteArrayView lowerName) const;
    // The next piece of the body, empty once the body has ended as its framing says. What
    // arrived before a failure is handed out before the failure is thrown.
    QCoro::Task<QByteArray> next();
    // Drops the connection; a waiting and every later open() or next() fails (Kind::Aborted).
    void abort();

private:
    class Connection;
    static QCoro::Task<void> openOn(std::shared_ptr<Connection> connection);
    static QCoro::Task<QByteArray> nextOn(std::shared_ptr<Connection> connection);
    std::shared_ptr<Connection> connection_;
};

// Sends the request and reads the whole answer. The connection is dropped before this returns or
// throws. Fails with ExchangeFailure only.
QCoro::Task<ExchangeAnswer> exchange(ExchangeRequest request);

}  // namespace platform
