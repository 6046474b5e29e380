#include "account/service_transport.h"

#include "async/completion.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QScopeGuard>
#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <array>
#include <memory>

namespace thalassix {

namespace {

// The codes taken over from `error.code` of an unsuccessful answer; any other becomes "account_unavailable".
constexpr std::array<const char*, 47> kServiceErrorCodes = {
    "invalid_credentials",
    "invalid_input",
    "invalid_password",
    "account_exists",
    "rate_limited",
    "password_change_required",
    "invalid_refresh_token",
    "unauthorized",
    "not_available",
    "invalid_cursor",
    "unsupported_protocol",
    "invalid_json",
    "invalid_payload",
    "payload_too_large",
    "storage_limit",
    "upload_limit",
    "upload_cancelled",
    "upload_not_found",
    "upload_offset",
    "upload_id_reused",
    "upload_chunk_reused",
    "upload_already_complete",
    "upload_incomplete",
    "file_checksum",
    "file_format",
    "invalid_range",
    "cursor_expired",
    "operation_id_reused",
    "relationship_changed",
    "invitation_not_pending",
    "relationship_unavailable",
    "invitation_cooldown",
    "invitation_limit",
    "shared_dive_unavailable",
    "dive_unavailable",
    "not_invitation_recipient",
    "self_relationship",
    "invalid_operation_id",
    "invalid_action",
    "source_changed",
    "map_operation_limit",
    "buddy_not_confirmed",
    "missing_tombstone",
    "invalid_reference",
    "invalid_coordinates",
    "invalid_dive_date",
    "dive_not_completed",
};

bool isServiceErrorCode(const std::string& code) {
    for (const char* known : kServiceErrorCodes)
        if (code == known) return true;
    return false;
}

bool isControl(QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }

// Failures of the network itself, as opposed to answers with an error status.
bool isSocketFailure(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// Errors that Qt reports for an answer that did arrive with an error status.
bool isStatusError(QNetworkReply::NetworkError error) {
    const int e = static_cast<int>(error);
    return (e >= 201 && e <= 299) || error == QNetworkReply::ProtocolInvalidOperationError || (e >= 401 && e <= 499);
}

// What a reply may hold beyond what has been read: one read. Without a bound the network
// stack reads ahead of us, and an endless body grows the process long before the cap is seen.
constexpr qint64 kReadChunk = 64 * 1024;

// Where the clients of cut-short exchanges are deleted. A client's destructor waits up to 5 s for
// its network thread, which may still be parsing what it was reading when the exchange ended (a
// huge head is read to its end before Qt looks at it); that wait must not hold up the caller's
// thread. The thread lives until the application object goes, which first lets it delete every
// client handed to it.
void retire(std::unique_ptr<QNetworkAccessManager> manager) {
    struct Retirement {
        QThread thread;
        QObject anchor;  // lives in the thread; a blocking call through it waits for every earlier delete
    };
    static Retirement* const retirement = [] {
        auto* r = new Retirement;
        r->thread.setObjectName(QStringLiteral("network client retirement"));
        r->anchor.moveToThread(&r->thread);
        r->thread.start();
        qAddPostRoutine([] {
            QMetaObject::invokeMethod(
                &retirement->anchor, [] {}, Qt::BlockingQueuedConnection);
            retirement->thread.quit();
            retirement->thread.wait();
        });
        return r;
    }();
    QNetworkAccessManager* client = manager.release();
    client->moveToThread(&retirement->thread);
    QMetaObject::invokeMethod(
        client, [client] { delete client; }, Qt::QueuedConnection);
}

DataValidationException networkError() { return DataValidationException(QStringLiteral("network_error")); }
DataValidationException invalidAnswer() { return DataValidationException(QStringLiteral("account_response_invalid")); }

}  // namespace

AccountHttpException::AccountHttpException(QString code, int status, QString path)
    : DataValidationException(std::move(code)), status_(status), path_(std::move(path)), what_(text().toStdString()) {}

QString AccountHttpException::text() const {
    return code() + QStringLiteral(" (HTTP ") + QString::number(status_) + QStringLiteral(", ") + path_ +
           QLatin1Char(')');
}

TransportFailure::TransportFailure(QString reason, QNetworkReply::NetworkError error)
    : reason_(std::move(reason)), error_(error), what_("TransportFailure: " + reason_.toStdString()) {}

QString configuredServiceUrl() {
    const QString fromEnvironment = qEnvironmentVariable("THALASSIX_SERVICE_URL");
    return fromEnvironment.isEmpty() ? QString::fromLatin1(kDefaultServiceUrl) : fromEnvironment;
}

QString checkedServiceUrl(const QString& baseUrl) {
    const QUrl url(baseUrl, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host().toLower();
    bool ok = url.isValid() && !host.isEmpty() && url.userInfo().isEmpty() && !url.hasQuery() && !url.hasFragment();
    if (ok && scheme == QLatin1String("http")) {
        // Passwords and tokens never travel in the clear, except to this machine.
        ok = host == QLatin1String("127.0.0.1") || host == QLatin1String("::1") || host == QLatin1String("localhost");
    } else if (ok) {
        ok = scheme == QLatin1String("https");
    }
    require(ok, "invalid_service_url");
    QString text = url.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

QString pathWithoutQuery(const QString& path) {
    const auto q = path.indexOf(QLatin1Char('?'));
    return q < 0 ? path : path.left(q);
}

QString checkedServicePath(const QString& path) {
    require(path.startsWith(QLatin1Char('/')), "invalid_operation");
    for (QChar c : path) require(!isControl(c) && c != QLatin1Char('#') && c != QLatin1Char('\\'), "invalid_operation");
    const QString raw = pathWithoutQuery(path);
    const QStringList segments = raw.mid(1).split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        const QString lower = segment.toLower();
        require(!lower.contains(QLatin1String("%2f")) && !lower.contains(QLatin1String("%5c")), "invalid_operation");
        const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
        require(decoded != QLatin1String(".") && decoded != QLatin1String(".."), "invalid_operation");
        for (QChar c : decoded) require(!isControl(c), "invalid_operation");
    }
    return QUrl::fromPercentEncoding(raw.toUtf8());
}

QString encodePathSegment(const QString& segment) { return QString::fromLatin1(QUrl::toPercentEncoding(segment)); }

QUrl serviceUrl(const QString& baseUrl, const QString& path) {
    const QString base = checkedServiceUrl(baseUrl);
    checkedServicePath(path);
    const QUrl url(base + QStringLiteral("/api/v1") + path, QUrl::StrictMode);
    require(url.isValid() && url.host() == QUrl(base).host(), "invalid_operation");
    return url;
}

QCoro::Task<HttpAnswer> httpExchange(HttpCall call) {
    enum class Stop { None, Timeout, TooLarge };
    Stop stop = Stop::None;
    bool sent = false;
    bool headSeen = false;
    QByteArray received;
    platform::Completion finished;

    QTimer connectTimer;
    QTimer stepTimer;
    connectTimer.setSingleShot(true);
    stepTimer.setSingleShot(true);
    // Coarse timers may fire up to 5 % early; a time-out never ends a request before its time.
    connectTimer.setTimerType(Qt::PreciseTimer);
    stepTimer.setTimerType(Qt::PreciseTimer);

    // A fresh client for every request: no connection, cookie or cache is shared.
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest request(call.url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    // Qt would otherwise ask for gzip and inflate silently, and the caps count received bytes.
    request.setRawHeader("accept-encoding", "identity");
    for (const auto& [name, value] : call.headers) request.setRawHeader(name, value);

    QNetworkReply* reply = call.body ? manager->sendCustomRequest(request, call.method.toLatin1(), *call.body)
                                     : manager->sendCustomRequest(request, call.method.toLatin1());
    reply->setReadBufferSize(kReadChunk);
    // Whatever happens, the connection is dropped before the caller hears of it.
    auto close = qScopeGuard([&] {
        connectTimer.stop();
        stepTimer.stop();
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
        const bool cutShort = stop != Stop::None || reply->isRunning();
        if (reply->isRunning()) reply->abort();
        delete reply;
        if (cutShort)
            retire(std::move(manager));
        else
            manager.reset();
    });

    auto abortFor = [&](Stop why) {
        if (stop != Stop::None || finished.done()) return;
        stop = why;
        reply->abort();
    };
    auto takeAvailable = [&] {
        const qint64 available = reply->bytesAvailable();
        if (available <= 0) return;
        if (received.size() + available > call.limit) {
            abortFor(Stop::TooLarge);
            return;
        }
        received.append(reply->read(available));
    };

    QObject::connect(&connectTimer, &QTimer::timeout, reply, [&] { abortFor(Stop::Timeout); });
    QObject::connect(&stepTimer, &QTimer::timeout, reply, [&] { abortFor(Stop::Timeout); });
    QObject::connect(reply, &QNetworkReply::encrypted, reply, [&] { connectTimer.stop(); });
    QObject::connect(reply, &QNetworkReply::uploadProgress, reply, [&](qint64, qint64) {
        // A long upload is progress too: the opening time-out counts from the last bytes sent.
        if (!sent && !headSeen) stepTimer.start(call.timeouts.open);
    });
    QObject::connect(reply, &QNetworkReply::requestSent, reply, [&] {
        connectTimer.stop();
        sent = true;
        if (!headSeen) stepTimer.start(call.timeouts.head);
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        connectTimer.stop();
        if (!headSeen) {
            headSeen = true;
            stepTimer.start(call.timeouts.chunk);
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        headSeen = true;
        connectTimer.stop();
        takeAvailable();
        if (stop == Stop::None) stepTimer.start(call.timeouts.chunk);
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&] {
        connectTimer.stop();
        stepTimer.stop();
        if (stop == Stop::None) takeAvailable();
        finished.complete();
    });

    connectTimer.start(call.timeouts.connect);
    stepTimer.start(call.timeouts.open);
    co_await finished;

    if (stop == Stop::Timeout) throw networkError();
    if (stop == Stop::TooLarge) throw invalidAnswer();

    const auto error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (isSocketFailure(error) || error == QNetworkReply::OperationCanceledError) throw networkError();
    if (error != QNetworkReply::NoError && !(isStatusError(error) && status.isValid()))
        throw TransportFailure(reply->errorString(), error);
    if (!status.isValid()) throw TransportFailure(QStringLiteral("no status"), error);

    HttpAnswer answer;
    answer.status = status.toInt();
    answer.body = std::move(received);
    for (const auto& pair : reply->rawHeaderPairs()) answer.headers.append({pair.first.toLower(), pair.second});
    co_return answer;
}

QCoro::Task<Json> serviceRequest(ServiceEndpoint endpoint, QString method, QString path, std::optional<Json> body,
                                 std::optional<QString> token) {
    HttpCall call;
    call.method = method;
    call.url = serviceUrl(endpoint.baseUrl, path);
    call.timeouts = endpoint.json;
    call.limit = checkedServicePath(path).startsWith(QLatin1String("/sync/")) ? kSyncAnswerLimit : kAnswerLimit;
    call.headers.emplaceBack("accept", "application/json");
    if (token) call.headers.emplaceBack("authorization", "Bearer " + token->toUtf8());
    if (body) {
        call.headers.emplaceBack("content-type", "application/json; charset=utf-8");
        call.body = QByteArray::fromStdString(writeJson(*body));
    }

    const HttpAnswer answer = co_await httpExchange(std::move(call));

    // The body is judged before the status: an error answer must be a JSON object too.
    Json object;
    try {
        object = parseJson(answer.body);
    } catch (const FormatError&) {
        throw invalidAnswer();
    }
    if (!object.is_object()) throw invalidAnswer();

    const QString pathOnly = pathWithoutQuery(path);
    if (answer.status == 200 || (answer.status == 201 && pathOnly == QLatin1String("/auth/register"))) co_return object;

    QString code = QStringLiteral("account_unavailable");
    const auto error = object.find("error");
    if (error != object.end()) {
        if (!error->is_object()) throw TransportFailure(QStringLiteral("error member is not an object"));
        const auto member = error->find("code");
        if (member != error->end() && member->is_string() && isServiceErrorCode(member->get<std::string>()))
            code = QString::fromStdString(member->get<std::string>());
    }
    throw AccountHttpException(code, answer.status, pathOnly);
}

}  // namespace thalassix
