#pragma once
// The full backup of one account's data: the core logbook, the certification
// wallet and the places of the dive map in one "Thalassix-App" document with a
// checksum over its data. It is also the recovery copy written before an
// import, a restore or a conflict resolution. The restore also takes a core
// backup ("Thalassix") alone and hands it to the core store.

#include "core/store.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace thalassix {

// The wallet's or the map's bundle of the owner's records (defined with the backup).
class BackupBundle;

class AppBackup {
public:
    static constexpr std::int64_t kMaxBytes = 157286400;  // 150 MiB of UTF-8
    static constexpr std::int64_t kVersion = 2;

    // Over an open store and its database file's path. On a logbook that
    // belongs to an account it builds the map store first (which checks the
    // owner, "invalid_account_binding") and then the wallet store over the
    // folder "attachments" beside the database file.
    AppBackup(DiveStore& store, const QString& path);
    ~AppBackup();

    const std::optional<std::string>& ownerId() const noexcept { return ownerId_; }

    // The full backup text, read in one store transaction ("backup_too_large"
    // beyond the size bound, the same bound the restore applies to its input).
    std::string exportBackup();
    // The same text without the bound, written on to `out`: the recovery copy is the app's own
    // safety copy, not an input, and refusing it would lock a logbook past the bound out of every
    // restore.
    void recoveryCopy(BackupSink& out);
    // Replaces the core data, the wallet and the places from a full backup of
    // version 1 or 2, or the core data alone from a core backup. Every check
    // runs before anything is written; a failure changes nothing. Every text the
    // export wrote is taken back; a text that would leave a logbook whose full
    // backup passes the bound is refused ("backup_too_large") before the commit. The text is
    // freed as soon as it is read, before the checks and the rest of the restore run.
    void restore(std::string text);
    // "backup_too_large" unless the full backup of the logbook as it now stands fits the
    // bound. An import calls it before its commit, so that it never grows a logbook past
    // what the export can write.
    void requireExportFits();

private:
    void write(BackupSink& out, bool bounded);
    // requireExportFits, with the wallet bundle taken as `walletBytes` long when given instead of
    // written: a restore checks before its commit, while the restored wallet's files still wait
    // under temporary names, and the restored wallet writes its bundle as the restore read it.
    void requireFit(std::optional<std::int64_t> walletBytes);
    Json document(std::string createdAt, std::string sha, Json data) const;

    DiveStore& store_;
    std::optional<std::string> ownerId_;
    std::unique_ptr<BackupBundle> wallet_;
    std::unique_ptr<BackupBundle> places_;
};

// The full backup as it stands, written and flushed as "recovery/<prefix><µs>.json"
// beside the database before an import, a restore or a conflict resolution changes anything.
void writeFullBackupCopy(DiveStore& store, const QString& dbPath, const QString& prefix);

// The restore as the logbook's operation runs it, in one store transaction: the recovery copy
// "before-restore-" first, then the restore of `text`. The copy stays when the restore fails.
void restoreAfterRecoveryCopy(DiveStore& store, const QString& dbPath, std::string text);

// The import as the logbook's operation runs it, in one store transaction: the recovery copy
// "before-import-" first, then the commit of `plan`. A logbook that it would grow past what a
// backup carries is refused with "logbook_full", as every other change that would is.
void importAfterRecoveryCopy(DiveStore& store, const QString& dbPath, const Json& plan);

}  // namespace thalassix
