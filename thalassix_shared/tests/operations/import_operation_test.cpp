// The whole road of a spreadsheet import: a table as the workbook reader gives
// it, the analysis, the preview against the logbook's snapshot and the core
// operation "import" in its worker.

#include "core/backup_ledger.h"
#include "core/errors.h"
#include "import/column_recognition.h"
#include "import/import_preview.h"
#include "core/store.h"
#include "operations/app_backup.h"
#include "operations/repository.h"
#include "repository_fixture.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

using namespace thalassix;

namespace {

ImportCell cell(const char* text) { return ImportCell(QString::fromUtf8(text)); }
ImportCell cell(std::int64_t n) { return ImportCell(n); }

class ImportOperationTest : public RepositoryFixture {
protected:
    int recoveryCopies() const {
        return int(QDir(dir_.filePath("recovery")).entryList({"before-import-*.json"}, QDir::Files).size());
    }

    static ImportPreview preview(const Json& snapshot) {
        ImportTable t;
        t.sheetName = "Tabelle1";
        t.headers = {"Datum",         "Uhrzeit",       "Tauchplatz", "Dauer min", "Max Tiefe (m)",
                     "Grundgas O2 %", "Grundgas He %", "Anzug",      "Buddy"};
        t.rows = {{cell("2024-06-01"), cell("08:15:00"), cell("Blue Hole"), cell(std::int64_t(52)), cell("24,5"),
                   cell(std::int64_t(21)), cell(std::int64_t(0)), cell("7 mm"), cell("Kai")},
                  {cell("2024-06-01"), cell("08:15:00"), cell("Blue Hole"), cell(std::int64_t(52)), cell("24,5"),
                   cell(std::int64_t(21)), cell(std::int64_t(0)), cell("7 mm"), cell("Kai")},
                  {cell("2024-06-02"), cell("11:00:00"), cell("Canyon"), cell(std::int64_t(40)), cell(std::int64_t(30)),
                   ImportCell(), ImportCell(), ImportCell(), ImportCell()}};
        t.rowNumbers = {2, 3, 4};
        const auto columns = ImportAnalyzer().analyze({}, t.headers, t.rows).columns;
        return prepareImport("reise.xlsx", QString(64, QLatin1Char('b')), false, columns, std::nullopt,
                             QStringLiteral("Reise"), snapshot, t);
    }
};

}  // namespace

TEST_F(ImportOperationTest, PreviewedTableIsImportedAfterItsRecoveryCopy) {
    const auto p = preview(run("read"));
    EXPECT_EQ(p.count("ready"), 2);
    EXPECT_EQ(p.count("duplicate"), 1);

    const Json snap = run("import", p.plan);
    EXPECT_EQ(recoveryCopies(), 1);
    ASSERT_EQ(snap.at("dives").size(), 2u);
    const Json& latest = snap.at("dives").at(0);  // newest date first
    const Json& earlier = snap.at("dives").at(1);
    EXPECT_EQ(latest.at("site"), "Canyon");
    EXPECT_EQ(latest.at("duration_s"), 2400);
    EXPECT_EQ(earlier.at("start_time"), "08:15");
    EXPECT_EQ(earlier.at("max_depth_m"), 24.5);
    EXPECT_EQ(parseJson(earlier.at("source").get<std::string>()).at("row"), 2);
    ASSERT_EQ(snap.at("cylinders").size(), 1u);
    EXPECT_EQ(snap.at("cylinders").at(0).at("dive_id"), earlier.at("id"));
    EXPECT_EQ(snap.at("cylinders").at(0).at("label"), "Bottom gas");
    ASSERT_EQ(snap.at("contexts").size(), 1u);
    EXPECT_EQ(snap.at("contexts").at(0).at("suit_configuration"), "7 mm");
    ASSERT_EQ(snap.at("values").size(), 1u);
    EXPECT_EQ(snap.at("values").at(0).at("text_value"), "Kai");
}

TEST_F(ImportOperationTest, StaleOrFailingCommitKeepsTheLogbookAndTheRecoveryCopy) {
    const auto p = preview(run("read"));
    const Json changed = run("setting", Json{{"key", "language"}, {"value", "en"}});
    EXPECT_EQ(failure("import", p.plan), "import_preview_stale");
    EXPECT_EQ(recoveryCopies(), 1);
    EXPECT_EQ(run("read"), changed);

    Json broken = preview(changed).plan;
    broken["dives"].at(1)["cylinders"] =
        Json::array({Json{{"label", "Stage 1"}, {"role", "stage"}, {"oxygen_pct", 80.0}, {"helium_pct", 40.0}}});
    EXPECT_EQ(failure("import", broken), "invalid_gas");
    EXPECT_EQ(recoveryCopies(), 2);
    EXPECT_EQ(run("read"), changed);
}

// An import that would grow the logbook past what a backup carries is refused as every other such
// change is, with "logbook_full", and leaves the logbook as it was (its recovery copy written).
TEST_F(ImportOperationTest, AnImportPastTheBackupsBoundIsRefusedAsTheLogbookBeingFull) {
    const Json before = run("read");
    const auto p = preview(before);
    DiveStore store = DiveStore::open(path_);
    // Room for the recovery copy of the logbook as it is, not for two more dives.
    store.setBackupLimit(std::int64_t(AppBackup(store, path_).exportBackup().size()) + 256);
    std::string code;
    try {
        importAfterRecoveryCopy(store, path_, p.plan);
    } catch (const DataValidationException& e) {
        code = e.code().toStdString();
    }
    EXPECT_EQ(code, "logbook_full");
    EXPECT_EQ(recoveryCopies(), 1);
    store.close();
    EXPECT_EQ(run("read"), before);
}

// An import of thousands of dives into a small logbook is counted by the backup ledger at once, at
// its commit: the ledger then holds what counting every row afresh gives, and no less than the
// backup the export writes.
TEST_F(ImportOperationTest, AnImportOfThousandsOfDivesIsCountedInFull) {
    auto p = preview(run("read"));
    const Json one = p.plan["dives"].back();
    p.plan["dives"] = Json::array();
    for (int i = 0; i < 1200; ++i) p.plan["dives"].push_back(one);
    DiveStore store = DiveStore::open(path_);
    importAfterRecoveryCopy(store, path_, p.plan);
    const backup_ledger::Size kept = backup_ledger::measure(store.db());
    EXPECT_GE(kept.total, std::int64_t(AppBackup(store, path_).exportBackup().size()));
    store.db().exec("DROP TABLE backup_ledger");
    EXPECT_EQ(backup_ledger::measure(store.db()).total, kept.total);
    EXPECT_EQ(store.rows("dives").size(), 1200u);
}
