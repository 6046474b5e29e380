// The buddies endpoints of the loopback service: relationships as one record
// per pair of accounts seen from either side, shares per account, the feed
// built from the shares of confirmed friends, and the answers of changes kept
// by operation id.

#include "social_endpoints.h"

#include <QCryptographicHash>

#include "core/errors.h"
#include "core/util.h"
#include "core/validation.h"

#include <QDateTime>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <vector>

namespace thxservice {

using thalassix::Json;

namespace {

// This is the largest `limit` the feed accepts. A larger one is refused with 400 and not cut down
// to it.
constexpr int kMaxPageLimit = 100;
// The time an inviter must wait after a decline: 24 * 60 * 60 * 1000 = 86,400,000 ms. The LL
// suffix makes the product 64-bit, like the millisecond clock values it is compared with.
constexpr std::int64_t kCooldownMs = 24LL * 60 * 60 * 1000;
// The share and relationship prefixes serve both to register the routes and to cut ids out of the
// path in carryOut, so the two uses cannot drift apart. They carry no "/api/v1", which change
// strips before it compares.
const QString kSharesPrefix = QStringLiteral("/social/shares/");
const QString kRelationshipsPrefix = QStringLiteral("/social/relationships/");
// A feed cursor is this prefix and the index of the next entry, so "f:30" continues after the
// first 30.
const QString kFeedCursorPrefix = QStringLiteral("f:");

// Ids in routes and queries are lower-case UUIDs.
bool isId(const QString& text) { return thalassix::isValidUuid(text) && text == text.toLower(); }

// The common part of every answer to an operation. It echoes the operation id so that the client
// can match the answer to what it sent.
Json result(const Json& operationId, const char* status) {
    return Json{{"operation_id", operationId}, {"status", status}};
}

// Reads `operation_id` from a const object, where the key must exist. change checks that before
// any handler runs, and the same holds for rejected.
std::pair<int, Json> accepted(const Json& body) { return {200, result(body["operation_id"], "accepted")}; }

// A change that was well formed but that the current state does not allow. It travels as HTTP 200
// with status "rejected" and a code, unlike refused, which sets an HTTP error status.
std::pair<int, Json> rejected(const Json& body, const QString& code) {
    Json answer = result(body["operation_id"], "rejected");
    answer["error"] = Json{{"code", code.toStdString()}};
    return {200, answer};
}

// An answer with an HTTP error status and no operation id. When it comes from carryOut it is still
// kept by change, so a resend of the same operation gets the same refusal.
std::pair<int, Json> refused(int status, const char* code) { return {status, Json{{"error", Json{{"code", code}}}}}; }

// Accepts 1 to 80 UTF-16 units, so a character outside the basic plane counts as two. Control
// characters below 0x20 and 0x7f are refused, which excludes tabs and line breaks. The caller
// trims first, so a name of spaces arrives here empty.
bool validName(const QString& name) {
    if (name.isEmpty() || name.size() > 80) return false;
    return std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The type is tested first because get<double>() throws on a value that is not a number. The bound
// itself is allowed: a latitude of 90.0 passes and 90.1 does not.
bool isCoordinate(const Json& value, double bound) {
    return value.is_number() && std::isfinite(value.get<double>()) && std::abs(value.get<double>()) <= bound;
}

// Wall-clock time, not a steady clock, because the decline time is stored and must still mean
// something after a restart.
std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// Each pair of accounts has one row, keyed by its smaller id and then its larger one. An index on
// `second` therefore lets the listing find an account on either side. Statements use IF NOT
// EXISTS, so running them on a database that already has the tables leaves the rows alone.
const char* const kSocialSchema = R"sql(
CREATE TABLE IF NOT EXISTS social_profiles (user_id TEXT PRIMARY KEY, display_name TEXT);
CREATE TABLE IF NOT EXISTS social_pairs (
    first TEXT NOT NULL,
    second TEXT NOT NULL,
    state TEXT NOT NULL,
    inviter TEXT NOT NULL,
    revision INTEGER NOT NULL,
    blocked_by TEXT NOT NULL,
    declined_at_ms INTEGER NOT NULL,
    PRIMARY KEY (first, second)
);
CREATE TABLE IF NOT EXISTS social_shares (
    user_id TEXT NOT NULL,
    dive_id TEXT NOT NULL,
    item TEXT NOT NULL,
    sequence INTEGER NOT NULL,
    PRIMARY KEY (user_id, dive_id)
);
CREATE TABLE IF NOT EXISTS social_operations (
    user_id TEXT NOT NULL,
    operation_id TEXT NOT NULL,
    request TEXT NOT NULL,
    status INTEGER NOT NULL,
    body TEXT NOT NULL,
    PRIMARY KEY (user_id, operation_id)
);
CREATE TABLE IF NOT EXISTS social_counters (name TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS social_pairs_by_second ON social_pairs(second);
CREATE INDEX IF NOT EXISTS social_pairs_by_inviter ON social_pairs(inviter, state);
CREATE INDEX IF NOT EXISTS social_shares_by_sequence ON social_shares(user_id, sequence);
)sql";

// The set of ids in the stored form of `blocked_by`: a JSON list.
std::set<std::string> idSet(const std::string& text) {
    // Throws when the text is not a JSON list of strings, so a damaged row surfaces as an error
    // rather than as a pair that nobody blocks.
    std::set<std::string> ids;
    for (const Json& id : thalassix::parseJson(text)) ids.insert(id.get<std::string>());
    return ids;
}

// Writes the ids in the set's sorted order, so equal sets give equal text. An empty set must come
// out as exactly '[]': the feed query and the count of open invitations compare the column with
// that text to find unblocked pairs.
std::string idList(const std::set<std::string>& ids) {
    Json list = Json::array();
    for (const std::string& id : ids) list.push_back(id);
    return thalassix::writeJson(list);
}

}  // namespace

// Builds the path that carryOut takes apart again: account id, a slash, then the action. Like
// sharePath, it gives the path without the "/api/v1" prefix.
QString SocialEndpoints::actionPath(const QString& accountId, const QString& action) {
    return kRelationshipsPrefix + accountId + QLatin1Char('/') + action;
}

QString SocialEndpoints::sharePath(const QString& diveId) { return kSharesPrefix + diveId; }

// Creates the tables before any route is registered, so no handler can run against a missing
// table. The routes capture `this`, so this object has to stay at its address for as long as the
// service may call them.
SocialEndpoints::SocialEndpoints(LocalService& service) : service_(service), db_(service.database()) {
    db_.exec(kSocialSchema);
    // Turns a member function into the callable the service expects. The service argument is
    // dropped because the handlers use service_.
    auto on = [this](HttpResponse (SocialEndpoints::*handler)(const HttpRequest&)) {
        return [this, handler](const HttpRequest& r, LocalService&) { return (this->*handler)(r); };
    };
    constexpr qsizetype kRead = LocalService::kSmallBody;
    constexpr auto kSignedIn = LocalService::Access::SignedIn;
    // Reads have a handler each, while every PUT, POST and DELETE goes to change. That keeps the
    // check of operation ids and the keeping of answers in one place; a new kind of change belongs
    // in carryOut.
    service_.route("GET", kProfilePath, on(&SocialEndpoints::readProfile), kRead, kSignedIn);
    service_.route("PUT", kProfilePath, on(&SocialEndpoints::change), kMaxChangeBody, kSignedIn);
    service_.route("GET", kRelationshipsPath, on(&SocialEndpoints::listRelationships), kRead, kSignedIn);
    service_.route("GET", kFeedPath, on(&SocialEndpoints::feed), kRead, kSignedIn);
    service_.route("GET", kLookupPath, on(&SocialEndpoints::lookup), kRead, kSignedIn);
    service_.routePrefix("POST", kRelationshipsPrefix, on(&SocialEndpoints::change), kMaxChangeBody, kSignedIn);
    service_.routePrefix("POST", kSharesPrefix, on(&SocialEndpoints::change), kMaxChangeBody, kSignedIn);
    service_.routePrefix("DELETE", kSharesPrefix, on(&SocialEndpoints::change), kMaxChangeBody, kSignedIn);
}

// Selects the constant 1 rather than the name, because a remembered account may have a null
// display name and would otherwise look unknown.
bool SocialEndpoints::hasProfile(const std::string& userId) const {
    return !db_.scalar("SELECT 1 FROM social_profiles WHERE user_id = ?", Json::array({userId})).is_null();
}

void SocialEndpoints::rememberProfile(const std::string& userId) {
    // Written only when it is new, so that a read that finds it writes nothing.
    if (hasProfile(userId)) return;
    // OR IGNORE keeps a row that is already there, name included. A replace here would wipe the
    // display name.
    service_.write(
        [&] { db_.execute("INSERT OR IGNORE INTO social_profiles (user_id) VALUES (?)", Json::array({userId})); });
}

// A counter that was never raised has no row and reads as 0.
std::int64_t SocialEndpoints::counter(const char* name) const {
    const Json value = db_.scalar("SELECT value FROM social_counters WHERE name = ?", Json::array({name}));
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
}

// The first call inserts 1 and later ones add 1, then the new value is read back in a second
// statement. Callers run inside a write transaction, so that the value read is the one just
// written.
std::int64_t SocialEndpoints::bump(const char* name) {
    db_.execute(
        "INSERT INTO social_counters (name, value) VALUES (?, 1) ON CONFLICT(name) DO UPDATE SET value = value + 1",
        Json::array({name}));
    return counter(name);
}

// Counts the changes that took effect. Rejected and refused operations, and a repeated block or
// unblock, leave it as it was.
int SocialEndpoints::changes() const { return int(counter("changes")); }

void SocialEndpoints::keepResult(const std::string& user, const std::string& operationId, const std::string& request,
                                 int status, const Json& body) {
    // Must run in the transaction of the change it answers. If the two could be stored apart, a
    // resend after a crash might carry out a change twice, or get an answer for one that was lost.
    db_.execute(
        "INSERT OR REPLACE INTO social_operations (user_id, operation_id, request, status, body) "
        "VALUES (?, ?, ?, ?, ?)",
        Json::array({user, operationId, request, status, thalassix::writeJson(body)}));
    // Only the account's latest answers are kept: older ones have been heard by their client.
    db_.execute(
        "DELETE FROM social_operations WHERE user_id = ?1 AND rowid <= (SELECT rowid FROM social_operations "
        "WHERE user_id = ?1 ORDER BY rowid DESC LIMIT 1 OFFSET ?2)",
        Json::array({user, kResultsPerAccount}));
}

// This and the two methods below hand the service a ready answer for a path. The queue in
// rejections_ differs: change consumes it, so those answers are kept under their operation id.
void SocialEndpoints::failNext(const QString& path, int times) {
    service_.failNext(path, LocalService::error(500, QStringLiteral("internal_error")), times);
}

void SocialEndpoints::rateLimitNext(const QString& path, int times) {
    service_.failNext(path, LocalService::error(429, QStringLiteral("rate_limited")), times);
}

void SocialEndpoints::answerNext(const QString& path, const Json& body, int times) {
    service_.failNext(path, LocalService::json(200, body), times);
}

// ---- the service's data ----

bool SocialEndpoints::knows(const std::string& userId) const {
    // An account counts as known if the service has it or if this feature has met it before, so
    // either source is enough.
    return service_.hasAccount(QString::fromStdString(userId)) || hasProfile(userId);
}

std::optional<QString> SocialEndpoints::displayName(const QString& userId) const {
    const Json name = nameOf(userId.toStdString());
    if (!name.is_string()) return std::nullopt;
    return QString::fromStdString(name.get<std::string>());
}

// Without a name the row is stored with a null one, so the account stays known while displayName
// gives nullopt. Unlike profileChange this neither trims nor checks the name, and it does not
// raise the change counter.
void SocialEndpoints::setDisplayName(const QString& userId, std::optional<QString> name) {
    service_.write([&] {
        db_.execute("INSERT OR REPLACE INTO social_profiles (user_id, display_name) VALUES (?, ?)",
                    Json::array({userId.toStdString(), name ? Json(name->toStdString()) : Json()}));
    });
}

// Gives JSON null both for an account without a row and for one without a name, so the result can
// go straight into an answer.
Json SocialEndpoints::nameOf(const std::string& userId) const {
    const Json name = db_.scalar("SELECT display_name FROM social_profiles WHERE user_id = ?", Json::array({userId}));
    return name.is_string() ? name : Json();
}

// The ids may come in either order, since they are sorted before the lookup: (b, a) and (a, b)
// find the same row. storePair relies on its caller for that order.
std::optional<SocialEndpoints::Pair> SocialEndpoints::findPair(const std::string& a, const std::string& b) const {
    const auto row = db_.queryOne(
        "SELECT first, second, state, inviter, revision, blocked_by, declined_at_ms FROM social_pairs "
        "WHERE first = ? AND second = ?",
        Json::array({std::min(a, b), std::max(a, b)}));
    if (!row) return std::nullopt;
    Pair pair;
    pair.first = (*row)["first"].get<std::string>();
    pair.second = (*row)["second"].get<std::string>();
    pair.state = (*row)["state"].get<std::string>();
    pair.inviter = (*row)["inviter"].get<std::string>();
    pair.revision = (*row)["revision"].get<std::int64_t>();
    pair.blockedBy = idSet((*row)["blocked_by"].get<std::string>());
    pair.declinedAtMs = (*row)["declined_at_ms"].get<std::int64_t>();
    return pair;
}

// Writes `first` and `second` as they stand, so the caller must have put the smaller id first.
// Swapped ids would create a second row that findPair cannot reach.
void SocialEndpoints::storePair(const Pair& pair) {
    db_.execute(
        "INSERT OR REPLACE INTO social_pairs (first, second, state, inviter, revision, blocked_by, declined_at_ms) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        Json::array({pair.first, pair.second, pair.state, pair.inviter, pair.revision, idList(pair.blockedBy),
                     pair.declinedAtMs}));
}

