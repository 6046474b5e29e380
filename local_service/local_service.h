#pragma once
// The service's API on a loopback server: accounts with salted password
// hashes, random tokens kept only as their digests, real token rotation, and
// switches that inject faults for the tests. Passwords are hashed in a small
// worker pool, so other requests are answered meanwhile; an unknown address
// costs the same hash as a known one, and an address with ten failed
// passwords within a minute is refused until that minute has passed. Endpoints of further areas (sync,
// wallet, buddies) are added to this one service through route(). The state
// lives in one SQLite database (in memory for the tests, a file for the program
// thalassix-service); each request that changes it is one transaction, and a
// change that cannot be saved is answered 503 "not_available". A refresh, password change or
// registration answered 503 because the sync of its log failed is answered as made when it is sent
// again (the same tokens for the same refresh); a push's results are kept for its resend anyway.

#include "fair_queue.h"
#include "loopback_server.h"

#include "core/errors.h"
#include "core/json.h"
#include "core/sqlite.h"

#include <QHash>
#include <QList>
#include <QElapsedTimer>
#include <QMap>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

namespace thxservice {

// The decoded value of one parameter of a query ("+" stands for a space), or none.
std::optional<QString> queryValue(const QString& query, const QString& name);
// Bytes as a BLOB value of the database, and back (empty for anything else).
thalassix::Json toBlob(const QByteArray& bytes);
QByteArray blobBytes(const thalassix::Json& value);

class LocalService {
public:
    // Answers a request under "/api/v1"; `path` is the part after it.
    using Route = std::function<HttpResponse(const HttpRequest& request, LocalService& service)>;
    // The body a route takes when it names no bound of its own: the server's bound of any body.
    static constexpr qsizetype kAnyBody = kMaxRequestBody;
    // The body of a request that carries at most a few small members (or none).
    static constexpr qsizetype kSmallBody = 4 * 1024;
    // Who may ask a route: anyone, or only a client with a valid access token (without one, the
    // request is answered 401 "unauthorized" from its head, before its body is read).
    enum class Access { Anyone, SignedIn };

    // With `tls`, the service answers HTTPS with a certificate that no client trusts.
    // `port` 0 lets the OS choose. With a `databasePath` the state is kept in that SQLite file
    // (created when missing), else in memory; a file that cannot be opened throws StorageError.
    explicit LocalService(bool tls = false, quint16 port = 0, const QString& databasePath = QString());
    ~LocalService();
    LocalService(const LocalService&) = delete;
    LocalService& operator=(const LocalService&) = delete;

    bool running() const { return running_; }
    QString baseUrl() const;  // "http://127.0.0.1:<port>", without "/api/v1"
    quint16 port() const;
    void stop();

    // ---- accounts ----
    // Creates an account and gives its id.
    QString addAccount(const QString& email, const QString& password, bool mustChangePassword = false);
    std::optional<QString> accountId(const QString& email) const;
    bool hasAccount(const QString& userId) const;
    // Signs the account in as the service would and gives the token answer.
    thalassix::Json issueTokens(const QString& userId);
    // Every access token issued so far is refused from now on (as if expired).
    void expireAccessTokens();
    // The account of a valid bearer token, or none.
    std::optional<QString> userFor(const HttpRequest& request) const;
    bool isRefreshTokenLive(const QString& token) const;

    // ---- faults ----
    // The next `times` requests to `path` (after "/api/v1", without query) get `response`.
    void failNext(const QString& path, HttpResponse response, int times = 1);
    // The next `times` requests to `path` get their real answer, but with the head delayed.
    void delayNext(const QString& path, int headDelayMs, int times = 1);
    // The next `times` requests to `path` are served for real, but their answer
    // is cut off in the middle of the body (the work is done, the client never learns it).
    void cutNext(const QString& path, int times = 1);
    // The next `times` requests to `path` are served for real, but their answers wait until the
    // returned gate is released.
    std::shared_ptr<AnswerGate> holdNext(const QString& path, int times = 1);
    // Forgets every queued fault.
    void clearFaults() { shaping_.clear(); }
    // "/me" answers with this user in place of the token's own (a refresh that lands in another account).
    void setMeUser(std::optional<thalassix::Json> user) { meUser_ = std::move(user); }
    // The status of a successful registration: 201 (default) or 200.
    void setRegisterStatus(int status) { registerStatus_ = status; }

