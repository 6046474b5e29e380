// The backup ledger against the backup itself: logbooks of random and of hostile values, in every
// table a full backup carries, whose estimate must never fall below the text the export writes.

#include "core/backup_ledger.h"
#include "core/errors.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"
#include "map/map_store.h"
#include "operations/app_backup.h"
#include "wallet/brevet_store.h"
#include "../wallet/wallet_fixtures.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sqlite3.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace thalassix;

namespace {

// How a logbook's values are drawn.
enum class Draw {
    Ordinary,  // what divers type: a few decimals, short texts
    Random,    // any bit pattern of a double, any mix of characters
    Longest,   // every real at the longest text the writer gives, texts of escapes and four-byte characters
};

class Values {
public:
    Values(Draw draw, std::uint64_t seed) : draw_(draw), random_(seed) {}

    bool chance(int percent) { return int(random_() % 100) < percent; }
    std::int64_t between(std::int64_t low, std::int64_t high) {
        return low + std::int64_t(random_() % std::uint64_t(high - low + 1));
    }

    // A real number within [low, high]; none now and then where `nullable`.
    Json real(double low, double high, bool nullable = true) {
        if (nullable && chance(10)) return nullptr;
        double value = 0;
        switch (draw_) {
        case Draw::Ordinary:
            value =
                double(between(std::int64_t(std::max(low, -1e6) * 10), std::int64_t(std::min(high, 1e6) * 10))) / 10.0;
            break;
        case Draw::Random:
            do {
                value = std::bit_cast<double>(random_());
            } while (!std::isfinite(value));
            // Folded into the range when it falls outside, keeping its digits' length as far as it can.
            if (value < low || value > high) value = std::fmod(std::fabs(value), high - low) + low;
            break;
        case Draw::Longest:
            value = longest(low, high);
            break;
        }
        return std::clamp(value, low, high);
    }

    // The longest text the writer gives within the range: seventeen digits after five leading
    // zeros ("-0.0000012345678901234567"), negative where the range allows it.
    double longest(double low, double) {
        std::string digits;
        for (int i = 0; i < 16; ++i) digits += char('1' + between(0, 8));
        const double value = std::stod("1." + digits + "e-6");
        return low < 0 ? -value : value;
    }

    // A text of up to `most` pieces: quotes, backslashes, every control character, U+2028, DEL,
    // two- three- and four-byte characters. Never blank where `required`.
    std::string text(int most, bool required = false) {
        static const std::vector<std::string> hostile = {"\"",
                                                         "\\",
                                                         "\b",
                                                         "\f",
                                                         "\n",
                                                         "\r",
                                                         "\t",
                                                         std::string(1, '\0'),
                                                         "\x01",
                                                         "\x1f",
                                                         "\x7f",
                                                         "\xC3\xBC",
                                                         "\xE2\x82\xAC",
                                                         "\xE2\x80\xA8",
                                                         "\xF0\x9F\x90\xA0",
                                                         "\xF0\x9F\x98\x80",
                                                         "/",
                                                         "<"};
        std::string out = required ? "N" : "";
        const int pieces = int(between(0, most));
        for (int i = 0; i < pieces; ++i) {
            out += draw_ == Draw::Ordinary ? std::string(1, char('a' + between(0, 25)))
                                           : hostile[std::size_t(between(0, std::int64_t(hostile.size()) - 1))];
        }
        return out;
    }

    Json optionalText(int most) { return chance(15) ? Json() : Json(text(most)); }

    Draw draw() const { return draw_; }

private:
    Draw draw_;
    std::mt19937_64 random_;
};

class BackupLedgerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    // A new logbook of the account under `name`, with the map and wallet tables.
    void open(const std::string& name) {
        store_.reset();
        path_ = dir_.filePath(QString::fromStdString(name) + ".sqlite");
        {
            sql::Database db(path_);
            db.exec(
                "CREATE TABLE local_identity (slot INTEGER PRIMARY KEY CHECK(slot=1), owner_id TEXT NOT NULL "
                "UNIQUE)");
            db.execute("INSERT INTO local_identity VALUES(1,?)", Json::array({owner_}));
        }
        store_ = std::make_unique<DiveStore>(DiveStore::open(path_));
        { const AppBackup prepared(*store_, path_); }  // makes the map and wallet tables
        emptyEstimate_ = backup_ledger::measure(store_->db()).total;
        emptyExport_ = std::int64_t(AppBackup(*store_, path_).exportBackup().size());
    }
    MapStore map() { return MapStore(store_->db(), owner_); }
    // A dive saved with `notes` of `length` characters.
    void saveDiveWithNotes(std::size_t length) {
        store_->saveDive(Json{{"date", "2026-05-01"},
                              {"title", "Dive"},
                              {"status", "completed"},
                              {"profile_id", DiveStore::kBasicProfileId},
                              {"notes", std::string(length, 'n')}},
                         nullptr, Json::object(), nullptr, nullptr);
    }
    // What this connection's ledger holds is what a fresh connection counts from the tables.
    void expectCountedAsAfresh(const char* label) {
        const std::int64_t kept = backup_ledger::measure(store_->db()).total;
        sql::Database fresh(path_);
        fresh.exec("DROP TABLE backup_ledger");
        EXPECT_EQ(backup_ledger::measure(fresh).total, kept) << label;
    }
    BrevetStore wallet() { return BrevetStore(store_->db(), dir_.filePath("attachments"), owner_); }

