// Rules of the in-process service that a client meets over HTTP: certificate-file ids are
// UUIDs, the guessing limit counts every wrong password of the minute, and bodies that no
// request of their path could have are refused before they are read.

#include "core/json.h"
#include "core/util.h"
#include "raw_http.h"
#include "local_service.h"
#include "social_endpoints.h"
#include "sync_endpoints.h"
#include "wallet_file_endpoints.h"

#include <gtest/gtest.h>

namespace {

using thalassix::Json;

namespace rules {

QByteArray jsonText(const Json& value) { return QByteArray::fromStdString(thalassix::writeJson(value)); }

QByteArray credentials(const char* email, const char* password) {
    return jsonText(Json{{"email", email}, {"password", password}});
}

std::string codeOf(const thxtest::RawAnswer& answer) {
    try {
        const Json code =
            thalassix::jsonMember(thalassix::jsonMember(thalassix::parseJson(answer.body()), "error"), "code");
        return code.is_string() ? code.get<std::string>() : std::string();
    } catch (...) {
        return {};
    }
}

// A fresh account's access token.
QByteArray registered(thxservice::LocalService& service, const char* email) {
    const auto answer = thxtest::sendRaw(
        service.port(),
        thxtest::rawRequest("POST", "/api/v1/auth/register", credentials(email, "correct horse battery")));
    if (answer.status() != 201) return {};
    return QByteArray::fromStdString(thalassix::parseJson(answer.body())["access_token"].get<std::string>());
}

}  // namespace rules

TEST(ServiceWalletFileIds, AreUuidsElseInvalidInput) {
    thxservice::LocalService service;
    service.setPasswordIterations(1000);
    thxservice::WalletFileEndpoints files(service);
    const QByteArray token = rules::registered(service, "diver@example.org");
    ASSERT_FALSE(token.isEmpty());
    auto create = [&](const std::string& id) {
        return thxtest::sendRaw(service.port(),
                                thxtest::rawRequest("POST", "/api/v1/wallet/uploads",
                                                    rules::jsonText(Json{{"id", id},
                                                                         {"certificate_id", thalassix::newUuid()},
                                                                         {"mime_type", "application/pdf"},
                                                                         {"byte_size", 3},
                                                                         {"sha256", std::string(64, 'a')}}),
                                                    token));
    };
    for (const std::string id : {"", "a/b", "../limits", "u1", "5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c1",
                                 "5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11/x", "{5b0c6a4e-1f5e-4c1b-9a52-0d8a2a7a1c11}"}) {
        const auto answer = create(id);
        EXPECT_EQ(answer.status(), 400) << id;
        EXPECT_EQ(rules::codeOf(answer), "invalid_input") << id;
    }
    const std::string id = thalassix::newUuid();
    EXPECT_EQ(create(id).status(), 200);
    EXPECT_EQ(create("5B0C6A4E-1F5E-4C1B-9A52-0D8A2A7A1C11").status(), 200);  // the app's check takes either case

    // A path whose id is no UUID names nothing that could exist; a UUID that is unknown is not found.
    const QByteArray known = QByteArray::fromStdString(id);
    const QByteArray unknown = QByteArray::fromStdString(thalassix::newUuid());
    struct Case {
        QByteArray method, path;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {"GET", "/api/v1/wallet/uploads/u1", 400, "invalid_input"},
        {"GET", "/api/v1/wallet/uploads/" + known + "%2Fx", 400, "invalid_input"},
        {"PUT", "/api/v1/wallet/uploads/u1?offset=0", 400, "invalid_input"},
        {"POST", "/api/v1/wallet/uploads/u1/complete", 400, "invalid_input"},
        {"POST", "/api/v1/wallet/uploads/" + known, 400, "invalid_input"},
        {"GET", "/api/v1/wallet/files/u1", 400, "invalid_input"},
        {"GET", "/api/v1/wallet/uploads/" + unknown, 404, "upload_not_found"},
        {"GET", "/api/v1/wallet/files/" + unknown, 404, "not_found"},
        {"GET", "/api/v1/wallet/uploads/" + known, 200, ""},
    };
    for (const Case& c : cases) {
        const QByteArray body = c.method == "GET" ? QByteArray() : QByteArray("{}");
        const auto answer = thxtest::sendRaw(service.port(), thxtest::rawRequest(c.method, c.path, body, token));
        EXPECT_EQ(answer.status(), c.status) << c.method.toStdString() << ' ' << c.path.toStdString();
        EXPECT_EQ(rules::codeOf(answer), c.code) << c.method.toStdString() << ' ' << c.path.toStdString();
    }
}

// An unknown address costs the same hash as a known one with a wrong password: the work of a
// sign-in, counted in PBKDF2 rounds, says nothing of whether the address has an account.
TEST(ServicePasswordWork, IsTheSameForUnknownAndKnownAddresses) {
    thxservice::LocalService service;
    service.setPasswordIterations(1234);
    ASSERT_FALSE(rules::registered(service, "known@example.org").isEmpty());
    const auto roundsOf = [&](const char* email) {
        const qint64 before = thxservice::LocalService::roundsHashed();
        const auto answer = thxtest::sendRaw(
            service.port(),
            thxtest::rawRequest("POST", "/api/v1/auth/login", rules::credentials(email, "wrong guess")));
        EXPECT_EQ(rules::codeOf(answer), "invalid_credentials") << email;
        return thxservice::LocalService::roundsHashed() - before;
    };
    EXPECT_EQ(roundsOf("stranger@example.org"), 1234);
    EXPECT_EQ(roundsOf("known@example.org"), 1234);
    EXPECT_EQ(roundsOf("KNOWN@example.org"), 1234);
}

// Nine wrong passwords and a right one, then one more wrong: ten failures within the minute,
// so even the right password is paused now.
TEST(ServicePasswordGuessing, ARightPasswordDoesNotClearTheFailuresOfTheMinute) {
    thxservice::LocalService service;
    service.setPasswordIterations(1000);
    ASSERT_FALSE(rules::registered(service, "guessed@example.org").isEmpty());
    auto signIn = [&](const char* password) {
        return thxtest::sendRaw(
            service.port(),
            thxtest::rawRequest("POST", "/api/v1/auth/login", rules::credentials("guessed@example.org", password)));
    };
    for (int i = 0; i < 9; ++i) ASSERT_EQ(signIn("wrong guess").status(), 401) << i;
    EXPECT_EQ(signIn("correct horse battery").status(), 200);
    EXPECT_EQ(signIn("wrong guess").status(), 401);
    const auto paused = signIn("correct horse battery");
    EXPECT_EQ(paused.status(), 429);
    EXPECT_EQ(rules::codeOf(paused), "rate_limited");
    EXPECT_EQ(signIn("wrong guess").status(), 429);
}

// A sign-in, registration, password change or refresh is a few hundred bytes; one over 64 KiB is
// answered 413 before it is read or hashed, and a path that names nothing is answered 404 before
// its body is read.
TEST(ServiceBodies, NoBodyIsReadThatItsPathCannotTake) {
    thxservice::LocalService service;
    service.setPasswordIterations(1000);
    ASSERT_FALSE(rules::registered(service, "diver@example.org").isEmpty());
    // Well-formed JSON, and text that is none: neither is read.
    std::string wide = "{\"email\":\"diver@example.org\",\"password\":\"correct horse battery\"";
    for (int i = 0; wide.size() <= 64 * 1024; ++i) wide += ",\"k" + std::to_string(i) + "\":0";
    wide += "}";
    const QByteArray wideBody = QByteArray::fromStdString(wide);
    const QByteArray garbage(70 * 1024, '{');
    struct Case {
        QByteArray path;
        QByteArray body;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {"/api/v1/auth/login", wideBody, 413, "payload_too_large"},
        {"/api/v1/auth/login", garbage, 413, "payload_too_large"},
        {"/api/v1/auth/register", garbage, 413, "payload_too_large"},
        {"/api/v1/auth/password/change", garbage, 413, "payload_too_large"},
        {"/api/v1/auth/refresh", garbage, 413, "payload_too_large"},
        {"/api/v1/nothing-here", garbage, 404, "not_found"},
        {"/api/v1/me", garbage, 404, "not_found"},
        // At the bound the body is read as before.
        {"/api/v1/auth/login", rules::credentials("diver@example.org", "correct horse battery"), 200, ""},
        {"/api/v1/auth/login", "{" + QByteArray(64 * 1024 - 2, ' ') + "}", 401, "invalid_credentials"},
    };
    for (const Case& c : cases) {
        const auto answer = thxtest::sendRaw(service.port(), thxtest::rawRequest("POST", c.path, c.body));
        EXPECT_EQ(answer.status(), c.status) << c.path.toStdString() << ' ' << c.body.size();
        EXPECT_EQ(rules::codeOf(answer), c.code) << c.path.toStdString() << ' ' << c.body.size();
    }
}

// Each route takes the body its requests can have: a longer one is answered 413 as soon as the
// head names its length, before any of it is sent, and a path that names nothing 404.
TEST(ServiceBodies, AreRefusedFromTheHeadBeyondWhatTheirRouteTakes) {
    thxservice::LocalService service;
    service.setPasswordIterations(1000);
    thxservice::SyncEndpoints sync(service);
    thxservice::WalletFileEndpoints files(service);
    thxservice::SocialEndpoints social(service);
    const QByteArray token = rules::registered(service, "diver@example.org");
    ASSERT_FALSE(token.isEmpty());
    const QByteArray id = QByteArray::fromStdString(thalassix::newUuid());
    struct Case {
        QByteArray method, path;
        qsizetype length;
        int status;
        std::string code;
    };
    const Case cases[] = {
        {"POST", "/api/v1/auth/login", 65537, 413, "payload_too_large"},
        {"POST", "/api/v1/auth/register", 65537, 413, "payload_too_large"},
        {"POST", "/api/v1/auth/password/change", 65537, 413, "payload_too_large"},
        {"POST", "/api/v1/auth/refresh", 65537, 413, "payload_too_large"},
        {"PUT", "/api/v1/social/profile", 32000000, 413, "payload_too_large"},
        {"POST", "/api/v1/social/relationships/" + id + "/invite", 8193, 413, "payload_too_large"},
        {"DELETE", "/api/v1/social/shares/" + id, 8193, 413, "payload_too_large"},
        {"POST", "/api/v1/wallet/uploads", 4097, 413, "payload_too_large"},
        {"POST", "/api/v1/wallet/uploads/" + id + "/complete", 4097, 413, "payload_too_large"},
        {"PUT", "/api/v1/wallet/uploads/" + id + "?offset=0", 1048577, 413, "payload_too_large"},
        {"GET", "/api/v1/sync/pull?protocol_version=3", 4097, 413, "payload_too_large"},
        {"GET", "/api/v1/me", 4097, 413, "payload_too_large"},
        {"POST", "/api/v1/nothing-here", 1000000, 404, "not_found"},
    };
    for (const Case& c : cases) {
        const QByteArray head = c.method + ' ' + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                token + "\r\nContent-Length: " + QByteArray::number(c.length) + "\r\n\r\n";
        const auto answer = thxtest::sendRaw(service.port(), head, 5000);
        EXPECT_EQ(answer.status(), c.status) << c.method.toStdString() << ' ' << c.path.toStdString();
        EXPECT_EQ(rules::codeOf(answer), c.code) << c.method.toStdString() << ' ' << c.path.toStdString();
    }
    // At its bound a change is read and carried out.
    std::string change = R"({"operation_id":")" + thalassix::newUuid() + R"(","display_name":"Eve","x":")";
    change += std::string(8 * 1024 - change.size() - 2, 'x') + "\"}";
    const auto taken = thxtest::sendRaw(
        service.port(), thxtest::rawRequest("PUT", "/api/v1/social/profile", QByteArray::fromStdString(change), token));
    EXPECT_EQ(taken.status(), 200);
    EXPECT_EQ(social.displayName(*service.userFor([&] {
        thxservice::HttpRequest request;
        request.headers.insert("authorization", "Bearer " + token);
        return request;
    }())),
              QStringLiteral("Eve"));
}

