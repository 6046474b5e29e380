// The order of a sync run against the loopback service, with the logbook side
// scripted: which sync operations run with which arguments, which requests
// reach the service, and where a run stops.

#include "operations/sync_run.h"

#include "../account/gateway_fixture.h"
#include "core/errors.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace thalassix;
using thxservice::HttpRequest;
using thxservice::HttpResponse;
using thxservice::LocalService;

namespace {

// A session whose logbook side answers from a script and records every call.
class ScriptedSync : public CoreSync {
public:
    using Answer = std::function<Json(const std::string& op, const Json& args)>;

    // The file name matters little: the run's logbook steps go to the local() override below,
    // which answers from the script and opens no logbook.
    ScriptedSync(std::shared_ptr<NativeAccountGateway> gateway, std::string ownerId, std::function<bool()> isCurrent)
        : CoreSync(QStringLiteral("unused.sqlite"), std::move(ownerId), std::move(gateway), std::move(isCurrent)) {}

    // The same currency checks around the step as the real one.
    QCoro::Task<Json> local(std::string op, Json args) override {
        // A session that is no longer current ends the step here, before it is recorded, so a
        // refused operation does not show up in ops().
        check();
        calls.emplace_back(op, args);
        // With no script set the answer is an empty object.
        Json answer = script ? script(op, args) : Json::object();
        // This second check catches a session dropped by the script itself: the call stays
        // recorded, but its answer never reaches the run.
        check();
        co_return answer;
    }

    // Names come in call order with repeats kept, so a test can compare the whole sequence and
    // notice both a missing step and an extra one.
    std::vector<std::string> ops() const {
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.first);
        return names;
    }
    // Gives the arguments of the first call by that name, so after two "ack" calls it shows the
    // first. A null Json means the operation never ran, which tests use to prove an absent
    // "finish".
    Json argsOf(const std::string& op) const {
        for (const auto& call : calls)
            if (call.first == op) return call.second;
        return Json();
    }

    Answer script;
    // Calls pile up over the life of the session. A test with several runs clears them in between,
    // or ops() would mix the runs.
    std::vector<std::pair<std::string, Json>> calls;
};

// A deletion with a null payload. One number serves as both revision and sequence, and the object
// id is fixed, so changes differ by that number alone.
Json change(int sequence) {
    return Json{{"entity_type", "equipment"},
                {"object_id", "3f2a6c1e-5b7d-4e8f-9a0b-1c2d3e4f5a6b"},
                {"revision", sequence},
                {"sequence", sequence},
                {"deleted", true},
                {"payload", nullptr}};
}

// Builds the body of a pull answer. The same value is compared with the arguments of "stage",
// which shows that the page is handed on whole.
Json page(Json changes, const std::string& next, bool hasMore) {
    return Json{{"protocol_version", 3}, {"changes", std::move(changes)}, {"next_cursor", next}, {"has_more", hasMore}};
}

// The id doubles as object id, which lets a test recognise an operation in the batch, in the
// service's results and in the acknowledgement.
Json operation(const std::string& id, const std::string& type = "dive") {
    return Json{{"operation_id", id}, {"entity_type", type}, {"object_id", id}, {"base_revision", 0}};
}

