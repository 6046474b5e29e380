// The loopback service's sync endpoints, driven over real HTTP by the client's
// own gateway, with the client's own batch, acknowledgement and pull staging
// on the other side: what the service answers must be what the client takes.

#include "sync_fixture.h"

#include "account/account_gateway.h"
#include "core/json.h"
#include "secure_store/session_vault.h"
#include "sync_endpoints.h"
#include "local_service.h"
#include "test_support.h"

#include <QUrl>

#include <memory>

namespace thxsync {
namespace {

using thalassix::NativeAccountGateway;
using thxservice::LocalService;
using thxservice::SyncEndpoints;
using thxtest::runTask;

constexpr const char* kEmail = "diver@example.org";
constexpr const char* kPassword = "correct horse battery";

// The code a request failed with, "ok" when it succeeded.
template <typename T>
std::string outcome(QCoro::Task<T> task) {
    // Other exceptions get a marked text instead of a bare code, so an unexpected kind of failure
    // cannot pass for the service code a test expects.
    try {
        runTask(std::move(task));
    } catch (const thalassix::DataValidationException& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        return std::string("<other: ") + e.what() + '>';
    }
    return "ok";
}

// Without a cursor the parameter is left out, which pulls from the beginning. Percent-encoding
// turns the colon of a cursor such as v1:5 into %3A.
QString pullPath(int limit, const QString& cursor = {}) {
    QString path = QStringLiteral("/sync/pull?protocol_version=3&limit=") + QString::number(limit);
    if (!cursor.isEmpty()) path += QStringLiteral("&cursor=") + QString::fromLatin1(QUrl::toPercentEncoding(cursor));
    return path;
}

// Puts a signed-in client and a running service in one process. A test changes the client through
// the fixture's save helpers, carries batches across with push and acknowledge, and looks at or
// disturbs the service side through endpoints.
class SyncServiceTest : public SyncFixture {
protected:
    void SetUp() override {
        SyncFixture::SetUp();
        ASSERT_TRUE(service.running());
        ASSERT_TRUE(folder.isValid());
        // The account has to exist before the sign-in below. The returned id is then used for the
        // binding, the gateway requests and the lookups in endpoints, so both sides speak of the
        // same account.
        user = service.addAccount(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword));
        gateway = std::make_unique<NativeAccountGateway>(
            NativeAccountGateway::Parts{vault, marker, thalassix::ServiceEndpoint{service.baseUrl()}, {}});
        runTask(gateway->signIn(QString::fromLatin1(kEmail), QString::fromLatin1(kPassword)));
        bind(user.toStdString());
    }

    Json call(const QString& method, const QString& path, std::optional<Json> body = std::nullopt) {
        return runTask(gateway->syncRequest(user, method, path, std::move(body)));
    }
    // Gives the error code instead of throwing, or "ok" when the request went through; the answer
    // itself is dropped.
    std::string failure(const QString& method, const QString& path, std::optional<Json> body = std::nullopt) {
        return outcome(gateway->syncRequest(user, method, path, std::move(body)));
    }
    Json push(const Json& batch) { return call(QStringLiteral("POST"), SyncEndpoints::kPushPath, batch); }

    // Taking a batch does not remove it: until acknowledge has run, another call hands out the
    // same operations again.
    Json nextBatch() {
        Json batch;
        syncOperation([&](SyncDatabase& s) { batch = s.batch(); });
        return batch;
    }
    // The answer has to be the one given for this batch, since results refer to operations by
    // their operation_id.
    void acknowledge(const Json& batch, const Json& answer) {
        syncOperation([&](SyncDatabase& s) { s.acknowledge(batch, answer); });
    }
    // Pushes the whole outbox as the sync run does.
    void pushAll() {
        // Each round takes one batch, and an empty one means success. The bound turns an operation
        // that never leaves the outbox into a failed test instead of an endless loop. FAIL returns
        // from this helper only, so the calling test still runs on.
        for (int i = 0; i < 20; ++i) {
            const Json batch = nextBatch();
            if (batch["operations"].empty()) return;
            acknowledge(batch, push(batch));
        }
        FAIL() << "the outbox did not empty";
    }
    void editDive(const std::string& id, const std::string& title) {
        Json input = dive(title);
        // Keeping the id makes the save an update of the existing dive; the other fields come from
        // dive() again.
        input["id"] = id;
        saveDive(input);
    }