// A request that needs an account and comes without a valid token (none, an unknown one, an
// expired one) is answered 401 as soon as its head is read: none of its body is waited for.
TEST(ServiceBodies, OfRequestsWithoutAValidTokenAreNotRead) {
    thxservice::LocalService service;
    service.setPasswordIterations(1000);
    thxservice::SyncEndpoints sync(service);
    thxservice::WalletFileEndpoints files(service);
    thxservice::SocialEndpoints social(service);
    const QByteArray expired = rules::registered(service, "diver@example.org");
    ASSERT_FALSE(expired.isEmpty());
    service.expireAccessTokens();
    const QByteArray id = QByteArray::fromStdString(thalassix::newUuid());
    struct Case {
        QByteArray method, path;
        qsizetype length;
    };
    const Case cases[] = {
        {"POST", "/api/v1/sync/push", 32 * 1024 * 1024},
        {"GET", "/api/v1/sync/pull?protocol_version=3", 100},
        {"GET", "/api/v1/wallet/limits", 100},
        {"POST", "/api/v1/wallet/uploads", 4096},
        {"GET", "/api/v1/wallet/uploads/" + id, 100},
        {"PUT", "/api/v1/wallet/uploads/" + id + "?offset=0", 1024 * 1024},
        {"POST", "/api/v1/wallet/uploads/" + id + "/complete", 100},
        {"GET", "/api/v1/wallet/files/" + id, 100},
        {"GET", "/api/v1/social/profile", 100},
        {"PUT", "/api/v1/social/profile", 8192},
        {"GET", "/api/v1/social/relationships", 100},
        {"GET", "/api/v1/social/feed", 100},
        {"GET", "/api/v1/social/lookup?friend_code=x", 100},
        {"POST", "/api/v1/social/relationships/" + id + "/invite", 8192},
        {"POST", "/api/v1/social/shares/" + id, 8192},
        {"DELETE", "/api/v1/social/shares/" + id, 8192},
        {"GET", "/api/v1/me", 100},
        {"POST", "/api/v1/auth/logout", 100},
    };
    for (const QByteArray& authorization : {QByteArray(), QByteArray("Bearer ") + QByteArray(64, 'a'),
                                            QByteArray("Bearer ") + expired, QByteArray("Basic ") + expired}) {
        for (const Case& c : cases) {
            QByteArray head = c.method + ' ' + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            if (!authorization.isEmpty()) head += "Authorization: " + authorization + "\r\n";
            head += "Content-Length: " + QByteArray::number(c.length) + "\r\n\r\n";
            // Well within the 10 s a body may take.
            const auto answer = thxtest::sendRaw(service.port(), head, 5000);
            EXPECT_EQ(answer.status(), 401)
                << c.method.toStdString() << ' ' << c.path.toStdString() << ' ' << authorization.left(10).toStdString();
            EXPECT_EQ(rules::codeOf(answer), "unauthorized") << c.method.toStdString() << ' ' << c.path.toStdString();
        }
    }
}

