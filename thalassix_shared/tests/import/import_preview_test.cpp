/*
 * Feeds hand-made column mappings, tables and JSON snapshots to prepareImport and checks the
 * preview it returns, without opening a store or committing a plan. Small builders make the
 * inputs, and prepare() fills in the arguments that seldom matter. Two kinds of failure are kept
 * apart: a bad mapping, profile or file name throws and ends the whole preview, while a bad cell
 * marks its own row with a state and a message and lets the others go on. Rows that come out ready
 * become dives in the plan, next to the new fields and the profile they need.
 */
#include "import/import_preview.h"

#include "core/errors.h"
#include "core/store.h"
#include "core/util.h"
#include "import/import_commit.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace thalassix;

namespace {

using K = ImportValueKind;

ImportCell cell(const char* text) { return ImportCell(QString::fromUtf8(text)); }
ImportCell cell(std::int64_t n) { return ImportCell(n); }
// With this overload a bare int literal would be ambiguous between std::int64_t and double, hence
// the casts in the tests. Which one is used matters, because a double can't hold every 64-bit
// integer.
ImportCell cell(double n) { return ImportCell(n); }

// Header and name get the same text, and the column starts out included; tests that need it
// excluded change their copy.
ImportColumnProposal column(int index, const char* target, K kind, const char* unit = "", const char* name = "",
                            const char* group = "custom") {
    ImportColumnProposal p;
    p.index = index;
    p.sourceHeader = QString::fromUtf8(name);
    p.name = QString::fromUtf8(name);
    p.target = QString::fromUtf8(target);
    p.group = QString::fromUtf8(group);
    p.kind = kind;
    p.unit = QString::fromUtf8(unit);
    p.included = true;
    return p;
}

// A table whose column i is headed "C<i>".
ImportTable tableOf(int width, std::vector<std::vector<ImportCell>> rows) {
    ImportTable t;
    t.sheetName = "Dives";
    for (int i = 0; i < width; ++i) t.headers << QStringLiteral("C%1").arg(i);
    // Pads short rows with empty cells, so a test can leave out trailing ones. It would also cut
    // off cells beyond the width.
    for (auto& r : rows) r.resize(std::size_t(width));
    t.rows = std::move(rows);
    // Numbers rows as in a sheet with one header row: index 0 is row 2, index 3 is row 5.
    for (std::size_t i = 0; i < t.rows.size(); ++i) t.rowNumbers.push_back(int(i) + 2);
    return t;
}

// Without stored dives a duplicate can only come from the table itself. The one profile gives
// tests a valid id and a name to match.
Json emptySnapshot() {
    return Json{{"dives", Json::array()},
                {"profiles", Json::array({Json{{"id", DiveStore::kBasicProfileId}, {"name", "Basic"}}})},
                {"fields", Json::array()}};
}

// By default duplicates are left out and a new profile called "Imported" is planned.
ImportPreview prepare(const std::vector<ImportColumnProposal>& columns, const ImportTable& table,
                      const Json& snapshot = emptySnapshot(), bool duplicatesToo = false,
                      std::optional<QString> profile = std::nullopt, const QString& profileName = "Imported") {
    return prepareImport("log.xlsx", QString(64, QLatin1Char('a')), duplicatesToo, columns, profile, profileName,
                         snapshot, table);
}

// Catches the one exception type that carries a code for refused input; anything else escapes and
// fails the test.
QString failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const DataValidationException& e) {
        return e.code();
    }
    return QStringLiteral("<none>");
}

// The message of every row, in order ("" for rows without one).
std::vector<std::string> messages(const ImportPreview& p) {
    // State and message are joined by a colon, so a ready row without a message reads "ready:".
    std::vector<std::string> out;
    for (const Json& r : p.rows)
        out.push_back(r.at("state").get<std::string>() + ":" + r.at("message").get<std::string>());
    return out;
}

}  // namespace