    // PBKDF2 rounds for passwords set from now on (each account keeps its own count).
    void setPasswordIterations(int iterations) { passwordIterations_ = iterations; }
    // The PBKDF2 rounds that every service of this process has hashed so far.
    static qint64 roundsHashed();

    // Lifetimes of the tokens issued from now on, in seconds (900 and 30 days by default).
    void setTokenLifetimes(int accessSeconds, int refreshSeconds);
    // Now on the clock that token lifetimes are measured by, in ms since the epoch.
    qint64 nowMs() const;
    // The clock runs this far ahead of the system's, so tokens expire without waiting.
    void setClockOffset(qint64 ms) { clockOffsetMs_ = ms; }

    // ---- wallet limits, as "/wallet/limits" announces them and the file routes keep them ----
    struct WalletLimits {
        qint64 accountBytes = 104857600;  // stored plus pending bytes of one account
        qint64 fileBytes = 20971520;      // of one file: what the app takes as an attachment
        qint64 chunkBytes = 1048576;      // of one slice
    };
    WalletLimits& walletLimits() { return walletLimits_; }
    // The bytes an account holds or has announced for pending uploads (0 without file routes).
    qint64 reservedBytes(const QString& userId) const { return reservedBytes_ ? reservedBytes_(userId) : 0; }
    void setReservedBytes(std::function<qint64(const QString&)> count) { reservedBytes_ = std::move(count); }

    // ---- the stored state ----
    thalassix::sql::Database& database() { return *db_; }
    // Runs `change` as one transaction (or inside the one already open): committed when it
    // returns, rolled back when it throws. A StorageError from it reaches the request, which is
    // then answered 503 "not_available".
    //
    // Over a file, the commit itself does not wait for the disk: the request's answer does, as the
    // log is synced in a thread of its own (and checkpointed there once it has grown), so a large
    // change holds up no other request meanwhile. One sync covers every commit made before it
    // started: the answers of all of them go out once it has returned.
    template <typename Change>
    decltype(auto) write(Change&& change) {
        if (db_->inTransaction()) return change();
        thalassix::sql::Transaction transaction(*db_);
        if constexpr (std::is_void_v<decltype(change())>) {
            change();
            transaction.commit();
            ++commits_;
        } else {
            decltype(auto) result = change();
            transaction.commit();
            ++commits_;
            return result;
        }
    }
    // Commits made so far, and of them those known to be on disk (all of them in memory); numbered
    // from 1 in the order they were made.
    std::uint64_t commits() const { return commits_; }
    std::uint64_t syncedCommits() const { return logPath_.isEmpty() ? commits_ : syncedCommits_; }
    // Called on the event loop each time a sync of the log has returned, once syncedCommits() moved.
    void onSynced(std::function<void()> listener) { syncedListeners_.push_back(std::move(listener)); }
    // Syncs the log now, on the calling thread, once a sync under way has returned; false when that
    // failed. Every commit made so far then counts as on disk.
    bool syncNow();
    // Sets `bytes` of the server's bound of answers in flight aside for the answer of `request`,
    // within its client's share: that answer, up to this size, then goes out whatever the bound
    // holds by then. False when they do not fit now.
    bool reserveAnswer(const HttpRequest& request, qsizetype bytes);
    // Whether readApart() can run: where the state is in a file, which it reads over a connection of its own.
    bool readsApart() const { return reader_ != nullptr; }
    // Called in a worker before each work of inWorker() and readApart(). For tests.
    void setBeforeWork(std::function<void()> hook) { beforeWork_ = std::move(hook); }
    // The bound of the bytes that the work of inWorker() not done yet holds (64 MiB). For tests.
    void setWorkBound(qsizetype bytes) { work_.setTotal(bytes); }
    // Called in a worker before each step of such work (the first too), with the client whose it is. For tests.
    void setBeforeStep(std::function<void(const QByteArray& client)> hook) { beforeStep_ = std::move(hook); }
    // Called in the syncing thread before each sync of the log; a false answer stands for a sync
    // that failed. For tests.
    void setBeforeLogSync(std::function<bool()> hook) { beforeLogSync_ = std::move(hook); }
    // Runs `work`, which must not touch the service, in the service's workers, and hands its result
    // to `done` back on the event loop, whose answer is the request's; meanwhile other requests are
    // answered. `bytes` are what the work holds: beyond 64 MiB held by work not done yet, or beyond
    // the fair share of it of the request's client, the request is answered 503 "not_available"
    // with Retry-After at once; but a client with no work waiting may always hand in work of up to
    // `usual` bytes (what the app hands in at once), however much other clients hold.
    //
    // The workers take turns between clients (a client's work runs one piece at a time, in the order
    // it came), so that one account's large pushes hold up another's work by at most what runs now.
    template <typename Work, typename Done>
    HttpResponse inWorker(const HttpRequest& request, qsizetype bytes, qsizetype usual, Work work, Done done) {
        return queued(
            working_, request, bytes, usual, [work = std::move(work)] { return std::optional(work()); },
            std::move(done));
    }
    // inWorker() for work done in steps: `step` gives its result once it is done, and none while
    // there is more to do; between two steps another client's work may take its turn.
    template <typename Step, typename Done>
    HttpResponse inWorkerSteps(const HttpRequest& request, qsizetype bytes, qsizetype usual, Step step, Done done) {
        return queued(working_, request, bytes, usual, std::move(step), std::move(done));
    }
    // inWorker() for `read`, which gets the connection of its own where the state is in a file
    // (only then): its reads take turns of their own, so that a read waits for no other work.
    template <typename Read, typename Done>
    HttpResponse readApart(const HttpRequest& request, qsizetype bytes, Read read, Done done) {
        return queued(
            reading_, request, bytes, 0, [this, read = std::move(read)] { return std::optional(read(*reader_)); },
            std::move(done));
    }
    // Takes over the accounts and live tokens of a state file of the older JSON form.
    void loadState(const thalassix::Json& state);
    // Called after every request has been answered by its route, before the answer is sent.
    void setAfterRequest(std::function<void(const HttpRequest&)> hook) { afterRequest_ = std::move(hook); }
    // Whether requests() keeps what arrived (on by default; a long-running service turns it off).
    void setRecordRequests(bool on) { recordRequests_ = on; }

