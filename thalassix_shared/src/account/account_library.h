#pragma once
// The account library: which logbook database belongs to which account.
//
// Every account gets its own logbook under "accounts/<owner id>/logbook.sqlite"
// in the data folder, stamped with its owner id. The logbook that lay on the
// device before accounts existed (the root database, "unassigned") can be taken
// over into one account's logbook, once. The library keeps its bookkeeping in
// a small database beside the root database (the root path + ".accounts").
//
// Every answer is an account binding map with exactly these keys, in order:
// path, owner_id (or null), email (or null), needs_assignment, legacy_available.

#include "core/json.h"
#include "core/sqlite.h"

#include <QString>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace thalassix {

class AccountLibrary {
public:
    // The points between the steps of a take-over at which a test can stop it.
    enum class TakeOverStep {
        Pending,  // the pending mark is committed, nothing is copied yet
        Copied,   // the account logbook holds the copy and the owner stamp; not yet claimed
    };
    using StepHook = std::function<void(TakeOverStep)>;

    // Opens (creating when missing) the library database beside `rootPath`.
    explicit AccountLibrary(const QString& rootPath);
    ~AccountLibrary();
    AccountLibrary(const AccountLibrary&) = delete;
    AccountLibrary& operator=(const AccountLibrary&) = delete;

    // The binding of the account bound last, or of the unassigned logbook when there is none.
    Json current();
    // The binding to use after a sign-in or at start.
    Json resolve(const std::string& ownerId, const std::string& email);
    // Binds the account, taking over the unassigned logbook when asked or when
    // this account's take-over is pending.
    Json select(const std::string& ownerId, const std::string& email, bool takeLegacy = false);
    // The binding of the unassigned logbook.
    Json legacy();
    void close();

    // Called between the steps of a take-over; a throwing hook stops it there.
    void setStepHook(StepHook hook) { stepHook_ = std::move(hook); }

    const QString& path() const noexcept { return path_; }
    const QString& directory() const noexcept { return directory_; }

private:
    std::optional<std::string> meta(const std::string& key);
    void set(const std::string& key, const std::string& value);
    void unset(const std::string& key);
    // The account's logbook path ("invalid_account_binding" unless the owner id is a UUID).
    QString logbookPath(const std::string& ownerId) const;
    Json binding(const std::string& ownerId, const std::string& email);
    Json legacyBinding(bool needsAssignment, bool available) const;
    bool hasLegacy();
    // The take-over of this owner failed while copying and waits for the user's choice.
    bool copyFailedFor(const std::string& ownerId);
    void markCopyFailed(const std::string& ownerId);
    void step(TakeOverStep s) const;
    sql::Database& db();

    QString path_;
    QString directory_;
    std::unique_ptr<sql::Database> db_;
    StepHook stepHook_;
};

// Runs one library operation ("current", "resolve", "select", "legacy") in a
// fresh worker; any other name fails with "invalid_operation".
QCoro::Task<Json> accountLibraryOperation(QString legacyPath, QString op, QString email, QString ownerId,
                                          bool takeLegacy = false);

}  // namespace thalassix
