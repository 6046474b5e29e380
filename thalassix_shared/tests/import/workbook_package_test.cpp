// The workbook package: file checks, archive directory, parts, relationships,
// shared strings, styles, sheets and the limits.

#include "workbook_test_support.h"

#include "test_support.h"

#include <gtest/gtest.h>

using namespace thalassix;
using namespace thxtest;

namespace {

// The text sits in the cell itself, so the package needs no shared-strings part. The plain book
// reads without error, which lets a test put a failure down to the one thing it changed.
const std::string kCell = "<c r=\"A1\" t=\"inlineStr\"><is><t>Depth</t></is></c>";

QByteArray plainBook() { return buildXlsx(oneSheet(kCell)); }

// The same parts as plainBook, but still unzipped, so that a test can alter, add or remove one
// before buildZip writes the headers.
std::vector<TestZipEntry> plainEntries() { return xlsxEntries(oneSheet(kCell)); }

// Nothing refers to such an entry unless the test adds a relationship or gives it a conventional
// part name. It is stored rather than deflated, so its raw length equals the length of its data.
TestZipEntry unusedEntry(std::string name, QByteArray data = {}) {
    TestZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    e.deflate = false;
    return e;
}

// Adds up the sizes as buildZip will declare them: the override where one is set, the real length
// otherwise.
std::uint64_t declaredTotal(const std::vector<TestZipEntry>& entries) {
    std::uint64_t total = 0;
    for (const auto& e : entries) total += e.declaredSize ? *e.declaredSize : static_cast<std::uint64_t>(e.data.size());
    return total;
}

}  // namespace

TEST(WorkbookPackage, ReadsSheetsInOrderWithNamesStatesSharedStringsAndStyles) {
    // Both storage methods must give the same workbook, so every expectation runs once on deflated
    // and once on stored parts.
    for (const bool deflate : {true, false}) {
        TestWorkbook book;
        book.deflate = deflate;
        // The builder pastes texts into the XML as they are, so the ampersand is escaped here and
        // must come back as a plain one.
        book.sharedStrings = std::vector<std::string>{"Site", "Blue &amp; Deep"};
        // Cell style 0 gets number format 0 and style 1 gets format 14, a built-in date. That is
        // why s="1" on A2 turns the number into a date; neither style uses format 164.
        book.styles = stylesXml({{164, "0.0"}}, {0, 14});
        book.sheets.push_back(
            {"Log",
             sheetXml("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c></row>"
                      "<row r=\"2\"><c r=\"A2\" s=\"1\"><v>45413</v></c></row>"),
             ""});
        // A cell without a row element around it is placed by its reference alone: C3 is row 2,
        // column 2 counted from zero.
        book.sheets.push_back({"Old", sheetXml("<c r=\"C3\"><v>7</v></c>"), "hidden"});
        // With an empty name the builder leaves the attribute out, so the reader has to make up a
        // name from the position: third sheet, "Sheet 3".
        book.sheets.push_back({"", sheetXml(""), "veryHidden"});
        book.sheets.push_back({"Shown", sheetXml(""), "visible"});
        const ImportWorkbook wb = readBook(buildXlsx(book));
        ASSERT_EQ(wb.sheets.size(), 4u) << deflate;
        EXPECT_EQ(wb.sheets[0].name(), "Log");
        EXPECT_FALSE(wb.sheets[0].hidden());
        EXPECT_EQ(wb.sheets[0].cell(0, 1).value(), ImportValue(QStringLiteral("Blue & Deep")));
        // In the 1900 date system 45292 is 1 January 2024. Adding the 121 days of January to April
        // in that leap year gives 45413, which is 1 May.
        EXPECT_EQ(parseImportDate(wb.sheets[0].cell(1, 0).value()), QDate(2024, 5, 1));
        EXPECT_EQ(wb.sheets[0].rowCount(), 2);
        EXPECT_EQ(wb.sheets[0].columnCount(), 2);
        EXPECT_TRUE(wb.sheets[1].hidden());
        EXPECT_EQ(wb.sheets[1].cell(2, 2).value(), ImportValue(std::int64_t{7}));
        EXPECT_EQ(wb.sheets[2].name(), "Sheet 3");
        EXPECT_TRUE(wb.sheets[2].hidden());
        EXPECT_EQ(wb.sheets[2].rowCount(), 0);
        EXPECT_FALSE(wb.sheets[3].hidden());
    }
}

