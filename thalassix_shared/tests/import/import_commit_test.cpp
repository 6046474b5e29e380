/*
 * Takes a small workbook table through column analysis, preview and commit into a DiveStore on
 * disk, then reads the store's snapshot back to see what was written. The fixture supplies the
 * table and a preview helper that works from the store's current snapshot, and the tests edit or
 * commit the resulting plan. A plan is tied to the snapshot it was made from, so it has to be
 * prepared after the last change to the store. Refusals are compared by error code, and a refused
 * commit must leave the snapshot as it was.
 */
#include "import/import_commit.h"

#include "core/errors.h"
#include "core/store.h"
#include "import/column_recognition.h"
#include "import/import_preview.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace thalassix;

namespace {

ImportCell cell(const char* text) { return ImportCell(QString::fromUtf8(text)); }
// A literal 0 would fit both overloads, as a null pointer and as an integer, so the tables spell
// out std::int64_t.
ImportCell cell(std::int64_t n) { return ImportCell(n); }

class ImportCommitTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no store is opened on an invalid
    // path.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    DiveStore open() { return DiveStore::open(dir_.filePath("logbook.sqlite")); }

    // A workbook table as the reader gives it, with German headers.
    static ImportTable table() {
        // The second row has another date format and no gas, water or ballast cells. The third
        // repeats the first in date, time, site, duration and depth, which is enough to make it a
        // duplicate within the table although its other cells are empty.
        ImportTable t;
        t.sheetName = "Logbuch";
        t.headers = {"Datum",          "Beginn",           "Tauchplatz",       "Dauer (min)",
                     "Tiefe (m)",      "Flasche 1 O2 (%)", "Flasche 1 He (%)", "Flasche 1 Startdruck bar",
                     "Wasserart",      "Gesamtblei kg",    "Sichtweite",       "Buddy",
                     "Summe Tauchzeit"};
        t.rows = {
            {cell("2024-05-01"), cell("9:30"), cell("Hausriff"), cell(std::int64_t(45)), cell("18,5"),
             cell(std::int64_t(32)), cell(std::int64_t(0)), cell(std::int64_t(200)), cell("Salzwasser"), cell("6"),
             cell(std::int64_t(20)), cell("Ann"), cell(std::int64_t(45))},
            {cell("02.05.2024"), cell("14:00"), cell("Wrack"), cell(std::int64_t(50)), cell(std::int64_t(30)),
             ImportCell(), ImportCell(), ImportCell(), ImportCell(), ImportCell(), cell(std::int64_t(15)), cell("Bo"),
             cell(std::int64_t(95))},
            {cell("2024-05-01"), cell("9:30"), cell("Hausriff"), cell(std::int64_t(45)), cell("18,5"), ImportCell(),
             ImportCell(), ImportCell(), ImportCell(), ImportCell(), ImportCell(), ImportCell(), ImportCell()},
        };
        // Sheet rows count from 1 and the headers take row 1. These numbers, not the vector
        // indexes, end up in a dive's source.
        t.rowNumbers = {2, 3, 4};
        return t;
    }

    // analyze -> the user's mapping -> preview, against the store's current snapshot.
    ImportPreview preview(DiveStore& store, std::optional<QString> profile = std::nullopt) {
        const ImportTable t = table();
        const Json snapshot = store.snapshot();
        // The analyzer must know the stored fields to propose one of them for a column instead of
        // a new field.
        std::vector<ExistingImportField> existing;
        for (const Json& f : snapshot.at("fields"))
            existing.push_back({toQString(f.at("id").get<std::string>()), toQString(f.at("name").get<std::string>()),
                                toQString(f.at("unit").get<std::string>()), "custom",
                                *importValueKindFromName(toQString(f.at("kind").get<std::string>()))});
        auto columns = ImportAnalyzer().analyze(existing, t.headers, t.rows).columns;
        // Without a profile id the name asks for a new profile; with one, the stored profile is
        // used and the plan carries no profile of its own.
        return prepareImport("logbuch.xlsx", QString(64, QLatin1Char('0')), false, columns, profile,
                             profile ? QStringLiteral("Basic") : QStringLiteral("Urlaub"), snapshot, t);
    }

    // Turns the outcome into one comparable string. The prefix keeps malformed plans apart from
    // refused data, and an exception of another type escapes and fails the test.
    static QString failure(const std::function<void()>& f) {
        try {
            f();
        } catch (const DataValidationException& e) {
            return e.code();
        } catch (const FormatError& e) {
            return QStringLiteral("format:") + e.code();
        }
        return QStringLiteral("<none>");
    }

