// Cells, number formats, merged ranges and tables of a workbook sheet.

#include "workbook_test_support.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

using namespace thalassix;
using namespace thxtest;

namespace {

// Each test writes the XML of a few cells, has it built into a one-sheet xlsx in memory, reads
// that through the importer and compares the result. sheetOf gives the sheet for tests of values,
// issues, units, merged ranges and tables, while sheetCode gives the failure code for input that
// refuses the whole workbook. These options carry what cells point to outside the sheet: the
// shared texts, the styles and the date system. Expected values come from the small helpers below,
// so that their types match what a cell returns. The tests share no state, and only the last ones
// work on cells and values without a workbook.
struct SheetOptions {
    std::vector<std::string> shared = {"Site", "Depth"};
    std::string styles = stylesXml({}, {});
    bool date1904 = false;
};

// The options are set after oneSheet has made the book, so they replace whatever it put there. The
// text in after is sheet XML kept apart from the cells; the tests pass their merged ranges in it.
// A book read without any sheet throws at at(0).
ImportSheet sheetOf(const std::string& cells, const std::string& after = "", const SheetOptions& o = {}) {
    TestWorkbook book = oneSheet(cells, after);
    book.sharedStrings = o.shared;
    book.styles = o.styles;
    book.date1904 = o.date1904;
    return readBook(buildXlsx(book)).sheets.at(0);
}

QString sheetCode(const std::string& cells, const std::string& after = "", const SheetOptions& o = {}) {
    return failureCode([&] { sheetOf(cells, after, o); });
}

ImportValue text(const char* s) { return QString::fromUtf8(s); }
// The fixed 64-bit type matters: an ImportValue tells whole numbers from real ones, so whole(12)
// and real(12.0) are different expected values even though the numbers are equal.
ImportValue whole(std::int64_t i) { return i; }
ImportValue real(double d) { return d; }
// The time is kept as microseconds since 1970 in UTC, so Qt's milliseconds are multiplied by 1000:
// one second past the epoch becomes 1000 ms and then 1,000,000. The flag true marks an instant in
// UTC.
ImportValue utcAt(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
    const QDateTime t(QDate(y, m, d), QTime(hh, mm, ss), Qt::UTC);
    return ImportDateTime{t.toMSecsSinceEpoch() * 1000, true};
}

// A wall-clock time without zone.
ImportValue localAt(int y, int m, int d, int hh = 0, int mm = 0) {
    // The microseconds are those the same clock reading would have in UTC, and only the flag
    // differs. The time zone of the machine running the tests therefore never enters the expected
    // value.
    return ImportDateTime{std::get<ImportDateTime>(utcAt(y, m, d, hh, mm)).micros, false};
}

// Returning the full optional type lets the case tables mix absent and present texts and compare
// them directly with what issue() and unit() return.
std::optional<QString> none() { return std::nullopt; }
std::optional<QString> code(const char* s) { return QString::fromLatin1(s); }

}  // namespace