    // A logbook with rows in every table a full backup carries, its values drawn by `values`.
    void fill(Values& values) {
        std::vector<std::string> fields;
        std::vector<std::string> kinds = {"decimal", "decimal", "integer", "text", "boolean", "date"};
        for (const std::string& kind : kinds)
            fields.push_back(
                store_->saveField(Json{{"name", values.text(12, true)}, {"kind", kind}, {"unit", values.text(4)}}));
        store_->saveProfile(Json{{"name", values.text(12, true)}, {"show_all", 0}}, Json(fields));
        std::vector<std::string> equipment;
        for (int i = 0; i < 3; ++i)
            equipment.push_back(store_->saveEquipment(Json{{"name", values.text(12, true)},
                                                           {"category", values.text(8)},
                                                           {"serial", values.text(8)},
                                                           {"notes", values.text(30)}}));
        store_->setting("language", "en");
        const std::string site = map().savePersonalSite(Json{{"name", values.text(20, true)},
                                                             {"region", values.text(20)},
                                                             {"latitude", values.real(-90, 90, false)},
                                                             {"longitude", values.real(-180, 180, false)},
                                                             {"description", values.text(60)}});
        const std::string card = wallet().saveCertificate(Json{{"organization", values.text(10, true)},
                                                               {"title", values.text(10, true)},
                                                               {"certificate_number", values.text(10)},
                                                               {"notes", values.text(40)}});
        wallet().addAttachment(wallettest::png(3, 3, QByteArray::fromStdString(values.text(20))), card, "front.png",
                               "front");

        std::vector<std::string> dives;
        for (int d = 0; d < 12; ++d) {
            Json dive = {{"date", "2026-0" + std::to_string(1 + d % 9) + "-1" + std::to_string(d % 10)},
                         {"title", values.text(20, true)},
                         {"site", values.text(20)},
                         {"status", d % 3 ? "completed" : "planned"},
                         {"profile_id", DiveStore::kBasicProfileId},
                         {"notes", values.text(80)},
                         {"source", values.text(6)},
                         {"timezone", values.optionalText(6)},
                         {"max_depth_m", values.real(0, 1e300)},
                         {"start_time", values.chance(20) ? Json() : Json("09:4" + std::to_string(d % 10))}};
            if (!values.chance(15))
                dive["duration_s"] =
                    values.chance(30) ? std::numeric_limits<std::int64_t>::max() : values.between(0, 99999);
            Json cylinders = Json::array();
            for (int c = 0; c < 2; ++c)
                cylinders.push_back(Json{{"label", values.text(8, true)},
                                         {"role", values.text(8)},
                                         {"volume_l", values.real(0, 1e6)},
                                         {"oxygen_pct", values.real(0, 50, false)},
                                         {"helium_pct", values.real(0, 50, false)},
                                         {"start_bar", values.real(0, 1e9)},
                                         {"end_bar", values.real(0, 1e20)}});
            Json fieldValues = Json::object();
            const std::int64_t largest = (std::int64_t(1) << 53) - 1;
            fieldValues[fields[0]] = values.real(-1e308, 1e308);
            fieldValues[fields[1]] = values.real(-1e-3, 1e-3);
            fieldValues[fields[2]] =
                values.chance(50) ? values.between(-largest, largest) : (values.chance(50) ? -largest : largest);
            fieldValues[fields[3]] = values.text(40);
            fieldValues[fields[4]] = values.chance(50);
            fieldValues[fields[5]] = "2024-02-29";
            const Json context = {{"region", values.text(20)},
                                  {"water_type", values.chance(20) ? Json() : Json("salt")},
                                  {"suit_configuration", values.text(10)},
                                  {"cylinder_configuration", values.text(10)},
                                  {"equipment_configuration", values.text(10)},
                                  {"ballast_grams", values.chance(20) ? Json() : Json(values.between(0, 999999999))},
                                  {"ballast_feedback", "too_light"}};
            const std::string id = store_->saveDive(dive, cylinders, fieldValues, Json(equipment), context);
            dives.push_back(id);
            if (d % 4 == 0) continue;
            map().saveDiveDetails(
                id,
                Json{{"kind", "manual"},
                     {"name", values.text(20, true)},
                     {"region", values.text(10)},
                     {"latitude", values.real(-90, 90, false)},
                     {"longitude", values.real(-180, 180, false)}},
                Json::array({Json{{"display_name", values.text(20, true)},
                                  {"scientific_name", values.text(20)},
                                  {"count", values.chance(30) ? Json() : Json(values.between(1, 100000))},
                                  {"notes", values.text(40)}}}),
                Json::array({"A " + values.text(20, true), "B " + values.text(20, true)}));
        }
        // Removed rows are carried too, with their marks.
        store_->remove("dives", dives[1]);
        store_->remove("equipment", equipment[2]);
        map().removePersonalSite(site);
    }