// Shows the shared record from one account's side; `user` must be one of the two. Example: with a
// pending pair invited by A, A sees "outgoing" and B sees "incoming".
std::optional<Json> SocialEndpoints::view(const Pair& pair, const std::string& user) const {
    const std::string& other = pair.first == user ? pair.second : pair.first;
    const bool blockedByMe = pair.blockedBy.count(user) > 0;
    const bool blockedByOther = pair.blockedBy.count(other) > 0;
    // A stranger who blocked me leaves no trace in my list.
    if (blockedByOther && !blockedByMe && pair.state == "none") return std::nullopt;
    // A block by the other side shows as "unavailable", without name or direction. Once both block
    // each other, the real state shows again together with blocked_by_me, so the user can still
    // find the entry to unblock.
    const bool unavailable = blockedByOther && !blockedByMe;
    Json direction;
    if (!unavailable && (pair.state == "pending" || pair.state == "declined" || pair.state == "cancelled"))
        direction = pair.inviter == user ? "outgoing" : "incoming";
    return Json{{"account_id", other},
                {"display_name", unavailable ? Json() : nameOf(other)},
                {"state", unavailable ? std::string("unavailable") : pair.state},
                {"direction", direction},
                {"revision", pair.revision},
                {"blocked_by_me", blockedByMe}};
}

