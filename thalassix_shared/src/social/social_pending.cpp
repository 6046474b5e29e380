// The pending social change and its store: the rules of a change, its encoded
// form, and the one row per owner in `social_pending_intent`.

#include "social/social_pending.h"

#include "core/errors.h"
#include "core/owner.h"
#include "core/sqlite.h"
#include "core/util.h"
#include "core/worker.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace thalassix {

namespace {

// Keeps one not yet settled social change per owner in the logbook database and decides which
// changes are well formed. A store call moves to a worker, opens its own connection, checks that
// the logbook belongs to the owner, creates the table if needed and runs one operation in a
// transaction. The same validation is applied when a change is created, when it is decoded for
// storing and when a row is read back, so client and store share one set of rules. The primary key
// on the owner backs the limit of one row.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS social_pending_intent (owner_id TEXT PRIMARY KEY, operation_id TEXT NOT NULL, "
    "method TEXT NOT NULL, route TEXT NOT NULL, body_json TEXT NOT NULL)";

const QString kUuidPattern = QStringLiteral("[a-f0-9]{8}(?:-[a-f0-9]{4}){3}-[a-f0-9]{12}");

// Anchors the pattern at both ends, so a valid route followed by further path text fails instead
// of matching by its beginning.
bool matchesWhole(const QString& pattern, const QString& text) {
    // Built per call: the workers use these rules too.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(pattern));
    return expression.match(text).hasMatch();
}

bool isRelationshipRoute(const QString& route) {
    return matchesWhole(QStringLiteral("/social/relationships/") + kUuidPattern +
                            QStringLiteral("/(invite|accept|decline|withdraw|remove|block|unblock)"),
                        route);
}

bool isShareRoute(const QString& route) {
    return matchesWhole(QStringLiteral("/social/shares/") + kUuidPattern, route);
}

// Method and route are judged as a pair, and case counts. POST fits a relationship action or a
// share, while DELETE fits a share only, so DELETE on a relationship route ending in "/accept" is
// refused.
bool routeAllowed(const QString& method, const QString& route) {
    if (method == QLatin1String("PUT")) return route == QLatin1String("/social/profile");
    if (method == QLatin1String("POST")) return isRelationshipRoute(route) || isShareRoute(route);
    if (method == QLatin1String("DELETE")) return isShareRoute(route);
    return false;
}

// A value that is no object, a missing key and a non-string member all end in the same code. An
// empty text passes here; for a change, validate() then rejects it.
QString requiredText(const Json& map, const char* key) {
    require(map.is_object(), "invalid_operation");
    const auto it = map.find(key);
    require(it != map.end() && it->is_string(), "invalid_operation");
    return QString::fromStdString(it->get<std::string>());
}

// One store operation on an open connection, inside its immediate transaction.
Json runInTransaction(sql::Database& db, const std::string& owner, const std::string& operation,
                      const Json& arguments) {
    // Begun before the row is read, so that the check for a stored change and the insert or delete
    // based on it belong to one transaction.
    sql::Transaction transaction(db);
    const auto row = db.queryOne("SELECT * FROM social_pending_intent WHERE owner_id=?", Json::array({owner}));
    if (row) {
        // A row that no longer validates (another version, an edited or restored logbook) can never be
        // sent: it goes, and the operation that met it says so once.
        bool valid = true;
        // Decoding serves only as a test here; the decoded change is dropped.
        try {
            SocialIntent::decode(*row);
        } catch (const DataValidationException&) {
            valid = false;
        }
        if (!valid) {
            db.execute("DELETE FROM social_pending_intent WHERE owner_id=?", Json::array({owner}));
            // Committed before the throw below, since the deletion has to last even though the
            // operation fails. A reserve that meets such a row stores nothing, but the next one
            // finds the place free.
            transaction.commit();
            if (operation == "remove") return Json();
            throw DataValidationException(QStringLiteral("invalid_operation"));
        }
    }
    Json result;
    if (operation == "reserve") {
        // Any valid stored change blocks a new one, even one with the same operation id.
        require(!row.has_value(), "social_operation_pending");
        const SocialIntent intent = SocialIntent::decode(arguments);
        // The values are positional and must follow the column order in kCreateTable.
        db.execute("INSERT INTO social_pending_intent VALUES(?,?,?,?,?)",
                   Json::array({owner, intent.operationId.toStdString(), intent.method.toStdString(),
                                intent.route.toStdString(), intent.bodyJson}));
    } else if (operation == "remove") {
        const QString operationId = requiredText(arguments, "operation_id");
        // Matching the operation id as well keeps a late removal of an earlier change from
        // deleting a newer one. When nothing matches, the call still succeeds.
        db.execute("DELETE FROM social_pending_intent WHERE owner_id=? AND operation_id=?",
                   Json::array({owner, operationId.toStdString()}));
    } else if (operation == "read") {
        if (row) result = *row;
    } else {
        throw DataValidationException(QStringLiteral("invalid_operation"));
    }
    transaction.commit();
    return result;
}

Json runPendingOperation(const QString& dbPath, const QString& ownerId, const std::string& operation,
                         const Json& arguments) {
    // A missing logbook is never created here.
    const QFileInfo file(dbPath);
    require(file.exists() && file.isFile(), "invalid_account_binding");
    sql::Database db(dbPath);
    const std::string owner = ownerId.toStdString();
    // Checked before the table is created, so the logbook of another account gains neither table
    // nor row.
    require(databaseOwner(db) == owner, "invalid_account_binding");
    require(operation == "read" || operation == "reserve" || operation == "remove", "invalid_operation");
    db.exec(kCreateTable);
    return runInTransaction(db, owner, operation, arguments);
}

}  // namespace