    // The estimate is never below what the export writes, for the whole and for each bundle, and
    // what it adds to the empty logbook's (the envelopes' room apart) never below what the export
    // adds: so no room for the envelopes hides a row counted short.
    void expectBound(const std::string& what) {
        const backup_ledger::Size kept = backup_ledger::measure(store_->db());
        const auto exported = std::int64_t(AppBackup(*store_, path_).exportBackup().size());
        EXPECT_GE(kept.total, exported) << what;
        EXPECT_GE(kept.total - emptyEstimate_, exported - emptyExport_) << what;
        EXPECT_GE(kept.wallet, std::int64_t(wallet().exportBundle().size())) << what;
        EXPECT_GE(kept.places, std::int64_t(map().exportBundle().size())) << what;
        estimate_ = kept.total;
        exported_ = exported;
        RecordProperty(what, std::to_string(kept.total) + " for " + std::to_string(exported) + " (rows " +
                                 std::to_string(kept.total - emptyEstimate_) + " for " +
                                 std::to_string(exported - emptyExport_) + ")");
    }

    QTemporaryDir dir_;
    QString path_;
    const std::string owner_ = newUuid();
    std::unique_ptr<DiveStore> store_;
    std::int64_t emptyEstimate_ = 0;
    std::int64_t emptyExport_ = 0;
    std::int64_t estimate_ = 0;
    std::int64_t exported_ = 0;
};

// Logbooks of random and of hostile values in every table: longest reals, control characters,
// texts beyond the BMP, nulls, removed rows. Each is measured as saved, and again after every row
// was saved once more and counted afresh from the tables.
TEST_F(BackupLedgerTest, TheEstimateIsNeverBelowTheExportForAnyValuesTheSavesTake) {
    const struct {
        const char* name;
        Draw draw;
        std::uint64_t seeds;
    } cases[] = {{"ordinary", Draw::Ordinary, 1}, {"random", Draw::Random, 4}, {"longest", Draw::Longest, 3}};
    for (const auto& c : cases) {
        for (std::uint64_t seed = 1; seed <= c.seeds; ++seed) {
            const std::string what = std::string(c.name) + " seed " + std::to_string(seed);
            open(std::string(c.name) + std::to_string(seed));
            Values values(c.draw, seed);
            store_->transaction([&] { fill(values); });
            expectBound(what);
            if (c.draw == Draw::Ordinary) {
                // Close for what divers type.
                EXPECT_LE(estimate_ - emptyEstimate_, (exported_ - emptyExport_) * 108 / 100) << what;
            }
            store_->db().exec("DROP TABLE backup_ledger");
            expectBound(what + ", counted afresh");
        }
    }
}

