#include "sync_endpoints.h"

#include "core/revision.h"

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

// Whether a certification's record is deleted: as a tombstone, or with its row removed.
bool certificationDeleted(const Json& payload, bool deleted) {
    return deleted || !payload.is_object() ||
           !thalassix::jsonMember(thalassix::jsonMember(payload, "row"), "deleted_at").is_null();
}

// The attachment ids that a certification's payload holds: none when the record is deleted, else
// those of its attachments that are not removed.
std::set<std::string> heldAttachments(const Json& payload, bool deleted) {
    std::set<std::string> ids;
    if (certificationDeleted(payload, deleted)) return ids;
    const Json& attachments = thalassix::jsonMember(payload, "attachments");
    if (!attachments.is_array()) return ids;
    for (const Json& attachment : attachments) {
        const Json& id = thalassix::jsonMember(attachment, "id");
        if (id.is_string() && thalassix::jsonMember(attachment, "deleted_at").is_null())
            ids.insert(id.get<std::string>());
    }
    return ids;
}

// Every attachment id that a certification's payload names, and of them those it names as removed.
void namedIn(const Json& payload, std::set<std::string>& named, std::set<std::string>* removed = nullptr) {
    const Json& attachments = thalassix::jsonMember(payload, "attachments");
    if (!attachments.is_array()) return;
    for (const Json& attachment : attachments) {
        const Json& id = thalassix::jsonMember(attachment, "id");
        if (!id.is_string()) continue;
        named.insert(id.get<std::string>());
        if (removed && !thalassix::jsonMember(attachment, "deleted_at").is_null())
            removed->insert(id.get<std::string>());
    }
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
    shortenKeptConflicts();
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

void SyncEndpoints::shortenKeptConflicts() {
    // Reads every kept result once per start: they are short, but for those that earlier versions
    // kept, which are read and shortened this once. A text that is not JSON is left as it is. A
    // result of an operation id that is refused now is of no use to a resend.
    const char* const kWhole =
        "CASE WHEN json_valid(answer) THEN json_extract(answer, '$.status') = 'conflict' AND "
        "json_type(answer, '$.current') IS NOT NULL ELSE 0 END";
    const std::string longId =
        "length(CAST(json_quote(operation_id) AS BLOB)) > " + std::to_string(kMaxOperationIdBytes + 2);
    if (db_.scalar("SELECT 1 FROM sync_push_results WHERE " + longId + " OR " + kWhole + " LIMIT 1").is_null()) return;
    service_.write([&] {
        db_.exec("DELETE FROM sync_push_results WHERE " + longId);
        db_.exec(std::string("UPDATE sync_push_results SET answer = json_object('operation_id', "
                             "json_extract(answer, '$.operation_id'), 'status', 'conflict') WHERE ") +
                 kWhole);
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
        namedIn(thalassix::parseJson(row["payload"].get<std::string>()), ids);
    }
    return ids;
}

std::set<std::string> SyncEndpoints::deletedCertifications(const std::string& userId) const {
    std::set<std::string> ids;
    for (const Json& row : db_.query(
             "SELECT object_id, deleted, payload FROM sync_records WHERE user_id = ? AND entity_type = 'certification'",
             Json::array({userId})))
        if (thxservice::certificationDeleted(thalassix::parseJson(row["payload"].get<std::string>()),
                                             row["deleted"].get<std::int64_t>() != 0))
            ids.insert(row["object_id"].get<std::string>());
    return ids;
}

bool SyncEndpoints::certificationDeleted(const std::string& userId, const std::string& certificationId) const {
    const auto row = db_.queryOne(
        "SELECT deleted, payload FROM sync_records WHERE user_id = ? AND entity_type = 'certification' AND "
        "object_id = ?",
        Json::array({userId, certificationId}));
    return row && thxservice::certificationDeleted(thalassix::parseJson((*row)["payload"].get<std::string>()),
                                                   (*row)["deleted"].get<std::int64_t>() != 0);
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
                    !thalassix::isRevision(record.value("revision", Json())) ||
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
    lowestWritten_ = std::numeric_limits<std::int64_t>::max();
    const Written written = service_.write(
        [&] { return store(userId.toStdString(), entityType, objectId, thalassix::writeJson(payload), deleted); });
    noteUnsynced(userId.toStdString());
    // An accepted push is on disk before it is answered.
    if (!service_.syncNow()) throw thalassix::StorageError("the log of a written record could not be synced");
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
    // An object's revision stays within what every device takes from a pull.
    if (current.is_number_integer() && current.get<std::int64_t>() >= thalassix::kMaxRevision)
        throw thalassix::DataValidationException(QStringLiteral("invalid_revision"));
    const std::int64_t revision = current.is_number_integer() ? current.get<std::int64_t>() + 1 : 1;
    // Until this write is on disk, a power cut may put the record back at its old place.
    const Json place =
        db_.scalar("SELECT sequence FROM sync_records WHERE user_id = ? AND entity_type = ? AND object_id = ?",
                   Json::array({user, entityType, objectId}));
    lowestWritten_ = std::min(lowestWritten_, place.is_number_integer() ? place.get<std::int64_t>() : sequence);
    putRecord(user, Json(entityType), Json(objectId), revision, sequence, deleted, payload);
    return Written{revision, sequence};
}

void SyncEndpoints::keepResult(const std::string& user, const std::string& device, const std::string& operationId,
                               const Json& answer) {
    const bool conflict = thalassix::jsonMember(answer, "status") == Json("conflict");
    db_.execute(
        "INSERT OR REPLACE INTO sync_push_results (user_id, operation_id, device_id, answer) "
        "VALUES (?, ?, ?, ?)",
        Json::array(
            {user, operationId, device, thalassix::writeJson(conflict ? result(operationId, "conflict") : answer)}));
}

PushReader::Bounds SyncEndpoints::readerBounds() {
    return PushReader::Bounds{kProtocol, std::size_t(kMaxOperations), std::size_t(kMaxPayloadBytes),
                              std::size_t(kHeldPushBytes), kMaxOperationIdBytes};
}

HttpResponse SyncEndpoints::push(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    HttpRequest answering;
    answering.connection = request.connection;
    answering.client = request.client;
    if (request.body.size() <= kReadOnLoopBytes)
        return carryOut(answering, id, PushReader::readWhole(request.body, readerBounds()));
    // A large body is read in a worker, so that other requests are answered meanwhile, a bounded
    // part of it at each turn, so that another account's work waits for no more than that part.
    auto reading = std::make_shared<PushReader>(request.body, readerBounds());
    return service_.inWorkerSteps(
        request, request.body.size(), kHeldPushBytes,
        [reading]() -> std::optional<ReadPush> {
            if (!reading->step(kReadPerTurn)) return std::nullopt;
            return std::move(reading->result());
        },
        [this, answering, id](const ReadPush& read) { return carryOut(answering, id, read); });
}

// One result of a push as its answer holds it: most are a short text. A conflict carries the
// service's record, which is copied from the stored texts as they are, never read into a tree:
// where the answer is written, from the records themselves, or, for a record that a later
// operation of the push writes again, at once before that write, as the conflict met it.
struct SyncEndpoints::Piece {
    std::string operationId;
    std::string text;       // the whole result; of a conflict whose record is still to be copied, what comes before it
    bool conflict = false;  // it carries the service's record
    bool fresh = false;     // to be kept with the push
    // Of a conflict whose record is still to be copied: the object whose record it carries.
    std::string entityType, objectId;
    qsizetype bytes = 0;  // of the whole result

    bool copies() const { return !entityType.empty(); }
    static std::string refusal(const std::string& operationId) {
        return thalassix::writeJson(
            Json{{"operation_id", operationId}, {"status", "rejected"}, {"error", "payload_too_large"}});
    }
    // The refusal that stands for the conflict where its record does not fit.
    void shorten() {
        text = refusal(operationId);
        bytes = qsizetype(text.size());
        conflict = false;
        entityType.clear();
        objectId.clear();
        fresh = true;
    }
    // What is kept for the operation: a conflict without its record, which a resend reads anew.
    std::string keptText() const { return conflict ? thalassix::writeJson(result(operationId, "conflict")) : text; }
};

namespace {

// A conflict's text up to its record: {"operation_id":…,"status":"conflict","current":
std::string conflictHead(const std::string& operationId) {
    std::string text = thalassix::writeJson(result(operationId, "conflict"));
    text.pop_back();
    return text + R"(,"current":)";
}

}  // namespace

SyncEndpoints::Piece SyncEndpoints::conflictOn(const std::string& user, const std::string& operationId,
                                               const Json& entityType, const Json& objectId,
                                               const std::optional<Json>& current) {
    Piece piece;
    piece.operationId = operationId;
    piece.conflict = true;
    if (!current) {
        // Of a record never written, the client gets a stand-in.
        Json answer = result(operationId, "conflict");
        answer["current"] = Json{{"entity_type", entityType}, {"object_id", objectId}, {"revision", 0}, {"sequence", 0},
                                 {"deleted", true},           {"payload", nullptr}};
        piece.text = thalassix::writeJson(answer);
        piece.bytes = qsizetype(piece.text.size());
        return piece;
    }
    piece.text = conflictHead(operationId);
    piece.entityType = entityType.get<std::string>();
    piece.objectId = objectId.get<std::string>();
    // The record is its head, its payload and "}"; the result closes after it.
    const Json& sized = (*current)["record_bytes"];
    const std::int64_t recordSize =
        sized.is_number_integer()
            ? sized.get<std::int64_t>()
            : recordBytes(entityType, objectId, (*current)["revision"].get<std::int64_t>(),
                          (*current)["sequence"].get<std::int64_t>(), (*current)["deleted"].get<std::int64_t>() != 0,
                          db_.scalar("SELECT length(CAST(payload AS BLOB)) FROM sync_records "
                                     "WHERE user_id = ? AND entity_type = ? AND object_id = ?",
                                     Json::array({user, entityType, objectId}))
                              .get<std::int64_t>());
    piece.bytes = qsizetype(piece.text.size()) + qsizetype(recordSize) + 1;
    return piece;
}

std::optional<Json> SyncEndpoints::sizeOf(const std::string& user, const Json& entityType, const Json& objectId) const {
    if (!entityType.is_string() || !objectId.is_string()) return std::nullopt;
    return db_.queryOne(
        "SELECT revision, sequence, deleted, record_bytes FROM sync_records "
        "WHERE user_id = ? AND entity_type = ? AND object_id = ?",
        Json::array({user, entityType, objectId}));
}

std::optional<SyncEndpoints::Piece> SyncEndpoints::known(const std::string& user, const Json& operation) {
    const std::string operationId = operation["operation_id"].get<std::string>();
    const Json kept = db_.scalar("SELECT answer FROM sync_push_results WHERE user_id = ? AND operation_id = ?",
                                 Json::array({user, operationId}));
    if (!kept.is_string()) return std::nullopt;
    Piece piece;
    piece.operationId = operationId;
    piece.text = kept.get<std::string>();
    piece.bytes = qsizetype(piece.text.size());
    // A conflict is kept without its record: the resend is the operation that conflicted, and
    // its object's record is answered as the service holds it now. Any other kept text is answered
    // as it is.
    if (piece.bytes > kMaxKeptResultBytes) return piece;
    Json parsed;
    try {
        parsed = thalassix::parseJson(piece.text);
    } catch (...) {
        return piece;
    }
    if (!parsed.is_object() || parsed.contains("current") ||
        thalassix::jsonMember(parsed, "status") != Json("conflict"))
        return piece;
    const Json& entityType = thalassix::jsonMember(operation, "entity_type");
    const Json& objectId = thalassix::jsonMember(operation, "object_id");
    return conflictOn(user, operationId, entityType, objectId, sizeOf(user, entityType, objectId));
}

void SyncEndpoints::keep(const std::string& user, const std::string& device, const Piece& piece) {
    db_.execute(
        "INSERT OR REPLACE INTO sync_push_results (user_id, operation_id, device_id, answer) VALUES (?, ?, ?, ?)",
        Json::array({user, piece.operationId, device, piece.keptText()}));
}

void SyncEndpoints::copyBeforeWrite(const std::string& user, const std::string& entityType, const std::string& objectId,
                                    std::vector<Piece>& pieces, qsizetype& copied) {
    std::optional<std::string> record;
    for (Piece& piece : pieces) {
        if (!piece.copies() || piece.entityType != entityType || piece.objectId != objectId) continue;
        // What is copied here is held until the answer is written: no more than an answer holds.
        if (copied + piece.bytes > kAnswerBytes) {
            piece.shorten();
            continue;
        }
        if (!record) {
            thalassix::sql::Statement rows =
                db_.prepare(std::string("SELECT ") + kRecordColumns +
                            " FROM sync_records WHERE user_id = ? AND entity_type = ? AND object_id = ?");
            rows.bindAll(Json::array({user, entityType, objectId}));
            if (!rows.step()) return;  // not reached: the conflict met this record
            record = recordHead(rows.column(0), rows.column(1), rows.column(2).get<std::int64_t>(),
                                rows.column(3).get<std::int64_t>(), rows.column(4).get<std::int64_t>() != 0) +
                     rows.column(5).get_ref<const std::string&>() + "}}";
        }
        piece.text += *record;
        piece.bytes = qsizetype(piece.text.size());
        piece.entityType.clear();
        piece.objectId.clear();
        copied += piece.bytes;
    }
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
        answer.append(piece.text.data(), qsizetype(piece.text.size()));
        if (!piece.copies()) continue;
        if (!read)
            read.emplace(db.prepare(std::string("SELECT ") + kRecordColumns +
                                    " FROM sync_records WHERE user_id = ? AND entity_type = ? AND object_id = ?"));
        read->reset();
        read->bindAll(Json::array({user, piece.entityType, piece.objectId}));
        // The record as the service holds it where the answer is written; one that later pushes
        // made longer than its room meanwhile goes as what it would be without room (the device's
        // pull brings the record), and so does one that is gone.
        bool fits = false;
        if (read->step()) {
            const std::string recordHeadText =
                recordHead(read->column(0), read->column(1), read->column(2).get<std::int64_t>(),
                           read->column(3).get<std::int64_t>(), read->column(4).get<std::int64_t>() != 0);
            const Json payload = read->column(5);
            const std::string& payloadText = payload.get_ref<const std::string&>();
            fits = qsizetype(piece.text.size() + recordHeadText.size() + payloadText.size()) + 2 <= piece.bytes;
            if (fits) {
                answer.append(recordHeadText.data(), qsizetype(recordHeadText.size()));
                answer.append(payloadText.data(), qsizetype(payloadText.size()));
                answer += "}}";
            }
        }
        if (!fits) {
            answer.chop(qsizetype(piece.text.size()));
            const std::string refusal = Piece::refusal(piece.operationId);
            answer.append(refusal.data(), qsizetype(refusal.size()));
        }
    }
    answer += "]}";
    return answer;
}

HttpResponse SyncEndpoints::carryOut(const HttpRequest& request, const std::string& id, const ReadPush& read) {
    if (read.refusal) return LocalService::error(read.refusal->first, read.refusal->second);
    const std::vector<Json>& operations = read.operations;
    std::int64_t firstWrite = 0;
    lowestWritten_ = std::numeric_limits<std::int64_t>::max();
    try {
        HttpResponse answer = service_.write([&] {
            std::vector<Piece> pieces;
            AttachmentChanges attachments;
            qsizetype copied = 0;  // of the records copied before a later operation wrote them again
            const std::int64_t sequenceBefore = sequence(QString::fromStdString(id));
            for (std::size_t i = 0; i < operations.size(); ++i) {
                // A resent operation gets the answer it got the first time, and nothing is written again.
                std::optional<Piece> piece = known(id, operations[i]);
                if (!piece) {
                    piece =
                        apply(id, operations[i], read.payloads[i], read.payloadAllowed[i], attachments, pieces, copied);
                    piece->fresh = true;
                }
                pieces.push_back(std::move(*piece));
            }
            if (certificationsStored_ &&
                (!attachments.named.empty() || !attachments.letGo.empty() || !attachments.deletedNow.empty()))
                certificationsStored_(id, attachments);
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
            bool keptAny = false;
            for (const Piece& piece : pieces) {
                if (!piece.fresh) continue;
                keep(id, read.device, piece);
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
            const bool copies = std::any_of(pieces.begin(), pieces.end(), [](const Piece& p) { return p.copies(); });
            if (!copies || !service_.readsApart()) return HttpResponse::json(200, answerOf(db_, id, pieces, bytes));
            // The records are copied into the answer in a worker, over a connection of its own, once
            // the push is committed; the room that copy holds is taken before, with the answer's.
            HttpResponse later = service_.readApart(
                request, bytes,
                [id, pieces = std::move(pieces), bytes](thalassix::sql::Database& db) {
                    return answerOf(db, id, pieces, bytes);
                },
                [](const QByteArray& text) { return HttpResponse::json(200, text); });
            if (!later.deferred) throw NoRoom{};
            return later;
        });
        if (firstWrite > 0) noteUnsynced(id);
        return answer;
    } catch (const NoRoom&) {
        return LocalService::notAvailable();
    }
}

SyncEndpoints::Piece SyncEndpoints::apply(const std::string& user, const Json& operation,
                                          const std::string& payloadText, bool payloadAllowed,
                                          AttachmentChanges& attachments, std::vector<Piece>& earlier,
                                          qsizetype& copied) {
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
    if (!wellFormed || !payloadAllowed) {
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
    const std::optional<Json> current = sizeOf(user, Json(entityType), Json(objectId));
    const std::int64_t revision = current ? (*current)["revision"].get<std::int64_t>() : 0;
    if (baseRevision.get<std::int64_t>() == revision && revision >= thalassix::kMaxRevision) {
        // The object's revision is at the bound: no later write can be numbered.
        Json answer = result(operationId, "rejected");
        answer["error"] = "invalid_revision";
        return text(answer);
    }
    if (baseRevision.get<std::int64_t>() != revision) {
        // The change rests on another state than the service's: the client gets the service's record.
        return conflictOn(user, operationId, Json(entityType), Json(objectId), current);
    }
    // A conflict of this push on the record carries it as the conflict met it.
    copyBeforeWrite(user, entityType, objectId, earlier, copied);
    const bool certification = entityType == "certification" && certificationsStored_;
    // Files that a certification held before are told from its stored record, read only for them.
    const std::optional<Json> before =
        certification && current ? stored(user, entityType, objectId) : std::optional<Json>();
    const Written written = store(user, entityType, objectId, payloadText, deleted.get<bool>());
    db_.execute("UPDATE sync_accounts SET writes = writes + 1 WHERE user_id = ?", Json::array({user}));
    if (certification) {
        // What the record held before and holds no more, and what it names as removed, it lets go
        // of; an id it does not name at all (an upload for a push still to come) it leaves alone.
        const std::set<std::string> held =
            before ? heldAttachments((*before)["payload"], (*before)["deleted"].get<bool>()) : std::set<std::string>();
        const std::set<std::string> now = heldAttachments(payload, deleted.get<bool>());
        std::set_difference(held.begin(), held.end(), now.begin(), now.end(),
                            std::inserter(attachments.letGo, attachments.letGo.end()));
        std::set<std::string> named;
        namedIn(payload, named, &attachments.letGo);
        attachments.named.insert(named.begin(), named.end());
        if (thxservice::certificationDeleted(payload, deleted.get<bool>())) {
            attachments.letGo.insert(named.begin(), named.end());
            attachments.deletedNow.insert(objectId);
        }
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
    // bound; a large one is written in a worker over a connection of its own where the state is in a
    // file, so that it holds up no other request, and a small one (or one in memory) here, where it
    // costs less than the way to the worker and back.
    const std::optional<PagePlan> planned =
        plan(db_, id, after, visibleSequence(id), limit, std::min(kPageBytes, request.answerRoom));
    if (!planned) return LocalService::notAvailable();
    if (planned->bytes > kSmallAnswer && !service_.reserveAnswer(request, planned->bytes))
        return LocalService::notAvailable();
    if (!service_.readsApart() || planned->bytes <= kSmallAnswer)
        return HttpResponse::json(200, page(db_, id, *planned));
    return service_.readApart(
        request, 0, [id, planned = *planned](thalassix::sql::Database& db) { return page(db, id, planned); },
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
    // A page ends before the first place that a commit not on disk wrote to or moved a record away
    // from: a power cut may put that record back there, and a cursor past it would never bring it.
    std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    for (const auto& commit : it->second) lowest = std::min(lowest, commit.second);
    return lowest - 1;
}

void SyncEndpoints::noteUnsynced(const std::string& user) {
    const std::int64_t lowest = std::exchange(lowestWritten_, std::numeric_limits<std::int64_t>::max());
    if (lowest == std::numeric_limits<std::int64_t>::max() || service_.commits() <= service_.syncedCommits()) return;
    unsynced_[user].emplace_back(service_.commits(), lowest);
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
