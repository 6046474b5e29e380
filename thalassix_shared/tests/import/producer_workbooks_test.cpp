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

// Builds small workbooks in memory and takes them through the reader, the column analysis and the
// import preview, comparing each stage with literal expectations. The cell and row helpers give
// the sheet's markup, packageOf adds styles and shared strings and zips it, and the table read
// back goes to both ImportAnalyzer and prepareImport, so proposal and preview are judged on the
// same rows. Some tests change the proposed columns between those two calls, as a user's own
// mapping would. Texts go into the markup unescaped, so a caller must not pass a bare < or &.
std::string inl(const std::string& ref, const std::string& text) {
    return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
}
// The value is passed as text so that the exact digits a producer wrote, such as
// 0.57999999999999996, reach the reader without a detour through a double here. The style is an
// index into the list in producerStyles, counted from 0; without one the attribute is left out and
// the cell has the default style.
std::string num(const std::string& ref, const std::string& value, const std::string& style = "") {
    return "<c r=\"" + ref + "\"" + (style.empty() ? "" : " s=\"" + style + "\"") + "><v>" + value + "</v></c>";
}
// The number given here must agree with the row part of the cell references inside, which the
// callers write by hand.
std::string row(int n, const std::string& cells) { return "<row r=\"" + std::to_string(n) + "\">" + cells + "</row>"; }

// Thirteen minutes as an elapsed-time cell: 13/1440 of a day, as the producers store it.
const std::string kThirteenMinutes = "0.009027777777777777";
// 45 min 30 s and 1 h 5 min as fractions of a day, as written under mm:ss and h:mm:ss.
const std::string kFortyFiveThirty = "0.03159722";
// This one is 65/1440 to full precision, while the value above is cut to eight decimals:
// 0.03159722 * 86400 is 2729.9998 s. The 2730 s expected for it therefore hold only when the
// seconds are rounded, not cut off.
const std::string kOneOhFive = "0.04513888888888889";

// The cell styles of every package: s="1" [h]:mm (elapsed), s="2" the built-in mm:ss,
// s="3" the built-in h:mm:ss, s="4" a custom mm:ss as libraries write it, s="5" the built-in 0%,
// s="6" the built-in 0.00%.
std::string producerStyles() { return stylesXml({{164, "[h]:mm"}, {165, "mm:ss"}}, {0, 164, 45, 21, 165, 9, 10}); }

// The two special packages differ from the plain one only in the workbook part and its
// relationships. For the chart sheet no part is added at the relationship's target, so it has to
// be recognised by the relationship's type.
enum class Package { plain, chartSheetFirst, danglingSheet };

// The cases fill this as an aggregate, in member order, and stop at the last member they need. A
// new member therefore belongs at the end with a default, or the existing cases shift.
struct ProducerCase {
    const char* what;
    std::string cells;  // row 1 is the header
    // Texts for cells of type "s", which refer to them by index from 0.
    std::vector<std::string> shared = {};
    // The warnings are joined with commas in the order the analysis gives them, so that order is
    // part of the expectation.
    std::vector<std::string> columns = {};                       // per column: "target|unit|warnings"
    std::vector<std::string> rows = {};                          // per data row: "state:message"
    // Only ready rows become dives, so the index counts those and not the sheet's rows: with row 2
    // refused and row 3 ready, /dives/0 is row 3.
    std::vector<std::pair<const char*, const char*>> plan = {};  // JSON pointer into the plan -> its JSON text
    // Compared in full for each case that is read, so the empty default demands that the preview
    // gives no notice.
    QStringList notices = {};
    Package package = Package::plain;
    // The default means the package is read without an error. With any other code the case ends
    // after the read, and its columns, rows and plan are not looked at.
    const char* readCode = "<none>";
};

