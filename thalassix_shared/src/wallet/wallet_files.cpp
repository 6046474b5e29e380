/*
 * Keeps one owner's certificate files on disk and checks them on the way in and out. A download
 * grows as a partial file in the transfers folder; finish() then compares its size, digest and
 * detected type and moves it, named by its digest, into the owner's folder. Calls that take a JSON
 * row first turn it into a WalletFile through validate(), and folders are reached through
 * ConfinedFolder handles bound to base_. No progress is held in memory: the length of the partial
 * file is the resume point. walletFileOperation() picks one of these methods by name and runs it
 * in a worker.
 */
#include "wallet/wallet_files.h"
#include "core/json.h"

#include "core/confined_path.h"
#include "core/errors.h"
#include "core/json_bytes.h"
#include "core/owner.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "core/worker.h"
#include "wallet/attachment_checks.h"
#include "wallet/brevet_store.h"
#include "wallet/brevet_store_detail.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <optional>

namespace thalassix {
namespace {

// Raises a refusal that callers tell apart by its code; disk trouble is raised as StorageError
// instead, so the two can be handled differently.
[[noreturn]] void fail(const char* code) { throw DataValidationException(QString::fromLatin1(code)); }

// Upper-case digits are refused because the digest is compared as text with sha256Hex() and also
// forms the file names.
bool isDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Asks for one byte more than expected: a file that has grown since its size was taken comes back
// as size + 1 bytes and fails the caller's length comparison.
QByteArray readWhole(const ConfinedFolder& folder, const QString& name, std::int64_t size) {
    QFile file;
    if (!folder.open(file, name, QIODevice::ReadOnly))
        throw StorageError("cannot open " + folder.filePath(name).toStdString());
    const QByteArray bytes = file.read(size + 1);
    if (file.error() != QFileDevice::NoError) throw StorageError("cannot read " + folder.filePath(name).toStdString());
    return bytes;
}

// Cuts the partial file back to nothing, so the next run downloads the file from the start.
void emptyFile(const ConfinedFolder& folder, const QString& name) {
    QFile file;
    if (!folder.open(file, name, QIODevice::WriteOnly | QIODevice::Truncate) || !flushToDisk(file))
        throw StorageError("cannot empty " + folder.filePath(name).toStdString());
}

// What of `file` has arrived in the opened transfers folder.
std::int64_t receivedIn(const ConfinedFolder& transfers, const QString& name, const WalletFile& file) {
    qint64 size = 0;
    switch (transfers.kindOf(name, &size)) {
    case ConfinedFolder::Kind::None:
        return 0;
    case ConfinedFolder::Kind::File:
        // A partial file longer than the record allows cannot be a beginning of that file, so it
        // is refused instead of being counted as progress.
        if (size > file.byteSize) fail("file_corrupt");
        return size;
    default:
        fail("file_corrupt");
    }
}

std::int64_t integerArgument(const Json& arguments, const char* key) {
    const Json& value = jsonMember(arguments, key);
    // The upper limit also covers unsigned JSON numbers, so the cast below cannot wrap to a
    // negative offset.
    if (!isIntegerIn(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()))
        throw FormatError(QStringLiteral("invalid_arguments"));
    return value.is_number_unsigned() ? std::int64_t(value.get<std::uint64_t>()) : value.get<std::int64_t>();
}

}  // namespace

// Both folders are derived from the logbook's own location: a logbook in /data gives the base
// /data and the transfers folder /data/wallet-transfers. The partial files are not split by owner;
// their names keep them apart.
WalletFiles::WalletFiles(QString dbPath, std::string ownerId) {
    const QDir folder = QFileInfo(dbPath).absoluteDir();
    base_ = QDir::cleanPath(folder.absolutePath());
    root_ = brevetOwnerFolder(folder.filePath(QStringLiteral("attachments")), ownerId);
    transfers_ = QDir::cleanPath(folder.filePath(QStringLiteral("wallet-transfers")));
}

WalletFile WalletFiles::validate(const Json& row) {
    const Json& id = jsonMember(row, "id");
    const Json& sha = jsonMember(row, "sha256");
    const Json& size = jsonMember(row, "byte_size");
    const Json& mime = jsonMember(row, "mime_type");
    // The order within each pair matters: the type is tested before get<std::string>(), which
    // throws a JSON error of its own on another type instead of leading to "invalid_attachment".
    const bool valid =
        id.is_string() && isValidUuid(id.get<std::string>()) && sha.is_string() && isDigest(sha.get<std::string>()) &&
        isIntegerIn(size, 1, kBrevetMaxFileBytes) && mime.is_string() &&
        std::find(kBrevetMimeTypes.begin(), kBrevetMimeTypes.end(), mime.get<std::string>()) != kBrevetMimeTypes.end();
    if (!valid) fail("invalid_attachment");
    return WalletFile{id.get<std::string>(), sha.get<std::string>(),
                      size.is_number_unsigned() ? std::int64_t(size.get<std::uint64_t>()) : size.get<std::int64_t>(),
                      mime.get<std::string>()};
}

QString WalletFiles::original(const WalletFile& file) const { return brevetBlobPath(root_, file.sha256); }

QString WalletFiles::partial(const WalletFile& file) const { return transfers_ + u'/' + partialName(file); }

// Id and digest are both in the name, so a record whose content changes under the same id starts a
// new partial file instead of continuing the old bytes.
QString WalletFiles::partialName(const WalletFile& file) {
    return QString::fromStdString(file.id + '-' + file.sha256) + QStringLiteral(".partial");
}

std::int64_t WalletFiles::received(const Json& row) const { return received(validate(row)); }

std::int64_t WalletFiles::received(const WalletFile& file) const {
    // The transfers folder itself must not lead out of the logbook's folder.
    if (!ConfinedFolder::exists(transfers_, base_)) {
        // A folder that does not exist yet means that nothing has arrived; a link in its place is
        // an error and must not pass for an empty download.
        if (isLink(QFileInfo(transfers_))) fail(kInvalidDataPath);
        return 0;
    }
    const ConfinedFolder transfers(transfers_, base_, false);
    return receivedIn(transfers, partialName(file), file);
}

void WalletFiles::append(const Json& row, std::int64_t offset, const QByteArray& bytes) const {
    const WalletFile file = validate(row);
    const std::int64_t length = bytes.size();
    // Subtracting on the right avoids an overflow of offset + length. With a byte size of 1000 and
    // a slice of 300, the offset may be at most 700. A negative offset passes here but fails the
    // comparison with the received length below.
    if (length < 1 || length > kWalletFileSlice || offset > file.byteSize - length) fail("file_corrupt");
    // The folder is opened once without following a link; the slice is checked against and written
    // to the file of that handle, so a link swapped in meanwhile is never followed.
    const ConfinedFolder transfers(transfers_, base_, true);
    const QString name = partialName(file);
    if (offset != receivedIn(transfers, name, file)) fail("upload_offset");

    QFile out;
    if (!transfers.open(out, name, QIODevice::WriteOnly | QIODevice::Append))
        throw StorageError("cannot open " + transfers.filePath(name).toStdString());
    // Append mode writes at the end whatever the offset says, so the length is compared again on
    // the opened file in case it grew after the first look.
    if (out.size() != offset) fail("upload_offset");
    // The flush is part of success, because a later run takes the file's length as proof of what
    // has arrived.
    if (out.write(bytes) != length || !flushToDisk(out)) {
        // A slice lands whole or not at all, so the next run continues at a clean end.
        out.resize(offset);
        throw StorageError("cannot write " + transfers.filePath(name).toStdString());
    }
}

QByteArray WalletFiles::read(const Json& row) const { return read(validate(row)); }

// "file_missing" means that nothing usable is in place, "file_corrupt" that something is there but
// does not match the record. The size is compared before reading, so a file of the wrong length is
// refused without being loaded or hashed.
QByteArray WalletFiles::read(const WalletFile& file) const {
    // A stored file that is a link, or that a link on its way leads to, counts as missing.
    if (!ConfinedFolder::exists(root_, base_)) fail("file_missing");
    std::optional<ConfinedFolder> stored;
    try {
        stored.emplace(root_, base_, false);
    } catch (const DataValidationException&) {
        fail("file_missing");
    }
    const QString name = QString::fromStdString(file.sha256) + QStringLiteral(".blob");
    qint64 size = -1;
    const ConfinedFolder::Kind kind = stored->kindOf(name, &size);
    if (kind == ConfinedFolder::Kind::None || kind == ConfinedFolder::Kind::Link) fail("file_missing");
    if (kind != ConfinedFolder::Kind::File || size != file.byteSize) fail("file_corrupt");
    const QByteArray bytes = readWhole(*stored, name, file.byteSize);
    if (bytes.size() != file.byteSize || sha256Hex(bytes) != file.sha256) fail("file_corrupt");
    return bytes;
}

bool WalletFiles::available(const Json& row) const { return available(validate(row)); }

// Costs as much as read(), since the whole file is loaded and hashed. A file that cannot be read
// counts as unavailable too, so the caller sees false instead of an error.
bool WalletFiles::available(const WalletFile& file) const {
    try {
        read(file);
        return true;
    } catch (const DataValidationException&) {
        return false;
    } catch (const StorageError&) {
        return false;
    }
}

// Checks everything while the bytes are still in the transfers folder, so the stored name is not
// touched until size, digest and type agree. An incomplete partial file is kept for resuming.
void WalletFiles::finish(const Json& row) const {
    const WalletFile file = validate(row);
    const ConfinedFolder transfers(transfers_, base_, true);
    const QString source = partialName(file);
    if (receivedIn(transfers, source, file) != file.byteSize) fail("file_missing");
    const QByteArray bytes = readWhole(transfers, source, file.byteSize);
    // Refused bytes leave an empty partial file: the next run fetches the file afresh.
    if (bytes.size() != file.byteSize || sha256Hex(bytes) != file.sha256) {
        emptyFile(transfers, source);
        fail("file_checksum");
    }
    std::string mime;
    try {
        // An exception leaves `mime` empty, and unrecognised content then goes through the same
        // comparison as content of the wrong type.
        mime = detectBrevetMime(bytes);
    } catch (const BrevetException&) {}
    if (mime != file.mimeType) {
        emptyFile(transfers, source);
        fail("file_format");
    }

    const ConfinedFolder stored(root_, base_, true);
    // Stored files are named by digest alone, so another record with the same content may already
    // have supplied this one. The partial file is then surplus.
    if (available(file)) {
        transfers.remove(source);
        return;
    }
    const QString target = QString::fromStdString(file.sha256) + QStringLiteral(".blob");
    QString aside;
    // Whatever holds the name here has just failed available(). It is renamed, not overwritten, so
    // that it can be put back if the move fails; the fresh UUID keeps earlier damaged copies from
    // being replaced.
    if (const ConfinedFolder::Kind kind = stored.kindOf(target); kind != ConfinedFolder::Kind::None) {
        if (kind == ConfinedFolder::Kind::Link) fail("file_corrupt");
        aside = target + u'.' + QString::fromStdString(newUuid()) + QStringLiteral(".damaged");
        if (!stored.rename(target, aside))
            throw StorageError("cannot move aside " + stored.filePath(target).toStdString());
    }
    if (!transfers.moveTo(source, stored, target)) {
        // The old file goes back only while the name is free, so it cannot displace something that
        // arrived there meanwhile.
        if (!aside.isEmpty() && stored.kindOf(target) == ConfinedFolder::Kind::None) stored.rename(aside, target);
        throw StorageError("cannot install " + stored.filePath(target).toStdString());
    }
    // Verifies the file again at its final place; a mismatch throws, so the caller does not report
    // it as ready.
    read(file);
}

QCoro::Task<Json> walletFileOperation(QString dbPath, std::string ownerId, std::string operation, Json arguments) {
    // The closure owns its copies because it runs in a worker, apart from the caller's parameters.
    auto work = [dbPath = std::move(dbPath), ownerId = std::move(ownerId), operation = std::move(operation),
                 arguments = std::move(arguments)]() -> Json {
        {
            // Only for the owner check; closed before any file is touched, also when the check fails.
            sql::Database db(dbPath, sql::OpenMode::ReadOnly);
            require(databaseOwner(db) == ownerId, "account_changed");
        }
        require(isValidUuid(ownerId), "invalid_account_binding");
        const WalletFiles files(dbPath, ownerId);
        const Json row = jsonMember(arguments, "row");
        if (operation == "available") return Json(files.available(row));
        if (operation == "read") return jsonBytes(files.read(row));
        if (operation == "received") return Json(files.received(row));
        if (operation == "append") {
            files.append(row, integerArgument(arguments, "offset"), bytesOf(jsonMember(arguments, "bytes")));
            return Json();
        }
        if (operation == "finish") {
            files.finish(row);
            return Json();
        }
        fail("invalid_operation");
    };
    co_return co_await runInWorker(std::move(work));
}

}  // namespace thalassix
