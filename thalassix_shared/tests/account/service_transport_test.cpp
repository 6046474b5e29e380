#include "account/service_transport.h"

#include "account/authorised_requests.h"
#include "account_test_support.h"
#include "heap_peak.h"
#include "local_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <memory>
#include <vector>

using namespace thalassix;
using thxservice::HttpResponse;
using thxservice::LocalService;
using thxtest::outcome;
using namespace std::chrono_literals;

namespace {

class ServiceTransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(service.running()); }

    ServiceEndpoint endpoint() const { return ServiceEndpoint{service.baseUrl()}; }

    QCoro::Task<Json> get(QString path, ServiceEndpoint where) {
        return serviceRequest(std::move(where), QStringLiteral("GET"), std::move(path), std::nullopt, std::nullopt);
    }
    QCoro::Task<Json> get(QString path) { return get(std::move(path), endpoint()); }

    LocalService service;
};

TEST_F(ServiceTransportTest, AnswerSizeCapsAcceptTheExactLimit) {
    struct Case {
        const char* path;
        qsizetype size;
        const char* expected;
    };
    const Case cases[] = {
        {"/me", kAnswerLimit, "ok"},
        {"/me", kAnswerLimit + 1, "account_response_invalid"},
        {"/sync/pull", kAnswerLimit + 1, "ok"},
        {"/sync/pull", kSyncAnswerLimit, "ok"},
        {"/sync/pull", kSyncAnswerLimit + 1, "account_response_invalid"},
        {"/wallet/limits", kAnswerLimit + 1, "account_response_invalid"},
    };
    for (const Case& c : cases) {
        const QString path = QString::fromLatin1(c.path);
        service.failNext(path, HttpResponse::json(200, thxtest::objectOfSize(c.size)));
        EXPECT_EQ(outcome(get(path + QStringLiteral("?limit=1")), 30000), QString::fromLatin1(c.expected))
            << c.path << " " << c.size;
    }
}

TEST_F(ServiceTransportTest, StatusAndBodyDecideTheOutcome) {
    struct Case {
        const char* name;
        const char* path;
        HttpResponse response;
        const char* code;  // "ok" for success
        int status;
    };
    const auto err = [](int status, const char* code) {
        return LocalService::error(status, QString::fromLatin1(code));
    };
    HttpResponse redirect = HttpResponse::json(302, R"({"error":{"code":"not_available"}})");
    redirect.headers.emplaceBack("Location", "/api/v1/elsewhere");
    const Case cases[] = {
        {"200 object", "/me", HttpResponse::json(200, "{}"), "ok", 0},
        {"200 array", "/me", HttpResponse::json(200, "[]"), "account_response_invalid", 0},
        {"200 number", "/me", HttpResponse::json(200, "5"), "account_response_invalid", 0},
        {"200 empty body", "/me", HttpResponse::json(200, ""), "account_response_invalid", 0},
        {"200 malformed utf-8", "/me", HttpResponse::json(200, "{\"a\":\"\xc3\x28\"}"), "account_response_invalid", 0},
        {"200 with a byte order mark", "/me", HttpResponse::json(200, "\xEF\xBB\xBF{}"), "account_response_invalid", 0},
        {"200 with a name twice", "/me", HttpResponse::json(200, R"({"user":{"id":"a"},"user":{"id":"b"}})"),
         "account_response_invalid", 0},
        {"401 with its error twice", "/sync/push",
         HttpResponse::json(401, R"({"error":{"code":"rate_limited"},"error":{"code":"unauthorized"}})"),
         "account_response_invalid", 0},
        {"201 on login", "/auth/login", err(201, "invalid_credentials"), "invalid_credentials", 201},
        {"201 on login without code", "/auth/login", HttpResponse::json(201, "{}"), "account_unavailable", 201},
        {"201 on register", "/auth/register", HttpResponse::json(201, "{}"), "ok", 0},
        {"401 unauthorized", "/sync/push", err(401, "unauthorized"), "unauthorized", 401},
        {"401 empty object", "/sync/push", HttpResponse::json(401, "{}"), "account_unavailable", 401},
        {"502 html", "/me", HttpResponse::text(502, "<html>bad gateway</html>", "text/html"),
         "account_response_invalid", 0},
        {"302 not followed", "/me", redirect, "not_available", 302},
        {"unlisted code", "/me", err(409, "no_such_code"), "account_unavailable", 409},
        {"numeric code", "/me", HttpResponse::json(400, R"({"error":{"code":7}})"), "account_unavailable", 400},
        {"500", "/me", err(500, "storage_limit"), "storage_limit", 500},
    };
    for (const Case& c : cases) {
        const QString path = QString::fromLatin1(c.path);
        service.failNext(path, c.response);
        try {
            thxtest::runTask(serviceRequest(endpoint(), QStringLiteral("POST"), path, Json::object(), std::nullopt));
            EXPECT_STREQ(c.code, "ok") << c.name;
        } catch (const AccountHttpException& e) {
            EXPECT_EQ(e.code(), QString::fromLatin1(c.code)) << c.name;
            EXPECT_EQ(e.status(), c.status) << c.name;
            EXPECT_EQ(e.path(), path) << c.name;
        } catch (const DataValidationException& e) {
            EXPECT_EQ(e.code(), QString::fromLatin1(c.code)) << c.name;
            EXPECT_EQ(c.status, 0) << c.name << ": expected an AccountHttpException";
        }
    }
    EXPECT_EQ(service.count(QStringLiteral("/elsewhere")), 0);
}

