// The core backup: the ten core tables as one "Thalassix" JSON text with the
// checksum of its data, and the restore that checks such a text completely
// before it replaces the tables in one transaction.

#include "core/store.h"
#include "core/json.h"

#include "core/dive_context.h"
#include "core/errors.h"
#include "core/util.h"
#include "core/validation.h"

#include <QDate>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace thalassix {
namespace {

// More columns than any core table has.
constexpr size_t kMaxColumns = 32;

// A version 1 backup predates the dive context table.
std::vector<std::string> tablesOf(int version) {
    std::vector<std::string> tables;
    for (const auto table : DiveStore::kCoreTables)
        if (version >= 2 || table != "dive_context") tables.emplace_back(table);
    return tables;
}

// A value that a column can hold as it stands: none, a text, a 64-bit integer
// or a floating-point number.
bool plainValue(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::string:
    case Json::value_t::number_integer:
    case Json::value_t::number_float:
        return true;
    case Json::value_t::number_unsigned:
        return value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
    default:
        return false;
    }
}

// `data` as the writer lays it out, the text its checksum is taken over. A number
// that the writing form cannot hold (a literal beyond the range of a double) makes the file invalid.
std::string dataTextOf(const Json& data) {
    try {
        return writeJson(data);
    } catch (const DataValidationException&) {
        throw DataValidationException(QStringLiteral("invalid_backup"));
    }
}

// The backup text up to its data: format, version, scope, the instant and the checksum.
std::string backupHead(const std::string& createdAt, const std::string& sha) {
    std::string text = R"({"format":"Thalassix","version":2,"scope":"core-v2","created_at":)";
    text += writeJson(Json(createdAt));
    text += R"(,"sha256":")";
    text += sha;
    text += R"(","data":)";
    return text;
}

// What a column takes from a backup: the type its table declares, and for the
// record timestamps and the flags the form the store writes.
// An `id` is checked on its own, with "invalid_id".
enum class ColumnKind { Id, Text, Integer, Real, Timestamp, Flag };

struct TableShape {
    std::vector<std::string> names;
    std::vector<ColumnKind> kinds;
};

TableShape shapeOf(sql::Database& db, std::string_view table) {
    TableShape shape;
    for (const Json& column : db.query("PRAGMA table_info(" + std::string(table) + ")")) {
        const std::string name = column.at("name").get<std::string>();
        const std::string type = column.at("type").get<std::string>();
        ColumnKind kind = ColumnKind::Text;
        if (name == "id")
            kind = ColumnKind::Id;
        else if (name == "created_at" || name == "updated_at" || name == "deleted_at")
            kind = ColumnKind::Timestamp;
        else if (name == "show_all" || name == "active" || name == "bool_value")
            kind = ColumnKind::Flag;
        else if (type == "INTEGER")
            kind = ColumnKind::Integer;
        else if (type == "REAL")
            kind = ColumnKind::Real;
        shape.names.push_back(name);
        shape.kinds.push_back(kind);
    }
    return shape;
}