    // ---- more endpoints ----
    // Each takes bodies of at most `maxBody` bytes: a longer one is answered 413
    // "payload_too_large" from the head, before it is read. A path that no route names is answered
    // 404 "not_found" from the head as well.
    void route(const QByteArray& method, const QString& path, Route handler, qsizetype maxBody = kAnyBody,
               Access access = Access::Anyone);
    // Answers every path that starts with `prefix` (exact routes win; the longest prefix wins).
    void routePrefix(const QByteArray& method, const QString& prefix, Route handler, qsizetype maxBody = kAnyBody,
                     Access access = Access::Anyone);
    // Answers a path outside "/api/v1" that starts with `prefix` (the service's web host:
    // region packages); `request.path` is the whole path.
    void routeWeb(const QByteArray& method, const QString& prefix, Route handler, qsizetype maxBody = kSmallBody);

    // ---- what arrived ----
    const QList<HttpRequest>& requests() const { return requests_; }
    int count(const QString& path) const;
    void clearRequests() { requests_.clear(); }

    // The envelope of a refusal: {"error":{"code":"<code>"}}.
    static HttpResponse error(int status, const QString& code);
    static HttpResponse json(int status, const thalassix::Json& body);
    // 429 "rate_limited", to be tried again after `seconds`.
    static HttpResponse rateLimited(int seconds);
    // 503 "not_available" with Retry-After: the service cannot take the request now.
    static HttpResponse notAvailable(int retryAfterSeconds = 5);

private:
    struct Account {
        QString id;
        QString email;
        QByteArray salt;
        int iterations = 0;
        QByteArray passwordHash;  // PBKDF2-HMAC-SHA256 of the password with the salt
        bool mustChangePassword = false;
    };
    struct Attempts {
        QList<qint64> failures;  // times of the failed passwords within the last minute
        int running = 0;         // passwords being checked now
    };
    struct Routed {
        Route handler;
        qsizetype maxBody = kAnyBody;
        Access access = Access::Anyone;
    };
    // What the head of a request to a route must show: its body's bound, and whether it needs a token.
    struct Admission {
        qsizetype maxBody = kAnyBody;
        Access access = Access::Anyone;
    };
    // An answer that waits for a sync of the log covering commit `target`.
    struct Waiting {
        std::uint64_t target = 0;
        HttpResponse response;
        HttpResponse::Reply reply;
    };
    struct Shaping {
        std::optional<HttpResponse> replacement;
        int headDelayMs = 0;
        bool cutBody = false;
        int times = 0;
        std::shared_ptr<AnswerGate> gate;
    };

