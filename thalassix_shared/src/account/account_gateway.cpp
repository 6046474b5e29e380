/*
 * Signs accounts in and out against the service and keeps the resulting token record in a vault,
 * with a marker file that overrides the vault and means signed out. Sign-in, registration and
 * password change share one path that stores a new record; refresh swaps the stored tokens and is
 * shared by concurrent callers. These coroutines can interleave wherever they wait, so generation_
 * numbers the owner of the state: a sign-in or sign-out raises it, and older work compares its own
 * number after waiting and gives up.
 */
#include "account/account_gateway.h"

#include "secure_store/operating_system_vault.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPromise>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QCoro/QCoroFuture>

#include <exception>

namespace thalassix {

namespace {

constexpr const char* kVaultEntry = "thalassix.account.v1";

bool isTokenText(const Json& value) {
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[a-f0-9]{64}")));
    return value.is_string() && pattern.match(QString::fromStdString(value.get<std::string>())).hasMatch();
}

// The text form of `value` read as a whole number greater than 0: 3600 and "3600" pass; 0, 3600.5 and 3600.0 do not.
bool isPositiveWholeNumber(const Json& value) {
    std::string text;
    if (value.is_number_integer()) text = std::to_string(value.get<std::int64_t>());
    // An unsigned value also counts as an integer, so this overwrites the signed reading, which
    // for values above 9223372036854775807 would come out negative and fail on the minus sign.
    if (value.is_number_unsigned()) text = std::to_string(value.get<std::uint64_t>());
    if (value.is_string()) text = value.get<std::string>();
    if (text.empty()) return false;
    bool nonZero = false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        nonZero = nonZero || c != '0';
    }
    return nonZero;
}

// `base` with every member of `over` laid over it.
Json overlay(Json base, const Json& over) {
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
    return base;
}

// Gives null when there is no id. In refreshOnce() the fresh record has been checked for a string
// id, so a stored record without one counts as another account.
Json userId(const Json& record) {
    if (!record.is_object()) return nullptr;
    const auto user = record.find("user");
    if (user == record.end() || !user->is_object()) return nullptr;
    const auto id = user->find("id");
    return id == user->end() ? Json(nullptr) : *id;
}

QString normalisedEmail(const QString& email) { return email.trimmed().toLower(); }

// These codes make refreshOnce() lock the account; after other failures from the service the
// record stays in the vault for a later try.
bool isLockingCode(const QString& code) {
    return code == QLatin1String("invalid_refresh_token") || code == QLatin1String("unauthorized");
}

}  // namespace

// ---- FileLogoutMarker ----

QString applicationSupportFolder() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

FileLogoutMarker::FileLogoutMarker(QString platform, FolderFunction folder)
    : platform_(std::move(platform)), folder_(folder ? std::move(folder) : FolderFunction(applicationSupportFolder)) {}

QString FileLogoutMarker::filePath() const {
    return folder_() + QStringLiteral("/account-logout-") + platform_ + QStringLiteral(".block");
}

