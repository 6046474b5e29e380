// The core backup: the ten core tables as one "Thalassix" JSON text with the
// checksum of its data, and the restore that checks such a text completely
// before it replaces the tables in one transaction.

#include "core/store.h"
#include "core/json.h"

#include "core/backup_ledger.h"

#include "core/dive_context.h"
#include "core/errors.h"
#include "core/revision.h"
#include "core/util.h"
#include "core/validation.h"

#include <QDate>

#include <array>
#include <exception>
#include <optional>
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
enum class ColumnKind { Id, Text, Integer, Real, Timestamp, Flag, Revision };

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
        else if (name == "revision")
            kind = ColumnKind::Revision;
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
    case ColumnKind::Revision:
        return isRevision(value);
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

std::string DiveStore::backup() { return backupAt(nowTimestamp()); }

std::string DiveStore::recoveryBackup() {
    std::string text;
    TextSink sink(text);
    writeBackup(sink, false, nowTimestamp());
    return text;
}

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

void DiveStore::writeBackup(BackupSink& out, bool bounded, const std::string& createdAt) {
    transaction([&] {
        // The document in the writing form, written once: the head with room for the checksum,
        // then the data, hashed as it is written, then the checksum in its place.
        const std::size_t start = out.size();
        out.append(backupHead(createdAt, std::string(64, '0')));
        const std::size_t sha = out.size() - std::string_view(R"(","data":)").size() - 64;
        Sha256 hash;
        writeBackupData(bounded, [&out, &hash](std::string_view piece) {
            out.append(piece);
            hash.add(piece);
        });
        out.append("}");
        const std::size_t longest = out.size() - start + instantSlack(createdAt);
        require(!bounded || longest <= std::uint64_t(backupLimit_), "backup_too_large");
        out.overwrite(sha, hash.hex());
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
    transaction([&] {
        StreamedRestore restore(*this);
        restore.finishCore(restore.read(text), false);
        // A text within the bound: the core the export writes of it fits the bound too.
        noteBackupFits();
    });
}

namespace {

// The SHA-256 and length of a writing form handed on in pieces.
class HashingPieces final : public JsonPieces {
public:
    void write(std::string_view piece) override {
        hash_.add(piece);
        bytes_ += piece.size();
    }
    StreamedRestore::Digest digest() { return {hash_.hex(), bytes_}; }

private:
    Sha256 hash_;
    std::size_t bytes_ = 0;
};

// The index of a core table, or none.
std::optional<std::size_t> coreTableIndex(std::string_view name) {
    for (std::size_t i = 0; i < DiveStore::kCoreTables.size(); ++i)
        if (DiveStore::kCoreTables[i] == name) return i;
    return std::nullopt;
}

}  // namespace

// What a core backup, or a full backup around one, may hold. The top level and "data" each come in
// two forms (a core backup's, a full backup's): the first member only one form has decides.
struct BackupShapes {
    static constexpr std::uint32_t kCore = 1, kFull = 2;

    BackupShapes(sql::Database& db, const JsonShape* wallet, const JsonShape* places) {
        plain.code = "invalid_backup";
        unsupported.code = "unsupported_backup";
        for (std::size_t t = 0; t < DiveStore::kCoreTables.size(); ++t) {
            const std::string name(DiveStore::kCoreTables[t]);
            JsonShape& row = rows[t];
            row.kind = JsonShape::Kind::Object;
            row.code = "invalid_backup";
            for (const std::string& column : shapeOf(db, name).names) row.members.push_back({column, &plain});
            JsonShape& table = tables[t];
            table.kind = JsonShape::Kind::Array;
            table.element = &row;
            table.most = std::size_t(DiveStore::kMaxBackupRows);
            table.code = "invalid_backup";
            coreData.members.push_back({name, &table});
            data.members.push_back({name, &table, kCore});
        }
        coreData.kind = JsonShape::Kind::Object;
        coreData.code = "invalid_backup";
        core.kind = JsonShape::Kind::Object;
        core.code = "invalid_backup";
        core.members = {{"format", &plain},     {"version", &plain}, {"scope", &plain},
                        {"created_at", &plain}, {"sha256", &plain},  {"data", &coreData}};
        data.kind = JsonShape::Kind::Object;
        data.code = "invalid_backup";
        data.members.push_back({"core", wallet ? &core : &unsupported, kFull});
        data.members.push_back({"wallet", wallet ? wallet : &unsupported, kFull});
        data.members.push_back({"places", places ? places : &unsupported, kFull});
        document.kind = JsonShape::Kind::Object;
        document.code = "invalid_backup";
        document.members = {
            {"format", &plain},     {"version", &plain}, {"scope", &plain, kCore}, {"owner_id", &plain, kFull},
            {"created_at", &plain}, {"sha256", &plain},  {"data", &data}};
    }

    JsonShape plain, unsupported;
    std::array<JsonShape, DiveStore::kCoreTables.size()> rows, tables;
    JsonShape coreData, core, data, document;
};

struct StreamedRestore::State {
    State(DiveStore& s, const JsonShape* wallet, const JsonShape* places) : store(s), shapes(s.db(), wallet, places) {}

    DiveStore& store;
    BackupShapes shapes;
    HashingPieces data, core, coreData;
    std::optional<Digest> dataDigest, coreDigest, coreDataDigest;

    // Where the core rows are: under "data" of a core backup, or under "data"."core"."data" of a
    // full one; fixed by the first core table the text holds.
    std::optional<std::size_t> rowsDepth;

    // The tables are filled in table order. A table the text holds out of that order waits in
    // memory until every table before it is in, its rows in their writing form one after the other
    // (a parsed row of a few bytes takes tens); the one whose turn it is goes in as it is read.
    static constexpr std::size_t kTables = DiveStore::kCoreTables.size();
    std::size_t next = 0;
    std::array<bool, kTables> complete{};
    std::array<bool, kTables> oversized{};
    std::array<std::int64_t, kTables> counts{};
    struct Waiting {
        std::string text;
        std::vector<std::uint32_t> ends;
    };
    std::array<Waiting, kTables> waiting;
    bool emptied = false;

    // The first failure in table order; rows after it are read (for the checksum) and dropped.
    std::exception_ptr failure;

    struct Insert {
        TableShape shape;
        std::unique_ptr<sql::Statement> statement;
    };
    std::optional<Insert> insert;
    std::size_t insertTable = kTables;

    // Empties the ten tables (children first), once, before the first row goes in. The backup
    // ledger counts the restored logbook at the commit, at once instead of row by row.
    void empty() {
        if (emptied) return;
        emptied = true;
        backup_ledger::pause(store.db());
        for (auto it = DiveStore::kCoreTables.rbegin(); it != DiveStore::kCoreTables.rend(); ++it)
            store.db().exec("DELETE FROM " + std::string(*it));
    }

    void fail(std::exception_ptr what) {
        if (!failure) failure = std::move(what);
        insert.reset();
    }

    // One row of the table whose turn it is.
    void put(std::size_t table, const Json& row) {
        if (failure) return;
        try {
            empty();
            require(++counts[table] <= DiveStore::kMaxBackupRows, "invalid_backup");
            if (insertTable != table || !insert) {
                // One prepared insert per table, the columns bound in table order; the rows keep
                // their ids, timestamps, revisions and removal marks.
                sql::Database& d = store.db();
                const std::string name(DiveStore::kCoreTables[table]);
                Insert made{shapeOf(d, name), nullptr};
                std::string keys, marks;
                for (const auto& column : made.shape.names) {
                    keys += (keys.empty() ? "" : ",") + column;
                    marks += marks.empty() ? "?" : ",?";
                }
                made.statement = std::make_unique<sql::Statement>(
                    d, "INSERT INTO " + name + " (" + keys + ") VALUES (" + marks + ")");
                insert = std::move(made);
                insertTable = table;
            }
            checkAndBindRow(DiveStore::kCoreTables[table], insert->shape, row, *insert->statement);
            insert->statement->step();
            insert->statement->reset();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    // The table whose turn it was is complete: the tables waiting behind it follow.
    void advance() {
        ++next;
        while (next < kTables && complete[next]) {
            takeWaiting(next);
            ++next;
        }
    }

    void takeWaiting(std::size_t table) {
        if (oversized[table]) fail(std::make_exception_ptr(DataValidationException(QStringLiteral("invalid_backup"))));
        Waiting held = std::move(waiting[table]);
        waiting[table] = Waiting();
        std::size_t begin = 0;
        for (const std::uint32_t end : held.ends) {
            if (failure) break;
            put(table, parseJson(std::string_view(held.text).substr(begin, end - begin)));
            begin = end;
        }
    }
};

StreamedRestore::StreamedRestore(DiveStore& store, const JsonShape* wallet, const JsonShape* places)
    : state_(std::make_unique<State>(store, wallet, places)) {}

StreamedRestore::~StreamedRestore() = default;

Json StreamedRestore::read(std::string_view text) {
    State& s = *state_;
    Json document = parseJsonStreamed(text, *this, s.shapes.document);
    s.dataDigest = s.data.digest();
    s.coreDigest = s.core.digest();
    s.coreDataDigest = s.coreData.digest();
    return document;
}

const StreamedRestore::Digest& StreamedRestore::data() const { return *state_->dataDigest; }
const StreamedRestore::Digest& StreamedRestore::core() const { return *state_->coreDigest; }
const StreamedRestore::Digest& StreamedRestore::coreData() const { return *state_->coreDataDigest; }

namespace {

// The core table of an array at `path`: "data".<table> (depth 2) or "data"."core"."data".<table> (depth 4).
std::optional<std::size_t> tableAt(const std::vector<std::string>& path, std::optional<std::size_t>& rowsDepth) {
    const bool top = path.size() == 2 && path[0] == "data";
    const bool nested = path.size() == 4 && path[0] == "data" && path[1] == "core" && path[2] == "data";
    if (!top && !nested) return std::nullopt;
    if (rowsDepth && *rowsDepth != path.size()) return std::nullopt;
    const auto table = coreTableIndex(path.back());
    if (table && !rowsDepth) rowsDepth = path.size();
    return table;
}

}  // namespace

bool StreamedRestore::streamsElements(const std::vector<std::string>& path) {
    return tableAt(path, state_->rowsDepth).has_value();
}

void StreamedRestore::element(const std::vector<std::string>& arrayPath, Json&& value) {
    State& s = *state_;
    const std::size_t table = *coreTableIndex(arrayPath.back());
    if (table == s.next) {
        s.put(table, value);
    } else if (!s.oversized[table] && !s.failure) {
        // Counted here, so that an oversized table never fills memory while it waits.
        State::Waiting& waiting = s.waiting[table];
        if (std::int64_t(waiting.ends.size()) >= DiveStore::kMaxBackupRows) {
            s.oversized[table] = true;
            waiting = State::Waiting();
        } else {
            appendJson(waiting.text, value);
            waiting.ends.push_back(std::uint32_t(waiting.text.size()));
        }
    }
}

void StreamedRestore::closed(const std::vector<std::string>& arrayPath) {
    State& s = *state_;
    const std::size_t table = *coreTableIndex(arrayPath.back());
    s.complete[table] = true;
    if (table == s.next) s.advance();
}

JsonPieces* StreamedRestore::writerOf(const std::vector<std::string>& path) {
    State& s = *state_;
    if (path.size() == 1 && path[0] == "data") return &s.data;
    if (path.size() == 2 && path[0] == "data" && path[1] == "core") return &s.core;
    if (path.size() == 3 && path[0] == "data" && path[1] == "core" && path[2] == "data") return &s.coreData;
    return nullptr;
}

void StreamedRestore::finishCore(const Json& document, bool nested) {
    State& s = *state_;
    // The checks of the document come before what the rows met.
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
    // The rows read belong to this document only when they stood where its tables are.
    const std::size_t depth = nested ? 4 : 2;
    require(!s.rowsDepth || *s.rowsDepth == depth, "invalid_backup");

    const Digest& written = nested ? coreData() : this->data();
    const Json& sha = jsonMember(document, "sha256");
    require(sha.is_string() && sha.get_ref<const std::string&>() == written.sha256, "checksum_failed");

    // The tables still to come in table order: those the text held out of order, and those it
    // held as something other than a list (a version 1 backup has no dive context: none).
    s.empty();
    while (s.next < State::kTables && !s.failure) {
        const auto found = data.find(std::string(DiveStore::kCoreTables[s.next]));
        if (found != data.end() && !found->is_array())
            s.fail(std::make_exception_ptr(DataValidationException(QStringLiteral("invalid_backup"))));
        s.takeWaiting(s.next);
        ++s.next;
    }
    if (s.failure) std::rethrow_exception(s.failure);

    sql::Database& d = s.store.db();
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
        s.store.setting(key.get<std::string>(), value.get<std::string>());
    }
}

}  // namespace thalassix
