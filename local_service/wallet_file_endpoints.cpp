/*
 * Keeps wallet files per account in two SQL tables: one row for each upload and the slices of its
 * bytes. An upload is created with its declared size and checksum, filled by slices sent strictly
 * in order, then completed, which hashes the stored bytes and moves it from pending to ready;
 * downloads read byte ranges of ready uploads only. The number of bytes received is summed from
 * the slices whenever a record is read, so there is no counter to keep in step. A new upload also
 * carries the time since which no record has named it: work on it renews that time, markNamed
 * clears it, and releaseUnnamed deletes uploads whose time has run out. The declared sizes of
 * uploads that are not cancelled count against the account's storage.
 */
#include "wallet_file_endpoints.h"

#include "core/json.h"
#include "core/util.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>
#include <QUrlQuery>

#include <algorithm>
#include <limits>

namespace thxservice {

using thalassix::Json;

namespace {

// Ids are unique within an account only, so each query on these tables that means one upload must
// give user_id as well. A NULL unnamed_since means that a record names the upload. Slices have no
// foreign key to their upload, so code that deletes an upload must delete its slices too.
const char* const kWalletSchema = R"sql(
CREATE TABLE IF NOT EXISTS wallet_uploads (
    user_id TEXT NOT NULL,
    id TEXT NOT NULL,
    certificate_id TEXT NOT NULL,
    mime_type TEXT NOT NULL,
    byte_size INTEGER NOT NULL,
    sha256 TEXT NOT NULL,
    state TEXT NOT NULL,
    unnamed_since INTEGER,
    PRIMARY KEY (user_id, id)
);
CREATE TABLE IF NOT EXISTS wallet_slices (
    user_id TEXT NOT NULL,
    upload_id TEXT NOT NULL,
    offset INTEGER NOT NULL,
    bytes BLOB NOT NULL,
    PRIMARY KEY (user_id, upload_id, offset)
);
)sql";

// Both serve as route prefixes and as what idIn cuts off. The closing slash keeps the exact path
// "/wallet/uploads" of create from matching kUploads.
const QString kUploads = QStringLiteral("/wallet/uploads/");
const QString kFiles = QStringLiteral("/wallet/files/");

// The app resumes from "received": it is the only offset that slice accepts next. The bytes and
// unnamedSince are not told.
Json statusOf(const WalletFileEndpoints::Upload& upload) {
    Json answer = Json::object();
    answer["id"] = upload.id.toStdString();
    answer["certificate_id"] = upload.certificateId.toStdString();
    answer["byte_size"] = upload.byteSize;
    answer["mime_type"] = upload.mimeType.toStdString();
    answer["sha256"] = upload.sha256.toStdString();
    answer["state"] = upload.state.toStdString();
    answer["received"] = upload.received;
    return answer;
}

// The digest is in lowercase hex and is compared as text in completed, so a checksum declared in
// uppercase would not match.
QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A missing key and a value of another type both give none; an empty string still counts as given.
std::optional<QString> optionalText(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

// Upload and file ids are the attachments' ids: UUIDs, in the form the app checks them.
bool isFileId(const QString& id) { return thalassix::isValidUuid(id); }

// The id in "/wallet/uploads/<id>" or "/wallet/files/<id>", with `suffix` after it; none when
// what stands there is no file id.
std::optional<QString> idIn(const QString& path, const QString& prefix, const QString& suffix = {}) {
    // The length test keeps prefix and suffix from sharing a slash. "/wallet/uploads/complete" has
    // 24 characters and passes both other tests, but the prefix takes 16 and the suffix 9, so 25
    // are needed and it gives none.
    if (!path.startsWith(prefix) || !path.endsWith(suffix) || path.size() < prefix.size() + suffix.size())
        return std::nullopt;
    const QString id = path.mid(prefix.size(), path.size() - prefix.size() - suffix.size());
    return isFileId(id) ? std::optional(id) : std::nullopt;
}

// An unnamed upload's time is started again when the app works on it and a third of it has passed,
// so that a request that only asks its state rarely writes.
constexpr qint64 kTouchAfterMs = WalletFileEndpoints::kUnnamedUploadMs / 3;

HttpResponse invalidId() { return LocalService::error(400, QStringLiteral("invalid_input")); }

// Cuts the prefix by its length without comparing it, so it fits only requests whose path begins
// with "/api/v1".
QString serviceBelow(const HttpRequest& request) { return request.path.mid(QStringLiteral("/api/v1").size()); }

}  // namespace

// Prepares the tables, then registers the storage callback and the routes. All of these lambdas
// hold `this`, so the object must stay alive and in place for as long as the service may call
// them.
WalletFileEndpoints::WalletFileEndpoints(LocalService& service) : service_(service), db_(service.database()) {
    db_.exec(kWalletSchema);
    // Uploads kept by earlier versions start their time now; the service's start marks those that
    // records name.
    bool timed = false;
    // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so a table without
    // unnamed_since has to be found here and altered.
    for (const Json& column : db_.query("PRAGMA table_info(wallet_uploads)"))
        timed = timed || column["name"] == Json("unnamed_since");
    if (!timed)
        service_.write([&] {
            // The new column is NULL in old rows, which would read as named by a record. Giving
            // them a time in the same write means no row is left in that state between the two
            // steps.
            db_.exec("ALTER TABLE wallet_uploads ADD COLUMN unnamed_since INTEGER");
            db_.execute("UPDATE wallet_uploads SET unnamed_since = ?", Json::array({service_.nowMs()}));
        });
    service.setReservedBytes([this](const QString& userId) { return reservedBytes(userId); });
    // An upload's creation names five small members and its completion none; a slice is at most
    // what the app sends at a time.
    constexpr qsizetype kSmall = LocalService::kSmallBody;
    constexpr auto kSignedIn = LocalService::Access::SignedIn;
    service.route(
        "POST", QStringLiteral("/wallet/uploads"),
        [this](const HttpRequest& request, LocalService& s) { return create(request, s); }, kSmall, kSignedIn);
    service.routePrefix(
        "GET", kUploads, [this](const HttpRequest& request, LocalService& s) { return status(request, s); }, kSmall,
        kSignedIn);
    service.routePrefix(
        "PUT", kUploads, [this](const HttpRequest& request, LocalService& s) { return slice(request, s); },
        kMaxSliceBody, kSignedIn);
    service.routePrefix(
        "POST", kUploads, [this](const HttpRequest& request, LocalService& s) { return complete(request, s); }, kSmall,
        kSignedIn);
    service.routePrefix(
        "GET", kFiles, [this](const HttpRequest& request, LocalService& s) { return download(request, s); }, kSmall,
        kSignedIn);
}

// Expects an object that maps each user id to an array of uploads, and skips parts of another
// shape. All entries go in through one write. An entry replaces a stored upload of the same user
// and id, its slices included.
void WalletFileEndpoints::loadState(const Json& state) {
    if (!state.is_object()) return;
    service_.write([&] {
        for (auto it = state.begin(); it != state.end(); ++it) {
            if (!it->is_array()) continue;
            const QString user = QString::fromStdString(it.key());
            for (const Json& entry : *it) {
                if (!entry.is_object()) continue;
                Upload upload;
                upload.id = optionalText(entry, "id").value_or(QString());
                upload.certificateId = optionalText(entry, "certificate_id").value_or(QString());
                upload.mimeType = optionalText(entry, "mime_type").value_or(QString());
                upload.sha256 = optionalText(entry, "sha256").value_or(QString());
                // An entry without a state is taken as pending, so it still has to be completed
                // before it can be downloaded.
                upload.state = optionalText(entry, "state").value_or(QStringLiteral("pending"));
                const Json size = entry.value("byte_size", Json());
                upload.byteSize = size.is_number_integer() ? size.get<qint64>() : 0;
                upload.bytes = QByteArray::fromBase64(optionalText(entry, "bytes").value_or(QString()).toLatin1());
                // Without an id there is no key to store the entry under. Other members that are
                // missing become empty text or 0.
                if (!upload.id.isEmpty()) insert(user, upload);
            }
        }
    });
}

// Runs several statements and opens no write itself, so callers wrap it in one. The upload starts
// as unnamed from now even when it replaces one that a record named, so markNamed must come after
// it.
void WalletFileEndpoints::insert(const QString& userId, const Upload& upload) {
    const std::string user = userId.toStdString();
    const std::string id = upload.id.toStdString();
    db_.execute(
        "INSERT OR REPLACE INTO wallet_uploads (user_id, id, certificate_id, mime_type, byte_size, sha256, "
        "state, unnamed_since) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        Json::array({user, id, upload.certificateId.toStdString(), upload.mimeType.toStdString(), upload.byteSize,
                     upload.sha256.toStdString(), upload.state.toStdString(), service_.nowMs()}));
    // Slices left from a replaced upload would be counted in `received` and mixed into the new
    // file. Bytes given with the upload become a single slice at offset 0.
    db_.execute("DELETE FROM wallet_slices WHERE user_id = ? AND upload_id = ?", Json::array({user, id}));
    if (!upload.bytes.isEmpty())
        db_.execute("INSERT INTO wallet_slices (user_id, upload_id, offset, bytes) VALUES (?, ?, 0, ?)",
                    Json::array({user, id, toBlob(upload.bytes)}));
}