TEST(WorkbookPackage, FileLengthAndSignature) {
    const QByteArray book = plainBook();
    struct Case {
        const char* what;
        QByteArray bytes;
        const char* code;
    };
    // The limit is 25 MiB, or 26,214,400 bytes: two signature bytes plus 26,214,398 zeros meet it
    // exactly. Inputs that pass the length and signature checks but hold no archive fail later,
    // with the other code. Lengths are passed explicitly where the array is built from raw bytes
    // or filler.
    const Case cases[] = {
        {"3 bytes", QByteArray("PK\x03", 3), "unsupported_or_large_workbook"},
        {"4 bytes without end record", QByteArray("PK\x03\x04", 4), "missing_workbook_part"},
        {"not PK", QByteArray("PX") + book.mid(2), "unsupported_or_large_workbook"},
        {"25 MiB passes the first check", QByteArray("PK") + QByteArray(26'214'398, '\0'), "missing_workbook_part"},
        {"one byte more", QByteArray("PK") + QByteArray(26'214'399, '\0'), "unsupported_or_large_workbook"},
    };
    for (const Case& c : cases) EXPECT_EQ(readCode(c.bytes), c.code) << c.what;
}

TEST(WorkbookPackage, EntryCountAndDeclaredSizesAtTheirBounds) {
    // The argument is the total number of entries. The plain package already has four, so the loop
    // starts there and adds 2044 fillers to reach 2048.
    auto withFillers = [](std::size_t totalEntries) {
        auto entries = plainEntries();
        for (std::size_t i = entries.size(); i < totalEntries; ++i)
            entries.push_back(unusedEntry("xl/f" + std::to_string(i)));
        return buildZip(entries);
    };
    EXPECT_EQ(readCode(withFillers(2048)), "<none>");
    EXPECT_EQ(readCode(withFillers(2049)), "workbook_limits");

    // These entries hold no bytes at all; only their headers claim a size. The limits can
    // therefore be tested without writing megabytes, and the accepted cases show that an entry
    // nobody refers to is not held to its claim.
    auto withDeclared = [](std::vector<std::uint64_t> sizes) {
        auto entries = plainEntries();
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            TestZipEntry e = unusedEntry("xl/media/big" + std::to_string(i));
            e.declaredSize = sizes[i];
            entries.push_back(std::move(e));
        }
        return entries;
    };
    // One entry may declare up to 32 MiB, that is 33,554,432 bytes.
    EXPECT_EQ(readCode(buildZip(withDeclared({33'554'432}))), "<none>");
    EXPECT_EQ(readCode(buildZip(withDeclared({33'554'433}))), "workbook_limits");

    // The real parts count towards the total as well. Their size is measured, so the bound stays
    // exact when the builder's XML changes.
    const std::uint64_t realParts = declaredTotal(plainEntries());
    // The total may reach 100 MiB. Three entries of 32 MiB take 96, which leaves 4 MiB less the
    // real parts. The last entry thus stays far below its own limit, and only the sum can decide
    // the outcome.
    const std::uint64_t rest = 104'857'600 - realParts - 3 * 33'554'432ull;
    EXPECT_EQ(readCode(buildZip(withDeclared({33'554'432, 33'554'432, 33'554'432, rest}))), "<none>");
    EXPECT_EQ(readCode(buildZip(withDeclared({33'554'432, 33'554'432, 33'554'432, rest + 1}))), "workbook_limits");
}

TEST(WorkbookPackage, HostileEntryNamesAndMacros) {
    struct Case {
        std::string name;
        const char* code;
    };
    // Names are refused for a parent step, a drive letter, a backslash or a leading slash. Two
    // dots are refused even inside a file name, as in a..b.png. The macro part is recognised in
    // upper case too.
    const Case cases[] = {
        {"xl/../a.xml", "invalid_workbook_path"},       {"C:a.xml", "invalid_workbook_path"},
        {"xl\\a.xml", "invalid_workbook_path"},         {"/xl/a.xml", "invalid_workbook_path"},
        {"xl/workbook.xml", "invalid_workbook_path"},  // a second entry of that name
        {"xl/vbaProject.bin", "macros_not_supported"},  {"XL/VBAPROJECT.BIN", "macros_not_supported"},
        {"xl/media/a..b.png", "invalid_workbook_path"}, {"xl/media/ok.png", "<none>"},
    };
    for (const Case& c : cases) {
        auto entries = plainEntries();
        // The extra entry is not referenced by the workbook, so these codes show that names are
        // checked for the whole directory and not just for the parts that get read.
        entries.push_back(unusedEntry(c.name, "x"));
        EXPECT_EQ(readCode(buildZip(entries)), c.code) << c.name;
    }
}

