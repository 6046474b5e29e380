#include "sync_endpoints.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

namespace thxservice {

using thalassix::Json;

namespace {

constexpr int kProtocol = 3;
constexpr int kPageLimit = 100;
const QString kChangesCursorPrefix = QStringLiteral("v1:");

constexpr std::array<const char*, 7> kEntityTypes = {"field_definition", "equipment",     "profile", "dive",
                                                     "certification",    "personal_site", "dive_map"};

bool isEntityType(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& name = value.get_ref<const std::string&>();
    return std::any_of(kEntityTypes.begin(), kEntityTypes.end(), [&](const char* known) { return name == known; });
}

bool isText(const Json& operation, const char* key) {
    const auto it = operation.find(key);
    return it != operation.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

Json result(const std::string& operationId, const char* status) {
    return Json{{"operation_id", operationId}, {"status", status}};
}

// Whether a push's text holds more than `limit` operations, told by one pass over its bytes that
// stops as soon as the count is passed: a huge push is refused for the price of its first
// operations, not of its whole tree. Only the member "operations" of the top object is counted
// (strings are skipped with their escapes); a text this pass cannot follow is left to the reader.
bool moreOperationsThan(std::string_view text, std::size_t limit) {
    int depth = 0;
    bool inString = false;
    bool nameNext = false;  // at depth 1: the next string names a member
    std::size_t nameStart = 0;
    std::string_view name;  // of the member at depth 1 whose value comes next
    bool counting = false;  // inside the operations array
    bool valueNext = false;
    std::size_t operations = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
                if (depth == 1 && nameNext) {
                    name = text.substr(nameStart, i - nameStart);
                    nameNext = false;
                }
            }
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (counting && depth == 2 && valueNext && c != ']' && c != ',') {
            if (++operations > limit) return true;
            valueNext = false;
        }
        switch (c) {
        case '"':
            inString = true;
            nameStart = i + 1;
            break;
        case '{':
        case '[':
            ++depth;
            if (depth == 1) nameNext = c == '{';
            if (depth == 2 && c == '[' && name == "operations") {
                counting = true;
                valueNext = true;
            }
            break;
        case '}':
        case ']':
            if (depth == 2) counting = false;
            --depth;
            break;
        case ',':
            if (depth == 1) nameNext = true;
            if (depth == 2 && counting) valueNext = true;
            break;
        default:
            break;
        }
    }
    return false;
}

const char* const kSyncSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_accounts (
    user_id TEXT PRIMARY KEY,
    sequence INTEGER NOT NULL DEFAULT 0,
    writes INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sync_records (
    user_id TEXT NOT NULL,
    entity_type TEXT NOT NULL,
    object_id TEXT NOT NULL,
    revision INTEGER NOT NULL,
    sequence INTEGER NOT NULL,
    deleted INTEGER NOT NULL,
    payload TEXT NOT NULL,
    record_bytes INTEGER,
    PRIMARY KEY (user_id, entity_type, object_id)
);
CREATE TABLE IF NOT EXISTS sync_push_results (
    user_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    answer TEXT NOT NULL,
    PRIMARY KEY (user_id, operation_id)
);
CREATE INDEX IF NOT EXISTS sync_push_results_by_device ON sync_push_results(user_id, device_id);
CREATE INDEX IF NOT EXISTS sync_push_results_by_user ON sync_push_results(user_id);
)sql";

// A page's records in sequence order with their sizes, read from the index alone.
const char* const kRecordIndex = R"sql(
DROP INDEX IF EXISTS sync_records_by_sequence;
CREATE INDEX IF NOT EXISTS sync_records_by_size ON sync_records(user_id, sequence, record_bytes);
)sql";

const std::string kPageHead = R"({"protocol_version":3,"changes":[)";
// The longest end a page can have: the cursor of the largest sequence, and "false".
const std::string kPageTailBound = R"(],"next_cursor":"v1:18446744073709551615","has_more":false})";

// A record in a page: this head, the stored payload, and "}".
std::string recordHead(const Json& entityType, const Json& objectId, std::int64_t revision, std::int64_t sequence,
                       bool deleted) {
    return R"({"entity_type":)" + thalassix::writeJson(entityType) + R"(,"object_id":)" +
           thalassix::writeJson(objectId) + R"(,"revision":)" + std::to_string(revision) + R"(,"sequence":)" +
           std::to_string(sequence) + R"(,"deleted":)" + (deleted ? "true" : "false") + R"(,"payload":)";
}

std::int64_t recordBytes(const Json& entityType, const Json& objectId, std::int64_t revision, std::int64_t sequence,
                         bool deleted, std::int64_t payloadBytes) {
    return std::int64_t(recordHead(entityType, objectId, revision, sequence, deleted).size()) + payloadBytes + 1;
}