// Sets the state whatever it was before: which changes are allowed is for the caller to decide.
// Callers run it within a write.
void WalletFileEndpoints::setState(const QString& userId, const QString& id, const QString& state) {
    db_.execute("UPDATE wallet_uploads SET state = ? WHERE user_id = ? AND id = ?",
                Json::array({state.toStdString(), userId.toStdString(), id.toStdString()}));
}

// The IS NOT NULL condition matters: without it, work on a named upload would give it a time
// again, and releaseUnnamed could later delete a file that a record still uses.
void WalletFileEndpoints::touch(const QString& userId, const QString& id) {
    db_.execute(
        "UPDATE wallet_uploads SET unnamed_since = ? WHERE user_id = ? AND id = ? AND unnamed_since IS NOT NULL",
        Json::array({service_.nowMs(), userId.toStdString(), id.toStdString()}));
}

// NULL takes an upload out of the cleanup, because in SQL `NULL < ?` is never true. Ids that the
// account has no upload for change nothing.
void WalletFileEndpoints::markNamed(const QString& userId, const std::set<std::string>& ids) {
    for (const std::string& id : ids)
        db_.execute(
            "UPDATE wallet_uploads SET unnamed_since = NULL WHERE user_id = ? AND id = ? AND unnamed_since IS NOT NULL",
            Json::array({userId.toStdString(), id}));
}

