#include "operations/sync_run.h"

#include "account/account_gateway.h"
#include "core/errors.h"
#include "operations/sync_operations.h"

namespace thalassix {

CoreSync::CoreSync(QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
                   std::function<bool()> isCurrent)
    : dbPath_(std::move(dbPath)), ownerId_(std::move(ownerId)), gateway_(std::move(gateway)),
      isCurrent_(std::move(isCurrent)) {}

CoreSync::~CoreSync() = default;

void CoreSync::check() const {
    if (!isCurrent_ || !isCurrent_()) throw DataValidationException(QStringLiteral("account_changed"));
}

QCoro::Task<Json> CoreSync::request(QString method, QString path, std::optional<Json> body) {
    check();
    Json answer = co_await gateway_->syncRequest(QString::fromStdString(ownerId_), method, path, std::move(body));
    check();
    co_return answer;
}

QCoro::Task<Json> CoreSync::local(std::string op, Json args) {
    check();
    Json answer = co_await syncOperation(dbPath_, ownerId_, std::move(op), std::move(args));
    check();
    co_return answer;
}

QCoro::Task<void> CoreSync::run(bool) {
    check();
    co_return;
}

}  // namespace thalassix
