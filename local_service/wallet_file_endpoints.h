#pragma once
// The service's certificate-file routes on the local service: resumable uploads
// in slices ("/wallet/uploads…") and ranged downloads ("/wallet/files/…"),
// kept per account in the service's database (the slices as blobs), within the
// limits that "/wallet/limits" announces, with switches that play a bad network
// or a bad store.

#include "local_service.h"

#include "core/json.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QPair>
#include <QStringList>
#include <QString>

#include <optional>

namespace thxservice {

class WalletFileEndpoints {
public:
    // The longest slice the routes take: what the app sends at a time.
    static constexpr qsizetype kMaxSliceBody = 1024 * 1024;

    // Installs the routes on `service`, which must outlive this object's use.
    explicit WalletFileEndpoints(LocalService& service);

    struct Upload {
        QString id;
        QString certificateId;
        QString mimeType;
        qint64 byteSize = 0;
        QString sha256;
        QString state = QStringLiteral("pending");  // "pending", "ready" or "cancelled"
        QByteArray bytes;                           // what arrived so far (the file of a seed)
        qint64 received = 0;                        // bytes arrived so far
    };

    // Takes over every account's uploads and files of a state file of the older JSON form.
    void loadState(const thalassix::Json& state);
    // The bytes the account's files and pending uploads take of its storage.
    qint64 reservedBytes(const QString& userId) const;
    // The account's file (or upload) of `id` is no longer held: its bytes are freed. Inside the
    // caller's transaction, if there is one.
    void release(const QString& userId, const QString& id);
    // The account's uploads and files, as (id, certificate id), and the ids of those of one certificate.
    QList<QPair<QString, QString>> uploads(const QString& userId) const;
    QStringList uploadsFor(const QString& userId, const QString& certificateId) const;

    // ---- faults ----
    // The next slice is taken (when `stored`) or not, and its answer never arrives.
    void loseNextSlice(bool stored) { loseSlice_ = stored ? Lose::Stored : Lose::Dropped; }
    // Downloads serve the file with its first byte changed (a wrong digest).
    void corruptDownloads(bool on) { corrupt_ = on; }
    // Downloads name this content type instead of the file's own.
    void overrideContentType(std::optional<QByteArray> type) { contentType_ = std::move(type); }
    // The next `times` download slices are answered, then the connection drops.
    void dropDownloadAfter(int slices) { dropDownloadAfter_ = slices; }
    // The account's upload of `id` is cancelled (further slices are refused).
    void cancel(const QString& userId, const QString& id);
    // The file is gone from the service.
    void removeFile(const QString& userId, const QString& id) { release(userId, id); }
    // A complete file the service holds, as if another device had uploaded it.
    void seed(const QString& userId, const Upload& complete);

    // ---- what arrived ----
    // The upload with the bytes that arrived so far.
    std::optional<Upload> upload(const QString& userId, const QString& id) const;
    int slicesReceived() const { return slices_; }
    int downloadsServed() const { return downloads_; }

private:
    enum class Lose { None, Stored, Dropped };

    HttpResponse status(const HttpRequest& request, LocalService& service);
    HttpResponse create(const HttpRequest& request, LocalService& service);
    HttpResponse slice(const HttpRequest& request, LocalService& service);
    HttpResponse complete(const HttpRequest& request, LocalService& service);
    // The answer to a completion once the upload's bytes hashed to `sha256` (empty: not hashed).
    HttpResponse completed(LocalService& service, const QString& user, const QString& id, const QString& sha256);
    HttpResponse download(const HttpRequest& request, LocalService& service);
    void insert(const QString& userId, const Upload& upload);
    void setState(const QString& userId, const QString& id, const QString& state);
    // The upload without its bytes: `received` is counted by the database, which reads no slice for it.
    std::optional<Upload> record(const QString& userId, const QString& id) const;
    // The file's bytes from `first` to `last`, read from the slices that hold them.
    QByteArray bytesOf(const QString& userId, const QString& id, qint64 first, qint64 last) const;

    LocalService& service_;
    thalassix::sql::Database& db_;
    Lose loseSlice_ = Lose::None;
    bool corrupt_ = false;
    std::optional<QByteArray> contentType_;
    int dropDownloadAfter_ = -1;
    int slices_ = 0;
    int downloads_ = 0;
};

}  // namespace thxservice