void WalletFileEndpoints::touchIfDue(const QString& userId, const Upload& upload) {
    // If the limit were 900 ms, kTouchAfterMs would be 300: a time 300 ms old is left alone and
    // one 301 ms old is renewed. After this call an upload that was still within its limit thus
    // has at least two thirds of it left.
    if (upload.unnamedSince && service_.nowMs() - *upload.unnamedSince > kTouchAfterMs)
        service_.write([&] { touch(userId, upload.id); });
}

// A plain read, so that create opens a write for the cleanup only when something is due. Named
// uploads have NULL here and do not match.
bool WalletFileEndpoints::hasUnnamed(const QString& userId) const {
    return !db_.scalar("SELECT 1 FROM wallet_uploads WHERE user_id = ? AND unnamed_since < ? LIMIT 1",
                       Json::array({userId.toStdString(), service_.nowMs() - kUnnamedUploadMs}))
                .is_null();
}

// An empty userId means the uploads of all accounts. The limit is worked out once, so every row is
// measured against the same moment, and the rows are collected before the first is deleted.
// release opens its own write inside this one.
void WalletFileEndpoints::releaseUnnamed(const QString& userId) {
    service_.write([&] {
        const qint64 before = service_.nowMs() - kUnnamedUploadMs;
        const Json rows =
            userId.isEmpty()
                ? db_.query("SELECT user_id, id FROM wallet_uploads WHERE unnamed_since < ?", Json::array({before}))
                : db_.query("SELECT user_id, id FROM wallet_uploads WHERE user_id = ? AND unnamed_since < ?",
                            Json::array({userId.toStdString(), before}));
        for (const Json& row : rows)
            release(QString::fromStdString(row["user_id"].get<std::string>()),
                    QString::fromStdString(row["id"].get<std::string>()));
    });
}