// nullopt means either that the two have no record or that view hides it from this user.
std::optional<Json> SocialEndpoints::relationship(const QString& userId, const QString& otherId) const {
    const std::optional<Pair> pair = findPair(userId.toStdString(), otherId.toStdString());
    if (!pair) return std::nullopt;
    return view(*pair, userId.toStdString());
}

Json SocialEndpoints::shares(const QString& userId) const {
    Json list = Json::object();
    for (const Json& row : db_.query("SELECT dive_id, item FROM social_shares WHERE user_id = ? ORDER BY dive_id",
                                     Json::array({userId.toStdString()})))
        list[row["dive_id"].get<std::string>()] = thalassix::parseJson(row["item"].get<std::string>());
    return list;
}

// ---- reads ----

HttpResponse SocialEndpoints::readProfile(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    rememberProfile(id);  // the account has met the buddies feature
    return LocalService::json(200, Json{{"account_id", id}, {"display_name", nameOf(id)}});
}

HttpResponse SocialEndpoints::listRelationships(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    Json list = Json::array();
    for (const Json& row : db_.query("SELECT first, second FROM social_pairs WHERE first = ?1 OR second = ?1 "
                                     "ORDER BY first, second",
                                     Json::array({id}))) {
        // The row is read again through findPair so that it arrives as a Pair, with its block list
        // parsed, which is what view works on.
        const std::optional<Pair> pair = findPair(row["first"].get<std::string>(), row["second"].get<std::string>());
        if (!pair) continue;
        if (auto entry = view(*pair, id)) list.push_back(std::move(*entry));
    }
    return LocalService::json(200, Json{{"relationships", list}});
}

