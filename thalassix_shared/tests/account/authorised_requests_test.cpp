/*
 * Sends authorised sync and wallet requests through the account gateway to a local HTTP service,
 * then checks what the service received and what the caller got back. The base fixture sets up
 * routes that answer by the token they are sent, signs an account in and keeps its id for the
 * requests to name. Tests then expire tokens, queue failures or delays, and compare outcome codes
 * with the number of requests seen per path. A derived fixture parks arrivals and holds refresh
 * answers at gates, so that a script of single letters fixes the order in which requests and token
 * changes meet.
 */
#include "account/account_gateway.h"

#include "gateway_fixture.h"
#include "sync_endpoints.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <vector>

using namespace thalassix;
using thxservice::HttpRequest;
using thxservice::HttpResponse;
using thxservice::LocalService;
using thxtest::GatewayTest;
using thxtest::outcome;
using thxtest::runTask;

namespace {

class AuthorisedRequestTest : public GatewayTest {
protected:
    // Tests expect an empty request log when they begin, so nothing done here may leave a request
    // recorded.
    void SetUp() override {
        GatewayTest::SetUp();
        // A stand-in for the sync endpoints: answers the caller's account.
        service.route("GET", QStringLiteral("/sync/probe"), [](const HttpRequest& request, LocalService& svc) {
            // The token decides the answer: an expired one gives no user, and the 401
            // "unauthorized" that follows is what sets off the gateway's refresh and repeat.
            const auto user = svc.userFor(request);
            if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
            return LocalService::json(200, Json{{"user", user->toStdString()}});
        });
        // The requested range is not looked at; every authorised download gets the same 206 slice.
        // The 401 has an empty body, so the gateway has only the status to go by.
        service.route("GET", QStringLiteral("/wallet/files/f1"), [this](const HttpRequest& request, LocalService& svc) {
            if (!svc.userFor(request)) return HttpResponse::text(401, "");
            HttpResponse response = HttpResponse::text(206, fileSlice, "application/pdf");
            // Both ends of a range are inclusive: 0 to 1048575 is 1048576 bytes out of 2000000.
            response.headers.emplaceBack("Content-Range", "bytes 0-1048575/2000000");
            response.headers.emplaceBack("ETag", "\"v1\"");
            // Must not reach the caller: the download test compares the whole header map, so a
            // header let through by mistake would fail it.
            response.headers.emplaceBack("X-Other", "ignored");
            return response;
        });
        // Answers with the number of body bytes received, which lets the upload test check the
        // size from the service's side.
        service.route("PUT", QStringLiteral("/wallet/uploads/u1"), [](const HttpRequest& request, LocalService& svc) {
            if (!svc.userFor(request)) return HttpResponse::text(401, "");
            HttpResponse response = HttpResponse::text(200, "");
            response.headers.emplaceBack("X-File-Size", QByteArray::number(request.body.size()));
            return response;
        });
        owner = signedIn();
    }

    // Reads `owner` at the call, so a test that changes it first asks in the name of another
    // account. The task starts at once and runs until it first has to wait, so several probes can
    // be under way together.
    QCoro::Task<Json> probe() {
        return gateway->syncRequest(owner, QStringLiteral("GET"), QStringLiteral("/sync/probe"));
    }