// Counts the declared size and not what has arrived: an upload of 10 MB with 1 MB received takes
// 10 MB. Storage is thus claimed at creation, and later slices cannot push the account over its
// limit. With no uploads the sum is 0 and not NULL.
qint64 WalletFileEndpoints::reservedBytes(const QString& userId) const {
    return db_
        .scalar(
            "SELECT COALESCE(SUM(byte_size), 0) FROM wallet_uploads WHERE user_id = ? AND state != "
            "'cancelled'",
            Json::array({userId.toStdString()}))
        .get<qint64>();
}

// Returns the bytes from `first` to `last`, both included, by joining the parts of the slices that
// overlap this range. Where the range runs past what is stored, the result is shorter than asked.
QByteArray WalletFileEndpoints::bytesOf(const QString& userId, const QString& id, qint64 first, qint64 last) const {
    QByteArray bytes;
    const Json rows = db_.query(
        "SELECT offset, bytes FROM wallet_slices WHERE user_id = ? AND upload_id = ? "
        "AND offset <= ? AND offset + length(bytes) > ? ORDER BY offset",
        Json::array({userId.toStdString(), id.toStdString(), last, first}));
    for (const Json& row : rows) {
        const qint64 offset = row["offset"].get<qint64>();
        const QByteArray slice = blobBytes(row["bytes"]);
        // With slices of 4 bytes at offsets 0 and 4, the range 2 to 5 takes bytes 2 to 3 of the
        // first, as mid(2, 2), and bytes 4 to 5 of the second, as mid(0, 2). ORDER BY offset keeps
        // the joined parts in file order.
        const qint64 from = std::max<qint64>(first, offset);
        const qint64 to = std::min<qint64>(last, offset + slice.size() - 1);
        bytes.append(slice.mid(from - offset, to - from + 1));
    }
    return bytes;
}

// The row and its slices stay until release, but the size no longer counts as reserved. While the
// row exists, further slices and a completion are answered with upload_cancelled. An unknown id
// changes nothing.
void WalletFileEndpoints::cancel(const QString& userId, const QString& id) {
    service_.write([&] { setState(userId, id, QStringLiteral("cancelled")); });
}

// Gives id and certificate id of the account's uploads in every state, cancelled ones included, in
// no set order.
QList<QPair<QString, QString>> WalletFileEndpoints::uploads(const QString& userId) const {
    QList<QPair<QString, QString>> all;
    for (const Json& row : db_.query("SELECT id, certificate_id FROM wallet_uploads WHERE user_id = ?",
                                     Json::array({userId.toStdString()})))
        all.append({QString::fromStdString(row["id"].get<std::string>()),
                    QString::fromStdString(row["certificate_id"].get<std::string>())});
    return all;
}

