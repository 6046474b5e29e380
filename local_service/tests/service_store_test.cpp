// The service's state in its database, in process: what a request changes is committed before
// it is answered and nothing else is written, a change that cannot be saved is refused whole,
// tokens run out as their answers say, and the bounds of push results, pull pages, wallet
// storage and unread answers hold.

#include "loopback_server.h"
#include "service_endpoints.h"
#include "local_service.h"

#include "core/json.h"
#include "core/revision.h"
#include "raw_http.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QFile>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using thalassix::Json;
using thxservice::HttpResponse;
using thxservice::LocalService;
using thxservice::ServiceEndpoints;
using thxservice::SyncEndpoints;

// Holds the service's worker or syncing thread until the test opens it (bounded, so a failed test
// never leaves a thread waiting for ever).
class Gate {
public:
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait_for(lock, std::chrono::seconds(60), [this] { return open_; });
    }
    void open() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

// Every sync of the log, counted in `syncs`, waits at `gate` and then fails: the power fails before
// the log is on disk.
void cutThePowerAtEverySync(LocalService& service, std::atomic<int>& syncs, Gate& gate) {
    service.setBeforeLogSync([&syncs, &gate] {
        ++syncs;
        gate.pass();
        return false;
    });
}

// A raw request sent on its own connection, whose answer is gathered as it comes.
struct HeldRequest {
    HeldRequest(quint16 port, QByteArray request) {
        QObject::connect(&socket, &QTcpSocket::connected, [this, request] { socket.write(request); });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { ended = true; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    QTcpSocket socket;
    QByteArray received;
    bool ended = false;
};

struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
    Json json() const {
        try {
            return thalassix::parseJson(body);
        } catch (...) {
            return Json();
        }
    }
    std::string code() const {
        const Json value = json();
        return value.is_object() && value.contains("error") ? value["error"].value("code", std::string()) : "";
    }
    bool hasHeader(const QByteArray& name) const { return head.toLower().contains("\r\n" + name.toLower() + ":"); }
};

// One request on its own connection, read to the end (bounded).
// Answers of many MiB take long on a loaded machine under the sanitizers: `timeoutMs` is the bound.
Answer call(quint16 port, const QByteArray& method, const QByteArray& path, const Json& body = Json(),
            const QByteArray& token = {}, int timeoutMs = 30000) {
    QByteArray text = method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!token.isEmpty()) text += "Authorization: Bearer " + token + "\r\n";
    const QByteArray payload = body.is_null() ? QByteArray() : QByteArray::fromStdString(thalassix::writeJson(body));
    if (!payload.isEmpty())
        text += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(payload.size()) + "\r\n";
    text += "\r\n" + payload;
    QTcpSocket socket;
    QByteArray received;
    bool ended = false;
    QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(text); });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { ended = true; });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, [&] { ended = true; });
    socket.connectToHost(QHostAddress::LocalHost, port);
    thxtest::waitUntil([&] { return ended; }, timeoutMs);
    received += socket.readAll();
    QObject::disconnect(&socket, nullptr, nullptr, nullptr);
    Answer answer;
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (received.startsWith("HTTP/1.1 ") && end > 0) {
        answer.status = received.mid(9, 3).toInt();
        answer.head = received.left(end + 2);
        answer.body = received.mid(end + 4);
    }
    return answer;
}

Json operation(const std::string& operationId, const std::string& objectId, const Json& payload,
               std::int64_t baseRevision = 0) {
    return Json{{"operation_id", operationId},   {"entity_type", "equipment"}, {"object_id", objectId},
                {"base_revision", baseRevision}, {"deleted", false},           {"payload", payload}};
}

Json pushOf(const Json& operations, const std::string& device = "device-a") {
    return Json{{"protocol_version", 3}, {"device_id", device}, {"operations", operations}};
}

// `push`, answered 200 with each of its operations accepted.
Answer acceptedPush(quint16 port, const Json& push, const QByteArray& token) {
    const Answer answer = call(port, "POST", "/api/v1/sync/push", push, token);
    EXPECT_EQ(answer.status, 200);
    const Json results = answer.json()["results"];
    EXPECT_EQ(results.size(), push["operations"].size());
    for (const Json& result : results) EXPECT_EQ(result["status"], "accepted");
    return answer;
}

std::string objectId(int n) {
    return QStringLiteral("6f1c2a34-8b7d-4e21-9a0f-%1").arg(n, 12, 10, QLatin1Char('0')).toStdString();
}

std::int64_t totalChanges(LocalService& service) {
    return service.database().scalar("SELECT total_changes()").get<std::int64_t>();
}

// A service over a database file, with every area's routes.
struct Stored {
    explicit Stored(const QString& path) : service(false, 0, path), endpoints(service) {}
    LocalService service;
    ServiceEndpoints endpoints;
};

class ServiceStore : public ::testing::Test {
protected:
    QString path() const { return folder.filePath(QStringLiteral("state.sqlite")); }
    QTemporaryDir folder;
};

// Accounts, sessions, records, push results, wallet files and buddies data are read from the
// file by a service started anew; requests that change nothing write nothing.
TEST_F(ServiceStore, WhatARequestChangedIsThereAfterARestartAndNothingElseIsWritten) {
    QString user;
    QByteArray token;
    QByteArray refreshToken;
    Json pushed;
    const QByteArray file(3000, 'w');
    {
        Stored first(path());
        const quint16 port = first.service.port();
        const Answer registered = call(port, "POST", "/api/v1/auth/register",
                                       Json{{"email", "diver@example.org"}, {"password", "correct horse battery"}});
        ASSERT_EQ(registered.status, 201);
        user = QString::fromStdString(registered.json()["user"]["id"].get<std::string>());
        token = QByteArray::fromStdString(registered.json()["access_token"].get<std::string>());
        refreshToken = QByteArray::fromStdString(registered.json()["refresh_token"].get<std::string>());
        pushed = call(port, "POST", "/api/v1/sync/push",
                      pushOf(Json::array({operation("op-1", objectId(1), Json{{"name", "Fins"}})})), token)
                     .json();
        ASSERT_EQ(pushed["results"][0]["status"], "accepted");
        const std::string sha = QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex().toStdString();
        const std::string uploadId = "0b9d6a52-4a1f-4c3e-9d2b-7f1e3c5a9b80";
        ASSERT_EQ(call(port, "POST", "/api/v1/wallet/uploads",
                       Json{{"id", uploadId},
                            {"certificate_id", "c"},
                            {"mime_type", "image/png"},
                            {"sha256", sha},
                            {"byte_size", file.size()}},
                       token)
                      .status,
                  200);
        {
            // A slice is a raw body, not JSON.
            QByteArray text = "PUT /api/v1/wallet/uploads/" + QByteArray::fromStdString(uploadId) +
                              "?offset=0 HTTP/1.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Length: " + QByteArray::number(file.size()) + "\r\n\r\n" + file;
            QTcpSocket socket;
            bool ended = false;
            QObject::connect(&socket, &QTcpSocket::connected, [&] { socket.write(text); });
            QObject::connect(&socket, &QTcpSocket::disconnected, [&] { ended = true; });
            socket.connectToHost(QHostAddress::LocalHost, port);
            ASSERT_TRUE(thxtest::waitUntil([&] { return ended; }, 30000));
            ASSERT_TRUE(socket.readAll().startsWith("HTTP/1.1 200"));
        }
        ASSERT_EQ(call(port, "POST", "/api/v1/wallet/uploads/" + QByteArray::fromStdString(uploadId) + "/complete",
                       Json::object(), token)
                      .json()["state"],
                  "ready");
        ASSERT_EQ(call(port, "PUT", "/api/v1/social/profile",
                       Json{{"operation_id", "3f6c1d2e-9a4b-4c8d-8e1f-2a3b4c5d6e7f"}, {"display_name", "Ada"}}, token)
                      .status,
                  200);

        // Refused, unknown, unauthenticated and reading requests leave the database as it is.
        const std::int64_t before = totalChanges(first.service);
        EXPECT_EQ(call(port, "POST", "/api/v1/nothing-here", Json::object()).status, 404);
        EXPECT_EQ(call(port, "POST", "/api/v1/sync/push", pushOf(Json::array()), "wrong").status, 401);
        EXPECT_EQ(call(port, "POST", "/api/v1/auth/refresh", Json{{"refresh_token", "wrong"}}).status, 401);
        EXPECT_EQ(call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token).status, 200);
        EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), token).status, 200);
        EXPECT_EQ(call(port, "GET", "/api/v1/social/profile", Json(), token).status, 200);
        EXPECT_EQ(totalChanges(first.service), before);
    }

    Stored second(path());
    const quint16 port = second.service.port();
    EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), token).json()["user"]["id"], user.toStdString());
    EXPECT_EQ(call(port, "POST", "/api/v1/sync/push",
                   pushOf(Json::array({operation("op-1", objectId(1), Json{{"name", "Fins"}})})), token)
                  .json(),
              pushed);
    const Json page = call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token).json();
    ASSERT_EQ(page["changes"].size(), 1u);
    EXPECT_EQ(page["changes"][0]["payload"]["name"], "Fins");
    EXPECT_EQ(second.endpoints.files().upload(user, QStringLiteral("0b9d6a52-4a1f-4c3e-9d2b-7f1e3c5a9b80"))->bytes,
              file);
    EXPECT_EQ(second.endpoints.social().displayName(user), QStringLiteral("Ada"));
    EXPECT_EQ(call(port, "POST", "/api/v1/auth/refresh", Json{{"refresh_token", refreshToken.toStdString()}}).status,
              200);
}

// A change that cannot be written is answered 503 "not_available" and leaves no trace: not in
// the database, not in what the service answers next.
TEST_F(ServiceStore, AChangeThatCannotBeSavedIsRefusedWhole) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());

    service.database().exec("PRAGMA query_only = 1");
    struct Case {
        const char* name;
        QByteArray method;
        QByteArray path;
        Json body;
    };
    const std::vector<Case> cases = {
        {"push", "POST", "/api/v1/sync/push",
         pushOf(Json::array({operation("op-1", objectId(1), Json{{"name", "Fins"}})}))},
        {"profile", "PUT", "/api/v1/social/profile",
         Json{{"operation_id", "3f6c1d2e-9a4b-4c8d-8e1f-2a3b4c5d6e7f"}, {"display_name", "Ada"}}},
        {"upload", "POST", "/api/v1/wallet/uploads",
         Json{{"id", "0b9d6a52-4a1f-4c3e-9d2b-7f1e3c5a9b80"},
              {"certificate_id", "c"},
              {"mime_type", "image/png"},
              {"sha256", "00"},
              {"byte_size", 10}}},
        {"register", "POST", "/api/v1/auth/register",
         Json{{"email", "new@example.org"}, {"password", "correct horse battery"}}},
    };
    for (const Case& one : cases) {
        const Answer refused = call(port, one.method, one.path, one.body, token);
        EXPECT_EQ(refused.status, 503) << one.name;
        EXPECT_EQ(refused.code(), "not_available") << one.name;
        EXPECT_TRUE(refused.hasHeader("Retry-After")) << one.name;
    }
    service.database().exec("PRAGMA query_only = 0");

    EXPECT_EQ(stored.endpoints.sync().writes(user), 0);
    EXPECT_EQ(stored.endpoints.sync().results(user), 0);
    EXPECT_FALSE(service.accountId(QStringLiteral("new@example.org")));
    EXPECT_FALSE(stored.endpoints.files().upload(user, QStringLiteral("0b9d6a52-4a1f-4c3e-9d2b-7f1e3c5a9b80")));
    EXPECT_EQ(call(port, "GET", "/api/v1/social/profile", Json(), token).json()["display_name"], Json());
    // Sent again, each is carried out as if for the first time.
    for (const Case& one : cases) EXPECT_LT(call(port, one.method, one.path, one.body, token).status, 300) << one.name;
    EXPECT_EQ(stored.endpoints.sync().writes(user), 1);
}

// Over a file, a change is answered once its log is on disk, synced apart from the event loop:
// while that sync waits, other requests are answered; a sync that fails acknowledges nothing.
TEST_F(ServiceStore, AChangeIsAnsweredOnceSyncedWhileOtherRequestsAreAnsweredMeanwhile) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    std::atomic<int> syncs{0};
    Gate gate;
    std::atomic<bool> fails{false};
    service.setBeforeLogSync([&] {
        ++syncs;
        gate.pass();
        return !fails;
    });

    const QByteArray push = QByteArray::fromStdString(
        thalassix::writeJson(pushOf(Json::array({operation("op-1", objectId(1), Json{{"name", "Fins"}})}))));
    HeldRequest held(port, thxtest::rawRequest("POST", "/api/v1/sync/push", push, token));
    const QByteArray& received = held.received;
    // The push is committed and its answer waits for the sync.
    ASSERT_TRUE(thxtest::waitUntil([&] { return syncs.load() == 1; }, 10000));
    EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), token).status, 200);
    EXPECT_EQ(call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token).status, 200);
    EXPECT_TRUE(received.isEmpty());
    gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return held.ended; }, 10000));
    EXPECT_TRUE(received.startsWith("HTTP/1.1 200")) << received.left(200).toStdString();
    EXPECT_TRUE(received.contains("\"accepted\""));

    fails = true;
    const Answer unsynced = call(port, "POST", "/api/v1/sync/push",
                                 pushOf(Json::array({operation("op-2", objectId(2), Json{{"name", "Mask"}})})), token);
    EXPECT_EQ(unsynced.status, 503);
    EXPECT_EQ(unsynced.code(), "not_available");
    EXPECT_TRUE(unsynced.hasHeader("Retry-After"));
    fails = false;
    EXPECT_EQ(syncs.load(), 2);
}