// The existence of the file is the signal; isLocked() does not read its content. Even a write that
// fails after open() leaves the account locked, although the caller gets an error.
void FileLogoutMarker::lock() {
    const QString folder = folder_();
    if (!QDir().mkpath(folder)) throw StorageError("signed-out marker: cannot create the folder");
    QFile file(filePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw StorageError("signed-out marker: cannot write");
    const QByteArray content("signed_out");
    if (file.write(content) != content.size() || !file.flush()) throw StorageError("signed-out marker: cannot write");
    file.close();
}

void FileLogoutMarker::unlock() {
    const QString path = filePath();
    if (QFileInfo::exists(path) && !QFile::remove(path)) throw StorageError("signed-out marker: cannot remove");
}

bool FileLogoutMarker::isLocked() const { return QFileInfo::exists(filePath()); }

// ---- NativeAccountGateway: parts and checks ----

NativeAccountGateway::NativeAccountGateway() : NativeAccountGateway(Parts{}) {}

NativeAccountGateway::NativeAccountGateway(Parts parts)
    : vault_(std::move(parts.vault)),
      marker_(std::move(parts.marker)),
      endpoint_(parts.endpoint ? *parts.endpoint : ServiceEndpoint{configuredServiceUrl()}),
      transport_(std::move(parts.transport)) {
    if (!vault_) vault_ = std::make_shared<platform::OperatingSystemVault>(QString::fromLatin1(kVaultEntry));
    if (!marker_) marker_ = std::make_shared<FileLogoutMarker>(platform_);
    if (!transport_) {
        transport_ = [endpoint = endpoint_](QString method, QString path, std::optional<Json> body,
                                            std::optional<QString> token) {
            return serviceRequest(endpoint, std::move(method), std::move(path), std::move(body), std::move(token));
        };
    }
}

NativeAccountGateway::~NativeAccountGateway() = default;

QCoro::Task<Json> NativeAccountGateway::request(QString method, QString path, std::optional<Json> body,
                                                std::optional<QString> token) {
    return serviceRequest(ServiceEndpoint{configuredServiceUrl()}, std::move(method), std::move(path), std::move(body),
                          std::move(token));
}

void NativeAccountGateway::validateTokens(const Json& answer) {
    require(answer.is_object(), "account_response_invalid");
    const auto type = answer.find("token_type");
    require(type != answer.end() && *type == "Bearer", "account_response_invalid");
    require(answer.contains("access_token") && isTokenText(answer["access_token"]), "account_response_invalid");
    require(answer.contains("refresh_token") && isTokenText(answer["refresh_token"]), "account_response_invalid");
    require(answer.contains("refresh_expires_in") && isPositiveWholeNumber(answer["refresh_expires_in"]),
            "account_response_invalid");
}

AccountSession NativeAccountGateway::session(const Json& record) {
    require(record.is_object(), "account_response_invalid");
    const auto user = record.find("user");
    require(user != record.end() && user->is_object(), "account_response_invalid");
    const auto email = user->find("email");
    const auto id = user->find("id");
    require(email != user->end() && email->is_string() && id != user->end() && id->is_string(),
            "account_response_invalid");
    return AccountSession{QString::fromStdString(email->get<std::string>()),
                          QString::fromStdString(id->get<std::string>())};
}

Json NativeAccountGateway::cache(const Json& answer) {
    validateTokens(answer);
    Json record = answer;
    // Called for its checks alone, so an answer without a usable user fails before it can be
    // stored.
    session(record);
    return record;
}

// The email limit counts UTF-8 bytes, the password's minimum counts code points and its maximum
// UTF-8 bytes. Twelve emoji of four bytes each pass with 12 code points and 48 bytes; nineteen
// make 76 bytes and are too long.
void NativeAccountGateway::validateRegistration(const QString& email, const QString& password) {
    const QString trimmed = email.trimmed();
    require(trimmed.contains(QLatin1Char('@')) && trimmed.toUtf8().size() <= 254, "invalid_input");
    require(password.toUcs4().size() >= 12, "password_too_short");
    require(password.toUtf8().size() <= 72, "password_too_long");
}

// ---- stored state ----

QCoro::Task<void> NativeAccountGateway::saveCache(Json record, std::int64_t generation) {
    auto guard = co_await vaultLock_.acquire();
    // Checked before the write because a sign-out may have come in during the wait for the lock,
    // and again after it so that the caller does not go on for an outdated owner. A sign-out
    // during the write waits for this lock and then removes the record.
    require(generation_ == generation, "account_changed");
    co_await vault_->write(QString::fromStdString(writeJson(record)));
    require(generation_ == generation, "account_changed");
}

QCoro::Task<OptionalSession> NativeAccountGateway::load() {
    const auto generation = generation_;
    auto guard = co_await vaultLock_.acquire();
    // The marker wins over the vault: a sign-out that could not remove the record still counts.
    if (marker_->isLocked()) co_return std::nullopt;
    const std::optional<QString> text = co_await vault_->read();
    if (!text) co_return std::nullopt;
    if (generation_ != generation) co_return std::nullopt;
    // co_await is not allowed inside a catch handler, so the handlers only note the failure and
    // the removal follows after them.
    bool unusable = false;
    OptionalSession result;
    try {
        result = session(parseJson(text->toStdString()));
    } catch (const FormatError&) {
        unusable = true;
    } catch (const DataValidationException&) {
        unusable = true;
    }
    if (unusable) {
        // A record that cannot be used is dropped, unless a sign-in or sign-out owns the state by now.
        if (generation_ == generation) co_await vault_->remove();
        co_return std::nullopt;
    }
    if (generation_ != generation) co_return std::nullopt;
    co_return result;
}

// ---- sign-in, registration, password change ----

QCoro::Task<AccountSession> NativeAccountGateway::loginRequest(QString path, Json body) {
    // Attempts waiting for the same refresh all see one generation, so a sequence tells them
    // apart: if one takes 4 and the next takes 5, the first finds 5 after the wait and ends with
    // account_changed.
    const auto sequence = ++loginSequence_;
    const auto before = generation_;
    // Raising the generation under a running refresh could make it fail before it stores its new
    // tokens, so it is allowed to finish first. The future is copied because runRefresh() clears
    // refreshing_ during the wait.
    if (refreshing_) {
        auto running = *refreshing_;
        try {
            co_await running;
        } catch (...) {
            // The refresh's outcome does not matter here; only that it is over.
        }
    }
    require(loginSequence_ == sequence && generation_ == before, "account_changed");
    const auto generation = ++generation_;

    const Json record = cache(co_await transport_(QStringLiteral("POST"), path, std::move(body), std::nullopt));
    const AccountSession result = session(record);

    // The record is stored before the marker goes, so a crash in between leaves the account signed out.
    auto vaultGuard = co_await vaultLock_.acquire();
    require(generation_ == generation, "account_changed");
    co_await vault_->write(QString::fromStdString(writeJson(record)));
    require(generation_ == generation, "account_changed");
    {
        // Here the marker lock is taken while the vault lock is held. lockAccount() and signOut()
        // release the marker lock before they ask for the vault lock, so the two orders cannot
        // block each other.
        auto markerGuard = co_await markerLock_.acquire();
        require(generation_ == generation, "account_changed");
        marker_->unlock();
        require(generation_ == generation, "account_changed");
    }
    co_return result;
}

QCoro::Task<AccountSession> NativeAccountGateway::signIn(QString email, QString password) {
    Json body = Json::object();
    body["email"] = normalisedEmail(email).toStdString();
    body["password"] = password.toStdString();
    co_return co_await loginRequest(QStringLiteral("/auth/login"), std::move(body));
}

QCoro::Task<AccountSession> NativeAccountGateway::registerAccount(QString email, QString password) {
    validateRegistration(email, password);
    Json body = Json::object();
    body["email"] = normalisedEmail(email).toStdString();
    body["password"] = password.toStdString();
    co_return co_await loginRequest(QStringLiteral("/auth/register"), std::move(body));
}

QCoro::Task<AccountSession> NativeAccountGateway::changePassword(QString email, QString currentPassword,
                                                                 QString newPassword) {
    // Only the new password must meet the rules. The answer has to carry tokens and a user like a
    // sign-in, since loginRequest() stores it as the new record.
    validateRegistration(email, newPassword);
    Json body = Json::object();
    body["email"] = normalisedEmail(email).toStdString();
    body["current_password"] = currentPassword.toStdString();
    body["new_password"] = newPassword.toStdString();
    co_return co_await loginRequest(QStringLiteral("/auth/password/change"), std::move(body));
}

// ---- refresh ----

QCoro::Task<OptionalSession> NativeAccountGateway::refresh() {
    if (!refreshing_) {
        auto promise = std::make_shared<QPromise<OptionalSession>>();
        promise->start();
        QFuture<OptionalSession> future = promise->future();
        // Set before runRefresh() starts, as that may run to its end without waiting and clear it;
        // set afterwards, a finished refresh would stay here for later callers.
        refreshing_ = future;
        ++refreshStarts_;
        runRefresh(promise);  // runs on by itself; every caller awaits the shared future
        co_return co_await future;
    }
    auto running = *refreshing_;
    co_return co_await running;
}

QCoro::Task<void> NativeAccountGateway::runRefresh(std::shared_ptr<QPromise<OptionalSession>> promise) {
    try {
        promise->addResult(co_await refreshOnce());
    } catch (const QException& e) {
        promise->setException(e);
    } catch (...) {
        promise->setException(std::current_exception());
    }
    // Cleared before finish() wakes the waiters, so one that calls refresh() again starts a new
    // run instead of getting this result.
    refreshing_.reset();
    promise->finish();
}

// Marker and vault are tried separately and their errors ignored, since either one is enough to
// keep the account signed out. Each step checks the generation under its lock, so a newer sign-in
// keeps its record.
QCoro::Task<void> NativeAccountGateway::lockAccount(std::int64_t generation) {
    {
        auto guard = co_await markerLock_.acquire();
        if (generation_ == generation) {
            try {
                marker_->lock();
            } catch (...) {}
        }
    }
    auto guard = co_await vaultLock_.acquire();
    if (generation_ == generation) {
        try {
            co_await vault_->remove();
        } catch (...) {}
    }
}

QCoro::Task<OptionalSession> NativeAccountGateway::refreshOnce() {
    const auto generation = generation_;
    std::optional<QString> text;
    {
        auto guard = co_await vaultLock_.acquire();
        // With the marker set the text stays empty and the refresh ends with no session, without
        // asking the service.
        if (!marker_->isLocked()) text = co_await vault_->read();
    }
    require(generation_ == generation, "account_changed");
    if (!text) co_return std::nullopt;
    const Json old = parseJson(text->toStdString());
    require(old.is_object(), "account_response_invalid");

    std::exception_ptr failure;
    bool lock = false;
    OptionalSession result;
    try {
        Json body = Json::object();
        body["refresh_token"] = old.contains("refresh_token") ? old["refresh_token"] : Json(nullptr);
        const Json answer =
            co_await transport_(QStringLiteral("POST"), QStringLiteral("/auth/refresh"), body, std::nullopt);
        validateTokens(answer);
        // The rotated tokens are stored before anything else is asked: the old refresh token is spent.
        co_await saveCache(overlay(old, answer), generation);
        const QString access = QString::fromStdString(answer["access_token"].get<std::string>());
        // If this fails, the vault already holds the new tokens laid over the old record, user
        // included, so the next refresh has an unspent token to send.
        const Json me = co_await transport_(QStringLiteral("GET"), QStringLiteral("/me"), std::nullopt, access);
        // Built without the old record, so members the service no longer sends fall away; the user
        // must come from one of these two answers.
        const Json fresh = cache(overlay(answer, me));
        if (userId(fresh) != userId(old)) {
            // Tokens of another account must not stay under this account's logbook.
            lock = true;
            throw DataValidationException(QStringLiteral("account_changed"));
        }
        const AccountSession refreshed = session(fresh);
        co_await saveCache(fresh, generation);
        result = refreshed;
    } catch (const DataValidationException& e) {
        // account_changed is also the code for a stale generation, where nothing may be locked, so
        // the code alone cannot decide: the mismatch above sets the flag itself before it throws.
        lock = lock || isLockingCode(e.code());
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (lock) co_await lockAccount(generation);
        std::rethrow_exception(failure);
    }
    co_return result;
}

// ---- sign-out ----

QCoro::Task<void> NativeAccountGateway::signOut() {
    // Raised before the first wait, so a running load, sign-in or refresh finds itself outdated at
    // its next check.
    const auto generation = ++generation_;
    ++loginSequence_;

    std::exception_ptr markerFailure;
    {
        auto guard = co_await markerLock_.acquire();
        try {
            marker_->lock();
        } catch (...) {
            markerFailure = std::current_exception();
        }
    }

    std::optional<QString> text;
    {
        auto guard = co_await vaultLock_.acquire();
        // If a newer sign-in or sign-out owns the state, its record is left alone; the text stays
        // empty and no logout request is sent.
        if (generation_ == generation) {
            try {
                // Read before the removal because the logout request needs the access token; if
                // reading fails, only that request is lost.
                text = co_await vault_->read();
            } catch (...) {
                text.reset();
            }
            bool removed = true;
            try {
                co_await vault_->remove();
            } catch (...) {
                removed = false;
            }
            // Either signal alone keeps the account signed out; only when both fail is the sign-out lost.
            if (!removed && markerFailure) std::rethrow_exception(markerFailure);
        }
    }

    // The local sign-out is complete; the service hears of it last, and its answer changes nothing.
    if (!text) co_return;
    std::optional<QString> token;
    try {
        const Json record = parseJson(text->toStdString());
        if (record.is_object() && record.contains("access_token") && record["access_token"].is_string())
            token = QString::fromStdString(record["access_token"].get<std::string>());
    } catch (...) {}
    if (!token) co_return;
    try {
        co_await transport_(QStringLiteral("POST"), QStringLiteral("/auth/logout"), Json::object(), token);
    } catch (...) {}
}

// ---- UnavailableAccountGateway ----

QCoro::Task<OptionalSession> UnavailableAccountGateway::load() { co_return std::nullopt; }

QCoro::Task<AccountSession> UnavailableAccountGateway::signIn(QString, QString) {
    throw DataValidationException(QStringLiteral("account_unavailable"));
    // Not reached, but it makes this function a coroutine, so the exception travels in the task to
    // whoever awaits it instead of leaving the call itself.
    co_return AccountSession{};
}

QCoro::Task<void> UnavailableAccountGateway::signOut() { co_return; }

}  // namespace thalassix