    QString owner;
    // Exactly the largest body a download may bring; one byte more is "account_response_invalid"
    // in the test of unusual answers.
    QByteArray fileSlice = QByteArray(kWalletSliceLimit, 'p');
};

TEST_F(AuthorisedRequestTest, SyncRequestSendsTheStoredToken) {
    const Json answer = runTask(probe());
    EXPECT_EQ(answer, (Json{{"user", owner.toStdString()}}));
    EXPECT_EQ(service.requests().last().header("authorization"), "Bearer " + storedText("access_token").toLatin1());
    EXPECT_EQ(service.requests().last().header("accept"), "application/json");
}

TEST_F(AuthorisedRequestTest, PathsOutsideTheThreePrefixesAreRefusedUnsent) {
    // Near misses of a prefix, dot segments in plain and encoded form, and a fragment. For example
    // "/wallet/a%2F..%2F..%2Fme" decodes to "/wallet/a/../../me", which resolves to "/me" although
    // the text begins with "/wallet/".
    const char* refused[] = {"/me",
                             "/auth/logout",
                             "/syncx/a",
                             "/sync",
                             "/sync/../me",
                             "/sync/%2e%2e/me",
                             "/wallet/a%2F..%2F..%2Fme",
                             "/social/a#b",
                             "/%2e%2e/sync/x"};
    for (const char* path : refused) {
        EXPECT_EQ(
            outcome(gateway->syncRequest(owner, QStringLiteral("POST"), QString::fromLatin1(path), Json::object())),
            QStringLiteral("invalid_operation"))
            << path;
    }
    // Has to come before the encoded probe below, which is sent and so fills the log.
    EXPECT_TRUE(service.requests().isEmpty());
    // The prefix is judged after decoding, so an encoded spelling of a prefix is the prefix.
    EXPECT_EQ(outcome(gateway->syncRequest(owner, QStringLiteral("GET"), QStringLiteral("/%73ync/probe"))),
              QStringLiteral("ok"));
}

TEST_F(AuthorisedRequestTest, TheRecordMustBelongToTheCallersAccount) {
    // `arrange` breaks one condition in the fixture. It runs inside the loop, not when the table
    // is built, so each case starts from the restored state.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* code;
    };
    const Case cases[] = {
        {"another owner", [&] { owner = QStringLiteral("f47ac10b-58cc-4372-a567-0e02b2c3d479"); }, "account_changed"},
        {"signed out", [&] { marker->lock(); }, "unauthorized"},
        {"no record", [&] { vault->setStored(std::nullopt); }, "unauthorized"},
    };
    for (const Case& c : cases) {
        const QString saved = owner;
        // Taken before `arrange`, because one case empties the vault and the record could not be
        // put back afterwards.
        const auto record = vault->stored();
        c.arrange();
        EXPECT_EQ(outcome(probe()), QString::fromLatin1(c.code)) << c.name;
        EXPECT_EQ(outcome(gateway->walletBytes(owner, QStringLiteral("GET"), QStringLiteral("/wallet/files/f1"))),
                  QString::fromLatin1(c.code))
            << c.name;
        // Covers the sync and the wallet request together: both must be refused before anything is
        // sent, so not even a refresh may appear.
        EXPECT_TRUE(service.requests().isEmpty()) << c.name;
        // Owner, record and lock are all put back whichever of them the case changed; otherwise a
        // later case could fail for the reason of an earlier one.
        owner = saved;
        vault->setStored(record);
        marker->unlock();
    }
}

TEST_F(AuthorisedRequestTest, UnauthorizedRefreshesOnceAndRepeatsOnce) {
    // Expired token: one refresh, one repeat, success.
    service.expireAccessTokens();
    EXPECT_EQ(outcome(probe()), QStringLiteral("ok"));
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
    // The refused request and its repeat both count, hence two for one call.
    EXPECT_EQ(service.count(QStringLiteral("/sync/probe")), 2);

    // Refused again after the refresh: "unauthorized" reaches the caller; no second refresh.
    service.clearRequests();
    // The 2 makes both the first request and its repeat fail. With a single failure the repeat
    // would succeed and the limit of one repeat would go untested.
    service.failNext(QStringLiteral("/sync/probe"), LocalService::error(401, QStringLiteral("unauthorized")), 2);
    EXPECT_EQ(outcome(probe()), QStringLiteral("unauthorized"));
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
    EXPECT_EQ(service.count(QStringLiteral("/sync/probe")), 2);

    // Other refusals are not retried.
    service.clearRequests();
    service.failNext(QStringLiteral("/sync/probe"), LocalService::error(409, QStringLiteral("invalid_cursor")));
    EXPECT_EQ(outcome(probe()), QStringLiteral("invalid_cursor"));
    // A 409 says nothing about the token, so the tokens must stay as they are.
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 0);

    // Requests that meet "unauthorized" together share one refresh.
    service.clearRequests();
    service.expireAccessTokens();
    // All three are started before any is waited for, so they go out with the same expired token.
    // The wallet request is among them to show that both kinds of request share the refresh.
    auto a = probe();
    auto b = probe();
    auto c = gateway->walletBytes(owner, QStringLiteral("GET"), QStringLiteral("/wallet/files/f1"));
    EXPECT_EQ(outcome(std::move(a)), QStringLiteral("ok"));
    EXPECT_EQ(outcome(std::move(b)), QStringLiteral("ok"));
    EXPECT_EQ(outcome(std::move(c)), QStringLiteral("ok"));
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);

    // A refresh that fails for good locks the account and passes its code on.
    service.clearRequests();
    service.expireAccessTokens();
    service.failNext(QStringLiteral("/auth/refresh"),
                     LocalService::error(401, QStringLiteral("invalid_refresh_token")));
    // The caller gets the code of the failed refresh, not the "unauthorized" that its own request
    // met.
    EXPECT_EQ(outcome(probe()), QStringLiteral("invalid_refresh_token"));
    EXPECT_TRUE(marker->isLocked());
    // The account is locked now, so this is the same refusal as in the "signed out" case above.
    EXPECT_EQ(outcome(probe()), QStringLiteral("unauthorized"));
}