TEST(WorkbookCells, References) {
    // The corners are the largest position a sheet may have. Column letters count in base 26 from
    // A = 1, so IV is 9 * 26 + 22 = 256, index 255, and AA is 27, index 26. One cell at IV100000
    // is enough to give the sheet its full 100,000 rows and 256 columns.
    const ImportSheet corners =
        sheetOf("<c r=\"A1\"><v>1</v></c><c r=\"IV100000\"><v>2</v></c><c r=\"AA3\"><v>3</v></c>");
    EXPECT_EQ(corners.cell(0, 0).value(), whole(1));
    EXPECT_EQ(corners.cell(99'999, 255).value(), whole(2));
    EXPECT_EQ(corners.cell(2, 26).value(), whole(3));
    EXPECT_EQ(corners.rowCount(), 100'000);
    EXPECT_EQ(corners.columnCount(), 256);
    // A position that no cell element named reads as an empty cell, so callers need not check for
    // presence first.
    EXPECT_FALSE(corners.cell(5, 5).hasValue());

    // Two codes are told apart. A well-formed reference outside the limits is a matter of
    // dimensions: IW is column 257, one too many, and a row number with eleven digits lands there
    // too. Anything else is a malformed reference: small letters, dollar signs, a leading zero in
    // the row, a trailing space, no row at all, or more than three letters. A cell without a
    // reference is refused too; its place is not worked out from its neighbours.
    const std::pair<const char*, const char*> cases[] = {
        {"<c r=\"IW1\"/>", "workbook_dimensions"},
        {"<c r=\"A100001\"/>", "workbook_dimensions"},
        {"<c r=\"XFD99999999999\"/>", "workbook_dimensions"},
        {"<c r=\"a1\"/>", "invalid_cell_reference"},
        {"<c r=\"XFD1\"/>", "workbook_dimensions"},
        {"<c r=\"XFE1\"/>", "workbook_dimensions"},
        {"<c r=\"ZZZ1\"/>", "workbook_dimensions"},
        {"<c r=\"ZZZZZZZZZZZZZ1\"/>", "invalid_cell_reference"},
        {"<c r=\"$A$1\"/>", "invalid_cell_reference"},
        {"<c r=\"A01\"/>", "invalid_cell_reference"},
        {"<c r=\"AAAA1\"/>", "invalid_cell_reference"},
        {"<c r=\"A\"/>", "invalid_cell_reference"},
        {"<c r=\"A1 \"/>", "invalid_cell_reference"},
        {"<c><v>1</v></c>", "invalid_cell_reference"},
        {"<c r=\"B2\"/><c r=\"B2\"/>", "duplicate_cell"},
    };
    for (const auto& [cells, expected] : cases) EXPECT_EQ(sheetCode(cells), expected) << cells;
}

TEST(WorkbookCells, CellsOutOfOrder) {
    // Rows and cells may come in any order; a repeated position is refused wherever it
    // comes, and the merged ranges are read after all cells, wherever they stand.
    const ImportSheet sheet = sheetOf(
        "<c r=\"C3\"><v>1</v></c><c r=\"A1\"><v>2</v></c><c r=\"B3\"><v>3</v></c><c r=\"D3\"><v>4</v></c>"
        "<c r=\"A2\"><v>5</v></c><c r=\"B1\"><v>6</v></c>");
    // Walking the nested containers shows the order they keep: by row, then by column. C3 was
    // written first and B1 last, yet A1 and B1 lead the list and B3 comes before C3.
    std::vector<std::pair<int, int>> positions;
    for (const auto& [row, columns] : sheet.cells())
        for (const auto& [column, cell] : columns) positions.emplace_back(row, column);
    EXPECT_EQ(positions, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {1, 0}, {2, 1}, {2, 2}, {2, 3}}));
    EXPECT_EQ(sheet.cell(2, 1).value(), whole(3));
    EXPECT_EQ(sheet.cell(0, 1).value(), whole(6));
    EXPECT_EQ(sheet.rowCount(), 3);
    EXPECT_EQ(sheet.columnCount(), 4);

    // The last two cases show the order of reading. Both hold the bad merge reference a1 ahead of
    // the cells; with B2 repeated, the duplicate is reported, and only without it does the merge
    // reference's fault come out.
    const std::pair<const char*, const char*> cases[] = {
        {"<c r=\"A1\"/><c r=\"B1\"/><c r=\"A2\"/><c r=\"A1\"/>", "duplicate_cell"},
        {"<c r=\"A2\"/><c r=\"A1\"/><c r=\"A2\"/>", "duplicate_cell"},
        {"<c r=\"C1\"/><c r=\"A1\"/><c r=\"C1\"/>", "duplicate_cell"},
        {"<mergeCell ref=\"a1\"/><c r=\"B2\"/><c r=\"B2\"/>", "duplicate_cell"},
        {"<mergeCell ref=\"a1\"/><c r=\"B2\"/>", "invalid_cell_reference"},
    };
    for (const auto& [cells, expected] : cases) EXPECT_EQ(sheetCode(cells), expected) << cells;
}

TEST(WorkbookCells, CellsWithinCells) {
    // A cell element anywhere in the part is a cell, also one inside another cell, and
    // the outer one is read first: its inline text takes every text run below it.
    const ImportSheet sheet = sheetOf(
        "<c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is><c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is>"
        "<mergeCell ref=\"A1:B1\"/></c></c><c r=\"A2\"><v>2</v><c r=\"B2\"><v>3</v></c></c>");
    // The outer cell gets "a" from its own text and "b" from the cell nested in it, while B1 below
    // still reads as a cell of its own with just "b".
    EXPECT_EQ(sheet.cell(0, 0).value(), ImportValue(QStringLiteral("ab")));
    EXPECT_EQ(sheet.cell(0, 1).value(), ImportValue(QStringLiteral("b")));
    EXPECT_EQ(sheet.cell(1, 0).value(), whole(2));
    EXPECT_EQ(sheet.cell(1, 1).value(), whole(3));
    // A range is written as first row, first column, last row, last column, counted from 0 with
    // both ends included, so A1:B1 is {0, 0, 0, 1}. The merge element is found although it stands
    // inside a cell.
    EXPECT_EQ(sheet.merged(), (std::vector<ImportRange>{{0, 0, 0, 1}}));

    // The outer cell's fault comes before the inner one's, as it comes first in the text.
    EXPECT_EQ(sheetCode("<c r=\"A1\" s=\"-1\"><c r=\"a1\"/></c>"), "invalid_cell_style");
    EXPECT_EQ(sheetCode("<c r=\"A1\"><c r=\"A1\"/></c>"), "duplicate_cell");
}

TEST(WorkbookCells, SheetsOutliveTheirWorkbook) {
    // A read sheet keeps its cells in memory of its own: copies, and sheets assigned over
    // one another, stay whole after the workbooks they came from are gone.
    const auto book = [](const char* value) {
        // The workbook is returned by value, so each call below makes a temporary that is
        // destroyed at the end of its statement. A sheet that still pointed into it would be left
        // with dangling memory by the time of the checks.
        return readBook(buildXlsx(oneSheet(std::string("<c r=\"B2\" t=\"str\"><v>") + value + "</v></c>")));
    };
    ImportSheet moved = std::move(book("moved").sheets.at(0));
    // Without std::move, at(0) yields an lvalue, so this sheet is copied from the temporary
    // workbook, where the one above is moved out of it.
    ImportSheet copied(book("copied").sheets.at(0));
    ImportSheet assigned = std::move(book("first").sheets.at(0));
    // Assigning over a sheet that already has cells must release those of "first" and take over
    // those of "second", after both workbooks have gone.
    assigned = std::move(book("second").sheets.at(0));
    ImportSheet copyAssigned = std::move(book("third").sheets.at(0));
    {
        // The source is const, so the next statement can only copy. The inner block ends its life
        // before the checks run.
        const ImportWorkbook source = book("fourth");
        copyAssigned = source.sheets.at(0);
        moved = moved;  // a sheet assigned to itself stays as it is
    }
    EXPECT_EQ(moved.cell(1, 1).value(), text("moved"));
    EXPECT_EQ(copied.cell(1, 1).value(), text("copied"));
    EXPECT_EQ(assigned.cell(1, 1).value(), text("second"));
    EXPECT_EQ(copyAssigned.cell(1, 1).value(), text("fourth"));
    // B2 is the only cell, so the last used row is the second; the row count must travel with the
    // copied cells.
    EXPECT_EQ(copyAssigned.rowCount(), 2);
}

TEST(WorkbookCells, RepeatedInlineTextsKeepTheirValues) {
    // Equal inline texts share one value: more distinct texts than are shared, repeats
    // among them, escapes and empty texts all read as written.
    const auto inlineCell = [](const std::string& ref, const std::string& t) {
        // The text goes into the XML unescaped, so callers must pass none of the characters that
        // XML reserves.
        return "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + t + "</t></is></c>";
    };
    std::string cells;
    // Column A alone gives 9,000 different texts. Column B adds seven that keep coming back and
    // column C two.
    const int rows = 9'000;
    for (int r = 1; r <= rows; ++r) {
        const std::string n = std::to_string(r);
        // Column D repeats the text of column A in the same row, so a repeat follows closely even
        // late in the sheet. In odd rows column C holds _x000D_, the escape for a carriage return,
        // which must read back as "\r"; in even rows it is empty.
        cells += inlineCell("A" + n, "distinct " + n) + inlineCell("B" + n, "site " + std::to_string(r % 7)) +
                 inlineCell("C" + n, r % 2 ? "line_x000D_end" : "") + inlineCell("D" + n, "distinct " + n);
    }
    const ImportSheet sheet = sheetOf(cells);
    for (int r = 0; r < rows; ++r) {
        const std::string n = std::to_string(r + 1);
        // ASSERT ends the test at the first wrong row, where EXPECT could print thousands of
        // failures for one cause.
        ASSERT_EQ(sheet.cell(r, 0).value(), text(("distinct " + n).c_str())) << r;
        ASSERT_EQ(sheet.cell(r, 1).value(), text(("site " + std::to_string((r + 1) % 7)).c_str())) << r;
        ASSERT_EQ(sheet.cell(r, 2).value(), text((r + 1) % 2 ? "line\rend" : "")) << r;
        ASSERT_EQ(sheet.cell(r, 3).value(), text(("distinct " + n).c_str())) << r;
    }
}

TEST(WorkbookCells, StyleIndexes) {
    SheetOptions two;
    // The second list gives the number format of each cell style in order, so two entries make the
    // style indexes 0 and 1 valid, both with format 0. An index of 3 then lies outside the list.
    two.styles = stylesXml({}, {0, 0});
    EXPECT_EQ(sheetCode("<c r=\"A1\" s=\"3\"/>", "", two), "invalid_cell_style");
    EXPECT_EQ(sheetCode("<c r=\"A1\" s=\"-1\"/>", "", two), "invalid_cell_style");
    EXPECT_EQ(sheetCode("<c r=\"A1\" s=\"1\"/>", "", two), "<none>");
    EXPECT_EQ(sheetCode("<c r=\"A1\" s=\"x\"/>", "", two), "<none>");    // unreadable: style 0
    EXPECT_EQ(sheetCode("<c r=\"A1\" s=\"3\"><v>4</v></c>"), "<none>");  // no styles: format 0
}

TEST(WorkbookCells, TypingOfEveryCellKind) {
    struct Case {
        // Texts decode _xHHHH_ escapes with exactly four hex digits. _x005f_ is an underscore, so
        // a_x000D_b_x005f_x0041_ gives a carriage return and then the literal _x0041_: what an
        // escape produces is not decoded again. _xD83D__xDE00_ is a surrogate pair and joins into
        // one character. Where a digit is not hex or an underscore is missing, the text stays as
        // written.
        const char* cell;
        // The spelling of a number decides its type. 12 is whole even with blanks around it, while
        // 1E3 is real because of its exponent. Twenty nines do not fit 64 bits and become the real
        // 1e20, and 1e-400 is too small for a double and becomes 0.0.
        ImportValue value;
        // An issue marks a cell that was still read. A bad date keeps its text beside the issue,
        // so 2024-02-30 is not lost. A cell carries one issue at most: a formula whose stored
        // result is an error reports the error and not the cached result.
        std::optional<QString> issue;
        // True for a formula that has no stored result: the value is empty and there is no issue.
        // A formula of type str with an empty result is different, as the empty text is its
        // result.
        bool formulaOnly = false;
    };
    // Shared string cells hold an index into the default list of SheetOptions, where 0 is "Site"
    // and 1 is "Depth"; a plus sign before the index is accepted.
    const Case cases[] = {
        {"<c r=\"A1\" t=\"s\"><v>1</v></c>", text("Depth"), none()},
        {"<c r=\"A1\" t=\"s\"><v>+0</v></c>", text("Site"), none()},
        {"<c r=\"A1\" t=\"inlineStr\"><is><r><t>Blue</t></r><r><t xml:space=\"preserve\"> Hole</t></r></is></c>",
         text("Blue Hole"), none()},
        {"<c r=\"A1\" t=\"inlineStr\"/>", text(""), none()},
        {"<c r=\"A1\" t=\"b\"><v>1</v></c>", true, none()},
        {"<c r=\"A1\" t=\"b\"><v>0</v></c>", false, none()},
        {"<c r=\"A1\" t=\"e\"><v>#DIV/0!</v></c>", text("#DIV/0!"), code("spreadsheet_error")},
        {"<c r=\"A1\" t=\"e\"/>", ImportValue(), code("spreadsheet_error")},
        {"<c r=\"A1\" t=\"str\"><v>Reef</v></c>", text("Reef"), none()},
        {"<c r=\"A1\" t=\"str\"/>", text(""), none()},
        {"<c r=\"A1\" t=\"d\"><v>2024-05-01T10:30:00Z</v></c>", utcAt(2024, 5, 1, 10, 30), none()},
        {"<c r=\"A1\" t=\"d\"><v>2024-05-01</v></c>", localAt(2024, 5, 1), none()},
        {"<c r=\"A1\" t=\"d\"><v>2024-05-01T07:15</v></c>", localAt(2024, 5, 1, 7, 15), none()},
        {"<c r=\"A1\" t=\"d\"><v>2024-05-01T25:00</v></c>", text("2024-05-01T25:00"), code("invalid_date_cell")},
        {"<c r=\"A1\" t=\"d\"><v>2024-02-30</v></c>", text("2024-02-30"), code("invalid_date_cell")},
        {"<c r=\"A1\" t=\"d\"><v>01.05.2024</v></c>", text("01.05.2024"), code("invalid_date_cell")},
        {"<c r=\"A1\" t=\"d\"/>", ImportValue(), code("invalid_date_cell")},
        {"<c r=\"A1\"><v> 12 </v></c>", whole(12), none()},
        {"<c r=\"A1\" t=\"n\"><v>-7</v></c>", whole(-7), none()},
        {"<c r=\"A1\"><v>1E3</v></c>", real(1000.0), none()},
        {"<c r=\"A1\"><v>18.5</v></c>", real(18.5), none()},
        {"<c r=\"A1\"><v>1e-400</v></c>", real(0.0), none()},
        {"<c r=\"A1\"><v>99999999999999999999</v></c>", real(1e20), none()},
        {"<c r=\"A1\"><v></v></c>", ImportValue(), none()},
        {"<c r=\"A1\" t=\"x\"/>", ImportValue(), none()},
        {"<c r=\"A1\"><f>B1*2</f><v>5</v></c>", whole(5), code("cached_formula_result")},
        {"<c r=\"A1\" t=\"e\"><f>1/0</f><v>#DIV/0!</v></c>", text("#DIV/0!"), code("spreadsheet_error")},
        {"<c r=\"A1\" t=\"str\"><f>\"\"</f><v></v></c>", text(""), none()},
        {"<c r=\"A1\"><f>B1</f></c>", ImportValue(), none(), true},
        {"<c r=\"A1\"><f>B1</f><v></v></c>", ImportValue(), none(), true},
        {"<c r=\"A1\" t=\"b\"><f>B1</f><v/></c>", ImportValue(), none(), true},
        {"<c r=\"A1\" t=\"inlineStr\"><is><t>a_x000D_b_x005f_x0041_</t></is></c>", text("a\rb_x0041_"), none()},
        {"<c r=\"A1\" t=\"str\"><v>_xD83D__xDE00_</v></c>", text("\U0001F600"), none()},
        {"<c r=\"A1\" t=\"str\"><v>_x00G1_ _x0041 x0041_</v></c>", text("_x00G1_ _x0041 x0041_"), none()},
    };
    for (const Case& c : cases) {
        // The cell is taken by value because the sheet it belongs to is a temporary that ends with
        // this statement.
        const ImportCell cell = sheetOf(c.cell).cell(0, 0);
        EXPECT_EQ(cell.value(), c.value) << c.cell << " gave " << importValueText(cell.value()).toStdString();
        EXPECT_EQ(cell.issue(), c.issue) << c.cell;
        EXPECT_EQ(cell.formulaWithoutValue(), c.formulaOnly) << c.cell;
    }

    // These refuse the whole workbook instead of marking one cell. The shared list has two texts,
    // so index 2 is just past its end. Blanks are allowed around a number but not before an index.
    // A number too large for a double is refused, unlike one too small, and so are NaN and hex
    // digits.
    const std::pair<const char*, const char*> failures[] = {
        {"<c r=\"A1\" t=\"s\"><v>2</v></c>", "invalid_shared_string"},
        {"<c r=\"A1\" t=\"s\"><v>-1</v></c>", "invalid_shared_string"},
        {"<c r=\"A1\" t=\"s\"><v> 1</v></c>", "invalid_shared_string"},
        {"<c r=\"A1\" t=\"s\"/>", "invalid_shared_string"},
        {"<c r=\"A1\" t=\"b\"><v>true</v></c>", "invalid_boolean_cell"},
        {"<c r=\"A1\" t=\"b\"/>", "invalid_boolean_cell"},
        {"<c r=\"A1\"><v>12 m</v></c>", "invalid_numeric_cell"},
        {"<c r=\"A1\"><v>1e400</v></c>", "invalid_numeric_cell"},
        {"<c r=\"A1\"><v>NaN</v></c>", "invalid_numeric_cell"},
        {"<c r=\"A1\"><v>0x10</v></c>", "invalid_numeric_cell"},
    };
    for (const auto& [cells, expected] : failures) EXPECT_EQ(sheetCode(cells), expected) << cells;
}

TEST(WorkbookCells, DateCellWithAZoneIsAUtcInstant) {
    // With "Z" or an offset the cell names an instant: 01:00 at +02:00 is 23:00 UTC the
    // evening before. Without a zone the wall-clock time stays as written.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T01:00:00+02:00", "2024-04-30 23:00:00.000Z"},
        {"2024-05-01T01:00+0200", "2024-04-30 23:00:00.000Z"},
        {"2024-04-30T22:30:00-01:30", "2024-05-01 00:00:00.000Z"},
        {"2024-05-01T23:59:59.25-00:00", "2024-05-01 23:59:59.250Z"},
        {"2024-05-01T10:00:00Z", "2024-05-01 10:00:00.000Z"},
        {"2024-05-01T01:00:00", "2024-05-01 01:00:00.000"},
        {"2024-05-01", "2024-05-01 00:00:00.000"},
    };
    for (const auto& [stored, expected] : cases) {
        const ImportCell cell = sheetOf(std::string("<c r=\"A1\" t=\"d\"><v>") + stored + "</v></c>").cell(0, 0);
        EXPECT_EQ(cell.issue(), std::nullopt) << stored;
        EXPECT_EQ(importValueText(cell.value()), expected) << stored;
    }
    const ImportCell shifted = sheetOf("<c r=\"A1\" t=\"d\"><v>2024-05-01T01:00:00+02:00</v></c>").cell(0, 0);
    // The date is that of the UTC instant, one day before the date written in the cell.
    EXPECT_EQ(parseImportDate(shifted.value()), QDate(2024, 4, 30));

    // An offset that moves the instant out of the years 1 to 9999 leaves no valid date.
    for (const char* stored : {"0001-01-01T00:30:00+01:00", "9999-12-31T23:00:00-02:00"}) {
        // The first becomes 23:30 on the day before year 1 begins, the second 01:00 on the first
        // day of year 10000. Both are well-formed, so only a range check after the shift can catch
        // them.
        const ImportCell cell = sheetOf(std::string("<c r=\"A1\" t=\"d\"><v>") + stored + "</v></c>").cell(0, 0);
        EXPECT_EQ(cell.issue(), code("invalid_date_cell")) << stored;
        EXPECT_EQ(cell.value(), ImportValue(QString::fromLatin1(stored))) << stored;
    }
}

