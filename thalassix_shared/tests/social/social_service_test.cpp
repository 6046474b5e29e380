// The buddies client against the loopback service over real HTTP: two
// accounts become buddies and share a dive, the relationship moves through its
// actions, and a change whose answer never arrived stays stored and is sent
// again byte for byte.

#include "social/social_client.h"

#include "account/account_gateway.h"
#include "secure_store/session_vault.h"
#include "social_endpoints.h"
#include "social_test_support.h"
#include "local_service.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>

namespace thxsocial {
// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace social_service_test {
namespace {

using thalassix::SocialClient;
using thalassix::SocialIntent;
using thalassix::SocialMutationOutcome;
using thalassix::SqliteSocialPendingStore;
using thxservice::LocalService;
using thxservice::SocialEndpoints;
using thxtest::runTask;

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kDive = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";

struct Diver {
    QString id;
    QString logbook;
    std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
    std::shared_ptr<thalassix::FileLogoutMarker> marker;
    std::shared_ptr<thalassix::NativeAccountGateway> gateway;
    std::unique_ptr<SocialClient> client;

    // A new client over the same logbook, as after a restart of the program.
    void restart() {
        client = std::make_unique<SocialClient>(
            gateway, [] { return true; }, id, std::make_shared<SqliteSocialPendingStore>(logbook, id));
    }
    Json relationshipWith(const Diver& other) const {
        for (const Json& entry : client->relationships())
            if (entry["account_id"] == other.id.toStdString()) return entry;
        return Json();
    }
};

class SocialServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(dir.isValid());
        setUpDiver(ana, "ana");
        setUpDiver(ben, "ben");
    }

    void setUpDiver(Diver& diver, const QString& name) {
        const QString email = name + QStringLiteral("@example.org");
        diver.id = service.addAccount(email, QString::fromLatin1(kPassword));
        const QString folder = dir.filePath(name);
        diver.marker =
            std::make_shared<thalassix::FileLogoutMarker>(QStringLiteral("windows"), [folder] { return folder; });
        diver.gateway = std::make_shared<thalassix::NativeAccountGateway>(thalassix::NativeAccountGateway::Parts{
            diver.vault, diver.marker, thalassix::ServiceEndpoint{service.baseUrl()}, {}});
        runTask(diver.gateway->signIn(email, QString::fromLatin1(kPassword)));
        diver.logbook = dir.filePath(name + QStringLiteral(".sqlite"));
        createLogbook(diver.logbook, diver.id.toStdString());
        diver.restart();
    }

    static SocialIntent action(const Diver& other, const char* name, std::optional<Json> revision = std::nullopt) {
        Json body = Json::object();
        if (revision) body["revision"] = *revision;
        return SocialIntent::create(QStringLiteral("POST"),
                                    SocialEndpoints::actionPath(other.id, QString::fromLatin1(name)), body);
    }
    // The action with the relationship's revision as the client last loaded it.
    static SocialIntent answer(Diver& me, const Diver& other, const char* name) {
        runTask(me.client->refresh());
        return action(other, name, me.relationshipWith(other)["revision"]);
    }
    static SocialMutationOutcome run(Diver& diver, const SocialIntent& intent) {
        return runTask(diver.client->mutate(intent));
    }
    static SocialIntent share(const Json& coordinates) {
        return SocialIntent::create(
            QStringLiteral("POST"), SocialEndpoints::sharePath(QString::fromLatin1(kDive)),
            Json{{"source_preview", Json{{"date", "2024-06-01"}, {"title", "Morning"}, {"site", "Blue Hole"}}},
                 {"coordinates", coordinates}});
    }
    // The state as `me` sees its relationship with `other`, after a refresh.
    static std::string stateSeen(Diver& me, const Diver& other) {
        runTask(me.client->refresh());
        const Json entry = me.relationshipWith(other);
        if (entry.is_null()) return "-";
        std::string seen = entry["state"].get<std::string>();
        if (entry["direction"].is_string()) seen += "/" + entry["direction"].get<std::string>();
        if (entry["blocked_by_me"] == true) seen += "/blocked";
        return seen;
    }

    static const SocialMutationOutcome kConfirmed;

    LocalService service;
    SocialEndpoints social{service};
    QTemporaryDir dir;
    Diver ana;
    Diver ben;
};

const SocialMutationOutcome SocialServiceTest::kConfirmed{true, true, std::nullopt};

