#include "sync/sync_database.h"

#include "core/errors.h"

namespace thalassix {

// Placeholder bodies until the push lands.
Json SyncDatabase::batch() { throw DataValidationException(QStringLiteral("invalid_operation")); }
std::vector<std::pair<std::string, std::string>> SyncDatabase::references(const Json&) const { return {}; }
void SyncDatabase::acknowledge(const Json&, const Json&) { throw DataValidationException(QStringLiteral("invalid_operation")); }
void SyncDatabase::retryRejected() {}
void SyncDatabase::preflightFailed(const std::string&, const std::string&) {}
Json SyncDatabase::walletAttachments() const { return Json::array(); }
void SyncDatabase::markWalletReady(const Json&, bool) {}

}  // namespace thalassix
