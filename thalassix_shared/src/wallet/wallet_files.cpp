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

namespace thalassix {
namespace {

[[noreturn]] void fail(const char* code) { throw DataValidationException(QString::fromLatin1(code)); }

bool isDigest(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether anything is at `path`, a dangling link included.
bool occupied(const QString& path) { return present(QFileInfo(path)); }

// One rename in the file system; the target must not exist.
bool moveFile(const QString& from, const QString& to) {
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

QByteArray readWhole(const QString& path, std::int64_t size) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StorageError("cannot open " + path.toStdString());
    const QByteArray bytes = file.read(size + 1);
    if (file.error() != QFileDevice::NoError) throw StorageError("cannot read " + path.toStdString());
    return bytes;
}

// Cuts the partial file back to nothing, so the next run downloads the file from the start.
void emptyFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || !flushToDisk(file))
        throw StorageError("cannot empty " + path.toStdString());
}

std::int64_t integerArgument(const Json& arguments, const char* key) {
    const Json& value = jsonMember(arguments, key);
    if (!isIntegerIn(value, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()))
        throw FormatError(QStringLiteral("invalid_arguments"));
    return value.is_number_unsigned() ? std::int64_t(value.get<std::uint64_t>()) : value.get<std::int64_t>();
}

}  // namespace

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

QString WalletFiles::partial(const WalletFile& file) const {
    return transfers_ + u'/' + QString::fromStdString(file.id + '-' + file.sha256) + QStringLiteral(".partial");
}

std::int64_t WalletFiles::received(const Json& row) const { return received(validate(row)); }

std::int64_t WalletFiles::received(const WalletFile& file) const {
    const QString path = partial(file);
    const QFileInfo info(path);
    if (isLink(info)) fail("file_corrupt");
    // The transfers folder itself must not lead out of the logbook's folder.
    requireContainedPath(path, base_);
    if (!info.exists()) return 0;
    if (!info.isFile() || info.size() > file.byteSize) fail("file_corrupt");
    return info.size();
}

void WalletFiles::append(const Json& row, std::int64_t offset, const QByteArray& bytes) const {
    const WalletFile file = validate(row);
    const std::int64_t length = bytes.size();
    if (length < 1 || length > kWalletFileSlice || offset > file.byteSize - length) fail("file_corrupt");
    makeContainedFolder(transfers_, base_);
    if (offset != received(file)) fail("upload_offset");

    const QString path = partial(file);
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Append)) throw StorageError("cannot open " + path.toStdString());
    if (out.write(bytes) != length || !flushToDisk(out)) {
        // A slice lands whole or not at all, so the next run continues at a clean end.
        out.resize(offset);
        throw StorageError("cannot write " + path.toStdString());
    }
}

QByteArray WalletFiles::read(const Json& row) const { return read(validate(row)); }

QByteArray WalletFiles::read(const WalletFile& file) const {
    const QString path = original(file);
    const QFileInfo info(path);
    // A stored file that is a link, or that a link on its way leads to, counts as missing.
    if (!isContainedPath(path, base_) || !info.exists()) fail("file_missing");
    if (!info.isFile() || info.size() != file.byteSize) fail("file_corrupt");
    const QByteArray bytes = readWhole(path, file.byteSize);
    if (bytes.size() != file.byteSize || sha256Hex(bytes) != file.sha256) fail("file_corrupt");
    return bytes;
}

bool WalletFiles::available(const Json& row) const { return available(validate(row)); }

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

void WalletFiles::finish(const Json& row) const {
    const WalletFile file = validate(row);
    if (received(file) != file.byteSize) fail("file_missing");
    const QString source = partial(file);
    const QByteArray bytes = readWhole(source, file.byteSize);
    // Refused bytes leave an empty partial file: the next run fetches the file afresh.
    if (bytes.size() != file.byteSize || sha256Hex(bytes) != file.sha256) {
        emptyFile(source);
        fail("file_checksum");
    }
    std::string mime;
    try {
        mime = detectBrevetMime(bytes);
    } catch (const BrevetException&) {}
    if (mime != file.mimeType) {
        emptyFile(source);
        fail("file_format");
    }

    makeContainedFolder(root_, base_);
    if (available(file)) {
        QFile::remove(source);
        return;
    }
    const QString target = original(file);
    QString aside;
    if (occupied(target)) {
        if (isLink(QFileInfo(target))) fail("file_corrupt");
        aside = target + u'.' + QString::fromStdString(newUuid()) + QStringLiteral(".damaged");
        if (!moveFile(target, aside)) throw StorageError("cannot move aside " + target.toStdString());
    }
    if (!moveFile(source, target)) {
        if (!aside.isEmpty() && !occupied(target)) moveFile(aside, target);
        throw StorageError("cannot install " + target.toStdString());
    }
    read(file);
}

QCoro::Task<Json> walletFileOperation(QString dbPath, std::string ownerId, std::string operation, Json arguments) {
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