// Everything set on the workbook has to be in place before xlsxEntries turns it into package
// parts; what the special packages need is then patched into the finished XML.
QByteArray packageOf(const ProducerCase& c) {
    TestWorkbook book = oneSheet(c.cells);
    book.sheets[0].name = "Log";
    // Without strings of its own a case keeps whatever oneSheet set up.
    if (!c.shared.empty()) book.sharedStrings = c.shared;
    book.styles = producerStyles();
    std::vector<TestZipEntry> entries = xlsxEntries(book);
    // Works on the first match of the marker. If the marker is not in the part, find gives npos
    // and insert throws std::out_of_range, so a changed template breaks the test loudly and does
    // not quietly yield a plain package.
    auto insertBefore = [](TestZipEntry& e, const char* marker, const std::string& text) {
        std::string data = e.data.toStdString();
        data.insert(data.find(marker), text);
        e.data = QByteArray::fromStdString(data);
    };
    // The chart sheet goes in front of the real one, so a reader that took the first entry for the
    // data sheet would be caught. The entry and its relationship belong together through the id
    // rIdC.
    if (c.package == Package::chartSheetFirst) {
        // The space in the marker matters: without it the match would be the enclosing <sheets>
        // element, and the new entry would land outside the list.
        insertBefore(entryNamed(entries, "xl/workbook.xml"), "<sheet ",
                     "<sheet name=\"Chart\" sheetId=\"9\" r:id=\"rIdC\"/>");
        insertBefore(entryNamed(entries, "xl/_rels/workbook.xml.rels"), "</Relationships>",
                     std::string("<Relationship Id=\"rIdC\" Type=\"") + kRelType +
                         "chartsheet\" Target=\"chartsheets/sheet1.xml\"/>");
    } else if (c.package == Package::danglingSheet) {
        // No relationship with the id rIdX is added, which is the whole point of this package. The
        // good sheet stays in front, so the read has to fail although one sheet could be resolved.
        insertBefore(entryNamed(entries, "xl/workbook.xml"), "</sheets>",
                     "<sheet name=\"Lost\" sheetId=\"9\" r:id=\"rIdX\"/>");
    }
    return buildZip(entries);
}

// The log as it stands before the import: nothing to match or to collide with. Tests that import
// into an existing field append it to "fields".
Json emptySnapshot() { return Json{{"dives", Json::array()}, {"profiles", Json::array()}, {"fields", Json::array()}}; }

}  // namespace

