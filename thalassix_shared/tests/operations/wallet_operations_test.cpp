/*
 * Drives walletRepositoryOperation against a real logbook file in a temporary directory. Tests
 * pass an operation name and JSON arguments through run(), which waits for the task and gives its
 * answer, or through failure(), which turns the exception into a short code. Other helpers open
 * the same file directly, to compare stored rows before and after a refused call or to plant rows
 * that the wallet operations then read. The owner stamped during setup has to match the one passed
 * with an operation, or the operation is refused.
 */
#include "operations/wallet_operations.h"

#include "../wallet/wallet_fixtures.h"
#include "core/errors.h"
#include "core/fingerprint.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "test_support.h"
#include "wallet/attachment_checks.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <functional>
#include <mutex>

using namespace thalassix;
using namespace wallettest;

// In a unity batch the file shares one translation unit with its neighbours: its own names stay in here.
namespace wallet_operations_test {
namespace {

const std::string kOwner = "6f1c2a34-8b7d-4e21-9a0f-3c5d7e9b1a24";
const std::string kOtherOwner = "0b9e8d7c-6a5f-4e3d-8c2b-1a0f9e8d7c6b";

class WalletOperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        path_ = dir_.filePath("logbook.sqlite");
        // Stamping also creates the file, so the first operation already finds a logbook with an
        // owner.
        stamp(kOwner);
    }

    // The CHECK on slot allows a single row, so stamping again replaces the owner. An empty string
    // removes the row but keeps the table, which gives a logbook that belongs to nobody.
    void stamp(const std::string& owner) {
        sql::Database db(path_);
        db.exec(
            "CREATE TABLE IF NOT EXISTS local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), "
            "owner_id TEXT NOT NULL UNIQUE)");
        if (owner.empty())
            db.exec("DELETE FROM local_identity");
        else
            db.execute("INSERT OR REPLACE INTO local_identity VALUES(1,?)", Json::array({owner}));
    }

    // A failure of the task comes out of this call as an exception, which failure() relies on. The
    // owner defaults to the stamped one; passing another plays a different account.
    Json run(const std::string& operation, const Json& arguments = Json::object(), const std::string& owner = kOwner) {
        return thxtest::runTask(walletRepositoryOperation(path_, owner, operation, arguments));
    }

    // The code of a coded failure, "format" for a format error, "" on success.
    std::string failure(const std::string& operation, const Json& arguments = Json::object(),
                        const std::string& owner = kOwner) {
        // Exceptions of other kinds are not caught, so they fail the test instead of passing for
        // an expected code.
        try {
            run(operation, arguments, owner);
        } catch (const CodedError& e) {
            return e.code().toStdString();
        } catch (const FormatError&) {
            return "format";
        }
        return "";
    }

    // A table name cannot be bound as a parameter, so it is joined into the text; callers pass
    // fixed names. The order by id makes two readings comparable as whole values.
    Json table(const char* name) {
        sql::Database db(path_);
        return db.query(std::string("SELECT * FROM ") + name + " ORDER BY id");
    }
    void sql(const std::string& statement, const Json& params = Json::array()) {
        sql::Database db(path_);
        db.execute(statement, params);
    }

    static Json card(const std::string& title) { return Json{{"organization", "PADI"}, {"title", title}}; }
    static std::string idOf(const Json& snapshot, const char* list, size_t index = 0) {
        return snapshot[list][index]["id"].get<std::string>();
    }

    QTemporaryDir dir_;
    QString path_;
};

