// The buddies endpoints of the loopback service: relationships as one record
// per pair of accounts seen from either side, shares per account, the feed
// built from the shares of confirmed friends, and the answers of changes kept
// by operation id.

#include "social_endpoints.h"

#include "core/errors.h"
#include "core/util.h"
#include "core/validation.h"

#include <QDateTime>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <vector>

namespace thxtest {

using thalassix::Json;

namespace {

// The largest page the feed grants: a limit of 100 passes, 101 is answered with 400.
constexpr int kMaxPageLimit = 100;
// 86,400,000 ms: how long an inviter who was declined waits before inviting the same account
// again.
constexpr std::int64_t kCooldownMs = 24LL * 60 * 60 * 1000;
// Written without "/api/v1", which change() cuts off a request's path before it compares.
const QString kSharesPrefix = QStringLiteral("/social/shares/");
const QString kRelationshipsPrefix = QStringLiteral("/social/relationships/");
// A feed cursor is this prefix and a position: "f:30" asks for the page that starts at entry 30,
// counted from 0.
const QString kFeedCursorPrefix = QStringLiteral("f:");

// Ids in routes and queries are lower-case UUIDs.
bool isId(const QString& text) { return thalassix::isValidUuid(text) && text == text.toLower(); }

Json result(const Json& operationId, const char* status) {
    return Json{{"operation_id", operationId}, {"status", status}};
}

// Relies on change() having checked that the body holds an operation_id.
std::pair<int, Json> accepted(const Json& body) { return {200, result(body["operation_id"], "accepted")}; }

// A rejection is a normal answer with HTTP 200: the request was well formed, but the data as it
// stands does not allow the change. Compare refused(), which answers with an HTTP error status.
std::pair<int, Json> rejected(const Json& body, const QString& code) {
    Json answer = result(body["operation_id"], "rejected");
    answer["error"] = Json{{"code", code.toStdString()}};
    return {200, answer};
}

// Carries no operation id, yet change() remembers this answer under its id just like the others.
std::pair<int, Json> refused(int status, const char* code) { return {status, Json{{"error", Json{{"code", code}}}}}; }

// The size counts UTF-16 units, so a character outside the basic plane takes two: 40 such
// characters fill the 80. Control characters are refused; spaces at the ends are the caller's to
// trim.
bool validName(const QString& name) {
    if (name.isEmpty() || name.size() > 80) return false;
    return std::none_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

// The bound itself is allowed: with 90.0 both 90 and -90 pass, 90.1 does not. The number check
// comes first because get<double>() needs a number.
bool isCoordinate(const Json& value, double bound) {
    return value.is_number() && std::isfinite(value.get<double>()) && std::abs(value.get<double>()) <= bound;
}

std::int64_t nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// A pair is one row whose two ids are in ascending order, so it cannot be stored twice with the
// sides swapped. The columns blocked_by, item and body hold JSON text. IF NOT EXISTS leaves the
// rows of an earlier run in place.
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
)sql";

}  // namespace

// The counterpart of the split in carryOut(), which expects exactly an id and an action after the
// prefix.
QString SocialEndpoints::actionPath(const QString& accountId, const QString& action) {
    return kRelationshipsPrefix + accountId + QLatin1Char('/') + action;
}

QString SocialEndpoints::sharePath(const QString& diveId) { return kSharesPrefix + diveId; }

// The order matters: the tables must exist before read() queries them, and the maps are filled
// before the first route can use them.
SocialEndpoints::SocialEndpoints(TestService& service) : service_(service), db_(service.database()) {
    db_.exec(kSocialSchema);
    read();
    // Wraps a handler in saved(), so that what it changed is written before its answer is
    // returned. The GET routes need this as well, since reading a profile or looking up an account
    // may add a profile entry.
    auto on = [this](HttpResponse (SocialEndpoints::*handler)(const HttpRequest&)) {
        return
            [this, handler](const HttpRequest& r, TestService&) { return saved([&] { return (this->*handler)(r); }); };
    };
    service_.route("GET", kProfilePath, on(&SocialEndpoints::readProfile));
    // Everything that carries an operation id goes through change(); carryOut() then tells the
    // changes apart by method and path.
    service_.route("PUT", kProfilePath, on(&SocialEndpoints::change));
    service_.route("GET", kRelationshipsPath, on(&SocialEndpoints::listRelationships));
    service_.route("GET", kFeedPath, on(&SocialEndpoints::feed));
    service_.route("GET", kLookupPath, on(&SocialEndpoints::lookup));
    service_.routePrefix("POST", kRelationshipsPrefix, on(&SocialEndpoints::change));
    service_.routePrefix("POST", kSharesPrefix, on(&SocialEndpoints::change));
    service_.routePrefix("DELETE", kSharesPrefix, on(&SocialEndpoints::change));
}

// Keeps memory and tables in step around a route: an answer is returned only once flush() has
// succeeded, so a client is never told of a change that was not written.
HttpResponse SocialEndpoints::saved(const std::function<HttpResponse()>& route) {
    try {
        HttpResponse response = route();
        flush();
        return response;
    } catch (const thalassix::StorageError&) {
        // Throws away what the route changed in memory, the remembered answer included, so a
        // resend with the same operation id is carried out afresh.
        read();
        throw;
    }
}

// Writes only the marked entries. The maps at this moment decide what happens to each: an entry
// still there replaces its row, a missing one deletes it. Whoever changes or erases an entry must
// therefore mark its key, or the table keeps the old row.
void SocialEndpoints::flush() {
    const bool dirty = !dirtyProfiles_.empty() || !dirtyPairs_.empty() || !dirtyShares_.empty() ||
                       !dirtyOperations_.empty() || dirtyCounters_;
    if (!dirty) return;
    service_.write([&] {
        for (const std::string& user : dirtyProfiles_) {
            const auto it = profiles_.find(user);
            if (it == profiles_.end()) {
                db_.execute("DELETE FROM social_profiles WHERE user_id = ?", Json::array({user}));
                continue;
            }
            // A null name is stored on purpose: it stands for an account that is known but has not
            // chosen a name.
            db_.execute("INSERT OR REPLACE INTO social_profiles (user_id, display_name) VALUES (?, ?)",
                        Json::array({user, it->second ? Json(*it->second) : Json()}));
        }
        for (const auto& key : dirtyPairs_) {
            const auto it = pairs_.find(key);
            if (it == pairs_.end()) {
                db_.execute("DELETE FROM social_pairs WHERE first = ? AND second = ?",
                            Json::array({key.first, key.second}));
                continue;
            }
            const Pair& pair = it->second;
            // The set becomes a JSON array in text form, "[]" when nobody blocks; read() parses it
            // back.
            Json blockedBy = Json::array();
            for (const std::string& user : pair.blockedBy) blockedBy.push_back(user);
            db_.execute(
                "INSERT OR REPLACE INTO social_pairs (first, second, state, inviter, revision, blocked_by, "
                "declined_at_ms) VALUES (?, ?, ?, ?, ?, ?, ?)",
                Json::array({pair.first, pair.second, pair.state, pair.inviter, pair.revision,
                             thalassix::writeJson(blockedBy), pair.declinedAtMs}));
        }
        for (const auto& [user, diveId] : dirtyShares_) {
            const auto own = shares_.find(user);
            // A user without shares has no inner map to search, so a placeholder iterator is made.
            // The next test looks at the user first and so never compares the placeholder.
            const auto it = own == shares_.end() ? decltype(own->second.end())() : own->second.find(diveId);
            if (own == shares_.end() || it == own->second.end()) {
                db_.execute("DELETE FROM social_shares WHERE user_id = ? AND dive_id = ?", Json::array({user, diveId}));
                continue;
            }
            db_.execute("INSERT OR REPLACE INTO social_shares (user_id, dive_id, item, sequence) VALUES (?, ?, ?, ?)",
                        Json::array({user, diveId, thalassix::writeJson(it->second.item), it->second.sequence}));
        }
        for (const auto& [user, operationId] : dirtyOperations_) {
            // The lookup finds an existing entry: remembered answers are dropped only in read(),
            // which clears these marks too.
            const Processed& answer = processed_[user][operationId];
            db_.execute(
                "INSERT OR REPLACE INTO social_operations (user_id, operation_id, request, status, body) "
                "VALUES (?, ?, ?, ?, ?)",
                Json::array({user, operationId, answer.request, answer.status, thalassix::writeJson(answer.body)}));
        }
        if (dirtyCounters_) {
            db_.execute("INSERT OR REPLACE INTO social_counters (name, value) VALUES ('sequence', ?), ('changes', ?)",
                        Json::array({sequence_, changes_}));
        }
    });
    // Cleared only after the write has returned. If it throws, the marks stay until read() resets
    // them along with the maps.
    dirtyProfiles_.clear();
    dirtyPairs_.clear();
    dirtyShares_.clear();
    dirtyOperations_.clear();
    dirtyCounters_ = false;
}

// Makes memory equal to the tables and forgets whatever was not flushed. It serves the first
// start, the way back after a failed write, and the emptying in loadState().
void SocialEndpoints::read() {
    profiles_.clear();
    pairs_.clear();
    shares_.clear();
    processed_.clear();
    dirtyProfiles_.clear();
    dirtyPairs_.clear();
    dirtyShares_.clear();
    dirtyOperations_.clear();
    dirtyCounters_ = false;
    // Reset by hand, because an empty counter table yields no row that would do it.
    sequence_ = 0;
    changes_ = 0;
    for (const Json& row : db_.query("SELECT name, value FROM social_counters")) {
        if (row["name"] == "sequence") sequence_ = row["value"].get<std::int64_t>();
        if (row["name"] == "changes") changes_ = int(row["value"].get<std::int64_t>());
    }
    for (const Json& row : db_.query("SELECT user_id, display_name FROM social_profiles"))
        profiles_[row["user_id"].get<std::string>()] =
            row["display_name"].is_string() ? std::optional<std::string>(row["display_name"].get<std::string>())
                                            : std::nullopt;
    for (const Json& row : db_.query("SELECT * FROM social_pairs")) {
        // The ids are used in the order they were stored; they were sorted before they were
        // written.
        Pair& pair = pairs_[{row["first"].get<std::string>(), row["second"].get<std::string>()}];
        pair.first = row["first"].get<std::string>();
        pair.second = row["second"].get<std::string>();
        pair.state = row["state"].get<std::string>();
        pair.inviter = row["inviter"].get<std::string>();
        pair.revision = row["revision"].get<std::int64_t>();
        for (const Json& user : thalassix::parseJson(row["blocked_by"].get<std::string>()))
            pair.blockedBy.insert(user.get<std::string>());
        pair.declinedAtMs = row["declined_at_ms"].get<std::int64_t>();
    }
    for (const Json& row : db_.query("SELECT user_id, dive_id, item, sequence FROM social_shares"))
        shares_[row["user_id"].get<std::string>()][row["dive_id"].get<std::string>()] =
            Share{thalassix::parseJson(row["item"].get<std::string>()), row["sequence"].get<std::int64_t>()};
    for (const Json& row : db_.query("SELECT user_id, operation_id, request, status, body FROM social_operations"))
        processed_[row["user_id"].get<std::string>()][row["operation_id"].get<std::string>()] =
            Processed{row["request"].get<std::string>(), int(row["status"].get<std::int64_t>()),
                      thalassix::parseJson(row["body"].get<std::string>())};
}

// An entry that exists is left as it is and not marked, so repeated reads of a profile cause no
// further writes.
void SocialEndpoints::rememberProfile(const std::string& userId) {
    if (profiles_.try_emplace(userId).second) dirtyProfiles_.insert(userId);
}

// Sorts the ids just as pairOf() and findPair() do; with another order flush() would not find the
// pair and would delete its row.
void SocialEndpoints::touchPair(const std::string& a, const std::string& b) {
    dirtyPairs_.insert(a < b ? std::make_pair(a, b) : std::make_pair(b, a));
}

void SocialEndpoints::failNext(const QString& path, int times) {
    service_.failNext(path, TestService::error(500, QStringLiteral("internal_error")), times);
}

void SocialEndpoints::rateLimitNext(const QString& path, int times) {
    service_.failNext(path, TestService::error(429, QStringLiteral("rate_limited")), times);
}

void SocialEndpoints::answerNext(const QString& path, const Json& body, int times) {
    service_.failNext(path, TestService::json(200, body), times);
}

// ---- the service's data ----

bool SocialEndpoints::knows(const std::string& userId) const {
    // The second test covers accounts this service has no login for, such as those named through
    // setDisplayName() or taken over by loadState().
    return service_.hasAccount(QString::fromStdString(userId)) || profiles_.count(userId) > 0;
}

// None means either an unknown account or a known one without a name; knows() tells the two apart.
std::optional<QString> SocialEndpoints::displayName(const QString& userId) const {
    const auto it = profiles_.find(userId.toStdString());
    if (it == profiles_.end() || !it->second) return std::nullopt;
    return QString::fromStdString(*it->second);
}

void SocialEndpoints::setDisplayName(const QString& userId, std::optional<QString> name) {
    profiles_[userId.toStdString()] = name ? std::optional<std::string>(name->toStdString()) : std::nullopt;
    dirtyProfiles_.insert(userId.toStdString());
    // Called from outside the routes, so no saved() stands around it to write the change.
    flush();
}

Json SocialEndpoints::nameOf(const std::string& userId) const {
    const auto it = profiles_.find(userId);
    return it == profiles_.end() || !it->second ? Json() : Json(*it->second);
}

// Inserts the pair when it is missing. Code that only wants to look must use findPair(), or an
// empty relationship would appear in the lists and the saved state.
SocialEndpoints::Pair& SocialEndpoints::pairOf(const std::string& a, const std::string& b) {
    const auto key = a < b ? std::make_pair(a, b) : std::make_pair(b, a);
    Pair& pair = pairs_[key];
    pair.first = key.first;
    pair.second = key.second;
    return pair;
}

const SocialEndpoints::Pair* SocialEndpoints::findPair(const std::string& a, const std::string& b) const {
    const auto it = pairs_.find(a < b ? std::make_pair(a, b) : std::make_pair(b, a));
    return it == pairs_.end() ? nullptr : &it->second;
}

// A block already turns a friendship into "removed", so the test for blocks matters for stored or
// loaded pairs that hold both.
bool SocialEndpoints::friends(const std::string& a, const std::string& b) const {
    const Pair* pair = findPair(a, b);
    return pair && pair->state == "accepted" && pair->blockedBy.empty();
}

// Shows the pair from one side. If A blocks B after a declined invitation, A still sees "declined"
// with blocked_by_me set, while B sees "unavailable" without name or direction. When both block,
// each sees the real state.
std::optional<Json> SocialEndpoints::view(const Pair& pair, const std::string& user) const {
    const std::string& other = pair.first == user ? pair.second : pair.first;
    const bool blockedByMe = pair.blockedBy.count(user) > 0;
    const bool blockedByOther = pair.blockedBy.count(other) > 0;
    // A stranger who blocked me leaves no trace in my list.
    if (blockedByOther && !blockedByMe && pair.state == "none") return std::nullopt;
    const bool unavailable = blockedByOther && !blockedByMe;
    // Stays null for states that have no direction, such as a friendship, and for an unavailable
    // account, where it would tell more than the state does.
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

// None has two meanings: there is no pair, or the pair is hidden from this user by view().
std::optional<Json> SocialEndpoints::relationship(const QString& userId, const QString& otherId) const {
    const Pair* pair = findPair(userId.toStdString(), otherId.toStdString());
    if (!pair) return std::nullopt;
    return view(*pair, userId.toStdString());
}

Json SocialEndpoints::shares(const QString& userId) const {
    Json list = Json::object();
    const auto it = shares_.find(userId.toStdString());
    if (it != shares_.end())
        for (const auto& [diveId, share] : it->second) list[diveId] = share.item;
    return list;
}

// ---- reads ----

HttpResponse SocialEndpoints::readProfile(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    rememberProfile(id);  // the account has met the buddies feature
    return TestService::json(200, Json{{"account_id", id}, {"display_name", nameOf(id)}});
}

HttpResponse SocialEndpoints::listRelationships(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    Json list = Json::array();
    // Both sides find the pair, whichever position their id has in the key; view() may still leave
    // it out.
    for (const auto& [key, pair] : pairs_)
        if (pair.first == id || pair.second == id)
            if (auto entry = view(pair, id)) list.push_back(std::move(*entry));
    return TestService::json(200, Json{{"relationships", list}});
}

HttpResponse SocialEndpoints::feed(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    int limit = 30;
    // Without a limit the page holds 30. A limit that is no number or lies outside 1 to 100 is an
    // error, not silently adjusted.
    if (const auto given = queryValue(request.query, QStringLiteral("limit"))) {
        bool ok = false;
        limit = given->toInt(&ok);
        if (!ok || limit < 1 || limit > kMaxPageLimit) return TestService::error(400, QStringLiteral("invalid_input"));
    }
    // Only the value "1" switches this on; an absent parameter or any other text leaves it off.
    const bool onePerFriend = queryValue(request.query, QStringLiteral("one_per_friend")) == QStringLiteral("1");
    qsizetype offset = 0;
    if (const auto cursor = queryValue(request.query, QStringLiteral("cursor"))) {
        // "f:30" gives 30. A missing prefix, text that is no number and "f:0" are all refused; the
        // first page is asked for without a cursor.
        bool ok = cursor->startsWith(kFeedCursorPrefix);
        offset = ok ? cursor->mid(kFeedCursorPrefix.size()).toLongLong(&ok) : 0;
        if (!ok || offset < 1) return TestService::error(400, QStringLiteral("invalid_cursor"));
    }

    // Newest share first; with one_per_friend only each friend's newest.
    struct Entry {
        // Kept beside the item for sorting only; it is not part of the answer.
        std::int64_t sequence;
        Json item;
    };
    std::vector<Entry> entries;
    for (const auto& [owner, dives] : shares_) {
        // Friendship is tested on each request, so a removed friend's or a blocker's shares are
        // gone from the next page on.
        if (owner == id || !friends(id, owner)) continue;
        std::vector<Entry> own;
        for (const auto& [diveId, share] : dives) {
            Json item = Json{{"owner_id", owner}, {"dive_id", diveId}};
            for (const auto& [key, value] : share.item.items()) item[key] = value;
            // Set after the copied fields, so these two win over fields of the same name in the
            // stored item.
            item["visibility"] = "friends";
            item["display_name"] = nameOf(owner);
            own.push_back({share.sequence, std::move(item)});
        }
        // Needed before the cut to one entry, which keeps the front. The sort further down then
        // orders the entries of different friends among each other.
        std::sort(own.begin(), own.end(), [](const Entry& a, const Entry& b) { return a.sequence > b.sequence; });
        if (onePerFriend && own.size() > 1) own.resize(1);
        for (Entry& entry : own) entries.push_back(std::move(entry));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.sequence > b.sequence; });
    // The window caps the whole feed, not a page: with a window of 50 and 70 shares the 20 oldest
    // can't be reached by any cursor, and truncated says so.
    const bool truncated = entries.size() > static_cast<std::size_t>(feedWindow_);
    if (truncated) entries.resize(feedWindow_);

    Json items = Json::array();
    // With 70 entries and a limit of 30 the pages start at 0, 30 and 60. The last holds 10 items,
    // and since 60 + 30 is not below 70 it has no next cursor. A start beyond the end gives an
    // empty page.
    for (qsizetype i = offset; i < static_cast<qsizetype>(entries.size()) && i < offset + limit; ++i)
        items.push_back(entries[i].item);
    const bool hasMore = offset + limit < static_cast<qsizetype>(entries.size());
    Json next = hasMore ? Json((kFeedCursorPrefix + QString::number(offset + limit)).toStdString()) : Json();
    return TestService::json(
        200, Json{{"items", items}, {"has_more", hasMore}, {"truncated", truncated}, {"next_cursor", next}});
}

HttpResponse SocialEndpoints::lookup(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    // A missing parameter becomes an empty text, which is no id and so gets the same 400 as a
    // malformed one.
    const QString code = queryValue(request.query, QStringLiteral("account_id")).value_or(QString());
    if (!isId(code)) return TestService::error(400, QStringLiteral("invalid_input"));
    const std::string other = code.toStdString();
    // An account that blocked the caller is answered exactly like an unknown one, so the 404 does
    // not give the block away.
    const Pair* pair = findPair(user->toStdString(), other);
    if (!knows(other) || (pair && pair->blockedBy.count(other) && other != user->toStdString()))
        return TestService::error(404, QStringLiteral("not_found"));
    rememberProfile(other);
    return TestService::json(200, Json{{"account_id", other}, {"display_name", nameOf(other)}});
}

// ---- changes ----

HttpResponse SocialEndpoints::change(const HttpRequest& request) {
    const auto user = service_.userFor(request);
    if (!user) return TestService::error(401, QStringLiteral("unauthorized"));
    const std::string id = user->toStdString();
    // The request carries the full path while the constants do not: "/api/v1/social/profile" would
    // become "/social/profile".
    static const QString prefix = QStringLiteral("/api/v1");
    const QString path = request.path.mid(prefix.size());
    Json body;
    try {
        body = thalassix::parseJson(request.body);
    } catch (...) {
        return TestService::error(400, QStringLiteral("invalid_json"));
    }
    if (!body.is_object()) return TestService::error(400, QStringLiteral("invalid_json"));
    const Json operationId = body.value("operation_id", Json());
    // Up to here nothing is remembered, so a request turned away for its form leaves its operation
    // id free.
    if (!operationId.is_string() || !thalassix::isValidUuid(operationId.get<std::string>()))
        return TestService::error(400, QStringLiteral("invalid_operation_id"));

    // A resend gets the first answer; the same id for another change is refused.
    const std::string fingerprint =
        request.method.toStdString() + ' ' + path.toStdString() + ' ' + thalassix::writeJson(body);
    // Kept per account, so two accounts may use the same operation id without meeting.
    auto& done = processed_[id];
    // The stored answer is returned without running the change again, so a client that lost the
    // first answer can resend without raising a revision or sharing twice.
    if (const auto known = done.find(operationId.get<std::string>()); known != done.end()) {
        if (known->second.request != fingerprint) return TestService::error(409, QStringLiteral("operation_id_reused"));
        return TestService::json(known->second.status, known->second.body);
    }

    std::pair<int, Json> answer;
    // Prepared rejections go to the next new changes in place of their real outcome: a front entry
    // with a count of 2 serves two of them and is then removed. A resend uses none up, as it was
    // answered above.
    if (!rejections_.empty()) {
        answer = rejected(body, rejections_.front().first);
        if (--rejections_.front().second <= 0) rejections_.pop_front();
    } else {
        answer = carryOut(id, request, path, body);
    }
    // Failures are kept as well. After a cooldown or a changed revision the same id keeps its old
    // answer, so a new attempt needs a new operation id.
    done[operationId.get<std::string>()] = Processed{fingerprint, answer.first, answer.second};
    dirtyOperations_.insert({id, operationId.get<std::string>()});
    return TestService::json(answer.first, answer.second);
}

std::pair<int, Json> SocialEndpoints::carryOut(const std::string& user, const HttpRequest& request, const QString& path,
                                               const Json& body) {
    // The other two kinds are told apart by their prefix alone, since only their routes and this
    // one lead to change().
    if (request.method == "PUT" && path == kProfilePath) return profileChange(user, body);
    if (path.startsWith(kSharesPrefix)) {
        const QString diveId = path.mid(kSharesPrefix.size());
        if (!isId(diveId)) return refused(404, "not_found");
        // Only POST and DELETE are routed under this prefix, so anything but POST means the share
        // is to be taken back.
        return shareChange(user, diveId.toStdString(), request.method == "POST", body);
    }
    // "<id>/accept" gives two parts; a missing action or a further slash gives another number and
    // ends in 404.
    const QStringList parts = path.mid(kRelationshipsPrefix.size()).split(QLatin1Char('/'));
    if (parts.size() != 2 || !isId(parts[0])) return refused(404, "not_found");
    return relationshipAction(user, parts[0].toStdString(), parts[1], body);
}

std::pair<int, Json> SocialEndpoints::profileChange(const std::string& user, const Json& body) {
    const Json name = body.value("display_name", Json());
    if (!name.is_string()) return refused(400, "invalid_payload");
    // Trimmed before the check, so a name of spaces only becomes empty and is refused.
    const QString trimmed = QString::fromStdString(name.get<std::string>()).trimmed();
    if (!validName(trimmed)) return refused(400, "invalid_payload");
    profiles_[user] = trimmed.toStdString();
    dirtyProfiles_.insert(user);
    dirtyCounters_ = true;
    // Counts changes that took effect; resends, rejections and repeated blocks do not raise it.
    ++changes_;
    return accepted(body);
}

std::pair<int, Json> SocialEndpoints::shareChange(const std::string& user, const std::string& diveId, bool share,
                                                  const Json& body) {
    auto& own = shares_[user];
    if (!share) {
        // Taking back a share that is not there is rejected, unlike a repeated block or unblock,
        // which is accepted.
        if (own.erase(diveId) == 0) return rejected(body, QStringLiteral("shared_dive_unavailable"));
        dirtyShares_.insert({user, diveId});
        dirtyCounters_ = true;
        ++changes_;
        return accepted(body);
    }
    const Json preview = body.value("source_preview", Json());
    const Json coordinates = body.value("coordinates", Json());
    // All three fields must be there with the right type; an empty title or site passes.
    if (!preview.is_object() || !thalassix::isDate(preview.value("date", Json())) ||
        !preview.value("title", Json()).is_string() || !preview.value("site", Json()).is_string())
        return refused(400, "invalid_payload");
    // Coordinates are optional, and null counts as absent. When given, both numbers must be
    // present and in range; half a position is refused.
    if (!coordinates.is_null() &&
        !(coordinates.is_object() && isCoordinate(coordinates.value("latitude", Json()), 90.0) &&
          isCoordinate(coordinates.value("longitude", Json()), 180.0)))
        return refused(400, "invalid_coordinates");
    // Built field by field, so anything else the client sent in the preview never reaches friends.
    Json item = Json{{"date", preview["date"]}, {"title", preview["title"]}, {"site", preview["site"]}};
    item["coordinates"] = coordinates.is_null()
                              ? Json()
                              : Json{{"latitude", coordinates["latitude"]}, {"longitude", coordinates["longitude"]}};
    // Sharing the same dive again replaces the item and takes a new sequence number, which moves
    // it to the top of the friends' feeds.
    own[diveId] = Share{item, ++sequence_};
    dirtyShares_.insert({user, diveId});
    dirtyCounters_ = true;
    ++changes_;
    return accepted(body);
}

// Moves one pair through its states: an invitation makes it "pending"; from there it becomes
// "accepted", "declined" or "cancelled"; a friendship ends as "removed". Blocks are kept beside
// the state as a set of user ids, so each side can block on its own.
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
    const Pair* existing = findPair(user, other);
    Pair pair;
    if (existing) {
        pair = *existing;
    } else {
        // The same order as the map's key, which view() and saveState() rely on when they read
        // first and second.
        pair.first = std::min(user, other);
        pair.second = std::max(user, other);
    }
    // These three answer one particular invitation, so the client has to say which revision of the
    // pair it saw.
    const bool needsRevision =
        action == QLatin1String("accept") || action == QLatin1String("decline") || action == QLatin1String("withdraw");
    const Json revision = body.value("revision", Json());
    if (needsRevision && !revision.is_number_integer()) return refused(400, "invalid_payload");

