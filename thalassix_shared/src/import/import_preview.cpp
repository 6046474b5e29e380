/*
 * Turns a table and its column proposals into a preview: a state for each row, and the plan that
 * commitImport later writes. prepareImport first resolves the included columns into sinks, then
 * chooses or creates the profile, then converts the rows cell by cell with the helpers above it. A
 * problem in the mapping throws out of the whole preview, while a DataValidationException inside a
 * row marks just that row invalid. The plan carries the digest of the snapshot it was built from,
 * which ties it to that state of the logbook.
 */
#include "import/import_preview.h"

#include "core/dive_context.h"
#include "core/errors.h"
#include "core/util.h"
#include "core/validation.h"
#include "import/import_commit.h"

#include <QRegularExpression>
#include <QSet>
#include <cmath>
#include <set>
#include <unordered_set>

namespace thalassix {

namespace {

// What one mapped column writes into.
enum class Sink { field, context, cylinder, date, startTime, measurement, text };

// An included column with its target string already resolved, so the row loop need not parse
// targets. The sink decides which members count: a field sink uses field, a cylinder sink uses
// slot and key, and the remaining ones write to a dive column or context key.
struct MappedColumn {
    int index = 0;
    ImportValueKind kind = ImportValueKind::text;
    QString unit;
    Sink sink = Sink::text;
    std::string key;        // dive column, context key or cylinder column
    Json field;             // the field definition a custom column writes into
    int slot = 0;           // cylinder slot
    bool duration = false;  // a field in a unit of time: it reads elapsed times such as 45:30
    // How its two-part texts read; none while the column is in doubt and names no unit of time.
    std::optional<recognition::ElapsedReading> reading = recognition::ElapsedReading::minutesSeconds;
};

// The rows listed under `key`, read in place; the empty list when the key is absent.
const Json& rowsOf(const Json& snapshot, const char* key) {
    // Static because a reference to it is returned.
    static const Json none = Json::array();
    if (!snapshot.is_object()) return none;
    const auto it = snapshot.find(key);
    return it != snapshot.end() && it->is_array() ? *it : none;
}

// Stands in for a cell beyond the end of a short row; static so that the reference stays valid.
const ImportCell& emptyCell() {
    static const ImportCell cell;
    return cell;
}

// Text, integers, doubles and booleans keep their JSON type, so the number helpers see the value
// as the file gave it. No value becomes null, and whatever else the variant holds becomes its
// text.
Json valueJson(const ImportValue& value) {
    if (const auto* t = std::get_if<QString>(&value)) return toStd(*t);
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (const auto* d = std::get_if<double>(&value)) return *d;
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    return toStd(importValueText(value));
}

// Booleans are refused up front, so a truth cell cannot count as a number.
double number(const ImportValue& value) {
    if (std::holds_alternative<bool>(value)) throw DataValidationException(QStringLiteral("invalid_number"));
    const auto n = optionalNumber(valueJson(value));
    require(n.has_value(), "invalid_number");
    return *n;
}

// A whole floating-point number within the 64-bit range is that whole number exactly, past 2^53 too
// (9007199254740994.0, 1e16).
std::int64_t whole(double x) {
    const auto exact = exactInteger(Json(x));
    require(exact.has_value(), "invalid_integer");
    return *exact;
}

// A cell's whole number as the file gives it: an integer cell as it is, a text digit for digit,
// a floating-point cell as `whole` takes it.
std::int64_t wholeValue(const ImportValue& value) {
    // Runs first for its checks: booleans and non-numbers fail here with invalid_number before an
    // exact path is chosen.
    const double n = number(value);
    if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
    if (std::holds_alternative<double>(value)) return whole(n);
    const auto exact = exactInteger(valueJson(value));
    require(exact.has_value(), "invalid_integer");
    return *exact;
}

// The ISO form begins with the ten characters of yyyy-MM-dd; the cut drops a time part if there is
// one.
std::string date(const ImportValue& value) {
    const auto d = parseImportDate(value);
    require(d.has_value(), "invalid_date");
    return toStd(d->toString(Qt::ISODate).left(10));
}

// Gives a clock time as HH:MM. 9:05 and 09:05:00 both become 09:05, while 24:00 fails, and so does
// 09:05:30, because the result has no place for its seconds.
std::string time(const ImportValue& value) {
    static const QRegularExpression clock(QStringLiteral("\\A(\\d{1,2}):([0-5]\\d)(?::00)?\\z"));
    const auto m = clock.match(importValueText(value).trimmed());
    require(m.hasMatch() && m.captured(1).toInt() <= 23, "invalid_time");
    return toStd(QStringLiteral("%1:%2").arg(m.captured(1).toInt(), 2, 10, QLatin1Char('0')).arg(m.captured(2)));
}

// Trims and ignores case, so " JA " is true. A text outside both word lists, such as "1", throws
// instead of counting as false.
bool boolean(const ImportValue& value) {
    if (const auto* b = std::get_if<bool>(&value)) return *b;
    const QString s = importValueText(value).trimmed().toLower();
    for (const char* yes : {"true", "ja", "yes", "wahr"})
        if (s == QLatin1String(yes)) return true;
    for (const char* no : {"false", "nein", "no", "falsch"})
        if (s == QLatin1String(no)) return false;
    throw DataValidationException(QStringLiteral("invalid_boolean"));
}

// Reads the value strictly as the column's kind. A helper that cannot read it throws, which makes
// the row invalid instead of storing a guess.
Json typed(const ImportValue& value, ImportValueKind kind) {
    switch (kind) {
    case ImportValueKind::text:
        return toStd(importValueText(value));
    case ImportValueKind::integer:
        return wholeValue(value);
    case ImportValueKind::decimal:
        return number(value);
    case ImportValueKind::boolean:
        return boolean(value);
    case ImportValueKind::date:
        return date(value);
    case ImportValueKind::time:
        return time(value);
    }
    return nullptr;
}

Json measurement(const ImportValue& value, const QString& unit, const std::string& column) {
    const double n = number(value);
    require(n >= 0, "invalid_number");
    double factor = 0;
    if (column == "duration_s") {
        factor = unit == QLatin1String("s")     ? 1
                 : unit == QLatin1String("min") ? 60
                 : unit == QLatin1String("h")   ? 3600
                                                : 0;
    } else if (column == "max_depth_m") {
        factor = unit == QLatin1String("m") ? 1 : unit == QLatin1String("ft") ? 0.3048 : 0;
    } else if (column == "start_bar" || column == "end_bar") {
        factor = unit == QLatin1String("bar") ? 1 : unit == QLatin1String("psi") ? 0.0689475729 : 0;
    } else if (column == "volume_l") {
        factor = unit == QLatin1String("l") ? 1 : 0;
    } else if (column == "oxygen_pct" || column == "helium_pct") {
        factor = unit == QLatin1String("%") ? 1 : 0;
    }
    require(factor != 0, "import_unit_required");
    if (column == "duration_s") {
        // Whole numbers of seconds, minutes or hours are multiplied exactly, never through a double.
        const auto exact = std::holds_alternative<double>(value) ? std::nullopt : exactInteger(valueJson(value));
        if (exact) {
            std::int64_t seconds = 0;
            // 45 min gives 2700 s; a product beyond 64 bits fails instead of wrapping round.
            require(!__builtin_mul_overflow(*exact, static_cast<std::int64_t>(factor), &seconds), "invalid_integer");
            return seconds;
        }
    }
    // Durations without an exact whole number come through here too: 12.5 min becomes 750 s, but
    // 0.01 min is 0.6 s and is refused below.
    const double converted = n * factor;
    if (column == "duration_s") {
        // Elapsed-time cells hold fractions of a day, so 13 minutes reads as 779.9999999999999 s:
        // within 1 ms of a whole second it is that second, further off it is not whole.
        const double second = std::round(converted);
        require(std::fabs(converted - second) <= 0.001, "invalid_integer");
        return whole(second);
    }
    return converted;
}

// Maps German and English words to the three stored values. The list is compared as UTF-8 because
// one word contains an umlaut, which a Latin-1 comparison would misread.
std::string waterType(const ImportValue& value) {
    const QString s = importValueText(value).trimmed().toLower();
    auto any = [&](std::initializer_list<const char*> words) {
        for (const char* w : words)
            if (s == QString::fromUtf8(w)) return true;
        return false;
    };
    if (any({"fresh", "freshwater", "süßwasser", "suesswasser"})) return "fresh";
    if (any({"salt", "saltwater", "salzwasser"})) return "salt";
    if (any({"brackish", "brackwasser"})) return "brackish";
    throw DataValidationException(QStringLiteral("import_water_type"));
}

// The identity of a dive for the duplicate test. Dives that differ just in title or notes count as
// the same one, and an absent member equals a null one.
std::string fingerprint(const Json& dive) {
    Json key = Json::array();
    for (const char* column : {"date", "start_time", "site", "duration_s", "max_depth_m"}) {
        const auto it = dive.find(column);
        key.push_back(it == dive.end() ? Json(nullptr) : *it);
    }
    return writeJson(key);
}

// These targets are also the member names of the dive object, so prepareImport uses them as keys
// unchanged.
bool isDiveTarget(const QString& t) {
    for (const char* d : {"date", "start_time", "title", "site", "duration_s", "max_depth_m", "notes"})
        if (t == QLatin1String(d)) return true;
    return false;
}

bool isContextTarget(const QString& t) {
    for (const char* c : {"context.region", "context.water_type", "context.suit_configuration",
                          "context.cylinder_configuration", "context.equipment_configuration", "context.ballast_kg"})
        if (t == QLatin1String(c)) return true;
    return false;
}

// A clock time is stored in a text field, so a time column fits an existing field of kind text.
QString storedKindName(ImportValueKind kind) {
    return kind == ImportValueKind::time ? QStringLiteral("text") : importValueKindName(kind);
}

// Slot 0 is the back gas and higher slots are stages named by their number. Measurements begin as
// null, so one that the row does not give stays distinct from zero.
Json newCylinder(int slot) {
    Json c = Json::object();
    c["label"] = slot == 0 ? std::string("Bottom gas") : "Stage " + std::to_string(slot);
    c["role"] = slot == 0 ? "backgas" : "stage";
    for (const char* key : {"volume_l", "oxygen_pct", "helium_pct", "start_bar", "end_bar"}) c[key] = nullptr;
    return c;
}

// The context before a row fills it. No import target writes ballast_feedback, so it stays
// "unknown".
Json newContext() {
    Json c = Json::object();
    for (const char* key : {"region", "suit_configuration", "cylinder_configuration", "equipment_configuration"})
        c[key] = "";
    c["water_type"] = nullptr;
    c["ballast_grams"] = nullptr;
    c["ballast_feedback"] = "unknown";
    return c;
}

}  // namespace

// Compares names without case or surrounding blanks, and the first match wins. Rows without a text
// name and a text id are passed over.
std::optional<QString> importProfileNamed(const Json& profiles, const QString& name) {
    const QString wanted = name.trimmed();
    if (!profiles.is_array()) return std::nullopt;
    for (const Json& p : profiles) {
        if (!p.is_object()) continue;
        const auto n = p.find("name");
        const auto id = p.find("id");
        if (n == p.end() || !n->is_string() || id == p.end() || !id->is_string()) continue;
        if (toQString(n->get<std::string>()).trimmed().compare(wanted, Qt::CaseInsensitive) == 0)
            return toQString(id->get<std::string>());
    }
    return std::nullopt;
}

// The states that prepareImport writes are ready, duplicate, invalid and missing_date.
int ImportPreview::count(const QString& state) const {
    const std::string wanted = toStd(state);
    int n = 0;
    for (const Json& row : rows)
        if (row.value("state", std::string()) == wanted) ++n;
    return n;
}

// The runtime qualifies whatever its unit is, a new or existing field just when its kind and unit
// make it a duration column, and other targets do not.
bool importReadsElapsed(const ImportColumnProposal& column) {
    if (column.target == QLatin1String("duration_s")) return true;
    const bool field = column.target == QLatin1String("custom") || column.target.startsWith(QLatin1String("existing:"));
    return field && recognition::durationColumn(column.kind, column.unit);
}

// Only an existing field's unit is passed on as a hint. For the runtime or a new field the unit is
// the last resort, so that the texts themselves decide first: a column of 0:45 and 0:50 under a
// neutral header reads as hours and minutes even when its unit is min.
std::optional<recognition::ElapsedReading> importElapsedReading(const ImportColumnProposal& column,
                                                                const QString& header,
                                                                const std::vector<ImportValue>& values) {
    const bool existing = column.target.startsWith(QLatin1String("existing:"));
    const auto reading = recognition::elapsedReading(header, existing ? column.unit : QString(), values);
    // A column whose texts cannot all be read one way reads as the source unit the user gave it.
    return reading ? reading : recognition::elapsedReadingOfUnit(column.unit);
}

// Works on the snapshot alone and stores nothing. The caller should pass the complete current core
// snapshot, because commitImport compares its digest with that of the store and refuses a plan
// built from anything else.
ImportPreview prepareImport(const QString& fileName, const QString& fileSha256, bool importDuplicates,
                            const std::vector<ImportColumnProposal>& columns,
                            const std::optional<QString>& existingProfileId, const QString& profileName,
                            const Json& snapshot, const ImportTable& table) {
    // Checked even when existingProfileId is given, so a non-blank name is needed in either case.
    require(!profileName.trimmed().isEmpty() && profileName.size() <= 150, "name_required");
    require(fileName.size() <= 200 && table.sheetName.size() <= 100, "import_source_name_long");

    std::vector<const ImportColumnProposal*> mapped;
    for (const auto& c : columns)
        if (c.included) mapped.push_back(&c);
    // The row loop takes one date column for granted: dateColumn decides which rows count as
    // having no date.
    require(std::count_if(mapped.begin(), mapped.end(),
                          [](const auto* c) { return c->target == QLatin1String("date"); }) == 1,
            "import_date_mapping");

    // Slots run from 0 to 19 without leading zeros, so cylinder.20.start_bar and
    // cylinder.01.volume_l do not match. The split and toInt further down rely on this shape.
    static const QRegularExpression cylinderTarget(
        QStringLiteral("\\Acylinder\\.(?:[0-9]|1[0-9])\\.(?:volume_l|oxygen_pct|helium_pct|start_bar|end_bar)\\z"));
    const Json& storedFields = rowsOf(snapshot, "fields");
    Json newFields = Json::array();
    QSet<QString> usedTargets;
    QSet<QString> newNames;
    Json profileFields = Json::array();
    std::vector<MappedColumn> plan;
    std::vector<ImportPreview::ElapsedColumn> elapsedReadings;
    std::set<int> slotsWithHelium;
    int dateColumn = 0;
    for (const auto* c : mapped) {
        // The header lookup and the unsigned casts of the index below need this range.
        require(c->index >= 0 && c->index < table.headers.size(), "invalid_import_mapping");
        // Several columns may have the target custom, as each creates a field of its own; their
        // names are checked for uniqueness instead.
        if (c->target != QLatin1String("custom")) {
            require(!usedTargets.contains(c->target), "import_duplicate_target");
            usedTargets.insert(c->target);
        }
        MappedColumn m;
        m.index = c->index;
        m.kind = c->kind;
        m.unit = c->unit;
        const std::string target = toStd(c->target);
        if (c->target.startsWith(QLatin1String("existing:"))) {
            const std::string id = toStd(c->target.mid(9));
            const Json* found = nullptr;
            for (const Json& f : storedFields)
                if (f.is_object() && f.value("id", Json()) == id) found = &f;
            // Kind and unit must equal the stored ones because plain numbers go into a field
            // unconverted: a column in ft must not fill a field in m.
            require(found && found->value("unit", Json()) == toStd(c->unit) &&
                        found->value("kind", Json()) == toStd(storedKindName(c->kind)),
                    "import_existing_incompatible");
            m.sink = Sink::field;
            m.field = *found;
        } else if (c->target == QLatin1String("custom")) {
            const QString name = c->name.trimmed();
            require(!name.isEmpty() && c->name.size() <= 150 && c->group.size() <= 80 && c->unit.size() <= 50,
                    "invalid_import_mapping");
            // Group and name are compared together and without case, so the same name may occur in
            // two groups.
            const QString fieldName = importFieldName(c->group, name);
            require(!newNames.contains(fieldName.toLower()), "import_duplicate_name");
            newNames.insert(fieldName.toLower());
            Json field = Json::object();
            // The id is given now, so that the plan's values and profile_fields can refer to the
            // field before it is stored.
            field["id"] = newUuid();
            field["name"] = toStd(fieldName);
            field["kind"] = toStd(storedKindName(c->kind));
            field["unit"] = toStd(c->unit);
            field["active"] = 1;
            newFields.push_back(field);
            m.sink = Sink::field;
            m.field = std::move(field);
        } else if (isDiveTarget(c->target)) {
            m.key = target;
            if (target == "date") {
                m.sink = Sink::date;
                dateColumn = c->index;
            } else if (target == "start_time") {
                m.sink = Sink::startTime;
            } else if (target == "duration_s" || target == "max_depth_m") {
                m.sink = Sink::measurement;
            } else {
                m.sink = Sink::text;
            }
        } else if (isContextTarget(c->target)) {
            m.sink = Sink::context;
            m.key = target.substr(8);
        } else {
            require(cylinderTarget.match(c->target).hasMatch(), "invalid_import_mapping");
            const QStringList parts = c->target.split(QLatin1Char('.'));
            m.sink = Sink::cylinder;
            m.slot = parts[1].toInt();
            m.key = toStd(parts[2]);
            if (m.key == "helium_pct") slotsWithHelium.insert(m.slot);
        }
        if (m.sink == Sink::field) {
            m.duration = recognition::durationColumn(m.kind, m.unit);
            const Json& id = m.field.at("id");
            if (std::find(profileFields.begin(), profileFields.end(), id) == profileFields.end())
                profileFields.push_back(id);
        }
        if (importReadsElapsed(*c)) {
            // The whole column decides how its two-part texts read, as the analysis did.
            std::vector<ImportValue> values;
            for (const auto& row : table.rows)
                if (std::size_t(c->index) < row.size() && row[c->index].hasValue())
                    values.push_back(row[c->index].value());
            m.reading = importElapsedReading(*c, table.headers[c->index].trimmed(), values);
            // The reading is reported just for columns that hold a two-part text, since it makes
            // no difference to three-part texts or plain numbers.
            if (m.reading && std::any_of(values.begin(), values.end(), recognition::twoPartElapsed))
                elapsedReadings.push_back({c->name, *m.reading});
        }
        plan.push_back(std::move(m));
    }

    // Stays null when a stored profile is used; commitImport then finds the row by profile_id.
    Json profile = nullptr;
    std::string profileId;
    // An explicit id wins over the name. A matching name reuses the stored profile, and a new one
    // is planned only when neither gives an id.
    const auto chosenProfile =
        existingProfileId ? existingProfileId : importProfileNamed(rowsOf(snapshot, "profiles"), profileName);
    if (chosenProfile) {
        profileId = toStd(*chosenProfile);
        bool found = false;
        for (const Json& p : rowsOf(snapshot, "profiles"))
            if (p.is_object() && p.value("id", Json()) == profileId) found = true;
        require(found, "missing_profile");
    } else {
        profileId = newUuid();
        profile = Json::object();
        profile["id"] = profileId;
        profile["name"] = toStd(profileName.trimmed());
        profile["show_all"] = 0;
    }

    std::unordered_set<std::string> known;
    for (const Json& d : rowsOf(snapshot, "dives"))
        if (d.is_object()) known.insert(fingerprint(d));

    Json mappingForm = Json::array();
    // Excluded columns are part of the digest too, so switching one off changes it.
    for (const auto& c : columns) mappingForm.push_back(c.toMapping());
    const std::string mappingDigest = sha256Hex(writeJson(mappingForm));

    ImportPreview preview;
    preview.elapsedReadings = std::move(elapsedReadings);
    QSet<QString> warningSet;
    // Collects each distinct issue once for the whole table, also from rows that turn out invalid
    // later.
    auto noteIssue = [&](const ImportCell& cell) {
        if (cell.issue() && !warningSet.contains(*cell.issue())) {
            warningSet.insert(*cell.issue());
            preview.cellWarnings << *cell.issue();
        }
    };
    Json dives = Json::array();
    Json provenance = Json::object();
    provenance["type"] = "xlsx";
    provenance["version"] = 1;
    provenance["file"] = toStd(fileName);
    provenance["sha256"] = toStd(fileSha256);
    provenance["sheet"] = toStd(table.sheetName);
    // The provenance object is shared by the rows; this member is replaced before each dive's
    // source is written.
    provenance["row"] = 0;
    provenance["mapping"] = mappingDigest;

    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const auto& cells = table.rows[r];
        const int rowNumber = r < table.rowNumbers.size() ? table.rowNumbers[r] : int(r) + 1;
        auto cellAt = [&](int index) -> const ImportCell& {
            return std::size_t(index) < cells.size() ? cells[std::size_t(index)] : emptyCell();
        };
        Json entry = Json::object();
        entry["row"] = rowNumber;

        const ImportCell& dateCell = cellAt(dateColumn);
        // A formula without a stored value is not a missing date: the row goes on, and the formula
        // check below makes it invalid. A row that truly has no date stops here, so its other
        // cells are not judged.
        if (!dateCell.formulaWithoutValue() &&
            (!dateCell.hasValue() || importValueText(dateCell.value()).trimmed().isEmpty())) {
            entry["state"] = "missing_date";
            entry["message"] = "import_missing_date";
            preview.rows.push_back(std::move(entry));
            continue;
        }

        try {
            Json dive = Json::object();
            dive["date"] = "";
            dive["start_time"] = nullptr;
            dive["timezone"] = nullptr;
            dive["title"] = "";
            dive["site"] = "";
            dive["duration_s"] = nullptr;
            dive["max_depth_m"] = nullptr;
            dive["notes"] = "";
            dive["status"] = "completed";
            dive["profile_id"] = profileId;
            provenance["row"] = rowNumber;
            dive["source"] = writeJson(provenance);
            // Counts the bytes of the written form, so names within the character limits above can
            // still be too long once encoded.
            require(dive["source"].get_ref<const std::string&>().size() <= 1000, "import_source_name_long");

            std::vector<std::pair<int, Json>> cylinders;  // by slot, in the order first filled
            Json values = Json::object();
            Json context = newContext();
            // A dive gets a context only if one of its context cells has a value; otherwise the
            // plan holds null and the context is not validated.
            bool contextTouched = false;

            for (const auto& m : plan) {
                const ImportCell& cell = cellAt(m.index);
                // Must come before the blank test, or a formula without a result could pass as an
                // empty cell and its value would be lost unnoticed.
                require(!cell.formulaWithoutValue(), "import_formula_missing");
                noteIssue(cell);
                if (!cell.hasValue() || importValueText(cell.value()).trimmed().isEmpty()) continue;
                // A unit that the cell itself carries must match the column's: 30 ft in a column
                // in m fails instead of being stored as 30 m.
                require(!cell.unit() || m.unit.isEmpty() || *cell.unit() == m.unit, "import_cell_unit_mismatch");
                const ImportValue& value = cell.value();
                require(importValueFinite(value), "invalid_number");
                // Without a reading, 0:45 could be minutes or hours and makes the row invalid.
                // 45:30 can only be minutes and seconds, so it passes and uses the fallback below.
                require(m.reading || !recognition::eitherWayElapsed(value), "import_duration_ambiguous");
                const auto reading = m.reading.value_or(recognition::ElapsedReading::minutesSeconds);
                switch (m.sink) {
                case Sink::field: {
                    // An elapsed text is expressed in the column's unit: 1:30 read as hours and
                    // minutes gives 90 in a min column. Without an elapsed result, typed reads the
                    // value as usual.
                    const auto elapsed =
                        m.duration ? recognition::elapsedIn(m.kind, m.unit, value, reading) : std::nullopt;
                    const Json given = !elapsed                             ? typed(value, m.kind)
                                       : m.kind == ImportValueKind::integer ? Json(whole(*elapsed))
                                                                            : Json(*elapsed);
                    values[m.field.at("id").get<std::string>()] = validateFieldValue(m.field, given);
                    break;
                }
                case Sink::context:
                    contextTouched = true;
                    if (m.key == "ballast_kg") {
                        require(m.unit == QLatin1String("kg") || m.unit == QLatin1String("g"), "import_ballast_unit");
                        // Ballast is kept in grams. Kilograms go through their own conversion,
                        // while a column in g must hold whole numbers.
                        if (m.unit == QLatin1String("kg")) {
                            const auto grams = ballastGramsFromKg(valueJson(value));
                            context["ballast_grams"] = grams ? Json(*grams) : Json(nullptr);
                        } else {
                            context["ballast_grams"] = wholeValue(value);
                        }
                    } else if (m.key == "water_type") {
                        context["water_type"] = waterType(value);
                    } else {
                        context[m.key] = toStd(importValueText(value).trimmed());
                    }
                    break;
                case Sink::cylinder: {
                    // A cylinder comes into being with its first filled cell, so a slot whose
                    // cells are all blank in this row adds none.
                    auto it = std::find_if(cylinders.begin(), cylinders.end(),
                                           [&](const auto& c) { return c.first == m.slot; });
                    if (it == cylinders.end()) {
                        cylinders.emplace_back(m.slot, newCylinder(m.slot));
                        it = std::prev(cylinders.end());
                    }
                    it->second[m.key] = measurement(value, m.unit, m.key);
                    break;
                }
                case Sink::date:
                    dive["date"] = date(value);
                    break;
                case Sink::startTime:
                    dive["start_time"] = time(value);
                    break;
                case Sink::measurement:
                    // The runtime as an elapsed time (45:30, 1:05:00, or a time-of-day cell) is a
                    // span of seconds, whatever unit the column's plain numbers are in.
                    if (const auto seconds =
                            m.key == "duration_s" ? recognition::elapsedSeconds(value, reading) : std::nullopt)
                        dive[m.key] = measurement(ImportValue(*seconds), QStringLiteral("s"), m.key);
                    else
                        dive[m.key] = measurement(value, m.unit, m.key);
                    break;
                case Sink::text:
                    dive[m.key] = toStd(importValueText(value));
                    break;
                }
            }

            // A log that gives only the oxygen share means no helium.
            bool heliumAssumed = false;
            for (auto& [slot, cylinder] : cylinders) {
                // With oxygen at 32 and no helium column for the slot, helium becomes 0. If a
                // helium column is mapped but blank here, it stays null, because the log does
                // record helium.
                if (slotsWithHelium.count(slot) || cylinder["oxygen_pct"].is_null()) continue;
                cylinder["helium_pct"] = 0.0;
                heliumAssumed = true;
            }

            // The checks see the finished row, with the assumed helium filled in. The notice comes
            // after them, so an invalid row does not raise it.
            validateDive(dive);
            if (contextTouched) validateDiveContext(context);
            for (const auto& [slot, cylinder] : cylinders) validateCylinder(cylinder);
            if (heliumAssumed && !preview.notices.contains(QLatin1String("import_helium_assumed")))
                preview.notices << QStringLiteral("import_helium_assumed");

            // insert tests and registers in one step, so a second identical row in the same table
            // is a duplicate as well. Invalid rows never get here and cannot make a later row a
            // duplicate.
            const bool duplicate = !known.insert(fingerprint(dive)).second;
            // With importDuplicates the row becomes ready and enters the plan, but keeps its
            // duplicate flag and message.
            const bool ready = !duplicate || importDuplicates;
            entry["state"] = ready ? "ready" : "duplicate";
            // Copied now, because the dive is moved into the plan below.
            entry["date"] = dive["date"];
            entry["site"] = dive["site"];
            entry["duplicate"] = duplicate;
            entry["message"] = duplicate ? "import_possible_duplicate" : "";
            if (ready) {
                Json cylinderList = Json::array();
                for (auto& [slot, cylinder] : cylinders) cylinderList.push_back(std::move(cylinder));
                Json planned = Json::object();
                planned["dive"] = std::move(dive);
                planned["cylinders"] = std::move(cylinderList);
                planned["values"] = std::move(values);
                planned["context"] = contextTouched ? std::move(context) : Json(nullptr);
                dives.push_back(std::move(planned));
            }
        } catch (const DataValidationException& e) {
            // Adding the dive to the plan is the last step of the try block, so nothing of a
            // failed row reaches it.
            entry["state"] = "invalid";
            entry["message"] = toStd(e.code());
        }
        preview.rows.push_back(std::move(entry));
    }

    // A copy for display, taken before the list is moved into the plan.
    preview.newFields = newFields;
    preview.plan = Json::object();
    preview.plan["snapshot_digest"] = importSnapshotDigest(snapshot);
    preview.plan["fields"] = std::move(newFields);
    preview.plan["profile"] = std::move(profile);
    preview.plan["profile_id"] = profileId;
    preview.plan["profile_fields"] = std::move(profileFields);
    preview.plan["dives"] = std::move(dives);
    return preview;
}

}  // namespace thalassix