// A change whose log could not be synced is answered 503, yet it may be made: sent again, it gets
// the answer it would have had. The same refresh gets the same tokens (once), the same password change
// and registration succeed, and the same push gets its kept results, also from the service started
// anew.
TEST_F(ServiceStore, AChangeAnswered503ForAFailedSyncIsAnsweredAsMadeWhenSentAgain) {
    std::atomic<bool> fails{false};
    std::unique_ptr<Stored> stored;
    quint16 port = 0;
    auto start = [&] {
        stored.reset();
        stored = std::make_unique<Stored>(path());
        stored->service.setBeforeLogSync([&] { return !fails.load(); });
        port = stored->service.port();
    };
    start();
    const QString password = QStringLiteral("long password 1");
    auto tokenOf = [](const Answer& answer, const char* key) {
        return QByteArray::fromStdString(answer.json().value(key, std::string()));
    };
    auto signIn = [&](const std::string& email, const QString& secret) {
        return call(port, "POST", "/api/v1/auth/login", Json{{"email", email}, {"password", secret.toStdString()}});
    };
    struct Case {
        const char* name;
        QByteArray path;
        std::function<Json(const std::string& email, const Json& tokens)> body;
        std::function<void(const std::string& email, const Json& tokens, const Answer& again)> check;
    };
    const std::vector<Case> cases = {
        {"refresh", "/api/v1/auth/refresh",
         [](const std::string&, const Json& tokens) {
             return Json{{"refresh_token", tokens["refresh_token"]}};
         },
         [&](const std::string&, const Json& tokens, const Answer& again) {
             ASSERT_EQ(again.status, 200);
             // Its answer has gone out: the token is spent now, and the session it gave is its owner's.
             const Answer third =
                 call(port, "POST", "/api/v1/auth/refresh", Json{{"refresh_token", tokens["refresh_token"]}});
             EXPECT_EQ(third.status, 401);
             EXPECT_EQ(third.code(), "invalid_refresh_token");
             EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), tokenOf(again, "access_token")).status, 200);
             EXPECT_EQ(call(port, "POST", "/api/v1/auth/refresh",
                            Json{{"refresh_token", tokenOf(again, "refresh_token").toStdString()}})
                           .status,
                       200);
             // Once the tokens it became are spent too, the first token is refused as any spent one.
             EXPECT_EQ(
                 call(port, "POST", "/api/v1/auth/refresh", Json{{"refresh_token", tokens["refresh_token"]}}).code(),
                 "invalid_refresh_token");
         }},
        {"password change", "/api/v1/auth/password/change",
         [&](const std::string& email, const Json&) {
             return Json{
                 {"email", email}, {"current_password", password.toStdString()}, {"new_password", "long password 2"}};
         },
         [&](const std::string& email, const Json&, const Answer& again) {
             ASSERT_EQ(again.status, 200);
             EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), tokenOf(again, "access_token")).status, 200);
             EXPECT_EQ(signIn(email, QStringLiteral("long password 2")).status, 200);
             EXPECT_EQ(signIn(email, password).status, 401);
         }},
        {"registration", "/api/v1/auth/register",
         [](const std::string& email, const Json&) {
             return Json{{"email", "new-" + email}, {"password", "correct horse battery"}};
         },
         [&](const std::string& email, const Json&, const Answer& again) {
             ASSERT_EQ(again.status, 201);
             EXPECT_EQ(
                 again.json()["user"]["id"],
                 stored->service.accountId(QString::fromStdString("new-" + email)).value_or(QString()).toStdString());
             EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), tokenOf(again, "access_token")).status, 200);
             // Another password for the address is refused as before.
             EXPECT_EQ(call(port, "POST", "/api/v1/auth/register",
                            Json{{"email", "new-" + email}, {"password", "another long password"}})
                           .code(),
                       "account_exists");
         }},
        {"push", "/api/v1/sync/push",
         [](const std::string&, const Json&) {
             return pushOf(Json::array({operation("op-1", objectId(1), Json{{"name", "Fins"}})}));
         },
         [&](const std::string& email, const Json&, const Answer& again) {
             ASSERT_EQ(again.status, 200);
             EXPECT_EQ(again.json()["results"][0]["status"], "accepted");
             EXPECT_EQ(again.json()["results"][0]["sequence"], 1);
             const QString user = stored->service.accountId(QString::fromStdString(email)).value_or(QString());
             EXPECT_EQ(stored->endpoints.sync().writes(user), 1);
         }},
    };
    int n = 0;
    for (const bool restart : {false, true})
        for (const Case& one : cases) {
            SCOPED_TRACE(std::string(one.name) + (restart ? ", sent again after a restart" : ""));
            const std::string email = "diver" + std::to_string(++n) + "@example.org";
            LocalService& service = stored->service;
            const Json tokens = service.issueTokens(service.addAccount(QString::fromStdString(email), password));
            const QByteArray access = QByteArray::fromStdString(tokens["access_token"].get<std::string>());
            const Json body = one.body(email, tokens);
            fails = true;
            const Answer first = call(port, "POST", one.path, body, access);
            EXPECT_EQ(first.status, 503);
            EXPECT_EQ(first.code(), "not_available");
            fails = false;
            if (restart) start();
            one.check(email, tokens, call(port, "POST", one.path, body, access));
        }
}

// Access tokens stop working after `expires_in`, refresh tokens after `refresh_expires_in`, and
// sessions whose refresh token ran out are removed.
TEST_F(ServiceStore, TokensExpireAsTheirAnswersSay) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    service.setTokenLifetimes(60, 3600);
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const Json tokens = service.issueTokens(user);
    EXPECT_EQ(tokens["expires_in"], 60);
    EXPECT_EQ(tokens["refresh_expires_in"], 3600);
    const QByteArray access = QByteArray::fromStdString(tokens["access_token"].get<std::string>());
    const std::string refresh = tokens["refresh_token"].get<std::string>();
    EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), access).status, 200);

    service.setClockOffset(61000);
    const Answer expired = call(port, "GET", "/api/v1/me", Json(), access);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.code(), "unauthorized");
    EXPECT_EQ(call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), access).status, 401);
    const Json renewed = call(port, "POST", "/api/v1/auth/refresh", Json{{"refresh_token", refresh}}).json();
    ASSERT_TRUE(renewed.contains("access_token"));
    EXPECT_EQ(
        call(port, "GET", "/api/v1/me", Json(), QByteArray::fromStdString(renewed["access_token"].get<std::string>()))
            .status,
        200);

    service.setClockOffset(61000 + 3601000);
    const Answer late = call(port, "POST", "/api/v1/auth/refresh",
                             Json{{"refresh_token", renewed["refresh_token"].get<std::string>()}});
    EXPECT_EQ(late.status, 401);
    EXPECT_EQ(late.code(), "invalid_refresh_token");
    // The next sign-in removes the sessions that ran out.
    service.issueTokens(user);
    EXPECT_EQ(service.database().scalar("SELECT COUNT(*) FROM sessions"), 1);
}

// A push holds at most a batch of the app; results are kept per device for the last few
// thousand operations, and a resend of a recent one still gets its first answer.
TEST_F(ServiceStore, PushesAreBoundedAndTheirResultsKeptOnlyWhileTheyMayBeResent) {
    LocalService service;
    SyncEndpoints sync(service);
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());

    Json tooMany = Json::array();
    for (int i = 0; i <= SyncEndpoints::kMaxOperations; ++i)
        tooMany.push_back(operation("big-" + std::to_string(i), objectId(i), Json::object()));
    const Answer refused = call(service.port(), "POST", "/api/v1/sync/push", pushOf(tooMany), token);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.code(), "invalid_payload");
    EXPECT_EQ(sync.results(user), 0);
    EXPECT_EQ(sync.writes(user), 0);

    const int batches = SyncEndpoints::kResultsPerDevice / SyncEndpoints::kMaxOperations + 2;
    Json last;
    Json lastAnswer;
    for (int b = 0; b < batches; ++b) {
        Json operations = Json::array();
        for (int i = 0; i < SyncEndpoints::kMaxOperations; ++i) {
            const int n = b * SyncEndpoints::kMaxOperations + i;
            operations.push_back(operation("op-" + std::to_string(n), objectId(n), Json{{"n", n}}));
        }
        last = pushOf(operations);
        lastAnswer = call(service.port(), "POST", "/api/v1/sync/push", last, token).json();
        ASSERT_EQ(lastAnswer["results"].size(), operations.size()) << "batch " << b;
    }
    // Another device's results are kept apart and do not push these out.
    EXPECT_EQ(call(service.port(), "POST", "/api/v1/sync/push",
                   pushOf(Json::array({operation("other-1", objectId(999999), Json::object())}), "device-b"), token)
                  .status,
              200);
    EXPECT_EQ(sync.results(user), SyncEndpoints::kResultsPerDevice + 1);
    EXPECT_EQ(call(service.port(), "POST", "/api/v1/sync/push", last, token).json(), lastAnswer);
    EXPECT_EQ(sync.writes(user), batches * SyncEndpoints::kMaxOperations + 1);

    // A client that names a new device each time is bounded by its account.
    for (int b = 0; b < SyncEndpoints::kResultsPerAccount / SyncEndpoints::kMaxOperations; ++b) {
        Json operations = Json::array();
        for (int i = 0; i < SyncEndpoints::kMaxOperations; ++i) {
            const int n = 1000000 + b * SyncEndpoints::kMaxOperations + i;
            operations.push_back(operation("op-" + std::to_string(n), objectId(n), Json::object()));
        }
        ASSERT_EQ(
            call(service.port(), "POST", "/api/v1/sync/push", pushOf(operations, "device-" + std::to_string(b)), token)
                .status,
            200);
    }
    EXPECT_EQ(sync.results(user), SyncEndpoints::kResultsPerAccount);
}

// A push with more operations than a batch holds is refused as soon as its count shows, before
// the rest of its body is read; the count is that of the push's own list, whatever its payloads
// hold.
TEST_F(ServiceStore, APushOfMoreOperationsThanABatchIsRefusedBeforeItIsReadWhole) {
    LocalService service;
    SyncEndpoints sync(service);
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    auto operations = [](int from, int count, const Json& payload) {
        std::string text;
        for (int i = from; i < from + count; ++i)
            text += (text.empty() ? "" : ",") +
                    thalassix::writeJson(operation("op-" + std::to_string(i), objectId(i), payload));
        return text;
    };
    // Payloads whose text looks like the end of the list or like more operations.
    Json tricky = Json{
        {"notes", "], {\"operation_id\": \"x\"}, [ \\\" ,,"}, {"operations", Json::array()}, {"list", Json::array()}};
    for (int i = 0; i < 100; ++i) {
        tricky["operations"].push_back(Json{{"operation_id", "inner"}});
        tricky["list"].push_back(i);
    }
    const std::string head = R"({"protocol_version":3,"device_id":"device-a","operations":[)";
    struct Case {
        const char* name;
        std::string body;
        int status;
        std::string code;
        std::size_t results;
    };
    const Case cases[] = {
        {"51 operations, then no JSON", head + operations(0, 51, Json::object()) + ",{{{{ not json", 400,
         "invalid_payload", 0},
        {"51 operations, the list first", head + operations(100, 51, Json::object()) + "]}", 400, "invalid_payload", 0},
        {"51 operations, the list last",
         R"({"protocol_version":3,"device_id":"device-a","operations" : [ )" + operations(200, 51, Json::object()) +
             " ] }",
         400, "invalid_payload", 0},
        {"50 operations whose payloads hold brackets, commas and lists", head + operations(300, 50, tricky) + "]}", 200,
         "", 50},
        {"50 operations, then no JSON", head + operations(400, 50, Json::object()) + "]} not json", 400, "invalid_json",
         0},
    };
    for (const Case& c : cases) {
        const thxtest::RawAnswer answer = thxtest::sendRaw(
            service.port(), thxtest::rawRequest("POST", "/api/v1/sync/push", QByteArray::fromStdString(c.body), token));
        EXPECT_EQ(answer.status(), c.status) << c.name;
        Json body;
        try {
            body = thalassix::parseJson(answer.body());
        } catch (...) {}
        const Json& code = thalassix::jsonMember(thalassix::jsonMember(body, "error"), "code");
        EXPECT_EQ(code.is_string() ? code.get<std::string>() : std::string(), c.code) << c.name;
        EXPECT_EQ(thalassix::jsonMember(body, "results").size(), c.results) << c.name;
    }
    EXPECT_EQ(sync.writes(user), 50);
}

// A push too large to be read on the event loop is read in a worker and then carried out as any
// other: its operations are stored as sent, a resend gets the same answer, and a body that is no
// JSON or breaks the rules is refused as on the loop.
TEST_F(ServiceStore, ALargePushIsReadInAWorkerAndCarriedOutAsAnyOther) {
    LocalService service;
    SyncEndpoints sync(service);
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    const std::string notes(SyncEndpoints::kReadOnLoopBytes / 10, 'n');
    Json operations = Json::array();
    for (int i = 0; i < 20; ++i)
        operations.push_back(operation("large-" + std::to_string(i), objectId(i), Json{{"notes", notes}, {"n", i}}));
    const Json push = pushOf(operations);
    ASSERT_GT(qsizetype(thalassix::writeJson(push).size()), SyncEndpoints::kReadOnLoopBytes);

    const Answer first = acceptedPush(service.port(), push, token);
    EXPECT_EQ(sync.writes(user), 20);
    EXPECT_EQ(sync.record(user, "equipment", objectId(7))->at("payload"), (Json{{"notes", notes}, {"n", 7}}));
    EXPECT_EQ(call(service.port(), "POST", "/api/v1/sync/push", push, token).json(), first.json());
    EXPECT_EQ(sync.writes(user), 20);

    const QByteArray broken = "{\"protocol_version\":3,\"operations\":[" + QByteArray(300 * 1024, ' ') + "{]}";
    const thxtest::RawAnswer refused =
        thxtest::sendRaw(service.port(), thxtest::rawRequest("POST", "/api/v1/sync/push", broken, token));
    EXPECT_EQ(refused.status(), 400);
    EXPECT_TRUE(refused.body().contains("invalid_json"));
    Json oldProtocol = push;
    oldProtocol["protocol_version"] = 2;
    EXPECT_EQ(call(service.port(), "POST", "/api/v1/sync/push", oldProtocol, token).code(), "unsupported_protocol");
    EXPECT_EQ(sync.writes(user), 20);
}

