// The attachment operations of the certification store and the writing of
// stored files.

#include "wallet/brevet_store.h"

#include "core/confined_path.h"
#include "core/errors.h"
#include "core/revision.h"
#include "wallet/brevet_store_detail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <exception>
#include <set>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace thalassix {

using brevet::check;

namespace {

bool isRole(const std::string& role) {
    return std::find(kBrevetRoles.begin(), kBrevetRoles.end(), role) != kBrevetRoles.end();
}

bool isImage(const Json& mime) { return mime.is_string() && mime.get<std::string>().starts_with("image/"); }

// Whether the file at `path` holds exactly `size` bytes with this digest; any failure to read counts as no,
// and so does a link (or a folder on the way) that leads out of `root`, whatever it holds.
bool holdsContent(const QString& path, const QString& root, qint64 size, const std::string& sha256) {
    if (!isContainedPath(path, root)) return false;
    const QFileInfo info(path);
    if (!info.isFile() || info.size() != size) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = file.read(size);
    return file.error() == QFileDevice::NoError && bytes.size() == size && sha256Hex(bytes) == sha256;
}

void writeFlushed(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw StorageError("cannot create " + path.toStdString() + ": " + file.errorString().toStdString());
    const bool written = file.write(bytes) == bytes.size() && file.flush();
#ifdef Q_OS_WIN
    const bool synced = written && _commit(file.handle()) == 0;
#else
    const bool synced = written && ::fsync(file.handle()) == 0;
#endif
    file.close();
    if (!synced) throw StorageError("cannot write " + path.toStdString() + ": " + file.errorString().toStdString());
}

}  // namespace

std::string BrevetStore::safeName(const std::string& name) {
    check(isValidUtf8(std::string_view(name)), "invalid_filename");
    QString text = QString::fromStdString(name);
    text.replace(u'\\', u'/');
    const QString last = text.mid(text.lastIndexOf(u'/') + 1).trimmed();
    // "." and ".." name no file, and the service refuses them: a record carrying
    // one could never come back in a pull.
    check(!last.isEmpty() && last.size() <= 255 && last != u"." && last != u"..", "invalid_filename");
    for (QChar c : last) check(c.unicode() > 0x1F && c.unicode() != 0x7F, "invalid_filename");
    return last.toStdString();
}

namespace {

// Gives a verified temporary file its final name, moving a file that sits there with other content aside.
void installBlob(const QString& ownerFolder, const BrevetStore::Rename& rename, const QString& temporary,
                 const std::string& sha256) {
    const QString path = brevetBlobPath(ownerFolder, sha256);
    QString displaced;
    try {
        const QFileInfo existing(path);
        if (existing.exists() || existing.isSymLink()) {
            const QString aside = path + u'.' + QString::fromStdString(newUuid()) + QStringLiteral(".damaged");
            check(QFileInfo(aside).absolutePath() == ownerFolder, "invalid_filename");
            if (!rename(path, aside)) throw StorageError("cannot move aside " + path.toStdString());
            displaced = aside;
        }
        if (!rename(temporary, path)) throw StorageError("cannot rename to " + path.toStdString());
    } catch (...) {
        if (!displaced.isEmpty() && !QFileInfo(path).exists() && !QFileInfo(path).isSymLink()) rename(displaced, path);
        throw;
    }
    if (QFileInfo(temporary).exists()) QFile::remove(temporary);
}

}  // namespace

std::optional<QString> BrevetStore::stageBlob(const std::string& sha256, const QByteArray& bytes) {
    check(brevet::isDigest(sha256), "invalid_hash");
    const QString path = brevetBlobPath(ownerFolder_, sha256);
    makeContainedFolder(ownerFolder_, dataRoot_);
    if (holdsContent(path, dataRoot_, bytes.size(), sha256)) return std::nullopt;

    // The bytes reach the final name only by a rename of a verified copy, so no
    // reader ever sees a half-written stored file under that name.
    const QString temporary = path + u'.' + QString::fromStdString(newUuid()) + QStringLiteral(".tmp");
    try {
        writeFlushed(temporary, bytes);
        check(holdsContent(temporary, dataRoot_, bytes.size(), sha256), "file_corrupt");
    } catch (...) {
        QFile::remove(temporary);
        throw;
    }
    return temporary;
}

