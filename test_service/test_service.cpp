#include "test_service.h"

#include <QUrl>

#include "core/util.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStringList>
#include <QThread>

#include <algorithm>

namespace thxtest {

using thalassix::Json;

namespace {

QByteArray randomBytes(int size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    return bytes;
}

// Sign-in failures that one address may have within a minute before it has to wait.
constexpr int kFailuresPerMinute = 10;
constexpr qint64 kFailureWindowMs = 60000;
// Hashes that may wait for the pool: each holds a client's connection, and the last of them
// waits a few seconds already.
constexpr int kMaxHashesWaiting = 128;

QString randomToken() { return QString::fromLatin1(randomBytes(32).toHex()); }

// Tokens are looked up by their digest, so the service never keeps one in the clear.
QString digest(const QString& token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256).toHex());
}

QByteArray derive(const QString& password, const QByteArray& salt, int iterations) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password.toUtf8(), salt, iterations, 32);
}

// The same length and bytes, compared without stopping at the first difference.
bool sameBytes(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::string textOf(const Json& value, const char* key) {
    const auto it = value.find(key);
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A map of text to text as a JSON object, and back.
Json hashJson(const QHash<QString, QString>& map) {
    // Sorted, so the saved state does not depend on the hash order.
    QStringList keys = map.keys();
    keys.sort();
    Json out = Json::object();
    for (const QString& key : keys) out[key.toStdString()] = map.value(key).toStdString();
    return out;
}

QHash<QString, QString> hashFrom(const Json& value) {
    QHash<QString, QString> map;
    if (!value.is_object()) return map;
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it->is_string())
            map.insert(QString::fromStdString(it.key()), QString::fromStdString(it->get<std::string>()));
    return map;
}

QString text(const Json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
    return QString::fromStdString(body[key].get<std::string>());
}

// The key of an address in the failure count: its digest, so a long address costs no memory.
QByteArray addressKey(const QString& email) {
    return QCryptographicHash::hash(email.trimmed().toLower().toUtf8(), QCryptographicHash::Sha256);
}

Json userJson(const QString& id, const QString& email) {
    Json user = Json::object();
    user["id"] = id.toStdString();
    user["email"] = email.toStdString();
    return user;
}

}  // namespace

TestService::TestService(bool tls, quint16 port)
    : server_(std::make_unique<LoopbackServer>([this](const HttpRequest& request) { return handle(request); }, tls)) {
    running_ = server_->start(port);
    dummy_.salt = randomBytes(16);
    dummy_.passwordHash = randomBytes(32);
    clock_.start();
    // A few threads: enough that sign-ins do not queue long, few enough to leave the machine its cores.
    hashing_.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
}

TestService::~TestService() {
    // No hash may post its result to a server that is gone.
    hashing_.clear();
    hashing_.waitForDone();
}

QString TestService::baseUrl() const { return server_->origin(); }
quint16 TestService::port() const { return server_->port(); }
void TestService::stop() {
    server_->stop();
    running_ = false;
}

QString TestService::addAccount(const QString& email, const QString& password, bool mustChangePassword) {
    Account account;
    account.id = QString::fromStdString(thalassix::newUuid());
    account.email = email;
    account.mustChangePassword = mustChangePassword;
    setPassword(account, password);
    accounts_.insert(account.id, account);
    return account.id;
}

std::optional<QString> TestService::accountId(const QString& email) const {
    for (const Account& account : accounts_)
        if (account.email == email) return account.id;
    return std::nullopt;
}

Json TestService::issueTokens(const QString& userId) {
    const QString access = randomToken();
    const QString refresh = randomToken();
    accessTokens_.insert(digest(access), userId);
    refreshTokens_.insert(digest(refresh), userId);
    accessOfRefresh_.insert(digest(refresh), digest(access));
    Json answer = Json::object();
    answer["token_type"] = "Bearer";
    answer["access_token"] = access.toStdString();
    answer["expires_in"] = 900;
    answer["refresh_token"] = refresh.toStdString();
    answer["refresh_expires_in"] = 2592000;
    const Account account = accounts_.value(userId);
    answer["user"] = userJson(account.id, account.email);
    return answer;
}

void TestService::expireAccessTokens() { accessTokens_.clear(); }