// A push is read with no more than a bound of it held as a tree: each operation leaves the tree
// once read, so a push of records that together pass the bound is stored as sent, while a body
// with more than the bound in one operation beside its payload, or in what stays in the tree, is refused 413
// "payload_too_large" as it is read, with nothing written.
TEST_F(ServiceStore, APushIsReadWithAtMostItsBoundHeldAsATree) {
    LocalService service;
    SyncEndpoints sync(service);
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    const std::string third(std::size_t(SyncEndpoints::kHeldPushBytes / 3), 't');
    Json operations = Json::array();
    for (int i = 0; i < 4; ++i)
        operations.push_back(
            operation("held-" + std::to_string(i), objectId(i),
                      Json{{"notes", third}, {"rows", Json::array({Json::object(), Json{{"n", i}}})}}));
    const Json push = pushOf(operations);
    ASSERT_GT(qsizetype(thalassix::writeJson(push).size()), SyncEndpoints::kHeldPushBytes);
    acceptedPush(service.port(), push, token);
    EXPECT_EQ(sync.record(user, "equipment", objectId(3))->at("payload"),
              (Json{{"notes", third}, {"rows", Json::array({Json::object(), Json{{"n", 3}}})}}));
    ASSERT_EQ(sync.writes(user), 4);

    const std::string over(std::size_t(SyncEndpoints::kHeldPushBytes), 'o');
    Json inOperation = operation("over-member", objectId(11), Json{{"n", 1}});
    inOperation["extra"] = Json::array({over});
    Json certifications = Json::array();
    for (int i = 0; i < 3; ++i) {
        Json certification = operation("over-certification-" + std::to_string(i), objectId(20 + i),
                                       Json{{"row", Json{{"notes", third}}}, {"attachments", Json::array()}});
        certification["entity_type"] = "certification";
        certifications.push_back(certification);
    }
    const struct {
        const char* name;
        Json push;
    } cases[] = {
        {"a member of an operation", pushOf(Json::array({inOperation}))},
        {"certifications, whose payloads stay in the tree", pushOf(certifications)},
    };
    for (const auto& c : cases) {
        const Answer refused = call(service.port(), "POST", "/api/v1/sync/push", c.push, token);
        EXPECT_EQ(refused.status, 413) << c.name;
        EXPECT_EQ(refused.code(), "payload_too_large") << c.name;
    }
    EXPECT_EQ(sync.writes(user), 4);
}

// A record past the payload bound is rejected on its own, told from the size of its text before
// it is read, and the rest of its push is stored, whatever its size within the push's bound: it
// takes nothing of the bound of text held as a tree. Its text is never read, so what it holds
// does not matter either.
TEST_F(ServiceStore, ARecordPastThePayloadBoundIsRejectedAloneWhateverItsSize) {
    LocalService service;
    SyncEndpoints sync(service);
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    auto notes = [](std::size_t bytes) { return thalassix::writeJson(Json{{"notes", std::string(bytes, 'r')}}); };
    const struct {
        const char* name;
        std::string payload;
    } cases[] = {
        {"4.5 MB", notes(4500 * 1000)},
        {"6 MB", notes(6000 * 1000)},
        {"20 MiB", notes(std::size_t(20) << 20)},
        {"past the bound and no JSON inside", "{\"notes\":\"" + std::string(std::size_t(5) << 20, 'x') + "\" 1 2 }"},
    };
    int writes = 0;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int kLarge = 25;
        std::string body = R"({"protocol_version":3,"device_id":"device-a","operations":[)";
        for (int i = 0; i < SyncEndpoints::kMaxOperations; ++i, ++n) {
            std::string text = thalassix::writeJson(
                operation("op-" + std::to_string(n), objectId(n), i == kLarge ? Json::object() : Json{{"n", n}}));
            // The large record's payload as it is sent.
            if (i == kLarge) text.replace(text.rfind("{}"), 2, c.payload);
            body += (i > 0 ? "," : "") + text;
        }
        body += "]}";
        ASSERT_LE(qsizetype(body.size()), thxservice::kMaxRequestBody);
        const thxtest::RawAnswer answer = thxtest::sendRaw(
            service.port(), thxtest::rawRequest("POST", "/api/v1/sync/push", QByteArray::fromStdString(body), token),
            60000);
        ASSERT_EQ(answer.status(), 200) << answer.body().left(200).toStdString();
        const Json results = thalassix::parseJson(answer.body())["results"];
        ASSERT_EQ(results.size(), std::size_t(SyncEndpoints::kMaxOperations));
        for (int i = 0; i < SyncEndpoints::kMaxOperations; ++i) {
            const Json& result = results[std::size_t(i)];
            EXPECT_EQ(result["status"], i == kLarge ? "rejected" : "accepted") << i;
            if (i == kLarge) {
                EXPECT_EQ(result.value("error", Json()), "invalid_payload");
            }
        }
        writes += SyncEndpoints::kMaxOperations - 1;
        EXPECT_EQ(sync.writes(user), writes);
    }
}

// Pages of large records end before the app's 16 MiB bound, each with at least one record, and
// together they bring every record.
TEST_F(ServiceStore, PullPagesEndBeforeTheAnswerBoundWhateverTheRecordsSizes) {
    LocalService service;
    SyncEndpoints sync(service);
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    const std::string large(3 * 1024 * 1024, 'x');
    for (int i = 0; i < 6; ++i) sync.writeRecord(user, "equipment", objectId(i), Json{{"notes", large}});

    QString cursor;
    std::vector<std::string> seen;
    for (int page = 0; page < 10; ++page) {
        const Answer answer = call(service.port(), "GET",
                                   "/api/v1/sync/pull?protocol_version=3&limit=100" +
                                       (cursor.isEmpty() ? QByteArray() : "&cursor=" + cursor.toUtf8()),
                                   Json(), token);
        ASSERT_EQ(answer.status, 200);
        EXPECT_LT(answer.body.size(), 16 * 1024 * 1024);
        const Json body = answer.json();
        ASSERT_GE(body["changes"].size(), 1u);
        for (const Json& change : body["changes"]) seen.push_back(change["object_id"].get<std::string>());
        cursor = QString::fromStdString(body["next_cursor"].get<std::string>());
        if (!body["has_more"].get<bool>()) break;
    }
    ASSERT_EQ(seen.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(seen[i], objectId(i));
}

// Uploads within the announced limits only: per file, and per account over stored and pending
// bytes; the limits answer names what is reserved.
TEST_F(ServiceStore, WalletLimitsAreKeptAsAnnounced) {
    LocalService service;
    ServiceEndpoints endpoints(service);
    service.walletLimits().accountBytes = 3000;
    service.walletLimits().fileBytes = 1000;
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    auto create = [&](int n, qint64 size) {
        const std::string id =
            QStringLiteral("0b9d6a52-4a1f-4c3e-9d2b-%1").arg(n, 12, 10, QLatin1Char('0')).toStdString();
        return call(
            service.port(), "POST", "/api/v1/wallet/uploads",
            Json{
                {"id", id}, {"certificate_id", "c"}, {"mime_type", "image/png"}, {"sha256", "00"}, {"byte_size", size}},
            token);
    };
    auto reserved = [&] {
        return call(service.port(), "GET", "/api/v1/wallet/limits", Json(), token).json()["reserved_bytes"];
    };

    const Answer tooLarge = create(1, 1001);
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.code(), "upload_limit");
    EXPECT_EQ(reserved(), 0);
    for (int n = 1; n <= 3; ++n) ASSERT_EQ(create(n, 1000).status, 200) << n;
    EXPECT_EQ(reserved(), 3000);
    const Answer full = create(4, 1);
    EXPECT_EQ(full.status, 413);
    EXPECT_EQ(full.code(), "storage_limit");
    // The same upload announced again is no further reservation.
    EXPECT_EQ(create(3, 1000).status, 200);
    endpoints.files().cancel(user, QStringLiteral("0b9d6a52-4a1f-4c3e-9d2b-000000000002"));
    EXPECT_EQ(reserved(), 2000);
    EXPECT_EQ(create(4, 1000).status, 200);
    const Json limits = call(service.port(), "GET", "/api/v1/wallet/limits", Json(), token).json();
    EXPECT_EQ(
        limits,
        (Json{{"account_bytes", 3000}, {"reserved_bytes", 3000}, {"file_bytes", 1000}, {"chunk_bytes", 1048576}}));
}

// Over a file, a large pull page is written in a worker over a connection of its own: meanwhile
// other requests are answered, and the page holds what was committed before it was asked for. A
// small page is written at once, with no way to a worker and back.
TEST_F(ServiceStore, APullPageIsWrittenInAWorkerWhileOtherRequestsAreAnswered) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    std::atomic<int> works{0};
    Gate gate;
    service.setBeforeWork([&] {
        ++works;
        gate.pass();
    });
    ASSERT_EQ(call(port, "POST", "/api/v1/sync/push",
                   pushOf(Json::array({operation("op-small", objectId(9), Json{{"n", 9}})})), token)
                  .status,
              200);
    const Answer small = call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token);
    ASSERT_EQ(small.status, 200);
    EXPECT_EQ(small.json()["changes"].size(), 1u);
    EXPECT_EQ(works.load(), 0);
    const std::string notes(40 * 1000, 'n');
    Json operations = Json::array();
    for (int i = 0; i < 3; ++i)
        operations.push_back(operation("op-" + std::to_string(i), objectId(i), Json{{"n", i}, {"notes", notes}}));
    ASSERT_EQ(call(port, "POST", "/api/v1/sync/push", pushOf(operations), token).status, 200);
    const std::string cursor = small.json()["next_cursor"].get<std::string>();

    HeldRequest held(port, thxtest::rawRequest("GET",
                                               "/api/v1/sync/pull?protocol_version=3&cursor=" +
                                                   QUrl::toPercentEncoding(QString::fromStdString(cursor)),
                                               {}, token));
    const QByteArray& received = held.received;
    ASSERT_TRUE(thxtest::waitUntil([&] { return works.load() == 1; }, 10000));
    EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), token).status, 200);
    EXPECT_TRUE(received.isEmpty());
    gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return held.ended; }, 10000));
    ASSERT_TRUE(received.startsWith("HTTP/1.1 200")) << received.left(200).toStdString();
    const Json page = thalassix::parseJson(received.mid(received.indexOf("\r\n\r\n") + 4));
    ASSERT_EQ(page["changes"].size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(page["changes"][i]["payload"], (Json{{"n", i}, {"notes", notes}}));
    EXPECT_EQ(page["has_more"], false);
}

// The workers take turns between accounts: while one account's large push is read and its next ones
// wait for it, another account's pull page and large push are answered; the waiting pushes are
// read only once the one before them is done, even one with more operations than a batch holds:
// nothing of a large body is read on the event loop.
TEST_F(ServiceStore, AnotherAccountsLargePushesHoldUpNeitherAPullNorAPush) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    const QString other = service.addAccount(QStringLiteral("other@example.org"), QStringLiteral("long password 2"));
    const QByteArray otherToken =
        QByteArray::fromStdString(service.issueTokens(other)["access_token"].get<std::string>());
    ASSERT_EQ(call(port, "POST", "/api/v1/sync/push",
                   pushOf(Json::array({operation("op-1", objectId(1), Json{{"n", 1}})})), token)
                  .status,
              200);
    const std::string notes(std::size_t(SyncEndpoints::kReadOnLoopBytes), 'n');
    auto largePush = [&](const std::string& operationId, int n) {
        return QByteArray::fromStdString(
            thalassix::writeJson(pushOf(Json::array({operation(operationId, objectId(n), Json{{"notes", notes}})}))));
    };
    std::atomic<int> works{0};
    Gate gate;
    service.setBeforeWork([&] {
        if (++works == 1) gate.pass();
    });

    HeldRequest first(port, thxtest::rawRequest("POST", "/api/v1/sync/push", largePush("other-1", 100), otherToken));
    ASSERT_TRUE(thxtest::waitUntil([&] { return works.load() == 1; }, 10000));
    HeldRequest second(port, thxtest::rawRequest("POST", "/api/v1/sync/push", largePush("other-2", 101), otherToken));
    Json many = Json::array();
    for (int i = 0; i <= SyncEndpoints::kMaxOperations; ++i)
        many.push_back(
            operation("many-" + std::to_string(i), objectId(200 + i), Json{{"notes", notes.substr(0, 8000)}}));
    HeldRequest tooMany(port,
                        thxtest::rawRequest("POST", "/api/v1/sync/push",
                                            QByteArray::fromStdString(thalassix::writeJson(pushOf(many))), otherToken));
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QStringLiteral("/sync/push")) == 4; }, 10000));

    const Answer page = call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token, 20000);
    ASSERT_EQ(page.status, 200);
    ASSERT_EQ(page.json()["changes"].size(), 1u);
    EXPECT_EQ(page.json()["changes"][0]["payload"], (Json{{"n", 1}}));
    const thxtest::RawAnswer pushed =
        thxtest::sendRaw(port, thxtest::rawRequest("POST", "/api/v1/sync/push", largePush("user-2", 2), token), 20000);
    EXPECT_EQ(pushed.status(), 200);
    // The page of one small record was written at once, the push in the other worker.
    EXPECT_EQ(works.load(), 2);
    EXPECT_TRUE(first.received.isEmpty());
    EXPECT_TRUE(second.received.isEmpty());
    EXPECT_TRUE(tooMany.received.isEmpty());

    gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return first.ended && second.ended && tooMany.ended; }, 20000));
    EXPECT_TRUE(first.received.startsWith("HTTP/1.1 200")) << first.received.left(200).toStdString();
    EXPECT_TRUE(second.received.startsWith("HTTP/1.1 200")) << second.received.left(200).toStdString();
    EXPECT_TRUE(tooMany.received.startsWith("HTTP/1.1 400")) << tooMany.received.left(200).toStdString();
    EXPECT_TRUE(tooMany.received.contains("invalid_payload"));
    EXPECT_EQ(works.load(), 4);
    EXPECT_EQ(stored.endpoints.sync().writes(other), 2);
}