// Puts a scripted session between two queues: batches feeds the logbook side and pages feeds the
// pull route. The hooks onLocal and onPush let a test throw, change the queues or drop the session
// in the middle of a step.
class SyncRunTest : public thxtest::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // Signing in has to come before the second gateway is made, since that one depends on the
        // session stored here.
        owner = signedIn();
        // The callback reads the member afresh at each check, so a hook that sets current to false
        // takes effect at the next check of a run already under way.
        shared = std::shared_ptr<NativeAccountGateway>(makeGateway());
        // The shared gateway reads the session the fixture's gateway stored.
        session = std::make_unique<ScriptedSync>(shared, owner.toStdString(), [this] { return current; });
        session->script = [this](const std::string& op, const Json& args) { return answer(op, args); };

        // Pages go out in queue order whatever cursor was asked for; tests check the cursors
        // through targets(). A pull beyond the queued pages gets a coded 500, so an unexpected
        // request shows up as a failed run.
        service.route("GET", QStringLiteral("/sync/pull"), [this](const HttpRequest&, LocalService&) {
            if (pages.empty()) return LocalService::error(500, QStringLiteral("no_more_pages"));
            HttpResponse next = pages.front();
            pages.pop_front();
            return next;
        });
        service.route("POST", QStringLiteral("/sync/push"), [this](const HttpRequest& request, LocalService&) {
            // The hook runs before the answer is built, so a session dropped in it is gone while
            // the push is still in flight.
            if (onPush) onPush();
            const Json batch = parseJson(request.body.toStdString());
            Json results = Json::array();
            // Results keep the order of the batch, one accepted entry per operation, so results[1]
            // belongs to operations[1].
            for (const Json& op : batch["operations"])
                results.push_back(Json{
                    {"operation_id", op["operation_id"]}, {"status", "accepted"}, {"revision", 1}, {"sequence", 1}});
            return LocalService::json(200, Json{{"protocol_version", 3}, {"results", results}});
        });
        service.route("GET", QStringLiteral("/wallet/limits"), [](const HttpRequest&, LocalService&) {
            return LocalService::json(
                200, Json{{"account_bytes", 10}, {"reserved_bytes", 0}, {"file_bytes", 5}, {"chunk_bytes", 1}});
        });
    }

    // The logbook side: queued push batches, then an empty one; the stored cursor.
    Json answer(const std::string& op, const Json& args) {
        // The hook goes first, so it can throw in place of an answer, or queue a batch that this
        // very call then takes out.
        if (onLocal) onLocal(op, args);
        if (op == "batch") {
            Json operations = Json::array();
            // Once the queue is drained the operations stay an empty array, which is the run's
            // sign to stop pushing and begin the pull.
            if (!batches.empty()) {
                operations = batches.front();
                batches.pop_front();
            }
            return Json{{"protocol_version", 3}, {"device_id", "device"}, {"operations", operations}};
        }
        if (op == "wallet_attachments") return Json{{"attachments", Json::array()}};
        // A missing cursor is answered as null and an empty one as an empty string; the run has to
        // treat both as a pull from the beginning.
        if (op == "begin_pull") return storedCursor ? Json{{"cursor", *storedCursor}} : Json{{"cursor", nullptr}};
        return Json::object();
    }

    void servePage(const Json& body) { pages.push_back(LocalService::json(200, body)); }

    // Gives "ok" or the code of the failure that ended the run. The default limit is 60 seconds;
    // the tests with thousands of requests pass 600000 ms, ten minutes.
    QString run(bool manual = false, int timeoutMs = 60000) {
        return thxtest::outcome(session->run(manual), timeoutMs);
    }

    // The targets of the requests that reached the service under `path`.
    std::vector<std::string> targets(const QString& path) const {
        std::vector<std::string> found;
        // The path is compared whole and without its query, while the collected target includes
        // the query, where the cursor is.
        for (const HttpRequest& request : service.requests())
            if (request.path == QStringLiteral("/api/v1") + path) found.push_back(request.target.toStdString());
        return found;
    }

    QString owner;
    std::shared_ptr<NativeAccountGateway> shared;
    std::unique_ptr<ScriptedSync> session;
    // What the session's currency callback returns. It stays false until a test sets it back, so a
    // test with several runs restores it first.
    bool current = true;
    std::deque<Json> batches;
    std::deque<HttpResponse> pages;
    std::optional<std::string> storedCursor = std::string();
    std::function<void()> onPush;
    std::function<void(const std::string&, const Json&)> onLocal;
};

// The request of a pull without a cursor. Later requests are this text with "&cursor=" and the
// encoded cursor appended.
constexpr const char* kFirstPull = "/api/v1/sync/pull?protocol_version=3&limit=100";

TEST_F(SyncRunTest, AnEmptyOutboxAndOneLastPageMakeOnePullFinishAndLimits) {
    servePage(page(Json::array(), "c1", false));
    ASSERT_EQ(run(), "ok");

    // The single "batch" came back empty, so no push is sent. The limits come after "finish", when
    // the pull is already complete.
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch", "begin_pull", "stage", "wallet_attachments", "finish",
                                                        "wallet_limits"}));
    EXPECT_EQ(session->argsOf("stage"), page(Json::array(), "c1", false));
    EXPECT_EQ(session->argsOf("finish"), (Json{{"cursor", "c1"}}));
    EXPECT_EQ(session->argsOf("wallet_limits")["file_bytes"], 5);
    EXPECT_EQ(targets(QStringLiteral("/sync/pull")), std::vector<std::string>{kFirstPull});
    EXPECT_EQ(service.count(QStringLiteral("/sync/push")), 0);
    EXPECT_EQ(service.count(QStringLiteral("/wallet/limits")), 1);
}