TEST_F(ServiceTransportTest, EveryListedServiceCodeIsTakenOver) {
    const char* codes[] = {
        "invalid_credentials",
        "invalid_input",
        "invalid_password",
        "account_exists",
        "rate_limited",
        "password_change_required",
        "invalid_refresh_token",
        "unauthorized",
        "not_available",
        "invalid_cursor",
        "unsupported_protocol",
        "invalid_json",
        "invalid_payload",
        "payload_too_large",
        "storage_limit",
        "upload_limit",
        "upload_cancelled",
        "upload_not_found",
        "upload_offset",
        "upload_id_reused",
        "upload_chunk_reused",
        "upload_already_complete",
        "upload_incomplete",
        "file_checksum",
        "file_format",
        "invalid_range",
        "cursor_expired",
        "operation_id_reused",
        "relationship_changed",
        "invitation_not_pending",
        "relationship_unavailable",
        "invitation_cooldown",
        "invitation_limit",
        "shared_dive_unavailable",
        "dive_unavailable",
        "not_invitation_recipient",
        "self_relationship",
        "invalid_operation_id",
        "invalid_action",
        "source_changed",
        "map_operation_limit",
        "buddy_not_confirmed",
        "missing_tombstone",
        "invalid_reference",
        "invalid_coordinates",
        "invalid_dive_date",
        "dive_not_completed",
    };
    EXPECT_EQ(std::size(codes), 47u);
    for (const char* code : codes) {
        service.failNext(QStringLiteral("/me"), LocalService::error(400, QString::fromLatin1(code)));
        EXPECT_EQ(outcome(get(QStringLiteral("/me"))), QString::fromLatin1(code));
    }
    // Letter case counts: the codes are compared as exact texts.
    service.failNext(QStringLiteral("/me"), LocalService::error(400, QStringLiteral("Unauthorized")));
    EXPECT_EQ(outcome(get(QStringLiteral("/me"))), QStringLiteral("account_unavailable"));
}

TEST_F(ServiceTransportTest, ExceptionCarriesPathWithoutQueryAndItsTextForm) {
    service.failNext(QStringLiteral("/sync/pull"), LocalService::error(401, QStringLiteral("unauthorized")));
    try {
        thxtest::runTask(get(QStringLiteral("/sync/pull?protocol_version=3&limit=100")));
        FAIL() << "no failure";
    } catch (const AccountHttpException& e) {
        EXPECT_EQ(e.path(), QStringLiteral("/sync/pull"));
        EXPECT_EQ(e.status(), 401);
    }
    EXPECT_EQ(AccountHttpException(QStringLiteral("unauthorized"), 401, QStringLiteral("/sync/push")).text(),
              QStringLiteral("unauthorized (HTTP 401, /sync/push)"));

    // It crosses a QFuture as itself.
    QFutureInterface<int> future;
    future.reportStarted();
    future.reportException(AccountHttpException(QStringLiteral("rate_limited"), 429, QStringLiteral("/me")));
    future.reportFinished();
    try {
        future.future().result();
        FAIL() << "no failure";
    } catch (const AccountHttpException& e) {
        EXPECT_EQ(e.code(), QStringLiteral("rate_limited"));
        EXPECT_EQ(e.status(), 429);
    }
}

