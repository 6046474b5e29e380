#include "operations/sync_operations.h"

#include "core/errors.h"

namespace thalassix {

QCoro::Task<Json> syncOperation(QString, std::string, std::string, Json) {
    throw DataValidationException(QStringLiteral("invalid_operation"));
    co_return Json::object();
}

}  // namespace thalassix
