// The account library over real files in a temporary folder: one logbook per
// account, the owner stamp, and the one-time take-over of the unassigned logbook.

#include "account/account_library.h"
#include "account_test_support.h"
#include "core/errors.h"
#include "core/owner.h"
#include "core/sqlite.h"
#include "core/store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using thalassix::AccountLibrary;
using thalassix::DiveStore;
using thalassix::Json;
using thalassix::writeJson;
namespace sql = thalassix::sql;

// Both are well-formed version 4 UUIDs, as the library demands of an owner id. The id also names
// the account's folder.
const std::string kOwnerA = "0b7e6a4c-2f1d-4c3a-9e55-1d2f3a4b5c6d";
const std::string kOwnerB = "7f3d2c1b-0a9e-4d8c-b7a6-5f4e3d2c1b0a";

// Turns the result of an action into one string: the code of a validation failure, a marked
// message for other exceptions, or "ok". The handler for the coded type comes first, or the
// general one could take its place and lose the code.
std::string errorCodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const thalassix::DataValidationException& e) {
        return e.code().toStdString();
    } catch (const std::exception& e) {
        return std::string("<other: ") + e.what() + ">";
    }
    return "ok";
}

// A type of its own, so that EXPECT_THROW cannot mistake a real failure of the library for the
// interruption.
struct Interrupted : std::runtime_error {
    Interrupted() : std::runtime_error("interrupted") {}
};

// Gives each test an empty folder and helpers that open the database files over their own
// connections. They show what is on disk and not what a running library holds in memory. No
// logbook exists until a test makes one.
class AccountLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Only a path so far. Some tests depend on the file being absent.
        root_ = dir_.filePath("thalassix.sqlite");
    }

    // Built on dir_, so tests that work in a folder of their own spell out this path themselves.
    QString logbookOf(const std::string& owner) const {
        return dir_.filePath(QString::fromStdString("accounts/" + owner + "/logbook.sqlite"));
    }

    // A core logbook at `path` shaped by `fill`.
    static void makeLogbook(const QString& path, const std::function<void(DiveStore&)>& fill) {
        // The changes run in one transaction, and the store is closed before anyone else opens the
        // file.
        DiveStore store = DiveStore::open(path);
        store.transaction([&] { fill(store); });
        store.close();
    }
    static std::string addDive(DiveStore& store, const std::string& title = "Reef") {
        // The answer is the id of the new dive, which one case passes on to remove it again.
        return store.saveDive(Json{{"date", "2026-05-01"},
                                   {"title", title},
                                   {"status", "completed"},
                                   {"profile_id", DiveStore::kBasicProfileId},
                                   {"max_depth_m", 18.0}},
                              Json(), Json::object(), Json(), Json());
    }
    void rootWithDive(const std::string& title = "Reef") {
        makeLogbook(root_, [&](DiveStore& s) { addDive(s, title); });
    }

    // Ordering by rowid gives two files with the same rows the same answer, so they compare
    // directly. The table name goes into the SQL as it is and must be a plain literal.
    static Json rowsOf(const QString& path, const char* table) {
        sql::Database db(path, sql::OpenMode::ReadOnly);
        return db.query(std::string("SELECT * FROM ") + table + " ORDER BY rowid");
    }
    static std::optional<std::string> ownerOf(const QString& path) {
        sql::Database db(path, sql::OpenMode::ReadOnly);
        // Empty when the file has no owner stamp, which is how an unassigned logbook looks.
        return thalassix::databaseOwner(db);
    }
    static bool originLegacy(const QString& path) {
        sql::Database db(path, sql::OpenMode::ReadOnly);
        // The table is looked up first, because a query on a missing table fails instead of
        // answering null.
        if (db.scalar("SELECT 1 FROM sqlite_master WHERE name='local_origin'").is_null()) return false;
        return !db.scalar("SELECT 1 FROM local_origin WHERE source='legacy'").is_null();
    }
    // Reads the library's own database beside the unassigned logbook. A key that is not there
    // gives null.
    Json metaOf(const char* key) const {
        sql::Database db(root_ + ".accounts", sql::OpenMode::ReadOnly);
        return db.scalar("SELECT value FROM metadata WHERE key=?", Json::array({key}));
    }
    // Counts on the name pattern, so other files in the folder do not disturb the count.
    QStringList recoveryCopies() const {
        return QDir(dir_.filePath("recovery")).entryList({"before-account-binding-*.json"}, QDir::Files);
    }
    static QByteArray bytesOf(const QString& path) {
        QFile f(path);
        // A file that cannot be opened gives an empty array.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // The keys are added in the order the library writes them, since one test compares the written
    // text.
    Json expectedBinding(const std::string& owner, const std::string& email, bool legacyAvailable) const {
        Json b = Json::object();
        b["path"] = logbookOf(owner).toStdString();
        b["owner_id"] = owner;
        b["email"] = email;
        b["needs_assignment"] = false;
        b["legacy_available"] = legacyAvailable;
        return b;
    }
    // The answer while the user still has to decide: the path of the unassigned logbook, no owner
    // and no e-mail.
    Json askBinding() const {
        Json b = Json::object();
        b["path"] = root_.toStdString();
        b["owner_id"] = nullptr;
        b["email"] = nullptr;
        b["needs_assignment"] = true;
        b["legacy_available"] = true;
        return b;
    }

    QTemporaryDir dir_;
    // Two tests point this at a folder of their own. rootWithDive, metaOf and askBinding follow
    // it, while logbookOf and recoveryCopies stay with dir_.
    QString root_;
};

