#include "sync_endpoints.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <array>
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
    PRIMARY KEY (user_id, entity_type, object_id)
);
CREATE INDEX IF NOT EXISTS sync_records_by_sequence ON sync_records(user_id, sequence);
CREATE TABLE IF NOT EXISTS sync_push_results (
    user_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    answer TEXT NOT NULL,
    PRIMARY KEY (user_id, operation_id)
);
CREATE INDEX IF NOT EXISTS sync_push_results_by_device ON sync_push_results(user_id, device_id);
)sql";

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
    service_.route("POST", kPushPath, [this](const HttpRequest& request, LocalService&) { return push(request); });
    service_.route("GET", kPullPath, [this](const HttpRequest& request, LocalService&) { return pull(request); });
    service_.route("GET", kLimitsPath,
                   [this](const HttpRequest& request, LocalService&) { return walletLimits(request); });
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
                db_.execute(
                    "INSERT OR REPLACE INTO sync_records (user_id, entity_type, object_id, revision, "
                    "sequence, deleted, payload) VALUES (?, ?, ?, ?, ?, ?, ?)",
                    Json::array({user, record["entity_type"], record["object_id"], record["revision"],
                                 record["sequence"], record.value("deleted", Json(false)) == Json(true),
                                 thalassix::writeJson(record.value("payload", Json()))}));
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
    db_.execute(
        "INSERT OR REPLACE INTO sync_records (user_id, entity_type, object_id, revision, sequence, deleted, "
        "payload) VALUES (?, ?, ?, ?, ?, ?, ?)",
        Json::array({user, entityType, objectId, revision, sequence, deleted ? 1 : 0, payload}));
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
    if (request.body.size() <= kReadOnLoopBytes) return carryOut(id, readPush(request.body));
    // A large body is read in a worker, so that other requests are answered meanwhile.
    return service_.inWorker(
        request.body.size(), [body = request.body] { return readPush(body); },
        [this, id](const ReadPush& read) { return carryOut(id, read); });
}

HttpResponse SyncEndpoints::carryOut(const std::string& id, const ReadPush& read) {
    if (read.refusal) return LocalService::error(read.refusal->first, read.refusal->second);
    const Json& operations = read.body["operations"];
    return service_.write([&] {
        Json results = Json::array();
        bool kept = false;
        for (std::size_t i = 0; i < operations.size(); ++i) {
            const Json& operation = operations[i];
            const std::string operationId = operation["operation_id"].get<std::string>();
            // A resent operation gets the answer it got the first time, and nothing is written again.
            const Json known = db_.scalar("SELECT answer FROM sync_push_results WHERE user_id = ? AND operation_id = ?",
                                          Json::array({id, operationId}));
            if (known.is_string()) {
                results.push_back(thalassix::parseJson(known.get<std::string>()));
                continue;
            }
            Json answer = apply(id, operation, read.payloads[i]);
            keepResult(id, read.device, operationId, answer);
            kept = true;
            results.push_back(std::move(answer));
        }
        // Only the device's latest results are kept: older ones have been heard by their client.
        if (kept)
            db_.execute(
                "DELETE FROM sync_push_results WHERE user_id = ?1 AND device_id = ?2 AND rowid <= "
                "(SELECT rowid FROM sync_push_results WHERE user_id = ?1 AND device_id = ?2 "
                "ORDER BY rowid DESC LIMIT 1 OFFSET ?3)",
                Json::array({id, read.device, kResultsPerDevice}));
        return LocalService::json(200, Json{{"protocol_version", kProtocol}, {"results", results}});
    });
}

