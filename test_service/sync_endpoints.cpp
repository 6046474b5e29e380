/*
 * Keeps versioned records per account and answers push, pull and limits requests from them. A push
 * goes through apply for each operation, which compares the client's base revision with the stored
 * one and, on a match, writes through store. Each write in store takes the next number of the
 * account's sequence, and pull hands out the records whose number lies above the client's cursor.
 * Tests can write past the revision check with writeRecord, and can save or replace the accounts
 * as JSON.
 */
#include "sync_endpoints.h"

#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <array>
#include <vector>

namespace thxtest {

using thalassix::Json;

namespace {

constexpr int kProtocol = 3;
constexpr int kPageLimit = 100;
// cursorAt puts this before a sequence number and pull demands it back, so the cursor for sequence
// 5 is "v1:5".
const QString kChangesCursorPrefix = QStringLiteral("v1:");

constexpr std::array<const char*, 7> kEntityTypes = {"field_definition", "equipment",     "profile", "dive",
                                                     "certification",    "personal_site", "dive_map"};

// The type test must come first because get_ref throws on a value that is not a string. The names
// are compared exactly, including case.
bool isEntityType(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& name = value.get_ref<const std::string&>();
    return std::any_of(kEntityTypes.begin(), kEntityTypes.end(), [&](const char* known) { return name == known; });
}

// False for an absent key, another type or an empty string. After it has passed,
// get<std::string>() on that key cannot throw, which push and apply rely on.
bool isText(const Json& operation, const char* key) {
    const auto it = operation.find(key);
    return it != operation.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// One parameter of a query string ("a=1&b=x+y"), decoded as a form value; none when absent.
Json result(const std::string& operationId, const char* status) {
    return Json{{"operation_id", operationId}, {"status", status}};
}

}  // namespace

// The routes capture this, so the object must stay alive at its address while the service answers
// requests. The default limits are 100 MiB per account, 10 MiB per file and 1 MiB per chunk.
SyncEndpoints::SyncEndpoints(TestService& service)
    : service_(service),
      limits_(Json{
          {"account_bytes", 104857600}, {"reserved_bytes", 0}, {"file_bytes", 10485760}, {"chunk_bytes", 1048576}}) {
    service_.route("POST", kPushPath, [this](const HttpRequest& request, TestService&) { return push(request); });
    service_.route("GET", kPullPath, [this](const HttpRequest& request, TestService&) { return pull(request); });
    service_.route("GET", kLimitsPath,
                   [this](const HttpRequest& request, TestService&) { return walletLimits(request); });
}

QString SyncEndpoints::cursorAt(std::int64_t sequence) { return kChangesCursorPrefix + QString::number(sequence); }

// Uses the same status and code that pull gives for a cursor it cannot accept, so a client cannot
// tell the forced failure from a real one.
void SyncEndpoints::invalidCursorNext(int times) {
    service_.failNext(kPullPath, TestService::error(400, QStringLiteral("invalid_cursor")), times);
}

void SyncEndpoints::failNext(const QString& path, int times) {
    service_.failNext(path, TestService::error(500, QStringLiteral("internal_error")), times);
}

// Records are saved as an array since their key is a pair, which a JSON object cannot hold. Each
// record carries its type and id, and loadState rebuilds the key from those.
Json SyncEndpoints::saveState() const {
    // Accounts in id order, so the saved text does not depend on the hash order.
    QStringList users = accounts_.keys();
    users.sort();
    Json out = Json::object();
    for (const QString& user : users) {
        const Account& account = accounts_[user];
        Json objects = Json::array();
        for (const auto& [key, stored] : account.objects) objects.push_back(stored);
        Json results = Json::object();
        for (const auto& [operationId, answer] : account.results) results[operationId] = answer;
        out[user.toStdString()] = Json{
            {"sequence", account.sequence}, {"writes", account.writes}, {"objects", objects}, {"results", results}};
    }
    return out;
}

// Expects the shape saveState writes and replaces every account. A state that is not an object
// leaves no accounts at all, and an entry that is not an object is skipped.
void SyncEndpoints::loadState(const Json& state) {
    accounts_.clear();
    if (!state.is_object()) return;
    for (auto it = state.begin(); it != state.end(); ++it) {
        if (!it->is_object()) continue;
        Account account;
        // Fetched as Json rather than as a number, so that a value of the wrong type becomes 0
        // below instead of throwing.
        const Json sequence = it->value("sequence", Json(0));
        const Json writes = it->value("writes", Json(0));
        account.sequence = sequence.is_number_integer() ? sequence.get<std::int64_t>() : 0;
        account.writes = writes.is_number_integer() ? writes.get<int>() : 0;
        for (const Json& stored : it->value("objects", Json::array())) {
            if (!stored.is_object() || !stored.value("entity_type", Json()).is_string() ||
                !stored.value("object_id", Json()).is_string())
                continue;
            account.objects[{stored["entity_type"].get<std::string>(), stored["object_id"].get<std::string>()}] =
                stored;
        }
        // Held in a named variable because the loop takes begin() and end() separately, and both
        // must refer to the same living object.
        const Json results = it->value("results", Json::object());
        if (results.is_object())
            for (auto r = results.begin(); r != results.end(); ++r) account.results[r.key()] = r.value();
        accounts_.insert(QString::fromStdString(it.key()), std::move(account));
    }
}

// Writes without a base revision, so it cannot conflict, and it leaves the writes counter and the
// remembered answers alone. If it raises a record from revision 1 to 2, a client that then pushes
// with base revision 1 gets a conflict.
Json SyncEndpoints::writeRecord(const QString& userId, const std::string& entityType, const std::string& objectId,
                                const Json& payload, bool deleted) {
    return store(accounts_[userId], entityType, objectId, payload, deleted);
}

Json SyncEndpoints::records(const QString& userId) const {
    std::vector<Json> sorted;
    if (const Account* account = find(userId))
        for (const auto& [key, stored] : account->objects) sorted.push_back(stored);
    // The objects are keyed by type and id, so the order of writing has to be restored from the
    // sequence, oldest first.
    std::sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
        return a["sequence"].get<std::int64_t>() < b["sequence"].get<std::int64_t>();
    });
    Json list = Json::array();
    for (Json& stored : sorted) list.push_back(std::move(stored));
    return list;
}