    template <typename Step, typename Done>
    HttpResponse queued(FairQueue& lane, const HttpRequest& request, qsizetype bytes, qsizetype usual, Step step,
                        Done done);
    // Takes `bytes` of the bound of work not done yet for `client`: within its share, or up to
    // `usual` for a client that holds none.
    bool takeWork(const QByteArray& client, qsizetype bytes, qsizetype usual);
    HttpResponse handle(const HttpRequest& request);
    // Answered from the head alone: a path that names nothing, a body longer than its route takes,
    // a request without the valid token that its route needs.
    std::optional<Refusal> checkHead(HttpRequest& request, qsizetype length) const;
    // What the route of `request` admits, or none when no route names it.
    std::optional<Admission> admission(const HttpRequest& request) const;
    const Routed* longestPrefix(const QByteArray& method, const QString& path) const;
    HttpResponse answer(const HttpRequest& request);
    HttpResponse shaped(const HttpRequest& request, const QString& path);
    HttpResponse dispatch(const HttpRequest& request, const QString& path);
    HttpResponse login(const thalassix::Json& body);
    HttpResponse registerAccount(const thalassix::Json& body);
    HttpResponse changePassword(const thalassix::Json& body);
    HttpResponse refresh(const thalassix::Json& body);
    // A refresh of a token that a refresh with a refused answer spent: the same tokens again.
    HttpResponse refreshedAgain(const QString& token);
    // A registration of an address that has an account: answered as made when it is sent again
    // after a refused answer, else refused.
    HttpResponse registeredAgain(const QString& email, const QString& id, const QString& password);
    // The password that the account had before a change whose answer was refused.
    std::optional<Account> passwordBefore(const QString& userId) const;
    // The number that the commit of the transaction now open will have.
    std::int64_t thisCommit() const;
    // Whether the answer of a change kept with its `run` and `commit_no` was refused: its commit
    // was covered by a sync that failed, in this run or in an earlier one that wrote it down.
    bool answerRefused(const thalassix::Json& made) const;
    // Writes down that the answers of the commits `from` .. `to` were refused at `atMs`.
    void noteRefused(std::uint64_t from, std::uint64_t to, qint64 atMs);
    // A new session of the account with these tokens, and the token answer.
    thalassix::Json startSession(const QString& userId, const QString& access, const QString& refresh);
    HttpResponse me(const HttpRequest& request);
    HttpResponse logout(const HttpRequest& request);
    void revokeSessionsOf(const QString& userId);
    std::optional<Account> account(const QString& userId) const;
    void storeAccount(const Account& account);
    void setPassword(Account& account, const QString& password) const;
    static bool passwordMatches(const Account& account, const QString& password);
    // Runs `work` in the hashing pool and gives its result to `done` back on the event loop.
    // A hash that could not start in time to answer within the sign-in deadline is not run:
    // `late` runs instead, and the client gets 503 with Retry-After.
    template <typename Work, typename Done, typename Late>
    HttpResponse offLoop(Work work, Done done, Late late);
    // The account of an address, or the fixed stand-in that unknown addresses are hashed against.
    Account recordFor(const std::optional<QString>& id) const;
    bool sameRecord(const std::optional<QString>& id, const Account& record) const;
    // A refusal while so many hashes wait that a further one would hold its client too long.
    std::optional<HttpResponse> hashingFull() const;
    // Password guessing: none while the address may try, else the seconds until it may again.
    std::optional<int> guessingPause(const QByteArray& address);
    void beginAttempt(const QByteArray& address);
    // The password checked in the hashing pool against the record of `id` (or the stand-in), as an
    // attempt of `address`: a wrong one is answered with `wrongStatus` and `wrongCode`, a right one
    // by `answer` with the record it matched.
    HttpResponse passwordChecked(const QByteArray& address, const std::optional<QString>& id, const QString& password,
                                 int wrongStatus, const QString& wrongCode,
                                 std::function<HttpResponse(const Account&)> answer);
    void endAttempt(const QByteArray& address, bool failed);
    void dropAttempt(const QByteArray& address);

    // `response`, sent once every commit made while it was worked out is on disk, and for a change
    // (also one answered as before, to a resend) once every commit made before it is.
    HttpResponse durable(std::uint64_t commitsBefore, bool change, HttpResponse response);
    // Starts a sync of the log for the answers that wait, unless one runs; it covers every commit
    // made so far.
    void startSync();
    void synced(std::uint64_t target, bool ok);
    // In the syncing thread: the log on disk, and checkpointed once it has grown.
    bool syncLog();