TEST_F(AccountLibraryTest, TwoAccountsGetTwoStampedLogbooksAndCurrentIsTheLastBound) {
    AccountLibrary library(root_);
    // The constructor creates the library's database although there is no logbook yet.
    EXPECT_TRUE(QFileInfo::exists(root_ + ".accounts"));
    EXPECT_EQ(library.current(), library.legacy());  // nobody bound yet

    const Json a = library.resolve(kOwnerA, "a@example.com");
    EXPECT_EQ(writeJson(a), writeJson(expectedBinding(kOwnerA, "a@example.com", false)));  // keys in order
    // From here on B is the last account bound, which current answers below.
    const Json b = library.resolve(kOwnerB, "b@example.com");
    EXPECT_EQ(b, expectedBinding(kOwnerB, "b@example.com", false));
    EXPECT_EQ(ownerOf(logbookOf(kOwnerA)), kOwnerA);
    EXPECT_EQ(ownerOf(logbookOf(kOwnerB)), kOwnerB);

    // A dive in one account's logbook stays there.
    makeLogbook(logbookOf(kOwnerA), [](DiveStore& s) { addDive(s); });
    // Each account has its own file, so the dive saved for A must not appear here.
    EXPECT_EQ(rowsOf(logbookOf(kOwnerB), "dives").size(), 0u);

    EXPECT_EQ(library.current(), expectedBinding(kOwnerB, "b@example.com", false));
    // A later binding updates the stored e-mail, which current answers.
    library.select(kOwnerA, "new@example.com");
    // Both the account and its e-mail have changed, so binding A again moves current back to it.
    EXPECT_EQ(library.current(), expectedBinding(kOwnerA, "new@example.com", false));
    EXPECT_FALSE(QFileInfo::exists(root_));  // the unassigned logbook is never created
}