TEST(ImportPreview, MappingChecks) {
    // Three columns wide, so index 3 below is the first one out of range.
    const auto table = tableOf(3, {{cell("2024-05-01"), cell("a"), cell("b")}});
    const auto date = column(0, "date", K::date);
    const auto custom = column(1, "custom", K::text, "", "Gas", "Deco");
    struct Case {
        std::vector<ImportColumnProposal> columns;
        const char* code;
    };
    // An excluded date column counts as no date column at all.
    auto excluded = date;
    excluded.included = false;
    auto outOfRange = custom;
    outOfRange.index = 3;
    auto blankName = custom;
    blankName.name = "  ";
    // Exactly one included column must supply the date, so none, an excluded one and two fail
    // alike. A fixed target may be used once, but several custom columns may coexist if group and
    // name together differ. That comparison ignores case: "Deco"/"Gas" collides with "deco"/"gas",
    // while "Bottom"/"Gas" does not. Cylinder slots end at 19, so 20 is refused. An unknown target
    // such as "context.ballast_g" is refused as well.
    const std::vector<Case> cases = {
        {{custom}, "import_date_mapping"},
        {{excluded, custom}, "import_date_mapping"},
        {{date, date}, "import_date_mapping"},
        {{date, outOfRange}, "invalid_import_mapping"},
        {{date, column(1, "title", K::text), column(2, "title", K::text)}, "import_duplicate_target"},
        {{date, column(1, "existing:nope", K::text)}, "import_existing_incompatible"},
        {{date, blankName}, "invalid_import_mapping"},
        {{date, custom, column(2, "custom", K::text, "", "gas", "deco")}, "import_duplicate_name"},
        {{date, custom, column(2, "custom", K::text, "", "Gas", "Bottom")}, "<none>"},
        {{date, column(1, "cylinder.20.oxygen_pct", K::decimal, "%")}, "invalid_import_mapping"},
        {{date, column(1, "cylinder.19.oxygen_pct", K::decimal, "%")}, "<none>"},
        {{date, column(1, "context.ballast_g", K::decimal, "g")}, "invalid_import_mapping"},
        {{date, column(1, "timezone", K::text)}, "invalid_import_mapping"},
    };
    // The index is printed on failure, since several cases share a code.
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(failure([&] { prepare(cases[i].columns, table); }), cases[i].code) << i;

    // A name of blanks counts as empty. The next check shows that the name is also tested when a
    // stored profile is chosen by id, here with 151 characters, which is too long.
    EXPECT_EQ(failure([&] { prepare({date}, table, emptySnapshot(), false, std::nullopt, "   "); }), "name_required");
    EXPECT_EQ(failure([&] {
                  prepare({date}, table, emptySnapshot(), false, QString(DiveStore::kBasicProfileId),
                          QString(151, QLatin1Char('x')));
              }),
              "name_required");
    EXPECT_EQ(failure([&] { prepare({date}, table, emptySnapshot(), false, QStringLiteral("missing")); }),
              "missing_profile");
    // Calls prepareImport directly because prepare() always passes the same short file name.
    EXPECT_EQ(failure([&] {
                  prepareImport(QString(201, QLatin1Char('f')), "x", false, {date}, std::nullopt, "P", emptySnapshot(),
                                table);
              }),
              "import_source_name_long");

    // An existing field must agree in unit and kind; time counts as text.
    Json snapshot = emptySnapshot();
    snapshot["fields"].push_back(Json{{"id", "f1"}, {"name", "Visibility"}, {"kind", "text"}, {"unit", "m"}});
    EXPECT_EQ(failure([&] { prepare({date, column(1, "existing:f1", K::time, "m")}, table, snapshot); }), "<none>");
    // An empty unit is no wildcard: the field is in m, so the column must say m too.
    EXPECT_EQ(failure([&] {
                  prepare({date, column(1, "existing:f1", K::text, "")}, table, snapshot);
              }),
              "import_existing_incompatible");
    EXPECT_EQ(failure([&] {
                  prepare({date, column(1, "existing:f1", K::decimal, "m")}, table, snapshot);
              }),
              "import_existing_incompatible");
}