TEST(WorkbookCells, NumberFormats) {
    struct Case {
        // Kept as text because the digits themselves are under test: 0.29 and 2.9E-1 are the same
        // number written differently, and the percentage is worked out from the written digits.
        const char* number;
        int formatId;
        std::string code;  // custom code for id 164 (formatId 164 then)
        // Selects the date system whose day 0 is 1 January 1904. Serial 60 is then 1 March 1904,
        // after 31 days of January and 29 of February, and not the missing day it is in the 1900
        // system.
        bool date1904;
        // A time of day must lie within one day: 0.5 gives 12:00:00, while 1.25 and -0.25 keep
        // their number and get an issue. 0.99999999 is refused too, as it is 86399.999 seconds and
        // would round to 24:00:00. A whole serial under a duration or percent format stays whole,
        // so 2 days give the whole number 2880.
        ImportValue value;
        std::optional<QString> issue;
        // Elapsed-time formats, those with h, m or s in brackets, give minutes: 1.5 days are 1.5 *
        // 1440 = 2160 "min". Percent formats give the number times 100 with "%". Dates, times of
        // day and plain numbers have no unit.
        std::optional<QString> unit;
    };
    // Serial 59 is 28 February 1900 and 61 is 1 March. Serial 60 stands for 29 February 1900, a
    // day that never existed, so it stays a number with an issue. 2958465 is the last day of year
    // 9999. In custom codes, letters that are escaped or quoted do not make a date, and neither
    // does a colour in brackets.
    const Case cases[] = {
        {"59", 14, "", false, utcAt(1900, 2, 28), none(), none()},
        {"60", 14, "", false, whole(60), code("invalid_excel_date"), none()},
        {"60.5", 14, "", false, real(60.5), code("invalid_excel_date"), none()},
        {"61", 14, "", false, utcAt(1900, 3, 1), none(), none()},
        {"1", 15, "", false, utcAt(1900, 1, 1), none(), none()},
        {"0", 14, "", true, utcAt(1904, 1, 1), none(), none()},
        {"60", 14, "", true, utcAt(1904, 3, 1), none(), none()},
        {"2958465", 14, "", false, utcAt(9999, 12, 31), none(), none()},
        {"2958466", 14, "", false, whole(2958466), code("invalid_excel_date"), none()},
        {"-1", 14, "", false, whole(-1), code("invalid_excel_date"), none()},
        {"45413.75", 22, "", false, utcAt(2024, 5, 1, 18), none(), none()},
        {"0.5", 20, "", false, text("12:00:00"), none(), none()},
        {"0.000011574", 21, "", false, text("00:00:01"), none(), none()},
        {"0.99999999", 20, "", false, real(0.99999999), code("time_outside_day"), none()},
        {"1.25", 20, "", false, real(1.25), code("time_outside_day"), none()},
        {"-0.25", 45, "", false, real(-0.25), code("time_outside_day"), none()},
        {"1.5", 46, "", false, real(2160.0), none(), code("min")},
        {"2", 46, "", false, whole(2880), none(), code("min")},
        {"1.5", 164, "[h]:mm", false, real(2160.0), none(), code("min")},
        {"1.5", 164, "[MM]:ss", false, real(2160.0), none(), code("min")},
        // A serial as producers write it (its last digit off) is read to the microsecond.
        {"0.03628472222222223", 46, "", false, real(52.25), none(), code("min")},
        {"0.009027777777777777", 164, "[h]:mm", false, real(13.0), none(), code("min")},
        {"0.0000115740740740741", 164, "[ss]", false, real(1.0 / 60), none(), code("min")},
        // Only a product within a few units in its last place of the microsecond is taken to it.
        {"1e-12", 164, "[h]:mm:ss", false, real(1e-12 * 1440), none(), code("min")},
        {"0.00123456789", 164, "[h]:mm:ss", false, real(0.00123456789 * 1440), none(), code("min")},
        {"-0.03628472222222223", 46, "", false, real(-52.25), none(), code("min")},
        {"0", 46, "", false, whole(0), none(), code("min")},
        {"-0.0", 46, "", false, real(-0.0), none(), code("min")},
        {"0.25", 10, "", false, real(25.0), none(), code("%")},
        // A percentage is the fraction's decimal digits, not its binary product with 100.
        {"0.29", 10, "", false, real(29.0), none(), code("%")},
        {"0.0007", 164, "0.00%", false, real(0.07), none(), code("%")},
        {"2.9E-1", 10, "", false, real(29.0), none(), code("%")},
        {"1.2345678901234567e-2", 10, "", false, real(1.2345678901234567), none(), code("%")},
        {"290e-3", 10, "", false, real(29.0), none(), code("%")},
        {".5", 10, "", false, real(50.0), none(), code("%")},
        {"0.2900000000000000000000000000000000000000000000000000000000000001", 10, "", false, real(29.0), none(),
         code("%")},
        {"1e-330", 10, "", false, real(0.0), none(), code("%")},
        {"4.9e-322", 10, "", false, real(4.9e-320), none(), code("%")},
        {"-0.57", 9, "", false, real(-57.0), none(), code("%")},
        {"3", 9, "", false, whole(300), none(), code("%")},
        {"0.5", 164, "0.0%", false, real(50.0), none(), code("%")},
        {"45413", 164, "dd/mm/yyyy", false, utcAt(2024, 5, 1), none(), none()},
        {"45413", 164, "[$-407]dd.mm.yyyy", false, utcAt(2024, 5, 1), none(), none()},
        {"0.5", 164, "mm:ss", false, text("12:00:00"), none(), none()},
        {"7", 164, "0.0\\d", false, whole(7), none(), none()},
        {"7", 164, "0.0 &quot;dives&quot;", false, whole(7), none(), none()},
        {"7", 164, "[Red]0.0", false, whole(7), none(), none()},
        {"7", 0, "", false, whole(7), none(), none()},
        {"7.25", 2, "", false, real(7.25), none(), none()},
    };
    for (const Case& c : cases) {
        SheetOptions o;
        o.date1904 = c.date1904;
        std::vector<std::pair<int, std::string>> custom;
        // Format 164 is declared only for cases that bring a custom code; the others use built-in
        // ids, which need no declaration.
        if (!c.code.empty()) custom.push_back({164, c.code});
        // Style 0 has the plain format and style 1 the format under test, which is why the cell
        // below carries s="1".
        o.styles = stylesXml(custom, {0, c.formatId});
        const ImportCell cell =
            sheetOf(std::string("<c r=\"A1\" s=\"1\"><v>") + c.number + "</v></c>", "", o).cell(0, 0);
        const std::string what = std::string(c.number) + " under " + std::to_string(c.formatId) + " " + c.code;
        EXPECT_EQ(cell.value(), c.value) << what << " gave " << importValueText(cell.value()).toStdString();
        EXPECT_EQ(cell.issue(), c.issue) << what;
        EXPECT_EQ(cell.unit(), c.unit) << what;
    }
    // A finite number whose percentage no double holds is that cell's infinite value, the rest of the
    // sheet read; a text that overflows by itself still refuses the workbook.
    SheetOptions percent;
    // Style 1 uses the built-in percent format 9 and style 2 the custom one, so both ways to a
    // percentage are covered.
    percent.styles = stylesXml({{164, "0.00%"}}, {0, 9, 164});
    // 1e307 fits a double, but 1e309 does not, as the largest is about 1.8e308; the same holds for
    // -1e308 on the negative side. C1 shows that a neighbouring cell is not affected.
    const ImportSheet huge = sheetOf(
        "<c r=\"A1\" s=\"1\"><v>1e307</v></c><c r=\"B1\" s=\"2\"><v>-1e308</v></c>"
        "<c r=\"C1\" s=\"1\"><v>0.5</v></c>",
        "", percent);
    EXPECT_EQ(huge.cell(0, 0).value(), real(HUGE_VAL));
    EXPECT_EQ(huge.cell(0, 0).unit(), code("%"));
    EXPECT_EQ(huge.cell(0, 1).value(), real(-HUGE_VAL));
    EXPECT_EQ(huge.cell(0, 2).value(), real(50.0));
    // These fail when the number is read, before any format applies. The middle one is
    // 1.7976931348623159e308, barely above the largest double, 1.7976931348623157e308.
    for (const char* overflowing : {"1e309", "17976931348623159e292", "1e400"})
        EXPECT_EQ(sheetCode(std::string("<c r=\"A1\" s=\"1\"><v>") + overflowing + "</v></c>", "", percent),
                  "invalid_numeric_cell")
            << overflowing;
}

