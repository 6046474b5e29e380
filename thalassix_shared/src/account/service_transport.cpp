/*
 * Turns a method, path, optional JSON body and optional token into one HTTP exchange with the
 * service, and its result into a JSON object or an exception. serviceRequest builds the call
 * through serviceUrl, which checks the base address and the path before anything is sent;
 * httpExchange hands it to platform::exchange and translates its failures; serviceAnswer then
 * judges body and status. The functions share no mutable state, so requests do not affect one
 * another here. Other transports can use httpExchange directly and read the statuses themselves.
 */
#include "account/service_transport.h"

#include "http_client/http_exchange.h"

#include <algorithm>
#include <array>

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

// Covers the ASCII controls, tab and line breaks included, and DEL (0x7f).
bool isControl(QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }

DataValidationException networkError() { return DataValidationException(QStringLiteral("network_error")); }
DataValidationException invalidAnswer() { return DataValidationException(QStringLiteral("account_response_invalid")); }

}  // namespace

// what_ is built by text(), which reads code(), status_ and path_, so it must stay declared after
// those two members in the class.
AccountHttpException::AccountHttpException(QString code, int status, QString path)
    : DataValidationException(std::move(code)), status_(status), path_(std::move(path)), what_(text().toStdString()) {}

QString AccountHttpException::text() const {
    return code() + QStringLiteral(" (HTTP ") + QString::number(status_) + QStringLiteral(", ") + path_ +
           QLatin1Char(')');
}

TransportFailure::TransportFailure(QString reason, QNetworkReply::NetworkError error)
    : reason_(std::move(reason)), error_(error), what_("TransportFailure: " + reason_.toStdString()) {}

// A variable that is set but empty counts as unset. The value is returned unchecked; serviceUrl
// checks it at each request.
QString configuredServiceUrl() {
    const QString fromEnvironment = qEnvironmentVariable("THALASSIX_SERVICE_URL");
    return fromEnvironment.isEmpty() ? QString::fromLatin1(kDefaultServiceUrl) : fromEnvironment;
}

// A path in the base is allowed and kept, so the service may sit below a prefix.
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
    // Trailing slashes go because serviceUrl appends "/api/v1" directly: a base ending in
    // "/base//" becomes "/base", not "/base///api/v1".
    QString text = url.toString(QUrl::FullyEncoded);
    while (text.endsWith(QLatin1Char('/'))) text.chop(1);
    return text;
}

QString pathWithoutQuery(const QString& path) {
    const auto q = path.indexOf(QLatin1Char('?'));
    return q < 0 ? path : path.left(q);
}

// The result is for tests only; requests are built from the original spelling. "/%73ync/push?x=1"
// gives "/sync/push", so a prefix test sees through the encoding.
QString checkedServicePath(const QString& path) {
    require(path.startsWith(QLatin1Char('/')), "invalid_operation");
    // The query is checked here as well. A raw "#" would begin a fragment, and the rest of the
    // path would never be sent.
    for (QChar c : path) require(!isControl(c) && c != QLatin1Char('#') && c != QLatin1Char('\\'), "invalid_operation");
    const QString raw = pathWithoutQuery(path);
    const QStringList segments = raw.mid(1).split(QLatin1Char('/'));
    for (const QString& segment : segments) {
        const QString lower = segment.toLower();
        // Tested before decoding, in lower case so that "%2F" and "%2f" both match: once decoded,
        // such a slash could not be told from a real separator.
        require(!lower.contains(QLatin1String("%2f")) && !lower.contains(QLatin1String("%5c")), "invalid_operation");
        // Decoding first catches "%2e%2e" as "..".
        const QString decoded = QUrl::fromPercentEncoding(segment.toUtf8());
        require(decoded != QLatin1String(".") && decoded != QLatin1String(".."), "invalid_operation");
        // "%0a" passes the raw test above as three printable characters and shows itself as a line
        // break only after decoding.
        for (QChar c : decoded) require(!isControl(c), "invalid_operation");
    }
    return QUrl::fromPercentEncoding(raw.toUtf8());
}

// A slash inside the segment becomes "%2F", which checkedServicePath refuses, so a segment holding
// one cannot be used in a request path.
QString encodePathSegment(const QString& segment) { return QString::fromLatin1(QUrl::toPercentEncoding(segment)); }

// The base is checked first, so with both arguments bad the caller sees "invalid_service_url".
QUrl serviceUrl(const QString& baseUrl, const QString& path) {
    const QString base = checkedServiceUrl(baseUrl);
    checkedServicePath(path);
    const QUrl url(base + QStringLiteral("/api/v1") + path, QUrl::StrictMode);
    // Comparing hosts makes sure that the appended path has not changed which host is addressed.
    require(url.isValid() && url.host() == QUrl(base).host(), "invalid_operation");
    return url;
}

