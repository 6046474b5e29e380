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
#include <set>
#include <string>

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
        std::optional<qint64> unnamedSince;         // the app's last work on it, while no record names it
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

    // An upload that no stored certification record has named yet is kept while the app works on
    // it: it is freed once this long has passed since it was announced, got a slice, was completed
    // or had its state asked. The app announces it again when it finds it gone before its push.
    static constexpr qint64 kUnnamedUploadMs = qint64(3) * 24 * 60 * 60 * 1000;
    // A stored record names these of the account's uploads: from now on only a record that lets go
    // of them frees them. Inside the caller's transaction.
    void markNamed(const QString& userId, const std::set<std::string>& ids);
    // Frees the uploads of the account (of every account when empty) that no record has named
    // within kUnnamedUploadMs. Inside the caller's transaction, if there is one.
    void releaseUnnamed(const QString& userId = QString());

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
    // The app worked on the upload just now: an unnamed one starts its time again.
    void touch(const QString& userId, const QString& id);
    // A request that only looks at an unnamed upload starts its time again once a third of it has
    // passed, so that it rarely writes.
    void touchIfDue(const QString& userId, const Upload& upload);
    // Whether the account has uploads that releaseUnnamed() would free.
    bool hasUnnamed(const QString& userId) const;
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
