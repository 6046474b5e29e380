// The buddies client against a gateway of the test's own: every answer is
// checked before anything of it is kept, the generations decide which answers
// count, and a stale client tells its listeners nothing.

#include "social/social_client.h"

#include "account/service_transport.h"
#include "social_test_support.h"

#include <QPromise>
#include <QTemporaryDir>
#include <QCoro/QCoroFuture>
#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace thxsocial {
namespace {

using thalassix::SocialClient;
using thalassix::SocialIntent;
using thxtest::runTask;

// Runs SocialClient against queued gateway answers and compares what it keeps, what it sends and
// the rule code it ends with. Small builders make valid relationships, feed items and pages for
// the cases to alter. FakeGateway fixes the answer when a request is made and can park that
// request, so that a test can overtake it with other work. The fixture holds what the client's
// callbacks touch: the flag that says whether the client is current, and the counts of
// notifications. A feed load is refused until a refresh has succeeded, so the feed tests begin
// with verifiedWithFriends().
std::string idOf(int n) {
    return QStringLiteral("00000000-0000-4000-8000-%1").arg(n, 12, 10, QLatin1Char('0')).toStdString();
}

// The number is padded to twelve digits, so 1 becomes 00000000-0000-4000-8000-000000000001 and the
// result keeps the form of a UUID. Account ids use small numbers, dives start at 100 and the long
// relationship lists at 1000, which keeps them apart.
const std::string kFriend = idOf(1);
const std::string kOtherFriend = idOf(2);
const std::string kStranger = idOf(3);

// Null is the default direction: the client takes it for `accepted` and `declined` but refuses it
// for `pending`. The name ends in the id's last four characters, so idOf(1) gives "Name 0001"; a
// shorter id is used whole, because the subtraction would wrap and substr would throw.
Json relation(const std::string& id, const char* state, Json direction = Json(), bool blocked = false) {
    return Json{{"account_id", id}, {"display_name", "Name " + id.substr(id.size() > 4 ? id.size() - 4 : 0)},
                {"state", state},   {"direction", direction},
                {"revision", 1},    {"blocked_by_me", blocked}};
}

// A complete feed item that passes the client's checks; the cases remove or replace one key of it.
// Dive 1 gets idOf(101), which no account in these tests uses.
Json item(const std::string& owner, int dive, const char* title = "Reef") {
    return Json{{"owner_id", owner},       {"dive_id", idOf(100 + dive)},
                {"date", "2024-06-01"},    {"title", title},
                {"site", "Blue Hole"},     {"coordinates", Json{{"latitude", 12.5}, {"longitude", -70.0}}},
                {"visibility", "friends"}, {"display_name", "Friend"}};
}

Json page(Json items, Json cursor = Json(), bool truncated = false) {
    // has_more follows from the cursor, so a page built here agrees with itself; the cases where
    // the two disagree write their JSON out by hand. The order of the entries matters: a braced
    // list is evaluated from left to right, so is_null() reads the cursor before the last entry
    // moves it away.
    return Json{{"items", std::move(items)},
                {"has_more", !cursor.is_null()},
                {"truncated", truncated},
                {"next_cursor", std::move(cursor)}};
}

// Answers from queues per path (without query), taken when the request is
// made; the next request to a held path waits for its release.
class FakeGateway final : public thalassix::SyncAccountGateway {
public:
    // Logs the request, takes its answer, then waits if the path is held, and only after that
    // throws or returns. Because the answer is fixed before the wait, answers queued later go to
    // later requests, even when those finish first.
    QCoro::Task<Json> syncRequest(QString, QString method, QString path, std::optional<Json> body) override {
        sent.push_back(method.toStdString() + ' ' + path.toStdString());
        // A request without a body adds a null, so that bodies[i] belongs to sent[i].
        bodies.push_back(body ? *body : Json());
        const QString key = thalassix::pathWithoutQuery(path);
        auto& queue = answers[key];
        // An empty queue answers with network_error, so a request the test did not plan for shows
        // up as a failure instead of waiting for an answer.
        const Json answer = queue.empty() ? Json("fail:network_error") : queue.front();
        if (!queue.empty()) queue.pop_front();
        if (const auto gate = holds.find(key); gate != holds.end()) {
            // The pointer is copied before the entry is erased, since the map may hold the last
            // reference. Erasing the hold makes it good for one request: the next one to this path
            // runs straight through while the first still waits.
            std::shared_ptr<QPromise<void>> promise = gate->second;
            holds.erase(gate);
            waiting[key] = promise;
            QFuture<void> future = promise->future();
            co_await future;
        }
        // A text that starts with "fail:" is thrown rather than returned, with the rest as its
        // code: "fail:unauthorized" raises unauthorized. The check comes after the wait, so a held
        // request can also fail late.
        if (answer.is_string() && answer.get<std::string>().rfind("fail:", 0) == 0)
            throw thalassix::DataValidationException(QString::fromStdString(answer.get<std::string>().substr(5)));
        co_return answer;
    }

