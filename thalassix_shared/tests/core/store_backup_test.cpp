/*
 * Tests how a logbook is written as a backup text and read back. A filled store is backed up, the
 * text is parsed, changed and sealed with a new checksum, and a second store restores it; the rows
 * of all core tables are then compared in their writing form. Refused texts must give an exact
 * error code and leave the target as it was. The last tests cover the limits on bytes and rows,
 * which have to agree between writing and reading, so that a logbook's own backup is one it can
 * restore.
 */
#include "core/errors.h"
#include "core/sqlite.h"
#include "core/store.h"
#include "core/util.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <functional>
#include <limits>
#include <string>

using namespace thalassix;

namespace {

// Catches every kind of exception, not just rule errors, so a failure of the database itself also
// comes out as a code such as "storage_error". An empty result means that the call passed.
std::string errorCodeOf(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
        return errorCode(std::current_exception()).toStdString();
    }
    return "";
}

// Every row of the ten tables in the writing form, so integers and doubles,
// null columns and row order all count.
std::string tablesText(DiveStore& store) {
    Json all = Json::object();
    for (const auto table : DiveStore::kCoreTables) all[std::string(table)] = store.rows(table);
    return writeJson(all);
}

// The document as a file again, its checksum computed over the (changed) data.
std::string sealed(Json document) {
    // The checksum covers the writing form of "data" alone, with its members in the order they
    // have in this document. The head can therefore be changed without a new checksum, while
    // moving a table needs one.
    document["sha256"] = sha256Hex(writeJson(document["data"]));
    return writeJson(document);
}

// A byte bound small enough for the tests to reach it (the real one is 150 MiB).
constexpr std::int64_t kSmallBound = 1024 * 1024;

// The sealed document grown to exactly `size` bytes by the notes of its first equipment
// item, written at the longest instant the store writes (six fraction digits).
std::string filledTo(Json document, size_t size) {
    // Set before the size is measured, since the instant's digits count towards the length.
    document["created_at"] = "2024-01-01T00:00:00.000001Z";
    Json& notes = document["data"]["equipment"][0]["notes"];
    notes = "";
    // With empty notes the rest has a fixed length: the checksum always takes 64 characters and
    // each 'n' adds one byte without escaping. A base of 3,000 bytes and a size of 1,048,576 thus
    // need 1,045,576 letters. The size must not be below the base, as the difference is unsigned.
    const size_t base = sealed(document).size();
    notes = std::string(size - base, 'n');
    std::string text = sealed(document);
    EXPECT_EQ(text.size(), size);
    return text;
}

// Gives a pointer into the array itself, so that a case can change the row in place; it holds only
// until rows are added or removed. Without a match it is null, and a row that lacks the key makes
// at() throw.
Json* rowWhere(Json& rows, const char* key, const std::string& value) {
    for (Json& row : rows)
        if (row.at(key) == value) return &row;
    return nullptr;
}

