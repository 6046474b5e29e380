// The loopback service's buddies state outlives the service: saved as plain
// JSON and loaded into a fresh service, it answers every read and every resent
// change as before. It lives in the service's database alone, read by each
// request, and the answers kept for resends are bounded per account.

#include "social_endpoints.h"

#include "social_test_support.h"
#include "local_service.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>

namespace thxsocial {
namespace {

using thxservice::LocalService;
using thxservice::SocialEndpoints;

// Drives SocialEndpoints over HTTP, with accounts that change their profile, invite, accept, block
// and share. Each change carries an operation id made by change(), and call() sends it with a
// token of the account and returns status and body as one value to compare. The tests then look at
// the same state from another side: in a fresh service loaded from a saved copy, in a second
// service on the same database, and in the table of answers kept for resends.
constexpr const char* kDive = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

// One request as a plain client makes it: {status, body}.
Json call(LocalService& service, const QString& userId, const QByteArray& method, const QString& path,
          const Json& body = Json()) {
    // The token comes from the very service that is asked, so one account id can be used with
    // several services.
    const QString token = QString::fromStdString(service.issueTokens(userId)["access_token"].get<std::string>());
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(service.baseUrl() + QStringLiteral("/api/v1") + path));
    request.setRawHeader("authorization", "Bearer " + token.toLatin1());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A null body sends no bytes at all, not the text "null", which is how the GET requests are
    // made.
    const QByteArray bytes = body.is_null() ? QByteArray() : QByteArray::fromStdString(thalassix::writeJson(body));
    // The reply is declared after the manager and so is deleted before it. In the other order the
    // manager would delete the reply as its child, and the pointer would delete it a second time.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, bytes));
    EXPECT_TRUE(thxtest::waitUntil([&] { return reply->isFinished(); }));
    const QByteArray answer = reply->readAll();
    // Refusals by the service come back as ordinary values, so a test can compare them like
    // successes. An empty answer becomes null because there is nothing to parse.
    return Json{{"status", reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()},
                {"body", answer.isEmpty() ? Json() : thalassix::parseJson(answer)}};
}

// Merges the fields beside the operation id. Resending means passing the same id and fields again;
// a new id makes it a new change even if the rest is equal.
Json change(const std::string& operationId, Json body = Json::object()) {
    Json full = Json{{"operation_id", operationId}};
    for (const auto& [key, value] : body.items()) full[key] = value;
    return full;
}

TEST(SocialEndpointsState, ASavedStateLoadedIntoAFreshServiceAnswersTheSame) {
    LocalService old;
    SocialEndpoints oldSocial(old);
    ASSERT_TRUE(old.running());
    const QString ana = old.addAccount(QStringLiteral("ana@example.org"), QStringLiteral("correct horse battery"));
    const QString ben = old.addAccount(QStringLiteral("ben@example.org"), QStringLiteral("correct horse battery"));
    const QString cara = old.addAccount(QStringLiteral("cara@example.org"), QStringLiteral("correct horse battery"));
    // ASSERT leaves only this lambda, not the test, so after a refused step the story goes on and
    // the failure prints the answer received.
    const auto post = [&](const QString& user, const QByteArray& method, const QString& path, const Json& body) {
        const Json answer = call(old, user, method, path, body);
        ASSERT_EQ(answer["body"]["status"], "accepted") << answer;
    };
    // Kept in a variable because the same invitation is sent again at the end, to the fresh
    // service.
    const std::string invite = thalassix::newUuid();
    post(ana, "PUT", SocialEndpoints::kProfilePath, change(thalassix::newUuid(), Json{{"display_name", "Ana"}}));
    post(ben, "POST", SocialEndpoints::actionPath(ana, QStringLiteral("invite")), change(invite));
    // Accepting names the revision of the relationship it answers, which is 1 after Ben's
    // invitation.
    post(ana, "POST", SocialEndpoints::actionPath(ben, QStringLiteral("accept")),
         change(thalassix::newUuid(), Json{{"revision", 1}}));
    post(ben, "POST", SocialEndpoints::sharePath(QString::fromLatin1(kDive)),
         change(thalassix::newUuid(),
                Json{{"source_preview", Json{{"date", "2024-06-01"}, {"title", "Morning"}, {"site", "Reef"}}},
                     {"coordinates", nullptr}}));
    // With this pending invitation and the block after it, the saved state holds more than
    // accepted friends: a relationship without an answer and one closed by a block.
    post(ana, "POST", SocialEndpoints::actionPath(cara, QStringLiteral("invite")), change(thalassix::newUuid()));
    post(cara, "POST", SocialEndpoints::actionPath(ben, QStringLiteral("block")), change(thalassix::newUuid()));

    // Through text, as the persistent service keeps it in a file.
    const Json saved = thalassix::parseJson(thalassix::writeJson(oldSocial.saveState()));
    LocalService fresh;
    SocialEndpoints freshSocial(fresh);
    ASSERT_TRUE(fresh.running());
    freshSocial.loadState(saved);
    // Saving again right after loading must give an equal value, which catches a field that is
    // written but not read back.
    EXPECT_EQ(freshSocial.saveState(), saved);

    const QString feed = SocialEndpoints::kFeedPath + QStringLiteral("?limit=30&one_per_friend=1");
    // Three accounts with five paths make fifteen comparisons. Both status and body are compared,
    // so a read that the old service refuses must be refused the same way by the fresh one.
    for (const QString& user : {ana, ben, cara}) {
        for (const QString& path : {SocialEndpoints::kProfilePath, SocialEndpoints::kRelationshipsPath, feed,
                                    SocialEndpoints::kLookupPath + QStringLiteral("?account_id=") + ana,
                                    SocialEndpoints::kLookupPath + QStringLiteral("?account_id=") + cara})
            EXPECT_EQ(call(fresh, user, "GET", path), call(old, user, "GET", path)) << path.toStdString();
    }
    // Two equal but empty feeds would pass the loop above; this makes sure that Ben's shared dive
    // is really there.
    EXPECT_EQ(call(fresh, ana, "GET", feed)["body"]["items"].size(), 1u);

    // A resent change gets its first answer and is not carried out again; its id cannot be reused.
    const int changes = freshSocial.changes();
    // Ana has accepted since this was first sent. The stored answer is returned without looking at
    // the relationship again, so it reads as it did then.
    const Json resent =
        call(fresh, ben, "POST", SocialEndpoints::actionPath(ana, QStringLiteral("invite")), change(invite));
    EXPECT_EQ(resent, (Json{{"status", 200}, {"body", Json{{"operation_id", invite}, {"status", "accepted"}}}}));
    EXPECT_EQ(freshSocial.changes(), changes);
    // The same id with another target is a different request, so it gets an error instead of the
    // stored answer.
    EXPECT_EQ(
        call(fresh, ben, "POST", SocialEndpoints::actionPath(cara, QStringLiteral("invite")), change(invite))["body"],
        (Json{{"error", Json{{"code", "operation_id_reused"}}}}));
    // Carrying out the invitation a second time could have put the relationship back to pending.
    EXPECT_EQ(freshSocial.relationship(ana, ben)->at("state"), "accepted");
}

// Two services over one database file: what one of them changed is what the other answers,
// for every read, since nothing is kept outside the database.
TEST(SocialEndpointsState, IsReadFromTheDatabaseByEachRequest) {
    // The folder is declared before the services, so it is removed after both of them have been
    // destroyed.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("state.sqlite"));
    LocalService first(false, 0, path);
    SocialEndpoints firstSocial(first);
    LocalService second(false, 0, path);
    SocialEndpoints secondSocial(second);
    // Both must be up at once on the one file, since the steps below switch between them.
    ASSERT_TRUE(first.running() && second.running());
    // Accounts are added through the first service only, yet the second one issues Ben's tokens
    // and answers him.
    const QString ana = first.addAccount(QStringLiteral("ana@example.org"), QStringLiteral("correct horse battery"));
    const QString ben = first.addAccount(QStringLiteral("ben@example.org"), QStringLiteral("correct horse battery"));
    const auto accepted = [](const Json& answer) { return answer["body"]["status"] == "accepted"; };

    ASSERT_TRUE(accepted(call(first, ana, "PUT", SocialEndpoints::kProfilePath,
                              change(thalassix::newUuid(), Json{{"display_name", "Ana"}}))));
    ASSERT_TRUE(accepted(call(first, ana, "POST", SocialEndpoints::actionPath(ben, QStringLiteral("invite")),
                              change(thalassix::newUuid()))));
    // Ben's view of what Ana did through the first service: her name comes from the profile
    // change, and her invitation is incoming for him.
    const Json listed = call(second, ben, "GET", SocialEndpoints::kRelationshipsPath)["body"]["relationships"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["display_name"], "Ana");
    EXPECT_EQ(listed[0]["state"], "pending");
    EXPECT_EQ(listed[0]["direction"], "incoming");

    // Now the other way round: the second service accepts and shares, and the first one has to see
    // both.
    ASSERT_TRUE(accepted(call(second, ben, "POST", SocialEndpoints::actionPath(ana, QStringLiteral("accept")),
                              change(thalassix::newUuid(), Json{{"revision", 1}}))));
    ASSERT_TRUE(accepted(
        call(second, ben, "POST", SocialEndpoints::sharePath(QString::fromLatin1(kDive)),
             change(thalassix::newUuid(),
                    Json{{"source_preview", Json{{"date", "2024-06-01"}, {"title", "Morning"}, {"site", "Reef"}}},
                         {"coordinates", nullptr}}))));
    const Json feed = call(first, ana, "GET", SocialEndpoints::kFeedPath)["body"]["items"];
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0]["title"], "Morning");
    // Four changes, two made through each service: profile and invitation in the first, acceptance
    // and share in the second. The first service's count therefore includes what it did not carry
    // out itself.
    EXPECT_EQ(firstSocial.changes(), 4);
    EXPECT_EQ(firstSocial.relationship(ana, ben)->at("state"), "accepted");
}