TEST_F(ServiceTransportTest, RequestCarriesTheFixedHeaders) {
    service.failNext(QStringLiteral("/sync/push"), HttpResponse::json(200, "{}"));
    service.failNext(QStringLiteral("/auth/logout"), HttpResponse::json(200, "{}"));
    Json body = {{"name", "Überlingen"}};
    thxtest::runTask(serviceRequest(endpoint(), QStringLiteral("POST"), QStringLiteral("/sync/push"), body,
                                    QStringLiteral("abc123")));
    thxtest::runTask(
        serviceRequest(endpoint(), QStringLiteral("POST"), QStringLiteral("/auth/logout"), std::nullopt, std::nullopt));
    ASSERT_EQ(service.requests().size(), 2);
    const auto& withBody = service.requests()[0];
    EXPECT_EQ(withBody.method, "POST");
    EXPECT_EQ(withBody.target, "/api/v1/sync/push");
    EXPECT_EQ(withBody.header("accept"), "application/json");
    EXPECT_EQ(withBody.header("authorization"), "Bearer abc123");
    EXPECT_EQ(withBody.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(withBody.header("accept-encoding"), "identity");
    EXPECT_EQ(withBody.body, QByteArray("{\"name\":\"Überlingen\"}"));
    EXPECT_EQ(withBody.header("content-length"), QByteArray::number(withBody.body.size()));
    const auto& bare = service.requests()[1];
    EXPECT_FALSE(bare.hasHeader("content-type"));
    EXPECT_FALSE(bare.hasHeader("authorization"));
    EXPECT_TRUE(bare.body.isEmpty());
}

TEST_F(ServiceTransportTest, NetworkFailuresAndTimeOutsBecomeNetworkError) {
    ServiceEndpoint quick = endpoint();
    quick.json = TransportTimeouts{300ms, 300ms, 300ms, 300ms};
    HttpResponse slowHead = HttpResponse::json(200, "{}");
    slowHead.headDelayMs = 1500;
    HttpResponse pausedBody = HttpResponse::json(200, thxtest::objectOfSize(64));
    pausedBody.bodyPauseMs = 1500;
    HttpResponse dropped;
    dropped.drop = true;
    HttpResponse lateButInTime = HttpResponse::json(200, "{}");
    lateButInTime.headDelayMs = 100;
    struct Case {
        const char* name;
        HttpResponse response;
        const char* expected;
    };
    const Case cases[] = {
        {"slow head", slowHead, "network_error"},
        {"pause between body chunks", pausedBody, "network_error"},
        {"dropped connection", dropped, "network_error"},
        {"late head within the time-out", lateButInTime, "ok"},
    };
    for (const Case& c : cases) {
        service.failNext(QStringLiteral("/me"), c.response, 5);  // Qt may resend once after a drop
        EXPECT_EQ(outcome(get(QStringLiteral("/me"), quick)), QString::fromLatin1(c.expected)) << c.name;
        service.clearFaults();
    }

    // Nobody listening.
    const QString base = service.baseUrl();
    service.stop();
    ServiceEndpoint closed{base};
    EXPECT_EQ(outcome(get(QStringLiteral("/me"), closed)), QStringLiteral("network_error"));
}

TEST_F(ServiceTransportTest, EndlessBodiesStopAtTheCapWhileTheReplyStaysBounded) {
    using Endless = HttpResponse::Endless;
    struct Case {
        const char* name;
        const char* path;
        Endless endless;
        bool binary;
        std::int64_t cap;
    };
    const Case cases[] = {
        {"chunked account answer", "/me", Endless::Chunked, false, kAnswerLimit},
        {"unsized account answer", "/me", Endless::Unsized, false, kAnswerLimit},
        {"chunked sync page", "/sync/pull", Endless::Chunked, false, kSyncAnswerLimit},
        {"unsized certificate file", "/wallet/files/f1", Endless::Unsized, true, kBinaryAnswerLimit},
        {"chunked certificate file", "/wallet/files/f1", Endless::Chunked, true, kBinaryAnswerLimit},
    };
    for (const Case& c : cases) {
        const QString path = QString::fromLatin1(c.path);
        HttpResponse endless = HttpResponse::text(200, {}, "application/octet-stream");
        endless.endless = c.endless;
        service.failNext(path, endless);
        thxtest::HeapPeak heap;
        const QString result =
            c.binary ? outcome(walletRequest(endpoint(), QStringLiteral("GET"), path, {}, QStringLiteral("t")), 60000)
                     : outcome(get(path), 60000);
        const std::size_t growth = heap.growth();
        EXPECT_EQ(result, QStringLiteral("account_response_invalid")) << c.name;
        // The cap plus one read; the rest is the received text growing in place and the client's own
        // objects. Without the bound such an answer grew the process by gigabytes.
        EXPECT_LE(growth, std::size_t(3 * c.cap + 8 * 1024 * 1024)) << c.name << ": " << growth;
    }
}

TEST_F(ServiceTransportTest, TimeOutsNeverEndARequestBeforeItsTime) {
    // The default time-outs scaled down by two (so the 0.1 s before the limit stay 50 ms): a head
    // or a first body byte after 14.9 s of the 15 s passes, one after 15.5 s fails. Coarse timers,
    // which may fire up to 5 % early, would end the first two too soon. On a loaded machine the
    // service may send later than asked; a request may then fail, but never before its limit.
    ServiceEndpoint scaled = endpoint();
    const auto scale = [](std::chrono::milliseconds t) { return t / 2; };
    scaled.json = TransportTimeouts{scale(kJsonTimeouts.connect), scale(kJsonTimeouts.open), scale(kJsonTimeouts.head),
                                    scale(kJsonTimeouts.chunk)};
    const int head = int(scaled.json.head.count());
    const int chunk = int(scaled.json.chunk.count());
    struct Case {
        const char* name;
        int headDelayMs;
        int bodyDelayMs;
        const char* expected;
    };
    const Case cases[] = {
        {"head after 14.9 s", head * 149 / 150, 0, "ok"},
        {"first body byte after 14.9 s", 0, chunk * 149 / 150, "ok"},
        {"head after 15.5 s", head * 155 / 150, 0, "network_error"},
        {"first body byte after 15.5 s", 0, chunk * 155 / 150, "network_error"},
    };
    std::vector<QCoro::Task<Json>> tasks;
    for (const Case& c : cases) {
        const QString path = QStringLiteral("/me/case%1").arg(tasks.size());
        HttpResponse late = HttpResponse::json(200, "{}");
        late.headDelayMs = c.headDelayMs;
        late.bodyDelayMs = c.bodyDelayMs;
        service.failNext(path, late);
        tasks.push_back(get(path, scaled));
    }
    std::vector<thxtest::TimedOutcome> results;
    EXPECT_TRUE(thxtest::timedOutcomesTogether(std::move(tasks), 4 * head, results));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const int limit = cases[i].headDelayMs > 0 ? head : chunk;
        if (results[i].result == QLatin1String("network_error")) {
            EXPECT_GE(results[i].elapsedMs, limit);
        } else {
            EXPECT_EQ(results[i].result, QStringLiteral("ok"));
        }
        if (QString::fromLatin1(cases[i].expected) == QLatin1String("network_error")) {
            EXPECT_EQ(results[i].result, QStringLiteral("network_error"));
        }
    }
}