    // Outlives the stores, which are locals of the test bodies, so the database is closed before
    // its directory is removed.
    QTemporaryDir dir_;
};

}  // namespace

TEST_F(ImportCommitTest, AnalyzedTableLandsInTheLogbook) {
    auto store = open();
    // Saved before the preview, so that the column of this name can be matched to it.
    const std::string visibility = store.saveField(Json{{"name", "Sichtweite"}, {"kind", "integer"}, {"unit", ""}});
    const auto p = preview(store);
    EXPECT_EQ(p.count("ready"), 2);
    EXPECT_EQ(p.count("duplicate"), 1);
    commitImport(store, p.plan);

    const Json snap = store.snapshot();
    ASSERT_EQ(snap.at("dives").size(), 2u);
    const Json* first = nullptr;
    const Json* second = nullptr;
    // Sorts the two dives by date, so the checks don't depend on the order in which the snapshot
    // lists them.
    for (const Json& d : snap.at("dives")) (d.at("date") == "2024-05-01" ? first : second) = &d;
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->at("start_time"), "09:30");
    EXPECT_EQ(first->at("site"), "Hausriff");
    // 45 minutes times 60; the depth below comes from the text "18,5" with a decimal comma.
    EXPECT_EQ(first->at("duration_s"), 2700);
    EXPECT_EQ(first->at("max_depth_m"), 18.5);
    EXPECT_EQ(first->at("status"), "completed");
    EXPECT_EQ(second->at("date"), "2024-05-02");
    EXPECT_EQ(second->at("max_depth_m"), 30.0);
    // The source is stored as a string that itself holds JSON, so it needs parsing a second time.
    const Json source = parseJson(first->at("source").get<std::string>());
    EXPECT_EQ(source.at("file"), "logbuch.xlsx");
    EXPECT_EQ(source.at("sheet"), "Logbuch");
    EXPECT_EQ(source.at("row"), 2);

    // The id is already fixed in the plan, and the commit must store the profile under that same
    // id.
    const std::string profileId = p.plan.at("profile_id").get<std::string>();
    EXPECT_EQ(first->at("profile_id"), profileId);
    bool profileStored = false;
    for (const Json& pr : snap.at("profiles"))
        if (pr.at("id") == profileId) profileStored = pr.at("name") == "Urlaub";
    EXPECT_TRUE(profileStored);

    // The second row has no gas cells and must not produce an empty cylinder; the same goes for
    // its context below.
    ASSERT_EQ(snap.at("cylinders").size(), 1u);
    const Json& cylinder = snap.at("cylinders").at(0);
    EXPECT_EQ(cylinder.at("dive_id"), first->at("id"));
    EXPECT_EQ(cylinder.at("label"), "Stage 1");
    EXPECT_EQ(cylinder.at("oxygen_pct"), 32.0);
    EXPECT_EQ(cylinder.at("start_bar"), 200.0);

    ASSERT_EQ(snap.at("contexts").size(), 1u);
    EXPECT_EQ(snap.at("contexts").at(0).at("dive_id"), first->at("id"));
    EXPECT_EQ(snap.at("contexts").at(0).at("water_type"), "salt");
    EXPECT_EQ(snap.at("contexts").at(0).at("ballast_grams"), 6000);

    // "Sichtweite" went into the stored field, "Buddy" into a new one; the summary column nowhere.
    ASSERT_EQ(snap.at("fields").size(), 2u);
    // Index 1 relies on the snapshot listing the earlier saved field first.
    const std::string buddy = snap.at("fields").at(1).at("id").get<std::string>();
    EXPECT_EQ(snap.at("fields").at(1).at("name"), "people · Buddy");
    std::map<std::string, std::string> values;
    // Keys pair the field id with 1 or 2 for the dive. Numbers are compared as JSON text, where
    // the whole number 20 reads back as 20.0.
    for (const Json& v : snap.at("values"))
        values[v.at("field_id").get<std::string>() + "/" + (v.at("dive_id") == first->at("id") ? "1" : "2")] =
            writeJson(v.at("number_value").is_null() ? v.at("text_value") : v.at("number_value"));
    EXPECT_EQ(values, (std::map<std::string, std::string>{{visibility + "/1", "20.0"},
                                                          {visibility + "/2", "15.0"},
                                                          {buddy + "/1", "\"Ann\""},
                                                          {buddy + "/2", "\"Bo\""}}));
    Json links = Json::array();
    for (const Json& l : snap.at("profile_fields"))
        if (l.at("profile_id") == profileId) links.push_back(l.at("field_id"));
    EXPECT_EQ(links, Json::array({visibility, buddy}));

    // The same table again: every row is now a duplicate of a stored dive.
    const auto again = preview(store);
    EXPECT_EQ(again.count("duplicate"), 3);
    // The plan is fresh, so it is refused for having no dives and not for being stale.
    EXPECT_EQ(failure([&] { commitImport(store, again.plan); }), "import_no_rows");
}