QStringList WalletFileEndpoints::uploadsFor(const QString& userId, const QString& certificateId) const {
    QStringList ids;
    for (const Json& row : db_.query("SELECT id FROM wallet_uploads WHERE user_id = ? AND certificate_id = ?",
                                     Json::array({userId.toStdString(), certificateId.toStdString()})))
        ids.append(QString::fromStdString(row["id"].get<std::string>()));
    return ids;
}

// Both deletes share one write, so an upload cannot vanish while its slices stay behind. An id
// that does not exist is no error.
void WalletFileEndpoints::release(const QString& userId, const QString& id) {
    service_.write([&] {
        db_.execute("DELETE FROM wallet_uploads WHERE user_id = ? AND id = ?",
                    Json::array({userId.toStdString(), id.toStdString()}));
        db_.execute("DELETE FROM wallet_slices WHERE user_id = ? AND upload_id = ?",
                    Json::array({userId.toStdString(), id.toStdString()}));
    });
}

// Stores the upload as ready without the checks of completed, so the caller must give bytes that
// agree with byteSize and sha256. An existing upload with this id is replaced.
void WalletFileEndpoints::seed(const QString& userId, const Upload& complete) {
    Upload upload = complete;
    upload.state = QStringLiteral("ready");
    service_.write([&] { insert(userId, upload); });
}

// Like record, but with the whole file read into memory. The upper end lies far beyond any stored
// offset, so each slice is taken to its end.
std::optional<WalletFileEndpoints::Upload> WalletFileEndpoints::upload(const QString& userId, const QString& id) const {
    std::optional<Upload> found = record(userId, id);
    if (found) found->bytes = bytesOf(userId, id, 0, std::numeric_limits<qint64>::max() / 2);
    return found;
}

// Reads the row without its bytes, which stay empty in the result; `received` is the summed length
// of the slices, 0 when there are none. The numbered parameters ?1 and ?2 let the inner and outer
// query share the two values.
std::optional<WalletFileEndpoints::Upload> WalletFileEndpoints::record(const QString& userId, const QString& id) const {
    const auto row = db_.queryOne(
        "SELECT id, certificate_id, mime_type, byte_size, sha256, state, unnamed_since, "
        "(SELECT COALESCE(SUM(length(bytes)), 0) "
        "FROM wallet_slices WHERE user_id = ?1 AND upload_id = ?2) AS received FROM wallet_uploads "
        "WHERE user_id = ?1 AND id = ?2",
        Json::array({userId.toStdString(), id.toStdString()}));
    if (!row) return std::nullopt;
    Upload upload;
    upload.id = QString::fromStdString((*row)["id"].get<std::string>());
    upload.certificateId = QString::fromStdString((*row)["certificate_id"].get<std::string>());
    upload.mimeType = QString::fromStdString((*row)["mime_type"].get<std::string>());
    upload.byteSize = (*row)["byte_size"].get<qint64>();
    upload.sha256 = QString::fromStdString((*row)["sha256"].get<std::string>());
    upload.state = QString::fromStdString((*row)["state"].get<std::string>());
    upload.received = (*row)["received"].get<qint64>();
    // A NULL leaves unnamedSince unset, which touchIfDue takes as named and nothing to renew.
    if ((*row)["unnamed_since"].is_number_integer()) upload.unnamedSince = (*row)["unnamed_since"].get<qint64>();
    return upload;
}

HttpResponse WalletFileEndpoints::status(const HttpRequest& request, LocalService& service) {
    const auto user = service.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const auto id = idIn(serviceBelow(request), kUploads);
    if (!id) return invalidId();
    const auto found = record(*user, *id);
    if (!found) return LocalService::error(404, QStringLiteral("upload_not_found"));
    // The app asks before it sends the slices or the push: it still means to push the record.
    touchIfDue(*user, *found);
    return LocalService::json(200, statusOf(*found));
}