// An instant as the store writes it: date, "T", time with up to six fraction digits, "Z";
// a real calendar day and clock time. Read by hand: a restore checks three in every row.
bool isTimestamp(std::string_view t) {
    if (t.size() < 20 || t.size() > 27 || t.back() != 'Z') return false;
    const auto number = [&t](size_t at, size_t length, int& out) {
        out = 0;
        for (size_t i = at; i < at + length; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, fraction = 0;
    if (!number(0, 4, year) || t[4] != '-' || !number(5, 2, month) || t[7] != '-' || !number(8, 2, day) ||
        t[10] != 'T' || !number(11, 2, hour) || t[13] != ':' || !number(14, 2, minute) || t[16] != ':' ||
        !number(17, 2, second))
        return false;
    if (t.size() > 20 && (t[19] != '.' || t.size() < 22 || !number(20, t.size() - 21, fraction))) return false;
    return QDate::isValid(year, month, day) && hour <= 23 && minute <= 59 && second <= 59;
}

// Null is left to the table's NOT NULL constraints.
bool suitsColumn(const Json& value, ColumnKind kind) {
    if (value.is_null()) return true;
    switch (kind) {
    case ColumnKind::Id:
        return true;
    case ColumnKind::Text:
        return value.is_string();
    case ColumnKind::Integer:
        return value.is_number_integer();
    case ColumnKind::Real:
        return value.is_number();
    case ColumnKind::Timestamp:
        return value.is_string() && isTimestamp(value.get_ref<const std::string&>());
    case ColumnKind::Flag:
        return value.is_number_integer() && (value == 0 || value == 1);
    }
    return false;
}

// The index of a row member among the columns; rows written by the backup hold
// their columns in table order, so that place is tried first.
size_t columnIndex(const std::vector<std::string>& columns, size_t position, const std::string& key) {
    if (position < columns.size() && columns[position] == key) return position;
    for (size_t i = 0; i < columns.size(); ++i)
        if (columns[i] == key) return i;
    return columns.size();
}

// The checks of one row before it is inserted, in the order whose code the user
// sees; binds its values to `insert` in the table's column order on the way.
void checkAndBindRow(std::string_view table, const TableShape& shape, const Json& row, sql::Statement& insert) {
    const std::vector<std::string>& columns = shape.names;
    require(row.is_object(), "invalid_backup");
    // Member names are unique, so equal counts and every member a column mean the same set.
    require(row.size() == columns.size(), "invalid_backup");
    // One pass: every member a column, every value plain and of the type its column declares
    // (text never sits in an INTEGER or REAL column); all of it "invalid_backup".
    std::array<size_t, kMaxColumns> indexes{};
    require(columns.size() <= indexes.size(), "invalid_backup");
    size_t position = 0;
    for (const auto& item : row.items()) {
        const size_t index = columnIndex(columns, position, item.key());
        require(index < columns.size() && plainValue(item.value()) && suitsColumn(item.value(), shape.kinds[index]),
                "invalid_backup");
        indexes[position++] = index;
    }
    if (table == "dives")
        validateDive(row);
    else if (table == "cylinders")
        validateCylinder(row);
    else if (table == "dive_context")
        validateDiveContext(row);
    const auto id = row.find("id");
    if (id != row.end()) require(id->is_string() && isValidUuid(id->get_ref<const std::string&>()), "invalid_id");
    position = 0;
    for (const auto& item : row.items()) insert.bind(int(indexes[position++]) + 1, item.value());
}

}  // namespace

std::string DiveStore::backup() { return backupText(true, nowTimestamp()); }

std::string DiveStore::backupAt(const std::string& createdAt) { return backupText(true, createdAt); }

std::string DiveStore::recoveryBackup() { return backupText(false, nowTimestamp()); }

void DiveStore::writeBackupData(bool bounded, const std::function<void(std::string_view)>& write) {
    // Counted first, so a logbook the restore could not take back is refused
    // before its rows are read. The recovery copy takes the logbook as it is.
    if (bounded) {
        for (const auto table : kCoreTables) {
            const Json count = db().scalar("SELECT COUNT(*) FROM " + std::string(table));
            require(count.get<std::int64_t>() <= kMaxBackupRows, "backup_too_large");
        }
    }
    // As the writer lays out the map of every table's rows (in rowid order), written one row at a
    // time: a whole table's rows are never held at once.
    write("{");
    for (std::size_t t = 0; t < kCoreTables.size(); ++t) {
        const std::string table(kCoreTables[t]);
        if (t > 0) write(",");
        write(writeJson(Json(table)));
        write(":[");
        sql::Statement st(db(), "SELECT * FROM " + table + " ORDER BY rowid");
        const int n = st.columnCount();
        // Each member's name as the writer writes it, then each value straight from its column.
        std::vector<std::string> names;
        names.reserve(std::size_t(n));
        for (int i = 0; i < n; ++i) names.push_back(writeJson(Json(st.columnName(i))) + ':');
        std::string row;
        bool first = true;
        while (st.step()) {
            row.clear();
            row += first ? "{" : ",{";
            first = false;
            for (int i = 0; i < n; ++i) {
                if (i > 0) row += ',';
                row += names[std::size_t(i)];
                st.appendColumn(i, row);
            }
            row += '}';
            write(row);
        }
        write("]");
    }
    write("}");
}

std::string DiveStore::backupText(bool bounded, const std::string& createdAt) {
    return transaction([&] {
        std::string dataText;
        writeBackupData(bounded, [&dataText](std::string_view piece) { dataText += piece; });

        // The document in the writing form, with the data text written once.
        std::string text = backupHead(createdAt, sha256Hex(dataText));
        const std::size_t longest = text.size() + dataText.size() + 1 + instantSlack(createdAt);
        require(!bounded || longest <= std::uint64_t(backupLimit_), "backup_too_large");
        text.reserve(text.size() + dataText.size() + 1);
        text += dataText;
        text += '}';
        return text;
    });
}

std::size_t DiveStore::backupSizeAt(const std::string& createdAt) {
    return transaction([&] {
        std::size_t dataSize = 0;
        writeBackupData(true, [&dataSize](std::string_view piece) { dataSize += piece.size(); });
        // The checksum's length is the same for every text.
        const std::size_t size = backupHead(createdAt, std::string(64, '0')).size() + dataSize + 1;
        require(size + instantSlack(createdAt) <= std::uint64_t(backupLimit_), "backup_too_large");
        return size;
    });
}

void DiveStore::restore(std::string_view text) {
    require(text.size() <= std::uint64_t(backupLimit_), "backup_too_large");
    restoreDocument(parseJson(text));
}

void DiveStore::restoreDocument(const Json& document) {
    // Everything up to the checksum runs before anything is written.
    require(document.is_object(), "invalid_backup");
    require(jsonMember(document, "format") == "Thalassix", "unsupported_backup");
    const Json& version = jsonMember(document, "version");
    const Json& scope = jsonMember(document, "scope");
    int v = 0;
    if (version.is_number_integer() && version == 1 && scope == "core-v1") v = 1;
    if (version.is_number_integer() && version == 2 && scope == "core-v2") v = 2;
    require(v != 0, "unsupported_backup");

    const std::vector<std::string> tables = tablesOf(v);
    const Json& data = jsonMember(document, "data");
    require(data.is_object() && data.size() == tables.size(), "invalid_backup");
    for (const auto& table : tables) require(data.contains(table), "invalid_backup");

    const Json& sha = jsonMember(document, "sha256");
    require(sha.is_string() && sha.get_ref<const std::string&>() == sha256Hex(dataTextOf(data)), "checksum_failed");

    transaction([&] { replaceCoreRows(data); });
}

void DiveStore::replaceCoreRows(const Json& data) {
    sql::Database& d = db();
    for (auto it = kCoreTables.rbegin(); it != kCoreTables.rend(); ++it) d.exec("DELETE FROM " + std::string(*it));

    static const Json kNoRows = Json::array();
    for (const auto table : kCoreTables) {
        const auto found = data.find(std::string(table));
        const Json& list = found == data.end() ? kNoRows : *found;  // dive_context of a version 1 backup
        require(list.is_array() && list.size() <= std::uint64_t(kMaxBackupRows), "invalid_backup");
        if (list.empty()) continue;

        // One prepared insert per table, the columns bound in table order; the
        // rows keep their ids, timestamps, revisions and removal marks.
        const TableShape shape = shapeOf(d, table);
        std::string keys, marks;
        for (const auto& name : shape.names) {
            keys += (keys.empty() ? "" : ",") + name;
            marks += marks.empty() ? "?" : ",?";
        }
        sql::Statement insert(d, "INSERT INTO " + std::string(table) + " (" + keys + ") VALUES (" + marks + ")");
        for (const Json& row : list) {
            checkAndBindRow(table, shape, row, insert);
            insert.step();
            insert.reset();
        }
    }

    require(d.query("PRAGMA foreign_key_check").empty(), "invalid_references");
    require(!d.scalar("SELECT id FROM profiles WHERE deleted_at IS NULL LIMIT 1").is_null(), "missing_profile");

    // Custom values as they were stored: each must pass its field's rule and sit
    // in the column of its field's kind.
    sql::Statement values(d,
                          "SELECT v.number_value, v.text_value, v.bool_value, f.kind FROM field_values v "
                          "LEFT JOIN field_definitions f ON f.id=v.field_id ORDER BY v.rowid");
    while (values.step()) {
        const Json number = values.column(0), text = values.column(1), flag = values.column(2);
        const Json definition = {{"kind", values.column(3)}};
        const Json& kind = definition["kind"];
        require(!kind.is_null(), "invalid_references");
        validateFieldValue(definition, !number.is_null() ? number : !text.is_null() ? text : Json(flag == 1));
        const bool suits = kind == "boolean"                        ? !flag.is_null()
                           : kind == "decimal" || kind == "integer" ? !number.is_null()
                                                                    : !text.is_null();
        require(suits, "invalid_field_value");
    }

    for (const Json& row : d.query("SELECT key, value FROM settings ORDER BY rowid")) {
        const Json& key = row.at("key");
        const Json& value = row.at("value");
        require(key.is_string() && value.is_string(), "invalid_setting");
        setting(key.get<std::string>(), value.get<std::string>());
    }
}

}  // namespace thalassix
