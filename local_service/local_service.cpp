#include "local_service.h"

#include "password_hash.h"

#include <QUrl>

#include "core/errors.h"
#include "core/util.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <QCryptographicHash>
#include <QDir>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStringList>
#include <QThread>

#include <algorithm>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace thxservice {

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
// A sign-in is answered within this time of its arrival or refused with 503: the app gives up
// on a request after 15 s.
constexpr qint64 kSignInDeadlineMs = 10000;
constexpr int kRetryAfterSeconds = 5;
// The body of a sign-in, registration, password change or refresh: an address, passwords or a token.
constexpr qsizetype kMaxAccountBody = 64 * 1024;

const char* const kAccountSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    salt BLOB NOT NULL,
    iterations INTEGER NOT NULL,
    password_hash BLOB NOT NULL,
    must_change_password INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS accounts_by_email ON accounts(email);
CREATE TABLE IF NOT EXISTS sessions (
    refresh_digest TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    access_digest TEXT,
    access_expires_ms INTEGER NOT NULL,
    refresh_expires_ms INTEGER NOT NULL
);
CREATE UNIQUE INDEX IF NOT EXISTS sessions_by_access ON sessions(access_digest);
CREATE INDEX IF NOT EXISTS sessions_by_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS sessions_by_expiry ON sessions(refresh_expires_ms);
CREATE TABLE IF NOT EXISTS session_rotations (
    refresh_digest TEXT PRIMARY KEY,
    successor_digest TEXT NOT NULL,
    salt BLOB NOT NULL,
    expires_ms INTEGER NOT NULL,
    run TEXT NOT NULL,
    commit_no INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS session_rotations_by_expiry ON session_rotations(expires_ms);
CREATE TABLE IF NOT EXISTS password_changes (
    user_id TEXT PRIMARY KEY,
    salt BLOB NOT NULL,
    iterations INTEGER NOT NULL,
    password_hash BLOB NOT NULL,
    expires_ms INTEGER NOT NULL,
    run TEXT NOT NULL,
    commit_no INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS registrations (
    user_id TEXT PRIMARY KEY,
    expires_ms INTEGER NOT NULL,
    run TEXT NOT NULL,
    commit_no INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS refused_answers (
    run TEXT NOT NULL,
    first_commit INTEGER NOT NULL,
    last_commit INTEGER NOT NULL,
    expires_ms INTEGER NOT NULL
);
)sql";

// A refresh, a password change or a registration whose answer was refused because the sync of
// its log failed stays made: sent again within this time, it gets the answer it would have had.
// Each is kept with the run of the service and the commit that made it, and the commits whose
// answers were refused are written down, so that after a restart too only those are made again:
// one whose answer went out (or that ended before it could be refused) is spent.
constexpr qint64 kRepeatMs = qint64(10) * 60 * 1000;

// The log's bytes beyond which the syncing thread checkpoints it into the database file.
constexpr qint64 kCheckpointLogBytes = qint64(4) * 1024 * 1024;

// Whether answers wait for a sync of the log made apart from the commits (where files can be synced
// by this code); elsewhere each commit syncs the log itself.
constexpr bool kSyncLogApart =
#ifdef Q_OS_UNIX
    true;
#else
    false;
#endif

std::unique_ptr<thalassix::sql::Database> openDatabase(const QString& path) {
    using thalassix::sql::Database;
    using thalassix::sql::OpenMode;
    auto db = path.isEmpty() ? std::make_unique<Database>(QString(), OpenMode::Memory)
                             : std::make_unique<Database>(path, OpenMode::ReadWriteCreate);
    if (!path.isEmpty()) {
        // An answered change is on disk: the log is synced before the answer goes out, by the
        // commit or, off the event loop, by the syncing thread (which also checkpoints it).
        db->exec(kSyncLogApart ? "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
                               : "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
        db->keepEmptyWalFile();
    }
    db->exec(kAccountSchema);
    return db;
}

#ifdef Q_OS_UNIX
bool syncFile(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;  // no log: nothing waits in it
    const bool synced = ::fdatasync(fd) == 0;
    ::close(fd);
    return synced;
}
#else
bool syncFile(const QString&) { return true; }
#endif

QString randomToken() { return QString::fromLatin1(randomBytes(32).toHex()); }

// The tokens a refresh gives, from the refresh token it spends and a random salt kept beside the
// spent token's digest: the same refresh sent again gets the same tokens, and no token is kept.
QString rotatedToken(const QString& spent, const QByteArray& salt, const QByteArray& use) {
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(use + salt, spent.toLatin1(), QCryptographicHash::Sha256).toHex());
}

// Tokens are looked up by their digest, so the service never keeps one in the clear.
QString digest(const QString& token) {
    return QString::fromLatin1(QCryptographicHash::hash(token.toLatin1(), QCryptographicHash::Sha256).toHex());
}

// Every PBKDF2 round this process has hashed, for the tests that compare what sign-ins cost.
std::atomic<qint64> roundsHashed{0};

QByteArray derive(const QString& password, const QByteArray& salt, int iterations) {
    roundsHashed.fetch_add(iterations, std::memory_order_relaxed);
    return pbkdf2Sha256(password.toUtf8(), salt, iterations);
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

LocalService::LocalService(bool tls, quint16 port, const QString& databasePath)
    : db_(openDatabase(databasePath)),
      server_(std::make_unique<LoopbackServer>([this](const HttpRequest& request) { return handle(request); }, tls)) {
    server_->setHeadCheck([this](HttpRequest& request, qsizetype length) { return checkHead(request, length); });
    // Beside a state file, bodies that are still arriving wait in files of the data folder, not in memory.
    if (!databasePath.isEmpty())
        server_->setSpoolFolder(QFileInfo(databasePath).absoluteDir().filePath(QStringLiteral("request-bodies")));
    running_ = server_->start(port);
    dummy_.salt = randomBytes(16);
    dummy_.passwordHash = randomBytes(32);
    run_ = QString::fromLatin1(randomBytes(16).toHex());
    clock_.start();
    // A few threads: enough that sign-ins do not queue long, few enough to leave the machine its cores.
    hashing_.setMaxThreadCount(std::clamp(QThread::idealThreadCount() / 2, 1, 4));
    syncing_.setMaxThreadCount(1);
    if (kSyncLogApart && !databasePath.isEmpty()) {
        logPath_ = databasePath + QStringLiteral("-wal");
        checkpointer_ =
            std::make_unique<thalassix::sql::Database>(databasePath, thalassix::sql::OpenMode::ReadWriteCreate);
        checkpointer_->exec("PRAGMA synchronous=FULL;");
        checkpointer_->setBusyTimeout(5000);
    }
    if (!databasePath.isEmpty()) {
        reader_ = std::make_unique<thalassix::sql::Database>(databasePath, thalassix::sql::OpenMode::ReadOnly);
        reader_->setBusyTimeout(5000);
    }
}

LocalService::~LocalService() {
    // No hash may post its result to a server that is gone.
    hashing_.clear();
    hashing_.waitForDone();
    working_.clear();
    reading_.clear();
    working_.waitForDone();
    reading_.waitForDone();
    syncing_.waitForDone();
}

bool LocalService::syncLog() {
    if (beforeLogSync_ && !beforeLogSync_()) return false;
    if (!syncFile(logPath_)) return false;
    // The log grows with every commit until a checkpoint has copied it into the database file;
    // the next commit then starts it anew. A passive checkpoint waits for no one.
    if (QFileInfo(logPath_).size() > kCheckpointLogBytes) {
        try {
            checkpointer_->exec("PRAGMA wal_checkpoint(PASSIVE);");
        } catch (const thalassix::StorageError&) {
            // Tried again after the next commit; what is committed is in the synced log meanwhile.
        }
    }
    return true;
}

bool LocalService::syncNow() {
    if (logPath_.isEmpty()) return true;
    // The syncing thread's connection is used by one thread at a time.
    syncing_.waitForDone();
    const std::uint64_t target = commits_;
    if (!syncLog()) return false;
    syncedCommits_ = std::max(syncedCommits_, target);
    return true;
}

bool LocalService::takeWork(const QByteArray& client, qsizetype bytes, qsizetype usual) {
    // However much other clients hold, one with no work waiting may hand in its usual work: beyond
    // the bound by at most that much for each such client, while each of the others may add
    // nothing until it holds less than its share.
    if (work_.held(client) == 0 && bytes <= usual) {
        work_.force(client, bytes);
        return true;
    }
    return work_.take(client, bytes);
}

bool LocalService::reserveAnswer(const HttpRequest& request, qsizetype bytes) {
    return server_->reserveAnswer(request.connection, bytes);
}

HttpResponse LocalService::durable(std::uint64_t commitsBefore, bool change, HttpResponse response) {
    // Commits made while this request was worked out may be its own: its answer waits for them. A
    // change answered without a commit of its own (a resend) may tell of one not yet on disk.
    const std::uint64_t target = commits_;
    if (logPath_.isEmpty() || syncedCommits_ >= target) return response;
    if (target == commitsBefore && !(change && response.status < 300)) return response;
    return HttpResponse::later([this, target, response = std::move(response)](HttpResponse::Reply reply) {
        waiting_.push_back(Waiting{target, response, reply});
        startSync();
    });
}

void LocalService::startSync() {
    if (syncRunning_ || waiting_.empty()) return;
    syncRunning_ = true;
    // Every commit made up to now is in the log this sync writes out; answers of commits made while
    // it runs wait for the next one.
    const std::uint64_t target = commits_;
    // The result comes back through a queued call to the server object; the destructor waits for the
    // thread before the server goes, and a queued call to a deleted object never runs.
    QObject* context = server_.get();
    syncing_.start([this, context, target] {
        const bool ok = syncLog();
        QMetaObject::invokeMethod(
            context, [this, target, ok] { synced(target, ok); }, Qt::QueuedConnection);
    });
}

void LocalService::synced(std::uint64_t target, bool ok) {
    syncRunning_ = false;
    if (!ok && target > syncedCommits_) {
        // The answers of these commits are refused below; what they made stays made.
        const qint64 now = nowMs();
        std::erase_if(refused_, [now](const Refused& refused) { return refused.atMs + kRepeatMs <= now; });
        refused_.push_back(Refused{syncedCommits_ + 1, target, now});
        noteRefused(syncedCommits_ + 1, target, now);
    }
    if (ok) syncedCommits_ = std::max(syncedCommits_, target);
    std::vector<Waiting> covered;
    std::vector<Waiting> later;
    for (Waiting& waiting : waiting_) (waiting.target <= target ? covered : later).push_back(std::move(waiting));
    waiting_ = std::move(later);
    // Committed but not known to be on disk: nothing of it is acknowledged.
    for (Waiting& waiting : covered) waiting.reply(ok ? std::move(waiting.response) : notAvailable(kRetryAfterSeconds));
    if (ok)
        for (const auto& listener : syncedListeners_) listener();
    startSync();
}

QString LocalService::baseUrl() const { return server_->origin(); }
quint16 LocalService::port() const { return server_->port(); }
void LocalService::stop() {
    server_->stop();
    running_ = false;
}

QString LocalService::addAccount(const QString& email, const QString& password, bool mustChangePassword) {
    Account account;
    account.id = QString::fromStdString(thalassix::newUuid());
    account.email = email;
    account.mustChangePassword = mustChangePassword;
    setPassword(account, password);
    write([&] { storeAccount(account); });
    return account.id;
}

std::optional<QString> LocalService::accountId(const QString& email) const {
    const Json id = db_->scalar("SELECT id FROM accounts WHERE email = ? ORDER BY rowid LIMIT 1",
                                Json::array({email.toStdString()}));
    if (!id.is_string()) return std::nullopt;
    return QString::fromStdString(id.get<std::string>());
}

bool LocalService::hasAccount(const QString& userId) const {
    return !db_->scalar("SELECT 1 FROM accounts WHERE id = ?", Json::array({userId.toStdString()})).is_null();
}

std::optional<LocalService::Account> LocalService::account(const QString& userId) const {
    const auto row = db_->queryOne(
        "SELECT id, email, salt, iterations, password_hash, must_change_password FROM accounts WHERE id = ?",
        Json::array({userId.toStdString()}));
    if (!row) return std::nullopt;
    Account account;
    account.id = QString::fromStdString((*row)["id"].get<std::string>());
    account.email = QString::fromStdString((*row)["email"].get<std::string>());
    account.salt = blobBytes((*row)["salt"]);
    account.iterations = int((*row)["iterations"].get<std::int64_t>());
    account.passwordHash = blobBytes((*row)["password_hash"]);
    account.mustChangePassword = (*row)["must_change_password"].get<std::int64_t>() != 0;
    return account;
}

void LocalService::storeAccount(const Account& account) {
    db_->execute(
        "INSERT INTO accounts (id, email, salt, iterations, password_hash, must_change_password) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET email = excluded.email, salt = excluded.salt, "
        "iterations = excluded.iterations, password_hash = excluded.password_hash, "
        "must_change_password = excluded.must_change_password",
        Json::array({account.id.toStdString(), account.email.toStdString(), toBlob(account.salt), account.iterations,
                     toBlob(account.passwordHash), account.mustChangePassword ? 1 : 0}));
}

qint64 LocalService::nowMs() const { return QDateTime::currentMSecsSinceEpoch() + clockOffsetMs_; }

void LocalService::setTokenLifetimes(int accessSeconds, int refreshSeconds) {
    accessLifetimeS_ = std::max(1, accessSeconds);
    refreshLifetimeS_ = std::max(1, refreshSeconds);
}

Json LocalService::issueTokens(const QString& userId) { return startSession(userId, randomToken(), randomToken()); }

Json LocalService::startSession(const QString& userId, const QString& access, const QString& refresh) {
    const qint64 now = nowMs();
    write([&] {
        // Sessions whose refresh token has run out are of no use to anyone.
        db_->execute("DELETE FROM sessions WHERE refresh_expires_ms <= ?", Json::array({now}));
        db_->execute(
            "INSERT INTO sessions (refresh_digest, user_id, access_digest, access_expires_ms, "
            "refresh_expires_ms) VALUES (?, ?, ?, ?, ?)",
            Json::array({digest(refresh).toStdString(), userId.toStdString(), digest(access).toStdString(),
                         now + qint64(accessLifetimeS_) * 1000, now + qint64(refreshLifetimeS_) * 1000}));
    });
    Json answer = Json::object();
    answer["token_type"] = "Bearer";
    answer["access_token"] = access.toStdString();
    answer["expires_in"] = accessLifetimeS_;
    answer["refresh_token"] = refresh.toStdString();
    answer["refresh_expires_in"] = refreshLifetimeS_;
    const Account account = this->account(userId).value_or(Account{});
    answer["user"] = userJson(account.id, account.email);
    return answer;
}

void LocalService::expireAccessTokens() {
    write([&] { db_->execute("UPDATE sessions SET access_expires_ms = 0"); });
}

std::optional<QString> LocalService::userFor(const HttpRequest& request) const {
    const QByteArray authorization = request.header("authorization");
    if (!authorization.startsWith("Bearer ")) return std::nullopt;
    const Json user =
        db_->scalar("SELECT user_id FROM sessions WHERE access_digest = ? AND access_expires_ms > ?",
                    Json::array({digest(QString::fromLatin1(authorization.mid(7))).toStdString(), nowMs()}));
    if (!user.is_string()) return std::nullopt;
    return QString::fromStdString(user.get<std::string>());
}

bool LocalService::isRefreshTokenLive(const QString& token) const {
    return !db_->scalar("SELECT 1 FROM sessions WHERE refresh_digest = ? AND refresh_expires_ms > ?",
                        Json::array({digest(token).toStdString(), nowMs()}))
                .is_null();
}

void LocalService::setPassword(Account& account, const QString& password) const {
    account.salt = randomBytes(16);
    account.iterations = passwordIterations_;
    account.passwordHash = derive(password, account.salt, account.iterations);
}

bool LocalService::passwordMatches(const Account& account, const QString& password) {
    return account.iterations > 0 &&
           sameBytes(derive(password, account.salt, account.iterations), account.passwordHash);
}

template <typename Work, typename Done, typename Late>
HttpResponse LocalService::offLoop(Work work, Done done, Late late) {
    QElapsedTimer arrived;
    arrived.start();
    return HttpResponse::later([this, arrived, work = std::move(work), done = std::move(done),
                                late = std::move(late)](HttpResponse::Reply reply) {
        // The result comes back through a queued call to the server object; the destructor waits
        // for the pool before the server goes, and a queued call to a deleted object never runs.
        QObject* context = server_.get();
        ++hashesWaiting_;
        hashing_.start([this, context, arrived, work, done, late, reply]() mutable {
            using Result = decltype(work());
            std::optional<Result> result;
            QElapsedTimer took;
            took.start();
            // A hash that would end past the deadline is not worth its time: the client is told at once.
            if (arrived.elapsed() + averageHashMs_.load() <= kSignInDeadlineMs) result = work();
            const qint64 hashMs = took.elapsed();
            // Qt's pool threads are detached: the last of them may still be running its exit handlers
            // when the process ends, and the leak checker then counts OpenSSL's state for that thread
            // as lost. It goes with each hash instead.
            releaseHashThreadState();
            QMetaObject::invokeMethod(
                context,
                [this, done, late, reply, hashMs, result = std::move(result)]() mutable {
                    --hashesWaiting_;
                    if (!result) {
                        late();
                        reply(notAvailable(kRetryAfterSeconds));
                        return;
                    }
                    const qint64 average = averageHashMs_.load();
                    averageHashMs_.store(average == 0 ? std::max<qint64>(1, hashMs) : (4 * average + hashMs) / 5);
                    try {
                        reply(done(*result));
                    } catch (const thalassix::StorageError&) {
                        reply(notAvailable(kRetryAfterSeconds));
                    }
                },
                Qt::QueuedConnection);
        });
    });
}

qint64 LocalService::roundsHashed() { return ::thxservice::roundsHashed.load(); }

std::optional<HttpResponse> LocalService::hashingFull() const {
    // The queue is full when one more hash would wait past the deadline behind the others.
    const int threads = std::max(1, hashing_.maxThreadCount());
    const double waitMs = (double(hashesWaiting_) / threads + 1.0) * double(averageHashMs_.load());
    if (hashesWaiting_ < kMaxHashesWaiting && waitMs <= double(kSignInDeadlineMs)) return std::nullopt;
    return notAvailable(kRetryAfterSeconds);
}

LocalService::Account LocalService::recordFor(const std::optional<QString>& id) const {
    if (id) return account(*id).value_or(Account{});
    Account dummy = dummy_;
    // The count new passwords get, which is what most accounts have.
    dummy.iterations = passwordIterations_;
    return dummy;
}

bool LocalService::sameRecord(const std::optional<QString>& id, const Account& record) const {
    const std::optional<Account> stored = id ? account(*id) : std::nullopt;
    if (!stored) return false;
    const Account& now = *stored;
    return now.salt == record.salt && now.iterations == record.iterations && now.passwordHash == record.passwordHash;
}

std::optional<int> LocalService::guessingPause(const QByteArray& address) {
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

void LocalService::beginAttempt(const QByteArray& address) {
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

void LocalService::endAttempt(const QByteArray& address, bool failed) {
    Attempts& attempts = attempts_[address];
    attempts.running = std::max(0, attempts.running - 1);
    // A right password leaves the failures of the minute standing: ten failures within a minute
    // pause the address, whatever came between them.
    if (failed) attempts.failures.append(clock_.elapsed());
}

void LocalService::loadState(const Json& state) {
    if (!state.is_object()) return;
    write([&] {
        const Json accounts = state.value("accounts", Json::array());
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
            if (!account.id.isEmpty()) storeAccount(account);
        }
        // The older form kept no lifetimes: its sessions start theirs now.
        const Json refresh = state.value("refresh_tokens", Json::object());
        const Json accessOf = state.value("access_of_refresh", Json::object());
        const qint64 now = nowMs();
        if (!refresh.is_object()) return;
        for (auto it = refresh.begin(); it != refresh.end(); ++it) {
            if (!it->is_string()) continue;
            const auto access = accessOf.is_object() ? accessOf.find(it.key()) : accessOf.end();
            const Json accessDigest =
                accessOf.is_object() && access != accessOf.end() && access->is_string() ? *access : Json();
            db_->execute(
                "INSERT OR REPLACE INTO sessions (refresh_digest, user_id, access_digest, "
                "access_expires_ms, refresh_expires_ms) VALUES (?, ?, ?, ?, ?)",
                Json::array({it.key(), *it, accessDigest, now + qint64(accessLifetimeS_) * 1000,
                             now + qint64(refreshLifetimeS_) * 1000}));
        }
    });
}

void LocalService::failNext(const QString& path, HttpResponse response, int times) {
    shaping_[path].append(Shaping{std::move(response), 0, false, times, {}});
}

void LocalService::delayNext(const QString& path, int headDelayMs, int times) {
    shaping_[path].append(Shaping{std::nullopt, headDelayMs, false, times, {}});
}

void LocalService::cutNext(const QString& path, int times) {
    shaping_[path].append(Shaping{std::nullopt, 0, true, times, {}});
}

std::shared_ptr<AnswerGate> LocalService::holdNext(const QString& path, int times) {
    auto gate = std::make_shared<AnswerGate>();
    shaping_[path].append(Shaping{std::nullopt, 0, false, times, gate});
    return gate;
}

void LocalService::routePrefix(const QByteArray& method, const QString& prefix, Route handler, qsizetype maxBody,
                               Access access) {
    prefixRoutes_.insert({method, prefix}, Routed{std::move(handler), maxBody, access});
}

void LocalService::routeWeb(const QByteArray& method, const QString& prefix, Route handler, qsizetype maxBody) {
    webRoutes_.insert({method, prefix}, Routed{std::move(handler), maxBody});
}

void LocalService::route(const QByteArray& method, const QString& path, Route handler, qsizetype maxBody,
                         Access access) {
    routes_.insert({method, path}, Routed{std::move(handler), maxBody, access});
}

int LocalService::count(const QString& path) const {
    int n = 0;
    for (const HttpRequest& request : requests_)
        if (request.path == QStringLiteral("/api/v1") + path) ++n;
    return n;
}

HttpResponse LocalService::error(int status, const QString& code) {
    Json body = Json::object();
    body["error"] = Json::object();
    body["error"]["code"] = code.toStdString();
    return json(status, body);
}

HttpResponse LocalService::notAvailable(int retryAfterSeconds) {
    HttpResponse response = error(503, QStringLiteral("not_available"));
    response.headers.append({QByteArray("Retry-After"), QByteArray::number(retryAfterSeconds)});
    return response;
}

HttpResponse LocalService::rateLimited(int seconds) {
    HttpResponse response = error(429, QStringLiteral("rate_limited"));
    response.headers.append({QByteArray("Retry-After"), QByteArray::number(seconds)});
    return response;
}

HttpResponse LocalService::json(int status, const Json& body) {
    return HttpResponse::json(status, QByteArray::fromStdString(thalassix::writeJson(body)));
}

HttpResponse LocalService::handle(const HttpRequest& request) {
    if (recordRequests_) requests_.append(request);
    // The hook runs once the answer is worked out, also for one that comes from the hashing pool.
    const std::uint64_t commitsBefore = commits_;
    const bool change = request.method != "GET" && request.method != "HEAD";
    return answer(request).then([this, request, commitsBefore, change](HttpResponse response) {
        if (afterRequest_) afterRequest_(request);
        return durable(commitsBefore, change, std::move(response));
    });
}

HttpResponse LocalService::answer(const HttpRequest& request) {
    static const QString prefix = QStringLiteral("/api/v1");
    if (!request.path.startsWith(prefix + QLatin1Char('/'))) {
        for (auto it = webRoutes_.cbegin(); it != webRoutes_.cend(); ++it)
            if (it.key().first == request.method && request.path.startsWith(it.key().second))
                return it.value().handler(request, *this);
        return error(404, QStringLiteral("not_found"));
    }
    const QString path = request.path.mid(prefix.size());
    try {
        return shaped(request, path);
    } catch (const thalassix::StorageError&) {
        // The change was rolled back: nothing of it is acknowledged.
        return notAvailable(kRetryAfterSeconds);
    }
}

const LocalService::Routed* LocalService::longestPrefix(const QByteArray& method, const QString& path) const {
    const Routed* found = nullptr;
    qsizetype longest = -1;
    for (auto it = prefixRoutes_.cbegin(); it != prefixRoutes_.cend(); ++it) {
        if (it.key().first == method && path.startsWith(it.key().second) && it.key().second.size() > longest) {
            found = &it.value();
            longest = it.key().second.size();
        }
    }
    return found;
}

std::optional<LocalService::Admission> LocalService::admission(const HttpRequest& request) const {
    static const QString prefix = QStringLiteral("/api/v1");
    auto of = [](const Routed& routed) { return Admission{routed.maxBody, routed.access}; };
    if (!request.path.startsWith(prefix + QLatin1Char('/'))) {
        for (auto it = webRoutes_.cbegin(); it != webRoutes_.cend(); ++it)
            if (it.key().first == request.method && request.path.startsWith(it.key().second)) return of(it.value());
        return std::nullopt;
    }
    const QString path = request.path.mid(prefix.size());
    // A fault queued for the path answers whatever it is sent.
    const auto queued = shaping_.find(path);
    if (queued != shaping_.end() && !queued->isEmpty()) return Admission{};
    const auto custom = routes_.find({request.method, path});
    if (custom != routes_.end()) return of(custom.value());
    if (const Routed* byPrefix = longestPrefix(request.method, path)) return of(*byPrefix);
    if (request.method == "GET" && path == QLatin1String("/me")) return Admission{kSmallBody, Access::SignedIn};
    if (request.method != "POST") return std::nullopt;
    if (path == QLatin1String("/auth/logout")) return Admission{kSmallBody, Access::SignedIn};
    if (path == QLatin1String("/auth/login") || path == QLatin1String("/auth/register") ||
        path == QLatin1String("/auth/password/change") || path == QLatin1String("/auth/refresh"))
        return Admission{kMaxAccountBody, Access::Anyone};
    return std::nullopt;
}

std::optional<Refusal> LocalService::checkHead(HttpRequest& request, qsizetype length) const {
    const std::optional<Admission> admitted = admission(request);
    if (!admitted) return Refusal{404, "not_found"};
    if (length > admitted->maxBody) return Refusal{413, "payload_too_large"};
    // The requests of one account share one fair part of the service's bounds.
    const auto user = userFor(request);
    if (user) request.client = user->toUtf8();
    // Nothing of a request that its client may not make is read.
    if (!user && admitted->access == Access::SignedIn) return Refusal{401, "unauthorized"};
    return std::nullopt;
}

HttpResponse LocalService::shaped(const HttpRequest& request, const QString& path) {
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

HttpResponse LocalService::dispatch(const HttpRequest& request, const QString& path) {
    const auto custom = routes_.find({request.method, path});
    if (custom != routes_.end()) return custom.value().handler(request, *this);
    if (const Routed* byPrefix = longestPrefix(request.method, path)) return byPrefix->handler(request, *this);

    if (request.method == "POST" && path == QLatin1String("/auth/logout")) return logout(request);
    if (request.method == "GET" && path == QLatin1String("/me")) return me(request);
    using BodyRoute = HttpResponse (LocalService::*)(const Json&);
    BodyRoute route = nullptr;
    if (request.method == "POST" && path == QLatin1String("/auth/login")) route = &LocalService::login;
    if (request.method == "POST" && path == QLatin1String("/auth/register")) route = &LocalService::registerAccount;
    if (request.method == "POST" && path == QLatin1String("/auth/password/change"))
        route = &LocalService::changePassword;
    if (request.method == "POST" && path == QLatin1String("/auth/refresh")) route = &LocalService::refresh;
    // A path that names nothing, and an account request with a body larger than any such request
    // has, were answered from the head: neither costs a reading.
    if (!route) return error(404, QStringLiteral("not_found"));
    Json body;
    if (!request.body.isEmpty()) {
        try {
            body = thalassix::parseJson(request.body);
        } catch (...) {
            return error(400, QStringLiteral("invalid_json"));
        }
    }
    return (this->*route)(body);
}

HttpResponse LocalService::passwordChecked(const QByteArray& address, const std::optional<QString>& id,
                                           const QString& password, int wrongStatus, const QString& wrongCode,
                                           std::function<HttpResponse(const Account&)> answer) {
    const Account record = recordFor(id);
    beginAttempt(address);
    return offLoop([record, password] { return passwordMatches(record, password); },
                   [this, id, record, address, wrongStatus, wrongCode, answer](bool matches) {
                       // A password changed meanwhile was checked against the old one.
                       const bool right = matches && sameRecord(id, record);
                       endAttempt(address, !right);
                       if (!right) return error(wrongStatus, wrongCode);
                       return answer(record);
                   },
                   [this, address] { dropAttempt(address); });
}

HttpResponse LocalService::login(const Json& body) {
    if (auto full = hashingFull()) return *full;
    const QString email = text(body, "email");
    const QString password = text(body, "password");
    const QByteArray address = addressKey(email);
    if (const auto pause = guessingPause(address)) return rateLimited(*pause);
    // An unknown address is hashed like a known one, so the time of the answer tells nothing.
    const std::optional<QString> id = accountId(email);
    return passwordChecked(address, id, password, 401, QStringLiteral("invalid_credentials"),
                           [this, id](const Account& record) {
                               if (record.mustChangePassword)
                                   return error(403, QStringLiteral("password_change_required"));
                               return json(200, issueTokens(*id));
                           });
}

void LocalService::dropAttempt(const QByteArray& address) {
    // A check that never ran is no attempt either way.
    const auto it = attempts_.find(address);
    if (it != attempts_.end()) it->running = std::max(0, it->running - 1);
}

HttpResponse LocalService::registerAccount(const Json& body) {
    const QString email = text(body, "email");
    const QString password = text(body, "password");
    if (!email.contains(QLatin1Char('@'))) return error(400, QStringLiteral("invalid_input"));
    if (password.size() < 12) return error(400, QStringLiteral("invalid_password"));
    if (const std::optional<QString> id = accountId(email)) return registeredAgain(email, *id, password);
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
            return write([&] {
                storeAccount(account);
                const qint64 now = nowMs();
                db_->execute("DELETE FROM registrations WHERE expires_ms <= ?", Json::array({now}));
                db_->execute(
                    "INSERT OR REPLACE INTO registrations (user_id, expires_ms, run, commit_no) VALUES (?, ?, ?, ?)",
                    Json::array({account.id.toStdString(), now + kRepeatMs, run_.toStdString(), thisCommit()}));
                return json(registerStatus_, issueTokens(account.id));
            });
        },
        [] {});
}

std::int64_t LocalService::thisCommit() const { return std::int64_t(commits_ + 1); }

void LocalService::noteRefused(std::uint64_t from, std::uint64_t to, qint64 atMs) {
    // Synced with the next commit that is; lost with the change it tells of, when that is lost too.
    // Unwritten, the change is answered as spent after a restart, which leaves no session to another.
    try {
        write([&] {
            db_->execute("DELETE FROM refused_answers WHERE expires_ms <= ?", Json::array({atMs}));
            db_->execute("INSERT INTO refused_answers (run, first_commit, last_commit, expires_ms) VALUES (?, ?, ?, ?)",
                         Json::array({run_.toStdString(), std::int64_t(from), std::int64_t(to), atMs + kRepeatMs}));
        });
    } catch (const thalassix::StorageError&) {}
}

bool LocalService::answerRefused(const Json& made) const {
    const Json& commit = made["commit_no"];
    if (!commit.is_number_integer()) return false;
    const std::int64_t number = commit.get<std::int64_t>();
    if (made["run"] == Json(run_.toStdString()))
        return std::any_of(refused_.begin(), refused_.end(), [number](const Refused& refused) {
            return refused.from <= std::uint64_t(number) && std::uint64_t(number) <= refused.to;
        });
    return db_
        ->scalar(
            "SELECT 1 FROM refused_answers WHERE run = ? AND first_commit <= ? AND last_commit >= ? AND "
            "expires_ms > ?",
            Json::array({made["run"], number, number, nowMs()}))
        .is_number();
}

HttpResponse LocalService::registeredAgain(const QString& email, const QString& id, const QString& password) {
    // A registration whose answer was refused, sent again with its password within a few minutes,
    // is answered as the first time; any other one of a taken address is refused. The password is
    // checked as a sign-in's is, with the same pause for guessing.
    const auto made = db_->queryOne("SELECT run, commit_no FROM registrations WHERE user_id = ? AND expires_ms > ?",
                                    Json::array({id.toStdString(), nowMs()}));
    if (!made || !answerRefused(*made)) return error(409, QStringLiteral("account_exists"));
    if (auto full = hashingFull()) return *full;
    const QByteArray address = addressKey(email);
    if (const auto pause = guessingPause(address)) return rateLimited(*pause);
    return passwordChecked(address, id, password, 409, QStringLiteral("account_exists"),
                           [this, id](const Account&) { return json(registerStatus_, issueTokens(id)); });
}

std::optional<LocalService::Account> LocalService::passwordBefore(const QString& userId) const {
    const auto row = db_->queryOne(
        "SELECT salt, iterations, password_hash, run, commit_no FROM password_changes WHERE user_id = ? AND "
        "expires_ms > ?",
        Json::array({userId.toStdString(), nowMs()}));
    if (!row || !answerRefused(*row)) return std::nullopt;
    Account before;
    before.id = userId;
    before.salt = blobBytes((*row)["salt"]);
    before.iterations = int((*row)["iterations"].get<std::int64_t>());
    before.passwordHash = blobBytes((*row)["password_hash"]);
    return before;
}

HttpResponse LocalService::changePassword(const Json& body) {
    if (auto full = hashingFull()) return *full;
    const QString email = text(body, "email");
    const QString current = text(body, "current_password");
    const QString next = text(body, "new_password");
    const QByteArray address = addressKey(email);
    if (const auto pause = guessingPause(address)) return rateLimited(*pause);
    const std::optional<QString> id = accountId(email);
    const Account record = recordFor(id);
    // The password of the account before its latest change, while that change may be sent again.
    const std::optional<Account> before = id ? passwordBefore(*id) : std::nullopt;
    Account changed = record;
    changed.salt = randomBytes(16);
    changed.iterations = passwordIterations_;
    struct Checked {
        bool current = false;
        bool reused = false;    // the new password is the old one
        bool repeated = false;  // the change was carried out already: from the password before to this one
        QByteArray hash;        // of the new password with the new salt
    };
    beginAttempt(address);
    return offLoop(
        [record, before, current, next, salt = changed.salt, iterations = changed.iterations] {
            Checked checked;
            checked.current = passwordMatches(record, current);
            if (!checked.current && before && next.size() >= 12)
                checked.repeated = passwordMatches(*before, current) && passwordMatches(record, next);
            if (!checked.current || next.size() < 12) return checked;
            checked.reused = passwordMatches(record, next);
            if (!checked.reused) checked.hash = derive(next, salt, iterations);
            return checked;
        },
        [this, id, record, changed, address, next](const Checked& checked) mutable {
            const bool right = (checked.current || checked.repeated) && sameRecord(id, record);
            endAttempt(address, !right);
            if (!right) return error(401, QStringLiteral("invalid_credentials"));
            // Sent again: answered as the first time, with a session of its own.
            if (checked.repeated) return json(200, issueTokens(*id));
            if (next.size() < 12 || checked.reused) return error(400, QStringLiteral("invalid_password"));
            Account account = record;
            account.salt = changed.salt;
            account.iterations = changed.iterations;
            account.passwordHash = checked.hash;
            account.mustChangePassword = false;
            return write([&] {
                storeAccount(account);
                revokeSessionsOf(*id);
                const qint64 now = nowMs();
                db_->execute("DELETE FROM password_changes WHERE expires_ms <= ?", Json::array({now}));
                db_->execute(
                    "INSERT OR REPLACE INTO password_changes (user_id, salt, iterations, password_hash, expires_ms, "
                    "run, commit_no) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    Json::array({id->toStdString(), toBlob(record.salt), record.iterations, toBlob(record.passwordHash),
                                 now + kRepeatMs, run_.toStdString(), thisCommit()}));
                return json(200, issueTokens(*id));
            });
        },
        [this, address] { dropAttempt(address); });
}

HttpResponse LocalService::refresh(const Json& body) {
    const QString token = text(body, "refresh_token");
    const Json user =
        token.isEmpty()
            ? Json()
            : db_->scalar("SELECT user_id FROM sessions WHERE refresh_digest = ? AND refresh_expires_ms > ?",
                          Json::array({digest(token).toStdString(), nowMs()}));
    if (!user.is_string())
        return token.isEmpty() ? error(401, QStringLiteral("invalid_refresh_token")) : refreshedAgain(token);
    const QString userId = QString::fromStdString(user.get<std::string>());
    return write([&] {
        // Rotation: the presented refresh token and its access token are spent. What they became is
        // kept for a while, so that the refresh sent again gets the same tokens.
        const std::string spent = digest(token).toStdString();
        const QByteArray salt = randomBytes(16);
        const QString refresh = rotatedToken(token, salt, "refresh");
        const qint64 now = nowMs();
        db_->execute("DELETE FROM sessions WHERE refresh_digest = ?", Json::array({spent}));
        db_->execute("DELETE FROM session_rotations WHERE expires_ms <= ?", Json::array({now}));
        db_->execute(
            "INSERT OR REPLACE INTO session_rotations (refresh_digest, successor_digest, salt, expires_ms, run, "
            "commit_no) VALUES (?, ?, ?, ?, ?, ?)",
            Json::array({spent, digest(refresh).toStdString(), toBlob(salt), now + kRepeatMs, run_.toStdString(),
                         thisCommit()}));
        Json answer = startSession(userId, rotatedToken(token, salt, "access"), refresh);
        answer.erase("user");  // the refresh answer carries tokens only; "/me" names the user
        return json(200, answer);
    });
}

HttpResponse LocalService::refreshedAgain(const QString& token) {
    // A refresh token spent by a refresh whose answer was refused gets the tokens it became, while
    // no answer of them has gone out, they are the session's and no later refresh has spent them;
    // past that it is refused as any other.
    const qint64 now = nowMs();
    const auto row = db_->queryOne(
        "SELECT r.salt, r.run, r.commit_no, s.refresh_digest, s.access_digest, s.access_expires_ms, "
        "s.refresh_expires_ms "
        "FROM session_rotations r JOIN sessions s ON s.refresh_digest = r.successor_digest "
        "WHERE r.refresh_digest = ? AND r.expires_ms > ? AND s.refresh_expires_ms > ?",
        Json::array({digest(token).toStdString(), now, now}));
    if (!row || !answerRefused(*row)) return error(401, QStringLiteral("invalid_refresh_token"));
    const QByteArray salt = blobBytes((*row)["salt"]);
    const QString access = rotatedToken(token, salt, "access");
    const QString refresh = rotatedToken(token, salt, "refresh");
    if ((*row)["refresh_digest"] != Json(digest(refresh).toStdString()) ||
        (*row)["access_digest"] != Json(digest(access).toStdString()))
        return error(401, QStringLiteral("invalid_refresh_token"));
    // This answer is the rotation's now: the rotation is kept as made by this commit, so that once
    // the answer has gone out the token is spent, and only a refusal of this answer too lets it be
    // sent again.
    write([&] {
        db_->execute("UPDATE session_rotations SET run = ?, commit_no = ? WHERE refresh_digest = ?",
                     Json::array({run_.toStdString(), thisCommit(), digest(token).toStdString()}));
    });
    const auto secondsLeft = [now](const Json& expiresMs) {
        return std::max<qint64>(1, (expiresMs.get<std::int64_t>() - now + 999) / 1000);
    };
    Json answer = Json::object();
    answer["token_type"] = "Bearer";
    answer["access_token"] = access.toStdString();
    answer["expires_in"] = secondsLeft((*row)["access_expires_ms"]);
    answer["refresh_token"] = refresh.toStdString();
    answer["refresh_expires_in"] = secondsLeft((*row)["refresh_expires_ms"]);
    return json(200, answer);
}

HttpResponse LocalService::me(const HttpRequest& request) {
    const auto userId = userFor(request);
    if (!userId) return error(401, QStringLiteral("unauthorized"));
    Json answer = Json::object();
    const Account account = this->account(*userId).value_or(Account{});
    answer["user"] = meUser_ ? *meUser_ : userJson(account.id, account.email);
    return json(200, answer);
}

HttpResponse LocalService::logout(const HttpRequest& request) {
    const auto userId = userFor(request);
    if (!userId) return error(401, QStringLiteral("unauthorized"));
    const QString access = digest(QString::fromLatin1(request.header("authorization").mid(7)));
    write([&] { db_->execute("DELETE FROM sessions WHERE access_digest = ?", Json::array({access.toStdString()})); });
    return json(200, Json::object());
}

void LocalService::revokeSessionsOf(const QString& userId) {
    write([&] { db_->execute("DELETE FROM sessions WHERE user_id = ?", Json::array({userId.toStdString()})); });
}

Json toBlob(const QByteArray& bytes) { return Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end())); }

QByteArray blobBytes(const Json& value) {
    if (!value.is_binary()) return {};
    const auto& bytes = value.get_binary();
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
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

}  // namespace thxservice
