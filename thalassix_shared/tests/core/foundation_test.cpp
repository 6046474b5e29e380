/*
 * Tests the ground layer that the other core code stands on: rule errors and their messages, the
 * two-language string table, UUIDs, timestamps, rounding, the SQLite wrapper and the worker that
 * runs code for coroutines. The cases are independent of each other and build their own objects,
 * with database files in a temporary directory or a database in memory. Several go by the exact
 * text a function returns, so a change of wording or number format shows here first.
 */
#include "core/errors.h"
#include "core/sqlite.h"
#include "core/strings.h"
#include "core/util.h"
#include "core/worker.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <thread>

using namespace thalassix;

namespace {

TEST(Errors, RequireRaisesItsCode) {
    EXPECT_NO_THROW(require(true, "never"));
    try {
        require(false, "record_changed");
        FAIL();
    } catch (const DataValidationException& e) {
        EXPECT_EQ(e.code(), "record_changed");
    }
}

TEST(Errors, MessageForEachFailureKind) {
    const Strings en(false);
    // Runs the thrower and turns whatever it throws into the user's message. When nothing is
    // thrown it returns an empty QString, which matches none of the expected texts, so a missing
    // failure is noticed.
    auto message = [&](auto thrower) {
        try {
            thrower();
        } catch (...) {
            return errorMessage(std::current_exception(), en);
        }
        return QString();
    };
    // A code without an entry in the string table comes back as the code itself.
    EXPECT_EQ(message([] { throw DataValidationException("duplicate_id"); }), "duplicate_id");
    EXPECT_EQ(message([] { throw DataValidationException("record_changed"); }),
              "This entry has changed. Your input was not saved. Reopen the current entry.");
    EXPECT_EQ(message([] { parseJson("{oops"); }), "The backup contains invalid data. Existing data is preserved.");
    EXPECT_EQ(message([] {
                  sql::Database db("", sql::OpenMode::Memory);
                  db.exec("CREATE TABLE t(x NOT NULL)");
                  db.execute("INSERT INTO t VALUES(NULL)");
              }),
              "Saving failed. Your changes were not treated as saved.");
    // An exception of no known kind gets the general storage message; its own text, "boom", is not
    // shown to the user.
    EXPECT_EQ(message([] { throw std::runtime_error("boom"); }), en["storage_error"]);
}

TEST(StringsTable, LooksUpBothLanguagesAndPicks) {
    const Strings de(true), en(false);
    EXPECT_EQ(de["record_changed"],
              QString::fromUtf8("Dieser Eintrag wurde inzwischen geändert. Deine Eingaben wurden nicht gespeichert. "
                                "Öffne den aktuellen Eintrag erneut."));
    EXPECT_EQ(en["retry"], "Try again");
    EXPECT_EQ(de["duplicate_id"], "duplicate_id");
    EXPECT_EQ(en["duplicate_id"], "duplicate_id");
    EXPECT_EQ(de.pick("Ja", "Yes"), "Ja");
    EXPECT_EQ(en.pick("Ja", "Yes"), "Yes");
    // The second argument, the system's language, counts only when the setting is "system"; an
    // explicit "de" or "en" overrides it.
    EXPECT_TRUE(Strings::germanFor("system", "de"));
    EXPECT_FALSE(Strings::germanFor("system", "en"));
    EXPECT_FALSE(Strings::germanFor("en", "de"));
    EXPECT_TRUE(Strings::germanFor("de", "en"));
}

TEST(Uuid, ValidationTable) {
    // The all-zero and all-f forms pass although their version digits are 0 and f. Two of the
    // refused texts, the one with a missing hyphen and the one with a brace, still have 36
    // characters, so a check of the length alone would let them through.
    const std::pair<const char*, bool> cases[] = {
        {"00000000-0000-0000-0000-000000000000", true},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
        {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
        {"123e4567-e89b-42d3-a456-426614174000", true},
        {"123E4567-E89B-42D3-A456-426614174000", true},
        {"123e4567-e89b-82d3-b456-426614174000", true},
        {"123e4567-e89b-92d3-a456-426614174000", false},  // version 9
        {"123e4567-e89b-42d3-c456-426614174000", false},  // variant c
        {"123e4567-e89b-42d3-a456-42661417400", false},
        {"123e4567e89b-42d3-a456-4266141740000", false},
        {"{23e4567-e89b-42d3-a456-426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400g", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(isValidUuid(std::string_view(text)), valid) << text;
    const std::string fresh = newUuid();
    EXPECT_TRUE(isValidUuid(fresh));
    // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen come
    // before it.
    EXPECT_EQ(fresh[14], '4');
    EXPECT_EQ(QString::fromStdString(fresh), QString::fromStdString(fresh).toLower());
}

TEST(Timestamps, ThreeOrSixFractionDigits) {
    using namespace std::chrono;
    // A whole second, so the fraction comes from what is added below: 123000 microseconds are
    // whole milliseconds and take three digits, while 123456 need all six.
    const Micros base = sys_days{year{2026} / 12 / 15} + hours{8} + minutes{1} + seconds{24};
    EXPECT_EQ(isoTimestamp(base), "2026-12-15T08:01:24.000Z");
    EXPECT_EQ(isoTimestamp(base + microseconds{123000}), "2026-12-15T08:01:24.123Z");
    EXPECT_EQ(isoTimestamp(base + microseconds{123456}), "2026-12-15T08:01:24.123456Z");
    EXPECT_TRUE(
        QRegularExpression(QRegularExpression::anchoredPattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.(\d{3}|\d{6})Z)"))
            .match(QString::fromStdString(nowTimestamp()))
            .hasMatch());
}

TEST(Rounding, HalvesAwayFromZero) {
    // Rounding follows the decimal form a reader sees, not the binary value: 1.005 is stored
    // slightly below 1.005 and still gives 1.01. Halves go away from zero, so 2.5 gives 3 and not
    // the even 2. A negative value that rounds to zero loses its sign, as -0.04 does.
    const std::tuple<double, int, const char*> cases[] = {
        {18.25, 1, "18.3"},  {0.25, 1, "0.3"},    {-0.25, 1, "-0.3"}, {2.5, 0, "3"},     {1.005, 2, "1.01"},
        {9.995, 2, "10.00"}, {0.05, 1, "0.1"},    {0.04, 1, "0.0"},   {-0.04, 1, "0.0"}, {123.0, 2, "123.00"},
        {1e-7, 3, "0.000"},  {99.95, 1, "100.0"}, {12.345, 0, "12"},
    };
    for (const auto& [v, d, text] : cases) EXPECT_EQ(formatFixed(v, d), text) << v << " " << d;
    EXPECT_EQ(formatShortest(18), "18.0");
}

TEST(Sqlite, KeepsIntegerAndRealApartAndRollsBack) {
    QTemporaryDir dir;
    sql::Database db(dir.filePath("t.sqlite"));
    // The column has no declared type, so SQLite stores each value as it is given. Declared
    // INTEGER, it would turn 5.0 into 5 and the two kinds could not be told apart.
    db.exec("CREATE TABLE t(v)");
    db.execute("INSERT INTO t VALUES(?),(?),(?),(?)", Json::array({5, 5.0, "x", nullptr}));
    const Json rows = db.query("SELECT v FROM t ORDER BY rowid");
    EXPECT_TRUE(rows[0]["v"].is_number_integer());
    EXPECT_TRUE(rows[1]["v"].is_number_float());
    EXPECT_EQ(writeJson(rows), R"([{"v":5},{"v":5.0},{"v":"x"},{"v":null}])");
    {
        // Neither guard is committed, so leaving its block is what undoes the work. The inner
        // rollback takes back only the insert, which leaves the table empty with 0 rows; the outer
        // one then brings back all four.
        sql::Transaction tx(db);
        db.execute("DELETE FROM t");
        {
            sql::Savepoint sp(db, "inner");
            db.execute("INSERT INTO t VALUES(1)");
        }  // rolled back to the savepoint
        EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 0);
    }  // and the whole transaction rolled back
    EXPECT_EQ(db.scalar("SELECT count(*) FROM t"), 4);
    // One placeholder and no value is an error, not a silent NULL.
    EXPECT_THROW(db.execute("INSERT INTO t VALUES(?)", Json::array()), StorageError);
}

// A connection's first statement reads the schema; while another connection of the same file holds
// its write lock, that statement waits for the lock instead of failing with "database is locked".
TEST(Sqlite, AFreshConnectionWaitsForAnothersLock) {
    QTemporaryDir dir;
    const QString path = dir.filePath("t.sqlite");
    sql::Database writer(path);
    // The wait is the connection's own from its opening, before any statement of a store.
    EXPECT_EQ(writer.busyTimeout(), sql::kBusyTimeoutMs);
    writer.exec("CREATE TABLE t(v)");
    // EXCLUSIVE takes the lock at once instead of at the first write, so it is held before the
    // reader thread starts.
    writer.exec("BEGIN EXCLUSIVE");
    writer.execute("INSERT INTO t VALUES(1)");
    // Atomic because the main thread polls it while the reader runs. The plain variables below are
    // read only after join.
    std::atomic<bool> started = false;
    Json seen;
    QString failure;
    std::thread reader([&] {
        try {
            sql::Database fresh(path);
            // Set once the connection is open and before its first statement, so the commit that
            // follows falls close to the moment the reader may be waiting.
            started = true;
            seen = fresh.scalar("SELECT count(*) FROM t");
        } catch (const StorageError& error) {
            failure = QString::fromUtf8(error.what());
        }
    });
    ASSERT_TRUE(thxtest::waitUntil([&] { return started.load(); }, 10000));
    // Whether the reader's statement comes before or after the commit, it never fails busy.
    writer.exec("COMMIT");
    reader.join();
    EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
    // The count is taken after the commit either way, so it includes the inserted row.
    EXPECT_EQ(seen, 1);
}

TEST(Worker, RuleErrorArrivesWithItsCode) {
    auto task = []() -> QCoro::Task<int> {
        // The exception is thrown on the worker and must come out of co_await with its type and
        // code intact; as a general error it would miss the catch below.
        co_return co_await runInWorker([]() -> int {
            require(false, "record_changed");
            return 1;
        });
    };
    try {
        thxtest::runTask(task());
        FAIL();
    } catch (const DataValidationException& e) {
        EXPECT_EQ(e.code(), "record_changed");
    }
    auto ok = []() -> QCoro::Task<int> { co_return co_await runInWorker([] { return 41 + 1; }); };
    EXPECT_EQ(thxtest::runTask(ok()), 42);
}

}  // namespace
