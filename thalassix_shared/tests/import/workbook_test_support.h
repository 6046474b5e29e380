#pragma once
// Shared helpers of the workbook tests.

#include "core/errors.h"
#include "import/workbook_reader.h"
#include "xlsx_builder.h"

#include <QString>

#include <exception>

namespace thxtest {

// The format-error code that `f` fails with, "<none>" when it succeeds, or a
// marker for any other kind of failure.
template <typename F>
QString failureCode(F&& f) {
    try {
        f();
        return QStringLiteral("<none>");
    } catch (const thalassix::FormatError& e) {
        return e.code();
    } catch (const std::exception& e) {
        return QStringLiteral("<other: %1>").arg(QString::fromUtf8(e.what()));
    }
}

inline thalassix::ImportWorkbook readBook(const QByteArray& bytes) {
    return thalassix::ImportWorkbookReader().readXlsx(bytes);
}

inline QString readCode(const QByteArray& bytes) {
    return failureCode([&] { readBook(bytes); });
}

// A package with one sheet made of these cells.
inline TestWorkbook oneSheet(const std::string& cells, const std::string& after = "") {
    TestWorkbook book;
    book.sheets.push_back({"Dives", sheetXml(cells, after), ""});
    return book;
}

}  // namespace thxtest