// Each case converts one cell in a row that is otherwise valid, so the outcome depends on that
// cell and its column alone.
TEST(ImportPreview, ConversionsPerRow) {
    struct Case {
        const char* target;
        K kind;
        // The unit of the column. A cell may bring its own, and for a measured target the two must
        // agree: 45 marked min in a column of h is refused, not read as 45 hours. A text target
        // ignores the cell's unit.
        const char* unit;
        // Integer, floating-point and text cells holding the same number can take different
        // routes, so large values are tried in more than one form.
        ImportCell value;
        const char* expected;  // the converted value's JSON text, or the row's code
    };
    // Durations are scaled to seconds and must then be whole within a tolerance of about a
    // thousandth: 10.0009 gives 10, 10.0011 is refused. Integers are scaled exactly:
    // 600479950316067 minutes give 36028797018964020 seconds, which a double would round. A custom
    // integer must instead fit a double exactly, so 2^53 + 1 is refused and 2^53 + 2 passes. Units
    // are case-sensitive, so "M" is not metres. Times may have a one-digit hour but need two-digit
    // minutes, and seconds must be zero. A title keeps its outer blanks, a region loses them.
    const std::vector<Case> cases = {
        {"duration_s", K::decimal, "min", cell(std::int64_t(90)), "5400"},
        {"duration_s", K::decimal, "h", cell(1.5), "5400"},
        {"duration_s", K::decimal, "min", cell("45,5"), "2730"},
        {"duration_s", K::decimal, "s", cell(10.5), "invalid_integer"},
        {"duration_s", K::decimal, "min", cell(12.999999999999998), "780"},  // 13 min through a day fraction
        {"duration_s", K::decimal, "s", cell(10.0009), "10"},
        {"duration_s", K::decimal, "s", cell(9.9991), "10"},
        {"duration_s", K::decimal, "s", cell(10.0011), "invalid_integer"},
        {"duration_s", K::decimal, "min", cell(-1.0), "invalid_number"},
        // Whole numbers of the file keep every digit, and a whole floating-point cell is the whole
        // number it holds, past 2^53 too, up to the 64-bit range.
        {"duration_s", K::decimal, "s", cell(std::int64_t(9007199254740993)), "9007199254740993"},
        {"duration_s", K::decimal, "s", cell("9007199254740993"), "9007199254740993"},
        {"duration_s", K::decimal, "min", cell(std::int64_t(600479950316067)), "36028797018964020"},
        {"duration_s", K::decimal, "s", cell(9007199254740994.0), "9007199254740994"},
        {"duration_s", K::decimal, "s", cell(1e16), "10000000000000000"},
        {"duration_s", K::decimal, "s", cell(9223372036854775808.0), "invalid_integer"},
        {"custom", K::integer, "", cell(9007199254740994.0), "9007199254740994"},
        {"custom", K::integer, "", cell(1e16), "10000000000000000"},
        {"custom", K::integer, "", cell(-9223372036854775808.0), "-9223372036854775808"},
        {"custom", K::integer, "", cell(9223372036854775808.0), "invalid_integer"},
        {"custom", K::integer, "", cell(std::int64_t(9007199254740994)), "9007199254740994"},
        {"custom", K::integer, "", cell("9007199254740993"), "invalid_integer"},
        {"custom", K::integer, "", cell(std::int64_t(9007199254740993)), "invalid_integer"},
        {"duration_s", K::decimal, "min", cell("lang"), "invalid_number"},
        {"max_depth_m", K::decimal, "ft", cell(std::int64_t(60)), "18.288"},
        {"max_depth_m", K::decimal, "m", cell(std::int64_t(18)), "18.0"},
        {"max_depth_m", K::decimal, "M", cell(std::int64_t(18)), "import_unit_required"},
        {"max_depth_m", K::decimal, "", cell(std::int64_t(18)), "import_unit_required"},
        {"start_time", K::time, "", cell("7:05"), "\"07:05\""},
        {"start_time", K::time, "", cell("19:30:00"), "\"19:30\""},
        {"start_time", K::time, "", cell("24:00"), "invalid_time"},
        {"start_time", K::time, "", cell("7:5"), "invalid_time"},
        {"start_time", K::time, "", cell("07:05:30"), "invalid_time"},
        {"title", K::text, "", cell(" Wrack "), "\" Wrack \""},
        {"context.ballast_kg", K::decimal, "kg", cell("7,5"), "7500"},
        {"context.ballast_kg", K::decimal, "g", cell(7500.5), "invalid_integer"},
        {"context.ballast_kg", K::decimal, "lb", cell(std::int64_t(16)), "import_ballast_unit"},
        {"context.water_type", K::text, "", cell("Süßwasser"), "\"fresh\""},
        {"context.water_type", K::text, "", cell(" Salzwasser"), "\"salt\""},
        {"context.water_type", K::text, "", cell("Meerwasser"), "import_water_type"},
        {"context.region", K::text, "", cell("  Rotes Meer "), "\"Rotes Meer\""},
        {"custom", K::integer, "", cell("12"), "12"},
        {"custom", K::integer, "", cell(12.5), "invalid_integer"},
        {"custom", K::boolean, "", cell("Ja"), "true"},
        {"custom", K::boolean, "", cell("vielleicht"), "invalid_boolean"},
        {"custom", K::date, "", cell("1.5.2024"), "\"2024-05-01\""},
        {"custom", K::decimal, "", cell("2,5"), "2.5"},
        {"custom", K::time, "", cell("9:30"), "\"09:30\""},
        {"title", K::text, "", ImportCell(QStringLiteral("x"), false, {}, QStringLiteral("min")), "\"x\""},
        {"duration_s", K::decimal, "h", ImportCell(std::int64_t(45), false, {}, QStringLiteral("min")),
         "import_cell_unit_mismatch"},
    };
    for (const auto& c : cases) {
        const auto p = prepare({column(0, "date", K::date), column(1, c.target, c.kind, c.unit, "Wert")},
                               tableOf(2, {{cell("2024-05-01"), c.value}}));
        const Json& row = p.rows.at(0);
        std::string got;
        // A ready row has its value in the plan; any other row never reaches the plan and shows a
        // code in its message instead.
        if (row.at("state") == "ready") {
            const Json& entry = p.plan.at("dives").at(0);
            const std::string target = c.target;
            // Context values are stored without the eight characters of "context.", except that
            // ballast changes its key because it is kept in grams: 7,5 kg becomes 7500. A custom
            // value is filed under the id of the new field, which the test has to look up.
            if (target.starts_with("context."))
                got = writeJson(
                    entry.at("context").at(target == "context.ballast_kg" ? "ballast_grams" : target.substr(8)));
            else if (target == "custom")
                got = writeJson(entry.at("values").at(p.newFields.at(0).at("id").get<std::string>()));
            else
                got = writeJson(entry.at("dive").at(target));
        } else {
            got = row.at("message").get<std::string>();
        }
        EXPECT_EQ(got, c.expected) << c.target << " " << importValueText(c.value.value()).toStdString();
    }
}

