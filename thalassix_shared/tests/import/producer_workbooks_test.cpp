// Workbooks written the way other spreadsheet producers write them, read, analysed
// and previewed end to end: what each column becomes and what each row gives.

#include "import/column_recognition.h"
#include "import/import_preview.h"

#include "core/errors.h"
#include "workbook_test_support.h"

#include <gtest/gtest.h>

using namespace thalassix;
using namespace thxtest;

namespace {

std::string inl(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
std::string num(const std::string& ref, const std::string& value, const std::string& style = "") {
    return "<c r=\"" + ref + "\"" + (style.empty() ? "" : " s=\"" + style + "\"") + "><v>" + value + "</v></c>";
}
std::string row(int n, const std::string& cells) { return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>"; }

// Thirteen minutes as an elapsed-time cell: 13/1440 of a day, as the producers store it.
const std::string kThirteenMinutes = "0.009027777777777777";

enum class Package { plain, chartSheetFirst, danglingSheet };

struct ProducerCase {
    const char* what;
    std::string cells;  // row 1 is the header
    std::vector<std::string> shared = {};
    std::vector<std::string> columns = {};                       // per column: "target|unit|warnings"
    std::vector<std::string> rows = {};                          // per data row: "state:message"
    std::vector<std::pair<const char*, const char*>> plan = {};  // JSON pointer into the plan -> its JSON text
    QStringList notices = {};
    Package package = Package::plain;
    const char* readCode = "<none>";
};

QByteArray packageOf(const ProducerCase& c) {
    TestWorkbook book = oneSheet(c.cells);
    book.sheets[0].name = "Log";
    if (!c.shared.empty()) book.sharedStrings = c.shared;
    book.styles = stylesXml({{164, "[h]:mm"}}, {0, 164});  // s="1": elapsed time
    std::vector<TestZipEntry> entries = xlsxEntries(book);
    auto insertBefore = [](TestZipEntry& e, const char* marker, const std::string& text) {
        std::string data = e.data.toStdString();
        data.insert(data.find(marker), text);
        e.data = QByteArray::fromStdString(data);
    };
    if (c.package == Package::chartSheetFirst) {
        insertBefore(entryNamed(entries, "xl/workbook.xml"), "<sheet ",
                     "<sheet name=\"Chart\" sheetId=\"9\" r:id=\"rIdC\"/>");
        insertBefore(entryNamed(entries, "xl/_rels/workbook.xml.rels"), "</Relationships>",
                     std::string("<Relationship Id=\"rIdC\" Type=\"") + kRelType +
                         "chartsheet\" Target=\"chartsheets/sheet1.xml\"/>");
    } else if (c.package == Package::danglingSheet) {
        insertBefore(entryNamed(entries, "xl/workbook.xml"), "</sheets>",
                     "<sheet name=\"Lost\" sheetId=\"9\" r:id=\"rIdX\"/>");
    }
    return buildZip(entries);
}

Json emptySnapshot() { return Json{{"dives", Json::array()}, {"profiles", Json::array()}, {"fields", Json::array()}}; }

}  // namespace

TEST(ProducerWorkbooks, ReadAnalysedAndPreviewed) {
    const std::vector<ProducerCase> cases = {
        {"an elapsed-time duration a hair below a whole second is that second",
         row(1, inl("A1", "Datum") + inl("B1", "Dauer")) +
             row(2, inl("A2", "2024-05-01") + num("B2", kThirteenMinutes, "1")) +
             row(3, inl("A3", "2024-05-02") + num("B3", "0.0001", "1")),
         {},
         {"date||", "duration_s|min|"},
         {"ready:", "invalid:invalid_integer"},
         {{"/dives/0/dive/duration_s", "780"}}},
        {"a format hint in the header is no unit",
         row(1, inl("A1", "Datum") + inl("B1", "Dive time (h:mm)") + inl("C1", "Grundzeit hh:mm:ss")) +
             row(2, inl("A2", "2024-05-01") + num("B2", kThirteenMinutes, "1") + num("C2", "0.005", "1")),
         {},
         {"date||", "duration_s|min|", "custom|min|"},
         {"ready:"},
         {{"/dives/0/dive/duration_s", "780"}}},
        {"a real unit in the header still disagrees with the cells",
         row(1, inl("A1", "Datum") + inl("B1", "Dauer (h)")) +
             row(2, inl("A2", "2024-05-01") + num("B2", kThirteenMinutes, "1")),
         {},
         {"date||", "duration_s|h|inconsistent_source_units"},
         {"invalid:import_cell_unit_mismatch"}},
        {"an oxygen share without a helium column means no helium",
         row(1, inl("A1", "Datum") + inl("B1", "Flasche 1 O₂ (%)")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "32")) + row(3, inl("A3", "2024-05-02")),
         {},
         {"date||", "cylinder.1.oxygen_pct|%|"},
         {"ready:", "ready:"},
         {{"/dives/0/cylinders/0/oxygen_pct", "32.0"},
          {"/dives/0/cylinders/0/helium_pct", "0.0"},
          {"/dives/1/cylinders", "[]"}},
         {"import_helium_assumed"}},
        {"a mapped helium column left blank is still a fault",
         row(1, inl("A1", "Datum") + inl("B1", "Flasche 1 O2 %") + inl("C1", "Flasche 1 He %")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "32")) +
             row(3, inl("A3", "2024-05-02") + num("B3", "21") + num("C3", "35")),
         {},
         {"date||", "cylinder.1.oxygen_pct|%|", "cylinder.1.helium_pct|%|"},
         {"invalid:invalid_gas", "ready:"},
         {{"/dives/0/cylinders/0/helium_pct", "35.0"}}},
        {"a slot without any gas column warns and its rows stay invalid",
         row(1, inl("A1", "Datum") + inl("B1", "Flasche 1 Start bar")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "200")) + row(3, inl("A3", "2024-05-02")),
         {},
         {"date||", "cylinder.1.start_bar|bar|cylinder_oxygen_required"},
         {"invalid:invalid_gas", "ready:"}},
        {"a pressure unit is never a start time; Start alone still is",
         row(1, inl("A1", "Datum") + inl("B1", "Start bar") + inl("C1", "Start psi") + inl("D1", "Start")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "200") + num("C2", "3000") + inl("D2", "9:30")),
         {},
         {"date||", "custom|bar|", "custom|psi|", "start_time||"},
         {"ready:"},
         {{"/dives/0/dive/start_time", "\"09:30\""}}},
        {"an average depth is not the maximum depth",
         row(1, inl("A1", "Datum") + inl("B1", "Max. Tiefe (m)") + inl("C1", "Avg depth (m)") +
                    inl("D1", "Mittlere Tiefe (m)")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "18") + num("C2", "11.5") + num("D2", "11")),
         {},
         {"date||", "max_depth_m|m|", "custom|m|", "custom|m|"},
         {"ready:"},
         {{"/dives/0/dive/max_depth_m", "18.0"}}},
        {"a formula with an empty cached value has no value",
         row(1, inl("A1", "Datum") + inl("B1", "Tiefe (m)")) +
             row(2, inl("A2", "2024-05-01") + "<c r=\"B2\"><f>C2*2</f><v></v></c>"),
         {},
         {"date||", "max_depth_m|m|formula_without_cached_value,no_sample_values"},
         {"invalid:import_formula_missing"}},
        {"the format's escapes are decoded in every kind of text",
         row(1, inl("A1", "Datum") + inl("B1", "Notizen") + inl("C1", "Titel") + inl("D1", "Tauchplatz")) +
             row(2, inl("A2", "2024-05-01") + "<c r=\"B2\" t=\"s\"><v>0</v></c>" + inl("C2", "Riff_x005F_x0031_") +
                        "<c r=\"D2\" t=\"str\"><f>\"Blue Hole\"</f><v>_x0042_lue_x0020_Hole</v></c>"),
         {"Ebbe_x000D_\nFlut"},
         {"date||", "notes||", "title||", "site||cached_formula_result"},
         {"ready:"},
         {{"/dives/0/dive/notes", "\"Ebbe\\r\\nFlut\""},
          {"/dives/0/dive/title", "\"Riff_x0031_\""},
          {"/dives/0/dive/site", "\"Blue Hole\""}}},
        {"a chart sheet is passed over",
         row(1, inl("A1", "Datum")) + row(2, inl("A2", "2024-05-01")),
         {},
         {"date||"},
         {"ready:"},
         {},
         {},
         Package::chartSheetFirst},
        {"a sheet whose relationship is missing still fails",
         row(1, inl("A1", "Datum")),
         {},
         {},
         {},
         {},
         {},
         Package::danglingSheet,
         "missing_sheet_relationship"},
    };
    for (const ProducerCase& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray bytes = packageOf(c);
        ASSERT_EQ(readCode(bytes), c.readCode);
        if (std::string(c.readCode) != "<none>") continue;
        const ImportWorkbook book = readBook(bytes);
        ASSERT_EQ(book.sheets.size(), 1u);
        EXPECT_EQ(book.sheets[0].name(), "Log");
        const ImportTable table = book.sheets[0].table(1, 0);

        const ImportProposal proposal = ImportAnalyzer().analyze({}, table.headers, table.rows);
        std::vector<std::string> columns;
        for (const auto& p : proposal.columns)
            columns.push_back(toStd(p.target + u'|' + p.unit + u'|' + p.warnings.join(u',')));
        EXPECT_EQ(columns, c.columns);

        const ImportPreview preview = prepareImport("log.xlsx", QString(64, u'a'), false, proposal.columns,
                                                    std::nullopt, "Imported", emptySnapshot(), table);
        std::vector<std::string> rows;
        for (const Json& r : preview.rows)
            rows.push_back(r.at("state").get<std::string>() + ":" + r.at("message").get<std::string>());
        EXPECT_EQ(rows, c.rows);
        for (const auto& [pointer, expected] : c.plan)
            EXPECT_EQ(writeJson(preview.plan.value(Json::json_pointer(pointer), Json("<absent>"))), expected)
                << pointer;
        EXPECT_EQ(preview.notices, c.notices);
    }
}
