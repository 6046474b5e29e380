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

// The match is exact and case-sensitive, and it runs before a row is written, so an unknown role
// ends in a wallet code and not in a failed CHECK of the table.
bool isRole(const std::string& role) {
    return std::find(kBrevetRoles.begin(), kBrevetRoles.end(), role) != kBrevetRoles.end();
}

// Takes the JSON value itself so that a null or non-string type counts as no image; the string is
// only read once its type is known.
bool isImage(const Json& mime) { return mime.is_string() && mime.get<std::string>().starts_with("image/"); }

// Whether the file `name` of the owner's folder holds exactly `size` bytes with this digest; any
// failure to read counts as no, and so does a link at the name, whatever it leads to.
bool holdsContent(const ConfinedFolder& folder, const QString& name, qint64 size, const std::string& sha256) {
    qint64 found = -1;
    // The length is compared before anything is read, so a file of another size is refused without
    // hashing it.
    if (folder.kindOf(name, &found) != ConfinedFolder::Kind::File || found != size) return false;
    QFile file;
    if (!folder.open(file, name, QIODevice::ReadOnly)) return false;
    // Asks for one byte more than expected, so a file that grew after its size was taken is
    // noticed: with 100 bytes expected, a longer file yields 101 and fails the size comparison.
    const QByteArray bytes = file.read(size + 1);
    return file.error() == QFileDevice::NoError && bytes.size() == size && sha256Hex(bytes) == sha256;
}

// Creates the file and returns only once its bytes were handed to the disk. NewOnly makes an
// existing name an error instead of overwriting it. A failed write leaves the partial file behind;
// stageBlob removes it.
void writeFlushed(const ConfinedFolder& folder, const QString& name, const QByteArray& bytes) {
    QFile file;
    if (!folder.open(file, name, QIODevice::WriteOnly | QIODevice::NewOnly))
        throw StorageError("cannot create " + folder.filePath(name).toStdString());
    // flush() empties Qt's own buffer into the system first; without it the sync below could miss
    // bytes still held in the process. A short write makes this false, and the sync is then
    // skipped.
    const bool written = file.write(bytes) == bytes.size() && file.flush();
#ifdef Q_OS_WIN
    const bool synced = written && _commit(file.handle()) == 0;
#else
    const bool synced = written && ::fsync(file.handle()) == 0;
#endif
    // Closed before the result is judged, so on both paths the caller can reopen or remove the
    // file without this handle in the way.
    file.close();
    if (!synced) throw StorageError("cannot write " + folder.filePath(name).toStdString());
}

// Has to give the same name as brevetBlobPath, through which readBlob looks the file up. As the
// name comes from the content alone, attachments with equal bytes share one stored file.
QString blobName(const std::string& sha256) { return QString::fromStdString(sha256) + QStringLiteral(".blob"); }

}  // namespace

std::string BrevetStore::safeName(const std::string& name) {
    // Tested before the conversion, because fromStdString would replace broken sequences with a
    // substitute character and hide them.
    check(isValidUtf8(std::string_view(name)), "invalid_filename");
    QString text = QString::fromStdString(name);
    // Backslashes count as separators on every platform: "C:\scans\card.png" is kept as
    // "card.png", while "scans/" leaves an empty last part and is refused.
    text.replace(u'\\', u'/');
    const QString last = text.mid(text.lastIndexOf(u'/') + 1).trimmed();
    // "." and ".." name no file, and the service refuses them: a record carrying
    // one could never come back in a pull.
    check(!last.isEmpty() && last.size() <= 255 && last != u"." && last != u"..", "invalid_filename");
    // Trimming came first, so a line break at the end of a name is dropped, while one in the
    // middle is refused here.
    for (QChar c : last) check(c.unicode() > 0x1F && c.unicode() != 0x7F, "invalid_filename");
    return last.toStdString();
}