// Each case goes through the same steps: build, read, analyse, preview. The proposed columns go
// into the preview unchanged, as if the user had accepted them all, so a wrong proposal shows up
// in the rows and the plan as well.
TEST(ProducerWorkbooks, ReadAnalysedAndPreviewed) {
    // Some numbers behind the expectations: 0.0001 of a day is 8.64 s, too far from a whole second
    // to be a duration, while thirteen minutes miss 780 s only by rounding noise. In doubles 0.58
    // * 100 gives 57.99999999999999, yet the percent cell must come out as 58.0; 1e307 * 100 is
    // past the largest double, about 1.8e308. _x005F_ is an escaped underscore, so
    // Riff_x005F_x0031_ becomes Riff_x0031_ and must not be decoded a second time.
    const std::vector<ProducerCase> cases = {
        {"an elapsed-time duration a hair below a whole second is that second",
         row(1, inl("A1", "Datum") + inl("B1", "Dauer")) +
             row(2, inl("A2", "2024-05-01") + num("B2", kThirteenMinutes, "1")) +
             row(3, inl("A3", "2024-05-02") + num("B3", "0.0001", "1")),
         {},
         {"date||", "duration_s|min|"},
         {"ready:", "invalid:invalid_integer"},
         {{"/dives/0/dive/duration_s", "780"}}},
        {"durations under mm:ss or h:mm:ss, or typed so, are elapsed times",
         row(1, inl("A1", "Datum") + inl("B1", "Dauer")) +
             row(2, inl("A2", "2024-05-01") + num("B2", kFortyFiveThirty, "4")) +
             row(3, inl("A3", "2024-05-02") + num("B3", kFortyFiveThirty, "2")) +
             row(4, inl("A4", "2024-05-03") + num("B4", kOneOhFive, "3")) +
             row(5, inl("A5", "2024-05-04") + inl("B5", "45:30")) +
             row(6, inl("A6", "2024-05-05") + inl("B6", "0:45:30")) +
             row(7, inl("A7", "2024-05-06") + inl("B7", "1:05:00")) +
             row(8, inl("A8", "2024-05-07") + inl("B8", "5:07")),
         {},
         {"date||", "duration_s|min|"},
         {"ready:", "ready:", "ready:", "ready:", "ready:", "ready:", "ready:"},
         {{"/dives/0/dive/duration_s", "2730"},
          {"/dives/1/dive/duration_s", "2730"},
          {"/dives/2/dive/duration_s", "3900"},
          {"/dives/3/dive/duration_s", "2730"},
          {"/dives/4/dive/duration_s", "2730"},
          {"/dives/5/dive/duration_s", "3900"},
          {"/dives/6/dive/duration_s", "307"}}},
        {"elapsed times beside plain numbers in the header's unit",
         row(1, inl("A1", "Datum") + inl("B1", "Tauchzeit (min)")) +
             row(2, inl("A2", "2024-05-01") + inl("B2", "45:30")) + row(3, inl("A3", "2024-05-02") + num("B3", "50")) +
             row(4, inl("A4", "2024-05-03") + num("B4", kOneOhFive, "3")),
         {},
         {"date||", "duration_s|min|"},
         {"ready:", "ready:", "ready:"},
         {{"/dives/0/dive/duration_s", "2730"},
          {"/dives/1/dive/duration_s", "3000"},
          {"/dives/2/dive/duration_s", "3900"}}},
        {"a text that is no elapsed time stays a fault of its row",
         row(1, inl("A1", "Datum") + inl("B1", "Dauer")) + row(2, inl("A2", "2024-05-01") + inl("B2", "45:75")) +
             row(3, inl("A3", "2024-05-02") + inl("B3", "45:30")),
         {},
         {"date||", "duration_s||values_do_not_match_type,unit_required"},
         {"invalid:invalid_number", "ready:"},
         {{"/dives/0/dive/duration_s", "2730"}}},
        {"a start time keeps reading a time-of-day cell as the clock time",
         row(1, inl("A1", "Datum") + inl("B1", "Startzeit") + inl("C1", "Dauer")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "0.375", "3") + num("C2", kFortyFiveThirty, "2")),
         {},
         {"date||", "start_time||", "duration_s|min|"},
         {"ready:"},
         {{"/dives/0/dive/start_time", "\"09:00\""}, {"/dives/0/dive/duration_s", "2730"}}},
        {"a bottom time under mm:ss becomes a field in minutes",
         row(1, inl("A1", "Datum") + inl("B1", "Grundzeit")) +
             row(2, inl("A2", "2024-05-01") + num("B2", kFortyFiveThirty, "4")),
         {},
         {"date||", "custom|min|"},
         {"ready:"},
         {{"/fields/0/kind", "\"decimal\""}, {"/fields/0/unit", "\"min\""}}},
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
        {"percent cells give what their writers meant, and one whose percent no number holds refuses its row only",
         row(1, inl("A1", "Datum") + inl("B1", "Flasche 1 O2 %") + inl("C1", "Flasche 1 He %")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "0.10000000000000001", "5") +
                        num("C2", "0.57999999999999996", "6")) +
             row(3, inl("A3", "2024-05-02") + num("B3", "1e307", "5") + num("C3", "0", "6")) +
             row(4, inl("A4", "2024-05-03") + num("B4", "0.32", "5") + num("C4", "1e308", "6")) +
             row(5, inl("A5", "2024-05-04") + num("B5", "0.07000000000000001", "6") +
                        num("C5", "0.28999999999999998", "5")),
         {},
         {"date||", "cylinder.1.oxygen_pct|%|values_do_not_match_type",
          "cylinder.1.helium_pct|%|values_do_not_match_type"},
         {"ready:", "invalid:invalid_number", "invalid:invalid_number", "ready:"},
         {{"/dives/0/cylinders/0/oxygen_pct", "10.0"},
          {"/dives/0/cylinders/0/helium_pct", "58.0"},
          {"/dives/1/cylinders/0/oxygen_pct", "7.0"},
          {"/dives/1/cylinders/0/helium_pct", "29.0"}}},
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
        {"an abbreviated average is not the maximum depth either",
         row(1, inl("A1", "Datum") + inl("B1", "mittl. Tiefe (m)") + inl("C1", "Max. Tiefe (m)") +
                    inl("D1", "Durchschn. Tiefe (m)") + inl("E1", "Av. depth (m)")) +
             row(2, inl("A2", "2024-05-01") + num("B2", "11") + num("C2", "18") + num("D2", "10.5") + num("E2", "9")),
         {},
         {"date||", "custom|m|", "max_depth_m|m|", "custom|m|", "custom|m|"},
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
        // Puts the case's description into every failure message of this round, since all cases
        // share the same check lines.
        SCOPED_TRACE(c.what);
        const QByteArray bytes = packageOf(c);
        // A failed ASSERT leaves the whole test, so the cases after this one do not run either.
        // That is wanted here, as the steps below need a readable package.
        ASSERT_EQ(readCode(bytes), c.readCode);
        // A refused package has no sheets to go on with.
        if (std::string(c.readCode) != "<none>") continue;
        const ImportWorkbook book = readBook(bytes);
        // Guards the index below, and in the chart sheet case also shows that the chart is not
        // listed as a sheet.
        ASSERT_EQ(book.sheets.size(), 1u);
        EXPECT_EQ(book.sheets[0].name(), "Log");
        const ImportTable table = book.sheets[0].table(1, 0);

        // The empty list means the log has no custom fields yet, so a column with no built-in
        // target can only be proposed as a new field, "custom", and not as "existing:" with an id.
        const ImportProposal proposal = ImportAnalyzer().analyze({}, table.headers, table.rows);
        std::vector<std::string> columns;
        for (const auto& p : proposal.columns)
            columns.push_back(toStd(p.target + u'|' + p.unit + u'|' + p.warnings.join(u',')));
        // Comparing whole lists also catches a column too many or too few, and shows all
        // differences at once.
        EXPECT_EQ(columns, c.columns);

        // The table is passed beside the columns because the proposal holds just the mapping; the
        // cell values are read from the table again.
        const ImportPreview preview = prepareImport("log.xlsx", QString(64, u'a'), false, proposal.columns,
                                                    std::nullopt, "Imported", emptySnapshot(), table);
        std::vector<std::string> rows;
        for (const Json& r : preview.rows)
            rows.push_back(r.at("state").get<std::string>() + ":" + r.at("message").get<std::string>());
        // A ready row has an empty message and so ends in a bare colon, as in "ready:".
        EXPECT_EQ(rows, c.rows);
        // A pointer that leads nowhere yields the text "<absent>", which fails as a mismatch for
        // this pointer and does not throw. The comparison is on written JSON, so the kind of
        // number counts too: 780 for a whole number, 32.0 for a decimal.
        for (const auto& [pointer, expected] : c.plan)
            EXPECT_EQ(writeJson(preview.plan.value(Json::json_pointer(pointer), Json("<absent>"))), expected)
                << pointer;
        EXPECT_EQ(preview.notices, c.notices);
    }
}

