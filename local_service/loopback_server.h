#pragma once
// A small HTTP/1.1 server on 127.0.0.1 with a port chosen by the OS. Every
// answer closes its connection. Answers can be shaped to play a bad network:
// a late head, a pause inside the body, a connection dropped without answer.
// It holds up against clients that misbehave: unfinished requests time out, the
// open connections, the room that unfinished bodies wait in and the bytes of large
// answers that their clients do not read are bounded. An unfinished body longer than
// a small window waits in a file of a spool folder rather than in memory; where the
// room runs out, the body furthest behind the shared transfer pace gives way.

#include "core/transfer_pace.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace thxservice {

// The longest body the server reads at all; routes take less.
inline constexpr qsizetype kMaxRequestBody = qsizetype(32) * 1024 * 1024;
// An answer this small is given whatever the answers in flight hold.
inline constexpr qsizetype kSmallAnswer = 64 * 1024;

struct HttpRequest {
    QByteArray method;
    QByteArray target;  // as sent: "/api/v1/sync/pull?limit=3"
    QString path;       // without query, percent-decoded
    QString query;
    QHash<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    // The bytes an answer may have now, of what the client's share of the answers in flight leaves:
    // beyond it, an answer larger than 64 KiB is refused with 503 (a handler whose answer can be
    // made smaller, a page, makes it fit; one that must not fail after it changed something reserves
    // its room first).
    qsizetype answerRoom = std::numeric_limits<qsizetype>::max();
    // Whose share of the server's bounds the request takes (set when its head is checked; the same
    // key for every request of one account); empty for requests of nobody in particular.
    QByteArray client;
    // The connection that carries the request, for reserveAnswer().
    quint64 connection = 0;

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    bool hasHeader(const QByteArray& name) const { return headers.contains(name.toLower()); }
};

// Holds answers back: a request behind a closed gate is carried out at once, but its answer is
// written only when the gate opens (on the server's thread).
struct AnswerGate {
    bool open = false;
    std::vector<std::function<void()>> waiting;
    int held() const { return int(waiting.size()); }
    void release() {
        open = true;
        auto writes = std::move(waiting);
        waiting.clear();
        for (auto& write : writes) write();
    }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;

    int headDelayMs = 0;   // wait before anything of the answer is written
    int bodyPauseMs = 0;   // write the head and half the body, then wait this long
    bool drop = false;     // close the connection without answering
    bool cutBody = false;  // write the head and half the body, then close the connection
    int bodyDelayMs = 0;   // write the head, then wait this long before the first byte of the body

    // A body that never ends: chunks without a last one, or bytes without a length until the
    // client gives up. `body` is repeated; the pieces are paced by what the socket has sent,
    // so the server itself holds little.
    enum class Endless { No, Chunked, Unsized };
    Endless endless = Endless::No;
    // One more header field ("X-Padding") whose value is this many bytes long, written as the
    // client reads it; such an answer has the plain `body` (no delays, cuts or endless body).
    qsizetype headPadding = 0;
    // When set and closed, the answer waits for the gate.
    std::shared_ptr<AnswerGate> gate;

    // An answer worked out later (off the event loop): the server calls `deferred` once with a
    // function that takes the real answer, on the server's thread; the connection waits meanwhile.
    using Reply = std::function<void(HttpResponse)>;
    std::function<void(Reply)> deferred;

    static HttpResponse json(int status, const QByteArray& body);
    static HttpResponse text(int status, const QByteArray& body, const QByteArray& contentType = "text/plain");
    static HttpResponse later(std::function<void(Reply)> start);

    // This answer passed through `next` once it is known: at once, or when a deferred one arrives.
    HttpResponse then(std::function<HttpResponse(HttpResponse)> next) &&;
};

// A bound of bytes held at once, shared fairly: no client holds more than half of it, and while
// several hold some, none may add beyond an equal share, so one client cannot take what another
// needs.
class FairShare {
public:
    explicit FairShare(qsizetype total) : total_(total) {}
    // What `client` may still take now.
    qsizetype room(const QByteArray& client) const;
    // Takes `bytes` for `client` when they fit its room; false (and nothing taken) otherwise.
    bool take(const QByteArray& client, qsizetype bytes);
    // Takes `bytes` whatever the room (for what must go out anyway).
    void force(const QByteArray& client, qsizetype bytes);
    void give(const QByteArray& client, qsizetype bytes);
    qsizetype used() const { return used_; }
    qsizetype held(const QByteArray& client) const { return held_.value(client, 0); }
    qsizetype total() const { return total_; }
    void setTotal(qsizetype total) { total_ = total; }

private:
    qsizetype total_;
    qsizetype used_ = 0;
    QHash<QByteArray, qsizetype> held_;  // only clients that hold something
};

// Why a request is answered from its head alone, without the handler: the service's error form
// with this status and code.
struct Refusal {
    int status;
    QByteArray code;
};