TEST_F(SocialServiceTest, TwoAccountsBecomeBuddiesAndOneSeesTheOthersSharedDive) {
    EXPECT_EQ(run(ana, SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"),
                                            Json{{"display_name", "Ana"}})),
              kConfirmed);
    EXPECT_EQ(ana.client->profile(), (Json{{"account_id", ana.id.toStdString()}, {"display_name", "Ana"}}));

    // Ben looks Ana up by her friend code and invites her; she accepts.
    EXPECT_EQ(runTask(ben.client->lookup(ana.id)),
              (Json{{"account_id", ana.id.toStdString()}, {"display_name", "Ana"}}));
    EXPECT_EQ(run(ben, action(ana, "invite")), kConfirmed);
    EXPECT_EQ(stateSeen(ben, ana), "pending/outgoing");
    EXPECT_EQ(stateSeen(ana, ben), "pending/incoming");
    EXPECT_EQ(run(ana, answer(ana, ben, "accept")), kConfirmed);
    EXPECT_EQ(ana.client->confirmedPeerIds(), std::set<std::string>{ben.id.toStdString()});
    runTask(ben.client->refresh());
    EXPECT_EQ(ben.client->confirmedPeerIds(), std::set<std::string>{ana.id.toStdString()});
    EXPECT_EQ(ben.relationshipWith(ana)["display_name"], "Ana");

    // Ben shares a completed dive; Ana's feed shows it.
    EXPECT_EQ(run(ben, share(Json{{"latitude", 12.5}, {"longitude", -70.25}})), kConfirmed);
    runTask(ana.client->refresh());
    runTask(ana.client->loadFeed());
    ASSERT_EQ(ana.client->feed().size(), 1u);
    EXPECT_EQ(ana.client->feed()[0], (Json{{"owner_id", ben.id.toStdString()},
                                           {"dive_id", kDive},
                                           {"date", "2024-06-01"},
                                           {"title", "Morning"},
                                           {"site", "Blue Hole"},
                                           {"coordinates", Json{{"latitude", 12.5}, {"longitude", -70.25}}},
                                           {"visibility", "friends"},
                                           {"display_name", nullptr}}));
    EXPECT_FALSE(ana.client->hasMore());
    // Ben's own feed holds nothing of his own.
    runTask(ben.client->loadFeed());
    EXPECT_TRUE(ben.client->feed().empty());

    // He stops sharing: the body holds only the operation id, and the feed is empty again.
    const SocialIntent stop =
        SocialIntent::create(QStringLiteral("DELETE"), SocialEndpoints::sharePath(QString::fromLatin1(kDive)));
    EXPECT_EQ(stop.bodyJson, "{\"operation_id\":\"" + stop.operationId.toStdString() + "\"}");
    EXPECT_EQ(run(ben, stop), kConfirmed);
    runTask(ana.client->loadFeed());
    EXPECT_TRUE(ana.client->feed().empty());
}

TEST_F(SocialServiceTest, EveryActionMovesTheRelationshipAsTheServiceSays) {
    EXPECT_EQ(run(ana, action(ben, "invite")), kConfirmed);
    EXPECT_EQ(run(ana, answer(ana, ben, "withdraw")), kConfirmed);
    EXPECT_EQ(stateSeen(ana, ben), "cancelled/outgoing");
    EXPECT_EQ(stateSeen(ben, ana), "cancelled/incoming");

    EXPECT_EQ(run(ben, action(ana, "invite")), kConfirmed);
    EXPECT_EQ(run(ana, answer(ana, ben, "decline")), kConfirmed);
    EXPECT_EQ(stateSeen(ben, ana), "declined/outgoing");
    // Declined: a new request only after the waiting period.
    EXPECT_EQ(run(ben, action(ana, "invite")),
              (SocialMutationOutcome{false, true, QStringLiteral("invitation_cooldown")}));

    EXPECT_EQ(run(ana, action(ben, "invite")), kConfirmed);
    // An answer on an old revision is refused with 409: definitive, so the change is gone.
    const SocialIntent stale = action(ana, "accept", 0);
    EXPECT_EQ(run(ben, stale), (SocialMutationOutcome{false, true, QStringLiteral("relationship_changed")}));
    EXPECT_FALSE(runTask(ben.client->pending()).has_value());
    // Only the recipient accepts.
    EXPECT_EQ(run(ana, answer(ana, ben, "accept")).code, QStringLiteral("not_invitation_recipient"));
    EXPECT_EQ(run(ben, answer(ben, ana, "accept")), kConfirmed);
    EXPECT_EQ(stateSeen(ana, ben), "accepted");

    EXPECT_EQ(run(ben, action(ana, "remove")), kConfirmed);
    EXPECT_EQ(stateSeen(ana, ben), "removed");
    EXPECT_TRUE(ana.client->confirmedPeerIds().empty());

    EXPECT_EQ(run(ana, action(ben, "block")), kConfirmed);
    EXPECT_EQ(stateSeen(ana, ben), "removed/blocked");
    EXPECT_EQ(stateSeen(ben, ana), "unavailable");
    EXPECT_EQ(outcome(ben.client->lookup(ana.id)), "account_unavailable");
    EXPECT_EQ(run(ben, action(ana, "invite")).code, QStringLiteral("relationship_unavailable"));
    // Unblocking restores no friendship.
    EXPECT_EQ(run(ana, action(ben, "unblock")), kConfirmed);
    EXPECT_EQ(stateSeen(ana, ben), "removed");
    EXPECT_EQ(stateSeen(ben, ana), "removed");

    // Refusals of the service itself come back as outcomes too.
    EXPECT_EQ(run(ana, action(ana, "invite")).code, QStringLiteral("self_relationship"));
    social.setInvitationLimit(0);
    EXPECT_EQ(run(ana, action(ben, "invite")),
              (SocialMutationOutcome{false, true, QStringLiteral("invitation_limit")}));
    EXPECT_FALSE(runTask(ana.client->pending()).has_value());
}