TEST_F(AccountLibraryTest, ContentTestDecidesWhetherTheUserIsAsked) {
    struct Case {
        const char* name;
        std::function<void(DiveStore&)> fill;
        bool content;
    };
    // Dives, equipment, fields and profiles beyond the built-in two count as content, and a
    // removed dive still counts. A setting does not, so a logbook that was merely opened and
    // configured raises no question.
    const std::vector<Case> cases = {
        {"only the two built-in profiles", [](DiveStore&) {}, false},
        {"one dive", [](DiveStore& s) { addDive(s); }, true},
        {"one removed dive", [](DiveStore& s) { s.remove("dives", addDive(s)); }, true},
        {"one equipment item",
         [](DiveStore& s) {
             s.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
         },
         true},
        {"one field",
         [](DiveStore& s) {
             s.saveField(Json{{"name", "Visibility"}, {"kind", "integer"}});
         },
         true},
        {"a third profile",
         [](DiveStore& s) {
             s.saveProfile(Json{{"name", "Cave"}}, Json::array());
         },
         true},
        {"a setting only", [](DiveStore& s) { s.setting("language", "en"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, because an account bound in one would change the answer in the
        // next.
        QTemporaryDir dir;
        const QString root = dir.filePath("thalassix.sqlite");
        makeLogbook(root, c.fill);
        AccountLibrary library(root);
        const Json answer = library.resolve(kOwnerA, "a@example.com");
        if (c.content) {
            Json ask = askBinding();
            // askBinding names the fixture's path, but this case has its own logbook.
            ask["path"] = root.toStdString();
            EXPECT_EQ(answer, ask);
            // Asking must not create the account's folder. An existing logbook would later keep
            // the account from taking over.
            EXPECT_FALSE(QFileInfo::exists(dir.filePath(QString::fromStdString("accounts/" + kOwnerA))));
        } else {
            EXPECT_EQ(answer["owner_id"], kOwnerA);
            EXPECT_EQ(answer["needs_assignment"], false);
            EXPECT_EQ(answer["legacy_available"], false);
        }
        // The same in both branches, because binding an account to an empty logbook claims
        // nothing.
        EXPECT_EQ(library.legacy()["needs_assignment"], c.content);
    }
}

TEST_F(AccountLibraryTest, TakeOverCopiesTheUnassignedLogbookOnceIntoOneAccount) {
    rootWithDive();
    // Read before the library exists, as the reference for both the copy and the untouched
    // original.
    const Json rootDives = rowsOf(root_, "dives");
    AccountLibrary library(root_);

    // The third argument asks for the take-over. Without it the account starts with an empty
    // logbook.
    const Json taken = library.select(kOwnerA, "a@example.com", true);
    EXPECT_EQ(taken, expectedBinding(kOwnerA, "a@example.com", true));
    // The copy keeps ids, timestamps, revisions and number forms.
    EXPECT_EQ(writeJson(rowsOf(logbookOf(kOwnerA), "dives")), writeJson(rootDives));
    EXPECT_EQ(ownerOf(logbookOf(kOwnerA)), kOwnerA);
    // The copy carries a mark of its origin, which lets it be told from a logbook that started
    // empty.
    EXPECT_TRUE(originLegacy(logbookOf(kOwnerA)));
    EXPECT_EQ(recoveryCopies().size(), 1);
    // The claim takes the place of the pending mark: at the end one is set and the other is gone.
    EXPECT_EQ(metaOf("legacy_claimed_by"), kOwnerA);
    EXPECT_TRUE(metaOf("legacy_pending_owner").is_null());

    // The unassigned logbook was only read.
    EXPECT_EQ(ownerOf(root_), std::nullopt);
    EXPECT_EQ(rowsOf(root_, "dives"), rootDives);
    // After the claim nobody is asked any more, yet the logbook still exists and is reported as
    // available.
    EXPECT_EQ(library.legacy()["needs_assignment"], false);
    EXPECT_EQ(library.legacy()["legacy_available"], true);

    // Claimed: nobody takes it over again, not even the same account.
    EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerB, "b@example.com", true); }), "already_bound");
    EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerA, "a@example.com", true); }), "already_bound");
    // The refused take-over for B has not left an empty logbook behind.
    EXPECT_FALSE(QFileInfo::exists(logbookOf(kOwnerB)));
    // Another account is not asked and starts empty.
    EXPECT_EQ(library.resolve(kOwnerB, "b@example.com"), expectedBinding(kOwnerB, "b@example.com", true));
    EXPECT_EQ(rowsOf(logbookOf(kOwnerB), "dives").size(), 0u);
    // Binding A again keeps its content as it is.
    library.select(kOwnerA, "a@example.com");
    // A second copy would double the dive or fail on its id. The recovery count below stays at one
    // for the same reason.
    EXPECT_EQ(rowsOf(logbookOf(kOwnerA), "dives").size(), 1u);
    EXPECT_EQ(recoveryCopies().size(), 1);
}

TEST_F(AccountLibraryTest, StartingEmptyLeavesTheTakeOverOpenForOthers) {
    rootWithDive();
    AccountLibrary library(root_);
    // legacy_available stays true: starting empty neither copies nor claims the unassigned
    // logbook.
    EXPECT_EQ(library.select(kOwnerA, "a@example.com"), expectedBinding(kOwnerA, "a@example.com", true));
    EXPECT_EQ(rowsOf(logbookOf(kOwnerA), "dives").size(), 0u);
    // A is not asked again; its existing logbook keeps it from taking over later.
    EXPECT_EQ(library.resolve(kOwnerA, "a@example.com")["owner_id"], kOwnerA);
    EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerA, "a@example.com", true); }), "already_bound");
    // B is still asked, since the decision of A concerned A alone.
    EXPECT_EQ(library.resolve(kOwnerB, "b@example.com"), askBinding());
}