TEST(ImportPreview, RowsDuplicatesAndPlan) {
    Json snapshot = emptySnapshot();
    // Has to match the first table row although that one says 9:00 and 30 minutes, so the
    // comparison must use converted values: 09:00 and 30 * 60 = 1800. A dive that is merely
    // planned counts as well.
    snapshot["dives"].push_back(Json{{"date", "2024-04-01"},
                                     {"start_time", "09:00"},
                                     {"site", "Riff"},
                                     {"duration_s", 1800},
                                     {"max_depth_m", 18.0},
                                     {"status", "planned"}});
    const std::vector<ImportColumnProposal> columns = {
        column(0, "date", K::date),
        column(1, "start_time", K::time),
        column(2, "site", K::text),
        column(3, "duration_s", K::decimal, "min"),
        column(4, "max_depth_m", K::decimal, "m"),
        column(5, "cylinder.0.start_bar", K::decimal, "bar"),
        column(6, "context.suit_configuration", K::text),
        column(7, "custom", K::text, "", "Buddy", "people"),
    };
    auto skipped = column(8, "title", K::text);
    // Its cell text "ignored" must not turn up as a title in the plan.
    skipped.included = false;
    auto withSkipped = columns;
    withSkipped.push_back(skipped);
    // In order: a repeat of the stored dive; a blank date, reported ahead of the error in the site
    // cell; a date formula without a result, which is invalid and not missing; a good row with a
    // blank suit; a repeat of that row, whose missing buddy makes no difference; a usable cached
    // time next to a duration formula without a result; and a cylinder pressure with no gas mix.
    const auto table = tableOf(
        9, {
               {cell("2024-04-01"), cell("9:00"), cell("Riff"), cell(std::int64_t(30)), cell(std::int64_t(18))},
               {cell("  "), cell("10:00"), ImportCell(QStringLiteral("x"), false, QStringLiteral("spreadsheet_error"))},
               {ImportCell::formulaOnly(), cell("10:00")},
               {cell("2024-05-01"), cell("10:00"), cell("Wrack"), ImportCell(), ImportCell(), ImportCell(), cell(" "),
                cell("Ann"), cell("ignored")},
               {cell("2024-05-01"), cell("10:00"), cell("Wrack")},
               {cell("2024-05-02"), ImportCell(QStringLiteral("11:00"), false, QStringLiteral("cached_formula_result")),
                cell("Wrack"), ImportCell::formulaOnly()},
               {cell("2024-05-03"), ImportCell(), cell("Bucht"), ImportCell(), ImportCell(), cell(std::int64_t(200)),
                cell("Trocki")},
           });

    const auto p = prepare(withSkipped, table, snapshot);
    EXPECT_EQ(messages(p), (std::vector<std::string>{
                               "duplicate:import_possible_duplicate", "missing_date:import_missing_date",
                               "invalid:import_formula_missing", "ready:", "duplicate:import_possible_duplicate",
                               "invalid:import_formula_missing", "invalid:invalid_gas"}));
    EXPECT_EQ(p.count("ready"), 1);
    EXPECT_EQ(p.count("invalid"), 3);
    // The warning is collected even though its row is invalid for another reason. The error in the
    // row without a date is not listed.
    EXPECT_EQ(p.cellWarnings, QStringList({"cached_formula_result"}));
    EXPECT_EQ(p.rows.at(0).at("row"), 2);
    // Compares the JSON text, which also pins the order of the keys. Index 3 is sheet row 5.
    EXPECT_EQ(writeJson(p.rows.at(3)),
              R"({"row":5,"state":"ready","date":"2024-05-01","site":"Wrack","duplicate":false,"message":""})");

    const Json& plan = p.plan;
    // This digest ties the plan to the snapshot; the commit test shows that a plan is refused once
    // the store has changed.
    EXPECT_EQ(plan.at("snapshot_digest"), importSnapshotDigest(snapshot));
    ASSERT_EQ(plan.at("fields").size(), 1u);
    const Json& field = plan.at("fields").at(0);
    EXPECT_EQ(field.at("name"), "people · Buddy");
    // Searches for the tail of the text because the id in front of it is not known to the test.
    EXPECT_EQ(writeJson(field).find(R"("kind":"text","unit":"","active":1})") != std::string::npos, true);
    EXPECT_EQ(plan.at("profile").at("name"), "Imported");
    EXPECT_EQ(plan.at("profile").at("show_all"), 0);
    // Dives refer to the new profile by this id before it is stored, so both places must agree.
    EXPECT_EQ(plan.at("profile_id"), plan.at("profile").at("id"));
    EXPECT_EQ(plan.at("profile_fields"), Json::array({field.at("id")}));
    ASSERT_EQ(plan.at("dives").size(), 1u);
    const Json& entry = plan.at("dives").at(0);
    EXPECT_TRUE(entry.at("context").is_null());  // the only context cell was blank
    // The pressure column is mapped, but an empty cell must not create a cylinder.
    EXPECT_TRUE(entry.at("cylinders").empty());
    EXPECT_EQ(entry.at("values"), Json({{field.at("id").get<std::string>(), "Ann"}}));
    const Json& dive = entry.at("dive");
    // Pins the exact set of keys and their order, including timezone and notes, for which no
    // column was mapped.
    std::vector<std::string> keys;
    for (const auto& item : dive.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"date", "start_time", "timezone", "title", "site", "duration_s",
                                              "max_depth_m", "notes", "status", "profile_id", "source"}));
    EXPECT_EQ(dive.at("title"), "");
    EXPECT_EQ(dive.at("status"), "completed");

    // Rebuilds the digest input from the full column list in its original order, the excluded
    // column included.
    Json mappings = Json::array();
    for (const auto& c : withSkipped) mappings.push_back(c.toMapping());
    const Json source = parseJson(dive.at("source").get<std::string>());
    EXPECT_EQ(writeJson(source), writeJson(Json{{"type", "xlsx"},
                                                {"version", 1},
                                                {"file", "log.xlsx"},
                                                {"sha256", std::string(64, 'a')},
                                                {"sheet", "Dives"},
                                                {"row", 5},
                                                {"mapping", sha256Hex(writeJson(mappings))}}));
    // The excluded column changes the mapping digest and nothing else.
    const auto without = prepare(columns, table, snapshot);
    EXPECT_NE(parseJson(without.plan.at("dives").at(0).at("dive").at("source").get<std::string>()).at("mapping"),
              source.at("mapping"));

    // With duplicates imported anyway both duplicate rows are ready and still say so.
    const auto all = prepare(withSkipped, table, snapshot, true);
    // Rows 2, 5 and 6 are ready now; the invalid rows and the one without a date stay out.
    EXPECT_EQ(all.count("ready"), 3);
    EXPECT_EQ(all.rows.at(4).at("duplicate"), true);
    EXPECT_EQ(all.rows.at(4).at("message"), "import_possible_duplicate");
    EXPECT_EQ(all.plan.at("dives").size(), 3u);
}