TEST_F(SyncRunTest, AManualRunRetriesFirstAndPushesEveryBatchBeforeThePull) {
    // Two batches make three "batch" calls below: the third finds the queue empty and ends the
    // push.
    batches = {Json::array({operation("a"), operation("b")}), Json::array({operation("c", "equipment")})};
    // This page announces more, so it has to carry a change and a new cursor; the last page may be
    // empty.
    servePage(page(Json::array({change(1)}), "c1", true));
    servePage(page(Json::array(), "c2", false));
    ASSERT_EQ(run(true), "ok");

    EXPECT_EQ(session->ops(),
              (std::vector<std::string>{"retry", "batch", "ack", "batch", "ack", "batch", "begin_pull", "stage",
                                        "stage", "wallet_attachments", "finish", "wallet_limits"}));
    // The acknowledgement gets the batch as sent and the service's answer to it.
    const Json ack = session->argsOf("ack");
    // This is the first of the two acknowledgements, hence operations a and b and not c.
    EXPECT_EQ(ack["batch"]["operations"], Json::array({operation("a"), operation("b")}));
    EXPECT_EQ(ack["response"]["results"][1]["operation_id"], "b");
    EXPECT_EQ(ack["response"]["results"][1]["status"], "accepted");
    ASSERT_EQ(service.count(QStringLiteral("/sync/push")), 2);
    // The first request of the run is the first push, because no pull goes out until the outbox is
    // empty. Its body equals the batch that is later acknowledged.
    EXPECT_EQ(parseJson(service.requests()[0].body.toStdString()), ack["batch"]);
    // The cursor to keep is that of the last page, c2, and not c1 from the page before.
    EXPECT_EQ(session->argsOf("finish"), (Json{{"cursor", "c2"}}));
    EXPECT_EQ(targets(QStringLiteral("/sync/pull")),
              (std::vector<std::string>{kFirstPull, std::string(kFirstPull) + "&cursor=c1"}));
}

TEST_F(SyncRunTest, CursorsTravelAsOneQueryComponent) {
    // A space becomes "+", so a real plus must become %2B or the service would read it as a space.
    // The two bytes of the UTF-8 letter are escaped one by one as %C3%BC, and the characters -._~
    // stay as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a+b&c d", "a%2Bb%26c+d"},
        {"seq=7/\xc3\xbc?#", "seq%3D7%2F%C3%BC%3F%23"},
        {"plain-1._~", "plain-1._~"},
    };
    for (const auto& [cursor, encoded] : cases) {
        SCOPED_TRACE(cursor);
        // Requests and calls of the previous case would otherwise be counted in this one.
        service.clearRequests();
        session->calls.clear();
        storedCursor = cursor;
        // The stored cursor and a page's next cursor are encoded alike.
        servePage(page(Json::array({change(1)}), cursor + "!", true));
        // The last page repeats the cursor it was asked with, which is allowed. The added "!"
        // keeps the first page's cursor different from the stored one, and it returns as %21 in
        // the second request.
        servePage(page(Json::array(), cursor + "!", false));
        ASSERT_EQ(run(), "ok");
        EXPECT_EQ(targets(QStringLiteral("/sync/pull")),
                  (std::vector<std::string>{std::string(kFirstPull) + "&cursor=" + encoded,
                                            std::string(kFirstPull) + "&cursor=" + encoded + "%21"}));
    }
}

TEST_F(SyncRunTest, AnAbsentOrEmptyStoredCursorPullsFromTheBeginning) {
    for (const auto& stored : {std::optional<std::string>(), std::optional<std::string>("")}) {
        service.clearRequests();
        storedCursor = stored;
        // The page is a last one, so its empty cursor and empty change list are both accepted.
        servePage(page(Json::array(), "", false));
        ASSERT_EQ(run(), "ok");
        EXPECT_EQ(targets(QStringLiteral("/sync/pull")), std::vector<std::string>{kFirstPull});
    }
}

TEST_F(SyncRunTest, OnlyTheLastPageMayRepeatTheCursorOrBeEmpty) {
    // The last page may answer the cursor it was asked with and nothing else.
    storedCursor = "c7";
    servePage(page(Json::array(), "c7", false));
    ASSERT_EQ(run(), "ok");
    EXPECT_EQ(session->argsOf("finish"), (Json{{"cursor", "c7"}}));

    struct Case {
        const char* name;
        Json page;
    };
    // Each case breaks one rule alone: the first has a change but repeats c7, the second has the
    // new cursor c8 but no changes. Either page could keep a pull going without progress.
    const std::vector<Case> refused = {
        {"same cursor", page(Json::array({change(1)}), "c7", true)},
        {"no changes", page(Json::array(), "c8", true)},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        service.clearRequests();
        session->calls.clear();
        servePage(c.page);
        EXPECT_EQ(run(), "sync_response_invalid");
        // Staged, never applied, and nothing more asked.
        EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch", "begin_pull", "stage"}));
        EXPECT_EQ(service.requests().size(), 1);
    }
}

