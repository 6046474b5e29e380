#pragma once
// The file side of the certificate-file transfers: the verified stored file of
// an attachment for an upload, and a download collected slice by slice in a
// partial file under "wallet-transfers" beside the logbook until the complete,
// checked file takes its place among the stored files.

#include "core/json.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <cstdint>
#include <string>

namespace thalassix {

// The one attachment an operation works on: the four fields it uses, checked.
struct WalletFile {
    std::string id;
    std::string sha256;
    std::int64_t byteSize = 0;
    std::string mimeType;
};

// Largest slice appended at once.
inline constexpr std::int64_t kWalletFileSlice = 1048576;

class WalletFiles {
public:
    WalletFiles(QString dbPath, std::string ownerId);

    // `id` a UUID, `sha256` 64 lower-case hex digits, `byte_size` 1 to 20 MiB and a
    // known `mime_type`; otherwise "invalid_attachment".
    static WalletFile validate(const Json& row);

    // The bytes already downloaded into the partial file.
    std::int64_t received(const Json& row) const;
    // Adds one slice exactly at the end of the partial file, flushed to the disk.
    void append(const Json& row, std::int64_t offset, const QByteArray& bytes) const;
    // Turns the complete partial file into the verified stored file.
    void finish(const Json& row) const;
    // The verified bytes of the stored file.
    QByteArray read(const Json& row) const;
    // Whether read() would succeed.
    bool available(const Json& row) const;

    // "attachments/<sha256 of owner>" and "wallet-transfers" beside the logbook.
    const QString& root() const noexcept { return root_; }
    const QString& transfers() const noexcept { return transfers_; }
    QString original(const WalletFile& file) const;
    QString partial(const WalletFile& file) const;
    // The partial file's name in the transfers folder.
    static QString partialName(const WalletFile& file);

private:
    std::int64_t received(const WalletFile& file) const;
    QByteArray read(const WalletFile& file) const;
    bool available(const WalletFile& file) const;

    QString root_;
    QString transfers_;
    QString base_;  // the logbook's folder: nothing is read or written through a link that leads out of it
};

// Runs one operation of WalletFiles in a fresh worker, after checking that the
// logbook still belongs to `ownerId` ("account_changed") and that the owner id
// is a UUID ("invalid_account_binding"). `arguments` holds `row` and, for
// "append", `offset` and `bytes` (see jsonBytes). Answers: "available" a bool,
// "read" the bytes, "received" an integer, "append" and "finish" null; any other
// name fails with "invalid_operation".
QCoro::Task<Json> walletFileOperation(QString dbPath, std::string ownerId, std::string operation, Json arguments);

}  // namespace thalassix