TEST_F(WalletOperationsTest, EveryOperationRunsInAWorkerOnTheLogbookFile) {
    // Reading a logbook that never held a certification gives empty lists and not an error.
    EXPECT_EQ(run("read"), (Json{{"certifications", Json::array()}, {"attachments", Json::array()}}));

    Json snap = run("certificate", card("Open Water Diver"));
    ASSERT_EQ(snap["certifications"].size(), 1u);
    const std::string cert = idOf(snap, "certifications");

    snap =
        run("attachment",
            {{"certificate_id", cert}, {"original_name", "front.png"}, {"bytes", jsonBytes(png())}, {"role", "front"}});
    const std::string front = idOf(snap, "attachments");
    // Nothing asked for a cover: the first front image became it by itself.
    EXPECT_EQ(snap["certifications"][0]["cover_attachment_id"], front);
    EXPECT_EQ(snap["attachments"][0]["local_available"], true);
    EXPECT_EQ(snap["attachments"][0]["online_available"], false);
    snap = run(
        "attachment",
        {{"certificate_id", cert}, {"original_name", "card.pdf"}, {"bytes", jsonBytes(pdf())}, {"role", "document"}});
    // The second attachment follows the first in the snapshot, hence index 1.
    const std::string doc = snap["attachments"][1]["id"].get<std::string>();

    snap = run("attachment_update", {{"id", doc}, {"role", "other"}, {"sort_order", 7}});
    EXPECT_EQ(snap["attachments"][1]["role"], "other");
    EXPECT_EQ(snap["attachments"][1]["sort_order"], 7);
    // The given list decides the order, so the document comes first even though it just got sort
    // order 7.
    snap = run("attachment_order", {{"certificate_id", cert}, {"ids", {doc, front}}});
    EXPECT_EQ(idOf(snap, "attachments"), doc);
    // An explicit null takes the cover away; the attachment itself stays and can be chosen again
    // below.
    snap = run("cover", {{"certificate_id", cert}, {"attachment_id", nullptr}});
    EXPECT_TRUE(snap["certifications"][0]["cover_attachment_id"].is_null());
    snap = run("cover", {{"certificate_id", cert}, {"attachment_id", front}});
    EXPECT_EQ(snap["certifications"][0]["cover_attachment_id"], front);

    EXPECT_EQ(bytesOf(run("file", {{"id", front}})), png());
    const Json backup = run("backup");
    // The backup is JSON text inside a JSON string, so it has to be parsed once more to look into
    // it.
    ASSERT_TRUE(backup.is_string());
    EXPECT_EQ(parseJson(backup.get<std::string>())["format"], "Thalassix-Brevets");
    // Kept for the restore below, which must bring back this exact state.
    const Json beforeRemoval = run("read");

    snap = run("remove_attachment", {{"id", doc}});
    EXPECT_EQ(snap["attachments"].size(), 1u);
    EXPECT_EQ(failure("file", {{"id", doc}}), "not_found");
    snap = run("remove_certificate", {{"id", cert}});
    EXPECT_EQ(snap["certifications"].size(), 0u);

    // Equality with the earlier snapshot means that ids, order, roles and the chosen cover all
    // return, not just the number of records.
    EXPECT_EQ(run("restore", {{"bundle", backup}}), beforeRemoval);
    // Backing up the restored wallet gives the identical text, so a round trip loses and adds
    // nothing.
    EXPECT_EQ(run("backup"), backup);
}

TEST_F(WalletOperationsTest, ExpectedBaseGuardsTheCertificationItNames) {
    // A new certification's base is that of no record at all.
    const Json none = editFingerprint(Json::object(), "certificate", std::nullopt);
    Json snap = run("certificate", {{"organization", "PADI"}, {"title", "Nitrox"}, {"_expected_base", none}});
    const std::string cert = idOf(snap, "certifications");
    // Taken before the attachment is added. It is still valid for that call and outdated right
    // after it.
    const std::string stale = editFingerprint(snap, "certificate", cert);

    // A change since then (here an attachment) moves the fingerprint on.
    snap = run("attachment", {{"certificate_id", cert},
                              {"original_name", "a.png"},
                              {"bytes", jsonBytes(png())},
                              {"role", "front"},
                              {"_expected_base", stale}});
    const std::string current = editFingerprint(snap, "certificate", cert);
    const Json rows = table("certifications");

    // A null or a number counts as a base that does not match. It is not treated as if no base had
    // been given, which would let the change through unchecked.
    for (const Json& base : {Json(stale), Json(nullptr), Json(42)}) {
        EXPECT_EQ(failure("certificate",
                          {{"id", cert}, {"organization", "SSI"}, {"title", "Nitrox"}, {"_expected_base", base}}),
                  "record_changed")
            << base;
        EXPECT_EQ(failure("cover", {{"certificate_id", cert}, {"attachment_id", nullptr}, {"_expected_base", base}}),
                  "record_changed");
    }
    // Six refused calls, two for each base, left the stored rows as they were.
    EXPECT_EQ(table("certifications"), rows);

    snap =
        run("certificate", {{"id", cert}, {"organization", "SSI"}, {"title", "Nitrox"}, {"_expected_base", current}});
    EXPECT_EQ(snap["certifications"][0]["organization"], "SSI");
    // Without an id the call creates a certification, whose base must be that of no record; the
    // fingerprint of an existing one is refused.
    EXPECT_EQ(failure("certificate", {{"organization", "PADI"}, {"title", "Second"}, {"_expected_base", current}}),
              "record_changed");
}