// Whatever digits a writer gives a percentage (17 significant ones as Excel writes them, 16 as
// openpyxl and XlsxWriter do, or the shortest that read back), the cell gives the percentage that
// was meant: every whole one, and every one of up to 15 digits.
TEST(WorkbookCells, PercentagesAsTheirWritersMeantThem) {
    struct Case {
        std::string fraction;
        double percent;
    };
    std::vector<Case> cases;
    // Adds three cases for one fraction, all expecting the same percentage. For 0.29 the first
    // text is 0.28999999999999998 and the other two are 0.29; multiplying the double by 100 would
    // give 28.999999999999996 instead of 29.
    const auto forms = [&](double fraction, double percent) {
        char text[40];
        for (const char* format : {"%.17g", "%.16g"}) {
            std::snprintf(text, sizeof text, format, fraction);
            cases.push_back({text, percent});
        }
        // to_chars without a format writes the shortest digits that read back to the same double.
        // It adds no terminating zero, so the string is built from the start of the buffer and the
        // end pointer it returns.
        cases.push_back({std::string(text, std::to_chars(text, text + sizeof text, fraction).ptr), percent});
    };
    // Dividing by 100.0 gives the double nearest to each fraction, as a program that writes
    // percentages would have it. The last one, 100 / 100.0, is exactly 1.
    for (int whole = 1; whole <= 100; ++whole) forms(whole / 100.0, whole);
    forms(0.29, 29);
    forms(0.005, 0.5);
    forms(1e-9, 1e-7);
    forms(-0.57, -57);
    forms(0.123456789012345, 12.3456789012345);
    forms(1.23456789012345e-10, 1.23456789012345e-8);
    forms(98765.4321098765, 9876543.21098765);
    // Digits past what a double keeps, as a writer of exact decimals gives them.
    cases.push_back({"0.55000000000000000000001", 55});
    // These are the leading decimal digits of the double nearest to 0.14, so the excess over 0.14
    // comes from binary storage and must not show in the percentage.
    cases.push_back({"0.1400000000000000133226762955018", 14});

    SheetOptions o;
    o.styles = stylesXml({}, {0, 9});
    std::string cells;
    // All cases go into one sheet, each in its own row of column A, so that a single workbook is
    // built and read. Case i stands in row i + 1 and is read back at row index i.
    for (std::size_t i = 0; i < cases.size(); ++i)
        cells += "<c r=\"A" + std::to_string(i + 1) + "\" s=\"1\"><v>" + cases[i].fraction + "</v></c>";
    const ImportSheet sheet = sheetOf(cells, "", o);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // A whole fraction (1 for 100 %) stays a whole number, as every whole cell does.
        const ImportCell& cell = sheet.cell(int(i), 0);
        // All three forms write 1.0 as plain "1", without point or exponent, so those cases expect
        // the whole number 100 and the rest a real one.
        const bool whole = cases[i].fraction.find_first_of(".e") == std::string::npos;
        EXPECT_EQ(cell.value(), whole ? ImportValue(std::int64_t(cases[i].percent)) : real(cases[i].percent))
            << cases[i].fraction << " gave " << importValueText(cell.value()).toStdString();
        EXPECT_EQ(cell.unit(), code("%")) << cases[i].fraction;
    }
}

