#pragma once
// What the service is asked on behalf of a signed-in account: JSON requests
// under "/sync/", "/wallet/" and "/social/", and binary slices of certificate files.

#include "account/service_transport.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QCoro/QCoroTask>

#include <optional>

namespace thalassix {

// The answer of a binary certificate-file request.
struct WalletResponse {
    int status = 0;    // 200 or 206
    QByteArray bytes;  // at most 1 MiB
    // Only "content-range", "etag", "x-file-size" and "content-type", in lower case, when present.
    QMap<QString, QString> headers;
};

// The optional parts of a binary request: an upload slice and a byte range.
struct WalletRequestOptions {
    std::optional<QByteArray> body;
    std::optional<QString> range;
};

// Largest upload slice and largest answer of a binary request.
inline constexpr qsizetype kWalletSliceLimit = 1024 * 1024;

// Refuses with "invalid_operation" what is not a download (GET "/wallet/files/…",
// no body) or an upload slice (PUT "/wallet/uploads/…", 1 B to 1 MiB), and a
// range that is not one closed byte range ("bytes=<first>-<last>").
void checkWalletForm(const QString& method, const QString& path, const WalletRequestOptions& options);

// Refuses with "invalid_operation" a path outside "/sync/", "/wallet/" and "/social/".
void checkSyncPath(const QString& path);

// One binary request with the access token. 200 and 206 answer a WalletResponse;
// any other status fails with AccountHttpException ("unauthorized" for 401,
// else "account_unavailable", or a wallet error code taken from the body).
QCoro::Task<WalletResponse> walletRequest(ServiceEndpoint endpoint, QString method, QString path,
                                          WalletRequestOptions options, QString token);

}  // namespace thalassix
