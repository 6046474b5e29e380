#include "loopback_server.h"

#include "request_head.h"
#include "untrusted_identity.h"

#include "core/worker.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QPointer>
#include <QStorageInfo>
#include <QTcpSocket>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <utility>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

namespace thxservice {

namespace {

// Connections waiting to be accepted (the system may hold fewer).
constexpr int kListenBacklog = 4096;
// The most a connection's bytes read from the system may hold at a time.
constexpr qint64 kReadPiece = 64 * 1024;
// The files of the spool folder that unfinished bodies wait in.
const QString kSpoolSuffix = QStringLiteral(".body");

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
    case 501:
        return "Not Implemented";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// Connections the server may hold open: what the open-file limit leaves after a margin for
// the files the service itself opens, and never more than it needs for one machine.
int connectionBound() {
    int bound = 4096;
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        bound = int(std::min<rlim_t>(rlim_t(bound), limit.rlim_cur > 128 ? limit.rlim_cur - 64 : limit.rlim_cur / 2));
#endif
    return std::max(bound, 8);
}

qint64 monotonicMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return clock.elapsed();
}

// Writes the head, then the body over and over (as chunks when asked) for as long as the
// client reads; a new piece goes out only when the socket has sent most of the last one.
void writeEndless(QPointer<QTcpSocket> socket, const QByteArray& head, const HttpResponse& response) {
    const QByteArray unit = response.body.isEmpty() ? QByteArray(64 * 1024, 'x') : response.body;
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
    auto left = std::make_shared<qsizetype>(padding);
    auto more = [socket, piece, left, after] {
        if (!socket || socket->state() != QAbstractSocket::ConnectedState) return;
        while (*left > 0 && socket->bytesToWrite() < piece.size()) {
            const qsizetype n = std::min(*left, piece.size());
            socket->write(piece.constData(), n);
            *left -= n;
        }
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

qsizetype FairShare::room(const QByteArray& client) const {
    const qsizetype held = held_.value(client, 0);
    const qsizetype holders = held_.size() + (held == 0 ? 1 : 0);
    const qsizetype share = total_ / std::max<qsizetype>(2, holders);
    return std::max<qsizetype>(0, std::min(total_ - used_, share - held));
}

bool FairShare::take(const QByteArray& client, qsizetype bytes) {
    if (bytes > room(client)) return false;
    force(client, bytes);
    return true;
}

void FairShare::force(const QByteArray& client, qsizetype bytes) {
    if (bytes <= 0) return;
    used_ += bytes;
    held_[client] += bytes;
}

void FairShare::give(const QByteArray& client, qsizetype bytes) {
    if (bytes <= 0) return;
    used_ -= bytes;
    const auto it = held_.find(client);
    if (it == held_.end()) return;
    *it -= bytes;
    if (*it <= 0) held_.erase(it);
}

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

HttpResponse HttpResponse::later(std::function<void(Reply)> start) {
    HttpResponse response;
    response.deferred = std::move(start);
    return response;
}

HttpResponse HttpResponse::then(std::function<HttpResponse(HttpResponse)> next) && {
    if (!deferred) return next(std::move(*this));
    return later([start = std::move(deferred), next = std::move(next)](Reply reply) {
        start([reply = std::move(reply), next](HttpResponse answer) { reply(next(std::move(answer))); });
    });
}

// One client's connection: where its request stands, and since when.
class LoopbackServer::Connection : public QObject {
public:
    enum class State {
        Head,       // waiting for the rest of the head
        Body,       // waiting for the rest of the body
        Answering,  // the request is complete; its answer is being worked out
        Writing,    // the answer goes out
        Closing,    // refused: the answer is out, what the client still sends is dropped
    };

    Connection(QTcpSocket* socket, LoopbackServer* server)
        : QObject(server), socket(socket), owner(server), opened(monotonicMs()), lastActivity(opened) {
        socket->setParent(this);
    }
    // A closed connection was forgotten when it was closed (and may outlive the server's members).
    ~Connection() override {
        if (!closed) owner->forget(this);
    }

    // Nothing of a request has come, neither read nor waiting in the system: such a connection is
    // the first to go when too many are open.
    bool sentNothing() const {
        if (state != State::Head || !buffer.isEmpty() || socket->bytesAvailable() > 0) return false;
#ifdef Q_OS_UNIX
        int waiting = 0;
        if (socket->socketDescriptor() >= 0 && ::ioctl(int(socket->socketDescriptor()), FIONREAD, &waiting) == 0)
            return waiting == 0;
#endif
        return true;
    }
    // Answered: the refusal is out, or the answer waits on a client that has not read for a second.
    bool done(qint64 now) const {
        if (state == State::Writing) return socket->bytesToWrite() > 0 && now - lastActivity > 1000;
        return state == State::Closing;
    }
    // How far (ms) the unfinished request is behind the shared pace over its whole life: its head
    // from the connection's opening, its body from the end of its head. Not above zero while it
    // keeps the pace.
    qint64 behindMs(qint64 now) const {
        if (state == State::Head) return now - opened - thalassix::paceMs(buffer.size());
        return now - headEnded - thalassix::paceMs(got);
    }

    QTcpSocket* socket;
    LoopbackServer* owner;
    State state = State::Head;
    qint64 opened;
    qint64 lastActivity;  // the last bytes read from the client, or written to it
    QByteArray buffer;    // of the unfinished request (of its head only, once the body is spooled)
    HeadScanner scanner;
    qsizetype bodyStart = 0;
    qsizetype length = 0;          // of the body, as the head declares it
    qsizetype got = 0;             // of the body, arrived so far
    qint64 headEnded = 0;          // when the head was complete
    qsizetype counted = 0;         // body bytes counted in the room of unfinished bodies
    std::unique_ptr<QFile> spool;  // where the body waits, once it is longer than the window
    qsizetype answered = 0;        // answer bytes not yet taken by the client, counted in the server's
    qsizetype reserved = 0;        // set aside in the server's answer bound for the answer to come
    quint64 id = 0;
    QByteArray client;  // whose share the answer takes
    HttpRequest request;
    bool closed = false;
};

LoopbackServer::LoopbackServer(Handler handler, bool tls, QObject* parent)
    : QObject(parent), handler_(std::move(handler)), tls_(tls) {
    limits_.maxConnections = connectionBound();
    answers_.setTotal(limits_.maxAnswerBytesInFlight);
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
    connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, &LoopbackServer::accept);
    // Out of file descriptors the server stops accepting: make room and listen again shortly.
    connect(server_.get(), &QTcpServer::acceptError, this, [this] {
        makeRoomForConnection();
        QTimer::singleShot(100, this, [this] {
            if (server_->isListening()) server_->resumeAccepting();
        });
    });
    sweeper_ = new QTimer(this);
    sweeper_->setInterval(250);
    connect(sweeper_, &QTimer::timeout, this, &LoopbackServer::sweep);
    // The C library keeps the pages of large freed bodies and answers for the process; once several
    // MiB have gone they are handed back, shortly after a burst and on a worker (a trim walks the heap).
    trim_ = new QTimer(this);
    trim_->setSingleShot(true);
    trim_->setInterval(250);
    connect(trim_, &QTimer::timeout, this, [this] {
        releasedSinceTrim_ = 0;
        QThreadPool::globalInstance()->start([] { thalassix::returnFreedMemory(); });
    });
}

LoopbackServer::~LoopbackServer() {
    stop();
    // Before the members go: each open connection tells the server that it is gone.
    const QList<Connection*> open = connections_;
    qDeleteAll(open);
}

bool LoopbackServer::start(quint16 port) {
    // Connections that arrive faster than the event loop accepts them wait in the system's queue;
    // one that finds the queue full is dropped and tried again by the client only a second later.
    server_->setListenBacklogSize(kListenBacklog);
    return server_->listen(QHostAddress::LocalHost, port);
}

void LoopbackServer::setSpoolFolder(const QString& folder) {
    const QFileInfo entry(folder);
    // A link in its place could lead the files out of the data folder: the link goes, not its target.
    if (entry.isSymLink() || (entry.exists() && !entry.isDir())) QFile::remove(folder);
    QDir dir(folder);
    if (!dir.mkpath(QStringLiteral("."))) return;
    QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // Bodies that an earlier run left unfinished: no connection waits for them any more.
    for (const QFileInfo& left :
         dir.entryInfoList({QStringLiteral("*") + kSpoolSuffix}, QDir::Files | QDir::System | QDir::Hidden))
        QFile::remove(left.filePath());
    spoolFolder_ = dir.absolutePath();
}

void LoopbackServer::setLimits(const ServerLimits& limits) {
    const int connections = limits_.maxConnections;
    limits_ = limits;
    if (limits_.maxConnections <= 0) limits_.maxConnections = connections;
    answers_.setTotal(limits_.maxAnswerBytesInFlight);
}

void LoopbackServer::stop() {
    server_->close();
    sweeper_->stop();
    for (QTcpSocket* socket : findChildren<QTcpSocket*>()) socket->abort();
}

quint16 LoopbackServer::port() const { return server_->serverPort(); }

bool LoopbackServer::reserveAnswer(quint64 connection, qsizetype bytes) {
    for (Connection* open : std::as_const(connections_)) {
        if (open->id != connection) continue;
        if (open->closed || open->state != Connection::State::Answering) return false;
        if (!answers_.take(open->client, bytes)) return false;
        open->reserved += bytes;
        return true;
    }
    return false;
}

QString LoopbackServer::origin() const {
    return (tls_ ? QStringLiteral("https://127.0.0.1:%1") : QStringLiteral("http://127.0.0.1:%1")).arg(port());
}

void LoopbackServer::accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        if (connections_.size() >= limits_.maxConnections && !makeRoomForConnection()) {
            // Every open connection is being answered; this one gets none of their room.
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // What a busy client has sent is taken in pieces, so that one turn of the event loop does
        // little for each connection and the other clients' turns come soon.
        socket->setReadBufferSize(kReadPiece);
        auto* connection = new Connection(socket, this);
        connection->id = ++lastConnection_;
        connections_.append(connection);
        connect(socket, &QTcpSocket::readyRead, connection, [this, connection] { read(connection); });
        connect(socket, &QTcpSocket::bytesWritten, connection, [this, connection] {
            connection->lastActivity = monotonicMs();
            settleAnswer(connection);
        });
        connect(socket, &QTcpSocket::disconnected, connection, &QObject::deleteLater);
        if (!sweeper_->isActive()) sweeper_->start();
    }
}

void LoopbackServer::forget(Connection* connection) {
    dropBody(connection);
    answers_.give(connection->client, connection->answered + connection->reserved);
    released(connection->answered);
    connection->answered = 0;
    connection->reserved = 0;
    connections_.removeOne(connection);
}

void LoopbackServer::close(Connection* connection) {
    forget(connection);
    connection->closed = true;
    connection->socket->abort();
    connection->deleteLater();
}

bool LoopbackServer::makeRoomForConnection() {
    const qint64 now = monotonicMs();
    for (Connection* connection : std::as_const(connections_)) {
        if (!connection->sentNothing()) continue;
        close(connection);
        return true;
    }
    for (Connection* connection : std::as_const(connections_)) {
        if (!connection->done(now)) continue;
        close(connection);
        return true;
    }
    // The request that has fallen furthest behind is answered 503 and its connection closed once the
    // answer is out; the new connection is let in meanwhile.
    Connection* behind = furthestBehind(true, false, false);
    if (!behind) return false;
    refuseBusy(behind);
    return true;
}

void LoopbackServer::read(Connection* connection) {
    QTcpSocket* socket = connection->socket;
    const qint64 available = socket->bytesAvailable();
    // Bytes after a complete request, or of a refused one, are dropped.
    if (connection->closed ||
        (connection->state != Connection::State::Head && connection->state != Connection::State::Body)) {
        socket->skip(available);
        return;
    }
    if (available <= 0) return;
    connection->lastActivity = monotonicMs();
    if (connection->spool) {
        spoolMore(connection, available);
        return;
    }
    QByteArray& buffer = connection->buffer;
    // Read straight into the buffer, which grows by doubling up to the end that the head declares:
    // growing it by each piece that arrives would copy what it holds every time.
    const qsizetype held = buffer.size();
    const qsizetype needed = held + qsizetype(available);
    if (needed > buffer.capacity()) {
        qsizetype room = std::max(needed, 2 * buffer.capacity());
        if (connection->state == Connection::State::Body)
            room = std::min(room, std::max(needed, connection->bodyStart + connection->length));
        buffer.reserve(room);
    }
    buffer.resize(needed);
    const qint64 got = socket->read(buffer.data() + held, available);
    buffer.resize(held + qsizetype(std::max<qint64>(got, 0)));
    if (connection->state == Connection::State::Head) {
        const std::optional<qsizetype> end = scanHead(connection);
        if (connection->state != Connection::State::Head) return;  // refused while scanning
        if (!end) return;
        HttpRequest request;
        qsizetype length = 0;
        if (const std::optional<Refusal> refusal = parseHead(buffer.left(*end + 2), request, length)) {
            refuse(connection, refusal->status, refusal->code);
            return;
        }
        request.connection = connection->id;
        // A request that its path cannot take is answered from the head, before its body is read.
        if (headCheck_) {
            if (const std::optional<Refusal> refusal = headCheck_(request, length)) {
                refuse(connection, refusal->status, refusal->code);
                return;
            }
        }
        connection->client = request.client;
        connection->request = std::move(request);
        connection->bodyStart = *end + 4;
        connection->length = length;
        connection->headEnded = monotonicMs();
        connection->state = Connection::State::Body;
    }
    connection->got = std::min(buffer.size() - connection->bodyStart, connection->length);
    if (connection->got < connection->length) {
        // A body longer than the window waits on disk; what waits in memory is within the window.
        if (connection->length > limits_.bodyWindow && !spoolFolder_.isEmpty()) {
            if (!startSpool(connection)) refuseBusy(connection);
            return;
        }
        // Only what waits for the rest of its body holds room: a body that arrives whole is handed
        // on at once.
        if (!holdBody(connection, connection->got - connection->counted, false)) refuseBusy(connection);
        return;
    }
    finish(connection);
}

bool LoopbackServer::startSpool(Connection* connection) {
    const qsizetype got = connection->got;
    auto file = std::make_unique<QFile>(
        QDir(spoolFolder_)
            .filePath(QString::number(++spooled_) + QLatin1Char('-') + QString::number(connection->id) + kSpoolSuffix));
    // A new file only (no link followed), unbuffered: what is written is with the system at once.
    constexpr QIODevice::OpenMode kNew = QIODevice::ReadWrite | QIODevice::NewOnly | QIODevice::Unbuffered;
    if (!file->open(kNew)) {
        // Out of open files, the spooled body furthest behind the pace gives way to this one.
        Connection* behind = furthestBehind(false, true, true);
        if (!behind) return false;
        refuseBusy(behind);
        if (!file->open(kNew)) return false;
    }
    connection->spool = std::move(file);
    if (!holdBody(connection, got, true)) return false;
    const qsizetype wrote = connection->spool->write(connection->buffer.constData() + connection->bodyStart, got);
    released(connection->buffer.capacity());
    connection->buffer = QByteArray();
    return wrote == got;
}

void LoopbackServer::spoolMore(Connection* connection, qint64 available) {
    // Bytes after the body are dropped.
    const qsizetype wanted = qsizetype(std::min<qint64>(available, connection->length - connection->got));
    if (!holdBody(connection, wanted, true)) {
        refuseBusy(connection);
        return;
    }
    if (piece_.size() < kReadPiece) piece_.resize(kReadPiece);
    const qint64 read = connection->socket->read(piece_.data(), std::min<qint64>(wanted, piece_.size()));
    if (read < 0 || connection->spool->write(piece_.constData(), read) != read) {
        refuseBusy(connection);
        return;
    }
    connection->got += qsizetype(read);
    if (connection->got < connection->length) return;
    connection->socket->skip(available - read);
    finish(connection);
}

void LoopbackServer::finish(Connection* connection) {
    QByteArray body;
    if (connection->spool) {
        // The whole body, handed on in one piece as a body that arrived at once.
        body.resize(connection->length);
        QFile& file = *connection->spool;
        if (!file.seek(0) || file.read(body.data(), body.size()) != body.size()) {
            refuseBusy(connection);
            return;
        }
    } else {
        QByteArray& buffer = connection->buffer;
        buffer.remove(0, connection->bodyStart);
        buffer.truncate(connection->length);
        body = std::move(buffer);
        connection->buffer = QByteArray();
    }
    dropBody(connection);
    connection->request.body = std::move(body);
    connection->state = Connection::State::Answering;
    // Answers that clients leave unread hold the server's memory: a handler whose answer may be
    // large makes it to fit what is left of the bound.
    connection->request.answerRoom = answers_.room(connection->client);
    HttpResponse response = handler_(connection->request);
    // What the handler needs of the body it has taken; the connection holds none of it meanwhile.
    released(connection->request.body.size());
    connection->request.body = QByteArray();
    serve(connection, std::move(response));
}

void LoopbackServer::settleAnswer(Connection* connection) {
    const qsizetype left = std::min(connection->answered, connection->socket->bytesToWrite());
    answers_.give(connection->client, connection->answered - left);
    released(connection->answered - left);
    connection->answered = left;
}

bool LoopbackServer::roomFor(qsizetype bytes, bool spooled) {
    if (!spooled) return waiting_ + bytes <= limits_.maxWaitingBytes;
    if (spooledBytes_ + bytes > limits_.maxSpooledBytes) return false;
    // The disk's free room is asked again after a while, or after some MiB were spooled, and
    // whenever it seems short (files removed since free room of their own).
    constexpr qsizetype kAskAfterBytes = 8 << 20;
    constexpr qint64 kAskAfterMs = 250;
    auto ask = [this] {
        diskFree_ = QStorageInfo(spoolFolder_).bytesAvailable();
        diskAskedAt_ = monotonicMs();
        spooledSinceAsked_ = 0;
    };
    if (diskAskedAt_ < 0 || spooledSinceAsked_ > kAskAfterBytes || monotonicMs() - diskAskedAt_ > kAskAfterMs) ask();
    auto fits = [&] { return diskFree_ - spooledSinceAsked_ - bytes >= limits_.keepDiskFree; };
    if (fits()) return true;
    ask();
    return fits();
}

bool LoopbackServer::holdBody(Connection* connection, qsizetype bytes, bool spooled) {
    if (bytes <= 0) return true;
    // The room is not shared out: whoever sends may wait, and where the room runs short the body
    // that has fallen furthest behind the pace gives way, never one that keeps it: while none is
    // behind, a body that keeps the pace goes on (a spooled one until the disk itself is full).
    while (!roomFor(bytes, spooled)) {
        Connection* behind = furthestBehind(false, true, spooled);
        if (!behind) break;
        if (behind == connection) return false;
        refuseBusy(behind);
    }
    (spooled ? spooledBytes_ : waiting_) += bytes;
    if (spooled) spooledSinceAsked_ += bytes;
    connection->counted += bytes;
    return true;
}

LoopbackServer::Connection* LoopbackServer::furthestBehind(bool heads, bool holding, bool spooled) const {
    const qint64 now = monotonicMs();
    Connection* furthest = nullptr;
    qint64 most = 0;
    for (Connection* open : std::as_const(connections_)) {
        if (open->closed) continue;
        const bool body = open->state == Connection::State::Body;
        // A head of which nothing is read yet either sent nothing or is about to be read.
        if (!body && !(heads && open->state == Connection::State::Head && !open->buffer.isEmpty())) continue;
        if (holding && (!body || open->counted <= 0 || spooled != bool(open->spool))) continue;
        const qint64 behind = open->behindMs(now);
        if (behind <= most) continue;
        furthest = open;
        most = behind;
    }
    return furthest;
}

void LoopbackServer::dropBody(Connection* connection) {
    if (connection->spool) {
        spooledBytes_ -= connection->counted;
        connection->spool->remove();
        connection->spool.reset();
    } else {
        waiting_ -= connection->counted;
        released(connection->counted);
    }
    connection->counted = 0;
}

qint64 LoopbackServer::bodyDeadlineMs(qsizetype length) const {
    return limits_.bodyDeadlineMs + thalassix::slowTransferMs(length);
}

void LoopbackServer::released(qsizetype bytes) {
    constexpr qsizetype kTrimAfterBytes = 8 << 20;
    releasedSinceTrim_ += bytes;
    if (releasedSinceTrim_ >= kTrimAfterBytes && !trim_->isActive()) trim_->start();
}

std::optional<qsizetype> LoopbackServer::scanHead(Connection* connection) {
    // Each byte is looked at once, as it arrives, so a malformed head is answered as soon as it
    // shows instead of when it times out.
    const HeadScanner::Step step = connection->scanner.scan(connection->buffer);
    if (step.refusal) refuse(connection, step.refusal->status, step.refusal->code);
    return step.end;
}

void LoopbackServer::refuseBusy(Connection* connection) { refuse(connection, 503, "not_available"); }

void LoopbackServer::refuse(Connection* connection, int status, const QByteArray& code) {
    // What the buffer held beyond the counted body goes too: many refusals in a row are many pieces.
    released(std::max<qsizetype>(0, connection->buffer.capacity() - connection->counted));
    dropBody(connection);
    connection->buffer = QByteArray();
    connection->state = Connection::State::Closing;
    connection->lastActivity = monotonicMs();
    // The service's error form, written here because the handler never sees the request.
    const QByteArray body = R"({"error":{"code":")" + code + R"("}})";
    QTcpSocket* socket = connection->socket;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) +
                      "\r\nContent-Type: application/json; charset=utf-8\r\n";
    if (status == 503) head += "Retry-After: " + QByteArray::number(limits_.retryAfterSeconds) + "\r\n";
    socket->write(head + "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    // Once the answer is out, the server stops writing but drains what the client still sends
    // until it closes: a full close with unread bytes would reset the connection, and with it
    // the answer the client has not read yet.
    auto halfClose = [socket] {
        if (socket->bytesToWrite() > 0) return;
#ifdef Q_OS_UNIX
        if (socket->socketDescriptor() >= 0) ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
    };
    connect(socket, &QTcpSocket::bytesWritten, connection, halfClose);
    socket->flush();
    halfClose();
}

void LoopbackServer::sweep() {
    const qint64 now = monotonicMs();
    constexpr qint64 kLingerMs = 5000;
    const QList<Connection*> open = connections_;
    for (Connection* connection : open) {
        bool expired = false;
        switch (connection->state) {
        case Connection::State::Head:
            expired = now - connection->opened > limits_.headTimeoutMs;
            break;
        case Connection::State::Body:
            // A body that trickles in holds its room no longer than its deadline, however short its
            // pauses; its client is answered 503 with Retry-After while the connection still stands.
            if (now - connection->lastActivity > limits_.bodyPauseTimeoutMs ||
                now - connection->headEnded > bodyDeadlineMs(connection->length))
                refuseBusy(connection);
            continue;
        case Connection::State::Writing:
            // An answer that waits on a client that does not read; pauses of the server's own are not counted.
            expired =
                connection->socket->bytesToWrite() > 0 && now - connection->lastActivity > limits_.bodyPauseTimeoutMs;
            break;
        case Connection::State::Closing:
            expired = now - connection->lastActivity > kLingerMs;
            break;
        case Connection::State::Answering:
            break;
        }
        if (expired) close(connection);
    }
    if (connections_.isEmpty()) sweeper_->stop();
}

void LoopbackServer::serve(Connection* connection, HttpResponse response) {
    if (connection->state != Connection::State::Answering) return;
    if (response.deferred) {
        auto start = std::move(response.deferred);
        QPointer<Connection> guard(connection);
        start([this, guard](HttpResponse answer) {
            if (guard && !guard->closed) serve(guard, std::move(answer));
        });
        return;
    }
    // An answer within what was set aside for it goes; past the client's share no other large answer
    // is added; a small one always goes, so that clients that do not read their large answers hold
    // up nobody else.
    const qsizetype size = response.body.size();
    const qsizetype reserved = std::exchange(connection->reserved, 0);
    if (size <= reserved) {
        answers_.give(connection->client, reserved - size);
    } else {
        answers_.give(connection->client, reserved);
        if (size > kSmallAnswer && !answers_.take(connection->client, size)) {
            refuseBusy(connection);
            return;
        }
        if (size <= kSmallAnswer) answers_.force(connection->client, size);
    }
    connection->state = Connection::State::Writing;
    connection->lastActivity = monotonicMs();
    connection->answered = size;
    QTcpSocket* socket = connection->socket;
    QPointer<QTcpSocket> guard(socket);
    auto write = [guard, response] {
        if (!guard) return;
        if (response.drop) {
            guard->abort();
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        if (response.headPadding > 0) {
            // A padded head carries the plain body; the other shapes play no part with it.
            const QByteArray rest = "\r\nContent-Length: " + QByteArray::number(response.body.size()) +
                                    "\r\nConnection: close\r\n\r\n" + response.body;
            writePadded(guard, head + "X-Padding: ", response.headPadding, rest);
            return;
        }
        if (response.endless == HttpResponse::Endless::Chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else if (response.endless == HttpResponse::Endless::No)
            head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        if (response.endless != HttpResponse::Endless::No) {
            writeEndless(guard, head, response);
            return;
        }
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
            guard->write(head + response.body.left(response.body.size() / 2));
            guard->flush();
            guard->abort();
            return;
        }
        if (response.bodyPauseMs <= 0) {
            // Apart, so the body is not copied once more to join it.
            guard->write(head);
            guard->write(response.body);
            guard->disconnectFromHost();
            return;
        }
        const qsizetype half = response.body.size() / 2;
        guard->write(head + response.body.left(half));
        QTimer::singleShot(response.bodyPauseMs, Qt::PreciseTimer, guard, [guard, rest = response.body.mid(half)] {
            if (!guard) return;
            guard->write(rest);
            guard->disconnectFromHost();
        });
    };
    if (response.gate && !response.gate->open) {
        response.gate->waiting.push_back(write);
        return;
    }
    // Precise: a coarse timer may be 5 % late, and the delays are measured against time-outs.
    if (response.headDelayMs > 0)
        QTimer::singleShot(response.headDelayMs, Qt::PreciseTimer, socket, write);
    else
        write();
}

}  // namespace thxservice
