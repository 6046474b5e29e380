/*
 * Plays the service side of wallet file transfer for tests, holding uploads in memory by user and
 * then by id. A client registers an upload with its size and SHA-256, sends the bytes in order as
 * slices and asks for completion, which checks both and turns the state to "ready"; only then can
 * ranges of the file be downloaded. Tests can save and restore the uploads, seed finished files,
 * cancel them, and make answers get lost or bytes arrive damaged.
 */
#include "wallet_file_endpoints.h"

#include "core/json.h"
#include "core/util.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QStringList>
#include <QUrlQuery>

namespace thxtest {

using thalassix::Json;

namespace {

// 20 MiB (20 * 1024 * 1024), the largest whole file. The slice limit below is 1 MiB and bounds
// both one PUT body and one download range, so a full-size file takes at least 20 requests each
// way.
constexpr qint64 kFileLimit = 20971520;
constexpr qint64 kSliceLimit = 1048576;

const QString kUploads = QStringLiteral("/wallet/uploads/");
const QString kFiles = QStringLiteral("/wallet/files/");

// `received` doubles as the offset the next slice must carry, so a client that lost an answer can
// read it here and resume.
Json statusOf(const WalletFileEndpoints::Upload& upload) {
    Json answer = Json::object();
    answer["id"] = upload.id.toStdString();
    answer["certificate_id"] = upload.certificateId.toStdString();
    answer["byte_size"] = upload.byteSize;
    answer["mime_type"] = upload.mimeType.toStdString();
    answer["sha256"] = upload.sha256.toStdString();
    answer["state"] = upload.state.toStdString();
    answer["received"] = qint64(upload.bytes.size());
    return answer;
}

// The digest is lower-case hex and complete() compares it as text, so the sha256 a client declares
// must be lower-case too.
QString sha256Of(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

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
    // The length check catches a prefix and suffix that share characters:
    // "/wallet/uploads/complete" has 24 characters, starts with the 16 of the prefix and ends with
    // the 9 of "/complete" through the same slash. Without the check the length given to mid()
    // would be -1, which means "up to the end".
    if (!path.startsWith(prefix) || !path.endsWith(suffix) || path.size() < prefix.size() + suffix.size())
        return std::nullopt;
    const QString id = path.mid(prefix.size(), path.size() - prefix.size() - suffix.size());
    return isFileId(id) ? std::optional(id) : std::nullopt;
}

HttpResponse invalidId() { return TestService::error(400, QStringLiteral("invalid_input")); }

QString serviceBelow(const HttpRequest& request) { return request.path.mid(QStringLiteral("/api/v1").size()); }

}  // namespace

// The handlers capture `this`, so this object must outlive the service's use of them and must not
// move. Three routes share the uploads prefix and are told apart by method.
WalletFileEndpoints::WalletFileEndpoints(TestService& service) {
    service.route("POST", QStringLiteral("/wallet/uploads"),
                  [this](const HttpRequest& request, TestService& s) { return create(request, s); });
    service.routePrefix("GET", kUploads,
                        [this](const HttpRequest& request, TestService& s) { return status(request, s); });
    service.routePrefix("PUT", kUploads,
                        [this](const HttpRequest& request, TestService& s) { return slice(request, s); });
    service.routePrefix("POST", kUploads,
                        [this](const HttpRequest& request, TestService& s) { return complete(request, s); });
    service.routePrefix("GET", kFiles,
                        [this](const HttpRequest& request, TestService& s) { return download(request, s); });
}

// Users are sorted so that their order does not depend on the container, and the bytes go out as
// base64 because JSON text cannot hold arbitrary bytes.
Json WalletFileEndpoints::saveState() const {
    QStringList users = uploads_.keys();
    users.sort();
    Json out = Json::object();
    for (const QString& user : users) {
        Json list = Json::array();
        for (const Upload& upload : uploads_[user]) {
            Json entry = statusOf(upload);
            entry.erase("received");
            entry["bytes"] = upload.bytes.toBase64().toStdString();
            list.push_back(std::move(entry));
        }
        out[user.toStdString()] = std::move(list);
    }
    return out;
}

// Replaces everything held, even when `state` is not an object, which leaves no uploads. An entry
// with missing or mistyped members gets empty text, size 0 and state "pending", and is dropped
// only when it has no id.
void WalletFileEndpoints::loadState(const Json& state) {
    uploads_.clear();
    if (!state.is_object()) return;
    for (auto it = state.begin(); it != state.end(); ++it) {
        if (!it->is_array()) continue;
        auto& uploads = uploads_[QString::fromStdString(it.key())];
        for (const Json& entry : *it) {
            if (!entry.is_object()) continue;
            Upload upload;
            upload.id = optionalText(entry, "id").value_or(QString());
            upload.certificateId = optionalText(entry, "certificate_id").value_or(QString());
            upload.mimeType = optionalText(entry, "mime_type").value_or(QString());
            upload.sha256 = optionalText(entry, "sha256").value_or(QString());
            upload.state = optionalText(entry, "state").value_or(QStringLiteral("pending"));
            const Json size = entry.value("byte_size", Json());
            upload.byteSize = size.is_number_integer() ? size.get<qint64>() : 0;
            upload.bytes = QByteArray::fromBase64(optionalText(entry, "bytes").value_or(QString()).toLatin1());
            if (!upload.id.isEmpty()) uploads.insert(upload.id, upload);
        }
    }
}

// Keeps the record and its bytes: status still finds it, while slices and completion get 409 and
// downloads 404. An unknown id changes no upload.
void WalletFileEndpoints::cancel(const QString& userId, const QString& id) {
    auto& uploads = uploads_[userId];
    if (uploads.contains(id)) uploads[id].state = QStringLiteral("cancelled");
}

void WalletFileEndpoints::removeFile(const QString& userId, const QString& id) { uploads_[userId].remove(id); }

// Nothing is checked here: the caller must pass a byteSize and sha256 that fit the bytes, since
// download() checks ranges against byteSize but cuts them from the bytes.
void WalletFileEndpoints::seed(const QString& userId, const Upload& complete) {
    Upload upload = complete;
    upload.state = QStringLiteral("ready");
    uploads_[userId].insert(upload.id, upload);
}

std::optional<WalletFileEndpoints::Upload> WalletFileEndpoints::upload(const QString& userId, const QString& id) const {
    const auto uploads = uploads_.find(userId);
    if (uploads == uploads_.end() || !uploads->contains(id)) return std::nullopt;
    return uploads->value(id);
}

HttpResponse WalletFileEndpoints::status(const HttpRequest& request, TestService& service) {
    const auto user = service.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    const auto id = idIn(serviceBelow(request), kUploads);
    if (!id) return invalidId();
    const auto found = upload(*user, *id);
    if (!found) return TestService::error(404, QStringLiteral("upload_not_found"));
    return TestService::json(200, statusOf(*found));
}

// Repeating a request with the same details gives the present status instead of an error, so a
// client that missed the first answer can send it again.
HttpResponse WalletFileEndpoints::create(const HttpRequest& request, TestService& service) {
    const auto user = service.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    Json body;
    try {
        body = thalassix::parseJson(request.body);
    } catch (...) {
        return TestService::error(400, QStringLiteral("invalid_json"));
    }
    Upload upload;
    const auto id = optionalText(body, "id");
    const auto certificateId = optionalText(body, "certificate_id");
    const auto mimeType = optionalText(body, "mime_type");
    const auto sha256 = optionalText(body, "sha256");
    const auto size = body.find("byte_size");
    if (!id || !certificateId || !mimeType || !sha256 || size == body.end() || !size->is_number_integer())
        return TestService::error(400, QStringLiteral("invalid_payload"));
    // An id that no path could name again would be an upload that can never be finished.
    if (!isFileId(*id)) return invalidId();
    upload.id = *id;
    upload.certificateId = *certificateId;
    upload.mimeType = *mimeType;
    upload.sha256 = *sha256;
    upload.byteSize = size->get<qint64>();
    if (upload.byteSize < 1 || upload.byteSize > kFileLimit)
        return TestService::error(413, QStringLiteral("upload_limit"));
    // `this->` is needed because the local `upload` hides the method. Only the declared details
    // are compared, not the state or the bytes, so a half-sent upload still matches and its answer
    // shows where to go on.
    if (const auto existing = this->upload(*user, upload.id)) {
        const bool same = existing->certificateId == upload.certificateId && existing->mimeType == upload.mimeType &&
                          existing->sha256 == upload.sha256 && existing->byteSize == upload.byteSize;
        if (!same) return TestService::error(409, QStringLiteral("upload_id_reused"));
        return TestService::json(200, statusOf(*existing));
    }
    uploads_[*user].insert(upload.id, upload);
    return TestService::json(200, statusOf(upload));
}

HttpResponse WalletFileEndpoints::slice(const HttpRequest& request, TestService& service) {
    const auto user = service.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    auto& uploads = uploads_[*user];
    const auto id = idIn(serviceBelow(request), kUploads);
    if (!id) return invalidId();
    if (!uploads.contains(*id)) return TestService::error(404, QStringLiteral("upload_not_found"));
    Upload& upload = uploads[*id];
    if (upload.state == QLatin1String("cancelled")) return TestService::error(409, QStringLiteral("upload_cancelled"));
    if (upload.state == QLatin1String("ready"))
        return TestService::error(409, QStringLiteral("upload_already_complete"));
    bool numeric = false;
    const qint64 offset = QUrlQuery(request.query).queryItemValue(QStringLiteral("offset")).toLongLong(&numeric);
    if (!numeric || offset < 0) return TestService::error(400, QStringLiteral("invalid_range"));
    // With 1000 bytes held, offset 400 is a repeat (upload_chunk_reused), 1500 would leave a gap
    // (upload_offset), and only 1000 goes on.
    if (offset < upload.bytes.size()) return TestService::error(409, QStringLiteral("upload_chunk_reused"));
    if (offset != upload.bytes.size()) return TestService::error(409, QStringLiteral("upload_offset"));
    if (request.body.isEmpty() || request.body.size() > kSliceLimit || offset + request.body.size() > upload.byteSize)
        return TestService::error(400, QStringLiteral("invalid_range"));

    // Taken and reset in one step, after the checks, so the planned loss hits one valid slice.
    // With Dropped the bytes are lost along with the answer; with another value but None they are
    // kept and only the answer goes missing, so sending the slice again gets upload_chunk_reused.
    const Lose lose = std::exchange(loseSlice_, Lose::None);
    if (lose != Lose::Dropped) {
        upload.bytes.append(request.body);
        ++slices_;
    }
    if (lose != Lose::None) {
        HttpResponse dropped;
        dropped.drop = true;
        return dropped;
    }
    return TestService::json(200, statusOf(upload));
}

HttpResponse WalletFileEndpoints::complete(const HttpRequest& request, TestService& service) {
    const auto user = service.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    auto& uploads = uploads_[*user];
    const auto id = idIn(serviceBelow(request), kUploads, QStringLiteral("/complete"));
    if (!id) return invalidId();
    if (!uploads.contains(*id)) return TestService::error(404, QStringLiteral("upload_not_found"));
    Upload& upload = uploads[*id];
    if (upload.state == QLatin1String("cancelled")) return TestService::error(409, QStringLiteral("upload_cancelled"));
    if (upload.state == QLatin1String("pending")) {
        if (upload.bytes.size() != upload.byteSize) return TestService::error(409, QStringLiteral("upload_incomplete"));
        if (sha256Of(upload.bytes) != upload.sha256) {
            // The size fits but the content does not, so the bytes are dropped, the state stays
            // "pending", and the client has to start again at offset 0.
            upload.bytes.clear();
            return TestService::error(422, QStringLiteral("file_checksum"));
        }
        upload.state = QStringLiteral("ready");
    }
    return TestService::json(200, statusOf(upload));
}

HttpResponse WalletFileEndpoints::download(const HttpRequest& request, TestService& service) {
    const auto user = service.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    const auto id = idIn(serviceBelow(request), kFiles);
    if (!id) return invalidId();
    const auto found = upload(*user, *id);
    if (!found || found->state != QLatin1String("ready")) return TestService::error(404, QStringLiteral("not_found"));

    // Both ends must be given: "bytes=0-" and a list of ranges do not match and get 416.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("bytes=([0-9]+)-([0-9]+)")));
    const auto match = pattern.match(QString::fromLatin1(request.header("range")));
    if (!match.hasMatch()) return TestService::error(416, QStringLiteral("invalid_range"));
    const qint64 first = match.captured(1).toLongLong();
    const qint64 last = match.captured(2).toLongLong();
    // `last` is inclusive, hence the + 1: of a file of 3000000 bytes, 0-1048575 is exactly 1048576
    // bytes and passes, while 0-1048576 is one too many.
    if (first > last || last >= found->byteSize || last - first + 1 > kSliceLimit)
        return TestService::error(416, QStringLiteral("invalid_range"));

    // Counts served ranges down to one lost answer. Set to 2, it lets two through (2 to 1, 1 to
    // 0), drops the third and goes to -1, which means off. Refused requests return earlier and do
    // not count.
    if (dropDownloadAfter_ == 0) {
        dropDownloadAfter_ = -1;
        HttpResponse dropped;
        dropped.drop = true;
        return dropped;
    }
    if (dropDownloadAfter_ > 0) --dropDownloadAfter_;
    ++downloads_;

    QByteArray bytes = found->bytes;
    // Flips the lowest bit of the file's first byte in this copy only, so just ranges starting at
    // 0 show it. Length and ETag stay as they were, so only a check of the content can notice.
    if (corrupt_ && !bytes.isEmpty()) bytes[0] = char(bytes[0] ^ 0x01);
    HttpResponse response;
    response.status = 206;
    response.body = bytes.mid(first, last - first + 1);
    const QByteArray size = QByteArray::number(found->byteSize);
    response.headers.append({"Content-Type", contentType_.value_or(found->mimeType.toLatin1())});
    response.headers.append(
        {"Content-Range", "bytes " + QByteArray::number(first) + '-' + QByteArray::number(last) + '/' + size});
    response.headers.append({"ETag", '"' + found->sha256.toLatin1() + '"'});
    response.headers.append({"X-File-Size", size});
    return response;
}

}  // namespace thxtest