std::optional<Json> SyncEndpoints::record(const QString& userId, const std::string& entityType,
                                          const std::string& objectId) const {
    const Account* account = find(userId);
    if (!account) return std::nullopt;
    const auto it = account->objects.find({entityType, objectId});
    if (it == account->objects.end()) return std::nullopt;
    return it->second;
}

int SyncEndpoints::writes(const QString& userId) const {
    const Account* account = find(userId);
    return account ? account->writes : 0;
}

std::int64_t SyncEndpoints::sequence(const QString& userId) const {
    const Account* account = find(userId);
    return account ? account->sequence : 0;
}

// Looks up without creating an account, unlike operator[], so reading an unknown user leaves no
// trace in the saved state. Use the pointer only until accounts_ is next changed.
const SyncEndpoints::Account* SyncEndpoints::find(const QString& userId) const {
    const auto it = accounts_.constFind(userId);
    return it == accounts_.cend() ? nullptr : &it.value();
}

// Replaces the whole record and returns a copy. A deletion is stored like any other write, with
// deleted set, so pull can report it and the revision goes on counting. If an account's first and
// third writes go to the same dive, that dive ends at revision 2 and sequence 3.
Json SyncEndpoints::store(Account& account, const std::string& entityType, const std::string& objectId,
                          const Json& payload, bool deleted) {
    Json& stored = account.objects[{entityType, objectId}];
    // A new key yields a null value, which is not an object, so its first revision is 1. This must
    // be read before the assignment below overwrites the record.
    const std::int64_t revision = stored.is_object() ? stored["revision"].get<std::int64_t>() + 1 : 1;
    stored = Json{{"entity_type", entityType},      {"object_id", objectId}, {"revision", revision},
                  {"sequence", ++account.sequence}, {"deleted", deleted},    {"payload", payload}};
    return stored;
}