TEST_F(WalletOperationsTest, LogbookOfAnotherOwnerOrOfNoneIsRefused) {
    run("certificate", card("Open Water Diver"));
    const Json rows = table("certifications");
    EXPECT_EQ(failure("read", {}, kOtherOwner), "account_changed");
    EXPECT_EQ(failure("certificate", card("Taken over"), kOtherOwner), "account_changed");
    // From here on the file has no owner, so even the owner that wrote the rows is turned away.
    stamp("");
    // Reading and backing up are refused like a change, so the content is not handed out either.
    for (const char* operation : {"read", "backup", "certificate"})
        EXPECT_EQ(failure(operation, card("No owner")), "account_changed") << operation;
    EXPECT_EQ(table("certifications"), rows);
}

TEST_F(WalletOperationsTest, UnknownOperationsAndBadArgumentsChangeNothing) {
    const std::string cert = idOf(run("certificate", card("Open Water Diver")), "certifications");
    const Json rows = table("certifications");
    EXPECT_EQ(failure("rename", {{"id", cert}}), "invalid_operation");
    EXPECT_EQ(failure("remove_attachment"), "format");
    EXPECT_EQ(failure("remove_certificate", {{"id", 7}}), "format");
    // The id names a certification and not an attachment, yet the answer is "format": the fraction
    // 1.5 is what gets reported.
    EXPECT_EQ(failure("attachment_update", {{"id", cert}, {"role", "front"}, {"sort_order", 1.5}}), "format");
    EXPECT_EQ(failure("attachment_order", {{"certificate_id", cert}, {"ids", {1}}}), "format");
    EXPECT_EQ(
        failure("attachment",
                {{"certificate_id", cert}, {"original_name", "a.png"}, {"bytes", "not bytes"}, {"role", "front"}}),
        "format");
    // The bundle is a string with valid JSON in it, so the argument has the right form; its
    // content is what makes it no backup, hence a code of its own.
    EXPECT_EQ(failure("restore", {{"bundle", "{}"}}), "invalid_backup");
    EXPECT_EQ(table("certifications"), rows);
}

TEST_F(WalletOperationsTest, ChangesRunInsideTheCoreTransactionWithTheCapture) {
    // The hook runs on the worker while the test thread changes refuse, so both take this lock.
    std::mutex lock;
    Json seen;
    bool refuse = false;
    DiveStore::setCaptureHook([&](sql::Database& db) {
        std::lock_guard guard(lock);
        // The capture also runs when the logbook is opened, before the wallet's tables exist.
        if (db.scalar("SELECT 1 FROM sqlite_master WHERE name='certifications'").is_null()) return;
        // The count is read through the connection handed to the hook, so it includes the
        // certification just written: 1 after the first call.
        seen = db.scalar("SELECT COUNT(*) FROM certifications");
        // Throwing here makes the operation fail with this code, and its change has to be undone
        // with it.
        if (refuse) throw DataValidationException("capture_failed");
    });
    // The hook is global and refers to the locals above. This object is declared after them and so
    // destroyed before them, which removes the hook while they still exist, also when the test
    // leaves early.
    struct Reset {
        ~Reset() { DiveStore::setCaptureHook({}); }
    } reset;

    const std::string cert = idOf(run("certificate", card("Open Water Diver")), "certifications");
    EXPECT_EQ(seen, 1);
    {
        std::lock_guard guard(lock);
        refuse = true;
    }
    EXPECT_EQ(failure("certificate", card("Nitrox")), "capture_failed");
    EXPECT_EQ(
        failure("attachment",
                {{"certificate_id", cert}, {"original_name", "a.png"}, {"bytes", jsonBytes(png())}, {"role", "front"}}),
        "capture_failed");
    {
        std::lock_guard guard(lock);
        refuse = false;
    }
    // The one row is from the first call. Neither the refused certification nor the refused
    // attachment left anything behind.
    EXPECT_EQ(table("certifications").size(), 1u);
    EXPECT_EQ(table("certification_attachments").size(), 0u);
}