    void answer(const QString& path, Json value) { answers[path].push_back(std::move(value)); }
    // Sets a gate for a request still to come; one already on its way is not affected. The promise
    // is started but unfinished, which keeps its future pending until release().
    void hold(const QString& path) {
        auto promise = std::make_shared<QPromise<void>>();
        promise->start();
        holds[path] = promise;
    }
    void release(const QString& path) {
        // Throws std::out_of_range unless a request has reached the gate, so the request must be
        // made between hold() and release(). The local pointer keeps the promise alive once its
        // entry is gone.
        auto promise = waiting.at(path);
        waiting.erase(path);
        promise->finish();
    }

    // Keyed by the path without its query, as are the two maps below, while `sent` keeps the query
    // for the tests to compare.
    std::map<QString, std::deque<Json>> answers;
    // A gate sits here until a request meets it and then moves to `waiting`, where release() looks
    // for it.
    std::map<QString, std::shared_ptr<QPromise<void>>> holds;
    std::map<QString, std::shared_ptr<QPromise<void>>> waiting;
    std::vector<std::string> sent;
    std::vector<Json> bodies;
};

class SocialClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("logbook.sqlite"));
        // The logbook has to exist before the pending store is opened on the same path below.
        createLogbook(path, kOwner);
        gateway = std::make_shared<FakeGateway>();
        // The client asks through this lambda whether it is still current, so a test makes it
        // stale in the middle of a request just by setting `current` to false.
        client = std::make_unique<SocialClient>(
            gateway, [this] { return current; }, QString::fromLatin1(kOwner),
            std::make_shared<thalassix::SqliteSocialPendingStore>(path, QString::fromLatin1(kOwner)));
        // The second counter rises only when the listener finds the client verified at that
        // moment, which shows what a listener could have read and not just that it was called.
        client->addListener([this] {
            ++notified;
            if (client->verified()) ++notifiedVerified;
        });
    }

    Json profile() const { return Json{{"account_id", kOwner}, {"display_name", "Me"}}; }
    // Queues what one refresh consumes: one profile and one list of relationships. A null `own`
    // stands for the owner's ordinary profile.
    void serve(const Json& relationships, const Json& own = Json()) {
        gateway->answer(QStringLiteral("/social/profile"), own.is_null() ? profile() : own);
        gateway->answer(QStringLiteral("/social/relationships"), Json{{"relationships", relationships}});
    }
    // A verified client with two confirmed friends, a pending request, a blocked friend and a stranger.
    void verifiedWithFriends() {
        // The four entries differ in what makes a friend confirmed: idOf(4) is accepted but
        // blocked and kStranger is only pending, so feed items of either are skipped.
        serve(Json::array({relation(kFriend, "accepted"), relation(kOtherFriend, "accepted"),
                           relation(kStranger, "pending", "incoming"), relation(idOf(4), "accepted", Json(), true)}));
        runTask(client->refresh());
        ASSERT_TRUE(client->verified());
    }
    // Queues one feed answer and loads it, giving "ok" or the rule code. With `next` the client
    // continues from the cursor it holds; without it the feed starts afresh.
    std::string feedOutcome(const Json& answer, bool next = false) {
        gateway->answer(QStringLiteral("/social/feed"), answer);
        return outcome(client->loadFeed(next));
    }

    // Members are destroyed in reverse order, so the client goes first, while the flag and
    // counters its callbacks use still exist, and the folder with the logbook goes last.
    QTemporaryDir dir;
    QString path;
    bool current = true;
    int notified = 0;
    int notifiedVerified = 0;
    std::shared_ptr<FakeGateway> gateway;
    std::unique_ptr<SocialClient> client;
};