// Each test gets a temporary directory of its own, so the same file names can be used again
// without meeting another test's logbook. The ids below are set by fill() and stay empty in tests
// that do not call it.
class StoreBackupTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    DiveStore open(const char* name) { return DiveStore::open(dir_.filePath(name)); }

    // Has no id, so saving it creates a new dive; a test that wants to change an existing dive
    // adds the id itself. The basic profile is there in a new logbook and needs no saving first.
    static Json dive(const std::string& title, const std::string& date) {
        return Json{{"date", date},       {"start_time", "09:30"}, {"timezone", "Europe/Berlin"},
                    {"title", title},     {"status", "completed"}, {"profile_id", DiveStore::kBasicProfileId},
                    {"duration_s", 2700}, {"max_depth_m", 18.0}};
    }
    // Without an id the save creates a new cylinder; with one it keeps the row that has this id.
    // The empty end pressure puts a null into a number column.
    static Json cylinder(const char* label, const Json& id = nullptr) {
        Json c = {{"label", label},    {"role", "back_gas"}, {"volume_l", 12.0},  {"oxygen_pct", 32.0},
                  {"helium_pct", 0.0}, {"start_bar", 200.0}, {"end_bar", nullptr}};
        if (!id.is_null()) c["id"] = id;
        return c;
    }
    static Json context() {
        return Json{{"region", "Red Sea"},
                    {"water_type", "salt"},
                    {"suit_configuration", "5mm"},
                    {"cylinder_configuration", "12l alu"},
                    {"equipment_configuration", "none"},
                    {"ballast_grams", 4500},
                    {"ballast_feedback", "balanced"}};
    }

    // A logbook with something in every table, removed rows among them.
    void fill(DiveStore& store) {
        // The five fields cover all the kinds used here. The ids of the decimal and integer ones
        // are kept because the refusal cases look up their values later.
        decimal_ = store.saveField(Json{{"name", "Visibility"}, {"kind", "decimal"}, {"unit", "m"}});
        integer_ = store.saveField(Json{{"name", "Number"}, {"kind", "integer"}});
        const std::string text = store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}});
        const std::string flag = store.saveField(Json{{"name", "Night"}, {"kind", "boolean"}});
        // Inactive, yet the first save below still hands over a value for it.
        const std::string date = store.saveField(Json{{"name", "Checked"}, {"kind", "date"}, {"active", 0}});
        store.saveProfile(Json{{"name", "Cave"}, {"show_all", 0}}, Json::array({decimal_, text}));
        const std::string torch = store.saveEquipment(Json{{"name", "Torch"}, {"category", "light"}});
        const std::string fins = store.saveEquipment(Json{{"name", "Fins"}, {"category", "fins"}});
        // Removed before the dive below names it, so the backup meets a removed item among the
        // equipment.
        store.remove("equipment", fins);

        diveId_ = store.saveDive(
            dive("Reef", "2024-06-01"), Json::array({cylinder("Back gas"), cylinder("Stage")}),
            Json{{decimal_, 5.0}, {integer_, 12}, {text, "Anna, \"Ben\"\n"}, {flag, true}, {date, "2024-02-29"}},
            Json::array({torch, fins}), context());
        // Saving again with one cylinder removes the other, which stays as a removed row.
        const Json kept = store.rows("cylinders").at(0).at("id");
        // This second save also takes the dive to revision 2. The empty values object and the null
        // context leave the rows of the first save standing, and the refusal cases change those
        // rows later.
        Json again = dive("Reef again", "2024-06-01");
        again["id"] = diveId_;
        store.saveDive(again, Json::array({cylinder("Back gas", kept)}), Json::object(), nullptr, nullptr);
        const std::string gone =
            store.saveDive(dive("Wreck", "2023-01-15"), Json::array(), Json{{flag, false}}, Json::array(), nullptr);
        // A removed dive stays in the table with its removal mark, so the backup holds two dives
        // although only one is still in use.
        store.remove("dives", gone);
        store.setting("language", "en");
        store.setting("theme", "dark");
    }

    QTemporaryDir dir_;
    std::string decimal_, integer_, diveId_;
};

TEST_F(StoreBackupTest, BackupIsTheCoreDocumentWithTheChecksumOfItsData) {
    DiveStore store = open("source.sqlite");
    fill(store);
    const std::string text = store.backup();
    const Json document = parseJson(text);

    EXPECT_EQ(writeJson(document), text);  // compact, in the writing form
    // The names are collected in file order, so the comparison also fixes the order of the
    // members, not just their presence.
    std::vector<std::string> keys;
    for (const auto& item : document.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"format", "version", "scope", "created_at", "sha256", "data"}));
    EXPECT_EQ(document["format"], "Thalassix");
    // The kind is checked apart from the value, since a comparison of values alone may not tell 2
    // from 2.0.
    EXPECT_TRUE(document["version"].is_number_integer());
    EXPECT_EQ(document["version"], 2);
    EXPECT_EQ(document["scope"], "core-v2");
    EXPECT_EQ(document["sha256"], sha256Hex(writeJson(document["data"])));

    const Json& data = document["data"];
    std::vector<std::string> tables;
    for (const auto& item : data.items()) tables.push_back(item.key());
    EXPECT_EQ(tables, std::vector<std::string>(DiveStore::kCoreTables.begin(), DiveStore::kCoreTables.end()));
    for (const auto table : DiveStore::kCoreTables)
        EXPECT_EQ(writeJson(data[std::string(table)]), writeJson(store.rows(table))) << table;
    // Removed rows are part of the backup.
    EXPECT_EQ(data["dives"].size(), 2u);
    // One cylinder was kept and "Stage" was removed by the second save, which makes two; the
    // equipment is the torch in use and the removed fins.
    EXPECT_EQ(data["cylinders"].size(), 2u);
    EXPECT_EQ(data["equipment"].size(), 2u);
    // A whole stored double keeps its decimal point.
    EXPECT_NE(text.find("\"max_depth_m\":18.0"), std::string::npos);
}