// Faults of the request as a whole get an error status. Faults of a single operation are reported
// in its own result under status 200, and the other operations still go ahead.
HttpResponse SyncEndpoints::push(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    Json body;
    try {
        body = thalassix::parseJson(request.body);
    } catch (...) {
        return TestService::error(400, QStringLiteral("invalid_json"));
    }
    if (!body.is_object()) return TestService::error(400, QStringLiteral("invalid_json"));
    if (body.value("protocol_version", Json()) != Json(kProtocol))
        return TestService::error(400, QStringLiteral("unsupported_protocol"));
    const Json operations = body.value("operations", Json());
    if (!operations.is_array()) return TestService::error(400, QStringLiteral("invalid_payload"));
    // Without an operation id there is no result to give: the batch is refused before anything is written.
    for (const Json& operation : operations)
        if (!operation.is_object() || !isText(operation, "operation_id"))
            return TestService::error(400, QStringLiteral("invalid_payload"));

    // Reached only after the whole batch has passed the checks, so a refused request creates no
    // account. Operations run in order and see each other's writes: base revision 0 followed by
    // base revision 1 on the same new object are both accepted.
    Account& account = accounts_[*user];
    Json results = Json::array();
    for (const Json& operation : operations) results.push_back(apply(account, operation));
    return TestService::json(200, Json{{"protocol_version", kProtocol}, {"results", results}});
}

// Needs an operation whose operation_id push has already checked. Rejections and conflicts are
// remembered as well as accepted writes, so a client that resolves a conflict must send its new
// attempt under a new id.
Json SyncEndpoints::apply(Account& account, const Json& operation) {
    const std::string operationId = operation["operation_id"].get<std::string>();
    // A resent operation gets the answer it got the first time, and nothing is written again.
    if (const auto known = account.results.find(operationId); known != account.results.end()) return known->second;

    Json answer;
    const Json baseRevision = operation.value("base_revision", Json());
    const Json deleted = operation.value("deleted", Json());
    const Json payload = operation.value("payload", Json());
    // The order within each test matters: the type is checked before the value is read, so
    // malformed input gives false and not an exception.
    const bool wellFormed = isEntityType(operation.value("entity_type", Json())) && isText(operation, "object_id") &&
                            baseRevision.is_number_integer() && baseRevision.get<std::int64_t>() >= 0 &&
                            deleted.is_boolean() && payload.is_object();
    // The object id is read only when the operation is well formed, since it may otherwise be
    // missing. A match applies to that id under any entity type and is not used up here.
    const auto rejection = wellFormed ? rejections_.find(operation["object_id"].get<std::string>()) : rejections_.end();
    if (!wellFormed) {
        answer = result(operationId, "rejected");
        answer["error"] = "invalid_payload";
    } else if (rejection != rejections_.end()) {
        answer = result(operationId, "rejected");
        answer["error"] = rejection->second.toStdString();
    } else {
        const std::string entityType = operation["entity_type"].get<std::string>();
        const std::string objectId = operation["object_id"].get<std::string>();
        const auto current = account.objects.find({entityType, objectId});
        // An object never written counts as revision 0, so a client creates it with base revision
        // 0. A deleted one keeps its revision: if the deletion was revision 2, bringing it back
        // needs base revision 2.
        const std::int64_t revision =
            current == account.objects.end() ? 0 : current->second["revision"].get<std::int64_t>();
        if (baseRevision.get<std::int64_t>() != revision) {
            // The change rests on another state than the service's: the client gets the service's record.
            answer = result(operationId, "conflict");
            answer["current"] =
                current != account.objects.end()
                    ? current->second
                    : Json{{"entity_type", entityType}, {"object_id", objectId}, {"revision", 0}, {"sequence", 0},
                           {"deleted", true},           {"payload", nullptr}};
        } else {
            const Json stored = store(account, entityType, objectId, payload, deleted.get<bool>());
            // Counts accepted pushes only, whereas the sequence also moves with writeRecord.
            ++account.writes;
            answer = result(operationId, "accepted");
            answer["revision"] = stored["revision"];
            answer["sequence"] = stored["sequence"];
        }
    }
    account.results[operationId] = answer;
    return answer;
}