// Can be repeated: the same id with the same details answers with the upload as it stands, so an
// app that missed the first answer just asks again. The same id with other details is refused, as
// the stored slices belong to the first file.
HttpResponse WalletFileEndpoints::create(const HttpRequest& request, LocalService& service) {
    const auto user = service.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    Json body;
    try {
        body = thalassix::parseJson(request.body);
    } catch (...) {
        return LocalService::error(400, QStringLiteral("invalid_json"));
    }
    Upload upload;
    const auto id = optionalText(body, "id");
    const auto certificateId = optionalText(body, "certificate_id");
    const auto mimeType = optionalText(body, "mime_type");
    const auto sha256 = optionalText(body, "sha256");
    const auto size = body.find("byte_size");
    if (!id || !certificateId || !mimeType || !sha256 || size == body.end() || !size->is_number_integer())
        return LocalService::error(400, QStringLiteral("invalid_payload"));
    // An id that no path could name again would be an upload that can never be finished.
    if (!isFileId(*id)) return invalidId();
    upload.id = *id;
    upload.certificateId = *certificateId;
    upload.mimeType = *mimeType;
    upload.sha256 = *sha256;
    upload.byteSize = size->get<qint64>();
    const LocalService::WalletLimits& limits = service.walletLimits();
    // An empty file is refused with the same answer as one that is too large, so an upload made
    // here has at least one byte to send.
    if (upload.byteSize < 1 || upload.byteSize > limits.fileBytes)
        return LocalService::error(413, QStringLiteral("upload_limit"));
    // Looked up before the storage test, because an existing upload is already in reservedBytes
    // and a repeated request would count it twice. A cancelled upload is found too, and creating
    // it again does not revive it.
    if (const auto existing = record(*user, upload.id)) {
        const bool same = existing->certificateId == upload.certificateId && existing->mimeType == upload.mimeType &&
                          existing->sha256 == upload.sha256 && existing->byteSize == upload.byteSize;
        if (!same) return LocalService::error(409, QStringLiteral("upload_id_reused"));
        touchIfDue(*user, *existing);
        return LocalService::json(200, statusOf(*existing));
    }
    // Uploads that were never pushed and are long left alone take no storage from this one.
    if (hasUnnamed(*user)) releaseUnnamed(*user);
    // The account's files and pending uploads together stay within its storage.
    if (reservedBytes(*user) + upload.byteSize > limits.accountBytes)
        return LocalService::error(413, QStringLiteral("storage_limit"));
    // `state` and `received` have not been set here and keep the values that Upload starts with.
    // The answer below is made from the same object, without reading the row again.
    service.write([&] { insert(*user, upload); });
    return LocalService::json(200, statusOf(upload));
}