TEST(WorkbookPackage, EncryptionCompressionAndCorruptParts) {
    const QByteArray sheet = QByteArray::fromStdString(sheetXml(kCell));
    struct Case {
        const char* what;
        // Each case changes a single entry through the builder's overrides; fields left unset keep
        // telling the truth.
        std::function<void(TestZipEntry&)> tamper;
        const char* code;
    };
    // A flag in the central directory and the same flag in the local header give different codes.
    // The method override changes only the headers, while the data stays deflated. Flipping one
    // bit of the checksum is enough to make it wrong. The four 0xFF bytes open a block of the
    // reserved type 3, which no deflate decoder accepts.
    const Case cases[] = {
        {"encrypted in the central directory", [](TestZipEntry& e) { e.flags = 1; }, "workbook_limits"},
        {"encrypted local header", [](TestZipEntry& e) { e.localFlags = 1; }, "unsupported_workbook_compression"},
        {"unknown method", [](TestZipEntry& e) { e.method = 12; }, "unsupported_workbook_compression"},
        {"local name differs", [](TestZipEntry& e) { e.localName = "xl/worksheets/sheet2.xml"; },
         "unsupported_workbook_compression"},
        {"crc mismatch", [](TestZipEntry& e) { e.crc = crcOf(e.data) ^ 1; }, "corrupt_workbook_part"},
        {"inflates to fewer bytes", [](TestZipEntry& e) { e.declaredSize = e.data.size() + 1; },
         "corrupt_workbook_part"},
        {"inflates past the declared size", [](TestZipEntry& e) { e.declaredSize = e.data.size() - 1; },
         "corrupt_workbook_part"},
        {"stored entry longer than declared",
         [](TestZipEntry& e) {
             // The bytes are written as they are, so the entry holds exactly one byte more than it
             // declares. This covers the path that copies data without inflating it.
             e.deflate = false;
             e.declaredSize = e.data.size() - 1;
         },
         "corrupt_workbook_part"},
        {"raw data shorter than declared", [](TestZipEntry& e) { e.declaredCompressed = 1'000'000; },
         "corrupt_workbook_part"},
        {"malformed deflate stream", [](TestZipEntry& e) { e.raw = QByteArray("\xff\xff\xff\xff", 4); },
         "corrupt_workbook_part"},
        {"stored and intact", [](TestZipEntry& e) { e.deflate = false; }, "<none>"},
    };
    for (const Case& c : cases) {
        // A fresh list for each case, otherwise the tampering of one case would carry over to the
        // next.
        auto entries = plainEntries();
        c.tamper(entryNamed(entries, "xl/worksheets/sheet1.xml"));
        EXPECT_EQ(readCode(buildZip(entries)), c.code) << c.what;
    }
}

TEST(WorkbookPackage, ZipBombStopsAtTheDeclaredSize) {
    // 24 MiB of one repeated cell compress to a few dozen KiB; the entry claims 4 KiB.
    std::string cells;
    // Eleven bytes, repeated until the text reaches 24 MiB. Such repetition is what deflate
    // shrinks best.
    const std::string one = "<c r=\"A1\"/>";
    cells.reserve(24 << 20);
    while (cells.size() < (24u << 20)) cells += one;
    auto entries = plainEntries();
    TestZipEntry& sheet = entryNamed(entries, "xl/worksheets/sheet1.xml");
    sheet.data = QByteArray::fromStdString(sheetXml(cells));
    // 4096 passes every check on declared sizes, so nothing but the count of bytes coming out of
    // the decompressor can reveal the excess.
    sheet.declaredSize = 4096;
    const QByteArray bytes = buildZip(entries);
    // Shows that the compression was extreme and keeps the archive far below the 25 MiB file
    // limit, which could otherwise be the reason for the failure.
    ASSERT_LT(bytes.size(), 1 << 20);
    EXPECT_EQ(readCode(bytes), "corrupt_workbook_part");
}