// A hundred decimal fields, each holding the value whose text is the longest the writer gives.
TEST_F(BackupLedgerTest, TheLongestRealInEveryFieldStaysWithinTheEstimate) {
    open("hundred");
    Json fieldValues = Json::object();
    for (int i = 0; i < 100; ++i)
        fieldValues[store_->saveField(Json{{"name", "Field " + std::to_string(i)}, {"kind", "decimal"}})] =
            -1.2345678901234567e-6;
    ASSERT_EQ(writeDouble(-1.2345678901234567e-6), "-0.0000012345678901234567");
    for (int d = 0; d < 20; ++d)
        store_->saveDive(Json{{"date", "2026-05-01"},
                              {"title", "Dive"},
                              {"status", "completed"},
                              {"profile_id", DiveStore::kBasicProfileId}},
                         nullptr, fieldValues, nullptr, nullptr);
    expectBound("a hundred longest reals");
}

std::string codeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const DataValidationException& e) {
        return e.code().toStdString();
    }
    return "";
}

// A logbook already past its bound (one kept before the bound, or given a smaller one) can always
// shed what it holds: a removal passes, and so does every change that does not grow the backup
// (saving a record as it stands, emptying a text), until the logbook is back within the bound and
// its backup is written again. Only a change that grows it is refused.
TEST_F(BackupLedgerTest, ALogbookPastItsBoundCanAlwaysShrinkBackUnderIt) {
    open("past");
    const std::string notes(8000, 'n');
    std::vector<std::string> dives;
    for (int i = 0; i < 3; ++i)
        dives.push_back(store_->saveDive(
            Json{{"date", "2026-05-0" + std::to_string(i + 1)},
                 {"title", "Dive " + std::to_string(i)},
                 {"status", "completed"},
                 {"profile_id", DiveStore::kBasicProfileId},
                 {"notes", notes}},
            Json::array({Json{{"label", "Back gas"}, {"role", "back_gas"}, {"oxygen_pct", 32.0}, {"helium_pct", 0.0}}}),
            Json::object(), nullptr, nullptr));
    const std::string equipment = store_->saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
    const std::string site = map().savePersonalSite(Json{{"name", "House reef"}});
    const std::string card = wallet().saveCertificate(Json{{"organization", "PADI"}, {"title", "Open Water"}});
    // The bound 1,000 bytes below the logbook's backup.
    store_->setBackupLimit(std::int64_t(AppBackup(*store_, path_).exportBackup().size()) - 1000);
    EXPECT_EQ(codeOf([&] { AppBackup(*store_, path_).exportBackup(); }), "backup_too_large");
    const auto stored = [&](const std::string& id) {
        for (const Json& row : store_->rows("dives"))
            if (row["id"] == id) return row;
        return Json();
    };
    const auto change = [&](const std::function<void()>& write) { return codeOf([&] { store_->transaction(write); }); };
    const struct {
        const char* name;
        std::function<void()> write;
        const char* code;
    } steps[] = {
        {"a longer note",
         [&] {
             Json dive = stored(dives[0]);
             dive["notes"] = notes + "+";
             store_->saveDive(dive, nullptr, Json::object(), nullptr, nullptr);
         },
         "logbook_full"},
        {"a removed dive", [&] { store_->remove("dives", dives[1]); }, ""},
        {"a removed dive again", [&] { store_->remove("dives", dives[1]); }, ""},
        {"a removed item", [&] { store_->remove("equipment", equipment); }, ""},
        {"a removed site", [&] { map().removePersonalSite(site); }, ""},
        {"a removed certificate", [&] { wallet().removeCertificate(card); }, ""},
        {"a dive saved as it stands",
         [&] { store_->saveDive(stored(dives[0]), nullptr, Json::object(), nullptr, nullptr); }, ""},
        {"a dive with its cylinders saved as they stand",
         [&] {
             store_->saveDive(stored(dives[2]),
                              Json(store_->db().query("SELECT id, label, role, oxygen_pct, helium_pct "
                                                      "FROM cylinders WHERE dive_id=?",
                                                      Json::array({dives[2]}))),
                              Json::object(), nullptr, nullptr);
         },
         ""},
        {"an emptied note",
         [&] {
             Json dive = stored(dives[2]);
             dive["notes"] = "";
             store_->saveDive(dive, nullptr, Json::object(), nullptr, nullptr);
         },
         ""},
    };
    for (const auto& step : steps) EXPECT_EQ(change(step.write), step.code) << step.name;
    // Back within the bound: the backup is written and restores, and a small change passes again.
    EXPECT_LE(backup_ledger::measure(store_->db()).total, store_->backupLimit());
    std::string text;
    EXPECT_EQ(codeOf([&] { text = AppBackup(*store_, path_).exportBackup(); }), "");
    EXPECT_EQ(codeOf([&] { AppBackup(*store_, path_).restore(text); }), "");
    EXPECT_EQ(change([&] { store_->saveEquipment(Json{{"name", "Mask"}, {"category", "mask"}}); }), "");
}