TEST_F(AccountLibraryTest, TakeOverInterruptedAfterThePendingMarkIsFinishedByTheSameAccountOnly) {
    // Both calls must be able to finish an interrupted take-over, and each is tried from a fresh
    // state.
    for (const bool resumeBySelect : {false, true}) {
        SCOPED_TRACE(resumeBySelect ? "resumed by select" : "resumed by resolve");
        QTemporaryDir dir;
        // The inner folder hides nothing of the fixture except through this path, which the
        // helpers below then follow.
        root_ = dir.filePath("thalassix.sqlite");
        rootWithDive();
        {
            AccountLibrary library(root_);
            library.setStepHook([](AccountLibrary::TakeOverStep s) {
                // The hook throws right after the pending mark is written, as if the program had
                // ended there. No copy exists yet.
                if (s == AccountLibrary::TakeOverStep::Pending) throw Interrupted();
            });
            EXPECT_THROW(library.select(kOwnerA, "a@example.com", true), Interrupted);
        }
        // The mark outlives the library object, so a later start can tell whose take-over is
        // unfinished.
        EXPECT_EQ(metaOf("legacy_pending_owner"), kOwnerA);
        EXPECT_TRUE(metaOf("legacy_claimed_by").is_null());

        AccountLibrary library(root_);
        // Another account is neither asked nor allowed to take it over.
        const QString otherLogbook = dir.filePath(QString::fromStdString("accounts/" + kOwnerB + "/logbook.sqlite"));
        // The pending mark reserves the logbook for A, which refuses B in the same way as a
        // finished claim.
        EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerB, "b@example.com", true); }), "already_bound");
        const Json other = library.resolve(kOwnerB, "b@example.com");
        EXPECT_EQ(other["owner_id"], kOwnerB);
        EXPECT_EQ(rowsOf(otherLogbook, "dives").size(), 0u);

        // A plain select without the take-over flag finishes the copy too. After a copy that
        // failed, the same call starts empty instead, as a later test shows.
        const Json resumed =
            resumeBySelect ? library.select(kOwnerA, "a@example.com") : library.resolve(kOwnerA, "a@example.com");
        const QString logbook = dir.filePath(QString::fromStdString("accounts/" + kOwnerA + "/logbook.sqlite"));
        EXPECT_EQ(resumed["owner_id"], kOwnerA);
        // The dives arrive although the first attempt copied none, so the copy really ran on the
        // second start.
        EXPECT_EQ(rowsOf(logbook, "dives"), rowsOf(root_, "dives"));
        EXPECT_TRUE(originLegacy(logbook));
        EXPECT_EQ(metaOf("legacy_claimed_by"), kOwnerA);
        EXPECT_TRUE(metaOf("legacy_pending_owner").is_null());
    }
}

TEST_F(AccountLibraryTest, TakeOverInterruptedAfterTheCopyIsClaimedWithoutCopyingAgain) {
    rootWithDive("First");
    {
        AccountLibrary library(root_);
        library.setStepHook([](AccountLibrary::TakeOverStep s) {
            // This time the stop comes after the copy and before the claim, so the work is done
            // but not yet recorded as done.
            if (s == AccountLibrary::TakeOverStep::Copied) throw Interrupted();
        });
        EXPECT_THROW(library.select(kOwnerA, "a@example.com", true), Interrupted);
    }
    // Copied and stamped, not yet claimed.
    EXPECT_EQ(metaOf("legacy_pending_owner"), kOwnerA);
    // The stamp is what the next start can recognise the finished copy by.
    EXPECT_EQ(ownerOf(logbookOf(kOwnerA)), kOwnerA);
    // Meanwhile the unassigned logbook gains a dive and the account's logbook an item.
    makeLogbook(root_, [](DiveStore& s) { addDive(s, "Second"); });
    // Both files change in the meantime, so a second copy would show itself by bringing "Second"
    // or by losing the item.
    makeLogbook(logbookOf(kOwnerA), [](DiveStore& s) {
        s.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    });

    AccountLibrary library(root_);
    // Resolving only completes the claim here and leaves the account's logbook as it is.
    EXPECT_EQ(library.resolve(kOwnerA, "a@example.com"), expectedBinding(kOwnerA, "a@example.com", true));
    const Json dives = rowsOf(logbookOf(kOwnerA), "dives");
    ASSERT_EQ(dives.size(), 1u);
    EXPECT_EQ(dives[0]["title"], "First");
    // The item added after the copy is still there, so the account's newer work was not
    // overwritten.
    EXPECT_EQ(rowsOf(logbookOf(kOwnerA), "equipment").size(), 1u);
    EXPECT_EQ(metaOf("legacy_claimed_by"), kOwnerA);
    EXPECT_TRUE(metaOf("legacy_pending_owner").is_null());
}