// The attachment ids that a certification's payload holds: none when the record is deleted, else
// those of its attachments that are not removed.
std::set<std::string> heldAttachments(const Json& payload, bool deleted) {
    std::set<std::string> ids;
    if (deleted || !payload.is_object()) return ids;
    if (!thalassix::jsonMember(thalassix::jsonMember(payload, "row"), "deleted_at").is_null()) return ids;
    const Json& attachments = thalassix::jsonMember(payload, "attachments");
    if (!attachments.is_array()) return ids;
    for (const Json& attachment : attachments) {
        const Json& id = thalassix::jsonMember(attachment, "id");
        if (id.is_string() && thalassix::jsonMember(attachment, "deleted_at").is_null())
            ids.insert(id.get<std::string>());
    }
    return ids;
}

// Thrown inside a push's transaction when its answer finds no room: the push is rolled back whole.
struct NoRoom {};

constexpr const char* kRecordColumns = "entity_type, object_id, revision, sequence, deleted, payload";

// A stored row (in the order of kRecordColumns) as a sync record.
Json recordOf(const Json& row) {
    return Json{{"entity_type", row["entity_type"]},
                {"object_id", row["object_id"]},
                {"revision", row["revision"]},
                {"sequence", row["sequence"]},
                {"deleted", row["deleted"].get<std::int64_t>() != 0},
                {"payload", thalassix::parseJson(row["payload"].get<std::string>())}};
}

}  // namespace

SyncEndpoints::SyncEndpoints(LocalService& service) : service_(service), db_(service.database()) {
    db_.exec(kSyncSchema);
    sizeRecords();
    db_.exec(kRecordIndex);
    // Commits on disk no longer hold back what a pull hands out.
    service_.onSynced([this] {
        const std::uint64_t synced = service_.syncedCommits();
        for (auto it = unsynced_.begin(); it != unsynced_.end();) {
            while (!it->second.empty() && it->second.front().first <= synced) it->second.pop_front();
            it = it->second.empty() ? unsynced_.erase(it) : std::next(it);
        }
    });
    constexpr auto kSignedIn = LocalService::Access::SignedIn;
    service_.route(
        "POST", kPushPath, [this](const HttpRequest& request, LocalService&) { return push(request); },
        LocalService::kAnyBody, kSignedIn);
    service_.route(
        "GET", kPullPath, [this](const HttpRequest& request, LocalService&) { return pull(request); },
        LocalService::kSmallBody, kSignedIn);
    service_.route(
        "GET", kLimitsPath, [this](const HttpRequest& request, LocalService&) { return walletLimits(request); },
        LocalService::kSmallBody, kSignedIn);
}

void SyncEndpoints::sizeRecords() {
    // Every record written by this version has its size: only a state of earlier versions is read
    // whole, once, together with the new column.
    for (const Json& column : db_.query("PRAGMA table_info(sync_records)"))
        if (column["name"] == Json("record_bytes")) return;
    service_.write([&] {
        db_.exec("ALTER TABLE sync_records ADD COLUMN record_bytes INTEGER");
        const Json rows = db_.query(
            "SELECT rowid AS row, entity_type, object_id, revision, sequence, deleted, "
            "length(CAST(payload AS BLOB)) AS bytes FROM sync_records WHERE record_bytes IS NULL");
        for (const Json& row : rows)
            db_.execute(
                "UPDATE sync_records SET record_bytes = ? WHERE rowid = ?",
                Json::array({recordBytes(row["entity_type"], row["object_id"], row["revision"].get<std::int64_t>(),
                                         row["sequence"].get<std::int64_t>(), row["deleted"].get<std::int64_t>() != 0,
                                         row["bytes"].get<std::int64_t>()),
                             row["row"]}));
    });
}

void SyncEndpoints::putRecord(const std::string& user, const Json& entityType, const Json& objectId,
                              std::int64_t revision, std::int64_t sequence, bool deleted, const std::string& payload) {
    db_.execute(
        "INSERT OR REPLACE INTO sync_records (user_id, entity_type, object_id, revision, sequence, deleted, "
        "payload, record_bytes) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        Json::array({user, entityType, objectId, revision, sequence, deleted ? 1 : 0, payload,
                     recordBytes(entityType, objectId, revision, sequence, deleted, std::int64_t(payload.size()))}));
}

std::set<std::string> SyncEndpoints::liveAttachments(const std::string& userId) const {
    std::set<std::string> ids;
    for (const Json& row : db_.query(
             "SELECT payload FROM sync_records WHERE user_id = ? AND entity_type = 'certification' AND deleted = 0",
             Json::array({userId}))) {
        const std::set<std::string> held =
            heldAttachments(thalassix::parseJson(row["payload"].get<std::string>()), false);
        ids.insert(held.begin(), held.end());
    }
    return ids;
}

std::set<std::string> SyncEndpoints::namedAttachments(const std::string& userId) const {
    std::set<std::string> ids;
    for (const Json& row :
         db_.query("SELECT payload FROM sync_records WHERE user_id = ? AND entity_type = 'certification'",
                   Json::array({userId}))) {
        const Json payload = thalassix::parseJson(row["payload"].get<std::string>());
        const Json& attachments = thalassix::jsonMember(payload, "attachments");
        if (!attachments.is_array()) continue;
        for (const Json& attachment : attachments)
            if (const Json& id = thalassix::jsonMember(attachment, "id"); id.is_string())
                ids.insert(id.get<std::string>());
    }
    return ids;
}