TEST(WorkbookCells, ValueTextsAndImportDates) {
    // The text keeps the types apart: a real 12 shows as 12.0, a whole number has no point. Times
    // show milliseconds, and six digits only when microseconds are left over, as in the last case.
    // Blanks in a text are kept.
    const std::pair<ImportValue, const char*> texts[] = {
        {ImportValue(), ""},
        {text(" x "), " x "},
        {whole(-42), "-42"},
        {real(12.0), "12.0"},
        {real(0.1), "0.1"},
        {real(1e21), "1e+21"},
        {real(1e-7), "1e-07"},
        {true, "true"},
        {utcAt(2024, 5, 1, 8, 5, 3), "2024-05-01 08:05:03.000Z"},
        {ImportDateTime{std::get<ImportDateTime>(utcAt(2024, 5, 1)).micros + 1, false}, "2024-05-01 00:00:00.000001"},
    };
    for (const auto& [value, expected] : texts) {
        const QString got = importValueText(value);
        // The exponent form follows the JSON writer's shortest form.
        if (std::string(expected) == "1e-07")
            EXPECT_TRUE(got == "1e-07" || got == "1e-7") << got.toStdString();
        else
            EXPECT_EQ(got, expected);
    }

    // Two written forms are accepted, with blanks around them ignored. The one with hyphens needs
    // two-digit months and days and allows no time after it; the one with dots takes single digits
    // but needs a four-digit year. Days that do not exist and the year 0 give no date. A bare
    // number gives none either, even if it could be a date serial.
    const std::pair<ImportValue, std::optional<QDate>> dates[] = {
        {text("2024-05-01"), QDate(2024, 5, 1)},
        {text(" 1.5.2024 "), QDate(2024, 5, 1)},
        {text("31.12.0001"), QDate(1, 12, 31)},
        {text("31.02.2024"), std::nullopt},
        {text("2024-13-01"), std::nullopt},
        {text("00.01.2024"), std::nullopt},
        {text("0000-01-01"), std::nullopt},
        {text("2024-5-1"), std::nullopt},
        {text("1.5.24"), std::nullopt},
        {text("2024-05-01T10:00"), std::nullopt},
        {utcAt(2024, 5, 1, 23, 59), QDate(2024, 5, 1)},
        {whole(45413), std::nullopt},
        {ImportValue(), std::nullopt},
    };
    for (const auto& [value, expected] : dates)
        EXPECT_EQ(parseImportDate(value), expected) << importValueText(value).toStdString();
}