TEST_F(SocialClientTest, ARefreshKeepsCheckedProfileAndRelationshipsAndConfirmsOnlyUnblockedFriends) {
    EXPECT_FALSE(client->verified());
    verifiedWithFriends();
    EXPECT_EQ(client->profile(), profile());
    ASSERT_EQ(client->relationships().size(), 4u);
    EXPECT_EQ(client->relationships()[2]["direction"], "incoming");
    // Two of the four remain: the third is pending, and the fourth is accepted but has
    // blocked_by_me set.
    EXPECT_EQ(client->confirmedPeerIds(), (std::set<std::string>{kFriend, kOtherFriend}));
    // Keys beyond the relationship's own are dropped; a missing name and direction become null.
    serve(Json::array({Json{{"account_id", kFriend},
                            {"state", "declined"},
                            {"revision", 0},
                            {"blocked_by_me", false},
                            {"email", "x@example.org"}}}),
          Json{{"account_id", kOwner}});
    runTask(client->refresh());
    EXPECT_EQ(client->relationships()[0], (Json{{"account_id", kFriend},
                                                {"display_name", nullptr},
                                                {"state", "declined"},
                                                {"direction", nullptr},
                                                {"revision", 0},
                                                {"blocked_by_me", false}}));
    // The second profile had no display_name at all; the key is still there afterwards, holding
    // null.
    EXPECT_TRUE(client->profile()["display_name"].is_null());
    // The relationships are asked for after the profile.
    EXPECT_EQ(gateway->sent.back(), "GET /social/relationships");
}