// What the server grants its clients before it closes on them.
struct ServerLimits {
    int headTimeoutMs = 15000;       // from the opening of a connection to the end of its head
    int bodyPauseTimeoutMs = 20000;  // between two pieces of a body, and of an answer the client reads
    // For the whole of a body, from the end of its head: this long for its first 128 KiB, and for
    // the rest as long as it takes on the slowest link the app still serves (64 KiB/s), so that a
    // body the app still sends is never cut off here. A body cut off is answered 503 with Retry-After.
    int bodyDeadlineMs = int(thalassix::kLongestFixedExchange.count());
    int maxConnections = 0;  // open at once; set from the open-file limit
    // An unfinished body up to this long waits in memory; a longer one, where the server has a spool
    // folder, waits in a file there from its first byte on, so that its memory is that of its
    // connection alone.
    qsizetype bodyWindow = 16 * 1024;
    // What unfinished bodies may hold in memory in all (with a spool folder, the window of each
    // connection bounds it already).
    qsizetype maxWaitingBytes = qsizetype(64) * 1024 * 1024;
    // What spooled bodies may hold in all, and the room they leave free on the spool folder's disk.
    qint64 maxSpooledBytes = std::numeric_limits<qint64>::max();
    qint64 keepDiskFree = qint64(512) * 1024 * 1024;
    int retryAfterSeconds = 5;  // told with the 503 of a body that gives way
    // Of answers not yet taken by their clients, all connections: beyond it a large answer is refused
    // with the 503.
    qsizetype maxAnswerBytesInFlight = qsizetype(64) * 1024 * 1024;
};

class LoopbackServer : public QObject {
public:
    using Handler = std::function<HttpResponse(const HttpRequest&)>;
    // Looks at a request once its head is read (`request` without body, `length` its declared body
    // length): a refusal is answered at once, before the body is read; it may set `request.client`.
    using HeadCheck = std::function<std::optional<Refusal>(HttpRequest& request, qsizetype length)>;

    // With `tls`, the server speaks HTTPS with a self-signed certificate that no client trusts.
    explicit LoopbackServer(Handler handler, bool tls = false, QObject* parent = nullptr);
    ~LoopbackServer() override;

    // Listens on 127.0.0.1 with `port`, or a free one for 0; false when that failed.
    bool start(quint16 port = 0);
    void stop();
    void setHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }
    // Unfinished bodies longer than the window wait in files of `folder` (created when missing; what
    // an earlier run left there is removed). Without a folder they wait in memory. Before start().
    void setSpoolFolder(const QString& folder);
    // Replaces the limits (the connection bound is kept when `limits` sets none). Before start().
    void setLimits(const ServerLimits& limits);
    const ServerLimits& limits() const { return limits_; }
    // Bytes that unfinished bodies hold now, in memory and spooled.
    qsizetype waitingBytes() const { return waiting_ + qsizetype(spooledBytes_); }
    // Sets `bytes` of the answers' bound aside for the answer of `connection`'s request, within its
    // client's share: that answer, up to this size, is then sent whatever the bound holds by then.
    // False when they do not fit (nothing is set aside).
    bool reserveAnswer(quint64 connection, qsizetype bytes);
    quint16 port() const;
    QString origin() const;  // "http://127.0.0.1:<port>" ("https://" with tls)

    class Connection;

private:
    friend class Connection;
    void accept();
    void read(Connection* connection);
    void serve(Connection* connection, HttpResponse response);
    void refuseBusy(Connection* connection);
    // Answers with the service's error form without the handler, then drains and closes.
    void refuse(Connection* connection, int status, const QByteArray& code);
    // Scans the new bytes of a head; gives where its blank line begins once it is complete.
    std::optional<qsizetype> scanHead(Connection* connection);
    void settleAnswer(Connection* connection);
    void sweep();
    // Makes room for one more connection: closes one that has sent nothing, else one whose answer is
    // out or waits on a client that does not read, else answers 503 to the request furthest behind
    // the pace. False when every open connection keeps the pace or is being answered.
    bool makeRoomForConnection();
    void close(Connection* connection);
    void forget(Connection* connection);
    // Notes body or answer bytes that are no longer held; see the trim timer.
    void released(qsizetype bytes);
    // Takes `bytes` more of the room of unfinished bodies for `connection` (on disk when `spooled`):
    // where they do not fit, the bodies furthest behind the pace give way until they do; false (this
    // body to give way) when it is the one furthest behind. While no body is behind, they are taken
    // beyond the room.
    bool holdBody(Connection* connection, qsizetype bytes, bool spooled);
    bool roomFor(qsizetype bytes, bool spooled);
    // The connection whose request is furthest behind the pace now: of the unfinished bodies (that
    // hold room, on disk when `spooled`, with `holding`), and of the unfinished heads with `heads`.
    Connection* furthestBehind(bool heads, bool holding, bool spooled) const;
    // Moves `connection`'s body, longer than the window, into a spool file; false when that failed.
    bool startSpool(Connection* connection);
    // Reads what has come of a spooled body into its file.
    void spoolMore(Connection* connection, qint64 available);
    // Hands the whole body of `connection` to the handler.
    void finish(Connection* connection);
    // Gives back what `connection`'s unfinished body holds of the room, and removes its spool file.
    void dropBody(Connection* connection);
    qint64 bodyDeadlineMs(qsizetype length) const;

    Handler handler_;
    HeadCheck headCheck_;
    bool tls_;
    ServerLimits limits_;
    std::unique_ptr<QTcpServer> server_;
    QList<Connection*> connections_;  // oldest first
    qsizetype waiting_ = 0;           // bytes that unfinished bodies hold in memory
    qint64 spooledBytes_ = 0;         // and in spool files
    FairShare answers_{0};            // bytes of answers not yet taken by their clients
    QString spoolFolder_;
    quint64 spooled_ = 0;  // spool files made, for their names
    QByteArray piece_;     // what a spooled body's read passes through
    qint64 diskFree_ = 0;  // of the spool folder's disk, when last asked
    qint64 diskAskedAt_ = -1;
    qsizetype spooledSinceAsked_ = 0;
    quint64 lastConnection_ = 0;
    QTimer* sweeper_ = nullptr;
    qsizetype releasedSinceTrim_ = 0;
    QTimer* trim_ = nullptr;
};

}  // namespace thxservice