// A large push is read a bounded part at a time, and between two parts another account whose work
// waits for a worker takes its turn: with both workers reading large pushes of two accounts, a
// third account's push is read and answered while neither of them is read to its end.
TEST_F(ServiceStore, ALargePushIsReadInPartsBetweenWhichAnotherAccountTakesItsTurn) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    auto signedIn = [&](const char* email) {
        const QString id = service.addAccount(QString::fromLatin1(email), QStringLiteral("long password 1"));
        return std::make_pair(id,
                              QByteArray::fromStdString(service.issueTokens(id)["access_token"].get<std::string>()));
    };
    const auto [user, token] = signedIn("diver@example.org");
    const auto [first, firstToken] = signedIn("first@example.org");
    const auto [second, secondToken] = signedIn("second@example.org");
    // Parts enough for a few turns each.
    const std::string notes(std::size_t(SyncEndpoints::kReadPerTurn / 8), 'n');
    auto largePush = [&](const std::string& prefix, int from) {
        Json operations = Json::array();
        for (int i = 0; i < 40; ++i)
            operations.push_back(operation(prefix + std::to_string(i), objectId(from + i), Json{{"notes", notes}}));
        return QByteArray::fromStdString(thalassix::writeJson(pushOf(operations)));
    };
    // Each of the two large pushes waits before its first part until the third push waits too,
    // and before its second part until the third push is answered.
    std::mutex mutex;
    std::map<QByteArray, int> steps;
    int started = 0;
    Gate waiting, answered;
    service.setBeforeStep([&](const QByteArray& client) {
        int step = 0;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            step = ++steps[client];
            if (step == 1) ++started;
        }
        if (step == 1) waiting.pass();
        if (step == 2) answered.pass();
    });
    HeldRequest one(port, thxtest::rawRequest("POST", "/api/v1/sync/push", largePush("first-", 100), firstToken));
    HeldRequest two(port, thxtest::rawRequest("POST", "/api/v1/sync/push", largePush("second-", 200), secondToken));
    ASSERT_TRUE(thxtest::waitUntil(
        [&] {
            const std::lock_guard<std::mutex> lock(mutex);
            return started == 2;
        },
        20000));
    const QByteArray small = QByteArray::fromStdString(thalassix::writeJson(pushOf(Json::array(
        {operation("user-1", objectId(1), Json{{"notes", std::string(SyncEndpoints::kReadOnLoopBytes, 'u')}})}))));
    HeldRequest mine(port, thxtest::rawRequest("POST", "/api/v1/sync/push", small, token));
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QStringLiteral("/sync/push")) == 3; }, 20000));
    waiting.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return mine.ended; }, 20000));
    EXPECT_TRUE(mine.received.startsWith("HTTP/1.1 200")) << mine.received.left(200).toStdString();
    EXPECT_TRUE(one.received.isEmpty());
    EXPECT_TRUE(two.received.isEmpty());
    answered.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return one.ended && two.ended; }, 30000));
    EXPECT_TRUE(one.received.startsWith("HTTP/1.1 200")) << one.received.left(200).toStdString();
    EXPECT_TRUE(two.received.startsWith("HTTP/1.1 200")) << two.received.left(200).toStdString();
    EXPECT_EQ(stored.endpoints.sync().writes(first), 40);
    EXPECT_EQ(stored.endpoints.sync().writes(second), 40);
    EXPECT_EQ(stored.endpoints.sync().writes(user), 1);
    const std::lock_guard<std::mutex> lock(mutex);
    EXPECT_GT(steps[first.toUtf8()], 2);
}

// A completed upload is hashed in a worker: meanwhile other requests are answered, and an upload
// cancelled while it is hashed is not made ready.
TEST_F(ServiceStore, AnUploadIsHashedInAWorkerWhileOtherRequestsAreAnswered) {
    LocalService service;
    ServiceEndpoints endpoints(service);
    const quint16 port = service.port();
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    std::atomic<int> works{0};
    Gate gate;
    service.setBeforeWork([&] {
        ++works;
        gate.pass();
    });
    const QByteArray file(3000, 'w');
    auto upload = [&](int n) {
        const QByteArray id = QStringLiteral("0b9d6a52-4a1f-4c3e-9d2b-%1").arg(n, 12, 10, QLatin1Char('0')).toLatin1();
        EXPECT_EQ(
            call(port, "POST", "/api/v1/wallet/uploads",
                 Json{{"id", id.toStdString()},
                      {"certificate_id", "c"},
                      {"mime_type", "image/png"},
                      {"sha256", QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex().toStdString()},
                      {"byte_size", file.size()}},
                 token)
                .status,
            200);
        const thxtest::RawAnswer slice = thxtest::sendRaw(
            port, "PUT /api/v1/wallet/uploads/" + id + "?offset=0 HTTP/1.1\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Length: " + QByteArray::number(file.size()) + "\r\n\r\n" + file);
        EXPECT_EQ(slice.status(), 200);
        return id;
    };

    const QByteArray cancelled = upload(1);
    HeldRequest held(port,
                     thxtest::rawRequest("POST", "/api/v1/wallet/uploads/" + cancelled + "/complete", "{}", token));
    const QByteArray& received = held.received;
    ASSERT_TRUE(thxtest::waitUntil([&] { return works.load() == 1; }, 10000));
    EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), token).status, 200);
    EXPECT_TRUE(received.isEmpty());
    endpoints.files().cancel(user, QString::fromLatin1(cancelled));
    gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return held.ended; }, 10000));
    EXPECT_TRUE(received.startsWith("HTTP/1.1 409")) << received.left(200).toStdString();
    EXPECT_TRUE(received.contains("upload_cancelled"));

    const QByteArray kept = upload(2);
    const Answer ready = call(port, "POST", "/api/v1/wallet/uploads/" + kept + "/complete", Json::object(), token);
    EXPECT_EQ(ready.json()["state"], "ready");
    EXPECT_EQ(works.load(), 2);
    EXPECT_EQ(endpoints.files().upload(user, QString::fromLatin1(kept))->bytes, file);
}

// An upload's status, and each slice that checks its offset, count the bytes that arrived without
// reading them: in pages of the database file, a status of a 10 MiB upload costs a handful.
TEST_F(ServiceStore, AnUploadsStatusCountsItsBytesWithoutReadingThem) {
    Stored stored(path());
    LocalService& service = stored.service;
    const QString user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    const QByteArray token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
    const QByteArray slice(1024 * 1024, 's');
    const int slices = 10;
    const QByteArray id = "0b9d6a52-4a1f-4c3e-9d2b-7f1e3c5a9b80";
    ASSERT_EQ(call(service.port(), "POST", "/api/v1/wallet/uploads",
                   Json{{"id", id.toStdString()},
                        {"certificate_id", "c"},
                        {"mime_type", "image/png"},
                        {"sha256", std::string(64, '0')},
                        {"byte_size", slices * slice.size()}},
                   token)
                  .status,
              200);
    // A small page cache, so that what a request reads shows as pages read from the file.
    service.database().exec("PRAGMA cache_size=-256");
    auto pagesRead = [&](const std::function<thxtest::RawAnswer()>& request) {
        int current = 0;
        int highest = 0;
        sqlite3_db_status(service.database().handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
        const thxtest::RawAnswer answer = request();
        sqlite3_db_status(service.database().handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 0);
        return std::make_pair(answer, current);
    };
    for (int i = 0; i < slices; ++i) {
        const auto [answer, pages] = pagesRead([&] {
            return thxtest::sendRaw(
                service.port(), "PUT /api/v1/wallet/uploads/" + id + "?offset=" + QByteArray::number(i * slice.size()) +
                                    " HTTP/1.1\r\nAuthorization: Bearer " + token +
                                    "\r\nContent-Length: " + QByteArray::number(slice.size()) + "\r\n\r\n" + slice);
        });
        ASSERT_EQ(answer.status(), 200) << i;
        EXPECT_EQ(thalassix::parseJson(answer.body())["received"], (i + 1) * slice.size());
        EXPECT_LT(pages, 100) << "slice " << i;
    }
    const auto [status, pages] = pagesRead([&] {
        return thxtest::sendRaw(service.port(), thxtest::rawRequest("GET", "/api/v1/wallet/uploads/" + id, {}, token));
    });
    ASSERT_EQ(status.status(), 200);
    EXPECT_EQ(thalassix::parseJson(status.body())["received"], slices * slice.size());
    EXPECT_LT(pages, 100);
}

// ---- what a stored certification holds, what a push answer and a pull page may hold ----

// A new account of `service` with its access token.
std::pair<QString, QByteArray> signedIn(LocalService& service, const char* email) {
    const QString user = service.addAccount(QString::fromLatin1(email), QStringLiteral("long password 1"));
    return {user, QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>())};
}

// An account with no work waiting can always hand in a usual push and the completion of an upload,
// however much of the bound of work waiting for the workers other accounts hold; an account that
// has work waiting gets no more than its share of the bound, and is refused 503 beyond it.
TEST_F(ServiceStore, AnAccountWithNoWorkWaitingCanAlwaysHandInItsUsualWork) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    constexpr qsizetype kBound = qsizetype(8) * 1024 * 1024;
    service.setWorkBound(kBound);
    const auto [user, token] = signedIn(service, "diver@example.org");
    const auto [first, firstToken] = signedIn(service, "first@example.org");
    const auto [second, secondToken] = signedIn(service, "second@example.org");
    const QByteArray file(1024 * 1024, 'f');
    const QByteArray uploadId = "0b9d6a52-4a1f-4c3e-9d2b-000000000001";
    const Json announced{{"id", uploadId.toStdString()},
                         {"certificate_id", "c"},
                         {"mime_type", "image/png"},
                         {"sha256", QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex().toStdString()},
                         {"byte_size", file.size()}};
    ASSERT_EQ(call(port, "POST", "/api/v1/wallet/uploads", announced, token).status, 200);
    ASSERT_EQ(thxtest::sendRaw(port, "PUT /api/v1/wallet/uploads/" + uploadId +
                                         "?offset=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                                         "\r\nContent-Length: " + QByteArray::number(file.size()) + "\r\n\r\n" + file)
                  .status(),
              200);
    // Two accounts' pushes of half the bound each are read, one in each worker, the user's waits.
    std::atomic<int> works{0};
    Gate firstRound, secondRound;
    service.setBeforeWork([&] {
        const int n = ++works;
        if (n <= 2) firstRound.pass();
        if (n == 4 || n == 5) secondRound.pass();
    });
    const std::string half(std::size_t(kBound / 4 - 1000), 'h');
    auto halfPush = [&](const QByteArray& holder, const std::string& prefix) {
        Json operations = Json::array();
        for (int i = 0; i < 2; ++i)
            operations.push_back(operation(prefix + std::to_string(i), objectId(100 + i), Json{{"notes", half}}));
        const QByteArray body = QByteArray::fromStdString(thalassix::writeJson(pushOf(operations)));
        EXPECT_LE(body.size(), kBound / 2);
        return thxtest::rawRequest("POST", "/api/v1/sync/push", body, holder);
    };
    const std::string notes(1024 * 1024, 'u');
    const struct {
        const char* name;
        QByteArray request;
    } usual[] = {
        {"a push", thxtest::rawRequest("POST", "/api/v1/sync/push",
                                       QByteArray::fromStdString(thalassix::writeJson(pushOf(
                                           Json::array({operation("user-1", objectId(1), Json{{"notes", notes}})})))),
                                       token)},
        {"the completion of an upload",
         thxtest::rawRequest("POST", "/api/v1/wallet/uploads/" + uploadId + "/complete", "{}", token)},
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(usual[round].name);
        const int before = works.load();
        HeldRequest one(port, halfPush(firstToken, "first-" + std::to_string(round) + "-"));
        HeldRequest two(port, halfPush(secondToken, "second-" + std::to_string(round) + "-"));
        ASSERT_TRUE(thxtest::waitUntil([&] { return works.load() == before + 2; }, 20000));
        // Beyond its share: refused at once.
        const thxtest::RawAnswer beyond = thxtest::sendRaw(port, halfPush(firstToken, "beyond-"), 20000);
        EXPECT_EQ(beyond.status(), 503);
        const QString completion = QStringLiteral("/wallet/uploads/%1/complete").arg(QString::fromLatin1(uploadId));
        const int pushes = service.count(QStringLiteral("/sync/push"));
        const int completions = service.count(completion);
        HeldRequest mine(port, usual[round].request);
        // It has arrived, and is queued or refused, before the workers go on.
        ASSERT_TRUE(thxtest::waitUntil(
            [&] {
                return service.count(QStringLiteral("/sync/push")) + service.count(completion) ==
                       pushes + completions + 1;
            },
            20000));
        (round == 0 ? firstRound : secondRound).open();
        ASSERT_TRUE(thxtest::waitUntil([&] { return mine.ended && one.ended && two.ended; }, 30000));
        EXPECT_TRUE(mine.received.startsWith("HTTP/1.1 200")) << mine.received.left(300).toStdString();
        EXPECT_TRUE(one.received.startsWith("HTTP/1.1 200")) << one.received.left(300).toStdString();
        EXPECT_TRUE(two.received.startsWith("HTTP/1.1 200")) << two.received.left(300).toStdString();
    }
    EXPECT_EQ(stored.endpoints.sync().writes(user), 1);
}