std::optional<QString> TestService::userFor(const HttpRequest& request) const {
    const QByteArray authorization = request.header("authorization");
    if (!authorization.startsWith("Bearer ")) return std::nullopt;
    const auto found = accessTokens_.find(digest(QString::fromLatin1(authorization.mid(7))));
    if (found == accessTokens_.end()) return std::nullopt;
    return found.value();
}

bool TestService::isRefreshTokenLive(const QString& token) const { return refreshTokens_.contains(digest(token)); }

void TestService::setPassword(Account& account, const QString& password) const {
    account.salt = randomBytes(16);
    account.iterations = passwordIterations_;
    account.passwordHash = derive(password, account.salt, account.iterations);
}

bool TestService::passwordMatches(const Account& account, const QString& password) {
    return account.iterations > 0 &&
           sameBytes(derive(password, account.salt, account.iterations), account.passwordHash);
}

template <typename Work, typename Done>
HttpResponse TestService::offLoop(Work work, Done done) {
    return HttpResponse::later([this, work = std::move(work), done = std::move(done)](HttpResponse::Reply reply) {
        // The result comes back through a queued call to the server object; the destructor waits
        // for the pool before the server goes, and a queued call to a deleted object never runs.
        QObject* context = server_.get();
        ++hashesWaiting_;
        hashing_.start([this, context, work, done, reply]() mutable {
            auto result = work();
            QMetaObject::invokeMethod(
                context,
                [this, done, reply, result = std::move(result)]() mutable {
                    --hashesWaiting_;
                    reply(done(result));
                },
                Qt::QueuedConnection);
        });
    });
}

std::optional<HttpResponse> TestService::hashingFull() const {
    if (hashesWaiting_ < kMaxHashesWaiting) return std::nullopt;
    HttpResponse response = error(503, QStringLiteral("not_available"));
    response.headers.append({QByteArray("Retry-After"), QByteArray("5")});
    return response;
}

TestService::Account TestService::recordFor(const std::optional<QString>& id) const {
    if (id) return accounts_.value(*id);
    Account dummy = dummy_;
    // The count new passwords get, which is what most accounts have.
    dummy.iterations = passwordIterations_;
    return dummy;
}

bool TestService::sameRecord(const std::optional<QString>& id, const Account& record) const {
    if (!id || !accounts_.contains(*id)) return false;
    const Account& now = accounts_[*id];
    return now.salt == record.salt && now.iterations == record.iterations && now.passwordHash == record.passwordHash;
}

std::optional<int> TestService::guessingPause(const QByteArray& address) {
    const auto found = attempts_.find(address);
    if (found == attempts_.end()) return std::nullopt;
    const qint64 now = clock_.elapsed();
    QList<qint64>& failures = found->failures;
    while (!failures.isEmpty() && now - failures.front() >= kFailureWindowMs) failures.pop_front();
    if (failures.size() + found->running < kFailuresPerMinute) return std::nullopt;
    // Full: until the oldest of the last ten failures is a minute old. Checks still running
    // decide within a moment whether they count.
    if (failures.size() < kFailuresPerMinute) return 1;
    const qint64 left = failures[failures.size() - kFailuresPerMinute] + kFailureWindowMs - now;
    return int(std::max<qint64>(1, (left + 999) / 1000));
}

void TestService::beginAttempt(const QByteArray& address) {
    if (!attempts_.contains(address) && attempts_.size() >= pruneAttemptsAt_) {
        // Addresses whose failures are older than a minute are forgotten; the bound grows with
        // what is left, so this runs seldom.
        const qint64 now = clock_.elapsed();
        for (auto it = attempts_.begin(); it != attempts_.end();) {
            const bool stale =
                it->running == 0 && (it->failures.isEmpty() || now - it->failures.back() >= kFailureWindowMs);
            it = stale ? attempts_.erase(it) : std::next(it);
        }
        pruneAttemptsAt_ = std::max<qsizetype>(4096, 2 * attempts_.size());
    }
    ++attempts_[address].running;
}

void TestService::endAttempt(const QByteArray& address, bool failed) {
    Attempts& attempts = attempts_[address];
    attempts.running = std::max(0, attempts.running - 1);
    // A right password leaves the failures of the minute standing: ten failures within a minute
    // pause the address, whatever came between them.
    if (failed) attempts.failures.append(clock_.elapsed());
}