HttpResponse SocialEndpoints::feed(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    int limit = 30;
    // A missing limit means 30. One that is not a number or lies outside 1 to kMaxPageLimit is an
    // error, so a client never gets a page size it did not ask for.
    if (const auto given = queryValue(request.query, QStringLiteral("limit"))) {
        bool ok = false;
        limit = given->toInt(&ok);
        if (!ok || limit < 1 || limit > kMaxPageLimit) return LocalService::error(400, QStringLiteral("invalid_input"));
    }
    const bool onePerFriend = queryValue(request.query, QStringLiteral("one_per_friend")) == QStringLiteral("1");
    qsizetype offset = 0;
    if (const auto cursor = queryValue(request.query, QStringLiteral("cursor"))) {
        bool ok = cursor->startsWith(kFeedCursorPrefix);
        // The first page is asked for without a cursor, so an offset below 1 was not issued here
        // and "f:0" is refused. The cursor is a plain position: a share added between two pages
        // shifts the entries behind it.
        offset = ok ? cursor->mid(kFeedCursorPrefix.size()).toLongLong(&ok) : 0;
        if (!ok || offset < 1) return LocalService::error(400, QStringLiteral("invalid_cursor"));
    }

    // The shares of confirmed friends that nobody blocks, newest first; with one_per_friend only
    // each friend's newest. The feed looks at the newest `feedWindow_` of them.
    const std::string friends =
        "WITH friends(id) AS (SELECT CASE WHEN first = ?1 THEN second ELSE first END FROM social_pairs "
        "WHERE (first = ?1 OR second = ?1) AND state = 'accepted' AND blocked_by = '[]') ";
    // With MAX() as the sole aggregate, SQLite takes the other columns from the row that holds the
    // maximum. This is what makes dive_id and item belong to each friend's newest share; a second
    // aggregate would break that.
    const std::string shares =
        onePerFriend ? "SELECT s.user_id, s.dive_id, s.item, MAX(s.sequence) AS sequence FROM social_shares s "
                       "JOIN friends f ON s.user_id = f.id WHERE s.user_id != ?1 GROUP BY s.user_id"
                     : "SELECT s.user_id, s.dive_id, s.item, s.sequence FROM social_shares s "
                       "JOIN friends f ON s.user_id = f.id WHERE s.user_id != ?1";
    // The left join keeps the shares of a friend without a profile row, whose name is then null.
    // One row more than the window is fetched so that the lines below can tell whether something
    // was cut off.
    const Json rows = db_.query(friends + "SELECT e.user_id, e.dive_id, e.item, p.display_name FROM (" + shares +
                                    ") e LEFT JOIN social_profiles p ON p.user_id = e.user_id "
                                    "ORDER BY e.sequence DESC LIMIT ?2",
                                Json::array({id, feedWindow_ + 1}));
    // Example: with a window of 200, 201 rows mean that older shares exist, so `truncated` is set
    // and 200 entries are paged. Exactly 200 rows mean that nothing was left out.
    const bool truncated = rows.size() > static_cast<std::size_t>(feedWindow_);
    const qsizetype entries = std::min<qsizetype>(qsizetype(rows.size()), feedWindow_);

    Json items = Json::array();
    for (qsizetype i = offset; i < entries && i < offset + limit; ++i) {
        const Json& row = rows[std::size_t(i)];
        Json item = Json{{"owner_id", row["user_id"]}, {"dive_id", row["dive_id"]}};
        const Json stored =
            thalassix::parseJson(row["item"].get<std::string>());  // items() of a temporary would dangle
        // The stored fields are copied first and visibility and display_name set after them, so a
        // stored item cannot override those two.
        for (const auto& [key, value] : stored.items()) item[key] = value;
        item["visibility"] = "friends";
        item["display_name"] = row["display_name"].is_string() ? row["display_name"] : Json();
        items.push_back(std::move(item));
    }
    // Example with 75 entries and a limit of 30: offset 0 gives next "f:30", offset 30 gives
    // "f:60", and at offset 60 the sum 90 is not below 75, so has_more is false and the cursor
    // null.
    const bool hasMore = offset + limit < entries;
    Json next = hasMore ? Json((kFeedCursorPrefix + QString::number(offset + limit)).toStdString()) : Json();
    return LocalService::json(
        200, Json{{"items", items}, {"has_more", hasMore}, {"truncated", truncated}, {"next_cursor", next}});
}

