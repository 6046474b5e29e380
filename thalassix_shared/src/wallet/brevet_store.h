#pragma once
// The certification store: one owner's certifications and their attachments in
// the logbook database, the attachment bytes as content-addressed files in the
// owner's folder beside it.

#include "core/json.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "wallet/attachment_checks.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace thalassix {

// The owner's folder of stored files: the attachments folder made absolute,
// joined with the hex SHA-256 of the owner id.
QString brevetOwnerFolder(const QString& attachmentsFolder, const std::string& ownerId);
// The stored file of one content in that folder: "<sha256>.blob".
QString brevetBlobPath(const QString& ownerFolder, const std::string& sha256);

// Roles and file types, in their fixed order.
inline const std::vector<std::string> kBrevetRoles = {"front", "back", "portrait", "document", "other"};
inline const std::vector<std::string> kBrevetMimeTypes = {"image/png", "image/jpeg", "application/pdf"};
// Most active attachments of one certification.
inline constexpr int kBrevetMaxAttachments = 20;

// Stored files that a restore has written under temporary names beside their final ones. They take
// their names in publish(), which runs once the rows that name them are committed; whatever was not
// published is removed when this goes (with the folders the staging created), so a restore that
// fails leaves no file behind.
class ConfinedFolder;

class BrevetStagedFiles {
public:
    using Rename = std::function<bool(const QString& from, const QString& to)>;

    BrevetStagedFiles() = default;
    ~BrevetStagedFiles();
    BrevetStagedFiles(const BrevetStagedFiles&) = delete;
    BrevetStagedFiles& operator=(const BrevetStagedFiles&) = delete;

    // Moves every staged file to its final name. A file that cannot be moved stays under its
    // temporary name (never removed: the committed rows name its content) and the failure is raised
    // once the others have moved.
    void publish();
    bool empty() const noexcept { return files_.empty(); }

private:
    friend class BrevetStore;
    struct File {
        QString temporary;  // its name in the owner's folder
        std::string sha256;
    };
    // The owner's folder, opened once: the files are made, named and removed in it.
    std::shared_ptr<ConfinedFolder> folder_;
    QString ownerFolder_;
    QString dataRoot_;
    Rename rename_;
    std::vector<File> files_;
    std::vector<QString> createdFolders_;  // innermost first
};

class BrevetStore {
public:
    // Renames a file or folder, replacing an existing file at `to`; false on failure.
    using Rename = std::function<bool(const QString& from, const QString& to)>;

    // Brings the wallet's tables up to date. Fails with "owner_required" or "newer_wallet".
    BrevetStore(sql::Database& db, QString attachmentsFolder, std::string ownerId);

    void migrate();

    // Creates or updates one certification (an `id` entry edits or chooses the id); answers the id.
    std::string saveCertificate(const Json& fields);
    // Soft-deletes an active certification and its active attachments.
    void removeCertificate(const std::string& id);
    // {certifications, attachments}: the active records; each attachment with
    // `local_available` (its stored file passes the read check) and `online_available` (false here).
    Json snapshot();

    std::string addAttachment(const QByteArray& bytes, const std::string& certificateId, const std::string& fileName,
                              const std::string& role);
    void updateAttachment(const std::string& attachmentId, const std::string& role, std::int64_t sortOrder);
    void reorderAttachments(const std::string& certificateId, const std::vector<std::string>& ids);
    // No attachment id clears the cover.
    void setCover(const std::string& certificateId, const std::optional<std::string>& attachmentId);
    void removeAttachment(const std::string& attachmentId);
    // The verified bytes of an active attachment of an active certification.
    QByteArray readAttachment(const std::string& attachmentId);

    // {schema_version, certifications, certification_attachments}: every record
    // of the owner, deleted ones included, read in one savepoint.
    Json exportMetadata();
    // The wallet bundle ("Thalassix-Brevets"): the metadata with the stored
    // files as Base64, compact JSON of at most 100 MiB.
    std::string exportBundle();
    // Checks a wallet bundle whole, proves it on a database in memory, then
    // stores its files and replaces the owner's wallet rows in one savepoint.
    // Nothing is changed when a check fails.
    void restoreBundle(const std::string& text);
    // The same, with the new files left staged in `staged` for the caller to publish after its commit.
    void restoreBundle(const std::string& text, BrevetStagedFiles& staged);

    const std::string& ownerId() const noexcept { return ownerId_; }
    const QString& ownerFolder() const noexcept { return ownerFolder_; }

    // Replaces the rename used when a stored file takes its name (tests fail it on purpose).
    void setRename(Rename rename) { rename_ = std::move(rename); }

    // The seven certification fields checked, trimmed and in their fixed order.
    static Json validateCertificateFields(const Json& input);
    // The last component of a file name, trimmed; "invalid_filename" when empty,
    // "." or "..", over 255 characters or holding control characters.
    static std::string safeName(const std::string& name);

private:
    // Runs `block` inside a savepoint of its own ("brevet_" and 32 hex digits).
    template <typename Block>
    auto transaction(Block&& block) -> decltype(block());

    Json get(const char* table, const std::string& id);
    Json rows(const char* table, bool activeOnly = false);
    void insert(const char* table, const Json& row, bool upsert = false);
    void touchCertificate(const std::string& id, const std::string& now);
    // The read check of a stored file: its bytes, or "invalid_hash", "file_missing",
    // "file_corrupt", "file_unavailable".
    QByteArray readBlob(const Json& attachment);
    // Stores bytes under their digest through a verified temporary file.
    void writeBlob(const std::string& sha256, const QByteArray& bytes);
    // The verified temporary file of writeBlob in the owner's folder, beside its final name (its
    // name there); none when that name holds the content already.
    std::optional<QString> stageBlob(const ConfinedFolder& folder, const std::string& sha256, const QByteArray& bytes);
    // The shape check of one record list of a bundle; answers a copy.
    std::vector<Json> backupRows(const Json& value, const std::vector<std::string>& columns);
    // Replaces the owner's rows by these records, then checks covers and attachment counts.
    void installRows(const std::vector<Json>& certifications, const std::vector<Json>& attachments);

    sql::Database& db_;
    QString attachmentsFolder_;
    std::string ownerId_;
    QString ownerFolder_;
    // The logbook's folder, which holds the attachments folder: no stored file is read or written
    // through a link that leads out of it.
    QString dataRoot_;
    Rename rename_;
};

template <typename Block>
auto BrevetStore::transaction(Block&& block) -> decltype(block()) {
    std::string name = newUuid();
    std::erase(name, '-');
    // Rolled back to and released when the block throws; the failure passes on unchanged.
    sql::Savepoint savepoint(db_, "brevet_" + name);
    if constexpr (std::is_void_v<decltype(block())>) {
        block();
        savepoint.release();
    } else {
        auto result = block();
        savepoint.release();
        return result;
    }
}

}  // namespace thalassix