// The ledger's rows may move (a VACUUM renumbers the rowids of a table without an INTEGER PRIMARY
// KEY): the triggers that update them by rowid are made anew, and the sums go on following the saves.
TEST_F(BackupLedgerTest, TheLedgerFollowsItsRowsWhenTheyMove) {
    open("moved");
    const Json dive = {{"date", "2026-05-01"},
                       {"title", "Dive"},
                       {"status", "completed"},
                       {"profile_id", DiveStore::kBasicProfileId},
                       {"notes", "calm"}};
    store_->saveDive(dive, nullptr, Json::object(), nullptr, nullptr);
    store_->db().exec("UPDATE backup_ledger SET rowid=rowid+1000");
    store_->saveDive(dive, nullptr, Json::object(), nullptr, nullptr);
    map().savePersonalSite(Json{{"name", "Wall"}});
    const std::int64_t kept = backup_ledger::measure(store_->db()).total;
    store_->db().exec("DROP TABLE backup_ledger");
    EXPECT_EQ(backup_ledger::measure(store_->db()).total, kept);
}

// Whatever another connection does to the ledger between two changes of a long-lived one (a
// trigger dropped, a sums' row taken away, every trigger paused), the long-lived one counts its
// next change in full: what it learned of the ledger before is checked, not trusted.
TEST_F(BackupLedgerTest, AConnectionCountsItsChangesWhateverAnotherDidToTheLedger) {
    struct Case {
        const char* name;
        std::function<void(sql::Database&)> change;
    };
    const Case cases[] = {
        {"trigger",
         [](sql::Database& db) {
             const Json name = db.scalar(
                 "SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'backup_ledger_dives_%insert'");
             db.exec("DROP TRIGGER \"" + name.get<std::string>() + "\"");
         }},
        {"sums", [](sql::Database& db) { db.exec("DELETE FROM backup_ledger WHERE name='dives'"); }},
        {"paused", [](sql::Database& db) { backup_ledger::pause(db); }},
    };
    for (const Case& c : cases) {
        open(c.name);
        saveDiveWithNotes(10);
        {
            sql::Database other(path_);
            c.change(other);
        }
        saveDiveWithNotes(5000);
        expectCountedAsAfresh(c.name);
    }
}

// A program without this one's functions (the sqlite3 shell, say) cannot write the ledger's sums:
// its update, insert or removal fails as its write to a counted table does. One that first drops
// a guard can, and then this program counts every table anew before it trusts the sums again,
// the connection that was open meanwhile as one opened after.
TEST_F(BackupLedgerTest, AnotherProgramCannotWriteTheSums) {
    struct Case {
        const char* name;
        const char* sql;
        bool refused;
    };
    const Case cases[] = {
        {"update", "UPDATE backup_ledger SET bytes=0", true},
        {"insert", "INSERT OR REPLACE INTO backup_ledger(name, bytes, rows) VALUES('dives', 0, 0)", true},
        {"delete", "DELETE FROM backup_ledger WHERE name='dives'", true},
        {"unguarded", "DROP TRIGGER IF EXISTS backup_ledger_guard_UPDATE; UPDATE backup_ledger SET bytes=0, rows=0",
         false},
    };
    for (const Case& c : cases) {
        open(c.name);
        saveDiveWithNotes(5000);
        saveDiveWithNotes(10);
        const backup_ledger::Size before = backup_ledger::measure(store_->db());
        {
            sqlite3* outside = nullptr;
            ASSERT_EQ(sqlite3_open_v2(path_.toStdString().c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr),
                      SQLITE_OK);
            char* error = nullptr;
            const int rc = sqlite3_exec(outside, c.sql, nullptr, nullptr, &error);
            const std::string message = error ? error : "";
            sqlite3_free(error);
            sqlite3_close(outside);
            if (c.refused) {
                EXPECT_NE(rc, SQLITE_OK) << c.name;
                EXPECT_EQ(message, "no such function: writing_length") << c.name;
            } else {
                EXPECT_EQ(rc, SQLITE_OK) << c.name << ": " << message;
            }
        }
        const backup_ledger::Size kept = backup_ledger::measure(store_->db());
        EXPECT_EQ(kept.total, before.total) << c.name;
        EXPECT_EQ(kept.mostRows, before.mostRows) << c.name;
        {
            sql::Database later(path_);
            EXPECT_EQ(backup_ledger::measure(later).total, before.total) << c.name;
        }
        saveDiveWithNotes(20);
        expectCountedAsAfresh(c.name);
    }
}