TEST(ImportPreview, CylinderSlotsInOrderOfFilling) {
    // Slot 2 is mapped ahead of slot 0, and slot 1 not at all.
    const std::vector<ImportColumnProposal> columns = {
        column(0, "date", K::date),
        column(1, "cylinder.2.oxygen_pct", K::decimal, "%"),
        column(2, "cylinder.2.helium_pct", K::decimal, "%"),
        column(3, "cylinder.0.oxygen_pct", K::decimal, "%"),
        column(4, "cylinder.0.helium_pct", K::decimal, "%"),
        column(5, "cylinder.0.start_bar", K::decimal, "psi"),
    };
    const auto p =
        prepare(columns, tableOf(6, {{cell("2024-05-01"), cell(std::int64_t(50)), cell(std::int64_t(0)),
                                      cell(std::int64_t(21)), cell(std::int64_t(0)), cell(std::int64_t(3000))}}));
    const Json& cylinders = p.plan.at("dives").at(0).at("cylinders");
    // The cylinders follow the order of the columns, not the slot numbers, and the unused slot 1
    // leaves no gap.
    ASSERT_EQ(cylinders.size(), 2u);
    // Members without a mapped column are written as null and not dropped, so a cylinder has the
    // same keys whatever was mapped.
    EXPECT_EQ(writeJson(cylinders.at(0)),
              R"({"label":"Stage 2","role":"stage","volume_l":null,"oxygen_pct":50.0,"helium_pct":0.0,)"
              R"("start_bar":null,"end_bar":null})");
    EXPECT_EQ(cylinders.at(1).at("label"), "Bottom gas");
    EXPECT_EQ(cylinders.at(1).at("role"), "backgas");
    // 3000 psi at about 0.0689476 bar each; the tolerance allows for rounding in the factor.
    EXPECT_NEAR(cylinders.at(1).at("start_bar").get<double>(), 206.8427187, 1e-6);
}