TEST_F(SocialServiceTest, AChangeWithoutADefinitiveAnswerStaysStoredAndIsResentUnchanged) {
    const QString invitePath = SocialEndpoints::actionPath(ben.id, QStringLiteral("invite"));
    struct Fault {
        const char* name;
        std::function<void()> arm;
        const char* code;
        int carriedOut;  // changes the service made before the retry
    } faults[] = {
        {"500", [&] { social.failNext(invitePath); }, "account_unavailable", 0},
        {"429", [&] { social.rateLimitNext(invitePath); }, "rate_limited", 0},
        {"answer cut off", [&] { social.cutNext(invitePath); }, "network_error", 1},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ana.restart();
        const int before = social.changes();
        const SocialIntent invite = action(ben, "invite");
        fault.arm();
        EXPECT_EQ(outcome(ana.client->mutate(invite)), fault.code);
        EXPECT_FALSE(ana.client->mutating());
        EXPECT_FALSE(ana.client->verified());
        EXPECT_EQ(social.changes() - before, fault.carriedOut);
        // Nothing new goes out while it is stored.
        EXPECT_EQ(outcome(ana.client->mutate(action(ben, "block"))), "social_operation_pending");

        // After a restart the same change is found and sent again, byte for byte.
        ana.restart();
        EXPECT_EQ(runTask(ana.client->pending()), invite);
        service.clearRequests();
        EXPECT_EQ(runTask(ana.client->retryPending()), kConfirmed);
        ASSERT_EQ(service.count(invitePath), 1);
        for (const thxservice::HttpRequest& request : service.requests())
            if (request.method == "POST") {
                EXPECT_EQ(request.body.toStdString(), invite.bodyJson);
            }
        EXPECT_EQ(social.changes() - before, 1);
        EXPECT_FALSE(runTask(ana.client->pending()).has_value());
        EXPECT_EQ(stateSeen(ana, ben), "pending/outgoing");
        EXPECT_EQ(run(ana, answer(ana, ben, "withdraw")), kConfirmed);
    }
    EXPECT_EQ(outcome(ana.client->retryPending()), "social_no_pending_operation");

    // The process stopped right after storing the change: the next run sends it.
    const SocialIntent invite = action(ben, "invite");
    runTask(SqliteSocialPendingStore(ana.logbook, ana.id).reserve(invite));
    ana.restart();
    EXPECT_EQ(runTask(ana.client->retryPending()), kConfirmed);
    EXPECT_EQ(stateSeen(ben, ana), "pending/incoming");
}

TEST_F(SocialServiceTest, AnAnswerThatBreaksTheRulesKeepsTheChangeAndAFailedRefreshIsReported) {
    const SocialIntent invite = action(ben, "invite");
    const QString path = SocialEndpoints::actionPath(ben.id, QStringLiteral("invite"));
    const Json id = invite.operationId.toStdString();
    const Json hostile[] = {
        Json{{"operation_id", thalassix::newUuid()}, {"status", "accepted"}},
        Json{{"operation_id", id}, {"status", "maybe"}},
        Json{{"operation_id", id}, {"status", "rejected"}},
        Json{{"operation_id", id}, {"status", "rejected"}, {"error", Json{{"code", 4}}}},
    };
    for (const Json& answer : hostile) {
        social.answerNext(path, answer);
        EXPECT_EQ(outcome(ana.client->mutate(invite)), "social_response_invalid") << answer;
        EXPECT_EQ(runTask(ana.client->pending()), invite);
        runTask(SqliteSocialPendingStore(ana.logbook, ana.id).remove(invite.operationId));
    }
    EXPECT_EQ(social.changes(), 0);

    // Accepted, but the refresh afterwards meets a network failure.
    social.cutNext(SocialEndpoints::kRelationshipsPath);
    EXPECT_EQ(run(ana, invite), (SocialMutationOutcome{true, false, std::nullopt}));
    EXPECT_FALSE(ana.client->verified());
    EXPECT_FALSE(runTask(ana.client->pending()).has_value());
    // A service rejection switch answers "rejected" with its code.
    social.rejectNext(QStringLiteral("buddy_not_confirmed"));
    EXPECT_EQ(run(ana, share(Json())), (SocialMutationOutcome{false, true, QStringLiteral("buddy_not_confirmed")}));
}

}  // namespace
}  // namespace social_service_test
}  // namespace thxsocial