    // Declaration order matters here: endpoints is built on service, and members are destroyed in
    // reverse, so the gateway goes before the vault, marker and service it was given.
    LocalService service;
    SyncEndpoints endpoints{service};
    QTemporaryDir folder;
    std::shared_ptr<platform::MemoryVault> vault = std::make_shared<platform::MemoryVault>();
    // The lambda asks for the folder path when it is called, not when the marker is built, and it
    // captures the fixture, so the marker must not be used after the fixture is gone.
    std::shared_ptr<thalassix::FileLogoutMarker> marker = std::make_shared<thalassix::FileLogoutMarker>(
        QStringLiteral("windows"), [this] { return folder.path() + QStringLiteral("/support"); });
    // Stays null until SetUp, because it needs the base URL of the running service.
    std::unique_ptr<NativeAccountGateway> gateway;
    QString user;
};

// Walks one batch through a lost answer, a resend and the acknowledgement, then sends an edit on
// top. The operation ids are what let the service recognise the resend.
TEST_F(SyncServiceTest, APushCutOffMidAnswerIsStoredAndItsResendAnsweredAgainWithoutASecondWrite) {
    const std::string id = saveDive(dive("One"));
    saveDive(dive("Two"));
    const Json sent = nextBatch();
    const std::size_t operations = sent["operations"].size();
    ASSERT_GE(operations, 3u);  // the basic profile travels with the dives that use it

    // The service handles this request fully and only its answer is broken off, so the client sees
    // a network error although every operation is already written.
    endpoints.cutNext(SyncEndpoints::kPushPath);
    EXPECT_EQ(failure(QStringLiteral("POST"), SyncEndpoints::kPushPath, sent), "network_error");
    EXPECT_EQ(endpoints.writes(user), static_cast<int>(operations));

    // The operations are still in flight and go out again with the same ids.
    const Json resent = nextBatch();
    ASSERT_EQ(resent["operations"], sent["operations"]);
    const Json answer = push(resent);
    EXPECT_EQ(endpoints.writes(user), static_cast<int>(operations));
    // A third push of the same batch must give the identical answer, with the revisions and
    // sequences of the first write.
    EXPECT_EQ(push(resent), answer);
    ASSERT_EQ(answer["results"].size(), operations);
    for (std::size_t i = 0; i < operations; ++i) {
        const Json& result = answer["results"][i];
        EXPECT_EQ(result["operation_id"], sent["operations"][i]["operation_id"]);
        EXPECT_EQ(result["status"], "accepted");
        // value() with a null default makes a missing field fail the comparison; operator[] on a
        // const object requires the key to exist.
        EXPECT_EQ(result.value("revision", Json()), 1);
        // The account is new, so sequences start at 1: three operations get 1, 2 and 3, in the
        // order they were sent.
        EXPECT_EQ(result.value("sequence", Json()), static_cast<std::int64_t>(i + 1));
    }
    acknowledge(resent, answer);
    EXPECT_EQ(syncObject("dive", id)["server_revision"], 1);
    EXPECT_EQ(syncObject("dive", id)["dirty"], 0);
    EXPECT_EQ(count("sync_outbox"), 0);
    EXPECT_EQ(endpoints.record(user, "dive", id)->at("payload")["row"]["title"], "One");

    // The next change rests on revision 1 and becomes revision 2 at the next sequence.
    editDive(id, "One, edited");
    const Json edit = nextBatch();
    const Json editAnswer = push(edit);
    EXPECT_EQ(editAnswer["results"][0]["revision"], 2);
    // After a first batch of three operations, the edit gets sequence 4. The earlier resends used
    // up no sequence numbers.
    EXPECT_EQ(editAnswer["results"][0]["sequence"], static_cast<std::int64_t>(operations + 1));
    acknowledge(edit, editAnswer);
    EXPECT_EQ(syncObject("dive", id)["server_revision"], 2);
    EXPECT_EQ(endpoints.sequence(user), static_cast<std::int64_t>(operations + 1));
}

// Mixes a conflict and a rejection in one batch, then sends two handmade operations that the
// client would not have produced at this point.
TEST_F(SyncServiceTest, ConflictsAndRejectionsComeBackInOrderAndTheClientTakesThem) {
    const std::string contested = saveDive(dive("Ours"));
    pushAll();
    // Another device changed the dive meanwhile.
    Json theirs = endpoints.record(user, "dive", contested)->at("payload");
    theirs["row"]["title"] = "Theirs";
    // Raises the service's copy to revision 2 while the client still rests on revision 1, which
    // makes the client's next edit a conflict.
    const Json serviceRecord = endpoints.writeRecord(user, "dive", contested, theirs);
    // Read after the write from the other side, so the later comparisons cover only what the
    // client's pushes do.
    const int writes = endpoints.writes(user);

    editDive(contested, "Ours, edited");
    const std::string refused = saveDive(dive("Refused"));
    // Must be set before the push, as the refusal is decided while the batch is handled.
    endpoints.rejectObject(refused, QStringLiteral("invalid_dive_date"));
    const Json sent = nextBatch();
    const Json answer = push(sent);
    ASSERT_EQ(answer["results"].size(), sent["operations"].size());
    // Results are matched by position. Other objects that travel in the batch are checked for
    // their operation_id only.
    for (std::size_t i = 0; i < sent["operations"].size(); ++i) {
        const Json& result = answer["results"][i];
        ASSERT_EQ(result["operation_id"], sent["operations"][i]["operation_id"]);
        const std::string objectId = sent["operations"][i]["object_id"].get<std::string>();
        if (objectId == contested) {
            EXPECT_EQ(result["status"], "conflict");
            EXPECT_EQ(result.value("current", Json()), serviceRecord);
        } else if (objectId == refused) {
            EXPECT_EQ(result["status"], "rejected");
            EXPECT_EQ(result.value("error", Json()), "invalid_dive_date");
        }
    }
    EXPECT_EQ(endpoints.writes(user), writes);
    acknowledge(sent, answer);
    // The acknowledged conflict moves server_revision from 1 to 2, the revision of the record that
    // came back, and keeps the conflict with the object. The rejected dive stays in the outbox
    // with its error.
    EXPECT_EQ(syncObject("dive", contested)["server_revision"], 2);
    EXPECT_FALSE(syncObject("dive", contested)["conflict"].is_null());
    EXPECT_EQ(outbox(refused)[0]["error"], "invalid_dive_date");

    // An operation that rests on a revision of an object the service never had is a
    // conflict with an empty record; one without payload is rejected.
    Json unknown = sent["operations"][0];
    // Needs a fresh id, because a known operation_id would be answered with its earlier result
    // instead of being judged anew.
    unknown["operation_id"] = thalassix::newUuid();
    unknown["object_id"] = thalassix::newUuid();
    unknown["base_revision"] = 3;
    // Keeps the unknown object and base revision 3, so its rejection shows that a missing payload
    // counts before the revision conflict.
    Json malformed = unknown;
    malformed["operation_id"] = thalassix::newUuid();
    malformed.erase("payload");
    const Json results = push(Json{
        {"protocol_version", 3}, {"device_id", "d"}, {"operations", Json::array({unknown, malformed})}})["results"];
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["status"], "conflict");
    const Json empty = results[0]["current"];
    EXPECT_EQ(empty["revision"], 0);
    EXPECT_EQ(empty["sequence"], 0);
    // Runs the client's own check over the empty record: revision 0 and sequence 0 have to be
    // acceptable to it, and the object id must survive.
    EXPECT_EQ(sync().validateRecord(empty, true)["object_id"], unknown["object_id"]);
    EXPECT_EQ(results[1]["status"], "rejected");
    EXPECT_EQ(results[1]["error"], "invalid_payload");
    EXPECT_EQ(endpoints.writes(user), writes);
}