// A rollback takes back what a transaction did to the schema, the ledger's triggers that its
// measure made included (here it arms the ledger that another connection paused, then fails): the
// connection forgets what it learned then, even where the schema's version comes back to the same
// number by other changes.
TEST_F(BackupLedgerTest, ARolledBackMeasureIsForgotten) {
    open("rollback");
    {
        sql::Database other(path_);
        backup_ledger::pause(other);
    }
    sql::Database& db = store_->db();
    std::int64_t armedAt = 0;
    EXPECT_THROW(store_->transaction([&] {
        armedAt = db.schemaVersion();
        throw StorageError("rolled back");
    }),
                 StorageError);
    const std::int64_t rolledBackTo = db.schemaVersion();
    ASSERT_GT(armedAt, rolledBackTo);
    for (std::int64_t i = rolledBackTo; i < armedAt; ++i)
        db.exec("CREATE VIEW filler_" + std::to_string(i) + " AS SELECT 1");
    ASSERT_EQ(db.schemaVersion(), armedAt);
    saveDiveWithNotes(5000);
    expectCountedAsAfresh("rollback");
}

// Every real number a decimal field takes, one row at a time: what the ledger adds for the row is
// exactly the row's text in the backup. Random bit patterns, seventeen-digit numbers of every
// exponent, short decimals, and the neighbours of every place where the writer's form changes.
TEST_F(BackupLedgerTest, EveryRealANumberFieldTakesCountsAsItsText) {
    open("reals");
    const std::string field = store_->saveField(Json{{"name", "Depth"}, {"kind", "decimal"}});
    Json dive = {
        {"date", "2026-05-01"}, {"title", "Dive"}, {"status", "completed"}, {"profile_id", DiveStore::kBasicProfileId}};
    dive["id"] = store_->saveDive(dive, nullptr, Json::object(), nullptr, nullptr);
    std::mt19937_64 random(7);
    std::vector<double> reals;
    for (const double edge : {1e-6, 1e-5, 1e-4, 0.1, 1.0, 1e9, 1e15, 1e16, 1e17, 1e21, 9007199254740992.0,
                              std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                              std::numeric_limits<double>::max(), 0.0}) {
        double below = edge, above = edge;
        for (int step = 0; step < 4; ++step) {
            reals.push_back(below);
            reals.push_back(above);
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, std::numeric_limits<double>::infinity());
        }
    }
    for (int i = 0; i < 400; ++i) {
        double bits;
        do {
            bits = std::bit_cast<double>(random());
        } while (!std::isfinite(bits));
        reals.push_back(bits);
        std::string digits;
        for (int d = 0; d < 16; ++d) digits += char('0' + random() % 10);
        const std::string seventeen =
            std::to_string(1 + random() % 9) + "." + digits + "e" + std::to_string(int(random() % 630) - 320);
        const double parsed = std::strtod(seventeen.c_str(), nullptr);
        if (std::isfinite(parsed)) reals.push_back(parsed);
        const int decimals = int(random() % 4);
        const double typed = double(random() % 1000000000000) / std::pow(10.0, double(random() % 4 + decimals));
        reals.push_back(typed);
        const std::string whole = std::to_string(random() % 100000000);
        std::string fraction;
        for (int d = 0; d < decimals; ++d) fraction += char('0' + random() % 10);
        reals.push_back(std::stod(whole + "." + fraction + "0"));
    }
    const auto ledger = [&] {
        return store_->db().scalar("SELECT bytes FROM backup_ledger WHERE name='field_values'").get<std::int64_t>();
    };
    store_->transaction([&] {
        backup_ledger::measure(store_->db());
        for (const double magnitude : reals) {
            if (!std::isfinite(magnitude)) continue;
            for (const double value : {magnitude, -magnitude}) {
                const std::int64_t before = ledger();
                store_->saveDive(dive, nullptr, Json{{field, value}}, nullptr, nullptr);
                const std::int64_t counted = ledger() - before;
                Json row = store_->db().query("SELECT * FROM field_values")[0];
                const auto written = std::int64_t(writeJson(row).size()) + 1;
                ASSERT_EQ(counted, written) << writeJson(row);
                store_->db().execute("DELETE FROM field_values");
            }
        }
    });
}

}  // namespace