TEST_F(AccountLibraryTest, RefusalsAreCodedAndWriteNothing) {
    rootWithDive();
    AccountLibrary library(root_);
    // "@example.com" has 12 characters, so 309 more are one above the limit.
    const std::string longEmail = std::string(309, 'a') + "@example.com";  // 321 characters
    struct Case {
        const char* name;
        std::function<void()> action;
    };
    // The first id is no UUID at all. The second differs from kOwnerA in its version digit alone,
    // 9 in place of 4. The blank e-mail includes a no-break space, which counts as blank too.
    const std::vector<Case> cases = {
        {"resolve, owner id not a UUID", [&] { library.resolve("../../etc", "a@example.com"); }},
        {"select, owner id not a UUID",
         [&] { library.select("0b7e6a4c-2f1d-9c3a-9e55-1d2f3a4b5c6d", "a@x.de", true); }},
        {"select, blank e-mail", [&] { library.select(kOwnerA, " \t\u00a0"); }},
        {"select, e-mail too long", [&] { library.select(kOwnerA, longEmail); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorCodeOf(c.action), "invalid_account_binding");
    }
    // The checks run before any folder is made, so even the refused take-over has left no trace.
    EXPECT_FALSE(QFileInfo::exists(dir_.filePath("accounts")));
    EXPECT_TRUE(metaOf("legacy_pending_owner").is_null());
    // 308 and 12 characters make 320, the longest e-mail that is accepted.
    EXPECT_EQ(library.select(kOwnerA, std::string(308, 'a') + "@example.com")["owner_id"], kOwnerA);  // 320 pass
}

TEST_F(AccountLibraryTest, ForeignOrMissingStampsAreInvalidBindings) {
    AccountLibrary library(root_);
    library.select(kOwnerA, "a@example.com");
    // A's logbook file carries B's stamp.
    {
        // The inner scope closes this connection before the library looks at the file again.
        sql::Database db(logbookOf(kOwnerA));
        db.execute("UPDATE local_identity SET owner_id=?", Json::array({kOwnerB}));
    }
    EXPECT_EQ(errorCodeOf([&] { library.current(); }), "invalid_account_binding");
    EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerA, "a@example.com"); }), "invalid_account_binding");
    // The refused select has not stamped the file anew, so the mismatch stays visible.
    EXPECT_EQ(ownerOf(logbookOf(kOwnerA)), kOwnerB);
    // The last bound account's logbook has gone.
    ASSERT_TRUE(QFile::remove(logbookOf(kOwnerA)));
    // A missing logbook is reported and not replaced by an empty one, which would look like lost
    // dives.
    EXPECT_EQ(errorCodeOf([&] { library.current(); }), "invalid_account_binding");
}

TEST_F(AccountLibraryTest, TakeOverIntoAnExistingStampedLogbookIsRefused) {
    rootWithDive();
    // A's logbook already exists and is stamped, but the take-over was marked
    // pending for A (as by an earlier start): the stamp without a copy is foreign.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(logbookOf(kOwnerA)).path()));
    makeLogbook(logbookOf(kOwnerA), [&](DiveStore& s) {
        // The table is made by hand, since a store opened on its own does not bring it. Its form
        // is the one the library reads.
        s.db().exec(
            "CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL UNIQUE)");
        s.db().execute("INSERT INTO local_identity VALUES (1, ?)", Json::array({kOwnerA}));
    });
    { AccountLibrary library(root_); }
    {
        // Sets the mark directly, in the database that the library object above has just created.
        sql::Database lib(root_ + ".accounts");
        lib.execute("INSERT INTO metadata VALUES ('legacy_pending_owner', ?)", Json::array({kOwnerA}));
    }
    AccountLibrary library(root_);
    // Accepting the stamp would claim the unassigned logbook although no dive was ever copied.
    EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerA, "a@example.com", true); }), "invalid_account_binding");
    EXPECT_EQ(rowsOf(logbookOf(kOwnerA), "dives").size(), 0u);
    // The refusal changes neither mark, so the dives in the unassigned logbook remain unclaimed.
    EXPECT_EQ(metaOf("legacy_pending_owner"), kOwnerA);
    EXPECT_TRUE(metaOf("legacy_claimed_by").is_null());
}