TEST_F(StoreBackupTest, RoundTripKeepsEveryRowIntoEmptyAndFullLogbooks) {
    DiveStore source = open("source.sqlite");
    fill(source);
    const std::string text = source.backup();
    const std::string expected = tablesText(source);

    DiveStore empty = open("empty.sqlite");
    empty.restore(text);
    EXPECT_EQ(tablesText(empty), expected);

    DiveStore full = open("full.sqlite");
    // Gives the target a dive, a cylinder, a context and a language of its own. All of them must
    // be gone afterwards, which shows that a restore replaces the logbook and does not merge into
    // it.
    full.saveDive(dive("Other", "2020-01-01"), Json::array({cylinder("Other")}), Json::object(), nullptr, context());
    full.setting("language", "de");
    full.restore(text);
    EXPECT_EQ(tablesText(full), expected);

    // The restored logbook writes the same data again, so the checksums agree.
    EXPECT_EQ(parseJson(full.backup())["sha256"], parseJson(text)["sha256"]);
    // And it stays a working logbook: a save raises the restored revision.
    Json edit = dive("Edited", "2024-06-01");
    edit["id"] = diveId_;
    full.saveDive(edit, nullptr, Json::object(), nullptr, nullptr);
    // fill() saved this dive twice, so it was restored at revision 2, and the edit makes it 3. A
    // restore that started the count again would give 2 here.
    EXPECT_EQ(full.db().scalar("SELECT revision FROM dives WHERE id=?", Json::array({diveId_})), 3);
}

TEST_F(StoreBackupTest, ReindentedAndPaddedBeyondTheOldLimitStillRestores) {
    DiveStore source = open("source.sqlite");
    fill(source);
    std::string text = source.backup();
    const auto data = text.find("\"data\":");
    ASSERT_NE(data, std::string::npos);
    // Only blanks are added, and the checksum stays as it was. It still matches because it is
    // computed over the writing form of the parsed data, not over the bytes of the file.
    text.replace(data, 7, "\n  \"data\" :\n    ");
    // Blanks after the document take it past 25 MiB, the former restore limit.
    text = "\n" + text + std::string(26214401 - text.size(), ' ');

    DiveStore target = open("target.sqlite");
    target.restore(text);
    EXPECT_EQ(tablesText(target), tablesText(source));
}

// The restore reads the rows as the text is parsed: a document whose members stand in another
// order (the tables reversed, the data before the head) restores the same rows in table order.
TEST_F(StoreBackupTest, AnyMemberOrderRestoresTheSameRows) {
    DiveStore source = open("source.sqlite");
    fill(source);
    const Json document = parseJson(source.backup());
    Json reordered = Json::object();
    reordered["data"] = Json::object();
    for (auto it = DiveStore::kCoreTables.rbegin(); it != DiveStore::kCoreTables.rend(); ++it)
        reordered["data"][std::string(*it)] = document["data"][std::string(*it)];
    // The head comes after the data and in reverse, so format, version and checksum are known only
    // once all the rows have gone by.
    for (const char* key : {"sha256", "created_at", "scope", "version", "format"}) reordered[key] = document[key];
    // Dives ahead of the profiles they name, cylinders ahead of their dives: inserted in file
    // order, each would fail its foreign key.
    DiveStore target = open("target.sqlite");
    target.saveDive(dive("Other", "2020-01-01"), Json::array({cylinder("Other")}), Json::object(), nullptr, context());
    // Sealing computes the checksum over the reversed tables, so the restore has to check it in
    // the order of the file even though it inserts in table order.
    target.restore(sealed(reordered));
    EXPECT_EQ(tablesText(target), tablesText(source));
}

