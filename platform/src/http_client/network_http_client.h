#pragma once
// The HTTP client of the map engine, over one exchange per request (http_exchange): no
// connection, cookie or cache is shared. Redirects are not followed (a 3xx is answered as it
// came), the body is never inflated behind our back ("Accept-Encoding: identity", so byte ranges
// stay exact), TLS errors are never ignored, and only https addresses are allowed (plain http only
// to 127.0.0.1, for tests). Every answer, of any status, has a cap: the cap is checked on every
// read and the connection dropped the moment the body passes it, so an endless body costs no
// more than the cap.

#include "http_client/http_client.h"

namespace platform {

struct HttpTimeouts {
    int connectMs = 15000;   // for each step until the answer's head has arrived
    int transferMs = 30000;  // without any bytes moving
    int wholeMs = 120000;    // from the start until the answer is complete, however it trickles
};

// The body cap of `get` when the client is built without one of its own.
inline constexpr std::int64_t kDefaultMaxBodyBytes = 64 * 1024 * 1024;

class NetworkHttpClient : public HttpClient {
public:
    using Timeouts = HttpTimeouts;

    NetworkHttpClient() = default;
    explicit NetworkHttpClient(Timeouts timeouts) : timeouts_(timeouts) {}
    NetworkHttpClient(Timeouts timeouts, std::int64_t maxBodyBytes)
        : timeouts_(timeouts), maxBodyBytes_(maxBodyBytes) {}

    // Capped at the client's own cap.
    QCoro::Task<HttpResponse> get(QString url, HttpHeaders headers) override;
    QCoro::Task<HttpResponse> getLimited(QString url, HttpHeaders headers, std::int64_t maxBytes) override;

    // https, or http to 127.0.0.1.
    static bool isAllowedUrl(const QString& url);

private:
    Timeouts timeouts_;
    std::int64_t maxBodyBytes_ = kDefaultMaxBodyBytes;
};

}  // namespace platform
