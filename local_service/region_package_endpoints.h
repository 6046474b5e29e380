#pragma once
// The service's web host for region packages, for tests and the local service: serves one
// package ZIP under "/maps/packages/<id>.zip" with byte ranges (206 and content-range), and
// switches that play a bad network or a bad file.

#include "loopback_server.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

namespace thxservice {

class RegionPackageEndpoints {
public:
    // Serves `zip` at `path` ("/maps/packages/….zip") on a loopback web host of its own, or,
    // without `ownServer`, only through answer() for another server that routes the path here.
    RegionPackageEndpoints(QString path, QByteArray zip, bool ownServer = true);
    ~RegionPackageEndpoints();

    bool running() const { return running_; }
    QString origin() const;  // "http://127.0.0.1:<port>"; empty without a server of its own
    QString url() const { return origin() + path_; }

    // The answer to one request, so that another server can serve the path as well.
    HttpResponse answer(const HttpRequest& request);

    // ---- faults, each for the next answer only ----
    // Half the body is written, then the connection closes.
    void cutNext() { cut_ = true; }
    // 200 with the whole file, whatever range was asked.
    void ignoreRangeNext() { ignoreRange_ = true; }
    // A 206 whose content-range names other bytes than those asked for.
    void wrongContentRangeNext() { wrongRange_ = true; }
    // ---- faults that last ----
    // The bytes served from now on in place of the package (a wrong size or wrong bytes).
    void serve(QByteArray bytes) { bytes_ = std::move(bytes); }

    // ---- what arrived ----
    const QList<HttpRequest>& requests() const { return requests_; }
    // Whether requests() keeps what arrived (on by default; a long-running service turns it off).
    void setRecordRequests(bool on) { recordRequests_ = on; }

private:
    QString path_;
    QByteArray bytes_;
    std::unique_ptr<LoopbackServer> server_;
    bool running_ = false;
    bool cut_ = false;
    bool ignoreRange_ = false;
    bool wrongRange_ = false;
    QList<HttpRequest> requests_;
    bool recordRequests_ = true;
};

}  // namespace thxservice
