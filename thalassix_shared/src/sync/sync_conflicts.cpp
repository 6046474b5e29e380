#include "sync/sync_database.h"

#include "core/errors.h"

namespace thalassix {

// Placeholder bodies until conflict resolution lands.
Json SyncDatabase::status() const { throw DataValidationException(QStringLiteral("invalid_operation")); }
void SyncDatabase::resolve(const std::string&, const std::string&, bool, const std::string&) {
    throw DataValidationException(QStringLiteral("invalid_operation"));
}

}  // namespace thalassix