// Appends one slice. Since an offset must equal `received`, the stored slices have neither gaps
// nor overlaps, which is what lets their summed length stand for the next offset.
HttpResponse WalletFileEndpoints::slice(const HttpRequest& request, LocalService& service) {
    const auto user = service.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const auto named = idIn(serviceBelow(request), kUploads);
    if (!named) return invalidId();
    const QString id = *named;
    const auto found = record(*user, id);
    if (!found) return LocalService::error(404, QStringLiteral("upload_not_found"));
    Upload upload = *found;
    if (upload.state == QLatin1String("cancelled")) return LocalService::error(409, QStringLiteral("upload_cancelled"));
    if (upload.state == QLatin1String("ready"))
        return LocalService::error(409, QStringLiteral("upload_already_complete"));
    bool numeric = false;
    // A missing offset reads as empty text, which is not a number, and is refused as
    // invalid_range.
    const qint64 offset = QUrlQuery(request.query).queryItemValue(QStringLiteral("offset")).toLongLong(&numeric);
    if (!numeric || offset < 0) return LocalService::error(400, QStringLiteral("invalid_range"));
    // With 4096 bytes received, offset 0 gives upload_chunk_reused, 8192 gives upload_offset, and
    // only 4096 goes on. The two codes tell the app whether it is behind or ahead of what is
    // stored.
    if (offset < upload.received) return LocalService::error(409, QStringLiteral("upload_chunk_reused"));
    if (offset != upload.received) return LocalService::error(409, QStringLiteral("upload_offset"));
    // From here on offset equals `received`, so the sum below starts from a stored length and not
    // from an arbitrary number out of the query.
    if (request.body.isEmpty() || request.body.size() > service.walletLimits().chunkBytes ||
        offset + request.body.size() > upload.byteSize)
        return LocalService::error(400, QStringLiteral("invalid_range"));

    // Taken and reset in one step, so one setting affects one slice; it comes after the checks, so
    // a refused request does not use it up. Dropped loses the slice itself. Any other value but
    // None stores it and loses only the answer, so that sending the same offset again gives
    // upload_chunk_reused.
    const Lose lose = std::exchange(loseSlice_, Lose::None);
    if (lose != Lose::Dropped) {
        service.write([&] {
            db_.execute("INSERT INTO wallet_slices (user_id, upload_id, offset, bytes) VALUES (?, ?, ?, ?)",
                        Json::array({user->toStdString(), id.toStdString(), offset, toBlob(request.body)}));
            // Renewed on every slice, without the wait of touchIfDue, since a write is being made
            // anyway.
            touch(*user, id);
        });
        // Brings the local copy up to date, so the answer tells the new count without another
        // query.
        upload.received += request.body.size();
        ++slices_;
    }
    if (lose != Lose::None) {
        HttpResponse dropped;
        dropped.drop = true;
        return dropped;
    }
    return LocalService::json(200, statusOf(upload));
}

// Answers through completed in every case. Only a pending upload with all its bytes is hashed
// first; its bytes are read before the worker starts, so the worker's own step does not use the
// database.
HttpResponse WalletFileEndpoints::complete(const HttpRequest& request, LocalService& service) {
    const auto user = service.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const auto named = idIn(serviceBelow(request), kUploads, QStringLiteral("/complete"));
    if (!named) return invalidId();
    const QString id = *named;
    const auto found = record(*user, id);
    if (!found) return LocalService::error(404, QStringLiteral("upload_not_found"));
    const Upload& upload = *found;
    if (upload.state == QLatin1String("pending") && upload.received == upload.byteSize) {
        // The file is hashed in a worker, so that other requests are answered meanwhile. A
        // complete upload takes no more slices, so what was hashed is what is made ready, unless
        // the upload has left that state by then (cancelled, or completed or refused by another
        // request), which the answer then tells.
        // An account may always have one file of its size hashed, whatever other accounts hand in.
        return service.inWorker(
            request, upload.byteSize, service.walletLimits().fileBytes,
            [bytes = bytesOf(*user, id, 0, upload.byteSize - 1)] { return sha256Of(bytes); },
            [this, &service, user = *user, id](const QString& sha256) { return completed(service, user, id, sha256); });
    }
    // No hash is needed here: a ready or cancelled upload is answered by its state, and a pending
    // one still lacks bytes, which completed reports because the checksum is empty.
    return completed(service, *user, id, QString());
}

// Decides the outcome from the state at this moment. `sha256` is the hash of the stored bytes, or
// empty when none was made. A ready upload is answered with its status, so completing it twice
// does no harm.
HttpResponse WalletFileEndpoints::completed(LocalService& service, const QString& user, const QString& id,
                                            const QString& sha256) {
    // Read again because time may have passed in the worker. If another completion has meanwhile
    // found a wrong checksum, the slices are gone, `received` is 0, and this one ends as
    // upload_incomplete.
    const auto found = record(user, id);
    if (!found) return LocalService::error(404, QStringLiteral("upload_not_found"));
    Upload upload = *found;
    if (upload.state == QLatin1String("cancelled")) return LocalService::error(409, QStringLiteral("upload_cancelled"));
    if (upload.state == QLatin1String("pending")) {
        if (upload.received != upload.byteSize || sha256.isEmpty())
            return LocalService::error(409, QStringLiteral("upload_incomplete"));
        // After a mismatch the upload stays pending under the same id with nothing received, so
        // the app can send it again from offset 0 without creating it anew.
        if (sha256 != upload.sha256) {
            // The upload starts over from its first byte.
            service.write([&] {
                db_.execute("DELETE FROM wallet_slices WHERE user_id = ? AND upload_id = ?",
                            Json::array({user.toStdString(), id.toStdString()}));
                touch(user, id);
            });
            return LocalService::error(422, QStringLiteral("file_checksum"));
        }
        service.write([&] {
            setState(user, id, QStringLiteral("ready"));
            touch(user, id);
        });
        upload.state = QStringLiteral("ready");
    }
    return LocalService::json(200, statusOf(upload));
}