QCoro::Task<HttpAnswer> httpExchange(HttpCall call) {
    platform::ExchangeRequest request;
    request.method = call.method.toLatin1();
    request.url = call.url;
    request.headers = std::move(call.headers);
    // Nothing is ever inflated behind the caps, which count the bytes received.
    request.headers.emplaceBack("accept-encoding", "identity");
    request.body = std::move(call.body);
    request.maxBodyBytes = call.limit;
    const auto ms = [](std::chrono::milliseconds t) { return int(t.count()); };
    // The whole exchange's deadline grows with the bytes that move beyond an account answer, at
    // the shared slowest pace: the request's body as it goes out and the answer's as it arrives,
    // never by what the answer declares or by the cap.
    request.timeouts = {ms(call.timeouts.connect), ms(call.timeouts.open),
                        ms(call.timeouts.head),    ms(call.timeouts.chunk),
                        ms(call.timeouts.whole),   std::max<std::int64_t>(1, call.timeouts.slowestBytesPerSecond),
                        kBytesInFixedTime};

    platform::ExchangeAnswer answer;
    // Failures that callers handle by code become DataValidationException; the others become
    // TransportFailure, with the reason kept for diagnostics.
    try {
        answer = co_await platform::exchange(std::move(request));
    } catch (const platform::ExchangeFailure& failure) {
        using Kind = platform::ExchangeFailure::Kind;
        switch (failure.kind()) {
        case Kind::Network:
        case Kind::Timeout:
            throw networkError();
        case Kind::TooLarge:
        case Kind::HeadTooLarge:
            throw invalidAnswer();
        case Kind::Tls:
            throw TransportFailure(failure.reason(), QNetworkReply::SslHandshakeFailedError);
        case Kind::Malformed:
            throw TransportFailure(failure.reason(), QNetworkReply::ProtocolFailure);
        case Kind::Refused:
            throw TransportFailure(failure.reason());
        case Kind::Aborted:
            throw TransportFailure(failure.reason(), QNetworkReply::OperationCanceledError);
        }
        // Reached only by a kind that no case names. Without this throw, such a failure would
        // leave the catch block and return the default answer with status 0.
        throw TransportFailure(failure.reason());
    }
    co_return HttpAnswer{answer.status, std::move(answer.body), std::move(answer.headers)};
}

QCoro::Task<Json> serviceRequest(ServiceEndpoint endpoint, QString method, QString path, std::optional<Json> body,
                                 std::optional<QString> token) {
    HttpCall call;
    call.method = method;
    call.url = serviceUrl(endpoint.baseUrl, path);
    call.timeouts = endpoint.json;
    // The cap follows the decoded path, so "/%73ync/pull" gets 16 MiB just as "/sync/pull" does,
    // while "/auth/register" gets 128 KiB.
    call.limit = checkedServicePath(path).startsWith(QLatin1String("/sync/")) ? kSyncAnswerLimit : kAnswerLimit;
    call.headers.emplaceBack("accept", "application/json");
    if (token) call.headers.emplaceBack("authorization", "Bearer " + token->toUtf8());
    // Without a body, neither content nor a content type is sent.
    if (body) {
        call.headers.emplaceBack("content-type", "application/json; charset=utf-8");
        call.body = QByteArray::fromStdString(writeJson(*body));
    }

    const HttpAnswer answer = co_await httpExchange(std::move(call));
    co_return serviceAnswer(answer.status, answer.body, path);
}

Json serviceAnswer(int status, const QByteArray& body, const QString& path) {
    // The body is judged before the status: an error answer must be a JSON object too.
    Json object;
    try {
        object = parseJson(body);
    } catch (const FormatError&) {
        throw invalidAnswer();
    }
    if (!object.is_object()) throw invalidAnswer();

    const QString pathOnly = pathWithoutQuery(path);
    // The query is ignored, so "/auth/register?x=1" may also answer 201. On another path a 201
    // goes on to the failure branch.
    if (status == 200 || (status == 201 && pathOnly == QLatin1String("/auth/register"))) return object;

    // The status does not choose the code: a 503 or a 401 with the body {} gives
    // "account_unavailable". NativeAccountGateway::authorized starts its refresh on the code
    // "unauthorized", not on the number 401.
    QString code = QStringLiteral("account_unavailable");
    const auto error = object.find("error");
    if (error != object.end()) {
        if (!error->is_object()) throw TransportFailure(QStringLiteral("error member is not an object"));
        const auto member = error->find("code");
        // The type test must precede get, which throws on a member that is not a string. For
        // status 429, {"error":{"code":"rate_limited"}} keeps its code, while an unlisted or
        // numeric code leaves the default in place.
        if (member != error->end() && member->is_string() && isServiceErrorCode(member->get<std::string>()))
            code = QString::fromStdString(member->get<std::string>());
    }
    throw AccountHttpException(code, status, pathOnly);
}

}  // namespace thalassix
