#pragma once
// The pending social change: one change for the service (an invitation and its
// answers, a removal, a block, a share, the display name) as method, route and
// JSON body with a fresh operation id, kept in the logbook before it is sent
// and removed only once the service has answered it definitively.

#include "core/json.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <string>

namespace thalassix {

// Largest body of a change, in UTF-8 bytes.
inline constexpr std::size_t kSocialBodyLimit = 8192;

struct SocialIntent {
    QString operationId;   // a UUID; new ones are random version-4 UUIDs in lower case
    QString method;        // "PUT", "POST" or "DELETE"
    QString route;         // below the service's API root, e.g. "/social/profile"
    std::string bodyJson;  // compact JSON object whose first member is the operation id

    // A new change with a fresh operation id put in front of `body`'s members.
    // `body` must be an object without "operation_id"; fails with "invalid_operation".
    static SocialIntent create(const QString& method, const QString& route, const Json& body = Json::object());
    // Fails with "invalid_operation" unless the id, the method and route pair and the body keep the rules.
    void validate() const;
    // The body decoded.
    Json body() const;
    // {operation_id, method, route, body_json}: the store's form.
    Json encode() const;
    // Takes the four texts of an encoded change and validates them ("invalid_operation").
    static SocialIntent decode(const Json& encoded);

    bool operator==(const SocialIntent&) const = default;
};

// Where the client keeps its one pending change. Every call may fail with a
// DataValidationException (or a StorageError).
class SocialPendingStore {
public:
    virtual ~SocialPendingStore() = default;
    // The stored change of the owner, or none.
    virtual QCoro::Task<std::optional<SocialIntent>> read() = 0;
    // Stores the change; "social_operation_pending" when one is stored already.
    virtual QCoro::Task<void> reserve(SocialIntent intent) = 0;
    // Deletes the owner's stored change if it has this operation id.
    virtual QCoro::Task<void> remove(QString operationId) = 0;
};

// The store in the table `social_pending_intent` of the account's logbook
// database. Every call runs in a fresh worker with its own connection, after
// checking that the file exists and belongs to the owner ("invalid_account_binding").
// A stored row that no longer validates is removed when met and reported once
// with "invalid_operation".
class SqliteSocialPendingStore final : public SocialPendingStore {
public:
    SqliteSocialPendingStore(QString dbPath, QString ownerId);

    QCoro::Task<std::optional<SocialIntent>> read() override;
    QCoro::Task<void> reserve(SocialIntent intent) override;
    QCoro::Task<void> remove(QString operationId) override;

    const QString& dbPath() const noexcept { return dbPath_; }
    const QString& ownerId() const noexcept { return ownerId_; }

private:
    QString dbPath_;
    QString ownerId_;
};

// One store operation in a fresh worker: "read" answers the row (null when
// none), "reserve" takes an encoded change, "remove" {operation_id}; any other
// name fails with "invalid_operation".
QCoro::Task<Json> socialPendingOperation(QString dbPath, QString ownerId, std::string operation,
                                         Json arguments = Json::object());

}  // namespace thalassix