TEST_F(SyncRunTest, AnInvalidCursorRestartsThePullOnceFromTheBeginning) {
    storedCursor = "stale";
    pages.push_back(LocalService::error(400, QStringLiteral("invalid_cursor")));
    servePage(page(Json::array({change(1)}), "c1", true));
    servePage(page(Json::array(), "c2", false));
    ASSERT_EQ(run(), "ok");
    // After the refusal the cursor is reset and the pull goes on without one; "begin_pull" is not
    // asked again.
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch", "begin_pull", "reset_cursor", "stage", "stage",
                                                        "wallet_attachments", "finish", "wallet_limits"}));
    EXPECT_EQ(targets(QStringLiteral("/sync/pull")),
              (std::vector<std::string>{std::string(kFirstPull) + "&cursor=stale", kFirstPull,
                                        std::string(kFirstPull) + "&cursor=c1"}));

    // The second refusal in one run ends it.
    session->calls.clear();
    // The script ignores "reset_cursor", so this run starts from "stale" again. The first refusal
    // meets that cursor, the second the restarted request without one.
    pages = {LocalService::error(400, QStringLiteral("invalid_cursor")),
             LocalService::error(400, QStringLiteral("invalid_cursor"))};
    EXPECT_EQ(run(), "invalid_cursor");
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch", "begin_pull", "reset_cursor"}));
}

TEST_F(SyncRunTest, FailuresOfThePushOrPullEndTheRunWithTheirCode) {
    // A refused push is not acknowledged; the pull is not started.
    batches = {Json::array({operation("a")})};
    // The refusal applies to one request, so the later runs of this test meet the normal route
    // again.
    service.failNext(QStringLiteral("/sync/push"), LocalService::error(400, QStringLiteral("invalid_payload")));
    EXPECT_EQ(run(), "invalid_payload");
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch"}));

    // A worker failure of the stage stops before the apply.
    session->calls.clear();
    // The throw comes from inside the scripted step, after it was recorded, so "stage" is in the
    // list while "finish" is not.
    onLocal = [](const std::string& op, const Json&) {
        if (op == "stage") throw DataValidationException(QStringLiteral("sync_response_invalid"));
    };
    servePage(page(Json::array(), "c1", false));
    EXPECT_EQ(run(), "sync_response_invalid");
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch", "begin_pull", "stage"}));

    // A page cut in the middle of its body.
    session->calls.clear();
    onLocal = {};
    servePage(page(Json::array(), "c1", false));
    service.cutNext(QStringLiteral("/sync/pull"));
    // The code of a broken transfer is left open here; what counts is that the run fails and the
    // page is never staged.
    EXPECT_NE(run(), "ok");
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch", "begin_pull"}));
    // Requests are not cleared in this test, so the zero covers all three runs.
    EXPECT_EQ(service.count(QStringLiteral("/wallet/limits")), 0);
}