TEST_F(SocialClientTest, HostileAnswersAreRefusedOrSkipped) {
    // Distinct ids from idOf(1000) upwards keep the duplicate check out of the way, so the length
    // alone decides between 5000 and 5001 entries.
    auto many = [](int n) {
        Json list = Json::array();
        for (int i = 0; i < n; ++i) list.push_back(relation(idOf(1000 + i), "declined"));
        return list;
    };
    // Each of these entries leaves the valid form in one field, or sits exactly on a limit, so
    // that a refusal can be put down to that field.
    Json pendingWithout = relation(kFriend, "pending");
    Json minusOne = relation(kFriend, "accepted");
    minusOne["revision"] = -1;
    Json fraction = relation(kFriend, "accepted");
    fraction["revision"] = 1.5;
    Json zero = relation(kFriend, "accepted");
    zero["revision"] = 0;
    Json longName = relation(kFriend, "accepted");
    longName["display_name"] = std::string(80, 'n');
    Json tooLong = relation(kFriend, "accepted");
    tooLong["display_name"] = std::string(81, 'n');
    Json unknownState = relation(kFriend, "friends");
    Json badDirection = relation(kFriend, "pending", "sideways");
    Json notBool = relation(kFriend, "accepted");
    notBool["blocked_by_me"] = 0;
    Json badId = relation("not-an-id", "accepted");
    Json upperDuplicate = relation(QString::fromStdString(kFriend).toUpper().toStdString(), "declined");
    struct RefreshCase {
        const char* name;
        Json profile;
        Json relationships;
        const char* code;
    } refreshCases[] = {
        {"5000 entries", profile(), many(5000), "ok"},
        {"5001 entries", profile(), many(5001), "social_response_invalid"},
        {"revision 0", profile(), Json::array({zero}), "ok"},
        {"80-unit name", profile(), Json::array({longName}), "ok"},
        {"81-unit name", profile(), Json::array({tooLong}), "social_response_invalid"},
        {"declined without direction", profile(), Json::array({relation(kFriend, "declined")}), "ok"},
        {"pending without direction", profile(), Json::array({pendingWithout}), "social_response_invalid"},
        {"revision -1", profile(), Json::array({minusOne}), "social_response_invalid"},
        {"revision 1.5", profile(), Json::array({fraction}), "social_response_invalid"},
        {"unknown state", profile(), Json::array({unknownState}), "social_response_invalid"},
        {"unknown direction", profile(), Json::array({badDirection}), "social_response_invalid"},
        {"blocked_by_me not a boolean", profile(), Json::array({notBool}), "social_response_invalid"},
        {"account id not a UUID", profile(), Json::array({badId}), "social_response_invalid"},
        {"own id among the relationships", profile(), Json::array({relation(kOwner, "accepted")}),
         "social_response_invalid"},
        {"duplicate relationship", profile(),
         Json::array({relation(kFriend, "accepted"), relation(kFriend, "removed")}), "social_response_invalid"},
        {"duplicate in another case", profile(), Json::array({relation(kFriend, "accepted"), upperDuplicate}),
         "social_response_invalid"},
        {"relationships not a list", profile(), Json::object(), "social_response_invalid"},
        {"profile of another account", Json{{"account_id", kFriend}, {"display_name", "X"}}, Json::array(),
         "social_response_invalid"},
        {"profile name not text", Json{{"account_id", kOwner}, {"display_name", 5}}, Json::array(),
         "social_response_invalid"},
        {"profile not an object", Json::array(), Json::array(), "social_response_invalid"},
    };
    for (const RefreshCase& c : refreshCases) {
        // Empties the queues so that a case is served nothing but its own two answers.
        gateway->answers.clear();
        gateway->answer(QStringLiteral("/social/profile"), c.profile);
        // A list is wrapped under its key, while anything else is sent as the whole answer: the {}
        // of "relationships not a list" reaches the client as an object without that key.
        gateway->answer(QStringLiteral("/social/relationships"),
                        c.relationships.is_array() ? Json{{"relationships", c.relationships}} : c.relationships);
        EXPECT_EQ(outcome(client->refresh()), c.code) << c.name;
        // The client is shared by the cases, so a refusal must also take back what an earlier case
        // achieved: 5001 entries come right after an accepted 5000, and both the verification and
        // those entries have to be gone.
        EXPECT_EQ(client->verified(), std::string(c.code) == "ok") << c.name;
        if (std::string(c.code) != "ok") {
            EXPECT_TRUE(client->relationships().empty()) << c.name;
        }
    }

    // The last case above left the client unverified, and a feed load would then fail with
    // social_refresh_required before its answer was looked at.
    verifiedWithFriends();
    Json tooMany = Json::array();
    // All 101 items belong to one friend. The limit counts the items of the answer, not the
    // friends kept from it: 100 items pass and leave a single entry.
    for (int i = 0; i < 101; ++i) tooMany.push_back(item(kFriend, i));
    Json hundred = tooMany;
    hundred.erase(hundred.size() - 1);
    // Replaces one key of a valid item and puts it alone on a page, so the named key is what
    // decides the outcome.
    auto with = [](const char* key, Json value) {
        Json changed = item(kFriend, 1);
        changed[key] = std::move(value);
        return page(Json::array({changed}));
    };
    Json noSite = item(kFriend, 1);
    noSite.erase("site");
    Json noCoordinates = item(kFriend, 1);
    noCoordinates.erase("coordinates");
    struct FeedCase {
        const char* name;
        Json answer;
        const char* code;
        // The entries the feed holds afterwards, one per confirmed owner. Zero with "ok" means
        // that the page was valid but had nothing to keep.
        std::size_t items;
    } feedCases[] = {
        {"100 items", page(hundred), "ok", 1},
        {"101 items", page(tooMany), "social_response_invalid", 0},
        {"cursor of 512", page(Json::array(), std::string(512, 'c')), "ok", 0},
        {"cursor of 513", page(Json::array(), std::string(513, 'c')), "social_response_invalid", 0},
        {"has_more without cursor",
         Json{{"items", Json::array()}, {"has_more", true}, {"truncated", false}, {"next_cursor", nullptr}},
         "social_response_invalid", 0},
        {"cursor without has_more",
         Json{{"items", Json::array()}, {"has_more", false}, {"truncated", false}, {"next_cursor", "c"}},
         "social_response_invalid", 0},
        {"truncated missing", Json{{"items", Json::array()}, {"has_more", false}, {"next_cursor", nullptr}},
         "social_response_invalid", 0},
        {"visibility public", with("visibility", "public"), "social_response_invalid", 0},
        {"site null", with("site", nullptr), "social_response_invalid", 0},
        {"site missing", page(Json::array({noSite})), "social_response_invalid", 0},
        {"title a number", with("title", 4), "social_response_invalid", 0},
        {"30 February", with("date", "2023-02-30"), "social_response_invalid", 0},
        {"dive id not a UUID", with("dive_id", "dive-1"), "social_response_invalid", 0},
        {"latitude 90, longitude -180", with("coordinates", Json{{"latitude", 90}, {"longitude", -180.0}}), "ok", 1},
        {"latitude 90.5", with("coordinates", Json{{"latitude", 90.5}, {"longitude", 0}}), "social_response_invalid",
         0},
        {"longitude a text", with("coordinates", Json{{"latitude", 1}, {"longitude", "2"}}), "social_response_invalid",
         0},
        {"latitude missing", with("coordinates", Json{{"longitude", 2}}), "social_response_invalid", 0},
        {"coordinates missing", page(Json::array({noCoordinates})), "ok", 1},
        {"items of pending, blocked and unknown owners",
         page(Json::array({item(kStranger, 1), item(idOf(4), 2), item(idOf(9), 3)})), "ok", 0},
        {"item not an object", page(Json::array({Json::array()})), "social_response_invalid", 0},
    };
    // No refresh is needed between the cases: a refused page empties the feed and drops its cursor
    // but leaves the client verified, or the later "ok" cases would fail.
    for (const FeedCase& c : feedCases) {
        gateway->answers.clear();
        EXPECT_EQ(feedOutcome(c.answer), c.code) << c.name;
        EXPECT_EQ(client->feed().size(), c.items) << c.name;
        if (std::string(c.code) != "ok") {
            EXPECT_FALSE(client->hasMore()) << c.name;
        }
    }
    // A cursor that does not move.
    EXPECT_EQ(feedOutcome(page(Json::array({item(kFriend, 1)}), "c1")), "ok");
    // The second page names the cursor it was asked with, so following it would fetch the same
    // page without end. The refusal also discards the first page, which had been accepted.
    EXPECT_EQ(feedOutcome(page(Json::array({item(kFriend, 2)}), "c1"), true), "social_response_invalid");
    EXPECT_TRUE(client->feed().empty());
    EXPECT_FALSE(client->hasMore());
}