Json SyncEndpoints::apply(const std::string& user, const Json& operation, const std::string& payloadText) {
    const std::string operationId = operation["operation_id"].get<std::string>();
    Json answer;
    const Json& baseRevision = thalassix::jsonMember(operation, "base_revision");
    const Json& deleted = thalassix::jsonMember(operation, "deleted");
    const Json& payload = thalassix::jsonMember(operation, "payload");
    const bool wellFormed = isEntityType(thalassix::jsonMember(operation, "entity_type")) &&
                            isText(operation, "object_id") && baseRevision.is_number_integer() &&
                            baseRevision.get<std::int64_t>() >= 0 && deleted.is_boolean() && payload.is_object();
    const auto rejection = wellFormed ? rejections_.find(operation["object_id"].get<std::string>()) : rejections_.end();
    if (!wellFormed || qsizetype(payloadText.size()) > kMaxPayloadBytes) {
        answer = result(operationId, "rejected");
        answer["error"] = "invalid_payload";
    } else if (rejection != rejections_.end()) {
        answer = result(operationId, "rejected");
        answer["error"] = rejection->second.toStdString();
    } else {
        const std::string entityType = operation["entity_type"].get<std::string>();
        const std::string objectId = operation["object_id"].get<std::string>();
        const std::optional<Json> current = stored(user, entityType, objectId);
        const std::int64_t revision = current ? (*current)["revision"].get<std::int64_t>() : 0;
        if (baseRevision.get<std::int64_t>() != revision) {
            // The change rests on another state than the service's: the client gets the service's record.
            answer = result(operationId, "conflict");
            answer["current"] =
                current ? *current
                        : Json{{"entity_type", entityType}, {"object_id", objectId}, {"revision", 0}, {"sequence", 0},
                               {"deleted", true},           {"payload", nullptr}};
        } else {
            const Written written = store(user, entityType, objectId, payloadText, deleted.get<bool>());
            db_.execute("UPDATE sync_accounts SET writes = writes + 1 WHERE user_id = ?", Json::array({user}));
            answer = result(operationId, "accepted");
            answer["revision"] = written.revision;
            answer["sequence"] = written.sequence;
        }
    }
    return answer;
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

    // The page is written in a worker over a connection of its own where the state is in a file,
    // so that a large one holds up no other request; in memory it is written here.
    const qsizetype pageBytes = std::min(kPageBytes, request.answerRoom);
    auto answer = [](const std::optional<QByteArray>& page) {
        return page ? HttpResponse::json(200, *page) : LocalService::notAvailable();
    };
    if (!service_.readsApart()) return answer(page(db_, id, after, limit, pageBytes));
    return service_.inWorker(
        pageBytes,
        [this, id, after, limit, pageBytes] {
            return service_.readApart(
                [&](thalassix::sql::Database& db) { return page(db, id, after, limit, pageBytes); });
        },
        answer);
}

std::optional<QByteArray> SyncEndpoints::page(thalassix::sql::Database& db, const std::string& id, std::int64_t after,
                                              int limit, qsizetype pageBytes) {
    // Each object appears once, with its latest record, at the place of its latest write. The page
    // is written as text around the stored payloads, and ends before its byte bound (with at least
    // one record, so that every page brings the client forward).
    thalassix::sql::Statement rows = db.prepare(std::string("SELECT ") + kRecordColumns +
                                                " FROM sync_records WHERE user_id = ? AND sequence > ? "
                                                "ORDER BY sequence LIMIT ?");
    rows.bindAll(Json::array({id, after, limit + 1}));
    static const std::string kTail = R"(],"next_cursor":"v1:18446744073709551615","has_more":false})";
    // Built in place: each stored payload is copied once into the page.
    QByteArray page = R"({"protocol_version":3,"changes":[)";
    std::int64_t next = after;
    int taken = 0;
    bool hasMore = false;
    while (rows.step()) {
        if (taken == limit) {
            hasMore = true;
            break;
        }
        const Json payload = rows.column(5);
        const std::string& payloadText = payload.get_ref<const std::string&>();
        const std::string head = R"({"entity_type":)" + thalassix::writeJson(rows.column(0)) + R"(,"object_id":)" +
                                 thalassix::writeJson(rows.column(1)) + R"(,"revision":)" +
                                 std::to_string(rows.column(2).get<std::int64_t>()) + R"(,"sequence":)" +
                                 std::to_string(rows.column(3).get<std::int64_t>()) + R"(,"deleted":)" +
                                 (rows.column(4).get<std::int64_t>() != 0 ? "true" : "false") + R"(,"payload":)";
        const qsizetype record = qsizetype(head.size() + payloadText.size() + 1);
        if (page.size() + 1 + record + qsizetype(kTail.size()) > pageBytes) {
            // Not even one record has room now: the client asks again later.
            if (taken == 0 && pageBytes < kPageBytes) return std::nullopt;
            if (taken > 0) {
                hasMore = true;
                break;
            }
        }
        if (page.capacity() < page.size() + 1 + record + qsizetype(kTail.size()))
            page.reserve(std::max(2 * page.capacity(), page.size() + 1 + record + qsizetype(kTail.size())));
        if (taken > 0) page += ',';
        page.append(head.data(), qsizetype(head.size()));
        page.append(payloadText.data(), qsizetype(payloadText.size()));
        page += '}';
        next = rows.column(3).get<std::int64_t>();
        ++taken;
    }
    page += R"(],"next_cursor":)" +
            QByteArray::fromStdString(thalassix::writeJson(Json(cursorAt(next).toStdString()))) + R"(,"has_more":)" +
            (hasMore ? "true" : "false") + "}";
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