SocialIntent SocialIntent::create(const QString& method, const QString& route, const Json& body) {
    // An "operation_id" in the body would overwrite the fresh one in the loop below.
    require(body.is_object() && !body.contains("operation_id"), "invalid_operation");
    SocialIntent intent;
    intent.operationId = QString::fromStdString(newUuid());
    intent.method = method;
    intent.route = route;
    Json full = Json::object();
    full["operation_id"] = intent.operationId.toStdString();
    for (const auto& [key, value] : body.items()) full[key] = value;
    intent.bodyJson = writeJson(full);
    // The size limit covers the added id too: an empty body already becomes 55 bytes, which leaves
    // 8137 of the 8192 for the caller's members and their commas.
    intent.validate();
    return intent;
}

void SocialIntent::validate() const {
    require(isValidUuid(operationId), "invalid_operation");
    require(routeAllowed(method, route), "invalid_operation");
    // Counts bytes, not characters, and comes before parsing, so an oversized body is never
    // parsed.
    require(bodyJson.size() <= kSocialBodyLimit, "invalid_operation");
    Json decoded;
    try {
        decoded = parseJson(bodyJson);
    } catch (const FormatError&) {
        throw DataValidationException(QStringLiteral("invalid_operation"));
    }
    require(decoded.is_object(), "invalid_operation");
    const auto id = decoded.find("operation_id");
    // The id exists twice, in the body that is sent and in the field by which the stored row is
    // removed. Both must name the same operation.
    require(id != decoded.end() && id->is_string() && id->get<std::string>() == operationId.toStdString(),
            "invalid_operation");
}

// Expects a validated change; on one filled by hand with malformed JSON, the FormatError reaches
// the caller.
Json SocialIntent::body() const { return parseJson(bodyJson); }

// The body stays a text inside the map instead of becoming nested JSON, so its exact bytes survive
// storing and a later resend.
Json SocialIntent::encode() const {
    return Json{{"operation_id", operationId.toStdString()},
                {"method", method.toStdString()},
                {"route", route.toStdString()},
                {"body_json", bodyJson}};
}

// Further members are ignored, which lets a whole table row with its owner_id be decoded as well
// as the result of encode().
SocialIntent SocialIntent::decode(const Json& encoded) {
    SocialIntent intent;
    intent.operationId = requiredText(encoded, "operation_id");
    intent.method = requiredText(encoded, "method");
    intent.route = requiredText(encoded, "route");
    intent.bodyJson = requiredText(encoded, "body_json").toStdString();
    intent.validate();
    return intent;
}

SqliteSocialPendingStore::SqliteSocialPendingStore(QString dbPath, QString ownerId)
    : dbPath_(std::move(dbPath)), ownerId_(std::move(ownerId)) {}

QCoro::Task<std::optional<SocialIntent>> SqliteSocialPendingStore::read() {
    const Json row = co_await socialPendingOperation(dbPath_, ownerId_, std::string("read"));
    // The worker answers null when the owner has no row, which is an ordinary result and not a
    // failure.
    if (row.is_null()) co_return std::nullopt;
    co_return SocialIntent::decode(row);
}

QCoro::Task<void> SqliteSocialPendingStore::reserve(SocialIntent intent) {
    co_await socialPendingOperation(dbPath_, ownerId_, std::string("reserve"), intent.encode());
}

QCoro::Task<void> SqliteSocialPendingStore::remove(QString operationId) {
    // Built before the co_await: g++ 12 mishandles a braced temporary inside one.
    Json arguments = Json::object();
    arguments["operation_id"] = operationId.toStdString();
    co_await socialPendingOperation(dbPath_, ownerId_, std::string("remove"), std::move(arguments));
}

QCoro::Task<Json> socialPendingOperation(QString dbPath, QString ownerId, std::string operation, Json arguments) {
    // The closure owns all its inputs, so the worker does not depend on objects of the caller.
    auto work = [dbPath = std::move(dbPath), ownerId = std::move(ownerId), operation = std::move(operation),
                 arguments = std::move(arguments)]() -> Json {
        return runPendingOperation(dbPath, ownerId, operation, arguments);
    };
    co_return co_await runInWorker(std::move(work));
}

}  // namespace thalassix