TEST_F(SocialClientTest, FeedPagesMergeByOwnerAndFollowTheirCursor) {
    verifiedWithFriends();
    EXPECT_EQ(
        feedOutcome(
            page(Json::array({item(kFriend, 1, "first"), item(kOtherFriend, 2), item(kFriend, 3, "second")}), "c 1/+"),
            false),
        "ok");
    // Three items of two owners leave two entries. The friend's later dive takes the place of the
    // earlier one, so "second" stands at index 0 and the other friend keeps index 1.
    ASSERT_EQ(client->feed().size(), 2u);
    EXPECT_EQ(client->feed()[0]["title"], "second");
    EXPECT_EQ(client->feed()[1]["owner_id"], kOtherFriend);
    EXPECT_TRUE(client->hasMore());
    EXPECT_EQ(gateway->sent.back(), "GET /social/feed?limit=30&one_per_friend=1");

    // The next page replaces an owner's item in place.
    EXPECT_EQ(feedOutcome(page(Json::array({item(kOtherFriend, 4, "newer")}), Json(), true), true), "ok");
    // The cursor is percent-encoded: in "c 1/+" the space, slash and plus become %20, %2F and %2B,
    // so none of them can change how the query is read.
    EXPECT_EQ(gateway->sent.back(), "GET /social/feed?limit=30&one_per_friend=1&cursor=c%201%2F%2B");
    ASSERT_EQ(client->feed().size(), 2u);
    EXPECT_EQ(client->feed()[1]["title"], "newer");
    EXPECT_FALSE(client->hasMore());
    EXPECT_TRUE(client->truncated());

    // Without a held cursor the next page sends nothing.
    const std::size_t sent = gateway->sent.size();
    // The page before ended with a null cursor, so there is nothing to follow, and the call ends
    // normally instead of starting over from the first page.
    runTask(client->loadFeed(true));
    EXPECT_EQ(gateway->sent.size(), sent);

    // A friend's name that is not text is no name; a long one is cut to 80 units, never inside a pair.
    Json named = item(kFriend, 5);
    named["display_name"] = Json{{"html", "<b>"}};
    // The 79 letters fill 79 units and the fish needs two, numbers 80 and 81. A cut at 80 would
    // leave half of its pair, so the name ends at 79. Names in the feed are cut, whereas a
    // relationship's name of 81 units gets the whole answer refused.
    Json longName = item(kOtherFriend, 6);
    longName["display_name"] = std::string(79, 'a') + "\xF0\x9F\x90\xA0" + "tail";  // a fish across the limit
    EXPECT_EQ(feedOutcome(page(Json::array({named, longName}))), "ok");
    EXPECT_TRUE(client->feed()[0]["display_name"].is_null());
    EXPECT_EQ(client->feed()[1]["display_name"], std::string(79, 'a'));
}