TEST_F(StoreBackupTest, VersionOneBackupRestoresNineTablesAndEmptiesTheContexts) {
    DiveStore source = open("source.sqlite");
    fill(source);
    Json document = parseJson(source.backup());
    // Version, scope and the missing table belong together: a version 1 document that still has
    // its contexts is refused, as a case further down shows.
    document["version"] = 1;
    document["scope"] = "core-v1";
    document["data"].erase("dive_context");

    DiveStore target = open("target.sqlite");
    // The target starts with a context row of its own, so the empty table afterwards comes from
    // the restore and not from a target that never had one.
    target.saveDive(dive("Other", "2020-01-01"), nullptr, Json::object(), nullptr, context());
    target.restore(sealed(document));
    EXPECT_TRUE(target.rows("dive_context").empty());
    for (const auto table : DiveStore::kCoreTables) {
        if (table == "dive_context") continue;
        EXPECT_EQ(writeJson(target.rows(table)), writeJson(source.rows(table))) << table;
    }
}

TEST_F(StoreBackupTest, RefusalsNameTheirCodeAndLeaveTheLogbookUnchanged) {
    DiveStore source = open("source.sqlite");
    fill(source);
    const Json valid = parseJson(source.backup());
    // Local copies, which the cases can capture by value; the members could be reached only
    // through this.
    const std::string decimal = decimal_, integer = integer_;

    using Change = std::function<void(Json&)>;
    // Each case changes the valid document and seals it again, unless it builds the text itself.
    struct Case {
        const char* name;
        // A function and not a finished text, so a changed document is copied and sealed only when
        // its case runs.
        std::function<std::string()> text;
        const char* code;
        std::int64_t bound = DiveStore::kMaxBackupBytes;  // the target's byte bound
    };
    // The change is captured by value because the parameter is gone when the returned function
    // runs. The valid document is captured by reference; it outlives the table and is copied anew
    // for each case, so no change leaks into the next.
    auto changed = [&](Change change) {
        return [&valid, change] {
            Json document = valid;
            change(document);
            return sealed(document);
        };
    };
    auto fixed = [](std::string text) { return [text] { return text; }; };
    auto tables = [](Json& d) -> Json& { return d["data"]; };

    const std::vector<Case> cases = {
        {"above the size limit", fixed(std::string(size_t(DiveStore::kMaxBackupBytes) + 1, ' ')), "backup_too_large"},
        {"malformed json", fixed(R"({"format":"Thalassix",)"), "invalid_backup"},
        {"array at the top", fixed("[]"), "invalid_backup"},
        {"nested too deeply", fixed(std::string(600, '[') + std::string(600, ']')), "invalid_backup"},
        {"full backup format", changed([](Json& d) { d["format"] = "Thalassix-App"; }), "unsupported_backup"},
        {"version 3", changed([](Json& d) { d["version"] = 3; }), "unsupported_backup"},
        {"version 2 with scope core-v1", changed([](Json& d) { d["scope"] = "core-v1"; }), "unsupported_backup"},
        {"version 1 with a context table", changed([](Json& d) {
             // Only the head is turned into version 1. The context table stays in the data, where
             // that version allows nine tables.
             d["version"] = 1;
             d["scope"] = "core-v1";
         }),
         "invalid_backup"},
        {"extra data member", changed([&](Json& d) { tables(d)["notes"] = Json::array(); }), "invalid_backup"},
        {"missing table", changed([&](Json& d) { tables(d).erase("settings"); }), "invalid_backup"},
        {"data changed without checksum",
         [&valid] {
             Json d = valid;
             d["data"]["dives"][0]["title"] = "Changed";
             // Written without sealing, so the head still carries the checksum of the unchanged
             // data.
             return writeJson(d);
         },
         "checksum_failed"},
        {"invalid row changed without checksum",
         [&valid] {
             Json d = valid;
             // This status alone would give "invalid_status". The expected code shows that a wrong
             // checksum is reported ahead of a bad row.
             d["data"]["dives"][0]["status"] = "done";
             return writeJson(d);
         },
         "checksum_failed"},
        {"integer written as a double",
         [&valid] {
             std::string text = writeJson(valid);
             const auto at = text.find("\"duration_s\":2700");
             // The 17 characters are the name with its quotes, the colon and 2700. The value stays
             // equal, but the writing form becomes 2700.0, and with it the checksum changes.
             return text.replace(at, 17, "\"duration_s\":2700.0");
         },
         "checksum_failed"},
        {"table not a list", changed([&](Json& d) { tables(d)["settings"] = Json::object(); }), "invalid_backup"},
        {"row not an object", changed([&](Json& d) { tables(d)["settings"].push_back(5); }), "invalid_backup"},
        {"extra column", changed([&](Json& d) { tables(d)["dives"][0]["rating"] = 5; }), "invalid_backup"},
        {"missing null column", changed([&](Json& d) { tables(d)["dives"][0].erase("deleted_at"); }), "invalid_backup"},
        {"boolean value", changed([&](Json& d) { tables(d)["profiles"][0]["show_all"] = true; }), "invalid_backup"},
        {"list value", changed([&](Json& d) { tables(d)["equipment"][0]["notes"] = Json::array(); }), "invalid_backup"},
        {"integer beyond 64 bits",
         changed([&](Json& d) { tables(d)["dives"][0]["revision"] = std::numeric_limits<std::uint64_t>::max(); }),
         "invalid_backup"},
        {"number beyond a double",
         [&valid] {
             Json d = valid;
             d["data"]["dives"][0]["max_depth_m"] = 777.0;
             // Sealed with 777.0 as a mark that is easy to find, then replaced in the text: a Json
             // double cannot hold 1e400, and the writer refuses numbers that are not finite. The
             // reader refuses the number as malformed, so the code is not "checksum_failed"
             // although the bytes have changed.
             std::string text = sealed(d);
             const auto at = text.find("777.0");
             return text.replace(at, 5, "1e400");
         },
         "invalid_backup"},
        // Every column takes the type its table declares.
        {"revision as text", changed([&](Json& d) { tables(d)["dives"][0]["revision"] = "abc"; }), "invalid_backup"},
        // A revision the next save could not raise.
        {"revision at the end of the range", changed([&](Json& d) { tables(d)["dives"][0]["revision"] = INT64_MAX; }),
         "invalid_backup"},
        {"revision 0", changed([&](Json& d) { tables(d)["cylinders"][0]["revision"] = 0; }), "invalid_backup"},
        {"created_at as a number", changed([&](Json& d) { tables(d)["dives"][0]["created_at"] = 12345; }),
         "invalid_backup"},
        {"depth as text with a decimal comma", changed([&](Json& d) { tables(d)["dives"][0]["max_depth_m"] = "12,5"; }),
         "invalid_backup"},
        {"duration with a fraction", changed([&](Json& d) { tables(d)["dives"][0]["duration_s"] = 2700.5; }),
         "invalid_backup"},
        {"gas as text", changed([&](Json& d) { tables(d)["cylinders"][0]["oxygen_pct"] = "32"; }), "invalid_backup"},
        {"ballast as text", changed([&](Json& d) { tables(d)["dive_context"][0]["ballast_grams"] = "4500"; }),
         "invalid_backup"},
        {"name as a number", changed([&](Json& d) { tables(d)["equipment"][0]["name"] = 7; }), "invalid_backup"},
        {"removal mark in another form",
         changed([&](Json& d) { tables(d)["equipment"][1]["deleted_at"] = "2024-01-01 10:00:00"; }), "invalid_backup"},
        {"timestamp of no real day",
         changed([&](Json& d) { tables(d)["profiles"][0]["updated_at"] = "2023-02-29T10:00:00.000Z"; }),
         "invalid_backup"},
        {"flag other than 0 or 1", changed([&](Json& d) { tables(d)["profiles"][0]["show_all"] = 2; }),
         "invalid_backup"},
        {"flag as a double", changed([&](Json& d) { tables(d)["field_definitions"][0]["active"] = 1.0; }),
         "invalid_backup"},
        {"dive with an unknown status", changed([&](Json& d) { tables(d)["dives"][0]["status"] = "done"; }),
         "invalid_status"},
        {"cylinder with too much gas", changed([&](Json& d) { tables(d)["cylinders"][0]["helium_pct"] = 80.0; }),
         "invalid_gas"},
        {"context with an unknown water type",
         changed([&](Json& d) { tables(d)["dive_context"][0]["water_type"] = "lava"; }), "invalid_context"},
        // The file's table order is not the table order: the first failure in table order counts.
        {"bad rows in tables held in reverse order", changed([&](Json& d) {
             // Reversed, the file holds the bad cylinder ahead of the bad dive. The dive's code is
             // still expected, because dives come first in table order, so a failure found early
             // in the text must wait for the tables that precede it.
             tables(d)["dives"][0]["status"] = "done";
             tables(d)["cylinders"][0]["helium_pct"] = 80.0;
             Json reversed = Json::object();
             for (auto it = DiveStore::kCoreTables.rbegin(); it != DiveStore::kCoreTables.rend(); ++it)
                 reversed[std::string(*it)] = tables(d)[std::string(*it)];
             tables(d) = reversed;
         }),
         "invalid_status"},
        {"table not a list before a bad row in table order", changed([&](Json& d) {
             // Equipment comes before the dives in table order, so its wrong shape wins over the
             // bad status. The next case is the opposite: settings come after the dives, and the
             // status wins.
             tables(d)["equipment"] = Json::object();
             tables(d)["dives"][0]["status"] = "done";
         }),
         "invalid_backup"},
        {"bad row before a table not a list in table order", changed([&](Json& d) {
             tables(d)["dives"][0]["status"] = "done";
             tables(d)["settings"] = 5;
         }),
         "invalid_status"},
        {"profile id that is no uuid", changed([&](Json& d) { tables(d)["profiles"][0]["id"] = "basic"; }),
         "invalid_id"},
        {"id that is no text", changed([&](Json& d) { tables(d)["equipment"][0]["id"] = 7; }), "invalid_id"},
        // Enforced at the insert, so the database's own failure.
        {"dangling foreign key",
         changed([&](Json& d) { tables(d)["dives"][0]["profile_id"] = "6b1a3f0e-2c4d-4e5f-8a9b-0c1d2e3f4a5b"; }),
         "storage_error"},
        {"no active profile", changed([&](Json& d) {
             // Marks every profile as removed. The rows are well formed one by one, but a logbook
             // needs at least one active profile, which can be judged only over the whole table.
             for (Json& p : tables(d)["profiles"]) p["deleted_at"] = "2024-01-01T00:00:00.000Z";
         }),
         "missing_profile"},
        {"decimal value kept as text", changed([&, decimal](Json& d) {
             // fill() saved a value for this field, so the row is there and the pointer is not
             // null.
             Json& v = *rowWhere(tables(d)["field_values"], "field_id", decimal);
             // Both columns change, so the row still holds exactly one value, only in the column
             // that does not fit a decimal field.
             v["number_value"] = nullptr;
             v["text_value"] = "5.5";
         }),
         "invalid_field_value"},
        {"integer field holding a fraction", changed([&, integer](Json& d) {
             (*rowWhere(tables(d)["field_values"], "field_id", integer))["number_value"] = 3.5;
         }),
         "invalid_integer"},
        {"unknown setting", changed([&](Json& d) {
             tables(d)["settings"].push_back(Json{{"key", "font"}, {"value", "serif"}});
         }),
         "invalid_setting"},
        {"setting with an unknown value",
         changed([&](Json& d) { (*rowWhere(tables(d)["settings"], "key", "theme"))["value"] = "pink"; }),
         "invalid_setting"},
        {"one byte over the bound", [&valid] { return filledTo(valid, size_t(kSmallBound) + 1); }, "backup_too_large",
         kSmallBound},
    };

    DiveStore target = open("target.sqlite");
    // The target holds data of its own, so a refused restore that had already emptied or replaced
    // a table would show in the comparison.
    target.saveDive(dive("Kept", "2021-05-05"), Json::array({cylinder("Mine")}), Json::object(), nullptr, context());
    target.setting("theme", "light");
    const std::string before = tablesText(target);
    // Reads the database file as it lies on disk. Should it not open, the result is empty, so the
    // comparison below fails unless the first read was empty too.
    const auto fileBytes = [this] {
        QFile file(dir_.filePath("target.sqlite"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Read once before the first case. As every case must leave these same bytes, a refusal may
    // not even write to the file and roll back.
    const QByteArray file = fileBytes();
    for (const Case& c : cases) {
        // Set for each case, since the last one works with the small bound and the others with the
        // real one.
        target.setBackupLimit(c.bound);
        // Built outside errorCodeOf, so an exception from building the text cannot pass for a
        // refusal by the restore.
        const std::string text = c.text();
        EXPECT_EQ(errorCodeOf([&] { target.restore(text); }), c.code) << c.name;
        EXPECT_EQ(tablesText(target), before) << c.name;
        EXPECT_EQ(target.depth(), 0) << c.name;
        EXPECT_EQ(fileBytes(), file) << c.name;
    }
    // The last case left the small bound in place; the valid document is to be measured against
    // the real one.
    target.setBackupLimit(DiveStore::kMaxBackupBytes);
    // The valid document itself is accepted, so each case failed on its change alone.
    EXPECT_EQ(errorCodeOf([&] { target.restore(sealed(valid)); }), "");
}

TEST_F(StoreBackupTest, TablesLargerThanTheOldLimitRestoreAndTheNewLimitHolds) {
    DiveStore source = open("source.sqlite");
    Json document = parseJson(source.backup());
    Json& data = document["data"];

    // 100,172 field links (317 profiles by 316 fields), above the former limit of 100,000 rows.
    const Json profile = data["profiles"][0];
    // Names every column, the null ones too, since a row without one of its columns is refused.
    // Only the id is replaced for each field.
    Json field = {{"id", nullptr},
                  {"created_at", "2024-01-01T00:00:00.000Z"},
                  {"updated_at", "2024-01-01T00:00:00.000Z"},
                  {"revision", 1},
                  {"deleted_at", nullptr},
                  {"name", "F"},
                  {"kind", "text"},
                  {"unit", ""},
                  {"active", 1}};
    std::vector<std::string> profiles, fields;
    for (int i = 0; i < 317; ++i) {
        Json p = profile;
        profiles.push_back(newUuid());
        p["id"] = profiles.back();
        data["profiles"].push_back(p);
    }
    for (int i = 0; i < 316; ++i) {
        fields.push_back(newUuid());
        field["id"] = fields.back();
        data["field_definitions"].push_back(field);
    }
    for (const auto& p : profiles)
        for (const auto& f : fields) data["profile_fields"].push_back(Json{{"profile_id", p}, {"field_id", f}});

    DiveStore target = open("target.sqlite");
    target.restore(sealed(document));
    // Exactly the number of links added above, so none was dropped and the logbook without entries
    // brought none of its own.
    EXPECT_EQ(target.db().scalar("SELECT COUNT(*) FROM profile_fields"), 317 * 316);

    // A list of more than 1,000,000 entries is refused before any of its rows is read.
    Json tooMany = parseJson(source.backup());
    tooMany["data"]["settings"] = Json::array();
    // The loop includes its end, which gives 1,000,001 entries, one more than the limit.
    for (int i = 0; i <= 1000000; ++i) tooMany["data"]["settings"].push_back(0);
    const std::string before = tablesText(target);
    EXPECT_EQ(errorCodeOf([&] { target.restore(sealed(tooMany)); }), "invalid_backup");
    EXPECT_EQ(tablesText(target), before);
}

// One bound for both directions: a text of exactly the bound restores, also when its values grow
// as they are stored (a whole depth given as an integer is stored, and written again, as 18.0).
TEST_F(StoreBackupTest, ATextOfExactlyTheBoundRestores) {
    DiveStore source = open("source.sqlite");
    fill(source);
    Json document = parseJson(source.backup());
    // Written as 18, two bytes shorter than the 18.0 that the store will write for the same depth.
    document["data"]["dives"][0]["max_depth_m"] = 18;
    const std::string text = filledTo(document, size_t(kSmallBound));

    DiveStore target = open("target.sqlite");
    target.setBackupLimit(kSmallBound);
    EXPECT_EQ(errorCodeOf([&] { target.restore(text); }), "");
    EXPECT_TRUE(target.rows("dives").at(0).at("max_depth_m").is_number_float());
    // The depth's ".0" may take it past the bound (as the instant's digits allow); the recovery
    // copy is not held to the bound and takes the logbook whole.
    EXPECT_GE(target.recoveryBackup().size(), text.size() - 1);
    // The written logbook can be at most one byte shorter than the text restored above, so a bound
    // 1,024 bytes lower is certain to be exceeded.
    target.setBackupLimit(kSmallBound - 1024);
    EXPECT_EQ(errorCodeOf([&] { target.backup(); }), "backup_too_large");
    // The one byte is the balance of two changes: an instant with three fraction digits instead of
    // six takes three bytes away, and the depth's ".0" adds two.
    EXPECT_GE(target.recoveryBackup().size(), text.size() - 1);
}

// The length the full backup's bound check measures is the length of the text the backup writes, at
// every instant length, and it is refused at the same bound.
TEST_F(StoreBackupTest, TheMeasuredLengthIsTheWrittenOne) {
    DiveStore empty = open("empty.sqlite");
    DiveStore filled = open("filled.sqlite");
    fill(filled);
    // Run over a logbook without entries and a filled one, so the measured length is checked for
    // empty tables as well as for rows with nulls, escapes and numbers of both kinds.
    for (DiveStore* store : {&empty, &filled}) {
        const std::int64_t bound = store->backupLimit();
        for (const std::string at : {"2024-01-01T00:00:00Z", "2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.000001Z"}) {
            const std::size_t written = store->backupAt(at).size();
            EXPECT_EQ(store->backupSizeAt(at), written) << at;
            // The bound is checked as if the instant had its longest form, so whether a logbook
            // fits does not depend on the moment of the backup. The first instant has 20
            // characters and the longest 27; the slack makes up for that difference.
            const std::int64_t longest = std::int64_t(written + DiveStore::instantSlack(at));
            store->setBackupLimit(longest);
            EXPECT_EQ(errorCodeOf([&] { store->backupSizeAt(at); }), "") << at;
            EXPECT_EQ(errorCodeOf([&] { store->backupAt(at); }), "") << at;
            // One byte less must refuse both calls. If only one did, the measuring and the writing
            // would disagree about which logbooks fit.
            store->setBackupLimit(longest - 1);
            EXPECT_EQ(errorCodeOf([&] { store->backupSizeAt(at); }), "backup_too_large") << at;
            EXPECT_EQ(errorCodeOf([&] { store->backupAt(at); }), "backup_too_large") << at;
            // Put back before the next instant, whose first backup runs outside errorCodeOf and
            // would throw under the lowered bound.
            store->setBackupLimit(bound);
        }
    }
}

TEST_F(StoreBackupTest, BackupRefusesWhatTheRestoreCouldNotReadBack) {
    // The rows go in through the database directly. The recursion starts at 1 and goes on while i
    // is below 1,000,001, so it gives the keys k1 to k1000001, one more than a restore accepts in
    // a table.
    DiveStore store = open("source.sqlite");
    // One row past the limit of a table; the backup fails before reading the rows.
    store.db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000001) "
        "INSERT INTO settings (key, value) SELECT 'k' || i, 'v' FROM n");
    // The code differs by direction: writing too many rows gives "backup_too_large", while a
    // restore refuses a list of that length with "invalid_backup".
    EXPECT_EQ(errorCodeOf([&] { store.backup(); }), "backup_too_large");
    EXPECT_EQ(store.depth(), 0);
}

}  // namespace
