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
    if (!isAllowedUrl(url)) throw HttpClientException(QStringLiteral("only https addresses are allowed"), url);

    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest request{QUrl(url)};
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(timeouts_.transferMs);
    request.setRawHeader("Accept-Encoding", "identity");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) request.setRawHeader(it.key().toLatin1(), it.value().toUtf8());

    Completion finished;
    QTimer connectTimer;
    connectTimer.setSingleShot(true);
    bool timedOut = false;
    QNetworkReply* reply = manager->get(request);
    std::unique_ptr<QNetworkReply> owned(reply);
    QObject::connect(&connectTimer, &QTimer::timeout, reply, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [&] { connectTimer.stop(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&] {
        connectTimer.stop();
        finished.complete();
    });
    connectTimer.start(timeouts_.connectMs);
    co_await finished;

    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    if (timedOut) throw HttpClientException(QStringLiteral("no answer in time"), url);
    const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) throw HttpClientException(QStringLiteral("request failed: ") + reply->errorString(), url);
    HttpResponse response{status.toInt(), reply->readAll()};
    co_return response;
}

}  // namespace platform