std::vector<std::string> SyncEndpoints::certificationAccounts() const {
    std::vector<std::string> users;
    for (const Json& row : db_.query("SELECT DISTINCT user_id FROM sync_records WHERE entity_type = 'certification'"))
        users.push_back(row["user_id"].get<std::string>());
    return users;
}

QString SyncEndpoints::cursorAt(std::int64_t sequence) { return kChangesCursorPrefix + QString::number(sequence); }

void SyncEndpoints::invalidCursorNext(int times) {
    service_.failNext(kPullPath, LocalService::error(400, QStringLiteral("invalid_cursor")), times);
}

void SyncEndpoints::failNext(const QString& path, int times) {
    service_.failNext(path, LocalService::error(500, QStringLiteral("internal_error")), times);
}

void SyncEndpoints::loadState(const Json& state) {
    if (!state.is_object()) return;
    service_.write([&] {
        for (auto it = state.begin(); it != state.end(); ++it) {
            if (!it->is_object()) continue;
            const std::string user = it.key();
            const Json sequence = it->value("sequence", Json(0));
            const Json writes = it->value("writes", Json(0));
            db_.execute("INSERT OR REPLACE INTO sync_accounts (user_id, sequence, writes) VALUES (?, ?, ?)",
                        Json::array({user, sequence.is_number_integer() ? sequence : Json(0),
                                     writes.is_number_integer() ? writes : Json(0)}));
            for (const Json& record : it->value("objects", Json::array())) {
                if (!record.is_object() || !record.value("entity_type", Json()).is_string() ||
                    !record.value("object_id", Json()).is_string() ||
                    !record.value("revision", Json()).is_number_integer() ||
                    !record.value("sequence", Json()).is_number_integer())
                    continue;
                putRecord(user, record["entity_type"], record["object_id"], record["revision"].get<std::int64_t>(),
                          record["sequence"].get<std::int64_t>(), record.value("deleted", Json(false)) == Json(true),
                          thalassix::writeJson(record.value("payload", Json())));
            }
            const Json results = it->value("results", Json::object());
            if (!results.is_object()) continue;
            for (auto r = results.begin(); r != results.end(); ++r) keepResult(user, std::string(), r.key(), r.value());
        }
    });
}

Json SyncEndpoints::writeRecord(const QString& userId, const std::string& entityType, const std::string& objectId,
                                const Json& payload, bool deleted) {
    const Written written = service_.write(
        [&] { return store(userId.toStdString(), entityType, objectId, thalassix::writeJson(payload), deleted); });
    return Json{{"entity_type", entityType},    {"object_id", objectId}, {"revision", written.revision},
                {"sequence", written.sequence}, {"deleted", deleted},    {"payload", payload}};
}

Json SyncEndpoints::records(const QString& userId) const {
    Json list = Json::array();
    for (const Json& row :
         db_.query(std::string("SELECT ") + kRecordColumns + " FROM sync_records WHERE user_id = ? ORDER BY sequence",
                   Json::array({userId.toStdString()})))
        list.push_back(recordOf(row));
    return list;
}

std::optional<Json> SyncEndpoints::stored(const std::string& user, const std::string& entityType,
                                          const std::string& objectId) const {
    const auto row = db_.queryOne(std::string("SELECT ") + kRecordColumns +
                                      " FROM sync_records WHERE user_id = ? AND entity_type = ? AND object_id = ?",
                                  Json::array({user, entityType, objectId}));
    if (!row) return std::nullopt;
    return recordOf(*row);
}

std::optional<Json> SyncEndpoints::record(const QString& userId, const std::string& entityType,
                                          const std::string& objectId) const {
    return stored(userId.toStdString(), entityType, objectId);
}

int SyncEndpoints::writes(const QString& userId) const {
    const Json writes =
        db_.scalar("SELECT writes FROM sync_accounts WHERE user_id = ?", Json::array({userId.toStdString()}));
    return writes.is_number_integer() ? writes.get<int>() : 0;
}

std::int64_t SyncEndpoints::sequence(const QString& userId) const {
    const Json sequence =
        db_.scalar("SELECT sequence FROM sync_accounts WHERE user_id = ?", Json::array({userId.toStdString()}));
    return sequence.is_number_integer() ? sequence.get<std::int64_t>() : 0;
}

int SyncEndpoints::results(const QString& userId) const {
    return int(
        db_.scalar("SELECT COUNT(*) FROM sync_push_results WHERE user_id = ?", Json::array({userId.toStdString()}))
            .get<std::int64_t>());
}