TEST(ProducerWorkbooks, ANumberItsPercentFormatScalesPastEveryDoubleRefusesItsRowInEveryTarget) {
    // 1e307 under 0% is no number a double holds: in a number column, a text column, the notes,
    // the site, the context, the date and a custom text field alike its row is refused as no
    // number, and the column's kind and samples come from the other cells. As a header it names
    // nothing, so its column has no header.
    const char* big = "1e307";
    // Row 2 is an ordinary full row and row 4 gives a second good share. Rows 3 and 5 to 9 hold
    // the huge value once each, in columns C, D, E, F, G and A in turn, so each refusal can be
    // traced to one target. F1 has it as a header.
    const std::string cells =
        row(1, inl("A1", "Datum") + inl("B1", "Tiefe (m)") + inl("C1", "Anteil (%)") + inl("D1", "Notizen") +
                   inl("E1", "Tauchplatz") + num("F1", big, "5") + inl("G1", "Region")) +
        row(2, inl("A2", "2024-05-01") + num("B2", "12") + num("C2", "0.32", "5") + inl("D2", "ruhig") +
                   inl("E2", "Riff") + inl("F2", "a") + inl("G2", "Nord")) +
        row(3, inl("A3", "2024-05-02") + num("C3", big, "5")) +
        row(4, inl("A4", "2024-05-03") + num("C4", "0.21", "5")) +
        row(5, inl("A5", "2024-05-04") + num("D5", big, "5")) + row(6, inl("A6", "2024-05-05") + num("E6", big, "5")) +
        row(7, inl("A7", "2024-05-06") + num("F7", big, "5")) + row(8, inl("A8", "2024-05-07") + num("G8", big, "5")) +
        row(9, num("A9", big, "5") + num("B9", "9"));
    // Just the cells matter here; the case serves as input for packageOf, and its expectations
    // stay at their defaults.
    const ImportTable table = readBook(packageOf(ProducerCase{"", cells})).sheets[0].table(1, 0);
    // The sixth header is empty although F1 holds a value.
    EXPECT_EQ(table.headers, QStringList({"Datum", "Tiefe (m)", "Anteil (%)", "Notizen", "Tauchplatz", "", "Region"}));
    const auto columns = ImportAnalyzer().analyze({}, table.headers, table.rows).columns;
    const ImportColumnProposal& share = columns.at(2);
    EXPECT_EQ(share.target, "custom");
    // The kind rests on 0.32 and 0.21, which are the whole numbers 32 and 21 under the percent
    // format; the cell that cannot be scaled has no say.
    EXPECT_EQ(share.kind, ImportValueKind::integer);
    EXPECT_EQ(share.unit, "%");
    // The refused cell must not turn up among the samples, where a user would see it as a value of
    // the column.
    EXPECT_EQ(share.samples, QStringList({"32.0", "21.0"}));
    EXPECT_EQ(share.warnings, QStringList({"values_do_not_match_type"}));
    EXPECT_EQ(columns.at(3).target, "notes");
    EXPECT_EQ(columns.at(3).samples, QStringList({"ruhig"}));
    // Even a column that takes free text warns, because the cell is a number that failed and not a
    // text.
    EXPECT_EQ(columns.at(3).warnings, QStringList({"values_do_not_match_type"}));
    // The made-up name counts columns from 1, so index 5 is "Column 6".
    EXPECT_EQ(columns.at(5).name, "Column 6");
    EXPECT_EQ(columns.at(5).warnings, QStringList({"missing_header", "values_do_not_match_type"}));

    // The same rows with the share as a custom text field: its infinite cell still refuses its row.
    for (const ImportValueKind kind : {ImportValueKind::integer, ImportValueKind::text}) {
        // Each round starts from a fresh copy of the analysed columns, so the kind set in one
        // round does not carry over into the next.
        auto mapped = columns;
        mapped[2] = mapped[2].copyWith({.kind = kind});
        const ImportPreview preview = prepareImport("log.xlsx", QString(64, u'a'), false, mapped, std::nullopt,
                                                    "Imported", emptySnapshot(), table);
        std::vector<std::string> states;
        // Both parts keep their JSON quotes, so a ready row with an empty message reads "ready""".
        for (const Json& r : preview.rows) states.push_back(writeJson(r.at("state")) + writeJson(r.at("message")));
        const std::string refused = "\"invalid\"\"invalid_number\"";
        // Eight entries for sheet rows 2 to 9; rows 2 and 4 are the two without the huge value.
        EXPECT_EQ(states, std::vector<std::string>(
                              {"\"ready\"\"\"", refused, "\"ready\"\"\"", refused, refused, refused, refused, refused}))
            << importValueKindName(kind).toStdString();
        // Searches the whole written plan, so an infinite value that slipped into any field as
        // text would be found as well.
        EXPECT_EQ(writeJson(preview.plan).find("Infinity"), std::string::npos);
        // One dive for each of the two ready rows; an ASSERT because the next lines reach into the
        // first.
        ASSERT_EQ(preview.plan.at("dives").size(), 2u);
        const Json& values = preview.plan.at("dives").at(0).at("values");
        ASSERT_EQ(values.size(), 2u);
        // Takes the first entry as the share without looking up its field id, so the check depends
        // on that field coming before the other one. The same cell is stored as the number 32 or
        // as the text "32.0", depending on the kind of the field.
        EXPECT_EQ(writeJson(values.begin().value()), kind == ImportValueKind::integer ? "32" : "\"32.0\"");
    }
}