// The service refuses a request without a valid token from its head, while a large body is still
// going out: the refusal is read, the tokens are refreshed once, and the push goes out again whole.
TEST_F(AuthorisedRequestTest, APushRefusedFromItsHeadIsRepeatedAfterOneRefresh) {
    // Has to live to the end of the test, since its record is read after the push.
    thxservice::SyncEndpoints sync(service);
    service.expireAccessTokens();
    // The notes alone are 3 * 1024 * 1024 = 3145728 bytes, enough for the refusal to arrive while
    // the body is still being sent.
    const Json operation{{"operation_id", "op-1"}, {"entity_type", "dive"},
                         {"object_id", "dive-1"},  {"base_revision", 0},
                         {"deleted", false},       {"payload", Json{{"notes", std::string(3 * 1024 * 1024, 'n')}}}};
    const Json push{{"protocol_version", 3}, {"device_id", "d"}, {"operations", Json::array({operation})}};
    const Json answer =
        runTask(gateway->syncRequest(owner, QStringLiteral("POST"), QStringLiteral("/sync/push"), push));
    EXPECT_EQ(answer["results"][0]["status"], "accepted");
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
    // One, where the probe tests count two: the push refused from its head is not in the log, only
    // the repeat that arrived whole.
    EXPECT_EQ(service.count(QStringLiteral("/sync/push")), 1);
    ASSERT_TRUE(sync.record(owner, "dive", "dive-1"));
}

// A request refused with the old token whose answer arrives only after another request's refresh
// has ended repeats with the new token: the tokens rotate once, not once per late refusal.
TEST_F(AuthorisedRequestTest, ALateRefusalRepeatsWithTheTokenAnotherRefreshBrought) {
    service.expireAccessTokens();
    // The delay must outlast the second probe's refusal, refresh and repeat; otherwise the first
    // refusal would no longer be late.
    service.delayNext(QStringLiteral("/sync/probe"), 2000);
    auto late = probe();
    // Makes sure the delay is spent on the first probe. If the second one reached the service
    // first, it would be the delayed one.
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QStringLiteral("/sync/probe")) == 1; }));
    EXPECT_EQ(outcome(probe()), QStringLiteral("ok"));
    EXPECT_EQ(outcome(std::move(late)), QStringLiteral("ok"));
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
    // Two refusals and two repeats: each probe is sent once with the old token and once with the
    // new one.
    EXPECT_EQ(service.count(QStringLiteral("/sync/probe")), 4);
}

// Requests and refreshes in the orders the service can take them. Arrivals at "/sync/turn" are parked
// and checked against the live tokens only when the script lets them through; every refresh's answer and
// its "/me" answer wait at gates. Script steps:
//   A, B  start that request (it arrives and is parked)      a, b  let its oldest parked arrival be checked
//   R     the window's refresh (a new one: the service sees it, its answer held)
//   J     the window's refresh while one runs (it joins that one)
//   r     wait until a request's own refresh reaches the service
//   S     let the running refresh's answer through (the new tokens are stored, "/me" held)
//   E     let "/me" through (the refresh ends)                X     every access token expires
// A request that is refused and repeated arrives anew and is parked again.
// Whatever the order, each request and refresh succeeds, the account stays signed in, and the service
// sees only the refreshes the script starts.
class RefreshInterleavingTest : public AuthorisedRequestTest {
protected:
    // Lets a script see the end of a refresh from outside: step E waits for the write that follows
    // the "/me" answer.
    class CountingVault : public platform::MemoryVault {
    public:
        QCoro::Task<void> write(QString text) override {
            ++writes;
            return MemoryVault::write(std::move(text));
        }
        int writes = 0;
    };