    const bool blocked = !pair.blockedBy.empty();
    if (action == QLatin1String("invite")) {
        // Holds whoever set the block: the blocker, too, has to unblock before inviting.
        if (blocked) return rejected(body, QStringLiteral("relationship_unavailable"));
        // Also covers an open invitation from the other side, which is to be accepted, not crossed
        // by a second one.
        if (pair.state == "pending" || pair.state == "accepted")
            return rejected(body, QStringLiteral("relationship_changed"));
        // Only the declined inviter waits; the one who declined may invite at once. After exactly
        // 24 hours the difference is no longer below the limit and the invitation passes.
        if (pair.state == "declined" && pair.inviter == user && nowMs() - pair.declinedAtMs < kCooldownMs)
            return rejected(body, QStringLiteral("invitation_cooldown"));
        // Counts this user's open invitations over all pairs. With a limit of 5, the sixth is
        // refused until one is answered or withdrawn.
        int outgoing = 0;
        for (const auto& [key, each] : pairs_)
            if (each.state == "pending" && each.inviter == user && each.blockedBy.empty()) ++outgoing;
        if (outgoing >= invitationLimit_) return refused(429, "invitation_limit");
        pair.state = "pending";
        pair.inviter = user;
    } else if (needsRevision) {
        if (pair.state != "pending" || blocked) return rejected(body, QStringLiteral("invitation_not_pending"));
        const bool mine = pair.inviter == user;
        // Withdrawing is for the inviter, accepting and declining for the invited side; either one
        // on the wrong side gets the same code.
        if (action == QLatin1String("withdraw") ? !mine : mine)
            return rejected(body, QStringLiteral("not_invitation_recipient"));
        // Stops an answer to an outdated invitation: if one at revision 3 is withdrawn (4) and
        // sent anew (5), an accept that still names 3 gets 409.
        if (revision.get<std::int64_t>() != pair.revision) return refused(409, "relationship_changed");
        if (action == QLatin1String("accept")) {
            pair.state = "accepted";
        } else if (action == QLatin1String("decline")) {
            pair.state = "declined";
            // The start of the cooldown that a later invite checks.
            pair.declinedAtMs = nowMs();
        } else {
            pair.state = "cancelled";
        }
    } else if (action == QLatin1String("remove")) {
        if (pair.state != "accepted" || blocked) return rejected(body, QStringLiteral("relationship_changed"));
        pair.state = "removed";
    } else if (action == QLatin1String("block")) {
        // Already blocked: accepted without a new revision, so a repeated block changes nothing.
        if (pair.blockedBy.count(user)) return accepted(body);
        pair.blockedBy.insert(user);
        // A block ends what the two had: a friendship is removed, an open invitation withdrawn.
        if (pair.state == "accepted") pair.state = "removed";
        // Only an open invitation is ended here. A declined one stays declined, so blocking and
        // unblocking does not shorten the inviter's cooldown.
        if (pair.state == "pending") pair.state = "cancelled";
    } else {  // unblock
        if (!pair.blockedBy.count(user)) return accepted(body);
        // Lifts only this user's block. The other side's block stays, and an ended friendship does
        // not come back; it takes a new invitation.
        pair.blockedBy.erase(user);
    }
    // Raised by every change that gets this far, blocks included, so answers based on an older
    // view fail the revision check.
    ++pair.revision;
    // Only here does the copy enter the map; all refusals and rejections above have returned
    // before.
    pairOf(user, other) = pair;
    touchPair(user, other);
    dirtyCounters_ = true;
    ++changes_;
    return accepted(body);
}