SyncEndpoints::Written SyncEndpoints::store(const std::string& user, const std::string& entityType,
                                            const std::string& objectId, const std::string& payload, bool deleted) {
    db_.execute(
        "INSERT INTO sync_accounts (user_id, sequence) VALUES (?, 1) "
        "ON CONFLICT(user_id) DO UPDATE SET sequence = sequence + 1",
        Json::array({user}));
    const std::int64_t sequence =
        db_.scalar("SELECT sequence FROM sync_accounts WHERE user_id = ?", Json::array({user})).get<std::int64_t>();
    const Json current =
        db_.scalar("SELECT revision FROM sync_records WHERE user_id = ? AND entity_type = ? AND object_id = ?",
                   Json::array({user, entityType, objectId}));
    const std::int64_t revision = current.is_number_integer() ? current.get<std::int64_t>() + 1 : 1;
    putRecord(user, Json(entityType), Json(objectId), revision, sequence, deleted, payload);
    return Written{revision, sequence};
}

void SyncEndpoints::keepResult(const std::string& user, const std::string& device, const std::string& operationId,
                               const Json& answer) {
    db_.execute(
        "INSERT OR REPLACE INTO sync_push_results (user_id, operation_id, device_id, answer) "
        "VALUES (?, ?, ?, ?)",
        Json::array({user, operationId, device, thalassix::writeJson(answer)}));
}

// A push read into plain data, or the refusal it gets before anything is written. Made in a
// worker for a large body: it touches nothing of the service.
struct SyncEndpoints::ReadPush {
    std::optional<std::pair<int, QString>> refusal;
    Json body;
    std::string device;
    std::vector<std::string> payloads;  // each operation's payload in the writing form ("" when it has none)
};

SyncEndpoints::ReadPush SyncEndpoints::readPush(const QByteArray& text) {
    ReadPush read;
    auto refuse = [&read](int status, const char* code) {
        read.refusal = std::make_pair(status, QString::fromLatin1(code));
        return read;
    };
    try {
        read.body = thalassix::parseJson(text);
    } catch (...) {
        return refuse(400, "invalid_json");
    }
    if (!read.body.is_object()) return refuse(400, "invalid_json");
    if (thalassix::jsonMember(read.body, "protocol_version") != Json(kProtocol))
        return refuse(400, "unsupported_protocol");
    const Json& operations = thalassix::jsonMember(read.body, "operations");
    // More operations than a batch holds come from no client of this service.
    if (!operations.is_array() || operations.size() > std::size_t(kMaxOperations))
        return refuse(400, "invalid_payload");
    // Without an operation id there is no result to give: the batch is refused before anything is written.
    for (const Json& operation : operations)
        if (!operation.is_object() || !isText(operation, "operation_id")) return refuse(400, "invalid_payload");
    const Json& device = thalassix::jsonMember(read.body, "device_id");
    read.device = device.is_string() ? device.get<std::string>() : std::string();
    for (const Json& operation : operations) {
        const Json& payload = thalassix::jsonMember(operation, "payload");
        read.payloads.push_back(payload.is_object() ? thalassix::writeJson(payload) : std::string());
    }
    return read;
}

HttpResponse SyncEndpoints::push(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    // More operations than a batch holds come from no client of this service: refused before the
    // body is read whole.
    if (moreOperationsThan(std::string_view(request.body.constData(), std::size_t(request.body.size())),
                           kMaxOperations))
        return LocalService::error(400, QStringLiteral("invalid_payload"));
    const std::string id = user->toStdString();
    HttpRequest answering;
    answering.connection = request.connection;
    answering.client = request.client;
    if (request.body.size() <= kReadOnLoopBytes) return carryOut(answering, id, readPush(request.body));
    // A large body is read in a worker, so that other requests are answered meanwhile.
    return service_.inWorker(
        request, request.body.size(), [body = request.body] { return readPush(body); },
        [this, answering, id](const ReadPush& read) { return carryOut(answering, id, read); });
}

// One result of a push as its answer holds it: most are a short text. A conflict carries the
// service's record, which is copied from the stored texts as they are, never read into a tree: it
// is kept as the operation's result inside the push's transaction, and its answer is read from
// there where the answer is written.
struct SyncEndpoints::Piece {
    std::string operationId;
    std::string text;       // the whole result; of a conflict not kept yet, what comes before the payload
    bool conflict = false;  // it carries the service's record
    bool kept = false;      // its text is the one kept for the operation, read when the answer is written
    bool fresh = false;     // to be kept with the push
    // Of a conflict not kept yet: the record it carries.
    std::string entityType, objectId;
    std::int64_t revision = 0;
    qsizetype bytes = 0;  // of the whole result

    static std::string refusal(const std::string& operationId) {
        return thalassix::writeJson(
            Json{{"operation_id", operationId}, {"status", "rejected"}, {"error", "payload_too_large"}});
    }
    // The refusal that stands for the conflict where its record does not fit.
    void shorten() {
        text = refusal(operationId);
        bytes = qsizetype(text.size());
        conflict = kept = false;
        entityType.clear();
        fresh = true;
    }
};