    // Keeps the request as it arrived, with the token it carried then, so that it can be checked
    // later. `reply` sends the answer and is used once.
    struct Parked {
        QString who;
        HttpRequest request;
        HttpResponse::Reply reply;
    };

    // Sends one request of the gateway and counts its answer once the client side has it. The
    // parameters are taken by value because the coroutine keeps them in its own frame while it
    // waits.
    static QCoro::Task<Json> countedRequest(ServiceEndpoint endpoint, QString method, QString path,
                                            std::optional<Json> body, std::optional<QString> token,
                                            std::shared_ptr<QHash<QString, int>> answered) {
        // Gives the text after "who=": "a" for "/sync/turn?who=a". Paths without it, such as the
        // refresh, give an empty text and are counted under that key, apart from the scripted
        // requests.
        const QString who = path.section(QStringLiteral("who="), 1);
        try {
            Json answer = co_await serviceRequest(endpoint, method, path, std::move(body), std::move(token));
            ++(*answered)[who];
            co_return answer;
        } catch (...) {
            // A refusal is an answer too. Without this count, a step that has a parked request
            // refused would wait until it timed out.
            ++(*answered)[who];
            throw;
        }
    }

    // Member initialisers run before this body, so `counting` exists already. Setting the vault
    // here, ahead of SetUp, has the account signed in on the counting vault.
    RefreshInterleavingTest() { vault = counting; }

    void SetUp() override {
        AuthorisedRequestTest::SetUp();
        service.route("GET", QStringLiteral("/sync/turn"), [this](const HttpRequest& request, LocalService&) {
            // Nothing is checked on arrival; the reply is put away and the request stays open
            // until letThrough answers it.
            return HttpResponse::later([this, request](HttpResponse::Reply reply) {
                parked.push_back({thxservice::queryValue(request.query, QStringLiteral("who")).value_or(QString()),
                                  request, std::move(reply)});
            });
        });
        ServiceEndpoint endpoint{service.baseUrl()};
        // Replaces the gateway but keeps its vault and marker, so the account signed in by the
        // base SetUp stays signed in. The new one sends its requests through countedRequest.
        gateway = std::make_unique<NativeAccountGateway>(NativeAccountGateway::Parts{
            vault, marker, endpoint,
            [endpoint, answered = answered](QString method, QString path, std::optional<Json> body,
                                            std::optional<QString> token) {
                return countedRequest(endpoint, std::move(method), std::move(path), std::move(body), std::move(token),
                                      answered);
            }});
    }

    // Counts the arrivals waiting at this moment; those already answered have left the list.
    int parkedOf(const QString& who) const {
        return int(std::count_if(parked.begin(), parked.end(), [&](const Parked& p) { return p.who == who; }));
    }

    // Checks the oldest parked arrival of `who` (every one when `who` is empty) against the live tokens.
    void letThrough(const QString& who) {
        for (auto it = parked.begin(); it != parked.end();) {
            if (!who.isEmpty() && it->who != who) {
                ++it;
                continue;
            }
            // The entry leaves the list before its reply is sent, so no arrival is answered twice.
            // `erase` returns the next entry, from which the loop goes on.
            Parked turn = std::move(*it);
            it = parked.erase(it);
            // The token is judged now, not on arrival: a request parked with a token that has
            // expired since is refused.
            turn.reply(service.userFor(turn.request) ? LocalService::json(200, Json{{"who", turn.who.toStdString()}})
                                                     : LocalService::error(401, QStringLiteral("unauthorized")));
            // A named request gets one answer per call, so its repeat needs a further step in the
            // script.
            if (!who.isEmpty()) return;
        }
    }

    // Runs a task without waiting for it and returns the state that will hold its value or its
    // error. The wrapper is kept in `running`, and the state is shared between wrapper and caller.
    template <typename T>
    std::shared_ptr<thxtest::TaskOutcome<T>> start(QCoro::Task<T> task) {
        auto state = std::make_shared<thxtest::TaskOutcome<T>>();
        // The lambda captures nothing and takes everything as parameters: the lambda object is
        // gone after this statement, while parameters live on in the coroutine's frame.
        running.push_back([](QCoro::Task<T> t, std::shared_ptr<thxtest::TaskOutcome<T>> st) -> QCoro::Task<void> {
            try {
                st->value.emplace(co_await std::move(t));
            } catch (...) {
                st->error = std::current_exception();
            }
            // Set last, so whoever sees it true finds the value or the error already in place.
            st->finished = true;
        }(std::move(task), state));
        return state;
    }