void BrevetStore::writeBlob(const std::string& sha256, const QByteArray& bytes) {
    const std::optional<QString> temporary = stageBlob(sha256, bytes);
    if (!temporary) return;
    try {
        installBlob(ownerFolder_, rename_, *temporary, sha256);
    } catch (...) {
        QFile::remove(*temporary);
        throw;
    }
}

BrevetStagedFiles::~BrevetStagedFiles() {
    for (const File& file : files_) QFile::remove(file.temporary);
    // Folders the staging made are taken away again when nothing else came into them.
    for (const QString& folder : createdFolders_) QDir().rmdir(folder);
}

void BrevetStagedFiles::publish() {
    std::exception_ptr failure;
    for (File& file : files_) {
        try {
            // Another writer may have stored the same content meanwhile.
            const QString path = brevetBlobPath(ownerFolder_, file.sha256);
            if (holdsContent(path, dataRoot_, QFileInfo(file.temporary).size(), file.sha256)) {
                QFile::remove(file.temporary);
                continue;
            }
            installBlob(ownerFolder_, rename_, file.temporary, file.sha256);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    files_.clear();
    createdFolders_.clear();
    // What could not move keeps its temporary name: the rows that name it are committed.
    if (failure) std::rethrow_exception(failure);
}

std::string BrevetStore::addAttachment(const QByteArray& bytes, const std::string& certificateId,
                                       const std::string& fileName, const std::string& role) {
    get("certifications", certificateId);
    check(isRole(role), "invalid_role");
    const std::string name = safeName(fileName);
    const std::string mime = detectBrevetMime(bytes);
    const std::string digest = sha256Hex(bytes);
    const std::string id = newUuid();
    // Written before the rows: a file left behind by a failed addition is reused by the next one.
    writeBlob(digest, bytes);

    return transaction([&] {
        get("certifications", certificateId);
        const Json counts = *db_.queryOne(
            "SELECT COUNT(*) AS n, MAX(sort_order) AS last FROM certification_attachments "
            "WHERE certificate_id=? AND owner_id=? AND deleted_at IS NULL",
            Json::array({certificateId, ownerId_}));
        check(counts["n"].get<std::int64_t>() < kBrevetMaxAttachments, "too_many_attachments");
        const std::string now = nowTimestamp();
        Json row = Json::object();
        row["id"] = id;
        row["certificate_id"] = certificateId;
        row["owner_id"] = ownerId_;
        row["original_name"] = name;
        row["mime_type"] = mime;
        row["byte_size"] = std::int64_t(bytes.size());
        row["sha256"] = digest;
        row["role"] = role;
        row["sort_order"] = counts["last"].is_null() ? std::int64_t(0) : counts["last"].get<std::int64_t>() + 1;
        row["created_at"] = now;
        row["updated_at"] = now;
        row["revision"] = 1;
        row["deleted_at"] = nullptr;
        insert("certification_attachments", row);

        const Json certificate = get("certifications", certificateId);
        touchCertificate(certificateId, now);
        if (certificate["cover_attachment_id"].is_null() && isImage(Json(mime))) {
            db_.execute("UPDATE certifications SET cover_attachment_id=? WHERE id=? AND owner_id=?",
                        Json::array({id, certificateId, ownerId_}));
        }
        return id;
    });
}

void BrevetStore::updateAttachment(const std::string& attachmentId, const std::string& role, std::int64_t sortOrder) {
    transaction([&] {
        const Json attachment = get("certification_attachments", attachmentId);
        const std::string certificateId = attachment["certificate_id"].get<std::string>();
        get("certifications", certificateId);
        check(isRole(role) && sortOrder >= 0 && sortOrder <= 1000000, "invalid_attachment");
        const std::string now = nowTimestamp();
        requireRaisableRevisions(db_, "certification_attachments", "id=? AND owner_id=?",
                                 Json::array({attachmentId, ownerId_}));
        db_.execute(
            "UPDATE certification_attachments SET role=?,sort_order=?,updated_at=?,revision=revision+1 "
            "WHERE id=? AND owner_id=?",
            Json::array({role, sortOrder, now, attachmentId, ownerId_}));
        touchCertificate(certificateId, now);
    });
}

void BrevetStore::reorderAttachments(const std::string& certificateId, const std::vector<std::string>& ids) {
    transaction([&] {
        get("certifications", certificateId);
        std::set<std::string> active;
        for (const Json& row : db_.query("SELECT id FROM certification_attachments WHERE owner_id=? AND "
                                         "certificate_id=? AND deleted_at IS NULL",
                                         Json::array({ownerId_, certificateId})))
            active.insert(row["id"].get<std::string>());
        const std::set<std::string> listed(ids.begin(), ids.end());
        check(ids.size() == active.size() && listed.size() == ids.size() && listed == active, "invalid_attachment");
        const std::string now = nowTimestamp();
        requireRaisableRevisions(db_, "certification_attachments",
                                 "owner_id=? AND certificate_id=? AND deleted_at IS NULL",
                                 Json::array({ownerId_, certificateId}));
        for (std::size_t i = 0; i < ids.size(); ++i) {
            db_.execute(
                "UPDATE certification_attachments SET sort_order=?,updated_at=?,revision=revision+1 "
                "WHERE id=? AND owner_id=?",
                Json::array({std::int64_t(i), now, ids[i], ownerId_}));
        }
        touchCertificate(certificateId, now);
    });
}

void BrevetStore::setCover(const std::string& certificateId, const std::optional<std::string>& attachmentId) {
    transaction([&] {
        get("certifications", certificateId);
        if (attachmentId) {
            const Json attachment = get("certification_attachments", *attachmentId);
            check(attachment["certificate_id"] == certificateId && isImage(attachment["mime_type"]), "invalid_cover");
        }
        requireRaisableRevisions(db_, "certifications", "id=? AND owner_id=?", Json::array({certificateId, ownerId_}));
        db_.execute(
            "UPDATE certifications SET cover_attachment_id=?,updated_at=?,revision=revision+1 WHERE id=? AND "
            "owner_id=?",
            Json::array({attachmentId ? Json(*attachmentId) : Json(), nowTimestamp(), certificateId, ownerId_}));
    });
}

void BrevetStore::removeAttachment(const std::string& attachmentId) {
    transaction([&] {
        const Json attachment = get("certification_attachments", attachmentId);
        const std::string now = nowTimestamp();
        requireRaisableRevisions(db_, "certification_attachments", "id=? AND owner_id=?",
                                 Json::array({attachmentId, ownerId_}));
        db_.execute(
            "UPDATE certification_attachments SET deleted_at=?,updated_at=?,revision=revision+1 WHERE id=? AND "
            "owner_id=?",
            Json::array({now, now, attachmentId, ownerId_}));
        db_.execute("UPDATE certifications SET cover_attachment_id=NULL WHERE owner_id=? AND cover_attachment_id=?",
                    Json::array({ownerId_, attachmentId}));
        touchCertificate(attachment["certificate_id"].get<std::string>(), now);
    });
}

QByteArray BrevetStore::readAttachment(const std::string& attachmentId) {
    const Json attachment = get("certification_attachments", attachmentId);
    get("certifications", attachment["certificate_id"].get<std::string>());
    return readBlob(attachment);
}

}  // namespace thalassix