namespace {

// A conflict's text up to its record: {"operation_id":…,"status":"conflict","current":
std::string conflictHead(const std::string& operationId) {
    std::string text = thalassix::writeJson(result(operationId, "conflict"));
    text.pop_back();
    return text + R"(,"current":)";
}

// Kept results up to this size are read whole to be answered; longer ones, which only conflicts
// with their records are, are read where the answer is written.
constexpr qsizetype kInlineResult = 64 * 1024;

}  // namespace

SyncEndpoints::Piece SyncEndpoints::known(const std::string& user, const std::string& operationId) {
    Piece piece;
    piece.operationId = operationId;
    // A conflict's result begins as {"operation_id":…,"status":"conflict", and goes on.
    const std::string head = conflictHead(operationId);
    const std::size_t prefix = head.size() - std::strlen(R"(,"current":)");
    const auto row = db_.queryOne(
        "SELECT length(CAST(answer AS BLOB)) AS bytes, substr(CAST(answer AS BLOB), 1, ?3) AS head, "
        "CASE WHEN length(CAST(answer AS BLOB)) <= ?4 THEN answer END AS text "
        "FROM sync_push_results WHERE user_id = ?1 AND operation_id = ?2",
        Json::array({user, operationId, std::int64_t(prefix), kInlineResult}));
    if (!row) {
        piece.bytes = -1;
        return piece;
    }
    piece.bytes = qsizetype((*row)["bytes"].get<std::int64_t>());
    const QByteArray start = blobBytes((*row)["head"]);
    piece.conflict = std::size_t(start.size()) == prefix && piece.bytes > qsizetype(prefix) + 1 &&
                     head.compare(0, prefix, start.constData(), prefix) == 0;
    if ((*row)["text"].is_string()) {
        piece.text = (*row)["text"].get<std::string>();
    } else {
        piece.kept = true;
    }
    return piece;
}

bool SyncEndpoints::keep(const std::string& user, const std::string& device, const Piece& piece) {
    if (piece.entityType.empty()) {
        db_.execute(
            "INSERT OR REPLACE INTO sync_push_results (user_id, operation_id, device_id, answer) VALUES (?, ?, ?, ?)",
            Json::array({user, piece.operationId, device, piece.text}));
        return true;
    }
    // The record's text is joined to the result's by the database itself, as it is stored.
    return db_.execute(
               "INSERT OR REPLACE INTO sync_push_results (user_id, operation_id, device_id, answer) "
               "SELECT ?1, ?2, ?3, ?4 || payload || '}}' FROM sync_records "
               "WHERE user_id = ?1 AND entity_type = ?5 AND object_id = ?6 AND revision = ?7",
               Json::array({user, piece.operationId, device, piece.text, piece.entityType, piece.objectId,
                            piece.revision})) > 0;
}

QByteArray SyncEndpoints::answerOf(thalassix::sql::Database& db, const std::string& user,
                                   const std::vector<Piece>& pieces, qsizetype bytes) {
    const std::string head = R"({"protocol_version":3,"results":[)";
    QByteArray answer;
    answer.reserve(bytes);
    answer.append(head.data(), qsizetype(head.size()));
    std::optional<thalassix::sql::Statement> read;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (i > 0) answer += ',';
        if (!piece.kept) {
            answer.append(piece.text.data(), qsizetype(piece.text.size()));
            continue;
        }
        if (!read)
            read.emplace(db.prepare("SELECT answer FROM sync_push_results WHERE user_id = ? AND operation_id = ?"));
        read->reset();
        read->bindAll(Json::array({user, piece.operationId}));
        // A result that later pushes let go of meanwhile (or made shorter) goes as what it would
        // be without room: the device's pull brings the record.
        const Json text = read->step() ? read->column(0) : Json();
        if (text.is_string() && qsizetype(text.get_ref<const std::string&>().size()) <= piece.bytes) {
            const std::string& kept = text.get_ref<const std::string&>();
            answer.append(kept.data(), qsizetype(kept.size()));
        } else {
            const std::string refusal = Piece::refusal(piece.operationId);
            answer.append(refusal.data(), qsizetype(refusal.size()));
        }
    }
    answer += "]}";
    return answer;
}