TEST(WorkbookCells, MergedRanges) {
    const ImportSheet sheet = sheetOf("<c r=\"A1\"><v>1</v></c>",
                                      "<mergeCells><mergeCell ref=\"A1:C1\"/><mergeCell ref=\"B3\"/>"
                                      "<mergeCell ref=\"D4:D9\"/></mergeCells>");
    // Three merge elements were given, but B3 alone covers a single cell and is dropped. ASSERT is
    // needed here because the next lines index the list.
    ASSERT_EQ(sheet.merged().size(), 2u);
    EXPECT_EQ(sheet.merged()[0], (ImportRange{0, 0, 0, 2}));
    EXPECT_EQ(sheet.merged()[1], (ImportRange{3, 3, 8, 3}));

    // Overlapping ranges: the first one in the list fills a header cell.
    const ImportSheet overlap = sheetOf(
        "<c r=\"A1\" t=\"str\"><v>x</v></c><c r=\"B1\" t=\"str\"><v>y</v></c>"
        "<c r=\"D1\"/><c r=\"E2\"><v>1</v></c>",
        "<mergeCells><mergeCell ref=\"A1:C1\"/><mergeCell ref=\"B1:D1\"/></mergeCells>");
    // C1 lies in both ranges and takes "x" from A1, as A1:C1 comes first. B1 lies in both as well
    // but keeps its own "y". D1 is only in the second range and takes "y". E1 is in neither, and
    // its column exists because of the value in E2.
    EXPECT_EQ(overlap.table(1, 0).headers, (QStringList{"x", "y", "x", "y", ""}));

    // Here a range beyond the sheet limits is an invalid merge and not a dimensions failure, and
    // so is one whose second corner lies above or left of the first. XFE1 alone passes although it
    // is outside the sheet, since a single cell merges nothing. Malformed corners keep the code
    // for bad references.
    const std::pair<const char*, const char*> cases[] = {
        {"<mergeCell ref=\"A1:B2:C3\"/>", "invalid_merged_cell"},
        {"<mergeCell ref=\"B2:A1\"/>", "invalid_merged_cell"},
        {"<mergeCell ref=\"B2:B1\"/>", "invalid_merged_cell"},
        {"<mergeCell ref=\"A1:IW1\"/>", "invalid_merged_cell"},
        {"<mergeCell ref=\"A1:A100001\"/>", "invalid_merged_cell"},
        {"<mergeCell ref=\"A1:XFE1\"/>", "invalid_merged_cell"},
        {"<mergeCell ref=\"B2:ZZZ9\"/>", "invalid_merged_cell"},
        {"<mergeCell ref=\"XFE1\"/>", "<none>"},
        {"<mergeCell ref=\"a1\"/>", "invalid_cell_reference"},
        {"<mergeCell ref=\"A1:b2\"/>", "invalid_cell_reference"},
        {"<mergeCell/>", "invalid_cell_reference"},
        {"<mergeCell ref=\"A1:ZZZZZZZZZZZZZZZZ1\"/>", "invalid_cell_reference"},
    };
    for (const auto& [merge, expected] : cases)
        EXPECT_EQ(sheetCode("", std::string("<mergeCells>") + merge + "</mergeCells>"), expected) << merge;
}