TEST_F(SyncRunTest, AFailureOfTheWalletLimitsAfterTheFinishIsIgnored) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        // Whether the limits get as far as the "wallet_limits" step. A request that fails leaves
        // nothing to store, while a refusal by the store is recorded before it throws.
        bool stored;
    };
    const std::vector<Case> cases = {
        {"service error",
         [&] {
             service.failNext(QStringLiteral("/wallet/limits"), LocalService::error(500, QStringLiteral("internal")));
         },
         false},
        {"answer cut off", [&] { service.cutNext(QStringLiteral("/wallet/limits")); }, false},
        {"answer refused by the store",
         [&] {
             onLocal = [](const std::string& op, const Json&) {
                 if (op == "wallet_limits") throw DataValidationException(QStringLiteral("sync_response_invalid"));
             };
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session->calls.clear();
        // The reset has to come before arrange(), which sets this hook in the last case.
        onLocal = {};
        c.arrange();
        servePage(page(Json::array(), "c1", false));
        EXPECT_EQ(run(), "ok");
        const auto ops = session->ops();
        // The steps before it are "batch", "begin_pull", "stage" and "wallet_attachments", which
        // puts "finish" at index 4.
        EXPECT_EQ(ops[4], "finish");
        EXPECT_EQ(ops.back(), c.stored ? "wallet_limits" : "finish");
    }
}

TEST_F(SyncRunTest, ADroppedSessionStopsTheRunAtItsNextStep) {
    // Dropped while the service takes the push: its answer is not acknowledged and nothing more goes out.
    batches = {Json::array({operation("a")}), Json::array({operation("b")})};
    onPush = [this] { current = false; };
    EXPECT_EQ(run(), "account_changed");
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch"}));
    EXPECT_EQ(service.requests().size(), 1);

    // Dropped while a page is staged: no further page, no apply, no limits.
    current = true;
    onPush = {};
    // Batch b is still queued from the stopped run and would be pushed ahead of the pull.
    batches.clear();
    session->calls.clear();
    service.clearRequests();
    // The session drops inside the step, so the check after the script ends it: "stage" is
    // recorded, yet the second page is never requested.
    onLocal = [this](const std::string& op, const Json&) {
        if (op == "stage") current = false;
    };
    servePage(page(Json::array({change(1)}), "c1", true));
    servePage(page(Json::array(), "c2", false));
    EXPECT_EQ(run(), "account_changed");
    EXPECT_EQ(session->ops(), (std::vector<std::string>{"batch", "begin_pull", "stage"}));
    EXPECT_EQ(service.requests().size(), 1);

    // Dropped during the limits request: that failure is not ignored.
    current = true;
    session->calls.clear();
    onLocal = {};
    service.route("GET", QStringLiteral("/wallet/limits"), [this](const HttpRequest&, LocalService&) {
        current = false;
        return LocalService::json(
            200, Json{{"account_bytes", 1}, {"reserved_bytes", 0}, {"file_bytes", 1}, {"chunk_bytes", 1}});
    });
    servePage(page(Json::array(), "c1", false));
    // Other failures of the limits leave the run "ok"; a changed account must still be reported,
    // although the pull has already finished.
    EXPECT_EQ(run(), "account_changed");
    EXPECT_EQ(session->ops().back(), "finish");
}

TEST_F(SyncRunTest, TheSessionsOwnRequestsCheckCurrencyBeforeAndAfter) {
    current = false;
    EXPECT_EQ(thxtest::outcome(session->request(QStringLiteral("GET"), QStringLiteral("/wallet/limits"))),
              "account_changed");
    EXPECT_EQ(service.requests().size(), 0);
    // The qualified call passes by the scripted override and reaches the real step, which has to
    // refuse a dropped session too.
    EXPECT_EQ(thxtest::outcome(session->CoreSync::local("status")), "account_changed");

    // A session dropped while the answer is on its way never hands the answer out.
    current = true;
    service.route("GET", QStringLiteral("/wallet/limits"), [this](const HttpRequest&, LocalService&) {
        current = false;
        return LocalService::json(200, Json::object());
    });
    EXPECT_EQ(thxtest::outcome(session->request(QStringLiteral("GET"), QStringLiteral("/wallet/limits"))),
              "account_changed");
    // The one request is the second call's; the first was refused before anything was sent.
    EXPECT_EQ(service.requests().size(), 1);
}

TEST_F(SyncRunTest, APullEndsAfter2000PagesWithoutALastOne) {
    int served = 0;
    service.route("GET", QStringLiteral("/sync/pull"), [&](const HttpRequest&, LocalService&) {
        ++served;
        // Each page has a change and a new cursor, c1, c2 and so on, so no rule about single pages
        // stops the pull and the page limit has to.
        return LocalService::json(200, page(Json::array({change(served)}), "c" + std::to_string(served), true));
    });
    EXPECT_EQ(run(false, 600000), "sync_too_many_pages");
    EXPECT_EQ(served, 2000);
    // A null Json means that "finish" was never called: a pull cut short by the limit is not
    // applied.
    EXPECT_EQ(session->argsOf("finish"), Json());
}

TEST_F(SyncRunTest, APushStopsAfter1000BatchesAndThePullFollows) {
    int taken = 0;
    // The hook runs before answer() looks at the queue, so each "batch" call takes out the batch
    // queued a moment earlier and never sees an empty one.
    onLocal = [&](const std::string& op, const Json&) {
        // An outbox that never runs dry.
        if (op == "batch") batches.push_back(Json::array({operation("op" + std::to_string(++taken))}));
    };
    servePage(page(Json::array(), "c1", false));
    EXPECT_EQ(run(false, 600000), "ok");
    // One count per "batch" call: after the 1000th push the run does not ask for another batch,
    // and leftover work does not make it fail.
    EXPECT_EQ(taken, 1000);
    EXPECT_EQ(service.count(QStringLiteral("/sync/push")), 1000);
    EXPECT_EQ(session->argsOf("finish"), (Json{{"cursor", "c1"}}));
}

}  // namespace