HttpResponse SocialEndpoints::lookup(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const QString code = queryValue(request.query, QStringLiteral("account_id")).value_or(QString());
    if (!isId(code)) return LocalService::error(400, QStringLiteral("invalid_input"));
    const std::string other = code.toStdString();
    const std::optional<Pair> pair = findPair(user->toStdString(), other);
    // An account that blocked the caller gets the same 404 as one that does not exist, so the
    // answer does not reveal the block. A block made by the caller does not hide the other
    // account.
    if (!knows(other) || (pair && pair->blockedBy.count(other) && other != user->toStdString()))
        return LocalService::error(404, QStringLiteral("not_found"));
    rememberProfile(other);
    return LocalService::json(200, Json{{"account_id", other}, {"display_name", nameOf(other)}});
}

// ---- changes ----

HttpResponse SocialEndpoints::change(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return LocalService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    static const QString prefix = QStringLiteral("/api/v1");
    // Handlers and fingerprint use the path without the API prefix, the form that actionPath and
    // sharePath give.
    const QString path = request.path.mid(prefix.size());
    Json body;
    try {
        body = thalassix::parseJson(request.body);
    } catch (...) {
        return LocalService::error(400, QStringLiteral("invalid_json"));
    }
    if (!body.is_object()) return LocalService::error(400, QStringLiteral("invalid_json"));
    const Json operationId = body.value("operation_id", Json());
    if (!operationId.is_string() || !thalassix::isValidUuid(operationId.get<std::string>()))
        return LocalService::error(400, QStringLiteral("invalid_operation_id"));

    // A resend gets the first answer; the same id for another change is refused. The change is
    // kept as its digest (earlier versions kept the whole text, which a resend matches too).
    const std::string text = request.method.toStdString() + ' ' + path.toStdString() + ' ' + thalassix::writeJson(body);
    const std::string fingerprint =
        QCryptographicHash::hash(QByteArrayView(text.data(), qsizetype(text.size())), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    const std::string operation = operationId.get<std::string>();
    const auto known =
        db_.queryOne("SELECT request, status, body FROM social_operations WHERE user_id = ? AND operation_id = ?",
                     Json::array({id, operation}));
    if (known) {
        const std::string& kept = (*known)["request"].get_ref<const std::string&>();
        if (kept != fingerprint && kept != text) return LocalService::error(409, QStringLiteral("operation_id_reused"));
        // The stored status is given back along with the body, so a change first answered with 409
        // or 429 is answered that way again, even if it could succeed by now. To try again, a
        // client needs a new operation id.
        return LocalService::json(int((*known)["status"].get<std::int64_t>()),
                                  thalassix::parseJson((*known)["body"].get<std::string>()));
    }

    // The change and its answer are one transaction.
    return service_.write([&] {
        std::pair<int, Json> answer;
        // Queued rejections stand in for the real work: each entry holds a code and how many
        // changes it still applies to. An entry with count 2 answers two new changes and is then
        // removed. Resends were answered above and use none up.
        if (!rejections_.empty()) {
            answer = rejected(body, rejections_.front().first);
            if (--rejections_.front().second <= 0) rejections_.pop_front();
        } else {
            answer = carryOut(id, request, path, body);
        }
        // Refusals and rejections from carryOut are kept too, not just successes.
        keepResult(id, operation, fingerprint, answer.first, answer.second);
        return LocalService::json(answer.first, answer.second);
    });
}

// Picks the handler by method and path. It must be called inside the write of change, since the
// handlers run their statements without opening a transaction of their own.
std::pair<int, Json> SocialEndpoints::carryOut(const std::string& user, const HttpRequest& request, const QString& path,
                                               const Json& body) {
    if (request.method == "PUT" && path == kProfilePath) return profileChange(user, body);
    if (path.startsWith(kSharesPrefix)) {
        const QString diveId = path.mid(kSharesPrefix.size());
        if (!isId(diveId)) return refused(404, "not_found");
        return shareChange(user, diveId.toStdString(), request.method == "POST", body);
    }
    // What remains is a relationship path, which must split into exactly an id and an action. A
    // further slash gives three parts and a 404, as does an id in upper case.
    const QStringList parts = path.mid(kRelationshipsPrefix.size()).split(QLatin1Char('/'));
    if (parts.size() != 2 || !isId(parts[0])) return refused(404, "not_found");
    return relationshipAction(user, parts[0].toStdString(), parts[1], body);
}

std::pair<int, Json> SocialEndpoints::profileChange(const std::string& user, const Json& body) {
    const Json name = body.value("display_name", Json());
    if (!name.is_string()) return refused(400, "invalid_payload");
    // Trimmed before the check, so surrounding spaces do not count towards the 80 and are not
    // stored.
    const QString trimmed = QString::fromStdString(name.get<std::string>()).trimmed();
    if (!validName(trimmed)) return refused(400, "invalid_payload");
    db_.execute("INSERT OR REPLACE INTO social_profiles (user_id, display_name) VALUES (?, ?)",
                Json::array({user, trimmed.toStdString()}));
    bump("changes");
    return accepted(body);
}

std::pair<int, Json> SocialEndpoints::shareChange(const std::string& user, const std::string& diveId, bool share,
                                                  const Json& body) {
    if (!share) {
        // The number of deleted rows tells whether the dive was shared at all. Withdrawing a share
        // that does not exist is rejected and changes no counter.
        if (db_.execute("DELETE FROM social_shares WHERE user_id = ? AND dive_id = ?", Json::array({user, diveId})) ==
            0)
            return rejected(body, QStringLiteral("shared_dive_unavailable"));
        bump("changes");
        return accepted(body);
    }
    // value() with a null default turns a missing key into a failed type check, so an incomplete
    // preview ends in a 400 and not in an exception.
    const Json preview = body.value("source_preview", Json());
    const Json coordinates = body.value("coordinates", Json());
    if (!preview.is_object() || !thalassix::isDate(preview.value("date", Json())) ||
        !preview.value("title", Json()).is_string() || !preview.value("site", Json()).is_string())
        return refused(400, "invalid_payload");
    // Coordinates are optional, and a missing key and an explicit null mean the same. If given,
    // both parts must be valid; a latitude alone is refused.
    if (!coordinates.is_null() &&
        !(coordinates.is_object() && isCoordinate(coordinates.value("latitude", Json()), 90.0) &&
          isCoordinate(coordinates.value("longitude", Json()), 180.0)))
        return refused(400, "invalid_coordinates");
    // Built from the named fields alone, so anything else the client put into the preview is
    // neither stored nor shown to friends.
    Json item = Json{{"date", preview["date"]}, {"title", preview["title"]}, {"site", preview["site"]}};
    item["coordinates"] = coordinates.is_null()
                              ? Json()
                              : Json{{"latitude", coordinates["latitude"]}, {"longitude", coordinates["longitude"]}};
    // Sharing a dive again replaces its row under a new sequence number, which moves it to the top
    // of the friends' feeds.
    db_.execute("INSERT OR REPLACE INTO social_shares (user_id, dive_id, item, sequence) VALUES (?, ?, ?, ?)",
                Json::array({user, diveId, thalassix::writeJson(item), bump("sequence")}));
    bump("changes");
    return accepted(body);
}

// The state machine of a pair. The checks come first and return early; only an action that passes
// reaches the common end, where the revision is raised and the pair stored.
std::pair<int, Json> SocialEndpoints::relationshipAction(const std::string& user, const std::string& other,
                                                         const QString& action, const Json& body) {
    static const QStringList kActions = {
        QStringLiteral("invite"), QStringLiteral("accept"), QStringLiteral("decline"), QStringLiteral("withdraw"),
        QStringLiteral("remove"), QStringLiteral("block"),  QStringLiteral("unblock")};
    if (!kActions.contains(action)) return refused(400, "invalid_action");
    if (other == user) return refused(400, "self_relationship");
    if (!knows(other)) return refused(404, "relationship_unavailable");
    rememberProfile(other);  // remembered with the service's state, like every account it has met

    // Worked on a copy: a refused action leaves no trace, not even a new pair.
    const std::optional<Pair> existing = findPair(user, other);
    Pair pair;
    if (existing) {
        pair = *existing;
    } else {
        pair.first = std::min(user, other);
        pair.second = std::max(user, other);
    }
    const bool needsRevision =
        action == QLatin1String("accept") || action == QLatin1String("decline") || action == QLatin1String("withdraw");
    // These three actions answer one particular invitation, so the client must name the revision
    // it saw. The type is checked here because the conversion further down needs a number.
    const Json revision = body.value("revision", Json());
    if (needsRevision && !revision.is_number_integer()) return refused(400, "invalid_payload");

    // True when either side blocks. Inviting, answering and removing then stop; blocking and
    // unblocking look only at the caller's own entry.
    const bool blocked = !pair.blockedBy.empty();
    if (action == QLatin1String("invite")) {
        if (blocked) return rejected(body, QStringLiteral("relationship_unavailable"));
        if (pair.state == "pending" || pair.state == "accepted")
            return rejected(body, QStringLiteral("relationship_changed"));
        // Holds back only the inviter who was declined; the one who declined may invite at once.
        // An invitation 23 hours after the decline is rejected, one after exactly 24 hours passes.
        if (pair.state == "declined" && pair.inviter == user && nowMs() - pair.declinedAtMs < kCooldownMs)
            return rejected(body, QStringLiteral("invitation_cooldown"));
        // Counts the user's open invitations over all pairs. This pair is not among them, since a
        // pending one was rejected above, so with a limit of 50 the fiftieth invitation passes and
        // the next is refused.
        const std::int64_t outgoing =
            db_.scalar(
                   "SELECT COUNT(*) FROM social_pairs WHERE inviter = ? AND state = 'pending' AND blocked_by = '[]'",
                   Json::array({user}))
                .get<std::int64_t>();
        if (outgoing >= invitationLimit_) return refused(429, "invitation_limit");
        pair.state = "pending";
        pair.inviter = user;
    } else if (needsRevision) {
        if (pair.state != "pending" || blocked) return rejected(body, QStringLiteral("invitation_not_pending"));
        const bool mine = pair.inviter == user;
        // Withdrawing belongs to the inviter, accepting and declining to the other side. The
        // ternary therefore gives true for the wrong party in each case.
        if (action == QLatin1String("withdraw") ? !mine : mine)
            return rejected(body, QStringLiteral("not_invitation_recipient"));
        // Guards against answering an invitation that has been replaced. Example: the client saw
        // revision 3, then the inviter withdrew (4) and invited again (5); an accept carrying 3
        // gets 409 although the pair is pending.
        if (revision.get<std::int64_t>() != pair.revision) return refused(409, "relationship_changed");
        if (action == QLatin1String("accept")) {
            pair.state = "accepted";
        } else if (action == QLatin1String("decline")) {
            pair.state = "declined";
            pair.declinedAtMs = nowMs();
        } else {
            pair.state = "cancelled";
        }
    } else if (action == QLatin1String("remove")) {
        if (pair.state != "accepted" || blocked) return rejected(body, QStringLiteral("relationship_changed"));
        pair.state = "removed";
    } else if (action == QLatin1String("block")) {
        // Blocking again is accepted without touching the pair, so the revision held by clients
        // stays valid. Unblocking without a block works the same way.
        if (pair.blockedBy.count(user)) return accepted(body);
        pair.blockedBy.insert(user);
        // A block ends what the two had: a friendship is removed, an open invitation withdrawn.
        if (pair.state == "accepted") pair.state = "removed";
        if (pair.state == "pending") pair.state = "cancelled";
    } else {  // unblock
        if (!pair.blockedBy.count(user)) return accepted(body);
        // Takes out the caller's own block and leaves one by the other side in place. The state
        // stays as the block left it, so former friends need a new invitation.
        pair.blockedBy.erase(user);
    }
    // Every stored action raises the revision, so an accept, decline or withdraw based on an older
    // view of the pair is noticed.
    ++pair.revision;
    storePair(pair);
    bump("changes");
    return accepted(body);
}

// ---- state ----

Json SocialEndpoints::saveState() const {
    // Writes all tables into one object in the form loadState reads. The queries are ordered, so
    // the lists of pairs come out in the same order for the same data.
    Json profiles = Json::object();
    for (const Json& row : db_.query("SELECT user_id, display_name FROM social_profiles ORDER BY user_id"))
        profiles[row["user_id"].get<std::string>()] = row["display_name"].is_string() ? row["display_name"] : Json();
    Json pairs = Json::array();
    for (const Json& row : db_.query("SELECT first, second FROM social_pairs ORDER BY first, second")) {
        const Pair pair = *findPair(row["first"].get<std::string>(), row["second"].get<std::string>());
        Json blockedBy = Json::array();
        for (const std::string& user : pair.blockedBy) blockedBy.push_back(user);
        pairs.push_back(Json{{"first", pair.first},
                             {"second", pair.second},
                             {"state", pair.state},
                             {"inviter", pair.inviter},
                             {"revision", pair.revision},
                             {"blocked_by", blockedBy},
                             {"declined_at_ms", pair.declinedAtMs}});
    }
    Json shares = Json::object();
    for (const Json& row :
         db_.query("SELECT user_id, dive_id, item, sequence FROM social_shares ORDER BY user_id, dive_id"))
        shares[row["user_id"].get<std::string>()][row["dive_id"].get<std::string>()] =
            Json{{"item", thalassix::parseJson(row["item"].get<std::string>())}, {"sequence", row["sequence"]}};
    Json operations = Json::object();
    for (const Json& row : db_.query("SELECT user_id, operation_id, request, status, body FROM social_operations "
                                     "ORDER BY user_id, operation_id"))
        operations[row["user_id"].get<std::string>()][row["operation_id"].get<std::string>()] =
            Json{{"request", row["request"]},
                 {"status", row["status"]},
                 {"body", thalassix::parseJson(row["body"].get<std::string>())}};
    return Json{{"version", 1},
                {"sequence", counter("sequence")},
                {"changes", changes()},
                {"profiles", profiles},
                {"relationships", pairs},
                {"shares", shares},
                {"operations", operations}};
}

void SocialEndpoints::loadState(const Json& state) {
    // The first versions kept no buddies data: nothing to take over.
    if (state.is_null()) return;
    // Replaces everything rather than merging: the tables are emptied first, so the plain INSERTs
    // below meet no older rows. It is all one write, so that readers do not find the tables half
    // filled.
    service_.write([&] {
        db_.exec(
            "DELETE FROM social_profiles; DELETE FROM social_pairs; DELETE FROM social_shares; "
            "DELETE FROM social_operations; DELETE FROM social_counters;");
        // The sequence must be carried over along with the shares. If 41 is restored, the next
        // share gets 42 and ranks above the restored ones; starting at 0 would place new shares
        // below them.
        db_.execute("INSERT INTO social_counters (name, value) VALUES ('sequence', ?), ('changes', ?)",
                    Json::array({state.value("sequence", std::int64_t{0}), state.value("changes", std::int64_t{0})}));
        // Each part held in a local: items() of a temporary would outlive it.
        const Json profiles = state.value("profiles", Json::object());
        const Json pairs = state.value("relationships", Json::array());
        const Json shares = state.value("shares", Json::object());
        const Json operations = state.value("operations", Json::object());
        for (const auto& [user, name] : profiles.items())
            db_.execute("INSERT INTO social_profiles (user_id, display_name) VALUES (?, ?)",
                        Json::array({user, name.is_string() ? name : Json()}));
        for (const Json& entry : pairs) {
            // at() throws when a required field is missing, which makes
            // ServiceEndpoints::loadState report that the state is not usable. Fields read with
            // value() may be absent and get a default.
            const std::string a = entry.at("first").get<std::string>();
            const std::string b = entry.at("second").get<std::string>();
            Pair pair;
            // Sorted again instead of trusting the order in the state, because findPair looks for
            // the smaller id first.
            pair.first = std::min(a, b);
            pair.second = std::max(a, b);
            pair.state = entry.at("state").get<std::string>();
            pair.inviter = entry.value("inviter", std::string());
            pair.revision = entry.at("revision").get<std::int64_t>();
            for (const Json& user : entry.at("blocked_by")) pair.blockedBy.insert(user.get<std::string>());
            pair.declinedAtMs = entry.value("declined_at_ms", std::int64_t{0});
            storePair(pair);
        }
        // Keeps each share's own sequence number instead of drawing a new one, so the feed order
        // survives the takeover.
        for (const auto& [user, dives] : shares.items())
            for (const auto& [diveId, share] : dives.items())
                db_.execute("INSERT INTO social_shares (user_id, dive_id, item, sequence) VALUES (?, ?, ?, ?)",
                            Json::array({user, diveId, thalassix::writeJson(share.at("item")),
                                         share.at("sequence").get<std::int64_t>()}));
        // The kept answers move along too, so a client that resends an operation after the
        // takeover gets its first answer and the change is not carried out again.
        for (const auto& [user, done] : operations.items())
            for (const auto& [operationId, answer] : done.items())
                db_.execute(
                    "INSERT INTO social_operations (user_id, operation_id, request, status, body) "
                    "VALUES (?, ?, ?, ?, ?)",
                    Json::array({user, operationId, answer.at("request").get<std::string>(),
                                 answer.at("status").get<int>(), thalassix::writeJson(answer.at("body"))}));
    });
}

}  // namespace thxservice