TEST(WorkbookCells, TableUnderATwoRowHeaderBand) {
    // Row 1: a title; rows 2-3: the header band, "Depth" merged over B2:D2; then data.
    const std::string cells =
        "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>My log</t></is></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is><t>Date</t></is></c>"
        "<c r=\"B2\" t=\"inlineStr\"><is><t>Depth</t></is></c><c r=\"C2\"/></row>"
        "<row r=\"3\"><c r=\"A3\" t=\"inlineStr\"><is><t> Date </t></is></c>"
        "<c r=\"B3\" t=\"inlineStr\"><is><t>max</t></is></c><c r=\"C3\" t=\"inlineStr\"><is><t>avg</t></is></c>"
        "<c r=\"D3\" t=\"str\"><v></v></c></row>"
        "<row r=\"4\"><c r=\"A4\" t=\"d\"><v>2024-05-01</v></c><c r=\"B4\"><v>18.5</v></c></row>"
        "<row r=\"5\"><c r=\"A5\" t=\"str\"><v>  </v></c></row>"
        "<row r=\"6\"><c r=\"E6\"/></row>"
        "<row r=\"8\"><c r=\"C8\"><f>B4*2</f></c></row>"
        "<row r=\"9\"><c r=\"B9\" t=\"str\"><v></v></c></row>";
    const ImportSheet sheet =
        sheetOf(cells, "<mergeCells><mergeCell ref=\"B2:D2\"/><mergeCell ref=\"A4:A7\"/></mergeCells>");
    EXPECT_EQ(sheet.rowCount(), 8);  // the blank text in row 5 counts, empty texts in row 9 do not
    // Column C counts through its header text and the formula in C8. D3 holds an empty text and E6
    // nothing, so neither widens the sheet, even though the merged range reaches D.
    EXPECT_EQ(sheet.columnCount(), 3);

    // The arguments are the number of header rows and the index of the first, counted from 0: two
    // rows from index 1 are rows 2 and 3 of the sheet.
    const ImportTable table = sheet.table(2, 1);
    EXPECT_EQ(table.sheetName, "Dives");
    // Each header joins the texts of its column from top to bottom. Column A has "Date" twice once
    // blanks are trimmed, and a repeat is not added again. C2 is empty but merged with B2, so
    // "Depth" is filled in before "avg".
    EXPECT_EQ(table.headers, (QStringList{"Date", "Depth max", "Depth avg"}));
    // Row 5 holds only blanks and row 6 only an empty cell, both inside the merged A4:A7: neither is a data row.
    EXPECT_EQ(table.rowNumbers, (std::vector<int>{4, 8}));
    ASSERT_EQ(table.rows.size(), 2u);
    // Rows are filled up to the sheet's column count, so they can be indexed by header position
    // even where the file has no cell.
    for (const auto& row : table.rows) EXPECT_EQ(row.size(), 3u);
    EXPECT_EQ(table.rows[0][1].value(), real(18.5));
    EXPECT_TRUE(table.rows[1][2].formulaWithoutValue());
    EXPECT_FALSE(table.rows[1][0].hasValue());  // merged ranges never fill data cells

    // One header row at the title: the title is the only header text.
    EXPECT_EQ(sheet.table(1, 0).headers, (QStringList{"My log", "", ""}));
    // A band that ends on the last used row gives no data rows.
    EXPECT_TRUE(sheet.table(1, 7).rows.empty());

    // Each pair is the number of header rows and the start index. The sheet has 8 rows, index 0 to
    // 7, and the whole band must lie inside: two rows from index 7 would need index 8. An empty
    // band and a negative start are refused as well.
    const std::pair<int, int> bad[] = {{9, 0}, {0, 0}, {1, -1}, {2, 7}, {1, 8}};
    for (const auto& [rows, start] : bad)
        EXPECT_EQ(failureCode([&] { sheet.table(rows, start); }), "invalid_header_selection") << rows << "@" << start;
}

