#pragma once
// The XLSX workbook reader of the import.
//
// readXlsx treats the file as hostile: every size is bounded before the work it
// guards, archive paths and relationship targets stay inside "xl/", XML with a
// document type or entity declaration is refused, and every part must match its
// declared size and CRC-32. Every failure is a FormatError whose code names the
// cause; there is no partial workbook.

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <optional>
#include <variant>
#include <vector>

namespace thalassix {

// A date and time as the workbook gives it: the wall-clock time (microseconds
// since 1970-01-01 00:00 of that clock), and whether that clock is UTC.
struct ImportDateTime {
    std::int64_t micros = 0;
    bool utc = true;

    QDate date() const;
    friend bool operator==(const ImportDateTime&, const ImportDateTime&) = default;
};

// None, a text, a whole number, a real number, a boolean or a date-time.
using ImportValue = std::variant<std::monostate, QString, std::int64_t, double, bool, ImportDateTime>;

// The text form of a value: texts unchanged, whole numbers in decimal, real
// numbers in their shortest form with at least one decimal ("12.0", "1e+21"),
// booleans as "true"/"false", date-times as "2024-05-01 10:00:00.000" with "Z"
// when UTC; none as the empty text.
QString importValueText(const ImportValue& value);

// Whether a value is anything but a real number that is not finite: a cell whose number
// its format scales past every double (1e307 under 0%) holds an infinite value, which no
// target takes as a number or as text.
bool importValueFinite(const ImportValue& value);

namespace import_detail {
// The issue codes and units that cells carry, each text kept once per process: a
// cell holds one-byte indexes into this table (0 for none) instead of two optional
// texts, which keeps a sheet of 300,000 cells about 20 MB smaller.
std::uint8_t cellTextIndex(const std::optional<QString>& text);
const std::optional<QString>& cellText(std::uint8_t index) noexcept;
}  // namespace import_detail

class ImportCell {
public:
    ImportCell() = default;  // the empty cell
    explicit ImportCell(ImportValue value, bool formulaWithoutValue = false, const std::optional<QString>& issue = {},
                        const std::optional<QString>& unit = {})
        : value_(std::move(value)),
          formulaWithoutValue_(formulaWithoutValue),
          issue_(issue ? import_detail::cellTextIndex(issue) : 0),
          unit_(unit ? import_detail::cellTextIndex(unit) : 0) {}

    static ImportCell formulaOnly() { return ImportCell({}, true); }
    // A value in a unit whose index import_detail::cellTextIndex gave once for all such cells.
    static ImportCell withUnit(ImportValue value, std::uint8_t unitIndex) {
        ImportCell cell(std::move(value));
        cell.unit_ = unitIndex;
        return cell;
    }

    const ImportValue& value() const noexcept { return value_; }
    bool hasValue() const noexcept { return !std::holds_alternative<std::monostate>(value_); }
    bool formulaWithoutValue() const noexcept { return formulaWithoutValue_; }
    const std::optional<QString>& issue() const noexcept { return import_detail::cellText(issue_); }
    const std::optional<QString>& unit() const noexcept { return import_detail::cellText(unit_); }

    // A value that is not the empty text, or a formula without value (blanks count).
    bool isNonEmpty() const;

    // Equal texts share one index, so comparing indexes compares the texts.
    friend bool operator==(const ImportCell&, const ImportCell&) = default;

private:
    ImportValue value_;
    bool formulaWithoutValue_ = false;
    std::uint8_t issue_ = 0;
    std::uint8_t unit_ = 0;
};

// A merged range, zero-based and inclusive.
struct ImportRange {
    int firstRow = 0;
    int firstColumn = 0;
    int lastRow = 0;
    int lastColumn = 0;
    friend bool operator==(const ImportRange&, const ImportRange&) = default;
};

struct ImportTable {
    QString sheetName;
    QStringList headers;
    std::vector<std::vector<ImportCell>> rows;  // each exactly as long as headers
    std::vector<int> rowNumbers;                // one-based source row of each data row
};

class ImportSheet {
public:
    using Row = std::pmr::map<int, ImportCell>;
    using Cells = std::pmr::map<int, Row>;

    ImportSheet() = default;
    // rowCount and columnCount follow from the non-empty cells. `arena`, when given, is
    // the memory that the maps of `cells` were built in; the sheet keeps it alive.
    ImportSheet(QString name, bool hidden, Cells cells, std::vector<ImportRange> merged,
                std::shared_ptr<std::pmr::memory_resource> arena = {});
    // A copy holds its cells in the ordinary heap, never in the arena of the original,
    // which only the reader that filled it allocates from.
    ImportSheet(const ImportSheet& other);
    ImportSheet(ImportSheet&& other) noexcept = default;
    ImportSheet& operator=(const ImportSheet& other);
    ImportSheet& operator=(ImportSheet&& other) noexcept;
    ~ImportSheet() = default;

    const QString& name() const noexcept { return name_; }
    bool hidden() const noexcept { return hidden_; }
    const Cells& cells() const noexcept { return cells_; }
    const std::vector<ImportRange>& merged() const noexcept { return merged_; }
    int rowCount() const noexcept { return rowCount_; }
    int columnCount() const noexcept { return columnCount_; }

    // The cell at a zero-based position, or the empty cell.
    const ImportCell& cell(int row, int column) const;

    // The table under a header band of `headerRows` rows (1 to 8) starting at
    // the zero-based row `headerStart`. Merged ranges fill header cells only.
    // A band outside the sheet throws FormatError("invalid_header_selection").
    ImportTable table(int headerRows, int headerStart) const;

private:
    QString name_;
    bool hidden_ = false;
    std::shared_ptr<std::pmr::memory_resource> arena_;  // outlives cells_, which may live in it
    Cells cells_;
    std::vector<ImportRange> merged_;
    int rowCount_ = 0;
    int columnCount_ = 0;
};

struct ImportWorkbook {
    std::vector<ImportSheet> sheets;  // in workbook order
};

class ImportWorkbookReader {
public:
    ImportWorkbook readXlsx(const QByteArray& bytes) const;
};

// Reads a workbook in a fresh background worker; a failure there reaches the caller unchanged.
QCoro::Task<ImportWorkbook> readWorkbook(QByteArray bytes);

// A date from a date-time (its own year, month and day, no zone conversion) or
// from a text "yyyy-mm-dd" or "d.m.yyyy" (blanks around it allowed) naming a
// day that exists in the years 1 to 9999; none otherwise.
std::optional<QDate> parseImportDate(const ImportValue& value);

}  // namespace thalassix