Json TestService::saveState() const {
    Json accounts = Json::array();
    for (const Account& account : accounts_) {
        accounts.push_back(Json{{"id", account.id.toStdString()},
                                {"email", account.email.toStdString()},
                                {"salt", account.salt.toBase64().toStdString()},
                                {"iterations", account.iterations},
                                {"password_hash", account.passwordHash.toBase64().toStdString()},
                                {"must_change_password", account.mustChangePassword}});
    }
    return Json{{"accounts", accounts},
                {"access_tokens", hashJson(accessTokens_)},
                {"refresh_tokens", hashJson(refreshTokens_)},
                {"access_of_refresh", hashJson(accessOfRefresh_)}};
}

void TestService::loadState(const Json& state) {
    accounts_.clear();
    const Json accounts = state.is_object() ? state.value("accounts", Json::array()) : Json::array();
    for (const Json& stored : accounts) {
        if (!stored.is_object()) continue;
        Account account;
        account.id = QString::fromStdString(textOf(stored, "id"));
        account.email = QString::fromStdString(textOf(stored, "email"));
        account.salt = QByteArray::fromBase64(QByteArray::fromStdString(textOf(stored, "salt")));
        account.passwordHash = QByteArray::fromBase64(QByteArray::fromStdString(textOf(stored, "password_hash")));
        const Json iterations = stored.value("iterations", Json());
        account.iterations = iterations.is_number_integer() ? iterations.get<int>() : 0;
        account.mustChangePassword = stored.value("must_change_password", Json(false)) == Json(true);
        if (!account.id.isEmpty()) accounts_.insert(account.id, account);
    }
    accessTokens_ = hashFrom(state.is_object() ? state.value("access_tokens", Json()) : Json());
    refreshTokens_ = hashFrom(state.is_object() ? state.value("refresh_tokens", Json()) : Json());
    accessOfRefresh_ = hashFrom(state.is_object() ? state.value("access_of_refresh", Json()) : Json());
}

void TestService::failNext(const QString& path, HttpResponse response, int times) {
    shaping_[path].append(Shaping{std::move(response), 0, false, times, {}});
}

void TestService::delayNext(const QString& path, int headDelayMs, int times) {
    shaping_[path].append(Shaping{std::nullopt, headDelayMs, false, times, {}});
}

void TestService::cutNext(const QString& path, int times) {
    shaping_[path].append(Shaping{std::nullopt, 0, true, times, {}});
}

std::shared_ptr<AnswerGate> TestService::holdNext(const QString& path, int times) {
    auto gate = std::make_shared<AnswerGate>();
    shaping_[path].append(Shaping{std::nullopt, 0, false, times, gate});
    return gate;
}

void TestService::routePrefix(const QByteArray& method, const QString& prefix, Route handler) {
    prefixRoutes_.insert({method, prefix}, std::move(handler));
}

void TestService::routeWeb(const QByteArray& method, const QString& prefix, Route handler) {
    webRoutes_.insert({method, prefix}, std::move(handler));
}

void TestService::route(const QByteArray& method, const QString& path, Route handler) {
    routes_.insert({method, path}, std::move(handler));
}

int TestService::count(const QString& path) const {
    int n = 0;
    for (const HttpRequest& request : requests_)
        if (request.path == QStringLiteral("/api/v1") + path) ++n;
    return n;
}

HttpResponse TestService::error(int status, const QString& code) {
    Json body = Json::object();
    body["error"] = Json::object();
    body["error"]["code"] = code.toStdString();
    return json(status, body);
}

HttpResponse TestService::rateLimited(int seconds) {
    HttpResponse response = error(429, QStringLiteral("rate_limited"));
    response.headers.append({QByteArray("Retry-After"), QByteArray::number(seconds)});
    return response;
}

HttpResponse TestService::json(int status, const Json& body) {
    return HttpResponse::json(status, QByteArray::fromStdString(thalassix::writeJson(body)));
}

HttpResponse TestService::handle(const HttpRequest& request) {
    if (recordRequests_) requests_.append(request);
    // The hook runs once the answer is worked out, also for one that comes from the hashing pool.
    return answer(request).then([this, request](HttpResponse response) {
        if (afterRequest_) afterRequest_(request);
        return response;
    });
}

