// The pending social change: the rules of an intent, and the store's one row
// per owner in the logbook, which outlives the process that wrote it.

#include "social/social_pending.h"

#include "../rule_code.h"
#include "social_test_support.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace thxsocial {
namespace {

using thalassix::SocialIntent;
using thalassix::SqliteSocialPendingStore;
using thxtest::codeOf;
using thxtest::runTask;

// Checks social changes at two levels: the rules an intent must satisfy, and the SQLite store that
// keeps one pending intent for its owner. Intents come either from SocialIntent::create, with a
// fresh id, or from intentOf, which fills the fields by hand so that a test can break a single
// rule. The store tests share a temporary logbook stamped with kOwner, and the store compares its
// owner with that stamp before it works. An intent is reserved, read back and removed by its
// operation id, and a second reserve is refused until that removal. Failures are compared by their
// code strings.
constexpr const char* kPeer = "0b9d7c2e-8f1a-4c3b-9d5e-6f7a8b9c0d1e";
const QString kPeerRoute = QStringLiteral("/social/relationships/") + QString::fromLatin1(kPeer);

// An intent with the given parts and a body that matches its id.
SocialIntent intentOf(const QString& method, const QString& route, const std::string& extra = "") {
    // The fields are set directly instead of through create, so nothing is checked here and a test
    // can build an intent that validate must refuse. The fixed id keeps the body length
    // predictable. `extra` lands before the closing brace, so it has to bring its own leading
    // comma.
    SocialIntent intent;
    intent.operationId = QStringLiteral("3f2b8c1d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    intent.method = method;
    intent.route = route;
    intent.bodyJson = "{\"operation_id\":\"" + intent.operationId.toStdString() + "\"" + extra + "}";
    return intent;
}

TEST(SocialIntent, CreatePutsAFreshOperationIdInFrontOfTheBody) {
    // The expected text below has revision before note, so the body must keep the caller's key
    // order, with the operation id first. It also needs the umlaut written as plain UTF-8 rather
    // than as an escape.
    const SocialIntent intent = SocialIntent::create(QStringLiteral("POST"), kPeerRoute + QStringLiteral("/accept"),
                                                     Json{{"revision", 3}, {"note", "ä"}});
    EXPECT_TRUE(thalassix::isValidUuid(intent.operationId));
    EXPECT_EQ(intent.operationId, intent.operationId.toLower());
    EXPECT_EQ(intent.bodyJson,
              "{\"operation_id\":\"" + intent.operationId.toStdString() + "\",\"revision\":3,\"note\":\"ä\"}");
    EXPECT_EQ(intent.body()["revision"], 3);
    // Encoding and decoding must give back an equal intent, body text included, because a resend
    // relies on the same bytes.
    EXPECT_EQ(SocialIntent::decode(intent.encode()), intent);
    // Equal arguments still give different ids, so two separate requests are never taken for one
    // operation.
    EXPECT_NE(SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile")).operationId,
              SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile")).operationId);
    // The id belongs to create alone: a caller's body that already has an operation_id is refused,
    // not overwritten.
    EXPECT_EQ(
        codeOf([] {
            SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"), Json{{"operation_id", "x"}});
        }),
        "invalid_operation");
    // An array has no keys to put the id in front of, so a body that is not an object is refused.
    EXPECT_EQ(
        codeOf([] { SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"), Json::array()); }),
        "invalid_operation");
}

TEST(SocialIntent, ValidateAcceptsOnlyTheKnownMethodAndRoutePairsAndBodies) {
    // The same share route is used with three methods below: POST and DELETE pass and PUT fails,
    // which shows that method and route are judged as a pair.
    const QString share = QStringLiteral("/social/shares/") + QString::fromLatin1(kPeer);
    // The padding makes the body exactly 8192 bytes: everything around the x's takes 62.
    const std::string fits = ",\"p\":\"" + std::string(8192 - 62, 'x') + "\"";
    // Guards the arithmetic: the bare body is 55 bytes and the wrapping of p adds 7, which gives
    // the 62. If the id or the wrapping changed length, the two size cases would no longer sit on
    // either side of the limit.
    ASSERT_EQ(intentOf("PUT", "/social/profile", fits).bodyJson.size(), 8192u);
    // An empty code means validate accepted the intent. The upper-case row restores the lower-case
    // prefix after toUpper, so only the peer id differs from a valid route. The trailing slash and
    // newline rows show that the whole route must match, not just its beginning.
    struct Case {
        SocialIntent intent;
        const char* code;
    } cases[] = {
        {intentOf("PUT", "/social/profile"), ""},
        {intentOf("POST", kPeerRoute + "/invite"), ""},
        {intentOf("POST", kPeerRoute + "/unblock"), ""},
        {intentOf("POST", share), ""},
        {intentOf("DELETE", share), ""},
        {intentOf("PUT", "/social/profile", fits), ""},
        {intentOf("PUT", "/social/profile", fits + " "), "invalid_operation"},  // 8193 bytes
        {intentOf("POST", kPeerRoute.toUpper().replace("/SOCIAL/RELATIONSHIPS/", "/social/relationships/") + "/invite"),
         "invalid_operation"},
        {intentOf("POST", kPeerRoute + "/invite/"), "invalid_operation"},
        {intentOf("POST", kPeerRoute + "/invite\n"), "invalid_operation"},
        {intentOf("POST", kPeerRoute + "/befriend"), "invalid_operation"},
        {intentOf("DELETE", kPeerRoute + "/remove"), "invalid_operation"},
        {intentOf("PUT", share), "invalid_operation"},
        {intentOf("POST", "/social/profile"), "invalid_operation"},
        {intentOf("GET", "/social/profile"), "invalid_operation"},
        {intentOf("POST", "/sync/push"), "invalid_operation"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(codeOf([&] { c.intent.validate(); }), c.code)
            << c.intent.method.toStdString() << ' ' << c.intent.route.toStdString();

    // Four bodies or ids that break the tie between them: an id that is no UUID, a valid UUID in
    // the body that differs from operationId, JSON that is not an object, and JSON that stops
    // early. The route and method stay valid, so neither can cause the refusal.
    SocialIntent badId = intentOf("PUT", "/social/profile");
    badId.operationId = QStringLiteral("not-a-uuid");
    SocialIntent otherBodyId = intentOf("PUT", "/social/profile");
    otherBodyId.bodyJson = "{\"operation_id\":\"" + std::string(kPeer) + "\"}";
    SocialIntent notObject = intentOf("PUT", "/social/profile");
    notObject.bodyJson = "[1]";
    SocialIntent malformed = intentOf("PUT", "/social/profile");
    malformed.bodyJson = "{\"operation_id\":";
    for (const SocialIntent& broken : {badId, otherBodyId, notObject, malformed})
        EXPECT_EQ(codeOf([&] { broken.validate(); }), "invalid_operation") << broken.bodyJson;
    // Decoding reports missing or wrongly typed fields with the same code as a broken rule, so
    // callers handle one failure only.
    EXPECT_EQ(codeOf([] { SocialIntent::decode(Json{{"operation_id", 1}}); }), "invalid_operation");
    EXPECT_EQ(codeOf([] { SocialIntent::decode(Json::array()); }), "invalid_operation");
}

// Gives each test its own logbook in a temporary directory, stamped with kOwner. The pending table
// is not created here; the store does that on its first permitted use, which the tests rely on.
class SocialPendingStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        path = dir.filePath(QStringLiteral("logbook.sqlite"));
        createLogbook(path, kOwner);
    }
    // Each call builds a new store over the same file, so state seen through two of them must have
    // come from the database.
    SqliteSocialPendingStore store() const { return SqliteSocialPendingStore(path, QString::fromLatin1(kOwner)); }
    // Yields 1 once the pending table exists and 0 before, read over a separate connection so that
    // the store itself is not involved.
    std::int64_t tables() {
        thalassix::sql::Database db(path);
        return db.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name='social_pending_intent'").get<std::int64_t>();
    }

    QTemporaryDir dir;
    QString path;
};

TEST_F(SocialPendingStoreTest, OneIntentPerOwnerSurvivesReopeningAndGoesOnlyByItsOperationId) {
    const SocialIntent intent = SocialIntent::create(QStringLiteral("POST"), kPeerRoute + QStringLiteral("/invite"));
    {
        // The inner scope destroys the writer before the reader is built, so nothing held in
        // memory can carry the intent across.
        SqliteSocialPendingStore writer = store();
        EXPECT_FALSE(runTask(writer.read()).has_value());
        runTask(writer.reserve(intent));
    }
    // A new store over the same file, as after a restart.
    SqliteSocialPendingStore reader = store();
    EXPECT_EQ(runTask(reader.read()), intent);
    const SocialIntent second =
        SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"), Json{{"display_name", "Ana"}});
    // The slot is taken, so reserve refuses the second intent and leaves the first one in place.
    EXPECT_EQ(outcome(reader.reserve(second)), "social_operation_pending");
    // Removing an id that is not the stored one succeeds without effect; a late removal for
    // another operation cannot drop the pending change.
    runTask(reader.remove(second.operationId));
    EXPECT_EQ(runTask(reader.read()), intent);
    runTask(reader.remove(intent.operationId));
    EXPECT_FALSE(runTask(reader.read()).has_value());
    runTask(reader.reserve(second));
    EXPECT_EQ(runTask(reader.read()), second);

    // Another owner's store over the same file sees nothing of it and writes nothing.
    createLogbook(dir.filePath(QStringLiteral("other.sqlite")), kOtherOwner);
    // This store's owner matches the stamp in other.sqlite, so the read is permitted and finds no
    // row.
    SqliteSocialPendingStore other(dir.filePath(QStringLiteral("other.sqlite")), QString::fromLatin1(kOtherOwner));
    EXPECT_FALSE(runTask(other.read()).has_value());
}

TEST_F(SocialPendingStoreTest, AWrongOwnerOrAMissingFileIsRefusedWithoutTouchingAnything) {
    SqliteSocialPendingStore wrong(path, QString::fromLatin1(kOtherOwner));
    const SocialIntent intent =
        SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"), Json{{"display_name", "Ana"}});
    EXPECT_EQ(outcome(wrong.read()), "invalid_account_binding");
    EXPECT_EQ(outcome(wrong.reserve(intent)), "invalid_account_binding");
    EXPECT_EQ(outcome(wrong.remove(intent.operationId)), "invalid_account_binding");
    // The owner check comes before the table is created: three refused calls have left the schema
    // as it was.
    EXPECT_EQ(tables(), 0);

    const QString missing = dir.filePath(QStringLiteral("missing.sqlite"));
    EXPECT_EQ(outcome(SqliteSocialPendingStore(missing, QString::fromLatin1(kOwner)).read()),
              "invalid_account_binding");
    // Opening a SQLite database can create the file, so the store has to notice the missing
    // logbook before that happens.
    EXPECT_FALSE(QFile::exists(missing));
    EXPECT_EQ(outcome(thalassix::socialPendingOperation(path, QString::fromLatin1(kOwner), "drop")),
              "invalid_operation");
    // An encoded intent that breaks a rule is not stored.
    Json broken = intent.encode();
    // Starts from a valid encoded intent and adds one trailing slash, so the route is the only
    // reason for the refusal.
    broken["route"] = "/social/profile/";
    EXPECT_EQ(outcome(thalassix::socialPendingOperation(path, QString::fromLatin1(kOwner), "reserve", broken)),
              "invalid_operation");
    EXPECT_FALSE(runTask(store().read()).has_value());
}

TEST_F(SocialPendingStoreTest, AStoredRowThatNoLongerValidatesIsReportedOnceAndRemoved) {
    SqliteSocialPendingStore pending = store();
    EXPECT_FALSE(runTask(pending.read()).has_value());  // creates the table
    // Inserts straight into the table, past the validation in reserve, which is the only way here
    // to get a broken row stored. The table must already exist, hence the read before it.
    const auto plant = [&](const Json& row) {
        thalassix::sql::Database db(path);
        db.execute("INSERT INTO social_pending_intent VALUES(?,?,?,?,?)", row);
    };
    const std::string id = "3f2b8c1d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string body = "{\"operation_id\":\"" + id + "\"}";
    // Written by another version: a route this one does not know.
    plant(Json::array({kOwner, id, "POST", "/social/relationships/" + std::string(kPeer) + "/poke", body}));
    // The read that meets the broken row both reports it and deletes it, so the next read finds an
    // empty slot instead of failing forever.
    EXPECT_EQ(outcome(pending.read()), "invalid_operation");
    EXPECT_FALSE(runTask(pending.read()).has_value());

    // Met first by a new change: that change is not stored, the broken row goes.
    plant(Json::array({kOwner, id, "PUT", "/social/profile", 5}));
    const SocialIntent next =
        SocialIntent::create(QStringLiteral("PUT"), QStringLiteral("/social/profile"), Json{{"display_name", "Ana"}});
    // The code is that of the broken row, not social_operation_pending, and the new intent is not
    // stored by this call. The identical call after it succeeds because the slot has been cleared.
    EXPECT_EQ(outcome(pending.reserve(next)), "invalid_operation");
    runTask(pending.reserve(next));
    EXPECT_EQ(runTask(pending.read()), next);
}

}  // namespace
}  // namespace thxsocial