TEST(WorkbookCells, CellsKeepAnyIssueAndUnitText) {
    // Cells hold their issue and unit as indexes into one table of texts: any text comes
    // back as given, equal texts compare equal, and threads adding the same new text
    // agree on it.
    const ImportCell percent(whole(25), false, std::nullopt, QStringLiteral("%"));
    EXPECT_EQ(percent.unit(), code("%"));
    EXPECT_EQ(percent.issue(), none());
    EXPECT_EQ(ImportCell(text("x"), false, QStringLiteral("made_up_issue")).issue(), code("made_up_issue"));
    // The two strings are created separately, so equality has to come from their contents and not
    // from a shared buffer.
    EXPECT_EQ(ImportCell(text("x"), false, QStringLiteral("made_up_issue")),
              ImportCell(text("x"), false, QString::fromLatin1("made_up_issue")));
    EXPECT_NE(ImportCell(text("x"), false, QStringLiteral("made_up_issue")),
              ImportCell(text("x"), false, QStringLiteral("other_issue")));
    // The same text as an issue and as a unit makes different cells, so the two places must be
    // compared separately.
    EXPECT_NE(ImportCell(text("x"), false, QStringLiteral("%")),
              ImportCell(text("x"), false, std::nullopt, QStringLiteral("%")));

    std::vector<std::thread> threads;
    // The vector has its full size before any thread starts and does not grow afterwards. Each
    // thread writes only its own element, so the cells need no lock and the table of texts is all
    // that the threads share.
    std::vector<ImportCell> made(8);
    for (std::size_t t = 0; t < made.size(); ++t)
        threads.emplace_back([&made, t] {
            // All eight threads go through the same twenty issues and units in the same order, so
            // they are likely to meet while adding a text that is still new.
            for (int i = 0; i < 20; ++i)
                made[t] =
                    ImportCell(whole(1), false, QStringLiteral("issue_%1").arg(i), QStringLiteral("unit_%1").arg(i));
        });
    // All threads must be joined before the cells are read, and a thread object destroyed while
    // still joinable would end the program.
    for (auto& thread : threads) thread.join();
    for (const ImportCell& cell : made) {
        // Each thread overwrites its cell on every round, so the texts of the last round, number
        // 19, remain. Had two threads stored the same text under different indexes, these cells
        // could compare unequal.
        EXPECT_EQ(cell, made.front());
        EXPECT_EQ(cell.issue(), code("issue_19"));
        EXPECT_EQ(cell.unit(), code("unit_19"));
    }
}