TEST_F(ImportCommitTest, StalePreviewAndFailuresWriteNothing) {
    auto store = open();
    const auto p = preview(store);
    // Even a changed setting, which touches no dive, outdates the plan. The reference snapshot is
    // taken after it, so that any later difference must come from a commit.
    store.setting("language", "en");
    const Json before = store.snapshot();
    EXPECT_EQ(failure([&] { commitImport(store, p.plan); }), "import_preview_stale");
    EXPECT_EQ(writeJson(store.snapshot()), writeJson(before));

    Json empty = preview(store).plan;
    // Makes sure the plan still has fields that a careless commit could write before noticing that
    // there are no dives.
    ASSERT_FALSE(empty.at("fields").empty());
    empty["dives"] = Json::array();
    EXPECT_EQ(failure([&] { commitImport(store, empty); }), "import_no_rows");

    // A dive that the store refuses after fields and profile were written rolls all of it back.
    Json broken = preview(store).plan;
    // Goes behind the valid dives and names the plan's own profile, which leaves the date as the
    // reason for the refusal.
    broken["dives"].push_back(Json{
        {"dive",
         Json{{"date", "kein Datum"}, {"title", ""}, {"status", "completed"}, {"profile_id", broken.at("profile_id")}}},
        {"cylinders", Json::array()},
        {"values", Json::object()},
        {"context", nullptr}});
    EXPECT_EQ(failure([&] { commitImport(store, broken); }), "invalid_date");
    Json malformed = preview(store).plan;
    malformed["dives"].at(0).erase("values");
    EXPECT_EQ(failure([&] { commitImport(store, malformed); }), "format:invalid_import_plan");
    Json noProfile = preview(store).plan;
    // The profile id now points to a profile that is neither in the plan nor in the store. A null
    // profile is fine when the id is already stored, as in the next test.
    noProfile["profile"] = nullptr;
    EXPECT_EQ(failure([&] { commitImport(store, noProfile); }), "format:invalid_import_plan");
    EXPECT_EQ(writeJson(store.snapshot()), writeJson(before));
}

TEST_F(ImportCommitTest, ExistingProfileKeepsItsFieldsAfterTheImportedOnes) {
    auto store = open();
    const std::string a = store.saveField(Json{{"name", "A"}, {"kind", "text"}, {"unit", ""}});
    const std::string b = store.saveField(Json{{"name", "Buddy"}, {"kind", "text"}, {"unit", ""}});
    // Links A before Buddy, the reverse of what the import must produce for these two.
    store.saveProfile(Json{{"id", DiveStore::kBasicProfileId}, {"name", "Basic"}, {"show_all", 1}},
                      Json::array({a, b}));
    const auto p = preview(store, QString(DiveStore::kBasicProfileId));
    EXPECT_TRUE(p.plan.at("profile").is_null());
    commitImport(store, p.plan);

    const Json snap = store.snapshot();
    // Sichtweite is new (C), Buddy matched the stored field (B).
    std::string c;
    for (const Json& f : snap.at("fields"))
        if (f.at("name") == "custom · Sichtweite") c = f.at("id").get<std::string>();
    Json links = Json::array();
    for (const Json& l : snap.at("profile_fields"))
        if (l.at("profile_id") == DiveStore::kBasicProfileId) links.push_back(l.at("field_id"));
    // Imported fields come first in column order, Sichtweite then Buddy, and the remaining link A
    // follows. Buddy was linked before and must not appear twice.
    EXPECT_EQ(links, Json::array({c, b, a}));
    EXPECT_EQ(snap.at("dives").size(), 2u);
    for (const Json& d : snap.at("dives")) EXPECT_EQ(d.at("profile_id"), DiveStore::kBasicProfileId);
}