TEST(WorkbookPackage, DeclarationsAndEncodingInParts) {
    struct Case {
        const char* what;
        std::string part;
        std::string text;
        const char* code;
    };
    // Document type and entity declarations are refused in any letter case, with blanks or a tab
    // after the exclamation mark, and even inside a comment, where XML would ignore them. A CDATA
    // section also begins with an exclamation mark but must pass. Of the broken sequences, C3
    // lacks its continuation byte, C0 AF is an overlong slash and ED A0 80 encodes the surrogate
    // U+D800.
    const Case cases[] = {
        {"doctype", "xl/workbook.xml", "<?xml version=\"1.0\"?><!DOCTYPE workbook><workbook/>",
         "unsupported_xml_declaration"},
        {"lower case with a blank", "xl/worksheets/sheet1.xml", "<! doctype x [ ]><worksheet/>",
         "unsupported_xml_declaration"},
        {"entity inside a comment", "xl/worksheets/sheet1.xml", "<worksheet><!-- <!ENTITY a 'b'> --></worksheet>",
         "unsupported_xml_declaration"},
        {"entity declaration in rels", "xl/_rels/workbook.xml.rels", "<!\tEnTiTy x \"y\"><Relationships/>",
         "unsupported_xml_declaration"},
        {"invalid UTF-8", "xl/worksheets/sheet1.xml",
         "<worksheet><c r=\"A1\" t=\"str\"><v>\xC3\x28</v></c></worksheet>", "invalid_utf8"},
        {"overlong UTF-8", "xl/worksheets/sheet1.xml", "<worksheet>\xC0\xAF</worksheet>", "invalid_utf8"},
        {"UTF-8 surrogate", "xl/worksheets/sheet1.xml", "<worksheet>\xED\xA0\x80</worksheet>", "invalid_utf8"},
        {"undeclared entity", "xl/worksheets/sheet1.xml", "<worksheet>&nbsp;</worksheet>", "invalid_xml"},
        {"unclosed element", "xl/worksheets/sheet1.xml", "<worksheet><sheetData></worksheet>", "invalid_xml"},
        {"two roots", "xl/worksheets/sheet1.xml", "<worksheet/><worksheet/>", "invalid_xml"},
        // The sheets and shared strings are read as they are parsed, yet a fault of the text
        // still comes before that of a cell or a string met earlier.
        {"a bad cell before a fault of the text", "xl/worksheets/sheet1.xml",
         "<worksheet><c r=\"A1\" t=\"b\"><v>2</v></c><c r=\"A2\"></worksheet>", "invalid_xml"},
        {"a bad cell in sound text", "xl/worksheets/sheet1.xml",
         "<worksheet><c r=\"A1\" t=\"b\"><v>2</v></c><c r=\"A2\"/></worksheet>", "invalid_boolean_cell"},
        {"a CDATA section and references are fine", "xl/worksheets/sheet1.xml",
         "<worksheet><c r=\"A1\" t=\"str\"><v><![CDATA[<b>]]>&#x41;&lt;</v></c></worksheet>", "<none>"},
    };
    for (const Case& c : cases) {
        auto entries = plainEntries();
        // Replaces the whole text of the part. The size and checksum are computed later by
        // buildZip, so the archive itself stays intact and the fault lies in the text alone.
        entryNamed(entries, c.part).data = QByteArray::fromStdString(c.text);
        EXPECT_EQ(readCode(buildZip(entries)), c.code) << c.what;
    }
}

TEST(WorkbookPackage, EncodingIsCheckedAtEveryOffset) {
    // A part's bytes are checked in blocks: a broken sequence fails wherever it falls, a
    // sound one passes wherever it falls, straddling two blocks or not.
    const std::string pad(40, 'x');
    // The markup before the text is 32 bytes long, so the sequence begins at byte 32 + k. The 35
    // neighbouring offsets reach every position in a block of up to 32 bytes; with k = 31 a
    // two-byte sequence covers bytes 63 and 64.
    for (std::size_t k = 0; k <= 34; ++k) {
        // Besides the kinds tried above there are a code point beyond U+10FFFF (F4 90 80 80), a
        // three-byte sequence cut after two bytes and a lone continuation byte. The sound ones are
        // two, three and four bytes long.
        for (const auto& [sequence, code] : {std::pair<const char*, const char*>{"\xC3\x28", "invalid_utf8"},
                                             {"\xC0\xAF", "invalid_utf8"},
                                             {"\xED\xA0\x80", "invalid_utf8"},
                                             {"\xF4\x90\x80\x80", "invalid_utf8"},
                                             {"\xE2\x82", "invalid_utf8"},
                                             {"\x80", "invalid_utf8"},
                                             {"\xC3\xA4", "<none>"},
                                             {"\xE2\x82\xAC", "<none>"},
                                             {"\xF0\x9F\x90\xA0", "<none>"}}) {
            auto entries = plainEntries();
            // The padding after the sequence matters: the cut sequence is followed by an x rather
            // than by the end of the text, and the checker still has bytes to go through behind a
            // sound one.
            entryNamed(entries, "xl/worksheets/sheet1.xml").data = QByteArray::fromStdString(
                "<worksheet><c r=\"A1\" t=\"str\"><v>" + pad.substr(0, k) + sequence + pad + "</v></c></worksheet>");
            EXPECT_EQ(readCode(buildZip(entries)), code) << k << ' ' << sequence;
        }
    }
}