// A take-over whose copy fails leaves the account logbook empty and the
// unassigned logbook untouched; the next resolve asks again instead of failing
// again, and "Start with empty logbook" ends the pending take-over.
TEST_F(AccountLibraryTest, FailedCopyLetsTheAccountStartEmpty) {
    struct Case {
        const char* name;
        const char* sqlText;  // spoils the unassigned logbook after its dive was saved
        const char* code;
        bool recoveryLink = false;  // "recovery" is a link to a folder outside: no copy is written there
    };
    // The failures come from different places: the schema version, the content of a row, and the
    // folder for the recovery copy. The date has the right form but names a day that does not
    // exist.
    const std::vector<Case> cases = {
        {"written by a later schema", "PRAGMA user_version=3", "newer_database"},
        {"a dive the restore refuses", "UPDATE dives SET date='2026-02-30'", "invalid_date"},
        {"a recovery folder that leads elsewhere", "", "invalid_data_path", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        root_ = dir.filePath("thalassix.sqlite");
        const QString logbook = dir.filePath(QString::fromStdString("accounts/" + kOwnerA + "/logbook.sqlite"));
        rootWithDive();
        if (*c.sqlText) {
            sql::Database db(root_);
            db.exec(c.sqlText);
        }
        const QString outside = dir.filePath("outside");
        if (c.recoveryLink) {
            // The link stands before the library runs, so the recovery copy would end up in the
            // folder outside if it were followed.
            ASSERT_TRUE(QDir().mkpath(outside) && QFile::link(outside, dir.filePath("recovery")));
        }
        // Taken after the logbook was spoiled, so the comparisons below measure the library's work
        // alone.
        const QByteArray rootBefore = bytesOf(root_);
        AccountLibrary library(root_);
        EXPECT_EQ(library.resolve(kOwnerA, "a@example.com"), askBinding());

        EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerA, "a@example.com", true); }), c.code);
        // Nothing was written through the link. In the other cases this folder was never made.
        EXPECT_TRUE(QDir(outside).isEmpty());
        EXPECT_EQ(bytesOf(root_), rootBefore);
        EXPECT_EQ(rowsOf(logbook, "dives").size(), 0u);
        // The logbook file exists by now but has no stamp, which sets it apart from one whose copy
        // was completed.
        EXPECT_EQ(ownerOf(logbook), std::nullopt);
        // The mark stays although the copy failed, so the take-over counts as unfinished and not
        // as done.
        EXPECT_EQ(metaOf("legacy_pending_owner"), kOwnerA);

        // A restart asks the user again; trying again fails the same way.
        EXPECT_EQ(library.resolve(kOwnerA, "a@example.com"), askBinding());
        // The failed attempt has not used up the take-over: it ends in the cause itself and not in
        // already_bound.
        EXPECT_EQ(errorCodeOf([&] { library.select(kOwnerA, "a@example.com", true); }), c.code);

        // "Start with empty logbook".
        const Json empty = library.select(kOwnerA, "a@example.com");
        EXPECT_EQ(empty["path"], logbook.toStdString());
        EXPECT_EQ(empty["owner_id"], kOwnerA);
        EXPECT_EQ(ownerOf(logbook), kOwnerA);
        EXPECT_EQ(rowsOf(logbook, "dives").size(), 0u);
        // Starting empty drops the pending mark without a claim, which frees the logbook for
        // another account.
        EXPECT_TRUE(metaOf("legacy_pending_owner").is_null());
        EXPECT_TRUE(metaOf("legacy_claimed_by").is_null());
        EXPECT_EQ(library.resolve(kOwnerA, "a@example.com")["owner_id"], kOwnerA);
        // Two failed attempts and an empty start later, the unassigned logbook is the same byte
        // for byte.
        EXPECT_EQ(bytesOf(root_), rootBefore);
        // The unassigned logbook is offered to the next account again.
        EXPECT_EQ(library.resolve(kOwnerB, "b@example.com"), askBinding());
    }
}