HttpResponse TestService::answer(const HttpRequest& request) {
    static const QString prefix = QStringLiteral("/api/v1");
    if (!request.path.startsWith(prefix + QLatin1Char('/'))) {
        for (auto it = webRoutes_.cbegin(); it != webRoutes_.cend(); ++it)
            if (it.key().first == request.method && request.path.startsWith(it.key().second))
                return it.value()(request, *this);
        return error(404, QStringLiteral("not_found"));
    }
    const QString path = request.path.mid(prefix.size());

    auto queued = shaping_.find(path);
    if (queued != shaping_.end() && !queued->isEmpty()) {
        Shaping shaping = queued->front();
        if (--queued->front().times <= 0) queued->pop_front();
        if (shaping.replacement) return *shaping.replacement;
        return dispatch(request, path).then([shaping](HttpResponse response) {
            response.headDelayMs = shaping.headDelayMs;
            response.cutBody = shaping.cutBody;
            response.gate = shaping.gate;
            return response;
        });
    }
    return dispatch(request, path);
}

HttpResponse TestService::dispatch(const HttpRequest& request, const QString& path) {
    const auto custom = routes_.find({request.method, path});
    if (custom != routes_.end()) return custom.value()(request, *this);
    const Route* byPrefix = nullptr;
    qsizetype longest = -1;
    for (auto it = prefixRoutes_.cbegin(); it != prefixRoutes_.cend(); ++it) {
        if (it.key().first == request.method && path.startsWith(it.key().second) && it.key().second.size() > longest) {
            byPrefix = &it.value();
            longest = it.key().second.size();
        }
    }
    if (byPrefix) return (*byPrefix)(request, *this);

    Json body;
    if (!request.body.isEmpty()) {
        try {
            body = thalassix::parseJson(request.body);
        } catch (...) {
            return error(400, QStringLiteral("invalid_json"));
        }
    }
    if (request.method == "POST" && path == QLatin1String("/auth/login")) return login(body);
    if (request.method == "POST" && path == QLatin1String("/auth/register")) return registerAccount(body);
    if (request.method == "POST" && path == QLatin1String("/auth/password/change")) return changePassword(body);
    if (request.method == "POST" && path == QLatin1String("/auth/refresh")) return refresh(body);
    if (request.method == "POST" && path == QLatin1String("/auth/logout")) return logout(request);
    if (request.method == "GET" && path == QLatin1String("/me")) return me(request);
    return error(404, QStringLiteral("not_found"));
}

HttpResponse TestService::login(const Json& body) {
    if (auto full = hashingFull()) return *full;
    const QString email = text(body, "email");
    const QString password = text(body, "password");
    const QByteArray address = addressKey(email);
    if (const auto pause = guessingPause(address)) return rateLimited(*pause);
    // An unknown address is hashed like a known one, so the time of the answer tells nothing.
    const std::optional<QString> id = accountId(email);
    const Account record = recordFor(id);
    beginAttempt(address);
    return offLoop([record, password] { return passwordMatches(record, password); },
                   [this, id, record, address](bool matches) {
                       // A password changed meanwhile was checked against the old one.
                       const bool right = matches && sameRecord(id, record);
                       endAttempt(address, !right);
                       if (!right) return error(401, QStringLiteral("invalid_credentials"));
                       if (accounts_[*id].mustChangePassword)
                           return error(403, QStringLiteral("password_change_required"));
                       return json(200, issueTokens(*id));
                   });
}

HttpResponse TestService::registerAccount(const Json& body) {
    const QString email = text(body, "email");
    const QString password = text(body, "password");
    if (!email.contains(QLatin1Char('@'))) return error(400, QStringLiteral("invalid_input"));
    if (password.size() < 12) return error(400, QStringLiteral("invalid_password"));
    if (accountId(email)) return error(409, QStringLiteral("account_exists"));
    if (auto full = hashingFull()) return *full;
    Account account;
    account.email = email;
    account.salt = randomBytes(16);
    account.iterations = passwordIterations_;
    return offLoop(
        [password, salt = account.salt, iterations = account.iterations] { return derive(password, salt, iterations); },
        [this, account](const QByteArray& hash) mutable {
            // Another registration of the address may have ended meanwhile.
            if (accountId(account.email)) return error(409, QStringLiteral("account_exists"));
            account.id = QString::fromStdString(thalassix::newUuid());
            account.passwordHash = hash;
            accounts_.insert(account.id, account);
            return json(registerStatus_, issueTokens(account.id));
        });
}

