#pragma once
// Column recognition of the spreadsheet import: what a header's words mean,
// which source unit they name, what kind of values a column holds, and the
// proposal of where each column of a table goes.
//
// Everything here is pure except analyzeTable, which runs the analysis in a
// background worker on copies.
#include "core/json.h"
#include "import/workbook_reader.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace thalassix {

// In this order; the names are also the stored form.
enum class ImportValueKind { text, integer, decimal, boolean, date, time };

QString importValueKindName(ImportValueKind kind);
std::optional<ImportValueKind> importValueKindFromName(const QString& name);

enum class ImportConfidence { recognized, inferred, review };

QString importConfidenceName(ImportConfidence confidence);

// The header rules. Exposed for their tests; callers use analyze.
namespace recognition {

struct Meaning {
    QString target;
    QString group;
    ImportValueKind kind = ImportValueKind::text;
    QStringList units;
    friend bool operator==(const Meaning&, const Meaning&) = default;
};

QString normalize(const QString& text);
QString unit(const QString& header);
std::optional<Meaning> meaningBare(const QString& header);
std::optional<Meaning> meaning(const QString& header);

// The value tests of the analysis.
std::optional<double> numeric(const ImportValue& value);
bool integer(const ImportValue& value);
bool boolean(const ImportValue& value);
bool time(const ImportValue& value);
// How a column reads its two-part elapsed texts such as "1:05"; three parts are always
// hours, minutes and seconds.
enum class ElapsedReading { minutesSeconds, hoursMinutes };
// The header's hint decides ("h:mm", "[h]", "(h)", "Std" against "mm:ss", "min:s", "Min"), then
// the unit of the existing field the column goes into (empty for any other target); without
// either, the two-part texts themselves when they agree: all starting below 4 are hours and
// minutes, as no dive lasts under four minutes, all from 4 on minutes and seconds. None when they
// disagree (0:45 beside 45:30): the column cannot be read one way, and is in doubt until its
// source unit says how (elapsedReadingOfUnit).
std::optional<ElapsedReading> elapsedReading(const QString& header, const QString& fieldUnit,
                                             const std::vector<ImportValue>& values);
// The reading a unit of time names: "h" hours and minutes, "min" and "s" minutes and seconds.
std::optional<ElapsedReading> elapsedReadingOfUnit(const QString& unit);
// Whether the value is a two-part elapsed text, the only kind whose reading is in doubt.
bool twoPartElapsed(const ImportValue& value);
// A two-part text that reads as hours and minutes as well as minutes and seconds (it starts
// below 4): the text a column in doubt cannot read without its source unit.
bool eitherWayElapsed(const ImportValue& value);
// An elapsed time written as m:ss, h:mm or h:mm:ss, in seconds: a duration column reads
// a time-of-day cell ("00:45:30") or such a text as a span, not as a clock time.
std::optional<std::int64_t> elapsedSeconds(const ImportValue& value, ElapsedReading reading);
// The seconds in one source unit of time ("s", "min", "h"); none for any other unit.
std::optional<int> secondsPerUnit(const QString& unit);
// Whether a column of this kind and unit holds durations, so that it reads elapsed times.
bool durationColumn(ImportValueKind kind, const QString& unit);
// An elapsed time in the unit of a duration column; none when the value is no elapsed
// time, or when an integer column would not hold it as a whole number.
std::optional<double> elapsedIn(ImportValueKind kind, const QString& unit, const ImportValue& value,
                                ElapsedReading reading);
bool accepts(ImportValueKind kind, const ImportValue& value);
ImportValueKind infer(const std::vector<ImportValue>& values);
bool empty(const ImportCell& cell);
QString display(const ImportValue& value);

}  // namespace recognition

// The name a new custom field of an import gets: "group · name", or the name alone without a group.
QString importFieldName(const QString& group, const QString& name);

struct ExistingImportField {
    QString id;
    QString name;
    std::optional<QString> unit;
    QString group = QStringLiteral("custom");
    ImportValueKind kind = ImportValueKind::text;
};

// The fields that copyWith may replace; an unset one keeps the old value.
struct ImportColumnChanges {
    std::optional<ImportConfidence> confidence = std::nullopt;
    std::optional<QString> group = std::nullopt;
    std::optional<bool> included = std::nullopt;
    std::optional<ImportValueKind> kind = std::nullopt;
    std::optional<QString> name = std::nullopt;
    std::optional<QString> target = std::nullopt;
    std::optional<QString> unit = std::nullopt;
    std::optional<QStringList> warnings = std::nullopt;
};

struct ImportColumnProposal {
    int index = 0;
    QString sourceHeader;
    QString name;
    QString target;
    QString group;
    ImportValueKind kind = ImportValueKind::text;
    QString unit;
    ImportConfidence confidence = ImportConfidence::inferred;
    QStringList reasons;
    QStringList warnings;
    QStringList samples;
    bool included = false;

    // index, sourceHeader, reasons and samples always stay.
    ImportColumnProposal copyWith(const ImportColumnChanges& changes) const;
    // "index", "source_header", "name", "target", "group", "kind", "unit", "included".
    Json toMapping() const;
    friend bool operator==(const ImportColumnProposal&, const ImportColumnProposal&) = default;
};

struct ImportProposal {
    std::vector<ImportColumnProposal> columns;
    // {"format": "Thalassix-import-mapping", "version": 1, "columns": [...]}.
    Json toTemplate() const;
};

class ImportAnalyzer {
public:
    // Fails with FormatError "import_limits" (no header, more than 256 headers
    // or 100,000 rows) or "unmapped_extra_columns"; doubtful columns only warn.
    ImportProposal analyze(const std::vector<ExistingImportField>& existingFields, const QStringList& headers,
                           const std::vector<std::vector<ImportCell>>& rows) const;
};

// analyze of the table's headers and rows in a fresh background worker.
QCoro::Task<ImportProposal> analyzeTable(ImportTable table, std::vector<ExistingImportField> existingFields);

}  // namespace thalassix