// A head is read up to a bound: one that passes it fails at once, as an answer too large, long
// before the head time-out and without holding the head.
TEST_F(ServiceTransportTest, AHugeHeadFailsAtItsBound) {
    ServiceEndpoint quick = endpoint();
    quick.json = TransportTimeouts{10000ms, 10000ms, 10000ms, 10000ms};
    HttpResponse huge = HttpResponse::json(200, "{}");
    huge.headPadding = 64 * 1024 * 1024;
    service.failNext(QStringLiteral("/me"), huge);
    QElapsedTimer clock;
    clock.start();
    thxtest::HeapPeak heap;
    EXPECT_EQ(outcome(get(QStringLiteral("/me"), quick), 60000), QStringLiteral("account_response_invalid"));
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_LT(heap.growth(), std::size_t(8 * 1024 * 1024));
}

TEST(ServicePaths, UnsafePathsAreRefusedBeforeSending) {
    LocalService service;
    ASSERT_TRUE(service.running());
    const char* refused[] = {
        "sync/pull",            // no leading slash
        "/sync/../auth/login",  // dot segments, plain and encoded
        "/sync/./pull",        "/sync/%2e%2e/me", "/sync/%2E./me",
        "/sync/a%2Fb",  // encoded slash and backslash
        "/sync/a%2fb",         "/sync/a%5Cb",     "/sync/a\\b",
        "/sync/a#b",   // fragment
        "/sync/a\nb",  // control characters, plain and encoded
        "/sync/a%0Ab",         "/sync/a\x7f",
        "/sync/a%zz",  // not a URL
    };
    for (const char* path : refused) {
        EXPECT_EQ(outcome(serviceRequest(ServiceEndpoint{service.baseUrl()}, QStringLiteral("GET"),
                                         QString::fromLatin1(path), std::nullopt, QStringLiteral("token"))),
                  QStringLiteral("invalid_operation"))
            << path;
    }
    EXPECT_TRUE(service.requests().isEmpty());

    EXPECT_EQ(checkedServicePath(QStringLiteral("/sync/pull?cursor=a/../b")), QStringLiteral("/sync/pull"));
    EXPECT_EQ(checkedServicePath(QStringLiteral("/%73ync/a%20b")), QStringLiteral("/sync/a b"));
    // A segment from outside input stays one segment: its slash is encoded, and refused.
    EXPECT_EQ(encodePathSegment(QStringLiteral("a b?c#")), QStringLiteral("a%20b%3Fc%23"));
    EXPECT_EQ(checkedServicePath(QStringLiteral("/social/") + encodePathSegment(QStringLiteral("a b?c#"))),
              QStringLiteral("/social/a b?c#"));
    EXPECT_EQ(outcome(serviceRequest(ServiceEndpoint{service.baseUrl()}, QStringLiteral("GET"),
                                     QStringLiteral("/social/") + encodePathSegment(QStringLiteral("../me")),
                                     std::nullopt, std::nullopt)),
              QStringLiteral("invalid_operation"));
}