HttpResponse SyncEndpoints::carryOut(const HttpRequest& request, const std::string& id, const ReadPush& read) {
    if (read.refusal) return LocalService::error(read.refusal->first, read.refusal->second);
    const Json& operations = read.body["operations"];
    std::int64_t firstWrite = 0;
    try {
        HttpResponse answer = service_.write([&] {
            std::vector<Piece> pieces;
            const std::int64_t sequenceBefore = sequence(QString::fromStdString(id));
            // How often the batch names each object: a conflict's record that a later operation of
            // the batch may write again is kept as the conflict met it, at once.
            std::map<std::pair<Json, Json>, int> named;
            bool keptAny = false;
            for (const Json& operation : operations)
                ++named[{thalassix::jsonMember(operation, "entity_type"),
                         thalassix::jsonMember(operation, "object_id")}];
            for (std::size_t i = 0; i < operations.size(); ++i) {
                const std::string operationId = operations[i]["operation_id"].get<std::string>();
                const auto object = std::make_pair(thalassix::jsonMember(operations[i], "entity_type"),
                                                   thalassix::jsonMember(operations[i], "object_id"));
                // A resent operation gets the answer it got the first time, and nothing is written again.
                Piece piece = known(id, operationId);
                if (piece.bytes < 0) {
                    piece = apply(id, operations[i], read.payloads[i]);
                    piece.fresh = true;
                    if (!piece.entityType.empty() && named[object] > 1 && keep(id, read.device, piece)) {
                        piece.kept = true;
                        piece.fresh = false;
                        piece.entityType.clear();
                        keptAny = true;
                    }
                }
                --named[object];
                pieces.push_back(std::move(piece));
            }
            if (sequence(QString::fromStdString(id)) > sequenceBefore) firstWrite = sequenceBefore + 1;

            // The answer stays within the client's bound: conflicts whose record would not fit go
            // as refusals, in batch order, the first ones keeping their record. Told from the
            // sizes alone, before any record is read.
            const std::string head = R"({"protocol_version":3,"results":[)";
            qsizetype bytes = qsizetype(head.size()) + 2 + qsizetype(pieces.size()) - 1;
            for (const Piece& piece : pieces)
                bytes += piece.conflict ? qsizetype(Piece::refusal(piece.operationId).size()) : piece.bytes;
            for (Piece& piece : pieces) {
                if (!piece.conflict) continue;
                const qsizetype longer = piece.bytes - qsizetype(Piece::refusal(piece.operationId).size());
                if (bytes + longer <= kAnswerBytes) {
                    bytes += longer;
                    continue;
                }
                piece.shorten();
            }
            // What is stored is answered: the answer's room is set aside before the records are
            // copied and the change is committed, and without room nothing is stored.
            if (bytes > kSmallAnswer && !service_.reserveAnswer(request, bytes)) throw NoRoom{};
            for (Piece& piece : pieces) {
                if (!piece.fresh) continue;
                if (!keep(id, read.device, piece)) {
                    // Written again by a later operation of the same push: its conflict goes as a refusal.
                    bytes -= piece.bytes;
                    piece.shorten();
                    bytes += piece.bytes;
                    keep(id, read.device, piece);
                }
                if (!piece.entityType.empty()) {
                    piece.kept = true;
                    piece.entityType.clear();
                }
                keptAny = true;
            }
            // Only the latest results of the device, and of the account, are kept: older ones have
            // been heard by their client.
            if (keptAny) {
                db_.execute(
                    "DELETE FROM sync_push_results WHERE user_id = ?1 AND device_id = ?2 AND rowid <= "
                    "(SELECT rowid FROM sync_push_results WHERE user_id = ?1 AND device_id = ?2 "
                    "ORDER BY rowid DESC LIMIT 1 OFFSET ?3)",
                    Json::array({id, read.device, kResultsPerDevice}));
                db_.execute(
                    "DELETE FROM sync_push_results WHERE user_id = ?1 AND rowid <= "
                    "(SELECT rowid FROM sync_push_results INDEXED BY sync_push_results_by_user WHERE user_id = ?1 "
                    "ORDER BY rowid DESC LIMIT 1 OFFSET ?2)",
                    Json::array({id, kResultsPerAccount}));
            }
            const bool copies = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.kept; });
            if (!copies || !service_.readsApart()) return HttpResponse::json(200, answerOf(db_, id, pieces, bytes));
            // The records are copied into the answer in a worker, over a connection of its own, once
            // the push is committed; the room that copy holds is taken before, with the answer's.
            HttpResponse later = service_.inWorker(
                request, bytes,
                [this, id, pieces = std::move(pieces), bytes] {
                    return service_.readApart(
                        [&](thalassix::sql::Database& db) { return answerOf(db, id, pieces, bytes); });
                },
                [](const QByteArray& text) { return HttpResponse::json(200, text); });
            if (!later.deferred) throw NoRoom{};
            return later;
        });
        if (firstWrite > 0 && service_.commits() > service_.syncedCommits())
            unsynced_[id].emplace_back(service_.commits(), firstWrite);
        return answer;
    } catch (const NoRoom&) {
        return LocalService::notAvailable();
    }
}