namespace {

// Gives a verified temporary file its final name, moving a file that sits there with other content
// aside; every name is one of the owner's folder, renamed in its handle unless a test replaced the
// rename.
void installBlob(const ConfinedFolder& folder, const BrevetStore::Rename& replaced, const QString& temporary,
                 const std::string& sha256) {
    // The replacement works on full paths, the folder's own rename on bare names inside its
    // handle.
    const auto rename = [&](const QString& from, const QString& to) {
        return replaced ? replaced(folder.filePath(from), folder.filePath(to)) : folder.rename(from, to);
    };
    const QString name = blobName(sha256);
    QString displaced;
    try {
        // Whatever has the name is in the way, a link or a folder included: the callers have
        // already found that it does not hold the wanted content.
        if (folder.kindOf(name) != ConfinedFolder::Kind::None) {
            // The fresh UUID keeps this copy apart from ones moved aside earlier for the same
            // digest.
            const QString aside = name + u'.' + QString::fromStdString(newUuid()) + QStringLiteral(".damaged");
            if (!rename(name, aside)) throw StorageError("cannot move aside " + folder.filePath(name).toStdString());
            // Set only after the move succeeded, so the handler below knows whether there is
            // something to put back.
            displaced = aside;
        }
        if (!rename(temporary, name)) throw StorageError("cannot rename to " + folder.filePath(name).toStdString());
    } catch (...) {
        // The old file returns only if the name is still free, so a file that arrived meanwhile is
        // not replaced. The result of this rename is ignored, since the first error is the one to
        // report.
        if (!displaced.isEmpty() && folder.kindOf(name) == ConfinedFolder::Kind::None) rename(displaced, name);
        throw;
    }
    // Covers a rename that reports success and yet leaves its source in place.
    if (folder.kindOf(temporary) != ConfinedFolder::Kind::None) folder.remove(temporary);
}

}  // namespace

// Returns nothing when the content is already stored, otherwise the name of a verified temporary
// file that the caller must install or remove. A damaged file under the final name does not count
// as stored, so adding the same content again repairs it.
std::optional<QString> BrevetStore::stageBlob(const ConfinedFolder& folder, const std::string& sha256,
                                              const QByteArray& bytes) {
    check(brevet::isDigest(sha256), "invalid_hash");
    const QString name = blobName(sha256);
    if (holdsContent(folder, name, bytes.size(), sha256)) return std::nullopt;

    // The bytes reach the final name only by a rename of a verified copy, so no
    // reader ever sees a half-written stored file under that name.
    const QString temporary = name + u'.' + QString::fromStdString(newUuid()) + QStringLiteral(".tmp");
    try {
        writeFlushed(folder, temporary, bytes);
        // Reads the copy back through a new open and compares length and digest before any caller
        // may give it the final name.
        check(holdsContent(folder, temporary, bytes.size(), sha256), "file_corrupt");
    } catch (...) {
        folder.remove(temporary);
        throw;
    }
    return temporary;
}

// Stages and installs in one go, for a single file. BrevetStagedFiles keeps the two steps apart,
// so that its temporary files wait for publish().
void BrevetStore::writeBlob(const std::string& sha256, const QByteArray& bytes) {
    check(brevet::isDigest(sha256), "invalid_hash");
    // The owner's folder is opened once, step by step without following a link; every file of the
    // write is made, checked and named in that handle.
    const ConfinedFolder folder(ownerFolder_, dataRoot_, true);
    const std::optional<QString> temporary = stageBlob(folder, sha256, bytes);
    if (!temporary) return;
    try {
        installBlob(folder, rename_, *temporary, sha256);
    } catch (...) {
        // After a failed install the verified copy still has its temporary name, and no row refers
        // to it, so it is dropped.
        folder.remove(*temporary);
        throw;
    }
}

// Discards what was staged but not published. After publish() both lists are empty and nothing is
// removed, even when publish() threw.
BrevetStagedFiles::~BrevetStagedFiles() {
    if (folder_)
        for (const File& file : files_) folder_->remove(file.temporary);
    // The folder handle goes first, since an open directory handle can keep Windows from removing
    // the folder. As rmdir takes only empty folders, an inner folder has to stand before its
    // parent in the list.
    folder_.reset();
    // Folders the staging made are taken away again when nothing else came into them.
    for (const QString& folder : createdFolders_) QDir().rmdir(folder);
}

