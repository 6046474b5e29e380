#pragma once
// The HTTP client of a region package download and of the online searches: a GET that does not
// follow redirects and hands over the answer's status and headers first, then its body piece by
// piece, so that a transfer cut off half-way keeps what arrived and a caller can stop at the head.
// The platform client answers whole bodies without headers, which a resumable download cannot use.

#include "http_client/http_client.h"

#include <QByteArray>
#include <QString>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <chrono>
#include <memory>

namespace thalassix {

// Appends a piece of an answer's body that the caller has checked against `limit`. The buffer grows
// by doubling but never past the limit, so while it grows it holds at most twice the limit (its old
// and its new buffer), not the old one beside a new one of twice its size.
inline void appendWithin(QByteArray& body, const QByteArray& piece, qsizetype limit) {
    const qsizetype needed = body.size() + piece.size();
    if (needed > body.capacity()) body.reserve(std::min(limit, std::max(needed, 2 * body.capacity())));
    body += piece;
}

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
    // From the start until the body has ended, however it trickles; 0 for none, where the caller
    // bounds the whole transfer itself (a package download, by the package's size).
    std::chrono::milliseconds whole{0};
};

// Over the platform's bounded exchange, one connection per request: no redirects, no cache, no
// cookies, no proxy, "Accept-Encoding: identity" (byte ranges and sizes stay exact), TLS errors
// never ignored, https only (plain http only to 127.0.0.1). The body is read only as fast as the
// caller takes it, for every status alike, so an endless or oversized answer costs no memory
// beyond a few reads; the caller counts the body against its own limit.
std::unique_ptr<PackageDownloadClient> makeNetworkPackageDownloadClient(PackageDownloadTimeouts timeouts = {});

}  // namespace thalassix