Json certification(const std::string& operationId, const std::string& id, const Json& attachments,
                   std::int64_t baseRevision, bool deleted = false) {
    return Json{
        {"operation_id", operationId},
        {"entity_type", "certification"},
        {"object_id", id},
        {"base_revision", baseRevision},
        {"deleted", deleted},
        {"payload", Json{{"row", Json{{"id", id}, {"deleted_at", deleted ? Json("2026-01-02T03:04:05.000Z") : Json()}}},
                         {"attachments", attachments}}}};
}

Json attachment(const std::string& id, bool removed = false) {
    return Json{{"id", id}, {"deleted_at", removed ? Json("2026-01-02T03:04:05.000Z") : Json()}};
}

// A complete file of `size` bytes that the account holds, named by attachment `n`.
std::string heldFile(ServiceEndpoints& endpoints, const QString& user, int n, qint64 size,
                     const std::string& certificateId = "c") {
    thxservice::WalletFileEndpoints::Upload file;
    file.id = QStringLiteral("0b9d6a52-4a1f-4c3e-9d2b-%1").arg(n, 12, 10, QLatin1Char('0'));
    file.certificateId = QString::fromStdString(certificateId);
    file.mimeType = QStringLiteral("image/png");
    file.byteSize = size;
    file.bytes = QByteArray(size, 'f');
    file.sha256 = QString::fromLatin1(QCryptographicHash::hash(file.bytes, QCryptographicHash::Sha256).toHex());
    endpoints.files().seed(user, file);
    return file.id.toStdString();
}

// The bytes of an attachment's file stay reserved while a live certification names it: once
// every one of the account's live records has let go of it (the attachment removed from the list,
// or the record deleted) the push frees them and the file is no longer served, and so does the
// push that deletes a certification for the uploads announced for it; uploads for a push to come
// stay, also through a push of their certification that does not name them yet. A service started
// over a state whose records let go of files earlier frees them at the start.
TEST_F(ServiceStore, FilesNoLiveCertificationHoldsAreFreed) {
    const std::string first = thalassix::newUuid();
    const std::string second = thalassix::newUuid();
    QString user;
    std::string a, b, c, pending;
    QByteArray token;
    {
        Stored stored(path());
        LocalService& service = stored.service;
        user = service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
        token = QByteArray::fromStdString(service.issueTokens(user)["access_token"].get<std::string>());
        a = heldFile(stored.endpoints, user, 1, 1000);
        b = heldFile(stored.endpoints, user, 2, 2000);
        c = heldFile(stored.endpoints, user, 3, 4000);
        pending = heldFile(stored.endpoints, user, 4, 8000);
        heldFile(stored.endpoints, user, 5, 16000, first);  // its certification's push is still to come
        const quint16 port = service.port();
        auto reserved = [&] {
            return call(port, "GET", "/api/v1/wallet/limits", Json(), token).json()["reserved_bytes"];
        };
        auto push = [&](const Json& operation) {
            const Answer answer = call(port, "POST", "/api/v1/sync/push", pushOf(Json::array({operation})), token);
            return answer.json()["results"][0]["status"];
        };
        auto served = [&](const std::string& id) {
            QByteArray text = "GET /api/v1/wallet/files/" + QByteArray::fromStdString(id) +
                              " HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nRange: bytes=0-9\r\n\r\n";
            return thxtest::sendRaw(port, text).status();
        };
        ASSERT_EQ(reserved(), 31000);
        ASSERT_EQ(push(certification("op-1", first, Json::array({attachment(a), attachment(b)}), 0)), "accepted");
        EXPECT_EQ(reserved(), 31000);
        ASSERT_EQ(push(certification("op-2", second, Json::array({attachment(a), attachment(c)}), 0)), "accepted");
        // b removed from its list: nothing else names it.
        ASSERT_EQ(push(certification("op-3", first, Json::array({attachment(a), attachment(b, true)}), 1)), "accepted");
        EXPECT_EQ(reserved(), 29000);
        EXPECT_EQ(served(b), 404);
        EXPECT_EQ(served(a), 206);
        // The first record deleted: a stays, as the second still names it; the upload for the
        // first goes with it.
        ASSERT_EQ(push(certification("op-4", first, Json::array({attachment(a), attachment(b, true)}), 2, true)),
                  "accepted");
        EXPECT_EQ(reserved(), 13000);
        // A stale push that conflicts frees nothing.
        ASSERT_EQ(push(certification("op-5", second, Json::array(), 0)), "conflict");
        EXPECT_EQ(reserved(), 13000);
        // A record written as earlier versions kept it: deleted, with its files still held.
        stored.endpoints.sync().writeRecord(
            user, "certification", second,
            certification("", second, Json::array({attachment(a), attachment(c)}), 0, true)["payload"], true);
        EXPECT_EQ(reserved(), 13000);
    }
    Stored again(path());
    const Json limits = call(again.service.port(), "GET", "/api/v1/wallet/limits", Json(), token).json();
    EXPECT_EQ(limits["reserved_bytes"], 8000);
    EXPECT_FALSE(again.endpoints.files().upload(user, QString::fromStdString(a)));
    EXPECT_TRUE(again.endpoints.files().upload(user, QString::fromStdString(pending)));
}

// Announces `file` as upload `id` for `certificationId` (an upload it knows is answered as it stands)
// and sends its bytes from `from` up to `to` in slices of 1 MiB.
void sendFile(quint16 port, const QByteArray& token, const std::string& id, const std::string& certificationId,
              const QByteArray& file, qint64 from, qint64 to) {
    const Answer created =
        call(port, "POST", "/api/v1/wallet/uploads",
             Json{{"id", id},
                  {"certificate_id", certificationId},
                  {"mime_type", "image/png"},
                  {"sha256", QCryptographicHash::hash(file, QCryptographicHash::Sha256).toHex().toStdString()},
                  {"byte_size", file.size()}},
             token);
    ASSERT_EQ(created.status, 200);
    for (qint64 offset = from; offset < to; offset += 1024 * 1024) {
        const QByteArray slice = file.mid(offset, std::min<qint64>(1024 * 1024, to - offset));
        const thxtest::RawAnswer sent = thxtest::sendRaw(
            port, "PUT /api/v1/wallet/uploads/" + QByteArray::fromStdString(id) +
                      "?offset=" + QByteArray::number(offset) + " HTTP/1.1\r\nAuthorization: Bearer " + token +
                      "\r\nContent-Length: " + QByteArray::number(slice.size()) + "\r\n\r\n" + slice);
        ASSERT_EQ(sent.status(), 200) << offset;
    }
    if (to == file.size())
        ASSERT_EQ(call(port, "POST", "/api/v1/wallet/uploads/" + QByteArray::fromStdString(id) + "/complete",
                       Json::object(), token)
                      .json()["state"],
                  "ready");
}

// The last slice of a file as the service serves it, and the answer's status.
std::pair<int, QByteArray> servedTail(quint16 port, const QByteArray& token, const std::string& id, qint64 size) {
    const QByteArray range = QByteArray::number(size - 1024) + '-' + QByteArray::number(size - 1);
    const thxtest::RawAnswer answer = thxtest::sendRaw(
        port, "GET /api/v1/wallet/files/" + QByteArray::fromStdString(id) + " HTTP/1.1\r\nAuthorization: Bearer " +
                  token + "\r\nRange: bytes=" + range + "\r\n\r\n");
    return {answer.status(), answer.body()};
}

// An upload that no stored record names yet is the app's, for the push to come: a restart between
// its completion and that push keeps it, and so does another device's push of its certification
// (an edit that does not know it) while it is still being sent; a push that moves a file from one
// certification to another keeps it, as the state after the whole push names it.
TEST_F(ServiceStore, AnUploadIsKeptUntilARecordThatNamedItLetsGoOfIt) {
    const std::string card = thalassix::newUuid();
    const std::string other = thalassix::newUuid();
    const std::string scan = thalassix::newUuid();
    const std::string back = thalassix::newUuid();
    QByteArray file(2 * 1024 * 1024 + 512, 'x');
    file[file.size() - 1] = 'z';
    QString user;
    QByteArray token;
    auto push = [&](quint16 port, const Json& operations, const std::string& device = "device-a") {
        return call(port, "POST", "/api/v1/sync/push", pushOf(operations, device), token).json()["results"];
    };
    {
        Stored stored(path());
        std::tie(user, token) = signedIn(stored.service, "diver@example.org");
        const quint16 port = stored.service.port();
        ASSERT_EQ(push(port, Json::array({certification("op-1", card, Json::array(), 0)}))[0]["status"], "accepted");
        sendFile(port, token, scan, card, file, 0, file.size());
    }
    Stored again(path());
    const quint16 port = again.service.port();
    const Json named = push(port, Json::array({certification("op-2", card, Json::array({attachment(scan)}), 1)}));
    ASSERT_EQ(named[0]["status"], "accepted");
    EXPECT_EQ(named[0]["revision"], 2);
    EXPECT_EQ(servedTail(port, token, scan, file.size()), std::make_pair(206, file.right(1024)));

    // Another device edits the card, knowing nothing of the scan of its back being sent.
    sendFile(port, token, back, card, file, 0, 1024 * 1024);
    ASSERT_EQ(push(port, Json::array({certification("op-3", card, Json::array({attachment(scan)}), 2)}),
                   "device-b")[0]["status"],
              "accepted");
    sendFile(port, token, back, card, file, 1024 * 1024, file.size());
    ASSERT_EQ(push(port, Json::array({certification("op-4", card, Json::array({attachment(scan), attachment(back)}),
                                                    3)}))[0]["status"],
              "accepted");
    EXPECT_EQ(servedTail(port, token, back, file.size()).first, 206);

    // The scan moves to another card within one push.
    const Json moved = push(port, Json::array({certification("op-5", card, Json::array({attachment(back)}), 4),
                                               certification("op-6", other, Json::array({attachment(scan)}), 0)}));
    ASSERT_EQ(moved[0]["status"], "accepted");
    ASSERT_EQ(moved[1]["status"], "accepted");
    EXPECT_EQ(servedTail(port, token, scan, file.size()).first, 206);
    EXPECT_EQ(call(port, "GET", "/api/v1/wallet/limits", Json(), token).json()["reserved_bytes"], 2 * file.size());
}

// An upload that no record has named is freed once three days have passed since the app last
// worked on it (announced it, sent a slice, completed it or asked its state): at the start, and
// when the account announces another upload. One that a record names stays.
TEST_F(ServiceStore, AnUploadNoRecordNamesIsFreedDaysAfterTheAppLastWorkedOnIt) {
    Stored stored(path());
    LocalService& service = stored.service;
    constexpr qint64 kDay = 24 * 60 * 60 * 1000;
    service.setTokenLifetimes(10 * kDay / 1000, 20 * kDay / 1000);  // the token outlasts the days that pass
    const auto [user, token] = signedIn(service, "diver@example.org");
    const quint16 port = service.port();
    const std::string named = thalassix::newUuid();
    const std::string never = heldFile(stored.endpoints, user, 1, 5000, thalassix::newUuid());
    const std::string asked = heldFile(stored.endpoints, user, 2, 3000, thalassix::newUuid());
    const std::string kept = heldFile(stored.endpoints, user, 3, 2000, named);
    ASSERT_EQ(call(port, "POST", "/api/v1/sync/push",
                   pushOf(Json::array({certification("op-1", named, Json::array({attachment(kept)}), 0)})), token)
                  .json()["results"][0]["status"],
              "accepted");
    auto reserved = [&] { return call(port, "GET", "/api/v1/wallet/limits", Json(), token).json()["reserved_bytes"]; };
    auto stateOf = [&](const std::string& id) {
        return call(port, "GET", "/api/v1/wallet/uploads/" + QByteArray::fromStdString(id), Json(), token).status;
    };
    ASSERT_EQ(reserved(), 10000);

    service.setClockOffset(2 * kDay);
    EXPECT_EQ(stateOf(asked), 200);
    service.setClockOffset(3 * kDay + kDay / 2);
    stored.endpoints.releaseUnheldFiles();  // what a start does
    EXPECT_EQ(stateOf(never), 404);
    EXPECT_EQ(stateOf(asked), 200);
    EXPECT_EQ(reserved(), 5000);

    service.setClockOffset(7 * kDay);
    sendFile(port, token, thalassix::newUuid(), thalassix::newUuid(), QByteArray(700, 'n'), 0, 700);
    EXPECT_EQ(stateOf(asked), 404);
    EXPECT_EQ(stateOf(kept), 200);
    EXPECT_EQ(reserved(), 2700);
}