TEST(WorkbookPackage, RelationshipTargetsStayInsideXl) {
    struct Case {
        std::string target;
        std::string extra;  // attributes added to the relationship
        const char* code;
    };
    // A target is resolved from the folder xl and must end up inside it. "../xl/..." climbs to the
    // package root and comes back, while "../../xl/..." climbs above the root and is refused.
    // After a leading slash the surplus ".." is dropped instead. %73 is the letter s, and %zz is
    // no escape at all. The missing sheet passes all target checks and fails only when its part is
    // looked up.
    const Case cases[] = {
        {"worksheets/sheet1.xml", "", "<none>"},
        {"/xl/worksheets/sheet1.xml", "", "<none>"},
        {"../xl/worksheets/sheet1.xml", "", "<none>"},
        {"./worksheets/./sheet1.xml", "", "<none>"},
        {"/../xl/worksheets/sheet1.xml", "", "<none>"},
        {"worksheets/%73heet1.xml", "", "<none>"},  // an escaped unreserved letter is the letter
        {"https://example.com/sheet1.xml", "", "invalid_workbook_relationship"},
        {"//example.com/xl/sheet1.xml", "", "invalid_workbook_relationship"},
        {"../../xl/worksheets/sheet1.xml", "", "invalid_workbook_relationship"},
        {"../docProps/app.xml", "", "invalid_workbook_relationship"},
        {"worksheets/sheet1.xml?x=1", "", "invalid_workbook_relationship"},
        {"worksheets/sheet1.xml#top", "", "invalid_workbook_relationship"},
        {"worksheets/%zzsheet1.xml", "", "invalid_uri"},
        {"worksheets/missing.xml", "", "missing_workbook_part"},
    };
    for (const Case& c : cases) {
        auto entries = plainEntries();
        // The part is rewritten with rId1 as its sole relationship, the one the plain workbook's
        // sheet refers to.
        entryNamed(entries, "xl/_rels/workbook.xml.rels").data = QByteArray::fromStdString(
            std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                        "<Relationship Id=\"rId1\" Type=\"") +
            kRelType + "worksheet\" Target=\"" + c.target + "\"" + c.extra + "/></Relationships>");
        EXPECT_EQ(readCode(buildZip(entries)), c.code) << c.target;
    }
}