TEST_F(WalletOperationsTest, OnlineAvailabilityNeedsTheFileOnTheServiceAndNoUnsentChange) {
    const std::string cert = idOf(run("certificate", card("Open Water Diver")), "certifications");
    const std::string other = idOf(run("certificate", card("Nitrox")), "certifications", 1);
    // The last argument makes the three images differ, so their digests differ too.
    run("attachment", {{"certificate_id", cert},
                       {"original_name", "a.png"},
                       {"bytes", jsonBytes(png(2, 2, "a"))},
                       {"role", "front"}});
    run("attachment",
        {{"certificate_id", cert}, {"original_name", "b.png"}, {"bytes", jsonBytes(png(2, 2, "b"))}, {"role", "back"}});
    Json snap = run("attachment", {{"certificate_id", other},
                                   {"original_name", "c.png"},
                                   {"bytes", jsonBytes(png(2, 2, "c"))},
                                   {"role", "front"}});
    // Never synchronised: no table, nothing online.
    for (const Json& a : snap["attachments"]) EXPECT_EQ(a["online_available"], false);

    // Both tables are made by hand to stand for a logbook that has been synchronised, with the few
    // columns this test fills.
    sql("CREATE TABLE sync_wallet_files (id TEXT PRIMARY KEY, sha256 TEXT, online_ready INTEGER)");
    sql("CREATE TABLE sync_objects (entity_type TEXT, object_id TEXT, dirty INTEGER)");
    std::map<std::string, Json> byName;
    for (const Json& a : snap["attachments"]) byName[a["original_name"]] = a;
    // a: on the service, certification clean; b: another digest; c: certification has unsent changes.
    sql("INSERT INTO sync_wallet_files VALUES(?,?,1)", Json::array({byName["a.png"]["id"], byName["a.png"]["sha256"]}));
    // The digest has the usual 64 hex digits but matches no file here, so the service holds
    // something other than the local image.
    sql("INSERT INTO sync_wallet_files VALUES(?,?,1)", Json::array({byName["b.png"]["id"], std::string(64, 'f')}));
    sql("INSERT INTO sync_wallet_files VALUES(?,?,1)", Json::array({byName["c.png"]["id"], byName["c.png"]["sha256"]}));
    sql("INSERT INTO sync_objects VALUES('certification',?,0)", Json::array({cert}));
    sql("INSERT INTO sync_objects VALUES('certification',?,1)", Json::array({other}));

    std::map<std::string, Json> online;
    // Entries are overwritten by file name, so the second reading replaces the first and no old
    // value remains.
    auto readOnline = [&] {
        const Json read = run("read");
        for (const Json& a : read["attachments"]) online[a["original_name"]] = a["online_available"];
    };
    readOnline();
    EXPECT_EQ(online, (std::map<std::string, Json>{{"a.png", true}, {"b.png", false}, {"c.png", false}}));

    // Clearing the flag makes c available, as its digest already matched. Image a goes the other
    // way when its file is no longer ready, and b stays off because of its digest.
    sql("UPDATE sync_objects SET dirty=0");
    sql("UPDATE sync_wallet_files SET online_ready=0 WHERE id=?", Json::array({byName["a.png"]["id"]}));
    readOnline();
    EXPECT_EQ(online, (std::map<std::string, Json>{{"a.png", false}, {"b.png", false}, {"c.png", true}}));
}

}  // namespace
}  // namespace wallet_operations_test