// Kept push results hold no records: a conflict is kept without the record it carried, so that
// stale pushes on large records keep a few bytes per operation, and every kept result stays within
// its bound whatever the operation ids (a longer one is refused). A resend gets the answer of its
// first push, with the service's record as it stands then. Conflicts that earlier versions kept
// whole are shortened at the start.
TEST_F(ServiceStore, KeptResultsHoldNoRecordsAndStayWithinTheirBytes) {
    const std::string large(4 * 1024, 'r');
    QString user;
    QByteArray token;
    Json stale = Json::array();
    {
        Stored stored(path());
        LocalService& service = stored.service;
        SyncEndpoints& sync = stored.endpoints.sync();
        std::tie(user, token) = signedIn(service, "diver@example.org");
        const quint16 port = service.port();
        for (int i = 0; i < 49; ++i) sync.writeRecord(user, "equipment", objectId(i), Json{{"notes", large}});
        Answer first;
        for (int p = 0; p < 2; ++p) {
            stale = Json::array();
            for (int i = 0; i < 49; ++i)
                stale.push_back(
                    operation("stale-" + std::to_string(p) + "-" + std::to_string(i), objectId(i), Json{{"n", i}}));
            first = call(port, "POST", "/api/v1/sync/push", pushOf(stale), token);
            ASSERT_EQ(first.json()["results"][48]["current"]["payload"]["notes"], large);
        }
        EXPECT_EQ(call(port, "POST", "/api/v1/sync/push", pushOf(stale), token).body, first.body);

        // Operation ids as long as they may be written, and one byte longer, each accepted, rejected
        // and in conflict: the longest results there are.
        const struct {
            std::string id;
            char other;  // a character that is written as long as the id's last one
            int status;
        } ids[] = {{std::string(128, 'a'), 'b', 200},      {std::string(129, 'a'), 'b', 400},
                   {std::string(21, '\x01'), '\x02', 200}, {std::string(22, '\x01'), '\x02', 400},
                   {std::string(64, '"'), '\\', 200},      {std::string(65, '"'), '\\', 400}};
        int n = 100;
        for (const auto& c : ids) {
            std::string id = c.id;
            const Json operations[] = {
                operation(id, objectId(++n), Json::object()),
                operation(id.replace(id.size() - 1, 1, 1, c.other), objectId(++n), Json::object(), 7),
                Json{{"operation_id", id.replace(id.size() - 2, 1, 1, c.other)},
                     {"entity_type", "nothing"},
                     {"object_id", objectId(++n)},
                     {"base_revision", 0},
                     {"deleted", false},
                     {"payload", Json::object()}}};
            const char* outcomes[] = {"accepted", "conflict", "rejected"};
            for (int k = 0; k < 3; ++k) {
                const Answer answer =
                    call(port, "POST", "/api/v1/sync/push", pushOf(Json::array({operations[k]})), token);
                EXPECT_EQ(answer.status, c.status) << c.id.size() << " " << k;
                if (c.status == 200) EXPECT_EQ(answer.json()["results"][0]["status"], outcomes[k]) << c.id.size();
            }
        }
        const Json sizes =
            service.database()
                .queryOne("SELECT COUNT(*) AS n, MAX(length(CAST(answer AS BLOB))) AS longest FROM sync_push_results")
                .value();
        EXPECT_EQ(sizes["n"], 2 * 49 + 3 * 3);
        EXPECT_LE(sizes["longest"].get<qint64>(), SyncEndpoints::kMaxKeptResultBytes);

        // As an earlier version kept a conflict, and another device's write of its object since.
        service.database().execute("UPDATE sync_push_results SET answer = ? WHERE operation_id = 'stale-1-0'",
                                   Json::array({thalassix::writeJson(thalassix::parseJson(first.body)["results"][0])}));
        sync.writeRecord(user, "equipment", objectId(0), Json{{"notes", "newer"}});
        // And a result of an operation id that earlier versions took at any length.
        service.database().execute(
            "INSERT INTO sync_push_results (user_id, operation_id, device_id, answer) VALUES (?, ?, 'device-a', ?)",
            Json::array({user.toStdString(), std::string(300, 'o'),
                         thalassix::writeJson(Json{{"operation_id", std::string(300, 'o')},
                                                   {"status", "accepted"},
                                                   {"revision", 1},
                                                   {"sequence", 1}})}));
    }
    Stored again(path());
    const Json longest =
        again.service.database().scalar("SELECT MAX(length(CAST(answer AS BLOB))) FROM sync_push_results");
    EXPECT_LE(longest.get<qint64>(), SyncEndpoints::kMaxKeptResultBytes);
    const Json resent = call(again.service.port(), "POST", "/api/v1/sync/push", pushOf(stale), token).json()["results"];
    ASSERT_EQ(resent.size(), 49u);
    EXPECT_EQ(resent[0]["status"], "conflict");
    EXPECT_EQ(resent[0]["current"]["revision"], 2);
    EXPECT_EQ(resent[0]["current"]["payload"]["notes"], "newer");
    EXPECT_EQ(resent[48]["current"]["payload"]["notes"], large);
    EXPECT_EQ(again.endpoints.sync().writes(user), 3);
}

// The service takes files of every size the app takes as an attachment (20 MiB), and announces it.
TEST_F(ServiceStore, TheFileLimitIsWhatTheAppTakes) {
    LocalService service;
    ServiceEndpoints endpoints(service);
    const auto [user, token] = signedIn(service, "diver@example.org");
    EXPECT_EQ(call(service.port(), "GET", "/api/v1/wallet/limits", Json(), token).json()["file_bytes"], 20971520);
    const struct {
        qint64 size;
        int status;
    } cases[] = {{15 * 1048576, 200}, {20971520, 200}, {20971521, 413}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id =
            QStringLiteral("0b9d6a52-4a1f-4c3e-9d2b-%1").arg(++n, 12, 10, QLatin1Char('0')).toStdString();
        const Answer created = call(service.port(), "POST", "/api/v1/wallet/uploads",
                                    Json{{"id", id},
                                         {"certificate_id", "c"},
                                         {"mime_type", "image/png"},
                                         {"sha256", std::string(64, 'a')},
                                         {"byte_size", c.size}},
                                    token);
        EXPECT_EQ(created.status, c.status) << c.size;
    }
}

// A push answer stays within the app's 16 MiB for "/sync/" answers: conflicts whose records would
// not fit are answered as refusals instead (the pull brings those records), the same to a resend.
TEST_F(ServiceStore, APushAnswerStaysWithinTheAppsBound) {
    LocalService service;
    SyncEndpoints sync(service);
    const auto [user, token] = signedIn(service, "diver@example.org");
    const std::string large(7 * 512 * 1024, 'x');  // 3.5 MiB: four fit into one answer, five do not
    Json operations = Json::array();
    for (int i = 0; i < 5; ++i) {
        sync.writeRecord(user, "equipment", objectId(i), Json{{"notes", large}});
        operations.push_back(operation("stale-" + std::to_string(i), objectId(i), Json{{"n", i}}));
    }
    operations.push_back(operation("new-1", objectId(100), Json{{"n", 100}}));
    const Answer answer = call(service.port(), "POST", "/api/v1/sync/push", pushOf(operations), token, 120000);
    ASSERT_EQ(answer.status, 200);
    EXPECT_LE(answer.body.size(), 16 * 1024 * 1024);
    const Json results = answer.json()["results"];
    ASSERT_EQ(results.size(), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(results[i]["status"], "conflict") << i;
        EXPECT_EQ(results[i]["current"]["payload"]["notes"], large) << i;
    }
    EXPECT_EQ(results[4], (Json{{"operation_id", "stale-4"}, {"status", "rejected"}, {"error", "payload_too_large"}}));
    EXPECT_EQ(results[5]["status"], "accepted");
    EXPECT_EQ(call(service.port(), "POST", "/api/v1/sync/push", pushOf(operations), token, 120000).body, answer.body);
}

// A request stores nothing that it then answers as failed: a push whose answer finds no room among
// the answers its account has in flight is refused before anything of it is stored.
TEST_F(ServiceStore, APushWithoutRoomForItsAnswerStoresNothing) {
    LocalService service;
    SyncEndpoints sync(service);
    const auto [user, token] = signedIn(service, "diver@example.org");
    const std::string large(3 * 1024 * 1024, 'x');
    for (int i = 0; i < 4; ++i) sync.writeRecord(user, "equipment", objectId(i), Json{{"notes", large}});
    // Pages of 12 MiB that their client does not take yet: what the account may still add to the
    // answers in flight is less than the push's answer needs.
    constexpr int kPulls = 5;
    auto gate = sync.holdNext(SyncEndpoints::kPullPath, kPulls);
    std::vector<std::unique_ptr<HeldRequest>> pulls;
    for (int i = 0; i < kPulls; ++i)
        pulls.push_back(std::make_unique<HeldRequest>(
            service.port(), thxtest::rawRequest("GET", "/api/v1/sync/pull?protocol_version=3", {}, token)));
    ASSERT_TRUE(thxtest::waitUntil([&] { return gate->held() == kPulls; }, 30000));

    Json operations = Json::array();
    for (int i = 0; i < 4; ++i)
        operations.push_back(operation("stale-" + std::to_string(i), objectId(i), Json::object()));
    operations.push_back(operation("new-1", objectId(100), Json{{"n", 100}}));
    const std::int64_t before = sync.sequence(user);
    const Answer refused = call(service.port(), "POST", "/api/v1/sync/push", pushOf(operations), token, 120000);
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.code(), "not_available");
    EXPECT_FALSE(sync.record(user, "equipment", objectId(100)));
    EXPECT_EQ(sync.sequence(user), before);
    EXPECT_EQ(sync.results(user), 0);

    gate->release();
    for (const auto& pull : pulls) ASSERT_TRUE(thxtest::waitUntil([&] { return pull->ended; }, 120000));
    const Answer pushed = call(service.port(), "POST", "/api/v1/sync/push", pushOf(operations), token, 120000);
    ASSERT_EQ(pushed.status, 200);
    EXPECT_EQ(pushed.json()["results"][4]["status"], "accepted");
}

// A stale push meets the service's records: they are copied into its answer in a worker, once the
// push is stored, while other requests are answered; a conflict carries the record as it met it,
// also where a later operation of the push writes that record again; a resend gets the same answer.
TEST_F(ServiceStore, AStalePushsRecordsAreCopiedInAWorkerWhileOtherRequestsAreAnswered) {
    Stored stored(path());
    LocalService& service = stored.service;
    SyncEndpoints& sync = stored.endpoints.sync();
    const quint16 port = service.port();
    const auto [user, token] = signedIn(service, "diver@example.org");
    Json operations = Json::array();
    for (int i = 0; i < 3; ++i) {
        sync.writeRecord(user, "equipment", objectId(i), Json{{"notes", std::string(100 * 1000, char('a' + i))}});
        sync.writeRecord(user, "equipment", objectId(i), Json{{"notes", "edited"}, {"n", i + 0.5}});
        operations.push_back(operation("stale-" + std::to_string(i), objectId(i), Json{{"n", i}}, 1));
    }
    operations.push_back(operation("new-1", objectId(100), Json{{"n", 100}}));
    const Json met = sync.writeRecord(user, "equipment", objectId(3), Json{{"notes", std::string(100 * 1000, 'd')}});
    operations.push_back(operation("stale-3", objectId(3), Json{{"n", 3}}, 0));
    operations.push_back(operation("edit-3", objectId(3), Json{{"n", 4}}, 1));
    std::atomic<int> works{0};
    Gate gate;
    service.setBeforeWork([&] {
        ++works;
        gate.pass();
    });

    HeldRequest held(port,
                     thxtest::rawRequest("POST", "/api/v1/sync/push",
                                         QByteArray::fromStdString(thalassix::writeJson(pushOf(operations))), token));
    ASSERT_TRUE(thxtest::waitUntil([&] { return works.load() == 1; }, 10000)) << "the answer was written on the loop";
    EXPECT_EQ(call(port, "GET", "/api/v1/me", Json(), token).status, 200);
    EXPECT_TRUE(held.received.isEmpty());
    gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return held.ended; }, 30000));
    ASSERT_TRUE(held.received.startsWith("HTTP/1.1 200")) << held.received.left(200).toStdString();
    const QByteArray body = held.received.mid(held.received.indexOf("\r\n\r\n") + 4);
    const Json results = thalassix::parseJson(body)["results"];
    ASSERT_EQ(results.size(), 6u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(results[i]["status"], "conflict") << i;
        EXPECT_EQ(results[i]["current"], *sync.record(user, "equipment", objectId(i))) << i;
        EXPECT_EQ(results[i]["current"]["payload"]["n"], Json(i + 0.5)) << i;
    }
    EXPECT_EQ(results[3]["status"], "accepted");
    EXPECT_EQ(results[4]["status"], "conflict");
    EXPECT_EQ(results[4]["current"], met);
    EXPECT_EQ(results[5]["status"], "accepted");
    EXPECT_EQ(results[5]["revision"], 2);
    // A resend's conflicts carry the records as they are stored then, copied in a worker too: the
    // rewritten one its newer record, the others the same ones.
    const Answer resent = call(port, "POST", "/api/v1/sync/push", pushOf(operations), token);
    EXPECT_EQ(works.load(), 2);
    Json expected = thalassix::parseJson(body);
    expected["results"][4]["current"] = *sync.record(user, "equipment", objectId(3));
    EXPECT_EQ(resent.json(), expected);
}