TEST(WorkbookPackage, RelationshipsThatAreSkipped) {
    // External targets, relationships without target or id, and other types never reach the checks.
    auto entries = plainEntries();
    // Each of the first four relationships would fail if it were checked: web addresses, a target
    // above the package root and a worksheet without a target. Only rId1 at the end leads to the
    // sheet.
    entryNamed(entries, "xl/_rels/workbook.xml.rels").data = QByteArray::fromStdString(
        std::string("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">") +
        "<Relationship Id=\"rId9\" Type=\"" + kRelType +
        "hyperlink\" Target=\"https://example.com/\" TargetMode=\"External\"/>" + "<Relationship Id=\"rId8\" Type=\"" +
        kRelType + "worksheet\" Target=\"https://example.com/\" TargetMode=\"External\"/>" +
        "<Relationship Id=\"rId7\" Type=\"" + kRelType + "theme\" Target=\"../../theme.xml\"/>" +
        "<Relationship Id=\"rId6\" Type=\"" + kRelType + "worksheet\"/>" + "<Relationship Id=\"rId1\" Type=\"" +
        kRelType + "worksheet\" Target=\"worksheets/sheet1.xml\"/></Relationships>");
    EXPECT_EQ(readCode(buildZip(entries)), "<none>");

    // The web address without TargetMode is checked and refused.
    entryNamed(entries, "xl/_rels/workbook.xml.rels").data =
        QByteArray::fromStdString(std::string("<Relationships><Relationship Id=\"rId8\" Type=\"") + kRelType +
                                  "worksheet\" Target=\"https://example.com/\"/></Relationships>");
    // rId1 is gone from this version as well, yet the code names the bad target and not the
    // missing relationship. Targets are thus checked before the sheets are matched to them.
    EXPECT_EQ(readCode(buildZip(entries)), "invalid_workbook_relationship");
}

TEST(WorkbookPackage, RequiredAndOptionalParts) {
    // Removes the part but leaves everything that refers to it, so the package points at something
    // it does not contain.
    auto without = [](const std::string& name) {
        auto entries = plainEntries();
        std::erase_if(entries, [&](const TestZipEntry& e) { return e.name == name; });
        return buildZip(entries);
    };
    EXPECT_EQ(readCode(without("xl/workbook.xml")), "missing_workbook_part");
    EXPECT_EQ(readCode(without("xl/_rels/workbook.xml.rels")), "missing_workbook_part");
    EXPECT_EQ(readCode(without("xl/worksheets/sheet1.xml")), "missing_workbook_part");

    // A relationship that names a shared-strings part the package lacks.
    TestWorkbook book = oneSheet(kCell);
    // This makes the builder write the relationship along with the part. No cell uses a shared
    // string, so the failure shows that a part once named must exist even when nothing needs it.
    book.sharedStrings = std::vector<std::string>{"x"};
    auto entries = xlsxEntries(book);
    std::erase_if(entries, [](const TestZipEntry& e) { return e.name == "xl/sharedStrings.xml"; });
    EXPECT_EQ(readCode(buildZip(entries)), "missing_workbook_part");

    // Without a relationship the conventional parts are still used when present.
    auto plain = xlsxEntries(oneSheet("<c r=\"A1\" t=\"s\" s=\"1\"><v>0</v></c><c r=\"B1\" s=\"1\"><v>0.5</v></c>"));
    // Every text inside the item is joined in document order, the one in rPh included: "Blue", "
    // Hole" with its leading blank, and "ph".
    plain.push_back(
        unusedEntry("xl/sharedStrings.xml",
                    QByteArray::fromStdString("<sst><si><r><t>Blue</t></r><r><t xml:space=\"preserve\"> Hole</t></r>"
                                              "<rPh><t>ph</t></rPh></si></sst>")));
    // Style 1 uses the built-in percent format 10, so the stored 0.5 is read as 50 with the unit
    // %.
    plain.push_back(unusedEntry("xl/styles.xml", QByteArray::fromStdString(stylesXml({}, {0, 10}))));
    const ImportWorkbook wb = readBook(buildZip(plain));
    EXPECT_EQ(wb.sheets[0].cell(0, 0).value(), ImportValue(QStringLiteral("Blue Holeph")));
    EXPECT_EQ(wb.sheets[0].cell(0, 1).value(), ImportValue(50.0));
    EXPECT_EQ(wb.sheets[0].cell(0, 1).unit(), QStringLiteral("%"));

    // No shared strings at all: the list is empty, so any index is out of range.
    EXPECT_EQ(readCode(buildXlsx(oneSheet("<c r=\"A1\" t=\"s\"><v>0</v></c>"))), "invalid_shared_string");
}

TEST(WorkbookPackage, NestedElementsCannotMultiplyTheirTexts) {
    // Fifty nested runs around a long text would copy it fifty times; the texts
    // taken from a part may not outgrow the part.
    const std::string text(10'000, 'x');
    std::string si = "<si>";
    // The inner text lies inside all fifty elements. Taken once for each, it would come to 500,000
    // characters from a part of little more than 10,000 bytes.
    for (int i = 0; i < 50; ++i) si += "<t>";
    si += text;
    for (int i = 0; i < 50; ++i) si += "</t>";
    si += "</si>";
    auto entries = plainEntries();
    entries.push_back(unusedEntry("xl/sharedStrings.xml", QByteArray::fromStdString("<sst>" + si + "</sst>")));
    EXPECT_EQ(readCode(buildZip(entries)), "workbook_limits");

    // The same nesting in an inline string, which is read from the sheet and not from the shared
    // strings; the limit has to hold there too.
    std::string cell = "<c r=\"A1\" t=\"inlineStr\"><is>";
    for (int i = 0; i < 50; ++i) cell += "<t>";
    cell += text;
    for (int i = 0; i < 50; ++i) cell += "</t>";
    EXPECT_EQ(readCode(buildXlsx(oneSheet(cell + "</is></c>"))), "workbook_limits");

    // Nesting deeper than the reader allows is malformed.
    std::string deep;
    // The fifty levels above are refused for the amount of text. Here there is no text, so the
    // depth of 200 is the only thing that can be wrong.
    for (int i = 0; i < 200; ++i) deep += "<x>";
    for (int i = 0; i < 200; ++i) deep += "</x>";
    EXPECT_EQ(readCode(buildXlsx(oneSheet(deep))), "invalid_xml");
}

TEST(WorkbookPackage, SharedStringLimit) {
    // The strings are found by the conventional part name, without a relationship. Each item takes
    // 17 bytes, about 3.4 MB in all, so the size limits stay out of reach and the count alone
    // decides. No cell refers to the list, yet it is counted.
    auto book = [](std::size_t count) {
        std::string sst = "<sst>";
        for (std::size_t i = 0; i < count; ++i) sst += "<si><t>s</t></si>";
        sst += "</sst>";
        auto entries = plainEntries();
        entries.push_back(unusedEntry("xl/sharedStrings.xml", QByteArray::fromStdString(sst)));
        return buildZip(entries);
    };
    EXPECT_EQ(readCode(book(200'000)), "<none>");
    EXPECT_EQ(readCode(book(200'001)), "workbook_limits");
}

TEST(WorkbookPackage, SheetCountSheetRelationshipsAndNoSheets) {
    // A chart sheet's relationship "rIdC", as producers write it beside the worksheets'.
    auto addChartRelationship = [](std::vector<TestZipEntry>& entries) {
        entryNamed(entries, "xl/_rels/workbook.xml.rels")
            .data.replace("</Relationships>",
                          QByteArray::fromStdString(std::string("<Relationship Id=\"rIdC\" Type=\"") + kRelType +
                                                    "chartsheet\" Target=\"charts/c.xml\"/></Relationships>"));
    };
    TestWorkbook many;
    for (int i = 0; i < 64; ++i) many.sheets.push_back({"S" + std::to_string(i), sheetXml(""), ""});
    EXPECT_EQ(readBook(buildXlsx(many)).sheets.size(), 64u);
    // A 65th sheet element fails before its part (which does not exist) is looked for.
    auto entries = xlsxEntries(many);
    QByteArray& workbook = entryNamed(entries, "xl/workbook.xml").data;
    // rId65 has no relationship either, so the limit is also checked before the relationship is
    // looked up.
    workbook.replace("</sheets>", "<sheet name=\"extra\" sheetId=\"65\" r:id=\"rId65\"/></sheets>");
    EXPECT_EQ(readCode(buildZip(entries)), "workbook_limits");

    struct Case {
        const char* what;
        std::string sheets;
        const char* code;
    };
    // Each extra sheet stands beside the valid one. A known relationship of another type is
    // skipped, but an absent or unknown id is an error. The last case accepts an id without the
    // namespace prefix and reuses rId1, so two sheets may share one part.
    const Case cases[] = {
        {"chart sheet", "<sheet name=\"Chart\" sheetId=\"2\" r:id=\"rIdC\"/>", "<none>"},
        {"no relationship id", "<sheet name=\"X\" sheetId=\"2\"/>", "missing_sheet_relationship"},
        {"unknown id", "<sheet name=\"X\" sheetId=\"2\" r:id=\"rId77\"/>", "missing_sheet_relationship"},
        {"plain id attribute", "<sheet name=\"X\" sheetId=\"2\" id=\"rId1\"/>", "<none>"},
    };
    for (const Case& c : cases) {
        auto e = plainEntries();
        QByteArray& wb = entryNamed(e, "xl/workbook.xml").data;
        wb.replace("</sheets>", QByteArray::fromStdString(c.sheets + "</sheets>"));
        addChartRelationship(e);
        EXPECT_EQ(readCode(buildZip(e)), c.code) << c.what;
    }

    auto none = plainEntries();
    // An empty sheet list, although the worksheet part and its relationship are still in the
    // package: only sheets the workbook lists count.
    entryNamed(none, "xl/workbook.xml").data = "<workbook><sheets/></workbook>";
    EXPECT_EQ(readCode(buildZip(none)), "no_worksheets");

    // Chart sheets are passed over: they count neither as sheets read nor towards the limit of 64.
    auto charts = xlsxEntries(many);
    // The chart sheet comes first, which makes 65 sheet elements of which 64 are worksheets. The
    // first sheet read must then be S0, with no gap left for the chart.
    entryNamed(charts, "xl/workbook.xml")
        .data.replace("<sheets>", "<sheets><sheet name=\"Chart\" sheetId=\"99\" r:id=\"rIdC\"/>");
    addChartRelationship(charts);
    const ImportWorkbook read = readBook(buildZip(charts));
    ASSERT_EQ(read.sheets.size(), 64u);
    EXPECT_EQ(read.sheets.front().name(), "S0");
    auto onlyChart = plainEntries();
    entryNamed(onlyChart, "xl/workbook.xml").data =
        QByteArray("<workbook xmlns:r=\"") + kRelNs +
        "\"><sheets><sheet name=\"Chart\" r:id=\"rIdC\"/></sheets></workbook>";
    addChartRelationship(onlyChart);
    EXPECT_EQ(readCode(buildZip(onlyChart)), "no_worksheets");
}

TEST(WorkbookPackage, CellLimitRunsAcrossSheets) {
    // The first two sheets always hold 100,000 cells, so the argument sets the total: 300,000
    // passes and 300,001 does not. The cells are empty but still count.
    auto book = [](int lastSheetCells) {
        TestWorkbook b;
        for (int s = 0; s < 3; ++s) {
            const int count = s == 2 ? lastSheetCells : 100'000;
            std::string cells;
            // Sixteen bytes is the length of the longest cell here, the one for A100000, so the
            // string does not have to grow in the loop.
            cells.reserve(static_cast<std::size_t>(count) * 16);
            for (int r = 1; r <= count; ++r) cells += "<c r=\"A" + std::to_string(r) + "\"/>";
            b.sheets.push_back({"S" + std::to_string(s), sheetXml(cells), ""});
        }
        return buildXlsx(b);
    };
    EXPECT_EQ(readCode(book(100'000)), "<none>");
    EXPECT_EQ(readCode(book(100'001)),
              "workbook_limits");  // A100001 would be out of range too, but the count comes first
}

TEST(WorkbookPackage, DateSystemFlag) {
    for (const char* flag : {"1", "true", "0", "false"}) {
        auto entries = xlsxEntries(oneSheet("<c r=\"A1\" s=\"1\"><v>0</v></c>"));
        entries.push_back(unusedEntry("xl/styles.xml", QByteArray::fromStdString(stylesXml({}, {0, 14}))));
        // The builder writes only date1904="1", so the element is put in by hand to try the other
        // spellings.
        entryNamed(entries, "xl/workbook.xml")
            .data.replace("<sheets>", QByteArray("<workbookPr date1904=\"") + flag + "\"/><sheets>");
        const bool is1904 = std::string(flag) == "1" || std::string(flag) == "true";
        const ImportCell cell = readBook(buildZip(entries)).sheets[0].cell(0, 0);
        // Serial number 0 is the first day of the 1904 system, but the last day of 1899 in the
        // 1900 system. Style 1 has the date format 14, so the number is read as a date.
        EXPECT_EQ(parseImportDate(cell.value()), is1904 ? QDate(1904, 1, 1) : QDate(1899, 12, 31)) << flag;
    }
}

TEST(WorkbookPackage, ZipSixtyFourFieldsAreRead) {
    auto entries = plainEntries();
    // Sizes and offset now sit in the extra field of the directory entry, and the 32-bit fields
    // hold only the marker 0xFFFFFFFF. Taken at face value, those would exceed the limits.
    for (auto& e : entries) e.zip64 = true;
    // The second argument moves the entry count and the directory's position into the ZIP64 end
    // record as well.
    EXPECT_EQ(readCode(buildZip(entries, true)), "<none>");
}

TEST(WorkbookPackage, ReadsInAWorkerAndPassesFailuresThrough) {
    const ImportWorkbook wb = runTask(readWorkbook(plainBook()));
    ASSERT_EQ(wb.sheets.size(), 1u);
    EXPECT_EQ(wb.sheets[0].cell(0, 0).value(), ImportValue(QStringLiteral("Depth")));
    // Two bytes are too short for a workbook. The code must arrive unchanged through the task, as
    // a format error and not as some other exception.
    EXPECT_EQ(failureCode([] { runTask(readWorkbook(QByteArray("PK"))); }), "unsupported_or_large_workbook");
}
