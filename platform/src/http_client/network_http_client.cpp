#include "http_client/network_http_client.h"

#include "async/completion.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace platform {

bool NetworkHttpClient::isAllowedUrl(const QString& url) {
    const QUrl address(url, QUrl::StrictMode);
    if (!address.isValid() || address.host().isEmpty()) return false;
    if (address.scheme() == QLatin1String("https")) return true;
    return address.scheme() == QLatin1String("http") && address.host() == QLatin1String("127.0.0.1");
}

QCoro::Task<HttpResponse> NetworkHttpClient::get(QString url, HttpHeaders headers) {
    auto request = getLimited(std::move(url), std::move(headers), maxBodyBytes_);
    co_return co_await std::move(request);
}

QCoro::Task<HttpResponse> NetworkHttpClient::getLimited(QString url, HttpHeaders headers, std::int64_t maxBytes) {
    if (!isAllowedUrl(url)) throw HttpClientException(QStringLiteral("only https addresses are allowed"), url);

    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setRawHeader("Accept-Encoding", "identity");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());

    enum class Stop { None, Timeout, TooLarge };
    Stop stop = Stop::None;
    QByteArray body;
    Completion finished;
    // Our own precise timers: Qt's coarse ones may fire up to 5 % early.
    QTimer connectTimer;
    QTimer transferTimer;
    connectTimer.setSingleShot(true);
    transferTimer.setSingleShot(true);
    connectTimer.setTimerType(Qt::PreciseTimer);
    transferTimer.setTimerType(Qt::PreciseTimer);
    QNetworkReply* reply = manager->get(request);
    std::unique_ptr<QNetworkReply> owned(reply);
    reply->setReadBufferSize(kReadBufferBytes);

    auto abortFor = [&](Stop why) {
        if (stop != Stop::None || finished.done()) return;
        stop = why;
        reply->abort();
    };
    auto take = [&] {
        const qint64 available = reply->bytesAvailable();
        if (available <= 0) return;
        if (body.size() + available > maxBytes) {
            abortFor(Stop::TooLarge);
            return;
        }
        body.append(reply->read(available));
    };
    QObject::connect(&connectTimer, &QTimer::timeout, reply, [&] { abortFor(Stop::Timeout); });
    QObject::connect(&transferTimer, &QTimer::timeout, reply, [&] { abortFor(Stop::Timeout); });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] {
        connectTimer.stop();
        transferTimer.start(timeouts_.transferMs);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] {
        connectTimer.stop();
        take();
        if (stop == Stop::None) transferTimer.start(timeouts_.transferMs);
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&] {
        connectTimer.stop();
        transferTimer.stop();
        if (stop == Stop::None) take();
        finished.complete();
    });
    connectTimer.start(timeouts_.connectMs);
    co_await finished;

    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (stop == Stop::Timeout) throw HttpClientException(QStringLiteral("no answer in time"), url);
    if (stop == Stop::TooLarge) throw bodyTooLarge(url, maxBytes);
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // An answer cut off in its body is a failure, not a short answer; an error status is an answer.
    const int error = reply->error();
    const bool statusError = (error >= 201 && error <= 299) || error == QNetworkReply::ProtocolInvalidOperationError ||
                             (error >= 401 && error <= 499);
    if (!status.isValid() || (error != QNetworkReply::NoError && !statusError))
        throw HttpClientException(QStringLiteral("request failed: ") + reply->errorString(), url);
    HttpResponse response{status.toInt(), std::move(body)};
    co_return response;
}

}  // namespace platform
