#pragma once
// The HTTP client over QNetworkAccessManager. Every request gets a fresh manager: no connection,
// cookie or cache is shared. Redirects are not followed (a 3xx is answered as it came), the body
// is never inflated behind our back ("Accept-Encoding: identity", so byte ranges stay exact),
// TLS errors are never ignored, and only https addresses are allowed (plain http only to
// 127.0.0.1, for tests).

#include "http_client/http_client.h"

namespace platform {

struct HttpTimeouts {
    int connectMs = 15000;   // until the answer's head has arrived
    int transferMs = 30000;  // without any bytes moving
};

class NetworkHttpClient : public HttpClient {
public:
    using Timeouts = HttpTimeouts;

    NetworkHttpClient() = default;
    explicit NetworkHttpClient(Timeouts timeouts) : timeouts_(timeouts) {}

    QCoro::Task<HttpResponse> get(QString url, HttpHeaders headers) override;

    // https, or http to 127.0.0.1.
    static bool isAllowedUrl(const QString& url);

private:
    Timeouts timeouts_;
};

}  // namespace platform