SyncEndpoints::Piece SyncEndpoints::apply(const std::string& user, const Json& operation,
                                          const std::string& payloadText) {
    const std::string operationId = operation["operation_id"].get<std::string>();
    Piece piece;
    piece.operationId = operationId;
    auto text = [&piece](const Json& answer) {
        piece.text = thalassix::writeJson(answer);
        piece.bytes = qsizetype(piece.text.size());
        return piece;
    };
    const Json& baseRevision = thalassix::jsonMember(operation, "base_revision");
    const Json& deleted = thalassix::jsonMember(operation, "deleted");
    const Json& payload = thalassix::jsonMember(operation, "payload");
    const bool wellFormed = isEntityType(thalassix::jsonMember(operation, "entity_type")) &&
                            isText(operation, "object_id") && baseRevision.is_number_integer() &&
                            baseRevision.get<std::int64_t>() >= 0 && deleted.is_boolean() && payload.is_object();
    const auto rejection = wellFormed ? rejections_.find(operation["object_id"].get<std::string>()) : rejections_.end();
    if (!wellFormed || qsizetype(payloadText.size()) > kMaxPayloadBytes) {
        Json answer = result(operationId, "rejected");
        answer["error"] = "invalid_payload";
        return text(answer);
    }
    if (rejection != rejections_.end()) {
        Json answer = result(operationId, "rejected");
        answer["error"] = rejection->second.toStdString();
        return text(answer);
    }
    const std::string entityType = operation["entity_type"].get<std::string>();
    const std::string objectId = operation["object_id"].get<std::string>();
    // Whether the change rests on the service's state is told from the record's revision alone.
    const auto current = db_.queryOne(
        "SELECT revision, sequence, deleted, record_bytes FROM sync_records "
        "WHERE user_id = ? AND entity_type = ? AND object_id = ?",
        Json::array({user, entityType, objectId}));
    const std::int64_t revision = current ? (*current)["revision"].get<std::int64_t>() : 0;
    if (baseRevision.get<std::int64_t>() != revision) {
        // The change rests on another state than the service's: the client gets the service's record.
        if (!current) {
            Json answer = result(operationId, "conflict");
            answer["current"] =
                Json{{"entity_type", entityType}, {"object_id", objectId}, {"revision", 0}, {"sequence", 0},
                     {"deleted", true},           {"payload", nullptr}};
            text(answer);
            piece.conflict = true;
            return piece;
        }
        const std::string record =
            recordHead(Json(entityType), Json(objectId), revision, (*current)["sequence"].get<std::int64_t>(),
                       (*current)["deleted"].get<std::int64_t>() != 0);
        piece.text = conflictHead(operationId) + record;
        // The record is its head, its payload and "}"; the result closes after it.
        const Json& sized = (*current)["record_bytes"];
        const std::int64_t recordSize = sized.is_number_integer()
                                            ? sized.get<std::int64_t>()
                                            : std::int64_t(record.size()) + 1 +
                                                  db_.scalar(
                                                         "SELECT length(CAST(payload AS BLOB)) FROM sync_records "
                                                         "WHERE user_id = ? AND entity_type = ? AND object_id = ?",
                                                         Json::array({user, entityType, objectId}))
                                                      .get<std::int64_t>();
        piece.bytes = qsizetype(conflictHead(operationId).size()) + qsizetype(recordSize) + 1;
        piece.conflict = true;
        piece.entityType = entityType;
        piece.objectId = objectId;
        piece.revision = revision;
        return piece;
    }
    const bool certification = entityType == "certification" && certificationStored_;
    // Files that a certification held before are told from its stored record, read only for them.
    const std::optional<Json> before =
        certification && current ? stored(user, entityType, objectId) : std::optional<Json>();
    const Written written = store(user, entityType, objectId, payloadText, deleted.get<bool>());
    db_.execute("UPDATE sync_accounts SET writes = writes + 1 WHERE user_id = ?", Json::array({user}));
    if (certification) {
        // Files that the record held and holds no more are no longer the account's to keep.
        const std::set<std::string> held =
            before ? heldAttachments((*before)["payload"], (*before)["deleted"].get<bool>()) : std::set<std::string>();
        const std::set<std::string> now = heldAttachments(payload, deleted.get<bool>());
        std::set<std::string> dropped;
        std::set_difference(held.begin(), held.end(), now.begin(), now.end(), std::inserter(dropped, dropped.end()));
        certificationStored_(user, objectId, dropped, now);
    }
    Json answer = result(operationId, "accepted");
    answer["revision"] = written.revision;
    answer["sequence"] = written.sequence;
    return text(answer);
}

HttpResponse SyncEndpoints::pull(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    if (queryValue(request.query, QStringLiteral("protocol_version")) != QString::number(kProtocol))
        return LocalService::error(400, QStringLiteral("unsupported_protocol"));
    int limit = kPageLimit;
    if (const auto given = queryValue(request.query, QStringLiteral("limit"))) {
        bool ok = false;
        limit = given->toInt(&ok);
        if (!ok || limit < 1 || limit > kPageLimit) return LocalService::error(400, QStringLiteral("invalid_input"));
    }

    const std::string id = user->toStdString();
    const std::int64_t last = sequence(*user);
    std::int64_t after = 0;
    const QString cursor = queryValue(request.query, QStringLiteral("cursor")).value_or(QString());
    if (!cursor.isEmpty()) {
        bool ok = cursor.startsWith(kChangesCursorPrefix);
        const QString digits = cursor.mid(kChangesCursorPrefix.size());
        ok = ok && !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
        after = ok ? digits.toLongLong(&ok) : 0;
        if (!ok || after > last) return LocalService::error(400, QStringLiteral("invalid_cursor"));
    }

    // The page is planned here from the records' sizes and sets aside what it holds of the answers'
    // bound; it is written in a worker over a connection of its own where the state is in a file, so
    // that a large one holds up no other request, and in memory here.
    const std::optional<PagePlan> planned =
        plan(db_, id, after, visibleSequence(id), limit, std::min(kPageBytes, request.answerRoom));
    if (!planned) return LocalService::notAvailable();
    if (planned->bytes > kSmallAnswer && !service_.reserveAnswer(request, planned->bytes))
        return LocalService::notAvailable();
    if (!service_.readsApart()) return HttpResponse::json(200, page(db_, id, *planned));
    return service_.inWorker(
        request, 0,
        [this, id, planned = *planned] {
            return service_.readApart([&](thalassix::sql::Database& db) { return page(db, id, planned); });
        },
        [](const QByteArray& text) { return HttpResponse::json(200, text); });
}