HttpResponse TestService::changePassword(const Json& body) {
    if (auto full = hashingFull()) return *full;
    const QString email = text(body, "email");
    const QString current = text(body, "current_password");
    const QString next = text(body, "new_password");
    const QByteArray address = addressKey(email);
    if (const auto pause = guessingPause(address)) return rateLimited(*pause);
    const std::optional<QString> id = accountId(email);
    const Account record = recordFor(id);
    Account changed = record;
    changed.salt = randomBytes(16);
    changed.iterations = passwordIterations_;
    struct Checked {
        bool current = false;
        bool reused = false;  // the new password is the old one
        QByteArray hash;      // of the new password with the new salt
    };
    beginAttempt(address);
    return offLoop(
        [record, current, next, salt = changed.salt, iterations = changed.iterations] {
            Checked checked;
            checked.current = passwordMatches(record, current);
            if (!checked.current || next.size() < 12) return checked;
            checked.reused = passwordMatches(record, next);
            if (!checked.reused) checked.hash = derive(next, salt, iterations);
            return checked;
        },
        [this, id, record, changed, address, next](const Checked& checked) mutable {
            const bool right = checked.current && sameRecord(id, record);
            endAttempt(address, !right);
            if (!right) return error(401, QStringLiteral("invalid_credentials"));
            if (next.size() < 12 || checked.reused) return error(400, QStringLiteral("invalid_password"));
            Account& account = accounts_[*id];
            account.salt = changed.salt;
            account.iterations = changed.iterations;
            account.passwordHash = checked.hash;
            account.mustChangePassword = false;
            revokeSessionsOf(*id);
            return json(200, issueTokens(*id));
        });
}

HttpResponse TestService::refresh(const Json& body) {
    const QString token = text(body, "refresh_token");
    const auto found = refreshTokens_.find(digest(token));
    if (token.isEmpty() || found == refreshTokens_.end()) return error(401, QStringLiteral("invalid_refresh_token"));
    const QString userId = found.value();
    // Rotation: the presented refresh token and its access token are spent.
    refreshTokens_.erase(found);
    accessTokens_.remove(accessOfRefresh_.take(digest(token)));
    Json answer = issueTokens(userId);
    answer.erase("user");  // the refresh answer carries tokens only; "/me" names the user
    return json(200, answer);
}

HttpResponse TestService::me(const HttpRequest& request) {
    const auto userId = userFor(request);
    if (!userId) return error(401, QStringLiteral("unauthorized"));
    Json answer = Json::object();
    const Account account = accounts_.value(*userId);
    answer["user"] = meUser_ ? *meUser_ : userJson(account.id, account.email);
    return json(200, answer);
}

HttpResponse TestService::logout(const HttpRequest& request) {
    const auto userId = userFor(request);
    if (!userId) return error(401, QStringLiteral("unauthorized"));
    const QString access = digest(QString::fromLatin1(request.header("authorization").mid(7)));
    for (auto it = accessOfRefresh_.begin(); it != accessOfRefresh_.end();) {
        if (it.value() == access) {
            refreshTokens_.remove(it.key());
            it = accessOfRefresh_.erase(it);
        } else {
            ++it;
        }
    }
    accessTokens_.remove(access);
    return json(200, Json::object());
}

void TestService::revokeSessionsOf(const QString& userId) {
    for (auto it = refreshTokens_.begin(); it != refreshTokens_.end();) {
        if (it.value() == userId) {
            accessTokens_.remove(accessOfRefresh_.take(it.key()));
            it = refreshTokens_.erase(it);
        } else {
            ++it;
        }
    }
}

std::optional<QString> queryValue(const QString& query, const QString& name) {
    for (const QString& pair : query.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const qsizetype eq = pair.indexOf(QLatin1Char('='));
        const QString key = eq < 0 ? pair : pair.left(eq);
        if (QUrl::fromPercentEncoding(key.toUtf8()) != name) continue;
        QString value = eq < 0 ? QString() : pair.mid(eq + 1);
        value.replace(QLatin1Char('+'), QLatin1Char(' '));
        return QUrl::fromPercentEncoding(value.toUtf8());
    }
    return std::nullopt;
}

}  // namespace thxtest
