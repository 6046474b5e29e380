// The region package web host: one ZIP by byte ranges, with switchable faults.

#include "region_package_endpoints.h"

#include <QRegularExpression>

namespace thxservice {

RegionPackageEndpoints::RegionPackageEndpoints(QString path, QByteArray zip, bool ownServer)
    : path_(std::move(path)), bytes_(std::move(zip)) {
    if (!ownServer) return;
    // The handler captures `this`, so the object must stay at its address while server_ lives.
    // Without a server of its own, running() stays false and origin() is empty.
    server_ = std::make_unique<LoopbackServer>([this](const HttpRequest& request) { return answer(request); });
    running_ = server_->start();
}

RegionPackageEndpoints::~RegionPackageEndpoints() = default;

QString RegionPackageEndpoints::origin() const { return server_ ? server_->origin() : QString(); }

HttpResponse RegionPackageEndpoints::answer(const HttpRequest& request) {
    // Recorded before the path check, so requests answered with 404 are kept too.
    if (recordRequests_) requests_.append(request);
    if (request.method != "GET" || request.path != path_) return HttpResponse::text(404, "not found");
    const qint64 size = bytes_.size();
    const QByteArray total = QByteArray::number(size);

    HttpResponse response;
    response.headers.append({QByteArray("Content-Type"), QByteArray("application/zip")});
    response.headers.append({QByteArray("Accept-Ranges"), QByteArray("bytes")});
    // Each switch is read and cleared at once, even when this answer has no use for it; a 404
    // above leaves them set.
    const bool cut = std::exchange(cut_, false);
    const bool ignoreRange = std::exchange(ignoreRange_, false);
    const bool wrongRange = std::exchange(wrongRange_, false);

    // At most 18 digits, so that both numbers fit a qint64. A suffix range ("bytes=-500") or a
    // list of ranges doesn't match and gets 416.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes=(\\d{1,18})-(\\d{0,18})")));
    const QByteArray range = request.header("range");
    const auto match = pattern.match(QString::fromLatin1(range));
    if (range.isEmpty() || ignoreRange) {
        response.status = 200;
        response.body = bytes_;
    } else if (!match.hasMatch()) {
        response.status = 416;
        response.headers.append({"Content-Range", "bytes */" + total});
    } else {
        const qint64 first = match.captured(1).toLongLong();
        // An open or too large end becomes the last byte: of 1000 bytes, "bytes=900-" gives 900 to
        // 999.
        qint64 last = match.captured(2).isEmpty() ? size - 1 : std::min(match.captured(2).toLongLong(), size - 1);
        // Empty bytes always end here, since first >= 0 == size.
        if (first >= size || last < first) {
            response.status = 416;
            response.headers.append({"Content-Range", "bytes */" + total});
        } else {
            response.status = 206;
            response.body = bytes_.mid(first, last - first + 1);
            // Only the header shifts: for "bytes=100-199" it names 101-199, while the body still
            // holds 100 bytes from 100.
            const qint64 named = wrongRange ? first + 1 : first;
            response.headers.append(
                {"Content-Range", "bytes " + QByteArray::number(named) + '-' + QByteArray::number(last) + '/' + total});
        }
    }
    response.cutBody = cut;
    return response;
}

}  // namespace thxservice