    // Accounts, and sessions with their tokens kept only as SHA-256 digests (hex).
    std::unique_ptr<thalassix::sql::Database> db_;
    QString logPath_;  // the write-ahead log that answers wait for; empty when commits sync themselves
    std::unique_ptr<thalassix::sql::Database> checkpointer_;  // used in the syncing thread only
    std::unique_ptr<thalassix::sql::Database> reader_;        // used in the workers only
    std::uint64_t commits_ = 0;
    std::uint64_t syncedCommits_ = 0;  // all commits up to this one are on disk
    std::vector<Waiting> waiting_;     // answers whose commits are not yet known to be on disk
    // Commits whose answers were refused because their sync failed, from the last few minutes.
    struct Refused {
        std::uint64_t from = 0;
        std::uint64_t to = 0;
        qint64 atMs = 0;
    };
    std::vector<Refused> refused_;
    QString run_;  // random, of this run of the service
    bool syncRunning_ = false;
    std::vector<std::function<void()>> syncedListeners_;
    std::function<bool()> beforeLogSync_;
    std::function<void()> beforeWork_;
    std::function<void(const QByteArray&)> beforeStep_;
    std::unique_ptr<LoopbackServer> server_;
    bool running_ = false;
    WalletLimits walletLimits_;
    std::function<qint64(const QString&)> reservedBytes_;
    qint64 clockOffsetMs_ = 0;
    int accessLifetimeS_ = 900;
    int refreshLifetimeS_ = 2592000;
    QMap<QString, QList<Shaping>> shaping_;  // path -> queued faults
    QMap<QPair<QByteArray, QString>, Routed> routes_;
    QMap<QPair<QByteArray, QString>, Routed> prefixRoutes_;
    QMap<QPair<QByteArray, QString>, Routed> webRoutes_;
    std::optional<thalassix::Json> meUser_;
    int registerStatus_ = 201;
    int passwordIterations_ = 1000;
    Account dummy_;                         // random salt and hash, matched by no password
    QHash<QByteArray, Attempts> attempts_;  // by digest of the lower-cased address
    qsizetype pruneAttemptsAt_ = 4096;
    QElapsedTimer clock_;
    QThreadPool hashing_;
    int hashesWaiting_ = 0;  // handed to the pool, result not yet back
    // Two parses of large bodies at once, no more: their trees are what the work holds in memory.
    FairQueue working_{2};                         // for the work of inWorker()
    FairQueue reading_{1};                         // for readApart(), over the one connection it reads
    QThreadPool syncing_;                          // one thread that syncs the log
    FairShare work_{qsizetype(64) * 1024 * 1024};  // bytes held by the work of inWorker() not done yet
    // Of the recent hashes, to tell how long the queue waits; read by the pool's threads too.
    std::atomic<qint64> averageHashMs_{0};
    QList<HttpRequest> requests_;
    bool recordRequests_ = true;
    std::function<void(const HttpRequest&)> afterRequest_;
};

template <typename Step, typename Done>
HttpResponse LocalService::queued(FairQueue& lane, const HttpRequest& request, qsizetype bytes, qsizetype usual,
                                  Step step, Done done) {
    const QByteArray client = request.client;
    if (!takeWork(client, bytes, usual)) return notAvailable();
    return HttpResponse::later([this, &lane, client, bytes, step, done](HttpResponse::Reply reply) {
        // The result comes back through a queued call to the server object; the destructor waits
        // for the workers before the server goes, and a queued call to a deleted object never runs.
        QObject* context = server_.get();
        lane.start(client, [this, context, client, bytes, step, done, reply, started = false]() mutable {
            if (!started && beforeWork_) beforeWork_();
            started = true;
            if (beforeStep_) beforeStep_(client);
            auto stepped = step();
            if (!stepped) return false;
            auto result = std::make_shared<typename decltype(stepped)::value_type>(std::move(*stepped));
            QMetaObject::invokeMethod(
                context,
                [this, client, bytes, done, reply, result] {
                    work_.give(client, bytes);
                    try {
                        reply(done(*result));
                    } catch (const thalassix::StorageError&) {
                        reply(notAvailable());
                    }
                },
                Qt::QueuedConnection);
            return true;
        });
    });
}

}  // namespace thxservice