// Tries every staged file even after one has failed, then rethrows the first failure, so one
// blocked file does not hold back the others.
void BrevetStagedFiles::publish() {
    std::exception_ptr failure;
    for (File& file : files_) {
        try {
            // Another writer may have stored the same content meanwhile.
            qint64 size = -1;
            folder_->kindOf(file.temporary, &size);
            // Without this test installBlob would move an intact file aside as damaged. It also
            // settles two staged files of equal content: the second finds the first one in place
            // and is dropped.
            if (holdsContent(*folder_, blobName(file.sha256), size, file.sha256)) {
                folder_->remove(file.temporary);
                continue;
            }
            installBlob(*folder_, rename_, file.temporary, file.sha256);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    // Emptied before the rethrow, so that the destructor does not delete the files that kept their
    // temporary names or the folders they lie in.
    files_.clear();
    createdFolders_.clear();
    // What could not move keeps its temporary name: the rows that name it are committed.
    if (failure) std::rethrow_exception(failure);
}

// The certificate is looked up twice: once before any file work, and again inside the transaction,
// because it may have been removed while the file was being written. Role, name and type are
// checked before the file is stored, so refused input leaves nothing on disk.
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
        // An aggregate query without GROUP BY always gives one row, so the result can be
        // dereferenced; for a certificate without active attachments it holds n = 0 and last =
        // NULL.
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
        // New attachments go to the end: active orders 0 and 4 give 5, and the first attachment
        // gets 0. Gaps are not filled.
        row["sort_order"] = counts["last"].is_null() ? std::int64_t(0) : counts["last"].get<std::int64_t>() + 1;
        row["created_at"] = now;
        row["updated_at"] = now;
        row["revision"] = 1;
        row["deleted_at"] = nullptr;
        insert("certification_attachments", row);

        const Json certificate = get("certifications", certificateId);
        touchCertificate(certificateId, now);
        // The first image added while there is no cover becomes the cover; a PDF never does.
        if (certificate["cover_attachment_id"].is_null() && isImage(Json(mime))) {
            // Leaves the revision alone, because touchCertificate has just raised it in this
            // transaction and one addition should count once.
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
        // Runs on the same rows and before the UPDATE, since the statement raises the revision in
        // SQL, where this code does not see the new value.
        requireRaisableRevisions(db_, "certification_attachments", "id=? AND owner_id=?",
                                 Json::array({attachmentId, ownerId_}));
        db_.execute(
            "UPDATE certification_attachments SET role=?,sort_order=?,updated_at=?,revision=revision+1 "
            "WHERE id=? AND owner_id=?",
            Json::array({role, sortOrder, now, attachmentId, ownerId_}));
        touchCertificate(certificateId, now);
    });
}

// The list must name every active attachment of the certificate exactly once; a partial order is
// refused and changes nothing.
void BrevetStore::reorderAttachments(const std::string& certificateId, const std::vector<std::string>& ids) {
    transaction([&] {
        get("certifications", certificateId);
        std::set<std::string> active;
        for (const Json& row : db_.query("SELECT id FROM certification_attachments WHERE owner_id=? AND "
                                         "certificate_id=? AND deleted_at IS NULL",
                                         Json::array({ownerId_, certificateId})))
            active.insert(row["id"].get<std::string>());
        const std::set<std::string> listed(ids.begin(), ids.end());
        // The sizes catch repeats that a set would hide: for active a and b, the list a, a has the
        // right length but only one distinct id.
        check(ids.size() == active.size() && listed.size() == ids.size() && listed == active, "invalid_attachment");
        const std::string now = nowTimestamp();
        requireRaisableRevisions(db_, "certification_attachments",
                                 "owner_id=? AND certificate_id=? AND deleted_at IS NULL",
                                 Json::array({ownerId_, certificateId}));
        // The position becomes the sort order, so b, a stores b as 0 and a as 1. Each listed row
        // gets a new revision, even one whose place stays the same.
        for (std::size_t i = 0; i < ids.size(); ++i) {
            db_.execute(
                "UPDATE certification_attachments SET sort_order=?,updated_at=?,revision=revision+1 "
                "WHERE id=? AND owner_id=?",
                Json::array({std::int64_t(i), now, ids[i], ownerId_}));
        }
        touchCertificate(certificateId, now);
    });
}

// No attachment id clears the cover. The statement raises the certificate's revision itself, so
// touchCertificate is not called; it would raise it a second time.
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

// Only marks the row as deleted. The stored file stays, because another attachment with the same
// content may share it.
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
        // The cover has no foreign key, so it must be cleared here or it would point at a deleted
        // attachment. The revision is raised by touchCertificate below.
        db_.execute("UPDATE certifications SET cover_attachment_id=NULL WHERE owner_id=? AND cover_attachment_id=?",
                    Json::array({ownerId_, attachmentId}));
        touchCertificate(attachment["certificate_id"].get<std::string>(), now);
    });
}

// The certificate must be active as well, not only the attachment. readBlob then verifies length
// and digest before the bytes are returned.
QByteArray BrevetStore::readAttachment(const std::string& attachmentId) {
    const Json attachment = get("certification_attachments", attachmentId);
    get("certifications", attachment["certificate_id"].get<std::string>());
    return readBlob(attachment);
}

}  // namespace thalassix