// ---- state ----

Json SocialEndpoints::saveState() const {
    Json profiles = Json::object();
    for (const auto& [user, name] : profiles_) profiles[user] = name ? Json(*name) : Json();
    // An array, because a pair is known by two ids and a JSON object has room for one key only.
    Json pairs = Json::array();
    for (const auto& [key, pair] : pairs_) {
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
    for (const auto& [user, dives] : shares_) {
        Json own = Json::object();
        for (const auto& [diveId, share] : dives)
            own[diveId] = Json{{"item", share.item}, {"sequence", share.sequence}};
        shares[user] = own;
    }
    Json operations = Json::object();
    for (const auto& [user, done] : processed_) {
        Json own = Json::object();
        for (const auto& [operationId, answer] : done)
            own[operationId] = Json{{"request", answer.request}, {"status", answer.status}, {"body", answer.body}};
        operations[user] = own;
    }
    return Json{{"version", 1},           {"sequence", sequence_}, {"changes", changes_},     {"profiles", profiles},
                {"relationships", pairs}, {"shares", shares},      {"operations", operations}};
}

// Replaces everything held so far, in memory and in the tables, with the given state. The entries
// go into the maps first and are marked, and one flush() writes them all.
void SocialEndpoints::loadState(const Json& state) {
    try {
        service_.write([&] {
            db_.exec(
                "DELETE FROM social_profiles; DELETE FROM social_pairs; DELETE FROM social_shares; "
                "DELETE FROM social_operations; DELETE FROM social_counters;");
            // With the tables just emptied, this clears the maps, the marks and the counters.
            read();
            sequence_ = state.value("sequence", std::int64_t{0});
            changes_ = state.value("changes", 0);
            // Each part held in a local: items() of a temporary would outlive it.
            const Json profiles = state.value("profiles", Json::object());
            const Json pairs = state.value("relationships", Json::array());
            const Json shares = state.value("shares", Json::object());
            const Json operations = state.value("operations", Json::object());
            for (const auto& [user, name] : profiles.items()) {
                profiles_[user] = name.is_string() ? std::optional<std::string>(name.get<std::string>()) : std::nullopt;
                dirtyProfiles_.insert(user);
            }
            // Fields read with at() are required, and a missing one throws into the handler below;
            // those read with value() fall back to a default.
            for (const Json& entry : pairs) {
                Pair& pair = pairOf(entry.at("first").get<std::string>(), entry.at("second").get<std::string>());
                pair.state = entry.at("state").get<std::string>();
                pair.inviter = entry.value("inviter", std::string());
                pair.revision = entry.at("revision").get<std::int64_t>();
                for (const Json& user : entry.at("blocked_by")) pair.blockedBy.insert(user.get<std::string>());
                pair.declinedAtMs = entry.value("declined_at_ms", std::int64_t{0});
                touchPair(pair.first, pair.second);
            }
            for (const auto& [user, dives] : shares.items())
                for (const auto& [diveId, share] : dives.items()) {
                    shares_[user][diveId] = Share{share.at("item"), share.at("sequence").get<std::int64_t>()};
                    dirtyShares_.insert({user, diveId});
                }
            for (const auto& [user, done] : operations.items())
                for (const auto& [operationId, answer] : done.items()) {
                    processed_[user][operationId] = Processed{answer.at("request").get<std::string>(),
                                                              answer.at("status").get<int>(), answer.at("body")};
                    dirtyOperations_.insert({user, operationId});
                }
            // The counter rows were deleted above, so they must be written again whatever their
            // values are.
            dirtyCounters_ = true;
            // This calls service_.write() inside the one already running, so write() has to allow
            // nesting.
            flush();
        });
    } catch (...) {
        // Nothing of a state that could not be taken over stays, here or in the tables.
        read();
        // Passed on so that the caller learns of it: thalassix-service then ends with an error and
        // leaves the state file as it is.
        throw;
    }
}

}  // namespace thxtest