HttpResponse SyncEndpoints::pull(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    // A missing parameter differs from the expected text too, so it is refused in the same way.
    if (queryValue(request.query, QStringLiteral("protocol_version")) != QString::number(kProtocol))
        return TestService::error(400, QStringLiteral("unsupported_protocol"));
    int limit = kPageLimit;
    if (const auto given = queryValue(request.query, QStringLiteral("limit"))) {
        bool ok = false;
        limit = given->toInt(&ok);
        // Values out of range are refused, not clamped: 0 and 101 both give an error, while an
        // absent limit means 100.
        if (!ok || limit < 1 || limit > kPageLimit) return TestService::error(400, QStringLiteral("invalid_input"));
    }

    const Account* account = find(*user);
    const std::int64_t last = account ? account->sequence : 0;
    std::int64_t after = 0;
    const QString cursor = queryValue(request.query, QStringLiteral("cursor")).value_or(QString());
    if (!cursor.isEmpty()) {
        bool ok = cursor.startsWith(kChangesCursorPrefix);
        const QString digits = cursor.mid(kChangesCursorPrefix.size());
        // Demanding digits alone keeps out signs and spaces that toLongLong would accept. A number
        // too large for 64 bits then fails in the conversion itself.
        ok = ok && !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](QChar c) { return c.isDigit(); });
        after = ok ? digits.toLongLong(&ok) : 0;
        // A cursor beyond the account's last write cannot have come from its present state. With
        // the last sequence at 5, "v1:5" gives an empty page and "v1:7" is refused.
        if (!ok || after > last) return TestService::error(400, QStringLiteral("invalid_cursor"));
    }

    // Each object appears once, with its latest record, at the place of its latest write.
    std::vector<const Json*> newer;
    if (account)
        for (const auto& [key, stored] : account->objects)
            if (stored["sequence"].get<std::int64_t>() > after) newer.push_back(&stored);
    std::sort(newer.begin(), newer.end(), [](const Json* a, const Json* b) {
        return (*a)["sequence"].get<std::int64_t>() < (*b)["sequence"].get<std::int64_t>();
    });
    Json changes = Json::array();
    // Starts at the given position so that an empty page returns the same place. With records at
    // 3, 5 and 8, a cursor at 2 and a limit of 2, the page holds 3 and 5, the next cursor is
    // "v1:5" and has_more is true.
    std::int64_t next = after;
    for (std::size_t i = 0; i < newer.size() && i < static_cast<std::size_t>(limit); ++i) {
        changes.push_back(*newer[i]);
        next = (*newer[i])["sequence"].get<std::int64_t>();
    }
    const bool hasMore = newer.size() > static_cast<std::size_t>(limit);
    return TestService::json(200, Json{{"protocol_version", kProtocol},
                                       {"changes", changes},
                                       {"next_cursor", cursorAt(next).toStdString()},
                                       {"has_more", hasMore}});
}

// Requires a known user but gives the same limits to every account.
HttpResponse SyncEndpoints::walletLimits(const HttpRequest& request) {
    if (!service_.userFor(request)) return TestService::error(401, QStringLiteral("unauthorized"));
    return TestService::json(200, limits_);
}

}  // namespace thxtest