    // An exception pointer does not show its type, so the error is thrown again to sort it.
    static QString code(const std::exception_ptr& error) {
        try {
            std::rethrow_exception(error);
        } catch (const DataValidationException& e) {
            return e.code();
        } catch (...) {
            return QStringLiteral("<other>");
        }
    }

    // Plays `script` and gives what went wrong, empty when nothing did.
    QString play(const std::string& script) {
        // Scripts run one after another on the same fixture. Gates left over from the last script
        // would hold the wrong answers, and its requests would spoil the counts.
        service.clearFaults();
        service.clearRequests();
        std::vector<std::shared_ptr<thxservice::AnswerGate>> refreshGates, meGates;
        // No script starts more than two refreshes, so the third pair of gates is spare. It holds
        // back a refresh too many, which the count at the end then reports.
        for (int i = 0; i < 3; ++i) {
            refreshGates.push_back(service.holdNext(QStringLiteral("/auth/refresh")));
            meGates.push_back(service.holdNext(QStringLiteral("/me")));
        }
        // Gates are opened in the order the refreshes reached them; each S and each E takes the
        // next one of its kind.
        std::size_t nextRefreshGate = 0, nextMeGate = 0;
        int refreshesStarted = 0;
        // The key is the capital letter, so a script may start A and B once each; a second A would
        // replace the state of the first.
        std::map<char, std::shared_ptr<thxtest::TaskOutcome<Json>>> requests;
        std::vector<std::shared_ptr<thxtest::TaskOutcome<OptionalSession>>> windowRefreshes;
        const auto refreshesSeen = [&] { return service.count(QStringLiteral("/auth/refresh")); };
        const auto meSeen = [&] { return service.count(QStringLiteral("/me")); };

        for (const char step : script) {
            // One name for both forms of the letter: A starts the request "a", and step a answers
            // it.
            const QString who = QString(QChar::fromLatin1(char(std::tolower(step))));
            bool reached = true;
            switch (step) {
            case 'A':
            case 'B': {
                const int before = parkedOf(who);
                requests[step] =
                    start(gateway->syncRequest(owner, QStringLiteral("GET"), QStringLiteral("/sync/turn?who=") + who));
                // Going on only after the arrival is what fixes the order: the token was chosen
                // before the next step runs.
                reached = thxtest::waitUntil([&] { return parkedOf(who) > before; });
                break;
            }
            case 'a':
            case 'b': {
                // A repeat may still be on its way to the service.
                const int before = answered->value(who);
                reached = thxtest::waitUntil([&] { return parkedOf(who) > 0; });
                if (!reached) break;
                letThrough(who);
                // Waits for the client to have the answer, not just for the service to send it, so
                // the next step cannot overtake it.
                reached = thxtest::waitUntil([&] { return answered->value(who) > before; });
                break;
            }
            case 'J':
                // No wait and no count, since a refresh that joins sends nothing of its own. In
                // "XAarJSE" the token expires, A is refused, its refresh reaches the service and J
                // joins it: one refresh in all. If J sent another, the final count would be 2
                // against 1.
                windowRefreshes.push_back(start(gateway->refresh()));
                break;
            case 'R':
                // Starts the refresh, then falls into r: both expect one more refresh at the
                // service and differ only in who started it.
                windowRefreshes.push_back(start(gateway->refresh()));
                [[fallthrough]];
            case 'r':
                ++refreshesStarted;
                reached = thxtest::waitUntil([&] { return refreshesSeen() == refreshesStarted; });
                break;
            case 'S': {
                const int before = meSeen();
                refreshGates.at(nextRefreshGate++)->release();
                // The refresh asks for "/me" only after it has stored the new tokens, so this
                // arrival shows that they are in the vault.
                reached = thxtest::waitUntil([&] { return meSeen() > before; });
                break;
            }
            case 'E': {
                // Read after the tokens were stored in step S, so only a write that follows the
                // "/me" answer can satisfy the wait.
                const int before = counting->writes;
                meGates.at(nextMeGate++)->release();
                reached = thxtest::waitUntil([&] { return counting->writes > before; });
                break;
            }
            case 'X':
                service.expireAccessTokens();
                break;
            }
            // Names the letter that got stuck; the caller's trace shows the whole script around
            // it.
            if (!reached) return QStringLiteral("step %1 did not happen").arg(QChar::fromLatin1(step));
        }

        // Everything left goes through: held refreshes, parked requests and their repeats.
        for (auto& gate : refreshGates) gate->release();
        // Gates the script has opened already are released again here, so a second release must do
        // no harm.
        for (auto& gate : meGates) gate->release();
        const bool ended = thxtest::waitUntil([&] {
            // Repeated at every poll, because a refused request comes back and is parked anew
            // while this wait goes on.
            letThrough(QString());
            for (const auto& [name, state] : requests)
                if (!state->finished) return false;
            for (const auto& state : windowRefreshes)
                if (!state->finished) return false;
            return true;
        });
        if (!ended) return QStringLiteral("did not end");
        for (const auto& [name, state] : requests) {
            // Looked at first: a request that failed has no value, and the line below reads the
            // value unchecked.
            if (state->error) return QStringLiteral("request %1: %2").arg(QChar::fromLatin1(name), code(state->error));
            // The answer must carry the request's own letter, "a" for A, so an answer handed to
            // the wrong request is noticed.
            if ((*state->value)["who"] != std::string(1, char(std::tolower(name))))
                return QStringLiteral("request %1: wrong answer").arg(QChar::fromLatin1(name));
        }
        for (const auto& state : windowRefreshes) {
            if (state->error) return QStringLiteral("refresh: ") + code(state->error);
            // Two layers: the task's value is itself an optional session, and a refresh may end
            // without error and still bring none.
            if (!state->value->has_value() || (*state->value)->id != owner)
                return QStringLiteral("refresh: no session");
        }
        if (marker->isLocked() || !vault->stored()) return QStringLiteral("signed out");
        // Catches a refresh that no step asked for, even when every request succeeded.
        if (refreshesSeen() != refreshesStarted)
            return QStringLiteral("%1 refreshes, %2 started").arg(refreshesSeen()).arg(refreshesStarted);
        return QString();
    }