TEST(ImportPreview, ANewProfileOfAStoredProfilesNameIsThatProfile) {
    Json snapshot = emptySnapshot();
    snapshot["profiles"].push_back(Json{{"id", "p-excel"}, {"name", "Mein Excel-Profil"}, {"show_all", 0}});
    // A second profile of the same name makes the match ambiguous; by name, the first in the
    // snapshot must win.
    snapshot["profiles"].push_back(Json{{"id", "p-second"}, {"name", "Mein Excel-Profil"}, {"show_all", 0}});
    const auto table = tableOf(1, {{cell("2024-05-01")}});
    const std::vector<ImportColumnProposal> columns = {column(0, "date", K::date)};
    struct Case {
        const char* name;
        const char* profileId;  // nullptr: a new profile
    };
    // Names are compared without outer blanks and without regard to case. The match covers the
    // whole name, so the one ending in " 2" becomes a new profile.
    for (const Case& c : {Case{"Mein Excel-Profil", "p-excel"}, Case{"  mein excel-PROFIL ", "p-excel"},
                          Case{"basic", DiveStore::kBasicProfileId}, Case{"Mein Excel-Profil 2", nullptr}}) {
        const auto p = prepare(columns, table, snapshot, false, std::nullopt, QString::fromUtf8(c.name));
        if (c.profileId) {
            EXPECT_TRUE(p.plan.at("profile").is_null()) << c.name;
            EXPECT_EQ(p.plan.at("profile_id"), c.profileId) << c.name;
        } else {
            EXPECT_EQ(p.plan.at("profile").at("name"), c.name);
            EXPECT_EQ(p.plan.at("profile_id"), p.plan.at("profile").at("id"));
        }
        // Whichever way the profile was found, the dives must carry the id that the plan names.
        EXPECT_EQ(p.plan.at("dives").at(0).at("dive").at("profile_id"), p.plan.at("profile_id")) << c.name;
    }
    // A profile chosen by its id stays the one chosen.
    EXPECT_EQ(
        prepare(columns, table, snapshot, false, QStringLiteral("p-second"), "Mein Excel-Profil").plan.at("profile_id"),
        "p-second");
}
