#pragma once
// The HTTP client of a region package download: a GET that does not follow redirects and hands
// over the answer's status and headers first, then its body piece by piece, so that a transfer
// cut off half-way keeps what arrived. The platform client answers whole bodies without
// headers, which a resumable download cannot use.

#include "http_client/http_client.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

namespace thalassix {

class PackageDownloadAnswer {
public:
    virtual ~PackageDownloadAnswer() = default;
    virtual int status() const = 0;
    // A response header by name without regard to case; empty when absent.
    virtual QString header(const QString& name) const = 0;
    // The next piece of the body, empty once the body has ended. Fails with
    // platform::HttpClientException when the connection fails or no piece comes in time.
    virtual QCoro::Task<QByteArray> next() = 0;
};

class PackageDownloadClient {
public:
    virtual ~PackageDownloadClient() = default;
    // Completes once the status and headers arrived; fails with platform::HttpClientException
    // when none came in time or the request failed.
    virtual QCoro::Task<std::unique_ptr<PackageDownloadAnswer>> get(QString url, platform::HttpHeaders headers) = 0;
    // Aborts what is still running; later answers fail.
    virtual void close() = 0;
};

struct PackageDownloadTimeouts {
    std::chrono::milliseconds head{25000};   // until status and headers
    std::chrono::milliseconds chunk{20000};  // between two pieces of the body
};

// Over QNetworkAccessManager: no redirects, no cache, no cookies, "Accept-Encoding: identity"
// (byte ranges and sizes stay exact), TLS errors never ignored.
std::unique_ptr<PackageDownloadClient> makeNetworkPackageDownloadClient(PackageDownloadTimeouts timeouts = {});

}  // namespace thalassix