// Pulls in pages of two and follows next_cursor, staging each page on the client before asking for
// the next.
TEST_F(SyncServiceTest, PullPagesFollowTheCursorAndTheClientStagesAndAppliesThem) {
    const std::string rewritten = saveDive(dive("First"));
    for (const char* title : {"Second", "Third", "Fourth"}) saveDive(dive(title));
    pushAll();
    Json theirs = endpoints.record(user, "dive", rewritten)->at("payload");
    theirs["row"]["title"] = "First, from elsewhere";
    // The rewrite gives the first dive the newest sequence and leaves a gap where its old one was.
    // Cursors therefore have to follow sequences, not positions in the list.
    endpoints.writeRecord(user, "dive", rewritten, theirs);
    const Json expected = endpoints.records(user);
    ASSERT_GE(expected.size(), 5u);

    // A pull runs in a fixed order: beginPull, one stage per page, then finishPull with the last
    // cursor.
    syncOperation([](SyncDatabase& s) { s.beginPull(); });
    Json pulled = Json::array();
    QString cursor;
    bool more = true;
    for (int request = 0; more && request < 50; ++request) {
        const Json page = call(QStringLiteral("GET"), pullPath(2, cursor));
        syncOperation([&](SyncDatabase& s) { s.stage(page); });
        more = page["has_more"].get<bool>();
        // Full pages hold two changes and the last holds the rest: five records give 2, 2 and
        // (5-1)%2+1 = 1, six give 2, 2 and (6-1)%2+1 = 2. Subtracting first keeps an even count
        // from expecting an empty last page.
        ASSERT_EQ(page["changes"].size(), more ? 2u : (expected.size() - 1) % 2 + 1);
        for (const Json& change : page["changes"]) pulled.push_back(change);
        // Compares with the last change received so far, which is why the page is appended to
        // pulled first.
        EXPECT_EQ(page["next_cursor"],
                  SyncEndpoints::cursorAt(pulled.back()["sequence"].get<std::int64_t>()).toStdString());
        cursor = QString::fromStdString(page["next_cursor"].get<std::string>());
    }
    // Every object once, with its latest write, in sequence order: the rewritten dive comes last.
    EXPECT_EQ(pulled, expected);
    EXPECT_EQ(pulled.back()["object_id"], rewritten);
    EXPECT_EQ(pulled.back()["revision"], 2);

    syncOperation([&](SyncDatabase& s) { s.finishPull(cursor.toStdString()); });
    EXPECT_EQ(db().scalar("SELECT title FROM dives WHERE id=?", Json::array({rewritten})), "First, from elsewhere");
    EXPECT_EQ(syncObject("dive", rewritten)["server_revision"], 2);

    // Nothing new: an empty last page that keeps the cursor.
    const Json quiet = call(QStringLiteral("GET"), pullPath(100, cursor));
    EXPECT_EQ(quiet["changes"], Json::array());
    EXPECT_EQ(quiet["has_more"], false);
    EXPECT_EQ(quiet["next_cursor"], cursor.toStdString());
    // From the beginning, one page holds everything.
    EXPECT_EQ(call(QStringLiteral("GET"), pullPath(100))["changes"], expected);
}

