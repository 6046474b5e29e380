#pragma once
// The door to the service's account functions, and the signed-in state that
// survives restarts: the cached session record in the secure store and the
// signed-out marker file.

#include "account/async_lock.h"
#include "account/authorised_requests.h"
#include "account/service_transport.h"
#include "core/json.h"

#include "secure_store/session_vault.h"

#include <QFuture>
#include <QString>
#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace thalassix {

// The signed-in account as the shell sees it.
struct AccountSession {
    QString email;
    QString id;  // the owner id; names the account's logbook folder

    bool operator==(const AccountSession&) const = default;
};

using OptionalSession = std::optional<AccountSession>;

// The interfaces a gateway may implement; the shell asks with dynamic_cast.
class AccountGateway {
public:
    virtual ~AccountGateway() = default;
    virtual QCoro::Task<OptionalSession> load() = 0;
    virtual QCoro::Task<AccountSession> signIn(QString email, QString password) = 0;
    virtual QCoro::Task<void> signOut() = 0;
};

class RegistrationAccountGateway {
public:
    virtual ~RegistrationAccountGateway() = default;
    // `register` is a keyword in C++, hence the longer name.
    virtual QCoro::Task<AccountSession> registerAccount(QString email, QString password) = 0;
    virtual QCoro::Task<AccountSession> changePassword(QString email, QString currentPassword, QString newPassword) = 0;
};

class RefreshableAccountGateway {
public:
    virtual ~RefreshableAccountGateway() = default;
    virtual QCoro::Task<OptionalSession> refresh() = 0;
};

class SyncAccountGateway {
public:
    virtual ~SyncAccountGateway() = default;
    virtual QCoro::Task<Json> syncRequest(QString ownerId, QString method, QString path,
                                          std::optional<Json> body = std::nullopt) = 0;
};

class WalletAccountGateway {
public:
    virtual ~WalletAccountGateway() = default;
    virtual QCoro::Task<WalletResponse> walletBytes(QString ownerId, QString method, QString path,
                                                    WalletRequestOptions options = {}) = 0;
};

// The signed-out marker: while it exists, no cached session is used.
class LogoutMarker {
public:
    virtual ~LogoutMarker() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual bool isLocked() const = 0;
};

// The marker as the file "account-logout-<platform>.block" in the per-user
// application-support folder (also when the logbooks lie elsewhere), holding
// "signed_out". Only its existence counts. The folder is asked for anew at
// every operation.
class FileLogoutMarker : public LogoutMarker {
public:
    using FolderFunction = std::function<QString()>;

    explicit FileLogoutMarker(QString platform = QStringLiteral("windows"), FolderFunction folder = {});

    void lock() override;    // throws StorageError when the file cannot be written
    void unlock() override;  // throws StorageError when the file cannot be removed
    bool isLocked() const override;

    QString filePath() const;

private:
    QString platform_;
    FolderFunction folder_;
};

// The per-user application-support folder (QStandardPaths::AppDataLocation).
QString applicationSupportFolder();

// The service gateway: sign-in, registration, password change, single-flight
// token refresh, sign-out, and the authorised requests of the sync, wallet and
// buddies code.
class NativeAccountGateway final : public AccountGateway,
                                   public RegistrationAccountGateway,
                                   public RefreshableAccountGateway,
                                   public SyncAccountGateway,
                                   public WalletAccountGateway {
public:
    // Replaceable parts; anything left empty gets the desktop's default (the OS
    // keyring entry "thalassix.account.v1", the marker file, the configured service).
    struct Parts {
        std::shared_ptr<platform::SessionVault> vault;
        std::shared_ptr<LogoutMarker> marker;
        std::optional<ServiceEndpoint> endpoint;
        ServiceTransport transport;
    };

    NativeAccountGateway();
    explicit NativeAccountGateway(Parts parts);
    ~NativeAccountGateway() override;

    // The JSON transport against the configured service.
    static QCoro::Task<Json> request(QString method, QString path, std::optional<Json> body,
                                     std::optional<QString> token);

    QCoro::Task<OptionalSession> load() override;
    QCoro::Task<AccountSession> signIn(QString email, QString password) override;
    QCoro::Task<void> signOut() override;
    QCoro::Task<AccountSession> registerAccount(QString email, QString password) override;
    QCoro::Task<AccountSession> changePassword(QString email, QString currentPassword, QString newPassword) override;
    QCoro::Task<OptionalSession> refresh() override;
    QCoro::Task<Json> syncRequest(QString ownerId, QString method, QString path,
                                  std::optional<Json> body = std::nullopt) override;
    QCoro::Task<WalletResponse> walletBytes(QString ownerId, QString method, QString path,
                                            WalletRequestOptions options = {}) override;

    const QString& platformName() const noexcept { return platform_; }

private:
    static void validateTokens(const Json& answer);
    static AccountSession session(const Json& record);
    static Json cache(const Json& answer);
    static void validateRegistration(const QString& email, const QString& password);

    QCoro::Task<void> saveCache(Json record, std::int64_t generation);
    QCoro::Task<AccountSession> loginRequest(QString path, Json body);
    QCoro::Task<OptionalSession> refreshOnce();
    QCoro::Task<void> runRefresh(std::shared_ptr<QPromise<OptionalSession>> promise);
    QCoro::Task<void> lockAccount(std::int64_t generation);
    QCoro::Task<Json> recordCheck(QString ownerId, std::int64_t generation);
    template <typename T>
    QCoro::Task<T> authorized(QString ownerId, std::function<QCoro::Task<T>(QString token)> action);

    QString platform_ = QStringLiteral("windows");
    std::shared_ptr<platform::SessionVault> vault_;
    std::shared_ptr<LogoutMarker> marker_;
    ServiceEndpoint endpoint_;
    ServiceTransport transport_;
    std::optional<QFuture<OptionalSession>> refreshing_;
    std::int64_t refreshStarts_ = 0;  // raised when a refresh begins: tokens read before it may be spent
    std::int64_t generation_ = 0;
    std::int64_t loginSequence_ = 0;
    AsyncLock vaultLock_;
    AsyncLock markerLock_;
};

// The gateway without a service, for the signed-out smoke test.
class UnavailableAccountGateway final : public AccountGateway {
public:
    QCoro::Task<OptionalSession> load() override;
    QCoro::Task<AccountSession> signIn(QString email, QString password) override;
    QCoro::Task<void> signOut() override;
};

}  // namespace thalassix
