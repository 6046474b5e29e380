// Feeds arbitrary bytes to the workbook reader: every input must end in a
// workbook or a format error, never in a crash, a read outside a buffer or an
// unbounded allocation. The normal tests replay the seed corpus through
// workbookReaderOneInput (they define THX_FUZZ_REPLAY).

#include "core/errors.h"
#include "import/workbook_reader.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

namespace thxfuzz {

inline int workbookReaderOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    try {
        const thalassix::ImportWorkbook workbook = thalassix::ImportWorkbookReader().readXlsx(bytes);
        for (const thalassix::ImportSheet& sheet : workbook.sheets) {
            for (int rows = 1; rows <= 2 && rows <= sheet.rowCount(); ++rows) sheet.table(rows, 0);
        }
    } catch (const thalassix::FormatError&) {}
    return 0;
}

}  // namespace thxfuzz

#ifndef THX_FUZZ_REPLAY
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return thxfuzz::workbookReaderOneInput(data, size);
}
#endif
