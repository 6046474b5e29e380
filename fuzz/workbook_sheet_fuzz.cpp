// Feeds arbitrary bytes to the workbook reader as the text of one part of an
// otherwise sound package (with the right sizes and CRC-32), so the XML reader,
// the cell typing, the number formats, the relationships and the merged ranges
// see the mutations that the archive checks would stop first. The first byte
// picks the part. The normal tests replay the seed corpus through
// workbookSheetOneInput (they define THX_FUZZ_REPLAY).

#include "core/errors.h"
#include "import/workbook_reader.h"

#include "../thalassix_shared/tests/import/xlsx_builder.h"

#include <cstddef>
#include <cstdint>

namespace thxfuzz {

inline int workbookSheetOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    using namespace thxtest;
    static const char* parts[] = {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml", "xl/styles.xml",
                                  "xl/workbook.xml", "xl/_rels/workbook.xml.rels"};
    TestWorkbook book;
    book.sheets.push_back({"Log", sheetXml("<c r=\"A1\" t=\"s\"><v>0</v></c>"), ""});
    book.sharedStrings = std::vector<std::string>{"Date", "Depth"};
    book.styles = stylesXml({{164, "[h]:mm"}, {165, "dd.mm.yyyy"}}, {0, 14, 20, 164, 10, 165, 46});
    std::vector<TestZipEntry> entries = xlsxEntries(book);
    entryNamed(entries, parts[data[0] % 5]).data =
        QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    try {
        const thalassix::ImportWorkbook workbook = thalassix::ImportWorkbookReader().readXlsx(buildZip(entries));
        for (const thalassix::ImportSheet& sheet : workbook.sheets) {
            for (int rows = 1; rows <= 2 && rows <= sheet.rowCount(); ++rows) sheet.table(rows, 0);
            for (const auto& [row, columns] : sheet.cells())
                for (const auto& [column, cell] : columns) {
                    thalassix::importValueText(cell.value());
                    thalassix::parseImportDate(cell.value());
                }
        }
    } catch (const thalassix::FormatError&) {}
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::workbookSheetOneInput(data, size);
}
#endif
