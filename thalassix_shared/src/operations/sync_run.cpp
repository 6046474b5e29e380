#include "operations/sync_run.h"

#include "account/account_gateway.h"
#include "core/errors.h"
#include "operations/sync_operations.h"
#include "wallet/wallet_transfer.h"

#include <QUrl>

namespace thalassix {

namespace {

// A run pushes at most this many batches, then goes on to the pull.
constexpr int kPushBatchLimit = 1000;
// A run asks for at most this many pull pages; the cursor reset counts as one.
constexpr int kPullRequestLimit = 2000;

[[noreturn]] void invalidResponse() { throw DataValidationException(QStringLiteral("sync_response_invalid")); }

// The `operations` list of a push batch.
const Json& operationsOf(const Json& batch) {
    if (!batch.is_object()) invalidResponse();
    const auto found = batch.find("operations");
    if (found == batch.end() || !found->is_array()) invalidResponse();
    return *found;
}

bool isCertificationBatch(const Json& operations) {
    if (operations.empty()) return false;
    const Json& first = operations.front();
    if (!first.is_object()) return false;
    const auto type = first.find("entity_type");
    return type != first.end() && *type == "certification";
}

// A cursor as one query component: unreserved characters stay, a space becomes
// "+", everything else is percent-encoded as UTF-8 (so "+" and "&" travel as
// "%2B" and "%26").
QString encodeQueryComponent(const std::string& text) {
    QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(text));
    encoded.replace("%20", "+");
    return QString::fromLatin1(encoded);
}

QString pullPath(const std::optional<std::string>& cursor) {
    QString path = QStringLiteral("/sync/pull?protocol_version=3&limit=100");
    if (cursor && !cursor->empty()) path += QStringLiteral("&cursor=") + encodeQueryComponent(*cursor);
    return path;
}

// The certification changes of a pulled page.
Json certificationChanges(const Json& changes) {
    Json found = Json::array();
    for (const Json& change : changes)
        if (change.is_object() && change.contains("entity_type") && change["entity_type"] == "certification")
            found.push_back(change);
    return found;
}

}  // namespace

CoreSync::CoreSync(QString dbPath, std::string ownerId, std::shared_ptr<NativeAccountGateway> gateway,
                   std::function<bool()> isCurrent)
    : dbPath_(std::move(dbPath)),
      ownerId_(std::move(ownerId)),
      gateway_(std::move(gateway)),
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

void CoreSync::report(const Json& status) {
    check();
    if (progress_ && status.is_object()) progress_(status);
}

QCoro::Task<void> CoreSync::run(bool manual) {
    check();
    WalletTransfer transfer(
        dbPath_, ownerId_, *gateway_, *gateway_, [this] { check(); },
        [this](std::string op, Json args) { return local(std::move(op), std::move(args)); });

    if (manual) co_await local("retry");

    co_await push(transfer);
    co_await pull(transfer);
}

QCoro::Task<void> CoreSync::push(WalletTransfer& transfer) {
    for (int taken = 0; taken < kPushBatchLimit; ++taken) {
        Json batch = co_await local("batch");
        if (operationsOf(batch).empty()) co_return;
        if (isCertificationBatch(operationsOf(batch))) {
            // Only the operations whose files are on the service travel.
            batch = co_await transfer.prepare(std::move(batch));
            if (operationsOf(batch).empty()) continue;
        }
        Json response = co_await request(QStringLiteral("POST"), QStringLiteral("/sync/push"), batch);
        // Named, not built inside the co_await: g++ 12 cannot keep such temporaries in the frame.
        Json acknowledged = Json::object();
        acknowledged["batch"] = std::move(batch);
        acknowledged["response"] = std::move(response);
        // The acknowledgement answers the status after it: the pending count falls batch by batch.
        const Json status = co_await local("ack", std::move(acknowledged));
        report(status);
    }
}

QCoro::Task<void> CoreSync::pull(WalletTransfer& transfer) {
    const Json begun = co_await local("begin_pull");
    std::optional<std::string> cursor;
    if (begun.is_object() && begun.contains("cursor") && begun["cursor"].is_string())
        cursor = begun["cursor"].get<std::string>();

    bool reset = false;
    for (int requests = 0; requests < kPullRequestLimit; ++requests) {
        Json page;
        bool invalidCursor = false;
        try {
            page = co_await request(QStringLiteral("GET"), pullPath(cursor));
        } catch (const DataValidationException& e) {
            // The service forgot the cursor: start over once, from the beginning.
            if (e.code() != QLatin1String("invalid_cursor") || reset) throw;
            invalidCursor = true;
        }
        if (invalidCursor) {
            co_await local("reset_cursor");
            reset = true;
            cursor.reset();
            continue;
        }

        co_await local("stage", page);
        const Json changes = page.is_object() && page.contains("changes") && page["changes"].is_array()
                                 ? page["changes"]
                                 : Json::array();
        const Json certifications = certificationChanges(changes);
        if (!certifications.empty()) co_await transfer.downloadRecords(certifications);

        if (!page.is_object() || !page.contains("next_cursor") || !page["next_cursor"].is_string()) invalidResponse();
        std::string next = page["next_cursor"].get<std::string>();

        if (page.contains("has_more") && page["has_more"] == false) {
            co_await transfer.repairMissing();
            Json finish = Json::object();
            finish["cursor"] = next;
            const Json status = co_await local("finish", std::move(finish));
            report(status);
            co_await walletLimits();
            co_return;
        }
        // A page that is not the last must move the cursor and bring something.
        if ((cursor && *cursor == next) || changes.empty()) invalidResponse();
        cursor = std::move(next);
    }
    throw DataValidationException(QStringLiteral("sync_too_many_pages"));
}

QCoro::Task<void> CoreSync::walletLimits() {
    try {
        const Json answer = co_await request(QStringLiteral("GET"), QStringLiteral("/wallet/limits"));
        co_await local("wallet_limits", answer);
    } catch (const DataValidationException& e) {
        // The limits are a nicety: only a dropped session ends the run here.
        if (e.code() == QLatin1String("account_changed")) throw;
    }
}

}  // namespace thalassix