TEST(ProducerWorkbooks, ElapsedTimesInFieldsOfATimeUnit) {
    // A bottom time under mm:ss goes into a new field in minutes, and into an existing
    // field in seconds; the same texts in a field of another unit stay text faults.
    const std::string cells = row(1, inl("A1", "Datum") + inl("B1", "Grundzeit") + inl("C1", "Deko")) +
                              row(2, inl("A2", "2024-05-01") + num("B2", kFortyFiveThirty, "4") + inl("C2", "3:30")) +
                              row(3, inl("A3", "2024-05-02") + inl("B3", "0:38:00") + inl("C3", "0:05:00"));
    ProducerCase c{"fields", cells};
    const ImportTable table = readBook(packageOf(c)).sheets[0].table(1, 0);
    Json snapshot = emptySnapshot();
    // The field is described twice, here for the preview and below for the analysis. Id, kind and
    // unit have to agree, since the column is mapped by id and its values are converted to the
    // field's unit.
    snapshot["fields"].push_back(
        Json{{"id", "deko"}, {"name", "Deko"}, {"kind", "decimal"}, {"unit", "s"}, {"active", 1}});
    const std::vector<ExistingImportField> existing = {
        {"deko", QStringLiteral("Deko"), QStringLiteral("s"), QStringLiteral("custom"), ImportValueKind::decimal}};
    const ImportProposal proposal = ImportAnalyzer().analyze(existing, table.headers, table.rows);
    // The lookups under "deko" further down make sense only with this mapping, so the test stops
    // here otherwise.
    ASSERT_EQ(proposal.columns.at(2).target, "existing:deko");
    const ImportPreview preview = prepareImport("log.xlsx", QString(64, u'a'), false, proposal.columns, std::nullopt,
                                                "Imported", snapshot, table);
    // With both rows ready, dives 0 and 1 of the plan are sheet rows 2 and 3.
    ASSERT_EQ(preview.count("ready"), 2);
    // The new field gets its id during the preview, so the id is taken from the plan. Values of a
    // dive are stored under the ids of their fields.
    const std::string bottom = preview.plan.at("fields").at(0).at("id").get<std::string>();
    const Json& dives = preview.plan.at("dives");
    // 2730 s / 60 = 45.5 min, from a cell under mm:ss.
    EXPECT_EQ(writeJson(dives.at(0).at("values").at(bottom)), "45.5");
    // The text 0:38:00 is 2280 s, or 38 min, and ends up in the same field as the formatted cell
    // above.
    EXPECT_EQ(writeJson(dives.at(1).at("values").at(bottom)), "38.0");
    // 3:30 is read as minutes and seconds, 3 * 60 + 30 = 210 s; as hours and minutes it would be
    // 12600 s.
    EXPECT_EQ(writeJson(dives.at(0).at("values").at("deko")), "210.0");
    EXPECT_EQ(writeJson(dives.at(1).at("values").at("deko")), "300.0");

    // Mapped by hand into a field without a unit of time, the texts are no numbers.
    std::vector<ImportColumnProposal> columns = proposal.columns;
    // Changes the unit and leaves the rest of the mapping alone. A length cannot take an elapsed
    // time, so the formatted cell in row 2 and the text in row 3 are both refused.
    columns[1] = columns[1].copyWith({.unit = QStringLiteral("m")});
    const ImportPreview wrongUnit =
        prepareImport("log.xlsx", QString(64, u'a'), false, columns, std::nullopt, "Imported", snapshot, table);
    EXPECT_EQ(wrongUnit.count("invalid"), 2);
    EXPECT_EQ(wrongUnit.rows.at(0).at("message"), "invalid_number");
}