TEST(ServiceUrls, OnlyHttpsOrLoopbackHttpIsAccepted) {
    struct Case {
        const char* url;
        const char* expected;  // the checked URL, or "" for a refusal
    };
    const Case cases[] = {
        {"https://api.thalassix.app", "https://api.thalassix.app"},
        {"https://api.thalassix.app/", "https://api.thalassix.app"},
        {"https://example.org:8443/base", "https://example.org:8443/base"},
        {"http://127.0.0.1:5000", "http://127.0.0.1:5000"},
        {"http://localhost:5000/", "http://localhost:5000"},
        {"http://[::1]:5000", "http://[::1]:5000"},
        {"http://api.thalassix.app", ""},
        {"http://127.0.0.1.example.org", ""},
        {"http://192.168.1.10", ""},
        {"ftp://api.thalassix.app", ""},
        {"https://", ""},
        {"https://user:secret@api.thalassix.app", ""},
        {"https://api.thalassix.app?x=1", ""},
        {"api.thalassix.app", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        const QString url = QString::fromLatin1(c.url);
        if (*c.expected) {
            EXPECT_EQ(checkedServiceUrl(url), QString::fromLatin1(c.expected)) << c.url;
        } else {
            try {
                checkedServiceUrl(url);
                ADD_FAILURE() << c.url << " was accepted";
            } catch (const DataValidationException& e) {
                EXPECT_EQ(e.code(), QStringLiteral("invalid_service_url")) << c.url;
            }
        }
    }
    // A refused base URL stops the request before any connection.
    EXPECT_EQ(outcome(serviceRequest(ServiceEndpoint{QStringLiteral("http://example.org")}, QStringLiteral("POST"),
                                     QStringLiteral("/auth/login"), Json::object(), std::nullopt)),
              QStringLiteral("invalid_service_url"));
}

TEST(ServiceUrls, ConfiguredFromEnvironmentThenDefault) {
    qunsetenv("THALASSIX_SERVICE_URL");
    EXPECT_EQ(configuredServiceUrl(), QString::fromLatin1(kDefaultServiceUrl));
    qputenv("THALASSIX_SERVICE_URL", "https://env.example.org");
    EXPECT_EQ(configuredServiceUrl(), QStringLiteral("https://env.example.org"));
    qunsetenv("THALASSIX_SERVICE_URL");
}

}  // namespace

namespace {

TEST(ServiceTls, CertificateErrorsAreNeverIgnored) {
    LocalService service(true);
    ASSERT_TRUE(service.running());
    ASSERT_TRUE(service.baseUrl().startsWith(QStringLiteral("https://127.0.0.1:")));
    service.addAccount(QStringLiteral("a@example.org"), QStringLiteral("long enough password"));
    const Json body = {{"email", "a@example.org"}, {"password", "long enough password"}};
    // The failure is not turned into a code, and nothing reaches the service.
    EXPECT_EQ(outcome(serviceRequest(ServiceEndpoint{service.baseUrl()}, QStringLiteral("POST"),
                                     QStringLiteral("/auth/login"), body, std::nullopt)),
              QStringLiteral("<transport failure>"));
    EXPECT_TRUE(service.requests().isEmpty());
}

}  // namespace