std::int64_t SyncEndpoints::visibleSequence(const std::string& user) {
    const auto it = unsynced_.find(user);
    if (it == unsynced_.end()) return std::numeric_limits<std::int64_t>::max();
    const std::uint64_t synced = service_.syncedCommits();
    while (!it->second.empty() && it->second.front().first <= synced) it->second.pop_front();
    if (it->second.empty()) {
        unsynced_.erase(it);
        return std::numeric_limits<std::int64_t>::max();
    }
    // Sequences are given in the order of the commits: all before the first one not on disk are.
    return it->second.front().second - 1;
}

std::optional<SyncEndpoints::PagePlan> SyncEndpoints::plan(thalassix::sql::Database& db, const std::string& id,
                                                           std::int64_t after, std::int64_t visible, int limit,
                                                           qsizetype pageBytes) {
    // Each object appears once, with its latest record, at the place of its latest write. The page
    // ends before its byte bound, with at least one record, so that every page brings the client
    // forward.
    thalassix::sql::Statement rows = db.prepare(
        "SELECT sequence, record_bytes FROM sync_records INDEXED BY sync_records_by_size "
        "WHERE user_id = ? AND sequence > ? AND sequence <= ? ORDER BY sequence LIMIT ?");
    rows.bindAll(Json::array({id, after, visible, limit + 1}));
    PagePlan planned;
    planned.after = after;
    planned.last = after;
    planned.limit = limit;
    planned.bytes = qsizetype(kPageHead.size() + kPageTailBound.size());
    int taken = 0;
    while (rows.step()) {
        if (taken == limit) {
            planned.hasMore = true;
            break;
        }
        const qsizetype record = qsizetype(rows.column(1).get<std::int64_t>()) + (taken > 0 ? 1 : 0);
        if (planned.bytes + record > pageBytes) {
            // Not even one record has room now: the client asks again later.
            if (taken == 0 && pageBytes < kPageBytes) return std::nullopt;
            if (taken > 0) {
                planned.hasMore = true;
                break;
            }
        }
        planned.bytes += record;
        planned.last = rows.column(0).get<std::int64_t>();
        ++taken;
    }
    return planned;
}

QByteArray SyncEndpoints::page(thalassix::sql::Database& db, const std::string& id, const PagePlan& plan) {
    // The planned records (fewer when one was written again meanwhile, at a later place), written
    // as text around the stored payloads: each is copied once into the page.
    thalassix::sql::Statement rows = db.prepare(std::string("SELECT ") + kRecordColumns +
                                                " FROM sync_records WHERE user_id = ? AND sequence > ? AND "
                                                "sequence <= ? ORDER BY sequence LIMIT ?");
    rows.bindAll(Json::array({id, plan.after, plan.last, plan.limit}));
    QByteArray page;
    page.reserve(plan.bytes);
    page.append(kPageHead.data(), qsizetype(kPageHead.size()));
    bool first = true;
    while (rows.step()) {
        const Json payload = rows.column(5);
        const std::string& payloadText = payload.get_ref<const std::string&>();
        const std::string head =
            recordHead(rows.column(0), rows.column(1), rows.column(2).get<std::int64_t>(),
                       rows.column(3).get<std::int64_t>(), rows.column(4).get<std::int64_t>() != 0);
        if (!first) page += ',';
        first = false;
        page.append(head.data(), qsizetype(head.size()));
        page.append(payloadText.data(), qsizetype(payloadText.size()));
        page += '}';
    }
    page += R"(],"next_cursor":)" +
            QByteArray::fromStdString(thalassix::writeJson(Json(cursorAt(plan.last).toStdString()))) +
            R"(,"has_more":)" + (plan.hasMore ? "true" : "false") + "}";
    return page;
}

Json SyncEndpoints::limits(const QString& userId) const {
    if (limits_) return *limits_;
    LocalService::WalletLimits& bounds = service_.walletLimits();
    return Json{{"account_bytes", bounds.accountBytes},
                {"reserved_bytes", service_.reservedBytes(userId)},
                {"file_bytes", bounds.fileBytes},
                {"chunk_bytes", bounds.chunkBytes}};
}

HttpResponse SyncEndpoints::walletLimits(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    return LocalService::json(200, limits(*user));
}

}  // namespace thxservice