TEST_F(SyncServiceTest, RefusalsUseTheServiceCodesAndFaultsWriteNothing) {
    const std::string id = saveDive(dive());
    pushAll();
    const std::int64_t last = endpoints.sequence(user);
    const QString get = QStringLiteral("GET");
    struct Case {
        QString path;
        const char* code;
    };
    // A cursor at last + 1 is well formed but lies beyond the newest sequence, so it is refused,
    // while one at last passes below. Limits of 0 and 101 fall just outside the accepted range;
    // 100 is accepted.
    const Case cases[] = {
        {pullPath(100, QStringLiteral("garbage")), "invalid_cursor"},
        {pullPath(100, SyncEndpoints::cursorAt(last + 1)), "invalid_cursor"},
        {pullPath(100, QStringLiteral("v1:")), "invalid_cursor"},
        {pullPath(100, QStringLiteral("v1:-1")), "invalid_cursor"},
        {pullPath(0), "invalid_input"},
        {pullPath(101), "invalid_input"},
        {QStringLiteral("/sync/pull?protocol_version=2"), "unsupported_protocol"},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(get, c.path), c.code) << c.path.toStdString();

    // The switches: an invalid cursor once, then the same request passes; a 500 changes nothing.
    const QString valid = pullPath(100, SyncEndpoints::cursorAt(last));
    // The switch works once: the first request uses it up, and the identical second one succeeds.
    endpoints.invalidCursorNext();
    EXPECT_EQ(failure(get, valid), "invalid_cursor");
    EXPECT_EQ(failure(get, valid), "ok");
    endpoints.failNext(SyncEndpoints::kPullPath);
    EXPECT_EQ(failure(get, valid), "account_unavailable");

    // pushAll left the outbox empty, so an edit is needed to get a batch with an operation in it.
    editDive(id, "Changed");
    const Json batch = nextBatch();
    endpoints.failNext(SyncEndpoints::kPushPath);
    EXPECT_EQ(failure(QStringLiteral("POST"), SyncEndpoints::kPushPath, batch), "account_unavailable");
    EXPECT_EQ(endpoints.sequence(user), last);
    // Without an operation_id there is nothing to tie a result to, so the whole request fails. A
    // missing payload, by contrast, is rejected for its own operation inside a normal answer.
    Json noId = batch;
    noId["operations"][0].erase("operation_id");
    EXPECT_EQ(failure(QStringLiteral("POST"), SyncEndpoints::kPushPath, noId), "invalid_payload");
    EXPECT_EQ(endpoints.sequence(user), last);

    // Without a valid token every endpoint refuses; another account sees none of these records.
    const thalassix::ServiceEndpoint endpoint{service.baseUrl()};
    // These requests go around the gateway, which would send the token of the signed-in session.
    for (const QString& path : {pullPath(100), SyncEndpoints::kLimitsPath})
        EXPECT_EQ(outcome(thalassix::serviceRequest(endpoint, get, path, std::nullopt, QStringLiteral("stale"))),
                  "unauthorized");
    EXPECT_EQ(outcome(thalassix::serviceRequest(endpoint, QStringLiteral("POST"), SyncEndpoints::kPushPath, batch,
                                                QStringLiteral("stale"))),
              "unauthorized");
    const QString other = service.addAccount(QStringLiteral("other@example.org"), QString::fromLatin1(kPassword));
    // Issued directly by the service, since the fixture's gateway is signed in as the first
    // account.
    const QString token = QString::fromStdString(service.issueTokens(other)["access_token"].get<std::string>());
    const Json empty = runTask(thalassix::serviceRequest(endpoint, get, pullPath(100), std::nullopt, token));
    EXPECT_EQ(empty["changes"], Json::array());
    // An account without records still gets a usable cursor, the one for sequence 0.
    EXPECT_EQ(empty["next_cursor"], SyncEndpoints::cursorAt(0).toStdString());
}

TEST_F(SyncServiceTest, WalletLimitsAreAnsweredAsIntegersAndCanBeSet) {
    const Json defaults = call(QStringLiteral("GET"), SyncEndpoints::kLimitsPath);
    // Only the type of the defaults is checked, not their size. A value written as a float, such
    // as 5000.0, would fail.
    for (const char* key : {"account_bytes", "reserved_bytes", "file_bytes", "chunk_bytes"})
        EXPECT_TRUE(defaults[key].is_number_integer()) << key;
    const Json limits{{"account_bytes", 5000}, {"reserved_bytes", 1200}, {"file_bytes", 800}, {"chunk_bytes", 100}};
    endpoints.setLimits(limits);
    // Compares the whole object, so an additional key in the answer would fail as well as a wrong
    // number.
    EXPECT_EQ(call(QStringLiteral("GET"), SyncEndpoints::kLimitsPath), limits);
}

}  // namespace
}  // namespace thxsync
