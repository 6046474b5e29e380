#pragma once
// One bound sync session: one account, one logbook, one gateway. A run pushes
// the outbox in batches, then pulls the service's changes page by page, and
// moves certificate files on the way. Every step is wrapped in a currency
// check, so a session that was dropped stops at its next step with
// "account_changed".

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace thalassix {

class NativeAccountGateway;
class WalletTransfer;

class CoreSync {
public:
    CoreSync(QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
             std::function<bool()> isCurrent);
    virtual ~CoreSync();

    const QString& dbPath() const { return dbPath_; }
    const std::string& ownerId() const { return ownerId_; }
    const std::shared_ptr<NativeAccountGateway>& gateway() const { return gateway_; }

    // "account_changed" unless the session is still the coordinator's.
    void check() const;
    // The service's JSON answer to an authorised request under "/sync/", "/wallet/" or "/social/".
    virtual QCoro::Task<Json> request(QString method, QString path, std::optional<Json> body = std::nullopt);
    // One sync operation on the session's logbook.
    virtual QCoro::Task<Json> local(std::string op, Json args = Json::object());
    // One full synchronisation; fails with the first failure.
    virtual QCoro::Task<void> run(bool manual);

    // Receives the status fields of the logbook (those of the sync operation
    // "status") after each confirmed push batch and after the pulled records
    // were applied, so a long run can show its progress.
    using Progress = std::function<void(const Json& status)>;
    void setProgress(Progress progress) { progress_ = std::move(progress); }

protected:
    // Hands a fresh status to the progress listener; a failing listener fails the run.
    void report(const Json& status);

private:
    // Up to 1000 push batches, the certification ones after their file uploads.
    QCoro::Task<void> push(WalletTransfer& transfer);
    // The pages from the stored cursor to the last one, then the apply and the wallet limits.
    QCoro::Task<void> pull(WalletTransfer& transfer);
    // Refreshes the stored wallet limits; only "account_changed" fails the run.
    QCoro::Task<void> walletLimits();

    QString dbPath_;
    std::string ownerId_;
    std::shared_ptr<NativeAccountGateway> gateway_;
    std::function<bool()> isCurrent_;
    Progress progress_;
};

}  // namespace thalassix
