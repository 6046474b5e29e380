// The updates the window takes after an operation: one record's change brings
// only that record's rows, the snapshot made from them equals a fresh read and
// shares every other row with the one shown before; a whole read shares what
// did not change, and only writes of core rows move the core write serial.

#include "core/sqlite.h"
#include "core/store.h"
#include "repository_fixture.h"

#include <functional>

using namespace thalassix;

namespace {

class SnapshotUpdateTest : public RepositoryFixture {
protected:
    static Json dive(const std::string& title, const std::string& date) {
        return Json{{"date", date},          {"title", title},
                    {"status", "completed"}, {"profile_id", DiveStore::kBasicProfileId},
                    {"duration_s", 2700},    {"max_depth_m", 18.0}};
    }
    static Json cylinder(const char* label) {
        return Json{{"label", label},    {"role", "back_gas"}, {"volume_l", 12.0}, {"oxygen_pct", 32.0},
                    {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", 50.0}};
    }
    static Json context() {
        return Json{{"region", "Red Sea"},           {"suit_configuration", "3mm"}, {"cylinder_configuration", ""},
                    {"equipment_configuration", ""}, {"water_type", "salt"},        {"ballast_grams", 4000},
                    {"ballast_feedback", "balanced"}};
    }

    SnapshotUpdate update(const std::string& op, const Json& args, const CoreSnapshot& base) {
        return thxtest::runTask(repositoryUpdate(path_, op, args, base));
    }
    CoreSnapshot read() { return *update("read", Json::object(), CoreSnapshot()).whole; }

    // Each record's rows as a look-up in `snapshot` finds them, against a plain scan of the fresh
    // read `fresh`: every dive, item, field and profile it holds, and `gone` (a record it no
    // longer holds).
    static void expectRecordsFound(const CoreSnapshot& snapshot, const Json& fresh, const std::string& gone) {
        const std::vector<std::pair<std::string, std::vector<std::pair<const char*, const char*>>>> kinds = {
            {"dive",
             {{"dives", "id"},
              {"cylinders", "dive_id"},
              {"dive_equipment", "dive_id"},
              {"values", "dive_id"},
              {"contexts", "dive_id"}}},
            {"equipment", {{"equipment", "id"}}},
            {"field", {{"fields", "id"}}},
            {"profile", {{"profiles", "id"}, {"profile_fields", "profile_id"}}}};
        for (const auto& [kind, lists] : kinds) {
            std::vector<std::string> ids{gone};
            for (const Json& row : fresh[lists[0].first]) ids.push_back(row["id"]);
            for (const std::string& id : ids) {
                Json scanned = Json::object();
                for (const auto& [list, column] : lists) {
                    scanned[list] = Json::array();
                    for (const Json& row : fresh[list])
                        if (row[column] == id) scanned[list].push_back(row);
                }
                EXPECT_EQ(snapshot.recordPart(kind, id), scanned) << kind << " " << id;
            }
        }
    }

    // How many rows of `key` the two snapshots hold in common (the same shared row).
    static std::size_t shared(const CoreSnapshot& a, const CoreSnapshot& b, const char* key) {
        std::size_t n = 0;
        for (std::size_t i = 0; i < a.rows(key).size(); ++i)
            for (std::size_t j = 0; j < b.rows(key).size(); ++j)
                if (a.rows(key).shared(i) == b.rows(key).shared(j)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(SnapshotUpdateTest, OneRecordsChangeEqualsAFreshReadAndSharesEveryOtherRow) {
    // A logbook of three dives with child rows, an item and a field.
    run("equipment", Json{{"name", "Fins"}, {"category", "fins"}});
    run("field", Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
    const Json fresh = run("read");
    const std::string fins = fresh["equipment"][0]["id"];
    const std::string field = fresh["fields"][0]["id"];
    for (const auto& [title, date] : {std::pair{"A", "2024-01-03"}, {"B", "2024-01-02"}, {"C", "2024-01-01"}})
        run("dive", Json{{"dive", dive(title, date)},
                         {"cylinders", Json::array({cylinder("1"), cylinder("2")})},
                         {"values", Json{{field, 10.0}}},
                         {"equipment", Json::array({fins})},
                         {"context", context()}});
    const Json dives = run("read")["dives"];
    Json middle = dives[1];

    struct Case {
        const char* name;
        std::string op;
        std::function<Json()> args;
        const char* key;      // the list whose other rows stay shared
        std::size_t changed;  // rows of that list the change replaces, adds or removes
    };
    const std::vector<Case> cases = {
        {"an edited dive", "dive",
         [&] {
             Json row = middle;
             row["title"] = "B2";
             return Json{{"dive", row}, {"values", Json{{field, 12.5}}}, {"cylinders", Json::array({cylinder("3")})}};
         },
         "dives", 1},
        {"a dive moved by its date", "dive",
         [&] {
             Json row = middle;
             row["date"] = "2025-01-01";
             return Json{{"dive", row}, {"values", Json::object()}};
         },
         "dives", 1},
        {"a new dive", "dive",
         [&] {
             return Json{{"dive", dive("D", "2024-01-02")}, {"values", Json::object()}};
         },
         "dives", 1},
        {"a removed dive", "remove",
         [&] {
             return Json{{"table", "dives"}, {"id", middle["id"]}};
         },
         "dives", 1},
        {"a renamed item", "equipment",
         [&] {
             return Json{{"id", fins}, {"name", "Long fins"}, {"category", "fins"}};
         },
         "dives", 0},
        {"a new field", "field",
         [&] {
             return Json{{"name", "Current"}, {"kind", "text"}};
         },
         "values", 0},
        {"a new profile", "profile",
         [&] {
             return Json{{"profile", Json{{"name", "Cave"}}}, {"fields", Json::array({field})}};
         },
         "dives", 0},
        {"a setting", "setting",
         [&] {
             return Json{{"key", "theme"}, {"value", "dark"}};
         },
         "dives", 0},
    };
    CoreSnapshot shown = read();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SnapshotUpdate answer = update(c.op, c.args(), shown);
        EXPECT_FALSE(answer.whole.has_value());
        const CoreSnapshot next = answer.appliedTo(shown);
        const Json fresh = run("read");
        EXPECT_EQ(next.json(), fresh);
        expectRecordsFound(next, fresh, middle["id"]);
        const std::size_t before = shown.rows(c.key).size();
        const std::size_t after = next.rows(c.key).size();
        EXPECT_EQ(shared(shown, next, c.key), std::min(before, after) - (before == after ? c.changed : 0));
        shown = next;
    }
}

TEST_F(SnapshotUpdateTest, AWholeReadSharesWhatDidNotChange) {
    run("dive", Json{{"dive", dive("A", "2024-01-02")}, {"values", Json::object()}});
    run("dive", Json{{"dive", dive("B", "2024-01-01")}, {"values", Json::object()}});
    const CoreSnapshot shown = read();

    // Nothing changed: the shown snapshot itself stands.
    EXPECT_TRUE(update("read", Json::object(), shown).whole->sameAs(shown));

    // One dive changed by another writer: the read brings it and shares the other one.
    Json row = shown.rows("dives")[0];
    row["title"] = "A2";
    run("dive", Json{{"dive", row}, {"values", Json::object()}});
    const CoreSnapshot next = *update("read", Json::object(), shown).whole;
    EXPECT_FALSE(next.sameAs(shown));
    EXPECT_EQ(next.json(), run("read"));
    EXPECT_NE(next.rows("dives").shared(0), shown.rows("dives").shared(0));
    EXPECT_EQ(next.rows("dives").shared(1), shown.rows("dives").shared(1));
}

TEST_F(SnapshotUpdateTest, OnlyWritesOfCoreRowsMoveTheSerial) {
    run("read");
    std::uint64_t serial = sql::coreWriteSerial();
    run("read");
    run("backup");
    EXPECT_EQ(sql::coreWriteSerial(), serial);
    {
        sql::Database db(path_);
        db.exec("CREATE TABLE elsewhere (x INTEGER)");
        db.execute("INSERT INTO elsewhere VALUES(1)");
    }
    EXPECT_EQ(sql::coreWriteSerial(), serial);

    run("setting", Json{{"key", "theme"}, {"value", "dark"}});
    EXPECT_GT(sql::coreWriteSerial(), serial);
    serial = sql::coreWriteSerial();
    // A write outside the store's transactions counts once its connection is gone.
    {
        sql::Database db(path_);
        db.execute("UPDATE settings SET value='light' WHERE key='theme'");
    }
    EXPECT_GT(sql::coreWriteSerial(), serial);
}