TEST_F(SocialClientTest, OverlappingWorkKeepsOnlyTheNewestAnswers) {
    verifiedWithFriends();
    // A refresh that starts while a feed page is on its way drops that page.
    gateway->hold(QStringLiteral("/social/feed"));
    gateway->answer(QStringLiteral("/social/feed"), page(Json::array({item(kFriend, 1)})));
    // The task runs as soon as it is called, takes the queued page and stops at the gate;
    // release() below relies on the request having got that far.
    QCoro::Task<void> feed = client->loadFeed();
    serve(Json::array({relation(kFriend, "accepted")}));
    runTask(client->refresh());
    gateway->release(QStringLiteral("/social/feed"));
    // Being overtaken is no failure: the load ends with "ok" and its page is simply not kept.
    EXPECT_EQ(outcome(std::move(feed)), "ok");
    EXPECT_TRUE(client->feed().empty());

    // Of two refreshes the earlier one's answers are dropped on arrival.
    gateway->hold(QStringLiteral("/social/relationships"));
    serve(Json::array({relation(kFriend, "accepted")}));
    // Takes the kFriend list and uses up the gate, so the second refresh gets the kOtherFriend
    // list and finishes first. If the first refresh were kept on arrival, kFriend would be the
    // confirmed peer below.
    QCoro::Task<void> first = client->refresh();
    serve(Json::array({relation(kOtherFriend, "accepted")}));
    runTask(client->refresh());
    gateway->release(QStringLiteral("/social/relationships"));
    EXPECT_EQ(outcome(std::move(first)), "ok");
    EXPECT_EQ(client->confirmedPeerIds(), std::set<std::string>{kOtherFriend});
    EXPECT_TRUE(client->verified());

    // A failed load that is still current leaves no feed; a load while not verified is refused.
    gateway->answer(QStringLiteral("/social/feed"), page(Json::array({item(kFriend, 1)}), "c"));
    runTask(client->loadFeed());
    EXPECT_TRUE(client->hasMore());
    gateway->answer(QStringLiteral("/social/feed"), "fail:network_error");
    // The failure of a following page clears the page already shown as well as its cursor, so
    // loading has to begin again from the start.
    EXPECT_EQ(outcome(client->loadFeed(true)), "network_error");
    EXPECT_TRUE(client->feed().empty());
    EXPECT_FALSE(client->hasMore());
    gateway->answer(QStringLiteral("/social/profile"), "fail:unauthorized");
    gateway->answer(QStringLiteral("/social/relationships"), Json{{"relationships", Json::array()}});
    EXPECT_EQ(outcome(client->refresh()), "unauthorized");
    // The feed queue is empty, so a request would have ended in network_error; this code shows
    // that the load was refused before one was made.
    EXPECT_EQ(outcome(client->loadFeed()), "social_refresh_required");
}

