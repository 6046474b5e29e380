// The core backup: the ten core tables as one "Thalassix" JSON text with the
// checksum of its data, and the restore that checks such a text completely
// before it replaces the tables in one transaction.

#include "core/store.h"

#include "core/dive_context.h"
#include "core/errors.h"
#include "core/util.h"
#include "core/validation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace thalassix {
namespace {

const Json& memberOf(const Json& object, const char* key) {
    static const Json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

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
    case Json::value_t::number_float: return true;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() <= std::uint64_t(INT64_MAX);
    default: return false;
    }
}

// The checksum of `data` as the writer lays it out. A number that the writing
// form cannot hold (a literal beyond the range of a double) makes the file invalid.
std::string checksumOf(const Json& data) {
    std::string text;
    try {
        text = writeJson(data);
    } catch (const DataValidationException&) {
        throw DataValidationException(QStringLiteral("invalid_backup"));
    }
    return sha256Hex(text);
}

// The checks of one row before it is inserted, in the order whose code the user
// sees; binds its values to `insert` in the table's column order on the way.
void checkAndBindRow(std::string_view table, const std::vector<std::string>& columns, const Json& row,
                     sql::Statement& insert) {
    require(row.is_object(), "invalid_backup");
    // Member names are unique, so equal counts and every member a column mean the same set.
    require(row.size() == columns.size(), "invalid_backup");
    size_t position = 0;
    for (const auto& item : row.items()) {
        // Rows written by the backup hold their columns in table order: try that place first.
        size_t index = position < columns.size() && columns[position] == item.key() ? position : columns.size();
        for (size_t i = 0; index == columns.size() && i < columns.size(); ++i)
            if (columns[i] == item.key()) index = i;
        require(index < columns.size(), "invalid_backup");
        ++position;
    }
    for (const auto& item : row.items()) require(plainValue(item.value()), "invalid_backup");
    if (table == "dives") validateDive(row);
    else if (table == "cylinders") validateCylinder(row);
    else if (table == "dive_context") validateDiveContext(row);
    const auto id = row.find("id");
    if (id != row.end()) require(id->is_string() && isValidUuid(id->get_ref<const std::string&>()), "invalid_id");
    position = 0;
    for (const auto& item : row.items()) {
        size_t index = position < columns.size() && columns[position] == item.key() ? position : columns.size();
        for (size_t i = 0; index == columns.size() && i < columns.size(); ++i)
            if (columns[i] == item.key()) index = i;
        insert.bind(int(index) + 1, item.value());
        ++position;
    }
}

}  // namespace

std::string DiveStore::backup() {
    return transaction([&] {
        // Counted first, so a logbook the restore could not take back is refused
        // before its rows are read.
        for (const auto table : kCoreTables) {
            const Json count = db().scalar("SELECT COUNT(*) FROM " + std::string(table));
            require(count.get<std::int64_t>() <= kMaxBackupRows, "backup_too_large");
        }
        // Reserved up front: growing an object copies the lists already in it.
        Json data(Json::value_t::object);
        data.get_ref<Json::object_t&>().reserve(kCoreTables.size());
        for (const auto table : kCoreTables) data[std::string(table)] = rows(table);
        const std::string dataText = writeJson(data);
        data = Json();

        // The document in the writing form, with the data text written once.
        std::string text = R"({"format":"Thalassix","version":2,"scope":"core-v2","created_at":)";
        text += writeJson(Json(nowTimestamp()));
        text += R"(,"sha256":")";
        text += sha256Hex(dataText);
        text += R"(","data":)";
        require(text.size() + dataText.size() + 1 <= std::uint64_t(kMaxBackupBytes), "backup_too_large");
        text.reserve(text.size() + dataText.size() + 1);
        text += dataText;
        text += '}';
        return text;
    });
}

void DiveStore::restore(std::string_view text) {
    // Everything up to the checksum runs before anything is written.
    require(text.size() <= std::uint64_t(kMaxBackupBytes), "backup_too_large");
    const Json document = parseJson(text);
    require(document.is_object(), "invalid_backup");
    require(memberOf(document, "format") == "Thalassix", "unsupported_backup");
    const Json& version = memberOf(document, "version");
    const Json& scope = memberOf(document, "scope");
    int v = 0;
    if (version.is_number_integer() && version == 1 && scope == "core-v1") v = 1;
    if (version.is_number_integer() && version == 2 && scope == "core-v2") v = 2;
    require(v != 0, "unsupported_backup");

    const std::vector<std::string> tables = tablesOf(v);
    const Json& data = memberOf(document, "data");
    require(data.is_object() && data.size() == tables.size(), "invalid_backup");
    for (const auto& table : tables) require(data.contains(table), "invalid_backup");

    const Json& sha = memberOf(document, "sha256");
    require(sha.is_string() && sha.get_ref<const std::string&>() == checksumOf(data), "checksum_failed");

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
        const auto& names = columns(table);
        std::string keys, marks;
        for (const auto& name : names) {
            keys += (keys.empty() ? "" : ",") + name;
            marks += marks.empty() ? "?" : ",?";
        }
        sql::Statement insert(d, "INSERT INTO " + std::string(table) + " (" + keys + ") VALUES (" + marks + ")");
        for (const Json& row : list) {
            checkAndBindRow(table, names, row, insert);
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
        const bool suits = kind == "boolean"                       ? !flag.is_null()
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