// Pull pages take what they hold of the service's bounds, and one account cannot take another's
// share: eight pulls of pages written in a worker queued behind a busy one and an account whose
// clients leave large pages unread hold up none of the user's pulls.
TEST_F(ServiceStore, OneAccountsPullsLeaveAnotherItsShare) {
    Stored stored(path());
    LocalService& service = stored.service;
    SyncEndpoints& sync = stored.endpoints.sync();
    const quint16 port = service.port();
    const auto [user, token] = signedIn(service, "diver@example.org");
    const auto [other, otherToken] = signedIn(service, "other@example.org");
    const std::string large(3 * 1024 * 1024, 'x');
    for (int i = 0; i < 3; ++i) sync.writeRecord(user, "equipment", objectId(i), Json{{"notes", large}});
    // A page of it is larger than the pages written at once, on the event loop.
    sync.writeRecord(other, "equipment", objectId(9), Json{{"notes", std::string(100 * 1000, 'm')}});
    const QByteArray pull = "/api/v1/sync/pull?protocol_version=3&limit=1";

    std::atomic<int> works{0};
    Gate gate;
    service.setBeforeWork([&] {
        if (works++ == 0) gate.pass();
    });
    std::vector<std::unique_ptr<HeldRequest>> waiting;
    for (int i = 0; i < 8; ++i)
        waiting.push_back(std::make_unique<HeldRequest>(port, thxtest::rawRequest("GET", pull, {}, otherToken)));
    ASSERT_TRUE(thxtest::waitUntil([&] { return works.load() == 1; }, 10000));
    // All eight have arrived (each answered or queued) before the user asks.
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QStringLiteral("/sync/pull")) == 8; }, 10000));
    HeldRequest mine(port, thxtest::rawRequest("GET", "/api/v1/sync/pull?protocol_version=3", {}, token));
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QStringLiteral("/sync/pull")) == 9; }, 10000));
    gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return mine.ended; }, 120000));
    EXPECT_TRUE(mine.received.startsWith("HTTP/1.1 200")) << mine.received.left(200).toStdString();
    for (const auto& other : waiting) {
        ASSERT_TRUE(thxtest::waitUntil([&] { return other->ended; }, 120000));
        EXPECT_TRUE(other->received.startsWith("HTTP/1.1 200")) << other->received.left(200).toStdString();
    }

    // The other account's clients leave pages of 9 MiB unread: beyond its share it is refused,
    // while the user's page of the same size still goes out.
    for (int i = 0; i < 3; ++i) sync.writeRecord(other, "equipment", objectId(10 + i), Json{{"notes", large}});
    auto held = sync.holdNext(SyncEndpoints::kPullPath, 7);
    std::vector<std::unique_ptr<HeldRequest>> unread;
    for (int i = 0; i < 7; ++i) {
        unread.push_back(std::make_unique<HeldRequest>(
            port, thxtest::rawRequest("GET", "/api/v1/sync/pull?protocol_version=3", {}, otherToken)));
        ASSERT_TRUE(thxtest::waitUntil([&] { return held->held() == i + 1 || unread.back()->ended; }, 120000));
    }
    service.clearFaults();
    const Answer page = call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token, 120000);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.json()["changes"].size(), 3u);
    held->release();
    for (const auto& one : unread) ASSERT_TRUE(thxtest::waitUntil([&] { return one->ended; }, 120000));
}

// Over a file, a pull hands out only records whose commit is on disk: while the sync of a push's
// commit waits, another device's pull does not see the push's record; once synced, it does.
TEST_F(ServiceStore, APullSeesOnlyCommitsThatAreOnDisk) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    const auto [user, token] = signedIn(service, "diver@example.org");
    ASSERT_EQ(call(port, "POST", "/api/v1/sync/push",
                   pushOf(Json::array({operation("op-1", objectId(1), Json{{"n", 1}})})), token)
                  .status,
              200);
    std::atomic<int> syncs{0};
    Gate gate;
    service.setBeforeLogSync([&] {
        if (syncs++ == 0) gate.pass();
        return true;
    });
    HeldRequest held(port, thxtest::rawRequest("POST", "/api/v1/sync/push",
                                               QByteArray::fromStdString(thalassix::writeJson(pushOf(
                                                   Json::array({operation("op-2", objectId(2), Json{{"n", 2}})})))),
                                               token));
    ASSERT_TRUE(thxtest::waitUntil([&] { return syncs.load() == 1; }, 10000));
    const Json before = call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token).json();
    ASSERT_EQ(before["changes"].size(), 1u);
    EXPECT_EQ(before["changes"][0]["object_id"], objectId(1));
    EXPECT_EQ(before["has_more"], false);
    EXPECT_TRUE(held.received.isEmpty());
    gate.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return held.ended; }, 10000));
    const Json after =
        call(port, "GET",
             "/api/v1/sync/pull?protocol_version=3&cursor=" +
                 QUrl::toPercentEncoding(QString::fromStdString(before["next_cursor"].get<std::string>())),
             Json(), token)
            .json();
    ASSERT_EQ(after["changes"].size(), 1u);
    EXPECT_EQ(after["changes"][0]["object_id"], objectId(2));
}

// The database and its log as the last sync left them, put back as a power cut would leave them:
// every write made after that sync is dropped.
class Disk {
public:
    explicit Disk(QString path) : path_(std::move(path)) {}
    bool keep() { return copy(path_, kept_.filePath(QStringLiteral("state"))); }
    bool putBack() {
        QFile::remove(path_ + QStringLiteral("-shm"));
        return copy(kept_.filePath(QStringLiteral("state")), path_);
    }

private:
    static bool copy(const QString& from, const QString& to) {
        for (const QString& suffix : {QString(), QStringLiteral("-wal")}) {
            QFile::remove(to + suffix);
            if (QFile::exists(from + suffix) && !QFile::copy(from + suffix, to + suffix)) return false;
        }
        return true;
    }
    QString path_;
    QTemporaryDir kept_;
};

// A pull's cursor never passes a record that a power cut may put back behind it: while the update
// of a record waits for its sync, another device's page ends before the record's old place, and
// once the power cut has dropped the update, that device's next pull brings the record.
TEST_F(ServiceStore, NoCursorPassesARecordThatAPowerCutPutsBack) {
    for (const int updated : {1, 3}) {
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("state.sqlite"));
        Disk disk(file);
        QByteArray token;
        std::set<std::string> received;
        QByteArray cursor;
        {
            Stored stored(file);
            LocalService& service = stored.service;
            const quint16 port = service.port();
            token = signedIn(service, "diver@example.org").second;
            // Sequences 1 to 4, each object once.
            Json first = Json::array();
            for (int n = 1; n <= 4; ++n)
                first.push_back(operation("op-" + std::to_string(n), objectId(n), Json{{"v", 1}}));
            ASSERT_EQ(call(port, "POST", "/api/v1/sync/push", pushOf(first), token).status, 200);
            ASSERT_TRUE(disk.keep());

            std::atomic<int> syncs{0};
            Gate gate;
            cutThePowerAtEverySync(service, syncs, gate);
            HeldRequest update(
                port, thxtest::rawRequest("POST", "/api/v1/sync/push",
                                          QByteArray::fromStdString(thalassix::writeJson(pushOf(
                                              Json::array({operation("op-u", objectId(updated), Json{{"v", 2}}, 1)})))),
                                          token));
            ASSERT_TRUE(thxtest::waitUntil([&] { return syncs.load() == 1; }, 10000));
            const Json page = call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token).json();
            ASSERT_TRUE(page["changes"].is_array()) << updated;
            for (const Json& change : page["changes"]) {
                EXPECT_EQ(change["payload"]["v"], 1) << updated;
                received.insert(change["object_id"].get<std::string>());
            }
            cursor = QUrl::toPercentEncoding(QString::fromStdString(page["next_cursor"].get<std::string>()));
            gate.open();
            ASSERT_TRUE(thxtest::waitUntil([&] { return update.ended; }, 10000));
            EXPECT_TRUE(update.received.startsWith("HTTP/1.1 503")) << updated;
        }
        ASSERT_TRUE(disk.putBack());

        Stored again(file);
        const Json next =
            call(again.service.port(), "GET", "/api/v1/sync/pull?protocol_version=3&cursor=" + cursor, Json(), token)
                .json();
        ASSERT_TRUE(next["changes"].is_array()) << updated << ": " << thalassix::writeJson(next);
        for (const Json& change : next["changes"]) received.insert(change["object_id"].get<std::string>());
        EXPECT_EQ(received, (std::set<std::string>{objectId(1), objectId(2), objectId(3), objectId(4)})) << updated;
    }
}

// Whatever the pushes whose sync a power cut drops (new records, records moved once or twice, in
// one commit or several) and however another device pages meanwhile, that device's pulls after the
// restart bring it exactly the records on disk, each at its stored revision.
TEST_F(ServiceStore, AfterAnyPowerCutADevicesPullsBringExactlyTheRecordsOnDisk) {
    std::mt19937 random(20261217);
    auto below = [&](int n) { return int(random() % std::uint32_t(n)); };
    QTemporaryDir data;
    const QString file = data.filePath(QStringLiteral("state.sqlite"));
    Disk disk(file);
    QString user;
    QByteArray token;
    std::map<std::string, std::int64_t> seen;  // what the other device holds: object -> revision
    QByteArray cursor;
    auto pullToTheEnd = [&](quint16 port) {
        for (int pages = 0; pages < 100; ++pages) {
            const Answer page = call(port, "GET",
                                     "/api/v1/sync/pull?protocol_version=3&limit=" + QByteArray::number(1 + below(3)) +
                                         (cursor.isEmpty() ? QByteArray() : "&cursor=" + cursor),
                                     Json(), token);
            if (page.status != 200) return false;
            const Json json = page.json();
            for (const Json& change : json["changes"])
                seen[change["object_id"].get<std::string>()] = change["revision"].get<std::int64_t>();
            cursor = QUrl::toPercentEncoding(QString::fromStdString(json["next_cursor"].get<std::string>()));
            if (json["has_more"] == false) return true;
        }
        return false;
    };
    for (int round = 0; round <= 12; ++round) {
        SCOPED_TRACE(round);
        // The power cut: the service has ended, and its files are put back as the last sync left them.
        if (round > 0) {
            ASSERT_TRUE(disk.putBack());
        }
        Stored stored(file);
        LocalService& service = stored.service;
        const quint16 port = service.port();
        if (round == 0) std::tie(user, token) = signedIn(service, "diver@example.org");
        std::map<std::string, std::int64_t> revisions;
        for (const Json& record : stored.endpoints.sync().records(user))
            revisions[record["object_id"].get<std::string>()] = record["revision"].get<std::int64_t>();
        // After the power cut the other device catches up with what is on disk, and only that.
        ASSERT_TRUE(pullToTheEnd(port));
        ASSERT_EQ(seen, revisions);
        if (round == 12) break;

        int op = 0;
        auto pushText = [&](int operations) {
            Json list = Json::array();
            for (int i = 0; i < operations; ++i) {
                const std::string object = objectId(below(8));
                list.push_back(operation("op-" + std::to_string(round) + "-" + std::to_string(op++), object,
                                         Json{{"round", round}}, revisions[object]));
                ++revisions[object];
            }
            return pushOf(list);
        };
        ASSERT_EQ(call(port, "POST", "/api/v1/sync/push", pushText(1 + below(3)), token).status, 200);
        ASSERT_TRUE(disk.keep());

        std::atomic<int> syncs{0};
        Gate gate;
        cutThePowerAtEverySync(service, syncs, gate);
        std::vector<std::unique_ptr<HeldRequest>> unsynced;
        const std::uint64_t commits = service.commits();
        const int pushes = 1 + below(3);
        for (int n = 0; n < pushes; ++n) {
            unsynced.push_back(std::make_unique<HeldRequest>(
                port,
                thxtest::rawRequest("POST", "/api/v1/sync/push",
                                    QByteArray::fromStdString(thalassix::writeJson(pushText(1 + below(2)))), token)));
            ASSERT_TRUE(thxtest::waitUntil([&] { return service.commits() == commits + std::uint64_t(n) + 1; }, 10000));
        }
        ASSERT_TRUE(pullToTheEnd(port));
        gate.open();
        for (const auto& push : unsynced) {
            ASSERT_TRUE(thxtest::waitUntil([&] { return push->ended; }, 10000));
            EXPECT_TRUE(push->received.startsWith("HTTP/1.1 503"));
        }
    }
}

