#include "account/authorised_requests.h"

#include "account/account_gateway.h"

#include <QRegularExpression>

#include <array>

namespace thalassix {

namespace {

// The service error codes a binary answer may carry.
constexpr std::array<const char*, 10> kWalletErrorCodes = {
    "upload_not_found", "upload_offset", "upload_chunk_reused", "upload_cancelled",  "upload_already_complete",
    "file_checksum",    "file_format",   "invalid_range",       "payload_too_large", "rate_limited",
};

bool isWalletErrorCode(const std::string& code) {
    for (const char* known : kWalletErrorCodes)
        if (code == known) return true;
    return false;
}

// The code of a binary error answer, read quietly: a body that is not the envelope changes nothing.
QString walletErrorCode(int status, const QByteArray& body) {
    QString code = status == 401 ? QStringLiteral("unauthorized") : QStringLiteral("account_unavailable");
    try {
        const Json object = parseJson(body);
        const Json& member = object.at("error").at("code");
        if (member.is_string() && isWalletErrorCode(member.get<std::string>()))
            code = QString::fromStdString(member.get<std::string>());
    } catch (...) {}
    return code;
}

QString accessToken(const Json& record) {
    const auto token = record.find("access_token");
    if (token == record.end() || !token->is_string()) return {};
    return QString::fromStdString(token->get<std::string>());
}

}  // namespace

void checkSyncPath(const QString& path) {
    // The prefix is judged on the decoded path, so no spelling of a path can slip past it.
    const QString decoded = checkedServicePath(path);
    require(decoded.startsWith(QLatin1String("/sync/")) || decoded.startsWith(QLatin1String("/wallet/")) ||
                decoded.startsWith(QLatin1String("/social/")),
            "invalid_operation");
}

void checkWalletForm(const QString& method, const QString& path, const WalletRequestOptions& options) {
    const QString decoded = checkedServicePath(path);
    const bool download =
        method == QLatin1String("GET") && decoded.startsWith(QLatin1String("/wallet/files/")) && !options.body;
    const bool upload = method == QLatin1String("PUT") && decoded.startsWith(QLatin1String("/wallet/uploads/")) &&
                        options.body && !options.body->isEmpty() && options.body->size() <= kWalletSliceLimit;
    require(download || upload, "invalid_operation");
    if (options.range) {
        static const QRegularExpression pattern(
            QRegularExpression::anchoredPattern(QStringLiteral("bytes=[0-9]+-[0-9]+")));
        require(pattern.match(*options.range).hasMatch(), "invalid_operation");
    }
}

QCoro::Task<WalletResponse> walletRequest(ServiceEndpoint endpoint, QString method, QString path,
                                          WalletRequestOptions options, QString token) {
    HttpCall call;
    call.method = method;
    call.url = serviceUrl(endpoint.baseUrl, path);
    call.timeouts = endpoint.binary;
    call.limit = kBinaryAnswerLimit;
    call.headers.emplaceBack("authorization", "Bearer " + token.toUtf8());
    if (options.range) call.headers.emplaceBack("range", options.range->toLatin1());
    if (options.body) {
        call.headers.emplaceBack("content-type", "application/octet-stream");
        call.body = *options.body;
    }

    HttpAnswer answer = co_await httpExchange(std::move(call));

    if (answer.status == 200 || answer.status == 206) {
        WalletResponse response;
        response.status = answer.status;
        response.bytes = std::move(answer.body);
        for (const char* name : {"content-range", "etag", "x-file-size", "content-type"}) {
            for (const auto& [key, value] : answer.headers) {
                if (key == name) {
                    response.headers.insert(QString::fromLatin1(name), QString::fromLatin1(value));
                    break;
                }
            }
        }
        co_return response;
    }
    throw AccountHttpException(walletErrorCode(answer.status, answer.body), answer.status, pathWithoutQuery(path));
}

// ---- NativeAccountGateway: authorised requests ----

QCoro::Task<Json> NativeAccountGateway::recordCheck(QString ownerId, std::int64_t generation) {
    auto guard = co_await vaultLock_.acquire();
    require(!marker_->isLocked(), "unauthorized");
    const std::optional<QString> text = co_await vault_->read();
    require(generation_ == generation, "account_changed");
    require(text.has_value(), "unauthorized");
    const Json record = parseJson(text->toStdString());
    require(record.is_object(), "account_changed");
    const auto user = record.find("user");
    const bool sameOwner =
        user != record.end() && user->is_object() && user->contains("id") && (*user)["id"] == ownerId.toStdString();
    require(sameOwner, "account_changed");
    co_return record;
}

template <typename T>
QCoro::Task<T> NativeAccountGateway::authorized(QString ownerId, std::function<QCoro::Task<T>(QString token)> action) {
    const auto generation = generation_;
    bool refreshed = false;
    for (;;) {
        // A token read while a refresh runs, or before one starts, may already be spent at the service:
        // its refusal says nothing about the account.
        const auto refreshesBefore = refreshStarts_;
        const bool duringRefresh = refreshing_.has_value();
        const Json record = co_await recordCheck(ownerId, generation);
        const QString token = accessToken(record);
        std::optional<T> answer;
        try {
            // A record without a usable token is refused like an expired one, so the refresh can mend it.
            if (token.isEmpty()) throw DataValidationException(QStringLiteral("unauthorized"));
            answer.emplace(co_await action(token));
        } catch (const DataValidationException& e) {
            if (e.code() != QLatin1String("unauthorized")) throw;
        }
        if (answer) {
            // A sign-out, a sign-in or a locked account during the request turns its answer into a failure.
            co_await recordCheck(ownerId, generation);
            co_return std::move(*answer);
        }

        if (duringRefresh || refreshStarts_ != refreshesBefore) {
            // Refused for a token that a refresh replaces: wait for that refresh, whoever started it, and
            // repeat with the tokens it brought. Its failure is not this request's; the record check and the
            // repeat tell what became of the account.
            if (refreshing_) {
                auto running = *refreshing_;
                try {
                    co_await running;
                } catch (...) {}
            }
            continue;
        }
        // Refused for the current token: one refresh per call (shared with every request refused together),
        // then the repeat; a second such refusal is passed on.
        require(!refreshed, "unauthorized");
        refreshed = true;
        co_await recordCheck(ownerId, generation);
        auto refreshing = refresh();
        const OptionalSession session = co_await refreshing;
        require(session.has_value() && session->id == ownerId, "account_changed");
    }
}

QCoro::Task<Json> NativeAccountGateway::syncRequest(QString ownerId, QString method, QString path,
                                                    std::optional<Json> body) {
    checkSyncPath(path);
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    std::function<QCoro::Task<Json>(QString)> action = [transport = transport_, method, path, body](QString token) {
        return transport(method, path, body, std::move(token));
    };
    co_return co_await authorized<Json>(std::move(ownerId), std::move(action));
}

QCoro::Task<WalletResponse> NativeAccountGateway::walletBytes(QString ownerId, QString method, QString path,
                                                              WalletRequestOptions options) {
    checkWalletForm(method, path, options);
    std::function<QCoro::Task<WalletResponse>(QString)> action = [endpoint = endpoint_, method, path,
                                                                  options](QString token) {
        return walletRequest(endpoint, method, path, options, std::move(token));
    };
    co_return co_await authorized<WalletResponse>(std::move(ownerId), std::move(action));
}

}  // namespace thalassix
