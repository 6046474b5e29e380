// The loopback service's buddies state outlives the service: saved as plain
// JSON and loaded into a fresh service, it answers every read and every resent
// change as before.

#include "social_endpoints.h"

#include "social_test_support.h"
#include "test_service.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <gtest/gtest.h>

#include <memory>

namespace thxsocial {
namespace {

using thxtest::SocialEndpoints;
using thxtest::TestService;

constexpr const char* kDive = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// One request as a plain client makes it: {status, body}.
Json call(TestService& service, const QString& userId, const QByteArray& method, const QString& path,
          const Json& body = Json()) {
    const QString token = QString::fromStdString(service.issueTokens(userId)["access_token"].get<std::string>());
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(service.baseUrl() + QStringLiteral("/api/v1") + path));
    request.setRawHeader("authorization", "Bearer " + token.toLatin1());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray bytes = body.is_null() ? QByteArray() : QByteArray::fromStdString(thalassix::writeJson(body));
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, bytes));
    EXPECT_TRUE(thxtest::waitUntil([&] { return reply->isFinished(); }));
    const QByteArray answer = reply->readAll();
    return Json{{"status", reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()},
                {"body", answer.isEmpty() ? Json() : thalassix::parseJson(answer)}};
}

Json change(const std::string& operationId, Json body = Json::object()) {
    Json full = Json{{"operation_id", operationId}};
    for (const auto& [key, value] : body.items()) full[key] = value;
    return full;
}

TEST(SocialEndpointsState, ASavedStateLoadedIntoAFreshServiceAnswersTheSame) {
    TestService old;
    SocialEndpoints oldSocial(old);
    ASSERT_TRUE(old.running());
    const QString ana = old.addAccount(QStringLiteral("ana@example.org"), QStringLiteral("correct horse battery"));
    const QString ben = old.addAccount(QStringLiteral("ben@example.org"), QStringLiteral("correct horse battery"));
    const QString cara = old.addAccount(QStringLiteral("cara@example.org"), QStringLiteral("correct horse battery"));
    const auto post = [&](const QString& user, const QByteArray& method, const QString& path, const Json& body) {
        const Json answer = call(old, user, method, path, body);
        ASSERT_EQ(answer["body"]["status"], "accepted") << answer;
    };
    const std::string invite = thalassix::newUuid();
    post(ana, "PUT", SocialEndpoints::kProfilePath, change(thalassix::newUuid(), Json{{"display_name", "Ana"}}));
    post(ben, "POST", SocialEndpoints::actionPath(ana, QStringLiteral("invite")), change(invite));
    post(ana, "POST", SocialEndpoints::actionPath(ben, QStringLiteral("accept")),
         change(thalassix::newUuid(), Json{{"revision", 1}}));
    post(ben, "POST", SocialEndpoints::sharePath(QString::fromLatin1(kDive)),
         change(thalassix::newUuid(),
                Json{{"source_preview", Json{{"date", "2024-06-01"}, {"title", "Morning"}, {"site", "Reef"}}},
                     {"coordinates", nullptr}}));
    post(ana, "POST", SocialEndpoints::actionPath(cara, QStringLiteral("invite")), change(thalassix::newUuid()));
    post(cara, "POST", SocialEndpoints::actionPath(ben, QStringLiteral("block")), change(thalassix::newUuid()));

    // Through text, as the persistent service keeps it in a file.
    const Json saved = thalassix::parseJson(thalassix::writeJson(oldSocial.saveState()));
    TestService fresh;
    SocialEndpoints freshSocial(fresh);
    ASSERT_TRUE(fresh.running());
    freshSocial.loadState(saved);
    EXPECT_EQ(freshSocial.saveState(), saved);

    const QString feed = SocialEndpoints::kFeedPath + QStringLiteral("?limit=30&one_per_friend=1");
    for (const QString& user : {ana, ben, cara}) {
        for (const QString& path : {SocialEndpoints::kProfilePath, SocialEndpoints::kRelationshipsPath, feed,
                                    SocialEndpoints::kLookupPath + QStringLiteral("?account_id=") + ana,
                                    SocialEndpoints::kLookupPath + QStringLiteral("?account_id=") + cara})
            EXPECT_EQ(call(fresh, user, "GET", path), call(old, user, "GET", path)) << path.toStdString();
    }
    EXPECT_EQ(call(fresh, ana, "GET", feed)["body"]["items"].size(), 1u);

    // A resent change gets its first answer and is not carried out again; its id cannot be reused.
    const int changes = freshSocial.changes();
    const Json resent =
        call(fresh, ben, "POST", SocialEndpoints::actionPath(ana, QStringLiteral("invite")), change(invite));
    EXPECT_EQ(resent, (Json{{"status", 200}, {"body", Json{{"operation_id", invite}, {"status", "accepted"}}}}));
    EXPECT_EQ(freshSocial.changes(), changes);
    EXPECT_EQ(
        call(fresh, ben, "POST", SocialEndpoints::actionPath(cara, QStringLiteral("invite")), change(invite))["body"],
        (Json{{"error", Json{{"code", "operation_id_reused"}}}}));
    EXPECT_EQ(freshSocial.relationship(ana, ben)->at("state"), "accepted");
}

}  // namespace
}  // namespace thxsocial
