#include "http_client/network_http_client.h"

#include "http_client/http_exchange.h"

#include <QUrl>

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

    ExchangeRequest request;
    request.method = "GET";
    request.url = QUrl(url, QUrl::StrictMode);
    // Byte ranges and sizes count the bytes as they come: nothing is inflated behind our back.
    request.headers.emplaceBack("accept-encoding", "identity");
    for (auto it = headers.cbegin(); it != headers.cend(); ++it)
        request.headers.emplaceBack(it.key().toLatin1(), it.value().toUtf8());
    request.maxBodyBytes = maxBytes;
    // The head must be in within the connect time-out's span at each of its steps.
    request.timeouts = {timeouts_.connectMs, timeouts_.connectMs, timeouts_.connectMs, timeouts_.transferMs,
                        timeouts_.wholeMs};

    ExchangeAnswer answer;
    try {
        answer = co_await exchange(std::move(request));
    } catch (const ExchangeFailure& failure) {
        if (failure.kind() == ExchangeFailure::Kind::Timeout)
            throw HttpClientException(QStringLiteral("no answer in time"), url);
        if (failure.kind() == ExchangeFailure::Kind::TooLarge) throw bodyTooLarge(url, maxBytes);
        // An answer cut off in its body is a failure, not a short answer.
        throw HttpClientException(QStringLiteral("request failed: ") + failure.reason(), url);
    }
    HttpResponse response{answer.status, std::move(answer.body)};
    co_return response;
}

}  // namespace platform