TEST(ProducerWorkbooks, TwoPartDurationTextsReadAsTheHeaderSays) {
    // Header x texts -> the seconds stored for each row and the reading the review names.
    using R = recognition::ElapsedReading;
    // Texts and seconds belong together by position, so both lists need the same length.
    struct Case {
        const char* header;
        std::vector<const char*> texts;
        std::vector<int> seconds;
        R reading;
    };
    // 0:45, 1:05 and 1:20 as hours and minutes: 45 * 60 = 2700, 65 * 60 = 3900, 80 * 60 = 4800.
    const std::vector<int> hours = {2700, 3900, 4800};
    // The same three texts as minutes and seconds: 45, 65 and 80 s.
    const std::vector<int> minutes = {45, 65, 80};
    // A hint in the header wins over the look of the texts: under h:mm even 45:30 is 45 * 3600 +
    // 30 * 60 = 163800 s. Without a hint, numbers below 4 in front speak for hours and larger ones
    // for minutes, so 4:05 next to 45:30 is 245 s while 3:59 next to 0:45 is 14340 s. Texts in
    // three parts can be read in one way only: 52:10:00 is 187800 s and leaves the 0:45 beside it
    // as hours and minutes.
    const std::vector<Case> cases = {
        {"Tauchzeit [h:mm]", {"0:45", "1:05", "1:20"}, hours, R::hoursMinutes},
        {"Duration (h:mm)", {"0:45", "1:05", "1:20"}, hours, R::hoursMinutes},
        {"Dauer hh:mm", {"0:45", "1:05", "1:20"}, hours, R::hoursMinutes},
        {"Dauer (h)", {"0:45", "1:05", "1:20"}, hours, R::hoursMinutes},
        {"Dauer [h]", {"0:45", "1:05", "1:20"}, hours, R::hoursMinutes},
        {"Tauchzeit (Std.)", {"0:45", "1:05", "1:20"}, hours, R::hoursMinutes},
        {"Dauer (mm:ss)", {"0:45", "1:05", "1:20"}, minutes, R::minutesSeconds},
        {"Duration (min:s)", {"0:45", "1:05", "1:20"}, minutes, R::minutesSeconds},
        {"Tauchzeit (Min)", {"0:45", "1:05", "1:20"}, minutes, R::minutesSeconds},
        {"Dauer (h:mm)", {"45:30", "1:05", "1:20"}, {163800, 3900, 4800}, R::hoursMinutes},
        // No hint: the texts decide for the whole column.
        {"Tauchzeit", {"0:45", "1:05", "3:59"}, {2700, 3900, 14340}, R::hoursMinutes},
        {"Dauer", {"45:30", "4:05", "52:10"}, {2730, 245, 3130}, R::minutesSeconds},
        {"Duration", {"0:45", "1:05:00", "52:10:00"}, {2700, 3900, 187800}, R::hoursMinutes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        std::string cells = row(1, inl("A1", "Datum") + inl("B1", c.header));
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            // The texts start in sheet row 2, below the header. The date is built with a single
            // digit for the day, so a case can have nine texts at most.
            const std::string n = std::to_string(i + 2);
            cells += row(int(i) + 2, inl("A" + n, "2024-05-0" + std::to_string(i + 1)) + inl("B" + n, c.texts[i]));
        }
        const ImportTable table = readBook(packageOf(ProducerCase{"", cells})).sheets[0].table(1, 0);
        const ImportProposal proposal = ImportAnalyzer().analyze({}, table.headers, table.rows);
        ASSERT_EQ(proposal.columns.at(1).target, "duration_s");
        const ImportPreview preview = prepareImport("log.xlsx", QString(64, u'a'), false, proposal.columns,
                                                    std::nullopt, "Imported", emptySnapshot(), table);
        std::vector<int> stored;
        // Refused rows give no dive, so a row that was not ready makes this list shorter than the
        // expected one and the comparison fails.
        for (const Json& dive : preview.plan.at("dives")) stored.push_back(dive.at("dive").at("duration_s").get<int>());
        EXPECT_EQ(stored, c.seconds);
        // The date column names no reading, and the duration column names one for all its texts
        // together, not one per row.
        ASSERT_EQ(preview.elapsedReadings.size(), 1u);
        // The reading is tied to its column by the header text as the sheet has it, hint included.
        EXPECT_EQ(preview.elapsedReadings[0].column, QString::fromUtf8(c.header));
        EXPECT_EQ(preview.elapsedReadings[0].reading, c.reading);
    }

    // Cells in a time or an elapsed-time format keep their own reading beside such texts, and a
    // column without two-part texts names no reading.
    const std::string cells = row(1, inl("A1", "Datum") + inl("B1", "Duration (h:mm)") + inl("C1", "Dauer")) +
                              row(2, inl("A2", "2024-05-01") + num("B2", kOneOhFive, "3") + inl("C2", "0:45:00")) +
                              row(3, inl("A3", "2024-05-02") + num("B3", kThirteenMinutes, "1") + num("C3", "50")) +
                              row(4, inl("A4", "2024-05-03") + inl("B4", "0:50") + num("C4", "40"));
    const ImportTable table = readBook(packageOf(ProducerCase{"", cells})).sheets[0].table(1, 0);
    auto columns = ImportAnalyzer().analyze({}, table.headers, table.rows).columns;
    // Both B and C have headers that speak of a duration. C is left out first so that the stored
    // durations come from B alone; further down the two change places.
    columns[2] = columns[2].copyWith({.included = false});
    const ImportPreview preview =
        prepareImport("log.xlsx", QString(64, u'a'), false, columns, std::nullopt, "Imported", emptySnapshot(), table);
    const Json& dives = preview.plan.at("dives");
    ASSERT_EQ(dives.size(), 3u);
    // The header says h:mm, but this cell's own h:mm:ss format gives 3900 s.
    EXPECT_EQ(dives.at(0).at("dive").at("duration_s"), 3900);
    EXPECT_EQ(dives.at(1).at("dive").at("duration_s"), 780);
    // The one text in two parts follows the header: 0:50 is 50 minutes, 3000 s.
    EXPECT_EQ(dives.at(2).at("dive").at("duration_s"), 3000);
    // Now C alone counts. It holds 0:45:00 and the plain numbers 50 and 40, none of which can be
    // read in two ways, so there is no reading to report.
    columns[1] = columns[1].copyWith({.included = false});
    columns[2] = columns[2].copyWith({.included = true});
    EXPECT_TRUE(
        prepareImport("log.xlsx", QString(64, u'a'), false, columns, std::nullopt, "Imported", emptySnapshot(), table)
            .elapsedReadings.empty());
}