TEST_F(SocialClientTest, AStaleClientTellsItsListenersNothingAndFailsEverything) {
    verifiedWithFriends();
    notified = notifiedVerified = 0;
    // The shell moves on while a refresh waits for its answers.
    gateway->hold(QStringLiteral("/social/relationships"));
    serve(Json::array({relation(kFriend, "accepted")}));
    QCoro::Task<void> refresh = client->refresh();
    // Counted after the refresh has begun, since its start may itself tell the listeners; what
    // must not add to it is the answer that arrives once the client is stale.
    const int before = notified;
    current = false;
    gateway->release(QStringLiteral("/social/relationships"));
    EXPECT_EQ(outcome(std::move(refresh)), "account_changed");
    EXPECT_EQ(notified, before);
    // Any notification since the reset found verified() already false, so no listener could take
    // the old friends for confirmed ones during the refresh.
    EXPECT_EQ(notifiedVerified, 0);
    EXPECT_FALSE(client->verified());
    EXPECT_TRUE(client->confirmedPeerIds().empty());
    // Each call from here on must fail before it reaches the gateway, so the count of requests
    // stays as it is.
    const std::size_t sent = gateway->sent.size();
    EXPECT_EQ(outcome(client->refresh()), "account_changed");
    EXPECT_EQ(outcome(client->lookup(QString::fromStdString(kFriend))), "account_changed");
    EXPECT_EQ(outcome(client->pending()), "account_changed");
    EXPECT_EQ(outcome(client->mutate(SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"),
                                                          Json{{"display_name", "A"}}))),
              "account_changed");
    EXPECT_EQ(gateway->sent.size(), sent);
    EXPECT_EQ(notified, before);

    // Disposed: final, even when the shell would call it current again.
    current = true;
    // The same client works again once the callback says it is current, so being stale is asked
    // anew and not remembered. Only dispose() ends it for good.
    verifiedWithFriends();
    notified = 0;
    gateway->hold(QStringLiteral("/social/profile"));
    serve(Json::array());
    QCoro::Task<void> late = client->refresh();
    // Taken just before dispose(), so neither the disposal itself nor the late answer may tell the
    // listeners.
    const int atDispose = notified;
    client->dispose();
    gateway->release(QStringLiteral("/social/profile"));
    EXPECT_EQ(outcome(std::move(late)), "account_changed");
    EXPECT_EQ(notified, atDispose);
    EXPECT_TRUE(client->profile().is_null());
    EXPECT_TRUE(client->relationships().empty());
    // `current` is true here, so the refusal comes from the disposal alone.
    EXPECT_EQ(outcome(client->loadFeed()), "account_changed");
    EXPECT_EQ(outcome(client->retryPending()), "account_changed");
}

TEST_F(SocialClientTest, LookupChecksTheCodeAndTheAnswer) {
    // The last group has eleven digits instead of twelve. The code is checked before a request is
    // made, as the empty log shows.
    EXPECT_EQ(outcome(client->lookup(QStringLiteral("00000000-0000-4000-8000-00000000001"))), "invalid_friend_code");
    EXPECT_TRUE(gateway->sent.empty());
    gateway->answer(QStringLiteral("/social/lookup"), Json{{"account_id", kFriend}, {"display_name", "Ana"}, {"x", 1}});
    // Lookup works without a refresh before it. The extra key "x" does not reach the caller.
    EXPECT_EQ(runTask(client->lookup(QString::fromStdString(kFriend))),
              (Json{{"account_id", kFriend}, {"display_name", "Ana"}}));
    EXPECT_EQ(gateway->sent.back(), "GET /social/lookup?account_id=" + kFriend);
    gateway->answer(QStringLiteral("/social/lookup"), Json{{"account_id", kOtherFriend}, {"display_name", "Ana"}});
    // A well-formed answer about another account is refused, so a caller cannot end up with
    // somebody else's name for the code that was asked.
    EXPECT_EQ(outcome(client->lookup(QString::fromStdString(kFriend))), "social_response_invalid");
    // Lookups hand their result to the caller alone and change nothing that listeners follow,
    // whether they succeed or fail.
    EXPECT_EQ(notified, 0);
}

}  // namespace
}  // namespace thxsocial