// The content test only reads the unassigned logbook: a file that cannot be
// read holds no content, and a readable one is not migrated.
TEST_F(AccountLibraryTest, ContentTestReadsTheUnassignedLogbookWithoutChangingIt) {
    struct Case {
        const char* name;
        std::function<void(const QString&)> make;
        bool content;
    };
    const std::vector<Case> cases = {
        {"not a database",
         [](const QString& path) {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             // A block of one repeated letter has no SQLite header, so it cannot be opened as a
             // database.
             f.write(QByteArray(4096, 'x'));
         },
         false},
        {"newer schema, no content",
         [](const QString& path) {
             makeLogbook(path, [](DiveStore&) {});
             sql::Database db(path);
             // Leaves write-ahead logging, so the state is in the main file, which is the one the
             // byte comparison reads.
             db.exec("PRAGMA journal_mode=DELETE");
             db.setUserVersion(3);
         },
         false},
        {"older schema with a dive",
         [](const QString& path) {
             makeLogbook(path, [](DiveStore& s) { addDive(s); });
             sql::Database db(path);
             // Without this table and with version 1 the file looks like one of an older schema. A
             // migration would change its bytes.
             db.exec("PRAGMA journal_mode=DELETE; DROP TABLE dive_context;");
             db.setUserVersion(1);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString root = dir.filePath("thalassix.sqlite");
        c.make(root);
        // Read after the file is complete and before the library sees it.
        const QByteArray before = bytesOf(root);
        AccountLibrary library(root);
        const Json answer = library.resolve(kOwnerA, "a@example.com");
        EXPECT_EQ(answer["needs_assignment"], c.content);
        EXPECT_EQ(answer["legacy_available"], c.content);
        // Both branches are spelled as Json, because a null pointer and a string have no common
        // type for the operator.
        EXPECT_EQ(answer["owner_id"], c.content ? Json(nullptr) : Json(kOwnerA));
        EXPECT_EQ(bytesOf(root), before);
    }
}

TEST_F(AccountLibraryTest, DatabaseOwnerReadsTheStampOnly) {
    sql::Database db(dir_.filePath("book.sqlite"));
    // A database without the stamp table has no owner, and asking is no failure.
    EXPECT_EQ(thalassix::databaseOwner(db), std::nullopt);
    EXPECT_TRUE(db.scalar("SELECT 1 FROM sqlite_master WHERE name='local_identity'").is_null());  // not created
    // The check on slot together with the primary key allows one row at most, so a logbook cannot
    // have two owners.
    db.exec("CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL UNIQUE)");
    // An existing but empty table also means that there is no owner.
    EXPECT_EQ(thalassix::databaseOwner(db), std::nullopt);
    db.execute("INSERT INTO local_identity VALUES (1, ?)", Json::array({kOwnerA}));
    EXPECT_EQ(thalassix::databaseOwner(db), kOwnerA);
}

TEST_F(AccountLibraryTest, OperationRunsInAWorkerAndClosesTheLibrary) {
    const QString owner = QString::fromStdString(kOwnerA);
    // The e-mail comes before the owner id here, the other way round than in resolve and select.
    const Json answer = thxtest::runTask(thalassix::accountLibraryOperation(root_, "resolve", "a@example.com", owner));
    EXPECT_EQ(answer, expectedBinding(kOwnerA, "a@example.com", false));
    // Each call gets just the path, so the answer has to come from what the first operation left
    // on disk.
    EXPECT_EQ(thxtest::runTask(thalassix::accountLibraryOperation(root_, "current", "", "")), answer);
    EXPECT_EQ(thxtest::runTask(thalassix::accountLibraryOperation(root_, "legacy", "", ""))["path"],
              root_.toStdString());
    // The arguments are valid, so the code can only concern the unknown operation.
    EXPECT_EQ(thxtest::outcome(thalassix::accountLibraryOperation(root_, "remove", "a@example.com", owner)),
              "invalid_operation");
    // The coded failure arrives unchanged from the worker, as if select had been called directly.
    EXPECT_EQ(thxtest::outcome(thalassix::accountLibraryOperation(root_, "select", "a@example.com", "nope", true)),
              "invalid_account_binding");
}

}  // namespace