TEST(ProducerWorkbooks, DurationTextsThatCannotAllBeReadOneWayWaitForTheirUnit) {
    // 0:45 beside 45:30 is h:mm beside mm:ss: the column is flagged, and a text that reads both ways
    // (below 4 in front) is no ready row until the user gives the column its unit of time.
    struct Case {
        const char* header;
        std::vector<const char*> texts;
        const char* unit;                  // the source unit the user gives the column, "" for none
        std::vector<std::string> seconds;  // each row's duration, or its state and message
    };
    // Has the "state:message" shape that the loop below builds for a row that is not ready.
    const std::string ambiguous = "invalid:import_duration_ambiguous";
    // In the first case 45:30 is stored even without a unit, because 45 in front can only be
    // minutes, while 0:45 and 1:05 have to wait. A unit then settles the whole column: with h the
    // same 45:30 becomes 163800 s, with min the 0:45 becomes 45 s. The unit s also reads two parts
    // as minutes and seconds, 52:10 being 3130 s. 1:05:00 is 3900 s under each unit.
    const std::vector<Case> cases = {
        {"Tauchzeit", {"0:45", "45:30", "1:05"}, "", {ambiguous, "2730", ambiguous}},
        {"Tauchzeit", {"0:45", "45:30", "1:05"}, "h", {"2700", "163800", "3900"}},
        {"Tauchzeit", {"0:45", "45:30", "1:05"}, "min", {"45", "2730", "65"}},
        {"Dauer", {"45:30", "1:05", "1:20"}, "", {"2730", ambiguous, ambiguous}},
        {"Duration", {"0:45", "1:05:00", "52:10"}, "", {ambiguous, "3900", "3130"}},
        {"Duration", {"0:45", "1:05:00", "52:10"}, "s", {"45", "3900", "3130"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.header) + " unit " + c.unit);
        std::string cells = row(1, inl("A1", "Datum") + inl("B1", c.header));
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            const std::string n = std::to_string(i + 2);
            cells += row(int(i) + 2, inl("A" + n, "2024-05-0" + std::to_string(i + 1)) + inl("B" + n, c.texts[i]));
        }
        const ImportTable table = readBook(packageOf(ProducerCase{"", cells})).sheets[0].table(1, 0);
        auto columns = ImportAnalyzer().analyze({}, table.headers, table.rows).columns;
        const ImportColumnProposal& duration = columns.at(1);
        EXPECT_EQ(duration.target, "duration_s");
        EXPECT_EQ(duration.unit, "");
        // The analysis does not know the unit the user will give, so the flags are the same in all
        // cases.
        EXPECT_EQ(duration.warnings, QStringList({"values_do_not_match_type", "unit_required"}));
        EXPECT_EQ(duration.confidence, ImportConfidence::review);
        // The reference above points at this very element and shows the new unit from here on, so
        // the checks on the proposal have to come first. An empty unit leaves the column as it was
        // proposed.
        columns[1] = duration.copyWith({.unit = QString::fromUtf8(c.unit)});
        const ImportPreview preview = prepareImport("log.xlsx", QString(64, u'a'), false, columns, std::nullopt,
                                                    "Imported", emptySnapshot(), table);
        std::vector<std::string> seconds;
        // Position in the plan's dives, moved on only for ready rows, since refused ones have no
        // dive. In the first case the one ready row is the second, and its duration is found at
        // dive 0.
        std::size_t planned = 0;
        for (const Json& r : preview.rows)
            seconds.push_back(r.at("state") == "ready"
                                  ? writeJson(preview.plan.at("dives").at(planned++).at("dive").at("duration_s"))
                                  : r.at("state").get<std::string>() + ":" + r.at("message").get<std::string>());
        EXPECT_EQ(seconds, c.seconds);
        // The review names a reading only once the column has one.
        EXPECT_EQ(preview.elapsedReadings.size(), *c.unit ? 1u : 0u);
    }

    // A bottom time in doubt that goes into an existing field takes that field's unit, and is no
    // longer in doubt.
    const std::string cells = row(1, inl("A1", "Datum") + inl("B1", "Grundzeit")) +
                              row(2, inl("A2", "2024-05-01") + inl("B2", "0:45")) +
                              row(3, inl("A3", "2024-05-02") + inl("B3", "45:30"));
    const ImportTable table = readBook(packageOf(ProducerCase{"", cells})).sheets[0].table(1, 0);
    // With no field to go into, the column is in doubt just like a duration. This is the starting
    // point for the comparison below.
    EXPECT_EQ(ImportAnalyzer().analyze({}, table.headers, table.rows).columns.at(1).warnings,
              QStringList({"values_do_not_match_type", "unit_required"}));
    const ExistingImportField bottom{"bt", QStringLiteral("Grundzeit"), QStringLiteral("min"), QStringLiteral("custom"),
                                     ImportValueKind::decimal};
    // The same table again, now with a field of the same name in the log: the mapping changes and
    // the warnings go away with it.
    const auto columns = ImportAnalyzer().analyze({bottom}, table.headers, table.rows).columns;
    EXPECT_EQ(columns.at(1).target, "existing:bt");
    EXPECT_TRUE(columns.at(1).warnings.isEmpty()) << columns.at(1).warnings.join(u',').toStdString();
    Json snapshot = emptySnapshot();
    // The preview takes its fields from the snapshot, so the field given to the analysis has to be
    // there under the same id.
    snapshot["fields"].push_back(
        Json{{"id", "bt"}, {"name", "Grundzeit"}, {"kind", "decimal"}, {"unit", "min"}, {"active", 1}});
    const ImportPreview preview =
        prepareImport("log.xlsx", QString(64, u'a'), false, columns, std::nullopt, "Imported", snapshot, table);
    ASSERT_EQ(preview.count("ready"), 2);
    // The field's unit is minutes, so 0:45 is read as 45 s, and 45 / 60 = 0.75. Read as hours and
    // minutes it would be 45.0.
    EXPECT_EQ(writeJson(preview.plan.at("dives").at(0).at("values").at("bt")), "0.75");
    EXPECT_EQ(writeJson(preview.plan.at("dives").at(1).at("values").at("bt")), "45.5");
}