// Of the answers given to changes, the account's latest kResultsPerAccount are kept for resends;
// older ones, which their client has long heard, are dropped, and other accounts keep theirs.
TEST(SocialEndpointsState, KeepsTheAnswersOfEachAccountsLatestChangesOnly) {
    LocalService service;
    SocialEndpoints social(service);
    ASSERT_TRUE(service.running());
    const QString ana = service.addAccount(QStringLiteral("ana@example.org"), QStringLiteral("correct horse battery"));
    const QString ben = service.addAccount(QStringLiteral("ben@example.org"), QStringLiteral("correct horse battery"));
    // Answers of earlier changes, as the service kept them, the oldest first.
    const Json answer = Json{{"operation_id", "x"}, {"status", "accepted"}};
    // Fills Ana's share of the table exactly to its limit, so that the next change is the first to
    // push something out. Ben's single row is there to show that the trimming keeps to one
    // account.
    service.write([&] {
        for (int i = 0; i < SocialEndpoints::kResultsPerAccount; ++i)
            service.database().execute(
                "INSERT INTO social_operations (user_id, operation_id, request, status, body) VALUES (?, ?, ?, 200, ?)",
                Json::array({ana.toStdString(), "old-" + std::to_string(i), "PUT /social/profile {}",
                             thalassix::writeJson(answer)}));
        service.database().execute(
            "INSERT INTO social_operations (user_id, operation_id, request, status, body) VALUES (?, 'ben-1', '', 200, "
            "?)",
            Json::array({ben.toStdString(), thalassix::writeJson(answer)}));
    });
    const std::string latest = thalassix::newUuid();
    const Json body = change(latest, Json{{"display_name", "Ana"}});
    // Ana's row number kResultsPerAccount + 1: storing this answer has to drop one of hers.
    const Json first = call(service, ana, "PUT", SocialEndpoints::kProfilePath, body);
    ASSERT_EQ(first["body"]["status"], "accepted");

    const auto results = [&](const QString& user) {
        return service.database()
            .scalar("SELECT COUNT(*) FROM social_operations WHERE user_id = ?", Json::array({user.toStdString()}))
            .get<std::int64_t>();
    };
    EXPECT_EQ(results(ana), SocialEndpoints::kResultsPerAccount);
    EXPECT_EQ(results(ben), 1);
    // The query gives null when no row matches, so this tells whether the answer with that id is
    // still stored for Ana.
    const auto kept = [&](const std::string& operationId) {
        return !service.database()
                    .scalar("SELECT 1 FROM social_operations WHERE user_id = ? AND operation_id = ?",
                            Json::array({ana.toStdString(), operationId}))
                    .is_null();
    };
    // Exactly one row goes, and it is the oldest: "old-0" is gone while "old-1", the next in age,
    // remains.
    EXPECT_FALSE(kept("old-0"));
    EXPECT_TRUE(kept("old-1"));
    // The latest is still answered as the first time, and not carried out again.
    EXPECT_EQ(call(service, ana, "PUT", SocialEndpoints::kProfilePath, body), first);
    // The rows written by hand do not count as changes, and neither does the resend, which leaves
    // the one profile change.
    EXPECT_EQ(social.changes(), 1);
}

}  // namespace
}  // namespace thxsocial
