#pragma once
// The import preview: one table and the user's column mapping turned into the
// complete plan of what the import writes, a status entry per data row, the
// custom fields it creates and the reading issues met in the cells. Writes
// nothing; the plan is what commitImport takes.
#include "core/json.h"
#include "import/column_recognition.h"
#include "import/workbook_reader.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace thalassix {

struct ImportPreview {
    // "snapshot_digest", "fields", "profile", "profile_id", "profile_fields", "dives".
    Json plan;
    // One status entry per data row, in table order: "missing_date", "invalid", "ready" or "duplicate".
    Json rows = Json::array();
    // The same list as the plan's "fields".
    Json newFields = Json::array();
    // Distinct issue codes of the cells read, in the order first met.
    QStringList cellWarnings;
    // What the preview assumed for the whole import, each code once:
    // "import_helium_assumed" when a cylinder slot without a helium column took helium 0.
    QStringList notices;
    // How each duration column with two-part texts such as "1:05" read them, in column order.
    struct ElapsedColumn {
        QString column;
        recognition::ElapsedReading reading;
    };
    std::vector<ElapsedColumn> elapsedReadings;

    // The number of row entries in that state.
    int count(const QString& state) const;
};

// The id of the first of `profiles` (rows of the snapshot's active profiles) whose name, trimmed, equals
// `name` trimmed, letter case aside; none when there is none. An import that would create a profile
// of that name imports into this one instead, so each import of a season's sheet goes to the same one.
std::optional<QString> importProfileNamed(const Json& profiles, const QString& name);

// Whether the mapped column reads elapsed times such as "1:05": the dive's duration, or a custom
// field (new or existing) in a unit of time.
bool importReadsElapsed(const ImportColumnProposal& column);
// How such a column reads its two-part texts, decided from the whole column's `values` under the
// table's `header` as the preview reads them; none while they cannot all be read one way and the
// column names no unit of time. The mapping card shows what the preview will do.
std::optional<recognition::ElapsedReading> importElapsedReading(const ImportColumnProposal& column,
                                                                const QString& header,
                                                                const std::vector<ImportValue>& values);

// Fails as a whole with a DataValidationException when the mapping or the
// profile choice is unusable; a problem in one row only marks that row.
// `existingProfileId` is none for a new profile named `profileName`, unless a stored profile has that
// name (importProfileNamed).
ImportPreview prepareImport(const QString& fileName, const QString& fileSha256, bool importDuplicates,
                            const std::vector<ImportColumnProposal>& columns,
                            const std::optional<QString>& existingProfileId, const QString& profileName,
                            const Json& snapshot, const ImportTable& table);

}  // namespace thalassix
