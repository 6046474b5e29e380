#pragma once
// JSON over HTTPS to the service: one request, one fresh client, fixed
// time-outs, no redirects, size caps tested while reading, and the service's
// refusals as coded failures.

#include "core/errors.h"
#include "core/json.h"
#include "core/transfer_pace.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace thalassix {

// An unsuccessful answer of the service: the code the service gave (or
// "account_unavailable"), the HTTP status and the request path without query.
class AccountHttpException : public DataValidationException {
public:
    AccountHttpException(QString code, int status, QString path);

    int status() const noexcept { return status_; }
    const QString& path() const noexcept { return path_; }
    // "unauthorized (HTTP 401, /sync/push)": for diagnostics, never shown.
    QString text() const;
    const char* what() const noexcept override { return what_.c_str(); }

    void raise() const override { throw *this; }
    AccountHttpException* clone() const override { return new AccountHttpException(*this); }

private:
    int status_;
    QString path_;
    std::string what_;
};

// A transport failure that has no code of its own (a TLS failure, a malformed
// head, an error member that is not an object). It reaches callers as is.
class TransportFailure : public QException {
public:
    explicit TransportFailure(QString reason, QNetworkReply::NetworkError error = QNetworkReply::NoError);

    const QString& reason() const noexcept { return reason_; }
    QNetworkReply::NetworkError error() const noexcept { return error_; }
    const char* what() const noexcept override { return what_.c_str(); }

    void raise() const override { throw *this; }
    TransportFailure* clone() const override { return new TransportFailure(*this); }

private:
    QString reason_;
    QNetworkReply::NetworkError error_;
    std::string what_;
};

// The time-outs of one request: connecting, opening (connecting and sending
// the request), waiting for the answer's head, waiting for any one chunk of the body, and the whole
// exchange from its start to the answer's last byte, so that an answer that trickles in ends too.
// The whole exchange may take `whole`, and for the bytes that have really moved beyond an account
// answer's cap (the request's body sent, the answer's body received) as long as they take at
// `slowestBytesPerSecond`, but never more than `whole` beyond the moment: a length an answer
// declares earns no time, so one that trickles ends in about `whole` whatever it declares.
struct TransportTimeouts {
    std::chrono::milliseconds connect{10000};
    std::chrono::milliseconds open{15000};
    std::chrono::milliseconds head{15000};
    std::chrono::milliseconds chunk{15000};
    std::chrono::milliseconds whole{15000};
    std::int64_t slowestBytesPerSecond = kSlowestBytesPerSecond;
};

inline constexpr TransportTimeouts kJsonTimeouts{};
inline constexpr TransportTimeouts kBinaryTimeouts{std::chrono::milliseconds(10000), std::chrono::milliseconds(15000),
                                                   std::chrono::milliseconds(20000), std::chrono::milliseconds(20000),
                                                   std::chrono::milliseconds(20000)};
// The service waits for a body at least as long as these exchanges wait to send it.
static_assert(kJsonTimeouts.whole <= kLongestFixedExchange && kBinaryTimeouts.whole <= kLongestFixedExchange);

// Answer size caps (bytes of body): under "/sync/", for every other JSON path, and for binary slices.
inline constexpr std::int64_t kSyncAnswerLimit = 16 * 1024 * 1024;
inline constexpr std::int64_t kAnswerLimit = 128 * 1024;
inline constexpr std::int64_t kBinaryAnswerLimit = 1024 * 1024;

// Where the service is and how long its requests may take.
struct ServiceEndpoint {
    QString baseUrl;
    TransportTimeouts json = kJsonTimeouts;
    TransportTimeouts binary = kBinaryTimeouts;
};

// The service's address when nothing else is configured.
inline constexpr const char* kDefaultServiceUrl = "https://api.thalassix.app";

// The service address that gateways built without arguments use: the
// environment variable THALASSIX_SERVICE_URL, else the default.
QString configuredServiceUrl();

// The base URL without trailing slash, checked: https, or plain http only for a
// loopback host (127.0.0.1, ::1, localhost); no user info, query or fragment.
// Anything else fails with "invalid_service_url".
QString checkedServiceUrl(const QString& baseUrl);

// Checks a request path ("/x/y" with optional "?query") and gives its path
// part percent-decoded, for prefix tests. Paths are built from percent-encoded
// segments; a path that does not begin with "/", or that has a dot segment
// (also encoded), an encoded slash or backslash, a backslash, "#" or a control
// character, fails with "invalid_operation".
QString checkedServicePath(const QString& path);

// One path segment percent-encoded for a request path.
QString encodePathSegment(const QString& segment);

// The request path up to, not including, its first "?".
QString pathWithoutQuery(const QString& path);

// One JSON request to `baseUrl` + "/api/v1" + `path`. Success is 200 (and 201
// for "/auth/register"); the answer must be a JSON object in strict UTF-8.
// Failures: AccountHttpException; DataValidationException "network_error",
// "account_response_invalid", "invalid_service_url" or "invalid_operation";
// TransportFailure.
QCoro::Task<Json> serviceRequest(ServiceEndpoint endpoint, QString method, QString path, std::optional<Json> body,
                                 std::optional<QString> token);

// What serviceRequest makes of an answer of `status` with `body` to a request of `path`: the JSON
// object of a success, else AccountHttpException with the service's code ("account_unavailable"
// for any other), "account_response_invalid" for a body that is no JSON object, TransportFailure
// for an error member that is not an object.
Json serviceAnswer(int status, const QByteArray& body, const QString& path);

// The request function a gateway sends everything through (serviceRequest bound to an endpoint).
using ServiceTransport = std::function<QCoro::Task<Json>(QString method, QString path, std::optional<Json> body,
                                                         std::optional<QString> token)>;

// The raw exchange both transports build on.
struct HttpCall {
    QString method;
    QUrl url;
    QList<QPair<QByteArray, QByteArray>> headers;
    std::optional<QByteArray> body;
    std::int64_t limit = kAnswerLimit;
    TransportTimeouts timeouts;
};

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// One HTTP exchange on a connection of its own that is dropped before this
// returns or throws. Answers of every status come back, each read the same
// bounded way (Qt's network access is not used: it holds 401 and 407 bodies
// back from the caller until they are complete). Socket failures (a reset
// connection included, wherever it comes) and time-outs fail with
// "network_error", a body over `limit` (or an oversized head) with
// "account_response_invalid", anything else (TLS, a malformed answer, a
// connection closed in order within the head) with TransportFailure.
QCoro::Task<HttpAnswer> httpExchange(HttpCall call);

// The request URL: checked base URL, "/api/v1", and the checked path.
QUrl serviceUrl(const QString& baseUrl, const QString& path);

}  // namespace thalassix