// A refresh token whose refresh was answered stays spent, in this run and after any restart: a
// clean one, a kill (the files as the process left them) and a power cut (the files as the last
// sync of the log left them). Only a refresh answered 503 because its sync failed gets the same
// tokens when sent again, before and after the restart, until one of its answers has gone out
// (and so is never the way into a session that its owner holds); a token spent by a sign-out or a password
// change, an access token in place of a refresh token and an old access token are refused as well.
TEST_F(ServiceStore, ARefreshTokenSpentByAnAnsweredRefreshStaysSpentAfterAnyRestart) {
    enum class Restart { None, Clean, Kill, PowerCut };
    const std::vector<std::pair<Restart, const char*>> restarts = {{Restart::None, "no restart"},
                                                                   {Restart::Clean, "a clean restart"},
                                                                   {Restart::Kill, "a kill"},
                                                                   {Restart::PowerCut, "a power cut"}};
    const QString password = QStringLiteral("long password 1");
    auto text = [](const Json& tokens, const char* key) { return tokens.value(key, std::string()); };
    for (const auto& [restart, name] : restarts) {
        SCOPED_TRACE(name);
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("state.sqlite"));
        Disk lastSync(file);
        Disk lastWrite(file);
        std::atomic<bool> fails{false};
        auto stored = std::make_unique<Stored>(file);
        auto port = stored->service.port();
        stored->service.setBeforeLogSync([&] { return !fails.load(); });
        stored->service.onSynced([&] { ASSERT_TRUE(lastSync.keep()); });
        auto refresh = [&](const Json& tokens) {
            return call(port, "POST", "/api/v1/auth/refresh", Json{{"refresh_token", tokens["refresh_token"]}});
        };
        auto me = [&](const std::string& access) {
            return call(port, "GET", "/api/v1/me", Json(), QByteArray::fromStdString(access)).status;
        };
        auto account = [&](const std::string& email) {
            return stored->service.issueTokens(stored->service.addAccount(QString::fromStdString(email), password));
        };

        // A refresh whose sync fails: answered 503, and its resend gets the same tokens.
        const Json refused = account("refused@example.org");
        fails = true;
        ASSERT_EQ(refresh(refused).status, 503);
        fails = false;
        const Json resent = refresh(refused).json();
        ASSERT_FALSE(text(resent, "refresh_token").empty());
        // A refresh whose resend is refused too: sent once more, it gets the same tokens.
        const Json refusedTwice = account("twice-refused@example.org");
        fails = true;
        ASSERT_EQ(refresh(refusedTwice).status, 503);
        ASSERT_EQ(refresh(refusedTwice).status, 503);
        fails = false;
        // Refreshes whose answers went out: once, and twice in a row.
        const Json once = account("once@example.org");
        const Json renewed = refresh(once).json();
        ASSERT_FALSE(text(renewed, "refresh_token").empty());
        const Json twice = account("twice@example.org");
        const Json first = refresh(twice).json();
        const Json second = refresh(first).json();
        ASSERT_FALSE(text(second, "refresh_token").empty());
        const Json refusedLast = account("last@example.org");
        // A session ended by its sign-out, and the sessions of a changed password.
        const Json signedOut = account("out@example.org");
        ASSERT_EQ(call(port, "POST", "/api/v1/auth/logout", Json::object(),
                       QByteArray::fromStdString(text(signedOut, "access_token")))
                      .status,
                  200);
        const Json changed = account("changed@example.org");
        ASSERT_EQ(call(port, "POST", "/api/v1/auth/password/change",
                       Json{{"email", "changed@example.org"},
                            {"current_password", password.toStdString()},
                            {"new_password", "long password 2"}})
                      .status,
                  200);
        // Last, a refresh whose sync fails: a power cut takes it away with its refusal.
        fails = true;
        ASSERT_EQ(refresh(refusedLast).status, 503);
        fails = false;

        ASSERT_TRUE(lastWrite.keep());
        if (restart != Restart::None) {
            stored.reset();
            if (restart == Restart::Kill) {
                ASSERT_TRUE(lastWrite.putBack());
            }
            if (restart == Restart::PowerCut) {
                ASSERT_TRUE(lastSync.putBack());
            }
            stored = std::make_unique<Stored>(file);
            port = stored->service.port();
        }

        struct Spent {
            const char* name;
            Json tokens;
        };
        const std::vector<Spent> spent = {
            {"the token of an answered refresh", once},
            {"the first of two answered refreshes", twice},
            {"the second of two answered refreshes", first},
            {"the token of a signed-out session", signedOut},
            {"the token of a changed password's session", changed},
            {"an access token", Json{{"refresh_token", renewed["access_token"]}}},
            {"the token of a refused refresh whose resend was answered", refused},
        };
        for (const Spent& one : spent) {
            const Answer again = refresh(one.tokens);
            EXPECT_EQ(again.status, 401) << one.name << ": " << again.body.toStdString();
            EXPECT_EQ(again.code(), "invalid_refresh_token") << one.name;
        }
        EXPECT_EQ(me(text(once, "access_token")), 401) << "an old access token";
        EXPECT_EQ(me(text(first, "access_token")), 401) << "an old access token";
        EXPECT_EQ(me(text(signedOut, "access_token")), 401) << "a signed-out access token";

        // The session that the answered resend gave stays its owner's.
        EXPECT_EQ(me(text(resent, "access_token")), 200);
        // Refused refreshes sent once more get their tokens, once: from then on the token is spent.
        // (After a power cut the last refresh was never made: this one is made, and answered.)
        for (const Json& tokens : {refusedTwice, refusedLast}) {
            const Json again = refresh(tokens).json();
            EXPECT_FALSE(text(again, "refresh_token").empty());
            EXPECT_EQ(me(text(again, "access_token")), 200);
            const Answer spentNow = refresh(tokens);
            EXPECT_EQ(spentNow.status, 401) << spentNow.body.toStdString();
            EXPECT_EQ(me(text(again, "access_token")), 200);
        }
        // The live sessions go on.
        EXPECT_EQ(me(text(renewed, "access_token")), 200);
        EXPECT_EQ(refresh(second).status, 200);
        EXPECT_EQ(refresh(renewed).status, 200);
    }
}

// Group commit: the commits made while a sync of the log runs are covered by one sync after it,
// and none of their pushes is answered before that sync has returned.
TEST_F(ServiceStore, OneSyncCoversEveryCommitMadeBeforeItStarted) {
    Stored stored(path());
    LocalService& service = stored.service;
    const quint16 port = service.port();
    const auto [user, token] = signedIn(service, "diver@example.org");
    std::atomic<int> syncs{0};
    Gate first, second;
    service.setBeforeLogSync([&] {
        const int n = syncs++;
        if (n == 0) first.pass();
        if (n == 1) second.pass();
        return true;
    });
    auto pushText = [&](int n) {
        return thxtest::rawRequest("POST", "/api/v1/sync/push",
                                   QByteArray::fromStdString(thalassix::writeJson(pushOf(Json::array(
                                       {operation("op-" + std::to_string(n), objectId(n), Json{{"n", n}})})))),
                                   token);
    };
    const std::uint64_t before = service.commits();
    std::vector<std::unique_ptr<HeldRequest>> pushes;
    pushes.push_back(std::make_unique<HeldRequest>(port, pushText(0)));
    ASSERT_TRUE(thxtest::waitUntil([&] { return syncs.load() == 1; }, 10000));
    for (int n = 1; n <= 5; ++n) pushes.push_back(std::make_unique<HeldRequest>(port, pushText(n)));
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.commits() == before + 6; }, 10000));
    for (const auto& push : pushes) EXPECT_TRUE(push->received.isEmpty());
    first.open();
    ASSERT_TRUE(thxtest::waitUntil([&] { return pushes[0]->ended && syncs.load() == 2; }, 10000));
    EXPECT_TRUE(pushes[0]->received.startsWith("HTTP/1.1 200"));
    for (int n = 1; n <= 5; ++n) EXPECT_TRUE(pushes[std::size_t(n)]->received.isEmpty()) << n;
    second.open();
    for (const auto& push : pushes) {
        ASSERT_TRUE(thxtest::waitUntil([&] { return push->ended; }, 10000));
        EXPECT_TRUE(push->received.startsWith("HTTP/1.1 200"));
    }
    EXPECT_EQ(syncs.load(), 2);
}

// A state file of the first versions (no buddies, or nothing at all) is taken over, and what was
// taken is on disk before the file is renamed; a file of another form is refused and kept.
TEST_F(ServiceStore, StateFilesOfEveryEarlierVersionAreTakenOver) {
    const Json account{{"id", "2d7e4b1c-5a3f-4e8d-9c6b-1f2e3d4c5b6a"},
                       {"email", "diver@example.org"},
                       {"salt", "AAEC"},
                       {"iterations", 1000},
                       {"password_hash", "AAEC"}};
    const struct {
        const char* name;
        QByteArray text;
        bool taken;
    } cases[] = {
        {"empty", "{}", true},
        {"accounts only",
         QByteArray::fromStdString(
             thalassix::writeJson(Json{{"version", 1}, {"accounts", Json{{"accounts", Json::array({account})}}}})),
         true},
        {"a list", "[]", false},
    };
    for (const auto& c : cases) {
        QTemporaryDir data;
        const QString file = data.filePath(QStringLiteral("service-state.json"));
        {
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(c.text);
        }
        Stored stored(data.filePath(QStringLiteral("state.sqlite")));
        std::vector<bool> fileThereAtSync;
        stored.service.setBeforeLogSync([&] {
            fileThereAtSync.push_back(QFile::exists(file));
            return true;
        });
        const std::optional<QString> failure = stored.endpoints.takeOver(file);
        EXPECT_EQ(!failure, c.taken) << c.name << ": " << failure.value_or(QString()).toStdString();
        EXPECT_EQ(QFile::exists(file + QStringLiteral(".migrated")), c.taken) << c.name;
        EXPECT_EQ(QFile::exists(file), !c.taken) << c.name;
        if (!c.taken) continue;
        EXPECT_EQ(fileThereAtSync, std::vector<bool>{true}) << c.name;
    }
}

// The service's revisions stay within what every device's pull takes: a kept object at the last
// such revision is not written again, a pushed row past it is refused, and a state file's record
// past it is not taken; what stays is pulled as it was.
TEST_F(ServiceStore, RevisionsStayWithinWhatEveryDevicesPullTakes) {
    Stored stored(path());
    const quint16 port = stored.service.port();
    const Answer registered = call(port, "POST", "/api/v1/auth/register",
                                   Json{{"email", "diver@example.org"}, {"password", "correct horse battery"}});
    ASSERT_EQ(registered.status, 201);
    const std::string user = registered.json()["user"]["id"].get<std::string>();
    const QByteArray token = QByteArray::fromStdString(registered.json()["access_token"].get<std::string>());
    const auto kept = [](const std::string& id, std::int64_t revision, std::int64_t sequence) {
        return Json{{"entity_type", "equipment"}, {"object_id", id},  {"revision", revision},
                    {"sequence", sequence},       {"deleted", false}, {"payload", Json{{"name", "Fins"}}}};
    };
    stored.endpoints.sync().loadState(
        Json{{user, Json{{"sequence", 2},
                         {"objects", Json::array({kept(objectId(1), thalassix::kMaxRevision, 1),
                                                  kept(objectId(2), thalassix::kMaxRevision + 1, 2)})}}}});
    const auto row = [](std::int64_t revision) {
        return Json{{"row", Json{{"name", "Mask"}, {"revision", revision}}}};
    };
    const Json results = call(port, "POST", "/api/v1/sync/push",
                              pushOf(Json::array({operation("op-1", objectId(1), row(1), thalassix::kMaxRevision),
                                                  operation("op-2", objectId(3), row(thalassix::kMaxRevision + 1)),
                                                  operation("op-3", objectId(4), row(thalassix::kMaxRevision))})),
                              token)
                             .json()["results"];
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0]["status"], "rejected");
    EXPECT_EQ(results[0].value("error", Json()), "invalid_revision");
    EXPECT_EQ(results[1]["status"], "rejected");
    EXPECT_EQ(results[1].value("error", Json()), "invalid_payload");
    EXPECT_EQ(results[2]["status"], "accepted");

    const Json changes = call(port, "GET", "/api/v1/sync/pull?protocol_version=3", Json(), token).json()["changes"];
    ASSERT_EQ(changes.size(), 2u) << changes.dump();
    EXPECT_EQ(changes[0]["object_id"], objectId(1));
    EXPECT_EQ(changes[0]["revision"], thalassix::kMaxRevision);
    EXPECT_EQ(changes[0]["payload"]["name"], "Fins");
    EXPECT_EQ(changes[1]["object_id"], objectId(4));
}

// A database of an earlier version, whose records have no size kept beside them, gets their sizes
// at its first start: its records are paged as any others.
TEST_F(ServiceStore, RecordsOfAnEarlierVersionAreSizedAndPaged) {
    QString user;
    {
        Stored first(path());
        user = first.service.addAccount(QStringLiteral("diver@example.org"), QStringLiteral("long password 1"));
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path().toUtf8().constData(), &db), SQLITE_OK);
    std::string earlier =
        "DROP INDEX sync_records_by_size; ALTER TABLE sync_records DROP COLUMN record_bytes; "
        "INSERT INTO sync_accounts (user_id, sequence) VALUES ('" +
        user.toStdString() + "', 3);";
    for (int i = 0; i < 3; ++i)
        earlier += "INSERT INTO sync_records VALUES ('" + user.toStdString() + "', 'equipment', '" + objectId(i) +
                   "', 1, " + std::to_string(i + 1) + ", 0, '{\"notes\":\"" + std::string(1000, 'n') + "\"}');";
    EXPECT_EQ(sqlite3_exec(db, earlier.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    Stored again(path());
    const QByteArray token =
        QByteArray::fromStdString(again.service.issueTokens(user)["access_token"].get<std::string>());
    const Json page =
        call(again.service.port(), "GET", "/api/v1/sync/pull?protocol_version=3&limit=2", Json(), token).json();
    ASSERT_EQ(page["changes"].size(), 2u);
    EXPECT_EQ(page["changes"][1]["object_id"], objectId(1));
    EXPECT_EQ(page["changes"][1]["payload"]["notes"], std::string(1000, 'n'));
    EXPECT_EQ(page["has_more"], true);
}

// Answers that their clients leave unread are bounded: past 64 MiB a request for a large answer
// gets 503 with Retry-After at once while small answers still go out, and once those clients are
// gone large answers are given again.
TEST(ServiceAnswersInFlight, AreBoundedWithA503) {
    const QByteArray big(20 * 1024 * 1024, 'a');
    thxservice::LoopbackServer server([&](const thxservice::HttpRequest& request) {
        return HttpResponse::text(200, request.path == QLatin1String("/big") ? big : QByteArray("ok"));
    });
    ASSERT_TRUE(server.start());
    // Clients that send their request and never read, with small receive buffers.
    std::vector<int> readers;
    for (int i = 0; i < 8; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server.port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        const char text[] = "GET /big HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(fd, text, sizeof text - 1, 0), ssize_t(sizeof text - 1));
        readers.push_back(fd);
    }
    Answer busy;
    ASSERT_TRUE(thxtest::waitUntil(
        [&] {
            busy = call(server.port(), "GET", "/big");
            return busy.status == 503;
        },
        60000));
    EXPECT_EQ(busy.code(), "not_available");
    EXPECT_TRUE(busy.hasHeader("Retry-After"));
    const Answer small = call(server.port(), "GET", "/small");
    EXPECT_EQ(small.status, 200);
    EXPECT_EQ(small.body, "ok");

    for (const int fd : readers) ::close(fd);
    ASSERT_TRUE(thxtest::waitUntil([&] { return call(server.port(), "GET", "/big").status == 200; }, 20000));
}

}  // namespace