    // The same object as `vault`, kept under its own type so that `writes` can be read.
    std::shared_ptr<CountingVault> counting = std::make_shared<CountingVault>();
    // Shared with the gateway's request function, which holds its own reference to the table.
    std::shared_ptr<QHash<QString, int>> answered = std::make_shared<QHash<QString, int>>();
    std::vector<Parked> parked;
    std::vector<QCoro::Task<void>> running;
};

// Each request starts in one stretch of the window's refreshes and is checked by the service in the
// same or a later one: before a refresh, after its rotation, after its tokens were stored, after its end.
TEST_F(RefreshInterleavingTest, RequestsAroundTheWindowsRefreshesNeverFail) {
    // Builds a script from the refresh steps and, for each request, the stretch it starts in and
    // the one it is checked in; stretch n lies before step n, counted from 0. Phases "RSE" with
    // turns {0,2} and {1,1} give "ARBbSaE". Starts are written before checks, so a request can do
    // both in one stretch.
    const auto scriptOf = [](const std::string& phases, const std::vector<std::array<int, 2>>& turns) {
        std::string script;
        for (std::size_t phase = 0; phase <= phases.size(); ++phase) {
            for (std::size_t i = 0; i < turns.size(); ++i)
                if (turns[i][0] == int(phase)) script += char('A' + i);
            for (std::size_t i = 0; i < turns.size(); ++i)
                if (turns[i][1] == int(phase)) script += char('a' + i);
            if (phase < phases.size()) script += phases[phase];
        }
        return script;
    };
    std::vector<std::string> scripts;
    // Two requests around one refresh, and one request around two refreshes in a row.
    for (const std::string phases : {"RSE", "RSERSE"}) {
        // There is one stretch more than steps. "RSE" has 4, which gives 4+3+2+1 = 10 start and
        // check pairs for a request and 10 * 10 = 100 scripts for two. "RSERSE" has 7, which gives
        // 28 scripts for its single request.
        const int last = int(phases.size());
        for (int s1 = 0; s1 <= last; ++s1)
            for (int p1 = s1; p1 <= last; ++p1) {
                if (phases.size() > 3) {
                    scripts.push_back(scriptOf(phases, {{s1, p1}}));
                    continue;
                }
                for (int s2 = 0; s2 <= last; ++s2)
                    for (int p2 = s2; p2 <= last; ++p2) scripts.push_back(scriptOf(phases, {{s1, p1}, {s2, p2}}));
            }
    }
    // Tokens that expired: a request's own refresh, the window's refresh joining it or following it.
    for (const std::string script :
         {"XAarSERa", "XAarJSE", "XABabrSE", "XAarSEaRSE", "XAarSERSEa", "XABarSERbSE", "XABarSEaRbSE", "RSXAaEar"})
        scripts.push_back(script);

    // The account is not signed in anew between scripts, so each one goes on with the tokens the
    // last one left.
    for (const auto& script : scripts) {
        SCOPED_TRACE(script);
        EXPECT_EQ(play(script), QString());
    }
}