// A change is kept for its resend as a digest, not as its whole body; a change kept whole by an
// earlier version is still known again when it is resent.
TEST(ServiceSocialChanges, AreKeptAsDigestsAndMatchWhatEarlierVersionsKept) {
    thxservice::LocalService service;
    service.setPasswordIterations(1000);
    thxservice::SocialEndpoints social(service);
    const QByteArray token = rules::registered(service, "diver@example.org");
    ASSERT_FALSE(token.isEmpty());
    auto send = [&](const Json& body) {
        return thxtest::sendRaw(service.port(),
                                thxtest::rawRequest("PUT", "/api/v1/social/profile", rules::jsonText(body), token));
    };
    const Json first{{"operation_id", thalassix::newUuid()}, {"display_name", "Eve"}};
    const auto answered = send(first);
    ASSERT_EQ(answered.status(), 200);
    const Json kept = service.database().query("SELECT request FROM social_operations");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["request"].get<std::string>().size(), 64u);
    EXPECT_EQ(send(first).body(), answered.body());

    const Json earlier{{"operation_id", thalassix::newUuid()}, {"display_name", "Ada"}};
    const Json user = service.database().scalar("SELECT user_id FROM social_operations");
    service.database().execute(
        "INSERT INTO social_operations (user_id, operation_id, request, status, body) VALUES (?, ?, ?, 200, ?)",
        Json::array(
            {user, earlier["operation_id"], "PUT /social/profile " + thalassix::writeJson(earlier),
             R"({"operation_id":")" + earlier["operation_id"].get<std::string>() + R"(","status":"accepted"})"}));
    const auto resent = send(earlier);
    EXPECT_EQ(resent.status(), 200);
    EXPECT_TRUE(resent.body().contains("accepted")) << resent.body().toStdString();
    Json other = earlier;
    other["display_name"] = "Bea";
    EXPECT_EQ(rules::codeOf(send(other)), "operation_id_reused");
}

}  // namespace