// Serves one range of a ready file and needs a Range header: there is no answer with the whole
// file, so the app puts larger files together from several requests.
HttpResponse WalletFileEndpoints::download(const HttpRequest& request, LocalService& service) {
    const auto user = service.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const auto named = idIn(serviceBelow(request), kFiles);
    if (!named) return invalidId();
    const QString id = *named;
    const auto found = db_.queryOne(
        "SELECT mime_type, byte_size, sha256 FROM wallet_uploads WHERE user_id = ? AND "
        "id = ? AND state = 'ready'",
        Json::array({user->toStdString(), id.toStdString()}));
    if (!found) return LocalService::error(404, QStringLiteral("not_found"));
    const qint64 byteSize = (*found)["byte_size"].get<qint64>();
    const QByteArray mimeType = QByteArray::fromStdString((*found)["mime_type"].get<std::string>());
    const QByteArray sha256 = QByteArray::fromStdString((*found)["sha256"].get<std::string>());

    // Both ends must be given. Open forms such as "bytes=0-" or "bytes=-500" and lists of ranges
    // do not match and are answered with 416, as is a request without the header.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes=([0-9]+)-([0-9]+)")));
    const auto match = pattern.match(QString::fromLatin1(request.header("range")));
    if (!match.hasMatch()) return LocalService::error(416, QStringLiteral("invalid_range"));
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    // `last` is included in the range: in a file of 10 bytes, 4-9 is valid and gives 6 bytes,
    // while 4-10 is refused.
    if (first > last || last >= byteSize || last - first + 1 > service.walletLimits().chunkBytes)
        return LocalService::error(416, QStringLiteral("invalid_range"));

    // A countdown in which -1 means off. Set to 2, it lets two downloads through (2, 1, 0), drops
    // the third and goes back to -1, so later ones are answered again. Requests refused above do
    // not count.
    if (dropDownloadAfter_ == 0) {
        dropDownloadAfter_ = -1;
        HttpResponse dropped;
        dropped.drop = true;
        return dropped;
    }
    if (dropDownloadAfter_ > 0) --dropDownloadAfter_;
    ++downloads_;

    QByteArray bytes = bytesOf(*user, id, first, last);
    // Flips the lowest bit of the file's first byte, so 0x25 becomes 0x24. Only the range that
    // starts at 0 is changed, and the ETag still tells the stored checksum, so the joined file no
    // longer matches it.
    if (corrupt_ && first == 0 && !bytes.isEmpty()) bytes[0] = char(bytes[0] ^ 0x01);
    HttpResponse response;
    response.status = 206;
    response.body = bytes;
    const QByteArray size = QByteArray::number(byteSize);
    response.headers.append({"Content-Type", contentType_.value_or(mimeType)});
    // For bytes 0 to 3 of a 10-byte file this reads "bytes 0-3/10". The last number is the size of
    // the whole file, not of this answer.
    response.headers.append(
        {"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + size});
    response.headers.append({"ETag", '"' + sha256 + '"'});
    response.headers.append({"X-File-Size", size});
    return response;
}

}  // namespace thxservice
