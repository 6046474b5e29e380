#include "wallet/wallet_transfer.h"

#include "account/account_gateway.h"

namespace thalassix {

WalletTransfer::WalletTransfer(QString dbPath, std::string ownerId, SyncAccountGateway& json,
                               WalletAccountGateway& bytes, Check check, Local local)
    : dbPath_(std::move(dbPath)), ownerId_(std::move(ownerId)), json_(json), bytes_(bytes),
      check_(std::move(check)), local_(std::move(local)) {}

// Until files travel, the transfer has nothing to do.
QCoro::Task<Json> WalletTransfer::prepare(Json batch) { co_return batch; }
QCoro::Task<void> WalletTransfer::downloadRecords(Json) { co_return; }
QCoro::Task<void> WalletTransfer::repairMissing() { co_return; }

}  // namespace thalassix