TEST_F(AuthorisedRequestTest, SignOutOrSignInDuringARequestDiscardsItsAnswer) {
    service.delayNext(QStringLiteral("/sync/probe"), 300);
    auto running = probe();
    // The sign-out must come after the request has left; otherwise it would be refused unsent and
    // the discarding would not be tested.
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QStringLiteral("/sync/probe")) == 1; }));
    runTask(gateway->signOut());
    EXPECT_EQ(outcome(std::move(running)), QStringLiteral("unauthorized"));

    runTask(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    service.delayNext(QStringLiteral("/sync/probe"), 300);
    auto before = probe();
    // Two, because the log still holds the probe from the first half.
    ASSERT_TRUE(thxtest::waitUntil([&] { return service.count(QStringLiteral("/sync/probe")) == 2; }));
    runTask(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
    // The same credentials signed in again, yet the answer is dropped: a request belongs to the
    // sign-in it started under, not just to the account.
    EXPECT_EQ(outcome(std::move(before)), QStringLiteral("account_changed"));
}

TEST_F(AuthorisedRequestTest, WalletFormsOutsideDownloadAndUploadAreRefusedUnsent) {
    // For `body` and `range`, nullopt means not given. An empty body is a different case from a
    // missing one, and an upload refuses both.
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        std::optional<QByteArray> body;
        std::optional<QString> range;
    };
    // One byte over the limit; the upload test below sends exactly the limit and succeeds.
    const QByteArray tooLarge(kWalletSliceLimit + 1, 'x');
    const Case cases[] = {
        {"empty upload", "PUT", "/wallet/uploads/u1", QByteArray(), std::nullopt},
        {"upload over 1 MiB", "PUT", "/wallet/uploads/u1", tooLarge, std::nullopt},
        {"upload without body", "PUT", "/wallet/uploads/u1", std::nullopt, std::nullopt},
        {"download with body", "GET", "/wallet/files/f1", QByteArray("x"), std::nullopt},
        {"download from the upload path", "GET", "/wallet/uploads/u1", std::nullopt, std::nullopt},
        {"upload to the file path", "PUT", "/wallet/files/f1", QByteArray("x"), std::nullopt},
        {"other method", "POST", "/wallet/uploads/u1", QByteArray("x"), std::nullopt},
        {"escaping path", "GET", "/wallet/files/../limits", std::nullopt, std::nullopt},
        {"open range", "GET", "/wallet/files/f1", std::nullopt, QStringLiteral("bytes=0-")},
        {"two ranges", "GET", "/wallet/files/f1", std::nullopt, QStringLiteral("bytes=0-1,3-4")},
        {"suffix range", "GET", "/wallet/files/f1", std::nullopt, QStringLiteral("bytes=-5")},
        {"range with newline", "GET", "/wallet/files/f1", std::nullopt, QStringLiteral("bytes=0-1\n")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(gateway->walletBytes(owner, QString::fromLatin1(c.method), QString::fromLatin1(c.path),
                                               WalletRequestOptions{c.body, c.range})),
                  QStringLiteral("invalid_operation"))
            << c.name;
    }
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST_F(AuthorisedRequestTest, DownloadAndUploadSlices) {
    const WalletResponse download =
        runTask(gateway->walletBytes(owner, QStringLiteral("GET"), QStringLiteral("/wallet/files/f1"),
                                     WalletRequestOptions{std::nullopt, QStringLiteral("bytes=0-1048575")}));
    EXPECT_EQ(download.status, 206);
    EXPECT_EQ(download.bytes, fileSlice);
    // The complete set the caller may see, with names in lower case. X-Other is missing on
    // purpose.
    const QMap<QString, QString> expected{{QStringLiteral("content-range"), QStringLiteral("bytes 0-1048575/2000000")},
                                          {QStringLiteral("etag"), QStringLiteral("\"v1\"")},
                                          {QStringLiteral("content-type"), QStringLiteral("application/pdf")}};
    EXPECT_EQ(download.headers, expected);
    const HttpRequest& get = service.requests().last();
    EXPECT_EQ(get.header("range"), "bytes=0-1048575");
    // Sync requests ask for JSON here; a download sends no such header.
    EXPECT_FALSE(get.hasHeader("accept"));

    const QByteArray slice(kWalletSliceLimit, 'u');
    const WalletResponse upload = runTask(gateway->walletBytes(
        owner, QStringLiteral("PUT"), QStringLiteral("/wallet/uploads/u1"), WalletRequestOptions{slice, std::nullopt}));
    EXPECT_EQ(upload.status, 200);
    EXPECT_EQ(upload.headers.value(QStringLiteral("x-file-size")), QString::number(slice.size()));
    const HttpRequest& put = service.requests().last();
    EXPECT_EQ(put.body, slice);
    EXPECT_EQ(put.header("content-type"), "application/octet-stream");
    EXPECT_EQ(put.header("content-length"), QByteArray::number(slice.size()));
}

TEST_F(AuthorisedRequestTest, BinaryAnswersOtherThan200And206) {
    const auto get = [&] {
        return gateway->walletBytes(owner, QStringLiteral("GET"), QStringLiteral("/wallet/files/f1"));
    };
    // A `status` of 0 marks a failure that carries no HTTP status, as when a 200 answer is refused
    // for its size.
    struct Case {
        const char* name;
        HttpResponse response;
        const char* code;
        int status;
    };
    const Case cases[] = {
        {"wallet code", LocalService::error(409, QStringLiteral("upload_offset")), "upload_offset", 409},
        {"service code outside the wallet list", LocalService::error(409, QStringLiteral("invalid_cursor")),
         "account_unavailable", 409},
        {"html error body", HttpResponse::text(500, "<html>oops</html>", "text/html"), "account_unavailable", 500},
        {"redirect", HttpResponse::text(302, ""), "account_unavailable", 302},
        {"oversized body", HttpResponse::text(200, QByteArray(kWalletSliceLimit + 1, 'x')), "account_response_invalid",
         0},
    };
    for (const Case& c : cases) {
        service.failNext(QStringLiteral("/wallet/files/f1"), c.response);
        try {
            runTask(get());
            // Reached only when the request succeeds, which is wrong in every case of the table.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const AccountHttpException& e) {
            EXPECT_EQ(e.code(), QString::fromLatin1(c.code)) << c.name;
            EXPECT_EQ(e.status(), c.status) << c.name;
            EXPECT_EQ(e.path(), QStringLiteral("/wallet/files/f1")) << c.name;
        } catch (const DataValidationException& e) {
            EXPECT_EQ(e.code(), QString::fromLatin1(c.code)) << c.name;
            EXPECT_EQ(c.status, 0) << c.name;
        }
    }
    // A bare 401 counts as "unauthorized": one refresh and one repeat, then the failure.
    service.clearRequests();
    service.failNext(QStringLiteral("/wallet/files/f1"), HttpResponse::text(401, ""), 2);
    EXPECT_EQ(outcome(get()), QStringLiteral("unauthorized"));
    EXPECT_EQ(service.count(QStringLiteral("/auth/refresh")), 1);
    EXPECT_EQ(service.count(QStringLiteral("/wallet/files/f1")), 2);
}

TEST_F(AuthorisedRequestTest, BinaryTimeOutsBecomeNetworkError) {
    // All four limits are equal, so the result does not depend on which of them runs out first.
    gateway = makeGateway(TransportTimeouts{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                                            std::chrono::milliseconds(300), std::chrono::milliseconds(300)});
    HttpResponse slow = HttpResponse::text(206, "abc");
    // The head comes after 1000 ms, well past the 300 ms limits, so the request ends before any
    // part of the answer arrives.
    slow.headDelayMs = 1000;
    service.failNext(QStringLiteral("/wallet/files/f1"), slow);
    EXPECT_EQ(outcome(gateway->walletBytes(owner, QStringLiteral("GET"), QStringLiteral("/wallet/files/f1"))),
              QStringLiteral("network_error"));
}

}  // namespace
